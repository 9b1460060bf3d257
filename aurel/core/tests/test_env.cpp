// Default and heap environments: acquisition counting, ownership of logs
// and loops, context destructors and private environments.

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aud_env.h"
#include "test_support.h"

namespace {

// Every test leaves the process-wide default environment released.
class DefaultEnvTest : public ::testing::Test {
protected:
    // Runs after each test in this fixture. The default environment is one static record shared by
    // the whole process, so an acquisition a test leaves unreleased would carry its refcount and
    // log into the next test. This check fails the test that leaked it.
    void TearDown() override { EXPECT_EQ(aud_env_get_default(), nullptr) << "default environment still acquired"; }
};

// Traces the count through 0 → 1 → 2 → 1 → 0. Both acquisitions must hand back the static
// aud_default_env. The release that brings the count to 1 must keep the log. Only the release that
// brings it to 0 may free the log and clear the ownership flag.
TEST_F(DefaultEnvTest, AcquisitionsShareOneRecordAndTheLastReleaseFreesTheLog)
{
    EXPECT_EQ(aud_env_get_default(), nullptr);
    aud_env *first = nullptr;
    aud_env *second = nullptr;
    ASSERT_EQ(aud_env_acquire_default(&first), AUD_SUCCESS);
    ASSERT_EQ(aud_env_acquire_default(&second), AUD_SUCCESS);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, &aud_default_env);
    EXPECT_EQ(aud_env_get_default(), first);
    EXPECT_EQ(first->refcount, 2u);
    ASSERT_NE(first->log, nullptr);
    // A plain acquisition makes a log but never a loop. The with-loop variant is checked in
    // LoopIsMadeOnlyByTheFirstAcquisition.
    EXPECT_EQ(first->loop, nullptr);
    EXPECT_TRUE(first->flags & AUD_ENV_FLAG_OWNS_LOG);

    aud_log *log = first->log;
    aud_env_release(first);
    // The count is 1 here, so the log pointer must still be the one the first acquisition made.
    EXPECT_EQ(first->log, log);
    EXPECT_EQ(aud_env_get_default(), first);
    aud_env_release(second);
    // The last release is expected to reset both the pointer and the OWNS_LOG bit, not just free
    // the log.
    EXPECT_EQ(aud_default_env.log, nullptr);
    EXPECT_FALSE(aud_default_env.flags & AUD_ENV_FLAG_OWNS_LOG);
    EXPECT_EQ(aud_env_get_default(), nullptr);

    // A later first acquisition makes a new log.
    ASSERT_EQ(aud_env_acquire_default(&first), AUD_SUCCESS);
    // After reaching zero, the same static record can be acquired again and gets a fresh log.
    EXPECT_NE(first->log, nullptr);
    aud_env_release(first);
}

