// Transmit channel records of a routing device: initialisation, stale
// flag, getters and the update from channel query answers.

#include "dr_txchannel.h"

#include <string.h>
#include <strings.h>

#include "arcp_channel.h"
#include "arcp_flow_records.h"
#include "aud_text.h"

namespace {

enum {
    // Offset of the format offset in a new-layout record head.
    k_head_format = 22,
    // Heads shorter than this carry no default name.
    k_head_default_name_min = 32,
    // Heads shorter than this carry no display group.
    k_head_display_group_min = 38,
    // Head flags: bits 1-3 are the channel flags, bit 8 a reference level.
    k_head_flags_shift = 1,
    k_head_flags_mask = 0x7,
    k_head_has_level = 0x100,
};

dr_txchannel_device *dr_device_part(dr_txchannel *channel)
{
    return (dr_txchannel_device *)channel;
}

const dr_txchannel_device *dr_device_part_const(const dr_txchannel *channel)
{
    return (const dr_txchannel_device *)channel;
}

// Stores a name unchanged; NULL or empty clears it; a case-only difference
// is no change.
void dr_store_name(char *field, const char *value, int *changed)
{
    if (!value)
        value = "";
    if (!strcasecmp(field, value))
        return;
    aud_string_copy(field, value, k_dr_name_size);
    *changed = 1;
}

void dr_store_u16(uint16_t *field, uint16_t value, int *changed)
{
    if (*field != value) {
        *field = value;
        *changed = 1;
    }
}

// Stores an audio format set with its encodings list when it differs.
void dr_store_audio_set(dr_txchannel_device *channel, const aurel_formats *set, int *changed)
{
    aurel_media_format *format = &channel->model.format;
    if (format->kind == AUREL_MEDIA_KIND_AUDIO && format->is_set && aurel_formats_equals(&format->body.audio_set, set))
        return;
    format->kind = AUREL_MEDIA_KIND_AUDIO;
    format->is_set = 1;
    format->body.audio_set = *set;
    aurel_formats_get_encodings(set, &channel->encodings);
    *changed = 1;
}

} // namespace

void dr_txchannel_init(dr_device *device, dr_txchannel *channel)
{
    if (!channel)
        return;
    dr_txchannel_device *part = dr_device_part(channel);
    part->device = device;
    memset(&part->encodings, 0, sizeof(part->encodings));
    part->stale = 1;
}

int dr_txchannel_mark_stale_quietly(dr_txchannel *channel)
{
    if (!channel)
        return 0;
    dr_txchannel_device *part = dr_device_part(channel);
    int was = part->stale;
    part->stale = 1;
    return !was;
}

uint16_t dr_txchannel_get_id(const dr_txchannel *channel)
{
    return channel && channel->head.number ? channel->head.id : 0;
}

uint16_t dr_txchannel_get_number(const dr_txchannel *channel)
{
    return channel ? channel->head.number : 0;
}

dr_device *dr_txchannel_get_device(const dr_txchannel *channel)
{
    return channel ? dr_device_part_const(channel)->device : NULL;
}

int dr_txchannel_is_stale(const dr_txchannel *channel)
{
    return channel ? dr_device_part_const(channel)->stale : 0;
}

const char *dr_txchannel_get_default_name(const dr_txchannel *channel)
{
    if (!channel || !channel->head.number || !channel->default_name[0])
        return NULL;
    return channel->default_name;
}

void dr_txchannel_update_flags(dr_txchannel *channel, uint16_t bits, int set)
{
    if (!channel)
        return;
    if (set)
        channel->flags = (uint16_t)(channel->flags | bits);
    else
        channel->flags = (uint16_t)(channel->flags & ~bits);
}

