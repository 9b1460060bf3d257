// Transmit channels fed from the fake ARCP device in both layouts: the
// component query with its paging on one slot, what its answers put into
// the model, the per-kind stale tracking, and answers naming channels the
// model does not have.

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>
#include <tuple>

#include "arcp_channel.h"
#include "arcp_device.h"
#include "arcp_flow_records.h"
#include "dr_device_internal.h"
#include "dr_device_kind.h"
#include "dr_txchannel.h"
#include "fake_arcp_device.h"
#include "fake_device_fixture.h"
#include "routing_test_device.h"

using namespace routing_test;

namespace {

enum : uint16_t { k_audio = 3, k_video = 4, k_audio_count = 8, k_video_count = 2 };

// Parameters: the new layout (else the old one) and the device's page size
// (0: everything in one answer).
class TxChannelFeedTest : public FakeDeviceFixture, public ::testing::WithParamInterface<std::tuple<bool, uint16_t>> {
protected:
    bool typed() const { return std::get<0>(GetParam()); }
    uint16_t pageSize() const { return std::get<1>(GetParam()); }

    // All model edits come before openActive(model), the call that starts the device from that
    // model, so every query in the tests reads them back.
    void SetUp() override
    {
        RoutingFixture::SetUp();
        vexa::test::ArcpDeviceModel model = vexa::test::defaultArcpDeviceModel();
        if (typed()) {
            // Only the new layout gets video channels; the old layout answers with audio channels
            // only, and the page count in the first test relies on that.
            model.addChannels(k_video, k_video_count, 0);
        } else {
            // Clearing the new-opcodes capability makes the device speak the old layout, so the
            // old opcode is the only one queried.
            model.capabilityFlags &= static_cast<uint16_t>(~ARCP_CAPABILITY_NEW_OPCODES);
        }
        // Model entries are zero-based, so these edits land on channel numbers 2, 5 and 7: the
        // name "Lead" on 2, flags 0x5 on 5 and level -18 on 7.
        model.tx[1].name = "Lead";
        model.tx[4].flags = 0x5;
        model.tx[6].level = -18;
        // 0 puts every channel in one answer; 1 and 3 force several answers, which must all arrive
        // on the same request.
        model.pageSize = pageSize();
        openActive(model);
    }
    // Looks up by kind and 1-based number, so tx(k_audio, 2) is the channel edited as model.tx[1].
    dr_txchannel *tx(uint16_t kind, uint16_t number) { return dr_model_txchannel_by_kind(device->model, kind, number); }
    uint16_t opcode() const { return typed() ? ARCP_OP_TXCHANNELS_TYPED : ARCP_OP_TXCHANNELS; }

    // Runs one full component query and requires exactly one completion, however many pages the
    // fake sends; completions are cleared so the next call starts from an empty list.
    void query()
    {
        dr_request *request = NULL;
        ASSERT_EQ(dr_device_query_component(device, onComplete, &request, DR_DEVICE_COMPONENT_TXCHANNELS),
                  AUD_SUCCESS);
        ASSERT_NE(request, nullptr);
        ASSERT_TRUE(waitCompletions(1));
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].result, AUD_SUCCESS);
        completions.clear();
    }

};

// Six runs: each layout with page sizes 0, 1 and 3.
INSTANTIATE_TEST_SUITE_P(LayoutsAndPages, TxChannelFeedTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values<uint16_t>(0, 1, 3)));

