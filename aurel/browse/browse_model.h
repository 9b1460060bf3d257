// The browse tree: what browsing has found. Aurel devices seen on up to two
// networks (plus any other network), their media channels with the
// channels' labels, and the SDP sessions announced by SAP or delivered by
// the domain manager.
//
// The source browsers (mDNS, SAP, domain manager) call the update and
// removal operations; each operation reports what it did through the
// node-changed callback while it runs, and the source browser calls the
// tree-changed callback once after a pass that changed anything. The
// application reads devices by index and name.
//
// Ownership: the tree owns its devices and sessions, a device its channels,
// a channel its labels, a session item its name copy and its sdp_object.
// Records stay valid until the operation that removes them returns; nobody
// keeps a pointer across browse calls. Callbacks may read the tree but must
// not change it. The tree is used on one thread.

#ifndef BROWSE_MODEL_H
#define BROWSE_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "aurel_formats.h"
#include "dc_utils.h"
#include "sdp.h"
#include "txt_record.h"

struct db_browse;

// Browse types. On devices, channels and labels the same bits are the
// presence bits: a bit in a network's presence word means the thing was seen
// on that network by that browse type.
enum db_browse_type {
    DB_BROWSE_TYPE_MEDIA_DEVICE = 0x01,
    DB_BROWSE_TYPE_MEDIA_CHANNEL = 0x02,
    DB_BROWSE_TYPE_CONMON_DEVICE = 0x04,
    DB_BROWSE_TYPE_SAFE_MODE_DEVICE = 0x08,
    DB_BROWSE_TYPE_UPGRADE_MODE_DEVICE = 0x10,
    DB_BROWSE_TYPE_VIA_DEVICE = 0x20,
    DB_BROWSE_TYPE_SAP_SESSION = 0x40,
    DB_BROWSE_TYPE_SDP_SESSION = 0x80
};

#define DB_BROWSE_TYPES_DEVICES 0x3du
#define DB_BROWSE_TYPES_SESSIONS 0xc0u

// Results of browsing beyond the common aud_error table.
enum db_browse_result {
    DB_BROWSE_ERR_NO_DEVICE = 512,
    DB_BROWSE_ERR_NO_CHANNEL = 513,
    DB_BROWSE_ERR_NO_SESSION = 514
};

// The browse configuration: seven 32-bit words. The tree reads only the
// number of networks; the browse object owns the record and fills it.
typedef struct db_browse_config {
    uint32_t num_networks;
    // 0: take the interface of the first advertisement seen on the network.
    uint32_t interface_index[2];
    // Bit n enables network n.
    uint32_t network_mask;
    uint32_t accept_localhost;
    uint32_t resolve_timeout_sec;
    uint32_t resolve_timeout_usec;
} db_browse_config;

enum {
    DB_BROWSE_NAME_SIZE = 32,
    DB_BROWSE_ROUTER_INFO_SIZE = 64,
    // Presence words per record: network 0, network 1, any other network.
    DB_BROWSE_NUM_PRESENCE = 3,
    DB_BROWSE_PRESENCE_OTHER = 2
};

// Node kinds and node events handed to the node-changed callback.
enum db_browse_node_kind {
    DB_BROWSE_NODE_DEVICE = 0,
    DB_BROWSE_NODE_CHANNEL = 1,
    DB_BROWSE_NODE_LABEL = 2,
    DB_BROWSE_NODE_SESSION = 3
};

enum db_browse_node_change {
    DB_BROWSE_NODE_ADDED = 0,
    DB_BROWSE_NODE_CHANGED = 1,
    DB_BROWSE_NODE_REMOVED = 2,
    DB_BROWSE_NODE_UNCHANGED = 3
};

// Session keys: where a session was learned.
enum db_browse_session_key {
    DB_BROWSE_SESSION_KEY_SAP = 0,
    DB_BROWSE_SESSION_KEY_DDM = 1
};

