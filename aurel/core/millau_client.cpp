// Millau client: link to the domain-manager proxy over a unix datagram
// socket; its states, sending, timers and the sockets an application
// drives. See millau_client.h for the states and ownership.

#include "millau_client.h"
#include "millau_client_internal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "aud_log.h"
#include "aud_record.h"
#include "millau_client_record.h"
#include "millau_messages.h"

namespace {

// Used for the client's own socket when the proxy path has no slash.
const char k_default_directory[] = "/var/run/aurel";
// Period of the connection-timeout timer, which retries the hello or the connect while the client
// is not connected.
const aud_utime k_connection_timeout_period = {3, 0};
// Period between keepalive hellos once connected, for custom clients only.
const aud_utime k_keepalive_period = {7, 0};
// Request ids run 1 .. 65535: 0 marks "no request" on the wire.
const uint16_t k_first_request_id = 1;

// Indexed by client type: entries 0 and 1 are both "UNKNOWN", and types past the end also give
// "UNKNOWN".
const char *const k_client_type_names[] = {
    "UNKNOWN", "UNKNOWN", "DSAP", "HOST CPU", "CONFIGD", "ZUVA", "PTP", "CONMON", "USER",
};

// Indexed by state number, so the order here decides which name each state value gets.
const char *const k_state_names[] = {"NO_CONNECTION", "INITIALIZING", "CONNECTING", "CONNECTED"};

aud_event_loop *millau_client_loop(const millau_client_udp *client)
{
    // NULL when the environment has no loop; then the application drives the socket through
    // add_fds and process_fds.
    return client->env ? client->env->loop : NULL;
}

void millau_client_handle_connection_timeout(int cause, aud_timer *timer);
void millau_client_handle_send_keepalive(int cause, aud_timer *timer);

}  // namespace

// ---------------------------------------------------------------------------
// Names

const char *millau_client_type_to_string(uint32_t client_type)
{
    // With the nine entries above, type 8 gives "USER" and type 9 falls through to "UNKNOWN".
    if (client_type < sizeof(k_client_type_names) / sizeof(k_client_type_names[0])) {
        return k_client_type_names[client_type];
    }
    return "UNKNOWN";
}

const char *millau_client_state_to_string(int state)
{
    // Negative or too-large states both give k_unknown_name; there are four known states, 0 to 3.
    if (state >= 0 && state < (int)(sizeof(k_state_names) / sizeof(k_state_names[0]))) {
        return k_state_names[state];
    }
    return k_unknown_name;
}

// ---------------------------------------------------------------------------
// Sending, states and the link to the proxy

aud_error millau_client_send_datagram(millau_client_udp *client, const uint8_t *bytes, size_t length)
{
    aud_log *log = millau_client_log(client);
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: Sending packet of size %d\n", __func__, (int)length);
    // sent goes in as the number of bytes asked for and comes back as the number actually sent.
    size_t sent = length;
    aud_error result = aud_socket_send(client->fd, bytes, &sent);
    if (result != AUD_SUCCESS) {
        return result;
    }
    if (sent < length) {
        // A datagram cut short reaches the proxy as a malformed packet, if at
        // all: the caller must treat it as not sent and try again.
        aud_log_printf(log, AUD_LOG_WARNING, "%s: Unable to send complete message %d/%d\n", __func__, (int)sent,
                       (int)length);
        return AUD_ERR_TRUNCATED;
    }
    return AUD_SUCCESS;
}

namespace {

// With a timer, reschedules it periodically by period and logs the new deadline. Without one,
// stores now plus period in *next, and leaves *next as it was if the clock cannot be read.
void millau_client_schedule(millau_client_udp *client, aud_timer *timer, aud_utime *next, const aud_utime *period,
                            const char *what)
{
    aud_log *log = millau_client_log(client);
    if (timer) {
        aud_timer_schedule_periodic(timer, NULL, period);
        const aud_utime *deadline = aud_timer_get_deadline(timer);
        aud_log_printf(log, AUD_LOG_DEBUG, "%s: finished (updated recurring timer to %lu.%06lu)\n", what,
                       deadline ? (unsigned long)deadline->secs : 0UL,
                       deadline ? (unsigned long)deadline->usecs : 0UL);
        return;
    }
    aud_utime now;
    if (aud_utime_now(&now) == AUD_SUCCESS) {
        *next = aud_utime_add(now, *period);
    }
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: finished (next connection timeout is now %lu.%06lu\n", what,
                   (unsigned long)next->secs, (unsigned long)next->usecs);
}

void millau_client_stop(aud_timer *timer, aud_utime *next)
{
    if (timer) {
        aud_timer_cancel(timer);
    }
    *next = AUD_UTIME_ZERO;
}

}  // namespace

