// Channel, label, level and name items; media format blocks.

#include "arcp_channel.h"

#include <string.h>

namespace {

// Offsets inside the audio format block, the old transmit channel and label items and the
// ancillary word. In the audio block the sample rate is a BE32 at 0, and slots and listed count
// are single bytes at 4 and 5. Each slot is a BE16 encoding from 6. For 3 slots the tail starts at
// 6 + 6 = 12, so the default encoding is at 14, the depth at 16 and the mask at 18, and the block
// needs 20 bytes. The align values are shifts: 2 means 4-byte, 1 means 2-byte.
enum {
    // Audio format block fields.
    k_arcp_audio_slots_offset = 4,
    k_arcp_audio_count_offset = 5,
    k_arcp_audio_encodings_offset = 6,
    // Behind the 2n bytes of encodings: 2 unread bytes, then the default
    // encoding, the PCM depth and its mask.
    k_arcp_audio_tail_default = 2,
    k_arcp_audio_tail_depth = 4,
    k_arcp_audio_tail_mask = 6,
    k_arcp_audio_tail_end = 8,
    // Old transmit channel item fields.
    k_arcp_txchannel_format_field = 4,
    k_arcp_txchannel_name_field = 6,
    k_arcp_label_name_field = 4,
    k_arcp_ancillary_size = 4,
    k_arcp_align4 = 2,  // shift
    k_arcp_align2 = 1,  // shift
};

}  // namespace

// ---------------------------------------------------------------------------
// Formats

aud_error arcp_audio_format_read(const uint8_t *block, size_t available, aurel_formats *out)
{
    // The minimum size covers the rate and the two count bytes read next; this and the next check
    // return before out is touched.
    if (!block || !out || available < k_arcp_audio_format_min_size)
        return AUD_ERR_INVALIDDATA;
    uint32_t slots = block[k_arcp_audio_slots_offset];
    uint32_t count = block[k_arcp_audio_count_offset];
    // Slots is at most 255, so tail is at most 6 + 510 = 516 and the sum checked below cannot
    // wrap.
    uint32_t tail = k_arcp_audio_encodings_offset + 2 * slots;
    // Both counts come from the wire: the block must hold every field they
    // place, and only listed slots are read.
    if (count > slots || tail + k_arcp_audio_tail_end > available)
        return AUD_ERR_INVALIDDATA;
    // Cleared only after both checks, so a rejected block leaves out as it was; the encoding list
    // then starts empty before the listed slots are added.
    memset(out, 0, sizeof(*out));
    out->sample_rate = dgcp_be32_load(block);
    out->default_encoding = dgcp_be16_load(block + tail + k_arcp_audio_tail_default);
    out->pcm_depth = dgcp_be16_load(block + tail + k_arcp_audio_tail_depth);
    out->pcm_depth_mask = dgcp_be16_load(block + tail + k_arcp_audio_tail_mask);
    out->num_encodings = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint16_t encoding = dgcp_be16_load(block + k_arcp_audio_encodings_offset + 2 * i);
        // A zero encoding word is not added, so a listed slot may add nothing; slots past count
        // are never read, though the tail still sits behind all of them.
        if (encoding)
            aurel_formats_add_encoding(out, encoding);
    }
    return AUD_SUCCESS;
}

aud_error arcp_audio_format_resolve(const dgcp_header *header, uint16_t offset_net, uint32_t lower,
                                    aurel_formats *out)
{
    uint16_t remaining = 0;
    // remaining is the byte count the resolver reports for the block and is passed on as
    // available, so the counts inside the block are checked against it rather than against the
    // whole packet.
    const uint8_t *block = (const uint8_t *)dgcp_offset_resolve_sized(header, offset_net, lower, 0, k_arcp_align4,
                                                                       k_arcp_audio_format_min_size, &remaining);
    if (!block)
        return AUD_ERR_INVALIDDATA;
    return arcp_audio_format_read(block, remaining, out);
}

aud_error arcp_format_summary_write(const aurel_formats *set, uint8_t *record)
{
    if (!set || !record)
        return AUD_ERR_INVALIDPARAMETER;
    // Only the default encoding is checked; a zero sample rate is written as it is.
    if (set->default_encoding == 0)
        return AUD_ERR_INVALIDSTATE;
    aurel_audio_format format = {set->sample_rate, set->default_encoding};
    arcp_audio_format_record_write(record, &format);
    return AUD_SUCCESS;
}

