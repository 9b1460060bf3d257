// Requests that rename a transmit channel and move its labels: the checks a
// name passes before it goes out (name rules, default names of the
// device's channels, labels already in use) and the one-item requests
// themselves. Devices with the new opcodes rename channels with 0x2438;
// older devices know channel names only as labels (0x2011 puts a label on
// a channel or frees it, 0x2013 renames a channel or one of its labels).

#include "arcp_device.h"
#include "arcp_header.h"
#include "aud_log.h"
#include "dr_device_internal.h"
#include "dr_results.h"
#include "dr_txchannel.h"

namespace {

enum {
    // {BE16 label id, BE16 channel number, BE16 name offset}, or with the new
    // opcodes {BE16 number, BE16 kind, BE16 name offset}.
    k_name_item_size = 6,
    k_name_item_second = 2,
    k_name_item_name = 4,
};

struct dr_name_argument {
    uint16_t opcode;
    uint16_t first;   // label id, or the channel number (0x2438)
    uint16_t second;  // channel number, or the kind (0x2438)
    const char *name; // NULL: no name offset
};

aud_log *dr_txchannel_log(const dr_device *device)
{
    return device && device->env ? device->env->log : NULL;
}

dr_device *dr_owner(const dr_txchannel *channel)
{
    return dr_txchannel_get_device(channel);
}

// The one item of the request, followed by the name when there is one.
aud_error dr_txchannel_build_name(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    const dr_name_argument *name = (const dr_name_argument *)argument;
    uint8_t *item = NULL;
    if (name->opcode == ARCP_OP_TXCHANNEL_RENAME_TYPED) {
        if (dgcp_packet_init_sized_array(packet, 1, k_name_item_size))
            item = dgcp_packet_next_sized_item(packet);
    } else if (dgcp_packet_init_array(packet, 1, k_name_item_size)) {
        item = (uint8_t *)dgcp_packet_next_array_item(packet, k_name_item_size);
    }
    if (!item)
        return AUD_ERR_NOBUFS;
    size_t at = (size_t)(item - packet->bytes);
    uint16_t offset = 0;
    if (name->name && name->name[0]) {
        offset = dgcp_packet_add_string(packet, name->name);
        if (!offset)
            return AUD_ERR_NOBUFS;
    }
    item = packet->bytes + at;
    dgcp_be16_store(item, name->first);
    dgcp_be16_store(item + k_name_item_second, name->second);
    dgcp_offset_store(item + k_name_item_name, offset);
    return AUD_SUCCESS;
}

// The channel of the device, other than this one, whose default name is
// the name; only channels of the same kind share a name space.
const dr_txchannel *dr_other_default_owner(const dr_txchannel *channel, const char *name)
{
    const dr_device *device = dr_owner(channel);
    if (!device || !device->model)
        return NULL;
    uint16_t count = dr_model_get_num_txchannels(device->model, k_dr_kind_all);
    for (uint16_t i = 0; i < count; i++) {
        const dr_txchannel *other = dr_model_txchannel_at(device->model, i);
        if (!other || other == channel || !other->head.number || other->head.kind != channel->head.kind)
            continue;
        if (dr_txchannel_name_matches(other, name, k_dr_txchannel_match_default))
            return other;
    }
    return NULL;
}

// A label may not take a channel's default name: 336 for this channel's,
// 337 for another's.
aud_error dr_check_canonical(const dr_txchannel *channel, const char *name)
{
    if (dr_txchannel_name_matches(channel, name, k_dr_txchannel_match_default))
        return (aud_error)DR_ERR_LABEL_IS_OWN_CANONICAL_NAME;
    if (dr_other_default_owner(channel, name))
        return (aud_error)DR_ERR_LABEL_IS_OTHER_CANONICAL_NAME;
    return AUD_SUCCESS;
}

// The label requests need a name and a device that keeps labels.
aud_error dr_check_label_request(const dr_txchannel *channel, const char *name)
{
    aud_error result = dr_txchannel_check_name(channel, name);
    if (result != AUD_SUCCESS)
        return result;
    if (!name || !name[0])
        return AUD_ERR_INVALIDPARAMETER;
    // Labels belong to the audio kind.
    if (channel->head.kind != AUREL_MEDIA_KIND_AUDIO)
        return AUD_ERR_INVALIDDATA;
    return dr_owner(channel)->labels ? AUD_SUCCESS : AUD_ERR_NOTSUPPORTED;
}

int dr_carries_label(const dr_txchannel *channel)
{
    uint16_t count = 0;
    return dr_txchannel_list_labels(channel, &count, NULL) == AUD_SUCCESS && count;
}

} // namespace

