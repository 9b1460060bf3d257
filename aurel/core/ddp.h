// DDP packet core: the packet format of every exchange with the
// domain-manager proxy and, through it, with the domain manager (DDM).
//
// Writers build packets in a caller's buffer (ddp_packet, ddp_message_writer)
// without allocating; readers open received packets in place (ddp_reader,
// ddp_message) and every pointer they hand out lies inside the received
// bytes. All numbers on the wire are big-endian. Nothing here allocates,
// keeps global state or logs, apart from ddp_exts_log.
//
// Packet layout:
//   0  BE16 header length (8 + extension block)
//   2  BE16 version (1)
//   4  0x10, 0           (kept by readers as one BE16, never interpreted)
//   6  flags: bits 0-1 packet kind, bit 7 the millau client's own packets
//   7  offset of the extension block (8, or 0 without one)
//   8  extension block, then messages, each on a 4-byte boundary.
// Message layout (offsets from the message):
//   0 BE16 length, 2 BE16 opcode, 4 BE16 sub-header length,
//   6 BE16 fixed payload length, 8 sub-header, fixed payload, heap.
// Heap offsets are BE16 counts of bytes from the start of the message;
// 0 means absent.

#ifndef DDP_H
#define DDP_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"

struct aud_env;

// ---------------------------------------------------------------------------
// Constants

enum {
    k_ddp_header_size = 8,
    k_ddp_header_flags_offset = 6,
    k_ddp_version = 1,
    k_ddp_message_header_size = 8,
    k_ddp_request_subheader_size = 4,
    // Opcode whose sub-header and payload lengths need not be multiples of 4.
    k_ddp_opcode_unaligned = 0x8005,
    // Extension offsets are single bytes: only this much of a header is
    // usable for extensions.
    k_ddp_ext_limit = 255,
    k_ddp_address_ext_size = 8,
    // Room for the destination and source address extensions.
    k_ddp_address_exts_size = 16,
};

// Packet kinds (header byte 6, bits 0-1).
enum ddp_packet_kind {
    DDP_PACKET_KIND_NONE = 0,
    DDP_PACKET_KIND_REQUEST = 2,
    DDP_PACKET_KIND_RESPONSE = 3,
};

enum {
    k_ddp_flags_kind_mask = 0x03,
    // Set on the millau client's own packets: hello, keepalive and the
    // update response.
    k_ddp_flags_proxy = 0x80,
};

// Routing extension directions (type bits 4-5).
enum ddp_routing_direction {
    DDP_ROUTING_DIRECTION_TO = 0,
    DDP_ROUTING_DIRECTION_FROM = 1,
    DDP_ROUTING_DIRECTION_RETURN_FROM = 2,
    DDP_ROUTING_DIRECTION_RETURNED_VIA = 3,
};

// Routing extension address types (type bits 0-3).
enum ddp_address_type {
    DDP_ADDRESS_TYPE_NULL = 0,
    DDP_ADDRESS_TYPE_INDEX = 1,
    DDP_ADDRESS_TYPE_ID = 2,
    DDP_ADDRESS_TYPE_NAME = 4,
    DDP_ADDRESS_TYPE_CUSTOM = 5,
    DDP_ADDRESS_TYPE_SOCKADDR = 6,
    DDP_ADDRESS_TYPE_DDP_ADDR = 7,
};

// Extension types from this value up are not routing extensions.
enum {
    k_ddp_ext_type_routing_limit = 0x40,
    k_ddp_ext_type_destination = 0x40,
    k_ddp_ext_type_source = 0x41,
};

// Selector of ddp_ext_add_address and the address setters.
enum ddp_address_selector {
    DDP_ADDRESS_DESTINATION = 0,
    DDP_ADDRESS_SOURCE = 1,
};

// Response status values of the response sub-header.
enum ddp_status {
    DDP_STATUS_NO_ERROR = 0,
    DDP_STATUS_ERROR_OTHER = 1,
    DDP_STATUS_ERROR_UNSUPPORTED_OPCODE = 2,
    DDP_STATUS_ERROR_UNSUPPORTED_VERSION = 3,
    DDP_STATUS_ERROR_INVALID_FORMAT = 4,
    DDP_STATUS_ERROR_INVALID_DATA = 5,
    DDP_STATUS_ERROR_PERMISSION_DENIED = 6,
    DDP_STATUS_ERROR_REBOOT_REQUIRED = 7,
    DDP_STATUS_ERROR_NOT_READY = 8,
};

