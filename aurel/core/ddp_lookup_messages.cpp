// DDM device and SDP lookup message bodies.

#include "ddp_lookup_messages.h"

#include <string.h>

#include "ddp_ddm_messages.h"
#include "ddp_internal.h"

// These type names are written into the service entries of a device record and compared with
// strcmp when entries are read back; k_service_slots refers to each one by address.
const char *const k_ddm_service_arc = "_netaudio-arc._udp";
const char *const k_ddm_service_cmc = "_netaudio-cmc._udp";
const char *const k_ddm_service_via = "_netaudio-via._tcp";

namespace {

// Device ids travel as 8 raw bytes on the message heap, reached through a BE16 offset in the fixed
// fields.
const size_t k_id64_size = 8;
// The longest accepted name, since one byte of each k_ddm_name_size field is kept for the
// terminating NUL.
const size_t k_name_max = k_ddm_name_size - 1;

// Device lookup request payload.
const size_t k_lookup_domain_id = 0;
// The lookup id is a BE32 at 16..20. Bytes 20..22 are not written by this code, and the BE16 field
// flags follow at 22.
const size_t k_lookup_lookup_id = 16;
// The field flags choose which of the name, id and value fields carry meaning; the readers look
// only at flagged fields.
const size_t k_lookup_field_flags = 22;
// Name and id are BE16 heap offsets at 24 and 26, not inline data.
const size_t k_lookup_name = 24;
const size_t k_lookup_id = 26;
// The value is an inline BE16 at 30..32, beyond the 28-byte minimum. A request without BY_VALUE
// may therefore be only 28 bytes long, and only a flagged value makes the reader ask for the full
// payload.
const size_t k_lookup_value = 30;
// The payload without, and with, the value.
const size_t k_lookup_min_payload = 28;

// SDP lookup request payload.
const size_t k_sdp_lookup_kind = 24;
// The kind at 24..26 is the last field, so 26 bytes covers the shared head plus the kind.
const size_t k_sdp_lookup_min_payload = 26;
// The kind travels as 0 on the wire.
const uint16_t k_sdp_lookup_kind_on_wire = 0;

// Lookup update payload (both kinds).
const size_t k_update_domain_id = 0;
// Update payload: domain id at 0..16, BE32 lookup id at 16..20, BE16 flags at 20..22, and the BE16
// heap offset of the record at 22..24.
const size_t k_update_lookup_id = 16;
const size_t k_update_flags = 20;
const size_t k_update_record = 22;

// Device record: {name, flags, details, services}.
const size_t k_record_size = 8;
// Name, details and services are BE16 heap offsets, where 0 means absent; the flags at 2 say
// whether details and services should be followed.
const size_t k_record_name = 0;
const size_t k_record_flags = 2;
const size_t k_record_details = 4;
const size_t k_record_services = 6;
const uint16_t k_record_has_details = 0x1;
const uint16_t k_record_has_services = 0x2;

// Details block.
const size_t k_details_size = 20;
// The 20-byte block holds flags, a second-name offset, two id offsets and an address offset at
// 8..10, then one kind byte at 11 and BE32 values at 12..16 and 16..20. Byte 10 is not written
// here.
const size_t k_details_flags = 0;
const size_t k_details_second_name = 2;
const size_t k_details_first_id = 4;
const size_t k_details_second_id = 6;
const size_t k_details_address = 8;
const size_t k_details_address_kind = 11;
const size_t k_details_value_a = 12;
const size_t k_details_value_b = 16;
const uint16_t k_details_has_second_name = 0x1;
const uint16_t k_details_has_first_id = 0x2;
const uint16_t k_details_has_second_id = 0x4;
const uint16_t k_details_has_address = 0x8;
const uint16_t k_details_has_address_kind = 0x10;
const uint16_t k_details_has_value_a = 0x20;
const uint16_t k_details_has_value_b = 0x40;
// Address kinds 0 and 1 carry an address; kind 2 carries the two values.
const uint16_t k_details_flags_with_address = 0x1F;
// Worked: 0x1F is second name|first id|second id|address|address kind, and 0x17 is the same set
// without 0x8, the address.
const uint16_t k_details_flags_without_address = 0x17;
const uint8_t k_address_kind_without_address = 2;
// Only the low four bits of the kind byte are kept when it is read back.
const uint8_t k_address_kind_mask = 0x0F;
// Address block: {BE32 IPv4 address, BE16 port}.
const size_t k_address_size = 6;
const size_t k_address_port = 4;

// Service entry: {flags, type name, data, data length, value, 0}.
const size_t k_service_size = 12;
// Flags, then BE16 offsets for the type name and the data, a BE16 data length at 6 and a BE16
// value at 8.
const size_t k_service_flags = 0;
const size_t k_service_name = 2;
const size_t k_service_data = 4;
const size_t k_service_data_length = 6;
const size_t k_service_value = 8;
const uint16_t k_service_has_name = 0x1;
const uint16_t k_service_has_data = 0x2;
const uint16_t k_service_has_value = 0x4;
// Writers always set all three bits; readers still check each bit.
const uint16_t k_service_flags_all = 0x7;

// SDP record: {flags, name, SDP text}.
const size_t k_sdp_record_size = 6;
// Flags, then two BE16 heap offsets to NUL-terminated strings.
const size_t k_sdp_record_flags = 0;
const size_t k_sdp_record_name = 2;
const size_t k_sdp_record_text = 4;
const uint16_t k_sdp_record_has_name = 0x1;
const uint16_t k_sdp_record_has_text = 0x2;

// Copies a heap string of at most k_name_max characters into a name field;
// offset 0 gives an empty name.
aud_error read_name(const ddp_message *message, uint16_t offset, char out[k_ddm_name_size])
{
    // Cleared first, so every return, failures included, leaves a terminated name (empty unless
    // the copy below succeeds).
    out[0] = '\0';
    if (offset == 0)
        return AUD_SUCCESS;
    // A NULL from the heap lookup is reported as invalid data.
    const char *name = ddp_message_heap_get_string(message, offset);
    if (!name)
        return AUD_ERR_INVALIDDATA;
    size_t length = strlen(name);
    // Example: 31 characters fit a 32-byte field with the NUL; 32 characters are rejected rather
    // than truncated.
    if (length > k_name_max)
        return AUD_ERR_INVALIDDATA;
    // The length + 1 bytes copied include the terminator.
    memcpy(out, name, length + 1);
    return AUD_SUCCESS;
}

// Heap string of a name field that may fill all 32 bytes without a NUL.
aud_error write_name(ddp_message_writer *writer, uint8_t *out_offset, const char *name)
{
    // strnlen stops at k_ddm_name_size, so a field without a NUL is not read past. That case
    // yields 32, which exceeds k_name_max and is rejected.
    size_t length = strnlen(name, k_ddm_name_size);
    if (length > k_name_max)
        return AUD_ERR_INVALIDDATA;
    // The local copy makes the string passed to the heap terminated even when the caller's field
    // is not.
    char copy[k_ddm_name_size];
    memcpy(copy, name, length);
    copy[length] = '\0';
    return ddp_message_heap_add_string(writer, out_offset, copy) ? AUD_SUCCESS : AUD_ERR_NOMEMORY;
}

// The fields both lookup requests begin with: {domain id, lookup id, 0,
// field flags}, in a newly reserved payload of payload_size bytes.
template <typename Request>
aud_error write_request_head(ddp_message_writer *writer, size_t payload_size, const Request *request)
{
    // writer->payload points at the reserved payload only after this call, so every write below
    // depends on it.
    aud_error result = ddp_message_alloc_payload(writer, payload_size);
    if (result != AUD_SUCCESS)
        return result;
    uint8_t *body = writer->payload;
    // Both request records need domain_id, lookup_id and field_flags for this template to compile
    // against them.
    memcpy(body + k_lookup_domain_id, request->domain_id, k_domain_id_size);
    ddp_write_be32(body + k_lookup_lookup_id, request->lookup_id);
    ddp_write_be16(body + k_lookup_field_flags, request->field_flags);
    return AUD_SUCCESS;
}

// The payload of a lookup request of opcode holding at least min_payload
// bytes, with the fields both kinds begin with read into a cleared out;
// NULL when the message is not such a request.
template <typename Request>
const uint8_t *read_request_head(const ddp_message *message, uint16_t opcode, size_t min_payload, Request *out)
{
    // The opcode is checked before the length, so another message's payload is never read with
    // this layout.
    if (message->opcode != opcode)
        return NULL;
    // A NULL from the fixed-payload lookup is also treated as "not such a request".
    const uint8_t *body = ddp_message_fixed_payload(message, min_payload);
    if (!body)
        return NULL;
    // Cleared so that unflagged fields read back as zero or empty.
    memset(out, 0, sizeof(*out));
    memcpy(out->domain_id, body + k_lookup_domain_id, k_domain_id_size);
    out->lookup_id = ddp_read_be32(body + k_lookup_lookup_id);
    out->field_flags = ddp_read_be16(body + k_lookup_field_flags);
    return body;
}

// The payload of a lookup update (opcode, or the response to request_opcode)
// with the fields both kinds begin with read into a cleared out; NULL when
// the message is not such an update.
template <typename Update>
const uint8_t *read_update_head(const ddp_message *message, uint16_t opcode, uint16_t request_opcode, Update *out)
{
    // Either an update or a response to the request opcode is accepted, and both are read with the
    // same layout.
    if (message->opcode != opcode && message->opcode != request_opcode)
        return NULL;
    // The head needs the full fixed update payload, because the record offset at 22 is read from
    // it later.
    const uint8_t *body = ddp_message_fixed_payload(message, k_ddm_lookup_update_payload_size);
    if (!body)
        return NULL;
    memset(out, 0, sizeof(*out));
    memcpy(out->domain_id, body + k_update_domain_id, k_domain_id_size);
    out->lookup_id = ddp_read_be32(body + k_update_lookup_id);
    out->flags = ddp_read_be16(body + k_update_flags);
    // final is derived from the FINAL bit, and the raw flags are kept as well.
    out->final = (out->flags & DDM_LOOKUP_UPDATE_FINAL) != 0;
    return body;
}

// The reserved fixed payload of the message being written, when it holds
// at least size bytes.
uint8_t *writer_payload(ddp_message_writer *writer, size_t size)
{
    // These are NULL until a payload has been reserved for the current message, so records can be
    // added only after one of the update body writers.
    if (!writer->payload || !writer->message)
        return NULL;
    // This ensures the record offset at 22..24 lies inside the reserved payload before a caller
    // writes it.
    if (ddp_message_writer_payload_length(writer) < size)
        return NULL;
    return writer->payload;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lookup requests

aud_error ddm_msg_add_device_lookup_body(ddp_message_writer *writer, const ddm_device_lookup_request *request)
{
    if (!writer || !request)
        return AUD_ERR_INVALIDPARAMETER;
    // The name is checked before the payload is reserved, so an overlong name fails before
    // anything is written.
    if ((request->field_flags & DDM_DEVICE_LOOKUP_BY_NAME) && strnlen(request->name, k_ddm_name_size) > k_name_max)
        return AUD_ERR_INVALIDDATA;
    aud_error result = write_request_head(writer, k_ddm_device_lookup_payload_size, request);
    if (result != AUD_SUCCESS)
        return result;
    // Read only after write_request_head, since the payload did not exist before that call.
    uint8_t *body = writer->payload;
    if (request->field_flags & DDM_DEVICE_LOOKUP_BY_NAME) {
        // Adds the name as a heap string and stores its offset in the field at 24.
        result = write_name(writer, body + k_lookup_name, request->name);
        if (result != AUD_SUCCESS)
            return result;
    }
    if (request->field_flags & DDM_DEVICE_LOOKUP_BY_ID) {
        // Copies the 8 id bytes to the heap and stores their offset at 26.
        if (!ddp_message_heap_add_bytes(writer, body + k_lookup_id, k_id64_size, request->id))
            return AUD_ERR_NOMEMORY;
    }
    if (request->field_flags & DDM_DEVICE_LOOKUP_BY_VALUE)
        ddp_write_be16(body + k_lookup_value, request->value);
    return AUD_SUCCESS;
}

aud_error ddm_msg_read_device_lookup_body(const ddp_message *message, ddm_device_lookup_request *out)
{
    if (!message || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // Only the 28-byte minimum is required for the head; the value's bytes are checked separately
    // below.
    const uint8_t *body = read_request_head(message, k_ddm_opcode_device_lookup, k_lookup_min_payload, out);
    if (!body)
        return AUD_ERR_INVALIDDATA;
    if (out->field_flags & DDM_DEVICE_LOOKUP_BY_NAME) {
        // Offset 0 yields an empty name even when the flag is set.
        aud_error result = read_name(message, ddp_read_be16(body + k_lookup_name), out->name);
        if (result != AUD_SUCCESS)
            return result;
    }
    if (out->field_flags & DDM_DEVICE_LOOKUP_BY_ID) {
        // The id offset must resolve to a full 8 bytes.
        const uint8_t *id = ddp_message_heap_get(message, ddp_read_be16(body + k_lookup_id), k_id64_size);
        if (!id)
            return AUD_ERR_INVALIDDATA;
        memcpy(out->id, id, k_id64_size);
    }
    if (out->field_flags & DDM_DEVICE_LOOKUP_BY_VALUE) {
        // Only here is the full payload size demanded, so a BY_VALUE request with a 28-byte
        // payload is rejected.
        const uint8_t *full = ddp_message_fixed_payload(message, k_ddm_device_lookup_payload_size);
        if (!full)
            return AUD_ERR_INVALIDDATA;
        out->value = ddp_read_be16(full + k_lookup_value);
    }
    return AUD_SUCCESS;
}

aud_error ddm_msg_add_sdp_lookup_body(ddp_message_writer *writer, const ddm_sdp_lookup_request *request)
{
    if (!writer || !request)
        return AUD_ERR_INVALIDPARAMETER;
    // Only the one known kind can be requested. Anything else is refused before the payload is
    // reserved.
    if ((request->field_flags & DDM_SDP_LOOKUP_BY_KIND) && request->kind != k_ddm_sdp_lookup_kind)
        return AUD_ERR_INVALIDDATA;
    aud_error result = write_request_head(writer, k_ddm_sdp_lookup_payload_size, request);
    if (result != AUD_SUCCESS)
        return result;
    // The kind is written as 0, and the reader maps 0 back to k_ddm_sdp_lookup_kind.
    if (request->field_flags & DDM_SDP_LOOKUP_BY_KIND)
        ddp_write_be16(writer->payload + k_sdp_lookup_kind, k_sdp_lookup_kind_on_wire);
    return AUD_SUCCESS;
}

aud_error ddm_msg_read_sdp_lookup_body(const ddp_message *message, ddm_sdp_lookup_request *out)
{
    if (!message || !out)
        return AUD_ERR_INVALIDPARAMETER;
    const uint8_t *body = read_request_head(message, k_ddm_opcode_sdp_lookup, k_sdp_lookup_min_payload, out);
    if (!body)
        return AUD_ERR_INVALIDDATA;
    if (out->field_flags & DDM_SDP_LOOKUP_BY_KIND) {
        // Any wire value other than 0 is rejected; when the flag is clear, kind stays zero from
        // the clear.
        if (ddp_read_be16(body + k_sdp_lookup_kind) != k_sdp_lookup_kind_on_wire)
            return AUD_ERR_INVALIDDATA;
        out->kind = k_ddm_sdp_lookup_kind;
    }
    return AUD_SUCCESS;
}

aud_error ddm_msg_add_lookup_cancel_body(ddp_message_writer *writer, uint32_t lookup_id)
{
    if (!writer)
        return AUD_ERR_INVALIDPARAMETER;
    // The payload is just the BE32 id at offset 0. It is written only when the reservation
    // succeeded, and the result is returned either way.
    aud_error result = ddp_message_alloc_payload(writer, k_ddm_lookup_cancel_payload_size);
    if (result == AUD_SUCCESS)
        ddp_write_be32(writer->payload, lookup_id);
    return result;
}

aud_error ddm_msg_read_lookup_cancel_body(const ddp_message *message, uint32_t *out_lookup_id)
{
    if (!message || !out_lookup_id)
        return AUD_ERR_INVALIDPARAMETER;
    // Both cancel opcodes share this layout, so one reader serves both.
    if (message->opcode != k_ddm_opcode_device_lookup_cancel && message->opcode != k_ddm_opcode_sdp_lookup_cancel)
        return AUD_ERR_INVALIDDATA;
    const uint8_t *body = ddp_message_fixed_payload(message, k_ddm_lookup_cancel_payload_size);
    if (!body)
        return AUD_ERR_INVALIDDATA;
    *out_lookup_id = ddp_read_be32(body);
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Lookup updates

namespace {

// Serves both device and SDP updates by writing a head with no record. add_device_record or
// add_sdp_record must follow to hang a record off offset 22 and set its HAS_RECORD bit.
aud_error add_update_body(ddp_message_writer *writer, const uint8_t domain_id[16], uint32_t lookup_id, bool final)
{
    if (!writer)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error result = ddp_message_alloc_payload(writer, k_ddm_lookup_update_payload_size);
    if (result != AUD_SUCCESS)
        return result;
    uint8_t *body = writer->payload;
    // A NULL domain id writes the all-zero id, meaning no domain.
    memcpy(body + k_update_domain_id, domain_id ? domain_id : k_zero_domain_id, k_domain_id_size);
    ddp_write_be32(body + k_update_lookup_id, lookup_id);
    // At this point the flags carry only FINAL; the record offset at 22 is not written here.
    ddp_write_be16(body + k_update_flags, final ? DDM_LOOKUP_UPDATE_FINAL : 0);
    return AUD_SUCCESS;
}

// Fills the details block reached from the record's details field at 4. The flags are chosen from
// address_kind, and fields are then written to match them.
aud_error add_details(ddp_message_writer *writer, uint8_t *record_block, const ddm_device_record *record)
{
    uint16_t flags;
    // Example: kind 0 or 1 gives 0x1F. Kind 2 with value_a 5 and value_b 0 gives 0x17|0x20 = 0x37.
    // Kind 3 returns before any heap space is used.
    if (record->address_kind <= 1)
        flags = k_details_flags_with_address;
    else if (record->address_kind == k_address_kind_without_address)
        flags = (uint16_t)(k_details_flags_without_address | (record->value_a ? k_details_has_value_a : 0) |
                           (record->value_b ? k_details_has_value_b : 0));
    else
        return AUD_ERR_INVALIDDATA;
    // The block is allocated and its offset written into the record before its contents are
    // filled.
    uint8_t *details = ddp_message_heap_alloc(writer, record_block + k_record_details, k_details_size);
    if (!details)
        return AUD_ERR_NOMEMORY;
    ddp_write_be16(details + k_details_flags, flags);
    // The second name is always written, even when empty, matching the always-set has_second_name
    // bit.
    aud_error result = write_name(writer, details + k_details_second_name, record->second_name);
    if (result != AUD_SUCCESS)
        return result;
    // Both ids are always copied, since both id bits are in every flag set chosen above.
    if (!ddp_message_heap_add_bytes(writer, details + k_details_first_id, k_id64_size, record->first_id) ||
        !ddp_message_heap_add_bytes(writer, details + k_details_second_id, k_id64_size, record->second_id))
        return AUD_ERR_NOMEMORY;
    // Only kinds 0 and 1 reach this.
    if (flags & k_details_has_address) {
        uint8_t *address = ddp_message_heap_alloc(writer, details + k_details_address, k_address_size);
        if (!address)
            return AUD_ERR_NOMEMORY;
        ddp_write_be32(address, record->ipv4_address);
        ddp_write_be16(address + k_address_port, record->port);
    }
    // The kind byte is written for every accepted kind; the reader keeps its low four bits.
    details[k_details_address_kind] = record->address_kind;
    // A zero value leaves its bit clear, so the reader also leaves that value zero.
    if (flags & k_details_has_value_a)
        ddp_write_be32(details + k_details_value_a, record->value_a);
    if (flags & k_details_has_value_b)
        ddp_write_be32(details + k_details_value_b, record->value_b);
    return AUD_SUCCESS;
}

// Ties a bit of record->services to a type name and to the ddm_service_info member of the record.
// The writer and the reader walk this table, so its order sets the order of entries written and
// the order names are matched.
struct service_slot {
    uint32_t bit;
    // Points at the global name pointer rather than holding a copy of it.
    const char *const *type_name;
    ddm_service_info ddm_device_record::*info;
};

const service_slot k_service_slots[] = {
    {DDM_SERVICE_ARC, &k_ddm_service_arc, &ddm_device_record::arc},
    {DDM_SERVICE_CMC, &k_ddm_service_cmc, &ddm_device_record::cmc},
    {DDM_SERVICE_VIA, &k_ddm_service_via, &ddm_device_record::via},
};

}  // namespace

// Must be called before ddm_msg_add_device_record, which needs the reserved update payload.
aud_error ddm_msg_add_device_lookup_update_body(ddp_message_writer *writer, const uint8_t domain_id[16],
                                                uint32_t lookup_id, bool final)
{
    return add_update_body(writer, domain_id, lookup_id, final);
}

// Appends one 12-byte entry to an array made by ddp_message_heap_add_offset_array; each call adds
// one slot.
aud_error ddm_msg_add_service_entry(ddp_message_writer *writer, uint8_t *array, const char *type_name,
                                    const uint8_t *data, uint16_t data_length, uint16_t value)
{
    if (!writer || !array || !type_name)
        return AUD_ERR_INVALIDPARAMETER;
    uint8_t *entry = ddp_message_offset_array_add(writer, array, k_service_size);
    if (!entry)
        return AUD_ERR_NOMEMORY;
    // All three bits are set even without data; the reader skips data whose offset or length is 0.
    ddp_write_be16(entry + k_service_flags, k_service_flags_all);
    if (!ddp_message_heap_add_string(writer, entry + k_service_name, type_name))
        return AUD_ERR_NOMEMORY;
    // The data offset and length are written only when there is data. A NULL pointer or zero
    // length leaves both fields unwritten.
    if (data && data_length) {
        if (!ddp_message_heap_add_bytes(writer, entry + k_service_data, data_length, data))
            return AUD_ERR_NOMEMORY;
        ddp_write_be16(entry + k_service_data_length, data_length);
    }
    ddp_write_be16(entry + k_service_value, value);
    return AUD_SUCCESS;
}

aud_error ddm_msg_add_device_record(ddp_message_writer *writer, const ddm_device_record *record)
{
    if (!writer || !record)
        return AUD_ERR_INVALIDPARAMETER;
    // Returns INVALIDSTATE until ddm_msg_add_device_lookup_update_body has reserved the payload.
    uint8_t *body = writer_payload(writer, k_ddm_lookup_update_payload_size);
    if (!body)
        return AUD_ERR_INVALIDSTATE;
    // Bits other than the three known services are dropped.
    uint32_t services = record->services & (DDM_SERVICE_ARC | DDM_SERVICE_CMC | DDM_SERVICE_VIA);
    // A record lists its services only together with its details.
    if (services && !record->details_present)
        return AUD_ERR_INVALIDDATA;
    // Kinds above 2 are refused before any heap space is used; add_details checks again.
    if (record->details_present && record->address_kind > k_address_kind_without_address)
        return AUD_ERR_INVALIDDATA;
    // The block's offset goes into the update's record field at 22.
    uint8_t *block = ddp_message_heap_alloc(writer, body + k_update_record, k_record_size);
    if (!block)
        return AUD_ERR_NOMEMORY;
    // The name is always written; an empty name still gets a heap string.
    aud_error result = write_name(writer, block + k_record_name, record->name);
    if (result != AUD_SUCCESS)
        return result;
    // The flags are collected as parts succeed and are written only at the end.
    uint16_t flags = 0;
    if (record->details_present) {
        flags |= k_record_has_details;
        result = add_details(writer, block, record);
        if (result != AUD_SUCCESS)
            return result;
    }
    if (services) {
        flags |= k_record_has_services;
        // Example: ARC|VIA gives a count of 2, so the array is sized before its entries are added.
        uint16_t count = 0;
        for (const service_slot &slot : k_service_slots)
            count = (uint16_t)(count + ((services & slot.bit) ? 1 : 0));
        // The array's offset goes into the record's services field at 6.
        uint8_t *array = ddp_message_heap_add_offset_array(writer, block + k_record_services, count);
        if (!array)
            return AUD_ERR_NOMEMORY;
        for (const service_slot &slot : k_service_slots) {
            if (!(services & slot.bit))
                continue;
            // The member pointer picks arc, cmc or via out of the record.
            const ddm_service_info &info = record->*slot.info;
            result = ddm_msg_add_service_entry(writer, array, *slot.type_name, info.data, info.data_length,
                                               info.value);
            if (result != AUD_SUCCESS)
                return result;
        }
    }
    ddp_write_be16(block + k_record_flags, flags);
    // The OR keeps the FINAL bit that add_update_body wrote.
    ddp_write_be16(body + k_update_flags,
                   (uint16_t)(ddp_read_be16(body + k_update_flags) | DDM_DEVICE_LOOKUP_UPDATE_HAS_RECORD));
    return AUD_SUCCESS;
}

namespace {

// Each field is taken only when its flag bit is set and, for heap fields, its offset is non-zero.
aud_error read_details(const ddp_message *message, uint16_t offset, ddm_device_record *out)
{
    const uint8_t *details = ddp_message_heap_get(message, offset, k_details_size);
    if (!details)
        return AUD_ERR_INVALIDDATA;
    // Set as soon as the block is found, so a later failure leaves it true with some fields
    // already read.
    out->details_present = true;
    uint16_t flags = ddp_read_be16(details + k_details_flags);
    if (flags & k_details_has_second_name) {
        aud_error result = read_name(message, ddp_read_be16(details + k_details_second_name), out->second_name);
        if (result != AUD_SUCCESS)
            return result;
    }
    // Pairs each id bit with its field and its destination, so both ids go through one loop.
    struct {
        uint16_t bit;
        size_t field;
        uint8_t *id;
    } ids[] = {
        {k_details_has_first_id, k_details_first_id, out->first_id},
        {k_details_has_second_id, k_details_second_id, out->second_id},
    };
    for (const auto &item : ids) {
        uint16_t id_offset = ddp_read_be16(details + item.field);
        // A flagged id with offset 0 is skipped, and that id stays zero.
        if (!(flags & item.bit) || id_offset == 0)
            continue;
        const uint8_t *id = ddp_message_heap_get(message, id_offset, k_id64_size);
        if (!id)
            return AUD_ERR_INVALIDDATA;
        memcpy(item.id, id, k_id64_size);
    }
    // The address offset is always read but is followed only when flagged.
    uint16_t address_offset = ddp_read_be16(details + k_details_address);
    if ((flags & k_details_has_address) && address_offset) {
        const uint8_t *address = ddp_message_heap_get(message, address_offset, k_address_size);
        if (!address)
            return AUD_ERR_INVALIDDATA;
        out->ipv4_address = ddp_read_be32(address);
        out->port = ddp_read_be16(address + k_address_port);
    }
    if (flags & k_details_has_address_kind) {
        // Example: byte 0x12 gives 2. Kinds above k_ddm_address_kind_max become
        // k_ddm_address_kind_unknown.
        uint8_t kind = details[k_details_address_kind] & k_address_kind_mask;
        out->address_kind = kind > k_ddm_address_kind_max ? (uint8_t)k_ddm_address_kind_unknown : kind;
    }
    if (flags & k_details_has_value_a)
        out->value_a = ddp_read_be32(details + k_details_value_a);
    if (flags & k_details_has_value_b)
        out->value_b = ddp_read_be32(details + k_details_value_b);
    return AUD_SUCCESS;
}

// Reads one entry and files it under the matching slot. Entries without a type name, or with an
// unknown one, are accepted and dropped.
aud_error read_service(const ddp_message *message, uint16_t offset, ddm_device_record *out)
{
    const uint8_t *entry = ddp_message_heap_get(message, offset, k_service_size);
    if (!entry)
        return AUD_ERR_INVALIDDATA;
    uint16_t flags = ddp_read_be16(entry + k_service_flags);
    // Starts empty, so unflagged parts and parts with a zero offset stay NULL or 0.
    ddm_service_info info = {NULL, NULL, 0, 0};
    if (flags & k_service_has_name) {
        uint16_t name_offset = ddp_read_be16(entry + k_service_name);
        if (name_offset) {
            info.type_name = ddp_message_heap_get_string(message, name_offset);
            if (!info.type_name)
                return AUD_ERR_INVALIDDATA;
        }
    }
    if (flags & k_service_has_data) {
        uint16_t data_offset = ddp_read_be16(entry + k_service_data);
        uint16_t length = ddp_read_be16(entry + k_service_data_length);
        // Both an offset and a length are needed; the heap lookup must then resolve length bytes.
        if (data_offset && length) {
            info.data = ddp_message_heap_get(message, data_offset, length);
            if (!info.data)
                return AUD_ERR_INVALIDDATA;
            info.data_length = length;
        }
    }
    if (flags & k_service_has_value)
        info.value = ddp_read_be16(entry + k_service_value);
    // With no name there is nothing to match, so the entry is ignored.
    if (!info.type_name)
        return AUD_SUCCESS;
    for (const service_slot &slot : k_service_slots) {
        // The first entry of each known type wins.
        if (!(out->services & slot.bit) && strcmp(info.type_name, *slot.type_name) == 0) {
            out->services |= slot.bit;
            // The record keeps the pointers returned by the heap lookups rather than copies of the
            // bytes.
            out->*slot.info = info;
            break;
        }
    }
    return AUD_SUCCESS;
}

// Offset 0 means no service list.
aud_error read_services(const ddp_message *message, uint16_t offset, ddm_device_record *out)
{
    if (offset == 0)
        return AUD_SUCCESS;
    ddm_offset_array array;
    if (ddm_offset_array_open(message, &array, offset) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    // Each non-zero slot is read in order, and the first failure stops the walk.
    for (uint16_t i = 0; i < array.count; i++) {
        uint16_t entry = ddm_offset_array_get(&array, i);
        if (entry == 0)
            continue;
        aud_error result = read_service(message, entry, out);
        if (result != AUD_SUCCESS)
            return result;
    }
    return AUD_SUCCESS;
}

// The record's name is always read; offset 0 gives an empty name.
aud_error read_device_record(const ddp_message *message, uint16_t offset, ddm_device_record *out)
{
    const uint8_t *block = ddp_message_heap_get(message, offset, k_record_size);
    if (!block)
        return AUD_ERR_INVALIDDATA;
    aud_error result = read_name(message, ddp_read_be16(block + k_record_name), out->name);
    if (result != AUD_SUCCESS)
        return result;
    uint16_t flags = ddp_read_be16(block + k_record_flags);
    uint16_t details = ddp_read_be16(block + k_record_details);
    // Details are followed only when flagged and when the offset is non-zero.
    if ((flags & k_record_has_details) && details) {
        result = read_details(message, details, out);
        if (result != AUD_SUCCESS)
            return result;
    }
    // Services are read whenever flagged, independently of the details.
    if (flags & k_record_has_services)
        return read_services(message, ddp_read_be16(block + k_record_services), out);
    return AUD_SUCCESS;
}

}  // namespace

aud_error ddm_msg_read_device_lookup_update(const ddp_message *message, ddm_device_lookup_update *out)
{
    if (!message || !out)
        return AUD_ERR_INVALIDPARAMETER;
    const uint8_t *body =
        read_update_head(message, k_ddm_opcode_device_lookup_update, k_ddm_opcode_device_lookup, out);
    if (!body)
        return AUD_ERR_INVALIDDATA;
    uint16_t record = ddp_read_be16(body + k_update_record);
    // record_present is set only after the whole record has been read. On failure, out->record may
    // hold partly read fields while record_present stays false.
    if ((out->flags & DDM_DEVICE_LOOKUP_UPDATE_HAS_RECORD) && record) {
        aud_error result = read_device_record(message, record, &out->record);
        if (result != AUD_SUCCESS)
            return result;
        out->record_present = true;
    }
    return AUD_SUCCESS;
}

// Must be called before ddm_msg_add_sdp_record.
aud_error ddm_msg_add_sdp_lookup_update_body(ddp_message_writer *writer, const uint8_t domain_id[16],
                                             uint32_t lookup_id, bool final)
{
    return add_update_body(writer, domain_id, lookup_id, final);
}

// Hangs an SDP record off the reserved update payload. A NULL name or sdp leaves that field and
// its flag unset.
aud_error ddm_msg_add_sdp_record(ddp_message_writer *writer, const char *name, const char *sdp)
{
    if (!writer)
        return AUD_ERR_INVALIDPARAMETER;
    uint8_t *body = writer_payload(writer, k_ddm_lookup_update_payload_size);
    if (!body)
        return AUD_ERR_INVALIDSTATE;
    // The block's offset goes into the update's record field at 22.
    uint8_t *block = ddp_message_heap_alloc(writer, body + k_update_record, k_sdp_record_size);
    if (!block)
        return AUD_ERR_NOMEMORY;
    uint16_t flags = 0;
    if (name) {
        // No length limit is applied here, unlike device names.
        if (!ddp_message_heap_add_string(writer, block + k_sdp_record_name, name))
            return AUD_ERR_NOMEMORY;
        flags |= k_sdp_record_has_name;
    }
    if (sdp) {
        if (!ddp_message_heap_add_string(writer, block + k_sdp_record_text, sdp))
            return AUD_ERR_NOMEMORY;
        flags |= k_sdp_record_has_text;
    }
    ddp_write_be16(block + k_sdp_record_flags, flags);
    // The OR keeps the FINAL bit that add_update_body wrote.
    ddp_write_be16(body + k_update_flags,
                   (uint16_t)(ddp_read_be16(body + k_update_flags) | DDM_SDP_LOOKUP_UPDATE_HAS_RECORD));
    return AUD_SUCCESS;
}

aud_error ddm_msg_read_sdp_lookup_update(const ddp_message *message, ddm_sdp_lookup_update *out)
{
    if (!message || !out)
        return AUD_ERR_INVALIDPARAMETER;
    const uint8_t *body = read_update_head(message, k_ddm_opcode_sdp_lookup_update, k_ddm_opcode_sdp_lookup, out);
    if (!body)
        return AUD_ERR_INVALIDDATA;
    uint16_t offset = ddp_read_be16(body + k_update_record);
    // With no flag or a zero offset the read succeeds, and record_present stays false from the
    // clear.
    if (!(out->flags & DDM_SDP_LOOKUP_UPDATE_HAS_RECORD) || offset == 0)
        return AUD_SUCCESS;
    // name and sdp are the pointers returned by the heap lookups, not copies.
    const uint8_t *block = ddp_message_heap_get(message, offset, k_sdp_record_size);
    if (!block)
        return AUD_ERR_INVALIDDATA;
    uint16_t flags = ddp_read_be16(block + k_sdp_record_flags);
    uint16_t name = ddp_read_be16(block + k_sdp_record_name);
    uint16_t text = ddp_read_be16(block + k_sdp_record_text);
    if ((flags & k_sdp_record_has_name) && name) {
        out->record.name = ddp_message_heap_get_string(message, name);
        if (!out->record.name)
            return AUD_ERR_INVALIDDATA;
    }
    if ((flags & k_sdp_record_has_text) && text) {
        out->record.sdp = ddp_message_heap_get_string(message, text);
        if (!out->record.sdp)
            return AUD_ERR_INVALIDDATA;
        // The length excludes the NUL.
        size_t length = strlen(out->record.sdp);
        out->record.sdp_length = (uint16_t)length;
    }
    // Set even when neither the name nor the text was flagged.
    out->record_present = true;
    return AUD_SUCCESS;
}
