// The routing client's root object: the ARCP sockets every device shares
// (one UDP socket, one unix datagram socket for the local device), the
// request slots in which every outstanding ARCP request waits with its
// packet, the 16-bit sequence counter that matches responses to requests,
// the open devices, and the routing component on the dapi object through
// which the container follows the active domain and relays requests
// through the domain manager.
//
// Ownership: dr_devices_new_* makes the container on an environment (not
// owned); dr_devices_delete frees it and refuses with AUD_ERR_INVALIDSTATE
// while any device is open. Devices are opened by the dr_device_open_*
// functions and closed by their owners with dr_device_close.
//
// A request handle is the address of its slot. It stays valid until the
// request completes (its callback runs), is cancelled, or its device closes.
// A request nobody answers completes with AUD_ERR_TIMEDOUT after the request
// timeout, so lost datagrams never hold a slot for good.
//
// Single-threaded: the container runs on the event loop of its environment
// or, without one, on the application's loop through dr_devices_get_sockets
// and dr_devices_process.

#ifndef DR_DEVICES_H
#define DR_DEVICES_H

#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "aud_interface.h"
#include "aud_runtime.h"
#include "aud_socket.h"
#include "dapi.h"
#include "dgcp_packet.h"

typedef struct dr_devices dr_devices;
typedef struct dr_device dr_device;
typedef struct dr_request dr_request;
typedef struct dr_routing_domain dr_routing_domain;

enum {
    k_dr_devices_initial_slots = 16,
    // Default wait for a response before a request completes with
    // AUD_ERR_TIMEDOUT.
    k_dr_request_timeout_ms = 5000,
    // Socket families of dr_devices_enable_protocol.
    DR_PROTOCOL_UNIX = 1,
    DR_PROTOCOL_INET = 2,
    // Request codes.
    DR_REQUEST_CODE_NONE = 0,
    DR_REQUEST_CODE_FOLLOW_UP = 1,
};

// A request's completion: at most once per request.
typedef void (*dr_request_callback)(dr_device *device, dr_request *request, aud_error result);
typedef void (*dr_devices_sockets_changed_callback)(dr_devices *devices);

typedef struct dr_devices_event {
    dr_devices *devices;
    // 0: the active domain is changing; 1: it changed.
    uint32_t changed;
} dr_devices_event;

typedef void (*dr_devices_event_callback)(const dr_devices_event *event, const dapi_component_event *component_event);

// ---- Creation and deletion ----

aud_error dr_devices_new_common(aud_env *env, dapi_component_table *table, dr_devices **out);
aud_error dr_devices_new_dapi(dapi *d, dr_devices **out);
aud_error dr_devices_new_env(aud_env *env, dr_devices **out);
aud_error dr_devices_delete(dr_devices *devices);

// ---- Sockets ----

aud_error dr_devices_enable_protocol(dr_devices *devices, int family, const aud_sockaddr *address);
aud_error dr_devices_enable_unix_socket(dr_devices *devices, const aud_sockaddr *target);
aud_error dr_devices_get_sockets(dr_devices *devices, aud_runtime_fdsets *fdsets);
aud_error dr_devices_process(dr_devices *devices, aud_runtime_fdsets *ready);
aud_error dr_devices_read_dapi_socket(dr_devices *devices, int fd);
// Adds (callback given) or removes a read registration of a device socket.
aud_error dr_devices_update_socket(dr_devices *devices, int fd, aud_socket_callback callback, void *context);

// ---- Requests ----

aud_error dr_devices_alloc_request(dr_devices *devices, dr_device *device, dr_request_callback callback,
                                   dr_request **out);