// Does nothing when the state is unchanged. Otherwise it logs, switches, and notifies when asked,
// then resets what belongs to the old state and arms or stops the timers for the new one.
void millau_client_to_state_inner(millau_client_udp *client, int state, bool notify, const char *caller)
{
    int old_state = client->state;
    if (old_state == state) {
        return;
    }
    aud_log *log = millau_client_log(client);
    aud_log_printf(log, AUD_LOG_NOTICE, "%s(%s): %s->%s \n", __func__, caller, millau_client_state_to_string(old_state),
                   millau_client_state_to_string(state));
    client->state = state;
    // The callback runs before the link fields below are cleared, so when leaving CONNECTED it
    // still sees what the ending link reported.
    if (notify && client->state_callback) {
        client->state_callback(client, state);
    }
    // Leaving CONNECTED stops the keepalive and clears the unanswered count and every value the
    // proxy reported for that link.
    if (old_state == MILLAU_CLIENT_STATE_CONNECTED) {
        millau_client_stop(client->keepalive_timer, &client->next_keepalive);
        client->unanswered_keepalives = 0;
        // What the proxy reported belongs to the link that just ended; the
        // next link's first update must be seen as a change again.
        client->reported = 0;
        client->enrolled = false;
        client->ddm_connected = false;
        client->reregister_pending = false;
        client->generation = 0;
        client->update_flags = 0;
        client->interface_policy = 0;
    }
    switch (client->state) {
    // Each entry into INITIALIZING or CONNECTING restarts the 3 s connection timeout, whose
    // handler retries.
    case MILLAU_CLIENT_STATE_INITIALIZING:
    case MILLAU_CLIENT_STATE_CONNECTING:
        millau_client_schedule(client, client->connection_timer, &client->next_connection_timeout,
                               &k_connection_timeout_period, "millau_client_update_connection_timeout");
        break;
    case MILLAU_CLIENT_STATE_CONNECTED:
        millau_client_stop(client->connection_timer, &client->next_connection_timeout);
        aud_log_printf(log, AUD_LOG_DEBUG, "%s: connection_timeout_timer stopped\n", __func__);
        // Only custom clients send keepalives, so only they arm the keepalive timer.
        if (client->config.custom) {
            millau_client_schedule(client, client->keepalive_timer, &client->next_keepalive, &k_keepalive_period,
                                   "millau_client_update_keepalive_send_time");
        }
        break;
    // NO_CONNECTION and any other state stop both timers.
    default:
        millau_client_stop(client->connection_timer, &client->next_connection_timeout);
        millau_client_stop(client->keepalive_timer, &client->next_keepalive);
        break;
    }
}

namespace {

// Builds and sends a hello request. A custom client sends its id count, plus its component id for
// a keepalive or its name for a first hello; any other client sends its client type as the
// component id.
aud_error millau_client_send_hello_msg_internal(millau_client_udp *client, bool keepalive)
{
    aud_log *log = millau_client_log(client);
    ddp_packet packet;
    aud_error result = millau_client_udp_init_request_packet(client, &packet, 0);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Unable to init response packet header %d\n", __func__, result);
        return result;
    }
    ddp_packet_set_proxy_flag(&packet);

