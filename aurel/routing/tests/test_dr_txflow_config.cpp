// Transmit flow configuration against the fake ARCP device in both protocol
// generations: creation limits, setters and the gates of a copied
// configuration, slot moves, the bytes a commit sends (address count,
// default multicast port, flags, format), and the flow the device reports
// back once the commit is done; deleting flows one by one and all at once.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <string>
#include <vector>

#include "arcp_channel.h"
#include "arcp_device.h"
#include "arcp_flow_legacy.h"
#include "arcp_flow_records.h"
#include "arcp_header.h"
#include "arcp_rxflow_record.h"
#include "dr_device_internal.h"
#include "dr_device_kind.h"
#include "dr_txchannel.h"
#include "dr_txflow_config.h"
#include "dr_txflow_table.h"
#include "fake_device_fixture.h"

namespace {

using routing_test::FakeDeviceFixture;

// Flows 1 and 2 are built into the fake in SetUp, and 3 is the number new configurations take.
// Creation refuses more than k_slots slots.
enum : uint16_t {
    k_audio = 3,
    k_video = 4,
    k_slots = 8,
    k_fixed_flow = 1,
    k_plain_flow = 2,
    k_new_flow = 3,
};

// Takes a host-order address and converts it to network order; the port is passed through as
// given.
aud_sockaddr inet(uint32_t host, uint16_t port)
{
    aud_sockaddr address;
    aud_sockaddr_set_inet(&address, htonl(host), port);
    return address;
}

// What a commit request carried, read back with the record readers.
struct Sent {
    // Filled by commit from the create requests the fake received. Slots and addresses are decoded
    // into these fixed arrays, and format only from the older record.
    dr_txflow_desc desc{};
    uint16_t slots[k_arcp_slot_list_max] = {};
    arcp_sockaddr addresses[k_arcp_flow_max_addresses] = {};
    aurel_audio_format format{};
    std::string name;
};

class TxFlowConfig : public FakeDeviceFixture, public ::testing::WithParamInterface<bool> {
protected:
    bool typed() const { return GetParam(); }

    void SetUp() override
    {
        RoutingFixture::SetUp();
        vexa::test::ArcpDeviceModel model = vexa::test::defaultArcpDeviceModel();
        // Two interfaces on the audio kind give each new configuration two address entries.
        model.kindLimits(k_audio).interfaces = 2;
        vexa::test::ArcpTxFlow fixed;
        fixed.id = k_fixed_flow;
        fixed.name = "Fixed";
        // The fixed flow is the one that can be neither copied into a configuration nor deleted.
        fixed.flags = DR_TXFLOW_FLAG_FIXED;
        fixed.slots = {1, 2};
        vexa::test::ArcpTxFlow plain;
        plain.id = k_plain_flow;
        plain.name = "Plain";
        plain.flags = DR_TXFLOW_FLAG1;
        // Slot value 0 leaves the middle slot empty, so a copy reads channel 3, nothing, then
        // channel 4.
        plain.slots = {3, 0, 4};
        model.txFlows = {fixed, plain};
        if (typed()) {
            model.addChannels(k_video, 2, 0);
            // Video limits matter only in the current generation, the only one with video
            // channels.
            model.kindLimits(k_video).txFlows = 1;
            model.kindLimits(k_video).txFlowSlots = 2;
        } else {
            model.capabilityFlags &= static_cast<uint16_t>(~ARCP_CAPABILITY_NEW_OPCODES);
        }
        openActive(model);
        ASSERT_NE(device, nullptr);
        audio = dr_device_get_kind(device, k_audio);
        // The flows are read once here so that flow() can find flows 1 and 2.
        refresh();
    }

    // Reads the device's transmit flows again.
    void refresh()
    {
        // Marking the component stale first makes the query actually ask the device. Completions
        // and received records are then cleared, so each test sees only its own traffic.
        dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TXFLOWS, 0);
        ASSERT_EQ(dr_device_query_component(device, onComplete, nullptr, DR_DEVICE_COMPONENT_TXFLOWS), AUD_SUCCESS);
        ASSERT_TRUE(waitCompletions(1));
        ASSERT_EQ(completions.back().result, AUD_SUCCESS);
        completions.clear();
        fake->clearReceived();
    }

    dr_txchannel *tx(uint16_t number, uint16_t kind = k_audio)
    {
        return dr_model_txchannel_by_kind(device->model, kind, number);
    }

