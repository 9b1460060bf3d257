// ARCP receive channel bodies: the old-layout 20-byte items of 0x3000
// responses, the new-layout records of 0x3400 responses with their
// subscription and reference level blocks, and the subscribe request item.
//
// Readers take a received header whose length has been proven against the
// datagram; every name they hand out is NUL-terminated inside it, and a
// field whose offset does not resolve reads as absent.

#ifndef ARCP_RXCHANNEL_H
#define ARCP_RXCHANNEL_H

#include <stdint.h>

#include "arcp_header.h"
#include "dgcp_packet.h"

enum {
    k_arcp_rxchannel_item_size = 20,
    k_arcp_subscribe_item_size = 20,
    // Old-layout item flags.
    ARCP_RXCHANNEL_STATUS_MASK = 0x30,
    ARCP_RXCHANNEL_STATUS_SHIFT = 4,
    ARCP_RXCHANNEL_LOCAL_SUBSCRIPTION = 0x8,
    ARCP_RXCHANNEL_FLAG_BIT10 = 0x400,
    ARCP_RXCHANNEL_HAS_LEVEL = 0x100,
    // Channel flags of the model record.
    DR_RXCHANNEL_FLAG_LOCAL = 0x1,
    DR_RXCHANNEL_FLAG_BIT2 = 0x4,
};

typedef struct arcp_rxchannel_info {
    uint16_t id;
    uint16_t kind;    // 3 in the old layout
    uint16_t number;  // the id in the old layout
    uint32_t flags;
    const char *name;          // NULL when absent
    const char *default_name;  // NULL when absent
    const char *subscribed_channel;
    const char *subscribed_device;
    uint8_t subscription_status;
    uint8_t interface_mask;
    uint8_t interface_bits;
    int16_t level;             // 0x7FFF none
    uint16_t format_offset;    // stored (network order); 0 none
    uint32_t format_lower;     // bytes before which the format block may not lie
    int has_attrs;
    uint16_t attr_a;
    uint16_t attr_b;
    uint8_t attr_flag;
    int has_display_group;
    uint16_t display_group;
} arcp_rxchannel_info;

// Channel flags (bit 0 local subscription, bit 2) and status (bits 4-5)
// from an item's or record's flag word.
uint16_t arcp_rxchannel_channel_flags(uint32_t flags);
uint16_t arcp_rxchannel_status(uint32_t flags);

// Old layout: AUD_ERR_NOTFOUND past the items.
aud_error arcp_rxchannel_item_read(const dgcp_header *header, unsigned int index, arcp_rxchannel_info *out);
unsigned int arcp_rxchannel_item_count(const dgcp_header *header);
// New layout: AUD_ERR_NOTFOUND past the records or for one that does not
// resolve; AUD_ERR_INVALIDDATA for a kind outside 3..5.
aud_error arcp_rxchannel_record_read(const dgcp_header *header, unsigned int index, arcp_rxchannel_info *out);
unsigned int arcp_rxchannel_record_count(const dgcp_header *header);

// Device side: the next old-layout item of an array reserved with
// dgcp_packet_init_array, with its names in the heap (the format offset and
// level block are left out). NULL when it does not fit.
uint8_t *arcp_rxchannel_item_add(dgcp_packet *packet, const arcp_rxchannel_info *info);

// The 0x3010 body: a reserved array of one item {channel, channel name,
// device name}. AUD_ERR_NOBUFS when it does not fit.
aud_error arcp_subscribe_body_set(dgcp_packet *packet, uint16_t channel, const char *channel_name,
                                  const char *device_name);

#endif
