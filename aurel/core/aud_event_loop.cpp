// select() event loop: socket registrations, deferred calls and the pass
// that drives them and the timers (aud_timers.cpp).

#include "aud_event_loop.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

#include "aud_list.h"
#include "aud_timers_internal.h"

// ---- Records ----

namespace {

// A registration's state lets a dispatch walk go on while callbacks add or remove registrations:
// nodes are only marked during the walk, and aud_socket_sets_sweep later turns added into active
// and frees removing ones, so no node the walk still holds is freed.
enum aud_registration_state {
    k_registration_active = 0,
    k_registration_added = 1,   // added during dispatch: first called next pass
    k_registration_removing = 2 // removed during dispatch: freed by the sweep
};

// Used when aud_event_loop_run_once gets a null timeout: the deadline starts at now + 60 s and is
// then lowered by timers or waiting deferred calls.
const int32_t k_aud_event_loop_default_wait_secs = 60;
// Recorded in both arrays by aud_deferred_queue_init, but no items are allocated until the first
// aud_event_loop_defer reserves room.
const uint32_t k_deferred_initial_capacity = 16;
// Marks an id as coming from arrays[1]; the low bits hold index + 1, so 0 is never an id. Example:
// index 5 in arrays[1] gives 0x80000006.
const uint32_t k_deferred_second_array_bit = 0x80000000u;
// Ids carry the index in 31 bits; keep well clear of that.
const uint32_t k_deferred_max_capacity = 0x40000000u;

// Indexed directly by set and mode values; the name functions check the range first.
const char *const k_socket_set_names[AUD_SOCKET_SET_COUNT] = {"READ", "WRITE", "EXCEPTION"};
const char *const k_socket_mode_names[] = {"DONT_CARE", "MUST_EXIST", "MUST_NOT_EXIST"};
const char k_unknown_name[] = "???";

// The socket bits are copied into fd_set with memcpy and fd_set is read back as uint32_t words, so
// both layouts must be the same size.
static_assert(sizeof(fd_set) == AUD_FDSET_WORDS * sizeof(uint32_t), "fd_set must hold 1024 descriptors");

} // namespace

struct aud_socket_sets;

// One per descriptor per set: aud_event_loop_set_socket_callback reuses an existing one. The
// node's owner points back to the registration.
struct aud_socket_registration {
    aud_socket_sets *sets;
    int32_t fd;
    uint32_t set;
    uint32_t state;
    aud_socket_callback callback;
    void *context;
    aud_list_node node;
};

// bits has a descriptor's bit set from registration until the registration is destroyed, including
// while it is marked removing. Example for nfds: registering fd 9 and removing it leaves nfds at
// 10.
struct aud_socket_set_record {
    aud_list registrations; // in registration order
    int32_t nfds;           // highest descriptor ever registered + 1; never decreases
    uint32_t bits[AUD_FDSET_WORDS];
};

// dispatching is set while a walk runs; changed, dispatched and sweep hold one bit per set (1 <<
// set): changed since the last export, called during the current pass, and holding added or
// removing registrations.
struct aud_socket_sets {
    aud_event_loop *owner;
    aud_socket_set_record set[AUD_SOCKET_SET_COUNT];
    uint32_t dispatching;
    uint8_t changed;
    uint8_t dispatched;
    uint8_t sweep;
};

// A null callback marks a slot that was cancelled or has already run.
struct aud_deferred_item {
    aud_deferred_callback callback;
    void *context;
};

// count is the next free index; capacity may be recorded before items is allocated.
struct aud_deferred_array {
    aud_deferred_item *items;
    uint32_t capacity;
    uint32_t count;
};

// Two arrays take turns: receiving collects new calls while the other one is run, so calls queued
// by a running callback wait for the next run. running is set for the whole run.
struct aud_deferred_queue {
    aud_deferred_array arrays[2];
    aud_deferred_array *receiving;
    aud_deferred_array *other;
    uint32_t running;
};

