// Capabilities, names, flow statistics and soft limit bodies.

#include "arcp_device.h"

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "aud_socket.h"

namespace {

// One row per capability field, saying where the field sits in the response and which version gate
// it needs. Both arcp_capabilities_get and arcp_capabilities_response_init read this table, so a
// field the builder writes is found by the reader at the same place and under the same gate.
struct arcp_caps_row {
    // Byte position counted from the start of the header. The last row ends at 46 + 2 = 48, which
    // is k_arcp_caps_response_size.
    uint8_t offset;
    // Either 2 or 4. Any width other than 4 is loaded and stored as 16 bits, and FLAGS2 is the
    // only 4-byte row.
    uint8_t width;
    uint16_t version;  // gate
    bool above;        // the version must be above the gate, not at it
};

// Indexed by arcp_capability_field.
const arcp_caps_row k_arcp_caps_rows[ARCP_CAPS_FIELD_COUNT] = {
    {10, 2, 0, false},
    {12, 2, 0, false},
    {14, 2, 0, false},
    {18, 2, 0, false},
    {20, 2, 0, false},
    {22, 2, k_arcp_version_caps_extended, false},
    {24, 2, k_arcp_version_caps_extended, false},
    {26, 2, k_arcp_version_caps_extended, false},
    {30, 2, k_arcp_version_caps_extended, false},
    {32, 4, k_arcp_version_caps_flags2_above, true},
    {36, 2, k_arcp_version_flow_stats_above, true},
    {38, 2, k_arcp_version_flow_stats_above, true},
    {44, 2, k_arcp_version_kind_blocks_above, true},
    {46, 2, k_arcp_version_display_groups_above, true},
};

enum {
    // The response as the device-side builder writes it: through the
    // display group count.
    k_arcp_caps_response_size = 48,
    // Answered for an absent interface count, so a device whose reply predates that field counts
    // as having one interface rather than none. arcp_capabilities_get_limits would otherwise
    // report AUD_ERR_NOTFOUND for its audio.
    k_arcp_caps_default_interfaces = 1,
    // More kind blocks than media kinds exist mean a malformed chain.
    k_arcp_kind_blocks_max = 16,
    // Names response (0x1003).
    k_arcp_names_block_field = 12,
    // The reader checks that the header length reaches 14 + 2 = 16 before loading either offset
    // field at 12 or 14.
    k_arcp_names_info_field = 14,
    k_arcp_names_block_offset = 20,
    k_arcp_names_block_size = 10,
    k_arcp_names_info_offset = 32,
    k_arcp_names_info_size = 20,
    k_arcp_names_name_offset = 52,
    k_arcp_names_default_offset = 84,
    // The layout adds up to 116 bytes: the names block at 20..29, two padding bytes, the info
    // block at 32..51, then two 32-byte name fields at 52..83 and 84..115.
    k_arcp_names_response_size = 116,
    // Flow statistics response.
    k_arcp_stats_array_field = 10,
    k_arcp_stats_layout_field = 14,
    k_arcp_stats_flows_field = 16,
    k_arcp_stats_interfaces_field = 18,
    k_arcp_stats_a_field = 20,
    k_arcp_stats_b_field = 24,
    // The fixed fields end with the second 32-bit value at 24..27. A reply shorter than 28 bytes
    // is refused before any of them is read.
    k_arcp_stats_head_end = 28,
    // Soft limit body.
    k_arcp_softlimit_body_size = 32,
    k_arcp_softlimit_offset_field = 12,
    k_arcp_softlimit_data_offset = 16,
    k_arcp_softlimit_data_size = 16,
    // Each soft limit message carries this same sequence number.
    k_arcp_softlimit_seqnum = 1,
};

// A field counts as present only when the header's version passes the row's gate and the whole
// field lies within the header's declared length. For example, the 4-byte row at 32 is absent in a
// packet of length 34, because 32 + 4 = 36 > 34.
bool arcp_caps_present(const dgcp_header *header, const arcp_caps_row &row)
{
    uint16_t version = dgcp_header_get_version(header);
    // For an "above" row, a version equal to the gate fails. For the others, equality passes.
    if (row.above ? version <= row.version : version < row.version)
        return false;
    return (uint32_t)row.offset + row.width <= dgcp_header_get_length(header);
}

}  // namespace

