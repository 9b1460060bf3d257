// Timers of the event loop: the set that keeps them in deadline order and
// the pass that fires what is due.
//
// Scheduled timers sit in a binary min-heap ordered by deadline and, for
// equal deadlines, by the order they were scheduled in, which is the order
// they fire in. A firing pass takes due timers off the top one at a time
// and stops at the first that is not due, so a pass costs in proportion to
// what it fires and what its callbacks change, never to the timers still
// waiting.
//
// During a pass, callbacks may reschedule, cancel or free any timer, their
// own included. Nothing they touch is put back into the heap before the
// pass ends: each such timer is parked on one of the pass's two lists and
// settled afterwards, so a timer made or rescheduled due-now from a
// callback fires in the next pass, not in this one.

#include <stdlib.h>
#include <string.h>

#include "aud_list.h"
#include "aud_timers_internal.h"

namespace {

enum aud_timer_state {
    k_timer_scheduled = 0,
    k_timer_pending = 1,      // made scheduled during a firing pass, parked on the pending list
    k_timer_free_pending = 2, // freed at the end of the firing pass
    k_timer_fired_periodic = 3,
    k_timer_rescheduled = 4,
    k_timer_stopped = 5
};

const uint32_t k_timer_flag_reusable = 1u;
const uint32_t k_timer_not_in_heap = UINT32_MAX;
const uint32_t k_timer_heap_initial_capacity = 16;

} // namespace

struct aud_timer_set {
    aud_timer **heap;   // heap[0] is the earliest; the children of i are 2i+1 and 2i+2
    uint32_t count;     // timers in the heap
    uint32_t capacity;  // kept at least at the number of live timers, so that
                        // putting a timer back never needs memory
    uint32_t live;      // timers made on the set and not yet freed
    uint64_t next_order;
    aud_event_loop *hook_target;
    // Both non-null only during a firing pass. Pending: timers made or
    // scheduled anew by callbacks, in the order that happened. Taken: timers
    // the pass took out of the heap, fired or touched by a callback, in the
    // heap's order.
    aud_list *pending;
    aud_list *taken;
};

struct aud_timer {
    aud_timer_set *timer_set;
    aud_timer_callback callback;
    void *context;
    uint32_t flags;
    aud_utime deadline;
    aud_utime period;
    uint32_t state;
    uint32_t heap_index; // k_timer_not_in_heap unless in the heap
    // The heap's key: the deadline the timer was put in with and its turn
    // among equal deadlines. A callback may change the deadline while the
    // timer sits on a pass list; the key keeps its place there.
    aud_utime key_deadline;
    uint64_t order;
    aud_list_node node; // on the pass's pending or taken list
};

// ---- Heap ----

