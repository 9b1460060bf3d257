// The serial line to the main processor: opening it raw at 115200 baud and
// collecting received bytes into SLIP frames (whole frames are written with
// util_WriteAll, shared with the serial bridge).

#ifndef METER_SERIAL_H
#define METER_SERIAL_H

#include <stddef.h>
#include <stdint.h>

#define METER_SERIAL_PATH "/dev/ttyS1"
#define METER_SERIAL_RING_SIZE 512

// meter_OpenSerial results besides a descriptor.
#define METER_SERIAL_FLUSH_FAILED (-2)
#define METER_SERIAL_SETATTR_FAILED (-3)

// Opens the line O_RDWR | O_NOCTTY, raw 8N1 at 115200 baud, reads that
// return at once (VMIN 0, VTIME 0), input flushed. The descriptor, or
// METER_SERIAL_FLUSH_FAILED / METER_SERIAL_SETATTR_FAILED (the line closed),
// or open's own result when it gives no descriptor.
int meter_OpenSerial(const char *path);

// Received bytes up to the END that closes a frame. A frame longer than the
// ring cannot be whole: it is dropped up to its END instead of wrapping the
// ring over its own start.
typedef struct meter_SerialRing {
    uint8_t bytes[METER_SERIAL_RING_SIZE];
    uint16_t position;
    uint8_t overflowed;  // skipping the rest of a frame that did not fit
    uint32_t dropped;    // frames dropped for their length
} meter_SerialRing;

// A whole decoded frame (its first byte is its kind).
typedef void (*meter_FrameCallback)(const uint8_t *frame, size_t length, void *context);

void meter_SerialRingReset(meter_SerialRing *ring);

// Appends bytes; each frame they complete is decoded into frame (capacity
// bytes; METER_SERIAL_RING_SIZE holds any) and handed to callback.
void meter_SerialRingFeed(meter_SerialRing *ring, const uint8_t *bytes, size_t length, uint8_t *frame,
                          size_t capacity, meter_FrameCallback callback, void *context);

#endif
