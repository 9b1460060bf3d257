// Browse tree: media channels of a device and the labels of a channel.

#include <stdlib.h>
#include <string.h>

#include "aud_text.h"
#include "browse_model.h"
#include "browse_model_internal.h"

namespace {

// Finds the channel by pointer; when it is absent, the result equals num_channels.
uint32_t db_browse_channel_index(const db_browse_device *device, const db_browse_channel *channel)
{
    uint32_t i = 0;
    while (i < device->num_channels && device->channels[i] != channel) {
        i++;
    }
    return i;
}

// Finds the channel of that id or inserts it in id order with the format
// and an empty label list.
aud_error db_browse_device_get_or_add_channel(db_browse_device *device, uint16_t id, const aurel_formats *format,
                                              db_browse_channel **out, int *added)
{
    *added = 0;
    // Channels are kept in ascending id order; the scan stops at the first larger id, which
    // becomes the insert position. Example: with ids 1, 4 and 9, id 5 stops at position 2.
    uint32_t position = 0;
    for (; position < device->num_channels; position++) {
        uint16_t stored = device->channels[position]->id;
        if (stored == id) {
            *out = device->channels[position];
            return AUD_SUCCESS;
        }
        if (stored > id) {
            break;
        }
    }
    // Room for one more entry is reserved before anything is allocated, so a failure here leaves
    // the device unchanged.
    aud_error result = db_browse_array_reserve((void ***)&device->channels, device->num_channels,
                                               &device->channel_capacity, k_db_browse_initial_channels);
    if (result != AUD_SUCCESS) {
        return result;
    }
    db_browse_channel *channel = (db_browse_channel *)calloc(1, sizeof *channel);
    if (!channel) {
        return AUD_ERR_NOMEMORY;
    }
    // The label array is created at its initial capacity up front; if that fails, the half-built
    // channel is freed.
    channel->labels = (db_browse_label **)calloc(k_db_browse_initial_labels, sizeof *channel->labels);
    if (!channel->labels) {
        free(channel);
        return AUD_ERR_NOMEMORY;
    }
    channel->label_capacity = k_db_browse_initial_labels;
    channel->device = device;
    channel->id = id;
    channel->format = *format;
    // Format and encodings are set only when the channel is created; a later add with a different
    // format returns the existing channel unchanged above.
    aurel_formats_get_encodings(&channel->format, &channel->encodings);
    db_browse_array_insert((void **)device->channels, device->num_channels, position, channel);
    device->num_channels++;
    *out = channel;
    *added = 1;
    return AUD_SUCCESS;
}

// The device and the channel of id, each inserted and reported as added
// when new. On failure an emptied device is taken out again.
aud_error db_browse_tree_get_channel_for_add(db_browse_tree *tree, const char *device_name, uint16_t channel_id,
                                             const aurel_formats *format, db_browse_channel **out,
                                             int *channel_added, int *changed)
{
    db_browse_device *device = NULL;
    int device_added = 0;
    // A new device is reported as added at once, before the channel step, so listeners may see it
    // added and then removed if that step fails.
    aud_error result = db_browse_tree_get_or_add_device(tree, device_name, &device, &device_added);
    if (result != AUD_SUCCESS) {
        return result;
    }
    if (device_added) {
        db_browse_tree_report(tree, DB_BROWSE_NODE_DEVICE, device, DB_BROWSE_NODE_ADDED);
        db_browse_set_changed_flag(changed);
    }
    result = db_browse_device_get_or_add_channel(device, channel_id, format, out, channel_added);
    if (result != AUD_SUCCESS) {
        db_browse_tree_remove_device_if_empty(tree, device);
    }
    return result;
}

void db_browse_label_free(db_browse_label *label)
{
    free(label);
}

// Takes the channel out of its device (reported as removed) and then the
// device when that left it empty.
void db_browse_tree_remove_channel_record(db_browse_tree *tree, db_browse_channel *channel)
{
    // The index is taken and the removal reported before the record leaves the array and is freed,
    // so listeners still see a valid channel.
    db_browse_device *device = channel->device;
    uint32_t index = db_browse_channel_index(device, channel);
    db_browse_tree_report(tree, DB_BROWSE_NODE_CHANNEL, channel, DB_BROWSE_NODE_REMOVED);
    db_browse_array_remove((void **)device->channels, device->num_channels, index);
    device->num_channels--;
    db_browse_channel_free(channel);
    db_browse_tree_remove_device_if_empty(tree, device);
}

void db_browse_tree_remove_channel_if_empty(db_browse_tree *tree, db_browse_channel *channel)
{
    // A channel is kept while it has presence on any network or still owns labels.
    if (channel->presence == 0 && channel->num_labels == 0) {
        db_browse_tree_remove_channel_record(tree, channel);
    }
}

}  // namespace

