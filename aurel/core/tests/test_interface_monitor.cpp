// The interface monitor on an event loop, watching link and address changes
// that the test makes in its own network namespace.

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aud_event_loop.h"
#include "aud_interface.h"
#include "private_netns.h"

namespace {

struct Seen {
    std::vector<uint32_t> masks;
    int closing = 0;
};

// Sorts callbacks by cause. A closing notice only bumps `closing`, and every other cause appends
// its mask once per call, so `masks.size()` counts change callbacks.
void record(int cause, aud_interface_monitor *monitor, uint32_t changed)
{
    Seen *seen = static_cast<Seen *>(aud_interface_monitor_get_context(monitor));
    if (cause == AUD_INTERFACE_MONITOR_CLOSING) {
        seen->closing++;
    } else {
        seen->masks.push_back(changed);
    }
}

void ignore(int, aud_interface_monitor *, uint32_t) {}

class MonitorTest : public ::testing::Test {
protected:
    // Each test runs in its own network namespace, so the interface changes below touch no other
    // test. The loop and the monitor are created in that namespace, and `seen_` is the context the
    // `record` callback reads back.
    void SetUp() override
    {
        AUD_ENTER_PRIVATE_NETNS();
        ASSERT_EQ(AUD_SUCCESS, aud_event_loop_new(&loop_));
        ASSERT_EQ(AUD_SUCCESS, aud_interface_monitor_new(loop_, record, &seen_, &monitor_));
    }
    void TearDown() override
    {
        // Runs even when a test has already deleted the monitor and set `monitor_` to null; the
        // delete test shows that deleting null returns success.
        aud_interface_monitor_delete(monitor_);
        if (loop_) {
            aud_event_loop_free(loop_);
        }
    }

    // Runs the loop until the notifications have stopped coming; returns the
    // union of the masks reported.
    uint32_t settle()
    {
        // The loop stops at the first pass that adds no mask, but only once at least one mask has
        // arrived. It gives up after 50 passes. For example, masks on passes 1 and 2 and none on
        // pass 3 stop the loop after pass 3. `handled` counts from 0, so callers clear
        // `seen_.masks` first, or older masks would be folded into the union.
        uint32_t all = 0;
        size_t handled = 0;
        for (int pass = 0; pass < 50; pass++) {
            aud_utime wait = {0, 100000};
            EXPECT_EQ(AUD_SUCCESS, aud_event_loop_run_once(loop_, &wait, nullptr));
            if (seen_.masks.size() == handled && handled > 0) {
                break;
            }
            for (; handled < seen_.masks.size(); handled++) {
                all |= seen_.masks[handled];
            }
        }
        return all;
    }

