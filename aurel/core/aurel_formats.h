// What an Aurel channel or flow carries: an audio format set (sample rate,
// PCM bit depths and other encodings), a single audio format, a video
// format, an ancillary (control port) format, the media format that holds
// one of them, and a channel's attribute record. Also the names of the flow
// negotiation states.
//
// The routing client fills these from ARCP records, compares them and
// derives common formats from them; the layouts below are shared with it.

#ifndef AUREL_FORMATS_H
#define AUREL_FORMATS_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"

// ---------------------------------------------------------------------------
// Audio format sets
// ---------------------------------------------------------------------------

// Encodings 1 to 64 are PCM bit depths; larger values are other encodings.
#define AUREL_ENCODING_PCM_MAX 64
// The PCM encoding reported for a set that carries PCM.
#define AUREL_ENCODING_PCM24 24
// Room for the encodings above AUREL_ENCODING_PCM_MAX in a set.
#define AUREL_FORMATS_MAX_ENCODINGS 8

typedef struct aurel_formats {
    uint32_t sample_rate;
    uint16_t default_encoding;
    // Count of the listed encodings.
    uint16_t num_encodings;
    // Not interpreted here; copied with the record.
    uint16_t reserved;
    // The first PCM depth added; non-zero means PCM is present.
    uint16_t pcm_depth;
    // Bit n: a PCM depth of 8 x (n + 1) bits.
    uint16_t pcm_depth_mask;
    // Encodings above AUREL_ENCODING_PCM_MAX, ascending.
    uint16_t encodings[AUREL_FORMATS_MAX_ENCODINGS];
} aurel_formats;

// A single audio format.
typedef struct aurel_audio_format {
    uint32_t sample_rate;
    uint16_t encoding;
} aurel_audio_format;

// An encodings list as the routing records carry it.
typedef struct aurel_encodings {
    uint16_t count;
    uint16_t values[AUREL_FORMATS_MAX_ENCODINGS];
} aurel_encodings;

// 1 when sample rate and default encoding are both non-zero.
int aurel_formats_is_valid(const aurel_formats *set);

// Either NULL: 0; same pointer: 1; else rate, default encoding, count, PCM
// depth, PCM depth mask and the listed encodings all equal.
int aurel_formats_equals(const aurel_formats *a, const aurel_formats *b);

// Getters; 0 for a NULL set.
uint32_t aurel_formats_get_sample_rate(const aurel_formats *set);
uint16_t aurel_formats_get_default_encoding(const aurel_formats *set);
uint16_t aurel_formats_get_num_encodings(const aurel_formats *set);
// Listed encoding at index; 0 past the count.
uint16_t aurel_formats_get_encoding(const aurel_formats *set, unsigned int index);
uint16_t aurel_formats_get_pcm_depth(const aurel_formats *set);
uint16_t aurel_formats_get_pcm_depth_mask(const aurel_formats *set);
// The listed encodings plus one when PCM is present.
uint16_t aurel_formats_get_encoding_count(const aurel_formats *set);

// A PCM depth is supported when its depth-mask bit ((encoding + 7) / 8 - 1)
// is set; any encoding when it is in the list.
int aurel_formats_supports_encoding(const aurel_formats *set, uint16_t encoding);

// The first encoding added becomes the default. A PCM depth sets its mask
// bit (and the PCM depth when none is recorded yet); other encodings go into
// the list in ascending order, once. AUD_ERR_TRUNCATED when the list is full,
// AUD_ERR_INVALIDPARAMETER for a NULL set or encoding 0.
aud_error aurel_formats_add_encoding(aurel_formats *set, uint16_t encoding);

// Replaces the encodings (when the set has a default) by the given ones;
// returns how many could not be added.
unsigned int aurel_formats_set_encodings(aurel_formats *set, const uint16_t *encodings, unsigned int count);

// AUREL_ENCODING_PCM24 first when PCM is present, then the listed encodings,
// at most AUREL_FORMATS_MAX_ENCODINGS.
void aurel_formats_get_encodings(const aurel_formats *set, aurel_encodings *out);

// The default, the listed encodings, the PCM depth and every depth of the
// mask, each once; at most *count are written to values and *count returns
// how many there are.
aud_error aurel_formats_list_all_encodings(const aurel_formats *set, unsigned int *count, uint16_t *values);

// Copies every field except the sample rate.
aud_error aurel_formats_copy_encodings(aurel_formats *destination, const aurel_formats *source);

// The encoding two sets can agree on, or 0:
//   1. a's default when it is not a PCM depth and b supports it;
//   2. the same with b's default;
//   3. when both carry PCM: from the smaller PCM depth up, the first depth in
//      both masks (AUREL_ENCODING_PCM24 when there is none);
//   4. the first listed encoding of a that b supports.
uint16_t aurel_formats_choose_encoding(const aurel_formats *a, const aurel_formats *b);

// Same sample rate and a chosen encoding; out (optional) gets both.
int aurel_formats_match(const aurel_formats *a, const aurel_formats *b, aurel_audio_format *out);

// Same sample rate and the encoding supported.
int aurel_formats_supports_audio_format(const aurel_formats *set, const aurel_audio_format *format);

// Equal, or both PCM depths.
int aurel_encodings_compatible(uint16_t a, uint16_t b);

// A set of the capability's rate for one encoding (0: the capability's
// default) with everything of the capability compatible with it.
// AUD_ERR_INVALIDPARAMETER for NULL or an invalid capability,
// AUD_ERR_INVALIDDATA when the capability does not support the encoding.
aud_error aurel_formats_derive(aurel_formats *out, const aurel_formats *capability, uint16_t encoding);