TEST_P(TxChannelFeedTest, QueryFillsEveryChannelAndPagesOnOneSlot)
{
    dr_device_kind *audio = dr_device_get_kind(device, k_audio);
    ASSERT_NE(audio, nullptr);
    // Before any query the whole audio kind is stale and its first stale number is 1; after the
    // query the same call reads 0, meaning none.
    EXPECT_TRUE(dr_device_kind_is_stale(audio, DR_DEVICE_COMPONENT_TXCHANNELS));
    EXPECT_EQ(dr_device_kind_first_stale(audio, DR_DEVICE_COMPONENT_TXCHANNELS), 1);
    EXPECT_TRUE(dr_txchannel_is_stale(tx(k_audio, 1)));
    EXPECT_EQ(dr_txchannel_get_device(tx(k_audio, 1)), device);

    query();

    // Old layout: only audio channels exist on the device's side.
    size_t total = typed() ? k_audio_count + k_video_count : k_audio_count;
    // Ceiling division. With the new layout and page size 3, total 10 gives (10 + 2) / 3 = 4
    // requests; the old layout's 8 channels give 3; page size 0 gives one.
    size_t pages = pageSize() ? (total + pageSize() - 1) / pageSize() : 1;
    EXPECT_EQ(fake->count(opcode()), pages);
    // The other layout's opcode must never be sent.
    EXPECT_EQ(fake->count(typed() ? ARCP_OP_TXCHANNELS : ARCP_OP_TXCHANNELS_TYPED), 0u);

    EXPECT_FALSE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_TXCHANNELS));
    EXPECT_EQ(dr_device_kind_first_stale(audio, DR_DEVICE_COMPONENT_TXCHANNELS), 0);
    for (uint16_t number = 1; number <= k_audio_count; number++) {
        SCOPED_TRACE(number);
        dr_txchannel *channel = tx(k_audio, number);
        EXPECT_FALSE(dr_txchannel_is_stale(channel));
        EXPECT_EQ(dr_txchannel_get_number(channel), number);
        EXPECT_NE(dr_txchannel_get_id(channel), 0);
        ASSERT_NE(dr_txchannel_get_default_name(channel), nullptr);
        EXPECT_STRNE(dr_txchannel_get_default_name(channel), "");
        // Only channel 5 carries the flags set as model.tx[4].
        EXPECT_EQ(channel->flags, number == 5 ? 0x5 : 0);
        // Channel 7's level -18 shows up only if the default model reports levels, so it is left
        // out here; TxLevelFeedTest covers both cases.
        if (number != 7) {
            EXPECT_EQ(channel->signal_level, k_dr_no_signal_level);
        }
        EXPECT_EQ(channel->format.kind, (uint32_t)k_audio);
        EXPECT_NE(aurel_formats_get_sample_rate(&channel->format.body.audio_set), 0u);
        // The cast reads the device-side record that starts with the channel; every queried
        // channel must have at least one encoding.
        EXPECT_NE(((dr_txchannel_device *)channel)->encodings.count, 0);
    }
    if (typed()) {
        // The custom name stays apart from the default name.
        EXPECT_STREQ(tx(k_audio, 2)->name, "Lead");
        EXPECT_EQ(tx(k_video, 2)->format.kind, (uint32_t)k_video);
        EXPECT_FALSE(dr_txchannel_is_stale(tx(k_video, 2)));
    } else {
        // The old layout names a channel by one name only.
        EXPECT_STREQ(tx(k_audio, 2)->name, "");
        EXPECT_STREQ(dr_txchannel_get_default_name(tx(k_audio, 2)), "Lead");
    }
}

TEST_P(TxChannelFeedTest, KindStaleMarksOnlyThatKindAndRequeryReportsNoChange)
{
    query();
    dr_device_kind *audio = dr_device_get_kind(device, k_audio);
    // Marking the audio kind stale must set each of its channels stale and leave the video kind
    // and its channels alone.
    dr_device_kind_mark_stale(audio, DR_DEVICE_COMPONENT_TXCHANNELS);
    EXPECT_TRUE(dr_device_kind_is_stale(audio, DR_DEVICE_COMPONENT_TXCHANNELS));
    EXPECT_EQ(dr_device_kind_first_stale(audio, DR_DEVICE_COMPONENT_TXCHANNELS), 1);
    for (uint16_t number = 1; number <= k_audio_count; number++) {
        EXPECT_TRUE(dr_txchannel_is_stale(tx(k_audio, number))) << number;
    }
    if (typed()) {
        dr_device_kind *video = dr_device_get_kind(device, k_video);
        EXPECT_FALSE(dr_device_kind_is_stale(video, DR_DEVICE_COMPONENT_TXCHANNELS));
        EXPECT_FALSE(dr_txchannel_is_stale(tx(k_video, 1)));
    }

    // Identical data: the channels are fresh again and nothing is reported.
    changes.clear();
    query();
    EXPECT_EQ(dr_device_kind_first_stale(audio, DR_DEVICE_COMPONENT_TXCHANNELS), 0);
    // Any change callback that fired during the requery must lack the transmit-channel bit.
    for (const auto &change : changes) {
        EXPECT_FALSE(change & DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_TXCHANNELS));
    }
}

