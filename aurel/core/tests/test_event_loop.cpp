// Event loop driven by its own passes: socket dispatch, timers, deferred
// calls, re-entry and teardown.

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aud_event_loop.h"
#include "socket_pair.h"

namespace {

using vexa::test::SocketPair;

// Something a callback does: records its name, then runs an action.
struct Probe {
    // `l` is the fixture's shared log and `n` the entry this probe adds. `a` and `p` are optional.
    Probe(std::vector<std::string> *l, std::string n, std::function<void()> a = nullptr, SocketPair *p = nullptr)
        : log(l), name(std::move(n)), action(std::move(a)), pair(p)
    {
    }
    // Shared by every probe in a test, so the order in which the loop called the callbacks can be
    // compared as one list.
    std::vector<std::string> *log;
    std::string name;
    // Runs after the name is logged, so entries added by an action come after the acting probe's
    // own.
    std::function<void()> action;
    // When set, the socket callback checks the descriptor it was called for and drains the pair on
    // READ.
    SocketPair *pair;
};

// Socket callback used throughout. It expects cause 0, and with a pair it expects fd[0]. Draining
// on READ means the descriptor is only reported again after a new poke. Tests always see a pass
// return success even though this callback returns an error.
aud_error probe_socket(int cause, int fd, int set, void *context)
{
    Probe *p = static_cast<Probe *>(context);
    EXPECT_EQ(cause, 0);
    if (p->pair) {
        EXPECT_EQ(fd, p->pair->fd[0]);
        if (set == AUD_SOCKET_SET_READ) {
            p->pair->drain();
        }
    }
    p->log->push_back(p->name);
    if (p->action) {
        p->action();
    }
    return AUD_ERR_SYSTEM; // ignored by the loop
}

void probe_timer(int cause, aud_timer *timer)
{
    // The context is the Probe handed to the timer at creation; TimerArgumentsAreChecked confirms
    // aud_timer_get_context returns it.
    Probe *p = static_cast<Probe *>(aud_timer_get_context(timer));
    EXPECT_EQ(cause, 0);
    p->log->push_back(p->name);
    if (p->action) {
        p->action();
    }
}

struct DeferredProbe {
    DeferredProbe(std::vector<std::string> *l, std::string n, std::function<void(int, uint32_t)> a = nullptr)
        : log(l), name(std::move(n)), action(std::move(a))
    {
    }
    std::vector<std::string> *log;
    std::string name;
    // Receives the cause and the id the call was queued with, so tests can record teardown causes
    // or ids, or queue and cancel further calls.
    std::function<void(int cause, uint32_t id)> action;
};

void probe_deferred(int cause, aud_event_loop *, uint32_t id, void *context)
{
    DeferredProbe *p = static_cast<DeferredProbe *>(context);
    // Appends "/teardown" when the call is made by aud_event_loop_free rather than by a pass. For
    // example "first/teardown" in the teardown test.
    p->log->push_back(p->name + (cause == AUD_DEFER_CAUSE_TEARDOWN ? "/teardown" : ""));
    if (p->action) {
        p->action(cause, id);
    }
}

bool bitSet(const uint32_t *bits, int fd)
{
    // Reads the bit for `fd` from an exported set: word fd/32, bit fd%32. For example, fd 37 is
    // word 1, bit 5. Descriptor 1023 is bit 31 of word 31, which is why the last-descriptor test
    // expects 0x80000000.
    return (bits[fd / 32] >> (fd % 32)) & 1u;
}

aud_utime ms(int milliseconds)
{
    // Splits milliseconds into seconds and microseconds, e.g. 1500 gives {1, 500000}. Integer
    // division truncates toward zero, so -5 gives {0, -5000}, with the minus sign in the
    // microseconds field.
    return aud_utime{milliseconds / 1000, (milliseconds % 1000) * 1000};
}

aud_utime now()
{
    aud_utime t;
    // Timer deadlines in the wall-clock tests are built from this reading.
    EXPECT_EQ(aud_utime_now(&t), AUD_SUCCESS);
    return t;
}

// Each test gets a new loop. TearDown skips the free when a test has set `loop` to null after
// freeing it itself.
class EventLoopTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(aud_event_loop_new(&loop), AUD_SUCCESS); }
    void TearDown() override
    {
        if (loop) {
            EXPECT_EQ(aud_event_loop_free(loop), AUD_SUCCESS);
        }
    }

    // One pass that does not wait when nothing is ready.
    aud_error pass()
    {
        // A zero timeout makes the wait return at once.
        aud_utime zero = AUD_UTIME_ZERO;
        return aud_event_loop_run_once(loop, &zero, nullptr);
    }

    aud_error watch(int fd, Probe &probe, int set = AUD_SOCKET_SET_READ, int mode = AUD_SOCKET_MODE_DONT_CARE)
    {
        // Registers probe_socket with the Probe as its context. The default set is READ and the
        // default mode is DONT_CARE.
        return aud_event_loop_set_socket_callback(loop, fd, set, probe_socket, &probe, mode);
    }

    aud_error unwatch(int fd, int set = AUD_SOCKET_SET_READ)
    {
        // A null callback and context remove the registration. With DONT_CARE, removing one that
        // does not exist still succeeds (see ModesAnswerForMissingAndLiveRegistrations).
        return aud_event_loop_set_socket_callback(loop, fd, set, nullptr, nullptr, AUD_SOCKET_MODE_DONT_CARE);
    }

    // Exports one set into a zeroed scratch array and returns only nfds. Exporting also clears
    // that set's bit in aud_event_loop_sockets_changed, as RemovingTheHighestDescriptorKeepsNfds
    // checks.
    int32_t exportedNfds(int set)
    {
        int32_t nfds = 0;
        uint32_t bits[AUD_FDSET_WORDS] = {};
        aud_event_loop_fdset fdset = {&nfds, bits};
        EXPECT_EQ(aud_event_loop_export_socket_set(loop, set, &fdset), AUD_SUCCESS);
        return nfds;
    }

    aud_event_loop *loop = nullptr;
    std::vector<std::string> log;
};

using Log = std::vector<std::string>;

// ---- Socket registrations ----

TEST_F(EventLoopTest, DispatchRunsSetsInOrderAndEachSetInRegistrationOrder)
{
    // All three registrations are ready in one pass. The expected order shows that every READ
    // callback runs before any WRITE callback. Within READ, callbacks run in registration order (b
    // before a), not descriptor order. The WRITE registration made first still runs last.
    SocketPair a, b;
    Probe readB{&log, "read-b", nullptr, &b};
    Probe readA{&log, "read-a", nullptr, &a};
    Probe writeA{&log, "write-a", nullptr, &a};
    // WRITE registered first, READ of the higher descriptor before the lower.
    ASSERT_EQ(watch(a.fd[0], writeA, AUD_SOCKET_SET_WRITE), AUD_SUCCESS);
    ASSERT_EQ(watch(b.fd[0], readB), AUD_SUCCESS);
    ASSERT_EQ(watch(a.fd[0], readA), AUD_SUCCESS);
    // The poke makes fd[0] readable. Being a connected socket, it is normally writable as well, so
    // the WRITE registration on a.fd[0] is ready too.
    a.poke();
    b.poke();
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"read-b", "read-a", "write-a"}));
}

