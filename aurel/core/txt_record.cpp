// TXT record entries, rdata writers and readers, and advert TXT parsers.

#include "txt_record.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "aud_env.h"
#include "aud_log.h"
#include "aud_text.h"
#include "aurel_dnssd_compat.h"

// ---- Entries ----

static size_t txt_entry_key_length(const txt_entry *entry)
{
    // A key ends at its first NUL. set zero-fills after the key, and readers replace the '=' with
    // a NUL. strnlen caps the result at TXT_STRING_MAX.
    return strnlen(entry->text, TXT_STRING_MAX);
}

// Lower-cases the key and stores the value after one spare byte, and fills no output unless
// everything is valid. A null value makes a bare key (value_offset 0). A non-null value of length
// 0 makes an empty but present value. A null or empty key clears the entry.
int txt_entry_set(txt_entry *entry, const char *key, const void *value, size_t value_length)
{
    if (!entry) {
        return TXT_ERR_BAD_ARGUMENT;
    }
    if (!key || key[0] == '\0') {
        memset(entry, 0, sizeof(*entry));
        return TXT_OK;
    }
    // A null value with a nonzero length cannot be copied, so it is refused.
    if (key[0] == '=' || (!value && value_length)) {
        return TXT_ERR_BAD_ARGUMENT;
    }
    // Built aside so that a refused key or value leaves the entry as it was;
    // the zero fill also ends the value with a NUL.
    txt_entry made;
    memset(&made, 0, sizeof(made));
    size_t key_length = 0;
    for (const char *p = key; *p; p++) {
        unsigned char c = (unsigned char)*p;
        // '=' would split the key when the string is read back, and unprintable bytes are refused
        // too.
        if (!isprint(c) || c == '=') {
            return TXT_ERR_BAD_ARGUMENT;
        }
        // Checked before storing, so a 255-byte key is allowed and only a 256th character is
        // refused.
        if (key_length == TXT_STRING_MAX) {
            return TXT_ERR_TOO_LONG;
        }
        made.text[key_length++] = (char)tolower(c);
    }
    if (value) {
        // The value must fit after the key and its '=' separator. For example, 254 + 1 + 0 = 255
        // passes and 254 + 1 + 1 is refused.
        if (key_length + 1 + value_length > TXT_STRING_MAX) {
            return TXT_ERR_TOO_LONG;
        }
        made.value_offset = (uint16_t)(key_length + 1);
        made.value_length = (uint16_t)value_length;
        if (value_length) {
            memcpy(made.text + made.value_offset, value, value_length);
        }
    }
    *entry = made;
    return TXT_OK;
}

int txt_entry_set_string(txt_entry *entry, const char *key, const char *value)
{
    return txt_entry_set(entry, key, value, value ? strlen(value) : 0);
}

// Replaces only the value and keeps the key. A null value with length 0 removes the value. memmove
// allows a value that points into the entry's own text.
int txt_entry_set_value(txt_entry *entry, const void *value, size_t length)
{
    if (!entry || (!value && length)) {
        return TXT_ERR_BAD_ARGUMENT;
    }
    size_t key_length = txt_entry_key_length(entry);
    if (key_length == 0) {
        return TXT_ERR_NO_KEY;
    }
    size_t offset = key_length + 1;
    if (!value) {
        // Zeroing from the end of the key clears the old value and keeps the rest of text
        // zero-filled.
        memset(entry->text + key_length, 0, sizeof(entry->text) - key_length);
        entry->value_offset = 0;
        entry->value_length = 0;
        return TXT_OK;
    }
    if (offset + length > TXT_STRING_MAX) {
        return TXT_ERR_TOO_LONG;
    }
    memmove(entry->text + offset, value, length);
    // Zeroing the tail ends the new value with a NUL and leaves no bytes of a longer old value.
    memset(entry->text + offset + length, 0, sizeof(entry->text) - offset - length);
    entry->value_offset = (uint16_t)offset;
    entry->value_length = (uint16_t)length;
    return TXT_OK;
}

int txt_entry_set_value_string(txt_entry *entry, const char *value)
{
    return txt_entry_set_value(entry, value, value ? strlen(value) : 0);
}