void db_browse_channel_free(db_browse_channel *channel)
{
    // NULL is a no-op; each label is freed before the array that holds them, and the channel last.
    if (!channel) {
        return;
    }
    for (uint32_t i = 0; i < channel->num_labels; i++) {
        db_browse_label_free(channel->labels[i]);
    }
    free(channel->labels);
    free(channel);
}

aud_error db_browse_tree_add_channel(db_browse_tree *tree, unsigned int network, const char *device_name,
                                     const char *channel_name, uint16_t channel_id, const aurel_formats *format,
                                     int *changed)
{
    // Unlike removal, this requires a non-NULL changed pointer.
    if (!tree || !device_name || !channel_name || !format || !changed) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    db_browse_channel *channel = NULL;
    int added = 0;
    aud_error result =
        db_browse_tree_get_channel_for_add(tree, device_name, channel_id, format, &channel, &added, changed);
    if (result != AUD_SUCCESS) {
        return result;
    }
    unsigned int slot = db_browse_tree_presence_slot(tree, network);
    // A channel seen again on a network keeps what it was first seen as:
    // the advert that renames it arrives as a removal and a new add.
    if (channel->network_presence[slot] & DB_BROWSE_TYPE_MEDIA_CHANNEL) {
        return AUD_SUCCESS;
    }
    channel->network_presence[slot] |= DB_BROWSE_TYPE_MEDIA_CHANNEL;
    // Overall presence is recomputed from every network slot.
    channel->presence = db_browse_presence_aggregate(channel->network_presence);
    // The buffer is cleared first so no bytes from an earlier name remain after the copy.
    memset(channel->name, 0, sizeof channel->name);
    aud_strlcpy(channel->name, channel_name, sizeof channel->name);
    *changed = 1;
    // A channel created by this call is reported as added; an existing one gaining a network is
    // reported as changed.
    db_browse_tree_report(tree, DB_BROWSE_NODE_CHANNEL, channel, added ? DB_BROWSE_NODE_ADDED : DB_BROWSE_NODE_CHANGED);
    return AUD_SUCCESS;
}

aud_error db_browse_tree_add_label(db_browse_tree *tree, unsigned int network, const char *device_name,
                                   const char *label_name, uint16_t channel_id, const aurel_formats *format,
                                   int *changed)
{
    if (!tree || !device_name || !label_name || !format || !changed) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // An over-long label is rejected before the tree is touched.
    if (strlen(label_name) >= DB_BROWSE_NAME_SIZE) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    db_browse_channel *channel = NULL;
    int channel_added = 0;
    aud_error result =
        db_browse_tree_get_channel_for_add(tree, device_name, channel_id, format, &channel, &channel_added, changed);
    if (result != AUD_SUCCESS) {
        return result;
    }
    // A channel created only to hold a label keeps zero presence and lives on through its labels
    // alone.
    if (channel_added) {
        db_browse_tree_report(tree, DB_BROWSE_NODE_CHANNEL, channel, DB_BROWSE_NODE_ADDED);
        *changed = 1;
    }

    // Labels are kept sorted by strcmp; the scan stops at an equal name or at the first greater
    // one, which gives the insert position.
    uint32_t position = 0;
    db_browse_label *label = NULL;
    for (; position < channel->num_labels; position++) {
        int order = strcmp(channel->labels[position]->name, label_name);
        if (order == 0) {
            label = channel->labels[position];
            break;
        }
        if (order > 0) {
            break;
        }
    }
    int label_added = 0;
    if (!label) {
        result = db_browse_array_reserve((void ***)&channel->labels, channel->num_labels, &channel->label_capacity,
                                         k_db_browse_initial_labels);
        if (result == AUD_SUCCESS) {
            label = (db_browse_label *)calloc(1, sizeof *label);
            result = label ? AUD_SUCCESS : AUD_ERR_NOMEMORY;
        }
        if (result != AUD_SUCCESS) {
            // On failure, a channel that was just created, with no presence and no labels, is
            // removed again, and its device with it if that left it empty.
            db_browse_tree_remove_channel_if_empty(tree, channel);
            return result;
        }
        label->channel = channel;
        aud_strlcpy(label->name, label_name, sizeof label->name);
        db_browse_array_insert((void **)channel->labels, channel->num_labels, position, label);
        channel->num_labels++;
        label_added = 1;
    }

    unsigned int slot = db_browse_tree_presence_slot(tree, network);
    // A label already seen on this network gives success with no report and no change flag.
    if (label->network_presence[slot] & DB_BROWSE_TYPE_MEDIA_CHANNEL) {
        return AUD_SUCCESS;
    }
    label->network_presence[slot] |= DB_BROWSE_TYPE_MEDIA_CHANNEL;
    label->presence = db_browse_presence_aggregate(label->network_presence);
    *changed = 1;
    db_browse_tree_report(tree, DB_BROWSE_NODE_LABEL, label,
                          label_added ? DB_BROWSE_NODE_ADDED : DB_BROWSE_NODE_CHANGED);
    return AUD_SUCCESS;
}

