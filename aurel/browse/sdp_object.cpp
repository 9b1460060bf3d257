// SDP objects (the text with its parsed session) and the read accessors of
// a parsed session.

#include <stdlib.h>
#include <string.h>

#include "sdp.h"

// Frees the text copy and then the object itself; a NULL object is ignored. The session is a
// member of the object, so it is released with it.
void sdp_object_free(sdp_object *object)
{
    if (!object) {
        return;
    }
    free(object->text);
    free(object);
}

// Orders objects by length first and by bytes only when lengths match. Example: lengths 10 and 12
// give -1 without reading either text. A NULL sorts before any object and two NULLs compare equal.
int sdp_object_compare(const sdp_object *a, const sdp_object *b)
{
    if (!a || !b) {
        return a == b ? 0 : (a ? 1 : -1);
    }
    if (a->length != b->length) {
        return a->length < b->length ? -1 : 1;
    }
    // Two empty texts are equal without memcmp, so their text pointers are never read.
    if (a->length == 0) {
        return 0;
    }
    // The memcmp result is passed on unchanged, so callers must test only its sign, not for -1 or
    // 1.
    return memcmp(a->text, b->text, a->length);
}

// The pointer is into the object, so it stays valid only until sdp_object_free.
sdp_session *sdp_object_get_session(sdp_object *object)
{
    return object ? &object->session : NULL;
}

// These getters do not check for a NULL session; callers pass one from sdp_object_get_session on a
// non-NULL object.
uint64_t sdp_session_get_origin_session_id(const sdp_session *session)
{
    return session->origin_session_id;
}

uint64_t sdp_session_get_origin_session_version(const sdp_session *session)
{
    return session->origin_session_version;
}

uint32_t sdp_session_get_origin_address(const sdp_session *session)
{
    return session->origin_address;
}

const char *sdp_session_get_origin_username(const sdp_session *session)
{
    return session->origin_username;
}

const char *sdp_session_get_name(const sdp_session *session)
{
    return session->name;
}

const char *sdp_session_get_info(const sdp_session *session)
{
    return session->info;
}

int sdp_session_is_aurel(const sdp_session *session)
{
    return session->is_aurel;
}

unsigned int sdp_session_get_group_count(const sdp_session *session)
{
    return session->group_count;
}

const char *sdp_session_get_group_member(const sdp_session *session, unsigned int index)
{
    // Both bounds are checked, so a group_count above SDP_MAX_GROUP_MEMBERS still cannot index
    // past the array; out of range gives NULL.
    return index < session->group_count && index < SDP_MAX_GROUP_MEMBERS ? session->group_members[index] : NULL;
}

unsigned int sdp_session_get_media_count(const sdp_session *session)
{
    return session->media_count;
}

// The getters without an index read only media[0]; the _at variants below reach the other entries.
uint32_t sdp_session_get_connection_address(const sdp_session *session)
{
    return session->media[0].connection_address;
}

uint16_t sdp_session_get_media_port(const sdp_session *session)
{
    return session->media[0].port;
}

uint32_t sdp_session_get_sample_rate(const sdp_session *session)
{
    return session->media[0].sample_rate;
}

uint16_t sdp_session_get_encoding(const sdp_session *session)
{
    return session->media[0].encoding;
}

uint16_t sdp_session_get_channel_count(const sdp_session *session)
{
    return session->media[0].channel_count;
}

uint32_t sdp_session_get_packet_time(const sdp_session *session)
{
    return session->media[0].packet_time_us;
}

uint32_t sdp_session_get_media_clock_offset(const sdp_session *session)
{
    return session->media[0].media_clock_offset;
}

uint8_t sdp_session_get_payload_type(const sdp_session *session)
{
    return session->media[0].payload_type;
}

unsigned int sdp_session_get_direction(const sdp_session *session)
{
    return session->media[0].direction;
}

const char *sdp_session_get_title(const sdp_session *session)
{
    return session->media[0].title;
}

const uint8_t *sdp_session_get_ptp_clock_identity(const sdp_session *session)
{
    return session->media[0].ptp_clock_identity;
}

const char *sdp_session_get_ptp_domain(const sdp_session *session)
{
    // An empty domain string is reported as NULL rather than "".
    return session->media[0].ptp_domain[0] ? session->media[0].ptp_domain : NULL;
}

// Same double bound as the group members: an index at or above media_count or SDP_MAX_MEDIA gives
// NULL.
static const sdp_media *sdp_session_media_at(const sdp_session *session, unsigned int index)
{
    return index < session->media_count && index < SDP_MAX_MEDIA ? &session->media[index] : NULL;
}

uint32_t sdp_session_get_connection_address_at(const sdp_session *session, unsigned int index)
{
    const sdp_media *media = sdp_session_media_at(session, index);
    // An out-of-range index reads as 0, the same as a stored address of 0.
    return media ? media->connection_address : 0;
}

uint16_t sdp_session_get_media_port_at(const sdp_session *session, unsigned int index)
{
    const sdp_media *media = sdp_session_media_at(session, index);
    return media ? media->port : 0;
}

uint32_t sdp_session_get_media_clock_offset_at(const sdp_session *session, unsigned int index)
{
    const sdp_media *media = sdp_session_media_at(session, index);
    return media ? media->media_clock_offset : 0;
}

const char *sdp_session_get_title_at(const sdp_session *session, unsigned int index)
{
    const sdp_media *media = sdp_session_media_at(session, index);
    return media ? media->title : NULL;
}
