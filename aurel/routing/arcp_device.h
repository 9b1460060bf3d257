// ARCP device-level bodies: the capabilities response with its per-kind
// blocks, the names responses, the flow statistics response and the soft
// limit message.
//
// Readers take a received header whose length has been proven against the
// datagram (dgcp_header_check_length). Every fixed field is read only when
// the response's version has it and the packet is long enough to hold it, so
// a short reply never yields stale bytes of an earlier one; every string is
// NUL-bounded inside the packet.

#ifndef ARCP_DEVICE_H
#define ARCP_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#include "arcp_header.h"
#include "dr_model.h"

// Capability flags (offset 10) and capability flags 2 (offset 32).
enum {
    ARCP_CAPABILITY_NEW_OPCODES = 0x1000,
    ARCP_CAPABILITY_NAMES_EXTENDED = 0x0100,
    ARCP_CAPABILITY_TX_SIGNAL_LEVELS = 0x0200,
    ARCP_CAPABILITY2_NAMES_BEFORE_ACTIVE = 0x20000,
};

// Fields of the capabilities response.
enum arcp_capability_field {
    ARCP_CAPS_FLAGS,
    ARCP_CAPS_TX_CHANNELS,
    ARCP_CAPS_RX_CHANNELS,
    ARCP_CAPS_TX_FLOW_SLOTS,
    ARCP_CAPS_RX_FLOW_SLOTS,
    ARCP_CAPS_TX_FLOWS,
    ARCP_CAPS_RX_FLOWS,
    ARCP_CAPS_TX_LABELS,
    ARCP_CAPS_INTERFACES,
    ARCP_CAPS_FLAGS2,
    ARCP_CAPS_RXFLOW_ERROR_FLAGS,
    ARCP_CAPS_RXFLOW_STATS_MASK,
    ARCP_CAPS_KIND_BLOCK_OFFSET,
    ARCP_CAPS_DISPLAY_GROUPS,
    ARCP_CAPS_FIELD_COUNT
};

// The value of a field, 0 when the response's version or length does not
// carry it; the interface count is then 1. The kind block offset is
// answered in host order.
uint32_t arcp_capabilities_get(const dgcp_header *header, enum arcp_capability_field field);
uint16_t arcp_capabilities_get_flags(const dgcp_header *header);
uint16_t arcp_capabilities_get_tx_channels(const dgcp_header *header);
uint16_t arcp_capabilities_get_rx_channels(const dgcp_header *header);
uint16_t arcp_capabilities_get_tx_flow_slots(const dgcp_header *header);
uint16_t arcp_capabilities_get_rx_flow_slots(const dgcp_header *header);
uint16_t arcp_capabilities_get_tx_flows(const dgcp_header *header);
uint16_t arcp_capabilities_get_rx_flows(const dgcp_header *header);
uint16_t arcp_capabilities_get_tx_labels(const dgcp_header *header);
uint16_t arcp_capabilities_get_interfaces(const dgcp_header *header);
uint32_t arcp_capabilities_get_flags2(const dgcp_header *header);
uint16_t arcp_capabilities_get_rxflow_error_flags(const dgcp_header *header);
uint16_t arcp_capabilities_get_rxflow_stats_mask(const dgcp_header *header);
uint16_t arcp_capabilities_get_display_groups(const dgcp_header *header);

// Per-kind capability blocks: a chain of blocks of at least 32 bytes
// {size, rest, BE16 media kind, fourteen BE16 values at 4, 6, ..., 30}.
enum {
    k_arcp_kind_block_size = 32,
    k_arcp_kind_block_values = 7,
};

typedef struct arcp_kind_block {
    uint16_t kind;
    // Values at 4, 8, 16, 24, 12, 20, 28.
    uint16_t first[k_arcp_kind_block_values];
    // Values at 6, 10, 18, 26, 14, 22, 30.
    uint16_t second[k_arcp_kind_block_values];
} arcp_kind_block;

// Positions in arcp_kind_block of what the client takes for each kind.
enum {
    k_arcp_kind_interfaces = 0,    // first[0], offset 4
    k_arcp_kind_tx_channels = 1,   // first[1], offset 8
    k_arcp_kind_rx_channels = 4,   // first[4], offset 12
    k_arcp_kind_tx_flows = 2,      // first[2], offset 16
    k_arcp_kind_rx_flows = 5,      // first[5], offset 20
    k_arcp_kind_tx_flow_slots = 3, // second[3], offset 26
    k_arcp_kind_rx_flow_slots = 6, // second[6], offset 30
};

