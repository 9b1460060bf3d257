// The local IPC link to the conmon server.

#include "conmon_client_local.h"

#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "aud_text.h"

// The state of one link to the server: the socket, the connection state, the timers or polled
// deadlines of the automatic mode, and the one request the link sends for itself (a Connect or a
// keepalive), which is kept apart from the client's request slots.
struct conmon_client_local {
    aud_env *env;
    conmon_client_local_host host;
    // Set by conmon_client_local_auto_connect and cleared by conmon_client_local_disconnect. It
    // decides whether timers are armed, whether a failure leads to a reconnect, and whether the
    // own request's callback is run.
    uint32_t auto_connect;
    // -1 while closed; ccl_open_socket sets it only after the socket is bound and connected.
    int fd;
    // One of the CONMON_CLIENT_LOCAL_ states, which also index k_state_names.
    int state;
    // Why the link is not up: the last failed attempt or the loss of the
    // link, AUD_SUCCESS while connected. Only the application reads it, to
    // say what it is waiting for.
    aud_error link_error;
    // The next sequence number ccl_send hands out. It never hands out 0.
    uint16_t seqnum;
    // Taken from the Connect response. The CONMON_SERVER_FLAG_NO_RESPONSE bit lets requests that
    // nobody waits on ask for no answer.
    uint16_t server_flags;
    aud_utime keepalive_deadline;   // without an event loop only
    aud_utime connection_deadline;  // without an event loop only
    aud_timer *keepalive_timer;     // with an event loop only
    aud_timer *connection_timer;
    // The intervals of the current state, zero where that state runs no timer. Only ccl_to_state
    // sets them, and ccl_arm reads them.
    aud_utime keepalive_interval;
    aud_utime connection_interval;
    // The intervals per state, copied into the two fields above on each state change in the
    // automatic mode.
    conmon_client_local_intervals intervals;
    conmon_request own;  // the pending Connect or keepalive
    // Holds the Connect or keepalive message, so the own request's bytes outlive the call that
    // sent them.
    uint8_t buffer[CONMON_IPC_HEADER_SIZE + CONMON_DEVICE_NAME_SIZE + 2];
};