uint16_t arcp_video_format_add(dgcp_packet *packet, const aurel_video_format *format, void **blocks)
{
    // Two chained blocks: 4 bytes 2-byte aligned, then 12 bytes 4-byte aligned; the all-zero entry
    // ends the list.
    dgcp_block_desc_group group = {{{k_arcp_video_format_first_size, k_arcp_align2, 0},
                                    {k_arcp_video_format_second_size, k_arcp_align4, 0},
                                    {0, 0, 0}},
                                   NULL};
    void *made[k_dgcp_chain_max_blocks] = {};
    uint16_t offset = 0;
    // A null format fails before the chain is added, so the packet does not grow; 0 is the failure
    // answer.
    if (!format || dgcp_packet_add_block_chain(packet, &group, made, &offset) != AUD_SUCCESS)
        return 0;
    uint8_t *second = (uint8_t *)made[1];
    // Only these two words are filled here; the rest of both blocks keeps what the chain call
    // left, and blocks is written only on success.
    dgcp_be32_store(second + 4, format->encoding);
    dgcp_be32_store(second + 8, format->parameter);
    if (blocks) {
        blocks[0] = made[0];
        blocks[1] = made[1];
    }
    return offset;
}

aud_error arcp_video_format_read(const dgcp_header *header, uint16_t offset_net, aurel_video_format *out)
{
    // Cleared first, so every return leaves either a zero format or the values read.
    memset(out, 0, sizeof(*out));
    const uint8_t *first = dgcp_block_resolve(header, offset_net, 0, k_arcp_align2, k_dgcp_block_min_size);
    const uint8_t *blocks[2];
    if (dgcp_block_chain_collect(header, first, blocks, 2) < 2)
        return AUD_ERR_INVALIDDATA;
    // The second block's first byte is its unit count; below k_arcp_video_format_min_units the
    // values are not read and the zero format still answers success.
    if (blocks[1][0] >= k_arcp_video_format_min_units) {
        out->encoding = dgcp_be32_load(blocks[1] + 4);
        out->parameter = dgcp_be32_load(blocks[1] + 8);
    }
    return AUD_SUCCESS;
}

uint16_t arcp_ancillary_format_add(dgcp_packet *packet, const aurel_ancillary_format *format,
                                   uint8_t *offset_field)
{
    if (!format || !offset_field)
        return 0;
    // A non-zero offset already in the field is reused: the word it names is written over instead
    // of a new one being allocated.
    uint16_t offset = dgcp_offset_load(offset_field);
    uint8_t *word = NULL;
    if (offset) {
        uint32_t at = dgcp_offset_to_host(offset);
        // The reused word must start past the header and its 4 bytes must end within the packet:
        // with a packet length of 40, an at of 37 gives 0 with nothing written.
        if (at < k_dgcp_header_size || at + k_arcp_ancillary_size > dgcp_packet_get_length(packet))
            return 0;
        word = packet->bytes + at;
    } else {
        offset = dgcp_packet_alloc(packet, k_arcp_ancillary_size, k_arcp_align4, (void **)&word);
        if (!offset)
            return 0;
        // The field is stored only after the allocation succeeds, so on failure it stays 0.
        dgcp_offset_store(offset_field, offset);
    }
    dgcp_be32_store(word, format->port_kind);
    return offset;
}

aud_error arcp_ancillary_format_read(const dgcp_header *header, uint16_t offset_net, aurel_ancillary_format *out)
{
    const uint8_t *word =
        (const uint8_t *)dgcp_offset_resolve(header, offset_net, 0, k_arcp_align4, k_arcp_ancillary_size);
    // out is left untouched on this failure.
    if (!word)
        return AUD_ERR_NOTFOUND;
    out->port_kind = dgcp_be32_load(word);
    return AUD_SUCCESS;
}

