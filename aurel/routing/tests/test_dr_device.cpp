// The routing device against a scripted ARCP device: opening and the
// capability sequence, names and rename, receive channel queries with
// paging, subscribe and unsubscribe, errors, and the model's life.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "dr_device_address.h"
#include "routing_test_device.h"

using namespace routing_test;

namespace {

// Each test gets a fresh scripted ARCP device listening at the same "arcp" path in the fixture
// directory that the tests open with dr_device_open_local_unix.
class RoutingDeviceTest : public RoutingFixture {
protected:
    void SetUp() override
    {
        RoutingFixture::SetUp();
        // This runs after RoutingFixture::SetUp because it needs the fixture's dir.
        fake.emplace(dir.file("arcp"));
    }
    void TearDown() override
    {
        // The fake is reset only after the fixture's own teardown has run, so it still exists
        // while that teardown runs.
        RoutingFixture::TearDown();
        fake.reset();
    }

    // Held in an optional so it can be built in SetUp, once dir exists, and destroyed at a chosen
    // point in TearDown.
    std::optional<TestArcpDevice> fake;
};

TEST_F(RoutingDeviceTest, OpeningRunsCapabilitiesAvailabilityAndNamesOnOneSlotToActive)
{
    dr_device *device = nullptr;
    ASSERT_EQ(dr_device_open_local_unix(devices, dir.file("arcp").c_str(), 0, &device), AUD_SUCCESS);
    track(device);
    // Opening only resolves the device; nothing is sent until the capabilities query below.
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVED);
    dr_request *request = nullptr;
    ASSERT_EQ(dr_device_query_capabilities(device, onComplete, &request), AUD_SUCCESS);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_QUERYING);
    // The scripted opening answers capabilities, availability and names in turn; the one
    // completion below arrives only after the last of them.
    answerOpening(*fake);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].request, request);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
    EXPECT_EQ(dr_device_get_num_rxchannels(device), 16);
    EXPECT_EQ(dr_device_get_num_txchannels(device), 8);
    EXPECT_STREQ(dr_device_get_name(device), "Box1");
    EXPECT_STREQ(dr_device_get_default_name(device), "Box-default");
    // Every follow-up of the opening has finished, so no request is left active.
    EXPECT_EQ(dr_devices_get_num_active_requests(devices), 0u);
    dr_version software;
    ASSERT_EQ(dr_device_get_software_version(device, &software), AUD_SUCCESS);
    EXPECT_EQ(software.major, 4);
    EXPECT_EQ(software.minor, 1);
    EXPECT_EQ(software.patch, 2);
    // The opening does not fetch the receive channels, so they are still stale afterwards.
    EXPECT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_RXCHANNELS));
}

TEST_F(RoutingDeviceTest, CapabilitiesWithoutBodyMakeAnActiveDeviceWithNoFollowUps)
{
    dr_device *device = nullptr;
    ASSERT_EQ(dr_device_open_local_unix(devices, dir.file("arcp").c_str(), 0, &device), AUD_SUCCESS);
    track(device);
    ASSERT_EQ(dr_device_query_capabilities(device, onComplete, NULL), AUD_SUCCESS);
    auto caps = fake->receive();
    ASSERT_TRUE(caps);
    // This is a plain status reply with no capability body, so the device goes active with no
    // channels and only the NO_AUDIO status flag.
    fake->reply(*caps, 0x601);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
    EXPECT_EQ(dr_device_get_status_flags(device), (uint32_t)DR_DEVICE_STATUS_NO_AUDIO);
    EXPECT_EQ(dr_device_get_num_rxchannels(device), 0);
    // No availability or names query follows; the fake receives nothing within its 50 wait.
    EXPECT_FALSE(fake->receive(50));
}