    millau_hello_request hello;
    memset(&hello, 0, sizeof(hello));
    hello.keepalive = keepalive;
    if (client->config.custom) {
        hello.custom = true;
        hello.id_count = (uint16_t)client->config.id_count;
        if (keepalive) {
            hello.component_id = client->component_id;
        } else {
            hello.name = client->config.name;
        }
    } else {
        hello.component_id = (uint16_t)client->config.client_type;
    }
    // A new id is taken for every hello, keepalives included, but it is stored in hello_request_id
    // only after the request is added.
    uint16_t request_id = millau_client_next_request_id(client);
    result = millau_msg_add_hello_request(&packet, request_id, &hello);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Unable to add hello request %d\n", __func__, result);
        millau_client_udp_release_tx_packet(client);
        return result;
    }
    client->hello_request_id = request_id;
    result = millau_client_send_datagram(client, packet.buffer, packet.length);
    // The tx packet is released whether or not the send succeeded.
    millau_client_udp_release_tx_packet(client);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Unable to send hello request %d\n", __func__, result);
        // Clearing connected makes the next connection timeout in CONNECTING reconnect the socket
        // instead of saying hello into it again.
        client->connected = false;
    }
    return result;
}

aud_error millau_client_send_hello_msg(millau_client_udp *client)
{
    return millau_client_send_hello_msg_internal(client, false);
}

// Opens and binds the client's own unix datagram socket, makes it non-blocking, and registers it
// with the event loop when there is one.
aud_error millau_client_initialize_socket(millau_client_udp *client)
{
    aud_log *log = millau_client_log(client);
    // An fd of 0 or more means a socket is already open.
    if (client->fd >= 0) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Already initialized\n", __func__);
        return AUD_ERR_ISCONN;
    }
    const char *proxy_path = aud_sockaddr_get_unix_path(&client->config.proxy_address);
    if (!proxy_path || !proxy_path[0]) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error creating unix server address with path '%s': %s\n", __func__,
                       proxy_path ? proxy_path : "", millau_client_error_name(AUD_ERR_INVALIDPARAMETER));
        return AUD_ERR_INVALIDPARAMETER;
    }

    // The client's own socket lives beside the proxy's, so that both sit in
    // the directory the platform reserves for them.
    char directory[sizeof(client->config.proxy_address.addr.un.sun_path)];
    // For "/run/aurel/proxy" the directory is "/run/aurel". For "/proxy" it is "/", and for
    // "proxy" with no slash it is k_default_directory.
    const char *slash = strrchr(proxy_path, '/');
    const char *prefix = "<default>";
    if (slash && slash != proxy_path) {
        size_t length = (size_t)(slash - proxy_path);
        memcpy(directory, proxy_path, length);
        directory[length] = '\0';
        prefix = directory;
    } else if (slash) {
        strcpy(directory, "/");
        prefix = directory;
    } else {
        strcpy(directory, k_default_directory);
    }
    // Sixteen bytes more than the directory for the unique name aud_make_temp_path adds.
    char local_path[sizeof(directory) + 16];
    aud_error result = aud_make_temp_path(directory, local_path, sizeof(local_path));
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error getting unique path with %s prefix: %s\n", __func__, prefix,
                       millau_client_error_name(result));
        return result;
    }
    result = aud_socket_open_unix(&client->fd, AF_UNIX, local_path, &client->local_address);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error creating and binding client socket: %s\n", __func__,
                       millau_client_error_name(result));
        // Removes any file left at the unique path by the failed open or bind.
        unlink(local_path);
        client->fd = -1;
        return result;
    }
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: opened Millau client socket %d\n", __func__, client->fd);

    result = aud_socket_set_blocking(client->fd, 0);
    // A socket left blocking is only warned about; setup carries on.
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_WARNING, "%s: could not make socket %d non-blocking: %s\n", __func__, client->fd,
                       millau_client_error_name(result));
    }

    aud_event_loop *loop = millau_client_loop(client);
    if (!loop) {
        aud_log_printf(log, AUD_LOG_NOTICE, "%s: No event loop in env, assuming application is managing sockets",
                       __func__);
        return AUD_SUCCESS;
    }
    // MUST_NOT_EXIST makes registration fail if the fd is already registered, and then the socket
    // is closed again.
    result = aud_event_loop_set_socket_callback(loop, client->fd, AUD_SOCKET_SET_READ,
                                                millau_client_handle_socket_event, client,
                                                AUD_SOCKET_MODE_MUST_NOT_EXIST);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Could not add Millau socket %d to event loop: %s (%d)", __func__,
                       client->fd, millau_client_error_name(result), result);
        aud_socket_close(&client->fd);
        return result;
    }
    return AUD_SUCCESS;
}