TEST_F(EventLoopTest, RegistrationRemovedDuringPassIsNotCalledAgain)
{
    SocketPair a, b;
    Probe second{&log, "second", nullptr, &b};
    // `first` runs before `second`. Its action removes b's registration after b's descriptor was
    // already found ready in this pass, and the loop must then skip it.
    Probe first{&log, "first", [&] { EXPECT_EQ(unwatch(b.fd[0]), AUD_SUCCESS); }, &a};
    ASSERT_EQ(watch(a.fd[0], first), AUD_SUCCESS);
    ASSERT_EQ(watch(b.fd[0], second), AUD_SUCCESS);
    a.poke();
    b.poke();
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"first"}));

    // Freed after the pass: its descriptor has left the set, and a
    // MUST_NOT_EXIST registration is a new one, not a revival.
    int32_t nfds = 0;
    // The export after the pass shows b's bit gone and a's still set.
    uint32_t bits[AUD_FDSET_WORDS] = {};
    aud_event_loop_fdset fdset = {&nfds, bits};
    ASSERT_EQ(aud_event_loop_export_socket_set(loop, AUD_SOCKET_SET_READ, &fdset), AUD_SUCCESS);
    EXPECT_FALSE(bitSet(bits, b.fd[0]));
    EXPECT_TRUE(bitSet(bits, a.fd[0]));
    // MUST_EXIST answers NOTFOUND: the removed registration no longer counts.
    EXPECT_EQ(watch(b.fd[0], second, AUD_SOCKET_SET_READ, AUD_SOCKET_MODE_MUST_EXIST), AUD_ERR_NOTFOUND);
    b.poke();
    ASSERT_EQ(pass(), AUD_SUCCESS);
    // b has data but nothing is registered for it, so nothing runs. The data stays unread for the
    // new registration below.
    EXPECT_EQ(log, (Log{"first"}));
    // MUST_NOT_EXIST succeeds. The next pass calls `second`, because the data from the poke above
    // was never drained.
    EXPECT_EQ(watch(b.fd[0], second, AUD_SOCKET_SET_READ, AUD_SOCKET_MODE_MUST_NOT_EXIST), AUD_SUCCESS);
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"first", "second"}));
}

TEST_F(EventLoopTest, RegistrationAddedDuringPassIsFirstCalledNextPass)
{
    SocketPair a, b;
    Probe added{&log, "added", nullptr, &b};
    // `adder` registers b while b is already ready. The new registration is not called in this
    // pass, only in the next one.
    Probe adder{&log, "adder", [&] { EXPECT_EQ(watch(b.fd[0], added), AUD_SUCCESS); }, &a};
    ASSERT_EQ(watch(a.fd[0], adder), AUD_SUCCESS);
    a.poke();
    b.poke();
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"adder"}));
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"adder", "added"}));
}

TEST_F(EventLoopTest, RemoveAndReAddInOnePassRevivesTheSameRegistration)
{
    SocketPair a, b;
    Probe old_probe{&log, "old", nullptr, &b};
    Probe new_probe{&log, "new", nullptr, &b};
    // Inside one pass, b is removed and then registered again with MUST_NOT_EXIST, which succeeds
    // because the removed registration counts as absent. It is revived with new_probe as its
    // context.
    Probe changer{&log, "changer",
                  [&] {
                      EXPECT_EQ(unwatch(b.fd[0]), AUD_SUCCESS);
                      EXPECT_EQ(watch(b.fd[0], new_probe, AUD_SOCKET_SET_READ, AUD_SOCKET_MODE_MUST_NOT_EXIST),
                                AUD_SUCCESS);
                  },
                  &a};
    ASSERT_EQ(watch(a.fd[0], changer), AUD_SUCCESS);
    ASSERT_EQ(watch(b.fd[0], old_probe), AUD_SUCCESS);
    a.poke();
    b.poke();
    ASSERT_EQ(pass(), AUD_SUCCESS);
    // Revived registrations wait for the next pass, like new ones.
    EXPECT_EQ(log, (Log{"changer"}));
    // The revived registration runs with the new context.
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"changer", "new"}));

    // One removal leaves nothing behind: there was never a second one.
    ASSERT_EQ(unwatch(b.fd[0]), AUD_SUCCESS);
    // If a second registration had been left behind for b, this poke would call it.
    b.poke();
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"changer", "new"}));
}

TEST_F(EventLoopTest, ModesAnswerForMissingAndLiveRegistrations)
{
    SocketPair a;
    Probe p{&log, "p", nullptr, &a};
    Probe q{&log, "q", nullptr, &a};
    const int fd = a.fd[0];
    // The modes are traced one by one. MUST_EXIST on a missing registration gives NOTFOUND. A
    // DONT_CARE removal of a missing one succeeds, but a MUST_EXIST removal gives NOTFOUND. The
    // first MUST_NOT_EXIST add succeeds, and a second on the same set gives ALREADY.
    EXPECT_EQ(watch(fd, p, AUD_SOCKET_SET_READ, AUD_SOCKET_MODE_MUST_EXIST), AUD_ERR_NOTFOUND);
    EXPECT_EQ(unwatch(fd), AUD_SUCCESS);
    EXPECT_EQ(aud_event_loop_set_socket_callback(loop, fd, AUD_SOCKET_SET_READ, nullptr, nullptr,
                                                 AUD_SOCKET_MODE_MUST_EXIST),
              AUD_ERR_NOTFOUND);
    EXPECT_EQ(watch(fd, p, AUD_SOCKET_SET_READ, AUD_SOCKET_MODE_MUST_NOT_EXIST), AUD_SUCCESS);
    EXPECT_EQ(watch(fd, q, AUD_SOCKET_SET_READ, AUD_SOCKET_MODE_MUST_NOT_EXIST), AUD_ERR_ALREADY);
    // The same descriptor in another set is a registration of its own.
    EXPECT_EQ(watch(fd, q, AUD_SOCKET_SET_EXCEPTION, AUD_SOCKET_MODE_MUST_NOT_EXIST), AUD_SUCCESS);
    // Replacing swaps the callback's context.
    EXPECT_EQ(watch(fd, q, AUD_SOCKET_SET_READ, AUD_SOCKET_MODE_MUST_EXIST), AUD_SUCCESS);
    // Only q runs. The READ registration now carries q's context, and the EXCEPTION registration
    // on the same descriptor is not reported by this pass.
    a.poke();
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"q"}));
}

TEST_F(EventLoopTest, RemovedRegistrationPendingSweepAnswersModes)
{
    SocketPair a, b;
    Probe target{&log, "target", nullptr, &b};
    // Between removal and the sweep at the end of the pass, the registration already answers as
    // missing: MUST_EXIST gives NOTFOUND, and a second DONT_CARE removal still succeeds.
    Probe p{&log, "p",
            [&] {
                EXPECT_EQ(unwatch(b.fd[0]), AUD_SUCCESS);
                EXPECT_EQ(watch(b.fd[0], target, AUD_SOCKET_SET_READ, AUD_SOCKET_MODE_MUST_EXIST), AUD_ERR_NOTFOUND);
                EXPECT_EQ(unwatch(b.fd[0]), AUD_SUCCESS);
            },
            &a};
    ASSERT_EQ(watch(a.fd[0], p), AUD_SUCCESS);
    ASSERT_EQ(watch(b.fd[0], target), AUD_SUCCESS);
    a.poke();
    ASSERT_EQ(pass(), AUD_SUCCESS);
    // After the pass it is still missing. b was never poked, so `target` is never called.
    EXPECT_EQ(watch(b.fd[0], target, AUD_SOCKET_SET_READ, AUD_SOCKET_MODE_MUST_EXIST), AUD_ERR_NOTFOUND);
}

