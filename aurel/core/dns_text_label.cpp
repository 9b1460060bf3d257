// Escaped text labels: decoding of the labels of escaped dotted names.

#include "dns_text_label.h"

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
dns_text_label dns_text_label_decode(const char *text, uint8_t *out, size_t room)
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
int dns_text_next_label(const char **cursor, uint8_t *out, size_t room, size_t *length)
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

int dns_bytes_equal_nocase(const uint8_t *a, const uint8_t *b, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (dns_ascii_lower(a[i]) != dns_ascii_lower(b[i])) {
            return 0;
        }
    }
    return 1;
}
