// Bodies of the DDM messages that carry conmon and routing traffic through
// the domain manager: conmon control 0x2002, monitoring 0x2003 and vendor
// broadcast 0x2007, conmon register 0x2010, subscribe 0x2011 and its
// subscription record (0x2011 response, 0x2013), client registration
// 0x2012, the relays 0x2001, 0x2004, 0x2030 and 0x2031, 0x2032 and the
// conmon batch 0x2014.
//
// Writers take a ddp_message_writer whose message was started with the
// opcode, reserve the fixed payload and put variable data into the heap.
// Readers check the opcode and the message length, return the request id
// through their first out pointer when it is given, and fill pointers into
// the message (NULL for an absent item). Fields marked "held" are 4-byte
// values copied unchanged (the caller keeps them in network order).

#ifndef DDP_DDM_MESSAGES_H
#define DDP_DDM_MESSAGES_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "ddp.h"

enum {
    k_ddm_opcode_conmon_data = 0x2001,
    k_ddm_opcode_conmon_control = 0x2002,
    k_ddm_opcode_conmon_monitoring = 0x2003,
    k_ddm_opcode_arcp_relay = 0x2004,
    k_ddm_opcode_conmon_vendor_broadcast = 0x2007,
    k_ddm_opcode_conmon_register = 0x2010,
    k_ddm_opcode_conmon_subscribe = 0x2011,
    k_ddm_opcode_conmon_client_registration = 0x2012,
    k_ddm_opcode_conmon_subscription_status = 0x2013,
    k_ddm_opcode_conmon_batch = 0x2014,
    k_ddm_opcode_relay_2030 = 0x2030,
    k_ddm_opcode_relay_2031 = 0x2031,
    k_ddm_opcode_conmon_message_2032 = 0x2032,
};

enum {
    k_ddm_conmon_message_payload_size = 12,
    k_ddm_conmon_vendor_broadcast_payload_size = 16,
    k_ddm_conmon_register_payload_size = 32,
    k_ddm_conmon_subscribe_payload_size = 36,
    k_ddm_conmon_subscription_payload_size = 48,
    k_ddm_conmon_client_registration_payload_size = 16,
    k_ddm_relay_payload_size = 8,
    k_ddm_conmon_batch_payload_size = 12,
    // Longest device name of a subscribe (31 characters and a NUL).
    k_ddm_conmon_device_name_max = 31,
};

// A conmon message of 0x2002, 0x2003, 0x2007 or 0x2032: the data is the
// conmon head followed by the conmon payload, one heap block.
struct ddm_conmon_message {
    uint16_t channel_type;
    const uint8_t *data;
    uint16_t data_length;
    const char *device_name;  // 0x2003 only
    uint32_t value;           // 0x2007 only, held
};

aud_error ddm_write_conmon_control(ddp_message_writer *writer, uint16_t channel_type, const void *head,
                                   size_t head_length, const void *payload, size_t payload_length);
aud_error ddm_write_conmon_monitoring(ddp_message_writer *writer, uint16_t channel_type, const char *device_name,
                                      const void *head, size_t head_length, const void *payload,
                                      size_t payload_length);
aud_error ddm_write_conmon_vendor_broadcast(ddp_message_writer *writer, uint16_t channel_type, uint32_t value,
                                            const void *head, size_t head_length, const void *payload,
                                            size_t payload_length);
// opcode: 0x2002, 0x2003, 0x2007 or 0x2032.
aud_error ddm_read_conmon_message(const ddp_message *message, uint16_t opcode, uint16_t *out_request_id,
                                  ddm_conmon_message *out);
aud_error ddm_read_conmon_monitoring(const ddp_message *message, uint16_t *out_request_id, ddm_conmon_message *out);
// Accepts 0x2003 and 0x2007.
aud_error ddm_read_conmon_monitoring_request(const ddp_message *message, uint16_t *out_request_id,
                                             ddm_conmon_message *out);
aud_error ddm_read_conmon_vendor_broadcast(const ddp_message *message, uint16_t *out_request_id,
                                           ddm_conmon_message *out);

// Conmon register 0x2010.
struct ddm_conmon_register {
    uint16_t flag;          // 1 register, 0 deregister
    uint16_t channel_type;  // first channel field
    uint16_t direction;     // second channel field
    uint16_t port;          // third value
    uint8_t domain_id[16];
    uint32_t present;  // bit 0: value (the writer always sets it)
    uint32_t value;    // held
};

enum {
    DDM_CONMON_REGISTER_HAS_VALUE = 0x1,
};

aud_error ddm_write_conmon_register(ddp_message_writer *writer, const ddm_conmon_register *record);
aud_error ddm_read_conmon_register(const ddp_message *message, uint16_t *out_request_id, ddm_conmon_register *out);

