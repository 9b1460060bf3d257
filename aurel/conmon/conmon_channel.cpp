// Conmon channels and the channel set.

#include "conmon_channel.h"

#include <stdlib.h>
#include <string.h>

#include "conmon_message_cache.h"

// Runs the UDP sockets of conmon message channels and the set that owns one channel per type. An
// initialise function sets a channel's mode and fills its per-network unicast addresses; some
// modes also open one or two bound sockets. This table holds a row per mode, read through cc_info,
// so rows must stay in mode order. Received datagrams pass size, self, network, direction and
// duplicate checks before the callback. Sends go to the multicast group over the set's per-network
// tx sockets, to tx-table subscribers, or to given addresses.
const conmon_channel_mode_info CHANNEL_MODE_INFO[CONMON_CHANNEL_MODE_COUNT] = {
    {CONMON_CHANNEL_MODE_PUSH, 0, 1, 0, 0, 1},
    {CONMON_CHANNEL_MODE_PASSIVE_ANYCAST, 1, 0, 0, 0, 0},
    {CONMON_CHANNEL_MODE_PASSIVE_MULTICAST, 0, 0, 0, 0, 0},
    {CONMON_CHANNEL_MODE_REMOTE_ANYCAST, 0, 1, 0, 0, 1},
    {CONMON_CHANNEL_MODE_REMOTE_MULTICAST, 0, 0, 1, 1, 1},
    {CONMON_CHANNEL_MODE_MULTICAST_ONLY, 0, 0, 1, 1, 1},
    {CONMON_CHANNEL_MODE_COMBO_UNICAST_RECV, 1, 1, 1, 0, 1},
    {CONMON_CHANNEL_MODE_COMBO_MULTICAST_RECV, 1, 1, 1, 1, 1},
    {CONMON_CHANNEL_MODE_LOCAL, 0, 0, 0, 0, 0},
    {CONMON_CHANNEL_MODE_SUBSCRIBE_ONLY, 1, 0, 0, 0, 0},
};

struct conmon_channel {
    // Owning set, or NULL for a channel created alone; without it multicast sends are skipped,
    // self-filtering is off and every datagram counts as network 0.
    conmon_channels *set;
    uint16_t type;
    uint16_t mode;
    // One unicast entry per network, with valid_mask bit n set for entry n; empty when the channel
    // has no unicast port.
    conmon_address_list addresses;
    const conmon_networks *networks;
    aud_interface *interfaces;
    aud_interface loopback;
    aud_env *env;
    uint32_t enabled;
    uint16_t port;
    uint16_t alternate_port;
    // Multicast group address with the multicast port; used both to join memberships and as the
    // multicast send destination.
    aud_sockaddr multicast;
    int fd;
    int alternate_fd;
    // Interface address each network joined the group with, or 0 when it has no membership;
    // compared with the current address to detect changes.
    uint32_t joined[CONMON_MAX_NETWORKS];
    conmon_channel_message_callback callback;
    void *user;
    // Remembers recent senders and sequence numbers so repeated datagrams are dropped.
    conmon_message_cache cache;
    // Subscriptions whose addresses receive this channel's messages in
    // conmon_channel_send_message.
    conmon_subscription_table *tx;
    conmon_subscription_table *rx;
    // Next outgoing sequence number; restarts at 0 whenever the mode is set.
    uint16_t seqnum;
    // Upper bound on datagrams read per conmon_channel_process_socket call.
    uint32_t batch;
    // Holds one received datagram; the message head handed to the callback points here and is
    // overwritten by the next receive.
    uint8_t buffer[CONMON_CHANNEL_RECV_SIZE];
};

struct conmon_channels {
    aud_env *env;
    const conmon_networks *networks;
    aud_interface *interfaces;
    // When set, sends loop back to this host, so received messages carrying the set's own instance
    // id are dropped.
    uint32_t loopback;
    // Set by conmon_channels_initialise when any channel's mode sends multicast.
    uint32_t tx_multicast_needed;
    // When clear, every datagram is taken as network 0; when set, the receiving interface index
    // picks the network.
    uint32_t adhoc;
    conmon_instance_id instance_id;
    conmon_channel *channels[CONMON_CHANNEL_TYPE_COUNT];
    // Marks networks whose tx socket has its multicast interface set; multicast sends skip the
    // others.
    uint32_t interface_set[CONMON_MAX_NETWORKS];
    // One multicast send socket per network, shared by all channels of the set; -1 when closed.
    int tx_fd[CONMON_MAX_NETWORKS];
};

