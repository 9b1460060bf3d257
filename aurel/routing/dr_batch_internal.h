// What the batch files share: the item every adding call turns its
// arguments into, the constructor behind the public ones, and the placing
// rule that spreads items over packets. Not for applications.

#ifndef DR_BATCH_INTERNAL_H
#define DR_BATCH_INTERNAL_H

#include <stdint.h>

#include "dr_batch.h"

// One item of any batch kind; the fields a kind does not use stay zero.
typedef struct dr_batch_item {
    uint32_t kind;
    uint16_t id;         // channel or flow, as the opcode numbers it
    uint16_t label;      // transmit label id (0x2011)
    const char *first;   // channel name, new name or label name
    const char *second;  // device name (subscriptions)
} dr_batch_item;

// Which channels size a batch's arrays.
enum dr_batch_side {
    DR_BATCH_SIDE_TX,
    DR_BATCH_SIDE_RX,
};

// NULL unless the device is ACTIVE (or without memory). The opcode follows
// the device's protocol generation.
dr_batch *dr_batch_create(dr_device *device, uint16_t old_opcode, uint16_t new_opcode, uint32_t components,
                          enum dr_batch_side side);

// 1 for the opcodes of the current protocol generation.
int dr_batch_is_typed(const dr_batch *batch);
int dr_batch_is_delete(const dr_batch *batch);
// AUD_ERR_INVALIDPARAMETER for NULL, AUD_ERR_INVALIDSTATE once sent.
aud_error dr_batch_check_open(const dr_batch *batch);

// Places the item in the last packet; when it does not fit there:
// AUD_ERR_NOBUFS when it does not fit an empty packet either (and always
// for delete batches, whose one range query does not grow),
// AUD_ERR_INVALIDDATA when the batch's items had to fit one packet, else a
// new packet (AUD_ERR_NOMEMORY) and the item again. The older label and
// transmit rename opcodes know audio channels only (AUD_ERR_INVALIDDATA).
aud_error dr_batch_add_item(dr_batch *batch, const dr_batch_item *item);

// A flow id for a delete batch of either opcode: AUD_ERR_INVALIDPARAMETER
// for another batch or id 0, AUD_ERR_INVALIDDATA for a kind the opcode
// cannot name (the older one knows audio flows only).
aud_error dr_batch_add_flow(dr_batch *batch, uint16_t old_opcode, uint16_t new_opcode, uint32_t kind, uint16_t id);

// A flow of a delete batch by its model record head (NULL: the handle
// reached no flow, DR_ERR_INVALID_HANDLE) and the device it belongs to,
// which must be the batch's; then as dr_batch_add_flow.
aud_error dr_batch_add_flow_of(dr_batch *batch, uint16_t old_opcode, uint16_t new_opcode,
                               const dr_model_record *head, const dr_device *device);

// A channel as the batch's opcode numbers it: by number with the current
// opcodes, by id with the older ones.
uint16_t dr_batch_channel_id(const dr_batch *batch, const dr_model_record *head);

// A caller's fixed name field holds a terminated name.
int dr_batch_name_fits(const char name[k_dr_batch_name_size]);

// Device-level batches: the checks every one of them starts with, and the
// run that adds the caller's items (add(batch, items, i) for each), sends
// the batch and lets the caller's hold go.
typedef aud_error (*dr_batch_add_at)(dr_batch *batch, const void *items, unsigned int index);
// The checks also refuse count items without an array.
aud_error dr_device_batch_check(dr_device *device, dr_request_callback callback, dr_request **out,
                                const void *items, unsigned int count);
aud_error dr_device_batch_run(dr_device *device, dr_batch *batch, unsigned int count, dr_batch_add_at add,
                              const void *items, dr_request_callback callback, dr_request **out);

#endif
