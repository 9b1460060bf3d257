// ARCP channel, label and media format bodies: the old-layout transmit
// channel and label items, the signal reference level and name items, the
// new-layout record list, and the audio, video and ancillary format blocks
// that both layouts point to.
//
// Readers take a received header whose length has been proven against the
// datagram; every item, block and string they hand out lies inside it.

#ifndef ARCP_CHANNEL_H
#define ARCP_CHANNEL_H

#include <stddef.h>
#include <stdint.h>

#include "arcp_header.h"
#include "aurel_formats.h"
#include "dgcp_packet.h"

enum {
    k_arcp_txchannel_item_size = 8,
    k_arcp_label_item_size = 6,
    k_arcp_level_item_size = 6,
    k_arcp_name_item_size = 6,
    k_arcp_value_item_size = 6,
    // New-layout records are at least this long.
    k_arcp_object_min_size = 24,
    // Audio format blocks: 4-byte aligned, at least 8 bytes.
    k_arcp_audio_format_min_size = 8,
    k_arcp_video_format_first_size = 4,
    k_arcp_video_format_second_size = 12,
    // The second block carries the values only from this many units up.
    k_arcp_video_format_min_units = 6,
    // A channel without a signal reference level.
    k_arcp_no_signal_level = 0x7FFF,
};

// Transmit channel item flags.
enum {
    ARCP_TXCHANNEL_FLAGS_SHIFT = 1,
    ARCP_TXCHANNEL_FLAGS_MASK = 0x7,
    ARCP_TXCHANNEL_HAS_LEVEL = 0x100,
};

// Audio format block.
// AUD_ERR_INVALIDDATA when the block's counts name fields past available
// (the bytes the block was resolved with) or more listed encodings than
// slots.
aud_error arcp_audio_format_read(const uint8_t *block, size_t available, aurel_formats *out);
// Resolves an audio format block offset (4-byte aligned, at least 8 bytes)
// above lower and reads it.
aud_error arcp_audio_format_resolve(const dgcp_header *header, uint16_t offset_net, uint32_t lower,
                                    aurel_formats *out);
// The 8-byte record {rate, 0, 0, encoding} from a set's default encoding;
// AUD_ERR_INVALIDSTATE (record untouched) without one.
aud_error arcp_format_summary_write(const aurel_formats *set, uint8_t *record);

// Video format: a 4-byte block and a 12-byte block {.., BE32 encoding at 4,
// BE32 parameter at 8}. blocks (optional) gets both addresses.
uint16_t arcp_video_format_add(dgcp_packet *packet, const aurel_video_format *format, void **blocks);
// AUD_ERR_INVALIDDATA when the chain has fewer than two blocks; a second
// block too short for the values gives a zero format.
aud_error arcp_video_format_read(const dgcp_header *header, uint16_t offset_net, aurel_video_format *out);

// Ancillary format: one BE32 word, 4-byte aligned. An offset already in the
// field is written over in place.
uint16_t arcp_ancillary_format_add(dgcp_packet *packet, const aurel_ancillary_format *format,
                                   uint8_t *offset_field);
// AUD_ERR_NOTFOUND when the offset does not resolve.
aud_error arcp_ancillary_format_read(const dgcp_header *header, uint16_t offset_net, aurel_ancillary_format *out);

// The format of a kind (3 audio set, 4 video, 5 ancillary) at an offset.
aud_error arcp_media_format_read(const dgcp_header *header, uint16_t offset_net, uint32_t lower, uint32_t kind,
                                 aurel_media_format *out);

// Old-layout transmit channel items (0x2000 responses).
const uint8_t *arcp_txchannel_item_get(const dgcp_header *header, unsigned int index);
uint16_t arcp_txchannel_item_get_id(const uint8_t *item);
uint16_t arcp_txchannel_item_get_flags(const uint8_t *item);
// Item flag bits 1-3 as the channel's flag bits 0-2.
uint16_t arcp_txchannel_item_get_channel_flags(const uint8_t *item);
int arcp_txchannel_item_has_level(const uint8_t *item);
aud_error arcp_txchannel_item_get_format(const dgcp_header *header, const uint8_t *item, aurel_formats *out);
const char *arcp_txchannel_item_get_name(const dgcp_header *header, const uint8_t *item);

// Label items (0x2010 responses).
const uint8_t *arcp_label_item_get(const dgcp_header *header, unsigned int index);
uint16_t arcp_label_item_get_id(const uint8_t *item);
uint16_t arcp_label_item_get_channel(const uint8_t *item);
const char *arcp_label_item_get_name(const dgcp_header *header, const uint8_t *item);
// True when the length covers the items and every name offset resolves.
int arcp_label_response_check(const dgcp_header *header);

// Signal reference level items (0x2032 / 0x2033).
typedef struct arcp_level_item {
    uint16_t first;
    uint16_t last;
    int16_t level;
} arcp_level_item;

aud_error arcp_level_item_get(const dgcp_header *header, unsigned int index, arcp_level_item *out);

// Record index of a new-layout response's offset list (2-byte aligned after
// the list, at least 24 bytes); NULL past the used slots or for a zero slot.
const uint8_t *arcp_object_get(const dgcp_header *header, unsigned int index);

// Name items of a reserved array: {a, b, offset of name or 0 when b is 0}.
// NULL when no reserved item is left or the name does not fit (the packet
// is then as it was).
void *arcp_name_item_add(dgcp_packet *packet, uint16_t a, uint16_t b, const char *name);

// 6-byte list items {first, last, value}.
void *arcp_value_item_add(dgcp_packet *packet, uint16_t first, uint16_t last, uint16_t value);
// Extends the last item instead when the value is the same and the ranges
// join. NULL for last < first (last not 0), a {0, 0} range or no room.
void *arcp_value_item_add_merged(dgcp_packet *packet, uint16_t first, uint16_t last, uint16_t value);

#endif
