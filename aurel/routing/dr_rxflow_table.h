// The receive flow table of a routing device: one item per receive flow the
// device reports, filled from the receive flow query responses of both
// protocol generations and from flow templates, and read through flow
// handles.
//
// Items are allocated in blocks and never move; growing the table only
// moves the pointer array. Releasing or clearing the table clears every
// handle into it first, so a handle an application still holds answers
// DR_ERR_INVALID_HANDLE instead of reading freed storage.

#ifndef DR_RXFLOW_TABLE_H
#define DR_RXFLOW_TABLE_H

#include <stdint.h>

#include "dgcp_packet.h"
#include "dr_device.h"
#include "dr_flow_handle.h"
#include "dr_flow_table_common.h"
#include "dr_model.h"

typedef struct dr_rxflow_table_item {
    // The handle last given out for this item; trusted only while it still
    // points here.
    dr_flow_handle *handle;
    dr_device *device;
    dr_rxflow flow;
    // One allocation: slot sets, addresses, then the sets' bytes.
    uint8_t *storage;
    uint32_t has_storage;
    // Items in the allocation block this item starts (0 for the others).
    uint32_t block_count;
} dr_rxflow_table_item;

typedef struct dr_rxflow_table {
    dr_device *device;
    dr_flow_handle_pool *pool;
    uint16_t count;
    uint16_t capacity;
    dr_rxflow_table_item **items;
    uint16_t max_slots;
} dr_rxflow_table;

typedef dr_flow_endpoint dr_rxflow_address;

// NULL without a device or memory.
dr_rxflow_table *dr_rxflow_table_new(dr_device *device, dr_flow_handle_pool *pool, uint16_t max_slots);
void dr_rxflow_table_free(dr_rxflow_table *table);
// Frees every item and the array; handles into the table are cleared.
void dr_rxflow_table_release(dr_rxflow_table *table);
// The channels RTP flows feed lose their flow slot and have their
// subscription marked as changed; then the table is released. This is how
// the table is marked as being queried: what the next full query does not
// report again is gone.
void dr_rxflow_table_clear(dr_rxflow_table *table);
uint16_t dr_rxflow_table_get_count(const dr_rxflow_table *table);
aud_error dr_rxflow_table_grow(dr_rxflow_table *table);

// The table as the lookups shared with the other direction see it.
dr_flow_table_view dr_rxflow_table_view(const dr_rxflow_table *table);
// Kind 1: every item (first 0); kinds 3..5: the first consecutive run of
// items of the kind.
uint16_t dr_rxflow_table_count_kind(const dr_rxflow_table *table, uint32_t kind, uint16_t *first);
// AUD_ERR_INVALIDPARAMETER out of range, DR_ERR_NO_MORE_HANDLES.
aud_error dr_rxflow_table_get_handle(dr_rxflow_table *table, uint32_t kind, uint16_t index, dr_flow_handle **out);
// The flow of that number and kind (kind 1: any kind); AUD_ERR_NOTFOUND.
aud_error dr_rxflow_table_find_handle(dr_rxflow_table *table, uint16_t number, uint32_t kind, dr_flow_handle **out);
// The first flow one of whose slots holds the channel.
aud_error dr_rxflow_table_find_channel_handle(dr_rxflow_table *table, const dr_rxchannel *channel,
                                              dr_flow_handle **out);
uint32_t dr_rxflow_table_channel_latency_us(const dr_rxflow_table *table, const dr_rxchannel *channel);

// A record listed in an older receive flow response (fixed or variable
// form). Limits broken by the record put the device into ERROR with
// DR_ERR_CAPABILITIES_CHANGED; AUD_ERR_INVALIDDATA for a record that does
// not read.
aud_error dr_rxflow_table_add_legacy(dr_rxflow_table *table, const dgcp_header *header, const uint8_t *record);
// A record chain of a current receive flow response.
aud_error dr_rxflow_table_add(dr_rxflow_table *table, const dgcp_header *header, const uint8_t *head);
// A flow decoded from a 44-byte flow record; the item on success.
aud_error dr_rxflow_table_add_template(dr_rxflow_table *table, const dr_rxflow *flow, dr_rxflow_table_item **out);

