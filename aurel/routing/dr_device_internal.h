// The routing device record and the operations its parts share: the
// lifecycle, the response dispatch, the receive channels, address
// resolution and routing through the domain manager.

#ifndef DR_DEVICE_INTERNAL_H
#define DR_DEVICE_INTERNAL_H

#include <stdint.h>

#include "aud_list.h"
#include "ddm_lookup.h"
#include "dr_device.h"
#include "dr_device_address.h"
#include "dr_device_flow_stats.h"
#include "dr_device_properties.h"
#include "dr_devices_internal.h"
#include "dr_routing_domain.h"
#include "dr_txlabel.h"

struct dr_device_kind {
    dr_device *device;
    uint32_t kind;
};

// A model a failed or changed capabilities query took out of use: kept
// until the device is deleted so that channel handles callers still hold
// never point into freed memory.
typedef struct dr_retired_model {
    dr_model *model;
    struct dr_retired_model *next;
} dr_retired_model;

enum {
    DR_PENDING_PROP_AVAIL = 0x1,
    DR_PENDING_NAMES = 0x2,
};

struct dr_device {
    dr_model *model;
    dr_retired_model *retired;
    dr_devices *devices;
    aud_env *env;
    aud_list_node node;
    void *context;
    int local;
    int via_domain;
    dr_routing_domain_address domain_address;
    uint32_t lookup_id;
    int lookup_pending;
    dr_device_changed_callback changed;
    dr_device_changed_callback2 changed2;
    dr_device_address_table *addresses;
    uint32_t resolved_call_id;
    int state;
    uint8_t stale[DR_DEVICE_COMPONENT_COUNT];
    int safe_mode;
    uint32_t software_version;
    uint16_t arcp_version;
    char open_name[k_dr_device_open_name_size];
    char advertised_name[k_dr_device_open_name_size];
    char name[k_dr_device_name_size];
    char default_name[k_dr_device_name_size];
    uint32_t status_flags;
    uint32_t capability_flags;
    uint32_t capability_flags2;
    dr_rxchannel **rxchannels;
    uint16_t num_rxchannels;
    uint32_t prop_available;
    uint32_t prop_writable;
    dr_device_property_values properties;
    dr_txlabel_entry *labels;
    uint16_t num_labels;
    uint16_t num_assigned_labels;
    dr_display_group_entry *display_group_entries;
    uint16_t num_display_group_entries;
    int processing;
    dr_device_changes collected;
    uint32_t pending;
    aud_error error_code;
    char error_text[k_dr_device_error_text_size];
    uint32_t kinds_present;
    dr_device_kind kinds[k_dr_kind_count];
    struct dr_rxflow_table *rxflow_table;
    struct dr_txflow_table *txflow_table;
    dr_device_flow_stats flow_stats;
};

// ---- Lifecycle (dr_device.cpp) ----

aud_error dr_device_alloc(dr_devices *devices, uint32_t address_count, const char *open_name, uint16_t version,
                          dr_device **out);
// The step every open shares: owner, environment, version (0 keeps one
// already set, else the current one), cleared names, the open name, the
// per-kind records, and the device joins the container's open list.
void dr_device_init(dr_devices *devices, dr_device *device, aud_env *env, uint16_t version, const char *open_name);
void dr_device_delete(dr_device *device);
void dr_device_set_state(dr_device *device, int state, aud_error code, const char *text);
void dr_device_notify(dr_device *device, dr_device_changes changes);
void dr_device_notify_kind(dr_device *device, uint32_t kind, dr_device_changes changes);
void dr_device_fire_pending_changes(dr_device *device);
uint16_t dr_device_negotiated_version(const dr_device *device);
void dr_device_header_init(dr_device *device, dgcp_packet *packet, uint16_t opcode);
aud_error dr_device_send(dr_device *device, dr_request *request, dgcp_packet *packet);
// Takes a slot, lets build fill the packet, sends; cancels the slot when
// anything fails.
typedef aud_error (*dr_device_request_builder)(dr_device *device, dgcp_packet *packet, const void *argument);
aud_error dr_device_send_request(dr_device *device, dr_request_callback callback, dr_request **out,
                                 uint16_t opcode, uint32_t code, dr_device_request_builder build,
                                 const void *argument);
// Resends on the slot of an answered request; completes it on failure.
aud_error dr_device_send_follow_up(dr_device *device, dr_request *request, uint16_t opcode, uint32_t code,
                                   dr_device_request_builder build, const void *argument);
// The old or the new opcode of a query, by the device's new-opcode capability;
// typed (may be NULL) says which was chosen.
uint16_t dr_device_prepare_query(const dr_device *device, uint16_t old_opcode, uint16_t new_opcode, int *typed);
// The next page of a paged query on the answered request's slot: the range
// {first, 0}, or with typed set the typed range {type, first, 0}. A send
// failure completes the request with it.
aud_error dr_device_query_next(dr_device *device, dr_request *request, uint16_t opcode, int typed, uint16_t type,
                               uint16_t first);
aud_error dr_device_check_state(const dr_device *device, int state);
// The addresses-resolved step: RESOLVING with a known address -> RESOLVED.
void dr_device_on_addresses_resolved(dr_device *device);
void dr_device_queue_addresses_resolved(dr_device *device);

// Responses.
void dr_device_handle_socket_response(dr_device *device, dr_request *request, const aud_sockaddr *source,
                                      const dgcp_header *packet);
void dr_device_handle_domain_response(dr_device *device, dr_request *request, const dgcp_header *packet);

// Capability sequence handlers (dr_device_capabilities.cpp).
void dr_device_handle_capabilities(dr_device *device, dr_request *request, const dgcp_header *packet,
                                   uint16_t status);
void dr_device_handle_prop_avail(dr_device *device, dr_request *request, const dgcp_header *packet,
                                 uint16_t status);
void dr_device_handle_names(dr_device *device, dr_request *request, const dgcp_header *packet, uint16_t status);
void dr_device_handle_rename(dr_device *device, dr_request *request, const dgcp_header *packet, uint16_t status);
void dr_device_continue_query(dr_device *device, dr_request *request);
void dr_device_retire_model(dr_device *device);

// Response dispatch (dr_device_response.cpp).
void dr_device_handle_response(dr_device *device, dr_request *request, const dgcp_header *packet);
int dr_response_is_success(uint16_t status);
aud_error dr_device_query_rxchannels(dr_device *device, dr_request_callback callback, dr_request **out);
// Transmit channel query from the first stale channel on; 0 with nothing sent
// when none is stale.
aud_error dr_device_query_txchannels(dr_device *device, dr_request_callback callback, dr_request **out);

// Transmit labels and display groups (dr_txlabel_query.cpp).
aud_error dr_device_query_txlabels(dr_device *device, dr_request_callback callback, dr_request **out);
aud_error dr_device_query_display_groups(dr_device *device, dr_request_callback callback, dr_request **out);
void dr_device_handle_txlabels(dr_device *device, dr_request *request, const dgcp_header *packet, uint16_t status);
void dr_device_handle_set_txlabels(dr_device *device, dr_request *request, const dgcp_header *packet);
void dr_device_handle_display_groups(dr_device *device, dr_request *request, const dgcp_header *packet,
                                     uint16_t status);

// Routing through the domain manager (dr_routing_domain.cpp).
aud_error dr_device_start_lookup(dr_device *device);
void dr_device_cancel_lookup(dr_device *device);

#endif
