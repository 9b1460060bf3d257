// Helpers of the routing codec tests: a packet's bytes as a vector, and a
// received packet built from literal bytes with its length field set.

#ifndef ROUTING_TEST_BYTES_H
#define ROUTING_TEST_BYTES_H

#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <vector>

#include "dgcp_packet.h"

namespace routing_test {

typedef std::vector<uint8_t> Bytes;

inline Bytes packet_bytes(const dgcp_packet &packet)
{
    return Bytes(packet.bytes, packet.bytes + dgcp_packet_get_length(&packet));
}

inline Bytes body_bytes(const dgcp_packet &packet)
{
    Bytes all = packet_bytes(packet);
    return Bytes(all.begin() + k_dgcp_header_size, all.end());
}

// A received packet: the header {version, length, seq 1, opcode, status}
// followed by body; the length field says the real size unless stated.
struct Received {
    Bytes bytes;

    Received(uint16_t version, uint16_t opcode, uint16_t status, const Bytes &body, int stated_length = -1)
    {
        bytes.resize(k_dgcp_header_size);
        bytes.insert(bytes.end(), body.begin(), body.end());
        dgcp_be16_store(&bytes[0], version);
        uint16_t length = stated_length < 0 ? (uint16_t)bytes.size() : (uint16_t)stated_length;
        dgcp_be16_store(&bytes[2], length);
        dgcp_be16_store(&bytes[4], 1);
        dgcp_be16_store(&bytes[6], opcode);
        dgcp_be16_store(&bytes[8], status);
    }

    const dgcp_header *header() const
    {
        return (const dgcp_header *)bytes.data();
    }

    void put16(size_t offset, uint16_t value)
    {
        if (bytes.size() < offset + 2)
            bytes.resize(offset + 2);
        dgcp_be16_store(&bytes[offset], value);
        dgcp_be16_store(&bytes[2], (uint16_t)bytes.size());
    }
};

inline uint16_t net(uint16_t host)
{
    return dgcp_offset_to_net(host);
}

}  // namespace routing_test

#endif
