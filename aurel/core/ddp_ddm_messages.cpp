// DDM conmon, relay and batch message bodies.

#include "ddp_ddm_messages.h"

#include <string.h>

#include "ddp_internal.h"

// All-zero domain id that ddm_write_conmon_client_registration writes when the caller passes no
// domain id.
const uint8_t k_zero_domain_id[k_domain_id_size] = {0};

namespace {

// Ids and 4-byte held values below are copied with memcpy as raw bytes, with no big-endian
// conversion, unlike the 16- and 32-bit fields that go through ddp_write_be16/be32.
const size_t k_id64_size = 8;
const size_t k_held_size = 4;

// Conmon message payload.
const size_t k_conmon_data_length = 0;
// Conmon body: bytes 0-1 hold the data block length, bytes 2-3 its heap offset, bytes 4-5 the
// channel type, bytes 6-7 a device name heap offset, and bytes 8-11 the vendor value, which is
// present only in the larger vendor broadcast payload.
const size_t k_conmon_data = 2;
const size_t k_conmon_channel_type = 4;
const size_t k_conmon_device_name = 6;
const size_t k_conmon_value = 8;
// Minimum total message lengths; the vendor form is 4 bytes longer, matching the extra value at
// body offset 8.
const size_t k_conmon_min_message = 24;
const size_t k_conmon_vendor_min_message = 28;

// Register payload.
const size_t k_register_flag = 0;
// Register body: 2-byte flag, channel type, direction and port at 0-7, a domain id from byte 8, a
// 32-bit presence mask at 24 and the optional value at 28.
const size_t k_register_channel_type = 2;
const size_t k_register_direction = 4;
const size_t k_register_port = 6;
const size_t k_register_domain_id = 8;
const size_t k_register_present = 24;
const size_t k_register_value = 28;
// A payload of exactly 28 bytes is accepted and simply lacks the value, which needs bytes 28-31.
const size_t k_register_min_payload = 28;
const size_t k_register_min_subheader = 4;

// Subscribe payload.
const size_t k_subscribe_first = 0;
// Subscribe body: four 2-byte fields at 0-7, a device name heap offset at 8, a domain id from 12
// and a 4-byte address at 28.
const size_t k_subscribe_flag = 2;
const size_t k_subscribe_channel_type = 4;
const size_t k_subscribe_port = 6;
const size_t k_subscribe_device_name = 8;
const size_t k_subscribe_domain_id = 12;
const size_t k_subscribe_address = 28;
const size_t k_subscribe_min_message = 48;

// Subscription record payload.
const size_t k_subscription_first = 0;
// Subscription record: three 2-byte fields, a name offset at 6, a domain id from 8, two more
// 2-byte fields at 24 and 26, an 8-byte id at 28, a 4-byte value at 36, a presence mask at 40 and
// two single-byte statuses at 44 and 45.
const size_t k_subscription_second = 2;
const size_t k_subscription_third = 4;
const size_t k_subscription_device_name = 6;
const size_t k_subscription_domain_id = 8;
const size_t k_subscription_fourth = 24;
const size_t k_subscription_fifth = 26;
const size_t k_subscription_id = 28;
const size_t k_subscription_value = 36;
const size_t k_subscription_present = 40;
const size_t k_subscription_first_status = 44;
const size_t k_subscription_second_status = 45;
const size_t k_subscription_min_message = 60;
// Writers always set both status bits, so every subscription they write carries both status bytes.
const uint32_t k_subscription_present_all =
    DDM_CONMON_SUBSCRIPTION_HAS_FIRST_STATUS | DDM_CONMON_SUBSCRIPTION_HAS_SECOND_STATUS;

const size_t k_client_registration_min_message = 28;

// Relay payload.
const size_t k_relay_length = 0;
// Relay body: 2-byte data length at 0, then the heap offset of the relayed bytes at 2.
const size_t k_relay_data = 2;
const size_t k_relay_min_message = 20;
const size_t k_relay_reply_min_message = 12;

// Batch payload and entries.
const size_t k_batch_channel_type = 4;
// Batch body from byte 4: channel type, device name offset, declared entry count and the heap
// offset of the entry offset array; each entry is a 4-byte heap record of {data offset, data
// length}.
const size_t k_batch_device_name = 6;
const size_t k_batch_count = 8;
const size_t k_batch_array = 10;
const size_t k_batch_min_message = 24;
const size_t k_batch_entry_size = 4;
const size_t k_batch_entry_data = 0;
const size_t k_batch_entry_length = 2;

// Offset array header {count, capacity}.
const size_t k_array_header = 4;
// An offset array starts with a 4-byte header of 16-bit count then 16-bit capacity, followed by
// capacity 2-byte slots.
const size_t k_array_capacity = 2;


// The conmon head and payload as one heap block; its offset goes to
// out_offset and its length to out_length.
aud_error write_conmon_data(ddp_message_writer *writer, uint8_t *out_offset, uint8_t *out_length, const void *head,
                            size_t head_length, const void *payload, size_t payload_length)
{
    // The combined size must fit the 16-bit length field. For example, a 10-byte head with a
    // 65530-byte payload gives 65540, which is rejected before any heap space is taken.
    size_t total = head_length + payload_length;
    if (total > 0xFFFF)
        return AUD_ERR_NOMEMORY;
    // Head and payload land back to back in one block, so a reader sees them as a single data run
    // of total bytes.
    uint8_t *data = ddp_message_heap_alloc_raw(writer, out_offset, total);
    if (!data)
        return AUD_ERR_NOMEMORY;
    memcpy(data, head, head_length);
    // An empty payload may come with a NULL pointer, so it is only copied when there are bytes.
    if (payload_length)
        memcpy(data + head_length, payload, payload_length);
    // The length is written only after the block exists, so a failed allocation leaves the length
    // field untouched.
    ddp_write_be16(out_length, (uint16_t)total);
    return AUD_SUCCESS;
}

// A head is mandatory and must be non-empty; a payload may be NULL only when its length is zero.
bool conmon_arguments_valid(const ddp_message_writer *writer, const void *head, size_t head_length,
                            const void *payload, size_t payload_length)
{
    return writer && head && head_length && (payload || payload_length == 0);
}

// Shared writer for the three conmon forms: payload_size picks the plain or vendor body, and a
// NULL device_name or value leaves that field unwritten.
aud_error write_conmon(ddp_message_writer *writer, size_t payload_size, uint16_t channel_type,
                       const char *device_name, const uint32_t *value, const void *head, size_t head_length,
                       const void *payload, size_t payload_length)
{
    if (!conmon_arguments_valid(writer, head, head_length, payload, payload_length))
        return AUD_ERR_INVALIDPARAMETER;
    // Arguments are checked before the payload is allocated, so a rejected call adds nothing to
    // the message.
    aud_error result = ddp_message_alloc_payload(writer, payload_size);
    if (result != AUD_SUCCESS)
        return result;
    uint8_t *body = writer->payload;
    ddp_write_be16(body + k_conmon_channel_type, channel_type);
    // Only the vendor broadcast passes a value; its body is large enough to hold bytes 8-11.
    if (value)
        memcpy(body + k_conmon_value, value, k_held_size);
    // The data block goes on the heap before the device name, so the name string follows the data
    // in heap order.
    result = write_conmon_data(writer, body + k_conmon_data, body + k_conmon_data_length, head, head_length, payload,
                               payload_length);
    if (result != AUD_SUCCESS)
        return result;
    // A NULL or empty name writes no string, and the reader treats a zero name offset as no name.
    if (device_name && device_name[0] &&
        !ddp_message_heap_add_string(writer, body + k_conmon_device_name, device_name))
        return AUD_ERR_NOMEMORY;
    return AUD_SUCCESS;
}

// A heap string, NULL for offset 0; false when the offset names no string
// inside the message.
bool read_optional_string(const ddp_message *message, uint16_t offset, const char **out)
{
    *out = NULL;
    // Offset 0 means the field is absent, which is a success with a NULL result rather than an
    // error.
    if (offset == 0)
        return true;
    *out = ddp_message_heap_get_string(message, offset);
    return *out != NULL;
}

// A heap block of length bytes, NULL for offset 0 or length 0.
bool read_optional_block(const ddp_message *message, uint16_t offset, uint16_t length, const uint8_t **out)
{
    *out = NULL;
    // A zero length with a nonzero offset also gives NULL, so callers that derive their length
    // from the pointer report zero bytes.
    if (offset == 0 || length == 0)
        return true;
    *out = ddp_message_heap_get(message, offset, length);
    return *out != NULL;
}

// The request id output is optional; callers may pass NULL.
void set_request_id(const ddp_message *message, uint16_t *out_request_id)
{
    if (out_request_id)
        *out_request_id = ddp_message_get_request_id(message);
}

}  // namespace