TEST_F(RoutingDeviceTest, StateChangesReachTheCallbackOnceAfterTheResponse)
{
    dr_device *device = nullptr;
    ASSERT_EQ(dr_device_open_local_unix(devices, dir.file("arcp").c_str(), 0, &device), AUD_SUCCESS);
    track(device);
    int states_seen_in_callback = 0;
    // The callback records the state only when the STATE bit is set in the change mask, so it sees
    // the state at the time of that notification.
    onChange = [&](dr_device *d, dr_device_changes c) {
        if (c & DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_STATE))
            states_seen_in_callback = dr_device_get_state(d);
    };
    ASSERT_EQ(dr_device_query_capabilities(device, onComplete, NULL), AUD_SUCCESS);
    answerOpening(*fake);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(states_seen_in_callback, DR_DEVICE_STATE_ACTIVE);
    // Counts the notifications that carry the NAME bit; the opening is expected to report the name
    // exactly once.
    size_t active_notes = 0;
    for (dr_device_changes c : changes)
        active_notes += (c & DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_NAME)) ? 1 : 0;
    EXPECT_EQ(active_notes, 1u);
}

// Error statuses of a plain request map through the ARCP result table.
TEST_F(RoutingDeviceTest, ErrorStatusesCompleteWithTheirMappedResult)
{
    dr_device *device = openActiveLocal(*fake);
    ASSERT_NE(device, nullptr);
    // Each of these statuses is expected to complete the ping with a result that is not
    // AUD_SUCCESS, and none of them moves the device out of ACTIVE.
    const uint16_t statuses[] = {0x0002, 0x0003, 0x0042, 0x0601};
    for (uint16_t status : statuses) {
        SCOPED_TRACE(status);
        // Cleared on each round, so completions[0] always belongs to the ping of this round.
        completions.clear();
        ASSERT_EQ(dr_device_ping(device, onComplete, NULL), AUD_SUCCESS);
        auto ping = fake->receive();
        ASSERT_TRUE(ping);
        fake->reply(*ping, status);
        ASSERT_TRUE(waitCompletions(1));
        EXPECT_EQ(completions[0].result, arcp_status_to_result(status));
        EXPECT_NE(completions[0].result, AUD_SUCCESS);
    }
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
}

TEST_F(RoutingDeviceTest, LocalRenameSendsTheNameAndReadsTheNamesBack)
{
    dr_device *device = openActiveLocal(*fake);
    ASSERT_NE(device, nullptr);
    dr_request *request = nullptr;
    ASSERT_EQ(dr_device_rename(device, onComplete, &request, "Stage-Left"), AUD_SUCCESS);
    auto rename = fake->receive();
    ASSERT_TRUE(rename);
    EXPECT_EQ(rename->opcode(), ARCP_OP_SET_DEVICE_NAME);
    // The body is read as a C string, so the test relies on the name being sent with its NUL.
    std::string sent((const char *)rename->body().data());
    EXPECT_EQ(sent, "Stage-Left");
    fake->reply(*rename);
    // Success of the rename does not complete the request: the device follows it with a names
    // query, and completion waits for that reply.
    auto names = receiveAfterPass(*fake);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->opcode(), ARCP_OP_NAMES_EXTENDED);
    fake->send(TestArcpDevice::names(*names, "Stage-Left", "Box-default"), names->from);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].request, request);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_STREQ(dr_device_get_name(device), "Stage-Left");
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);

    // A change of case alone is a new name too.
    completions.clear();
    // Only the case changes here, and this still sends a rename and re-reads the names.
    ASSERT_EQ(dr_device_rename(device, onComplete, &request, "stage-left"), AUD_SUCCESS);
    rename = fake->receive();
    ASSERT_TRUE(rename);
    fake->reply(*rename);
    names = receiveAfterPass(*fake);
    ASSERT_TRUE(names);
    fake->send(TestArcpDevice::names(*names, "stage-left", "Box-default"), names->from);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_STREQ(dr_device_get_name(device), "stage-left");
}

TEST_F(RoutingDeviceTest, RenameRefusedPutsTheDeviceInError)
{
    dr_device *device = openActiveLocal(*fake);
    ASSERT_NE(device, nullptr);
    dr_request *request = nullptr;
    ASSERT_EQ(dr_device_rename(device, onComplete, &request, "Other"), AUD_SUCCESS);
    // While the first rename is pending, this second call with "-bad-" is refused at once and
    // sends nothing; only the first reaches the fake.
    EXPECT_EQ(dr_device_rename(device, onComplete, &request, "-bad-"), AUD_ERR_INVALIDDATA);
    auto rename = fake->receive();
    ASSERT_TRUE(rename);
    fake->reply(*rename, 0x0003);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, arcp_status_to_result(0x0003));
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ERROR);
    // A refused rename leaves the device in ERROR, with this message, and not merely a failed
    // request.
    EXPECT_STREQ(dr_device_get_error_message(device), "DeviceRename: Error renaming");
}

