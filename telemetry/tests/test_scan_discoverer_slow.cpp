// The scan discoverer's closing silence: answers keep the run going while
// they come less than a second apart, and every run ends with one.
#include "discover_kq.h"
#include "telemetry_test_support.h"

#include "fake_scan_responders.h"
#include "private_netns.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vexa::telemetry {
namespace {

using namespace std::chrono_literals;
using test::FakeScanResponders;

TEST(ScanDiscovererSilence, AnswersHalfASecondApartAreAllReadALateOneIsNot)
{
    AUD_ENTER_PRIVATE_NETNS();
    // Answers come at 0, 500, 1000 and 2500 ms: the gaps are 500, 500 and 1500 ms, so the run ends
    // in the silence after the third answer and the fourth is never read.
    FakeScanResponders responders(9010, {{"127.0.0.5", "[RQ6200K:05]", 0ms, std::nullopt},
                                         {"127.0.0.6", "[RQ6200K:06]", 500ms, std::nullopt},
                                         {"127.0.0.7", "[RQ6200K:07]", 1000ms, std::nullopt},
                                         {"127.0.0.8", "[RQ6200K:08]", 2500ms, std::nullopt}});
    DiscoverKQ discoverer("127.0.0.1", "255.0.0.0", 9010, "127.0.0.1");
    discoverer.DiscoverDevices();
    ASSERT_EQ(discoverer.devices().size(), 3u);
    EXPECT_EQ(discoverer.devices()[2]->ipAddress, "127.0.0.7");
}

TEST(ScanDiscoverer, EachRunStartsAFreshList)
{
    AUD_ENTER_PRIVATE_NETNS();
    FakeScanResponders responders(9010, {{"127.0.0.5", "[RQ6200K:01]", 0ms, std::nullopt}});
    DiscoverKQ discoverer("127.0.0.1", "255.0.0.0", 9010, "127.0.0.1");
    discoverer.DiscoverDevices();
    // Each run sends its own scan; the second replaces the first's list rather than adding to it,
    // so one device remains.
    discoverer.DiscoverDevices();
    EXPECT_EQ(responders.scans(), 2);
    EXPECT_EQ(discoverer.devices().size(), 1u);
}

} // namespace
} // namespace vexa::telemetry
