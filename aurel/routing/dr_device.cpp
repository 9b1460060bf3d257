// Routing device lifecycle: opening, states, sending, change delivery,
// stale tracking, getters and close.

#include "dr_device.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "arcp_device.h"
#include "arcp_header.h"
#include "aud_text.h"
#include "aud_log.h"
#include "dc_utils.h"
#include "dr_device_internal.h"
#include "dr_rxchannel.h"
#include "dr_txchannel.h"
#include "dr_rxflow_table.h"
#include "dr_txflow_table.h"

namespace {

// Manages a routing device from allocation to close. Open functions check how the device is
// reached (local socket, domain address, explicit addresses or a named lookup), allocate it in
// RESOLVING and move it to RESOLVED once an address is known. Requests are built by a builder
// callback, either into the request's own packet when a reply is tracked or into a packet on the
// stack when none is, and are then sent over the domain or the sockets. Change notices go to
// whichever of the two callbacks is set; while processing is raised they are collected and later
// delivered in one call. Stale flags, state-gated getters and model retirement all work on the
// device's fields.
aud_log *dr_device_log(const dr_device *device)
{
    return device && device->env ? device->env->log : NULL;
}

const char *dr_text_or_null(const char *text)
{
    // An empty string answers NULL, so getters never return "" for a name that is not set.
    return text[0] ? text : NULL;
}

void dr_device_on_resolved_call(int cause, aud_event_loop *loop, uint32_t id, void *context)
{
    (void)loop;
    (void)id;
    dr_device *device = (dr_device *)context;
    // The id is cleared first so that dr_device_queue_addresses_resolved can defer again, even
    // when this call is a cancellation.
    device->resolved_call_id = 0;
    // A cause other than RUN means the deferred call was dropped, for example by dr_device_close,
    // so the device is not touched further.
    if (cause != AUD_DEFER_CAUSE_RUN)
        return;
    // processing is raised so the address and state changes that resolution fires are collected,
    // then sent as one callback by dr_device_fire_pending_changes.
    device->processing = 1;
    dr_device_on_addresses_resolved(device);
    device->processing = 0;
    dr_device_fire_pending_changes(device);
}

aud_error dr_device_build_empty(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    (void)packet;
    (void)argument;
    return AUD_SUCCESS;
}

// The range {1, 0}: everything from the first item on.
aud_error dr_device_build_everything(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    (void)argument;
    arcp_range_query_init(packet);
    return arcp_range_query_add(packet, 1, 0) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
}

aud_error dr_device_build_rename(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    const char *name = (const char *)argument;
    // A NULL name is sent as an empty string; the caller has already checked a non-empty name.
    return arcp_rename_body_set(packet, name ? name : "") ? AUD_SUCCESS : AUD_ERR_INVALIDPARAMETER;
}

// Sends a request that no response is awaited for, from a packet of its own.
aud_error dr_device_send_unslotted(dr_device *device, uint16_t opcode, dr_device_request_builder build,
                                   const void *argument)
{
    dgcp_packet packet;
    // The stack packet is zeroed before the header is written, so no leftover bytes reach the
    // builder.
    memset(&packet, 0, sizeof(packet));
    dr_device_header_init(device, &packet, opcode);
    aud_error result = build(device, &packet, argument);
    if (result != AUD_SUCCESS)
        return result;
    // A NULL request means no reply is matched to this send.
    return dr_device_send(device, NULL, &packet);
}

// Argument passed to dr_device_build_page: whether to use the typed query form, the type it
// queries, and the first item of the page.
struct dr_device_page {
    int typed;
    uint16_t type;
    uint16_t first;
};

aud_error dr_device_build_page(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    const dr_device_page *page = (const dr_device_page *)argument;
    if (page->typed) {
        arcp_typed_query_init(packet);
        // An end of 0 asks for everything from first on, as the {1, 0} range does.
        return arcp_typed_query_add(packet, page->type, page->first, 0) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
    }
    arcp_range_query_init(packet);
    return arcp_range_query_add(packet, page->first, 0) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
}

aud_error dr_device_check_name(const char *name)
{
    // NULL or empty names pass: an empty name is sent as an empty rename body.
    if (name && name[0] && !dc_device_name_is_valid(name))
        return AUD_ERR_INVALIDDATA;
    return AUD_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------------------
// Allocation and deletion

aud_error dr_device_alloc(dr_devices *devices, uint32_t address_count, const char *open_name, uint16_t version,
                          dr_device **out)
{
    // calloc zeroes every field, which the code below depends on: arcp_version starts at 0 and the
    // lookup ids, flags and callbacks start cleared.
    dr_device *device = (dr_device *)calloc(1, sizeof(*device));
    if (!device)
        return AUD_ERR_NOMEMORY;
    device->addresses = dr_device_address_table_new(device, address_count);
    if (!device->addresses) {
        free(device);
        return AUD_ERR_NOMEMORY;
    }
    // State is set before init, because init adds the device to devices and the device must
    // already have a state there.
    device->state = DR_DEVICE_STATE_RESOLVING;
    dr_device_init(devices, device, dr_devices_get_env(devices), version, open_name);
    *out = device;
    return AUD_SUCCESS;
}

void dr_device_init(dr_devices *devices, dr_device *device, aud_env *env, uint16_t version, const char *open_name)
{
    device->devices = devices;
    device->env = env;
    aud_list_node_init(&device->node, device);
    // A version of 0 keeps a version already set, or else takes k_arcp_version_curr; freshly
    // calloc'd devices always take the current one.
    if (version)
        device->arcp_version = version;
    else if (!device->arcp_version)
        device->arcp_version = (uint16_t)k_arcp_version_curr;
    device->advertised_name[0] = '\0';
    device->name[0] = '\0';
    device->default_name[0] = '\0';
    dc_device_name_copy(device->open_name, open_name);
    device->kinds_present = 0;
    // Each kind slot records its device and its kind number, k_dr_kind_first + i, so a slot can be
    // traced back to both.
    for (uint32_t i = 0; i < k_dr_kind_count; i++) {
        device->kinds[i].device = device;
        device->kinds[i].kind = k_dr_kind_first + i;
    }
    dr_devices_add_device(devices, device);
}

void dr_device_retire_model(dr_device *device)
{
    // Callers may still hold channel handles of this model: keep its memory
    // until the device goes, but take every way to it out of the device.
    dr_device_drop_rxflows(device);
    dr_device_drop_txflows(device);
    dr_device_flow_stats_free(device);
    free(device->rxchannels);
    device->rxchannels = NULL;
    device->num_rxchannels = 0;
    device->kinds_present = 0;
    dr_device_labels_free(device);
    dr_device_display_groups_free(device);
    if (!device->model)
        return;
    dr_retired_model *entry = (dr_retired_model *)malloc(sizeof(*entry));
    if (!entry) {
        // Without room to remember it the model cannot be kept; its channels
        // are marked unused first so a stale handle reads as not in use.
        dr_model_free(device->model);
        device->model = NULL;
        return;
    }
    // Each receive channel is detached before the model is put on the retired list, so handles
    // callers still hold no longer lead back to this device.
    for (uint16_t i = 0; i < dr_model_get_num_rxchannels(device->model, k_dr_kind_all); i++) {
        dr_rxchannel *channel = dr_model_rxchannel_at(device->model, i);
        if (channel)
            dr_rxchannel_detach((dr_rxchannel_device *)channel);
    }
    entry->model = device->model;
    // Retired models form a singly linked list, with the newest first, that is freed only in
    // dr_device_delete.
    entry->next = device->retired;
    device->retired = entry;
    device->model = NULL;
}

void dr_device_delete(dr_device *device)
{
    if (!device)
        return;
    aud_log_printf(dr_device_log(device), AUD_LOG_DEBUG, "%s: starting, device '%s'\n", "dr_device_delete",
                   device->open_name);
    // Flows and stats go first; the models that may hold their data are freed after them, and the
    // retired ones last.
    dr_device_drop_rxflows(device);
    dr_device_drop_txflows(device);
    dr_device_flow_stats_free(device);
    free(device->rxchannels);
    dr_device_labels_free(device);
    dr_device_display_groups_free(device);
    dr_device_address_table_free(device->addresses);
    dr_model_free(device->model);
    while (device->retired) {
        dr_retired_model *next = device->retired->next;
        dr_model_free(device->retired->model);
        free(device->retired);
        device->retired = next;
    }
    aud_log_printf(dr_device_log(device), AUD_LOG_DEBUG, "%s: finished\n", "dr_device_delete");
    free(device);
}

// ---------------------------------------------------------------------------
// Opening

aud_error dr_device_open_local_sockaddr(dr_devices *devices, const aud_sockaddr *address, uint16_t version,
                                        dr_device **out)
{
    static const char *const k_fn = "dr_device_open_local_sockaddr";
    aud_log_printf(dr_devices_log(devices), AUD_LOG_DEBUG, "%s: starting\n", k_fn);
    if (!devices || !address || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // An AF_UNIX address turns on the unix protocol; any other family is treated as inet.
    int family = address->addr.sa.sa_family == AF_UNIX ? DR_PROTOCOL_UNIX : DR_PROTOCOL_INET;
    aud_error result = dr_devices_enable_protocol(devices, family, address);
    if (result != AUD_SUCCESS) {
        aud_log_printf(dr_devices_log(devices), AUD_LOG_ERROR, "%s: failed to enable protocol %d", k_fn, family);
        return result;
    }
    dr_device *device = NULL;
    result = dr_device_alloc(devices, 1, NULL, version, &device);
    if (result != AUD_SUCCESS)
        return result;
    // A local device has exactly one address, so it skips resolution and starts in RESOLVED.
    dr_device_address_table_set(device->addresses, 0, address);
    device->local = 1;
    device->state = DR_DEVICE_STATE_RESOLVED;
    aud_log_printf(dr_devices_log(devices), AUD_LOG_DEBUG, "%s: finished\n", k_fn);
    *out = device;
    return AUD_SUCCESS;
}

aud_error dr_device_open_local_unix(dr_devices *devices, const char *path, uint16_t version, dr_device **out)
{
    aud_sockaddr address;
    // A NULL or empty path falls back to k_arcp_default_socket_path.
    aud_error result = aud_sockaddr_set_unix(&address, path && path[0] ? path : k_arcp_default_socket_path);
    if (result != AUD_SUCCESS)
        return result;
    return dr_device_open_local_sockaddr(devices, &address, version, out);
}

aud_error dr_device_open_local_udp(dr_devices *devices, uint16_t port, uint16_t version, dr_device **out)
{
    aud_sockaddr address;
    // Port 0 selects k_arcp_default_port on the loopback address.
    aud_error result = aud_sockaddr_set_inet_loopback(&address, AF_INET, port ? port : (uint16_t)k_arcp_default_port);
    if (result != AUD_SUCCESS)
        return result;
    return dr_device_open_local_sockaddr(devices, &address, version, out);
}

aud_error dr_device_open_local(dr_devices *devices, dr_device **out)
{
    // A component whose domain mode is 2 refuses local opening; otherwise the default unix socket
    // and version 0, the current version, are used.
    if (devices && devices->component && dapi_component_get_domain_mode(devices->component) == 2)
        return AUD_ERR_NOTSUPPORTED;
    return dr_device_open_local_unix(devices, NULL, 0, out);
}

aud_error dr_device_open_with_domain_addr(dr_devices *devices, uint32_t domain_address, dr_device **out)
{
    if (!devices || !out)
        return AUD_ERR_INVALIDPARAMETER;
    dr_device *device = NULL;
    aud_error result = dr_device_alloc(devices, 1, NULL, k_arcp_version_curr, &device);
    if (result != AUD_SUCCESS)
        return result;
    // Port 0 is stored, and messages go through dr_devices_send_via_domain rather than sockets,
    // because via_domain is set.
    device->domain_address.address = domain_address;
    device->domain_address.port = 0;
    device->via_domain = 1;
    device->state = DR_DEVICE_STATE_RESOLVED;
    aud_log_printf(dr_devices_log(devices), AUD_LOG_DEBUG, "%s: finished\n", "dr_device_open_with_domain_addr");
    *out = device;
    return AUD_SUCCESS;
}

aud_error dr_device_open_with_config(dr_devices *devices, const dr_device_config *config, dr_device **out)
{
    static const char *const k_fn = "dr_device_open_with_config";
    aud_log_printf(dr_devices_log(devices), AUD_LOG_DEBUG, "%s: starting\n", k_fn);
    if (!devices || !config || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // The domain has to be known first, because the rules below depend on whether it is managed.
    if (!dr_devices_domain_known(devices))
        return AUD_ERR_INVALIDSTATE;
    int managed = dr_devices_in_managed_domain(devices);
    dr_device_config local = *config;
    // The config is copied so that filling in a default entry never changes the caller's struct.
    if (local.count > k_dr_device_max_addresses)
        return AUD_ERR_INVALIDPARAMETER;
    if (!managed) {
        // Unmanaged: a name without entries gets one blank interface entry, which gives one lookup
        // on interface index 0. Without a name, explicit addresses are required.
        if (local.name && local.name[0] && !local.count) {
            local.count = 1;
            memset(&local.interfaces[0], 0, sizeof(local.interfaces[0]));
        } else if (!(local.name && local.name[0]) && (!(local.flags & DR_DEVICE_CONFIG_ADDRESSES) || !local.count)) {
            return AUD_ERR_INVALIDPARAMETER;
        }
    } else if (local.count || !local.name || !local.name[0]) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // The name must fit in open_name together with its terminator.
    if (local.name && strlen(local.name) >= k_dr_device_open_name_size)
        return AUD_ERR_INVALIDPARAMETER;
    dr_device *device = NULL;
    // At least one address slot is allocated, even when count is 0.
    aud_error result = dr_device_alloc(devices, local.count ? local.count : 1, local.name, 0, &device);
    if (result != AUD_SUCCESS)
        return result;
    if (local.flags & DR_DEVICE_CONFIG_ADDRESSES) {
        uint32_t known = 0;
        for (uint32_t i = 0; i < local.count; i++) {
            // Entries with ipv4 0 are skipped and leave a blank slot; port 0 becomes
            // k_arcp_default_port.
            if (!local.addresses[i].ipv4)
                continue;
            aud_sockaddr address;
            aud_sockaddr_set_inet(&address, local.addresses[i].ipv4,
                                  local.addresses[i].port ? local.addresses[i].port : (uint16_t)k_arcp_default_port);
            dr_device_address_table_set(device->addresses, i, &address);
            known++;
        }
        device->arcp_version = k_arcp_version_curr;
        device->state = DR_DEVICE_STATE_RESOLVED;
        // With addresses set but none non-zero, there is nothing to send to, so the open fails and
        // the device is deleted below.
        if (!known)
            result = AUD_ERR_NOTFOUND;
    } else if (managed) {
        device->state = DR_DEVICE_STATE_RESOLVING;
        // The lookup starts now only when the component reports the domain manager connected;
        // otherwise the device stays in RESOLVING.
        if (devices->component && dapi_component_get_ddm_state(devices->component) == DAPI_DDM_STATE_CONNECTED)
            result = dr_device_start_lookup(device);
    } else {
        uint32_t started = 0;
        for (uint32_t i = 0; i < local.count && result == AUD_SUCCESS; i++) {
            uint32_t index = 0;
            // With interface entries, each names an interface by name or by index, and entries
            // with neither are skipped. Without them, only entry 0 is resolved, on interface index
            // 0.
            if (local.flags & DR_DEVICE_CONFIG_INTERFACES) {
                const dr_device_config_interface *entry = &local.interfaces[i];
                if (entry->flags & DR_DEVICE_CONFIG_IF_NAME) {
                    aud_interface found;
                    result = aud_interface_get_by_name(&found, entry->name);
                    if (result != AUD_SUCCESS)
                        break;
                    index = found.index;
                } else if (entry->flags & DR_DEVICE_CONFIG_IF_INDEX) {
                    index = entry->index;
                } else {
                    continue;
                }
            } else if (i > 0) {
                break;
            }
            result = dr_device_addresses_resolve_address_at_index(device->addresses, i, index);
            if (result == AUD_SUCCESS)
                started++;
        }
        // Every entry skipped means no lookup is running, so the open fails rather than waiting
        // forever.
        if (result == AUD_SUCCESS && !started)
            result = AUD_ERR_NOTFOUND;
        device->state = DR_DEVICE_STATE_RESOLVING;
    }
    // On failure, all lookups and pending requests are stopped before the device is deleted, so no
    // callback arrives for a freed device.
    if (result != AUD_SUCCESS) {
        dr_device_address_table_stop(device->addresses);
        dr_device_cancel_lookup(device);
        dr_devices_release_device_requests(devices, device);
        dr_device_delete(device);
        return result;
    }
    aud_log_printf(dr_devices_log(devices), AUD_LOG_DEBUG, "%s: finished\n", k_fn);
    *out = device;
    return AUD_SUCCESS;
}

aud_error dr_device_open_by_name(dr_devices *devices, const char *name, dr_device **out)
{
    dr_device_config config;
    dr_device_config_init(&config, name);
    return dr_device_open_with_config(devices, &config, out);
}

aud_error dr_device_open_by_name_on_interface(dr_devices *devices, const char *name, uint32_t index,
                                              dr_device **out)
{
    return dr_device_open_by_name_on_interfaces(devices, name, 1, &index, out);
}

aud_error dr_device_open_by_name_on_interfaces(dr_devices *devices, const char *name, uint32_t count,
                                               const uint32_t *indexes, dr_device **out)
{
    // Mask 0x3 selects only the first two indexes: with three indexes, the third is ignored.
    return dr_device_open_by_name_on_interface_mask(devices, name, count, indexes, 0x3, out);
}

aud_error dr_device_open_by_name_on_interface_mask(dr_devices *devices, const char *name, uint32_t count,
                                                   const uint32_t *indexes, uint32_t mask, dr_device **out)
{
    if (!indexes || count > k_dr_device_max_addresses)
        return AUD_ERR_INVALIDPARAMETER;
    dr_device_config config;
    dr_device_config_init(&config, name);
    uint32_t entry = 0;
    for (uint32_t i = 0; i < count; i++) {
        // Selected indexes are packed into consecutive entries, so a mask of 0x2 puts indexes[1]
        // into entry 0.
        if (mask & (1u << i))
            dr_device_config_set_interface_index(&config, entry++, indexes[i]);
    }
    if (!entry)
        return AUD_ERR_INVALIDPARAMETER;
    return dr_device_open_with_config(devices, &config, out);
}

aud_error dr_device_open_by_addresses(dr_devices *devices, uint32_t count, const uint32_t *addresses,
                                      const uint16_t *ports, dr_device **out)
{
    if (!addresses || !count || count > k_dr_device_max_addresses)
        return AUD_ERR_INVALIDPARAMETER;
    dr_device_config config;
    dr_device_config_init(&config, NULL);
    for (uint32_t i = 0; i < count; i++)
        dr_device_config_set_address(&config, i, addresses[i], ports ? ports[i] : 0);
    return dr_device_open_with_config(devices, &config, out);
}

aud_error dr_device_open_by_addresses_default_port(dr_devices *devices, uint32_t count,
                                                   const uint32_t *addresses, dr_device **out)
{
    return dr_device_open_by_addresses(devices, count, addresses, NULL, out);
}

dr_device_config *dr_device_config_new(const char *name)
{
    dr_device_config *config = (dr_device_config *)malloc(sizeof(*config));
    if (config)
        dr_device_config_init(config, name);
    return config;
}

void dr_device_config_init(dr_device_config *config, const char *name)
{
    if (!config)
        return;
    memset(config, 0, sizeof(*config));
    config->name = name;
}

void dr_device_config_free(dr_device_config *config)
{
    free(config);
}

void dr_device_config_set_interface_index(dr_device_config *config, uint32_t entry, uint32_t index)
{
    if (!config || entry >= k_dr_device_max_addresses)
        return;
    config->interfaces[entry].flags |= DR_DEVICE_CONFIG_IF_INDEX;
    config->interfaces[entry].index = index;
    // count grows to cover the highest entry set, so entries in between keep their zeroed values.
    if (config->count < entry + 1)
        config->count = entry + 1;
    config->flags |= DR_DEVICE_CONFIG_INTERFACES;
}

void dr_device_config_set_interface_name(dr_device_config *config, uint32_t entry, const char *name)
{
    if (!config || !name || entry >= k_dr_device_max_addresses)
        return;
    config->interfaces[entry].flags |= DR_DEVICE_CONFIG_IF_NAME;
    aud_strlcpy(config->interfaces[entry].name, name, sizeof(config->interfaces[entry].name));
    if (config->count < entry + 1)
        config->count = entry + 1;
    config->flags |= DR_DEVICE_CONFIG_INTERFACES;
}

void dr_device_config_set_address(dr_device_config *config, uint32_t entry, uint32_t ipv4, uint16_t port)
{
    if (!config || entry >= k_dr_device_max_addresses)
        return;
    config->addresses[entry].ipv4 = ipv4;
    config->addresses[entry].port = port;
    if (config->count < entry + 1)
        config->count = entry + 1;
    // The ADDRESSES flag takes precedence in dr_device_open_with_config over INTERFACES and the
    // name lookup.
    config->flags |= DR_DEVICE_CONFIG_ADDRESSES;
}

void dr_device_close(dr_device *device)
{
    // Closing twice does nothing, because CLOSED is checked first.
    if (!device || device->state == DR_DEVICE_STATE_CLOSED)
        return;
    aud_log_printf(dr_device_log(device), AUD_LOG_DEBUG, "%s: starting, device '%s'\n", "dr_device_close",
                   device->open_name);
    // Callbacks are cleared before anything else so that the teardown below sends no change
    // notices to the caller.
    device->changed = NULL;
    device->changed2 = NULL;
    device->state = DR_DEVICE_STATE_CLOSED;
    aud_event_loop *loop = dr_devices_get_event_loop(device->devices);
    // A pending deferred resolution call is cancelled so that dr_device_on_resolved_call cannot
    // run for a closed device.
    if (device->resolved_call_id && loop)
        aud_event_loop_cancel_deferred(loop, device->resolved_call_id, dr_device_on_resolved_call, device);
    device->resolved_call_id = 0;
    dr_device_cancel_lookup(device);
    dr_device_address_table_stop(device->addresses);
    dr_devices_close_device(device->devices, device);
}

// ---------------------------------------------------------------------------
// States and changes

void dr_device_set_state(dr_device *device, int state, aud_error code, const char *text)
{
    // Setting the current state again does nothing, so the code and text of the first transition
    // are kept and no STATE change is sent.
    if (device->state == state)
        return;
    aud_log_printf(dr_device_log(device), AUD_LOG_DEBUG, "%s(%s): Setting state to %s (was %s)\n",
                   "dr_device_set_state", dr_device_get_display_name(device), dr_device_state_name(state),
                   dr_device_state_name(device->state));
    device->state = state;
    device->error_code = code;
    // A NULL text is stored as an empty string, which dr_device_get_error_message reports as NULL.
    aud_strlcpy(device->error_text, text ? text : "", sizeof(device->error_text));
    dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_STATE));
}

void dr_device_notify(dr_device *device, dr_device_changes changes)
{
    dr_device_notify_kind(device, k_dr_kind_all, changes);
}

void dr_device_notify_kind(dr_device *device, uint32_t kind, dr_device_changes changes)
{
    // An empty change set sends nothing, not even while collecting.
    if (!changes)
        return;
    // While processing, changes are merged into one bit set, so several notices become a single
    // callback.
    if (device->processing) {
        device->collected |= changes;
        return;
    }
    // At most one callback runs; changed takes precedence, and the two setters clear each other.
    if (device->changed)
        device->changed(device, changes);
    else if (device->changed2)
        device->changed2(device, kind, changes);
}

void dr_device_fire_pending_changes(dr_device *device)
{
    // The pending set is cleared before the callback, so changes raised inside it are collected
    // afresh rather than lost.
    dr_device_changes changes = device->collected;
    device->collected = 0;
    if (!changes)
        return;
    if (device->changed)
        device->changed(device, changes);
    else if (device->changed2)
        device->changed2(device, k_dr_kind_all, changes);
}

// ---------------------------------------------------------------------------
// Sending

uint16_t dr_device_negotiated_version(const dr_device *device)
{
    // The lower of the device's version and the current one, so the header never claims a version
    // the device does not speak.
    return device->arcp_version < k_arcp_version_curr ? device->arcp_version : (uint16_t)k_arcp_version_curr;
}

void dr_device_header_init(dr_device *device, dgcp_packet *packet, uint16_t opcode)
{
    // The packet is reset to a bare header before the builder appends the body.
    dgcp_packet_set_length(packet, k_dgcp_header_size);
    arcp_header_init(dgcp_packet_header(packet), dr_device_negotiated_version(device), 0, opcode);
}

aud_error dr_device_send(dr_device *device, dr_request *request, dgcp_packet *packet)
{
    if (device->via_domain)
        return dr_devices_send_via_domain(device->devices, request, packet, &device->domain_address);
    return dr_devices_send_via_sockets(device->devices, request, packet, device->addresses);
}

aud_error dr_device_send_request(dr_device *device, dr_request_callback callback, dr_request **out,
                                 uint16_t opcode, uint32_t code, dr_device_request_builder build,
                                 const void *argument)
{
    dr_request *request = NULL;
    // The request owns a packet slot; every failure after this point must cancel the request to
    // give the slot back.
    aud_error result = dr_devices_alloc_request(device->devices, device, callback, &request);
    if (result != AUD_SUCCESS)
        return result;
    dgcp_packet *packet = dr_devices_get_request_packet(device->devices, request);
    dr_device_header_init(device, packet, opcode);
    // code is stored on the request before sending, so a reply that arrives early already sees it.
    request->code = code;
    result = build(device, packet, argument);
    if (result == AUD_SUCCESS)
        result = dr_device_send(device, request, packet);
    if (result != AUD_SUCCESS) {
        dr_devices_cancel_request(device->devices, request);
        return result;
    }
    // out is set only on success; on failure the request has been cancelled and must not be used.
    if (out)
        *out = request;
    return AUD_SUCCESS;
}

aud_error dr_device_send_follow_up(dr_device *device, dr_request *request, uint16_t opcode, uint32_t code,
                                   dr_device_request_builder build, const void *argument)
{
    // The request's packet is reused for the next message of the same exchange; on failure the
    // request is not cancelled here, and the caller decides.
    dgcp_packet *packet = dr_devices_get_request_packet(device->devices, request);
    dr_device_header_init(device, packet, opcode);
    request->code = code;
    aud_error result = build(device, packet, argument);
    if (result == AUD_SUCCESS)
        result = dr_device_send(device, request, packet);
    return result;
}

uint16_t dr_device_prepare_query(const dr_device *device, uint16_t old_opcode, uint16_t new_opcode, int *typed)
{
    // Devices with the new-opcode capability use the typed query form; the rest use the old range
    // form.
    int use_new = device && (device->capability_flags & ARCP_CAPABILITY_NEW_OPCODES) ? 1 : 0;
    if (typed)
        *typed = use_new;
    return use_new ? new_opcode : old_opcode;
}

aud_error dr_device_query_next(dr_device *device, dr_request *request, uint16_t opcode, int typed, uint16_t type,
                               uint16_t first)
{
    dr_device_page page = {typed, type, first};
    aud_error result =
        dr_device_send_follow_up(device, request, opcode, request->code, dr_device_build_page, &page);
    // A page that cannot be sent ends the whole exchange with its error, so the request's callback
    // still runs.
    if (result != AUD_SUCCESS)
        dr_devices_complete_request(device->devices, request, result);
    return result;
}

aud_error dr_device_check_state(const dr_device *device, int state)
{
    if (!device)
        return AUD_ERR_INVALIDDATA;
    // CLOSED answers CLOSING whatever its place in the state order; any other state passes when it
    // is at or beyond the one required.
    if (device->state == DR_DEVICE_STATE_CLOSED)
        return AUD_ERR_CLOSING;
    return device->state >= state ? AUD_SUCCESS : AUD_ERR_INVALIDSTATE;
}

void dr_device_on_addresses_resolved(dr_device *device)
{
    dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_ADDRESSES));
    // RESOLVED is entered only from RESOLVING and only once at least one address is known; the
    // ADDRESSES notice goes out in every case.
    if (device->state == DR_DEVICE_STATE_RESOLVING && dr_device_address_table_num_known(device->addresses))
        dr_device_set_state(device, DR_DEVICE_STATE_RESOLVED, AUD_SUCCESS, NULL);
}

