// dgcp packet buffer, builders and bounded resolvers.

#include "dgcp_packet.h"

#include <arpa/inet.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "aud_legacy_log.h"

// Readers take a packet's first bytes as its header.
static_assert(sizeof(dgcp_header) == k_dgcp_header_size, "dgcp_header is the 10-byte wire header");

namespace {

// Prefixes for the notices the resolvers log, so each rejected offset names the function that
// refused it.
const char k_dgcp_resolve_name[] = "dgcp_offset_resolve_sized";
const char k_dgcp_str_len_name[] = "dgcp_offset_resolve_str_len";

// Byte offsets of the five big-endian 16-bit header fields inside the 10-byte header: version,
// total length, sequence number, opcode and status.
enum {
    k_dgcp_version_offset = 0,
    k_dgcp_length_offset = 2,
    k_dgcp_seqnum_offset = 4,
    k_dgcp_opcode_offset = 6,
    k_dgcp_status_offset = 8,
    // Offset tables and counted arrays: capacity/count bytes, then entries.
    k_dgcp_table_head_size = 2,
};

// Reads without a bounds check; callers pass only the fixed field offsets below the header size.
uint16_t dgcp_field16(const dgcp_header *header, unsigned int offset)
{
    return dgcp_be16_load(header->bytes + offset);
}

// Clamps the stored capacity into 1..k_dgcp_packet_default_capacity and writes the clamped value
// back, so a zero or oversized capacity becomes the default for every later call that reads it
// through here.
uint32_t dgcp_capacity(dgcp_packet *packet)
{
    if (packet->capacity == 0 || packet->capacity > k_dgcp_packet_default_capacity)
        packet->capacity = k_dgcp_packet_default_capacity;
    return packet->capacity;
}

// Rounds up to a multiple of 2^shift. Example: value 13, shift 2 gives mask 3 and (13 + 3) & ~3 =
// 16; shift 0 gives mask 0 and returns the value unchanged. Callers keep shift at 8 or below.
uint32_t dgcp_align_up(uint32_t value, unsigned int shift)
{
    uint32_t mask = (1u << shift) - 1;
    return (value + mask) & ~mask;
}

const uint8_t *dgcp_bytes(const dgcp_header *header)
{
    return header->bytes;
}

}  // namespace

// ---------------------------------------------------------------------------
// Byte order

uint16_t dgcp_be16_load(const void *field)
{
    // Assembles the value byte by byte, most significant first, so the result is the same on any
    // host order and at any alignment; bytes 01 02 give 0x0102.
    const uint8_t *p = (const uint8_t *)field;
    return (uint16_t)((p[0] << 8) | p[1]);
}

