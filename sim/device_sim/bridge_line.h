// The main processor's side of the serial bridge protocol (tarvos and
// tarvos-lite) on the simulated device's line: building request frames,
// reading the bridge's frames, the readiness probe and the sync that shows
// which frames the bridge owed for what it received before.
//
// A frame is [0] id, [1] length (id through checksum), payload, checksum;
// the checksum makes 0x55 plus every byte of the frame 0 modulo 256. This
// side computes it on its own, so that a fault of the bridge's framing is
// not mirrored here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_sim.h"
#include "serial_peer.h"

namespace vexa::test {

// Fields zero-filled to length bytes, the checksum in the last one.
Bytes bridgeFrame(Bytes fields, size_t length);
// A request: id, its length byte, the payload, the checksum.
Bytes bridgeRequest(uint8_t id, const Bytes &payload = {});
// True when the frame's checksum holds.
bool bridgeFrameIntact(const Bytes &frame);
// A name field of the protocol (device, channel, domain): the text,
// zero-filled to its 32 bytes.
constexpr size_t kBridgeNameField = 32;
Bytes bridgeNameField(const std::string &name);

// The probe request and its reply: 0x08 (the metering flag), answered from
// the bridge's own state at once by both builds.
constexpr uint8_t kBridgeProbeId = 0x08;
constexpr uint8_t kBridgeProbeReplyId = 0x88;

class BridgeLine {
public:
    explicit BridgeLine(SerialPeer &serial) : serial_(serial) {}

    SerialPeer &serial() { return serial_; }

    // Sends the request and returns the next frame from the bridge, or
    // nullopt when none comes within the timeout.
    std::optional<Bytes> exchange(const Bytes &request, std::chrono::milliseconds timeout);
    // Sends the probe request and returns every frame that came before its
    // reply: the bridge handles its line in order, so these are all the
    // frames it owed for what it had received before the probe. nullopt
    // when the reply does not come within the timeout.
    std::optional<std::vector<Bytes>> sync(std::chrono::milliseconds timeout);
    // Probes until the bridge answers (the line is opened only once its
    // start-up has reached the request handlers), then reads until the line
    // stays quiet, so that no answer to an earlier probe is left to be read.
    bool waitReady(Device &device, std::chrono::milliseconds timeout);

private:
    SerialPeer &serial_;
};

} // namespace vexa::test
