// DNS message writer, name compression and name utilities.

#include "dns_writer.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

// Top bits of a compression pointer, and the offset bits it keeps.
static const uint16_t k_dns_pointer_bits = 0xC000;
static const uint16_t k_dns_pointer_offset_mask = 0x3FFF;
// Offset of QDCOUNT; the count of section n follows at 2n further.
static const uint32_t k_dns_count_offset = 4;

// ---- Escaped text labels ----

// Decoding of one escaped label: the text after it, its full decoded length
// (which may exceed the room written) and whether an escape was bad.
typedef struct dns_text_label {
    const char *end;   // the unescaped '.' that ended the label, or the NUL
    size_t length;
    int bad;
} dns_text_label;

static int dns_is_digit(char c)
{
    return c >= '0' && c <= '9';
}

static uint8_t dns_ascii_lower(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') ? (uint8_t)(c + ('a' - 'A')) : c;
}

// Decodes the label at text into out (at most room bytes are stored): "\."
// and "\\" stand for the character, "\DDD" for the byte DDD (at most 255);
// any other escape, or a backslash at the end, is bad.
static dns_text_label dns_text_label_decode(const char *text, uint8_t *out, size_t room)
{
    dns_text_label result = {text, 0, 0};
    const char *p = text;
    while (*p && *p != '.') {
        uint8_t byte;
        if (*p == '\\') {
            if (p[1] == '.' || p[1] == '\\') {
                byte = (uint8_t)p[1];
                p += 2;
            } else if (dns_is_digit(p[1]) && dns_is_digit(p[2]) && dns_is_digit(p[3])) {
                int value = (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
                if (value > 255) {
                    result.bad = 1;
                    break;
                }
                byte = (uint8_t)value;
                p += 4;
            } else {
                result.bad = 1;
                break;
            }
        } else {
            byte = (uint8_t)*p++;
        }
        if (out && result.length < room) {
            out[result.length] = byte;
        }
        result.length++;
    }
    result.end = p;
    return result;
}

// Iterates over the labels of an escaped dotted name. Answers 1 with the
// next label in out, 0 at the end of the name, -1 for a bad escape. A
// trailing dot ends the name without an empty label.
static int dns_text_next_label(const char **cursor, uint8_t *out, size_t room, size_t *length)
{
    const char *p = *cursor;
    if (*p == '\0') {
        return 0;
    }
    dns_text_label label = dns_text_label_decode(p, out, room);
    if (label.bad) {
        return -1;
    }
    *length = label.length;
    *cursor = (*label.end == '.') ? label.end + 1 : label.end;
    return 1;
}

static int dns_bytes_equal_nocase(const uint8_t *a, const uint8_t *b, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (dns_ascii_lower(a[i]) != dns_ascii_lower(b[i])) {
            return 0;
        }
    }
    return 1;
}

// ---- Writer ----

static int dns_writer_has_room(const dns_writer *writer, size_t length)
{
    return writer && writer->buffer && writer->position <= writer->capacity &&
           length <= writer->capacity - writer->position;
}

