// ARCP socket address records.

#include "arcp_sockaddr.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "aud_text.h"

// The record is copied to and from the wire as it stands.
static_assert(sizeof(arcp_sockaddr) == k_arcp_sockaddr_size_ipv6, "arcp_sockaddr is the 20-byte wire record");

// A zero IPv6 record: length 20, IPv6 family, and zero port and address bytes.
const arcp_sockaddr k_arcp_sockaddr_inaddr6_zero = {k_arcp_sockaddr_size_ipv6, k_arcp_sockaddr_family_ipv6,
                                                    {0, 0}, {0}};

namespace {

const char k_arcp_sockaddr_null_text[] = "null";
const char k_arcp_sockaddr_unknown_text[] = "<unknown>";
// IPv4 multicast addresses have a first octet from 224 through 239. IPv6 multicast addresses begin
// with byte 0xFF.
const uint8_t k_arcp_ipv4_multicast_first = 224;
const uint8_t k_arcp_ipv4_multicast_last = 239;
const uint8_t k_arcp_ipv6_multicast_first = 0xFF;
// An IPv6 address is printed as eight 16-bit groups.
const unsigned int k_arcp_ipv6_groups = 8;

size_t arcp_address_size(const arcp_sockaddr *address)
{
    // The address byte count for the family. An unknown family gives 0, so host comparisons and
    // any-checks look at no address bytes.
    switch (address->family) {
    case k_arcp_sockaddr_family_ipv4:
        return 4;
    case k_arcp_sockaddr_family_ipv6:
        return 16;
    default:
        return 0;
    }
}

}  // namespace

void arcp_sockaddr_init(arcp_sockaddr *address, uint8_t family)
{
    // The whole record is zeroed, so the port and address start at 0. An unknown family becomes
    // the none family with the none size.
    memset(address, 0, sizeof(*address));
    address->family = family;
    switch (family) {
    case k_arcp_sockaddr_family_ipv4:
        address->length = k_arcp_sockaddr_size_ipv4;
        break;
    case k_arcp_sockaddr_family_ipv6:
        address->length = k_arcp_sockaddr_size_ipv6;
        break;
    default:
        address->family = k_arcp_sockaddr_family_none;
        address->length = k_arcp_sockaddr_size_none;
        break;
    }
}

aud_error arcp_sockaddr_set_ipv4_text(arcp_sockaddr *address, const char *text, uint16_t port)
{
    if (!address)
        return AUD_ERR_INVALIDPARAMETER;
    struct in_addr parsed;
    // A NULL text gives 0.0.0.0. A parse failure returns before the address is touched.
    parsed.s_addr = 0;
    if (text && inet_pton(AF_INET, text, &parsed) != 1)
        return AUD_ERR_INVALIDPARAMETER;
    arcp_sockaddr_init(address, k_arcp_sockaddr_family_ipv4);
    // s_addr is already in network order, so it is copied byte for byte.
    memcpy(address->address, &parsed.s_addr, 4);
    arcp_sockaddr_set_port(address, port);
    return AUD_SUCCESS;
}

void arcp_sockaddr_set_ipv4(arcp_sockaddr *address, uint32_t host_order, uint16_t port)
{
    arcp_sockaddr_init(address, k_arcp_sockaddr_family_ipv4);
    // The host-order value is stored big-endian, so 0x0A000001 becomes bytes 10, 0, 0, 1.
    dgcp_be32_store(address->address, host_order);
    arcp_sockaddr_set_port(address, port);
}

void arcp_sockaddr_set_port(arcp_sockaddr *address, uint16_t port)
{
    dgcp_be16_store(address->port, port);
}

uint16_t arcp_sockaddr_get_port(const arcp_sockaddr *address)
{
    return address ? dgcp_be16_load(address->port) : 0;
}

uint32_t arcp_sockaddr_get_ipv4(const arcp_sockaddr *address)
{
    if (!address || address->family != k_arcp_sockaddr_family_ipv4)
        return UINT32_MAX;
    return dgcp_be32_load(address->address);
}

int arcp_sockaddr_equals_host(const arcp_sockaddr *a, const arcp_sockaddr *b)
{
    // Two NULLs compare equal, while one NULL compares unequal.
    if (!a || !b)
        return a == b;
    // Two records of an unknown family match on length and family alone, since no address bytes
    // are compared.
    return a->length == b->length && a->family == b->family
        && memcmp(a->address, b->address, arcp_address_size(a)) == 0;
}

int arcp_sockaddr_equals(const arcp_sockaddr *a, const arcp_sockaddr *b)
{
    if (!a || !b)
        return a == b;
    // The port is compared as raw stored bytes on top of the host match.
    return arcp_sockaddr_equals_host(a, b) && memcmp(a->port, b->port, sizeof(a->port)) == 0;
}

