// The stand-in cloud as the telemetry tests use it: the client's
// installation around it with a clock the test moves by hand.
#pragma once

#include "client_installation.h"
#include "cloud_settings.h"

#include <atomic>
#include <ctime>
#include <string>

namespace vexa::telemetry::testkit {

// Bounds that a TLS exchange meets also under emulation on a loaded
// machine; a test of the bound itself sets a short one.
inline constexpr long k_test_connect_timeout_seconds = 20;
inline constexpr long k_test_request_timeout_seconds = 30;
inline constexpr std::time_t k_test_start_time = 1700000000;

// The clock the client reads through the cloud settings.
inline std::atomic<std::time_t> g_testClock{k_test_start_time};

// The test's clock (restarted) and bounds in the stand-in settings.
inline void useTestTiming(CloudSettings &settings)
{
    g_testClock = k_test_start_time;
    settings.clock = [] { return g_testClock.load(); };
    settings.connectTimeoutSeconds = k_test_connect_timeout_seconds;
    settings.requestTimeoutSeconds = k_test_request_timeout_seconds;
}

// The client's cloud settings pointed at a stand-in cloud, on the test's
// clock, while it lives.
class ScopedCloudSettings : public vexa::sim::ScopedCloudSettings {
public:
    ScopedCloudSettings(const std::string &entryPoint, const std::string &bundleUrl, const std::string &workDir)
        : vexa::sim::ScopedCloudSettings(testSettings(entryPoint, bundleUrl, workDir))
    {
    }

private:
    static CloudSettings testSettings(const std::string &entryPoint, const std::string &bundleUrl,
                                      const std::string &workDir)
    {
        CloudSettings settings = vexa::sim::standInCloudSettings(entryPoint, bundleUrl, workDir);
        useTestTiming(settings);
        return settings;
    }
};

// The client's installation around the stand-in cloud (TELEMETRY_ROOT in a
// temporary directory, the test CA, the settings), on the test's clock.
struct CloudBench : vexa::sim::ClientInstallation {
    CloudBench() : ClientInstallation(useTestTiming) {}
};

} // namespace vexa::telemetry::testkit
