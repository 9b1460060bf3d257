// Small string routines used across the Aurel API: bounded copies and
// appends in the strlcpy manner, tokens and lines, prefixes, hex encoding
// and decoding, number parsing with range checks, and a bounded text buffer.
//
// Everything works on caller memory; nothing here allocates.

#ifndef AUD_TEXT_H
#define AUD_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "aud_error.h"

#define AUD_TEXT_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// ---------------------------------------------------------------------------
// Bounded strings
// ---------------------------------------------------------------------------

// Copies min(strlen(source), size - 1) bytes and a NUL. Returns strlen(source):
// a result of size or more means the copy was cut. With size 0 nothing is
// written. A null source copies as the empty string.
size_t aud_strlcpy(char *destination, const char *source, size_t size);
size_t aud_string_copy(char *destination, const char *source, size_t size);

// Appends source to the string in destination within size bytes. When
// destination holds no NUL within size the result is size and nothing is
// written; otherwise the length the whole result needs.
size_t aud_strlcat(char *destination, const char *source, size_t size);

// Appends each string of the NULL-terminated list in turn within size bytes,
// always NUL-terminated, and returns the total length the full result needs
// (what destination held plus every string). With size 0 only the lengths of
// the strings are added up (destination is not touched and may be null).
// Answers 0 for a null destination or one that already fills size.
size_t aud_strlcat_many(char *destination, size_t size, ...);

// The same as aud_strlcpy / aud_strlcat for wide-character strings; size
// counts characters.
size_t aud_wcslcpy(wchar_t *destination, const wchar_t *source, size_t size);
size_t aud_wcslcat(wchar_t *destination, const wchar_t *source, size_t size);

// vsnprintf at buffer + position with size - position bytes (nothing is
// written when position is at or past size). Returns position plus the
// formatted length, so calls chain; a negative position or a vsnprintf
// failure (negative) is returned unchanged.
int aud_snprintf_at(char *buffer, size_t size, int position, const char *format, ...)
    AUD_TEXT_PRINTF(4, 5);

// ---------------------------------------------------------------------------
// Tokens, lines and prefixes (white space is the isspace set)
// ---------------------------------------------------------------------------

// Skips leading white space and cuts the next token off with a NUL. Returns
// the token (null when only white space is left) and sets *rest (when rest is
// given) to the character after the token's NUL, or to the end of the text.
char *text_next_token(char *text, char **rest);

// Ends the current line at its first CR or LF (a CR LF or LF CR pair is
// consumed as one line end) and returns the start of the next line; null
// when the text holds no line end.
char *text_next_line(char *text);

// First non-space character (pointer; the end for a blank text).
const char *text_skip_space(const char *text);
// Value of the first non-space character; 0 for a blank text.
char text_first_nonspace(const char *text);
// 1 when the text is empty or white space only.
int text_is_blank(const char *text);
// First white-space character, or the end.
const char *text_skip_nonspace(const char *text);

// Length of prefix when text starts with it, else 0 (also for an empty
// prefix).
size_t text_prefix_length(const char *text, const char *prefix);
size_t text_prefix_length_nocase(const char *text, const char *prefix);

// The text after prefix, or null when text does not start with it.
const char *text_skip_prefix(const char *text, const char *prefix);

// Character predicate in the manner of isspace / isdigit.
typedef int (*text_char_predicate)(int c);

// First character for which predicate is false (the end when none).
const char *text_skip_while(const char *text, text_char_predicate predicate);
// Cuts off the trailing run of characters for which predicate is true;
// returns the new length.
size_t text_trim_trailing(char *text, text_char_predicate predicate);

// Lower-cases text in place and returns it.
char *text_to_lower(char *text);

// Index of the entry of the NULL-terminated list equal to text; failing that
// the index of the only entry that starts with text. -2 when several entries
// start with it, -1 when none does (also for an empty list).
int text_find_in_list(const char *text, const char *const *list);
int text_find_in_list_nocase(const char *text, const char *const *list);

// First '.' that is not escaped by a backslash; null when there is none.
const char *text_find_unescaped_dot(const char *text);
// Puts a NUL at that dot and returns the text after it; null (and the text
// unchanged) when there is none.
char *text_cut_at_unescaped_dot(char *text);

// Options of text_copy_token.
enum {
    // A backslash escapes the next character.
    TEXT_TOKEN_ESCAPE = 0x01,
    // Single quotes quote the characters between them.
    TEXT_TOKEN_SINGLE_QUOTES = 0x02,
    // Double quotes quote the characters between them.
    TEXT_TOKEN_DOUBLE_QUOTES = 0x04,
    // Quote and escape characters are dropped instead of copied.
    TEXT_TOKEN_STRIP = 0x08,
    // End modes: without one the token runs to the end of the text.
    // An unquoted, unescaped newline ends the token.
    TEXT_TOKEN_END_NEWLINE = 0x10,
    // Unquoted, unescaped white space ends the token.
    TEXT_TOKEN_END_SPACE = 0x20
};

typedef struct text_token_result {
    // Characters of text read, the character that ended the token excluded.
    size_t consumed;
    // Characters written to the buffer (its NUL excluded).
    size_t length;
} text_token_result;

// Copies one token of text into buffer (size bytes, NUL-terminated when size
// is non-zero). Answers AUD_ERR_INVALIDDATA when a quote is still open or an
// escape pending at the end of the text, AUD_ERR_TRUNCATED when the buffer was
// too small (the copy is cut), AUD_ERR_INVALIDPARAMETER for a null text,
// else AUD_SUCCESS. result is optional.
aud_error text_copy_token(char *buffer, const char *text, size_t size, unsigned int options,
                          text_token_result *result);

