// Unicast conmon channels on the loopback interface: the port a channel on
// port 0 got, reception with the duplicate filter, datagrams that are
// dropped before it, sends to subscribers, and the PUSH mode's loopback.

#include <gtest/gtest.h>

#include "conmon_channel_fixture.h"
#include "fake_conmon.h"

namespace {

// Bit n stands for channel type n; only the metering type's bit is set.
const uint32_t k_metering_mask = 1u << CONMON_CHANNEL_TYPE_METERING;

class UnicastChannel : public ChannelFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        // Each test of this suite runs once per bool parameter, and the parameter is passed
        // straight to makeSet.
        makeSet({"lo"}, k_metering_mask, GetParam());
        metering = conmon_channels_get_channel(set, CONMON_CHANNEL_TYPE_METERING);
        ASSERT_NE(nullptr, metering);
        // Port 0 lets the socket take any free port. Tests read the bound port back rather than
        // assuming one, and the channel's mode afterwards is REMOTE_ANYCAST.
        ASSERT_EQ(AUD_SUCCESS, conmon_channel_initialise_remote_unicast(metering, 0, tx, rx));
        listen(metering);
    }
    conmon_channel *metering = nullptr;
};

TEST_P(UnicastChannel, PortZeroAdvertisesThePortItGot)
{
    EXPECT_EQ(CONMON_CHANNEL_MODE_REMOTE_ANYCAST, conmon_channel_get_mode(metering));
    EXPECT_TRUE(conmon_channel_is_socket_open(metering));
    uint16_t port = conmon_channel_get_port(metering);
    // A non-zero port shows that the requested 0 was replaced by the port the socket actually got.
    EXPECT_NE(0, port);
    const conmon_address_list *addresses = conmon_channel_get_addresses(metering);
    ASSERT_EQ(1, addresses->count);
    // Bit n of valid_mask marks addresses[n] as valid, so 1 means only the first entry.
    EXPECT_EQ(1, addresses->valid_mask);
    EXPECT_EQ(port, addresses->addresses[0].port);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), addresses->addresses[0].address);
}

TEST_P(UnicastChannel, DeliversEachMessageOnce)
{
    uint16_t port = conmon_channel_get_port(metering);
    conmon_instance_id remote = {{0, 0x1d, 0xc1, 4, 4, 4, 4, 4}, 3};
    fake_conmon::MeteringSender sender(remote);
    const uint8_t levels[6] = {3, 0, 0, 1, 0, 1};
    // Both sender messages are delivered, so they differ from each other. Only the repeated copy
    // from the peer is filtered.
    ASSERT_EQ(0, sender.send(port, levels, sizeof(levels)));
    ASSERT_EQ(0, sender.send(port, levels, sizeof(levels)));
    Peer peer;
    // The first argument of message() is the seqnum, as the check on seqnum 4 in the next test
    // shows.
    std::vector<uint8_t> copy = message(9, 4);
    ASSERT_TRUE(peer.sendTo("127.0.0.1", port, copy));
    ASSERT_TRUE(peer.sendTo("127.0.0.1", port, copy));  // the second copy is a duplicate
    pump();
    // Three deliveries: the two sender messages plus one of the two identical copies.
    ASSERT_EQ(3u, delivered.size());
    EXPECT_EQ(copy, delivered[2]);
    // The first delivery is the sender's first message, seqnum 1, with the 6 level bytes as its
    // body.
    const conmon_message_head *head = (const conmon_message_head *)delivered[0].data();
    EXPECT_EQ(1, conmon_message_head_get_seqnum(head));
    EXPECT_EQ(6, conmon_message_head_get_body_size(head));
}

TEST_P(UnicastChannel, DropsDatagramsThatAreNotWholeMessages)
{
    uint16_t port = conmon_channel_get_port(metering);
    Peer peer;
    std::vector<uint8_t> short_one = message(1, 0);
    // Cut to 23 bytes, less than a whole message. The next two are one byte longer and one byte
    // shorter than their total size field says, so a datagram's length has to match that field
    // exactly.
    short_one.resize(23);
    std::vector<uint8_t> longer = message(2, 4);
    longer.push_back(0);
    std::vector<uint8_t> shorter = message(3, 4);
    shorter.pop_back();
    ASSERT_TRUE(peer.sendTo("127.0.0.1", port, short_one));
    ASSERT_TRUE(peer.sendTo("127.0.0.1", port, longer));
    ASSERT_TRUE(peer.sendTo("127.0.0.1", port, shorter));
    ASSERT_TRUE(peer.sendTo("127.0.0.1", port, message(4, 0)));
    pump();
    // Only message(4, 0), whose length matches its head, gets through.
    ASSERT_EQ(1u, delivered.size());
    EXPECT_EQ(4, conmon_message_head_get_seqnum((const conmon_message_head *)delivered[0].data()));
}