// Once the record is held (refcount 1), aud_env_init_default must fail without touching anything.
// The test checks that the out pointer stays null, the log is unchanged and the count is still 1.
TEST_F(DefaultEnvTest, InitAfterAcquisitionIsRefusedAndChangesNothing)
{
    aud_env *env = nullptr;
    ASSERT_EQ(aud_env_acquire_default(&env), AUD_SUCCESS);
    aud_log *log = env->log;
    aud_log *other = aud_log_new();
    ASSERT_NE(other, nullptr);
    aud_env *out = nullptr;
    EXPECT_EQ(aud_env_init_default(&out, other, nullptr), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(env->log, log);
    EXPECT_EQ(env->refcount, 1u);
    aud_env_release(env);
    // `other` was never adopted by the environment, so the test still owns it and frees it here.
    aud_log_free(other);
}

// A log and loop passed to aud_env_init_default are borrowed, not adopted. The last release clears
// the record's pointers but leaves both objects to the caller, who frees them afterwards.
TEST_F(DefaultEnvTest, InitWithTheCallersLogAndLoopOwnsNeither)
{
    aud_log *log = aud_log_new();
    aud_event_loop *loop = nullptr;
    ASSERT_EQ(aud_event_loop_new(&loop), AUD_SUCCESS);
    aud_env *env = nullptr;
    ASSERT_EQ(aud_env_init_default(&env, log, loop), AUD_SUCCESS);
    EXPECT_EQ(env, &aud_default_env);
    EXPECT_EQ(env->log, log);
    EXPECT_EQ(env->loop, loop);
    // Masking both ownership bits and expecting 0 checks that neither object is marked as owned.
    EXPECT_EQ(env->flags & (AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP), 0u);
    aud_env_release(env);
    EXPECT_EQ(aud_default_env.log, nullptr);
    EXPECT_EQ(aud_default_env.loop, nullptr);
    // Still the caller's: freeing them here must not be a double free.
    aud_log_free(log);
    EXPECT_EQ(aud_event_loop_free(loop), AUD_SUCCESS);

    // Without a log, an owned one is made; a null out pointer is allowed.
    ASSERT_EQ(aud_env_init_default(nullptr, nullptr, nullptr), AUD_SUCCESS);
    // With a null out pointer, the test reaches the record through aud_default_env directly. It
    // releases it the same way below.
    EXPECT_NE(aud_default_env.log, nullptr);
    EXPECT_TRUE(aud_default_env.flags & AUD_ENV_FLAG_OWNS_LOG);
    aud_env_release(&aud_default_env);
}

// The with-loop acquisition makes a loop only when it is the one that takes the count from 0 to 1.
// When the record is already held, it just adds to the count and leaves the loop null.
TEST_F(DefaultEnvTest, LoopIsMadeOnlyByTheFirstAcquisition)
{
    aud_env *env = nullptr;
    ASSERT_EQ(aud_env_acquire_default(&env), AUD_SUCCESS);
    aud_env *again = nullptr;
    ASSERT_EQ(aud_env_acquire_default_with_loop(&again), AUD_SUCCESS);
    // `env` already holds the record, so this with-loop call only raises the count to 2.
    EXPECT_EQ(again->loop, nullptr);
    aud_env_release(again);
    aud_env_release(env);

    ASSERT_EQ(aud_env_acquire_default_with_loop(&env), AUD_SUCCESS);
    EXPECT_NE(env->loop, nullptr);
    EXPECT_TRUE(env->flags & AUD_ENV_FLAG_OWNS_LOOP);
    ASSERT_EQ(aud_env_acquire_default(&again), AUD_SUCCESS);
    // A plain acquisition after a with-loop first acquisition shares that loop, and its release
    // leaves the loop in place.
    EXPECT_EQ(again->loop, env->loop);
    aud_env_release(again);
    EXPECT_NE(env->loop, nullptr);
    // The last release frees the loop it owns as well as the log.
    aud_env_release(env);
    // A flags value of 0 means both ownership bits were cleared along with the pointers.
    EXPECT_EQ(aud_default_env.loop, nullptr);
    EXPECT_EQ(aud_default_env.flags, 0u);
}

TEST_F(DefaultEnvTest, ReleaseAndFreeOfNothingAreHarmless)
{
    EXPECT_EQ(aud_env_acquire_default(nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_env_acquire_default_with_loop(nullptr), AUD_ERR_INVALIDPARAMETER);
    aud_env_release(nullptr);
    EXPECT_EQ(aud_env_free(nullptr), AUD_SUCCESS);
    // A release without an acquisition must not wrap the count.
    EXPECT_EQ(aud_env_release(&aud_default_env), AUD_ERR_INVALIDSTATE);
    // The refused release must leave the count at 0.
    EXPECT_EQ(aud_default_env.refcount, 0u);

    // aud_env_free ignores the default environment.
    aud_env *env = nullptr;
    // The record is acquired once more to show that aud_env_free returns success on the default
    // environment but leaves it acquired, with its log still present. Only aud_env_release counts
    // it down.
    ASSERT_EQ(aud_env_acquire_default(&env), AUD_SUCCESS);
    EXPECT_EQ(aud_env_free(env), AUD_SUCCESS);
    EXPECT_EQ(aud_env_get_default(), env);
    EXPECT_NE(env->log, nullptr);
    aud_env_release(env);
}

// ---- Heap environments ----

struct DestructorRecord {
    // Holds each context pointer the destructor received, in call order. Comparing the whole
    // vector checks both which context was passed and how many times.
    std::vector<void *> calls;
};

// The destructor callback receives only the context pointer, so its calls are recorded in this
// file-scope object. Tests clear it before use.
DestructorRecord g_destructor;

// Matches the context-destructor signature expected by aud_env_set_context.
void record_destructor(void *context)
{
    g_destructor.calls.push_back(context);
}

// Heap environments differ from the default one: they are never aud_default_env, they start with
// refcount 1 and carry AUD_ENV_FLAG_HEAP. The flags must match exactly: owned bits for what was
// made, none for what the caller supplied.
TEST(HeapEnv, NewMakesAndOwnsWhatIsMissing)
{
    aud_env *env = nullptr;
    ASSERT_EQ(aud_env_new(&env, nullptr, nullptr), AUD_SUCCESS);
    EXPECT_NE(env, &aud_default_env);
    EXPECT_NE(env->log, nullptr);
    EXPECT_NE(env->loop, nullptr);
    EXPECT_EQ(env->refcount, 1u);
    EXPECT_EQ(env->flags, (uint32_t)(AUD_ENV_FLAG_HEAP | AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP));
    aud_env_release(env);

    aud_log *log = aud_log_new();
    aud_event_loop *loop = nullptr;
    ASSERT_EQ(aud_event_loop_new(&loop), AUD_SUCCESS);
    ASSERT_EQ(aud_env_new(&env, log, loop), AUD_SUCCESS);
    EXPECT_EQ(env->log, log);
    EXPECT_EQ(env->loop, loop);
    EXPECT_EQ(env->flags, (uint32_t)AUD_ENV_FLAG_HEAP);
    aud_env_release(env);
    aud_log_free(log);
    EXPECT_EQ(aud_event_loop_free(loop), AUD_SUCCESS);

    // A null out pointer is refused before anything is made.
    EXPECT_EQ(aud_env_new(nullptr, nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
}

// aud_env_new_with_loop never makes a log. It makes and owns a loop only when given null, and a
// supplied loop stays the caller's to free.
TEST(HeapEnv, NewWithLoopHasNoLog)
{
    aud_env *env = nullptr;
    ASSERT_EQ(aud_env_new_with_loop(&env, nullptr), AUD_SUCCESS);
    EXPECT_EQ(env->log, nullptr);
    EXPECT_NE(env->loop, nullptr);
    EXPECT_TRUE(env->flags & AUD_ENV_FLAG_OWNS_LOOP);
    // aud_env_free also accepts this non-private heap environment.
    EXPECT_EQ(aud_env_free(env), AUD_SUCCESS);

    aud_event_loop *loop = nullptr;
    ASSERT_EQ(aud_event_loop_new(&loop), AUD_SUCCESS);
    ASSERT_EQ(aud_env_new_with_loop(&env, loop), AUD_SUCCESS);
    EXPECT_EQ(env->loop, loop);
    EXPECT_FALSE(env->flags & AUD_ENV_FLAG_OWNS_LOOP);
    aud_env_release(env);
    EXPECT_EQ(aud_event_loop_free(loop), AUD_SUCCESS);
}

// Three cases are checked. Release passes the context to its destructor exactly once. aud_env_free
// never calls the destructor. A context set with a null destructor is dropped without any call.
TEST(HeapEnv, ReleaseCallsTheContextDestructorOnce)
{
    g_destructor.calls.clear();
    int context = 0;
    aud_env *env = nullptr;
    ASSERT_EQ(aud_env_new(&env, nullptr, nullptr), AUD_SUCCESS);
    aud_env_set_context(env, &context, record_destructor);
    EXPECT_EQ(aud_env_get_context(env), &context);
    aud_env_release(env);
    // Vector equality checks for exactly one call, and that call received &context.
    EXPECT_EQ(g_destructor.calls, std::vector<void *>{&context});

    // aud_env_free leaves the context to its owner.
    g_destructor.calls.clear();
    ASSERT_EQ(aud_env_new(&env, nullptr, nullptr), AUD_SUCCESS);
    aud_env_set_context(env, &context, record_destructor);
    EXPECT_EQ(aud_env_free(env), AUD_SUCCESS);
    EXPECT_TRUE(g_destructor.calls.empty());

    // A context without a destructor is simply dropped.
    ASSERT_EQ(aud_env_new(&env, nullptr, nullptr), AUD_SUCCESS);
    // `calls` is still empty from the aud_env_free case, so any destructor call here would show
    // up.
    aud_env_set_context(env, &context, nullptr);
    aud_env_release(env);
    EXPECT_TRUE(g_destructor.calls.empty());
    // A null environment answers a null context rather than failing.
    EXPECT_EQ(aud_env_get_context(nullptr), nullptr);
}

// A private environment is made from option bits. It refuses aud_env_release by printing a message
// to standard error and leaving everything in place. Only aud_env_free tears it down.
TEST(HeapEnv, PrivateEnvironmentRefusesReleaseAndIsFreedByItsOwner)
{
    aud_env *env = nullptr;
    ASSERT_EQ(aud_env_new_private(AUD_ENV_OPTION_LOG | AUD_ENV_OPTION_LOOP, &env), AUD_SUCCESS);
    EXPECT_EQ(env->flags, (uint32_t)(AUD_ENV_FLAG_HEAP | AUD_ENV_FLAG_PRIVATE | AUD_ENV_FLAG_OWNS_LOG |
                                     AUD_ENV_FLAG_OWNS_LOOP));
    aud_log *log = env->log;
    aud_event_loop *loop = env->loop;
    {
        // Captures file descriptor 2 inside this block, so the exact message printed by the
        // refused release can be compared.
        vexa::test::CaptureFd err(2);
        aud_env_release(env);
        EXPECT_EQ(err.text(), "Error: This env cannot be cleaned up using aud_env_release!\n");
    }
    // Untouched and still usable.
    EXPECT_EQ(env->log, log);
    // A non-waiting pass on the loop still succeeds, showing the loop survived the refused
    // release.
    EXPECT_EQ(env->loop, loop);
    aud_utime zero = AUD_UTIME_ZERO;
    EXPECT_EQ(aud_event_loop_run_once(env->loop, &zero, nullptr), AUD_SUCCESS);
    EXPECT_EQ(aud_env_free(env), AUD_SUCCESS);

    ASSERT_EQ(aud_env_new_private(0, &env), AUD_SUCCESS);
    // With options 0, neither a log nor a loop is made.
    EXPECT_EQ(env->log, nullptr);
    EXPECT_EQ(env->loop, nullptr);
    EXPECT_EQ(aud_env_free(env), AUD_SUCCESS);
    ASSERT_EQ(aud_env_new_private(AUD_ENV_OPTION_LOG, &env), AUD_SUCCESS);
    EXPECT_NE(env->log, nullptr);
    EXPECT_EQ(env->loop, nullptr);
    EXPECT_EQ(aud_env_free(env), AUD_SUCCESS);
    // A null out pointer is refused even with valid options.
    EXPECT_EQ(aud_env_new_private(AUD_ENV_OPTION_LOG, nullptr), AUD_ERR_INVALIDPARAMETER);
}

// A heap environment whose loop is running (freed from one of the loop's
// own callbacks) must not pull the loop from under the pass.
TEST(HeapEnv, FreeFromInsideItsRunningLoopIsRefused)
{
    aud_env *env = nullptr;
    ASSERT_EQ(aud_env_new_private(AUD_ENV_OPTION_LOOP, &env), AUD_SUCCESS);
    // Carries the environment into the callback and brings the result of the free back out. The
    // lambda below must stay captureless so it converts to the plain function pointer
    // aud_event_loop_defer takes.
    struct Ctx {
        aud_env *env;
        aud_error result;
    } ctx = {env, AUD_SUCCESS};
    auto deferred = [](int, aud_event_loop *, uint32_t, void *context) {
        Ctx *c = static_cast<Ctx *>(context);
        // Runs inside the pass below, so this free is issued while env->loop is running.
        c->result = aud_env_free(c->env);
    };
    ASSERT_EQ(aud_event_loop_defer(env->loop, nullptr, deferred, &ctx), AUD_SUCCESS);
    aud_utime zero = AUD_UTIME_ZERO;
    // A zero timeout runs one pass, which calls the deferred free.
    ASSERT_EQ(aud_event_loop_run_once(env->loop, &zero, nullptr), AUD_SUCCESS);
    EXPECT_EQ(ctx.result, AUD_ERR_INVALIDSTATE);
    // Once the pass has returned, the same free succeeds and releases the loop.
    EXPECT_EQ(aud_env_free(env), AUD_SUCCESS);
}

// Replacing a log the environment owns frees the old one and clears OWNS_LOG. The new log stays
// unowned. Setting the same log a second time must not free it, and null arguments are refused.
TEST(HeapEnv, SetLogFreesAnOwnedLogAndKeepsTheNewOneUnowned)
{
    aud_env *env = nullptr;
    ASSERT_EQ(aud_env_new(&env, nullptr, nullptr), AUD_SUCCESS);
    aud_log *mine = aud_log_new();
    ASSERT_EQ(aud_env_set_log(env, mine), AUD_SUCCESS);
    EXPECT_EQ(env->log, mine);
    EXPECT_FALSE(env->flags & AUD_ENV_FLAG_OWNS_LOG);
    // Setting the same log again must not free it.
    ASSERT_EQ(aud_env_set_log(env, mine), AUD_SUCCESS);
    EXPECT_EQ(aud_env_set_log(env, nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_env_set_log(nullptr, mine), AUD_ERR_INVALIDPARAMETER);
    aud_env_release(env);
    // `mine` was never owned by the environment, so it outlives the release and the caller frees
    // it.
    aud_log_free(mine);
}

TEST(EnvHostName, CopiesTheHostNameTerminated)
{
    char expected[256] = {};
    // The buffer is zeroed and gethostname is given one byte less than its size, so `expected`
    // stays terminated even if the name is truncated.
    ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
    char buffer[256];
    EXPECT_EQ(aud_env_get_host_name(buffer, sizeof(buffer)), AUD_SUCCESS);
    EXPECT_STREQ(buffer, expected);

    char small[3];
    memset(small, 'x', sizeof(small));
    // `small` is pre-filled with 'x' so a missing terminator would be visible. A 3-byte buffer
    // must come back ending in '\0' at index 2: at most two characters of the name, and still
    // success.
    EXPECT_EQ(aud_env_get_host_name(small, sizeof(small)), AUD_SUCCESS);
    EXPECT_EQ(small[2], '\0');
    EXPECT_EQ(aud_env_get_host_name(nullptr, 10), AUD_ERR_INVALIDPARAMETER);
    // A zero-size buffer is refused, as is a null buffer.
    EXPECT_EQ(aud_env_get_host_name(buffer, 0), AUD_ERR_INVALIDPARAMETER);
}

} // namespace
