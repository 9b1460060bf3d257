// The conmon client: the object through which an application controls and
// monitors Aurel devices. It owns the local IPC link to the conmon server,
// the UDP channels it carries itself (metering, serial, vendor broadcast),
// the two subscription tables and the request slots through which
// asynchronous requests complete.
//
// On a dapi object the client takes a dapi component: it follows the
// device's active domain, and in a domain managed by a domain manager its
// remote traffic travels through the DDM.
//
// Ownership: conmon_client_new_dapi and conmon_client_new_env hand out a
// client that conmon_client_delete frees with everything it owns, its
// component included (NULL is harmless). The environment, and the dapi,
// must outlive the client.

#ifndef CONMON_CLIENT_H
#define CONMON_CLIENT_H

#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "conmon_client_config.h"
#include "conmon_client_local.h"
#include "conmon_ipc.h"
#include "conmon_message_head.h"
#include "conmon_subscription.h"
#include "conmon_request.h"
#include "dapi.h"

#define CONMON_CLIENT_DEFAULT_REQUEST_SLOTS 10
#define CONMON_CLIENT_MAX_BODY_SIZE 1448
#define CONMON_CLIENT_MAX_BODY_SIZE_MANAGED 1320

enum conmon_client_domain_mode {
    CONMON_CLIENT_DOMAIN_MODE_NONE = 0,
    CONMON_CLIENT_DOMAIN_MODE_ADHOC = 1,
    CONMON_CLIENT_DOMAIN_MODE_MANAGED = 2
};

enum conmon_client_change_flag {
    CONMON_CLIENT_CHANGE_DOMAIN_CHANGING = 0x01,
    CONMON_CLIENT_CHANGE_DOMAIN_CHANGED = 0x02,
    CONMON_CLIENT_CHANGE_DDM_CONNECTION = 0x04,
    CONMON_CLIENT_CHANGE_LOCAL_CONNECTION = 0x08,
    CONMON_CLIENT_CHANGE_LOCAL_READY = 0x10,
    CONMON_CLIENT_CHANGE_REMOTE_READY = 0x20,
    CONMON_CLIENT_CHANGE_MAX_BODY_SIZE = 0x40
};

typedef struct conmon_client_changes conmon_client_changes;

// While a control message callback runs: valid 1 and the message's origin
// bits.
typedef struct conmon_client_control_info {
    uint32_t valid;
    uint32_t origin;
} conmon_client_control_info;

typedef void (*conmon_client_changed_callback)(const conmon_client_changes *changes);
typedef void (*conmon_client_event_callback)(conmon_client *client);
typedef void (*conmon_client_connection_state_callback)(conmon_client *client, int unused);
// A monitoring message of a channel type, from this device (direction 0) or
// another (1): its 24-byte head and the body after it.
typedef void (*conmon_client_message_callback)(conmon_client *client, uint16_t channel_type, int direction,
                                               const conmon_message_head *head, const uint8_t *body);
// The rx subscription records that changed or were added.
typedef void (*conmon_client_subscriptions_changed_callback)(conmon_client *client, unsigned int count,
                                                             conmon_subscription *const *records);
typedef void (*conmon_client_control_callback)(conmon_client *client, const conmon_message_head *head,
                                               const uint8_t *body);

conmon_client *conmon_client_changes_get_client(const conmon_client_changes *changes);
uint32_t conmon_client_changes_get_flags(const conmon_client_changes *changes);

// AUD_ERR_INVALIDDATA when the dapi has no environment or component table,
// or its registry hands out a mode the client cannot work in.
aud_error conmon_client_new_dapi(dapi *d, const conmon_client_config *config, conmon_client **client);
// With the environment's component table when it has one.
aud_error conmon_client_new_env(aud_env *env, const conmon_client_config *config, conmon_client **client);
aud_error conmon_client_new_with_name(aud_env *env, conmon_client **client, const char *name);
// server_address NULL: the default server path.
aud_error conmon_client_new_with_server(aud_env *env, const char *name, const aud_sockaddr *server_address,
                                        uint16_t ipc_version, conmon_client **client);
aud_error conmon_client_delete(conmon_client *client);

