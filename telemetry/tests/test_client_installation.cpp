// The client's installation around the stand-in cloud is shared by many
// tests in one process: what it sets (TELEMETRY_ROOT, the cloud settings)
// must hold while it lives and be undone when it goes, or the next test
// talks to a cloud that is gone or reads another test's files.
#include "client_installation.h"
#include "telemetry_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace vexa::telemetry;

namespace {

constexpr long k_adjusted_timeout_seconds = 7;

// The TELEMETRY_ROOT in force before the installation: a value or none.
class ClientInstallationTest : public ::testing::TestWithParam<const char *> {};

TEST_P(ClientInstallationTest, SetsRootAndSettingsWhileItLivesAndRestoresThem)
{
    testkit::ScopedRoot outer(GetParam());
    {
        vexa::sim::ClientInstallation installation(
            [](CloudSettings &settings) { settings.connectTimeoutSeconds = k_adjusted_timeout_seconds; });
        const char *root = std::getenv("TELEMETRY_ROOT");
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root, installation.dir.path());
        EXPECT_EQ(cloudSettings().entryPoint, installation.cloud.entryPoint());
        EXPECT_EQ(cloudSettings().caBundleUrl, installation.cloud.bundleUrl());
        EXPECT_EQ(cloudSettings().workDir, installation.dir.path());
        EXPECT_EQ(cloudSettings().connectTimeoutSeconds, k_adjusted_timeout_seconds);
        EXPECT_EQ(cloudSettings().requestTimeoutSeconds, builtInCloudSettings().requestTimeoutSeconds);
    }
    const char *root = std::getenv("TELEMETRY_ROOT");
    if (GetParam())
        EXPECT_STREQ(root, GetParam());
    else
        EXPECT_EQ(root, nullptr);
    EXPECT_EQ(cloudSettings().entryPoint, builtInCloudSettings().entryPoint);
    EXPECT_EQ(cloudSettings().connectTimeoutSeconds, builtInCloudSettings().connectTimeoutSeconds);
}

INSTANTIATE_TEST_SUITE_P(OuterRoot, ClientInstallationTest, ::testing::Values("/outer-root", nullptr),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param ? "set" : "unset");
                         });

// The bundle the client installs over is a copy: an update must never
// overwrite the CA the stand-in cloud's certificate was issued by.
TEST(ClientInstallation, InstalledBundleIsACopyOfTheTestCa)
{
    vexa::sim::ClientInstallation installation;
    std::string bundle = installation.installedBundle();
    EXPECT_NE(bundle, installation.pki.caPath());
    EXPECT_EQ(vexa::test::readFile(bundle), vexa::test::readFile(installation.pki.caPath()));
    installation.dir.write("installed-ca.pem", "replaced by an update\n");
    EXPECT_EQ(installation.installedBundle(), bundle);
    EXPECT_EQ(vexa::test::readFile(bundle), "replaced by an update\n");
}

} // namespace
