// DDM SDP lookup client. See browse_dm_sdp_lookup.h; the machinery is the
// core's lookup engine, given the SDP lookup's opcodes and codecs.

#include "browse_dm_sdp_lookup.h"

#include <stdlib.h>

#include "ddm_lookup_engine.h"

namespace {

// Adapts the generic lookup engine to the SDP lookup. It names the request, update and callback
// types and the three opcodes, and supplies the body writer, the update reader and the close
// notifier that the engine is given.
struct ddm_sdp_lookup_kind {
    typedef ddm_sdp_lookup_request request;
    typedef ddm_sdp_lookup_update update;
    typedef ddm_sdp_lookup_updated_fn updated_fn;
    typedef ddm_sdp_lookup_closed_fn closed_fn;
    static constexpr uint16_t k_opcode_start = k_ddm_opcode_sdp_lookup;
    static constexpr uint16_t k_opcode_cancel = k_ddm_opcode_sdp_lookup_cancel;
    static constexpr uint16_t k_opcode_update = k_ddm_opcode_sdp_lookup_update;

    static aud_error add_start_body(ddp_message_writer *writer, const request *body)
    {
        return ddm_msg_add_sdp_lookup_body(writer, body);
    }
    static aud_error read_update(const ddp_message *message, update *out)
    {
        return ddm_msg_read_sdp_lookup_update(message, out);
    }
    // The DDM's status of a refused lookup is read with
    // ddm_sdp_lookup_get_status while the lookup is pending.
    static void notify_closed(closed_fn closed, void *context, int reason, uint16_t /*status*/)
    {
        closed(context, reason);
    }
};

}  // namespace

struct ddm_sdp_lookup_client {
    ddm_lookup_engine<ddm_sdp_lookup_kind> engine;
};

aud_error ddm_sdp_lookup_client_new(aud_env *env, dapi_component *component, ddm_sdp_lookup_client **out)
{
    if (!out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *out = NULL;
    // calloc zeroes the engine before init sets it up with the environment and the component.
    ddm_sdp_lookup_client *client = (ddm_sdp_lookup_client *)calloc(1, sizeof(*client));
    if (!client) {
        return AUD_ERR_NOMEMORY;
    }
    client->engine.init(env, component);
    *out = client;
    return AUD_SUCCESS;
}

void ddm_sdp_lookup_client_delete(ddm_sdp_lookup_client *client)
{
    if (!client) {
        return;
    }
    // Open lookups are cancelled before the client's memory is freed; the cancel result is not
    // checked.
    client->engine.cancel_all();
    free(client);
}

aud_error ddm_sdp_lookup_start(ddm_sdp_lookup_client *client, void *context, ddm_sdp_lookup_updated_fn updated,
                               ddm_sdp_lookup_closed_fn closed, ddm_sdp_lookup_request *request)
{
    if (!client || !request) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // request is passed without const so the start can hand back the lookup id in it; the domain
    // browser reads request.lookup_id after a successful start.
    return client->engine.start(context, updated, closed, request);
}

aud_error ddm_sdp_lookup_cancel(ddm_sdp_lookup_client *client, uint32_t lookup_id)
{
    return client ? client->engine.cancel(lookup_id) : AUD_ERR_INVALIDPARAMETER;
}

aud_error ddm_sdp_lookup_cancel_all(ddm_sdp_lookup_client *client)
{
    return client ? client->engine.cancel_all() : AUD_ERR_INVALIDPARAMETER;
}

aud_error ddm_sdp_lookup_get_status(const ddm_sdp_lookup_client *client, uint32_t lookup_id, uint16_t *status)
{
    if (!client || !status) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Only a lookup the engine still holds has a status. An id it does not hold gives
    // AUD_ERR_NOTFOUND and leaves *status untouched.
    const auto *lookup = client->engine.find(lookup_id);
    if (!lookup) {
        return AUD_ERR_NOTFOUND;
    }
    *status = lookup->status;
    return AUD_SUCCESS;
}

aud_error ddm_sdp_lookup_handle_message(ddm_sdp_lookup_client *client, const dapi_message *message)
{
    return client ? client->engine.handle_message(message) : AUD_ERR_INVALIDPARAMETER;
}

unsigned ddm_sdp_lookup_count(const ddm_sdp_lookup_client *client)
{
    // A null client counts as holding no lookups, not as an error.
    return client ? client->engine.count() : 0;
}