namespace {

// Intervals of the automatic mode, in seconds.
const int32_t k_reconnect_interval = 5;
const int32_t k_connecting_interval = 2;
const int32_t k_connected_interval = 10;
const int32_t k_keepalive_interval = 3;

// Indexed by the state value in conmon_client_local_state_name, so the order must follow the state
// numbering.
const char *const k_state_names[] = {"NO_CONNECTION", "CONNECTING", "CONNECTED", "RECONNECT_PENDING"};

aud_log *ccl_log(const conmon_client_local *part)
{
    return part->env ? part->env->log : NULL;
}

// NULL without an environment or loop. The code then keeps deadlines for the application to poll
// instead of timers.
aud_event_loop *ccl_loop(const conmon_client_local *part)
{
    return part->env ? part->env->loop : NULL;
}

const char *ccl_name(const conmon_client_local *part)
{
    return part->host.config ? part->host.config->name : "conmon";
}

// A zero time means "not set", both for deadlines and for intervals.
int ccl_is_set(const aud_utime *t)
{
    return t->secs != 0 || t->usecs != 0;
}

void ccl_clear_own(conmon_client_local *part)
{
    memset(&part->own, 0, sizeof(part->own));
}

// Clears the own slot first, so that a callback that connects again finds
// it free, then runs the callback (manual mode with notification only).
void ccl_complete_pending(conmon_client_local *part, aud_error result, int notify)
{
    // Taken before the clear, which zeroes the callback.
    conmon_request_callback callback = part->own.callback;
    int was_in_use = part->own.in_use != 0;
    ccl_clear_own(part);
    if (was_in_use && !part->auto_connect && notify && callback)
        callback(part->host.client, &part->own, result);
}

// Gives a message whose header sequence number is 0 the next number, and leaves a preset number as
// it is. From a fresh part the first message gets 1 and the counter becomes 2; after 65535 the
// counter wraps to 0, and the next send gives 1 again, so 0 is skipped.
aud_error ccl_send(conmon_client_local *part, uint8_t *message)
{
    // AUD_ERR_NOTCONN here is one of the results ccl_send_found_no_server treats as a dead server.
    if (part->fd < 0)
        return AUD_ERR_NOTCONN;
    if (conmon_ipc_get_seqnum(message) == 0) {
        uint16_t seqnum;
        if (part->seqnum == 0) {
            seqnum = 1;
            part->seqnum = 2;
        } else {
            seqnum = part->seqnum++;
        }
        conmon_ipc_set_seqnum(message, seqnum);
    }
    // The length comes from the message's own header, not from the buffer's size.
    size_t length = conmon_ipc_get_size(message);
    return aud_socket_send(part->fd, message, &length);
}

// Arms the timer or deadline for one interval from now. With a loop the timer is periodic: an
// interval of 3 s at now = 100.0 fires at 103.0, 106.0 and so on. Without a loop it sets a
// one-shot deadline, which conmon_client_local_process_actions clears when it is reached. In the
// manual mode, or with a zero interval, nothing is armed.
void ccl_arm(conmon_client_local *part, aud_timer *timer, aud_utime *deadline, const aud_utime *interval,
             const char *what)
{
    if (!part->auto_connect) {
        aud_log_printf(ccl_log(part), AUD_LOG_DEBUG, "%s: finished (manually connected)\n", what);
        return;
    }
    if (!ccl_is_set(interval)) {
        aud_log_printf(ccl_log(part), AUD_LOG_DEBUG, "%s: finished (no timeout interval)\n", what);
        return;
    }
    aud_utime now;
    aud_utime_now(&now);
    aud_utime first = aud_utime_add(now, *interval);
    if (timer) {
        aud_timer_schedule_periodic(timer, &first, interval);
        aud_log_printf(ccl_log(part), AUD_LOG_DEBUG, "%s: finished (updated recurring timer to %lu.%06lu)\n", what,
                       (unsigned long)first.secs, (unsigned long)first.usecs);
    } else {
        *deadline = first;
        aud_log_printf(ccl_log(part), AUD_LOG_DEBUG, "%s: finished (next connection timeout is now %lu.%06lu\n",
                       what, (unsigned long)first.secs, (unsigned long)first.usecs);
    }
}

// Changing to the current state does nothing, not even a notification. In the manual mode only the
// state changes, and link_changed is called (with 0) only on reaching CONNECTED, whatever notify
// says. In the automatic mode both timers are first cancelled and zeroed, so that nothing of the
// old state fires in the new one. Then the new state's intervals are armed, and link_changed gets
// 1 when notify is set.
void ccl_to_state(conmon_client_local *part, int state, int notify, const char *caller, const char *reason)
{
    if (part->state == state)
        return;
    aud_log_printf(ccl_log(part), AUD_LOG_INFO, "%s(%s): %s->%s (%s)\n", ccl_name(part), caller,
                   conmon_client_local_state_name(part->state), conmon_client_local_state_name(state),
                   reason ? reason : "???");
    if (!part->auto_connect) {
        part->state = state;
        if (state == CONMON_CLIENT_LOCAL_CONNECTED && part->host.link_changed)
            part->host.link_changed(part->host.client, 0);
        return;
    }
    if (part->keepalive_timer)
        aud_timer_cancel(part->keepalive_timer);
    if (part->connection_timer)
        aud_timer_cancel(part->connection_timer);
    part->keepalive_deadline = AUD_UTIME_ZERO;
    part->connection_deadline = AUD_UTIME_ZERO;
    part->keepalive_interval = AUD_UTIME_ZERO;
    part->connection_interval = AUD_UTIME_ZERO;
    part->state = state;
    switch (state) {
    case CONMON_CLIENT_LOCAL_RECONNECT_PENDING:
        part->connection_interval = part->intervals.reconnect;
        break;
    case CONMON_CLIENT_LOCAL_CONNECTING:
        part->connection_interval = part->intervals.connecting;
        break;
    case CONMON_CLIENT_LOCAL_CONNECTED:
        part->connection_interval = part->intervals.connected;
        part->keepalive_interval = part->intervals.keepalive;
        break;
    default:
        break;
    }
    // NO_CONNECTION, or a zero interval from conmon_client_local_set_intervals, leaves the link
    // with no timer at all.
    if (ccl_is_set(&part->connection_interval))
        conmon_client_local_update_connection_timeout(part);
    if (ccl_is_set(&part->keepalive_interval))
        conmon_client_local_update_keepalive_send_time(part);
    if (notify && part->host.link_changed)
        part->host.link_changed(part->host.client, 1);
}

// The socket is taken out of the event loop before it is closed, so the loop keeps no read
// callback for a descriptor number the system may hand out again.
void ccl_close_socket(conmon_client_local *part, int notify)
{
    if (part->fd < 0)
        return;
    if (ccl_loop(part))
        aud_event_loop_set_socket_callback(ccl_loop(part), part->fd, AUD_SOCKET_SET_READ, NULL, NULL,
                                           AUD_SOCKET_MODE_DONT_CARE);
    aud_socket_close(&part->fd);
    if (notify && part->host.sockets_changed)
        part->host.sockets_changed(part->host.client);
}

// Drops the link, optionally telling the server with a DISCONNECT first. link_error changes only
// on a failure, so a plain disconnect keeps the last reason. In the manual mode the state changes
// before the pending callback runs, so that callback sees NO_CONNECTION and may call
// conmon_client_local_connect again. In the automatic mode the callback is not run, and the link
// goes to RECONNECT_PENDING.
void ccl_disconnect_inner(conmon_client_local *part, int send_disconnect, aud_error result, int notify)
{
    if (result != AUD_SUCCESS)
        part->link_error = result;
    if (part->fd >= 0) {
        if (send_disconnect) {
            uint8_t message[CONMON_IPC_HEADER_SIZE];
            // The DISCONNECT carries sequence number 0, so ccl_send numbers it.
            uint16_t version = part->host.config ? part->host.config->ipc_version : (uint16_t)CONMON_IPC_VERSION;
            conmon_ipc_header_init(message, sizeof(message), version, 0, CONMON_IPC_OPCODE_DISCONNECT,
                                   CONMON_IPC_STATUS_REQUEST);
            ccl_send(part, message);
        }
        ccl_close_socket(part, notify);
    }
    // Called even when no socket was open, so the host always drops what it kept about the
    // connection.
    if (part->host.reset_connection)
        part->host.reset_connection(part->host.client);
    if (part->auto_connect) {
        ccl_complete_pending(part, result, notify);
        ccl_to_state(part, CONMON_CLIENT_LOCAL_RECONNECT_PENDING, notify, __func__, "auto-connection disconnected");
    } else {
        ccl_to_state(part, CONMON_CLIENT_LOCAL_NO_CONNECTION, notify, __func__, "manual connection disconnected");
        ccl_complete_pending(part, result, notify);
    }
}

// An automatic attempt that came to nothing. Its socket goes as well: the
// reconnect opens a fresh one, and would refuse itself as already connected
// for as long as this one stayed open. What was sent on it can no longer be
// answered, so it is given back as for a link that went down.
void ccl_auto_attempt_failed(conmon_client_local *part, aud_error result, const char *caller)
{
    part->link_error = result;
    ccl_close_socket(part, 1);
    if (part->host.reset_connection)
        part->host.reset_connection(part->host.client);
    ccl_complete_pending(part, result, 1);
    ccl_to_state(part, CONMON_CLIENT_LOCAL_RECONNECT_PENDING, 1, caller, "auto-connection failed");
}

// A non-zero cause is not a readiness event and is ignored. Reading is left to the host's
// socket_readable.
aud_error ccl_handle_socket_event(int cause, int fd, int set, void *context)
{
    conmon_client_local *part = (conmon_client_local *)context;
    if (cause != 0)
        return AUD_SUCCESS;
    if (set == AUD_SOCKET_SET_READ) {
        if (part->host.socket_readable)
            part->host.socket_readable(part->host.client);
        return AUD_SUCCESS;
    }
    aud_log_printf(ccl_log(part), AUD_LOG_ERROR, "%s: unhandled event type %u for socket %d\n", ccl_name(part),
                   (unsigned int)set, fd);
    return AUD_SUCCESS;
}

// Only one own request can be pending, so a Connect is refused while a Connect or keepalive waits.
// The own slot is filled only after a successful send; a failure leaves it free. The automatic
// mode tells the server through the Connect's flag that keepalives will come.
aud_error ccl_send_connect(conmon_client_local *part, conmon_request_callback callback)
{
    if (part->own.in_use)
        return AUD_ERR_INVALIDSTATE;
    const conmon_client_config *config = part->host.config;
    aud_error result = conmon_ipc_connect_init(part->buffer, sizeof(part->buffer), config->ipc_version, 0,
                                               config->name,
                                               part->auto_connect ? CONMON_CLIENT_LOCAL_AUTO_KEEPALIVE : 0);
    if (result == AUD_SUCCESS)
        result = ccl_send(part, part->buffer);
    if (result != AUD_SUCCESS)
        return result;
    // While CONNECTING the keepalive interval is zero, so this arms nothing there.
    conmon_client_local_update_keepalive_send_time(part);
    part->own.in_use = 1;
    part->own.kind = CONMON_REQUEST_KIND_LOCAL;
    part->own.seqnum = conmon_ipc_get_seqnum(part->buffer);
    part->own.opcode = CONMON_IPC_OPCODE_CONNECT;
    part->own.callback = callback;
    return AUD_SUCCESS;
}

// Binds a local unix socket at a fresh unique path in the server socket's directory, connects it
// to the server's path, and sends the Connect. For a server path of "/a/b/sock" the local path is
// made in "/a/b". A path with no '/' has no directory and fails with AUD_ERR_SYSTEM. The socket is
// non-blocking.
aud_error ccl_open_socket(conmon_client_local *part, conmon_request_callback callback, int notify)
{
    aud_log *log = ccl_log(part);
    const char *name = ccl_name(part);
    if (part->fd >= 0) {
        aud_log_printf(log, AUD_LOG_WARNING, "%s: Already connected", name);
        return AUD_ERR_ISCONN;
    }
    const aud_sockaddr *server = &part->host.config->server_address;
    const char *path = aud_sockaddr_get_unix_path(server);
    if (!path || !path[0]) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: unable to get sock path\n", name);
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (strlen(path) > AUD_SOCKADDR_UNIX_PATH_MAX) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: sock path is too long\n", name);
        return AUD_ERR_INVALIDPARAMETER;
    }
    char directory[AUD_SOCKADDR_UNIX_PATH_MAX + 1];
    aud_strlcpy(directory, path, sizeof(directory));
    // dirname may change its argument, hence the copy.
    const char *dir = strchr(directory, '/') ? dirname(directory) : NULL;
    if (!dir) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: unable to get directory for path '%s': %s (%d)\n", name, path,
                       aud_error_get_name(AUD_ERR_SYSTEM), AUD_ERR_SYSTEM);
        return AUD_ERR_SYSTEM;
    }
    char local_path[AUD_SOCKADDR_UNIX_PATH_MAX + 1];
    aud_error result = aud_make_temp_path(dir, local_path, sizeof(local_path));
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: unable to get unique path in directory '%s': %d\n", name, dir, result);
        return result;
    }
    char message[AUD_ERROR_MESSAGE_SIZE];
    aud_sockaddr local;
    result = aud_sockaddr_set_unix(&local, local_path);
    if (result != AUD_SUCCESS) {
        unlink(local_path);
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error creating unix local address with path '%s': %s\n", name,
                       local_path, aud_error_message(result, message));
        return result;
    }
    int fd = -1;
    result = aud_socket_open_bound(&fd, &local);
    if (result != AUD_SUCCESS) {
        unlink(local_path);  // the placeholder of the unique path
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error creating and binding client socket: %s\n", name,
                       aud_error_message(result, message));
        return result;
    }
    result = aud_socket_connect(fd, server);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error connecting to server socket: %s", name,
                       aud_error_message(result, message));
        aud_socket_close(&fd);
        return result;
    }
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: opened conmon client socket %d", name, fd);
    if (aud_socket_set_blocking(fd, 0) != AUD_SUCCESS)
        aud_log_printf(log, AUD_LOG_WARNING, "%s: Could not set conmon socket %d to blocking", name, fd);
    part->fd = fd;
    if (ccl_loop(part)) {
        // AUD_SOCKET_MODE_MUST_NOT_EXIST makes registration fail if the descriptor already has a
        // callback in the loop.
        result = aud_event_loop_set_socket_callback(ccl_loop(part), fd, AUD_SOCKET_SET_READ, ccl_handle_socket_event,
                                                    part, AUD_SOCKET_MODE_MUST_NOT_EXIST);
        if (result != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_WARNING, "%s: Could not add ConMon socket %d to event loop: %s (%d)", name, fd,
                           aud_error_get_name(result), result);
            aud_socket_close(&part->fd);
            return result;
        }
    } else {
        aud_log_printf(log, AUD_LOG_NOTICE, "%s: No event loop in env, assuming application is managing sockets",
                       name);
        // Without a loop the application polls the sockets itself and must learn that there is a
        // new one.
        if (notify && part->host.sockets_changed)
            part->host.sockets_changed(part->host.client);
    }
    // A Connect that cannot be sent closes the socket, so no half-open link stays behind.
    result = ccl_send_connect(part, callback);
    if (result != AUD_SUCCESS)
        ccl_close_socket(part, notify);
    return result;
}

