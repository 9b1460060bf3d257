// Records of the mDNS browser, shared by its core, its advert handlers and
// its reconfirmation and query code. Not for other modules.

#ifndef BROWSE_MDNS_INTERNAL_H
#define BROWSE_MDNS_INTERNAL_H

#include "aud_event_loop.h"
#include "aud_interface.h"
#include "aud_list.h"
#include "aurel_dnssd_compat.h"
#include "browse_mdns.h"

enum {
    // Instance names, with the NUL.
    k_db_adhoc_name_size = 64,
    // Subtype filter text: 17 characters and the NUL.
    k_db_adhoc_subtype_size = 18,
    // A service type with its subtype: 49 characters and the NUL.
    k_db_adhoc_service_type_size = 50,
    // Short host names: 31 characters and the NUL.
    k_db_adhoc_host_size = 32,
    k_db_adhoc_default_max_resolves = 16,
    // Index of the localhost network's presence word beside the
    // configured networks.
    k_db_adhoc_other_network = DB_BROWSE_MAX_NETWORKS
};

struct db_adhoc_resolve {
    db_adhoc_browse *browser;
    int resolving;
    unsigned network;
    unsigned row;  // DB_INDEX_NONE when free
    char name[k_db_adhoc_name_size];
    DNSServiceRef ref;
    int fd;
    aud_list_node node;
    aud_utime deadline;
};

struct db_adhoc_browse {
    aud_env *env;
    aud_event_loop *loop;
    aud_interface localhost;
    int have_localhost;

    unsigned num_networks;
    uint32_t interface_index[DB_BROWSE_MAX_NETWORKS];
    uint32_t network_mask;
    int accept_localhost;
    aud_utime resolve_timeout;
    db_browse_config config;

    int state;
    uint32_t types;
    db_browse_tree *tree;
    char subtype[k_db_adhoc_subtype_size];

    int mode;
    DNSServiceRef shared_ref;
    DNSServiceFlags browse_flags;
    int shared_fd;
    DNSServiceRef browse_refs[DB_INDEX_COUNT];
    int browse_fds[DB_INDEX_COUNT];

    aud_timer *resolve_timer;
    uint32_t deferred_id;
    int deferred_queued;
    db_fdset ready;
    aud_timer *start_timer;
    unsigned type_count;
    unsigned max_resolves;

    aud_list active;
    aud_list queued;
    aud_list free_records;

    int accept_zero_port;
    void *owner;
    db_adhoc_sockets_changed_fn sockets_changed;

    db_adhoc_clock_fn clock;
    void *clock_context;

    aud_utime pass_time;
    aud_error pass_error;
    int pass_sockets_changed;
    int pass_tree_changed;
};

// The interface index a network's resolves and reconfirmations use: the
// configured or learned one, or the localhost one for the localhost
// network; 0 when there is none.
uint32_t db_adhoc_browse_network_interface(const db_adhoc_browse *browser, unsigned network);
// Records a handler's failure as the pass error.
void db_adhoc_browse_set_pass_error(db_adhoc_browse *browser, aud_error error);
// Marks the tree changed for this pass when changed is set.
void db_adhoc_browse_note_changed(db_adhoc_browse *browser, int changed);
// The queued or active resolve of (network, row, name), or null.
db_adhoc_resolve *db_adhoc_browse_find_resolve(const db_adhoc_browse *browser, unsigned network, unsigned row,
                                               const char *name);

// Advert handlers, one pair per row of DB_INDEX_INFOS.
void db_adhoc_browse_media_device_resolved(db_adhoc_resolve *record, const char *host, uint16_t port,
                                           uint16_t txt_length, const unsigned char *txt);
void db_adhoc_browse_media_channel_resolved(db_adhoc_resolve *record, const char *host, uint16_t port,
                                            uint16_t txt_length, const unsigned char *txt);
void db_adhoc_browse_conmon_device_resolved(db_adhoc_resolve *record, const char *host, uint16_t port,
                                            uint16_t txt_length, const unsigned char *txt);
void db_adhoc_browse_safe_mode_device_resolved(db_adhoc_resolve *record, const char *host, uint16_t port,
                                               uint16_t txt_length, const unsigned char *txt);
void db_adhoc_browse_upgrade_mode_device_resolved(db_adhoc_resolve *record, const char *host, uint16_t port,
                                                  uint16_t txt_length, const unsigned char *txt);
void db_adhoc_browse_via_device_resolved(db_adhoc_resolve *record, const char *host, uint16_t port,
                                         uint16_t txt_length, const unsigned char *txt);
void db_adhoc_browse_media_device_lost(db_adhoc_browse *browser, unsigned network, const char *name);
void db_adhoc_browse_media_channel_lost(db_adhoc_browse *browser, unsigned network, const char *name);
void db_adhoc_browse_conmon_device_lost(db_adhoc_browse *browser, unsigned network, const char *name);
void db_adhoc_browse_safe_mode_device_lost(db_adhoc_browse *browser, unsigned network, const char *name);
void db_adhoc_browse_upgrade_mode_device_lost(db_adhoc_browse *browser, unsigned network, const char *name);
void db_adhoc_browse_via_device_lost(db_adhoc_browse *browser, unsigned network, const char *name);

#endif