TEST_F(RoutingDeviceTest, ReceiveChannelsArePagedOnOneSlotUntilThePlainSuccess)
{
    dr_device *device = openActiveLocal(*fake);
    ASSERT_NE(device, nullptr);
    dr_request *request = nullptr;
    ASSERT_EQ(dr_device_query_component(device, onComplete, &request, DR_DEVICE_COMPONENT_RXCHANNELS), AUD_SUCCESS);
    ASSERT_NE(request, nullptr);
    auto first = fake->receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->opcode(), ARCP_OP_RXCHANNELS);
    // The query for the first page starts at channel 1, in the 16-bit big-endian field at bytes 2
    // and 3.
    EXPECT_EQ(first->body(), (Bytes{0, 1, 0, 1, 0, 0}));
    // The true flag makes this page a reply that asks for more, so the device queries again
    // instead of completing; the callback gives channel 3 a subscription to CH1 on Box2 with
    // status 9.
    fake->send(TestArcpDevice::rxchannels(*first, 1, 8, true, [](arcp_rxchannel_info &info) {
                   if (info.id == 3) {
                       info.subscribed_channel = "CH1";
                       info.subscribed_device = "Box2";
                       info.subscription_status = 9;
                   }
               }),
               first->from);
    auto second = receiveAfterPass(*fake);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->opcode(), ARCP_OP_RXCHANNELS);
    // The first page covered channels 1 to 8, so the next query starts at 9.
    EXPECT_EQ(second->body(), (Bytes{0, 1, 0, 9, 0, 0}));
    EXPECT_TRUE(completions.empty());
    // With the flag false, the page for 9 to 16 ends the sequence; this is the first and only
    // completion.
    fake->send(TestArcpDevice::rxchannels(*second, 9, 16, false), second->from);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].request, request);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_FALSE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_RXCHANNELS));
    dr_rxchannel *third = nullptr;
    ASSERT_EQ(dr_device_get_rxchannel_by_number(device, 3, &third), AUD_SUCCESS);
    // The subscription is reported as the channel name, then "@", then the device name.
    EXPECT_STREQ(dr_rxchannel_get_subscription(third), "CH1@Box2");
    EXPECT_EQ(dr_rxchannel_get_subscription_status(third), 9);
    EXPECT_STREQ(dr_rxchannel_get_name(third), "In3");
    EXPECT_FALSE(dr_rxchannel_is_stale(third));
    // Nothing stale any more: no request at all.
    completions.clear();
    request = nullptr;
    // With nothing stale, the call succeeds but leaves request null and sends nothing.
    EXPECT_EQ(dr_device_query_component(device, onComplete, &request, DR_DEVICE_COMPONENT_RXCHANNELS), AUD_SUCCESS);
    EXPECT_EQ(request, nullptr);
    EXPECT_FALSE(fake->receive(30));
}

// Records that name no channel of the model: the model no longer matches
// the device, and nothing is indexed with the bad id.
TEST_F(RoutingDeviceTest, ReceiveChannelIdsOutsideTheModelPutTheDeviceInError)
{
    // 17 lies just past channel 16, 0 lies below channel 1, and 0xFFFF is the top of the 16-bit
    // range.
    const uint16_t bad_ids[] = {17, 0, 0xFFFF};
    for (uint16_t bad : bad_ids) {
        SCOPED_TRACE(bad);
        dr_device *device = openActiveLocal(*fake);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(dr_device_query_component(device, onComplete, NULL, DR_DEVICE_COMPONENT_RXCHANNELS), AUD_SUCCESS);
        auto query = fake->receive();
        ASSERT_TRUE(query);
        // Each page carries a single record whose id is replaced by the bad value.
        fake->send(TestArcpDevice::rxchannels(*query, 1, 1, false, [&](arcp_rxchannel_info &info) { info.id = bad; }),
                   query->from);
        ASSERT_TRUE(waitCompletions(1));
        // A bad id completes with DR_ERR_CAPABILITIES_CHANGED rather than an ordinary error, and
        // puts the device in ERROR.
        EXPECT_EQ(completions[0].result, DR_ERR_CAPABILITIES_CHANGED);
        EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ERROR);
        EXPECT_STREQ(dr_device_get_error_message(device), "RxChannelQuery: invalid ID");
        // Each round closes its own device before the next round opens a fresh one against the
        // same fake.
        dr_device_close(device);
        forget(device);
        completions.clear();
    }
}

