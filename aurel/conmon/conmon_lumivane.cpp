// Lumivane vendor message bodies: builders and bounded readers.

#include "conmon_lumivane.h"

#include <stdio.h>
#include <string.h>

#include "conmon_ipc_wire.h"

namespace {

// Largest body these codecs will build or measure: the cursor clamps its capacity to it,
// add_string refuses longer text, config_get_size caps its walk at it, and the GPIO setters bound
// the record index by it.
const size_t k_max = CONMON_LUMIVANE_MAX_BODY_SIZE;

// Head.
const size_t k_off_version = 0;
// Head fields are big-endian: a 16-bit version at 0, a 16-bit message type at 2 and a 32-bit head
// value at 4, the same three that init_head writes.
const size_t k_off_type = 2;
const size_t k_off_head_value = 4;
// First byte after the head; a cursor started at 0 begins here, and msg86 puts its four bytes
// here.
const size_t k_data = CONMON_LUMIVANE_HEAD_SIZE;

// Interface status.
const size_t k_is_records = 12;
// Interface status layout: count records of 28 bytes from offset 12, then an 8-byte trailer, then
// extensions of 24 bytes each. k_is_fixed is 12 + 8 = 20, so a body built with n records has 20 +
// 52n bytes; with n = 2 that is 124.
const size_t k_is_record = 28;
const size_t k_is_extension = 24;
const size_t k_is_trailer = 8;
const size_t k_is_fixed = k_is_records + k_is_trailer;
// These version constants are compared with the body's own version word; each field guarded by one
// reads as 0 in older bodies.
const uint16_t k_is_version_value = 0x0200;        // head value read above it
const uint16_t k_is_version_trailer = 0x0601;      // trailer value read above it
const uint16_t k_is_version_ext_flags = 0x0600;    // extension flags from it
const uint16_t k_is_version_ext_strings = 0x070B;  // extension strings from it
// An extension string longer than this many characters is reported as absent rather than returned.
const size_t k_is_max_string = 254;

// Interface configuration.
const size_t k_ic_records = 16;
const size_t k_ic_record = 28;
const uint16_t k_ic_version_options = 0x0601;
// Valid mask written only by set_static; set_dynamic leaves the byte as it was.
const uint8_t k_ic_valid_all = 0x0F;
const uint16_t k_ic_flag8 = 0x0008;
const uint16_t k_ic_flag10 = 0x0010;
const uint16_t k_ic_flag20 = 0x0020;

// 0x0014 / 0x0015.
const size_t k_m14_name = 4;
const size_t k_m14_values = 132;
const size_t k_m15_size = 12;

// 0x0060.
const size_t k_v_first_version = 8;
const size_t k_v_second_version = 12;
const size_t k_v_model_id = 20;
const size_t k_v_text = 64;
const uint16_t k_v_version_text = 0x070C;
const uint16_t k_v_version_records = 0x0731;
const uint16_t k_v_version_legacy_caps = 0x0707;
const size_t k_v_fixed = 212;
const size_t k_v_record_count = 208;
const size_t k_v_records_offset = 210;

// 0x0086.
const size_t k_m86_size = 16;

// 0x00C0.
const size_t k_c0_ids = 8;
const size_t k_c0_versions = 32;
const size_t k_c0_extra = 40;
const size_t k_c0_version_values = 44;
const size_t k_c0_first_text = 52;
const size_t k_c0_second_text = 180;
const size_t k_c0_third_version = 308;
const size_t k_c0_short_text = 312;
const uint16_t k_c0_version_extra = 0x0606;
const uint16_t k_c0_version_texts = 0x0700;  // texts and values above it
const uint16_t k_c0_version_third = 0x0704;
const uint16_t k_c0_version_short = 0x0712;

// 0x00E1.
const size_t k_e1_flags = 8;
const size_t k_e1_first = 12;
const size_t k_e1_second = 16;
const size_t k_e1_value = 24;
const size_t k_e1_size = 28;

// GPIO.
const size_t k_gpio_records = 16;
const size_t k_gpio_control_record = 8;
const size_t k_gpio_status_record = 20;

// The record list layout.
const uint16_t k_rl_version_second_flag = 0x0721;
const uint16_t k_rl_version_option = 0x0723;
const uint16_t k_rl_option_bit = 0x0001;

// Metering listener types.
const size_t k_m90_size = 12;
const size_t k_m92_size = 12;
const size_t k_m77_size = 12;
const size_t k_m78_size = 16;

// Interface status fields, and those of its records, trailer and extensions.
const size_t k_is_count = 8;
const size_t k_is_value = 10;
const size_t k_isr_speed = 0;
const size_t k_isr_flags = 4;
const size_t k_isr_mac = 6;
const size_t k_isr_address = 12;
const size_t k_isr_netmask = 16;
const size_t k_isr_dns = 20;
const size_t k_isr_gateway = 24;
// Trailer fields, relative to the trailer's start: extension size at 0, extension offset at 2 and
// a value at 4.
const size_t k_ist_offset = 2;
const size_t k_ist_value = 4;
// Extension fields: flags at 0, four 32-bit values from 4 to 19, and two 16-bit string offsets at
// 20 and 22.
const size_t k_ise_values = 4;
const size_t k_ise_strings = 20;

// Interface configuration fields and record fields.
const size_t k_ic_count = 8;
const size_t k_ic_size = 9;
const size_t k_ic_valid = 10;
const size_t k_ic_offset = 11;
const size_t k_ic_option_mask = 12;
const size_t k_ic_option_values = 14;
// Record fields: interface index at 0, flag values at 2, four IPv4 addresses from 4 to 19, flag
// mask at 20 and string offset at 24.
const size_t k_icr_values = 2;
const size_t k_icr_address = 4;
const size_t k_icr_netmask = 8;
const size_t k_icr_third = 12;
const size_t k_icr_fourth = 16;
const size_t k_icr_mask = 20;
const size_t k_icr_string = 24;

// 0x0014 fields; the flag word and value of 0x0015 and 0x0090.
const size_t k_m14_count = 8;
const size_t k_m14_offset = 10;
const size_t k_m14_record_size = 12;
const size_t k_m14_per_record = 14;
const size_t k_m14_value = 16;
const size_t k_m14_mode = 20;
const size_t k_m14_second_mode = 22;
// The 0x0015 flag word and value sit at the same offsets the 0x0090 reader uses, so both share one
// layout.
const size_t k_m15_flags = 8;
const size_t k_m15_value = 10;

// GPIO fields.
const size_t k_gpio_field = 8;
const size_t k_gpio_count = 10;
const size_t k_gpio_record_size = 12;
const size_t k_gpio_offset = 14;

// Record list fields.
const size_t k_rl_flag = 8;
const size_t k_rl_value = 10;
const size_t k_rl_count = 12;
const size_t k_rl_size = 14;
const size_t k_rl_offset = 16;
const size_t k_rl_second_flag = 18;
const size_t k_rl_option = 20;

// The one or two values of the metering listener's types.
const size_t k_small_first = 8;
const size_t k_small_second = 12;

// Width of an IPv4 address.
const size_t k_ipv4 = 4;

// Bounded field reads: a field that does not lie wholly inside the body
// reads as 0.
uint16_t lv_u16(const uint8_t *body, size_t length, size_t offset)
{
    // A null body or a short one makes every bounded read return 0, so getters on a truncated body
    // report 0 rather than reading past it; for example, offset 10 needs a length of at least 12.
    return body && offset + 2 <= length ? conmon_wire_be16(body + offset) : 0;
}

// Same rule for 32-bit fields: the four bytes must lie wholly inside the body.
uint32_t lv_u32(const uint8_t *body, size_t length, size_t offset)
{
    return body && offset + 4 <= length ? conmon_wire_be32(body + offset) : 0;
}

// Single-byte read, used for the one-byte configuration fields.
uint8_t lv_u8(const uint8_t *body, size_t length, size_t offset)
{
    return body && offset < length ? body[offset] : 0;
}

// A text field of field bytes: NULL unless it is non-empty and ends inside
// both the field and the body.
const char *lv_text(const uint8_t *body, size_t length, size_t offset, size_t field)
{
    // An empty first byte counts as absent, so callers never get an empty string back.
    if (!body || offset >= length || body[offset] == 0)
        return NULL;
    // The NUL must fall within both the field and the received length, so the returned pointer can
    // be used as a C string without reading past the body.
    if (!conmon_wire_text_ends(body, length, offset, field))
        return NULL;
    // The result points into the body and lives only as long as the body buffer does.
    return (const char *)(body + offset);
}

// Clears the whole field, then copies at most field - 1 bytes, so the text always ends with a NUL;
// with a field of 4, "abcdef" becomes "abc". A null text leaves the field all zero. The field must
// be at least one byte.
void lv_set_text(uint8_t *body, size_t offset, size_t field, const char *text)
{
    memset(body + offset, 0, field);
    if (text)
        memcpy(body + offset, text, strnlen(text, field - 1));
}

// Splits a version word: for 0x0103002A the major is 1, the minor 3 and the build 42 (0x002A).
conmon_lumivane_version lv_split_version(uint32_t v)
{
    conmon_lumivane_version version;
    version.major = (uint8_t)(v >> 24);
    version.minor = (uint8_t)(v >> 16);
    version.build = (uint16_t)v;
    return version;
}

// Inverse of lv_split_version; a null version writes a zero word.
uint32_t lv_join_version(const conmon_lumivane_version *version)
{
    if (!version)
        return 0;
    return (uint32_t)version->major << 24 | (uint32_t)version->minor << 16 | version->build;
}

// Offset of record index of record_size bytes from first, when it lies
// inside the body; 0 otherwise.
size_t lv_record_at(size_t length, size_t first, size_t index, size_t record_size)
{
    // Example: first 12, index 2, size 28 gives 68, which is valid only if the length is at least
    // 96. Returning 0 doubles as failure, since no record starts inside the head.
    size_t at = first + index * record_size;
    if (record_size == 0 || at + record_size > length)
        return 0;
    return at;
}

// How a versions field is gated on the body's version.
enum lv_gate { k_gate_always, k_gate_at_least, k_gate_above };

// One row per versions field: where it lies, whether it is 16 or 32 bits wide, and which body
// versions carry it.
struct lv_field_row {
    uint16_t offset;
    uint8_t width;  // 2 or 4
    uint8_t gate;
    uint16_t version;
    // Value reported when the body's version fails the gate or the body is too short to hold the
    // field.
    uint32_t absent;  // value when the gate is not met
};

// Rows in the order of conmon_lumivane_versions_field.
const lv_field_row k_versions_fields[CONMON_LUMIVANE_VERSIONS_FIELD_COUNT] = {
    {16, 4, k_gate_always, 0, 0},         {28, 4, k_gate_at_least, 0x0200, 0},  {32, 4, k_gate_at_least, 0x0200, 0},
    {36, 4, k_gate_at_least, 0x0704, 0},  {40, 4, k_gate_above, 0x0700, 0},     {44, 4, k_gate_above, 0x0700, 0},
    {48, 4, k_gate_at_least, 0x0704, 0},  {52, 4, k_gate_at_least, 0x0707, 1}, {58, 2, k_gate_above, 0x0708, 0},
    {60, 4, k_gate_at_least, 0x070A, 0},  {192, 4, k_gate_at_least, 0x0717, 0}, {196, 4, k_gate_at_least, 0x071E, 0},
    {200, 4, k_gate_at_least, 0x0723, 0}, {204, 4, k_gate_at_least, 0x0723, 0},
    {k_v_record_count, 2, k_gate_above, 0x0730, 0}, {k_v_records_offset, 2, k_gate_above, 0x0730, 0},
};

// Any gate value other than the two comparisons, k_gate_always among them, is always met.
int lv_gate_met(uint16_t version, uint8_t gate, uint16_t gate_version)
{
    switch (gate) {
    case k_gate_at_least:
        return version >= gate_version;
    case k_gate_above:
        return version > gate_version;
    default:
        return 1;
    }
}

// Model ids, compared byte for byte against a body's model id field, and zero-padded to the full
// id width.
const uint8_t k_model_cap6[CONMON_LUMIVANE_ID_SIZE] = {'C', 'A', 'P', '6', 0, 0, 0, 0};
const uint8_t k_model_zorur[CONMON_LUMIVANE_ID_SIZE] = {'Z', 'o', 'r', 'u', 'r', 0, 0, 0};
const uint8_t k_model_zorur2[CONMON_LUMIVANE_ID_SIZE] = {'Z', 'o', 'r', 'u', 'r', '2', 0, 0};
const uint8_t k_model_pcie[CONMON_LUMIVANE_ID_SIZE] = {'P', 'C', 'I', 'e', 0, 0, 0, 0};
const uint8_t k_model_my16[CONMON_LUMIVANE_ID_SIZE] = {'M', 'Y', '1', '6', 0, 0, 0, 0};
const uint8_t k_model_dlm[CONMON_LUMIVANE_ID_SIZE] = {'D', 'L', 'M', 0, 0, 0, 0, 0};

// Older bodies of these models lack the capability bit their firmware has.
struct lv_legacy_model {
    // Capability bit added only when the body's version is at least from_version and below
    // k_v_version_legacy_caps.
    const uint8_t *model_id;
    uint16_t from_version;
};

// Scanned in order, and the first matching model decides; each model appears once.
const lv_legacy_model k_legacy_models[] = {
    {k_model_cap6, 0x0604}, {k_model_zorur, 0x0605}, {k_model_zorur2, 0x0609},
    {k_model_pcie, 0x0605}, {k_model_my16, 0x0704},  {k_model_dlm, 0x0704},
};

// Size a GPIO body should have, by its count and this codec's fixed record width rather than the
// size field the body carries; a body too short to hold the count gives 16.
size_t lv_gpio_size(const uint8_t *body, size_t length, size_t record)
{
    return (size_t)lv_u16(body, length, k_gpio_count) * record + k_gpio_records;
}

// Always lays records out right after the header at offset 16, with the record width given, so a
// later set_record index maps to 16 + index * width.
void lv_gpio_init(uint8_t *body, uint16_t type, uint32_t head_value, uint16_t field, uint16_t count, size_t record)
{
    conmon_lumivane_init_head(body, type, head_value);
    conmon_wire_put_be16(body + k_gpio_field, field);
    conmon_wire_put_be16(body + k_gpio_count, count);
    conmon_wire_put_be16(body + k_gpio_record_size, (uint16_t)record);
    conmon_wire_put_be16(body + k_gpio_offset, (uint16_t)k_gpio_records);
}

// Where record index of a GPIO body lies, by the body's own offset and
// size; 0 when it does not lie inside the body.
size_t lv_gpio_record(const uint8_t *body, size_t length, uint16_t index, size_t needed)
{
    // The reader honours the sender's record size and offset; a record wider than needed still
    // reads, from its first bytes.
    size_t record = lv_u16(body, length, k_gpio_record_size);
    size_t first = lv_u16(body, length, k_gpio_offset);
    // An offset of 0 means the sender put no records in the body.
    if (record < needed || first == 0)
        return 0;
    size_t at = lv_record_at(length, first, index, record);
    return at;
}

} // namespace

