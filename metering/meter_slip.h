// SLIP framing of the metering listener's serial line (RFC 1055): END 0xC0
// ends a frame, ESC 0xDB escapes a data 0xC0 as 0xDB 0xDC and a data 0xDB as
// 0xDB 0xDD. The main processor's frames carry no checksum and no length;
// the frame's first byte is its kind.

#ifndef METER_SLIP_H
#define METER_SLIP_H

#include <stddef.h>
#include <stdint.h>

#define METER_SLIP_END 0xC0
#define METER_SLIP_ESC 0xDB
#define METER_SLIP_ESC_END 0xDC
#define METER_SLIP_ESC_ESC 0xDD

// Writes END, the escaped bytes and END into destination. The encoded
// length, or -1 when the frame does not fit in capacity bytes (nothing past
// capacity is ever written; a partial frame is never reported as encoded).
int meter_SlipEncode(const uint8_t *source, uint8_t *destination, size_t length, size_t capacity);

// Decodes the first frame in raw: leading ENDs are skipped and the frame
// ends at the first END after at least one byte (or at the end of raw).
// ESC 0xDC gives 0xC0, ESC 0xDD gives 0xDB, ESC before any other byte gives
// that byte. At most capacity bytes are stored; the decoded length is
// returned (never above capacity).
size_t meter_SlipDecode(const uint8_t *raw, size_t raw_length, uint8_t *frame, size_t capacity);

#endif
