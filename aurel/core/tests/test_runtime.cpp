// The runtime adapter driven by a test application's own select() loop,
// with socketpairs and timers, as the serial bridge and the metering
// listener drive it.

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aud_env.h"
#include "aud_event_loop.h"
#include "aud_runtime.h"
#include "socket_pair.h"

namespace {

using Log = std::vector<std::string>;

using vexa::test::SocketPair;

// One callback's record, passed as the void* context to the socket, timer and deferred callbacks
// alike; the shared Log gets the name on each run, so the tests can check order. The action runs
// after logging, and pair, when set, is drained first.
struct Step {
    Step(Log *l, std::string n, std::function<void()> a = nullptr, SocketPair *p = nullptr)
        : log(l), name(std::move(n)), action(std::move(a)), pair(p)
    {
    }
    Log *log;
    std::string name;
    std::function<void()> action;
    SocketPair *pair;
};

// Drains the pair before logging so the descriptor stops being readable; without this, the next
// select() would report it again and the step would be logged once per pass instead of once per
// poke, as the periodic-timer test counts. The result is always AUD_SUCCESS, so the loop never
// sees a callback failure from here.
aud_error step_socket(int, int, int, void *context)
{
    Step *s = static_cast<Step *>(context);
    if (s->pair) {
        s->pair->drain();
    }
    s->log->push_back(s->name);
    if (s->action) {
        s->action();
    }
    return AUD_SUCCESS;
}

// The Step comes from the timer's own context, not from an argument, so whatever context the timer
// was made with must be a Step.
void step_timer(int, aud_timer *timer)
{
    Step *s = static_cast<Step *>(aud_timer_get_context(timer));
    s->log->push_back(s->name);
    if (s->action) {
        s->action();
    }
}

// The "/teardown" suffix marks a deferred call run because its loop is being freed rather than
// dispatched, which the ownership test at the end relies on to tell the two apart.
void step_deferred(int cause, aud_event_loop *, uint32_t, void *context)
{
    Step *s = static_cast<Step *>(context);
    s->log->push_back(s->name + (cause == AUD_DEFER_CAUSE_TEARDOWN ? "/teardown" : ""));
    if (s->action) {
        s->action();
    }
}

// Splits milliseconds into whole seconds and microseconds, e.g. 2500 gives {2, 500000} and 40
// gives {0, 40000}.
aud_utime ms(int milliseconds)
{
    return aud_utime{milliseconds / 1000, (milliseconds % 1000) * 1000};
}

// Widens secs to 64 bits before multiplying, so whole-second counts above about 2147 do not
// overflow int.
int64_t usecs(aud_utime t)
{
    return (int64_t)t.secs * 1000000 + t.usecs;
}

// Each test gets a private environment carrying a loop and a runtime built on it; runtime, loop
// and log are shared by the helpers below, and TearDown frees the runtime before the environment
// it was made from.
class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // AUD_ENV_OPTION_LOOP gives the environment its own loop up front; the ownership test
        // below passes 0 instead and gets none.
        ASSERT_EQ(aud_env_new_private(AUD_ENV_OPTION_LOOP, &env), AUD_SUCCESS);
        ASSERT_EQ(aud_runtime_new(env, &runtime), AUD_SUCCESS);
        loop = aud_runtime_get_event_loop(runtime);
        // The runtime must adopt the environment's existing loop rather than make another.
        ASSERT_EQ(loop, env->loop);
    }
    void TearDown() override
    {
        EXPECT_EQ(aud_runtime_free(runtime), AUD_SUCCESS);
        EXPECT_EQ(aud_env_free(env), AUD_SUCCESS);
    }

    // One pass of the application's loop, following the contract: clear,
    // export, add own descriptor, select, process, then serve the own
    // descriptor if its bit survived.
    struct PassResult {
        // When export fails, appPass returns at once and every later field keeps these defaults.
        aud_error export_result = AUD_SUCCESS;
        aud_utime timeout = {};
        int selected = 0;
        aud_error process_result = AUD_SUCCESS;
        bool own_ready = false;
    };

    // The wait passed to select() is the smaller of the runtime's timeout and max_wait, so an idle
    // runtime's 60-second answer still blocks the test for only 1 second by default. own_fd of -1
    // means the application has no descriptor of its own.
    PassResult appPass(int own_fd = -1, aud_utime max_wait = ms(1000))
    {
        PassResult r;
        // Zeroed on every pass because export only adds bits and raises nfds; it never clears what
        // the caller left there.
        aud_runtime_fdsets fds = {};
        r.export_result = aud_runtime_get_fdsets(runtime, &fds, &r.timeout);
        if (r.export_result != AUD_SUCCESS) {
            return r;
        }
        if (own_fd >= 0) {
            // Added after export, so the helper also raises nfds to cover the application's
            // descriptor.
            EXPECT_EQ(aud_runtime_fdsets_add(&fds, AUD_SOCKET_SET_READ, own_fd), AUD_SUCCESS);
        }
        aud_utime wait = aud_utime_compare(&r.timeout, &max_wait) < 0 ? r.timeout : max_wait;
        struct timeval tv = {wait.secs, wait.usecs};
        r.selected = select(fds.nfds, aud_runtime_fdset(fds.read), aud_runtime_fdset(fds.write),
                            aud_runtime_fdset(fds.except), &tv);
        // Processing runs even when select() returned 0, since timers due by then and deferred
        // calls must still be served.
        EXPECT_GE(r.selected, 0);
        r.process_result = aud_runtime_process_fdsets(runtime, &fds);
        // Read only after processing, because processing clears the bits it dispatched and leaves
        // the application's own.
        if (own_fd >= 0) {
            r.own_ready = aud_runtime_fdsets_is_set(&fds, AUD_SOCKET_SET_READ, own_fd);
        }
        return r;
    }

    // Registers step_socket for reads with the Step as context; the Step must outlive the
    // registration, and out-of-range descriptors are refused with AUD_ERR_INVALIDPARAMETER.
    aud_error watch(int fd, Step &step)
    {
        return aud_event_loop_set_socket_callback(loop, fd, AUD_SOCKET_SET_READ, step_socket, &step,
                                                  AUD_SOCKET_MODE_DONT_CARE);
    }

    aud_env *env = nullptr;
    aud_runtime *runtime = nullptr;
    aud_event_loop *loop = nullptr;
    Log log;
};