uint32_t dgcp_be32_load(const void *field)
{
    const uint8_t *p = (const uint8_t *)field;
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

uint64_t dgcp_be64_load(const void *field)
{
    const uint8_t *p = (const uint8_t *)field;
    // The high 32-bit word comes from the first four bytes.
    return ((uint64_t)dgcp_be32_load(p) << 32) | dgcp_be32_load(p + 4);
}

void dgcp_be16_store(void *field, uint16_t value)
{
    uint8_t *p = (uint8_t *)field;
    // Writes the most significant byte first, the mirror of dgcp_be16_load.
    p[0] = (uint8_t)(value >> 8);
    p[1] = (uint8_t)value;
}

void dgcp_be32_store(void *field, uint32_t value)
{
    uint8_t *p = (uint8_t *)field;
    p[0] = (uint8_t)(value >> 24);
    p[1] = (uint8_t)(value >> 16);
    p[2] = (uint8_t)(value >> 8);
    p[3] = (uint8_t)value;
}

void dgcp_be64_store(void *field, uint64_t value)
{
    uint8_t *p = (uint8_t *)field;
    dgcp_be32_store(p, (uint32_t)(value >> 32));
    dgcp_be32_store(p + 4, (uint32_t)value);
}

// Copies the two bytes with no byte swap, so the value stays in network order as it sits on the
// wire; memcpy keeps unaligned fields readable. Offsets travel in this form and are turned to host
// order with dgcp_offset_to_host only when used.
uint16_t dgcp_offset_load(const void *field)
{
    uint16_t value;
    memcpy(&value, field, sizeof(value));
    return value;
}

// Counterpart of dgcp_offset_load: the caller passes an offset already in network order, as
// dgcp_packet_alloc returns it.
void dgcp_offset_store(void *field, uint16_t offset_net)
{
    memcpy(field, &offset_net, sizeof(offset_net));
}

uint16_t dgcp_offset_to_net(uint16_t host)
{
    return htons(host);
}

uint16_t dgcp_offset_to_host(uint16_t net)
{
    return ntohs(net);
}

// ---------------------------------------------------------------------------
// Packet and header

dgcp_packet *dgcp_packet_new(uint32_t capacity)
{
    // Capacities above the default are refused, and zero picks the default. calloc leaves the
    // length field at 0 until a header is written; dgcp_packet_alloc treats such a length as the
    // header size.
    if (capacity > k_dgcp_packet_default_capacity)
        return NULL;
    dgcp_packet *packet = (dgcp_packet *)calloc(1, sizeof(*packet));
    if (!packet)
        return NULL;
    packet->capacity = capacity ? capacity : (uint32_t)k_dgcp_packet_default_capacity;
    return packet;
}

// free accepts NULL, so deleting a NULL packet does nothing.
void dgcp_packet_delete(dgcp_packet *packet)
{
    free(packet);
}

// Goes through dgcp_capacity, so this call may rewrite a zero or oversized capacity in the packet.
uint32_t dgcp_packet_get_capacity(dgcp_packet *packet)
{
    return dgcp_capacity(packet);
}

dgcp_header *dgcp_packet_header(dgcp_packet *packet)
{
    // The header is the first k_dgcp_header_size bytes of the buffer, which the static_assert
    // keeps equal to the struct size.
    return (dgcp_header *)packet->bytes;
}

const dgcp_header *dgcp_packet_const_header(const dgcp_packet *packet)
{
    return (const dgcp_header *)packet->bytes;
}

uint16_t dgcp_packet_get_length(const dgcp_packet *packet)
{
    return dgcp_be16_load(packet->bytes + k_dgcp_length_offset);
}

// A new header holds a length of just the header size and status 0; body parts are appended
// afterwards by the alloc and grow calls, each of which moves the length field.
void dgcp_header_init(dgcp_header *header, uint16_t version, uint16_t seqnum, uint16_t opcode)
{
    dgcp_be16_store(header->bytes + k_dgcp_version_offset, version);
    dgcp_be16_store(header->bytes + k_dgcp_length_offset, k_dgcp_header_size);
    dgcp_be16_store(header->bytes + k_dgcp_seqnum_offset, seqnum);
    dgcp_be16_store(header->bytes + k_dgcp_opcode_offset, opcode);
    dgcp_be16_store(header->bytes + k_dgcp_status_offset, 0);
}

// Version, sequence number and opcode are copied from the request; the 0 status that
// dgcp_header_init writes is then replaced by DGCP_STATUS_SUCCESS.
void dgcp_header_init_response(dgcp_header *response, const dgcp_header *request)
{
    dgcp_header_init(response, dgcp_header_get_version(request), dgcp_header_get_seqnum(request),
                     dgcp_header_get_opcode(request));
    dgcp_header_set_status(response, DGCP_STATUS_SUCCESS);
}

void dgcp_header_set_length(dgcp_header *header, uint16_t length)
{
    dgcp_be16_store(header->bytes + k_dgcp_length_offset, length);
}

void dgcp_header_set_seqnum(dgcp_header *header, uint16_t seqnum)
{
    dgcp_be16_store(header->bytes + k_dgcp_seqnum_offset, seqnum);
}

void dgcp_header_set_opcode(dgcp_header *header, uint16_t opcode)
{
    dgcp_be16_store(header->bytes + k_dgcp_opcode_offset, opcode);
}

void dgcp_header_set_status(dgcp_header *header, uint16_t status)
{
    dgcp_be16_store(header->bytes + k_dgcp_status_offset, status);
}

// Zero stands for a header-only packet. A length above capacity returns 0 and leaves the header
// untouched, so 0 always means failure; on success the new length is returned.
uint16_t dgcp_packet_set_length(dgcp_packet *packet, uint32_t length)
{
    if (length == 0)
        length = k_dgcp_header_size;
    if (length > dgcp_capacity(packet))
        return 0;
    dgcp_header_set_length(dgcp_packet_header(packet), (uint16_t)length);
    return (uint16_t)length;
}

uint16_t dgcp_packet_set_body_length(dgcp_packet *packet, uint32_t body_length)
{
    // Bounding the body first keeps the addition of the header size from wrapping; a body of 20
    // bytes asks for a length of 30.
    if (body_length > k_dgcp_packet_default_capacity)
        return 0;
    return dgcp_packet_set_length(packet, body_length + k_dgcp_header_size);
}

uint16_t dgcp_packet_grow(dgcp_packet *packet, uint32_t size)
{
    // Grows from the current length field; the bound on size keeps the sum from wrapping. The new
    // bytes are not cleared here.
    if (size > k_dgcp_packet_default_capacity)
        return 0;
    return dgcp_packet_set_length(packet, (uint32_t)dgcp_packet_get_length(packet) + size);
}

// ---------------------------------------------------------------------------
// Heap parts

uint16_t dgcp_packet_alloc(dgcp_packet *packet, uint32_t size, unsigned int shift, void **out)
{
    // Appends size bytes at the packet end, rounded up to 2^shift, and returns the part's offset
    // in network order. Because every part starts at or after the header, a real offset is never
    // 0, so 0 signals failure. Example: length 13, shift 2, size 6 gives start 16, three zeroed
    // padding bytes, new length 22 and htons(16). out is cleared first so a failure leaves it
    // NULL.
    if (out)
        *out = NULL;
    // Empty parts are refused, as are alignments above 256 bytes (shift 8).
    if (size == 0 || shift > 8)
        return 0;
    uint32_t capacity = dgcp_capacity(packet);
    uint32_t length = dgcp_packet_get_length(packet);
    // A freshly allocated packet reads length 0; the heap always begins after the header.
    if (length < k_dgcp_header_size)
        length = k_dgcp_header_size;
    uint32_t start = dgcp_align_up(length, shift);
    if (start > capacity)
        return 0;
    if (start != length) {
        // Padding stays even when the part does not fit; it is zeroed so
        // that no stale bytes of an earlier packet go out on the wire.
        memset(packet->bytes + length, 0, start - length);
        dgcp_header_set_length(dgcp_packet_header(packet), (uint16_t)start);
    }
    // capacity - start cannot wrap after the check above. On this failure the length field already
    // includes the padding.
    if (size > capacity - start)
        return 0;
    dgcp_header_set_length(dgcp_packet_header(packet), (uint16_t)(start + size));
    if (out)
        *out = packet->bytes + start;
    // Returned in network order, ready for dgcp_offset_store into an offset field.
    return dgcp_offset_to_net((uint16_t)start);
}

uint16_t dgcp_packet_add_bytes(dgcp_packet *packet, uint32_t size, unsigned int shift, const void *source)
{
    void *data = NULL;
    // With a NULL source the space is only reserved; its bytes are not cleared here.
    uint16_t offset = dgcp_packet_alloc(packet, size, shift, &data);
    if (offset && source)
        memcpy(data, source, size);
    return offset;
}

uint16_t dgcp_packet_add_string_out(dgcp_packet *packet, const char *text, char **out)
{
    if (out)
        *out = NULL;
    if (!text)
        return 0;
    // The size counts the terminating NUL; checking it against the capacity limit keeps the cast
    // to uint32_t lossless.
    size_t size = strlen(text) + 1;
    if (size > k_dgcp_packet_default_capacity)
        return 0;
    void *data = NULL;
    // Shift 0: strings are packed with no alignment padding.
    uint16_t offset = dgcp_packet_alloc(packet, (uint32_t)size, 0, &data);
    if (!offset)
        return 0;
    memcpy(data, text, size);
    if (out)
        *out = (char *)data;
    return offset;
}

uint16_t dgcp_packet_add_string(dgcp_packet *packet, const char *text)
{
    return dgcp_packet_add_string_out(packet, text, NULL);
}

uint16_t dgcp_packet_add_nonempty_string(dgcp_packet *packet, const char *text)
{
    // NULL and empty text both give offset 0, so the field reads as absent instead of pointing at
    // a lone NUL.
    if (!text || !text[0])
        return 0;
    return dgcp_packet_add_string_out(packet, text, NULL);
}

// Lays out a counted array: a head of 2 bytes (or 2^shift bytes when shift is 2 or more, so the
// first item is aligned), then count items each padded to 2^shift. Example: count 3, item_size 6,
// shift 2 gives head 4 and items of 8, 28 bytes in all, placed on a 4-byte boundary.
void *dgcp_packet_add_array(dgcp_packet *packet, uint8_t count, uint32_t item_size, unsigned int shift,
                            uint16_t *out_offset)
{
    if (out_offset)
        *out_offset = 0;
    // Bounding item_size keeps count times the padded item size within uint32_t.
    if (count == 0 || shift > 8 || item_size > k_dgcp_packet_default_capacity)
        return NULL;
    uint32_t head = shift < 2 ? (uint32_t)k_dgcp_table_head_size : 1u << shift;
    uint32_t size = head + count * dgcp_align_up(item_size, shift);
    void *data = NULL;
    // The array is placed on at least a 2-byte boundary.
    uint16_t offset = dgcp_packet_alloc(packet, size, shift < 2 ? 1 : shift, &data);
    if (!offset)
        return NULL;
    // The whole array is zeroed; only byte 0 receives the count, and byte 1 stays 0.
    memset(data, 0, size);
    ((uint8_t *)data)[0] = count;
    if (out_offset)
        *out_offset = offset;
    return data;
}

// ---------------------------------------------------------------------------
// Item lists

void dgcp_packet_init_list(dgcp_packet *packet)
{
    // List layout: capacity and count bytes at fixed offsets after the header, items from
    // k_dgcp_list_items_offset on. Setting the length to the items start makes the list empty; the
    // capacity byte stays 0 because dgcp_packet_add_list_item checks only the count.
    packet->bytes[k_dgcp_list_capacity_offset] = 0;
    packet->bytes[k_dgcp_list_count_offset] = 0;
    dgcp_packet_set_length(packet, k_dgcp_list_items_offset);
}

void *dgcp_packet_add_list_item(dgcp_packet *packet, uint32_t item_size)
{
    // The count is one byte, so 255 items is the limit.
    if (item_size == 0 || packet->bytes[k_dgcp_list_count_offset] == UINT8_MAX)
        return NULL;
    // The current length is where the new item begins.
    uint16_t length = dgcp_packet_get_length(packet);
    // When growing exceeds the capacity, the count stays unchanged and nothing is written.
    if (!dgcp_packet_grow(packet, item_size))
        return NULL;
    // dgcp_packet_grow does not clear bytes, so the item is zeroed here.
    memset(packet->bytes + length, 0, item_size);
    packet->bytes[k_dgcp_list_count_offset]++;
    return packet->bytes + length;
}

// Reserves room for capacity items at once and sets the count to 0. The slot bytes are not cleared
// here; dgcp_packet_next_array_item zeroes each slot when it hands it out.
uint16_t dgcp_packet_init_array(dgcp_packet *packet, uint8_t capacity, uint32_t item_size)
{
    if (item_size > k_dgcp_packet_default_capacity)
        return 0;
    uint16_t length = dgcp_packet_set_length(packet, k_dgcp_list_items_offset + (uint32_t)capacity * item_size);
    if (!length)
        return 0;
    packet->bytes[k_dgcp_list_capacity_offset] = capacity;
    packet->bytes[k_dgcp_list_count_offset] = 0;
    return length;
}

// Hands out slots in order; a slot is given only while the count is below the capacity byte and
// the slot lies within the length field.
void *dgcp_packet_next_array_item(dgcp_packet *packet, uint32_t item_size)
{
    uint8_t count = packet->bytes[k_dgcp_list_count_offset];
    if (count >= packet->bytes[k_dgcp_list_capacity_offset])
        return NULL;
    // The slot position is derived from item_size, so each call must pass the item_size given to
    // dgcp_packet_init_array.
    uint32_t start = k_dgcp_list_items_offset + (uint32_t)count * item_size;
    if (start + item_size > dgcp_packet_get_length(packet))
        return NULL;
    uint8_t *item = packet->bytes + start;
    memset(item, 0, item_size);
    packet->bytes[k_dgcp_list_count_offset] = (uint8_t)(count + 1);
    return item;
}

void *dgcp_packet_get_item(dgcp_packet *packet, unsigned int index, uint32_t item_size)
{
    // Uses the received-packet reader, so the same count and length checks apply when building.
    return (void *)dgcp_header_get_item(dgcp_packet_header(packet), index, item_size);
}

// Only the count moves. An array slot is reused by the next dgcp_packet_next_array_item call, but
// a list grown with dgcp_packet_add_list_item keeps its length, so the dropped bytes stay in the
// packet and the next item is appended after them.
void dgcp_packet_drop_item(dgcp_packet *packet)
{
    if (packet->bytes[k_dgcp_list_count_offset])
        packet->bytes[k_dgcp_list_count_offset]--;
}

// ---------------------------------------------------------------------------
// Sized arrays

uint16_t dgcp_packet_init_sized_array(dgcp_packet *packet, uint8_t capacity, uint32_t item_size)
{
    // The item size travels in one byte.
    if (item_size > UINT8_MAX)
        return 0;
    // capacity is one byte and item_size at most 255, so the product is at most 65025 and cannot
    // wrap.
    uint32_t items = (uint32_t)capacity * item_size;
    if (items > k_dgcp_packet_default_capacity)
        return 0;
    uint32_t length = k_dgcp_sized_items_offset + items;
    // An odd total is padded by one byte to keep the packet length even.
    length += length & 1u;
    if (!dgcp_packet_set_length(packet, length))
        return 0;
    // dgcp_packet_set_length does not clear bytes; zeroing the whole body also resets the count
    // byte.
    memset(packet->bytes + k_dgcp_header_size, 0, length - k_dgcp_header_size);
    packet->bytes[k_dgcp_sized_item_size_offset] = (uint8_t)item_size;
    packet->bytes[k_dgcp_sized_capacity_offset] = capacity;
    return (uint16_t)length;
}

// The item size is read back from the packet's own size byte, so no caller-supplied size can
// disagree with it.
uint8_t *dgcp_packet_next_sized_item(dgcp_packet *packet)
{
    uint8_t count = packet->bytes[k_dgcp_sized_count_offset];
    uint32_t item_size = packet->bytes[k_dgcp_sized_item_size_offset];
    if (count >= packet->bytes[k_dgcp_sized_capacity_offset])
        return NULL;
    uint32_t start = k_dgcp_sized_items_offset + (uint32_t)count * item_size;
    if (start + item_size > dgcp_packet_get_length(packet))
        return NULL;
    uint8_t *item = packet->bytes + start;
    memset(item, 0, item_size);
    packet->bytes[k_dgcp_sized_count_offset] = (uint8_t)(count + 1);
    return item;
}

// ---------------------------------------------------------------------------
// Offset lists and tables

uint16_t dgcp_packet_init_offset_list(dgcp_packet *packet, uint8_t slots)
{
    // Two bytes per slot; with at most 255 slots the length stays small.
    uint32_t length = k_dgcp_offset_list_slots_offset + 2u * slots;
    if (!dgcp_packet_set_length(packet, length))
        return 0;
    // Unused slots read as offset 0, that is, absent.
    memset(packet->bytes + k_dgcp_header_size, 0, length - k_dgcp_header_size);
    packet->bytes[k_dgcp_offset_list_count_offset] = slots;
    packet->bytes[k_dgcp_offset_list_used_offset] = 0;
    return (uint16_t)length;
}

uint8_t *dgcp_packet_add_offset_slot(dgcp_packet *packet)
{
    // Returns the next zeroed slot and counts it; the caller stores an offset there. NULL when
    // every declared slot is used.
    uint8_t used = packet->bytes[k_dgcp_offset_list_used_offset];
    if (used >= packet->bytes[k_dgcp_offset_list_count_offset])
        return NULL;
    uint8_t *slot = packet->bytes + k_dgcp_offset_list_slots_offset + 2u * used;
    slot[0] = slot[1] = 0;
    packet->bytes[k_dgcp_offset_list_used_offset] = (uint8_t)(used + 1);
    return slot;
}

void dgcp_packet_drop_offset_slot(dgcp_packet *packet)
{
    if (packet->bytes[k_dgcp_offset_list_used_offset])
        packet->bytes[k_dgcp_offset_list_used_offset]--;
}

// Checks for a free slot before allocating, so a full list uses no heap space. Both size bytes
// receive the unit count; byte 1 equal to byte 0 marks a block that ends its chain, since
// dgcp_block_next stops when byte 1 is below byte 0 plus one.
void *dgcp_packet_add_listed_block(dgcp_packet *packet, uint32_t size, unsigned int shift)
{
    if (size == 0 || size > k_dgcp_block_max_size)
        return NULL;
    if (packet->bytes[k_dgcp_offset_list_used_offset] >= packet->bytes[k_dgcp_offset_list_count_offset])
        return NULL;
    void *block = NULL;
    uint16_t offset = dgcp_packet_alloc(packet, size, shift, &block);
    if (!offset)
        return NULL;
    memset(block, 0, size);
    uint8_t units = (uint8_t)((size + 1) / k_dgcp_block_unit);
    ((uint8_t *)block)[0] = units;
    ((uint8_t *)block)[1] = units;
    // Cannot get NULL here: the slot check above passed and dgcp_packet_alloc does not change the
    // used count.
    dgcp_offset_store(dgcp_packet_add_offset_slot(packet), offset);
    return block;
}

// A table is byte 0 capacity, byte 1 used, then 2-byte network-order offsets. Example: table[0] 3
// and table[1] 1 put the new slot at table + 4 and raise the used count to 2.
uint8_t *dgcp_offset_table_push(uint8_t *table, uint16_t offset_net)
{
    if (!table || table[1] >= table[0])
        return NULL;
    uint8_t *slot = table + k_dgcp_table_head_size + 2u * table[1];
    dgcp_offset_store(slot, offset_net);
    table[1]++;
    return slot;
}

void *dgcp_packet_alloc_listed(dgcp_packet *packet, uint8_t *table, uint32_t size, unsigned int shift)
{
    // Room in the table is checked before allocating, so the push below cannot fail and a full
    // table wastes no heap space.
    if (!table || table[1] >= table[0])
        return NULL;
    void *data = NULL;
    uint16_t offset = dgcp_packet_alloc(packet, size, shift, &data);
    if (!offset)
        return NULL;
    memset(data, 0, size);
    dgcp_offset_table_push(table, offset);
    return data;
}

void dgcp_offset_table_pop(uint8_t *table)
{
    if (table && table[1])
        table[1]--;
}

// ---------------------------------------------------------------------------
// Blocks

void *dgcp_packet_get_or_add_block(dgcp_packet *packet, uint32_t size, unsigned int shift, uint8_t *offset_field)
{
    // One block per offset field: when the field already holds an offset, the existing block is
    // returned if it starts inside the body and its size byte covers size; otherwise a zeroed
    // block is allocated and its offset stored in the field.
    if (!offset_field || size < k_dgcp_block_min_size || size > k_dgcp_block_max_size)
        return NULL;
    uint16_t existing = dgcp_offset_load(offset_field);
    if (existing) {
        uint16_t at = dgcp_offset_to_host(existing);
        if (at < k_dgcp_header_size || at >= dgcp_packet_get_length(packet))
            return NULL;
        uint8_t *block = packet->bytes + at;
        // Byte 0 counts units, and size / k_dgcp_block_unit truncates.
        return block[0] >= size / k_dgcp_block_unit ? block : NULL;
    }
    void *block = NULL;
    uint16_t offset = dgcp_packet_alloc(packet, size, shift, &block);
    if (!offset)
        return NULL;
    memset(block, 0, size);
    ((uint8_t *)block)[0] = (uint8_t)(size / k_dgcp_block_unit);
    dgcp_offset_store(offset_field, offset);
    return block;
}

aud_error dgcp_packet_add_block_chain(dgcp_packet *packet, const dgcp_block_desc_group *groups, void **blocks,
                                      uint16_t *out_offset)
{
    // Two passes: first each block's span is laid out relative to the chain start, then one zeroed
    // allocation with the largest alignment receives every block header. Groups form a linked
    // list, and a size-0 entry ends only its own group. Each block's header sits where the
    // previous block ended, and its size covers any padding that follows. Example: sizes 6 (shift
    // 0) and 8 (shift 2) give spans 0..6 and 6..16.
    if (out_offset)
        *out_offset = 0;
    if (!packet || !groups)
        return AUD_ERR_INVALIDPARAMETER;
    uint32_t starts[k_dgcp_chain_max_blocks];
    uint32_t ends[k_dgcp_chain_max_blocks];
    uint16_t tags[k_dgcp_chain_max_blocks];
    unsigned int count = 0;
    uint32_t end = 0;
    unsigned int shift = 1;
    for (const dgcp_block_desc_group *group = groups; group; group = group->next) {
        for (const dgcp_block_desc &entry : group->entries) {
            if (entry.size == 0)
                break;
            if (count == k_dgcp_chain_max_blocks)
                return k_dgcp_chain_too_many_blocks;
            if (entry.shift > 8 || entry.size > k_dgcp_block_max_size)
                return AUD_ERR_INVALIDPARAMETER;
            // A block begins where the previous one ended; alignment
            // padding belongs to the block before it.
            uint32_t start = end;
            uint32_t block_end = dgcp_align_up(end, entry.shift) + entry.size;
            if (block_end > k_dgcp_block_max_size)
                return AUD_ERR_INVALIDPARAMETER;
            // The tag sits behind the two size bytes: a tagged block too
            // short to hold it would write into its neighbour.
            if (entry.tag && block_end - start < k_dgcp_block_tagged_min_size)
                return AUD_ERR_INVALIDPARAMETER;
            if (entry.shift > shift)
                shift = entry.shift;
            starts[count] = start;
            ends[count] = block_end;
            tags[count] = entry.tag;
            count++;
            end = block_end;
        }
    }
    if (count == 0)
        return AUD_ERR_INVALIDPARAMETER;
    // The chain length is rounded up to an even byte count.
    uint32_t total = dgcp_align_up(end, 1);
    uint8_t *chain = NULL;
    // shift holds the largest entry alignment, at least 1.
    uint16_t offset = dgcp_packet_alloc(packet, total, shift, (void **)&chain);
    if (!offset)
        return AUD_ERR_NOMEMORY;
    memset(chain, 0, total);
    uint32_t total_units = total / k_dgcp_block_unit;
    for (unsigned int i = 0; i < count; i++) {
        uint8_t *block = chain + starts[i];
        block[0] = (uint8_t)((ends[i] - starts[i]) / k_dgcp_block_unit);
        // Every block but the last records the rest of the chain in units, measured from its own
        // start; the last keeps 0, which ends the walk in dgcp_block_next.
        if (i + 1 < count)
            block[1] = (uint8_t)(total_units - starts[i] / k_dgcp_block_unit);
        // Tags are stored big-endian in bytes 2 and 3.
        if (tags[i])
            dgcp_be16_store(block + 2, tags[i]);
        if (blocks)
            blocks[i] = block;
    }
    if (out_offset)
        *out_offset = offset;
    return AUD_SUCCESS;
}

void *dgcp_packet_add_block_array(dgcp_packet *packet, uint32_t block_size, uint32_t count, unsigned int shift,
                                  uint16_t *out_offset)
{
    if (out_offset)
        *out_offset = 0;
    // Builds count equal even-sized blocks as one chain. In units with size s and count 3 the
    // headers become [s, 3s], [s, 2s], [s, 0]; a single block gives [s, s]. rest never drops below
    // s, so rest - size_units never wraps.
    if (count == 0 || block_size < k_dgcp_block_min_size || block_size > k_dgcp_block_max_size
        || (block_size & 1) || count * block_size > k_dgcp_block_max_size)
        return NULL;
    uint32_t total = count * block_size;
    uint8_t *first = NULL;
    uint16_t offset = dgcp_packet_alloc(packet, total, shift, (void **)&first);
    if (!offset)
        return NULL;
    memset(first, 0, total);
    uint32_t size_units = block_size / k_dgcp_block_unit;
    uint32_t rest = total / k_dgcp_block_unit;
    uint8_t *block = first;
    block[0] = (uint8_t)size_units;
    block[1] = (uint8_t)rest;
    while (rest - size_units >= 2 * size_units) {
        block += block_size;
        rest -= size_units;
        block[0] = (uint8_t)size_units;
        block[1] = (uint8_t)rest;
    }
    if (rest - size_units == size_units) {
        // The last block of the array ends the chain.
        block += block_size;
        block[0] = (uint8_t)size_units;
    }
    if (out_offset)
        *out_offset = offset;
    return first;
}

// Writes the header of the block that follows previous: its rest is the previous rest minus the
// previous size. Example in units: previous [3, 10] and a size of 4 units give [4, 7]. Only the
// header bytes are written; placing the block is up to the caller.
aud_error dgcp_block_init_following(uint8_t *block, const uint8_t *previous, uint32_t size)
{
    if (size < k_dgcp_block_min_size || size > k_dgcp_block_max_size)
        return AUD_ERR_INVALIDPARAMETER;
    // A previous rest of 0 marks the end of a chain, after which no block may follow.
    if (previous[1] == 0)
        return AUD_ERR_INVALIDDATA;
    uint32_t units = size / k_dgcp_block_unit;
    if (previous[1] < previous[0] || (uint32_t)(previous[1] - previous[0]) < units)
        return AUD_ERR_NOMEMORY;
    block[0] = (uint8_t)units;
    block[1] = (uint8_t)(previous[1] - previous[0]);
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Marks

dgcp_mark dgcp_packet_get_mark(dgcp_packet *packet)
{
    // Snapshot of the length and used-slot count, for a later rewind.
    dgcp_mark mark;
    mark.length = dgcp_packet_get_length(packet);
    mark.used = packet->bytes[k_dgcp_offset_list_used_offset];
    return mark;
}

uint16_t dgcp_packet_check_mark(dgcp_packet *packet, const dgcp_mark *mark, uint16_t minimum)
{
    // A mark is accepted only when it lies between the header size and the current length, so a
    // rewind can shrink but never grow; minimum raises the floor further.
    if (!mark || mark->length < k_dgcp_header_size || mark->length > dgcp_packet_get_length(packet))
        return 0;
    if (minimum && mark->length < minimum)
        return 0;
    return mark->length;
}

// Only the length moves; bytes past the mark are not cleared, and an offset already stored that
// points past it keeps its value.
uint16_t dgcp_packet_rewind(dgcp_packet *packet, const dgcp_mark *mark)
{
    uint16_t length = dgcp_packet_check_mark(packet, mark, 0);
    if (length)
        dgcp_header_set_length(dgcp_packet_header(packet), length);
    return length;
}

uint16_t dgcp_packet_rewind_offset_list(dgcp_packet *packet, const dgcp_mark *mark)
{
    uint16_t length = dgcp_packet_check_mark(packet, mark, k_dgcp_offset_list_slots_offset);
    // The used count may only go down, so a mark taken with more slots in use than now is refused.
    if (!length || mark->used > packet->bytes[k_dgcp_offset_list_used_offset])
        return 0;
    dgcp_header_set_length(dgcp_packet_header(packet), length);
    packet->bytes[k_dgcp_offset_list_used_offset] = mark->used;
    return length;
}

// ---------------------------------------------------------------------------
// Header readers

uint16_t dgcp_header_get_version(const dgcp_header *header)
{
    return dgcp_field16(header, k_dgcp_version_offset);
}

uint16_t dgcp_header_get_length(const dgcp_header *header)
{
    return dgcp_field16(header, k_dgcp_length_offset);
}

uint16_t dgcp_header_get_seqnum(const dgcp_header *header)
{
    return dgcp_field16(header, k_dgcp_seqnum_offset);
}

uint16_t dgcp_header_get_opcode(const dgcp_header *header)
{
    return dgcp_field16(header, k_dgcp_opcode_offset);
}

uint16_t dgcp_header_get_status(const dgcp_header *header)
{
    return dgcp_field16(header, k_dgcp_status_offset);
}

uint16_t dgcp_header_get_body_length(const dgcp_header *header)
{
    uint16_t length = dgcp_header_get_length(header);
    // 0 when the length field is below the header size, instead of a wrapped value.
    return length < k_dgcp_header_size ? 0 : (uint16_t)(length - k_dgcp_header_size);
}

int dgcp_header_status_ok(const dgcp_header *header)
{
    // Accepts plain success or any status with DGCP_STATUS_FLAG set.
    uint16_t status = dgcp_header_get_status(header);
    return status == DGCP_STATUS_SUCCESS || (status & DGCP_STATUS_FLAG) != 0;
}

uint16_t dgcp_header_status_flag(const dgcp_header *header)
{
    return dgcp_header_get_status(header) & DGCP_STATUS_FLAG;
}

uint16_t dgcp_header_mark_more(dgcp_header *header, uint16_t result, uint16_t value)
{
    // Leaves the status alone unless result is success; then it stores value with the flag set.
    // result is returned unchanged, so calls can be chained on one result.
    if (result != DGCP_STATUS_SUCCESS)
        return result;
    dgcp_header_set_status(header, (uint16_t)(value | DGCP_STATUS_FLAG));
    return result;
}

int dgcp_header_is_response_to(const dgcp_header *response, const dgcp_header *request)
{
    // The request must carry status 0 and the response a nonzero one; version, sequence number and
    // opcode must all match.
    return dgcp_header_get_status(response) != 0 && dgcp_header_get_status(request) == 0
        && dgcp_header_get_version(response) == dgcp_header_get_version(request)
        && dgcp_header_get_seqnum(response) == dgcp_header_get_seqnum(request)
        && dgcp_header_get_opcode(response) == dgcp_header_get_opcode(request);
}

// Returns the declared length when the received buffer holds it; bytes received past that length
// are ignored. 0 for a NULL header, a short buffer or a declared length outside those bounds.
uint16_t dgcp_header_check_length(const dgcp_header *header, size_t received)
{
    if (!header || received < k_dgcp_header_size)
        return 0;
    uint16_t length = dgcp_header_get_length(header);
    // A header whose length is below its own size would let the item and
    // heap readers start before the body.
    if (length < k_dgcp_header_size || received < length)
        return 0;
    return length;
}

// ---------------------------------------------------------------------------
// Item lists

uint8_t dgcp_header_get_item_count(const dgcp_header *header)
{
    // The count byte is read only when the declared length reaches past it.
    if (dgcp_header_get_length(header) <= k_dgcp_list_count_offset)
        return 0;
    return dgcp_bytes(header)[k_dgcp_list_count_offset];
}

// End of the items area, which the after-items resolvers use as their lower bound.
uint32_t dgcp_header_items_end(const dgcp_header *header, uint32_t item_size)
{
    return k_dgcp_list_items_offset + (uint32_t)dgcp_header_get_item_count(header) * item_size;
}

const void *dgcp_header_get_item(const dgcp_header *header, unsigned int index, uint32_t item_size)
{
    if (index >= dgcp_header_get_item_count(header) || item_size == 0)
        return NULL;
    // The count byte alone proves nothing: the item itself must lie inside
    // the packet.
    uint32_t start = k_dgcp_list_items_offset + index * item_size;
    // The arithmetic is in uint32_t; the index is below 256 because of the count check.
    if (start + item_size > dgcp_header_get_length(header))
        return NULL;
    return dgcp_bytes(header) + start;
}

// ---------------------------------------------------------------------------
// Bounded resolution

const void *dgcp_offset_resolve_sized(const dgcp_header *header, uint16_t offset_net, uint32_t lower,
                                      uint32_t upper, unsigned int shift, uint32_t minimum,
                                      uint16_t *remaining)
{
    // Returns a pointer to offset only when it lies in [lower, end), leaves at least minimum bytes
    // and is aligned to 2^shift; end is the packet length, narrowed by upper when upper is
    // nonzero. Example: length 40, offset 32, minimum 4, shift 2 passes with remaining 8, while
    // offset 34 fails on alignment. remaining reports the bytes from offset to end.
    if (remaining)
        *remaining = 0;
    if (offset_net == 0 || !header)
        return NULL;
    // Raising lower to the header size keeps every result out of the header.
    if (lower < k_dgcp_header_size)
        lower = k_dgcp_header_size;
    uint32_t end = dgcp_header_get_length(header);
    if (upper) {
        if (lower >= upper) {
            log_printf(LOG_LEVEL_NOTICE, "%s: upper bound %" PRIu32 " < lower bound %" PRIu32, k_dgcp_resolve_name,
                       upper, lower);
            return NULL;
        }
        if (upper < end)
            end = upper;
    }
    uint32_t offset = dgcp_offset_to_host(offset_net);
    if (offset >= end || offset < lower) {
        log_printf(LOG_LEVEL_NOTICE, "%s: offset %" PRIu32 " not in range %" PRIu32 " .. %" PRIu32,
                   k_dgcp_resolve_name, offset, lower, end);
        return NULL;
    }
    if (end - offset < minimum) {
        log_printf(LOG_LEVEL_NOTICE, "%s: max size %" PRIu32 " < min size %" PRIu32, k_dgcp_resolve_name,
                   end - offset, minimum);
        return NULL;
    }
    // Masking shift to 0..15 keeps the shift defined and the mask within 16 bits.
    uint32_t mask = (1u << (shift & 15)) - 1;
    if (offset & mask) {
        log_printf(LOG_LEVEL_NOTICE, "%s: offset %" PRIu32 " mismatched alignment %u (%" PRIx32 ")",
                   k_dgcp_resolve_name, offset, shift, mask);
        return NULL;
    }
    if (remaining)
        *remaining = (uint16_t)(end - offset);
    return dgcp_bytes(header) + offset;
}

const void *dgcp_offset_resolve(const dgcp_header *header, uint16_t offset_net, uint32_t lower, unsigned int shift,
                                uint32_t minimum)
{
    return dgcp_offset_resolve_sized(header, offset_net, lower, 0, shift, minimum, NULL);
}

const void *dgcp_offset_resolve_after_items(const dgcp_header *header, uint16_t offset_net, uint32_t item_size,
                                            unsigned int shift, uint32_t minimum)
{
    return dgcp_offset_resolve(header, offset_net, dgcp_header_items_end(header, item_size), shift, minimum);
}

const void *dgcp_header_get_item_block(const dgcp_header *header, unsigned int index, uint32_t minimum)
{
    // The items are 2-byte offsets; each is resolved after the items area with 2-byte alignment,
    // so the block cannot overlap the list it came from.
    const void *item = dgcp_header_get_item(header, index, sizeof(uint16_t));
    if (!item)
        return NULL;
    return dgcp_offset_resolve_after_items(header, dgcp_offset_load(item), sizeof(uint16_t), 1, minimum);
}

const char *dgcp_offset_resolve_string(const dgcp_header *header, uint16_t offset_net, uint32_t lower,
                                       uint32_t upper, size_t *length)
{
    if (length)
        *length = 0;
    uint16_t remaining = 0;
    // Minimum 1 and no alignment; memchr then looks for the NUL only within the bytes below end or
    // upper. The reported length leaves out the NUL.
    const char *text = (const char *)dgcp_offset_resolve_sized(header, offset_net, lower, upper, 0, 1, &remaining);
    if (!text)
        return NULL;
    const char *nul = (const char *)memchr(text, 0, remaining);
    if (!nul)
        return NULL;
    if (length)
        *length = (size_t)(nul - text);
    return text;
}

const char *dgcp_offset_resolve_string_after_items(const dgcp_header *header, uint16_t offset_net,
                                                   uint32_t item_size, size_t *length)
{
    return dgcp_offset_resolve_string(header, offset_net, dgcp_header_items_end(header, item_size), 0, length);
}

// Same checks as dgcp_offset_resolve_string without an upper bound, but with its own notices for
// each failure, including an unterminated string.
const char *dgcp_offset_resolve_str_len(const dgcp_header *header, uint16_t offset_net, uint32_t lower,
                                        size_t *length)
{
    if (length)
        *length = 0;
    if (offset_net == 0 || !header)
        return NULL;
    if (lower < k_dgcp_header_size)
        lower = k_dgcp_header_size;
    uint32_t end = dgcp_header_get_length(header);
    uint32_t offset = dgcp_offset_to_host(offset_net);
    if (offset < lower || offset >= end) {
        log_printf(LOG_LEVEL_NOTICE, "%s: offset %" PRIu32 " not in range %" PRIu32 " .. %" PRIu32,
                   k_dgcp_str_len_name, offset, lower, end);
        return NULL;
    }
    const char *text = (const char *)dgcp_bytes(header) + offset;
    const char *nul = (const char *)memchr(text, 0, end - offset);
    if (!nul) {
        log_printf(LOG_LEVEL_NOTICE, "%s: string offset %" PRIu32 " does not terminate within packet len %" PRIu32,
                   k_dgcp_str_len_name, offset, end);
        return NULL;
    }
    if (length)
        *length = (size_t)(nul - text);
    return text;
}

// ---------------------------------------------------------------------------
// Blocks of a received packet

const uint8_t *dgcp_block_resolve(const dgcp_header *header, uint16_t offset_net, uint32_t lower,
                                  unsigned int shift, uint32_t minimum)
{
    uint16_t remaining = 0;
    // At least the block header must fit; byte 0 in units must then cover minimum, and the larger
    // of the block size and the chain rest must fit in the remaining bytes.
    uint32_t least = minimum < k_dgcp_block_min_size ? (uint32_t)k_dgcp_block_min_size : minimum;
    const uint8_t *block =
        (const uint8_t *)dgcp_offset_resolve_sized(header, offset_net, lower, 0, shift, least, &remaining);
    if (!block)
        return NULL;
    if ((uint32_t)block[0] * k_dgcp_block_unit < minimum)
        return NULL;
    // Both the block itself and the rest of its chain must lie inside the
    // packet: a rest shorter than the block's own size proves nothing.
    uint32_t chain_units = block[1] > block[0] ? block[1] : block[0];
    if (chain_units * k_dgcp_block_unit > remaining)
        return NULL;
    return block;
}

const uint8_t *dgcp_block_resolve_indexed(const dgcp_header *header, const uint8_t *table, unsigned int index,
                                          unsigned int shift, uint32_t minimum)
{
    // Table layout: byte 0 capacity, byte 1 used, then offsets; the head and each entry are
    // checked to lie in the packet before they are read, and index is bounded by the used count.
    if (!table || !dgcp_header_contains(header, table, k_dgcp_table_head_size))
        return NULL;
    if (index >= table[1])
        return NULL;
    const uint8_t *entry = table + k_dgcp_table_head_size + 2u * index;
    if (!dgcp_header_contains(header, entry, 2))
        return NULL;
    return dgcp_block_resolve(header, dgcp_offset_load(entry), 0, shift, minimum);
}

const uint8_t *dgcp_block_resolve_in_table(const uint8_t *table, unsigned int index, const dgcp_header *header,
                                           unsigned int sub_index, unsigned int shift)
{
    // Two-level lookup: index is bounded by table[0] and picks an offset at table + 2 * index; the
    // block it names bounds sub_index with its byte 1, and the sub offsets start at its byte 2.
    // Each offset is checked in the packet before it is read.
    if (!table || !dgcp_header_contains(header, table, 1) || index >= table[0])
        return NULL;
    const uint8_t *entry = table + 2u * index;
    if (!dgcp_header_contains(header, entry, 2))
        return NULL;
    const uint8_t *block = dgcp_block_resolve(header, dgcp_offset_load(entry), 0, shift, 0);
    if (!block || sub_index >= block[1])
        return NULL;
    const uint8_t *sub = block + 2 + 2u * sub_index;
    if (!dgcp_header_contains(header, sub, 2))
        return NULL;
    return dgcp_block_resolve(header, dgcp_offset_load(sub), 0, shift, 0);
}

const uint8_t *dgcp_block_resolve_chain(const dgcp_header *header, uint16_t offset_net, uint32_t lower)
{
    uint16_t remaining = 0;
    // Byte 1, the chain rest, must fit in the remaining bytes less one block header, and byte 0
    // must fit in the remaining bytes.
    const uint8_t *block = (const uint8_t *)dgcp_offset_resolve_sized(header, offset_net, lower, 0, 1,
                                                                       k_dgcp_block_min_size, &remaining);
    if (!block)
        return NULL;
    if ((uint32_t)block[1] * k_dgcp_block_unit > (uint32_t)remaining - k_dgcp_block_min_size
        || (uint32_t)block[0] * k_dgcp_block_unit > remaining)
        return NULL;
    return block;
}

const uint8_t *dgcp_block_next(const dgcp_header *header, const uint8_t *block)
{
    if (!block || !dgcp_header_contains(header, block, k_dgcp_block_min_size))
        return NULL;
    uint32_t size = block[0];
    uint32_t rest = block[1];
    // Size 0 or a rest not above the size ends the walk. Example in units [s, 3s], [s, 2s], [s,
    // 0]: the first two steps pass, and the third block's rest 0 ends it.
    if (size == 0 || rest < size + 1)
        return NULL;
    const uint8_t *next = block + size * k_dgcp_block_unit;
    // The chain's extent was proven when its first block was resolved, but a
    // block handed in from elsewhere is checked again: the next header must
    // lie in the packet before its bytes are looked at.
    if (!dgcp_header_contains(header, next, k_dgcp_block_min_size))
        return NULL;
    uint32_t next_size = next[0];
    uint32_t next_rest = next[1];
    // The next block must be nonzero and end within the current rest; a nonzero next rest must
    // cover its own size and also end within the current rest.
    if (next_size == 0 || rest < size + next_size)
        return NULL;
    if (next_rest != 0 && (next_rest < next_size || rest < size + next_rest))
        return NULL;
    if (!dgcp_header_contains(header, next, next_size * k_dgcp_block_unit))
        return NULL;
    return next;
}

unsigned int dgcp_block_chain_collect(const dgcp_header *header, const uint8_t *first, const uint8_t **blocks,
                                      unsigned int max)
{
    // blocks must have room for max entries; the count found is returned.
    unsigned int count = 0;
    // Every step moves forward by at least one unit inside the packet, and
    // max bounds the walk besides.
    for (const uint8_t *block = first; block && count < max; block = dgcp_block_next(header, block))
        blocks[count++] = block;
    return count;
}

aud_error dgcp_block_get_header(const uint8_t *block, dgcp_block_info *info)
{
    // The size is reported in bytes (units times k_dgcp_block_unit) and the tag from bytes 2 and
    // 3; with NULL info the call only checks the block.
    if (!block || block[0] < k_dgcp_block_min_size)
        return AUD_ERR_INVALIDDATA;
    if (info) {
        info->size = (uint16_t)(block[0] * k_dgcp_block_unit);
        info->tag = dgcp_be16_load(block + 2);
    }
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Containment

int dgcp_header_contains(const dgcp_header *header, const void *pointer, size_t length)
{
    // True when the range lies within the body: the pointer at or after the header end, and length
    // not beyond the declared length. Subtracting instead of adding keeps the test from wrapping.
    if (!header || !pointer)
        return 0;
    const uint8_t *base = dgcp_bytes(header);
    const uint8_t *p = (const uint8_t *)pointer;
    if (p < base + k_dgcp_header_size)
        return 0;
    size_t offset = (size_t)(p - base);
    size_t end = dgcp_header_get_length(header);
    return offset <= end && length <= end - offset;
}

// Returns -1 before the buffer, 1 at or past the declared length, 0 inside, header bytes included.
int dgcp_header_is_outside(const dgcp_header *header, const void *pointer)
{
    const uint8_t *base = dgcp_bytes(header);
    const uint8_t *p = (const uint8_t *)pointer;
    if (p < base)
        return -1;
    if ((size_t)(p - base) >= dgcp_header_get_length(header))
        return 1;
    return 0;
}

int dgcp_header_offset_list_valid(const dgcp_header *header)
{
    // Valid when the used count is within the declared slots and the used slots fit in the length;
    // example: used 3 needs a length of the slots offset plus 6.
    uint32_t length = dgcp_header_get_length(header);
    if (length < k_dgcp_offset_list_slots_offset)
        return 0;
    const uint8_t *bytes = dgcp_bytes(header);
    uint32_t slots = bytes[k_dgcp_offset_list_count_offset];
    uint32_t used = bytes[k_dgcp_offset_list_used_offset];
    // Every slot the readers may look at (the used ones, which must be
    // among the declared ones) lies inside the packet.
    return used <= slots && length >= k_dgcp_offset_list_slots_offset + 2 * used;
}

uint16_t dgcp_offset_of(const void *base, const void *pointer)
{
    const uint8_t *b = (const uint8_t *)base;
    const uint8_t *p = (const uint8_t *)pointer;
    // Offset 0 results both from a NULL or out-of-range pointer and from a pointer equal to base,
    // so 0 cannot name the base itself.
    if (!b || !p || p < b || p - b > UINT16_MAX)
        return 0;
    return dgcp_offset_to_net((uint16_t)(p - b));
}

uint16_t dgcp_version_parse(const char *text)
{
    if (!text)
        return 0;
    // A "0x" prefix takes a hex value, truncated to 16 bits.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        unsigned int value = 0;
        if (sscanf(text + 2, "%x", &value) != 1)
            return 0;
        return (uint16_t)value;
    }
    unsigned int major = 0, minor = 0, patch = 0;
    if (sscanf(text, "%u.%u.%u", &major, &minor, &patch) < 1)
        return 0;
    // Packs major into the top 4 bits, the low 4 bits of minor into bits 8 to 11 and the low 8
    // bits of patch into the low byte: "1.2.3" gives 0x1203, and "4" alone gives 0x4000 since
    // missing parts stay 0.
    return (uint16_t)((major << 12) | ((minor & 0xF) << 8) | (patch & 0xFF));
}