namespace {

// Indexed by mode for log lines, so the order must match the mode values and CHANNEL_MODE_INFO.
const char *const k_mode_names[CONMON_CHANNEL_MODE_COUNT] = {
    "PUSH",           "PASSIVE_ANYCAST",    "PASSIVE_MULTICAST",    "REMOTE_ANYCAST", "REMOTE_MULTICAST",
    "MULTICAST_ONLY", "COMBO_UNICAST_RECV", "COMBO_MULTICAST_RECV", "LOCAL",          "SUBSCRIBE_ONLY",
};

const char k_normal[] = "normal";
const char k_alternate[] = "alternate";

aud_log *cc_log(const conmon_channel *channel)
{
    // A channel without an environment passes a NULL log and has no event loop.
    return channel->env ? channel->env->log : NULL;
}

aud_event_loop *cc_loop(const conmon_channel *channel)
{
    return channel->env ? channel->env->loop : NULL;
}

const char *cc_name(const conmon_channel *channel)
{
    const char *name = conmon_channel_type_name(channel->type);
    return name ? name : "?";
}

const conmon_channel_mode_info *cc_info(const conmon_channel *channel)
{
    // An out-of-range mode falls back to the LOCAL row rather than reading past the table.
    uint16_t mode = channel->mode < CONMON_CHANNEL_MODE_COUNT ? channel->mode : (uint16_t)CONMON_CHANNEL_MODE_LOCAL;
    return &CHANNEL_MODE_INFO[mode];
}

uint16_t cc_network_count(const conmon_networks *networks)
{
    if (!networks)
        return 0;
    // Clamped so loops never index joined, interface_set or tx_fd past CONMON_MAX_NETWORKS.
    return networks->count > CONMON_MAX_NETWORKS ? (uint16_t)CONMON_MAX_NETWORKS : networks->count;
}

void cc_set_mode(conmon_channel *channel, uint16_t mode)
{
    channel->mode = mode;
    // Each reinitialisation restarts the outgoing sequence numbers.
    channel->seqnum = 0;
    const char *format = mode == CONMON_CHANNEL_MODE_REMOTE_ANYCAST ? "%s (%s): initialising channel as %s\n"
                                                                     : "%s(%s): initialising channel as %s\n";
    aud_log_printf(cc_log(channel), AUD_LOG_DEBUG, format, __func__, cc_name(channel), k_mode_names[mode]);
}

void cc_initialise_addresses(conmon_channel *channel, uint16_t port, uint16_t multicast_port, uint32_t group)
{
    // Cleared first, so a later call with port 0 leaves no stale unicast entries.
    memset(&channel->addresses, 0, sizeof(channel->addresses));
    channel->port = port;
    channel->alternate_port = multicast_port;
    aud_sockaddr_set_inet(&channel->multicast, group, multicast_port);
    // The ports and multicast address are recorded even with port 0, but no unicast addresses are
    // then advertised.
    if (!port)
        return;
    uint16_t count = cc_network_count(channel->networks);
    channel->addresses.count = count;
    for (uint16_t n = 0; n < count; n++) {
        channel->addresses.addresses[n].address = channel->networks->networks[n].address;
        channel->addresses.addresses[n].port = port;
        // With two networks the mask ends as 0b11, and each entry has that network's address and
        // the same port.
        channel->addresses.valid_mask |= (uint16_t)(1u << n);
    }
    char text[CONMON_ADDRESS_LIST_TEXT_SIZE];
    aud_log_printf(cc_log(channel), AUD_LOG_DEBUG, "%s(%s): unicast channel addresses are %s\n", __func__,
                   cc_name(channel), conmon_address_list_to_string(&channel->addresses, text, sizeof(text)));
}

void cc_terminate_socket(conmon_channel *channel, int *fd, const char *which)
{
    if (*fd < 0)
        return;
    // The socket leaves the event loop before closing, so the loop never watches a closed
    // descriptor.
    if (cc_loop(channel))
        aud_event_loop_set_socket_callback(cc_loop(channel), *fd, AUD_SOCKET_SET_READ, NULL, NULL,
                                           AUD_SOCKET_MODE_DONT_CARE);
    aud_socket_close(fd);
    // All membership records are cleared on either close, so the next update joins afresh.
    memset(channel->joined, 0, sizeof(channel->joined));
    aud_log_printf(cc_log(channel), AUD_LOG_DEBUG, "%s(%s/%s): closed socket\n", __func__, cc_name(channel), which);
}

void cc_terminate_sockets(conmon_channel *channel)
{
    // The alternate socket closes first, then the normal one.
    cc_terminate_socket(channel, &channel->alternate_fd, k_alternate);
    cc_terminate_socket(channel, &channel->fd, k_normal);
}

void cc_update_memberships(conmon_channel *channel)
{
    if (channel->fd < 0)
        return;
    uint16_t count = cc_network_count(channel->networks);
    char message[AUD_ERROR_MESSAGE_SIZE];
    for (uint16_t n = 0; n < count; n++) {
        const conmon_network *network = &channel->networks->networks[n];
        int up = network->link_up != 0;
        aud_log_printf(cc_log(channel), AUD_LOG_INFO, "%s(%s/%d): link=%s iface=0x%08x join=0x%08x \n", __func__,
                       cc_name(channel), n, up ? "up" : "down", network->address, channel->joined[n]);
        if (channel->joined[n] && (!up || channel->joined[n] != network->address)) {
            aud_error result = aud_socket_leave_multicast(channel->fd, &channel->multicast, &channel->interfaces[n]);
            if (result == AUD_SUCCESS)
                aud_log_printf(cc_log(channel), AUD_LOG_INFO, "%s(%s/%d): dropped multicast membership\n", __func__,
                               cc_name(channel), n);
            else
                aud_log_printf(cc_log(channel), AUD_LOG_ERROR, "%s(%s/%d): Error dropping membership: %s\n", __func__,
                               cc_name(channel), n, aud_error_message(result, message));
            // Cleared even when leaving fails, so the join below can try the new address.
            channel->joined[n] = 0;
        }
        // A failed join leaves the record at 0, so the next refresh tries again.
        if (up && network->address && channel->joined[n] != network->address) {
            aud_error result = aud_socket_join_multicast(channel->fd, &channel->multicast, &channel->interfaces[n]);
            if (result == AUD_SUCCESS) {
                channel->joined[n] = network->address;
                aud_log_printf(cc_log(channel), AUD_LOG_INFO, "%s(%s/%d): Added multicast membership\n", __func__,
                               cc_name(channel), n);
            } else {
                aud_log_printf(cc_log(channel), AUD_LOG_ERROR, "%s(%s/%d): Error adding multicast membership: %s\n",
                               __func__, cc_name(channel), n, aud_error_message(result, message));
            }
        }
    }
}

// Binds one socket and makes it ready to receive.
aud_error cc_setup_socket(conmon_channel *channel, int fd, const aud_sockaddr *address, const char *which)
{
    aud_log *log = cc_log(channel);
    char message[AUD_ERROR_MESSAGE_SIZE];
    char text[64];
    aud_log_printf(log, AUD_LOG_DEBUG, "%s(%s/%s): binding to address 0x%08x:%u\n", __func__, cc_name(channel), which,
                   (unsigned int)address->addr.in.sin_addr.s_addr, (unsigned int)aud_sockaddr_get_port(address));
    aud_error result = aud_socket_bind(fd, address);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s(%s/%s): Error binding to %s: %s\n", __func__, cc_name(channel), which,
                       aud_sockaddr_to_string(address, text, sizeof(text)), aud_error_message(result, message));
        return result;
    }
    // Destination and interface information is needed by cc_network_id; without it every datagram
    // would be refused.
    result = aud_socket_enable_pktinfo(fd, 1);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s(%s/%s): Error enabling recv destination: %s\n", __func__,
                       cc_name(channel), which, aud_error_message(result, message));
        return result;
    }
    // Only receiving modes are registered. MUST_NOT_EXIST makes a second registration of the same
    // descriptor fail.
    if (cc_info(channel)->receive && cc_loop(channel)) {
        result = aud_event_loop_set_socket_callback(cc_loop(channel), fd, AUD_SOCKET_SET_READ,
                                                    conmon_channel_handle_message, channel,
                                                    AUD_SOCKET_MODE_MUST_NOT_EXIST);
        if (result != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_ERROR, "%s(%s/%s): Error adding socket to event loop: %s\n", __func__,
                           cc_name(channel), which, aud_error_message(result, message));
            return result;
        }
    }
    // Non-blocking is set last, and its failure is returned after the socket is bound and
    // registered; the caller then closes both sockets.
    result = aud_socket_set_blocking(fd, 0);
    if (result != AUD_SUCCESS)
        aud_log_printf(log, AUD_LOG_ERROR, "%s(%s/%s): Error making socket non-blocking: %s\n", __func__,
                       cc_name(channel), which, aud_error_message(result, message));
    return result;
}