// Public handles to the model id arrays, so callers can compare against or set the same bytes used
// by the legacy-capability table.
const uint8_t *const CONMON_LUMIVANE_MODEL_ID_CAP6 = k_model_cap6;
const uint8_t *const CONMON_LUMIVANE_MODEL_ID_ZORURURE2 = k_model_zorur;
const uint8_t *const CONMON_LUMIVANE_MODEL_ID_ZORURURE = k_model_zorur2;
const uint8_t *const CONMON_LUMIVANE_MODEL_ID_PCIE = k_model_pcie;
const uint8_t *const CONMON_LUMIVANE_MODEL_ID_MY16 = k_model_my16;
const uint8_t *const CONMON_LUMIVANE_MODEL_ID_DLM = k_model_dlm;

// ---- Head ----

void conmon_lumivane_init_head(uint8_t *body, uint16_t type, uint32_t head_value)
{
    // Every body this codec builds carries the codec's own CONMON_LUMIVANE_VERSION, so its
    // version-gated fields are judged against that version when it is read back.
    conmon_wire_put_be16(body + k_off_version, CONMON_LUMIVANE_VERSION);
    conmon_wire_put_be16(body + k_off_type, type);
    conmon_wire_put_be32(body + k_off_head_value, head_value);
}

size_t conmon_lumivane_get_head_size(void)
{
    // Fixed head size, independent of any body.
    return CONMON_LUMIVANE_HEAD_SIZE;
}

uint16_t conmon_lumivane_get_version(const uint8_t *body, size_t length)
{
    // Version word of a received body; 0 when the body is null or shorter than two bytes, which
    // fails every version gate of the at-least or above kind.
    return lv_u16(body, length, k_off_version);
}

uint16_t conmon_lumivane_get_message_type(const uint8_t *body, size_t length)
{
    return lv_u16(body, length, k_off_type);
}

uint32_t conmon_lumivane_get_head_value(const uint8_t *body, size_t length)
{
    return lv_u32(body, length, k_off_head_value);
}

// ---- Heap ----

