// SDP sessions of AES67 streams (RFC 4566) as the device can receive them:
// one audio stream over RTP/AVP with linear PCM, optionally a second,
// redundant stream grouped with "DUP".
//
// sdp_session is the fixed record the parser fills; the routing client's
// receive flows and the browse tree read it through the accessors below.
// sdp_object keeps the SDP text (a heap copy whose line ends the parser
// overwrites with NULs) together with its parsed session; whoever holds an
// sdp_object frees it with sdp_object_free.
//
// This header needs nothing but the result codes, so that any module can
// read a session without the browsing library's other headers.

#ifndef SDP_H
#define SDP_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"

// Session flags.
enum sdp_session_flag {
    SDP_SESSION_FLAG_ORIGIN = 0x1,
    SDP_SESSION_FLAG_CONNECTION = 0x2,
    SDP_SESSION_FLAG_TIME = 0x4,
    SDP_SESSION_FLAG_MEDIA = 0x8,
    SDP_SESSION_FLAG_TS_REFCLK = 0x40000,
    SDP_SESSION_FLAG_MEDIACLK = 0x80000,
    SDP_SESSION_FLAG_DUP_GROUP = 0x100000
};

// Flags of one media description.
enum sdp_media_flag {
    SDP_MEDIA_FLAG_CONNECTION = 0x2,
    SDP_MEDIA_FLAG_RTPMAP = 0x10000,
    SDP_MEDIA_FLAG_PTIME = 0x20000,
    SDP_MEDIA_FLAG_TS_REFCLK = 0x40000,
    SDP_MEDIA_FLAG_MEDIACLK = 0x80000
};

enum sdp_direction {
    SDP_DIRECTION_NONE = 0,
    SDP_DIRECTION_RECVONLY = 1,
    SDP_DIRECTION_SENDRECV = 2,
    SDP_DIRECTION_SENDONLY = 3
};

enum {
    SDP_USERNAME_SIZE = 16,
    SDP_SESSION_NAME_SIZE = 64,
    SDP_SESSION_INFO_SIZE = 128,
    SDP_TITLE_SIZE = 128,
    SDP_PTP_DOMAIN_SIZE = 16,
    SDP_GROUP_MEMBER_SIZE = 16,
    SDP_MAX_MEDIA = 2,
    SDP_MAX_GROUP_MEMBERS = 2,
    SDP_CLOCK_IDENTITY_SIZE = 8
};

typedef struct sdp_media {
    // IPv4 address in network order.
    uint32_t connection_address;
    uint8_t num_addresses;
    uint8_t ttl;
    uint32_t flags;
    uint32_t sample_rate;
    // Packet time in microseconds.
    uint32_t packet_time_us;
    // PCM bit depth: 16, 24 or 32.
    uint16_t encoding;
    uint16_t channel_count;
    uint16_t port;
    uint16_t num_ports;
    uint8_t direction;
    uint8_t payload_type;
    // PTP grandmaster clock identity.
    uint8_t ptp_clock_identity[SDP_CLOCK_IDENTITY_SIZE];
    char ptp_domain[SDP_PTP_DOMAIN_SIZE];
    uint32_t media_clock_offset;
    char title[SDP_TITLE_SIZE];
} sdp_media;

typedef struct sdp_session {
    uint32_t flags;
    uint64_t origin_session_id;
    uint64_t origin_session_version;
    // AF_INET (2) once an origin was parsed.
    uint16_t origin_family;
    // IPv4 address in network order.
    uint32_t origin_address;
    char origin_username[SDP_USERNAME_SIZE];
    char name[SDP_SESSION_NAME_SIZE];
    char info[SDP_SESSION_INFO_SIZE];
    uint8_t is_aurel;
    uint8_t group_count;
    uint8_t media_count;
    // Lines before the first m= line write into media[0], which thus holds
    // the session-level defaults.
    sdp_media media[SDP_MAX_MEDIA];
    char group_members[SDP_MAX_GROUP_MEMBERS][SDP_GROUP_MEMBER_SIZE];
} sdp_session;

typedef struct sdp_object {
    char *text;
    size_t length;
    sdp_session session;
} sdp_object;

// Parses length bytes of SDP text, which must stay writable: the line ends
// are overwritten with NULs. AUD_ERR_INVALIDDATA for malformed text or
// missing required lines, AUD_ERR_NOTSUPPORTED for a version other than 0,
// or the error of a line that makes the whole text invalid. Lines the device
// cannot use are dropped and parsing goes on.
aud_error sdp_session_parse(sdp_session *session, char *text, size_t length);

// Copies and parses the text. AUD_ERR_INVALIDPARAMETER for a NULL text or
// out, or length 0; AUD_ERR_NOMEMORY; or the parse error (nothing is made).
aud_error sdp_object_new(const char *text, size_t length, sdp_object **out);
// NULL is harmless.
void sdp_object_free(sdp_object *object);
// 0 when both hold the same text (length first, then the bytes); both NULL
// compare equal.
int sdp_object_compare(const sdp_object *a, const sdp_object *b);
sdp_session *sdp_object_get_session(sdp_object *object);

// Accessors; the session must not be NULL.
uint64_t sdp_session_get_origin_session_id(const sdp_session *session);
uint64_t sdp_session_get_origin_session_version(const sdp_session *session);
uint32_t sdp_session_get_origin_address(const sdp_session *session);
const char *sdp_session_get_origin_username(const sdp_session *session);
const char *sdp_session_get_name(const sdp_session *session);
const char *sdp_session_get_info(const sdp_session *session);
int sdp_session_is_aurel(const sdp_session *session);
unsigned int sdp_session_get_group_count(const sdp_session *session);
// NULL for an index not below the group count.
const char *sdp_session_get_group_member(const sdp_session *session, unsigned int index);
unsigned int sdp_session_get_media_count(const sdp_session *session);

// The first media description.
uint32_t sdp_session_get_connection_address(const sdp_session *session);
uint16_t sdp_session_get_media_port(const sdp_session *session);
uint32_t sdp_session_get_sample_rate(const sdp_session *session);
uint16_t sdp_session_get_encoding(const sdp_session *session);
uint16_t sdp_session_get_channel_count(const sdp_session *session);
uint32_t sdp_session_get_packet_time(const sdp_session *session);
uint32_t sdp_session_get_media_clock_offset(const sdp_session *session);
uint8_t sdp_session_get_payload_type(const sdp_session *session);
unsigned int sdp_session_get_direction(const sdp_session *session);
const char *sdp_session_get_title(const sdp_session *session);
const uint8_t *sdp_session_get_ptp_clock_identity(const sdp_session *session);
// NULL when empty.
const char *sdp_session_get_ptp_domain(const sdp_session *session);

// Media description index: 0 (NULL for the title) when index is not below
// the media count.
uint32_t sdp_session_get_connection_address_at(const sdp_session *session, unsigned int index);
uint16_t sdp_session_get_media_port_at(const sdp_session *session, unsigned int index);
uint32_t sdp_session_get_media_clock_offset_at(const sdp_session *session, unsigned int index);
const char *sdp_session_get_title_at(const sdp_session *session, unsigned int index);

#endif
