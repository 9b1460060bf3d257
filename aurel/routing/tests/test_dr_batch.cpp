// Batch requests against a scripted ARCP device: items spread over packets
// of 32, each packet sent once the previous one is answered, one callback
// at the end; batches whose items must fit one packet; transmit flow
// batches built from the caller's array; refusals that end a batch early.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arcp_flow_legacy.h"
#include "arcp_header.h"
#include "dr_batch.h"
#include "dr_device_internal.h"
#include "routing_test_device.h"

namespace {

using routing_test::Request;
using routing_test::RoutingFixture;
using routing_test::TestArcpDevice;

// Each test opens a device against a scripted ARCP peer, lets the batch code send, and answers
// packet by packet to check how items are split and when the single completion arrives.
class Batch : public RoutingFixture {
protected:
    // openActiveLocal gives a device already queried, with the rx channel count set here;
    // EXPECT_NE is used because gtest's ASSERT macros only work in functions returning void, so
    // callers assert on the null result themselves.
    dr_device *open(uint16_t rx_channels)
    {
        TestArcpDevice::Caps caps;
        caps.rx_channels = rx_channels;
        dr_device *device = openActiveLocal(fake, caps);
        EXPECT_NE(device, nullptr);
        return device;
    }

    // The next request the device sends, after letting the client run.
    std::optional<Request> next() { return receiveAfterPass(fake); }

    // The list count is a single byte, so this reads the number of items in the packet.
    static uint8_t itemCount(const Request &request) { return request.bytes[k_dgcp_list_count_offset]; }

    // The fake is bound to the arcp path under the test directory, the same path the
    // unqueried-device test passes to dr_device_open_local_unix.
    TestArcpDevice fake{dir.file("arcp")};
};

TEST_F(Batch, FortySubscriptionsGoOutAsThirtyTwoAndEightWithOneCallback)
{
    dr_device *device = open(64);
    ASSERT_NE(device, nullptr);
    // Both stale flags are cleared first so that finding them set afterwards shows the finished
    // batch set them.
    device->stale[DR_DEVICE_COMPONENT_RXCHANNELS] = 0;
    device->stale[DR_DEVICE_COMPONENT_RXFLOWS] = 0;
    std::vector<dr_batch_subscription> items(40);
    for (size_t i = 0; i < items.size(); i++) {
        // Channels 1 to 40, named Out1 to Out40, with device names alternating between two cases
        // of one name.
        items[i].rxchannel = (uint16_t)(i + 1);
        snprintf(items[i].channel_name, sizeof(items[i].channel_name), "Out%zu", i + 1);
        snprintf(items[i].device_name, sizeof(items[i].device_name), "%s", i % 2 ? "Stagebox" : "stagebox");
    }
    items[39].device_name[0] = 0;  // an unsubscribe
    dr_request *request = nullptr;
    ASSERT_EQ(dr_device_batch_subscribe(device, (unsigned)items.size(), items.data(), onComplete, &request),
              AUD_SUCCESS);

    auto first = fake.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->opcode(), ARCP_OP_RXCHANNEL_SUBSCRIBE);
    // 32 items go in the first packet, leaving 8 of the 40 for the second.
    EXPECT_EQ(itemCount(*first), 32);
    // One device name string serves every item of the packet, whatever its
    // case.
    const uint8_t *item0 = first->bytes.data() + k_dgcp_list_items_offset;
    const uint8_t *item1 = item0 + k_arcp_subscribe_item_size;
    // Bytes 4 and 5 of each item hold the device name offset; items 0 and 1 name the device in
    // different case yet point at the same string.
    EXPECT_EQ(dgcp_be16_load(item0 + 4), dgcp_be16_load(item1 + 4));
    // The second packet waits for the answer to the first.
    EXPECT_EQ(fake.receive(50), std::nullopt);  // nothing before the answer
    fake.reply(*first);