// ---- Timeouts ----

TEST_F(RuntimeTest, TimeoutIsSixtySecondsWithNothingToDo)
{
    // The -7 sentinels prove the call writes both fields; a null fdsets pointer exports only the
    // timeout.
    aud_utime timeout = {-7, -7};
    ASSERT_EQ(aud_runtime_get_fdsets(runtime, nullptr, &timeout), AUD_SUCCESS);
    EXPECT_EQ(timeout.secs, 60);
    EXPECT_EQ(timeout.usecs, 0);
}

TEST_F(RuntimeTest, TimeoutIsZeroWhileADeferredCallWaits)
{
    Step d{&log, "d"};
    // A pending deferred call makes the runtime ask for no wait at all, then a null-set process
    // runs it.
    ASSERT_EQ(aud_event_loop_defer(loop, nullptr, step_deferred, &d), AUD_SUCCESS);
    aud_utime timeout = {-7, -7};
    ASSERT_EQ(aud_runtime_get_fdsets(runtime, nullptr, &timeout), AUD_SUCCESS);
    EXPECT_EQ(timeout.secs, 0);
    EXPECT_EQ(timeout.usecs, 0);
    ASSERT_EQ(aud_runtime_process_fdsets(runtime, nullptr), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"d"}));
}

TEST_F(RuntimeTest, TimeoutReachesTheNextTimerWithMicrosecondsCarried)
{
    Step t{&log, "t"};
    aud_timer *timer = nullptr;
    // 2500 ms splits into {2, 500000}; some time passes before the export, so usecs falls a little
    // below 500000 but stays within the 100 ms window checked.
    aud_utime delay = ms(2500);
    ASSERT_EQ(aud_timer_new_oneshot(loop, step_timer, nullptr, &delay, &t, &timer), AUD_SUCCESS);
    aud_utime timeout = {};
    ASSERT_EQ(aud_runtime_get_fdsets(runtime, nullptr, &timeout), AUD_SUCCESS);
    EXPECT_EQ(timeout.secs, 2);
    EXPECT_LE(timeout.usecs, 500000);
    EXPECT_GT(timeout.usecs, 400000);
}

