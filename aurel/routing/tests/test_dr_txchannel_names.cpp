// Renaming transmit channels and moving their labels against the fake ARCP
// device: the item each request puts on the wire, the name conflicts that
// stop a request before anything is sent, what a re-query reads back, and
// the getters of channels in use and not in use.

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "arcp_channel.h"
#include "arcp_device.h"
#include "arcp_header.h"
#include "aud_log.h"
#include "dr_device_internal.h"
#include "dr_results.h"
#include "dr_txchannel.h"
#include "dr_txlabel.h"
#include "fake_arcp_device.h"
#include "fake_device_fixture.h"
#include "routing_test_bytes.h"
#include "routing_test_device.h"

using namespace routing_test;

namespace {

// Tests drive each transmit-channel rename, label and getter call against a fake device, then
// check the returned code, whether a request was made, the single item the fake received and what
// a later re-query reads back. TxNameTest opens the device and holds the shared steps: open builds
// the model, refresh re-queries and clears the fake's log, and expectSent waits for one completion
// and checks one message. The parameterised suites run each test once with the new opcodes (plus
// two video channels) and once without them; the label-request suite uses only the older device.
// k_audio and k_video are the kinds that tx() and addChannels take.
enum : uint16_t { k_audio = 3, k_video = 4 };

// The one item of a rename or label request, in an array of one.
NameItem readItem(const std::vector<uint8_t> &bytes, bool sized)
{
    // Typed renames use the sized layout and every other request uses the list layout, so the item
    // sits at a different offset in each.
    size_t at = sized ? (size_t)k_dgcp_sized_items_offset : (size_t)k_dgcp_list_items_offset;
    EXPECT_GE(bytes.size(), at + k_name_item_size);
    // EXPECT_GE only records a failure, so this guard stops the read past a short buffer; the
    // empty NameItem it returns then fails the caller's comparison.
    if (bytes.size() < at + k_name_item_size)
        return {};
    if (sized) {
        // The sized layout also states the item size and capacity, and both must describe exactly
        // one item.
        EXPECT_EQ(bytes[k_dgcp_sized_item_size_offset], k_name_item_size);
        EXPECT_EQ(bytes[k_dgcp_sized_capacity_offset], 1);
    }
    EXPECT_EQ(bytes[sized ? k_dgcp_sized_count_offset : k_dgcp_list_count_offset], 1);
    // Both parsers return every item they find, so the size check below catches a request that
    // carries more than one.
    std::vector<NameItem> items = sized ? sizedNameItems(bytes) : reservedNameItems(bytes);
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? NameItem{} : items[0];
}

// Fixture shared by all three suites; each suite's SetUp must run RoutingFixture::SetUp before
// open so the device environment exists.
class TxNameTest : public FakeDeviceFixture {
protected:
    // typed: the device has the new opcodes (custom channel names, 0x2438).
    void open(bool typed)
    {
        vexa::test::ArcpDeviceModel model = vexa::test::defaultArcpDeviceModel();
        // Without the new-opcodes bit the library must fall back to the older rename and label
        // requests; only the typed model gains video channels.
        if (!typed)
            model.capabilityFlags &= static_cast<uint16_t>(~ARCP_CAPABILITY_NEW_OPCODES);
        else
            model.addChannels(k_video, 2, 0);
        // Set for both generations so tx[6]'s level of -18 reads back as channel 7's reference
        // level.
        model.capabilityFlags |= ARCP_CAPABILITY_TX_SIGNAL_LEVELS;
        model.displayGroups = {"Drums", "Vox"};
        // Channel 1 goes into group 1, "Drums", which ChannelsInUse reads back only on the typed
        // device.
        model.tx[0].displayGroup = 1;
        model.tx[6].level = -18;
        // Later tests read these back as label 1 "Kick" on channel 1 and label 2 "Snare" on
        // channel 2.
        model.labels[0] = {1, "Kick"};
        model.labels[1] = {2, "Snare"};
        openActive(model);
        // Starts every test with nothing stale and an empty received log.
        refresh();
    }

    dr_txchannel *tx(uint16_t number, uint16_t kind = k_audio)
    {
        // Returns NULL when the model has no channel of that kind and number, as the video lookup
        // on the older device would.
        return dr_model_txchannel_by_kind(device->model, kind, number);
    }

