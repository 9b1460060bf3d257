// Domain handler: its events, the state and domain it reports, and the
// names of its values.

#include <stdio.h>
#include <string.h>

#include "aud_record.h"
#include "aurel_domain_handler_internal.h"

namespace {

const uint16_t k_id_count = 8;
// Mask bits 1 through 28 with bit 0 left out, because bit 0 is tested on its own in
// aurel_domain_handler_get_remote_control_policy.
const uint32_t k_remote_permission_any = 0x1ffffffe;
// The handler always works through the proxy: the managed domain mode,
// as the dapi object and its components number it.
const int k_domain_mode_managed = 1;

// Indexed by the internal state value, so this order must follow
// aurel_domain_handler_internal_state.
const char *const k_internal_state_names[] = {"UNKNOWN",         "NO_CONNECTION", "CONNECTING",
                                              "CONNECTED_PROXY", "CONNECTED_DDM", "READY_DDM"};
const char *const k_state_names[] = {"NONE", "INITIALIZING", "DISCONNECTED", "CONNECTED"};
const char *const k_event_names[] = {"???", "STATE", "CURRENT_DOMAIN", "LOCAL_CONTROL_POLICY",
                                     "REMOTE_CONTROL_POLICY", "PEER_GROUP_ID"};

}  // namespace

// ---------------------------------------------------------------------------
// Events and getters

aud_error aurel_domain_handler_set_event_callback(aurel_domain_handler *handler,
                                                  aurel_domain_handler_event_callback callback)
{
    return aud_record_set(handler, &aurel_domain_handler::event_callback, callback);
}

aud_error aurel_domain_handler_set_context(aurel_domain_handler *handler, void *context)
{
    return aud_record_set(handler, &aurel_domain_handler::context, context);
}

void *aurel_domain_handler_get_context(const aurel_domain_handler *handler)
{
    return handler ? handler->context : NULL;
}

aurel_domain_handler *aurel_domain_handler_event_get_handler(const aurel_domain_handler_event *event)
{
    return event ? event->handler : NULL;
}

uint32_t aurel_domain_handler_event_get_flags(const aurel_domain_handler_event *event)
{
    return event ? event->flags : 0;
}

uint32_t aurel_domain_handler_event_get_error(const aurel_domain_handler_event *event)
{
    return event ? event->error : 0;
}

char *aurel_domain_handler_event_flags_to_string(uint32_t flags, char *buffer, size_t size)
{
    if (!buffer || size == 0) {
        return buffer;
    }
    // snprintf returns the length it wanted to write, so used can pass size; the checks below then
    // stop writing, leaving a truncated but terminated string without the closing bracket.
    size_t used = (size_t)snprintf(buffer, size, "[");
    bool first = true;
    for (unsigned bit = 0; bit < sizeof(k_event_names) / sizeof(k_event_names[0]); ++bit) {
        // Once used reaches size, every later bit is skipped, so buffer + used is never written
        // past the end. For example, flags 0x6 give "[STATE,CURRENT_DOMAIN]".
        if (!(flags & (1u << bit)) || used >= size) {
            continue;
        }
        used += (size_t)snprintf(buffer + used, size - used, "%s%s", first ? "" : ",", k_event_names[bit]);
        first = false;
    }
    if (used < size) {
        snprintf(buffer + used, size - used, "]");
    }
    return buffer;
}

int aurel_domain_handler_get_state(const aurel_domain_handler *handler)
{
    // The caller sees only the public state mapped from the internal one; a NULL handler reports
    // NONE.
    return handler ? ddh_public_state(handler->state) : AUREL_DOMAIN_HANDLER_STATE_NONE;
}

int aurel_domain_handler_get_internal_state(const aurel_domain_handler *handler)
{
    return handler ? handler->state : AUREL_DDH_STATE_UNKNOWN;
}

const char *aurel_domain_handler_state_to_string(int state)
{
    if (state >= 0 && state < (int)(sizeof(k_state_names) / sizeof(k_state_names[0]))) {
        return k_state_names[state];
    }
    return "???";
}

const char *aurel_domain_handler_internal_state_to_string(int state)
{
    if (state >= 0 && state < (int)(sizeof(k_internal_state_names) / sizeof(k_internal_state_names[0]))) {
        return k_internal_state_names[state];
    }
    return "???";
}

uint32_t aurel_domain_handler_get_local_control_policy(const aurel_domain_handler *handler)
{
    return handler ? handler->local_control_policy : 0;
}

int aurel_domain_handler_get_remote_control_policy(const aurel_domain_handler *handler)
{
    // Bit 0 gates everything: mask 0x2 gives NO_ACCESS, 0x1 gives READ_ONLY, and 0x3 gives
    // READ_WRITE, since any bit from 1 to 28 grants write.
    if (!handler || !(handler->current.mask & 0x1)) {
        return AUREL_ACCESS_NO_ACCESS;
    }
    return (handler->current.mask & k_remote_permission_any) ? AUREL_ACCESS_READ_WRITE : AUREL_ACCESS_READ_ONLY;
}

aud_error aurel_domain_handler_get_current_domain(const aurel_domain_handler *handler,
                                                  aurel_domain_handler_current_domain *out)
{
    if (!handler || !out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    memcpy(out->domain_id, handler->current.id, sizeof(out->domain_id));
    memcpy(out->name, handler->current.name, sizeof(out->name));
    // The access level is not stored; it is worked out from the current mask each time, just as
    // the getter above does.
    out->remote_control_access = (uint32_t)aurel_domain_handler_get_remote_control_policy(handler);
    return AUD_SUCCESS;
}

const uint8_t *aurel_domain_handler_get_current_domain_id(const aurel_domain_handler *handler)
{
    return handler ? handler->current.id : NULL;
}

const char *aurel_domain_handler_get_current_domain_name(const aurel_domain_handler *handler)
{
    // An empty name returns NULL rather than "", so callers must check for NULL before printing.
    return handler && handler->current.name[0] ? handler->current.name : NULL;
}

uint32_t aurel_domain_handler_get_domain_policy(const aurel_domain_handler *handler)
{
    return handler ? handler->current.policy : 0;
}

uint32_t aurel_domain_handler_get_remote_permissions(const aurel_domain_handler *handler)
{
    return handler ? handler->current.mask : 0;
}

const uint8_t *aurel_domain_handler_get_peer_group_id(const aurel_domain_handler *handler)
{
    return handler ? handler->peer_group_id : NULL;
}

int aurel_domain_handler_get_ddm_state(const aurel_domain_handler *handler)
{
    return handler ? handler->ddm_state : AUREL_DDH_DDM_STATE_UNREPORTED;
}

uint16_t aurel_domain_handler_get_id_base(const aurel_domain_handler *handler)
{
    // Without a handler the default base is still returned, so a caller never gets zero here.
    return handler ? handler->id_base : k_default_id_base;
}

// Fixed at 8 whatever the handler, so a NULL handler gives 8 too.
uint16_t aurel_domain_handler_get_id_count(const aurel_domain_handler *)
{
    return k_id_count;
}

int aurel_domain_handler_get_domain_mode(const aurel_domain_handler *)
{
    return k_domain_mode_managed;
}

aud_error aurel_domain_handler_get_local_address(const aurel_domain_handler *, unsigned, aud_sockaddr *)
{
    // Always fails; neither index nor out is touched, so out keeps whatever the caller put there.
    return AUD_ERR_NOTSUPPORTED;
}
