// The mDNS browser: finds Aurel devices through the mDNS daemon without a
// domain manager.
//
// It browses the six Aurel service types, resolves every advert it sees and
// enters the result into the browse tree for the network on which the advert
// arrived; a lost advert takes its data out again. Resolves that get no
// answer in time are dropped and reconfirmed, so the daemon withdraws stale
// adverts. At most a budgeted number of resolves run at once; the rest wait
// in arrival order.
//
// The browser runs on the environment's event loop: its sockets are
// registered there, replies are processed from a deferred call after the
// loop's dispatch, and its timers (start delay, resolve time-outs) live on
// the loop. db_adhoc_browse_process_fdset runs one pass by hand.
//
// Ownership: the browse object makes and deletes the browser; the tree is the
// browse object's. Single-threaded.

#ifndef BROWSE_MDNS_H
#define BROWSE_MDNS_H

#include <stddef.h>
#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "aud_utime.h"
#include "browse_types.h"
#include "dc_utils.h"

typedef struct db_adhoc_browse db_adhoc_browse;
typedef struct db_adhoc_resolve db_adhoc_resolve;

// Rows of DB_INDEX_INFOS: the bit number of each browse type.
enum db_index {
    DB_INDEX_MEDIA_DEVICE = 0,
    DB_INDEX_MEDIA_CHANNEL = 1,
    DB_INDEX_CONMON_DEVICE = 2,
    DB_INDEX_SAFE_MODE_DEVICE = 3,
    DB_INDEX_UPGRADE_MODE_DEVICE = 4,
    DB_INDEX_VIA_DEVICE = 5,
    DB_INDEX_COUNT = 6,
    // Row of a resolve record that holds no resolve.
    DB_INDEX_NONE = DB_INDEX_COUNT
};

// Connection modes: all operations on one shared DNS-SD connection, or one
// connection (and socket) per browse and per resolve.
enum db_adhoc_dnssd_mode {
    DB_ADHOC_DNSSD_MODE_SHARED = 1,
    DB_ADHOC_DNSSD_MODE_PER_BROWSE = 2
};

enum db_adhoc_state {
    DB_ADHOC_STATE_IDLE = 0,
    DB_ADHOC_STATE_START_DELAY = 1,
    DB_ADHOC_STATE_BROWSING = 2
};

// A resolved advert: the record carries the network and instance name.
typedef void (*db_adhoc_resolved_fn)(db_adhoc_resolve *record, const char *host, uint16_t port, uint16_t txt_length,
                                     const unsigned char *txt);
// An advert went away on that network.
typedef void (*db_adhoc_lost_fn)(db_adhoc_browse *browser, unsigned network, const char *name);

typedef struct db_index_info {
    const char *display_name;
    int tcp;
    const char *short_type;
    const char *full_type;
    db_adhoc_resolved_fn resolved;
    db_adhoc_lost_fn lost;
    // Longest instance name + 1.
    uint32_t name_limit;
} db_index_info;

extern const db_index_info DB_INDEX_INFOS[DB_INDEX_COUNT];

// Called after a processing pass outside an event loop added or removed one
// of the browser's sockets.
typedef void (*db_adhoc_sockets_changed_fn)(db_adhoc_browse *browser);

// The browser's clock; the default reads the wall clock. Tests put their own
// in its place so that time-outs need no waiting.
typedef aud_error (*db_adhoc_clock_fn)(aud_utime *now, void *context);

aud_error db_adhoc_browse_new(aud_env *env, uint32_t types, struct db_browse_tree *tree, db_adhoc_browse **out);
void db_adhoc_browse_delete(db_adhoc_browse *browser);

// Starts browsing with config after delay seconds (0: at once).
aud_error db_adhoc_browse_start_config(db_adhoc_browse *browser, const db_browse_config *config, unsigned delay);
aud_error db_adhoc_browse_start_continue(db_adhoc_browse *browser);
// Back to idle; notify 1 reports every removed device.
aud_error db_adhoc_browse_stop(db_adhoc_browse *browser, int notify);

int db_adhoc_browse_get_state(const db_adhoc_browse *browser);

// ---- Settings ----

