// DDP packet core: packet and message writers, extension handling and the
// zero-copy readers. See ddp.h for the wire layout.

#include "ddp.h"

#include "aud_env.h"
#include "aud_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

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

// Offset arrays: {BE16 count, BE16 capacity, BE16 offsets[capacity]}.
const size_t k_array_count = 0;
const size_t k_array_capacity = 2;
const size_t k_array_entries = 4;

// Sub-header fields of requests and responses, and the sizes of the two
// sub-header forms.
const size_t k_sub_request_id = 0;
const size_t k_sub_status = 2;
const size_t k_sub_id2 = 4;
const size_t k_long_subheader_size = 8;

// Header length of a received packet at or above which return routes are
// considered present.
const size_t k_return_route_min_header = 10;

uint16_t header_length(const uint8_t *header)
{
    return ddp_read_be16(header + k_hdr_length);
}

// Size of the extension block of a packet being written (0 without one).
size_t packet_ext_block_size(const ddp_packet *packet)
{
    if (!packet || !packet->buffer || packet->length < k_ddp_header_size)
        return 0;
    if (packet->buffer[k_hdr_ext_offset] != k_ddp_header_size)
        return 0;
    uint16_t hlen = header_length(packet->buffer);
    return hlen > k_ddp_header_size ? hlen - k_ddp_header_size : 0;
}

bool packet_is_ready(const ddp_packet *packet)
{
    return packet && packet->buffer && packet->length >= k_ddp_header_size;
}

