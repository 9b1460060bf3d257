// Batch requests: many changes of one kind sent as one logical request. The
// items are spread over as many ARCP packets as needed (at most 32 items a
// packet); the packets go out one after another on the same request slot,
// each once the previous one is answered, and the caller's callback runs
// once, after the last answer or the first refusal.
//
// A batch is held by its caller until dr_batch_free and by its request
// until the request is released; it is freed when neither holds it.
//
// The transmit flow batch (dr_device_batch_txflow) builds its packets from
// the caller's array as it goes; the array must stay valid until the
// callback has run.

#ifndef DR_BATCH_H
#define DR_BATCH_H

#include <stdint.h>

#include "aud_list.h"
#include "dgcp_packet.h"
#include "dr_device.h"
#include "dr_flow_handle.h"
#include "dr_model.h"
#include "dr_rxchannel.h"

enum {
    k_dr_batch_max_items = 32,
    k_dr_batch_name_size = k_dr_name_size,
    k_dr_batch_txflow_slots = 16,
    // Request codes of the two batch kinds.
    DR_REQUEST_CODE_TXFLOW_BATCH = 7,
    DR_REQUEST_CODE_BATCH = 8,
    // Hold bits.
    DR_BATCH_HOLD_CALLER = 0x2,
    DR_BATCH_HOLD_REQUEST = 0x4,
};

typedef struct dr_batch {
    dr_device *device;
    uint32_t in_flight;
    uint32_t component_mask;
    uint16_t opcode;
    uint16_t last_count;
    int all_fit;
    uint32_t holds;
    aud_list_node *cursor;
    aud_list packets;
    uint16_t capacity;  // items a packet holds
} dr_batch;

// Constructors: NULL unless the device is ACTIVE (or without memory). The
// older or current opcode follows the device's protocol generation; label
// batches exist in the older one only. Packets hold one item per channel
// of the batch's side, at most 32; a device with fewer channels than that
// gets a batch whose items must all fit its one packet.
dr_batch *dr_batch_new_subscribe(dr_device *device);
dr_batch *dr_batch_new_rxchannel_rename(dr_device *device);
dr_batch *dr_batch_new_rxflow_delete(dr_device *device);
dr_batch *dr_batch_new_txchannel_rename(dr_device *device);
dr_batch *dr_batch_new_txlabels(dr_device *device);
dr_batch *dr_batch_new_txflow_delete(dr_device *device);

// Adding items: AUD_ERR_INVALIDSTATE once sent, AUD_ERR_INVALIDPARAMETER
// when the batch's opcode does not fit the call, AUD_ERR_INVALIDDATA when
// a packet is full and every item had to fit one, AUD_ERR_NOBUFS when an
// item does not fit even a fresh packet (or a delete batch is full).
// Channel and flow ids are those of the batch's opcode: numbers within the
// kind for the current opcodes, device-wide ids for the older ones.
//
// An empty or NULL device name unsubscribes; a device name needs a channel
// name.
aud_error dr_batch_add_subscription(dr_batch *batch, uint32_t kind, uint16_t id, const char *device_name,
                                    const char *channel_name);
aud_error dr_batch_add_subscription_id(dr_batch *batch, uint32_t kind, uint16_t id, const char *device_name,
                                       const char *channel_name);
aud_error dr_batch_add_subscription_channel(dr_batch *batch, const dr_rxchannel *channel, const char *device_name,
                                            const char *channel_name);
aud_error dr_batch_add_rxchannel_rename_id(dr_batch *batch, uint32_t kind, uint16_t id, const char *name);
aud_error dr_batch_add_rxchannel_rename(dr_batch *batch, const dr_rxchannel *channel, const char *name);

// Transmit channel renames; an empty or NULL name resets the channel to its
// default name, and so does, for the current opcode, the channel's own
// default name. The older opcode renames audio channels only
// (AUD_ERR_INVALIDDATA). _kind refuses a kind or number the device lacks.
aud_error dr_batch_add_txchannel_rename_id(dr_batch *batch, uint32_t kind, uint16_t id, const char *name);
aud_error dr_batch_add_txchannel_rename(dr_batch *batch, const dr_txchannel *channel, const char *name);
aud_error dr_batch_add_txchannel_rename_kind(dr_batch *batch, uint32_t kind, uint16_t number, const char *name);