void dr_device_queue_addresses_resolved(dr_device *device)
{
    aud_event_loop *loop = dr_devices_get_event_loop(device->devices);
    // Without an event loop, resolution is handled right away in the caller's stack.
    if (!loop) {
        dr_device_on_addresses_resolved(device);
        return;
    }
    // A call already pending will handle every resolution up to its run, so repeated requests are
    // merged into one call.
    if (device->resolved_call_id)
        return;
    // If the call cannot be deferred, the work is done right away, so the resolution is not lost.
    if (aud_event_loop_defer(loop, &device->resolved_call_id, dr_device_on_resolved_call, device) != AUD_SUCCESS) {
        device->resolved_call_id = 0;
        dr_device_on_addresses_resolved(device);
    }
}

void dr_device_handle_socket_response(dr_device *device, dr_request *request, const aud_sockaddr *source,
                                      const dgcp_header *packet)
{
    int matched = 0;
    // A known address matches when its family is the same and, for AF_UNIX, its path is the same,
    // or otherwise its port is the same; the loop stops at the first match.
    for (uint32_t i = 0; i < dr_device_address_table_get_count(device->addresses) && !matched; i++) {
        const aud_sockaddr *known = dr_device_address_table_get(device->addresses, i);
        if (!known || !source || known->addr.sa.sa_family != source->addr.sa.sa_family)
            continue;
        if (known->addr.sa.sa_family == AF_UNIX) {
            const char *a = aud_sockaddr_get_unix_path(known);
            const char *b = aud_sockaddr_get_unix_path(source);
            matched = a && b && strcmp(a, b) == 0;
        } else {
            matched = aud_sockaddr_get_port(known) == aud_sockaddr_get_port(source);
        }
    }
    if (!matched) {
        // Anyone on the network can send a datagram with a guessed sequence
        // number: such a reply must neither complete the request nor break
        // the device; the real answer (or the timeout) still ends it.
        aud_log_printf(dr_device_log(device), AUD_LOG_ERROR,
                       "%s: Message source port does not match any known addresses!\n",
                       "dr_device_handle_socket_response");
        return;
    }
    dr_device_handle_response(device, request, packet);
}

