// The browse object: the application's one handle on Aurel browsing.
//
// It owns the result tree and up to four source browsers that fill it: the
// mDNS browser, the SAP listener, and the domain manager's device and SDP
// browsers. Which of them run follows the browse types asked for at
// creation and the domain policy and access policy of the device's Aurel
// domain; on every relevant domain event the object stops its sources,
// decides again and starts again.
//
// Ownership: the application creates the object (db_browse_new or
// db_browse_new_dapi) and deletes it with db_browse_delete, which frees the
// tree and every source. Tree records stay valid only until the next browse
// call. Single-threaded: every call and callback runs on the thread of the
// event loop or of the application's select loop; callbacks must not delete
// the object.

#ifndef BROWSE_H
#define BROWSE_H

#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "aud_utime.h"
#include "browse_types.h"
#include "dapi.h"
#include "dc_utils.h"

typedef struct db_browse db_browse;
struct sdp_session;

// Domain policy bits: which sources may run.
enum db_browse_domain_policy {
    DB_BROWSE_POLICY_MDNS = 0x1,
    DB_BROWSE_POLICY_DDM_DEVICES = 0x2,
    DB_BROWSE_POLICY_SAP = 0x4,
    DB_BROWSE_POLICY_DDM_SDP = 0x8,
    DB_BROWSE_POLICY_MASK = 0xf
};

enum {
    // Only bit 0 of the access policy counts: clear, nothing is browsed.
    DB_BROWSE_ACCESS_ALLOWED = 0x1,
    // Domain policy of the ad hoc domain: mDNS and SAP.
    DB_BROWSE_ADHOC_POLICY = DB_BROWSE_POLICY_MDNS | DB_BROWSE_POLICY_SAP,
    DB_BROWSE_DOMAIN_ID_SIZE = 16
};

// Phases of a domain change.
enum db_browse_domain_change_phase {
    DB_BROWSE_DOMAIN_CHANGE_BEFORE = 0,
    DB_BROWSE_DOMAIN_CHANGE_AFTER = 1
};

typedef struct db_browse_domain_change {
    db_browse *browse;
    int phase;
} db_browse_domain_change;

typedef void (*db_browse_restarted_fn)(db_browse *browse);
typedef void (*db_browse_domain_change_fn)(const db_browse_domain_change *change);


// ---- Creation and lifecycle ----

aud_error db_browse_new(aud_env *env, uint32_t types, db_browse **out);
aud_error db_browse_new_dapi(dapi *d, uint32_t types, db_browse **out);
void db_browse_delete(db_browse *browse);

aud_error db_browse_start_config(db_browse *browse, const db_browse_config *config);
aud_error db_browse_start(db_browse *browse);
aud_error db_browse_stop(db_browse *browse);
aud_error db_browse_restart(db_browse *browse);

// ---- Sockets of an application's select loop ----

aud_error db_browse_set_max_sockets(db_browse *browse, unsigned max_sockets);
int db_browse_get_min_sockets(const db_browse *browse);
int db_browse_get_max_sockets(const db_browse *browse);
aud_error db_browse_get_fdsets(db_browse *browse, db_fdset *read_set);
// next (may be null) receives the absolute time of the next call, {0, 0}
// when none is due.
aud_error db_browse_process_fdsets(db_browse *browse, const db_fdset *read_set, aud_utime *next);

// ---- Accessors ----

aud_env *db_browse_get_env(const db_browse *browse);
void *db_browse_get_context(const db_browse *browse);
aud_error db_browse_set_context(db_browse *browse, void *context);
db_browse_tree *db_browse_get_tree(const db_browse *browse);
// Both kept in the tree, which calls them with the browse object.
aud_error db_browse_set_tree_changed_callback(db_browse *browse, db_browse_tree_changed_fn callback);
db_browse_tree_changed_fn db_browse_get_tree_changed_callback(const db_browse *browse);
aud_error db_browse_set_node_changed_callback(db_browse *browse, db_browse_node_changed_fn callback);
db_browse_node_changed_fn db_browse_get_node_changed_callback(const db_browse *browse);
// The name of the device, channel, label or session a node record carries.
const char *db_browse_node_get_name(const db_browse_node_event *node);
aud_error db_browse_set_restarted_callback(db_browse *browse, db_browse_restarted_fn callback);
db_browse_restarted_fn db_browse_get_restarted_callback(const db_browse *browse);
aud_error db_browse_set_domain_change_callback(db_browse *browse, db_browse_domain_change_fn callback);
db_browse *db_browse_domain_change_get_browse(const db_browse_domain_change *change);
int db_browse_domain_change_get_phase(const db_browse_domain_change *change);
unsigned db_browse_get_num_networks(const db_browse *browse);
uint32_t db_browse_get_interface_index(const db_browse *browse, unsigned network);
int db_browse_get_accept_localhost(const db_browse *browse);
aud_error db_browse_get_domain_id(uint8_t id[DB_BROWSE_DOMAIN_ID_SIZE], const db_browse *browse);
int db_browse_get_ddm_state(const db_browse *browse);
// 1 when the stored domain is the ad hoc one.
int db_browse_get_adhoc(const db_browse *browse);
int db_browse_is_running(const db_browse *browse);
uint32_t db_browse_get_lookup_option(const db_browse *browse);

// ---- Settings ----

aud_error db_browse_set_start_delay(db_browse *browse, unsigned seconds);
aud_error db_browse_set_accept_zero_port(db_browse *browse, int accept);
aud_error db_browse_set_lookup_option(db_browse *browse, uint32_t value);
aud_error db_browse_set_id_filter(db_browse *browse, const aurel_id64 *id);
aud_error db_browse_set_subtype(db_browse *browse, const char *subtype);
aud_error db_browse_set_dnssd_mode(db_browse *browse, int mode);
int db_browse_get_dnssd_mode(const db_browse *browse);
aud_error db_browse_query(db_browse *browse, uint32_t kinds);
aud_error db_browse_set_domain(db_browse *browse, const uint8_t *domain_id);

// ---- Sessions ----

// Only in the ad hoc domain; 0 / null elsewhere.
unsigned db_browse_get_num_sessions(const db_browse *browse);
const struct sdp_session *db_browse_get_session(const db_browse *browse, unsigned index);
// In any domain.
unsigned db_browse_get_num_sessions_any(const db_browse *browse);
const struct sdp_session *db_browse_get_session_any(const db_browse *browse, unsigned index);

// ---- Device-level mDNS operations ----

aud_error db_browse_device_reconfirm(const struct db_browse_device *device, uint32_t types, int with_channels);
aud_error db_browse_channel_reconfirm(const struct db_browse_channel *channel, int with_labels);
aud_error db_browse_label_reconfirm(const struct db_browse_label *label);
aud_error db_browse_device_reresolve(const struct db_browse_device *device, uint32_t types);
uint32_t db_browse_device_get_resolving(const struct db_browse_device *device);
int db_browse_device_is_resolving(const struct db_browse_device *device);

// ---- Component callbacks ----

void db_browse__on_event(dapi_component *component, const dapi_component_event *event);
void db_browse__on_recv_msg(const dapi_message *message, void *context);

// Configures the sources for a domain (also used by the domain events).
aud_error db_browse_configure_domain(db_browse *browse, const uint8_t domain_id[DB_BROWSE_DOMAIN_ID_SIZE],
                                     uint32_t domain_policy, uint32_t access_policy);

#endif