// Formats value as text and stores it with set_value. Base 10 uses "%ld". Base 16 uses "0x%lx" on
// the unsigned form, so -1 prints as all f digits.
int txt_entry_set_int(txt_entry *entry, long value, int base)
{
    if (!entry) {
        return TXT_ERR_BAD_ARGUMENT;
    }
    size_t key_length = txt_entry_key_length(entry);
    if (key_length == 0) {
        return TXT_ERR_NO_KEY;
    }
    if (base != 10 && base != 16) {
        return TXT_ERR_BAD_ARGUMENT;
    }
    size_t offset = key_length + 1;
    // Room is judged from the key length alone, before formatting, so whether a call succeeds does
    // not depend on the number.
    if (offset > TXT_ENTRY_INT_OFFSET_MAX) {
        return TXT_ERR_TOO_LONG;
    }
    char number[TXT_ENTRY_INT_TEXT_SIZE];
    int n = (base == 10) ? snprintf(number, sizeof(number), "%ld", value)
                         : snprintf(number, sizeof(number), "0x%lx", (unsigned long)value);
    // snprintf returns the length it wanted, so a result at or above the buffer size means the
    // text was cut.
    if (n < 0 || (size_t)n >= sizeof(number)) {
        return TXT_ERR_TOO_LONG;
    }
    return txt_entry_set_value(entry, number, (size_t)n);
}

// Builds a bare-key entry in a local, then adds the number to it. entry changes only when both
// steps succeed.
int txt_entry_set_key_int(txt_entry *entry, const char *key, long value, int base)
{
    if (!key || key[0] == '\0') {
        return TXT_ERR_BAD_ARGUMENT;
    }
    txt_entry made;
    int r = txt_entry_set(&made, key, NULL, 0);
    if (r == TXT_OK) {
        r = txt_entry_set_int(&made, value, base);
    }
    if (r == TXT_OK && entry) {
        *entry = made;
    }
    // A null entry still has its key and number checked, but always ends as TXT_ERR_BAD_ARGUMENT.
    return entry ? r : TXT_ERR_BAD_ARGUMENT;
}

const char *txt_entry_get_key(const txt_entry *entry)
{
    return entry ? entry->text : NULL;
}

// value_offset 0 is the only sign of a missing value. In that case the result is null and *length
// is 0. An empty value returns a non-null pointer with length 0.
const char *txt_entry_get_value(const txt_entry *entry, size_t *length)
{
    if (!entry || entry->value_offset == 0) {
        if (length) {
            *length = 0;
        }
        return NULL;
    }
    if (length) {
        *length = entry->value_length;
    }
    return entry->text + entry->value_offset;
}

size_t txt_entry_get_value_length(const txt_entry *entry)
{
    return (entry && entry->value_offset) ? entry->value_length : 0;
}

// Copies the value into a local buffer to end it with a NUL. strtol with base 0 honours a 0x
// prefix (hex) and a leading 0 (octal). A missing or non-numeric value gives 0.
long txt_entry_get_long(const txt_entry *entry)
{
    size_t length = 0;
    const char *value = txt_entry_get_value(entry, &length);
    if (!value) {
        return 0;
    }
    char text[TXT_ENTRY_TEXT_SIZE];
    memcpy(text, value, length);
    text[length] = '\0';
    return strtol(text, NULL, 0);
}

// The key, plus '=' and the value when one exists. For example, "rate=48000" is 4 + 1 + 5 = 10,
// and a bare key is just its key length.
size_t txt_entry_get_length(const txt_entry *entry)
{
    if (!entry) {
        return 0;
    }
    size_t length = txt_entry_key_length(entry);
    if (entry->value_offset) {
        length += 1 + entry->value_length;
    }
    return length;
}

// ---- Writers ----

int txt_entry_write(const txt_entry *entry, void *buffer, size_t size)
{
    if (!entry || !buffer) {
        return TXT_ERR_BAD_ARGUMENT;
    }
    size_t key_length = txt_entry_key_length(entry);
    // A string without a key would be empty, and an empty string ends the
    // rdata for every reader.
    if (key_length == 0) {
        return TXT_ERR_NO_KEY;
    }
    size_t length = txt_entry_get_length(entry);
    if (length > TXT_STRING_MAX || length > size) {
        return TXT_ERR_TOO_LONG;
    }
    char *out = (char *)buffer;
    memcpy(out, entry->text, key_length);
    if (entry->value_offset) {
        out[key_length] = '=';
        memcpy(out + key_length + 1, entry->text + entry->value_offset, entry->value_length);
    }
    return (int)length;
}

