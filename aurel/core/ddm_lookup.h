// DDM device lookups: in a managed domain, devices are found by asking the
// domain manager rather than by DNS-SD.
//
// A lookup client sends through the dapi_component of its owner (routing,
// conmon or browsing): it starts lookups by name, id or value (0x2009),
// takes the DDM's answers and updates as they come (the 0x2009 response and
// 0x200B requests, which it answers) and cancels lookups (0x200A). The owner
// passes every DDM message its component receives to
// ddm_device_lookup_handle_message.
//
// Ownership: the client owns its pending lookups; deleting it cancels them
// all without calling their callbacks. Single-threaded.

#ifndef DDM_LOOKUP_H
#define DDM_LOOKUP_H

#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "dapi.h"
#include "ddp_lookup_messages.h"

typedef struct ddm_lookup_client ddm_lookup_client;

// Why a lookup closed.
enum ddm_lookup_close_reason {
    DDM_LOOKUP_CLOSE_FINAL = 1,      // the final update arrived
    DDM_LOOKUP_CLOSE_CANCELLED = 3,  // cancelled by the owner
    DDM_LOOKUP_CLOSE_REFUSED = 4,    // the DDM refused it; status holds its status
};

enum {
    // Attempts of a start whose send times out (10 ms apart) before the
    // start gives up with AUD_ERR_TIMEDOUT.
    k_ddm_lookup_start_attempts = 5,
};

// A device the DDM reported for the lookup.
typedef void (*ddm_device_lookup_updated_fn)(void *context, const ddm_device_record *record, uint32_t lookup_id);
typedef void (*ddm_device_lookup_closed_fn)(void *context, int reason, uint16_t status);

aud_error ddm_device_lookup_client_new(aud_env *env, dapi_component *component, ddm_lookup_client **out);
// Cancels every pending lookup (without callbacks) and frees. NULL accepted.
void ddm_device_lookup_client_delete(ddm_lookup_client *client);

// Sends 0x2009 for request; the lookup id (the component id in the high 16
// bits) is written into request->lookup_id. A send that times out is tried
// again 10 ms later, at most k_ddm_lookup_start_attempts times in all. On
// failure nothing stays pending.
aud_error ddm_device_lookup_start(ddm_lookup_client *client, void *context, ddm_device_lookup_updated_fn updated,
                                  ddm_device_lookup_closed_fn closed, ddm_device_lookup_request *request);
// AUD_ERR_NOTFOUND when no pending lookup has that id (nothing is sent);
// otherwise sends 0x200A, closes the lookup with reason 3 and answers the
// send's result.
aud_error ddm_device_lookup_cancel(ddm_lookup_client *client, uint32_t lookup_id);
// Sends 0x200A for every pending lookup and frees them without callbacks;
// answers the last send error, or 0.
aud_error ddm_device_lookup_cancel_all(ddm_lookup_client *client);
aud_error ddm_device_lookup_handle_message(ddm_lookup_client *client, const dapi_message *message);

// Pending lookups, for owners that report them.
unsigned ddm_device_lookup_count(const ddm_lookup_client *client);

#endif
