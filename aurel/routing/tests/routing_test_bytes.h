// Helpers of the routing codec tests: a packet's bytes as a vector, a
// received packet built from literal bytes with its length field set, and
// the name items of a sent request read back.

#ifndef ROUTING_TEST_BYTES_H
#define ROUTING_TEST_BYTES_H

#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <ostream>
#include <string>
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

// One name item as it went out: two BE16 fields and the name its offset
// points at ("" for offset 0).
struct NameItem {
    uint16_t first;
    uint16_t second;
    std::string name;
    bool operator==(const NameItem &o) const { return first == o.first && second == o.second && name == o.name; }
};

inline std::ostream &operator<<(std::ostream &os, const NameItem &item)
{
    return os << "{" << item.first << ", " << item.second << ", \"" << item.name << "\"}";
}

// Name items are {BE16, BE16, BE16 name offset}.
constexpr size_t k_name_item_size = 6;

// The string an offset field points to; "<bad>" when it does not end in
// the packet.
inline std::string stringAt(const Bytes &bytes, const uint8_t *field)
{
    uint16_t at = dgcp_be16_load(field);
    if (!at)
        return "";
    for (size_t i = at; i < bytes.size(); i++) {
        if (!bytes[i])
            return std::string((const char *)&bytes[at], i - at);
    }
    return "<bad>";
}

// count items from byte first, as many as the bytes hold.
inline std::vector<NameItem> nameItems(const Bytes &bytes, size_t first, size_t count)
{
    std::vector<NameItem> items;
    for (size_t i = 0; i < count && first + (i + 1) * k_name_item_size <= bytes.size(); i++) {
        const uint8_t *item = bytes.data() + first + i * k_name_item_size;
        items.push_back({dgcp_be16_load(item), dgcp_be16_load(item + 2), stringAt(bytes, item + 4)});
    }
    return items;
}

// The items of a reserved array, and of a sized array.
inline std::vector<NameItem> reservedNameItems(const Bytes &bytes)
{
    if (bytes.size() <= k_dgcp_list_count_offset)
        return {};
    return nameItems(bytes, k_dgcp_list_items_offset, bytes[k_dgcp_list_count_offset]);
}

inline std::vector<NameItem> sizedNameItems(const Bytes &bytes)
{
    if (bytes.size() <= k_dgcp_sized_count_offset)
        return {};
    return nameItems(bytes, k_dgcp_sized_items_offset, bytes[k_dgcp_sized_count_offset]);
}

}  // namespace routing_test

#endif
