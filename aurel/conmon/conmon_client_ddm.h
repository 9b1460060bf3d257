// The domain part of a conmon client: in a domain managed by a domain
// manager (DDM), control messages to other devices, remote registrations,
// subscriptions and some monitoring messages travel as DDM messages in DDP
// packets through the client's dapi component. Control messages need the
// target's address, which the part asks of the DDM's device lookup service
// by name and keeps per device; messages wait in a queue until their device
// is resolved, and complete with AUD_ERR_NOTFOUND when it is not within
// their timeout.
//
// Ownership: the client creates the part when it has a component and
// deletes it before the component. Not for applications.

#ifndef CONMON_CLIENT_DDM_H
#define CONMON_CLIENT_DDM_H

#include <stddef.h>
#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "aud_utime.h"
#include "conmon_ipc.h"
#include "conmon_request.h"
#include "dapi.h"

typedef struct conmon_client_ddm conmon_client_ddm;

// How long a control message waits for its device's address when the
// caller gave no timeout.
#define CONMON_CLIENT_DDM_DEFAULT_TIMEOUT_SECS 2
// How long the client registration waits for the DDM's answer.
#define CONMON_CLIENT_DDM_REGISTRATION_SECS 2
// The subscribe body's first value: the rx table's size.
#define CONMON_CLIENT_DDM_SUBSCRIBE_RECORDS 96

aud_error conmon_client_ddm_new(conmon_client *client, dapi_component *component, conmon_client_ddm **out);
void conmon_client_ddm_delete(conmon_client_ddm *part);

aud_error conmon_client_ddm_send_control_message(conmon_client_ddm *part, conmon_request_callback callback,
                                                 conmon_request **handle, const char *target_name,
                                                 uint16_t message_class, const uint8_t *vendor_id,
                                                 const uint8_t *body, size_t length,
                                                 const conmon_ipc_timeout *timeout);
aud_error conmon_client_ddm_send_monitoring_message(conmon_client_ddm *part, conmon_request_callback callback,
                                                    conmon_request **handle, uint16_t channel_type,
                                                    uint16_t message_class, const uint8_t *vendor_id,
                                                    const uint8_t *body, size_t length);
// AUD_ERR_NOTSUPPORTED for vendor broadcast without a group.
aud_error conmon_client_ddm_register_monitoring(conmon_client_ddm *part, conmon_request_callback callback,
                                                conmon_request **handle, uint16_t channel_type, uint16_t direction,
                                                uint16_t port, int registering);
// device_name NULL or empty: a global subscription.
aud_error conmon_client_ddm_subscribe(conmon_client_ddm *part, conmon_request_callback callback,
                                      conmon_request **handle, uint16_t channel_type, const char *device_name,
                                      uint16_t port, int subscribing);
// The DDM carries no keepalive: AUD_ERR_NOTSUPPORTED.
aud_error conmon_client_ddm_send_noop(conmon_client_ddm *part);
// Frees the pending control message that holds request.
void conmon_client_ddm_cancel_message(conmon_client_ddm *part, conmon_request *request);
// The client registration of the component's domain.
aud_error conmon_client_ddm_register(conmon_client_ddm *part);
void conmon_client_ddm_on_domain_changing(conmon_client_ddm *part);
void conmon_client_ddm_on_ddm_connection(conmon_client_ddm *part, int connected);
void conmon_client_ddm_on_message(conmon_client_ddm *part, const dapi_message *message);

// Queues a processing pass: messages whose device was resolved are sent,
// those past their deadline fail.
void conmon_client_ddm_schedule(conmon_client_ddm *part);

// Pending control messages and lookup records, for tests.
unsigned conmon_client_ddm_pending_count(const conmon_client_ddm *part);
unsigned conmon_client_ddm_lookup_count(const conmon_client_ddm *part);
// Runs a processing pass as if the clock read now; for tests of the
// deadlines, which cannot wait seconds.
void conmon_client_ddm_process_at(conmon_client_ddm *part, const aud_utime *now);

#endif