    // Returns null on failure after the EXPECT records the error, so callers assert on the result.
    dr_txflow_config *make(uint16_t number, uint16_t slots)
    {
        dr_txflow_config *config = nullptr;
        EXPECT_EQ(dr_txflow_config_new(audio, number, slots, &config), AUD_SUCCESS);
        return config;
    }

    // Each handle returned here must be released by the test.
    dr_flow_handle *flow(uint16_t number)
    {
        dr_flow_handle *handle = nullptr;
        EXPECT_EQ(dr_device_kind_txflow_by_number(audio, number, &handle), AUD_SUCCESS);
        return handle;
    }

    // Commits and waits for the request to complete (the device's flows
    // read again); the record the device received.
    Sent commit(dr_txflow_config *config)
    {
        // Decodes every create request with the reader of the current generation; if several were
        // sent, the last one fills sent.
        Sent sent;
        dr_request *request = nullptr;
        aud_error result = dr_txflow_config_commit(config, onComplete, &request);
        EXPECT_EQ(result, AUD_SUCCESS);
        if (result != AUD_SUCCESS)
            return sent;
        EXPECT_NE(request, nullptr);
        EXPECT_TRUE(waitCompletions(1));
        if (!completions.empty()) {
            EXPECT_EQ(completions.back().result, AUD_SUCCESS);
        }
        completions.clear();
        uint16_t opcode = typed() ? ARCP_OP_TXFLOW_CREATE_TYPED : ARCP_OP_TXFLOW_CREATE;
        for (const vexa::test::ArcpRequestRecord &record : fake->received()) {
            if (record.opcode != opcode)
                continue;
            const dgcp_header *header = (const dgcp_header *)record.bytes.data();
            // The counts passed with the arrays cap how many slots and addresses the reader may
            // write.
            arcp_txflow_arrays arrays = {k_arcp_slot_list_max, sent.slots, k_arcp_flow_max_addresses,
                                         sent.addresses};
            if (typed()) {
                EXPECT_EQ(arcp_txflow_record_read(header, arcp_object_get(header, 0), &sent.desc, &arrays),
                          AUD_SUCCESS);
            } else {
                // The older record is found through the legacy helper, and its audio format is
                // read from 4 bytes in.
                const uint8_t *at = arcp_txflow_legacy_get(header, 0);
                EXPECT_NE(at, nullptr);
                EXPECT_EQ(arcp_txflow_legacy_read(header, at, &sent.desc, &arrays), AUD_SUCCESS);
                arcp_audio_format_record_read(at + 4, &sent.format);
            }
            // desc.name may be null, in which case the name falls back to an empty string.
            sent.name = sent.desc.name ? sent.desc.name : "";
        }
        fake->clearReceived();
        return sent;
    }

    // The audio kind, set in SetUp and used for every configuration and every flow lookup.
    const dr_device_kind *audio = nullptr;
};

