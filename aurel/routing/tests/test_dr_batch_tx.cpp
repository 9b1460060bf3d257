// Transmit side batches against the fake ARCP device: label batches spread
// over packets of 32, channel renames in both protocol generations with the
// items they send, transmit and receive flow deletions merged into one range
// query, and the calls and items a batch refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "arcp_header.h"
#include "dr_batch.h"
#include "dr_device_internal.h"
#include "dr_rxflow_table.h"
#include "dr_txflow_table.h"
#include "fake_arcp_device.h"
#include "fake_device_fixture.h"
#include "routing_test_bytes.h"
#include "routing_test_device.h"

using namespace routing_test;
using vexa::test::ArcpDeviceModel;
using vexa::test::ArcpLabel;
using vexa::test::ArcpRequestRecord;
using vexa::test::kArcpKindAudio;

namespace {

// Capability flags for the model. The tests pair this value with the older generation: untyped
// rename and range-query opcodes, which accept audio only.
constexpr uint16_t kOldOpcodes = 0x0100;
// Capability flags that the tests pair with the current generation, which uses the typed rename
// and typed range-query opcodes.
constexpr uint16_t kNewOpcodes = 0x1100;
// A kind that these models never add channels or flows of. A rename of it is refused, while the
// current typed flow query still takes it.
constexpr uint16_t kKindVideo = 4;
// Holds the shared device setup. Its helpers prime the client's channel names, send a batch and
// wait for its single completion, and reset or read the per-component stale flags that a finished
// batch sets.
class TxBatch : public FakeDeviceFixture {
protected:
    // A device with audio transmit channels and labels.
    static ArcpDeviceModel model(uint16_t tx_channels, uint16_t labels, uint16_t capability_flags)
    {
        // Starts from the default model and empties both channel lists, so the only channels are
        // the audio transmit channels that this helper adds.
        ArcpDeviceModel model = vexa::test::defaultArcpDeviceModel();
        model.tx.clear();
        model.rx.clear();
        model.addChannels(kArcpKindAudio, tx_channels, 8);
        // Each label is value-initialised. The label tests treat channel 0 as a free label.
        model.labels.assign(labels, ArcpLabel{});
        model.capabilityFlags = capability_flags;
        return model;
    }

    // Runs the device's transmit channel query so that the client knows
    // the channels' default names.
    void queryTxChannels()
    {
        // The query may return no request. In that case there is no completion to wait for, so the
        // wait is skipped.
        dr_request *request = nullptr;
        ASSERT_EQ(dr_device_query_component(device, onComplete, &request, DR_DEVICE_COMPONENT_TXCHANNELS),
                  AUD_SUCCESS);
        if (request) {
            ASSERT_TRUE(waitCompletions(1));
            EXPECT_EQ(completions[0].result, AUD_SUCCESS);
        }
        // Dropping earlier completions and recorded packets means the test that follows counts
        // only its own batch's traffic.
        completions.clear();
        fake->clearReceived();
    }

    // Sends the batch, drops the caller's hold and waits for its one
    // completion.
    void run(dr_batch *batch, aud_error expected = AUD_SUCCESS)
    {
        dr_request *request = nullptr;
        ASSERT_EQ(dr_batch_send(batch, onComplete, &request), AUD_SUCCESS);
        // The batch is freed before its completion arrives. The send must therefore keep the batch
        // alive on its own until the request finishes.
        dr_batch_free(batch);
        ASSERT_TRUE(waitCompletions(1));
        // Settling after the first completion gives any duplicate completion time to arrive, so
        // the size check of one catches it.
        settle();
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].request, request);
        EXPECT_EQ(completions[0].result, expected);
    }

    void clearStale()
    {
        // Zeroes the stale flag of every component. A test can then see exactly which components
        // the batch marks stale.
        for (unsigned int component = 0; component < DR_DEVICE_COMPONENT_COUNT; component++)
            device->stale[component] = 0;
    }

    bool stale(unsigned int component) const { return device->stale[component] != 0; }

    // Looks the channel up in the client's model, not the fake's. A rename-by-channel call needs
    // that model object.
    dr_txchannel *tx(uint16_t number) const { return dr_model_txchannel_by_kind(device->model, kArcpKindAudio, number); }
};

