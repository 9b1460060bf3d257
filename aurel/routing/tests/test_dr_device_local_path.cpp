// The local device at its fixed path: a program that opens the local
// device with the default path reaches the ARCP service bound at
// "/var/run/aurel/arcp", here a scripted device inside a private mount
// namespace so the host's path is never touched.

#include <gtest/gtest.h>
#include <errno.h>
#include <sys/stat.h>

#include "routing_test_device.h"
#include "sandbox.h"

using namespace routing_test;

namespace {

// Runs in the sandboxed child: 0 when the device became ACTIVE through the
// default path, else the step that failed.
int openTheLocalDeviceAtItsFixedPath()
{
    if (mkdir("/var/run/aurel", 0755) != 0 && errno != EEXIST)
        return 10;
    TestArcpDevice fake(k_arcp_default_socket_path);
    aud_env *env = nullptr;
    dr_devices *devices = nullptr;
    if (aud_env_new_with_loop(&env, NULL) != AUD_SUCCESS || dr_devices_new_env(env, &devices) != AUD_SUCCESS)
        return 11;
    dr_device *device = nullptr;
    if (dr_device_open_local(devices, &device) != AUD_SUCCESS)
        return 12;
    static aud_error outcome = AUD_ERR_TIMEDOUT;
    auto done = [](dr_device *, dr_request *, aud_error result) { outcome = result; };
    if (dr_device_query_capabilities(device, done, NULL) != AUD_SUCCESS)
        return 13;
    auto pass = [&] {
        aud_utime timeout = {0, 5000};
        aud_event_loop_run_once(env->loop, &timeout, NULL);
    };
    auto next = [&]() -> std::optional<Request> {
        for (int i = 0; i < 200; i++) {
            auto request = fake.receive(0);
            if (request)
                return request;
            pass();
        }
        return std::nullopt;
    };
    auto caps = next();
    if (!caps || caps->opcode() != ARCP_OP_CAPABILITIES)
        return 14;
    TestArcpDevice::Caps values;
    values.flags2 = 0;
    fake.send(TestArcpDevice::capabilities(*caps, values), caps->from);
    auto avail = next();
    if (!avail || avail->opcode() != ARCP_OP_PROPERTY_AVAILABILITY)
        return 15;
    fake.reply(*avail);
    for (int i = 0; i < 200 && outcome == AUD_ERR_TIMEDOUT; i++)
        pass();
    int result = outcome == AUD_SUCCESS && dr_device_get_state(device) == DR_DEVICE_STATE_ACTIVE &&
                         dr_device_get_num_rxchannels(device) == values.rx_channels
                     ? 0
                     : 16;
    dr_device_close(device);
    for (int i = 0; i < 3; i++)
        pass();
    if (dr_devices_delete(devices) != AUD_SUCCESS)
        result = 17;
    aud_env_free(env);
    return result;
}

TEST(RoutingLocalDevicePath, TheDefaultPathReachesTheServiceBoundThere)
{
    if (!vexa::test::canUseNamespaces())
        GTEST_SKIP() << "needs root and unshare for a private mount namespace";
    EXPECT_EQ(vexa::test::runInSandbox(vexa::test::SandboxPlan{}, openTheLocalDeviceAtItsFixedPath), 0);
}

} // namespace