void conmon_lumivane_body_cursor_init(conmon_lumivane_body_cursor *cursor, uint32_t start)
{
    // A cursor whose capacity is 0 gets the largest body size, so callers may zero a cursor and
    // init it; a nonzero capacity is kept here but clamped at each alloc.
    if (cursor->capacity == 0)
        cursor->capacity = (uint32_t)k_max;
    // Start 0 means just past the head; msg77_init passes 12 so its heap follows that body's fixed
    // part.
    cursor->position = start ? start : (uint32_t)k_data;
}

aud_error conmon_lumivane_body_alloc(uint8_t *body, conmon_lumivane_body_cursor *cursor, uint32_t alignment_mask,
                                     uint32_t size, uint16_t *offset, uint8_t **pointer)
{
    // A zero size succeeds without moving the cursor and reports offset 0, which the resolvers
    // treat as absent.
    if (!body || !cursor)
        return AUD_ERR_INVALIDPARAMETER;
    if (size == 0) {
        if (offset)
            *offset = 0;
        if (pointer)
            *pointer = NULL;
        return AUD_SUCCESS;
    }
    // Rounds the position up to the mask's boundary: mask 3 and position 13 give 16. The sum is
    // done in 64 bits so a position near the top of 32 bits cannot wrap to a small offset.
    uint64_t at = ((uint64_t)cursor->position + alignment_mask) & ~(uint64_t)alignment_mask;
    uint32_t capacity = cursor->capacity > k_max ? (uint32_t)k_max : cursor->capacity;
    // Reports AUD_ERR_NOMEMORY and leaves the cursor unchanged when the aligned block would pass
    // the clamped capacity.
    if (at + size > capacity)
        return AUD_ERR_NOMEMORY;
    // The cursor advances past the block, so successive allocations never overlap.
    cursor->position = (uint32_t)(at + size);
    if (offset)
        *offset = (uint16_t)at;
    if (pointer)
        *pointer = body + at;
    return AUD_SUCCESS;
}

aud_error conmon_lumivane_body_add_string(uint8_t *body, conmon_lumivane_body_cursor *cursor, const char *text,
                                          uint16_t *offset)
{
    // A null text stores offset 0, which readers see as no string at all.
    if (!text) {
        if (offset)
            *offset = 0;
        return AUD_SUCCESS;
    }
    // The count includes the terminating NUL, so readers can find the end within the body.
    size_t n = strlen(text) + 1;
    if (n > k_max)
        return AUD_ERR_NOMEMORY;
    uint8_t *at = NULL;
    // Strings take no alignment (mask 0) and are packed byte-tight after whatever came before.
    aud_error result = conmon_lumivane_body_alloc(body, cursor, 0, (uint32_t)n, offset, &at);
    if (result == AUD_SUCCESS)
        memcpy(at, text, n);
    return result;
}

aud_error conmon_lumivane_body_resolve_offset(const uint8_t *body, size_t length, uint16_t offset, size_t size,
                                              uint32_t alignment_mask, const uint8_t **pointer)
{
    // Offset 0 is checked first and means absent, even when the other arguments are null.
    if (offset == 0)
        return AUD_ERR_NOTFOUND;
    if (!pointer || !body)
        return AUD_ERR_INVALIDPARAMETER;
    // The whole object of size bytes must lie inside the length received, measured in size_t so a
    // large offset cannot wrap.
    if ((size_t)offset + size > length)
        return AUD_ERR_TRUNCATED;
    // The mask tests alignment: with mask 3, offset 18 fails and 20 passes.
    if (offset & alignment_mask)
        return AUD_ERR_INVALIDDATA;
    *pointer = body + offset;
    return AUD_SUCCESS;
}

aud_error conmon_lumivane_body_resolve_string(const uint8_t *body, size_t length, uint16_t offset,
                                              const char **pointer)
{
    if (offset == 0)
        return AUD_ERR_NOTFOUND;
    if (!pointer || !body)
        return AUD_ERR_INVALIDPARAMETER;
    // The string may run to the body's end but no further, so its NUL must lie before the length;
    // on failure the out pointer is set to NULL, but it is left untouched on AUD_ERR_NOTFOUND.
    if (offset >= length || !memchr(body + offset, 0, length - offset)) {
        *pointer = NULL;
        return AUD_ERR_TRUNCATED;
    }
    *pointer = (const char *)(body + offset);
    return AUD_SUCCESS;
}

char *conmon_lumivane_id_to_string(const uint8_t *id, char *buffer, size_t size)
{
    // The buffer needs two hex digits per id byte plus a final NUL.
    if (!id || !buffer || size < 2 * CONMON_LUMIVANE_ID_SIZE + 1)
        return NULL;
    for (size_t i = 0; i < CONMON_LUMIVANE_ID_SIZE; i++)
        snprintf(buffer + 2 * i, 3, "%02x", id[i]);
    return buffer;
}

// ---- 0x0011 interface status ----

aud_error conmon_lumivane_interface_status_init(uint8_t *body, uint32_t head_value, const conmon_networks *networks,
                                                size_t *size)
{
    if (!body || !networks)
        return AUD_ERR_INVALIDPARAMETER;
    // Counts above CONMON_MAX_NETWORKS are cut, so the body size stays bounded; the caller's
    // buffer must hold k_is_fixed + 52n bytes.
    uint16_t n = networks->count > CONMON_MAX_NETWORKS ? (uint16_t)CONMON_MAX_NETWORKS : networks->count;
    size_t total = k_is_fixed + (k_is_record + k_is_extension) * n;
    // The zeroing covers every extension, so the extensions go out with zero flags, values and
    // string offsets.
    memset(body, 0, total);
    conmon_lumivane_init_head(body, CONMON_LUMIVANE_TYPE_INTERFACE_STATUS, head_value);
    conmon_wire_put_be16(body + k_is_count, n);
    for (uint16_t i = 0; i < n; i++) {
        const conmon_network *net = &networks->networks[i];
        uint8_t *r = body + k_is_records + k_is_record * i;
        uint16_t flags = 0;
        // Only the link-up bit and FLAG2 of the network's link_up pass into the record flags;
        // other bits are dropped.
        if (net->link_up & CONMON_LUMIVANE_INTERFACE_LINK_UP)
            flags |= CONMON_LUMIVANE_INTERFACE_LINK_UP;
        if (net->link_up & CONMON_LUMIVANE_INTERFACE_FLAG2)
            flags |= CONMON_LUMIVANE_INTERFACE_FLAG2;
        conmon_wire_put_be32(r + k_isr_speed, net->link_speed);
        conmon_wire_put_be16(r + k_isr_flags, flags);
        memcpy(r + k_isr_mac, net->mac, CONMON_MAC_SIZE);
        // Addresses are copied as stored in memory rather than converted to big-endian, so they
        // keep whatever byte order the conmon_network holds.
        memcpy(r + k_isr_address, &net->address, k_ipv4);
        memcpy(r + k_isr_netmask, &net->netmask, k_ipv4);
        memcpy(r + k_isr_dns, &net->dns_server, k_ipv4);
        memcpy(r + k_isr_gateway, &net->gateway, k_ipv4);
    }
    // The trailer follows the last record.
    uint8_t *trailer = body + k_is_records + k_is_record * n;
    // The extension offset is 20 + 28n, which is just past the trailer, so extensions follow it
    // directly.
    conmon_wire_put_be16(trailer, (uint16_t)k_is_extension);
    conmon_wire_put_be16(trailer + k_ist_offset, (uint16_t)(k_is_fixed + k_is_record * n));
    if (size)
        *size = total;
    return AUD_SUCCESS;
}

uint16_t conmon_lumivane_interface_status_get_count(const uint8_t *body, size_t length)
{
    return lv_u16(body, length, k_is_count);
}

uint16_t conmon_lumivane_interface_status_get_value(const uint8_t *body, size_t length)
{
    // Version at or below 0x0200, or no records, means the field is absent and reads as 0.
    if (conmon_lumivane_get_version(body, length) <= k_is_version_value ||
        conmon_lumivane_interface_status_get_count(body, length) == 0)
        return 0;
    return lv_u16(body, length, k_is_value);
}

aud_error conmon_lumivane_interface_status_get_record(const uint8_t *body, size_t length, uint16_t index,
                                                     conmon_lumivane_interface_record *record)
{
    if (!body || !record)
        return AUD_ERR_INVALIDPARAMETER;
    // Records are found by the fixed 28-byte stride from 12, not by any size field in the body.
    size_t at = lv_record_at(length, k_is_records, index, k_is_record);
    if (!at)
        return AUD_ERR_TRUNCATED;
    const uint8_t *r = body + at;
    // Addresses come back as raw bytes, matching how interface_status_init wrote them.
    record->link_speed = conmon_wire_be32(r + k_isr_speed);
    record->flags = conmon_wire_be16(r + k_isr_flags);
    memcpy(record->mac, r + k_isr_mac, CONMON_MAC_SIZE);
    memcpy(&record->address, r + k_isr_address, k_ipv4);
    memcpy(&record->netmask, r + k_isr_netmask, k_ipv4);
    memcpy(&record->dns_server, r + k_isr_dns, k_ipv4);
    memcpy(&record->gateway, r + k_isr_gateway, k_ipv4);
    return AUD_SUCCESS;
}