aud_error cc_open_socket(conmon_channel *channel, int *fd, const char *which, int reuse_address)
{
    aud_log *log = cc_log(channel);
    char message[AUD_ERROR_MESSAGE_SIZE];
    aud_error result = aud_socket_open_dgram(fd, AF_INET);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s(%s/%s): Error initialising socket: %s\n", __func__, cc_name(channel),
                       which, aud_error_message(result, message));
        return result;
    }
    if (reuse_address) {
        aud_log_printf(log, AUD_LOG_DEBUG, "%s(%s/%s): socket is %d, setting socket re-use\n", __func__,
                       cc_name(channel), which, *fd);
        // A failure to set address reuse is logged but does not fail the open.
        result = aud_socket_set_reuseaddr(*fd, 1);
        if (result != AUD_SUCCESS)
            aud_log_printf(log, AUD_LOG_ERROR, "%s(%s/%s): Error enabling address re-use: %s\n", __func__,
                           cc_name(channel), which, aud_error_message(result, message));
    }
    return AUD_SUCCESS;
}

aud_error cc_initialise_sockets(conmon_channel *channel)
{
    aud_log *log = cc_log(channel);
    char message[AUD_ERROR_MESSAGE_SIZE];
    aud_log_printf(log, AUD_LOG_DEBUG, "%s(%s): creating socket\n", __func__, cc_name(channel));
    // Existing sockets are closed first, so reinitialising never leaks descriptors or leaves stale
    // event loop entries.
    cc_terminate_sockets(channel);
    const conmon_channel_mode_info *info = cc_info(channel);
    // Address reuse is set for every mode except remote anycast.
    aud_error result = cc_open_socket(channel, &channel->fd, k_normal,
                                      channel->mode != CONMON_CHANNEL_MODE_REMOTE_ANYCAST);
    if (result != AUD_SUCCESS)
        return result;
    // Port reuse is tried only in multicast-receiving modes; lack of support is only a notice.
    if (info->multicast_receive) {
        result = aud_socket_set_reuseport(channel->fd, 1);
        if (result == AUD_ERR_NOTSUPPORTED)
            aud_log_printf(log, AUD_LOG_NOTICE, "%s(%s/normal): Can't enable port re-use, continuing anyway: %s\n",
                           __func__, cc_name(channel), aud_error_message(result, message));
        else if (result != AUD_SUCCESS)
            aud_log_printf(log, AUD_LOG_ERROR, "%s(%s/normal): Error enabling port re-use: %s\n", __func__,
                           cc_name(channel), aud_error_message(result, message));
    }
    uint16_t port = channel->port;
    uint16_t multicast_port = channel->alternate_port;
    aud_sockaddr normal;
    // One socket suffices when either port is zero or both match. With port 0 and multicast port
    // 5000, it binds to any address on 5000.
    if (multicast_port == 0 || port == 0 || multicast_port == port) {
        aud_sockaddr_set_inet_any(&normal, AF_INET, multicast_port ? multicast_port : port);
        result = cc_setup_socket(channel, channel->fd, &normal, k_normal);
    } else {
        // With two different ports, the normal socket binds to the group address on the multicast
        // port, and the alternate binds to any address on the unicast port.
        normal = channel->multicast;
        result = cc_setup_socket(channel, channel->fd, &normal, k_normal);
        if (result == AUD_SUCCESS)
            result = cc_open_socket(channel, &channel->alternate_fd, k_alternate, 1);
        if (result == AUD_SUCCESS) {
            aud_sockaddr alternate;
            aud_sockaddr_set_inet_any(&alternate, AF_INET, port);
            result = cc_setup_socket(channel, channel->alternate_fd, &alternate, k_alternate);
        }
    }
    // Any failure closes both sockets, so the channel is never left half set up.
    if (result != AUD_SUCCESS) {
        cc_terminate_sockets(channel);
        return result;
    }
    aud_log_printf(log, AUD_LOG_DEBUG, "%s(%s): finished\n", __func__, cc_name(channel));
    // Memberships are joined only after the socket is bound.
    if (info->multicast_receive)
        cc_update_memberships(channel);
    return AUD_SUCCESS;
}

// Which network a datagram arrived on; -1 when it cannot be told.
int cc_network_id(conmon_channel *channel, const aud_socket_recv_info *info)
{
    // All three kinds of receive information are needed; the first one missing is named in the
    // log.
    const char *missing = !(info->flags & AUD_SOCKET_RECV_SOURCE) ? "from"
                          : !(info->flags & AUD_SOCKET_RECV_DEST) ? "to"
                          : !(info->flags & AUD_SOCKET_RECV_IFINDEX) ? "index"
                                                                     : NULL;
    if (missing) {
        aud_log_printf(cc_log(channel), AUD_LOG_ERROR, "%s(%s) error recving message: no '%s' information\n",
                       __func__, cc_name(channel), missing);
        return -1;
    }
    // Without a set, or when the set is not adhoc, every datagram maps to network 0.
    if (!channel->set || !channel->set->adhoc)
        return 0;
    uint16_t count = cc_network_count(channel->networks);
    for (uint16_t n = 0; n < count; n++) {
        if (channel->networks->networks[n].interface_index == info->ifindex)
            return n;
    }
    // Remote anycast datagrams arriving on the loopback interface are counted as network 0.
    if (channel->mode == CONMON_CHANNEL_MODE_REMOTE_ANYCAST && info->ifindex == channel->loopback.index) {
        aud_log_printf(cc_log(channel), AUD_LOG_INFO, "%s(%s): mapping localhost index %d to network id 0\n",
                       __func__, cc_name(channel), (int)info->ifindex);
        return 0;
    }
    aud_log_printf(cc_log(channel), AUD_LOG_ERROR, "%s(%s): error finding network id for interface index %d\n",
                   __func__, cc_name(channel), (int)info->ifindex);
    return -1;
}

