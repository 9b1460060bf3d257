// DDP packet writer: a packet's header and extension block in a caller's
// buffer, and replies built from a received packet.

#include "ddp_internal.h"

#include <string.h>

namespace {

// Size of the extension block of a packet being written (0 without one).
size_t ddp_packet_ext_block_size(const ddp_packet *packet)
{
    // A packet without a buffer, or shorter than the fixed header, counts as having no block.
    if (!packet || !packet->buffer || packet->length < k_ddp_header_size)
        return 0;
    // A block is recognised only when the extension offset byte points just past the fixed header,
    // as ddp_packet_init_ext sets it. The 0 written by ddp_packet_init means none.
    if (packet->buffer[k_hdr_ext_offset] != k_ddp_header_size)
        return 0;
    uint16_t hlen = ddp_header_length(packet->buffer);
    // The block size is the header length beyond the fixed header. For example, a header length of
    // k_ddp_header_size + 16 gives a 16-byte block.
    return hlen > k_ddp_header_size ? hlen - k_ddp_header_size : 0;
}

// Hands every message of a received packet to action, in order, and stops
// at the first error it answers; a malformed message ends the walk with
// AUD_ERR_INVALIDDATA.
template <typename Action>
aud_error ddp_for_each_message(const ddp_reader *received, Action action)
{
    uint16_t offset = 0;
    for (;;) {
        uint16_t next = 0;
        aud_error result = ddp_reader_next_message_offset(received, &next, offset);
        // AUD_ERR_NOTFOUND is the normal end, so a packet with no messages succeeds without
        // calling action.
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
    // ddp_packet_copy_with_ext_space accepts a received packet only when its header word equals
    // this byte followed by zero.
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
    // A 4-multiple block keeps the packet length aligned, which ddp_message_init requires before
    // adding a message.
    if (block_size % 4 != 0)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error result = ddp_packet_init(packet, buffer, capacity);
    if (result != AUD_SUCCESS || block_size == 0)
        return result;
    // When the block cannot fit, this error is returned with the plain header already in the
    // buffer.
    if (block_size > 0xFFFF - k_ddp_header_size)
        return AUD_ERR_NOMEMORY;
    uint8_t *block = ddp_packet_alloc(packet, block_size);
    if (!block)
        return AUD_ERR_NOMEMORY;
    memset(block, 0, block_size);
    // The header length now covers the fixed header plus the block, which
    // ddp_packet_ext_block_size reads back.
    ddp_write_be16(buffer + k_hdr_length, (uint16_t)(k_ddp_header_size + block_size));
    buffer[k_hdr_ext_offset] = k_ddp_header_size;
    return AUD_SUCCESS;
}

aud_error ddp_packet_init_with_addresses(ddp_packet *packet, uint8_t *buffer, size_t capacity, size_t extra)
{
    // extra must keep the total a multiple of 4, or ddp_packet_init_ext rejects it.
    return ddp_packet_init_ext(packet, buffer, capacity, k_ddp_address_exts_size + extra);
}

aud_error ddp_packet_init_response_to(ddp_packet *packet, uint8_t *buffer, size_t capacity, size_t extra,
                                      const ddp_address_extensions *received)
{
    aud_error result = ddp_packet_init_with_addresses(packet, buffer, capacity, extra);
    if (result != AUD_SUCCESS)
        return result;
    ddp_packet_set_kind(packet, DDP_PACKET_KIND_RESPONSE);
    // With no received addresses, the address block stays zeroed.
    if (received)
        return ddp_packet_add_reply_addresses(packet, received);
    return AUD_SUCCESS;
}

bool ddp_packet_set_kind(ddp_packet *packet, uint8_t kind)
{
    if (!ddp_packet_is_ready(packet))
        return false;
    uint8_t &flags = packet->buffer[k_hdr_flags];
    uint8_t current = flags & k_ddp_flags_kind_mask;
    // Kind 0 means unset: the first call claims the kind, and later calls succeed only for the
    // same kind. Bits of kind outside the mask are dropped.
    if (current == 0) {
        flags = (uint8_t)((flags & ~k_ddp_flags_kind_mask) | (kind & k_ddp_flags_kind_mask));
        return true;
    }
    return current == (kind & k_ddp_flags_kind_mask);
}

bool ddp_packet_kind_matches(const ddp_packet *packet, uint8_t kind)
{
    if (!ddp_packet_is_ready(packet))
        return false;
    uint8_t current = packet->buffer[k_hdr_flags] & k_ddp_flags_kind_mask;
    // Like ddp_packet_set_kind, an unset kind matches, but nothing is claimed here.
    return current == 0 || current == (kind & k_ddp_flags_kind_mask);
}

uint8_t ddp_packet_get_kind(const ddp_packet *packet)
{
    if (!ddp_packet_is_ready(packet))
        return 0;
    return packet->buffer[k_hdr_flags] & k_ddp_flags_kind_mask;
}

void ddp_packet_set_proxy_flag(ddp_packet *packet)
{
    if (ddp_packet_is_ready(packet))
        packet->buffer[k_hdr_flags] |= k_ddp_flags_proxy;
}

uint8_t *ddp_packet_alloc(ddp_packet *packet, size_t size)
{
    if (!packet || !packet->buffer)
        return NULL;
    size_t rounded = ddp_round4(size);
    // rounded < size catches a wrap of the rounding for sizes near the top of size_t.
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
    // Unlike ddp_packet_alloc, nothing is rounded or padded; the length grows by exactly size.
    if ((size_t)packet->length + size > packet->capacity)
        return AUD_ERR_NOMEMORY;
    if (size)
        memcpy(packet->buffer + packet->length, bytes, size);
    packet->length = (uint16_t)(packet->length + size);
    return AUD_SUCCESS;
}

void ddp_packet_clear_extensions(ddp_packet *packet)
{
    size_t size = ddp_packet_ext_block_size(packet);
    // Zeroes the block contents but keeps the header length and offset, so the space stays
    // reserved.
    if (size)
        memset(packet->buffer + k_ddp_header_size, 0, size);
}

aud_error ddp_packet_copy_extensions(ddp_packet *destination, const ddp_packet *source)
{
    if (!ddp_packet_is_ready(destination) || !ddp_packet_is_ready(source))
        return AUD_ERR_INVALIDPARAMETER;
    size_t source_size = ddp_packet_ext_block_size(source);
    if (source_size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    size_t destination_size = ddp_packet_ext_block_size(destination);
    if (destination_size < source_size)
        return AUD_ERR_RANGE;
    memcpy(destination->buffer + k_ddp_header_size, source->buffer + k_ddp_header_size, source_size);
    // Destination bytes past the source block are zeroed, so no earlier extension data remains.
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
    uint16_t hlen = ddp_header_length(bytes);
    // This applies the same block rule as ddp_packet_ext_block_size to the received bytes.
    size_t block = (bytes[k_hdr_ext_offset] == k_ddp_header_size && hlen > k_ddp_header_size)
                       ? hlen - k_ddp_header_size
                       : 0;
    // The received block must be 4-aligned and lie inside the received length.
    if (block % 4 != 0 || k_ddp_header_size + block > received->length)
        return AUD_ERR_INVALIDDATA;
    // The new block is the received block followed by extra zeroed bytes.
    aud_error result = ddp_packet_init_ext(packet, buffer, capacity, block + extra);
    if (result != AUD_SUCCESS)
        return result;
    memcpy(buffer + k_ddp_header_size, bytes + k_ddp_header_size, block);
    // The flags byte is copied whole, including the kind and proxy bits.
    buffer[k_hdr_flags] = bytes[k_hdr_flags];

    return ddp_for_each_message(received, [packet](const ddp_message &message) {
        // Each message is copied verbatim. A full buffer ends the copy with AUD_ERR_NOMEMORY and
        // keeps the messages copied so far.
        return ddp_packet_append(packet, message.message, message.length);
    });
}

aud_error ddp_packet_respond_to_all(ddp_packet *packet, uint8_t *buffer, size_t capacity, const ddp_reader *received,
                                    uint16_t status)
{
    if (!received || !received->bytes)
        return AUD_ERR_INVALIDPARAMETER;
    ddp_address_extensions addresses;
    // If the address extensions cannot be read, this falls back to a plain response packet without
    // a block rather than failing.
    bool have_addresses = ddp_read_address_extensions(received, &addresses) == AUD_SUCCESS;
    aud_error result = have_addresses ? ddp_packet_init_response_to(packet, buffer, capacity, 0, &addresses)
                                      : ddp_packet_init_response(packet, buffer, capacity);
    if (result != AUD_SUCCESS)
        return result;

    return ddp_for_each_message(received, [packet, status](const ddp_message &message) {
        ddp_message_writer writer;
        // Each reply carries the received opcode and request id, the given status and no payload.
        // The writer is dropped because nothing more is appended.
        return ddp_message_init_response_with_payload(packet, &writer, message.opcode,
                                                      ddp_message_get_request_id(&message), status, 0);
    });
}
