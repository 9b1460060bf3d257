// What the transmit and receive flow tables share: both keep an array of
// pointers to entries that never move, each entry naming its flow's model
// record and the handle last given out for it. The lookups and the handing
// out of handles work on either through a small table of accessors. Not for
// applications.

#ifndef DR_FLOW_TABLE_COMMON_H
#define DR_FLOW_TABLE_COMMON_H

#include <stdint.h>

#include "aud_error.h"
#include "dr_device.h"
#include "dr_device_internal.h"
#include "dr_flow_handle.h"
#include "dr_model.h"

typedef struct dr_flow_table_ops {
    uint16_t handle_type;  // DR_FLOW_HANDLE_TX or DR_FLOW_HANDLE_RX
    // Entry index of the table (below its count).
    void *(*entry_at)(const void *table, uint16_t index);
    // The model record head of the entry's flow.
    const dr_model_record *(*head_of)(const void *entry);
    // Where the entry keeps the handle last given out for it.
    dr_flow_handle **(*handle_of)(void *entry);
} dr_flow_table_ops;

// One table as the shared lookups see it; table NULL reads as empty.
typedef struct dr_flow_table_view {
    const dr_flow_table_ops *ops;
    const void *table;
    dr_flow_handle_pool *pool;
    uint16_t count;
} dr_flow_table_view;

// Kind 1: every entry (first 0); another kind: the first consecutive run
// of entries of the kind and where it starts (first 0 when there is none).
uint16_t dr_flow_table_count_kind(const dr_flow_table_view *view, uint32_t kind, uint16_t *first);
// A handle on the entry, shared with earlier holders; DR_ERR_NO_MORE_HANDLES
// when the pool is full.
aud_error dr_flow_table_handle_for(const dr_flow_table_view *view, void *entry, dr_flow_handle **out);
// The index-th entry of the kind's run: AUD_ERR_INVALIDPARAMETER for no
// table, no out or an index not below the run's length.
aud_error dr_flow_table_get_handle(const dr_flow_table_view *view, uint32_t kind, uint16_t index,
                                   dr_flow_handle **out);
// The first entry of that number and kind (kind 1: any); AUD_ERR_NOTFOUND.
aud_error dr_flow_table_find_handle(const dr_flow_table_view *view, uint16_t number, uint32_t kind,
                                    dr_flow_handle **out);

// Sends a request about the handle's flow and, once it is out, lets the
// caller's hold on the handle go; *out (optional) gets the request.
aud_error dr_flow_table_send_and_release(dr_device *device, dr_flow_handle **handle, dr_request_callback callback,
                                         dr_request **out, uint16_t opcode, uint32_t code,
                                         dr_device_request_builder build, const void *argument);

// The flows of one kind of a device (view: the device's table of the
// direction). Lookups answer AUD_ERR_NOTFOUND without a device or for a
// kind the device lacks and AUD_ERR_INVALIDSTATE unless it is ACTIVE;
// then number 0 or no table is AUD_ERR_INVALIDPARAMETER by number and
// AUD_ERR_NOTFOUND by index.
uint16_t dr_flow_table_kind_count(const dr_device_kind *context, const dr_flow_table_view *view);
aud_error dr_flow_table_kind_by_number(const dr_device_kind *context, const dr_flow_table_view *view,
                                       uint16_t number, dr_flow_handle **out);
aud_error dr_flow_table_kind_at(const dr_device_kind *context, const dr_flow_table_view *view, uint16_t index,
                                dr_flow_handle **out);

#endif
