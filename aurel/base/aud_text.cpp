/*
 * Provides the base layer's text helpers: bounded string copies and concatenation, in-place
 * tokenising and line splitting, prefix and list matching, quote- and escape-aware token copying,
 * hex encoding and decoding, range-checked number parsing, and an append-only text buffer. The
 * bounded copies return the full length they wanted rather than what they wrote, so a result at or
 * above the size tells the caller the output was cut. The text buffer builds on that rule: its
 * length may run past its capacity, and it counts as fitting only while length < capacity. The
 * token and line splitters write NULs into the caller's text, so they need writable strings. All
 * number parsers share one result rule that tells apart missing digits, overflow and out-of-range
 * values.
 */
#include "aud_text.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// ---------------------------------------------------------------------------
// Bounded strings
// ---------------------------------------------------------------------------

size_t aud_strlcpy(char *destination, const char *source, size_t size)
{
    // A null source copies as empty. The result is the source's full length, not the count copied:
    // "hello" with size 4 writes "hel" and returns 5, so a result at or above size means the text
    // was cut. With size 0 or a null destination nothing is written, which makes the call a length
    // query.
    if (!source) {
        source = "";
    }
    size_t length = strlen(source);
    if (size == 0 || !destination) {
        return length;
    }
    size_t copied = length < size - 1 ? length : size - 1;
    memcpy(destination, source, copied);
    destination[copied] = '\0';
    return length;
}

// Has the same contract as aud_strlcpy under another name.
size_t aud_string_copy(char *destination, const char *source, size_t size)
{
    return aud_strlcpy(destination, source, size);
}

size_t aud_strlcat(char *destination, const char *source, size_t size)
{
    if (!destination) {
        return 0;
    }
    // strnlen stops at size, so a destination with no NUL in its first size bytes returns size and
    // nothing is written. Otherwise the result is the existing length plus the source length: "ab"
    // in size 4 plus "cde" holds "abc" and returns 5.
    size_t length = strnlen(destination, size);
    if (length == size) {
        return size;
    }
    return length + aud_strlcpy(destination + length, source, size - length);
}

// The argument list must end with a null pointer, since the loops stop only there. With size 0
// this only measures, returning the sum of the strings' lengths without looking at destination.
// Otherwise the total starts at destination's current length.
static size_t aud_strlcat_list(char *destination, size_t size, va_list strings)
{
    size_t total = 0;
    if (size == 0) {
        for (const char *s = va_arg(strings, const char *); s; s = va_arg(strings, const char *)) {
            total += strlen(s);
        }
        return total;
    }
    if (!destination) {
        return 0;
    }
    total = strnlen(destination, size);
    if (total == size) {
        return 0;
    }
    for (const char *s = va_arg(strings, const char *); s; s = va_arg(strings, const char *)) {
        // Once total reaches size, nothing more is copied but lengths are still added, so the
        // result is the length the whole text would have.
        if (total < size) {
            aud_strlcpy(destination + total, s, size - total);
        }
        total += strlen(s);
    }
    return total;
}

size_t aud_strlcat_many(char *destination, size_t size, ...)
{
    va_list strings;
    va_start(strings, size);
    size_t total = aud_strlcat_list(destination, size, strings);
    va_end(strings);
    return total;
}

// Wide-character twin of aud_strlcpy; sizes and lengths count wchar_t units, not bytes.
size_t aud_wcslcpy(wchar_t *destination, const wchar_t *source, size_t size)
{
    if (!source) {
        source = L"";
    }
    size_t length = wcslen(source);
    if (size == 0 || !destination) {
        return length;
    }
    size_t copied = length < size - 1 ? length : size - 1;
    wmemcpy(destination, source, copied);
    destination[copied] = L'\0';
    return length;
}

size_t aud_wcslcat(wchar_t *destination, const wchar_t *source, size_t size)
{
    if (!destination) {
        return 0;
    }
    size_t length = wcsnlen(destination, size);
    if (length == size) {
        return size;
    }
    return length + aud_wcslcpy(destination + length, source, size - length);
}