// ---------------------------------------------------------------------------
// Conmon messages

aud_error ddm_write_conmon_control(ddp_message_writer *writer, uint16_t channel_type, const void *head,
                                   size_t head_length, const void *payload, size_t payload_length)
{
    // Control messages carry neither a device name nor a vendor value.
    return write_conmon(writer, k_ddm_conmon_message_payload_size, channel_type, NULL, NULL, head, head_length,
                        payload, payload_length);
}

aud_error ddm_write_conmon_monitoring(ddp_message_writer *writer, uint16_t channel_type, const char *device_name,
                                      const void *head, size_t head_length, const void *payload,
                                      size_t payload_length)
{
    // Monitoring is the only plain form that stores a device name.
    return write_conmon(writer, k_ddm_conmon_message_payload_size, channel_type, device_name, NULL, head,
                        head_length, payload, payload_length);
}

aud_error ddm_write_conmon_vendor_broadcast(ddp_message_writer *writer, uint16_t channel_type, uint32_t value,
                                            const void *head, size_t head_length, const void *payload,
                                            size_t payload_length)
{
    // Passes the value by address so write_conmon can copy its raw 4 bytes into the larger vendor
    // body.
    return write_conmon(writer, k_ddm_conmon_vendor_broadcast_payload_size, channel_type, NULL, &value, head,
                        head_length, payload, payload_length);
}

