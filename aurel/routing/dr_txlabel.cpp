// Transmit label and display group tables of a routing device.

#include "dr_txlabel.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "arcp_header.h"
#include "aud_text.h"
#include "dc_utils.h"
#include "dr_device_internal.h"
#include "dr_device_kind.h"
#include "dr_txchannel.h"

namespace {

// Keeps the device's label and display group tables, each an array parallel to the model's
// records, and changes them for query answers and API calls. Label and group ids are 1-based
// positions in these arrays, so an entry is found at id - 1 and an id is recovered from the
// entry's offset. Both tables are made only while the device is QUERYING, with every entry stale,
// and the query handlers clear an entry's stale flag as they apply the device's answer. Assigning
// and freeing labels keeps a running count of assigned labels that the public getter reports.
enum {
    k_label_item_size = 6,
    k_group_item_id = 2,
    k_group_item_name = 6,
    k_group_item_size = 8,
};

// Label and display group names are stored with dc_name_update, which fills
// fields of this size.
static_assert(sizeof(dr_txlabel::name) == DC_NAME_FIELD_SIZE, "label names hold 32 characters");
static_assert(sizeof(dr_display_group::name) == DC_NAME_FIELD_SIZE, "group names hold 32 characters");

// Only a QUERYING device may build a table; a CLOSED device answers AUD_ERR_CLOSING and any other
// state AUD_ERR_INVALIDSTATE.
aud_error dr_labels_state(const dr_device *device)
{
    if (device->state == DR_DEVICE_STATE_QUERYING)
        return AUD_SUCCESS;
    return device->state == DR_DEVICE_STATE_CLOSED ? AUD_ERR_CLOSING : AUD_ERR_INVALIDSTATE;
}

// Ids run from 1 to num_labels; 0, an id past the end or a device without a table gives NULL.
// Example: with 16 labels, id 16 is labels[15] and id 17 is NULL.
dr_txlabel_entry *dr_label_entry(const dr_device *device, uint16_t id)
{
    if (!device || !device->labels || id == 0 || id > device->num_labels)
        return NULL;
    return &device->labels[id - 1];
}

// Inverse of dr_label_entry: the entry's offset in the array plus 1, so labels[0] is id 1. The
// entry must lie inside device->labels.
uint16_t dr_label_id(const dr_device *device, const dr_txlabel_entry *entry)
{
    return (uint16_t)(entry - device->labels + 1);
}

// The name is copied and cut to fit out->name, so the caller keeps it after the table changes.
void dr_label_info_fill(const dr_device *device, const dr_txlabel_entry *entry, dr_label_info *out)
{
    out->channel = entry->channel;
    out->id = dr_label_id(device, entry);
    aud_strlcpy(out->name, entry->label->name, sizeof(out->name));
}

// Request body that frees a label: a one-item array holding the id, read through argument as a
// uint16_t, then channel 0 and name offset 0. AUD_ERR_NOBUFS when the packet has no room for the
// 6-byte item.
aud_error dr_build_delete_label(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    uint16_t id = *(const uint16_t *)argument;
    if (!dgcp_packet_init_array(packet, 1, k_label_item_size))
        return AUD_ERR_NOBUFS;
    uint8_t *item = (uint8_t *)dgcp_packet_next_array_item(packet, k_label_item_size);
    if (!item)
        return AUD_ERR_NOBUFS;
    dgcp_be16_store(item, id);
    dgcp_be16_store(item + 2, 0);
    dgcp_be16_store(item + 4, 0);
    return AUD_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------------------
// Labels

aud_error dr_device_labels_new(dr_device *device)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    // A second call fails with AUD_ERR_ALREADY instead of replacing the current table.
    if (device->labels)
        return AUD_ERR_ALREADY;
    aud_error result = dr_labels_state(device);
    if (result != AUD_SUCCESS)
        return result;
    // The table size is the model's count of audio labels; a missing model or a count of 0 gives
    // AUD_ERR_INVALIDDATA.
    uint16_t count = device->model ? dr_model_get_num_txlabels(device->model, AUREL_MEDIA_KIND_AUDIO) : 0;
    if (!count)
        return AUD_ERR_INVALIDDATA;
    dr_txlabel_entry *labels = (dr_txlabel_entry *)calloc(count, sizeof(*labels));
    if (!labels)
        return AUD_ERR_NOMEMORY;
    // Every entry starts stale so the first label query asks for all of them; one missing model
    // record discards the whole array and the device keeps no table.
    for (uint16_t i = 0; i < count; i++) {
        labels[i].label = dr_model_txlabel_at(device->model, i);
        labels[i].stale = 1;
        if (!labels[i].label) {
            free(labels);
            return AUD_ERR_INVALIDDATA;
        }
    }
    device->labels = labels;
    device->num_labels = count;
    device->num_assigned_labels = 0;
    return AUD_SUCCESS;
}

void dr_device_labels_free(dr_device *device)
{
    if (!device)
        return;
    // Only the entry array is freed; the model's label records it pointed at stay with the model.
    // A second call finds NULL and frees nothing.
    free(device->labels);
    device->labels = NULL;
    device->num_labels = 0;
    device->num_assigned_labels = 0;
}

aud_error dr_device_label_update(dr_device *device, dr_txlabel_entry *entry, dr_txchannel *channel,
                                 const char *name, dr_label_update *out)
{
    if (!device || !entry)
        return AUD_ERR_INVALIDPARAMETER;
    int changed = 0;
    // With a channel the label is assigned or moved and a non-empty name replaces the stored one;
    // an invalid non-empty name is refused before anything changes. Without a channel an assigned
    // label is freed and its name emptied, and a label already free is left untouched.
    if (channel) {
        if (name && name[0] && !dc_channel_name_is_valid(name))
            return AUD_ERR_INVALIDPARAMETER;
        // The assigned count rises whenever the record's name is empty on entry, which is how a
        // free label looks.
        if (!entry->label->name[0])
            device->num_assigned_labels++;
        if (name && name[0])
            changed |= dc_name_update(entry->label->name, name);
        // Moving the label to another channel is a change even when the name stays.
        if (entry->channel != channel) {
            entry->channel = channel;
            entry->label->channel = channel;
            changed = 1;
        }
    } else if (entry->channel) {
        entry->channel = NULL;
        entry->label->channel = NULL;
        // The count is kept from going below 0.
        if (device->num_assigned_labels)
            device->num_assigned_labels--;
        entry->label->name[0] = '\0';
        changed = 1;
    }
    // Without out the stale flag is left alone. Example: keep_stale 0 clears stale, marking the
    // label answered; keep_stale 1 keeps it stale only if this call changed it or it was stale
    // already. The test uses this call's own change, not an earlier out->changed.
    if (out) {
        if (changed)
            out->changed = 1;
        entry->stale = out->keep_stale && (changed || entry->stale) ? 1 : 0;
    }
    return AUD_SUCCESS;
}

aud_error dr_device_label_set(dr_device *device, uint16_t id, dr_txchannel *channel, const char *name,
                              dr_label_update *out)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    dr_txlabel_entry *entry = dr_label_entry(device, id);
    // AUD_ERR_RANGE for an id outside 1..num_labels.
    if (!entry)
        return AUD_ERR_RANGE;
    return dr_device_label_update(device, entry, channel, name, out);
}

