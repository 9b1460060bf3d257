#include "meter_serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "meter_slip.h"

namespace {

// A frame is only worth decoding when something came before its END.
const uint16_t k_serial_min_frame_end = 2;

int64_t serial_now_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

} // namespace

int meter_OpenSerial(const char *path)
{
    int fd = open(path, O_RDWR | O_NOCTTY);
    // Descriptor 0 is a line like any other (a daemon started with stdin
    // closed gets it); left unconfigured it would run at the wrong speed.
    if (fd < 0)
        return fd;
    struct termios settings;
    memset(&settings, 0, sizeof(settings));
    settings.c_iflag = IGNBRK;
    settings.c_cflag = CS8 | CREAD | CLOCAL;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (tcflush(fd, TCIFLUSH) != 0) {
        close(fd);
        return METER_SERIAL_FLUSH_FAILED;
    }
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        close(fd);
        return METER_SERIAL_SETATTR_FAILED;
    }
    return fd;
}

int meter_WriteSerial(int fd, const uint8_t *bytes, size_t length, int timeout_ms)
{
    // A busy line takes part of a frame (or none); the rest must follow, or
    // the main processor gets a frame without its tail.
    int64_t deadline = serial_now_ms() + timeout_ms;
    size_t written = 0;
    while (written < length) {
        ssize_t n = write(fd, bytes + written, length - written);
        if (n > 0) {
            written += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        int64_t left = deadline - serial_now_ms();
        if (left <= 0)
            return -1;
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, (int)left) < 0 && errno != EINTR)
            return -1;
    }
    return 0;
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