typedef struct db_browse_node_event {
    uint32_t kind;
    // db_browse_device, db_browse_channel, db_browse_label or
    // db_browse_session by kind.
    void *record;
} db_browse_node_event;

typedef void (*db_browse_node_changed_fn)(struct db_browse *owner, const db_browse_node_event *node, int event);
typedef void (*db_browse_tree_changed_fn)(struct db_browse *owner);

// A device's address as the domain manager delivers it; zeros for mDNS.
typedef struct db_browse_address {
    // IPv4 in network order.
    uint32_t address;
    uint16_t port;
} db_browse_address;

struct db_browse_tree;
struct db_browse_channel;

typedef struct db_browse_conmon_data {
    uint16_t port;
    aurel_instance_id instance_id;
    aurel_id64 vendor_id;
    uint8_t vendor_broadcast[4];
    aurel_id64 manufacturer_id;
    aurel_id64 model_id;
    uint32_t channels;
} db_browse_conmon_data;

typedef struct db_browse_via_data {
    uint16_t port;
    aurel_instance_id instance_id;
    aurel_version min_version;
    aurel_version current_version;
} db_browse_via_data;

typedef struct db_browse_media_data {
    uint16_t port;
    aurel_version arcp_version;
    aurel_version arcp_min_version;
    aurel_version router_version;
    char router_info[DB_BROWSE_ROUTER_INFO_SIZE];
    aurel_id64 manufacturer_id;
    aurel_id64 model_id;
} db_browse_media_data;

// Safe mode and upgrade mode data: the instance and the number of the
// advert's "safe" or "upgr" key.
typedef struct db_browse_mode_data {
    aurel_instance_id instance_id;
    uint16_t number;
} db_browse_mode_data;

typedef struct db_browse_device {
    struct db_browse_tree *tree;
    // The OR of the three network words.
    uint32_t presence;
    uint32_t network_presence[DB_BROWSE_NUM_PRESENCE];
    // The type bit whose update or removal a node callback reports; 0
    // outside callbacks.
    uint32_t change_type;
    // The application's; the tree never reads it.
    uintptr_t user;
    char name[DB_BROWSE_NAME_SIZE];
    char host[DB_BROWSE_NAME_SIZE];
    db_browse_address address;
    db_browse_conmon_data conmon;
    db_browse_via_data via;
    db_browse_media_data media;
    // Sorted by ascending channel id.
    uint32_t num_channels;
    uint32_t channel_capacity;
    struct db_browse_channel **channels;
    db_browse_mode_data safe_mode;
    db_browse_mode_data upgrade_mode;
} db_browse_device;

typedef struct db_browse_label {
    struct db_browse_channel *channel;
    uint32_t presence;
    uint32_t network_presence[DB_BROWSE_NUM_PRESENCE];
    uint32_t change_type;
    uintptr_t user;
    char name[DB_BROWSE_NAME_SIZE];
} db_browse_label;

typedef struct db_browse_channel {
    db_browse_device *device;
    uint32_t presence;
    uint32_t network_presence[DB_BROWSE_NUM_PRESENCE];
    uint32_t change_type;
    uintptr_t user;
    char name[DB_BROWSE_NAME_SIZE];
    uint16_t id;
    aurel_formats format;
    aurel_encodings encodings;
    // Sorted by name (strcmp).
    uint32_t num_labels;
    uint32_t label_capacity;
    db_browse_label **labels;
} db_browse_channel;

typedef struct db_browse_session {
    uint32_t key;
    // SAP: the message-id hash in hexadecimal; domain manager: the session
    // name.
    char *name;
    size_t name_size;
    sdp_object *sdp;
} db_browse_session;

typedef struct db_browse_tree {
    struct db_browse *owner;
    const db_browse_config *config;
    uint32_t types;
    db_browse_node_changed_fn node_changed;
    db_browse_tree_changed_fn tree_changed;
    // Sorted by name, case-insensitively.
    uint32_t num_devices;
    uint32_t device_capacity;
    db_browse_device **devices;
    // In arrival order.
    uint32_t num_sessions;
    uint32_t session_capacity;
    db_browse_session **sessions;
} db_browse_tree;

