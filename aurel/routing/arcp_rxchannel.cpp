// ARCP receive channel items, records and the subscribe body.

#include "arcp_rxchannel.h"

#include <string.h>

#include "arcp_channel.h"

namespace {

// Byte offsets within the old 20-byte-style item, the new-layout record and its following blocks.
// Each *_min is the smallest record size that holds that field.
enum {
    // Old-layout item fields.
    k_item_flags = 2,
    k_item_format = 4,
    k_item_sub_channel = 6,
    k_item_sub_device = 8,
    k_item_name = 10,
    k_item_if_mask = 12,
    k_item_if_bits = 13,
    k_item_sub_status = 15,
    k_item_level = 18,
    // Reference level block {size, rest, BE16 level}.
    k_level_block_size = 4,
    k_level_block_value = 2,
    // New-layout record fields, and the sizes from which each is present.
    k_record_id = 2,
    k_record_kind = 6,
    k_record_number = 8,
    k_record_flags = 12,
    k_record_name = 20,
    k_record_format = 22,
    k_record_attr_a = 28,
    k_record_attr_a_min = 30,
    k_record_default_name = 30,
    k_record_default_name_min = 32,
    k_record_attr_b = 32,
    k_record_attr_b_min = 34,
    k_record_attr_flag = 34,
    k_record_attr_flag_min = 36,
    k_record_display_group = 36,
    k_record_display_group_min = 38,
    // Subscription block.
    k_sub_block_size = 12,
    k_sub_channel = 4,
    k_sub_device = 6,
    k_sub_status = 9,
    k_sub_if_mask = 10,
    k_sub_if_bits = 11,
    k_kind_audio = 3,
    k_kind_last = 5,
};

void arcp_rxchannel_info_clear(arcp_rxchannel_info *out)
{
    memset(out, 0, sizeof(*out));
    // A channel with no level block, or an unreadable one, reports k_arcp_no_signal_level rather
    // than 0.
    out->level = k_arcp_no_signal_level;
}

const char *arcp_rxchannel_string(const dgcp_header *header, const uint8_t *field, uint32_t lower)
{
    uint16_t offset = dgcp_offset_load(field);
    // Offset 0 means there is no string. Any other offset must resolve to a NUL-terminated string
    // at or above lower.
    if (!offset)
        return NULL;
    return dgcp_offset_resolve_string(header, offset, lower, 0, NULL);
}

} // namespace

uint16_t arcp_rxchannel_channel_flags(uint32_t flags)
{
    uint16_t channel_flags = 0;
    if (flags & ARCP_RXCHANNEL_LOCAL_SUBSCRIPTION)
        channel_flags |= DR_RXCHANNEL_FLAG_LOCAL;
    if (flags & ARCP_RXCHANNEL_FLAG_BIT10)
        channel_flags |= DR_RXCHANNEL_FLAG_BIT2;
    return channel_flags;
}

uint16_t arcp_rxchannel_status(uint32_t flags)
{
    return (uint16_t)((flags & ARCP_RXCHANNEL_STATUS_MASK) >> ARCP_RXCHANNEL_STATUS_SHIFT);
}

unsigned int arcp_rxchannel_item_count(const dgcp_header *header)
{
    return dgcp_header_get_item_count(header);
}