TEST_P(UnicastChannel, DisabledChannelDropsAndSendsNothing)
{
    // The socket stays as it was; disabling the channel through the set is enough to stop
    // deliveries.
    conmon_channels_set_channel_enabled(set, CONMON_CHANNEL_TYPE_METERING, 0);
    Peer peer;
    ASSERT_TRUE(peer.sendTo("127.0.0.1", conmon_channel_get_port(metering), message(1, 2)));
    pump();
    EXPECT_TRUE(delivered.empty());
}

TEST_P(UnicastChannel, SendsReachSubscribers)
{
    Peer far_end;
    conmon_subscription_tx_key key;
    // Zeroed so that every key field besides the channel type has a known value.
    memset(&key, 0, sizeof(key));
    key.channel_type = CONMON_CHANNEL_TYPE_METERING;
    conmon_subscription *record = nullptr;
    ASSERT_EQ(AUD_SUCCESS, conmon_subscription_table_add_tx(tx, &key, 0x011, &record));
    conmon_address_list list;
    memset(&list, 0, sizeof(list));
    // One valid entry at index 0, aimed at far_end's port on loopback.
    list.count = 1;
    list.valid_mask = 1;
    list.addresses[0].address = htonl(INADDR_LOOPBACK);
    list.addresses[0].port = far_end.port();
    conmon_subscription_set_addresses(record, &list);
    conmon_subscription_update_sockaddrs(record);

    std::vector<uint8_t> bytes = message(0, 10, own.process_id);
    conmon_message_head *head = (conmon_message_head *)bytes.data();
    // Each call writes the channel's next seqnum into the head; after the second call the head
    // holds 1.
    conmon_channel_next_seqnum(metering, head);
    conmon_channel_next_seqnum(metering, head);
    EXPECT_EQ(1, conmon_message_head_get_seqnum(head));
    ASSERT_EQ(AUD_SUCCESS, conmon_channel_send_message(metering, head));
    // far_end receives exactly the bytes built here, including the seqnum written in place.
    EXPECT_EQ(bytes, far_end.receive());
    // A subscriber without the network's address bit gets nothing.
    list.valid_mask = 0;
    conmon_subscription_set_addresses(record, &list);
    ASSERT_EQ(AUD_SUCCESS, conmon_channel_send_message(metering, head));
    // The wait is short, and receive returns empty when nothing came.
    EXPECT_TRUE(far_end.receive(50000).empty());
}

TEST_P(UnicastChannel, LoopbackIndexMapsToTheFirstNetwork)
{
    // The networks table names another interface: a datagram on the
    // loopback interface still counts as network 0 on a REMOTE_ANYCAST
    // channel...
    networks.networks[0].interface_index = 9999;
    Peer peer;
    ASSERT_TRUE(peer.sendTo("127.0.0.1", conmon_channel_get_port(metering), message(1, 2)));
    pump();
    EXPECT_EQ(1u, delivered.size());
    // ...whereas outside the ad hoc domain every datagram is network 0.
    conmon_channels_set_adhoc(set, 0);
    ASSERT_TRUE(peer.sendTo("127.0.0.1", conmon_channel_get_port(metering), message(2, 2)));
    pump();
    EXPECT_EQ(2u, delivered.size());
}

TEST_P(UnicastChannel, RefreshTakesTheNetworksNewAddress)
{
    // Only the networks table changes. refresh() takes the new address, while the port stays the
    // one the socket got.
    networks.networks[0].address = htonl(0x7F000002);
    conmon_channels_refresh(set);
    const conmon_address_list *addresses = conmon_channel_get_addresses(metering);
    EXPECT_EQ(htonl(0x7F000002), addresses->addresses[0].address);
    EXPECT_EQ(conmon_channel_get_port(metering), addresses->addresses[0].port);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutEventLoop, UnicastChannel, ::testing::Bool());

class BatchedChannel : public ChannelFixture {};