// Hands every message of a received packet to action, in order, and stops
// at the first error it answers; a malformed message ends the walk with
// AUD_ERR_INVALIDDATA.
template <typename Action>
aud_error for_each_message(const ddp_reader *received, Action action)
{
    uint16_t offset = 0;
    for (;;) {
        uint16_t next = 0;
        aud_error result = ddp_reader_next_message_offset(received, &next, offset);
        if (result == AUD_ERR_NOTFOUND)
            return AUD_SUCCESS;
        if (result != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        ddp_message message;
        if (ddp_reader_open_message(received, &message, next) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        result = action(message);
        if (result != AUD_SUCCESS)
            return result;
        offset = next;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Packet writer

aud_error ddp_packet_init(ddp_packet *packet, uint8_t *buffer, size_t capacity)
{
    if (!packet || !buffer || capacity == 0)
        return AUD_ERR_INVALIDPARAMETER;
    if (capacity < k_ddp_header_size)
        return AUD_ERR_NOMEMORY;
    packet->buffer = buffer;
    // The length fields are 16 bits wide: a larger buffer is used in part.
    packet->capacity = capacity > 0xFFFF ? 0xFFFF : (uint16_t)capacity;
    memset(buffer, 0, k_ddp_header_size);
    ddp_write_be16(buffer + k_hdr_length, k_ddp_header_size);
    ddp_write_be16(buffer + k_hdr_version, k_ddp_version);
    buffer[k_hdr_word] = k_hdr_byte4;
    buffer[k_hdr_word + 1] = 0;
    buffer[k_hdr_flags] = 0;
    buffer[k_hdr_ext_offset] = 0;
    packet->length = k_ddp_header_size;
    return AUD_SUCCESS;
}

namespace {

aud_error init_with_kind(ddp_packet *packet, uint8_t *buffer, size_t capacity, uint8_t kind)
{
    aud_error result = ddp_packet_init(packet, buffer, capacity);
    if (result == AUD_SUCCESS)
        ddp_packet_set_kind(packet, kind);
    return result;
}

}  // namespace

aud_error ddp_packet_init_request(ddp_packet *packet, uint8_t *buffer, size_t capacity)
{
    return init_with_kind(packet, buffer, capacity, DDP_PACKET_KIND_REQUEST);
}

aud_error ddp_packet_init_response(ddp_packet *packet, uint8_t *buffer, size_t capacity)
{
    return init_with_kind(packet, buffer, capacity, DDP_PACKET_KIND_RESPONSE);
}

aud_error ddp_packet_init_ext(ddp_packet *packet, uint8_t *buffer, size_t capacity, size_t block_size)
{
    if (block_size % 4 != 0)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error result = ddp_packet_init(packet, buffer, capacity);
    if (result != AUD_SUCCESS || block_size == 0)
        return result;
    if (block_size > 0xFFFF - k_ddp_header_size)
        return AUD_ERR_NOMEMORY;
    uint8_t *block = ddp_packet_alloc(packet, block_size);
    if (!block)
        return AUD_ERR_NOMEMORY;
    memset(block, 0, block_size);
    ddp_write_be16(buffer + k_hdr_length, (uint16_t)(k_ddp_header_size + block_size));
    buffer[k_hdr_ext_offset] = k_ddp_header_size;
    return AUD_SUCCESS;
}

aud_error ddp_packet_init_with_addresses(ddp_packet *packet, uint8_t *buffer, size_t capacity, size_t extra)
{
    return ddp_packet_init_ext(packet, buffer, capacity, k_ddp_address_exts_size + extra);
}

aud_error ddp_packet_init_response_to(ddp_packet *packet, uint8_t *buffer, size_t capacity, size_t extra,
                                      const ddp_address_extensions *received)
{
    aud_error result = ddp_packet_init_with_addresses(packet, buffer, capacity, extra);
    if (result != AUD_SUCCESS)
        return result;
    ddp_packet_set_kind(packet, DDP_PACKET_KIND_RESPONSE);
    if (received)
        return ddp_packet_add_reply_addresses(packet, received);
    return AUD_SUCCESS;
}

bool ddp_packet_set_kind(ddp_packet *packet, uint8_t kind)
{
    if (!packet_is_ready(packet))
        return false;
    uint8_t &flags = packet->buffer[k_hdr_flags];
    uint8_t current = flags & k_ddp_flags_kind_mask;
    if (current == 0) {
        flags = (uint8_t)((flags & ~k_ddp_flags_kind_mask) | (kind & k_ddp_flags_kind_mask));
        return true;
    }
    return current == (kind & k_ddp_flags_kind_mask);
}

bool ddp_packet_kind_matches(const ddp_packet *packet, uint8_t kind)
{
    if (!packet_is_ready(packet))
        return false;
    uint8_t current = packet->buffer[k_hdr_flags] & k_ddp_flags_kind_mask;
    return current == 0 || current == (kind & k_ddp_flags_kind_mask);
}

uint8_t ddp_packet_get_kind(const ddp_packet *packet)
{
    if (!packet_is_ready(packet))
        return 0;
    return packet->buffer[k_hdr_flags] & k_ddp_flags_kind_mask;
}

void ddp_packet_set_proxy_flag(ddp_packet *packet)
{
    if (packet_is_ready(packet))
        packet->buffer[k_hdr_flags] |= k_ddp_flags_proxy;
}

uint8_t *ddp_packet_alloc(ddp_packet *packet, size_t size)
{
    if (!packet || !packet->buffer)
        return NULL;
    size_t rounded = ddp_round4(size);
    if (rounded < size || (size_t)packet->length + rounded > packet->capacity)
        return NULL;
    uint8_t *block = packet->buffer + packet->length;
    // Padding never carries stale buffer contents onto the wire.
    memset(block + size, 0, rounded - size);
    packet->length = (uint16_t)(packet->length + rounded);
    return block;
}

aud_error ddp_packet_append(ddp_packet *packet, const void *bytes, size_t size)
{
    if (!packet || !packet->buffer || (!bytes && size))
        return AUD_ERR_INVALIDPARAMETER;
    if ((size_t)packet->length + size > packet->capacity)
        return AUD_ERR_NOMEMORY;
    if (size)
        memcpy(packet->buffer + packet->length, bytes, size);
    packet->length = (uint16_t)(packet->length + size);
    return AUD_SUCCESS;
}

void ddp_packet_clear_extensions(ddp_packet *packet)
{
    size_t size = packet_ext_block_size(packet);
    if (size)
        memset(packet->buffer + k_ddp_header_size, 0, size);
}

aud_error ddp_packet_copy_extensions(ddp_packet *destination, const ddp_packet *source)
{
    if (!packet_is_ready(destination) || !packet_is_ready(source))
        return AUD_ERR_INVALIDPARAMETER;
    size_t source_size = packet_ext_block_size(source);
    if (source_size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    size_t destination_size = packet_ext_block_size(destination);
    if (destination_size < source_size)
        return AUD_ERR_RANGE;
    memcpy(destination->buffer + k_ddp_header_size, source->buffer + k_ddp_header_size, source_size);
    memset(destination->buffer + k_ddp_header_size + source_size, 0, destination_size - source_size);
    return AUD_SUCCESS;
}

aud_error ddp_packet_copy_with_ext_space(const ddp_reader *received, ddp_packet *packet, uint8_t *buffer,
                                         size_t capacity, size_t extra)
{
    if (!received || !received->bytes || extra == 0 || extra % 4 != 0)
        return AUD_ERR_INVALIDPARAMETER;
    if (received->header_word != ((uint16_t)k_hdr_byte4 << 8))
        return AUD_ERR_NOTSUPPORTED;
    const uint8_t *bytes = received->bytes;
    uint16_t hlen = header_length(bytes);
    size_t block = (bytes[k_hdr_ext_offset] == k_ddp_header_size && hlen > k_ddp_header_size)
                       ? hlen - k_ddp_header_size
                       : 0;
    if (block % 4 != 0 || k_ddp_header_size + block > received->length)
        return AUD_ERR_INVALIDDATA;
    aud_error result = ddp_packet_init_ext(packet, buffer, capacity, block + extra);
    if (result != AUD_SUCCESS)
        return result;
    memcpy(buffer + k_ddp_header_size, bytes + k_ddp_header_size, block);
    buffer[k_hdr_flags] = bytes[k_hdr_flags];

    return for_each_message(received, [packet](const ddp_message &message) {
        return ddp_packet_append(packet, message.message, message.length);
    });
}

aud_error ddp_packet_respond_to_all(ddp_packet *packet, uint8_t *buffer, size_t capacity, const ddp_reader *received,
                                    uint16_t status)
{
    if (!received || !received->bytes)
        return AUD_ERR_INVALIDPARAMETER;
    ddp_address_extensions addresses;
    bool have_addresses = ddp_read_address_extensions(received, &addresses) == AUD_SUCCESS;
    aud_error result = have_addresses ? ddp_packet_init_response_to(packet, buffer, capacity, 0, &addresses)
                                      : ddp_packet_init_response(packet, buffer, capacity);
    if (result != AUD_SUCCESS)
        return result;

    return for_each_message(received, [packet, status](const ddp_message &message) {
        ddp_message_writer writer;
        return ddp_message_init_response_with_payload(packet, &writer, message.opcode,
                                                      ddp_message_get_request_id(&message), status, 0);
    });
}

// ---------------------------------------------------------------------------
// Extensions

aud_error ddp_ext_add(uint8_t *header, uint8_t type, size_t size, uint8_t **out_ext)
{
    if (!header || !out_ext || size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    size_t hlen = header_length(header);
    size_t block_offset = header[k_hdr_ext_offset];
    if (hlen == 0 || block_offset == 0)
        return AUD_ERR_INVALIDDATA;
    size_t limit = hlen < (size_t)k_ddp_ext_limit ? hlen : (size_t)k_ddp_ext_limit;
    if (block_offset >= limit)
        return AUD_ERR_NOMEMORY;
    size = ddp_round4(size);
    if (size > k_ext_max_size || block_offset + size > limit)
        return AUD_ERR_NOMEMORY;

    size_t position = block_offset;
    while (position + 2 < limit) {
        uint8_t slot_size = header[position];
        if (slot_size == 0) {
            if (position + size > limit)
                return AUD_ERR_NOMEMORY;
            memset(header + position, 0, size);
            header[position] = (uint8_t)size;
            header[position + 1] = type;
            *out_ext = header + position;
            return AUD_SUCCESS;
        }
        size_t step = slot_size & ~3u;
        // A used slot without a usable size would hold the walk in place.
        if (step == 0)
            return AUD_ERR_INVALIDDATA;
        position += step;
    }
    return AUD_ERR_NOMEMORY;
}

namespace {

uint8_t routing_type(uint8_t direction, uint8_t address_type)
{
    return (uint8_t)(((direction & 3u) << 4) | (address_type & 0x0Fu));
}

}  // namespace

aud_error ddp_ext_add_null(uint8_t *header, uint8_t direction)
{
    uint8_t *ext = NULL;
    return ddp_ext_add(header, routing_type(direction, DDP_ADDRESS_TYPE_NULL), k_ext_null_size, &ext);
}

aud_error ddp_ext_add_index(uint8_t *header, uint8_t direction, uint16_t index)
{
    uint8_t *ext = NULL;
    aud_error result = ddp_ext_add(header, routing_type(direction, DDP_ADDRESS_TYPE_INDEX), k_ext_index_size, &ext);
    if (result == AUD_SUCCESS)
        ddp_write_be16(ext + k_ext_data, index);
    return result;
}

aud_error ddp_ext_add_id(uint8_t *header, uint8_t direction, uint16_t value, const uint8_t id[8])
{
    uint8_t *ext = NULL;
    aud_error result = ddp_ext_add(header, routing_type(direction, DDP_ADDRESS_TYPE_ID), k_ext_id_size, &ext);
    if (result == AUD_SUCCESS) {
        ddp_write_be16(ext + k_ext_data, value);
        if (id)
            memcpy(ext + k_ext_id_bytes, id, k_id_size);
    }
    return result;
}

aud_error ddp_ext_add_name(uint8_t *header, uint8_t direction, const char *name)
{
    if (!name)
        name = "";
    size_t length = strlen(name);
    // The size byte cannot describe a longer extension.
    if (length + k_ext_name_overhead > k_ext_max_size)
        return AUD_ERR_INVALIDPARAMETER;
    uint8_t *ext = NULL;
    aud_error result =
        ddp_ext_add(header, routing_type(direction, DDP_ADDRESS_TYPE_NAME), length + k_ext_name_overhead, &ext);
    if (result == AUD_SUCCESS)
        memcpy(ext + k_ext_data, name, length + 1);
    return result;
}

aud_error ddp_ext_add_ddp_addr(uint8_t *header, uint8_t direction, uint64_t value)
{
    uint8_t *ext = NULL;
    aud_error result =
        ddp_ext_add(header, routing_type(direction, DDP_ADDRESS_TYPE_DDP_ADDR), k_ext_ddp_addr_size, &ext);
    if (result == AUD_SUCCESS) {
        for (size_t i = 0; i < k_ddp_addr_bytes; i++)
            ext[k_ext_data + i] = (uint8_t)(value >> (8 * (k_ddp_addr_bytes - 1 - i)));
    }
    return result;
}

aud_error ddp_packet_ext_add_null(ddp_packet *packet, uint8_t direction)
{
    if (!packet_is_ready(packet))
        return AUD_ERR_INVALIDPARAMETER;
    return ddp_ext_add_null(packet->buffer, direction);
}

aud_error ddp_packet_ext_add_index(ddp_packet *packet, uint8_t direction, uint16_t index)
{
    if (!packet_is_ready(packet))
        return AUD_ERR_INVALIDPARAMETER;
    return ddp_ext_add_index(packet->buffer, direction, index);
}

aud_error ddp_packet_ext_add_id(ddp_packet *packet, uint8_t direction, uint16_t value, const uint8_t id[8])
{
    if (!packet_is_ready(packet))
        return AUD_ERR_INVALIDPARAMETER;
    return ddp_ext_add_id(packet->buffer, direction, value, id);
}

aud_error ddp_packet_ext_add_name(ddp_packet *packet, uint8_t direction, const char *name)
{
    if (!packet_is_ready(packet))
        return AUD_ERR_INVALIDPARAMETER;
    return ddp_ext_add_name(packet->buffer, direction, name);
}

aud_error ddp_packet_ext_add_ddp_addr(ddp_packet *packet, uint8_t direction, uint64_t value)
{
    if (!packet_is_ready(packet))
        return AUD_ERR_INVALIDPARAMETER;
    return ddp_ext_add_ddp_addr(packet->buffer, direction, value);
}

aud_error ddp_packet_add_index_route(ddp_packet *packet, uint16_t to, uint16_t from)
{
    aud_error result = ddp_packet_ext_add_index(packet, DDP_ROUTING_DIRECTION_TO, to);
    if (result != AUD_SUCCESS)
        return result;
    return ddp_packet_ext_add_index(packet, DDP_ROUTING_DIRECTION_FROM, from);
}

aud_error ddp_packet_add_ddp_addr_route(ddp_packet *packet, uint32_t base_low, uint16_t base_high, unsigned width1,
                                        unsigned width2, uint16_t to, uint16_t from)
{
    if (!packet_is_ready(packet))
        return AUD_ERR_INVALIDPARAMETER;
    // The shifted value must stay inside the 48-bit address.
    if (width1 + width2 > k_ddp_addr_bits)
        return AUD_ERR_INVALIDPARAMETER;
    unsigned shift = k_ddp_addr_bits - width1 - width2;
    const uint64_t mask48 = (1ULL << k_ddp_addr_bits) - 1;
    uint64_t base = ((uint64_t)base_high << 32) | base_low;
    uint64_t to_value = (base | ((uint64_t)to << shift)) & mask48;
    uint64_t from_value = (base | ((uint64_t)from << shift)) & mask48;
    aud_error result = ddp_ext_add_ddp_addr(packet->buffer, DDP_ROUTING_DIRECTION_TO, to_value);
    if (result != AUD_SUCCESS)
        return result;
    return ddp_ext_add_ddp_addr(packet->buffer, DDP_ROUTING_DIRECTION_FROM, from_value);
}

void ddp_ext_clear(uint8_t *ext)
{
    if (!ext)
        return;
    size_t size = ext[0] & ~3u;
    ext[1] = (uint8_t)(ext[1] & 0x30u);
    if (size > k_ext_data)
        memset(ext + k_ext_data, 0, size - k_ext_data);
}

aud_error ddp_ext_make_return_route(ddp_packet *packet)
{
    if (!packet_is_ready(packet))
        return AUD_ERR_INVALIDPARAMETER;
    uint8_t *header = packet->buffer;
    size_t hlen = header_length(header);
    size_t block_offset = header[k_hdr_ext_offset];
    if (block_offset == 0 || hlen <= k_return_route_min_header || block_offset + 2 > hlen)
        return AUD_ERR_INVALIDDATA;
    uint8_t *ext = header + block_offset;
    uint8_t type = ext[1];
    uint8_t address_type = type & 0x0F;
    if (type >= k_ddp_ext_type_routing_limit || (ext[0] & ~3u) == 0 ||
        ((type >> 4) & 3) != DDP_ROUTING_DIRECTION_TO ||
        (address_type != DDP_ADDRESS_TYPE_INDEX && address_type != DDP_ADDRESS_TYPE_ID))
        return AUD_ERR_INVALIDPARAMETER;
    ext[1] = routing_type(DDP_ROUTING_DIRECTION_RETURN_FROM, address_type);
    return DDP_ROUTING_DIRECTION_TO;
}

namespace {

// Common checks of the routing extension getters.
aud_error check_routing_ext(const uint8_t *ext, uint8_t address_type, size_t min_size)
{
    if (!ext)
        return AUD_ERR_INVALIDPARAMETER;
    if (ext[1] >= k_ddp_ext_type_routing_limit || (ext[1] & 0x0F) != address_type)
        return AUD_ERR_INVALIDDATA;
    if ((size_t)(ext[0] & ~3u) < min_size)
        return AUD_ERR_INVALIDDATA;
    return AUD_SUCCESS;
}

}  // namespace

aud_error ddp_ext_get_index(const uint8_t *ext, uint16_t *out_index)
{
    aud_error result = check_routing_ext(ext, DDP_ADDRESS_TYPE_INDEX, k_ext_index_size);
    if (result == AUD_SUCCESS && out_index)
        *out_index = ddp_read_be16(ext + k_ext_data);
    return result;
}

aud_error ddp_ext_get_id(const uint8_t *ext, ddp_ext_id *out_id)
{
    aud_error result = check_routing_ext(ext, DDP_ADDRESS_TYPE_ID, k_ext_id_size);
    if (result == AUD_SUCCESS && out_id) {
        out_id->value = ddp_read_be16(ext + k_ext_data);
        memcpy(out_id->id, ext + k_ext_id_bytes, k_id_size);
    }
    return result;
}

aud_error ddp_ext_get_name(const uint8_t *ext, const char **out_name)
{
    aud_error result = check_routing_ext(ext, DDP_ADDRESS_TYPE_NAME, k_ext_name_overhead);
    if (result != AUD_SUCCESS)
        return result;
    // The name must end inside its extension, or a reader would run past it.
    size_t size = ext[0] & ~3u;
    if (!memchr(ext + k_ext_data, 0, size - k_ext_data))
        return AUD_ERR_INVALIDDATA;
    if (out_name)
        *out_name = (const char *)(ext + k_ext_data);
    return AUD_SUCCESS;
}

aud_error ddp_ext_get_ddp_addr(const uint8_t *ext, uint64_t *out_value)
{
    aud_error result = check_routing_ext(ext, DDP_ADDRESS_TYPE_DDP_ADDR, k_ext_ddp_addr_size);
    if (result == AUD_SUCCESS && out_value) {
        uint64_t value = 0;
        for (size_t i = 0; i < k_ddp_addr_bytes; i++)
            value = (value << 8) | ext[k_ext_data + i];
        *out_value = value;
    }
    return result;
}

namespace {

// Reads the extension at position of a received packet into iter.
aud_error ext_at(const ddp_reader *reader, size_t position, ddp_ext_iter *iter)
{
    size_t hlen = header_length(reader->bytes);
    if (position + 3 > hlen)
        return AUD_ERR_NOTFOUND;
    uint8_t size = reader->bytes[position] & ~3u;
    // A size byte of 0 starts the free space; sizes 1-3 have no usable size
    // and would hold the walk in place, so they end it too.
    if (size == 0)
        return AUD_ERR_NOTFOUND;
    if (position + size > hlen)
        return AUD_ERR_INVALIDDATA;
    iter->ext = reader->bytes + position;
    iter->offset = (uint16_t)position;
    iter->size = size;
    iter->type = reader->bytes[position + 1];
    return AUD_SUCCESS;
}

aud_error ext_block_start(const ddp_reader *reader, size_t *out_position)
{
    if (!reader || !reader->bytes || reader->length < k_ddp_header_size)
        return AUD_ERR_INVALIDPARAMETER;
    size_t block_offset = reader->bytes[k_hdr_ext_offset];
    if (block_offset == 0)
        return AUD_ERR_NOTFOUND;
    // An offset inside the fixed header would read the header as extensions.
    if (block_offset < k_ddp_header_size)
        return AUD_ERR_INVALIDDATA;
    if (header_length(reader->bytes) > reader->length)
        return AUD_ERR_INVALIDDATA;
    *out_position = block_offset;
    return AUD_SUCCESS;
}

}  // namespace

aud_error ddp_ext_first(const ddp_reader *reader, ddp_ext_iter *iter)
{
    if (!iter)
        return AUD_ERR_INVALIDPARAMETER;
    size_t position = 0;
    aud_error result = ext_block_start(reader, &position);
    if (result != AUD_SUCCESS)
        return result;
    return ext_at(reader, position, iter);
}

aud_error ddp_ext_next(const ddp_reader *reader, ddp_ext_iter *iter)
{
    if (!iter || !iter->ext)
        return AUD_ERR_INVALIDPARAMETER;
    size_t position = 0;
    aud_error result = ext_block_start(reader, &position);
    if (result != AUD_SUCCESS)
        return result;
    if (iter->size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    return ext_at(reader, (size_t)iter->offset + iter->size, iter);
}

aud_error ddp_routing_summary(const ddp_reader *reader, ddp_route_summary *out)
{
    if (!reader || !out)
        return AUD_ERR_INVALIDPARAMETER;
    memset(out, 0, sizeof(*out));
    ddp_ext_iter iter;
    aud_error result = ddp_ext_first(reader, &iter);
    while (result == AUD_SUCCESS) {
        out->num_extensions++;
        if (iter.type < k_ddp_ext_type_routing_limit) {
            uint8_t direction = (iter.type >> 4) & 3;
            uint8_t address_type = iter.type & 0x0F;
            if (direction == DDP_ROUTING_DIRECTION_RETURNED_VIA)
                break;
            out->num_routing++;
            if (direction == DDP_ROUTING_DIRECTION_TO && !out->to) {
                out->to = iter.ext;
                out->to_address_type = address_type;
            } else if (direction == DDP_ROUTING_DIRECTION_RETURN_FROM) {
                out->return_from = iter.ext;
                out->return_from_address_type = address_type;
            } else if (direction == DDP_ROUTING_DIRECTION_FROM) {
                out->last_from = iter.ext;
                out->last_from_address_type = address_type;
                out->num_from++;
            }
        }
        result = ddp_ext_next(reader, &iter);
    }
    return (result == AUD_SUCCESS || result == AUD_ERR_NOTFOUND) ? AUD_SUCCESS : result;
}

namespace {

// Bounded text builder of the debug dumps.
struct text_out {
    char *buffer;
    size_t size;
    size_t used;
    bool truncated;
};

void text_add(text_out *out, const char *format, ...) __attribute__((format(printf, 2, 3)));

void text_add(text_out *out, const char *format, ...)
{
    if (out->truncated || out->size == 0)
        return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out->buffer + out->used, out->size - out->used, format, args);
    va_end(args);
    if (n < 0 || (size_t)n >= out->size - out->used) {
        out->truncated = true;
        out->used = out->size - 1;
    } else {
        out->used += (size_t)n;
    }
}

void text_add_hex(text_out *out, const uint8_t *bytes, size_t count, const char *separator)
{
    for (size_t i = 0; i < count; i++)
        text_add(out, "%02x%s", bytes[i], separator);
}

void ext_text(text_out *out, const uint8_t *ext, ddp_index_name_fn index_name)
{
    size_t size = ext[0] & ~3u;
    uint8_t type = ext[1];
    text_add(out, "exttype 0x%02x (%u bytes):\n", type, (unsigned)size);
    if (type < k_ddp_ext_type_routing_limit) {
        unsigned direction = (type >> 4) & 3;
        unsigned address_type = type & 0x0F;
        text_add(out, " routing %s %u ", ddp_routing_direction_to_string(direction), address_type);
        switch (address_type) {
        case DDP_ADDRESS_TYPE_NULL:
            text_add(out, "Null\n");
            break;
        case DDP_ADDRESS_TYPE_INDEX: {
            uint16_t index = 0;
            if (ddp_ext_get_index(ext, &index) != AUD_SUCCESS)
                break;
            const char *name = index_name ? index_name(index) : NULL;
            if (name)
                text_add(out, "Index %u (%s)", index, name);
            else
                text_add(out, "Index %u", index);
            break;
        }
        case DDP_ADDRESS_TYPE_ID: {
            ddp_ext_id id;
            if (ddp_ext_get_id(ext, &id) != AUD_SUCCESS)
                break;
            text_add(out, "ID %u 0x", id.value);
            text_add_hex(out, id.id, sizeof(id.id), "");
            break;
        }
        case DDP_ADDRESS_TYPE_NAME: {
            const char *name = NULL;
            if (ddp_ext_get_name(ext, &name) == AUD_SUCCESS)
                text_add(out, "Name %s", name);
            break;
        }
        case DDP_ADDRESS_TYPE_CUSTOM:
            text_add(out, "Custom ???");
            break;
        case DDP_ADDRESS_TYPE_SOCKADDR:
            text_add(out, "Sockaddr ???");
            break;
        case DDP_ADDRESS_TYPE_DDP_ADDR:
            if (size >= k_ext_ddp_addr_size) {
                text_add(out, "Address 0x ");
                text_add_hex(out, ext + k_ext_data, k_ddp_addr_bytes, "");
            }
            break;
        default:
            text_add(out, "Unknown");
            break;
        }
    }
    text_add(out, "\n\t0x ");
    text_add_hex(out, ext, size, " ");
}

aud_error text_result(const text_out *out)
{
    return out->truncated ? AUD_ERR_TRUNCATED : AUD_SUCCESS;
}

}  // namespace

aud_error ddp_ext_to_text(const uint8_t *ext, char *buffer, size_t size, ddp_index_name_fn index_name)
{
    if (!ext || !buffer || size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    text_out out = {buffer, size, 0, false};
    buffer[0] = '\0';
    ext_text(&out, ext, index_name);
    return text_result(&out);
}

aud_error ddp_exts_to_text(const ddp_reader *reader, char *buffer, size_t size, ddp_index_name_fn index_name)
{
    if (!reader || !buffer || size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    text_out out = {buffer, size, 0, false};
    buffer[0] = '\0';
    unsigned total = 0;
    unsigned routing = 0;
    ddp_ext_iter iter;
    aud_error result = ddp_ext_first(reader, &iter);
    while (result == AUD_SUCCESS) {
        total++;
        if (iter.type < k_ddp_ext_type_routing_limit)
            routing++;
        ext_text(&out, iter.ext, index_name);
        text_add(&out, "\n");
        result = ddp_ext_next(reader, &iter);
    }
    text_add(&out, "t=%u r=%u", total, routing);
    return text_result(&out);
}

aud_error ddp_exts_log(aud_env *env, unsigned level, const ddp_reader *reader, ddp_index_name_fn index_name)
{
    if (!env || !reader)
        return AUD_ERR_INVALIDPARAMETER;
    // Large enough for a full 255-byte extension block in hex.
    char text[2048];
    aud_error result = ddp_exts_to_text(reader, text, sizeof(text), index_name);
    if (result != AUD_SUCCESS && result != AUD_ERR_TRUNCATED)
        return result;
    aud_log_printf(env->log, level, "%s: %s\n", __func__, text);
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Address extensions

aud_error ddp_ext_add_address(uint8_t *header, int selector, uint32_t address, uint16_t id)
{
    uint8_t type;
    if (selector == DDP_ADDRESS_DESTINATION)
        type = k_ddp_ext_type_destination;
    else if (selector == DDP_ADDRESS_SOURCE)
        type = k_ddp_ext_type_source;
    else
        return AUD_ERR_INVALIDPARAMETER;
    uint8_t *ext = NULL;
    aud_error result = ddp_ext_add(header, type, k_ddp_address_ext_size, &ext);
    if (result == AUD_SUCCESS) {
        ddp_write_be32(ext + k_ext_address, address);
        ddp_write_be16(ext + k_ext_address_id, id);
    }
    return result;
}

aud_error ddp_packet_add_addresses(ddp_packet *packet, uint32_t destination_address, uint16_t destination_id,
                                   uint32_t source_address, uint16_t source_id)
{
    if (!packet_is_ready(packet))
        return AUD_ERR_INVALIDPARAMETER;
    aud_error result = ddp_ext_add_address(packet->buffer, DDP_ADDRESS_DESTINATION, destination_address,
                                           destination_id);
    if (result != AUD_SUCCESS)
        return result;
    return ddp_ext_add_address(packet->buffer, DDP_ADDRESS_SOURCE, source_address, source_id);
}

aud_error ddp_packet_add_reply_addresses(ddp_packet *packet, const ddp_address_extensions *received)
{
    if (!packet_is_ready(packet) || !received)
        return AUD_ERR_INVALIDPARAMETER;
    uint32_t destination_address = 0;
    uint16_t destination_id = 0;
    uint32_t source_address = 0;
    uint16_t source_id = 0;
    if (received->source_ext)
        ddp_ext_get_address(received->source_ext, &destination_address, &destination_id);
    if (received->destination_ext)
        ddp_ext_get_address(received->destination_ext, &source_address, &source_id);
    return ddp_packet_add_addresses(packet, destination_address, destination_id, source_address, source_id);
}

aud_error ddp_find_address_extensions(const ddp_reader *reader, ddp_address_extensions *out)
{
    if (!reader || !out)
        return AUD_ERR_INVALIDPARAMETER;
    memset(out, 0, sizeof(*out));
    ddp_ext_iter iter;
    aud_error result = ddp_ext_first(reader, &iter);
    while (result == AUD_SUCCESS) {
        if (iter.type == k_ddp_ext_type_destination && !out->destination_ext)
            out->destination_ext = iter.ext;
        else if (iter.type == k_ddp_ext_type_source && !out->source_ext)
            out->source_ext = iter.ext;
        result = ddp_ext_next(reader, &iter);
    }
    return result == AUD_ERR_NOTFOUND ? AUD_SUCCESS : result;
}

aud_error ddp_read_address_extensions(const ddp_reader *reader, ddp_address_extensions *out)
{
    aud_error result = ddp_find_address_extensions(reader, out);
    if (result != AUD_SUCCESS)
        return result;
    out->kind = ddp_reader_get_kind(reader);
    if (!out->destination_ext)
        return AUD_ERR_NOTFOUND;
    result = ddp_ext_get_address(out->destination_ext, &out->destination_address, &out->destination_id);
    if (result != AUD_SUCCESS)
        return result;
    if (out->source_ext) {
        result = ddp_ext_get_address(out->source_ext, &out->source_address, &out->source_id);
        if (result != AUD_SUCCESS)
            return result;
    }
    return AUD_SUCCESS;
}

aud_error ddp_ext_check_address(const uint8_t *ext)
{
    if (!ext)
        return AUD_ERR_INVALIDPARAMETER;
    if ((ext[1] != k_ddp_ext_type_destination && ext[1] != k_ddp_ext_type_source) ||
        (size_t)(ext[0] & ~3u) < k_ddp_address_ext_size)
        return AUD_ERR_INVALIDDATA;
    return AUD_SUCCESS;
}

aud_error ddp_ext_get_address(const uint8_t *ext, uint32_t *out_address, uint16_t *out_id)
{
    aud_error result = ddp_ext_check_address(ext);
    if (result != AUD_SUCCESS)
        return result;
    if (out_address)
        *out_address = ddp_read_be32(ext + k_ext_address);
    if (out_id)
        *out_id = ddp_read_be16(ext + k_ext_address_id);
    return AUD_SUCCESS;
}

namespace {

uint8_t *writable_address_ext(ddp_address_extensions *record, int selector)
{
    const uint8_t *ext = NULL;
    if (selector == DDP_ADDRESS_DESTINATION)
        ext = record->destination_ext;
    else if (selector == DDP_ADDRESS_SOURCE)
        ext = record->source_ext;
    if (!ext || ddp_ext_check_address(ext) != AUD_SUCCESS)
        return NULL;
    // The record was read from the caller's own packet buffer.
    return const_cast<uint8_t *>(ext);
}

}  // namespace

aud_error ddp_address_extensions_set_source_id(ddp_address_extensions *record, uint16_t id)
{
    if (!record)
        return AUD_ERR_INVALIDPARAMETER;
    uint8_t *ext = writable_address_ext(record, DDP_ADDRESS_SOURCE);
    if (!ext)
        return AUD_ERR_NOTFOUND;
    if (ddp_read_be16(ext + k_ext_address_id) == 0) {
        ddp_write_be16(ext + k_ext_address_id, id);
        record->source_id = id;
    }
    return AUD_SUCCESS;
}

namespace {

// Writes the address and/or the port or id (those given) into the selected
// extension and the record.
aud_error set_address_fields(ddp_address_extensions *record, int selector, const uint32_t *address,
                             const uint16_t *port)
{
    if (!record || (selector != DDP_ADDRESS_DESTINATION && selector != DDP_ADDRESS_SOURCE))
        return AUD_ERR_INVALIDPARAMETER;
    uint8_t *ext = writable_address_ext(record, selector);
    if (!ext)
        return AUD_ERR_NOTFOUND;
    bool destination = selector == DDP_ADDRESS_DESTINATION;
    if (address) {
        ddp_write_be32(ext + k_ext_address, *address);
        (destination ? record->destination_address : record->source_address) = *address;
    }
    if (port) {
        ddp_write_be16(ext + k_ext_address_id, *port);
        (destination ? record->destination_id : record->source_id) = *port;
    }
    return AUD_SUCCESS;
}

}  // namespace

aud_error ddp_address_extensions_set_address_and_port(ddp_address_extensions *record, int selector, uint32_t address,
                                                      uint16_t port)
{
    return set_address_fields(record, selector, &address, &port);
}

aud_error ddp_address_extensions_set_address(ddp_address_extensions *record, int selector, uint32_t address)
{
    return set_address_fields(record, selector, &address, NULL);
}

aud_error ddp_address_extensions_set_port(ddp_address_extensions *record, int selector, uint16_t port)
{
    return set_address_fields(record, selector, NULL, &port);
}

// ---------------------------------------------------------------------------
// Message writer

namespace {

size_t writer_message_length(const ddp_message_writer *writer)
{
    return ddp_read_be16(writer->message + k_msg_length);
}

// A writer may only append while its message is the last in the packet.
bool writer_is_last(const ddp_message_writer *writer)
{
    if (!writer || !writer->packet || !writer->message || !writer->packet->buffer)
        return false;
    const ddp_packet *packet = writer->packet;
    return writer->message >= packet->buffer &&
           writer->message + writer_message_length(writer) == packet->buffer + packet->length;
}

// Appends size bytes (rounded up to 4) to the writer's message.
uint8_t *writer_grow(ddp_message_writer *writer, size_t size)
{
    if (!writer_is_last(writer))
        return NULL;
    size_t old_length = writer_message_length(writer);
    if (old_length + ddp_round4(size) > 0xFFFF)
        return NULL;
    uint8_t *block = ddp_packet_alloc(writer->packet, size);
    if (!block)
        return NULL;
    ddp_write_be16(writer->message + k_msg_length, (uint16_t)(old_length + ddp_round4(size)));
    return block;
}

// Undoes a half-written message so that a failed init writes nothing.
aud_error rollback(ddp_packet *packet, uint16_t length, uint8_t flags, aud_error result)
{
    packet->length = length;
    packet->buffer[k_hdr_flags] = flags;
    return result;
}

}  // namespace

aud_error ddp_message_init(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode, size_t subheader_size)
{
    if (!packet_is_ready(packet) || !writer)
        return AUD_ERR_INVALIDPARAMETER;
    if (subheader_size % 4 != 0 || subheader_size > 0xFFFF - k_ddp_message_header_size)
        return AUD_ERR_INVALIDPARAMETER;
    // Messages start on 4-byte boundaries.
    if (packet->length % 4 != 0)
        return AUD_ERR_INVALIDSTATE;
    uint8_t *message = ddp_packet_alloc(packet, k_ddp_message_header_size + subheader_size);
    if (!message)
        return AUD_ERR_NOMEMORY;
    memset(message, 0, k_ddp_message_header_size + subheader_size);
    ddp_write_be16(message + k_msg_length, (uint16_t)(k_ddp_message_header_size + subheader_size));
    ddp_write_be16(message + k_msg_opcode, opcode);
    ddp_write_be16(message + k_msg_subheader_length, (uint16_t)subheader_size);
    ddp_write_be16(message + k_msg_payload_length, 0);
    writer->packet = packet;
    writer->message = message;
    writer->subheader = message + k_ddp_message_header_size;
    writer->payload = NULL;
    return AUD_SUCCESS;
}

namespace {

aud_error init_kind_message(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode, uint8_t kind,
                            uint16_t request_id, uint16_t status, size_t payload_size, bool with_payload)
{
    if (!packet_is_ready(packet) || !writer)
        return AUD_ERR_INVALIDPARAMETER;
    uint16_t saved_length = packet->length;
    uint8_t saved_flags = packet->buffer[k_hdr_flags];
    if (!ddp_packet_set_kind(packet, kind))
        return AUD_ERR_INVALIDDATA;
    aud_error result = ddp_message_init(packet, writer, opcode, k_ddp_request_subheader_size);
    if (result != AUD_SUCCESS)
        return rollback(packet, saved_length, saved_flags, result);
    ddp_write_be16(writer->subheader + k_sub_request_id, request_id);
    ddp_write_be16(writer->subheader + k_sub_status, status);
    if (with_payload) {
        result = ddp_message_alloc_payload(writer, payload_size);
        if (result != AUD_SUCCESS)
            return rollback(packet, saved_length, saved_flags, result);
    }
    return AUD_SUCCESS;
}

}  // namespace

aud_error ddp_message_init_request(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                                   uint16_t request_id)
{
    return init_kind_message(packet, writer, opcode, DDP_PACKET_KIND_REQUEST, request_id, 0, 0, false);
}

aud_error ddp_message_init_response(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                                    uint16_t request_id)
{
    return init_kind_message(packet, writer, opcode, DDP_PACKET_KIND_RESPONSE, request_id, 0, 0, false);
}

aud_error ddp_message_init_with_payload(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                                        size_t subheader_size, size_t payload_size)
{
    if (!packet_is_ready(packet) || !writer)
        return AUD_ERR_INVALIDPARAMETER;
    uint16_t saved_length = packet->length;
    uint8_t saved_flags = packet->buffer[k_hdr_flags];
    aud_error result = ddp_message_init(packet, writer, opcode, subheader_size);
    if (result == AUD_SUCCESS)
        result = ddp_message_alloc_payload(writer, payload_size);
    return result == AUD_SUCCESS ? result : rollback(packet, saved_length, saved_flags, result);
}

aud_error ddp_message_init_request_with_payload(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                                                uint16_t request_id, size_t payload_size)
{
    return init_kind_message(packet, writer, opcode, DDP_PACKET_KIND_REQUEST, request_id, 0, payload_size, true);
}

aud_error ddp_message_init_response_with_payload(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                                                 uint16_t request_id, uint16_t status, size_t payload_size)
{
    return init_kind_message(packet, writer, opcode, DDP_PACKET_KIND_RESPONSE, request_id, status, payload_size,
                             true);
}

aud_error ddp_message_init_id_with_payload(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                                           uint16_t id, size_t payload_size)
{
    aud_error result = ddp_message_init_with_payload(packet, writer, opcode, k_ddp_request_subheader_size, payload_size);
    if (result == AUD_SUCCESS)
        ddp_write_be16(writer->subheader, id);
    return result;
}

aud_error ddp_message_init_ids_with_payload(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                                            uint32_t id1, uint32_t id2, size_t payload_size)
{
    aud_error result = ddp_message_init_with_payload(packet, writer, opcode, k_long_subheader_size, payload_size);
    if (result == AUD_SUCCESS) {
        ddp_write_be32(writer->subheader, id1);
        ddp_write_be32(writer->subheader + k_sub_id2, id2);
    }
    return result;
}

aud_error ddp_message_init_raw_subheader(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                                         const uint8_t subheader[8], size_t payload_size)
{
    if (!subheader)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error result = ddp_message_init_with_payload(packet, writer, opcode, k_long_subheader_size, payload_size);
    if (result == AUD_SUCCESS)
        memcpy(writer->subheader, subheader, k_long_subheader_size);
    return result;
}

aud_error ddp_message_alloc_payload(ddp_message_writer *writer, size_t size)
{
    if (!writer || !writer->packet || !writer->message)
        return AUD_ERR_INVALIDPARAMETER;
    // Readers take the payload to start right after the sub-header, so it
    // must be reserved once and before any heap block.
    size_t subheader = ddp_read_be16(writer->message + k_msg_subheader_length);
    if (writer->payload || writer_message_length(writer) != k_ddp_message_header_size + subheader)
        return AUD_ERR_INVALIDSTATE;
    if (size == 0)
        return AUD_SUCCESS;
    if (size > 0xFFFF)
        return AUD_ERR_NOMEMORY;
    if (!writer_is_last(writer))
        return AUD_ERR_INVALIDSTATE;
    uint8_t *payload = writer_grow(writer, size);
    if (!payload)
        return AUD_ERR_NOMEMORY;
    memset(payload, 0, size);
    ddp_write_be16(writer->message + k_msg_payload_length, (uint16_t)size);
    writer->payload = payload;
    return AUD_SUCCESS;
}

uint8_t *ddp_message_alloc(ddp_message_writer *writer, size_t size)
{
    return writer_grow(writer, size);
}

uint16_t ddp_message_writer_length(const ddp_message_writer *writer)
{
    if (!writer || !writer->message)
        return 0;
    return (uint16_t)writer_message_length(writer);
}

uint16_t ddp_message_writer_payload_length(const ddp_message_writer *writer)
{
    if (!writer || !writer->message)
        return 0;
    return ddp_read_be16(writer->message + k_msg_payload_length);
}

namespace {

uint8_t *heap_alloc(ddp_message_writer *writer, uint8_t *out_offset, size_t size, bool zero)
{
    if (out_offset)
        ddp_write_be16(out_offset, 0);
    if (size == 0 || !writer_is_last(writer))
        return NULL;
    size_t offset = writer_message_length(writer);
    uint8_t *block = writer_grow(writer, size);
    if (!block)
        return NULL;
    if (zero)
        memset(block, 0, size);
    if (out_offset)
        ddp_write_be16(out_offset, (uint16_t)offset);
    return block;
}

}  // namespace

uint8_t *ddp_message_heap_alloc(ddp_message_writer *writer, uint8_t *out_offset, size_t size)
{
    return heap_alloc(writer, out_offset, size, true);
}

uint8_t *ddp_message_heap_alloc_raw(ddp_message_writer *writer, uint8_t *out_offset, size_t size)
{
    return heap_alloc(writer, out_offset, size, false);
}

uint8_t *ddp_message_heap_add_bytes(ddp_message_writer *writer, uint8_t *out_offset, size_t size, const void *bytes)
{
    if (!bytes || size == 0) {
        if (out_offset)
            ddp_write_be16(out_offset, 0);
        return NULL;
    }
    uint8_t *block = heap_alloc(writer, out_offset, size, false);
    if (block)
        memcpy(block, bytes, size);
    return block;
}

char *ddp_message_heap_add_string(ddp_message_writer *writer, uint8_t *out_offset, const char *string)
{
    if (!string) {
        if (out_offset)
            ddp_write_be16(out_offset, 0);
        return NULL;
    }
    return (char *)ddp_message_heap_add_bytes(writer, out_offset, strlen(string) + 1, string);
}

uint8_t *ddp_message_heap_add_offset_array(ddp_message_writer *writer, uint8_t *out_offset, uint16_t capacity)
{
    if (capacity == 0) {
        if (out_offset)
            ddp_write_be16(out_offset, 0);
        return NULL;
    }
    uint8_t *array = heap_alloc(writer, out_offset, k_array_entries + 2 * (size_t)capacity, true);
    if (array)
        ddp_write_be16(array + k_array_capacity, capacity);
    return array;
}

uint8_t *ddp_message_offset_array_add(ddp_message_writer *writer, uint8_t *array, size_t size)
{
    if (!writer || !array || !writer->message)
        return NULL;
    uint16_t count = ddp_read_be16(array + k_array_count);
    uint16_t capacity = ddp_read_be16(array + k_array_capacity);
    if (count >= capacity)
        return NULL;
    uint8_t *entry = array + k_array_entries + 2 * (size_t)count;
    uint8_t *block = heap_alloc(writer, entry, size, true);
    if (block)
        ddp_write_be16(array + k_array_count, (uint16_t)(count + 1));
    return block;
}

aud_error ddp_message_offset_array_pop(uint8_t *array)
{
    if (!array)
        return AUD_ERR_INVALIDPARAMETER;
    uint16_t count = ddp_read_be16(array + k_array_count);
    if (count == 0)
        return AUD_ERR_NOTFOUND;
    count--;
    ddp_write_be16(array + k_array_count, count);
    ddp_write_be16(array + k_array_entries + 2 * (size_t)count, 0);
    return AUD_SUCCESS;
}

uint8_t *ddp_message_add_offset_array_payload(ddp_message_writer *writer, uint16_t capacity)
{
    if (!writer || capacity == 0)
        return NULL;
    if (ddp_message_alloc_payload(writer, 4) != AUD_SUCCESS)
        return NULL;
    return ddp_message_heap_add_offset_array(writer, writer->payload, capacity);
}

aud_error ddp_message_heap_add_array(ddp_message_writer *writer, ddp_heap_array *out, uint16_t count,
                                     uint16_t element_size)
{
    if (!writer || !out || count == 0 || element_size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    size_t size = (size_t)count * element_size;
    uint8_t offset_bytes[2];
    uint8_t *data = heap_alloc(writer, offset_bytes, size, true);
    if (!data)
        return AUD_ERR_NOMEMORY;
    out->offset = ddp_read_be16(offset_bytes);
    out->count = count;
    out->element_size = element_size;
    out->reserved_size = (uint16_t)ddp_round4(size);
    out->data = data;
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Reader

aud_error ddp_reader_init(ddp_reader *reader, const uint8_t *bytes, size_t length)
{
    if (!reader || !bytes || length == 0 || length > 0xFFFF)
        return AUD_ERR_INVALIDPARAMETER;
    // The fixed header must be there, and the header it announces too:
    // everything after it is read relative to the header length.
    if (length < k_ddp_header_size)
        return AUD_ERR_INVALIDDATA;
    uint16_t hlen = header_length(bytes);
    if (hlen < k_ddp_header_size || hlen > length)
        return AUD_ERR_INVALIDDATA;
    reader->length = (uint16_t)length;
    reader->bytes = bytes;
    reader->header_word = ddp_read_be16(bytes + k_hdr_word);
    return AUD_SUCCESS;
}

aud_error ddp_reader_init_from_packet(ddp_reader *reader, const ddp_packet *packet)
{
    if (!reader || !packet || !packet->buffer)
        return AUD_ERR_INVALIDPARAMETER;
    if (packet->length == 0)
        return AUD_ERR_NOTINITIALISED;
    return ddp_reader_init(reader, packet->buffer, packet->length);
}

uint8_t ddp_reader_get_flags(const ddp_reader *reader)
{
    if (!reader || !reader->bytes || reader->length < k_ddp_header_size)
        return 0;
    return reader->bytes[k_hdr_flags];
}

uint8_t ddp_reader_get_kind(const ddp_reader *reader)
{
    return ddp_reader_get_flags(reader) & k_ddp_flags_kind_mask;
}

uint16_t ddp_reader_header_length(const ddp_reader *reader)
{
    if (!reader || !reader->bytes || reader->length < k_ddp_header_size)
        return 0;
    return header_length(reader->bytes);
}

aud_error ddp_reader_read_word(const ddp_reader *reader, size_t offset, uint16_t out[2])
{
    if (!reader || !reader->bytes || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (offset % 4 != 0)
        return AUD_ERR_INVALIDPARAMETER;
    if (offset + k_word_size > reader->length)
        return AUD_ERR_INVALIDDATA;
    out[0] = ddp_read_be16(reader->bytes + offset);
    out[1] = ddp_read_be16(reader->bytes + offset + 2);
    return AUD_SUCCESS;
}

aud_error ddp_reader_next_message_offset(const ddp_reader *reader, uint16_t *out_offset, uint16_t offset)
{
    if (!reader || !reader->bytes || !out_offset)
        return AUD_ERR_INVALIDPARAMETER;
    size_t next;
    if (offset == 0) {
        if (ddp_read_be16(reader->bytes + k_hdr_version) != k_ddp_version)
            return AUD_ERR_INVALIDDATA;
        next = header_length(reader->bytes);
    } else {
        if ((size_t)offset + k_ddp_message_header_size > reader->length)
            return AUD_ERR_INVALIDDATA;
        size_t length = ddp_read_be16(reader->bytes + offset + k_msg_length);
        // A message shorter than its own header would never move the walk.
        if (length < k_ddp_message_header_size)
            return AUD_ERR_INVALIDDATA;
        next = (size_t)offset + ddp_round4(length);
    }
    // Fewer bytes than a message's first word left: the packet has ended.
    if (next + k_word_size >= reader->length)
        return AUD_ERR_NOTFOUND;
    *out_offset = (uint16_t)next;
    return AUD_SUCCESS;
}

aud_error ddp_message_open(ddp_message *out, const uint8_t *bytes, size_t remaining)
{
    if (!out || !bytes)
        return AUD_ERR_INVALIDPARAMETER;
    memset(out, 0, sizeof(*out));
    if (remaining < k_ddp_message_header_size)
        return AUD_ERR_INVALIDDATA;
    uint16_t length = ddp_read_be16(bytes + k_msg_length);
    uint16_t opcode = ddp_read_be16(bytes + k_msg_opcode);
    uint16_t subheader = ddp_read_be16(bytes + k_msg_subheader_length);
    uint16_t payload = ddp_read_be16(bytes + k_msg_payload_length);
    size_t fixed = k_ddp_message_header_size + (size_t)subheader + payload;
    if (length % 4 != 0 || length > remaining || length < k_ddp_message_header_size || length < fixed)
        return AUD_ERR_INVALIDDATA;
    if ((subheader % 4 != 0 || payload % 4 != 0) && opcode != k_ddp_opcode_unaligned)
        return AUD_ERR_INVALIDDATA;
    out->length = length;
    out->opcode = opcode;
    out->subheader_length = subheader;
    out->payload_length = payload;
    out->heap_length = (uint16_t)(length - fixed);
    out->message = bytes;
    out->subheader = bytes + k_ddp_message_header_size;
    out->payload = payload ? bytes + k_ddp_message_header_size + subheader : NULL;
    return AUD_SUCCESS;
}

aud_error ddp_reader_open_message(const ddp_reader *reader, ddp_message *out, uint16_t offset)
{
    if (!reader || !reader->bytes || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (offset == 0) {
        if (ddp_read_be16(reader->bytes + k_hdr_version) != k_ddp_version)
            return AUD_ERR_INVALIDDATA;
        offset = header_length(reader->bytes);
    }
    if (offset % 4 != 0)
        return AUD_ERR_INVALIDPARAMETER;
    if (offset >= reader->length)
        return AUD_ERR_INVALIDDATA;
    aud_error result = ddp_message_open(out, reader->bytes + offset, reader->length - offset);
    if (result != AUD_SUCCESS)
        return result;
    out->reader = *reader;
    out->offset = offset;
    return AUD_SUCCESS;
}

aud_error ddp_reader_init_first(ddp_reader *reader, const uint8_t *bytes, size_t length, uint16_t *out_offset)
{
    aud_error result = ddp_reader_init(reader, bytes, length);
    if (result != AUD_SUCCESS)
        return result;
    return ddp_reader_next_message_offset(reader, out_offset, 0);
}

aud_error ddp_reader_open_first_message(ddp_reader *reader, const uint8_t *bytes, size_t length, ddp_message *out)
{
    uint16_t offset = 0;
    aud_error result = ddp_reader_init_first(reader, bytes, length, &offset);
    if (result != AUD_SUCCESS)
        return result;
    return ddp_reader_open_message(reader, out, offset);
}

aud_error ddp_reader_open_message_at(ddp_reader *reader, ddp_message *out, const uint8_t *message)
{
    if (!reader || !reader->bytes || !out || !message)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error result = ddp_reader_init(reader, reader->bytes, reader->length);
    if (result != AUD_SUCCESS)
        return result;
    if (message < reader->bytes || message >= reader->bytes + reader->length)
        return AUD_ERR_INVALIDPARAMETER;
    size_t offset = (size_t)(message - reader->bytes);
    if (offset < header_length(reader->bytes))
        return AUD_ERR_INVALIDPARAMETER;
    return ddp_reader_open_message(reader, out, (uint16_t)offset);
}

uint16_t ddp_message_get_request_id(const ddp_message *message)
{
    if (!message || !message->subheader || message->subheader_length < 2)
        return 0;
    return ddp_read_be16(message->subheader);
}

uint16_t ddp_message_get_status(const ddp_message *message)
{
    if (!message || !message->subheader || message->subheader_length < 4)
        return 0;
    return ddp_read_be16(message->subheader + k_sub_status);
}

uint8_t ddp_message_get_kind(const ddp_message *message)
{
    if (!message)
        return 0;
    return ddp_reader_get_kind(&message->reader);
}

const uint8_t *ddp_message_body(const ddp_message *message, size_t size)
{
    if (!message || !message->message)
        return NULL;
    size_t start = k_ddp_message_header_size + (size_t)message->subheader_length;
    if (start + size > message->length)
        return NULL;
    return message->message + start;
}

const uint8_t *ddp_message_fixed_payload(const ddp_message *message, size_t size)
{
    if (!message || message->payload_length < size)
        return NULL;
    return ddp_message_body(message, size);
}

const uint8_t *ddp_message_heap_get(const ddp_message *message, uint16_t offset, size_t size)
{
    if (!message || !message->message || offset == 0 || message->payload_length == 0)
        return NULL;
    size_t payload_start = k_ddp_message_header_size + (size_t)message->subheader_length;
    if (offset < payload_start || offset >= message->length || (size_t)offset + size > message->length)
        return NULL;
    return message->message + offset;
}

const char *ddp_message_heap_get_string(const ddp_message *message, uint16_t offset)
{
    const uint8_t *start = ddp_message_heap_get(message, offset, 1);
    if (!start)
        return NULL;
    if (!memchr(start, 0, message->length - offset))
        return NULL;
    return (const char *)start;
}

aud_error ddp_message_array_view(const ddp_message *message, ddp_array_view *out, uint16_t offset, uint16_t count,
                                 uint16_t element_size)
{
    if (!message || !out || offset == 0 || count == 0 || element_size == 0 || offset % 4 != 0)
        return AUD_ERR_INVALIDPARAMETER;
    const uint8_t *data = ddp_message_heap_get(message, offset, (size_t)count * element_size);
    if (!data)
        return AUD_ERR_INVALIDDATA;
    out->offset = offset;
    out->count = count;
    out->element_size = element_size;
    out->data = data;
    return AUD_SUCCESS;
}

const uint8_t *ddp_message_array_get(const ddp_array_view *view, uint16_t index)
{
    if (!view || !view->data || index >= view->count)
        return NULL;
    return view->data + (size_t)index * view->element_size;
}

// ---------------------------------------------------------------------------
// Names and value checks

const char *ddp_routing_direction_to_string(unsigned direction)
{
    static const char *const names[] = {"TO", "FROM", "RETURN_FROM", "RETURNED_VIA"};
    return direction < 4 ? names[direction] : "?";
}

const char *ddp_address_type_to_string(unsigned address_type)
{
    switch (address_type) {
    case DDP_ADDRESS_TYPE_NULL:
        return "NULL";
    case DDP_ADDRESS_TYPE_INDEX:
        return "INDEX";
    case DDP_ADDRESS_TYPE_ID:
        return "ID";
    case DDP_ADDRESS_TYPE_NAME:
        return "NAME";
    case DDP_ADDRESS_TYPE_CUSTOM:
        return "CUSTOM";
    case DDP_ADDRESS_TYPE_SOCKADDR:
        return "SOCKADDR";
    case DDP_ADDRESS_TYPE_DDP_ADDR:
        return "DDP_ADDR";
    default:
        return "Unknown";
    }
}

const char *ddp_status_to_string(unsigned status)
{
    static const char *const names[] = {
        "NO_ERROR",           "ERROR_OTHER",         "ERROR_UNSUPPORTED_OPCODE",
        "ERROR_UNSUPPORTED_VERSION", "ERROR_INVALID_FORMAT", "ERROR_INVALID_DATA",
        "ERROR_PERMISSION_DENIED",   "ERROR_REBOOT_REQUIRED", "ERROR_NOT_READY",
    };
    return status < sizeof(names) / sizeof(names[0]) ? names[status] : "?";
}

const char *ddp_packet_kind_to_string(unsigned kind)
{
    switch (kind) {
    case DDP_PACKET_KIND_NONE:
        return "None";
    case DDP_PACKET_KIND_REQUEST:
        return "Request";
    case DDP_PACKET_KIND_RESPONSE:
        return "Response";
    default:
        return "?";
    }
}

bool ddp_bit_rate_is_valid(uint32_t rate)
{
    static const uint32_t rates[] = {
        46875,   48828,   93750,    97656,    187500,   195312,   375000,   390625,
        750000,  781250,  1500000,  1562500,  3000000,  3125000,  5000000,  6250000,
        7500000, 10000000, 12500000, 15000000, 20000000, 25000000, 30000000,
    };
    for (uint32_t r : rates) {
        if (r == rate)
            return true;
    }
    return false;
}

bool ddp_baud_rate_is_valid(uint32_t rate)
{
    static const uint32_t rates[] = {9600, 19200, 38400, 57600, 115200};
    for (uint32_t r : rates) {
        if (r == rate)
            return true;
    }
    return false;
}