// Answers crafted here: channels beyond the model take the device out of
// use rather than writing past the model's records.
class TxChannelCraftedTest : public TxChannelFeedTest {
protected:
    // Builds a request by hand and leaves it unsent, so that a crafted answer can be fed straight
    // to dr_device_handle_response. The range (1, 0) is the one the flag test shows naming every
    // channel. The length is written last, after the range has grown the packet.
    dr_request *pendingQuery(uint16_t op)
    {
        dr_request *request = NULL;
        EXPECT_EQ(dr_devices_alloc_request(devices, device, onComplete, &request), AUD_SUCCESS);
        dr_device_header_init(device, &request->packet, op);
        arcp_range_query_init(&request->packet);
        arcp_range_query_add(&request->packet, 1, 0);
        dgcp_header_set_length(dgcp_packet_header(&request->packet), dgcp_packet_get_length(&request->packet));
        return request;
    }
    // Returns a header-only answer with the given opcode; callers append a body and then call
    // finish.
    static dgcp_packet answerHead(uint16_t op)
    {
        dgcp_packet packet;
        memset(&packet, 0, sizeof(packet));
        dgcp_header_init(dgcp_packet_header(&packet), 0x2808, 1, op);
        dgcp_packet_set_length(&packet, k_dgcp_header_size);
        return packet;
    }
    // Marks success and stamps the final length, so it must run after the last item has been
    // added.
    static void finish(dgcp_packet &packet)
    {
        dgcp_header_set_status(dgcp_packet_header(&packet), DGCP_STATUS_SUCCESS);
        dgcp_header_set_length(dgcp_packet_header(&packet), dgcp_packet_get_length(&packet));
    }
    // Old-layout items with the given ids and nothing else.
    static dgcp_packet legacyAnswer(std::initializer_list<uint16_t> ids)
    {
        dgcp_packet packet = answerHead(ARCP_OP_TXCHANNELS);
        dgcp_packet_init_list(&packet);
        for (uint16_t id : ids) {
            auto *item = static_cast<uint8_t *>(dgcp_packet_add_list_item(&packet, k_arcp_txchannel_item_size));
            dgcp_be16_store(item, id);
        }
        finish(packet);
        return packet;
    }
    // New-layout records {kind, number}.
    static dgcp_packet typedAnswer(std::initializer_list<std::pair<uint16_t, uint16_t>> records)
    {
        dgcp_packet packet = answerHead(ARCP_OP_TXCHANNELS_TYPED);
        // The record count is given up front as 8 bits, which bounds these answers to 255 records.
        dgcp_packet_init_offset_list(&packet, static_cast<uint8_t>(records.size()));
        uint16_t id = 1;
        for (const auto &record : records) {
            arcp_record_desc desc{};
            // Ids run 1, 2, and so on in record order; the cases differ by kind and number, not by
            // id.
            desc.id = id++;
            desc.kind = record.first;
            desc.number = record.second;
            desc.default_name = "Crafted";
            EXPECT_EQ(arcp_record_head_write(&packet, &desc, NULL, NULL), AUD_SUCCESS);
        }
        finish(packet);
        return packet;
    }
};

// Runs once, in the new layout with single answers, so the model also has the two video channels
// that the crafted cases refer to.
INSTANTIATE_TEST_SUITE_P(Once, TxChannelCraftedTest, ::testing::Values(std::make_tuple(true, uint16_t(0))));