    // Reads every stale channel, label and display group back.
    void refresh()
    {
        for (int component : {DR_DEVICE_COMPONENT_TXCHANNELS, DR_DEVICE_COMPONENT_TXLABELS,
                              DR_DEVICE_COMPONENT_DISPLAY_GROUPS}) {
            dr_request *request = NULL;
            ASSERT_EQ(dr_device_query_component(device, onComplete, &request, component), AUD_SUCCESS);
            // A NULL request means the call sent nothing, so there is no completion to wait for.
            if (!request)
                continue;
            ASSERT_TRUE(waitCompletions(1));
            EXPECT_EQ(completions[0].result, AUD_SUCCESS);
            // Cleared so the next waitCompletions(1) and completions[0] refer only to the next
            // request.
            completions.clear();
        }
        // Drops the query traffic so fake->total() afterwards counts only the request under test.
        fake->clearReceived();
    }

    // The request went out, was answered with success, and carried item.
    // request is read after the call that filled it.
    void expectSent(aud_error result, dr_request *const &request, uint16_t opcode, const NameItem &item)
    {
        ASSERT_EQ(result, AUD_SUCCESS);
        // request is taken by reference because callers fill it in another argument of the same
        // call, and argument evaluation order is unspecified; a copy could be taken before the
        // fill.
        EXPECT_NE(request, nullptr);
        ASSERT_TRUE(waitCompletions(1));
        EXPECT_EQ(completions[0].result, AUD_SUCCESS);
        completions.clear();
        auto sent = fake->received(opcode);
        ASSERT_EQ(sent.size(), 1u);
        // Exactly one message of any kind, so a request that also sent a side query fails here.
        EXPECT_EQ(fake->total(), 1u);
        // Only the typed rename opcode uses the sized layout.
        EXPECT_EQ(readItem(sent[0].bytes, opcode == ARCP_OP_TXCHANNEL_RENAME_TYPED), item);
        fake->clearReceived();
    }

    uint16_t labelCount(dr_txchannel *channel)
    {
        uint16_t count = 0;
        // Passing NULL items asks only for the count.
        EXPECT_EQ(dr_txchannel_get_labels(channel, &count, NULL), AUD_SUCCESS);
        return count;
    }
};

// ---------------------------------------------------------------------------
// Renames, both generations

class TxRenameTest : public TxNameTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        RoutingFixture::SetUp();
        // open needs the device environment that RoutingFixture::SetUp creates.
        open(GetParam());
    }
    bool typed() const { return GetParam(); }
    uint16_t renameOpcode() const { return typed() ? ARCP_OP_TXCHANNEL_RENAME_TYPED : ARCP_OP_TXCHANNEL_RENAME; }
    // The item a rename of channel number to name carries (label id 0).
    NameItem renameItem(uint16_t number, const char *name) const
    {
        // The two layouts order the fields differently: renameItem(3, "Hat") is {3, k_audio,
        // "Hat"} typed and {0, 3, "Hat"} older, with label id 0 in the older form.
        return typed() ? NameItem{number, k_audio, name} : NameItem{0, number, name};
    }
};

// Names the instances Typed and Older instead of 1 and 0.
INSTANTIATE_TEST_SUITE_P(Generations, TxRenameTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Typed" : "Older"; });

TEST_P(TxRenameTest, RenameGoesOutAndTheRequeryShowsIt)
{
    // A name of 32 characters goes out and comes back whole.
    const std::string full = "Transmit-channel-of-32-character";
    // Guards that the name is exactly the longest accepted length, so the one-longer case below
    // tests the limit.
    ASSERT_EQ(full.size(), 32u);
    const struct {
        uint16_t number;
        const char *name;
    } cases[] = {{3, "Hat"}, {4, full.c_str()}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dr_txchannel *channel = tx(c.number);
        ASSERT_FALSE(dr_txchannel_is_stale(channel));
        dr_request *request = NULL;
        aud_error result = dr_txchannel_set_name(channel, onComplete, &request, c.name);
        // Marked at once, so the next query asks for the channel and the labels.
        EXPECT_TRUE(dr_txchannel_is_stale(channel));
        EXPECT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_TXCHANNELS));
        EXPECT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_TXLABELS));
        // The device's first label entry is marked stale even though channels 3 and 4 carry no
        // label.
        EXPECT_TRUE(device->labels[0].stale);
        expectSent(result, request, renameOpcode(), renameItem(c.number, c.name));
        refresh();
        EXPECT_STREQ(dr_txchannel_get_name(channel), c.name);
    }
    // One character more is refused before anything goes out.
    EXPECT_EQ(dr_txchannel_set_name(tx(5), onComplete, NULL, (full + "Z").c_str()), AUD_ERR_INVALIDPARAMETER);
    settle();
    EXPECT_EQ(fake->total(), 0u);
}

