// DNS-SD TXT records (RFC 6763) and the TXT parsers of Aurel adverts.
//
// TXT rdata is a sequence of {length byte, that many bytes}. Strings written
// here are key=value or a bare key, and the writers end the rdata with one
// zero length byte; the readers stop at the first zero length byte.
//
// A txt_entry holds one key=value pair: the key, a NUL, then the value, in
// 256 bytes. Keys set through this library are lower-cased printable text
// without '='; the key=value form of an entry is at most 255 bytes. Entries
// filled by the readers keep the key as received and NUL-terminate the value.
//
// The advert parsers turn the TXT record of a conmon device, a media (ARCP)
// device and a via device into fixed records. Nothing here allocates, and no
// parser reads past the rdata it is given.

#ifndef TXT_RECORD_H
#define TXT_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "dc_utils.h"

struct aud_env;

// Results of the TXT library (the advert parsers answer aud_error codes).
enum txt_result {
    TXT_OK = 0,
    TXT_ERR_TOO_LONG = -1,      // too long, or no room
    TXT_ERR_BAD_ARGUMENT = -2,  // null, empty key where one is needed, bad key character, unknown base
    TXT_ERR_MALFORMED = -3,     // a length byte running past the end of the rdata
    TXT_ERR_NO_KEY = -4         // the entry has no key
};

// Longest TXT string, and the size of an entry's text.
#define TXT_STRING_MAX 255
#define TXT_ENTRY_TEXT_SIZE 256
// Largest value offset txt_entry_set_int accepts: room for the longest
// number it prints.
#define TXT_ENTRY_INT_OFFSET_MAX 234
#define TXT_ENTRY_INT_TEXT_SIZE 21

typedef struct txt_entry {
    char text[TXT_ENTRY_TEXT_SIZE];  // key, NUL, value
    uint16_t value_offset;           // 0: no value (key only)
    uint16_t value_length;
} txt_entry;

// A walk over rdata. Only txt_cursor_write writes, so it needs a cursor
// over writable memory.
typedef struct txt_cursor {
    uint8_t *start;
    uint32_t position;
    uint32_t length;
    uint32_t remaining;
} txt_cursor;

// ---- Entries ----

// Sets key (lower-cased) and value (null: none; value_length 0: empty). A
// null or empty key clears the entry. On failure the entry is unchanged.
int txt_entry_set(txt_entry *entry, const char *key, const void *value, size_t value_length);
int txt_entry_set_string(txt_entry *entry, const char *key, const char *value);
// Replaces the value of an entry that has a key (null removes it).
int txt_entry_set_value(txt_entry *entry, const void *value, size_t length);
int txt_entry_set_value_string(txt_entry *entry, const char *value);
// The value as "%ld" (base 10) or "0x%lx" (base 16).
int txt_entry_set_int(txt_entry *entry, long value, int base);
int txt_entry_set_key_int(txt_entry *entry, const char *key, long value, int base);

const char *txt_entry_get_key(const txt_entry *entry);
// The value and its length; null when the entry has no value.
const char *txt_entry_get_value(const txt_entry *entry, size_t *length);
size_t txt_entry_get_value_length(const txt_entry *entry);
// strtol of the value with base 0; 0 without a value.
long txt_entry_get_long(const txt_entry *entry);
// Length of the entry's key=value form.
size_t txt_entry_get_length(const txt_entry *entry);

// ---- Writers ----

// The key=value form without a length byte; answers its length.
int txt_entry_write(const txt_entry *entry, void *buffer, size_t size);
// The same followed by a NUL.
int txt_entry_to_string(const txt_entry *entry, char *buffer, size_t size);
// Rdata of the entries ended by a zero byte; answers its total length. An
// entry that fails ends the rdata (with a zero byte) and its error is
// returned.
int txt_entries_write(const txt_entry *entries, size_t count, void *buffer, size_t size);
// 1 + the sum of (entry length + 1): the size txt_entries_write needs.
size_t txt_entries_get_size(const txt_entry *entries, size_t count);
void txt_cursor_init(txt_cursor *cursor, const void *data, size_t length);
// Appends one length-prefixed entry at the cursor; answers the bytes written.
int txt_cursor_write(txt_cursor *cursor, const txt_entry *entry);
// Rdata of plain strings (at most 255 bytes each); null and empty strings
// are skipped, since an empty string would end the record for readers.
// Answers the total length with the final zero byte, -1 when a string does
// not fit (the rdata then ends before it). A null array writes one zero byte
// and answers 0.
int txt_build_from_strings(const char *const *strings, size_t count, void *buffer, size_t size);

// ---- Readers ----