TEST_F(EventLoopTest, InvalidRegistrationsAreRefused)
{
    Probe p{&log, "p"};
    // A null loop is refused. Each later line has one bad argument: a negative descriptor, a set
    // equal to AUD_SOCKET_SET_COUNT (one past the last), and set -1.
    EXPECT_EQ(aud_event_loop_set_socket_callback(nullptr, 3, 0, probe_socket, &p, 0), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(watch(-1, p), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(watch(-5, p), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(watch(3, p, AUD_SOCKET_SET_COUNT), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(watch(3, p, -1), AUD_ERR_INVALIDPARAMETER);
}

// select() sets hold 1024 descriptors: a larger one must be refused, never
// written past the end of the loop's bit array.
TEST_F(EventLoopTest, DescriptorsBeyondTheSelectSetAreRefused)
{
    Probe p{&log, "p"};
    // Every descriptor from AUD_FDSET_SIZE upward is refused, from just past the end up to 1 <<
    // 20.
    for (int fd : {AUD_FDSET_SIZE, AUD_FDSET_SIZE + 1, 4096, 1 << 20}) {
        EXPECT_EQ(watch(fd, p), AUD_ERR_INVALIDPARAMETER) << fd;
    }
    EXPECT_EQ(exportedNfds(AUD_SOCKET_SET_READ), 0);
    EXPECT_EQ(aud_event_loop_sockets_changed(loop), 0u);

    // The last descriptor of the set is still accepted.
    EXPECT_EQ(watch(AUD_FDSET_SIZE - 1, p), AUD_SUCCESS);
    int32_t nfds = 0;
    // One word longer than the set, so the word after it can act as a guard.
    uint32_t bits[AUD_FDSET_WORDS + 1] = {};
    bits[AUD_FDSET_WORDS] = 0xdeadbeef; // guard word after the set
    aud_event_loop_fdset fdset = {&nfds, bits};
    ASSERT_EQ(aud_event_loop_export_socket_set(loop, AUD_SOCKET_SET_READ, &fdset), AUD_SUCCESS);
    // nfds is the highest registered descriptor plus one: (AUD_FDSET_SIZE - 1) + 1.
    EXPECT_EQ(nfds, AUD_FDSET_SIZE);
    // Descriptor AUD_FDSET_SIZE - 1 lands in the top bit of the last word, and the guard word
    // after it must be untouched.
    EXPECT_EQ(bits[AUD_FDSET_WORDS - 1], 0x80000000u);
    EXPECT_EQ(bits[AUD_FDSET_WORDS], 0xdeadbeefu);
    EXPECT_EQ(unwatch(AUD_FDSET_SIZE - 1), AUD_SUCCESS);
}

TEST_F(EventLoopTest, RemovingTheHighestDescriptorKeepsNfds)
{
    SocketPair a, b;
    Probe p{&log, "p"};
    int high = std::max(a.fd[0], b.fd[0]);
    int low = std::min(a.fd[0], b.fd[0]);
    ASSERT_EQ(watch(low, p), AUD_SUCCESS);
    ASSERT_EQ(watch(high, p), AUD_SUCCESS);
    // Two READ registrations leave only the READ bit set in the changed mask, and the export
    // clears it again.
    EXPECT_EQ(aud_event_loop_sockets_changed(loop), 1u << AUD_SOCKET_SET_READ);
    EXPECT_EQ(exportedNfds(AUD_SOCKET_SET_READ), high + 1);
    EXPECT_EQ(aud_event_loop_sockets_changed(loop), 0u);
    ASSERT_EQ(unwatch(high), AUD_SUCCESS);
    // After the higher descriptor is removed, nfds stays at high + 1 rather than dropping to low +
    // 1, but the removed bit is gone from the export.
    EXPECT_EQ(exportedNfds(AUD_SOCKET_SET_READ), high + 1);

    // But its bit is gone from the export.
    int32_t nfds = 0;
    uint32_t bits[AUD_FDSET_WORDS] = {};
    aud_event_loop_fdset fdset = {&nfds, bits};
    ASSERT_EQ(aud_event_loop_export_socket_set(loop, AUD_SOCKET_SET_READ, &fdset), AUD_SUCCESS);
    EXPECT_FALSE(bitSet(bits, high));
    EXPECT_TRUE(bitSet(bits, low));
}

TEST_F(EventLoopTest, SelectFailureEndsThePassWithoutDeferredCalls)
{
    // dup(0) gives a descriptor that is valid when it is registered. Closing it before the pass
    // makes the wait fail with AUD_ERR_BADF.
    int fd = dup(0);
    ASSERT_GE(fd, 0);
    Probe p{&log, "p"};
    ASSERT_EQ(watch(fd, p), AUD_SUCCESS);
    close(fd);
    DeferredProbe d{&log, "deferred"};
    ASSERT_EQ(aud_event_loop_defer(loop, nullptr, probe_deferred, &d), AUD_SUCCESS);
    // The failed pass calls no socket callback and runs none of the queued deferred calls. The
    // deferred call is kept and runs in the next good pass, once the bad descriptor is removed.
    EXPECT_EQ(pass(), AUD_ERR_BADF);
    EXPECT_EQ(log, Log{});
    ASSERT_EQ(unwatch(fd), AUD_SUCCESS);
    EXPECT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"deferred"}));
}

TEST(EventLoopNames, SetAndModeNames)
{
    EXPECT_STREQ(aud_socket_set_name(0), "READ");
    EXPECT_STREQ(aud_socket_set_name(1), "WRITE");
    EXPECT_STREQ(aud_socket_set_name(2), "EXCEPTION");
    EXPECT_STREQ(aud_socket_set_name(3), "???");
    EXPECT_STREQ(aud_socket_set_name(-1), "???");
    EXPECT_STREQ(aud_socket_mode_name(0), "DONT_CARE");
    EXPECT_STREQ(aud_socket_mode_name(1), "MUST_EXIST");
    EXPECT_STREQ(aud_socket_mode_name(2), "MUST_NOT_EXIST");
    EXPECT_STREQ(aud_socket_mode_name(7), "???");
}

// ---- Timers ----

TEST_F(EventLoopTest, TimersWithEqualDeadlinesFireInSchedulingOrder)
{
    // `at` is taken before the timers are made, so all of them are due by the pass. `early` is due
    // 1 ms before the others and runs first although it was scheduled last. The rest fire in
    // scheduling order.
    aud_utime at = now();
    Probe p1{&log, "1"}, p2{&log, "2"}, p3{&log, "3"}, early{&log, "early"};
    aud_timer *t = nullptr;
    ASSERT_EQ(aud_timer_new_oneshot(loop, probe_timer, &at, nullptr, &p1, &t), AUD_SUCCESS);
    ASSERT_EQ(aud_timer_new_oneshot(loop, probe_timer, &at, nullptr, &p2, &t), AUD_SUCCESS);
    ASSERT_EQ(aud_timer_new_oneshot(loop, probe_timer, &at, nullptr, &p3, &t), AUD_SUCCESS);
    aud_utime before = aud_utime_sub(at, ms(1));
    ASSERT_EQ(aud_timer_new_oneshot(loop, probe_timer, &before, nullptr, &early, &t), AUD_SUCCESS);
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"early", "1", "2", "3"}));
}

TEST_F(EventLoopTest, OneShotReschedulingItselfFiresAgainAndIsNotFreed)
{
    aud_timer *timer = nullptr;
    int fired = 0;
    // A one-shot timer that reschedules itself from its own callback stays alive instead of being
    // freed after firing. Only the first firing reschedules, so the second firing ends it.
    Probe p{&log, "shot", [&] {
                if (++fired == 1) {
                    // Far enough ahead that the next pass comes before it even
                    // on a loaded machine or under an emulator.
                    aud_utime later = aud_utime_add(now(), ms(300));
                    EXPECT_EQ(aud_timer_schedule(timer, &later, nullptr), AUD_SUCCESS);
                }
            }};
    aud_utime delay = AUD_UTIME_ZERO;
    ASSERT_EQ(aud_timer_new_oneshot(loop, probe_timer, nullptr, &delay, &p, &timer), AUD_SUCCESS);
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(fired, 1);
    // A deadline is present, so the rescheduled timer is scheduled again.
    ASSERT_NE(aud_timer_get_deadline(timer), nullptr);
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(fired, 1); // not yet due
    aud_utime wait = ms(2000);
    // No descriptors are registered, so this pass waits up to 2 s. The 300 ms deadline ends the
    // wait, and the following pass fires the timer.
    ASSERT_EQ(aud_event_loop_run_once(loop, &wait, nullptr), AUD_SUCCESS); // sleeps until the deadline
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(fired, 2);
    // After the second firing the one-shot timer freed itself; ASan would
    // report a leak otherwise.
}

TEST_F(EventLoopTest, ReusableOneShotEndsStopped)
{
    aud_timer *timer = nullptr;
    Probe p{&log, "t"};
    ASSERT_EQ(aud_timer_new(loop, probe_timer, &p, &timer), AUD_SUCCESS);
    EXPECT_EQ(aud_timer_is_scheduled(timer), 0);
    EXPECT_EQ(aud_timer_get_deadline(timer), nullptr);
    aud_utime delay = AUD_UTIME_ZERO;
    ASSERT_EQ(aud_timer_schedule(timer, nullptr, &delay), AUD_SUCCESS);
    EXPECT_EQ(aud_timer_is_scheduled(timer), 1);
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"t"}));
    EXPECT_EQ(aud_timer_is_scheduled(timer), 0);
    EXPECT_EQ(aud_timer_get_deadline(timer), nullptr);
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"t"}));

    // Cancelled before it is due: never fires.
    ASSERT_EQ(aud_timer_schedule(timer, nullptr, &delay), AUD_SUCCESS);
    // Cancelling before the pass leaves it unscheduled, so the pass that follows calls nothing.
    ASSERT_EQ(aud_timer_cancel(timer), AUD_SUCCESS);
    EXPECT_EQ(aud_timer_is_scheduled(timer), 0);
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"t"}));
    EXPECT_EQ(aud_timer_free(timer), AUD_SUCCESS);
}