void dr_device_handle_domain_response(dr_device *device, dr_request *request, const dgcp_header *packet)
{
    // Replies sent through the domain are accepted only for devices opened with a domain address.
    if (!device->via_domain) {
        aud_log_printf(dr_device_log(device), AUD_LOG_ERROR, "%s: Message not requested via DDM!\n",
                       "dr_device_handle_domain_response");
        return;
    }
    dr_device_handle_response(device, request, packet);
}

// ---------------------------------------------------------------------------
// Queries and requests

aud_error dr_device_query_capabilities(dr_device *device, dr_request_callback callback, dr_request **out)
{
    aud_error result = dr_device_check_state(device, DR_DEVICE_STATE_RESOLVED);
    if (result != AUD_SUCCESS)
        return result;
    result = dr_device_send_request(device, callback, out, ARCP_OP_CAPABILITIES, DR_REQUEST_CODE_NONE,
                                    dr_device_build_empty, NULL);
    if (result != AUD_SUCCESS)
        return result;
    // Both property availability and names are marked pending, so the capability reply is followed
    // by those queries.
    device->pending |= DR_PENDING_PROP_AVAIL | DR_PENDING_NAMES;
    // Only RESOLVED moves to QUERYING; a device already QUERYING or ACTIVE keeps its state.
    if (device->state == DR_DEVICE_STATE_RESOLVED)
        dr_device_set_state(device, DR_DEVICE_STATE_QUERYING, AUD_SUCCESS, NULL);
    return AUD_SUCCESS;
}

