// Receive flow queries of a routing device and the answers around them: a
// full query that no longer reports a flow, paging in the current layout, a
// flow configuration read back on the same slot, flow records with their
// channel lists, deletions, and interface status bits that name more
// interfaces than a flow has.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "arcp_flow_legacy.h"
#include "arcp_flow_records.h"
#include "arcp_header.h"
#include "arcp_rxflow_record.h"
#include "dr_device_internal.h"
#include "dr_flow_handle.h"
#include "dr_rxchannel.h"
#include "dr_rxflow.h"
#include "dr_rxflow_table.h"
#include "fake_device_fixture.h"
#include "routing_test_device.h"

namespace {

using routing_test::body_bytes;
using routing_test::Received;
using routing_test::RoutingFixture;
using routing_test::TestArcpDevice;
using vexa::test::ArcpDeviceModel;
using vexa::test::ArcpRxFlow;
using vexa::test::ArcpScript;
using vexa::test::defaultArcpDeviceModel;

const aurel_audio_format k_format = {48000, 24};
constexpr uint16_t k_rx_channels = 12;

bool anyChange(const std::vector<dr_device_changes> &changes, unsigned int change)
{
    for (dr_device_changes set : changes) {
        if (set & DR_DEVICE_CHANGE_BIT(change))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Against a scripted device: the older layout, crafted record by record

class RxFlowQuery : public RoutingFixture {
protected:
    void SetUp() override
    {
        RoutingFixture::SetUp();
        TestArcpDevice::Caps caps;
        caps.rx_channels = k_rx_channels;
        caps.interfaces = 2;
        device = openActiveLocal(fake, caps);
        ASSERT_NE(device, nullptr);
    }

    struct Flow {
        uint16_t id;
        uint16_t slots;
        std::vector<std::pair<uint16_t, uint8_t>> map;  // (channel, slot)
        bool rtp;
    };

    static void addFixed(dgcp_packet &packet, const Flow &flow)
    {
        uint8_t *record = arcp_rxflow_fixed_add(&packet, flow.id, &k_format, 0, flow.slots);
        ASSERT_NE(record, nullptr);
        if (flow.rtp) {
            arcp_transport_params params = {ARCP_TRANSPORT_ORIGIN_ADDRESS | ARCP_TRANSPORT_SESSION_ID, htonl(0x0A000001),
                                            77, 0, 0};
            ASSERT_EQ(arcp_rxflow_fixed_set_transport(&packet, record, &params), AUD_SUCCESS);
        }
        arcp_slot_map_writer writer;
        arcp_slot_map_init(&writer, &packet, record);
        for (auto &entry : flow.map)
            ASSERT_EQ(arcp_slot_map_put(&writer, entry.first, entry.second), AUD_SUCCESS);
        ASSERT_EQ(arcp_slot_map_flush(&writer), AUD_SUCCESS);
    }

    // Answers the next receive flow query with these flows in one page.
    void answerQuery(const std::vector<Flow> &flows)
    {
        auto query = receiveAfterPass(fake);
        ASSERT_TRUE(query);
        ASSERT_EQ(query->opcode(), ARCP_OP_RXFLOWS);
        fake.reply(*query, DGCP_STATUS_SUCCESS, [&](dgcp_packet &packet) {
            if (flows.empty())
                return;
            ASSERT_NE(dgcp_packet_init_array(&packet, (uint8_t)flows.size(), 2), 0);
            for (const Flow &flow : flows)
                addFixed(packet, flow);
        });
    }

    dr_rxchannel *channel(uint16_t number) { return dr_model_rxchannel_by_kind(device->model, 3, number); }

    TestArcpDevice fake{dir.file("arcp")};
    dr_device *device = nullptr;
};

// A full query empties the table first: a flow the device no longer
// reports is gone, handles on it read as invalid, and the channels the RTP
// flow fed lose their flow slot; the end of the query tells of the
// channels once and clears their marks.
TEST_F(RxFlowQuery, AFlowNoLongerReportedGoesWithTheSlotsItFed)
{
    const Flow rtp = {1, 2, {{3, 1}, {4, 2}}, true};
    const Flow plain = {2, 1, {{5, 1}}, false};
    ASSERT_EQ(dr_device_query_component(device, onComplete, nullptr, DR_DEVICE_COMPONENT_RXFLOWS), AUD_SUCCESS);
    answerQuery({rtp, plain});
    ASSERT_TRUE(waitCompletions(1));
    ASSERT_EQ(completions[0].result, AUD_SUCCESS);
    dr_rxflow_table *table = dr_device_rxflow_table(device);
    ASSERT_EQ(dr_rxflow_table_get_count(table), 2);
    EXPECT_EQ(channel(3)->flow_slot, 1);
    EXPECT_EQ(channel(4)->flow_slot, 2);
    dr_flow_handle *gone = nullptr;
    ASSERT_EQ(dr_rxflow_table_find_handle(table, 1, 3, &gone), AUD_SUCCESS);

    completions.clear();
    changes.clear();
    dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_RXFLOWS, 0);
    ASSERT_EQ(dr_device_query_component(device, onComplete, nullptr, DR_DEVICE_COMPONENT_RXFLOWS), AUD_SUCCESS);
    answerQuery({plain});
    ASSERT_TRUE(waitCompletions(1));
    settle();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_EQ(dr_rxflow_table_get_count(table), 1);
    uint16_t id = 0;
    EXPECT_EQ(dr_rxflow_get_id(gone, &id), DR_ERR_INVALID_HANDLE);
    EXPECT_EQ(dr_flow_handle_release(&gone), AUD_SUCCESS);
    EXPECT_EQ(channel(3)->flow_slot, 0);
    EXPECT_EQ(channel(4)->flow_slot, 0);
    for (uint16_t n = 1; n <= k_rx_channels; n++) {
        EXPECT_EQ(channel(n)->subscription_changed, 0u) << n;
    }
    EXPECT_TRUE(anyChange(changes, DR_DEVICE_COMPONENT_RXCHANNELS));
    EXPECT_TRUE(anyChange(changes, DR_DEVICE_COMPONENT_RXFLOWS));
    EXPECT_FALSE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_RXFLOWS));

