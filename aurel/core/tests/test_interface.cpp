// The interface list, its lookups and the host names, against a fake kernel
// (hardware a namespace cannot show: wireless cards, link speeds, switch
// ports) and against the real kernel inside a private network namespace.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <unistd.h>

#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aud_interface.h"
#include "aud_interface_ops.h"
#include "private_netns.h"

namespace {

// Request number the fake treats as the wireless probe: it succeeds only for links marked wireless
// and fails with EOPNOTSUPP otherwise, while every other unmatched request fails with EINVAL.
const unsigned long k_siocgiwname = 0x8B01;

// ---- A fake kernel behind the interface operations ----

struct FakeLink {
    std::string name;
    int index = 0;
    // Handed back as the hardware address family by SIOCGIFHWADDR; the loopback and tunnel links
    // set it.
    int hwtype = ARPHRD_ETHER;
    // Cast to short for SIOCGIFFLAGS; the default describes an up, running, multicast link.
    unsigned flags = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
    std::array<uint8_t, 6> mac{};
    const char *address = nullptr; // null: the query fails with address_errno
    const char *netmask = nullptr;
    // errno for both SIOCGIFADDR and SIOCGIFNETMASK when the matching text is null; the default is
    // tolerated by the list, while a value such as EACCES fails the whole call.
    int address_errno = EADDRNOTAVAIL;
    bool wireless = false;
    std::optional<uint32_t> speed; // none: the ethtool query fails
    int parent = 0;                // IFLA_LINK in the link dump
    // An unlisted link still answers the ioctls and appears in the built link dump, which is how
    // switch ports behind a host port are modelled.
    bool listed = true;            // appears in the interface table
};

std::string tableHeader()
{
    // The two header lines the parser must skip.
    return "Inter-|   Receive                                                |  Transmit\n"
           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
           "carrier compressed\n";
}

std::string tableLine(const std::string &name)
{
    // Right-aligns the name to six columns and follows it with a colon and sixteen zero counters;
    // "eth0" gets two leading spaces, a name of six or more characters none.
    return std::string(name.size() < 6 ? 6 - name.size() : 0, ' ') + name +
           ":       0       0    0    0    0     0          0         0        0       0    0    0    0     0       "
           "0          0\n";
}

// Stands in for the kernel behind the interface ops: links answer the per-name ioctls, the text
// table shows only listed links, and the link dump is either scripted or built from all links.
// Every field is public so tests script it directly.
class FakeKernel {
public:
    std::deque<FakeLink> links; // references stay valid as links are added
    // Texts handed out by successive opens of the table; when exhausted the
    // table is built from the listed links.
    std::vector<std::string> tables;
    int fail_open_number = 0; // this open (1-based) fails with EACCES
    // Counts every open, failed ones included; tests reset it so scripted tables or
    // fail_open_number apply again from the first open.
    int opens = 0;

    // Makes the netlink open fail with EACCES.
    bool netlink_fails = false;
    // Datagrams the link dump answers with; empty: built from the links.
    std::vector<std::string> dump;
    // Lets tests tell whether the switch-port search ran.
    int netlink_opens = 0;

    // Linear search for the first link with that name, or null, which ioctl turns into ENODEV.
    FakeLink *byName(const char *name)
    {
        for (auto &link : links) {
            if (link.name == name) {
                return &link;
            }
        }
        return nullptr;
    }
    // Same search keyed by index, used only by SIOCGIFNAME.
    FakeLink *byIndex(int index)
    {
        for (auto &link : links) {
            if (link.index == index) {
                return &link;
            }
        }
        return nullptr;
    }

    // Rebuilt on every call, so links added or cleared between opens show up in the next read;
    // unlisted links are left out.
    std::string table() const
    {
        std::string text = tableHeader();
        for (const auto &link : links) {
            if (link.listed) {
                text += tableLine(link.name);
            }
        }
        return text;
    }

    // Every link, listed or not, goes into one datagram in insertion order, and the DONE message
    // comes as a second datagram.
    std::vector<std::string> builtDump() const
    {
        std::string datagram;
        for (const auto &link : links) {
            datagram += linkMessage(link.index, link.name, link.parent);
        }
        return {datagram, doneMessage()};
    }

    // rta_len is the unpadded header-plus-payload length while the buffer is padded by RTA_SPACE
    // to 4-byte alignment, so a 5-byte payload such as "eth0" with its NUL gives rta_len 9 in 12
    // bytes.
    static std::string attribute(uint16_t type, const void *data, size_t size)
    {
        std::string out(RTA_SPACE(size), '\0');
        rtattr header{};
        header.rta_len = RTA_LENGTH(size);
        header.rta_type = type;
        memcpy(&out[0], &header, sizeof(header));
        memcpy(&out[RTA_LENGTH(0)], data, size);
        return out;
    }

    // Same scheme for a netlink message: nlmsg_len excludes the trailing padding, the body starts
    // at NLMSG_HDRLEN, and the sequence number is always 1.
    static std::string message(uint16_t type, uint16_t flags, const std::string &body)
    {
        std::string out(NLMSG_SPACE(body.size()), '\0');
        nlmsghdr header{};
        header.nlmsg_len = NLMSG_LENGTH(body.size());
        header.nlmsg_type = type;
        header.nlmsg_flags = flags;
        header.nlmsg_seq = 1;
        memcpy(&out[0], &header, sizeof(header));
        memcpy(&out[NLMSG_HDRLEN], body.data(), body.size());
        return out;
    }

