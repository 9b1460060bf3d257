// Routing through the domain manager: the ARCP relay, DDM device lookups
// for devices opened by name, and the relay replies.

#include "dr_routing_domain.h"

#include <stdlib.h>
#include <string.h>

#include "aud_log.h"
#include "ddp_ddm_messages.h"
#include "ddp_lookup_messages.h"
#include "dr_device_internal.h"

// Per-container state: the counter for relay request ids, the environment and device container it
// was built from, the lookup client it owns, and the payload cap that relay checks.
struct dr_routing_domain {
    // Holds the last id handed out. calloc starts it at 0, so the first id is 1.
    uint16_t next_request_id;
    aud_env *env;
    dr_devices *devices;
    ddm_lookup_client *lookups;
    uint16_t max_payload;
};

namespace {

// handle_message passes DDM opcodes in this closed range to the lookup client.
enum {
    k_ddm_opcode_lookup_first = 0x2009,
    k_ddm_opcode_lookup_last = 0x200B,
};

struct dr_status_row {
    uint16_t status;
    aud_error result;
};

// Maps DDM statuses to results. Statuses not listed, such as 0, 1 or 7, map to AUD_ERR_SYSTEM in
// status_to_result.
const dr_status_row k_dr_status_results[] = {
    {2, AUD_ERR_INVALIDPARAMETER}, {3, AUD_ERR_INVALIDPARAMETER}, {4, AUD_ERR_SYSTEM},
    {5, AUD_ERR_INVALIDDATA},      {6, AUD_ERR_POLICY},
};

} // namespace

aud_error dr_routing_domain_new(dr_devices *devices, dr_routing_domain **out)
{
    if (!devices || !out)
        return AUD_ERR_INVALIDPARAMETER;
    dr_routing_domain *domain = (dr_routing_domain *)calloc(1, sizeof(*domain));
    if (!domain)
        return AUD_ERR_NOMEMORY;
    domain->env = dr_devices_get_env(devices);
    domain->devices = devices;
    domain->max_payload = k_dr_routing_domain_max_payload;
    // If the lookup client cannot be created, the half-built context is freed and out is left
    // untouched.
    aud_error result = ddm_device_lookup_client_new(domain->env, dr_devices_get_component(devices), &domain->lookups);
    if (result != AUD_SUCCESS) {
        free(domain);
        return result;
    }
    *out = domain;
    return AUD_SUCCESS;
}

void dr_routing_domain_free(dr_routing_domain *domain)
{
    if (!domain)
        return;
    // The owned lookup client is deleted before the context that holds it.
    ddm_device_lookup_client_delete(domain->lookups);
    free(domain);
}

uint16_t dr_routing_domain_next_request_id(dr_routing_domain *domain)
{
    if (!domain)
        return 0;
    // The uint16 cast wraps the count: after 65535 the sum becomes 0, which is replaced by 1.
    domain->next_request_id = (uint16_t)(domain->next_request_id + 1);
    if (!domain->next_request_id)
        domain->next_request_id = 1;
    return domain->next_request_id;
}

uint16_t dr_routing_domain_get_max_payload(const dr_routing_domain *domain)
{
    // Without a context, the default cap of 1380 is reported.
    return domain ? domain->max_payload : (uint16_t)k_dr_routing_domain_max_payload;
}

aud_error dr_routing_domain_relay(dr_routing_domain *domain, const dr_routing_domain_address *address,
                                  uint16_t request_id, const void *packet, size_t length)
{
    if (!domain || !address || !packet)
        return AUD_ERR_INVALIDPARAMETER;
    // Packets above the cap are refused with AUD_ERR_MSGSIZE before any DDP work is done.
    if (length > domain->max_payload)
        return AUD_ERR_MSGSIZE;
    dapi_component_port *port = dapi_component_get_port(dr_devices_get_component(domain->devices));
    if (!port)
        return AUD_ERR_NOTINITIALISED;
    ddp_packet ddp;
    // The steps run in order: address the request, write the relay header with the caller's
    // request id, append the ARCP packet, then send. The first failure is returned and nothing is
    // sent.
    aud_error result = dapi_port_init_request_to(port, &ddp, address->address, (uint16_t)address->port);
    if (result != AUD_SUCCESS)
        return result;
    ddp_message_writer writer;
    result = ddp_message_init_request(&ddp, &writer, k_ddm_opcode_arcp_relay, request_id);
    if (result != AUD_SUCCESS)
        return result;
    result = ddm_write_arcp_relay(&writer, packet, length);
    if (result != AUD_SUCCESS)
        return result;
    return dapi_port_send(port, &ddp);
}

