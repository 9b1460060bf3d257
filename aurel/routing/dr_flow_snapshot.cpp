// Flow snapshots: a receive flow as an SDP session record.

#include "dr_flow_snapshot.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "arcp_flow_records.h"
#include "dr_results.h"
#include "dr_rxflow_table.h"

namespace {

// The state word doubles as a tag. Only the two known states count as a snapshot, so a zeroed
// record or one freed through dr_flow_snapshot_free (state 0) fails this test.
bool dr_snapshot_is_one(const dr_flow_snapshot *snapshot)
{
    return snapshot && (snapshot->state == DR_FLOW_SNAPSHOT_EMPTY || snapshot->state == DR_FLOW_SNAPSHOT_VALID);
}

// A NULL session clears the whole stored session, so no field of an earlier session survives into
// an empty snapshot.
void dr_snapshot_store(dr_flow_snapshot *snapshot, const sdp_session *session)
{
    if (session) {
        snapshot->session = *session;
        snapshot->state = DR_FLOW_SNAPSHOT_VALID;
    } else {
        memset(&snapshot->session, 0, sizeof(snapshot->session));
        snapshot->state = DR_FLOW_SNAPSHOT_EMPTY;
    }
}

}  // namespace

dr_flow_snapshot *dr_flow_snapshot_new(const sdp_session *session)
{
    // calloc gives a defined state before dr_snapshot_store sets it. The result is NULL when there
    // is no memory.
    dr_flow_snapshot *snapshot = (dr_flow_snapshot *)calloc(1, sizeof(*snapshot));
    if (snapshot)
        dr_snapshot_store(snapshot, session);
    return snapshot;
}

aud_error dr_flow_snapshot_set(dr_flow_snapshot *snapshot, const sdp_session *session)
{
    if (!dr_snapshot_is_one(snapshot))
        return AUD_ERR_INVALIDPARAMETER;
    dr_snapshot_store(snapshot, session);
    return AUD_SUCCESS;
}

const sdp_session *dr_flow_snapshot_get(const dr_flow_snapshot *snapshot)
{
    // An empty snapshot also reads as NULL here; dr_flow_snapshot_is_valid is what tells empty
    // apart from not a snapshot.
    return snapshot && snapshot->state == DR_FLOW_SNAPSHOT_VALID ? &snapshot->session : NULL;
}

int dr_flow_snapshot_is_valid(const dr_flow_snapshot *snapshot)
{
    return dr_snapshot_is_one(snapshot);
}

aud_error dr_flow_snapshot_free(dr_flow_snapshot *snapshot)
{
    if (!dr_snapshot_is_one(snapshot))
        return AUD_ERR_INVALIDPARAMETER;
    // The state is cleared before the memory goes back.
    snapshot->state = 0;
    free(snapshot);
    return AUD_SUCCESS;
}

// The handle is checked before the snapshot, so a stale handle reports DR_ERR_INVALID_HANDLE even
// when the snapshot is bad too. No error path writes anything.
aud_error dr_flow_snapshot_fill(const dr_flow_handle *handle, dr_flow_snapshot *snapshot)
{
    const dr_rxflow_table_item *item =
        (const dr_rxflow_table_item *)dr_flow_handle_target(handle, DR_FLOW_HANDLE_RX);
    if (!item)
        return DR_ERR_INVALID_HANDLE;
    if (!dr_snapshot_is_one(snapshot))
        return AUD_ERR_INVALIDPARAMETER;
    const dr_rxflow &flow = item->flow;
    if (flow.transport.kind != k_dr_transport_rtp)
        return AUD_ERR_NOTFOUND;
    sdp_session &session = snapshot->session;
    // The whole session is zeroed first, so media entries after the first and every field not set
    // below read as zero.
    memset(&session, 0, sizeof(session));
    session.origin_session_id = flow.transport.origin_session_id;
    session.origin_session_version = flow.transport.origin_session_version;
    session.origin_family = AF_INET;
    session.origin_address = flow.transport.origin_address;
    // The flow is one stream: the first media description.
    session.media_count = 1;
    sdp_media &media = session.media[0];
    media.media_clock_offset = flow.transport.media_clock_offset;
    media.channel_count = flow.num_slots;
    // is_set chooses which part of the format body holds the rate and encoding: audio_set's
    // default encoding, or the single audio format.
    if (flow.format.is_set) {
        media.sample_rate = flow.format.body.audio_set.sample_rate;
        media.encoding = flow.format.body.audio_set.default_encoding;
    } else {
        media.sample_rate = flow.format.body.audio.sample_rate;
        media.encoding = flow.format.body.audio.encoding;
    }
    // Only an IPv4 first address fills the connection and port; otherwise their counts stay 0 and
    // the session has no connection.
    if (flow.num_addresses && flow.addresses && flow.addresses[0].address.addr.sa.sa_family == AF_INET) {
        media.connection_address = flow.addresses[0].address.addr.in.sin_addr.s_addr;
        media.num_addresses = 1;
        media.port = aud_sockaddr_get_port(&flow.addresses[0].address);
        media.num_ports = 1;
    }
    // Filling turns an empty snapshot valid.
    snapshot->state = DR_FLOW_SNAPSHOT_VALID;
    return AUD_SUCCESS;
}