TEST_P(TxChannelCraftedTest, ChannelsBeyondTheModelFailTheDevice)
{
    // Id 9 is one past the eight audio channels, video number 3 is one past two, kind 5 has no
    // channels and kind 9 lies outside the model. The last case puts a valid record first, so a
    // single bad record must fail the whole answer.
    struct Case {
        const char *what;
        uint16_t op;
        dgcp_packet answer;
    } cases[] = {
        {"old layout, id past the audio channels", ARCP_OP_TXCHANNELS, legacyAnswer({1, k_audio_count + 1})},
        {"old layout, id 0", ARCP_OP_TXCHANNELS, legacyAnswer({0})},
        {"new layout, number past the kind", ARCP_OP_TXCHANNELS_TYPED, typedAnswer({{k_video, k_video_count + 1}})},
        {"new layout, kind without channels", ARCP_OP_TXCHANNELS_TYPED, typedAnswer({{5, 1}})},
        {"new layout, kind outside the model", ARCP_OP_TXCHANNELS_TYPED, typedAnswer({{k_audio, 1}, {9, 1}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case leaves the device in ERROR, so it is put back to ACTIVE first.
        dr_device_set_state(device, DR_DEVICE_STATE_ACTIVE, AUD_SUCCESS, NULL);
        completions.clear();
        dr_request *request = pendingQuery(c.op);
        // The answer never goes through the fake: the device handles it as the reply to the
        // pending request.
        dr_device_handle_response(device, request, dgcp_packet_const_header(&c.answer));
        ASSERT_EQ(completions.size(), 1u);
        // Every bad case must complete the request exactly once, with the capabilities-changed
        // error, and leave the same error message.
        EXPECT_EQ(completions[0].result, DR_ERR_CAPABILITIES_CHANGED);
        EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ERROR);
        EXPECT_STREQ(dr_device_get_error_message(device), "TxChannelQuery: invalid ID");
    }
}

TEST_P(TxChannelCraftedTest, ShortRecordReadsWithoutDefaultNameOrDisplayGroup)
{
    // A normal query runs first, so channel 1 has a default name that the short record must then
    // remove.
    query();
    dgcp_packet packet = answerHead(ARCP_OP_TXCHANNELS_TYPED);
    dgcp_packet_init_offset_list(&packet, 1);
    arcp_record_desc desc{};
    desc.id = 1;
    desc.kind = k_audio;
    desc.number = 1;
    desc.default_name = "Ignored";
    desc.value36 = 7;
    ASSERT_EQ(arcp_record_head_write(&packet, &desc, NULL, NULL), AUD_SUCCESS);
    // Cut the head to 30 bytes: the default name and display group are gone.
    uint8_t *head = const_cast<uint8_t *>(arcp_object_get(dgcp_packet_const_header(&packet), 0));
    ASSERT_NE(head, nullptr);
    // The first byte of the head gives its length in block units. Only that byte changes, so the
    // cut fields' bytes stay in the packet but fall outside the record.
    head[0] = 30 / k_dgcp_block_unit;
    finish(packet);
    dr_request *request = pendingQuery(ARCP_OP_TXCHANNELS_TYPED);
    dr_device_handle_response(device, request, dgcp_packet_const_header(&packet));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    // After the short record, channel 1 has no default name at all, and its display group reads 0.
    EXPECT_EQ(dr_txchannel_get_default_name(tx(k_audio, 1)), nullptr);
    EXPECT_EQ(tx(k_audio, 1)->display_group, 0);
}

} // namespace

namespace {

// A device that reports signal reference levels: the channel query goes on
// to the level query on the same slot and completes once.
class TxLevelFeedTest : public FakeDeviceFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        RoutingFixture::SetUp();
        vexa::test::ArcpDeviceModel model = vexa::test::defaultArcpDeviceModel();
        // With the parameter set, the capability flag makes the device report levels; channel 7
        // (model.tx[6]) carries -18 either way.
        if (GetParam()) {
            model.capabilityFlags |= ARCP_CAPABILITY_TX_SIGNAL_LEVELS;
        }
        model.tx[6].level = -18;
        openActive(model);
    }
    dr_txchannel *tx(uint16_t number) { return dr_model_txchannel_by_kind(device->model, k_audio, number); }
};

INSTANTIATE_TEST_SUITE_P(WithAndWithoutLevels, TxLevelFeedTest, ::testing::Bool());

// One completion in both cases: when levels are reported, the level query runs on the same request
// before that request completes.
TEST_P(TxLevelFeedTest, LevelQueryFollowsOnlyWhenTheDeviceReportsLevels)
{
    dr_request *request = NULL;
    ASSERT_EQ(dr_device_query_component(device, onComplete, &request, DR_DEVICE_COMPONENT_TXCHANNELS), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    // Exactly one level request when levels are supported; channel 7 then reads -18. Channel 1
    // never got a level and keeps k_dr_no_signal_level.
    EXPECT_EQ(fake->count(ARCP_OP_TX_SIGNAL_LEVELS), GetParam() ? 1u : 0u);
    EXPECT_EQ(tx(7)->signal_level, GetParam() ? -18 : (int16_t)k_dr_no_signal_level);
    EXPECT_EQ(tx(1)->signal_level, (int16_t)k_dr_no_signal_level);
    EXPECT_FALSE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_TXCHANNELS));
}