// Out-of-range field numbers answer 0. A field that is gated away or cut off answers 0, or 1 for
// the interface count, so a short reply never exposes bytes past its declared length.
uint32_t arcp_capabilities_get(const dgcp_header *header, enum arcp_capability_field field)
{
    if ((unsigned int)field >= ARCP_CAPS_FIELD_COUNT)
        return 0;
    const arcp_caps_row &row = k_arcp_caps_rows[field];
    if (!arcp_caps_present(header, row))
        return field == ARCP_CAPS_INTERFACES ? k_arcp_caps_default_interfaces : 0;
    // Table offsets count from the header's first byte, not from the body.
    const uint8_t *at = (const uint8_t *)header + row.offset;
    return row.width == 4 ? dgcp_be32_load(at) : dgcp_be16_load(at);
}

uint16_t arcp_capabilities_get_flags(const dgcp_header *header)
{
    // Every getter except FLAGS2 narrows to 16 bits, which loses nothing because those rows are 2
    // bytes wide.
    return (uint16_t)arcp_capabilities_get(header, ARCP_CAPS_FLAGS);
}

uint16_t arcp_capabilities_get_tx_channels(const dgcp_header *header)
{
    return (uint16_t)arcp_capabilities_get(header, ARCP_CAPS_TX_CHANNELS);
}

uint16_t arcp_capabilities_get_rx_channels(const dgcp_header *header)
{
    return (uint16_t)arcp_capabilities_get(header, ARCP_CAPS_RX_CHANNELS);
}

uint16_t arcp_capabilities_get_tx_flow_slots(const dgcp_header *header)
{
    return (uint16_t)arcp_capabilities_get(header, ARCP_CAPS_TX_FLOW_SLOTS);
}

uint16_t arcp_capabilities_get_rx_flow_slots(const dgcp_header *header)
{
    return (uint16_t)arcp_capabilities_get(header, ARCP_CAPS_RX_FLOW_SLOTS);
}

uint16_t arcp_capabilities_get_tx_flows(const dgcp_header *header)
{
    return (uint16_t)arcp_capabilities_get(header, ARCP_CAPS_TX_FLOWS);
}

uint16_t arcp_capabilities_get_rx_flows(const dgcp_header *header)
{
    return (uint16_t)arcp_capabilities_get(header, ARCP_CAPS_RX_FLOWS);
}

uint16_t arcp_capabilities_get_tx_labels(const dgcp_header *header)
{
    return (uint16_t)arcp_capabilities_get(header, ARCP_CAPS_TX_LABELS);
}

uint16_t arcp_capabilities_get_interfaces(const dgcp_header *header)
{
    return (uint16_t)arcp_capabilities_get(header, ARCP_CAPS_INTERFACES);
}

uint32_t arcp_capabilities_get_flags2(const dgcp_header *header)
{
    return arcp_capabilities_get(header, ARCP_CAPS_FLAGS2);
}

uint16_t arcp_capabilities_get_rxflow_error_flags(const dgcp_header *header)
{
    return (uint16_t)arcp_capabilities_get(header, ARCP_CAPS_RXFLOW_ERROR_FLAGS);
}

uint16_t arcp_capabilities_get_rxflow_stats_mask(const dgcp_header *header)
{
    return (uint16_t)arcp_capabilities_get(header, ARCP_CAPS_RXFLOW_STATS_MASK);
}

uint16_t arcp_capabilities_get_display_groups(const dgcp_header *header)
{
    return (uint16_t)arcp_capabilities_get(header, ARCP_CAPS_DISPLAY_GROUPS);
}

// ---------------------------------------------------------------------------
// Per-kind blocks

namespace {

// Offsets of the two value groups inside a kind block.
const uint8_t k_arcp_kind_first_offsets[k_arcp_kind_block_values] = {4, 8, 16, 24, 12, 20, 28};
// Each second offset is its first offset plus 2. So first[i] and second[i] are the two halves of
// one 4-byte slot, visited in the order 4, 8, 16, 24, 12, 20, 28.
const uint8_t k_arcp_kind_second_offsets[k_arcp_kind_block_values] = {6, 10, 18, 26, 14, 22, 30};

}  // namespace