namespace {

aud_timer *aud_timer_of(aud_list_node *node)
{
    return static_cast<aud_timer *>(node->owner);
}

// Deadlines are kept normalised, so the fields compare in order. Inline:
// the heap compares on every step of every pass.
inline bool aud_timer_earlier(const aud_timer *a, const aud_timer *b)
{
    if (a->key_deadline.secs != b->key_deadline.secs) {
        return a->key_deadline.secs < b->key_deadline.secs;
    }
    if (a->key_deadline.usecs != b->key_deadline.usecs) {
        return a->key_deadline.usecs < b->key_deadline.usecs;
    }
    return a->order < b->order;
}

inline bool aud_timer_due(const aud_timer *timer, const aud_utime *now)
{
    return timer->key_deadline.secs < now->secs ||
           (timer->key_deadline.secs == now->secs && timer->key_deadline.usecs <= now->usecs);
}

inline bool aud_timer_in_heap(const aud_timer *timer)
{
    return timer->heap_index != k_timer_not_in_heap;
}

inline void aud_timer_heap_put(aud_timer_set *timer_set, aud_timer *timer, uint32_t index)
{
    timer_set->heap[index] = timer;
    timer->heap_index = index;
}

void aud_timer_heap_up(aud_timer_set *timer_set, uint32_t index)
{
    aud_timer *timer = timer_set->heap[index];
    while (index > 0) {
        uint32_t parent = (index - 1) / 2;
        if (!aud_timer_earlier(timer, timer_set->heap[parent])) {
            break;
        }
        aud_timer_heap_put(timer_set, timer_set->heap[parent], index);
        index = parent;
    }
    aud_timer_heap_put(timer_set, timer, index);
}

void aud_timer_heap_down(aud_timer_set *timer_set, uint32_t index)
{
    aud_timer *timer = timer_set->heap[index];
    for (;;) {
        size_t child = 2 * (size_t)index + 1;
        if (child >= timer_set->count) {
            break;
        }
        if (child + 1 < timer_set->count && aud_timer_earlier(timer_set->heap[child + 1], timer_set->heap[child])) {
            child++;
        }
        if (!aud_timer_earlier(timer_set->heap[child], timer)) {
            break;
        }
        aud_timer_heap_put(timer_set, timer_set->heap[child], index);
        index = (uint32_t)child;
    }
    aud_timer_heap_put(timer_set, timer, index);
}

// Room is there: the capacity never falls below the live timers.
void aud_timer_heap_push(aud_timer_set *timer_set, aud_timer *timer)
{
    timer->key_deadline = timer->deadline;
    timer->order = timer_set->next_order++;
    uint32_t index = timer_set->count++;
    aud_timer_heap_put(timer_set, timer, index);
    aud_timer_heap_up(timer_set, index);
}

void aud_timer_heap_remove(aud_timer_set *timer_set, aud_timer *timer)
{
    uint32_t index = timer->heap_index;
    timer->heap_index = k_timer_not_in_heap;
    uint32_t last = --timer_set->count;
    if (index == last) {
        return;
    }
    aud_timer *moved = timer_set->heap[last];
    aud_timer_heap_put(timer_set, moved, index);
    if (index > 0 && aud_timer_earlier(moved, timer_set->heap[(index - 1) / 2])) {
        aud_timer_heap_up(timer_set, index);
    } else {
        aud_timer_heap_down(timer_set, index);
    }
}

// Makes room in the heap for one more live timer.
bool aud_timer_heap_reserve(aud_timer_set *timer_set)
{
    if (timer_set->live < timer_set->capacity) {
        return true;
    }
    uint32_t capacity = timer_set->capacity ? timer_set->capacity * 2 : k_timer_heap_initial_capacity;
    // On a 32-bit target the byte count can wrap before the count does.
    size_t bytes = (size_t)capacity * sizeof(aud_timer *);
    if (capacity <= timer_set->capacity || bytes / sizeof(aud_timer *) != capacity) {
        return false;
    }
    aud_timer **heap = static_cast<aud_timer **>(realloc(timer_set->heap, bytes));
    if (!heap) {
        return false;
    }
    timer_set->heap = heap;
    timer_set->capacity = capacity;
    return true;
}

} // namespace

// ---- Timer set ----