aud_error conmon_client_connect(conmon_client *client, conmon_request_callback callback, conmon_request **handle);
aud_error conmon_client_auto_connect(conmon_client *client);
aud_error conmon_client_disconnect(conmon_client *client);
// AUD_ERR_INVALIDSTATE unless the link is down; AUD_ERR_AFNOSUPPORT unless
// the server address is IPv4.
aud_error conmon_client_set_server_port(conmon_client *client, uint16_t port);
int conmon_client_get_connection_state(const conmon_client *client);
// Why the link to the server is not up: the error of the last failed
// connect attempt (the server's socket missing, the Connect refused or not
// answered) or of the link's loss; AUD_SUCCESS while connected and before
// any attempt.
aud_error conmon_client_get_link_error(const conmon_client *client);
// Zero time when no deadline is pending.
aud_error conmon_client_get_next_timeout(conmon_client *client, aud_utime *time);
// Without an event loop: the local socket, else -1.
int conmon_client_get_socket(const conmon_client *client);
aud_error conmon_client_get_fdset(conmon_client *client, conmon_fdset *fdset);
// Without an event loop: reads what is waiting on the local socket and the
// channels, then runs the due timers.
aud_error conmon_client_process(conmon_client *client);
// The same pass; the descriptor set is not consulted, the next deadline is
// written to next_timeout when given. AUD_ERR_NOTSUPPORTED with an event
// loop.
aud_error conmon_client_process_sockets(conmon_client *client, const void *fdset, aud_utime *next_timeout);
const conmon_client_control_info *conmon_client_get_control_message_info(const conmon_client *client);

void conmon_client_set_context(conmon_client *client, void *context);
void *conmon_client_get_context(const conmon_client *client);
void conmon_client_set_changed_callback(conmon_client *client, conmon_client_changed_callback callback);
void conmon_client_set_sockets_changed_callback(conmon_client *client, conmon_client_event_callback callback);
void conmon_client_set_connection_state_callback(conmon_client *client,
                                                 conmon_client_connection_state_callback callback);

void conmon_client_set_networks_changed_callback(conmon_client *client, conmon_client_event_callback callback);
void conmon_client_set_aurel_device_name_changed_callback(conmon_client *client,
                                                          conmon_client_event_callback callback);
void conmon_client_set_dns_domain_name_changed_callback(conmon_client *client,
                                                        conmon_client_event_callback callback);

void conmon_client_set_subscriptions_changed_callback(conmon_client *client,
                                                      conmon_client_subscriptions_changed_callback callback);

void conmon_client_cancel_request(conmon_client *client, conmon_request *request);
uint32_t conmon_client_request_get_context(const conmon_client *client, const conmon_request *request);
void conmon_client_request_set_context(conmon_client *client, conmon_request *request, uint32_t context);
uint32_t conmon_client_get_request_slots(const conmon_client *client);
// Only before the first connect allocates the slots; 0 is ignored. The
// count in force.
uint32_t conmon_client_set_request_slots(conmon_client *client, uint32_t count);
uint32_t conmon_client_get_requests_in_use(const conmon_client *client);

// ---- Requests: (client, response callback or NULL, out handle or NULL,
// arguments). With a callback or a handle the request takes a slot and its
// response runs the callback; 0 means the request was sent.

aud_error conmon_client_set_aurel_device_name(conmon_client *client, conmon_request_callback callback,
                                              conmon_request **handle, const char *name);
aud_error conmon_client_set_remote_control_allowed(conmon_client *client, conmon_request_callback callback,
                                                   conmon_request **handle, int allowed);
aud_error conmon_client_register_control_messages(conmon_client *client, conmon_request_callback callback,
                                                  conmon_request **handle, conmon_client_control_callback on_message);
aud_error conmon_client_get_control_message_callback(const conmon_client *client,
                                                     conmon_client_control_callback *callback);
aud_error conmon_client_register_monitoring_messages(conmon_client *client, conmon_request_callback callback,
                                                     conmon_request **handle, uint16_t channel_type,
                                                     uint16_t direction, conmon_client_message_callback on_message);
aud_error conmon_client_get_monitoring_callback(const conmon_client *client, uint16_t channel_type,
                                                uint16_t direction, conmon_client_message_callback *callback);
aud_error conmon_client_send_control_message(conmon_client *client, conmon_request_callback callback,
                                             conmon_request **handle, const char *target_device_name,
                                             uint16_t message_class, const uint8_t *vendor_id, const uint8_t *body,
                                             size_t length, const conmon_ipc_timeout *timeout);
aud_error conmon_client_subscribe(conmon_client *client, conmon_request_callback callback, conmon_request **handle,
                                  uint16_t channel_type, const char *device_name);