aud_error dr_device_label_set_on_channel(dr_device *device, uint16_t id, uint16_t channel_number,
                                         const char *name, dr_label_update *out)
{
    if (!device || !device->model)
        return AUD_ERR_INVALIDPARAMETER;
    dr_txchannel *channel = NULL;
    // Channel number 0 means no channel, which frees the label; a number missing from the model's
    // audio kind gives AUD_ERR_NOTFOUND and nothing changes.
    if (channel_number) {
        channel = dr_model_txchannel_by_kind(device->model, AUREL_MEDIA_KIND_AUDIO, channel_number);
        if (!channel)
            return AUD_ERR_NOTFOUND;
    }
    return dr_device_label_set(device, id, channel, name, out);
}

aud_error dr_device_label_clear(dr_device *device, uint16_t id, dr_label_update *out)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    dr_txlabel_entry *entry = dr_label_entry(device, id);
    if (!entry)
        return AUD_ERR_RANGE;
    // Clearing a label that is already free reports AUD_ERR_NOTFOUND instead of succeeding
    // silently.
    if (!entry->channel)
        return AUD_ERR_NOTFOUND;
    return dr_device_label_update(device, entry, NULL, NULL, out);
}

void dr_device_labels_release_channel(dr_device *device, const dr_txchannel *channel)
{
    if (!device || !channel)
        return;
    // Frees every label the channel carries; no update record is passed, so the stale flags stay
    // as they were.
    for (uint16_t i = 0; i < device->num_labels; i++) {
        if (device->labels[i].channel == channel)
            dr_device_label_update(device, &device->labels[i], NULL, NULL, NULL);
    }
}