// Debug lines captured by keepLog, cleared by the test that reads them.
std::vector<std::string> g_logged;

void keepLog(aud_log *, const char *, unsigned int level, const char *text, size_t length)
{
    // Only debug lines are kept, so the comparison ignores messages logged at other levels.
    if (level == AUD_LOG_DEBUG)
        g_logged.emplace_back(text, length);
}

TEST_P(TxRenameTest, RenamesAreLogged)
{
    g_logged.clear();
    // The fixture's environment has no logger of its own: lend it one.
    aud_log *log = aud_log_new();
    ASSERT_NE(log, nullptr);
    aud_log_set_callback(log, keepLog);
    aud_log_set_level(log, AUD_LOG_SINK_CALLBACK, AUD_LOG_DEBUG);
    // Detached before aud_log_free so the environment is not left pointing at a freed log.
    env->log = log;
    EXPECT_EQ(dr_txchannel_set_name(tx(3), onComplete, NULL, "Hat"), AUD_SUCCESS);
    // Channel 4 has no custom name or label, so a reset is nothing to do, yet the line is still
    // logged, so logging happens before that check.
    EXPECT_EQ(dr_txchannel_set_name(tx(4), onComplete, NULL, NULL), AUD_ERR_DONE);
    env->log = NULL;
    aud_log_free(log);
    EXPECT_EQ(g_logged, (std::vector<std::string>{"dr_txchannel_set_name: renaming 3 to Hat\n",
                                                  "dr_txchannel_set_name: renaming 4 to default value\n"}));
    // Waits for the "Hat" rename so its completion does not spill into the next test.
    ASSERT_TRUE(waitCompletions(1));
}

TEST_P(TxRenameTest, OwnDefaultNameIsAReset)
{
    dr_request *request = NULL;
    // Asking for the channel's own default name "04" is sent as a reset, with an empty name.
    expectSent(dr_txchannel_set_name(tx(4), onComplete, &request, "04"), request, renameOpcode(),
               renameItem(4, ""));
    refresh();
    EXPECT_STREQ(dr_txchannel_get_name(tx(4)), "04");
}

