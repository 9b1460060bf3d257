// Escaped dotted names as the DNS writer, the name utilities and the label
// utilities read them: "\." and "\\" stand for the character, "\DDD" for
// the byte. Shared by those files only; the public interface is dns_writer.h.

#ifndef DNS_TEXT_LABEL_H
#define DNS_TEXT_LABEL_H

#include <stddef.h>
#include <stdint.h>

// Decoding of one escaped label: the text after it, its full decoded length
// (which may exceed the room written) and whether an escape was bad.
typedef struct dns_text_label {
    const char *end;   // the unescaped '.' that ended the label, or the NUL
    size_t length;
    int bad;
} dns_text_label;

// Decodes the label at text into out (at most room bytes are stored); any
// escape other than the three forms, or a backslash at the end, is bad.
dns_text_label dns_text_label_decode(const char *text, uint8_t *out, size_t room);

// Iterates over the labels of an escaped dotted name. Answers 1 with the
// next label in out, 0 at the end of the name, -1 for a bad escape. A
// trailing dot ends the name without an empty label.
int dns_text_next_label(const char **cursor, uint8_t *out, size_t room, size_t *length);

// 1 when length bytes are equal ignoring ASCII case.
int dns_bytes_equal_nocase(const uint8_t *a, const uint8_t *b, size_t length);

#endif