    // Nothing stale: no request.
    completions.clear();
    dr_request *request = reinterpret_cast<dr_request *>(1);
    EXPECT_EQ(dr_device_query_rxflows(device, onComplete, &request), AUD_SUCCESS);
    EXPECT_EQ(request, nullptr);
    EXPECT_FALSE(fake.receive(50));
}

// Interface status bits name up to 16 interfaces; a flow has at most the
// addresses it reports, and only those carry a status.
TEST_F(RxFlowQuery, InterfaceBitsBeyondTheAddressesAreIgnored)
{
    struct Case {
        const char *what;
        uint16_t addresses;
        uint16_t bits;
        uint32_t status;
    };
    const Case cases[] = {
        {"one address, every bit", 1, 0xFFFF, 0x1},
        {"two addresses, every bit", 2, 0xFFFF, 0x3},
        {"two addresses, the second up", 2, 0x2, 0x2},
        {"no address", 0, 0xFFFF, 0x0},
    };
    dr_rxflow_table *table = dr_device_rxflow_table(device);
    ASSERT_NE(table, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dgcp_packet packet;
        memset(&packet, 0, sizeof(packet));
        arcp_header_init(dgcp_packet_header(&packet), 0x2800, 1, ARCP_OP_RXFLOWS);
        dgcp_packet_init_array(&packet, 1, 2);
        uint8_t *record = arcp_rxflow_fixed_add(&packet, 1, &k_format, c.addresses, 1);
        ASSERT_NE(record, nullptr);
        for (uint16_t i = 0; i < c.addresses; i++) {
            arcp_sockaddr group;
            arcp_sockaddr_set_ipv4(&group, 0xEF010203u + i, 5004);
            ASSERT_EQ(arcp_rxflow_legacy_set_address(&packet, record, i, &group), AUD_SUCCESS);
        }
        dgcp_be16_store(record + 46, c.bits);
        Received r(0x2800, ARCP_OP_RXFLOWS, 1, body_bytes(packet));
        ASSERT_EQ(dr_rxflow_table_add_response(table, r.header(), nullptr), AUD_SUCCESS);
        dr_flow_handle *handle = nullptr;
        ASSERT_EQ(dr_rxflow_table_find_handle(table, 1, 3, &handle), AUD_SUCCESS);
        uint32_t status = 0xFFFF;
        EXPECT_EQ(dr_rxflow_get_interface_status(handle, &status), AUD_SUCCESS);
        EXPECT_EQ(status, c.status);
        uint16_t count = 0;
        EXPECT_EQ(dr_rxflow_get_num_addresses(handle, &count), AUD_SUCCESS);
        EXPECT_EQ(count, c.addresses);
        EXPECT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);
    }
}

