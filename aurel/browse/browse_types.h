// Values the browse object shares with its source browsers beyond the
// tree's own: the types that take a browse each, the configuration's
// defaults, and the read set of an application's select() loop.

#ifndef BROWSE_TYPES_H
#define BROWSE_TYPES_H

#include <stdint.h>

#include "aud_event_loop.h"
#include "browse_model.h"

enum {
    // Types that count for socket budgets: one browse each.
    DB_BROWSE_TYPES_BROWSED = 0x3f,
    // Networks a configuration names; presence word 2 holds any other one
    // (localhost).
    DB_BROWSE_MAX_NETWORKS = 2
};

// {1 network, learned indexes, all networks, localhost accepted, 30 s}.
void db_browse_config_init(db_browse_config *config);

// The read set of an application's select() loop: highest descriptor + 1
// and AUD_FDSET_SIZE bits. Descriptors outside the set are never entered.
typedef struct db_fdset {
    int32_t nfds;
    uint32_t bits[AUD_FDSET_WORDS];
} db_fdset;

// 0 when fd does not fit the set.
int db_fdset_add(db_fdset *set, int fd);
int db_fdset_is_set(const db_fdset *set, int fd);
void db_fdset_clear(db_fdset *set, int fd);
void db_fdset_zero(db_fdset *set);

// The tree's devices (and their channels), or its sessions, alone;
// notify reports each removal.
void db_browse_clear_devices(db_browse_tree *tree, int notify);
void db_browse_clear_sessions(db_browse_tree *tree, int notify);

#endif