TEST_F(RoutingDeviceTest, SubscribeAndUnsubscribeSendTheirExactBodies)
{
    dr_device *device = openActiveLocal(*fake);
    ASSERT_NE(device, nullptr);
    dr_rxchannel *channel = nullptr;
    ASSERT_EQ(dr_device_get_rxchannel_by_number(device, 2, &channel), AUD_SUCCESS);
    dr_request *request = nullptr;
    ASSERT_EQ(dr_rxchannel_subscribe(channel, onComplete, &request, "Box1", "CH1"), AUD_SUCCESS);
    auto subscribe = fake->receive();
    ASSERT_TRUE(subscribe);
    EXPECT_EQ(subscribe->opcode(), ARCP_OP_RXCHANNEL_SUBSCRIBE);
    const Bytes body = subscribe->body();
    // Reserved array of one 20-byte item, then the two names.
    ASSERT_GE(body.size(), 2u + 20u + 4u + 5u);
    EXPECT_EQ(body[0], 1);
    EXPECT_EQ(body[1], 1);
    const uint8_t *item = &body[2];
    // The item begins with the channel number, 2, followed by the channel-name and device-name
    // offsets.
    EXPECT_EQ(dgcp_be16_load(item), 2);
    uint16_t channel_offset = dgcp_be16_load(item + 2);
    uint16_t device_offset = dgcp_be16_load(item + 4);
    // The other 14 bytes of the item must be zero.
    EXPECT_EQ(Bytes(item + 6, item + 20), Bytes(14, 0));
    // The offsets count from the start of the whole packet, not from the body.
    ASSERT_LT(channel_offset, subscribe->bytes.size());
    ASSERT_LT(device_offset, subscribe->bytes.size());
    EXPECT_STREQ((const char *)&subscribe->bytes[channel_offset], "CH1");
    EXPECT_STREQ((const char *)&subscribe->bytes[device_offset], "Box1");
    // Sending a subscribe marks the channel stale, and the receive flows too, before any reply
    // arrives.
    EXPECT_TRUE(dr_rxchannel_is_stale(channel));
    EXPECT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_RXFLOWS));
    fake->reply(*subscribe);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].request, request);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);

    completions.clear();
    // NULL device and channel names turn the call into an unsubscribe.
    ASSERT_EQ(dr_rxchannel_subscribe(channel, onComplete, NULL, NULL, NULL), AUD_SUCCESS);
    auto unsubscribe = fake->receive();
    ASSERT_TRUE(unsubscribe);
    EXPECT_EQ(unsubscribe->opcode(), ARCP_OP_RXCHANNEL_UNSUBSCRIBE);
    // The body holds the channel number, 2, in its last 16-bit field.
    EXPECT_EQ(unsubscribe->body(), (Bytes{0, 1, 0, 0, 0, 2}));
    fake->reply(*unsubscribe, 0x0003);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, arcp_status_to_result(0x0003));

    // Query kinds 0 and 1 select the two request opcodes; both send the same channel-number body.
    const std::pair<int, uint16_t> queries[] = {{0, ARCP_OP_RXCHANNEL_REQUEST_3030},
                                                {1, ARCP_OP_RXCHANNEL_REQUEST_3031}};
    for (const auto &query : queries) {
        ASSERT_EQ(dr_rxchannel_query_request(channel, onComplete, NULL, query.first), AUD_SUCCESS);
        auto sent = fake->receive();
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->opcode(), query.second);
        EXPECT_EQ(sent->body(), (Bytes{0, 1, 0, 0, 0, 2}));
    }
}