// A fixed-form slot map run starting just below the last channel number
// names no channel the device has; wrapping round would put channels 1 and
// 2 into the slot.
TEST_F(RxFlowQuery, SlotMapRunAtTheLastChannelNumberDoesNotWrap)
{
    dgcp_packet packet;
    memset(&packet, 0, sizeof(packet));
    arcp_header_init(dgcp_packet_header(&packet), 0x2800, 1, ARCP_OP_RXFLOWS);
    dgcp_packet_init_array(&packet, 1, 2);
    addFixed(packet, {1, 1, {{65532, 1}, {65533, 1}, {65534, 1}, {65535, 1}}, false});
    Received r(0x2800, ARCP_OP_RXFLOWS, 1, body_bytes(packet));
    // The run now starts at 65534: entries 3 and 4 would be channels 0
    // and 1 after a wrap.
    const uint8_t *record = arcp_rxflow_legacy_get(r.header(), 0);
    ASSERT_NE(record, nullptr);
    size_t block = dgcp_be16_load(record + 38);
    ASSERT_EQ(dgcp_be16_load(&r.bytes[block]), 65532);
    dgcp_be16_store(&r.bytes[block], 65534);
    dr_rxflow_table *table = dr_device_rxflow_table(device);
    ASSERT_EQ(dr_rxflow_table_add_response(table, r.header(), nullptr), AUD_SUCCESS);
    dr_flow_handle *handle = nullptr;
    ASSERT_EQ(dr_rxflow_table_find_handle(table, 1, 3, &handle), AUD_SUCCESS);
    uint16_t size = 9;
    EXPECT_EQ(dr_rxflow_get_slot_size(handle, 0, &size), AUD_SUCCESS);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);
}

// ---------------------------------------------------------------------------
// Against the fake device

// Three audio flows; receive channels 1..4 subscribed to CH1..CH4, flows
// 1 and 2 from Box2, flow 3 from Box3.
ArcpDeviceModel flowsModel(uint16_t page_size)
{
    ArcpDeviceModel model = defaultArcpDeviceModel();
    model.pageSize = page_size;
    const std::vector<std::vector<uint16_t>> slots[] = {{{1}, {2}}, {{3}}, {{4}}};
    for (uint16_t id = 1; id <= 3; id++) {
        ArcpRxFlow flow;
        flow.id = id;
        flow.device = id == 3 ? "Box3" : "Box2";
        flow.address = 0xEF000000u + id;
        flow.port = 5004;
        flow.slots = slots[id - 1];
        model.rxFlows.push_back(flow);
    }
    for (uint16_t c = 1; c <= 4; c++) {
        model.rx[c - 1].subscribedChannel = "CH" + std::to_string(c);
        model.rx[c - 1].subscriptionStatus = 1;
    }
    return model;
}

class RxFlowQueryFake : public routing_test::FakeDeviceFixture {
protected:
    dr_rxflow_table *table() { return dr_device_rxflow_table(device); }

    // The first id each request of the opcode asked from.
    std::vector<uint16_t> firsts(uint16_t opcode)
    {
        std::vector<uint16_t> out;
        for (const auto &record : fake->received(opcode)) {
            const dgcp_header *header = (const dgcp_header *)record.bytes.data();
            if (opcode == ARCP_OP_RXFLOWS_TYPED) {
                arcp_typed_range range{};
                EXPECT_EQ(arcp_typed_query_get(header, 0, &range), AUD_SUCCESS);
                EXPECT_EQ(range.type, k_dr_kind_all);
                out.push_back(range.first);
            } else {
                arcp_range range{};
                EXPECT_EQ(arcp_range_query_get(header, 0, &range), AUD_SUCCESS);
                out.push_back(range.first);
            }
        }
        return out;
    }

