// The scan discoverer against scan responders, in a private network
// namespace (the scan and name-query ports are fixed).
#include "discover_kq.h"
#include "telemetry_test_support.h"

#include "fake_scan_responders.h"
#include "private_netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vexa::telemetry {
namespace {

using namespace std::chrono_literals;
using test::FakeScanResponders;
using testkit::LogCapture;

constexpr uint16_t k_scanPort = 9010;
// The loopback network: the scan goes to 127.255.255.255.
constexpr char k_network[] = "127.0.0.1";
constexpr char k_mask[] = "255.0.0.0";
constexpr char k_self[] = "127.0.0.1";

// Linear search of the discovered devices by address; the pointer points into the discoverer's
// list and is null when no device has that address.
const Device *deviceAt(DiscoverKQ &discoverer, const std::string &ip)
{
    for (const DevicePtr &d : discoverer.devices()) {
        if (d->ipAddress == ip) {
            return d.get();
        }
    }
    return nullptr;
}

TEST(ScanDiscoverer, MakesADeviceOfEveryAnswerWithASupportedModel)
{
    AUD_ENTER_PRIVATE_NETNS();
    // Five answers: a known amplifier code with a dashed MAC and a name reply, one prefixed with
    // its own address and no name responder, the unit itself, text without a separator, and an
    // unsupported model. Delays up to 150 ms keep them all within one run.
    FakeScanResponders responders(
        k_scanPort, {{"127.0.0.5", "[MARTO4x4:00-01-A2-B3-C4-D5]", 0ms, std::string("QN \"Amp Rack\"\r")},
                     {"127.0.0.6", "[127.0.0.6TQ640:AABBCCDDEEFF]", 100ms, std::nullopt},
                     {k_self, "[DQ44FA:112233445566]", 0ms, std::nullopt},
                     {"127.0.0.7", "garbage", 50ms, std::nullopt},
                     {"127.0.0.8", "[XX9:010203040506]", 150ms, std::nullopt}});
    DiscoverKQ discoverer(k_network, k_mask, k_scanPort, k_self);
    LogCapture log;
    discoverer.DiscoverDevices();

    EXPECT_EQ(responders.lastScan(), "Scan");
    // Every responder but the unit itself, the refused answer included.
    EXPECT_EQ(discoverer.responders(), 4);
    ASSERT_EQ(discoverer.devices().size(), 2u);

    const Device *amp = deviceAt(discoverer, "127.0.0.5");
    ASSERT_NE(amp, nullptr);
    // The scan code is translated to the model name and the MAC's dashes are dropped.
    EXPECT_EQ(amp->model, "RQ3200K");
    EXPECT_EQ(amp->macAddress, "0001A2B3C4D5");
    EXPECT_EQ(amp->name, "Amp Rack");
    // No serial is expected from a scan, so the serial id is the prefix with a NOT-SET
    // placeholder.
    EXPECT_EQ(amp->serialId, Device::serialPrefix + "NOT-SET");
    ASSERT_NE(amp->connector, nullptr);
    EXPECT_EQ(amp->connector->port(), DiscoverKQ::k_queryPort);
    // Exactly one name query reached this responder, on the discoverer's query port.
    EXPECT_EQ(responders.nameQueries("127.0.0.5"), 1u);

    // Nothing answers the name query at this one: a device without a name.
    const Device *tq = deviceAt(discoverer, "127.0.0.6");
    ASSERT_NE(tq, nullptr);
    EXPECT_EQ(tq->model, "TQ640");
    EXPECT_EQ(tq->macAddress, "AABBCCDDEEFF");
    EXPECT_EQ(tq->name, "");

    EXPECT_TRUE(log.has(LogLevel::Info, "Skipping self device..."));
    EXPECT_TRUE(log.has(LogLevel::Error, "Invalid response recieved for Scan"));
    EXPECT_TRUE(log.has(LogLevel::Error, "Separator ':' not found in the string."));
}

TEST(ScanDiscoverer, ResponderThatDoesNotAnswerTheNameQueryStillCounts)
{
    AUD_ENTER_PRIVATE_NETNS();
    // Listens on the query port but says nothing.
    FakeScanResponders responders(k_scanPort, {{"127.0.0.5", "[RQ6200K:01]", 0ms, std::string()}});
    DiscoverKQ discoverer(k_network, k_mask, k_scanPort, k_self);
    LogCapture log;
    discoverer.DiscoverDevices();
    ASSERT_EQ(discoverer.devices().size(), 1u);
    // The silent query is logged as an error, yet the device is kept, just without a name.
    EXPECT_EQ(discoverer.devices()[0]->name, "");
    EXPECT_TRUE(log.has(LogLevel::Error, "Error sending/receiving command"));
}

TEST(ScanDiscoverer, OnlyItselfAnsweringFindsNothing)
{
    AUD_ENTER_PRIVATE_NETNS();
    FakeScanResponders responders(k_scanPort, {{k_self, "[RQ6200K:01]", 0ms, std::nullopt}});
    DiscoverKQ discoverer(k_network, k_mask, k_scanPort, k_self);
    LogCapture log;
    discoverer.DiscoverDevices();
    // The only answer came from k_self, which is skipped, so the responder count is 0 too and the
    // empty result is logged at Debug.
    EXPECT_TRUE(discoverer.devices().empty());
    EXPECT_EQ(discoverer.responders(), 0);
    EXPECT_TRUE(log.has(LogLevel::Debug, std::string("No devices found for gateway: ") + k_network));
}

TEST(ScanDiscoverer, NetworkThatIsNoDottedQuadIsNeverScanned)
{
    AUD_ENTER_PRIVATE_NETNS();
    FakeScanResponders responders(k_scanPort, {{"127.0.0.5", "[RQ6200K:01]", 0ms, std::nullopt}});
    LogCapture log;
    // '255.0' has two parts, so no broadcast address can be built; no scan is sent and the run
    // returns at once instead of waiting for answers, hence the 500 ms bound.
    DiscoverKQ discoverer(k_network, "255.0", k_scanPort, k_self);
    const auto start = std::chrono::steady_clock::now();
    discoverer.DiscoverDevices();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(discoverer.devices().empty());
    EXPECT_TRUE(log.has(LogLevel::Error, "Invalid network address or mask: 127.0.0.1 / 255.0"));
    EXPECT_TRUE(log.has(LogLevel::Error, "Error sending broadcast"));
    EXPECT_EQ(responders.scans(), 0);
}

} // namespace
} // namespace vexa::telemetry