// Passes size - 1 to write so a byte is left for the NUL. The NUL is written only on success.
int txt_entry_to_string(const txt_entry *entry, char *buffer, size_t size)
{
    if (!buffer || size == 0) {
        return TXT_ERR_BAD_ARGUMENT;
    }
    int n = txt_entry_write(entry, buffer, size - 1);
    if (n >= 0) {
        buffer[n] = '\0';
    }
    return n;
}

// Writes one length byte and then the string for each entry, followed by a zero byte, and returns
// the total size. When an entry fails, its length slot gets 0, so the bytes already written still
// form a complete record.
int txt_entries_write(const txt_entry *entries, size_t count, void *buffer, size_t size)
{
    if (!buffer || size == 0 || (!entries && count)) {
        return TXT_ERR_BAD_ARGUMENT;
    }
    uint8_t *out = (uint8_t *)buffer;
    size_t pos = 0;
    for (size_t i = 0; i < count; i++) {
        // Keep a byte for the length and one for the closing zero.
        int n = (pos + 2 <= size) ? txt_entry_write(&entries[i], out + pos + 1, size - pos - 2) : TXT_ERR_TOO_LONG;
        if (n < 0) {
            out[pos] = 0;
            return n;
        }
        out[pos] = (uint8_t)n;
        pos += 1 + (size_t)n;
    }
    // With count 0 only this zero byte is written, and 1 is returned.
    out[pos] = 0;
    return (int)(pos + 1);
}

// Mirrors the layout of entries_write: one closing zero plus, for each entry, its length byte and
// string.
size_t txt_entries_get_size(const txt_entry *entries, size_t count)
{
    size_t size = 1;
    for (size_t i = 0; entries && i < count; i++) {
        size += txt_entry_get_length(&entries[i]) + 1;
    }
    return size;
}

// A null data pointer gives a zero length, so next returns 0 at once. length is stored as 32 bits.
void txt_cursor_init(txt_cursor *cursor, const void *data, size_t length)
{
    if (!cursor) {
        return;
    }
    cursor->start = (uint8_t *)data;
    cursor->position = 0;
    cursor->length = data ? (uint32_t)length : 0;
    cursor->remaining = cursor->length;
}

// Appends one length-prefixed string at the cursor and returns the bytes used, length byte
// included. No closing zero is written. One byte of the remaining room is kept for the length
// byte.
int txt_cursor_write(txt_cursor *cursor, const txt_entry *entry)
{
    if (!cursor || !cursor->start || !entry) {
        return TXT_ERR_BAD_ARGUMENT;
    }
    if (cursor->remaining == 0) {
        return TXT_ERR_TOO_LONG;
    }
    uint8_t *at = cursor->start + cursor->position;
    int n = txt_entry_write(entry, at + 1, cursor->remaining - 1);
    if (n < 0) {
        return n;
    }
    at[0] = (uint8_t)n;
    cursor->position += 1 + (uint32_t)n;
    cursor->remaining -= 1 + (uint32_t)n;
    return n + 1;
}

// Packs raw strings as rdata with a closing zero and returns its size. Null and empty strings are
// skipped, because an empty string would end the record.
int txt_build_from_strings(const char *const *strings, size_t count, void *buffer, size_t size)
{
    if (!buffer || size == 0) {
        return TXT_ERR_BAD_ARGUMENT;
    }
    uint8_t *out = (uint8_t *)buffer;
    if (!strings) {
        out[0] = 0;
        return 0;
    }
    size_t pos = 0;
    for (size_t i = 0; i < count; i++) {
        const char *s = strings[i];
        if (!s || s[0] == '\0') {
            continue;
        }
        size_t length = strlen(s);
        // pos + length + 2 must be strictly below size. For example, "abcdef" in 8 bytes gives 8
        // and is refused, and a zero is left at pos.
        if (length > TXT_STRING_MAX || pos + length + 2 >= size) {
            out[pos] = 0;
            return TXT_ERR_TOO_LONG;
        }
        out[pos] = (uint8_t)length;
        memcpy(out + pos + 1, s, length);
        pos += 1 + length;
    }
    out[pos] = 0;
    return (int)(pos + 1);
}

// ---- Readers ----