    const char *subscription(uint16_t number)
    {
        return dr_rxchannel_get_subscription(dr_model_rxchannel_by_kind(device->model, 3, number));
    }
};

// Current-layout pages ask from the largest id read + 1 over every kind;
// the caller hears once, after the last page.
TEST_F(RxFlowQueryFake, TypedPagesCompleteOnce)
{
    openActive(flowsModel(1));
    ASSERT_EQ(dr_device_query_component(device, onComplete, nullptr, DR_DEVICE_COMPONENT_RXFLOWS), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    settle();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_EQ(firsts(ARCP_OP_RXFLOWS_TYPED), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(dr_rxflow_table_get_count(table()), 3);
    EXPECT_TRUE(anyChange(changes, DR_DEVICE_COMPONENT_RXFLOWS));
}

// A flow configuration or deletion (0x3201) is answered, then the flows
// are read again on the same request before its one completion; a status
// that succeeds with a qualifier carries its mapped result to it.
TEST_F(RxFlowQueryFake, ConfigureAnswerRereadsTheFlowsOnTheSameSlot)
{
    struct Case {
        const char *what;
        uint16_t status;  // 0: the fake's own answer
        aud_error result;
        uint16_t flows_left;
    };
    const Case cases[] = {
        {"deleted", 0, AUD_SUCCESS, 2},
        {"success with a not-supported qualifier", DGCP_STATUS_FLAG | 0x031, AUD_ERR_NOTSUPPORTED, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        completions.clear();
        openActive(flowsModel(0));
        ASSERT_EQ(dr_device_query_component(device, onComplete, nullptr, DR_DEVICE_COMPONENT_RXFLOWS), AUD_SUCCESS);
        ASSERT_TRUE(waitCompletions(1));
        completions.clear();
        fake->clearReceived();
        if (c.status) {
            ArcpScript script;
            script.fault = vexa::test::ArcpFault::Status;
            script.opcode = ARCP_OP_RXFLOW_CONFIGURE;
            script.value = c.status;
            fake->script(script);
        }
        dr_flow_handle *handle = nullptr;
        ASSERT_EQ(dr_device_kind_rxflow_by_number(&device->kinds[0], 2, &handle), AUD_SUCCESS);
        dr_request *request = nullptr;
        ASSERT_EQ(dr_rxflow_delete(&handle, onComplete, &request), AUD_SUCCESS);
        ASSERT_TRUE(waitCompletions(1));
        settle();
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].request, request);
        EXPECT_EQ(completions[0].result, c.result);
        EXPECT_EQ(fake->count(ARCP_OP_RXFLOW_CONFIGURE), 1u);
        EXPECT_EQ(fake->count(ARCP_OP_RXFLOWS_TYPED), 1u);
        EXPECT_EQ(dr_rxflow_table_get_count(table()), c.flows_left);
        EXPECT_FALSE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_RXFLOWS));
        dr_device_close(device);
        forget(device);
        settle();
        fake.reset();
    }
}