    // The name attribute includes the terminating NUL; IFLA_LINK is added only for a nonzero
    // parent, so top-level links carry no parent attribute at all.
    static std::string linkMessage(int index, const std::string &name, int parent)
    {
        ifinfomsg info{};
        info.ifi_index = index;
        std::string body(reinterpret_cast<const char *>(&info), sizeof(info));
        body += attribute(IFLA_IFNAME, name.c_str(), name.size() + 1);
        if (parent) {
            int32_t p = parent;
            body += attribute(IFLA_LINK, &p, sizeof(p));
        }
        return message(RTM_NEWLINK, NLM_F_MULTI, body);
    }

    // DONE with a four-byte zero body, flagged as part of the multipart reply.
    static std::string doneMessage() { return message(NLMSG_DONE, NLM_F_MULTI, std::string(4, '\0')); }

    int ioctl(unsigned long request, void *argument)
    {
        auto *r = static_cast<ifreq *>(argument);
        // SIOCGIFNAME is the one request keyed by index; all others find the link by the name in
        // the request.
        if (request == SIOCGIFNAME) {
            FakeLink *link = byIndex(r->ifr_ifindex);
            if (!link) {
                return fail(ENODEV);
            }
            strncpy(r->ifr_name, link->name.c_str(), IFNAMSIZ - 1);
            return 0;
        }
        FakeLink *link = byName(r->ifr_name);
        if (!link) {
            return fail(ENODEV);
        }
        switch (request) {
        case SIOCGIFHWADDR:
            r->ifr_hwaddr.sa_family = static_cast<sa_family_t>(link->hwtype);
            // The six MAC bytes go into sa_data.
            memcpy(r->ifr_hwaddr.sa_data, link->mac.data(), 6);
            return 0;
        case SIOCGIFINDEX:
            r->ifr_ifindex = link->index;
            return 0;
        case SIOCGIFFLAGS:
            r->ifr_flags = static_cast<short>(link->flags);
            return 0;
        case SIOCGIFADDR:
        case SIOCGIFNETMASK: {
            // Both queries share address_errno, so a link without netmask text fails the netmask
            // query the same way as the address query.
            const char *text = request == SIOCGIFADDR ? link->address : link->netmask;
            if (!text) {
                return fail(link->address_errno);
            }
            sockaddr_in in{};
            in.sin_family = AF_INET;
            // inet_addr yields network byte order, the order the real ioctl stores.
            in.sin_addr.s_addr = inet_addr(text);
            memcpy(&r->ifr_addr, &in, sizeof(in));
            return 0;
        }
        case SIOCETHTOOL: {
            if (!link->speed) {
                return fail(EOPNOTSUPP);
            }
            auto *command = reinterpret_cast<ethtool_cmd *>(r->ifr_data);
            // Only the get-settings command is expected; the 32-bit speed is split into low and
            // high 16-bit halves, so 2500 gives speed 2500 and speed_hi 0, and 0xFFFFFFFF gives
            // 0xFFFF in both.
            EXPECT_EQ(static_cast<uint32_t>(ETHTOOL_GSET), command->cmd);
            command->speed = static_cast<uint16_t>(*link->speed & 0xffff);
            command->speed_hi = static_cast<uint16_t>(*link->speed >> 16);
            return 0;
        }
        default:
            if (request == k_siocgiwname) {
                return link->wireless ? 0 : fail(EOPNOTSUPP);
            }
            return fail(EINVAL);
        }
    }

    // Follows the system call convention: errno set, -1 returned.
    static int fail(int err)
    {
        errno = err;
        return -1;
    }