void dr_txchannel_mark_stale_changed(dr_txchannel *channel)
{
    if (!channel)
        return;
    dr_device *device = dr_owner(channel);
    dr_txchannel_mark_stale_quietly(channel);
    dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TXCHANNELS, 0);
    dr_device_labels_mark_stale(device);
    dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TXLABELS, 0);
}

aud_error dr_txchannel_check_name(const dr_txchannel *channel, const char *name)
{
    if (!channel || !dr_owner(channel))
        return AUD_ERR_INVALIDPARAMETER;
    if (!channel->head.number)
        return AUD_ERR_INVALIDSTATE;
    if (name && !arcp_name_is_valid(name))
        return AUD_ERR_INVALIDPARAMETER;
    return AUD_SUCCESS;
}

aud_error dr_txchannel_check_label(dr_txchannel *channel, const char *name, uint16_t *id, uint32_t flags)
{
    if (id)
        *id = 0;
    if (!channel)
        return AUD_ERR_INVALIDPARAMETER;
    uint16_t found = 0;
    dr_txchannel *holder = dr_device_label_channel_by_name(dr_owner(channel), name, &found);
    if (!holder)
        return AUD_SUCCESS;
    if (id)
        *id = found;
    if (holder == channel)
        return AUD_ERR_DONE;
    if (!(flags & k_dr_txchannel_label_move)) {
        if (id)
            *id = 0;
        return (aud_error)DR_ERR_LABEL_ON_OTHER_CHANNEL;
    }
    // The label leaves the other channel: its name may change with it.
    if (holder->head.kind == channel->head.kind)
        dr_txchannel_mark_stale(holder);
    return AUD_SUCCESS;
}

aud_error dr_txchannel_send_name(dr_txchannel *channel, dr_request_callback callback, dr_request **out,
                                 uint16_t opcode, uint16_t label_id, const char *name)
{
    aud_error result = dr_txchannel_check_name(channel, name);
    if (result != AUD_SUCCESS)
        return result;
    dr_name_argument argument = {opcode, label_id, channel->head.number, name};
    switch (opcode) {
    case ARCP_OP_TXCHANNEL_RENAME_TYPED:
        argument.first = channel->head.number;
        argument.second = (uint16_t)channel->head.kind;
        break;
    case ARCP_OP_SET_TXLABELS:
    case ARCP_OP_TXCHANNEL_RENAME:
        // The older requests know audio channels only.
        if (channel->head.kind != AUREL_MEDIA_KIND_AUDIO)
            return AUD_ERR_INVALIDDATA;
        // A label freed by 0x2011 belongs to no channel; the name goes out
        // only for a channel.
        if (opcode == ARCP_OP_SET_TXLABELS && !(name && name[0]))
            argument.second = 0;
        if (!argument.second)
            argument.name = NULL;
        break;
    default:
        return AUD_ERR_INVALIDPARAMETER;
    }
    dr_request *request = NULL;
    result = dr_device_send_request(dr_owner(channel), callback, &request, opcode, DR_REQUEST_CODE_NONE,
                                    dr_txchannel_build_name, &argument);
    if (result != AUD_SUCCESS)
        return result;
    dr_txchannel_mark_stale_changed(channel);
    if (out)
        *out = request;
    return AUD_SUCCESS;
}