void cc_process_message(conmon_channel *channel, const conmon_message_head *head, size_t length,
                        const aud_socket_recv_info *info, int network)
{
    char from[64], to[64];
    aud_log_printf(cc_log(channel), AUD_LOG_DEBUG, "%s(%s): got a message (length=%lu from=%s to=%s network_id=%d)\n",
                   __func__, cc_name(channel), (unsigned long)length,
                   aud_sockaddr_to_string(&info->source, from, sizeof(from)),
                   aud_sockaddr_to_string(&info->dest, to, sizeof(to)), network);
    // On the cc_receive_one path the destination is known, since cc_network_id refuses datagrams
    // without it. Multicast-receiving modes then keep only multicast datagrams, and the other
    // modes only unicast ones.
    if (info->flags & AUD_SOCKET_RECV_DEST) {
        int multicast = aud_sockaddr_is_multicast(&info->dest);
        if (cc_info(channel)->multicast_receive && !multicast) {
            aud_log_printf(cc_log(channel), AUD_LOG_DEBUG, "%s(%s): ignoring unexpected unicast message\n", __func__,
                           cc_name(channel));
            return;
        }
        if (!cc_info(channel)->multicast_receive && multicast) {
            aud_log_printf(cc_log(channel), AUD_LOG_DEBUG, "%s(%s): ignoring unexpected multicast message\n",
                           __func__, cc_name(channel));
            return;
        }
    }
    conmon_instance_id sender;
    conmon_message_head_get_instance_id(head, &sender);
    aud_utime now;
    aud_utime_now(&now);
    // The cache check returns false for a sender and sequence number already seen, and the
    // datagram is then dropped.
    if (!conmon_message_cache_check(&channel->cache, &sender, conmon_message_head_get_seqnum(head),
                                    (unsigned int)network, &info->source, &now)) {
        aud_log_printf(cc_log(channel), AUD_LOG_DEBUG, "%s(%s): finished (duplicate message)\n", __func__,
                       cc_name(channel));
        return;
    }
    aud_log_printf(cc_log(channel), AUD_LOG_DEBUG, "%s(%s): finished (new message)\n", __func__, cc_name(channel));
    // The callback gets the head inside channel->buffer, valid only until the next receive.
    if (channel->callback)
        channel->callback(channel, head, channel->user);
}

// Receives and handles one datagram; AUD_ERR_TIMEDOUT when none waits.
aud_error cc_receive_one(conmon_channel *channel, int fd)
{
    aud_socket_recv_info info;
    memset(&info, 0, sizeof(info));
    // All three kinds of information are requested; cc_network_id later refuses datagrams that
    // lack any of them.
    info.flags = AUD_SOCKET_RECV_SOURCE | AUD_SOCKET_RECV_DEST | AUD_SOCKET_RECV_IFINDEX;
    // Buffer capacity in, received length out.
    size_t length = sizeof(channel->buffer);
    aud_error result = aud_socket_recv_with_info(fd, channel->buffer, &length, &info);
    if (result != AUD_SUCCESS) {
        if (result != AUD_ERR_TIMEDOUT) {
            char message[AUD_ERROR_MESSAGE_SIZE];
            aud_log_printf(cc_log(channel), AUD_LOG_ERROR, "%s(%s) error recving message: %s\n", __func__,
                           cc_name(channel), aud_error_message(result, message));
        }
        return result;
    }
    const conmon_message_head *head = (const conmon_message_head *)channel->buffer;
    // Malformed datagrams return success, so a batch keeps reading after them.
    if (length < CONMON_MESSAGE_HEAD_SIZE) {
        aud_log_printf(cc_log(channel), AUD_LOG_ERROR,
                       "%s(%s) receved invalid message: size %u < conmon message head size %d\n", __func__,
                       cc_name(channel), (unsigned int)length, CONMON_MESSAGE_HEAD_SIZE);
        return AUD_SUCCESS;
    }
    // The length must equal the size the head declares, so both truncated and padded datagrams are
    // dropped.
    if (length != conmon_message_head_get_total_size(head)) {
        aud_log_printf(cc_log(channel), AUD_LOG_ERROR,
                       "%s(%s) receved invalid message: size %u != expected size %d\n", __func__, cc_name(channel),
                       (unsigned int)length, (int)conmon_message_head_get_total_size(head));
        return AUD_SUCCESS;
    }
    // Self-filtering runs only with loopback on, when the set's own multicast sends come back to
    // it.
    if (channel->set && channel->set->loopback) {
        conmon_instance_id sender;
        conmon_message_head_get_instance_id(head, &sender);
        if (conmon_instance_id_equals(&sender, &channel->set->instance_id)) {
            aud_log_printf(cc_log(channel), AUD_LOG_DEBUG, "%s(%s) recv'ed message from self, ignoring\n", __func__,
                           cc_name(channel));
            return AUD_SUCCESS;
        }
    }
    int network = cc_network_id(channel, &info);
    // A disabled channel still reads each datagram, draining the socket, but discards it.
    if (network < 0 || !channel->enabled)
        return AUD_SUCCESS;
    cc_process_message(channel, head, length, &info, network);
    return AUD_SUCCESS;
}

aud_error cc_sendto(int fd, const conmon_message_head *head, const aud_sockaddr *to)
{
    size_t length = conmon_message_head_get_total_size(head);
    aud_error result = aud_socket_sendto(fd, head, &length, to);
    // A short send counts as AUD_ERR_TRUNCATED even when the socket call succeeded.
    if (result == AUD_SUCCESS && length != conmon_message_head_get_total_size(head))
        result = AUD_ERR_TRUNCATED;
    return result;
}

} // namespace

