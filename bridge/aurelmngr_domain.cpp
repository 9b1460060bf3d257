// The domain handler's events: printed, and the current domain and the DDM
// connection cached for request 0x1F.

#include "aurelmngr_internal.h"

#include <stdio.h>
#include <string.h>

#include "aud_text.h"
#include "dc_utils.h"

namespace {

// Room for the text of the event flags.
const size_t k_aurelmngr_flags_text_size = 128;
// Room for one line from aurelmngr_FormatDomain.
const size_t k_aurelmngr_domain_text_size = 256;

// True when every byte of the id equals value. An id of all 0xFF is shown as ad hoc and one of all
// zeros as no domain.
bool aurelmngr_id_all(const uint8_t *id, uint8_t value)
{
    for (size_t i = 0; i < AURELMNGR_DOMAIN_ID_SIZE; i++) {
        if (id[i] != value)
            return false;
    }
    return true;
}

// The id is always replaced, and the name only when a new one is given.
void aurelmngr_cache_domain(aurelmngr_Context *context, const aurel_domain_handler_current_domain *domain)
{
    // The domain manager may report a domain before its name: an empty name
    // keeps the one cached.
    memcpy(context->domain_id, domain->domain_id, AURELMNGR_DOMAIN_ID_SIZE);
    if (domain->name[0])
        aud_strlcpy(context->domain_name, domain->name, sizeof(context->domain_name));
}

} // namespace

// Events from a handler with no record set as its context are dropped.
void aurelmngr_OnDomainEvent(const aurel_domain_handler_event *event)
{
    aurel_domain_handler *handler = aurel_domain_handler_event_get_handler(event);
    aurelmngr_Context *context = (aurelmngr_Context *)aurel_domain_handler_get_context(handler);
    if (context)
        aurelmngr_PrintDomainEvent(context, event);
}

// Prints each part the flags name. A current-domain event also refreshes the cached id and name.
// Its line already includes the remote policy, so the policy is printed on its own only when the
// event carries no current domain.
void aurelmngr_PrintDomainEvent(aurelmngr_Context *context, const aurel_domain_handler_event *event)
{
    aurel_domain_handler *handler = aurel_domain_handler_event_get_handler(event);
    uint32_t flags = aurel_domain_handler_event_get_flags(event);
    char text[k_aurelmngr_flags_text_size];
    printf("Domain Hander Event:\n");
    printf("  Flags: %s\n", aurel_domain_handler_event_flags_to_string(flags, text, sizeof(text)));
    if (flags & AUREL_DOMAIN_HANDLER_EVENT_ERROR)
        printf("  Error=%s\n", aud_error_get_name((aud_error)aurel_domain_handler_event_get_error(event)));
    if (flags & AUREL_DOMAIN_HANDLER_EVENT_STATE)
        printf("  Domain Handler State: %s\n",
               aurel_domain_handler_state_to_string(aurel_domain_handler_get_state(handler)));
    if (flags & AUREL_DOMAIN_HANDLER_EVENT_CURRENT_DOMAIN) {
        aurel_domain_handler_current_domain domain;
        memset(&domain, 0, sizeof(domain));
        if (aurel_domain_handler_get_current_domain(handler, &domain) == AUD_SUCCESS) {
            char line[k_aurelmngr_domain_text_size];
            printf("  Current domain: %s\n", aurelmngr_FormatDomain(&domain, line, sizeof(line)));
            aurelmngr_cache_domain(context, &domain);
        }
    } else if (flags & AUREL_DOMAIN_HANDLER_EVENT_REMOTE_CONTROL_POLICY) {
        printf("  Remote policy: %s\n",
               dc_access_policy_to_string(aurel_domain_handler_get_remote_control_policy(handler)));
    }
    if (flags & AUREL_DOMAIN_HANDLER_EVENT_LOCAL_CONTROL_POLICY)
        printf("  Local policy: %s\n",
               dc_access_policy_to_string((int)aurel_domain_handler_get_local_control_policy(handler)));
    // A local-policy change alone leaves the DDM state as it is, because that state depends only
    // on the handler state and the remote access.
    if (flags & (AUREL_DOMAIN_HANDLER_EVENT_STATE | AUREL_DOMAIN_HANDLER_EVENT_CURRENT_DOMAIN |
                 AUREL_DOMAIN_HANDLER_EVENT_REMOTE_CONTROL_POLICY))
        aurelmngr_UpdateDdmState(context, handler);
    printf("\n");
}

// Writes one of three forms into buffer and returns it: "ADHOC, Remote policy : …" for an all-0xFF
// id; "NONE" for an all-zero id; otherwise the name (or "UNKNOWN" when it is empty), the uuid and
// the policy. A null buffer or a size of 0 is returned untouched.
char *aurelmngr_FormatDomain(const aurel_domain_handler_current_domain *domain, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return buffer;
    const char *policy = dc_access_policy_to_string((int)domain->remote_control_access);
    if (aurelmngr_id_all(domain->domain_id, 0xFF)) {
        snprintf(buffer, size, "ADHOC,  Remote policy : %s", policy);
    } else if (!aurelmngr_id_all(domain->domain_id, 0x00)) {
        aurel_domain_id id;
        memcpy(id.data, domain->domain_id, sizeof(id.data));
        char uuid[DC_DOMAIN_ID_STRING_SIZE];
        // A failed conversion prints an empty uuid rather than leaving the buffer uninitialised.
        if (dc_domain_id_to_string(&id, uuid) != AUD_SUCCESS)
            uuid[0] = '\0';
        snprintf(buffer, size, "name=%s, uuid=%s, Remote policy : %s", domain->name[0] ? domain->name : "UNKNOWN",
                 uuid, policy);
    } else {
        snprintf(buffer, size, "NONE");
    }
    return buffer;
}

// The DDM counts as connected only when the handler is connected, its current domain can be read,
// and the remote access is neither undefined nor no access. Any failed step records it as
// disconnected.
void aurelmngr_UpdateDdmState(aurelmngr_Context *context, aurel_domain_handler *handler)
{
    aurel_domain_handler_current_domain domain;
    memset(&domain, 0, sizeof(domain));
    int connected = aurel_domain_handler_get_state(handler) == AUREL_DOMAIN_HANDLER_STATE_CONNECTED &&
                    aurel_domain_handler_get_current_domain(handler, &domain) == AUD_SUCCESS &&
                    domain.remote_control_access != AUREL_ACCESS_UNDEF &&
                    domain.remote_control_access != AUREL_ACCESS_NO_ACCESS;
    context->ddm_connected = connected ? 1 : 0;
    printf("  DDM: %s\n", connected ? "connected" : "disconnected");
}

// Copies the cached values to each non-null output and always returns 0. For the all-0xFF id the
// name is given as empty, whatever name is cached.
int aurelmngr_GetDomainInfo(uint8_t *domain_id, char *name, size_t name_size, uint8_t *ddm_connected)
{
    aurelmngr_Context *context = aurelmngr_GetContext();
    if (domain_id)
        memcpy(domain_id, context->domain_id, AURELMNGR_DOMAIN_ID_SIZE);
    if (name && name_size > 0) {
        const char *cached = aurelmngr_id_all(context->domain_id, 0xFF) ? "" : context->domain_name;
        aud_strlcpy(name, cached, name_size);
    }
    if (ddm_connected)
        *ddm_connected = context->ddm_connected;
    return 0;
}