    std::string open_text; // keeps the memory of the open table alive
    // Datagrams still to be received from the current netlink open; every open refills it.
    std::vector<std::string> pending_dump;
};

// The ops table holds plain function pointers with no context argument, so the fake functions
// reach the fixture's kernel through this pointer, set only between SetUp and TearDown.
FakeKernel *g_fake = nullptr;

FILE *fakeOpenList()
{
    FakeKernel &k = *g_fake;
    // Counting before the check makes fail_open_number 1-based and lets tables be indexed by opens
    // - 1; past the scripted tables, the text is built from the links.
    k.opens++;
    if (k.opens == k.fail_open_number) {
        errno = EACCES;
        return nullptr;
    }
    k.open_text = static_cast<size_t>(k.opens) <= k.tables.size() ? k.tables[k.opens - 1] : k.table();
    // fmemopen reads open_text in place, which is why the text lives in a member and not a local.
    return fmemopen(&k.open_text[0], k.open_text.size(), "r");
}

int fakeIoctl(int, unsigned long request, void *argument)
{
    return g_fake->ioctl(request, argument);
}

int fakeNetlinkOpen()
{
    g_fake->netlink_opens++;
    if (g_fake->netlink_fails) {
        errno = EACCES;
        return -1;
    }
    // The reply is fixed at open time, so each open restarts it; the descriptor is a real one on
    // /dev/null so that closing it behaves like closing a socket.
    g_fake->pending_dump = g_fake->dump.empty() ? g_fake->builtDump() : g_fake->dump;
    return open("/dev/null", O_RDONLY);
}

ssize_t fakeNetlinkSend(int, const void *data, size_t length)
{
    // The request: one RTM_GETLINK dump of every link.
    EXPECT_EQ(32u, length);
    // 32 bytes is a 16-byte netlink header plus a 16-byte ifinfomsg; the header is copied out with
    // memcpy because the buffer carries no alignment guarantee.
    nlmsghdr header;
    memcpy(&header, data, sizeof(header));
    EXPECT_EQ(RTM_GETLINK, header.nlmsg_type);
    EXPECT_EQ(NLM_F_REQUEST | NLM_F_ROOT, header.nlmsg_flags);
    // Reports the whole request as sent.
    return static_cast<ssize_t>(length);
}

ssize_t fakeNetlinkRecv(int, void *buffer, size_t size)
{
    auto &pending = g_fake->pending_dump;
    // An exhausted reply answers EAGAIN instead of blocking, so a reader that waits for more than
    // the dump holds, such as a DONE that never comes, sees a failure.
    if (pending.empty()) {
        errno = EAGAIN;
        return -1;
    }
    std::string next = pending.front();
    pending.erase(pending.begin());
    // One datagram per call, cut to the buffer size with the rest dropped, as a datagram socket
    // would.
    size_t n = std::min(size, next.size());
    memcpy(buffer, next.data(), n);
    return static_cast<ssize_t>(n);
}

void fakeNetlinkClose(int fd)
{
    close(fd);
}

// Positional initializer: the order must follow the fields of aud_interface_ops.
const aud_interface_ops k_fake_ops = {fakeOpenList,    fakeIoctl,        fakeNetlinkOpen,
                                      fakeNetlinkSend, fakeNetlinkRecv, fakeNetlinkClose};

class FakeKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // g_fake is set before the fake ops are installed, and TearDown restores the previous ops
        // before clearing it, so the fake functions never see a null kernel while installed.
        g_fake = &kernel;
        previous_ = aud_interface_set_ops(&k_fake_ops);
    }
    void TearDown() override
    {
        aud_interface_set_ops(previous_);
        g_fake = nullptr;
    }

    // Returns a reference into the deque that stays valid as more links are added; the last MAC
    // byte is the index, which the MAC lookup relies on, and each link reports 1000 through
    // ethtool unless a test changes it.
    FakeLink &add(const std::string &name, int index)
    {
        FakeLink link;
        link.name = name;
        link.index = index;
        link.mac = {0x00, 0x1d, 0xc1, 0x00, 0x00, static_cast<uint8_t>(index)};
        link.speed = 1000;
        kernel.links.push_back(link);
        return kernel.links.back();
    }

    // Index 1, an all-zero MAC and no ethtool speed, with the loopback address and netmask.
    FakeLink &addLoopback()
    {
        FakeLink &lo = add("lo", 1);
        lo.hwtype = ARPHRD_LOOPBACK;
        lo.flags = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;
        lo.mac = {};
        lo.address = "127.0.0.1";
        lo.netmask = "255.0.0.0";
        lo.speed.reset();
        return lo;
    }

    // Copies the records into a vector and frees the array at once, so no test keeps ownership;
    // the vector is empty when count comes back 0.
    std::vector<aud_interface> list(aud_error expected = AUD_SUCCESS)
    {
        aud_interface *records = nullptr;
        unsigned int count = 0;
        EXPECT_EQ(expected, aud_interfaces_get(nullptr, &records, &count));
        std::vector<aud_interface> out(records, records + count);
        aud_interfaces_free(records);
        return out;
    }

    // Fails the test on a miss but still returns the zeroed record.
    aud_interface only(const std::string &name)
    {
        aud_interface found{};
        EXPECT_EQ(AUD_SUCCESS, aud_interface_get_by_name(&found, name.c_str())) << name;
        return found;
    }

    FakeKernel kernel;

private:
    const aud_interface_ops *previous_ = nullptr;
};

// Gives an empty string for a record without an address, which the expectations below rely on.
std::string addressText(const aud_sockaddr &address)
{
    char buffer[64];
    return aud_sockaddr_to_address_string(&address, buffer, sizeof(buffer));
}

// ---- One line of the table ----

TEST_F(FakeKernelTest, ParseLineSkipsWhatIsNotAnInterface)
{
    add("eth0", 2);
    FakeLink &tunnel = add("tun0", 3);
    tunnel.hwtype = ARPHRD_TUNNEL;

    // The record is filled with 0xAA and accepted preset to -1, so each case shows accepted is
    // always written and only an accepted line reads back as eth0 with index 2. Header, empty,
    // blank and nameless lines and the tunnel are skipped with success; a name the fake kernel
    // does not know fails with NODEV.
    const struct {
        const char *name;
        std::string line;
        aud_error result;
        int accepted;
    } cases[] = {
        {"first header line", "Inter-|   Receive    |  Transmit\n", AUD_SUCCESS, 0},
        {"second header line", " face |bytes    packets errs|bytes\n", AUD_SUCCESS, 0},
        {"empty line", "", AUD_SUCCESS, 0},
        {"blank line", "   \t\n", AUD_SUCCESS, 0},
        {"empty name", "   : 0 0 0\n", AUD_SUCCESS, 0},
        {"tunnel", tableLine("tun0"), AUD_SUCCESS, 0},
        {"ethernet", tableLine("eth0"), AUD_SUCCESS, 1},
        {"vanished interface", tableLine("gone0"), AUD_ERR_NODEV, 0},
    };
    // The ioctls go to the fake, so the socket is only passed through.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        aud_interface record;
        memset(&record, 0xAA, sizeof(record));
        int accepted = -1;
        EXPECT_EQ(c.result, aud_interface_parse_line(fd, c.line.c_str(), &record, &accepted));
        EXPECT_EQ(c.accepted, accepted);
        if (c.accepted) {
            EXPECT_STREQ("eth0", record.name);
            EXPECT_EQ(2u, record.index);
        }
    }
    close(fd);
}

