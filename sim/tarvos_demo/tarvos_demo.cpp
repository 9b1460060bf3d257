// Runs the serial bridge in the simulated device for scripts/run.sh and
// shows, decoded, what the main processor sends on the line and what the
// bridge answers, with the raw frame bytes (after SLIP) below each line.
// tarvos: the device's name, its address, its channels, a subscription that
// reaches the local device as an ARCP request, metering switched on until a
// level frame comes, and the conmon server dying and a new one taking its
// place, after which the level frames come again. tarvos-lite (--lite): a few requests, among
// them the VLAN setup that the switchless build does not support.
// Usage: tarvos_demo [--lite] <path of tarvos or tarvos-lite>.

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arcp_header.h"
#include "bridge_line.h"
#include "conmon_traffic.h"
#include "device_sim.h"
#include "fake_conmon_status.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::test::bridgeNameField;
using vexa::test::Bytes;
using vexa::test::kBridgeNameField;

constexpr auto k_ready_timeout = 20s;
constexpr auto k_reply_timeout = 2s;
// The bridge's own log goes to the device's private /tmp, out of the way.
constexpr const char *k_output_path = "/tmp/bridge.log";
// The name the local device gives itself in its 0x00C0 status.
constexpr const char *k_device_name = "lumi-dev";
constexpr uint8_t k_reply_bit = 0x80;
constexpr uint8_t k_status_ok = 1;
// A level frame carries 16 positions; those past the count are 0xFE.
constexpr size_t k_level_positions = 16;
constexpr uint8_t k_no_level = 0xFE;
// Every tenth metering message becomes a level frame.
constexpr int k_metering_per_frame = 10;
// Runs of equal bytes at least this long are shown as "(N x bb)".
constexpr size_t k_hex_run = 4;

std::string hexByte(uint8_t byte)
{
    char text[3];
    std::snprintf(text, sizeof(text), "%02x", byte);
    return text;
}

// A message id as the protocol's documents write it.
std::string idText(uint8_t id)
{
    char text[5];
    std::snprintf(text, sizeof(text), "0x%02X", id);
    return text;
}

// The bytes in hex, long runs of one value folded.
std::string hex(const Bytes &bytes)
{
    std::string text;
    for (size_t i = 0; i < bytes.size();) {
        size_t run = 1;
        while (i + run < bytes.size() && bytes[i + run] == bytes[i]) {
            run++;
        }
        text += text.empty() ? "" : " ";
        if (run >= k_hex_run) {
            text += "(" + std::to_string(run) + " x " + hexByte(bytes[i]) + ")";
            i += run;
        } else {
            text += hexByte(bytes[i]);
            i++;
        }
    }
    return text;
}

// The text of a zero-filled field, cut at its first NUL.
std::string fieldText(const Bytes &frame, size_t at, size_t width)
{
    std::string out;
    for (size_t i = at; i < at + width && i < frame.size() && frame[i] != 0; i++) {
        out += static_cast<char>(frame[i]);
    }
    return out;
}

const char *codeText(uint8_t code)
{
    switch (code) {
    case 0:
        return "no code";
    case 1:
        return "request not supported";
    case 2:
        return "parameter out of range";
    case 3:
        return "operation failed";
    case 4:
        return "no valid value to report";
    default:
        return "unknown code";
    }
}

