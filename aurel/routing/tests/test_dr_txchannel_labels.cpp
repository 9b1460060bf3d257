// Transmit labels and display groups fed from the fake ARCP device: the
// component queries, their paging on one request slot, label changes
// answered by the device, and names the device has no longer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include "arcp_channel.h"
#include "dr_device_internal.h"
#include "dr_device_kind.h"
#include "dr_txlabel.h"
#include "fake_arcp_device.h"
#include "fake_device_fixture.h"
#include "routing_test_device.h"

using namespace routing_test;

namespace {

// GetParam() is the page size the fake device answers with.
class TxLabelFeedTest : public FakeDeviceFixture, public ::testing::WithParamInterface<uint16_t> {
protected:
    void SetUp() override
    {
        RoutingFixture::SetUp();
        vexa::test::ArcpDeviceModel model = vexa::test::defaultArcpDeviceModel();
        model.displayGroups = {"Drums", "Vox", "Keys"};
        // Index n holds label n + 1 on a channel: labels[1] is label 2 on channel 3 ("Lead"),
        // labels[4] is label 5 on channel 1, and labels[7] is label 8 on channel 3.
        model.labels[1] = {3, "Lead"};
        model.labels[4] = {1, "Kick"};
        model.labels[7] = {3, "Spare"};
        model.pageSize = GetParam();
        openActive(model);
    }
    // Looks up a transmit channel of kind 3 by its number.
    dr_txchannel *tx(uint16_t number) { return dr_model_txchannel_by_kind(device->model, 3, number); }

    // Runs a component query to its one completion.
    void query(int component)
    {
        dr_request *request = NULL;
        ASSERT_EQ(dr_device_query_component(device, onComplete, &request, component), AUD_SUCCESS);
        ASSERT_NE(request, nullptr);
        ASSERT_TRUE(waitCompletions(1));
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].result, AUD_SUCCESS);
        // Completions are cleared so that the next query sees only its own completion.
        completions.clear();
    }

};

// Page sizes: everything at once, and pages small enough that the client
// has to ask again on the same slot.
INSTANTIATE_TEST_SUITE_P(Pages, TxLabelFeedTest, ::testing::Values<uint16_t>(0, 1, 2));

TEST_P(TxLabelFeedTest, LabelQueryFillsTheTableAndFreesTheRest)
{
    // A label the device no longer has on any channel must come back free.
    dr_label_update update = {0, 1};
    // Label 4 is set locally to "Old" on channel 2; the model has no label 4, so the query has to
    // remove it.
    ASSERT_EQ(dr_device_label_set(device, 4, tx(2), "Old", &update), AUD_SUCCESS);
    // The component has to be stale here, or the query below would send nothing.
    ASSERT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_TXLABELS));
    query(DR_DEVICE_COMPONENT_TXLABELS);

    // Three labels remain, 2, 5 and 8, from the model.
    EXPECT_EQ(dr_device_get_num_labels(device), 3);
    dr_label_info info;
    ASSERT_EQ(dr_device_get_label(device, 2, &info), AUD_SUCCESS);
    EXPECT_EQ(info.channel, tx(3));
    EXPECT_STREQ(info.name, "Lead");
    ASSERT_EQ(dr_device_get_label(device, 5, &info), AUD_SUCCESS);
    EXPECT_EQ(info.channel, tx(1));
    EXPECT_EQ(dr_device_get_label(device, 4, &info), AUD_ERR_NOTFOUND);
    for (uint16_t i = 0; i < device->num_labels; i++)
        EXPECT_EQ(device->labels[i].stale, 0u) << "label " << i + 1;
    EXPECT_FALSE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_TXLABELS));
    // Page size 0 answers everything in one request; pages of 1 or 2 need more than one for three
    // labels.
    if (GetParam() == 0)
        EXPECT_EQ(fake->count(ARCP_OP_TXLABELS), 1u);
    else
        EXPECT_GT(fake->count(ARCP_OP_TXLABELS), 1u);

    // Nothing stale: no request, the component is simply fresh.
    dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TXLABELS, 0);
    // Received packets are cleared so that any request sent now could be seen.
    fake->clearReceived();
    dr_request *request = NULL;
    ASSERT_EQ(dr_device_query_component(device, onComplete, &request, DR_DEVICE_COMPONENT_TXLABELS), AUD_SUCCESS);
    // With nothing stale, the query returns no request and no completion is expected.
    EXPECT_EQ(request, nullptr);
    EXPECT_FALSE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_TXLABELS));
}

