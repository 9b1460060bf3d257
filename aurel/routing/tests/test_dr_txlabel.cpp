// The transmit label and display group tables of a device opened against
// the fake ARCP device (8 transmit channels, 8 labels, 3 display groups):
// assignment counting, moves, lookups by name, paging of the label list,
// display group answers and the label delete request.

#include <gtest/gtest.h>

#include "dr_device_internal.h"
#include "dr_txlabel.h"
#include "fake_arcp_device.h"
#include "fake_device_fixture.h"
#include "routing_test_device.h"

using namespace routing_test;

namespace {

// Each test gets a device opened as active against the default fake model, with three display
// groups named G1 to G3 added, so the group tables below have three entries.
class TxLabelTest : public FakeDeviceFixture {
protected:
    void SetUp() override
    {
        RoutingFixture::SetUp();
        vexa::test::ArcpDeviceModel model = vexa::test::defaultArcpDeviceModel();
        model.displayGroups = {"G1", "G2", "G3"};
        openActive(model);
    }
    // Transmit channel `number` of kind 3 in the device model. Tests compare this pointer with the
    // channel a label entry points at.
    dr_txchannel *tx(uint16_t number) { return dr_model_txchannel_by_kind(device->model, 3, number); }

};

TEST_F(TxLabelTest, TablesAreMadeWithTheModelAndStartStale)
{
    // The table holds one entry per label the model offers, and every entry starts stale until an
    // answer or a set fills it.
    ASSERT_EQ(device->num_labels, 8);
    for (uint16_t i = 0; i < device->num_labels; i++)
        EXPECT_EQ(device->labels[i].stale, 1u);
    // This counts assigned labels, not table entries, so it is 0 before any set.
    EXPECT_EQ(dr_device_get_num_labels(device), 0);
    // Opening already made the tables, so a second creation is refused rather than replacing them.
    EXPECT_EQ(dr_device_labels_new(device), AUD_ERR_ALREADY);
    ASSERT_EQ(device->num_display_group_entries, 3);
    // Display group ids start at 1. Id 4 is past the three entries and reads as not stale instead
    // of failing.
    EXPECT_TRUE(dr_device_display_group_is_stale(device, 1));
    EXPECT_FALSE(dr_device_display_group_is_stale(device, 4));
}

TEST_F(TxLabelTest, AssignMoveAndClearKeepTheCount)
{
    // The first field reports whether the call changed the entry; the second is the keep_stale
    // request used further down.
    dr_label_update update = {0, 0};
    ASSERT_EQ(dr_device_label_set(device, 2, tx(1), "Vox", &update), AUD_SUCCESS);
    EXPECT_EQ(update.changed, 1);
    // Label ids are 1-based, so id 2 lives at labels[1]. A set that succeeds marks the entry
    // fresh.
    EXPECT_EQ(device->labels[1].stale, 0u);
    EXPECT_EQ(dr_device_get_num_labels(device), 1);
    // A move to a second channel keeps the count.
    update = {0, 0};
    ASSERT_EQ(dr_device_label_set(device, 2, tx(3), "Vox", &update), AUD_SUCCESS);
    EXPECT_EQ(update.changed, 1);
    EXPECT_EQ(dr_device_get_num_labels(device), 1);
    // Lookup by name ignores case: "vox" finds the label set as "Vox", which now points at tx(3).
    EXPECT_EQ(dr_device_label_channel_by_name(device, "vox", NULL), tx(3));
    // The same data again is no change; keep_stale leaves a fresh entry fresh.
    update = {0, 1};
    // "VOX" equals the stored "Vox" without case and the channel is the same, so nothing changes.
    ASSERT_EQ(dr_device_label_set(device, 2, tx(3), "VOX", &update), AUD_SUCCESS);
    EXPECT_EQ(update.changed, 0);
    EXPECT_EQ(device->labels[1].stale, 0u);
    // Clearing frees the label: the name goes, lookups no longer find it.
    update = {0, 0};
    ASSERT_EQ(dr_device_label_clear(device, 2, &update), AUD_SUCCESS);
    EXPECT_EQ(update.changed, 1);
    EXPECT_EQ(dr_device_get_num_labels(device), 0);
    // A lookup by a name no entry holds answers id 0.
    EXPECT_EQ(dr_device_label_id_by_name(device, "Vox"), 0);
    EXPECT_STREQ(device->labels[1].label->name, "");
    // A second clear of the same id finds nothing to free. The update pointer may be NULL.
    EXPECT_EQ(dr_device_label_clear(device, 2, NULL), AUD_ERR_NOTFOUND);
}

TEST_F(TxLabelTest, RefusalsLeaveTheEntryAlone)
{
    // Each case is a set that must fail with its own error. Ids run from 1 to the table's 8, and
    // '.' is refused in a label name.
    struct Case {
        const char *name;
        uint16_t id;
        const char *label;
        aud_error result;
    } cases[] = {
        {"id 0", 0, "A", AUD_ERR_RANGE},
        {"id past the table", 9, "A", AUD_ERR_RANGE},
        {"invalid name", 1, "a.b", AUD_ERR_INVALIDPARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dr_device_label_set(device, c.id, tx(1), c.label, NULL), c.result);
    }
    EXPECT_EQ(dr_device_get_num_labels(device), 0);
    // The refused sets left entry 1 (labels[0]) without a channel.
    EXPECT_EQ(device->labels[0].channel, nullptr);
    dr_label_info info;
    // An id in range but unassigned is AUD_ERR_NOTFOUND; an id past the table is AUD_ERR_RANGE.
    EXPECT_EQ(dr_device_get_label(device, 1, &info), AUD_ERR_NOTFOUND);
    EXPECT_EQ(dr_device_get_label(device, 9, &info), AUD_ERR_RANGE);
}

TEST_F(TxLabelTest, ListingFillsWhatFitsAndCountsAll)
{
    const char *names[] = {"A1", "B2", "C3", "D4", "E5"};
    // i % 2 + 1 alternates the channels: ids 2, 4 and 6 (A1, C3, E5) go on tx(1), and ids 3 and 5
    // (B2, D4) go on tx(2).
    for (uint16_t i = 0; i < 5; i++)
        ASSERT_EQ(dr_device_label_set(device, (uint16_t)(i + 2), tx((uint16_t)(i % 2 + 1)), names[i], NULL),
                  AUD_SUCCESS);
    dr_label_info items[2] = {};
    // On input count is the room in items. On output it is the total number of labels, so 5 comes
    // back while only the first two, in id order, are filled.
    uint16_t count = 2;
    ASSERT_EQ(dr_device_get_labels(device, &count, items), AUD_SUCCESS);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(items[0].id, 2);
    EXPECT_STREQ(items[0].name, "A1");
    EXPECT_EQ(items[1].id, 3);
    EXPECT_EQ(items[1].channel, tx(2));
    // Releasing a channel frees every label it carries.
    dr_device_labels_release_channel(device, tx(1));
    count = 0;
    // With no room and a NULL array the call only counts. Ids 3 and 5 on tx(2) remain.
    ASSERT_EQ(dr_device_get_labels(device, &count, NULL), AUD_SUCCESS);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(dr_device_get_num_labels(device), 2);
}

TEST_F(TxLabelTest, StaleMarking)
{
    for (uint16_t i = 0; i < device->num_labels; i++)
        device->labels[i].stale = 0;
    // The component flag is cleared as well, so the check below shows that marking a single label
    // raises it.
    device->stale[DR_DEVICE_COMPONENT_TXLABELS] = 0;
    EXPECT_EQ(dr_device_label_mark_stale(device, 3), AUD_SUCCESS);
    EXPECT_EQ(device->labels[2].stale, 1u);
    EXPECT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_TXLABELS));
    EXPECT_EQ(dr_device_label_mark_stale(device, 0), AUD_ERR_RANGE);
    // The first call reports true because all labels but one were still fresh. The second finds
    // them all stale already and reports false.
    EXPECT_TRUE(dr_device_labels_mark_stale(device));
    EXPECT_FALSE(dr_device_labels_mark_stale(device));
}

