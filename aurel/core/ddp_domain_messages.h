// Bodies of the domain policy messages exchanged with the domain manager:
// policy register 0x2033 and deregister 0x2034, policy update 0x2035 (and
// the 0x2033 response), peer group id 0x2050, and a flags body that no
// message of this system carries.
//
// Every body follows a 4-byte sub-header, so its fixed payload starts at
// byte 12 of the message. Writers that take a ddp_message_writer expect the
// message to be started with the right opcode; readers take an opened
// ddp_message and only read inside it.

#ifndef DDP_DOMAIN_MESSAGES_H
#define DDP_DOMAIN_MESSAGES_H

#include <stdint.h>

#include "aud_error.h"
#include "ddp.h"

enum {
    k_aurel_domain_opcode_policy_register = 0x2033,
    k_aurel_domain_opcode_policy_deregister = 0x2034,
    k_aurel_domain_opcode_policy_update = 0x2035,
    k_aurel_domain_opcode_peer_group_id = 0x2050,
};

enum {
    k_aurel_domain_policy_register_payload_size = 20,
    k_aurel_domain_policy_payload_size = 28,
    k_aurel_domain_peer_group_id_payload_size = 20,
    k_aurel_domain_flags_payload_size = 12,
    k_aurel_domain_id_size = 16,
};

// Present bits of the policy bodies.
enum {
    AUREL_DOMAIN_POLICY_HAS_DOMAIN_ID = 0x1,
    AUREL_DOMAIN_POLICY_HAS_DOMAIN_POLICY = 0x2,
    AUREL_DOMAIN_POLICY_HAS_ACCESS_MASK = 0x4,
};

// Only these bits of the two policy values are meaningful.
enum : uint32_t {
    k_aurel_domain_policy_mask = 0xF,
    k_aurel_domain_access_mask_bits = 0x1FFFFFFF,
};

// Policy register body and policy body. Fields whose present bit is clear
// are written as zero and read back as zero.
struct aurel_domain_policy {
    uint32_t present;
    uint8_t domain_id[16];
    uint32_t domain_policy;
    uint32_t access_mask;
};

// Policy register and deregister request body (only the domain id is used).
aud_error aurel_domain_msg_add_policy_register_body(ddp_message_writer *writer, const uint8_t domain_id[16]);
// Accepts opcodes 0x2033 and 0x2034.
aud_error aurel_domain_msg_read_policy_register_body(const ddp_message *message, aurel_domain_policy *out);

// Policy body of the 0x2033 response and the 0x2035 request.
aud_error aurel_domain_msg_add_policy_body(ddp_message_writer *writer, const aurel_domain_policy *policy);
aud_error aurel_domain_msg_read_policy_body(const ddp_message *message, aurel_domain_policy *out);

// Peer group id request: starts the message itself. A NULL id is sent as
// absent.
aud_error aurel_domain_msg_add_peer_group_id_request(ddp_packet *packet, uint16_t request_id,
                                                     const uint8_t peer_group_id[16]);
// out_id points into the message, NULL when the id is absent.
aud_error aurel_domain_msg_read_peer_group_id_request(const ddp_message *message, uint16_t *out_request_id,
                                                      uint32_t *out_present, const uint8_t **out_id);
aud_error aurel_domain_msg_add_peer_group_id_response(ddp_packet *packet, uint16_t request_id, uint16_t status);
aud_error aurel_domain_msg_read_peer_group_id_response(const ddp_message *message, uint16_t *out_request_id,
                                                       uint16_t *out_status);

// The flags body: {BE32 present, first byte (bit 0), second byte (bit 1),
// third byte (bit 2), 0, marker 1 and a boolean (bit 3), BE16 value (bit 4)}.
struct aurel_domain_flags {
    uint32_t present;
    uint8_t first;
    uint8_t second;
    uint8_t third;
    bool boolean;
    uint16_t value;
};

enum {
    AUREL_DOMAIN_FLAGS_HAS_FIRST = 0x1,
    AUREL_DOMAIN_FLAGS_HAS_SECOND = 0x2,
    AUREL_DOMAIN_FLAGS_HAS_THIRD = 0x4,
    AUREL_DOMAIN_FLAGS_HAS_BOOLEAN = 0x8,
    AUREL_DOMAIN_FLAGS_HAS_VALUE = 0x10,
    // Present values from this one up cannot be written.
    k_aurel_domain_flags_present_limit = 32,
};

aud_error aurel_domain_msg_add_flags_body(ddp_message_writer *writer, const aurel_domain_flags *flags);
aud_error aurel_domain_msg_read_flags_body(const ddp_message *message, aurel_domain_flags *out);

#endif