// ---- Kinds, flags and addresses ----

TEST_F(FakeKernelTest, KindsFlagsAndAddresses)
{
    addLoopback();
    FakeLink &eth0 = add("eth0", 2);
    eth0.address = "192.168.1.10";
    eth0.netmask = "255.255.255.0";
    FakeLink &eth1 = add("eth1", 3);
    eth1.flags = IFF_UP; // administratively up, no carrier
    FakeLink &wlan = add("wlan0", 4);
    wlan.wireless = true;
    // wlan0 is running but lacks IFF_MULTICAST, so it reports multicast 0; eth1 has neither
    // running nor multicast.
    wlan.flags = IFF_UP | IFF_RUNNING;

    // Records come back in link order, so expected[i] lines up with kernel.links[i]; eth1 shows
    // that IFF_UP without IFF_RUNNING reports up 0.
    std::vector<aud_interface> all = list();
    ASSERT_EQ(4u, all.size());

    const struct {
        const char *name;
        uint32_t kind;
        uint32_t up;
        uint32_t loopback;
        uint32_t multicast;
        const char *address;
        const char *netmask;
    } expected[] = {
        {"lo", AUD_INTERFACE_KIND_LOOPBACK, 1, 1, 0, "127.0.0.1", "255.0.0.0"},
        {"eth0", AUD_INTERFACE_KIND_ETHERNET, 1, 0, 1, "192.168.1.10", "255.255.255.0"},
        {"eth1", AUD_INTERFACE_KIND_ETHERNET, 0, 0, 0, "", ""},
        {"wlan0", AUD_INTERFACE_KIND_WIRELESS, 1, 0, 0, "", ""},
    };
    for (size_t i = 0; i < all.size(); i++) {
        SCOPED_TRACE(expected[i].name);
        const aud_interface &r = all[i];
        EXPECT_STREQ(expected[i].name, r.name);
        EXPECT_EQ(kernel.links[i].index, static_cast<int>(r.index));
        EXPECT_EQ(0, memcmp(kernel.links[i].mac.data(), r.mac, 6));
        EXPECT_EQ(expected[i].kind, r.kind);
        EXPECT_EQ(expected[i].up, r.up);
        EXPECT_EQ(expected[i].loopback, r.loopback);
        EXPECT_EQ(expected[i].multicast, r.multicast);
        // eth1 and wlan0 have no address text, so their queries fail with the default
        // EADDRNOTAVAIL, and they are still listed with empty address and netmask.
        EXPECT_EQ(expected[i].address, addressText(r.address));
        EXPECT_EQ(expected[i].netmask, addressText(r.netmask));
        // Known addresses have the IPv4 length, missing ones none.
        EXPECT_EQ(*expected[i].address ? AUD_SOCKADDR_INET_LEN : 0, r.address.len);
    }
}

TEST_F(FakeKernelTest, AddressQueryFailureOtherThanNoAddressFailsTheList)
{
    // eth0 lacks an address the tolerated way, eth1 the failing way; records and count are preset
    // to junk so the failure is seen to reset both.
    add("eth0", 2);
    FakeLink &eth1 = add("eth1", 3);
    eth1.address_errno = EACCES;
    aud_interface *records = reinterpret_cast<aud_interface *>(0x1);
    unsigned int count = 99;
    EXPECT_EQ(AUD_ERR_ACCES, aud_interfaces_get(nullptr, &records, &count));
    EXPECT_EQ(nullptr, records);
    EXPECT_EQ(0u, count);
}

// ---- Link speeds ----

TEST_F(FakeKernelTest, EthtoolSpeedsAreReportedInTheKnownSteps)
{
    // 0, 10, 100, 1000 and 10000 are reported unchanged, 2500 drops to 1000, and 5000, 40000 and
    // 0xFFFFFFFF fall to 100.
    const struct {
        uint32_t ethtool;
        uint32_t reported;
    } cases[] = {
        {0, 0},         {10, 10},    {100, 100},    {1000, 1000},        {2500, 1000},
        {10000, 10000}, {40000, 100}, {5000, 100}, {0xFFFFFFFFu, 100},
    };
    int index = 2;
    for (const auto &c : cases) {
        // One link per case, eth2 upward, so the records line up with the cases.
        add("eth" + std::to_string(index), index).speed = c.ethtool;
        index++;
    }
    std::vector<aud_interface> all = list();
    ASSERT_EQ(std::size(cases), all.size());
    for (size_t i = 0; i < all.size(); i++) {
        SCOPED_TRACE(cases[i].ethtool);
        EXPECT_EQ(cases[i].reported, all[i].link_speed);
    }
    // Nothing fell back to the switch ports.
    EXPECT_EQ(0, kernel.netlink_opens);
}