aud_error arcp_media_format_read(const dgcp_header *header, uint16_t offset_net, uint32_t lower, uint32_t kind,
                                 aurel_media_format *out)
{
    // Cleared and given its kind before the switch, so an unknown kind or a failed read still
    // leaves out zeroed with its kind set.
    memset(out, 0, sizeof(*out));
    out->kind = kind;
    switch (kind) {
    case AUREL_MEDIA_KIND_AUDIO:
        // Only audio marks is_set, and only audio uses lower as the bound its block must lie
        // above.
        out->is_set = 1;
        return arcp_audio_format_resolve(header, offset_net, lower, &out->body.audio_set);
    case AUREL_MEDIA_KIND_VIDEO:
        return arcp_video_format_read(header, offset_net, &out->body.video);
    case AUREL_MEDIA_KIND_ANCILLARY:
        return arcp_ancillary_format_read(header, offset_net, &out->body.ancillary);
    default:
        return AUD_ERR_INVALIDPARAMETER;
    }
}

// ---------------------------------------------------------------------------
// Old-layout items

const uint8_t *arcp_txchannel_item_get(const dgcp_header *header, unsigned int index)
{
    return (const uint8_t *)dgcp_header_get_item(header, index, k_arcp_txchannel_item_size);
}

uint16_t arcp_txchannel_item_get_id(const uint8_t *item)
{
    return dgcp_be16_load(item);
}

uint16_t arcp_txchannel_item_get_flags(const uint8_t *item)
{
    return dgcp_be16_load(item + 2);
}

uint16_t arcp_txchannel_item_get_channel_flags(const uint8_t *item)
{
    // Flags 0x010B shifted right by one give 0x85, and masking with 0x7 gives 5; bit 0x100 is also
    // set, so has_level answers 1 for the same item.
    return (uint16_t)((arcp_txchannel_item_get_flags(item) >> ARCP_TXCHANNEL_FLAGS_SHIFT) & ARCP_TXCHANNEL_FLAGS_MASK);
}

int arcp_txchannel_item_has_level(const uint8_t *item)
{
    return (arcp_txchannel_item_get_flags(item) & ARCP_TXCHANNEL_HAS_LEVEL) != 0;
}

aud_error arcp_txchannel_item_get_format(const dgcp_header *header, const uint8_t *item, aurel_formats *out)
{
    // The format block offset sits at byte 4 of the item; the end of the item array is the lower
    // bound, so the block cannot overlap the items.
    return arcp_audio_format_resolve(header, dgcp_offset_load(item + k_arcp_txchannel_format_field),
                                     dgcp_header_items_end(header, k_arcp_txchannel_item_size), out);
}

const char *arcp_txchannel_item_get_name(const dgcp_header *header, const uint8_t *item)
{
    // The name offset at byte 6 resolves only to a string lying after the item array.
    return dgcp_offset_resolve_string_after_items(header, dgcp_offset_load(item + k_arcp_txchannel_name_field),
                                                  k_arcp_txchannel_item_size, NULL);
}

const uint8_t *arcp_label_item_get(const dgcp_header *header, unsigned int index)
{
    return (const uint8_t *)dgcp_header_get_item(header, index, k_arcp_label_item_size);
}

uint16_t arcp_label_item_get_id(const uint8_t *item)
{
    return dgcp_be16_load(item);
}

uint16_t arcp_label_item_get_channel(const uint8_t *item)
{
    return dgcp_be16_load(item + 2);
}

const char *arcp_label_item_get_name(const dgcp_header *header, const uint8_t *item)
{
    return dgcp_offset_resolve_string_after_items(header, dgcp_offset_load(item + k_arcp_label_name_field),
                                                  k_arcp_label_item_size, NULL);
}

int arcp_label_response_check(const dgcp_header *header)
{
    // The fixed part must be present and the whole item array must fit the header's length before
    // any item is fetched.
    if (dgcp_header_get_length(header) < k_dgcp_list_items_offset
        || dgcp_header_items_end(header, k_arcp_label_item_size) > dgcp_header_get_length(header))
        return 0;
    for (unsigned int i = 0; i < dgcp_header_get_item_count(header); i++) {
        const uint8_t *item = arcp_label_item_get(header, i);
        if (!item)
            return 0;
        // A zero name offset means no name and passes; a non-zero one must resolve, or the whole
        // response fails.
        if (dgcp_offset_load(item + k_arcp_label_name_field) && !arcp_label_item_get_name(header, item))
            return 0;
    }
    return 1;
}