// Reads any of the four conmon opcodes into one struct. Fields that the opcode does not carry stay
// zero or NULL because out is cleared first.
aud_error ddm_read_conmon_message(const ddp_message *message, uint16_t opcode, uint16_t *out_request_id,
                                  ddm_conmon_message *out)
{
    if (!message || !out)
        return AUD_ERR_INVALIDPARAMETER;
    bool vendor = opcode == k_ddm_opcode_conmon_vendor_broadcast;
    // An unsupported opcode argument is a caller error, while a message whose own opcode or length
    // does not match is reported as bad data.
    if (opcode != k_ddm_opcode_conmon_control && opcode != k_ddm_opcode_conmon_monitoring && !vendor &&
        opcode != k_ddm_opcode_conmon_message_2032)
        return AUD_ERR_INVALIDPARAMETER;
    if (message->opcode != opcode ||
        message->length < (vendor ? k_conmon_vendor_min_message : k_conmon_min_message))
        return AUD_ERR_INVALIDDATA;
    // The body must span the full fixed payload for the opcode, on top of the total length floor
    // checked above.
    const uint8_t *body = ddp_message_body(
        message, vendor ? k_ddm_conmon_vendor_broadcast_payload_size : k_ddm_conmon_message_payload_size);
    if (!body)
        return AUD_ERR_INVALIDDATA;
    memset(out, 0, sizeof(*out));
    out->channel_type = ddp_read_be16(body + k_conmon_channel_type);
    uint16_t length = ddp_read_be16(body + k_conmon_data_length);
    // A data offset that points outside the heap fails the whole read; offset 0 or length 0 means
    // no data.
    if (!read_optional_block(message, ddp_read_be16(body + k_conmon_data), length, &out->data))
        return AUD_ERR_INVALIDDATA;
    // data_length is forced to 0 whenever data is NULL, so callers never get a length without
    // bytes.
    out->data_length = out->data ? length : 0;
    // Only monitoring messages have their name offset read; for control, 2032 and vendor messages
    // the device name stays NULL.
    if (opcode == k_ddm_opcode_conmon_monitoring &&
        !read_optional_string(message, ddp_read_be16(body + k_conmon_device_name), &out->device_name))
        return AUD_ERR_INVALIDDATA;
    if (vendor)
        memcpy(&out->value, body + k_conmon_value, k_held_size);
    set_request_id(message, out_request_id);
    return AUD_SUCCESS;
}

aud_error ddm_read_conmon_monitoring(const ddp_message *message, uint16_t *out_request_id, ddm_conmon_message *out)
{
    // Thin wrapper that fixes the opcode to monitoring.
    return ddm_read_conmon_message(message, k_ddm_opcode_conmon_monitoring, out_request_id, out);
}

aud_error ddm_read_conmon_monitoring_request(const ddp_message *message, uint16_t *out_request_id,
                                             ddm_conmon_message *out)
{
    if (!message)
        return AUD_ERR_INVALIDPARAMETER;
    // Accepts a vendor broadcast as well as a monitoring message. Any other opcode is routed to
    // the monitoring check and fails there with AUD_ERR_INVALIDDATA.
    uint16_t opcode = message->opcode == k_ddm_opcode_conmon_vendor_broadcast ? k_ddm_opcode_conmon_vendor_broadcast
                                                                              : k_ddm_opcode_conmon_monitoring;
    return ddm_read_conmon_message(message, opcode, out_request_id, out);
}

aud_error ddm_read_conmon_vendor_broadcast(const ddp_message *message, uint16_t *out_request_id,
                                           ddm_conmon_message *out)
{
    // Thin wrapper that fixes the opcode to vendor broadcast.
    return ddm_read_conmon_message(message, k_ddm_opcode_conmon_vendor_broadcast, out_request_id, out);
}

// ---------------------------------------------------------------------------
// Registration and subscriptions