// running is set by run_once, poll and free; in_hook is set while the change hook runs. Both feed
// aud_event_loop_in_pass.
struct aud_event_loop {
    aud_timer_set *timers;
    aud_socket_sets *sockets;
    aud_deferred_queue deferred;
    uint32_t running;
    aud_event_loop_change_hook hook;
    void *hook_context;
    uint32_t hook_mask;
    uint32_t in_hook;
};

// ---- Small helpers ----

namespace {

// The bits arrays hold AUD_FDSET_WORDS words, so only 0..1023 can be stored.
bool aud_fd_in_range(int fd)
{
    return fd >= 0 && fd < AUD_FDSET_SIZE;
}

// Word fd / 32, bit fd % 32. Example: fd 37 is bit 5 of word 1.
bool aud_bit_test(const uint32_t *bits, int fd)
{
    return (bits[fd / AUD_FDSET_WORD_BITS] >> (fd % AUD_FDSET_WORD_BITS)) & 1u;
}

void aud_bit_set(uint32_t *bits, int fd)
{
    bits[fd / AUD_FDSET_WORD_BITS] |= 1u << (fd % AUD_FDSET_WORD_BITS);
}

void aud_bit_clear(uint32_t *bits, int fd)
{
    bits[fd / AUD_FDSET_WORD_BITS] &= ~(1u << (fd % AUD_FDSET_WORD_BITS));
}

// True while any part of a pass runs: a nested pass would reuse the pending
// list, the deferred arrays or the dispatch walk under the outer one.
bool aud_event_loop_in_pass(const aud_event_loop *loop)
{
    return loop->running || loop->in_hook || (loop->sockets && loop->sockets->dispatching) ||
           (loop->timers && aud_timer_set_firing(loop->timers)) || loop->deferred.running;
}

// aud_list_node_init stores the registration as the node's owner, so the cast gives back the
// record.
aud_socket_registration *aud_registration_of(aud_list_node *node)
{
    return static_cast<aud_socket_registration *>(node->owner);
}

} // namespace

// ---- Deferred queue ----

namespace {

// Zeroing leaves items null and counts 0; the seeded capacity makes the first allocation at least
// 16 items.
void aud_deferred_queue_init(aud_deferred_queue *queue)
{
    memset(queue, 0, sizeof(*queue));
    queue->arrays[0].capacity = k_deferred_initial_capacity;
    queue->arrays[1].capacity = k_deferred_initial_capacity;
    queue->receiving = &queue->arrays[0];
    queue->other = &queue->arrays[1];
}

// Example: index 2 in arrays[0] gives id 3.
uint32_t aud_deferred_id(const aud_deferred_queue *queue, const aud_deferred_array *array, uint32_t index)
{
    uint32_t id = index + 1;
    if (array == &queue->arrays[1]) {
        id |= k_deferred_second_array_bit;
    }
    return id;
}

// The first allocation takes the larger of the two capacities, so an array catches up with one
// that grew earlier (other at 64 gives 64). A full array doubles; at 0x40000000 it refuses. Only
// the receiving array is reserved, and it is never the one being run, so realloc cannot move items
// under the run.
aud_error aud_deferred_array_reserve(aud_deferred_array *array, const aud_deferred_array *other)
{
    if (!array->items) {
        uint32_t capacity = array->capacity > other->capacity ? array->capacity : other->capacity;
        aud_deferred_item *items = static_cast<aud_deferred_item *>(calloc(capacity, sizeof(*items)));
        if (!items) {
            return AUD_ERR_NOMEMORY;
        }
        array->items = items;
        array->capacity = capacity;
        return AUD_SUCCESS;
    }
    if (array->count < array->capacity) {
        return AUD_SUCCESS;
    }
    if (array->capacity >= k_deferred_max_capacity) {
        return AUD_ERR_NOMEMORY;
    }
    uint32_t capacity = array->capacity * 2;
    aud_deferred_item *items = static_cast<aud_deferred_item *>(realloc(array->items, capacity * sizeof(*items)));
    if (!items) {
        return AUD_ERR_NOMEMORY;
    }
    // The new tail is zeroed so slots past count have null callbacks.
    memset(items + array->capacity, 0, (capacity - array->capacity) * sizeof(*items));
    array->items = items;
    array->capacity = capacity;
    return AUD_SUCCESS;
}

// Runs the calls queued so far; calls they queue go to the other array and
// wait for a later run.
void aud_deferred_queue_run(aud_event_loop *loop, int cause)
{
    aud_deferred_queue *queue = &loop->deferred;
    if (queue->receiving->count == 0) {
        return;
    }
    // Swapping before the run sends calls queued by callbacks into the other array; setting
    // running makes any nested pass refuse with AUD_ERR_INVALIDSTATE.
    aud_deferred_array *filled = queue->receiving;
    queue->receiving = queue->other;
    queue->other = filled;
    queue->running = 1;
    for (uint32_t i = 0; i < filled->count; i++) {
        aud_deferred_item *item = &filled->items[i];
        // A call cancelled during the run, even one later in this array, is skipped here because
        // cancellation nulls its slot.
        if (item->callback) {
            aud_deferred_callback callback = item->callback;
            void *context = item->context;
            callback(cause, loop, aud_deferred_id(queue, filled, i), context);
            // The array never moves while it runs: new calls grow the other one.
            item->callback = nullptr;
            item->context = nullptr;
        }
    }
    // Resetting count makes ids from this run answer AUD_ERR_NOTFOUND to a later cancel; the items
    // stay allocated for reuse.
    filled->count = 0;
    queue->running = 0;
}

// receiving is null only before aud_deferred_queue_init.
bool aud_deferred_queue_waiting(const aud_deferred_queue *queue)
{
    return queue->receiving && queue->receiving->count > 0;
}

} // namespace

