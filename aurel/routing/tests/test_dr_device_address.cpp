// Devices opened by name in the ad hoc domain: DNS-SD resolution of the
// ARCP service, the address query, the TXT versions, and a resolved device
// reached over UDP.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "dr_device_address.h"
#include "fake_dnssd.h"
#include "routing_test_device.h"

using namespace routing_test;

namespace {

// Builds TXT record data: each entry is preceded by its length in one byte, so "safe" becomes 4,
// 's', 'a', 'f', 'e'.
std::vector<uint8_t> txt(const std::vector<std::string> &entries)
{
    std::vector<uint8_t> bytes;
    for (const std::string &entry : entries) {
        bytes.push_back((uint8_t)entry.size());
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    return bytes;
}

const std::vector<uint8_t> kVersions = txt({"arcp_vers=2.8.8", "router_vers=4.1.2"});
// The default interface index of the fake replies; kInterface + 1 serves as another interface.
const uint32_t kInterface = 7;

class RoutingAddressTest : public RoutingFixture {
protected:
    void SetUp() override
    {
        // Clears the fake DNS-SD state before the fixture starts, so nothing carries over from an
        // earlier test.
        fake_dnssd::reset();
        RoutingFixture::SetUp();
    }
    void TearDown() override
    {
        RoutingFixture::TearDown();
        // Checked after the fixture's teardown, so every DNS-SD reference must be released by
        // then, with no misuse counted.
        EXPECT_EQ(fake_dnssd::live_refs(), 0u);
        EXPECT_EQ(fake_dnssd::misuse_count(), 0);
        fake_dnssd::reset();
    }

    dr_device *openByName(const char *name)
    {
        dr_device *device = nullptr;
        EXPECT_EQ(dr_device_open_by_name(devices, name, &device), AUD_SUCCESS);
        // Only a device that was actually opened is tracked.
        return device ? track(device) : nullptr;
    }

    // The resolve reply with a host and port, then (when rdata is given)
    // the answer of the address query that follows it.
    void answer(const std::vector<uint8_t> &record, uint16_t port, const std::vector<uint8_t> *rdata,
                uint32_t interface = kInterface)
    {
        DNSServiceRef resolve = fake_dnssd::last_ref(fake_dnssd::Op::Resolve);
        ASSERT_NE(resolve, nullptr);
        fake_dnssd::push_resolve_reply(resolve, 0, interface, kDNSServiceErr_NoError, "Box3._netaudio-arc._udp.local.",
                                       "box3.local.", htons(port), record);
        // With no rdata, only the resolve is answered and no address query is awaited.
        if (!rdata) {
            settle();
            return;
        }
        // The address query starts only after the resolve reply, so this waits until it appears.
        ASSERT_TRUE(pump([] { return fake_dnssd::count(fake_dnssd::Op::QueryRecord) > 0; }));
        DNSServiceRef query = fake_dnssd::last_ref(fake_dnssd::Op::QueryRecord);
        // The reply has type 1 (A), class 1 (IN) and a TTL of 120.
        fake_dnssd::push_query_reply(query, 0, interface, kDNSServiceErr_NoError, "box3.local.", 1, 1, *rdata, 120);
        settle();
    }
};

TEST_F(RoutingAddressTest, ANameResolvesToTheHostAddressAndTheDeviceAnswersThere)
{
    TestArcpDevice udp;
    dr_device *device = openByName("Box3");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVING);
    const fake_dnssd::Call &call = fake_dnssd::calls().back();
    EXPECT_EQ(call.op, fake_dnssd::Op::Resolve);
    EXPECT_EQ(call.name, "Box3");
    EXPECT_EQ(call.regtype, k_arcp_service_type);
    EXPECT_EQ(call.domain, "local");
    // Interface 0 means the resolve is not tied to one interface.
    EXPECT_EQ(call.interface_index, 0u);
    std::vector<uint8_t> loopback = {127, 0, 0, 1};
    answer(kVersions, udp.port(), &loopback);
    ASSERT_TRUE(pump([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_RESOLVED; }));
    const fake_dnssd::Call *query = nullptr;
    for (const fake_dnssd::Call &c : fake_dnssd::calls())
        if (c.op == fake_dnssd::Op::QueryRecord)
            query = &c;
    ASSERT_NE(query, nullptr);
    // The address query uses the host target from the resolve reply, not the service name.
    EXPECT_EQ(query->name, "box3.local.");
    EXPECT_EQ(query->rrtype, 1);
    dr_version version;
    ASSERT_EQ(dr_device_get_arcp_version(device, &version), AUD_SUCCESS);
    EXPECT_EQ(version.major, 2);
    EXPECT_EQ(version.minor, 8);
    EXPECT_EQ(version.patch, 8);
    dr_device_address address = {};
    uint32_t count = 1;
    ASSERT_EQ(dr_device_get_addresses(device, &count, &address), AUD_SUCCESS);
    // The address is kept in network byte order; the port comes back from the htons value in the
    // resolve reply.
    EXPECT_EQ(address.ipv4, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(address.port, udp.port());

    ASSERT_EQ(dr_device_query_capabilities(device, onComplete, NULL), AUD_SUCCESS);
    answerOpening(udp);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
}

// Replies that must not give the device an address.
TEST_F(RoutingAddressTest, BadRepliesLeaveTheDeviceResolving)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> record;
        std::vector<uint8_t> rdata;
        bool safe_mode;
    };
    const Case cases[] = {
        {"an IPv6 answer", kVersions, std::vector<uint8_t>(16, 1), false},
        {"arcp_vers with two numbers", txt({"arcp_vers=2.8", "router_vers=4.1.2"}), {127, 0, 0, 1}, false},
        {"no arcp_vers", txt({"router_vers=4.1.2"}), {127, 0, 0, 1}, false},
        {"a router version of 0", txt({"arcp_vers=2.8.8", "router_vers=0.1.2"}), {127, 0, 0, 1}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dr_device *device = openByName("Box3");
        ASSERT_NE(device, nullptr);
        // Only the IPv6 case carries kVersions, so only it reaches the address query; the others
        // are answered with the resolve alone.
        answer(c.record, k_arcp_default_port, c.record == kVersions ? &c.rdata : nullptr);
        settle();
        EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVING);
        uint32_t count = 1;
        EXPECT_EQ(dr_device_get_addresses(device, &count, NULL), AUD_ERR_INVALIDSTATE);
        // None of these cases puts the device in safe mode.
        EXPECT_EQ(dr_device_is_safe_mode(device), c.safe_mode ? 1 : 0);
        dr_device_close(device);
        forget(device);
        settle();
    }
}