// Forty label items go out as two SET_TXLABELS packets, of 32 and of 8. The caller still gets a
// single completion for the whole batch.
TEST_F(TxBatch, FortyLabelsGoOutAsThirtyTwoAndEightWithOneCallback)
{
    // There are 48 labels, so every one of the forty items can find a free label.
    openActive(model(40, 48, kNewOpcodes));
    clearStale();
    std::vector<dr_batch_txlabel> items(40);
    for (size_t i = 0; i < items.size(); i++) {
        // A label id of 0 with a channel number asks for a new label on that channel.
        items[i].txchannel = (uint16_t)(i + 1);
        snprintf(items[i].name, sizeof(items[i].name), "Lbl%zu", i + 1);
    }
    dr_request *request = nullptr;
    ASSERT_EQ(dr_device_batch_txlabel(device, (unsigned)items.size(), items.data(), onComplete, &request),
              AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    settle();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].request, request);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);

    std::vector<ArcpRequestRecord> sent = fake->received(ARCP_OP_SET_TXLABELS);
    ASSERT_EQ(sent.size(), 2u);
    // Each item decodes as {0, channel, name}. The first packet runs from channel 1 to 32 and the
    // second from 33 to 40.
    std::vector<NameItem> first = reservedNameItems(sent[0].bytes);
    std::vector<NameItem> second = reservedNameItems(sent[1].bytes);
    ASSERT_EQ(first.size(), 32u);
    ASSERT_EQ(second.size(), 8u);
    EXPECT_EQ(first[0], (NameItem{0, 1, "Lbl1"}));
    EXPECT_EQ(second[7], (NameItem{0, 40, "Lbl40"}));
    // The second packet is a request of its own, under the batch's header.
    EXPECT_NE(sent[1].seqnum, sent[0].seqnum);
    EXPECT_EQ(sent[1].version, sent[0].version);
    // Each packet's header length matches the bytes actually sent, so the second packet is not a
    // copy of the first packet's length.
    EXPECT_EQ(sent[1].length, sent[1].bytes.size());

    ArcpDeviceModel after = fake->model();
    for (uint16_t i = 0; i < 40; i++) {
        // The new labels take the free label slots in order. Label i therefore ends up on channel
        // i.
        EXPECT_EQ(after.labels[i].channel, i + 1) << "label " << i + 1;
        EXPECT_EQ(after.labels[i].name, "Lbl" + std::to_string(i + 1));
    }
    // Setting labels invalidates both the transmit channels and the labels, because a channel's
    // names depend on its labels. Receive channels stay valid.
    EXPECT_TRUE(stale(DR_DEVICE_COMPONENT_TXCHANNELS));
    EXPECT_TRUE(stale(DR_DEVICE_COMPONENT_TXLABELS));
    EXPECT_FALSE(stale(DR_DEVICE_COMPONENT_RXCHANNELS));
    // No request slot is still held after the single completion, even though the batch spanned two
    // packets.
    EXPECT_EQ(devices->slots_in_use, 0u);
}

// A label batch drops items that name neither a label nor a channel. It sends an empty name both
// when a label is being freed and when the name matches the channel's own default name.
TEST_F(TxBatch, LabelItemsFreeLabelsAndSendTheChannelsOwnNameAsNone)
{
    ArcpDeviceModel start = model(8, 8, kOldOpcodes);
    // Channel 3's default name is "Lead". Label 2 sits on channel 4 and label 5 on channel 3.
    start.tx[2].defaultName = "Lead";
    start.labels[1] = {4, "Old"};
    start.labels[4] = {3, "Spare"};
    openActive(start);
    // The client must know channel 3's default name. Only then can it recognise "LEAD" as that
    // name regardless of case.
    queryTxChannels();
    dr_batch *batch = dr_batch_new_txlabels(device);
    ASSERT_NE(batch, nullptr);
    const dr_batch_txlabel items[] = {
        {0, 1, "Kick"},    // a new label on channel 1
        {0, 0, "Ignored"}, // neither label nor channel: skipped
        {2, 0, ""},        // frees label 2
        {5, 3, "LEAD"},    // channel 3's own name: label 5 goes
    };
    // Four items are added, but only three reach the packet, because {0, 0, "Ignored"} is skipped.
    ASSERT_EQ(dr_batch_add_txlabels(batch, 4, items), AUD_SUCCESS);
    run(batch);

    std::vector<ArcpRequestRecord> sent = fake->received(ARCP_OP_SET_TXLABELS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(reservedNameItems(sent[0].bytes),
              (std::vector<NameItem>{{0, 1, "Kick"}, {2, 0, ""}, {5, 3, ""}}));
    ArcpDeviceModel after = fake->model();
    // The new label "Kick" takes label 1, which is the first free label.
    EXPECT_EQ(after.labels[0].name, "Kick");
    EXPECT_EQ(after.labels[0].channel, 1);
    EXPECT_EQ(after.labels[1].channel, 0);
    EXPECT_EQ(after.labels[4].channel, 0);
}

// Channel renames in the older (0x2013) and current (0x2438) generation.
class TxRenameBatch : public TxBatch, public ::testing::WithParamInterface<bool> {};

// Runs each rename test once per generation. The false parameter gives the older generation and
// true gives the current one.
INSTANTIATE_TEST_SUITE_P(Generations, TxRenameBatch, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Current" : "Older");
                         });

