// Millau hello/keepalive and update message bodies.

#include "millau_messages.h"

#include <string.h>

namespace {

// Hello payload offsets (both directions).
const size_t k_hello_present = 0;
const size_t k_hello_version = 4;
const size_t k_hello_flags = 8;
const size_t k_hello_component_id = 12;
const size_t k_hello_count = 14;
const size_t k_hello_name = 16;         // request: heap offset of the name
const size_t k_hello_extra_value = 16;  // response
// Header, request sub-header and the 20-byte payload.
const size_t k_hello_min_message = 32;
// A response shorter than this is refused before its status is read, and a successful hello
// response must also reach k_hello_min_message before its body is read.
const size_t k_response_min_message = 12;

// Update payload offsets.
const size_t k_update_present = 0;
// Fixed byte offsets inside the update payload, counted from its start after the message header
// and sub-header; the ids are 8 or 16 bytes wide, as the two size constants below give.
const size_t k_update_component_id = 4;
const size_t k_update_state = 6;
const size_t k_update_generation = 8;
const size_t k_update_local_access = 12;
const size_t k_update_further_access = 13;
const size_t k_update_remote_access = 14;
const size_t k_update_flags = 16;
const size_t k_update_flags_mask = 20;
const size_t k_update_interface_policy = 24;
const size_t k_update_interface_policy_mask = 28;
const size_t k_update_further_value = 32;
const size_t k_update_further_mask = 36;
const size_t k_update_local_id = 40;
const size_t k_update_remote_id = 48;
const size_t k_update_domain_id = 56;
const size_t k_update_flag_byte = 72;
const size_t k_update_further_byte = 73;
const size_t k_update_short_value = 74;
const size_t k_update_domain_name = 76;
const size_t k_update_peer_group_id = 80;
// Minimum message lengths for an update request, without and with the domain name bit; each field
// is still bounds-checked on its own when read.
const size_t k_update_min_message = 88;
const size_t k_update_min_message_with_name = 90;
// On the wire, the flag byte carries flag_byte's bit 0x1 plus 0x2 when further_byte is nonzero;
// the reader keeps only bit 0x1.
const uint8_t k_update_flag_byte_bit = 0x1;
const uint8_t k_update_further_byte_set = 0x2;
const size_t k_id64_size = 8;
const size_t k_id128_size = 16;

// A request message being written, with what is needed to take it back out
// of the packet again.
struct request_message {
    ddp_packet *packet;
    ddp_message_writer writer;
    // The packet's length before the request was started, restored on undo.
    uint16_t saved_length;
    // The header flag byte before the request, restored with the length so the header reads as it
    // did before.
    uint8_t saved_flags;
};

// Must run before anything is written. It records the packet's length and header flags, using 0
// for flags when there is no buffer, and then starts a request with payload_size bytes of payload.
aud_error start_request(ddp_packet *packet, uint16_t opcode, uint16_t request_id, size_t payload_size,
                        request_message *out)
{
    out->packet = packet;
    out->saved_length = packet->length;
    out->saved_flags = packet->buffer ? packet->buffer[k_ddp_header_flags_offset] : 0;
    return ddp_message_init_request_with_payload(packet, &out->writer, opcode, request_id, payload_size);
}

// A heap string at out_offset; when it does not fit, the whole message is
// taken back so that no half-written request is sent.
aud_error add_string_or_undo(request_message *request, uint8_t *out_offset, const char *text)
{
    if (ddp_message_heap_add_string(&request->writer, out_offset, text))
        return AUD_SUCCESS;
    // Restoring length and flags drops the whole request, including payload fields already
    // written.
    request->packet->length = request->saved_length;
    request->packet->buffer[k_ddp_header_flags_offset] = request->saved_flags;
    return AUD_ERR_NOMEMORY;
}

// The fields hello requests and responses share: present flags, version,
// hello flags and component id.
template <typename Hello>
void write_hello_common(uint8_t *body, uint32_t present, const Hello *hello)
{
    // The version written is always k_millau_hello_version, and read_hello_common never reads it
    // back.
    uint32_t flags =
        (hello->custom ? MILLAU_HELLO_FLAG_CUSTOM : 0) | (hello->keepalive ? MILLAU_HELLO_FLAG_KEEPALIVE : 0);
    ddp_write_be32(body + k_hello_present, present);
    ddp_write_be32(body + k_hello_version, k_millau_hello_version);
    ddp_write_be32(body + k_hello_flags, flags);
    ddp_write_be16(body + k_hello_component_id, hello->component_id);
}

// The whole output is zeroed first, so fields the present bits leave out read as 0 or null.
template <typename Hello>
void read_hello_common(const uint8_t *body, Hello *out)
{
    memset(out, 0, sizeof(*out));
    out->present = ddp_read_be32(body + k_hello_present);
    uint32_t flags = ddp_read_be32(body + k_hello_flags);
    out->custom = (flags & MILLAU_HELLO_FLAG_CUSTOM) != 0;
    out->keepalive = (flags & MILLAU_HELLO_FLAG_KEEPALIVE) != 0;
    out->component_id = ddp_read_be16(body + k_hello_component_id);
}

}  // namespace