// Conmon subscribe 0x2011 request.
struct ddm_conmon_subscribe {
    uint16_t first_value;
    uint16_t flag;  // 1 subscribe, 0 unsubscribe
    uint16_t channel_type;
    uint16_t port;
    const char *device_name;  // NULL or empty: none
    uint8_t domain_id[16];
    uint32_t address;  // held
};

aud_error ddm_write_conmon_subscribe(ddp_message_writer *writer, const ddm_conmon_subscribe *record);
aud_error ddm_read_conmon_subscribe(const ddp_message *message, uint16_t *out_request_id,
                                    ddm_conmon_subscribe *out);

// Subscription record of the 0x2011 response and the 0x2013 request.
struct ddm_conmon_subscription {
    uint16_t first_value;
    uint16_t second_value;
    uint16_t third_value;
    const char *device_name;
    uint8_t domain_id[16];
    uint16_t fourth_value;
    uint16_t fifth_value;
    uint8_t id[8];
    uint32_t value;    // held
    uint32_t present;  // bit 0 first status byte, bit 1 second
    uint8_t first_status;
    uint8_t second_status;
};

enum {
    DDM_CONMON_SUBSCRIPTION_HAS_FIRST_STATUS = 0x1,
    DDM_CONMON_SUBSCRIPTION_HAS_SECOND_STATUS = 0x2,
};

aud_error ddm_write_conmon_subscription(ddp_message_writer *writer, const ddm_conmon_subscription *record);
aud_error ddm_read_conmon_subscription(const ddp_message *message, uint16_t *out_request_id,
                                       ddm_conmon_subscription *out);
aud_error ddm_read_conmon_subscription_status(const ddp_message *message, uint16_t *out_request_id,
                                              ddm_conmon_subscription *out);

// Client registration 0x2012; a NULL domain id is sent as zeros.
aud_error ddm_write_conmon_client_registration(ddp_message_writer *writer, const uint8_t domain_id[16]);
aud_error ddm_read_conmon_client_registration(const ddp_message *message, uint16_t *out_request_id,
                                              uint8_t out_domain_id[16]);

// Relay bodies: {BE16 length, BE16 heap offset, 4 bytes 0}.
struct ddm_relay {
    const uint8_t *data;
    uint16_t length;
};

aud_error ddm_write_arcp_relay(ddp_message_writer *writer, const void *packet, size_t length);
aud_error ddm_write_conmon_data(ddp_message_writer *writer, const ddm_relay *record);
// opcode: 0x2001, 0x2004 (the request), 0x2030 or 0x2031.
aud_error ddm_read_relay_message(const ddp_message *message, uint16_t opcode, uint16_t *out_request_id,
                                 ddm_relay *out);
// The 0x2004 response: a non-zero status carries no packet.
aud_error ddm_read_arcp_relay_reply(const ddp_message *message, uint16_t *out_status, uint16_t *out_request_id,
                                    const uint8_t **out_packet, uint16_t *out_length);

// Offset arrays of received messages.
struct ddm_offset_array {
    const ddp_message *message;
    const uint8_t *array;
    uint16_t offset;
    uint16_t count;
    uint16_t capacity;
};

// AUD_ERR_RANGE unless the whole array lies inside the message and its
// count is within its capacity.
aud_error ddm_offset_array_open(const ddp_message *message, ddm_offset_array *out, uint16_t offset);
// The heap offset of entry index; 0 past the count.
uint16_t ddm_offset_array_get(const ddm_offset_array *view, uint16_t index);
// The block entry index names when it holds at least min_size bytes.
const uint8_t *ddm_offset_array_get_block(const ddm_offset_array *view, uint16_t index, size_t min_size);
// The block entry index names when it begins with a BE16 length (of the
// whole block) of at least min_length and lies wholly inside the message.
const uint8_t *ddm_offset_array_get_sized_block(const ddm_offset_array *view, uint16_t index, uint16_t min_length);

// Conmon batch 0x2014.
struct ddm_conmon_batch {
    uint16_t channel_type;
    const char *device_name;
    uint16_t count;
    ddm_offset_array entries;
};

// Body of a batch with room for count entries; the entries follow with
// ddm_write_conmon_batch_entry.
aud_error ddm_write_conmon_batch(ddp_message_writer *writer, uint16_t channel_type, const char *device_name,
                                 uint16_t count);
aud_error ddm_write_conmon_batch_entry(ddp_message_writer *writer, const void *head, size_t head_length,
                                       const void *payload, size_t payload_length);
aud_error ddm_read_conmon_batch(const ddp_message *message, uint16_t *out_request_id, ddm_conmon_batch *out);
// 3 for an index at or past the count, 11 when the entry is missing, 0 with
// NULL data for an empty entry, 38 when the data is not inside the message.
aud_error ddm_read_conmon_batch_entry(const ddm_conmon_batch *batch, uint16_t index, const uint8_t **out_data,
                                      uint16_t *out_length);

#endif
