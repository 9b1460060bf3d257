// Runs levora in the simulated device for scripts/run.sh and shows, decoded,
// what the main processor sees: level frames as the simulated levels move,
// and a UDP tunnel round trip. Usage: levora_demo <path of levora>.

#include <csignal>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "conmon_metering_message.h"
#include "conmon_traffic.h"
#include "device_sim.h"

namespace {

using namespace std::chrono_literals;
using vexa::test::Bytes;

// Length of the "IMETER_DATA " text prefix that frameText checks on a frame.
constexpr size_t k_level_prefix_size = 12;

// Lays out the message in a 512-byte scratch buffer through the library, trims it to the size the
// library reports, then copies the levels to where the library places the first one.
std::vector<uint8_t> meteringBody(const std::vector<uint8_t> &levels)
{
    size_t size = 0;
    std::vector<uint8_t> body(512, 0);
    conmon_metering_message_init(body.data(), 1, static_cast<uint16_t>(levels.size()), 0, &size);
    body.resize(size);
    const uint8_t *first = conmon_metering_message_get_levels(body.data(), body.size(), 0);
    std::copy(levels.begin(), levels.end(), body.begin() + (first - body.data()));
    return body;
}

std::string levelsText(const std::vector<uint8_t> &levels)
{
    std::string text;
    for (uint8_t level : levels) {
        // Separates levels with single spaces and adds none at the start.
        text += (text.empty() ? "" : " ") + std::to_string(level);
    }
    return text;
}

std::string frameText(const Bytes &frame)
{
    // Only a frame of the prefix plus exactly eight bytes is decoded, each byte printed as a
    // signed value; any other frame is summarised by its first byte and its size.
    if (frame.size() == k_level_prefix_size + 8 && std::string(frame.begin(), frame.begin() + k_level_prefix_size) ==
                                                       "IMETER_DATA ") {
        std::string text = "\"IMETER_DATA \" codes";
        for (size_t i = k_level_prefix_size; i < frame.size(); i++) {
            text += " " + std::to_string(static_cast<int8_t>(frame[i]));
        }
        return text;
    }
    return "kind '" + std::string(1, static_cast<char>(frame[0])) + "', " + std::to_string(frame.size()) + " bytes";
}

int demo(const std::string &program, vexa::test::SerialPeer &serial)
{
    vexa::test::DeviceOptions options;
    options.program = program;
    vexa::test::Device device(options);
    vexa::test::TunnelProbe probe(serial);
    auto start = std::chrono::steady_clock::now();
    // Incremented on every probe, so each readiness round trip carries a different byte.
    int attempt = 0;
    if (!device.waitReady([&] { return probe.roundTrip(Bytes{'r', static_cast<uint8_t>(attempt++)}, 200ms); },
                          15s)) {
        std::printf("levora did not become ready (exit status %d)\n", device.stop());
        return 1;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("levora ready: a tunnel round trip answered after %lld ms\n", static_cast<long long>(ms.count()));
    // Without a registered port there is nowhere to send metering, so the demo stops here.
    std::optional<uint16_t> port = fake_conmon::registeredMeteringPort(*device.conmon());
    if (!port) {
        std::printf("levora registered no metering port\n");
        return 1;
    }
    std::printf("metering channel registered on UDP %u\n\n", *port);

    fake_conmon::MeteringSender sender(device.conmon()->instanceId());
    const std::vector<std::vector<uint8_t>> steps = {
        {90, 90, 90, 90, 90, 90, 90, 90},       // quiet: -99 everywhere, no change
        {60, 30, 90, 90, 90, 90, 90, 90},       // two channels come up
        {15, 10, 60, 90, 90, 90, 90, 90},
        {5, 3, 12, 40, 90, 90, 90, 90},         // loud
        {5, 3, 12, 40, 90, 90, 90, 90},         // the same again: no frame
        {0, 255, 254, 100, 90, 90, 90, 90},     // no level in 0/254/255: codes kept
    };
    // Each step sends one message, then a sync tagged with its sequence number collects the frames
    // levora produced for it; a failed sync gives an empty list and prints the same as unchanged
    // levels.
    for (const std::vector<uint8_t> &levels : steps) {
        std::vector<uint8_t> body = meteringBody(levels);
        sender.send(*port, body.data(), body.size());
        std::vector<Bytes> frames =
            probe.sync(Bytes{'s', static_cast<uint8_t>(sender.lastSeqnum())}, 2s).value_or(std::vector<Bytes>{});
        std::printf("metering #%u levels %-28s -> ", sender.lastSeqnum(), levelsText(levels).c_str());
        if (frames.empty()) {
            std::printf("no frame (levels unchanged)\n");
        }
        for (size_t i = 0; i < frames.size(); i++) {
            std::printf("%s%s\n", i ? "    " : "", frameText(frames[i]).c_str());
        }
    }

    // Holds the two bytes the printout names, so the check shows they come through unchanged in
    // both directions.
    const std::string text = "hello \xC0 levora \xDB";
    Bytes payload(text.begin(), text.end());
    std::printf("\ntunnel: datagram of %zu bytes (with 0xC0 and 0xDB) from 127.0.0.1:%u to UDP 49494\n",
                payload.size(), probe.port());
    // Serial-bound first, then the same payload back toward UDP.
    bool up = probe.toSerial(payload, 2s);
    std::printf("  -> serial frame 'U' 127.0.0.1:%u with the same %zu bytes: %s\n", probe.port(), payload.size(),
                up ? "yes" : "NO");
    bool down = probe.fromSerial(payload, 2s);
    std::printf("  <- 'U' frame sent back on the line reached 127.0.0.1:%u as the same datagram: %s\n",
                probe.port(), down ? "yes" : "NO");

    int status = device.stop();
    // 128 plus a signal number is how an exit status reports death by that signal.
    std::printf("\nlevora stopped (%s); the stand-ins stop with it\n",
                status == 128 + SIGTERM ? "SIGTERM" : ("status " + std::to_string(status)).c_str());
    // Only the two tunnel checks decide the result; the metering steps never change it.
    return up && down ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // A wrong argument count returns 2, apart from the 1 that a failed demo gives.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <path of levora>\n", argv[0]);
        return 2;
    }
    std::string program = argv[1];
    int status =
        vexa::test::runInDevice(true, program, [&](vexa::test::SerialPeer *serial) { return demo(program, *serial); });
    // Any nonzero status from the run collapses to 1.
    return status == 0 ? 0 : 1;
}
