// Flow snapshots: the life of a snapshot record, and receive flows of a
// device described as the SDP sessions they receive.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include "arcp_flow_records.h"
#include "dr_device_internal.h"
#include "dr_flow_snapshot.h"
#include "dr_rxflow.h"
#include "dr_rxflow_table.h"
#include "routing_test_device.h"

namespace {

using routing_test::RoutingFixture;
using routing_test::TestArcpDevice;

// Builds a zeroed session that carries only a name and origin session id 42, so every other field
// starts at zero and a test can tell which values a later call wrote; the name must fit in
// session.name because strcpy does not check its length.
sdp_session sessionNamed(const char *name)
{
    sdp_session session;
    memset(&session, 0, sizeof(session));
    strcpy(session.name, name);
    session.origin_session_id = 42;
    return session;
}

// A snapshot stores its own copy of the session it is given, and setting it to nullptr only
// empties it: the record stays valid and can be filled again.
TEST(FlowSnapshot, HoldsACopyWhileValid)
{
    sdp_session first = sessionNamed("first");
    dr_flow_snapshot *snapshot = dr_flow_snapshot_new(&first);
    ASSERT_NE(snapshot, nullptr);
    EXPECT_TRUE(dr_flow_snapshot_is_valid(snapshot));
    // A copy: the caller's record may change or go.
    strcpy(first.name, "changed");
    // first.name was just overwritten, so still reading "first" shows that dr_flow_snapshot_new
    // stored a copy rather than a pointer to the caller's session.
    ASSERT_NE(dr_flow_snapshot_get(snapshot), nullptr);
    EXPECT_STREQ(sdp_session_get_name(dr_flow_snapshot_get(snapshot)), "first");

    // Emptying and then refilling the same record checks that set replaces the content in place,
    // with no new snapshot needed.
    ASSERT_EQ(dr_flow_snapshot_set(snapshot, nullptr), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_snapshot_get(snapshot), nullptr);
    EXPECT_TRUE(dr_flow_snapshot_is_valid(snapshot));
    sdp_session second = sessionNamed("second");
    ASSERT_EQ(dr_flow_snapshot_set(snapshot, &second), AUD_SUCCESS);
    EXPECT_STREQ(sdp_session_get_name(dr_flow_snapshot_get(snapshot)), "second");
    EXPECT_EQ(dr_flow_snapshot_free(snapshot), AUD_SUCCESS);

    // A snapshot created from nullptr is valid but empty; the fill fixture starts from this state.
    dr_flow_snapshot *empty = dr_flow_snapshot_new(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(dr_flow_snapshot_is_valid(empty));
    EXPECT_EQ(dr_flow_snapshot_get(empty), nullptr);
    EXPECT_EQ(dr_flow_snapshot_free(empty), AUD_SUCCESS);
}

// A zeroed record that dr_flow_snapshot_new never made fails the validity check, so set and free
// refuse it with INVALIDPARAMETER, get returns nullptr, and nullptr is refused the same way.
TEST(FlowSnapshot, ARecordThatIsNoSnapshotIsRefused)
{
    dr_flow_snapshot stray;
    memset(&stray, 0, sizeof(stray));
    sdp_session session = sessionNamed("s");
    EXPECT_FALSE(dr_flow_snapshot_is_valid(&stray));
    EXPECT_FALSE(dr_flow_snapshot_is_valid(nullptr));
    EXPECT_EQ(dr_flow_snapshot_set(&stray, &session), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_flow_snapshot_get(&stray), nullptr);
    EXPECT_EQ(dr_flow_snapshot_free(&stray), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_flow_snapshot_free(nullptr), AUD_ERR_INVALIDPARAMETER);
}

// Each test gets an active local device on the fake ARCP device and an empty snapshot; addFlow
// then puts one receive flow in the device's table and looks up a handle on it, which
// dr_flow_snapshot_fill reads.
class FlowSnapshotFill : public RoutingFixture {
protected:
    void SetUp() override
    {
        RoutingFixture::SetUp();
        device = openActiveLocal(fake);
        ASSERT_NE(device, nullptr);
        snapshot = dr_flow_snapshot_new(nullptr);
        ASSERT_NE(snapshot, nullptr);
    }

    void TearDown() override
    {
        // The handle and snapshot are let go before the base fixture's TearDown, which is the
        // reverse of the order in which they were obtained.
        dr_flow_handle_release(&handle);
        EXPECT_EQ(dr_flow_snapshot_free(snapshot), AUD_SUCCESS);
        RoutingFixture::TearDown();
    }

    // A receive flow of the device, as its flow report leaves it in the
    // table, and a handle on it.
    void addFlow(uint16_t transport, uint16_t addresses)
    {
        // The standalone flow serves only as a template. It is freed before the handle is looked
        // up and read, so the table must keep everything that fill later reports.
        dr_rxflow *flow = dr_rxflow_new_standalone(4, 2, 16);
        // find_handle below looks the flow up under 2.
        flow->head.id = flow->head.number = 2;
        flow->head.kind = AUREL_MEDIA_KIND_AUDIO;
        // The mask marks which fields the report filled in.
        flow->field_mask = kReportedFields;
        // Two slots become a channel count of 2 in the session.
        flow->num_slots = 2;
        // With 1 address the session gets addresses[0] as its connection; with 0 it gets no
        // connection, even though addresses[0] is still written below.
        flow->num_addresses = addresses;
        flow->format.kind = AUREL_MEDIA_KIND_AUDIO;
        flow->format.body.audio = {48000, 24};
        // Only k_dr_transport_rtp lets fill succeed; OnlyRtpFlowsOfLiveHandlesFill passes another
        // transport.
        flow->transport.kind = transport;
        flow->transport.origin_session_id = 0x1122334455667788ull;
        flow->transport.origin_session_version = 7;
        flow->transport.origin_address = htonl(0x0A000009);
        flow->transport.media_clock_offset = 0xCAFE;
        // Both the address and the port reappear unchanged as the session's connection address and
        // media port.
        aud_sockaddr_set_inet(&flow->addresses[0].address, htonl(0xEF450102), 5004);
        dr_rxflow_table_item *item = nullptr;
        // An ASSERT in a helper returns only from the helper, so the test that called it keeps
        // running with handle still null.
        ASSERT_EQ(dr_rxflow_table_add_template(dr_device_rxflow_table(device), flow, &item), AUD_SUCCESS);
        dr_rxflow_free_standalone(flow);
        ASSERT_EQ(dr_rxflow_table_find_handle(dr_device_rxflow_table(device), 2, 3, &handle), AUD_SUCCESS);
    }

    static constexpr uint32_t kReportedFields = DR_RXFLOW_FIELD_SAMPLE_RATE | DR_RXFLOW_FIELD_ENCODING
        | DR_RXFLOW_FIELD_SLOT_COUNT | DR_RXFLOW_FIELD_ADDRESS_COUNT | DR_RXFLOW_FIELD_SLOTS
        | DR_RXFLOW_FIELD_ADDRESSES | DR_RXFLOW_FIELD_TRANSPORT | DR_RXFLOW_FIELD_MEDIA_CLOCK
        | DR_RXFLOW_FIELD_ORIGIN;

    TestArcpDevice fake{dir.file("arcp")};
    dr_device *device = nullptr;
    dr_flow_snapshot *snapshot = nullptr;
    dr_flow_handle *handle = nullptr;
};

TEST_F(FlowSnapshotFill, AnRtpFlowBecomesItsSession)
{
    addFlow(k_dr_transport_rtp, 1);
    ASSERT_EQ(dr_flow_snapshot_fill(handle, snapshot), AUD_SUCCESS);
    const sdp_session *session = dr_flow_snapshot_get(snapshot);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(sdp_session_get_origin_session_id(session), 0x1122334455667788ull);
    EXPECT_EQ(sdp_session_get_origin_session_version(session), 7u);
    EXPECT_EQ(session->origin_family, AF_INET);
    EXPECT_EQ(sdp_session_get_origin_address(session), htonl(0x0A000009));
    EXPECT_EQ(sdp_session_get_media_clock_offset(session), 0xCAFEu);
    EXPECT_EQ(sdp_session_get_channel_count(session), 2);
    EXPECT_EQ(sdp_session_get_sample_rate(session), 48000u);
    EXPECT_EQ(sdp_session_get_encoding(session), 24);
    EXPECT_EQ(sdp_session_get_connection_address(session), htonl(0xEF450102));
    EXPECT_EQ(sdp_session_get_media_port(session), 5004);
    EXPECT_EQ(session->media[0].num_addresses, 1);
    EXPECT_EQ(session->media[0].num_ports, 1);
    EXPECT_EQ(sdp_session_get_connection_address_at(session, 0), htonl(0xEF450102));
}

// The snapshot already holds a named session with a connection. Filling it from a flow without
// addresses must leave an empty name and a zero address, port and port count, which shows that
// fill builds the session from scratch rather than editing the old one.
TEST_F(FlowSnapshotFill, AnRtpFlowWithoutAddressesHasNoConnection)
{
    // What an earlier fill left must not survive into this session.
    sdp_session stale = sessionNamed("stale");
    stale.media[0].connection_address = htonl(0xEF000001);
    stale.media[0].port = 9;
    ASSERT_EQ(dr_flow_snapshot_set(snapshot, &stale), AUD_SUCCESS);
    addFlow(k_dr_transport_rtp, 0);
    ASSERT_EQ(dr_flow_snapshot_fill(handle, snapshot), AUD_SUCCESS);
    const sdp_session *session = dr_flow_snapshot_get(snapshot);
    EXPECT_STREQ(sdp_session_get_name(session), "");
    EXPECT_EQ(sdp_session_get_connection_address(session), 0u);
    EXPECT_EQ(sdp_session_get_media_port(session), 0);
    EXPECT_EQ(session->media[0].num_ports, 0);
    // The origin fields come from the transport, so they are filled even when the flow has no
    // addresses.
    EXPECT_EQ(sdp_session_get_origin_session_id(session), 0x1122334455667788ull);
}

TEST_F(FlowSnapshotFill, OnlyRtpFlowsOfLiveHandlesFill)
{
    addFlow(k_arcp_transport_plain, 1);
    // Fill rejects a non-RTP transport with NOTFOUND and leaves the snapshot empty, as SetUp
    // created it.
    EXPECT_EQ(dr_flow_snapshot_fill(handle, snapshot), AUD_ERR_NOTFOUND);
    EXPECT_EQ(dr_flow_snapshot_get(snapshot), nullptr);

    dr_flow_snapshot stray;
    memset(&stray, 0, sizeof(stray));
    // The snapshot is checked as well: with a live handle, a record that is no snapshot still gets
    // INVALIDPARAMETER.
    EXPECT_EQ(dr_flow_snapshot_fill(handle, &stray), AUD_ERR_INVALIDPARAMETER);

    // The table let go of the flow: its handle reads nothing.
    dr_rxflow_table_clear(dr_device_rxflow_table(device));
    // Once the table is cleared the handle no longer refers to a flow, so fill returns the same
    // error it returns for a null handle.
    EXPECT_EQ(dr_flow_snapshot_fill(handle, snapshot), DR_ERR_INVALID_HANDLE);
    EXPECT_EQ(dr_flow_snapshot_fill(nullptr, snapshot), DR_ERR_INVALID_HANDLE);
}

}  // namespace
