// Routing model: building from capabilities, limits update and commit
// renumbering, the spare receive flow, record sizes, equality.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "arcp_device.h"
#include "dr_model.h"
#include "dr_rxflow.h"

namespace {

// Tests use these counts both as the maximum (dr_model_create) and as the current limits
// (dr_model_update).
dr_model_limits audio_limits()
{
    // interfaces, tx channels, tx labels, tx flows, tx slots, reserved,
    // rx slots, rx channels, rx flows
    return dr_model_limits{2, 4, 6, 3, 8, 0, 4, 12, 5};
}

// Each test builds a model with the default record sizes through create; TearDown frees it, and
// ModelSizes shows that dr_model_free also accepts nullptr when create never set one.
class ModelTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        dr_model_free(model);
    }

    void create(const dr_model_limits &limits)
    {
        dr_model_sizes sizes;
        dr_model_sizes_init(&sizes);
        ASSERT_EQ(dr_model_create(&limits, &sizes, &model), AUD_SUCCESS);
    }

    // Lists the ids of every record in the channel table in storage order, inactive ones included
    // (they read as id 0), so tests can see how commit renumbers them.
    std::vector<uint16_t> txchannel_ids()
    {
        std::vector<uint16_t> ids;
        const dr_model_table &table = model->txside->channels;
        for (uint16_t i = 0; i < table.total; i++)
            ids.push_back(((dr_model_record *)table.all[i])->id);
        return ids;
    }

    dr_model *model = nullptr;
};

TEST_F(ModelTest, AudioOnlyDeviceHasNoVideoOrAncillaryRecords)
{
    create(audio_limits());
    dr_model_limits current = audio_limits();
    ASSERT_EQ(dr_model_update(model, &current), AUD_SUCCESS);
    // Kind 1 reports the total across all kinds; here only kind 3 has records, so it also gives 4
    // (KindsNumberOnAndTotalsMaxOrSum gets 2 + 3 = 5).
    EXPECT_EQ(dr_model_get_num_txchannels(model, 3), 4);
    EXPECT_EQ(dr_model_get_num_txchannels(model, 1), 4);
    EXPECT_EQ(dr_model_get_num_txchannels(model, 4), 0);
    EXPECT_EQ(dr_model_get_num_txchannels(model, 2), 0);
    // Kinds 4 and 5 were never given limits, so they have no table, no records and no spare flow.
    for (uint32_t kind : {4u, 5u}) {
        EXPECT_EQ(dr_model_txchannel_by_kind(model, kind, 1), nullptr);
        EXPECT_EQ(dr_model_rxflow_by_kind(model, kind, 1), nullptr);
        EXPECT_EQ(dr_model_table_get_kind(&model->txside->channels, kind), nullptr);
        EXPECT_EQ(dr_model_get_spare_rxflow(model->rxside, kind), nullptr);
    }
    // In a model with one kind, a channel's index within its kind equals its id.
    for (uint16_t id = 1; id <= 4; id++) {
        dr_txchannel *channel = dr_model_txchannel_by_id(model, id);
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(channel->head.id, id);
        EXPECT_EQ(channel->head.kind, 3u);
        EXPECT_EQ(channel->format.kind, 3u);
        EXPECT_EQ(channel->format.is_set, 1);
        EXPECT_EQ(channel->side, model->txside);
        EXPECT_EQ(dr_model_txchannel_by_kind(model, 3, id), channel);
    }
    // Ids run from 1 to 4, so 0 and 5 find nothing.
    EXPECT_EQ(dr_model_txchannel_by_id(model, 0), nullptr);
    EXPECT_EQ(dr_model_txchannel_by_id(model, 5), nullptr);
    EXPECT_EQ(dr_model_check(model), 1);
    // Every receive flow has its interfaces' address entries and its slots
    // over (12 + 7) / 8 bytes of channel storage.
    dr_rxflow *flow = dr_model_rxflow_by_id(model, 5);
    // Flow 5 gets 2 address entries, one per interface, and 4 slots from rx_slots; each slot's
    // length of 2 comes from (12 + 7) / 8 with 12 receive channels.
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->address_capacity, 2);
    EXPECT_EQ(flow->slot_capacity, 4);
    EXPECT_EQ(flow->slots[3].length, 2);
    EXPECT_EQ(flow->slots[3].capacity, 16);
    EXPECT_NE(dr_model_rxchannel_by_id(model, 12)->interfaces, nullptr);
    EXPECT_NE(dr_model_txflow_by_id(model, 3)->slots, nullptr);
}