// The first block, NULL when the version has none or it does not resolve.
const uint8_t *arcp_capabilities_get_kind_block(const dgcp_header *header);
// Reads a block and answers the next one (NULL at the end, after a block of
// kind 0, or when the next would not be a whole block inside the packet).
const uint8_t *arcp_capabilities_read_kind_block(const dgcp_header *header, const uint8_t *block,
                                                 arcp_kind_block *out);

// The limits of one media kind (3, 4 or 5) as the response gives them: from
// the per-kind blocks when the device has ARCP_CAPABILITY_NEW_OPCODES, else
// (audio only) from the fixed fields; transmit labels from the body's field
// and only for a kind with transmit channels. AUD_ERR_NOTFOUND for a kind
// the device does not have.
aud_error arcp_capabilities_get_limits(const dgcp_header *header, uint32_t kind, dr_model_limits *out);

// Device side: a capabilities response carrying the given field values
// (indexed by arcp_capability_field) at the request's version.
uint16_t arcp_capabilities_response_init(dgcp_packet *packet, const dgcp_header *request,
                                         const uint32_t values[ARCP_CAPS_FIELD_COUNT]);
// Appends count chained kind blocks and stores their offset at 44.
uint8_t *arcp_capabilities_add_kind_blocks(dgcp_packet *packet, unsigned int count);
void arcp_capabilities_write_kind_block(uint8_t *block, const arcp_kind_block *values);

// Names responses.
typedef struct arcp_names {
    const char *name;
    const char *default_name;     // the name when the device gives none
    const char *advertised_name;  // NULL: advertises no different name
    uint8_t software_version[3];  // major, minor, patch (0x1003 only)
    uint16_t arcp_version;
    uint16_t info_value;
} arcp_names;

// 0x1002: the name from byte 10; 0x1003: the names and info blocks.
// AUD_ERR_INVALIDDATA when a mandatory part is missing or unterminated,
// AUD_ERR_NOTSUPPORTED for another opcode.
aud_error arcp_names_read(const dgcp_header *header, arcp_names *out);
// Device side: a 0x1003 response to the request with empty names.
uint16_t arcp_names_response_init(dgcp_packet *packet, const dgcp_header *request, uint32_t software_version,
                                  uint16_t arcp_version);
// AUD_ERR_RANGE for a name that does not fit its 32-byte field.
aud_error arcp_names_response_set_names(dgcp_packet *packet, const char *name, const char *default_name);

// Flow statistics response (0x4000: 16-bit values, else 32-bit).
typedef struct arcp_flow_stats {
    // Bytes 14-15: 1 for the layout described here.
    uint16_t layout;
    uint16_t flows;
    uint16_t interfaces;
    uint8_t value_size;
    uint32_t values_a;
    uint32_t values_b;
    const uint8_t *values;  // flows x interfaces values, flow-major
} arcp_flow_stats;

// AUD_ERR_INVALIDDATA when the body is short or the counts name more values
// than the array holds inside the packet.
aud_error arcp_flow_stats_read(const dgcp_header *header, arcp_flow_stats *out);
// 0 outside the counts.
uint32_t arcp_flow_stats_get(const arcp_flow_stats *stats, unsigned int flow, unsigned int interface);

// Soft limit message.
enum {
    ARCP_SOFTLIMIT_HAS_TX_CHANNEL = 0x1,
    ARCP_SOFTLIMIT_HAS_RX_CHANNEL = 0x2,
    ARCP_SOFTLIMIT_HAS_SAMPLE_RATE = 0x4,
};

typedef struct arcp_softlimit {
    uint32_t has_field;
    uint32_t is_limited;  // filled by arcp_softlimit_body_init and the reader
    uint16_t tx_channel;
    uint16_t rx_channel;
    uint32_t sample_rate;
} arcp_softlimit;

uint16_t arcp_softlimit_body_init(dgcp_packet *packet, arcp_softlimit *limit);
aud_error arcp_softlimit_body_read(const dgcp_header *header, arcp_softlimit *out);
// Sends the message once to the local ARCP service; no response is awaited.
aud_error arcp_send_softlimit(const arcp_softlimit *limit);

#endif