// Lets printf calls be chained, each returning the position where the next should write. A
// negative position, left by an earlier failure, passes through unchanged. At or past size nothing
// is written and the text is only measured. For example, size 10, position 6 and "%d" of 12345
// write "123" and return 11.
int aud_snprintf_at(char *buffer, size_t size, int position, const char *format, ...)
{
    if (position < 0) {
        return position;
    }
    size_t at = (size_t)position;
    va_list args;
    va_start(args, format);
    int written = at < size ? vsnprintf(buffer + at, size - at, format, args)
                            : vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (written < 0) {
        return written;
    }
    return position + written;
}

// ---------------------------------------------------------------------------
// Tokens, lines and prefixes
// ---------------------------------------------------------------------------

static bool text_is_space(char c)
{
    return isspace((unsigned char)c) != 0;
}

// Splits off the next whitespace-separated word in place: leading space is skipped, the word's end
// becomes a NUL, and *rest points just past it for the next call. For example, "  ab cd" returns
// "ab" with rest at "cd". When only space remains it returns null, with *rest at the string's end.
char *text_next_token(char *text, char **rest)
{
    if (!text) {
        return nullptr;
    }
    while (text_is_space(*text)) {
        text++;
    }
    if (*text == '\0') {
        if (rest) {
            *rest = text;
        }
        return nullptr;
    }
    char *end = text;
    while (*end && !text_is_space(*end)) {
        end++;
    }
    // A NUL is written only when the word ended on a space. At the string's end, end stays on the
    // terminator, so the next call returns null.
    if (*end) {
        *end++ = '\0';
    }
    if (rest) {
        *rest = end;
    }
    return text;
}

// Ends the first line in place and returns where the next line starts. A two-character break
// counts as one only when its characters differ, "\r\n" or "\n\r", so "\n\n" also yields an empty
// line. With no line break at all it returns null, and the text stays whole as the last line.
char *text_next_line(char *text)
{
    if (!text) {
        return nullptr;
    }
    char *end = strpbrk(text, "\r\n");
    if (!end) {
        return nullptr;
    }
    char first = *end;
    *end++ = '\0';
    if ((first == '\r' && *end == '\n') || (first == '\n' && *end == '\r')) {
        *end++ = '\0';
    }
    return end;
}

const char *text_skip_space(const char *text)
{
    // text must not be null; it is read at once, as in the other skip and blank helpers.
    while (text_is_space(*text)) {
        text++;
    }
    return text;
}

char text_first_nonspace(const char *text)
{
    return *text_skip_space(text);
}

int text_is_blank(const char *text)
{
    return text_first_nonspace(text) == '\0';
}

const char *text_skip_nonspace(const char *text)
{
    while (*text && !text_is_space(*text)) {
        text++;
    }
    return text;
}

// Returns the prefix's length when text starts with it, otherwise 0. An empty prefix therefore
// also gives 0 and cannot be told apart from no match.
size_t text_prefix_length(const char *text, const char *prefix)
{
    size_t length = strlen(prefix);
    return strncmp(text, prefix, length) == 0 ? length : 0;
}

size_t text_prefix_length_nocase(const char *text, const char *prefix)
{
    size_t length = strlen(prefix);
    return strncasecmp(text, prefix, length) == 0 ? length : 0;
}

// Unlike the length variants, this tells the cases apart: null for no match, and text itself for
// an empty prefix.
const char *text_skip_prefix(const char *text, const char *prefix)
{
    size_t length = strlen(prefix);
    return strncmp(text, prefix, length) == 0 ? text + length : nullptr;
}

const char *text_skip_while(const char *text, text_char_predicate predicate)
{
    // The predicate gets each character as an unsigned char, as the ctype functions expect, and
    // the NUL stops the walk whatever the predicate says.
    while (*text && predicate((unsigned char)*text)) {
        text++;
    }
    return text;
}

size_t text_trim_trailing(char *text, text_char_predicate predicate)
{
    // Trims in place and returns the new length; a string made only of matching characters ends
    // empty with 0.
    size_t length = strlen(text);
    while (length > 0 && predicate((unsigned char)text[length - 1])) {
        text[--length] = '\0';
    }
    return length;
}

char *text_to_lower(char *text)
{
    for (char *c = text; *c; c++) {
        *c = (char)tolower((unsigned char)*c);
    }
    return text;
}

typedef int (*text_compare_n)(const char *, const char *, size_t);