// The host's pre_connect hook can refuse the attempt. An unset server address is filled with
// CONMON_SERVER_PATH in the shared config, so later attempts reuse it. Only a socket that is open
// and has sent its Connect moves the state to CONNECTING; on failure the state stays as it was and
// only link_error records why.
aud_error ccl_connect_inner(conmon_client_local *part, conmon_request_callback callback, int notify)
{
    if (part->host.pre_connect) {
        aud_error result = part->host.pre_connect(part->host.client);
        if (result != AUD_SUCCESS)
            return result;
    }
    conmon_client_config *config = part->host.config;
    if (config->server_address.addr.sa.sa_family == 0) {
        aud_error result = aud_sockaddr_set_unix(&config->server_address, CONMON_SERVER_PATH);
        if (result != AUD_SUCCESS) {
            char message[AUD_ERROR_MESSAGE_SIZE];
            aud_log_printf(ccl_log(part), AUD_LOG_ERROR,
                           "%s: Error creating unix server address with path '%s': %s\n", ccl_name(part),
                           CONMON_SERVER_PATH, aud_error_message(result, message));
            return result;
        }
    }
    aud_error result = ccl_open_socket(part, callback, notify);
    if (result != AUD_SUCCESS) {
        part->link_error = result;
        return result;
    }
    ccl_to_state(part, CONMON_CLIENT_LOCAL_CONNECTING, notify, __func__, "Connecting");
    return AUD_SUCCESS;
}