// ---------------------------------------------------------------------------
// Creation and callbacks
// ---------------------------------------------------------------------------

// A tree reading the number of networks from config (which must outlive
// it; NULL counts as one network). NULL when memory runs out.
db_browse_tree *db_browse_tree_new(const db_browse_config *config, uint32_t types);
// Clears without callbacks and frees; NULL is harmless.
void db_browse_tree_delete(db_browse_tree *tree);
// Removes every device, then every session; with notify each is reported
// as removed (channels and labels are not).
void db_browse_tree_clear(db_browse_tree *tree, int notify);

void db_browse_tree_set_owner(db_browse_tree *tree, struct db_browse *owner);
struct db_browse *db_browse_tree_get_owner(const db_browse_tree *tree);
void db_browse_tree_set_node_changed_callback(db_browse_tree *tree, db_browse_node_changed_fn callback);
db_browse_node_changed_fn db_browse_tree_get_node_changed_callback(const db_browse_tree *tree);
void db_browse_tree_set_tree_changed_callback(db_browse_tree *tree, db_browse_tree_changed_fn callback);
db_browse_tree_changed_fn db_browse_tree_get_tree_changed_callback(const db_browse_tree *tree);
// Calls the tree-changed callback with the owner.
void db_browse_tree_notify_changed(db_browse_tree *tree);

// ---------------------------------------------------------------------------
// Devices. network: the index of the network the data was seen on. changed
// is set to 1 when the tree changed and left alone otherwise. A name of 32
// characters or more gives AUD_ERR_INVALIDPARAMETER; a NULL host, address
// or TXT record stores empty and zero values.
// ---------------------------------------------------------------------------

aud_error db_browse_tree_update_media_device(db_browse_tree *tree, unsigned int network, const char *name,
                                             const char *host, const db_browse_address *address, uint16_t port,
                                             const arcp_txt_record *txt, int *changed);
aud_error db_browse_tree_update_conmon_device(db_browse_tree *tree, unsigned int network, const char *name,
                                              const char *host, const db_browse_address *address, uint16_t port,
                                              const conmon_txt_record *txt, int *changed);
aud_error db_browse_tree_update_safe_mode_device(db_browse_tree *tree, unsigned int network, const char *name,
                                                 const char *host, const aurel_instance_id *instance_id,
                                                 uint16_t safe, int *changed);
aud_error db_browse_tree_update_upgrade_mode_device(db_browse_tree *tree, unsigned int network, const char *name,
                                                    const char *host, const aurel_instance_id *instance_id,
                                                    uint16_t upgrade, int *changed);
aud_error db_browse_tree_update_via_device(db_browse_tree *tree, unsigned int network, const char *name,
                                           const char *host, const db_browse_address *address, uint16_t port,
                                           const aurel_instance_id *instance_id, const aurel_version *min_version,
                                           const aurel_version *current_version, int *changed);

// Removal of one type on one network (exact name): DB_BROWSE_ERR_NO_DEVICE
// when there is no such device; 0 without a callback when the type was not
// present there.
aud_error db_browse_tree_remove_media_device(db_browse_tree *tree, unsigned int network, const char *name,
                                             int *changed);
aud_error db_browse_tree_remove_conmon_device(db_browse_tree *tree, unsigned int network, const char *name,
                                              int *changed);
aud_error db_browse_tree_remove_safe_mode_device(db_browse_tree *tree, unsigned int network, const char *name,
                                                 int *changed);
aud_error db_browse_tree_remove_upgrade_mode_device(db_browse_tree *tree, unsigned int network, const char *name,
                                                    int *changed);
aud_error db_browse_tree_remove_via_device(db_browse_tree *tree, unsigned int network, const char *name,
                                           int *changed);
// Every device type on the network at once.
aud_error db_browse_tree_remove_device_on_network(db_browse_tree *tree, unsigned int network, const char *name,
                                                  int *changed);