aud_error arcp_level_item_get(const dgcp_header *header, unsigned int index, arcp_level_item *out)
{
    const uint8_t *item = (const uint8_t *)dgcp_header_get_item(header, index, k_arcp_level_item_size);
    if (!item)
        return AUD_ERR_NOTFOUND;
    out->first = dgcp_be16_load(item);
    out->last = dgcp_be16_load(item + 2);
    // The level is signed; k_arcp_no_signal_level (0x7FFF) marks a channel without one. out is
    // written only when the item exists.
    out->level = (int16_t)dgcp_be16_load(item + 4);
    return AUD_SUCCESS;
}

const uint8_t *arcp_object_get(const dgcp_header *header, unsigned int index)
{
    if (!dgcp_header_offset_list_valid(header))
        return NULL;
    const uint8_t *bytes = header->bytes;
    // The used count bounds index, while list_end comes from the slot count, so every record must
    // lie past all slots, used or not. For example, 4 slots put list_end 8 bytes after the slots'
    // start.
    if (index >= bytes[k_dgcp_offset_list_used_offset])
        return NULL;
    uint32_t list_end = k_dgcp_offset_list_slots_offset + 2u * bytes[k_dgcp_offset_list_count_offset];
    const uint8_t *slot = bytes + k_dgcp_offset_list_slots_offset + 2u * index;
    return dgcp_block_resolve(header, dgcp_offset_load(slot), list_end, k_arcp_align2, k_arcp_object_min_size);
}

// ---------------------------------------------------------------------------
// Request items

void *arcp_name_item_add(dgcp_packet *packet, uint16_t a, uint16_t b, const char *name)
{
    // The mark is taken before the item is reserved, so a failed name can drop the item and rewind
    // the string space, leaving the packet as it was.
    dgcp_mark mark = dgcp_packet_get_mark(packet);
    uint8_t *item = (uint8_t *)dgcp_packet_next_array_item(packet, k_arcp_name_item_size);
    if (!item)
        return NULL;
    dgcp_be16_store(item, a);
    dgcp_be16_store(item + 2, b);
    // With b 0 or a null name, the offset field at 4 is not written here.
    if (b && name) {
        uint16_t offset = dgcp_packet_add_string(packet, name);
        if (!offset) {
            dgcp_packet_drop_item(packet);
            dgcp_packet_rewind(packet, &mark);
            return NULL;
        }
        dgcp_offset_store(item + 4, offset);
    }
    return item;
}

void *arcp_value_item_add(dgcp_packet *packet, uint16_t first, uint16_t last, uint16_t value)
{
    uint8_t *item = (uint8_t *)dgcp_packet_add_list_item(packet, k_arcp_value_item_size);
    if (!item)
        return NULL;
    dgcp_be16_store(item, first);
    dgcp_be16_store(item + 2, last);
    dgcp_be16_store(item + 4, value);
    return item;
}

void *arcp_value_item_add_merged(dgcp_packet *packet, uint16_t first, uint16_t last, uint16_t value)
{
    // A last of 0 is accepted with a non-zero first and is passed on to arcp_range_merge
    // unchanged.
    if ((first == 0 && last == 0) || (last != 0 && last < first))
        return NULL;
    // The packet's list count names the last item; only that one is a merge candidate.
    uint8_t count = packet->bytes[k_dgcp_list_count_offset];
    if (count) {
        uint8_t *previous = (uint8_t *)dgcp_packet_get_item(packet, count - 1u, k_arcp_value_item_size);
        if (previous && dgcp_be16_load(previous + 4) == value) {
            arcp_range range = {dgcp_be16_load(previous), dgcp_be16_load(previous + 2)};
            // The stored range is written back in place only when arcp_range_merge accepts;
            // otherwise a new item is appended.
            if (arcp_range_merge(&range, first, last)) {
                dgcp_be16_store(previous, range.first);
                dgcp_be16_store(previous + 2, range.last);
                return previous;
            }
        }
    }
    return arcp_value_item_add(packet, first, last, value);
}