aud_error dr_device_query_names(dr_device *device, dr_request_callback callback, dr_request **out)
{
    aud_error result = dr_device_check_state(device, DR_DEVICE_STATE_RESOLVED);
    if (result != AUD_SUCCESS)
        return result;
    // Devices with the extended-names capability are asked with the extended opcode; the FOLLOW_UP
    // code marks that the reply leads to further sends.
    uint16_t opcode = (device->capability_flags & ARCP_CAPABILITY_NAMES_EXTENDED) ? ARCP_OP_NAMES_EXTENDED
                                                                                   : ARCP_OP_NAMES;
    return dr_device_send_request(device, callback, out, opcode, DR_REQUEST_CODE_FOLLOW_UP, dr_device_build_empty,
                                  NULL);
}

aud_error dr_device_send_ranged(dr_device *device, dr_request_callback callback, dr_request **out,
                                uint16_t opcode)
{
    aud_error result = dr_device_check_state(device, DR_DEVICE_STATE_RESOLVED);
    if (result != AUD_SUCCESS)
        return result;
    return dr_device_send_request(device, callback, out, opcode, DR_REQUEST_CODE_NONE, dr_device_build_everything,
                                  NULL);
}

aud_error dr_device_send_plain(dr_device *device, dr_request_callback callback, dr_request **out, uint16_t opcode)
{
    aud_error result = dr_device_check_state(device, DR_DEVICE_STATE_RESOLVED);
    if (result != AUD_SUCCESS)
        return result;
    return dr_device_send_request(device, callback, out, opcode, DR_REQUEST_CODE_NONE, dr_device_build_empty, NULL);
}