// Requires an open socket. The socket is connected only while connected is false, a hello follows,
// and the state goes to CONNECTING or INITIALIZING with no notification.
aud_error millau_client_connect_internal(millau_client_udp *client)
{
    aud_log *log = millau_client_log(client);
    if (client->fd < 0) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Socket Not initialized\n", __func__);
        return AUD_ERR_NOTINITIALISED;
    }
    if (!client->connected) {
        aud_error result = aud_socket_connect(client->fd, &client->config.proxy_address);
        if (result != AUD_SUCCESS) {
            char local_text[128];
            char proxy_text[128];
            aud_sockaddr_to_address_string(&client->local_address, local_text, sizeof(local_text));
            aud_sockaddr_to_address_string(&client->config.proxy_address, proxy_text, sizeof(proxy_text));
            aud_log_printf(log, AUD_LOG_ERROR, "%s: Error connecting to server socket: %s -> %s", __func__,
                           local_text, proxy_text);
            // INITIALIZING rearms the connection timeout, whose handler calls this again.
            millau_client_to_state(client, MILLAU_CLIENT_STATE_INITIALIZING, false);
            return result;
        }
        client->connected = true;
    }
    aud_error result = millau_client_send_hello_msg(client);
    millau_client_to_state(client,
                           result == AUD_SUCCESS ? MILLAU_CLIENT_STATE_CONNECTING : MILLAU_CLIENT_STATE_INITIALIZING,
                           false);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Client

aud_error millau_client_udp_new(aud_env *env, const millau_client_config *config, millau_client_udp **out)
{
    if (!env || !out || !config) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *out = NULL;
    // calloc starts every field at zero: no timers, no callbacks, nothing reported, empty domain
    // name.
    millau_client_udp *client = (millau_client_udp *)calloc(1, sizeof(*client));
    if (!client) {
        return AUD_ERR_NOMEMORY;
    }
    client->ops.connect = millau_client_udp_connect;
    client->ops.disconnect = millau_client_udp_disconnect;
    client->ops.is_connected = millau_client_udp_is_connected;
    client->ops.send_message = millau_client_udp_send_message;
    client->ops.send_response = millau_client_udp_send_response;
    client->ops.init_request_packet = millau_client_udp_init_request_packet;
    client->ops.init_response_packet = millau_client_udp_init_response_packet;
    client->ops.set_packet_callback = millau_client_udp_set_packet_callback;
    client->ops.send_raw = millau_client_udp_send_raw;
    client->ops.release_tx_packet = millau_client_udp_release_tx_packet;
    client->env = env;
    client->config = *config;
    client->fd = -1;
    client->state = MILLAU_CLIENT_STATE_NO_CONNECTION;
    client->request_sequence = k_first_request_id;
    // A non-custom client's component id is its client type; a custom client's stays 0 here.
    if (!config->custom) {
        client->component_id = (uint16_t)config->client_type;
    }

    aud_event_loop *loop = env->loop;
    // No timers are made without a loop or with no_timers set, so nothing retries or sends
    // keepalives on its own.
    if (loop && !config->no_timers) {
        aud_error result = AUD_SUCCESS;
        if (config->custom) {
            result = aud_timer_new(loop, millau_client_handle_send_keepalive, client, &client->keepalive_timer);
            if (result == AUD_SUCCESS) {
                aud_timer_set_label(client->keepalive_timer, "millau_client_udp_new", "keepalive send");
            }
        }
        if (result == AUD_SUCCESS) {
            result = aud_timer_new(loop, millau_client_handle_connection_timeout, client, &client->connection_timer);
            if (result == AUD_SUCCESS) {
                aud_timer_set_label(client->connection_timer, "millau_client_udp_new", "connection timeout");
            }
        }
        // The connection timer is made last, so only a keepalive timer can exist to free on
        // failure.
        if (result != AUD_SUCCESS) {
            if (client->keepalive_timer) {
                aud_timer_free(client->keepalive_timer);
            }
            free(client);
            return result;
        }
    }
    *out = client;
    return AUD_SUCCESS;
}

aud_error millau_client_free(millau_client_udp *client)
{
    if (!client) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Disconnecting first closes the socket, removes its loop callback and stops both timers
    // before they are freed.
    millau_client_udp_disconnect(client);
    if (client->keepalive_timer) {
        aud_timer_free(client->keepalive_timer);
    }
    if (client->connection_timer) {
        aud_timer_free(client->connection_timer);
    }
    free(client);
    return AUD_SUCCESS;
}