// A connected datagram socket learns that its server's socket is gone only
// when it sends: the first send after that is refused, later ones find no
// peer. Either means the server died, so an automatic link goes down at
// once instead of waiting out the connection timeout.
int ccl_send_found_no_server(aud_error result)
{
    return result == AUD_ERR_CONNREFUSED || result == AUD_ERR_CONNRESET || result == AUD_ERR_NOTCONN;
}

// The previous keepalive is dropped unanswered rather than blocking this one. A send error that
// shows the server is gone takes an automatic link down at once. Other errors are ignored, and the
// own slot stays free; with a loop the periodic timer tries again.
void ccl_send_keepalive(conmon_client_local *part)
{
    ccl_clear_own(part);
    uint16_t version = part->host.config->ipc_version;
    conmon_ipc_header_init(part->buffer, sizeof(part->buffer), version, 0, CONMON_IPC_OPCODE_NULL,
                           CONMON_IPC_STATUS_REQUEST);
    aud_error result = ccl_send(part, part->buffer);
    if (result != AUD_SUCCESS) {
        if (part->auto_connect && ccl_send_found_no_server(result))
            ccl_disconnect_inner(part, 0, result, 1);
        return;
    }
    conmon_client_local_update_keepalive_send_time(part);
    part->own.in_use = 1;
    part->own.kind = CONMON_REQUEST_KIND_LOCAL;
    part->own.seqnum = conmon_ipc_get_seqnum(part->buffer);
    part->own.opcode = CONMON_IPC_OPCODE_NULL;
}

