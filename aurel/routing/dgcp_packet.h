// dgcp packet core: the packet layer under ARCP.
//
// One big-endian datagram of at most 1400 bytes: a fixed 10-byte header
//   0 BE16 version, 2 BE16 length (header included), 4 BE16 sequence number,
//   6 BE16 opcode, 8 BE16 status
// then a body laid out as an item list, an offset list or free data, and a
// heap of variable parts that items point to by BE16 offsets counted from the
// first byte of the packet (0 = absent).
//
// Builders append to a packet under construction (dgcp_packet); they answer
// 0 or NULL when the capacity would be exceeded and leave the packet as it
// was (alignment padding excepted). Readers take the header of a received
// packet: before any reader is used the caller proves the header's length
// against the bytes received with dgcp_header_check_length; from then on the
// header's length bounds every read, and no reader hands out a pointer to a
// byte outside [10, length).
//
// Offsets handed between builders and resolvers are kept as stored on the
// wire (network order), ready to be copied into a field; dgcp_be16_load and
// dgcp_be16_store read and write a field byte-wise.

#ifndef DGCP_PACKET_H
#define DGCP_PACKET_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"

enum {
    k_dgcp_header_size = 10,
    k_dgcp_packet_default_capacity = 1400,
    // Item list: byte 10 capacity, byte 11 count, items from byte 12.
    k_dgcp_list_capacity_offset = 10,
    k_dgcp_list_count_offset = 11,
    k_dgcp_list_items_offset = 12,
    // Offset list: byte 16 slot count, byte 17 slots used, slots from 18.
    k_dgcp_offset_list_count_offset = 16,
    k_dgcp_offset_list_used_offset = 17,
    k_dgcp_offset_list_slots_offset = 18,
    // Sized array: the body zero up to byte 16, byte 16 item size, byte 18
    // capacity, byte 19 count, items from byte 20.
    k_dgcp_sized_item_size_offset = 16,
    k_dgcp_sized_capacity_offset = 18,
    k_dgcp_sized_count_offset = 19,
    k_dgcp_sized_items_offset = 20,
    // A block's size byte counts 2-byte units: 2 to 510 bytes.
    k_dgcp_block_unit = 2,
    k_dgcp_block_min_size = 2,
    k_dgcp_block_max_size = 510,
    k_dgcp_block_tagged_min_size = 4,
    // Most blocks one chain description may hold.
    k_dgcp_chain_max_blocks = 16,
    // Entries of one group of a chain description.
    k_dgcp_chain_group_entries = 4,
    // Result of a chain description with too many blocks.
    k_dgcp_chain_too_many_blocks = AUD_ERR_MSGSIZE,
};

// Status bit 15: a successful response whose low 12 bits qualify it.
#define DGCP_STATUS_FLAG 0x8000u
#define DGCP_STATUS_RESULT_MASK 0x0FFFu
#define DGCP_STATUS_SUCCESS 1u

typedef struct dgcp_header {
    uint8_t bytes[k_dgcp_header_size];
} dgcp_header;

// A packet buffer. capacity 0 means k_dgcp_packet_default_capacity; the
// first operation that sets or grows the length stores it. A capacity never
// exceeds the bytes array.
typedef struct dgcp_packet {
    uint32_t capacity;
    uint8_t bytes[k_dgcp_packet_default_capacity];
} dgcp_packet;

// Position in a packet under construction, to cut it back to.
typedef struct dgcp_mark {
    uint16_t length;
    uint8_t used;
} dgcp_mark;

// One block of a chain description: size in bytes (0 ends the group),
// alignment shift, tag (host order).
typedef struct dgcp_block_desc {
    uint32_t size;
    uint32_t shift;
    uint16_t tag;
} dgcp_block_desc;

typedef struct dgcp_block_desc_group {
    dgcp_block_desc entries[k_dgcp_chain_group_entries];
    const struct dgcp_block_desc_group *next;
} dgcp_block_desc_group;

// Decoded block header.
typedef struct dgcp_block_info {
    uint16_t size;  // bytes
    uint16_t tag;
} dgcp_block_info;

// ---------------------------------------------------------------------------
// Byte order

uint16_t dgcp_be16_load(const void *field);
uint32_t dgcp_be32_load(const void *field);
uint64_t dgcp_be64_load(const void *field);
void dgcp_be16_store(void *field, uint16_t value);
void dgcp_be32_store(void *field, uint32_t value);
void dgcp_be64_store(void *field, uint64_t value);
// An offset field as stored (network order), and back.
uint16_t dgcp_offset_load(const void *field);
void dgcp_offset_store(void *field, uint16_t offset_net);
// Host value <-> stored offset.
uint16_t dgcp_offset_to_net(uint16_t host);
uint16_t dgcp_offset_to_host(uint16_t net);

// ---------------------------------------------------------------------------
// Building

