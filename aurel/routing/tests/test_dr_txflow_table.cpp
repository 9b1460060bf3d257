// Transmit flow table and transmit flow handles: flow records of both
// protocol generations read into the table of a device opened on the fake
// ARCP device, records the model has no flow for, limits that put the
// device into ERROR, per-kind room the table never writes past, handles
// that outlive their table or its growth, and the handle pool running full.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <string>
#include <vector>

#include "arcp_channel.h"
#include "arcp_flow_legacy.h"
#include "arcp_flow_records.h"
#include "arcp_header.h"
#include "dr_device_internal.h"
#include "dr_flow_handle.h"
#include "dr_txflow_table.h"
#include "fake_device_fixture.h"

namespace {

using routing_test::body_bytes;
using routing_test::FakeDeviceFixture;
using routing_test::Received;

// Audio allows 12 flows of 4 slots and video 8 slots per flow. The pool holds three handles, so a
// fourth handle held at the same time fails.
enum : uint16_t {
    k_audio = 3,
    k_video = 4,
    k_flows = 12,
    k_audio_slots = 4,
    k_video_slots = 8,
    k_pool_size = 3,
};

const uint32_t k_group = 0xEF010203u;  // 239.1.2.3
const uint16_t k_old = 0x2700;         // carries the info block
const uint16_t k_no_info = 0x2500;     // before the info block

// A flow as a test describes it; turned into the wire record of either
// generation.
struct Flow {
    // Defaults give one audio flow numbered 1. In its slots, 0 marks an empty slot that reads back
    // as a null channel. The latency of 2,000,000 ns reads back as 2000 µs.
    uint16_t id = 1;
    uint16_t kind = k_audio;
    std::vector<uint16_t> slots = {1, 0};
    std::vector<uint32_t> groups;  // host order, port 5004 each
    uint32_t flags = 0x2;
    const char *name = "Main";
    uint32_t latency_ns = 2000000;
    uint16_t value = 0;
    uint16_t transport = 1;
    arcp_transport_params params = {};
};

// Owns the storage that desc points into. The address vector and the format must stay alive and
// unresized for as long as desc is used.
struct FlowWire {
    dr_txflow_desc desc{};
    std::vector<arcp_sockaddr> addresses;
    aurel_media_format format{};
};

// Every flow gets the same 48000/24 audio format body whatever its kind, the number equal to its
// id, only a first string, and one IPv4 address on port 5004 per group.
void describe(const Flow &flow, FlowWire &wire)
{
    wire.format.kind = flow.kind;
    wire.format.body.audio = aurel_audio_format{48000, 24};
    for (uint32_t group : flow.groups) {
        arcp_sockaddr address;
        arcp_sockaddr_set_ipv4(&address, group, 5004);
        wire.addresses.push_back(address);
    }
    dr_txflow_desc &d = wire.desc;
    d.id = flow.id;
    d.kind = flow.kind;
    d.number = flow.id;
    d.flags = flow.flags;
    d.name = flow.name;
    d.latency_ns = flow.latency_ns;
    d.num_addresses = (uint16_t)wire.addresses.size();
    // These pointers point into wire and into the caller's flow. Both outlive the write in
    // response() because the record is written within the same loop iteration.
    d.addresses = wire.addresses.data();
    d.num_slots = (uint16_t)flow.slots.size();
    d.slots = flow.slots.data();
    d.audio_value = flow.value;
    d.transport_kind = flow.transport;
    d.transport = flow.params;
    d.first_string = "dev-a";
    d.format = &wire.format;
}

// A transmit flow response of the generation: current records in an offset
// list, older records in an offset array.
Received response(bool typed, const std::vector<Flow> &flows, uint16_t version = k_old,
                  uint16_t status = DGCP_STATUS_SUCCESS)
{
    dgcp_packet packet;
    memset(&packet, 0, sizeof(packet));
    uint16_t opcode = typed ? ARCP_OP_TXFLOWS_TYPED : ARCP_OP_TXFLOWS;
    // Current responses always carry the current version. The version argument matters only to the
    // older generation, where k_no_info drops the info block.
    uint16_t wire_version = typed ? (uint16_t)k_arcp_version_curr : version;
    arcp_header_init(dgcp_packet_header(&packet), wire_version, 1, opcode);
    // Current records go into an offset list and older ones into an array. Either way the count is
    // cast to uint8_t.
    if (typed)
        EXPECT_NE(dgcp_packet_init_offset_list(&packet, (uint8_t)flows.size()), 0);
    else
        EXPECT_NE(dgcp_packet_init_array(&packet, (uint8_t)flows.size(), 2), 0);
    for (const Flow &flow : flows) {
        FlowWire wire;
        describe(flow, wire);
        if (typed)
            EXPECT_EQ(arcp_txflow_record_write(&packet, &wire.desc), AUD_SUCCESS);
        else
            EXPECT_NE(arcp_txflow_legacy_add(&packet, &wire.desc), nullptr);
    }
    // Only the body bytes of the packet are passed on. The version, opcode and status are given to
    // Received separately.
    return Received(wire_version, opcode, status, body_bytes(packet));
}

// The device: audio with 12 transmit flows of 4 slots on one interface;
// video (current generation only) with 8 slots per flow on two interfaces,
// so that the device-wide limits exceed what an audio flow has room for.
class TxFlowTable : public FakeDeviceFixture, public ::testing::WithParamInterface<bool> {
protected:
    bool typed() const { return GetParam(); }