// A reusable timer that has fired, or stopped itself from its callback, no
// longer bounds the wait: otherwise its old deadline would make every later
// pass return at once.
TEST_F(RuntimeTest, StoppedReusableTimersNoLongerBoundTheTimeout)
{
    aud_timer *once = nullptr;
    aud_timer *ticking = nullptr;
    Step once_step{&log, "once"};
    // The periodic timer cancels itself from its own callback, so after its first tick it is
    // stopped but not freed.
    Step ticking_step{&log, "ticking", [&] { EXPECT_EQ(aud_timer_cancel(ticking), AUD_SUCCESS); }};
    ASSERT_EQ(aud_timer_new(loop, step_timer, &once_step, &once), AUD_SUCCESS);
    ASSERT_EQ(aud_timer_new(loop, step_timer, &ticking_step, &ticking), AUD_SUCCESS);
    aud_utime zero = AUD_UTIME_ZERO;
    aud_utime period = ms(1);
    // A zero delay makes the first timer due at once, and the 2 ms sleep outlasts the 1 ms period,
    // so both are due at the next process.
    ASSERT_EQ(aud_timer_schedule(once, nullptr, &zero), AUD_SUCCESS);
    ASSERT_EQ(aud_timer_schedule_periodic(ticking, nullptr, &period), AUD_SUCCESS);
    usleep(2000);
    ASSERT_EQ(aud_runtime_process_fdsets(runtime, nullptr), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"once", "ticking"}));

    aud_utime timeout = {};
    ASSERT_EQ(aud_runtime_get_fdsets(runtime, nullptr, &timeout), AUD_SUCCESS);
    // 60 seconds is the idle answer, so neither the fired timer nor the cancelled one still
    // counts.
    EXPECT_EQ(timeout.secs, 60);
    EXPECT_EQ(timeout.usecs, 0);
    EXPECT_EQ(aud_timer_free(once), AUD_SUCCESS);
    EXPECT_EQ(aud_timer_free(ticking), AUD_SUCCESS);
}

TEST_F(RuntimeTest, PastTimerGivesZeroTimeout)
{
    Step t{&log, "t"};
    aud_timer *timer = nullptr;
    // The third argument is an absolute time and the fourth a delay; a deadline of one second is
    // already past, so the timeout is clamped to zero, never negative.
    aud_utime past = {1, 0};
    ASSERT_EQ(aud_timer_new_oneshot(loop, step_timer, &past, nullptr, &t, &timer), AUD_SUCCESS);
    aud_utime timeout = {-7, -7};
    ASSERT_EQ(aud_runtime_get_fdsets(runtime, nullptr, &timeout), AUD_SUCCESS);
    // Flattening checks that secs and usecs are both zero in one comparison.
    EXPECT_EQ(usecs(timeout), 0);
    ASSERT_EQ(aud_runtime_process_fdsets(runtime, nullptr), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"t"}));
}

// ---- Descriptors ----