// Keepalives go out only while CONNECTED; a timer or deadline left over from another state does
// nothing.
void ccl_keepalive_due(conmon_client_local *part)
{
    if (part->state != CONMON_CLIENT_LOCAL_CONNECTED) {
        aud_log_printf(ccl_log(part), AUD_LOG_DEBUG, "%s: finished (not connected)\n", __func__);
        return;
    }
    aud_log_printf(ccl_log(part), AUD_LOG_DEBUG, "%s: sending keepalive\n", __func__);
    ccl_send_keepalive(part);
}

// In CONNECTING or CONNECTED, a timeout means the server did not answer in time. The link is
// dropped with a DISCONNECT and AUD_ERR_TIMEDOUT, which in the automatic mode leads to
// RECONNECT_PENDING. In RECONNECT_PENDING the timeout starts the next attempt; when it succeeds,
// the move to CONNECTING arms the connecting interval.
void ccl_process_connection_timeout(conmon_client_local *part)
{
    switch (part->state) {
    case CONMON_CLIENT_LOCAL_CONNECTING:
    case CONMON_CLIENT_LOCAL_CONNECTED:
        ccl_disconnect_inner(part, 1, AUD_ERR_TIMEDOUT, 1);
        break;
    case CONMON_CLIENT_LOCAL_RECONNECT_PENDING:
        // A failure leaves the state as it is; the periodic timer (or the
        // deadline) tries again.
        if (ccl_connect_inner(part, NULL, 1) != AUD_SUCCESS && !part->connection_timer)
            conmon_client_local_update_connection_timeout(part);
        break;
    default:
        aud_log_printf(ccl_log(part), AUD_LOG_WARNING, "%s: Ignoring event in unexpected state %s\n", __func__,
                       conmon_client_local_state_name(part->state));
        break;
    }
}

// A non-zero cause means the timer did not fire.
void ccl_handle_send_keepalive(int cause, aud_timer *timer)
{
    conmon_client_local *part = (conmon_client_local *)aud_timer_get_context(timer);
    if (cause != 0) {
        aud_log_printf(ccl_log(part), AUD_LOG_DEBUG, "%s: finished (cause != FIRED)\n", __func__);
        return;
    }
    ccl_keepalive_due(part);
}

void ccl_handle_connection_timeout(int cause, aud_timer *timer)
{
    conmon_client_local *part = (conmon_client_local *)aud_timer_get_context(timer);
    if (cause != 0) {
        aud_log_printf(ccl_log(part), AUD_LOG_INFO, "%s: finished (cause != FIRED)\n", __func__);
        return;
    }
    aud_log_printf(ccl_log(part), AUD_LOG_INFO, "%s: connection timed out\n", __func__);
    ccl_process_connection_timeout(part);
}

} // namespace

const char *conmon_client_local_state_name(int state)
{
    if (state < 0 || (size_t)state >= sizeof(k_state_names) / sizeof(k_state_names[0]))
        return "???";
    return k_state_names[state];
}

