// Fuzzes the SDP parser through the SDP object (a copy of the input is
// parsed in place) and reads every text the session record holds.

#include <string.h>

#include "fuzz_touch.h"
#include "sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sdp_object *object = NULL;
    if (sdp_object_new((const char *)data, size, &object) != AUD_SUCCESS)
        return 0;
    const sdp_session *session = sdp_object_get_session(object);
    touch_string(sdp_session_get_origin_username(session));
    touch_string(sdp_session_get_name(session));
    touch_string(sdp_session_get_info(session));
    touch_string(sdp_session_get_ptp_domain(session));
    for (unsigned int i = 0; i < sdp_session_get_group_count(session); i++)
        touch_string(sdp_session_get_group_member(session, i));
    for (unsigned int i = 0; i < sdp_session_get_media_count(session); i++)
        touch_string(sdp_session_get_title_at(session, i));
    if (sdp_session_get_media_count(session) > SDP_MAX_MEDIA || sdp_session_get_group_count(session) > SDP_MAX_GROUP_MEMBERS)
        __builtin_trap();
    sdp_object_free(object);
    return 0;
}
