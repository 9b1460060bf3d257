// DNS message writer and its name-compressing mDNS variant.

#include "dns_writer.h"

#include <stdarg.h>
#include <string.h>

#include "dns_text_label.h"

// Top bits of a compression pointer, and the offset bits it keeps.
static const uint16_t k_dns_pointer_bits = 0xC000;
// A dictionary entry's pointer is these bits ORed with the low 14 bits of the label's offset, so a
// label written at offset 12, just after the header, gives 0xC00C.
static const uint16_t k_dns_pointer_offset_mask = 0x3FFF;
// Offset of QDCOUNT; the count of section n follows at 2n further.
static const uint32_t k_dns_count_offset = 4;

// ---- Writer ----

static int dns_writer_has_room(const dns_writer *writer, size_t length)
{
    // Checking position against capacity first keeps capacity - position from wrapping below zero,
    // and comparing length with what remains avoids the sum position + length, which could
    // overflow.
    return writer && writer->buffer && writer->position <= writer->capacity &&
           length <= writer->capacity - writer->position;
}

aud_error dns_writer_init(dns_writer *writer, uint8_t *buffer, size_t size)
{
    if (!writer || !buffer || size == 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Clearing the buffer leaves the header's four counts at zero, and dns_writer_end_record then
    // raises them one record at a time.
    memset(buffer, 0, size);
    writer->buffer = buffer;
    writer->capacity = (uint32_t)size;
    // A buffer smaller than the header holds nothing but fails every put.
    writer->position = DNS_HEADER_SIZE;
    // Without a dictionary every name is written whole; mdns_dict_init attaches one.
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
    // Network byte order, most significant byte first: 0x1234 is written as 0x12, 0x34.
    writer->buffer[writer->position++] = (uint8_t)(value >> 8);
    writer->buffer[writer->position++] = (uint8_t)value;
    return 2;
}

size_t dns_writer_put_u32(dns_writer *writer, uint32_t value)
{
    if (!dns_writer_has_room(writer, 4)) {
        return 0;
    }
    // Shifts of 24, 16, 8 and 0 write the four bytes most significant first.
    for (int shift = 24; shift >= 0; shift -= 8) {
        writer->buffer[writer->position++] = (uint8_t)(value >> shift);
    }
    return 4;
}

size_t dns_writer_put_bytes(dns_writer *writer, const void *bytes, size_t length)
{
    // A null source is accepted only with length 0, and that case writes nothing and answers 0,
    // the same value as a failure, so mdns_writer_add_record skips empty rdata instead of calling
    // this.
    if ((!bytes && length) || !dns_writer_has_room(writer, length)) {
        return 0;
    }
    if (length) {
        // memmove allows the source to overlap the buffer itself.
        memmove(writer->buffer + writer->position, bytes, length);
    }
    writer->position += (uint32_t)length;
    return length;
}

size_t dns_writer_put_label(dns_writer *writer, const uint8_t *label)
{
    // label[0] is the length byte, so a label of 5 bytes puts 6 bytes in all.
    if (!label || label[0] > DNS_LABEL_MAX) {
        return 0;
    }
    return dns_writer_put_bytes(writer, label, (size_t)label[0] + 1);
}

size_t dns_writer_encode_label(dns_writer *writer, const char *text, const char **rest)
{
    // Rejecting position >= capacity first keeps the room computed below from wrapping, since one
    // byte must stay free for the length byte.
    if (!text || !writer || !writer->buffer || writer->position >= writer->capacity) {
        return 0;
    }
    size_t room = writer->capacity - writer->position - 1;
    uint8_t *out = writer->buffer + writer->position + 1;
    // The text is decoded straight into the buffer after the reserved length byte, and the length
    // byte is filled in only once the label has proved valid.
    dns_text_label label = dns_text_label_decode(text, out, room);
    // An empty label, as from a leading dot or "..", gives length 0 and fails, and so does a label
    // too long for the wire or for the room left.
    if (label.bad || label.length == 0 || label.length > DNS_LABEL_MAX || label.length > room) {
        return 0;
    }
    writer->buffer[writer->position] = (uint8_t)label.length;
    writer->position += (uint32_t)label.length + 1;
    // rest skips a dot at label.end, so the next call starts on the following label, while a text
    // ending in a dot leaves rest on its terminating NUL.
    if (rest) {
        *rest = (*label.end == '.') ? label.end + 1 : label.end;
    }
    return label.length + 1;
}

static void dns_writer_mark_here(const dns_writer *writer, dns_writer_mark *mark)
{
    // The mark records the position and the dictionary size, so a rollback can undo both; an
    // rdata_length_end of 0 tells dns_writer_end_record that there is no length field to fill.
    mark->start = writer->position;
    mark->rdata_length_end = 0;
    mark->dict_count = writer->dict ? writer->dict->count : 0;
}

size_t dns_writer_add_question_labels(dns_writer *writer, uint16_t type, const char *const *texts,
                                      size_t count)
{
    // A question has no TTL or rdata, so this refuses any section but the question section.
    if (!writer || !texts || writer->section != DNS_SECTION_QUESTION) {
        return 0;
    }
    dns_writer_mark mark;
    dns_writer_mark_here(writer, &mark);
    size_t labels = 0;
    for (size_t i = 0; i < count; i++) {
        const char *text = texts[i];
        // A null, empty or dot-led text ends the name, and the labels from earlier texts are kept.
        if (!text || text[0] == '\0' || text[0] == '.') {
            break;
        }
        // One text may hold several dotted labels; each call moves text past the label and its dot
        // until the text's NUL ends the loop.
        while (*text) {
            if (!dns_writer_encode_label(writer, text, &text)) {
                // Rolling back to the mark also removes the labels of earlier texts, so a failed
                // question leaves nothing behind.
                dns_writer_rollback(writer, &mark);
                return 0;
            }
            labels++;
        }
    }
    // The literal "" with length 1 copies its NUL, which is the root byte ending the name; a name
    // with no labels at all is refused.
    if (labels == 0 || !dns_writer_put_bytes(writer, "", 1) || !dns_writer_put_u16(writer, type) ||
        !dns_writer_put_u16(writer, writer->dns_class)) {
        dns_writer_rollback(writer, &mark);
        return 0;
    }
    // dns_writer_end_record adds one to QDCOUNT, and because this mark has no rdata length field
    // nothing else is patched.
    return dns_writer_end_record(writer, &mark);
}

size_t dns_writer_add_question(dns_writer *writer, uint16_t type, const char *text, ...)
{
    const char *texts[DNS_QUESTION_TEXTS_MAX];
    size_t count = 0;
    va_list args;
    va_start(args, text);
    // The arguments must end with a null or empty text, since va_arg is read until one of those or
    // until DNS_QUESTION_TEXTS_MAX texts are taken; for example (w, DNS_TYPE_PTR, "_http._tcp",
    // "local", NULL) collects two texts.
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
    // Section 1 (answer) gives 4 + 2 = 6, the ANCOUNT field, which is read, incremented and stored
    // back big-endian.
    uint8_t *count = writer->buffer + k_dns_count_offset + 2 * writer->section;
    uint16_t value = (uint16_t)((count[0] << 8 | count[1]) + 1);
    count[0] = (uint8_t)(value >> 8);
    count[1] = (uint8_t)value;
    // rdata_length_end is the position just past the two-byte field, so the field is the two bytes
    // before it: a field ending at 40 with the writer at 46 is set to 6.
    if (mark->rdata_length_end >= 2 && mark->rdata_length_end <= writer->position) {
        uint32_t rdata_length = writer->position - mark->rdata_length_end;
        writer->buffer[mark->rdata_length_end - 2] = (uint8_t)(rdata_length >> 8);
        writer->buffer[mark->rdata_length_end - 1] = (uint8_t)rdata_length;
    }
    // The result covers the whole record from the mark, owner name included.
    return writer->position - mark->start;
}

void dns_writer_rollback(dns_writer *writer, const dns_writer_mark *mark)
{
    if (!writer || !mark) {
        return;
    }
    // Bytes past the restored position stay in the buffer, but later puts overwrite them.
    writer->position = mark->start;
    // A mark taken without a dictionary holds a count of 0 and leaves the dictionary alone;
    // mdns_dict_truncate never drops the root entry.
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
    // All links start at 0, which reads as none because the root, entry 0, is never a child or a
    // sibling.
    memset(dict, 0, sizeof(*dict));
    dict->count = 1;  // the root
    if (writer) {
        writer->dict = dict;
    }
}

uint8_t mdns_dict_find_suffix(const mdns_dict *dict, const uint8_t *const *labels, size_t count,
                              size_t *matched)
{
    // Labels are matched from the last one, nearest the root, down the tree: for a.b.local with
    // local and b.local known, the walk stops after two labels and answers the entry of b.
    uint8_t node = 0;
    size_t depth = 0;
    if (dict && labels) {
        while (depth < count) {
            const uint8_t *label = labels[count - 1 - depth];
            uint8_t child = dict->entries[node].first_child;
            // A node's children form a singly linked sibling chain, and dns_label_equal compares
            // them ignoring case.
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
    // Nothing is dropped when count is not below the current size.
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
    // Dropped slots are zeroed so that they are reused as fresh entries.
    memset(&dict->entries[count], 0, (dict->count - count) * sizeof(mdns_dict_entry));
    dict->count = count;
}

// ---- Name-compressing writer ----

size_t mdns_writer_put_name(dns_writer *writer, const uint8_t *const *labels, size_t count)
{
    // labels may be null only for a name of no labels.
    if (!writer || (!labels && count)) {
        return 0;
    }
    // A trailing zero-length label is the root, which is written below as a pointer or a zero
    // byte, so it is not counted.
    if (count > 0 && labels[count - 1] && labels[count - 1][0] == 0) {
        count--;
    }
    for (size_t i = 0; i < count; i++) {
        // Every other label must hold 1 to 63 bytes.
        if (!labels[i] || labels[i][0] == 0 || labels[i][0] > DNS_LABEL_MAX) {
            return 0;
        }
    }
    mdns_dict *dict = writer->dict;
    dns_writer_mark mark;
    dns_writer_mark_here(writer, &mark);

    // Without a dictionary the root is answered with no match, so every label is written and the
    // name ends with a zero byte.
    size_t matched = 0;
    uint8_t suffix = mdns_dict_find_suffix(dict, labels, count, &matched);
    size_t fresh = count - matched;
    // The dictionary must have room for every new label before anything is written, so a full
    // dictionary fails the name rather than letting it be written uncompressed.
    if (dict && dict->count + fresh > MDNS_DICT_SIZE) {
        return 0;
    }
    uint32_t positions[DNS_WIRE_NAME_MAX];
    if (fresh > DNS_WIRE_NAME_MAX) {
        return 0;
    }
    for (size_t i = 0; i < fresh; i++) {
        // Each label's offset is recorded before it is written, so its entry points at its length
        // byte.
        positions[i] = writer->position;
        if (!dns_writer_put_label(writer, labels[i])) {
            dns_writer_rollback(writer, &mark);
            return 0;
        }
    }
    // A known suffix becomes its two-byte pointer: writing b.local after local was entered at
    // offset 12 puts "\x01b" and then 0xC00C.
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
        // i-- > 0 counts from fresh - 1 down to 0, from the label nearest the suffix to the first
        // label.
        for (size_t i = fresh; i-- > 0;) {
            uint8_t index = (uint8_t)dict->count++;
            mdns_dict_entry *entry = &dict->entries[index];
            mdns_dict_entry *up = &dict->entries[parent];
            entry->label = writer->buffer + positions[i];
            entry->pointer = (uint16_t)(k_dns_pointer_bits | (positions[i] & k_dns_pointer_offset_mask));
            entry->index = index;
            entry->parent = parent;
            entry->first_child = 0;
            // The new entry is prepended to its parent's children, the order mdns_dict_truncate
            // relies on.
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
    // The cache-flush bit is never set in the question section; MDNS_CACHE_FLUSH_ALWAYS sets it on
    // every record and MDNS_CACHE_FLUSH_TXT_SRV only on TXT and SRV, turning class IN 1 into
    // 0x8001.
    uint16_t dns_class = writer->dns_class;
    int question = writer->section == DNS_SECTION_QUESTION;
    if (!question && (writer->cache_flush_mode == MDNS_CACHE_FLUSH_ALWAYS ||
                      (writer->cache_flush_mode == MDNS_CACHE_FLUSH_TXT_SRV &&
                       (type == DNS_TYPE_TXT || type == DNS_TYPE_SRV)))) {
        dns_class |= MDNS_CLASS_CACHE_FLUSH;
    }
    // Outside the question section a TTL and a zero rdata length follow, and dns_writer_end_record
    // fills in that length later.
    if (!mdns_writer_put_name(writer, labels, count) || !dns_writer_put_u16(writer, type) ||
        !dns_writer_put_u16(writer, dns_class) ||
        (!question && (!dns_writer_put_u32(writer, ttl) || !dns_writer_put_u16(writer, 0)))) {
        dns_writer_rollback(writer, mark);
        return 0;
    }
    if (!question) {
        // rdata_length_end marks the byte after the reserved length, from where the rdata is
        // measured.
        mark->rdata_length_end = writer->position;
    }
    // The record is not counted yet; that waits for dns_writer_end_record.
    return writer->position - mark->start;
}

size_t mdns_writer_add_question(dns_writer *writer, const uint8_t *const *labels, size_t count,
                                uint16_t type)
{
    if (!writer || writer->section != DNS_SECTION_QUESTION) {
        return 0;
    }
    dns_writer_mark mark;
    // The TTL of 0 is never written for a question.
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
    // Empty rdata skips the put, because a zero-length put answers 0.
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
    // The caller then writes the rdata, for example with mdns_writer_put_srv or
    // mdns_writer_put_ptr, and calls dns_writer_end_record with the same mark.
    return mdns_writer_begin_record(writer, mark, labels, count, type, ttl);
}

static int mdns_writer_in_record(const dns_writer *writer, const dns_writer_mark *mark)
{
    // A nonzero rdata_length_end is set only by mdns_writer_begin_record outside the question
    // section.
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
    // SRV rdata is priority, weight and port, two bytes each, followed by the target name, which
    // may be compressed against names already written.
    if (!dns_writer_put_u16(writer, priority) || !dns_writer_put_u16(writer, weight) ||
        !dns_writer_put_u16(writer, port) || !mdns_writer_put_name(writer, target, count)) {
        dns_writer_rollback(writer, &here);
        return 0;
    }
    // Answers the rdata bytes written; the record's length field is filled in later by
    // dns_writer_end_record.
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
