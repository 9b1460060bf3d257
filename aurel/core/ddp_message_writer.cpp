// DDP message writer: a message's header, sub-header, fixed payload and
// heap appended to a packet being written.

#include "ddp_internal.h"

#include <string.h>

namespace {

// Offset arrays: {BE16 count, BE16 capacity, BE16 offsets[capacity]}.
const size_t k_array_count = 0;
// The count sits at offset 0, the capacity at offset 2 and the offsets from offset 4. An array of
// capacity 3 therefore takes 4 + 6 = 10 bytes, which the packet allocator pads to 12.
const size_t k_array_capacity = 2;
const size_t k_array_entries = 4;

}  // namespace

// Message writer

namespace {

// The message's own big-endian length field is the only record of how far the message extends, so
// every grow must update it.
size_t writer_message_length(const ddp_message_writer *writer)
{
    return ddp_read_be16(writer->message + k_msg_length);
}

// A writer may only append while its message is the last in the packet.
bool writer_is_last(const ddp_message_writer *writer)
{
    // A missing pointer counts as "not last", so every append path refuses a writer that was never
    // initialised.
    if (!writer || !writer->packet || !writer->message || !writer->packet->buffer)
        return false;
    const ddp_packet *packet = writer->packet;
    // The test is positional: the message start plus its recorded length must equal the packet
    // end. Once another message is initialised after this one, the packet end moves past it and
    // this writer can no longer append.
    return writer->message >= packet->buffer &&
           writer->message + writer_message_length(writer) == packet->buffer + packet->length;
}

// Appends size bytes (rounded up to 4) to the writer's message.
uint8_t *writer_grow(ddp_message_writer *writer, size_t size)
{
    if (!writer_is_last(writer))
        return NULL;
    size_t old_length = writer_message_length(writer);
    // The limit uses the rounded size because the length field counts padding. For example, a
    // 65532-byte message cannot take 5 more bytes, since 65532 + 8 exceeds 0xFFFF.
    if (old_length + ddp_round4(size) > 0xFFFF)
        return NULL;
    // The message length is written only after the packet allocation succeeds, so a failed grow
    // leaves both the packet and message lengths unchanged.
    uint8_t *block = ddp_packet_alloc(writer->packet, size);
    if (!block)
        return NULL;
    // The stored length includes padding, so a message that starts 4-aligned stays a multiple of
    // 4.
    ddp_write_be16(writer->message + k_msg_length, (uint16_t)(old_length + ddp_round4(size)));
    return block;
}

// Undoes a half-written message so that a failed init writes nothing.
aud_error rollback(ddp_packet *packet, uint16_t length, uint8_t flags, aud_error result)
{
    // Restores the packet length and flags byte from before the init. This drops the header,
    // sub-header and any payload already appended, and clears kind bits that ddp_packet_set_kind
    // may have claimed on a packet that had none. The result is passed through unchanged.
    packet->length = length;
    packet->buffer[k_hdr_flags] = flags;
    return result;
}

}  // namespace

aud_error ddp_message_init(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode, size_t subheader_size)
{
    if (!ddp_packet_is_ready(packet) || !writer)
        return AUD_ERR_INVALIDPARAMETER;
    // The sub-header must keep later blocks 4-aligned and must fit with the header in the 16-bit
    // message length.
    if (subheader_size % 4 != 0 || subheader_size > 0xFFFF - k_ddp_message_header_size)
        return AUD_ERR_INVALIDPARAMETER;
    // Messages start on 4-byte boundaries.
    if (packet->length % 4 != 0)
        return AUD_ERR_INVALIDSTATE;
    // Header and sub-header come from one block. The memset below leaves every sub-header byte not
    // written by the caller at zero.
    uint8_t *message = ddp_packet_alloc(packet, k_ddp_message_header_size + subheader_size);
    if (!message)
        return AUD_ERR_NOMEMORY;
    memset(message, 0, k_ddp_message_header_size + subheader_size);
    ddp_write_be16(message + k_msg_length, (uint16_t)(k_ddp_message_header_size + subheader_size));
    ddp_write_be16(message + k_msg_opcode, opcode);
    ddp_write_be16(message + k_msg_subheader_length, (uint16_t)subheader_size);
    // A payload length of 0 and writer->payload NULL together mark that no payload is reserved
    // yet, which ddp_message_alloc_payload checks.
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
    if (!ddp_packet_is_ready(packet) || !writer)
        return AUD_ERR_INVALIDPARAMETER;
    // The flags are saved before ddp_packet_set_kind, which may set the kind bits, so that
    // rollback can restore the original byte.
    uint16_t saved_length = packet->length;
    uint8_t saved_flags = packet->buffer[k_hdr_flags];
    // Fails when the packet already carries the other kind, for example a response message added
    // to a request packet. Nothing has been written yet, so no rollback is needed.
    if (!ddp_packet_set_kind(packet, kind))
        return AUD_ERR_INVALIDDATA;
    aud_error result = ddp_message_init(packet, writer, opcode, k_ddp_request_subheader_size);
    if (result != AUD_SUCCESS)
        return rollback(packet, saved_length, saved_flags, result);
    ddp_write_be16(writer->subheader + k_sub_request_id, request_id);
    ddp_write_be16(writer->subheader + k_sub_status, status);
    // Without a payload, writer->payload stays NULL, so the caller may still reserve one later
    // with ddp_message_alloc_payload.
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
    // A plain request gets status 0 and no payload.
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
    // Unlike init_kind_message, this path never touches the kind bits. The flags are saved only
    // because rollback restores both values.
    if (!ddp_packet_is_ready(packet) || !writer)
        return AUD_ERR_INVALIDPARAMETER;
    uint16_t saved_length = packet->length;
    uint8_t saved_flags = packet->buffer[k_hdr_flags];
    aud_error result = ddp_message_init(packet, writer, opcode, subheader_size);
    if (result == AUD_SUCCESS)
        result = ddp_message_alloc_payload(writer, payload_size);
    // If either step fails, the packet is truncated back so that no partial message remains.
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
    // The id goes in the first two sub-header bytes. The rest of the sub-header stays zero from
    // the memset in ddp_message_init.
    aud_error result = ddp_message_init_with_payload(packet, writer, opcode, k_ddp_request_subheader_size, payload_size);
    if (result == AUD_SUCCESS)
        ddp_write_be16(writer->subheader, id);
    return result;
}