// Copies one string into entry and splits it at its first '='.
static void txt_entry_fill(txt_entry *entry, const uint8_t *string, size_t length)
{
    // The length comes from a single byte, so it is at most 255. The key is kept as received, and
    // a NUL is added after the string.
    memcpy(entry->text, string, length);
    entry->text[length] = '\0';
    const char *equals = (const char *)memchr(entry->text, '=', length);
    if (equals) {
        size_t key_length = (size_t)(equals - entry->text);
        // The first '=' becomes a NUL, so the key reads as a C string and the value starts right
        // after it. For example, "Key=a=b" gives value_offset 4 and value_length 3 ("a=b").
        entry->text[key_length] = '\0';
        entry->value_offset = (uint16_t)(key_length + 1);
        entry->value_length = (uint16_t)(length - key_length - 1);
    } else {
        entry->value_offset = 0;
        entry->value_length = 0;
    }
}

// Returns the string's length, 0 at the end or at a zero length byte, or TXT_ERR_MALFORMED. On 0
// or an error the cursor does not move, so it stays on the zero byte or the bad length.
int txt_cursor_next(txt_cursor *cursor, txt_entry *entry)
{
    if (!cursor || !entry) {
        return TXT_ERR_BAD_ARGUMENT;
    }
    if (cursor->remaining == 0 || !cursor->start) {
        return 0;
    }
    const uint8_t *at = cursor->start + cursor->position;
    size_t length = at[0];
    if (length == 0) {
        return 0;
    }
    // remaining is at least 1 here, so remaining - 1 cannot wrap.
    if (length > cursor->remaining - 1) {
        return TXT_ERR_MALFORMED;
    }
    txt_entry_fill(entry, at + 1, length);
    cursor->position += 1 + (uint32_t)length;
    cursor->remaining -= 1 + (uint32_t)length;
    return (int)length;
}

// Fills up to maximum entries from the whole record, stepping over zero bytes, and returns the
// count. On an overrun or too many strings it fails, but entries already filled keep their
// contents.
int txt_parse_entries(txt_entry *entries, size_t maximum, const void *rdata, size_t length)
{
    if (!rdata || (!entries && maximum)) {
        return TXT_ERR_BAD_ARGUMENT;
    }
    const uint8_t *data = (const uint8_t *)rdata;
    size_t count = 0;
    size_t pos = 0;
    while (pos < length) {
        size_t n = data[pos];
        if (n == 0) {
            pos++;
            continue;
        }
        // pos < length holds here, so length - pos - 1 cannot wrap.
        if (n > length - pos - 1) {
            return TXT_ERR_MALFORMED;
        }
        if (count == maximum) {
            return TXT_ERR_TOO_LONG;
        }
        txt_entry_fill(&entries[count++], data + pos + 1, n);
        pos += 1 + n;
    }
    return (int)count;
}

// Walks the record like parse_entries without copying anything. Zero bytes are passed over without
// being counted.
int txt_count_entries(const void *rdata, size_t length)
{
    if (!rdata) {
        return TXT_ERR_BAD_ARGUMENT;
    }
    const uint8_t *data = (const uint8_t *)rdata;
    int count = 0;
    size_t pos = 0;
    while (pos < length) {
        size_t n = data[pos];
        if (n > length - pos - 1) {
            return TXT_ERR_MALFORMED;
        }
        if (n) {
            count++;
        }
        pos += 1 + n;
    }
    return count;
}

// Reads one length-prefixed item at *position. An item of length 0 is returned as such. *position
// moves only on success.
aud_error txt_read_item(const void *data, size_t *position, size_t total, const uint8_t **item,
                        size_t *length)
{
    if (!data || !position || !item || !length) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    const uint8_t *bytes = (const uint8_t *)data;
    size_t pos = *position;
    // The pos >= total test comes first, so the length byte is never read past the end and the
    // subtraction cannot wrap.
    if (pos >= total || bytes[pos] > total - pos - 1) {
        return AUD_ERR_TRUNCATED;
    }
    *item = bytes + pos + 1;
    *length = bytes[pos];
    *position = pos + 1 + bytes[pos];
    return AUD_SUCCESS;
}

// ---- Value forms ----

// A decimal part starting at *p, at most max; *p moves past its digits.
static int txt_parse_decimal_part(const char **p, uint32_t max, uint32_t *out)
{
    // Digits only: the number parser alone would skip blanks and take a sign.
    if (!isdigit((unsigned char)**p)) {
        return 0;
    }
    char *end = NULL;
    if (text_parse_u32(*p, out, &end, 10, max, 0) != AUD_SUCCESS) {
        return 0;
    }
    *p = end;
    return 1;
}

