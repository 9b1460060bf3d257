// The endpoint discoverer against an mDNS responder, in a private network
// namespace with one multicast interface (port 5353 is fixed).
#include "discover_ep.h"
#include "endpoint_models.h"
#include "mdns_reply.h"
#include "telemetry_test_support.h"

#include "fake_mdns_responder.h"
#include "mdns_bytes.h"
#include "private_netns.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::telemetry {
namespace {

using test::FakeMdnsResponder;
using test::mdnsPtrAnswer;
using test::mdnsPtrAnswerWithQuestion;
using testkit::LogCapture;

// Address of the multicast interface that `SetUp` creates. The responder listens on it and the
// discoverer sends its question there.
constexpr char k_interface[] = "10.77.0.1";

// The discoverer's multicast socket options are not passed on by user-mode
// emulation: these cases run only natively.
class EndpointDiscovererNative : public ::testing::Test {
protected:
    void SetUp() override
    {
        AUD_ENTER_PRIVATE_NETNS();
        // `ASSERT` stops the test when the interface cannot be added, since without it the
        // discoverer opens no socket.
        ASSERT_TRUE(test::addMulticastInterface(k_interface));
    }
};

TEST_F(EndpointDiscovererNative, AsksOnceAndMakesADeviceOfEveryEndpointAnswer)
{
    // The query bytes are copied with an explicit size, so any NUL bytes in them are kept instead
    // of ending the string.
    const std::string query(reinterpret_cast<const char *>(k_mdnsQuery), k_mdnsQuerySize);
    FakeMdnsResponder responder(k_interface, {{"127.0.0.20", mdnsPtrAnswer("VQ-2KL-4F21")},
                                              {"127.0.0.21", mdnsPtrAnswerWithQuestion("HQV30Z-77AB")},
                                              {"127.0.0.22", mdnsPtrAnswer("DRQ44A-1")},
                                              {"127.0.0.20", mdnsPtrAnswer("VQ-2KL-4F21")},
                                              {"127.0.0.23", query},
                                              {"127.0.0.24", mdnsPtrAnswer("VQ-6KL-X", 1)}});
    DiscoverEP discoverer;
    // One socket is opened for the single multicast interface in the namespace.
    EXPECT_EQ(discoverer.socketCount(), 1);
    LogCapture log;
    discoverer.DiscoverDevices();

    // One call to `DiscoverDevices` sends exactly one question, byte for byte the `k_mdnsQuery`
    // bytes.
    EXPECT_EQ(responder.questions(), 1);
    EXPECT_EQ(responder.lastQuestion(), query);
    // Devices keep the order in which their answers arrived.
    ASSERT_EQ(discoverer.devices().size(), 2u);
    const Device &vq = *discoverer.devices()[0];
    EXPECT_EQ(vq.model, "VQ-2KL");
    EXPECT_EQ(vq.ipAddress, "127.0.0.20");
    // The instance name from the PTR answer is stored as the device's MAC address.
    EXPECT_EQ(vq.macAddress, "VQ-2KL-4F21");
    ASSERT_NE(vq.connector, nullptr);
    EXPECT_EQ(vq.connector->port(), k_endpointPort);
    const Device &speaker = *discoverer.devices()[1];
    EXPECT_EQ(speaker.model, "HQV30Z");
    EXPECT_EQ(speaker.macAddress, "HQV30Z-77AB");
    EXPECT_TRUE(log.has(LogLevel::Debug, "Device already exist with deviceIP: 127.0.0.20"));
    EXPECT_TRUE(log.has(LogLevel::Info,
                        "DiscoverEP Device Info:> modelName: VQ-2KL, deviceIP: 127.0.0.20, macAddress: VQ-2KL-4F21"));
}

// With no multicast interface, construction opens no socket and logs an error. `DiscoverDevices`
// then finds nothing, without failing.
TEST(EndpointDiscovererWithoutInterface, OpensNothingAndFindsNothing)
{
    AUD_ENTER_PRIVATE_NETNS();
    LogCapture log;
    DiscoverEP discoverer;
    EXPECT_EQ(discoverer.socketCount(), 0);
    EXPECT_TRUE(log.has(LogLevel::Error, "Failed to open any client sockets"));
    discoverer.DiscoverDevices();
    EXPECT_TRUE(discoverer.devices().empty());
}

} // namespace
} // namespace vexa::telemetry