// ---- Channel ----

conmon_channel *conmon_channel_create(uint16_t type, aud_env *env, aud_interface *interfaces,
                                      const conmon_networks *networks)
{
    // calloc zeroes every field; then the fields follow: LOCAL mode, enabled, no sockets, default
    // batch, empty cache, no set.
    conmon_channel *channel = (conmon_channel *)calloc(1, sizeof(*channel));
    if (!channel)
        return NULL;
    channel->type = type;
    channel->mode = CONMON_CHANNEL_MODE_LOCAL;
    channel->env = env;
    channel->interfaces = interfaces;
    channel->networks = networks;
    channel->enabled = 1;
    // Descriptors start at -1, since 0 is a valid descriptor.
    channel->fd = -1;
    channel->alternate_fd = -1;
    channel->batch = CONMON_CHANNEL_DEFAULT_BATCH;
    conmon_message_cache_init(&channel->cache);
    return channel;
}

void conmon_channel_delete(conmon_channel *channel)
{
    if (!channel)
        return;
    cc_terminate_sockets(channel);
    free(channel);
}

void conmon_channel_close(conmon_channel *channel)
{
    // Closes the sockets but keeps the channel, which can be initialised again.
    if (channel)
        cc_terminate_sockets(channel);
}

aud_error conmon_channel_initialise_push(conmon_channel *channel, uint16_t port)
{
    cc_set_mode(channel, CONMON_CHANNEL_MODE_PUSH);
    // Multicast port 0 gives one socket bound to any address on the unicast port.
    cc_initialise_addresses(channel, port, 0, 0);
    return cc_initialise_sockets(channel);
}

aud_error conmon_channel_initialise_passive_anycast(conmon_channel *channel, uint16_t port)
{
    cc_set_mode(channel, CONMON_CHANNEL_MODE_PASSIVE_ANYCAST);
    // Records addresses only; this mode opens no socket.
    cc_initialise_addresses(channel, port, 0, 0);
    return AUD_SUCCESS;
}

aud_error conmon_channel_initialise_passive_multicast(conmon_channel *channel)
{
    cc_set_mode(channel, CONMON_CHANNEL_MODE_PASSIVE_MULTICAST);
    cc_initialise_addresses(channel, 0, 0, 0);
    return AUD_SUCCESS;
}

aud_error conmon_channel_initialise_remote_unicast(conmon_channel *channel, uint16_t port,
                                                  conmon_subscription_table *tx, conmon_subscription_table *rx)
{
    channel->tx = tx;
    channel->rx = rx;
    cc_set_mode(channel, CONMON_CHANNEL_MODE_REMOTE_ANYCAST);
    channel->port = port;
    channel->alternate_port = 0;
    // The loopback interface index is needed to map loopback datagrams in cc_network_id.
    aud_error result = aud_interface_get_loopback(&channel->loopback);
    if (result != AUD_SUCCESS)
        return result;
    result = cc_initialise_sockets(channel);
    if (result != AUD_SUCCESS)
        return result;
    // With port 0 the system chose one: advertise that.
    aud_sockaddr bound;
    // With port 0 the socket got a port from the system, so the bound port is read back before
    // addresses are built.
    result = aud_socket_get_local_address(channel->fd, &bound);
    if (result != AUD_SUCCESS) {
        cc_terminate_sockets(channel);
        return result;
    }
    // Addresses are built after the sockets here, unlike the other modes, so they carry the actual
    // port.
    cc_initialise_addresses(channel, aud_sockaddr_get_port(&bound), 0, 0);
    return AUD_SUCCESS;
}

static aud_error conmon_channel_initialise_group(conmon_channel *channel, uint16_t mode, uint16_t port,
                                                 uint16_t multicast_port, uint32_t group,
                                                 conmon_subscription_table *tx, conmon_subscription_table *rx)
{
    channel->tx = tx;
    channel->rx = rx;
    cc_set_mode(channel, mode);
    cc_initialise_addresses(channel, port, multicast_port, group);
    return cc_initialise_sockets(channel);
}

aud_error conmon_channel_initialise_remote_multicast(conmon_channel *channel, uint16_t multicast_port, uint32_t group)
{
    // Unicast port 0 leaves no unicast addresses and one socket on the multicast port.
    return conmon_channel_initialise_group(channel, CONMON_CHANNEL_MODE_REMOTE_MULTICAST, 0, multicast_port, group,
                                           NULL, NULL);
}

aud_error conmon_channel_initialise_multicast(conmon_channel *channel, uint16_t multicast_port, uint32_t group)
{
    return conmon_channel_initialise_group(channel, CONMON_CHANNEL_MODE_MULTICAST_ONLY, 0, multicast_port, group,
                                           NULL, NULL);
}

aud_error conmon_channel_initialise_combo_unicast_recv(conmon_channel *channel, uint16_t port,
                                                      uint16_t multicast_port, uint32_t group,
                                                      conmon_subscription_table *tx, conmon_subscription_table *rx)
{
    return conmon_channel_initialise_group(channel, CONMON_CHANNEL_MODE_COMBO_UNICAST_RECV, port, multicast_port,
                                           group, tx, rx);
}

aud_error conmon_channel_initialise_combo_multicast_recv(conmon_channel *channel, uint16_t port,
                                                        uint16_t multicast_port, uint32_t group,
                                                        conmon_subscription_table *tx, conmon_subscription_table *rx)
{
    return conmon_channel_initialise_group(channel, CONMON_CHANNEL_MODE_COMBO_MULTICAST_RECV, port, multicast_port,
                                           group, tx, rx);
}

aud_error conmon_channel_initialise_local(conmon_channel *channel)
{
    cc_set_mode(channel, CONMON_CHANNEL_MODE_LOCAL);
    cc_initialise_addresses(channel, 0, 0, 0);
    return AUD_SUCCESS;
}

aud_error conmon_channel_initialise_subscribe_only(conmon_channel *channel, uint16_t port)
{
    cc_set_mode(channel, CONMON_CHANNEL_MODE_SUBSCRIBE_ONLY);
    cc_initialise_addresses(channel, port, 0, 0);
    return AUD_SUCCESS;
}

