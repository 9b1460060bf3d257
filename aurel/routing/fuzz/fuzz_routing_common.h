// What the routing fuzz targets share: a received packet whose length field
// has been proven against the input, and a reader of the bytes a resolver
// hands out (so that AddressSanitizer sees any outside the input).

#ifndef FUZZ_ROUTING_COMMON_H
#define FUZZ_ROUTING_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "dgcp_packet.h"
#include "fuzz_touch.h"

namespace {

// The input as a received packet in an allocation of exactly its size. A
// length field that the check refuses is replaced by the input's size, so
// that the readers see every input; the check itself is fuzzed first.
struct FuzzPacket {
    std::vector<uint8_t> bytes;
    bool ok;

    FuzzPacket(const uint8_t *data, size_t size) : bytes(data, data + size), ok(false)
    {
        if (size < k_dgcp_header_size || size > k_dgcp_packet_default_capacity)
            return;
        if (!dgcp_header_check_length(header(), size))
            dgcp_be16_store(&bytes[2], (uint16_t)size);
        ok = dgcp_header_check_length(header(), size) != 0;
    }

    const dgcp_header *header() const
    {
        return (const dgcp_header *)bytes.data();
    }
};

}  // namespace

#endif
