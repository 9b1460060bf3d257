// The routing client end to end against the fake ARCP device, on its own
// thread: the new-layout opening and receive channel records, the channel
// pages of a device with several media kinds, subscribe, rename and the
// device's faults (dropped, duplicated, misaddressed and refused answers),
// and a device behind the domain-manager proxy found by name and queried
// through relays.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "dr_device_kind.h"
#include "dr_txchannel.h"
#include "fake_device_fixture.h"

using namespace routing_test;
using vexa::test::ArcpDeviceModel;
using vexa::test::ArcpFault;
using vexa::test::ArcpScript;
using vexa::test::ArcpTransport;
using vexa::test::FakeArcpDevice;

namespace {

// The default model with a name and a default name set; NAMES_BEFORE_ACTIVE is why opening below
// sends NAMES_EXTENDED before the device counts as ACTIVE.
ArcpDeviceModel namedModel()
{
    ArcpDeviceModel model = vexa::test::defaultArcpDeviceModel();
    model.name = "Stage-Box";
    model.defaultName = "stage-box-0";
    // Names are read before the device counts as ACTIVE.
    model.capabilityFlags2 = ARCP_CAPABILITY2_NAMES_BEFORE_ACTIVE;
    return model;
}

// Builds on RoutingFixture and adds helpers that open a device against the fake ARCP device and
// refresh its receive channels.
class RoutingFakeDeviceTest : public RoutingFixture {
protected:
    // Opens over the fake's own transport, runs a capabilities query, waits for its single
    // completion, then clears completions so each test counts from zero; it returns null only when
    // the open fails, while a failed query is recorded but the device is still returned.
    dr_device *openActive(FakeArcpDevice &fake)
    {
        dr_device *device = nullptr;
        if (fake.transport() == ArcpTransport::Unix) {
            EXPECT_EQ(dr_device_open_local_unix(devices, fake.path().c_str(), 0, &device), AUD_SUCCESS);
        } else {
            uint32_t address = htonl(INADDR_LOOPBACK);
            uint16_t port = fake.port();
            EXPECT_EQ(dr_device_open_by_addresses(devices, 1, &address, &port, &device), AUD_SUCCESS);
        }
        if (!device)
            return nullptr;
        track(device);
        EXPECT_EQ(dr_device_query_capabilities(device, onComplete, NULL), AUD_SUCCESS);
        EXPECT_TRUE(waitCompletions(1));
        // Using -1 when nothing completed makes the check fail instead of reading completions[0]
        // from an empty list.
        EXPECT_EQ(completions.empty() ? -1 : completions[0].result, AUD_SUCCESS);
        completions.clear();
        return device;
    }

