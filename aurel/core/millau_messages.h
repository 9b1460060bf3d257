// Bodies of the millau client's own messages with the domain-manager proxy:
// hello and keepalive 0x2EFF, and the proxy's update request 0x2EFC with
// its response. The writers start their message themselves in the given
// packet; the readers take an opened ddp_message and only read inside it.

#ifndef MILLAU_MESSAGES_H
#define MILLAU_MESSAGES_H

#include <stdint.h>

#include "aud_error.h"
#include "ddp.h"

enum {
    k_millau_opcode_hello = 0x2EFF,
    k_millau_opcode_update = 0x2EFC,
};

enum {
    k_millau_hello_payload_size = 20,
    k_millau_hello_version = 3,
    // Longest client name a hello carries.
    k_millau_hello_name_max = 32,
    k_millau_update_payload_size = 96,
    // Longest domain name an update carries (the receiver keeps 128 bytes).
    k_millau_update_domain_name_max = 127,
};

// Present bits of the hello request.
enum {
    MILLAU_HELLO_REQUEST_HAS_ID_COUNT = 0x1,
    MILLAU_HELLO_REQUEST_HAS_NAME = 0x2,
};

// Present bits of the hello response.
enum {
    MILLAU_HELLO_RESPONSE_HAS_GRANTED_COUNT = 0x1,
    MILLAU_HELLO_RESPONSE_HAS_EXTRA_VALUE = 0x2,
};

// Hello flags of both directions.
enum {
    MILLAU_HELLO_FLAG_CUSTOM = 0x1,
    MILLAU_HELLO_FLAG_KEEPALIVE = 0x2,
};

// A hello or keepalive request. component_id: the client type of a
// non-custom client, the current dynamic id in a custom keepalive, 0 in a
// custom hello. A custom request always carries its id count.
struct millau_hello_request {
    uint32_t present;  // filled by the reader
    uint16_t component_id;
    uint16_t id_count;
    bool custom;
    bool keepalive;
    const char *name;  // NULL when absent; points into the message when read
};

struct millau_hello_response {
    uint32_t present;  // MILLAU_HELLO_RESPONSE_HAS_* bits
    uint16_t component_id;
    uint16_t granted_count;
    uint16_t extra_value;
    bool custom;
    bool keepalive;
};

aud_error millau_msg_add_hello_request(ddp_packet *packet, uint16_t request_id, const millau_hello_request *hello);
aud_error millau_msg_read_hello_request(const ddp_message *message, uint16_t *out_request_id,
                                        millau_hello_request *out);
// The payload is filled only for status 0 (hello may then not be NULL and
// its component id not 0).
aud_error millau_msg_add_hello_response(ddp_packet *packet, uint16_t request_id, uint16_t status,
                                        const millau_hello_response *hello);
// out is filled only for status 0.
aud_error millau_msg_read_hello_response(const ddp_message *message, uint16_t *out_request_id,
                                         uint16_t *out_status, millau_hello_response *out);

// Present bits of the update request.
enum : uint32_t {
    MILLAU_UPDATE_HAS_FLAGS = 0x1,
    MILLAU_UPDATE_HAS_STATE = 0x2,
    MILLAU_UPDATE_HAS_GENERATION = 0x8,
    MILLAU_UPDATE_HAS_LOCAL_ID = 0x10,
    MILLAU_UPDATE_HAS_REMOTE_ID = 0x20,
    MILLAU_UPDATE_HAS_DOMAIN_ID = 0x40,
    MILLAU_UPDATE_HAS_LOCAL_ACCESS = 0x100,
    MILLAU_UPDATE_HAS_FURTHER_ACCESS = 0x200,
    MILLAU_UPDATE_HAS_REMOTE_ACCESS = 0x400,
    MILLAU_UPDATE_HAS_INTERFACE_POLICY = 0x1000,
    MILLAU_UPDATE_HAS_FURTHER_VALUE = 0x2000,
    MILLAU_UPDATE_HAS_FLAG_BYTES = 0x10000,
    MILLAU_UPDATE_HAS_SHORT_VALUE = 0x20000,
    MILLAU_UPDATE_HAS_DOMAIN_NAME = 0x100000,
    MILLAU_UPDATE_HAS_PEER_GROUP_ID = 0x200000,
};

// Bits of the update's state byte.
enum {
    MILLAU_UPDATE_STATE_ENROLLED = 0x1,
    MILLAU_UPDATE_STATE_DDM_CONNECTED = 0x4,
};

// An update request. The writer takes the values and the pointers (NULL:
// absent, or zeros for the local id, which is always sent) and works out the
// present bits; the reader fills every field, with pointers into the
// message (NULL when absent) and the received present word.
struct millau_update {
    uint32_t present;
    uint16_t component_id;
    uint8_t state;
    uint32_t generation;
    bool access_present;
    uint8_t local_access_policy;
    uint8_t further_access;
    uint8_t remote_access_level;
    uint32_t update_flags;
    uint32_t update_flags_mask;
    uint32_t interface_policy;
    uint32_t interface_policy_mask;
    uint32_t further_value;
    uint32_t further_mask;
    const uint8_t *local_id;   // 8 bytes
    const uint8_t *remote_id;  // 8 bytes
    const uint8_t *domain_id;  // 16 bytes
    bool flag_bytes_present;
    uint8_t flag_byte;  // bit 0 only
    uint8_t further_byte;
    bool short_value_present;
    uint16_t short_value;
    const char *domain_name;
    const uint8_t *peer_group_id;  // 16 bytes
};

aud_error millau_msg_add_update_request(ddp_packet *packet, uint16_t request_id, const millau_update *update);
aud_error millau_msg_read_update_request(const ddp_message *message, uint16_t *out_request_id, millau_update *out);
aud_error millau_msg_add_update_response(ddp_packet *packet, uint16_t request_id, uint16_t status);
aud_error millau_msg_read_update_response(const ddp_message *message, uint16_t *out_request_id,
                                          uint16_t *out_status);

#endif