// ---------------------------------------------------------------------------
// Big-endian helpers shared by the message codecs.

static inline uint16_t ddp_read_be16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

static inline uint32_t ddp_read_be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static inline void ddp_write_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static inline void ddp_write_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static inline size_t ddp_round4(size_t n)
{
    return (n + 3) & ~(size_t)3;
}

// ---------------------------------------------------------------------------
// Records

// Writer of one packet in a caller's buffer. The number of bytes written is
// the packet's length on the wire.
struct ddp_packet {
    uint8_t *buffer;
    uint16_t capacity;
    uint16_t length;
};

// One message being appended to a ddp_packet. Blocks are only ever appended
// to the packet's end, so a writer stays valid while its message is the last
// one in the packet.
struct ddp_message_writer {
    ddp_packet *packet;
    uint8_t *message;
    uint8_t *subheader;
    uint8_t *payload;  // NULL until the payload is reserved
};

// A received packet, read in place.
struct ddp_reader {
    uint16_t length;
    const uint8_t *bytes;
    uint16_t header_word;  // header bytes 4-5, kept and never interpreted
};

// An opened message of a received packet. Pointers lie inside the packet.
struct ddp_message {
    ddp_reader reader;
    uint16_t offset;  // of the message in the packet
    uint16_t length;
    uint16_t opcode;
    uint16_t subheader_length;
    uint16_t payload_length;
    uint16_t heap_length;
    const uint8_t *message;
    const uint8_t *subheader;
    const uint8_t *payload;  // NULL when the payload length is 0
};

// Decoded address extensions (0x40 destination, 0x41 source) of a received
// packet. Addresses are IPv4 in host byte order; ids are the 16-bit port or
// component id field.
struct ddp_address_extensions {
    const uint8_t *destination_ext;
    const uint8_t *source_ext;
    uint32_t source_address;
    uint16_t source_id;
    uint32_t destination_address;
    uint16_t destination_id;
    uint16_t resolved_destination_id;  // filled by the message router
    uint8_t kind;                      // header byte 6 bits 0-1
};

// Position of one extension of a received packet.
struct ddp_ext_iter {
    const uint8_t *ext;
    uint16_t offset;  // from the start of the packet
    uint8_t size;     // low two bits cleared
    uint8_t type;
};

// Decoded ID routing extension.
struct ddp_ext_id {
    uint16_t value;
    uint8_t id[8];
};

// Result of ddp_routing_summary.
struct ddp_route_summary {
    const uint8_t *to;
    uint8_t to_address_type;
    const uint8_t *return_from;
    uint8_t return_from_address_type;
    const uint8_t *last_from;
    uint8_t last_from_address_type;
    uint16_t num_from;
    uint16_t num_routing;
    uint16_t num_extensions;
};

// A heap block of count elements of size bytes being written.
struct ddp_heap_array {
    uint16_t offset;
    uint16_t count;
    uint16_t element_size;
    uint16_t reserved_size;  // count x element size rounded up to 4
    uint8_t *data;
};

// A bounded view of an array of a received message.
struct ddp_array_view {
    uint16_t offset;
    uint16_t count;
    uint16_t element_size;
    const uint8_t *data;
};

// Names an index for the debug text of INDEX extensions; may answer NULL.
typedef const char *(*ddp_index_name_fn)(uint16_t index);

// ---------------------------------------------------------------------------
// Packet writer

aud_error ddp_packet_init(ddp_packet *packet, uint8_t *buffer, size_t capacity);
aud_error ddp_packet_init_request(ddp_packet *packet, uint8_t *buffer, size_t capacity);
aud_error ddp_packet_init_response(ddp_packet *packet, uint8_t *buffer, size_t capacity);
// A zeroed extension block of block_size bytes (a multiple of 4).
aud_error ddp_packet_init_ext(ddp_packet *packet, uint8_t *buffer, size_t capacity, size_t block_size);
// Room for the two address extensions plus extra bytes.
aud_error ddp_packet_init_with_addresses(ddp_packet *packet, uint8_t *buffer, size_t capacity, size_t extra);
// A response packet; with received addresses, their swap is added.
aud_error ddp_packet_init_response_to(ddp_packet *packet, uint8_t *buffer, size_t capacity, size_t extra,
                                      const ddp_address_extensions *received);