const millau_client_ops *millau_client_get_ops(const millau_client_udp *client)
{
    return client ? &client->ops : NULL;
}

aud_error millau_client_udp_connect(millau_client_udp *client)
{
    if (!client) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Only a client in NO_CONNECTION may connect; after a disconnect it can connect again.
    if (client->state != MILLAU_CLIENT_STATE_NO_CONNECTION) {
        aud_log_printf(millau_client_log(client), AUD_LOG_ERROR, "%s: Invalid state (Already connecting / connected)",
                       __func__);
        return AUD_ERR_INVALIDSTATE;
    }
    aud_error result = millau_client_initialize_socket(client);
    if (result == AUD_SUCCESS) {
        // A proxy that is not there yet is not an error: the connection
        // timeout keeps trying.
        millau_client_connect_internal(client);
    }
    // Only the socket setup's result is returned; a failed first hello still gives AUD_SUCCESS.
    return result;
}

aud_error millau_client_udp_disconnect(millau_client_udp *client)
{
    if (!client) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_log_printf(millau_client_log(client), AUD_LOG_INFO, "%s: disconnecting", __func__);
    aud_event_loop *loop = millau_client_loop(client);
    // The loop callback is removed before the fd is closed, while the fd still names this socket.
    if (client->fd >= 0 && loop) {
        aud_event_loop_set_socket_callback(loop, client->fd, AUD_SOCKET_SET_READ, NULL, NULL,
                                           AUD_SOCKET_MODE_DONT_CARE);
    }
    client->connected = false;
    aud_socket_close(&client->fd);
    // Going to NO_CONNECTION stops both timers, with no state callback.
    millau_client_to_state(client, MILLAU_CLIENT_STATE_NO_CONNECTION, false);
    return AUD_SUCCESS;
}

bool millau_client_udp_is_connected(const millau_client_udp *client)
{
    // Being CONNECTED is not enough: the proxy must also have reported enrolment.
    return client && client->state == MILLAU_CLIENT_STATE_CONNECTED && (client->reported & MILLAU_REPORTED_ENROLMENT);
}

aud_error millau_client_udp_init_request_packet(millau_client_udp *client, ddp_packet *packet, size_t extra)
{
    if (!client || !packet) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Request and response packets share tx_buffer, and initialising either wipes any packet still
    // being built in it.
    memset(client->tx_buffer, 0, sizeof(client->tx_buffer));
    aud_error result = ddp_packet_init_with_addresses(packet, client->tx_buffer, k_millau_ddm_packet_max, extra);
    if (result == AUD_SUCCESS) {
        client->tx_packet = packet;
    }
    return result;
}

aud_error millau_client_udp_init_response_packet(millau_client_udp *client, ddp_packet *packet)
{
    if (!client || !packet) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // A response can be started only while a received request is held in rx_request.
    if (!client->rx_request) {
        return AUD_ERR_INVALIDSTATE;
    }
    ddp_address_extensions received;
    // The request's address extensions are handed to the response when they can be read, and NULL
    // otherwise.
    bool have_addresses = ddp_read_address_extensions(client->rx_request, &received) == AUD_SUCCESS;
    memset(client->tx_buffer, 0, sizeof(client->tx_buffer));
    aud_error result = ddp_packet_init_response_to(packet, client->tx_buffer, k_millau_ddm_packet_max, 0,
                                                   have_addresses ? &received : NULL);
    if (result == AUD_SUCCESS) {
        client->tx_packet = packet;
    }
    return result;
}