TEST_P(TxRenameBatch, ItemsCarryNumberAndNameAndResetToTheDefaultName)
{
    bool current = GetParam();
    // Channel 2 gets the default name "Snare". Channel 4 starts with the custom name "Custom".
    ArcpDeviceModel start = model(8, 8, current ? kNewOpcodes : kOldOpcodes);
    start.tx[1].defaultName = "Snare";
    start.tx[3].name = "Custom";
    openActive(start);
    queryTxChannels();
    clearStale();
    dr_batch *batch = dr_batch_new_txchannel_rename(device);
    ASSERT_NE(batch, nullptr);
    // Each case pairs one add call with the item each generation should carry, so both layouts are
    // checked against the same calls.
    struct Case {
        const char *what;
        std::function<aud_error()> add;
        NameItem older;    // {0, number, name}
        NameItem current;  // {number, kind, name}
    };
    const Case cases[] = {
        {"a new name through the channel", [&] { return dr_batch_add_txchannel_rename(batch, tx(1), "Vox"); },
         {0, 1, "Vox"}, {1, kArcpKindAudio, "Vox"}},
        {"the channel's own default name in any case",
         [&] { return dr_batch_add_txchannel_rename_id(batch, kArcpKindAudio, 2, "SNARE"); },
         {0, 2, "SNARE"}, {2, kArcpKindAudio, ""}},
        {"another channel's default name",
         [&] { return dr_batch_add_txchannel_rename_kind(batch, kArcpKindAudio, 3, "Snare"); },
         {0, 3, "Snare"}, {3, kArcpKindAudio, "Snare"}},
        {"no name", [&] { return dr_batch_add_txchannel_rename_id(batch, kArcpKindAudio, 4, ""); },
         {0, 4, ""}, {4, kArcpKindAudio, ""}},
    };
    std::vector<NameItem> expected;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.add(), AUD_SUCCESS);
        // Expected items build up in the order they were added. The packet must preserve that
        // order.
        expected.push_back(current ? c.current : c.older);
    }
    // The older opcode renames audio channels only.
    if (!current) {
        EXPECT_EQ(dr_batch_add_txchannel_rename_id(batch, kKindVideo, 1, "x"), AUD_ERR_INVALIDDATA);
    }
    run(batch);

    uint16_t opcode = current ? ARCP_OP_TXCHANNEL_RENAME_TYPED : ARCP_OP_TXCHANNEL_RENAME;
    std::vector<ArcpRequestRecord> sent = fake->received(opcode);
    ASSERT_EQ(sent.size(), 1u);
    // The current packet decodes as {number, kind, name}. The older one decodes as {0, number,
    // name}.
    EXPECT_EQ(current ? sizedNameItems(sent[0].bytes) : reservedNameItems(sent[0].bytes), expected);
    ArcpDeviceModel after = fake->model();
    EXPECT_EQ(after.tx[0].name, "Vox");
    // Channel 2 ends with no custom name in both generations. The current client sends an empty
    // name, and the older packet still carries "SNARE".
    EXPECT_EQ(after.tx[1].name, "");
    // "Snare" is only channel 2's default name, so on channel 3 it stays as a custom name.
    EXPECT_EQ(after.tx[2].name, "Snare");
    // An empty name removes channel 4's custom name "Custom".
    EXPECT_EQ(after.tx[3].name, "");
    EXPECT_TRUE(stale(DR_DEVICE_COMPONENT_TXCHANNELS));
    EXPECT_TRUE(stale(DR_DEVICE_COMPONENT_TXLABELS));
}