TEST_F(RuntimeTest, ProcessClearsDispatchedBitsAndKeepsTheApplicationsOwn)
{
    // The loop watches loop_pair; own_pair belongs to the application and is unknown to the
    // runtime.
    SocketPair loop_pair, own_pair;
    Step s{&log, "loop-socket", nullptr, &loop_pair};
    ASSERT_EQ(watch(loop_pair.fd[0], s), AUD_SUCCESS);
    loop_pair.poke();
    own_pair.poke();

    aud_runtime_fdsets fds = {};
    aud_utime timeout;
    ASSERT_EQ(aud_runtime_get_fdsets(runtime, &fds, &timeout), AUD_SUCCESS);
    // nfds is the highest exported descriptor plus one, the form select() expects.
    EXPECT_EQ(fds.nfds, loop_pair.fd[0] + 1);
    EXPECT_TRUE(aud_runtime_fdsets_is_set(&fds, AUD_SOCKET_SET_READ, loop_pair.fd[0]));
    ASSERT_EQ(aud_runtime_fdsets_add(&fds, AUD_SOCKET_SET_READ, own_pair.fd[0]), AUD_SUCCESS);
    struct timeval tv = {1, 0};
    // Both pairs were poked, so select() reports exactly two readable descriptors.
    ASSERT_EQ(select(fds.nfds, aud_runtime_fdset(fds.read), nullptr, nullptr, &tv), 2);
    ASSERT_EQ(aud_runtime_process_fdsets(runtime, &fds), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"loop-socket"}));
    // The dispatched bit is cleared while the application's bit survives, which is how it learns
    // its own descriptor is ready.
    EXPECT_FALSE(aud_runtime_fdsets_is_set(&fds, AUD_SOCKET_SET_READ, loop_pair.fd[0]));
    EXPECT_TRUE(aud_runtime_fdsets_is_set(&fds, AUD_SOCKET_SET_READ, own_pair.fd[0]));
}

TEST_F(RuntimeTest, ExportAddsToTheCallersSetsWithoutClearing)
{
    SocketPair a;
    Step s{&log, "s"};
    ASSERT_EQ(watch(a.fd[0], s), AUD_SUCCESS);
    // A second registration on the same descriptor for writing, with the same Step, so one fd
    // appears in two sets.
    ASSERT_EQ(aud_event_loop_set_socket_callback(loop, a.fd[0], AUD_SOCKET_SET_WRITE, step_socket, &s, 0),
              AUD_SUCCESS);
    // Registrations raise the changed flag; the export at the end of this test resets it.
    EXPECT_TRUE(aud_runtime_sockets_changed(runtime));

    aud_runtime_fdsets fds = {};
    // Simulates caller state already in the sets: descriptor 999 and nfds 1000, which export must
    // keep.
    fds.nfds = 1000;
    ASSERT_EQ(aud_runtime_fdsets_add(&fds, AUD_SOCKET_SET_READ, 999), AUD_SUCCESS);
    ASSERT_EQ(aud_runtime_get_fdsets(runtime, &fds, nullptr), AUD_SUCCESS);
    EXPECT_EQ(fds.nfds, 1000); // only raised, never lowered
    EXPECT_TRUE(aud_runtime_fdsets_is_set(&fds, AUD_SOCKET_SET_READ, 999));
    EXPECT_TRUE(aud_runtime_fdsets_is_set(&fds, AUD_SOCKET_SET_READ, a.fd[0]));
    EXPECT_TRUE(aud_runtime_fdsets_is_set(&fds, AUD_SOCKET_SET_WRITE, a.fd[0]));
    EXPECT_FALSE(aud_runtime_fdsets_is_set(&fds, AUD_SOCKET_SET_EXCEPTION, a.fd[0]));
    EXPECT_FALSE(aud_runtime_sockets_changed(runtime));
}