aud_error dr_device_ping(dr_device *device, dr_request_callback callback, dr_request **out)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(dr_device_log(device), AUD_LOG_DEBUG, "%s: pinging device '%s'\n", "dr_device_ping",
                   dr_device_get_display_name(device));
    return dr_device_send_request(device, callback, out, ARCP_OP_PING, DR_REQUEST_CODE_NONE, dr_device_build_empty,
                                  NULL);
}

aud_error dr_device_set_name(dr_device *device, dr_request_callback callback, dr_request **out, const char *name)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error result = dr_device_check_name(name);
    if (result != AUD_SUCCESS)
        return result;
    aud_log_printf(dr_device_log(device), AUD_LOG_DEBUG, "%s: renaming device '%s' to '%s'\n", "dr_device_set_name",
                   dr_device_get_display_name(device), name ? name : "");
    // Without out, the rename is sent without a request slot, so callback is ignored and nothing
    // reports the reply.
    if (!out)
        return dr_device_send_unslotted(device, ARCP_OP_SET_DEVICE_NAME, dr_device_build_rename, name);
    return dr_device_send_request(device, callback, out, ARCP_OP_SET_DEVICE_NAME, DR_REQUEST_CODE_NONE,
                                  dr_device_build_rename, name);
}

aud_error dr_device_rename(dr_device *device, dr_request_callback callback, dr_request **out, const char *name)
{
    aud_error result = dr_device_check_state(device, DR_DEVICE_STATE_RESOLVED);
    if (result != AUD_SUCCESS)
        return result;
    result = dr_device_check_name(name);
    if (result != AUD_SUCCESS)
        return result;
    result = dr_device_set_name(device, callback, out, name);
    if (result != AUD_SUCCESS)
        dr_device_set_state(device, DR_DEVICE_STATE_ERROR, result, "Rename: Error setting new name");
    return result;
}

