// The local device at its fixed path: a program that opens the local
// device with the default path reaches the ARCP service bound at
// "/var/run/aurel/arcp", here the fake ARCP device inside a private mount
// namespace so the host's path is never touched.

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>

#include "arcp_device.h"
#include "dr_device.h"
#include "dr_devices.h"
#include "fake_arcp_device.h"
#include "sandbox.h"
#include "test_support.h"

namespace {

aud_error g_outcome = AUD_ERR_TIMEDOUT;

void onDone(dr_device *, dr_request *, aud_error result)
{
    g_outcome = result;
}

// Runs in the sandboxed child: 0 when the device became ACTIVE through the
// default path, else the step that failed.
int openTheLocalDeviceAtItsFixedPath()
{
    if (mkdir("/var/run/aurel", 0755) != 0 && errno != EEXIST)
        return 10;
    vexa::test::ArcpDeviceModel model = vexa::test::defaultArcpDeviceModel();
    model.name = "Stage-Box";
    model.capabilityFlags2 = ARCP_CAPABILITY2_NAMES_BEFORE_ACTIVE;
    vexa::test::FakeArcpDevice fake(vexa::test::ArcpTransport::Unix, k_arcp_default_socket_path, model);
    aud_env *env = nullptr;
    dr_devices *devices = nullptr;
    if (aud_env_new_with_loop(&env, NULL) != AUD_SUCCESS || dr_devices_new_env(env, &devices) != AUD_SUCCESS)
        return 11;
    dr_device *device = nullptr;
    if (dr_device_open_local(devices, &device) != AUD_SUCCESS)
        return 12;
    if (dr_device_query_capabilities(device, onDone, NULL) != AUD_SUCCESS)
        return 13;
    for (int i = 0; i < 400 && g_outcome == AUD_ERR_TIMEDOUT; i++) {
        aud_utime timeout = {0, 5000};
        aud_event_loop_run_once(env->loop, &timeout, NULL);
    }
    int result = 0;
    if (g_outcome != AUD_SUCCESS || dr_device_get_state(device) != DR_DEVICE_STATE_ACTIVE)
        result = 14;
    else if (!dr_device_get_name(device) || std::string(dr_device_get_name(device)) != "Stage-Box" ||
             fake.count(ARCP_OP_CAPABILITIES) != 1)
        result = 15;
    dr_device_close(device);
    aud_utime zero = {0, 0};
    aud_event_loop_run_once(env->loop, &zero, NULL);
    if (dr_devices_delete(devices) != AUD_SUCCESS)
        result = 16;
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