// Every array holds 1024 descriptors: neither the application helper nor
// the loop may write a bit outside it.
TEST_F(RuntimeTest, DescriptorsBeyondTheSetsAreRefusedAndNeverTouched)
{
    Step s{&log, "s"};
    aud_runtime_fdsets fds = {};
    // AUD_FDSET_SIZE is one past the last valid descriptor; a negative descriptor, the
    // AUD_SOCKET_SET_COUNT bound, and a null set pointer are all refused, and nfds stays 0.
    EXPECT_EQ(aud_runtime_fdsets_add(&fds, AUD_SOCKET_SET_READ, AUD_FDSET_SIZE), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_runtime_fdsets_add(&fds, AUD_SOCKET_SET_READ, -1), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_runtime_fdsets_add(&fds, AUD_SOCKET_SET_COUNT, 3), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_runtime_fdsets_add(nullptr, AUD_SOCKET_SET_READ, 3), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_runtime_fdsets_is_set(&fds, AUD_SOCKET_SET_READ, AUD_FDSET_SIZE), 0);
    EXPECT_EQ(fds.nfds, 0);

    // The loop applies the same bound when registering, both at the limit and far past it.
    EXPECT_EQ(watch(AUD_FDSET_SIZE, s), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(watch(5000, s), AUD_ERR_INVALIDPARAMETER);
    // The top descriptor of the READ set is its last bit; the arrays after
    // it stay untouched.
    ASSERT_EQ(watch(AUD_FDSET_SIZE - 1, s), AUD_SUCCESS);
    ASSERT_EQ(aud_runtime_get_fdsets(runtime, &fds, nullptr), AUD_SUCCESS);
    // The top descriptor lands in the highest bit of the last 32-bit word, and nfds becomes
    // AUD_FDSET_SIZE, that descriptor plus one.
    EXPECT_EQ(fds.nfds, AUD_FDSET_SIZE);
    EXPECT_EQ(fds.read[AUD_FDSET_WORDS - 1], 0x80000000u);
    for (int w = 0; w < AUD_FDSET_WORDS; w++) {
        EXPECT_EQ(fds.write[w], 0u);
        EXPECT_EQ(fds.except[w], 0u);
    }

    // Dispatching a ready top descriptor clears just its own bit.
    aud_runtime_fdsets ready = {};
    // A hand-built ready set whose write word 0 is all ones despite having no write registrations;
    // processing must leave those bits alone.
    ready.nfds = AUD_FDSET_SIZE;
    ready.read[AUD_FDSET_WORDS - 1] = 0x80000000u;
    ready.write[0] = 0xffffffffu;
    ASSERT_EQ(aud_runtime_process_fdsets(runtime, &ready), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"s"}));
    EXPECT_EQ(ready.read[AUD_FDSET_WORDS - 1], 0u);
    EXPECT_EQ(ready.write[0], 0xffffffffu);
    // Empties the registration on the top descriptor before s leaves scope.
    EXPECT_EQ(aud_event_loop_set_socket_callback(loop, AUD_FDSET_SIZE - 1, 0, nullptr, nullptr, 0), AUD_SUCCESS);
}

// ---- Order of work after select() ----

TEST_F(RuntimeTest, WorkRunsInItsFixedOrderWithinOneProcessCall)
{
    // Expected order within one process: the socket, the deferred call it queued, the timer, then
    // the deferred call the timer queued.
    SocketPair a;
    Step after_socket{&log, "deferred-from-socket"};
    Step after_timer{&log, "deferred-from-timer"};
    Step added{&log, "added-during-dispatch"};
    SocketPair b;
    added.pair = &b;
    Step sock{&log, "socket",
              [&] {
                  EXPECT_EQ(aud_event_loop_defer(loop, nullptr, step_deferred, &after_socket), AUD_SUCCESS);
                  // Registers b during dispatch, even though b is already readable; it must not
                  // run in this same process call.
                  EXPECT_EQ(watch(b.fd[0], added), AUD_SUCCESS);
              },
              &a};
    Step timer{&log, "timer", [&] {
                   EXPECT_EQ(aud_event_loop_defer(loop, nullptr, step_deferred, &after_timer), AUD_SUCCESS);
               }};
    ASSERT_EQ(watch(a.fd[0], sock), AUD_SUCCESS);
    aud_timer *t = nullptr;
    aud_utime zero = AUD_UTIME_ZERO;
    ASSERT_EQ(aud_timer_new_oneshot(loop, step_timer, nullptr, &zero, &timer, &t), AUD_SUCCESS);
    a.poke();
    b.poke();

    // Readable a and a due timer make select() return at once.
    PassResult r = appPass();
    ASSERT_EQ(r.export_result, AUD_SUCCESS);
    EXPECT_EQ(r.process_result, AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"socket", "deferred-from-socket", "timer", "deferred-from-timer"}));

    // The registration added during dispatch was swept to active.
    r = appPass();
    // On the next pass the registration made during dispatch is exported and b's poke is served.
    EXPECT_EQ(log.back(), "added-during-dispatch");
}