TEST_F(TxLabelTest, DisplayGroupAnswers)
{
    // A response with one item {.., id, .., name offset} and the name.
    auto group_packet = [](uint16_t id, const char *name) {
        dgcp_packet packet;
        memset(&packet, 0, sizeof(packet));
        dgcp_header_init(dgcp_packet_header(&packet), 0x2808, 1, ARCP_OP_DISPLAY_GROUPS);
        // The length starts at the header, so the one-item array and then the string are appended
        // after it.
        dgcp_packet_set_length(&packet, k_dgcp_header_size);
        dgcp_packet_init_array(&packet, 1, 8);
        uint8_t *item = (uint8_t *)dgcp_packet_next_array_item(&packet, 8);
        dgcp_be16_store(item + 2, id);
        uint16_t offset = dgcp_packet_add_string(&packet, name);
        dgcp_offset_store(item + 6, offset);
        // The header's length is written last, after the string has grown the packet.
        dgcp_header_set_length(dgcp_packet_header(&packet), dgcp_packet_get_length(&packet));
        return packet;
    };
    // Entry 0 is display group id 1.
    dr_display_group_entry *entry = &device->display_group_entries[0];
    dgcp_packet packet = group_packet(1, "Drums");
    const dgcp_header *header = dgcp_packet_const_header(&packet);
    const uint8_t *item = (const uint8_t *)dgcp_header_get_item(header, 0, 8);
    int changed = 0;
    ASSERT_EQ(dr_device_display_group_update(entry, item, header, &changed), AUD_SUCCESS);
    EXPECT_EQ(changed, 1);
    EXPECT_STREQ(dr_device_get_display_group_name(device, 1), "Drums");
    EXPECT_FALSE(dr_device_display_group_is_stale(device, 1));
    // Unchanged name and id: no change, still fresh.
    entry->stale = 1;
    changed = 0;
    ASSERT_EQ(dr_device_display_group_update(entry, item, header, &changed), AUD_SUCCESS);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(entry->stale, 0u);
    // An invalid name is refused and leaves the entry stale.
    dgcp_packet bad = group_packet(1, "Dr.ums");
    header = dgcp_packet_const_header(&bad);
    entry->stale = 1;
    EXPECT_EQ(dr_device_display_group_update(entry, (const uint8_t *)dgcp_header_get_item(header, 0, 8), header,
                                             &changed),
              AUD_ERR_INVALIDDATA);
    EXPECT_EQ(entry->stale, 1u);
    EXPECT_STREQ(dr_device_get_display_group_name(device, 1), "Drums");
    // Id 4 is past the three groups, so there is no name.
    EXPECT_EQ(dr_device_get_display_group_name(device, 4), nullptr);
}

TEST_F(TxLabelTest, DeleteLabelSendsTheIdAlone)
{
    // Earlier traffic is dropped so that index 0 below is this request's packet.
    fake->clearReceived();
    ASSERT_EQ(dr_device_delete_label(device, onComplete, NULL, 5), AUD_SUCCESS);
    ASSERT_TRUE(fake->waitForCount(ARCP_OP_SET_TXLABELS, 1, std::chrono::milliseconds(1000)));
    auto sent = fake->received(ARCP_OP_SET_TXLABELS)[0].bytes;
    // The body after the header is compared byte for byte. Bytes 0 and 5 carry label id 5 in
    // big-endian order, and zeros follow it.
    EXPECT_EQ(Bytes(sent.begin() + k_dgcp_header_size, sent.end()), (Bytes{1, 1, 0, 5, 0, 0, 0, 0}));
    // The completion callback must also run exactly once.
    ASSERT_TRUE(waitCompletions(1));
}

} // namespace