// Lowering a count clears the ids of the surplus records but keeps their memory. Raising it again
// brings back the same records with ids 3 and 4.
TEST_F(ModelTest, CommitRenumbersAndInactiveRecordsKeepTheirMemory)
{
    create(audio_limits());
    dr_model_limits current = audio_limits();
    current.tx_channels = 2;
    ASSERT_EQ(dr_model_update(model, &current), AUD_SUCCESS);
    EXPECT_EQ(txchannel_ids(), (std::vector<uint16_t>{1, 2, 0, 0}));
    // Records that are cut back stay reachable only by kind index, not by id.
    dr_txchannel *fourth = dr_model_txchannel_by_kind(model, 3, 2);
    ASSERT_NE(fourth, nullptr);

    current.tx_channels = 4;
    ASSERT_EQ(dr_model_update(model, &current), AUD_SUCCESS);
    EXPECT_EQ(txchannel_ids(), (std::vector<uint16_t>{1, 2, 3, 4}));
    strcpy(dr_model_txchannel_by_id(model, 3)->name, "kept");
    dr_txchannel *third = dr_model_txchannel_by_id(model, 3);

    // dr_model_update_limits only raises the changed flags; the renumbering happens in
    // dr_model_commit, which then clears model->changed.
    current.tx_channels = 1;
    ASSERT_EQ(dr_model_update_limits(model, 3, &current), AUD_SUCCESS);
    EXPECT_EQ(model->changed, 1);
    EXPECT_EQ(model->txside->channels.changed, 1);
    ASSERT_EQ(dr_model_commit(model), AUD_SUCCESS);
    EXPECT_EQ(model->changed, 0);
    EXPECT_EQ(txchannel_ids(), (std::vector<uint16_t>{1, 0, 0, 0}));
    // Once committed, channel 2 is gone both by id and by kind index.
    EXPECT_EQ(dr_model_txchannel_by_id(model, 2), nullptr);
    EXPECT_EQ(dr_model_txchannel_by_kind(model, 3, 2), nullptr);
    // The inactive records follow the active one and keep memory and name.
    EXPECT_EQ(model->txside->channels.all[2], third);
    EXPECT_STREQ(third->name, "kept");
    // The number keeps the record's position even while its id is 0.
    EXPECT_EQ(third->head.number, 3);
    // txchannels is the same array as the channel table's all.
    EXPECT_EQ(model->txside->txchannels, model->txside->channels.all);
}

