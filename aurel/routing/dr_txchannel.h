// Transmit channels of a routing device: the device's part of each model
// record, how channel query answers (both layouts) update it, and its
// stale tracking.

#ifndef DR_TXCHANNEL_H
#define DR_TXCHANNEL_H

#include <stdint.h>

#include "aurel_formats.h"
#include "dgcp_packet.h"
#include "dr_device.h"
#include "dr_model.h"

// The model record followed by the device's part.
typedef struct dr_txchannel_device {
    dr_txchannel model;
    dr_device *device;
    aurel_encodings encodings;
    // 1: the channel has to be queried again.
    uint8_t stale;
} dr_txchannel_device;

// Sets the owner and marks the channel stale.
void dr_txchannel_init(dr_device *device, dr_txchannel *channel);
// Sets the channel's own stale flag; 1 when it was not set.
int dr_txchannel_mark_stale_quietly(dr_txchannel *channel);

uint16_t dr_txchannel_get_id(const dr_txchannel *channel);
uint16_t dr_txchannel_get_number(const dr_txchannel *channel);
dr_device *dr_txchannel_get_device(const dr_txchannel *channel);
int dr_txchannel_is_stale(const dr_txchannel *channel);
// NULL when empty or for a channel not in use.
const char *dr_txchannel_get_default_name(const dr_txchannel *channel);

// Channel flag bits the device's flag answers set and clear.
enum {
    k_dr_txchannel_flag_2 = 0x2,
    k_dr_txchannel_flag_4 = 0x4,
};

// Sets (set non-zero) or clears flag bits; NULL is ignored.
void dr_txchannel_update_flags(dr_txchannel *channel, uint16_t bits, int set);

// A new-layout record (head and blocks); changed is set to 1 when a stored
// value changes.
aud_error dr_txchannel_update(dr_txchannel *channel, const dgcp_header *header, const uint8_t *head,
                              int *changed);
// An old-layout item; AUD_ERR_NOTSUPPORTED for a channel that is not audio.
aud_error dr_txchannel_update_legacy(dr_txchannel *channel, const dgcp_header *header, const uint8_t *item,
                                     int *changed);

#endif
