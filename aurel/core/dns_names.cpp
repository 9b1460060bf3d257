// Dotted DNS names: conversion to and from wire names, comparison,
// subdomains and reverse-lookup names.

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "dns_text_label.h"
#include "dns_writer.h"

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
    // Each label is copied raw, without escaping, and followed by a dot: 01 a 02 b c 00 becomes
    // a.bc. and the result is 5, the length without the NUL.
    for (;;) {
        if (pos >= length) {
            return DNS_NAME_ERR_FORMAT;
        }
        uint8_t label = wire[pos];
        if (label == 0) {
            break;
        }
        // Any length byte above DNS_LABEL_MAX is reported as a pointer.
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
    // Only the root name can reach here with size 0, since any written label needed at least 3
    // bytes of room.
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
    // Finds the root byte of the name already in wire and appends the text there, so wire must
    // already hold a terminated name, at least a single zero byte.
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
            // A backslash takes the next character literally; unlike dns_text_label_decode, digits
            // after it are not read as a byte value.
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
        // A leading dot or two dots in a row give an empty label, and the rest of the text is
        // ignored.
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
        // The zero byte is rewritten after each label so the name stays terminated; starting from
        // 00, ab.c gives 02 a b 01 c 00 and returns 5, the offset of that zero.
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
    // The result stays 2 while every label matches byte for byte and becomes 1 once a label
    // matches only ignoring case, so Example.com against example.COM gives 1.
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
        // A label longer than the decode buffer was only partly stored, so it counts as different.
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
    // Names with more than DNS_NAME_COMPARE_LABELS_MAX labels are judged on their first labels
    // only.
    return result;
}

// Decoded labels of an escaped dotted name, kept for matching from the end.
#define DNS_SPLIT_BYTES 1024
// All decoded label bytes are packed into one buffer, and start and length index each label within
// it.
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
        // Fails on a bad escape, too many labels, or decoded bytes that would overflow the shared
        // buffer.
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
    // A name ending in two dots gives -2 before any other check.
    if (length >= 2 && name[length - 1] == '.' && name[length - 2] == '.') {
        return -2;
    }
    // An empty name or one starting with a dot counts as inside any domain, as does any name
    // against an empty domain.
    if (name[0] == '\0' || name[0] == '.' || domain[0] == '\0') {
        return 1;
    }
    dns_split_name n;
    dns_split_name d;
    if (!dns_split_text(name, &n) || !dns_split_text(domain, &d) || d.count > n.count) {
        return 0;
    }
    // Compares the domain's labels with the name's last ones, ignoring case; printer.local and
    // local itself both match local.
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
    // A result of -2 counts as not local, while an empty name counts as local.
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
    // Only AF_INET is handled, and any other family gives NULL.
    if (family != AF_INET) {
        return NULL;
    }
    return dns_name_reverse_ipv4((const uint8_t *)address, prefix, buffer);
}

size_t dns_name_count_dots(const char *text)
{
    size_t dots = 0;
    for (const char *p = text; p && *p; p++) {
        // Escaped characters are skipped, so a\.b.c counts one dot; a trailing backslash ends the
        // count.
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
