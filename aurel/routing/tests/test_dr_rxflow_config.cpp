// Receive flow configuration of manual flows: slot moves, SDP sessions
// that match or not, RTP parameters the commit insists on, and the record
// the commit sends.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "arcp_flow_legacy.h"
#include "arcp_header.h"
#include "dr_device_internal.h"
#include "dr_rxflow.h"
#include "dr_rxflow_config.h"
#include "routing_test_device.h"

namespace {

using routing_test::RoutingFixture;
using routing_test::TestArcpDevice;

// Each test gets one device opened and active on the local TestArcpDevice held in fake, which
// answers its requests.
class FlowConfig : public RoutingFixture {
protected:
    void SetUp() override
    {
        RoutingFixture::SetUp();
        device = openActiveLocal(fake);
        ASSERT_NE(device, nullptr);
    }

    // The model's channel record for a number; tests compare these pointers with what the
    // configuration hands back.
    dr_rxchannel *channel(uint16_t number) { return dr_model_rxchannel_by_kind(device->model, 3, number); }

    // An SDP session with one media section: channel count, sample rate and encoding vary, while
    // origin session id 1234, port 5004 and clock offset 99 stay fixed so a match can be traced
    // into the flow.
    static sdp_session session(uint16_t channels, uint32_t rate, uint16_t encoding)
    {
        sdp_session s;
        memset(&s, 0, sizeof(s));
        s.media_count = 1;
        s.origin_session_id = 1234;
        s.origin_address = htonl(0x0A000007);
        s.media[0].channel_count = channels;
        s.media[0].sample_rate = rate;
        s.media[0].encoding = encoding;
        s.media[0].connection_address = htonl(0xEF450001);
        s.media[0].port = 5004;
        s.media[0].media_clock_offset = 99;
        return s;
    }

