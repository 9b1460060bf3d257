// Transmit channels of a routing device: the device's part of each model
// record, how channel query answers (both layouts) update it, and its
// stale tracking.

#ifndef DR_TXCHANNEL_H
#define DR_TXCHANNEL_H

#include <stdint.h>

#include "aurel_formats.h"
#include "dgcp_packet.h"
#include "dr_device.h"
#include "dr_devices.h"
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

// Marks the channel and the device's transmit channels stale; the latter
// announces a change when it was not stale yet.
void dr_txchannel_mark_stale(dr_txchannel *channel);

// Requests (0 once sent; 3 for NULL, 5 for a channel not in use, or the
// send path's error with nothing marked stale). flag0: 0x2020 on, 0x2021
// off; flag2: 0x2031 on, 0x2030 off; level: 0x2033 for this channel.
aud_error dr_txchannel_request_flag0(dr_txchannel *channel, dr_request_callback callback, dr_request **out, int on);
aud_error dr_txchannel_request_flag2(dr_txchannel *channel, dr_request_callback callback, dr_request **out, int on);
aud_error dr_txchannel_set_signal_reference_level(dr_txchannel *channel, dr_request_callback callback,
                                                  dr_request **out, int16_t level);

// A new-layout record (head and blocks); changed is set to 1 when a stored
// value changes.
aud_error dr_txchannel_update(dr_txchannel *channel, const dgcp_header *header, const uint8_t *head,
                              int *changed);
// An old-layout item; AUD_ERR_NOTSUPPORTED for a channel that is not audio.
aud_error dr_txchannel_update_legacy(dr_txchannel *channel, const dgcp_header *header, const uint8_t *item,
                                     int *changed);

#endif
