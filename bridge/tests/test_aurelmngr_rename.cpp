// Receive channel subscriptions, and renaming the local device by closing
// and reopening every Aurel API object: a new conmon client that registers
// and queries again, and a reopen that fails leaving nothing in use until a
// later tick reopens.

#include "aurelmngr_bench.h"

namespace aurelmngr_test {
namespace {

struct RouteCase {
    const char *name;
    uint16_t channel;
    const char *tx_channel;
    const char *tx_device;
};

// Refused before anything is sent: no receive channel 0, none past the
// count of 8, and names the device could not take.
const RouteCase k_refused_routes[] = {
    {"channel 0", 0, "ch-7", "stage-box"},
    {"past the receive count", 9, "ch-7", "stage-box"},
    {"far past the receive count", 0xFFFF, "ch-7", "stage-box"},
    {"device name with '@'", 1, "ch-7", "stage@box"},
    {"channel name with '@'", 1, "ch@7", "stage-box"},
};

TEST_F(AurelmngrTest, SetAurelRouteSubscribesAValidReceiveChannelOnly)
{
    inDevice([] {
        Bench bench;
        ASSERT_TRUE(bench.openAndSettle());
        for (const RouteCase &c : k_refused_routes)
            EXPECT_EQ(-1, aurelmngr_SetAurelRoute(c.channel, c.tx_channel, c.tx_device)) << c.name;

        // Channel 3 to ch-7@stage-box: one item {channel id, name offsets},
        // the two names on the heap.
        ASSERT_EQ(0, aurelmngr_SetAurelRoute(3, "ch-7", "stage-box"));
        ASSERT_TRUE(bench.arcp.waitForCount(ARCP_OP_RXCHANNEL_SUBSCRIBE, 1, 2s));
        EXPECT_EQ(0u, bench.arcp.count(ARCP_OP_RXCHANNEL_UNSUBSCRIBE)) << "a refused route sent something";
        vexa::test::ArcpRequestRecord request = bench.arcp.received(ARCP_OP_RXCHANNEL_SUBSCRIBE).at(0);
        Bytes expected = cat({be16(0x2808), be16(47), be16(request.seqnum), be16(0x3010), be16(0),
                              {1, 1},
                              be16(3), be16(32), be16(37), Bytes(14, 0),
                              text("ch-7"), {0}, text("stage-box"), {0}});
        expectBytes(expected, request.bytes);
        ASSERT_TRUE(bench.runUntil([&] { return bench.arcp.model().rx.at(2).subscribedDevice == "stage-box"; }));
        EXPECT_EQ("ch-7", bench.arcp.model().rx.at(2).subscribedChannel);

        // An empty device name unsubscribes.
        ASSERT_EQ(0, aurelmngr_SetAurelRoute(3, "", ""));
        ASSERT_TRUE(bench.arcp.waitForCount(ARCP_OP_RXCHANNEL_UNSUBSCRIBE, 1, 2s));
        ASSERT_TRUE(bench.runUntil([&] { return bench.arcp.model().rx.at(2).subscribedDevice.empty(); }));
    });
}

TEST_F(AurelmngrTest, RenameClosesAndReopensAndTheNewClientRegistersAgain)
{
    inDevice([] {
        Bench bench;
        ASSERT_TRUE(bench.openAndSettle());

        // Names the device could not take close nothing.
        for (const char *bad : {"9lives", "stage left", "-stage", "stage-", "stage_left",
                                "a-name-of-thirty-two-characters0"}) {
            EXPECT_EQ(-1, aurelmngr_RenameDevice(bad)) << bad;
        }
        EXPECT_EQ(0u, bench.arcp.count(ARCP_OP_SET_DEVICE_NAME));
        EXPECT_EQ(1u, bench.conmon.count(CONMON_IPC_OPCODE_CONNECT));

        EXPECT_EQ(0, aurelmngr_RenameDevice("Stage-Left"));
        EXPECT_EQ(1u, bench.arcp.count(ARCP_OP_SET_DEVICE_NAME));
        EXPECT_EQ("Stage-Left", bench.arcp.model().name);
        // The old conmon client went; the new one connected, and once it is
        // accepted registers and queries again.
        EXPECT_TRUE(bench.conmon.waitFor(CONMON_IPC_OPCODE_DISCONNECT, 1, 2s));
        EXPECT_TRUE(bench.conmon.waitFor(CONMON_IPC_OPCODE_CONNECT, 2, 2s));
        ASSERT_TRUE(bench.runUntil(Bench::settled));
        EXPECT_EQ(6u, bench.conmon.count(CONMON_IPC_OPCODE_REGISTER));
        EXPECT_EQ(10u, bench.conmon.count(CONMON_IPC_OPCODE_SEND_MESSAGE));
        EXPECT_EQ("Stage-Left", std::string(aurelmngr_GetContext()->device_name));
        EXPECT_NE(nullptr, aurelmngr_GetRuntime());

        // An empty name gives the device its default name back.
        EXPECT_EQ(0, aurelmngr_RenameDevice(""));
        EXPECT_EQ("fake-arcp", std::string(aurelmngr_GetContext()->device_name));
    });
}

TEST_F(AurelmngrTest, FailedReopenLeavesNothingInUseUntilATickReopens)
{
    inDevice([] {
        Bench bench;
        ASSERT_TRUE(bench.openAndSettle());
        // The reopened device reports no channel: the reopen gives up.
        bench.arcp.setModel(vexa::test::ArcpDeviceModel());
        EXPECT_EQ(-1, aurelmngr_RenameDevice("Stage-Left"));
        EXPECT_EQ(nullptr, aurelmngr_GetRuntime());

        // Whatever needs the Aurel API fails without touching anything; the
        // caches still answer.
        uint16_t tx = 1, rx = 1;
        EXPECT_EQ(-1, aurelmngr_GetChannelCounts(&tx, &rx));
        EXPECT_EQ(0, tx + rx);
        uint8_t bytes[6] = {};
        EXPECT_EQ(-1, aurelmngr_GetMacAddress(bytes, 0));
        EXPECT_EQ(-1, aurelmngr_GetIpAddress(bytes, 0));
        const uint8_t address[4] = {10, 1, 2, 3};
        EXPECT_EQ(-1, aurelmngr_SetIpAddress(address, 0));
        EXPECT_EQ(-1, aurelmngr_SetAurelRoute(1, "ch-1", "stage-box"));
        EXPECT_NE(AUD_SUCCESS, aurelmngr_SendQuery87(AURELMNGR_PENDING_8A));
        EXPECT_NE(AUD_SUCCESS, aurelmngr_SendGpioControl(AURELMNGR_PENDING_9D, "stage-box", 1, 1));
        EXPECT_EQ(AURELMNGR_PENDING_NONE, aurelmngr_GetContext()->pending_reply);
        EXPECT_EQ(-1, aurelmngr_ReportDeviceList());
        Bytes block(AURELMNGR_STATUS_FRAME_SIZE, 0);
        EXPECT_EQ(-1, aurelmngr_GetDeviceStatus(block.data()));
        EXPECT_EQ(-1, aurelmngr_RenameDevice("Stage-Right"));
        uint8_t name[AURELMNGR_NAME_SIZE];
        EXPECT_EQ(0, aurelmngr_GetDeviceName(name));
        EXPECT_TRUE(bench.takeFrames().empty());

        // A tick while the device still has no channel: still nothing.
        size_t queried = bench.arcp.count(ARCP_OP_CAPABILITIES);
        bench.tick();
        EXPECT_GT(bench.arcp.count(ARCP_OP_CAPABILITIES), queried);
        EXPECT_EQ(nullptr, aurelmngr_GetRuntime());

        // Once it has channels again the next tick reopens everything.
        bench.arcp.setModel(vexa::test::defaultArcpDeviceModel());
        bench.tick();
        ASSERT_NE(nullptr, aurelmngr_GetRuntime());
        ASSERT_TRUE(bench.runUntil(Bench::settled));
        EXPECT_EQ(0, aurelmngr_GetChannelCounts(&tx, &rx));
        EXPECT_EQ(8, tx);
        EXPECT_EQ(8, rx);
        EXPECT_EQ(0, aurelmngr_SetAurelRoute(1, "ch-1", "stage-box"));
        EXPECT_EQ(0, aurelmngr_RenameDevice("Stage-Right"));
    });
}

} // namespace
} // namespace aurelmngr_test
