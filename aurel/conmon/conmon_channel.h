// Conmon channels: the UDP endpoints a conmon client carries itself, for
// metering (type 1), serial (type 5) and vendor broadcast (type 7)
// messages. A channel's mode decides whether it receives unicast or
// multicast, whether it sends to a multicast group and whether it sends to
// the subscribers in the tx subscription table. Each channel drops the
// second copy of a message that a redundant interface delivers on both
// networks.
//
// The channels of one client form a set, which also holds one transmit
// multicast socket per network.
//
// Ownership: conmon_channels_create makes the set and its channels;
// conmon_channels_delete closes every socket and frees them (NULL is
// harmless). The networks table, interface records and subscription tables
// handed in are the client's and must outlive the set.

#ifndef CONMON_CHANNEL_H
#define CONMON_CHANNEL_H

#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "aud_interface.h"
#include "conmon_client_local.h"
#include "conmon_ipc.h"
#include "conmon_subscription.h"

enum conmon_channel_mode {
    CONMON_CHANNEL_MODE_PUSH = 0,
    CONMON_CHANNEL_MODE_PASSIVE_ANYCAST = 1,
    CONMON_CHANNEL_MODE_PASSIVE_MULTICAST = 2,
    CONMON_CHANNEL_MODE_REMOTE_ANYCAST = 3,
    CONMON_CHANNEL_MODE_REMOTE_MULTICAST = 4,
    CONMON_CHANNEL_MODE_MULTICAST_ONLY = 5,
    CONMON_CHANNEL_MODE_COMBO_UNICAST_RECV = 6,
    CONMON_CHANNEL_MODE_COMBO_MULTICAST_RECV = 7,
    CONMON_CHANNEL_MODE_LOCAL = 8,
    CONMON_CHANNEL_MODE_SUBSCRIBE_ONLY = 9,
    CONMON_CHANNEL_MODE_COUNT = 10
};

typedef struct conmon_channel_mode_info {
    uint32_t mode;
    uint32_t second_flag;  // stored, read by nothing
    uint32_t subscribers;
    uint32_t multicast_send;
    uint32_t multicast_receive;
    uint32_t receive;
} conmon_channel_mode_info;

extern const conmon_channel_mode_info CHANNEL_MODE_INFO[CONMON_CHANNEL_MODE_COUNT];

// Receive buffer of a channel: a head and the largest body.
#define CONMON_CHANNEL_RECV_SIZE CONMON_MESSAGE_MAX_SIZE
#define CONMON_CHANNEL_DEFAULT_BATCH 32
// The serial and vendor broadcast groups and ports.
#define CONMON_SERIAL_GROUP 0xE00000E8u  // 224.0.0.232, host order
#define CONMON_SERIAL_PORT 8705
#define CONMON_VENDOR_BROADCAST_PORT 8707

typedef struct conmon_channel conmon_channel;
typedef struct conmon_channels conmon_channels;

// A new message: the head, followed by total size - 24 body bytes.
typedef void (*conmon_channel_message_callback)(conmon_channel *channel, const conmon_message_head *head,
                                                void *user);

// ---- Channel set ----

conmon_channels *conmon_channels_create(aud_env *env, aud_interface *interfaces, const conmon_networks *networks,
                                        uint32_t channel_mask, int loopback);
void conmon_channels_delete(conmon_channels *set);
conmon_channel *conmon_channels_get_channel(conmon_channels *set, uint16_t type);
void conmon_channels_set_instance_id(conmon_channels *set, const conmon_instance_id *id);
void conmon_channels_set_adhoc(conmon_channels *set, int adhoc);
int conmon_channels_is_adhoc(const conmon_channels *set);
void conmon_channels_set_enabled(conmon_channels *set, int enabled);
void conmon_channels_set_channel_enabled(conmon_channels *set, uint16_t type, int enabled);
// Opens the transmit multicast sockets when a channel sends to a group.
aud_error conmon_channels_initialise(conmon_channels *set);
void conmon_channels_update_tx_multicast_sockets(conmon_channels *set);
void conmon_channels_close_tx_multicast_sockets(conmon_channels *set);
// After new networks or a new connection.
void conmon_channels_refresh(conmon_channels *set);
// Without an event loop: reads every channel's sockets.
aud_error conmon_channels_process_sockets(conmon_channels *set);
void conmon_channels_add_to_fdset(const conmon_channels *set, conmon_fdset *fdset);

