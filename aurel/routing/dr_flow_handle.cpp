// Flow handle pool.

#include "dr_flow_handle.h"

#include <stdlib.h>

#include "dr_results.h"

// Both allocations are zeroed, so every handle starts FREE, with no target and no holders, and the
// scan position starts at 0. If the handle array cannot be allocated, the pool record is freed and
// nothing leaks.
dr_flow_handle_pool *dr_flow_handle_pool_new(uint32_t capacity)
{
    if (!capacity)
        return NULL;
    dr_flow_handle_pool *pool = (dr_flow_handle_pool *)calloc(1, sizeof(*pool));
    if (!pool)
        return NULL;
    pool->handles = (dr_flow_handle *)calloc(capacity, sizeof(*pool->handles));
    if (!pool->handles) {
        free(pool);
        return NULL;
    }
    pool->capacity = capacity;
    return pool;
}

int dr_flow_handle_pool_in_use(const dr_flow_handle_pool *pool)
{
    // A NULL pool counts as not in use. Every slot is visited, so the cost grows with the
    // capacity.
    for (uint32_t i = 0; pool && i < pool->capacity; i++) {
        if (pool->handles[i].refs)
            return 1;
    }
    return 0;
}

// Unlike dr_flow_handle_pool_destroy, this refuses to free while any slot still has holders.
aud_error dr_flow_handle_pool_free(dr_flow_handle_pool *pool)
{
    if (!pool)
        return AUD_SUCCESS;
    if (dr_flow_handle_pool_in_use(pool))
        return AUD_ERR_INVALIDSTATE;
    free(pool->handles);
    free(pool);
    return AUD_SUCCESS;
}

void dr_flow_handle_pool_destroy(dr_flow_handle_pool *pool)
{
    if (!pool)
        return;
    free(pool->handles);
    free(pool);
}

aud_error dr_flow_handle_pool_resize(dr_flow_handle_pool *pool, uint32_t capacity)
{
    if (!pool)
        return AUD_ERR_INVALIDPARAMETER;
    // Holders point into the array: it may only move while nobody holds one.
    if (dr_flow_handle_pool_in_use(pool))
        return AUD_ERR_INVALIDSTATE;
    if (capacity < pool->capacity)
        return AUD_ERR_INVALIDPARAMETER;
    // The new array is allocated before the old one is freed, so AUD_ERR_NOMEMORY keeps the pool
    // as it was. After success every handle is FREE again and the scan restarts at 0.
    dr_flow_handle *handles = (dr_flow_handle *)calloc(capacity ? capacity : 1, sizeof(*handles));
    if (!handles)
        return AUD_ERR_NOMEMORY;
    free(pool->handles);
    pool->handles = handles;
    pool->capacity = capacity;
    pool->position = 0;
    return AUD_SUCCESS;
}

// The hint is the fast path: it is reused only while it is held and still names the same target
// and type. Otherwise the scan starts at position and wraps once round the pool. It takes
// whichever comes first: a free slot, or a slot already sharing this target and type with room in
// its count. Example: capacity 4, position 2, slots 2 and 3 held for other targets, slot 0 free:
// slot 0 is returned and position is left at 0.
dr_flow_handle *dr_flow_handle_get(dr_flow_handle_pool *pool, void *target, uint16_t type, dr_flow_handle *hint)
{
    if (!pool || !target || type == DR_FLOW_HANDLE_FREE)
        return NULL;
    if (hint && hint->refs && hint->type == type && hint->target == target) {
        hint->refs++;
        return hint;
    }
    for (uint32_t step = 0; step < pool->capacity; step++) {
        dr_flow_handle *handle = &pool->handles[pool->position];
        if (handle->type == DR_FLOW_HANDLE_FREE) {
            handle->type = type;
            handle->target = target;
            handle->refs = 1;
            return handle;
        }
        // The refs limit keeps the count from wrapping; a full slot makes the scan move on
        // instead.
        if (handle->type == type && handle->target == target && handle->refs < UINT16_MAX) {
            handle->refs++;
            return handle;
        }
        pool->position = (pool->position + 1) % pool->capacity;
    }
    return NULL;
}

// When the last holder releases, the slot becomes FREE for reuse. The caller's pointer is cleared
// so a second release through it fails rather than dropping someone else's hold.
aud_error dr_flow_handle_release(dr_flow_handle **handle)
{
    if (!handle || !*handle || (*handle)->refs == 0)
        return DR_ERR_INVALID_HANDLE;
    dr_flow_handle *h = *handle;
    if (--h->refs == 0) {
        h->type = DR_FLOW_HANDLE_FREE;
        h->target = NULL;
    }
    *handle = NULL;
    return AUD_SUCCESS;
}

// Only the target is cleared; type and refs stay, so holders can still release normally. Because
// dr_flow_handle_get requires a non-NULL target, a forgotten slot is never matched again until it
// is freed.
void dr_flow_handle_pool_forget(dr_flow_handle_pool *pool, const void *target, uint16_t type)
{
    for (uint32_t i = 0; pool && target && i < pool->capacity; i++) {
        dr_flow_handle *handle = &pool->handles[i];
        if (handle->type == type && handle->target == target)
            handle->target = NULL;
    }
}

void *dr_flow_handle_target(const dr_flow_handle *handle, uint16_t type)
{
    // A handle of the other direction, or one with no holders, reads as NULL just like a forgotten
    // one.
    if (!handle || handle->type != type || !handle->refs)
        return NULL;
    return handle->target;
}
