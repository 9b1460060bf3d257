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
    // No conmon server yet: its connect is tried again every few seconds,
    // and start-up goes no further.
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

// ---- Start-up waits ----

// The bridge waits at start-up for a stand-in that is missing or silent,
// says why at once and then at most every 10 s, and comes up once `release`
// has brought the stand-in back.
void expectWaitsAndSaysWhy(const DeviceOptions &options, const std::string &report,
                           const std::function<void(Device &)> &release, const std::string &afterwards)
{
    expectPassed(inDevice(true, options, [&](Device &device, SerialPeer *serial) {
        BridgeLine line(*serial);
        auto said = [&] { return vexa::test::countOccurrences(readFile(k_output_path), report); };
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (said() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(1u, said()) << "the wait did not say why:\n" << readFile(k_output_path);
        auto first = std::chrono::steady_clock::now();
        // The line is opened only once the wait is over.
        EXPECT_FALSE(line.waitReady(device, 12s)) << "answered while waiting";
        size_t reports = said();
        EXPECT_GE(reports, 1u);
        EXPECT_LE(reports, static_cast<size_t>(
                               std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - first)
                                       .count() / 10 +
                               1))
            << readFile(k_output_path);
        release(device);
        ASSERT_TRUE(line.waitReady(device, k_ready_timeout)) << readFile(k_output_path);
        EXPECT_NE(std::string::npos, readFile(k_output_path).find(afterwards)) << readFile(k_output_path);
    }));
}

TEST_F(TarvosEndToEnd, WaitsForAMissingLocalDeviceAndSaysWhy)
{
    DeviceOptions options = bridgeOptions(k_tarvos);
    options.localDevice.reset();
    std::unique_ptr<vexa::test::FakeArcpDevice> late;
    expectWaitsAndSaysWhy(
        options, "Waiting for the local Aurel device: ",
        [&](Device &) {
            late = std::make_unique<vexa::test::FakeArcpDevice>(vexa::test::ArcpTransport::Unix,
                                                                vexa::test::k_device_arcp_path,
                                                                vexa::test::defaultArcpDeviceModel());
        },
        "Local Aurel device answered");
}

TEST_F(TarvosEndToEnd, WaitsForAMissingConmonServerAndSaysWhy)
{
    DeviceOptions options = bridgeOptions(k_tarvos);
    options.conmonServer = false;
    std::unique_ptr<fake_conmon::Server> late;
    expectWaitsAndSaysWhy(
        options, "Waiting for the conmon server: ",
        [&](Device &) {
            fake_conmon::Options conmon;
            conmon.socket_path = vexa::test::k_device_conmon_path;
            late = std::make_unique<fake_conmon::Server>(conmon);
        },
        "Conmon server connected");
}

TEST_F(TarvosEndToEnd, WaitsForASilentConmonServerAndSaysWhy)
{
    DeviceOptions options = bridgeOptions(k_tarvos_lite);
    options.conmon.answering = false;
    expectWaitsAndSaysWhy(
        options, "Waiting for the conmon server: ", [](Device &device) { device.conmon()->setAnswering(true); },
        "Conmon server connected");
}

} // namespace
} // namespace tarvos_e2e