    aud_event_loop *loop_ = nullptr;
    aud_interface_monitor *monitor_ = nullptr;
    Seen seen_;
};

TEST_F(MonitorTest, ReportsTheIndexesOfChangedLinksAndAddresses)
{
    // Fixed indexes 5 and 6 give known bits. Creating the pair changes both ends, so both bits 5
    // and 6 are expected.
    ASSERT_TRUE(aud_net_test::ip("link add veth0 index 5 type veth peer name veth1 index 6"));
    uint32_t changed = settle();
    EXPECT_EQ((1u << 5) | (1u << 6), changed);

    // Cleared so that `settle` folds only the masks caused by the next command.
    seen_.masks.clear();
    ASSERT_TRUE(aud_net_test::ip("addr add 10.3.0.1/24 dev veth1"));
    // An address change names only the device it was added to, veth1, so only bit 6 is set.
    EXPECT_EQ(1u << 6, settle());

    seen_.masks.clear();
    ASSERT_TRUE(aud_net_test::ip("link del veth0"));
    // Deleting one end of a veth pair also removes its peer, so both indexes are reported again.
    EXPECT_EQ((1u << 5) | (1u << 6), settle());
}

// Indexes of 32 and above fit no bit: the callback still runs, with mask 0.
// The whole index counts, so 257 and 258 are not taken for 1 and 2 (which
// would report lo and some other interface as changed).
TEST_F(MonitorTest, IndexesBeyondTheMaskSetNoBit)
{
    const struct {
        const char *name;
        int first;
        int second;
    } cases[] = {
        {"index 40", 40, 41},
        {"low byte 1 and 2", 257, 258},
        {"low byte 5 and 6", 0x10005, 0x10006},
    };
    for (const auto &c : cases) {
        // Each case clears the masks and ends by deleting the pair and settling. Its notifications
        // then do not reach the next case, which reuses the same names.
        SCOPED_TRACE(c.name);
        seen_.masks.clear();
        ASSERT_TRUE(aud_net_test::ip("link add vetha index " + std::to_string(c.first) +
                                     " type veth peer name vethb index " + std::to_string(c.second)));
        ASSERT_TRUE(aud_net_test::ip("addr add 10.4.0.1/24 dev vetha"));
        // A union of 0 together with a non-empty mask list shows the callback ran with mask 0.
        // Indexes 257 and 0x10005 would set bits 1 and 5 if only the low byte were used.
        EXPECT_EQ(0u, settle());
        EXPECT_FALSE(seen_.masks.empty());
        ASSERT_TRUE(aud_net_test::ip("link del vetha"));
        settle();
    }
}

// One netlink message: header, then body; the length covers both.
std::string netlinkMessage(uint16_t type, uint16_t flags, const std::string &body)
{
    nlmsghdr header{};
    // `NLMSG_LENGTH` adds the aligned header size to the body size, so `nlmsg_len` covers both but
    // not the trailing padding. With body "ab" that is 16 + 2 = 18, and the string is then padded
    // to 20. The padding makes concatenated messages start on aligned boundaries, as a parser
    // walking a multipart datagram expects.
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    std::string message(reinterpret_cast<const char *>(&header), sizeof(header));
    message += body;
    message.resize(NLMSG_ALIGN(message.size()), '\0');
    return message;
}

std::string linkMessage(uint16_t type, uint16_t flags, int index)
{
    ifinfomsg info{};
    info.ifi_index = index;
    // The zeroed `ifinfomsg` carries only the index. The monitor needs only the index to pick the
    // bit.
    return netlinkMessage(type, flags, std::string(reinterpret_cast<const char *>(&info), sizeof(info)));
}

std::string addressMessage(uint16_t type, uint16_t flags, uint32_t index)
{
    ifaddrmsg info{};
    info.ifa_family = AF_INET;
    info.ifa_index = index;
    return netlinkMessage(type, flags, std::string(reinterpret_cast<const char *>(&info), sizeof(info)));
}

// Datagrams sent straight to the monitor's netlink port, to show what the
// kernel sends rarely or never: other message kinds, short messages, several
// messages in one datagram.
TEST_F(MonitorTest, ReadsOnlyLinkAndAddressMessagesOfOneNotification)
{
    sockaddr_nl monitor_address{};
    socklen_t length = sizeof(monitor_address);
    // Reads the monitor's own netlink port so that hand-built datagrams can be sent to it directly
    // rather than waiting for the kernel.
    ASSERT_EQ(0, getsockname(aud_interface_monitor_get_fd(monitor_), reinterpret_cast<sockaddr *>(&monitor_address),
                             &length));
    int sender = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(sender, 0);

    const uint16_t multi = NLM_F_MULTI;
    const struct {
        const char *name;
        std::string datagram;
        uint32_t mask;
    } cases[] = {
        {"new link", linkMessage(RTM_NEWLINK, 0, 3), 1u << 3},
        {"deleted address", addressMessage(RTM_DELADDR, 0, 4), 1u << 4},
        {"route message names no interface", linkMessage(RTM_NEWROUTE, 0, 3), 0},
        {"no-op message", netlinkMessage(NLMSG_NOOP, 0, ""), 0},
        {"link message too short for an index", netlinkMessage(RTM_NEWLINK, 0, ""), 0},
        {"address message too short for an index", netlinkMessage(RTM_NEWADDR, 0, "ab"), 0},
        {"every part of a multipart message",
         linkMessage(RTM_NEWLINK, multi, 3) + addressMessage(RTM_NEWADDR, multi, 5) +
             netlinkMessage(NLMSG_DONE, multi, std::string(4, '\0')),
         (1u << 3) | (1u << 5)},
        {"nothing after done",
         linkMessage(RTM_NEWLINK, multi, 3) + netlinkMessage(NLMSG_DONE, multi, std::string(4, '\0')) +
             linkMessage(RTM_NEWLINK, multi, 5),
         1u << 3},
        {"only the first of single messages",
         linkMessage(RTM_NEWLINK, NLM_F_REQUEST, 3) + linkMessage(RTM_NEWLINK, 0, 5), 1u << 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        seen_.masks.clear();
        ASSERT_EQ(static_cast<ssize_t>(c.datagram.size()),
                  sendto(sender, c.datagram.data(), c.datagram.size(), 0,
                         reinterpret_cast<const sockaddr *>(&monitor_address), sizeof(monitor_address)));
        // Waits only until the first callback, for up to 20 passes. Each datagram must then have
        // produced exactly one callback, including the cases whose mask is 0.
        for (int pass = 0; pass < 20 && seen_.masks.empty(); pass++) {
            aud_utime wait = {0, 100000};
            ASSERT_EQ(AUD_SUCCESS, aud_event_loop_run_once(loop_, &wait, nullptr));
        }
        ASSERT_EQ(1u, seen_.masks.size());
        EXPECT_EQ(c.mask, seen_.masks[0]);
    }
    close(sender);
}

TEST_F(MonitorTest, DeleteUnregistersTheSocket)
{
    int fd = aud_interface_monitor_get_fd(monitor_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(AUD_SUCCESS, aud_interface_monitor_delete(monitor_));
    // Cleared so that `TearDown` does not delete the monitor a second time.
    monitor_ = nullptr;
    // Nothing is registered for the descriptor any more.
    EXPECT_EQ(AUD_ERR_NOTFOUND, aud_event_loop_set_socket_callback(loop_, fd, AUD_SOCKET_SET_READ, nullptr, nullptr,
                                                                   AUD_SOCKET_MODE_MUST_EXIST));
    EXPECT_EQ(AUD_SUCCESS, aud_interface_monitor_delete(nullptr));
    // Deleting the monitor does not invoke the callback with the closing cause.
    EXPECT_EQ(0, seen_.closing);
}

TEST(Monitor, MissingArguments)
{
    aud_event_loop *loop = nullptr;
    ASSERT_EQ(AUD_SUCCESS, aud_event_loop_new(&loop));
    aud_interface_monitor *monitor = nullptr;
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_interface_monitor_create(nullptr, ignore, nullptr, &monitor));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_interface_monitor_create(loop, nullptr, nullptr, &monitor));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_interface_monitor_create(loop, ignore, nullptr, nullptr));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_interface_monitor_create_env(nullptr, ignore, nullptr, &monitor));
    // A failed create leaves the output pointer untouched at null.
    EXPECT_EQ(nullptr, monitor);
    aud_event_loop_free(loop);
}

TEST(Monitor, SecondMonitorOnTheSameLoopIsIndependent)
{
    aud_event_loop *loop = nullptr;
    ASSERT_EQ(AUD_SUCCESS, aud_event_loop_new(&loop));
    aud_interface_monitor *a = nullptr;
    aud_interface_monitor *b = nullptr;
    ASSERT_EQ(AUD_SUCCESS, aud_interface_monitor_create(loop, ignore, nullptr, &a));
    ASSERT_EQ(AUD_SUCCESS, aud_interface_monitor_create(loop, ignore, nullptr, &b));
    // Each monitor opens its own socket, so the two descriptors differ and each is registered with
    // the loop on its own.
    EXPECT_NE(aud_interface_monitor_get_fd(a), aud_interface_monitor_get_fd(b));
    aud_interface_monitor_delete(a);
    aud_interface_monitor_delete(b);
    aud_event_loop_free(loop);
}

} // namespace