const uint8_t *arcp_capabilities_get_kind_block(const dgcp_header *header)
{
    // The getter hands back a host-order number. A 0 means either that the version or length lacks
    // field 44, or that the device wrote no blocks, and both give NULL.
    uint16_t offset = (uint16_t)arcp_capabilities_get(header, ARCP_CAPS_KIND_BLOCK_OFFSET);
    if (!offset)
        return NULL;
    // The offset is put back into wire order before it is resolved as a block of at least 32
    // bytes.
    return dgcp_block_resolve(header, dgcp_offset_to_net(offset), 0, 1, k_arcp_kind_block_size);
}

const uint8_t *arcp_capabilities_read_kind_block(const dgcp_header *header, const uint8_t *block,
                                                 arcp_kind_block *out)
{
    // Cleared first, so a block that fails the containment check leaves kind and every value 0.
    memset(out, 0, sizeof(*out));
    if (!block || !dgcp_header_contains(header, block, k_arcp_kind_block_size))
        return NULL;
    // Bytes 0 and 1 (size and rest) are not copied out.
    out->kind = dgcp_be16_load(block + 2);
    for (unsigned int i = 0; i < k_arcp_kind_block_values; i++) {
        out->first[i] = dgcp_be16_load(block + k_arcp_kind_first_offsets[i]);
        out->second[i] = dgcp_be16_load(block + k_arcp_kind_second_offsets[i]);
    }
    // Values are loaded before the kind test, so a kind-0 block still fills out but ends the
    // chain.
    if (out->kind == 0)
        return NULL;
    const uint8_t *next = dgcp_block_next(header, block);
    // next[0] is the next block's size in block units. A following block smaller than 32 bytes
    // ends the chain instead of being read partly outside itself.
    if (!next || next[0] * k_dgcp_block_unit < k_arcp_kind_block_size)
        return NULL;
    return next;
}

aud_error arcp_capabilities_get_limits(const dgcp_header *header, uint32_t kind, dr_model_limits *out)
{
    // out is cleared only after the parameter check, so on AUD_ERR_INVALIDPARAMETER it is left
    // untouched.
    if (!header || !out)
        return AUD_ERR_INVALIDPARAMETER;
    memset(out, 0, sizeof(*out));
    // Transmit labels exist only as a fixed field. The same count is given to every kind that has
    // transmit channels.
    uint16_t labels = arcp_capabilities_get_tx_labels(header);
    // The flag at offset 10 chooses the source: per-kind blocks for a device that sets it,
    // otherwise the fixed fields, which describe audio alone.
    if (arcp_capabilities_get_flags(header) & ARCP_CAPABILITY_NEW_OPCODES) {
        arcp_kind_block values;
        const uint8_t *block = arcp_capabilities_get_kind_block(header);
        // Each block lies further on in the packet; the bound guards besides.
        for (unsigned int guard = 0; block && guard < k_arcp_kind_blocks_max; guard++) {
            // next is taken before the comparison, so a non-matching block still advances the
            // walk. A NULL next stops the loop after this block is examined.
            const uint8_t *next = arcp_capabilities_read_kind_block(header, block, &values);
            if (values.kind == kind) {
                out->interfaces = values.first[k_arcp_kind_interfaces];
                out->tx_channels = values.first[k_arcp_kind_tx_channels];
                out->rx_channels = values.first[k_arcp_kind_rx_channels];
                out->tx_flows = values.first[k_arcp_kind_tx_flows];
                out->rx_flows = values.first[k_arcp_kind_rx_flows];
                // Slot counts come from the second half of their slots (offsets 26 and 30), while
                // the other limits come from the first halves.
                out->tx_slots = values.second[k_arcp_kind_tx_flow_slots];
                out->rx_slots = values.second[k_arcp_kind_rx_flow_slots];
                out->tx_labels = out->tx_channels ? labels : 0;
                break;
            }
            block = next;
        }
    } else if (kind == AUREL_MEDIA_KIND_AUDIO) {
        out->interfaces = arcp_capabilities_get_interfaces(header);
        out->tx_channels = arcp_capabilities_get_tx_channels(header);
        out->tx_labels = out->tx_channels ? labels : 0;
        out->tx_flows = arcp_capabilities_get_tx_flows(header);
        out->tx_slots = arcp_capabilities_get_tx_flow_slots(header);
        out->rx_slots = arcp_capabilities_get_rx_flow_slots(header);
        out->rx_channels = arcp_capabilities_get_rx_channels(header);
        out->rx_flows = arcp_capabilities_get_rx_flows(header);
    }
    // Success depends only on the interface count. A matching block that gives 0 interfaces is
    // reported as AUD_ERR_NOTFOUND, and its other values stay in out.
    return out->interfaces ? AUD_SUCCESS : AUD_ERR_NOTFOUND;
}

