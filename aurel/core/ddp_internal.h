// What the DDP files share: the header, message and extension layouts, the
// checks every writer starts with and the fields several message bodies
// carry. Not for use outside the DDP files; the public interfaces are ddp.h
// and the message headers.

#ifndef DDP_INTERNAL_H
#define DDP_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "ddp.h"

// Header field offsets.
const size_t k_hdr_length = 0;
const size_t k_hdr_version = 2;
const size_t k_hdr_word = 4;
const size_t k_hdr_flags = 6;
const size_t k_hdr_ext_offset = 7;
const uint8_t k_hdr_byte4 = 0x10;

// Message header field offsets.
const size_t k_msg_length = 0;
const size_t k_msg_opcode = 2;
const size_t k_msg_subheader_length = 4;
const size_t k_msg_payload_length = 6;

// Routing extension layouts: {size, type, data}.
const size_t k_ext_null_size = 4;
const size_t k_ext_index_size = 4;
const size_t k_ext_id_size = 12;
const size_t k_ext_ddp_addr_size = 8;
// A NAME extension: {size, type, name, NUL}; the size byte caps the name.
const size_t k_ext_name_overhead = 3;
const size_t k_ext_max_size = 252;
const unsigned k_ddp_addr_bits = 48;

// Field offsets inside an extension: {size, type, data}. Routing
// extensions carry a BE16 value first (an ID its 8-byte id after it); the
// address extensions a BE32 IPv4 address and a BE16 port or component id.
const size_t k_ext_data = 2;
const size_t k_ext_id_bytes = 4;
const size_t k_id_size = 8;
const size_t k_ddp_addr_bytes = 6;
const size_t k_ext_address = 2;
const size_t k_ext_address_id = 6;

// Packets are read and aligned in 4-byte words.
const size_t k_word_size = 4;

// Sub-header fields of requests and responses, and the sizes of the two
// sub-header forms.
const size_t k_sub_request_id = 0;
const size_t k_sub_status = 2;
const size_t k_sub_id2 = 4;
const size_t k_long_subheader_size = 8;

// Header length of a received packet at or above which return routes are
// considered present.
const size_t k_return_route_min_header = 10;

inline uint16_t ddp_header_length(const uint8_t *header)
{
    return ddp_read_be16(header + k_hdr_length);
}

// A packet being written whose header is in place.
inline bool ddp_packet_is_ready(const ddp_packet *packet)
{
    return packet && packet->buffer && packet->length >= k_ddp_header_size;
}

// A domain id on the wire; all zero stands for no domain. Ids are 16 bytes
// and so are the domain_id fields of the message records.
const size_t k_domain_id_size = 16;
extern const uint8_t k_zero_domain_id[k_domain_id_size];

#endif
