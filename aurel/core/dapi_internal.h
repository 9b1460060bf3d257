// Records the dapi object shares with its component table and router; not
// for the client libraries, which use dapi.h.

#ifndef DAPI_INTERNAL_H
#define DAPI_INTERNAL_H

#include <stdbool.h>
#include <stdint.h>

#include "dapi.h"

// What the dapi supplies to its component table; context is the dapi.
typedef struct dapi_component_table_callbacks {
    int (*domain_mode)(void *context);
    dapi_router *(*router)(void *context);
    aud_error (*domain_info)(void *context, aurel_domain_info *out);
    aud_error (*local_address)(void *context, unsigned index, aud_sockaddr *out);
    int (*ddm_state)(void *context);
} dapi_component_table_callbacks;

struct dapi_component_table {
    aud_env *env;
    aud_list components;
    uint16_t id_base;
    uint16_t last_id;
    uint16_t start_id;
    void *context;
    const dapi_component_table_callbacks *callbacks;
    bool notifying;
};

typedef dapi_component_port *(*dapi_router_lookup_fn)(void *context, uint16_t id);
typedef aud_error (*dapi_router_send_fn)(void *context, const uint8_t *bytes, size_t length);

// Sets the table on env (its context becomes the table).
aud_error dapi_components_init(dapi_component_table *table, aud_env *env, void *context,
                               const dapi_component_table_callbacks *callbacks);
// AUD_ERR_INVALIDSTATE while components remain (their records stay theirs).
aud_error dapi_components_end(dapi_component_table *table);
// Ids base + 1 .. base + count - 1; existing components move with the base.
void dapi_components_set_id_range(dapi_component_table *table, uint16_t base, uint16_t count);
// Takes a free id for component and appends it (AUD_ERR_NOMEMORY: none).
aud_error dapi_components_add(dapi_component_table *table, dapi_component *component);
dapi_component *dapi_components_find(const dapi_component_table *table, uint16_t id);

dapi_router *dapi_router_new(uint8_t *buffer, size_t size);
void dapi_router_free(dapi_router *router);
void dapi_router_set_lookup(dapi_router *router, dapi_router_lookup_fn lookup, uint32_t value, void *context);
void dapi_router_set_send(dapi_router *router, dapi_router_send_fn send, void *context);
void dapi_router_set_local_id(dapi_router *router, uint16_t id);

#endif