// Sets the kind when none is set (true); otherwise answers whether the set
// kind is that one and changes nothing.
bool ddp_packet_set_kind(ddp_packet *packet, uint8_t kind);
bool ddp_packet_kind_matches(const ddp_packet *packet, uint8_t kind);
uint8_t ddp_packet_get_kind(const ddp_packet *packet);
void ddp_packet_set_proxy_flag(ddp_packet *packet);

// Reserves size bytes rounded up to 4 at the end (padding zeroed); NULL when
// they do not fit.
uint8_t *ddp_packet_alloc(ddp_packet *packet, size_t size);
aud_error ddp_packet_append(ddp_packet *packet, const void *bytes, size_t size);

void ddp_packet_clear_extensions(ddp_packet *packet);
aud_error ddp_packet_copy_extensions(ddp_packet *destination, const ddp_packet *source);
// A copy of a received packet whose extension block has extra zeroed bytes.
aud_error ddp_packet_copy_with_ext_space(const ddp_reader *received, ddp_packet *packet, uint8_t *buffer,
                                         size_t capacity, size_t extra);
// A response packet answering every message of a received packet with status.
aud_error ddp_packet_respond_to_all(ddp_packet *packet, uint8_t *buffer, size_t capacity, const ddp_reader *received,
                                    uint16_t status);

// ---------------------------------------------------------------------------
// Extensions. "header" is the packet's buffer, whose header length field
// bounds every write.

aud_error ddp_ext_add(uint8_t *header, uint8_t type, size_t size, uint8_t **out_ext);
aud_error ddp_ext_add_null(uint8_t *header, uint8_t direction);
aud_error ddp_ext_add_index(uint8_t *header, uint8_t direction, uint16_t index);
aud_error ddp_ext_add_id(uint8_t *header, uint8_t direction, uint16_t value, const uint8_t id[8]);
aud_error ddp_ext_add_name(uint8_t *header, uint8_t direction, const char *name);
aud_error ddp_ext_add_ddp_addr(uint8_t *header, uint8_t direction, uint64_t value);

aud_error ddp_packet_ext_add_null(ddp_packet *packet, uint8_t direction);
aud_error ddp_packet_ext_add_index(ddp_packet *packet, uint8_t direction, uint16_t index);
aud_error ddp_packet_ext_add_id(ddp_packet *packet, uint8_t direction, uint16_t value, const uint8_t id[8]);
aud_error ddp_packet_ext_add_name(ddp_packet *packet, uint8_t direction, const char *name);
aud_error ddp_packet_ext_add_ddp_addr(ddp_packet *packet, uint8_t direction, uint64_t value);

aud_error ddp_packet_add_index_route(ddp_packet *packet, uint16_t to, uint16_t from);
// Two DDP_ADDR extensions, TO then FROM, each the 48-bit base ORed with its
// 16-bit value shifted left by 48 - width1 - width2 bits.
aud_error ddp_packet_add_ddp_addr_route(ddp_packet *packet, uint32_t base_low, uint16_t base_high, unsigned width1,
                                        unsigned width2, uint16_t to, uint16_t from);

// Keeps the direction, makes the address type NULL and zeroes the data.
void ddp_ext_clear(uint8_t *ext);
// Turns the first extension (a TO of type INDEX or ID) into RETURN_FROM.
// Answers the old direction (TO, 0) or an error.
aud_error ddp_ext_make_return_route(ddp_packet *packet);

// Decoders of one routing extension; a NULL out only validates.
aud_error ddp_ext_get_index(const uint8_t *ext, uint16_t *out_index);
aud_error ddp_ext_get_id(const uint8_t *ext, ddp_ext_id *out_id);
aud_error ddp_ext_get_name(const uint8_t *ext, const char **out_name);
aud_error ddp_ext_get_ddp_addr(const uint8_t *ext, uint64_t *out_value);