// What a reply frame says, as the main processor reads it.
std::string describeReply(const Bytes &f)
{
    std::string id = idText(f[0]);
    if (f.size() < 4) {
        return id + " (a frame of " + std::to_string(f.size()) + " bytes)";
    }
    if (f[0] == 0xC0) {
        size_t count = f[2];
        std::string levels;
        for (size_t i = 0; i < count && 3 + i < f.size() && i < k_level_positions; i++) {
            levels += " " + std::to_string(f[3 + i]);
        }
        bool restEmpty = true;
        for (size_t i = count; i < k_level_positions && 3 + i < f.size(); i++) {
            restEmpty = restEmpty && f[3 + i] == k_no_level;
        }
        return id + " metering: " + std::to_string(count) + " levels" + levels +
               (restEmpty ? " (the other positions 0xFE)" : "");
    }
    if (f[2] != k_status_ok) {
        return id + " failed: " + codeText(f[3]);
    }
    std::string ok = id + " ok";
    switch (f[0]) {
    case 0x96:
        return ok + ": name \"" + fieldText(f, 4, kBridgeNameField) + "\"";
    case 0x82:
    case 0x92: {
        if (f.size() < 11) {
            return ok;
        }
        std::string mac;
        for (size_t i = 4; i < 10; i++) {
            mac += (i > 4 ? ":" : "") + hexByte(f[i]);
        }
        return ok + ": MAC " + mac;
    }
    case 0x84:
    case 0x94:
        if (f.size() < 9) {
            return ok;
        }
        return ok + ": address " + std::to_string(f[4]) + "." + std::to_string(f[5]) + "." + std::to_string(f[6]) +
               "." + std::to_string(f[7]);
    case 0x8C:
        if (f.size() < 6) {
            return ok;
        }
        switch (f[4]) {
        case 1:
            return ok + ": channel configuration 1 (8 or 16 channels each way)";
        case 2:
            return ok + ": channel configuration 2 (4 channels each way)";
        case 3:
            return ok + ": channel configuration 3 (2 channels each way)";
        default:
            return ok + ": channel configuration " + std::to_string(f[4]);
        }
    case 0x88:
        if (f.size() < 6) {
            return ok;
        }
        return ok + ": metering " + (f[4] == 1 ? "on" : f[4] == 2 ? "off" : std::to_string(f[4]));
    default:
        return ok;
    }
}