// ---------------------------------------------------------------------------
// Video formats
// ---------------------------------------------------------------------------

#define AUREL_VIDEO_ENCODING_JPEG2000 129

typedef struct aurel_video_format {
    uint32_t encoding;
    uint32_t parameter;
    uint32_t reserved[2];
} aurel_video_format;

// "JPEG2000" for 129, else "?"; the short form is "J2K".
const char *aurel_video_encoding_to_string(uint32_t encoding);
const char *aurel_video_encoding_to_short_string(uint32_t encoding);

// Skips white space and matches "JPEG2000" or "J2K" ignoring case, not
// followed by an alphanumeric character: 129 with *rest after the name.
// Otherwise 0 with *rest at text. rest is optional.
uint32_t aurel_video_encoding_from_string(const char *text, const char **rest);

void aurel_video_format_init(aurel_video_format *format, uint32_t encoding, uint32_t parameter);
void aurel_video_format_copy(aurel_video_format *destination, const aurel_video_format *source);
uint32_t aurel_video_format_get_encoding(const aurel_video_format *format);
uint32_t aurel_video_format_get_parameter(const aurel_video_format *format);
// Either NULL: 0; same pointer: 1; else encoding and parameter equal.
int aurel_video_format_equals(const aurel_video_format *a, const aurel_video_format *b);
// Same encoding, and the parameters equal or either 0.
int aurel_video_format_compatible(const aurel_video_format *a, const aurel_video_format *b);
// "%s:%u" (name, parameter); returns the length, 0 for NULL arguments or a
// buffer too small for the whole text.
size_t aurel_video_format_to_string(const aurel_video_format *format, char *buffer, size_t size);

// ---------------------------------------------------------------------------
// Ancillary formats
// ---------------------------------------------------------------------------

enum aurel_ancillary_port_kind {
    AUREL_ANCILLARY_PORT_NONE = 0,
    AUREL_ANCILLARY_PORT_USB_HID = 1,
    AUREL_ANCILLARY_PORT_INFRARED = 2,
    AUREL_ANCILLARY_PORT_SERIAL = 3
};

typedef struct aurel_ancillary_format {
    uint32_t port_kind;
} aurel_ancillary_format;

// "USB-HID", "Infrared", "Serial"; "?" otherwise (also when unset).
const char *aurel_ancillary_port_kind_to_string(uint32_t kind);

void aurel_ancillary_format_clear(aurel_ancillary_format *format);
void aurel_ancillary_format_copy(aurel_ancillary_format *destination, const aurel_ancillary_format *source);
uint32_t aurel_ancillary_format_get_kind(const aurel_ancillary_format *format);
int aurel_ancillary_format_is_set(const aurel_ancillary_format *format);
// Either NULL: 0; same pointer: 1; else the same port kind.
int aurel_ancillary_format_equals(const aurel_ancillary_format *a, const aurel_ancillary_format *b);
// The port kind as "%x"; returns the length, 0 on error as above.
size_t aurel_ancillary_format_to_string(const aurel_ancillary_format *format, char *buffer, size_t size);
// The port kind from a number in any base ("0x" hex, "0" octal, decimal);
// the format is left alone when the text is not a number.
aud_error aurel_ancillary_format_from_string(aurel_ancillary_format *format, const char *text);

// ---------------------------------------------------------------------------
// Media formats and channel attributes
// ---------------------------------------------------------------------------

enum aurel_media_kind {
    AUREL_MEDIA_KIND_AUDIO = 3,
    AUREL_MEDIA_KIND_VIDEO = 4,
    AUREL_MEDIA_KIND_ANCILLARY = 5
};

// One format of a channel or flow; the body starts at the eighth byte.
typedef struct aurel_media_format {
    uint32_t kind;
    // Audio only: 0 a single audio format, 1 an audio format set.
    uint8_t is_set;
    uint8_t padding[3];
    union {
        aurel_formats audio_set;
        aurel_audio_format audio;
        aurel_video_format video;
        aurel_ancillary_format ancillary;
    } body;
} aurel_media_format;

uint32_t aurel_media_format_get_kind(const aurel_media_format *format);
// The body's view for the matching kind (and set flag), NULL otherwise.
const aurel_audio_format *aurel_media_format_get_audio(const aurel_media_format *format);
const aurel_formats *aurel_media_format_get_audio_set(const aurel_media_format *format);
const aurel_video_format *aurel_media_format_get_video(const aurel_media_format *format);
const aurel_ancillary_format *aurel_media_format_get_ancillary(const aurel_media_format *format);

// Same kind and set flag, then the body compared by its kind.
int aurel_media_formats_equal(const aurel_media_format *a, const aurel_media_format *b);

typedef struct aurel_channel_attrs {
    uint16_t field_a;
    uint16_t field_b;
    uint32_t flag;
} aurel_channel_attrs;

// Same pointer, or both present with all three fields equal.
int aurel_channel_attrs_equals(const aurel_channel_attrs *a, const aurel_channel_attrs *b);

// ---------------------------------------------------------------------------
// Flow negotiation states
// ---------------------------------------------------------------------------

// 0 "NONE", 100 "NEGOTIATING", ..., 323 "STACK_RESOURCE_ERROR"; "UNKNOWN"
// for any other value.
const char *aurel_flow_negotiation_state_to_string(int state);

#endif