aud_error millau_client_udp_send_message(millau_client_udp *client, ddp_packet *packet, uint16_t destination_id)
{
    if (!client || !packet || !packet->buffer) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_log *log = millau_client_log(client);
    if (ddp_packet_get_kind(packet) == DDP_PACKET_KIND_NONE) {
        return AUD_ERR_INVALIDDATA;
    }
    // The destination is added before the size check, so its bytes count against the limit.
    aud_error result = ddp_packet_add_addresses(packet, 0, destination_id, 0, 0);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: failed to set destination to %u: %s (%d)", __func__,
                       (unsigned)destination_id, millau_client_error_name(result), result);
        return result;
    }
    bool to_ddm = destination_id == k_millau_component_ddm;
    // Packets to the DDM component get k_millau_ddm_packet_max, and all others
    // k_millau_local_packet_max.
    unsigned limit = to_ddm ? k_millau_ddm_packet_max : k_millau_local_packet_max;
    if (packet->length > limit) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: packet to %s: length %u exceeded %u\n", "check_packet_size",
                       to_ddm ? "DDM" : "Local", (unsigned)packet->length, limit);
        return AUD_ERR_INVALIDPARAMETER;
    }
    result = millau_client_send_datagram(client, packet->buffer, packet->length);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: send failed %u (%s)", __func__, (unsigned)result,
                       millau_client_error_name(result));
    }
    return result;
}

aud_error millau_client_udp_send_response(millau_client_udp *client, ddp_packet *packet)
{
    if (!client || !packet || !packet->buffer) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_error result = millau_client_send_datagram(client, packet->buffer, packet->length);
    if (result != AUD_SUCCESS) {
        aud_log_printf(millau_client_log(client), AUD_LOG_ERROR, "%s: send failed %u (%s)\n", __func__,
                       (unsigned)result, millau_client_error_name(result));
    }
    return result;
}

aud_error millau_client_udp_send_raw(millau_client_udp *client, const uint8_t *bytes, size_t length)
{
    // An empty datagram is refused as an invalid parameter.
    if (!client || !bytes || !length) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return millau_client_send_datagram(client, bytes, length);
}

void millau_client_udp_release_tx_packet(millau_client_udp *client)
{
    if (client) {
        client->tx_packet = NULL;
    }
}

aud_error millau_client_udp_set_packet_callback(millau_client_udp *client, millau_client_packet_callback callback)
{
    return aud_record_set(client, &millau_client_udp::packet_callback, callback);
}

aud_error millau_client_udp_set_state_callback(millau_client_udp *client, millau_client_state_callback callback)
{
    return aud_record_set(client, &millau_client_udp::state_callback, callback);
}

aud_error millau_client_udp_set_event_flags_callback(millau_client_udp *client,
                                                     millau_client_event_flags_callback callback)
{
    return aud_record_set(client, &millau_client_udp::event_flags_callback, callback);
}

aud_error millau_client_udp_set_context(millau_client_udp *client, void *context)
{
    return aud_record_set(client, &millau_client_udp::context, context);
}

void *millau_client_udp_get_context(const millau_client_udp *client)
{
    return client ? client->context : NULL;
}

int millau_client_udp_get_state(const millau_client_udp *client)
{
    return client ? client->state : MILLAU_CLIENT_STATE_NO_CONNECTION;
}

bool millau_client_udp_is_enrolled(const millau_client_udp *client)
{
    return client && client->enrolled;
}

bool millau_client_udp_is_ddm_connected(const millau_client_udp *client)
{
    return client && client->ddm_connected;
}

uint8_t millau_client_udp_get_reported_flags(const millau_client_udp *client)
{
    return client ? client->reported : 0;
}

uint8_t millau_client_udp_get_local_access_policy(const millau_client_udp *client)
{
    return client ? client->local_access_policy : 0;
}

uint8_t millau_client_udp_get_remote_access_level(const millau_client_udp *client)
{
    return client ? client->remote_access_level : 0;
}

uint32_t millau_client_udp_get_interface_policy(const millau_client_udp *client)
{
    return client ? client->interface_policy : 0;
}

const uint8_t *millau_client_udp_get_domain_id(const millau_client_udp *client)
{
    return client ? client->domain_id : NULL;
}

const char *millau_client_udp_get_domain_name(const millau_client_udp *client)
{
    // An empty domain name is reported as NULL rather than "".
    return client && client->domain_name[0] ? client->domain_name : NULL;
}

const uint8_t *millau_client_udp_get_peer_group_id(const millau_client_udp *client)
{
    return client ? client->peer_group_id : NULL;
}

uint16_t millau_client_udp_get_component_id(const millau_client_udp *client)
{
    return client ? client->component_id : 0;
}

uint16_t millau_client_udp_get_granted_id_count(const millau_client_udp *client)
{
    return client ? client->granted_count : 0;
}

