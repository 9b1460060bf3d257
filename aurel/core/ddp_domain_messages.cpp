// Domain policy and peer group id message bodies.

#include "ddp_domain_messages.h"

#include <string.h>

namespace {

// Field offsets from the start of the fixed payload.
const size_t k_policy_present = 0;
// The policy body is a BE32 present word at 0, the 16-byte domain id at 4, BE32 domain_policy at
// 20 and BE32 access mask at 24, 28 bytes in all; the register body uses only the first 20
// (present word and domain id).
const size_t k_policy_domain_id = 4;
const size_t k_policy_domain_policy = 20;
const size_t k_policy_access_mask = 24;

// The peer group id body is a BE32 present word and then the 16-byte id, 20 bytes, and only bit 0
// of the present word is used.
const size_t k_peer_group_present = 0;
const size_t k_peer_group_id = 4;
const uint32_t k_peer_group_has_id = 0x1;
// Header, request sub-header and the 20-byte payload.
const size_t k_peer_group_min_message = 32;
// A response has the message header and sub-header and no payload, 12 bytes, so this is the least
// a peer group id response can be.
const size_t k_response_min_message = 12;

// The flags body is 12 bytes: BE32 present word, three single bytes at 4 to 6, byte 7 unused,
// marker at 8, boolean at 9 and a BE16 value at 10 and 11.
const size_t k_flags_present = 0;
const size_t k_flags_first = 4;
const size_t k_flags_second = 5;
const size_t k_flags_third = 6;
const size_t k_flags_marker = 8;
const size_t k_flags_boolean = 9;
const size_t k_flags_value = 10;
const uint8_t k_flags_marker_value = 1;

}  // namespace

// Reserves the 20-byte register payload in the started message. Only a given domain_id sets the
// present bit and copies the 16 bytes. With a NULL domain_id nothing is written into the reserved
// payload.
aud_error aurel_domain_msg_add_policy_register_body(ddp_message_writer *writer, const uint8_t domain_id[16])
{
    if (!writer)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error result = ddp_message_alloc_payload(writer, k_aurel_domain_policy_register_payload_size);
    if (result != AUD_SUCCESS)
        return result;
    if (domain_id) {
        ddp_write_be32(writer->payload + k_policy_present, AUREL_DOMAIN_POLICY_HAS_DOMAIN_ID);
        memcpy(writer->payload + k_policy_domain_id, domain_id, k_aurel_domain_id_size);
    }
    return AUD_SUCCESS;
}