// ---- Socket sets ----

namespace {

aud_socket_sets *aud_socket_sets_new(void)
{
    // calloc leaves every bit, nfds and mask at zero.
    aud_socket_sets *sets = static_cast<aud_socket_sets *>(calloc(1, sizeof(aud_socket_sets)));
    if (!sets) {
        return nullptr;
    }
    for (aud_socket_set_record &set : sets->set) {
        aud_list_init(&set.registrations);
    }
    return sets;
}

// Frees registrations in any state; bits are not cleared since the sets go too.
void aud_socket_sets_free(aud_socket_sets *sets)
{
    if (!sets) {
        return;
    }
    for (aud_socket_set_record &set : sets->set) {
        while (set.registrations.head) {
            aud_socket_registration *reg = aud_registration_of(set.registrations.head);
            aud_list_remove(&reg->node);
            free(reg);
        }
    }
    free(sets);
}

// The bit test answers quickly for unregistered descriptors; otherwise the set's list is scanned.
// A match may be a registration marked removing.
aud_socket_registration *aud_socket_sets_find(aud_socket_sets *sets, int set, int fd)
{
    aud_socket_set_record *record = &sets->set[set];
    if (!aud_bit_test(record->bits, fd)) {
        return nullptr;
    }
    for (aud_list_node *node = record->registrations.head; node; node = node->next) {
        aud_socket_registration *reg = aud_registration_of(node);
        if (reg->fd == fd) {
            return reg;
        }
    }
    return nullptr;
}

// Clears the bit before unlinking so find and export stop seeing the descriptor.
void aud_socket_registration_destroy(aud_socket_registration *reg)
{
    aud_bit_clear(reg->sets->set[reg->set].bits, reg->fd);
    aud_list_remove(&reg->node);
    free(reg);
}

// Walks one set in registration order, calling each active registration
// whose descriptor is ready. The next registration is taken before each
// callback; removals during dispatch only mark, so it stays valid.
void aud_socket_sets_dispatch_one(aud_socket_sets *sets, int set, uint32_t *ready)
{
    // Only active registrations are called, so one added during this walk waits for the sweep.
    // Clearing each ready bit before its callback gives at most one call per descriptor per set
    // and leaves the caller's fdset without the dispatched bits.
    aud_socket_set_record *record = &sets->set[set];
    aud_list_node *node = record->registrations.head;
    while (node) {
        aud_list_node *next = node->next;
        aud_socket_registration *reg = aud_registration_of(node);
        if (reg->state == k_registration_active && aud_bit_test(ready, reg->fd)) {
            aud_bit_clear(ready, reg->fd);
            reg->callback(0, reg->fd, set, reg->context);
            sets->dispatched |= (uint8_t)(1u << set);
        }
        node = next;
    }
}

// Resets dispatched, then walks only the sets flagged in sweep: removing registrations are
// destroyed and added ones become active.
void aud_socket_sets_sweep(aud_socket_sets *sets)
{
    sets->dispatched = 0;
    if (!sets->sweep) {
        return;
    }
    for (int set = 0; set < AUD_SOCKET_SET_COUNT; set++) {
        if (!(sets->sweep & (1u << set))) {
            continue;
        }
        aud_list_node *node = sets->set[set].registrations.head;
        while (node) {
            aud_list_node *next = node->next;
            aud_socket_registration *reg = aud_registration_of(node);
            if (reg->state == k_registration_removing) {
                aud_socket_registration_destroy(reg);
            } else if (reg->state == k_registration_added) {
                reg->state = k_registration_active;
            }
            node = next;
        }
    }
    sets->sweep = 0;
}

} // namespace