// Matches text against a null-terminated list, either as a whole entry or as a prefix of entries.
// It returns the index of an exact match, else the index of a single prefix match, -1 for none or
// null arguments, and -2 when several entries start with text. For example, with {"start","stop"},
// "sta" gives 0, "st" gives -2 and "go" gives -1. An empty text is a prefix of every entry.
static int text_find_in_list_with(const char *text, const char *const *list, text_compare_n compare)
{
    if (!text || !list) {
        return -1;
    }
    size_t length = strlen(text);
    int found = -1;
    for (int i = 0; list[i]; i++) {
        if (compare(list[i], text, length) != 0) {
            continue;
        }
        if (list[i][length] == '\0') {
            return i;
        }
        // Several partial matches are ambiguous, but an exact match further
        // down the list still wins.
        found = found == -1 ? i : -2;
    }
    return found;
}

int text_find_in_list(const char *text, const char *const *list)
{
    return text_find_in_list_with(text, list, strncmp);
}

int text_find_in_list_nocase(const char *text, const char *const *list)
{
    return text_find_in_list_with(text, list, strncasecmp);
}

// A backslash escapes the next character, so in a\.b.c the second dot is found. A lone backslash
// at the end stops the search.
const char *text_find_unescaped_dot(const char *text)
{
    for (const char *c = text; *c; c++) {
        if (*c == '\\') {
            if (c[1] == '\0') {
                break;
            }
            c++;
        } else if (*c == '.') {
            return c;
        }
    }
    return nullptr;
}

// Splits in place at the first unescaped dot: the dot becomes a NUL, text keeps the part before
// it, and the return points at the rest. With no such dot it returns null and changes nothing.
char *text_cut_at_unescaped_dot(char *text)
{
    char *dot = (char *)text_find_unescaped_dot(text);
    if (!dot) {
        return nullptr;
    }
    *dot = '\0';
    return dot + 1;
}