// ---------------------------------------------------------------------------
// Hex
// ---------------------------------------------------------------------------

// 0-15 for 0-9, a-f, A-F; -1 otherwise.
int hex_digit_value(int c);
// '0'-'9', 'a'-'f' for the low four bits of nibble.
char hex_digit(unsigned int nibble);

// 2 x count lower-case digits and a NUL into buffer (2 x count + 1 bytes);
// returns count.
size_t hex_encode(const uint8_t *bytes, size_t count, char *buffer);

// As hex_encode with separator after every `every` bytes (never after the
// last byte; every 0 means no separator). buffer must hold the digits, the
// separators and a NUL. Returns count.
size_t hex_encode_grouped(const uint8_t *bytes, size_t count, char *buffer, const char *separator,
                          size_t every);
size_t hex_encode_grouped_char(const uint8_t *bytes, size_t count, char *buffer, char separator,
                               size_t every);

// Decodes digit pairs of text into buffer (size bytes). A non-hex digit stops
// the decoding. When the text ends before the buffer is full, an odd final
// digit fills the high nibble of one more byte and the rest of the buffer is
// zeroed. Returns the number of whole bytes decoded (the half byte of an odd
// final digit is not counted), never more than size.
size_t hex_decode(const char *text, uint8_t *buffer, size_t size);
// The same, skipping white space between digits.
size_t hex_decode_spaced(const char *text, uint8_t *buffer, size_t size);
// The same, skipping any non-hex character between digits.
size_t hex_decode_loose(const char *text, uint8_t *buffer, size_t size);

// Decodes count bytes written as pairs with separator after every `every`
// bytes (every 0 or an empty separator: no separators). Stops at the first
// mismatch and returns the bytes decoded.
size_t hex_decode_grouped(const char *text, uint8_t *buffer, size_t count, const char *separator,
                          size_t every);
// hex_decode_grouped with a separator after every byte.
size_t hex_decode_separated(const char *text, uint8_t *buffer, size_t count,
                            const char *separator);

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

// Parses an unsigned number with strtoul in base (0 picks it from a "0x" or
// "0" prefix). The value is stored even on failure, and *end (when given)
// points after the digits read.
//   - AUD_ERR_NODATA: no digits at all (empty or non-numeric text), or a zero
//     value with errno set;
//   - AUD_ERR_RANGE: a non-zero value that overflowed or lies outside
//     [minimum, maximum];
//   - a zero value that was read is accepted without the range check.
// AUD_ERR_INVALIDPARAMETER for a null text or value.
aud_error text_parse_u32(const char *text, uint32_t *value, char **end, int base,
                         uint32_t maximum, uint32_t minimum);
aud_error text_parse_u16(const char *text, uint16_t *value, char **end, int base,
                         uint16_t maximum, uint16_t minimum);
// The same with strtol.
aud_error text_parse_i32(const char *text, int32_t *value, char **end, int base,
                         int32_t maximum, int32_t minimum);
aud_error text_parse_i16(const char *text, int16_t *value, char **end, int base,
                         int16_t maximum, int16_t minimum);

// ---------------------------------------------------------------------------
// Text buffer
// ---------------------------------------------------------------------------

// A bounded text under construction. length keeps counting past capacity, so
// after a series of appends it is the size the whole text needed; storage
// always holds a NUL-terminated prefix. Appends answer 1 while everything
// written so far fits (length < capacity) and 0 once something was cut.
typedef struct aud_text_buffer {
    char *storage;
    uint32_t capacity;
    uint32_t length;
} aud_text_buffer;

// Starts an empty text in storage (capacity bytes).
void aud_text_buffer_init(aud_text_buffer *buffer, char *storage, uint32_t capacity);

int aud_text_buffer_append(aud_text_buffer *buffer, const char *string);
// Appends each string of the NULL-terminated list.
int aud_text_buffer_append_list(aud_text_buffer *buffer, ...);
// A vsnprintf failure answers 0 and changes nothing.
int aud_text_buffer_printf(aud_text_buffer *buffer, const char *format, ...) AUD_TEXT_PRINTF(2, 3);

enum aud_hex_dump_prefix {
    AUD_HEX_DUMP_PREFIX_NONE = 0,
    // "0x" once at the start.
    AUD_HEX_DUMP_PREFIX_ONCE = 1,
    // "0x" at the start of every line.
    AUD_HEX_DUMP_PREFIX_LINE = 2,
    // "0x" at the start of every group.
    AUD_HEX_DUMP_PREFIX_GROUP = 3
};

typedef struct aud_hex_dump_options {
    uint32_t prefix_mode;
    // Non-zero: digits "0123456789ABCDEF".
    uint32_t upper_case;
    // Bytes per group; 0: no grouping.
    uint32_t group_size;
    const char *group_separator;
    // Bytes per line; 0: one line.
    uint32_t line_size;
    const char *line_separator;
} aud_hex_dump_options;

// Appends count bytes as hex. Without options: plain lower-case digits. With
// options: lines of line_size bytes made of groups of group_size bytes, the
// group separator between groups of a line, the line separator between lines
// and "0x" placed by the prefix mode (no grouping and one line: the plain
// form with a single optional "0x"). The length grows by the whole dump.
int aud_text_buffer_hex_dump(aud_text_buffer *buffer, const uint8_t *bytes, size_t count,
                             const aud_hex_dump_options *options);

#endif