TEST_P(TxLabelFeedTest, OnlyStaleLabelsAreAskedFor)
{
    query(DR_DEVICE_COMPONENT_TXLABELS);
    fake->clearReceived();
    // Only labels 5 and 6 are marked stale, so only they should be asked for.
    ASSERT_EQ(dr_device_label_mark_stale(device, 5), AUD_SUCCESS);
    ASSERT_EQ(dr_device_label_mark_stale(device, 6), AUD_SUCCESS);
    query(DR_DEVICE_COMPONENT_TXLABELS);
    auto sent = fake->received(ARCP_OP_TXLABELS);
    ASSERT_FALSE(sent.empty());
    // One merged range {5, 6} in the first request.
    EXPECT_EQ(Bytes(sent[0].bytes.begin() + k_dgcp_header_size, sent[0].bytes.end()), (Bytes{0, 1, 0, 5, 0, 6}));
}

TEST_P(TxLabelFeedTest, KindStaleTrackingCoversTheLabelTable)
{
    dr_device_kind *audio = dr_device_get_kind(device, 3);
    // Before any query, the first stale label of kind 3 is 1; after the query, 0 means none.
    EXPECT_EQ(dr_device_kind_first_stale(audio, DR_DEVICE_COMPONENT_TXLABELS), 1);
    query(DR_DEVICE_COMPONENT_TXLABELS);
    EXPECT_EQ(dr_device_kind_first_stale(audio, DR_DEVICE_COMPONENT_TXLABELS), 0);
    EXPECT_FALSE(dr_device_kind_is_stale(audio, DR_DEVICE_COMPONENT_TXLABELS));
    // Marking the kind stale marks every label slot.
    dr_device_kind_mark_stale(audio, DR_DEVICE_COMPONENT_TXLABELS);
    EXPECT_TRUE(dr_device_kind_is_stale(audio, DR_DEVICE_COMPONENT_TXLABELS));
    for (uint16_t i = 0; i < device->num_labels; i++)
        EXPECT_EQ(device->labels[i].stale, 1u) << "label " << i + 1;
    // The next query asks for all of them again and ends fresh.
    query(DR_DEVICE_COMPONENT_TXLABELS);
    EXPECT_EQ(dr_device_get_num_labels(device), 3);
    EXPECT_FALSE(dr_device_kind_is_stale(audio, DR_DEVICE_COMPONENT_TXLABELS));
}

TEST_P(TxLabelFeedTest, DeletedLabelIsFreedFromTheAnswer)
{
    query(DR_DEVICE_COMPONENT_TXLABELS);
    // The deletion completes after the device answers, leaving labels 2 and 8.
    ASSERT_EQ(dr_device_delete_label(device, onComplete, NULL, 5), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    dr_label_info info;
    EXPECT_EQ(dr_device_get_label(device, 5, &info), AUD_ERR_NOTFOUND);
    EXPECT_EQ(dr_device_get_num_labels(device), 2);
}

TEST_P(TxLabelFeedTest, DisplayGroupsArePaged)
{
    ASSERT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_DISPLAY_GROUPS));
    query(DR_DEVICE_COMPONENT_DISPLAY_GROUPS);
    EXPECT_STREQ(dr_device_get_display_group_name(device, 1), "Drums");
    EXPECT_STREQ(dr_device_get_display_group_name(device, 2), "Vox");
    EXPECT_STREQ(dr_device_get_display_group_name(device, 3), "Keys");
    for (uint16_t id = 1; id <= 3; id++)
        EXPECT_FALSE(dr_device_display_group_is_stale(device, id));
    EXPECT_FALSE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_DISPLAY_GROUPS));
    // Expected requests for three groups are ceil(3 / page): 3 for page size 1, 2 for page size 2,
    // and 1 when the page size is 0.
    size_t pages = GetParam() ? (3 + GetParam() - 1) / GetParam() : 1;
    EXPECT_EQ(fake->count(ARCP_OP_DISPLAY_GROUPS), pages);
}

} // namespace

