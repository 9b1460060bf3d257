// ARCP header and the bodies every ARCP message shares: the protocol
// version and its gates, opcodes, the status word and its result codes,
// channel and label name checks, the two range query layouts, property
// lists, the rename body, the flow statistics query and the 8-byte audio
// format record.
//
// Requests are built on a dgcp_packet; responses are read through the
// dgcp resolvers, after dgcp_header_check_length has proven the header's
// length against the datagram.

#ifndef ARCP_HEADER_H
#define ARCP_HEADER_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "aurel_formats.h"
#include "dgcp_packet.h"

// Protocol versions and the features they gate.
enum arcp_version {
    k_arcp_version_curr = 0x2808,
    k_arcp_version_caps_extended = 0x2600,
    k_arcp_version_latency_setters = 0x2601,
    k_arcp_version_caps_flags2_above = 0x2702,
    k_arcp_version_flow_stats_above = 0x2710,
    k_arcp_version_kind_blocks_above = 0x2801,
    k_arcp_version_tx_audio_delay = 0x2803,
    k_arcp_version_display_groups_above = 0x2806,
};

// The local device's ARCP service.
#define k_arcp_default_socket_path "/var/run/aurel/arcp"

enum arcp_opcode {
    ARCP_OP_PING = 0x0000,
    ARCP_OP_CAPABILITIES = 0x1000,
    ARCP_OP_SET_DEVICE_NAME = 0x1001,
    ARCP_OP_NAMES = 0x1002,
    ARCP_OP_NAMES_EXTENDED = 0x1003,
    ARCP_OP_PROPERTIES = 0x1100,
    ARCP_OP_SET_PROPERTIES = 0x1101,
    ARCP_OP_PROPERTY_AVAILABILITY = 0x1102,
    ARCP_OP_SOFTLIMIT = 0x1200,
    ARCP_OP_LOCKDOWN_ON = 0x1601,
    ARCP_OP_LOCKDOWN_OFF = 0x1602,
    ARCP_OP_DEVICE_REQUEST_1E40 = 0x1E40,
    ARCP_OP_DEVICE_REQUEST_1E41 = 0x1E41,
    ARCP_OP_STORE_CONFIG = 0x1F01,
    ARCP_OP_FOLLOW_UP_1F11 = 0x1F11,
    ARCP_OP_CLEAR_CONFIG = 0x1F12,
    ARCP_OP_TXCHANNELS = 0x2000,
    ARCP_OP_TXLABELS = 0x2010,
    ARCP_OP_SET_TXLABELS = 0x2011,
    ARCP_OP_TXCHANNEL_RENAME = 0x2013,
    ARCP_OP_TXCHANNEL_FLAG2_SET = 0x2020,
    ARCP_OP_TXCHANNEL_FLAG2_CLEAR = 0x2021,
    ARCP_OP_TXCHANNEL_FLAG4_SET = 0x2022,
    ARCP_OP_TXCHANNEL_FLAG4_CLEAR = 0x2023,
    ARCP_OP_TXCHANNEL_REQUEST_2030 = 0x2030,
    ARCP_OP_TXCHANNEL_REQUEST_2031 = 0x2031,
    ARCP_OP_TX_SIGNAL_LEVELS = 0x2032,
    ARCP_OP_SET_TX_SIGNAL_LEVELS = 0x2033,
    ARCP_OP_TXFLOWS = 0x2200,
    ARCP_OP_TXFLOW_CREATE = 0x2201,
    ARCP_OP_TXFLOW_DELETE = 0x2202,
    ARCP_OP_TXCHANNELS_TYPED = 0x2400,
    ARCP_OP_TXCHANNEL_RENAME_TYPED = 0x2438,
    ARCP_OP_TXFLOWS_TYPED = 0x2600,
    ARCP_OP_TXFLOW_CREATE_TYPED = 0x2601,
    ARCP_OP_TXFLOW_DELETE_TYPED = 0x2602,
    ARCP_OP_RXCHANNELS = 0x3000,
    ARCP_OP_RXCHANNEL_RENAME = 0x3001,
    ARCP_OP_RXCHANNEL_SUBSCRIBE = 0x3010,
    ARCP_OP_RXCHANNEL_UNSUBSCRIBE = 0x3014,
    ARCP_OP_RXCHANNEL_REQUEST_3030 = 0x3030,
    ARCP_OP_RXCHANNEL_REQUEST_3031 = 0x3031,
    ARCP_OP_RXFLOWS = 0x3200,
    ARCP_OP_RXFLOW_CONFIGURE = 0x3201,
    ARCP_OP_RXFLOW_DELETE = 0x3202,
    ARCP_OP_FOLLOW_UP_3210 = 0x3210,
    ARCP_OP_RXFLOW_CHANNEL_LISTS = 0x3240,
    ARCP_OP_RXFLOW_CONFIGURE_RECORD = 0x3241,
    ARCP_OP_RX_PORT_RANGE = 0x3300,
    ARCP_OP_RXCHANNELS_TYPED = 0x3400,
    ARCP_OP_RXCHANNEL_RENAME_TYPED = 0x3401,
    ARCP_OP_RXCHANNEL_SUBSCRIBE_TYPED = 0x3410,
    ARCP_OP_RXFLOWS_TYPED = 0x3600,
    ARCP_OP_RXFLOW_DELETE_TYPED = 0x3602,
    ARCP_OP_RXFLOW_ERROR_FLAGS = 0x4000,
    ARCP_OP_RXFLOW_EARLY_PACKETS = 0x4010,
    ARCP_OP_RXFLOW_LATE_PACKETS = 0x4011,
    ARCP_OP_RXFLOW_DROPPED_PACKETS = 0x4012,
    ARCP_OP_RXFLOW_OUT_OF_ORDER_PACKETS = 0x4013,
    ARCP_OP_RXFLOW_MAX_LATENCY = 0x4020,
    ARCP_OP_DISPLAY_GROUPS = 0x4100,
};

