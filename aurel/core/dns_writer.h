// DNS wire format: a message writer, the name-compressing mDNS variant, and
// conversions and comparisons of DNS names and labels.
//
// Messages follow RFC 1035, with the multicast DNS conventions of RFC 6762
// (cache-flush bit on unique records, name compression by a dictionary of
// the names already written).
//
// Writers take a caller buffer and never allocate. Every dns_writer_* and
// mdns_writer_* put/add function answers the number of bytes it wrote, or 0
// when the buffer is full or the input invalid; a failure leaves the
// writer's position (and dictionary) as they were.
//
// Wire names are sequences of {length byte 1..63, bytes} ended by a zero
// byte. Text names are dotted; in their escaped form a backslash before a
// dot or a backslash takes that character literally, and a backslash with
// three decimal digits (at most 255) stands for that byte.

#ifndef DNS_WRITER_H
#define DNS_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"

// Size of the DNS message header; the writer starts its records after it.
#define DNS_HEADER_SIZE 12
// Longest label, and longest wire name (with its root byte).
#define DNS_LABEL_MAX 63
#define DNS_WIRE_NAME_MAX 256
// Room of a wire label with its length byte.
#define DNS_LABEL_SIZE (DNS_LABEL_MAX + 1)

#define DNS_CLASS_IN 1
#define DNS_TYPE_A 1
#define DNS_TYPE_PTR 12
#define DNS_TYPE_TXT 16
#define DNS_TYPE_SRV 33
// Class bit asking receivers to flush older records of a unique set.
#define MDNS_CLASS_CACHE_FLUSH 0x8000

enum dns_section {
    DNS_SECTION_QUESTION = 0,
    DNS_SECTION_ANSWER = 1,
    DNS_SECTION_AUTHORITY = 2,
    DNS_SECTION_ADDITIONAL = 3
};

enum mdns_cache_flush_mode {
    MDNS_CACHE_FLUSH_NEVER = 0,
    MDNS_CACHE_FLUSH_TXT_SRV = 1,
    MDNS_CACHE_FLUSH_ALWAYS = 2
};

// Entries of a compression dictionary; entry 0 is the root, so at most
// MDNS_DICT_SIZE - 1 labels can be entered.
#define MDNS_DICT_SIZE 128

// One label of a name suffix already in the message. The entries form a tree:
// an entry's parent is the suffix that follows the label.
typedef struct mdns_dict_entry {
    const uint8_t *label;  // the wire label where it was written
    uint16_t pointer;      // 0xC000 | its offset in the message
    uint8_t index;
    uint8_t parent;
    uint8_t first_child;   // 0 = none (the root is never a child)
    uint8_t next_sibling;  // 0 = none
    uint8_t depth;         // labels of the suffix the entry stands for
} mdns_dict_entry;

typedef struct mdns_dict {
    uint32_t count;
    mdns_dict_entry entries[MDNS_DICT_SIZE];
} mdns_dict;

typedef struct dns_writer {
    uint8_t *buffer;
    uint32_t position;
    uint32_t capacity;
    mdns_dict *dict;            // null: no compression
    uint32_t section;           // dns_section of the records being written
    uint16_t dns_class;
    uint32_t cache_flush_mode;  // mdns_cache_flush_mode
} dns_writer;

// Where a record began, so that it can be finished or undone.
typedef struct dns_writer_mark {
    uint32_t start;
    uint32_t rdata_length_end;  // position just after the rdata length; 0: none
    uint32_t dict_count;
} dns_writer_mark;

// Pointers to the wire labels of one name.
#define DNS_LABEL_VECTOR_MAX 64
typedef struct dns_label_vector {
    uint32_t count;
    const uint8_t *labels[DNS_LABEL_VECTOR_MAX];
} dns_label_vector;

// Most texts dns_writer_add_question passes on, and most label pointers
// dns_wire_name_from_text and dns_label_vector_from_wire record.
#define DNS_QUESTION_TEXTS_MAX 32
#define DNS_NAME_LABELS_MAX 40
// Labels dns_name_compare looks at.
#define DNS_NAME_COMPARE_LABELS_MAX 255

// ---- Writer ----

// Clears the buffer and starts after the header: question section, class
// IN, no compression, no cache-flush bits. AUD_ERR_INVALIDPARAMETER for a
// null buffer or size 0.
aud_error dns_writer_init(dns_writer *writer, uint8_t *buffer, size_t size);

size_t dns_writer_put_u16(dns_writer *writer, uint16_t value);
size_t dns_writer_put_u32(dns_writer *writer, uint32_t value);
size_t dns_writer_put_bytes(dns_writer *writer, const void *bytes, size_t length);
// A wire label (length byte first) of at most 63 bytes.
size_t dns_writer_put_label(dns_writer *writer, const uint8_t *label);

