// The routing container: request slots and their limit, timeouts,
// sequence numbers, matching of responses, close and delete.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "dr_device_address.h"
#include "routing_test_device.h"

using namespace routing_test;

namespace {

// Builds on RoutingFixture, which supplies devices, dir, completions and the waiting helpers used
// below; this class only adds the two ways the tests open a device.
class RoutingDevicesTest : public RoutingFixture {
protected:
    // A remote device at the scripted device's UDP port.
    dr_device *openRemote(TestArcpDevice &udp)
    {
        // The address goes in network byte order, and with a count of 1 the address and port
        // arguments each point at a single element.
        uint32_t address = htonl(INADDR_LOOPBACK);
        uint16_t port = udp.port();
        dr_device *device = nullptr;
        EXPECT_EQ(dr_device_open_by_addresses(devices, 1, &address, &port, &device), AUD_SUCCESS);
        // A failed open leaves device null, so the caller's ASSERT_NE stops the test instead of a
        // null handle reaching track.
        return device ? track(device) : nullptr;
    }

    dr_device *openLocal()
    {
        dr_device *device = nullptr;
        // Each test that uses this creates its TestArcpDevice on the same dir.file("arcp") path
        // before calling it, so the unix socket has a listener when the device opens.
        EXPECT_EQ(dr_device_open_local_unix(devices, dir.file("arcp").c_str(), 0, &device), AUD_SUCCESS);
        return device ? track(device) : nullptr;
    }
};

// The container holds 16 request slots; once all are taken the next request fails at once with
// NOBUFS and puts nothing on the wire.
TEST_F(RoutingDevicesTest, TheRequestAfterTheLastFreeSlotGetsNoBuffersAndSendsNothing)
{
    TestArcpDevice fake;
    dr_device *device = openRemote(fake);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(dr_devices_get_max_requests(devices), 16u);
    // The fake never replies here, so none of these 16 slots is freed before the 17th ping.
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(dr_device_ping(device, onComplete, NULL), AUD_SUCCESS);
    EXPECT_EQ(dr_device_ping(device, onComplete, NULL), AUD_ERR_NOBUFS);
    int received = 0;
    // Drains every datagram that arrives within receive's wait; exactly 16 shows the refused 17th
    // ping was never sent.
    while (fake.receive(20))
        received++;
    EXPECT_EQ(received, 16);
    // Changing the limit is refused while requests occupy slots.
    EXPECT_EQ(dr_devices_set_max_requests(devices, 32), AUD_ERR_INVALIDSTATE);
}

// Lost datagrams must not hold slots for good: every unanswered request
// completes with TIMEDOUT, and the slots serve new requests.
TEST_F(RoutingDevicesTest, UnansweredRequestsTimeOutAndFreeTheirSlots)
{
    TestArcpDevice fake;
    dr_device *device = openRemote(fake);
    ASSERT_NE(device, nullptr);
    // With a 50 timeout, all 16 unanswered pings expire and complete through onComplete.
    dr_devices_set_request_timeout(devices, 50);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(dr_device_ping(device, onComplete, NULL), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(16));
    for (const Completion &c : completions)
        EXPECT_EQ(c.result, AUD_ERR_TIMEDOUT);
    EXPECT_EQ(dr_devices_get_num_active_requests(devices), 0u);
    completions.clear();
    // Empties the fake's socket of the 16 expired pings, so the next receive returns the new one.
    while (fake.receive(0)) {
    }
    dr_devices_set_request_timeout(devices, 0);
    // The new ping gets a slot freed by the timeouts and completes with SUCCESS once the fake
    // answers it.
    ASSERT_EQ(dr_device_ping(device, onComplete, NULL), AUD_SUCCESS);
    auto ping = fake.receive();
    ASSERT_TRUE(ping);
    fake.reply(*ping);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
}

TEST_F(RoutingDevicesTest, SequenceNumbersWrapToZeroWhichIsUsedLikeAnyOther)
{
    TestArcpDevice fake(dir.file("arcp"));
    dr_device *device = openLocal();
    ASSERT_NE(device, nullptr);
    // A header-only scratch packet lets the test advance the container's sequence counter without
    // sending anything.
    dgcp_packet scratch;
    memset(&scratch, 0, sizeof(scratch));
    dgcp_packet_set_length(&scratch, k_dgcp_header_size);
    for (uint32_t i = 0; i < 65535; i++)
        dr_devices_stamp_request(devices, NULL, &scratch);
    // Worked through: the expectation means the 65535 stamps carried 0 through 65534, so the next
    // two pings below get 65535 and then, wrapping, 0.
    EXPECT_EQ(dgcp_header_get_seqnum(dgcp_packet_header(&scratch)), 65534);
    dr_request *last = nullptr;
    dr_request *wrapped = nullptr;
    // Each ping passes a dr_request slot through its third argument, so each completion can be
    // matched to its own request.
    ASSERT_EQ(dr_device_ping(device, onComplete, &last), AUD_SUCCESS);
    ASSERT_EQ(dr_device_ping(device, onComplete, &wrapped), AUD_SUCCESS);
    auto first = fake.receive();
    auto second = fake.receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->seqnum(), 65535);
    EXPECT_EQ(second->seqnum(), 0);
    // Answering the wrapped request first shows responses are matched by sequence number rather
    // than by order, and that 0 counts as a normal number.
    fake.reply(*second);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].request, wrapped);
    fake.reply(*first);
    ASSERT_TRUE(waitCompletions(2));
    EXPECT_EQ(completions[1].request, last);
}