    void SetUp() override
    {
        RoutingFixture::SetUp();
        vexa::test::ArcpDeviceModel model = vexa::test::defaultArcpDeviceModel();
        model.kindLimits(k_audio).txFlows = k_flows;
        model.kindLimits(k_audio).txFlowSlots = k_audio_slots;
        // Only the current generation gets video, with 2 interfaces and 8 slots. That raises the
        // device-wide maxima above audio's 4 slots and 1 interface.
        if (typed()) {
            model.addChannels(k_video, 2, 0);
            vexa::test::ArcpKindLimits &video = model.kindLimits(k_video);
            video.interfaces = 2;
            video.txFlows = 1;
            video.txFlowSlots = k_video_slots;
        } else {
            model.capabilityFlags &= static_cast<uint16_t>(~ARCP_CAPABILITY_NEW_OPCODES);
        }
        openActive(model);
        ASSERT_NE(device, nullptr);
        pool = dr_flow_handle_pool_new(k_pool_size);
        // The table is sized by the model's slot count over all kinds, and it draws its handles
        // from the three-handle pool.
        table = dr_txflow_table_new(device, pool, dr_model_get_txflow_slots(device->model, k_dr_kind_all));
        ASSERT_NE(table, nullptr);
    }

    void TearDown() override
    {
        // The table is freed before the pool it draws handles from. Freeing the pool must then
        // succeed, so every test releases what it holds.
        dr_txflow_table_free(table);
        EXPECT_EQ(dr_flow_handle_pool_free(pool), AUD_SUCCESS);
        FakeDeviceFixture::TearDown();
    }

    // Goes through the response path. There, a record the model refuses returns
    // DR_ERR_CAPABILITIES_CHANGED and puts the device into ERROR.
    aud_error add(const std::vector<Flow> &flows, uint16_t version = k_old)
    {
        Received r = response(typed(), flows, version);
        return dr_txflow_table_add_response(table, r.header(), nullptr);
    }

    // Adds one record straight into the table, past the response's checks.
    aud_error addOne(const Flow &flow)
    {
        Received r = response(typed(), {flow});
        if (typed())
            return dr_txflow_table_add(table, r.header(), arcp_object_get(r.header(), 0));
        return dr_txflow_table_add_legacy(table, r.header(), arcp_txflow_legacy_get(r.header(), 0));
    }

