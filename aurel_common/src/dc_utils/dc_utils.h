// Identifiers and names of the Aurel API: domain ids (16 bytes), device,
// process and clock ids (8 bytes) and their text forms; the validity rules
// and bounded copies of device, channel and label names; access-level and
// connection-state names; a default device name; MAC and EUI-64 conversions;
// and a small bit-set type.
//
// Everything here is pure computation on caller buffers.

#ifndef DC_UTILS_H
#define DC_UTILS_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"

// ---------------------------------------------------------------------------
// Ids
// ---------------------------------------------------------------------------

// A 16-byte id. As a domain id all 0xFF bytes mean the ad hoc domain and all
// zero bytes that no domain is known.
typedef struct aurel_id128 {
    uint8_t data[16];
} aurel_id128;
typedef aurel_id128 aurel_domain_id;

// An 8-byte id: device id, process id, clock identity.
typedef struct aurel_id64 {
    uint8_t data[8];
} aurel_id64;
typedef aurel_id64 aurel_device_id;

extern const aurel_id64 k_aurel_id64_zero;
extern const aurel_device_id k_aurel_device_id_zero;

// A process instance: device id and process number.
typedef struct aurel_instance_id {
    aurel_device_id device_id;
    uint16_t process_id;
} aurel_instance_id;

// A software version "major.minor.bugfix".
typedef struct aurel_version {
    uint8_t major;
    uint8_t minor;
    uint16_t bugfix;
} aurel_version;

// Buffer sizes of the text forms, NUL included.
#define DC_DOMAIN_ID_STRING_SIZE 37
#define DC_ID128_HEX_SIZE 33
#define DC_ID64_STRING_SIZE 18
#define DC_ID64_HEX_SIZE 17
#define DC_ID64_HEX_TEXT_SEPARATED_SIZE 20
#define DC_INSTANCE_ID_STRING_SIZE 23
#define DC_MAC_HEX_TEXT_SIZE 13
#define DC_MAC_HEX_TEXT_SEPARATED_SIZE 18

// memcmp over the 16 bytes.
int dc_domain_id_compare(const aurel_domain_id *a, const aurel_domain_id *b);

// Lower-case 8-4-4-4-12 form ("0011aabb-...") into DC_DOMAIN_ID_STRING_SIZE
// bytes; AUD_ERR_INVALIDPARAMETER for null arguments.
aud_error dc_domain_id_to_string(const aurel_domain_id *id, char *buffer);
// The reverse: exactly 36 characters, dashes in place, hex in either case.
// AUD_ERR_INVALIDDATA for any other text (id untouched).
aud_error dc_domain_id_from_string(const char *text, aurel_domain_id *id);

// 32 lower-case hex digits without dashes (DC_ID128_HEX_SIZE bytes), and the
// reverse, which wants exactly 32 digits.
aud_error dc_id128_to_hex(const aurel_id128 *id, char *buffer);
aud_error dc_id128_from_hex(const char *text, aurel_id128 *id);

// 1 for the characters an 8-byte id may show as text: alphanumeric, '_', '-'.
int dc_id_char_is_valid(char c);

// Text form of an 8-byte id into DC_ID64_STRING_SIZE bytes. Trailing zero
// bytes are dropped; when the first byte is not '_' and the others are valid
// id characters the bytes are the text ("abc"); otherwise '_' and two hex
// digits per significant byte ("_5f61"); all zero is "_00". Returns buffer,
// null for null arguments.
char *dc_id64_to_string(const aurel_id64 *id, char *buffer);
// The same; force_hex always picks the '_' form.
char *dc_id64_format(const aurel_id64 *id, char *buffer, int force_hex);

// Modes of dc_id64_from_string_n.
enum {
    // Only the '_' hex form is accepted.
    DC_ID64_PARSE_HEX_ONLY = 0x01,
    // Only plain text is accepted; a leading '_' is an ordinary character.
    DC_ID64_PARSE_TEXT_ONLY = 0x02
};

// The reverse of dc_id64_to_string: '_' and whole hex pairs (at most 8 bytes,
// either case) or up to 8 plain characters. The id is zero-filled first.
// 1 when parsed; 0 for null, empty or too long text or broken hex.
int dc_id64_from_string(const char *text, aurel_id64 *id);
// The same over the first length characters of text, with mode flags.
int dc_id64_from_string_n(const char *text, size_t length, aurel_id64 *id, unsigned int modes);

// 16 lower-case hex digits (DC_ID64_HEX_SIZE bytes).
aud_error dc_id64_to_hex(const aurel_id64 *id, char *buffer);
// Leading white space and an optional "0x" skipped, then 8 hex pairs.
// AUD_ERR_INVALIDDATA when fewer than 8 are read.
aud_error dc_id64_from_hex(const char *text, aurel_id64 *id);