static size_t conmon_lumivane_interface_status_trailer(const uint8_t *body, size_t length)
{
    // The trailer position comes from the body's own count; a count too large for the body makes
    // the trailer reads below return 0.
    return k_is_records + k_is_record * (size_t)conmon_lumivane_interface_status_get_count(body, length);
}

uint16_t conmon_lumivane_interface_status_get_extension_size(const uint8_t *body, size_t length)
{
    return lv_u16(body, length, conmon_lumivane_interface_status_trailer(body, length));
}

uint16_t conmon_lumivane_interface_status_get_extension_offset(const uint8_t *body, size_t length)
{
    return lv_u16(body, length, conmon_lumivane_interface_status_trailer(body, length) + k_ist_offset);
}

uint16_t conmon_lumivane_interface_status_get_trailer_value(const uint8_t *body, size_t length)
{
    // The trailer value is read only from versions above 0x0601.
    if (conmon_lumivane_get_version(body, length) <= k_is_version_trailer)
        return 0;
    return lv_u16(body, length, conmon_lumivane_interface_status_trailer(body, length) + k_ist_value);
}

aud_error conmon_lumivane_interface_status_get_extension(const uint8_t *body, size_t length, uint16_t index,
                                                        conmon_lumivane_interface_extension *extension)
{
    if (!body || !extension)
        return AUD_ERR_INVALIDPARAMETER;
    // Zeroing first means fields gated out by version read as 0 and the text pointers as NULL.
    memset(extension, 0, sizeof(*extension));
    size_t size = conmon_lumivane_interface_status_get_extension_size(body, length);
    size_t first = conmon_lumivane_interface_status_get_extension_offset(body, length);
    // The stride is the sender's extension size, so a body with larger extensions still indexes
    // correctly, while one smaller than 24 bytes, or with offset 0, has no extensions.
    if (size < k_is_extension || first == 0)
        return AUD_ERR_NOTFOUND;
    size_t at = lv_record_at(length, first, index, size);
    if (!at)
        return AUD_ERR_TRUNCATED;
    const uint8_t *r = body + at;
    uint16_t version = conmon_lumivane_get_version(body, length);
    // Bodies older than 0x0600 leave flags at 0.
    if (version >= k_is_version_ext_flags)
        extension->flags = conmon_wire_be16(r);
    for (size_t i = 0; i < 4; i++)
        extension->values[i] = conmon_wire_be32(r + k_ise_values + 4 * i);
    if (version >= k_is_version_ext_strings) {
        const char *texts[2] = {NULL, NULL};
        for (size_t i = 0; i < 2; i++) {
            uint16_t offset = conmon_wire_be16(r + k_ise_strings + 2 * i);
            // A zero, out-of-body or unterminated offset, or a string longer than 254 characters,
            // leaves that text NULL without failing the call. The texts point into the body.
            if (conmon_lumivane_body_resolve_string(body, length, offset, &texts[i]) != AUD_SUCCESS ||
                strlen(texts[i]) > k_is_max_string)
                texts[i] = NULL;
        }
        extension->first_text = texts[0];
        extension->second_text = texts[1];
    }
    return AUD_SUCCESS;
}

// ---- 0x0013 interface configuration ----

void conmon_lumivane_interface_config_init(uint8_t *body, uint32_t head_value)
{
    conmon_lumivane_init_head(body, CONMON_LUMIVANE_TYPE_INTERFACE_CONFIG, head_value);
    // Clears the bytes from the head's end up to 16, so count, size, valid and offset start at 0;
    // a body left this way reports no records.
    memset(body + k_data, 0, k_ic_records - k_data);
}

static uint8_t *conmon_lumivane_interface_config_record0(uint8_t *body)
{
    // Always describes exactly one 28-byte record at 16, and the setters below write only that
    // record.
    body[k_ic_count] = 1;
    body[k_ic_size] = (uint8_t)k_ic_record;
    body[k_ic_offset] = (uint8_t)k_ic_records;
    return body + k_ic_records;
}

void conmon_lumivane_interface_config_set_static(uint8_t *body, uint16_t interface_index, uint32_t address,
                                                 uint32_t netmask, uint32_t third_address, uint32_t fourth_address)
{
    uint8_t *r = conmon_lumivane_interface_config_record0(body);
    // Only the static setter marks all the validity bits.
    body[k_ic_valid] = k_ic_valid_all;
    // Clears the record first, so any flag set earlier with set_flag8, set_flag10 or set_flag20 is
    // lost; set those after this call.
    memset(r, 0, k_ic_record);
    conmon_wire_put_be16(r, interface_index);
    conmon_wire_put_be16(r + k_icr_values, CONMON_LUMIVANE_CONFIG_STATIC);
    memcpy(r + k_icr_address, &address, k_ipv4);
    memcpy(r + k_icr_netmask, &netmask, k_ipv4);
    memcpy(r + k_icr_third, &third_address, k_ipv4);
    memcpy(r + k_icr_fourth, &fourth_address, k_ipv4);
    // The static bit is both masked and set, which selects static addressing.
    conmon_wire_put_be16(r + k_icr_mask, CONMON_LUMIVANE_CONFIG_STATIC);
}

void conmon_lumivane_interface_config_set_dynamic(uint8_t *body, uint16_t interface_index)
{
    uint8_t *r = conmon_lumivane_interface_config_record0(body);
    memset(r, 0, k_ic_record);
    conmon_wire_put_be16(r, interface_index);
    // The static bit is masked but its value is left clear, so the record selects the non-static
    // mode; the valid byte is left as it was.
    conmon_wire_put_be16(r + k_icr_mask, CONMON_LUMIVANE_CONFIG_STATIC);
}

static void conmon_lumivane_interface_config_set_flag(uint8_t *body, uint16_t flag, int set_value)
{
    // Acts on the single record at 16 and does not set the count or offset, so it expects
    // set_static or set_dynamic to have run first.
    uint8_t *r = body + k_ic_records;
    // The flag is always added to the mask, marking the option as carried; only its value bit
    // depends on set_value.
    conmon_wire_put_be16(r + k_icr_mask, (uint16_t)(conmon_wire_be16(r + k_icr_mask) | flag));
    uint16_t values = conmon_wire_be16(r + k_icr_values);
    conmon_wire_put_be16(r + k_icr_values, (uint16_t)(set_value ? values | flag : values & ~flag));
}

// Flags 0x0008 and 0x0020 are set by a zero argument, 0x0010 by a non-zero
// one: the interface's own sense of each option.
void conmon_lumivane_interface_config_set_flag8(uint8_t *body, int on)
{
    conmon_lumivane_interface_config_set_flag(body, k_ic_flag8, on == 0);
}

void conmon_lumivane_interface_config_set_flag10(uint8_t *body, int on)
{
    conmon_lumivane_interface_config_set_flag(body, k_ic_flag10, on != 0);
}

void conmon_lumivane_interface_config_set_flag20(uint8_t *body, int on)
{
    conmon_lumivane_interface_config_set_flag(body, k_ic_flag20, on == 0);
}

size_t conmon_lumivane_interface_config_get_size(const uint8_t *body, size_t length)
{
    // Configuration bodies shorter than the 16-byte header have no size.
    if (!body || length < k_ic_records)
        return 0;
    size_t count = body[k_ic_count];
    size_t record = body[k_ic_size];
    size_t first = body[k_ic_offset];
    // A records offset of 0 means no records, and the body is just its 16-byte header.
    if (first == 0)
        return k_ic_records;
    // Sizes are measured within both the received length and the body maximum.
    size_t limit = length < k_max ? length : k_max;
    // Example: first 16, count 1, record 28 gives 44; a record string "eth" then adds 4, for 48.
    size_t size = first + count * record;
    if (size > limit)
        return 0;
    for (size_t i = 0; i < count; i++) {
        // Records too small to hold a string offset add nothing further.
        if (record < k_ic_record)
            break;
        uint16_t offset = conmon_wire_be16(body + first + i * record + k_icr_string);
        if (offset == 0)
            continue;
        const char *text = NULL;
        // Any record string that does not end inside the limit makes the whole size 0.
        if (conmon_lumivane_body_resolve_string(body, limit, offset, &text) != AUD_SUCCESS)
            return 0;
        size += strlen(text) + 1;
    }
    return size;
}

