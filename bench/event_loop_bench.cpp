// Event loop benchmark: what a timer fire and a socket event cost the
// application that drives the loop, and how late timers fire.
//
// Timers: N reusable timers, each re-armed from its own callback with a
// random delay of 1..20 ms, for a fixed time. Sockets: P socket pairs in a
// ring pass one byte round; each read callback writes it on to the next
// pair. Both run the loop the way an application does, through the
// runtime adapter and its own select().

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

#include "aud_env.h"
#include "aud_event_loop.h"
#include "aud_runtime.h"
#include "aud_utime.h"

namespace {

const int64_t k_ns_per_sec = 1000000000;
const double k_default_seconds = 2.0;
const int k_timer_counts[] = {10, 100, 1000};
const int k_pair_counts[] = {1, 16, 64, 256};
const uint32_t k_min_delay_ms = 1;
const uint32_t k_max_delay_ms = 20;
const uint32_t k_random_seed = 20261212;

// Folds the timespec into a single nanosecond count, e.g. 2 s and 500 ns give 2000000500, so that
// two readings can be subtracted directly.
int64_t bench_clock_ns(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (int64_t)ts.tv_sec * k_ns_per_sec + ts.tv_nsec;
}

// Scales secs by AUD_USECS_PER_SEC and adds usecs, so a timer's deadline can be subtracted from
// the time it fired.
int64_t bench_utime_us(const aud_utime &t)
{
    return (int64_t)t.secs * AUD_USECS_PER_SEC + t.usecs;
}

// Shared by both cases: loop_ns accumulates over every pass of a run and is divided by the event
// count only at the end.
struct bench_app {
    aud_env *env = nullptr;
    aud_runtime *runtime = nullptr;
    int64_t loop_ns = 0; // time spent in the loop's own work, select() left out
};

// On failure the caller still runs bench_app_close, so any member that was not created stays
// nullptr.
bool bench_app_open(bench_app *app)
{
    if (aud_env_new_with_loop(&app->env, nullptr) != AUD_SUCCESS) {
        return false;
    }
    return aud_runtime_new(app->env, &app->runtime) == AUD_SUCCESS;
}

void bench_app_close(bench_app *app)
{
    aud_runtime_free(app->runtime);
    aud_env_free(app->env);
}

// One pass of the application's own select() loop. The monotonic clock is
// read in user space, so timing the loop's part costs little.
bool bench_app_pass(bench_app *app)
{
    aud_runtime_fdsets fds = {};
    aud_utime timeout;
    // Only the runtime calls are timed here; the select() between them is left out of loop_ns.
    int64_t start = bench_clock_ns(CLOCK_MONOTONIC);
    if (aud_runtime_get_fdsets(app->runtime, &fds, &timeout) != AUD_SUCCESS) {
        return false;
    }
    app->loop_ns += bench_clock_ns(CLOCK_MONOTONIC) - start;
    struct timeval tv = {timeout.secs, timeout.usecs};
    int count = select(fds.nfds, aud_runtime_fdset(fds.read), aud_runtime_fdset(fds.write),
                       aud_runtime_fdset(fds.except), &tv);
    // EINTR is tolerated. count is then negative, so processing below gets nullptr, just as it
    // does on a timeout.
    if (count < 0 && errno != EINTR) {
        return false;
    }
    start = bench_clock_ns(CLOCK_MONOTONIC);
    // Fd sets are passed only when select() reported ready descriptors; otherwise the runtime is
    // called with nullptr.
    bool ok = aud_runtime_process_fdsets(app->runtime, count > 0 ? &fds : nullptr) == AUD_SUCCESS;
    app->loop_ns += bench_clock_ns(CLOCK_MONOTONIC) - start;
    return ok;
}

// ---- Timers ----

struct bench_timers {
    // Each case builds a fresh bench_timers, so every timer count draws the same delay sequence
    // from this seed.
    std::mt19937 random{k_random_seed};
    std::uniform_int_distribution<uint32_t> delay_ms{k_min_delay_ms, k_max_delay_ms};
    // One entry per fire, in microseconds past the armed deadline; a negative value means the
    // timer fired early.
    std::vector<int64_t> lateness_us;
    // Set when scheduling fails; the run loop checks it before every pass and stops.
    bool failed = false;
};

struct bench_timer_slot {
    bench_timers *bench;
    aud_timer *timer;
    aud_utime deadline; // the one it was armed for: a stopped timer has none
};

// Arms at an absolute deadline so that the callback knows what it was due.
void bench_timer_arm(bench_timer_slot *slot, const aud_utime &now)
{
    bench_timers *bench = slot->bench;
    // The draw of 1..20 ms is placed in the usecs field as 1000..20000, which stays below one
    // second. For example, a draw of 7 gives {0, 7000}, so the deadline is now plus 7 ms.
    aud_utime delay = {0, (int32_t)(bench->delay_ms(bench->random) * 1000)};
    slot->deadline = aud_utime_add(now, delay);
    if (aud_timer_schedule(slot->timer, &slot->deadline, nullptr) != AUD_SUCCESS) {
        bench->failed = true;
    }
}

// The slot comes from the context given to aud_timer_new. The timer is re-armed from the fire time
// rather than from the old deadline, so lateness does not build up across fires.
void bench_timer_fired(int, aud_timer *timer)
{
    bench_timer_slot *slot = static_cast<bench_timer_slot *>(aud_timer_get_context(timer));
    aud_utime now;
    aud_utime_now(&now);
    slot->bench->lateness_us.push_back(bench_utime_us(now) - bench_utime_us(slot->deadline));
    bench_timer_arm(slot, now);
}

// Takes the element at floor(fraction * (n - 1)). With 1000 values and 0.99, that is index 989.
// nth_element reorders the vector in place, which is why it is passed by pointer. An empty vector
// gives 0.
int64_t bench_percentile(std::vector<int64_t> *values, double fraction)
{
    if (values->empty()) {
        return 0;
    }
    size_t index = (size_t)(fraction * (double)(values->size() - 1));
    std::nth_element(values->begin(), values->begin() + (ptrdiff_t)index, values->end());
    return (*values)[index];
}

bool bench_run_timers(int count, double seconds)
{
    bench_app app;
    if (!bench_app_open(&app)) {
        fprintf(stderr, "timers: cannot open the environment\n");
        bench_app_close(&app);
        return false;
    }
    aud_event_loop *loop = aud_runtime_get_event_loop(app.runtime);
    bench_timers bench;
    // Sized for the most fires possible: each timer waits at least k_min_delay_ms, so 100 timers
    // for 2 s give room for 200000 entries.
    bench.lateness_us.reserve((size_t)((double)count * seconds * 1000.0 / k_min_delay_ms));
    // The vector is never resized, so the &slot pointers handed to the timers as context stay
    // valid.
    std::vector<bench_timer_slot> slots((size_t)count);
    aud_utime now;
    // All timers are armed from the same starting instant.
    aud_utime_now(&now);
    for (auto &slot : slots) {
        slot.bench = &bench;
        if (aud_timer_new(loop, bench_timer_fired, &slot, &slot.timer) != AUD_SUCCESS) {
            fprintf(stderr, "timers: cannot make a timer\n");
            bench_app_close(&app);
            return false;
        }
        bench_timer_arm(&slot, now);
    }
    // The deadline is checked only between passes, so the last pass can run past it by up to one
    // select() timeout.
    int64_t end_ns = bench_clock_ns(CLOCK_MONOTONIC) + (int64_t)(seconds * (double)k_ns_per_sec);
    // This thread's CPU time covers select(), the runtime, the callbacks and the vector pushes
    // together.
    int64_t cpu_start = bench_clock_ns(CLOCK_THREAD_CPUTIME_ID);
    bool ok = true;
    while (ok && !bench.failed && bench_clock_ns(CLOCK_MONOTONIC) < end_ns) {
        ok = bench_app_pass(&app);
    }
    int64_t cpu_ns = bench_clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
    // Freeing the environment frees its loop and every timer on it.
    bench_app_close(&app);
    if (!ok || bench.failed) {
        fprintf(stderr, "timers: the loop failed\n");
        return false;
    }
    size_t fires = bench.lateness_us.size();
    int64_t p50 = bench_percentile(&bench.lateness_us, 0.50);
    int64_t p99 = bench_percentile(&bench.lateness_us, 0.99);
    // Avoids a division by zero when nothing fired; the output then shows the raw totals.
    int64_t per = fires ? (int64_t)fires : 1;
    printf("timers %5d  fires %8zu  cpu ns/fire %6" PRId64 "  loop ns/fire %6" PRId64 "  lateness p50 %5" PRId64
           " us  p99 %5" PRId64 " us\n",
           count, fires, cpu_ns / per, app.loop_ns / per, p50, p99);
    return true;
}

// ---- Sockets ----

struct bench_ring {
    std::vector<int> write_ends; // pair i: write_ends[i] -> read_ends[i]
    std::vector<int> read_ends;
    // Counts bytes read, one per hop of the token around the ring.
    uint64_t events = 0;
    bool failed = false;
};

// The context for each read end. It carries the pair's index so the callback can find the next
// pair's write end.
struct bench_ring_hop {
    bench_ring *ring;
    size_t index;
};

// Reads the single token and writes it to the next pair, wrapping around at the end: with 4 pairs,
// index 3 passes to pair 0. Errors are reported through ring->failed rather than the return value,
// and the run loop checks that flag.
aud_error bench_ring_readable(int, int fd, int, void *context)
{
    bench_ring_hop *hop = static_cast<bench_ring_hop *>(context);
    bench_ring *ring = hop->ring;
    char byte;
    if (read(fd, &byte, 1) != 1) {
        ring->failed = true;
        return AUD_SUCCESS;
    }
    ring->events++;
    size_t next = (hop->index + 1) % ring->write_ends.size();
    if (write(ring->write_ends[next], &byte, 1) != 1) {
        ring->failed = true;
    }
    return AUD_SUCCESS;
}

// Closes both ends of every pair that was created, including those from a setup that failed
// partway.
void bench_ring_close(bench_ring *ring)
{
    for (int fd : ring->write_ends) {
        close(fd);
    }
    for (int fd : ring->read_ends) {
        close(fd);
    }
}

bool bench_run_sockets(int pairs, double seconds)
{
    bench_app app;
    bench_ring ring;
    // Sized before any registration so that each &hops[i] passed as a callback context keeps its
    // address.
    std::vector<bench_ring_hop> hops((size_t)pairs);
    bool ok = bench_app_open(&app);
    // When open fails, loop stays nullptr and the setup loop below never runs, because ok is
    // false.
    aud_event_loop *loop = ok ? aud_runtime_get_event_loop(app.runtime) : nullptr;
    for (int i = 0; ok && i < pairs; i++) {
        int fds[2];
        // fds[0] becomes the write end and fds[1] is watched for reading.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            ok = false;
            break;
        }
        ring.write_ends.push_back(fds[0]);
        ring.read_ends.push_back(fds[1]);
        hops[(size_t)i] = {&ring, (size_t)i};
        ok = aud_event_loop_set_socket_callback(loop, fds[1], AUD_SOCKET_SET_READ, bench_ring_readable,
                                                &hops[(size_t)i], AUD_SOCKET_MODE_MUST_NOT_EXIST) == AUD_SUCCESS;
    }
    if (ok) {
        // One token starts the ring before the loop runs, so the first pass finds read_ends[0]
        // readable.
        const char token = 'x';
        ok = write(ring.write_ends[0], &token, 1) == 1;
    }
    int64_t end_ns = bench_clock_ns(CLOCK_MONOTONIC) + (int64_t)(seconds * (double)k_ns_per_sec);
    int64_t cpu_start = bench_clock_ns(CLOCK_THREAD_CPUTIME_ID);
    while (ok && !ring.failed && bench_clock_ns(CLOCK_MONOTONIC) < end_ns) {
        ok = bench_app_pass(&app);
    }
    int64_t cpu_ns = bench_clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
    bench_app_close(&app);
    bench_ring_close(&ring);
    if (!ok || ring.failed) {
        fprintf(stderr, "sockets: the ring failed\n");
        return false;
    }
    int64_t per = ring.events ? (int64_t)ring.events : 1;
    printf("pairs  %5d  events %8" PRIu64 "  cpu ns/event %6" PRId64 "  loop ns/event %6" PRId64 "\n", pairs,
           ring.events, cpu_ns / per, app.loop_ns / per);
    return true;
}

} // namespace

// Usage: vexa_bench_event_loop [seconds per case, default 2]
int main(int argc, char **argv)
{
    double seconds = k_default_seconds;
    if (argc > 1) {
        seconds = strtod(argv[1], nullptr);
        // The negated comparison also rejects NaN; non-numeric input gives 0 from strtod, which is
        // rejected too.
        if (!(seconds > 0.0)) {
            fprintf(stderr, "usage: %s [seconds per case]\n", argv[0]);
            return 2;
        }
    }
    bool ok = true;
    for (int count : k_timer_counts) {
        // ok is placed after the call so that every case still runs after an earlier one has
        // failed.
        ok = bench_run_timers(count, seconds) && ok;
    }
    for (int pairs : k_pair_counts) {
        ok = bench_run_sockets(pairs, seconds) && ok;
    }
    // Exits with 1 if any case failed, and with 2 for bad usage.
    return ok ? 0 : 1;
}