// Qualifier of a successful response: more items follow (status 0x8112).
#define ARCP_STATUS_MORE 0x112u

// Channel and label names have up to 32 characters, held in 33-byte fields
// with their NUL. Device names keep 31 characters in 32 bytes.
enum {
    k_arcp_name_max_length = 32,
    k_arcp_name_size = k_arcp_name_max_length + 1,
    k_arcp_device_name_max_length = 31,
    k_arcp_device_name_size = k_arcp_device_name_max_length + 1,
};

// Range query (old layout): byte 11 count, {BE16 first, BE16 last} from 12.
// Typed range query: 8-byte head (count at 17), {BE16 type, first, last}.
enum {
    k_arcp_range_size = 4,
    k_arcp_typed_query_head_end = 18,
    k_arcp_typed_query_count_offset = 17,
    k_arcp_typed_range_size = 6,
    k_arcp_property_item_size = 4,
    k_arcp_property_id_size = 2,
    // Property ids with this bit carry their value in the heap.
    k_arcp_property_heap_bit = 0x8000,
    k_arcp_property_string_id = 0x8021,
    k_arcp_audio_format_record_size = 8,
};

typedef struct arcp_range {
    uint16_t first;
    uint16_t last;
} arcp_range;

typedef struct arcp_typed_range {
    uint16_t type;
    uint16_t first;
    uint16_t last;
} arcp_typed_range;

void arcp_header_init(dgcp_header *header, uint16_t version, uint16_t seqnum, uint16_t opcode);
void arcp_header_init_current(dgcp_header *header, uint16_t seqnum, uint16_t opcode);

// Result code of an error status (neither 1 nor bit 15). A status whose
// code bits are zero is an error without a named cause: AUD_ERR_FAULT, never
// success.
aud_error arcp_status_to_result(uint16_t status);

// AUD_SUCCESS for a channel or label name of 1 to 32 characters without
// "@", "." or "="; AUD_ERR_RANGE for a longer one; AUD_ERR_INVALIDPARAMETER
// otherwise.
aud_error arcp_name_check(const char *name);
int arcp_name_is_valid(const char *name);
// The same rule for a device named in a subscription, whose name has at
// most 31 characters.
int arcp_device_name_is_valid(const char *name);

