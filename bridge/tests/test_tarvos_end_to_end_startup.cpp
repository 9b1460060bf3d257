// Start-up of the bridge binaries in the simulated device: the order of the
// opens, the local device's queries sent again, and the start-up failures
// that end the program with -1 (exit status 255) and leave nothing behind.

#include "tarvos_e2e.h"

#include "arcp_header.h"

namespace tarvos_e2e {
namespace {

TEST_F(TarvosEndToEnd, OpensProxyThenLocalDeviceThenConmonAndOnlyThenAnswersItsLine)
{
    DeviceOptions options = bridgeOptions(k_tarvos);
    // No conmon server yet: its connect is tried again every second, and
    // start-up goes no further.
    options.conmonServer = false;
    expectPassed(inDevice(true, options, [](Device &device, SerialPeer *serial) {
        BridgeLine line(*serial);
        // The capabilities and the names queries.
        ASSERT_TRUE(device.arcp()->waitForTotal(2, 10000ms));
        EXPECT_FALSE(line.waitReady(device, 2000ms)) << "the line answered before the conmon client connected";
        ASSERT_TRUE(device.running());

        std::vector<vexa::test::ProxyPacket> proxy = device.proxy()->received();
        std::vector<vexa::test::ArcpRequestRecord> arcp = device.arcp()->received();
        ASSERT_FALSE(proxy.empty());
        ASSERT_FALSE(arcp.empty());
        EXPECT_LT(proxy.front().at, arcp.front().at) << "the local device was asked before the proxy link";
        EXPECT_EQ(ARCP_OP_CAPABILITIES, arcp.front().opcode);

        fake_conmon::Options conmonOptions;
        conmonOptions.socket_path = vexa::test::k_device_conmon_path;
        fake_conmon::Server conmon(conmonOptions);
        ASSERT_TRUE(line.waitReady(device, 10000ms)) << readFile(k_output_path);
        // Counted by the server's own thread, which may lag the bridge.
        EXPECT_TRUE(conmon.waitFor(CONMON_IPC_OPCODE_CONNECT, 1, 2000ms));
        EXPECT_EQ(1u, conmon.count(CONMON_IPC_OPCODE_CONNECT));
        // The local device was opened once: the wait for the conmon server
        // asks it nothing more.
        EXPECT_EQ(1u, device.arcp()->count(ARCP_OP_CAPABILITIES));
    }));
}

TEST_F(TarvosEndToEnd, UnansweredCapabilityQueryIsSentAgainAfterASecond)
{
    DeviceOptions options = bridgeOptions(k_tarvos);
    vexa::test::ArcpScript drop;
    drop.fault = vexa::test::ArcpFault::Drop;
    drop.opcode = ARCP_OP_CAPABILITIES;
    options.localDeviceScripts.push_back(drop);
    expectPassed(inDevice(true, options, [](Device &device, SerialPeer *serial) {
        BridgeLine line(*serial);
        ASSERT_TRUE(line.waitReady(device, k_ready_timeout)) << readFile(k_output_path);
        std::vector<vexa::test::ArcpRequestRecord> queries = device.arcp()->received(ARCP_OP_CAPABILITIES);
        ASSERT_EQ(2u, queries.size());
        auto gap = queries[1].at - queries[0].at;
        EXPECT_GE(gap, 900ms);
        EXPECT_LT(gap, 2000ms);
    }));
}

TEST_F(TarvosEndToEnd, DeviceWithoutChannelsEndsStartUpAfterFiveReopens)
{
    DeviceOptions options = bridgeOptions(k_tarvos);
    options.localDevice = vexa::test::ArcpDeviceModel();
    expectPassed(inDevice(true, options, [](Device &device, SerialPeer *) {
        expectEndedAlone(device, "ERROR: aurelmngr_Open() failed");
        // The first open and five more, each asked for its capabilities;
        // the conmon server is never reached.
        EXPECT_EQ(6u, device.arcp()->count(ARCP_OP_CAPABILITIES));
        EXPECT_EQ(0u, device.conmon()->count(CONMON_IPC_OPCODE_CONNECT));
    }));
}

TEST_F(TarvosEndToEnd, MissingSerialLineEndsStartUpAfterTheAurelManagerClosed)
{
    for (const Build *build : k_builds) {
        int status = inDevice(false, bridgeOptions(*build), [&](Device &device, SerialPeer *) {
            SCOPED_TRACE(build->name);
            expectEndedAlone(device, "ERROR: sshndlr_Init() failed");
            EXPECT_NE(std::string::npos, readFile(k_output_path).find("ERROR: UART(/dev/ttyS1) open failed"));
            // The manager had connected, and said goodbye when it closed
            // (the server's thread may count the goodbye after the exit).
            EXPECT_TRUE(device.conmon()->waitFor(CONMON_IPC_OPCODE_DISCONNECT, 1, 2000ms));
            EXPECT_EQ(1u, device.conmon()->count(CONMON_IPC_OPCODE_CONNECT));
            EXPECT_EQ(1u, device.conmon()->count(CONMON_IPC_OPCODE_DISCONNECT));
        });
        EXPECT_EQ(0, status) << build->name;
    }
}

} // namespace
} // namespace tarvos_e2e
