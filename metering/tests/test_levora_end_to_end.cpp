// The levora binary in the simulated device: the conmon server and the
// domain-manager proxy at their default paths, the main processor on the
// pty bound over "/dev/ttyS1", UDP 49494 in a network namespace of its own.
// Every case runs in a forked child inside the device's namespaces; the
// child's failures come back as its exit status.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "conmon_traffic.h"
#include "device_sim.h"
#include "levora_e2e.h"
#include "meter_serial.h"
#include "test_support.h"

namespace {

using namespace levora_e2e;

// What a case sees inside the device once levora answers a tunnel round trip.
struct Running {
    Device &device;
    SerialPeer &serial;
    TunnelProbe &probe;
    fake_conmon::MeteringSender sender;
    uint16_t meteringPort = 0;

    // The frames owed for everything sent so far: a round trip behind it
    // shows that none is still on its way.
    std::vector<Bytes> framesAfterRoundTrip()
    {
        static int n = 0;
        std::optional<std::vector<Bytes>> frames = probe.sync(text("sync " + std::to_string(n++)), k_frame_timeout);
        EXPECT_TRUE(frames.has_value()) << "no tunnel round trip";
        return frames.value_or(std::vector<Bytes>{});
    }
};

int runLevora(const DeviceOptions &base, const std::function<void(Running &)> &body)
{
    return vexa::test::runInDevice(true, LEVORA_PATH, [&](SerialPeer *line) {
        SerialPeer &serial = *line;
        DeviceOptions options = base;
        options.program = LEVORA_PATH;
        options.emulator = LEVORA_EMULATOR;
        Device device(options);
        TunnelProbe probe(serial);
        int attempt = 0;
        bool ready = device.waitReady(
            [&] { return probe.roundTrip(text("ready " + std::to_string(attempt++)), 200ms); }, k_ready_timeout);
        if (!ready) {
            ADD_FAILURE() << "levora answered no tunnel round trip";
            return 1;
        }
        Running running{device, serial, probe, fake_conmon::MeteringSender(device.conmon()->instanceId())};
        std::optional<uint16_t> port = fake_conmon::registeredMeteringPort(*device.conmon());
        if (!port) {
            ADD_FAILURE() << "levora registered no metering port";
            return 1;
        }
        running.meteringPort = *port;
        body(running);
        EXPECT_TRUE(device.running()) << "levora left its loop";
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}


TEST_F(LevoraEndToEnd, MeteringBecomesLevelFramesOnlyOnChange)
{
    EXPECT_EQ(0, runLevora({}, [](Running &r) {
        // Twelve levels: only the first eight count; 0, 254 and 255 keep
        // the code (-99 at the start).
        Bytes levels = {7, 8, 20, 1, 0, 254, 255, 19, 1, 1, 1, 1};
        ASSERT_EQ(0, r.sender.send(r.meteringPort, meteringBody(levels).data(), meteringBody(levels).size()));
        std::optional<Bytes> frame = r.serial.readFrame(k_frame_timeout);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(levelFrame({-3, -9, -40, -3, -99, -99, -99, -9}), *frame);

        // The same levels again: nothing on the line.
        ASSERT_EQ(0, r.sender.send(r.meteringPort, meteringBody(levels).data(), meteringBody(levels).size()));
        EXPECT_TRUE(r.framesAfterRoundTrip().empty());

        // Bytes without a level keep the codes of the last message.
        Bytes kept = {0, 255, 254, 90, 0, 0, 0, 0};
        ASSERT_EQ(0, r.sender.send(r.meteringPort, meteringBody(kept).data(), meteringBody(kept).size()));
        std::vector<Bytes> frames = r.framesAfterRoundTrip();
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(levelFrame({-3, -9, -40, -99, -99, -99, -99, -9}), frames[0]);

        // Another vendor's metering message changes nothing.
        uint8_t other_vendor[CONMON_VENDOR_ID_SIZE] = {'O', 't', 'h', 'e', 'r', 'V', 'n', 'd'};
        ASSERT_EQ(0, fake_conmon::sendChannelMessage(r.meteringPort, r.device.conmon()->instanceId(), 0x7000,
                                                     other_vendor, meteringBody({1, 1, 1, 1, 1, 1, 1, 1})));
        EXPECT_TRUE(r.framesAfterRoundTrip().empty());
    }));
}

TEST_F(LevoraEndToEnd, TunnelCarriesExactBytesBothWays)
{
    EXPECT_EQ(0, runLevora({}, [](Running &r) {
        // Bytes that SLIP escapes, and the largest datagram taken from the
        // network.
        EXPECT_TRUE(r.probe.roundTrip({0xC0, 0xDB, 0xC0, 0x00, 0xDC, 0xDD, 0xDB}, k_frame_timeout));
        EXPECT_TRUE(r.probe.toSerial(Bytes(511, 0x42), k_frame_timeout));
        // From the line, a frame with both ENDs must fit the 512-byte ring.
        // The probe's port is in the frame's head and may need escaping,
        // so the largest payload is what the encoded head leaves; one byte
        // more and the frame is dropped whole.
        const size_t fits = METER_SERIAL_RING_SIZE - vexa::test::slipEncode(r.probe.frameFor({})).size();
        EXPECT_TRUE(r.probe.fromSerial(Bytes(fits, 0x44), k_frame_timeout));
        EXPECT_FALSE(r.probe.fromSerial(Bytes(fits + 1, 0x45), 300ms));
        EXPECT_TRUE(r.probe.fromSerial(text("next"), k_frame_timeout));

        // A longer datagram is dropped, not cut to the buffer and sent on.
        sockaddr_in to;
        memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_port = htons(49494);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Bytes big(512, 0x43);
        ASSERT_EQ(512, sendto(r.probe.fd(), big.data(), big.size(), 0, (const sockaddr *)&to, sizeof(to)));
        EXPECT_TRUE(r.probe.toSerial(text("after the big one"), k_frame_timeout));
        EXPECT_EQ(0u, r.serial.pendingBytes());
    }));
}

TEST_F(LevoraEndToEnd, SerialStreamWithoutEndIsNotWrappedIntoAFrame)
{
    EXPECT_EQ(0, runLevora({}, [](Running &r) {
        // 8-byte tunnel frames to the probe without END, 1024 bytes: a ring
        // that wrapped at 512 would hold one starting at its first byte and
        // send its garbage to the probe.
        Bytes piece = r.probe.frameFor({'x'});
        ASSERT_EQ(8u, piece.size());
        Bytes stream = {0xC0};
        for (int i = 0; i < 128; i++) {
            stream.insert(stream.end(), piece.begin(), piece.end());
        }
        stream.push_back(0xC0);
        ASSERT_TRUE(r.serial.sendRaw(stream));
        EXPECT_TRUE(r.probe.fromSerial(text("whole"), k_frame_timeout));
        pollfd p = {r.probe.fd(), POLLIN, 0};
        EXPECT_EQ(0, poll(&p, 1, 100)) << "a datagram came from the overlong frame";
    }));
}

struct ResetCase {
    const char *name;
    Bytes frame;
    bool resets;
};

TEST_F(LevoraEndToEnd, FactoryResetWhenTheCommandStartsWithIt)
{
    // In this order each refused frame follows a longer one that carries the
    // whole command, so bytes left in the listener's frame buffer could
    // complete a match that read past the frame's end.
    const ResetCase cases[] = {
        {"the bare command", text("IFACTORY RESET"), true},
        {"one byte short", text("IFACTORY RESE"), false},
        {"ended by NUL", text(std::string("IFACTORY RESET\0", 15)), true},
        {"only the first eight characters", text("IFACTORY "), false},
        {"ended by CR LF", text("IFACTORY RESET\r\n"), true},
        {"kind alone", text("I"), false},
        {"followed by more text", text("IFACTORY RESET NOW"), true},
        {"another kind", text("XFACTORY RESET"), false},
    };
    EXPECT_EQ(0, runLevora({}, [&](Running &r) {
        size_t resets = 0;
        for (const ResetCase &c : cases) {
            ASSERT_TRUE(r.serial.sendFrame(c.frame)) << c.name;
            if (c.resets) {
                resets++;
                EXPECT_TRUE(r.device.conmon()->waitFor(CONMON_IPC_OPCODE_SEND_MESSAGE, resets, 5000ms)) << c.name;
            }
            // The loop handles one frame at a time and a reset finishes
            // within its frame: after the round trip nothing more can come.
            // Nothing goes back on the line either way.
            EXPECT_TRUE(r.framesAfterRoundTrip().empty()) << c.name;
            std::vector<fake_conmon::SentControl> sent = fake_conmon::sentControls(*r.device.conmon());
            ASSERT_EQ(resets, sent.size()) << c.name;
            if (c.resets) {
                EXPECT_EQ("", sent.back().target) << c.name;
                EXPECT_EQ(0xFFFF, sent.back().message_class) << c.name;
                EXPECT_EQ(text("Lumivane"), sent.back().vendor_id) << c.name;
                // Version 0x0731, type 0x0090, head value 1000000, value
                // present, 1.
                const Bytes body = {0x07, 0x31, 0x00, 0x90, 0x00, 0x0F, 0x42, 0x40, 0x00, 0x01, 0x00, 0x01};
                EXPECT_EQ(body, sent.back().body) << c.name;
            }
        }
    }));
}

TEST_F(LevoraEndToEnd, FactoryResetWaitsForTheDomainAfterTheConnect)
{
    EXPECT_EQ(0, runLevora({}, [](Running &r) {
        // The reset's own dapi object learns its domain from the proxy's
        // update, which may come after the conmon server has answered the
        // connect. Until then the client has no identity to send with, and
        // sending at once would lose the reset.
        r.device.proxy()->setHoldUpdateOnConnect(true);
        const size_t connects = r.device.conmon()->count(CONMON_IPC_OPCODE_CONNECT);
        ASSERT_TRUE(r.serial.sendFrame(text("IFACTORY RESET")));
        ASSERT_TRUE(r.device.conmon()->waitFor(CONMON_IPC_OPCODE_CONNECT, connects + 1, 2000ms));
        // Time for the connect answer to reach levora before the domain
        // does, well inside the connect wait.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(0u, fake_conmon::sentControls(*r.device.conmon()).size());
        ASSERT_EQ(1u, r.device.proxy()->releaseHeldUpdates());
        EXPECT_TRUE(r.device.conmon()->waitFor(CONMON_IPC_OPCODE_SEND_MESSAGE, 1, 5000ms));
        EXPECT_EQ(1u, fake_conmon::sentControls(*r.device.conmon()).size());
    }));
}

// utime + stime of a process in clock ticks.
long long cpuTicks(pid_t pid)
{
    std::string stat = vexa::test::readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    size_t end = stat.rfind(')');
    long long utime = 0;
    long long stime = 0;
    // After the name: state (field 3) ... utime (14), stime (15).
    if (end == std::string::npos ||
        sscanf(stat.c_str() + end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime) != 2) {
        return -1;
    }
    return utime + stime;
}

TEST_F(LevoraEndToEnd, HungUpSerialLineDoesNotSpinTheLoop)
{
    EXPECT_EQ(0, runLevora({}, [](Running &r) {
        // A hung-up line reads as ready with nothing to read, for ever.
        r.serial.hangUp();
        std::this_thread::sleep_for(200ms);
        long long before = cpuTicks(r.device.pid());
        std::this_thread::sleep_for(1000ms);
        long long used = cpuTicks(r.device.pid()) - before;
        ASSERT_GE(before, 0);
        EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 10) << "levora spent " << used << " ticks in one second";
        // The tunnel from the network still runs, into the void.
        EXPECT_TRUE(r.device.running());
    }));
}

struct StartupCase {
    const char *name;
    bool portTaken;
    bool serialLine;
    bool conmonServer;
    int status;
};

TEST_F(LevoraEndToEnd, StartupFailuresEndWithTheirStatus)
{
    const StartupCase cases[] = {
        {"UDP port taken", true, true, true, 1},
        {"no serial line", false, false, true, 2},
        // After the serial line opened: a failure status, not 0.
        {"no conmon server", false, true, false, 3},
    };
    for (const StartupCase &c : cases) {
        int status = vexa::test::runInDevice(c.serialLine, LEVORA_PATH, [&](SerialPeer *) {
            int taken = -1;
            if (c.portTaken) {
                taken = socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in a;
                memset(&a, 0, sizeof(a));
                a.sin_family = AF_INET;
                a.sin_port = htons(49494);
                if (bind(taken, (const sockaddr *)&a, sizeof(a)) != 0) {
                    return 100;
                }
            }
            DeviceOptions options;
            options.program = LEVORA_PATH;
            options.emulator = LEVORA_EMULATOR;
            options.conmonServer = c.conmonServer;
            Device device(options);
            std::optional<int> exit = device.waitExit(10s);
            if (taken >= 0) {
                close(taken);
            }
            return exit ? *exit : 101;
        });
        EXPECT_EQ(c.status, status) << c.name;
    }
}

} // namespace