aud_error dr_txchannel_update(dr_txchannel *channel, const dgcp_header *header, const uint8_t *head, int *changed)
{
    if (!channel || !header || !head || !changed)
        return AUD_ERR_INVALIDPARAMETER;
    arcp_record_desc desc;
    aud_error result = arcp_record_head_read(header, head, &desc);
    if (result != AUD_SUCCESS)
        return result;
    dr_txchannel_device *part = dr_device_part(channel);
    uint32_t size = head[0] * k_dgcp_block_unit;
    part->stale = 0;
    dr_store_u16(&channel->head.id, desc.id, changed);
    dr_store_u16(&channel->flags, (uint16_t)((desc.flags >> k_head_flags_shift) & k_head_flags_mask), changed);
    dr_store_name(channel->name, desc.name, changed);
    dr_store_name(channel->default_name, size >= k_head_default_name_min ? desc.default_name : NULL, changed);
    // The kind is fixed when the model is built; only the number moves.
    dr_store_u16(&channel->head.number, desc.number, changed);
    aurel_channel_attrs attrs = {desc.attr_first, desc.attr_second, desc.attr_flag};
    if (!aurel_channel_attrs_equals(&attrs, &channel->attrs)) {
        channel->attrs = attrs;
        *changed = 1;
    }
    dr_store_u16(&channel->display_group, size >= k_head_display_group_min ? desc.value36 : 0, changed);
    uint16_t offset = size >= k_head_format + sizeof(uint16_t) ? dgcp_offset_load(head + k_head_format) : 0;
    aurel_media_format format;
    memset(&format, 0, sizeof(format));
    aud_error read = offset ? arcp_media_format_read(header, offset, k_dgcp_header_size, channel->head.kind, &format)
                            : AUD_ERR_NOTFOUND;
    if (channel->head.kind == AUREL_MEDIA_KIND_AUDIO) {
        if (read == AUD_SUCCESS) {
            dr_store_audio_set(part, &format.body.audio_set, changed);
        } else {
            // Without a block the rate and encodings are no longer known.
            channel->format.body.audio_set.sample_rate = 0;
            channel->format.body.audio_set.default_encoding = 0;
            memset(&part->encodings, 0, sizeof(part->encodings));
        }
        if (!(desc.flags & k_head_has_level))
            channel->signal_level = k_dr_no_signal_level;
    } else if (read == AUD_SUCCESS) {
        int same = channel->head.kind == AUREL_MEDIA_KIND_VIDEO
                       ? aurel_video_format_equals(&channel->format.body.video, &format.body.video)
                       : aurel_ancillary_format_equals(&channel->format.body.ancillary, &format.body.ancillary);
        if (!same) {
            channel->format = format;
            *changed = 1;
        }
    } else {
        memset(&channel->format.body, 0, sizeof(channel->format.body));
    }
    return AUD_SUCCESS;
}

aud_error dr_txchannel_update_legacy(dr_txchannel *channel, const dgcp_header *header, const uint8_t *item,
                                     int *changed)
{
    if (!channel || !header || !item || !changed)
        return AUD_ERR_INVALIDPARAMETER;
    if (channel->head.kind != AUREL_MEDIA_KIND_AUDIO)
        return AUD_ERR_NOTSUPPORTED;
    dr_txchannel_device *part = dr_device_part(channel);
    part->stale = 0;
    uint16_t id = arcp_txchannel_item_get_id(item);
    if (id != channel->head.number) {
        channel->head.id = id;
        channel->head.number = id;
        *changed = 1;
    }
    dr_store_u16(&channel->flags, arcp_txchannel_item_get_channel_flags(item), changed);
    dr_store_name(channel->name, NULL, changed);
    dr_store_name(channel->default_name, arcp_txchannel_item_get_name(header, item), changed);
    aurel_formats set;
    if (arcp_txchannel_item_get_format(header, item, &set) == AUD_SUCCESS)
        dr_store_audio_set(part, &set, changed);
    if (!arcp_txchannel_item_has_level(item))
        channel->signal_level = k_dr_no_signal_level;
    return AUD_SUCCESS;
}