    // Queries the receive channels until they are all fresh.
    void refreshChannels(dr_device *device)
    {
        // Waits relative to the current count, so it works when earlier completions are still in
        // the list, as in the subscribe test.
        size_t before = completions.size();
        ASSERT_EQ(dr_device_query_component(device, onComplete, NULL, DR_DEVICE_COMPONENT_RXCHANNELS), AUD_SUCCESS);
        ASSERT_TRUE(waitCompletions(before + 1));
        ASSERT_EQ(completions.back().result, AUD_SUCCESS);
    }
};

TEST_F(RoutingFakeDeviceTest, TheLocalDeviceOpensWithCapabilitiesComponentsAndNames)
{
    FakeArcpDevice fake(ArcpTransport::Unix, dir.file("arcp"), namedModel());
    dr_device *device = openActive(fake);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
    std::vector<uint16_t> opcodes;
    for (const auto &record : fake.received())
        opcodes.push_back(record.opcode);
    // Opening sends exactly these three requests, in this order.
    EXPECT_EQ(opcodes, (std::vector<uint16_t>{ARCP_OP_CAPABILITIES, ARCP_OP_PROPERTY_AVAILABILITY,
                                              ARCP_OP_NAMES_EXTENDED}));
    EXPECT_EQ(dr_device_get_num_rxchannels(device), 8);
    EXPECT_EQ(dr_device_get_num_txchannels(device), 8);
    EXPECT_STREQ(dr_device_get_name(device), "Stage-Box");
    EXPECT_TRUE(dr_device_has_new_opcodes(device));

    refreshChannels(device);
    // With the default page size all receive channels fit in one typed query.
    EXPECT_EQ(fake.count(ARCP_OP_RXCHANNELS_TYPED), 1u);
    dr_rxchannel *channel = nullptr;
    ASSERT_EQ(dr_device_get_rxchannel_by_number(device, 8, &channel), AUD_SUCCESS);
    EXPECT_STREQ(dr_rxchannel_get_name(channel), "08");
    EXPECT_EQ(dr_rxchannel_get_kind(channel), (uint32_t)AUREL_MEDIA_KIND_AUDIO);
}

TEST_F(RoutingFakeDeviceTest, ReceiveChannelPagesFollowUntilEveryChannelIsFresh)
{
    ArcpDeviceModel model = namedModel();
    // Eight channels with a page size of 3 take three pages (3, 3 and 2), which is why three typed
    // queries are expected.
    model.pageSize = 3;
    FakeArcpDevice fake(ArcpTransport::Udp, {}, model);
    dr_device *device = openActive(fake);
    ASSERT_NE(device, nullptr);
    refreshChannels(device);
    EXPECT_EQ(fake.count(ARCP_OP_RXCHANNELS_TYPED), 3u);
    uint16_t count = 0;
    dr_rxchannel **channels = nullptr;
    ASSERT_EQ(dr_device_get_rxchannels(device, &count, &channels), AUD_SUCCESS);
    for (uint16_t i = 0; i < count; i++)
        EXPECT_FALSE(dr_rxchannel_is_stale(channels[i])) << i;
}

TEST_F(RoutingFakeDeviceTest, SubscribeAndUnsubscribeChangeTheDeviceAndAreReadBack)
{
    FakeArcpDevice fake(ArcpTransport::Unix, dir.file("arcp"), namedModel());
    dr_device *device = openActive(fake);
    ASSERT_NE(device, nullptr);
    dr_rxchannel *channel = nullptr;
    ASSERT_EQ(dr_device_get_rxchannel_by_number(device, 3, &channel), AUD_SUCCESS);
    ASSERT_EQ(dr_rxchannel_subscribe(channel, onComplete, NULL, "Box1", "CH1"), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    // The model's rx list is zero-based, so rx[2] is channel 3.
    EXPECT_EQ(fake.model().rx[2].subscribedChannel, "CH1");
    EXPECT_EQ(fake.model().rx[2].subscribedDevice, "Box1");
    refreshChannels(device);
    // The subscription reads back as channel@device.
    EXPECT_STREQ(dr_rxchannel_get_subscription(channel), "CH1@Box1");

    // A null device and channel unsubscribe.
    ASSERT_EQ(dr_rxchannel_subscribe(channel, onComplete, NULL, NULL, NULL), AUD_SUCCESS);
    // Waits for both the unsubscribe at the fake and at least three completions: subscribe,
    // refresh and unsubscribe.
    ASSERT_TRUE(pump([&] { return fake.count(ARCP_OP_RXCHANNEL_UNSUBSCRIBE) == 1 && completions.size() >= 3; }));
    EXPECT_EQ(fake.model().rx[2].subscribedChannel, "");
    refreshChannels(device);
    EXPECT_EQ(dr_rxchannel_get_subscription(channel), nullptr);
}

// Channel names of 32 characters reach the device whole and are read back
// whole, in both layouts of the channel answers.
TEST_F(RoutingFakeDeviceTest, ThirtyTwoCharacterNamesReachTheDeviceAndAreReadBack)
{
    const std::string name = "Receive-channel-of-32-characters";
    const std::string source = "Transmit-channel-of-32-character";
    ASSERT_EQ(name.size(), 32u);
    ASSERT_EQ(source.size(), 32u);
    // Runs once with typed channel answers and once with the older layout.
    for (bool typed : {true, false}) {
        SCOPED_TRACE(typed ? "typed" : "older");
        ArcpDeviceModel model = namedModel();
        if (!typed)
            model.capabilityFlags &= static_cast<uint16_t>(~ARCP_CAPABILITY_NEW_OPCODES);
        FakeArcpDevice fake(ArcpTransport::Udp, {}, model);
        // Cleared before openActive so its wait for one completion counts only this iteration's
        // capabilities query, not the previous iteration's completions.
        completions.clear();
        dr_device *device = openActive(fake);
        ASSERT_NE(device, nullptr);
        dr_rxchannel *channel = nullptr;
        ASSERT_EQ(dr_device_get_rxchannel_by_number(device, 3, &channel), AUD_SUCCESS);
        ASSERT_EQ(dr_rxchannel_set_name(channel, onComplete, NULL, name.c_str()), AUD_SUCCESS);
        ASSERT_EQ(dr_rxchannel_subscribe(channel, onComplete, NULL, "Box1", source.c_str()), AUD_SUCCESS);
        // The rename and subscribe requests are both sent before waiting, and each completes once.
        ASSERT_TRUE(waitCompletions(2));
        EXPECT_EQ(completions[0].result, AUD_SUCCESS);
        EXPECT_EQ(completions[1].result, AUD_SUCCESS);
        ArcpDeviceModel after = fake.model();
        EXPECT_EQ(after.rx[2].name, name);
        EXPECT_EQ(after.rx[2].subscribedChannel, source);
        // The older layout carries the current name as the channel's only
        // name; the getter gives it either way.
        refreshChannels(device);
        ASSERT_NE(dr_rxchannel_get_name(channel), nullptr);
        EXPECT_EQ(std::string(dr_rxchannel_get_name(channel)), name);
        ASSERT_NE(dr_rxchannel_get_subscription(channel), nullptr);
        EXPECT_EQ(std::string(dr_rxchannel_get_subscription(channel)), source + "@Box1");
        // Closed at the end of each iteration, because the next one opens a new device against a
        // new fake.
        dr_device_close(device);
        forget(device);
    }
}

TEST_F(RoutingFakeDeviceTest, RenamingTheLocalDeviceReadsTheNewName)
{
    FakeArcpDevice fake(ArcpTransport::Unix, dir.file("arcp"), namedModel());
    dr_device *device = openActive(fake);
    ASSERT_NE(device, nullptr);
    dr_request *request = nullptr;
    ASSERT_EQ(dr_device_rename(device, onComplete, &request, "Foyer"), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_EQ(fake.model().name, "Foyer");
    EXPECT_STREQ(dr_device_get_name(device), "Foyer");
    // NAMES_EXTENDED is seen twice: once while opening and once to read back the new name after
    // the rename.
    EXPECT_EQ(fake.count(ARCP_OP_NAMES_EXTENDED), 2u);
}

// What the device's faults leave: the request completes once, with the
// device's answer when a good one arrives and with TIMEDOUT when none does.
TEST_F(RoutingFakeDeviceTest, FaultsOfTheDeviceEndEveryRequestExactlyOnce)
{
    struct Case {
        const char *what;
        ArcpFault fault;
        uint16_t value;
        aud_error result;
    };
    // Only the duplicated and refused cases deliver an answer the client accepts; every other
    // fault leaves the ping unanswered, so it ends with TIMEDOUT after the 100 timeout set below.
    const Case cases[] = {
        {"dropped", ArcpFault::Drop, 0, AUD_ERR_TIMEDOUT},
        {"wrong opcode", ArcpFault::WrongOpcode, ARCP_OP_CAPABILITIES, AUD_ERR_TIMEDOUT},
        {"wrong sequence number", ArcpFault::WrongSequence, 0, AUD_ERR_TIMEDOUT},
        {"from another port", ArcpFault::OtherPort, 0, AUD_ERR_TIMEDOUT},
        {"truncated", ArcpFault::Truncate, 0, AUD_ERR_TIMEDOUT},
        {"duplicated", ArcpFault::Duplicate, 0, AUD_SUCCESS},
        {"refused", ArcpFault::Status, 0x0003, arcp_status_to_result(0x0003)},
    };
    FakeArcpDevice fake(ArcpTransport::Udp, {}, namedModel());
    dr_device *device = openActive(fake);
    ASSERT_NE(device, nullptr);
    dr_devices_set_request_timeout(devices, 100);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        completions.clear();
        ArcpScript script;
        script.fault = c.fault;
        script.opcode = ARCP_OP_PING;
        script.value = c.value;
        script.length = 6;
        // The script applies each case's fault to PING answers only, so the opening exchange above
        // is untouched.
        fake.script(script);
        dr_request *request = nullptr;
        ASSERT_EQ(dr_device_ping(device, onComplete, &request), AUD_SUCCESS);
        ASSERT_TRUE(waitCompletions(1));
        EXPECT_EQ(completions[0].request, request);
        EXPECT_EQ(completions[0].result, c.result);
        // Keeps the loop running after the first completion, with a predicate that is never true,
        // so a late or duplicated answer would show up as a second completion.
        pump([] { return false; }, 120);
        EXPECT_EQ(completions.size(), 1u);
        // No fault moves the device out of ACTIVE or leaves a slot in use.
        EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
        EXPECT_EQ(dr_devices_get_num_active_requests(devices), 0u);
    }
}

// Each media kind reaches its own part of the device: counts, lookups by
// number within the kind and stale tracking.
TEST_F(RoutingFakeDeviceTest, KindContextsSeeTheirOwnChannels)
{
    ArcpDeviceModel model = namedModel();
    model.addChannels(vexa::test::kArcpKindVideo, 0, 2);
    FakeArcpDevice fake(ArcpTransport::Udp, {}, model);
    dr_device *device = openActive(fake);
    ASSERT_NE(device, nullptr);
    refreshChannels(device);
    dr_device_kind *audio = dr_device_get_kind(device, AUREL_MEDIA_KIND_AUDIO);
    dr_device_kind *video = dr_device_get_kind(device, AUREL_MEDIA_KIND_VIDEO);
    ASSERT_NE(video, nullptr);
    // Kinds the device does not have give null.
    EXPECT_EQ(dr_device_get_kind(device, 6), nullptr);
    EXPECT_EQ(dr_device_get_kind(device, 2), nullptr);
    EXPECT_EQ(dr_device_kind_get_kind(video), (uint32_t)AUREL_MEDIA_KIND_VIDEO);
    EXPECT_EQ(dr_device_kind_num_rxchannels(audio), 8);
    EXPECT_EQ(dr_device_kind_num_rxchannels(video), 2);
    uint16_t count = 0;
    dr_rxchannel **channels = nullptr;
    ASSERT_EQ(dr_device_get_rxchannels_of_kind(device, AUREL_MEDIA_KIND_VIDEO, &count, &channels), AUD_SUCCESS);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(dr_rxchannel_get_kind(channels[1]), (uint32_t)AUREL_MEDIA_KIND_VIDEO);
    EXPECT_EQ(dr_rxchannel_get_number(channels[1]), 2);
    EXPECT_STREQ(dr_rxchannel_get_name(channels[1]), "02");
    // Asking for channels of a kind the device lacks is NOTSUPPORTED rather than an empty list.
    EXPECT_EQ(dr_device_get_rxchannels_of_kind(device, 2, &count, &channels), AUD_ERR_NOTSUPPORTED);
    dr_rxchannel *channel = nullptr;
    // Video numbers run 1 to 2 within the kind; 0 and 3 are out of range.
    const std::pair<uint16_t, aud_error> lookups[] = {{0, AUD_ERR_INVALIDPARAMETER},
                                                      {1, AUD_SUCCESS},
                                                      {2, AUD_SUCCESS},
                                                      {3, AUD_ERR_INVALIDPARAMETER}};
    for (const auto &lookup : lookups)
        EXPECT_EQ(dr_device_kind_rxchannel_by_number(video, lookup.first, &channel), lookup.second) << lookup.first;
    EXPECT_FALSE(dr_device_kind_is_stale(video, DR_DEVICE_COMPONENT_RXCHANNELS));
    dr_device_kind_mark_stale(video, DR_DEVICE_COMPONENT_RXCHANNELS);
    // Marking the video kind stale makes its first stale number 1, while audio stays fresh.
    EXPECT_EQ(dr_device_kind_first_stale(video, DR_DEVICE_COMPONENT_RXCHANNELS), 1);
    EXPECT_FALSE(dr_device_kind_is_stale(audio, DR_DEVICE_COMPONENT_RXCHANNELS));
    // Only the video channels are asked for again.
    fake.clearReceived();
    refreshChannels(device);
    auto queries = fake.received(ARCP_OP_RXCHANNELS_TYPED);
    ASSERT_EQ(queries.size(), 1u);
    // Video channel 1 is device-wide channel 9; the first page names every
    // kind from there.
    EXPECT_EQ(Bytes(queries[0].bytes.begin() + k_dgcp_header_size, queries[0].bytes.end()),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 9, 0, 0}));
}