    // Expects the lookup to succeed. The handle returned must be released by the caller.
    dr_flow_handle *find(uint16_t number, uint32_t kind = k_dr_kind_all)
    {
        dr_flow_handle *handle = nullptr;
        EXPECT_EQ(dr_txflow_table_find_handle(table, number, kind, &handle), AUD_SUCCESS);
        return handle;
    }

    dr_txchannel *channel(uint16_t number) { return dr_model_txchannel_by_kind(device->model, k_audio, number); }

    dr_flow_handle_pool *pool = nullptr;
    dr_txflow_table *table = nullptr;
};

TEST_P(TxFlowTable, RecordFillsTheFlowAndARepeatUpdatesIt)
{
    Flow flow;
    flow.id = 3;
    // Slot 1 is 0 and reads back as null, and index 3 is past the three slots. Slots 0 and 2
    // resolve to audio channels 2 and 5.
    flow.slots = {2, 0, 5};
    flow.groups = {k_group};
    flow.flags = 0x3;
    flow.value = 9;
    ASSERT_EQ(add({flow}), AUD_SUCCESS);
    ASSERT_EQ(dr_txflow_table_get_count(table), 1);

    dr_flow_handle *handle = find(3);
    ASSERT_NE(handle, nullptr);
    uint16_t value = 0;
    EXPECT_EQ(dr_txflow_get_number(handle, &value), AUD_SUCCESS);
    EXPECT_EQ(value, 3);
    EXPECT_STREQ(dr_txflow_get_name(handle), "Main");
    int on = -1;
    EXPECT_EQ(dr_txflow_is_deletable(handle, &on), AUD_SUCCESS);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(dr_txflow_get_flag1(handle, &on), AUD_SUCCESS);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(dr_txflow_is_flag4_clear(handle, &on), AUD_SUCCESS);
    EXPECT_EQ(on, 1);
    uint32_t rate = 0, latency = 0;
    uint16_t encoding = 0;
    EXPECT_EQ(dr_txflow_get_format(handle, &rate, &encoding), AUD_SUCCESS);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(encoding, 24);
    EXPECT_EQ(dr_txflow_get_latency_us(handle, &latency), AUD_SUCCESS);
    EXPECT_EQ(latency, 2000u);
    EXPECT_EQ(dr_txflow_get_value(handle, &value), AUD_SUCCESS);
    EXPECT_EQ(value, 9);
    const char *first = nullptr, *second = nullptr;
    EXPECT_EQ(dr_txflow_get_strings(handle, &first, &second), AUD_SUCCESS);
    EXPECT_STREQ(first, "dev-a");
    // The second string is null because describe() fills only the first string.
    EXPECT_EQ(second, nullptr);

    EXPECT_EQ(dr_txflow_get_num_slots(handle, &value), AUD_SUCCESS);
    EXPECT_EQ(value, 3);
    dr_txchannel *slot = nullptr;
    EXPECT_EQ(dr_txflow_get_slot(handle, 0, &slot), AUD_SUCCESS);
    EXPECT_EQ(slot, channel(2));
    EXPECT_EQ(dr_txflow_get_slot(handle, 1, &slot), AUD_SUCCESS);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(dr_txflow_get_slot(handle, 2, &slot), AUD_SUCCESS);
    EXPECT_EQ(slot, channel(5));
    EXPECT_EQ(dr_txflow_get_slot(handle, 3, &slot), AUD_ERR_INVALIDPARAMETER);

    EXPECT_EQ(dr_txflow_get_num_addresses(handle, &value), AUD_SUCCESS);
    EXPECT_EQ(value, 1);
    dr_txflow_address address{};
    EXPECT_EQ(dr_txflow_get_address(handle, 0, &address), AUD_SUCCESS);
    // The address comes back in network byte order, while the port stays in host order.
    EXPECT_EQ(address.address, htonl(k_group));
    EXPECT_EQ(address.port, 5004);
    EXPECT_EQ(dr_txflow_get_address(handle, 1, &address), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_txflow_get_transport(handle, &value), AUD_SUCCESS);
    EXPECT_EQ(value, 1);
    // With empty transport parameters, the origin address reads back as 0.
    EXPECT_EQ(dr_txflow_get_origin_address(handle), 0u);
    uint32_t kind = 0;
    EXPECT_EQ(dr_txflow_handle_get_kind(handle, &kind), AUD_SUCCESS);
    EXPECT_EQ(kind, k_audio);
    ASSERT_NE(dr_txflow_handle_get_media_format(handle), nullptr);
    EXPECT_EQ(dr_txflow_handle_get_media_format(handle)->kind, k_audio);

    // The device reports the flow again, changed: the same entry follows.
    flow.slots = {4};
    flow.name = "Renamed";
    ASSERT_EQ(add({flow}), AUD_SUCCESS);
    EXPECT_EQ(dr_txflow_table_get_count(table), 1);
    EXPECT_STREQ(dr_txflow_get_name(handle), "Renamed");
    EXPECT_EQ(dr_txflow_get_num_slots(handle, &value), AUD_SUCCESS);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);
}

