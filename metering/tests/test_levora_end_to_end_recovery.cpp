// The levora binary while the conmon server goes and comes back: the server
// runs as a process of its own, is ended as a crash would end it, and a new
// one is started at the same path. levora must connect and register for
// metering again, keep its tunnel meanwhile, and write level frames of the
// new server's metering messages.

#include <memory>
#include <thread>

#include "conmon_ipc.h"
#include "conmon_process.h"
#include "device_sim.h"
#include "levora_e2e.h"

namespace {

using namespace levora_e2e;

// How soon after the server answers again levora must be back.
constexpr auto k_recovery_timeout = 20s;
constexpr const char *k_output_path = "/tmp/levora.log";

enum class Restart { Slow, Quick, FirstConnectUnanswered };

std::unique_ptr<fake_conmon::ServerProcess> startServer(bool answering = true)
{
    return std::make_unique<fake_conmon::ServerProcess>(FAKE_CONMON_SERVER_PATH, LEVORA_EMULATOR,
                                                        vexa::test::k_device_conmon_path, answering);
}

// A request with its sequence number cleared: a new connection numbers its
// requests afresh, and nothing else of them may differ.
std::vector<Bytes> unnumbered(std::vector<Bytes> messages)
{
    for (Bytes &message : messages) {
        if (message.size() >= CONMON_IPC_HEADER_SIZE) {
            conmon_ipc_set_seqnum(message.data(), 0);
        }
    }
    return messages;
}

std::string output()
{
    return vexa::test::readFile(k_output_path).value_or("");
}

bool waitRegistered(fake_conmon::ServerProcess &server, std::chrono::seconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!server.isRegistered(CONMON_CHANNEL_TYPE_METERING, CONMON_CHANNEL_DIRECTION_LOCAL)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The level frame of a metering message the server passed on.
void expectLevels(fake_conmon::ServerProcess &server, TunnelProbe &probe, uint16_t seqnum, const Bytes &levels,
                  const Bytes &frame)
{
    ASSERT_TRUE(server.deliver(CONMON_CHANNEL_TYPE_METERING, seqnum, meteringBody(levels)));
    // The frame of a pass goes out at the start of the next one, ahead of
    // a round trip's returning frame; the message may still be on its way
    // at the first round trip.
    auto deadline = std::chrono::steady_clock::now() + k_frame_timeout;
    std::vector<Bytes> frames;
    while (frames.empty() && std::chrono::steady_clock::now() < deadline) {
        std::optional<std::vector<Bytes>> owed = probe.sync(text("sync"), k_frame_timeout);
        ASSERT_TRUE(owed.has_value()) << "no tunnel round trip";
        frames = *owed;
    }
    ASSERT_EQ(1u, frames.size()) << output();
    EXPECT_EQ(frame, frames[0]);
}

void recover(Restart restart, Device &device, TunnelProbe &probe,
             std::unique_ptr<fake_conmon::ServerProcess> &server)
{
    int attempt = 0;
    ASSERT_TRUE(device.waitReady([&] { return probe.roundTrip(text("ready " + std::to_string(attempt++)), 200ms); },
                                 k_ready_timeout))
        << output();
    ASSERT_TRUE(waitRegistered(*server, 5s)) << output();
    const std::vector<Bytes> firstConnect = unnumbered(server->received(CONMON_IPC_OPCODE_CONNECT));
    const std::vector<Bytes> firstRegister = unnumbered(server->received(CONMON_IPC_OPCODE_REGISTER));
    ASSERT_EQ(1u, firstConnect.size());
    ASSERT_EQ(1u, firstRegister.size());
    expectLevels(*server, probe, 1, {7, 7, 7, 7, 7, 7, 7, 7}, levelFrame({-3, -3, -3, -3, -3, -3, -3, -3}));

    const size_t linesBefore = vexa::test::countOccurrences(output(), "conmon server");
    server->kill();
    auto gone = std::chrono::steady_clock::now();
    long long ticksBefore = vexa::test::processCpuTicks(device.pid());
    if (restart == Restart::Slow) {
        std::this_thread::sleep_for(10s);
        // The tunnel does not need the server.
        EXPECT_TRUE(probe.roundTrip(text("while gone"), k_frame_timeout));
        long long ticks = vexa::test::processCpuTicks(device.pid()) - ticksBefore;
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();
        EXPECT_LT(ticks, static_cast<long long>(0.05 * seconds * sysconf(_SC_CLK_TCK)) + 2)
            << "CPU while the server was gone";
    }
    server = startServer(restart != Restart::FirstConnectUnanswered);
    if (restart == Restart::FirstConnectUnanswered) {
        EXPECT_TRUE(server->waitFor(CONMON_IPC_OPCODE_CONNECT, 1, k_recovery_timeout))
            << "no Connect reached the new server";
        server->setAnswering(true);
    }
    auto answering = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitRegistered(*server, k_recovery_timeout)) << "not registered with the new server:\n" << output();
    EXPECT_LT(std::chrono::steady_clock::now() - answering, k_recovery_timeout);

    std::vector<Bytes> connects = unnumbered(server->received(CONMON_IPC_OPCODE_CONNECT));
    EXPECT_EQ(restart == Restart::FirstConnectUnanswered ? 2u : 1u, connects.size());
    for (const Bytes &connect : connects) {
        EXPECT_EQ(firstConnect[0], connect);
    }
    EXPECT_EQ(firstRegister, unnumbered(server->received(CONMON_IPC_OPCODE_REGISTER)));

    expectLevels(*server, probe, 2, {8, 8, 8, 8, 20, 20, 20, 20}, levelFrame({-9, -9, -9, -9, -40, -40, -40, -40}));

    std::string text = output();
    size_t lines = vexa::test::countOccurrences(text, "conmon server") - linesBefore;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - gone);
    EXPECT_GE(lines, 1u) << text;
    EXPECT_LE(lines, static_cast<size_t>(seconds.count() / 5 + 2)) << text;
}

int runRecovery(Restart restart)
{
    return vexa::test::runInDevice(true, std::vector<std::string>{LEVORA_PATH, FAKE_CONMON_SERVER_PATH},
                                   [&](SerialPeer *serial) {
                                       std::unique_ptr<fake_conmon::ServerProcess> server = startServer();
                                       DeviceOptions options;
                                       options.program = LEVORA_PATH;
                                       options.emulator = LEVORA_EMULATOR;
                                       options.conmonServer = false;
                                       options.outputPath = k_output_path;
                                       Device device(options);
                                       TunnelProbe probe(*serial);
                                       recover(restart, device, probe, server);
                                       EXPECT_TRUE(device.running()) << "levora left its loop:\n" << output();
                                       return ::testing::Test::HasFailure() ? 1 : 0;
                                   });
}

TEST_F(LevoraEndToEnd, ComesBackAfterASlowConmonServerRestart)
{
    EXPECT_EQ(0, runRecovery(Restart::Slow));
}

TEST_F(LevoraEndToEnd, ComesBackAfterAQuickConmonServerRestart)
{
    EXPECT_EQ(0, runRecovery(Restart::Quick));
}

TEST_F(LevoraEndToEnd, ComesBackWhenTheNewServerLeavesTheFirstConnectUnanswered)
{
    EXPECT_EQ(0, runRecovery(Restart::FirstConnectUnanswered));
}

} // namespace