aud_error arcp_rxchannel_item_read(const dgcp_header *header, unsigned int index, arcp_rxchannel_info *out)
{
    arcp_rxchannel_info_clear(out);
    const uint8_t *item = (const uint8_t *)dgcp_header_get_item(header, index, k_arcp_rxchannel_item_size);
    if (!item)
        return AUD_ERR_NOTFOUND;
    // Strings and the level block must resolve at or after the end of the item array.
    uint32_t lower = dgcp_header_items_end(header, k_arcp_rxchannel_item_size);
    out->id = dgcp_be16_load(item);
    // The old layout has no kind or number, so each item reads as audio, with its number equal to
    // its id.
    out->kind = k_kind_audio;
    out->number = out->id;
    out->flags = dgcp_be16_load(item + k_item_flags);
    out->format_offset = dgcp_offset_load(item + k_item_format);
    out->format_lower = lower;
    out->subscribed_channel = arcp_rxchannel_string(header, item + k_item_sub_channel, lower);
    out->subscribed_device = arcp_rxchannel_string(header, item + k_item_sub_device, lower);
    // The old layout names the channel by its default name only.
    out->default_name = arcp_rxchannel_string(header, item + k_item_name, lower);
    out->interface_mask = item[k_item_if_mask];
    out->interface_bits = item[k_item_if_bits];
    out->subscription_status = item[k_item_sub_status];
    if (out->flags & ARCP_RXCHANNEL_HAS_LEVEL) {
        const uint8_t *block =
            (const uint8_t *)dgcp_offset_resolve(header, dgcp_offset_load(item + k_item_level), lower, 1,
                                                 k_level_block_size);
        // The first byte gives the block size in block units. At least 4 bytes are needed before
        // the BE16 level at 2 is read.
        if (block && block[0] * k_dgcp_block_unit >= k_level_block_size)
            out->level = (int16_t)dgcp_be16_load(block + k_level_block_value);
    }
    return AUD_SUCCESS;
}

unsigned int arcp_rxchannel_record_count(const dgcp_header *header)
{
    if (!dgcp_header_offset_list_valid(header))
        return 0;
    // The record count is the used-entries byte of the offset list, or 0 when that list is not
    // valid.
    return ((const uint8_t *)header)[k_dgcp_offset_list_used_offset];
}

aud_error arcp_rxchannel_record_read(const dgcp_header *header, unsigned int index, arcp_rxchannel_info *out)
{
    arcp_rxchannel_info_clear(out);
    const uint8_t *record = arcp_object_get(header, index);
    if (!record)
        return AUD_ERR_NOTFOUND;
    // The size is the first byte times k_dgcp_block_unit. The whole record must lie inside the
    // header before any field is read.
    uint32_t size = record[0] * k_dgcp_block_unit;
    if (size < k_arcp_object_min_size || !dgcp_header_contains(header, record, size))
        return AUD_ERR_INVALIDDATA;
    out->id = dgcp_be16_load(record + k_record_id);
    out->kind = dgcp_be16_load(record + k_record_kind);
    // Only kinds 3 to 5 are accepted. Anything else is INVALIDDATA, with the fields read so far
    // left in *out.
    if (out->kind < k_kind_audio || out->kind > k_kind_last)
        return AUD_ERR_INVALIDDATA;
    out->number = dgcp_be16_load(record + k_record_number);
    out->flags = dgcp_be32_load(record + k_record_flags);
    out->name = arcp_rxchannel_string(header, record + k_record_name, k_dgcp_header_size);
    out->format_offset = dgcp_offset_load(record + k_record_format);
    out->format_lower = k_dgcp_header_size;
    // Optional fields are present according to the record size. For example, a 32-byte record
    // supplies attr_a and the default name but not attr_b, the flag or the display group.
    if (size >= k_record_attr_a_min) {
        out->has_attrs = 1;
        out->attr_a = dgcp_be16_load(record + k_record_attr_a);
    }
    if (size >= k_record_default_name_min)
        out->default_name = arcp_rxchannel_string(header, record + k_record_default_name, k_dgcp_header_size);
    if (size >= k_record_attr_b_min)
        out->attr_b = dgcp_be16_load(record + k_record_attr_b);
    if (size >= k_record_attr_flag_min && record[k_record_attr_flag] == 1)
        out->attr_flag = 1;
    if (size >= k_record_display_group_min) {
        out->has_display_group = 1;
        out->display_group = dgcp_be16_load(record + k_record_display_group);
    }
    // The subscription block follows the record. If it is missing or shorter than 12 bytes, the
    // subscription fields stay cleared.
    const uint8_t *sub = dgcp_block_next(header, record);
    if (sub && sub[0] * k_dgcp_block_unit >= k_sub_block_size) {
        out->subscribed_channel = arcp_rxchannel_string(header, sub + k_sub_channel, k_dgcp_header_size);
        out->subscribed_device = arcp_rxchannel_string(header, sub + k_sub_device, k_dgcp_header_size);
        out->subscription_status = sub[k_sub_status];
        out->interface_mask = sub[k_sub_if_mask];
        out->interface_bits = sub[k_sub_if_bits];
        // A level block is looked for only on audio channels, right after the subscription block,
        // and is read only when HAS_LEVEL is set.
        const uint8_t *level = out->kind == k_kind_audio ? dgcp_block_next(header, sub) : NULL;
        if (level && (out->flags & ARCP_RXCHANNEL_HAS_LEVEL) && level[0] * k_dgcp_block_unit >= k_level_block_size)
            out->level = (int16_t)dgcp_be16_load(level + k_level_block_value);
    }
    return AUD_SUCCESS;
}