// Encodes the first escaped label of text (up to an unescaped '.' or the
// end) with its length byte; *rest (when given) receives the text after the
// label and its dot. An empty label, more than 63 bytes, a bad escape or no
// room give 0.
size_t dns_writer_encode_label(dns_writer *writer, const char *text, const char **rest);

// A question (section 0 only) whose name is made of the labels of texts[0],
// texts[1], ... (each may hold several escaped dotted labels); the texts end
// at count, at a null or empty text or at one starting with '.'. Adds the
// root, type and the writer's class, and counts the question.
size_t dns_writer_add_question_labels(dns_writer *writer, uint16_t type, const char *const *texts,
                                      size_t count);
// The same with the texts as arguments up to a null or empty one (at most
// DNS_QUESTION_TEXTS_MAX).
size_t dns_writer_add_question(dns_writer *writer, uint16_t type, const char *text, ...);

// Counts the record in the current section and, when the mark has an rdata
// length field, stores the rdata length there. Answers the record length.
size_t dns_writer_end_record(dns_writer *writer, const dns_writer_mark *mark);
// Undoes everything written since the mark (position and dictionary).
void dns_writer_rollback(dns_writer *writer, const dns_writer_mark *mark);
// Bytes written after the header.
size_t dns_writer_get_payload_length(const dns_writer *writer);

// ---- Name-compressing writer ----

// Clears dict and attaches it to the writer; names written from now on
// point back to suffixes already in the message.
void mdns_dict_init(dns_writer *writer, mdns_dict *dict);
// The deepest entry standing for a suffix of the labels (0, the root, when
// none is known); *matched receives the number of labels it covers.
uint8_t mdns_dict_find_suffix(const mdns_dict *dict, const uint8_t *const *labels, size_t count,
                              size_t *matched);
// Drops the entries from count on and repairs the links of older entries.
void mdns_dict_truncate(mdns_dict *dict, uint32_t count);

// Writes a name of wire labels; an empty last label (the root) is dropped.
// With a dictionary the known suffix becomes a pointer and the new labels
// are entered (failing when the dictionary would overflow).
size_t mdns_writer_put_name(dns_writer *writer, const uint8_t *const *labels, size_t count);
size_t mdns_writer_put_name_only(dns_writer *writer, const uint8_t *const *labels, size_t count);

// Owner name, type, class (with the cache-flush bit outside the question
// section as the mode says), and outside section 0 the TTL and a reserved
// rdata length. The mark receives where the record starts.
size_t mdns_writer_begin_record(dns_writer *writer, dns_writer_mark *mark, const uint8_t *const *labels,
                                size_t count, uint16_t type, uint32_t ttl);
size_t mdns_writer_add_question(dns_writer *writer, const uint8_t *const *labels, size_t count,
                                uint16_t type);
size_t mdns_writer_add_record(dns_writer *writer, const uint8_t *const *labels, size_t count, uint16_t type,
                              uint32_t ttl, uint16_t rdata_length, const void *rdata);
size_t mdns_writer_begin_answer(dns_writer *writer, dns_writer_mark *mark, const uint8_t *const *labels,
                                size_t count, uint16_t type, uint32_t ttl);
// Rdata of a begun record outside section 0; the target name is compressed.
size_t mdns_writer_put_srv(dns_writer *writer, const dns_writer_mark *mark, const uint8_t *const *target,
                           size_t count, uint16_t priority, uint16_t weight, uint16_t port);
size_t mdns_writer_put_ptr(dns_writer *writer, const dns_writer_mark *mark, const uint8_t *const *target,
                           size_t count);

// ---- Names ----

// Error codes of the name conversions, and their texts.
enum dns_name_error {
    DNS_NAME_ERR_FORMAT = -1,
    DNS_NAME_ERR_TOO_LONG = -2,
    DNS_NAME_ERR_POINTER = -3,
    DNS_NAME_ERR_INVALID = -4
};
const char *dns_name_error_string(int code);

// Dotted text of a wire name read from at most length bytes (a dot after
// every label), NUL-terminated; answers its length, or DNS_NAME_ERR_FORMAT
// when the name runs past length, DNS_NAME_ERR_TOO_LONG when the buffer is
// too small, DNS_NAME_ERR_POINTER for a label length of 64 or more.
int dns_name_from_wire(const uint8_t *wire, size_t length, char *buffer, size_t size);
// Appends the labels of text to the wire name already in wire and keeps it
// ended by a zero byte; answers the new length without that byte.
// DNS_NAME_ERR_INVALID for a null text, a label of 64 characters or a
// trailing backslash; DNS_NAME_ERR_TOO_LONG when there is no room;
// DNS_NAME_ERR_FORMAT when the existing name runs past size.
int dns_name_to_wire(uint8_t *wire, size_t size, const char *text);