// Current limits that equal the present ones raise no change flag. A set that goes over the
// maximum (rx_slots 5 > 4) is refused as a whole: tx_channels 1 is not applied, so the count stays
// 4.
TEST_F(ModelTest, UpdateWithoutChangeOrAboveTheMaximum)
{
    create(audio_limits());
    dr_model_limits current = audio_limits();
    ASSERT_EQ(dr_model_update(model, &current), AUD_SUCCESS);
    ASSERT_EQ(dr_model_update_limits(model, 3, &current), AUD_SUCCESS);
    EXPECT_EQ(model->changed, 0);

    dr_model_limits too_many = current;
    too_many.rx_slots = 5;
    too_many.tx_channels = 1;
    EXPECT_EQ(dr_model_update_limits(model, 3, &too_many), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(model->changed, 0);
    EXPECT_EQ(dr_model_get_num_txchannels(model, 3), 4);
    // Kind 4 has no limits in this model, so updating it returns NOTSUPPORTED, while kind 6 is
    // refused as a parameter.
    EXPECT_EQ(dr_model_update_limits(model, 4, &current), AUD_ERR_NOTSUPPORTED);
    EXPECT_EQ(dr_model_update_limits(model, 6, &current), AUD_ERR_INVALIDPARAMETER);
}

// The spare flow gets its slot capacity from the current rx_slots (2), not from the maximum (4).
// It has number and id 0 and is not one of the table's 5 flows.
TEST_F(ModelTest, SpareReceiveFlowStaysOutOfTheTable)
{
    create(audio_limits());
    dr_model_limits current = audio_limits();
    current.rx_slots = 2;
    ASSERT_EQ(dr_model_update(model, &current), AUD_SUCCESS);
    dr_rxflow *spare = dr_model_get_spare_rxflow(model->rxside, 3);
    ASSERT_NE(spare, nullptr);
    EXPECT_EQ(spare->head.number, 0);
    EXPECT_EQ(spare->head.id, 0);
    EXPECT_EQ(spare->slot_capacity, 2);
    EXPECT_EQ(spare->side, model->rxside);
    EXPECT_EQ(model->rxside->flows.total, 5);
    for (uint16_t i = 0; i < model->rxside->flows.total; i++)
        EXPECT_NE(model->rxside->flows.all[i], spare);
    // The spare has storage of its own, apart from the last flow's.
    dr_rxflow *last = dr_model_rxflow_by_id(model, 5);
    // The spare's slots and addresses are separate from flow 5's storage.
    EXPECT_NE(spare->slots, last->slots);
    EXPECT_NE(spare->addresses, last->addresses);
}

// Limits per kind are set before dr_model_build; after build, a second build and a further
// set_kind_limits both return INVALIDSTATE.
TEST_F(ModelTest, KindsNumberOnAndTotalsMaxOrSum)
{
    dr_model_sizes sizes;
    dr_model_sizes_init(&sizes);
    ASSERT_EQ(dr_model_new(&sizes, &model), AUD_SUCCESS);
    dr_model_limits audio = {2, 2, 0, 1, 8, 0, 4, 2, 1};
    dr_model_limits video = {1, 3, 0, 1, 2, 1, 3, 1, 1};
    ASSERT_EQ(dr_model_set_kind_limits(model, 3, &audio), AUD_SUCCESS);
    ASSERT_EQ(dr_model_set_kind_limits(model, 4, &video), AUD_SUCCESS);
    dr_model_set_num_display_groups(model, 2);
    ASSERT_EQ(dr_model_build(model), AUD_SUCCESS);
    EXPECT_EQ(dr_model_build(model), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_model_set_kind_limits(model, 5, &video), AUD_ERR_INVALIDSTATE);
    // The totals combine per field: interfaces max(2, 1) = 2 and tx_slots max(8, 2) = 8, while
    // rx_slots 4 + 3 = 7 and tx_channels 2 + 3 = 5 are sums.
    EXPECT_EQ(model->max_totals.interfaces, 2);
    EXPECT_EQ(model->max_totals.tx_slots, 8);   // maximum
    EXPECT_EQ(model->max_totals.rx_slots, 7);   // sum
    EXPECT_EQ(model->max_totals.tx_channels, 5);
    EXPECT_EQ(model->max_totals.reserved, 1);
    ASSERT_EQ(dr_model_update_limits(model, 3, &audio), AUD_SUCCESS);
    ASSERT_EQ(dr_model_update_limits(model, 4, &video), AUD_SUCCESS);
    ASSERT_EQ(dr_model_commit(model), AUD_SUCCESS);
    EXPECT_EQ(dr_model_get_num_txchannels(model, 1), 5);
    dr_txchannel *first_video = dr_model_txchannel_by_kind(model, 4, 1);
    ASSERT_NE(first_video, nullptr);
    // Kind 4's first channel follows kind 3's two channels, so it gets id 3, and unlike kind 3's
    // channels its format is not set.
    EXPECT_EQ(first_video->head.id, 3);  // ids continue after the audio ones
    EXPECT_EQ(first_video->format.is_set, 0);
    EXPECT_EQ(dr_model_txchannel_by_id(model, 3), first_video);
    EXPECT_EQ(dr_model_table_get_kind(&model->txside->channels, 4)->active_list[0], first_video);
    // Display groups are indexed from 0, so with 2 groups index 2 is out of range.
    EXPECT_NE(dr_model_display_group_at(model, 1), nullptr);
    EXPECT_EQ(dr_model_display_group_at(model, 2), nullptr);
    // Records of two kinds are not one array: the step check fails.
    EXPECT_EQ(dr_model_check(model), 0);
}

TEST(ModelSizes, RefusedAndLargerSizes)
{
    dr_model_sizes sizes;
    dr_model_sizes_init(&sizes);
    dr_model *model = nullptr;
    // A null sizes pointer and a txchannel size below the struct are refused before any model is
    // made, and model stays nullptr.
    EXPECT_EQ(dr_model_new(nullptr, &model), AUD_ERR_INVALIDPARAMETER);
    dr_model_sizes small = sizes;
    small.txchannel = sizeof(dr_txchannel) - 4;
    EXPECT_EQ(dr_model_new(&small, &model), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(model, nullptr);

    // A size of 0 passes the first check and is refused once records of it
    // are needed; a size that breaks the records' alignment is refused too.
    dr_model_sizes zero = sizes;
    zero.txlabel = 0;
    dr_model_limits limits = audio_limits();
    EXPECT_EQ(dr_model_create(&limits, &zero, &model), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(model, nullptr);
    dr_model_sizes odd = sizes;
    odd.rxflow = (uint32_t)sizeof(dr_rxflow) + 2;
    EXPECT_EQ(dr_model_create(&limits, &odd, &model), AUD_ERR_INVALIDPARAMETER);

    // Room appended behind the model's part of a channel record.
    dr_model_sizes larger = sizes;
    // With a larger size, consecutive channel records sit exactly larger.txchannel bytes apart,
    // which shows that each record type is stored as one array using the given size as its step.
    larger.txchannel = (uint32_t)(sizeof(dr_txchannel) + 8 * alignof(dr_txchannel));
    ASSERT_EQ(dr_model_create(&limits, &larger, &model), AUD_SUCCESS);
    ASSERT_EQ(dr_model_update(model, &limits), AUD_SUCCESS);
    EXPECT_EQ((uint8_t *)dr_model_txchannel_by_id(model, 2) - (uint8_t *)dr_model_txchannel_by_id(model, 1),
              (ptrdiff_t)larger.txchannel);
    EXPECT_EQ(dr_model_check(model), 1);
    dr_model_free(model);
    dr_model_free(nullptr);
}

// Equality covers both the transmit and the receive side.
TEST(ModelEquality, ComparesBothSides)
{
    dr_model_sizes sizes;
    dr_model_sizes_init(&sizes);
    dr_model_limits limits = audio_limits();
    dr_model *a = nullptr, *b = nullptr;
    ASSERT_EQ(dr_model_create(&limits, &sizes, &a), AUD_SUCCESS);
    ASSERT_EQ(dr_model_create(&limits, &sizes, &b), AUD_SUCCESS);
    dr_model_update(a, &limits);
    dr_model_update(b, &limits);
    EXPECT_TRUE(dr_model_equals(a, b));
    EXPECT_TRUE(dr_model_equals(nullptr, nullptr));
    EXPECT_FALSE(dr_model_equals(a, nullptr));

    strcpy(dr_model_txlabel_by_id(a, 1)->name, "Main");
    strcpy(dr_model_txlabel_by_id(b, 1)->name, "MAIN");
    // Label names are compared without regard to case.
    EXPECT_TRUE(dr_model_equals(a, b));  // label names ignore case
    // Each label points into its own model, so equality cannot compare the pointers themselves. It
    // compares which channel they refer to, and the two models agree again once both labels point
    // at channel 2.
    dr_model_txlabel_by_id(a, 1)->channel = dr_model_txchannel_by_id(a, 2);
    EXPECT_FALSE(dr_model_equals(a, b));
    dr_model_txlabel_by_id(b, 1)->channel = dr_model_txchannel_by_id(b, 2);
    EXPECT_TRUE(dr_model_equals(a, b));

    dr_rxflow *flow = dr_model_rxflow_by_id(b, 1);
    // Both flows get the same mask first, so the latency value is the only difference.
    flow->field_mask = DR_RXFLOW_FIELD_LATENCY;
    dr_model_rxflow_by_id(a, 1)->field_mask = DR_RXFLOW_FIELD_LATENCY;
    flow->latency_ns = 1000;
    EXPECT_FALSE(dr_model_equals(a, b));
    dr_model_free(a);
    dr_model_free(b);
}

TEST(ModelRecords, NamesAndDerivedCounts)
{
    dr_txchannel channel;
    memset(&channel, 0, sizeof(channel));
    // A record's name is used if set, otherwise its default name; with both empty the result is
    // nullptr.
    EXPECT_EQ(dr_model_record_name(channel.name, channel.default_name), nullptr);
    strcpy(channel.default_name, "01");
    EXPECT_STREQ(dr_model_record_name(channel.name, channel.default_name), "01");
    strcpy(channel.name, "Vox");
    EXPECT_STREQ(dr_model_record_name(channel.name, channel.default_name), "Vox");
    dr_flow_address addresses[3];
    memset(addresses, 0, sizeof(addresses));
    addresses[0].status = 1;
    addresses[2].status = 1;
    uint32_t mask = 0;
    // Entries 0 and 2 are up, so the count is 2 and the mask is bit 0 | bit 2 = 5.
    EXPECT_EQ(dr_flow_addresses_up(addresses, 3, &mask), 2);
    EXPECT_EQ(mask, 5u);
}

}  // namespace

// A model built as a device does when its capabilities arrive: the limits
// of each kind the response names, then the same limits made current.
namespace {

// Builds a capabilities response with two kind blocks, then feeds each kind's limits to a model as
// a device does: set limits, build, update and commit.
TEST(ModelFromCapabilities, KindBlocksAndFixedFields)
{
    dgcp_header request;
    arcp_header_init_current(&request, 1, ARCP_OP_CAPABILITIES);
    uint32_t values[ARCP_CAPS_FIELD_COUNT] = {};
    values[ARCP_CAPS_FLAGS] = ARCP_CAPABILITY_NEW_OPCODES;
    values[ARCP_CAPS_TX_LABELS] = 8;
    dgcp_packet packet;
    memset(&packet, 0, sizeof(packet));
    ASSERT_NE(arcp_capabilities_response_init(&packet, &request, values), 0);
    // The two blocks follow each other, each k_arcp_kind_block_size bytes long.
    uint8_t *blocks = arcp_capabilities_add_kind_blocks(&packet, 2);
    ASSERT_NE(blocks, nullptr);
    // interfaces 2, tx channels 4, tx flows 2, rx channels 6, rx flows 3;
    // tx slots 8, rx slots 4.
    arcp_kind_block audio = {3, {2, 4, 2, 0, 6, 3, 0}, {0, 0, 0, 8, 0, 0, 4}};
    // This block reports no transmit channels, so its transmit label count comes out as 0 even
    // though the fixed field says 8.
    arcp_kind_block video = {4, {1, 0, 0, 0, 1, 1, 0}, {0, 0, 0, 0, 0, 0, 1}};
    arcp_capabilities_write_kind_block(blocks, &audio);
    arcp_capabilities_write_kind_block(blocks + k_arcp_kind_block_size, &video);
    const dgcp_header *header = dgcp_packet_header(&packet);

    dr_model_sizes sizes;
    dr_model_sizes_init(&sizes);
    dr_model *model = nullptr;
    ASSERT_EQ(dr_model_new(&sizes, &model), AUD_SUCCESS);
    dr_model_limits limits[3];
    // No block names kind 5, so it is the only kind allowed to fail, and limits[2] stays unused.
    for (uint32_t kind = 3; kind <= 5; kind++) {
        aud_error result = arcp_capabilities_get_limits(header, kind, &limits[kind - 3]);
        if (result == AUD_SUCCESS)
            ASSERT_EQ(dr_model_set_kind_limits(model, kind, &limits[kind - 3]), AUD_SUCCESS);
        else
            EXPECT_EQ(kind, 5u);
    }
    EXPECT_EQ(limits[0].tx_labels, 8);
    EXPECT_EQ(limits[1].tx_labels, 0);  // no transmit channels: no labels
    EXPECT_EQ(limits[0].tx_slots, 8);
    EXPECT_EQ(limits[0].rx_slots, 4);
    ASSERT_EQ(dr_model_build(model), AUD_SUCCESS);
    for (uint32_t kind = 3; kind <= 4; kind++)
        ASSERT_EQ(dr_model_update_limits(model, kind, &limits[kind - 3]), AUD_SUCCESS);
    ASSERT_EQ(dr_model_commit(model), AUD_SUCCESS);
    // Receive channel totals add up to 6 + 1 = 7, and kind 4's channel comes after kind 3's, with
    // id 7. Flow slots add up to 4 + 1 = 5.
    EXPECT_EQ(dr_model_get_num_rxchannels(model, 1), 7);
    EXPECT_EQ(dr_model_rxchannel_by_kind(model, 4, 1)->head.id, 7);
    EXPECT_EQ(dr_model_get_rxflow_slots(model, 1), 5);
    dr_model_free(model);

    // An older device: audio from the fixed fields, one interface assumed.
    std::vector<uint8_t> body(16, 0);
    dgcp_be16_store(&body[2], 2);   // tx channels
    dgcp_be16_store(&body[4], 4);   // rx channels
    dgcp_be16_store(&body[8], 1);   // tx flow slots
    dgcp_be16_store(&body[10], 2);  // rx flow slots
    std::vector<uint8_t> bytes(10, 0);
    bytes.insert(bytes.end(), body.begin(), body.end());
    dgcp_be16_store(&bytes[0], 0x2500);
    dgcp_be16_store(&bytes[2], (uint16_t)bytes.size());
    dr_model_limits old;
    ASSERT_EQ(arcp_capabilities_get_limits((const dgcp_header *)bytes.data(), 3, &old), AUD_SUCCESS);
    // When no block is present, one interface is assumed, and tx_flows is 0.
    EXPECT_EQ(old.interfaces, 1);
    EXPECT_EQ(old.tx_channels, 2);
    EXPECT_EQ(old.rx_channels, 4);
    EXPECT_EQ(old.tx_flows, 0);
    dr_model_limits none;
    // The fixed fields describe only kind 3, so asking for kind 4 returns NOTFOUND.
    EXPECT_EQ(arcp_capabilities_get_limits((const dgcp_header *)bytes.data(), 4, &none), AUD_ERR_NOTFOUND);
}

}  // namespace