void conmon_channel_set_callback(conmon_channel *channel, conmon_channel_message_callback callback, void *user)
{
    channel->callback = callback;
    channel->user = user;
}

void conmon_channel_set_batch_size(conmon_channel *channel, uint32_t batch)
{
    // A batch of 0 falls back to the default, so processing always reads at least once.
    channel->batch = batch ? batch : CONMON_CHANNEL_DEFAULT_BATCH;
}

void conmon_channel_set_enabled(conmon_channel *channel, int enabled)
{
    channel->enabled = enabled ? 1 : 0;
}

uint16_t conmon_channel_get_type(const conmon_channel *channel)
{
    return channel->type;
}

uint16_t conmon_channel_get_mode(const conmon_channel *channel)
{
    return channel->mode;
}

int conmon_channel_is_enabled(const conmon_channel *channel)
{
    return (int)channel->enabled;
}

int conmon_channel_is_socket_open(const conmon_channel *channel)
{
    return channel->fd >= 0;
}

uint16_t conmon_channel_get_port(const conmon_channel *channel)
{
    return channel->port;
}

uint16_t conmon_channel_get_alternate_port(const conmon_channel *channel)
{
    return channel->alternate_port;
}

const conmon_address_list *conmon_channel_get_addresses(const conmon_channel *channel)
{
    return &channel->addresses;
}

void conmon_channel_next_seqnum(conmon_channel *channel, conmon_message_head *head)
{
    // Post-increment hands out the current number; the 16-bit counter wraps from 65535 to 0.
    conmon_message_head_set_seqnum(head, channel->seqnum++);
}

aud_error conmon_channel_send_message(conmon_channel *channel, const conmon_message_head *head)
{
    uint16_t count = cc_network_count(channel->networks);
    // A disabled channel, or one with no networks, reports success without sending.
    if (!channel->enabled || count == 0)
        return AUD_SUCCESS;
    const conmon_channel_mode_info *info = cc_info(channel);
    aud_log *log = cc_log(channel);
    char text[64], message[AUD_ERROR_MESSAGE_SIZE];
    int seqnum = conmon_message_head_get_seqnum(head);
    aud_error first = AUD_SUCCESS;
    for (uint16_t n = 0; n < count; n++) {
        if (info->multicast_send) {
            // Multicast on network n needs the set's tx socket with its interface set; otherwise
            // that network is skipped.
            if (!channel->set || !channel->set->interface_set[n])
                continue;
            aud_log_printf(log, AUD_LOG_DEBUG, "%s(%s/%d): Sending message %d to multicast address %s\n", __func__,
                           cc_name(channel), n, seqnum,
                           aud_sockaddr_to_string(&channel->multicast, text, sizeof(text)));
            aud_error result = cc_sendto(channel->set->tx_fd[n], head, &channel->multicast);
            if (result != AUD_SUCCESS) {
                aud_log_printf(log, AUD_LOG_ERROR, "%s(%s/%d): Error sending message %d to %s (%s)\n", __func__,
                               cc_name(channel), n, seqnum, text, aud_error_message(result, message));
                if (first == AUD_SUCCESS)
                    first = result;
            }
        }
        if (info->subscribers && channel->tx) {
            aud_log_printf(log, AUD_LOG_DEBUG, "%s(%s/%d): Sending message %d to subscribers\n", __func__,
                           cc_name(channel), n, seqnum);
            // Subscribers are sent from the alternate socket when it is open, otherwise from the
            // normal one.
            int fd = channel->alternate_fd >= 0 ? channel->alternate_fd : channel->fd;
            for (uint16_t i = 0; i < conmon_subscription_table_get_count(channel->tx); i++) {
                conmon_subscription *record = conmon_subscription_table_get_record_in_use(channel->tx, i);
                const conmon_address_list *list = record ? conmon_subscription_get_addresses(record) : NULL;
                // A subscriber gets the message on network n only if its address list marks n
                // valid; it is sent to that record's address for n.
                if (!list || !(list->valid_mask & (1u << n)))
                    continue;
                const aud_sockaddr *to = &record->sockaddrs[n];
                aud_error result = cc_sendto(fd, head, to);
                if (result == AUD_SUCCESS) {
                    aud_log_printf(log, AUD_LOG_DEBUG, "%s(%s/network %d): Sent message %d to %s\n", __func__,
                                   cc_name(channel), n, seqnum, aud_sockaddr_to_string(to, text, sizeof(text)));
                } else {
                    aud_log_printf(log, AUD_LOG_ERROR, "%s(%s/network %d): Error sending message %d to %s (%s)\n",
                                   __func__, cc_name(channel), n, seqnum,
                                   aud_sockaddr_to_string(to, text, sizeof(text)), aud_error_message(result, message));
                    if (first == AUD_SUCCESS)
                        first = result;
                }
            }
        }
    }
    // Sending continues past failures, and the first error met is returned.
    return first;
}