dgcp_packet *dr_devices_get_request_packet(dr_devices *devices, dr_request *request);
void dr_devices_stamp_request(dr_devices *devices, dr_request *request, dgcp_packet *packet);
aud_error dr_devices_complete_request(dr_devices *devices, dr_request *request, aud_error result);
void dr_devices_cancel_request(dr_devices *devices, dr_request *request);
aud_error dr_devices_set_request_code(dr_devices *devices, dr_request *request, uint32_t code);
uint32_t dr_devices_get_request_code(dr_devices *devices, dr_request *request);
aud_error dr_devices_set_request_result(dr_devices *devices, dr_request *request, aud_error result);
int dr_devices_is_request_active(dr_devices *devices, dr_request *request);

// A transmit flow batch's way through the caller's items.
typedef struct dr_batch_progress {
    uint16_t total;
    uint16_t done;
    const void *items;
} dr_batch_progress;

struct dr_batch;
dr_batch_progress *dr_devices_get_batch_data(dr_devices *devices, dr_request *request);
struct dr_batch *dr_devices_get_req_batch_config(dr_devices *devices, dr_request *request);
// Attaches a batch to its request: the request holds it until its slot is
// freed, and its answers continue the batch.
aud_error dr_devices_set_req_batch_config(dr_devices *devices, dr_request *request, struct dr_batch *batch);
// The caller word: stored and read without any check.
void dr_devices_set_request_word(dr_request *request, uint32_t word);
uint32_t dr_devices_get_request_word(const dr_request *request);
uint16_t dr_request_get_seqnum(const dr_request *request);
dr_device *dr_request_get_device(const dr_request *request);

uint32_t dr_devices_get_max_requests(const dr_devices *devices);
uint32_t dr_devices_get_num_active_requests(const dr_devices *devices);
aud_error dr_devices_set_max_requests(dr_devices *devices, uint32_t count);
// How long a request waits for its response (0: the default).
void dr_devices_set_request_timeout(dr_devices *devices, uint32_t milliseconds);
// Completes every request whose wait has run out by now; the event loop's
// timer calls it, and dr_devices_process does without a loop.
void dr_devices_expire_requests(dr_devices *devices);

// ---- Receiving ----

// The in-use request the response answers: same sequence number and opcode.
dr_request *dr_devices_get_request(dr_devices *devices, const dgcp_header *header);
void dr_devices_process_socket_message(dr_devices *devices, const aud_sockaddr *source, const dgcp_header *packet,
                                       size_t size);
void dr_devices_process_domain_message(dr_devices *devices, const dgcp_header *packet, size_t size);
aud_error dr_devices_process_domain_error(dr_devices *devices, uint16_t request_id, aud_error error);

// ---- Other operations ----

void dr_devices_set_context(dr_devices *devices, void *context);
void *dr_devices_get_context(const dr_devices *devices);
void dr_devices_set_sockets_changed_callback(dr_devices *devices, dr_devices_sockets_changed_callback callback);
dr_devices_sockets_changed_callback dr_devices_get_sockets_changed_callback(const dr_devices *devices);
void dr_devices_set_event_callback(dr_devices *devices, dr_devices_event_callback callback);
void dr_devices_set_close_flag(dr_devices *devices, int flag);
int dr_devices_get_close_flag(const dr_devices *devices);
void dr_devices_set_stale_notify(dr_devices *devices, int flag);
int dr_devices_get_stale_notify(const dr_devices *devices);
aud_error dr_devices_set_domain(dr_devices *devices, const uint8_t *domain_id);
aud_env *dr_devices_get_env(const dr_devices *devices);
aud_event_loop *dr_devices_get_event_loop(const dr_devices *devices);
const aud_interface *dr_devices_get_loopback_interface(const dr_devices *devices);
uint32_t dr_devices_get_loopback_index(const dr_devices *devices);
dr_routing_domain *dr_devices_get_routing_domain(const dr_devices *devices);
dapi_component *dr_devices_get_component(const dr_devices *devices);
// The domain the container works in: the component's, else the ad hoc id.
const uint8_t *dr_devices_get_domain_id(const dr_devices *devices);
int dr_devices_in_managed_domain(const dr_devices *devices);
int dr_devices_domain_known(const dr_devices *devices);
uint32_t dr_devices_num_open(const dr_devices *devices);

#endif