uint16_t arcp_capabilities_response_init(dgcp_packet *packet, const dgcp_header *request,
                                         const uint32_t values[ARCP_CAPS_FIELD_COUNT])
{
    // Field presence below is judged on this new response header, so its version and length decide
    // which rows get written.
    dgcp_header *header = dgcp_packet_header(packet);
    dgcp_header_init_response(header, request);
    // 0 tells the caller the packet could not take the 48-byte response.
    if (!dgcp_packet_set_length(packet, k_arcp_caps_response_size))
        return 0;
    // Zeroing leaves the gaps at 16..17, 28..29 and 40..43, and every row the version gates away,
    // reading as 0.
    memset(packet->bytes + k_dgcp_header_size, 0, k_arcp_caps_response_size - k_dgcp_header_size);
    for (unsigned int i = 0; i < ARCP_CAPS_FIELD_COUNT; i++) {
        const arcp_caps_row &row = k_arcp_caps_rows[i];
        // The kind block offset row is also filled from values here.
        // arcp_capabilities_add_kind_blocks later overwrites it with the real array position.
        if (!arcp_caps_present(header, row))
            continue;
        uint8_t *at = packet->bytes + row.offset;
        if (row.width == 4)
            dgcp_be32_store(at, values[i]);
        else
            dgcp_be16_store(at, (uint16_t)values[i]);
    }
    return k_arcp_caps_response_size;
}

// This must follow arcp_capabilities_response_init, since it writes into byte 44 of that response.
// On failure it returns NULL and leaves field 44 as it was.
uint8_t *arcp_capabilities_add_kind_blocks(dgcp_packet *packet, unsigned int count)
{
    uint16_t offset = 0;
    uint8_t *first = (uint8_t *)dgcp_packet_add_block_array(packet, k_arcp_kind_block_size, count, 1, &offset);
    if (first)
        dgcp_offset_store(packet->bytes + k_arcp_caps_rows[ARCP_CAPS_KIND_BLOCK_OFFSET].offset, offset);
    return first;
}

// Only the kind and the fourteen values are written. Bytes 0 and 1 of the block are not touched
// here.
void arcp_capabilities_write_kind_block(uint8_t *block, const arcp_kind_block *values)
{
    dgcp_be16_store(block + 2, values->kind);
    for (unsigned int i = 0; i < k_arcp_kind_block_values; i++) {
        dgcp_be16_store(block + k_arcp_kind_first_offsets[i], values->first[i]);
        dgcp_be16_store(block + k_arcp_kind_second_offsets[i], values->second[i]);
    }
}

// ---------------------------------------------------------------------------
// Names

