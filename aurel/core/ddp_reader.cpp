// DDP readers: a received packet and its messages opened in place, every
// length and offset checked against the received bytes before it is used.

#include "ddp_internal.h"

#include <string.h>

// Reader

aud_error ddp_reader_init(ddp_reader *reader, const uint8_t *bytes, size_t length)
{
    // The reader stores its length as uint16_t, so more than 0xFFFF bytes is refused rather than
    // truncated.
    if (!reader || !bytes || length == 0 || length > 0xFFFF)
        return AUD_ERR_INVALIDPARAMETER;
    // The fixed header must be there, and the header it announces too:
    // everything after it is read relative to the header length.
    if (length < k_ddp_header_size)
        return AUD_ERR_INVALIDDATA;
    uint16_t hlen = ddp_header_length(bytes);
    // A header length beyond the received bytes would place the first message outside the buffer.
    if (hlen < k_ddp_header_size || hlen > length)
        return AUD_ERR_INVALIDDATA;
    reader->length = (uint16_t)length;
    // Only the pointer is kept, so the bytes must outlive this reader and every message opened
    // from it.
    reader->bytes = bytes;
    reader->header_word = ddp_read_be16(bytes + k_hdr_word);
    return AUD_SUCCESS;
}

aud_error ddp_reader_init_from_packet(ddp_reader *reader, const ddp_packet *packet)
{
    if (!reader || !packet || !packet->buffer)
        return AUD_ERR_INVALIDPARAMETER;
    // A packet with a buffer but no received bytes reports NOTINITIALISED instead of the
    // INVALIDPARAMETER that init gives a zero length.
    if (packet->length == 0)
        return AUD_ERR_NOTINITIALISED;
    return ddp_reader_init(reader, packet->buffer, packet->length);
}

uint8_t ddp_reader_get_flags(const ddp_reader *reader)
{
    // A null or unset reader yields 0, the same as a zero flags byte.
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
    return ddp_header_length(reader->bytes);
}