// Each flag answer is an empty success header, so the change comes from the range in the request:
// (0, n) names channel n alone and (1, 0) names every channel. Ids are positions in the model
// across both kinds, 1 to 10 here.
TEST_P(TxChannelCraftedTest, FlagAnswersApplyTheRequestRangesClampedToTheChannels)
{
    query();
    const uint16_t all = k_audio_count + k_video_count;
    struct Case {
        const char *what;
        uint16_t op;
        uint16_t first, last;
        uint16_t id;       // channel looked at
        uint16_t before;   // its flags before
        uint16_t after;    // and after
    } cases[] = {
        {"set flag 2 on one channel", ARCP_OP_TXCHANNEL_FLAG2_SET, 0, 3, 3, 0, 0x2},
        {"set flag 4 on every channel", ARCP_OP_TXCHANNEL_FLAG4_SET, 1, 0, all, 0, 0x4},
        {"clear flag 4 keeps flag 1", ARCP_OP_TXCHANNEL_FLAG4_CLEAR, 0, 5, 5, 0x5, 0x1},
        {"clear flag 2 on one channel", ARCP_OP_TXCHANNEL_FLAG2_CLEAR, 0, 3, 3, 0x2, 0},
        // A single id beyond the channels names none of them.
        {"id beyond the channels", ARCP_OP_TXCHANNEL_FLAG2_SET, 0, 40, 3, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Ids are 1-based and model indices 0-based; the flags are preset so that a clear has bits
        // to remove.
        dr_txchannel *channel = dr_model_txchannel_at(device->model, c.id - 1);
        channel->flags = c.before;
        completions.clear();
        dr_request *request = NULL;
        ASSERT_EQ(dr_devices_alloc_request(devices, device, onComplete, &request), AUD_SUCCESS);
        dr_device_header_init(device, &request->packet, c.op);
        arcp_range_query_init(&request->packet);
        arcp_range_query_add(&request->packet, c.first, c.last);
        dgcp_header_set_length(dgcp_packet_header(&request->packet), dgcp_packet_get_length(&request->packet));
        dgcp_packet answer = answerHead(c.op);
        finish(answer);
        dr_device_handle_response(device, request, dgcp_packet_const_header(&answer));
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].result, AUD_SUCCESS);
        EXPECT_EQ(channel->flags, c.after);
    }
}

// Level items are three big-endian words {first, last, level}. {2, 3} covers channels 2 and 3, and
// {9, 40} is clamped to 9 and 10. {0, 50} names only channel 50, which does not exist, so no
// channel takes level 7.
TEST_P(TxChannelCraftedTest, LevelItemsAreClampedToTheChannels)
{
    query();
    dgcp_packet answer = answerHead(ARCP_OP_TX_SIGNAL_LEVELS);
    dgcp_packet_init_list(&answer);
    // Negative levels are stored as their 16-bit two's-complement words.
    const uint16_t items[][3] = {{2, 3, (uint16_t)-12}, {9, 40, (uint16_t)-6}, {0, 50, 7}};
    for (const auto &values : items) {
        auto *item = static_cast<uint8_t *>(dgcp_packet_add_list_item(&answer, k_arcp_level_item_size));
        ASSERT_NE(item, nullptr);
        for (int i = 0; i < 3; i++)
            dgcp_be16_store(item + 2 * i, values[i]);
    }
    finish(answer);
    dr_request *request = pendingQuery(ARCP_OP_TX_SIGNAL_LEVELS);
    dr_device_handle_response(device, request, dgcp_packet_const_header(&answer));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    const uint16_t all = k_audio_count + k_video_count;
    for (uint16_t id = 1; id <= all; id++) {
        // Every channel outside the two applied ranges keeps k_dr_no_signal_level.
        int16_t want = (id == 2 || id == 3) ? -12 : id >= 9 ? -6 : (int16_t)k_dr_no_signal_level;
        EXPECT_EQ(dr_model_txchannel_at(device->model, id - 1)->signal_level, want) << id;
    }
}

} // namespace

namespace {

using TxChannelRequestTest = TxChannelFeedTest;

// Both layouts, with single-answer queries only.
INSTANTIATE_TEST_SUITE_P(BothLayouts, TxChannelRequestTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values<uint16_t>(0)));

