// Batches of the transmit side: channel renames, labels and flow
// deletions, and the device-level label batch.

#include <strings.h>

#include "arcp_header.h"
#include "aud_log.h"
#include "dr_batch.h"
#include "dr_batch_internal.h"
#include "dr_device_internal.h"
#include "dr_device_kind.h"
#include "dr_txchannel.h"
#include "dr_txflow_table.h"

namespace {

// Builds transmit-side batches for one device; k_dr_tx_components names the channel and label
// components that rename and label batches touch. The three constructors pair a plain and a typed
// opcode with those components. Each add function checks that dr_batch_check_open accepts the
// batch and that its opcode matches, resolves the channel the item names, and passes a
// dr_batch_item to dr_batch_add_item. Rename and label items drop a name equal to the channel's
// default, ignoring case, so the channel goes back to its default. dr_device_batch_txlabel checks
// a whole label array first and then has dr_device_batch_run add the items one at a time.
enum {
    k_dr_tx_components = (1u << DR_DEVICE_COMPONENT_TXCHANNELS) | (1u << DR_DEVICE_COMPONENT_TXLABELS),
};

// The channel an item names, as the batch's opcode numbers it.
const dr_txchannel *dr_batch_txchannel(const dr_batch *batch, uint32_t kind, uint16_t id)
{
    // A typed batch numbers channels per media kind, so the lookup needs the kind as well as the
    // id; an untyped batch uses one id space for all kinds, and kind is ignored.
    const dr_model *model = batch->device->model;
    return dr_batch_is_typed(batch) ? dr_model_txchannel_by_kind(model, kind, id) : dr_model_txchannel_by_id(model, id);
}

// The channel's own default name needs no label and no custom name: the
// item goes out without a name, which leaves the channel at its default.
const char *dr_batch_txname(const dr_txchannel *channel, const char *name)
{
    if (!name || !name[0])
        return NULL;
    // The match ignores case: with a default name of "Out 1", an item naming "out 1" is sent
    // without a name. A NULL channel, which means the lookup found nothing, keeps any non-empty
    // name.
    if (channel && channel->default_name[0] && strcasecmp(channel->default_name, name) == 0)
        return NULL;
    return name;
}

}  // namespace

dr_batch *dr_batch_new_txchannel_rename(dr_device *device)
{
    return dr_batch_create(device, ARCP_OP_TXCHANNEL_RENAME, ARCP_OP_TXCHANNEL_RENAME_TYPED, k_dr_tx_components,
                           DR_BATCH_SIDE_TX);
}

// Labels have a single opcode, so the batch's typed and untyped forms are the same.
dr_batch *dr_batch_new_txlabels(dr_device *device)
{
    return dr_batch_create(device, ARCP_OP_SET_TXLABELS, ARCP_OP_SET_TXLABELS, k_dr_tx_components, DR_BATCH_SIDE_TX);
}

dr_batch *dr_batch_new_txflow_delete(dr_device *device)
{
    // Flow deletions touch only the transmit flow component, not the channel and label components
    // of the other two batches.
    return dr_batch_create(device, ARCP_OP_TXFLOW_DELETE, ARCP_OP_TXFLOW_DELETE_TYPED,
                           1u << DR_DEVICE_COMPONENT_TXFLOWS, DR_BATCH_SIDE_TX);
}

aud_error dr_batch_add_txchannel_rename_id(dr_batch *batch, uint32_t kind, uint16_t id, const char *name)
{
    aud_error result = dr_batch_check_open(batch);
    if (result != AUD_SUCCESS)
        return result;
    // Either rename opcode is accepted, because the typed or untyped form is chosen when the batch
    // is created.
    if (batch->opcode != ARCP_OP_TXCHANNEL_RENAME && batch->opcode != ARCP_OP_TXCHANNEL_RENAME_TYPED)
        return AUD_ERR_INVALIDPARAMETER;
    // Channel ids are 1-based, so id 0 can never name a channel.
    if (!id)
        return AUD_ERR_INVALIDPARAMETER;
    int typed = dr_batch_is_typed(batch);
    // Only typed batches carry the kind, so only they need it inside the kind table's range
    // [k_dr_kind_first, k_dr_kind_first + k_dr_kind_count).
    if (typed && (kind < k_dr_kind_first || kind >= k_dr_kind_first + k_dr_kind_count))
        return AUD_ERR_INVALIDPARAMETER;
    // An untyped batch sends any non-empty name as given, and an empty one as NULL; only a typed
    // batch can look the channel up and drop a name that equals its default.
    const char *sent = name && name[0] ? name : NULL;
    if (typed)
        sent = dr_batch_txname(dr_batch_txchannel(batch, kind, id), name);
    dr_batch_item item = {kind, id, 0, sent, NULL};
    return dr_batch_add_item(batch, &item);
}

aud_error dr_batch_add_txchannel_rename(dr_batch *batch, const dr_txchannel *channel, const char *name)
{
    // A handle from another device would give an id in the wrong numbering, so the channel has to
    // belong to the batch's device.
    if (!batch || !channel || dr_txchannel_get_device(channel) != batch->device)
        return AUD_ERR_INVALIDPARAMETER;
    return dr_batch_add_txchannel_rename_id(batch, channel->head.kind, dr_batch_channel_id(batch, &channel->head),
                                            name);
}