// The 8 bytes as text within size, non-printable bytes as '.'.
char *dc_id64_to_printable(const aurel_id64 *id, char *buffer, size_t size);
// Up to 8 characters of text into field, the rest zero. AUD_ERR_TRUNCATED
// when text is longer.
aud_error dc_id64_from_text(aurel_id64 *field, const char *text);

// "%02x" x 8 ":%d" into DC_INSTANCE_ID_STRING_SIZE bytes.
char *dc_instance_id_to_string(const aurel_instance_id *id, char *buffer);
// 1 only when all nine fields were read (and the number fits 16 bits).
int dc_instance_id_from_string(const char *text, aurel_instance_id *id);

// "%u.%u.%u" into {8, 8, 16} bits. 1 when parsed; otherwise a diagnostic
// line on stdout and 0.
int dc_version_from_string(const char *text, aurel_version *out);

// The one reader of version texts, without diagnostics: up to three
// dot-separated runs of decimal digits from the start of text ("4",
// "4.2", "4.2.1"; a '.' not followed by a digit ends the version, and so
// does anything after the third part). *parts (when given) is set to the
// number of parts read, also when one is out of range. AUD_ERR_INVALIDDATA
// when text (null or not) does not start with a digit, AUD_ERR_RANGE when a
// part exceeds its 8, 8 or 16 bits; otherwise AUD_SUCCESS and out (when
// given) holds the parts, the missing ones 0.
aud_error dc_version_parse(const char *text, aurel_version *out, unsigned int *parts);

// An 8-byte id as 16 hex digits (DC_ID64_HEX_SIZE bytes), or with ':' after
// every second byte ("0011:2233:4455:6677", DC_ID64_HEX_TEXT_SEPARATED_SIZE).
aud_error dc_id64_to_hex_text(const aurel_id64 *id, char *buffer);
aud_error dc_id64_to_hex_text_separated(const aurel_id64 *id, char *buffer);
// 0 when all 8 bytes were read; else AUD_ERR_TRUNCATED (plain form) or
// AUD_ERR_INVALIDDATA (separated form).
aud_error dc_id64_from_hex_text(const char *text, aurel_id64 *id);
aud_error dc_id64_from_hex_text_separated(const char *text, aurel_id64 *id);

// A 6-byte MAC as 12 hex digits (DC_MAC_HEX_TEXT_SIZE bytes), or with ':'
// between bytes (DC_MAC_HEX_TEXT_SEPARATED_SIZE); the parsers answer as the
// id parsers above.
aud_error dc_mac_to_hex_text(const uint8_t *mac, char *buffer);
aud_error dc_mac_to_hex_text_separated(const uint8_t *mac, char *buffer);
aud_error dc_mac_from_hex_text(const char *text, uint8_t *mac);
aud_error dc_mac_from_hex_text_separated(const char *text, uint8_t *mac);

// EUI-64 of a MAC: bytes 0-2, FF, FE, bytes 3-5.
void mac48_to_eui64(uint8_t *eui64, const uint8_t *mac);
// MAC of an EUI-64: bytes 0-2 and 5-7; true when bytes 3-4 are FF FE, that is
// when the EUI-64 was made from a MAC.
bool eui64_to_mac48(uint8_t *mac, const uint8_t *eui64);

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

// Channel and label names have up to 32 characters and live in fields of 33
// bytes with their NUL. Device names keep 31 characters (32 bytes); the
// routing device's device-name field holds 39.
#define DC_NAME_FIELD_SIZE 33
#define DC_DEVICE_NAME_MAX_LENGTH 31
#define DC_DEVICE_NAME_FIELD_SIZE 40

// NULL name: empty field, 0. A '.', '=' or '@': empty field,
// AUD_ERR_INVALIDDATA. Longer than 32 characters: the first 32 kept,
// AUD_ERR_TRUNCATED.
aud_error dc_name_copy(char *field, const char *name);
// 40-byte field: NULL or empty name empties it; longer than 39 characters
// keeps 39 and answers AUD_ERR_TRUNCATED.
aud_error dc_device_name_copy(char *field, const char *name);

// Options of dc_name_copy_opts.
enum {
    // Any character is allowed.
    DC_NAME_COPY_NO_CHECK = 0x01,
    // The field is emptied when the copy fails.
    DC_NAME_COPY_CLEAR_ON_FAILURE = 0x02,
    // A name that is too long is cut (and still answers AUD_ERR_TRUNCATED).
    DC_NAME_COPY_TRUNCATE = 0x04,
    // 40-byte device-name field instead of 33 bytes; no character check.
    DC_NAME_COPY_DEVICE_FIELD = 0x08
};

// Copies name into field with the options above. The field always ends up
// NUL-terminated. AUD_ERR_INVALIDDATA for a forbidden character,
// AUD_ERR_TRUNCATED for a name that is too long (without
// DC_NAME_COPY_TRUNCATE the field is then left alone or emptied).
aud_error dc_name_copy_opts(char *field, const char *name, unsigned int options);