    // Declared before device, so it is built first and SetUp can open the device on it.
    TestArcpDevice fake{dir.file("arcp")};
    dr_device *device = nullptr;
};

TEST_F(FlowConfig, CreationLimits)
{
    dr_flow_config *config = nullptr;
    // Zero slots and a missing device are refused like too many slots, and config stays NULL on
    // every refusal; dr_flow_config_free takes NULL.
    EXPECT_EQ(dr_flow_config_new_manual(device, 1, 0, &config), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_flow_config_new_manual(device, 1, 5, &config), AUD_ERR_INVALIDPARAMETER);  // 4 slots a flow
    EXPECT_EQ(dr_flow_config_new_manual(nullptr, 1, 2, &config), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(config, nullptr);
    dr_flow_config_free(nullptr);
}

TEST_F(FlowConfig, AChannelLivesInOneSlotOnly)
{
    dr_flow_config *config = nullptr;
    ASSERT_EQ(dr_flow_config_new_manual(device, 1, 2, &config), AUD_SUCCESS);
    ASSERT_EQ(dr_flow_config_set_channel_slot(config, channel(4), 0), AUD_SUCCESS);
    // Setting a second slot moves the channel: slot 0 is left empty and slot 1 holds it, so the
    // sizes read 0 and 1.
    ASSERT_EQ(dr_flow_config_set_channel_slot(config, channel(4), 1), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_config_get_slot_size(config, 0), 0);
    EXPECT_EQ(dr_flow_config_get_slot_size(config, 1), 1);
    // A two-slot config has slots 0 and 1 only; a NULL channel is refused too.
    EXPECT_EQ(dr_flow_config_set_channel_slot(config, channel(4), 2), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_flow_config_set_channel_slot(config, nullptr, 0), AUD_ERR_INVALIDPARAMETER);
    ASSERT_EQ(dr_flow_config_remove_channel(config, channel(4)), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_config_get_slot_size(config, 1), 0);
    dr_rxflow_address unicast = {htonl(0x0A000001), 4000};
    // The unicast entry, an address entry at index 1 and transport 3 are each refused on this
    // manual config.
    EXPECT_EQ(dr_flow_config_set_address_entry(config, 0, &unicast), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_flow_config_set_multicast_address(config, 1, htonl(0xEF000001)), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_flow_config_set_transport(config, 3), AUD_ERR_INVALIDPARAMETER);
    dr_flow_config_free(config);
}

TEST_F(FlowConfig, SdpSessionsThatMatchAndThatDoNot)
{
    dr_flow_config *config = nullptr;
    // An RTP config for flow 1 with two slots.
    ASSERT_EQ(dr_flow_config_new_rtp3(device, 1, 2, &config), AUD_SUCCESS);
    struct Case {
        const char *what;
        sdp_session s;
        aud_error result;
    };
    // Same format as the match below, but flagged is_aurel, which is refused as not supported
    // rather than as a bad parameter.
    sdp_session own = session(2, 48000, 24);
    own.is_aurel = 1;
    const Case refused[] = {
        {"44.1 kHz", session(2, 44100, 24), AUD_ERR_INVALIDPARAMETER},
        {"eight channels for two slots", session(8, 48000, 24), AUD_ERR_INVALIDPARAMETER},
        {"L32", session(2, 48000, 32), AUD_ERR_INVALIDPARAMETER},
        {"one of our own devices", own, AUD_ERR_NOTSUPPORTED},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dr_flow_config_set_from_sdp(config, &c.s), c.result);
        // A refused session leaves the flow untouched: no encoding, no origin bit and no address.
        EXPECT_EQ(config->flow->format.body.audio.encoding, 0);
        EXPECT_EQ(config->flow->field_mask & DR_RXFLOW_FIELD_ORIGIN, 0u);
        EXPECT_EQ(config->flow->addresses[0].address.len, 0);
    }
    // Committing an RTP flow without its origin is refused before sending.
    dr_request *request = nullptr;
    EXPECT_EQ(dr_flow_config_commit(config, onComplete, &request), AUD_ERR_INVALIDPARAMETER);

    // Slots first: the channels' formats are not known before a channel
    // query, and a flow with an encoding takes only channels that support
    // it.
    ASSERT_EQ(dr_flow_config_set_channel_slot(config, channel(1), 0), AUD_SUCCESS);
    ASSERT_EQ(dr_flow_config_set_channel_slot(config, channel(2), 1), AUD_SUCCESS);
    sdp_session aes67 = session(2, 48000, 24);
    // The match copies the encoding, origin session id, clock offset and port from the session
    // into the flow.
    ASSERT_EQ(dr_flow_config_set_from_sdp(config, &aes67), AUD_SUCCESS);
    EXPECT_EQ(config->flow->format.body.audio.encoding, 24);
    EXPECT_EQ(config->flow->transport.origin_session_id, 1234u);
    EXPECT_EQ(config->flow->transport.media_clock_offset, 99u);
    EXPECT_EQ(aud_sockaddr_get_port(&config->flow->addresses[0].address), 5004);

    // The commit sends one RXFLOW_CONFIGURE request; its first legacy record is decoded into a
    // separate flow to see what the device receives.
    ASSERT_EQ(dr_flow_config_commit(config, onComplete, &request), AUD_SUCCESS);
    auto sent = fake.receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->opcode(), ARCP_OP_RXFLOW_CONFIGURE);
    const uint8_t *record = arcp_rxflow_legacy_get(sent->header(), 0);
    ASSERT_NE(record, nullptr);
    dr_rxflow *read = dr_rxflow_new_standalone(4, 2, 16);
    read->head.kind = AUREL_MEDIA_KIND_AUDIO;
    ASSERT_EQ(arcp_rxflow_legacy_read(sent->header(), record, read), AUD_SUCCESS);
    // Flow 1, two slots holding channels 1 and 2, the one address, RTP transport and the session's
    // origin.
    EXPECT_EQ(read->head.id, 1);
    EXPECT_EQ(read->num_slots, 2);
    EXPECT_TRUE(dr_channel_set_contains(&read->slots[0], 1));
    EXPECT_TRUE(dr_channel_set_contains(&read->slots[1], 2));
    EXPECT_EQ(read->num_addresses, 1);
    EXPECT_EQ(read->transport.kind, k_dr_transport_rtp);
    EXPECT_EQ(read->transport.origin_session_id, 1234u);
    dr_rxflow_free_standalone(read);
    fake.reply(*sent);
    // The device's flows are read back on the same slot before the commit
    // completes.
    auto requery = receiveAfterPass(fake);
    ASSERT_TRUE(requery);
    EXPECT_EQ(requery->opcode(), ARCP_OP_RXFLOWS);
    // The commit stays open after the configure reply and completes only once the flows query is
    // answered.
    EXPECT_TRUE(completions.empty());
    fake.reply(*requery);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
}

