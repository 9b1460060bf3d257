// Receive channels: rename, subscribe and the application of channel
// responses to the model.

#include "dr_rxchannel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "arcp_channel.h"
#include "aud_log.h"
#include "aud_text.h"
#include "dc_utils.h"
#include "dr_device_internal.h"

namespace {

// Device name for this device itself. A subscription to it needs the local flag on the channel.
const char *const k_local_device = ".";

// Names from the device are stored with dc_name_update, which fills fields
// of this size.
static_assert(sizeof(dr_rxchannel::name) == DC_NAME_FIELD_SIZE, "channel names hold 32 characters");
static_assert(sizeof(dr_rxchannel::default_name) == DC_NAME_FIELD_SIZE, "channel names hold 32 characters");

// dr_rxchannel_new hands out &part->model. A plain cast back to the device part holds only while
// model sits at the start of that struct.
dr_rxchannel_device *dr_rxchannel_cast(const dr_rxchannel *channel)
{
    return (dr_rxchannel_device *)channel;
}

aud_log *dr_rxchannel_log(const dr_rxchannel_device *channel)
{
    // Returns null when the channel has no device or the device has no environment, and
    // aud_log_printf is given that null.
    return channel->device && channel->device->env ? channel->device->env->log : NULL;
}

// Requests go out only for a channel in use on an ACTIVE device.
aud_error dr_rxchannel_check_usable(const dr_rxchannel_device *channel)
{
    // A number of 0 marks a channel detached by dr_rxchannel_detach. Such a channel, one without a
    // device, or a device in any state other than ACTIVE gives AUD_ERR_INVALIDSTATE.
    if (!channel->device || !channel->model.head.number)
        return AUD_ERR_INVALIDSTATE;
    return dr_device_get_state(channel->device) == DR_DEVICE_STATE_ACTIVE ? AUD_SUCCESS : AUD_ERR_INVALIDSTATE;
}

// Shared by the subscribe, unsubscribe and query builders. Names a builder doesn't use are left
// NULL.
struct dr_subscribe_argument {
    uint16_t id;
    const char *device_name;
    const char *channel_name;
};

aud_error dr_rxchannel_build_subscribe(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    const dr_subscribe_argument *subscribe = (const dr_subscribe_argument *)argument;
    // The setter takes the channel name before the device name.
    return arcp_subscribe_body_set(packet, subscribe->id, subscribe->channel_name, subscribe->device_name);
}

// A range query naming the one channel.
aud_error dr_rxchannel_build_unsubscribe(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    const dr_subscribe_argument *subscribe = (const dr_subscribe_argument *)argument;
    arcp_range_query_init(packet);
    return arcp_range_query_add(packet, 0, subscribe->id) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
}

aud_error dr_rxchannel_build_empty_subscribe(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    (void)argument;
    // Builds a one-item array of subscribe-item size and writes nothing into the item. It is used
    // when a channel name comes without a device name.
    return dgcp_packet_init_array(packet, 1, k_arcp_subscribe_item_size) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
}

struct dr_rename_argument {
    uint16_t id;
    const char *name;
};

aud_error dr_rxchannel_build_rename(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    const dr_rename_argument *rename = (const dr_rename_argument *)argument;
    // Each rename item is 4 bytes: the channel id in big-endian at 0 and the string offset at 2.
    enum { k_rename_item_size = 4 };
    if (!dgcp_packet_init_array(packet, 1, k_rename_item_size))
        return AUD_ERR_NOBUFS;
    uint8_t *item = (uint8_t *)dgcp_packet_next_array_item(packet, k_rename_item_size);
    if (!item)
        return AUD_ERR_NOBUFS;
    // The item's byte position is kept so that its pointer can be rebuilt after the string has
    // been added to the packet.
    size_t position = (size_t)(item - packet->bytes);
    uint16_t offset = 0;
    // A null name leaves offset 0, which the set_name log calls the default value.
    if (rename->name) {
        offset = dgcp_packet_add_string(packet, rename->name);
        // An offset of 0 returned for a real name is treated as no room in the packet.
        if (!offset)
            return AUD_ERR_NOBUFS;
    }
    item = packet->bytes + position;
    dgcp_be16_store(item, rename->id);
    dgcp_offset_store(item + 2, offset);
    return AUD_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------------------
// Requests

aud_error dr_rxchannel_subscribe(dr_rxchannel *handle, dr_request_callback callback, dr_request **out,
                                 const char *device_name, const char *channel_name)
{
    if (!handle)
        return AUD_ERR_INVALIDPARAMETER;
    dr_rxchannel_device *channel = dr_rxchannel_cast(handle);
    aud_error result = dr_rxchannel_check_usable(channel);
    if (result != AUD_SUCCESS)
        return result;
    // "." is accepted only when the channel allows local subscription. Any other device name must
    // pass the ARCP device-name check.
    if (device_name && strcmp(device_name, k_local_device) == 0) {
        if (!dr_rxchannel_allows_local_subscription(handle))
            return AUD_ERR_NOTSUPPORTED;
    } else if (device_name && !arcp_device_name_is_valid(device_name)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (channel_name && !arcp_name_is_valid(channel_name))
        return AUD_ERR_INVALIDPARAMETER;
    dr_device *device = channel->device;
    dr_subscribe_argument argument = {channel->model.head.id, device_name, channel_name};
    dr_request *request = NULL;
    // There are three cases. Both names send a subscribe. No channel name sends an unsubscribe
    // with a one-channel range query. A channel name without a device name sends a subscribe with
    // one empty item.
    if (device_name && channel_name) {
        aud_log_printf(dr_rxchannel_log(channel), AUD_LOG_DEBUG, "%s: subscribing %d to %s@%s\n",
                       "dr_rxchannel_subscribe", channel->model.head.id, channel_name, device_name);
        result = dr_device_send_request(device, callback, &request, ARCP_OP_RXCHANNEL_SUBSCRIBE, 0,
                                        dr_rxchannel_build_subscribe, &argument);
    } else {
        aud_log_printf(dr_rxchannel_log(channel), AUD_LOG_DEBUG, "%s: unsubscribing %d\n", "dr_rxchannel_subscribe",
                       channel->model.head.id);
        if (!channel_name)
            result = dr_device_send_request(device, callback, &request, ARCP_OP_RXCHANNEL_UNSUBSCRIBE, 0,
                                            dr_rxchannel_build_unsubscribe, &argument);
        else
            result = dr_device_send_request(device, callback, &request, ARCP_OP_RXCHANNEL_SUBSCRIBE, 0,
                                            dr_rxchannel_build_empty_subscribe, &argument);
    }
    if (result != AUD_SUCCESS)
        return result;
    // Once a request is out, the channel and the device's receive channel and flow components are
    // marked stale. Nothing is marked if sending failed, and out is written only on success.
    dr_rxchannel_mark_stale_now(channel);
    dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_RXCHANNELS, 0);
    dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_RXFLOWS, 0);
    if (out)
        *out = request;
    return AUD_SUCCESS;
}

aud_error dr_rxchannel_set_name(dr_rxchannel *handle, dr_request_callback callback, dr_request **out,
                                const char *name)
{
    if (!handle)
        return AUD_ERR_INVALIDPARAMETER;
    // The name is checked before usability, so a bad name gives AUD_ERR_INVALIDPARAMETER even on
    // an inactive device.
    if (name && !arcp_name_is_valid(name))
        return AUD_ERR_INVALIDPARAMETER;
    dr_rxchannel_device *channel = dr_rxchannel_cast(handle);
    aud_error result = dr_rxchannel_check_usable(channel);
    if (result != AUD_SUCCESS)
        return result;
    if (name)
        aud_log_printf(dr_rxchannel_log(channel), AUD_LOG_DEBUG, "%s: renaming %d to %s\n", "dr_rxchannel_set_name",
                       channel->model.head.id, name);
    else
        aud_log_printf(dr_rxchannel_log(channel), AUD_LOG_DEBUG, "%s: renaming %d to default value\n",
                       "dr_rxchannel_set_name", channel->model.head.id);
    dr_rename_argument argument = {channel->model.head.id, name};
    dr_request *request = NULL;
    result = dr_device_send_request(channel->device, callback, &request, ARCP_OP_RXCHANNEL_RENAME, 0,
                                    dr_rxchannel_build_rename, &argument);
    if (result != AUD_SUCCESS)
        return result;
    dr_rxchannel_mark_stale_now(channel);
    dr_device_mark_component_stale(channel->device, DR_DEVICE_COMPONENT_RXCHANNELS, 0);
    if (out)
        *out = request;
    return AUD_SUCCESS;
}

aud_error dr_rxchannel_query_request(dr_rxchannel *handle, dr_request_callback callback, dr_request **out, int flag)
{
    if (!handle)
        return AUD_ERR_INVALIDPARAMETER;
    dr_rxchannel_device *channel = dr_rxchannel_cast(handle);
    aud_error result = dr_rxchannel_check_usable(channel);
    if (result != AUD_SUCCESS)
        return result;
    dr_subscribe_argument argument = {channel->model.head.id, NULL, NULL};
    dr_request *request = NULL;
    // Reuses the one-channel range-query builder with no names; flag chooses between the two
    // request opcodes.
    result = dr_device_send_request(channel->device, callback, &request,
                                    flag ? ARCP_OP_RXCHANNEL_REQUEST_3031 : ARCP_OP_RXCHANNEL_REQUEST_3030, 0,
                                    dr_rxchannel_build_unsubscribe, &argument);
    if (result != AUD_SUCCESS)
        return result;
    dr_rxchannel_mark_stale_now(channel);
    // Unlike subscribe and rename, this marks only the receive channel component, and passes 1 as
    // the last argument.
    dr_device_mark_component_stale(channel->device, DR_DEVICE_COMPONENT_RXCHANNELS, 1);
    if (out)
        *out = request;
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Getters

uint16_t dr_rxchannel_get_id(const dr_rxchannel *channel)
{
    // The getters return 0, NULL or the no-signal level for a null handle.
    return channel ? channel->head.id : 0;
}

uint16_t dr_rxchannel_get_number(const dr_rxchannel *channel)
{
    return channel ? channel->head.number : 0;
}

dr_device *dr_rxchannel_get_device(const dr_rxchannel *channel)
{
    return channel ? dr_rxchannel_cast(channel)->device : NULL;
}

int dr_rxchannel_is_stale(const dr_rxchannel *channel)
{
    return channel ? (int)dr_rxchannel_cast(channel)->stale : 0;
}

const char *dr_rxchannel_get_default_name(const dr_rxchannel *channel)
{
    // An empty name is returned as NULL rather than "".
    return channel && channel->default_name[0] ? channel->default_name : NULL;
}

uint8_t dr_rxchannel_get_subscription_status(const dr_rxchannel *channel)
{
    return channel ? channel->subscription_status : 0;
}

const char *dr_rxchannel_get_subscription(const dr_rxchannel *channel)
{
    const dr_rxchannel_device *device_part = channel ? dr_rxchannel_cast(channel) : NULL;
    // The combined "channel@device" text kept in the device part and built by update_subscription.
    return device_part && device_part->subscription[0] ? device_part->subscription : NULL;
}

const char *dr_rxchannel_get_subscribed_channel(const dr_rxchannel *channel)
{
    return channel && channel->subscribed_channel[0] ? channel->subscribed_channel : NULL;
}

const char *dr_rxchannel_get_subscribed_device(const dr_rxchannel *channel)
{
    return channel && channel->subscribed_device[0] ? channel->subscribed_device : NULL;
}

int dr_rxchannel_allows_local_subscription(const dr_rxchannel *channel)
{
    return channel && (channel->flags & DR_RXCHANNEL_FLAG_LOCAL) ? 1 : 0;
}

int16_t dr_rxchannel_get_reference_level(const dr_rxchannel *channel)
{
    return channel ? channel->signal_level : (int16_t)k_dr_no_signal_level;
}

uint32_t dr_rxchannel_get_kind(const dr_rxchannel *channel)
{
    return channel ? channel->head.kind : 0;
}

// ---------------------------------------------------------------------------
// Used by the device

void dr_rxchannel_init(dr_rxchannel_device *channel, dr_device *device)
{
    // The channel starts stale and stays so until the first read from the device clears it.
    channel->device = device;
    channel->flow_id = 0;
    channel->interface_mask = 0;
    channel->interface_bits = 0;
    channel->subscription[0] = '\0';
    channel->stale = 1;
    // The same value that get_reference_level returns for a null handle.
    channel->model.signal_level = k_dr_no_signal_level;
}

dr_rxchannel *dr_rxchannel_new(dr_device *device)
{
    // calloc zeroes every field that init doesn't set, including names, number, flags and status.
    dr_rxchannel_device *part = (dr_rxchannel_device *)calloc(1, sizeof(*part));
    if (!part)
        return NULL;
    dr_rxchannel_init(part, device);
    // The caller gets the public part. free and the device-side functions reach the device part
    // through dr_rxchannel_cast.
    return &part->model;
}

void dr_rxchannel_free(dr_rxchannel *channel)
{
    // free(NULL) does nothing, so a null handle is accepted.
    free(channel ? dr_rxchannel_cast(channel) : NULL);
}

void dr_rxchannel_detach(dr_rxchannel_device *channel)
{
    // Number 0 makes check_usable refuse any further request on this channel.
    channel->model.head.number = 0;
}

int dr_rxchannel_mark_stale_now(dr_rxchannel_device *channel)
{
    // Returns 1 only on the change from fresh to stale, and 0 if the channel was already stale.
    if (channel->stale)
        return 0;
    channel->stale = 1;
    return 1;
}

aud_error dr_rxchannel_set_names(dr_rxchannel_device *channel, const char *name, const char *default_name,
                                 int *changed)
{
    aud_error result = AUD_SUCCESS;
    const char *names[2] = {name, default_name};
    char *fields[2] = {channel->model.name, channel->model.default_name};
    // Both fields are handled even when the first name is invalid. An invalid non-empty name is
    // still stored, cut to k_dr_name_size, and only makes the result AUD_ERR_INVALIDDATA.
    for (int i = 0; i < 2; i++) {
        if (names[i] && names[i][0] && !arcp_name_is_valid(names[i]))
            result = AUD_ERR_INVALIDDATA;
        char bounded[k_dr_name_size];
        // A null name is stored as empty, which clears the field.
        aud_strlcpy(bounded, names[i] ? names[i] : "", sizeof(bounded));
        if (dc_name_update(fields[i], bounded))
            *changed = 1;
    }
    return result;
}

aud_error dr_rxchannel_update_subscription(dr_rxchannel_device *channel, uint16_t flow_id,
                                           const char *channel_name, const char *device_name, uint8_t status,
                                           int *changed)
{
    dr_rxchannel *model = &channel->model;
    // *changed is only ever set to 1, never cleared, so a caller's flag gathers changes across
    // calls.
    if (channel->flow_id != flow_id) {
        channel->flow_id = flow_id;
        *changed = 1;
    }
    if (channel_name && device_name) {
        if (!arcp_name_is_valid(channel_name))
            return AUD_ERR_INVALIDPARAMETER;
        // If validation fails, the function returns before the status and the changed mark are
        // touched, but a new flow id has already been stored.
        int local = strcmp(device_name, k_local_device) == 0;
        if (!(local && dr_rxchannel_allows_local_subscription(model)) && !arcp_device_name_is_valid(device_name))
            return AUD_ERR_INVALIDPARAMETER;
        // Copies and rebuilds only when a name differs. For example, channel "Out 1" on device
        // "mixer" gives the subscription "Out 1@mixer".
        if (strcmp(model->subscribed_channel, channel_name) || strcmp(model->subscribed_device, device_name)) {
            aud_strlcpy(model->subscribed_channel, channel_name, sizeof(model->subscribed_channel));
            aud_strlcpy(model->subscribed_device, device_name, sizeof(model->subscribed_device));
            snprintf(channel->subscription, sizeof(channel->subscription), "%s@%s", model->subscribed_channel,
                     model->subscribed_device);
            *changed = 1;
        }
    } else if (model->subscribed_channel[0] || model->subscribed_device[0] || channel->subscription[0]) {
        // A missing name clears all three fields, and flags a change only if one of them was set.
        model->subscribed_channel[0] = '\0';
        model->subscribed_device[0] = '\0';
        channel->subscription[0] = '\0';
        *changed = 1;
    }
    if (model->subscription_status != status) {
        model->subscription_status = status;
        *changed = 1;
    }
    // *changed may already be 1 from the caller, since read_info passes its own flag. In that case
    // the mark is set for any change in the read, not only for a change of subscription.
    if (*changed)
        dr_rxchannel_set_changed_mark(model, 1);
    return AUD_SUCCESS;
}

namespace {

// Both layouts decode to the same fields.
aud_error dr_rxchannel_read_info(dr_rxchannel_device *channel, const arcp_rxchannel_info *info,
                                 const dgcp_header *packet, int *changed)
{
    dr_rxchannel *model = &channel->model;
    // Every read clears staleness, even one that ends in an error.
    channel->stale = 0;
    if (model->head.id != info->id) {
        model->head.id = info->id;
        *changed = 1;
    }
    // The name error is kept aside and returned only if the subscription update succeeds.
    aud_error names = dr_rxchannel_set_names(channel, info->name, info->default_name, changed);
    uint16_t flags = arcp_rxchannel_channel_flags(info->flags);
    uint16_t status = arcp_rxchannel_status(info->flags);
    if (model->flags != flags || model->status != status) {
        model->flags = flags;
        model->status = status;
        *changed = 1;
    }
    // Attributes and display group are compared only when the info carries them; otherwise the
    // stored values stay.
    if (info->has_attrs && (model->attrs.field_a != info->attr_a || model->attrs.field_b != info->attr_b ||
                            model->attrs.flag != info->attr_flag)) {
        model->attrs.field_a = info->attr_a;
        model->attrs.field_b = info->attr_b;
        model->attrs.flag = info->attr_flag;
        *changed = 1;
    }
    if (info->has_display_group && model->display_group != info->display_group) {
        model->display_group = info->display_group;
        *changed = 1;
    }
    // A zero offset means no format is given. A format that fails to read leaves the stored one in
    // place.
    if (info->format_offset) {
        aurel_media_format format;
        memset(&format, 0, sizeof(format));
        if (arcp_media_format_read(packet, info->format_offset, info->format_lower, model->head.kind, &format) ==
                AUD_SUCCESS &&
            !aurel_media_formats_equal(&format, &model->format)) {
            dr_rxchannel_set_format(model, &format);
            *changed = 1;
        }
    }
    if (channel->interface_mask != info->interface_mask || channel->interface_bits != info->interface_bits) {
        channel->interface_mask = info->interface_mask;
        channel->interface_bits = info->interface_bits;
        *changed = 1;
    }
    uint16_t interfaces = dr_model_get_interfaces(channel->device->model, model->head.kind);
    // Copies one bit per interface and stops at the first index not in the mask, at 8, or at the
    // model's interface count. For example, mask 0x3 and bits 0x2 set interfaces[0]=0 and
    // interfaces[1]=1, then stop at 2.
    for (uint16_t i = 0; model->interfaces && i < interfaces && i < 8 && (info->interface_mask & (1u << i)); i++)
        model->interfaces[i] = (info->interface_bits >> i) & 1u;
    // The signal level is taken only for audio channels.
    if (model->head.kind == AUREL_MEDIA_KIND_AUDIO && model->signal_level != info->level) {
        model->signal_level = info->level;
        *changed = 1;
    }
    // Flow id 0 is passed, so each read resets the flow id in the device part to 0.
    aud_error result = dr_rxchannel_update_subscription(channel, 0, info->subscribed_channel,
                                                        info->subscribed_device, info->subscription_status, changed);
    // A subscription error takes precedence over a name error.
    return result != AUD_SUCCESS ? result : names;
}

} // namespace

aud_error dr_rxchannel_read_item(dr_rxchannel_device *channel, const arcp_rxchannel_info *item,
                                 const dgcp_header *packet, int *changed)
{
    // The old layout describes audio channels only.
    if (channel && channel->model.head.kind != AUREL_MEDIA_KIND_AUDIO)
        return AUD_ERR_INVALIDPARAMETER;
    return dr_rxchannel_read_info(channel, item, packet, changed);
}

aud_error dr_rxchannel_read_record(dr_rxchannel_device *channel, const arcp_rxchannel_info *record,
                                   const dgcp_header *packet, int *changed)
{
    // The record layout is read for channels of any media kind.
    return dr_rxchannel_read_info(channel, record, packet, changed);
}

// ---------------------------------------------------------------------------
// Used by the receive flow code

void dr_rxchannel_set_flow(dr_rxchannel *channel, uint16_t slot)
{
    // A null channel is ignored.
    if (channel)
        channel->flow_slot = slot;
}

void dr_rxchannel_set_changed_mark(dr_rxchannel *channel, int changed)
{
    // Any non-zero value is stored as 1.
    if (channel)
        channel->subscription_changed = changed ? 1 : 0;
}

int dr_rxchannel_get_changed_mark(const dr_rxchannel *channel)
{
    return channel && channel->subscription_changed ? 1 : 0;
}

void dr_rxchannel_release_flows(dr_rxchannel *channel)
{
    // Clears the flow slot and flags the channel as changed, so the change is seen through
    // get_changed_mark.
    dr_rxchannel_set_flow(channel, 0);
    dr_rxchannel_set_changed_mark(channel, 1);
}
