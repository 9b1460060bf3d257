// Transmit channel records of a routing device: initialisation, stale
// flag, getters and the update from channel query answers.

#include "dr_txchannel.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "arcp_channel.h"
#include "arcp_device.h"
#include "arcp_flow_records.h"
#include "aud_text.h"
#include "dr_device_internal.h"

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
    // What a caller reads for the level of a channel it cannot ask about;
    // one below "no level", so the two stay apart.
    k_level_unknown = 0x7FFE,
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

// The getters' common gate: a channel in use.
bool dr_in_use(const dr_txchannel *channel)
{
    return channel && channel->head.number;
}

const aurel_formats *dr_audio_set(const dr_txchannel *channel)
{
    if (!dr_in_use(channel) || channel->head.kind != AUREL_MEDIA_KIND_AUDIO || !channel->head.id)
        return NULL;
    return &channel->format.body.audio_set;
}

// Older devices have no custom channel names: a channel is renamed by
// putting a label on it, and its first label is the name it shows.
bool dr_names_by_label(const dr_device *device)
{
    return device && !(device->capability_flags & ARCP_CAPABILITY_NEW_OPCODES);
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

dr_txchannel *dr_txchannel_new(dr_device *device)
{
    dr_txchannel_device *part = (dr_txchannel_device *)calloc(1, sizeof(*part));
    if (!part)
        return NULL;
    dr_txchannel_init(device, &part->model);
    return &part->model;
}

void dr_txchannel_free(dr_txchannel *channel)
{
    if (!channel)
        return;
    // A label table entry must never point at freed memory.
    dr_txchannel_release_labels(channel);
    free(dr_device_part(channel));
}

void dr_txchannel_release_labels(dr_txchannel *channel)
{
    if (channel)
        dr_device_labels_release_channel(dr_device_part(channel)->device, channel);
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

const char *dr_txchannel_get_name(const dr_txchannel *channel)
{
    if (!dr_in_use(channel))
        return NULL;
    const dr_device *device = dr_device_part_const(channel)->device;
    if (!dr_names_by_label(device))
        return dr_model_record_name(channel->name, channel->default_name);
    for (uint16_t i = 0; i < device->num_labels; i++) {
        const dr_txlabel_entry *entry = &device->labels[i];
        if (entry->channel == channel && entry->label->name[0])
            return entry->label->name;
    }
    return dr_txchannel_get_default_name(channel);
}

uint16_t dr_txchannel_get_display_group_id(const dr_txchannel *channel)
{
    return dr_in_use(channel) ? channel->display_group : 0;
}

const char *dr_txchannel_get_display_group_name(const dr_txchannel *channel)
{
    if (!dr_in_use(channel))
        return NULL;
    return dr_device_get_display_group_name(dr_device_part_const(channel)->device, channel->display_group);
}

int dr_txchannel_get_flag0(const dr_txchannel *channel)
{
    // The device's answer to the flag-0 request sets and clears this bit,
    // and a re-query reads it back there: the getter follows the request.
    return dr_in_use(channel) && (channel->flags & k_dr_txchannel_flag_2) ? 1 : 0;
}

int dr_txchannel_get_flag2(const dr_txchannel *channel)
{
    return dr_in_use(channel) && (channel->flags & k_dr_txchannel_flag_4) ? 1 : 0;
}

const aurel_formats *dr_txchannel_get_formats(const dr_txchannel *channel)
{
    return dr_audio_set(channel);
}

uint32_t dr_txchannel_get_sample_rate(const dr_txchannel *channel)
{
    const aurel_formats *set = dr_audio_set(channel);
    return set ? set->sample_rate : 0;
}

uint16_t dr_txchannel_get_num_encodings(const dr_txchannel *channel)
{
    return dr_in_use(channel) ? dr_device_part_const(channel)->encodings.count : 0;
}

uint16_t dr_txchannel_get_encoding(const dr_txchannel *channel, unsigned int index)
{
    if (!dr_in_use(channel))
        return 0;
    const aurel_encodings *list = &dr_device_part_const(channel)->encodings;
    // The stored count never exceeds the array, but a count from a bad
    // record must not send the read past it.
    if (index >= list->count || index >= AUREL_FORMATS_MAX_ENCODINGS)
        return 0;
    return list->values[index];
}

int16_t dr_txchannel_get_signal_reference_level(const dr_txchannel *channel)
{
    return dr_in_use(channel) ? channel->signal_level : (int16_t)k_level_unknown;
}

aud_error dr_txchannel_get_format_summary(const dr_txchannel *channel, uint8_t *record)
{
    if (!channel || !record)
        return AUD_ERR_INVALIDPARAMETER;
    if (!channel->head.number)
        return AUD_ERR_INVALIDSTATE;
    const aurel_formats *set = dr_audio_set(channel);
    if (!set)
        return AUD_ERR_NOTSUPPORTED;
    return arcp_format_summary_write(set, record);
}

aud_error dr_txchannel_get_labels(const dr_txchannel *channel, uint16_t *count, dr_label_info *items)
{
    if (!channel || !count)
        return AUD_ERR_INVALIDPARAMETER;
    if (!channel->head.number)
        return AUD_ERR_INVALIDSTATE;
    return dr_txchannel_list_labels(channel, count, items);
}

int dr_txchannel_name_matches(const dr_txchannel *channel, const char *name, uint32_t flags)
{
    if (!channel || !name)
        return 0;
    if ((flags & k_dr_txchannel_match_default) && channel->default_name[0] &&
        !strcasecmp(channel->default_name, name))
        return 1;
    if (flags & k_dr_txchannel_match_label) {
        uint16_t id = 0;
        const dr_device *device = dr_device_part_const(channel)->device;
        if (device && dr_device_label_channel_by_name(device, name, &id) == channel)
            return 1;
    }
    return 0;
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
