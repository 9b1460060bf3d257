// Rediscovery after the load: children that were offline are matched again,
// online ones keep what they have. In a private network namespace (the
// discoveries use the protocol's fixed ports); each discovery waits out its
// second of silence.
#include "device_manager.h"
#include "telemetry_test_support.h"

#include "fake_scan_responders.h"
#include "private_netns.h"
#include "project_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace vexa::telemetry {
namespace {

using namespace std::chrono_literals;
using test::childNode;
using test::mainNode;
using test::projectXml;
using test::TempDir;
using testkit::LogCapture;
using testkit::ScopedRoot;

TEST(ProjectRediscovery, MatchesOnlyTheChildrenThatWereOffline)
{
    // The scans use the protocol's fixed port, so the namespace keeps them off the host network.
    AUD_ENTER_PRIVATE_NETNS();
    TempDir root;
    ScopedRoot scopedRoot(root.path().c_str());
    root.write("mnt/cfg/telemetry/.keep", "");
    test::ProjectDatabase db(root.path());
    // A Netlist with no IP table or serial port is enough for this load.
    db.writeNetlist("DRQNAME=\"Stage Left\";\nMAIN=YES;\n");
    db.writeProject(projectXml("127.0.0.1", std::string("8"),
                               {mainNode("Stage Left", "DRQ44A", "127.0.0.1"),
                                childNode("Amp 1", "RQ3200K", "127.0.0.5"), childNode("Amp 2", "TQ640", "127.0.0.6")}));
    // The manager outlives both sets of responders, and amp1 and amp2 below refer to its devices,
    // so rediscovery must update the same Device objects in place.
    DeviceManager manager(db.projectPath(), db.netlistPath(), db.extractDir());
    {
        // Scoped so this responder closes after the load; only Amp 1 answers, leaving Amp 2
        // offline.
        test::FakeScanResponders scan(9010, {{"127.0.0.5", "[RQ3200K:000000000005]", 0ms, std::nullopt}});
        ASSERT_EQ(manager.loadDevices("VX-1001", "", ""), 0);
    }
    ASSERT_EQ(manager.devices().size(), 3u);
    const Device &amp1 = *manager.devices()[1];
    const Device &amp2 = *manager.devices()[2];
    ASSERT_TRUE(amp1.online);
    ASSERT_FALSE(amp2.online);

    // Amp 1 now answers with another MAC; since it was online it must keep 000000000005, while Amp
    // 2 is matched for the first time.
    test::FakeScanResponders scan(9010, {{"127.0.0.5", "[RQ3200K:0000000000FF]", 0ms, std::nullopt},
                                         {"127.0.0.6", "[TQ640:000000000006]", 0ms, std::nullopt}});
    LogCapture log;
    ASSERT_EQ(manager.reDiscoverDevices(), 0);
    EXPECT_TRUE(log.has(LogLevel::Debug, "ReDiscovering devices "));
    EXPECT_EQ(amp1.macAddress, "000000000005");
    EXPECT_TRUE(amp2.online);
    EXPECT_EQ(amp2.macAddress, "000000000006");
    // Matched again, Amp 2 gets a serial ID built as prefix, MAC and model.
    EXPECT_EQ(amp2.serialId, Device::serialPrefix + "000000000006TQ640");
}

} // namespace
} // namespace vexa::telemetry