TEST_F(RuntimeTest, TimerDueDuringSelectFiresInTheSameProcessCall)
{
    Step t{&log, "timer"};
    aud_timer *timer = nullptr;
    aud_utime delay = ms(40);
    // Timed from before the timer is made: its delay runs from then, however
    // late this thread gets the processor back.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(aud_timer_new_oneshot(loop, step_timer, nullptr, &delay, &t, &timer), AUD_SUCCESS);
    SocketPair idle; // an application descriptor that never becomes ready
    // max_wait of 5000 ms is far above the timer's 40 ms, so the timer alone bounds select(). The
    // idle descriptor keeps select() waiting until it times out, and processing then fires the
    // timer that came due meanwhile.
    PassResult r = appPass(idle.fd[0], ms(5000));
    EXPECT_EQ(r.selected, 0);
    EXPECT_LE(usecs(r.timeout), 40000);
    // At least 30 ms elapsed, showing select() really waited on the timer's timeout instead of
    // returning early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_EQ(log, (Log{"timer"}));
    EXPECT_FALSE(r.own_ready);
}

TEST_F(RuntimeTest, PeriodicTimerAndSocketsOverSeveralApplicationPasses)
{
    SocketPair a, own;
    int ticks = 0;
    Step tick{&log, "tick", [&] { ticks++; }};
    Step sock{&log, "sock", nullptr, &a};
    aud_timer *timer = nullptr;
    // With a 15 ms period, each pass waits at most until the next tick, so eight passes must see
    // at least four ticks.
    aud_utime period = ms(15);
    ASSERT_EQ(aud_timer_new_periodic(loop, step_timer, nullptr, &period, &tick, &timer), AUD_SUCCESS);
    ASSERT_EQ(watch(a.fd[0], sock), AUD_SUCCESS);
    int own_served = 0;
    for (int i = 0; i < 8; i++) {
        // Both pairs are poked only on the fourth pass; step_socket drains a, and the loop drains
        // own, so each is served exactly once.
        if (i == 3) {
            a.poke();
            own.poke();
        }
        PassResult r = appPass(own.fd[0], ms(200));
        ASSERT_EQ(r.export_result, AUD_SUCCESS);
        ASSERT_EQ(r.process_result, AUD_SUCCESS);
        if (r.own_ready) {
            own.drain();
            own_served++;
        }
    }
    EXPECT_GE(ticks, 4);
    EXPECT_EQ(own_served, 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "sock"), 1);
    EXPECT_EQ(aud_timer_free(timer), AUD_SUCCESS);
}

// ---- Re-entry and misuse ----

TEST_F(RuntimeTest, ReentryFromACallbackAnswersInvalidStateAndDoesNothing)
{
    SocketPair a;
    std::vector<aud_error> results;
    Step inner{&log, "inner-deferred"};
    // Each callback tries all four ways back into dispatch; three callbacks times four attempts
    // gives the 12 refusals checked below.
    auto reenter = [&] {
        aud_runtime_fdsets fds = {};
        results.push_back(aud_runtime_process_fdsets(runtime, &fds));
        results.push_back(aud_runtime_process_fdsets(runtime, nullptr));
        results.push_back(aud_runtime_poll(runtime));
        results.push_back(aud_event_loop_run_once(loop, nullptr, nullptr));
    };
    Step sock{&log, "sock", reenter, &a};
    Step timer{&log, "timer", reenter};
    // Also queues a deferred call from inside a deferred call, which must not run in the same
    // deferred round.
    Step deferred{&log, "deferred", [&] {
                      reenter();
                      EXPECT_EQ(aud_event_loop_defer(loop, nullptr, step_deferred, &inner), AUD_SUCCESS);
                  }};
    ASSERT_EQ(watch(a.fd[0], sock), AUD_SUCCESS);
    aud_timer *t = nullptr;
    aud_utime zero = AUD_UTIME_ZERO;
    ASSERT_EQ(aud_timer_new_oneshot(loop, step_timer, nullptr, &zero, &timer, &t), AUD_SUCCESS);
    ASSERT_EQ(aud_event_loop_defer(loop, nullptr, step_deferred, &deferred), AUD_SUCCESS);
    a.poke();
    PassResult r = appPass();
    EXPECT_EQ(r.process_result, AUD_SUCCESS);
    // The deferred call queued before the pass runs before the timers; the
    // one it queued runs after them.
    EXPECT_EQ(log, (Log{"sock", "deferred", "timer", "inner-deferred"}));
    // inner-deferred does not call reenter, so only sock, timer and deferred contribute results.
    EXPECT_EQ(results, std::vector<aud_error>(12, AUD_ERR_INVALIDSTATE));
}

