// Helpers of the DDP message body tests: a packet written by a test and
// reopened from an exactly sized heap copy (so that AddressSanitizer catches
// any read past the end), and raw packets for malformed input.

#ifndef DDP_TEST_WIRE_H
#define DDP_TEST_WIRE_H

#include "ddp.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

namespace ddp_test {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}

class Wire {
public:
    Wire() { EXPECT_EQ(AUD_SUCCESS, ddp_packet_init(&packet, buffer, sizeof(buffer))); }

    aud_error start_request(uint16_t opcode, uint16_t request_id = 0x0102)
    {
        return ddp_message_init_request(&packet, &writer, opcode, request_id);
    }
    // Opens the first message of bytes; the copy stays alive with the Wire.
    aud_error open(const Bytes &bytes)
    {
        copy.reset(new uint8_t[bytes.size()]);
        memcpy(copy.get(), bytes.data(), bytes.size());
        return ddp_reader_open_first_message(&reader, copy.get(), bytes.size(), &message);
    }
    aud_error open() { return open(packet_bytes()); }
    Bytes packet_bytes() const { return Bytes(buffer, buffer + packet.length); }
    // Message bytes as written (from the first message on).
    Bytes message_bytes() const { return Bytes(buffer + 8, buffer + packet.length); }

    uint8_t buffer[1500];
    ddp_packet packet;
    ddp_message_writer writer;
    ddp_reader reader;
    ddp_message message;
    std::unique_ptr<uint8_t[]> copy;
};

// A packet holding one message built from raw parts.
inline Bytes raw_packet(uint8_t kind, uint16_t opcode, const Bytes &subheader, const Bytes &payload,
                        const Bytes &heap)
{
    Bytes b = {0, 8, 0, 1, 0x10, 0, kind, 0};
    Bytes header(8);
    put16(header, 0, (uint16_t)(8 + subheader.size() + payload.size() + heap.size()));
    put16(header, 2, opcode);
    put16(header, 4, (uint16_t)subheader.size());
    put16(header, 6, (uint16_t)payload.size());
    b.insert(b.end(), header.begin(), header.end());
    b.insert(b.end(), subheader.begin(), subheader.end());
    b.insert(b.end(), payload.begin(), payload.end());
    b.insert(b.end(), heap.begin(), heap.end());
    return b;
}

// Request sub-header {request id 1, 0}.
const Bytes k_request_sub = {0, 1, 0, 0};

const uint8_t k_domain_id[16] = {0xD0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xDF};

}  // namespace ddp_test

#endif