aud_error conmon_lumivane_interface_config_get_record(const uint8_t *body, size_t length, uint16_t index,
                                                     conmon_lumivane_interface_config_record *record)
{
    if (!body || !record)
        return AUD_ERR_INVALIDPARAMETER;
    // Count, size and offset are single bytes here, unlike the 16-bit fields of the other record
    // bodies.
    size_t first = lv_u8(body, length, k_ic_offset);
    size_t size = lv_u8(body, length, k_ic_size);
    // A record smaller than 28 bytes, or offset 0, is reported as absent rather than truncated.
    if (first == 0 || size < k_ic_record)
        return AUD_ERR_NOTFOUND;
    size_t at = lv_record_at(length, first, index, size);
    if (!at)
        return AUD_ERR_TRUNCATED;
    const uint8_t *r = body + at;
    record->interface_index = conmon_wire_be16(r);
    record->flag_values = conmon_wire_be16(r + k_icr_values);
    memcpy(&record->address, r + k_icr_address, k_ipv4);
    memcpy(&record->netmask, r + k_icr_netmask, k_ipv4);
    memcpy(&record->third_address, r + k_icr_third, k_ipv4);
    memcpy(&record->fourth_address, r + k_icr_fourth, k_ipv4);
    record->flag_mask = conmon_wire_be16(r + k_icr_mask);
    // The string offset is returned raw; callers resolve it with body_resolve_string.
    record->string_offset = conmon_wire_be16(r + k_icr_string);
    return AUD_SUCCESS;
}

uint16_t conmon_lumivane_interface_config_get_option_mask(const uint8_t *body, size_t length)
{
    // Option mask and values are read only from versions above 0x0601.
    return conmon_lumivane_get_version(body, length) > k_ic_version_options ? lv_u16(body, length, k_ic_option_mask) : 0;
}

uint16_t conmon_lumivane_interface_config_get_option_values(const uint8_t *body, size_t length)
{
    return conmon_lumivane_get_version(body, length) > k_ic_version_options ? lv_u16(body, length, k_ic_option_values) : 0;
}

// ---- 0x0014 / 0x0015 ----

uint16_t conmon_lumivane_msg14_get_count(const uint8_t *body, size_t length)
{
    return lv_u16(body, length, k_m14_count);
}

uint16_t conmon_lumivane_msg14_get_records_offset(const uint8_t *body, size_t length)
{
    return lv_u16(body, length, k_m14_offset);
}

uint16_t conmon_lumivane_msg14_get_record_size(const uint8_t *body, size_t length)
{
    return lv_u16(body, length, k_m14_record_size);
}

uint16_t conmon_lumivane_msg14_get_values_per_record(const uint8_t *body, size_t length)
{
    return lv_u16(body, length, k_m14_per_record);
}

uint32_t conmon_lumivane_msg14_get_value(const uint8_t *body, size_t length)
{
    return lv_u32(body, length, k_m14_value);
}

uint16_t conmon_lumivane_msg14_get_mode(const uint8_t *body, size_t length)
{
    return lv_u16(body, length, k_m14_mode);
}

uint16_t conmon_lumivane_msg14_get_second_mode(const uint8_t *body, size_t length)
{
    return lv_u16(body, length, k_m14_second_mode);
}

static size_t conmon_lumivane_msg14_record(const uint8_t *body, size_t length, uint16_t index)
{
    size_t size = conmon_lumivane_msg14_get_record_size(body, length);
    size_t first = conmon_lumivane_msg14_get_records_offset(body, length);
    // The record must reach the first value at 132 and so hold the whole name field; offset 0
    // means no records.
    if (size < k_m14_values || first == 0)
        return 0;
    return lv_record_at(length, first, index, size);
}

aud_error conmon_lumivane_msg14_get_record(const uint8_t *body, size_t length, uint16_t index, uint16_t *id,
                                           char *name)
{
    if (!body)
        return AUD_ERR_INVALIDPARAMETER;
    size_t at = conmon_lumivane_msg14_record(body, length, index);
    if (!at)
        return AUD_ERR_TRUNCATED;
    if (id)
        *id = conmon_wire_be16(body + at);
    // The caller's name buffer must hold CONMON_LUMIVANE_MSG14_NAME_SIZE + 1 bytes; a name that
    // fills its field is cut to fit.
    if (name)
        conmon_wire_copy_text(name, body + at + k_m14_name, CONMON_LUMIVANE_MSG14_NAME_SIZE + 1);
    return AUD_SUCCESS;
}

aud_error conmon_lumivane_msg14_get_record_value(const uint8_t *body, size_t length, uint16_t index,
                                                 uint16_t value_index, uint32_t *value)
{
    if (!body || !value)
        return AUD_ERR_INVALIDPARAMETER;
    // value_index is checked against the body's own values-per-record count before the record is
    // located.
    if (value_index >= conmon_lumivane_msg14_get_values_per_record(body, length))
        return AUD_ERR_RANGE;
    size_t at = conmon_lumivane_msg14_record(body, length, index);
    // Example: value_index 3 lies at 132 + 12 = 144 and needs a record size of at least 148.
    size_t field = k_m14_values + 4 * (size_t)value_index;
    if (!at || field + 4 > conmon_lumivane_msg14_get_record_size(body, length))
        return AUD_ERR_TRUNCATED;
    *value = conmon_wire_be32(body + at + field);
    return AUD_SUCCESS;
}

size_t conmon_lumivane_msg14_get_size(const uint8_t *body, size_t length)
{
    // Size implied by the header alone; no field read is checked against the length, and a short
    // body makes the missing terms 0.
    return (size_t)conmon_lumivane_msg14_get_count(body, length) * conmon_lumivane_msg14_get_record_size(body, length) +
           conmon_lumivane_msg14_get_records_offset(body, length);
}

void conmon_lumivane_msg15_init(uint8_t *body, uint32_t head_value)
{
    conmon_lumivane_init_head(body, CONMON_LUMIVANE_TYPE_MSG15, head_value);
    // Clears the flag word and value between the head and byte 12.
    memset(body + k_data, 0, k_m15_size - k_data);
}

void conmon_lumivane_msg15_set_value(uint8_t *body, uint16_t value)
{
    // Sets the presence bit that msg90_get_value checks, keeping any other flag bits already in
    // the word.
    conmon_wire_put_be16(body + k_m15_flags, (uint16_t)(conmon_wire_be16(body + k_m15_flags) | CONMON_LUMIVANE_MSG90_VALUE_PRESENT));
    conmon_wire_put_be16(body + k_m15_value, value);
}

size_t conmon_lumivane_msg15_get_size(void)
{
    return k_m15_size;
}

// ---- 0x0060 versions ----

void conmon_lumivane_versions_init(uint8_t *body, uint32_t head_value)
{
    // Zeroing the full fixed part makes every field not set later read as 0, including the record
    // count and offset that add_record starts from.
    memset(body, 0, k_v_fixed);
    conmon_lumivane_init_head(body, CONMON_LUMIVANE_TYPE_VERSIONS, head_value);
}

uint32_t conmon_lumivane_versions_get_field(const uint8_t *body, size_t length,
                                            enum conmon_lumivane_versions_field field)
{
    // An out-of-range field reads as 0 rather than indexing past the table.
    if ((unsigned int)field >= CONMON_LUMIVANE_VERSIONS_FIELD_COUNT)
        return 0;
    const lv_field_row &row = k_versions_fields[field];
    // Example: in a body of version 0x0700, the row at 40 (gated above 0x0700) is not met and its
    // absent value, 0, is returned; a body too short for the field also gets the absent value.
    if (!lv_gate_met(conmon_lumivane_get_version(body, length), row.gate, row.version) ||
        (size_t)row.offset + row.width > length)
        return row.absent;
    return row.width == 2 ? lv_u16(body, length, row.offset) : lv_u32(body, length, row.offset);
}

aud_error conmon_lumivane_versions_set_field(uint8_t *body, enum conmon_lumivane_versions_field field, uint32_t value)
{
    if (!body || (unsigned int)field >= CONMON_LUMIVANE_VERSIONS_FIELD_COUNT)
        return AUD_ERR_INVALIDPARAMETER;
    const lv_field_row &row = k_versions_fields[field];
    // Writes ignore the version gate: the field is stored whatever version the body claims.
    if (row.width == 2)
        conmon_wire_put_be16(body + row.offset, (uint16_t)value);
    else
        conmon_wire_put_be32(body + row.offset, value);
    return AUD_SUCCESS;
}

static aud_error conmon_lumivane_versions_get_version(const uint8_t *body, size_t length, size_t offset,
                                                      enum conmon_lumivane_versions_field value_field,
                                                      conmon_lumivane_version *version, uint32_t *value)
{
    if (!body)
        return AUD_ERR_INVALIDPARAMETER;
    // A short body splits a zero word, giving version 0.0.0.
    if (version)
        *version = lv_split_version(lv_u32(body, length, offset));
    // The paired value goes through the gated table, so it is 0 or its absent value in versions
    // that lack it.
    if (value)
        *value = conmon_lumivane_versions_get_field(body, length, value_field);
    return AUD_SUCCESS;
}