// Counts change notifications and records what an export attempted from inside the notification
// returned.
struct ChangeRecord {
    int calls = 0;
    aud_error export_result = AUD_SUCCESS;
};

// Tries an export from within the change callback; the test expects it refused.
void on_change(aud_runtime *runtime, void *context)
{
    ChangeRecord *c = static_cast<ChangeRecord *>(context);
    c->calls++;
    aud_runtime_fdsets fds = {};
    aud_utime timeout;
    c->export_result = aud_runtime_get_fdsets(runtime, &fds, &timeout);
}

TEST_F(RuntimeTest, ChangeCallbackForwardsTimerChangesAndExportFromItIsRefused)
{
    ChangeRecord change;
    ASSERT_EQ(aud_runtime_set_change_callback(runtime, on_change, &change), AUD_SUCCESS);
    Step t{&log, "t"};
    aud_timer *timer = nullptr;
    aud_utime delay = ms(10000);
    ASSERT_EQ(aud_timer_new_oneshot(loop, step_timer, nullptr, &delay, &t, &timer), AUD_SUCCESS);
    EXPECT_EQ(change.calls, 0); // forwarding is off

    // Once forwarding is enabled, a timer made outside any pass produces exactly one notification.
    ASSERT_EQ(aud_runtime_enable_change_callback(runtime, 1), AUD_SUCCESS);
    aud_utime sooner = ms(5000);
    ASSERT_EQ(aud_timer_new_oneshot(loop, step_timer, nullptr, &sooner, &t, &timer), AUD_SUCCESS);
    EXPECT_EQ(change.calls, 1);
    // Exporting from inside the notification answers AUD_ERR_INVALIDSTATE.
    EXPECT_EQ(change.export_result, AUD_ERR_INVALIDSTATE);

    // Timers made by a firing timer are placed at the end of the pass, which
    // the application is about to follow with an export anyway: no call.
    Step maker{&log, "maker", [&] {
                   aud_utime soonest = ms(1000);
                   EXPECT_EQ(aud_timer_new_oneshot(loop, step_timer, nullptr, &soonest, &t, &timer), AUD_SUCCESS);
               }};
    aud_utime zero = AUD_UTIME_ZERO;
    // Made outside a pass, so this timer counts as a change and brings calls to 2.
    ASSERT_EQ(aud_timer_new_oneshot(loop, step_timer, nullptr, &zero, &maker, &timer), AUD_SUCCESS);
    EXPECT_EQ(change.calls, 2);
    ASSERT_EQ(aud_runtime_process_fdsets(runtime, nullptr), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"maker"}));
    EXPECT_EQ(change.calls, 2);
    aud_utime timeout = {};
    ASSERT_EQ(aud_runtime_get_fdsets(runtime, nullptr, &timeout), AUD_SUCCESS);
    // The 1000 ms timer made by maker now bounds the wait, below the other pending timers.
    EXPECT_LE(timeout.secs, 1);
}