// Applies a whole device record for one network: every type bit of the
// record's aggregate presence word is updated from the record's fields,
// every type the stored device has on that network but the record lacks is
// removed; a record without device bits removes the device from the network.
aud_error db_browse_tree_merge_device(db_browse_tree *tree, unsigned int network, const db_browse_device *record,
                                      int *changed);

// ---------------------------------------------------------------------------
// Channels and labels
// ---------------------------------------------------------------------------

aud_error db_browse_tree_add_channel(db_browse_tree *tree, unsigned int network, const char *device_name,
                                     const char *channel_name, uint16_t channel_id, const aurel_formats *format,
                                     int *changed);
aud_error db_browse_tree_add_label(db_browse_tree *tree, unsigned int network, const char *device_name,
                                   const char *label_name, uint16_t channel_id, const aurel_formats *format,
                                   int *changed);
// name matches a channel name first, then that channel's label names.
aud_error db_browse_tree_remove_channel(db_browse_tree *tree, unsigned int network, const char *device_name,
                                        const char *name, int *changed);

// ---------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------

// Offers a parsed session under key and name. Of two sessions with the same
// origin (session id and address) the higher version stays, and at equal
// versions the higher key. On 0 the tree has taken the object: it is either
// stored or, when a stored session won, freed; *stored (optional) tells
// which. On an error the caller still owns it.
aud_error db_browse_tree_add_session(db_browse_tree *tree, uint32_t key, const char *name, sdp_object *sdp,
                                     int *changed);
aud_error db_browse_tree_add_session_stored(db_browse_tree *tree, uint32_t key, const char *name, sdp_object *sdp,
                                            int *changed, int *stored);
// DB_BROWSE_ERR_NO_SESSION when no item has that key and name.
aud_error db_browse_tree_remove_session(db_browse_tree *tree, uint32_t key, const char *name, int *changed);
// The item with that key and name, or NULL.
const db_browse_session *db_browse_tree_find_session(const db_browse_tree *tree, uint32_t key, const char *name);

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------

unsigned int db_browse_tree_get_num_devices(const db_browse_tree *tree);
db_browse_device *db_browse_tree_get_device(const db_browse_tree *tree, unsigned int index);
// Exact name.
db_browse_device *db_browse_tree_find_device(const db_browse_tree *tree, const char *name);
// Devices with conmon presence only.
db_browse_device *db_browse_tree_find_device_by_instance(const db_browse_tree *tree,
                                                         const aurel_instance_id *instance_id);
unsigned int db_browse_tree_get_num_sessions(const db_browse_tree *tree);
// The parsed session at index, or NULL.
const sdp_session *db_browse_tree_get_session(const db_browse_tree *tree, unsigned int index);
// The session item at index, or NULL.
const db_browse_session *db_browse_tree_get_session_item(const db_browse_tree *tree, unsigned int index);

enum db_browse_find_flag {
    DB_BROWSE_FIND_CHANNEL = 0x1,
    DB_BROWSE_FIND_LABEL = 0x2
};
// The channel whose name (flag 1) or one of whose label names (flag 2)
// equals name.
db_browse_channel *db_browse_device_find_channel(const db_browse_device *device, const char *name,
                                                 unsigned int flags);

// ---------------------------------------------------------------------------
// Accessors: NULL or 0 for a NULL record.
// ---------------------------------------------------------------------------