TEST_P(TxFlowConfig, CreationChecksTheContextAndTheSlotCount)
{
    dr_txflow_config *config = nullptr;
    // A null kind, zero slots and one slot past k_slots are each refused and leave config null.
    EXPECT_EQ(dr_txflow_config_new(nullptr, k_new_flow, 2, &config), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_txflow_config_new(audio, k_new_flow, 0, &config), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_txflow_config_new(audio, k_new_flow, k_slots + 1, &config), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(config, nullptr);

    config = make(k_new_flow, k_slots);
    ASSERT_NE(config, nullptr);
    // A new configuration holds its flow inline: flow points at embedded, with the number and kind
    // asked for, FLAG1 set by default and one address entry per audio interface.
    EXPECT_EQ(config->handle_type, (uint32_t)DR_TXFLOW_CONFIG_NEW);
    EXPECT_EQ(config->flow, &config->embedded);
    EXPECT_EQ(config->embedded.head.number, k_new_flow);
    EXPECT_EQ(config->embedded.head.kind, k_audio);
    EXPECT_EQ(config->embedded.flags, (uint32_t)DR_TXFLOW_FLAG1);
    EXPECT_EQ(config->embedded.num_addresses, 2);
    EXPECT_EQ(dr_txflow_config_get_slot_count(config), k_slots);
    // Slot indices run from 0 to count - 1, so k_slots itself gives null.
    EXPECT_EQ(dr_txflow_config_get_slot(config, k_slots), nullptr);
    dr_txflow_config_free(config);
    // Freeing null is allowed.
    dr_txflow_config_free(nullptr);

    // A device that is not ACTIVE has no slots to give.
    device->state = DR_DEVICE_STATE_QUERYING;
    EXPECT_EQ(dr_txflow_config_new(audio, k_new_flow, 1, &config), AUD_ERR_INVALIDPARAMETER);
    device->state = DR_DEVICE_STATE_ACTIVE;

    // The audio-transport constructor takes the device rather than a kind and selects RTP.
    ASSERT_EQ(dr_txflow_config_new_audio_transport(device, k_new_flow, 1, &config), AUD_SUCCESS);
    EXPECT_EQ(config->embedded.transport.kind, k_dr_transport_rtp);
    dr_txflow_config_free(config);
}

TEST_P(TxFlowConfig, SlotsMoveTheirChannel)
{
    dr_txflow_config *config = make(k_new_flow, 4);
    ASSERT_NE(config, nullptr);
    // set_slot moves a channel: placing channel 5 in slot 2 empties slot 0, and placing it again
    // where it already is keeps it there.
    ASSERT_EQ(dr_txflow_config_set_slot(config, tx(5), 0), AUD_SUCCESS);
    ASSERT_EQ(dr_txflow_config_set_slot(config, tx(5), 2), AUD_SUCCESS);
    EXPECT_EQ(dr_txflow_config_get_slot(config, 0), nullptr);
    EXPECT_EQ(dr_txflow_config_get_slot(config, 2), tx(5));
    ASSERT_EQ(dr_txflow_config_set_slot(config, tx(5), 2), AUD_SUCCESS);
    EXPECT_EQ(dr_txflow_config_get_slot(config, 2), tx(5));

    // put_slot stores the same channel twice; removing it empties both.
    ASSERT_EQ(dr_txflow_config_put_slot(config, 3, tx(5)), AUD_SUCCESS);
    EXPECT_EQ(dr_txflow_config_get_slot(config, 3), tx(5));
    // remove_channel clears every slot holding the channel.
    ASSERT_EQ(dr_txflow_config_remove_channel(config, tx(5)), AUD_SUCCESS);
    EXPECT_EQ(dr_txflow_config_get_slot(config, 2), nullptr);
    EXPECT_EQ(dr_txflow_config_get_slot(config, 3), nullptr);
    ASSERT_EQ(dr_txflow_config_put_slot(config, 1, tx(6)), AUD_SUCCESS);
    // A null channel passed to put_slot empties the slot.
    ASSERT_EQ(dr_txflow_config_put_slot(config, 1, nullptr), AUD_SUCCESS);
    EXPECT_EQ(dr_txflow_config_get_slot(config, 1), nullptr);

    // A channel of another device, and one of another kind.
    dr_txchannel_device stranger{};
    stranger.model.head.kind = k_audio;
    stranger.model.head.number = 1;
    struct Case {
        const char *what;
        dr_txchannel *channel;
        uint16_t slot;
        aud_error result;
    };
    std::vector<Case> cases = {
        {"no channel", nullptr, 0, AUD_ERR_INVALIDPARAMETER},
        {"slot beyond the count", tx(1), 4, AUD_ERR_INVALIDPARAMETER},
        {"other device", &stranger.model, 0, AUD_ERR_INVALIDDATA},
    };
    // Only the current generation has video channels to try.
    if (typed())
        cases.push_back({"other kind", tx(1, k_video), 0, AUD_ERR_INVALIDDATA});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dr_txflow_config_set_slot(config, c.channel, c.slot), c.result);
        // put_slot is checked only for non-null channels, since null there clears a slot instead.
        if (c.channel) {
            EXPECT_EQ(dr_txflow_config_put_slot(config, c.slot, c.channel), c.result);
        }
    }
    // The failed calls must leave all four slots empty.
    EXPECT_EQ(dr_txflow_config_remove_channel(config, nullptr), AUD_ERR_INVALIDPARAMETER);
    for (uint16_t s = 0; s < 4; s++)
        EXPECT_EQ(dr_txflow_config_get_slot(config, s), nullptr);
    dr_txflow_config_free(config);
}