// The next string into entry, split at its first '='; answers its length,
// 0 at the end (no bytes left or a zero length byte), TXT_ERR_MALFORMED for
// a string running past the end.
int txt_cursor_next(txt_cursor *cursor, txt_entry *entry);
// Every string of the rdata (zero length bytes skipped); answers the number
// of entries, TXT_ERR_MALFORMED on overrun, TXT_ERR_TOO_LONG for more than
// maximum strings.
int txt_parse_entries(txt_entry *entries, size_t maximum, const void *rdata, size_t length);
// Number of non-empty strings; TXT_ERR_MALFORMED on overrun.
int txt_count_entries(const void *rdata, size_t length);
// One length-prefixed item at *position; AUD_ERR_TRUNCATED when it runs
// past total (or nothing is left).
aud_error txt_read_item(const void *data, size_t *position, size_t total, const uint8_t **item,
                        size_t *length);

// ---- Value forms ----
// Each answers 1 when the value parsed, 0 otherwise; value is a
// NUL-terminated text or null for an absent value.

// "%u.%u.%u" into {8, 8, 16} bits, missing parts 0; absent or empty gives
// 0.0.0. Text not starting with a digit, or a part out of range, fails.
int txt_parse_version(const char *value, aurel_version *out);
// 8 hex pairs, optionally after blanks and "0x"; absent or empty gives the
// zero id.
int txt_parse_hex_id(const char *value, aurel_id64 *out);
// The name id text of dc_id64_from_string; absent or empty gives the zero id.
int txt_parse_name_id(const char *value, aurel_id64 *out);
// "%u.%u.%u.%u" with all four parts present and each at most 255; out in
// network order.
int txt_parse_ipv4(const char *value, uint8_t out[4]);
// Copy bounded to size (at most TXT_STRING_MAX); absent gives "".
int txt_parse_text(const char *value, char *out, size_t size);

// ---- Advert parsers ----

// Present bits of conmon_txt_record.
enum conmon_txt_bit {
    CONMON_TXT_CMCP_VERS = 0x1,
    CONMON_TXT_CMCP_MIN = 0x2,
    CONMON_TXT_ID = 0x4,
    CONMON_TXT_PROCESS = 0x8,
    CONMON_TXT_VID = 0x10,
    CONMON_TXT_VBA = 0x20,
    CONMON_TXT_MF = 0x40,
    CONMON_TXT_MODEL = 0x80,
    CONMON_TXT_SERVER_VERS = 0x100,
    CONMON_TXT_CHANNELS = 0x200
};

typedef struct conmon_txt_record {
    uint32_t present;
    aurel_version cmcp_vers;
    aurel_version cmcp_min;
    aurel_instance_id instance_id;
    aurel_id64 vid;
    uint8_t vba[4];
    aurel_id64 mf;
    aurel_id64 model;
    aurel_version server_vers;
    uint32_t channels;
} conmon_txt_record;

enum arcp_txt_bit {
    ARCP_TXT_ARCP_VERS = 0x1,
    ARCP_TXT_ARCP_MIN = 0x2,
    ARCP_TXT_ROUTER_VERS = 0x4,
    ARCP_TXT_ROUTER_INFO = 0x8,
    ARCP_TXT_MF = 0x10,
    ARCP_TXT_MODEL = 0x20,
    ARCP_TXT_ROUTER_DEBUG = 0x40
};

#define ARCP_TXT_TEXT_SIZE 255

typedef struct arcp_txt_record {
    uint32_t present;
    aurel_version arcp_vers;
    aurel_version arcp_min;
    aurel_version router_vers;
    char router_info[ARCP_TXT_TEXT_SIZE];
    aurel_id64 mf;
    aurel_id64 model;
    char router_debug[ARCP_TXT_TEXT_SIZE];
} arcp_txt_record;

// Zero the record, then set each known key whose value parses and its bit.
// AUD_ERR_INVALIDPARAMETER for a null record or txt, else 0 whatever the
// values were.
aud_error parse_conmon_txt_record(conmon_txt_record *record, const void *txt, size_t length);
aud_error parse_arcp_txt_record(arcp_txt_record *record, const void *txt, size_t length);

// The instance id ("id", "process") and versions ("vers_min", "vers_curr")
// of a via device. AUD_ERR_INVALIDDATA, with an Error line on the env's log
// naming the instance, when a field is missing or unparsable; the outputs
// are written only on success.
aud_error parse_via_txt_record(struct aud_env *env, const char *instance_name, const void *txt, size_t length,
                               aurel_instance_id *instance_id, aurel_version *min_version,
                               aurel_version *current_version);

#endif
