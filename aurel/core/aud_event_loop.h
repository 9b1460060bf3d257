// Single-threaded select() event loop of the Aurel API.
//
// A loop carries socket registrations in three sets (READ, WRITE,
// EXCEPTION), timers kept in deadline order, and deferred calls that run
// after each dispatch. It either runs itself (aud_event_loop_run_once) or
// is driven from an application's own select() loop through aud_runtime.
// Nothing here is thread-safe: every callback runs on the driving thread.
//
// Ownership: the environment that owns a loop frees it with
// aud_event_loop_free, which also frees every registration and timer still
// on it and runs the deferred calls still queued with cause
// AUD_DEFER_CAUSE_TEARDOWN.
//
// Descriptors live in 1024-bit select() sets; a descriptor outside 0..1023
// is refused at registration with AUD_ERR_INVALIDPARAMETER.

#ifndef AUD_EVENT_LOOP_H
#define AUD_EVENT_LOOP_H

#include <stdint.h>

#include "aud_error.h"
#include "aud_utime.h"

typedef struct aud_event_loop aud_event_loop;
typedef struct aud_timer aud_timer;
// Per-pass statistics are not collected; pass null where one is asked for.
typedef struct aud_event_loop_stats aud_event_loop_stats;

// Descriptors one select() set can hold, and its size in 32-bit words
// (bit d%32 of word d/32, the layout of the platform's fd_set).
#define AUD_FDSET_SIZE 1024
#define AUD_FDSET_WORD_BITS 32
#define AUD_FDSET_WORDS (AUD_FDSET_SIZE / AUD_FDSET_WORD_BITS)

enum aud_socket_set {
    AUD_SOCKET_SET_READ = 0,
    AUD_SOCKET_SET_WRITE = 1,
    AUD_SOCKET_SET_EXCEPTION = 2,
    AUD_SOCKET_SET_COUNT = 3
};

enum aud_socket_mode {
    AUD_SOCKET_MODE_DONT_CARE = 0,
    AUD_SOCKET_MODE_MUST_EXIST = 1,
    AUD_SOCKET_MODE_MUST_NOT_EXIST = 2
};

// Mask bits of the change hook.
enum aud_event_loop_change {
    AUD_EVENT_LOOP_CHANGE_SOCKETS = 2,
    AUD_EVENT_LOOP_CHANGE_TIMERS = 4
};

// Cause handed to deferred calls: run after a pass, or at loop teardown.
enum aud_defer_cause {
    AUD_DEFER_CAUSE_RUN = 0,
    AUD_DEFER_CAUSE_TEARDOWN = 1
};

// Socket callback; cause is always 0 and the result is ignored.
typedef aud_error (*aud_socket_callback)(int cause, int fd, int set, void *context);
// Timer callback; cause is always 0.
typedef void (*aud_timer_callback)(int cause, aud_timer *timer);
// Deferred call; id is the one aud_event_loop_defer returned.
typedef void (*aud_deferred_callback)(int cause, aud_event_loop *loop, uint32_t id, void *context);
typedef void (*aud_event_loop_change_hook)(aud_event_loop *loop, void *context, uint32_t mask);

// ---- Loop ----

// AUD_ERR_NOMEMORY leaves *loop null.
aud_error aud_event_loop_new(aud_event_loop **loop);

// AUD_ERR_INVALIDPARAMETER for null; AUD_ERR_INVALIDSTATE while the loop
// runs or dispatches.
aud_error aud_event_loop_free(aud_event_loop *loop);

// One pass: fire due timers, wait for descriptors until the next deadline
// (timeout, or 60 s when null), dispatch, run deferred calls. Answers
// AUD_ERR_INVALIDSTATE when called from a callback of the same loop.
aud_error aud_event_loop_run_once(aud_event_loop *loop, const aud_utime *timeout, aud_event_loop_stats *stats);

// Adds, replaces or (callback null) removes the registration of fd in set.
// AUD_ERR_NOTFOUND for MUST_EXIST on a missing registration,
// AUD_ERR_ALREADY for MUST_NOT_EXIST on a live one; removing a missing
// registration answers 0.
aud_error aud_event_loop_set_socket_callback(aud_event_loop *loop, int fd, int set,
                                             aud_socket_callback callback, void *context, int mode);

// "READ", "WRITE", "EXCEPTION" / "DONT_CARE", "MUST_EXIST",
// "MUST_NOT_EXIST"; "???" for any other value.
const char *aud_socket_set_name(int set);
const char *aud_socket_mode_name(int mode);