TEST_F(FakeKernelTest, HostPortTakesTheSlowestSwitchPortThatIsUp)
{
    // With no ethtool speed the host port is resolved through the link dump, where its ports are
    // the links whose parent is index 2; none is in the table, so only eth0 is listed.
    FakeLink &host = add("eth0", 2);
    host.speed.reset();
    const struct {
        const char *name;
        int index;
        uint32_t speed;
    } ports[] = {{"lan1", 10, 1000}, {"lan2", 11, 100}, {"lan3", 12, 0}, {"lan4", 13, 0xFFFFFFFFu}};
    for (const auto &p : ports) {
        FakeLink &port = add(p.name, p.index);
        port.speed = p.speed;
        port.parent = 2;
        port.listed = false;
    }
    // A faster link on another parent does not count.
    FakeLink &other = add("lan9", 20);
    other.speed = 10;
    other.parent = 5;
    other.listed = false;

    std::vector<aud_interface> all = list();
    ASSERT_EQ(1u, all.size());
    // 100 is also the fallback value, so the netlink count is what shows the dump was used.
    EXPECT_EQ(100u, all[0].link_speed);
    EXPECT_GT(kernel.netlink_opens, 0);
}

TEST_F(FakeKernelTest, HostPortFallbackCases)
{
    // Every case but all-gigabit ports ends at the 100 fallback: no ports, ports at 0, a failing
    // netlink open, an error reply, a message whose stated length runs past its 40-byte datagram,
    // and a dump without DONE all give no port speed, even where a port at 10 is present.
    const struct {
        const char *name;
        std::vector<uint32_t> port_speeds; // ports of eth0
        bool netlink_fails;
        std::vector<std::string> dump; // empty: the links as they are
        uint32_t expected;
    } cases[] = {
        {"all ports gigabit", {1000, 1000}, false, {}, 1000},
        {"no ports behind it", {}, false, {}, 100},
        {"all ports down", {0, 0}, false, {}, 100},
        {"netlink unavailable", {1000}, true, {}, 100},
        {"error reply",
         {1000},
         false,
         {FakeKernel::message(NLMSG_ERROR, 0, std::string(20, '\0'))},
         100},
        {"message longer than the datagram",
         {10},
         false,
         {FakeKernel::linkMessage(10, "lan1", 2).substr(0, 40)},
         100},
        {"dump that ends without done",
         {10},
         false,
         {FakeKernel::linkMessage(2, "eth0", 0) + FakeKernel::linkMessage(10, "lan1", 2)},
         100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the whole fake in place; g_fake still points at this object, so the installed ops
        // keep working.
        kernel = FakeKernel();
        FakeLink &host = add("eth0", 2);
        host.speed.reset();
        // Ports are named lan10 upward with matching indices, all under parent 2 and out of the
        // table.
        int index = 10;
        for (uint32_t speed : c.port_speeds) {
            FakeLink &port = add("lan" + std::to_string(index), index);
            port.speed = speed;
            port.parent = 2;
            port.listed = false;
            index++;
        }
        kernel.netlink_fails = c.netlink_fails;
        // An empty dump makes the netlink open build one from these links.
        kernel.dump = c.dump;
        std::vector<aud_interface> all = list();
        ASSERT_EQ(1u, all.size());
        EXPECT_EQ(c.expected, all[0].link_speed);
    }
}

TEST_F(FakeKernelTest, MalformedAttributesDoNotReachPastTheMessage)
{
    // The host has no ethtool speed; lan1 has 10 but no parent, and the scripted dump below
    // replaces the built one.
    add("eth0", 2).speed.reset();
    FakeLink &port = add("lan1", 10);
    port.speed = 10;
    port.listed = false;

    // A link record whose name attribute claims more bytes than the message
    // holds, followed by a proper one: the bad attribute is ignored.
    ifinfomsg info{};
    info.ifi_index = 10;
    std::string body(reinterpret_cast<const char *>(&info), sizeof(info));
    rtattr bad{};
    // 200 runs far past the message, which ends after the eight name bytes that follow.
    bad.rta_len = 200;
    bad.rta_type = IFLA_IFNAME;
    body.append(reinterpret_cast<const char *>(&bad), sizeof(bad));
    body.append("lan1\0\0\0\0", 8);
    // eth0's record and the crafted one share one datagram, followed by DONE.
    std::string datagram = FakeKernel::linkMessage(2, "eth0", 0) + FakeKernel::message(RTM_NEWLINK, NLM_F_MULTI, body);
    kernel.dump = {datagram, FakeKernel::doneMessage()};

    std::vector<aud_interface> all = list();
    ASSERT_EQ(1u, all.size());
    // lan1's record had no usable parent, so no port speed was found.
    EXPECT_EQ(100u, all[0].link_speed);
}

TEST_F(FakeKernelTest, NonEthernetWithoutEthtoolIsFastEthernet)
{
    // Neither the loopback nor the wireless link reports an ethtool speed, yet both get 100
    // without the link dump being opened, so the switch-port search does not run for these kinds.
    addLoopback();
    FakeLink &wlan = add("wlan0", 3);
    wlan.wireless = true;
    wlan.speed.reset();
    std::vector<aud_interface> all = list();
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(100u, all[0].link_speed);
    EXPECT_EQ(100u, all[1].link_speed);
    EXPECT_EQ(0, kernel.netlink_opens);
}

// ---- Reading the table twice ----

TEST_F(FakeKernelTest, EmptyTableGivesNoArray)
{
    // Only the header: the count finds nothing, the call succeeds with a null array and zero
    // count, and the table is opened once rather than twice.
    kernel.tables = {tableHeader()};
    aud_interface *records = reinterpret_cast<aud_interface *>(0x1);
    unsigned int count = 7;
    EXPECT_EQ(AUD_SUCCESS, aud_interfaces_list(&records, &count));
    EXPECT_EQ(nullptr, records);
    EXPECT_EQ(0u, count);
    EXPECT_EQ(1, kernel.opens);
}

TEST_F(FakeKernelTest, TableThatChangesBetweenTheTwoReads)
{
    add("eth0", 2);
    add("eth1", 3);
    add("eth2", 4);
    // The table is read twice; the result follows the second read whether it has more, fewer or no
    // lines than the first.
    const struct {
        const char *name;
        std::string first;
        std::string second;
        std::vector<std::string> names;
    } cases[] = {
        {"grows", tableHeader() + tableLine("eth0"), tableHeader() + tableLine("eth0") + tableLine("eth1") + tableLine("eth2"),
         {"eth0", "eth1", "eth2"}},
        {"shrinks", tableHeader() + tableLine("eth0") + tableLine("eth1"), tableHeader() + tableLine("eth1"), {"eth1"}},
        {"empties", tableHeader() + tableLine("eth0"), tableHeader(), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting opens makes each case's two scripted tables answer the next two opens.
        kernel.opens = 0;
        kernel.tables = {c.first, c.second};
        std::vector<aud_interface> all = list();
        ASSERT_EQ(c.names.size(), all.size());
        for (size_t i = 0; i < all.size(); i++) {
            EXPECT_EQ(c.names[i], all[i].name);
        }
    }
}

TEST_F(FakeKernelTest, SecondOpenFailureFreesTheArray)
{
    add("eth0", 2);
    // The first open counts eth0 and the second fails; the array already allocated is freed and
    // the outputs come back null and 0.
    kernel.fail_open_number = 2;
    aud_interface *records = reinterpret_cast<aud_interface *>(0x1);
    unsigned int count = 0;
    EXPECT_EQ(AUD_ERR_ACCES, aud_interfaces_list(&records, &count));
    EXPECT_EQ(nullptr, records);
    EXPECT_EQ(0u, count);
}

TEST_F(FakeKernelTest, FirstOpenFailure)
{
    // A failing first open returns its error with records left null.
    kernel.fail_open_number = 1;
    aud_interface *records = nullptr;
    unsigned int count = 0;
    EXPECT_EQ(AUD_ERR_ACCES, aud_interfaces_list(&records, &count));
    EXPECT_EQ(nullptr, records);
}

TEST_F(FakeKernelTest, LineErrorInSecondReadLeavesFilledRecordsWithTheCaller)
{
    add("eth0", 2);
    // The second read fills eth0 and then meets gone0, which the fake ioctl does not know; the
    // error is returned along with the one filled record, and the caller still owns and frees the
    // array.
    kernel.tables = {tableHeader() + tableLine("eth0"), tableHeader() + tableLine("eth0") + tableLine("gone0")};
    aud_interface *records = nullptr;
    unsigned int count = 0;
    EXPECT_EQ(AUD_ERR_NODEV, aud_interfaces_list(&records, &count));
    ASSERT_NE(nullptr, records);
    EXPECT_EQ(1u, count);
    EXPECT_STREQ("eth0", records[0].name);
    aud_interfaces_free(records);
}

TEST(InterfaceList, NullArguments)
{
    aud_interface *records = nullptr;
    unsigned int count = 0;
    // Null outputs are refused, and freeing a null array is allowed.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_interfaces_list(nullptr, &count));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_interfaces_get(nullptr, &records, nullptr));
    aud_interfaces_free(nullptr);
}

// ---- Lookups ----

class LookupTest : public FakeKernelTest {
protected:
    // Base SetUp runs first so the fake is installed before links are added: lo at 1, eth0 at 2
    // with an address, eth1 at 7 without one.
    void SetUp() override
    {
        FakeKernelTest::SetUp();
        addLoopback();
        FakeLink &eth0 = add("eth0", 2);
        eth0.address = "10.0.0.2";
        eth0.netmask = "255.255.255.0";
        add("eth1", 7);
    }
};

TEST_F(LookupTest, SingleLookups)
{
    aud_interface found{};
    EXPECT_EQ(AUD_SUCCESS, aud_interface_get_by_name(&found, "eth1"));
    EXPECT_EQ(7u, found.index);
    EXPECT_EQ(AUD_SUCCESS, aud_interface_get_by_index(&found, 2));
    EXPECT_STREQ("eth0", found.name);
    EXPECT_EQ("10.0.0.2", addressText(found.address));
    EXPECT_EQ(AUD_SUCCESS, aud_interface_get_loopback(&found));
    EXPECT_STREQ("lo", found.name);
    // add puts the index into the last MAC byte, so this MAC belongs to eth1.
    const uint8_t mac[6] = {0x00, 0x1d, 0xc1, 0x00, 0x00, 7};
    EXPECT_EQ(AUD_SUCCESS, aud_interface_get_by_mac(&found, mac));
    EXPECT_STREQ("eth1", found.name);

    // A null record only asks whether the interface exists.
    EXPECT_EQ(AUD_SUCCESS, aud_interface_get_by_name(nullptr, "eth0"));
    // A null name, MAC or, for the loopback lookup, record is an invalid parameter; only
    // get_by_name accepts a null record.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_interface_get_by_name(&found, nullptr));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_interface_get_loopback(nullptr));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_interface_get_by_mac(&found, nullptr));
}

TEST_F(LookupTest, MissCodesLeaveTheRecordAlone)
{
    aud_interface found;
    // Filled with 0x5A and copied, so each miss can be shown to leave every byte alone.
    memset(&found, 0x5A, sizeof(found));
    aud_interface before = found;
    const uint8_t unknown_mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(AUD_ERR_NOTFOUND, aud_interface_get_by_name(&found, "eth9"));
    EXPECT_EQ(AUD_ERR_NOTFOUND, aud_interface_get_by_index(&found, 99));
    EXPECT_EQ(AUD_ERR_NOTFOUND, aud_interface_get_by_mac(&found, unknown_mac));
    EXPECT_EQ(0, memcmp(&before, &found, sizeof(found)));

    // With no links the table is empty and even the loopback lookup misses.
    kernel.links.clear();
    EXPECT_EQ(AUD_ERR_NOTFOUND, aud_interface_get_loopback(&found));
    EXPECT_EQ(0, memcmp(&before, &found, sizeof(found)));
}

TEST_F(LookupTest, ByNameOrIndex)
{
    aud_interface found{};
    // Exactly one of a name or a nonzero index may be given; both or neither is an invalid
    // parameter.
    EXPECT_EQ(AUD_SUCCESS, aud_interface_get_by_name_or_index(&found, "eth1", 0));
    EXPECT_EQ(7u, found.index);
    EXPECT_EQ(AUD_SUCCESS, aud_interface_get_by_name_or_index(&found, nullptr, 2));
    EXPECT_STREQ("eth0", found.name);
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_interface_get_by_name_or_index(&found, "eth1", 7));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_interface_get_by_name_or_index(&found, nullptr, 0));
}

