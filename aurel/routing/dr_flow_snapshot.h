// Flow snapshots: an RTP receive flow of a device described as the SDP
// session of the stream it receives, so that a caller can advertise or
// compare it like any session it browsed.
//
// A snapshot is made by dr_flow_snapshot_new and freed by
// dr_flow_snapshot_free, which makes it invalid.

#ifndef DR_FLOW_SNAPSHOT_H
#define DR_FLOW_SNAPSHOT_H

#include <stdint.h>

#include "aud_error.h"
#include "dr_flow_handle.h"
#include "sdp.h"

enum dr_flow_snapshot_state {
    DR_FLOW_SNAPSHOT_EMPTY = 1,
    DR_FLOW_SNAPSHOT_VALID = 2,
};

typedef struct dr_flow_snapshot {
    uint32_t state;
    sdp_session session;
} dr_flow_snapshot;

// Valid with a copy of the session, or empty for NULL; NULL without memory.
dr_flow_snapshot *dr_flow_snapshot_new(const sdp_session *session);
// A copy of the session, or empty for NULL. AUD_ERR_INVALIDPARAMETER for a
// snapshot that is not one.
aud_error dr_flow_snapshot_set(dr_flow_snapshot *snapshot, const sdp_session *session);
// The session of a valid snapshot, else NULL.
const sdp_session *dr_flow_snapshot_get(const dr_flow_snapshot *snapshot);
// 1 for an empty or valid snapshot.
int dr_flow_snapshot_is_valid(const dr_flow_snapshot *snapshot);
// AUD_ERR_INVALIDPARAMETER (nothing freed) for NULL or a snapshot that is
// not one.
aud_error dr_flow_snapshot_free(dr_flow_snapshot *snapshot);
// The session of the receive flow behind the handle: origin, media clock
// offset, channels (the flow's slots), sample rate and encoding, and the
// flow's first address as the connection address and media port.
// DR_ERR_INVALID_HANDLE, AUD_ERR_INVALIDPARAMETER for a snapshot that is
// not one, AUD_ERR_NOTFOUND for a flow that is not RTP.
aud_error dr_flow_snapshot_fill(const dr_flow_handle *handle, dr_flow_snapshot *snapshot);

#endif
