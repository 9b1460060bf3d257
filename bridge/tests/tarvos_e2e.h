// The tarvos and tarvos-lite binaries in the simulated device: the
// domain-manager proxy, the conmon server and the fake ARCP device as the
// local Aurel device at their default paths, the main processor on the pty
// bound over "/dev/ttyS1", and no "eth0" answering MII ioctls. Every case
// runs in a forked child inside the device's namespaces; its failures come
// back as the child's exit status.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_expected.h"
#include "bridge_line.h"
#include "conmon_ipc.h"
#include "conmon_traffic.h"
#include "device_sim.h"
#include "fake_arcp_device.h"
#include "fake_conmon_status.h"
#include "test_support.h"

namespace tarvos_e2e {

using namespace std::chrono_literals;
using bridge_test::be16;
using bridge_test::be32;
using bridge_test::cat;
using bridge_test::expectBytes;
using bridge_test::gpioFrame;
using bridge_test::hex;
using bridge_test::interfaceConfig;
using bridge_test::text;
using vexa::test::BridgeLine;
using vexa::test::bridgeFrame;
using vexa::test::bridgeNameField;
using vexa::test::bridgeRequest;
using vexa::test::Bytes;
using vexa::test::Device;
using vexa::test::DeviceOptions;
using vexa::test::SerialPeer;

// A start-up of the bridge: the dapi object's link to the proxy, the local
// device's queries, the conmon connection and the VLAN setup's table walks.
constexpr auto k_ready_timeout = 20s;
constexpr auto k_frame_timeout = 2s;
// Where the program's output goes inside the device.
constexpr const char *k_output_path = "/tmp/bridge.log";

struct Build {
    const char *name;
    const char *path;
    bool switchless;
};

inline const Build k_tarvos = {"tarvos", TARVOS_PATH, false};
inline const Build k_tarvos_lite = {"tarvos-lite", TARVOS_LITE_PATH, true};
inline const Build *const k_builds[] = {&k_tarvos, &k_tarvos_lite};

// A reply that reports an outcome: {id, 5, status, code}.
inline Bytes status(uint8_t id, uint8_t st, uint8_t code)
{
    return bridgeFrame({id, 5, st, code}, 5);
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

inline std::set<std::string> directoryEntries(const std::string &path)
{
    std::set<std::string> entries;
    if (DIR *dir = opendir(path.c_str())) {
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                entries.insert(name);
            }
        }
        closedir(dir);
    }
    return entries;
}

// The stand-ins the bridge meets by default: the fake ARCP device (8 and 8
// channels) as the local device, the output into the device's /tmp.
inline DeviceOptions bridgeOptions(const Build &build)
{
    DeviceOptions options;
    options.program = build.path;
    options.emulator = TARVOS_EMULATOR;
    options.localDevice = vexa::test::defaultArcpDeviceModel();
    options.outputPath = k_output_path;
    return options;
}

// Asks 0x16 until the bridge reports the device name `name` (the name of a
// 0x00C0 status sent after some messages) and returns the frames that came
// before that reply: those the bridge owed for the earlier messages, which
// it handled first. nullopt when the name is not reported in time.
inline std::optional<std::vector<Bytes>> framesUpToName(BridgeLine &line, const std::string &name)
{
    std::vector<Bytes> frames;
    const Bytes named = bridgeNameField(name);
    auto deadline = std::chrono::steady_clock::now() + k_frame_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!line.serial().sendFrame(bridgeRequest(0x16))) {
            break;
        }
        while (std::optional<Bytes> frame = line.serial().readFrame(k_frame_timeout)) {
            if ((*frame)[0] != 0x96) {
                frames.push_back(*frame);
                continue;
            }
            if (frame->size() == 37 && Bytes(frame->begin() + 4, frame->begin() + 36) == named) {
                return frames;
            }
            break;
        }
    }
    return std::nullopt;
}

// What a case sees inside the device once the bridge answers on its line.
struct Running {
    const Build &build;
    Device &device;
    BridgeLine line;
    uint16_t seqnum = 0;
    int syncs = 0;

    fake_conmon::Server &conmon() { return *device.conmon(); }
    vexa::test::FakeArcpDevice &arcp() { return *device.arcp(); }