aud_error ddp_message_init_ids_with_payload(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                                            uint32_t id1, uint32_t id2, size_t payload_size)
{
    // The long sub-header holds two 32-bit ids: the first at offset 0 and the second at k_sub_id2.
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
    // The NULL check comes before init, so a NULL sub-header leaves the packet untouched.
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
    // A payload may be reserved only once, and only while the message is exactly header plus
    // sub-header. After any heap block, this returns AUD_ERR_INVALIDSTATE.
    if (writer->payload || writer_message_length(writer) != k_ddp_message_header_size + subheader)
        return AUD_ERR_INVALIDSTATE;
    // A zero size succeeds but leaves writer->payload NULL and the payload length 0, so a later
    // call can still reserve a payload.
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
    // The payload length records the unrounded size while the message length grows by the rounded
    // size. For example, 6 payload bytes give a payload length of 6 and add 8 to the message
    // length.
    ddp_write_be16(writer->message + k_msg_payload_length, (uint16_t)size);
    writer->payload = payload;
    return AUD_SUCCESS;
}

uint8_t *ddp_message_alloc(ddp_message_writer *writer, size_t size)
{
    // Unlike the heap functions, this reports no offset and does not zero the block; only the
    // padding is zeroed, by ddp_packet_alloc.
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
    // The offset slot is cleared first, so on any failure the caller's field holds 0, the same
    // value written for a NULL string or bytes.
    if (out_offset)
        ddp_write_be16(out_offset, 0);
    // A zero size returns NULL with offset 0, so empty items are written as absent.
    if (size == 0 || !writer_is_last(writer))
        return NULL;
    // The block's offset is the message length before growing, measured from the message start.
    // For example, in a 40-byte message the next block lands at offset 40.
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
    // NULL is returned both here and on failure; in either case the offset written is 0.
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
    // The stored length includes the NUL. For example, "abc" stores 4 bytes.
    return (char *)ddp_message_heap_add_bytes(writer, out_offset, strlen(string) + 1, string);
}

uint8_t *ddp_message_heap_add_offset_array(ddp_message_writer *writer, uint8_t *out_offset, uint16_t capacity)
{
    if (capacity == 0) {
        if (out_offset)
            ddp_write_be16(out_offset, 0);
        return NULL;
    }
    // The block is zeroed, so the new array starts with count 0 and every entry offset 0.
    uint8_t *array = heap_alloc(writer, out_offset, k_array_entries + 2 * (size_t)capacity, true);
    if (array)
        ddp_write_be16(array + k_array_capacity, capacity);
    return array;
}

uint8_t *ddp_message_offset_array_add(ddp_message_writer *writer, uint8_t *array, size_t size)
{
    if (!writer || !array || !writer->message)
        return NULL;
    // Count and capacity are read back from the array, so array must point to a block from
    // ddp_message_heap_add_offset_array.
    uint16_t count = ddp_read_be16(array + k_array_count);
    uint16_t capacity = ddp_read_be16(array + k_array_capacity);
    if (count >= capacity)
        return NULL;
    // Entry slot number count receives the new element's offset from heap_alloc.
    uint8_t *entry = array + k_array_entries + 2 * (size_t)count;
    uint8_t *block = heap_alloc(writer, entry, size, true);
    // The count rises only on success. On failure, heap_alloc has already set the slot to 0.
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
    // Pop clears the last entry's offset and lowers the count. The element's bytes stay in the
    // message, because the message length is not reduced.
    count--;
    ddp_write_be16(array + k_array_count, count);
    ddp_write_be16(array + k_array_entries + 2 * (size_t)count, 0);
    return AUD_SUCCESS;
}

uint8_t *ddp_message_add_offset_array_payload(ddp_message_writer *writer, uint16_t capacity)
{
    if (!writer || capacity == 0)
        return NULL;
    // The 4-byte payload holds the array's 2-byte offset followed by zeros. This fails if a
    // payload was already reserved or the heap was already used.
    if (ddp_message_alloc_payload(writer, 4) != AUD_SUCCESS)
        return NULL;
    // Passing writer->payload as out_offset writes the array's offset at the start of the payload.
    return ddp_message_heap_add_offset_array(writer, writer->payload, capacity);
}

aud_error ddp_message_heap_add_array(ddp_message_writer *writer, ddp_heap_array *out, uint16_t count,
                                     uint16_t element_size)
{
    if (!writer || !out || count == 0 || element_size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    // The product is taken in size_t so it cannot wrap at 16 bits; anything over 0xFFFF is then
    // refused by writer_grow.
    size_t size = (size_t)count * element_size;
    uint8_t offset_bytes[2];
    uint8_t *data = heap_alloc(writer, offset_bytes, size, true);
    if (!data)
        return AUD_ERR_NOMEMORY;
    out->offset = ddp_read_be16(offset_bytes);
    out->count = count;
    out->element_size = element_size;
    // The reserved size is the padded block length. For example, 3 elements of 5 bytes give 15,
    // reserved as 16.
    out->reserved_size = (uint16_t)ddp_round4(size);
    out->data = data;
    return AUD_SUCCESS;
}
