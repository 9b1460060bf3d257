// DDP routing extensions: adding them to a packet, reading their values
// and walking a received packet's extension block.

#include "ddp_internal.h"

#include <string.h>

// Extensions

aud_error ddp_ext_add(uint8_t *header, uint8_t type, size_t size, uint8_t **out_ext)
{
    // Finds the first free slot (size byte 0) in the extension block that starts at
    // header[k_hdr_ext_offset]. It zeroes that slot and writes the size, rounded up to a multiple
    // of 4 (6 becomes 8), and the type. The new extension's address is returned through out_ext.
    if (!header || !out_ext || size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    size_t hlen = ddp_header_length(header);
    size_t block_offset = header[k_hdr_ext_offset];
    if (hlen == 0 || block_offset == 0)
        return AUD_ERR_INVALIDDATA;
    // The block may end neither past the header nor past k_ddp_ext_limit, whichever is smaller.
    size_t limit = hlen < (size_t)k_ddp_ext_limit ? hlen : (size_t)k_ddp_ext_limit;
    if (block_offset >= limit)
        return AUD_ERR_NOMEMORY;
    size = ddp_round4(size);
    // This only checks that the extension would fit at the very start of the block; the fit at the
    // free slot actually found is checked again inside the loop.
    if (size > k_ext_max_size || block_offset + size > limit)
        return AUD_ERR_NOMEMORY;

    size_t position = block_offset;
    // Walks the used slots by their sizes, with the low two bits cleared, until a zero size byte
    // marks the free space.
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

// Direction goes in bits 4-5 and address type in the low nibble, each masked, so direction 2 and
// address type 3 give 0x23.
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
    // The index is written big-endian at the start of the data; the rest of the slot was zeroed by
    // ddp_ext_add.
    aud_error result = ddp_ext_add(header, routing_type(direction, DDP_ADDRESS_TYPE_INDEX), k_ext_index_size, &ext);
    if (result == AUD_SUCCESS)
        ddp_write_be16(ext + k_ext_data, index);
    return result;
}

aud_error ddp_ext_add_id(uint8_t *header, uint8_t direction, uint16_t value, const uint8_t id[8])
{
    uint8_t *ext = NULL;
    // The value goes first as BE16, then the 8-byte id. A NULL id leaves the 8 bytes zero from
    // ddp_ext_add.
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
    // A NULL name is sent as an empty name.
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
        // The low k_ddp_addr_bytes bytes of value are stored most significant byte first.
        for (size_t i = 0; i < k_ddp_addr_bytes; i++)
            ext[k_ext_data + i] = (uint8_t)(value >> (8 * (k_ddp_addr_bytes - 1 - i)));
    }
    return result;
}

aud_error ddp_packet_ext_add_null(ddp_packet *packet, uint8_t direction)
{
    // Each packet wrapper checks the packet before writing into its buffer.
    if (!ddp_packet_is_ready(packet))
        return AUD_ERR_INVALIDPARAMETER;
    return ddp_ext_add_null(packet->buffer, direction);
}

aud_error ddp_packet_ext_add_index(ddp_packet *packet, uint8_t direction, uint16_t index)
{
    if (!ddp_packet_is_ready(packet))
        return AUD_ERR_INVALIDPARAMETER;
    return ddp_ext_add_index(packet->buffer, direction, index);
}

aud_error ddp_packet_ext_add_id(ddp_packet *packet, uint8_t direction, uint16_t value, const uint8_t id[8])
{
    if (!ddp_packet_is_ready(packet))
        return AUD_ERR_INVALIDPARAMETER;
    return ddp_ext_add_id(packet->buffer, direction, value, id);
}

aud_error ddp_packet_ext_add_name(ddp_packet *packet, uint8_t direction, const char *name)
{
    if (!ddp_packet_is_ready(packet))
        return AUD_ERR_INVALIDPARAMETER;
    return ddp_ext_add_name(packet->buffer, direction, name);
}

aud_error ddp_packet_ext_add_ddp_addr(ddp_packet *packet, uint8_t direction, uint64_t value)
{
    if (!ddp_packet_is_ready(packet))
        return AUD_ERR_INVALIDPARAMETER;
    return ddp_ext_add_ddp_addr(packet->buffer, direction, value);
}