    // next() lets the client process the reply before reading, since only then is the second
    // packet sent.
    auto second = next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->opcode(), ARCP_OP_RXCHANNEL_SUBSCRIBE);
    EXPECT_EQ(itemCount(*second), 8);
    // Item 40 is the eighth in the second packet; as an unsubscribe, both of its name offsets are
    // 0.
    const uint8_t *last = second->bytes.data() + k_dgcp_list_items_offset + 7 * k_arcp_subscribe_item_size;
    EXPECT_EQ(dgcp_be16_load(last), 40);
    EXPECT_EQ(dgcp_be16_load(last + 2), 0);
    EXPECT_EQ(dgcp_be16_load(last + 4), 0);
    // No callback until the last packet is answered.
    EXPECT_TRUE(completions.empty());
    fake.reply(*second);
    ASSERT_TRUE(waitCompletions(1));
    // settle() after the wait gives any extra callback the chance to arrive, so the count of
    // exactly one is meaningful.
    settle();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_EQ(completions[0].request, request);
    EXPECT_TRUE(device->stale[DR_DEVICE_COMPONENT_RXCHANNELS]);
    EXPECT_TRUE(device->stale[DR_DEVICE_COMPONENT_RXFLOWS]);
    EXPECT_EQ(fake.receive(50), std::nullopt);
}

TEST_F(Batch, ARefusedPacketEndsTheBatch)
{
    dr_device *device = open(64);
    ASSERT_NE(device, nullptr);
    dr_batch *batch = dr_batch_new_rxchannel_rename(device);
    ASSERT_NE(batch, nullptr);
    for (uint16_t id = 1; id <= 40; id++)
        ASSERT_EQ(dr_batch_add_rxchannel_rename_id(batch, AUREL_MEDIA_KIND_AUDIO, id, "Vox"), AUD_SUCCESS);
    // 40 renames make two packets, 32 and 8.
    EXPECT_EQ(dr_batch_count_packets(batch), 2u);
    // A null callback is refused before anything is sent.
    EXPECT_EQ(dr_batch_send(batch, nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
    dr_request *request = nullptr;
    ASSERT_EQ(dr_batch_send(batch, onComplete, &request), AUD_SUCCESS);
    // Once sent the batch is busy: a second send and any further add are refused with
    // AUD_ERR_INVALIDSTATE.
    EXPECT_FALSE(dr_batch_is_idle(batch));
    EXPECT_EQ(dr_batch_send(batch, onComplete, &request), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_batch_add_rxchannel_rename_id(batch, AUREL_MEDIA_KIND_AUDIO, 1, "x"), AUD_ERR_INVALIDSTATE);
    dr_batch_free(batch);  // the request still holds it

    auto first = fake.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->opcode(), ARCP_OP_RXCHANNEL_RENAME);
    // The first packet is answered with status 0x0003; the batch completes with a failure and the
    // remaining 8 items are never sent.
    fake.reply(*first, 0x0003);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_NE(completions[0].result, AUD_SUCCESS);
    EXPECT_EQ(fake.receive(50), std::nullopt);
}

TEST_F(Batch, ItemsThatMustFitOnePacket)
{
    dr_device *device = open(16);
    ASSERT_NE(device, nullptr);
    dr_batch *batch = dr_batch_new_rxchannel_rename(device);
    ASSERT_NE(batch, nullptr);
    for (uint16_t id = 1; id <= 16; id++)
        ASSERT_EQ(dr_batch_add_rxchannel_rename_id(batch, AUREL_MEDIA_KIND_AUDIO, id, "Ch"), AUD_SUCCESS);
    // With 16 rx channels all 16 renames fit one packet, and a seventeenth, repeating id 1, is
    // refused with AUD_ERR_INVALIDDATA.
    EXPECT_EQ(dr_batch_add_rxchannel_rename_id(batch, AUREL_MEDIA_KIND_AUDIO, 1, "Ch"), AUD_ERR_INVALIDDATA);
    // Calls that do not fit the batch's kind.
    EXPECT_EQ(dr_batch_add_subscription_id(batch, AUREL_MEDIA_KIND_AUDIO, 1, "dev", "ch"), AUD_ERR_INVALIDPARAMETER);
    // A rename batch refuses subscription and flow items.
    EXPECT_EQ(dr_batch_add_rxflow_id(batch, AUREL_MEDIA_KIND_AUDIO, 1), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_batch_count_packets(batch), 1u);
    dr_batch_free(batch);

    dr_batch *subscribe = dr_batch_new_subscribe(device);
    ASSERT_NE(subscribe, nullptr);
    // A subscription needs a channel name and the audio kind.
    EXPECT_EQ(dr_batch_add_subscription_id(subscribe, AUREL_MEDIA_KIND_AUDIO, 1, "dev", ""),
              AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_batch_add_subscription_id(subscribe, AUREL_MEDIA_KIND_VIDEO, 1, "dev", "ch"),
              AUD_ERR_INVALIDPARAMETER);
    dr_batch_free(subscribe);

    // A delete batch does not grow: once its range query is full the next
    // id is refused.
    dr_batch *deletion = dr_batch_new_rxflow_delete(device);
    ASSERT_NE(deletion, nullptr);
    // Deletion takes audio flows only; a video id is refused with AUD_ERR_INVALIDDATA.
    EXPECT_EQ(dr_batch_add_rxflow_id(deletion, AUREL_MEDIA_KIND_VIDEO, 1), AUD_ERR_INVALIDDATA);
    aud_error result = AUD_SUCCESS;
    uint16_t id = 1;
    // Odd ids are added until the first failure, which ends the loop with that result kept:
    // AUD_ERR_NOBUFS, the batch still one packet.
    for (; id < 2000 && result == AUD_SUCCESS; id += 2)
        result = dr_batch_add_rxflow_id(deletion, AUREL_MEDIA_KIND_AUDIO, id);
    EXPECT_EQ(result, AUD_ERR_NOBUFS);
    EXPECT_EQ(dr_batch_count_packets(deletion), 1u);
    dr_batch_free(deletion);
    // Freeing null is accepted.
    dr_batch_free(nullptr);
}

TEST_F(Batch, SeventyTransmitFlowsGoOutAsThirtyTwoThirtyTwoAndSix)
{
    dr_device *device = open(16);
    ASSERT_NE(device, nullptr);
    // 70 two-slot flows with ids 1 to 70.
    std::vector<dr_batch_txflow> flows(70);
    for (size_t i = 0; i < flows.size(); i++) {
        flows[i].flow_id = (uint16_t)(i + 1);
        flows[i].num_slots = 2;
        flows[i].channels[0] = 1;
        flows[i].channels[1] = 2;
    }
    dr_request *request = nullptr;
    ASSERT_EQ(dr_device_batch_txflow(device, (unsigned)flows.size(), flows.data(), onComplete, &request),
              AUD_SUCCESS);
    std::vector<int> sizes;
    for (int packet = 0; packet < 3; packet++) {
        // The first packet goes out at once; each later one only after the client runs on the
        // previous reply.
        auto sent = packet ? next() : fake.receive();
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->opcode(), ARCP_OP_TXFLOW_CREATE);
        sizes.push_back(itemCount(*sent));
        // Each packet's first record starts with its flow id: 1, 33 and 65 at 32 per packet.
        const uint8_t *record = arcp_txflow_legacy_get(sent->header(), 0);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(dgcp_be16_load(record), 32 * packet + 1);
        EXPECT_TRUE(completions.empty());
        fake.reply(*sent);
    }
    // 32 + 32 + 6 = 70, each flow sent once.
    EXPECT_EQ(sizes, (std::vector<int>{32, 32, 6}));
    ASSERT_TRUE(waitCompletions(1));
    settle();
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_EQ(fake.receive(50), std::nullopt);
}