TEST_F(RoutingAddressTest, ASafeModeDeviceKeepsTheCurrentVersion)
{
    dr_device *device = openByName("Box3");
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> address = {10, 0, 0, 9};
    // The TXT record has a "safe" entry and arcp_vers 2.1.0, yet the version read back is 2.8.8.
    answer(txt({"safe", "arcp_vers=2.1.0"}), k_arcp_default_port, &address);
    ASSERT_TRUE(pump([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_RESOLVED; }));
    EXPECT_EQ(dr_device_is_safe_mode(device), 1);
    dr_version version;
    ASSERT_EQ(dr_device_get_arcp_version(device, &version), AUD_SUCCESS);
    EXPECT_EQ(version.major, 2);
    EXPECT_EQ(version.minor, 8);
    EXPECT_EQ(version.patch, 8);
}

TEST_F(RoutingAddressTest, OnlyTheSelectedInterfaceOrLoopbackAnswers)
{
    dr_device *device = nullptr;
    ASSERT_EQ(dr_device_open_by_name_on_interface(devices, "Box3", kInterface, &device), AUD_SUCCESS);
    track(device);
    DNSServiceRef resolve = fake_dnssd::last_ref(fake_dnssd::Op::Resolve);
    // This reply comes from another interface and is ignored: no address query starts and the
    // device stays RESOLVING.
    fake_dnssd::push_resolve_reply(resolve, 0, kInterface + 1, kDNSServiceErr_NoError, "x", "other.local.",
                                   htons(4440), kVersions);
    settle();
    EXPECT_EQ(fake_dnssd::count(fake_dnssd::Op::QueryRecord), 0u);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVING);
    std::vector<uint8_t> address = {10, 0, 0, 9};
    answer(kVersions, 4440, &address);
    ASSERT_TRUE(pump([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_RESOLVED; }));
    dr_device_address out = {};
    uint32_t count = 1;
    ASSERT_EQ(dr_device_get_addresses(device, &count, &out), AUD_SUCCESS);
    uint32_t expected = 0;
    // The four rdata bytes are compared as stored, in network order.
    memcpy(&expected, address.data(), 4);
    EXPECT_EQ(out.ipv4, expected);
}

TEST_F(RoutingAddressTest, AFailingResolveStartLeavesNothingOpen)
{
    fake_dnssd::fail_next(fake_dnssd::Op::Resolve, kDNSServiceErr_Unknown);
    dr_device *device = nullptr;
    // When the resolve cannot start, the open fails with no device returned and none left open.
    EXPECT_EQ(dr_device_open_by_name(devices, "Box3", &device), AUD_ERR_DNSSDFAIL);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(dr_devices_num_open(devices), 0u);
}

TEST(RoutingTxtVersion, ParsesExactlyThreeNumbers)
{
    struct Case {
        const char *text;
        aud_error result;
        uint32_t parts[3];
    };
    // Exactly three decimal parts separated by dots, covering the whole text: empty parts, extra
    // parts, trailing text, a non-digit and a value too big for uint32 are all refused.
    const Case cases[] = {
        {"2.8.8", AUD_SUCCESS, {2, 8, 8}},   {"10.0.255", AUD_SUCCESS, {10, 0, 255}},
        {"2.8", AUD_ERR_INVALIDDATA, {}},    {"2.8.8.1", AUD_ERR_INVALIDDATA, {}},
        {"2..8", AUD_ERR_INVALIDDATA, {}},   {"2.8.x", AUD_ERR_INVALIDDATA, {}},
        {"", AUD_ERR_INVALIDDATA, {}},       {"99999999999.1.1", AUD_ERR_INVALIDDATA, {}},
        {"2.8.8 ", AUD_ERR_INVALIDDATA, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t parts[3] = {};
        EXPECT_EQ(dr_txt_version_parse(c.text, strlen(c.text), parts), c.result);
        // Parts are compared only on success.
        if (c.result == AUD_SUCCESS) {
            EXPECT_EQ(std::vector<uint32_t>(parts, parts + 3), std::vector<uint32_t>(c.parts, c.parts + 3));
        }
    }
}

} // namespace