// Both register and deregister bodies are read here. The present word is masked to the domain-id
// bit alone, so a received 0x7 reads back as 0x1. The memset makes an absent id read as 16 zero
// bytes.
aud_error aurel_domain_msg_read_policy_register_body(const ddp_message *message, aurel_domain_policy *out)
{
    if (!message || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (message->opcode != k_aurel_domain_opcode_policy_register &&
        message->opcode != k_aurel_domain_opcode_policy_deregister)
        return AUD_ERR_INVALIDDATA;
    const uint8_t *body = ddp_message_fixed_payload(message, k_aurel_domain_policy_register_payload_size);
    if (!body)
        return AUD_ERR_INVALIDDATA;
    memset(out, 0, sizeof(*out));
    out->present = ddp_read_be32(body + k_policy_present) & AUREL_DOMAIN_POLICY_HAS_DOMAIN_ID;
    if (out->present)
        memcpy(out->domain_id, body + k_policy_domain_id, k_aurel_domain_id_size);
    return AUD_SUCCESS;
}

// Present bits outside the three known ones are dropped before writing, so present 0xFF is sent as
// 0x7. Each value is masked to its meaningful bits: a domain_policy of 0x1F goes out as 0xF, and
// the top three bits of the access mask are cleared. Fields whose bit is clear are not touched.
aud_error aurel_domain_msg_add_policy_body(ddp_message_writer *writer, const aurel_domain_policy *policy)
{
    if (!writer || !policy)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error result = ddp_message_alloc_payload(writer, k_aurel_domain_policy_payload_size);
    if (result != AUD_SUCCESS)
        return result;
    uint8_t *body = writer->payload;
    uint32_t present = policy->present &
                       (AUREL_DOMAIN_POLICY_HAS_DOMAIN_ID | AUREL_DOMAIN_POLICY_HAS_DOMAIN_POLICY |
                        AUREL_DOMAIN_POLICY_HAS_ACCESS_MASK);
    ddp_write_be32(body + k_policy_present, present);
    if (present & AUREL_DOMAIN_POLICY_HAS_DOMAIN_ID)
        memcpy(body + k_policy_domain_id, policy->domain_id, k_aurel_domain_id_size);
    if (present & AUREL_DOMAIN_POLICY_HAS_DOMAIN_POLICY)
        ddp_write_be32(body + k_policy_domain_policy, policy->domain_policy & k_aurel_domain_policy_mask);
    if (present & AUREL_DOMAIN_POLICY_HAS_ACCESS_MASK)
        ddp_write_be32(body + k_policy_access_mask, policy->access_mask & k_aurel_domain_access_mask_bits);
    return AUD_SUCCESS;
}

// Accepts 0x2033 (the response) and 0x2035 but not deregister. Unlike the register reader, the
// present word is kept as received. Each value is masked the same way the writer masks it, and
// fields without their bit stay zero from the memset.
aud_error aurel_domain_msg_read_policy_body(const ddp_message *message, aurel_domain_policy *out)
{
    if (!message || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (message->opcode != k_aurel_domain_opcode_policy_register &&
        message->opcode != k_aurel_domain_opcode_policy_update)
        return AUD_ERR_INVALIDDATA;
    const uint8_t *body = ddp_message_fixed_payload(message, k_aurel_domain_policy_payload_size);
    if (!body)
        return AUD_ERR_INVALIDDATA;
    memset(out, 0, sizeof(*out));
    out->present = ddp_read_be32(body + k_policy_present);
    if (out->present & AUREL_DOMAIN_POLICY_HAS_DOMAIN_ID)
        memcpy(out->domain_id, body + k_policy_domain_id, k_aurel_domain_id_size);
    if (out->present & AUREL_DOMAIN_POLICY_HAS_DOMAIN_POLICY)
        out->domain_policy = ddp_read_be32(body + k_policy_domain_policy) & k_aurel_domain_policy_mask;
    if (out->present & AUREL_DOMAIN_POLICY_HAS_ACCESS_MASK)
        out->access_mask = ddp_read_be32(body + k_policy_access_mask) & k_aurel_domain_access_mask_bits;
    return AUD_SUCCESS;
}

// Starts the message with the opcode and request id and reserves the 20-byte payload in one call.
// A NULL id leaves the payload as the init call left it, with the present bit unset by this code.
aud_error aurel_domain_msg_add_peer_group_id_request(ddp_packet *packet, uint16_t request_id,
                                                     const uint8_t peer_group_id[16])
{
    if (!packet)
        return AUD_ERR_INVALIDPARAMETER;
    ddp_message_writer writer;
    aud_error result = ddp_message_init_request_with_payload(packet, &writer, k_aurel_domain_opcode_peer_group_id,
                                                             request_id, k_aurel_domain_peer_group_id_payload_size);
    if (result != AUD_SUCCESS)
        return result;
    if (peer_group_id) {
        ddp_write_be32(writer.payload + k_peer_group_present, k_peer_group_has_id);
        memcpy(writer.payload + k_peer_group_id, peer_group_id, k_aurel_domain_id_size);
    }
    return AUD_SUCCESS;
}

// The length check comes first, so a message shorter than header, sub-header and 20 bytes is
// rejected before any body read. Every out pointer is optional, and out_id points into the
// message, so it is valid only while the message is.
aud_error aurel_domain_msg_read_peer_group_id_request(const ddp_message *message, uint16_t *out_request_id,
                                                      uint32_t *out_present, const uint8_t **out_id)
{
    if (!message)
        return AUD_ERR_INVALIDPARAMETER;
    if (message->opcode != k_aurel_domain_opcode_peer_group_id || message->length < k_peer_group_min_message)
        return AUD_ERR_INVALIDDATA;
    // Read where the payload starts, which a longer sub-header moves on.
    const uint8_t *body = ddp_message_body(message, k_aurel_domain_peer_group_id_payload_size);
    if (!body)
        return AUD_ERR_INVALIDDATA;
    uint32_t present = ddp_read_be32(body + k_peer_group_present);
    if (out_request_id)
        *out_request_id = ddp_message_get_request_id(message);
    if (out_present)
        *out_present = present;
    if (out_id)
        *out_id = (present & k_peer_group_has_id) ? body + k_peer_group_id : NULL;
    return AUD_SUCCESS;
}

// The response has only the status in its header and a zero-byte payload.
aud_error aurel_domain_msg_add_peer_group_id_response(ddp_packet *packet, uint16_t request_id, uint16_t status)
{
    if (!packet)
        return AUD_ERR_INVALIDPARAMETER;
    ddp_message_writer writer;
    return ddp_message_init_response_with_payload(packet, &writer, k_aurel_domain_opcode_peer_group_id, request_id,
                                                  status, 0);
}

// Only the opcode and the 12-byte minimum are checked; request id and status come from the header,
// each written only when its pointer is given.
aud_error aurel_domain_msg_read_peer_group_id_response(const ddp_message *message, uint16_t *out_request_id,
                                                       uint16_t *out_status)
{
    if (!message)
        return AUD_ERR_INVALIDPARAMETER;
    if (message->opcode != k_aurel_domain_opcode_peer_group_id || message->length < k_response_min_message)
        return AUD_ERR_INVALIDDATA;
    if (out_request_id)
        *out_request_id = ddp_message_get_request_id(message);
    if (out_status)
        *out_status = ddp_message_get_status(message);
    return AUD_SUCCESS;
}

// A present word of 32 or more is rejected, so only the five known bits can be set; 0x20 fails and
// 0x1F writes every field. Setting the boolean bit writes the marker byte too, and the boolean is
// stored as exactly 1 or 0.
aud_error aurel_domain_msg_add_flags_body(ddp_message_writer *writer, const aurel_domain_flags *flags)
{
    if (!writer || !flags || flags->present >= k_aurel_domain_flags_present_limit)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error result = ddp_message_alloc_payload(writer, k_aurel_domain_flags_payload_size);
    if (result != AUD_SUCCESS)
        return result;
    uint8_t *body = writer->payload;
    ddp_write_be32(body + k_flags_present, flags->present);
    if (flags->present & AUREL_DOMAIN_FLAGS_HAS_FIRST)
        body[k_flags_first] = flags->first;
    if (flags->present & AUREL_DOMAIN_FLAGS_HAS_SECOND)
        body[k_flags_second] = flags->second;
    if (flags->present & AUREL_DOMAIN_FLAGS_HAS_THIRD)
        body[k_flags_third] = flags->third;
    if (flags->present & AUREL_DOMAIN_FLAGS_HAS_BOOLEAN) {
        body[k_flags_marker] = k_flags_marker_value;
        body[k_flags_boolean] = flags->boolean ? 1 : 0;
    }
    if (flags->present & AUREL_DOMAIN_FLAGS_HAS_VALUE)
        ddp_write_be16(body + k_flags_value, flags->value);
    return AUD_SUCCESS;
}

// There is no opcode check, and the marker byte is not checked. Any non-zero boolean byte reads as
// true. Unknown present bits below or above 0x1F are kept in out->present but fill no field.
aud_error aurel_domain_msg_read_flags_body(const ddp_message *message, aurel_domain_flags *out)
{
    if (!message || !out)
        return AUD_ERR_INVALIDPARAMETER;
    const uint8_t *body = ddp_message_fixed_payload(message, k_aurel_domain_flags_payload_size);
    if (!body)
        return AUD_ERR_INVALIDDATA;
    memset(out, 0, sizeof(*out));
    out->present = ddp_read_be32(body + k_flags_present);
    if (out->present & AUREL_DOMAIN_FLAGS_HAS_FIRST)
        out->first = body[k_flags_first];
    if (out->present & AUREL_DOMAIN_FLAGS_HAS_SECOND)
        out->second = body[k_flags_second];
    if (out->present & AUREL_DOMAIN_FLAGS_HAS_THIRD)
        out->third = body[k_flags_third];
    if (out->present & AUREL_DOMAIN_FLAGS_HAS_BOOLEAN)
        out->boolean = body[k_flags_boolean] != 0;
    if (out->present & AUREL_DOMAIN_FLAGS_HAS_VALUE)
        out->value = ddp_read_be16(body + k_flags_value);
    return AUD_SUCCESS;
}
