// Browse tree: lookups and the read accessors of devices, channels and
// labels. Every accessor answers NULL or 0 for a NULL record.

#include <string.h>

#include "browse_model.h"
#include "browse_model_internal.h"

namespace {

bool db_browse_id64_is_zero(const aurel_id64 *id)
{
    // Compares every byte of the id with a static all-zero value, so an id left unset in the
    // record reads as absent to the accessors below.
    static const aurel_id64 zero = {{0}};
    return memcmp(id->data, zero.data, sizeof zero.data) == 0;
}

// Any n at or past DB_BROWSE_NUM_PRESENCE yields 0 instead of reading past the array, so callers
// may pass an unchecked network index.
uint32_t db_browse_presence_word(const uint32_t words[DB_BROWSE_NUM_PRESENCE], unsigned int n)
{
    return n < DB_BROWSE_NUM_PRESENCE ? words[n] : 0;
}

// A NULL device gives false, so the accessors built on this need no NULL check of their own; any
// one bit of type being set is enough.
bool db_browse_device_has(const db_browse_device *device, uint32_t type)
{
    return device && (device->presence & type) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------

unsigned int db_browse_tree_get_num_devices(const db_browse_tree *tree)
{
    return tree ? tree->num_devices : 0;
}

// An index equal to or past the count gives NULL; the returned record still belongs to the tree.
db_browse_device *db_browse_tree_get_device(const db_browse_tree *tree, unsigned int index)
{
    if (!tree || index >= tree->num_devices) {
        return NULL;
    }
    return tree->devices[index];
}

db_browse_device *db_browse_tree_find_device(const db_browse_tree *tree, const char *name)
{
    // Name lookup shares db_browse_tree_find_device_at with the channel removal code, which passes
    // the same NULL last argument.
    return db_browse_tree_find_device_at(tree, name, NULL);
}

db_browse_device *db_browse_tree_find_device_by_instance(const db_browse_tree *tree,
                                                         const aurel_instance_id *instance_id)
{
    if (!tree || !instance_id) {
        return NULL;
    }
    // Linear scan in tree order, so the first matching device wins.
    for (uint32_t i = 0; i < tree->num_devices; i++) {
        db_browse_device *device = tree->devices[i];
        const aurel_instance_id *stored = &device->conmon.instance_id;
        // Only devices flagged as conmon are compared, and a match needs both the device_id bytes
        // and the process_id to agree, so two processes on one device id stay distinct.
        if ((device->presence & DB_BROWSE_TYPE_CONMON_DEVICE)
            && memcmp(stored->device_id.data, instance_id->device_id.data, sizeof stored->device_id.data) == 0
            && stored->process_id == instance_id->process_id) {
            return device;
        }
    }
    return NULL;
}

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------

db_browse_tree *db_browse_device_get_tree(const db_browse_device *device)
{
    return device ? device->tree : NULL;
}

uint32_t db_browse_device_get_presence(const db_browse_device *device)
{
    return device ? device->presence : 0;
}

uint32_t db_browse_device_get_network_presence(const db_browse_device *device, unsigned int n)
{
    // An out-of-range n answers 0 through the bounds check in db_browse_presence_word.
    return device ? db_browse_presence_word(device->network_presence, n) : 0;
}

// Builds a mask with bit n set when network n carries any bit of types; for example, if only slots
// 0 and 2 hold the bit, the result is binary 101, which is 5. A NULL device stops the loop at once
// and gives 0.
uint32_t db_browse_device_get_networks(const db_browse_device *device, uint32_t types)
{
    uint32_t networks = 0;
    for (unsigned int n = 0; device && n < DB_BROWSE_NUM_PRESENCE; n++) {
        if (device->network_presence[n] & types) {
            networks |= 1u << n;
        }
    }
    return networks;
}

uint32_t db_browse_device_get_other_presence(const db_browse_device *device)
{
    // Reads the DB_BROWSE_PRESENCE_OTHER slot directly rather than through the bounded helper.
    return device ? device->network_presence[DB_BROWSE_PRESENCE_OTHER] : 0;
}

uint32_t db_browse_device_get_change_type(const db_browse_device *device)
{
    return device ? device->change_type : 0;
}

// The user value is opaque to this code; it is only stored and returned.
uintptr_t db_browse_device_get_user(const db_browse_device *device)
{
    return device ? device->user : 0;
}

void db_browse_device_set_user(db_browse_device *device, uintptr_t user)
{
    // Setting on a NULL device is silently ignored.
    if (device) {
        device->user = user;
    }
}

const char *db_browse_device_get_name(const db_browse_device *device)
{
    return device ? device->name : NULL;
}

const char *db_browse_device_get_host(const db_browse_device *device)
{
    return device ? device->host : NULL;
}

db_browse_address db_browse_device_get_address(const db_browse_device *device)
{
    // A NULL device yields an all-zero address, returned by value.
    db_browse_address address = {0, 0};
    if (device) {
        address = device->address;
    }
    return address;
}

uint16_t db_browse_device_get_media_port(const db_browse_device *device)
{
    return device ? device->media.port : 0;
}

// The version pointers point into the device record and are returned for any non-NULL device,
// whatever its presence bits, unlike the via versions below.
const aurel_version *db_browse_device_get_arcp_version(const db_browse_device *device)
{
    return device ? &device->media.arcp_version : NULL;
}

const aurel_version *db_browse_device_get_arcp_min_version(const db_browse_device *device)
{
    return device ? &device->media.arcp_min_version : NULL;
}

const aurel_version *db_browse_device_get_router_version(const db_browse_device *device)
{
    return device ? &device->media.router_version : NULL;
}

const char *db_browse_device_get_router_info(const db_browse_device *device)
{
    return device ? device->media.router_info : NULL;
}

uint16_t db_browse_device_get_conmon_port(const db_browse_device *device)
{
    return device ? device->conmon.port : 0;
}

uint32_t db_browse_device_get_channels_value(const db_browse_device *device)
{
    return device ? device->conmon.channels : 0;
}

const aurel_instance_id *db_browse_device_get_instance_id(const db_browse_device *device)
{
    // When a device is both conmon and via, the conmon instance id is preferred.
    if (db_browse_device_has(device, DB_BROWSE_TYPE_CONMON_DEVICE)) {
        return &device->conmon.instance_id;
    }
    if (db_browse_device_has(device, DB_BROWSE_TYPE_VIA_DEVICE)) {
        return &device->via.instance_id;
    }
    return NULL;
}

const aurel_id64 *db_browse_device_get_vendor_id(const db_browse_device *device)
{
    // NULL both when the device is not conmon and when its vendor id is all zero.
    if (!db_browse_device_has(device, DB_BROWSE_TYPE_CONMON_DEVICE) || db_browse_id64_is_zero(&device->conmon.vendor_id)) {
        return NULL;
    }
    return &device->conmon.vendor_id;
}

const uint8_t *db_browse_device_get_vendor_broadcast_address(const db_browse_device *device)
{
    // Only conmon presence is checked here; the broadcast bytes are not tested for zero.
    return db_browse_device_has(device, DB_BROWSE_TYPE_CONMON_DEVICE) ? device->conmon.vendor_broadcast : NULL;
}

// The conmon value while conmon is present and it is set, else the media
// value likewise.
static const aurel_id64 *db_browse_device_pick_id(const db_browse_device *device, const aurel_id64 *conmon,
                                                  const aurel_id64 *media)
{
    // Example: a device that is conmon with a zero manufacturer id and media with a nonzero one
    // gets the media id; if both are zero the result is NULL.
    if (db_browse_device_has(device, DB_BROWSE_TYPE_CONMON_DEVICE) && !db_browse_id64_is_zero(conmon)) {
        return conmon;
    }
    if (db_browse_device_has(device, DB_BROWSE_TYPE_MEDIA_DEVICE) && !db_browse_id64_is_zero(media)) {
        return media;
    }
    return NULL;
}

const aurel_id64 *db_browse_device_get_manufacturer_id(const db_browse_device *device)
{
    // The NULL check comes first because the member addresses are formed from device before the
    // helper could reject it.
    return device ? db_browse_device_pick_id(device, &device->conmon.manufacturer_id, &device->media.manufacturer_id)
                  : NULL;
}

const aurel_id64 *db_browse_device_get_model_id(const db_browse_device *device)
{
    return device ? db_browse_device_pick_id(device, &device->conmon.model_id, &device->media.model_id) : NULL;
}

const aurel_device_id *db_browse_device_get_safe_mode_device_id(const db_browse_device *device)
{
    // NULL unless the device is in safe mode and its stored device id has some nonzero byte.
    if (!db_browse_device_has(device, DB_BROWSE_TYPE_SAFE_MODE_DEVICE)
        || db_browse_id64_is_zero(&device->safe_mode.instance_id.device_id)) {
        return NULL;
    }
    return &device->safe_mode.instance_id.device_id;
}

uint16_t db_browse_device_get_safe_mode_number(const db_browse_device *device)
{
    // Both mode numbers are returned for any non-NULL device; no presence bit is consulted.
    return device ? device->safe_mode.number : 0;
}

uint16_t db_browse_device_get_upgrade_mode_number(const db_browse_device *device)
{
    return device ? device->upgrade_mode.number : 0;
}

uint16_t db_browse_device_get_via_port(const db_browse_device *device)
{
    // A device without via presence reports port 0.
    return db_browse_device_has(device, DB_BROWSE_TYPE_VIA_DEVICE) ? device->via.port : 0;
}

const aurel_version *db_browse_device_get_via_min_version(const db_browse_device *device)
{
    return db_browse_device_has(device, DB_BROWSE_TYPE_VIA_DEVICE) ? &device->via.min_version : NULL;
}

const aurel_version *db_browse_device_get_via_current_version(const db_browse_device *device)
{
    return db_browse_device_has(device, DB_BROWSE_TYPE_VIA_DEVICE) ? &device->via.current_version : NULL;
}

unsigned int db_browse_device_get_num_channels(const db_browse_device *device)
{
    return device ? device->num_channels : 0;
}

db_browse_channel *db_browse_device_get_channel(const db_browse_device *device, unsigned int index)
{
    // Same bounds rule as device lookup: an index past num_channels gives NULL.
    if (!device || index >= device->num_channels) {
        return NULL;
    }
    return device->channels[index];
}

// ---------------------------------------------------------------------------
// Channels
// ---------------------------------------------------------------------------

db_browse_device *db_browse_channel_get_device(const db_browse_channel *channel)
{
    return channel ? channel->device : NULL;
}

uint32_t db_browse_channel_get_presence(const db_browse_channel *channel)
{
    return channel ? channel->presence : 0;
}

uint32_t db_browse_channel_get_network_presence(const db_browse_channel *channel, unsigned int n)
{
    return channel ? db_browse_presence_word(channel->network_presence, n) : 0;
}

const char *db_browse_channel_get_name(const db_browse_channel *channel)
{
    return channel ? channel->name : NULL;
}

uint16_t db_browse_channel_get_id(const db_browse_channel *channel)
{
    return channel ? channel->id : 0;
}

const aurel_formats *db_browse_channel_get_format(const db_browse_channel *channel)
{
    return channel ? &channel->format : NULL;
}

uint32_t db_browse_channel_get_sample_rate(const db_browse_channel *channel)
{
    // The rate is derived from the stored format by aurel_formats_get_sample_rate rather than kept
    // as a separate field.
    return channel ? aurel_formats_get_sample_rate(&channel->format) : 0;
}

unsigned int db_browse_channel_get_num_encodings(const db_browse_channel *channel)
{
    return channel ? channel->encodings.count : 0;
}

uint16_t db_browse_channel_get_encoding(const db_browse_channel *channel, unsigned int index)
{
    // An out-of-range index gives 0, which a caller cannot tell apart from a stored encoding value
    // of 0.
    if (!channel || index >= channel->encodings.count) {
        return 0;
    }
    return channel->encodings.values[index];
}

unsigned int db_browse_channel_get_num_labels(const db_browse_channel *channel)
{
    return channel ? channel->num_labels : 0;
}

db_browse_label *db_browse_channel_get_label(const db_browse_channel *channel, unsigned int index)
{
    // Labels come back in the channel's sorted name order.
    if (!channel || index >= channel->num_labels) {
        return NULL;
    }
    return channel->labels[index];
}

uintptr_t db_browse_channel_get_user(const db_browse_channel *channel)
{
    return channel ? channel->user : 0;
}

void db_browse_channel_set_user(db_browse_channel *channel, uintptr_t user)
{
    if (channel) {
        channel->user = user;
    }
}

// ---------------------------------------------------------------------------
// Labels
// ---------------------------------------------------------------------------

db_browse_channel *db_browse_label_get_channel(const db_browse_label *label)
{
    return label ? label->channel : NULL;
}

uint32_t db_browse_label_get_presence(const db_browse_label *label)
{
    return label ? label->presence : 0;
}

uint32_t db_browse_label_get_network_presence(const db_browse_label *label, unsigned int n)
{
    return label ? db_browse_presence_word(label->network_presence, n) : 0;
}

const char *db_browse_label_get_name(const db_browse_label *label)
{
    return label ? label->name : NULL;
}

uintptr_t db_browse_label_get_user(const db_browse_label *label)
{
    return label ? label->user : 0;
}

void db_browse_label_set_user(db_browse_label *label, uintptr_t user)
{
    if (label) {
        label->user = user;
    }
}