aud_error dr_routing_domain_lookup(dr_routing_domain *domain, dr_device *device,
                                   ddm_device_lookup_updated_fn updated, ddm_device_lookup_closed_fn closed,
                                   const char *name, uint32_t *out_lookup_id)
{
    if (!domain || !device || !name || !out_lookup_id)
        return AUD_ERR_INVALIDPARAMETER;
    // Names of up to 31 characters pass. A 32-character name is rejected before strcpy copies it
    // into the request.
    if (strlen(name) > k_dr_lookup_name_max)
        return AUD_ERR_INVALIDPARAMETER;
    ddm_device_lookup_request request;
    // Zeroing leaves every field except the domain id, flags and name at 0.
    memset(&request, 0, sizeof(request));
    memcpy(request.domain_id, dr_devices_get_domain_id(domain->devices), sizeof(request.domain_id));
    request.field_flags = k_dr_lookup_by_name;
    strcpy(request.name, name);
    aud_error result = ddm_device_lookup_start(domain->lookups, device, updated, closed, &request);
    // ddm_device_lookup_start fills the lookup id into the request, and it is passed out only on
    // success.
    if (result == AUD_SUCCESS)
        *out_lookup_id = request.lookup_id;
    return result;
}

aud_error dr_routing_domain_cancel_lookup(dr_routing_domain *domain, uint32_t lookup_id)
{
    if (!domain)
        return AUD_ERR_INVALIDPARAMETER;
    return ddm_device_lookup_cancel(domain->lookups, lookup_id);
}

aud_error dr_routing_domain_status_to_result(uint16_t status)
{
    // Linear scan of the five rows; for example, status 5 gives AUD_ERR_INVALIDDATA.
    for (const dr_status_row &row : k_dr_status_results) {
        if (row.status == status)
            return row.result;
    }
    return AUD_ERR_SYSTEM;
}

aud_error dr_routing_domain_handle_message(dr_routing_domain *domain, const dapi_message *message)
{
    if (!domain || !message)
        return AUD_ERR_INVALIDPARAMETER;
    const ddp_message *ddp = dapi_message_get_ddp_message(message);
    if (!ddp)
        return AUD_ERR_INVALIDDATA;
    if (ddp->opcode == k_ddm_opcode_arcp_relay) {
        uint16_t status = 0;
        uint16_t request_id = 0;
        const uint8_t *packet = NULL;
        uint16_t length = 0;
        aud_error result = ddm_read_arcp_relay_reply(ddp, &status, &request_id, &packet, &length);
        if (result != AUD_SUCCESS)
            return result;
        // A non-zero status is reported to the container as an error for the matching request id,
        // and no packet is delivered.
        if (status)
            return dr_devices_process_domain_error(domain->devices, request_id,
                                                   dr_routing_domain_status_to_result(status));
        // An absent or zero-length payload is accepted and dropped.
        if (packet && length)
            dr_devices_process_domain_message(domain->devices, (const dgcp_header *)packet, length);
        return AUD_SUCCESS;
    }
    if (ddp->opcode >= k_ddm_opcode_lookup_first && ddp->opcode <= k_ddm_opcode_lookup_last)
        return ddm_device_lookup_handle_message(domain->lookups, message);
    // Opcodes that are neither the relay nor a lookup opcode are not supported.
    return AUD_ERR_NOTSUPPORTED;
}

// ---------------------------------------------------------------------------
// Device lookups