TEST_F(Batch, TransmitFlowsOfSixteenSlotsGoOutAsManyAsFitAPacket)
{
    dr_device *device = open(16);
    ASSERT_NE(device, nullptr);
    // Every flow uses all k_dr_batch_txflow_slots slots, so fewer records fit a packet than with
    // two slots.
    std::vector<dr_batch_txflow> flows(40);
    for (size_t i = 0; i < flows.size(); i++) {
        flows[i].flow_id = (uint16_t)(i + 1);
        flows[i].num_slots = k_dr_batch_txflow_slots;
        for (uint16_t slot = 0; slot < k_dr_batch_txflow_slots; slot++)
            flows[i].channels[slot] = (uint16_t)(slot + 1);
    }
    dr_request *request = nullptr;
    ASSERT_EQ(dr_device_batch_txflow(device, (unsigned)flows.size(), flows.data(), onComplete, &request),
              AUD_SUCCESS);
    // Every flow goes out once, in order, each packet within its capacity.
    uint16_t next_id = 1;
    // Packets are read until the completion arrives, with 10 as a cap against a batch that never
    // ends.
    for (int packet = 0; packet < 10 && completions.empty(); packet++) {
        auto sent = packet ? next() : fake.receive();
        if (!sent)
            break;
        ASSERT_EQ(sent->opcode(), ARCP_OP_TXFLOW_CREATE);
        // No packet exceeds the default capacity.
        EXPECT_LE(sent->bytes.size(), (size_t)k_dgcp_packet_default_capacity);
        for (uint8_t i = 0; i < itemCount(*sent); i++) {
            const uint8_t *record = arcp_txflow_legacy_get(sent->header(), i);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(dgcp_be16_load(record), next_id++);
        }
        fake.reply(*sent);
        // settle() lets the client handle the reply before the loop checks for a completion.
        settle();
    }
    // 41 shows ids 1 to 40 each went out exactly once, in order.
    EXPECT_EQ(next_id, 41);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
}

