/*
 * Keeps a format set's audio encodings in two forms: PCM depths as a bit mask plus the first depth
 * recorded, and other encodings as an ascending list of at most AUREL_FORMATS_MAX_ENCODINGS
 * entries. Every reader goes through aurel_formats_listed, so a count read from the wire never
 * takes it past the array. aurel_formats_add_encoding keeps the mask, the list order and the
 * default; set_encodings and derive build through it, and choose_encoding and match use these
 * parts to pick an encoding two sets of one rate share. The rest gives accessors, comparisons and
 * text forms for video, ancillary and media formats, and names the flow negotiation states.
 */
#include "aurel_formats.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "aud_text.h"

// ---------------------------------------------------------------------------
// Audio format sets
// ---------------------------------------------------------------------------

static const unsigned int k_pcm_mask_bits = AUREL_ENCODING_PCM_MAX / 8;

// An encoding value from 1 to AUREL_ENCODING_PCM_MAX is a PCM depth in bits; 0 is excluded, which
// keeps aurel_pcm_mask_bit away from its wrap at depth 0.
static bool aurel_encoding_is_pcm(uint16_t encoding)
{
    return encoding >= 1 && encoding <= AUREL_ENCODING_PCM_MAX;
}

// Mask bit of a PCM depth: 8 bits is bit 0, 24 bits bit 2; depths between
// whole bytes round up.
static unsigned int aurel_pcm_mask_bit(uint16_t depth)
{
    // Traced: 8 gives 15/8-1 = 0, 16 gives 1, 20 gives 27/8-1 = 2, the same bit as 24.
    return (depth + 7u) / 8u - 1u;
}

static uint16_t aurel_pcm_mask_depth(unsigned int bit)
{
    // Inverse only for whole bytes: bit 2 reads back as 24, so a 20-bit depth added to the mask is
    // listed later as 24.
    return (uint16_t)(8u * (bit + 1u));
}

// The listed count, never more than the list holds: a count read from the
// wire must not send readers past the array.
static uint16_t aurel_formats_listed(const aurel_formats *set)
{
    // Example: a num_encodings of 300 read from the wire is treated as
    // AUREL_FORMATS_MAX_ENCODINGS.
    return set->num_encodings < AUREL_FORMATS_MAX_ENCODINGS ? set->num_encodings
                                                            : (uint16_t)AUREL_FORMATS_MAX_ENCODINGS;
}

int aurel_formats_is_valid(const aurel_formats *set)
{
    // Only the rate and the default are checked; a valid set may have an empty list and an empty
    // mask.
    return set && set->sample_rate != 0 && set->default_encoding != 0;
}

int aurel_formats_equals(const aurel_formats *a, const aurel_formats *b)
{
    if (!a || !b) {
        return 0;
    }
    if (a == b) {
        return 1;
    }
    if (a->sample_rate != b->sample_rate || a->default_encoding != b->default_encoding ||
        a->num_encodings != b->num_encodings || a->pcm_depth != b->pcm_depth ||
        a->pcm_depth_mask != b->pcm_depth_mask) {
        return 0;
    }
    // The raw counts were found equal above, so the clamped count of a covers the same prefix of
    // both arrays; entries past it are not compared.
    return memcmp(a->encodings, b->encodings, aurel_formats_listed(a) * sizeof a->encodings[0]) == 0;
}

uint32_t aurel_formats_get_sample_rate(const aurel_formats *set)
{
    return set ? set->sample_rate : 0;
}

uint16_t aurel_formats_get_default_encoding(const aurel_formats *set)
{
    return set ? set->default_encoding : 0;
}

uint16_t aurel_formats_get_num_encodings(const aurel_formats *set)
{
    return set ? aurel_formats_listed(set) : 0;
}

uint16_t aurel_formats_get_encoding(const aurel_formats *set, unsigned int index)
{
    if (!set || index >= aurel_formats_listed(set)) {
        return 0;
    }
    return set->encodings[index];
}

uint16_t aurel_formats_get_pcm_depth(const aurel_formats *set)
{
    return set ? set->pcm_depth : 0;
}

uint16_t aurel_formats_get_pcm_depth_mask(const aurel_formats *set)
{
    return set ? set->pcm_depth_mask : 0;
}