// Stores name in a channel or label name field (DC_NAME_FIELD_SIZE bytes)
// unless it equals the field ignoring case. A NULL or empty name clears a
// non-empty field. 1 when the field changed.
int dc_name_update(char *field, const char *name);

// 1-31 characters, first and last alphanumeric, the others alphanumeric or '-'.
int dc_device_name_is_valid(const char *name);
// 1-32 characters, none of them '=', '@' or '.'.
int dc_channel_name_is_valid(const char *name);

// Same pointer: 1; either NULL: 0; else case-insensitive equality.
int dc_string_equal_nocase(const char *a, const char *b);

// Splits "channel@device" or "channel@device.rest" into name (a
// DC_NAME_FIELD_SIZE field, at most 32 characters) and device (32 bytes, at
// most 31 characters) and returns the text after the '.' (or the end).
// Null when the channel name is empty, too long, starts with '@' or holds a
// '.', or the device name is empty, too long or holds a '@'.
const char *dc_parse_channel_at_device(const char *text, char *name, char *device);

// The host name up to its first unescaped '.' when that is a valid device
// name, else "DovirAvidar". Cut to *size, and *size set to the written length
// + 1. AUD_ERR_INVALIDPARAMETER for a null buffer or size, or a zero size.
aud_error dc_default_device_name(char *buffer, size_t *size);

// 0 "UNDEF", 1 "NO_ACCESS", 2 "READ_ONLY", 3 "READ_WRITE", else "???".
const char *dc_access_policy_to_string(int policy);
// 0 "NONE" ... 6 "ERROR", else "?".
const char *dc_connection_state_to_string(int state);

// ---------------------------------------------------------------------------
// Flag sets
// ---------------------------------------------------------------------------

#define DC_FLAGS_DEFAULT_BYTES 4
#define DC_FLAGS_MAX_BYTES 16

// count bytes of supported bits followed by count bytes of enabled bits.
// bits holds room for the largest set; a count above DC_FLAGS_MAX_BYTES is
// read as DC_FLAGS_MAX_BYTES.
typedef struct dc_flags {
    uint16_t count;
    uint8_t bits[2 * DC_FLAGS_MAX_BYTES];
} dc_flags;

// Four bytes, bits 0-27 supported, nothing enabled.
void dc_flags_init(dc_flags *set);

// Set or clear an enabled bit; only a supported bit below 8 x count changes.
void dc_flags_enable(dc_flags *set, unsigned int bit);
void dc_flags_disable(dc_flags *set, unsigned int bit);
int dc_flags_is_supported(const dc_flags *set, unsigned int bit);
// Enabled requires supported.
int dc_flags_is_enabled(const dc_flags *set, unsigned int bit);

// 1 when the supported-and-enabled bits match over the common length and the
// longer set has none beyond it.
int dc_flags_equal(const dc_flags *a, const dc_flags *b);

// Copies both arrays over the shorter length and zeroes the rest of the
// destination. AUD_ERR_TRUNCATED when the source has set bits beyond the
// destination's length.
aud_error dc_flags_copy(dc_flags *destination, const dc_flags *source);

// Per byte AND / OR of a and b into destination (a byte beyond a set's length
// counts as zero). AUD_ERR_TRUNCATED when the result has set bits beyond the
// destination's length.
aud_error dc_flags_and(dc_flags *destination, const dc_flags *a, const dc_flags *b);
aud_error dc_flags_or(dc_flags *destination, const dc_flags *a, const dc_flags *b);

// Each array as 8 hex digits of a little-endian number (9 bytes each).
// AUD_ERR_TRUNCATED when the set holds more than 4 bytes (the first 4 shown).
aud_error dc_flags_to_hex(const dc_flags *set, char *supported, char *enabled);

// ---------------------------------------------------------------------------
// Id bit sets
// ---------------------------------------------------------------------------

#define DC_ID_SET_BITS 1024
#define DC_ID_SET_COUNT 3

// Three 1024-bit sets after a common count.
typedef struct dc_id_sets {
    uint32_t count;
    uint32_t words[DC_ID_SET_COUNT][DC_ID_SET_BITS / 32];
} dc_id_sets;

// Writes the set bit numbers of set `selector` (0, 1 or 2) into values, at
// most max of them, and returns how many bits are set (0 for another
// selector).
unsigned int dc_id_set_list(const dc_id_sets *sets, unsigned int selector, uint16_t *values,
                            unsigned int max);
// "[" then " %u" per set bit then "]" within size; returns the length the
// whole text needs.
size_t dc_id_set_to_string(const dc_id_sets *sets, unsigned int selector, char *buffer, size_t size);

#endif
