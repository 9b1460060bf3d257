// Bodies of the Aurel interface's own control and monitoring messages (the
// vendor id "Lumivane"): an 8-byte head, then one layout per message type.
//
// Builders write into a caller's body buffer of CONMON_LUMIVANE_MAX_BODY_SIZE
// bytes and answer the size the message needs. Readers take the body and
// the number of bytes received: a field past that length, or past the
// version the body declares, reads as 0 (or NULL), and a record or string
// that does not lie wholly inside the body is refused. Nothing here
// allocates or sends.

#ifndef CONMON_LUMIVANE_H
#define CONMON_LUMIVANE_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "conmon_network_types.h"

#define CONMON_LUMIVANE_HEAD_SIZE 8
#define CONMON_LUMIVANE_VERSION 0x0731
#define CONMON_LUMIVANE_MAX_BODY_SIZE 1448
#define CONMON_LUMIVANE_ID_SIZE 8
#define CONMON_LUMIVANE_TEXT_SIZE 128
#define CONMON_LUMIVANE_SHORT_TEXT_SIZE 32

enum conmon_lumivane_message_type {
    CONMON_LUMIVANE_TYPE_INTERFACE_STATUS = 0x0011,
    CONMON_LUMIVANE_TYPE_INTERFACE_CONFIG = 0x0013,
    CONMON_LUMIVANE_TYPE_MSG14 = 0x0014,
    CONMON_LUMIVANE_TYPE_MSG15 = 0x0015,
    CONMON_LUMIVANE_TYPE_VERSIONS = 0x0060,
    CONMON_LUMIVANE_TYPE_VERSIONS_REQUEST = 0x0061,
    CONMON_LUMIVANE_TYPE_MSG77 = 0x0077,
    CONMON_LUMIVANE_TYPE_MSG78 = 0x0078,
    CONMON_LUMIVANE_TYPE_MSG86 = 0x0086,
    CONMON_LUMIVANE_TYPE_MSG87 = 0x0087,
    CONMON_LUMIVANE_TYPE_MSG90 = 0x0090,
    CONMON_LUMIVANE_TYPE_MSG92 = 0x0092,
    CONMON_LUMIVANE_TYPE_MSGC0 = 0x00C0,
    CONMON_LUMIVANE_TYPE_MSGC1 = 0x00C1,
    CONMON_LUMIVANE_TYPE_MSGE1 = 0x00E1,
    CONMON_LUMIVANE_TYPE_GPIO_CONTROL = 0x0140,
    CONMON_LUMIVANE_TYPE_GPIO_STATUS = 0x0141
};

// ---- Head ----

void conmon_lumivane_init_head(uint8_t *body, uint16_t type, uint32_t head_value);
size_t conmon_lumivane_get_head_size(void);
uint16_t conmon_lumivane_get_version(const uint8_t *body, size_t length);
uint16_t conmon_lumivane_get_message_type(const uint8_t *body, size_t length);
uint32_t conmon_lumivane_get_head_value(const uint8_t *body, size_t length);

// ---- Heap: variable parts found through 16-bit offsets, 0 = absent ----

typedef struct conmon_lumivane_body_cursor {
    uint32_t capacity;  // 0: the largest body
    uint32_t position;
} conmon_lumivane_body_cursor;

void conmon_lumivane_body_cursor_init(conmon_lumivane_body_cursor *cursor, uint32_t start);
// size bytes at the cursor rounded up to alignment_mask + 1; AUD_ERR_NOMEMORY
// when they pass the capacity. A size of 0 gives offset 0.
aud_error conmon_lumivane_body_alloc(uint8_t *body, conmon_lumivane_body_cursor *cursor, uint32_t alignment_mask,
                                     uint32_t size, uint16_t *offset, uint8_t **pointer);
aud_error conmon_lumivane_body_add_string(uint8_t *body, conmon_lumivane_body_cursor *cursor, const char *text,
                                          uint16_t *offset);
aud_error conmon_lumivane_body_resolve_offset(const uint8_t *body, size_t length, uint16_t offset, size_t size,
                                              uint32_t alignment_mask, const uint8_t **pointer);
aud_error conmon_lumivane_body_resolve_string(const uint8_t *body, size_t length, uint16_t offset,
                                              const char **pointer);