aud_error CloseRename(dr_device *device, const char *name)
{
    aud_error result = dr_device_check_state(device, DR_DEVICE_STATE_RESOLVED);
    if (result != AUD_SUCCESS)
        return result;
    // NULL callback and out send the rename without a slot, so the device can be closed right
    // after without a request pending.
    result = dr_device_set_name(device, NULL, NULL, name);
    if (result != AUD_SUCCESS) {
        dr_device_set_state(device, DR_DEVICE_STATE_ERROR, result, "CloseRename: Error setting name");
        return result;
    }
    dr_device_close(device);
    return AUD_SUCCESS;
}

aud_error dr_device_reset(dr_device *device)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(dr_device_log(device), AUD_LOG_DEBUG, "%s: resetting device '%s'\n", "dr_device_reset",
                   dr_device_get_display_name(device));
    aud_error result = dr_device_send_unslotted(device, ARCP_OP_CLEAR_CONFIG, dr_device_build_empty, NULL);
    // Even a successful reset moves the device to ERROR, with code SUCCESS and text "Device was
    // reset", because its configuration has been cleared.
    if (result == AUD_SUCCESS)
        dr_device_set_state(device, DR_DEVICE_STATE_ERROR, AUD_SUCCESS, "Device was reset");
    return result;
}

aud_error dr_device_query_component(dr_device *device, dr_request_callback callback, dr_request **out,
                                    int component)
{
    aud_error result = dr_device_check_state(device, DR_DEVICE_STATE_ACTIVE);
    if (result != AUD_SUCCESS)
        return result;
    // out is cleared first, so callers see NULL whenever no request was sent.
    if (out)
        *out = NULL;
    if (component < 0 || component >= DR_DEVICE_COMPONENT_COUNT)
        return AUD_ERR_INVALIDPARAMETER;
    // A component that is not stale needs no query, and the call succeeds without sending
    // anything.
    if (!device->stale[component])
        return AUD_SUCCESS;
    if (component == DR_DEVICE_COMPONENT_RXCHANNELS)
        return dr_device_query_rxchannels(device, callback, out);
    if (component == DR_DEVICE_COMPONENT_PROPERTIES)
        return dr_device_query_properties(device, callback, out);
    if (component == DR_DEVICE_COMPONENT_RXFLOWS)
        return dr_device_query_rxflows(device, callback, out);
    if (component == DR_DEVICE_COMPONENT_TXFLOWS)
        return dr_device_query_txflows(device, callback, out);
    if (component == DR_DEVICE_COMPONENT_TXCHANNELS)
        return dr_device_query_txchannels(device, callback, out);
    if (component == DR_DEVICE_COMPONENT_TXLABELS)
        return dr_device_query_txlabels(device, callback, out);
    if (component == DR_DEVICE_COMPONENT_DISPLAY_GROUPS)
        return dr_device_query_display_groups(device, callback, out);
    // The other components' records are not kept by this client yet.
    return AUD_ERR_NOTSUPPORTED;
}

// ---------------------------------------------------------------------------
// Getters