// ---- Loop ----

aud_error aud_event_loop_new(aud_event_loop **out)
{
    if (!out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    // calloc starts with running, in_hook and the hook cleared.
    aud_event_loop *loop = static_cast<aud_event_loop *>(calloc(1, sizeof(aud_event_loop)));
    if (!loop) {
        return AUD_ERR_NOMEMORY;
    }
    loop->timers = aud_timer_set_new();
    loop->sockets = aud_socket_sets_new();
    // Whichever of the two allocations succeeded is freed along with the loop.
    if (!loop->timers || !loop->sockets) {
        aud_timer_set_free(loop->timers);
        aud_socket_sets_free(loop->sockets);
        free(loop);
        return AUD_ERR_NOMEMORY;
    }
    aud_deferred_queue_init(&loop->deferred);
    *out = loop;
    return AUD_SUCCESS;
}

aud_error aud_event_loop_free(aud_event_loop *loop)
{
    if (!loop) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Refused from inside any callback of this loop, since the pass still uses the structures.
    if (aud_event_loop_in_pass(loop)) {
        return AUD_ERR_INVALIDSTATE;
    }
    // Running stays set through teardown so that the deferred calls below
    // cannot start a pass or free the loop a second time.
    loop->running = 1;
    // Timers and sockets go first; during the teardown calls below timers and sockets are null, so
    // socket registration answers AUD_ERR_INVALIDSTATE while aud_event_loop_defer still queues.
    aud_timer_set_free(loop->timers);
    loop->timers = nullptr;
    aud_socket_sets_free(loop->sockets);
    loop->sockets = nullptr;
    // Repeats because teardown callbacks may queue further calls into the other array.
    while (aud_deferred_queue_waiting(&loop->deferred)) {
        aud_deferred_queue_run(loop, AUD_DEFER_CAUSE_TEARDOWN);
    }
    free(loop->deferred.arrays[0].items);
    free(loop->deferred.arrays[1].items);
    free(loop);
    return AUD_SUCCESS;
}

namespace {

// Waits on the loop's descriptors until deadline and dispatches them.
aud_error aud_event_loop_wait_and_dispatch(aud_event_loop *loop, const aud_utime *deadline)
{
    // The registered bits are copied because select() overwrites its sets with the ready
    // descriptors; nfds is the largest of the three sets.
    aud_socket_sets *sets = loop->sockets;
    fd_set ready[AUD_SOCKET_SET_COUNT];
    int nfds = 0;
    for (int set = 0; set < AUD_SOCKET_SET_COUNT; set++) {
        memcpy(&ready[set], sets->set[set].bits, sizeof(fd_set));
        if (sets->set[set].nfds > nfds) {
            nfds = sets->set[set].nfds;
        }
    }

    aud_utime now;
    aud_error result = aud_utime_now(&now);
    if (result != AUD_SUCCESS) {
        return result;
    }
    // Example: deadline 5.2 s and now 5.0 s give a 0.2 s timeout; a deadline already passed gives
    // zero.
    aud_utime timeout = AUD_UTIME_ZERO;
    if (aud_utime_compare(deadline, &now) > 0) {
        timeout = aud_utime_sub(*deadline, now);
    }
    // With nothing registered there is nothing to select on, so the wait is a plain sleep and no
    // dispatch or sweep follows.
    if (nfds == 0) {
        return aud_utime_sleep(&timeout);
    }

    struct timeval tv;
    tv.tv_sec = timeout.secs;
    tv.tv_usec = timeout.usecs;
    int count = select(nfds, &ready[AUD_SOCKET_SET_READ], &ready[AUD_SOCKET_SET_WRITE],
                       &ready[AUD_SOCKET_SET_EXCEPTION], &tv);
    // A select() failure returns before dispatch and sweep.
    if (count < 0) {
        return aud_error_from_errno(errno);
    }
    if (count > 0) {
        sets->dispatching = 1;
        for (int set = 0; set < AUD_SOCKET_SET_COUNT; set++) {
            aud_socket_sets_dispatch_one(sets, set, reinterpret_cast<uint32_t *>(&ready[set]));
        }
        sets->dispatching = 0;
    }
    // Runs even when nothing was ready, which also clears dispatched.
    aud_socket_sets_sweep(sets);
    return AUD_SUCCESS;
}

// Only lowers: an earlier timer replaces the deadline, and waiting deferred calls make it zero so
// the wait does not block.
void aud_event_loop_lower_deadline(aud_event_loop *loop, aud_utime *deadline)
{
    const aud_utime *earliest = aud_timer_set_earliest(loop->timers);
    if (earliest && aud_utime_compare(earliest, deadline) < 0) {
        *deadline = *earliest;
    }
    if (aud_deferred_queue_waiting(&loop->deferred)) {
        *deadline = AUD_UTIME_ZERO;
    }
}

} // namespace

aud_error aud_event_loop_run_once(aud_event_loop *loop, const aud_utime *timeout, aud_event_loop_stats *)
{
    if (!loop) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Timeout is normalised before the sign test, so a negative value is caught whatever its form.
    aud_utime wait = {k_aud_event_loop_default_wait_secs, 0};
    if (timeout) {
        wait = *timeout;
        aud_utime_normalise(&wait);
        if (wait.secs < 0 || wait.usecs < 0) {
            return AUD_ERR_INVALIDPARAMETER;
        }
    }
    if (aud_event_loop_in_pass(loop)) {
        return AUD_ERR_INVALIDSTATE;
    }
    loop->running = 1;
    aud_utime now;
    aud_error result = aud_utime_now(&now);
    // Timers fire before the deadline is computed; the deadline still uses the now taken before
    // firing. A timer error does not skip the wait but is the one returned.
    if (result == AUD_SUCCESS) {
        result = aud_timer_set_fire_due(loop->timers, &now);
    }
    aud_utime deadline = aud_utime_add(now, wait);
    aud_event_loop_lower_deadline(loop, &deadline);
    aud_error wait_result = aud_event_loop_wait_and_dispatch(loop, &deadline);
    if (result == AUD_SUCCESS) {
        result = wait_result;
    }
    // Deferred calls run only after a fully successful pass; otherwise they stay queued and the
    // next pass waits zero.
    if (result == AUD_SUCCESS) {
        aud_deferred_queue_run(loop, AUD_DEFER_CAUSE_RUN);
    }
    loop->running = 0;
    return result;
}

aud_error aud_event_loop_set_socket_callback(aud_event_loop *loop, int fd, int set,
                                             aud_socket_callback callback, void *context, int mode)
{
    if (!loop) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // sockets is null once aud_event_loop_free has begun teardown.
    if (loop->in_hook || !loop->sockets) {
        return AUD_ERR_INVALIDSTATE;
    }
    // The sets are fixed 1024-bit select() arrays: a descriptor outside them
    // would be written past their end.
    if (set < 0 || set >= AUD_SOCKET_SET_COUNT || !aud_fd_in_range(fd)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_socket_sets *sets = loop->sockets;
    aud_socket_set_record *record = &sets->set[set];
    uint8_t set_bit = (uint8_t)(1u << set);
    // Three cases follow: a live registration, one marked removing in this dispatch, or none.
    aud_socket_registration *reg = aud_socket_sets_find(sets, set, fd);

    // Any mode but MUST_NOT_EXIST is accepted. A null callback removes: during a walk it is only
    // marked so the walk's held node survives.
    if (reg && reg->state != k_registration_removing) {
        if (mode == AUD_SOCKET_MODE_MUST_NOT_EXIST) {
            return AUD_ERR_ALREADY;
        }
        sets->changed |= set_bit;
        if (callback) {
            reg->callback = callback;
            reg->context = context;
        } else if (sets->dispatching) {
            reg->state = k_registration_removing;
            sets->sweep |= set_bit;
        } else {
            aud_socket_registration_destroy(reg);
        }
        return AUD_SUCCESS;
    }

    if (reg) {
        // Removed earlier in this dispatch: bring it back rather than
        // registering the descriptor twice.
        if (mode == AUD_SOCKET_MODE_MUST_EXIST) {
            return AUD_ERR_NOTFOUND;
        }
        // Removing a registration already marked removing answers success with no change.
        if (!callback) {
            return AUD_SUCCESS;
        }
        sets->changed |= set_bit;
        reg->callback = callback;
        reg->context = context;
        reg->state = k_registration_added;
        sets->sweep |= set_bit;
        return AUD_SUCCESS;
    }

    // Only DONT_CARE and MUST_NOT_EXIST reach here with a callback to add a registration.
    if (mode == AUD_SOCKET_MODE_MUST_EXIST) {
        return AUD_ERR_NOTFOUND;
    }
    if (!callback) {
        return AUD_SUCCESS;
    }
    reg = static_cast<aud_socket_registration *>(calloc(1, sizeof(aud_socket_registration)));
    if (!reg) {
        return AUD_ERR_NOMEMORY;
    }
    reg->sets = sets;
    reg->fd = fd;
    reg->set = (uint32_t)set;
    reg->callback = callback;
    reg->context = context;
    aud_list_node_init(&reg->node, reg);
    sets->changed |= set_bit;
    // Added during a walk, it is not called until the sweep activates it.
    if (sets->dispatching) {
        reg->state = k_registration_added;
        sets->sweep |= set_bit;
    } else {
        reg->state = k_registration_active;
    }
    // Appended so dispatch follows registration order.
    aud_list_push_back(&record->registrations, &reg->node);
    aud_bit_set(record->bits, fd);
    // Example: registering fd 40 in an empty set gives nfds 41.
    if (fd + 1 > record->nfds) {
        record->nfds = fd + 1;
    }
    return AUD_SUCCESS;
}

const char *aud_socket_set_name(int set)
{
    if (set < 0 || set >= AUD_SOCKET_SET_COUNT) {
        return k_unknown_name;
    }
    return k_socket_set_names[set];
}

const char *aud_socket_mode_name(int mode)
{
    if (mode < AUD_SOCKET_MODE_DONT_CARE || mode > AUD_SOCKET_MODE_MUST_NOT_EXIST) {
        return k_unknown_name;
    }
    return k_socket_mode_names[mode];
}

// Calls go to the receiving array; one queued from a running deferred call lands in the array not
// being run and waits for the next run.
aud_error aud_event_loop_defer(aud_event_loop *loop, uint32_t *id, aud_deferred_callback callback, void *context)
{
    if (!loop || !callback) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_deferred_queue *queue = &loop->deferred;
    if (!queue->receiving) {
        return AUD_ERR_NOTINITIALISED;
    }
    aud_deferred_array *array = queue->receiving;
    aud_error result = aud_deferred_array_reserve(array, queue->other);
    if (result != AUD_SUCCESS) {
        return result;
    }
    // The id is computed from this index, so it stays valid until the array's next run resets
    // count.
    uint32_t index = array->count++;
    array->items[index].callback = callback;
    array->items[index].context = context;
    if (id) {
        *id = aud_deferred_id(queue, array, index);
    }
    return AUD_SUCCESS;
}

aud_error aud_event_loop_cancel_deferred(aud_event_loop *loop, uint32_t id, aud_deferred_callback callback,
                                         void *context)
{
    // A null callback is refused so a cleared slot can never match.
    if (!loop || id == 0 || !callback) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_deferred_queue *queue = &loop->deferred;
    if (!queue->receiving) {
        return AUD_ERR_NOTINITIALISED;
    }
    // Example: id 0x80000003 selects arrays[1], index 2.
    aud_deferred_array *array = (id & k_deferred_second_array_bit) ? &queue->arrays[1] : &queue->arrays[0];
    uint32_t index = (id & ~k_deferred_second_array_bit) - 1;
    // index beyond count covers ids already run (count reset) or never issued.
    if (index >= array->count || !array->items) {
        return AUD_ERR_NOTFOUND;
    }
    aud_deferred_item *item = &array->items[index];
    if (item->callback != callback || item->context != context) {
        return AUD_ERR_NOTFOUND;
    }
    item->callback = nullptr;
    item->context = nullptr;
    return AUD_SUCCESS;
}

aud_error aud_event_loop_set_change_hook(aud_event_loop *loop, aud_event_loop_change_hook hook, void *context,
                                         uint32_t mask)
{
    if (!loop) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Any missing part clears the whole hook.
    if (!hook || !context || mask == 0) {
        loop->hook = nullptr;
        loop->hook_context = nullptr;
        loop->hook_mask = 0;
    } else {
        loop->hook = hook;
        loop->hook_context = context;
        loop->hook_mask = mask;
    }
    if (loop->timers) {
        // The timer set gets the loop as its target only when the mask asks for timer changes.
        aud_timer_set_set_hook_target(loop->timers, (loop->hook_mask & AUD_EVENT_LOOP_CHANGE_TIMERS) ? loop : nullptr);
    }
    return AUD_SUCCESS;
}

// ---- For the timers ----

aud_timer_set *aud_event_loop_timer_set(aud_event_loop *loop)
{
    return loop->timers;
}

void aud_event_loop_report_timer_change(aud_event_loop *loop)
{
    // Not reported while the loop runs itself or the hook is already running, so the hook is never
    // re-entered.
    if (!loop->hook || loop->running || loop->in_hook) {
        return;
    }
    // While in_hook is set, the adapter operations and socket registration answer
    // AUD_ERR_INVALIDSTATE.
    loop->in_hook = 1;
    loop->hook(loop, loop->hook_context, AUD_EVENT_LOOP_CHANGE_TIMERS);
    loop->in_hook = 0;
}


// ---- Operations for the runtime adapter ----

aud_error aud_event_loop_export_socket_set(aud_event_loop *loop, int set, const aud_event_loop_fdset *fdset)
{
    if (!loop || !fdset || !fdset->nfds || !fdset->bits || set < 0 || set >= AUD_SOCKET_SET_COUNT) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (loop->in_hook || !loop->sockets) {
        return AUD_ERR_INVALIDSTATE;
    }
    aud_socket_sets *sets = loop->sockets;
    const aud_socket_set_record *record = &sets->set[set];
    // Clears the changed bit of every set, not just this one.
    sets->changed = 0;
    // nfds never exceeds AUD_FDSET_SIZE because registration refuses larger
    // descriptors; only the words it covers are touched.
    int32_t nfds = record->nfds;
    // Words wholly under nfds are copied as they are; the last partial one is masked. Example:
    // nfds 40 copies word 0 whole and word 1 with mask 0xFF. The loop bound keeps remaining
    // between 1 and 31 when masking, so the shift stays below 32.
    for (int word = 0; word * AUD_FDSET_WORD_BITS < nfds && word < AUD_FDSET_WORDS; word++) {
        uint32_t bits = record->bits[word];
        int remaining = nfds - word * AUD_FDSET_WORD_BITS;
        if (remaining < AUD_FDSET_WORD_BITS) {
            bits &= (1u << remaining) - 1u;
        }
        // ORed so descriptors already in the caller's set are kept.
        fdset->bits[word] |= bits;
    }
    if (nfds > *fdset->nfds) {
        *fdset->nfds = nfds;
    }
    return AUD_SUCCESS;
}

// Dispatches without sweeping: registrations marked during it stay in the list, with their bits
// set, until aud_event_loop_end_dispatch.
aud_error aud_event_loop_dispatch_set(aud_event_loop *loop, int set, const aud_event_loop_fdset *fdset)
{
    if (!loop || !fdset || !fdset->bits || set < 0 || set >= AUD_SOCKET_SET_COUNT) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (loop->in_hook || !loop->sockets) {
        return AUD_ERR_INVALIDSTATE;
    }
    // Dispatching from inside a callback of this loop would walk the
    // registrations under the outer walk.
    if (aud_event_loop_in_pass(loop)) {
        return AUD_ERR_INVALIDSTATE;
    }
    aud_socket_sets *sets = loop->sockets;
    sets->dispatching = 1;
    aud_socket_sets_dispatch_one(sets, set, fdset->bits);
    sets->dispatching = 0;
    return AUD_SUCCESS;
}

aud_error aud_event_loop_end_dispatch(aud_event_loop *loop)
{
    if (!loop) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (!loop->sockets || aud_event_loop_in_pass(loop)) {
        return AUD_ERR_INVALIDSTATE;
    }
    aud_socket_sets_sweep(loop->sockets);
    return AUD_SUCCESS;
}

// The caller seeds *deadline; this only lowers it. Allowed from inside callbacks, unlike the other
// adapter operations.
aud_error aud_event_loop_next_deadline(aud_event_loop *loop, aud_utime *deadline)
{
    if (!loop || !deadline) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (loop->in_hook || !loop->timers) {
        return AUD_ERR_INVALIDSTATE;
    }
    aud_event_loop_lower_deadline(loop, deadline);
    return AUD_SUCCESS;
}

aud_error aud_event_loop_fire_due(aud_event_loop *loop, const aud_utime *now)
{
    if (!loop || !now) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (aud_event_loop_in_pass(loop)) {
        return AUD_ERR_INVALIDSTATE;
    }
    // Delegates to the timer set with the caller's time.
    return aud_timer_set_fire_due(loop->timers, now);
}

aud_error aud_event_loop_run_deferred(aud_event_loop *loop)
{
    if (!loop) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (aud_event_loop_in_pass(loop)) {
        return AUD_ERR_INVALIDSTATE;
    }
    // Same run as the tail of aud_event_loop_run_once, with cause RUN.
    aud_deferred_queue_run(loop, AUD_DEFER_CAUSE_RUN);
    return AUD_SUCCESS;
}

aud_error aud_event_loop_poll(aud_event_loop *loop, aud_event_loop_stats *)
{
    if (!loop) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (aud_event_loop_in_pass(loop)) {
        return AUD_ERR_INVALIDSTATE;
    }
    loop->running = 1;
    // A zero deadline makes select() return at once, or a zero sleep with nothing registered;
    // timers and deferred calls are not run here.
    aud_error result = aud_event_loop_wait_and_dispatch(loop, &AUD_UTIME_ZERO);
    loop->running = 0;
    return result;
}

// Bit 1 << set per changed set: READ 1, WRITE 2, EXCEPTION 4. Example: changing a WRITE
// registration sets 2.
uint32_t aud_event_loop_sockets_changed(const aud_event_loop *loop)
{
    if (!loop || !loop->sockets) {
        return 0;
    }
    return loop->sockets->changed;
}