uint16_t be16(const Bytes &bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// A NUL-terminated name at an offset of an ARCP datagram, within it.
std::string arcpName(const Bytes &datagram, size_t at)
{
    std::string out;
    for (size_t i = at; i < datagram.size() && datagram[i] != 0; i++) {
        out += static_cast<char>(datagram[i]);
    }
    return out;
}

// The subscribe request as the local device received it: the header, one
// item {receive channel, offset of the channel name, offset of the device
// name}, then the names.
std::string describeSubscribe(const Bytes &datagram)
{
    constexpr size_t k_item = 12;
    if (datagram.size() < k_item + 6) {
        return "a short datagram";
    }
    return "receive channel " + std::to_string(be16(datagram, k_item)) + " to \"" +
           arcpName(datagram, be16(datagram, k_item + 2)) + "\" on \"" +
           arcpName(datagram, be16(datagram, k_item + 4)) + "\"";
}

class Demo {
public:
    Demo(vexa::test::Device &device, vexa::test::SerialPeer &serial) : device_(device), line_(serial) {}

    bool failed() const { return failed_; }
    vexa::test::BridgeLine &line() { return line_; }

    // Sends the request and prints it and the reply; the reply when it
    // came with the status byte wanted (1 ok, 2 failed).
    std::optional<Bytes> ask(const std::string &what, uint8_t id, const Bytes &payload, uint8_t wanted)
    {
        Bytes request = vexa::test::bridgeRequest(id, payload);
        std::printf("-> %s %s\n     %s\n", idText(id).c_str(), what.c_str(), hex(request).c_str());
        std::optional<Bytes> reply = line_.exchange(request, k_reply_timeout);
        if (!reply) {
            std::printf("<- NO REPLY\n");
            failed_ = true;
            return std::nullopt;
        }
        show(*reply);
        if ((*reply)[0] != (id | k_reply_bit) || reply->size() < 3 || (*reply)[2] != wanted) {
            std::printf("   NOT THE REPLY EXPECTED\n");
            failed_ = true;
            return std::nullopt;
        }
        return reply;
    }

    void show(const Bytes &frame)
    {
        std::printf("<- %s\n     %s\n", describeReply(frame).c_str(), hex(frame).c_str());
    }

    void fail(const char *what)
    {
        std::printf("%s\n", what);
        failed_ = true;
    }

    // True once the bridge holds its registrations for status (local and
    // remote) and metering messages with the conmon server.
    bool waitRegistered(std::chrono::seconds timeout = 5s)
    {
        fake_conmon::Server &conmon = *device_.conmon();
        Clock::time_point deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (fake_conmon::isRegistered(conmon, CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_DIRECTION_LOCAL) &&
                fake_conmon::isRegistered(conmon, CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_DIRECTION_REMOTE) &&
                fake_conmon::isRegistered(conmon, CONMON_CHANNEL_TYPE_METERING, CONMON_CHANNEL_DIRECTION_LOCAL)) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // The local device's 0x00C0 status names it. The bridge reads its
    // conmon socket between serving its line, so 0x16 is asked (quietly)
    // until the name is cached.
    bool nameDevice()
    {
        fake_conmon::DeviceStatus status;
        status.name = k_device_name;
        fake_conmon::ChannelMessage message;
        message.body = fake_conmon::deviceStatus(status);
        message.from = device_.conmon()->instanceId();
        message.seqnum = ++seqnum_;
        if (!fake_conmon::deliver(*device_.conmon(), message)) {
            return false;
        }
        std::printf("local device -> bridge: status 0x00C0, name \"%s\"\n", k_device_name);
        const Bytes named = bridgeNameField(k_device_name);
        Clock::time_point deadline = Clock::now() + k_reply_timeout;
        while (Clock::now() < deadline) {
            std::optional<Bytes> reply = line_.exchange(vexa::test::bridgeRequest(0x16), k_reply_timeout);
            if (reply && reply->size() > 4 + kBridgeNameField &&
                Bytes(reply->begin() + 4, reply->begin() + 4 + kBridgeNameField) == named) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    bool deliverMetering(const Bytes &body)
    {
        fake_conmon::ChannelMessage message;
        message.channelType = CONMON_CHANNEL_TYPE_METERING;
        message.body = body;
        message.from = device_.conmon()->instanceId();
        message.seqnum = ++seqnum_;
        return fake_conmon::deliver(*device_.conmon(), message);
    }

private:
    vexa::test::Device &device_;
    vexa::test::BridgeLine line_;
    uint16_t seqnum_ = 0;
    bool failed_ = false;
};

// The subscription, shown on both sides: the request on the line and the
// ARCP request that reaches the local device.
void subscribe(Demo &demo, vexa::test::FakeArcpDevice &arcp)
{
    Bytes payload = {3};
    Bytes name = bridgeNameField("07");
    payload.insert(payload.end(), name.begin(), name.end());
    name = bridgeNameField("stage-box");
    payload.insert(payload.end(), name.begin(), name.end());
    if (!demo.ask("subscribe receive channel 3 to channel \"07\" of \"stage-box\"", 0x1A, payload, 1)) {
        return;
    }
    if (!arcp.waitForCount(ARCP_OP_RXCHANNEL_SUBSCRIBE, 1, k_reply_timeout)) {
        demo.fail("   the local device received NO subscribe request");
        return;
    }
    Bytes datagram = arcp.received(ARCP_OP_RXCHANNEL_SUBSCRIBE).front().bytes;
    std::printf("   bridge -> local device: ARCP subscribe (opcode 0x%04X, %zu bytes): %s\n     %s\n",
                ARCP_OP_RXCHANNEL_SUBSCRIBE, datagram.size(), describeSubscribe(datagram).c_str(),
                hex(datagram).c_str());
}

// Ten metering messages from the local device: with metering on, the tenth
// becomes one level frame with the receive levels.
void deliverTenth(Demo &demo)
{
    const Bytes levels = {10, 20, 30, 40};
    const Bytes body = fake_conmon::meteringBody(1, {1, 2}, levels);
    std::printf("local device -> bridge: %d metering messages, receive levels 10 20 30 40\n",
                k_metering_per_frame);
    for (int i = 0; i < k_metering_per_frame; i++) {
        if (!demo.deliverMetering(body)) {
            demo.fail("   the metering message could not be delivered");
            return;
        }
    }
    std::optional<Bytes> frame = demo.line().serial().readFrame(k_reply_timeout);
    if (!frame || (*frame)[0] != 0xC0) {
        demo.fail("<- NO METERING FRAME");
        return;
    }
    demo.show(*frame);
}

// Metering on, then the tenth metering message's level frame.
void metering(Demo &demo)
{
    if (!demo.ask("metering on", 0x07, {1}, 1)) {
        return;
    }
    deliverTenth(demo);
}

// The lines the bridge printed about its conmon server since `from` (an
// offset into its output), shown as they stand.
size_t showServerLines(size_t from)
{
    std::string output = vexa::test::readFile(k_output_path).value_or("");
    std::istringstream lines(output.substr(std::min(from, output.size())));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("onmon server") != std::string::npos) {
            std::printf("   tarvos printed: %s\n", line.c_str());
        }
    }
    return output.size();
}

// The conmon server dies and a new one starts at once at its path: the
// bridge notices at its next keepalive (3 s), connects again within 5 s,
// registers again, and metering frames flow as before.
void serverRestart(Demo &demo, vexa::test::Device &device)
{
    size_t seen = showServerLines(0);
    std::printf("\n== the conmon server dies; a new one starts at \"%s\"\n", vexa::test::k_device_conmon_path);
    Clock::time_point start = Clock::now();
    if (!device.restartConmon()) {
        demo.fail("   NO conmon server to restart");
        return;
    }
    if (!demo.waitRegistered(25s)) {
        showServerLines(seen);
        demo.fail("   the bridge did NOT register with the new server");
        return;
    }
    showServerLines(seen);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("registered again with the new server after %lld ms\n", static_cast<long long>(ms.count()));
    deliverTenth(demo);
}

int demo(const std::string &program, bool lite, vexa::test::SerialPeer &serial)
{
    const char *name = lite ? "tarvos-lite" : "tarvos";
    vexa::test::DeviceOptions options;
    options.program = program;
    options.localDevice = vexa::test::defaultArcpDeviceModel();
    options.outputPath = k_output_path;
    vexa::test::Device device(options);
    Demo demo(device, serial);
    Clock::time_point start = Clock::now();
    if (!demo.line().waitReady(device, k_ready_timeout)) {
        std::printf("%s did not answer on its line (exit status %d)\n", name, device.stop());
        return 1;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("%s ready: request 0x08 answered on the line after %lld ms\n", name,
                static_cast<long long>(ms.count()));
    if (!demo.waitRegistered()) {
        std::printf("%s did not register for status and metering messages\n", name);
        return 1;
    }
    std::printf("registered with the conmon server for status and metering messages\n");
    if (!demo.nameDevice()) {
        std::printf("%s never reported the name \"%s\"\n", name, k_device_name);
        return 1;
    }
    std::printf("\n");

    demo.ask("get device name", 0x16, {}, 1);
    if (lite) {
        demo.ask("get channel configuration", 0x0C, {}, 1);
        // The switchless build has no switch to put a VLAN on.
        demo.ask("set up VLAN 2, mode 0", 0x1E, {2, 0, 0}, 2);
    } else {
        demo.ask("get MAC address of interface 0", 0x02, {}, 1);
        demo.ask("get IP address of interface 0", 0x04, {}, 1);
        demo.ask("get channel configuration", 0x0C, {}, 1);
        subscribe(demo, *device.arcp());
        metering(demo);
        serverRestart(demo, device);
    }

    int status = device.stop();
    std::printf("\n%s stopped (%s); the stand-ins stop with it\n", name,
                status == 128 + SIGTERM ? "SIGTERM" : ("status " + std::to_string(status)).c_str());
    return demo.failed() ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool lite = argc > 1 && std::string(argv[1]) == "--lite";
    if (lite) {
        argv++;
        argc--;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s [--lite] <path of tarvos or tarvos-lite>\n", argv[0]);
        return 2;
    }
    std::string program = argv[1];
    int status = vexa::test::runInDevice(
        true, program, [&](vexa::test::SerialPeer *serial) { return demo(program, lite, *serial); });
    return status == 0 ? 0 : 1;
}
