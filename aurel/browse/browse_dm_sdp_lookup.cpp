// DDM SDP lookup client. See browse_dm_sdp_lookup.h.

#include "browse_dm_sdp_lookup.h"

#include <stdlib.h>
#include <string.h>

#include "aud_list.h"
#include "aud_utime.h"
#include "millau_client.h"

namespace {

struct ddm_sdp_lookup {
    uint32_t lookup_id;
    void *context;
    ddm_sdp_lookup_updated_fn updated;
    ddm_sdp_lookup_closed_fn closed;
    uint16_t status;
    uint16_t request_id;
    aud_list_node node;
};

const aud_utime k_sdp_start_retry_delay = {0, 10000};

}  // namespace

struct ddm_sdp_lookup_client {
    aud_env *env;
    dapi_component *component;
    uint16_t request_sequence;
    uint16_t lookup_counter;
    aud_list lookups;
};

namespace {

ddm_sdp_lookup *ddm_sdp_lookup_find(const ddm_sdp_lookup_client *client, uint32_t lookup_id)
{
    for (aud_list_node *node = client->lookups.head; node; node = node->next) {
        ddm_sdp_lookup *lookup = (ddm_sdp_lookup *)node->owner;
        if (lookup->lookup_id == lookup_id) {
            return lookup;
        }
    }
    return NULL;
}

ddm_sdp_lookup *ddm_sdp_lookup_find_request(const ddm_sdp_lookup_client *client, uint16_t request_id)
{
    for (aud_list_node *node = client->lookups.head; node; node = node->next) {
        ddm_sdp_lookup *lookup = (ddm_sdp_lookup *)node->owner;
        if (lookup->request_id == request_id) {
            return lookup;
        }
    }
    return NULL;
}

// Lookup ids carry the component's id in the high 16 bits; an id still held
// by a long-lived lookup is passed over when the counter wraps.
bool ddm_sdp_lookup_next_id(ddm_sdp_lookup_client *client, uint32_t *out)
{
    uint32_t component_bits = (uint32_t)dapi_component_get_id(client->component) << 16;
    for (uint32_t tries = 0; tries <= 0xFFFF; ++tries) {
        client->lookup_counter++;
        uint32_t id = (uint32_t)client->lookup_counter | component_bits;
        if (!ddm_sdp_lookup_find(client, id)) {
            *out = id;
            return true;
        }
    }
    return false;
}

void ddm_sdp_lookup_close(ddm_sdp_lookup *lookup, int reason)
{
    aud_list_remove(&lookup->node);
    if (reason != 0 && lookup->closed) {
        lookup->closed(lookup->context, reason);
    }
    free(lookup);
}

aud_error ddm_sdp_lookup_send(ddm_sdp_lookup_client *client, uint16_t opcode, const ddm_sdp_lookup_request *request,
                              uint32_t lookup_id, uint16_t *out_request_id)
{
    dapi_component_port *port = dapi_component_get_port(client->component);
    if (!port) {
        return AUD_ERR_NOTINITIALISED;
    }
    ddp_packet packet;
    aud_error result = dapi_port_init_request(port, &packet);
    if (result != AUD_SUCCESS) {
        return result;
    }
    uint16_t request_id = millau_request_id_next(&client->request_sequence);
    ddp_message_writer writer;
    result = ddp_message_init_request(&packet, &writer, opcode, request_id);
    if (result != AUD_SUCCESS) {
        return result;
    }
    result = request ? ddm_msg_add_sdp_lookup_body(&writer, request)
                     : ddm_msg_add_lookup_cancel_body(&writer, lookup_id);
    if (result != AUD_SUCCESS) {
        return result;
    }
    result = dapi_port_send(port, &packet);
    if (result == AUD_SUCCESS && out_request_id) {
        *out_request_id = request_id;
    }
    return result;
}

aud_error ddm_sdp_lookup_apply_update(ddm_sdp_lookup_client *client, const ddm_sdp_lookup_update *update)
{
    ddm_sdp_lookup *lookup = ddm_sdp_lookup_find(client, update->lookup_id);
    if (!lookup) {
        return AUD_ERR_NOTFOUND;
    }
    uint32_t lookup_id = lookup->lookup_id;
    if (update->record_present && lookup->updated) {
        lookup->updated(lookup->context, &update->record, lookup_id);
        // The callback may have cancelled the lookup.
        lookup = ddm_sdp_lookup_find(client, lookup_id);
    }
    if (lookup && update->final) {
        ddm_sdp_lookup_close(lookup, DDM_LOOKUP_CLOSE_FINAL);
    }
    return AUD_SUCCESS;
}

aud_error ddm_sdp_lookup_answer(ddm_sdp_lookup_client *client, const dapi_message *message, uint16_t status)
{
    const ddp_message *received = dapi_message_get_ddp_message(message);
    ddp_packet packet;
    aud_error result = dapi_message_init_response(message, &packet);
    if (result != AUD_SUCCESS) {
        return result;
    }
    ddp_message_writer writer;
    result = ddp_message_init_response_with_payload(&packet, &writer, received->opcode,
                                                    ddp_message_get_request_id(received), status, 0);
    if (result != AUD_SUCCESS) {
        return result;
    }
    return dapi_port_send(dapi_component_get_port(client->component), &packet);
}

}  // namespace