// Without an event loop one pass reads at most the batch size.
TEST_F(BatchedChannel, OnePassReadsAtMostTheBatch)
{
    // Made with false, the same flag the parameterised suite varies.
    makeSet({"lo"}, k_metering_mask, false);
    conmon_channel *metering = conmon_channels_get_channel(set, CONMON_CHANNEL_TYPE_METERING);
    ASSERT_EQ(AUD_SUCCESS, conmon_channel_initialise_remote_unicast(metering, 0, tx, rx));
    listen(metering);
    // With a batch of 2 and five datagrams queued, the passes deliver 2, then 2, then 1, for a
    // total of 5 after three passes.
    conmon_channel_set_batch_size(metering, 2);
    Peer peer;
    for (uint16_t seqnum = 1; seqnum <= 5; seqnum++)
        ASSERT_TRUE(peer.sendTo("127.0.0.1", conmon_channel_get_port(metering), message(seqnum, 1)));
    // Give the stack a moment to queue all five.
    aud_utime settle = {0, 50000};
    // Without the pause some datagrams might not be queued yet, and the first pass could read
    // fewer than 2.
    aud_utime_sleep(&settle);
    ASSERT_EQ(AUD_SUCCESS, conmon_channels_process_sockets(set));
    EXPECT_EQ(2u, delivered.size());
    ASSERT_EQ(AUD_SUCCESS, conmon_channels_process_sockets(set));
    ASSERT_EQ(AUD_SUCCESS, conmon_channels_process_sockets(set));
    EXPECT_EQ(5u, delivered.size());
    conmon_channel_set_batch_size(metering, 0);  // 0 means the default
    ASSERT_EQ(AUD_SUCCESS, conmon_channels_process_sockets(set));
    // Nothing is left queued, so a pass with the default batch adds nothing.
    EXPECT_EQ(5u, delivered.size());
}

class PushChannel : public ChannelFixture {};

TEST_F(PushChannel, SendsToGivenAddressesOrLoopsBack)
{
    // The status channel, which is not initialised yet when the first send is tried.
    makeSet({"lo"}, 1u << CONMON_CHANNEL_TYPE_STATUS, false);
    conmon_channel *channel = conmon_channels_get_channel(set, CONMON_CHANNEL_TYPE_STATUS);
    ASSERT_NE(nullptr, channel);
    std::vector<uint8_t> bytes = message(3, 2);
    const conmon_message_head *head = (const conmon_message_head *)bytes.data();
    // Starts at 9 so that it is visible that the call overwrites the mask: the uninitialised
    // channel refuses with INVALIDSTATE and sets it to 0.
    uint16_t mask = 9;
    EXPECT_EQ(AUD_ERR_INVALIDSTATE, conmon_channel_send_message_to(channel, head, NULL, &mask));
    EXPECT_EQ(0, mask);
    ASSERT_EQ(AUD_SUCCESS, conmon_channel_initialise_push(channel, 0));
    listen(channel);
    // A NULL address list makes the message loop back to the channel's own callback, which gives
    // one delivery.
    ASSERT_EQ(AUD_SUCCESS, conmon_channel_send_message_to(channel, head, NULL, &mask));
    ASSERT_EQ(1u, delivered.size());
    Peer far_end;
    conmon_address_list list;
    memset(&list, 0, sizeof(list));
    list.count = 2;
    list.valid_mask = 3;
    list.addresses[0] = {htonl(INADDR_LOOPBACK), far_end.port(), 0};
    list.addresses[1] = {htonl(INADDR_LOOPBACK), 0, 0};  // no port: skipped
    // valid_mask 3 marks both entries, but entry 1 has port 0 and is skipped, so the returned mask
    // is 1: only bit 0 was sent.
    ASSERT_EQ(AUD_SUCCESS, conmon_channel_send_message_to(channel, head, &list, &mask));
    EXPECT_EQ(1, mask);
    EXPECT_EQ(bytes, far_end.receive());
    // A disabled channel still returns success but reports mask 0, so nothing was sent.
    conmon_channel_set_enabled(channel, 0);
    ASSERT_EQ(AUD_SUCCESS, conmon_channel_send_message_to(channel, head, &list, &mask));
    EXPECT_EQ(0, mask);
}

TEST(ChannelModes, TableOfFlags)
{
    const struct {
        int mode;
        uint32_t subscribers, multicast_send, multicast_receive, receive;
    } rows[] = {
        {CONMON_CHANNEL_MODE_PUSH, 1, 0, 0, 1},           {CONMON_CHANNEL_MODE_REMOTE_ANYCAST, 1, 0, 0, 1},
        {CONMON_CHANNEL_MODE_REMOTE_MULTICAST, 0, 1, 1, 1}, {CONMON_CHANNEL_MODE_COMBO_UNICAST_RECV, 1, 1, 0, 1},
        {CONMON_CHANNEL_MODE_LOCAL, 0, 0, 0, 0},          {CONMON_CHANNEL_MODE_SUBSCRIBE_ONLY, 0, 0, 0, 0},
    };
    for (const auto &row : rows) {
        // The table is indexed by mode value, and each entry's mode field has to equal its own
        // index.
        const conmon_channel_mode_info &info = CHANNEL_MODE_INFO[row.mode];
        EXPECT_EQ((uint32_t)row.mode, info.mode);
        EXPECT_EQ(row.subscribers, info.subscribers) << row.mode;
        EXPECT_EQ(row.multicast_send, info.multicast_send) << row.mode;
        EXPECT_EQ(row.multicast_receive, info.multicast_receive) << row.mode;
        EXPECT_EQ(row.receive, info.receive) << row.mode;
    }
}

} // namespace