// A device with audio and video channels, paged over two answers: the first
// page is one typed range {1, c, 0} over every kind from the first stale
// channel's device-wide id; after 0x8112 the next page asks per kind from
// the first number still stale. One completion, after the last page.
TEST_F(RoutingFakeDeviceTest, FirstChannelPageAsksEveryKindAndLaterPagesEachKind)
{
    struct Case {
        const char *what;
        unsigned int component;
        uint16_t opcode;
    };
    // The same paging is checked for transmit and receive channels in turn.
    const Case cases[] = {
        {"transmit", DR_DEVICE_COMPONENT_TXCHANNELS, ARCP_OP_TXCHANNELS_TYPED},
        {"receive", DR_DEVICE_COMPONENT_RXCHANNELS, ARCP_OP_RXCHANNELS_TYPED},
    };
    ArcpDeviceModel model = namedModel();
    model.addChannels(vexa::test::kArcpKindVideo, 3, 3);
    // The 8 audio channels and video 1-2 on the first page, video 3 on the
    // second.
    model.pageSize = 10;
    FakeArcpDevice fake(ArcpTransport::Udp, {}, model);
    dr_device *device = openActive(fake);
    ASSERT_NE(device, nullptr);
    dr_device_kind *audio = dr_device_get_kind(device, AUREL_MEDIA_KIND_AUDIO);
    dr_device_kind *video = dr_device_get_kind(device, AUREL_MEDIA_KIND_VIDEO);
    ASSERT_NE(video, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        completions.clear();
        // On a freshly opened device, video is still stale for both components.
        ASSERT_TRUE(dr_device_kind_is_stale(video, c.component));
        dr_request *request = nullptr;
        ASSERT_EQ(dr_device_query_component(device, onComplete, &request, c.component), AUD_SUCCESS);
        ASSERT_TRUE(waitCompletions(1));
        EXPECT_EQ(completions[0].request, request);
        EXPECT_EQ(completions[0].result, AUD_SUCCESS);
        // The two-page query still produces a single completion, for the request the caller holds.
        EXPECT_EQ(completions.size(), 1u);

        auto queries = fake.received(c.opcode);
        // Exactly one query per page.
        ASSERT_EQ(queries.size(), 2u);
        EXPECT_EQ(Bytes(queries[0].bytes.begin() + k_dgcp_header_size, queries[0].bytes.end()),
                  (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0}));
        EXPECT_EQ(Bytes(queries[1].bytes.begin() + k_dgcp_header_size, queries[1].bytes.end()),
                  (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 0, 3, 0, 0}));

        EXPECT_FALSE(dr_device_is_component_stale(device, c.component));
        // After the last page, first_stale is 0 for both kinds, unlike the 1 seen after marking
        // video stale in the previous test.
        EXPECT_EQ(dr_device_kind_first_stale(audio, c.component), 0);
        EXPECT_EQ(dr_device_kind_first_stale(video, c.component), 0);
        const char *last = nullptr;
        if (c.component == DR_DEVICE_COMPONENT_TXCHANNELS) {
            dr_txchannel *channel = nullptr;
            ASSERT_EQ(dr_device_kind_txchannel_by_number(video, 3, &channel), AUD_SUCCESS);
            EXPECT_EQ(dr_txchannel_get_kind(channel), (uint32_t)AUREL_MEDIA_KIND_VIDEO);
            // A transmit channel is checked through its default name and a receive channel through
            // its name; both are expected to be "03".
            last = dr_txchannel_get_default_name(channel);
        } else {
            dr_rxchannel *channel = nullptr;
            ASSERT_EQ(dr_device_kind_rxchannel_by_number(video, 3, &channel), AUD_SUCCESS);
            EXPECT_EQ(dr_rxchannel_get_kind(channel), (uint32_t)AUREL_MEDIA_KIND_VIDEO);
            last = dr_rxchannel_get_name(channel);
        }
        ASSERT_NE(last, nullptr);
        EXPECT_STREQ(last, "03");
    }
}