aud_error conmon_lumivane_versions_get_first_version(const uint8_t *body, size_t length,
                                                    conmon_lumivane_version *version, uint32_t *value)
{
    return conmon_lumivane_versions_get_version(body, length, k_v_first_version,
                                                CONMON_LUMIVANE_VERSIONS_FIRST_VERSION_VALUE, version, value);
}

aud_error conmon_lumivane_versions_get_second_version(const uint8_t *body, size_t length,
                                                     conmon_lumivane_version *version, uint32_t *value)
{
    return conmon_lumivane_versions_get_version(body, length, k_v_second_version,
                                                CONMON_LUMIVANE_VERSIONS_SECOND_VERSION_VALUE, version, value);
}

void conmon_lumivane_versions_set_versions(uint8_t *body, const conmon_lumivane_version *first,
                                           const conmon_lumivane_version *second)
{
    // A null version writes a zero word.
    conmon_wire_put_be32(body + k_v_first_version, lv_join_version(first));
    conmon_wire_put_be32(body + k_v_second_version, lv_join_version(second));
}

const uint8_t *conmon_lumivane_versions_get_model_id(const uint8_t *body, size_t length)
{
    // Returns a pointer into the body only when the whole id lies within it.
    return body && k_v_model_id + CONMON_LUMIVANE_ID_SIZE <= length ? body + k_v_model_id : NULL;
}

void conmon_lumivane_versions_set_model_id(uint8_t *body, const uint8_t *model_id)
{
    memcpy(body + k_v_model_id, model_id, CONMON_LUMIVANE_ID_SIZE);
}

const char *conmon_lumivane_versions_get_text(const uint8_t *body, size_t length)
{
    // Text exists only from version 0x070C and must be non-empty and terminated within its field.
    if (conmon_lumivane_get_version(body, length) < k_v_version_text)
        return NULL;
    return lv_text(body, length, k_v_text, CONMON_LUMIVANE_TEXT_SIZE);
}

uint32_t conmon_lumivane_versions_get_effective_capabilities(const uint8_t *body, size_t length)
{
    uint32_t caps = conmon_lumivane_versions_get_field(body, length, CONMON_LUMIVANE_VERSIONS_CAPABILITIES);
    uint16_t version = conmon_lumivane_get_version(body, length);
    const uint8_t *model = conmon_lumivane_versions_get_model_id(body, length);
    // Bodies at or above 0x0707 are taken as they come, and so is a body without a model id.
    if (version >= k_v_version_legacy_caps || !model)
        return caps;
    for (const lv_legacy_model &row : k_legacy_models) {
        // Example: a body with model id CAP6 at version 0x0605 gains the legacy capability bit,
        // while one at 0x0603 does not.
        if (memcmp(model, row.model_id, CONMON_LUMIVANE_ID_SIZE) == 0 && version >= row.from_version)
            return caps | CONMON_LUMIVANE_CAPABILITY_LEGACY;
    }
    return caps;
}

aud_error conmon_lumivane_versions_get_record(const uint8_t *body, size_t length, uint16_t index,
                                              const uint8_t **record)
{
    if (!body || !record)
        return AUD_ERR_INVALIDPARAMETER;
    // Records exist only from 0x0731; the count and offset fields themselves are gated above
    // 0x0730.
    if (conmon_lumivane_get_version(body, length) < k_v_version_records)
        return AUD_ERR_VERSION;
    if (index >= conmon_lumivane_versions_get_field(body, length, CONMON_LUMIVANE_VERSIONS_RECORD_COUNT))
        return AUD_ERR_RANGE;
    uint16_t first = (uint16_t)conmon_lumivane_versions_get_field(body, length, CONMON_LUMIVANE_VERSIONS_RECORDS_OFFSET);
    // Records have a fixed size, and an offset of 0 or a record past the length gives
    // AUD_ERR_TRUNCATED.
    size_t at = first ? lv_record_at(length, first, index, CONMON_LUMIVANE_VERSIONS_RECORD_SIZE) : 0;
    if (!at)
        return AUD_ERR_TRUNCATED;
    *record = body + at;
    return AUD_SUCCESS;
}

aud_error conmon_lumivane_versions_add_record(uint8_t *body, conmon_lumivane_body_cursor *cursor,
                                              const uint8_t *record)
{
    if (!body || !cursor || !record)
        return AUD_ERR_INVALIDPARAMETER;
    // The count and offset are read without a length check, so body must hold the whole 212-byte
    // fixed part.
    uint16_t count = conmon_wire_be16(body + k_v_record_count);
    uint16_t first = conmon_wire_be16(body + k_v_records_offset);
    uint16_t offset = 0;
    uint8_t *at = NULL;
    // Records lie back to back: the first fixes the array's place.
    if (count == 0 || first == 0) {
        // The first record goes no lower than 212, so it never overlaps the fixed fields; a cursor
        // already past that keeps its position.
        if (cursor->position < k_v_fixed)
            cursor->position = (uint32_t)k_v_fixed;
    } else if (cursor->position != first + (uint32_t)count * CONMON_LUMIVANE_VERSIONS_RECORD_SIZE) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Any cursor failure, such as lack of capacity, is reported as AUD_ERR_TRUNCATED, and the body
    // and count stay unchanged.
    if (conmon_lumivane_body_alloc(body, cursor, 0, CONMON_LUMIVANE_VERSIONS_RECORD_SIZE, &offset, &at) != AUD_SUCCESS)
        return AUD_ERR_TRUNCATED;
    memcpy(at, record, CONMON_LUMIVANE_VERSIONS_RECORD_SIZE);
    // Only the first record sets the records offset; later ones only raise the count.
    if (count == 0 || first == 0)
        conmon_wire_put_be16(body + k_v_records_offset, offset);
    conmon_wire_put_be16(body + k_v_record_count, (uint16_t)(count + 1));
    return AUD_SUCCESS;
}

// ---- 0x0086 ----

void conmon_lumivane_msg86_init(uint8_t *body, uint32_t head_value, const uint8_t bytes[4])
{
    memset(body, 0, k_m86_size);
    conmon_lumivane_init_head(body, CONMON_LUMIVANE_TYPE_MSG86, head_value);
    // The caller's four bytes go right after the head, unchanged.
    memcpy(body + k_data, bytes, 4);
}

size_t conmon_lumivane_msg86_get_size(void)
{
    return k_m86_size;
}

uint8_t conmon_lumivane_msg86_get_byte(const uint8_t *body, size_t length, unsigned int index)
{
    // Index 4 or higher, or a body too short for the byte, reads as 0.
    return index < 4 ? lv_u8(body, length, k_data + index) : 0;
}

// ---- 0x00C0 ----

void conmon_lumivane_msgc0_init(uint8_t *body, uint32_t head_value)
{
    memset(body, 0, CONMON_LUMIVANE_MSGC0_SIZE);
    conmon_lumivane_init_head(body, CONMON_LUMIVANE_TYPE_MSGC0, head_value);
}

size_t conmon_lumivane_msgc0_get_size(void)
{
    return CONMON_LUMIVANE_MSGC0_SIZE;
}

static const uint8_t *conmon_lumivane_msgc0_id(const uint8_t *body, size_t length, size_t index)
{
    // Ids lie back to back from 8, one id width apart.
    size_t at = k_c0_ids + index * CONMON_LUMIVANE_ID_SIZE;
    return body && at + CONMON_LUMIVANE_ID_SIZE <= length ? body + at : NULL;
}

const uint8_t *conmon_lumivane_msgc0_get_first_id(const uint8_t *body, size_t length)
{
    return conmon_lumivane_msgc0_id(body, length, 0);
}

const uint8_t *conmon_lumivane_msgc0_get_second_id(const uint8_t *body, size_t length)
{
    return conmon_lumivane_msgc0_id(body, length, 1);
}

const uint8_t *conmon_lumivane_msgc0_get_third_id(const uint8_t *body, size_t length)
{
    return conmon_lumivane_msgc0_id(body, length, 2);
}

void conmon_lumivane_msgc0_set_ids(uint8_t *body, const uint8_t *first, const uint8_t *second, const uint8_t *third)
{
    // A null id writes an all-zero id in that slot.
    const uint8_t *ids[3] = {first, second, third};
    for (size_t i = 0; i < 3; i++) {
        uint8_t *at = body + k_c0_ids + i * CONMON_LUMIVANE_ID_SIZE;
        if (ids[i])
            memcpy(at, ids[i], CONMON_LUMIVANE_ID_SIZE);
        else
            memset(at, 0, CONMON_LUMIVANE_ID_SIZE);
    }
}

