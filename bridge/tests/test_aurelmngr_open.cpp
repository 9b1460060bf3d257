// Opening the Aurel manager against the stand-ins: the order of the opens,
// the local device's queries sent again when unanswered, a device without
// channels given up after five reopens, and a failed open that leaves
// nothing behind.

#include "aurelmngr_bench.h"

#include <atomic>
#include <future>

namespace aurelmngr_test {
namespace {

using vexa::test::ArcpFault;
using vexa::test::ArcpScript;

TEST_F(AurelmngrTest, OpensProxyThenLocalDeviceThenConmonAndRegisters)
{
    inDevice([] {
        Bench bench;
        // The moment the conmon server sees the Connect, taken on a thread
        // of its own because aurelmngr_Open blocks this one.
        auto connected = std::async(std::launch::async, [&] {
            bool seen = bench.conmon.waitFor(CONMON_IPC_OPCODE_CONNECT, 1, 10s);
            return std::make_pair(seen, std::chrono::steady_clock::now());
        });
        ASSERT_TRUE(bench.openAndSettle());
        auto [seen, connect_at] = connected.get();
        ASSERT_TRUE(seen);

        // The dapi object's link to the proxy came first, then the local
        // device's queries, and only then the conmon client.
        std::vector<vexa::test::ArcpRequestRecord> arcp = bench.arcp.received();
        ASSERT_FALSE(arcp.empty());
        std::vector<vexa::test::ProxyPacket> proxy = bench.proxy.received();
        ASSERT_FALSE(proxy.empty());
        EXPECT_LT(proxy.front().at, arcp.front().at);
        EXPECT_EQ(ARCP_OP_CAPABILITIES, arcp.front().opcode);
        EXPECT_LT(arcp.back().at, connect_at);
        EXPECT_EQ(1u, bench.arcp.count(ARCP_OP_CAPABILITIES));
        EXPECT_EQ(1u, bench.conmon.count(CONMON_IPC_OPCODE_CONNECT));

        uint16_t tx = 0, rx = 0;
        EXPECT_EQ(0, aurelmngr_GetChannelCounts(&tx, &rx));
        EXPECT_EQ(8, tx);
        EXPECT_EQ(8, rx);
        EXPECT_NE(nullptr, aurelmngr_GetRuntime());
        EXPECT_EQ("fake-arcp", std::string(aurelmngr_GetContext()->device_name));
        EXPECT_STREQ("tarvos", conmon_client_get_name(aurelmngr_GetContext()->client));
    });
}

TEST_F(AurelmngrTest, UnansweredCapabilityQueryIsSentAgainAfterASecond)
{
    inDevice([] {
        Bench bench;
        ArcpScript drop;
        drop.fault = ArcpFault::Drop;
        drop.opcode = ARCP_OP_CAPABILITIES;
        bench.arcp.script(drop);
        ASSERT_TRUE(bench.openAndSettle());
        std::vector<vexa::test::ArcpRequestRecord> queries = bench.arcp.received(ARCP_OP_CAPABILITIES);
        ASSERT_EQ(2u, queries.size());
        auto gap = queries[1].at - queries[0].at;
        EXPECT_GE(gap, 900ms);
        EXPECT_LT(gap, 1500ms);
        EXPECT_NE(queries[0].seqnum, queries[1].seqnum);
    });
}

TEST_F(AurelmngrTest, DeviceWithoutChannelsIsGivenUpAfterFiveReopensWithNothingLeft)
{
    inDevice([] {
        BenchOptions options;
        options.model = vexa::test::ArcpDeviceModel();
        Bench bench(options);
        EXPECT_EQ(-1, aurelmngr_Open());
        // The first open and five more, each asked for its capabilities.
        EXPECT_EQ(6u, bench.arcp.count(ARCP_OP_CAPABILITIES));
        EXPECT_EQ(0u, bench.conmon.count(CONMON_IPC_OPCODE_CONNECT));
        EXPECT_EQ(nullptr, aurelmngr_GetRuntime());
        const aurelmngr_Context *context = aurelmngr_GetContext();
        EXPECT_EQ(nullptr, context->api);
        EXPECT_EQ(nullptr, context->devices);
        EXPECT_EQ(nullptr, context->local_device);
        EXPECT_EQ(nullptr, context->browse);
        EXPECT_EQ(nullptr, context->client);
        uint16_t tx = 1, rx = 1;
        EXPECT_EQ(-1, aurelmngr_GetChannelCounts(&tx, &rx));
        EXPECT_EQ(0, tx);
        EXPECT_EQ(0, rx);

        // The next open against a device with channels succeeds.
        bench.arcp.setModel(vexa::test::defaultArcpDeviceModel());
        EXPECT_TRUE(bench.openAndSettle());
    });
}

} // namespace
} // namespace aurelmngr_test
