// ARCP header, status map, name checks, range queries, property lists and
// the small request bodies.

#include "arcp_header.h"

#include <string.h>

namespace {

// Status codes sit in bits 4 to 14 of the status word. The old range query keeps its item count in
// byte 11. The flow statistics body is three BE16 fields. The last three values are the only
// results the two check_length functions return.
enum {
    k_arcp_status_code_shift = 4,
    k_arcp_status_code_mask = 0x7FF,
    k_arcp_range_query_count_offset = 11,
    k_arcp_range_query_items = 12,
    k_arcp_flow_stats_body_size = 6,
    // Range query check results.
    k_arcp_length_ok = 1,
    k_arcp_length_short = 34,
    k_arcp_length_long = 35,
};

// One entry of the table that maps the 11-bit status code to an aud_error.
struct arcp_status_row {
    uint16_t code;
    aud_error result;
};

// arcp_status_to_result scans this table linearly and takes the first match. Codes 2 and 17 both
// give AUD_ERR_MSGSIZE. Any code not listed here, 0 included, falls through to AUD_ERR_FAULT.
const arcp_status_row k_arcp_status_map[] = {
    {1, AUD_ERR_VERSION},   {2, AUD_ERR_MSGSIZE},    {17, AUD_ERR_MSGSIZE}, {3, AUD_ERR_NOTSUPPORTED},
    {15, AUD_ERR_INVALIDSTATE}, {16, AUD_ERR_INVALIDDATA}, {96, AUD_ERR_POLICY},
};

// The characters rejected anywhere in a channel, label or device name.
const char k_arcp_name_forbidden[] = "@.=";

// Gives a raw byte view of the packet. The offsets used with it, such as the count bytes at 11 and
// 17, count from the start of the packet, header included.
uint8_t *arcp_bytes(dgcp_packet *packet)
{
    return packet->bytes;
}

// The read-only twin of the view above, for received headers.
const uint8_t *arcp_bytes(const dgcp_header *header)
{
    return header->bytes;
}

}  // namespace

void arcp_header_init(dgcp_header *header, uint16_t version, uint16_t seqnum, uint16_t opcode)
{
    dgcp_header_init(header, version, seqnum, opcode);
}

// Stamps k_arcp_version_curr, so a request built here carries the current version unless the
// caller uses arcp_header_init.
void arcp_header_init_current(dgcp_header *header, uint16_t seqnum, uint16_t opcode)
{
    dgcp_header_init(header, k_arcp_version_curr, seqnum, opcode);
}

aud_error arcp_status_to_result(uint16_t status)
{
    // Both the success value and any status with the flag bit set count as success, so the "more
    // items" qualifier 0x8112 is not an error.
    if (status == DGCP_STATUS_SUCCESS || (status & DGCP_STATUS_FLAG))
        return AUD_SUCCESS;
    // The shift and mask drop the low 4 bits and the flag bit. For example, 0x0010 >> 4 = 1 gives
    // AUD_ERR_VERSION, and 0x0600 >> 4 = 0x60 = 96 gives AUD_ERR_POLICY.
    uint16_t code = (uint16_t)((status >> k_arcp_status_code_shift) & k_arcp_status_code_mask);
    for (const arcp_status_row &row : k_arcp_status_map) {
        if (row.code == code)
            return row.result;
    }
    // Code bits 0 in an error status (0, or 2 to 15) name no cause: the
    // request still failed.
    return AUD_ERR_FAULT;
}

namespace {

// The checks run in a fixed order: NULL or empty first, then length, then forbidden characters. A
// name that is too long and also holds "@" therefore reports AUD_ERR_RANGE.
aud_error arcp_name_check_length(const char *name, size_t max_length)
{
    if (!name || !name[0])
        return AUD_ERR_INVALIDPARAMETER;
    // Never read past the one character that makes a name too long.
    size_t length = strnlen(name, max_length + 1);
    // With max_length 32, a 33-character name makes strnlen stop at 33, so it fails. A name of
    // exactly 32 characters passes.
    if (length > max_length)
        return AUD_ERR_RANGE;
    // Once this point is reached, a NUL lies within max_length characters, so strpbrk scans a
    // bounded string.
    if (strpbrk(name, k_arcp_name_forbidden))
        return AUD_ERR_INVALIDPARAMETER;
    return AUD_SUCCESS;
}

}  // namespace