TEST_F(LookupTest, FindMatchesEveryGivenField)
{
    // mode chooses the fields to match, the name bit, the index bit, or 3 for both, in which case
    // name and index must agree on one interface; mode 0 is refused.
    const struct {
        const char *name;
        uint32_t mode;
        const char *query_name;
        uint32_t index;
        aud_error result;
        const char *found;
    } cases[] = {
        {"mode 0", 0, "eth0", 2, AUD_ERR_INVALIDPARAMETER, nullptr},
        {"by name", AUD_INTERFACE_ID_BY_NAME, "eth1", 0, AUD_SUCCESS, "eth1"},
        {"by index", AUD_INTERFACE_ID_BY_INDEX, "", 2, AUD_SUCCESS, "eth0"},
        {"both agree", 3, "eth0", 2, AUD_SUCCESS, "eth0"},
        {"both disagree", 3, "eth0", 7, AUD_ERR_NOTFOUND, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        aud_interface_id query{};
        query.mode = c.mode;
        strcpy(query.name, c.query_name);
        query.index = c.index;
        aud_interface found{};
        EXPECT_EQ(c.result, aud_interface_find(&found, &query));
        if (c.found) {
            EXPECT_STREQ(c.found, found.name);
        }
    }
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_interface_find(nullptr, nullptr));
}