// A change of a manual flow the device reports: its slots come along, the
// slots may be moved, but its addresses and transport are the flow's own.
TEST_F(FlowConfig, ChangeOfAnExistingManualFlow)
{
    // The flow as the device reports it: flow 3 at 48000 with encoding 24, slot 0 holding channel
    // 5, slot 1 holding 6 and 7, and one address.
    dr_rxflow *reported = dr_rxflow_new_standalone(4, 1, 16);
    reported->head.id = reported->head.number = 3;
    reported->head.kind = AUREL_MEDIA_KIND_AUDIO;
    reported->field_mask = 0xF00 | DR_RXFLOW_FIELD_SAMPLE_RATE | DR_RXFLOW_FIELD_ENCODING;
    reported->num_slots = 2;
    reported->num_addresses = 1;
    reported->format.kind = AUREL_MEDIA_KIND_AUDIO;
    reported->format.body.audio = {48000, 24};
    dr_channel_set_add(&reported->slots[0], 5);
    dr_channel_set_add(&reported->slots[1], 6);
    dr_channel_set_add(&reported->slots[1], 7);
    dr_rxflow_table_item *item = nullptr;
    ASSERT_EQ(dr_rxflow_table_add_template(dr_device_rxflow_table(device), reported, &item), AUD_SUCCESS);
    // Freed as soon as it is added; the configuration is built from the table's item, reached
    // through the handle.
    dr_rxflow_free_standalone(reported);
    dr_flow_handle *handle = nullptr;
    ASSERT_EQ(dr_rxflow_table_find_handle(dr_device_rxflow_table(device), 3, 3, &handle), AUD_SUCCESS);

    dr_flow_config *config = nullptr;
    ASSERT_EQ(dr_flow_config_from_manual_flow(handle, &config), AUD_SUCCESS);
    // The handle is released before the config is used, so the config keeps what it needs on its
    // own.
    ASSERT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);
    uint32_t rate = 0;
    uint16_t encoding = 0;
    ASSERT_EQ(dr_flow_config_get_sample_rate(config, &rate), AUD_SUCCESS);
    ASSERT_EQ(dr_flow_config_get_encoding(config, &encoding), AUD_SUCCESS);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(encoding, 24);
    // Channels are indexed per slot: index 2 is past slot 1's two channels, and slot 2 is past the
    // flow's two slots.
    EXPECT_EQ(dr_flow_config_get_slot_channel(config, 1, 0), channel(6));
    EXPECT_EQ(dr_flow_config_get_slot_channel(config, 1, 1), channel(7));
    EXPECT_EQ(dr_flow_config_get_slot_channel(config, 1, 2), nullptr);
    EXPECT_EQ(dr_flow_config_get_slot_channel(config, 2, 0), nullptr);

    dr_rxflow_address group = {htonl(0xEF000001), 5004};
    EXPECT_EQ(dr_flow_config_assign_channel(config, channel(8), 0), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_flow_config_set_address_entry(config, 0, &group), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_flow_config_set_transport(config, 2), AUD_ERR_INVALIDSTATE);
    // The flow carries L24: a channel moves only once it is known to take it.
    EXPECT_EQ(dr_flow_config_set_channel_slot(config, channel(7), 0), AUD_ERR_INVALIDDATA);
    channel(7)->format.kind = AUREL_MEDIA_KIND_AUDIO;
    channel(7)->format.is_set = 1;
    ASSERT_EQ(aurel_formats_add_encoding(&channel(7)->format.body.audio_set, 24), AUD_SUCCESS);
    ASSERT_EQ(dr_flow_config_set_channel_slot(config, channel(7), 0), AUD_SUCCESS);
    // Slot 2 does not exist; clearing slot 1 drops channel 6, and 7 has already moved, so slot 0
    // holds 5 and 7.
    EXPECT_EQ(dr_flow_config_clear_slot(config, 2), AUD_ERR_INVALIDPARAMETER);
    ASSERT_EQ(dr_flow_config_clear_slot(config, 1), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_config_get_slot_size(config, 0), 2);
    EXPECT_EQ(dr_flow_config_get_slot_size(config, 1), 0);

    dr_request *request = nullptr;
    ASSERT_EQ(dr_flow_config_commit(config, onComplete, &request), AUD_SUCCESS);
    auto sent = fake.receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->opcode(), ARCP_OP_RXFLOW_CONFIGURE);
    dr_rxflow *read = dr_rxflow_new_standalone(4, 2, 16);
    read->head.kind = AUREL_MEDIA_KIND_AUDIO;
    ASSERT_EQ(arcp_rxflow_legacy_read(sent->header(), arcp_rxflow_legacy_get(sent->header(), 0), read),
              AUD_SUCCESS);
    // Same flow id, no address entries since those stay the flow's own, and the slots as moved.
    EXPECT_EQ(read->head.id, 3);
    EXPECT_EQ(read->num_addresses, 0);
    EXPECT_EQ(read->slots[0].count, 2);
    EXPECT_TRUE(dr_channel_set_contains(&read->slots[0], 5));
    EXPECT_TRUE(dr_channel_set_contains(&read->slots[0], 7));
    EXPECT_EQ(read->slots[1].count, 0);
    dr_rxflow_free_standalone(read);
    fake.reply(*sent);
    // The flows are read back on the same slot before the commit completes.
    auto requery = receiveAfterPass(fake);
    ASSERT_TRUE(requery);
    EXPECT_EQ(requery->opcode(), ARCP_OP_RXFLOWS);
    fake.reply(*requery);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
}