aud_error arcp_names_read(const dgcp_header *header, arcp_names *out)
{
    // Cleared so advertised_name, software_version and the other info fields stay NULL or 0 for
    // the short form.
    memset(out, 0, sizeof(*out));
    uint16_t opcode = dgcp_header_get_opcode(header);
    // The short form holds a single string right after the header. It serves as both the name and
    // the default name.
    if (opcode == ARCP_OP_NAMES) {
        out->name = dgcp_offset_resolve_string(header, dgcp_offset_to_net(k_dgcp_header_size), 0, 0, NULL);
        if (!out->name)
            return AUD_ERR_INVALIDDATA;
        out->default_name = out->name;
        return AUD_SUCCESS;
    }
    if (opcode != ARCP_OP_NAMES_EXTENDED)
        return AUD_ERR_NOTSUPPORTED;
    // The two offset fields must be in the packet before they are read.
    if (dgcp_header_get_length(header) < k_arcp_names_info_field + 2)
        return AUD_ERR_INVALIDDATA;
    // The names block needs at least 10 bytes and the info block at least 20. If either does not
    // resolve inside the packet, the whole read fails.
    const uint8_t *names = (const uint8_t *)dgcp_offset_resolve(
        header, dgcp_offset_load((const uint8_t *)header + k_arcp_names_block_field), k_arcp_names_block_offset, 0,
        k_arcp_names_block_size);
    const uint8_t *info = (const uint8_t *)dgcp_offset_resolve(
        header, dgcp_offset_load((const uint8_t *)header + k_arcp_names_info_field), k_arcp_names_block_offset, 0,
        k_arcp_names_info_size);
    if (!names || !info)
        return AUD_ERR_INVALIDDATA;
    // Only the name is mandatory. A missing default name falls back to the name, and a missing
    // advertised name stays NULL.
    out->name = dgcp_offset_resolve_string(header, dgcp_offset_load(names + 2), 0, 0, NULL);
    if (!out->name)
        return AUD_ERR_INVALIDDATA;
    out->default_name = dgcp_offset_resolve_string(header, dgcp_offset_load(names + 4), 0, 0, NULL);
    if (!out->default_name)
        out->default_name = out->name;
    out->advertised_name = dgcp_offset_resolve_string(header, dgcp_offset_load(names + 6), 0, 0, NULL);
    // These are the first three bytes of the big-endian 32-bit value that arcp_names_response_init
    // stores. For example, 0x01020300 gives {1, 2, 3}, and the fourth byte is not read.
    memcpy(out->software_version, info + 4, sizeof(out->software_version));
    out->arcp_version = dgcp_be16_load(info + 8);
    // arcp_names_response_init leaves this field at 0.
    out->info_value = dgcp_be16_load(info + 10);
    return AUD_SUCCESS;
}

uint16_t arcp_names_response_init(dgcp_packet *packet, const dgcp_header *request, uint32_t software_version,
                                  uint16_t arcp_version)
{
    // The layout is fixed, so each offset below is a constant rather than an allocation.
    dgcp_header_init_response(dgcp_packet_header(packet), request);
    if (!dgcp_packet_set_length(packet, k_arcp_names_response_size))
        return 0;
    uint8_t *bytes = packet->bytes;
    // Clearing the body leaves both name fields empty and the advertised-name offset at names + 6
    // at 0, until arcp_names_response_set_names fills them.
    memset(bytes + k_dgcp_header_size, 0, k_arcp_names_response_size - k_dgcp_header_size);
    dgcp_be16_store(bytes + k_arcp_names_block_field, k_arcp_names_block_offset);
    dgcp_be16_store(bytes + k_arcp_names_info_field, k_arcp_names_info_offset);
    uint8_t *names = bytes + k_arcp_names_block_offset;
    // Each block's first byte is its size in block units, and the second byte repeats it.
    names[0] = k_arcp_names_block_size / k_dgcp_block_unit;
    names[1] = names[0];
    dgcp_be16_store(names + 2, k_arcp_names_name_offset);
    dgcp_be16_store(names + 4, k_arcp_names_default_offset);
    uint8_t *info = bytes + k_arcp_names_info_offset;
    info[0] = k_arcp_names_info_size / k_dgcp_block_unit;
    info[1] = info[0];
    // The 32-bit store fills info + 4..7. The reader takes the first three of those bytes as the
    // software version.
    dgcp_be32_store(info + 4, software_version);
    dgcp_be16_store(info + 8, arcp_version);
    return k_arcp_names_response_size;
}