// The bytes an offset of the request points to, through the first NUL.
Bytes heapString(const Bytes &packet, uint16_t offset)
{
    // An offset outside the packet gives an empty result, which never equals a withNul string.
    if (offset >= packet.size())
        return {};
    auto end = std::find(packet.begin() + offset, packet.end(), 0);
    // The result keeps its NUL; with no NUL before the end it stops at the end of the packet, so
    // an unterminated string fails the comparison with withNul.
    return Bytes(packet.begin() + offset, end == packet.end() ? end : end + 1);
}

Bytes withNul(const std::string &text)
{
    // The text and one trailing NUL, the form in which names are expected to appear in a packet.
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// A channel name of 32 characters goes out whole, never cut to 31.
TEST_F(RoutingDeviceTest, SubscribeAndRenameCarryAThirtyTwoCharacterNameWhole)
{
    dr_device *device = openActiveLocal(*fake);
    ASSERT_NE(device, nullptr);
    dr_rxchannel *channel = nullptr;
    ASSERT_EQ(dr_device_get_rxchannel_by_number(device, 4, &channel), AUD_SUCCESS);
    const std::string full = "Channel-name-of-32-characters-XY";
    ASSERT_EQ(full.size(), 32u);

    ASSERT_EQ(dr_rxchannel_subscribe(channel, onComplete, NULL, "Box1", full.c_str()), AUD_SUCCESS);
    auto subscribe = fake->receive();
    ASSERT_TRUE(subscribe);
    EXPECT_EQ(subscribe->opcode(), ARCP_OP_RXCHANNEL_SUBSCRIBE);
    const Bytes body = subscribe->body();
    ASSERT_GE(body.size(), 2u + 20u);
    const uint8_t *item = &body[2];
    EXPECT_EQ(dgcp_be16_load(item), 4);
    // A cut or unterminated name would differ from the 33 bytes of withNul(full).
    EXPECT_EQ(heapString(subscribe->bytes, dgcp_be16_load(item + 2)), withNul(full));
    EXPECT_EQ(heapString(subscribe->bytes, dgcp_be16_load(item + 4)), withNul("Box1"));
    fake->reply(*subscribe);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);

    completions.clear();
    ASSERT_EQ(dr_rxchannel_set_name(channel, onComplete, NULL, full.c_str()), AUD_SUCCESS);
    auto rename = fake->receive();
    ASSERT_TRUE(rename);
    EXPECT_EQ(rename->opcode(), ARCP_OP_RXCHANNEL_RENAME);
    const Bytes rename_body = rename->body();
    ASSERT_GE(rename_body.size(), 6u);
    EXPECT_EQ(dgcp_be16_load(&rename_body[2]), 4);
    // The rename uses the same layout as the receive channel rename test: the channel id at bytes
    // 2–3 and a packet offset at 4–5.
    EXPECT_EQ(heapString(rename->bytes, dgcp_be16_load(&rename_body[4])), withNul(full));
}

// What the device reports is kept whole too: names that fill their field
// and a subscription to one.
TEST_F(RoutingDeviceTest, ThirtyTwoCharacterNamesFromTheDeviceAreKeptWhole)
{
    dr_device *device = openActiveLocal(*fake);
    ASSERT_NE(device, nullptr);
    const std::string default_name(32, 'd');
    const std::string subscribed(32, 's');
    // The longest device name, so the subscription text is at its longest.
    const std::string box(31, 'b');
    ASSERT_EQ(dr_device_query_component(device, onComplete, NULL, DR_DEVICE_COMPONENT_RXCHANNELS), AUD_SUCCESS);
    auto query = fake->receive();
    ASSERT_TRUE(query);
    // Every channel from 1 to 16 comes in one final page; only channel 2 gets the long strings.
    fake->send(TestArcpDevice::rxchannels(*query, 1, 16, false,
                                          [&](arcp_rxchannel_info &info) {
                                              if (info.id == 2) {
                                                  info.default_name = default_name.c_str();
                                                  info.subscribed_channel = subscribed.c_str();
                                                  info.subscribed_device = box.c_str();
                                              }
                                          }),
               query->from);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    dr_rxchannel *second = nullptr;
    ASSERT_EQ(dr_device_get_rxchannel_by_number(device, 2, &second), AUD_SUCCESS);
    ASSERT_NE(dr_rxchannel_get_name(second), nullptr);
    EXPECT_EQ(std::string(dr_rxchannel_get_name(second)), default_name);
    ASSERT_NE(dr_rxchannel_get_subscription(second), nullptr);
    // The stored text is 32 + 1 + 31 = 64 characters.
    EXPECT_EQ(std::string(dr_rxchannel_get_subscription(second)), subscribed + "@" + box);
}

