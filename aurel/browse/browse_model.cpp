// Browse tree: creation and clearing, the device array, and the update,
// removal and merge of device types.

#include "browse_model.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "aud_text.h"
#include "browse_model_internal.h"

namespace {

// The device types in the order a merge applies them. The media-channel
// bit lives on channels and labels, never in a device's words.
const uint32_t k_db_browse_device_types[] = {
    DB_BROWSE_TYPE_MEDIA_DEVICE, DB_BROWSE_TYPE_CONMON_DEVICE, DB_BROWSE_TYPE_SAFE_MODE_DEVICE,
    DB_BROWSE_TYPE_UPGRADE_MODE_DEVICE, DB_BROWSE_TYPE_VIA_DEVICE,
};

// Channels are freed before the array that points at them, and the device last.
void db_browse_device_free(db_browse_device *device)
{
    for (uint32_t i = 0; i < device->num_channels; i++) {
        db_browse_channel_free(device->channels[i]);
    }
    free(device->channels);
    free(device);
}

void db_browse_copy_text(char *destination, const char *source, size_t size)
{
    // The whole buffer is zeroed first, so two equal texts compare equal byte for byte, padding
    // included; a null source stores the empty string.
    memset(destination, 0, size);
    aud_strlcpy(destination, source ? source : "", size);
}

// The values one device type carries, normalised (zero padding, bounded
// texts) so that a stored value and a new one compare byte by byte.
struct db_browse_type_values {
    // host and address are shared by all of a device's types, while data holds only the part of
    // the requested type.
    char host[DB_BROWSE_NAME_SIZE];
    db_browse_address address;
    bool has_address;
    const void *stored;
    size_t size;
    // The struct is zeroed before this union is filled, so bytes a type leaves unused are 0, just
    // as in the calloc'd device.
    union {
        db_browse_media_data media;
        db_browse_conmon_data conmon;
        db_browse_via_data via;
        db_browse_mode_data mode;
    } data;
};

// The stored part of a device for one type.
void *db_browse_device_type_data(db_browse_device *device, uint32_t type, size_t *size)
{
    // The size returned drives the memcmp and memcpy in db_browse_tree_update_type. Any type
    // without device data (the media-channel bit, for example) gives null and size 0, so no data
    // is compared.
    switch (type) {
    case DB_BROWSE_TYPE_MEDIA_DEVICE:
        *size = sizeof device->media;
        return &device->media;
    case DB_BROWSE_TYPE_CONMON_DEVICE:
        *size = sizeof device->conmon;
        return &device->conmon;
    case DB_BROWSE_TYPE_SAFE_MODE_DEVICE:
        *size = sizeof device->safe_mode;
        return &device->safe_mode;
    case DB_BROWSE_TYPE_UPGRADE_MODE_DEVICE:
        *size = sizeof device->upgrade_mode;
        return &device->upgrade_mode;
    case DB_BROWSE_TYPE_VIA_DEVICE:
        *size = sizeof device->via;
        return &device->via;
    default:
        *size = 0;
        return NULL;
    }
}

// Normalises the type's values of a record of the device layout.
void db_browse_type_values_from_record(db_browse_type_values *values, uint32_t type, const db_browse_device *record)
{
    // The memset must come first: the memcmp against stored data reads every byte, padding
    // included.
    memset(values, 0, sizeof *values);
    db_browse_copy_text(values->host, record->host, sizeof values->host);
    // Safe and upgrade mode carry no address, so their updates never touch the device's address.
    values->has_address = type == DB_BROWSE_TYPE_MEDIA_DEVICE || type == DB_BROWSE_TYPE_CONMON_DEVICE
                       || type == DB_BROWSE_TYPE_VIA_DEVICE;
    if (values->has_address) {
        values->address.address = record->address.address;
        values->address.port = record->address.port;
    }
    switch (type) {
    case DB_BROWSE_TYPE_MEDIA_DEVICE: {
        db_browse_media_data *media = &values->data.media;
        media->port = record->media.port;
        media->arcp_version = record->media.arcp_version;
        media->arcp_min_version = record->media.arcp_min_version;
        media->router_version = record->media.router_version;
        db_browse_copy_text(media->router_info, record->media.router_info, sizeof media->router_info);
        media->manufacturer_id = record->media.manufacturer_id;
        media->model_id = record->media.model_id;
        break;
    }
    case DB_BROWSE_TYPE_CONMON_DEVICE: {
        db_browse_conmon_data *conmon = &values->data.conmon;
        conmon->port = record->conmon.port;
        conmon->instance_id.device_id = record->conmon.instance_id.device_id;
        conmon->instance_id.process_id = record->conmon.instance_id.process_id;
        conmon->vendor_id = record->conmon.vendor_id;
        memcpy(conmon->vendor_broadcast, record->conmon.vendor_broadcast, sizeof conmon->vendor_broadcast);
        conmon->manufacturer_id = record->conmon.manufacturer_id;
        conmon->model_id = record->conmon.model_id;
        conmon->channels = record->conmon.channels;
        break;
    }
    case DB_BROWSE_TYPE_SAFE_MODE_DEVICE:
    case DB_BROWSE_TYPE_UPGRADE_MODE_DEVICE: {
        // Both mode types share one layout and differ only in which field of the record they read.
        const db_browse_mode_data *mode =
            type == DB_BROWSE_TYPE_SAFE_MODE_DEVICE ? &record->safe_mode : &record->upgrade_mode;
        values->data.mode.instance_id.device_id = mode->instance_id.device_id;
        values->data.mode.instance_id.process_id = mode->instance_id.process_id;
        values->data.mode.number = mode->number;
        break;
    }
    case DB_BROWSE_TYPE_VIA_DEVICE: {
        db_browse_via_data *via = &values->data.via;
        via->port = record->via.port;
        via->instance_id.device_id = record->via.instance_id.device_id;
        via->instance_id.process_id = record->via.instance_id.process_id;
        via->min_version = record->via.min_version;
        via->current_version = record->via.current_version;
        break;
    }
    default:
        break;
    }
}

// Clears the data of a type gone from every network. Safe mode and
// upgrade mode data stay: the last values seen still identify the device.
void db_browse_device_clear_type_data(db_browse_device *device, uint32_t type)
{
    // Only media, conmon and via data are cleared; any other type falls through to the default and
    // keeps its stored values.
    switch (type) {
    case DB_BROWSE_TYPE_MEDIA_DEVICE:
        memset(&device->media, 0, sizeof device->media);
        break;
    case DB_BROWSE_TYPE_CONMON_DEVICE:
        memset(&device->conmon, 0, sizeof device->conmon);
        break;
    case DB_BROWSE_TYPE_VIA_DEVICE:
        memset(&device->via, 0, sizeof device->via);
        break;
    default:
        break;
    }
}

void db_browse_device_report(db_browse_tree *tree, db_browse_device *device, uint32_t change_type, int event)
{
    // change_type is set only while the callback runs, so a listener can see which type caused the
    // event; it is back to 0 afterwards.
    device->change_type = change_type;
    db_browse_tree_report(tree, DB_BROWSE_NODE_DEVICE, device, event);
    device->change_type = 0;
}

aud_error db_browse_tree_update_type(db_browse_tree *tree, unsigned int network, const char *name, uint32_t type,
                                     const db_browse_device *record, int *changed)
{
    if (!tree || !name || !record) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    db_browse_device *device = NULL;
    int added = 0;
    // The device is created here when it does not exist yet, so an update is also how a device
    // first enters the tree.
    aud_error result = db_browse_tree_get_or_add_device(tree, name, &device, &added);
    if (result != AUD_SUCCESS) {
        return result;
    }

    db_browse_type_values values;
    db_browse_type_values_from_record(&values, type, record);

    unsigned int slot = db_browse_tree_presence_slot(tree, network);
    // A type bit newly set on this network's slot counts as a change even when every value is the
    // same.
    bool is_changed = (device->network_presence[slot] & type) == 0;
    device->network_presence[slot] |= type;
    device->presence = db_browse_presence_aggregate(device->network_presence);

    // The host is shared by all types, so an update of any one type with a different host replaces
    // it for all of them.
    if (strcmp(device->host, values.host) != 0) {
        memcpy(device->host, values.host, sizeof device->host);
        is_changed = true;
    }
    if (values.has_address
        && (device->address.address != values.address.address || device->address.port != values.address.port)) {
        device->address = values.address;
        is_changed = true;
    }
    size_t size = 0;
    void *stored = db_browse_device_type_data(device, type, &size);
    // Stored data is compared as raw bytes; this is why both sides are normalised with zero
    // padding.
    if (stored && memcmp(stored, &values.data, size) != 0) {
        memcpy(stored, &values.data, size);
        is_changed = true;
    }

    // An event is reported even when nothing changed (UNCHANGED). *changed is set only for an
    // addition or a real change; a second identical resolve leaves it untouched.
    int event = added ? DB_BROWSE_NODE_ADDED : is_changed ? DB_BROWSE_NODE_CHANGED : DB_BROWSE_NODE_UNCHANGED;
    db_browse_device_report(tree, device, type, event);
    if (added || is_changed) {
        db_browse_set_changed_flag(changed);
    }
    return AUD_SUCCESS;
}

// Clears one type bit of a network's word with the data rules; true when
// the bit was set.
bool db_browse_device_clear_type(db_browse_tree *tree, db_browse_device *device, unsigned int network, uint32_t type)
{
    unsigned int slot = db_browse_tree_presence_slot(tree, network);
    // An unset bit is not an error: the caller gets false and nothing changes.
    if ((device->network_presence[slot] & type) == 0) {
        return false;
    }
    device->network_presence[slot] &= ~type;
    device->presence = db_browse_presence_aggregate(device->network_presence);
    // Data is cleared only once no network has the type any more. With media on networks 0 and 1,
    // clearing network 0 keeps the media data.
    if ((device->presence & type) == 0) {
        db_browse_device_clear_type_data(device, type);
    }
    // Once no type is present anywhere the host goes too; the name and any channels stay.
    if (device->presence == 0) {
        device->host[0] = '\0';
    }
    return true;
}

aud_error db_browse_tree_remove_type(db_browse_tree *tree, unsigned int network, const char *name, uint32_t type,
                                     int *changed)
{
    if (!tree || !name) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    uint32_t index = 0;
    db_browse_device *device = db_browse_tree_find_device_at(tree, name, &index);
    if (!device) {
        // An unknown device returns DB_BROWSE_ERR_NO_DEVICE, unlike an unset bit on a known
        // device, which returns success with no event.
        return DB_BROWSE_ERR_NO_DEVICE;
    }
    if (!db_browse_device_clear_type(tree, device, network, type)) {
        return AUD_SUCCESS;
    }
    db_browse_set_changed_flag(changed);
    // A device with no type left on any network and no channels is removed. change_type is set
    // first so the REMOVED callback still sees which type caused it; the device is freed right
    // after, so it is never reset.
    if (device->presence == 0 && device->num_channels == 0) {
        device->change_type = type;
        db_browse_tree_remove_device_at(tree, index);
    } else {
        db_browse_device_report(tree, device, type, DB_BROWSE_NODE_CHANGED);
    }
    return AUD_SUCCESS;
}

void db_browse_instance_copy(aurel_instance_id *destination, const aurel_instance_id *source)
{
    // A null source leaves the destination as it was, which is zero in the records the update
    // functions build.
    if (source) {
        destination->device_id = source->device_id;
        destination->process_id = source->process_id;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

unsigned int db_browse_tree_presence_slot(const db_browse_tree *tree, unsigned int network)
{
    // Without a config there is one network. A network index at or past the configured count, or
    // past DB_BROWSE_PRESENCE_OTHER, maps to the shared other slot; with 2 networks, network 5
    // goes to that slot.
    uint32_t networks = tree->config ? tree->config->num_networks : 1;
    if (networks > DB_BROWSE_PRESENCE_OTHER) {
        networks = DB_BROWSE_PRESENCE_OTHER;
    }
    return network < networks ? network : (unsigned int)DB_BROWSE_PRESENCE_OTHER;
}

uint32_t db_browse_presence_aggregate(const uint32_t words[DB_BROWSE_NUM_PRESENCE])
{
    // The aggregate ORs exactly three words, one bit per type present on any network.
    return words[0] | words[1] | words[2];
}

void db_browse_tree_report(db_browse_tree *tree, uint32_t kind, void *record, int event)
{
    // Without a node callback the report does nothing at all.
    if (tree->node_changed) {
        db_browse_node_event node = {kind, record};
        tree->node_changed(tree->owner, &node, event);
    }
}

aud_error db_browse_array_reserve(void ***array, uint32_t count, uint32_t *capacity, uint32_t initial)
{
    // Room for one more item already exists, so nothing needs to grow.
    if (*array && count < *capacity) {
        return AUD_SUCCESS;
    }
    // Doubling a capacity above UINT32_MAX / 2 would overflow 32 bits.
    if (*capacity > UINT32_MAX / 2) {
        return AUD_ERR_NOMEMORY;
    }
    // A null array or zero capacity starts at initial; otherwise the capacity doubles, from 8 to
    // 16 for example.
    uint32_t grown = *array && *capacity ? *capacity * 2 : initial;
    size_t bytes = 0;
    // The new capacity must exceed count so that the coming insert fits; the byte count is checked
    // for size_t overflow.
    if (grown <= count || __builtin_mul_overflow((size_t)grown, sizeof(void *), &bytes)) {
        return AUD_ERR_NOMEMORY;
    }
    // On failure realloc leaves the old array valid and unchanged, so the caller keeps its items.
    void **larger = (void **)realloc(*array, bytes);
    if (!larger) {
        return AUD_ERR_NOMEMORY;
    }
    *array = larger;
    *capacity = grown;
    return AUD_SUCCESS;
}

void db_browse_array_insert(void **array, uint32_t count, uint32_t index, void *item)
{
    // The caller must have reserved room for count + 1 items and keep index <= count; the items
    // from index onward move up one place.
    memmove(&array[index + 1], &array[index], (count - index) * sizeof(void *));
    array[index] = item;
}

void db_browse_array_remove(void **array, uint32_t count, uint32_t index)
{
    // index must be below count; the caller lowers count afterwards.
    memmove(&array[index], &array[index + 1], (count - index - 1) * sizeof(void *));
}

db_browse_device *db_browse_tree_find_device_at(const db_browse_tree *tree, const char *name, uint32_t *index)
{
    if (!tree || !name) {
        return NULL;
    }
    // This is a linear search that compares names exactly and case-sensitively with strcmp.
    for (uint32_t i = 0; i < tree->num_devices; i++) {
        if (strcmp(tree->devices[i]->name, name) == 0) {
            if (index) {
                *index = i;
            }
            return tree->devices[i];
        }
    }
    return NULL;
}

void db_browse_tree_remove_device_at(db_browse_tree *tree, uint32_t index)
{
    db_browse_device *device = tree->devices[index];
    // REMOVED is reported while the device is still in the array and still allocated, so the
    // listener can read it; the device is freed last.
    db_browse_tree_report(tree, DB_BROWSE_NODE_DEVICE, device, DB_BROWSE_NODE_REMOVED);
    db_browse_array_remove((void **)tree->devices, tree->num_devices, index);
    tree->num_devices--;
    db_browse_device_free(device);
}

void db_browse_tree_remove_device_if_empty(db_browse_tree *tree, db_browse_device *device)
{
    // A device that still has a type or a channel is kept.
    if (device->presence != 0 || device->num_channels != 0) {
        return;
    }
    for (uint32_t i = 0; i < tree->num_devices; i++) {
        if (tree->devices[i] == device) {
            db_browse_tree_remove_device_at(tree, i);
            return;
        }
    }
}

aud_error db_browse_tree_get_or_add_device(db_browse_tree *tree, const char *name, db_browse_device **out,
                                           int *added)
{
    *added = 0;
    // A name that would not fit with its NUL is refused instead of being cut.
    if (strlen(name) >= DB_BROWSE_NAME_SIZE) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    uint32_t position = 0;
    for (; position < tree->num_devices; position++) {
        // The array is kept sorted by strcasecmp, and the loop stops at the first larger name.
        // With "alpha" and "delta" stored, "Bravo" goes in at position 1, and "ALPHA" matches
        // "alpha" as the same device.
        int order = strcasecmp(tree->devices[position]->name, name);
        if (order == 0) {
            *out = tree->devices[position];
            return AUD_SUCCESS;
        }
        if (order > 0) {
            break;
        }
    }
    // Room is reserved before the device is allocated, so a failed reserve leaves nothing to free.
    aud_error result = db_browse_array_reserve((void ***)&tree->devices, tree->num_devices, &tree->device_capacity,
                                               k_db_browse_initial_devices);
    if (result != AUD_SUCCESS) {
        return result;
    }
    db_browse_device *device = (db_browse_device *)calloc(1, sizeof *device);
    if (!device) {
        return AUD_ERR_NOMEMORY;
    }
    device->tree = tree;
    // A channel array is made only when the tree browses media channels; otherwise channels stays
    // null with capacity 0.
    if (tree->types & DB_BROWSE_TYPE_MEDIA_CHANNEL) {
        device->channels = (db_browse_channel **)calloc(k_db_browse_initial_channels, sizeof *device->channels);
        if (!device->channels) {
            free(device);
            return AUD_ERR_NOMEMORY;
        }
        device->channel_capacity = k_db_browse_initial_channels;
    }
    aud_strlcpy(device->name, name, sizeof device->name);
    db_browse_array_insert((void **)tree->devices, tree->num_devices, position, device);
    tree->num_devices++;
    *out = device;
    *added = 1;
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Creation and callbacks
// ---------------------------------------------------------------------------

db_browse_tree *db_browse_tree_new(const db_browse_config *config, uint32_t types)
{
    db_browse_tree *tree = (db_browse_tree *)calloc(1, sizeof *tree);
    if (!tree) {
        return NULL;
    }
    tree->config = config;
    tree->types = types;
    tree->devices = (db_browse_device **)calloc(k_db_browse_initial_devices, sizeof *tree->devices);
    tree->sessions = (db_browse_session **)calloc(k_db_browse_initial_sessions, sizeof *tree->sessions);
    // If either array fails to allocate, everything is released; free of a null pointer is a
    // no-op, so both arrays can be freed without checks.
    if (!tree->devices || !tree->sessions) {
        free(tree->devices);
        free(tree->sessions);
        free(tree);
        return NULL;
    }
    tree->device_capacity = k_db_browse_initial_devices;
    tree->session_capacity = k_db_browse_initial_sessions;
    return tree;
}

void db_browse_tree_delete(db_browse_tree *tree)
{
    if (!tree) {
        return;
    }
    // Deletion clears without notifying, so no REMOVED events are sent while the tree is torn
    // down.
    db_browse_tree_clear(tree, 0);
    free(tree->devices);
    free(tree->sessions);
    free(tree);
}

void db_browse_tree_clear(db_browse_tree *tree, int notify)
{
    if (!tree) {
        return;
    }
    // With notify set, each device is reported before it is freed, then each session the same way;
    // the counts are zeroed but the arrays and their capacities are kept.
    for (uint32_t i = 0; i < tree->num_devices; i++) {
        if (notify) {
            db_browse_tree_report(tree, DB_BROWSE_NODE_DEVICE, tree->devices[i], DB_BROWSE_NODE_REMOVED);
        }
        db_browse_device_free(tree->devices[i]);
    }
    tree->num_devices = 0;
    for (uint32_t i = 0; i < tree->num_sessions; i++) {
        if (notify) {
            db_browse_tree_report(tree, DB_BROWSE_NODE_SESSION, tree->sessions[i], DB_BROWSE_NODE_REMOVED);
        }
        db_browse_session_free(tree->sessions[i]);
    }
    tree->num_sessions = 0;
}

void db_browse_tree_set_owner(db_browse_tree *tree, struct db_browse *owner)
{
    if (tree) {
        tree->owner = owner;
    }
}

struct db_browse *db_browse_tree_get_owner(const db_browse_tree *tree)
{
    return tree ? tree->owner : NULL;
}

void db_browse_tree_set_node_changed_callback(db_browse_tree *tree, db_browse_node_changed_fn callback)
{
    if (tree) {
        tree->node_changed = callback;
    }
}

db_browse_node_changed_fn db_browse_tree_get_node_changed_callback(const db_browse_tree *tree)
{
    return tree ? tree->node_changed : NULL;
}

void db_browse_tree_set_tree_changed_callback(db_browse_tree *tree, db_browse_tree_changed_fn callback)
{
    if (tree) {
        tree->tree_changed = callback;
    }
}

db_browse_tree_changed_fn db_browse_tree_get_tree_changed_callback(const db_browse_tree *tree)
{
    return tree ? tree->tree_changed : NULL;
}

void db_browse_tree_notify_changed(db_browse_tree *tree)
{
    // Both a tree and a callback are needed, and the owner set through db_browse_tree_set_owner is
    // what the callback receives.
    if (tree && tree->tree_changed) {
        tree->tree_changed(tree->owner);
    }
}

// ---------------------------------------------------------------------------
// Updates
// ---------------------------------------------------------------------------

aud_error db_browse_tree_update_media_device(db_browse_tree *tree, unsigned int network, const char *name,
                                             const char *host, const db_browse_address *address, uint16_t port,
                                             const arcp_txt_record *txt, int *changed)
{
    db_browse_device record;
    // The record is zeroed, so a null txt or address stores zeros; those zeros then count as the
    // new values and can themselves be a change.
    memset(&record, 0, sizeof record);
    db_browse_copy_text(record.host, host, sizeof record.host);
    if (address) {
        record.address = *address;
    }
    // The port is kept in media.port as well as in address, since the address copy carries its own
    // port.
    record.media.port = port;
    if (txt) {
        record.media.arcp_version = txt->arcp_vers;
        record.media.arcp_min_version = txt->arcp_min;
        record.media.router_version = txt->router_vers;
        db_browse_copy_text(record.media.router_info, txt->router_info, sizeof record.media.router_info);
        record.media.manufacturer_id = txt->mf;
        record.media.model_id = txt->model;
    }
    return db_browse_tree_update_type(tree, network, name, DB_BROWSE_TYPE_MEDIA_DEVICE, &record, changed);
}

aud_error db_browse_tree_update_conmon_device(db_browse_tree *tree, unsigned int network, const char *name,
                                              const char *host, const db_browse_address *address, uint16_t port,
                                              const conmon_txt_record *txt, int *changed)
{
    db_browse_device record;
    memset(&record, 0, sizeof record);
    db_browse_copy_text(record.host, host, sizeof record.host);
    if (address) {
        record.address = *address;
    }
    record.conmon.port = port;
    if (txt) {
        db_browse_instance_copy(&record.conmon.instance_id, &txt->instance_id);
        record.conmon.vendor_id = txt->vid;
        // The vendor broadcast bytes are copied whole, for the size of the stored field.
        memcpy(record.conmon.vendor_broadcast, txt->vba, sizeof record.conmon.vendor_broadcast);
        record.conmon.manufacturer_id = txt->mf;
        record.conmon.model_id = txt->model;
        record.conmon.channels = txt->channels;
    }
    return db_browse_tree_update_type(tree, network, name, DB_BROWSE_TYPE_CONMON_DEVICE, &record, changed);
}

aud_error db_browse_tree_update_safe_mode_device(db_browse_tree *tree, unsigned int network, const char *name,
                                                 const char *host, const aurel_instance_id *instance_id,
                                                 uint16_t safe, int *changed)
{
    db_browse_device record;
    memset(&record, 0, sizeof record);
    db_browse_copy_text(record.host, host, sizeof record.host);
    // No address is set, since mode types carry none (see db_browse_type_values_from_record).
    db_browse_instance_copy(&record.safe_mode.instance_id, instance_id);
    record.safe_mode.number = safe;
    return db_browse_tree_update_type(tree, network, name, DB_BROWSE_TYPE_SAFE_MODE_DEVICE, &record, changed);
}

aud_error db_browse_tree_update_upgrade_mode_device(db_browse_tree *tree, unsigned int network, const char *name,
                                                    const char *host, const aurel_instance_id *instance_id,
                                                    uint16_t upgrade, int *changed)
{
    db_browse_device record;
    memset(&record, 0, sizeof record);
    db_browse_copy_text(record.host, host, sizeof record.host);
    db_browse_instance_copy(&record.upgrade_mode.instance_id, instance_id);
    record.upgrade_mode.number = upgrade;
    return db_browse_tree_update_type(tree, network, name, DB_BROWSE_TYPE_UPGRADE_MODE_DEVICE, &record, changed);
}

aud_error db_browse_tree_update_via_device(db_browse_tree *tree, unsigned int network, const char *name,
                                           const char *host, const db_browse_address *address, uint16_t port,
                                           const aurel_instance_id *instance_id, const aurel_version *min_version,
                                           const aurel_version *current_version, int *changed)
{
    db_browse_device record;
    memset(&record, 0, sizeof record);
    db_browse_copy_text(record.host, host, sizeof record.host);
    if (address) {
        record.address = *address;
    }
    record.via.port = port;
    // Any of the via values left null stays zero in the record.
    db_browse_instance_copy(&record.via.instance_id, instance_id);
    if (min_version) {
        record.via.min_version = *min_version;
    }
    if (current_version) {
        record.via.current_version = *current_version;
    }
    return db_browse_tree_update_type(tree, network, name, DB_BROWSE_TYPE_VIA_DEVICE, &record, changed);
}

// ---------------------------------------------------------------------------
// Removals
// ---------------------------------------------------------------------------

aud_error db_browse_tree_remove_media_device(db_browse_tree *tree, unsigned int network, const char *name,
                                             int *changed)
{
    // The removal wrappers only choose the type bit; db_browse_tree_remove_type does the work.
    return db_browse_tree_remove_type(tree, network, name, DB_BROWSE_TYPE_MEDIA_DEVICE, changed);
}

aud_error db_browse_tree_remove_conmon_device(db_browse_tree *tree, unsigned int network, const char *name,
                                              int *changed)
{
    return db_browse_tree_remove_type(tree, network, name, DB_BROWSE_TYPE_CONMON_DEVICE, changed);
}

aud_error db_browse_tree_remove_safe_mode_device(db_browse_tree *tree, unsigned int network, const char *name,
                                                 int *changed)
{
    return db_browse_tree_remove_type(tree, network, name, DB_BROWSE_TYPE_SAFE_MODE_DEVICE, changed);
}

aud_error db_browse_tree_remove_upgrade_mode_device(db_browse_tree *tree, unsigned int network, const char *name,
                                                    int *changed)
{
    return db_browse_tree_remove_type(tree, network, name, DB_BROWSE_TYPE_UPGRADE_MODE_DEVICE, changed);
}

aud_error db_browse_tree_remove_via_device(db_browse_tree *tree, unsigned int network, const char *name,
                                           int *changed)
{
    return db_browse_tree_remove_type(tree, network, name, DB_BROWSE_TYPE_VIA_DEVICE, changed);
}

aud_error db_browse_tree_remove_device_on_network(db_browse_tree *tree, unsigned int network, const char *name,
                                                  int *changed)
{
    if (!tree || !name) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    uint32_t index = 0;
    db_browse_device *device = db_browse_tree_find_device_at(tree, name, &index);
    if (!device) {
        return DB_BROWSE_ERR_NO_DEVICE;
    }
    bool cleared = false;
    // The call is placed before || so that it runs for every type even after one has already
    // cleared.
    for (uint32_t type : k_db_browse_device_types) {
        cleared = db_browse_device_clear_type(tree, device, network, type) || cleared;
    }
    if (cleared) {
        db_browse_set_changed_flag(changed);
    }
    // A device already empty before the call is removed as well, and *changed is set for it.
    if (device->presence == 0 && device->num_channels == 0) {
        db_browse_set_changed_flag(changed);
        db_browse_tree_remove_device_at(tree, index);
    } else {
        // The remaining presence is passed as change_type, so the listener sees which types are
        // left rather than which were removed.
        db_browse_device_report(tree, device, device->presence, DB_BROWSE_NODE_CHANGED);
    }
    return AUD_SUCCESS;
}

aud_error db_browse_tree_merge_device(db_browse_tree *tree, unsigned int network, const db_browse_device *record,
                                      int *changed)
{
    // A record filled from a peer may carry a name without its NUL.
    if (!tree || !record || strnlen(record->name, sizeof record->name) == sizeof record->name) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Bits outside the device types, such as the media-channel bit, are ignored. A record with no
    // device type means the device has gone from this network.
    uint32_t bits = record->presence & DB_BROWSE_TYPES_DEVICES;
    if (bits == 0) {
        return db_browse_tree_remove_device_on_network(tree, network, record->name, changed);
    }
    // Updates first: a removal before them could empty the device and drop
    // it, only for the update to add it again.
    for (uint32_t type : k_db_browse_device_types) {
        if (bits & type) {
            // Each type the record carries is updated in k_db_browse_device_types order, and the
            // first failure ends the merge with the earlier updates kept.
            aud_error result = db_browse_tree_update_type(tree, network, record->name, type, record, changed);
            if (result != AUD_SUCCESS) {
                return result;
            }
        }
    }
    unsigned int slot = db_browse_tree_presence_slot(tree, network);
    for (uint32_t type : k_db_browse_device_types) {
        // The device is looked up again for each type because a removal may have freed it. With
        // media and conmon stored on network 0 and a record carrying only media, this step clears
        // conmon.
        const db_browse_device *device = db_browse_tree_find_device_at(tree, record->name, NULL);
        if (device && (bits & type) == 0 && (device->network_presence[slot] & type) != 0) {
            aud_error result = db_browse_tree_remove_type(tree, network, record->name, type, changed);
            if (result != AUD_SUCCESS) {
                return result;
            }
        }
    }
    return AUD_SUCCESS;
}