uint8_t *arcp_rxchannel_item_add(dgcp_packet *packet, const arcp_rxchannel_info *info)
{
    dgcp_mark mark = dgcp_packet_get_mark(packet);
    uint8_t *item = (uint8_t *)dgcp_packet_next_array_item(packet, k_arcp_rxchannel_item_size);
    if (!item)
        return NULL;
    // The item is re-derived from this position after the strings are appended, so the writes
    // don't use a pointer taken before the packet grew.
    size_t position = (size_t)(item - packet->bytes);
    uint16_t channel = dgcp_packet_add_nonempty_string(packet, info->subscribed_channel);
    uint16_t device = dgcp_packet_add_nonempty_string(packet, info->subscribed_device);
    uint16_t name = dgcp_packet_add_nonempty_string(packet, info->default_name);
    // An empty or NULL string legitimately yields offset 0. Only a nonempty string that could not
    // be appended counts as failure, and the rewind then undoes the item as well.
    if ((info->subscribed_channel && info->subscribed_channel[0] && !channel) ||
        (info->subscribed_device && info->subscribed_device[0] && !device) ||
        (info->default_name && info->default_name[0] && !name)) {
        dgcp_packet_rewind(packet, &mark);
        return NULL;
    }
    item = packet->bytes + position;
    dgcp_be16_store(item, info->id);
    // HAS_LEVEL is cleared because this writer adds no level block. The format offset and level
    // are not written.
    dgcp_be16_store(item + k_item_flags, (uint16_t)(info->flags & ~ARCP_RXCHANNEL_HAS_LEVEL));
    dgcp_offset_store(item + k_item_sub_channel, channel);
    dgcp_offset_store(item + k_item_sub_device, device);
    dgcp_offset_store(item + k_item_name, name);
    item[k_item_if_mask] = info->interface_mask;
    item[k_item_if_bits] = info->interface_bits;
    item[k_item_sub_status] = info->subscription_status;
    return item;
}

aud_error arcp_subscribe_body_set(dgcp_packet *packet, uint16_t channel, const char *channel_name,
                                  const char *device_name)
{
    // The body is a reserved array of exactly one subscribe item.
    if (!dgcp_packet_init_array(packet, 1, k_arcp_subscribe_item_size))
        return AUD_ERR_NOBUFS;
    uint8_t *item = (uint8_t *)dgcp_packet_next_array_item(packet, k_arcp_subscribe_item_size);
    if (!item)
        return AUD_ERR_NOBUFS;
    size_t position = (size_t)(item - packet->bytes);
    // Both names are appended unconditionally. Either offset being 0 is reported as NOBUFS.
    uint16_t channel_offset = dgcp_packet_add_string(packet, channel_name);
    uint16_t device_offset = dgcp_packet_add_string(packet, device_name);
    if (!channel_offset || !device_offset)
        return AUD_ERR_NOBUFS;
    item = packet->bytes + position;
    dgcp_be16_store(item, channel);
    dgcp_offset_store(item + 2, channel_offset);
    dgcp_offset_store(item + 4, device_offset);
    return AUD_SUCCESS;
}