TEST_F(RoutingDeviceTest, SubscribeRefusesBadNamesBeforeSending)
{
    dr_device *device = openActiveLocal(*fake);
    ASSERT_NE(device, nullptr);
    dr_rxchannel *channel = nullptr;
    ASSERT_EQ(dr_device_get_rxchannel_by_number(device, 1, &channel), AUD_SUCCESS);
    // A channel name has at most 32 characters, a device name 31.
    const std::string channel33(33, 'c');
    const std::string device32(32, 'd');
    struct Case {
        const char *device;
        const char *channel;
        aud_error result;
    };
    // "." gives NOTSUPPORTED; "@" in a device name, "=" in a channel name, a 33-character channel
    // name and a 32-character device name all give INVALIDPARAMETER.
    const Case cases[] = {
        {".", "CH1", AUD_ERR_NOTSUPPORTED},
        {"Bo@x", "CH1", AUD_ERR_INVALIDPARAMETER},
        {"Box1", "C=H", AUD_ERR_INVALIDPARAMETER},
        {"Box1", channel33.c_str(), AUD_ERR_INVALIDPARAMETER},
        {device32.c_str(), "CH1", AUD_ERR_INVALIDPARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.device) + "/" + c.channel);
        EXPECT_EQ(dr_rxchannel_subscribe(channel, onComplete, NULL, c.device, c.channel), c.result);
    }
    EXPECT_EQ(dr_rxchannel_set_name(channel, onComplete, NULL, "bad.name"), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_rxchannel_set_name(channel, onComplete, NULL, channel33.c_str()), AUD_ERR_INVALIDPARAMETER);
    // Every refusal happens before anything is sent, and none of them leaves a request behind.
    EXPECT_FALSE(fake->receive(30));
    EXPECT_EQ(dr_devices_get_num_active_requests(devices), 0u);
}

TEST_F(RoutingDeviceTest, ReceiveChannelRenameSendsIdAndName)
{
    dr_device *device = openActiveLocal(*fake);
    ASSERT_NE(device, nullptr);
    dr_rxchannel *channel = nullptr;
    ASSERT_EQ(dr_device_get_rxchannel_by_number(device, 5, &channel), AUD_SUCCESS);
    ASSERT_EQ(dr_rxchannel_set_name(channel, onComplete, NULL, "Vox"), AUD_SUCCESS);
    auto rename = fake->receive();
    ASSERT_TRUE(rename);
    EXPECT_EQ(rename->opcode(), ARCP_OP_RXCHANNEL_RENAME);
    Bytes body = rename->body();
    ASSERT_GE(body.size(), 6u);
    // The channel id, 5, is at bytes 2 and 3; the name is reached through the packet offset at
    // bytes 4 and 5.
    EXPECT_EQ(dgcp_be16_load(&body[2]), 5);
    uint16_t offset = dgcp_be16_load(&body[4]);
    ASSERT_LT(offset, rename->bytes.size());
    EXPECT_STREQ((const char *)&rename->bytes[offset], "Vox");
    fake->reply(*rename);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
}