    // The request's reply: the next frame on the line.
    std::optional<Bytes> ask(uint8_t id, const Bytes &payload = {})
    {
        return line.exchange(bridgeRequest(id, payload), k_frame_timeout);
    }
    // The frames owed for every request sent so far: the bridge serves its
    // line in order, so a probe's reply behind them shows that none is
    // still on its way.
    std::vector<Bytes> lineOwed()
    {
        std::optional<std::vector<Bytes>> frames = line.sync(k_frame_timeout);
        EXPECT_TRUE(frames.has_value()) << "the probe was not answered";
        return frames.value_or(std::vector<Bytes>{});
    }
    // The frames owed for every request and every status or metering
    // message sent so far. The bridge reads one message of its conmon
    // socket per pass and may serve its line in between, so the line alone
    // cannot show that every message was handled: a 0x00C0 status naming
    // the device `marker` goes behind them on the same socket, and request
    // 0x16 is repeated until it reports that name. (The cached name is the
    // marker afterwards.)
    std::vector<Bytes> owed()
    {
        std::string marker = "sync-" + std::to_string(++syncs);
        fake_conmon::DeviceStatus status;
        status.name = marker;
        EXPECT_TRUE(deliverStatus(fake_conmon::deviceStatus(status))) << "no marker for the sync";
        std::optional<std::vector<Bytes>> frames = framesUpToName(line, marker);
        EXPECT_TRUE(frames.has_value()) << "the bridge never reported the marker " << marker;
        return frames.value_or(std::vector<Bytes>{});
    }
    // A status message of the local interface, or with a sender name of
    // another device.
    bool deliverStatus(const Bytes &body, const std::string &sender = {})
    {
        return bridge_test::deliverStatus(conmon(), ++seqnum, body, sender);
    }
    bool deliverMetering(const Bytes &body) { return bridge_test::deliverMetering(conmon(), ++seqnum, body); }
    // True once the bridge holds every registration it makes at each
    // connection: status (local and remote) and metering.
    bool waitRegistered(std::chrono::milliseconds timeout = 5000ms)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (fake_conmon::isRegistered(conmon(), CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_DIRECTION_LOCAL) &&
                fake_conmon::isRegistered(conmon(), CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_DIRECTION_REMOTE) &&
                fake_conmon::isRegistered(conmon(), CONMON_CHANNEL_TYPE_METERING, CONMON_CHANNEL_DIRECTION_LOCAL)) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string output() const { return readFile(k_output_path); }
};

// Runs the build in the device with these options, waits until it answers
// on its line, and runs body; 0 when nothing failed.
inline int runBridge(const Build &build, const DeviceOptions &options, const std::function<void(Running &)> &body)
{
    return vexa::test::runInDevice(true, build.path, [&](SerialPeer *serial) {
        Device device(options);
        Running running{build, device, BridgeLine(*serial)};
        if (!running.line.waitReady(device, k_ready_timeout)) {
            ADD_FAILURE() << build.name << " never answered on its line:\n" << running.output();
            return 1;
        }
        // In a managed domain the registrations go to the domain manager.
        bool managed = options.proxyUpdate && options.proxyUpdate->enrolled;
        if (!managed && !running.waitRegistered()) {
            ADD_FAILURE() << build.name << " did not register for status and metering messages:\n"
                          << running.output();
            return 1;
        }
        body(running);
        EXPECT_TRUE(device.running()) << build.name << " left its loop:\n" << running.output();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}

inline int runBridge(const Build &build, const std::function<void(Running &)> &body)
{
    return runBridge(build, bridgeOptions(build), body);
}

// ---- Start-up ----

// What the stand-ins themselves hold in the run directory; a program that
// ended must have left nothing else there.
inline const std::set<std::string> k_stand_in_entries = {"arcp", "arcp.other", "conmon.server", "millau_proxy"};
inline constexpr auto k_exit_timeout = 20s;

// No process of the program's group is left once it has been reaped.
inline bool groupGone(pid_t pid)
{
    return kill(-pid, 0) != 0 && errno == ESRCH;
}

// Runs body in the device with the program started from options, on a
// line or without one.
inline int inDevice(bool serialLine, const DeviceOptions &options,
                    const std::function<void(Device &, SerialPeer *)> &body)
{
    return vexa::test::runInDevice(serialLine, options.program, [&](SerialPeer *serial) {
        Device device(options);
        body(device, serial);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}

// Start-up failed: the program ended with -1 on its own, printed message,
// and left no process and no file behind.
inline void expectEndedAlone(Device &device, const std::string &message,
                             std::chrono::milliseconds timeout = k_exit_timeout,
                             const std::set<std::string> &standIns = k_stand_in_entries)
{
    std::optional<int> status = device.waitExit(timeout);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(255, *status);
    EXPECT_TRUE(groupGone(device.pid()));
    std::string output = readFile(k_output_path);
    EXPECT_NE(std::string::npos, output.find(message)) << output;
    EXPECT_EQ(standIns, directoryEntries("/var/run/aurel"));
}

// A case's status from the device's child: its own failures are printed
// above.
inline void expectPassed(int status)
{
    EXPECT_EQ(0, status) << "the case failed inside the device";
}

class TarvosEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!vexa::test::canUseNamespaces()) {
            GTEST_SKIP() << "needs root for private mount and network namespaces";
        }
    }
};

} // namespace tarvos_e2e