TEST_P(TxFlowTable, RtpTransportAndItsParameters)
{
    Flow flow;
    flow.transport = k_dr_transport_rtp;
    // The flag bits select origin address, session id and media clock. These come back as the
    // given origin, 77 and 5, while the fourth field is not checked.
    flow.params = {ARCP_TRANSPORT_ORIGIN_ADDRESS | ARCP_TRANSPORT_SESSION_ID | ARCP_TRANSPORT_MEDIA_CLOCK,
                   htonl(0x0A000001), 77, 0, 5};
    ASSERT_EQ(add({flow}), AUD_SUCCESS);
    dr_flow_handle *handle = find(1);
    uint16_t transport = 0;
    EXPECT_EQ(dr_txflow_get_transport(handle, &transport), AUD_SUCCESS);
    EXPECT_EQ(transport, k_dr_transport_rtp);
    EXPECT_EQ(dr_txflow_get_origin_address(handle), htonl(0x0A000001));
    EXPECT_EQ(dr_txflow_get_origin_session_id(handle), 77u);
    EXPECT_EQ(dr_txflow_get_media_clock_offset(handle), 5u);
    EXPECT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);
}

TEST_P(TxFlowTable, AFlowTheModelDoesNotHaveIsRefused)
{
    ASSERT_EQ(add({Flow{}}), AUD_SUCCESS);
    Flow beyond;
    // Id 13 is one past the 12 flows audio allows.
    beyond.id = k_flows + 1;
    // Straight into the table: refused, nothing added, the device is fine.
    EXPECT_EQ(addOne(beyond), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(dr_txflow_table_get_count(table), 1);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
    // In a response: the device no longer has the capabilities it stated.
    EXPECT_EQ(add({beyond}), DR_ERR_CAPABILITIES_CHANGED);
    EXPECT_EQ(dr_txflow_table_get_count(table), 1);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ERROR);
    EXPECT_STREQ(dr_device_get_error_message(device), "TxFlowQuery: Invalid ID");
}