int dr_device_get_state(const dr_device *device)
{
    return device ? device->state : DR_DEVICE_STATE_ERROR;
}

aud_error dr_device_get_error_code(const dr_device *device)
{
    return device ? device->error_code : AUD_ERR_INVALIDPARAMETER;
}

const char *dr_device_get_error_message(const dr_device *device)
{
    // NULL when no error text has been set.
    return device ? dr_text_or_null(device->error_text) : NULL;
}

void *dr_device_get_context(const dr_device *device)
{
    return device ? device->context : NULL;
}

void dr_device_set_context(dr_device *device, void *context)
{
    if (device)
        device->context = context;
}

dr_devices *dr_device_get_devices(const dr_device *device)
{
    return device ? device->devices : NULL;
}

aud_env *dr_device_get_env(const dr_device *device)
{
    return device ? device->env : NULL;
}

const char *dr_device_get_name(const dr_device *device)
{
    return device ? dr_text_or_null(device->name) : NULL;
}

const char *dr_device_get_default_name(const dr_device *device)
{
    return device ? dr_text_or_null(device->default_name) : NULL;
}

const char *dr_device_get_advertised_name(const dr_device *device)
{
    return device ? dr_text_or_null(device->advertised_name) : NULL;
}

const char *dr_device_get_open_name(const dr_device *device)
{
    return device ? dr_text_or_null(device->open_name) : NULL;
}

const char *dr_device_get_display_name(const dr_device *device)
{
    if (!device)
        return "";
    if (device->name[0])
        return device->name;
    if (device->open_name[0])
        return device->open_name;
    // Fallback order: the name the device reports, then the name it was opened with, then a fixed
    // placeholder that tells local devices apart.
    return device->local ? "<local>" : "<unnamed>";
}

