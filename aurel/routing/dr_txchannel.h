// Transmit channels of a routing device: the device's part of each model
// record, how channel query answers (both layouts) update it, its stale
// tracking, its getters, and the requests that rename it and change its
// labels.

#ifndef DR_TXCHANNEL_H
#define DR_TXCHANNEL_H

#include <stdint.h>

#include "aurel_formats.h"
#include "dgcp_packet.h"
#include "dr_device.h"
#include "dr_devices.h"
#include "dr_model.h"
#include "dr_txlabel.h"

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
// A standalone zeroed channel (not in use: number 0) owned by the caller;
// NULL without memory. dr_txchannel_free releases its labels first, so it
// must run before the device is deleted; NULL is ignored. Never free a
// channel of a device's model this way.
dr_txchannel *dr_txchannel_new(dr_device *device);
void dr_txchannel_free(dr_txchannel *channel);
// Every label entry of the device that points at the channel becomes free.
void dr_txchannel_release_labels(dr_txchannel *channel);
// Sets the channel's own stale flag; 1 when it was not set.
int dr_txchannel_mark_stale_quietly(dr_txchannel *channel);

uint16_t dr_txchannel_get_id(const dr_txchannel *channel);
uint16_t dr_txchannel_get_number(const dr_txchannel *channel);
dr_device *dr_txchannel_get_device(const dr_txchannel *channel);
int dr_txchannel_is_stale(const dr_txchannel *channel);
// NULL when empty or for a channel not in use.
const char *dr_txchannel_get_default_name(const dr_txchannel *channel);

// Getters: NULL or a channel not in use (number 0) gives the fallback in
// brackets.
// The name a subscriber uses: with the new opcodes the custom name, on older
// devices the first label the channel carries (in label id order); then the
// default name; [NULL].
const char *dr_txchannel_get_name(const dr_txchannel *channel);
uint16_t dr_txchannel_get_display_group_id(const dr_txchannel *channel);      // [0]
const char *dr_txchannel_get_display_group_name(const dr_txchannel *channel); // [NULL]
// The flag bit the flag-0 request's answer sets and clears, and flag bit 2.
int dr_txchannel_get_flag0(const dr_txchannel *channel); // [0]
int dr_txchannel_get_flag2(const dr_txchannel *channel); // [0]
// The audio format set of an audio channel; [NULL] for other kinds too.
const aurel_formats *dr_txchannel_get_formats(const dr_txchannel *channel);
// Audio channels only; [0] for other kinds, which have no audio rate.
uint32_t dr_txchannel_get_sample_rate(const dr_txchannel *channel);
uint16_t dr_txchannel_get_num_encodings(const dr_txchannel *channel);               // [0]
uint16_t dr_txchannel_get_encoding(const dr_txchannel *channel, unsigned int index); // [0], also past the count
int16_t dr_txchannel_get_signal_reference_level(const dr_txchannel *channel);       // [0x7FFE]
// The 8-byte audio format record: 3 for NULL arguments, 5 for a channel not
// in use, 9 for a channel that is not audio.
aud_error dr_txchannel_get_format_summary(const dr_txchannel *channel, uint8_t *record);
// Fills up to *count items with the channel's labels (in label id order);
// *count becomes the number of labels the channel carries. 3 for NULL
// arguments, 5 for a channel not in use.
aud_error dr_txchannel_get_labels(const dr_txchannel *channel, uint16_t *count, dr_label_info *items);

// Name comparisons: bit 0 with the default name (ignoring case), bit 1 with
// the labels the channel carries. 1 when any asked for matches.
enum {
    k_dr_txchannel_match_default = 0x1,
    k_dr_txchannel_match_label = 0x2,
};
int dr_txchannel_name_matches(const dr_txchannel *channel, const char *name, uint32_t flags);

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
// After a request that renamed the channel or moved labels: the channel,
// the transmit channels and every label entry are stale, so the next
// queries read the channel's name and all labels back.
void dr_txchannel_mark_stale_changed(dr_txchannel *channel);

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

// ---- Names and labels (dr_txchannel_name.cpp) ----

// Label check flags: a label of that name on another channel may be moved
// to this one instead of refusing with 338.
enum {
    k_dr_txchannel_label_move = 0x1,
};

// 3 for NULL (or a channel without a device) or a name that is not a valid
// name, 5 for a channel not in use, else 0. A NULL name passes.
aud_error dr_txchannel_check_name(const dr_txchannel *channel, const char *name);
// Where the assigned label of that name (ignoring case) is: none 0 (id 0),
// on this channel AUD_ERR_DONE, on another channel 338, or with
// k_dr_txchannel_label_move 0 and that other channel marked stale when it
// has this channel's kind. *id (optional) gets the label's id.
aud_error dr_txchannel_check_label(dr_txchannel *channel, const char *name, uint16_t *id, uint32_t flags);

// The requests below answer 0 when sent (the request through out when out
// is not NULL), AUD_ERR_DONE when there was nothing to send, or an error
// with nothing sent and nothing changed.

// Renames the channel; NULL (or its own default name) returns it to its
// default name. 337 for the default name of another channel of its kind.
aud_error dr_txchannel_set_name(dr_txchannel *channel, dr_request_callback callback, dr_request **out,
                                const char *name);
// Older devices' label requests (audio channels only, else 4): a label of
// that name onto the channel; a label of the channel renamed; a label of
// the channel freed. 336/337 for a name that is the default name of this
// or another channel, 338 for a label on another channel (see
// dr_txchannel_check_label), 11 for a label the channel does not carry.
aud_error dr_txchannel_add_label(dr_txchannel *channel, dr_request_callback callback, dr_request **out,
                                 const char *name, uint32_t flags);
aud_error dr_txchannel_rename_label(dr_txchannel *channel, dr_request_callback callback, dr_request **out,
                                    const char *old_name, const char *new_name, uint32_t flags);
aud_error dr_txchannel_remove_label(dr_txchannel *channel, dr_request_callback callback, dr_request **out,
                                    const char *name);
// Sends one name item: 0x2438 {number, kind, name} in a sized array of
// one; 0x2011 or 0x2013 {label id, number, name} in an array of one, where
// a 0x2011 without a name frees the label and carries number 0 (audio
// channels only, else 4). Other opcodes give 3. On success the channel and
// the labels are marked stale (dr_txchannel_mark_stale_changed).
aud_error dr_txchannel_send_name(dr_txchannel *channel, dr_request_callback callback, dr_request **out,
                                 uint16_t opcode, uint16_t label_id, const char *name);

#endif