// Copies one token using a small state machine. With TEXT_TOKEN_ESCAPE, a backslash escapes the
// next character. An enabled quote character opens a quoted run that only the same character
// closes, and inside single quotes a backslash is literal. Outside quotes, an enabled newline or
// space ends the token. With TEXT_TOKEN_STRIP the quote and escape characters are dropped rather
// than copied.
aud_error text_copy_token(char *buffer, const char *text, size_t size, unsigned int options,
                          text_token_result *result)
{
    // A null buffer is allowed only with size 0. Nothing is copied then, and result->length stays
    // 0, but result->consumed still shows where the token ends.
    if (!text || (!buffer && size > 0)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    bool strip = (options & TEXT_TOKEN_STRIP) != 0;
    char quote = '\0';
    bool escaped = false;
    bool truncated = false;
    size_t written = 0;
    size_t at = 0;
    for (; text[at]; at++) {
        char c = text[at];
        bool markup = false;
        if (escaped) {
            escaped = false;
        } else if (quote) {
            if (c == quote) {
                quote = '\0';
                markup = true;
            } else if (c == '\\' && (options & TEXT_TOKEN_ESCAPE) && quote == '"') {
                escaped = true;
                markup = true;
            }
        } else if (c == '\\' && (options & TEXT_TOKEN_ESCAPE)) {
            escaped = true;
            markup = true;
        } else if ((c == '\'' && (options & TEXT_TOKEN_SINGLE_QUOTES)) ||
                   (c == '"' && (options & TEXT_TOKEN_DOUBLE_QUOTES))) {
            quote = c;
            markup = true;
        } else if ((options & TEXT_TOKEN_END_NEWLINE) && (c == '\n' || c == '\r')) {
            break;
        } else if ((options & TEXT_TOKEN_END_SPACE) && text_is_space(c)) {
            break;
        }
        if (markup && strip) {
            continue;
        }
        // One byte is kept back for the NUL. Characters beyond the room are dropped but still
        // consumed, so consumed always reaches the token's end. For example, "abcdef" with size 4
        // stores "abc", gives length 3 and consumed 6, and returns AUD_ERR_TRUNCATED.
        if (written + 1 < size) {
            buffer[written++] = c;
        } else {
            truncated = true;
        }
    }
    if (size > 0) {
        buffer[written] = '\0';
    }
    if (result) {
        result->consumed = at;
        result->length = written;
    }
    // An open quote or a trailing escape gives AUD_ERR_INVALIDDATA ahead of truncation; the buffer
    // and result are filled all the same.
    if (quote || escaped) {
        return AUD_ERR_INVALIDDATA;
    }
    return truncated ? AUD_ERR_TRUNCATED : AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Hex
// ---------------------------------------------------------------------------

static const char k_hex_lower[] = "0123456789abcdef";
static const char k_hex_upper[] = "0123456789ABCDEF";

// Accepts both letter cases. The -1 for any other character is how the decoders find where the hex
// digits end.
int hex_digit_value(int c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Only the low four bits count, so hex_digit(0xAB) is 'b'; callers pass the byte shifted right by
// 4 for the high digit.
char hex_digit(unsigned int nibble)
{
    return k_hex_lower[nibble & 0x0F];
}

// Writes two lowercase digits per byte plus a NUL, so buffer needs 2 * count + 1 bytes. The return
// is count, the number of bytes encoded, not characters written.
size_t hex_encode(const uint8_t *bytes, size_t count, char *buffer)
{
    return hex_encode_grouped(bytes, count, buffer, nullptr, 0);
}

// A separator goes before each group of every bytes except the first, never at either end; every 0
// gives plain digits. For example, bytes 01 02 03 04 with ":" every 2 give "0102:0304". buffer
// needs room for the 2 * count digits, the separators and the NUL.
size_t hex_encode_grouped(const uint8_t *bytes, size_t count, char *buffer, const char *separator,
                          size_t every)
{
    size_t separator_length = separator ? strlen(separator) : 0;
    char *out = buffer;
    for (size_t i = 0; i < count; i++) {
        if (i > 0 && every > 0 && i % every == 0) {
            memcpy(out, separator, separator_length);
            out += separator_length;
        }
        *out++ = hex_digit(bytes[i] >> 4);
        *out++ = hex_digit(bytes[i]);
    }
    *out = '\0';
    return count;
}

size_t hex_encode_grouped_char(const uint8_t *bytes, size_t count, char *buffer, char separator,
                               size_t every)
{
    // Wraps the one character as a string, so a NUL separator adds nothing.
    char text[2] = {separator, '\0'};
    return hex_encode_grouped(bytes, count, buffer, text, every);
}

// Sets how far the digit reader may step past non-hex characters: not at all, over whitespace
// only, or over anything.
enum hex_skip_mode { HEX_SKIP_NOTHING, HEX_SKIP_SPACE, HEX_SKIP_NON_HEX };

// Next hex digit of *text, stepping over what the mode allows; -1 at the end
// of the text or at a character that stops the decoding (left unread).
static int hex_next_digit(const char **text, hex_skip_mode skip)
{
    const char *c = *text;
    for (; *c; c++) {
        int value = hex_digit_value((unsigned char)*c);
        if (value >= 0) {
            *text = c + 1;
            return value;
        }
        // The character that stops reading is left at *text, so hex_decode_with can tell the end
        // of the text from a stray character.
        if (skip == HEX_SKIP_NOTHING || (skip == HEX_SKIP_SPACE && !text_is_space(*c))) {
            break;
        }
    }
    *text = c;
    return -1;
}

// Decodes digit pairs into at most size bytes and returns how many whole bytes were filled.
// Zero-filling happens only when the whole text was read, so decoding that stops at a stray
// character leaves the rest of buffer as it was.
static size_t hex_decode_with(const char *text, uint8_t *buffer, size_t size, hex_skip_mode skip)
{
    if (!text || !buffer) {
        return 0;
    }
    size_t decoded = 0;
    while (decoded < size) {
        int high = hex_next_digit(&text, skip);
        if (high < 0) {
            break;
        }
        int low = hex_next_digit(&text, skip);
        if (low < 0) {
            // An odd final digit still lands in the high nibble of the next
            // byte, but half a byte is not counted as decoded: a caller
            // checking for a whole id must not take 15 digits for 16.
            if (*text == '\0') {
                buffer[decoded] = (uint8_t)(high << 4);
                memset(buffer + decoded + 1, 0, size - decoded - 1);
            }
            return decoded;
        }
        buffer[decoded++] = (uint8_t)((high << 4) | low);
    }
    if (decoded < size && *text == '\0') {
        // The text ended before the buffer was full: leave no stale bytes
        // behind the decoded ones.
        memset(buffer + decoded, 0, size - decoded);
    }
    return decoded;
}

size_t hex_decode(const char *text, uint8_t *buffer, size_t size)
{
    return hex_decode_with(text, buffer, size, HEX_SKIP_NOTHING);
}

size_t hex_decode_spaced(const char *text, uint8_t *buffer, size_t size)
{
    return hex_decode_with(text, buffer, size, HEX_SKIP_SPACE);
}

size_t hex_decode_loose(const char *text, uint8_t *buffer, size_t size)
{
    return hex_decode_with(text, buffer, size, HEX_SKIP_NON_HEX);
}

// Unlike the other decoders, this needs digits in adjacent pairs and the separator exactly at each
// group boundary. The first mismatch ends decoding, with no zero fill. For example, with ":" every
// 2, "0102:0304" gives 4 and "0102-0304" gives 2.
size_t hex_decode_grouped(const char *text, uint8_t *buffer, size_t count, const char *separator,
                          size_t every)
{
    if (!text || !buffer) {
        return 0;
    }
    size_t separator_length = separator ? strlen(separator) : 0;
    // An empty or missing separator turns the boundary check off, and the text is read as one
    // unbroken run.
    if (separator_length == 0) {
        every = 0;
    }
    size_t decoded = 0;
    while (decoded < count) {
        if (decoded > 0 && every > 0 && decoded % every == 0) {
            if (strncmp(text, separator, separator_length) != 0) {
                break;
            }
            text += separator_length;
        }
        int high = hex_digit_value((unsigned char)text[0]);
        // The low digit is read only when the high one is valid, so text[1] is never read past a
        // terminating NUL.
        int low = high < 0 ? -1 : hex_digit_value((unsigned char)text[1]);
        if (low < 0) {
            break;
        }
        buffer[decoded++] = (uint8_t)((high << 4) | low);
        text += 2;
    }
    return decoded;
}

size_t hex_decode_separated(const char *text, uint8_t *buffer, size_t count,
                            const char *separator)
{
    // A separator between every byte, as in "01:02:03" with ":".
    return hex_decode_grouped(text, buffer, count, separator, 1);
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

// Shared rule of the parsers: a text without digits is never a zero.
static aud_error text_parse_result(bool read, bool overflow, bool zero, bool in_range)
{
    // No digits gives AUD_ERR_NODATA. A zero value succeeds without the range check unless errno
    // was set, for example by strtoull rejecting the base. Any other value gives AUD_ERR_RANGE on
    // overflow or outside minimum..maximum.
    if (!read) {
        return AUD_ERR_NODATA;
    }
    if (zero) {
        return overflow ? AUD_ERR_NODATA : AUD_SUCCESS;
    }
    return overflow || !in_range ? AUD_ERR_RANGE : AUD_SUCCESS;
}

static aud_error text_parse_unsigned(const char *text, uint32_t *value, char **end, int base,
                                     uint32_t maximum, uint32_t minimum)
{
    // base goes straight to strtoull, so base 0 accepts a 0x prefix and leading-zero octal.
    char *stop = nullptr;
    errno = 0;
    // Read at 64 bits whatever the width of long: with a 32-bit long "-1"
    // would come back as 4294967295, a valid 32-bit value.
    unsigned long long parsed = strtoull(text, &stop, base);
    const char *sign = text;
    while (isspace((unsigned char)*sign)) {
        sign++;
    }
    // strtoull negates a text that starts with '-'; no negative number is
    // a valid unsigned one, nor is a value above 32 bits.
    bool negative = *sign == '-' && parsed != 0;
    bool overflow = errno != 0 || negative || parsed > UINT32_MAX;
    // strtoull leaves stop at text when it finds no digits, so "", "  " and "x" all leave read
    // false.
    bool read = stop != text;
    if (end) {
        *end = stop;
    }
    // An overflow stores the largest value rather than whatever the low 32
    // bits happen to be.
    *value = overflow ? UINT32_MAX : (uint32_t)parsed;
    return text_parse_result(read, overflow, parsed == 0,
                             *value >= minimum && *value <= maximum);
}

aud_error text_parse_u32(const char *text, uint32_t *value, char **end, int base,
                         uint32_t maximum, uint32_t minimum)
{
    if (!text || !value) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return text_parse_unsigned(text, value, end, base, maximum, minimum);
}

aud_error text_parse_u16(const char *text, uint16_t *value, char **end, int base,
                         uint16_t maximum, uint16_t minimum)
{
    if (!text || !value) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    uint32_t wide = 0;
    // The range test runs on the 32-bit value against the 16-bit limits, so 70000 with maximum
    // 65535 gives AUD_ERR_RANGE. The narrowed value is stored whatever the result.
    aud_error result = text_parse_unsigned(text, &wide, end, base, maximum, minimum);
    *value = (uint16_t)wide;
    return result;
}

static aud_error text_parse_signed(const char *text, int32_t *value, char **end, int base,
                                   int32_t maximum, int32_t minimum)
{
    char *stop = nullptr;
    errno = 0;
    // strtol reads at the width of long, clamping with errno set beyond it; with a 64-bit long the
    // explicit INT32 bounds catch the rest. For example, "3000000000" gives INT32_MAX and
    // AUD_ERR_RANGE.
    long parsed = strtol(text, &stop, base);
    bool overflow = errno != 0 || parsed > INT32_MAX || parsed < INT32_MIN;
    bool read = stop != text;
    if (end) {
        *end = stop;
    }
    // An overflow stores the nearest limit, as strtol does with a 32-bit long.
    *value = parsed > INT32_MAX ? INT32_MAX : parsed < INT32_MIN ? INT32_MIN : (int32_t)parsed;
    return text_parse_result(read, overflow, parsed == 0,
                             *value >= minimum && *value <= maximum);
}

aud_error text_parse_i32(const char *text, int32_t *value, char **end, int base,
                         int32_t maximum, int32_t minimum)
{
    if (!text || !value) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return text_parse_signed(text, value, end, base, maximum, minimum);
}

aud_error text_parse_i16(const char *text, int16_t *value, char **end, int base,
                         int16_t maximum, int16_t minimum)
{
    if (!text || !value) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    int32_t wide = 0;
    // The range check runs on the 32-bit value against the 16-bit limits before narrowing, as in
    // text_parse_u16.
    aud_error result = text_parse_signed(text, &wide, end, base, maximum, minimum);
    *value = (int16_t)wide;
    return result;
}

// ---------------------------------------------------------------------------
// Text buffer
// ---------------------------------------------------------------------------

void aud_text_buffer_init(aud_text_buffer *buffer, char *storage, uint32_t capacity)
{
    buffer->storage = storage;
    // A null storage forces capacity 0, so every later append only measures.
    buffer->capacity = storage ? capacity : 0;
    buffer->length = 0;
    if (buffer->capacity > 0) {
        storage[0] = '\0';
    }
}

static int aud_text_buffer_fits(const aud_text_buffer *buffer)
{
    // The text is whole only while length < capacity. length may grow past capacity to record how
    // much room the full text needed.
    return buffer->length < buffer->capacity;
}

// Room left for characters and their NUL; 0 once the buffer is full.
static size_t aud_text_buffer_room(const aud_text_buffer *buffer)
{
    return aud_text_buffer_fits(buffer) ? buffer->capacity - buffer->length : 0;
}

static char *aud_text_buffer_end(const aud_text_buffer *buffer)
{
    return aud_text_buffer_fits(buffer) ? buffer->storage + buffer->length : nullptr;
}

static void aud_text_buffer_grow(aud_text_buffer *buffer, size_t added)
{
    // The length saturates rather than wrap round to a value that would
    // claim the text fits again.
    uint64_t length = (uint64_t)buffer->length + added;
    // For example, length 4294967290 plus 10 stays at 4294967295.
    buffer->length = length > UINT32_MAX ? UINT32_MAX : (uint32_t)length;
}

int aud_text_buffer_append(aud_text_buffer *buffer, const char *string)
{
    if (!string) {
        string = "";
    }
    // The result is 1 while everything appended so far fits and 0 once anything was cut; length +
    // 1 then gives the capacity needed. For example, with capacity 8, "abc" then "defghij" stores
    // "abcdefg", length becomes 10 and the call returns 0; a capacity of 11 would have held it.
    size_t added = aud_text_buffer_fits(buffer)
                       ? aud_strlcpy(aud_text_buffer_end(buffer), string, aud_text_buffer_room(buffer))
                       : strlen(string);
    aud_text_buffer_grow(buffer, added);
    return aud_text_buffer_fits(buffer);
}

int aud_text_buffer_append_list(aud_text_buffer *buffer, ...)
{
    va_list strings;
    va_start(strings, buffer);
    // The remaining room starts at the buffer's NUL, so the combined length
    // counts only the appended strings.
    size_t added = aud_strlcat_list(aud_text_buffer_end(buffer), aud_text_buffer_room(buffer), strings);
    va_end(strings);
    aud_text_buffer_grow(buffer, added);
    return aud_text_buffer_fits(buffer);
}

int aud_text_buffer_printf(aud_text_buffer *buffer, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // In a full buffer vsnprintf only measures, so length still counts the whole formatted text.
    int written = aud_text_buffer_fits(buffer)
                      ? vsnprintf(aud_text_buffer_end(buffer), aud_text_buffer_room(buffer), format, args)
                      : vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (written < 0) {
        // vsnprintf may have written part of the text before it failed; the
        // stored text must still end where the length says.
        if (aud_text_buffer_fits(buffer)) {
            buffer->storage[buffer->length] = '\0';
        }
        return 0;
    }
    aud_text_buffer_grow(buffer, (size_t)written);
    return aud_text_buffer_fits(buffer);
}

// Writes one character at the current length when it still fits with a NUL
// behind it; the length counts it either way.
static void aud_text_buffer_put(aud_text_buffer *buffer, char c)
{
    // capacity - 1 keeps a byte for the NUL, and the capacity > 0 test stops that subtraction from
    // wrapping round.
    if (buffer->capacity > 0 && buffer->length < buffer->capacity - 1) {
        buffer->storage[buffer->length] = c;
        buffer->storage[buffer->length + 1] = '\0';
    }
    aud_text_buffer_grow(buffer, 1);
}

static void aud_text_buffer_put_string(aud_text_buffer *buffer, const char *string)
{
    for (const char *c = string; c && *c; c++) {
        aud_text_buffer_put(buffer, *c);
    }
}

int aud_text_buffer_hex_dump(aud_text_buffer *buffer, const uint8_t *bytes, size_t count,
                             const aud_hex_dump_options *options)
{
    // Appends each byte as two hex digits, one character at a time, so a full buffer still counts
    // the length. Null options give one plain run of lowercase digits, and null bytes append
    // nothing. For example, with line_size 8 and group_size 4, byte 4 is preceded by
    // group_separator and byte 8 by line_separator.
    static const aud_hex_dump_options k_plain = {AUD_HEX_DUMP_PREFIX_NONE, 0, 0, nullptr, 0, nullptr};
    const aud_hex_dump_options *o = options ? options : &k_plain;
    const char *digits = o->upper_case ? k_hex_upper : k_hex_lower;
    if (!bytes) {
        count = 0;
    }
    for (size_t i = 0; i < count; i++) {
        // A line_size of 0 makes the whole dump one line.
        size_t in_line = o->line_size ? i % o->line_size : i;
        bool line_start = in_line == 0;
        // A line start is also a group start, so group prefixes appear there too, while only the
        // line separator is written.
        bool group_start = line_start || (o->group_size && in_line % o->group_size == 0);
        if (line_start && i > 0) {
            aud_text_buffer_put_string(buffer, o->line_separator);
        } else if (group_start && !line_start) {
            aud_text_buffer_put_string(buffer, o->group_separator);
        }
        bool prefix = false;
        // ONCE puts 0x before byte 0 only, LINE before each line and GROUP before each group;
        // PREFIX_NONE and any other value add none.
        switch (o->prefix_mode) {
        case AUD_HEX_DUMP_PREFIX_ONCE:
            prefix = i == 0;
            break;
        case AUD_HEX_DUMP_PREFIX_LINE:
            prefix = line_start;
            break;
        case AUD_HEX_DUMP_PREFIX_GROUP:
            prefix = group_start;
            break;
        default:
            break;
        }
        if (prefix) {
            aud_text_buffer_put_string(buffer, "0x");
        }
        aud_text_buffer_put(buffer, digits[bytes[i] >> 4]);
        aud_text_buffer_put(buffer, digits[bytes[i] & 0x0F]);
    }
    return aud_text_buffer_fits(buffer);
}