db_browse_tree *db_browse_device_get_tree(const db_browse_device *device);
uint32_t db_browse_device_get_presence(const db_browse_device *device);
// n: 0, 1 or 2 (other networks); 0 for any other n.
uint32_t db_browse_device_get_network_presence(const db_browse_device *device, unsigned int n);
// Bit 0 network 0, bit 1 network 1, bit 2 other networks: where any of types
// is present.
uint32_t db_browse_device_get_networks(const db_browse_device *device, uint32_t types);
uint32_t db_browse_device_get_other_presence(const db_browse_device *device);
uint32_t db_browse_device_get_change_type(const db_browse_device *device);
uintptr_t db_browse_device_get_user(const db_browse_device *device);
void db_browse_device_set_user(db_browse_device *device, uintptr_t user);
const char *db_browse_device_get_name(const db_browse_device *device);
const char *db_browse_device_get_host(const db_browse_device *device);
// Zeros for NULL.
db_browse_address db_browse_device_get_address(const db_browse_device *device);
uint16_t db_browse_device_get_media_port(const db_browse_device *device);
const aurel_version *db_browse_device_get_arcp_version(const db_browse_device *device);
const aurel_version *db_browse_device_get_arcp_min_version(const db_browse_device *device);
const aurel_version *db_browse_device_get_router_version(const db_browse_device *device);
const char *db_browse_device_get_router_info(const db_browse_device *device);
uint16_t db_browse_device_get_conmon_port(const db_browse_device *device);
uint32_t db_browse_device_get_channels_value(const db_browse_device *device);
// The conmon instance while conmon is present, else the via instance while
// via is present, else NULL.
const aurel_instance_id *db_browse_device_get_instance_id(const db_browse_device *device);
// While conmon is present and the value is not zero.
const aurel_id64 *db_browse_device_get_vendor_id(const db_browse_device *device);
const uint8_t *db_browse_device_get_vendor_broadcast_address(const db_browse_device *device);
// The conmon value while conmon is present and it is not zero, else the
// media value likewise, else NULL.
const aurel_id64 *db_browse_device_get_manufacturer_id(const db_browse_device *device);
const aurel_id64 *db_browse_device_get_model_id(const db_browse_device *device);
// While safe mode is present and the id is not zero.
const aurel_device_id *db_browse_device_get_safe_mode_device_id(const db_browse_device *device);
uint16_t db_browse_device_get_safe_mode_number(const db_browse_device *device);
uint16_t db_browse_device_get_upgrade_mode_number(const db_browse_device *device);
// While via is present.
uint16_t db_browse_device_get_via_port(const db_browse_device *device);
const aurel_version *db_browse_device_get_via_min_version(const db_browse_device *device);
const aurel_version *db_browse_device_get_via_current_version(const db_browse_device *device);
unsigned int db_browse_device_get_num_channels(const db_browse_device *device);
db_browse_channel *db_browse_device_get_channel(const db_browse_device *device, unsigned int index);

db_browse_device *db_browse_channel_get_device(const db_browse_channel *channel);
uint32_t db_browse_channel_get_presence(const db_browse_channel *channel);
uint32_t db_browse_channel_get_network_presence(const db_browse_channel *channel, unsigned int n);
const char *db_browse_channel_get_name(const db_browse_channel *channel);
uint16_t db_browse_channel_get_id(const db_browse_channel *channel);
const aurel_formats *db_browse_channel_get_format(const db_browse_channel *channel);
uint32_t db_browse_channel_get_sample_rate(const db_browse_channel *channel);
unsigned int db_browse_channel_get_num_encodings(const db_browse_channel *channel);
uint16_t db_browse_channel_get_encoding(const db_browse_channel *channel, unsigned int index);
unsigned int db_browse_channel_get_num_labels(const db_browse_channel *channel);
db_browse_label *db_browse_channel_get_label(const db_browse_channel *channel, unsigned int index);
uintptr_t db_browse_channel_get_user(const db_browse_channel *channel);
void db_browse_channel_set_user(db_browse_channel *channel, uintptr_t user);

db_browse_channel *db_browse_label_get_channel(const db_browse_label *label);
uint32_t db_browse_label_get_presence(const db_browse_label *label);
uint32_t db_browse_label_get_network_presence(const db_browse_label *label, unsigned int n);
const char *db_browse_label_get_name(const db_browse_label *label);
uintptr_t db_browse_label_get_user(const db_browse_label *label);
void db_browse_label_set_user(db_browse_label *label, uintptr_t user);

#endif