uint16_t aurel_formats_get_encoding_count(const aurel_formats *set)
{
    if (!set) {
        return 0;
    }
    // All PCM depths count as one entry, matching the single PCM24 entry that
    // aurel_formats_get_encodings reports for them.
    return (uint16_t)(aurel_formats_listed(set) + (set->pcm_depth ? 1 : 0));
}

static bool aurel_formats_lists_encoding(const aurel_formats *set, uint16_t encoding)
{
    uint16_t count = aurel_formats_listed(set);
    // The scan stops at the first entry above the one sought, which relies on the ascending order
    // aurel_formats_add_encoding keeps.
    for (uint16_t i = 0; i < count && set->encodings[i] <= encoding; i++) {
        if (set->encodings[i] == encoding) {
            return true;
        }
    }
    return false;
}

int aurel_formats_supports_encoding(const aurel_formats *set, uint16_t encoding)
{
    if (!set) {
        return 0;
    }
    // PCM is answered from the mask at the rounded bit: a set holding 24 has bit 2 set, so it also
    // supports 20 and 17. A PCM value whose bit is clear still falls through to the list.
    if (aurel_encoding_is_pcm(encoding) && ((set->pcm_depth_mask >> aurel_pcm_mask_bit(encoding)) & 1)) {
        return 1;
    }
    return aurel_formats_lists_encoding(set, encoding);
}