// What a receive flow response held: the highest flow id read (the next
// page starts after it) and the media kinds of its flows (bit k for kind k).
typedef struct dr_rxflow_response_summary {
    uint16_t largest;
    uint32_t kinds;
} dr_rxflow_response_summary;

// Every flow record of a receive flow response (0x3200 or 0x3600); a flow
// id (or number of its kind) the device's capabilities do not allow puts
// the device into ERROR. summary (optional) covers the records read before
// any failure.
aud_error dr_rxflow_table_add_response(dr_rxflow_table *table, const dgcp_header *header,
                                       dr_rxflow_response_summary *summary);
// The item of a flow id, NULL when the table has none.
dr_rxflow_table_item *dr_rxflow_table_find_id(const dr_rxflow_table *table, uint16_t id);

// Getters on receive flow handles: DR_ERR_INVALID_HANDLE (or 0 / NULL where
// the answer is a value) for a handle that is not a live receive flow
// handle.
aud_error dr_rxflow_get_id(const dr_flow_handle *handle, uint16_t *out);
aud_error dr_rxflow_get_number(const dr_flow_handle *handle, uint16_t *out);
aud_error dr_rxflow_handle_get_kind(const dr_flow_handle *handle, uint32_t *out);
const aurel_media_format *dr_rxflow_handle_get_media_format(const dr_flow_handle *handle);
// The custom name, else the default name, else NULL.
const char *dr_rxflow_get_name(const dr_flow_handle *handle);
aud_error dr_rxflow_is_manual(const dr_flow_handle *handle, int *out);
aud_error dr_rxflow_is_flow_template(const dr_flow_handle *handle, int *out);
aud_error dr_rxflow_is_channel_template(const dr_flow_handle *handle, int *out);
aud_error dr_rxflow_get_flag0(const dr_flow_handle *handle, int *out);
// AUD_ERR_NODATA without addresses.
aud_error dr_rxflow_is_multicast(const dr_flow_handle *handle, int *out);
// AUD_ERR_INVALIDDATA unless an audio flow with a single format.
aud_error dr_rxflow_get_audio_format(const dr_flow_handle *handle, uint32_t *rate, uint16_t *encoding);
const aurel_video_format *dr_rxflow_get_video_format(const dr_flow_handle *handle);
aud_error dr_rxflow_get_ancillary_format(const dr_flow_handle *handle, aurel_ancillary_format *out);
aud_error dr_rxflow_get_strings(const dr_flow_handle *handle, const char **first, const char **second);
aud_error dr_rxflow_get_latency_us(const dr_flow_handle *handle, uint32_t *out);
// AUD_ERR_VERSION below protocol 0x2600; bit i for each address up.
aud_error dr_rxflow_get_interface_status(const dr_flow_handle *handle, uint32_t *out);
aud_error dr_rxflow_get_num_slots(const dr_flow_handle *handle, uint16_t *out);
aud_error dr_rxflow_get_slot_size(const dr_flow_handle *handle, uint16_t slot, uint16_t *out);
aud_error dr_rxflow_get_slot_channel(const dr_flow_handle *handle, uint16_t slot, uint16_t n, dr_rxchannel **out);
aud_error dr_rxflow_get_num_addresses(const dr_flow_handle *handle, uint16_t *out);
aud_error dr_rxflow_get_address(const dr_flow_handle *handle, uint16_t index, dr_rxflow_address *out);
// The flow's element of the device's statistics arrays (row: statistic
// 0..5) and the two values of the device's last answer.
// AUD_ERR_INVALIDPARAMETER for an interface the flow has no address on or a
// row above 5, AUD_ERR_NODATA when the device keeps no such array.
aud_error dr_rxflow_get_error_flags(const dr_flow_handle *handle, uint16_t interface_index, uint32_t *flags,
                                    uint32_t pair[2]);
aud_error dr_rxflow_get_statistic(const dr_flow_handle *handle, uint16_t interface_index, uint16_t row,
                                  uint32_t *value, uint32_t pair[2]);