TEST_P(TxFlowTable, LimitsPutTheDeviceIntoError)
{
    struct Case {
        const char *what;
        size_t slots;
        size_t addresses;
        const char *text;
    };
    // Current generation: video makes the device-wide limits 8 slots and 2
    // interfaces; older: 4 slots and 1 interface.
    const Case cases[] = {
        {"slots", typed() ? k_video_slots + 1u : k_audio_slots + 1u, 0, "AddTxFlow: NumSlots > MaxSlots"},
        {"addresses", 1, typed() ? 3u : 2u, "AddTxFlow: NumInterfaces > MaxInterfaces"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The current record cannot carry three addresses, so the address case is skipped there.
        if (typed() && c.addresses > k_arcp_flow_max_addresses)
            continue;  // the current record cannot carry a third address
        Flow flow;
        flow.slots.assign(c.slots, 1);
        flow.groups.assign(c.addresses, k_group);
        // The state is reset to ACTIVE because the case before it left the device in ERROR.
        device->state = DR_DEVICE_STATE_ACTIVE;
        EXPECT_EQ(addOne(flow), DR_ERR_CAPABILITIES_CHANGED);
        EXPECT_EQ(dr_txflow_table_get_count(table), 0);
        EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ERROR);
        EXPECT_STREQ(dr_device_get_error_message(device), c.text);
    }
}

TEST_P(TxFlowTable, HandlesStayValidWhileTheTableGrows)
{
    ASSERT_EQ(add({Flow{}}), AUD_SUCCESS);
    dr_flow_handle *first = find(1);
    ASSERT_NE(first, nullptr);
    // The record pointer is taken before eleven more flows are added one by one, to show that
    // growth does not move it.
    const dr_txflow *before = dr_txflow_handle_flow(first);
    for (uint16_t id = 2; id <= k_flows; id++) {
        Flow flow;
        flow.id = id;
        ASSERT_EQ(add({flow}), AUD_SUCCESS);
    }
    ASSERT_EQ(dr_txflow_table_get_count(table), k_flows);
    // Twelve entries leave the capacity above 8.
    EXPECT_GT(table->capacity, 8);
    uint16_t number = 0;
    EXPECT_EQ(dr_txflow_get_number(first, &number), AUD_SUCCESS);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(dr_txflow_handle_flow(first), before);
    // Asking again for the same flow shares the handle.
    dr_flow_handle *again = find(1);
    EXPECT_EQ(again, first);
    // Each find counts as a hold on the shared handle, so both pointers are released.
    EXPECT_EQ(dr_flow_handle_release(&again), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_handle_release(&first), AUD_SUCCESS);
}

TEST_P(TxFlowTable, ClearingOrFreeingTheTableInvalidatesItsHandles)
{
    ASSERT_EQ(add({Flow{}}), AUD_SUCCESS);
    dr_flow_handle *held = find(1);
    ASSERT_NE(held, nullptr);
    // Clearing empties the table and invalidates held handles. Their accessors then refuse them or
    // return null, while release still succeeds.
    dr_txflow_table_clear(table);
    EXPECT_EQ(dr_txflow_table_get_count(table), 0);
    uint16_t id = 0;
    EXPECT_EQ(dr_txflow_get_id(held, &id), DR_ERR_INVALID_HANDLE);
    EXPECT_EQ(dr_txflow_get_name(held), nullptr);
    EXPECT_EQ(dr_txflow_handle_get_media_format(held), nullptr);
    EXPECT_EQ(dr_flow_handle_release(&held), AUD_SUCCESS);

    // Refilled, then freed while a handle is held.
    ASSERT_EQ(add({Flow{}}), AUD_SUCCESS);
    held = find(1);
    dr_txflow_table_free(table);
    // Set to null so that TearDown passes null rather than the freed table.
    table = nullptr;
    EXPECT_EQ(dr_txflow_get_id(held, &id), DR_ERR_INVALID_HANDLE);
    EXPECT_EQ(dr_flow_handle_release(&held), AUD_SUCCESS);
}