TEST_F(EventLoopTest, PeriodicTimerFiresEveryPeriodFromThePass)
{
    aud_timer *timer = nullptr;
    Probe p{&log, "tick"};
    // Due a second ago: counting from the old deadline would leave the next
    // one in the past.
    aud_utime first = aud_utime_sub(now(), ms(1000));
    aud_utime period = ms(20);
    ASSERT_EQ(aud_timer_new_periodic(loop, probe_timer, &first, &period, &p, &timer), AUD_SUCCESS);
    // A timer made by aud_timer_new_periodic is not a reusable timer, so is_scheduled answers 0
    // even while it is running periodically.
    EXPECT_EQ(aud_timer_is_scheduled(timer), 0); // not a reusable timer
    aud_utime before = now();
    ASSERT_EQ(pass(), AUD_SUCCESS);
    aud_utime after = now();
    ASSERT_EQ(log.size(), 1u);
    const aud_utime *deadline = aud_timer_get_deadline(timer);
    ASSERT_NE(deadline, nullptr);
    aud_utime low = aud_utime_add(before, period);
    aud_utime high = aud_utime_add(after, period);
    EXPECT_GE(aud_utime_compare(deadline, &low), 0);
    EXPECT_LE(aud_utime_compare(deadline, &high), 0);

    // Three waits of up to 200 ms each, with a 20 ms period. Requiring at least two more firings
    // leaves room for a slow machine.
    for (int i = 0; i < 3; i++) {
        aud_utime wait = ms(200);
        ASSERT_EQ(aud_event_loop_run_once(loop, &wait, nullptr), AUD_SUCCESS);
    }
    EXPECT_GE(log.size(), 3u);
    EXPECT_EQ(aud_timer_free(timer), AUD_SUCCESS);
}

// A periodic timer whose callback reschedules it must keep the deadline the
// callback chose, not have it overwritten by now + period.
TEST_F(EventLoopTest, PeriodicTimerRescheduledFromItsCallbackKeepsTheNewDeadline)
{
    // The callback moves the timer to one hour ahead. After the pass, the deadline must equal
    // `chosen` exactly. A second pass 20 ms later, past the 10 ms period, must fire nothing.
    aud_timer *timer = nullptr;
    aud_utime chosen = {};
    Probe p{&log, "tick", [&] {
                chosen = aud_utime_add(now(), {3600, 0});
                EXPECT_EQ(aud_timer_schedule(timer, &chosen, nullptr), AUD_SUCCESS);
            }};
    aud_utime period = ms(10);
    ASSERT_EQ(aud_timer_new(loop, probe_timer, &p, &timer), AUD_SUCCESS);
    aud_utime first = now();
    ASSERT_EQ(aud_timer_schedule_periodic(timer, &first, &period), AUD_SUCCESS);
    ASSERT_EQ(pass(), AUD_SUCCESS);
    ASSERT_EQ(log.size(), 1u);
    const aud_utime *deadline = aud_timer_get_deadline(timer);
    ASSERT_NE(deadline, nullptr);
    EXPECT_EQ(aud_utime_compare(deadline, &chosen), 0);
    // A reusable timer given a periodic schedule answers 1, unlike one made by
    // aud_timer_new_periodic.
    EXPECT_EQ(aud_timer_is_scheduled(timer), 1);
    usleep(20000);
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(aud_timer_free(timer), AUD_SUCCESS);
}

TEST_F(EventLoopTest, TimerChangesFromCallbacksWaitForTheEndOfThePass)
{
    aud_timer *victim = nullptr;
    aud_timer *stopped = nullptr;
    aud_timer *made = nullptr;
    Probe victim_probe{&log, "victim"};
    Probe stopped_probe{&log, "stopped"};
    Probe made_probe{&log, "made"};
    Probe self_probe{&log, "self"};
    aud_timer *self = nullptr;
    // All four timers are due at the pass. `killer` fires first, being scheduled first. It frees
    // `victim` and cancels `stopped`, so neither fires. It also makes a new one-shot with zero
    // delay, which waits for the next pass.
    Probe killer{&log, "killer", [&] {
                     EXPECT_EQ(aud_timer_free(victim), AUD_SUCCESS);
                     EXPECT_EQ(aud_timer_cancel(stopped), AUD_SUCCESS);
                     // The cancel shows in is_scheduled at once, even in the middle of the pass.
                     EXPECT_EQ(aud_timer_is_scheduled(stopped), 0);
                     aud_utime zero = AUD_UTIME_ZERO;
                     EXPECT_EQ(aud_timer_new_oneshot(loop, probe_timer, nullptr, &zero, &made_probe, &made),
                               AUD_SUCCESS);
                 }};
    // The periodic timer frees itself from its own callback during the pass.
    self_probe.action = [&] { EXPECT_EQ(aud_timer_free(self), AUD_SUCCESS); };
    aud_utime at = now();
    aud_timer *t = nullptr;
    ASSERT_EQ(aud_timer_new_oneshot(loop, probe_timer, &at, nullptr, &killer, &t), AUD_SUCCESS);
    ASSERT_EQ(aud_timer_new_oneshot(loop, probe_timer, &at, nullptr, &victim_probe, &victim), AUD_SUCCESS);
    ASSERT_EQ(aud_timer_new(loop, probe_timer, &stopped_probe, &stopped), AUD_SUCCESS);
    ASSERT_EQ(aud_timer_schedule(stopped, &at, nullptr), AUD_SUCCESS);
    aud_utime period = ms(1);
    ASSERT_EQ(aud_timer_new_periodic(loop, probe_timer, &at, &period, &self_probe, &self), AUD_SUCCESS);

    ASSERT_EQ(pass(), AUD_SUCCESS);
    // The timer made during the pass is due but waits for the next pass.
    EXPECT_EQ(log, (Log{"killer", "self"}));
    ASSERT_EQ(pass(), AUD_SUCCESS);
    // The third pass fires nothing. `made` was a one-shot, and `stopped` is still cancelled until
    // it is freed below.
    EXPECT_EQ(log, (Log{"killer", "self", "made"}));
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"killer", "self", "made"}));
    EXPECT_EQ(aud_timer_free(stopped), AUD_SUCCESS);
}

// Passes judged against a fixed clock: deadlines are set relative to a base
// time, so nothing here waits or depends on the wall clock.
class TimerPassTest : public EventLoopTest {
protected:
    // Deadlines are offsets from the fixed `base`. For example, at(10) is {1000000, 10000}.
    aud_utime at(int milliseconds) const { return aud_utime_add(base, ms(milliseconds)); }

    // Records each reusable timer in `owned` so TearDown frees it. One-shot timers are left out
    // because they free themselves after firing.
    aud_timer *reusable(Probe &probe)
    {
        aud_timer *timer = nullptr;
        EXPECT_EQ(aud_timer_new(loop, probe_timer, &probe, &timer), AUD_SUCCESS);
        owned.push_back(timer);
        return timer;
    }

    aud_timer *armed(Probe &probe, int milliseconds)
    {
        aud_timer *timer = reusable(probe);
        aud_utime deadline = at(milliseconds);
        EXPECT_EQ(aud_timer_schedule(timer, &deadline, nullptr), AUD_SUCCESS);
        return timer;
    }

    void arm(aud_timer *timer, int milliseconds)
    {
        aud_utime deadline = at(milliseconds);
        EXPECT_EQ(aud_timer_schedule(timer, &deadline, nullptr), AUD_SUCCESS);
    }

    // Fires the timers due by base + milliseconds, with no waiting and no real clock involved.
    aud_error fireAt(int milliseconds)
    {
        aud_utime now = at(milliseconds);
        return aud_event_loop_fire_due(loop, &now);
    }

    void TearDown() override
    {
        // Owned timers are freed before EventLoopTest::TearDown frees the loop they belong to.
        for (aud_timer *timer : owned) {
            EXPECT_EQ(aud_timer_free(timer), AUD_SUCCESS);
        }
        EventLoopTest::TearDown();
    }

    const aud_utime base = {1000000, 0};
    std::vector<aud_timer *> owned;
};