aud_error dr_rxflow_get_transport(const dr_flow_handle *handle, uint16_t *out);
uint32_t dr_rxflow_get_media_clock_offset(const dr_flow_handle *handle);
uint64_t dr_rxflow_get_origin_session_id(const dr_flow_handle *handle);
uint32_t dr_rxflow_get_origin_address(const dr_flow_handle *handle);

// ---------------------------------------------------------------------------
// The device's receive flows (dr_rxflow_table_query.cpp)

struct dr_device_kind;

// The device's table, made on first use once its model exists; NULL
// before.
dr_rxflow_table *dr_device_rxflow_table(dr_device *device);
// Clears and frees the table (model retired, device deleted).
void dr_device_drop_rxflows(dr_device *device);
// While RXFLOWS is stale: 0x3200 {1, 0} or, with the new opcodes, 0x3600
// {1, 1, 0}, later pages from the largest id read + 1. Once sent the table
// is emptied (handles into it read as invalid) and refilled by the pages;
// the last page settles the receive channels' subscriptions.
aud_error dr_device_query_rxflows(dr_device *device, dr_request_callback callback, dr_request **out);
void dr_device_handle_rxflows(dr_device *device, dr_request *request, const dgcp_header *packet, uint16_t status);
// Clears every receive channel's subscription-changed mark; RXCHANNELS when
// any was set.
void dr_device_update_rxchannel_subscriptions(dr_device *device);
// Answer to a flow configuration or deletion (0x3201): a mapped error
// status becomes the request's result, and the receive flows are queried
// again on the same slot before the request completes.
void dr_device_handle_rxflow_configure(dr_device *device, dr_request *request, uint16_t status);
// Answers carrying 44-byte flow records with their channel lists (0x3240,
// paged from the largest flow id read + 1; 0x3241, whose mapped error
// status becomes the request's result).
void dr_device_handle_rxflow_records(dr_device *device, dr_request *request, const dgcp_header *packet,
                                     uint16_t status);
// Each record goes into the table as a template and its channel list is
// applied; then each stand-alone slot table is applied to the flow of its
// id. summary: the highest flow id and the kinds read.
aud_error dr_device_apply_rxflow_records(dr_device *device, const dgcp_header *packet,
                                         dr_rxflow_response_summary *summary);
// The channels a list names take their subscription from it: the list's
// flow id, the entry's transmit channel and status, and the transmit
// device of the flow (flow NULL: the table's flow of the list's id). A list
// for an unknown flow, or naming a channel the device lacks, marks
// RXCHANNELS stale instead.
aud_error dr_device_apply_channel_list(dr_device *device, const dr_rxflow *flow, const struct arcp_slot_list *list,
                                       int *changed);
// 0x3202 {1, 0} (0x3602 {1, 1, 0} with the new opcodes): the table is
// emptied as for a query and RXFLOWS marked stale.
aud_error dr_device_delete_all_rxflows(dr_device *device, dr_request_callback callback, dr_request **out);
// 0x3202 / 0x3602 with the ids merged into ranges; RXFLOWS marked stale.
// AUD_ERR_INVALIDPARAMETER for no ids or an id 0.
aud_error dr_device_delete_rxflows(dr_device *device, dr_request_callback callback, dr_request **out,
                                   const uint16_t *ids, unsigned int count);
// Asks the device to delete the flow (0x3201 with a record holding only
// its id) and releases the caller's handle once the request is out.
// AUD_ERR_INVALIDPARAMETER for a flow without fields.
aud_error dr_rxflow_delete(dr_flow_handle **handle, dr_request_callback callback, dr_request **out);

uint16_t dr_device_kind_num_rxflows(const struct dr_device_kind *context);
aud_error dr_device_kind_rxflow_by_number(const struct dr_device_kind *context, uint16_t number,
                                          dr_flow_handle **out);
aud_error dr_device_kind_rxflow_at(const struct dr_device_kind *context, uint16_t index, dr_flow_handle **out);

#endif
