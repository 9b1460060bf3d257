// Subscription and rename items, string table, tagged text blocks.

#include "arcp_name_items.h"

#include <string.h>
#include <strings.h>

namespace {

// Converts the stored offset to host form. It rejects 0, offsets inside the header and offsets
// past the length. A NUL must also lie before the packet's end, so the returned string is bounded.
const char *arcp_packet_string(dgcp_packet *packet, uint16_t offset_net)
{
    uint32_t at = dgcp_offset_to_host(offset_net);
    uint32_t length = dgcp_packet_get_length(packet);
    if (!offset_net || at < k_dgcp_header_size || at >= length)
        return NULL;
    const char *text = (const char *)packet->bytes + at;
    return memchr(text, 0, length - at) ? text : NULL;
}

bool arcp_empty(const char *text)
{
    return !text || !text[0];
}

}  // namespace

uint16_t arcp_packet_find_name(dgcp_packet *packet, const char *name, int add)
{
    if (arcp_empty(name))
        return 0;
    for (unsigned int i = 0;; i++) {
        const uint8_t *item = (const uint8_t *)dgcp_packet_get_item(packet, i, k_arcp_subscription_item_size);
        if (!item)
            break;
        // Each 6-byte subscription item holds name offsets at 2 (channel) and 4 (device). Both are
        // searched, so one string can serve either position.
        for (unsigned int field = 2; field <= 4; field += 2) {
            uint16_t offset = dgcp_offset_load(item + field);
            const char *text = arcp_packet_string(packet, offset);
            if (text && strcasecmp(text, name) == 0)
                return offset;
        }
    }
    // When no name matches, add decides between appending the name and answering 0.
    return add ? dgcp_packet_add_string(packet, name) : 0;
}

void *arcp_subscription_item_add(dgcp_packet *packet, uint16_t channel, const char *channel_name,
                                 const char *device_name)
{
    // Both names must be given or both left out. Exactly one empty name fails before the packet is
    // touched.
    if (arcp_empty(channel_name) != arcp_empty(device_name))
        return NULL;
    dgcp_mark mark = dgcp_packet_get_mark(packet);
    uint8_t *item = (uint8_t *)dgcp_packet_next_array_item(packet, k_arcp_subscription_item_size);
    if (!item)
        return NULL;
    dgcp_be16_store(item, channel);
    // With no names, no offsets are written, which is the unsubscribe form.
    if (arcp_empty(channel_name))
        return item;
    uint16_t channel_offset = arcp_packet_find_name(packet, channel_name, 1);
    // The device name is looked up or appended only if the channel name succeeded.
    uint16_t device_offset = channel_offset ? arcp_packet_find_name(packet, device_name, 1) : 0;
    if (!channel_offset || !device_offset) {
        // Dropping the item and rewinding undoes both the item and any string already appended.
        dgcp_packet_drop_item(packet);
        dgcp_packet_rewind(packet, &mark);
        return NULL;
    }
    dgcp_offset_store(item + 2, channel_offset);
    dgcp_offset_store(item + 4, device_offset);
    return item;
}

uint8_t *arcp_id_item_add(dgcp_packet *packet, uint32_t item_size, uint16_t id)
{
    if (!packet || item_size < sizeof(uint16_t))
        return NULL;
    // A nonzero capacity byte means the body is a reserved array. Otherwise the body is treated as
    // an item list.
    uint8_t *item = packet->bytes[k_dgcp_list_capacity_offset]
        ? (uint8_t *)dgcp_packet_next_array_item(packet, item_size)
        : (uint8_t *)dgcp_packet_add_list_item(packet, item_size);
    if (item)
        dgcp_be16_store(item, id);
    return item;
}

void *arcp_rename_item_add(dgcp_packet *packet, uint16_t channel, const char *name)
{
    if (channel == 0)
        return NULL;
    dgcp_mark mark = dgcp_packet_get_mark(packet);
    uint8_t *item = (uint8_t *)dgcp_packet_next_array_item(packet, k_arcp_rename_item_size);
    if (!item)
        return NULL;
    dgcp_be16_store(item, channel);
    // A NULL name is stored as an empty string, so the item always gets a nonzero offset on
    // success.
    uint16_t offset = dgcp_packet_add_string(packet, name ? name : "");
    if (!offset) {
        dgcp_packet_drop_item(packet);
        dgcp_packet_rewind(packet, &mark);
        return NULL;
    }
    dgcp_offset_store(item + 2, offset);
    return item;
}

void *arcp_tagged_text_add(dgcp_packet *packet, uint16_t tag, const char *text, uint16_t length)
{
    bool empty = arcp_empty(text);
    if (empty && length == 0)
        return NULL;
    if (length == 0)
        length = (uint16_t)(strnlen(text, k_dgcp_packet_default_capacity) + 1);
    dgcp_mark mark = dgcp_packet_get_mark(packet);
    uint8_t *slot = dgcp_packet_add_offset_slot(packet);
    if (!slot)
        return NULL;
    uint8_t *block = NULL;
    uint16_t offset = dgcp_packet_alloc(packet, (uint32_t)length + 2, 1, (void **)&block);
    if (!offset) {
        // Rewinding the offset list releases the slot claimed above.
        dgcp_packet_rewind_offset_list(packet, &mark);
        return NULL;
    }
    // Zeroing pads any text shorter than length. Because the copy stops at length, text that fills
    // length is stored without a NUL.
    memset(block, 0, (size_t)length + 2);
    dgcp_be16_store(block, tag);
    if (!empty)
        memcpy(block + 2, text, strnlen(text, length));
    dgcp_offset_store(slot, offset);
    return block;
}

void arcp_string_table_reset(arcp_string_table *table, uint32_t capacity)
{
    table->count = 0;
    // The capacity is capped at k_arcp_string_table_max, the size of entries.
    table->capacity = capacity > k_arcp_string_table_max ? (uint32_t)k_arcp_string_table_max : capacity;
}

int arcp_string_table_put(dgcp_packet *packet, arcp_string_table *table, const char *text, uint16_t *offset)
{
    *offset = 0;
    if (arcp_empty(text))
        return 1;
    if (!table) {
        *offset = dgcp_packet_add_string(packet, text);
        return *offset != 0;
    }
    // A linear, case-insensitive search. A match reuses the offset already in the packet and
    // appends nothing.
    for (uint32_t i = 0; i < table->count; i++) {
        if (strcasecmp(table->entries[i].text, text) == 0) {
            *offset = table->entries[i].offset;
            return 1;
        }
    }
    // A full table fails without appending, and *offset stays 0.
    if (table->count >= table->capacity)
        return 0;
    char *copy = NULL;
    uint16_t added = dgcp_packet_add_string_out(packet, text, &copy);
    if (!added)
        return 0;
    table->entries[table->count].offset = added;
    // The entry keeps the copy that dgcp_packet_add_string_out hands back, not the caller's
    // string.
    table->entries[table->count].text = copy;
    table->count++;
    *offset = added;
    return 1;
}