// A packet on the heap, zeroed; capacity 0 gives 1400. NULL for a capacity
// above 1400 or no memory. Freed by dgcp_packet_delete (NULL is harmless).
dgcp_packet *dgcp_packet_new(uint32_t capacity);
void dgcp_packet_delete(dgcp_packet *packet);
uint32_t dgcp_packet_get_capacity(dgcp_packet *packet);
dgcp_header *dgcp_packet_header(dgcp_packet *packet);
const dgcp_header *dgcp_packet_const_header(const dgcp_packet *packet);
uint16_t dgcp_packet_get_length(const dgcp_packet *packet);

void dgcp_header_init(dgcp_header *header, uint16_t version, uint16_t seqnum, uint16_t opcode);
// Version, sequence number and opcode of the request; length 10, status 1.
void dgcp_header_init_response(dgcp_header *response, const dgcp_header *request);
void dgcp_header_set_length(dgcp_header *header, uint16_t length);
void dgcp_header_set_seqnum(dgcp_header *header, uint16_t seqnum);
void dgcp_header_set_opcode(dgcp_header *header, uint16_t opcode);
void dgcp_header_set_status(dgcp_header *header, uint16_t status);

// 0 means 10. Answers the new length, 0 (unchanged) above the capacity.
uint16_t dgcp_packet_set_length(dgcp_packet *packet, uint32_t length);
uint16_t dgcp_packet_set_body_length(dgcp_packet *packet, uint32_t body_length);
uint16_t dgcp_packet_grow(dgcp_packet *packet, uint32_t size);

// Appends size bytes after padding the length (with zeros) to 1 << shift.
// Answers the stored offset and, optionally, the address; 0 for size 0 or
// no room.
uint16_t dgcp_packet_alloc(dgcp_packet *packet, uint32_t size, unsigned int shift, void **out);
uint16_t dgcp_packet_add_bytes(dgcp_packet *packet, uint32_t size, unsigned int shift, const void *source);
// With its NUL (an empty string too); 0 for NULL.
uint16_t dgcp_packet_add_string(dgcp_packet *packet, const char *text);
// 0 for NULL or "".
uint16_t dgcp_packet_add_nonempty_string(dgcp_packet *packet, const char *text);
uint16_t dgcp_packet_add_string_out(dgcp_packet *packet, const char *text, char **out);

// Counted array: header of (shift < 2 ? 2 : 1 << shift) bytes whose first is
// the count, then count items each rounded up to 1 << shift; zero-filled.
void *dgcp_packet_add_array(dgcp_packet *packet, uint8_t count, uint32_t item_size, unsigned int shift,
                            uint16_t *out_offset);

// Item lists.
void dgcp_packet_init_list(dgcp_packet *packet);
void *dgcp_packet_add_list_item(dgcp_packet *packet, uint32_t item_size);
// Reserves capacity items at once: answers the length, 0 when it does not fit.
uint16_t dgcp_packet_init_array(dgcp_packet *packet, uint8_t capacity, uint32_t item_size);
void *dgcp_packet_next_array_item(dgcp_packet *packet, uint32_t item_size);
void *dgcp_packet_get_item(dgcp_packet *packet, unsigned int index, uint32_t item_size);
void dgcp_packet_drop_item(dgcp_packet *packet);

// Sized arrays: capacity items of item_size bytes reserved and zeroed, the
// length made even. Answers the length, 0 when the items do not fit.
uint16_t dgcp_packet_init_sized_array(dgcp_packet *packet, uint8_t capacity, uint32_t item_size);
// The next reserved item, zeroed and counted; NULL when all are taken.
uint8_t *dgcp_packet_next_sized_item(dgcp_packet *packet);

// Offset lists.
uint16_t dgcp_packet_init_offset_list(dgcp_packet *packet, uint8_t slots);
void *dgcp_packet_add_listed_block(dgcp_packet *packet, uint32_t size, unsigned int shift);
// The next slot, zeroed; NULL when all are used.
uint8_t *dgcp_packet_add_offset_slot(dgcp_packet *packet);
void dgcp_packet_drop_offset_slot(dgcp_packet *packet);
// Offset table inside the heap: {capacity, count, BE16 offsets}.
uint8_t *dgcp_offset_table_push(uint8_t *table, uint16_t offset_net);
void *dgcp_packet_alloc_listed(dgcp_packet *packet, uint8_t *table, uint32_t size, unsigned int shift);
void dgcp_offset_table_pop(uint8_t *table);

// Blocks.
void *dgcp_packet_get_or_add_block(dgcp_packet *packet, uint32_t size, unsigned int shift, uint8_t *offset_field);
// blocks (optional) gets up to k_dgcp_chain_max_blocks block addresses.
aud_error dgcp_packet_add_block_chain(dgcp_packet *packet, const dgcp_block_desc_group *groups, void **blocks,
                                      uint16_t *out_offset);
void *dgcp_packet_add_block_array(dgcp_packet *packet, uint32_t block_size, uint32_t count, unsigned int shift,
                                  uint16_t *out_offset);
aud_error dgcp_block_init_following(uint8_t *block, const uint8_t *previous, uint32_t size);