// The host is copied, but its config pointer is kept and must stay valid for the life of the part;
// it is read and even written later. The defaults are a reconnect every 5 s, 2 s for a Connect, 10
// s of connection time and a keepalive every 3 s. Timers exist only with a loop. A failure part
// way deletes the partial part, which works because delete skips NULL timers and a closed socket.
aud_error conmon_client_local_new(aud_env *env, const conmon_client_local_host *host, conmon_client_local **out)
{
    if (!host || !host->config || !out)
        return AUD_ERR_INVALIDPARAMETER;
    conmon_client_local *part = (conmon_client_local *)calloc(1, sizeof(*part));
    if (!part)
        return AUD_ERR_NOMEMORY;
    part->env = env;
    part->host = *host;
    part->fd = -1;
    part->state = CONMON_CLIENT_LOCAL_NO_CONNECTION;
    part->intervals.reconnect.secs = k_reconnect_interval;
    part->intervals.connecting.secs = k_connecting_interval;
    part->intervals.connected.secs = k_connected_interval;
    part->intervals.keepalive.secs = k_keepalive_interval;
    if (ccl_loop(part)) {
        aud_error result = aud_timer_new(ccl_loop(part), ccl_handle_send_keepalive, part, &part->keepalive_timer);
        if (result == AUD_SUCCESS)
            result = aud_timer_new(ccl_loop(part), ccl_handle_connection_timeout, part, &part->connection_timer);
        if (result != AUD_SUCCESS) {
            conmon_client_local_delete(part);
            return result;
        }
        aud_timer_set_label(part->keepalive_timer, part, "keepalive send");
        aud_timer_set_label(part->connection_timer, part, "connection timeout");
    }
    *out = part;
    return AUD_SUCCESS;
}

// Closes without a DISCONNECT message, without notifications and without running the pending
// callback.
void conmon_client_local_delete(conmon_client_local *part)
{
    if (!part)
        return;
    ccl_close_socket(part, 0);
    if (part->keepalive_timer)
        aud_timer_free(part->keepalive_timer);
    if (part->connection_timer)
        aud_timer_free(part->connection_timer);
    free(part);
}

// Manual mode only, and only from NO_CONNECTION. The callback gets the Connect's result from
// conmon_client_local_on_connect_response.
aud_error conmon_client_local_connect(conmon_client_local *part, conmon_request_callback callback)
{
    if (!part)
        return AUD_ERR_INVALIDPARAMETER;
    if (part->auto_connect) {
        aud_log_printf(ccl_log(part), AUD_LOG_WARNING, "%s: Invalid state auto-reconnect enabled", ccl_name(part));
        return AUD_ERR_INVALIDSTATE;
    }
    if (part->state != CONMON_CLIENT_LOCAL_NO_CONNECTION) {
        aud_log_printf(ccl_log(part), AUD_LOG_WARNING, "%s: Invalid state (Already connecting / connected)",
                       ccl_name(part));
        return AUD_ERR_INVALIDSTATE;
    }
    return ccl_connect_inner(part, callback, 1);
}

// Calling it again is a no-op. The flag is set before the first attempt so that the Connect
// carries the keepalive flag and ccl_to_state arms timers. A failed first attempt is not returned:
// the link goes to RECONNECT_PENDING and retries after the reconnect interval.
aud_error conmon_client_local_auto_connect(conmon_client_local *part)
{
    if (!part)
        return AUD_ERR_INVALIDPARAMETER;
    if (part->auto_connect)
        return AUD_SUCCESS;
    if (part->state != CONMON_CLIENT_LOCAL_NO_CONNECTION)
        return AUD_ERR_INVALIDSTATE;
    part->auto_connect = 1;
    if (ccl_connect_inner(part, NULL, 1) != AUD_SUCCESS)
        ccl_to_state(part, CONMON_CLIENT_LOCAL_RECONNECT_PENDING, 1, __func__, "auto-connection failed");
    return AUD_SUCCESS;
}

// In the automatic mode ccl_disconnect_inner leaves the link in RECONNECT_PENDING with the
// reconnect timer armed. The next step, still in the automatic mode, cancels that timer on the way
// to NO_CONNECTION, and only then is the mode cleared. Clearing it first would leave the reconnect
// timer running.
aud_error conmon_client_local_disconnect(conmon_client_local *part)
{
    if (!part)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(ccl_log(part), AUD_LOG_INFO, "%s: disconnecting", ccl_name(part));
    ccl_disconnect_inner(part, 1, AUD_SUCCESS, 0);
    ccl_to_state(part, CONMON_CLIENT_LOCAL_NO_CONNECTION, 0, __func__, "disabling auto-connection");
    part->auto_connect = 0;
    return AUD_SUCCESS;
}

// Only NO_CONNECTION is refused here. In other states without a socket, ccl_send fails with
// AUD_ERR_NOTCONN. A request with neither callback nor handle takes no slot and, if the server
// allows it, asks for no response. Otherwise a slot is taken before the send and given back when
// the send fails, so every request that went out has a slot. The slot's sequence number and opcode
// let the response be matched.
aud_error conmon_client_local_send_request(conmon_client_local *part, conmon_request_callback callback,
                                           conmon_request **handle, uint8_t *message)
{
    if (!part || !message)
        return AUD_ERR_INVALIDPARAMETER;
    if (part->state == CONMON_CLIENT_LOCAL_NO_CONNECTION)
        return AUD_ERR_NOTCONN;
    if (!callback && !handle) {
        if (part->server_flags & CONMON_SERVER_FLAG_NO_RESPONSE)
            conmon_ipc_set_status(message, (uint16_t)(conmon_ipc_get_status(message) | CONMON_IPC_STATUS_NO_RESPONSE));
        return ccl_send(part, message);
    }
    conmon_request *slot = part->host.alloc_request ? part->host.alloc_request(part->host.client) : NULL;
    if (!slot)
        return AUD_ERR_NOBUFS;
    aud_error result = ccl_send(part, message);
    if (result != AUD_SUCCESS) {
        if (part->host.release_request)
            part->host.release_request(part->host.client, slot);
        return result;
    }
    // Traffic just went out, so the next keepalive is pushed back; this arms anything only while
    // CONNECTED.
    conmon_client_local_update_keepalive_send_time(part);
    slot->seqnum = conmon_ipc_get_seqnum(message);
    slot->opcode = conmon_ipc_get_opcode(message);
    slot->callback = callback;
    if (handle)
        *handle = slot;
    return AUD_SUCCESS;
}