// Only the device's own answer completes a request: same sequence number,
// same opcode, from the port the request went to, and a response status.
TEST_F(RoutingDevicesTest, AnswersThatDoNotMatchAreIgnoredUntilTheRealOne)
{
    TestArcpDevice udp;
    // A second socket; sending through its fd makes an otherwise valid response arrive from a port
    // the request never went to.
    TestArcpDevice stranger;
    dr_device *device = openRemote(udp);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVED);
    ASSERT_EQ(dr_device_ping(device, onComplete, NULL), AUD_SUCCESS);
    auto ping = udp.receive();
    ASSERT_TRUE(ping);
    struct Case {
        const char *what;
        Bytes bytes;
        int from_fd;
    };
    // Each case copies a valid response and overwrites one big-endian header field: the opcode at
    // byte 6, the sequence number at byte 4, the length at byte 2.
    Bytes other_opcode = TestArcpDevice::response(*ping, DGCP_STATUS_SUCCESS);
    dgcp_be16_store(&other_opcode[6], ARCP_OP_CAPABILITIES);
    Bytes request_status = TestArcpDevice::response(*ping, 0);
    Bytes other_seqnum = TestArcpDevice::response(*ping, DGCP_STATUS_SUCCESS);
    dgcp_be16_store(&other_seqnum[4], (uint16_t)(ping->seqnum() + 1));
    Bytes short_length = TestArcpDevice::response(*ping, DGCP_STATUS_SUCCESS);
    dgcp_be16_store(&short_length[2], 40);
    const Case cases[] = {
        {"another source port", TestArcpDevice::response(*ping, DGCP_STATUS_SUCCESS), stranger.fd()},
        {"another opcode", other_opcode, -1},
        {"status 0", request_status, -1},
        {"another sequence number", other_seqnum, -1},
        {"length past the datagram", short_length, -1},
        {"truncated header", Bytes(4, 0), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Only the first case passes stranger's fd; the rest pass -1.
        udp.send(c.bytes, ping->from, c.from_fd);
        settle();
        // After each bad answer the ping stays pending and the device stays RESOLVED, so the real
        // reply can still complete it.
        EXPECT_TRUE(completions.empty());
        EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVED);
        EXPECT_EQ(dr_devices_get_num_active_requests(devices), 1u);
    }
    // After all six rejected answers, the genuine reply still completes the one pending ping.
    udp.reply(*ping);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
}

TEST_F(RoutingDevicesTest, ClosingCompletesPendingRequestsOnlyWithTheCloseFlag)
{
    // Runs with flag 0 and then 1, each time with a new fake on the same path and a new device.
    for (int flag = 0; flag <= 1; flag++) {
        SCOPED_TRACE(flag);
        TestArcpDevice fake(dir.file("arcp"));
        dr_devices_set_close_flag(devices, flag);
        dr_device *device = openLocal();
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(dr_device_ping(device, onComplete, NULL), AUD_SUCCESS);
        ASSERT_EQ(dr_device_ping(device, onComplete, NULL), AUD_SUCCESS);
        // Completions are counted right after close with no pumping, so with the flag set close
        // calls them before it returns.
        dr_device_close(device);
        forget(device);
        // Both slots are freed either way; flag 0 drops the pending requests without calling back.
        EXPECT_EQ(dr_devices_get_num_active_requests(devices), 0u);
        ASSERT_EQ(completions.size(), flag ? 2u : 0u);
        for (const Completion &c : completions)
            EXPECT_EQ(c.result, AUD_ERR_CLOSING);
        completions.clear();
        settle();
    }
}