aud_error dr_device_get_arcp_version(const dr_device *device, dr_version *out)
{
    if (!device || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (device->state < DR_DEVICE_STATE_RESOLVED)
        return AUD_ERR_INVALIDSTATE;
    // The top 4 bits give major, the next 4 minor and the low 8 patch: 0x1203 gives 1.2.3.
    out->major = (uint8_t)(device->arcp_version >> 12);
    out->minor = (uint8_t)((device->arcp_version >> 8) & 0xF);
    out->patch = (uint16_t)(device->arcp_version & 0xFF);
    return AUD_SUCCESS;
}

aud_error dr_device_get_software_version(const dr_device *device, dr_version *out)
{
    if (!device || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (device->state < DR_DEVICE_STATE_RESOLVED)
        return AUD_ERR_INVALIDSTATE;
    // The top three bytes give major, minor and patch; the low byte is not used.
    out->major = (uint8_t)(device->software_version >> 24);
    out->minor = (uint8_t)(device->software_version >> 16);
    out->patch = (uint8_t)(device->software_version >> 8);
    return AUD_SUCCESS;
}

aud_error dr_device_get_addresses(const dr_device *device, uint32_t *count, dr_device_address *addresses)
{
    if (!device || !count)
        return AUD_ERR_INVALIDPARAMETER;
    if (device->state < DR_DEVICE_STATE_RESOLVED || device->via_domain)
        return AUD_ERR_INVALIDSTATE;
    // count is the caller's capacity on entry and the device's total on return; with capacity 2
    // and 3 addresses, two are filled and count becomes 3.
    uint32_t wanted = *count;
    uint32_t total = dr_device_address_table_get_count(device->addresses);
    *count = total;
    for (uint32_t i = 0; addresses && i < wanted && i < total; i++) {
        const aud_sockaddr *address = dr_device_address_table_get(device->addresses, i);
        // Non-IPv4 entries, AF_UNIX among them, come back as zero address and port.
        if (address && address->addr.sa.sa_family == AF_INET) {
            addresses[i].ipv4 = address->addr.in.sin_addr.s_addr;
            addresses[i].port = aud_sockaddr_get_port(address);
        } else {
            addresses[i].ipv4 = 0;
            addresses[i].port = 0;
        }
    }
    return AUD_SUCCESS;
}

aud_error dr_device_get_domain_address(const dr_device *device, dr_domain_address *out)
{
    if (!device || !out)
        return AUD_ERR_INVALIDPARAMETER;
    memset(out, 0, sizeof(*out));
    // out is zeroed first, so it reads as empty when the state check fails.
    if (!device->via_domain || device->state < DR_DEVICE_STATE_RESOLVED)
        return AUD_ERR_INVALIDSTATE;
    out->address = device->domain_address.address;
    out->port = (uint16_t)device->domain_address.port;
    return AUD_SUCCESS;
}

int dr_device_is_safe_mode(const dr_device *device)
{
    return device ? device->safe_mode : 0;
}

uint32_t dr_device_get_status_flags(const dr_device *device)
{
    // Status flags, channel counts and capabilities read as 0 unless the device is ACTIVE, so
    // callers never see values from a model that is not current.
    return device && device->state == DR_DEVICE_STATE_ACTIVE ? device->status_flags : 0;
}

uint16_t dr_device_get_num_interfaces(const dr_device *device)
{
    return device && device->state == DR_DEVICE_STATE_ACTIVE && device->model
               ? dr_model_get_interfaces(device->model, k_dr_kind_all)
               : 0;
}

uint16_t dr_device_get_num_txchannels(const dr_device *device)
{
    return device && device->state == DR_DEVICE_STATE_ACTIVE && device->model
               ? dr_model_get_num_txchannels(device->model, k_dr_kind_all)
               : 0;
}

uint16_t dr_device_get_num_rxchannels(const dr_device *device)
{
    return device && device->state == DR_DEVICE_STATE_ACTIVE ? device->num_rxchannels : 0;
}

uint16_t dr_device_get_num_display_groups(const dr_device *device)
{
    return device && device->state == DR_DEVICE_STATE_ACTIVE && device->model ? device->model->num_display_groups
                                                                              : 0;
}

// The pool sizes that only devices with the extended capabilities report.
static aud_error dr_device_get_pool_size(const dr_device *device, uint16_t *out,
                                         uint16_t (*count)(const dr_model *, uint32_t))
{
    if (!device || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (device->state != DR_DEVICE_STATE_ACTIVE || !device->model)
        return AUD_ERR_INVALIDSTATE;
    // Devices older than k_arcp_version_caps_extended do not report these pool sizes, so a version
    // error is answered rather than 0.
    if (device->arcp_version < k_arcp_version_caps_extended)
        return AUD_ERR_VERSION;
    *out = count(device->model, k_dr_kind_all);
    return AUD_SUCCESS;
}

aud_error dr_device_get_num_txlabels(const dr_device *device, uint16_t *out)
{
    return dr_device_get_pool_size(device, out, dr_model_get_num_txlabels);
}

aud_error dr_device_get_max_txflows(const dr_device *device, uint16_t *out)
{
    return dr_device_get_pool_size(device, out, dr_model_get_num_txflows);
}

aud_error dr_device_get_max_rxflows(const dr_device *device, uint16_t *out)
{
    return dr_device_get_pool_size(device, out, dr_model_get_num_rxflows);
}

aud_error dr_device_get_rxchannels(const dr_device *device, uint16_t *count, dr_rxchannel ***channels)
{
    if (!device || !count || !channels)
        return AUD_ERR_INVALIDPARAMETER;
    if (device->state != DR_DEVICE_STATE_ACTIVE)
        return AUD_ERR_INVALIDSTATE;
    *count = device->num_rxchannels;
    *channels = device->num_rxchannels ? device->rxchannels : NULL;
    return AUD_SUCCESS;
}

aud_error dr_device_get_rxchannel_by_number(const dr_device *device, uint16_t number, dr_rxchannel **out)
{
    if (!device || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (device->state != DR_DEVICE_STATE_ACTIVE)
        return AUD_ERR_INVALIDSTATE;
    if (!number || number > device->num_rxchannels)
        return AUD_ERR_INVALIDPARAMETER;
    *out = device->rxchannels[number - 1];
    return AUD_SUCCESS;
}

int dr_device_is_component_stale(const dr_device *device, unsigned int component)
{
    if (!device || component >= DR_DEVICE_COMPONENT_COUNT || device->state != DR_DEVICE_STATE_ACTIVE)
        return 0;
    return device->stale[component];
}

int dr_device_has_new_opcodes(const dr_device *device)
{
    return device && device->state == DR_DEVICE_STATE_ACTIVE &&
           (device->capability_flags & ARCP_CAPABILITY_NEW_OPCODES);
}

int dr_device_has_tx_signal_levels(const dr_device *device)
{
    return device && device->state == DR_DEVICE_STATE_ACTIVE &&
           (device->capability_flags & ARCP_CAPABILITY_TX_SIGNAL_LEVELS);
}

uint32_t dr_device_get_capability_flags(const dr_device *device)
{
    return device && device->state == DR_DEVICE_STATE_ACTIVE ? device->capability_flags : 0;
}

void dr_device_set_changed_callback(dr_device *device, dr_device_changed_callback callback)
{
    if (!device || device->state == DR_DEVICE_STATE_CLOSED)
        return;
    device->changed = callback;
    // Each setter clears the other callback, so only one of the two is ever set.
    device->changed2 = NULL;
}

void dr_device_set_changed_callback2(dr_device *device, dr_device_changed_callback2 callback)
{
    if (!device || device->state == DR_DEVICE_STATE_CLOSED)
        return;
    device->changed2 = callback;
    device->changed = NULL;
}

// ---------------------------------------------------------------------------
// Stale tracking

void dr_device_mark_component_stale(dr_device *device, unsigned int component, int optional)
{
    // Components are tracked only while a model exists and the device is QUERYING or ACTIVE.
    if (!device || component >= DR_DEVICE_COMPONENT_COUNT || !device->model)
        return;
    if (device->state != DR_DEVICE_STATE_QUERYING && device->state != DR_DEVICE_STATE_ACTIVE)
        return;
    // A component the device cannot have, such as transmit data with no transmit channels, is
    // never marked stale.
    int has = 0;
    switch (component) {
    case DR_DEVICE_COMPONENT_TXCHANNELS:
    case DR_DEVICE_COMPONENT_TXLABELS:
    case DR_DEVICE_COMPONENT_TXFLOWS:
        has = dr_model_get_num_txchannels(device->model, k_dr_kind_all) != 0;
        break;
    case DR_DEVICE_COMPONENT_RXCHANNELS:
    case DR_DEVICE_COMPONENT_RXFLOWS:
        has = device->num_rxchannels != 0;
        break;
    case DR_DEVICE_COMPONENT_DISPLAY_GROUPS:
        has = device->model->num_display_groups != 0;
        break;
    default:
        has = 1;
        break;
    }
    if (!has)
        return;
    int item_changed = 0;
    // Single channels are marked only while ACTIVE; if any of them changed, a notice goes out even
    // when the component was already stale.
    if (component == DR_DEVICE_COMPONENT_RXCHANNELS && device->state == DR_DEVICE_STATE_ACTIVE) {
        for (uint16_t i = 0; i < device->num_rxchannels; i++)
            item_changed |= dr_rxchannel_mark_stale_now((dr_rxchannel_device *)device->rxchannels[i]);
    }
    if (component == DR_DEVICE_COMPONENT_TXCHANNELS && device->state == DR_DEVICE_STATE_ACTIVE) {
        uint16_t count = dr_model_get_num_txchannels(device->model, k_dr_kind_all);
        for (uint16_t i = 0; i < count; i++)
            item_changed |= dr_txchannel_mark_stale_quietly(dr_model_txchannel_at(device->model, i));
    }
    // A notice goes out only on the change from fresh to stale or when channels changed; an
    // optional mark is sent only when the devices have stale notices turned on.
    int fire = !device->stale[component] || item_changed;
    device->stale[component] = 1;
    if (fire && (!optional || dr_devices_get_stale_notify(device->devices)))
        dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_STALE));
}

void dr_device_clear_component_stale(dr_device *device, unsigned int component)
{
    if (!device || component >= DR_DEVICE_COMPONENT_COUNT || !device->stale[component])
        return;
    // The notice goes out only when the flag really changes from stale to fresh.
    device->stale[component] = 0;
    dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_STALE));
}

void dr_device_mark_stale(dr_device *device, uint32_t components)
{
    // Bit n of components selects component n; bits at or above DR_DEVICE_COMPONENT_COUNT are
    // ignored.
    for (unsigned int component = 0; component < DR_DEVICE_COMPONENT_COUNT; component++) {
        if (components & (1u << component))
            dr_device_mark_component_stale(device, component, 0);
    }
}

void dr_device_mark_all_stale(dr_device *device)
{
    // The loop covers every component numbered below DR_DEVICE_COMPONENT_DISPLAY_GROUPS, so
    // display groups and any components after them are not marked.
    for (unsigned int component = 0; component < DR_DEVICE_COMPONENT_DISPLAY_GROUPS; component++)
        dr_device_mark_component_stale(device, component, 0);
}