aud_error db_adhoc_browse_set_subtype(db_adhoc_browse *browser, const char *subtype);
aud_error db_adhoc_browse_set_subtype_id(db_adhoc_browse *browser, const aurel_id64 *id);
aud_error db_adhoc_browse_set_dnssd_mode(db_adhoc_browse *browser, int mode);
int db_adhoc_browse_get_dnssd_mode(const db_adhoc_browse *browser);
aud_error db_adhoc_browse_set_socket_budget(db_adhoc_browse *browser, unsigned budget);
unsigned db_adhoc_browse_get_min_sockets(const db_adhoc_browse *browser);
unsigned db_adhoc_browse_get_max_sockets(const db_adhoc_browse *browser);
void db_adhoc_browse_set_owner(db_adhoc_browse *browser, void *owner, db_adhoc_sockets_changed_fn callback);
void *db_adhoc_browse_get_owner(const db_adhoc_browse *browser);
db_adhoc_sockets_changed_fn db_adhoc_browse_get_sockets_changed_callback(const db_adhoc_browse *browser);
void db_adhoc_browse_set_accept_zero_port(db_adhoc_browse *browser, int accept);
void db_adhoc_browse_set_clock(db_adhoc_browse *browser, db_adhoc_clock_fn clock, void *context);

unsigned db_adhoc_browse_get_num_networks(const db_adhoc_browse *browser);
// The interface index of network (learned or configured); 0 when unknown.
uint32_t db_adhoc_browse_get_interface_index(const db_adhoc_browse *browser, unsigned network);
int db_adhoc_browse_get_accept_localhost(const db_adhoc_browse *browser);
const db_browse_config *db_adhoc_browse_get_config(const db_adhoc_browse *browser);
db_browse_tree *db_adhoc_browse_get_tree(const db_adhoc_browse *browser);
aud_env *db_adhoc_browse_get_env(const db_adhoc_browse *browser);
unsigned db_adhoc_browse_get_active_resolves(const db_adhoc_browse *browser);
unsigned db_adhoc_browse_get_queued_resolves(const db_adhoc_browse *browser);

// ---- Select-loop driving ----

aud_error db_adhoc_browse_get_fdsets(db_adhoc_browse *browser, db_fdset *read_set);
// One processing pass over the ready descriptors of read_set (may be null
// for a pass that only handles time-outs). next (may be null) is lowered to
// the earliest resolve deadline; {0, 0} means unset.
aud_error db_adhoc_browse_process_fdset(db_adhoc_browse *browser, const db_fdset *read_set, aud_utime *next);

// ---- Resolves ----

// Queues a resolve of name for row on network; 6 without memory.
aud_error db_adhoc_browse_acquire_resolve(db_adhoc_browse *browser, unsigned network, unsigned row,
                                          const char *name);
// Starts queued resolves while fewer than the maximum are active.
aud_error db_resolve_resolve(db_adhoc_browse *browser);
// Type bits among those of rows 0..5 for which a resolve of name is queued
// or active on any network.
uint32_t db_adhoc_browse_is_resolving(const db_adhoc_browse *browser, const char *name, uint32_t types);

// The resolve record as the resolved callbacks see it.
db_adhoc_browse *db_adhoc_resolve_get_browser(const db_adhoc_resolve *record);
unsigned db_adhoc_resolve_get_network(const db_adhoc_resolve *record);
const char *db_adhoc_resolve_get_name(const db_adhoc_resolve *record);

// ---- Reconfirmation, re-resolution and one-shot queries ----

aud_error db_adhoc_browse_reconfirm(db_adhoc_browse *browser, const char *instance, const char *short_type, int tcp,
                                    uint32_t interface_index);
aud_error db_adhoc_browse_reconfirm_device(db_adhoc_browse *browser, const struct db_browse_device *device,
                                           uint32_t types, int with_channels);
aud_error db_adhoc_browse_reconfirm_channel(db_adhoc_browse *browser, const struct db_browse_channel *channel,
                                            int with_labels);
aud_error db_adhoc_browse_reconfirm_label(db_adhoc_browse *browser, const struct db_browse_label *label);
aud_error db_adhoc_browse_reresolve_device_on_network(db_adhoc_browse *browser,
                                                      const struct db_browse_device *device, uint32_t types);

// Query kinds.
enum {
    DB_QUERY_MEDIA_DEVICE = 0x1,
    DB_QUERY_CONMON_DEVICE = 0x4
};

aud_error db_adhoc_browse_query(db_adhoc_browse *browser, uint32_t kinds);
aud_error db_adhoc_browse_query_instance(db_adhoc_browse *browser, uint32_t kinds, const char *instance);

#endif