// One callback cancels a due timer, re-arms a waiting one later and another
// one due-now, and makes a new due-now timer: the cancelled one never fires
// and nothing it scheduled fires before the next pass.
TEST_F(TimerPassTest, CallbackChangesOtherTimersDuringThePass)
{
    Probe pb{&log, "b"}, pc{&log, "c"}, pd{&log, "d"}, pe{&log, "e"}, pmade{&log, "made"};
    aud_timer *made = nullptr;
    aud_timer *b = nullptr, *c = nullptr, *e = nullptr;
    Probe pa{&log, "a", [&] {
                 // Worked trace at fireAt(2): a, b (0), c (1) and d (2) are due; e (5) is not.
                 // Then a's callback cancels b, so b never fires. It moves c to 10, so c is
                 // skipped. It moves the waiting e to 0 and makes `made` at 0. Of the due timers,
                 // only d runs after a.
                 EXPECT_EQ(aud_timer_cancel(b), AUD_SUCCESS);
                 arm(c, 10);
                 arm(e, 0);
                 aud_utime due = at(0);
                 EXPECT_EQ(aud_timer_new_oneshot(loop, probe_timer, &due, nullptr, &pmade, &made), AUD_SUCCESS);
             }};
    armed(pa, 0);
    b = armed(pb, 0);
    c = armed(pc, 1);
    armed(pd, 2);
    e = armed(pe, 5);

    ASSERT_EQ(fireAt(2), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"a", "d"}));
    EXPECT_EQ(aud_timer_is_scheduled(b), 0);
    EXPECT_EQ(aud_timer_get_deadline(b), nullptr);
    EXPECT_EQ(aud_timer_is_scheduled(c), 1);
    ASSERT_NE(aud_timer_get_deadline(c), nullptr);
    aud_utime c_deadline = at(10);
    EXPECT_EQ(aud_utime_compare(aud_timer_get_deadline(c), &c_deadline), 0);

    // Both due-now timers next pass: the one made anew goes back before
    // the one that was waiting.
    log.clear();
    // The second pass at 2 ms fires the two due-now timers. A pass at 9 ms then fires nothing, and
    // c fires only at 10 ms.
    ASSERT_EQ(fireAt(2), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"made", "e"}));
    log.clear();
    ASSERT_EQ(fireAt(9), AUD_SUCCESS);
    EXPECT_TRUE(log.empty());
    ASSERT_EQ(fireAt(10), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"c"}));
}

// A timer cancelled and re-armed by the callback of a timer due before it,
// and a timer that frees a later due one, in one pass.
TEST_F(TimerPassTest, CancelledAndReArmedInOnePassFiresOnceInTheNextPass)
{
    Probe pb{&log, "b"}, pc{&log, "c"};
    aud_timer *b = nullptr;
    aud_timer *c = nullptr;
    // In `a`'s callback, b (due at 1) is cancelled and re-armed at 0, so it waits for the next
    // pass and fires there once. c, a one-shot also due at 1, is freed before it runs. The third
    // pass finds nothing: b is a reusable timer that stopped after firing.
    Probe pa{&log, "a", [&] {
                 EXPECT_EQ(aud_timer_cancel(b), AUD_SUCCESS);
                 arm(b, 0);
                 EXPECT_EQ(aud_timer_is_scheduled(b), 1);
                 EXPECT_EQ(aud_timer_free(c), AUD_SUCCESS);
             }};
    armed(pa, 0);
    b = armed(pb, 1);
    aud_utime c_at = at(1);
    ASSERT_EQ(aud_timer_new_oneshot(loop, probe_timer, &c_at, nullptr, &pc, &c), AUD_SUCCESS);

    ASSERT_EQ(fireAt(1), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"a"}));
    ASSERT_EQ(fireAt(1), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"a", "b"}));
    ASSERT_EQ(fireAt(1), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"a", "b"}));
}

// Equal deadlines fire in the order the timers were put back at the end of
// a pass: first those a callback made or scheduled anew, then the ones the
// pass had taken, in their old order.
TEST_F(TimerPassTest, EqualDeadlinesKeepTheirOrderAcrossPasses)
{
    aud_timer *made = nullptr;
    Probe pmade{&log, "made"};
    Probe p1{&log, "p1", [&] {
                 // The first firing of p1 makes a one-shot at 10 ms. p1, p2 and p3 fire at 0, and
                 // their next deadline is the pass time plus the period, also 10 ms. At 10 the
                 // one-shot made by the callback goes first, then p1, p2, p3.
                 if (!made) {
                     aud_utime next = at(10);
                     EXPECT_EQ(aud_timer_new_oneshot(loop, probe_timer, &next, nullptr, &pmade, &made), AUD_SUCCESS);
                 }
             }};
    Probe p2{&log, "p2"}, p3{&log, "p3"};
    aud_utime first = at(0);
    aud_utime period = ms(10);
    for (Probe *p : {&p1, &p2, &p3}) {
        aud_timer *timer = reusable(*p);
        ASSERT_EQ(aud_timer_schedule_periodic(timer, &first, &period), AUD_SUCCESS);
    }
    ASSERT_EQ(fireAt(0), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"p1", "p2", "p3"}));
    log.clear();
    ASSERT_EQ(fireAt(10), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"made", "p1", "p2", "p3"}));

    // Two waiting timers moved to one deadline keep their old order, not
    // the order the callback moved them in.
    Probe py{&log, "y"}, pz{&log, "z"};
    // Trace: y waits at 50 ms and z at 60 ms. At 15 ms, `mover` moves z and then y to 40 ms. At 40
    // ms, the periodic timers due at 20 ms fire first, then y before z, in their original order.
    aud_timer *y = armed(py, 50);
    aud_timer *z = armed(pz, 60);
    Probe mover{&log, "mover", [&] {
                    arm(z, 40);
                    arm(y, 40);
                }};
    armed(mover, 15);
    log.clear();
    ASSERT_EQ(fireAt(15), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"mover"}));
    log.clear();
    ASSERT_EQ(fireAt(40), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"p1", "p2", "p3", "y", "z"}));
}

// Fired by the runtime's path (fire_due outside run_once): the pass itself
// refuses nesting, and the change hook stays quiet about timers a callback
// makes until the pass has put them back.
TEST_F(TimerPassTest, FiringPassRefusesNestingAndDefersTheChangeHook)
{
    int hooks = 0;
    // Captureless so it converts to the loop's hook function pointer. It counts the hook calls.
    auto hook = [](aud_event_loop *, void *context, uint32_t) { ++*static_cast<int *>(context); };
    ASSERT_EQ(aud_event_loop_set_change_hook(loop, hook, &hooks, AUD_EVENT_LOOP_CHANGE_TIMERS), AUD_SUCCESS);
    std::vector<aud_error> results;
    aud_timer *made = nullptr;
    Probe pmade{&log, "made"};
    // Every re-entry attempt from a timer callback is refused with AUD_ERR_INVALIDSTATE: fire_due,
    // run_deferred, run_once and free. The one-shot made at -5 ms becomes the earliest timer, yet
    // the hook count must stay 0. That one-shot fires in the next pass.
    Probe pa{&log, "a", [&] {
                 aud_utime t = at(0);
                 results.push_back(aud_event_loop_fire_due(loop, &t));
                 results.push_back(aud_event_loop_run_deferred(loop));
                 results.push_back(aud_event_loop_run_once(loop, nullptr, nullptr));
                 results.push_back(aud_event_loop_free(loop));
                 aud_utime early = at(-5);
                 EXPECT_EQ(aud_timer_new_oneshot(loop, probe_timer, &early, nullptr, &pmade, &made), AUD_SUCCESS);
             }};
    armed(pa, 0);
    // A second reusable timer shares pa but is due at 100 ms, so only one "a" is logged. Both are
    // freed by TearDown.
    armed(pa, 100);
    hooks = 0;
    ASSERT_EQ(fireAt(0), AUD_SUCCESS);
    EXPECT_EQ(results, std::vector<aud_error>(4, AUD_ERR_INVALIDSTATE));
    EXPECT_EQ(hooks, 0);
    EXPECT_EQ(log, (Log{"a"}));
    ASSERT_EQ(fireAt(0), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"a", "made"}));
}

