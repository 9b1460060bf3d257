// Multicast conmon channels in a private network namespace with a dummy
// interface: the serial channel joins its group where the link is up and
// has an address, sends through the set's transmit socket, drops its own
// messages, and a unicast channel ignores multicast datagrams.

#include <gtest/gtest.h>

#include "conmon_channel_fixture.h"
#include "../../core/tests/private_netns.h"

namespace {

const char k_interface[] = "cm0";
const char k_peer[] = "cm1";
const char k_group[] = "224.0.0.232";

class MulticastChannelNative : public ChannelFixture {
protected:
    void SetUp() override
    {
        AUD_ENTER_PRIVATE_NETNS();
        // A dummy interface where the kernel has them, else one end of a
        // veth pair.
        std::string name = k_interface;
        bool made = aud_net_test::ip("link add " + name + " type dummy") ||
                    (aud_net_test::ip("link add " + name + " type veth peer name " + k_peer) &&
                     aud_net_test::ip(std::string("link set ") + k_peer + " up"));
        if (!made || !aud_net_test::ip("addr add 10.77.0.1/24 dev " + name) ||
            !aud_net_test::ip("link set " + name + " up multicast on") ||
            !aud_net_test::ip("route add 224.0.0.0/4 dev " + name))
            GTEST_SKIP() << "needs a dummy or veth interface with an address and a multicast route in the namespace";
        makeSet({k_interface}, (1u << CONMON_CHANNEL_TYPE_SERIAL) | (1u << CONMON_CHANNEL_TYPE_METERING), false, 1);
        serial = conmon_channels_get_channel(set, CONMON_CHANNEL_TYPE_SERIAL);
        ASSERT_EQ(AUD_SUCCESS, conmon_channel_initialise_remote_multicast(serial, CONMON_SERIAL_PORT,
                                                                          htonl(CONMON_SERIAL_GROUP)));
        listen(serial);
    }

    // A socket that sends to the group through the dummy interface, with
    // loopback on so that local members see it.
    int groupSender()
    {
        int fd = -1;
        EXPECT_EQ(AUD_SUCCESS, aud_socket_open_dgram(&fd, AF_INET));
        aud_socket_set_multicast_if(fd, &interfaces[0]);
        aud_socket_set_multicast_loop(fd, 1);
        return fd;
    }

    bool sendToGroup(int fd, uint16_t port, const std::vector<uint8_t> &bytes)
    {
        aud_sockaddr to;
        aud_sockaddr_set_inet_string(&to, AF_INET, k_group, port);
        size_t length = bytes.size();
        return aud_socket_sendto(fd, bytes.data(), &length, &to) == AUD_SUCCESS;
    }

    conmon_channel *serial = nullptr;
};

TEST_F(MulticastChannelNative, JoinsTheGroupAndReceives)
{
    EXPECT_EQ(CONMON_SERIAL_PORT, conmon_channel_get_alternate_port(serial));
    EXPECT_EQ(0, conmon_channel_get_port(serial));
    int fd = groupSender();
    ASSERT_TRUE(sendToGroup(fd, CONMON_SERIAL_PORT, message(1, 8)));
    ASSERT_TRUE(sendToGroup(fd, CONMON_SERIAL_PORT, message(1, 8)));  // duplicate
    pump();
    EXPECT_EQ(1u, delivered.size());
    // A unicast datagram to the serial port is not for a multicast channel.
    Peer peer;
    ASSERT_TRUE(peer.sendTo("10.77.0.1", CONMON_SERIAL_PORT, message(2, 8)));
    pump();
    EXPECT_EQ(1u, delivered.size());
    aud_socket_close(&fd);
}

TEST_F(MulticastChannelNative, LeavesTheGroupWhenTheLinkGoesDown)
{
    networks.networks[0].link_up = 0;
    conmon_channels_refresh(set);
    int fd = groupSender();
    ASSERT_TRUE(sendToGroup(fd, CONMON_SERIAL_PORT, message(1, 8)));
    pump();
    EXPECT_TRUE(delivered.empty());
    networks.networks[0].link_up = 1;
    conmon_channels_refresh(set);
    ASSERT_TRUE(sendToGroup(fd, CONMON_SERIAL_PORT, message(2, 8)));
    pump();
    EXPECT_EQ(1u, delivered.size());
    aud_socket_close(&fd);
}

TEST_F(MulticastChannelNative, SendsToTheGroupAndDropsItsOwnMessages)
{
    // Nothing goes out before the transmit sockets exist.
    std::vector<uint8_t> bytes = message(0, 6, own.process_id);
    memcpy(bytes.data() + 8, own.device_id, sizeof(own.device_id));
    const conmon_message_head *head = (const conmon_message_head *)bytes.data();
    ASSERT_EQ(AUD_SUCCESS, conmon_channels_initialise(set));

    // A member of the group beside the channel.
    int member = -1;
    aud_sockaddr any;
    aud_sockaddr_set_inet_any(&any, AF_INET, CONMON_SERIAL_PORT);
    ASSERT_EQ(AUD_SUCCESS, aud_socket_open_dgram(&member, AF_INET));
    aud_socket_set_reuseaddr(member, 1);
    aud_socket_set_reuseport(member, 1);
    ASSERT_EQ(AUD_SUCCESS, aud_socket_bind(member, &any));
    aud_sockaddr group;
    aud_sockaddr_set_inet_string(&group, AF_INET, k_group, CONMON_SERIAL_PORT);
    ASSERT_EQ(AUD_SUCCESS, aud_socket_join_multicast(member, &group, &interfaces[0]));

    ASSERT_EQ(AUD_SUCCESS, conmon_channel_send_message(serial, head));
    aud_utime timeout = {0, 500000};
    ASSERT_EQ(AUD_SUCCESS, aud_socket_wait_readable_one(member, &timeout));
    std::vector<uint8_t> got(2048);
    size_t length = got.size();
    ASSERT_EQ(AUD_SUCCESS, aud_socket_recv(member, got.data(), &length));
    got.resize(length);
    EXPECT_EQ(bytes, got);
    pump();
    EXPECT_TRUE(delivered.empty());  // its own message came back and was dropped
    aud_socket_close(&member);

    conmon_channels_close_tx_multicast_sockets(set);
    ASSERT_EQ(AUD_SUCCESS, conmon_channel_send_message(serial, head));
}

TEST_F(MulticastChannelNative, UnicastChannelIgnoresMulticastDatagrams)
{
    conmon_channel *metering = conmon_channels_get_channel(set, CONMON_CHANNEL_TYPE_METERING);
    ASSERT_EQ(AUD_SUCCESS, conmon_channel_initialise_remote_unicast(metering, 0, tx, rx));
    std::vector<std::vector<uint8_t>> metering_delivered;
    conmon_channel_set_callback(
        metering,
        [](conmon_channel *, const conmon_message_head *, void *user) {
            ((std::vector<std::vector<uint8_t>> *)user)->push_back({});
        },
        &metering_delivered);
    // The host is a member of the group (the serial channel joined it), so a
    // datagram to the group on the metering port reaches the metering socket.
    int fd = groupSender();
    ASSERT_TRUE(sendToGroup(fd, conmon_channel_get_port(metering), message(1, 4)));
    Peer peer;
    ASSERT_TRUE(peer.sendTo("10.77.0.1", conmon_channel_get_port(metering), message(2, 4)));
    pump();
    EXPECT_EQ(1u, metering_delivered.size());
    aud_socket_close(&fd);
}

} // namespace
