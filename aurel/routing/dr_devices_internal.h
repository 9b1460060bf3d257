// Records of the routing container and its request slots, shared by the
// container, the device and the routing domain code; not for applications.

#ifndef DR_DEVICES_INTERNAL_H
#define DR_DEVICES_INTERNAL_H

#include <stdint.h>

#include "aud_list.h"
#include "aud_utime.h"
#include "dr_devices.h"

// The sockaddr family word of a device address entry.
struct dr_device_address_table;

struct dr_request {
    uint32_t in_use;
    uint16_t seqnum;
    // The opcode the request was sent with: a response must carry it too.
    uint16_t opcode;
    uint16_t ddp_request_id;
    dr_device *device;
    dr_request_callback callback;
    uint32_t code;
    aud_error result;
    // When the request gives up waiting for its response.
    aud_utime deadline;
    dgcp_packet packet;
    uint32_t word;
    // Batches: the batch a request of code 8 carries (it holds it), and the
    // progress of a transmit flow batch (code 7) through the caller's items.
    struct dr_batch *batch;
    dr_batch_progress progress;
};

struct dr_devices {
    aud_env *env;
    dapi_component *component;
    aud_event_loop *loop;
    dr_routing_domain *domain;
    int close_flag;
    int stale_notify;
    void *context;
    dr_devices_sockets_changed_callback sockets_changed;
    dr_devices_event_callback event_callback;
    uint32_t num_slots;
    uint32_t slots_in_use;
    uint32_t next_slot;
    dr_request *slots;
    uint16_t next_seqnum;
    int udp_fd;
    int unix_fd;
    char unix_path[AUD_SOCKADDR_UNIX_PATH_MAX + 1];
    aud_list open_devices;
    aud_list dying_devices;
    aud_interface loopback;
    int have_loopback;
    int processing;
    int sockets_changed_meanwhile;
    uint32_t deferred_delete_id;
    uint32_t timeout_ms;
    aud_timer *timeout_timer;
    uint8_t receive_buffer[k_dgcp_packet_default_capacity];
    aud_sockaddr source;
    char message[AUD_ERROR_MESSAGE_SIZE];
    struct dr_flow_handle_pool *flow_handles;
};

// The log of the container's environment (NULL when none).
aud_log *dr_devices_log(const dr_devices *devices);

aud_error dr_devices_register_socket(dr_devices *devices, int *fd);
aud_error dr_devices_send_via_sockets(dr_devices *devices, dr_request *request, dgcp_packet *packet,
                                      const struct dr_device_address_table *table);
aud_error dr_devices_send_via_domain(dr_devices *devices, dr_request *request, dgcp_packet *packet,
                                     const struct dr_routing_domain_address *domain_address);

// Device bookkeeping.
void dr_devices_add_device(dr_devices *devices, dr_device *device);
void dr_devices_release_device_requests(dr_devices *devices, dr_device *device);
void dr_devices_close_device(dr_devices *devices, dr_device *device);


// Schedules the timeout timer for the earliest waiting request.
void dr_devices_arm_timeout(dr_devices *devices);

#endif
