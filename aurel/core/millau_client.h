// Millau client: the program's link to the domain-manager proxy.
//
// A unix datagram socket bound to a unique path beside the proxy's socket
// and connected to it. Over it the client says hello (and so obtains its
// component id, or a block of dynamic component ids), sends keepalives every
// 7 s while connected, answers the proxy's update requests (enrolment, DDM
// connection, access policies, domain id and name, peer group id) and hands
// every other DDP packet to its owner, the domain handler.
//
// States: NO_CONNECTION -> (connect) CONNECTING, or INITIALIZING when the
// connect or the hello failed; INITIALIZING retries every 3 s; CONNECTING
// says hello again every 3 s until the proxy answers; CONNECTED drops to
// CONNECTING after five unanswered keepalives and to INITIALIZING when the
// link breaks. Failures are logged and never end the client.
//
// Ownership: millau_client_udp_new copies the configuration (its maker frees
// it with millau_client_config_free); millau_client_free disconnects and
// frees the client with its timers. Single-threaded: everything runs from
// the environment's event loop or from the owner.

#ifndef MILLAU_CLIENT_H
#define MILLAU_CLIENT_H

#include <stdbool.h>
#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "aud_runtime.h"
#include "aud_socket.h"
#include "ddp.h"

typedef struct millau_client_config millau_client_config;
typedef struct millau_client_udp millau_client_udp;

enum millau_client_type {
    // A custom client takes a name and asks for a block of dynamic ids.
    MILLAU_CLIENT_TYPE_CUSTOM = 0,
    MILLAU_CLIENT_TYPE_DSAP = 2,
    MILLAU_CLIENT_TYPE_HOST_CPU = 3,
    MILLAU_CLIENT_TYPE_CONFIGD = 4,
    MILLAU_CLIENT_TYPE_ZUVA = 5,
    MILLAU_CLIENT_TYPE_PTP = 6,
    MILLAU_CLIENT_TYPE_CONMON = 7,
    MILLAU_CLIENT_TYPE_USER = 8,
};

enum millau_client_state {
    MILLAU_CLIENT_STATE_NO_CONNECTION = 0,
    MILLAU_CLIENT_STATE_INITIALIZING = 1,
    MILLAU_CLIENT_STATE_CONNECTING = 2,
    MILLAU_CLIENT_STATE_CONNECTED = 3,
};

// Event flags raised by an update request (the event-flags callback).
enum : uint32_t {
    MILLAU_EVENT_UPDATE_FLAGS_CHANGED = 0x1,
    MILLAU_EVENT_ENROLMENT_REPORTED = 0x2,
    MILLAU_EVENT_INTERFACE_POLICY = 0x4,
    MILLAU_EVENT_LOCAL_ACCESS_CHANGED = 0x8,
    MILLAU_EVENT_FLAG_BYTE_CHANGED = 0x10,
    MILLAU_EVENT_SHORT_VALUE_CHANGED = 0x20,
    MILLAU_EVENT_DDM_CONNECTED_CHANGED = 0x100,
    MILLAU_EVENT_REMOTE_ACCESS_CHANGED = 0x200,
    MILLAU_EVENT_PEER_GROUP_ID_CHANGED = 0x400,
    MILLAU_EVENT_FURTHER_BYTE_CHANGED = 0x200000,
    MILLAU_EVENT_REREGISTER = 0x800000,
    MILLAU_EVENT_DOMAIN_NAME_CHANGED = 0x1000000,
};

// Bits of the reported-flags byte.
enum {
    MILLAU_REPORTED_UPDATE = 0x1,
    MILLAU_REPORTED_ENROLMENT = 0x2,
    MILLAU_REPORTED_INTERFACE_POLICY = 0x4,
};

// Destination component ids with their own size limits.
enum {
    k_millau_component_ddm = 2,
    k_millau_component_local = 4,
};

enum {
    k_millau_buffer_size = 1500,
    // Packets built by the client, and everything sent to the DDM.
    k_millau_ddm_packet_max = 1424,
    // Packets to components on the device.
    k_millau_local_packet_max = 1472,
    k_millau_name_size = 32,
    k_millau_domain_name_size = 128,
    k_millau_unanswered_keepalive_limit = 5,
};

// Default socket of the proxy.
#define MILLAU_PROXY_PATH_DEFAULT "/var/run/aurel/millau_proxy"

// is_request: 1 for a request (response is the prepared answer, or NULL
// without auto-response), 0 for a response (response NULL).
typedef void (*millau_client_packet_callback)(millau_client_udp *client, int is_request, const ddp_reader *reader,
                                              ddp_packet *response);
typedef void (*millau_client_state_callback)(millau_client_udp *client, int state);
typedef void (*millau_client_event_flags_callback)(millau_client_udp *client, uint32_t flags);

// The operations an owner calls the client through.
typedef struct millau_client_ops {
    aud_error (*connect)(millau_client_udp *client);
    aud_error (*disconnect)(millau_client_udp *client);
    bool (*is_connected)(const millau_client_udp *client);
    aud_error (*send_message)(millau_client_udp *client, ddp_packet *packet, uint16_t destination_id);
    aud_error (*send_response)(millau_client_udp *client, ddp_packet *packet);
    aud_error (*init_request_packet)(millau_client_udp *client, ddp_packet *packet, size_t extra);
    aud_error (*init_response_packet)(millau_client_udp *client, ddp_packet *packet);
    aud_error (*set_packet_callback)(millau_client_udp *client, millau_client_packet_callback callback);
    aud_error (*send_raw)(millau_client_udp *client, const uint8_t *bytes, size_t length);
    void (*release_tx_packet)(millau_client_udp *client);
} millau_client_ops;