TEST_P(TxFlowTable, ThePoolRunsFullAndReleasedHandlesAreInvalid)
{
    std::vector<Flow> flows;
    for (uint16_t id = 1; id <= k_pool_size + 1; id++) {
        Flow flow;
        flow.id = id;
        flows.push_back(flow);
    }
    ASSERT_EQ(add(flows), AUD_SUCCESS);
    std::vector<dr_flow_handle *> held;
    // Four flows exist but only three handles fit. After the three are held, asking for the fourth
    // by index or by number both return DR_ERR_NO_MORE_HANDLES.
    for (uint16_t i = 0; i < k_pool_size; i++) {
        dr_flow_handle *handle = nullptr;
        ASSERT_EQ(dr_txflow_table_get_handle(table, k_dr_kind_all, i, &handle), AUD_SUCCESS);
        held.push_back(handle);
    }
    dr_flow_handle *extra = nullptr;
    EXPECT_EQ(dr_txflow_table_get_handle(table, k_dr_kind_all, k_pool_size, &extra), DR_ERR_NO_MORE_HANDLES);
    EXPECT_EQ(dr_txflow_table_find_handle(table, k_pool_size + 1, k_audio, &extra), DR_ERR_NO_MORE_HANDLES);

    dr_flow_handle *released = held[0];
    EXPECT_EQ(dr_flow_handle_release(&held[0]), AUD_SUCCESS);
    uint16_t id = 0;
    // The released pointer is stale: using or releasing it again returns DR_ERR_INVALID_HANDLE.
    EXPECT_EQ(dr_txflow_get_id(released, &id), DR_ERR_INVALID_HANDLE);
    EXPECT_EQ(dr_flow_handle_release(&released), DR_ERR_INVALID_HANDLE);
    // A handle of the other direction is not a transmit flow handle either.
    int other = 0;
    // The receive handle takes the slot freed above until it is released. Only after that does
    // index 3 get a handle.
    dr_flow_handle *rx = dr_flow_handle_get(pool, &other, DR_FLOW_HANDLE_RX, nullptr);
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(dr_txflow_get_id(rx, &id), DR_ERR_INVALID_HANDLE);
    EXPECT_EQ(dr_flow_handle_release(&rx), AUD_SUCCESS);

    EXPECT_EQ(dr_txflow_table_get_handle(table, k_dr_kind_all, k_pool_size, &extra), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_handle_release(&extra), AUD_SUCCESS);
    for (size_t i = 1; i < held.size(); i++)
        EXPECT_EQ(dr_flow_handle_release(&held[i]), AUD_SUCCESS);
}