aud_error ddp_reader_read_word(const ddp_reader *reader, size_t offset, uint16_t out[2])
{
    if (!reader || !reader->bytes || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // Misalignment is a caller error; a word past the received bytes is a packet error.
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
    // Offset 0 means the first message, right after the header; only this path checks the version.
    if (offset == 0) {
        if (ddp_read_be16(reader->bytes + k_hdr_version) != k_ddp_version)
            return AUD_ERR_INVALIDDATA;
        next = ddp_header_length(reader->bytes);
    } else {
        if ((size_t)offset + k_ddp_message_header_size > reader->length)
            return AUD_ERR_INVALIDDATA;
        size_t length = ddp_read_be16(reader->bytes + offset + k_msg_length);
        // A message shorter than its own header would never move the walk.
        if (length < k_ddp_message_header_size)
            return AUD_ERR_INVALIDDATA;
        // Summed in size_t so offset plus length cannot wrap at 16 bits and slip under the end
        // check; once that check passes, next is below reader->length and fits the uint16_t
        // output.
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
    // Zeroed first, so after any failure the pointers are NULL and the lengths 0, which the
    // getters below answer with 0 or NULL.
    memset(out, 0, sizeof(*out));
    if (remaining < k_ddp_message_header_size)
        return AUD_ERR_INVALIDDATA;
    uint16_t length = ddp_read_be16(bytes + k_msg_length);
    uint16_t opcode = ddp_read_be16(bytes + k_msg_opcode);
    uint16_t subheader = ddp_read_be16(bytes + k_msg_subheader_length);
    uint16_t payload = ddp_read_be16(bytes + k_msg_payload_length);
    // Kept in size_t because the header plus two 16-bit lengths can exceed 0xFFFF. For example,
    // length 40 with subheader 4 and payload 8 leaves 28 minus the header size for the heap.
    size_t fixed = k_ddp_message_header_size + (size_t)subheader + payload;
    if (length % 4 != 0 || length > remaining || length < k_ddp_message_header_size || length < fixed)
        return AUD_ERR_INVALIDDATA;
    // Only the unaligned opcode may carry subheader or payload lengths that are not multiples of
    // 4.
    if ((subheader % 4 != 0 || payload % 4 != 0) && opcode != k_ddp_opcode_unaligned)
        return AUD_ERR_INVALIDDATA;
    out->length = length;
    out->opcode = opcode;
    out->subheader_length = subheader;
    out->payload_length = payload;
    out->heap_length = (uint16_t)(length - fixed);
    out->message = bytes;
    out->subheader = bytes + k_ddp_message_header_size;
    // A message without payload gets a NULL payload pointer, while subheader always points just
    // past the header, even at length 0.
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
        offset = ddp_header_length(reader->bytes);
    }
    if (offset % 4 != 0)
        return AUD_ERR_INVALIDPARAMETER;
    if (offset >= reader->length)
        return AUD_ERR_INVALIDDATA;
    // Passing only the bytes from offset to the end stops a message from running past the packet.
    aud_error result = ddp_message_open(out, reader->bytes + offset, reader->length - offset);
    if (result != AUD_SUCCESS)
        return result;
    // The reader copy lets the message answer its packet's kind, and it borrows the same bytes.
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
    // Re-running init checks the stored bytes again and refreshes header_word before the pointer
    // becomes an offset.
    aud_error result = ddp_reader_init(reader, reader->bytes, reader->length);
    if (result != AUD_SUCCESS)
        return result;
    if (message < reader->bytes || message >= reader->bytes + reader->length)
        return AUD_ERR_INVALIDPARAMETER;
    size_t offset = (size_t)(message - reader->bytes);
    // Pointers into the header are refused; the offset is below reader->length, so the uint16_t
    // cast holds it.
    if (offset < ddp_header_length(reader->bytes))
        return AUD_ERR_INVALIDPARAMETER;
    return ddp_reader_open_message(reader, out, (uint16_t)offset);
}

uint16_t ddp_message_get_request_id(const ddp_message *message)
{
    // A subheader that is too short yields 0, the same as a request id of 0.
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
    // This is bounded by the whole message, not the payload, so the body may run into the heap;
    // ddp_message_fixed_payload adds the payload-length bound.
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
    // Heap offsets count from the message start, and 0 means absent; without a payload every
    // offset gives NULL.
    if (!message || !message->message || offset == 0 || message->payload_length == 0)
        return NULL;
    size_t payload_start = k_ddp_message_header_size + (size_t)message->subheader_length;
    // The range must start at the payload or later and end inside the message: length 64 with
    // offset 60 and size 8 ends at 68, giving NULL.
    if (offset < payload_start || offset >= message->length || (size_t)offset + size > message->length)
        return NULL;
    return message->message + offset;
}

const char *ddp_message_heap_get_string(const ddp_message *message, uint16_t offset)
{
    const uint8_t *start = ddp_message_heap_get(message, offset, 1);
    if (!start)
        return NULL;
    // A string without a NUL before the message ends is refused.
    if (!memchr(start, 0, message->length - offset))
        return NULL;
    return (const char *)start;
}

aud_error ddp_message_array_view(const ddp_message *message, ddp_array_view *out, uint16_t offset, uint16_t count,
                                 uint16_t element_size)
{
    if (!message || !out || offset == 0 || count == 0 || element_size == 0 || offset % 4 != 0)
        return AUD_ERR_INVALIDPARAMETER;
    // Formed in size_t, so two 16-bit values cannot wrap: count 3 of 12-byte elements needs 36
    // bytes from offset inside the message.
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
    // For a view from ddp_message_array_view, each index below count stays inside the checked
    // bytes; index 2 of 12-byte elements is data + 24.
    return view->data + (size_t)index * view->element_size;
}