aud_error arcp_names_response_set_names(dgcp_packet *packet, const char *name, const char *default_name)
{
    // This must follow arcp_names_response_init, since it copies into bytes 52 and 84 of that
    // layout.
    if (!name || !default_name)
        return AUD_ERR_INVALIDPARAMETER;
    // Both lengths are checked before either copy, so a refused call changes neither field.
    if (strnlen(name, k_arcp_device_name_size) > k_arcp_device_name_max_length
        || strnlen(default_name, k_arcp_device_name_size) > k_arcp_device_name_max_length)
        return AUD_ERR_RANGE;
    // strncpy pads the rest of the field with NUL bytes, so no part of an earlier, longer name
    // survives.
    strncpy((char *)packet->bytes + k_arcp_names_name_offset, name, k_arcp_device_name_size);
    strncpy((char *)packet->bytes + k_arcp_names_default_offset, default_name, k_arcp_device_name_size);
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Flow statistics

aud_error arcp_flow_stats_read(const dgcp_header *header, arcp_flow_stats *out)
{
    // Cleared so any failure leaves values NULL and the counts 0, which makes arcp_flow_stats_get
    // answer 0.
    memset(out, 0, sizeof(*out));
    if (dgcp_header_get_length(header) < k_arcp_stats_head_end)
        return AUD_ERR_INVALIDDATA;
    const uint8_t *bytes = header->bytes;
    out->layout = dgcp_be16_load(bytes + k_arcp_stats_layout_field);
    out->flows = dgcp_be16_load(bytes + k_arcp_stats_flows_field);
    out->interfaces = dgcp_be16_load(bytes + k_arcp_stats_interfaces_field);
    out->values_a = dgcp_be32_load(bytes + k_arcp_stats_a_field);
    out->values_b = dgcp_be32_load(bytes + k_arcp_stats_b_field);
    // The error-flags reply carries 16-bit values, and every other statistics reply carries 32-bit
    // ones.
    out->value_size = dgcp_header_get_opcode(header) == ARCP_OP_RXFLOW_ERROR_FLAGS ? 2 : 4;
    // Size in bytes of the whole array. For example, 3 flows times 2 interfaces times 4 bytes
    // needs 24 bytes.
    uint32_t wanted = (uint32_t)out->flows * out->interfaces * out->value_size;
    // Empty counts succeed with values left NULL, so no array offset is followed.
    if (wanted == 0)
        return AUD_SUCCESS;
    uint16_t remaining = 0;
    out->values = (const uint8_t *)dgcp_offset_resolve_sized(
        header, dgcp_offset_load(bytes + k_arcp_stats_array_field), k_arcp_stats_head_end, 0, 1, 0, &remaining);
    // The counts come from the wire: they may name no more values than the
    // array holds inside the packet.
    if (!out->values || wanted > remaining) {
        out->values = NULL;
        out->flows = out->interfaces = 0;
        return AUD_ERR_INVALIDDATA;
    }
    return AUD_SUCCESS;
}

uint32_t arcp_flow_stats_get(const arcp_flow_stats *stats, unsigned int flow, unsigned int interface)
{
    if (!stats || !stats->values || flow >= stats->flows || interface >= stats->interfaces)
        return 0;
    // Values are flow-major. With 2 interfaces and 4-byte values, flow 1 and interface 0 start at
    // (1 × 2 + 0) × 4 = byte 8.
    const uint8_t *at = stats->values + ((size_t)flow * stats->interfaces + interface) * stats->value_size;
    return stats->value_size == 2 ? dgcp_be16_load(at) : dgcp_be32_load(at);
}

// ---------------------------------------------------------------------------
// Soft limit

uint16_t arcp_softlimit_body_init(dgcp_packet *packet, arcp_softlimit *limit)
{
    // This builds a fresh message rather than a response, at the current version.
    dgcp_header_init(dgcp_packet_header(packet), k_arcp_version_curr, k_arcp_softlimit_seqnum, ARCP_OP_SOFTLIMIT);
    if (!dgcp_packet_set_body_length(packet, k_arcp_softlimit_body_size))
        return 0;
    uint8_t *bytes = packet->bytes;
    memset(bytes + k_dgcp_header_size, 0, k_arcp_softlimit_body_size);
    // is_limited is recomputed here, not taken from the caller, and the caller's struct is updated
    // too. A request for either channel marks both channel bits, and a sample rate counts only
    // when it is nonzero. For example, has_field 0x5 with sample_rate 0 gives is_limited 0x3.
    limit->is_limited = 0;
    if (limit->has_field & (ARCP_SOFTLIMIT_HAS_TX_CHANNEL | ARCP_SOFTLIMIT_HAS_RX_CHANNEL))
        limit->is_limited |= ARCP_SOFTLIMIT_HAS_TX_CHANNEL | ARCP_SOFTLIMIT_HAS_RX_CHANNEL;
    if ((limit->has_field & ARCP_SOFTLIMIT_HAS_SAMPLE_RATE) && limit->sample_rate)
        limit->is_limited |= ARCP_SOFTLIMIT_HAS_SAMPLE_RATE;
    // The offset field points at the data at 16. The reader follows this offset rather than
    // assuming that position.
    dgcp_be16_store(bytes + k_arcp_softlimit_offset_field, k_arcp_softlimit_data_offset);
    // The data runs from 16 to 31: has_field, is_limited, transmit channel, receive channel,
    // sample rate.
    dgcp_be32_store(bytes + 16, limit->has_field);
    dgcp_be32_store(bytes + 20, limit->is_limited);
    dgcp_be16_store(bytes + 24, limit->tx_channel);
    dgcp_be16_store(bytes + 26, limit->rx_channel);
    dgcp_be32_store(bytes + 28, limit->sample_rate);
    // Returns the whole packet length, header included, not the 32-byte body size.
    return dgcp_packet_get_length(packet);
}

aud_error arcp_softlimit_body_read(const dgcp_header *header, arcp_softlimit *out)
{
    memset(out, 0, sizeof(*out));
    // The offset field at 12..13 must lie inside the packet before it is loaded.
    if (dgcp_header_get_length(header) < k_arcp_softlimit_offset_field + 2)
        return AUD_ERR_INVALIDDATA;
    // The data block must hold all 16 bytes before any field is read.
    const uint8_t *data = (const uint8_t *)dgcp_offset_resolve(
        header, dgcp_offset_load((const uint8_t *)header + k_arcp_softlimit_offset_field), 0, 0, k_arcp_softlimit_data_size);
    if (!data)
        return AUD_ERR_INVALIDDATA;
    out->has_field = dgcp_be32_load(data);
    // The reader takes is_limited as sent and does not recompute it.
    out->is_limited = dgcp_be32_load(data + 4);
    out->tx_channel = dgcp_be16_load(data + 8);
    out->rx_channel = dgcp_be16_load(data + 10);
    out->sample_rate = dgcp_be32_load(data + 12);
    return AUD_SUCCESS;
}

aud_error arcp_send_softlimit(const arcp_softlimit *limit)
{
    if (!limit)
        return AUD_ERR_INVALIDPARAMETER;
    dgcp_packet packet;
    memset(&packet, 0, sizeof(packet));
    // Works on a copy because arcp_softlimit_body_init rewrites is_limited, and the caller's
    // struct is const.
    arcp_softlimit sent = *limit;
    arcp_softlimit_body_init(&packet, &sent);
    fprintf(stderr, "Sending softlimit message to ZUVA:");
    if (sent.has_field & ARCP_SOFTLIMIT_HAS_TX_CHANNEL)
        fprintf(stderr, " tx_chan=%u", (unsigned int)sent.tx_channel);
    if (sent.has_field & ARCP_SOFTLIMIT_HAS_RX_CHANNEL)
        fprintf(stderr, " rx_chan=%u", (unsigned int)sent.rx_channel);
    if (sent.has_field & ARCP_SOFTLIMIT_HAS_SAMPLE_RATE)
        fprintf(stderr, " sample_rate=%u", (unsigned int)sent.sample_rate);
    fprintf(stderr, " has_field=0x%x is_limited=0x%x\n", (unsigned int)sent.has_field,
            (unsigned int)sent.is_limited);

    aud_sockaddr destination;
    // Both early returns happen before any socket is opened, so there is nothing to close on those
    // paths.
    aud_error result = aud_sockaddr_set_unix(&destination, k_arcp_default_socket_path);
    if (result != AUD_SUCCESS) {
        fprintf(stderr, "Failed to send softlimit message to ZUVA: could not set socket path\n");
        return result;
    }
    int fd = -1;
    result = aud_socket_open_unix(&fd, AF_UNIX, NULL, NULL);
    if (result != AUD_SUCCESS) {
        fprintf(stderr, "Failed to send softlimit message to ZUVA: could not bind socket\n");
        return result;
    }
    // The packet length includes the header, matching what arcp_softlimit_body_init returned.
    size_t length = dgcp_packet_get_length(&packet);
    result = aud_socket_sendto(fd, packet.bytes, &length, &destination);
    if (result != AUD_SUCCESS)
        fprintf(stderr, "Failed to send softlimit message to ZUVA: socket sendto failed\n");
    else
        fprintf(stderr, "Sent softlimit message to ZUVA\n");
    // Closed whether or not sendto succeeded, and the send result is what is returned.
    aud_socket_close(&fd);
    return result;
}
