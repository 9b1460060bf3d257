// The routing container without an event loop, driven by an application's
// own select() loop through dr_devices_get_sockets and dr_devices_process:
// the socket set and its change callback, responses, timeouts and close.

#include <gtest/gtest.h>

#include <sys/select.h>

#include "routing_test_device.h"

using namespace routing_test;

namespace {

// Uses the default env, which has no event loop, so the container moves only when pass() runs;
// current lets the static C callbacks reach the running fixture.
class RoutingAppLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(aud_env_acquire_default(&env), AUD_SUCCESS);
        // The whole app-loop path depends on this env having no loop.
        ASSERT_EQ(env->loop, nullptr);
        ASSERT_EQ(dr_devices_new_env(env, &devices), AUD_SUCCESS);
        current = this;
        // Registered only after current is set, since onSocketsChanged dereferences current.
        dr_devices_set_sockets_changed_callback(devices, onSocketsChanged);
    }

    void TearDown() override
    {
        // Teardown expects delete to succeed, so each test must have closed every device it
        // opened.
        EXPECT_EQ(dr_devices_delete(devices), AUD_SUCCESS);
        aud_env_release(env);
    }

    static void onSocketsChanged(dr_devices *) { current->socketChanges++; }
    static void onComplete(dr_device *, dr_request *, aud_error result) { current->results.push_back(result); }

    // One pass of the application's loop.
    void pass(int usecs = 10000)
    {
        // Builds the read set from the container's sockets, waits in select for at most usecs,
        // then hands the ready set to dr_devices_process, which handles responses and timeouts; if
        // select fails, the pass does nothing.
        aud_runtime_fdsets fds = {};
        ASSERT_EQ(dr_devices_get_sockets(devices, &fds), AUD_SUCCESS);
        timeval tv = {0, usecs};
        if (select(fds.nfds, aud_runtime_fdset(fds.read), NULL, NULL, &tv) < 0)
            return;
        dr_devices_process(devices, &fds);
    }

    bool pump(const std::function<bool()> &done)
    {
        // At most 200 passes, each waiting up to 10000 microseconds unless a socket turns readable
        // sooner; returns the final state of done.
        for (int i = 0; i < 200 && !done(); i++)
            pass();
        return done();
    }

    vexa::test::TempDir dir;
    aud_env *env = nullptr;
    dr_devices *devices = nullptr;
    int socketChanges = 0;
    std::vector<aud_error> results;
    static inline RoutingAppLoopTest *current = nullptr;
};

TEST_F(RoutingAppLoopTest, TheApplicationLoopCarriesRequestsTimeoutsAndClose)
{
    TestArcpDevice fake(dir.file("arcp"));
    dr_device *device = nullptr;
    ASSERT_EQ(dr_device_open_local_unix(devices, dir.file("arcp").c_str(), 0, &device), AUD_SUCCESS);
    // Opening the local device adds its unix socket, so the change callback runs exactly once.
    EXPECT_EQ(socketChanges, 1) << "the unix socket joins the set";
    ASSERT_EQ(dr_device_ping(device, onComplete, NULL), AUD_SUCCESS);
    auto ping = fake.receive();
    ASSERT_TRUE(ping);
    fake.reply(*ping);
    ASSERT_TRUE(pump([&] { return !results.empty(); }));
    EXPECT_EQ(results[0], AUD_SUCCESS);

    dr_devices_set_request_timeout(devices, 30);
    ASSERT_EQ(dr_device_ping(device, onComplete, NULL), AUD_SUCCESS);
    // The timeout fires from inside pass(), since the app loop is the only thing that runs this
    // container.
    ASSERT_TRUE(pump([&] { return results.size() == 2; }));
    EXPECT_EQ(results[1], AUD_ERR_TIMEDOUT);

    dr_devices_set_close_flag(devices, 1);
    ASSERT_EQ(dr_device_ping(device, onComplete, NULL), AUD_SUCCESS);
    dr_device_close(device);
    // The close flag makes close complete the pending ping with CLOSING at once, without a pass.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2], AUD_ERR_CLOSING);
    EXPECT_EQ(dr_devices_num_open(devices), 0u);
    // One more pass with zero wait runs the loop after the socket set has shrunk.
    pass(0);
}

TEST_F(RoutingAppLoopTest, EventLoopOperationsAreRefusedOnTheOtherPath)
{
    aud_env *looped = nullptr;
    ASSERT_EQ(aud_env_new_with_loop(&looped, NULL), AUD_SUCCESS);
    dr_devices *other = nullptr;
    ASSERT_EQ(dr_devices_new_env(looped, &other), AUD_SUCCESS);
    aud_runtime_fdsets fds = {};
    // With a loop-owned env, both app-loop entry points refuse with NOTSUPPORTED, and delete still
    // succeeds.
    EXPECT_EQ(dr_devices_get_sockets(other, &fds), AUD_ERR_NOTSUPPORTED);
    EXPECT_EQ(dr_devices_process(other, &fds), AUD_ERR_NOTSUPPORTED);
    EXPECT_EQ(dr_devices_delete(other), AUD_SUCCESS);
    aud_env_free(looped);
}

} // namespace
