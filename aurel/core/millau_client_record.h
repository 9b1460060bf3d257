// The millau client's record and what its files share: the client file
// (link, states, sending, timers) and the receive file (the socket and the
// proxy's messages). Not for use outside the millau client; the interface
// is millau_client.h.

#ifndef MILLAU_CLIENT_RECORD_H
#define MILLAU_CLIENT_RECORD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "aud_log.h"
#include "millau_client.h"

struct millau_client_config {
    char name[k_millau_name_size];
    bool custom;
    uint32_t client_type;
    uint32_t id_count;
    bool auto_response;
    aud_sockaddr proxy_address;
    bool no_timers;
};

struct millau_client_udp {
    millau_client_ops ops;
    aud_env *env;
    millau_client_config config;

    millau_client_packet_callback packet_callback;
    millau_client_state_callback state_callback;
    millau_client_event_flags_callback event_flags_callback;
    void *context;

    // What the last update reported.
    uint8_t reported;
    bool enrolled;
    bool ddm_connected;
    bool reregister_pending;
    uint32_t generation;
    uint32_t update_flags;
    uint32_t interface_policy;
    uint8_t local_access_policy;
    uint8_t remote_access_level;
    uint8_t flag_byte;
    uint8_t further_byte;
    uint16_t short_value;
    uint8_t domain_id[16];
    char domain_name[k_millau_domain_name_size];
    uint8_t local_id[8];
    uint8_t remote_id[8];
    uint8_t peer_group_id[16];

    uint16_t component_id;
    uint16_t granted_count;
    uint16_t request_sequence;
    // Id of the last hello or keepalive; only its answer counts.
    uint16_t hello_request_id;

    int fd;
    bool connected;
    int state;
    aud_sockaddr local_address;

    aud_timer *connection_timer;
    aud_timer *keepalive_timer;
    // Deadlines kept instead of timers when there is no event loop.
    aud_utime next_connection_timeout;
    aud_utime next_keepalive;
    unsigned unanswered_keepalives;

    // The received request being answered, set only while it is handled.
    const ddp_reader *rx_request;
    ddp_packet tx_packet_storage;
    ddp_packet *tx_packet;
    uint8_t tx_buffer[k_millau_buffer_size];
    uint8_t rx_buffer[k_millau_buffer_size];
};

const char k_unknown_name[] = "???";

inline aud_log *millau_client_log(const millau_client_udp *client)
{
    return client->env ? client->env->log : NULL;
}

inline const char *millau_client_error_name(aud_error error)
{
    const char *name = aud_error_get_name(error);
    return name ? name : k_unknown_name;
}

// Sends bytes on the client's socket as one datagram.
aud_error millau_client_send_datagram(millau_client_udp *client, const uint8_t *bytes, size_t length);

// Moves the client to state: timers started or stopped to match, and the
// state callback told when notify is set. caller names the mover in the log.
void millau_client_to_state_inner(millau_client_udp *client, int state, bool notify, const char *caller);
#define millau_client_to_state(client, state, notify) millau_client_to_state_inner(client, state, notify, __func__)

// Event loop callback of the client's socket: reads and handles a datagram.
aud_error millau_client_handle_socket_event(int cause, int fd, int set, void *context);

// Reads one datagram from the socket and handles it.
aud_error millau_client_udp_process_sockets_internal(millau_client_udp *client);

#endif
