/*
 * Exercises the aurel format API through plain C structs: audio format sets that keep PCM depths
 * as bits of a mask and other encodings in a short ascending list, the rules for agreeing on one
 * encoding between two sets, deriving a narrowed set from a capability, and the video, ancillary
 * and media-format helpers with their text forms. setOf builds the test sets by zeroing a struct
 * and adding encodings in the order given, so the first valid encoding added is the one the tests
 * expect as default. listed reads back only the non-PCM list. Each test builds its own values and
 * shares no state with the others.
 */
#include "aurel_formats.h"

#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Zeroes the whole struct first so unused list slots, counts and the reserved field start at 0,
// then adds each encoding in order; a refused add is reported with its encoding value, but the
// partly built set is still returned.
aurel_formats setOf(uint32_t rate, std::initializer_list<uint16_t> encodings)
{
    aurel_formats set;
    memset(&set, 0, sizeof set);
    set.sample_rate = rate;
    for (uint16_t encoding : encodings) {
        EXPECT_EQ(AUD_SUCCESS, aurel_formats_add_encoding(&set, encoding)) << encoding;
    }
    return set;
}

// Walks indices up to the clamped listed count, so PCM depths, which live only in the mask, never
// appear in the result.
std::vector<uint16_t> listed(const aurel_formats &set)
{
    std::vector<uint16_t> out;
    for (unsigned int i = 0; i < aurel_formats_get_num_encodings(&set); i++) {
        out.push_back(aurel_formats_get_encoding(&set, i));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Building sets
// ---------------------------------------------------------------------------

TEST(FormatsAdd, PcmDepthsLiveInTheMask)
{
    // Depths 16, 24 and 32 set mask bits 1, 2 and 3; these cases and the 17-into-24 case below
    // agree with bit = (depth + 7) / 8 - 1, e.g. 24 gives 31 / 8 - 1 = 2.
    aurel_formats set = setOf(48000, {24, 16, 32});
    EXPECT_EQ(24, aurel_formats_get_default_encoding(&set));
    EXPECT_EQ(24, aurel_formats_get_pcm_depth(&set));
    EXPECT_EQ((1 << 1) | (1 << 2) | (1 << 3), aurel_formats_get_pcm_depth_mask(&set));
    // PCM takes no list slot, yet get_encoding_count reports it as one entry, so the count is 1
    // while the list is empty.
    EXPECT_TRUE(listed(set).empty());
    EXPECT_EQ(1, aurel_formats_get_encoding_count(&set));
    EXPECT_TRUE(aurel_formats_is_valid(&set));
}

TEST(FormatsAdd, OtherEncodingsAreListedAscendingOnce)
{
    // 70 is added twice and its second add still succeeds, but it is stored once; the list is kept
    // ascending whatever the add order, and 200 stays default because it was added first.
    aurel_formats set = setOf(96000, {200, 70, 150, 70});
    EXPECT_EQ(200, aurel_formats_get_default_encoding(&set));
    EXPECT_EQ((std::vector<uint16_t>{70, 150, 200}), listed(set));
    EXPECT_EQ(0, aurel_formats_get_pcm_depth(&set));
    // Index 3 is past the three listed values, and the getter answers 0 instead of reading a slot.
    EXPECT_EQ(0, aurel_formats_get_encoding(&set, 3)) << "past the count";
    EXPECT_EQ(3, aurel_formats_get_encoding_count(&set));
}

TEST(FormatsAdd, NinthListedEncodingIsRefused)
{
    // An empty initializer: only the rate is set.
    aurel_formats set = setOf(48000, {});
    // Fills all eight list slots with 100 to 107.
    for (uint16_t encoding = 100; encoding < 108; encoding++) {
        EXPECT_EQ(AUD_SUCCESS, aurel_formats_add_encoding(&set, encoding));
    }
    // 99 would sort before 100, but a full list refuses it rather than displacing an entry, as the
    // check that slot 0 still holds 100 shows.
    EXPECT_EQ(AUD_ERR_TRUNCATED, aurel_formats_add_encoding(&set, 99));
    EXPECT_EQ(8, aurel_formats_get_num_encodings(&set));
    EXPECT_EQ(100, aurel_formats_get_encoding(&set, 0));
    // PCM still fits: it does not take a list place.
    EXPECT_EQ(AUD_SUCCESS, aurel_formats_add_encoding(&set, 16));
    // 0 is refused as a bad parameter, not as a full list.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aurel_formats_add_encoding(&set, 0));
}

TEST(FormatsAdd, OversizedCountFromTheWireStaysInTheList)
{
    aurel_formats set = setOf(48000, {100});
    // A count taken from outside that exceeds the eight slots; only slot 0 holds a value, the
    // other slots are zero from setOf.
    set.num_encodings = 40;
    // Readers clamp the count to eight, so index 8 reads 0, adding still sees a full list, and
    // get_encodings returns eight entries.
    EXPECT_EQ(8, aurel_formats_get_num_encodings(&set));
    EXPECT_EQ(0, aurel_formats_get_encoding(&set, 8));
    EXPECT_EQ(AUD_ERR_TRUNCATED, aurel_formats_add_encoding(&set, 300));
    aurel_encodings out;
    aurel_formats_get_encodings(&set, &out);
    EXPECT_EQ(8, out.count);
}

TEST(FormatsAdd, SetEncodingsReplacesAndCountsFailures)
{
    aurel_formats set = setOf(48000, {24, 100});
    const uint16_t encodings[] = {16, 0, 101};
    // The return counts refused entries: only 0 fails here, giving 1. The old 24 and 100 are
    // dropped, 16 becomes default and PCM depth with only mask bit 1, 101 is the sole listed
    // value, and the rate is left alone.
    EXPECT_EQ(1u, aurel_formats_set_encodings(&set, encodings, 3));
    EXPECT_EQ(16, aurel_formats_get_default_encoding(&set));
    EXPECT_EQ(16, aurel_formats_get_pcm_depth(&set));
    EXPECT_EQ(1 << 1, aurel_formats_get_pcm_depth_mask(&set));
    EXPECT_EQ((std::vector<uint16_t>{101}), listed(set));
    EXPECT_EQ(48000u, aurel_formats_get_sample_rate(&set));
}

TEST(FormatsSupport, PcmByMaskBitOthersByList)
{
    // Only the 24-bit mask place is set, with 100 and 300 in the list.
    aurel_formats set = setOf(48000, {24, 100, 300});
    struct Case {
        uint16_t encoding;
        int supported;
    };
    // PCM depths are checked by their mask place, so 17 is supported through the 24 place while 16
    // and 32 are not; other values need an exact list entry, and 0 and 65 match neither.
    const Case cases[] = {
        {24, 1}, {17, 1},  // rounds up into the 24-bit place
        {16, 0}, {32, 0}, {100, 1}, {300, 1}, {200, 0}, {0, 0}, {65, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.supported, aurel_formats_supports_encoding(&set, c.encoding)) << c.encoding;
    }
    // A null set supports nothing rather than failing.
    EXPECT_EQ(0, aurel_formats_supports_encoding(nullptr, 24));
}

TEST(FormatsLists, EncodingsAndAllEncodings)
{
    aurel_formats set = setOf(48000, {100, 16, 24, 32, 150});
    aurel_encodings out;
    // get_encodings puts the set's PCM depth (24 here, though 16 was added first) ahead of the
    // listed encodings, so three PCM depths contribute a single entry.
    aurel_formats_get_encodings(&set, &out);
    EXPECT_EQ(3, out.count);
    EXPECT_EQ((std::vector<uint16_t>{24, 100, 150}), std::vector<uint16_t>(out.values, out.values + out.count));

    uint16_t values[8] = {};
    unsigned int count = 8;
    // list_all_encodings writes the listed encodings first, ascending, then every depth in the
    // mask, ascending: 100, 150, 16, 24, 32.
    EXPECT_EQ(AUD_SUCCESS, aurel_formats_list_all_encodings(&set, &count, values));
    EXPECT_EQ(5u, count);
    EXPECT_EQ((std::vector<uint16_t>{100, 150, 16, 24, 32}), std::vector<uint16_t>(values, values + count));

    uint16_t two[2] = {};
    count = 2;
    // count is in and out: capacity going in, the total coming out; with room for two only 100 and
    // 150 are written and the call still succeeds.
    EXPECT_EQ(AUD_SUCCESS, aurel_formats_list_all_encodings(&set, &count, two));
    EXPECT_EQ(5u, count) << "the total, though only two were written";
    EXPECT_EQ(150, two[1]);
}

TEST(FormatsEquality, ComparesEveryEncodingField)
{
    aurel_formats a = setOf(48000, {24, 100});
    aurel_formats b = setOf(48000, {24, 100});
    EXPECT_EQ(1, aurel_formats_equals(&a, &b));
    EXPECT_EQ(1, aurel_formats_equals(&a, &a));
    EXPECT_EQ(0, aurel_formats_equals(&a, nullptr));
    // reserved is left out of the comparison.
    b.reserved = 8;  // not interpreted
    EXPECT_EQ(1, aurel_formats_equals(&a, &b));

    struct Change {
        const char *name;
        void (*apply)(aurel_formats *);
    };
    // Each change alters exactly one compared field of a copy, the count alone included, and any
    // single difference must make the sets unequal.
    const Change changes[] = {
        {"rate", [](aurel_formats *s) { s->sample_rate = 44100; }},
        {"default", [](aurel_formats *s) { s->default_encoding = 100; }},
        {"depth", [](aurel_formats *s) { s->pcm_depth = 16; }},
        {"mask", [](aurel_formats *s) { s->pcm_depth_mask |= 1; }},
        {"list", [](aurel_formats *s) { s->encodings[0] = 101; }},
        {"count", [](aurel_formats *s) { s->num_encodings = 2; }},
    };
    for (const Change &c : changes) {
        // Copied by value, so every change starts from the unchanged a.
        aurel_formats changed = a;
        c.apply(&changed);
        EXPECT_EQ(0, aurel_formats_equals(&a, &changed)) << c.name;
    }
}

TEST(FormatsCopy, EverythingButTheRate)
{
    aurel_formats source = setOf(48000, {16, 100});
    source.reserved = 8;
    aurel_formats destination = setOf(96000, {32});
    // Copies every encoding field and reserved too, but keeps the destination rate; once the rate
    // is restored by hand the structs match byte for byte, so nothing of the old destination, such
    // as its 32 depth, survives.
    EXPECT_EQ(AUD_SUCCESS, aurel_formats_copy_encodings(&destination, &source));
    EXPECT_EQ(96000u, destination.sample_rate);
    destination.sample_rate = 48000;
    EXPECT_EQ(0, memcmp(&source, &destination, sizeof source));
    // A null destination is refused.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aurel_formats_copy_encodings(nullptr, &source));
}

// ---------------------------------------------------------------------------
// Agreeing on a format
// ---------------------------------------------------------------------------

TEST(FormatsChoose, Rules)
{
    // Each case holds its two sets by value, as built by setOf.
    struct Case {
        const char *name;
        aurel_formats a;
        aurel_formats b;
        uint16_t chosen;
    };
    // The rules in the order the cases show: a's non-PCM default, then b's, when the other set
    // supports it; then a PCM depth both masks share, searched upward from the smaller of the two
    // recorded depths; then the first listed encoding of a that b also holds; 0 when nothing is
    // shared. With disjoint depths 16 and 32 the expected result is 24, not 0.
    const Case cases[] = {
        {"a's non-PCM default", setOf(48000, {100, 24}), setOf(48000, {24, 100}), 100},
        {"b's non-PCM default", setOf(48000, {24, 100}), setOf(48000, {100, 24}), 100},
        {"common depth from the smaller", setOf(48000, {16, 24}), setOf(48000, {24, 32}), 24},
        {"search starts at the smaller recorded depth", setOf(48000, {32, 16, 24}), setOf(48000, {24, 16, 32}), 24},
        {"first common above the smaller depth", setOf(48000, {16, 24, 32}), setOf(48000, {32, 8, 16}), 16},
        {"no common depth", setOf(48000, {16}), setOf(48000, {32}), 24},
        {"first listed of a", setOf(48000, {150, 100}), setOf(48000, {200, 100}), 100},
        {"nothing in common", setOf(48000, {150}), setOf(48000, {16}), 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.chosen, aurel_formats_choose_encoding(&c.a, &c.b)) << c.name;
    }
}

TEST(FormatsMatch, NeedsRateAndEncoding)
{
    // Rates match and 24 is the only depth both masks share, so match writes 48000 and 24 to out.
    aurel_formats a = setOf(48000, {16, 24});
    aurel_formats b = setOf(48000, {24, 32});
    aurel_audio_format out = {0, 0};
    EXPECT_EQ(1, aurel_formats_match(&a, &b, &out));
    EXPECT_EQ(48000u, out.sample_rate);
    EXPECT_EQ(24, out.encoding);

    aurel_formats other_rate = setOf(96000, {24});
    // A rate mismatch fails even though 24 is common to both sets.
    EXPECT_EQ(0, aurel_formats_match(&a, &other_rate, &out));
    aurel_formats none = setOf(48000, {150});
    // out may be null when only the yes or no answer is wanted.
    EXPECT_EQ(0, aurel_formats_match(&a, &none, nullptr));

    aurel_audio_format single = {48000, 16};
    // A single format is supported when its rate equals the set's and its encoding is supported;
    // changing only the rate turns the answer to 0.
    EXPECT_EQ(1, aurel_formats_supports_audio_format(&a, &single));
    single.sample_rate = 44100;
    EXPECT_EQ(0, aurel_formats_supports_audio_format(&a, &single));
}

TEST(FormatsDerive, KeepsWhatIsCompatible)
{
    aurel_formats capability = setOf(48000, {24, 16, 32, 100});
    aurel_formats derived;

    // Deriving with PCM 16 keeps the rate and the whole PCM mask, since all PCM depths are
    // compatible with each other, makes 16 the default and depth, and drops 100.
    ASSERT_EQ(AUD_SUCCESS, aurel_formats_derive(&derived, &capability, 16));
    EXPECT_EQ(48000u, derived.sample_rate);
    EXPECT_EQ(16, derived.default_encoding);
    EXPECT_EQ(16, derived.pcm_depth);
    EXPECT_EQ((1 << 1) | (1 << 2) | (1 << 3), derived.pcm_depth_mask);
    EXPECT_TRUE(listed(derived).empty()) << "100 is not compatible with PCM";

    // Deriving with 100 clears the PCM depth and mask and keeps only 100 in the list.
    ASSERT_EQ(AUD_SUCCESS, aurel_formats_derive(&derived, &capability, 100));
    EXPECT_EQ(100, derived.default_encoding);
    EXPECT_EQ(0, derived.pcm_depth);
    EXPECT_EQ(0, derived.pcm_depth_mask);
    EXPECT_EQ((std::vector<uint16_t>{100}), listed(derived));

    ASSERT_EQ(AUD_SUCCESS, aurel_formats_derive(&derived, &capability, 0));
    EXPECT_EQ(24, derived.default_encoding) << "0 picks the capability's default";

    // The requested encoding must be one the capability supports: 8 has no mask place here and 101
    // is not listed, so both give INVALIDDATA.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, aurel_formats_derive(&derived, &capability, 8));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, aurel_formats_derive(&derived, &capability, 101));
    // A capability with rate 0 is refused as a parameter, like a null one.
    aurel_formats no_rate = setOf(0, {24});
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aurel_formats_derive(&derived, &no_rate, 24));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aurel_formats_derive(&derived, nullptr, 24));

    // In place.
    ASSERT_EQ(AUD_SUCCESS, aurel_formats_derive(&capability, &capability, 100));
    // Source and destination may be the same struct; the capability itself now has default 100.
    EXPECT_EQ(100, capability.default_encoding);
}