// Transmit label items: {label id, channel number, name}. An item without a
// name frees the label; a name equal to the channel's own default name goes
// out as none. Items with neither a label id nor a channel are skipped.
typedef struct dr_batch_txlabel {
    uint16_t label_id;
    uint16_t txchannel;
    char name[k_dr_batch_name_size];
} dr_batch_txlabel;

// AUD_ERR_INVALIDDATA unless the batch is a label batch; stops at the first
// item that cannot be added (AUD_ERR_INVALIDPARAMETER for a name that does
// not end in its field).
aud_error dr_batch_add_txlabels(dr_batch *batch, unsigned int count, const dr_batch_txlabel *items);

// Flow deletions, merged into the batch's range query. The older opcode
// deletes audio flows only (AUD_ERR_INVALIDDATA). Handles answer
// DR_ERR_INVALID_HANDLE when wrong or released.
aud_error dr_batch_add_txflow_id(dr_batch *batch, uint32_t kind, uint16_t id);
aud_error dr_batch_add_txflow(dr_batch *batch, const dr_flow_handle *flow);
aud_error dr_batch_add_rxflow_id(dr_batch *batch, uint32_t kind, uint16_t id);
aud_error dr_batch_add_rxflow(dr_batch *batch, const dr_flow_handle *flow);

// AUD_ERR_INVALIDPARAMETER without a callback, AUD_ERR_INVALIDSTATE when
// already sent or the device is not ACTIVE.
aud_error dr_batch_send(dr_batch *batch, dr_request_callback callback, dr_request **out);
// Copies the packet at the cursor (the last one only when it holds items)
// under a fresh header into out and advances; 0 when none is left.
int dr_batch_next_packet(dr_batch *batch, dgcp_packet *out);
// Drops the hold bits; frees the batch when none is left.
void dr_batch_release(dr_batch *batch, uint32_t holds);
void dr_batch_free(dr_batch *batch);
int dr_batch_is_idle(const dr_batch *batch);
unsigned int dr_batch_count_packets(const dr_batch *batch);

// Device-level batches: every item is checked before anything is built or
// sent.
typedef struct dr_batch_subscription {
    uint16_t rxchannel;
    char channel_name[k_dr_batch_name_size];
    char device_name[k_dr_batch_name_size];
} dr_batch_subscription;

typedef struct dr_batch_rxlabel {
    uint16_t rxchannel;
    char name[k_dr_batch_name_size];
} dr_batch_rxlabel;

typedef struct dr_batch_txflow {
    uint16_t flow_id;
    uint16_t num_slots;
    uint16_t channels[k_dr_batch_txflow_slots];
} dr_batch_txflow;

aud_error dr_device_batch_subscribe(dr_device *device, unsigned int count, const dr_batch_subscription *items,
                                    dr_request_callback callback, dr_request **out);
aud_error dr_device_batch_rxlabel(dr_device *device, unsigned int count, const dr_batch_rxlabel *items,
                                  dr_request_callback callback, dr_request **out);
aud_error dr_device_batch_txlabel(dr_device *device, unsigned int count, const dr_batch_txlabel *items,
                                  dr_request_callback callback, dr_request **out);
aud_error dr_device_batch_txflow(dr_device *device, unsigned int count, const dr_batch_txflow *items,
                                 dr_request_callback callback, dr_request **out);

// Up to the next n flows of a transmit flow batch's progress (the request's
// total, done and items) as an 0x2201 body in packet: as many as fit, at
// least one (else AUD_ERR_NOBUFS); done advances by the flows written.
aud_error dr_batch_fill_txflows(dr_device *device, dgcp_packet *packet, uint16_t n, dr_batch_progress *progress);

// Used by the response dispatch: a successful answer to a request of code
// 7 or 8. Sends the next packet on the same slot or completes the request.
void dr_batch_handle_response(dr_device *device, dr_request *request, const dgcp_header *packet);

#endif