TEST_P(TxFlowConfig, SettersAndTheGatesOfACopiedConfiguration)
{
    dr_txflow_config *config = make(k_new_flow, 2);
    ASSERT_NE(config, nullptr);
    // A name containing '=' is refused; a null name sets it to an empty string.
    EXPECT_EQ(dr_txflow_config_set_name(config, "Bus=1"), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_txflow_config_set_name(config, "Bus-1"), AUD_SUCCESS);
    EXPECT_STREQ(config->embedded.name, "Bus-1");
    EXPECT_EQ(dr_txflow_config_set_name(config, nullptr), AUD_SUCCESS);
    EXPECT_STREQ(config->embedded.name, "");
    // Latency is stored in nanoseconds: 1000 us becomes 1,000,000 ns.
    EXPECT_EQ(dr_txflow_config_set_latency_us(config, 1000), AUD_SUCCESS);
    EXPECT_EQ(config->embedded.latency_ns, 1000000u);
    aud_sockaddr group = inet(0xEF000001u, 0);
    // Index 2 is past the two address entries. Transport 3 is refused, while 0 maps to stored kind
    // 1.
    EXPECT_EQ(dr_txflow_config_set_address(config, 2, &group), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_txflow_config_set_transport(config, 3), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_txflow_config_set_transport(config, 0), AUD_SUCCESS);
    EXPECT_EQ(config->embedded.transport.kind, 1);
    // flag4_clear works inverted. Passing 0 sets FLAG4, giving FLAG1 | FLAG4; then clearing FLAG1
    // and passing 1 leaves no flags.
    EXPECT_EQ(dr_txflow_config_set_flag4_clear(config, 0), AUD_SUCCESS);
    EXPECT_EQ(config->embedded.flags, (uint32_t)(DR_TXFLOW_FLAG1 | DR_TXFLOW_FLAG4));
    EXPECT_EQ(dr_txflow_config_set_flag1(config, 0), AUD_SUCCESS);
    EXPECT_EQ(dr_txflow_config_set_flag4_clear(config, 1), AUD_SUCCESS);
    EXPECT_EQ(config->embedded.flags, 0u);
    dr_txflow_config_free(config);

    // Copied from the device's plain flow: its number and slots, and the
    // flag and transport setters closed.
    dr_flow_handle *plain = flow(k_plain_flow);
    ASSERT_EQ(dr_txflow_config_from_flow(plain, &config), AUD_SUCCESS);
    EXPECT_EQ(config->handle_type, (uint32_t)DR_TXFLOW_CONFIG_COPIED);
    EXPECT_EQ(config->embedded.head.number, k_plain_flow);
    ASSERT_EQ(dr_txflow_config_get_slot_count(config), 3);
    EXPECT_EQ(dr_txflow_config_get_slot(config, 0), tx(3));
    EXPECT_EQ(dr_txflow_config_get_slot(config, 1), nullptr);
    EXPECT_EQ(dr_txflow_config_get_slot(config, 2), tx(4));
    // A copy keeps the device flow's number and slots and locks the flag and transport setters,
    // but the name may still change.
    EXPECT_EQ(dr_txflow_config_set_flag1(config, 1), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_txflow_config_set_flag4_clear(config, 1), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_txflow_config_set_transport(config, 1), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_txflow_config_set_name(config, "Still-fine"), AUD_SUCCESS);
    dr_txflow_config_free(config);

    // Flows that cannot be copied.
    dr_flow_handle *fixed = flow(k_fixed_flow);
    // Copying is refused for the fixed flow and for a flow whose transport is RTP. The transport
    // is put back to 1 afterwards, so the plain flow can be used again.
    EXPECT_EQ(dr_txflow_config_from_flow(fixed, &config), AUD_ERR_INVALIDPARAMETER);
    dr_txflow_handle_flow(plain)->transport.kind = k_dr_transport_rtp;
    EXPECT_EQ(dr_txflow_config_from_flow(plain, &config), AUD_ERR_INVALIDPARAMETER);
    dr_txflow_handle_flow(plain)->transport.kind = 1;
    dr_flow_handle *released = plain;
    EXPECT_EQ(dr_flow_handle_release(&plain), AUD_SUCCESS);
    // After release, the old pointer is an invalid handle and config stays null.
    EXPECT_EQ(dr_txflow_config_from_flow(released, &config), DR_ERR_INVALID_HANDLE);
    EXPECT_EQ(config, nullptr);
    EXPECT_EQ(dr_flow_handle_release(&fixed), AUD_SUCCESS);
}