// Many timers, many of them on equal deadlines, scheduled, moved and
// cancelled in a scrambled order: each pass fires exactly the due ones,
// earliest first and equal ones in scheduling order, and the loop's next
// deadline is always the earliest left.
TEST_F(TimerPassTest, ManyTimersFireInDeadlineAndSchedulingOrder)
{
    const int k_timers = 300;
    const int k_span_ms = 60;
    // Fixed seed, so the scrambled order and offsets are the same on every run.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> offset(0, k_span_ms);
    std::vector<Probe> probes;
    probes.reserve(k_timers);
    for (int i = 0; i < k_timers; i++) {
        probes.emplace_back(&log, std::to_string(i));
    }
    struct Expected {
        int deadline_ms;
        int turn;
        std::string name;
    };
    std::vector<Expected> expected;
    std::vector<aud_timer *> timers;
    // `turn` models scheduling order. Each schedule takes the next number, and ties on a deadline
    // are expected to fire in ascending turn.
    int turn = 0;
    for (int i = 0; i < k_timers; i++) {
        timers.push_back(armed(probes[(size_t)i], offset(random)));
    }
    // Moves, then cancels, outside a pass; a moved timer takes its turn anew.
    std::vector<int> deadline_of(k_timers, -1);
    // Converts each deadline back to milliseconds from base. For example, {base.secs, 37000} gives
    // 37.
    std::vector<int> turn_of(k_timers, -1);
    for (int i = 0; i < k_timers; i++) {
        deadline_of[(size_t)i] = (int)((aud_timer_get_deadline(timers[(size_t)i])->secs - base.secs) * 1000 +
                                       aud_timer_get_deadline(timers[(size_t)i])->usecs / 1000);
        turn_of[(size_t)i] = turn++;
    }
    std::vector<int> scramble(k_timers);
    for (int i = 0; i < k_timers; i++) {
        scramble[(size_t)i] = i;
    }
    std::shuffle(scramble.begin(), scramble.end(), random);
    // The first 100 scrambled timers are re-armed outside a pass with a new offset and a new turn.
    // The next 50 are cancelled and marked -1, which leaves 250 expected firings.
    for (int i = 0; i < k_timers / 3; i++) {
        int index = scramble[(size_t)i];
        deadline_of[(size_t)index] = offset(random);
        turn_of[(size_t)index] = turn++;
        arm(timers[(size_t)index], deadline_of[(size_t)index]);
    }
    for (int i = k_timers / 3; i < k_timers / 2; i++) {
        int index = scramble[(size_t)i];
        ASSERT_EQ(aud_timer_cancel(timers[(size_t)index]), AUD_SUCCESS);
        deadline_of[(size_t)index] = -1;
    }
    for (int i = 0; i < k_timers; i++) {
        if (deadline_of[(size_t)i] >= 0) {
            expected.push_back({deadline_of[(size_t)i], turn_of[(size_t)i], std::to_string(i)});
        }
    }
    // Sorts the expected firings by deadline, then by turn. This is the order the loop must
    // produce.
    std::sort(expected.begin(), expected.end(), [](const Expected &a, const Expected &b) {
        return a.deadline_ms != b.deadline_ms ? a.deadline_ms < b.deadline_ms : a.turn < b.turn;
    });

    size_t fired = 0;
    // Each pass must fire exactly the next run of expected entries whose deadline is at or before
    // now_ms, in sorted order. The pass at -1 ms fires nothing.
    for (int now_ms : {-1, 0, 17, 33, 59, k_span_ms}) {
        ASSERT_EQ(fireAt(now_ms), AUD_SUCCESS);
        size_t due = fired;
        while (due < expected.size() && expected[due].deadline_ms <= now_ms) {
            due++;
        }
        ASSERT_EQ(log.size(), due) << "pass at " << now_ms << " ms";
        for (; fired < due; fired++) {
            EXPECT_EQ(log[fired], expected[fired].name) << "fire " << fired;
        }
        aud_utime next = at(3600 * 1000);
        // When timers remain, the loop's next deadline must be the earliest deadline left. After
        // the final pass nothing remains, so it is not checked.
        ASSERT_EQ(aud_event_loop_next_deadline(loop, &next), AUD_SUCCESS);
        if (fired < expected.size()) {
            aud_utime earliest = at(expected[fired].deadline_ms);
            EXPECT_EQ(aud_utime_compare(&next, &earliest), 0) << "after the pass at " << now_ms << " ms";
        }
    }
    EXPECT_EQ(fired, expected.size());
}

TEST_F(EventLoopTest, TimerArgumentsAreChecked)
{
    Probe p{&log, "p"};
    aud_timer *t = nullptr;
    aud_utime zero = AUD_UTIME_ZERO;
    aud_utime one = ms(1000);
    aud_utime negative = {-1, 0};
    aud_utime tiny = {0, 1};
    EXPECT_EQ(aud_timer_new(nullptr, probe_timer, &p, &t), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_timer_new(loop, nullptr, &p, &t), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_timer_new(loop, probe_timer, &p, nullptr), AUD_ERR_INVALIDPARAMETER);
    // A one-shot needs a deadline or a delay. A periodic timer needs a positive period: zero,
    // negative or null is refused.
    EXPECT_EQ(aud_timer_new_oneshot(loop, probe_timer, nullptr, nullptr, &p, &t), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_timer_new_periodic(loop, probe_timer, nullptr, &zero, &p, &t), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_timer_new_periodic(loop, probe_timer, nullptr, &negative, &p, &t), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_timer_new_periodic(loop, probe_timer, nullptr, nullptr, &p, &t), AUD_ERR_INVALIDPARAMETER);

    // A period of {0, 1}, one microsecond, is the smallest accepted.
    ASSERT_EQ(aud_timer_new_periodic(loop, probe_timer, nullptr, &tiny, &p, &t), AUD_SUCCESS);
    // A timer from aud_timer_new_periodic refuses cancel and a plain schedule. It still accepts a
    // periodic reschedule with a positive period.
    EXPECT_EQ(aud_timer_cancel(t), AUD_ERR_INVALIDPARAMETER); // not reusable
    EXPECT_EQ(aud_timer_schedule(t, nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_timer_schedule_periodic(t, nullptr, &zero), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_timer_schedule_periodic(t, nullptr, &one), AUD_SUCCESS);
    EXPECT_EQ(aud_timer_set_label(t, this, "label"), AUD_SUCCESS);
    EXPECT_EQ(aud_timer_get_context(t), &p);
    EXPECT_EQ(aud_timer_free(t), AUD_SUCCESS);

    EXPECT_EQ(aud_timer_schedule(nullptr, &zero, nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_timer_cancel(nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_timer_free(nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_timer_is_scheduled(nullptr), 0);
    EXPECT_EQ(aud_timer_get_deadline(nullptr), nullptr);
}

TEST_F(EventLoopTest, PassWithoutDescriptorsSleepsUntilTheEarliestTimer)
{
    Probe p{&log, "t"};
    aud_timer *t = nullptr;
    aud_utime delay = ms(60);
    // Timed from before the timer is made: its delay runs from then, however
    // late this thread gets the processor back.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(aud_timer_new_oneshot(loop, probe_timer, nullptr, &delay, &p, &t), AUD_SUCCESS);
    // No descriptors and a null timeout: the pass waits until the earliest timer is due.
    ASSERT_EQ(aud_event_loop_run_once(loop, nullptr, nullptr), AUD_SUCCESS);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    EXPECT_LT(waited, std::chrono::seconds(5));
    // Due now; it fires at the start of the next pass.
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"t"}));
}

TEST_F(EventLoopTest, NegativeTimeoutIsRefused)
{
    aud_utime negative = {-1, 0};
    EXPECT_EQ(aud_event_loop_run_once(loop, &negative, nullptr), AUD_ERR_INVALIDPARAMETER);
    // Microseconds are carried first: {-2, 1500000} is still negative, {-1, 1000000} is zero.
    aud_utime carried_negative = {-2, 1500000};
    // Zero after the carry is accepted as a non-waiting pass. A null loop is refused.
    aud_utime carried_zero = {-1, 1000000};
    EXPECT_EQ(aud_event_loop_run_once(loop, &carried_negative, nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_event_loop_run_once(loop, &carried_zero, nullptr), AUD_SUCCESS);
    EXPECT_EQ(aud_event_loop_run_once(nullptr, nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
}

// ---- Re-entry ----

TEST_F(EventLoopTest, RunOnceFromACallbackAnswersInvalidState)
{
    SocketPair a;
    std::vector<aud_error> results;
    // Five re-entry calls, made from a timer, a socket callback and a deferred call. All 15 must
    // answer AUD_ERR_INVALIDSTATE.
    auto reenter = [&] {
        results.push_back(aud_event_loop_run_once(loop, nullptr, nullptr));
        results.push_back(aud_event_loop_poll(loop, nullptr));
        results.push_back(aud_event_loop_free(loop));
        aud_utime t = now();
        results.push_back(aud_event_loop_fire_due(loop, &t));
        results.push_back(aud_event_loop_run_deferred(loop));
    };
    Probe sock{&log, "socket", reenter, &a};
    Probe timer{&log, "timer", reenter};
    DeferredProbe deferred{&log, "deferred", [&](int, uint32_t) { reenter(); }};
    ASSERT_EQ(watch(a.fd[0], sock), AUD_SUCCESS);
    aud_timer *t = nullptr;
    aud_utime zero = AUD_UTIME_ZERO;
    ASSERT_EQ(aud_timer_new_oneshot(loop, probe_timer, nullptr, &zero, &timer, &t), AUD_SUCCESS);
    ASSERT_EQ(aud_event_loop_defer(loop, nullptr, probe_deferred, &deferred), AUD_SUCCESS);
    a.poke();
    ASSERT_EQ(pass(), AUD_SUCCESS);
    // The order shows how a pass runs: due timers first, then socket callbacks, then deferred
    // calls.
    EXPECT_EQ(log, (Log{"timer", "socket", "deferred"}));
    EXPECT_EQ(results, std::vector<aud_error>(15, AUD_ERR_INVALIDSTATE));
}

// ---- Deferred calls ----

TEST_F(EventLoopTest, DeferredCallQueuedByDeferredCallRunsNextPass)
{
    DeferredProbe inner{&log, "inner"};
    // A call queued while deferred calls are running waits for the next pass.
    DeferredProbe outer{&log, "outer", [&](int, uint32_t) {
                            EXPECT_EQ(aud_event_loop_defer(loop, nullptr, probe_deferred, &inner), AUD_SUCCESS);
                        }};
    ASSERT_EQ(aud_event_loop_defer(loop, nullptr, probe_deferred, &outer), AUD_SUCCESS);
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"outer"}));
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"outer", "inner"}));
}