// Once 16 items for a 16-channel device are in, one more item for channel 1 is refused with
// INVALIDDATA. A second packet is not opened for it. This holds for both rename and label batches.
TEST_P(TxRenameBatch, TheSeventeenthItemOnASixteenChannelDeviceIsRefused)
{
    openActive(model(16, 16, GetParam() ? kNewOpcodes : kOldOpcodes));
    dr_batch *rename = dr_batch_new_txchannel_rename(device);
    dr_batch *labels = dr_batch_new_txlabels(device);
    ASSERT_NE(rename, nullptr);
    ASSERT_NE(labels, nullptr);
    for (uint16_t number = 1; number <= 16; number++) {
        dr_batch_txlabel label = {0, number, "L"};
        ASSERT_EQ(dr_batch_add_txchannel_rename_id(rename, kArcpKindAudio, number, "N"), AUD_SUCCESS);
        ASSERT_EQ(dr_batch_add_txlabels(labels, 1, &label), AUD_SUCCESS);
    }
    dr_batch_txlabel label = {0, 1, "M"};
    EXPECT_EQ(dr_batch_add_txchannel_rename_id(rename, kArcpKindAudio, 1, "M"), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(dr_batch_add_txlabels(labels, 1, &label), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(dr_batch_count_packets(rename), 1u);
    EXPECT_EQ(dr_batch_count_packets(labels), 1u);
    dr_batch_free(rename);
    dr_batch_free(labels);
}

TEST_F(TxBatch, CallsThatDoNotFitTheBatchAreRefused)
{
    openActive(model(8, 8, kNewOpcodes));
    dr_batch *rename = dr_batch_new_txchannel_rename(device);
    dr_batch *labels = dr_batch_new_txlabels(device);
    dr_batch *flows = dr_batch_new_txflow_delete(device);
    ASSERT_NE(rename, nullptr);
    ASSERT_NE(labels, nullptr);
    ASSERT_NE(flows, nullptr);
    dr_batch_txlabel label = {0, 1, "L"};
    // The name array is filled with 'x' and has no terminating NUL.
    dr_batch_txlabel unterminated = {0, 1, {}};
    memset(unterminated.name, 'x', sizeof(unterminated.name));
    struct Case {
        const char *what;
        std::function<aud_error()> call;
        aud_error result;
    };
    const Case cases[] = {
        {"labels on a rename batch", [&] { return dr_batch_add_txlabels(rename, 1, &label); }, AUD_ERR_INVALIDDATA},
        {"a flow on a rename batch", [&] { return dr_batch_add_txflow_id(rename, kArcpKindAudio, 1); },
         AUD_ERR_INVALIDPARAMETER},
        {"a receive rename on a transmit batch",
         [&] { return dr_batch_add_rxchannel_rename_id(rename, kArcpKindAudio, 1, "x"); },
         AUD_ERR_INVALIDPARAMETER},
        {"a rename on a label batch", [&] { return dr_batch_add_txchannel_rename_id(labels, kArcpKindAudio, 1, "x"); },
         AUD_ERR_INVALIDPARAMETER},
        {"a kind the device lacks", [&] { return dr_batch_add_txchannel_rename_kind(rename, kKindVideo, 1, "x"); },
         AUD_ERR_INVALIDPARAMETER},
        {"a number beyond the kind", [&] { return dr_batch_add_txchannel_rename_kind(rename, kArcpKindAudio, 9, "x"); },
         AUD_ERR_INVALIDPARAMETER},
        {"channel 0", [&] { return dr_batch_add_txchannel_rename_id(rename, kArcpKindAudio, 0, "x"); },
         AUD_ERR_INVALIDPARAMETER},
        {"no channel", [&] { return dr_batch_add_txchannel_rename(rename, nullptr, "x"); }, AUD_ERR_INVALIDPARAMETER},
        {"a label name without its end", [&] { return dr_batch_add_txlabels(labels, 1, &unterminated); },
         AUD_ERR_INVALIDPARAMETER},
        {"flow 0", [&] { return dr_batch_add_txflow_id(flows, kArcpKindAudio, 0); }, AUD_ERR_INVALIDPARAMETER},
        {"a transmit flow on a receive call", [&] { return dr_batch_add_rxflow_id(flows, kArcpKindAudio, 1); },
         AUD_ERR_INVALIDPARAMETER},
        {"no batch", [&] { return dr_batch_add_txflow_id(nullptr, kArcpKindAudio, 1); }, AUD_ERR_INVALIDPARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.result);
    }
    // Nothing refused went into a packet.
    EXPECT_EQ(dr_batch_count_packets(rename), 1u);
    // Unsent batches can be freed directly, with no completion.
    dr_batch_free(rename);
    dr_batch_free(flows);

    // Once sent, the batch takes nothing more and is not sent twice.
    ASSERT_EQ(dr_batch_add_txlabels(labels, 1, &label), AUD_SUCCESS);
    dr_request *request = nullptr;
    // Sending locks the batch. Adding to it or sending it again afterwards returns INVALIDSTATE.
    ASSERT_EQ(dr_batch_send(labels, onComplete, &request), AUD_SUCCESS);
    EXPECT_EQ(dr_batch_add_txlabels(labels, 1, &label), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_batch_send(labels, onComplete, &request), AUD_ERR_INVALIDSTATE);
    // Freeing the batch after the send only drops the caller's hold. The request still completes
    // successfully below.
    dr_batch_free(labels);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
}

// The device-level label call checks every item before it sends anything. One bad item fails the
// whole call with INVALIDPARAMETER, even after a valid item, and no packet goes out.
TEST_F(TxBatch, DeviceLabelBatchChecksEveryItemBeforeSending)
{
    openActive(model(8, 8, kOldOpcodes));
    dr_batch_txlabel unterminated = {3, 1, {}};
    memset(unterminated.name, 'x', sizeof(unterminated.name));
    struct Case {
        const char *what;
        dr_batch_txlabel item;
    };
    const Case cases[] = {
        {"a name with @", {0, 1, "a@b"}},
        {"neither a label id nor a name", {0, 1, ""}},
        {"a label id with a name the device refuses", {3, 1, "a.b"}},
        {"a channel beyond the device", {0, 9, "Far"}},
        {"a name without its end", unterminated},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The valid item comes first, so a refusal cannot come from stopping at the first item.
        const dr_batch_txlabel items[] = {{0, 2, "Fine"}, c.item};
        dr_request *request = nullptr;
        EXPECT_EQ(dr_device_batch_txlabel(device, 2, items, onComplete, &request), AUD_ERR_INVALIDPARAMETER);
    }
    dr_request *request = nullptr;
    const dr_batch_txlabel free_label = {3, 0, ""};
    // A null callback is refused with INVALIDSTATE. A null device is refused with
    // INVALIDPARAMETER.
    EXPECT_EQ(dr_device_batch_txlabel(device, 1, &free_label, nullptr, &request), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_device_batch_txlabel(nullptr, 1, &free_label, onComplete, &request), AUD_ERR_INVALIDPARAMETER);
    settle();
    // Settling first gives any stray packet time to be recorded before the count is checked.
    EXPECT_EQ(fake->count(ARCP_OP_SET_TXLABELS), 0u);
    EXPECT_EQ(devices->slots_in_use, 0u);
}

// Flow deletions in the older (range query) and current (typed range
// query) generation.
class FlowDeleteBatch : public TxBatch, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        // The base setup must run first, so that the fake device exists before the model is
        // opened.
        TxBatch::SetUp();
        ArcpDeviceModel start = model(8, 8, GetParam() ? kNewOpcodes : kOldOpcodes);
        start.kindLimits(kArcpKindAudio).txFlows = 8;
        start.kindLimits(kArcpKindAudio).rxFlows = 8;
        // Transmit flows 1, 2, 3, 5 and 7, each on slots 1 and 2. The gaps at 4 and 6 keep ids
        // from merging across them.
        for (uint16_t id : {1, 2, 3, 5, 7}) {
            vexa::test::ArcpTxFlow flow;
            flow.id = id;
            flow.slots = {1, 2};
            start.txFlows.push_back(flow);
        }
        // Two receive flows, each on the slot matching its own id.
        for (uint16_t id : {1, 2}) {
            vexa::test::ArcpRxFlow flow;
            flow.id = id;
            flow.device = "Stagebox";
            flow.slots = {{id}};
            start.rxFlows.push_back(flow);
        }
        openActive(start);
    }

    // The ranges the request names: {kind, first, last} (kind 0 for the
    // older query).
    static std::vector<arcp_typed_range> ranges(const ArcpRequestRecord &sent, bool typed)
    {
        // Reads the packet bytes as a header. The range count and the entries are decoded
        // according to the query type.
        const dgcp_header *header = (const dgcp_header *)sent.bytes.data();
        std::vector<arcp_typed_range> out;
        unsigned int count = typed ? arcp_typed_query_get_count(header) : arcp_range_query_get_count(header);
        for (unsigned int i = 0; i < count; i++) {
            arcp_typed_range typed_range = {};
            if (typed) {
                EXPECT_EQ(arcp_typed_query_get(header, i, &typed_range), AUD_SUCCESS);
            } else {
                arcp_range range = {};
                EXPECT_EQ(arcp_range_query_get(header, i, &range), AUD_SUCCESS);
                // Older ranges carry no kind, so they are reported with type 0.
                typed_range = {0, range.first, range.last};
            }
            out.push_back(typed_range);
        }
        return out;
    }
};

