// Name items of subscription and rename requests, the per-request string
// table that lets one packet carry a string once, and tagged text blocks.

#ifndef ARCP_NAME_ITEMS_H
#define ARCP_NAME_ITEMS_H

#include <stddef.h>
#include <stdint.h>

#include "dgcp_packet.h"

enum {
    // Zeroed request items that start with a BE16 channel or flow id.
    k_arcp_id_item_large = 20,
    k_arcp_id_item_small = 10,
    k_arcp_subscription_item_size = 6,
    k_arcp_rename_item_size = 4,
    k_arcp_string_table_max = 64,
};

// {BE16 receive channel id, BE16 offset of the transmit channel name, BE16
// offset of the transmit device name}; both offsets 0: unsubscribe. Names
// already in the packet (either position, any case) are shared. Items fill
// a reserved array (dgcp_packet_init_array). NULL when exactly one name is
// empty or there is no room (the packet is then as it was).
void *arcp_subscription_item_add(dgcp_packet *packet, uint16_t channel, const char *channel_name,
                                 const char *device_name);
// The offset of an equal name (ignoring case) among the subscription items
// already in the packet; when none, the name appended (add set) or 0.
uint16_t arcp_packet_find_name(dgcp_packet *packet, const char *name, int add);

// A zeroed item of item_size bytes starting with the BE16 id: the next
// reserved item when the body is a reserved array, else a new list item.
uint8_t *arcp_id_item_add(dgcp_packet *packet, uint32_t item_size, uint16_t id);

// {BE16 channel id, BE16 offset of the new name}; NULL for id 0 or no room.
void *arcp_rename_item_add(dgcp_packet *packet, uint16_t channel, const char *name);

// A 2-byte aligned block {BE16 tag, text or zeros} of length + 2 bytes
// recorded in the next offset slot; length 0 means the text and its NUL.
// NULL for an empty text of length 0 or no room.
void *arcp_tagged_text_add(dgcp_packet *packet, uint16_t tag, const char *text, uint16_t length);

typedef struct arcp_string_entry {
    uint16_t offset;  // as stored
    const char *text;
} arcp_string_entry;

typedef struct arcp_string_table {
    uint32_t count;
    uint32_t capacity;
    arcp_string_entry entries[k_arcp_string_table_max];
} arcp_string_table;

void arcp_string_table_reset(arcp_string_table *table, uint32_t capacity);
// An empty or NULL string gives offset 0. With a table an equal string
// (ignoring case) is shared, else appended and entered; a full table fails.
// Without a table the string is just appended.
int arcp_string_table_put(dgcp_packet *packet, arcp_string_table *table, const char *text, uint16_t *offset);

#endif