// Starts the fake behind the domain-manager proxy under the name Stage-Box; the domain address and
// port given here are what the first test reads back.
class RoutingFakeThroughDdmTest : public FakeDeviceThroughDdmFixture {
protected:
    void SetUp() override
    {
        DapiFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(startBehindProxy(namedModel(), "Stage-Box", 0x0A000105, 0x1234));
    }
};

TEST_F(RoutingFakeThroughDdmTest, ADeviceFoundByNameIsQueriedThroughRelays)
{
    // Opening by name resolves asynchronously, so the test pumps until the device is RESOLVED.
    ASSERT_EQ(dr_device_open_by_name(devices, "Stage-Box", &device), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_RESOLVED; }));
    dr_domain_address address;
    ASSERT_EQ(dr_device_get_domain_address(device, &address), AUD_SUCCESS);
    EXPECT_EQ(address.address, 0x0A000105u);
    EXPECT_EQ(address.port, 0x1234);
    dr_version software;
    ASSERT_EQ(dr_device_get_software_version(device, &software), AUD_SUCCESS);
    EXPECT_EQ(software.major, 4);
    ASSERT_EQ(dr_device_query_capabilities(device, onComplete, NULL), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return !results.empty(); }));
    EXPECT_EQ(results[0], AUD_SUCCESS);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
    EXPECT_STREQ(dr_device_get_name(device), "Stage-Box");
    // Every datagram reached the fake through a relay.
    for (const auto &record : fake->received())
        EXPECT_TRUE(record.relayed);
    EXPECT_EQ(fake->count(ARCP_OP_CAPABILITIES), 1u);
}

TEST_F(RoutingFakeThroughDdmTest, ARefusedRelayCompletesWithTheMappedStatus)
{
    ASSERT_EQ(dr_device_open_with_domain_addr(devices, 0x0A000105, &device), AUD_SUCCESS);
    // Relay status 6 maps to POLICY and 7 maps to SYSTEM.
    const std::pair<uint16_t, aud_error> cases[] = {{6, AUD_ERR_POLICY}, {7, AUD_ERR_SYSTEM}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        results.clear();
        // Scripts the proxy to refuse the next relay with this status.
        proxy->scriptRelayStatus(c.first);
        ASSERT_EQ(dr_device_ping(device, onComplete, NULL), AUD_SUCCESS);
        ASSERT_TRUE(pump([&] { return !results.empty(); }));
        EXPECT_EQ(results[0], c.second);
    }
    // Refused relays never reach the fake, so it sees no PING.
    EXPECT_EQ(fake->count(ARCP_OP_PING), 0u);
    // Refused requests free their slots.
    EXPECT_EQ(dr_devices_get_num_active_requests(devices), 0u);
}

} // namespace
