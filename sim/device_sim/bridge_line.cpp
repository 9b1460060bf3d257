/*
 * Implements the frame helpers and the BridgeLine operations, on a SerialPeer that sends and reads
 * whole frames. Requests are built with bridgeRequest, whose checksum comes from checksumOf.
 * exchange, sync and waitReady each send a frame, then read frames from the peer until the
 * expected one comes or the time runs out.
 */
#include "bridge_line.h"

namespace vexa::test {

namespace {

constexpr uint8_t k_checksum_seed = 0x55;
// How long each readiness probe waits for its reply before the next try.
constexpr auto k_probe_wait = std::chrono::milliseconds(200);
// Silence that ends the drain after readiness: no frame for this long means no old probe replies
// are left to read.
constexpr auto k_quiet = std::chrono::milliseconds(300);

// Sums the seed and the first count bytes modulo 256 and returns the negation, so the seed plus
// those bytes plus the result is 0. Example: bytes 08 03 give 0x55+0x08+0x03 = 0x60, the checksum
// is 0xA0, and 0x60+0xA0 wraps to 0.
uint8_t checksumOf(const Bytes &bytes, size_t count)
{
    uint8_t sum = k_checksum_seed;
    for (size_t i = 0; i < count; i++) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    return static_cast<uint8_t>(0u - sum);
}

} // namespace

Bytes bridgeFrame(Bytes fields, size_t length)
{
    // resize pads the fields with zeros or cuts them to length; a zero length gives an empty frame
    // with no checksum.
    fields.resize(length, 0);
    if (length > 0) {
        fields[length - 1] = checksumOf(fields, length - 1);
    }
    return fields;
}

Bytes bridgeRequest(uint8_t id, const Bytes &payload)
{
    // The length byte counts the id, the length byte and the checksum around the payload, so an
    // empty payload gives 3.
    Bytes fields = {id, static_cast<uint8_t>(payload.size() + 3)};
    fields.insert(fields.end(), payload.begin(), payload.end());
    return bridgeFrame(fields, payload.size() + 3);
}

bool bridgeFrameIntact(const Bytes &frame)
{
    // An empty frame is never intact.
    return !frame.empty() && checksumOf(frame, frame.size() - 1) == frame.back();
}

Bytes bridgeNameField(const std::string &name)
{
    // Names longer than the 32-byte field are cut to fit it.
    Bytes field(name.begin(), name.end());
    field.resize(kBridgeNameField, 0);
    return field;
}

std::optional<Bytes> BridgeLine::exchange(const Bytes &request, std::chrono::milliseconds timeout)
{
    if (!serial_.sendFrame(request)) {
        return std::nullopt;
    }
    return serial_.readFrame(timeout);
}

std::optional<std::vector<Bytes>> BridgeLine::sync(std::chrono::milliseconds timeout)
{
    if (!serial_.sendFrame(bridgeRequest(kBridgeProbeId))) {
        return std::nullopt;
    }
    std::vector<Bytes> before;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The time left is recomputed each round, so many frames before the reply cannot stretch
        // the wait past the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        std::optional<Bytes> frame = serial_.readFrame(left);
        if (!frame) {
            return std::nullopt;
        }
        if ((*frame)[0] == kBridgeProbeReplyId) {
            return before;
        }
        before.push_back(*frame);
    }
}

bool BridgeLine::waitReady(Device &device, std::chrono::milliseconds timeout)
{
    // device.waitReady repeats this probe until it gets the reply, the deadline passes, or the
    // program exits.
    bool answered = device.waitReady(
        [&] {
            if (!serial_.sendFrame(bridgeRequest(kBridgeProbeId))) {
                return false;
            }
            std::optional<Bytes> frame = serial_.readFrame(k_probe_wait);
            return frame && (*frame)[0] == kBridgeProbeReplyId;
        },
        timeout);
    if (!answered) {
        return false;
    }
    // Probes that waited in the line while the bridge was still starting
    // are answered together.
    while (serial_.readFrame(k_quiet)) {
    }
    return true;
}

} // namespace vexa::test
