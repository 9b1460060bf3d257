// Bodies of the DDM lookup messages: device lookup 0x2009, its cancel
// 0x200A and update 0x200B (also the payload of a 0x2009 response with
// status 0), and the SDP lookup 0x200C, cancel 0x200D and update 0x200E.
//
// Writers take the ddp_message_writer of a message started with the right
// opcode; readers take an opened ddp_message, check its opcode and only read
// inside it. Results: 0, 3 for NULL arguments, 4 for a value that cannot be
// encoded or a malformed message, 6 when the packet is full.

#ifndef DDP_LOOKUP_MESSAGES_H
#define DDP_LOOKUP_MESSAGES_H

#include <stdint.h>

#include "aud_error.h"
#include "ddp.h"

enum {
    k_ddm_opcode_device_lookup = 0x2009,
    k_ddm_opcode_device_lookup_cancel = 0x200A,
    k_ddm_opcode_device_lookup_update = 0x200B,
    k_ddm_opcode_sdp_lookup = 0x200C,
    k_ddm_opcode_sdp_lookup_cancel = 0x200D,
    k_ddm_opcode_sdp_lookup_update = 0x200E,
};

enum {
    k_ddm_device_lookup_payload_size = 32,
    k_ddm_sdp_lookup_payload_size = 28,
    k_ddm_lookup_cancel_payload_size = 4,
    k_ddm_lookup_update_payload_size = 24,
    // Device and service names: 31 characters and a NUL.
    k_ddm_name_size = 32,
};

// Field flags of a device lookup request.
enum {
    DDM_DEVICE_LOOKUP_BY_ID = 0x1,
    DDM_DEVICE_LOOKUP_BY_NAME = 0x2,
    DDM_DEVICE_LOOKUP_BY_VALUE = 0x4,
};

// The device lookup request, as both sides keep it.
struct ddm_device_lookup_request {
    uint8_t domain_id[16];
    uint32_t lookup_id;
    uint16_t field_flags;
    char name[32];
    uint8_t id[8];
    uint16_t value;
};

aud_error ddm_msg_add_device_lookup_body(ddp_message_writer *writer, const ddm_device_lookup_request *request);
aud_error ddm_msg_read_device_lookup_body(const ddp_message *message, ddm_device_lookup_request *out);

// Field flags of an SDP lookup request: bit 0 selects a lookup kind, and the
// only kind is 1.
enum {
    DDM_SDP_LOOKUP_BY_KIND = 0x1,
    k_ddm_sdp_lookup_kind = 1,
};

struct ddm_sdp_lookup_request {
    uint8_t domain_id[16];
    uint32_t lookup_id;
    uint16_t field_flags;
    uint16_t kind;
};

aud_error ddm_msg_add_sdp_lookup_body(ddp_message_writer *writer, const ddm_sdp_lookup_request *request);
aud_error ddm_msg_read_sdp_lookup_body(const ddp_message *message, ddm_sdp_lookup_request *out);

// Cancel of either lookup (0x200A, 0x200D).
aud_error ddm_msg_add_lookup_cancel_body(ddp_message_writer *writer, uint32_t lookup_id);
aud_error ddm_msg_read_lookup_cancel_body(const ddp_message *message, uint32_t *out_lookup_id);

// Service types a device record reports, in the order they are written.
extern const char *const k_ddm_service_arc;  // "_netaudio-arc._udp"
extern const char *const k_ddm_service_cmc;  // "_netaudio-cmc._udp"
extern const char *const k_ddm_service_via;  // "_netaudio-via._tcp"

enum {
    DDM_SERVICE_ARC = 0x1,
    DDM_SERVICE_CMC = 0x2,
    DDM_SERVICE_VIA = 0x4,
};

// Address kinds of a device record's details; a reader maps values above 2
// to k_ddm_address_kind_unknown.
enum {
    k_ddm_address_kind_max = 2,
    k_ddm_address_kind_unknown = 255,
};

struct ddm_service_info {
    const char *type_name;  // points into the message when read
    const uint8_t *data;    // TXT data; NULL when there is none
    uint16_t data_length;
    uint16_t value;
};

// A device of a lookup update. The writer writes details when
// details_present is set and the services whose bits are set (services need
// details).
struct ddm_device_record {
    char name[32];
    bool details_present;
    uint8_t address_kind;
    uint32_t ipv4_address;  // host byte order
    uint16_t port;
    char second_name[32];
    uint8_t first_id[8];
    uint8_t second_id[8];
    uint32_t value_a;
    uint32_t value_b;
    uint32_t services;  // DDM_SERVICE_* bits
    ddm_service_info arc;
    ddm_service_info cmc;
    ddm_service_info via;
};

// Flags of a lookup update.
enum {
    DDM_LOOKUP_UPDATE_FINAL = 0x1,
    DDM_DEVICE_LOOKUP_UPDATE_HAS_RECORD = 0x2,
    DDM_SDP_LOOKUP_UPDATE_HAS_RECORD = 0x4,
};

struct ddm_device_lookup_update {
    uint8_t domain_id[16];
    uint32_t lookup_id;
    uint16_t flags;
    bool final;
    bool record_present;
    ddm_device_record record;
};

// The update body; the device record, when there is one, follows with
// ddm_msg_add_device_record.
aud_error ddm_msg_add_device_lookup_update_body(ddp_message_writer *writer, const uint8_t domain_id[16],
                                                uint32_t lookup_id, bool final);
aud_error ddm_msg_add_device_record(ddp_message_writer *writer, const ddm_device_record *record);
// One 12-byte service entry in a service offset array.
aud_error ddm_msg_add_service_entry(ddp_message_writer *writer, uint8_t *array, const char *type_name,
                                    const uint8_t *data, uint16_t data_length, uint16_t value);
// Accepts 0x200B and the 0x2009 response.
aud_error ddm_msg_read_device_lookup_update(const ddp_message *message, ddm_device_lookup_update *out);

struct ddm_sdp_record {
    const char *name;  // NULL when absent
    const char *sdp;   // NULL when absent
    uint16_t sdp_length;
};

struct ddm_sdp_lookup_update {
    uint8_t domain_id[16];
    uint32_t lookup_id;
    uint16_t flags;
    bool final;
    bool record_present;
    ddm_sdp_record record;
};

aud_error ddm_msg_add_sdp_lookup_update_body(ddp_message_writer *writer, const uint8_t domain_id[16],
                                             uint32_t lookup_id, bool final);
// NULL name or text leaves that item absent.
aud_error ddm_msg_add_sdp_record(ddp_message_writer *writer, const char *name, const char *sdp);
// Accepts 0x200E and the 0x200C response.
aud_error ddm_msg_read_sdp_lookup_update(const ddp_message *message, ddm_sdp_lookup_update *out);

#endif