aud_error conmon_client_unsubscribe(conmon_client *client, conmon_request_callback callback,
                                    conmon_request **handle, uint16_t channel_type, const char *device_name);
// Metering (and, in the ad hoc domain, serial and vendor broadcast) leave
// on the client's own UDP channel with no response: *handle becomes NULL.
aud_error conmon_client_send_monitoring_message(conmon_client *client, conmon_request_callback callback,
                                                conmon_request **handle, uint16_t channel_type,
                                                uint16_t message_class, const uint8_t *vendor_id, const uint8_t *body,
                                                size_t length);
aud_error conmon_client_send_monitoring_message_to_ddm(conmon_client *client, conmon_request_callback callback,
                                                       conmon_request **handle, uint16_t channel_type,
                                                       uint16_t message_class, const uint8_t *vendor_id,
                                                       const uint8_t *body, size_t length);
// Every device's messages of a channel type. Without a domain nothing is
// sent, but the wish is marked.
aud_error conmon_client_subscribe_global(conmon_client *client, conmon_request_callback callback,
                                         conmon_request **handle, uint16_t channel_type);
aud_error conmon_client_unsubscribe_global(conmon_client *client, conmon_request_callback callback,
                                           conmon_request **handle, uint16_t channel_type);
int conmon_client_is_subscribed_global(const conmon_client *client, uint16_t channel_type);
// The rx record of that type and device (case-insensitive), channel 0.
conmon_subscription *conmon_client_find_rx_subscription(conmon_client *client, uint16_t channel_type,
                                                        const char *device_name);
uint16_t conmon_client_get_rx_subscription_count(const conmon_client *client);
// The record at index while it is in use, else NULL.
conmon_subscription *conmon_client_get_rx_subscription(conmon_client *client, uint16_t index);
// The name of a device this client knows by instance id: its own, a
// subscribed device's, or the sender of the message being handled.
const char *conmon_client_find_device_name(const conmon_client *client, const conmon_instance_id *id);
const conmon_instance_id *conmon_client_find_instance_id(const conmon_client *client, const char *device_name);
aud_error conmon_client_set_tx_metering_enabled(conmon_client *client, conmon_request_callback callback,
                                                conmon_request **handle, int enabled);
int conmon_client_is_tx_metering_enabled(const conmon_client *client);
// Always 0.
aud_error conmon_client_send_noop(conmon_client *client, conmon_request_callback callback, conmon_request **handle);
uint32_t conmon_client_get_max_control_body_size(const conmon_client *client);
uint32_t conmon_client_get_max_monitoring_body_size(const conmon_client *client);

// The component's event and message callbacks.
void conmon_client_on_domain_event(dapi_component *component, const dapi_component_event *event);
void conmon_client_on_ddm_message(const dapi_message *message, void *context);
// NULL: follow the active domain; the ad hoc id pins the client there.
aud_error conmon_client_set_domain(conmon_client *client, const uint8_t *domain_id);
dapi_component *conmon_client_get_component(const conmon_client *client);
// 16 bytes: all zero no domain known, all 0xFF the ad hoc domain, else a
// managed domain.
const uint8_t *conmon_client_get_domain_id(const conmon_client *client);
int conmon_client_is_domain_changing(const conmon_client *client);
int conmon_client_is_ddm_connected(const conmon_client *client);

const char *conmon_client_get_name(const conmon_client *client);
aud_env *conmon_client_get_env(const conmon_client *client);
const conmon_client_config *conmon_client_get_config(const conmon_client *client);
uint16_t conmon_client_get_server_flags(const conmon_client *client);
int conmon_client_is_local_ready(const conmon_client *client);
int conmon_client_is_remote_ready(const conmon_client *client);
uint32_t conmon_client_get_domain_mode(const conmon_client *client);
uint32_t conmon_client_get_max_body_size(const conmon_client *client);
int conmon_client_is_metering_socket_open(const conmon_client *client);
uint16_t conmon_client_get_metering_port(const conmon_client *client);
// The connect data, only while the local link is CONNECTED, else NULL.
const conmon_server_version *conmon_client_get_server_version(const conmon_client *client);
const uint32_t *conmon_client_get_server_build(const conmon_client *client);
const char *conmon_client_get_aurel_device_name(const conmon_client *client);
const char *conmon_client_get_dns_domain_name(const conmon_client *client);
const conmon_instance_id *conmon_client_get_instance_id(const conmon_client *client);
const conmon_networks *conmon_client_get_networks(const conmon_client *client);

#endif