TEST(FormatsCompatible, EqualOrBothPcm)
{
    // Any two PCM depths are compatible, other encodings only with themselves, 0 with nothing, and
    // 64 with 65 is not compatible.
    EXPECT_TRUE(aurel_encodings_compatible(16, 32));
    EXPECT_TRUE(aurel_encodings_compatible(100, 100));
    EXPECT_FALSE(aurel_encodings_compatible(24, 100));
    EXPECT_FALSE(aurel_encodings_compatible(0, 24));
    EXPECT_FALSE(aurel_encodings_compatible(64, 65));
}

// ---------------------------------------------------------------------------
// Video and ancillary formats
// ---------------------------------------------------------------------------

TEST(VideoEncoding, ParsesEitherNameAsAWholeWord)
{
    struct Case {
        const char *text;
        uint32_t encoding;
        const char *rest;
    };
    // Either name matches regardless of case after leading spaces and must not run on into a
    // letter or digit; rest then points just past the name. On a miss the result is 0 and rest
    // points at the text as given.
    const Case cases[] = {
        {"j2k 1080", 129, " 1080"},
        {"  JPEG2000:5", 129, ":5"},
        {"Jpeg2000", 129, ""},
        {"j2k1", 0, "j2k1"},
        {"jpeg2000x", 0, "jpeg2000x"},
        {"h264", 0, "h264"},
        {"", 0, ""},
    };
    for (const Case &c : cases) {
        const char *rest = nullptr;
        EXPECT_EQ(c.encoding, aurel_video_encoding_from_string(c.text, &rest)) << c.text;
        EXPECT_STREQ(c.rest, rest) << c.text;
    }
    // 129 has a long and a short name; an unknown encoding prints as "?".
    EXPECT_STREQ("JPEG2000", aurel_video_encoding_to_string(129));
    EXPECT_STREQ("J2K", aurel_video_encoding_to_short_string(129));
    EXPECT_STREQ("?", aurel_video_encoding_to_string(0));
}