// A changed device frees nothing a caller may still hold: the old channel
// handles stay readable, and requests on them are refused.
TEST_F(RoutingDeviceTest, CapabilitiesChangedRetiresTheModelWithoutFreeingCachedChannels)
{
    dr_device *device = openActiveLocal(*fake);
    ASSERT_NE(device, nullptr);
    dr_rxchannel *cached = nullptr;
    // Channel 16 is fetched while the model has 16 channels, then the device reports only 4.
    ASSERT_EQ(dr_device_get_rxchannel_by_number(device, 16, &cached), AUD_SUCCESS);
    ASSERT_EQ(dr_device_query_capabilities(device, onComplete, NULL), AUD_SUCCESS);
    auto caps = fake->receive();
    ASSERT_TRUE(caps);
    TestArcpDevice::Caps fewer;
    fewer.rx_channels = 4;
    fake->send(TestArcpDevice::capabilities(*caps, fewer), caps->from);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, DR_ERR_CAPABILITIES_CHANGED);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ERROR);
    // Unlike the ARCP errors above, this message carries no "Name:" prefix.
    EXPECT_STREQ(dr_device_get_error_message(device), "Querying capabilities");
    uint16_t count = 1;
    dr_rxchannel **channels = nullptr;
    // Once retired, the model refuses the channel list and reports no channels.
    EXPECT_EQ(dr_device_get_rxchannels(device, &count, &channels), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_device_get_num_rxchannels(device), 0);
    // Reading the retired record is safe (the sanitizer build proves it).
    EXPECT_EQ(dr_rxchannel_get_number(cached), 0);
    // A request through the old handle is refused without sending.
    EXPECT_EQ(dr_rxchannel_subscribe(cached, onComplete, NULL, "Box1", "CH1"), AUD_ERR_INVALIDSTATE);
    EXPECT_FALSE(fake->receive(30));
}

TEST_F(RoutingDeviceTest, SameCapabilitiesAgainMarkEverythingStaleAndKeepActive)
{
    dr_device *device = openActiveLocal(*fake);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(dr_device_query_capabilities(device, onComplete, NULL), AUD_SUCCESS);
    // Replying with the same capabilities again keeps the device ACTIVE, while its receive
    // channels become stale once more.
    answerOpening(*fake);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
    EXPECT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_RXCHANNELS));
}

TEST_F(RoutingDeviceTest, PoolSizesComeFromTheCapabilities)
{
    dr_device *device = openActiveLocal(*fake);
    ASSERT_NE(device, nullptr);
    // A table of getter functions with their expected values; each getter also refuses a NULL
    // output and a NULL device.
    struct {
        aud_error (*get)(const dr_device *, uint16_t *);
        uint16_t expected;
    } const cases[] = {
        {dr_device_get_num_txlabels, 0},
        {dr_device_get_max_txflows, 2},
        {dr_device_get_max_rxflows, 4},
    };
    for (const auto &c : cases) {
        // The sentinel 0xFFFF shows that a getter which returns success did write its output.
        uint16_t value = 0xFFFF;
        EXPECT_EQ(c.get(device, &value), AUD_SUCCESS);
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(c.get(device, NULL), AUD_ERR_INVALIDPARAMETER);
        EXPECT_EQ(c.get(NULL, &value), AUD_ERR_INVALIDPARAMETER);
    }
}

TEST_F(RoutingDeviceTest, RequestAccessorsRefuseAMissingRequest)
{
    // A NULL request gives NULL, NOTFOUND, INVALIDPARAMETER or 0, depending on the accessor.
    EXPECT_EQ(dr_devices_get_batch_data(devices, NULL), nullptr);
    EXPECT_EQ(dr_devices_get_req_batch_config(devices, NULL), nullptr);
    EXPECT_EQ(dr_devices_set_req_batch_config(devices, NULL, NULL), AUD_ERR_NOTFOUND);
    EXPECT_EQ(dr_devices_set_request_code(devices, NULL, 1), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_devices_get_request_code(devices, NULL), 0u);
}

TEST_F(RoutingDeviceTest, RequestsNeedTheirStates)
{
    dr_device *device = nullptr;
    ASSERT_EQ(dr_device_open_local_unix(devices, dir.file("arcp").c_str(), 0, &device), AUD_SUCCESS);
    track(device);
    // A device that is only RESOLVED has no model yet, so component queries and pool sizes are
    // refused.
    EXPECT_EQ(dr_device_query_component(device, onComplete, NULL, DR_DEVICE_COMPONENT_RXCHANNELS),
              AUD_ERR_INVALIDSTATE);
    uint16_t flows = 0;
    EXPECT_EQ(dr_device_get_max_rxflows(device, &flows), AUD_ERR_INVALIDSTATE);
    // A NULL device gives INVALIDDATA here, and get_state reports ERROR for it.
    EXPECT_EQ(dr_device_query_capabilities(NULL, onComplete, NULL), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(dr_device_get_state(NULL), DR_DEVICE_STATE_ERROR);
}

} // namespace
