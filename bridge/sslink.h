// Framing of the serial bridge protocol. A frame is
//   [0] message id, [1] frame length (id through checksum), payload,
//   [length - 1] checksum,
// where the checksum makes 0x55 plus every byte of the frame 0 modulo 256.
// On the line each frame travels in SLIP (RFC 1055): END 0xC0, the bytes with
// 0xC0 as 0xDB 0xDC and 0xDB as 0xDB 0xDD, END. The END that closes one frame
// also opens the next.
//
// The link reaches the line only through the callbacks of its configuration,
// so it knows nothing of the device: the dispatcher gives it the UART, tests
// give it buffers. One link per process, one thread.

#ifndef SSLINK_H
#define SSLINK_H

#include <stddef.h>
#include <stdint.h>

#define SSLINK_END 0xC0
#define SSLINK_ESC 0xDB
#define SSLINK_ESC_END 0xDC
#define SSLINK_ESC_ESC 0xDD
#define SSLINK_CHECKSUM_SEED 0x55

// The longest frame sslink_Send takes (its count is one byte).
#define SSLINK_MAX_FRAME 255

typedef struct sslink_Config {
    // Handed to open.
    const char *device_path;
    // 0 on success, -1 on failure; may be null (the line is already there).
    int (*open)(const char *path);
    // 1 when a byte was read, 0 when none is waiting, -1 on an error.
    int (*read)(uint8_t *byte);
    // Writes one whole encoded frame (END, escaped bytes, END): 0 when every
    // byte went out, -1 otherwise.
    int (*write)(const uint8_t *bytes, size_t count);
    // Receives each intact frame; length counts every byte, checksum
    // included. The frame lives in rx_buffer, valid during the call only.
    void (*deliver)(const uint8_t *frame, size_t length);
    // Holds the frame being decoded. A frame is accepted only while it stays
    // below rx_capacity bytes: at most rx_capacity - 1.
    uint8_t *rx_buffer;
    int rx_capacity;
} sslink_Config;

// Copies the configuration, calls open (device path) when there is one, then
// starts the decoder idle (whatever open returned). open's result, 0 without
// an open callback, -1 for a null configuration.
int sslink_Init(const sslink_Config *config);

// Reads until the line has nothing more or fails, feeding every byte to the
// decoder; a frame may be completed over several calls.
void sslink_Receive(void);

// One step of the receive state machine. Corrupt input (bad checksum, bad
// escape, a frame that reaches the capacity) is dropped silently; after a bad
// escape or an overlong frame everything up to the next END is ignored.
void sslink_DecodeByte(uint8_t byte);

// Writes the checksum into frame[count - 1] and sends the frame whole.
// 0 when it went out; -1 when there is no write callback, count is 0, or
// the write failed.
int sslink_Send(uint8_t *frame, uint8_t count);

// The byte that makes seed plus count bytes plus itself 0 modulo 256.
uint8_t sslink_Checksum(uint8_t seed, const uint8_t *bytes, uint8_t count);

// Closes the UART.
void sslink_Close(void);

#endif
