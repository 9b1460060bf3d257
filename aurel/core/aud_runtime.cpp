// Runtime adapter over an environment's event loop.

#include "aud_runtime.h"

#include <stdlib.h>

namespace {

// Upper bound on the timeout from aud_runtime_get_fdsets. The deadline starts at now + 60 s, and
// the loop can only pull it earlier, so an idle loop still wakes the application once a minute.
const int32_t k_aud_runtime_max_wait_secs = 60;

// Mask of the loop changes the runtime asks to hear about.
const uint32_t k_aud_runtime_change_mask = AUD_EVENT_LOOP_CHANGE_SOCKETS | AUD_EVENT_LOOP_CHANGE_TIMERS;

// Each array is reinterpret_cast to fd_set by aud_runtime_fdset in the header. That cast covers
// the whole fd_set only while the sizes match, so a change to AUD_FDSET_WORDS that breaks this
// stops the build.
static_assert(sizeof(((aud_runtime_fdsets *)nullptr)->read) == sizeof(fd_set),
              "runtime sets must match fd_set");

} // namespace

namespace {

// Maps a set number to its array. An unknown set gives null, which aud_runtime_fdsets_add turns
// into AUD_ERR_INVALIDPARAMETER and aud_runtime_fdsets_is_set into 0.
uint32_t *aud_runtime_fdsets_array(aud_runtime_fdsets *fdsets, int set)
{
    switch (set) {
    case AUD_SOCKET_SET_READ:
        return fdsets->read;
    case AUD_SOCKET_SET_WRITE:
        return fdsets->write;
    case AUD_SOCKET_SET_EXCEPTION:
        return fdsets->except;
    default:
        return nullptr;
    }
}

} // namespace

aud_error aud_runtime_fdsets_add(aud_runtime_fdsets *fdsets, int set, int fd)
{
    uint32_t *bits = fdsets ? aud_runtime_fdsets_array(fdsets, set) : nullptr;
    if (!bits || fd < 0 || fd >= AUD_FDSET_SIZE) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // The descriptor goes into word fd / AUD_FDSET_WORD_BITS at bit fd % AUD_FDSET_WORD_BITS. For
    // example, if AUD_FDSET_WORD_BITS is 32, fd 37 sets bit 5 of word 1.
    bits[fd / AUD_FDSET_WORD_BITS] |= 1u << (fd % AUD_FDSET_WORD_BITS);
    // select() needs the highest descriptor + 1. nfds is only ever raised, so adding fd 3 after fd
    // 10 leaves it at 11.
    if (fd + 1 > fdsets->nfds) {
        fdsets->nfds = fd + 1;
    }
    return AUD_SUCCESS;
}

int aud_runtime_fdsets_is_set(const aud_runtime_fdsets *fdsets, int set, int fd)
{
    // The cast only lets the shared helper be reused; the array it returns is only read here.
    const uint32_t *bits = fdsets ? aud_runtime_fdsets_array(const_cast<aud_runtime_fdsets *>(fdsets), set) : nullptr;
    if (!bits || fd < 0 || fd >= AUD_FDSET_SIZE) {
        return 0;
    }
    return (bits[fd / AUD_FDSET_WORD_BITS] >> (fd % AUD_FDSET_WORD_BITS)) & 1u;
}

// Handle over a borrowed loop. busy refuses nested processing, forwarding gates the change
// callback, and the callback and its context are stored for aud_runtime_on_loop_change.
struct aud_runtime {
    aud_env *env;
    aud_event_loop *loop;
    uint32_t busy;
    uint32_t forwarding;
    aud_runtime_change_callback change_callback;
    void *change_context;
};