// ---------------------------------------------------------------------------
// Hello

aud_error millau_msg_add_hello_request(ddp_packet *packet, uint16_t request_id, const millau_hello_request *hello)
{
    // Writes a hello request. Its present bits say whether an id count follows (custom clients
    // only) and whether a name is in the message heap. An overlong name is refused before anything
    // is written, and a name that does not fit in the packet undoes the whole request.
    if (!packet || !hello)
        return AUD_ERR_INVALIDPARAMETER;
    if (hello->name && strlen(hello->name) > k_millau_hello_name_max)
        return AUD_ERR_INVALIDPARAMETER;
    request_message request;
    aud_error result =
        start_request(packet, k_millau_opcode_hello, request_id, k_millau_hello_payload_size, &request);
    if (result != AUD_SUCCESS)
        return result;
    uint8_t *body = request.writer.payload;
    uint32_t present = (hello->custom ? MILLAU_HELLO_REQUEST_HAS_ID_COUNT : 0) |
                       (hello->name ? MILLAU_HELLO_REQUEST_HAS_NAME : 0);
    write_hello_common(body, present, hello);
    if (hello->custom)
        ddp_write_be16(body + k_hello_count, hello->id_count);
    // The name is added last because a failure there takes back the entire request.
    if (hello->name)
        return add_string_or_undo(&request, body + k_hello_name, hello->name);
    return AUD_SUCCESS;
}