TEST_F(RoutingDevicesTest, DeleteIsRefusedWhileADeviceIsOpen)
{
    TestArcpDevice fake(dir.file("arcp"));
    dr_device *device = openLocal();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(dr_device_ping(device, onComplete, NULL), AUD_SUCCESS);
    // The refusal leaves the container, the device and its pending ping untouched, as the
    // completed reply below shows.
    EXPECT_EQ(dr_devices_delete(devices), AUD_ERR_INVALIDSTATE);
    // Everything is intact: the pending request still completes.
    auto ping = fake.receive();
    ASSERT_TRUE(ping);
    fake.reply(*ping);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
}

// A remote device is found again under its new name, so renaming it ends
// it; its owner closes it from the change callback, which must be safe.
TEST_F(RoutingDevicesTest, RemoteRenameEndsTheDeviceAndClosingFromTheCallbackIsSafe)
{
    TestArcpDevice udp;
    dr_device *device = openRemote(udp);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(dr_device_query_capabilities(device, onComplete, NULL), AUD_SUCCESS);
    // Plays the device side of opening so the capabilities query can complete and the device
    // becomes ACTIVE.
    answerOpening(udp);
    ASSERT_TRUE(waitCompletions(1));
    ASSERT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
    completions.clear();
    int error_code = -1;
    std::string error_text;
    // Reacts only to a state change into ERROR and reads the error code and message before
    // closing, because the device is closed in this callback.
    onChange = [&](dr_device *d, dr_device_changes c) {
        if ((c & DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_STATE)) && dr_device_get_state(d) == DR_DEVICE_STATE_ERROR) {
            error_code = dr_device_get_error_code(d);
            error_text = dr_device_get_error_message(d);
            dr_device_close(d);
            forget(d);
        }
    };
    dr_request *request = nullptr;
    ASSERT_EQ(dr_device_rename(device, onComplete, &request, "Box9"), AUD_SUCCESS);
    auto rename = udp.receive();
    ASSERT_TRUE(rename);
    udp.reply(*rename);
    ASSERT_TRUE(waitCompletions(1));
    // The rename request completes with DONE, not SUCCESS, and the device then reports the same
    // code as its error.
    EXPECT_EQ(completions[0].result, AUD_ERR_DONE);
    ASSERT_TRUE(pump([&] { return error_code >= 0; }));
    EXPECT_EQ(error_code, AUD_ERR_DONE);
    EXPECT_EQ(error_text, "Device re-name done");
    settle();
    // The close inside the callback leaves no device open.
    EXPECT_EQ(dr_devices_num_open(devices), 0u);
}

TEST_F(RoutingDevicesTest, OpeningByAddressNeedsAUsableAddress)
{
    uint32_t zero = 0;
    dr_device *device = nullptr;
    // A zero address is refused with NOTFOUND, and the out pointer stays null.
    EXPECT_EQ(dr_device_open_by_addresses(devices, 1, &zero, NULL, &device), AUD_ERR_NOTFOUND);
    EXPECT_EQ(device, nullptr);
    dr_device_config config;
    dr_device_config_init(&config, NULL);
    // A config fresh from dr_device_config_init is refused with INVALIDPARAMETER, and neither
    // failed open leaves a device open.
    EXPECT_EQ(dr_device_open_with_config(devices, &config, &device), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_devices_num_open(devices), 0u);
    uint32_t address = htonl(0x0A000001);
    // Nothing is sent here; the test only reads the stored address back.
    ASSERT_EQ(dr_device_open_by_addresses_default_port(devices, 1, &address, &device), AUD_SUCCESS);
    track(device);
    dr_device_address out[2] = {};
    uint32_t count = 2;
    // count goes in as the room in out (2) and comes back as the number filled (1), with the port
    // filled in as k_arcp_default_port.
    ASSERT_EQ(dr_device_get_addresses(device, &count, out), AUD_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out[0].ipv4, address);
    EXPECT_EQ(out[0].port, k_arcp_default_port);
}

} // namespace
