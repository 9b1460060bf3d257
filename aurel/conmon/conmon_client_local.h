// The local IPC link of a conmon client to the conmon server: the client's
// own unix datagram socket beside the server's, the Connect handshake with
// its fall-back to an older server's layout, the connection state machine
// (manual, or automatic with keepalive and reconnection timers), and the
// sending of requests with sequence numbers.
//
// The link knows the client that owns it only through the host record
// below: the client's request slots, its connection data and its
// callbacks. Every hook may be NULL.
//
// Ownership: conmon_client_local_new allocates the part and its timers;
// conmon_client_local_delete closes the socket (removing its path) and
// frees them. NULL is harmless. The host's config must outlive the part.

#ifndef CONMON_CLIENT_LOCAL_H
#define CONMON_CLIENT_LOCAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>

#include "aud_env.h"
#include "aud_error.h"
#include "aud_event_loop.h"
#include "conmon_client_config.h"
#include "conmon_ipc.h"
#include "conmon_request.h"

typedef struct conmon_client_local conmon_client_local;

enum conmon_client_local_state {
    CONMON_CLIENT_LOCAL_NO_CONNECTION = 0,
    CONMON_CLIENT_LOCAL_CONNECTING = 1,
    CONMON_CLIENT_LOCAL_CONNECTED = 2,
    CONMON_CLIENT_LOCAL_RECONNECT_PENDING = 3
};

// Keepalive field of Connect in automatic mode.
#define CONMON_CLIENT_LOCAL_AUTO_KEEPALIVE 10

typedef struct conmon_client_local_host {
    conmon_client *client;
    // The client's configuration: name and server address are read, the IPC
    // version is lowered when an older server answers.
    conmon_client_config *config;
    // A free request slot of the local kind, or NULL when all are in use.
    conmon_request *(*alloc_request)(conmon_client *client);
    void (*release_request)(conmon_client *client, conmon_request *request);
    // Before every connect: allocate what the client needs (slots).
    aud_error (*pre_connect)(conmon_client *client);
    void (*set_connect_data)(conmon_client *client, const conmon_connect_data *data);
    // After the link went down: forget what the connection told.
    void (*reset_connection)(conmon_client *client);
    // The link changed state; run_state_callback is 0 for the entry into
    // CONNECTED of a manual connection.
    void (*link_changed)(conmon_client *client, int run_state_callback);
    void (*sockets_changed)(conmon_client *client);
    // The socket is readable (event loop only).
    void (*socket_readable)(conmon_client *client);
} conmon_client_local_host;

// How long the automatic mode waits: before it tries again (5 s), for the
// Connect answer (2 s), for any message from a connected server (10 s),
// and before it sends a keepalive (3 s). Changed only by tests, which
// cannot wait seconds.
typedef struct conmon_client_local_intervals {
    aud_utime reconnect;
    aud_utime connecting;
    aud_utime connected;
    aud_utime keepalive;
} conmon_client_local_intervals;

// A caller's select() set: highest descriptor + 1, and its bits.
typedef struct conmon_fdset {
    int nfds;
    fd_set *set;
} conmon_fdset;

const char *conmon_client_local_state_name(int state);

aud_error conmon_client_local_new(aud_env *env, const conmon_client_local_host *host, conmon_client_local **part);
void conmon_client_local_delete(conmon_client_local *part);

// Manual connect; AUD_ERR_INVALIDSTATE while automatic or not NO_CONNECTION.
aud_error conmon_client_local_connect(conmon_client_local *part, conmon_request_callback callback);
aud_error conmon_client_local_auto_connect(conmon_client_local *part);
// Sends Disconnect, closes the socket and turns automatic mode off.
aud_error conmon_client_local_disconnect(conmon_client_local *part);
// Sends an encoded IPC message (its sequence number assigned when 0).
// With a callback or an out handle the request is tracked in a slot.
aud_error conmon_client_local_send_request(conmon_client_local *part, conmon_request_callback callback,
                                           conmon_request **handle, uint8_t *message);
// One datagram; a closed socket gives length 0 and 0.
aud_error conmon_client_local_recv(conmon_client_local *part, uint8_t *buffer, size_t *length);
// The Connect response for the part's own slot; 1 when a new Connect was
// sent instead (the older server's fall-back), else 0.
int conmon_client_local_on_connect_response(conmon_client_local *part, const uint8_t *message, size_t length,
                                            conmon_request *request);
void conmon_client_local_on_keepalive_response(conmon_client_local *part);
// Non-zero when the link absorbed the receive error.
int conmon_client_local_on_socket_error(conmon_client_local *part, aud_error error);
void conmon_client_local_process_actions(conmon_client_local *part);
void conmon_client_local_get_next_timeout(conmon_client_local *part, aud_utime *time);
void conmon_client_local_update_keepalive_send_time(conmon_client_local *part);
void conmon_client_local_update_connection_timeout(conmon_client_local *part);
void conmon_client_local_set_intervals(conmon_client_local *part, const conmon_client_local_intervals *intervals);
int conmon_client_local_get_state(const conmon_client_local *part);
// Why the link is not up: the error of the last failed connect attempt or
// of the link's loss; AUD_SUCCESS while connected and before any attempt.
aud_error conmon_client_local_get_link_error(const conmon_client_local *part);
int conmon_client_local_is_auto(const conmon_client_local *part);
conmon_request *conmon_client_local_get_pending_request(conmon_client_local *part);
uint16_t conmon_client_local_get_server_flags(const conmon_client_local *part);
int conmon_client_local_get_socket(const conmon_client_local *part);
void conmon_client_local_add_to_fdset(const conmon_client_local *part, conmon_fdset *fdset);
void conmon_client_local_cancel(conmon_client_local *part);

#endif
