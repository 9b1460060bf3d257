// The bridge binaries while the conmon server goes and comes back: the
// server runs as a process of its own, is ended as a crash would end it,
// and a new one is started at the same path. Whatever happened before, the
// bridge must connect and register again, and the status and metering
// messages of the new server must reach the line.

#include "tarvos_e2e.h"

#include <memory>

#include "conmon_process.h"

namespace tarvos_e2e {
namespace {

// How soon after the server answers again the bridge must be back.
constexpr auto k_recovery_timeout = 20s;

// A request with its sequence number cleared: a new connection numbers its
// requests afresh, and nothing else of them may differ.
Bytes unnumbered(Bytes message)
{
    if (message.size() >= CONMON_IPC_HEADER_SIZE) {
        conmon_ipc_set_seqnum(message.data(), 0);
    }
    return message;
}

std::vector<Bytes> unnumbered(const std::vector<Bytes> &messages)
{
    std::vector<Bytes> out;
    for (const Bytes &message : messages) {
        out.push_back(unnumbered(message));
    }
    return out;
}

std::unique_ptr<fake_conmon::ServerProcess> startServer(bool answering = true)
{
    return std::make_unique<fake_conmon::ServerProcess>(FAKE_CONMON_SERVER_PATH, TARVOS_EMULATOR,
                                                        vexa::test::k_device_conmon_path, answering);
}

class Recovery {
public:
    Recovery(SerialPeer &serial, std::unique_ptr<fake_conmon::ServerProcess> server)
        : line_(serial), server_(std::move(server))
    {
    }

    fake_conmon::ServerProcess &server() { return *server_; }
    BridgeLine &line() { return line_; }
    void replace(std::unique_ptr<fake_conmon::ServerProcess> server) { server_ = std::move(server); }