dr_txlabel_entry *dr_device_label_find(const dr_model *model, dr_txlabel_entry *table, uint16_t count,
                                       const char *name)
{
    (void)model;
    if (!table || !name)
        return NULL;
    // Only assigned labels are matched, case-insensitively, and the lowest id wins when names
    // repeat; model is not used.
    for (uint16_t i = 0; i < count; i++) {
        if (table[i].channel && !strcasecmp(table[i].label->name, name))
            return &table[i];
    }
    return NULL;
}

uint16_t dr_device_label_id_by_name(const dr_device *device, const char *name)
{
    if (!device)
        return 0;
    dr_txlabel_entry *entry = dr_device_label_find(device->model, device->labels, device->num_labels, name);
    // 0 is never a valid id, so it means no assigned label has the name.
    return entry ? dr_label_id(device, entry) : 0;
}

dr_txchannel *dr_device_label_channel_by_name(const dr_device *device, const char *name, uint16_t *id)
{
    if (!device)
        return NULL;
    dr_txlabel_entry *entry = dr_device_label_find(device->model, device->labels, device->num_labels, name);
    if (!entry)
        return NULL;
    // id is written only on a match.
    if (id)
        *id = dr_label_id(device, entry);
    return entry->channel;
}

namespace {

aud_error dr_list_labels(const dr_device *device, const dr_txchannel *channel, uint16_t *count,
                         dr_label_info *items)
{
    if (!device || !count)
        return AUD_ERR_INVALIDPARAMETER;
    // With items NULL nothing is filled and only the total is counted. *count always ends as the
    // number of matching labels, which can exceed the room: with room 2 and 5 assigned labels, 2
    // items are filled and *count becomes 5, so a caller can size a buffer and call again.
    uint16_t room = items ? *count : 0;
    uint16_t found = 0;
    for (uint16_t i = 0; i < device->num_labels; i++) {
        const dr_txlabel_entry *entry = &device->labels[i];
        // A NULL channel selects every assigned label; free labels are always skipped.
        if (!entry->channel || (channel && entry->channel != channel))
            continue;
        if (found < room)
            dr_label_info_fill(device, entry, &items[found]);
        found++;
    }
    *count = found;
    return AUD_SUCCESS;
}

} // namespace

aud_error dr_device_get_labels(const dr_device *device, uint16_t *count, dr_label_info *items)
{
    return dr_list_labels(device, NULL, count, items);
}

aud_error dr_txchannel_list_labels(const dr_txchannel *channel, uint16_t *count, dr_label_info *items)
{
    if (!channel)
        return AUD_ERR_INVALIDPARAMETER;
    return dr_list_labels(dr_txchannel_get_device(channel), channel, count, items);
}

aud_error dr_device_get_label(const dr_device *device, uint16_t id, dr_label_info *out)
{
    if (!device || !out)
        return AUD_ERR_INVALIDPARAMETER;
    const dr_txlabel_entry *entry = dr_label_entry(device, id);
    if (!entry)
        return AUD_ERR_RANGE;
    // AUD_ERR_RANGE for an id outside the table, AUD_ERR_NOTFOUND for a free label.
    if (!entry->channel)
        return AUD_ERR_NOTFOUND;
    dr_label_info_fill(device, entry, out);
    return AUD_SUCCESS;
}

uint16_t dr_device_get_num_labels(const dr_device *device)
{
    // The running count kept by dr_device_label_update, not a scan of the table.
    return device ? device->num_assigned_labels : 0;
}

int dr_device_labels_mark_stale(dr_device *device)
{
    if (!device)
        return 0;
    // Returns 1 when at least one entry was not stale before, so the caller learns whether
    // anything new needs asking; every entry is stale afterwards.
    int newly = 0;
    for (uint16_t i = 0; i < device->num_labels; i++) {
        newly |= device->labels[i].stale ? 0 : 1;
        device->labels[i].stale = 1;
    }
    return newly;
}

aud_error dr_device_label_mark_stale(dr_device *device, uint16_t id)
{
    dr_txlabel_entry *entry = dr_label_entry(device, id);
    if (!entry)
        return AUD_ERR_RANGE;
    // The component is marked stale only on the transition, so repeated calls for one label do not
    // mark it again.
    if (!entry->stale) {
        entry->stale = 1;
        dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TXLABELS, 0);
    }
    return AUD_SUCCESS;
}