char *conmon_lumivane_id_to_string(const uint8_t *id, char *buffer, size_t size);

// ---- 0x0011 interface status ----

typedef struct conmon_lumivane_interface_record {
    uint32_t link_speed;
    uint16_t flags;  // 0x0001 link up
    uint8_t mac[CONMON_MAC_SIZE];
    uint32_t address;     // network order, as every address below
    uint32_t netmask;
    uint32_t dns_server;
    uint32_t gateway;
} conmon_lumivane_interface_record;

typedef struct conmon_lumivane_interface_extension {
    uint16_t flags;  // 0x0004: valid
    uint32_t values[4];
    const char *first_text;   // NULL when absent
    const char *second_text;
} conmon_lumivane_interface_extension;

#define CONMON_LUMIVANE_INTERFACE_LINK_UP 0x0001
#define CONMON_LUMIVANE_INTERFACE_FLAG2 0x0002
#define CONMON_LUMIVANE_EXTENSION_VALID 0x0004

aud_error conmon_lumivane_interface_status_init(uint8_t *body, uint32_t head_value, const conmon_networks *networks,
                                                size_t *size);
uint16_t conmon_lumivane_interface_status_get_count(const uint8_t *body, size_t length);
uint16_t conmon_lumivane_interface_status_get_value(const uint8_t *body, size_t length);
aud_error conmon_lumivane_interface_status_get_record(const uint8_t *body, size_t length, uint16_t index,
                                                     conmon_lumivane_interface_record *record);
uint16_t conmon_lumivane_interface_status_get_extension_size(const uint8_t *body, size_t length);
uint16_t conmon_lumivane_interface_status_get_extension_offset(const uint8_t *body, size_t length);
uint16_t conmon_lumivane_interface_status_get_trailer_value(const uint8_t *body, size_t length);
aud_error conmon_lumivane_interface_status_get_extension(const uint8_t *body, size_t length, uint16_t index,
                                                        conmon_lumivane_interface_extension *extension);

// ---- 0x0013 interface configuration ----

#define CONMON_LUMIVANE_CONFIG_STATIC 0x0002

typedef struct conmon_lumivane_interface_config_record {
    uint16_t interface_index;
    uint16_t flag_values;
    uint32_t address;
    uint32_t netmask;
    uint32_t third_address;
    uint32_t fourth_address;
    uint16_t flag_mask;
    uint16_t string_offset;
} conmon_lumivane_interface_config_record;

void conmon_lumivane_interface_config_init(uint8_t *body, uint32_t head_value);
void conmon_lumivane_interface_config_set_static(uint8_t *body, uint16_t interface_index, uint32_t address,
                                                 uint32_t netmask, uint32_t third_address, uint32_t fourth_address);
void conmon_lumivane_interface_config_set_dynamic(uint8_t *body, uint16_t interface_index);
// The single-flag setters work on record 0.
void conmon_lumivane_interface_config_set_flag8(uint8_t *body, int on);
void conmon_lumivane_interface_config_set_flag10(uint8_t *body, int on);
void conmon_lumivane_interface_config_set_flag20(uint8_t *body, int on);
// 0 when a record or its string does not lie inside the body.
size_t conmon_lumivane_interface_config_get_size(const uint8_t *body, size_t length);
aud_error conmon_lumivane_interface_config_get_record(const uint8_t *body, size_t length, uint16_t index,
                                                     conmon_lumivane_interface_config_record *record);
uint16_t conmon_lumivane_interface_config_get_option_mask(const uint8_t *body, size_t length);
uint16_t conmon_lumivane_interface_config_get_option_values(const uint8_t *body, size_t length);

// ---- 0x0014 / 0x0015 ----

#define CONMON_LUMIVANE_MSG14_NAME_SIZE 128