// Freeing the runtime takes its hook off the loop, which lives on.
TEST_F(RuntimeTest, FreedRuntimeLeavesNoHookBehind)
{
    // A second runtime on the same environment shares the existing loop.
    aud_runtime *second = nullptr;
    ASSERT_EQ(aud_runtime_new(env, &second), AUD_SUCCESS);
    EXPECT_EQ(aud_runtime_get_event_loop(second), loop);
    ChangeRecord change;
    ASSERT_EQ(aud_runtime_set_change_callback(second, on_change, &change), AUD_SUCCESS);
    ASSERT_EQ(aud_runtime_enable_change_callback(second, 1), AUD_SUCCESS);
    // Freed before the timer below is made, so its change hook must not run, since it would still
    // point at this stack record.
    ASSERT_EQ(aud_runtime_free(second), AUD_SUCCESS);
    Step t{&log, "t"};
    aud_timer *timer = nullptr;
    aud_utime delay = ms(1000);
    ASSERT_EQ(aud_timer_new_oneshot(loop, step_timer, nullptr, &delay, &t, &timer), AUD_SUCCESS);
    EXPECT_EQ(change.calls, 0);
}

TEST_F(RuntimeTest, PollDispatchesReadyDescriptorsAndPendingWork)
{
    SocketPair a;
    Step d{&log, "deferred"};
    Step sock{&log, "sock", [&] { EXPECT_EQ(aud_event_loop_defer(loop, nullptr, step_deferred, &d), AUD_SUCCESS); },
              &a};
    ASSERT_EQ(watch(a.fd[0], sock), AUD_SUCCESS);
    // With nothing ready, poll dispatches nothing.
    ASSERT_EQ(aud_runtime_poll(runtime), AUD_SUCCESS);
    EXPECT_TRUE(log.empty());
    a.poke();
    ASSERT_EQ(aud_runtime_poll(runtime), AUD_SUCCESS);
    // One poll serves the readable socket and also runs the deferred call it queued.
    EXPECT_EQ(log, (Log{"sock", "deferred"}));
}

TEST(RuntimeArguments, NullArgumentsAreRefused)
{
    aud_runtime *runtime = nullptr;
    // A zeroed environment record, valid as a pointer, so only the null output pointer is at
    // fault.
    aud_env env_record = {};
    EXPECT_EQ(aud_runtime_new(nullptr, &runtime), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_runtime_new(&env_record, nullptr), AUD_ERR_INVALIDPARAMETER);
    // Freeing a null runtime answers AUD_ERR_NOTINITIALISED, unlike the other null checks.
    EXPECT_EQ(aud_runtime_free(nullptr), AUD_ERR_NOTINITIALISED);
    EXPECT_EQ(aud_runtime_get_fdsets(nullptr, nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_runtime_process_fdsets(nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_runtime_poll(nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_runtime_get_event_loop(nullptr), nullptr);
    EXPECT_FALSE(aud_runtime_sockets_changed(nullptr));
}

// An environment without a loop gets one from the runtime and frees it.
TEST(RuntimeOwnership, RuntimeMakesALoopTheEnvironmentOwns)
{
    aud_env *env = nullptr;
    // Option 0 leaves the environment without a loop until the runtime makes one.
    ASSERT_EQ(aud_env_new_private(0, &env), AUD_SUCCESS);
    ASSERT_EQ(env->loop, nullptr);
    aud_runtime *runtime = nullptr;
    ASSERT_EQ(aud_runtime_new(env, &runtime), AUD_SUCCESS);
    ASSERT_NE(env->loop, nullptr);
    EXPECT_EQ(aud_runtime_get_event_loop(runtime), env->loop);
    // The ownership flag is what makes freeing the environment free the loop too.
    EXPECT_TRUE(env->flags & AUD_ENV_FLAG_OWNS_LOOP);

    Log log;
    Step d{&log, "deferred"};
    // Queued but never processed; freeing the runtime does not run it, so it is still pending when
    // the loop is torn down.
    ASSERT_EQ(aud_event_loop_defer(env->loop, nullptr, step_deferred, &d), AUD_SUCCESS);
    EXPECT_EQ(aud_runtime_free(runtime), AUD_SUCCESS);
    EXPECT_EQ(aud_env_free(env), AUD_SUCCESS);
    // The loop went with the environment, running its queued call at teardown.
    EXPECT_EQ(log, (Log{"deferred/teardown"}));
}

} // namespace