// A null or empty value is 0.0.0 and counts as parsed. Without a parts counter, fewer than three
// parts are accepted and the missing ones read as 0.
int txt_parse_version(const char *value, aurel_version *out)
{
    if (!out) {
        return 0;
    }
    if (!value || !value[0]) {
        *out = {0, 0, 0};
        return 1;
    }
    return dc_version_parse(value, out, NULL) == AUD_SUCCESS;
}

// A null or empty value gives the zero id and counts as parsed. Otherwise the hex conversion
// decides.
int txt_parse_hex_id(const char *value, aurel_id64 *out)
{
    if (!out) {
        return 0;
    }
    if (!value || value[0] == '\0') {
        *out = k_aurel_id64_zero;
        return 1;
    }
    return dc_id64_from_hex(value, out) == AUD_SUCCESS;
}

int txt_parse_name_id(const char *value, aurel_id64 *out)
{
    if (!out) {
        return 0;
    }
    if (!value || value[0] == '\0') {
        *out = k_aurel_id64_zero;
        return 1;
    }
    // Returns the conversion's own result as the parsed flag.
    return dc_id64_from_string(value, out);
}

// Needs four decimal parts joined by single dots, each from 0 to 255. out is written only after
// all four parse.
int txt_parse_ipv4(const char *value, uint8_t out[4])
{
    if (!value || !out) {
        return 0;
    }
    uint8_t address[4];
    const char *p = value;
    for (int i = 0; i < 4; i++) {
        uint32_t part = 0;
        if (i > 0) {
            if (*p != '.') {
                return 0;
            }
            p++;
        }
        if (!txt_parse_decimal_part(&p, UINT8_MAX, &part)) {
            return 0;
        }
        address[i] = (uint8_t)part;
    }
    memcpy(out, address, sizeof(address));
    return 1;
}

int txt_parse_text(const char *value, char *out, size_t size)
{
    if (!out || size == 0) {
        return 0;
    }
    // The cap keeps a copy to at most 254 characters plus the NUL, the longest value one TXT
    // string can carry.
    if (size > TXT_STRING_MAX) {
        size = TXT_STRING_MAX;
    }
    size_t length = value ? strnlen(value, size - 1) : 0;
    if (length) {
        memcpy(out, value, length);
    }
    out[length] = '\0';
    return 1;
}

// value as a number in base: empty or non-numeric text reads as 0 and counts
// as parsed; a value above max, or a negative one, does not.
static int txt_parse_number(const char *value, int base, uint32_t max, uint32_t *out)
{
    uint32_t number = 0;
    aud_error result = text_parse_u32(value, &number, NULL, base, max, 0);
    if (result == AUD_ERR_RANGE) {
        return 0;
    }
    *out = result == AUD_SUCCESS ? number : 0;
    return 1;
}

// ---- Advert parsers ----

// Walks the TXT strings up to the end or the first zero length byte and
// hands each key with its value ("" for a bare key) to handle.
template <typename Record, typename Handler>
static void txt_walk(Record *record, const void *txt, size_t length, Handler handle)
{
    txt_cursor cursor;
    txt_cursor_init(&cursor, txt, length);
    txt_entry entry;
    while (txt_cursor_next(&cursor, &entry) > 0) {
        const char *value = entry.value_offset ? entry.text + entry.value_offset : "";
        handle(record, entry.text, value);
    }
}