TEST_P(TxRenameTest, ConflictsAndNothingToDoSendNothing)
{
    // A channel created here is not in use; it is stale from creation, so the stale check below
    // skips it by its zero number.
    dr_txchannel *unused = dr_txchannel_new(device);
    ASSERT_NE(unused, nullptr);
    struct Case {
        const char *what;
        dr_txchannel *channel;
        const char *name;
        aud_error want;
    } cases[] = {
        {"another channel's default name", tx(2), "03", (aud_error)DR_ERR_LABEL_IS_OTHER_CANONICAL_NAME},
        {"a label the channel carries", tx(1), "KICK", AUD_ERR_DONE},
        {"reset without custom name or label", tx(3), NULL, AUD_ERR_DONE},
        {"name with a forbidden character", tx(3), "a.b", AUD_ERR_INVALIDPARAMETER},
        {"name too long", tx(3), "abcdefghijklmnopqrstuvwxyz0123456789", AUD_ERR_INVALIDPARAMETER},
        {"no channel", NULL, "Hat", AUD_ERR_INVALIDPARAMETER},
        {"channel not in use", unused, "Hat", AUD_ERR_INVALIDSTATE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dr_request *request = NULL;
        EXPECT_EQ(dr_txchannel_set_name(c.channel, onComplete, &request, c.name), c.want);
        EXPECT_EQ(request, nullptr);
        // Every refusal must also leave in-use channels unmarked.
        if (c.channel && c.channel->head.number) {
            EXPECT_FALSE(dr_txchannel_is_stale(c.channel));
        }
    }
    settle();
    EXPECT_EQ(fake->total(), 0u);
    EXPECT_TRUE(completions.empty());
    // No refusal added or removed a label.
    EXPECT_EQ(dr_device_get_num_labels(device), 2);
    dr_txchannel_free(unused);
}

TEST_P(TxRenameTest, ResetOfACustomNameIsSent)
{
    // A device with custom names keeps them apart from labels: a channel
    // without labels must still be able to return to its default name.
    dr_txchannel *channel = tx(3);
    dr_request *request = NULL;
    expectSent(dr_txchannel_set_name(channel, onComplete, &request, "Hat"), request, renameOpcode(),
               renameItem(3, "Hat"));
    refresh();
    // With no labels the reset concerns only the custom name.
    ASSERT_EQ(labelCount(channel), 0);
    aud_error result = dr_txchannel_set_name(channel, onComplete, &request, NULL);
    if (!typed()) {
        // Older devices name a channel through its labels only.
        EXPECT_EQ(result, AUD_ERR_DONE);
        return;
    }
    expectSent(result, request, renameOpcode(), renameItem(3, ""));
    refresh();
    EXPECT_STREQ(dr_txchannel_get_name(channel), "03");
}

TEST_P(TxRenameTest, RenameDropsTheChannelsLabels)
{
    dr_txchannel *channel = tx(1);
    ASSERT_EQ(labelCount(channel), 1);
    dr_request *request = NULL;
    expectSent(dr_txchannel_set_name(channel, onComplete, &request, NULL), request, renameOpcode(),
               renameItem(1, ""));
    // Checked without a refresh: channel 1 loses its label locally at once, while channel 2 keeps
    // "Snare".
    EXPECT_EQ(labelCount(channel), 0);
    EXPECT_EQ(labelCount(tx(2)), 1);
}

TEST_P(TxRenameTest, FailedSendKeepsLabelsAndStaleState)
{
    dr_txchannel *channel = tx(1);
    ASSERT_EQ(labelCount(channel), 1);
    // The device's socket is gone: the send fails.
    fake.reset();
    dr_request *request = NULL;
    EXPECT_NE(dr_txchannel_set_name(channel, onComplete, &request, "Other"), AUD_SUCCESS);
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(labelCount(channel), 1);
    // A failed send leaves no stale mark and no label change behind.
    EXPECT_FALSE(dr_txchannel_is_stale(channel));
    EXPECT_FALSE(device->labels[0].stale);
}

// ---------------------------------------------------------------------------
// Labels of older devices

class TxLabelRequestTest : public TxNameTest {
protected:
    void SetUp() override
    {
        RoutingFixture::SetUp();
        // Label requests are exercised only on the device without the new opcodes.
        open(false);
    }
};

TEST_F(TxLabelRequestTest, RefusedRequestsSendNothing)
{
    dr_txchannel *unused = dr_txchannel_new(device);
    using Call = std::function<aud_error()>;
    struct Case {
        const char *what;
        Call call;
        aud_error want;
    } cases[] = {
        {"add: own default name", [&] { return dr_txchannel_add_label(tx(1), onComplete, NULL, "01", 0); },
         (aud_error)DR_ERR_LABEL_IS_OWN_CANONICAL_NAME},
        {"add: another's default name", [&] { return dr_txchannel_add_label(tx(1), onComplete, NULL, "03", 0); },
         (aud_error)DR_ERR_LABEL_IS_OTHER_CANONICAL_NAME},
        {"add: label on another channel", [&] { return dr_txchannel_add_label(tx(2), onComplete, NULL, "kick", 0); },
         (aud_error)DR_ERR_LABEL_ON_OTHER_CHANNEL},
        {"add: label already here", [&] { return dr_txchannel_add_label(tx(1), onComplete, NULL, "Kick", 0); },
         AUD_ERR_DONE},
        {"add: no name", [&] { return dr_txchannel_add_label(tx(1), onComplete, NULL, NULL, 0); },
         AUD_ERR_INVALIDPARAMETER},
        {"add: invalid name", [&] { return dr_txchannel_add_label(tx(1), onComplete, NULL, "a@b", 0); },
         AUD_ERR_INVALIDPARAMETER},
        {"add: 33 characters",
         [&] { return dr_txchannel_add_label(tx(1), onComplete, NULL, std::string(33, 't').c_str(), 0); },
         AUD_ERR_INVALIDPARAMETER},
        {"add: channel not in use", [&] { return dr_txchannel_add_label(unused, onComplete, NULL, "Tom", 0); },
         AUD_ERR_INVALIDSTATE},
        {"rename: no old name", [&] { return dr_txchannel_rename_label(tx(1), onComplete, NULL, NULL, "Tom", 0); },
         AUD_ERR_INVALIDPARAMETER},
        {"rename: new name of 33 characters",
         [&] { return dr_txchannel_rename_label(tx(1), onComplete, NULL, "Kick", std::string(33, 't').c_str(), 0); },
         AUD_ERR_INVALIDPARAMETER},
        {"rename: old name on another channel",
         [&] { return dr_txchannel_rename_label(tx(1), onComplete, NULL, "Snare", "Tom", 0); }, AUD_ERR_NOTFOUND},
        {"rename: new name another's default",
         [&] { return dr_txchannel_rename_label(tx(1), onComplete, NULL, "Kick", "02", 0); },
         (aud_error)DR_ERR_LABEL_IS_OTHER_CANONICAL_NAME},
        {"rename: new name on another channel",
         [&] { return dr_txchannel_rename_label(tx(1), onComplete, NULL, "Kick", "Snare", 0); },
         (aud_error)DR_ERR_LABEL_ON_OTHER_CHANNEL},
        {"remove: channel without labels", [&] { return dr_txchannel_remove_label(tx(3), onComplete, NULL, "Kick"); },
         AUD_ERR_DONE},
        {"remove: label of another channel",
         [&] { return dr_txchannel_remove_label(tx(1), onComplete, NULL, "Snare"); }, AUD_ERR_NOTFOUND},
        {"remove: own default name", [&] { return dr_txchannel_remove_label(tx(1), onComplete, NULL, "01"); },
         (aud_error)DR_ERR_LABEL_IS_OWN_CANONICAL_NAME},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.want);
    }
    settle();
    EXPECT_EQ(fake->total(), 0u);
    EXPECT_TRUE(completions.empty());
    // No refusal marks the channels involved for a re-query.
    EXPECT_FALSE(dr_txchannel_is_stale(tx(1)));
    EXPECT_FALSE(dr_txchannel_is_stale(tx(2)));
    dr_txchannel_free(unused);
}

