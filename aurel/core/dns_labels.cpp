// Wire labels and label vectors: comparison, building from text, reading
// from the wire and printing.

#include <stdio.h>
#include <string.h>

#include "dns_text_label.h"
#include "dns_writer.h"

// ---- Labels ----

int dns_label_equal(const uint8_t *a, const uint8_t *b)
{
    // Length bytes must match exactly; only the content is compared ignoring ASCII case.
    if (!a || !b || a[0] != b[0]) {
        return 0;
    }
    return dns_bytes_equal_nocase(a + 1, b + 1, a[0]);
}

int dns_label_equal_n(const uint8_t *label, const void *bytes, size_t length)
{
    // Null bytes are allowed only with length 0, and a length over 255 can never match the length
    // byte.
    if (!label || (!bytes && length) || label[0] != length) {
        return 0;
    }
    return dns_bytes_equal_nocase(label + 1, (const uint8_t *)bytes, length);
}

int dns_label_equal_text(const uint8_t *label, const char *text)
{
    // The text is compared as raw characters with no escape decoding, so a backslash counts as one
    // byte of the label.
    return text ? dns_label_equal_n(label, text, strlen(text)) : 0;
}

int dns_wire_name_equal(const uint8_t *a, const uint8_t *b)
{
    if (!a || !b) {
        return 0;
    }
    size_t pos = 0;
    while (pos < DNS_WIRE_NAME_MAX - 1) {
        // Because dns_label_equal requires equal length bytes, b advances in step with a; a length
        // byte above DNS_LABEL_MAX makes the names unequal.
        if (a[pos] > DNS_LABEL_MAX || !dns_label_equal(a + pos, b + pos)) {
            return 0;
        }
        if (a[pos] == 0) {
            return 1;
        }
        pos += 1 + (size_t)a[pos];
    }
    // A name with no zero byte within DNS_WIRE_NAME_MAX - 1 bytes is treated as unequal.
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
            // The names are equal only when text and vector run out together.
            return i == vector->count;
        }
        // Text labels are unescaped before comparing; a label longer than the decode buffer was
        // only partly stored, so it counts as a mismatch. A trailing dot matches no extra label.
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
    // One leading dot is skipped so that the rest from a previous call, which points at the
    // separating dot, can be passed straight back; two dots mean an empty label in the middle.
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
    // For a label that is too long, the first max bytes are kept and rest still points past the
    // whole label: with room 4 and text abcdef, the label is the 3 bytes abc and TRUNCATED is
    // returned.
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
        // An empty label ends the name, which happens at the end of the text or after a trailing
        // dot.
        if (label[0] == 0) {
            break;
        }
        // The label and at least the root byte after it.
        if (pos + 1 + label[0] + 1 > limit) {
            return AUD_ERR_TRUNCATED;
        }
        memcpy(buffer + pos, label, (size_t)label[0] + 1);
        // Labels beyond DNS_NAME_LABELS_MAX are still written to the buffer but not recorded in
        // the vector.
        if (vector && vector->count < DNS_NAME_LABELS_MAX) {
            vector->labels[vector->count++] = buffer + pos;
        }
        pos += 1 + (size_t)label[0];
    }
    // This is the root byte, with room kept by the check above; a.bc becomes 01 a 02 b c 00, with
    // length 6.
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
    // Raw bytes are used with no escapes; more than DNS_LABEL_MAX bytes are cut to that length,
    // and TRUNCATED is returned with the label still written.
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
        // On TRUNCATED or INVALIDDATA, count is left untouched even though labels may be partly
        // filled; the pointers refer into wire, not to copies.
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
    // Reset first so that a failed split leaves an empty vector.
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
    // Only the pointer is stored, so the label must outlive the vector.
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
    // The result includes the root byte, so 01 a 00 gives 3; DNS_WIRE_NAME_MAX + 1 means no root
    // byte was found in range.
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
    // Works like snprintf: it writes what fits, NUL-terminates a nonempty buffer, and returns the
    // size the full text needs. Labels [a, bc] give a.bc. and 6; with size 4, only a.b is written.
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
        // A zero length byte ends the dump; an entry longer than the remaining bytes prints what
        // is there and stops.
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