TEST(VideoFormat, EqualityCompatibilityAndText)
{
    aurel_video_format a;
    // Filling with 0xEE first shows init clears both reserved words instead of leaving them.
    memset(&a, 0xEE, sizeof a);
    aurel_video_format_init(&a, 129, 7);
    EXPECT_EQ(0u, a.reserved[0]);
    EXPECT_EQ(0u, a.reserved[1]);
    aurel_video_format b;
    aurel_video_format_copy(&b, &a);
    EXPECT_EQ(1, aurel_video_format_equals(&a, &b));
    EXPECT_EQ(0, aurel_video_format_equals(&a, nullptr));

    aurel_video_format any;
    // Parameter 0 makes the formats unequal but compatible: it matches any parameter of the same
    // encoding, while a different nonzero parameter (8) or a different encoding does not.
    aurel_video_format_init(&any, 129, 0);
    EXPECT_EQ(0, aurel_video_format_equals(&a, &any));
    EXPECT_EQ(1, aurel_video_format_compatible(&a, &any));
    aurel_video_format other;
    aurel_video_format_init(&other, 129, 8);
    EXPECT_EQ(0, aurel_video_format_compatible(&a, &other));
    aurel_video_format_init(&other, 0, 7);
    EXPECT_EQ(0, aurel_video_format_compatible(&a, &other));

    char text[16];
    // The return is the text length without the terminator, 10 for "JPEG2000:7"; a 5-byte buffer
    // cannot hold it and gives 0, as does a null format.
    EXPECT_EQ(10u, aurel_video_format_to_string(&a, text, sizeof text));
    EXPECT_STREQ("JPEG2000:7", text);
    EXPECT_EQ(0u, aurel_video_format_to_string(&a, text, 5));
    EXPECT_EQ(0u, aurel_video_format_to_string(nullptr, text, sizeof text));
}