// A device with fewer receive channels than its slot sets have bits: a
// member beyond the channels (left by an older, larger model) must not
// reach the slot map the device reads.
class FlowConfigTenChannels : public FlowConfig {
protected:
    void SetUp() override
    {
        // RoutingFixture::SetUp is called rather than FlowConfig::SetUp, so the device is opened
        // once, with ten receive channels.
        RoutingFixture::SetUp();
        TestArcpDevice::Caps caps;
        caps.rx_channels = 10;
        device = openActiveLocal(fake, caps);
        ASSERT_NE(device, nullptr);
    }
};

TEST_F(FlowConfigTenChannels, SlotMapStopsAtTheReceiveChannelCount)
{
    dr_flow_config *config = nullptr;
    ASSERT_EQ(dr_flow_config_new_manual(device, 1, 2, &config), AUD_SUCCESS);
    // The slot sets hold 16 members even though the device has only 10 channels.
    ASSERT_EQ(config->flow->slots[0].capacity, 16);
    // Channel 11 is past the device's count and is refused; 10 is the last one accepted.
    EXPECT_EQ(dr_flow_config_set_channel_slot(config, channel(11), 0), AUD_ERR_INVALIDPARAMETER);
    ASSERT_EQ(dr_flow_config_set_channel_slot(config, channel(10), 0), AUD_SUCCESS);
    // Goes around the config to put 12 straight into slot 1's set, as a leftover member would be.
    dr_channel_set_add(&config->flow->slots[1], 12);
    ASSERT_EQ(dr_flow_config_set_multicast_address(config, 0, htonl(0xEF000001)), AUD_SUCCESS);

    ASSERT_EQ(dr_flow_config_commit(config, onComplete, nullptr), AUD_SUCCESS);
    auto sent = fake.receive();
    ASSERT_TRUE(sent);
    dr_rxflow *read = dr_rxflow_new_standalone(4, 2, 16);
    read->head.kind = AUREL_MEDIA_KIND_AUDIO;
    ASSERT_EQ(arcp_rxflow_legacy_read(sent->header(), arcp_rxflow_legacy_get(sent->header(), 0), read),
              AUD_SUCCESS);
    EXPECT_TRUE(dr_channel_set_contains(&read->slots[0], 10));
    // The member past channel 10 does not reach the record: slot 1 arrives empty.
    EXPECT_EQ(read->slots[1].count, 0);
    dr_rxflow_free_standalone(read);
    fake.reply(*sent);
    // The flows are read back on the same slot before the commit completes.
    auto requery = receiveAfterPass(fake);
    ASSERT_TRUE(requery);
    EXPECT_EQ(requery->opcode(), ARCP_OP_RXFLOWS);
    fake.reply(*requery);
    ASSERT_TRUE(waitCompletions(1));
}

}  // namespace
