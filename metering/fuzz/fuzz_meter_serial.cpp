// Fuzzes the serial side: bytes from the line in two reads through the
// receive ring and the SLIP decoder, every frame read as a tunnel frame and
// encoded again.

#include "fuzz_touch.h"
#include "meter_serial.h"
#include "meter_slip.h"
#include "meter_tunnel.h"

#include <vector>

namespace {

void on_frame(const uint8_t *frame, size_t length, void *context)
{
    (void)context;
    touch(frame, length);
    sockaddr_in to;
    const uint8_t *payload = nullptr;
    size_t payload_length = 0;
    if (meter_TunnelParse(frame, length, &to, &payload, &payload_length) == 0)
        touch(payload, payload_length);
    std::vector<uint8_t> encoded(600);
    int n = meter_SlipEncode(frame, encoded.data(), length, encoded.size());
    if (n > 0) {
        std::vector<uint8_t> decoded(length);
        size_t m = meter_SlipDecode(encoded.data(), (size_t)n, decoded.data(), decoded.size());
        if (m != length || (length > 0 && memcmp(decoded.data(), frame, length) != 0))
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte chooses where the stream is split between two reads.
    if (size == 0)
        return 0;
    size_t split = data[0] % size;
    std::vector<uint8_t> stream(data + 1, data + size);
    static meter_SerialRing ring;
    meter_SerialRingReset(&ring);
    uint8_t frame[METER_SERIAL_RING_SIZE];
    size_t first = split < stream.size() ? split : stream.size();
    meter_SerialRingFeed(&ring, stream.data(), first, frame, sizeof(frame), on_frame, nullptr);
    meter_SerialRingFeed(&ring, stream.data() + first, stream.size() - first, frame, sizeof(frame), on_frame, nullptr);
    // The decoder on its own, over the raw stream and a small capacity.
    uint8_t small[8];
    touch(small, meter_SlipDecode(stream.data(), stream.size(), small, sizeof(small)));
    return 0;
}
