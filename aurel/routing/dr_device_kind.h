// Per-kind contexts of a routing device: one small record per media kind
// (3 audio, 4 video, 5 ancillary) inside each device, through which the
// operations that concern one kind (its channels, its stale tracking, its
// flow limits) reach the device.

#ifndef DR_DEVICE_KIND_H
#define DR_DEVICE_KIND_H

#include <stdint.h>

#include "dr_device.h"

// NULL for a NULL device or a kind outside 3..5.
dr_device_kind *dr_device_get_kind(dr_device *device, uint32_t kind);
dr_device *dr_device_kind_get_device(const dr_device_kind *context);
uint32_t dr_device_kind_get_kind(const dr_device_kind *context);

// Channels of the kind: counts while QUERYING or ACTIVE (else 0); lookups
// by number need ACTIVE (5), a number in 1..count (3) and the record (11).
uint16_t dr_device_kind_num_txchannels(const dr_device_kind *context);
uint16_t dr_device_kind_num_rxchannels(const dr_device_kind *context);
aud_error dr_device_kind_txchannel_by_number(const dr_device_kind *context, uint16_t number, dr_txchannel **out);
aud_error dr_device_kind_rxchannel_by_number(const dr_device_kind *context, uint16_t number, dr_rxchannel **out);
// The kind's part of the device's receive channel array (NULL for none).
aud_error dr_device_kind_get_rxchannels(const dr_device_kind *context, uint16_t *count, dr_rxchannel ***array);
// Kind 1: every channel; 3..5 the kind's; other kinds AUD_ERR_NOTSUPPORTED.
// A pointer into the model's transmit channel array at the kind's first.
aud_error dr_device_kind_get_txchannels(const dr_device_kind *context, uint16_t *count, dr_txchannel ***array);
// Kind 1: every transmit channel; 3..5 that kind's.
aud_error dr_device_get_txchannels_of_kind(dr_device *device, uint32_t kind, uint16_t *count,
                                           dr_txchannel ***array);
uint32_t dr_txchannel_get_kind(const dr_txchannel *channel);
const aurel_media_format *dr_txchannel_get_media_format(const dr_txchannel *channel);
aud_error dr_device_get_rxchannels_of_kind(dr_device *device, uint32_t kind, uint16_t *count,
                                           dr_rxchannel ***array);

// Stale tracking of one kind (no change notification).
void dr_device_kind_mark_stale(dr_device_kind *context, unsigned int component);
void dr_device_kind_mark_all_stale(dr_device_kind *context);
void dr_device_mark_kind_stale(dr_device *device, uint32_t kind, unsigned int component);
// Number of the first stale transmit (component 0) or receive channel
// (component 1), or label position (TXLABELS); 0 when none.
uint16_t dr_device_kind_first_stale(const dr_device_kind *context, unsigned int component);
int dr_device_kind_is_stale(const dr_device_kind *context, unsigned int component);

// Flow limits of the kind (ACTIVE, else 0).
uint16_t dr_device_kind_max_txflows(const dr_device_kind *context);
uint16_t dr_device_kind_max_rxflows(const dr_device_kind *context);
uint16_t dr_device_kind_txflow_slots(const dr_device_kind *context);
uint16_t dr_device_kind_rxflow_slots(const dr_device_kind *context);

const aurel_media_format *dr_rxchannel_get_media_format(const dr_rxchannel *channel);

#endif
