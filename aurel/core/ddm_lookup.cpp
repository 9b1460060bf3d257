// DDM device lookup client. See ddm_lookup.h; the machinery is the shared
// lookup engine, given the device lookup's opcodes and codecs.

#include "ddm_lookup.h"

#include <stdlib.h>

#include "ddm_lookup_engine.h"

namespace {

// Gives the engine template the device lookup's types and opcodes, the codecs that write a start
// body and read an update, and the call that reports a closed lookup.
struct ddm_device_lookup_kind {
    typedef ddm_device_lookup_request request;
    typedef ddm_device_lookup_update update;
    typedef ddm_device_lookup_updated_fn updated_fn;
    typedef ddm_device_lookup_closed_fn closed_fn;
    static constexpr uint16_t k_opcode_start = k_ddm_opcode_device_lookup;
    static constexpr uint16_t k_opcode_cancel = k_ddm_opcode_device_lookup_cancel;
    static constexpr uint16_t k_opcode_update = k_ddm_opcode_device_lookup_update;

    static aud_error add_start_body(ddp_message_writer *writer, const request *body)
    {
        return ddm_msg_add_device_lookup_body(writer, body);
    }
    static aud_error read_update(const ddp_message *message, update *out)
    {
        return ddm_msg_read_device_lookup_update(message, out);
    }
    // Passes reason and status to the owner's closed callback unchanged.
    static void notify_closed(closed_fn closed, void *context, int reason, uint16_t status)
    {
        closed(context, reason, status);
    }
};

}  // namespace

// The client holds only the engine; each public call below forwards to it after a NULL check.
struct ddm_lookup_client {
    ddm_lookup_engine<ddm_device_lookup_kind> engine;
};

// out is cleared first, so it stays NULL on every failure; env and component go to the engine's
// init.
aud_error ddm_device_lookup_client_new(aud_env *env, dapi_component *component, ddm_lookup_client **out)
{
    if (!out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *out = NULL;
    ddm_lookup_client *client = (ddm_lookup_client *)calloc(1, sizeof(*client));
    if (!client) {
        return AUD_ERR_NOMEMORY;
    }
    client->engine.init(env, component);
    *out = client;
    return AUD_SUCCESS;
}

void ddm_device_lookup_client_delete(ddm_lookup_client *client)
{
    if (!client) {
        return;
    }
    // Pending lookups are cancelled through the engine before the record is freed; the result of
    // the cancel sends is ignored.
    client->engine.cancel_all();
    free(client);
}

aud_error ddm_device_lookup_start(ddm_lookup_client *client, void *context, ddm_device_lookup_updated_fn updated,
                                  ddm_device_lookup_closed_fn closed, ddm_device_lookup_request *request)
{
    // request is checked here because the lookup id is written into it.
    if (!client || !request) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return client->engine.start(context, updated, closed, request);
}

aud_error ddm_device_lookup_cancel(ddm_lookup_client *client, uint32_t lookup_id)
{
    return client ? client->engine.cancel(lookup_id) : AUD_ERR_INVALIDPARAMETER;
}

aud_error ddm_device_lookup_cancel_all(ddm_lookup_client *client)
{
    return client ? client->engine.cancel_all() : AUD_ERR_INVALIDPARAMETER;
}

aud_error ddm_device_lookup_handle_message(ddm_lookup_client *client, const dapi_message *message)
{
    return client ? client->engine.handle_message(message) : AUD_ERR_INVALIDPARAMETER;
}

unsigned ddm_device_lookup_count(const ddm_lookup_client *client)
{
    return client ? client->engine.count() : 0;
}