TEST_P(TxFlowConfig, CommitSendsTheAddressesAndFlagsItMust)
{
    struct Case {
        const char *what;
        std::function<void(dr_txflow_config *)> edit;
        uint16_t count;
        std::vector<uint32_t> groups;  // host order, 0: an entry without one
        std::vector<uint16_t> ports;
        uint32_t flags;
    };
    // With no address, both entries go out empty and the flags are 0x2; with an address set they
    // are 0x6. Setting only the first entry sends one entry, while setting the second sends both.
    // A multicast group without a port gets 4321, and a unicast one keeps 0. FLAG1 off with
    // flag4_clear(0) gives 0x10.
    const Case cases[] = {
        {"no address", [](dr_txflow_config *) {}, 2, {0, 0}, {0, 0}, 0x2},
        {"second entry only",
         [](dr_txflow_config *c) {
             aud_sockaddr unicast = inet(0x0A000005u, 6000);
             ASSERT_EQ(dr_txflow_config_set_address(c, 1, &unicast), AUD_SUCCESS);
         },
         2, {0, 0x0A000005u}, {0, 6000}, 0x6},
        {"first entry, multicast without a port",
         [](dr_txflow_config *c) {
             aud_sockaddr group = inet(0xEF010101u, 0);
             ASSERT_EQ(dr_txflow_config_set_address(c, 0, &group), AUD_SUCCESS);
         },
         1, {0xEF010101u}, {4321}, 0x6},
        {"entry set then cleared",
         [](dr_txflow_config *c) {
             aud_sockaddr group = inet(0xEF010101u, 5004);
             ASSERT_EQ(dr_txflow_config_set_address(c, 1, &group), AUD_SUCCESS);
             // Clearing with null after setting returns the entry to the no-address state,
             // matching the first case.
             ASSERT_EQ(dr_txflow_config_set_address(c, 1, nullptr), AUD_SUCCESS);
         },
         2, {0, 0}, {0, 0}, 0x2},
        {"flag 1 off, flag 4 on, unicast without a port",
         [](dr_txflow_config *c) {
             aud_sockaddr unicast = inet(0x0A000007u, 0);
             ASSERT_EQ(dr_txflow_config_set_address(c, 0, &unicast), AUD_SUCCESS);
             ASSERT_EQ(dr_txflow_config_set_flag1(c, 0), AUD_SUCCESS);
             ASSERT_EQ(dr_txflow_config_set_flag4_clear(c, 0), AUD_SUCCESS);
         },
         1, {0x0A000007u}, {0}, 0x10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh two-slot configuration with channel 6 in slot 1.
        dr_txflow_config *config = make(k_new_flow, 2);
        ASSERT_NE(config, nullptr);
        ASSERT_EQ(dr_txflow_config_set_slot(config, tx(6), 1), AUD_SUCCESS);
        c.edit(config);
        Sent sent = commit(config);
        EXPECT_EQ(sent.desc.id, k_new_flow);
        EXPECT_EQ(sent.desc.flags, c.flags);
        ASSERT_EQ(sent.desc.num_addresses, c.count);
        for (uint16_t i = 0; i < c.count; i++) {
            // A zero group means that entry is sent with the none family.
            if (!c.groups[i]) {
                EXPECT_EQ(sent.addresses[i].family, k_arcp_sockaddr_family_none);
                continue;
            }
            EXPECT_EQ(arcp_sockaddr_get_ipv4(&sent.addresses[i]), c.groups[i]);
            EXPECT_EQ(arcp_sockaddr_get_port(&sent.addresses[i]), c.ports[i]);
        }
        ASSERT_EQ(sent.desc.num_slots, 2);
        // Slot 0 was never filled, so it goes out as 0; slot 1 carries channel number 6.
        EXPECT_EQ(sent.slots[0], 0);
        EXPECT_EQ(sent.slots[1], 6);
        EXPECT_EQ(sent.desc.transport_kind, 1);
    }
}

// Commit, then the device's answer: the flows are read again on the same
// request, so the new flow is there when the caller hears of it; deleting
// it reads them again and the flow is gone.
TEST_P(TxFlowConfig, ACommittedFlowIsReadBackAndADeletedOneGoes)
{
    dr_txflow_config *config = make(k_new_flow, 3);
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(dr_txflow_config_set_slot(config, tx(7), 0), AUD_SUCCESS);
    ASSERT_EQ(dr_txflow_config_set_slot(config, tx(8), 2), AUD_SUCCESS);
    ASSERT_EQ(dr_txflow_config_set_name(config, "Stage"), AUD_SUCCESS);
    ASSERT_EQ(dr_txflow_config_set_latency_us(config, 1000), AUD_SUCCESS);
    aud_sockaddr group = inet(0xEF020202u, 5004);
    ASSERT_EQ(dr_txflow_config_set_address(config, 0, &group), AUD_SUCCESS);
    // The commit completes only after the flows are read again, so the new flow is found at once,
    // with the name, latency, slots and address it was sent with.
    Sent sent = commit(config);
    EXPECT_EQ(sent.name, "Stage");
    EXPECT_EQ(sent.desc.latency_ns, 1000000u);

    // The two flows from SetUp plus the committed one.
    EXPECT_EQ(dr_device_kind_num_txflows(audio), 3);
    dr_flow_handle *handle = flow(k_new_flow);
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(dr_txflow_get_name(handle), "Stage");
    uint32_t latency = 0;
    EXPECT_EQ(dr_txflow_get_latency_us(handle, &latency), AUD_SUCCESS);
    EXPECT_EQ(latency, 1000u);
    dr_txchannel *slot = nullptr;
    EXPECT_EQ(dr_txflow_get_slot(handle, 0, &slot), AUD_SUCCESS);
    EXPECT_EQ(slot, tx(7));
    EXPECT_EQ(dr_txflow_get_slot(handle, 2, &slot), AUD_SUCCESS);
    EXPECT_EQ(slot, tx(8));
    dr_txflow_address address{};
    EXPECT_EQ(dr_txflow_get_address(handle, 0, &address), AUD_SUCCESS);
    // The stored address stays in network order, as set_address was given it.
    EXPECT_EQ(address.address, htonl(0xEF020202u));

    // The device's own flow is not deletable; the new one is.
    dr_flow_handle *fixed = flow(k_fixed_flow);
    // Deleting the fixed flow is refused and leaves the handle in place, to be released.
    EXPECT_EQ(dr_txflow_delete(&fixed, onComplete, nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_NE(fixed, nullptr);
    EXPECT_EQ(dr_flow_handle_release(&fixed), AUD_SUCCESS);
    dr_flow_handle *kept = handle;
    dr_request *request = nullptr;
    // A successful delete nulls the caller's handle at once, and a second pointer to the same
    // handle is invalid even before the request completes.
    ASSERT_EQ(dr_txflow_delete(&handle, onComplete, &request), AUD_SUCCESS);
    EXPECT_EQ(handle, nullptr);
    EXPECT_NE(request, nullptr);
    EXPECT_EQ(dr_txflow_delete(&kept, onComplete, nullptr), DR_ERR_INVALID_HANDLE);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions.back().result, AUD_SUCCESS);
    // Once the delete completes, there are two flows again, both in the model and in the fake.
    EXPECT_EQ(dr_device_kind_num_txflows(audio), 2);
    EXPECT_EQ(dr_device_kind_txflow_by_number(audio, k_new_flow, &handle), AUD_ERR_NOTFOUND);
    EXPECT_TRUE(fake->model().txFlows.size() == 2);
}

TEST_P(TxFlowConfig, ACommitThatCannotBeSentStillConsumesTheConfiguration)
{
    dr_txflow_config *config = make(k_new_flow, 1);
    ASSERT_NE(config, nullptr);
    // RESOLVED is not ACTIVE, so the commit is refused and no request is made. The configuration
    // is not freed afterwards, because the commit takes it either way.
    device->state = DR_DEVICE_STATE_RESOLVED;
    dr_request *request = nullptr;
    EXPECT_EQ(dr_txflow_config_commit(config, onComplete, &request), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(request, nullptr);
    device->state = DR_DEVICE_STATE_ACTIVE;
    // A null configuration is a bad parameter.
    EXPECT_EQ(dr_txflow_config_commit(nullptr, onComplete, &request), AUD_ERR_INVALIDPARAMETER);
}

TEST_P(TxFlowConfig, DeletingAllFlowsLeavesWhatTheDeviceKeeps)
{
    dr_flow_handle *plain = flow(k_plain_flow);
    dr_request *request = nullptr;
    // One request deletes all flows; the first message the fake sees is the delete opcode of the
    // current generation.
    ASSERT_EQ(dr_device_delete_all_txflows(device, onComplete, &request), AUD_SUCCESS);
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(waitCompletions(1));
    auto received = fake->received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front().opcode, typed() ? ARCP_OP_TXFLOW_DELETE_TYPED : ARCP_OP_TXFLOW_DELETE);
    completions.clear();
    // The next query finds what is left; the handle on a flow that went is
    // no longer valid.
    ASSERT_EQ(dr_device_query_component(device, onComplete, nullptr, DR_DEVICE_COMPONENT_TXFLOWS), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    // The count is taken from whatever the fake kept, so the test holds however many flows the
    // fake leaves.
    uint16_t count = (uint16_t)fake->model().txFlows.size();
    EXPECT_EQ(dr_device_kind_num_txflows(audio), count);
    // The plain flow is certainly gone only when nothing is left, and only then is its handle
    // invalid; release succeeds either way.
    if (!count) {
        uint16_t id = 0;
        EXPECT_EQ(dr_txflow_get_id(plain, &id), DR_ERR_INVALID_HANDLE);
    }
    EXPECT_EQ(dr_flow_handle_release(&plain), AUD_SUCCESS);
}

// The parameter names Current and Older stand for the new and old generations.
INSTANTIATE_TEST_SUITE_P(BothGenerations, TxFlowConfig, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Current" : "Older"; });

// The older record's format: what was configured where the device takes
// it, else the format of the first filled slot's channel.
class OlderTxFlowCommit : public TxFlowConfig {};

TEST_P(OlderTxFlowCommit, FormatComesFromTheConfigurationOrTheChannel)
{
    struct Case {
        const char *what;
        int local;
        uint32_t version;
        uint32_t rate;
    };
    // The configured 96000 is sent for a local device or for software 3.0.0; older remote software
    // gets the channel's own rate, 48000 here.
    const Case cases[] = {
        {"local device", 1, 0x02000000u, 96000},
        {"software 3.0.0", 0, 0x03000000u, 96000},
        {"older software", 0, 0x02090000u, 48000},
    };
    // The channels' formats are known once they have been read.
    ASSERT_EQ(dr_device_query_component(device, onComplete, nullptr, DR_DEVICE_COMPONENT_TXCHANNELS), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    completions.clear();
    fake->clearReceived();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // local and software_version are written straight into the device to select the case.
        device->local = c.local;
        device->software_version = c.version;
        dr_txflow_config *config = make(k_new_flow, 2);
        ASSERT_NE(config, nullptr);
        ASSERT_EQ(dr_txflow_config_set_sample_rate(config, 96000), AUD_SUCCESS);
        ASSERT_EQ(dr_txflow_config_set_encoding(config, 32), AUD_SUCCESS);
        ASSERT_EQ(dr_txflow_config_set_slot(config, tx(2), 1), AUD_SUCCESS);
        Sent sent = commit(config);
        EXPECT_EQ(sent.format.sample_rate, c.rate);
    }
    device->local = 1;
}

// A channel whose formats have not been read yet gives no format: the
// commit fails before anything is sent.
TEST_P(OlderTxFlowCommit, AFormatThatCannotBeChosenSendsNothing)
{
    // A remote device on software before 3.0, so the format has to come from channel 2, whose
    // formats were never read in this test.
    device->local = 0;
    device->software_version = 0x02000000u;
    dr_txflow_config *config = make(k_new_flow, 1);
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(dr_txflow_config_set_slot(config, tx(2), 0), AUD_SUCCESS);
    dr_request *request = nullptr;
    // The commit fails at once with no request. settle lets any stray callback arrive; none may,
    // and no create request may have been sent.
    EXPECT_NE(dr_txflow_config_commit(config, onComplete, &request), AUD_SUCCESS);
    EXPECT_EQ(request, nullptr);
    settle();
    EXPECT_TRUE(completions.empty());
    for (const vexa::test::ArcpRequestRecord &record : fake->received())
        EXPECT_NE(record.opcode, ARCP_OP_TXFLOW_CREATE);
    device->local = 1;
    // Nothing was left pending: the flows are read as usual.
    refresh();
}

// Only the older generation, the one whose record carries a format.
INSTANTIATE_TEST_SUITE_P(Older, OlderTxFlowCommit, ::testing::Values(false));

}  // namespace