INSTANTIATE_TEST_SUITE_P(Generations, FlowDeleteBatch, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Current" : "Older");
                         });

TEST_P(FlowDeleteBatch, IdsMergeIntoRangesOfOneRequest)
{
    bool current = GetParam();
    clearStale();
    dr_batch *batch = dr_batch_new_txflow_delete(device);
    ASSERT_NE(batch, nullptr);
    // Ids 1, 2 and 3 merge into the range 1 to 3. Id 5 stands alone.
    for (uint16_t id : {1, 2, 3, 5})
        ASSERT_EQ(dr_batch_add_txflow_id(batch, kArcpKindAudio, id), AUD_SUCCESS);
    // The older query names audio flows only.
    EXPECT_EQ(dr_batch_add_txflow_id(batch, kKindVideo, 6), current ? AUD_SUCCESS : AUD_ERR_INVALIDDATA);
    run(batch);

    uint16_t opcode = current ? ARCP_OP_TXFLOW_DELETE_TYPED : ARCP_OP_TXFLOW_DELETE;
    std::vector<ArcpRequestRecord> sent = fake->received(opcode);
    ASSERT_EQ(sent.size(), 1u);
    std::vector<arcp_typed_range> got = ranges(sent[0], current);
    uint16_t kind = current ? kArcpKindAudio : 0;
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].type, kind);
    EXPECT_EQ(got[0].first, 1);
    EXPECT_EQ(got[0].last, 3);
    EXPECT_EQ(got[1].type, kind);
    // The lone id 5 goes out with first 0 and last 5.
    EXPECT_EQ(got[1].first, 0);
    EXPECT_EQ(got[1].last, 5);
    // In the current generation, video id 6 adds a third range. In the older generation that id
    // was refused, leaving two ranges.
    EXPECT_EQ(got.size(), current ? 3u : 2u);
    ArcpDeviceModel after = fake->model();
    ASSERT_EQ(after.txFlows.size(), 1u);
    // Only flow 7, which no item named, is left on the device.
    EXPECT_EQ(after.txFlows[0].id, 7);
    EXPECT_TRUE(stale(DR_DEVICE_COMPONENT_TXFLOWS));
}