aud_error dr_txchannel_set_name(dr_txchannel *channel, dr_request_callback callback, dr_request **out,
                                const char *name)
{
    aud_error result = dr_txchannel_check_name(channel, name);
    if (result != AUD_SUCCESS)
        return result;
    dr_device *device = dr_owner(channel);
    int typed = (device->capability_flags & ARCP_CAPABILITY_NEW_OPCODES) != 0;
    if (name && !name[0])
        name = NULL;
    uint16_t label_id = 0;
    if (name) {
        aud_log_printf(dr_txchannel_log(device), AUD_LOG_DEBUG, "%s: renaming %d to %s\n", "dr_txchannel_set_name",
                       channel->head.number, name);
        if (dr_txchannel_name_matches(channel, name, k_dr_txchannel_match_default)) {
            name = NULL;
        } else if (dr_other_default_owner(channel, name)) {
            return (aud_error)DR_ERR_LABEL_IS_OTHER_CANONICAL_NAME;
        } else {
            result = dr_txchannel_check_label(channel, name, &label_id, k_dr_txchannel_label_move);
            if (result != AUD_SUCCESS)
                return result;
        }
    } else {
        aud_log_printf(dr_txchannel_log(device), AUD_LOG_DEBUG, "%s: renaming %d to default value\n",
                       "dr_txchannel_set_name", channel->head.number);
        // Nothing to reset: no label and, with the new opcodes, no custom
        // name either (a device with custom names must still get the reset).
        if (!dr_carries_label(channel) && !(typed && channel->name[0]))
            return AUD_ERR_DONE;
    }
    result = dr_txchannel_send_name(channel, callback, out,
                                    typed ? ARCP_OP_TXCHANNEL_RENAME_TYPED : ARCP_OP_TXCHANNEL_RENAME, label_id, name);
    // The device drops the channel's labels with the rename; until the next
    // label query says otherwise they are free here too. Only once the
    // request went out, so a failed send loses nothing.
    if (result == AUD_SUCCESS)
        dr_txchannel_release_labels(channel);
    return result;
}

aud_error dr_txchannel_add_label(dr_txchannel *channel, dr_request_callback callback, dr_request **out,
                                 const char *name, uint32_t flags)
{
    aud_error result = dr_check_label_request(channel, name);
    if (result != AUD_SUCCESS)
        return result;
    result = dr_check_canonical(channel, name);
    if (result != AUD_SUCCESS)
        return result;
    uint16_t label_id = 0;
    result = dr_txchannel_check_label(channel, name, &label_id, flags);
    if (result != AUD_SUCCESS)
        return result;
    return dr_txchannel_send_name(channel, callback, out, ARCP_OP_SET_TXLABELS, label_id, name);
}

aud_error dr_txchannel_rename_label(dr_txchannel *channel, dr_request_callback callback, dr_request **out,
                                    const char *old_name, const char *new_name, uint32_t flags)
{
    aud_error result = dr_check_label_request(channel, new_name);
    if (result != AUD_SUCCESS)
        return result;
    if (!old_name || !old_name[0])
        return AUD_ERR_INVALIDPARAMETER;
    uint16_t old_id = 0;
    if (dr_device_label_channel_by_name(dr_owner(channel), old_name, &old_id) != channel)
        return AUD_ERR_NOTFOUND;
    result = dr_check_canonical(channel, new_name);
    if (result != AUD_SUCCESS)
        return result;
    result = dr_txchannel_check_label(channel, new_name, NULL, flags);
    if (result != AUD_SUCCESS)
        return result;
    return dr_txchannel_send_name(channel, callback, out, ARCP_OP_TXCHANNEL_RENAME, old_id, new_name);
}

aud_error dr_txchannel_remove_label(dr_txchannel *channel, dr_request_callback callback, dr_request **out,
                                    const char *name)
{
    aud_error result = dr_check_label_request(channel, name);
    if (result != AUD_SUCCESS)
        return result;
    if (!dr_carries_label(channel))
        return AUD_ERR_DONE;
    result = dr_check_canonical(channel, name);
    if (result != AUD_SUCCESS)
        return result;
    uint16_t label_id = 0;
    if (dr_device_label_channel_by_name(dr_owner(channel), name, &label_id) != channel)
        return AUD_ERR_NOTFOUND;
    return dr_txchannel_send_name(channel, callback, out, ARCP_OP_SET_TXLABELS, label_id, NULL);
}