TEST_F(LookupTest, ResolveEntriesInPlace)
{
    const struct {
        uint32_t mode;
        const char *name;
        uint32_t index;
        uint32_t status;
        const char *resolved_name;
        uint32_t resolved_index;
    } cases[] = {
        {AUD_INTERFACE_ID_BY_NAME, "eth1", 0, AUD_INTERFACE_ID_RESOLVED, "eth1", 7},
        {AUD_INTERFACE_ID_BY_INDEX, "", 2, AUD_INTERFACE_ID_RESOLVED, "eth0", 2},
        // The index wins when both bits are set.
        {3, "eth1", 1, AUD_INTERFACE_ID_RESOLVED, "lo", 1},
        {AUD_INTERFACE_ID_BY_NAME, "eth9", 55, 0, "eth9", 55},
        // Unknown index: status 0 and the name untouched.
        {AUD_INTERFACE_ID_BY_INDEX, "keep me", 99, 0, "keep me", 99},
        {0, "eth0", 0, 0, "eth0", 0},
    };
    // Entries are resolved in place and mode comes back as the status: RESOLVED with both name and
    // index filled in, or 0 with the entry left as given. A miss on one entry does not fail the
    // call.
    std::vector<aud_interface_id> entries(std::size(cases));
    for (size_t i = 0; i < entries.size(); i++) {
        entries[i].mode = cases[i].mode;
        strcpy(entries[i].name, cases[i].name);
        entries[i].index = cases[i].index;
    }
    ASSERT_EQ(AUD_SUCCESS, aud_interface_ids_resolve(nullptr, entries.data(), static_cast<unsigned>(entries.size())));
    for (size_t i = 0; i < entries.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].status, entries[i].mode);
        EXPECT_STREQ(cases[i].resolved_name, entries[i].name);
        EXPECT_EQ(cases[i].resolved_index, entries[i].index);
    }

    // A null array or a zero count is refused.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_interface_ids_resolve(nullptr, nullptr, 1));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_interface_ids_resolve(nullptr, entries.data(), 0));
    // With no links at all the whole call fails with NOTFOUND, unlike the per-entry misses above.
    kernel.links.clear();
    EXPECT_EQ(AUD_ERR_NOTFOUND, aud_interface_ids_resolve(nullptr, entries.data(), 1));
}

