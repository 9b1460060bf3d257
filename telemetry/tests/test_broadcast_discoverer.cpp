// The TQZ broadcast discoverer, in a private network namespace.
#include "discover_tqz.h"
#include "telemetry_test_support.h"

#include "private_netns.h"
#include "udp_helpers.h"

#include <gtest/gtest.h>

namespace vexa::telemetry {
namespace {

using testkit::LogCapture;

constexpr uint16_t k_port = 30303;

TEST(BroadcastDiscoverer, CountsOnlyTheDiscoveryAnswers)
{
    AUD_ENTER_PRIVATE_NETNS();
    DiscoverTQZ discoverer("127.0.0.1", "255.0.0.0", k_port);
    // Answers queue on the bound port until the run reads them.
    const sockaddr_in unit = test::ipv4Address("127.0.0.1", k_port);
    ASSERT_TRUE(test::sendUdpFrom("127.0.0.5", unit, std::string("DISCOVERYRESP TQZ1") + '\0'));
    ASSERT_TRUE(test::sendUdpFrom("127.0.0.6", unit, "SOMETHING ELSE"));
    ASSERT_TRUE(test::sendUdpFrom("127.0.0.7", unit, std::string(300, 'x') + "DISCOVERYRESP"));
    LogCapture log;
    discoverer.DiscoverDevices("TQZDISCOVER");
    // The third carries the word past the 127 bytes that are read.
    EXPECT_EQ(discoverer.replies(), 1);
    EXPECT_TRUE(log.has(LogLevel::Debug, "Received response from : 127.0.0.5: \nDISCOVERYRESP TQZ1"));
}

TEST(BroadcastDiscoverer, NoAnswerIsLogged)
{
    AUD_ENTER_PRIVATE_NETNS();
    DiscoverTQZ discoverer("127.0.0.1", "255.0.0.0", k_port);
    LogCapture log;
    discoverer.DiscoverDevices("TQZDISCOVER");
    EXPECT_EQ(discoverer.replies(), 0);
    EXPECT_TRUE(log.has(LogLevel::Debug, "No TQZ devices found"));
}

TEST(BroadcastDiscoverer, BadMaskSendsNothing)
{
    AUD_ENTER_PRIVATE_NETNS();
    LogCapture log;
    DiscoverTQZ discoverer("127.0.0.1", "nonsense", k_port);
    discoverer.DiscoverDevices("TQZDISCOVER");
    EXPECT_TRUE(log.has(LogLevel::Error, "Error sending broadcast message."));
}

} // namespace
} // namespace vexa::telemetry