TEST_F(TxLabelRequestTest, AddMoveRenameRemove)
{
    dr_request *request = NULL;
    // A new label: the device picks the id.
    expectSent(dr_txchannel_add_label(tx(3), onComplete, &request, "Hat", 0), request, ARCP_OP_SET_TXLABELS,
               {0, 3, "Hat"});
    // The new label is looked up without a refresh, so it is entered locally when the request is
    // made.
    EXPECT_EQ(dr_device_label_channel_by_name(device, "Hat", NULL), tx(3));
    EXPECT_EQ(dr_device_get_num_labels(device), 3);

    // Moving "Kick" (label 1) from channel 1: the request names the label,
    // and channel 1, which loses it, is to be queried again.
    aud_error result = dr_txchannel_add_label(tx(2), onComplete, &request, "Kick", k_dr_txchannel_label_move);
    // Checked before the completion: the channel losing the label is marked at once.
    EXPECT_TRUE(dr_txchannel_is_stale(tx(1)));
    expectSent(result, request, ARCP_OP_SET_TXLABELS, {1, 2, "Kick"});
    EXPECT_EQ(dr_device_label_channel_by_name(device, "Kick", NULL), tx(2));
    EXPECT_EQ(labelCount(tx(1)), 0);
    EXPECT_EQ(labelCount(tx(2)), 2);

    // The old name is matched regardless of case, and on these devices a label rename uses the
    // rename opcode with the label's id {1, 2, "Bass"}.
    expectSent(dr_txchannel_rename_label(tx(2), onComplete, &request, "kick", "Bass", 0), request,
               ARCP_OP_TXCHANNEL_RENAME, {1, 2, "Bass"});
    refresh();
    dr_label_info info;
    ASSERT_EQ(dr_device_get_label(device, 1, &info), AUD_SUCCESS);
    EXPECT_STREQ(info.name, "Bass");
    EXPECT_EQ(info.channel, tx(2));

    // A removal names the label only.
    expectSent(dr_txchannel_remove_label(tx(2), onComplete, &request, "BASS"), request, ARCP_OP_SET_TXLABELS,
               {1, 0, ""});
    // The label is gone locally before the refresh and stays gone after it.
    EXPECT_EQ(dr_device_get_label(device, 1, &info), AUD_ERR_NOTFOUND);
    refresh();
    EXPECT_EQ(dr_device_get_label(device, 1, &info), AUD_ERR_NOTFOUND);
    EXPECT_EQ(dr_device_get_num_labels(device), 2);
}