aud_error dr_device_delete_label(dr_device *device, dr_request_callback callback, dr_request **out, uint16_t id)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    // The id reaches dr_build_delete_label through its address as the builder's argument.
    return dr_device_send_request(device, callback, out, ARCP_OP_SET_TXLABELS, DR_REQUEST_CODE_NONE,
                                  dr_build_delete_label, &id);
}

// ---------------------------------------------------------------------------
// Display groups

aud_error dr_device_display_groups_new(dr_device *device)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    if (device->display_group_entries)
        return AUD_ERR_ALREADY;
    // A model without display groups gives AUD_ERR_INVALIDDATA even before the device state is
    // checked.
    uint16_t count = device->model ? device->model->num_display_groups : 0;
    if (!count)
        return AUD_ERR_INVALIDDATA;
    aud_error result = dr_labels_state(device);
    if (result != AUD_SUCCESS)
        return result;
    dr_display_group_entry *groups = (dr_display_group_entry *)calloc(count, sizeof(*groups));
    if (!groups)
        return AUD_ERR_NOMEMORY;
    // As with labels, every entry starts stale and one missing model record discards the array.
    for (uint16_t i = 0; i < count; i++) {
        groups[i].group = dr_model_display_group_at(device->model, i);
        groups[i].stale = 1;
        if (!groups[i].group) {
            free(groups);
            return AUD_ERR_INVALIDDATA;
        }
    }
    device->display_group_entries = groups;
    device->num_display_group_entries = count;
    return AUD_SUCCESS;
}

void dr_device_display_groups_free(dr_device *device)
{
    if (!device)
        return;
    // Only the entry array is freed; the group records belong to the model.
    free(device->display_group_entries);
    device->display_group_entries = NULL;
    device->num_display_group_entries = 0;
}

aud_error dr_device_display_group_update(dr_display_group_entry *entry, const uint8_t *item,
                                         const dgcp_header *packet, int *changed)
{
    if (!entry || !item || !packet)
        return AUD_ERR_INVALIDPARAMETER;
    // The item is read only where it lies wholly inside the packet.
    if (!dgcp_header_contains(packet, item, k_group_item_size))
        return AUD_ERR_INVALIDDATA;
    // The name offset at byte 6 is resolved against the packet past its header, and a non-empty
    // invalid name is refused before anything is written.
    const char *name = dgcp_offset_resolve_string(packet, dgcp_offset_load(item + k_group_item_name),
                                                  k_dgcp_header_size, 0, NULL);
    if (name && name[0] && !dc_channel_name_is_valid(name))
        return AUD_ERR_INVALIDDATA;
    // The entry stops being stale once read, whether or not it changed; *changed is only ever set
    // to 1, so one flag can gather changes over many records.
    entry->stale = 0;
    int change = dc_name_update(entry->group->name, name);
    uint16_t id = dgcp_be16_load(item + k_group_item_id);
    if (id != entry->group->id) {
        entry->group->id = id;
        change = 1;
    }
    if (changed && change)
        *changed = 1;
    return AUD_SUCCESS;
}

int dr_device_display_group_is_stale(const dr_device *device, uint16_t id)
{
    // Out-of-range ids and a missing table report 0, not stale.
    if (!device || !device->display_group_entries || id == 0 || id > device->num_display_group_entries)
        return 0;
    return device->display_group_entries[id - 1].stale ? 1 : 0;
}

int dr_device_display_groups_mark_stale(dr_device *device)
{
    if (!device)
        return 0;
    // Returns 1 if any entry was not yet stale; all entries are stale afterwards.
    int newly = 0;
    for (uint16_t i = 0; i < device->num_display_group_entries; i++) {
        newly |= device->display_group_entries[i].stale ? 0 : 1;
        device->display_group_entries[i].stale = 1;
    }
    return newly;
}

const char *dr_device_get_display_group_name(const dr_device *device, uint16_t id)
{
    if (!device || !device->display_group_entries || id == 0 || id > device->num_display_group_entries)
        return NULL;
    const char *name = device->display_group_entries[id - 1].group->name;
    // An empty name is reported as NULL rather than as an empty string.
    return name[0] ? name : NULL;
}