// Marks.
dgcp_mark dgcp_packet_get_mark(dgcp_packet *packet);
uint16_t dgcp_packet_check_mark(dgcp_packet *packet, const dgcp_mark *mark, uint16_t minimum);
uint16_t dgcp_packet_rewind(dgcp_packet *packet, const dgcp_mark *mark);
uint16_t dgcp_packet_rewind_offset_list(dgcp_packet *packet, const dgcp_mark *mark);

// ---------------------------------------------------------------------------
// Reading

uint16_t dgcp_header_get_version(const dgcp_header *header);
uint16_t dgcp_header_get_length(const dgcp_header *header);
uint16_t dgcp_header_get_seqnum(const dgcp_header *header);
uint16_t dgcp_header_get_opcode(const dgcp_header *header);
uint16_t dgcp_header_get_status(const dgcp_header *header);
// length - 10; 0 for a length below 10.
uint16_t dgcp_header_get_body_length(const dgcp_header *header);
int dgcp_header_status_ok(const dgcp_header *header);
uint16_t dgcp_header_status_flag(const dgcp_header *header);
// Result 1: the status becomes value | bit 15 and 1 is answered; else the
// result is answered.
uint16_t dgcp_header_mark_more(dgcp_header *header, uint16_t result, uint16_t value);
int dgcp_header_is_response_to(const dgcp_header *response, const dgcp_header *request);
// The header's length when at least 10 bytes were received and no fewer than
// the length says; else 0. Every reader below relies on this check.
uint16_t dgcp_header_check_length(const dgcp_header *header, size_t received);

// Item lists of a received packet: NULL for an index at or past the count
// or an item that does not lie wholly inside the packet.
uint8_t dgcp_header_get_item_count(const dgcp_header *header);
uint32_t dgcp_header_items_end(const dgcp_header *header, uint32_t item_size);
const void *dgcp_header_get_item(const dgcp_header *header, unsigned int index, uint32_t item_size);

// Bounded resolution: NULL unless [offset, offset + minimum) lies inside
// [max(lower, 10), min(length, upper)) at the alignment; upper 0 = none.
const void *dgcp_offset_resolve_sized(const dgcp_header *header, uint16_t offset_net, uint32_t lower,
                                      uint32_t upper, unsigned int shift, uint32_t minimum,
                                      uint16_t *remaining);
const void *dgcp_offset_resolve(const dgcp_header *header, uint16_t offset_net, uint32_t lower, unsigned int shift,
                                uint32_t minimum);
const void *dgcp_offset_resolve_after_items(const dgcp_header *header, uint16_t offset_net, uint32_t item_size,
                                            unsigned int shift, uint32_t minimum);
// Item index of a list of BE16 offsets, resolved 2-byte aligned after it.
const void *dgcp_header_get_item_block(const dgcp_header *header, unsigned int index, uint32_t minimum);
// A string with its NUL before the end of the range; length optional.
const char *dgcp_offset_resolve_string(const dgcp_header *header, uint16_t offset_net, uint32_t lower,
                                       uint32_t upper, size_t *length);
const char *dgcp_offset_resolve_string_after_items(const dgcp_header *header, uint16_t offset_net,
                                                   uint32_t item_size, size_t *length);
const char *dgcp_offset_resolve_str_len(const dgcp_header *header, uint16_t offset_net, uint32_t lower,
                                        size_t *length);

// Blocks of a received packet. A resolved block's whole chain lies inside
// the packet.
const uint8_t *dgcp_block_resolve(const dgcp_header *header, uint16_t offset_net, uint32_t lower,
                                  unsigned int shift, uint32_t minimum);
const uint8_t *dgcp_block_resolve_indexed(const dgcp_header *header, const uint8_t *table, unsigned int index,
                                          unsigned int shift, uint32_t minimum);
const uint8_t *dgcp_block_resolve_in_table(const uint8_t *table, unsigned int index, const dgcp_header *header,
                                           unsigned int sub_index, unsigned int shift);
const uint8_t *dgcp_block_resolve_chain(const dgcp_header *header, uint16_t offset_net, uint32_t lower);
// The next block of a chain, NULL at its end or when it would leave the
// packet.
const uint8_t *dgcp_block_next(const dgcp_header *header, const uint8_t *block);
unsigned int dgcp_block_chain_collect(const dgcp_header *header, const uint8_t *first, const uint8_t **blocks,
                                      unsigned int max);
aud_error dgcp_block_get_header(const uint8_t *block, dgcp_block_info *info);

int dgcp_header_contains(const dgcp_header *header, const void *pointer, size_t length);
int dgcp_header_is_outside(const dgcp_header *header, const void *pointer);
// The offset list's slot count and every slot it names lie in the packet.
int dgcp_header_offset_list_valid(const dgcp_header *header);
uint16_t dgcp_offset_of(const void *base, const void *pointer);

// "0x..." hexadecimal, else "major.minor.patch" packed as
// major << 12 | (minor & 0xF) << 8 | (patch & 0xFF); 0 when no number.
uint16_t dgcp_version_parse(const char *text);

#endif