    bool registered()
    {
        return server_->isRegistered(CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_DIRECTION_LOCAL) &&
               server_->isRegistered(CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_DIRECTION_REMOTE) &&
               server_->isRegistered(CONMON_CHANNEL_TYPE_METERING, CONMON_CHANNEL_DIRECTION_LOCAL);
    }
    bool waitRegistered(std::chrono::seconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!registered()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    std::optional<Bytes> ask(uint8_t id, const Bytes &payload = {})
    {
        return line_.exchange(bridgeRequest(id, payload), k_frame_timeout);
    }

    // The frames the bridge owed for every message the server passed on so
    // far: a 0x00C0 status naming `marker` goes behind them on the same
    // socket, and 0x16 is asked until the bridge reports that name.
    std::optional<std::vector<Bytes>> owedUpTo(const std::string &marker)
    {
        fake_conmon::DeviceStatus status;
        status.name = marker;
        if (!server_->deliver(CONMON_CHANNEL_TYPE_STATUS, ++seqnum_, fake_conmon::deviceStatus(status))) {
            return std::nullopt;
        }
        return framesUpToName(line_, marker);
    }

    bool deliverMetering(const Bytes &body)
    {
        return server_->deliver(CONMON_CHANNEL_TYPE_METERING, ++seqnum_, body);
    }

private:
    BridgeLine line_;
    std::unique_ptr<fake_conmon::ServerProcess> server_;
    uint16_t seqnum_ = 0;
};

// How the server goes away and what comes back in its place.
enum class Restart { Slow, Quick, FirstConnectUnanswered };

void recover(const Build &build, Restart restart, Device &device, Recovery &run);

// The bridge connected to a first server, with metering switched on; then
// the restart; then, within the recovery time of the new server answering,
// the same Connect and registrations (sequence numbers aside), the queries
// sent again, and status and metering messages reaching the line.
int runRecovery(const Build &build, Restart restart)
{
    DeviceOptions options = bridgeOptions(build);
    options.conmonServer = false;
    return vexa::test::runInDevice(true, std::vector<std::string>{build.path, FAKE_CONMON_SERVER_PATH},
                                   [&](SerialPeer *serial) {
        Device device(options);
        Recovery run(*serial, startServer());
        recover(build, restart, device, run);
        EXPECT_TRUE(device.running()) << readFile(k_output_path);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}

void recover(const Build &build, Restart restart, Device &device, Recovery &run)
{
    if (!run.line().waitReady(device, k_ready_timeout) || !run.waitRegistered(5s)) {
        FAIL() << build.name << " did not come up:\n" << readFile(k_output_path);
    }
    const std::vector<Bytes> firstConnect = unnumbered(run.server().received(CONMON_IPC_OPCODE_CONNECT));
    const std::vector<Bytes> firstRegisters = unnumbered(run.server().received(CONMON_IPC_OPCODE_REGISTER));
    // The five queries follow the registrations.
    EXPECT_TRUE(run.server().waitFor(CONMON_IPC_OPCODE_SEND_MESSAGE, 5, 5s));
    const std::vector<Bytes> firstQueries = unnumbered(run.server().received(CONMON_IPC_OPCODE_SEND_MESSAGE));
    EXPECT_EQ(1u, firstConnect.size());
    EXPECT_EQ(3u, firstRegisters.size());

    std::optional<Bytes> reply = run.ask(0x07, {1});
    EXPECT_EQ(std::optional<Bytes>(status(0x87, 1, 0)), reply) << "metering on";

    const size_t linesBefore = vexa::test::countOccurrences(readFile(k_output_path), "conmon server");
    run.server().kill();
    auto gone = std::chrono::steady_clock::now();
    long long ticksBefore = vexa::test::processCpuTicks(device.pid());
    if (restart == Restart::Slow) {
        // Gone long enough for the bridge to notice and try again.
        std::this_thread::sleep_for(10s);
        // Meanwhile the line is served from the caches.
        reply = run.ask(0x08);
        EXPECT_EQ(std::optional<Bytes>(bridgeFrame({0x88, 6, 1, 0, 1}, 6)), reply) << "line served";
        long long ticks = vexa::test::processCpuTicks(device.pid()) - ticksBefore;
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();
        // Idle: a pass a second and a reconnect attempt every few.
        EXPECT_LT(ticks, static_cast<long long>(0.05 * seconds * sysconf(_SC_CLK_TCK)) + 2)
            << "CPU while the server was gone";
    }
    run.replace(startServer(restart != Restart::FirstConnectUnanswered));
    if (restart == Restart::FirstConnectUnanswered) {
        EXPECT_TRUE(run.server().waitFor(CONMON_IPC_OPCODE_CONNECT, 1, k_recovery_timeout))
            << "no Connect reached the new server";
        run.server().setAnswering(true);
    }
    auto answering = std::chrono::steady_clock::now();
    if (!run.waitRegistered(k_recovery_timeout)) {
        FAIL() << build.name << " did not register with the new server:\n" << readFile(k_output_path);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - answering, k_recovery_timeout);

    // What the new server saw: the same Connect (one more when the first
    // went unanswered) and the same three registrations.
    std::vector<Bytes> connects = unnumbered(run.server().received(CONMON_IPC_OPCODE_CONNECT));
    ASSERT_FALSE(connects.empty());
    EXPECT_EQ(restart == Restart::FirstConnectUnanswered ? 2u : 1u, connects.size());
    for (const Bytes &connect : connects) {
        EXPECT_EQ(hex(firstConnect.at(0)), hex(connect));
    }
    std::vector<Bytes> registers = unnumbered(run.server().received(CONMON_IPC_OPCODE_REGISTER));
    EXPECT_EQ(firstRegisters, registers);

    // Statuses and metering flow again: the five queries go out again,
    // the caches follow the new statuses, and ten metering messages
    // give one level frame.
    EXPECT_TRUE(run.server().waitFor(CONMON_IPC_OPCODE_SEND_MESSAGE, 5, 5s));
    EXPECT_EQ(firstQueries, unnumbered(run.server().received(CONMON_IPC_OPCODE_SEND_MESSAGE)));
    const Bytes body = fake_conmon::meteringBody(1, {1, 2}, {10, 20, 30, 40});
    for (int i = 0; i < 10; i++) {
        EXPECT_TRUE(run.deliverMetering(body));
    }
    std::optional<std::vector<Bytes>> frames = run.owedUpTo("after-restart");
    ASSERT_TRUE(frames.has_value()) << "the new name never reached the line";
    Bytes levels = {10, 20, 30, 40};
    levels.resize(16, 0xFE);
    ASSERT_EQ(1u, frames->size());
    expectBytes(bridgeFrame(cat({{0xC0, 20, 4}, levels}), 20), frames->front(), "level frame");
    reply = run.ask(0x17);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(127u, reply->size());
    EXPECT_EQ(bridgeNameField("after-restart"), Bytes(reply->begin() + 36, reply->begin() + 68)) << "0x97";

    // Lines about the lost server: at most one every few seconds.
    std::string output = readFile(k_output_path);
    size_t lines = vexa::test::countOccurrences(output, "conmon server") - linesBefore;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - gone);
    EXPECT_GE(lines, 1u) << output;
    EXPECT_LE(lines, static_cast<size_t>(seconds.count() / 5 + 2)) << output;
}

TEST_F(TarvosEndToEnd, ComesBackAfterASlowConmonServerRestart)
{
    expectPassed(runRecovery(k_tarvos, Restart::Slow));
}

TEST_F(TarvosEndToEnd, ComesBackAfterAQuickConmonServerRestart)
{
    expectPassed(runRecovery(k_tarvos, Restart::Quick));
}

TEST_F(TarvosEndToEnd, ComesBackWhenTheNewServerLeavesTheFirstConnectUnanswered)
{
    expectPassed(runRecovery(k_tarvos, Restart::FirstConnectUnanswered));
}

TEST_F(TarvosEndToEnd, LiteBuildComesBackAfterAQuickConmonServerRestart)
{
    expectPassed(runRecovery(k_tarvos_lite, Restart::Quick));
}

} // namespace
} // namespace tarvos_e2e