// Range query (old layout).
void arcp_range_query_init(dgcp_packet *packet);
// Answers the length; 0 when full (both 0: nothing added, the length).
uint16_t arcp_range_query_add(dgcp_packet *packet, uint16_t first, uint16_t last);
uint16_t arcp_range_query_add_id(dgcp_packet *packet, uint16_t id);
uint8_t arcp_range_query_get_count(const dgcp_header *header);
// AUD_ERR_NOTFOUND past the count or the packet.
aud_error arcp_range_query_get(const dgcp_header *header, unsigned int index, arcp_range *range);
// 1 when the length is exactly 12 + 4 x count, 34 when shorter, 35 longer.
int arcp_range_query_check_length(const dgcp_header *header);

// Typed range query.
void arcp_typed_query_init(dgcp_packet *packet);
uint16_t arcp_typed_query_add(dgcp_packet *packet, uint16_t type, uint16_t first, uint16_t last);
uint16_t arcp_typed_query_add_id(dgcp_packet *packet, uint16_t type, uint16_t id);
uint8_t arcp_typed_query_get_count(const dgcp_header *header);
aud_error arcp_typed_query_get(const dgcp_header *header, unsigned int index, arcp_typed_range *range);
// 34 when the length is below 18 + 6 x count, else 1.
int arcp_typed_query_check_length(const dgcp_header *header);

// Property lists. A query is an item list of BE16 ids; a set is a reserved
// array (dgcp_packet_init_array, item size 4) of {BE16 id, 16-bit value}.
void *arcp_property_list_add_id(dgcp_packet *packet, uint16_t id);
void *arcp_property_add(dgcp_packet *packet, uint16_t id, uint16_t value);
// For ids with bit 15: the value field holds the offset of a BE32 value (or,
// for k_arcp_property_string_id, of a string) in the heap.
void *arcp_property_add_heap(dgcp_packet *packet, uint16_t id, uint32_t value);
void *arcp_property_add_heap_string(dgcp_packet *packet, uint16_t id, const char *text);
// Responses: 4-byte items {BE16 id, BE16 value or offset}.
const uint8_t *arcp_property_find(const dgcp_header *header, uint16_t id);
const uint8_t *arcp_property_find_value(const dgcp_header *header, uint16_t value);
uint16_t arcp_property_get_id(const uint8_t *item);
uint16_t arcp_property_get_value(const uint8_t *item);
uint16_t arcp_property_get_offset(const uint8_t *item);
// The BE32 value a heap property points to; AUD_ERR_INVALIDDATA when it does
// not resolve.
aud_error arcp_property_get_heap_value(const dgcp_header *header, const uint8_t *item, uint32_t *value);
const char *arcp_property_get_heap_string(const dgcp_header *header, const uint8_t *item);

// The 0x1001 body: the name with its NUL from byte 10. 0 (unchanged) for a
// NULL name or one that needs more than 32 bytes; else the length.
uint16_t arcp_rename_body_set(dgcp_packet *packet, const char *name);

// The 0x4000-0x4020 request body.
uint16_t arcp_flow_stats_query_init(dgcp_packet *packet, int reset);

// Merges {first, last} into *range (last 0 = open end) when the two overlap
// or touch; false (range unchanged) otherwise.
int arcp_range_merge(arcp_range *range, uint16_t first, uint16_t last);

// A reported range read against the count of existing ids: {0, n} is the
// single id n; a last of 0 or above count becomes count. True when the
// result is a range inside 1..count.
int arcp_range_clamp(uint16_t *first, uint16_t *last, uint16_t count);

// The 8-byte audio format record {BE32 rate, 2 zero bytes, BE16 encoding}.
void arcp_audio_format_record_write(uint8_t *record, const aurel_audio_format *format);
void arcp_audio_format_record_read(const uint8_t *record, aurel_audio_format *format);

#endif