aud_error ddp_packet_add_index_route(ddp_packet *packet, uint16_t to, uint16_t from)
{
    // The to extension goes in first; if adding from fails, the to extension stays in the packet.
    aud_error result = ddp_packet_ext_add_index(packet, DDP_ROUTING_DIRECTION_TO, to);
    if (result != AUD_SUCCESS)
        return result;
    return ddp_packet_ext_add_index(packet, DDP_ROUTING_DIRECTION_FROM, from);
}

// Builds two addresses from a common base. For each, to or from is shifted left by 48 - width1 -
// width2 and ORed into the base, keeping 48 bits. With widths 8 and 8 the shift is 32, so to = 5
// sets bit 32 and bit 34 of base. The widths matter only through their sum.
aud_error ddp_packet_add_ddp_addr_route(ddp_packet *packet, uint32_t base_low, uint16_t base_high, unsigned width1,
                                        unsigned width2, uint16_t to, uint16_t from)
{
    if (!ddp_packet_is_ready(packet))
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

// Keeps the size byte and the direction bits of the type, sets the address type nibble to 0 and
// zeroes the data. The slot keeps its place in the block, so the walk still steps over it.
void ddp_ext_clear(uint8_t *ext)
{
    if (!ext)
        return;
    size_t size = ext[0] & ~3u;
    ext[1] = (uint8_t)(ext[1] & 0x30u);
    if (size > k_ext_data)
        memset(ext + k_ext_data, 0, size - k_ext_data);
}

// Looks only at the first extension of the block. It must be a routing extension going to an index
// or id; its type is rewritten to return-from with the same address type, and its data is left as
// it was.
aud_error ddp_ext_make_return_route(ddp_packet *packet)
{
    if (!ddp_packet_is_ready(packet))
        return AUD_ERR_INVALIDPARAMETER;
    uint8_t *header = packet->buffer;
    size_t hlen = ddp_header_length(header);
    size_t block_offset = header[k_hdr_ext_offset];
    // The block must have its size and type bytes inside the header before either is read.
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
    // Each getter requires a routing type with the expected address type in the low nibble and a
    // size, with its low two bits cleared, of at least min_size.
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
    // The search covers the data bytes of this extension only.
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
        // The value is rebuilt most significant byte first, the inverse of ddp_ext_add_ddp_addr.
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
    // At least three bytes must remain in the header for an extension to start here; otherwise the
    // walk has reached its end.
    size_t hlen = ddp_header_length(reader->bytes);
    if (position + 3 > hlen)
        return AUD_ERR_NOTFOUND;
    uint8_t size = reader->bytes[position] & ~3u;
    // A size byte of 0 starts the free space; sizes 1-3 have no usable size
    // and would hold the walk in place, so they end it too.
    if (size == 0)
        return AUD_ERR_NOTFOUND;
    // An extension whose size runs past the header is an error, not the end of the walk.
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
    // The block start is checked again on every call, so iteration state is only the current
    // offset and size.
    size_t block_offset = reader->bytes[k_hdr_ext_offset];
    if (block_offset == 0)
        return AUD_ERR_NOTFOUND;
    // An offset inside the fixed header would read the header as extensions.
    if (block_offset < k_ddp_header_size)
        return AUD_ERR_INVALIDDATA;
    if (ddp_header_length(reader->bytes) > reader->length)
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
    // The next extension starts right after the current one; an iter with size 0 is refused
    // because it would return the same extension again.
    return ext_at(reader, (size_t)iter->offset + iter->size, iter);
}

// Counts every extension and the routing ones. It keeps the first to extension, the last
// return-from and the last from, and counts the froms. A returned-via extension stops the walk: it
// is counted in num_extensions but not in num_routing.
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
    // Reaching the end, or having no block at all, is success. Any other error is returned, with
    // out holding the counts made so far.
    return (result == AUD_SUCCESS || result == AUD_ERR_NOTFOUND) ? AUD_SUCCESS : result;
}