aud_error conmon_lumivane_msgc0_get_version(const uint8_t *body, size_t length, unsigned int index,
                                            conmon_lumivane_version *version, uint32_t *value)
{
    if (!body || index > 2)
        return AUD_ERR_INVALIDPARAMETER;
    uint16_t v = conmon_lumivane_get_version(body, length);
    uint32_t word = 0;
    uint32_t word_value = 0;
    // Indexes 0 and 1 have a version word and a value; the value is read only from versions above
    // 0x0700.
    if (index < 2) {
        word = lv_u32(body, length, k_c0_versions + 4 * index);
        if (v > k_c0_version_texts)
            word_value = lv_u32(body, length, k_c0_version_values + 4 * index);
    } else if (v >= k_c0_version_third) {
        word = lv_u32(body, length, k_c0_third_version);
    }
    if (version)
        *version = lv_split_version(word);
    if (value)
        *value = word_value;
    return AUD_SUCCESS;
}

aud_error conmon_lumivane_msgc0_set_version(uint8_t *body, unsigned int index, const conmon_lumivane_version *version,
                                            const uint32_t *value)
{
    if (!body || index > 2)
        return AUD_ERR_INVALIDPARAMETER;
    // The third version has no value slot, so any value passed with index 2 is ignored.
    if (index == 2) {
        conmon_wire_put_be32(body + k_c0_third_version, lv_join_version(version));
        return AUD_SUCCESS;
    }
    conmon_wire_put_be32(body + k_c0_versions + 4 * index, lv_join_version(version));
    // A null value stores 0.
    conmon_wire_put_be32(body + k_c0_version_values + 4 * index, value ? *value : 0);
    return AUD_SUCCESS;
}

uint32_t conmon_lumivane_msgc0_get_extra_value(const uint8_t *body, size_t length)
{
    // The extra word is read only from version 0x0606.
    if (conmon_lumivane_get_version(body, length) < k_c0_version_extra)
        return 0;
    return lv_u32(body, length, k_c0_extra);
}

void conmon_lumivane_msgc0_set_extra_value(uint8_t *body, uint32_t value)
{
    conmon_wire_put_be32(body + k_c0_extra, value);
}

const char *conmon_lumivane_msgc0_get_first_name(const uint8_t *body, size_t length)
{
    // Both long names need a version above 0x0700, while the short name needs 0x0712 or later; an
    // empty name reads as NULL.
    if (conmon_lumivane_get_version(body, length) <= k_c0_version_texts)
        return NULL;
    return lv_text(body, length, k_c0_first_text, CONMON_LUMIVANE_TEXT_SIZE);
}

const char *conmon_lumivane_msgc0_get_second_name(const uint8_t *body, size_t length)
{
    if (conmon_lumivane_get_version(body, length) <= k_c0_version_texts)
        return NULL;
    return lv_text(body, length, k_c0_second_text, CONMON_LUMIVANE_TEXT_SIZE);
}

const char *conmon_lumivane_msgc0_get_short_name(const uint8_t *body, size_t length)
{
    if (conmon_lumivane_get_version(body, length) < k_c0_version_short)
        return NULL;
    return lv_text(body, length, k_c0_short_text, CONMON_LUMIVANE_SHORT_TEXT_SIZE);
}

void conmon_lumivane_msgc0_set_first_name(uint8_t *body, const char *text)
{
    // Setters write whatever version the body claims; the getters' gates apply only on reading.
    lv_set_text(body, k_c0_first_text, CONMON_LUMIVANE_TEXT_SIZE, text);
}

void conmon_lumivane_msgc0_set_second_name(uint8_t *body, const char *text)
{
    lv_set_text(body, k_c0_second_text, CONMON_LUMIVANE_TEXT_SIZE, text);
}

void conmon_lumivane_msgc0_set_short_name(uint8_t *body, const char *text)
{
    lv_set_text(body, k_c0_short_text, CONMON_LUMIVANE_SHORT_TEXT_SIZE, text);
}

// ---- 0x00E1 ----

void conmon_lumivane_msge1_init(uint8_t *body, uint32_t head_value)
{
    // A zeroed flag word means no value is present until a setter marks it.
    memset(body, 0, k_e1_size);
    conmon_lumivane_init_head(body, CONMON_LUMIVANE_TYPE_MSGE1, head_value);
}

size_t conmon_lumivane_msge1_get_size(void)
{
    return k_e1_size;
}

static void conmon_lumivane_msge1_set(uint8_t *body, size_t offset, uint16_t flag, uint32_t bits)
{
    // Each setter stores its word and ORs in its own presence bit, leaving the others' bits as
    // they were.
    conmon_wire_put_be32(body + offset, bits);
    conmon_wire_put_be16(body + k_e1_flags, (uint16_t)(conmon_wire_be16(body + k_e1_flags) | flag));
}

static aud_error conmon_lumivane_msge1_get(const uint8_t *body, size_t length, size_t offset, uint16_t flag,
                                           uint32_t *bits)
{
    // A value whose presence bit is clear is reported as AUD_ERR_INVALIDPARAMETER, the same code
    // as a null argument.
    if (!body || !bits || !(lv_u16(body, length, k_e1_flags) & flag) || offset + 4 > length)
        return AUD_ERR_INVALIDPARAMETER;
    *bits = conmon_wire_be32(body + offset);
    return AUD_SUCCESS;
}

void conmon_lumivane_msge1_set_first(uint8_t *body, float value)
{
    uint32_t bits;
    // The float's bit pattern is copied, not converted, and then goes out big-endian like any
    // other 32-bit word.
    memcpy(&bits, &value, sizeof(bits));
    conmon_lumivane_msge1_set(body, k_e1_first, CONMON_LUMIVANE_MSGE1_FIRST, bits);
}

void conmon_lumivane_msge1_set_second(uint8_t *body, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    conmon_lumivane_msge1_set(body, k_e1_second, CONMON_LUMIVANE_MSGE1_SECOND, bits);
}

void conmon_lumivane_msge1_set_value(uint8_t *body, uint32_t value)
{
    conmon_lumivane_msge1_set(body, k_e1_value, CONMON_LUMIVANE_MSGE1_VALUE, value);
}

aud_error conmon_lumivane_msge1_get_first(const uint8_t *body, size_t length, float *value)
{
    uint32_t bits = 0;
    aud_error result = conmon_lumivane_msge1_get(body, length, k_e1_first, CONMON_LUMIVANE_MSGE1_FIRST, &bits);
    // Bits become a float again only on success; a null value pointer always yields
    // AUD_ERR_INVALIDPARAMETER.
    if (result == AUD_SUCCESS && value)
        memcpy(value, &bits, sizeof(bits));
    return value ? result : AUD_ERR_INVALIDPARAMETER;
}

aud_error conmon_lumivane_msge1_get_second(const uint8_t *body, size_t length, float *value)
{
    uint32_t bits = 0;
    aud_error result = conmon_lumivane_msge1_get(body, length, k_e1_second, CONMON_LUMIVANE_MSGE1_SECOND, &bits);
    if (result == AUD_SUCCESS && value)
        memcpy(value, &bits, sizeof(bits));
    return value ? result : AUD_ERR_INVALIDPARAMETER;
}

aud_error conmon_lumivane_msge1_get_value(const uint8_t *body, size_t length, uint32_t *value)
{
    return conmon_lumivane_msge1_get(body, length, k_e1_value, CONMON_LUMIVANE_MSGE1_VALUE, value);
}

// ---- GPIO ----

void conmon_lumivane_gpio_control_init(uint8_t *body, uint32_t head_value, uint16_t field, uint16_t count)
{
    // Control records are 8 bytes: a 32-bit mask then a 32-bit value.
    lv_gpio_init(body, CONMON_LUMIVANE_TYPE_GPIO_CONTROL, head_value, field, count, k_gpio_control_record);
}

aud_error conmon_lumivane_gpio_control_set_record(uint8_t *body, uint16_t index, uint32_t mask, uint32_t value)
{
    // The index is bounded only by the largest body size, not by the count given to init; the
    // caller's buffer must reach 16 + 8 * (index + 1) bytes.
    size_t at = lv_record_at(k_max, k_gpio_records, index, k_gpio_control_record);
    if (!body || !at)
        return AUD_ERR_RANGE;
    conmon_wire_put_be32(body + at, mask);
    conmon_wire_put_be32(body + at + 4, value);
    return AUD_SUCCESS;
}

size_t conmon_lumivane_gpio_control_get_size(const uint8_t *body, size_t length)
{
    return lv_gpio_size(body, length, k_gpio_control_record);
}

uint16_t conmon_lumivane_gpio_control_get_field(const uint8_t *body, size_t length)
{
    return lv_u16(body, length, k_gpio_field);
}

uint16_t conmon_lumivane_gpio_control_get_count(const uint8_t *body, size_t length)
{
    return lv_u16(body, length, k_gpio_count);
}