namespace {

void aud_timer_destroy(aud_timer *timer)
{
    timer->timer_set->live--;
    free(timer);
}

// Puts a timer into the heap, off any pass list. Outside a pass, a timer
// that becomes the earliest is reported to the loop's change hook.
void aud_timer_set_insert(aud_timer_set *timer_set, aud_timer *timer)
{
    aud_list_remove(&timer->node);
    if (aud_timer_in_heap(timer)) {
        aud_timer_heap_remove(timer_set, timer);
    }
    timer->state = k_timer_scheduled;
    aud_timer_heap_push(timer_set, timer);
    if (timer->heap_index == 0 && !timer_set->pending && timer_set->hook_target) {
        aud_event_loop_report_timer_change(timer_set->hook_target);
    }
}

// During a pass: moves a timer out of the heap onto the taken list, where
// the timers stand in the heap's order. Due timers are taken earliest
// first, so the walk back stops at once unless callbacks took later ones.
void aud_timer_set_take(aud_timer_set *timer_set, aud_timer *timer)
{
    aud_timer_heap_remove(timer_set, timer);
    aud_list *taken = timer_set->taken;
    for (aud_list_node *node = taken->tail; node; node = node->prev) {
        if (aud_timer_earlier(aud_timer_of(node), timer)) {
            aud_list_insert_after(node, &timer->node);
            return;
        }
    }
    aud_list_push_front(taken, &timer->node);
}

// Puts a freshly (re)scheduled timer where it belongs; during a firing pass
// the move waits for the end of the pass.
void aud_timer_set_place(aud_timer *timer)
{
    aud_timer_set *timer_set = timer->timer_set;
    if (!timer_set->pending) {
        aud_timer_set_insert(timer_set, timer);
        return;
    }
    if (aud_timer_in_heap(timer)) {
        aud_timer_set_take(timer_set, timer);
    } else if (!timer->node.list) {
        aud_list_push_back(timer_set->pending, &timer->node);
    }
    timer->state = k_timer_rescheduled;
}

// End of a pass: frees, drops or puts back each timer of one pass list.
// A timer found scheduled there means the set went wrong.
void aud_timer_set_settle(aud_timer_set *timer_set, aud_list *list, aud_error *result)
{
    while (list->head) {
        aud_timer *timer = aud_timer_of(list->head);
        aud_list_remove(&timer->node);
        if (timer->state == k_timer_free_pending) {
            aud_timer_destroy(timer);
        } else if (timer->state != k_timer_stopped) {
            if (timer->state == k_timer_scheduled) {
                *result = AUD_ERR_INVALIDSTATE;
            }
            aud_timer_set_insert(timer_set, timer);
        }
    }
}

} // namespace

aud_timer_set *aud_timer_set_new(void)
{
    return static_cast<aud_timer_set *>(calloc(1, sizeof(aud_timer_set)));
}

void aud_timer_set_free(aud_timer_set *timer_set)
{
    if (!timer_set) {
        return;
    }
    for (uint32_t i = 0; i < timer_set->count; i++) {
        free(timer_set->heap[i]);
    }
    free(timer_set->heap);
    free(timer_set);
}

void aud_timer_set_set_hook_target(aud_timer_set *timer_set, aud_event_loop *loop)
{
    timer_set->hook_target = loop;
}

bool aud_timer_set_firing(const aud_timer_set *timer_set)
{
    return timer_set->pending != nullptr;
}

const aud_utime *aud_timer_set_earliest(const aud_timer_set *timer_set)
{
    return timer_set->count ? &timer_set->heap[0]->deadline : nullptr;
}

aud_error aud_timer_set_fire_due(aud_timer_set *timer_set, const aud_utime *now_in)
{
    aud_utime now = *now_in;
    aud_utime_normalise(&now);
    aud_list pending;
    aud_list taken;
    aud_list_init(&pending);
    aud_list_init(&taken);
    timer_set->pending = &pending;
    timer_set->taken = &taken;

    // Only the pass itself takes timers off the heap's top; whatever a
    // callback touches leaves the heap, so the top is always the next due.
    while (timer_set->count && aud_timer_due(timer_set->heap[0], &now)) {
        aud_timer *timer = timer_set->heap[0];
        aud_timer_set_take(timer_set, timer);
        // The state is set before the callback so that the callback may
        // reschedule, cancel or free its own timer.
        if (timer->period.secs == 0 && timer->period.usecs == 0) {
            timer->state = (timer->flags & k_timer_flag_reusable) ? k_timer_stopped : k_timer_free_pending;
            timer->callback(0, timer);
        } else {
            timer->state = k_timer_fired_periodic;
            timer->callback(0, timer);
            // A callback that rescheduled, cancelled or freed the timer has
            // already decided its next deadline. The period counts from the
            // pass, not from the old deadline, so a late loop does not fire
            // a burst to catch up.
            if (timer->state == k_timer_fired_periodic) {
                timer->deadline = aud_utime_add(now, timer->period);
            }
        }
    }

    // Timers made or scheduled anew by callbacks go back first, then the
    // taken ones in their old order: equal deadlines keep that order.
    aud_error result = AUD_SUCCESS;
    aud_timer_set_settle(timer_set, &pending, &result);
    aud_timer_set_settle(timer_set, &taken, &result);
    timer_set->pending = nullptr;
    timer_set->taken = nullptr;
    return result;
}