// ---- Channel ----

conmon_channel *conmon_channel_create(uint16_t type, aud_env *env, aud_interface *interfaces,
                                      const conmon_networks *networks);
void conmon_channel_delete(conmon_channel *channel);
void conmon_channel_close(conmon_channel *channel);

aud_error conmon_channel_initialise_push(conmon_channel *channel, uint16_t port);
aud_error conmon_channel_initialise_passive_anycast(conmon_channel *channel, uint16_t port);
aud_error conmon_channel_initialise_passive_multicast(conmon_channel *channel);
// REMOTE_ANYCAST: unicast on port (0: the system chooses), sending to the
// subscribers of the tx table.
aud_error conmon_channel_initialise_remote_unicast(conmon_channel *channel, uint16_t port,
                                                  conmon_subscription_table *tx, conmon_subscription_table *rx);
// group in network order.
aud_error conmon_channel_initialise_remote_multicast(conmon_channel *channel, uint16_t multicast_port, uint32_t group);
aud_error conmon_channel_initialise_multicast(conmon_channel *channel, uint16_t multicast_port, uint32_t group);
aud_error conmon_channel_initialise_combo_unicast_recv(conmon_channel *channel, uint16_t port,
                                                      uint16_t multicast_port, uint32_t group,
                                                      conmon_subscription_table *tx, conmon_subscription_table *rx);
aud_error conmon_channel_initialise_combo_multicast_recv(conmon_channel *channel, uint16_t port,
                                                        uint16_t multicast_port, uint32_t group,
                                                        conmon_subscription_table *tx, conmon_subscription_table *rx);
aud_error conmon_channel_initialise_local(conmon_channel *channel);
aud_error conmon_channel_initialise_subscribe_only(conmon_channel *channel, uint16_t port);

void conmon_channel_set_callback(conmon_channel *channel, conmon_channel_message_callback callback, void *user);
void conmon_channel_set_batch_size(conmon_channel *channel, uint32_t batch);
void conmon_channel_set_enabled(conmon_channel *channel, int enabled);
uint16_t conmon_channel_get_type(const conmon_channel *channel);
uint16_t conmon_channel_get_mode(const conmon_channel *channel);
int conmon_channel_is_enabled(const conmon_channel *channel);
int conmon_channel_is_socket_open(const conmon_channel *channel);
uint16_t conmon_channel_get_port(const conmon_channel *channel);
uint16_t conmon_channel_get_alternate_port(const conmon_channel *channel);
const conmon_address_list *conmon_channel_get_addresses(const conmon_channel *channel);
// Writes the next transmit sequence number into the head.
void conmon_channel_next_seqnum(conmon_channel *channel, conmon_message_head *head);
// To the group and/or the subscribers, per network; the first failure.
aud_error conmon_channel_send_message(conmon_channel *channel, const conmon_message_head *head);
// PUSH channels only: to each valid entry of the list (mask of those that
// took it), or, without a list, to the channel's own callback.
aud_error conmon_channel_send_message_to(conmon_channel *channel, const conmon_message_head *head,
                                         const conmon_address_list *addresses, uint16_t *sent_mask);
aud_error conmon_channel_handle_message(int cause, int fd, int set, void *context);
aud_error conmon_channel_process_socket(conmon_channel *channel, int fd);
aud_error conmon_channel_process_sockets(conmon_channel *channel);
void conmon_channel_refresh(conmon_channel *channel);

#endif