aud_error conmon_lumivane_gpio_control_get_record(const uint8_t *body, size_t length, uint16_t index, uint32_t *mask,
                                                  uint32_t *value)
{
    if (!body)
        return AUD_ERR_INVALIDPARAMETER;
    // Reads go by the body's own record size and offset, needing at least 8 bytes per record.
    size_t at = lv_gpio_record(body, length, index, k_gpio_control_record);
    if (!at)
        return AUD_ERR_TRUNCATED;
    if (mask)
        *mask = conmon_wire_be32(body + at);
    if (value)
        *value = conmon_wire_be32(body + at + 4);
    return AUD_SUCCESS;
}

void conmon_lumivane_gpio_status_init(uint8_t *body, uint32_t head_value, uint16_t field, uint16_t count)
{
    // Status records are 20 bytes: trigger, input mask, input value, output mask and output value.
    lv_gpio_init(body, CONMON_LUMIVANE_TYPE_GPIO_STATUS, head_value, field, count, k_gpio_status_record);
}

aud_error conmon_lumivane_gpio_status_set_record(uint8_t *body, uint16_t index, uint32_t trigger, uint32_t input_mask,
                                                 uint32_t input_value, uint32_t output_mask, uint32_t output_value)
{
    // Index 0 lies at 16; the bound is again the largest body size, so the buffer must reach 16 +
    // 20 * (index + 1) bytes.
    size_t at = lv_record_at(k_max, k_gpio_records, index, k_gpio_status_record);
    if (!body || !at)
        return AUD_ERR_RANGE;
    const uint32_t fields[5] = {trigger, input_mask, input_value, output_mask, output_value};
    for (size_t i = 0; i < 5; i++)
        conmon_wire_put_be32(body + at + 4 * i, fields[i]);
    return AUD_SUCCESS;
}

size_t conmon_lumivane_gpio_status_get_size(const uint8_t *body, size_t length)
{
    return lv_gpio_size(body, length, k_gpio_status_record);
}

uint16_t conmon_lumivane_gpio_status_get_field(const uint8_t *body, size_t length)
{
    return lv_u16(body, length, k_gpio_field);
}

uint16_t conmon_lumivane_gpio_status_get_count(const uint8_t *body, size_t length)
{
    return lv_u16(body, length, k_gpio_count);
}

aud_error conmon_lumivane_gpio_status_get_record(const uint8_t *body, size_t length, uint16_t index,
                                                 uint32_t *trigger, uint32_t *input_mask, uint32_t *input_value,
                                                 uint32_t *output_mask, uint32_t *output_value)
{
    if (!body)
        return AUD_ERR_INVALIDPARAMETER;
    // Each output pointer is optional; null ones are skipped.
    size_t at = lv_gpio_record(body, length, index, k_gpio_status_record);
    if (!at)
        return AUD_ERR_TRUNCATED;
    uint32_t *outs[5] = {trigger, input_mask, input_value, output_mask, output_value};
    for (size_t i = 0; i < 5; i++) {
        if (outs[i])
            *outs[i] = conmon_wire_be32(body + at + 4 * i);
    }
    return AUD_SUCCESS;
}

// ---- Record list layout ----

int conmon_lumivane_record_list_get_flag(const uint8_t *body, size_t length)
{
    // Any nonzero flag word reads as 1.
    return lv_u16(body, length, k_rl_flag) != 0;
}

uint16_t conmon_lumivane_record_list_get_value(const uint8_t *body, size_t length)
{
    return lv_u16(body, length, k_rl_value);
}

uint16_t conmon_lumivane_record_list_get_count(const uint8_t *body, size_t length)
{
    return lv_u16(body, length, k_rl_count);
}

int conmon_lumivane_record_list_get_second_flag(const uint8_t *body, size_t length)
{
    // The second flag is read only from versions above 0x0721.
    if (conmon_lumivane_get_version(body, length) <= k_rl_version_second_flag)
        return 0;
    return lv_u16(body, length, k_rl_second_flag) != 0;
}

int conmon_lumivane_record_list_get_option(const uint8_t *body, size_t length)
{
    // Only bit 0 of the option word counts, and only from versions above 0x0723.
    if (conmon_lumivane_get_version(body, length) <= k_rl_version_option)
        return 0;
    return (lv_u16(body, length, k_rl_option) & k_rl_option_bit) != 0;
}

aud_error conmon_lumivane_record_list_get_record(const uint8_t *body, size_t length, uint16_t index,
                                                 const uint8_t **record, uint16_t *record_size)
{
    if (!body || !record)
        return AUD_ERR_INVALIDPARAMETER;
    uint16_t size = lv_u16(body, length, k_rl_size);
    uint16_t first = lv_u16(body, length, k_rl_offset);
    // An index past the count, a record size of 0 or an offset of 0 is reported as out of range.
    if (index >= conmon_lumivane_record_list_get_count(body, length) || size == 0 || first == 0)
        return AUD_ERR_RANGE;
    // The sender's record size is the stride and is handed back, so callers can parse records of
    // any width.
    size_t at = lv_record_at(length, first, index, size);
    if (!at)
        return AUD_ERR_TRUNCATED;
    *record = body + at;
    if (record_size)
        *record_size = size;
    return AUD_SUCCESS;
}

// ---- Metering listener types ----

void conmon_lumivane_msg90_init(uint8_t *body, uint32_t head_value)
{
    memset(body, 0, k_m90_size);
    conmon_lumivane_init_head(body, CONMON_LUMIVANE_TYPE_MSG90, head_value);
}

aud_error conmon_lumivane_msg90_get_value(const uint8_t *body, size_t length, uint16_t *value)
{
    if (!body || !value)
        return AUD_ERR_INVALIDPARAMETER;
    // The value counts only when its presence bit is set, as msg15_set_value sets it, and the body
    // holds all 12 bytes.
    if (!(lv_u16(body, length, k_m15_flags) & CONMON_LUMIVANE_MSG90_VALUE_PRESENT) || length < k_m90_size)
        return AUD_ERR_NODATA;
    *value = conmon_wire_be16(body + k_m15_value);
    return AUD_SUCCESS;
}

size_t conmon_lumivane_msg90_get_size(void)
{
    return k_m90_size;
}

void conmon_lumivane_msg92_init(uint8_t *body, uint16_t value)
{
    memset(body, 0, k_m92_size);
    // This body always carries a head value of 0.
    conmon_lumivane_init_head(body, CONMON_LUMIVANE_TYPE_MSG92, 0);
    conmon_wire_put_be16(body + k_small_first, value);
}

uint16_t conmon_lumivane_msg92_get_value(const uint8_t *body, size_t length)
{
    return lv_u16(body, length, k_small_first);
}

size_t conmon_lumivane_msg92_get_size(void)
{
    return k_m92_size;
}

void conmon_lumivane_msg77_init(uint8_t *body, uint32_t head_value, conmon_lumivane_body_cursor *cursor)
{
    memset(body, 0, k_m77_size);
    conmon_lumivane_init_head(body, CONMON_LUMIVANE_TYPE_MSG77, head_value);
    // Starts the heap at 12, past the fixed value, so later allocations do not overlap it.
    if (cursor)
        conmon_lumivane_body_cursor_init(cursor, (uint32_t)k_m77_size);
}

aud_error conmon_lumivane_msg77_set_value(uint8_t *body, int flag, uint32_t value)
{
    // A zero flag is refused; a nonzero one is not stored, and only the value is written.
    if (!body || !flag)
        return AUD_ERR_INVALIDPARAMETER;
    conmon_wire_put_be32(body + k_small_first, value);
    return AUD_SUCCESS;
}

uint32_t conmon_lumivane_msg77_get_value(const uint8_t *body, size_t length)
{
    return lv_u32(body, length, k_small_first);
}

size_t conmon_lumivane_msg77_get_size(void)
{
    return k_m77_size;
}

void conmon_lumivane_msg78_init(uint8_t *body, uint32_t first, uint32_t second)
{
    memset(body, 0, k_m78_size);
    // Head value is always 0; the two words follow at 8 and 12.
    conmon_lumivane_init_head(body, CONMON_LUMIVANE_TYPE_MSG78, 0);
    conmon_wire_put_be32(body + k_small_first, first);
    conmon_wire_put_be32(body + k_small_second, second);
}

uint32_t conmon_lumivane_msg78_get_first(const uint8_t *body, size_t length)
{
    return lv_u32(body, length, k_small_first);
}

uint32_t conmon_lumivane_msg78_get_second(const uint8_t *body, size_t length)
{
    // Second word at 12; a body shorter than 16 bytes reads it as 0.
    return lv_u32(body, length, k_small_second);
}

size_t conmon_lumivane_msg78_get_size(void)
{
    return k_m78_size;
}