aud_error millau_msg_read_hello_request(const ddp_message *message, uint16_t *out_request_id,
                                        millau_hello_request *out)
{
    // Reads a hello request. A custom sender must include the id count. A name offset of 0 counts
    // as no name, while a nonzero offset must give a heap string within the length limit.
    if (!message || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (message->opcode != k_millau_opcode_hello || message->length < k_hello_min_message)
        return AUD_ERR_INVALIDDATA;
    // A null body from ddp_message_body is refused as invalid data.
    const uint8_t *body = ddp_message_body(message, k_millau_hello_payload_size);
    if (!body)
        return AUD_ERR_INVALIDDATA;
    read_hello_common(body, out);
    if (out->present & MILLAU_HELLO_REQUEST_HAS_ID_COUNT)
        out->id_count = ddp_read_be16(body + k_hello_count);
    else if (out->custom)
        return AUD_ERR_INVALIDDATA;
    if (out->present & MILLAU_HELLO_REQUEST_HAS_NAME) {
        uint16_t offset = ddp_read_be16(body + k_hello_name);
        if (offset) {
            out->name = ddp_message_heap_get_string(message, offset);
            if (!out->name || strlen(out->name) > k_millau_hello_name_max)
                return AUD_ERR_INVALIDDATA;
        }
    }
    if (out_request_id)
        *out_request_id = ddp_message_get_request_id(message);
    return AUD_SUCCESS;
}

aud_error millau_msg_add_hello_response(ddp_packet *packet, uint16_t request_id, uint16_t status,
                                        const millau_hello_response *hello)
{
    // With a nonzero status, hello may be null and nothing is written into the payload after the
    // writer is set up.
    if (!packet || (status == 0 && !hello))
        return AUD_ERR_INVALIDPARAMETER;
    // A granted id of 0 would leave the client without an address.
    if (status == 0 && hello->component_id == 0)
        return AUD_ERR_INVALIDDATA;
    ddp_message_writer writer;
    aud_error result = ddp_message_init_response_with_payload(packet, &writer, k_millau_opcode_hello, request_id,
                                                              status, k_millau_hello_payload_size);
    if (result != AUD_SUCCESS || status != 0)
        return result;
    uint8_t *body = writer.payload;
    // Only the two response present bits are kept, so any other bits in hello->present are dropped
    // from the wire.
    uint32_t present = hello->present &
                       (MILLAU_HELLO_RESPONSE_HAS_GRANTED_COUNT | MILLAU_HELLO_RESPONSE_HAS_EXTRA_VALUE);
    write_hello_common(body, present, hello);
    if (present & MILLAU_HELLO_RESPONSE_HAS_GRANTED_COUNT)
        ddp_write_be16(body + k_hello_count, hello->granted_count);
    if (present & MILLAU_HELLO_RESPONSE_HAS_EXTRA_VALUE)
        ddp_write_be16(body + k_hello_extra_value, hello->extra_value);
    return AUD_SUCCESS;
}

aud_error millau_msg_read_hello_response(const ddp_message *message, uint16_t *out_request_id,
                                         uint16_t *out_status, millau_hello_response *out)
{
    // Reads a hello response. The body is read only for status 0 with a non-null out. An error
    // status needs only the response minimum length, while a success must reach
    // k_hello_min_message. The request id and status are returned whenever their pointers are
    // given.
    if (!message)
        return AUD_ERR_INVALIDPARAMETER;
    if (message->opcode != k_millau_opcode_hello || message->length < k_response_min_message)
        return AUD_ERR_INVALIDDATA;
    uint16_t status = ddp_message_get_status(message);
    if (status == 0 && out) {
        const uint8_t *body =
            message->length >= k_hello_min_message ? ddp_message_body(message, k_millau_hello_payload_size) : NULL;
        if (!body)
            return AUD_ERR_INVALIDDATA;
        read_hello_common(body, out);
        if (out->present & MILLAU_HELLO_RESPONSE_HAS_GRANTED_COUNT)
            out->granted_count = ddp_read_be16(body + k_hello_count);
        if (out->present & MILLAU_HELLO_RESPONSE_HAS_EXTRA_VALUE)
            out->extra_value = ddp_read_be16(body + k_hello_extra_value);
    }
    if (out_request_id)
        *out_request_id = ddp_message_get_request_id(message);
    if (out_status)
        *out_status = status;
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Update

aud_error millau_msg_add_update_request(ddp_packet *packet, uint16_t request_id, const millau_update *update)
{
    // Writes an update request. Flags, state and local id are always marked present, even when
    // local_id is null and its bytes are left as the writer set them. Every other field is marked
    // only when given: a nonzero generation, interface mask or further mask, a non-null pointer,
    // or a set present flag.
    if (!packet || !update)
        return AUD_ERR_INVALIDPARAMETER;
    // The domain name length is checked before the request is started, so a refusal leaves the
    // packet untouched.
    if (update->domain_name && strlen(update->domain_name) > k_millau_update_domain_name_max)
        return AUD_ERR_INVALIDDATA;
    request_message request;
    aud_error result =
        start_request(packet, k_millau_opcode_update, request_id, k_millau_update_payload_size, &request);
    if (result != AUD_SUCCESS)
        return result;
    uint8_t *body = request.writer.payload;
    uint32_t present = MILLAU_UPDATE_HAS_FLAGS | MILLAU_UPDATE_HAS_STATE | MILLAU_UPDATE_HAS_LOCAL_ID;

    ddp_write_be16(body + k_update_component_id, update->component_id);
    body[k_update_state] = update->state;
    if (update->generation) {
        present |= MILLAU_UPDATE_HAS_GENERATION;
        ddp_write_be32(body + k_update_generation, update->generation);
    }
    if (update->access_present) {
        present |= MILLAU_UPDATE_HAS_LOCAL_ACCESS | MILLAU_UPDATE_HAS_FURTHER_ACCESS | MILLAU_UPDATE_HAS_REMOTE_ACCESS;
        body[k_update_local_access] = update->local_access_policy;
        body[k_update_further_access] = update->further_access;
        body[k_update_remote_access] = update->remote_access_level;
    }
    ddp_write_be32(body + k_update_flags, update->update_flags);
    ddp_write_be32(body + k_update_flags_mask, update->update_flags_mask);
    if (update->interface_policy_mask) {
        present |= MILLAU_UPDATE_HAS_INTERFACE_POLICY;
        ddp_write_be32(body + k_update_interface_policy, update->interface_policy);
        ddp_write_be32(body + k_update_interface_policy_mask, update->interface_policy_mask);
    }
    if (update->further_mask) {
        present |= MILLAU_UPDATE_HAS_FURTHER_VALUE;
        ddp_write_be32(body + k_update_further_value, update->further_value);
        ddp_write_be32(body + k_update_further_mask, update->further_mask);
    }
    if (update->local_id)
        memcpy(body + k_update_local_id, update->local_id, k_id64_size);
    if (update->remote_id) {
        present |= MILLAU_UPDATE_HAS_REMOTE_ID;
        memcpy(body + k_update_remote_id, update->remote_id, k_id64_size);
    }
    if (update->domain_id) {
        present |= MILLAU_UPDATE_HAS_DOMAIN_ID;
        memcpy(body + k_update_domain_id, update->domain_id, k_id128_size);
    }
    if (update->flag_bytes_present) {
        present |= MILLAU_UPDATE_HAS_FLAG_BYTES;
        // For example, flag_byte 3 and further_byte 7 give (3 & 0x1) | 0x2 = 0x3.
        body[k_update_flag_byte] = (uint8_t)((update->flag_byte & k_update_flag_byte_bit) |
                                             (update->further_byte ? k_update_further_byte_set : 0));
        body[k_update_further_byte] = update->further_byte;
    }
    if (update->short_value_present) {
        present |= MILLAU_UPDATE_HAS_SHORT_VALUE;
        ddp_write_be16(body + k_update_short_value, update->short_value);
    }
    if (update->peer_group_id) {
        present |= MILLAU_UPDATE_HAS_PEER_GROUP_ID;
        memcpy(body + k_update_peer_group_id, update->peer_group_id, k_id128_size);
    }
    if (update->domain_name) {
        present |= MILLAU_UPDATE_HAS_DOMAIN_NAME;
        result = add_string_or_undo(&request, body + k_update_domain_name, update->domain_name);
        if (result != AUD_SUCCESS)
            return result;
    }
    // The present word is written only after every field, including the domain name, has been
    // added.
    ddp_write_be32(body + k_update_present, present);
    return AUD_SUCCESS;
}

namespace {

// Bounded field access of a received update: every field must lie inside
// the message, however short the sender made it.
struct update_fields {
    const ddp_message *message;
    size_t start;  // of the fixed payload, from the message
    bool ok;

    // Returns size bytes at offset in the fixed payload, or returns null and clears ok when they
    // would run past the message's end. For example, if start is 8, a 16-byte field at offset 80
    // needs a message of at least 104 bytes.
    const uint8_t *at(size_t offset, size_t size)
    {
        if (start + offset + size > message->length) {
            ok = false;
            return NULL;
        }
        return message->message + start + offset;
    }
    // An out-of-range read yields 0 but leaves ok false, so the caller's final check still fails
    // the read.
    uint8_t u8(size_t offset)
    {
        const uint8_t *p = at(offset, 1);
        return p ? *p : 0;
    }
    uint16_t u16(size_t offset)
    {
        const uint8_t *p = at(offset, 2);
        return p ? ddp_read_be16(p) : 0;
    }
    uint32_t u32(size_t offset)
    {
        const uint8_t *p = at(offset, 4);
        return p ? ddp_read_be32(p) : 0;
    }
};

}  // namespace

// Reads an update request into out, whose id pointers point into the message itself. Each field is
// read only when its present bit is set. A field outside the message fails the read once all
// fields have been tried, not at the first one.
aud_error millau_msg_read_update_request(const ddp_message *message, uint16_t *out_request_id, millau_update *out)
{
    if (!message || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (message->opcode != k_millau_opcode_update || message->length < k_update_min_message)
        return AUD_ERR_INVALIDDATA;
    // start skips the message header and its sub-header, so payload offsets count from the
    // payload's first byte.
    update_fields f = {message, k_ddp_message_header_size + (size_t)message->subheader_length, true};
    memset(out, 0, sizeof(*out));
    // The present word must itself be in bounds before it decides what else is read.
    uint32_t present = f.u32(k_update_present);
    if (!f.ok)
        return AUD_ERR_INVALIDDATA;
    if ((present & MILLAU_UPDATE_HAS_DOMAIN_NAME) && message->length < k_update_min_message_with_name)
        return AUD_ERR_INVALIDDATA;
    out->present = present;
    out->component_id = f.u16(k_update_component_id);
    if (present & MILLAU_UPDATE_HAS_STATE)
        out->state = f.u8(k_update_state);
    if (present & MILLAU_UPDATE_HAS_GENERATION)
        out->generation = f.u32(k_update_generation);
    // access_present is set when any of the three access fields is present.
    if (present & (MILLAU_UPDATE_HAS_LOCAL_ACCESS | MILLAU_UPDATE_HAS_FURTHER_ACCESS | MILLAU_UPDATE_HAS_REMOTE_ACCESS))
        out->access_present = true;
    if (present & MILLAU_UPDATE_HAS_LOCAL_ACCESS)
        out->local_access_policy = f.u8(k_update_local_access);
    if (present & MILLAU_UPDATE_HAS_FURTHER_ACCESS)
        out->further_access = f.u8(k_update_further_access);
    if (present & MILLAU_UPDATE_HAS_REMOTE_ACCESS)
        out->remote_access_level = f.u8(k_update_remote_access);
    if (present & MILLAU_UPDATE_HAS_FLAGS) {
        out->update_flags = f.u32(k_update_flags);
        out->update_flags_mask = f.u32(k_update_flags_mask);
    }
    if (present & MILLAU_UPDATE_HAS_INTERFACE_POLICY) {
        out->interface_policy = f.u32(k_update_interface_policy);
        out->interface_policy_mask = f.u32(k_update_interface_policy_mask);
    }
    if (present & MILLAU_UPDATE_HAS_FURTHER_VALUE) {
        out->further_value = f.u32(k_update_further_value);
        out->further_mask = f.u32(k_update_further_mask);
    }
    if (present & MILLAU_UPDATE_HAS_LOCAL_ID)
        out->local_id = f.at(k_update_local_id, k_id64_size);
    if (present & MILLAU_UPDATE_HAS_REMOTE_ID)
        out->remote_id = f.at(k_update_remote_id, k_id64_size);
    if (present & MILLAU_UPDATE_HAS_DOMAIN_ID)
        out->domain_id = f.at(k_update_domain_id, k_id128_size);
    if (present & MILLAU_UPDATE_HAS_FLAG_BYTES) {
        out->flag_bytes_present = true;
        // Only bit 0x1 is kept, which drops the further-byte bit the writer adds.
        out->flag_byte = f.u8(k_update_flag_byte) & k_update_flag_byte_bit;
        out->further_byte = f.u8(k_update_further_byte);
    }
    if (present & MILLAU_UPDATE_HAS_SHORT_VALUE) {
        out->short_value_present = true;
        out->short_value = f.u16(k_update_short_value);
    }
    if (present & MILLAU_UPDATE_HAS_DOMAIN_NAME) {
        uint16_t offset = f.u16(k_update_domain_name);
        // The offset is used only if it was in bounds. An offset of 0 leaves domain_name null,
        // which the update handler compares as empty.
        if (f.ok && offset) {
            out->domain_name = ddp_message_heap_get_string(message, offset);
            if (!out->domain_name)
                return AUD_ERR_INVALIDDATA;
        }
    }
    if (present & MILLAU_UPDATE_HAS_PEER_GROUP_ID)
        out->peer_group_id = f.at(k_update_peer_group_id, k_id128_size);
    if (!f.ok)
        return AUD_ERR_INVALIDDATA;
    if (out_request_id)
        *out_request_id = ddp_message_get_request_id(message);
    return AUD_SUCCESS;
}

// An update response carries only its header and status, with a payload size of 0.
aud_error millau_msg_add_update_response(ddp_packet *packet, uint16_t request_id, uint16_t status)
{
    if (!packet)
        return AUD_ERR_INVALIDPARAMETER;
    ddp_message_writer writer;
    return ddp_message_init_response_with_payload(packet, &writer, k_millau_opcode_update, request_id, status, 0);
}

aud_error millau_msg_read_update_response(const ddp_message *message, uint16_t *out_request_id,
                                          uint16_t *out_status)
{
    // Reads back only the request id and status; an update response has no payload fields.
    if (!message)
        return AUD_ERR_INVALIDPARAMETER;
    if (message->opcode != k_millau_opcode_update || message->length < k_response_min_message)
        return AUD_ERR_INVALIDDATA;
    if (out_request_id)
        *out_request_id = ddp_message_get_request_id(message);
    if (out_status)
        *out_status = ddp_message_get_status(message);
    return AUD_SUCCESS;
}