// Escaped dotted names label by label: 2 identical, 1 equal ignoring case,
// 0 different, -1 for a null argument.
int dns_name_compare(const char *a, const char *b);
// 1 when domain is a label-aligned suffix of name ignoring case (an empty
// name, one starting with '.', or an empty domain also give 1); 0
// otherwise; -2 for a name ending in "..".
int dns_name_is_subdomain(const char *name, const char *domain);
int dns_name_is_local(const char *name);

// Buffer for dns_name_reverse_ipv4: "255.255.255.255.in-addr.arpa".
#define DNS_REVERSE_NAME_SIZE 32
// The first (prefix + 7) / 8 address bytes (all 4 for a negative prefix) in
// reverse, each followed by a dot, then "in-addr.arpa"; null when prefix is
// above 32.
char *dns_name_reverse_ipv4(const uint8_t address[4], int prefix, char *buffer);
// The same for an address of a family; only AF_INET is accepted.
char *dns_name_reverse_address(int family, const void *address, int prefix, char *buffer);

// Unescaped dots of text.
size_t dns_name_count_dots(const char *text);
// Characters of text up to its first unescaped '.'; 0 when the text ends in
// a backslash.
size_t dns_name_label_length(const char *text);

// ---- Labels ----

// Wire labels of the same length whose bytes are equal ignoring case.
int dns_label_equal(const uint8_t *a, const uint8_t *b);
// A wire label against length bytes, or against a NUL-terminated text.
int dns_label_equal_n(const uint8_t *label, const void *bytes, size_t length);
int dns_label_equal_text(const uint8_t *label, const char *text);
// Wire names compared label by label ignoring case, over at most 255 bytes.
int dns_wire_name_equal(const uint8_t *a, const uint8_t *b);
// Number of equal trailing labels of two label arrays.
size_t dns_label_common_suffix(const uint8_t *const *a, size_t a_count, const uint8_t *const *b,
                               size_t b_count);
int dns_label_vector_equal(const dns_label_vector *a, const dns_label_vector *b);
// The vector against an escaped dotted text.
int dns_label_vector_equal_text(const dns_label_vector *vector, const char *text);

// One escaped label of text up to '.' or the end into label (room bytes,
// length byte first); a leading '.' is skipped and *rest receives the text
// after the label. AUD_ERR_INVALIDDATA for ".." or a bad escape;
// AUD_ERR_TRUNCATED when more than min(room - 1, 63) bytes were cut.
aud_error dns_label_from_text(const char *text, const char **rest, uint8_t *label, size_t room);
// A wire name of text into buffer (at most min(size, 256) bytes, else
// AUD_ERR_TRUNCATED); *length and the vector (up to 40 labels, pointing into
// buffer) are filled when given.
aud_error dns_wire_name_from_text(const char *text, uint8_t *buffer, size_t size, size_t *length,
                                  dns_label_vector *vector);
// length bytes as one wire label (DNS_LABEL_SIZE bytes); longer input is cut
// to 63 bytes with AUD_ERR_TRUNCATED.
aud_error dns_label_from_bytes(const void *bytes, size_t length, uint8_t *label);
// The labels of a wire name read from at most length bytes, into labels
// (room for max); *count receives their number. AUD_ERR_INVALIDDATA for a
// label of 64 or more or a name running past length, AUD_ERR_TRUNCATED for
// more than max labels.
aud_error dns_wire_name_split(const uint8_t *wire, size_t length, const uint8_t **labels, size_t max,
                              size_t *count);
// The same into a vector, at most 40 labels.
aud_error dns_label_vector_from_wire(dns_label_vector *vector, const uint8_t *wire, size_t length);
// Appends a label: AUD_ERR_TRUNCATED beyond 64 labels, AUD_ERR_INVALIDDATA
// for a label of 64 or more.
aud_error dns_label_vector_push(dns_label_vector *vector, const uint8_t *label);
// Bytes of a wire name with its root byte; counting stops once it passes
// DNS_WIRE_NAME_MAX, so a result above that means an invalid name.
size_t dns_wire_name_length(const uint8_t *wire);
// The labels each followed by a dot, as far as they fit in buffer
// (NUL-terminated); answers the full text length + 1. A null buffer or size
// 0 only measures.
size_t dns_label_vector_to_text(const dns_label_vector *vector, char *buffer, size_t size);

// Prints the strings of TXT rdata on stdout, one line each.
void dns_txt_dump(const uint8_t *rdata, size_t length);

#endif