TEST_F(EventLoopTest, CancelSkipsOnlyAnExactMatch)
{
    DeferredProbe a{&log, "a"}, b{&log, "b"};
    uint32_t id_a = 0, id_b = 0;
    ASSERT_EQ(aud_event_loop_defer(loop, &id_a, probe_deferred, &a), AUD_SUCCESS);
    ASSERT_EQ(aud_event_loop_defer(loop, &id_b, probe_deferred, &b), AUD_SUCCESS);
    EXPECT_NE(id_a, id_b);
    // Cancelling needs the id, callback and context to match together. Each failing line has one
    // thing wrong: the wrong context, an id with no call, or the same slot but with bit 31 naming
    // the other array.
    EXPECT_EQ(aud_event_loop_cancel_deferred(loop, id_b, probe_deferred, &a), AUD_ERR_NOTFOUND);
    EXPECT_EQ(aud_event_loop_cancel_deferred(loop, id_b + 10, probe_deferred, &b), AUD_ERR_NOTFOUND);
    EXPECT_EQ(aud_event_loop_cancel_deferred(loop, id_b | 0x80000000u, probe_deferred, &b), AUD_ERR_NOTFOUND);
    // Id 0 is never handed out (ids start at 1), and a null callback is refused. Both give
    // AUD_ERR_INVALIDPARAMETER.
    EXPECT_EQ(aud_event_loop_cancel_deferred(loop, 0, probe_deferred, &b), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_event_loop_cancel_deferred(loop, id_b, nullptr, &b), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_event_loop_cancel_deferred(loop, id_a, probe_deferred, &a), AUD_SUCCESS);
    EXPECT_EQ(aud_event_loop_cancel_deferred(loop, id_a, probe_deferred, &a), AUD_ERR_NOTFOUND);
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"b"}));
    // Run calls are gone: cancelling afterwards finds nothing.
    EXPECT_EQ(aud_event_loop_cancel_deferred(loop, id_b, probe_deferred, &b), AUD_ERR_NOTFOUND);
}

TEST_F(EventLoopTest, DeferredCallMayCancelALaterOneOfTheSameRun)
{
    DeferredProbe second{&log, "second"};
    uint32_t second_id = 0;
    // The later call of the same run is cancelled before it is reached, so only "first" runs.
    DeferredProbe first{&log, "first", [&](int, uint32_t) {
                            EXPECT_EQ(aud_event_loop_cancel_deferred(loop, second_id, probe_deferred, &second),
                                      AUD_SUCCESS);
                        }};
    ASSERT_EQ(aud_event_loop_defer(loop, nullptr, probe_deferred, &first), AUD_SUCCESS);
    ASSERT_EQ(aud_event_loop_defer(loop, &second_id, probe_deferred, &second), AUD_SUCCESS);
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"first"}));
}

TEST_F(EventLoopTest, DeferredQueueGrowsAndKeepsOrder)
{
    // The 100 ids must all differ, and the calls must run in queue order.
    const int count = 100; // several doublings past the first 16
    std::vector<DeferredProbe> probes;
    probes.reserve(count);
    Log expected;
    for (int i = 0; i < count; i++) {
        probes.push_back(DeferredProbe{&log, std::to_string(i)});
        expected.push_back(std::to_string(i));
    }
    std::vector<uint32_t> ids;
    for (DeferredProbe &p : probes) {
        uint32_t id = 0;
        ASSERT_EQ(aud_event_loop_defer(loop, &id, probe_deferred, &p), AUD_SUCCESS);
        ids.push_back(id);
    }
    for (size_t i = 1; i < ids.size(); i++) {
        EXPECT_NE(ids[i], ids[i - 1]);
    }
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, expected);

    // The other array now receives calls and grows to match.
    log.clear();
    // After the run the arrays swap, so this second batch of 100 goes into the other array, which
    // must grow the same way.
    for (DeferredProbe &p : probes) {
        ASSERT_EQ(aud_event_loop_defer(loop, nullptr, probe_deferred, &p), AUD_SUCCESS);
    }
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, expected);
}

// Ids are the index + 1 in the array that took the call, with bit 31 for the
// second array; the arrays swap at every run, so ids alternate between the
// two ranges, and a callback is handed the id its call was queued with.
TEST_F(EventLoopTest, DeferredIdsNameTheArrayAndTheSlot)
{
    struct Case {
        uint32_t first_id;
        uint32_t second_id;
    };
    // Expected ids per pass: the first array's slots 1 and 2, then the second array's (bit 31
    // set), then the first array's again.
    const Case passes[] = {
        {1, 2},
        {0x80000001u, 0x80000002u},
        {1, 2},
    };
    std::vector<uint32_t> seen;
    DeferredProbe probe{&log, "d", [&](int, uint32_t id) { seen.push_back(id); }};
    for (const Case &c : passes) {
        SCOPED_TRACE(c.first_id);
        uint32_t first = 0, second = 0;
        ASSERT_EQ(aud_event_loop_defer(loop, &first, probe_deferred, &probe), AUD_SUCCESS);
        ASSERT_EQ(aud_event_loop_defer(loop, &second, probe_deferred, &probe), AUD_SUCCESS);
        EXPECT_EQ(first, c.first_id);
        EXPECT_EQ(second, c.second_id);
        seen.clear();
        ASSERT_EQ(pass(), AUD_SUCCESS);
        // Each callback receives the id its call was queued with.
        EXPECT_EQ(seen, (std::vector<uint32_t>{c.first_id, c.second_id}));
    }

    // A call queued from a running call lands in the other array, and its id
    // cancels it there.
    uint32_t inner_id = 0;
    // After three passes, calls are queued into the second array (outer_id 0x80000001). During the
    // run the arrays swap, so `inner` lands in the first array as id 1 and can be cancelled there
    // before the next pass.
    DeferredProbe inner{&log, "inner"};
    DeferredProbe outer{&log, "outer", [&](int, uint32_t) {
                            ASSERT_EQ(aud_event_loop_defer(loop, &inner_id, probe_deferred, &inner), AUD_SUCCESS);
                        }};
    uint32_t outer_id = 0;
    ASSERT_EQ(aud_event_loop_defer(loop, &outer_id, probe_deferred, &outer), AUD_SUCCESS);
    EXPECT_EQ(outer_id, 0x80000001u);
    log.clear();
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(inner_id, 1u);
    EXPECT_EQ(aud_event_loop_cancel_deferred(loop, inner_id, probe_deferred, &inner), AUD_SUCCESS);
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"outer"}));
}