aud_error arcp_name_check(const char *name)
{
    return arcp_name_check_length(name, k_arcp_name_max_length);
}

int arcp_name_is_valid(const char *name)
{
    return arcp_name_check(name) == AUD_SUCCESS;
}

int arcp_device_name_is_valid(const char *name)
{
    // Device names use the 31-character limit and the same character rule.
    return arcp_name_check_length(name, k_arcp_device_name_max_length) == AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Range queries

void arcp_range_query_init(dgcp_packet *packet)
{
    // Sets up the old layout: the item count is at byte 11 and the 4-byte {first, last} items
    // start at byte 12.
    dgcp_packet_init_list(packet);
}

uint16_t arcp_range_query_add(dgcp_packet *packet, uint16_t first, uint16_t last)
{
    // {0, 0} is never stored. Returning the unchanged length, not 0, lets callers treat it as a
    // no-op rather than a failure.
    if (first == 0 && last == 0)
        return dgcp_packet_get_length(packet);
    // NULL when the list has no room. The 0 returned then is the failure signal, since a real
    // length is never 0.
    uint8_t *range = (uint8_t *)dgcp_packet_add_list_item(packet, k_arcp_range_size);
    if (!range)
        return 0;
    dgcp_be16_store(range, first);
    dgcp_be16_store(range + 2, last);
    return dgcp_packet_get_length(packet);
}

uint16_t arcp_range_query_add_id(dgcp_packet *packet, uint16_t id)
{
    // The count is read straight from byte 11 of the packet.
    uint8_t count = arcp_bytes(packet)[k_arcp_range_query_count_offset];
    if (count) {
        uint8_t *range = (uint8_t *)dgcp_packet_get_item(packet, count - 1u, k_arcp_range_size);
        if (range) {
            uint16_t first = dgcp_be16_load(range);
            uint16_t last = dgcp_be16_load(range + 2);
            // An open-ended range (last 0) is never extended. Only an id exactly one past the last
            // item's end joins it. For example, {0,5} followed by id 6 becomes {5,6}, then id 7
            // makes it {5,7}, and id 9 starts a new {0,9}.
            if (last != 0 && id == (uint16_t)(last + 1)) {
                // A first of 0 marks the single-id form {0,n}. When that form grows, its old id
                // becomes the start of the range.
                dgcp_be16_store(range, first ? first : last);
                dgcp_be16_store(range + 2, id);
                return dgcp_packet_get_length(packet);
            }
        }
    }
    // When there is no item to extend, the id goes in as the single-id item {0, id}.
    return arcp_range_query_add(packet, 0, id);
}

uint8_t arcp_range_query_get_count(const dgcp_header *header)
{
    return dgcp_header_get_item_count(header);
}

aud_error arcp_range_query_get(const dgcp_header *header, unsigned int index, arcp_range *range)
{
    const uint8_t *item = (const uint8_t *)dgcp_header_get_item(header, index, k_arcp_range_size);
    // NOT FOUND covers both an index at or past the count and an item that lies outside the
    // packet.
    if (!item)
        return AUD_ERR_NOTFOUND;
    range->first = dgcp_be16_load(item);
    range->last = dgcp_be16_load(item + 2);
    return AUD_SUCCESS;
}

int arcp_range_query_check_length(const dgcp_header *header)
{
    // The length must match exactly. For example, count 3 expects 12 + 4 x 3 = 24 bytes: 24 gives
    // 1, 20 gives 34 and 28 gives 35.
    uint32_t expected = dgcp_header_items_end(header, k_arcp_range_size);
    uint32_t length = dgcp_header_get_length(header);
    if (length < expected)
        return k_arcp_length_short;
    return length > expected ? k_arcp_length_long : k_arcp_length_ok;
}

// Sets the length to the 18-byte head and zeroes everything after the dgcp header. The count byte
// at 17 therefore starts at 0.
void arcp_typed_query_init(dgcp_packet *packet)
{
    dgcp_packet_set_length(packet, k_arcp_typed_query_head_end);
    memset(arcp_bytes(packet) + k_dgcp_header_size, 0, k_arcp_typed_query_head_end - k_dgcp_header_size);
}

uint16_t arcp_typed_query_add(dgcp_packet *packet, uint16_t type, uint16_t first, uint16_t last)
{
    uint8_t *bytes = arcp_bytes(packet);
    uint8_t count = bytes[k_arcp_typed_query_count_offset];
    // The count is a single byte, so 255 items is the ceiling, and a further add fails with 0.
    if (count == UINT8_MAX)
        return 0;
    // Items follow the head in order. For example, count 2 puts the new item at 18 + 2 x 6 = 30
    // and grows the length to 36.
    uint32_t at = k_arcp_typed_query_head_end + (uint32_t)count * k_arcp_typed_range_size;
    // If the length cannot grow, the function returns 0 and the count stays as it was.
    if (!dgcp_packet_set_length(packet, at + k_arcp_typed_range_size))
        return 0;
    dgcp_be16_store(bytes + at, type);
    dgcp_be16_store(bytes + at + 2, first);
    dgcp_be16_store(bytes + at + 4, last);
    // The count rises only after all three fields are stored.
    bytes[k_arcp_typed_query_count_offset] = (uint8_t)(count + 1);
    return dgcp_packet_get_length(packet);
}

uint16_t arcp_typed_query_add_id(dgcp_packet *packet, uint16_t type, uint16_t id)
{
    uint8_t *bytes = arcp_bytes(packet);
    uint8_t count = bytes[k_arcp_typed_query_count_offset];
    if (count) {
        uint8_t *range = bytes + k_arcp_typed_query_head_end + (count - 1u) * k_arcp_typed_range_size;
        uint16_t last = dgcp_be16_load(range + 4);
        // This merges like the old layout, but only within the same type. For example, the last
        // item {2, 0, 7} plus (2, 8) becomes {2, 7, 8}, while (3, 9) starts a new {3, 0, 9}.
        if (dgcp_be16_load(range) == type && last != 0 && id == (uint16_t)(last + 1)) {
            if (dgcp_be16_load(range + 2) == 0)
                dgcp_be16_store(range + 2, last);
            dgcp_be16_store(range + 4, id);
            return dgcp_packet_get_length(packet);
        }
    }
    return arcp_typed_query_add(packet, type, 0, id);
}

uint8_t arcp_typed_query_get_count(const dgcp_header *header)
{
    // A packet shorter than the head reports 0 items, so the count byte is never read past the
    // length.
    if (dgcp_header_get_length(header) < k_arcp_typed_query_head_end)
        return 0;
    return arcp_bytes(header)[k_arcp_typed_query_count_offset];
}

aud_error arcp_typed_query_get(const dgcp_header *header, unsigned int index, arcp_typed_range *range)
{
    // Both bounds are needed, because the count byte can claim more items than the packet's bytes
    // hold. For example, index 1 sits at 24 and needs a length of at least 30.
    if (index >= arcp_typed_query_get_count(header))
        return AUD_ERR_NOTFOUND;
    uint32_t at = k_arcp_typed_query_head_end + index * k_arcp_typed_range_size;
    if (at + k_arcp_typed_range_size > dgcp_header_get_length(header))
        return AUD_ERR_NOTFOUND;
    const uint8_t *item = arcp_bytes(header) + at;
    range->type = dgcp_be16_load(item);
    range->first = dgcp_be16_load(item + 2);
    range->last = dgcp_be16_load(item + 4);
    return AUD_SUCCESS;
}

int arcp_typed_query_check_length(const dgcp_header *header)
{
    uint32_t length = dgcp_header_get_length(header);
    if (length < k_arcp_typed_query_head_end)
        return k_arcp_length_short;
    uint32_t expected = k_arcp_typed_query_head_end
        + (uint32_t)arcp_bytes(header)[k_arcp_typed_query_count_offset] * k_arcp_typed_range_size;
    // Only a shortfall is reported, and trailing bytes pass, unlike the exact match of the old
    // layout. For example, count 2 expects 30, so a length of 32 gives 1.
    return length < expected ? k_arcp_length_short : k_arcp_length_ok;
}

// ---------------------------------------------------------------------------
// Property lists

void *arcp_property_list_add_id(dgcp_packet *packet, uint16_t id)
{
    // Each query item is the 2-byte id alone, appended to an item list.
    uint8_t *item = (uint8_t *)dgcp_packet_add_list_item(packet, k_arcp_property_id_size);
    if (item)
        dgcp_be16_store(item, id);
    return item;
}

void *arcp_property_add(dgcp_packet *packet, uint16_t id, uint16_t value)
{
    // Takes the next slot of an array reserved with dgcp_packet_init_array. NULL when the reserved
    // slots are used up.
    uint8_t *item = (uint8_t *)dgcp_packet_next_array_item(packet, k_arcp_property_item_size);
    if (!item)
        return NULL;
    dgcp_be16_store(item, id);
    dgcp_be16_store(item + 2, value);
    return item;
}

void *arcp_property_add_heap(dgcp_packet *packet, uint16_t id, uint32_t value)
{
    // The mark is taken before the item is reserved, so a failed heap write can undo both.
    dgcp_mark mark = dgcp_packet_get_mark(packet);
    // Reserves the item with a 0 placeholder value, which the heap offset later replaces.
    uint8_t *item = (uint8_t *)arcp_property_add(packet, id, 0);
    if (!item)
        return NULL;
    uint8_t stored[4];
    dgcp_be32_store(stored, value);
    // Appends the BE32 value with an alignment of 1. An offset of 0 means there was no room.
    uint16_t offset = dgcp_packet_add_bytes(packet, sizeof(stored), 1, stored);
    if (!offset) {
        // Drops the item and rewinds to the mark, leaving the packet as it was before the call.
        dgcp_packet_drop_item(packet);
        dgcp_packet_rewind(packet, &mark);
        return NULL;
    }
    dgcp_offset_store(item + 2, offset);
    return item;
}

void *arcp_property_add_heap_string(dgcp_packet *packet, uint16_t id, const char *text)
{
    dgcp_mark mark = dgcp_packet_get_mark(packet);
    // Follows the same steps as arcp_property_add_heap, but the heap holds the NUL-terminated
    // text.
    uint8_t *item = (uint8_t *)arcp_property_add(packet, id, 0);
    if (!item)
        return NULL;
    uint16_t offset = dgcp_packet_add_string(packet, text);
    if (!offset) {
        dgcp_packet_drop_item(packet);
        dgcp_packet_rewind(packet, &mark);
        return NULL;
    }
    dgcp_offset_store(item + 2, offset);
    return item;
}

namespace {

// Scans the 4-byte items in order and returns the first whose BE16 at field matches. Field 0 is
// the id and field 2 is the value. NULL once the items run out.
const uint8_t *arcp_property_search(const dgcp_header *header, uint16_t wanted, unsigned int field)
{
    for (unsigned int i = 0;; i++) {
        const uint8_t *item = (const uint8_t *)dgcp_header_get_item(header, i, k_arcp_property_item_size);
        if (!item)
            return NULL;
        if (dgcp_be16_load(item + field) == wanted)
            return item;
    }
}

}  // namespace

const uint8_t *arcp_property_find(const dgcp_header *header, uint16_t id)
{
    return arcp_property_search(header, id, 0);
}

const uint8_t *arcp_property_find_value(const dgcp_header *header, uint16_t value)
{
    return arcp_property_search(header, value, 2);
}

uint16_t arcp_property_get_id(const uint8_t *item)
{
    // A NULL item reads as 0, so a failed find can be chained into a get. Id 0 then cannot be told
    // apart from "not found".
    return item ? dgcp_be16_load(item) : 0;
}

uint16_t arcp_property_get_value(const uint8_t *item)
{
    return item ? dgcp_be16_load(item + 2) : 0;
}

uint16_t arcp_property_get_offset(const uint8_t *item)
{
    // The value field read as a heap offset, for ids with the heap bit.
    return item ? dgcp_offset_load(item + 2) : 0;
}

aud_error arcp_property_get_heap_value(const dgcp_header *header, const uint8_t *item, uint32_t *value)
{
    // The offset must resolve to 4 bytes after the item array and inside the packet. Otherwise the
    // result is INVALIDDATA and *value is left untouched.
    const uint8_t *stored = (const uint8_t *)dgcp_offset_resolve_after_items(
        header, arcp_property_get_offset(item), k_arcp_property_item_size, 1, sizeof(uint32_t));
    if (!stored)
        return AUD_ERR_INVALIDDATA;
    *value = dgcp_be32_load(stored);
    return AUD_SUCCESS;
}

const char *arcp_property_get_heap_string(const dgcp_header *header, const uint8_t *item)
{
    return dgcp_offset_resolve_string_after_items(header, arcp_property_get_offset(item), k_arcp_property_item_size,
                                                  NULL);
}

// ---------------------------------------------------------------------------
// Small bodies

uint16_t arcp_rename_body_set(dgcp_packet *packet, const char *name)
{
    if (!name)
        return 0;
    // The size includes the NUL, bounded at 32. For example, 31 characters give 32 bytes and are
    // accepted, while 32 characters give 33 and return 0 before the packet changes.
    size_t size = strnlen(name, k_arcp_device_name_size) + 1;
    if (size > k_arcp_device_name_size)
        return 0;
    if (!dgcp_packet_set_body_length(packet, (uint32_t)size))
        return 0;
    memcpy(arcp_bytes(packet) + k_dgcp_header_size, name, size);
    return dgcp_packet_get_length(packet);
}

uint16_t arcp_flow_stats_query_init(dgcp_packet *packet, int reset)
{
    // Sets the body to exactly three BE16 fields: the reset flag as 0 or 1, then the fixed values
    // 1 and 0.
    if (!dgcp_packet_set_body_length(packet, k_arcp_flow_stats_body_size))
        return 0;
    uint8_t *body = arcp_bytes(packet) + k_dgcp_header_size;
    dgcp_be16_store(body, reset ? 1 : 0);
    dgcp_be16_store(body + 2, 1);
    dgcp_be16_store(body + 4, 0);
    return dgcp_packet_get_length(packet);
}

int arcp_range_merge(arcp_range *range, uint16_t first, uint16_t last)
{
    if (!range)
        return 0;
    // An open end counts as the largest id.
    uint32_t a = range->first, b = range->last ? range->last : UINT16_MAX + 1u;
    uint32_t c = first, d = last ? last : UINT16_MAX + 1u;
    // The ranges merge when they overlap or touch. For example, {1,4} with {5,8} gives c = 5 <= b
    // + 1 = 5 and merges to {1,8}, while {6,8} has a gap and returns 0.
    if (c > b + 1 || a > d + 1)
        return 0;
    range->first = (uint16_t)(a < c ? a : c);
    // If either range is open-ended, the merged range stays open-ended.
    range->last = (range->last == 0 || last == 0) ? 0 : (uint16_t)(b > d ? b : d);
    return 1;
}

int arcp_range_clamp(uint16_t *first, uint16_t *last, uint16_t count)
{
    // {0,n} names the single id n, which must lie in 1..count. With count 8, {0,3} becomes {3,3}
    // and returns true, while {0,9} returns false and leaves the values untouched.
    if (*first == 0) {
        if (*last < 1 || *last > count)
            return 0;
        *first = *last;
        return 1;
    }
    // With count 8, {2,0} becomes {2,8} and {5,20} becomes {5,8}, both true. {9,0} becomes {9,8}
    // and is false.
    if (*last == 0 || *last > count)
        *last = count;
    return *first <= *last && *last <= count;
}

void arcp_audio_format_record_write(uint8_t *record, const aurel_audio_format *format)
{
    // Zeroing all 8 bytes keeps bytes 4 and 5 at zero. A NULL format leaves an all-zero record.
    memset(record, 0, k_arcp_audio_format_record_size);
    if (!format)
        return;
    dgcp_be32_store(record, format->sample_rate);
    dgcp_be16_store(record + 6, format->encoding);
}

void arcp_audio_format_record_read(const uint8_t *record, aurel_audio_format *format)
{
    // Reads only bytes 0 to 3 and 6 to 7. Bytes 4 and 5 are ignored.
    format->sample_rate = dgcp_be32_load(record);
    format->encoding = dgcp_be16_load(record + 6);
}
