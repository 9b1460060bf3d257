// The stand-in cloud as the telemetry tests use it: a private CA made in a
// temporary directory, the fake cloud serving with a certificate of that
// CA, and the client's cloud settings pointed at it with a clock the test
// moves by hand.
#pragma once

#include "cloud_settings.h"
#include "fake_cloud.h"
#include "test_pki.h"
#include "test_support.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <string>

namespace vexa::telemetry::testkit {

// Bounds that a TLS exchange meets also under emulation on a loaded
// machine; a test of the bound itself sets a short one.
inline constexpr long k_test_connect_timeout_seconds = 20;
inline constexpr long k_test_request_timeout_seconds = 30;
inline constexpr std::time_t k_test_start_time = 1700000000;

// The clock the client reads through the cloud settings.
inline std::atomic<std::time_t> g_testClock{k_test_start_time};

// Points the client's cloud settings at a URL set while it lives.
class ScopedCloudSettings {
public:
    ScopedCloudSettings(const std::string &entryPoint, const std::string &bundleUrl, const std::string &workDir)
    {
        g_testClock = k_test_start_time;
        CloudSettings settings{entryPoint,
                               bundleUrl,
                               workDir,
                               [] { return g_testClock.load(); },
                               k_test_connect_timeout_seconds,
                               k_test_request_timeout_seconds};
        test_seam::setCloudSettings(settings);
    }
    ~ScopedCloudSettings() { test_seam::resetCloudSettings(); }
    ScopedCloudSettings(const ScopedCloudSettings &) = delete;
    ScopedCloudSettings &operator=(const ScopedCloudSettings &) = delete;
};

// A temporary directory with the test CA, the fake cloud publishing that CA
// as its bundle, and the settings pointed at the cloud.
struct CloudBench {
    vexa::test::TempDir dir;
    vexa::sim::TestPki pki{dir.path()};
    vexa::sim::FakeCloud cloud{pki.localhostServer(), pki.caPath()};
    ScopedCloudSettings settings{cloud.entryPoint(), cloud.bundleUrl(), dir.path()};

    // Where the client keeps the bundle in use: a copy of the test CA.
    std::string installedBundle()
    {
        std::string path = dir.file("installed-ca.pem");
        if (!vexa::test::readFile(path))
            dir.write("installed-ca.pem", *vexa::test::readFile(pki.caPath()));
        return path;
    }
};

} // namespace vexa::telemetry::testkit