aud_error db_browse_tree_remove_channel(db_browse_tree *tree, unsigned int network, const char *device_name,
                                        const char *name, int *changed)
{
    if (!tree || !device_name || !name) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    db_browse_device *device = db_browse_tree_find_device_at(tree, device_name, NULL);
    if (!device) {
        return DB_BROWSE_ERR_NO_DEVICE;
    }
    unsigned int slot = db_browse_tree_presence_slot(tree, network);
    // Each channel's own name is tested before its labels, so a label on an earlier channel wins
    // over a later channel with the same name.
    for (uint32_t c = 0; c < device->num_channels; c++) {
        db_browse_channel *channel = device->channels[c];
        if (strcmp(channel->name, name) == 0) {
            // Only the media-channel bit of this network's slot is cleared; other bits in the slot
            // are kept.
            channel->network_presence[slot] &= ~(uint32_t)DB_BROWSE_TYPE_MEDIA_CHANNEL;
            channel->presence = db_browse_presence_aggregate(channel->network_presence);
            db_browse_set_changed_flag(changed);
            // The channel stays, reported as changed, while presence or labels remain; otherwise
            // it is removed, and its device too if that left it empty.
            if (channel->presence != 0 || channel->num_labels != 0) {
                db_browse_tree_report(tree, DB_BROWSE_NODE_CHANNEL, channel, DB_BROWSE_NODE_CHANGED);
            } else {
                db_browse_tree_remove_channel_record(tree, channel);
            }
            return AUD_SUCCESS;
        }
        for (uint32_t l = 0; l < channel->num_labels; l++) {
            db_browse_label *label = channel->labels[l];
            if (strcmp(label->name, name) != 0) {
                continue;
            }
            label->network_presence[slot] &= ~(uint32_t)DB_BROWSE_TYPE_MEDIA_CHANNEL;
            label->presence = db_browse_presence_aggregate(label->network_presence);
            db_browse_set_changed_flag(changed);
            // A label still present on another network is kept with no report, though the change
            // flag has already been set.
            if (label->presence != 0) {
                return AUD_SUCCESS;
            }
            db_browse_tree_report(tree, DB_BROWSE_NODE_LABEL, label, DB_BROWSE_NODE_REMOVED);
            db_browse_array_remove((void **)channel->labels, channel->num_labels, l);
            channel->num_labels--;
            db_browse_label_free(label);
            // Dropping a channel's last label can remove a channel with no presence, and then its
            // device.
            db_browse_tree_remove_channel_if_empty(tree, channel);
            return AUD_SUCCESS;
        }
    }
    return DB_BROWSE_ERR_NO_CHANNEL;
}

db_browse_channel *db_browse_device_find_channel(const db_browse_device *device, const char *name,
                                                 unsigned int flags)
{
    if (!device || !name) {
        return NULL;
    }
    for (uint32_t c = 0; c < device->num_channels; c++) {
        db_browse_channel *channel = device->channels[c];
        // The flags choose whether channel names, label names or both are matched; a label match
        // returns the channel that owns the label.
        if ((flags & DB_BROWSE_FIND_CHANNEL) && strcmp(channel->name, name) == 0) {
            return channel;
        }
        if (flags & DB_BROWSE_FIND_LABEL) {
            for (uint32_t l = 0; l < channel->num_labels; l++) {
                if (strcmp(channel->labels[l]->name, name) == 0) {
                    return channel;
                }
            }
        }
    }
    return NULL;
}