aud_error conmon_channel_send_message_to(conmon_channel *channel, const conmon_message_head *head,
                                         const conmon_address_list *addresses, uint16_t *sent_mask)
{
    if (sent_mask)
        *sent_mask = 0;
    // Only push channels send to explicit addresses.
    if (channel->mode != CONMON_CHANNEL_MODE_PUSH)
        return AUD_ERR_INVALIDSTATE;
    if (!channel->enabled)
        return AUD_SUCCESS;
    // NULL addresses means local delivery: the callback runs at once and no socket is used.
    if (!addresses) {
        aud_log_printf(cc_log(channel), AUD_LOG_INFO, "%s(%s): fired loopback message\n", __func__, cc_name(channel));
        if (channel->callback)
            channel->callback(channel, head, channel->user);
        return AUD_SUCCESS;
    }
    char text[CONMON_ADDRESS_LIST_TEXT_SIZE], message[AUD_ERROR_MESSAGE_SIZE];
    aud_log_printf(cc_log(channel), AUD_LOG_DEBUG, "%s(%s): Sending message to addresses %s\n", __func__,
                   cc_name(channel), conmon_address_list_to_string(addresses, text, sizeof(text)));
    uint16_t mask = 0;
    aud_error first = AUD_SUCCESS;
    uint16_t count = addresses->count > CONMON_MAX_NETWORKS ? (uint16_t)CONMON_MAX_NETWORKS : addresses->count;
    for (uint16_t i = 0; i < count; i++) {
        // Entries not marked valid, or with port 0, are skipped.
        if (!(addresses->valid_mask & (1u << i)) || addresses->addresses[i].port == 0)
            continue;
        aud_sockaddr to;
        aud_sockaddr_set_inet(&to, addresses->addresses[i].address, addresses->addresses[i].port);
        aud_error result = cc_sendto(channel->fd, head, &to);
        if (result == AUD_SUCCESS) {
            mask |= (uint16_t)(1u << i);
        } else {
            aud_log_printf(cc_log(channel), AUD_LOG_WARNING, "%s(%s/%d): Error sending message: %s\n", __func__,
                           cc_name(channel), i, aud_error_message(result, message));
            if (first == AUD_SUCCESS)
                first = result;
        }
    }
    if (sent_mask)
        *sent_mask = mask;
    // Success if any address got the message. With entries 0 and 1 valid, 0 failing and 1 working,
    // the mask is 0b10 and the result is success.
    return mask ? AUD_SUCCESS : first;
}

aud_error conmon_channel_handle_message(int cause, int fd, int, void *context)
{
    conmon_channel *channel = (conmon_channel *)context;
    if (cause == 1 || !channel)
        return AUD_SUCCESS;
    aud_log_printf(cc_log(channel), AUD_LOG_DEBUG, "\n");
    aud_log_printf(cc_log(channel), AUD_LOG_DEBUG, "-------------------------------------------------------\n");
    aud_log_printf(cc_log(channel), AUD_LOG_DEBUG, "%s(%s): starting\n", __func__, cc_name(channel));
    // One datagram is read per callback and the result is dropped; errors other than timeout were
    // already logged.
    cc_receive_one(channel, fd);
    return AUD_SUCCESS;
}

aud_error conmon_channel_process_socket(conmon_channel *channel, int fd)
{
    if (fd < 0)
        return AUD_SUCCESS;
    // Reads up to batch datagrams; AUD_ERR_TIMEDOUT means the socket has none waiting, which is
    // not an error.
    for (uint32_t i = 0; i < channel->batch; i++) {
        aud_error result = cc_receive_one(channel, fd);
        if (result == AUD_ERR_TIMEDOUT)
            return AUD_SUCCESS;
        if (result != AUD_SUCCESS) {
            char message[AUD_ERROR_MESSAGE_SIZE];
            aud_log_printf(cc_log(channel), AUD_LOG_ERROR, "%s(%s): error recving: %s\n", __func__,
                           cc_name(channel), aud_error_message(result, message));
            return result;
        }
        aud_log_printf(cc_log(channel), AUD_LOG_INFO, "%s(%s): got message\n", __func__, cc_name(channel));
    }
    return AUD_SUCCESS;
}

aud_error conmon_channel_process_sockets(conmon_channel *channel)
{
    aud_error result = conmon_channel_process_socket(channel, channel->fd);
    // The alternate socket is read only in the two-port layout that cc_initialise_sockets creates
    // it for.
    if (result == AUD_SUCCESS && channel->port && channel->alternate_port && channel->port != channel->alternate_port)
        result = conmon_channel_process_socket(channel, channel->alternate_fd);
    return result;
}

void conmon_channel_refresh(conmon_channel *channel)
{
    uint16_t count = cc_network_count(channel->networks);
    for (uint16_t n = 0; n < count && n < CONMON_MAX_NETWORKS; n++) {
        // Valid entries take the networks' current addresses, so the advertised addresses follow
        // address changes.
        if (channel->addresses.valid_mask & (1u << n))
            channel->addresses.addresses[n].address = channel->networks->networks[n].address;
    }
    // Memberships then follow link and address changes.
    if (cc_info(channel)->multicast_receive)
        cc_update_memberships(channel);
}

// ---- Channel set ----

conmon_channels *conmon_channels_create(aud_env *env, aud_interface *interfaces, const conmon_networks *networks,
                                        uint32_t channel_mask, int loopback)
{
    conmon_channels *set = (conmon_channels *)calloc(1, sizeof(*set));
    if (!set)
        return NULL;
    set->env = env;
    set->networks = networks;
    set->interfaces = interfaces;
    set->loopback = loopback ? 1 : 0;
    // A new set starts adhoc, mapping datagrams to networks by interface index.
    set->adhoc = 1;
    for (int n = 0; n < CONMON_MAX_NETWORKS; n++)
        set->tx_fd[n] = -1;
    for (uint16_t type = 0; type < CONMON_CHANNEL_TYPE_COUNT; type++) {
        // Bit n of the mask asks for channel type n; mask 0x5 creates types 0 and 2.
        if (!(channel_mask & (1u << type)))
            continue;
        set->channels[type] = conmon_channel_create(type, env, interfaces, networks);
        if (!set->channels[type]) {
            // On a failed create, the channels made so far are freed with the set.
            conmon_channels_delete(set);
            return NULL;
        }
        set->channels[type]->set = set;
    }
    return set;
}

void conmon_channels_delete(conmon_channels *set)
{
    if (!set)
        return;
    // The shared tx sockets are closed, then each channel; deleting a NULL channel does nothing.
    conmon_channels_close_tx_multicast_sockets(set);
    for (conmon_channel *channel : set->channels)
        conmon_channel_delete(channel);
    free(set);
}

conmon_channel *conmon_channels_get_channel(conmon_channels *set, uint16_t type)
{
    return set && type < CONMON_CHANNEL_TYPE_COUNT ? set->channels[type] : NULL;
}

void conmon_channels_set_instance_id(conmon_channels *set, const conmon_instance_id *id)
{
    if (!set)
        return;
    // NULL clears the id to all zeros.
    if (id)
        set->instance_id = *id;
    else
        memset(&set->instance_id, 0, sizeof(set->instance_id));
}

void conmon_channels_set_adhoc(conmon_channels *set, int adhoc)
{
    if (set)
        set->adhoc = adhoc ? 1 : 0;
}