// A closed link reads as zero bytes with success, not as an error.
aud_error conmon_client_local_recv(conmon_client_local *part, uint8_t *buffer, size_t *length)
{
    if (!part || !buffer || !length)
        return AUD_ERR_INVALIDPARAMETER;
    if (part->fd < 0) {
        *length = 0;
        return AUD_SUCCESS;
    }
    return aud_socket_recv(part->fd, buffer, length);
}

// Returns 1 only when the response made it send a new Connect in an older server's IPC version, 0
// otherwise. On a version retry that cannot be sent, the callback and in_use are put back, because
// ccl_complete_pending runs the callback only for a slot in use.
int conmon_client_local_on_connect_response(conmon_client_local *part, const uint8_t *message, size_t length,
                                            conmon_request *request)
{
    if (!part || !message || length < CONMON_IPC_HEADER_SIZE)
        return 0;
    conmon_client_config *config = part->host.config;
    uint16_t status = conmon_ipc_get_status(message) & CONMON_IPC_STATUS_CODE_MASK;
    uint16_t server_version = conmon_ipc_get_version(message);
    if (status == CONMON_IPC_STATUS_INVALID_SIZE && server_version < CONMON_IPC_VERSION_KEEPALIVE &&
        config->ipc_version >= CONMON_IPC_VERSION_KEEPALIVE) {
        // An older server: speak its version, in its layout.
        conmon_request_callback callback = part->own.callback;
        // Written into the shared config, so every later message uses the server's version.
        config->ipc_version = server_version;
        ccl_clear_own(part);
        if (ccl_send_connect(part, callback) != AUD_SUCCESS) {
            part->own.callback = callback;
            part->own.in_use = 1;
            if (part->auto_connect)
                ccl_auto_attempt_failed(part, AUD_ERR_INVALIDDATA, __func__);
            else
                ccl_complete_pending(part, AUD_ERR_INVALIDDATA, 1);
        }
        return 1;
    }
    // A status other than RESPONSE, or a RESPONSE whose record cannot be read, falls through to
    // the failure path below.
    aud_error result = conmon_ipc_status_to_error(status);
    if (status == CONMON_IPC_STATUS_RESPONSE) {
        // A response that is not for the own Connect changes nothing.
        if (request != &part->own) {
            aud_log_printf(ccl_log(part), AUD_LOG_NOTICE, "%s: connection handle mismatch, ignoring message!\n",
                           ccl_name(part));
            return 0;
        }
        conmon_connect_data data;
        result = conmon_ipc_connect_response_read_record(message, length, &data);
        if (result == AUD_SUCCESS) {
            part->link_error = AUD_SUCCESS;
            part->server_flags = data.server_flags;
            if (part->host.set_connect_data)
                part->host.set_connect_data(part->host.client, &data);
            if (part->auto_connect) {
                ccl_complete_pending(part, AUD_SUCCESS, 1);
                ccl_to_state(part, CONMON_CLIENT_LOCAL_CONNECTED, 1, __func__, "auto-connection completed");
            } else {
                ccl_to_state(part, CONMON_CLIENT_LOCAL_CONNECTED, 1, __func__, "manual connection completed");
                ccl_complete_pending(part, AUD_SUCCESS, 1);
            }
            return 0;
        }
    }
    // The request failed; a manual link stays CONNECTING until the
    // application disconnects.
    part->link_error = result;
    if (part->auto_connect)
        ccl_auto_attempt_failed(part, result, __func__);
    else
        ccl_complete_pending(part, result, 1);
    return 0;
}

// Frees the own slot so the next keepalive or Connect can use it.
void conmon_client_local_on_keepalive_response(conmon_client_local *part)
{
    if (part)
        ccl_clear_own(part);
}

