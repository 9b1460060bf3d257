// DDM SDP lookups: in a managed domain the AES67 sessions are learned from
// the domain manager.
//
// The client keeps lookups open through its owner's dapi_component: it
// starts a lookup (0x200C), takes the DDM's answers and updates as they
// come (the 0x200C response and 0x200E requests, which it answers) and
// cancels lookups (0x200D). The owner passes every DDM message its
// component receives to ddm_sdp_lookup_handle_message.
//
// Ownership: the client owns its pending lookups; deleting it cancels them
// all without calling their callbacks. Single-threaded.

#ifndef BROWSE_DM_SDP_LOOKUP_H
#define BROWSE_DM_SDP_LOOKUP_H

#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "dapi.h"
#include "ddm_lookup.h"
#include "ddp_lookup_messages.h"

typedef struct ddm_sdp_lookup_client ddm_sdp_lookup_client;

// A session the DDM reported for the lookup.
typedef void (*ddm_sdp_lookup_updated_fn)(void *context, const ddm_sdp_record *record, uint32_t lookup_id);
// reason: ddm_lookup_close_reason.
typedef void (*ddm_sdp_lookup_closed_fn)(void *context, int reason);

aud_error ddm_sdp_lookup_client_new(aud_env *env, dapi_component *component, ddm_sdp_lookup_client **out);
void ddm_sdp_lookup_client_delete(ddm_sdp_lookup_client *client);

// Sends 0x200C for request and writes the lookup id into it. A send that
// times out is tried again 10 ms later, at most k_ddm_lookup_start_attempts
// times in all. On failure nothing stays pending.
aud_error ddm_sdp_lookup_start(ddm_sdp_lookup_client *client, void *context, ddm_sdp_lookup_updated_fn updated,
                               ddm_sdp_lookup_closed_fn closed, ddm_sdp_lookup_request *request);
// AUD_ERR_NOTFOUND when not pending; else sends 0x200D, closes the lookup
// with reason 3 and answers the send's result.
aud_error ddm_sdp_lookup_cancel(ddm_sdp_lookup_client *client, uint32_t lookup_id);
aud_error ddm_sdp_lookup_cancel_all(ddm_sdp_lookup_client *client);
// The DDM status of a pending lookup; AUD_ERR_NOTFOUND when not pending.
aud_error ddm_sdp_lookup_get_status(const ddm_sdp_lookup_client *client, uint32_t lookup_id, uint16_t *status);
aud_error ddm_sdp_lookup_handle_message(ddm_sdp_lookup_client *client, const dapi_message *message);
unsigned ddm_sdp_lookup_count(const ddm_sdp_lookup_client *client);

#endif