// Label names of 32 characters go out whole and are read back whole: by
// the label table and, on older devices, as the channel's name.
TEST_F(TxLabelRequestTest, ThirtyTwoCharacterLabelsGoOutAndComeBackWhole)
{
    const std::string added = "Label-name-of-thirty-two-chars-A";
    const std::string renamed = "Label-name-of-thirty-two-chars-B";
    ASSERT_EQ(added.size(), 32u);
    ASSERT_EQ(renamed.size(), 32u);
    dr_request *request = NULL;
    expectSent(dr_txchannel_add_label(tx(3), onComplete, &request, added.c_str(), 0), request,
               ARCP_OP_SET_TXLABELS, {0, 3, added});
    refresh();
    // The id is read back from the lookup because the device assigned it.
    uint16_t id = 0;
    EXPECT_EQ(dr_device_label_channel_by_name(device, added.c_str(), &id), tx(3));
    dr_label_info info;
    ASSERT_EQ(dr_device_get_label(device, id, &info), AUD_SUCCESS);
    EXPECT_EQ(std::string(info.name), added);
    // On older devices the channel's first label is its name, so the whole 32 characters show
    // there as well.
    EXPECT_STREQ(dr_txchannel_get_name(tx(3)), added.c_str());

    // The rename item carries the device-assigned id.
    expectSent(dr_txchannel_rename_label(tx(3), onComplete, &request, added.c_str(), renamed.c_str(), 0), request,
               ARCP_OP_TXCHANNEL_RENAME, {id, 3, renamed});
    refresh();
    ASSERT_EQ(dr_device_get_label(device, id, &info), AUD_SUCCESS);
    EXPECT_EQ(std::string(info.name), renamed);
    EXPECT_EQ(info.channel, tx(3));
    EXPECT_STREQ(dr_txchannel_get_name(tx(3)), renamed.c_str());
}

TEST_F(TxLabelRequestTest, RenameToAnotherChannelsLabelTakesIt)
{
    dr_request *request = NULL;
    // "Snare" is channel 2's label, so renaming channel 3 to it sends label 2 with channel 3 and
    // marks channel 2 for a re-query.
    aud_error result = dr_txchannel_set_name(tx(3), onComplete, &request, "Snare");
    EXPECT_TRUE(dr_txchannel_is_stale(tx(2)));
    expectSent(result, request, ARCP_OP_TXCHANNEL_RENAME, {2, 3, "Snare"});
    refresh();
    EXPECT_STREQ(dr_txchannel_get_name(tx(3)), "Snare");
    EXPECT_EQ(labelCount(tx(2)), 0);
}

TEST_F(TxLabelRequestTest, SendNameItemsAndRefusals)
{
    // The one-item requests as they go out, and what they refuse.
    struct Case {
        uint16_t opcode;
        uint16_t label;
        const char *name;
        aud_error want;
        NameItem item;
    } cases[] = {
        {ARCP_OP_SET_TXLABELS, 0, "Tom", AUD_SUCCESS, {0, 4, "Tom"}},
        {ARCP_OP_SET_TXLABELS, 3, NULL, AUD_SUCCESS, {3, 0, ""}},
        {ARCP_OP_TXCHANNEL_RENAME, 0, NULL, AUD_SUCCESS, {0, 4, ""}},
        {ARCP_OP_TXLABELS, 0, "Tom", AUD_ERR_INVALIDPARAMETER, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opcode);
        dr_request *request = NULL;
        aud_error result = dr_txchannel_send_name(tx(4), onComplete, &request, c.opcode, c.label, c.name);
        if (c.want != AUD_SUCCESS) {
            EXPECT_EQ(result, c.want);
            EXPECT_EQ(request, nullptr);
            continue;
        }
        // The device is the older one, so every accepted case is read in the list layout.
        expectSent(result, request, c.opcode, c.item);
    }
}