// Flow records with their channel lists (0x3240) page from the largest
// flow id read + 1, so a third page asks for the third flow, and every
// listed channel takes its subscription from the list.
TEST_F(RxFlowQueryFake, ChannelListsPageAndSubscribeTheirChannels)
{
    openActive(flowsModel(1));
    dr_request *request = nullptr;
    ASSERT_EQ(dr_device_send_ranged(device, onComplete, &request, ARCP_OP_RXFLOW_CHANNEL_LISTS), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    settle();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_EQ(firsts(ARCP_OP_RXFLOW_CHANNEL_LISTS), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(dr_rxflow_table_get_count(table()), 3);
    EXPECT_STREQ(subscription(1), "CH1@Box2");
    EXPECT_STREQ(subscription(2), "CH2@Box2");
    EXPECT_STREQ(subscription(4), "CH4@Box3");
    EXPECT_EQ(subscription(5), nullptr);
    auto *fourth = (dr_rxchannel_device *)dr_model_rxchannel_by_kind(device->model, 3, 4);
    EXPECT_EQ(fourth->flow_id, 3);
    EXPECT_TRUE(anyChange(changes, DR_DEVICE_COMPONENT_RXCHANNELS));
    EXPECT_FALSE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_RXFLOWS));

    // Stand-alone slot tables apply to the flow of their id; a table for a
    // flow or a channel this client does not know marks the channels
    // stale instead.
    struct Case {
        const char *what;
        uint16_t flow;
        uint16_t channel;
        bool stale;
    };
    const Case cases[] = {
        {"known flow and channel", 3, 6, false},
        {"unknown flow", 9, 7, true},
        {"channel beyond the device", 3, 99, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_RXCHANNELS);
        dgcp_packet packet;
        memset(&packet, 0, sizeof(packet));
        arcp_header_init(dgcp_packet_header(&packet), 0x2808, 1, ARCP_OP_RXFLOW_CONFIGURE_RECORD);
        arcp_rxflow_config_body_init(&packet);
        arcp_slot_entry entry{};
        entry.channel = c.channel;
        entry.flags = 1;
        strcpy(entry.name, "CHX");
        arcp_slot_list list = {1, 1, c.flow, &entry};
        arcp_string_table strings;
        arcp_string_table_reset(&strings, k_arcp_string_table_max);
        ASSERT_NE(arcp_slot_table_write(&packet, nullptr, &list, &strings), nullptr);
        Received r(0x2808, ARCP_OP_RXFLOW_CONFIGURE_RECORD, DGCP_STATUS_SUCCESS, body_bytes(packet));
        completions.clear();
        ASSERT_EQ(dr_devices_alloc_request(devices, device, onComplete, &request), AUD_SUCCESS);
        dr_device_handle_response(device, request, r.header());
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].result, AUD_SUCCESS);
        EXPECT_EQ(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_RXCHANNELS), c.stale);
        if (!c.stale) {
            EXPECT_STREQ(subscription(c.channel), "CHX@Box3");
        }
    }
}

// Deleting by id sends the ids merged into ranges and leaves RXFLOWS
// stale; deleting all empties the table at once.
TEST_F(RxFlowQueryFake, DeletionsByIdAndAll)
{
    openActive(flowsModel(0));
    ASSERT_EQ(dr_device_query_component(device, onComplete, nullptr, DR_DEVICE_COMPONENT_RXFLOWS), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    completions.clear();
    fake->clearReceived();

    dr_request *request = nullptr;
    const uint16_t none[] = {1, 0};
    EXPECT_EQ(dr_device_delete_rxflows(device, onComplete, &request, nullptr, 1), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_device_delete_rxflows(device, onComplete, &request, none, 2), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(fake->total(), 0u);

    const uint16_t ids[] = {1, 2};
    ASSERT_EQ(dr_device_delete_rxflows(device, onComplete, &request, ids, 2), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    auto sent = fake->received(ARCP_OP_RXFLOW_DELETE_TYPED);
    ASSERT_EQ(sent.size(), 1u);
    const dgcp_header *header = (const dgcp_header *)sent[0].bytes.data();
    ASSERT_EQ(arcp_typed_query_get_count(header), 1u);
    arcp_typed_range range{};
    ASSERT_EQ(arcp_typed_query_get(header, 0, &range), AUD_SUCCESS);
    EXPECT_EQ(range.first, 1);
    EXPECT_EQ(range.last, 2);
    EXPECT_EQ(fake->model().rxFlows.size(), 1u);
    EXPECT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_RXFLOWS));

    completions.clear();
    ASSERT_EQ(dr_device_delete_all_rxflows(device, onComplete, &request), AUD_SUCCESS);
    EXPECT_EQ(dr_rxflow_table_get_count(table()), 0);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_TRUE(fake->model().rxFlows.empty());
    EXPECT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_RXFLOWS));

    // The generic body-less request.
    completions.clear();
    fake->clearReceived();
    ASSERT_EQ(dr_device_send_plain(device, onComplete, &request, ARCP_OP_DEVICE_REQUEST_1E40), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    auto plain = fake->received(ARCP_OP_DEVICE_REQUEST_1E40);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].bytes.size(), (size_t)k_dgcp_header_size);
}

}  // namespace
