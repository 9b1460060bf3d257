// The transmit flow table of a routing device: one entry per transmit flow
// the device reports, in the order it reports them, each pointing at the
// model's flow record that holds the flow's fields. Filled from the flow
// query responses of both protocol generations and read through flow
// handles (type DR_FLOW_HANDLE_TX).
//
// Entries are allocated one by one and never move: growing the table only
// moves the pointer array, so a handle on an entry stays valid. Clearing or
// freeing the table clears every handle into it first, so a handle an
// application still holds answers DR_ERR_INVALID_HANDLE instead of reading
// freed storage.

#ifndef DR_TXFLOW_TABLE_H
#define DR_TXFLOW_TABLE_H

#include <stdint.h>

#include "aud_socket.h"
#include "dgcp_packet.h"
#include "dr_device.h"
#include "dr_flow_handle.h"
#include "dr_flow_table_common.h"
#include "dr_model.h"

typedef struct dr_txflow_table_entry {
    // The handle last given out for this entry; trusted only while it still
    // points here.
    dr_flow_handle *handle;
    dr_device *device;
    dr_txflow *flow;  // the model's record
    // Set while a query runs and cleared when the device reports the flow:
    // what is still set when the query ends is gone from the device.
    uint8_t queried;
} dr_txflow_table_entry;

typedef struct dr_txflow_table {
    dr_device *device;
    dr_flow_handle_pool *pool;
    uint16_t count;
    uint16_t capacity;
    dr_txflow_table_entry **entries;
    uint16_t max_slots;
} dr_txflow_table;

// Flag bits of a transmit flow (the record's own flag bits).
enum {
    // Set by the device on flows it made itself: not deletable, not copied.
    DR_TXFLOW_FLAG_FIXED = 0x1,
    DR_TXFLOW_FLAG1 = 0x2,
    DR_TXFLOW_FLAG_ADDRESSES = 0x4,
    DR_TXFLOW_FLAG4 = 0x10,
};

typedef dr_flow_endpoint dr_txflow_address;

// NULL without a device or memory.
dr_txflow_table *dr_txflow_table_new(dr_device *device, dr_flow_handle_pool *pool, uint16_t max_slots);
// Clears, then frees the table (NULL is harmless).
void dr_txflow_table_free(dr_txflow_table *table);
// Every handle into the table stops reaching it; the entries go, count 0.
void dr_txflow_table_clear(dr_txflow_table *table);
uint16_t dr_txflow_table_get_count(const dr_txflow_table *table);
// A query of every flow starts: each entry waits to be reported again.
void dr_txflow_table_mark_queried(dr_txflow_table *table);
// The query ended: entries the device did not report go, and handles on
// them are cleared. The order of the others is kept.
void dr_txflow_table_drop_unreported(dr_txflow_table *table);

// The table as the lookups shared with the other direction see it.
dr_flow_table_view dr_txflow_table_view(const dr_txflow_table *table);
// Kind 1: every entry (first 0); kinds 3..5: the first consecutive run of
// entries of the kind and where it starts; other kinds 0.
uint16_t dr_txflow_table_count_kind(const dr_txflow_table *table, uint32_t kind, uint16_t *first);
// AUD_ERR_INVALIDPARAMETER for an index not below the kind's count,
// DR_ERR_NO_MORE_HANDLES when the pool is full.
aud_error dr_txflow_table_get_handle(dr_txflow_table *table, uint32_t kind, uint16_t index, dr_flow_handle **out);
// AUD_ERR_NOTFOUND when no flow has that number and kind (kind 1: any).
aud_error dr_txflow_table_find_handle(dr_txflow_table *table, uint16_t number, uint32_t kind, dr_flow_handle **out);

// A record listed in an older transmit flow response. More slots or
// addresses than the device allows put it into ERROR with
// DR_ERR_CAPABILITIES_CHANGED; AUD_ERR_INVALIDDATA for a flow id the model
// does not have or a record that does not read.
aud_error dr_txflow_table_add_legacy(dr_txflow_table *table, const dgcp_header *header, const uint8_t *record);
// A record chain of a current transmit flow response.
aud_error dr_txflow_table_add(dr_txflow_table *table, const dgcp_header *header, const uint8_t *head);
// Every record of a transmit flow response (0x2200 or 0x2600); an id the
// device's capabilities do not allow puts the device into ERROR with
// "TxFlowQuery: Invalid ID". largest (optional, 3 cells for kinds 3..5):
// the highest id read per kind.
aud_error dr_txflow_table_add_response(dr_txflow_table *table, const dgcp_header *header, uint16_t largest[3]);