TEST(AncillaryFormat, KindsTextAndParsing)
{
    // Kinds 1 to 3 have names; 0 and 4 fall outside and print "?".
    const char *const names[] = {"?", "USB-HID", "Infrared", "Serial", "?"};
    for (uint32_t kind = 0; kind < 5; kind++) {
        EXPECT_STREQ(names[kind], aurel_ancillary_port_kind_to_string(kind));
    }

    // A format holding a kind counts as set; clearing the copy makes it unset and unequal to the
    // original, and a null other side is unequal too.
    aurel_ancillary_format format = {AUREL_ANCILLARY_PORT_SERIAL};
    EXPECT_EQ(1, aurel_ancillary_format_is_set(&format));
    aurel_ancillary_format copy;
    aurel_ancillary_format_copy(&copy, &format);
    EXPECT_EQ(1, aurel_ancillary_format_equals(&format, &copy));
    aurel_ancillary_format_clear(&copy);
    EXPECT_EQ(0, aurel_ancillary_format_is_set(&copy));
    EXPECT_EQ(0, aurel_ancillary_format_equals(&format, &copy));
    EXPECT_EQ(0, aurel_ancillary_format_equals(&format, nullptr));

    char text[16];
    // A kind with no name prints as lowercase hex without a prefix: 0x1F gives "1f", length 2.
    format.port_kind = 0x1F;
    EXPECT_EQ(2u, aurel_ancillary_format_to_string(&format, text, sizeof text));
    EXPECT_STREQ("1f", text);

    struct Case {
        const char *text;
        aud_error result;
        uint32_t kind;
    };
    // Parsing accepts a 0x hex prefix, plain decimal and a leading-zero octal form ("010" is 8);
    // text that is no number, the empty string included, gives NODATA and leaves the preset 0xAB
    // kind unchanged.
    const Case cases[] = {
        {"0x1f", AUD_SUCCESS, 0x1F},
        {"2", AUD_SUCCESS, 2},
        {"010", AUD_SUCCESS, 8},
        {"serial", AUD_ERR_NODATA, 0xAB},
        {"", AUD_ERR_NODATA, 0xAB},
    };
    for (const Case &c : cases) {
        aurel_ancillary_format parsed = {0xAB};
        EXPECT_EQ(c.result, aurel_ancillary_format_from_string(&parsed, c.text)) << c.text;
        EXPECT_EQ(c.kind, aurel_ancillary_format_get_kind(&parsed)) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Media formats, attributes, negotiation states
// ---------------------------------------------------------------------------

TEST(MediaFormat, BodyStartsAtTheEighthByte)
{
    // The body union must begin at byte offset 8; a layout change that moves it fails here.
    EXPECT_EQ(8u, offsetof(aurel_media_format, body));
}

TEST(MediaFormat, GettersFollowKindAndSetFlag)
{
    aurel_media_format format;
    memset(&format, 0, sizeof format);
    // Zeroed, so is_set starts at 0: the audio kind with is_set 0 exposes the single format and
    // hides the set, and setting is_set swaps them. Each getter returns its body member only when
    // the kind matches, null otherwise, and null for a null format.
    format.kind = AUREL_MEDIA_KIND_AUDIO;
    EXPECT_NE(nullptr, aurel_media_format_get_audio(&format));
    EXPECT_EQ(nullptr, aurel_media_format_get_audio_set(&format));
    format.is_set = 1;
    EXPECT_EQ(nullptr, aurel_media_format_get_audio(&format));
    EXPECT_EQ(&format.body.audio_set, aurel_media_format_get_audio_set(&format));
    EXPECT_EQ(nullptr, aurel_media_format_get_video(&format));
    format.kind = AUREL_MEDIA_KIND_VIDEO;
    EXPECT_EQ(&format.body.video, aurel_media_format_get_video(&format));
    EXPECT_EQ(nullptr, aurel_media_format_get_ancillary(&format));
    format.kind = AUREL_MEDIA_KIND_ANCILLARY;
    EXPECT_EQ(&format.body.ancillary, aurel_media_format_get_ancillary(&format));
    EXPECT_EQ(AUREL_MEDIA_KIND_ANCILLARY, aurel_media_format_get_kind(&format));
    EXPECT_EQ(nullptr, aurel_media_format_get_audio(nullptr));
}

TEST(MediaFormat, Equality)
{
    aurel_media_format single;
    memset(&single, 0, sizeof single);
    single.kind = AUREL_MEDIA_KIND_AUDIO;
    // single and set describe the same rate and encoding, one as a single format and one as a set,
    // so only the set flag tells them apart.
    single.body.audio = {48000, 24};

    aurel_media_format set;
    memset(&set, 0, sizeof set);
    set.kind = AUREL_MEDIA_KIND_AUDIO;
    set.is_set = 1;
    set.body.audio_set = setOf(48000, {24});

    EXPECT_EQ(0, aurel_media_formats_equal(&single, &set)) << "set flags differ though the rates match";
    EXPECT_EQ(1, aurel_media_formats_equal(&single, &single));
    EXPECT_EQ(0, aurel_media_formats_equal(&single, nullptr));

    aurel_media_format single2 = single;
    EXPECT_EQ(1, aurel_media_formats_equal(&single, &single2));
    // Singles compare their encoding; sets compare through the formats equality, so adding 16 to
    // one copy breaks it.
    single2.body.audio.encoding = 16;
    EXPECT_EQ(0, aurel_media_formats_equal(&single, &single2));

    aurel_media_format set2 = set;
    EXPECT_EQ(1, aurel_media_formats_equal(&set, &set2));
    aurel_formats_add_encoding(&set2.body.audio_set, 16);
    EXPECT_EQ(0, aurel_media_formats_equal(&set, &set2));

    aurel_media_format video;
    memset(&video, 0, sizeof video);
    video.kind = AUREL_MEDIA_KIND_VIDEO;
    aurel_video_format_init(&video.body.video, 129, 3);
    aurel_media_format video2 = video;
    // Video bodies compare encoding and parameter but not reserved.
    video2.body.video.reserved[0] = 9;  // not compared
    EXPECT_EQ(1, aurel_media_formats_equal(&video, &video2));
    video2.body.video.parameter = 4;
    EXPECT_EQ(0, aurel_media_formats_equal(&video, &video2));

    aurel_media_format ancillary;
    memset(&ancillary, 0, sizeof ancillary);
    ancillary.kind = AUREL_MEDIA_KIND_ANCILLARY;
    ancillary.body.ancillary.port_kind = 1;
    aurel_media_format ancillary2 = ancillary;
    EXPECT_EQ(1, aurel_media_formats_equal(&ancillary, &ancillary2));
    ancillary2.body.ancillary.port_kind = 2;
    EXPECT_EQ(0, aurel_media_formats_equal(&ancillary, &ancillary2));
    // Formats of different kinds are unequal, even though both were zeroed before filling.
    EXPECT_EQ(0, aurel_media_formats_equal(&ancillary, &video));
}

TEST(ChannelAttrs, Equality)
{
    // Three positional fields; the checks change the third (flag), then the second.
    aurel_channel_attrs a = {1, 2, 3};
    aurel_channel_attrs b = {1, 2, 3};
    EXPECT_EQ(1, aurel_channel_attrs_equals(&a, &b));
    // Two nulls compare equal; a single null does not.
    EXPECT_EQ(1, aurel_channel_attrs_equals(nullptr, nullptr));
    EXPECT_EQ(0, aurel_channel_attrs_equals(&a, nullptr));
    b.flag = 4;
    EXPECT_EQ(0, aurel_channel_attrs_equals(&a, &b));
    b = {1, 3, 3};
    EXPECT_EQ(0, aurel_channel_attrs_equals(&a, &b));
}

// A few rows written out from the documented list (the misspelt names are the
// wire's own), and the fallback for states outside it.
TEST(NegotiationStates, Names)
{
    struct Case {
        int state;
        const char *name;
    };
    // 307 lies between the named codes 303 and 323 but has no name of its own, and -1 has none
    // either; both map to "UNKNOWN".
    const Case cases[] = {
        {0, "NONE"},
        {200, "NEGOTIATED"},
        {302, "RESOURCE_UNAVILABLE"},
        {303, "TX_RESPONE_INVALID"},
        {323, "STACK_RESOURCE_ERROR"},
        {307, "UNKNOWN"},
        {-1, "UNKNOWN"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(c.name, aurel_flow_negotiation_state_to_string(c.state)) << c.state;
    }
}

}  // namespace