aud_error ddp_ext_first(const ddp_reader *reader, ddp_ext_iter *iter);
aud_error ddp_ext_next(const ddp_reader *reader, ddp_ext_iter *iter);

aud_error ddp_routing_summary(const ddp_reader *reader, ddp_route_summary *out);

// Debug text of one extension or of all of a packet's. AUD_ERR_TRUNCATED
// when the text was cut to the buffer (always NUL-terminated).
aud_error ddp_ext_to_text(const uint8_t *ext, char *buffer, size_t size, ddp_index_name_fn index_name);
aud_error ddp_exts_to_text(const ddp_reader *reader, char *buffer, size_t size, ddp_index_name_fn index_name);
// The packet's debug text through the environment's log at level.
aud_error ddp_exts_log(struct aud_env *env, unsigned level, const ddp_reader *reader, ddp_index_name_fn index_name);

// ---------------------------------------------------------------------------
// Address extensions

aud_error ddp_ext_add_address(uint8_t *header, int selector, uint32_t address, uint16_t id);
aud_error ddp_packet_add_addresses(ddp_packet *packet, uint32_t destination_address, uint16_t destination_id,
                                   uint32_t source_address, uint16_t source_id);
aud_error ddp_packet_add_reply_addresses(ddp_packet *packet, const ddp_address_extensions *received);
// Fills the two extension pointers (NULL when missing); other fields zero.
aud_error ddp_find_address_extensions(const ddp_reader *reader, ddp_address_extensions *out);
// AUD_ERR_NOTFOUND when the packet has no destination extension.
aud_error ddp_read_address_extensions(const ddp_reader *reader, ddp_address_extensions *out);
aud_error ddp_ext_check_address(const uint8_t *ext);
aud_error ddp_ext_get_address(const uint8_t *ext, uint32_t *out_address, uint16_t *out_id);

// The setters write into the packet the record was read from, so they are
// only for packets in the caller's own writable buffer (the router's).
aud_error ddp_address_extensions_set_source_id(ddp_address_extensions *record, uint16_t id);
aud_error ddp_address_extensions_set_address(ddp_address_extensions *record, int selector, uint32_t address);
aud_error ddp_address_extensions_set_address_and_port(ddp_address_extensions *record, int selector, uint32_t address,
                                                      uint16_t port);
aud_error ddp_address_extensions_set_port(ddp_address_extensions *record, int selector, uint16_t port);

// ---------------------------------------------------------------------------
// Message writer. A failed init leaves the packet as it was.

aud_error ddp_message_init(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode, size_t subheader_size);
aud_error ddp_message_init_request(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                                   uint16_t request_id);
aud_error ddp_message_init_response(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                                    uint16_t request_id);
aud_error ddp_message_init_with_payload(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                                        size_t subheader_size, size_t payload_size);
aud_error ddp_message_init_request_with_payload(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                                                uint16_t request_id, size_t payload_size);
aud_error ddp_message_init_response_with_payload(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                                                 uint16_t request_id, uint16_t status, size_t payload_size);
aud_error ddp_message_init_id_with_payload(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                                           uint16_t id, size_t payload_size);
aud_error ddp_message_init_ids_with_payload(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                                            uint32_t id1, uint32_t id2, size_t payload_size);
aud_error ddp_message_init_raw_subheader(ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                                         const uint8_t subheader[8], size_t payload_size);

// The fixed payload (zeroed); must come before any heap block.
aud_error ddp_message_alloc_payload(ddp_message_writer *writer, size_t size);
uint8_t *ddp_message_alloc(ddp_message_writer *writer, size_t size);
// Heap blocks: the block's offset goes big-endian into out_offset (when
// given); 0 is stored when nothing is added.
uint8_t *ddp_message_heap_alloc(ddp_message_writer *writer, uint8_t *out_offset, size_t size);
uint8_t *ddp_message_heap_alloc_raw(ddp_message_writer *writer, uint8_t *out_offset, size_t size);
uint8_t *ddp_message_heap_add_bytes(ddp_message_writer *writer, uint8_t *out_offset, size_t size, const void *bytes);
char *ddp_message_heap_add_string(ddp_message_writer *writer, uint8_t *out_offset, const char *string);
// Offset arrays: {BE16 count, BE16 capacity, BE16 offsets[capacity]}.
uint8_t *ddp_message_heap_add_offset_array(ddp_message_writer *writer, uint8_t *out_offset, uint16_t capacity);
uint8_t *ddp_message_offset_array_add(ddp_message_writer *writer, uint8_t *array, size_t size);
aud_error ddp_message_offset_array_pop(uint8_t *array);
uint8_t *ddp_message_add_offset_array_payload(ddp_message_writer *writer, uint16_t capacity);
aud_error ddp_message_heap_add_array(ddp_message_writer *writer, ddp_heap_array *out, uint16_t count,
                                     uint16_t element_size);