aud_error aud_runtime_new(aud_env *env, aud_runtime **out)
{
    if (!env || !out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    // calloc leaves busy and forwarding at 0 and no callback, so change forwarding stays off until
    // aud_runtime_enable_change_callback turns it on.
    aud_runtime *runtime = static_cast<aud_runtime *>(calloc(1, sizeof(aud_runtime)));
    if (!runtime) {
        return AUD_ERR_NOMEMORY;
    }
    // The environment is given a loop when it has none. AUD_ENV_FLAG_OWNS_LOOP tells the
    // environment to free it, so the runtime never frees the loop itself.
    if (!env->loop) {
        aud_error result = aud_event_loop_new(&env->loop);
        if (result != AUD_SUCCESS) {
            // On failure nothing is left behind and *out stays null.
            free(runtime);
            return result;
        }
        env->flags |= AUD_ENV_FLAG_OWNS_LOOP;
    }
    runtime->env = env;
    runtime->loop = env->loop;
    *out = runtime;
    return AUD_SUCCESS;
}

aud_error aud_runtime_free(aud_runtime *runtime)
{
    if (!runtime) {
        return AUD_ERR_NOTINITIALISED;
    }
    // The loop outlives the runtime: it must not call a hook whose context
    // is about to be freed.
    if (runtime->change_callback && runtime->loop) {
        // The hook is cleared only when aud_runtime_set_change_callback installed one with this
        // runtime as its context.
        aud_event_loop_set_change_hook(runtime->loop, nullptr, nullptr, 0);
    }
    free(runtime);
    return AUD_SUCCESS;
}

aud_error aud_runtime_get_fdsets(aud_runtime *runtime, aud_runtime_fdsets *fdsets, aud_utime *timeout)
{
    if (!runtime) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (!runtime->loop) {
        return AUD_ERR_INVALIDSTATE;
    }
    if (fdsets) {
        // Each set shares the one nfds pointer, so the loop raises a single nfds across all three
        // arrays.
        uint32_t *arrays[AUD_SOCKET_SET_COUNT] = {fdsets->read, fdsets->write, fdsets->except};
        for (int set = 0; set < AUD_SOCKET_SET_COUNT; set++) {
            aud_event_loop_fdset fdset = {&fdsets->nfds, arrays[set]};
            aud_error result = aud_event_loop_export_socket_set(runtime->loop, set, &fdset);
            if (result != AUD_SUCCESS) {
                return result;
            }
        }
    }
    if (timeout) {
        aud_utime now;
        aud_error result = aud_utime_now(&now);
        if (result != AUD_SUCCESS) {
            return result;
        }
        // Worked case: now is 100.0 s and the deadline starts at 160.0. A timer due at 100.25
        // lowers it, so the timeout is 0.25 s. A deadline already past gives zero.
        aud_utime max_wait = {k_aud_runtime_max_wait_secs, 0};
        aud_utime deadline = aud_utime_add(now, max_wait);
        result = aud_event_loop_next_deadline(runtime->loop, &deadline);
        if (result != AUD_SUCCESS) {
            return result;
        }
        *timeout = aud_utime_compare(&deadline, &now) > 0 ? aud_utime_sub(deadline, now) : AUD_UTIME_ZERO;
    }
    return AUD_SUCCESS;
}

namespace {

// Deferred calls, timers judged against a fresh clock, then the deferred
// calls those timers queued.
aud_error aud_runtime_run_pending(aud_runtime *runtime)
{
    // Deferred calls run first. Timers are then judged against a fresh clock, because select() may
    // have waited since the last reading. A second pass runs the deferred calls those timers
    // queued.
    aud_error result = aud_event_loop_run_deferred(runtime->loop);
    if (result != AUD_SUCCESS) {
        return result;
    }
    aud_utime now;
    result = aud_utime_now(&now);
    if (result != AUD_SUCCESS) {
        return result;
    }
    result = aud_event_loop_fire_due(runtime->loop, &now);
    if (result != AUD_SUCCESS) {
        return result;
    }
    return aud_event_loop_run_deferred(runtime->loop);
}

} // namespace

aud_error aud_runtime_process_fdsets(aud_runtime *runtime, aud_runtime_fdsets *fdsets)
{
    if (!runtime) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // busy is set for the whole pass, so a callback run from here that calls back into
    // process_fdsets or poll gets AUD_ERR_INVALIDSTATE.
    if (runtime->busy || !runtime->loop) {
        return AUD_ERR_INVALIDSTATE;
    }
    runtime->busy = 1;
    if (fdsets) {
        // The loop looks only at bits of descriptors it registered (all
        // below 1024), so the application's other bits stay as they are.
        uint32_t *arrays[AUD_SOCKET_SET_COUNT] = {fdsets->read, fdsets->write, fdsets->except};
        for (int set = 0; set < AUD_SOCKET_SET_COUNT; set++) {
            aud_event_loop_fdset fdset = {&fdsets->nfds, arrays[set]};
            // Per-set dispatch results are not checked; only the pending-work result is answered.
            aud_event_loop_dispatch_set(runtime->loop, set, &fdset);
        }
        // Closes the dispatch round. It runs only when sets were handed in.
        aud_event_loop_end_dispatch(runtime->loop);
    }
    aud_error result = aud_runtime_run_pending(runtime);
    // busy is cleared on every path out, including a failing run_pending, so the next pass is not
    // refused.
    runtime->busy = 0;
    return result;
}

aud_error aud_runtime_poll(aud_runtime *runtime)
{
    if (!runtime) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (runtime->busy || !runtime->loop) {
        return AUD_ERR_INVALIDSTATE;
    }
    runtime->busy = 1;
    // Pending work runs only when the poll itself succeeded. busy is cleared either way.
    aud_error result = aud_event_loop_poll(runtime->loop, nullptr);
    if (result == AUD_SUCCESS) {
        result = aud_runtime_run_pending(runtime);
    }
    runtime->busy = 0;
    return result;
}

aud_event_loop *aud_runtime_get_event_loop(const aud_runtime *runtime)
{
    return runtime ? runtime->loop : nullptr;
}

int aud_runtime_sockets_changed(const aud_runtime *runtime)
{
    // Null gives 0; otherwise the loop's own changed flag.
    return runtime && aud_event_loop_sockets_changed(runtime->loop) != 0;
}

aud_error aud_runtime_set_change_callback(aud_runtime *runtime, aud_runtime_change_callback callback,
                                          void *context)
{
    if (!runtime) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    runtime->change_callback = callback;
    runtime->change_context = context;
    // The hook gets this runtime as its context. With a null callback the hook is removed and the
    // mask is 0. A stored callback still fires only while forwarding is on.
    return aud_event_loop_set_change_hook(runtime->loop, callback ? aud_runtime_on_loop_change : nullptr,
                                          runtime, callback ? k_aud_runtime_change_mask : 0);
}

aud_error aud_runtime_enable_change_callback(aud_runtime *runtime, int enable)
{
    if (!runtime) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Any non-zero value counts as on.
    runtime->forwarding = enable ? 1 : 0;
    return AUD_SUCCESS;
}

void aud_runtime_on_loop_change(aud_event_loop *, void *context, uint32_t)
{
    aud_runtime *runtime = static_cast<aud_runtime *>(context);
    // The callback is forwarded only when all three hold: a context, forwarding on and a callback
    // set.
    if (runtime && runtime->forwarding && runtime->change_callback) {
        runtime->change_callback(runtime, runtime->change_context);
    }
}