TEST_P(TxFlowTable, KindsCountIndexAndLookUp)
{
    Flow a1, a2;
    a2.id = 2;
    std::vector<Flow> flows = {a1, a2};
    // The video flow keeps the default number 1, the same as a1. It is the third entry, at index
    // 2, and numbers only need to differ within a kind.
    if (typed()) {
        Flow video;
        video.kind = k_video;
        video.slots = {1};
        flows.push_back(video);
    }
    ASSERT_EQ(add(flows), AUD_SUCCESS);
    struct Case {
        uint32_t kind;
        uint16_t count;
        uint16_t first;
    };
    const Case cases[] = {
        {k_dr_kind_all, (uint16_t)flows.size(), 0}, {k_audio, 2, 0}, {k_video, (uint16_t)(typed() ? 1 : 0), 2},
        {0, 0, 0},
        {2, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        // Preset to 99 and compared only when the kind has flows.
        uint16_t first = 99;
        EXPECT_EQ(dr_txflow_table_count_kind(table, c.kind, &first), c.count);
        if (c.count) {
            EXPECT_EQ(first, c.first);
        }
        dr_flow_handle *handle = nullptr;
        // The handle index is counted within the kind, so an index equal to the count is one past
        // the last flow.
        EXPECT_EQ(dr_txflow_table_get_handle(table, c.kind, c.count, &handle), AUD_ERR_INVALIDPARAMETER);
    }
    dr_flow_handle *handle = nullptr;
    EXPECT_EQ(dr_txflow_table_find_handle(table, 3, k_audio, &handle), AUD_ERR_NOTFOUND);
    // Number 1 exists, but not for kind 2, so kind takes part in the lookup.
    EXPECT_EQ(dr_txflow_table_find_handle(table, 1, 2, &handle), AUD_ERR_NOTFOUND);
    if (typed()) {
        ASSERT_EQ(dr_txflow_table_get_handle(table, k_video, 0, &handle), AUD_SUCCESS);
        uint32_t kind = 0;
        EXPECT_EQ(dr_txflow_handle_get_kind(handle, &kind), AUD_SUCCESS);
        EXPECT_EQ(kind, k_video);
        EXPECT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, TxFlowTable, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Current" : "Older"; });

// ---------------------------------------------------------------------------
// What only the current generation has: kinds besides audio.

class CurrentTxFlowTable : public TxFlowTable {};

// The device-wide maxima (8 slots, 2 interfaces with video) let through
// more than an audio flow record has room for: the table keeps to the room.
TEST_P(CurrentTxFlowTable, AFlowNeverGetsMoreThanItsKindHasRoomFor)
{
    Flow wide;
    wide.id = 1;
    // Six slots and two groups are within the device-wide 8 and 2, so the response is accepted.
    // The flow is still stored with audio's 4 slots and 1 address.
    wide.slots = {1, 2, 3, 4, 5, 6};
    wide.groups = {k_group, k_group + 1};
    Flow next;
    next.id = 2;
    next.slots = {7, 8, 7, 8};
    // next is written first, so a wide record spilling past its room would show up in next's
    // slots.
    ASSERT_EQ(add({next, wide}), AUD_SUCCESS);
    dr_flow_handle *handle = find(1, k_audio);
    uint16_t count = 0;
    EXPECT_EQ(dr_txflow_get_num_slots(handle, &count), AUD_SUCCESS);
    EXPECT_EQ(count, k_audio_slots);
    EXPECT_EQ(dr_txflow_get_num_addresses(handle, &count), AUD_SUCCESS);
    EXPECT_EQ(count, 1);
    // The neighbouring flow's slots are its own.
    dr_flow_handle *neighbour = find(2, k_audio);
    dr_txchannel *slot = nullptr;
    EXPECT_EQ(dr_txflow_get_slot(neighbour, 0, &slot), AUD_SUCCESS);
    EXPECT_EQ(slot, channel(7));
    EXPECT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_handle_release(&neighbour), AUD_SUCCESS);
}

// Only the current generation has video, so this suite runs once with true.
INSTANTIATE_TEST_SUITE_P(Current, CurrentTxFlowTable, ::testing::Values(true));

// ---------------------------------------------------------------------------
// What only the older generation has: the info block and its absence.

class OlderTxFlowTable : public TxFlowTable {};

TEST_P(OlderTxFlowTable, WithoutTheInfoBlockAFlowIsKnownByItsId)
{
    Flow flow;
    flow.id = 7;
    flow.value = 5;
    // Without the info block, the name becomes the decimal id "7", the value reads 0, and the
    // first string is null.
    ASSERT_EQ(add({flow}, k_no_info), AUD_SUCCESS);
    dr_flow_handle *handle = find(7);
    EXPECT_STREQ(dr_txflow_get_name(handle), "7");
    uint16_t value = 1;
    EXPECT_EQ(dr_txflow_get_value(handle, &value), AUD_SUCCESS);
    EXPECT_EQ(value, 0);
    // Preset so that a returned null is visible. Null is accepted for the second string.
    const char *first = "x";
    EXPECT_EQ(dr_txflow_get_strings(handle, &first, nullptr), AUD_SUCCESS);
    EXPECT_EQ(first, nullptr);

    // The same flow with its info block: name and value arrive.
    ASSERT_EQ(add({flow}, k_old), AUD_SUCCESS);
    EXPECT_STREQ(dr_txflow_get_name(handle), "Main");
    EXPECT_EQ(dr_txflow_get_value(handle, &value), AUD_SUCCESS);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Older, OlderTxFlowTable, ::testing::Values(false));

}  // namespace