// ---- Timers ----

namespace {

bool aud_utime_is_positive(const aud_utime *t)
{
    return t->secs > 0 || (t->secs == 0 && t->usecs > 0);
}

aud_error aud_timer_alloc(aud_event_loop *loop, aud_timer_callback callback, void *context, aud_timer **out,
                          aud_timer **timer)
{
    aud_timer_set *timer_set = loop ? aud_event_loop_timer_set(loop) : nullptr;
    if (!timer_set || !callback || !out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (!aud_timer_heap_reserve(timer_set)) {
        return AUD_ERR_NOMEMORY;
    }
    *timer = static_cast<aud_timer *>(calloc(1, sizeof(aud_timer)));
    if (!*timer) {
        return AUD_ERR_NOMEMORY;
    }
    timer_set->live++;
    (*timer)->timer_set = timer_set;
    (*timer)->callback = callback;
    (*timer)->context = context;
    (*timer)->state = k_timer_stopped;
    (*timer)->heap_index = k_timer_not_in_heap;
    aud_list_node_init(&(*timer)->node, *timer);
    return AUD_SUCCESS;
}

// (at, normalised, or now) + delay.
aud_error aud_timer_compute_deadline(const aud_utime *at, const aud_utime *delay, aud_utime *deadline)
{
    aud_utime base;
    if (at) {
        base = *at;
        aud_utime_normalise(&base);
    } else {
        aud_error result = aud_utime_now(&base);
        if (result != AUD_SUCCESS) {
            return result;
        }
    }
    *deadline = delay ? aud_utime_add(base, *delay) : base;
    return AUD_SUCCESS;
}

// A scheduled timer made during a firing pass waits on the pending list.
void aud_timer_start_new(aud_timer *timer)
{
    aud_timer_set *timer_set = timer->timer_set;
    if (timer_set->pending) {
        timer->state = k_timer_pending;
        aud_list_push_back(timer_set->pending, &timer->node);
    } else {
        aud_timer_set_insert(timer_set, timer);
    }
}

bool aud_timer_period_valid(const aud_utime *period, aud_utime *normalised)
{
    if (!period) {
        return false;
    }
    *normalised = *period;
    aud_utime_normalise(normalised);
    return aud_utime_is_positive(normalised);
}

// First deadline of a periodic timer: first (normalised), or now + period.
aud_error aud_timer_first_periodic_deadline(const aud_utime *first, const aud_utime *period, aud_utime *deadline)
{
    return first ? aud_timer_compute_deadline(first, nullptr, deadline)
                 : aud_timer_compute_deadline(nullptr, period, deadline);
}

// A scheduled, not reusable timer (period zero for a one-shot timer).
aud_error aud_timer_new_scheduled(aud_event_loop *loop, aud_timer_callback callback, void *context,
                                  aud_timer **out, const aud_utime *deadline, const aud_utime *period)
{
    aud_timer *timer = nullptr;
    aud_error result = aud_timer_alloc(loop, callback, context, out, &timer);
    if (result != AUD_SUCCESS) {
        return result;
    }
    timer->deadline = *deadline;
    timer->period = *period;
    aud_timer_start_new(timer);
    *out = timer;
    return AUD_SUCCESS;
}

void aud_timer_reschedule(aud_timer *timer, const aud_utime *deadline, const aud_utime *period)
{
    timer->deadline = *deadline;
    timer->period = *period;
    aud_timer_set_place(timer);
}

} // namespace

aud_error aud_timer_new(aud_event_loop *loop, aud_timer_callback callback, void *context, aud_timer **out)
{
    aud_timer *timer = nullptr;
    aud_error result = aud_timer_alloc(loop, callback, context, out, &timer);
    if (result != AUD_SUCCESS) {
        return result;
    }
    timer->flags = k_timer_flag_reusable;
    *out = timer;
    return AUD_SUCCESS;
}

aud_error aud_timer_new_oneshot(aud_event_loop *loop, aud_timer_callback callback, const aud_utime *at,
                                const aud_utime *delay, void *context, aud_timer **out)
{
    if (!at && !delay) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_utime deadline;
    aud_error result = aud_timer_compute_deadline(at, delay, &deadline);
    if (result != AUD_SUCCESS) {
        return result;
    }
    return aud_timer_new_scheduled(loop, callback, context, out, &deadline, &AUD_UTIME_ZERO);
}

aud_error aud_timer_new_periodic(aud_event_loop *loop, aud_timer_callback callback, const aud_utime *first,
                                 const aud_utime *period, void *context, aud_timer **out)
{
    aud_utime p;
    if (!aud_timer_period_valid(period, &p)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_utime deadline;
    aud_error result = aud_timer_first_periodic_deadline(first, &p, &deadline);
    if (result != AUD_SUCCESS) {
        return result;
    }
    return aud_timer_new_scheduled(loop, callback, context, out, &deadline, &p);
}

aud_error aud_timer_schedule(aud_timer *timer, const aud_utime *at, const aud_utime *delay)
{
    if (!timer || (!at && !delay)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_utime deadline;
    aud_error result = aud_timer_compute_deadline(at, delay, &deadline);
    if (result != AUD_SUCCESS) {
        return result;
    }
    aud_timer_reschedule(timer, &deadline, &AUD_UTIME_ZERO);
    return AUD_SUCCESS;
}

aud_error aud_timer_schedule_periodic(aud_timer *timer, const aud_utime *first, const aud_utime *period)
{
    aud_utime p;
    if (!timer || !aud_timer_period_valid(period, &p)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_utime deadline;
    aud_error result = aud_timer_first_periodic_deadline(first, &p, &deadline);
    if (result != AUD_SUCCESS) {
        return result;
    }
    aud_timer_reschedule(timer, &deadline, &p);
    return AUD_SUCCESS;
}

aud_error aud_timer_cancel(aud_timer *timer)
{
    if (!timer || !(timer->flags & k_timer_flag_reusable)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_timer_set *timer_set = timer->timer_set;
    if (aud_timer_in_heap(timer)) {
        if (timer_set->pending) {
            aud_timer_set_take(timer_set, timer);
        } else {
            aud_timer_heap_remove(timer_set, timer);
        }
    }
    // On a pass list it stays until the end of the pass drops it.
    timer->state = k_timer_stopped;
    return AUD_SUCCESS;
}

int aud_timer_is_scheduled(const aud_timer *timer)
{
    if (!timer || !(timer->flags & k_timer_flag_reusable)) {
        return 0;
    }
    return timer->state == k_timer_scheduled || timer->state == k_timer_fired_periodic ||
           timer->state == k_timer_rescheduled;
}

aud_error aud_timer_free(aud_timer *timer)
{
    if (!timer) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_timer_set *timer_set = timer->timer_set;
    if (timer_set->pending && (aud_timer_in_heap(timer) || timer->node.list)) {
        // The pass may still hold it (its own callback runs): free it when
        // the pass is over.
        if (aud_timer_in_heap(timer)) {
            aud_timer_set_take(timer_set, timer);
        }
        timer->state = k_timer_free_pending;
        return AUD_SUCCESS;
    }
    if (aud_timer_in_heap(timer)) {
        aud_timer_heap_remove(timer_set, timer);
    }
    aud_list_remove(&timer->node);
    aud_timer_destroy(timer);
    return AUD_SUCCESS;
}

void *aud_timer_get_context(const aud_timer *timer)
{
    return timer ? timer->context : nullptr;
}

const aud_utime *aud_timer_get_deadline(const aud_timer *timer)
{
    if (!timer || timer->state == k_timer_stopped) {
        return nullptr;
    }
    return &timer->deadline;
}

aud_error aud_timer_set_label(aud_timer *, const void *, const char *)
{
    return AUD_SUCCESS;
}