aud_error aurel_formats_add_encoding(aurel_formats *set, uint16_t encoding)
{
    if (!set || encoding == 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (aurel_encoding_is_pcm(encoding)) {
        // PCM depths never enter the list. pcm_depth keeps the first depth added, unrounded:
        // adding 20 then 24 sets bit 2 twice and leaves pcm_depth at 20.
        set->pcm_depth_mask |= (uint16_t)(1u << aurel_pcm_mask_bit(encoding));
        if (set->pcm_depth == 0) {
            set->pcm_depth = encoding;
        }
    } else if (!aurel_formats_lists_encoding(set, encoding)) {
        uint16_t count = aurel_formats_listed(set);
        // A full list refuses a new encoding with AUD_ERR_TRUNCATED and leaves the set, default
        // included, unchanged; a repeated non-PCM encoding is skipped above and still succeeds.
        if (count >= AUREL_FORMATS_MAX_ENCODINGS) {
            return AUD_ERR_TRUNCATED;
        }
        uint16_t at = 0;
        // Finds the first entry not below the new one; the memmove that follows has room because
        // count is below the capacity here.
        while (at < count && set->encodings[at] < encoding) {
            at++;
        }
        memmove(&set->encodings[at + 1], &set->encodings[at], (count - at) * sizeof set->encodings[0]);
        set->encodings[at] = encoding;
        // Taken from the clamped count, so an oversized count from the wire shrinks to the real
        // length plus one.
        set->num_encodings = (uint16_t)(count + 1);
    }
    // The default is the first encoding added, PCM or not, and later adds never replace it.
    if (set->default_encoding == 0) {
        set->default_encoding = encoding;
    }
    return AUD_SUCCESS;
}

static void aurel_formats_clear_encodings(aurel_formats *set)
{
    set->default_encoding = 0;
    set->num_encodings = 0;
    set->pcm_depth = 0;
    set->pcm_depth_mask = 0;
    memset(set->encodings, 0, sizeof set->encodings);
}

// Returns how many encodings failed: every one when set or encodings is null, and each zero value
// or each one refused for a full list otherwise.
unsigned int aurel_formats_set_encodings(aurel_formats *set, const uint16_t *encodings, unsigned int count)
{
    if (!set) {
        return count;
    }
    // A set whose default_encoding is 0 is taken as already empty and is not cleared first.
    if (set->default_encoding != 0) {
        aurel_formats_clear_encodings(set);
    }
    unsigned int failures = 0;
    for (unsigned int i = 0; i < count; i++) {
        if (!encodings || aurel_formats_add_encoding(set, encodings[i]) != AUD_SUCCESS) {
            failures++;
        }
    }
    return failures;
}

void aurel_formats_get_encodings(const aurel_formats *set, aurel_encodings *out)
{
    if (!out) {
        return;
    }
    memset(out, 0, sizeof *out);
    if (!set) {
        return;
    }
    if (set->pcm_depth) {
        // Every PCM depth is reported as the single value AUREL_ENCODING_PCM24, first; with PCM
        // present the loop below then fits at most AUREL_FORMATS_MAX_ENCODINGS minus one listed
        // entries.
        out->values[out->count++] = AUREL_ENCODING_PCM24;
    }
    uint16_t listed = aurel_formats_listed(set);
    for (uint16_t i = 0; i < listed && out->count < AUREL_FORMATS_MAX_ENCODINGS; i++) {
        out->values[out->count++] = set->encodings[i];
    }
}

// Collects distinct encodings: writes while there is room, counts all.
struct aurel_encoding_collector {
    // The caller's buffer; null when only the count is wanted.
    uint16_t *values;
    // How many values the caller's buffer holds.
    unsigned int room;
    // Distinct values seen so far, which is also the next free slot of seen and may exceed room.
    unsigned int total;
    // Every encoding seen, for the duplicate test.
    uint16_t seen[1 + AUREL_FORMATS_MAX_ENCODINGS + 1 + 8];
};

static void aurel_encoding_collect(aurel_encoding_collector *collector, uint16_t encoding)
{
    // Zero stands for unset, so an empty default or pcm_depth adds nothing.
    if (encoding == 0) {
        return;
    }
    for (unsigned int i = 0; i < collector->total; i++) {
        if (collector->seen[i] == encoding) {
            return;
        }
    }
    // Values past room are still counted, so the caller learns the size it needs from the returned
    // count.
    if (collector->values && collector->total < collector->room) {
        collector->values[collector->total] = encoding;
    }
    collector->seen[collector->total++] = encoding;
}

// *count holds the buffer's capacity on entry and the number of distinct encodings on return. The
// order is default, list, pcm_depth, then mask depths ascending: with pcm_depth 20 and mask bits 0
// and 2 the PCM part gives 20, 8, 24, since 20 is not a mask depth.
aud_error aurel_formats_list_all_encodings(const aurel_formats *set, unsigned int *count, uint16_t *values)
{
    if (!set || !count) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aurel_encoding_collector collector = {};
    collector.values = values;
    collector.room = *count;
    aurel_encoding_collect(&collector, set->default_encoding);
    uint16_t listed = aurel_formats_listed(set);
    for (uint16_t i = 0; i < listed; i++) {
        aurel_encoding_collect(&collector, set->encodings[i]);
    }
    aurel_encoding_collect(&collector, set->pcm_depth);
    for (unsigned int bit = 0; bit < k_pcm_mask_bits; bit++) {
        if ((set->pcm_depth_mask >> bit) & 1) {
            aurel_encoding_collect(&collector, aurel_pcm_mask_depth(bit));
        }
    }
    *count = collector.total;
    return AUD_SUCCESS;
}

aud_error aurel_formats_copy_encodings(aurel_formats *destination, const aurel_formats *source)
{
    if (!destination || !source) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Everything but the rate is taken from source; the destination keeps its own sample rate.
    uint32_t rate = destination->sample_rate;
    *destination = *source;
    destination->sample_rate = rate;
    return AUD_SUCCESS;
}

// First PCM depth in both masks, from the smaller recorded depth up.
static uint16_t aurel_formats_common_pcm_depth(const aurel_formats *a, const aurel_formats *b)
{
    // pcm_depth may hold a depth outside the PCM range; then PCM24 is used without looking at the
    // masks.
    uint16_t smaller = a->pcm_depth < b->pcm_depth ? a->pcm_depth : b->pcm_depth;
    if (smaller > AUREL_ENCODING_PCM_MAX) {
        return AUREL_ENCODING_PCM24;
    }
    uint16_t common = a->pcm_depth_mask & b->pcm_depth_mask;
    // Scans from the smaller depth's bit upward. Example: a has depth 16 with bits 1 and 2, b has
    // depth 24 with bit 2; the scan starts at bit 1, finds bit 2 common and returns 24. With
    // nothing common at or above that bit the answer is PCM24.
    for (unsigned int bit = aurel_pcm_mask_bit(smaller); bit < k_pcm_mask_bits; bit++) {
        if ((common >> bit) & 1) {
            return aurel_pcm_mask_depth(bit);
        }
    }
    return AUREL_ENCODING_PCM24;
}

uint16_t aurel_formats_choose_encoding(const aurel_formats *a, const aurel_formats *b)
{
    if (!a || !b) {
        return 0;
    }
    // Order of preference: a's non-PCM default if b supports it, then b's non-PCM default if a
    // does, then PCM when both carry a depth, then a's list in ascending order.
    if (a->default_encoding > AUREL_ENCODING_PCM_MAX && aurel_formats_supports_encoding(b, a->default_encoding)) {
        return a->default_encoding;
    }
    if (b->default_encoding > AUREL_ENCODING_PCM_MAX && aurel_formats_supports_encoding(a, b->default_encoding)) {
        return b->default_encoding;
    }
    // Once both sides carry PCM a PCM depth is returned, even when the masks share no bit, and the
    // lists are not consulted.
    if (a->pcm_depth && b->pcm_depth) {
        return aurel_formats_common_pcm_depth(a, b);
    }
    uint16_t listed = aurel_formats_listed(a);
    for (uint16_t i = 0; i < listed; i++) {
        if (aurel_formats_supports_encoding(b, a->encodings[i])) {
            return a->encodings[i];
        }
    }
    return 0;
}

int aurel_formats_match(const aurel_formats *a, const aurel_formats *b, aurel_audio_format *out)
{
    // Rates must be equal; no conversion between rates is considered.
    if (!a || !b || a->sample_rate != b->sample_rate) {
        return 0;
    }
    uint16_t encoding = aurel_formats_choose_encoding(a, b);
    if (encoding == 0) {
        return 0;
    }
    if (out) {
        out->sample_rate = a->sample_rate;
        out->encoding = encoding;
    }
    return 1;
}

int aurel_formats_supports_audio_format(const aurel_formats *set, const aurel_audio_format *format)
{
    return set && format && set->sample_rate == format->sample_rate &&
           aurel_formats_supports_encoding(set, format->encoding);
}

int aurel_encodings_compatible(uint16_t a, uint16_t b)
{
    // Any two PCM depths count as compatible; other encodings only with themselves.
    return a == b || (aurel_encoding_is_pcm(a) && aurel_encoding_is_pcm(b));
}

// Narrows a capability to one encoding and the ones compatible with it; 0 picks the capability's
// default. Example: capability with pcm_depth 16, mask bits 1 and 2 and a non-PCM list, derived
// with 24: result default 24, pcm_depth 24, mask bits 1 and 2, empty list.
aud_error aurel_formats_derive(aurel_formats *out, const aurel_formats *capability, uint16_t encoding)
{
    if (!out || !aurel_formats_is_valid(capability)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (encoding == 0) {
        encoding = capability->default_encoding;
    }
    if (!aurel_formats_supports_encoding(capability, encoding)) {
        return AUD_ERR_INVALIDDATA;
    }
    // Built aside so that out may be the capability itself.
    aurel_formats derived;
    memset(&derived, 0, sizeof derived);
    derived.sample_rate = capability->sample_rate;
    // Added first so that it becomes the derived set's default and, for PCM, its pcm_depth.
    aurel_formats_add_encoding(&derived, encoding);
    if (capability->pcm_depth && aurel_encodings_compatible(capability->pcm_depth, encoding)) {
        aurel_formats_add_encoding(&derived, capability->pcm_depth);
    }
    uint16_t listed = aurel_formats_listed(capability);
    for (uint16_t i = 0; i < listed; i++) {
        if (aurel_encodings_compatible(capability->encodings[i], encoding)) {
            aurel_formats_add_encoding(&derived, capability->encodings[i]);
        }
    }
    for (unsigned int bit = 0; bit < k_pcm_mask_bits; bit++) {
        uint16_t depth = aurel_pcm_mask_depth(bit);
        if (((capability->pcm_depth_mask >> bit) & 1) && aurel_encodings_compatible(depth, encoding)) {
            aurel_formats_add_encoding(&derived, depth);
        }
    }
    *out = derived;
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Video formats
// ---------------------------------------------------------------------------

const char *aurel_video_encoding_to_string(uint32_t encoding)
{
    // JPEG2000 is the only video encoding named; anything else prints as "?".
    return encoding == AUREL_VIDEO_ENCODING_JPEG2000 ? "JPEG2000" : "?";
}

const char *aurel_video_encoding_to_short_string(uint32_t encoding)
{
    return encoding == AUREL_VIDEO_ENCODING_JPEG2000 ? "J2K" : "?";
}

// On failure returns 0 and leaves *rest at text; on success *rest points just past the name.
uint32_t aurel_video_encoding_from_string(const char *text, const char **rest)
{
    if (rest) {
        *rest = text;
    }
    if (!text) {
        return 0;
    }
    const char *start = text_skip_space(text);
    static const char *const k_names[] = {"JPEG2000", "J2K"};
    for (const char *name : k_names) {
        size_t length = text_prefix_length_nocase(start, name);
        // A matched prefix counts only when the next character is not a letter or digit, so a
        // longer word beginning with a name is rejected.
        if (length > 0 && !isalnum((unsigned char)start[length])) {
            if (rest) {
                *rest = start + length;
            }
            return AUREL_VIDEO_ENCODING_JPEG2000;
        }
    }
    return 0;
}

void aurel_video_format_init(aurel_video_format *format, uint32_t encoding, uint32_t parameter)
{
    if (!format) {
        return;
    }
    memset(format, 0, sizeof *format);
    format->encoding = encoding;
    format->parameter = parameter;
}

void aurel_video_format_copy(aurel_video_format *destination, const aurel_video_format *source)
{
    if (destination && source) {
        *destination = *source;
    }
}

uint32_t aurel_video_format_get_encoding(const aurel_video_format *format)
{
    return format ? format->encoding : 0;
}

uint32_t aurel_video_format_get_parameter(const aurel_video_format *format)
{
    return format ? format->parameter : 0;
}

int aurel_video_format_equals(const aurel_video_format *a, const aurel_video_format *b)
{
    if (!a || !b) {
        return 0;
    }
    return a == b || (a->encoding == b->encoding && a->parameter == b->parameter);
}

int aurel_video_format_compatible(const aurel_video_format *a, const aurel_video_format *b)
{
    if (!a || !b || a->encoding != b->encoding) {
        return 0;
    }
    // A parameter of 0 acts as a wildcard matching any parameter of the same encoding.
    return a->parameter == b->parameter || a->parameter == 0 || b->parameter == 0;
}

// snprintf's length when the whole text fitted, else 0.
static size_t aurel_formats_fitted(int written, size_t size)
{
    // A truncated or failed write yields 0, not the length snprintf says was needed.
    return written >= 0 && (size_t)written < size ? (size_t)written : 0;
}

size_t aurel_video_format_to_string(const aurel_video_format *format, char *buffer, size_t size)
{
    if (!format || !buffer || size == 0) {
        return 0;
    }
    // An unknown encoding prints as "?" followed by the parameter.
    int written = snprintf(buffer, size, "%s:%u", aurel_video_encoding_to_string(format->encoding),
                           format->parameter);
    return aurel_formats_fitted(written, size);
}

// ---------------------------------------------------------------------------
// Ancillary formats
// ---------------------------------------------------------------------------

const char *aurel_ancillary_port_kind_to_string(uint32_t kind)
{
    switch (kind) {
    case AUREL_ANCILLARY_PORT_USB_HID:
        return "USB-HID";
    case AUREL_ANCILLARY_PORT_INFRARED:
        return "Infrared";
    case AUREL_ANCILLARY_PORT_SERIAL:
        return "Serial";
    default:
        return "?";
    }
}

void aurel_ancillary_format_clear(aurel_ancillary_format *format)
{
    if (format) {
        format->port_kind = AUREL_ANCILLARY_PORT_NONE;
    }
}

void aurel_ancillary_format_copy(aurel_ancillary_format *destination, const aurel_ancillary_format *source)
{
    if (destination && source) {
        *destination = *source;
    }
}

uint32_t aurel_ancillary_format_get_kind(const aurel_ancillary_format *format)
{
    return format ? format->port_kind : 0;
}

int aurel_ancillary_format_is_set(const aurel_ancillary_format *format)
{
    return format && format->port_kind != AUREL_ANCILLARY_PORT_NONE;
}

int aurel_ancillary_format_equals(const aurel_ancillary_format *a, const aurel_ancillary_format *b)
{
    if (!a || !b) {
        return 0;
    }
    return a == b || a->port_kind == b->port_kind;
}

size_t aurel_ancillary_format_to_string(const aurel_ancillary_format *format, char *buffer, size_t size)
{
    if (!format || !buffer || size == 0) {
        return 0;
    }
    // The port kind is written in hexadecimal with no prefix.
    return aurel_formats_fitted(snprintf(buffer, size, "%x", format->port_kind), size);
}

aud_error aurel_ancillary_format_from_string(aurel_ancillary_format *format, const char *text)
{
    if (!format || !text) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    uint32_t kind = 0;
    aud_error result = text_parse_u32(text, &kind, nullptr, 0, UINT32_MAX, 0);
    if (result != AUD_SUCCESS) {
        return result;
    }
    format->port_kind = kind;
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Media formats and channel attributes
// ---------------------------------------------------------------------------

uint32_t aurel_media_format_get_kind(const aurel_media_format *format)
{
    return format ? format->kind : 0;
}

const aurel_audio_format *aurel_media_format_get_audio(const aurel_media_format *format)
{
    // is_set chooses between the single format and the set; an is_set other than 0 or 1 makes both
    // audio accessors return null.
    return format && format->kind == AUREL_MEDIA_KIND_AUDIO && format->is_set == 0 ? &format->body.audio : nullptr;
}

const aurel_formats *aurel_media_format_get_audio_set(const aurel_media_format *format)
{
    return format && format->kind == AUREL_MEDIA_KIND_AUDIO && format->is_set == 1 ? &format->body.audio_set
                                                                                   : nullptr;
}

const aurel_video_format *aurel_media_format_get_video(const aurel_media_format *format)
{
    return format && format->kind == AUREL_MEDIA_KIND_VIDEO ? &format->body.video : nullptr;
}

const aurel_ancillary_format *aurel_media_format_get_ancillary(const aurel_media_format *format)
{
    return format && format->kind == AUREL_MEDIA_KIND_ANCILLARY ? &format->body.ancillary : nullptr;
}

int aurel_media_formats_equal(const aurel_media_format *a, const aurel_media_format *b)
{
    if (!a || !b) {
        return 0;
    }
    if (a == b) {
        return 1;
    }
    // is_set is compared for every kind, video and ancillary included.
    if (a->kind != b->kind || a->is_set != b->is_set) {
        return 0;
    }
    switch (a->kind) {
    case AUREL_MEDIA_KIND_VIDEO:
        return aurel_video_format_equals(&a->body.video, &b->body.video);
    case AUREL_MEDIA_KIND_ANCILLARY:
        return aurel_ancillary_format_equals(&a->body.ancillary, &b->body.ancillary);
    case AUREL_MEDIA_KIND_AUDIO:
        if (a->is_set) {
            return aurel_formats_equals(&a->body.audio_set, &b->body.audio_set);
        }
        return a->body.audio.sample_rate == b->body.audio.sample_rate &&
               a->body.audio.encoding == b->body.audio.encoding;
    default:
        // Nothing else is carried: two empty formats of one kind are equal.
        return 1;
    }
}

int aurel_channel_attrs_equals(const aurel_channel_attrs *a, const aurel_channel_attrs *b)
{
    // Unlike the other comparisons here, two null pointers count as equal.
    if (a == b) {
        return 1;
    }
    if (!a || !b) {
        return 0;
    }
    // Only field_a, field_b and flag decide equality.
    return a->field_a == b->field_a && a->field_b == b->field_b && a->flag == b->flag;
}

// ---------------------------------------------------------------------------
// Flow negotiation states
// ---------------------------------------------------------------------------

const char *aurel_flow_negotiation_state_to_string(int state)
{
    // The misspellings are kept: logs and tools match on these exact texts.
    static const struct {
        int state;
        const char *name;
    } k_states[] = {
        {0, "NONE"},
        {100, "NEGOTIATING"},
        {101, "ACQUIRING_PORT"},
        {200, "NEGOTIATED"},
        {300, "NEGOTIATION_ERROR"},
        {301, "NO_TX"},
        {302, "RESOURCE_UNAVILABLE"},
        {303, "TX_RESPONE_INVALID"},
        {304, "NO_TX_FLOW"},
        {305, "VERSION_MISMATCH"},
        {306, "INVALID_TOKEN"},
        {321, "UNAUTHENTICATED"},
        {322, "STACK_ERROR"},
        {323, "STACK_RESOURCE_ERROR"},
    };
    // Linear search of the table above; a code not listed gives "UNKNOWN".
    for (const auto &entry : k_states) {
        if (entry.state == state) {
            return entry.name;
        }
    }
    return "UNKNOWN";
}