uint16_t conmon_lumivane_msg14_get_count(const uint8_t *body, size_t length);
uint16_t conmon_lumivane_msg14_get_records_offset(const uint8_t *body, size_t length);
uint16_t conmon_lumivane_msg14_get_record_size(const uint8_t *body, size_t length);
uint16_t conmon_lumivane_msg14_get_values_per_record(const uint8_t *body, size_t length);
uint32_t conmon_lumivane_msg14_get_value(const uint8_t *body, size_t length);
uint16_t conmon_lumivane_msg14_get_mode(const uint8_t *body, size_t length);
uint16_t conmon_lumivane_msg14_get_second_mode(const uint8_t *body, size_t length);
// The record's id and name (copied, always terminated, into a buffer of
// CONMON_LUMIVANE_MSG14_NAME_SIZE + 1 bytes when given).
aud_error conmon_lumivane_msg14_get_record(const uint8_t *body, size_t length, uint16_t index, uint16_t *id,
                                           char *name);
aud_error conmon_lumivane_msg14_get_record_value(const uint8_t *body, size_t length, uint16_t index,
                                                 uint16_t value_index, uint32_t *value);
size_t conmon_lumivane_msg14_get_size(const uint8_t *body, size_t length);
void conmon_lumivane_msg15_init(uint8_t *body, uint32_t head_value);
void conmon_lumivane_msg15_set_value(uint8_t *body, uint16_t value);
size_t conmon_lumivane_msg15_get_size(void);

// ---- 0x0060 versions ----

typedef struct conmon_lumivane_version {
    uint8_t major;
    uint8_t minor;
    uint16_t build;
} conmon_lumivane_version;

// The 32-bit fields of the body, each present from its own version.
enum conmon_lumivane_versions_field {
    CONMON_LUMIVANE_VERSIONS_VALUE16,
    CONMON_LUMIVANE_VERSIONS_CAPABILITIES,
    CONMON_LUMIVANE_VERSIONS_VALUE32,
    CONMON_LUMIVANE_VERSIONS_VALUE36,
    CONMON_LUMIVANE_VERSIONS_FIRST_VERSION_VALUE,
    CONMON_LUMIVANE_VERSIONS_SECOND_VERSION_VALUE,
    CONMON_LUMIVANE_VERSIONS_VALUE48,
    CONMON_LUMIVANE_VERSIONS_VALUE52,  // 1 when absent
    CONMON_LUMIVANE_VERSIONS_VALUE58,  // 16-bit
    CONMON_LUMIVANE_VERSIONS_VALUE60,
    CONMON_LUMIVANE_VERSIONS_VALUE192,
    CONMON_LUMIVANE_VERSIONS_VALUE196,
    CONMON_LUMIVANE_VERSIONS_VALUE200,
    CONMON_LUMIVANE_VERSIONS_VALUE204,
    CONMON_LUMIVANE_VERSIONS_RECORD_COUNT,    // 16-bit
    CONMON_LUMIVANE_VERSIONS_RECORDS_OFFSET,  // 16-bit
    CONMON_LUMIVANE_VERSIONS_FIELD_COUNT
};

#define CONMON_LUMIVANE_VERSIONS_RECORD_SIZE 24
#define CONMON_LUMIVANE_CAPABILITY_LEGACY 0x80000u

extern const uint8_t *const CONMON_LUMIVANE_MODEL_ID_CAP6;
extern const uint8_t *const CONMON_LUMIVANE_MODEL_ID_ZORURURE2;
extern const uint8_t *const CONMON_LUMIVANE_MODEL_ID_ZORURURE;
extern const uint8_t *const CONMON_LUMIVANE_MODEL_ID_PCIE;
extern const uint8_t *const CONMON_LUMIVANE_MODEL_ID_MY16;
extern const uint8_t *const CONMON_LUMIVANE_MODEL_ID_DLM;

void conmon_lumivane_versions_init(uint8_t *body, uint32_t head_value);
uint32_t conmon_lumivane_versions_get_field(const uint8_t *body, size_t length,
                                            enum conmon_lumivane_versions_field field);
aud_error conmon_lumivane_versions_set_field(uint8_t *body, enum conmon_lumivane_versions_field field, uint32_t value);
aud_error conmon_lumivane_versions_get_first_version(const uint8_t *body, size_t length,
                                                    conmon_lumivane_version *version, uint32_t *value);
aud_error conmon_lumivane_versions_get_second_version(const uint8_t *body, size_t length,
                                                     conmon_lumivane_version *version, uint32_t *value);
void conmon_lumivane_versions_set_versions(uint8_t *body, const conmon_lumivane_version *first,
                                           const conmon_lumivane_version *second);