// Queues callback to run after the next dispatch; *id (when id is not
// null) receives an id for aud_event_loop_cancel_deferred.
aud_error aud_event_loop_defer(aud_event_loop *loop, uint32_t *id, aud_deferred_callback callback, void *context);

// Skips a queued call when id, callback and context all still match;
// AUD_ERR_NOTFOUND otherwise.
aud_error aud_event_loop_cancel_deferred(aud_event_loop *loop, uint32_t id, aud_deferred_callback callback,
                                         void *context);

// Installs a hook told (mask AUD_EVENT_LOOP_CHANGE_TIMERS) when a new timer
// becomes the earliest one outside a pass. Null context or zero mask clears
// it. Socket changes are not reported.
aud_error aud_event_loop_set_change_hook(aud_event_loop *loop, aud_event_loop_change_hook hook, void *context,
                                         uint32_t mask);

// ---- Timers ----

// A reusable timer, stopped until scheduled; freed only by aud_timer_free.
aud_error aud_timer_new(aud_event_loop *loop, aud_timer_callback callback, void *context, aud_timer **timer);

// A timer due at (at, or now) + delay (either may be null, not both). It
// frees itself after firing unless its callback schedules it again.
aud_error aud_timer_new_oneshot(aud_event_loop *loop, aud_timer_callback callback, const aud_utime *at,
                                const aud_utime *delay, void *context, aud_timer **timer);

// A timer firing first at first (or now + period), then every period
// counted from the pass that fired it; stays until aud_timer_free.
aud_error aud_timer_new_periodic(aud_event_loop *loop, aud_timer_callback callback, const aud_utime *first,
                                 const aud_utime *period, void *context, aud_timer **timer);

// (Re)schedule once at (at, or now) + delay; clears any period.
aud_error aud_timer_schedule(aud_timer *timer, const aud_utime *at, const aud_utime *delay);

// (Re)schedule periodically; period must be positive.
aud_error aud_timer_schedule_periodic(aud_timer *timer, const aud_utime *first, const aud_utime *period);

// Stops a reusable timer; AUD_ERR_INVALIDPARAMETER for other timers.
aud_error aud_timer_cancel(aud_timer *timer);

// 1 when a reusable timer is scheduled, else 0.
int aud_timer_is_scheduled(const aud_timer *timer);

// Frees a timer; safe from its own callback (freed at the end of the pass).
aud_error aud_timer_free(aud_timer *timer);

void *aud_timer_get_context(const aud_timer *timer);

// The timer's absolute deadline; null when the timer is stopped.
const aud_utime *aud_timer_get_deadline(const aud_timer *timer);

aud_error aud_timer_set_label(aud_timer *timer, const void *owner, const char *label);

// ---- Operations for the runtime adapter ----
// Each answers AUD_ERR_INVALIDSTATE while the change hook runs.

// A caller's select() set: its nfds and its AUD_FDSET_WORDS words.
typedef struct aud_event_loop_fdset {
    int32_t *nfds;
    uint32_t *bits;
} aud_event_loop_fdset;

// ORs the set's registered descriptors into fdset and raises its nfds;
// clears the changed-sets mask.
aud_error aud_event_loop_export_socket_set(aud_event_loop *loop, int set, const aud_event_loop_fdset *fdset);

// Calls the callbacks of registrations whose descriptor is ready in fdset,
// clearing each dispatched bit there; other bits are left alone.
aud_error aud_event_loop_dispatch_set(aud_event_loop *loop, int set, const aud_event_loop_fdset *fdset);

// Settles registrations changed during dispatch.
aud_error aud_event_loop_end_dispatch(aud_event_loop *loop);

// Lowers *deadline to the earliest timer; AUD_UTIME_ZERO when deferred
// calls wait.
aud_error aud_event_loop_next_deadline(aud_event_loop *loop, aud_utime *deadline);

aud_error aud_event_loop_fire_due(aud_event_loop *loop, const aud_utime *now);
aud_error aud_event_loop_run_deferred(aud_event_loop *loop);

// One zero-timeout select() over the loop's descriptors, with dispatch.
aud_error aud_event_loop_poll(aud_event_loop *loop, aud_event_loop_stats *stats);

// Bit per socket set whose registrations changed since the last export.
uint32_t aud_event_loop_sockets_changed(const aud_event_loop *loop);

#endif