// ---------------------------------------------------------------------------
// Getters on transmit flow handles (dr_txflow_handle.cpp):
// DR_ERR_INVALID_HANDLE (or 0 / NULL where the answer is a value) for a
// handle that is not a live transmit flow handle.

aud_error dr_txflow_get_id(const dr_flow_handle *handle, uint16_t *out);
aud_error dr_txflow_get_number(const dr_flow_handle *handle, uint16_t *out);
// The custom name, else the default name, else NULL.
const char *dr_txflow_get_name(const dr_flow_handle *handle);
aud_error dr_txflow_is_deletable(const dr_flow_handle *handle, int *out);
aud_error dr_txflow_get_flag1(const dr_flow_handle *handle, int *out);
aud_error dr_txflow_is_flag4_clear(const dr_flow_handle *handle, int *out);
aud_error dr_txflow_get_format(const dr_flow_handle *handle, uint32_t *sample_rate, uint16_t *encoding);
aud_error dr_txflow_get_latency_us(const dr_flow_handle *handle, uint32_t *out);
aud_error dr_txflow_get_value(const dr_flow_handle *handle, uint16_t *out);
aud_error dr_txflow_get_strings(const dr_flow_handle *handle, const char **first, const char **second);
aud_error dr_txflow_get_num_slots(const dr_flow_handle *handle, uint16_t *out);
// AUD_ERR_INVALIDPARAMETER for a slot not below the count; NULL for an
// empty slot.
aud_error dr_txflow_get_slot(const dr_flow_handle *handle, uint16_t slot, dr_txchannel **out);
aud_error dr_txflow_get_num_addresses(const dr_flow_handle *handle, uint16_t *out);
aud_error dr_txflow_get_address(const dr_flow_handle *handle, uint16_t index, dr_txflow_address *out);
aud_error dr_txflow_get_transport(const dr_flow_handle *handle, uint16_t *out);
uint32_t dr_txflow_get_media_clock_offset(const dr_flow_handle *handle);
uint32_t dr_txflow_get_origin_address(const dr_flow_handle *handle);
uint64_t dr_txflow_get_origin_session_id(const dr_flow_handle *handle);
aud_error dr_txflow_handle_get_kind(const dr_flow_handle *handle, uint32_t *out);
const aurel_media_format *dr_txflow_handle_get_media_format(const dr_flow_handle *handle);
// The model record behind a live handle, else NULL.
dr_txflow *dr_txflow_handle_flow(const dr_flow_handle *handle);

// ---------------------------------------------------------------------------
// The device's transmit flows (dr_txflow_query.cpp)

struct dr_device_kind;

// The device's table, made on first use once its model exists; NULL
// before.
dr_txflow_table *dr_device_txflow_table(dr_device *device);
// Clears and frees the table (model retired, device deleted).
void dr_device_drop_txflows(dr_device *device);
// 0x2200 {1, 0} or, with the new opcodes, 0x2600 {1, 1, 0} while TXFLOWS is
// stale (0 and nothing sent otherwise); later pages from the largest id
// read + 1.
aud_error dr_device_query_txflows(dr_device *device, dr_request_callback callback, dr_request **out);
void dr_device_handle_txflows(dr_device *device, dr_request *request, const dgcp_header *packet, uint16_t status);
// The answer to a flow create or delete record (0x2201 / 0x2601) outside
// batches: any error is kept as the request's result and the flows are
// queried again on the same slot.
void dr_device_handle_txflow_change(dr_device *device, dr_request *request, const dgcp_header *packet,
                                    uint16_t status);
// 0x2202 {1, 0} or 0x2602 {1, 1, 0}: the device drops every flow it can.
aud_error dr_device_delete_all_txflows(dr_device *device, dr_request_callback callback, dr_request **out);
// Asks the device to delete the flow (0x2201 with an older record holding
// only its id) and releases the caller's handle once the request is out.
// AUD_ERR_INVALIDPARAMETER for a flow the device made itself.
aud_error dr_txflow_delete(dr_flow_handle **handle, dr_request_callback callback, dr_request **out);

uint16_t dr_device_kind_num_txflows(const struct dr_device_kind *context);
aud_error dr_device_kind_txflow_by_number(const struct dr_device_kind *context, uint16_t number,
                                          dr_flow_handle **out);
aud_error dr_device_kind_txflow_at(const struct dr_device_kind *context, uint16_t index, dr_flow_handle **out);

#endif