aud_error ddm_write_conmon_register(ddp_message_writer *writer, const ddm_conmon_register *record)
{
    if (!writer || !record)
        return AUD_ERR_INVALIDPARAMETER;
    // The register body is written with fixed offsets only and puts nothing on the heap.
    aud_error result = ddp_message_alloc_payload(writer, k_ddm_conmon_register_payload_size);
    if (result != AUD_SUCCESS)
        return result;
    uint8_t *body = writer->payload;
    // The flag is normalised to 0 or 1 on the wire, whatever nonzero value the record holds.
    ddp_write_be16(body + k_register_flag, record->flag ? 1 : 0);
    ddp_write_be16(body + k_register_channel_type, record->channel_type);
    ddp_write_be16(body + k_register_direction, record->direction);
    ddp_write_be16(body + k_register_port, record->port);
    memcpy(body + k_register_domain_id, record->domain_id, k_domain_id_size);
    // The writer always declares the value present and always writes it, so its own output always
    // carries the value.
    ddp_write_be32(body + k_register_present, DDM_CONMON_REGISTER_HAS_VALUE);
    memcpy(body + k_register_value, &record->value, k_held_size);
    return AUD_SUCCESS;
}

aud_error ddm_read_conmon_register(const ddp_message *message, uint16_t *out_request_id, ddm_conmon_register *out)
{
    if (!message || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // Unlike the other readers this one checks neither the opcode nor message->length; it bounds
    // the subheader at 4 bytes and the payload at 28.
    if (message->subheader_length < k_register_min_subheader || message->payload_length < k_register_min_payload)
        return AUD_ERR_INVALIDDATA;
    // Only the 28 mandatory bytes are required here; the optional value gets its own bounds check
    // below.
    const uint8_t *body = ddp_message_body(message, k_register_min_payload);
    if (!body)
        return AUD_ERR_INVALIDDATA;
    memset(out, 0, sizeof(*out));
    out->flag = ddp_read_be16(body + k_register_flag);
    out->channel_type = ddp_read_be16(body + k_register_channel_type);
    out->direction = ddp_read_be16(body + k_register_direction);
    out->port = ddp_read_be16(body + k_register_port);
    memcpy(out->domain_id, body + k_register_domain_id, k_domain_id_size);
    // present is returned as found, so callers can see bits this reader does not interpret.
    out->present = ddp_read_be32(body + k_register_present);
    // A 28-byte payload ends before the value: it is read only when the
    // message really holds it.
    if ((out->present & DDM_CONMON_REGISTER_HAS_VALUE) && ddp_message_body(message, k_register_value + k_held_size))
        memcpy(&out->value, body + k_register_value, k_held_size);
    set_request_id(message, out_request_id);
    return AUD_SUCCESS;
}

aud_error ddm_write_conmon_subscribe(ddp_message_writer *writer, const ddm_conmon_subscribe *record)
{
    if (!writer || !record)
        return AUD_ERR_INVALIDPARAMETER;
    // An empty name is treated like a NULL name and stored as no string.
    bool has_name = record->device_name && record->device_name[0];
    // The length limit is checked before the payload is allocated, so an over-long name leaves the
    // message unchanged and returns AUD_ERR_NOBUFS.
    if (has_name && strlen(record->device_name) > k_ddm_conmon_device_name_max)
        return AUD_ERR_NOBUFS;
    aud_error result = ddp_message_alloc_payload(writer, k_ddm_conmon_subscribe_payload_size);
    if (result != AUD_SUCCESS)
        return result;
    uint8_t *body = writer->payload;
    ddp_write_be16(body + k_subscribe_first, record->first_value);
    ddp_write_be16(body + k_subscribe_flag, record->flag ? 1 : 0);
    ddp_write_be16(body + k_subscribe_channel_type, record->channel_type);
    ddp_write_be16(body + k_subscribe_port, record->port);
    memcpy(body + k_subscribe_domain_id, record->domain_id, k_domain_id_size);
    memcpy(body + k_subscribe_address, &record->address, k_held_size);
    // A failed heap add is reported as AUD_ERR_NOBUFS here, whereas the other writers report
    // AUD_ERR_NOMEMORY.
    if (has_name && !ddp_message_heap_add_string(writer, body + k_subscribe_device_name, record->device_name))
        return AUD_ERR_NOBUFS;
    return AUD_SUCCESS;
}

aud_error ddm_read_conmon_subscribe(const ddp_message *message, uint16_t *out_request_id,
                                    ddm_conmon_subscribe *out)
{
    if (!message || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // Needs the subscribe opcode and at least 48 bytes in total, and then a full fixed body.
    if (message->opcode != k_ddm_opcode_conmon_subscribe || message->length < k_subscribe_min_message)
        return AUD_ERR_INVALIDDATA;
    const uint8_t *body = ddp_message_body(message, k_ddm_conmon_subscribe_payload_size);
    if (!body)
        return AUD_ERR_INVALIDDATA;
    memset(out, 0, sizeof(*out));
    out->first_value = ddp_read_be16(body + k_subscribe_first);
    out->flag = ddp_read_be16(body + k_subscribe_flag);
    out->channel_type = ddp_read_be16(body + k_subscribe_channel_type);
    out->port = ddp_read_be16(body + k_subscribe_port);
    memcpy(out->domain_id, body + k_subscribe_domain_id, k_domain_id_size);
    memcpy(&out->address, body + k_subscribe_address, k_held_size);
    // The device name is optional; a nonzero offset that does not resolve to a heap string rejects
    // the message.
    if (!read_optional_string(message, ddp_read_be16(body + k_subscribe_device_name), &out->device_name))
        return AUD_ERR_INVALIDDATA;
    set_request_id(message, out_request_id);
    return AUD_SUCCESS;
}

aud_error ddm_write_conmon_subscription(ddp_message_writer *writer, const ddm_conmon_subscription *record)
{
    if (!writer || !record)
        return AUD_ERR_INVALIDPARAMETER;
    // The payload has a fixed size and only the device name, when given, goes to the heap.
    aud_error result = ddp_message_alloc_payload(writer, k_ddm_conmon_subscription_payload_size);
    if (result != AUD_SUCCESS)
        return result;
    uint8_t *body = writer->payload;
    ddp_write_be16(body + k_subscription_first, record->first_value);
    ddp_write_be16(body + k_subscription_second, record->second_value);
    ddp_write_be16(body + k_subscription_third, record->third_value);
    memcpy(body + k_subscription_domain_id, record->domain_id, k_domain_id_size);
    ddp_write_be16(body + k_subscription_fourth, record->fourth_value);
    ddp_write_be16(body + k_subscription_fifth, record->fifth_value);
    memcpy(body + k_subscription_id, record->id, k_id64_size);
    memcpy(body + k_subscription_value, &record->value, k_held_size);
    // The presence mask is written as both statuses every time, and both status bytes are always
    // filled from the record.
    ddp_write_be32(body + k_subscription_present, k_subscription_present_all);
    body[k_subscription_first_status] = record->first_status;
    body[k_subscription_second_status] = record->second_status;
    // A NULL or empty name leaves the name offset unwritten and adds no heap string.
    if (record->device_name && record->device_name[0] &&
        !ddp_message_heap_add_string(writer, body + k_subscription_device_name, record->device_name))
        return AUD_ERR_NOMEMORY;
    return AUD_SUCCESS;
}

namespace {

// Shared reader for the subscription layout, parameterised by the opcode the message must carry.
aud_error read_subscription(const ddp_message *message, uint16_t opcode, uint16_t *out_request_id,
                            ddm_conmon_subscription *out)
{
    if (!message || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (message->opcode != opcode || message->length < k_subscription_min_message)
        return AUD_ERR_INVALIDDATA;
    const uint8_t *body = ddp_message_body(message, k_ddm_conmon_subscription_payload_size);
    if (!body)
        return AUD_ERR_INVALIDDATA;
    memset(out, 0, sizeof(*out));
    out->first_value = ddp_read_be16(body + k_subscription_first);
    out->second_value = ddp_read_be16(body + k_subscription_second);
    out->third_value = ddp_read_be16(body + k_subscription_third);
    memcpy(out->domain_id, body + k_subscription_domain_id, k_domain_id_size);
    out->fourth_value = ddp_read_be16(body + k_subscription_fourth);
    out->fifth_value = ddp_read_be16(body + k_subscription_fifth);
    memcpy(out->id, body + k_subscription_id, k_id64_size);
    memcpy(&out->value, body + k_subscription_value, k_held_size);
    out->present = ddp_read_be32(body + k_subscription_present);
    // A status byte is copied only when its presence bit is set; otherwise it stays 0 from the
    // memset.
    if (out->present & DDM_CONMON_SUBSCRIPTION_HAS_FIRST_STATUS)
        out->first_status = body[k_subscription_first_status];
    if (out->present & DDM_CONMON_SUBSCRIPTION_HAS_SECOND_STATUS)
        out->second_status = body[k_subscription_second_status];
    if (!read_optional_string(message, ddp_read_be16(body + k_subscription_device_name), &out->device_name))
        return AUD_ERR_INVALIDDATA;
    set_request_id(message, out_request_id);
    return AUD_SUCCESS;
}

}  // namespace

aud_error ddm_read_conmon_subscription(const ddp_message *message, uint16_t *out_request_id,
                                       ddm_conmon_subscription *out)
{
    // Reads the subscription layout from a message that carries the subscribe opcode.
    return read_subscription(message, k_ddm_opcode_conmon_subscribe, out_request_id, out);
}

aud_error ddm_read_conmon_subscription_status(const ddp_message *message, uint16_t *out_request_id,
                                              ddm_conmon_subscription *out)
{
    // Reads the same layout from a message with the subscription status opcode.
    return read_subscription(message, k_ddm_opcode_conmon_subscription_status, out_request_id, out);
}

aud_error ddm_write_conmon_client_registration(ddp_message_writer *writer, const uint8_t domain_id[16])
{
    if (!writer)
        return AUD_ERR_INVALIDPARAMETER;
    // The body is just the 16-byte domain id; a NULL id writes the all-zero one.
    aud_error result = ddp_message_alloc_payload(writer, k_ddm_conmon_client_registration_payload_size);
    if (result == AUD_SUCCESS)
        memcpy(writer->payload, domain_id ? domain_id : k_zero_domain_id, k_domain_id_size);
    return result;
}

aud_error ddm_read_conmon_client_registration(const ddp_message *message, uint16_t *out_request_id,
                                              uint8_t out_domain_id[16])
{
    if (!message || !out_domain_id)
        return AUD_ERR_INVALIDPARAMETER;
    // Needs the client registration opcode, at least 28 bytes in total and a full fixed body.
    if (message->opcode != k_ddm_opcode_conmon_client_registration ||
        message->length < k_client_registration_min_message)
        return AUD_ERR_INVALIDDATA;
    const uint8_t *body = ddp_message_body(message, k_ddm_conmon_client_registration_payload_size);
    if (!body)
        return AUD_ERR_INVALIDDATA;
    memcpy(out_domain_id, body, k_domain_id_size);
    set_request_id(message, out_request_id);
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Relays

namespace {

// Needs a payload that the caller has already allocated at the relay size, because it writes
// through writer->payload.
aud_error write_relay(ddp_message_writer *writer, const void *data, size_t length)
{
    uint8_t *body = writer->payload;
    // The length must fit the 16-bit field; for example, 70000 bytes is rejected with
    // AUD_ERR_INVALIDPARAMETER.
    if (length > 0xFFFF)
        return AUD_ERR_INVALIDPARAMETER;
    // The bytes are copied into the heap and their offset is stored at body byte 2; the length is
    // recorded only after that succeeds.
    if (!ddp_message_heap_add_bytes(writer, body + k_relay_data, length, data))
        return AUD_ERR_NOMEMORY;
    ddp_write_be16(body + k_relay_length, (uint16_t)length);
    return AUD_SUCCESS;
}

// Does not check the opcode; every caller does that first. The 20-byte length floor and the full
// fixed body are enforced here.
aud_error read_relay_body(const ddp_message *message, ddm_relay *out)
{
    if (message->length < k_relay_min_message)
        return AUD_ERR_INVALIDDATA;
    const uint8_t *body = ddp_message_body(message, k_ddm_relay_payload_size);
    if (!body)
        return AUD_ERR_INVALIDDATA;
    uint16_t length = ddp_read_be16(body + k_relay_length);
    if (!read_optional_block(message, ddp_read_be16(body + k_relay_data), length, &out->data))
        return AUD_ERR_INVALIDDATA;
    // As with conmon data, the length is zeroed when no block is present.
    out->length = out->data ? length : 0;
    return AUD_SUCCESS;
}

}  // namespace

// The payload is allocated before the packet is checked, so a NULL packet or zero length is
// rejected only after the relay body exists.
aud_error ddm_write_arcp_relay(ddp_message_writer *writer, const void *packet, size_t length)
{
    if (!writer)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error result = ddp_message_alloc_payload(writer, k_ddm_relay_payload_size);
    if (result != AUD_SUCCESS)
        return result;
    if (!packet || length == 0)
        return AUD_ERR_INVALIDPARAMETER;
    return write_relay(writer, packet, length);
}

aud_error ddm_write_conmon_data(ddp_message_writer *writer, const ddm_relay *record)
{
    if (!writer || !record)
        return AUD_ERR_INVALIDPARAMETER;
    // Empty data is rejected before any allocation, with AUD_ERR_INVALIDDATA rather than
    // AUD_ERR_INVALIDPARAMETER.
    if (!record->data || record->length == 0)
        return AUD_ERR_INVALIDDATA;
    aud_error result = ddp_message_alloc_payload(writer, k_ddm_relay_payload_size);
    if (result != AUD_SUCCESS)
        return result;
    return write_relay(writer, record->data, record->length);
}

// Reads a relay body for any of the four relay-style opcodes, which share the same length and
// offset layout.
aud_error ddm_read_relay_message(const ddp_message *message, uint16_t opcode, uint16_t *out_request_id,
                                 ddm_relay *out)
{
    if (!message || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (opcode != k_ddm_opcode_conmon_data && opcode != k_ddm_opcode_arcp_relay && opcode != k_ddm_opcode_relay_2030 &&
        opcode != k_ddm_opcode_relay_2031)
        return AUD_ERR_INVALIDPARAMETER;
    if (message->opcode != opcode)
        return AUD_ERR_INVALIDDATA;
    // out is cleared before parsing, so a failed read leaves NULL data and zero length.
    memset(out, 0, sizeof(*out));
    aud_error result = read_relay_body(message, out);
    if (result != AUD_SUCCESS)
        return result;
    set_request_id(message, out_request_id);
    return AUD_SUCCESS;
}

// Parses a relay reply: the status comes from the message itself, and the relayed packet is
// returned only when that status is 0.
aud_error ddm_read_arcp_relay_reply(const ddp_message *message, uint16_t *out_status, uint16_t *out_request_id,
                                    const uint8_t **out_packet, uint16_t *out_length)
{
    if (!message)
        return AUD_ERR_INVALIDPARAMETER;
    // The 12-byte floor is lower than the 20 bytes a relay body needs, so short error replies
    // still parse; a status-0 reply must still pass the 20-byte check in read_relay_body.
    if (message->opcode != k_ddm_opcode_arcp_relay || message->length < k_relay_reply_min_message)
        return AUD_ERR_INVALIDDATA;
    uint16_t status = ddp_message_get_status(message);
    // A nonzero status leaves the packet NULL and the length 0 in the outputs.
    ddm_relay relay = {NULL, 0};
    // Only a successful reply carries the relayed answer.
    if (status == 0) {
        aud_error result = read_relay_body(message, &relay);
        if (result != AUD_SUCCESS)
            return result;
    }
    // Every output is optional, and each one is written only after parsing has succeeded.
    if (out_status)
        *out_status = status;
    set_request_id(message, out_request_id);
    if (out_packet)
        *out_packet = relay.data;
    if (out_length)
        *out_length = relay.length;
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Offset arrays

aud_error ddm_offset_array_open(const ddp_message *message, ddm_offset_array *out, uint16_t offset)
{
    // Opens a read-only view of an offset array at a heap offset. out is cleared first, so a
    // failed open leaves an empty view that every getter treats as having no entries.
    if (!message || !out)
        return AUD_ERR_INVALIDPARAMETER;
    memset(out, 0, sizeof(*out));
    const uint8_t *array = ddp_message_heap_get(message, offset, k_array_header);
    if (!array)
        return AUD_ERR_RANGE;
    uint16_t count = ddp_read_be16(array);
    uint16_t capacity = ddp_read_be16(array + k_array_capacity);
    // The count may not exceed the capacity, and all capacity slots must lie in the heap. For
    // example, a capacity of 5 needs 4 + 2*5 = 14 bytes starting at offset.
    if (count > capacity || !ddp_message_heap_get(message, offset, k_array_header + 2 * (size_t)capacity))
        return AUD_ERR_RANGE;
    out->message = message;
    out->array = array;
    out->offset = offset;
    out->count = count;
    out->capacity = capacity;
    return AUD_SUCCESS;
}

// Returns the offset stored in slot index, or 0 for a NULL or unopened view or an index at or
// beyond count; 0 also marks an empty slot.
uint16_t ddm_offset_array_get(const ddm_offset_array *view, uint16_t index)
{
    if (!view || !view->array || index >= view->count)
        return 0;
    // Slots follow the 4-byte header; for example, index 3 is read at byte 4 + 6 = 10 of the
    // array.
    return ddp_read_be16(view->array + k_array_header + 2 * (size_t)index);
}

// Resolves a slot to a heap block and requires at least min_size bytes there; an empty slot or a
// block that runs past the heap gives NULL.
const uint8_t *ddm_offset_array_get_block(const ddm_offset_array *view, uint16_t index, size_t min_size)
{
    uint16_t offset = ddm_offset_array_get(view, index);
    if (offset == 0)
        return NULL;
    return ddp_message_heap_get(view->message, offset, min_size);
}

// Returns a block that begins with its own 16-bit length, which counts those 2 prefix bytes.
const uint8_t *ddm_offset_array_get_sized_block(const ddm_offset_array *view, uint16_t index, uint16_t min_length)
{
    uint16_t offset = ddm_offset_array_get(view, index);
    if (offset == 0)
        return NULL;
    const uint8_t *block = ddp_message_heap_get(view->message, offset, 2);
    if (!block)
        return NULL;
    uint16_t length = ddp_read_be16(block);
    // A declared length below min_length or below the 2-byte prefix is rejected. For example, a
    // length of 10 returns the 10 bytes starting at offset, prefix included.
    if (length < min_length || length < 2)
        return NULL;
    return ddp_message_heap_get(view->message, offset, length);
}

// ---------------------------------------------------------------------------
// Batch

aud_error ddm_write_conmon_batch(ddp_message_writer *writer, uint16_t channel_type, const char *device_name,
                                 uint16_t count)
{
    if (!writer)
        return AUD_ERR_INVALIDPARAMETER;
    // Starts a batch. This must come before any ddm_write_conmon_batch_entry call, which finds the
    // entry array through this payload.
    aud_error result = ddp_message_alloc_payload(writer, k_ddm_conmon_batch_payload_size);
    if (result != AUD_SUCCESS)
        return result;
    uint8_t *body = writer->payload;
    ddp_write_be16(body + k_batch_channel_type, channel_type);
    // count is written both as the declared entry count and as the capacity of the reserved array;
    // entries actually added are tracked separately in the array header.
    ddp_write_be16(body + k_batch_count, count);
    if (device_name && device_name[0] &&
        !ddp_message_heap_add_string(writer, body + k_batch_device_name, device_name))
        return AUD_ERR_NOMEMORY;
    // With count 0 no array is reserved, so entry writes have no array to add to.
    if (count && !ddp_message_heap_add_offset_array(writer, body + k_batch_array, count))
        return AUD_ERR_NOMEMORY;
    return AUD_SUCCESS;
}

aud_error ddm_write_conmon_batch_entry(ddp_message_writer *writer, const void *head, size_t head_length,
                                       const void *payload, size_t payload_length)
{
    if (!conmon_arguments_valid(writer, head, head_length, payload, payload_length))
        return AUD_ERR_INVALIDPARAMETER;
    // The writer must already hold a batch payload of full size, or the call fails with
    // AUD_ERR_INVALIDSTATE.
    if (!writer->payload || !writer->message ||
        ddp_message_writer_payload_length(writer) < k_ddm_conmon_batch_payload_size)
        return AUD_ERR_INVALIDSTATE;
    // The array offset must be nonzero and lie inside the message written so far before it is used
    // to form a pointer.
    uint16_t array_offset = ddp_read_be16(writer->payload + k_batch_array);
    if (array_offset == 0 || array_offset >= ddp_message_writer_length(writer))
        return AUD_ERR_INVALIDSTATE;
    uint8_t *array = writer->message + array_offset;
    // Appends a 4-byte entry record to the array; it fails once the array's capacity is used up.
    uint8_t *entry = ddp_message_offset_array_add(writer, array, k_batch_entry_size);
    if (!entry)
        return AUD_ERR_NOMEMORY;
    // The head and payload go into one heap block whose offset and length fill the entry's two
    // fields.
    aud_error result = write_conmon_data(writer, entry + k_batch_entry_data, entry + k_batch_entry_length, head,
                                         head_length, payload, payload_length);
    // If the data block cannot be written, the entry just added is removed, so the array never
    // keeps a half-filled entry.
    if (result != AUD_SUCCESS)
        ddp_message_offset_array_pop(array);
    return result;
}

aud_error ddm_read_conmon_batch(const ddp_message *message, uint16_t *out_request_id, ddm_conmon_batch *out)
{
    if (!message || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // Needs the batch opcode, at least 24 bytes in total and a full fixed body.
    if (message->opcode != k_ddm_opcode_conmon_batch || message->length < k_batch_min_message)
        return AUD_ERR_INVALIDDATA;
    const uint8_t *body = ddp_message_body(message, k_ddm_conmon_batch_payload_size);
    if (!body)
        return AUD_ERR_INVALIDDATA;
    memset(out, 0, sizeof(*out));
    out->channel_type = ddp_read_be16(body + k_batch_channel_type);
    out->count = ddp_read_be16(body + k_batch_count);
    if (!read_optional_string(message, ddp_read_be16(body + k_batch_device_name), &out->device_name))
        return AUD_ERR_INVALIDDATA;
    // entries.message is set even when there is no array, so the view still names its message
    // while its NULL array makes every slot read as empty.
    out->entries.message = message;
    uint16_t array = ddp_read_be16(body + k_batch_array);
    // A nonzero array offset must open as a valid offset array; a bad one rejects the whole batch.
    if (array && ddm_offset_array_open(message, &out->entries, array) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    set_request_id(message, out_request_id);
    return AUD_SUCCESS;
}

// index is bounded by the declared count, but a slot beyond the array's own count reads as 0. For
// example, with a declared count of 4 and 2 entries written, index 3 returns AUD_ERR_NOTFOUND.
aud_error ddm_read_conmon_batch_entry(const ddm_conmon_batch *batch, uint16_t index, const uint8_t **out_data,
                                      uint16_t *out_length)
{
    if (!batch || !out_data || !out_length || index >= batch->count)
        return AUD_ERR_INVALIDPARAMETER;
    *out_data = NULL;
    *out_length = 0;
    uint16_t offset = ddm_offset_array_get(&batch->entries, index);
    if (offset == 0)
        return AUD_ERR_NOTFOUND;
    // AUD_ERR_NODATA means an entry record or its data lies outside the message heap.
    const uint8_t *entry = ddp_message_heap_get(batch->entries.message, offset, k_batch_entry_size);
    if (!entry)
        return AUD_ERR_NODATA;
    uint16_t data_offset = ddp_read_be16(entry + k_batch_entry_data);
    uint16_t length = ddp_read_be16(entry + k_batch_entry_length);
    // An entry without data, meaning offset 0 or length 0, counts as success with empty outputs.
    if (data_offset == 0 || length == 0)
        return AUD_SUCCESS;
    const uint8_t *data = ddp_message_heap_get(batch->entries.message, data_offset, length);
    if (!data)
        return AUD_ERR_NODATA;
    *out_data = data;
    *out_length = length;
    return AUD_SUCCESS;
}