// Returns 1 when the error took the link down. While CONNECTING, in either mode, the attempt is
// dropped without a DISCONNECT. An automatic link that was up is dropped too. A manual link that
// is up is left to the caller, which gets 0.
int conmon_client_local_on_socket_error(conmon_client_local *part, aud_error error)
{
    if (!part)
        return 0;
    if (part->state == CONMON_CLIENT_LOCAL_CONNECTING) {
        aud_log_printf(ccl_log(part), AUD_LOG_INFO,
                       "%s: Got a CONNREFUSED while waiting for a connect response, aborting connect\n",
                       ccl_name(part));
        ccl_disconnect_inner(part, 0, error, 1);
        return 1;
    }
    if (part->state == CONMON_CLIENT_LOCAL_CONNECTED && part->auto_connect) {
        // This completes the own request first; the disconnect that follows then finds the slot
        // free and completes nothing twice.
        ccl_complete_pending(part, error, 1);
        ccl_disconnect_inner(part, 0, error, 1);
        return 1;
    }
    return 0;
}

// Automatic mode without a loop only; the application calls it when the time from
// conmon_client_local_get_next_timeout arrives. Each deadline is cleared before its handler runs,
// so the handler can arm it again.
void conmon_client_local_process_actions(conmon_client_local *part)
{
    if (!part || !part->auto_connect || ccl_loop(part))
        return;
    aud_utime now;
    aud_utime_now(&now);
    if (ccl_is_set(&part->connection_deadline) && aud_utime_compare(&part->connection_deadline, &now) <= 0) {
        aud_log_printf(ccl_log(part), AUD_LOG_DEBUG, "%s: time to process connection timeout\n", __func__);
        part->connection_deadline = AUD_UTIME_ZERO;
        ccl_process_connection_timeout(part);
    }
    if (ccl_is_set(&part->keepalive_deadline) && aud_utime_compare(&part->keepalive_deadline, &now) <= 0) {
        aud_log_printf(ccl_log(part), AUD_LOG_DEBUG, "%s: time to send keepalive\n", __func__);
        part->keepalive_deadline = AUD_UTIME_ZERO;
        ccl_keepalive_due(part);
    }
}

// Lowers *time to the earliest set deadline and never raises it. A zero *time counts as "none
// yet". Example: *time zero, connection deadline 110 and keepalive deadline 103 give 103; *time
// 100 stays 100.
void conmon_client_local_get_next_timeout(conmon_client_local *part, aud_utime *time)
{
    if (!part || !time || !part->auto_connect)
        return;
    const aud_utime *deadlines[] = {&part->connection_deadline, &part->keepalive_deadline};
    for (const aud_utime *deadline : deadlines) {
        if (ccl_is_set(deadline) && (!ccl_is_set(time) || aud_utime_compare(deadline, time) < 0))
            *time = *deadline;
    }
}

void conmon_client_local_update_keepalive_send_time(conmon_client_local *part)
{
    if (part)
        ccl_arm(part, part->keepalive_timer, &part->keepalive_deadline, &part->keepalive_interval, __func__);
}

void conmon_client_local_update_connection_timeout(conmon_client_local *part)
{
    if (part)
        ccl_arm(part, part->connection_timer, &part->connection_deadline, &part->connection_interval, __func__);
}

// These take effect at the next state change, when ccl_to_state copies them into the per-state
// intervals.
void conmon_client_local_set_intervals(conmon_client_local *part, const conmon_client_local_intervals *intervals)
{
    if (part && intervals)
        part->intervals = *intervals;
}

int conmon_client_local_get_state(const conmon_client_local *part)
{
    return part ? part->state : CONMON_CLIENT_LOCAL_NO_CONNECTION;
}

aud_error conmon_client_local_get_link_error(const conmon_client_local *part)
{
    return part ? part->link_error : AUD_ERR_INVALIDPARAMETER;
}

int conmon_client_local_is_auto(const conmon_client_local *part)
{
    return part ? (int)part->auto_connect : 0;
}

conmon_request *conmon_client_local_get_pending_request(conmon_client_local *part)
{
    return part && part->own.in_use ? &part->own : NULL;
}

uint16_t conmon_client_local_get_server_flags(const conmon_client_local *part)
{
    return part ? part->server_flags : 0;
}

// With a loop the loop owns the socket, so the application gets -1 and does not poll it.
int conmon_client_local_get_socket(const conmon_client_local *part)
{
    return part && !ccl_loop(part) ? part->fd : -1;
}

// Raises nfds to fd + 1, as select needs: fd 7 with nfds 4 gives 8.
void conmon_client_local_add_to_fdset(const conmon_client_local *part, conmon_fdset *fdset)
{
    if (!part || !fdset || !fdset->set || part->fd < 0)
        return;
    FD_SET(part->fd, fdset->set);
    if (part->fd + 1 > fdset->nfds)
        fdset->nfds = part->fd + 1;
}

// Manual mode only. It sends a DISCONNECT and goes to NO_CONNECTION without notifications, so a
// pending Connect's callback is not run.
void conmon_client_local_cancel(conmon_client_local *part)
{
    if (part && !part->auto_connect)
        ccl_disconnect_inner(part, 1, AUD_SUCCESS, 0);
}