aud_error ddm_sdp_lookup_client_new(aud_env *env, dapi_component *component, ddm_sdp_lookup_client **out)
{
    if (!out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *out = NULL;
    ddm_sdp_lookup_client *client = (ddm_sdp_lookup_client *)calloc(1, sizeof(*client));
    if (!client) {
        return AUD_ERR_NOMEMORY;
    }
    client->env = env;
    client->component = component;
    client->request_sequence = 1;
    aud_list_init(&client->lookups);
    *out = client;
    return AUD_SUCCESS;
}

void ddm_sdp_lookup_client_delete(ddm_sdp_lookup_client *client)
{
    if (!client) {
        return;
    }
    ddm_sdp_lookup_cancel_all(client);
    free(client);
}

aud_error ddm_sdp_lookup_start(ddm_sdp_lookup_client *client, void *context, ddm_sdp_lookup_updated_fn updated,
                               ddm_sdp_lookup_closed_fn closed, ddm_sdp_lookup_request *request)
{
    if (!client || !request) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    ddm_sdp_lookup *lookup = (ddm_sdp_lookup *)calloc(1, sizeof(*lookup));
    if (!lookup) {
        return AUD_ERR_NOMEMORY;
    }
    if (!ddm_sdp_lookup_next_id(client, &lookup->lookup_id)) {
        free(lookup);
        return AUD_ERR_NOMEMORY;
    }
    lookup->context = context;
    lookup->updated = updated;
    lookup->closed = closed;
    aud_list_node_init(&lookup->node, lookup);
    aud_list_push_back(&client->lookups, &lookup->node);
    request->lookup_id = lookup->lookup_id;

    // The proxy's queue may be full for a moment; the wait is short and
    // bounded since this runs on the program's only thread.
    aud_error result = AUD_ERR_TIMEDOUT;
    uint16_t request_id = 0;
    for (int attempt = 0; attempt < k_ddm_lookup_start_attempts; ++attempt) {
        if (attempt > 0) {
            aud_utime_sleep(&k_sdp_start_retry_delay);
        }
        result = ddm_sdp_lookup_send(client, k_ddm_opcode_sdp_lookup, request, 0, &request_id);
        if (result != AUD_ERR_TIMEDOUT) {
            break;
        }
    }
    if (result != AUD_SUCCESS) {
        ddm_sdp_lookup_close(lookup, 0);
        return result;
    }
    lookup->request_id = request_id;
    return AUD_SUCCESS;
}

aud_error ddm_sdp_lookup_cancel(ddm_sdp_lookup_client *client, uint32_t lookup_id)
{
    if (!client) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    ddm_sdp_lookup *lookup = ddm_sdp_lookup_find(client, lookup_id);
    if (!lookup) {
        return AUD_ERR_NOTFOUND;
    }
    aud_error result = ddm_sdp_lookup_send(client, k_ddm_opcode_sdp_lookup_cancel, NULL, lookup_id, NULL);
    ddm_sdp_lookup_close(lookup, DDM_LOOKUP_CLOSE_CANCELLED);
    return result;
}

aud_error ddm_sdp_lookup_cancel_all(ddm_sdp_lookup_client *client)
{
    if (!client) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_error last = AUD_SUCCESS;
    while (client->lookups.head) {
        ddm_sdp_lookup *lookup = (ddm_sdp_lookup *)client->lookups.head->owner;
        aud_error result = ddm_sdp_lookup_send(client, k_ddm_opcode_sdp_lookup_cancel, NULL, lookup->lookup_id, NULL);
        if (result != AUD_SUCCESS) {
            last = result;
        }
        ddm_sdp_lookup_close(lookup, 0);
    }
    return last;
}

aud_error ddm_sdp_lookup_get_status(const ddm_sdp_lookup_client *client, uint32_t lookup_id, uint16_t *status)
{
    if (!client || !status) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    const ddm_sdp_lookup *lookup = ddm_sdp_lookup_find(client, lookup_id);
    if (!lookup) {
        return AUD_ERR_NOTFOUND;
    }
    *status = lookup->status;
    return AUD_SUCCESS;
}

aud_error ddm_sdp_lookup_handle_message(ddm_sdp_lookup_client *client, const dapi_message *message)
{
    if (!client) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    const ddp_address_extensions *addresses = dapi_message_get_addresses(message);
    const ddp_message *received = dapi_message_get_ddp_message(message);
    if (!addresses || !received) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (addresses->kind == DDP_PACKET_KIND_REQUEST) {
        uint16_t status = DDP_STATUS_ERROR_UNSUPPORTED_OPCODE;
        if (received->opcode == k_ddm_opcode_sdp_lookup_update) {
            ddm_sdp_lookup_update update;
            aud_error result = ddm_msg_read_sdp_lookup_update(received, &update);
            if (result == AUD_SUCCESS) {
                result = ddm_sdp_lookup_apply_update(client, &update);
            }
            status = result == AUD_SUCCESS                                            ? DDP_STATUS_NO_ERROR
                     : (result == AUD_ERR_INVALIDDATA || result == AUD_ERR_NOTFOUND) ? DDP_STATUS_ERROR_INVALID_DATA
                                                                                      : DDP_STATUS_ERROR_OTHER;
        }
        return ddm_sdp_lookup_answer(client, message, status);
    }
    if (addresses->kind == DDP_PACKET_KIND_RESPONSE) {
        if (received->opcode != k_ddm_opcode_sdp_lookup) {
            return AUD_SUCCESS;
        }
        uint16_t status = ddp_message_get_status(received);
        if (status == DDP_STATUS_NO_ERROR) {
            ddm_sdp_lookup_update update;
            if (ddm_msg_read_sdp_lookup_update(received, &update) == AUD_SUCCESS) {
                ddm_sdp_lookup_apply_update(client, &update);
            }
            return AUD_SUCCESS;
        }
        ddm_sdp_lookup *lookup = ddm_sdp_lookup_find_request(client, ddp_message_get_request_id(received));
        if (!lookup) {
            return AUD_ERR_NOTFOUND;
        }
        lookup->status = status;
        ddm_sdp_lookup_close(lookup, DDM_LOOKUP_CLOSE_REFUSED);
        return AUD_SUCCESS;
    }
    return AUD_ERR_INVALIDDATA;
}

unsigned ddm_sdp_lookup_count(const ddm_sdp_lookup_client *client)
{
    return client ? client->lookups.count : 0;
}
