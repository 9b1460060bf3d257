// The record of a conmon client, shared by the files of the client core
// (creation and slots, requests, receive side). Not for applications.

#ifndef CONMON_CLIENT_INTERNAL_H
#define CONMON_CLIENT_INTERNAL_H

#include "aud_interface.h"
#include "aud_utime.h"
#include "dapi.h"
#include "conmon_channel.h"
#include "conmon_client.h"
#include "conmon_subscription.h"

#define CONMON_CLIENT_SUBSCRIPTION_RECORDS 96
#define CONMON_CLIENT_DIRECTIONS 2

struct conmon_client_changes {
    conmon_client *client;
    uint32_t flags;
};

// A request slot with the deadline after which a request the server never
// answered completes with AUD_ERR_TIMEDOUT.
typedef struct conmon_client_slot {
    conmon_request request;
    aud_utime deadline;
    // A control message still queued for its device's address: it expires
    // by its own deadline, and the response wait starts when it is sent.
    uint32_t held;
} conmon_client_slot;

typedef struct conmon_client_ddm conmon_client_ddm;

struct conmon_client {
    aud_env *env;
    dapi_component *component;  // NULL on an environment without a component table
    conmon_client_ddm *ddm;     // the domain part, only with a component
    conmon_client_config config;
    conmon_channels *channels;
    conmon_client_local *local;
    conmon_connect_data connect;
    aud_interface interfaces[CONMON_MAX_NETWORKS];
    uint32_t domain_mode;
    uint32_t max_body_size;
    uint32_t in_event;
    // While a message that names its sender is dispatched.
    const char *dispatch_sender;
    const conmon_message_head *dispatch_head;
    uint32_t slot_count;
    uint32_t slots_in_use;
    uint32_t next_slot;
    conmon_client_slot *slots;
    // How long a request may wait for its response; shorter in tests.
    aud_utime request_timeout;
    aud_timer *request_timer;  // with an event loop only
    uint32_t local_ready;
    uint32_t remote_ready;
    uint32_t tx_metering_enabled;
    conmon_subscription_table *rx_table;
    conmon_subscription_table *tx_table;
    uint32_t global_subscriptions[CONMON_CHANNEL_TYPE_COUNT];
    void *context;
    conmon_client_changed_callback changed_callback;
    conmon_client_event_callback sockets_changed_callback;
    conmon_client_connection_state_callback connection_state_callback;
    conmon_client_event_callback networks_changed_callback;
    conmon_client_event_callback device_name_changed_callback;
    conmon_client_event_callback dns_domain_name_changed_callback;
    conmon_client_subscriptions_changed_callback subscriptions_changed_callback;
    // By channel type and direction (0 local, 1 remote); the control
    // message callback of type 0 is kept apart, for its own form.
    conmon_client_message_callback message_callbacks[CONMON_CHANNEL_TYPE_COUNT][CONMON_CLIENT_DIRECTIONS];
    conmon_client_control_callback control_callbacks[CONMON_CLIENT_DIRECTIONS];
    conmon_client_control_info control_info;
    uint8_t monitoring_tx[CONMON_MESSAGE_HEAD_SIZE + CONMON_CLIENT_MAX_BODY_SIZE];
    uint8_t ipc_tx[CONMON_IPC_BUFFER_SIZE];
    uint8_t ipc_rx[CONMON_IPC_BUFFER_SIZE];
};

aud_error conmon_client_init_interfaces(conmon_client *client);

// The domain the client lives in: the component's domain id, all 0xFF (ad
// hoc) without a component.
const uint8_t *conmon_client_domain_identity(const conmon_client *client);
int conmon_client_identity_is_adhoc(const conmon_client *client);
int conmon_client_identity_is_none(const conmon_client *client);
int conmon_client_identity_is_managed(const conmon_client *client);
// Clears the remote message callbacks, the global subscription marks and
// the rx subscriptions: what the old domain arranged is gone.
void conmon_client_forget_remote(conmon_client *client);
// Runs the message callback of (type, remote) with the sender's name known
// to conmon_client_find_device_name during the call.
void conmon_client_dispatch_named_message(conmon_client *client, uint16_t channel_type, const char *sender,
                                          const conmon_message_head *head, const uint8_t *body);
conmon_request *conmon_client_alloc_ddm_request(conmon_client *client);
// Holds a slot while its message waits in the domain part's queue, or
// starts its response wait when the message leaves.
void conmon_client_hold_request(conmon_client *client, conmon_request *request, int held);
// The in-use domain-manager slot with this DDM request id, or NULL.
conmon_request *conmon_client_find_ddm_request(conmon_client *client, uint16_t request_id);

// Request slots.
conmon_request *conmon_client_alloc_local_request(conmon_client *client);
void conmon_client_release_request(conmon_client *client, conmon_request *request);
void conmon_client_complete_request(conmon_client *client, conmon_request *request, aud_error result);
// The in-use local slot with this sequence number, or NULL.
conmon_request *conmon_client_find_local_request(conmon_client *client, uint16_t seqnum);
// Completes every request past its deadline with AUD_ERR_TIMEDOUT.
void conmon_client_expire_requests(conmon_client *client);
// Changes how long requests wait; for tests of the timeout.
void conmon_client_set_request_timeout(conmon_client *client, const aud_utime *timeout);
// Changes the waits of the automatic mode; for tests of its timers.
void conmon_client_set_link_intervals(conmon_client *client, const conmon_client_local_intervals *intervals);

// Receive side: one message read from the local link.
aud_error conmon_client_on_ipc_message(conmon_client *client, const uint8_t *message, size_t length);
void conmon_client_on_local_readable(conmon_client *client);

#endif
