// Flow handles: what an application holds to read a transmit or receive
// flow of a device. Handles of both directions come from one pool per
// routing container; each points at a flow table entry and counts the
// holders. A table clears the target of every handle into it before its
// entries go away, so a stale handle answers DR_ERR_INVALID_HANDLE rather
// than reading freed memory.

#ifndef DR_FLOW_HANDLE_H
#define DR_FLOW_HANDLE_H

#include <stdint.h>

#include "aud_error.h"

enum dr_flow_handle_type {
    DR_FLOW_HANDLE_FREE = 0,
    DR_FLOW_HANDLE_TX = 1,
    DR_FLOW_HANDLE_RX = 2,
};

typedef struct dr_flow_handle {
    uint16_t type;
    uint16_t refs;
    void *target;  // NULL once released or once its table let go of it
} dr_flow_handle;

// An address entry of a flow, as the handle getters of both directions
// answer it.
typedef struct dr_flow_endpoint {
    uint32_t address;  // network order
    uint16_t port;
} dr_flow_endpoint;

typedef struct dr_flow_handle_pool {
    uint32_t position;
    uint32_t capacity;
    dr_flow_handle *handles;
} dr_flow_handle_pool;

enum {
    // Handles a routing container gives out at once.
    k_dr_flow_handle_pool_capacity = 256,
};

// NULL for capacity 0 or no memory.
dr_flow_handle_pool *dr_flow_handle_pool_new(uint32_t capacity);
// AUD_ERR_INVALIDSTATE while any handle is held; NULL gives AUD_SUCCESS.
aud_error dr_flow_handle_pool_free(dr_flow_handle_pool *pool);
// The container's end: frees the pool even while handles are held (their
// holders outlived the container). NULL is harmless.
void dr_flow_handle_pool_destroy(dr_flow_handle_pool *pool);
// AUD_ERR_INVALIDSTATE while any handle is held, AUD_ERR_INVALIDPARAMETER
// for a capacity below the current one, AUD_ERR_NOMEMORY (old array kept).
aud_error dr_flow_handle_pool_resize(dr_flow_handle_pool *pool, uint32_t capacity);
// 1 while any handle is held.
int dr_flow_handle_pool_in_use(const dr_flow_handle_pool *pool);

// A handle on target, shared with earlier holders of the same target; the
// hint (may be NULL) is a handle the target recorded earlier and is used
// only while it still points there. NULL when the pool is full.
dr_flow_handle *dr_flow_handle_get(dr_flow_handle_pool *pool, void *target, uint16_t type, dr_flow_handle *hint);
// Drops the caller's hold and clears its pointer; DR_ERR_INVALID_HANDLE
// for NULL or a handle nobody holds.
aud_error dr_flow_handle_release(dr_flow_handle **handle);
// Every handle of the type whose target is target stops pointing there.
void dr_flow_handle_pool_forget(dr_flow_handle_pool *pool, const void *target, uint16_t type);
// The target of a live handle of the type, else NULL.
void *dr_flow_handle_target(const dr_flow_handle *handle, uint16_t type);

#endif