TEST_P(FlowDeleteBatch, AFullRangeQueryRefusesTheNextIdAndDoesNotGrow)
{
    dr_batch *batch = dr_batch_new_txflow_delete(device);
    ASSERT_NE(batch, nullptr);
    aud_error result = AUD_SUCCESS;
    unsigned int added = 0;
    // Every other id: none merges, each takes a range of its own.
    for (uint32_t id = 1; id < 4000 && result == AUD_SUCCESS; id += 2) {
        result = dr_batch_add_txflow_id(batch, kArcpKindAudio, (uint16_t)id);
        added += result == AUD_SUCCESS;
    }
    // A full range query refuses with NOBUFS, after more than 32 ids. Unlike a label batch, it
    // does not spill into a second packet.
    EXPECT_EQ(result, AUD_ERR_NOBUFS);
    EXPECT_GT(added, 32u);
    EXPECT_EQ(dr_batch_count_packets(batch), 1u);
    // The refused id left the query as it was: the next one is refused too.
    EXPECT_EQ(dr_batch_add_txflow_id(batch, kArcpKindAudio, 9999), AUD_ERR_NOBUFS);
    dr_batch_free(batch);
}

TEST_P(FlowDeleteBatch, FlowHandlesNameTheirFlowWhileHeld)
{
    bool current = GetParam();
    struct Direction {
        const char *what;
        unsigned int component;
        uint16_t opcode;
        dr_batch *(*make)(dr_device *);
        std::function<aud_error(dr_flow_handle **)> second;
        aud_error (*id)(const dr_flow_handle *, uint16_t *);
        aud_error (*add)(dr_batch *, const dr_flow_handle *);
        std::function<std::vector<uint16_t>()> remaining;
    };
    // Collects the ids of the fake's flows, so the deletion can be checked against the device's
    // actual list.
    auto ids = [](const auto &flows) {
        std::vector<uint16_t> out;
        for (const auto &flow : flows)
            out.push_back(flow.id);
        return out;
    };
    const Direction directions[] = {
        {"transmit", DR_DEVICE_COMPONENT_TXFLOWS,
         current ? (uint16_t)ARCP_OP_TXFLOW_DELETE_TYPED : (uint16_t)ARCP_OP_TXFLOW_DELETE, dr_batch_new_txflow_delete,
         [&](dr_flow_handle **out) {
             // Takes the table's handle at position 1 across all kinds. The test reads the flow id
             // from the handle instead of assuming it.
             return dr_txflow_table_get_handle(dr_device_txflow_table(device), k_dr_kind_all, 1, out);
         },
         dr_txflow_get_id, dr_batch_add_txflow, [&] { return ids(fake->model().txFlows); }},
        {"receive", DR_DEVICE_COMPONENT_RXFLOWS,
         current ? (uint16_t)ARCP_OP_RXFLOW_DELETE_TYPED : (uint16_t)ARCP_OP_RXFLOW_DELETE, dr_batch_new_rxflow_delete,
         [&](dr_flow_handle **out) {
             return dr_rxflow_table_get_handle(dr_device_rxflow_table(device), k_dr_kind_all, 1, out);
         },
         dr_rxflow_get_id, dr_batch_add_rxflow, [&] { return ids(fake->model().rxFlows); }},
    };
    for (const Direction &d : directions) {
        SCOPED_TRACE(d.what);
        completions.clear();
        // The client's flow table must be filled by a query before any handle can be taken from
        // it.
        ASSERT_EQ(dr_device_query_component(device, onComplete, nullptr, d.component), AUD_SUCCESS);
        ASSERT_TRUE(waitCompletions(1));
        completions.clear();
        dr_flow_handle *second = nullptr;
        ASSERT_EQ(d.second(&second), AUD_SUCCESS);
        uint16_t id = 0;
        ASSERT_EQ(d.id(second, &id), AUD_SUCCESS);
        std::vector<uint16_t> before = d.remaining();

        dr_batch *batch = d.make(device);
        ASSERT_NE(batch, nullptr);
        // A null handle is refused with DR_ERR_INVALID_HANDLE and adds nothing to the batch.
        EXPECT_EQ(d.add(batch, nullptr), DR_ERR_INVALID_HANDLE);
        ASSERT_EQ(d.add(batch, second), AUD_SUCCESS);
        // Once released the handle names no flow, even though the pool
        // still has its cell.
        dr_flow_handle *released = second;
        ASSERT_EQ(dr_flow_handle_release(&second), AUD_SUCCESS);
        EXPECT_EQ(d.add(batch, released), DR_ERR_INVALID_HANDLE);
        run(batch);

        std::vector<ArcpRequestRecord> sent = fake->received(d.opcode);
        ASSERT_EQ(sent.size(), 1u);
        std::vector<arcp_typed_range> got = ranges(sent[0], current);
        ASSERT_EQ(got.size(), 1u);
        // The packet has a single range, and its last value is the held flow's id.
        EXPECT_EQ(got[0].last, id);
        auto deleted = std::find(before.begin(), before.end(), id);
        ASSERT_NE(deleted, before.end());
        before.erase(deleted);
        // Exactly that one flow is gone from the device, and every other flow remains.
        EXPECT_EQ(d.remaining(), before);
        // The receive direction then counts only its own packets.
        fake->clearReceived();
    }
}

}  // namespace