// Current length, and reserved payload length, of the message being written.
uint16_t ddp_message_writer_length(const ddp_message_writer *writer);
uint16_t ddp_message_writer_payload_length(const ddp_message_writer *writer);

// ---------------------------------------------------------------------------
// Reader

aud_error ddp_reader_init(ddp_reader *reader, const uint8_t *bytes, size_t length);
aud_error ddp_reader_init_from_packet(ddp_reader *reader, const ddp_packet *packet);
uint8_t ddp_reader_get_kind(const ddp_reader *reader);
uint8_t ddp_reader_get_flags(const ddp_reader *reader);
uint16_t ddp_reader_header_length(const ddp_reader *reader);
// The two BE16 values of the aligned word at offset; the packet's last word
// is readable too (AUD_ERR_INVALIDDATA only past the end).
aud_error ddp_reader_read_word(const ddp_reader *reader, size_t offset, uint16_t out[2]);
// From 0 the first message's offset, from a message the next one's.
// AUD_ERR_NOTFOUND at the end of the packet.
aud_error ddp_reader_next_message_offset(const ddp_reader *reader, uint16_t *out_offset, uint16_t offset);
aud_error ddp_reader_open_message(const ddp_reader *reader, ddp_message *out, uint16_t offset);
aud_error ddp_reader_init_first(ddp_reader *reader, const uint8_t *bytes, size_t length, uint16_t *out_offset);
aud_error ddp_reader_open_first_message(ddp_reader *reader, const uint8_t *bytes, size_t length, ddp_message *out);
aud_error ddp_reader_open_message_at(ddp_reader *reader, ddp_message *out, const uint8_t *message);

// Opens a message from its first byte, given the bytes up to the end of the
// packet. The message's reader is left empty.
aud_error ddp_message_open(ddp_message *out, const uint8_t *bytes, size_t remaining);

// Sub-header words; 0 when the sub-header is too short to hold them.
uint16_t ddp_message_get_request_id(const ddp_message *message);
uint16_t ddp_message_get_status(const ddp_message *message);
// The packet kind of the message's packet.
uint8_t ddp_message_get_kind(const ddp_message *message);

// Start of the fixed payload (right after the sub-header) when the message
// holds at least size bytes there, else NULL. Readers use it rather than the
// payload pointer so that fields are read only inside the message.
const uint8_t *ddp_message_body(const ddp_message *message, size_t size);
// The same, and only when the payload length field also announces at least
// size bytes: for bodies whose fixed payload has a set size.
const uint8_t *ddp_message_fixed_payload(const ddp_message *message, size_t size);

const uint8_t *ddp_message_heap_get(const ddp_message *message, uint16_t offset, size_t size);
const char *ddp_message_heap_get_string(const ddp_message *message, uint16_t offset);
aud_error ddp_message_array_view(const ddp_message *message, ddp_array_view *out, uint16_t offset, uint16_t count,
                                 uint16_t element_size);
const uint8_t *ddp_message_array_get(const ddp_array_view *view, uint16_t index);

// ---------------------------------------------------------------------------
// Names and value checks

const char *ddp_routing_direction_to_string(unsigned direction);
const char *ddp_address_type_to_string(unsigned address_type);
const char *ddp_status_to_string(unsigned status);
const char *ddp_packet_kind_to_string(unsigned kind);
bool ddp_bit_rate_is_valid(uint32_t rate);
bool ddp_baud_rate_is_valid(uint32_t rate);

#endif