TEST_F(Batch, DeviceBatchesWaitForTheDeviceToBeActive)
{
    // Opened but not yet queried: the device is known but its channels are
    // not, so no batch can be built for it.
    dr_device *device = nullptr;
    ASSERT_EQ(dr_device_open_local_unix(devices, dir.file("arcp").c_str(), 0, &device), AUD_SUCCESS);
    track(device);
    ASSERT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVED);
    dr_request *request = nullptr;
    dr_batch_rxlabel rxlabel[1] = {{1, "Kick"}};
    dr_batch_subscription subscription[1] = {{1, "Out1", "Stagebox"}};
    dr_batch_txlabel txlabel[1] = {{0, 1, "Lead"}};
    // Even with zero items the state is checked, and each call is refused with
    // AUD_ERR_INVALIDSTATE.
    EXPECT_EQ(dr_device_batch_rxlabel(device, 0, rxlabel, onComplete, &request), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_device_batch_subscribe(device, 0, subscription, onComplete, &request), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_device_batch_txlabel(device, 1, txlabel, onComplete, &request), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_batch_new_txlabels(device), nullptr);
    // The refused calls took no request slot.
    EXPECT_EQ(devices->slots_in_use, 0u);
}

TEST_F(Batch, DeviceBatchesCheckEveryItemFirst)
{
    dr_device *device = open(16);
    ASSERT_NE(device, nullptr);
    dr_request *request = nullptr;
    struct Case {
        const char *what;
        std::function<aud_error()> call;
        aud_error result;
    };
    // The first label is valid; the second's @ has the whole batch of two refused.
    dr_batch_rxlabel labels[2] = {{1, "Kick"}, {2, "Snare@1"}};
    dr_batch_rxlabel no_channel[1] = {{0, "Kick"}};
    dr_batch_subscription bad_device[1] = {{1, "Out1", "bad@name"}};
    dr_batch_subscription no_channel_name[1] = {{1, "", "Stagebox"}};
    dr_batch_txflow empty_flow[1] = {};
    // Items are checked before anything is sent: label faults give AUD_ERR_INVALIDDATA,
    // subscription and flow faults AUD_ERR_INVALIDPARAMETER, and a missing callback
    // AUD_ERR_INVALIDSTATE, unlike the AUD_ERR_INVALIDPARAMETER that dr_batch_send returns for
    // one.
    const Case cases[] = {
        {"label with @", [&] { return dr_device_batch_rxlabel(device, 2, labels, onComplete, &request); },
         AUD_ERR_INVALIDDATA},
        {"label on channel 0", [&] { return dr_device_batch_rxlabel(device, 1, no_channel, onComplete, &request); },
         AUD_ERR_INVALIDDATA},
        {"subscription to a bad device name",
         [&] { return dr_device_batch_subscribe(device, 1, bad_device, onComplete, &request); },
         AUD_ERR_INVALIDPARAMETER},
        {"subscription without a channel name",
         [&] { return dr_device_batch_subscribe(device, 1, no_channel_name, onComplete, &request); },
         AUD_ERR_INVALIDPARAMETER},
        {"flow without id or slots",
         [&] { return dr_device_batch_txflow(device, 1, empty_flow, onComplete, &request); },
         AUD_ERR_INVALIDPARAMETER},
        {"no callback", [&] { return dr_device_batch_rxlabel(device, 1, labels, nullptr, &request); },
         AUD_ERR_INVALIDSTATE},
        {"no device", [&] { return dr_device_batch_rxlabel(nullptr, 1, labels, onComplete, &request); },
         AUD_ERR_INVALIDPARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.result);
    }
    // No packet reached the device and no request slot is held.
    EXPECT_EQ(fake.receive(50), std::nullopt);
    EXPECT_EQ(devices->slots_in_use, 0u);
}

}  // namespace
