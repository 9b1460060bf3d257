// SDP line handlers: origin, session name and information, connection,
// time, media, media title and the attributes an AES67 receiver needs.
//
// Every handler reads the value of one line (already cut at its line end)
// and answers 0, a result that drops the line (6, 8, 9, 22) or one that
// makes the whole text invalid (4).

#include <arpa/inet.h>
#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include "aud_text.h"
#include "sdp.h"
#include "sdp_internal.h"

namespace {

// Longest line value the token splitter takes, and most tokens or sub-fields
// of one value.
const size_t k_sdp_max_line = 127;
// A value with more than ten tokens, or a line split into more than ten parts, is refused rather
// than cut.
const unsigned int k_sdp_max_tokens = 10;

const char k_sdp_network_type[] = "IN";
const char k_sdp_address_type[] = "IP4";
const char k_sdp_media_audio[] = "audio";
const char k_sdp_protocol[] = "RTP/AVP";
const char k_sdp_ptp_version[] = "IEEE1588-2008";
const char k_sdp_aurel_keyword[] = "Aurel";
const char k_sdp_dup_semantics[] = "DUP";
const unsigned int k_sdp_origin_tokens = 6;
const unsigned int k_sdp_connection_tokens = 3;
const unsigned int k_sdp_media_min_tokens = 4;
const uint32_t k_sdp_max_ttl = 255;
const uint32_t k_sdp_max_addresses = 255;
const uint32_t k_sdp_max_payload_type = 255;
const unsigned int k_sdp_ptime_decimals = 3;
const uint32_t k_sdp_us_per_ms = 1000;

// The token pointers point into buffer, so they stay valid only while this struct lives, and the
// caller's value is left untouched.
struct sdp_tokens {
    char buffer[k_sdp_max_line + 1];
    char *token[k_sdp_max_tokens];
    unsigned int count;
};

// Splits a copy of value at white space. AUD_ERR_TRUNCATED for a value
// longer than a line may be or with more tokens than are kept.
aud_error sdp_tokenize(sdp_tokens *tokens, const char *value)
{
    size_t length = strlen(value);
    if (length > k_sdp_max_line) {
        return AUD_ERR_TRUNCATED;
    }
    // The copy includes the terminator; the length check above keeps it within the 128-byte
    // buffer.
    memcpy(tokens->buffer, value, length + 1);
    tokens->count = 0;
    char *rest = tokens->buffer;
    for (;;) {
        char *token = text_next_token(rest, &rest);
        if (!token) {
            return AUD_SUCCESS;
        }
        // Ten tokens pass; only an eleventh token makes the value AUD_ERR_TRUNCATED.
        if (tokens->count == k_sdp_max_tokens) {
            return AUD_ERR_TRUNCATED;
        }
        tokens->token[tokens->count++] = token;
    }
}

// Splits text in place at separator into at most k_sdp_max_tokens parts
// (empty parts included). 0 when there are more.
unsigned int sdp_split(char *text, char separator, char *parts[k_sdp_max_tokens])
{
    unsigned int count = 0;
    for (;;) {
        if (count == k_sdp_max_tokens) {
            return 0;
        }
        // The part is stored before the separator is looked for, so a text without the separator
        // gives one part, the whole text, and "a//" gives "a", "" and "".
        parts[count++] = text;
        char *next = strchr(text, separator);
        if (!next) {
            return count;
        }
        *next = '\0';
        text = next + 1;
    }
}

// A whole decimal string no greater than maximum; *end (optional) gets the
// first character after the digits, and then trailing text is allowed.
bool sdp_parse_decimal(const char *text, uint64_t maximum, uint64_t *value, const char **end = NULL)
{
    uint64_t result = 0;
    const char *p = text;
    // An empty string or a leading sign or space fails at once.
    if (!isdigit((unsigned char)*p)) {
        return false;
    }
    for (; isdigit((unsigned char)*p); p++) {
        unsigned int digit = (unsigned int)(*p - '0');
        // This tests result * 10 + digit <= maximum without overflowing. With maximum 255, "255"
        // passes (25 is not above 250 / 10) but "256" fails (25 is above 249 / 10, which is 24).
        if (result > (maximum - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    if (end) {
        *end = p;
    } else if (*p != '\0') {
        return false;
    }
    *value = result;
    return true;
}

bool sdp_parse_ipv4(const char *text, uint32_t *address)
{
    struct in_addr parsed;
    // inet_pton with AF_INET takes only a dotted-quad address, and s_addr holds it in network
    // order.
    if (inet_pton(AF_INET, text, &parsed) != 1) {
        return false;
    }
    *address = parsed.s_addr;
    return true;
}

// Copies text into a field; AUD_ERR_TRUNCATED when it had to be cut.
aud_error sdp_copy_field(char *field, size_t size, const char *text)
{
    return aud_strlcpy(field, text, size) >= size ? AUD_ERR_TRUNCATED : AUD_SUCCESS;
}

// The text after prefix, or NULL.
const char *sdp_after(const char *text, const char *prefix)
{
    size_t length = strlen(prefix);
    // For example, sdp_after("direct=5", "direct=") gives "5", while a text not starting with the
    // prefix gives NULL.
    return strncmp(text, prefix, length) == 0 ? text + length : NULL;
}

// ---------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------

aud_error sdp_attribute_keywords(sdp_parse_state *state, char *value)
{
    // A keywds line without a colon reaches here with no argument and is invalid.
    if (!value) {
        return AUD_ERR_INVALIDDATA;
    }
    char *rest = value;
    for (char *keyword = text_next_token(rest, &rest); keyword; keyword = text_next_token(rest, &rest)) {
        if (strncmp(keyword, k_sdp_aurel_keyword, strlen(keyword)) == 0) {
            // Once is_aurel is set, no later line clears it.
            state->session->is_aurel = 1;
        }
    }
    return AUD_SUCCESS;
}

aud_error sdp_attribute_rtpmap(sdp_parse_state *state, char *value)
{
    // A map is only taken inside a media description, because it has to be checked against that
    // description's payload type.
    if (!state->in_media) {
        return AUD_ERR_INVALIDDATA;
    }
    // rtpmap_seen is reset by each m= line, so only the first map of each media description
    // counts.
    if (state->rtpmap_seen) {
        return AUD_ERR_ALREADY;
    }
    // "<payload type> L<bits>/<rate>/<channels>"; any other form is some
    // other encoding's map and says nothing about this stream.
    uint64_t payload = 0, bits = 0, rate = 0, channels = 0;
    const char *p = value ? value : "";
    // For "96 L24/48000/2" this yields payload 96, 24 bits, 48000 Hz and 2 channels. Trailing text
    // after the channel count is accepted because an end pointer is passed.
    if (!sdp_parse_decimal(p, UINT32_MAX, &payload, &p)) {
        return AUD_SUCCESS;
    }
    p = text_skip_space(p);
    // Each *p++ checks a character before stepping past it, and the || chain stops at the first
    // mismatch, so a value that ends early is never read past its NUL.
    if (*p++ != 'L' || !sdp_parse_decimal(p, UINT16_MAX, &bits, &p) || *p++ != '/'
        || !sdp_parse_decimal(p, UINT32_MAX, &rate, &p) || *p++ != '/'
        || !sdp_parse_decimal(p, UINT16_MAX, &channels, &p)) {
        return AUD_SUCCESS;
    }
    sdp_media *media = state->media;
    // payload_type comes from the m= line. A payload number above 255 can never match the 8-bit
    // field.
    if (payload != media->payload_type) {
        return AUD_ERR_NOTSUPPORTED;
    }
    // The bit depth is parsed up to UINT16_MAX, but only the three PCM depths are stored.
    if (bits != 16 && bits != 24 && bits != 32) {
        return AUD_ERR_NOTSUPPORTED;
    }
    media->encoding = (uint16_t)bits;
    media->sample_rate = (uint32_t)rate;
    media->channel_count = (uint16_t)channels;
    media->flags |= SDP_MEDIA_FLAG_RTPMAP;
    state->rtpmap_seen = 1;
    return AUD_SUCCESS;
}

aud_error sdp_attribute_ptime(sdp_parse_state *state, char *value)
{
    if (!state->in_media) {
        return AUD_ERR_INVALIDDATA;
    }
    if (state->ptime_seen) {
        return AUD_ERR_ALREADY;
    }
    uint64_t whole = 0;
    const char *p = value ? value : "";
    // The whole-millisecond limit keeps whole * 1000 within 32 bits: 4294967 ms gives 4294967000
    // µs.
    if (!sdp_parse_decimal(p, UINT32_MAX / k_sdp_us_per_ms, &whole, &p)) {
        return AUD_ERR_INVALIDDATA;
    }
    uint64_t micro = whole * k_sdp_us_per_ms;
    if (*p == '.') {
        p++;
        // The fraction adds hundreds, tens and units of microseconds. "0.125" gives 100 + 20 + 5 =
        // 125 µs, and digits after the third are ignored, so "1.0625" gives 1062 µs.
        uint32_t scale = k_sdp_us_per_ms / 10;
        for (unsigned int i = 0; i < k_sdp_ptime_decimals && isdigit((unsigned char)*p); i++, p++) {
            micro += (uint64_t)(*p - '0') * scale;
            scale /= 10;
        }
    }
    // A fraction can still overflow: 4294967.999 ms would be 4294967999 µs, which is above
    // UINT32_MAX.
    if (micro > UINT32_MAX) {
        return AUD_ERR_INVALIDDATA;
    }
    state->media->packet_time_us = (uint32_t)micro;
    state->media->flags |= SDP_MEDIA_FLAG_PTIME;
    state->ptime_seen = 1;
    return AUD_SUCCESS;
}

// Flags that go on the media entry inside a media description and on the
// session before the first one.
void sdp_set_level_flag(sdp_parse_state *state, uint32_t media_flag, uint32_t session_flag)
{
    // Callers write their values into state->media before calling this. At session level that
    // entry is media[0], which holds the session defaults, so only the flag differs between the
    // two levels.
    if (state->in_media) {
        state->media->flags |= media_flag;
    } else {
        state->session->flags |= session_flag;
    }
}

aud_error sdp_attribute_ts_refclk(sdp_parse_state *state, char *value)
{
    char *parts[k_sdp_max_tokens];
    // The value arrives without "ptp=", for example "IEEE1588-2008:00-11-22-33-44-55-66-77:0". A
    // count of 0 means more than ten colon-separated parts.
    unsigned int count = sdp_split(value, ':', parts);
    if (count == 0) {
        return AUD_ERR_INVALIDDATA;
    }
    if (strcmp(parts[0], k_sdp_ptp_version) != 0) {
        return AUD_ERR_NOTSUPPORTED;
    }
    if (count < 2) {
        return AUD_ERR_INVALIDDATA;
    }
    uint8_t identity[SDP_CLOCK_IDENTITY_SIZE];
    // The identity part must decode to exactly eight bytes; fewer or more makes the line invalid.
    if (hex_decode_separated(parts[1], identity, sizeof identity, "-") != sizeof identity) {
        return AUD_ERR_INVALIDDATA;
    }
    sdp_media *media = state->media;
    memcpy(media->ptp_clock_identity, identity, sizeof identity);
    // The domain is cleared first, so a clock given without a domain part leaves the domain empty.
    memset(media->ptp_domain, 0, sizeof media->ptp_domain);
    if (count > 2) {
        // "domain-nmbr=0" is stored as "0". Any other third part is copied whole, and any parts
        // after the third are ignored.
        const char *domain = sdp_after(parts[2], "domain-nmbr=");
        if (!domain) {
            domain = sdp_after(parts[2], "domain-name=");
        }
        aud_strlcpy(media->ptp_domain, domain ? domain : parts[2], sizeof media->ptp_domain);
    }
    sdp_set_level_flag(state, SDP_MEDIA_FLAG_TS_REFCLK, SDP_SESSION_FLAG_TS_REFCLK);
    return AUD_SUCCESS;
}

aud_error sdp_attribute_mediaclk(sdp_parse_state *state, char *value)
{
    // "direct=0 rate=48000/1" is accepted with offset 0, because the end pointer lets text follow
    // the digits.
    const char *offset_text = value ? sdp_after(value, "direct=") : NULL;
    uint64_t offset = 0;
    if (!offset_text || !sdp_parse_decimal(offset_text, UINT32_MAX, &offset, &offset_text)) {
        return AUD_ERR_INVALIDDATA;
    }
    state->media->media_clock_offset = (uint32_t)offset;
    sdp_set_level_flag(state, SDP_MEDIA_FLAG_MEDIACLK, SDP_SESSION_FLAG_MEDIACLK);
    return AUD_SUCCESS;
}

aud_error sdp_attribute_group(sdp_parse_state *state, char *value)
{
    // A group is only taken at session level, because sdp_parse_media reads it when the first m=
    // line arrives.
    if (state->in_media) {
        return AUD_ERR_INVALIDDATA;
    }
    if (!value) {
        return AUD_ERR_NOTSUPPORTED;
    }
    char *parts[k_sdp_max_tokens];
    // The value is split at single spaces, so two spaces in a row give an empty member name. "DUP
    // primary secondary" gives three parts and two members.
    unsigned int count = sdp_split(value, ' ', parts);
    if (count == 0) {
        return AUD_ERR_INVALIDDATA;
    }
    if (strcmp(parts[0], k_sdp_dup_semantics) != 0) {
        return AUD_ERR_NOTSUPPORTED;
    }
    unsigned int members = count - 1;
    // "DUP" with no members, or with more than two, is invalid; a count of 0 from sdp_split also
    // lands here as invalid.
    if (members < 1 || members > SDP_MAX_GROUP_MEMBERS) {
        return AUD_ERR_INVALIDDATA;
    }
    sdp_session *session = state->session;
    // The member names are cleared so that a repeated group line leaves no stale name.
    memset(session->group_members, 0, sizeof session->group_members);
    for (unsigned int i = 0; i < members; i++) {
        aud_strlcpy(session->group_members[i], parts[i + 1], sizeof session->group_members[i]);
    }
    session->group_count = (uint8_t)members;
    session->flags |= SDP_SESSION_FLAG_DUP_GROUP;
    return AUD_SUCCESS;
}

aud_error sdp_attribute_mid(sdp_parse_state *state, char *value)
{
    if (!state->in_media) {
        return AUD_ERR_INVALIDDATA;
    }
    const sdp_session *session = state->session;
    if (!(session->flags & SDP_SESSION_FLAG_DUP_GROUP)) {
        return AUD_ERR_NOTSUPPORTED;
    }
    if (session->media_count > SDP_MAX_MEDIA) {
        return AUD_ERR_NOMEMORY;
    }
    // The mid refers to the latest media description: after the first m= line the count is 1, so
    // position 0; after the second, position 1. mids must therefore follow the group's member
    // order.
    unsigned int position = session->media_count ? session->media_count - 1u : 0u;
    if (!value || position >= session->group_count || strcmp(value, session->group_members[position]) != 0) {
        return AUD_ERR_INVALIDDATA;
    }
    return AUD_SUCCESS;
}

void sdp_set_direction(sdp_parse_state *state, uint8_t direction)
{
    // Before the first m= line this writes media[0], so the direction there becomes the session
    // default that a DUP pair copies into media[1].
    state->media->direction = direction;
}

}  // namespace

// ---------------------------------------------------------------------------
// Line handlers
// ---------------------------------------------------------------------------

aud_error sdp_parse_origin(sdp_parse_state *state, char *value)
{
    sdp_tokens tokens;
    aud_error result = sdp_tokenize(&tokens, value);
    if (result != AUD_SUCCESS) {
        return result;
    }
    // The form is "<username> <id> <version> IN IP4 <address>". An extra or missing token makes
    // the line invalid, while a network or address type other than IN IP4 is only not supported.
    if (tokens.count != k_sdp_origin_tokens) {
        return AUD_ERR_INVALIDDATA;
    }
    if (strcmp(tokens.token[3], k_sdp_network_type) != 0 || strcmp(tokens.token[4], k_sdp_address_type) != 0) {
        return AUD_ERR_NOTSUPPORTED;
    }
    uint64_t id = 0, version = 0;
    uint32_t address = 0;
    if (!sdp_parse_decimal(tokens.token[1], UINT64_MAX, &id) || !sdp_parse_decimal(tokens.token[2], UINT64_MAX, &version)
        || !sdp_parse_ipv4(tokens.token[5], &address)) {
        return AUD_ERR_INVALIDDATA;
    }
    sdp_session *session = state->session;
    session->origin_session_id = id;
    session->origin_session_version = version;
    session->origin_address = address;
    // origin_family is set only here, which lets readers tell that an origin was parsed.
    session->origin_family = AF_INET;
    aud_strlcpy(session->origin_username, tokens.token[0], sizeof session->origin_username);
    session->flags |= SDP_SESSION_FLAG_ORIGIN;
    return AUD_SUCCESS;
}

aud_error sdp_parse_session_name(sdp_parse_state *state, char *value)
{
    // An empty session name is invalid. A name too long for its 64-byte field reports
    // AUD_ERR_TRUNCATED through sdp_copy_field.
    if (value[0] == '\0') {
        return AUD_ERR_INVALIDDATA;
    }
    return sdp_copy_field(state->session->name, sizeof state->session->name, value);
}

aud_error sdp_parse_session_info(sdp_parse_state *state, char *value)
{
    return sdp_copy_field(state->session->info, sizeof state->session->info, value);
}

aud_error sdp_parse_title(sdp_parse_state *state, char *value)
{
    // The title is always accepted, unlike the name and info, which report truncation.
    aud_strlcpy(state->media->title, value, sizeof state->media->title);
    return AUD_SUCCESS;
}

aud_error sdp_parse_connection(sdp_parse_state *state, char *value)
{
    sdp_tokens tokens;
    aud_error result = sdp_tokenize(&tokens, value);
    if (result != AUD_SUCCESS) {
        return result;
    }
    if (tokens.count != k_sdp_connection_tokens) {
        return AUD_ERR_INVALIDDATA;
    }
    if (strcmp(tokens.token[0], k_sdp_network_type) != 0 || strcmp(tokens.token[1], k_sdp_address_type) != 0) {
        return AUD_ERR_NOTSUPPORTED;
    }
    char *parts[k_sdp_max_tokens];
    unsigned int count = sdp_split(tokens.token[2], '/', parts);
    uint32_t address = 0;
    uint64_t ttl = 0, addresses = 1;
    // Four or more slash-separated parts are refused, as is a TTL or address count above 255.
    if (count < 1 || count > 3 || !sdp_parse_ipv4(parts[0], &address)
        || (count > 1 && !sdp_parse_decimal(parts[1], k_sdp_max_ttl, &ttl))
        || (count > 2 && !sdp_parse_decimal(parts[2], k_sdp_max_addresses, &addresses))) {
        return AUD_ERR_INVALIDDATA;
    }
    sdp_media *media = state->media;
    media->connection_address = address;
    media->ttl = (uint8_t)ttl;
    media->num_addresses = (uint8_t)addresses;
    sdp_set_level_flag(state, SDP_MEDIA_FLAG_CONNECTION, SDP_SESSION_FLAG_CONNECTION);
    return AUD_SUCCESS;
}

aud_error sdp_parse_time(sdp_parse_state *state, char *value)
{
    // Only the first t= line counts. Its start time must be a number but is not stored; only the
    // TIME flag records that the line was there.
    if (state->time_seen) {
        return AUD_ERR_ALREADY;
    }
    sdp_tokens tokens;
    aud_error result = sdp_tokenize(&tokens, value);
    if (result != AUD_SUCCESS) {
        return result;
    }
    uint64_t start = 0;
    if (tokens.count < 1 || !sdp_parse_decimal(tokens.token[0], UINT64_MAX, &start)) {
        return AUD_ERR_INVALIDDATA;
    }
    state->time_seen = 1;
    state->session->flags |= SDP_SESSION_FLAG_TIME;
    return AUD_SUCCESS;
}

aud_error sdp_parse_media(sdp_parse_state *state, char *value)
{
    sdp_tokens tokens;
    aud_error result = sdp_tokenize(&tokens, value);
    if (result != AUD_SUCCESS) {
        return result;
    }
    if (tokens.count < k_sdp_media_min_tokens) {
        return AUD_ERR_INVALIDDATA;
    }
    if (strcmp(tokens.token[0], k_sdp_media_audio) != 0 || strcmp(tokens.token[2], k_sdp_protocol) != 0) {
        return AUD_ERR_NOTSUPPORTED;
    }
    sdp_session *session = state->session;
    // The first m= line always passes this test. A second one needs a two-member DUP group, and a
    // third is always refused.
    if (session->media_count > 0
        && (!(session->flags & SDP_SESSION_FLAG_DUP_GROUP) || session->group_count != SDP_MAX_GROUP_MEMBERS
            || session->media_count >= SDP_MAX_MEDIA)) {
        // A second stream is only taken as the redundant half of a DUP pair.
        return AUD_ERR_NOMEMORY;
    }
    char *parts[k_sdp_max_tokens];
    // For "audio 5004/2 RTP/AVP 96" this gives port 5004, 2 ports and payload type 96. Payload
    // types after the fourth token are ignored.
    unsigned int count = sdp_split(tokens.token[1], '/', parts);
    uint64_t port = 0, ports = 1, payload = 0;
    if (count < 1 || count > 2 || !sdp_parse_decimal(parts[0], UINT16_MAX, &port)
        || (count > 1 && !sdp_parse_decimal(parts[1], UINT16_MAX, &ports))
        || !sdp_parse_decimal(tokens.token[3], k_sdp_max_payload_type, &payload)) {
        return AUD_ERR_INVALIDDATA;
    }
    // The copy happens on the first m= line, before that description's own lines overwrite
    // media[0]. The group line must therefore come before the first m= line for media[1] to get
    // the session defaults.
    if (session->media_count == 0 && (session->flags & SDP_SESSION_FLAG_DUP_GROUP)) {
        // The redundant stream starts from the session-level settings.
        session->media[1] = session->media[0];
    }
    // Moving state->media to the new entry sends all later a= and c= lines to this description.
    sdp_media *media = &session->media[session->media_count++];
    media->port = (uint16_t)port;
    media->num_ports = (uint16_t)ports;
    media->payload_type = (uint8_t)payload;
    state->media = media;
    // Resetting these flags lets each media description take its own rtpmap and ptime.
    state->rtpmap_seen = 0;
    state->ptime_seen = 0;
    session->flags |= SDP_SESSION_FLAG_MEDIA;
    return AUD_SUCCESS;
}

aud_error sdp_parse_attribute(sdp_parse_state *state, char *value)
{
    // The length is checked before the value is split, so an over-long attribute is never looked
    // at.
    if (strlen(value) > k_sdp_max_line) {
        return AUD_ERR_TRUNCATED;
    }
    char *colon = strchr(value, ':');
    char *argument = NULL;
    if (colon) {
        *colon = '\0';
        argument = colon + 1;
    }
    const char *name = value;
    if (strcmp(name, "keywds") == 0) {
        return sdp_attribute_keywords(state, argument);
    }
    if (strcmp(name, "rtpmap") == 0) {
        return sdp_attribute_rtpmap(state, argument);
    }
    if (strcmp(name, "sendonly") == 0) {
        sdp_set_direction(state, SDP_DIRECTION_SENDONLY);
        return AUD_SUCCESS;
    }
    if (strcmp(name, "recvonly") == 0) {
        sdp_set_direction(state, SDP_DIRECTION_RECVONLY);
        return AUD_SUCCESS;
    }
    if (strcmp(name, "sendrecv") == 0) {
        sdp_set_direction(state, SDP_DIRECTION_SENDRECV);
        return AUD_SUCCESS;
    }
    if (strcmp(name, "ptime") == 0) {
        return sdp_attribute_ptime(state, argument);
    }
    // A ts-refclk that is not "ptp=", or that has no argument, falls through to
    // AUD_ERR_NOTSUPPORTED below.
    if (strcmp(name, "ts-refclk") == 0 && argument) {
        char *ptp = (char *)sdp_after(argument, "ptp=");
        if (ptp) {
            return sdp_attribute_ts_refclk(state, ptp);
        }
    }
    if (strcmp(name, "mediaclk") == 0) {
        return sdp_attribute_mediaclk(state, argument);
    }
    if (strcmp(name, "group") == 0) {
        return sdp_attribute_group(state, argument);
    }
    if (strcmp(name, "mid") == 0) {
        return sdp_attribute_mid(state, argument);
    }
    // An attribute name not listed above is not supported.
    return AUD_ERR_NOTSUPPORTED;
}