aud_error dr_device_start_lookup(dr_device *device)
{
    // The container must have a routing domain. The device's open name is looked up with this
    // file's two callbacks and the device as their context.
    dr_routing_domain *domain = dr_devices_get_routing_domain(device->devices);
    if (!domain)
        return AUD_ERR_INVALIDSTATE;
    uint32_t id = 0;
    aud_error result = dr_routing_domain_lookup(domain, device, dr_device_on_handle_lookup,
                                                dr_device_on_lookup_closed, device->open_name, &id);
    if (result == AUD_SUCCESS) {
        // The id and pending flag are recorded only when the lookup started, which gives
        // cancel_lookup something to cancel.
        device->lookup_id = id;
        device->lookup_pending = 1;
    }
    return result;
}

void dr_device_cancel_lookup(dr_device *device)
{
    // Returns at once when no lookup is pending, so a second call does nothing.
    if (!device->lookup_pending)
        return;
    dr_routing_domain *domain = dr_devices_get_routing_domain(device->devices);
    // The pending flag and id are cleared whatever the cancel returns.
    device->lookup_pending = 0;
    dr_routing_domain_cancel_lookup(domain, device->lookup_id);
    device->lookup_id = 0;
}

void dr_device_on_handle_lookup(void *context, const ddm_device_record *record, uint32_t lookup_id)
{
    dr_device *device = (dr_device *)context;
    if (!device)
        return;
    {
        // The DDM reports service types without the trailing dot.
        size_t type_length = strlen(k_arcp_service_type) - 1;
        const char *type = record->arc.type_name;
        // A record is accepted only with the ARC service and a type that starts with the first
        // type_length characters of k_arcp_service_type, followed by nothing or one ".". Any other
        // record returns early and leaves the lookup open for later records.
        if (!(record->services & DDM_SERVICE_ARC) || !type || strlen(type) < type_length ||
            strncmp(type, k_arcp_service_type, type_length) != 0 ||
            (type[type_length] != '\0' && strcmp(type + type_length, ".") != 0))
            return;
        // Only a device still resolving takes the address. For a device in any other state, an
        // accepted record only leads to the cancel below.
        if (device->state == DR_DEVICE_STATE_RESOLVING) {
            // ARCP data, when present, must parse; otherwise the record is ignored and the state
            // is unchanged.
            if (record->arc.data &&
                dr_device_extract_arcp_info(device, record->arc.data, record->arc.data_length) != AUD_SUCCESS)
                return;
            device->domain_address.address = record->ipv4_address;
            device->domain_address.port = record->port;
            // From here on the device is reached through the domain relay at the record's address
            // and port.
            device->via_domain = 1;
            dr_device_set_state(device, DR_DEVICE_STATE_RESOLVED, AUD_SUCCESS, NULL);
        }
    }
    dr_routing_domain *domain = dr_devices_get_routing_domain(device->devices);
    // The first accepted record ends the lookup. The flags are cleared only if the cancel
    // succeeds.
    if (device->lookup_pending && dr_routing_domain_cancel_lookup(domain, lookup_id) == AUD_SUCCESS) {
        device->lookup_pending = 0;
        device->lookup_id = 0;
    }
}

void dr_device_on_lookup_closed(void *context, int reason, uint16_t status)
{
    dr_device *device = (dr_device *)context;
    if (!device)
        return;
    // A closed lookup is no longer pending, whatever the reason.
    device->lookup_pending = 0;
    device->lookup_id = 0;
    if (reason == DDM_LOOKUP_CLOSE_REFUSED) {
        // A refused lookup puts the device in ERROR with the mapped DDM status.
        dr_device_set_state(device, DR_DEVICE_STATE_ERROR, dr_routing_domain_status_to_result(status),
                            "Lookup Failure");
    } else if (reason == DDM_LOOKUP_CLOSE_FINAL && device->state == DR_DEVICE_STATE_RESOLVING) {
        // The DDM's last word came without an ARCP device of that name.
        dr_device_set_state(device, DR_DEVICE_STATE_ERROR, AUD_ERR_INVALIDDATA, NULL);
    }
}