// Sets a field's present bit only when its value parses. Unknown keys add no bit. A repeated key
// is parsed again and overwrites the earlier value.
static void conmon_txt_field(conmon_txt_record *r, const char *key, const char *value)
{
    uint32_t number = 0;
    uint32_t bit = 0;
    if (!strcmp(key, "cmcp_vers")) {
        bit = txt_parse_version(value, &r->cmcp_vers) ? CONMON_TXT_CMCP_VERS : 0;
    } else if (!strcmp(key, "cmcp_min")) {
        bit = txt_parse_version(value, &r->cmcp_min) ? CONMON_TXT_CMCP_MIN : 0;
    } else if (!strcmp(key, "id")) {
        bit = txt_parse_hex_id(value, &r->instance_id.device_id) ? CONMON_TXT_ID : 0;
    } else if (!strcmp(key, "process")) {
        // The process number must fit 16 bits. A larger value is refused instead of being cut
        // down, so process_id keeps its earlier value.
        if (txt_parse_number(value, 10, UINT16_MAX, &number)) {
            r->instance_id.process_id = (uint16_t)number;
            bit = CONMON_TXT_PROCESS;
        }
    } else if (!strcmp(key, "vid")) {
        bit = txt_parse_name_id(value, &r->vid) ? CONMON_TXT_VID : 0;
    } else if (!strcmp(key, "vba")) {
        bit = txt_parse_ipv4(value, r->vba) ? CONMON_TXT_VBA : 0;
    } else if (!strcmp(key, "mf")) {
        bit = txt_parse_name_id(value, &r->mf) ? CONMON_TXT_MF : 0;
    } else if (!strcmp(key, "model")) {
        bit = txt_parse_name_id(value, &r->model) ? CONMON_TXT_MODEL : 0;
    } else if (!strcmp(key, "server_vers")) {
        bit = txt_parse_version(value, &r->server_vers) ? CONMON_TXT_SERVER_VERS : 0;
    } else if (!strcmp(key, "channels")) {
        // channels is hexadecimal, so "ff" is 255. A value above 32 bits is refused.
        if (txt_parse_number(value, 16, UINT32_MAX, &number)) {
            r->channels = (uint32_t)number;
            bit = CONMON_TXT_CHANNELS;
        }
    }
    r->present |= bit;
}

aud_error parse_conmon_txt_record(conmon_txt_record *record, const void *txt, size_t length)
{
    if (!record || !txt) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Zeroing first means any field not read stays zero and present starts empty. After that the
    // call succeeds even when the walk stops early.
    memset(record, 0, sizeof(*record));
    txt_walk(record, txt, length, conmon_txt_field);
    return AUD_SUCCESS;
}

// Same scheme as the conmon fields, for this record's keys. router_info and router_debug take
// text, so a bare key gives an empty string and still sets its bit.
static void arcp_txt_field(arcp_txt_record *r, const char *key, const char *value)
{
    uint32_t bit = 0;
    if (!strcmp(key, "arcp_vers")) {
        bit = txt_parse_version(value, &r->arcp_vers) ? ARCP_TXT_ARCP_VERS : 0;
    } else if (!strcmp(key, "arcp_min")) {
        bit = txt_parse_version(value, &r->arcp_min) ? ARCP_TXT_ARCP_MIN : 0;
    } else if (!strcmp(key, "router_vers")) {
        bit = txt_parse_version(value, &r->router_vers) ? ARCP_TXT_ROUTER_VERS : 0;
    } else if (!strcmp(key, "router_info")) {
        bit = txt_parse_text(value, r->router_info, sizeof(r->router_info)) ? ARCP_TXT_ROUTER_INFO : 0;
    } else if (!strcmp(key, "mf")) {
        bit = txt_parse_name_id(value, &r->mf) ? ARCP_TXT_MF : 0;
    } else if (!strcmp(key, "model")) {
        bit = txt_parse_name_id(value, &r->model) ? ARCP_TXT_MODEL : 0;
    } else if (!strcmp(key, "router_debug")) {
        bit = txt_parse_text(value, r->router_debug, sizeof(r->router_debug)) ? ARCP_TXT_ROUTER_DEBUG : 0;
    }
    r->present |= bit;
}

aud_error parse_arcp_txt_record(arcp_txt_record *record, const void *txt, size_t length)
{
    if (!record || !txt) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Zeroing first leaves fields that are not read at zero, with no present bits.
    memset(record, 0, sizeof(*record));
    txt_walk(record, txt, length, arcp_txt_field);
    return AUD_SUCCESS;
}

// Characters of a via version value that are parsed.
static const size_t k_via_version_text_max = 63;
// Length of the hex text of a device id.
static const uint8_t k_via_id_text_length = 16;

// The value of key as a NUL-terminated copy of at most max characters; 0
// when the key is missing or its value empty.
static int via_txt_value(const void *txt, size_t length, const char *key, char *out, size_t max)
{
    // Returns the full value length, not the copied length, so the caller can test the id for
    // exactly 16 characters. out must hold max + 1 bytes. The record length is clamped to 16 bits
    // for the lookup.
    uint8_t value_length = 0;
    uint16_t txt_length = length > UINT16_MAX ? UINT16_MAX : (uint16_t)length;
    const char *value = (const char *)TXTRecordGetValuePtr(txt_length, txt, key, &value_length);
    if (!value || value_length == 0) {
        return 0;
    }
    size_t n = value_length < max ? value_length : max;
    memcpy(out, value, n);
    out[n] = '\0';
    return (int)value_length;
}