aud_error dns_writer_init(dns_writer *writer, uint8_t *buffer, size_t size)
{
    if (!writer || !buffer || size == 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    memset(buffer, 0, size);
    writer->buffer = buffer;
    writer->capacity = (uint32_t)size;
    // A buffer smaller than the header holds nothing but fails every put.
    writer->position = DNS_HEADER_SIZE;
    writer->dict = NULL;
    writer->section = DNS_SECTION_QUESTION;
    writer->dns_class = DNS_CLASS_IN;
    writer->cache_flush_mode = MDNS_CACHE_FLUSH_NEVER;
    return AUD_SUCCESS;
}

size_t dns_writer_put_u16(dns_writer *writer, uint16_t value)
{
    if (!dns_writer_has_room(writer, 2)) {
        return 0;
    }
    writer->buffer[writer->position++] = (uint8_t)(value >> 8);
    writer->buffer[writer->position++] = (uint8_t)value;
    return 2;
}

size_t dns_writer_put_u32(dns_writer *writer, uint32_t value)
{
    if (!dns_writer_has_room(writer, 4)) {
        return 0;
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        writer->buffer[writer->position++] = (uint8_t)(value >> shift);
    }
    return 4;
}

size_t dns_writer_put_bytes(dns_writer *writer, const void *bytes, size_t length)
{
    if ((!bytes && length) || !dns_writer_has_room(writer, length)) {
        return 0;
    }
    if (length) {
        memmove(writer->buffer + writer->position, bytes, length);
    }
    writer->position += (uint32_t)length;
    return length;
}

size_t dns_writer_put_label(dns_writer *writer, const uint8_t *label)
{
    if (!label || label[0] > DNS_LABEL_MAX) {
        return 0;
    }
    return dns_writer_put_bytes(writer, label, (size_t)label[0] + 1);
}

size_t dns_writer_encode_label(dns_writer *writer, const char *text, const char **rest)
{
    if (!text || !writer || !writer->buffer || writer->position >= writer->capacity) {
        return 0;
    }
    size_t room = writer->capacity - writer->position - 1;
    uint8_t *out = writer->buffer + writer->position + 1;
    dns_text_label label = dns_text_label_decode(text, out, room);
    if (label.bad || label.length == 0 || label.length > DNS_LABEL_MAX || label.length > room) {
        return 0;
    }
    writer->buffer[writer->position] = (uint8_t)label.length;
    writer->position += (uint32_t)label.length + 1;
    if (rest) {
        *rest = (*label.end == '.') ? label.end + 1 : label.end;
    }
    return label.length + 1;
}

static void dns_writer_mark_here(const dns_writer *writer, dns_writer_mark *mark)
{
    mark->start = writer->position;
    mark->rdata_length_end = 0;
    mark->dict_count = writer->dict ? writer->dict->count : 0;
}

size_t dns_writer_add_question_labels(dns_writer *writer, uint16_t type, const char *const *texts,
                                      size_t count)
{
    if (!writer || !texts || writer->section != DNS_SECTION_QUESTION) {
        return 0;
    }
    dns_writer_mark mark;
    dns_writer_mark_here(writer, &mark);
    size_t labels = 0;
    for (size_t i = 0; i < count; i++) {
        const char *text = texts[i];
        if (!text || text[0] == '\0' || text[0] == '.') {
            break;
        }
        while (*text) {
            if (!dns_writer_encode_label(writer, text, &text)) {
                dns_writer_rollback(writer, &mark);
                return 0;
            }
            labels++;
        }
    }
    if (labels == 0 || !dns_writer_put_bytes(writer, "", 1) || !dns_writer_put_u16(writer, type) ||
        !dns_writer_put_u16(writer, writer->dns_class)) {
        dns_writer_rollback(writer, &mark);
        return 0;
    }
    return dns_writer_end_record(writer, &mark);
}

size_t dns_writer_add_question(dns_writer *writer, uint16_t type, const char *text, ...)
{
    const char *texts[DNS_QUESTION_TEXTS_MAX];
    size_t count = 0;
    va_list args;
    va_start(args, text);
    for (const char *t = text; t && t[0] && count < DNS_QUESTION_TEXTS_MAX; t = va_arg(args, const char *)) {
        texts[count++] = t;
    }
    va_end(args);
    return dns_writer_add_question_labels(writer, type, texts, count);
}

size_t dns_writer_end_record(dns_writer *writer, const dns_writer_mark *mark)
{
    // The counts live in the header, and the rdata length field inside what
    // was written: a buffer too small for the header has neither.
    if (!writer || !mark || !writer->buffer || writer->capacity < DNS_HEADER_SIZE ||
        writer->section > DNS_SECTION_ADDITIONAL || mark->start > writer->position) {
        return 0;
    }
    uint8_t *count = writer->buffer + k_dns_count_offset + 2 * writer->section;
    uint16_t value = (uint16_t)((count[0] << 8 | count[1]) + 1);
    count[0] = (uint8_t)(value >> 8);
    count[1] = (uint8_t)value;
    if (mark->rdata_length_end >= 2 && mark->rdata_length_end <= writer->position) {
        uint32_t rdata_length = writer->position - mark->rdata_length_end;
        writer->buffer[mark->rdata_length_end - 2] = (uint8_t)(rdata_length >> 8);
        writer->buffer[mark->rdata_length_end - 1] = (uint8_t)rdata_length;
    }
    return writer->position - mark->start;
}

void dns_writer_rollback(dns_writer *writer, const dns_writer_mark *mark)
{
    if (!writer || !mark) {
        return;
    }
    writer->position = mark->start;
    if (writer->dict && mark->dict_count) {
        mdns_dict_truncate(writer->dict, mark->dict_count);
    }
}

size_t dns_writer_get_payload_length(const dns_writer *writer)
{
    return (writer && writer->position >= DNS_HEADER_SIZE) ? writer->position - DNS_HEADER_SIZE : 0;
}

// ---- Compression dictionary ----

void mdns_dict_init(dns_writer *writer, mdns_dict *dict)
{
    if (!dict) {
        return;
    }
    memset(dict, 0, sizeof(*dict));
    dict->count = 1;  // the root
    if (writer) {
        writer->dict = dict;
    }
}

uint8_t mdns_dict_find_suffix(const mdns_dict *dict, const uint8_t *const *labels, size_t count,
                              size_t *matched)
{
    uint8_t node = 0;
    size_t depth = 0;
    if (dict && labels) {
        while (depth < count) {
            const uint8_t *label = labels[count - 1 - depth];
            uint8_t child = dict->entries[node].first_child;
            while (child && !dns_label_equal(dict->entries[child].label, label)) {
                child = dict->entries[child].next_sibling;
            }
            if (!child) {
                break;
            }
            node = child;
            depth++;
        }
    }
    if (matched) {
        *matched = depth;
    }
    return node;
}

void mdns_dict_truncate(mdns_dict *dict, uint32_t count)
{
    if (!dict || count >= dict->count) {
        return;
    }
    if (count < 1) {
        count = 1;
    }
    // Newer entries are prepended to their parent's children, so a dropped
    // entry's sibling chain leads on to the older siblings that stay.
    for (uint32_t i = 0; i < count; i++) {
        mdns_dict_entry *entry = &dict->entries[i];
        while (entry->first_child >= count) {
            entry->first_child = dict->entries[entry->first_child].next_sibling;
        }
        while (entry->next_sibling >= count) {
            entry->next_sibling = dict->entries[entry->next_sibling].next_sibling;
        }
    }
    memset(&dict->entries[count], 0, (dict->count - count) * sizeof(mdns_dict_entry));
    dict->count = count;
}

// ---- Name-compressing writer ----

size_t mdns_writer_put_name(dns_writer *writer, const uint8_t *const *labels, size_t count)
{
    if (!writer || (!labels && count)) {
        return 0;
    }
    if (count > 0 && labels[count - 1] && labels[count - 1][0] == 0) {
        count--;
    }
    for (size_t i = 0; i < count; i++) {
        if (!labels[i] || labels[i][0] == 0 || labels[i][0] > DNS_LABEL_MAX) {
            return 0;
        }
    }
    mdns_dict *dict = writer->dict;
    dns_writer_mark mark;
    dns_writer_mark_here(writer, &mark);

    size_t matched = 0;
    uint8_t suffix = mdns_dict_find_suffix(dict, labels, count, &matched);
    size_t fresh = count - matched;
    if (dict && dict->count + fresh > MDNS_DICT_SIZE) {
        return 0;
    }
    uint32_t positions[DNS_WIRE_NAME_MAX];
    if (fresh > DNS_WIRE_NAME_MAX) {
        return 0;
    }
    for (size_t i = 0; i < fresh; i++) {
        positions[i] = writer->position;
        if (!dns_writer_put_label(writer, labels[i])) {
            dns_writer_rollback(writer, &mark);
            return 0;
        }
    }
    size_t tail = matched ? dns_writer_put_u16(writer, dict->entries[suffix].pointer)
                          : dns_writer_put_bytes(writer, "", 1);
    if (!tail) {
        dns_writer_rollback(writer, &mark);
        return 0;
    }
    if (dict) {
        // Enter the new labels from the one nearest the known suffix, so
        // that every entry's parent exists before it.
        uint8_t parent = suffix;
        for (size_t i = fresh; i-- > 0;) {
            uint8_t index = (uint8_t)dict->count++;
            mdns_dict_entry *entry = &dict->entries[index];
            mdns_dict_entry *up = &dict->entries[parent];
            entry->label = writer->buffer + positions[i];
            entry->pointer = (uint16_t)(k_dns_pointer_bits | (positions[i] & k_dns_pointer_offset_mask));
            entry->index = index;
            entry->parent = parent;
            entry->first_child = 0;
            entry->next_sibling = up->first_child;
            entry->depth = (uint8_t)(up->depth + 1);
            up->first_child = index;
            parent = index;
        }
    }
    return writer->position - mark.start;
}

size_t mdns_writer_put_name_only(dns_writer *writer, const uint8_t *const *labels, size_t count)
{
    return mdns_writer_put_name(writer, labels, count);
}

size_t mdns_writer_begin_record(dns_writer *writer, dns_writer_mark *mark, const uint8_t *const *labels,
                                size_t count, uint16_t type, uint32_t ttl)
{
    if (!writer || !mark) {
        return 0;
    }
    dns_writer_mark_here(writer, mark);
    uint16_t dns_class = writer->dns_class;
    int question = writer->section == DNS_SECTION_QUESTION;
    if (!question && (writer->cache_flush_mode == MDNS_CACHE_FLUSH_ALWAYS ||
                      (writer->cache_flush_mode == MDNS_CACHE_FLUSH_TXT_SRV &&
                       (type == DNS_TYPE_TXT || type == DNS_TYPE_SRV)))) {
        dns_class |= MDNS_CLASS_CACHE_FLUSH;
    }
    if (!mdns_writer_put_name(writer, labels, count) || !dns_writer_put_u16(writer, type) ||
        !dns_writer_put_u16(writer, dns_class) ||
        (!question && (!dns_writer_put_u32(writer, ttl) || !dns_writer_put_u16(writer, 0)))) {
        dns_writer_rollback(writer, mark);
        return 0;
    }
    if (!question) {
        mark->rdata_length_end = writer->position;
    }
    return writer->position - mark->start;
}

size_t mdns_writer_add_question(dns_writer *writer, const uint8_t *const *labels, size_t count,
                                uint16_t type)
{
    if (!writer || writer->section != DNS_SECTION_QUESTION) {
        return 0;
    }
    dns_writer_mark mark;
    if (!mdns_writer_begin_record(writer, &mark, labels, count, type, 0)) {
        return 0;
    }
    return dns_writer_end_record(writer, &mark);
}

size_t mdns_writer_add_record(dns_writer *writer, const uint8_t *const *labels, size_t count, uint16_t type,
                              uint32_t ttl, uint16_t rdata_length, const void *rdata)
{
    if (!writer || writer->section == DNS_SECTION_QUESTION || (!rdata && rdata_length)) {
        return 0;
    }
    dns_writer_mark mark;
    if (!mdns_writer_begin_record(writer, &mark, labels, count, type, ttl)) {
        return 0;
    }
    if (rdata_length && !dns_writer_put_bytes(writer, rdata, rdata_length)) {
        dns_writer_rollback(writer, &mark);
        return 0;
    }
    return dns_writer_end_record(writer, &mark);
}

size_t mdns_writer_begin_answer(dns_writer *writer, dns_writer_mark *mark, const uint8_t *const *labels,
                                size_t count, uint16_t type, uint32_t ttl)
{
    if (!writer || writer->section == DNS_SECTION_QUESTION) {
        return 0;
    }
    return mdns_writer_begin_record(writer, mark, labels, count, type, ttl);
}

static int mdns_writer_in_record(const dns_writer *writer, const dns_writer_mark *mark)
{
    return writer && mark && writer->section != DNS_SECTION_QUESTION && mark->rdata_length_end != 0 &&
           mark->rdata_length_end <= writer->position;
}

size_t mdns_writer_put_srv(dns_writer *writer, const dns_writer_mark *mark, const uint8_t *const *target,
                           size_t count, uint16_t priority, uint16_t weight, uint16_t port)
{
    if (!mdns_writer_in_record(writer, mark)) {
        return 0;
    }
    dns_writer_mark here;
    dns_writer_mark_here(writer, &here);
    if (!dns_writer_put_u16(writer, priority) || !dns_writer_put_u16(writer, weight) ||
        !dns_writer_put_u16(writer, port) || !mdns_writer_put_name(writer, target, count)) {
        dns_writer_rollback(writer, &here);
        return 0;
    }
    return writer->position - here.start;
}

size_t mdns_writer_put_ptr(dns_writer *writer, const dns_writer_mark *mark, const uint8_t *const *target,
                           size_t count)
{
    if (!mdns_writer_in_record(writer, mark)) {
        return 0;
    }
    dns_writer_mark here;
    dns_writer_mark_here(writer, &here);
    size_t written = mdns_writer_put_name(writer, target, count);
    if (written == 0 || written > 0xFFFF) {
        dns_writer_rollback(writer, &here);
        return 0;
    }
    return written;
}

// ---- Names ----

const char *dns_name_error_string(int code)
{
    switch (code) {
    case DNS_NAME_ERR_FORMAT:
        return "bad format";
    case DNS_NAME_ERR_TOO_LONG:
        return "name too long";
    case DNS_NAME_ERR_POINTER:
        return "name contains pointer";
    case DNS_NAME_ERR_INVALID:
        return "name or name length is invalid";
    default:
        return "unknown error code";
    }
}

int dns_name_from_wire(const uint8_t *wire, size_t length, char *buffer, size_t size)
{
    if (!wire || !buffer) {
        return DNS_NAME_ERR_INVALID;
    }
    size_t pos = 0;
    size_t out = 0;
    for (;;) {
        if (pos >= length) {
            return DNS_NAME_ERR_FORMAT;
        }
        uint8_t label = wire[pos];
        if (label == 0) {
            break;
        }
        if (label > DNS_LABEL_MAX) {
            return DNS_NAME_ERR_POINTER;
        }
        if (pos + 1 + label > length) {
            return DNS_NAME_ERR_FORMAT;
        }
        // The label, its dot and the final NUL must fit.
        if (out + label + 2 > size) {
            return DNS_NAME_ERR_TOO_LONG;
        }
        memcpy(buffer + out, wire + pos + 1, label);
        out += label;
        buffer[out++] = '.';
        pos += 1 + (size_t)label;
    }
    if (size == 0) {
        return DNS_NAME_ERR_TOO_LONG;
    }
    buffer[out] = '\0';
    return (int)out;
}

int dns_name_to_wire(uint8_t *wire, size_t size, const char *text)
{
    if (!wire || !text) {
        return DNS_NAME_ERR_INVALID;
    }
    size_t end = 0;
    for (;;) {
        if (end >= size) {
            return DNS_NAME_ERR_FORMAT;
        }
        if (wire[end] == 0) {
            break;
        }
        if (wire[end] > DNS_LABEL_MAX) {
            return DNS_NAME_ERR_FORMAT;
        }
        end += 1 + (size_t)wire[end];
    }
    size_t pos = end;
    const char *p = text;
    int result = 0;
    while (*p && result == 0) {
        uint8_t label[DNS_LABEL_MAX];
        size_t length = 0;
        while (*p && *p != '.') {
            if (*p == '\\') {
                if (p[1] == '\0') {
                    result = DNS_NAME_ERR_INVALID;
                    break;
                }
                p++;
            }
            if (length == DNS_LABEL_MAX) {
                result = DNS_NAME_ERR_INVALID;
                break;
            }
            label[length++] = (uint8_t)*p++;
        }
        if (result != 0 || length == 0) {
            break;  // an empty label ends the name
        }
        if (*p == '.') {
            p++;
        }
        // The label, its length byte and the closing zero byte.
        if (pos + length + 2 > size) {
            result = DNS_NAME_ERR_TOO_LONG;
            break;
        }
        wire[pos] = (uint8_t)length;
        memcpy(wire + pos + 1, label, length);
        pos += length + 1;
        wire[pos] = 0;
    }
    if (result != 0) {
        // Leave the name as it was.
        wire[end] = 0;
        return result;
    }
    return (int)pos;
}

int dns_name_compare(const char *a, const char *b)
{
    if (!a || !b) {
        return -1;
    }
    int result = 2;
    for (int labels = 0; labels < DNS_NAME_COMPARE_LABELS_MAX; labels++) {
        uint8_t la[DNS_WIRE_NAME_MAX];
        uint8_t lb[DNS_WIRE_NAME_MAX];
        size_t na = 0;
        size_t nb = 0;
        int ra = dns_text_next_label(&a, la, sizeof(la), &na);
        int rb = dns_text_next_label(&b, lb, sizeof(lb), &nb);
        if (ra < 0 || rb < 0) {
            return 0;
        }
        if (ra == 0 || rb == 0) {
            return (ra == rb) ? result : 0;
        }
        if (na != nb || na > sizeof(la)) {
            return 0;
        }
        if (memcmp(la, lb, na) != 0) {
            if (!dns_bytes_equal_nocase(la, lb, na)) {
                return 0;
            }
            result = 1;
        }
    }
    return result;
}

// Decoded labels of an escaped dotted name, kept for matching from the end.
#define DNS_SPLIT_BYTES 1024
typedef struct dns_split_name {
    size_t count;
    uint16_t start[DNS_NAME_COMPARE_LABELS_MAX];
    uint16_t length[DNS_NAME_COMPARE_LABELS_MAX];
    uint8_t bytes[DNS_SPLIT_BYTES];
} dns_split_name;

static int dns_split_text(const char *text, dns_split_name *split)
{
    size_t used = 0;
    split->count = 0;
    for (;;) {
        size_t length = 0;
        int r = dns_text_next_label(&text, split->bytes + used, sizeof(split->bytes) - used, &length);
        if (r == 0) {
            return 1;
        }
        if (r < 0 || split->count == DNS_NAME_COMPARE_LABELS_MAX || length > sizeof(split->bytes) - used) {
            return 0;
        }
        split->start[split->count] = (uint16_t)used;
        split->length[split->count] = (uint16_t)length;
        split->count++;
        used += length;
    }
}

int dns_name_is_subdomain(const char *name, const char *domain)
{
    if (!name || !domain) {
        return 0;
    }
    size_t length = strlen(name);
    if (length >= 2 && name[length - 1] == '.' && name[length - 2] == '.') {
        return -2;
    }
    if (name[0] == '\0' || name[0] == '.' || domain[0] == '\0') {
        return 1;
    }
    dns_split_name n;
    dns_split_name d;
    if (!dns_split_text(name, &n) || !dns_split_text(domain, &d) || d.count > n.count) {
        return 0;
    }
    for (size_t i = 1; i <= d.count; i++) {
        size_t ni = n.count - i;
        size_t di = d.count - i;
        if (n.length[ni] != d.length[di] ||
            !dns_bytes_equal_nocase(n.bytes + n.start[ni], d.bytes + d.start[di], n.length[ni])) {
            return 0;
        }
    }
    return 1;
}

int dns_name_is_local(const char *name)
{
    return dns_name_is_subdomain(name, "local") > 0;
}

char *dns_name_reverse_ipv4(const uint8_t address[4], int prefix, char *buffer)
{
    if (!address || !buffer || prefix > 32) {
        return NULL;
    }
    int bytes = prefix < 0 ? 4 : (prefix + 7) / 8;
    size_t out = 0;
    for (int i = bytes - 1; i >= 0; i--) {
        out += (size_t)snprintf(buffer + out, DNS_REVERSE_NAME_SIZE - out, "%d.", address[i]);
    }
    snprintf(buffer + out, DNS_REVERSE_NAME_SIZE - out, "in-addr.arpa");
    return buffer;
}

char *dns_name_reverse_address(int family, const void *address, int prefix, char *buffer)
{
    if (family != AF_INET) {
        return NULL;
    }
    return dns_name_reverse_ipv4((const uint8_t *)address, prefix, buffer);
}

size_t dns_name_count_dots(const char *text)
{
    size_t dots = 0;
    for (const char *p = text; p && *p; p++) {
        if (*p == '\\') {
            if (!p[1]) {
                break;
            }
            p++;
        } else if (*p == '.') {
            dots++;
        }
    }
    return dots;
}

size_t dns_name_label_length(const char *text)
{
    if (!text) {
        return 0;
    }
    const char *p = text;
    while (*p && *p != '.') {
        if (*p == '\\') {
            if (!p[1]) {
                return 0;
            }
            p++;
        }
        p++;
    }
    return (size_t)(p - text);
}

// ---- Labels ----

int dns_label_equal(const uint8_t *a, const uint8_t *b)
{
    if (!a || !b || a[0] != b[0]) {
        return 0;
    }
    return dns_bytes_equal_nocase(a + 1, b + 1, a[0]);
}

int dns_label_equal_n(const uint8_t *label, const void *bytes, size_t length)
{
    if (!label || (!bytes && length) || label[0] != length) {
        return 0;
    }
    return dns_bytes_equal_nocase(label + 1, (const uint8_t *)bytes, length);
}

int dns_label_equal_text(const uint8_t *label, const char *text)
{
    return text ? dns_label_equal_n(label, text, strlen(text)) : 0;
}

int dns_wire_name_equal(const uint8_t *a, const uint8_t *b)
{
    if (!a || !b) {
        return 0;
    }
    size_t pos = 0;
    while (pos < DNS_WIRE_NAME_MAX - 1) {
        if (a[pos] > DNS_LABEL_MAX || !dns_label_equal(a + pos, b + pos)) {
            return 0;
        }
        if (a[pos] == 0) {
            return 1;
        }
        pos += 1 + (size_t)a[pos];
    }
    return 0;
}

size_t dns_label_common_suffix(const uint8_t *const *a, size_t a_count, const uint8_t *const *b,
                               size_t b_count)
{
    size_t k = 0;
    if (!a || !b) {
        return 0;
    }
    while (k < a_count && k < b_count && dns_label_equal(a[a_count - 1 - k], b[b_count - 1 - k])) {
        k++;
    }
    return k;
}

int dns_label_vector_equal(const dns_label_vector *a, const dns_label_vector *b)
{
    if (!a || !b || a->count != b->count) {
        return 0;
    }
    for (uint32_t i = 0; i < a->count; i++) {
        if (!dns_label_equal(a->labels[i], b->labels[i])) {
            return 0;
        }
    }
    return 1;
}

int dns_label_vector_equal_text(const dns_label_vector *vector, const char *text)
{
    if (!vector || !text) {
        return 0;
    }
    uint32_t i = 0;
    for (;;) {
        uint8_t label[DNS_WIRE_NAME_MAX];
        size_t length = 0;
        int r = dns_text_next_label(&text, label, sizeof(label), &length);
        if (r < 0) {
            return 0;
        }
        if (r == 0) {
            return i == vector->count;
        }
        if (i >= vector->count || length > sizeof(label) || !dns_label_equal_n(vector->labels[i], label, length)) {
            return 0;
        }
        i++;
    }
}

aud_error dns_label_from_text(const char *text, const char **rest, uint8_t *label, size_t room)
{
    if (!text || !label || room == 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (*text == '.') {
        text++;
        if (*text == '.') {
            return AUD_ERR_INVALIDDATA;
        }
    }
    size_t max = room - 1 < DNS_LABEL_MAX ? room - 1 : DNS_LABEL_MAX;
    dns_text_label decoded = dns_text_label_decode(text, label + 1, max);
    if (decoded.bad) {
        return AUD_ERR_INVALIDDATA;
    }
    if (rest) {
        *rest = decoded.end;
    }
    if (decoded.length > max) {
        label[0] = (uint8_t)max;
        return AUD_ERR_TRUNCATED;
    }
    label[0] = (uint8_t)decoded.length;
    return AUD_SUCCESS;
}

aud_error dns_wire_name_from_text(const char *text, uint8_t *buffer, size_t size, size_t *length,
                                  dns_label_vector *vector)
{
    if (!text || !buffer || size == 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    size_t limit = size < DNS_WIRE_NAME_MAX ? size : DNS_WIRE_NAME_MAX;
    if (vector) {
        vector->count = 0;
    }
    size_t pos = 0;
    const char *p = text;
    for (;;) {
        uint8_t label[DNS_LABEL_SIZE];
        aud_error err = dns_label_from_text(p, &p, label, sizeof(label));
        if (err != AUD_SUCCESS) {
            return err;
        }
        if (label[0] == 0) {
            break;
        }
        // The label and at least the root byte after it.
        if (pos + 1 + label[0] + 1 > limit) {
            return AUD_ERR_TRUNCATED;
        }
        memcpy(buffer + pos, label, (size_t)label[0] + 1);
        if (vector && vector->count < DNS_NAME_LABELS_MAX) {
            vector->labels[vector->count++] = buffer + pos;
        }
        pos += 1 + (size_t)label[0];
    }
    buffer[pos++] = 0;
    if (length) {
        *length = pos;
    }
    return AUD_SUCCESS;
}

aud_error dns_label_from_bytes(const void *bytes, size_t length, uint8_t *label)
{
    if (!label || (!bytes && length)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    size_t n = length > DNS_LABEL_MAX ? DNS_LABEL_MAX : length;
    label[0] = (uint8_t)n;
    if (n) {
        memcpy(label + 1, bytes, n);
    }
    return length > DNS_LABEL_MAX ? AUD_ERR_TRUNCATED : AUD_SUCCESS;
}

aud_error dns_wire_name_split(const uint8_t *wire, size_t length, const uint8_t **labels, size_t max,
                              size_t *count)
{
    if (!wire || !labels || !count) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    size_t n = 0;
    size_t pos = 0;
    for (;;) {
        if (pos >= length || wire[pos] > DNS_LABEL_MAX) {
            return AUD_ERR_INVALIDDATA;
        }
        if (wire[pos] == 0) {
            break;
        }
        if (n == max) {
            return AUD_ERR_TRUNCATED;
        }
        labels[n++] = wire + pos;
        pos += 1 + (size_t)wire[pos];
    }
    *count = n;
    return AUD_SUCCESS;
}

aud_error dns_label_vector_from_wire(dns_label_vector *vector, const uint8_t *wire, size_t length)
{
    if (!vector) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    size_t count = 0;
    vector->count = 0;
    aud_error err = dns_wire_name_split(wire, length, vector->labels, DNS_NAME_LABELS_MAX, &count);
    if (err == AUD_SUCCESS) {
        vector->count = (uint32_t)count;
    }
    return err;
}

aud_error dns_label_vector_push(dns_label_vector *vector, const uint8_t *label)
{
    if (!vector || !label) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (label[0] > DNS_LABEL_MAX) {
        return AUD_ERR_INVALIDDATA;
    }
    if (vector->count >= DNS_LABEL_VECTOR_MAX) {
        return AUD_ERR_TRUNCATED;
    }
    vector->labels[vector->count++] = label;
    return AUD_SUCCESS;
}

size_t dns_wire_name_length(const uint8_t *wire)
{
    if (!wire) {
        return 0;
    }
    size_t pos = 0;
    while (pos < DNS_WIRE_NAME_MAX) {
        if (wire[pos] == 0) {
            return pos + 1;
        }
        pos += 1 + (size_t)wire[pos];
    }
    return DNS_WIRE_NAME_MAX + 1;
}

size_t dns_label_vector_to_text(const dns_label_vector *vector, char *buffer, size_t size)
{
    size_t total = 0;
    if (!vector) {
        if (buffer && size) {
            buffer[0] = '\0';
        }
        return 1;
    }
    size_t out = 0;
    int write = buffer && size;
    for (uint32_t i = 0; i < vector->count; i++) {
        const uint8_t *label = vector->labels[i];
        for (uint8_t j = 0; j < label[0]; j++) {
            if (write && out + 1 < size) {
                buffer[out++] = (char)label[1 + j];
            }
        }
        if (write && out + 1 < size) {
            buffer[out++] = '.';
        }
        total += (size_t)label[0] + 1;
    }
    if (write) {
        buffer[out] = '\0';
    }
    return total + 1;
}

void dns_txt_dump(const uint8_t *rdata, size_t length)
{
    if (!rdata) {
        return;
    }
    size_t pos = 0;
    while (pos < length) {
        int n = rdata[pos];
        if (n == 0) {
            printf("%3d:  0:\n", (int)pos);
            return;
        }
        size_t available = length - pos - 1;
        if ((size_t)n > available) {
            printf("%3d: %3d: '%.*s' *insufficient data*\n", (int)pos, n, (int)available,
                   (const char *)rdata + pos + 1);
            return;
        }
        printf("%3d: %3d: '%.*s'\n", (int)pos, n, n, (const char *)rdata + pos + 1);
        pos += 1 + (size_t)n;
    }
}