uint16_t millau_request_id_next(uint16_t *sequence)
{
    // Returns the current value and advances it, never handing out 0. A sequence of 0 returns 1
    // and leaves 2; a sequence of 65535 returns 65535 and wraps to 1.
    uint16_t id = *sequence;
    if (id == 0) {
        id = k_first_request_id;
    }
    *sequence = (uint16_t)(id + 1);
    if (*sequence == 0) {
        *sequence = k_first_request_id;
    }
    return id;
}

uint16_t millau_client_next_request_id(millau_client_udp *client)
{
    // A NULL client gets 0, the "no request" id.
    return client ? millau_request_id_next(&client->request_sequence) : 0;
}

namespace {

// ---------------------------------------------------------------------------
// Timers

void millau_client_handle_connection_timeout(int, aud_timer *timer)
{
    millau_client_udp *client = (millau_client_udp *)aud_timer_get_context(timer);
    aud_log *log = millau_client_log(client);
    aud_log_printf(log, AUD_LOG_INFO, "%s: connection timed out\n", __func__);
    // CONNECTED cancels this timer. CONNECTING repeats the hello, or reconnects if a failed send
    // cleared connected, and any other state reconnects.
    switch (client->state) {
    case MILLAU_CLIENT_STATE_CONNECTED:
        aud_timer_cancel(timer);
        break;
    case MILLAU_CLIENT_STATE_CONNECTING:
        // A failed hello has dropped the socket's connection (a proxy that
        // went away and came back): connect again rather than saying hello
        // into a socket that can no longer reach it.
        if (client->connected) {
            millau_client_send_hello_msg(client);
        } else if (millau_client_connect_internal(client) != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_INFO, "%s: Error\n", __func__);
        }
        break;
    default:
        if (millau_client_connect_internal(client) != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_INFO, "%s: Error\n", __func__);
        }
        break;
    }
}

void millau_client_handle_send_keepalive(int, aud_timer *timer)
{
    millau_client_udp *client = (millau_client_udp *)aud_timer_get_context(timer);
    aud_log *log = millau_client_log(client);
    // After k_millau_unanswered_keepalive_limit keepalives without an answer, the client drops to
    // CONNECTING, which stops the keepalive, resets the count and arms the connection timeout.
    if (client->unanswered_keepalives >= k_millau_unanswered_keepalive_limit) {
        millau_client_to_state(client, MILLAU_CLIENT_STATE_CONNECTING, true);
        return;
    }
    // A wrong state is only logged; the keepalive is still sent.
    if (client->state != MILLAU_CLIENT_STATE_CONNECTED) {
        aud_log_printf(log, AUD_LOG_WARNING, "%s: Fired in incorrect state\n", __func__);
    }
    if (millau_client_send_hello_msg_internal(client, true) != AUD_SUCCESS) {
        // A failed send goes to INITIALIZING, which also stops the keepalive and arms the
        // connection timeout.
        millau_client_to_state(client, MILLAU_CLIENT_STATE_INITIALIZING, true);
        return;
    }
    // Counted only after a successful send.
    client->unanswered_keepalives++;
}

}  // namespace

// ---------------------------------------------------------------------------
// Application-managed sockets

aud_error millau_client_udp_add_fds(millau_client_udp *client, aud_runtime_fdsets *fdsets)
{
    if (!client || !fdsets) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (client->fd < 0) {
        return AUD_ERR_NOTINITIALISED;
    }
    // Adds the socket for reading only.
    return aud_runtime_fdsets_add(fdsets, AUD_SOCKET_SET_READ, client->fd);
}

aud_error millau_client_udp_process_fds(millau_client_udp *client, aud_runtime_fdsets *fdsets,
                                        aud_utime *next_timeout)
{
    if (!client || !fdsets) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_error result = AUD_SUCCESS;
    // The socket is processed only when it is open and the caller's sets mark it readable.
    if (client->fd >= 0 && aud_runtime_fdsets_is_set(fdsets, AUD_SOCKET_SET_READ, client->fd)) {
        result = millau_client_udp_process_sockets_internal(client);
    }
    // next_timeout is set to zero whenever the caller asks for it.
    if (next_timeout) {
        *next_timeout = AUD_UTIME_ZERO;
    }
    return result;
}