TEST_F(LookupTest, ListErrorIsPassedThrough)
{
    // The failing first open makes the name lookup return the list's access error; opens is reset
    // so the resolve call fails on its first open too.
    kernel.fail_open_number = 1;
    aud_interface found{};
    EXPECT_EQ(AUD_ERR_ACCES, aud_interface_get_by_name(&found, "eth0"));
    kernel.opens = 0;
    aud_interface_id entry{};
    entry.mode = AUD_INTERFACE_ID_BY_NAME;
    EXPECT_EQ(AUD_ERR_ACCES, aud_interface_ids_resolve(nullptr, &entry, 1));
}

TEST_F(LookupTest, EqualsComparesEveryField)
{
    // eth0 has an address and eth1 none, so both kinds of record are checked against their copies.
    aud_interface eth0 = only("eth0");
    aud_interface eth1 = only("eth1");
    aud_interface copy = eth0;
    EXPECT_TRUE(aud_interface_equals(&eth0, &copy));
    // Records without an address compare equal to their copies too.
    aud_interface eth1_copy = eth1;
    EXPECT_TRUE(aud_interface_equals(&eth1, &eth1_copy));
    EXPECT_FALSE(aud_interface_equals(&eth0, &eth1));
    // link_speed and the IPv4 address are both compared, so changing either breaks equality.
    copy.link_speed = 10;
    EXPECT_FALSE(aud_interface_equals(&eth0, &copy));
    copy = eth0;
    copy.address.addr.in.sin_addr.s_addr = inet_addr("10.0.0.3");
    EXPECT_FALSE(aud_interface_equals(&eth0, &copy));
    EXPECT_FALSE(aud_interface_equals(&eth0, nullptr));
}

TEST(Mac, IsZero)
{
    // Only all six bytes zero count as a zero MAC.
    const uint8_t zero[6] = {};
    const uint8_t last[6] = {0, 0, 0, 0, 0, 1};
    EXPECT_EQ(1, aud_mac_is_zero(zero));
    EXPECT_EQ(0, aud_mac_is_zero(last));
}

// ---- The real kernel, in a private namespace ----

// Native only: user-mode emulation does not pass the ethtool ioctl on, so
// the link speed would read as the default.
TEST(InterfaceNamespaceNative, ListsLoopbackAndVethPair)
{
    // In a fresh namespace only loopback and the veth pair made here exist, so exactly three
    // records are expected.
    AUD_ENTER_PRIVATE_NETNS();
    ASSERT_TRUE(aud_net_test::ip("link add veth0 type veth peer name veth1"));
    ASSERT_TRUE(aud_net_test::ip("addr add 10.1.2.3/24 dev veth0"));
    ASSERT_TRUE(aud_net_test::ip("link set veth0 up"));
    ASSERT_TRUE(aud_net_test::ip("link set veth1 up"));

    aud_interface *records = nullptr;
    unsigned int count = 0;
    ASSERT_EQ(AUD_SUCCESS, aud_interfaces_get(nullptr, &records, &count));
    std::map<std::string, aud_interface> byName;
    for (unsigned int i = 0; i < count; i++) {
        byName[records[i].name] = records[i];
    }
    aud_interfaces_free(records);
    ASSERT_EQ(3u, byName.size());

    const aud_interface &lo = byName["lo"];
    EXPECT_EQ(AUD_INTERFACE_KIND_LOOPBACK, lo.kind);
    EXPECT_EQ(1u, lo.loopback);
    EXPECT_EQ(1u, lo.up);
    EXPECT_EQ(if_nametoindex("lo"), lo.index);
    EXPECT_EQ("127.0.0.1", addressText(lo.address));
    EXPECT_EQ("255.0.0.0", addressText(lo.netmask));
    // Loopback reports 100, the same value as with the fake kernel.
    EXPECT_EQ(100u, lo.link_speed);

    const aud_interface &veth0 = byName["veth0"];
    EXPECT_EQ(AUD_INTERFACE_KIND_ETHERNET, veth0.kind);
    EXPECT_EQ(if_nametoindex("veth0"), veth0.index);
    EXPECT_EQ("10.1.2.3", addressText(veth0.address));
    EXPECT_EQ("255.255.255.0", addressText(veth0.netmask));
    EXPECT_EQ(0u, veth0.loopback);
    EXPECT_EQ(1u, veth0.multicast);
    EXPECT_FALSE(aud_mac_is_zero(veth0.mac));
    // The real kernel reports 10000 for the veth link through ethtool.
    EXPECT_EQ(10000u, veth0.link_speed);

    // No IPv4 address: listed, with empty address and netmask.
    const aud_interface &veth1 = byName["veth1"];
    // veth1 is up but has no IPv4 address, so both lengths are 0.
    EXPECT_EQ(0, veth1.address.len);
    EXPECT_EQ(0, veth1.netmask.len);
    EXPECT_EQ("", addressText(veth1.address));

    aud_interface found{};
    ASSERT_EQ(AUD_SUCCESS, aud_interface_get_loopback(&found));
    EXPECT_TRUE(aud_interface_equals(&found, &lo));
    // Looking up veth1's MAC must return veth1 and not its peer.
    ASSERT_EQ(AUD_SUCCESS, aud_interface_get_by_mac(&found, veth1.mac));
    EXPECT_STREQ("veth1", found.name);
}

} // namespace