// Pointer to the 8-byte model id; NULL when the body is too short.
const uint8_t *conmon_lumivane_versions_get_model_id(const uint8_t *body, size_t length);
void conmon_lumivane_versions_set_model_id(uint8_t *body, const uint8_t *model_id);
// NULL when absent, empty or not ended inside its field.
const char *conmon_lumivane_versions_get_text(const uint8_t *body, size_t length);
uint32_t conmon_lumivane_versions_get_effective_capabilities(const uint8_t *body, size_t length);
// Record i: AUD_ERR_VERSION below 0x0731, AUD_ERR_RANGE at or past the count.
aud_error conmon_lumivane_versions_get_record(const uint8_t *body, size_t length, uint16_t index,
                                              const uint8_t **record);
// Appends a 24-byte record on the heap; AUD_ERR_TRUNCATED when it does not fit.
aud_error conmon_lumivane_versions_add_record(uint8_t *body, conmon_lumivane_body_cursor *cursor,
                                              const uint8_t *record);

// ---- 0x0086 / 0x0087 ----

void conmon_lumivane_msg86_init(uint8_t *body, uint32_t head_value, const uint8_t bytes[4]);
size_t conmon_lumivane_msg86_get_size(void);
// Byte i (0 to 3) of the data at +8; 0 past the body.
uint8_t conmon_lumivane_msg86_get_byte(const uint8_t *body, size_t length, unsigned int index);

// ---- 0x00C0 / 0x00C1 ----

#define CONMON_LUMIVANE_MSGC0_SIZE 344

void conmon_lumivane_msgc0_init(uint8_t *body, uint32_t head_value);
size_t conmon_lumivane_msgc0_get_size(void);
const uint8_t *conmon_lumivane_msgc0_get_first_id(const uint8_t *body, size_t length);
const uint8_t *conmon_lumivane_msgc0_get_second_id(const uint8_t *body, size_t length);
const uint8_t *conmon_lumivane_msgc0_get_third_id(const uint8_t *body, size_t length);
void conmon_lumivane_msgc0_set_ids(uint8_t *body, const uint8_t *first, const uint8_t *second, const uint8_t *third);
// Version i (0 to 2) and its 32-bit value (the third version has none).
aud_error conmon_lumivane_msgc0_get_version(const uint8_t *body, size_t length, unsigned int index,
                                            conmon_lumivane_version *version, uint32_t *value);
aud_error conmon_lumivane_msgc0_set_version(uint8_t *body, unsigned int index, const conmon_lumivane_version *version,
                                            const uint32_t *value);
uint32_t conmon_lumivane_msgc0_get_extra_value(const uint8_t *body, size_t length);
void conmon_lumivane_msgc0_set_extra_value(uint8_t *body, uint32_t value);
const char *conmon_lumivane_msgc0_get_first_name(const uint8_t *body, size_t length);
const char *conmon_lumivane_msgc0_get_second_name(const uint8_t *body, size_t length);
const char *conmon_lumivane_msgc0_get_short_name(const uint8_t *body, size_t length);
void conmon_lumivane_msgc0_set_first_name(uint8_t *body, const char *text);
void conmon_lumivane_msgc0_set_second_name(uint8_t *body, const char *text);
void conmon_lumivane_msgc0_set_short_name(uint8_t *body, const char *text);

// ---- 0x00E1 ----

#define CONMON_LUMIVANE_MSGE1_FIRST 0x0001
#define CONMON_LUMIVANE_MSGE1_SECOND 0x0002
#define CONMON_LUMIVANE_MSGE1_VALUE 0x0008

void conmon_lumivane_msge1_init(uint8_t *body, uint32_t head_value);
size_t conmon_lumivane_msge1_get_size(void);
void conmon_lumivane_msge1_set_first(uint8_t *body, float value);
void conmon_lumivane_msge1_set_second(uint8_t *body, float value);
void conmon_lumivane_msge1_set_value(uint8_t *body, uint32_t value);
aud_error conmon_lumivane_msge1_get_first(const uint8_t *body, size_t length, float *value);
aud_error conmon_lumivane_msge1_get_second(const uint8_t *body, size_t length, float *value);
aud_error conmon_lumivane_msge1_get_value(const uint8_t *body, size_t length, uint32_t *value);

// ---- 0x0140 GPIO control / 0x0141 GPIO status ----