namespace {

// Answers crafted here rather than by the fake: ids the model does not have
// and names that do not resolve.
class TxLabelCraftedTest : public TxLabelFeedTest {
protected:
    // A pending label query for labels 1..8 on a slot of its own.
    dr_request *labelQuery()
    {
        // The request is only allocated and filled on a slot of its own; the test hands the answer
        // straight to the response handler.
        dr_request *request = NULL;
        EXPECT_EQ(dr_devices_alloc_request(devices, device, onComplete, &request), AUD_SUCCESS);
        dr_device_header_init(device, &request->packet, ARCP_OP_TXLABELS);
        arcp_range_query_init(&request->packet);
        // Asks for labels 1 through 8.
        arcp_range_query_add(&request->packet, 1, 8);
        dgcp_header_set_length(dgcp_packet_header(&request->packet), dgcp_packet_get_length(&request->packet));
        return request;
    }
    // Label items {id, channel, name}; a NULL name gets an offset past the end.
    static dgcp_packet labelAnswer(const std::vector<std::pair<uint16_t, const char *>> &items)
    {
        // Hand-built answer: version 0x2808, success status, one list item per entry.
        dgcp_packet packet;
        memset(&packet, 0, sizeof(packet));
        dgcp_header_init(dgcp_packet_header(&packet), 0x2808, 1, ARCP_OP_TXLABELS);
        dgcp_packet_set_length(&packet, k_dgcp_header_size);
        dgcp_packet_init_list(&packet);
        std::vector<uint8_t *> added;
        for (size_t i = 0; i < items.size(); i++)
            added.push_back((uint8_t *)dgcp_packet_add_list_item(&packet, k_arcp_label_item_size));
        for (size_t i = 0; i < items.size(); i++) {
            dgcp_be16_store(added[i], items[i].first);
            // Every item names channel 1.
            dgcp_be16_store(added[i] + 2, 1);
            // With a null name the offset points past the end of the answer, so the name cannot be
            // read.
            uint16_t offset = items[i].second ? dgcp_packet_add_string(&packet, items[i].second) : htons(0x0400);
            dgcp_offset_store(added[i] + 4, offset);
        }
        dgcp_header_set_status(dgcp_packet_header(&packet), DGCP_STATUS_SUCCESS);
        dgcp_header_set_length(dgcp_packet_header(&packet), dgcp_packet_get_length(&packet));
        return packet;
    }
};

// The answers are crafted, so one instance is enough and its page size plays no part.
INSTANTIATE_TEST_SUITE_P(Once, TxLabelCraftedTest, ::testing::Values<uint16_t>(0));

TEST_P(TxLabelCraftedTest, IdsBeyondTheModelFailTheDevice)
{
    // Label 9 fails as an invalid id in the response, while the second answer fails with the
    // channel query's text.
    struct Case {
        std::vector<std::pair<uint16_t, const char *>> items;
        const char *text;
    } cases[] = {
        {{{9, "Far"}}, "TxLabelQuery: invalid ID in response"},
        {{{1, "Near"}, {12, "Far"}}, "TxChannelQuery: invalid ID in request"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The previous case leaves the device in ERROR, so each case starts again from ACTIVE with
        // no completions.
        dr_device_set_state(device, DR_DEVICE_STATE_ACTIVE, AUD_SUCCESS, NULL);
        completions.clear();
        dr_request *request = labelQuery();
        dgcp_packet answer = labelAnswer(c.items);
        // The handler completes the request once, with the capabilities error, and moves the
        // device to ERROR with the given text.
        dr_device_handle_response(device, request, dgcp_packet_const_header(&answer));
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].result, DR_ERR_CAPABILITIES_CHANGED);
        EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ERROR);
        EXPECT_STREQ(dr_device_get_error_message(device), c.text);
    }
}

TEST_P(TxLabelCraftedTest, NameOutsideTheAnswerIsRefusedAndNothingChanges)
{
    dr_request *request = labelQuery();
    // An unreadable name is refused as invalid data and nothing changes: no labels, label 1 and
    // the component stay stale, and the device stays ACTIVE.
    dgcp_packet answer = labelAnswer({{1, nullptr}});
    dr_device_handle_response(device, request, dgcp_packet_const_header(&answer));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, AUD_ERR_INVALIDDATA);
    EXPECT_EQ(dr_device_get_num_labels(device), 0);
    EXPECT_EQ(device->labels[0].stale, 1u);
    EXPECT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_TXLABELS));
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
}

} // namespace
