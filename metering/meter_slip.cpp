/*
 * Encodes and decodes SLIP frames between byte buffers. The encoder writes one whole frame or
 * reports failure. The decoder takes the first frame of a raw buffer, stores at most capacity
 * bytes and returns how many it stored.
 */
#include "meter_slip.h"

namespace {

// Room an escaped byte may need, plus the END that closes the frame.
const size_t k_slip_worst_byte = 2;

} // namespace

int meter_SlipEncode(const uint8_t *source, uint8_t *destination, size_t length, size_t capacity)
{
    // Both ENDs must fit, whatever the payload: anything less is no frame.
    if (!destination || (length > 0 && !source) || capacity < 2)
        return -1;
    size_t position = 0;
    destination[position++] = METER_SLIP_END;
    size_t i = 0;
    // Before each source byte there must be room for an escaped pair plus the closing END. With
    // capacity 4, one plain byte fits (END, byte, END returns 3); with capacity 3, none does.
    while (i < length && position + k_slip_worst_byte < capacity) {
        uint8_t byte = source[i++];
        if (byte == METER_SLIP_END) {
            destination[position++] = METER_SLIP_ESC;
            destination[position++] = METER_SLIP_ESC_END;
        } else if (byte == METER_SLIP_ESC) {
            destination[position++] = METER_SLIP_ESC;
            destination[position++] = METER_SLIP_ESC_ESC;
        } else {
            destination[position++] = byte;
        }
    }
    if (i < length)
        return -1;
    destination[position++] = METER_SLIP_END;
    return (int)position;
}

size_t meter_SlipDecode(const uint8_t *raw, size_t raw_length, uint8_t *frame, size_t capacity)
{
    if (!raw || (!frame && capacity > 0))
        return 0;
    size_t i = 0;
    // A run of ENDs, such as between two frames, is skipped, so an input that is all ENDs decodes
    // to length 0.
    while (i < raw_length && raw[i] == METER_SLIP_END)
        i++;
    size_t stored = 0;
    while (i < raw_length) {
        uint8_t byte = raw[i++];
        if (byte == METER_SLIP_END)
            break;
        if (byte == METER_SLIP_ESC) {
            // An ESC as the last raw byte is dropped.
            if (i >= raw_length)
                break;
            byte = raw[i++];
            if (byte == METER_SLIP_ESC_END)
                byte = METER_SLIP_END;
            else if (byte == METER_SLIP_ESC_ESC)
                byte = METER_SLIP_ESC;
        }
        // Bytes past capacity are still read up to the END, so the result is the frame's first
        // capacity bytes.
        if (stored < capacity)
            frame[stored++] = byte;
    }
    return stored;
}