TEST_F(EventLoopTest, DeferArgumentsAreChecked)
{
    DeferredProbe d{&log, "d"};
    EXPECT_EQ(aud_event_loop_defer(nullptr, nullptr, probe_deferred, &d), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_event_loop_defer(loop, nullptr, nullptr, &d), AUD_ERR_INVALIDPARAMETER);
}

TEST_F(EventLoopTest, TeardownRunsQueuedDeferredCallsWithCauseOne)
{
    // Freeing the loop leaves the socket registration and the 100-second timer pending. Neither
    // calls p: the log holds only the teardown call.
    SocketPair a;
    Probe p{&log, "p", nullptr, &a};
    ASSERT_EQ(watch(a.fd[0], p), AUD_SUCCESS);
    aud_timer *t = nullptr;
    aud_utime later = ms(100000);
    ASSERT_EQ(aud_timer_new_oneshot(loop, probe_timer, nullptr, &later, &p, &t), AUD_SUCCESS);
    std::vector<int> causes;
    // Runs during teardown, where starting a pass or freeing the loop again is refused.
    DeferredProbe first{&log, "first", [&](int cause, uint32_t) {
                            causes.push_back(cause);
                            // The loop is going: no new pass, no second free.
                            EXPECT_EQ(aud_event_loop_run_once(loop, nullptr, nullptr), AUD_ERR_INVALIDSTATE);
                            EXPECT_EQ(aud_event_loop_free(loop), AUD_ERR_INVALIDSTATE);
                        }};
    DeferredProbe cancelled{&log, "cancelled"};
    uint32_t id = 0;
    ASSERT_EQ(aud_event_loop_defer(loop, nullptr, probe_deferred, &first), AUD_SUCCESS);
    ASSERT_EQ(aud_event_loop_defer(loop, &id, probe_deferred, &cancelled), AUD_SUCCESS);
    ASSERT_EQ(aud_event_loop_cancel_deferred(loop, id, probe_deferred, &cancelled), AUD_SUCCESS);
    EXPECT_EQ(aud_event_loop_free(loop), AUD_SUCCESS);
    // The loop is already freed, so the fixture's TearDown must skip it.
    loop = nullptr;
    EXPECT_EQ(log, (Log{"first/teardown"}));
    EXPECT_EQ(causes, (std::vector<int>{AUD_DEFER_CAUSE_TEARDOWN}));
}

TEST(EventLoopLifecycle, NewFreeAndNullArguments)
{
    // Both calls refuse a null argument.
    EXPECT_EQ(aud_event_loop_new(nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_event_loop_free(nullptr), AUD_ERR_INVALIDPARAMETER);
    aud_event_loop *loop = nullptr;
    ASSERT_EQ(aud_event_loop_new(&loop), AUD_SUCCESS);
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(aud_event_loop_free(loop), AUD_SUCCESS);
}

// ---- Change hook ----

struct HookRecord {
    // `loop` is the loop the hook must be called with. `fd` is the descriptor the hook tries to
    // register.
    aud_event_loop *loop = nullptr;
    std::vector<uint32_t> masks;
    // Each hook call adds three results: a registration, an export and a pass, all tried from
    // inside the hook.
    std::vector<aud_error> registration_results;
    int fd = -1;
};

// Records the mask, then tries to change or run the loop from inside the hook. Each attempt is
// expected to be refused.
void record_hook(aud_event_loop *loop, void *context, uint32_t mask)
{
    HookRecord *h = static_cast<HookRecord *>(context);
    EXPECT_EQ(loop, h->loop);
    h->masks.push_back(mask);
    h->registration_results.push_back(
        aud_event_loop_set_socket_callback(loop, h->fd, AUD_SOCKET_SET_READ, probe_socket, h, 0));
    int32_t nfds = 0;
    uint32_t bits[AUD_FDSET_WORDS] = {};
    aud_event_loop_fdset fdset = {&nfds, bits};
    h->registration_results.push_back(aud_event_loop_export_socket_set(loop, 0, &fdset));
    h->registration_results.push_back(aud_event_loop_run_once(loop, nullptr, nullptr));
}

TEST_F(EventLoopTest, ChangeHookHearsOfANewEarliestTimerOnly)
{
    HookRecord hook;
    hook.loop = loop;
    hook.fd = 0;
    // The hook is called only when a new timer becomes the earliest one. A 10 s timer calls it, a
    // 20 s timer does not, and a 5 s timer does. Two calls give six refused results.
    ASSERT_EQ(aud_event_loop_set_change_hook(loop, record_hook, &hook, AUD_EVENT_LOOP_CHANGE_TIMERS), AUD_SUCCESS);
    Probe p{&log, "p"};
    aud_timer *t1 = nullptr, *t2 = nullptr, *t3 = nullptr;
    aud_utime in10 = ms(10000), in20 = ms(20000), in5 = ms(5000);
    ASSERT_EQ(aud_timer_new_oneshot(loop, probe_timer, nullptr, &in10, &p, &t1), AUD_SUCCESS);
    EXPECT_EQ(hook.masks, (std::vector<uint32_t>{AUD_EVENT_LOOP_CHANGE_TIMERS}));
    ASSERT_EQ(aud_timer_new_oneshot(loop, probe_timer, nullptr, &in20, &p, &t2), AUD_SUCCESS);
    EXPECT_EQ(hook.masks.size(), 1u); // not the earliest
    ASSERT_EQ(aud_timer_new_oneshot(loop, probe_timer, nullptr, &in5, &p, &t3), AUD_SUCCESS);
    EXPECT_EQ(hook.masks.size(), 2u);
    // From inside the hook, registrations, exports and passes are refused.
    EXPECT_EQ(hook.registration_results, std::vector<aud_error>(6, AUD_ERR_INVALIDSTATE));

    // A zero mask clears the hook.
    ASSERT_EQ(aud_event_loop_set_change_hook(loop, record_hook, &hook, 0), AUD_SUCCESS);
    // A 1 s timer would be the new earliest, but the hook was cleared by the zero mask, so the
    // count stays at 2.
    aud_utime in1 = ms(1000);
    ASSERT_EQ(aud_timer_new_oneshot(loop, probe_timer, nullptr, &in1, &p, &t1), AUD_SUCCESS);
    EXPECT_EQ(hook.masks.size(), 2u);
    // A null loop is refused whatever the mask.
    EXPECT_EQ(aud_event_loop_set_change_hook(nullptr, record_hook, &hook, 4), AUD_ERR_INVALIDPARAMETER);
}

TEST_F(EventLoopTest, ChangeHookIsQuietWhileTheLoopRuns)
{
    HookRecord hook;
    hook.loop = loop;
    ASSERT_EQ(aud_event_loop_set_change_hook(loop, record_hook, &hook, AUD_EVENT_LOOP_CHANGE_TIMERS), AUD_SUCCESS);
    SocketPair a;
    aud_timer *t = nullptr;
    Probe timer_probe{&log, "t"};
    // The timer made inside the socket callback is the only timer, so it is the earliest. The hook
    // must still not be called while the pass runs.
    Probe p{&log, "p",
            [&] {
                aud_utime in5 = ms(5000);
                EXPECT_EQ(aud_timer_new_oneshot(loop, probe_timer, nullptr, &in5, &timer_probe, &t), AUD_SUCCESS);
            },
            &a};
    ASSERT_EQ(watch(a.fd[0], p), AUD_SUCCESS);
    a.poke();
    ASSERT_EQ(pass(), AUD_SUCCESS);
    EXPECT_EQ(log, (Log{"p"}));
    EXPECT_TRUE(hook.masks.empty());
}

} // namespace