int conmon_channels_is_adhoc(const conmon_channels *set)
{
    return set ? (int)set->adhoc : 0;
}

void conmon_channels_set_enabled(conmon_channels *set, int enabled)
{
    for (conmon_channel *channel : set->channels) {
        if (channel)
            conmon_channel_set_enabled(channel, enabled);
    }
}

void conmon_channels_set_channel_enabled(conmon_channels *set, uint16_t type, int enabled)
{
    conmon_channel *channel = conmon_channels_get_channel(set, type);
    if (channel)
        conmon_channel_set_enabled(channel, enabled);
}

aud_error conmon_channels_initialise(conmon_channels *set)
{
    // Recomputed on each call from the channels' current modes.
    set->tx_multicast_needed = 0;
    for (conmon_channel *channel : set->channels) {
        if (channel && cc_info(channel)->multicast_send)
            set->tx_multicast_needed = 1;
    }
    if (!set->tx_multicast_needed)
        return AUD_SUCCESS;
    aud_log *log = set->env ? set->env->log : NULL;
    char message[AUD_ERROR_MESSAGE_SIZE];
    uint16_t count = cc_network_count(set->networks);
    for (uint16_t n = 0; n < count; n++) {
        // Sockets already open are kept, so this can be called again after a partial setup.
        if (set->tx_fd[n] >= 0)
            continue;
        aud_error result = aud_socket_open_dgram(&set->tx_fd[n], AF_INET);
        if (result != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_ERROR, "%s: Error initialising tx multicast socket on interface %d: %s\n",
                           __func__, n, aud_error_message(result, message));
            conmon_channels_close_tx_multicast_sockets(set);
            return result;
        }
        const char *name = set->interfaces[n].name;
        result = aud_socket_bind_to_device(set->tx_fd[n], name);
        // Lacking permission to bind to the device is only a warning, and the socket stays in use.
        if (result == AUD_ERR_ACCES) {
            aud_log_printf(log, AUD_LOG_WARNING,
                           "%s: Error binding to interface for tx multicast socket on interface %d (%s): %s, "
                           "continuing anyway\n",
                           __func__, n, name, aud_error_message(result, message));
        } else if (result != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_ERROR,
                           "%s: Error binding to interface for tx multicast socket on interface %d (%s): %s\n",
                           __func__, n, name, aud_error_message(result, message));
            conmon_channels_close_tx_multicast_sockets(set);
            return result;
        }
        // Loopback follows the set's setting; a failure here is logged but does not stop setup.
        result = aud_socket_set_multicast_loop(set->tx_fd[n], (int)set->loopback);
        if (result != AUD_SUCCESS)
            aud_log_printf(log, AUD_LOG_ERROR, "%s: Error %s multicast loopback for tx multicast socket on network %d: %s\n",
                           __func__, set->loopback ? "enabling" : "disabling", n, aud_error_message(result, message));
    }
    // Interfaces are set now for networks already up; refresh retries the rest.
    conmon_channels_update_tx_multicast_sockets(set);
    return AUD_SUCCESS;
}

void conmon_channels_update_tx_multicast_sockets(conmon_channels *set)
{
    aud_log *log = set->env ? set->env->log : NULL;
    char message[AUD_ERROR_MESSAGE_SIZE];
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: starting\n", __func__);
    uint16_t count = cc_network_count(set->networks);
    for (uint16_t n = 0; n < count; n++) {
        if (set->tx_fd[n] < 0)
            continue;
        // An interface is set once per network until the tx sockets are closed.
        if (set->interface_set[n]) {
            aud_log_printf(log, AUD_LOG_DEBUG, "%s: Already set multicast interface for network %d\n", __func__, n);
            continue;
        }
        const conmon_network *network = &set->networks->networks[n];
        // Networks with no address or a down link are left for a later refresh.
        if (!network->address || !network->link_up) {
            aud_log_printf(log, AUD_LOG_DEBUG, "%s: Not setting multicast interface for network %d: no address or link down\n",
                           __func__, n);
            continue;
        }
        aud_error result = aud_socket_set_multicast_if(set->tx_fd[n], &set->interfaces[n]);
        if (result == AUD_SUCCESS) {
            set->interface_set[n] = 1;
            aud_log_printf(log, AUD_LOG_DEBUG, "%s: Set multicast interface for tx multicast socket on network %d\n",
                           __func__, n);
        } else {
            aud_log_printf(log, AUD_LOG_DEBUG,
                           "%s: Unable to set multicast interface for tx multicast socket on network %d: %s\n", __func__,
                           n, aud_error_message(result, message));
        }
    }
}

void conmon_channels_close_tx_multicast_sockets(conmon_channels *set)
{
    for (int n = 0; n < CONMON_MAX_NETWORKS; n++) {
        // interface_set is cleared with each socket, so a reopened socket gets its interface set
        // again.
        aud_socket_close(&set->tx_fd[n]);
        set->interface_set[n] = 0;
    }
}

void conmon_channels_refresh(conmon_channels *set)
{
    // The tx sockets are updated before the channels refresh their addresses and memberships.
    conmon_channels_update_tx_multicast_sockets(set);
    for (conmon_channel *channel : set->channels) {
        if (channel)
            conmon_channel_refresh(channel);
    }
}

aud_error conmon_channels_process_sockets(conmon_channels *set)
{
    for (conmon_channel *channel : set->channels) {
        if (!channel)
            continue;
        aud_error result = conmon_channel_process_sockets(channel);
        // The first channel that fails stops the loop, and later channels are not read this time.
        if (result != AUD_SUCCESS)
            return result;
    }
    return AUD_SUCCESS;
}

void conmon_channels_add_to_fdset(const conmon_channels *set, conmon_fdset *fdset)
{
    if (!set || !fdset || !fdset->set)
        return;
    for (const conmon_channel *channel : set->channels) {
        if (!channel)
            continue;
        const int fds[] = {channel->fd, channel->alternate_fd};
        for (int fd : fds) {
            if (fd < 0)
                continue;
            FD_SET(fd, fdset->set);
            // nfds ends one past the highest descriptor, as select expects.
            if (fd + 1 > fdset->nfds)
                fdset->nfds = fd + 1;
        }
    }
}
