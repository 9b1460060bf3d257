// A channel set on the host's interfaces for the channel tests: a private
// environment (with or without an event loop), a networks table the test
// fills, interface records to match, and a record of delivered messages.
#pragma once

#include <arpa/inet.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "aud_env.h"
#include "aud_interface.h"
#include "conmon_channel.h"

// Each test calls makeSet first; TearDown then releases whatever makeSet managed to create.
class ChannelFixture : public ::testing::Test {
protected:
    // Release runs in the reverse order of creation: the set first, then the tables, then the
    // environment it was built on. If makeSet stopped at a failed assertion, some members may
    // still be nullptr.
    void TearDown() override
    {
        conmon_channels_delete(set);
        conmon_subscription_table_delete(tx);
        conmon_subscription_table_delete(rx);
        aud_env_free(env);
    }

    // One network per interface name, with its IPv4 address and link up.
    void makeSet(const std::vector<const char *> &interface_names, uint32_t mask, bool with_loop, int loopback = 0)
    {
        // Logging is always on, and a loop is added only when with_loop is set; pump checks
        // env->loop to decide how to drive the sockets.
        uint32_t options = AUD_ENV_OPTION_LOG | (with_loop ? AUD_ENV_OPTION_LOOP : 0);
        // ASSERT in a void helper returns only from makeSet, so the test keeps running with
        // members still nullptr.
        ASSERT_EQ(AUD_SUCCESS, aud_env_new_private(options, &env));
        memset(interfaces, 0, sizeof(interfaces));
        memset(&networks, 0, sizeof(networks));
        // Names are stored in the fixed interfaces array, so their count must not exceed
        // CONMON_MAX_NETWORKS.
        networks.count = (uint16_t)interface_names.size();
        for (size_t n = 0; n < interface_names.size(); n++) {
            ASSERT_EQ(AUD_SUCCESS, aud_interface_get_by_name(&interfaces[n], interface_names[n]));
            conmon_network &net = networks.networks[n];
            net.interface_index = interfaces[n].index;
            net.link_up = 1;
            // The address is taken from the IPv4 member of the interface address, so each named
            // interface needs an IPv4 address.
            net.address = interfaces[n].address.addr.in.sin_addr.s_addr;
        }
        // Each table holds four records.
        tx = conmon_subscription_table_new(4);
        rx = conmon_subscription_table_new(4);
        set = conmon_channels_create(env, interfaces, &networks, mask, loopback);
        ASSERT_NE(nullptr, set);
        own.process_id = 77;
        memcpy(own.device_id, "\x00\x1d\xc1\x00\x00\x00\x00\x01", 8);
        // The set's own instance id is set after creation; message() builds heads with a different
        // device id and process 5 by default.
        conmon_channels_set_instance_id(set, &own);
    }

    void listen(conmon_channel *channel)
    {
        conmon_channel_set_callback(
            channel,
            [](conmon_channel *, const conmon_message_head *head, void *user) {
                // user is the this pointer passed in listen, so the fixture must outlive any
                // delivery.
                auto *self = (ChannelFixture *)user;
                const uint8_t *bytes = (const uint8_t *)head;
                // The stored copy is the head's total size, as read from the head, measured from
                // its first byte.
                self->delivered.emplace_back(bytes, bytes + conmon_message_head_get_total_size(head));
            },
            this);
    }

    // Processes the set's sockets (or runs its loop) for a short while.
    void pump(int passes = 20)
    {
        for (int i = 0; i < passes; i++) {
            // The second field is in microseconds, so each pass waits about 5 ms, and the default
            // 20 passes take about 100 ms.
            aud_utime step = {0, 5000};
            if (env->loop) {
                aud_event_loop_run_once(env->loop, &step, NULL);
            } else {
                aud_utime_sleep(&step);
                conmon_channels_process_sockets(set);
            }
        }
    }

    // A conmon message from a sender other than the set itself.
    static std::vector<uint8_t> message(uint16_t seqnum, size_t body, uint16_t process = 5)
    {
        // Every byte is set to 0xB0 first, so the body keeps that fill while the head fields are
        // written below.
        std::vector<uint8_t> bytes(CONMON_MESSAGE_HEAD_SIZE + body, 0xB0);
        conmon_message_head *head = (conmon_message_head *)bytes.data();
        conmon_instance_id id = {{0, 0x1d, 0xc1, 9, 9, 9, 9, 9}, process};
        conmon_message_head_set_class(head, 1);
        // The total size is head plus body; for a body of 10 it is CONMON_MESSAGE_HEAD_SIZE + 10,
        // truncated by the uint16_t cast above 65535.
        conmon_message_head_set_total_size(head, (uint16_t)bytes.size());
        conmon_message_head_set_seqnum(head, seqnum);
        conmon_message_head_set_instance_id(head, &id);
        conmon_message_head_set_vendor_id(head, CONMON_VENDOR_ID_LUMIVANE);
        return bytes;
    }

    aud_env *env = nullptr;
    aud_interface interfaces[CONMON_MAX_NETWORKS];
    conmon_networks networks;
    conmon_subscription_table *tx = nullptr;
    conmon_subscription_table *rx = nullptr;
    conmon_channels *set = nullptr;
    conmon_instance_id own;
    std::vector<std::vector<uint8_t>> delivered;
};

// A plain UDP socket for the far end of a test.
class Peer {
public:
    Peer()
    {
        aud_sockaddr any;
        // Binding to port 0 on loopback lets the system choose the port, which is then read back
        // from the local address.
        aud_sockaddr_set_inet_loopback(&any, AF_INET, 0);
        EXPECT_EQ(AUD_SUCCESS, aud_socket_open_bound(&fd_, &any));
        aud_sockaddr bound;
        aud_socket_get_local_address(fd_, &bound);
        port_ = aud_sockaddr_get_port(&bound);
    }
    ~Peer() { aud_socket_close(&fd_); }
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    bool sendTo(const char *address, uint16_t port, const std::vector<uint8_t> &bytes)
    {
        aud_sockaddr to;
        aud_sockaddr_set_inet_string(&to, AF_INET, address, port);
        size_t length = bytes.size();
        // A send counts as successful only when the whole vector went out as one datagram.
        return aud_socket_sendto(fd_, bytes.data(), &length, &to) == AUD_SUCCESS && length == bytes.size();
    }
    // One datagram within the timeout, or an empty vector.
    std::vector<uint8_t> receive(int32_t usecs = 500000)
    {
        // The timeout is in microseconds; the default of 500000 is half a second.
        aud_utime timeout = {0, usecs};
        if (aud_socket_wait_readable_one(fd_, &timeout) != AUD_SUCCESS)
            return {};
        std::vector<uint8_t> buffer(2048);
        size_t length = buffer.size();
        if (aud_socket_recv(fd_, buffer.data(), &length) != AUD_SUCCESS)
            return {};
        // The buffer is shrunk to the received length, so callers see just the datagram bytes.
        buffer.resize(length);
        return buffer;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};