aud_error dr_batch_add_txchannel_rename_kind(dr_batch *batch, uint32_t kind, uint16_t number, const char *name)
{
    if (!batch)
        return AUD_ERR_INVALIDPARAMETER;
    // number is the 1-based position within the kind; for a device with 8 channels of that kind,
    // 1..8 pass and both 0 and 9 are rejected before anything is added.
    uint16_t count = dr_device_kind_num_txchannels(dr_device_get_kind(batch->device, kind));
    if (!number || number > count)
        return AUD_ERR_INVALIDPARAMETER;
    return dr_batch_add_txchannel_rename_id(batch, kind, number, name);
}

aud_error dr_batch_add_txlabels(dr_batch *batch, unsigned int count, const dr_batch_txlabel *items)
{
    aud_error result = dr_batch_check_open(batch);
    if (result != AUD_SUCCESS)
        return result;
    // A batch of the wrong type answers INVALIDDATA here, while the rename path answers
    // INVALIDPARAMETER.
    if (batch->opcode != ARCP_OP_SET_TXLABELS)
        return AUD_ERR_INVALIDDATA;
    if (count && !items)
        return AUD_ERR_INVALIDPARAMETER;
    // The loop stops at the first failure, but items added before it stay in the batch.
    for (unsigned int i = 0; i < count && result == AUD_SUCCESS; i++) {
        const dr_batch_txlabel &label = items[i];
        // An entry with neither a label id nor a channel is padding and is skipped without
        // checking its name.
        if (!label.label_id && !label.txchannel)
            continue;
        if (!dr_batch_name_fits(label.name))
            return AUD_ERR_INVALIDPARAMETER;
        // Labels are always audio: both the channel lookup and the item use
        // AUREL_MEDIA_KIND_AUDIO.
        const dr_txchannel *channel = dr_batch_txchannel(batch, AUREL_MEDIA_KIND_AUDIO, label.txchannel);
        dr_batch_item item = {AUREL_MEDIA_KIND_AUDIO, label.txchannel, label.label_id,
                              dr_batch_txname(channel, label.name), NULL};
        result = dr_batch_add_item(batch, &item);
    }
    return result;
}

aud_error dr_batch_add_txflow_id(dr_batch *batch, uint32_t kind, uint16_t id)
{
    return dr_batch_add_flow(batch, ARCP_OP_TXFLOW_DELETE, ARCP_OP_TXFLOW_DELETE_TYPED, kind, id);
}

aud_error dr_batch_add_txflow(dr_batch *batch, const dr_flow_handle *flow)
{
    // The handle's transmit target is a flow table entry; a handle with no target passes NULL
    // record and device on to dr_batch_add_flow_of, which handles that case.
    const dr_txflow_table_entry *entry = (const dr_txflow_table_entry *)dr_flow_handle_target(flow, DR_FLOW_HANDLE_TX);
    const dr_txflow *record = entry ? entry->flow : NULL;
    return dr_batch_add_flow_of(batch, ARCP_OP_TXFLOW_DELETE, ARCP_OP_TXFLOW_DELETE_TYPED,
                                record ? &record->head : NULL, entry ? entry->device : NULL);
}

namespace {

// Adapter for dr_device_batch_run: it adds item i of the untyped array as a one-item label batch,
// so each item is validated and added exactly as a direct call would.
aud_error dr_add_txlabel_at(dr_batch *batch, const void *items, unsigned int i)
{
    return dr_batch_add_txlabels(batch, 1, (const dr_batch_txlabel *)items + i);
}

}  // namespace

aud_error dr_device_batch_txlabel(dr_device *device, unsigned int count, const dr_batch_txlabel *items,
                                  dr_request_callback callback, dr_request **out)
{
    // The checks on device, callback, out and the item array come first, so the loop below may
    // read items[i].
    aud_error result = dr_device_batch_check(device, callback, out, items, count);
    if (result != AUD_SUCCESS)
        return result;
    // Channels are known once the device is ACTIVE; before that the batch
    // itself cannot be built and the state is what the caller hears about.
    int known = device->state == DR_DEVICE_STATE_ACTIVE;
    // Audio channel count of the device; the comparison below uses it only when known is set,
    // because before ACTIVE the count need not reflect the device.
    uint16_t channels = dr_device_kind_num_txchannels(dr_device_get_kind(device, AUREL_MEDIA_KIND_AUDIO));
    for (unsigned int i = 0; i < count; i++) {
        const dr_batch_txlabel &item = items[i];
        // A label id alone frees that label; anything else needs a name the
        // device takes, on a channel it has.
        if (!dr_batch_name_fits(item.name) || (!item.label_id && !arcp_name_is_valid(item.name))
            || (item.name[0] && !arcp_name_is_valid(item.name)) || (known && item.txchannel > channels))
            return AUD_ERR_INVALIDPARAMETER;
    }
    aud_log_printf(dr_devices_log(device->devices), AUD_LOG_DEBUG, "%s: batch labelling (%d items)\n",
                   "dr_device_batch_txlabel", (int)count);
    // Every item passed validation, so the batch is built and run only for a fully valid array; an
    // invalid item rejects the whole call before anything is sent.
    return dr_device_batch_run(device, dr_batch_new_txlabels(device), count, dr_add_txlabel_at, items, callback,
                               out);
}