// ---------------------------------------------------------------------------
// Getters

class TxGetterTest : public TxNameTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        RoutingFixture::SetUp();
        // Each getter test runs on both generations.
        open(GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(Generations, TxGetterTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Typed" : "Older"; });

TEST_P(TxGetterTest, ChannelsNotInUseGiveTheFallbacks)
{
    dr_txchannel *unused = dr_txchannel_new(device);
    ASSERT_NE(unused, nullptr);
    // A new channel starts stale before any query has filled it.
    EXPECT_TRUE(dr_txchannel_is_stale(unused));
    // Even a channel not in use may not leave a label pointing at it.
    dr_label_update update = {0, 0};
    // A label pointing at the unused channel raises the count to 3; freeing the channel must drop
    // it again.
    ASSERT_EQ(dr_device_label_set(device, 5, unused, "Tmp", &update), AUD_SUCCESS);
    for (dr_txchannel *channel : {(dr_txchannel *)NULL, unused}) {
        SCOPED_TRACE(channel ? "not in use" : "NULL");
        // Calls returning aud_error tell the cases apart, INVALIDPARAMETER for NULL and
        // INVALIDSTATE for a channel not in use; the other getters return zero or NULL fallbacks
        // for both.
        aud_error state = channel ? AUD_ERR_INVALIDSTATE : AUD_ERR_INVALIDPARAMETER;
        EXPECT_EQ(dr_txchannel_get_name(channel), nullptr);
        EXPECT_EQ(dr_txchannel_get_display_group_id(channel), 0);
        EXPECT_EQ(dr_txchannel_get_display_group_name(channel), nullptr);
        EXPECT_EQ(dr_txchannel_get_flag0(channel), 0);
        EXPECT_EQ(dr_txchannel_get_flag2(channel), 0);
        EXPECT_EQ(dr_txchannel_get_formats(channel), nullptr);
        EXPECT_EQ(dr_txchannel_get_sample_rate(channel), 0u);
        EXPECT_EQ(dr_txchannel_get_num_encodings(channel), 0);
        EXPECT_EQ(dr_txchannel_get_encoding(channel, 0), 0);
        EXPECT_EQ(dr_txchannel_get_signal_reference_level(channel), 0x7FFE);
        uint8_t record[8];
        EXPECT_EQ(dr_txchannel_get_format_summary(channel, record), state);
        uint16_t count = 4;
        dr_label_info items[4];
        EXPECT_EQ(dr_txchannel_get_labels(channel, &count, items), state);
    }
    EXPECT_EQ(dr_device_get_num_labels(device), 3);
    dr_txchannel_free(unused);
    // Freeing NULL is accepted.
    dr_txchannel_free(NULL);
    dr_label_info info;
    // Freeing the channel removed label 5, bringing the count back to 2.
    EXPECT_EQ(dr_device_get_label(device, 5, &info), AUD_ERR_NOTFOUND);
    EXPECT_EQ(dr_device_get_num_labels(device), 2);
}

TEST_P(TxGetterTest, ChannelsInUse)
{
    dr_txchannel *first = tx(1);
    // Only the new records carry a display group.
    EXPECT_EQ(dr_txchannel_get_display_group_id(first), GetParam() ? 1 : 0);
    EXPECT_STREQ(dr_txchannel_get_display_group_name(first), GetParam() ? "Drums" : nullptr);
    EXPECT_EQ(dr_txchannel_get_signal_reference_level(tx(7)), -18);
    // Channel 1 has no level in the model, so it reports k_dr_no_signal_level.
    EXPECT_EQ(dr_txchannel_get_signal_reference_level(first), k_dr_no_signal_level);
    ASSERT_NE(dr_txchannel_get_formats(first), nullptr);
    EXPECT_EQ(dr_txchannel_get_sample_rate(first), 48000u);
    ASSERT_GT(dr_txchannel_get_num_encodings(first), 0);
    EXPECT_EQ(dr_txchannel_get_encoding(first, 0), 24);
    // An index equal to the count is past the end and reads as 0.
    EXPECT_EQ(dr_txchannel_get_encoding(first, dr_txchannel_get_num_encodings(first)), 0);
    uint8_t record[8];
    EXPECT_EQ(dr_txchannel_get_format_summary(first, record), AUD_SUCCESS);
    // Older devices show a channel's first label as its name; devices with
    // custom names keep labels apart.
    EXPECT_STREQ(dr_txchannel_get_name(first), GetParam() ? "01" : "Kick");
    EXPECT_STREQ(dr_txchannel_get_name(tx(3)), "03");
    // Default matching compares only the channel's default name; label matching compares the
    // channel's own labels regardless of case and ignores those of other channels.
    EXPECT_TRUE(dr_txchannel_name_matches(first, "01", k_dr_txchannel_match_default));
    EXPECT_FALSE(dr_txchannel_name_matches(first, "Kick", k_dr_txchannel_match_default));
    EXPECT_TRUE(dr_txchannel_name_matches(first, "KICK", k_dr_txchannel_match_label));
    EXPECT_FALSE(dr_txchannel_name_matches(tx(2), "Kick", k_dr_txchannel_match_label));
    if (GetParam()) {
        // No audio format set: no rate and no audio summary.
        dr_txchannel *video = tx(1, k_video);
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(dr_txchannel_get_formats(video), nullptr);
        EXPECT_EQ(dr_txchannel_get_sample_rate(video), 0u);
        EXPECT_EQ(dr_txchannel_get_format_summary(video, record), AUD_ERR_NOTSUPPORTED);
    }
}

TEST_P(TxGetterTest, FlagGettersFollowTheFlagRequests)
{
    dr_txchannel *channel = tx(2);
    EXPECT_EQ(dr_txchannel_get_flag0(channel), 0);
    // No request pointer is passed, yet a completion still arrives, and the flag reads 1 once it
    // does.
    ASSERT_EQ(dr_txchannel_request_flag0(channel, onComplete, NULL, 1), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(dr_txchannel_get_flag0(channel), 1);
    // The re-query reads the same bit back.
    refresh();
    EXPECT_EQ(dr_txchannel_get_flag0(channel), 1);
    EXPECT_EQ(dr_txchannel_get_flag2(channel), 0);
    // A local flag update with no request; the test expects flag_4 to show through
    // dr_txchannel_get_flag2.
    dr_txchannel_update_flags(channel, k_dr_txchannel_flag_4, 1);
    EXPECT_EQ(dr_txchannel_get_flag2(channel), 1);
}

TEST_P(TxGetterTest, LabelListsCountAllAndFillWhatFits)
{
    dr_label_update update = {0, 0};
    // Together with "Kick" this gives channel 1 three labels, ids 1, 4 and 6.
    ASSERT_EQ(dr_device_label_set(device, 4, tx(1), "Tom", &update), AUD_SUCCESS);
    ASSERT_EQ(dr_device_label_set(device, 6, tx(1), "Ride", &update), AUD_SUCCESS);
    struct Case {
        uint16_t room;
        bool items;
        uint16_t filled;
    } cases[] = {{2, true, 2}, {5, true, 3}, {0, true, 0}, {5, false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.room);
        dr_label_info items[5];
        // Zeroed so any slot the call did not fill has a NULL channel.
        memset(items, 0, sizeof(items));
        uint16_t count = c.room;
        ASSERT_EQ(dr_txchannel_get_labels(tx(1), &count, c.items ? items : NULL), AUD_SUCCESS);
        // count always comes back as the total of 3, whatever room was given.
        EXPECT_EQ(count, 3);
        const char *names[] = {"Kick", "Tom", "Ride"};
        const uint16_t ids[] = {1, 4, 6};
        for (uint16_t i = 0; i < 5; i++) {
            if (i < c.filled) {
                EXPECT_STREQ(items[i].name, names[i]);
                EXPECT_EQ(items[i].id, ids[i]);
                EXPECT_EQ(items[i].channel, tx(1));
            } else {
                EXPECT_EQ(items[i].channel, nullptr) << i;
            }
        }
    }
    uint16_t count = 3;
    EXPECT_EQ(dr_txchannel_list_labels(tx(3), &count, NULL), AUD_SUCCESS);
    // A channel without labels reports a count of 0.
    EXPECT_EQ(count, 0);
    // A NULL channel is refused rather than reported as empty.
    EXPECT_EQ(dr_txchannel_list_labels(NULL, &count, NULL), AUD_ERR_INVALIDPARAMETER);
}

} // namespace