// ---- Configuration ----

// NULL when memory fails. Type 0 makes a custom configuration; any other
// type takes its name ("DSAP", ..., "UNKNOWN").
millau_client_config *millau_client_config_new(uint32_t client_type);
void millau_client_config_free(millau_client_config *config);
// AUD_ERR_INVALIDDATA unless custom; AUD_ERR_INVALIDPARAMETER for a name of
// more than 32 characters; at most 31 characters are kept.
aud_error millau_client_config_set_name(millau_client_config *config, const char *name);
aud_error millau_client_config_set_id_count(millau_client_config *config, uint32_t count);
aud_error millau_client_config_set_auto_response(millau_client_config *config, bool on);
aud_error millau_client_config_set_address(millau_client_config *config, const aud_sockaddr *address);
aud_error millau_client_config_set_no_timers(millau_client_config *config, bool on);

// "DSAP", "HOST CPU", ..., "UNKNOWN".
const char *millau_client_type_to_string(uint32_t client_type);
// "NO_CONNECTION", "INITIALIZING", "CONNECTING", "CONNECTED", else "???".
const char *millau_client_state_to_string(int state);

// ---- Client ----

aud_error millau_client_udp_new(aud_env *env, const millau_client_config *config, millau_client_udp **client);
// Disconnects and frees; AUD_ERR_INVALIDPARAMETER for NULL.
aud_error millau_client_free(millau_client_udp *client);
const millau_client_ops *millau_client_get_ops(const millau_client_udp *client);

// AUD_ERR_INVALIDSTATE unless NO_CONNECTION; otherwise opens the socket and,
// when that worked, connects and says hello. Answers the socket result.
aud_error millau_client_udp_connect(millau_client_udp *client);
aud_error millau_client_udp_disconnect(millau_client_udp *client);
// CONNECTED and the enrolment is known.
bool millau_client_udp_is_connected(const millau_client_udp *client);

// Starts a packet in the transmit buffer (capacity 1424) with room for the
// address extensions plus extra bytes.
aud_error millau_client_udp_init_request_packet(millau_client_udp *client, ddp_packet *packet, size_t extra);
// The answer to the request being handled (AUD_ERR_INVALIDSTATE otherwise).
aud_error millau_client_udp_init_response_packet(millau_client_udp *client, ddp_packet *packet);
// Adds destination {0, id} and source {0, 0} and sends, at most 1424 bytes
// to the DDM (id 2) and 1472 bytes to any other component.
aud_error millau_client_udp_send_message(millau_client_udp *client, ddp_packet *packet, uint16_t destination_id);
aud_error millau_client_udp_send_response(millau_client_udp *client, ddp_packet *packet);
// A datagram that leaves only in part is a failure (AUD_ERR_TRUNCATED).
aud_error millau_client_udp_send_raw(millau_client_udp *client, const uint8_t *bytes, size_t length);
void millau_client_udp_release_tx_packet(millau_client_udp *client);

aud_error millau_client_udp_set_packet_callback(millau_client_udp *client, millau_client_packet_callback callback);
aud_error millau_client_udp_set_state_callback(millau_client_udp *client, millau_client_state_callback callback);
aud_error millau_client_udp_set_event_flags_callback(millau_client_udp *client,
                                                     millau_client_event_flags_callback callback);
aud_error millau_client_udp_set_context(millau_client_udp *client, void *context);
void *millau_client_udp_get_context(const millau_client_udp *client);

// Values reported by the proxy.
int millau_client_udp_get_state(const millau_client_udp *client);
bool millau_client_udp_is_enrolled(const millau_client_udp *client);
bool millau_client_udp_is_ddm_connected(const millau_client_udp *client);
uint8_t millau_client_udp_get_reported_flags(const millau_client_udp *client);
uint8_t millau_client_udp_get_local_access_policy(const millau_client_udp *client);
uint8_t millau_client_udp_get_remote_access_level(const millau_client_udp *client);
uint32_t millau_client_udp_get_interface_policy(const millau_client_udp *client);
const uint8_t *millau_client_udp_get_domain_id(const millau_client_udp *client);
// NULL when the proxy reported no name.
const char *millau_client_udp_get_domain_name(const millau_client_udp *client);
const uint8_t *millau_client_udp_get_peer_group_id(const millau_client_udp *client);
uint16_t millau_client_udp_get_component_id(const millau_client_udp *client);
uint16_t millau_client_udp_get_granted_id_count(const millau_client_udp *client);

// Returns the request id to use and advances the counter: 1 .. 65535, never 0.
uint16_t millau_client_next_request_id(millau_client_udp *client);
// The same for any sender on the domain-manager link, each with a counter of
// its own (start it at 1): returns *sequence and advances it past 0.
uint16_t millau_request_id_next(uint16_t *sequence);

// For a program that manages the socket itself (no event loop): adds the
// socket to the sets (AUD_ERR_NOTINITIALISED without a socket), and
// processes it when its read bit is set. next_timeout (may be NULL) is zero.
aud_error millau_client_udp_add_fds(millau_client_udp *client, aud_runtime_fdsets *fdsets);
aud_error millau_client_udp_process_fds(millau_client_udp *client, aud_runtime_fdsets *fdsets,
                                        aud_utime *next_timeout);

#endif