int arcp_sockaddr_is_any(const arcp_sockaddr *address)
{
    if (!address)
        return 0;
    // A record of an unknown family reports 1, because there are no address bytes to find
    // non-zero.
    for (size_t i = 0; i < arcp_address_size(address); i++) {
        if (address->address[i])
            return 0;
    }
    return 1;
}

int arcp_sockaddr_is_multicast(const arcp_sockaddr *address)
{
    if (!address)
        return 0;
    if (address->family == k_arcp_sockaddr_family_ipv4)
        return address->address[0] >= k_arcp_ipv4_multicast_first
            && address->address[0] <= k_arcp_ipv4_multicast_last;
    if (address->family == k_arcp_sockaddr_family_ipv6)
        return address->address[0] == k_arcp_ipv6_multicast_first;
    return 0;
}

char *arcp_sockaddr_to_string(const arcp_sockaddr *address, char *buffer, size_t *length, int with_port)
{
    // *length gives the room for text, and the buffer must hold one more byte for the NUL. On
    // return *length is the full untruncated length, so a caller can detect truncation by
    // comparing.
    size_t room = length ? *length : 0;
    if (!address) {
        // A NULL address writes "null" where it fits but returns NULL.
        if (buffer)
            aud_strlcpy(buffer, k_arcp_sockaddr_null_text, room + 1);
        if (length)
            *length = strlen(k_arcp_sockaddr_null_text);
        return NULL;
    }
    char text[k_arcp_sockaddr_text_size];
    int used = 0;
    if (address->family == k_arcp_sockaddr_family_ipv4) {
        used = snprintf(text, sizeof(text), "%u.%u.%u.%u", address->address[0], address->address[1],
                        address->address[2], address->address[3]);
    } else if (address->family == k_arcp_sockaddr_family_ipv6) {
        // Groups are printed in hex without zero compression, for example ff02:0:0:0:0:0:0:1.
        used = snprintf(text, sizeof(text), "%x", dgcp_be16_load(address->address));
        for (unsigned int i = 1; i < k_arcp_ipv6_groups; i++)
            used += snprintf(text + used, sizeof(text) - (size_t)used, ":%x", dgcp_be16_load(address->address + 2 * i));
    } else {
        used = snprintf(text, sizeof(text), "%s", k_arcp_sockaddr_unknown_text);
    }
    if (with_port)
        used += snprintf(text + used, sizeof(text) - (size_t)used, ".%u", arcp_sockaddr_get_port(address));
    if (buffer)
        aud_strlcpy(buffer, text, room + 1);
    if (length)
        *length = (size_t)used;
    return buffer;
}

char *arcp_sockaddr_to_string_port(const arcp_sockaddr *address, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return NULL;
    // size counts the NUL, so the text room is size - 1.
    size_t length = size - 1;
    return arcp_sockaddr_to_string(address, buffer, &length, 1);
}

char *arcp_sockaddr_to_string_host(const arcp_sockaddr *address, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return NULL;
    size_t length = size - 1;
    return arcp_sockaddr_to_string(address, buffer, &length, 0);
}

aud_error arcp_sockaddr_read(const dgcp_header *header, uint16_t offset_net, arcp_sockaddr *out)
{
    uint16_t remaining = 0;
    // The resolved span must hold at least a none-size record, and remaining receives the bytes
    // left from there.
    const uint8_t *record = (const uint8_t *)dgcp_offset_resolve_sized(header, offset_net, 0, 0, 0,
                                                                       k_arcp_sockaddr_size_none, &remaining);
    if (!record)
        return AUD_ERR_INVALIDDATA;
    uint8_t length = record[0];
    // The length byte must be one of the three record sizes and must lie within the packet.
    if ((length != k_arcp_sockaddr_size_none && length != k_arcp_sockaddr_size_ipv4
         && length != k_arcp_sockaddr_size_ipv6)
        || length > remaining)
        return AUD_ERR_INVALIDDATA;
    memset(out, 0, sizeof(*out));
    memcpy(out, record, length);
    // The family must agree with the length that was read.
    size_t wanted = 4 + arcp_address_size(out);
    if (out->family != k_arcp_sockaddr_family_none && wanted != length) {
        arcp_sockaddr_init(out, k_arcp_sockaddr_family_none);
        return AUD_ERR_INVALIDDATA;
    }
    return AUD_SUCCESS;
}

uint16_t arcp_sockaddr_put(dgcp_packet *packet, const arcp_sockaddr *address, unsigned int shift)
{
    // Rejects lengths below the none size or above the 20-byte record. Otherwise it appends length
    // bytes and returns their offset, or 0 when they do not fit.
    if (!address || address->length < k_arcp_sockaddr_size_none || address->length > sizeof(*address))
        return 0;
    return dgcp_packet_add_bytes(packet, address->length, shift, address);
}