// Each request must mark its channel and the component stale as soon as it is made, then complete
// after the fake answers; the fake keeps what it received, so the opcode and body can be checked.
TEST_P(TxChannelRequestTest, RequestsSendTheChannelAndMarkItStale)
{
    query();
    struct Case {
        const char *what;
        std::function<aud_error(dr_txchannel *, dr_request **)> call;
        uint16_t opcode;
        std::vector<uint8_t> body;  // the bytes after the header
    } cases[] = {
        {"flag 0 on", [this](dr_txchannel *c, dr_request **r) { return dr_txchannel_request_flag0(c, onComplete, r, 1); },
         ARCP_OP_TXCHANNEL_FLAG2_SET, {}},
        {"flag 0 off", [this](dr_txchannel *c, dr_request **r) { return dr_txchannel_request_flag0(c, onComplete, r, 0); },
         ARCP_OP_TXCHANNEL_FLAG2_CLEAR, {}},
        {"flag 2 on", [this](dr_txchannel *c, dr_request **r) { return dr_txchannel_request_flag2(c, onComplete, r, 1); },
         ARCP_OP_TXCHANNEL_REQUEST_2031, {}},
        {"flag 2 off", [this](dr_txchannel *c, dr_request **r) { return dr_txchannel_request_flag2(c, onComplete, r, 0); },
         ARCP_OP_TXCHANNEL_REQUEST_2030, {}},
        {"level", [this](dr_txchannel *c, dr_request **r) {
             // Level -20 on channel 3 encodes as 00 00 for the leading word, 00 03 for the number
             // and FF EC for -20 in 16-bit two's complement.
             return dr_txchannel_set_signal_reference_level(c, onComplete, r, -20);
         }, ARCP_OP_SET_TX_SIGNAL_LEVELS, {0x00, 0x00, 0x00, 0x03, 0xFF, 0xEC}},
    };
    dr_txchannel *channel = tx(k_audio, 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        completions.clear();
        fake->clearReceived();
        // The stale markers are cleared before each call, so the checks below see only what that
        // call set.
        dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_TXCHANNELS);
        ((dr_txchannel_device *)channel)->stale = 0;
        dr_request *request = NULL;
        ASSERT_EQ(c.call(channel, &request), AUD_SUCCESS);
        EXPECT_NE(request, nullptr);
        EXPECT_TRUE(dr_txchannel_is_stale(channel));
        EXPECT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_TXCHANNELS));
        ASSERT_TRUE(waitCompletions(1));
        EXPECT_EQ(completions[0].result, AUD_SUCCESS);
        // One message per case, carrying the opcode the case expects.
        auto received = fake->received(c.opcode);
        ASSERT_EQ(received.size(), 1u);
        const std::vector<uint8_t> &bytes = received[0].bytes;
        // The flag cases have no body to compare; only the level request carries a list item.
        if (!c.body.empty()) {
            // The one list item {0, number, level}.
            ASSERT_GE(bytes.size(), k_dgcp_list_items_offset + c.body.size());
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + k_dgcp_list_items_offset,
                                           bytes.begin() + k_dgcp_list_items_offset + c.body.size()),
                      c.body);
        }
    }
    // The device's answer to flag 0 on/off set and cleared flag bit 1.
    EXPECT_EQ(channel->flags & k_dr_txchannel_flag_2, 0);
}

TEST_P(TxChannelRequestTest, RequestsOnNoChannelOrOneNotInUseSendNothing)
{
    query();
    fake->clearReceived();
    // A zeroed channel record that points at the device but is not in its model.
    dr_txchannel_device unused;
    memset(&unused, 0, sizeof(unused));
    unused.device = device;
    for (dr_txchannel *channel : {(dr_txchannel *)NULL, &unused.model}) {
        // A null channel is a bad parameter, and a channel outside the model is in the wrong
        // state. Either way no request is made, nothing reaches the fake and the stale flag stays
        // clear.
        aud_error want = channel ? AUD_ERR_INVALIDSTATE : AUD_ERR_INVALIDPARAMETER;
        dr_request *request = NULL;
        EXPECT_EQ(dr_txchannel_request_flag0(channel, onComplete, &request, 1), want);
        EXPECT_EQ(dr_txchannel_request_flag2(channel, onComplete, &request, 1), want);
        EXPECT_EQ(dr_txchannel_set_signal_reference_level(channel, onComplete, &request, 0), want);
        EXPECT_EQ(request, nullptr);
    }
    EXPECT_EQ(fake->total(), 0u);
    EXPECT_FALSE(unused.stale);
}

} // namespace
