#include "meter_serial.h"

#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "app_util.h"
#include "meter_slip.h"

namespace {

// A frame is only worth decoding when something came before its END.
const uint16_t k_serial_min_frame_end = 2;

} // namespace

int meter_OpenSerial(const char *path)
{
    int fd = open(path, O_RDWR | O_NOCTTY);
    // Descriptor 0 is a line like any other (a daemon started with stdin
    // closed gets it); left unconfigured it would run at the wrong speed.
    if (fd < 0)
        return fd;
    int result = util_SetRawLine(fd, B115200);
    if (result != 0) {
        close(fd);
        return result == UTIL_LINE_FLUSH_FAILED ? METER_SERIAL_FLUSH_FAILED : METER_SERIAL_SETATTR_FAILED;
    }
    return fd;
}

void meter_SerialRingReset(meter_SerialRing *ring)
{
    memset(ring, 0, sizeof(*ring));
}

void meter_SerialRingFeed(meter_SerialRing *ring, const uint8_t *bytes, size_t length, uint8_t *frame,
                          size_t capacity, meter_FrameCallback callback, void *context)
{
    for (size_t i = 0; i < length; i++) {
        uint8_t byte = bytes[i];
        if (ring->overflowed) {
            if (byte == METER_SLIP_END)
                ring->overflowed = 0;
            continue;
        }
        if (ring->position >= METER_SERIAL_RING_SIZE) {
            // The ring is full and this byte does not end the frame: the
            // frame cannot be whole, so it goes, up to its END.
            ring->position = 0;
            ring->dropped++;
            if (byte != METER_SLIP_END)
                ring->overflowed = 1;
            continue;
        }
        ring->bytes[ring->position++] = byte;
        if (byte == METER_SLIP_END && ring->position >= k_serial_min_frame_end) {
            size_t decoded = meter_SlipDecode(ring->bytes, ring->position, frame, capacity);
            ring->position = 0;
            if (decoded > 0 && callback)
                callback(frame, decoded, context);
        }
    }
}