// The whole "%u.%u.%u": all three parts, each within its width.
static int via_parse_version(const char *text, aurel_version *out)
{
    // Requires all three parts, so "1.0" is refused. out is written only on success.
    static const unsigned int k_via_version_parts = 3;
    unsigned int parts = 0;
    aurel_version parsed;
    if (dc_version_parse(text, &parsed, &parts) != AUD_SUCCESS || parts != k_via_version_parts) {
        return 0;
    }
    *out = parsed;
    return 1;
}

// Logs one refusal of a via advert (format takes the function name and the
// instance name) and answers AUD_ERR_INVALIDDATA.
static aud_error via_refuse(aud_log *log, const char *format, const char *instance_name)
{
    // The log may be null when no environment was given.
    aud_log_printf(log, AUD_LOG_ERROR, format, "parse_via_txt_record", instance_name);
    return AUD_ERR_INVALIDDATA;
}

// Reads id, process, vers_min and vers_curr in that order into locals. The first field that fails
// logs one error and returns AUD_ERR_INVALIDDATA. The outputs are written only after all four
// pass.
aud_error parse_via_txt_record(struct aud_env *env, const char *instance_name, const void *txt, size_t length,
                               aurel_instance_id *instance_id, aurel_version *min_version,
                               aurel_version *current_version)
{
    if (!txt || !instance_id || !min_version || !current_version) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_log *log = env ? env->log : NULL;
    const char *name = instance_name ? instance_name : "";
    char text[TXT_ENTRY_TEXT_SIZE];
    aurel_instance_id id;
    aurel_version min;
    aurel_version current;

    // A value of any other length, 15 characters included, takes this path.
    if (via_txt_value(txt, length, "id", text, TXT_STRING_MAX) != k_via_id_text_length) {
        return via_refuse(log,
                          "%s: Resolve Error: txt record 'id' field missing or empty for via device \"%s\"\n",
                          name);
    }
    // hex_decode returning fewer than 8 bytes, for example at a non-hex character, refuses the id.
    if (hex_decode(text, id.device_id.data, sizeof(id.device_id.data)) < sizeof(id.device_id.data)) {
        return via_refuse(log,
                          "%s: Resolve Error: txt record 'id' field has insufficient data for via device \"%s\"\n",
                          name);
    }

    if (!via_txt_value(txt, length, "process", text, TXT_STRING_MAX)) {
        return via_refuse(log,
                          "%s: Resolve Error: txt record 'process' field missing or empty for via device \"%s\"\n",
                          name);
    }
    // A process number that does not fit the 16-bit id would name another
    // process of the device if it were cut down.
    uint16_t process = 0;
    // Bounded to 16 bits: 70000, "x" and "-4294967295" are all refused here.
    if (text_parse_u16(text, &process, NULL, 10, UINT16_MAX, 0) != AUD_SUCCESS) {
        return via_refuse(log,
                          "%s: Resolve Error: txt record 'process' field has invalid data for via device \"%s\"\n",
                          name);
    }
    id.process_id = process;

    // Versions are copied with a 63-character limit before parsing.
    if (!via_txt_value(txt, length, "vers_min", text, k_via_version_text_max)) {
        return via_refuse(log,
                          "%s: Resolve Error: txt record 'vers_min' field missing or empty for via device \"%s\"\n",
                          name);
    }
    if (!via_parse_version(text, &min)) {
        return via_refuse(log,
                          "%s: Resolve Error: txt record 'vers_min' has invalid data for via device \"%s\"\n",
                          name);
    }

    if (!via_txt_value(txt, length, "vers_curr", text, k_via_version_text_max)) {
        return via_refuse(log,
                          "%s: Resolve Error: txt record 'vcp_curr' field missing or empty for via device \"%s\"\n",
                          name);
    }
    if (!via_parse_version(text, &current)) {
        return via_refuse(log,
                          "%s: Resolve Error: txt record 'vcp_curr' has invalid data for via device \"%s\"\n",
                          name);
    }

    *instance_id = id;
    *min_version = min;
    *current_version = current;
    return AUD_SUCCESS;
}