// Record setters answer AUD_ERR_RANGE for a record past the largest body.
void conmon_lumivane_gpio_control_init(uint8_t *body, uint32_t head_value, uint16_t field, uint16_t count);
aud_error conmon_lumivane_gpio_control_set_record(uint8_t *body, uint16_t index, uint32_t mask, uint32_t value);
size_t conmon_lumivane_gpio_control_get_size(const uint8_t *body, size_t length);
uint16_t conmon_lumivane_gpio_control_get_field(const uint8_t *body, size_t length);
uint16_t conmon_lumivane_gpio_control_get_count(const uint8_t *body, size_t length);
aud_error conmon_lumivane_gpio_control_get_record(const uint8_t *body, size_t length, uint16_t index, uint32_t *mask,
                                                  uint32_t *value);

void conmon_lumivane_gpio_status_init(uint8_t *body, uint32_t head_value, uint16_t field, uint16_t count);
aud_error conmon_lumivane_gpio_status_set_record(uint8_t *body, uint16_t index, uint32_t trigger, uint32_t input_mask,
                                                 uint32_t input_value, uint32_t output_mask, uint32_t output_value);
size_t conmon_lumivane_gpio_status_get_size(const uint8_t *body, size_t length);
uint16_t conmon_lumivane_gpio_status_get_field(const uint8_t *body, size_t length);
uint16_t conmon_lumivane_gpio_status_get_count(const uint8_t *body, size_t length);
// AUD_ERR_TRUNCATED for a record that does not lie inside the body.
aud_error conmon_lumivane_gpio_status_get_record(const uint8_t *body, size_t length, uint16_t index,
                                                 uint32_t *trigger, uint32_t *input_mask, uint32_t *input_value,
                                                 uint32_t *output_mask, uint32_t *output_value);

// ---- A body layout with readers and no message type of its own ----
//
// +8 flag, +10 value, +12 record count, +14 record size, +16 records
// offset, +18 a second flag (version above 0x0721), +20 an option bit
// (bit 0x0001, version above 0x0723).

int conmon_lumivane_record_list_get_flag(const uint8_t *body, size_t length);
uint16_t conmon_lumivane_record_list_get_value(const uint8_t *body, size_t length);
uint16_t conmon_lumivane_record_list_get_count(const uint8_t *body, size_t length);
int conmon_lumivane_record_list_get_second_flag(const uint8_t *body, size_t length);
int conmon_lumivane_record_list_get_option(const uint8_t *body, size_t length);
// Record index and its size: AUD_ERR_RANGE at or past the count, or without
// a record size or offset; AUD_ERR_TRUNCATED when it passes the body.
aud_error conmon_lumivane_record_list_get_record(const uint8_t *body, size_t length, uint16_t index,
                                                 const uint8_t **record, uint16_t *record_size);

// ---- Types of the metering listener ----

#define CONMON_LUMIVANE_MSG90_VALUE_PRESENT 0x0001

void conmon_lumivane_msg90_init(uint8_t *body, uint32_t head_value);
// Shared with 0x0015: the flag word at +8 and the value at +10.
aud_error conmon_lumivane_msg90_get_value(const uint8_t *body, size_t length, uint16_t *value);
size_t conmon_lumivane_msg90_get_size(void);
void conmon_lumivane_msg92_init(uint8_t *body, uint16_t value);
uint16_t conmon_lumivane_msg92_get_value(const uint8_t *body, size_t length);
size_t conmon_lumivane_msg92_get_size(void);
void conmon_lumivane_msg77_init(uint8_t *body, uint32_t head_value, conmon_lumivane_body_cursor *cursor);
aud_error conmon_lumivane_msg77_set_value(uint8_t *body, int flag, uint32_t value);
uint32_t conmon_lumivane_msg77_get_value(const uint8_t *body, size_t length);
size_t conmon_lumivane_msg77_get_size(void);
void conmon_lumivane_msg78_init(uint8_t *body, uint32_t first, uint32_t second);
uint32_t conmon_lumivane_msg78_get_first(const uint8_t *body, size_t length);
uint32_t conmon_lumivane_msg78_get_second(const uint8_t *body, size_t length);
size_t conmon_lumivane_msg78_get_size(void);

#endif
