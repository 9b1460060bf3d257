// Millau client against the stand-in proxy: connection and id grants,
// keepalives and their loss, update requests, size limits, request ids and
// failed sends. Timers are driven with explicit times so that the 3 s and 7 s
// periods need no waiting.

#include "millau_client.h"

#include "aud_env.h"
#include "aud_event_loop.h"
#include "ddp.h"
#include "fake_millau_proxy.h"
#include "millau_messages.h"
#include "test_support.h"
#include "ddp_domain_messages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

using vexa::test::FakeMillauProxy;
using vexa::test::ProxyPacket;
using vexa::test::ProxyUpdate;
using vexa::test::TempDir;

namespace {

// Hello and keepalive share the hello opcode; the proxy's decoded keepalive field tells them
// apart, and both must carry the proxy flag.
bool isHello(const ProxyPacket &p)
{
    return p.proxyFlag && p.kind == DDP_PACKET_KIND_REQUEST && p.opcode == k_millau_opcode_hello && !p.keepalive;
}

bool isKeepalive(const ProxyPacket &p)
{
    return p.proxyFlag && p.kind == DDP_PACKET_KIND_REQUEST && p.opcode == k_millau_opcode_hello && p.keepalive;
}

// There is no proxy-flag check here, so every update response the proxy receives counts.
bool isUpdateResponse(const ProxyPacket &p)
{
    return p.kind == DDP_PACKET_KIND_RESPONSE && p.opcode == k_millau_opcode_update;
}

// Each test gets a new proxy listening on a path in its own temporary directory and a new
// environment whose event loop drives the client; makeClient adds the client and its callbacks.
class MillauClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        proxy = std::make_unique<FakeMillauProxy>(dir.file("millau_proxy"));
        ASSERT_EQ(aud_env_new(&env, nullptr, nullptr), AUD_SUCCESS);
    }

    void TearDown() override
    {
        // client stays null in tests that never call makeClient or that free it themselves.
        if (client) {
            millau_client_free(client);
        }
        aud_env_release(env);
    }

    // Builds a custom client asking for 8 ids under the name "EmbeddedDAPI", aimed at the proxy's
    // path. The fixture is stored as the client's context so the callbacks, capture-less lambdas
    // converted to plain function pointers, can append to states and eventFlags.
    void makeClient(bool autoResponse = false)
    {
        millau_client_config *config = millau_client_config_new(MILLAU_CLIENT_TYPE_CUSTOM);
        ASSERT_NE(config, nullptr);
        ASSERT_EQ(millau_client_config_set_name(config, "EmbeddedDAPI"), AUD_SUCCESS);
        ASSERT_EQ(millau_client_config_set_id_count(config, 8), AUD_SUCCESS);
        ASSERT_EQ(millau_client_config_set_auto_response(config, autoResponse), AUD_SUCCESS);
        aud_sockaddr address;
        ASSERT_EQ(aud_sockaddr_set_unix(&address, dir.file("millau_proxy").c_str()), AUD_SUCCESS);
        ASSERT_EQ(millau_client_config_set_address(config, &address), AUD_SUCCESS);
        ASSERT_EQ(millau_client_udp_new(env, config, &client), AUD_SUCCESS);
        millau_client_config_free(config);
        millau_client_udp_set_context(client, this);
        millau_client_udp_set_state_callback(client, [](millau_client_udp *c, int state) {
            static_cast<MillauClientTest *>(millau_client_udp_get_context(c))->states.push_back(state);
        });
        millau_client_udp_set_event_flags_callback(client, [](millau_client_udp *c, uint32_t flags) {
            static_cast<MillauClientTest *>(millau_client_udp_get_context(c))->eventFlags.push_back(flags);
        });
    }

    // Runs the client's loop until pred holds (true) or the time is up.
    bool pump(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000))
    {
        auto end = std::chrono::steady_clock::now() + limit;
        const aud_utime slice = {0, 10000};
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            aud_event_loop_run_once(env->loop, &slice, nullptr);
        }
        return true;
    }

    // Lets datagrams in flight arrive without waiting for a condition.
    void settle() { pump([] { return false; }, std::chrono::milliseconds(100)); }

    int state() const { return millau_client_udp_get_state(client); }

    void connectAndWait()
    {
        ASSERT_EQ(millau_client_udp_connect(client), AUD_SUCCESS);
        ASSERT_TRUE(pump([&] { return state() == MILLAU_CLIENT_STATE_CONNECTED; }));
    }

    // Fires the loop's timers as if the clock read `at`.
    void fireAt(const aud_utime &at)
    {
        ASSERT_EQ(aud_event_loop_fire_due(env->loop, &at), AUD_SUCCESS);
    }

    static aud_utime now()
    {
        aud_utime t;
        aud_utime_now(&t);
        return t;
    }

    // plus(t, 7, 1000) is 7.001 s after t; the extra millisecond puts each firing just past a
    // period boundary.
    static aud_utime plus(aud_utime t, int32_t secs, int32_t usecs = 0)
    {
        return aud_utime_add(t, aud_utime{secs, usecs});
    }

    // Lets the client mark its descriptors in an empty set and returns the lowest one marked for
    // reading, or -1 when none is.
    int clientFd()
    {
        aud_runtime_fdsets sets = {};
        EXPECT_EQ(millau_client_udp_add_fds(client, &sets), AUD_SUCCESS);
        for (int fd = 0; fd < sets.nfds; ++fd) {
            if (aud_runtime_fdsets_is_set(&sets, AUD_SOCKET_SET_READ, fd)) {
                return fd;
            }
        }
        return -1;
    }

    // Declared before proxy, so the directory is destroyed after the proxy that listens inside it.
    TempDir dir;
    std::unique_ptr<FakeMillauProxy> proxy;
    aud_env *env = nullptr;
    millau_client_udp *client = nullptr;
    // Every state the client reported through its callback, in order; eventFlags likewise holds
    // each event-flags value.
    std::vector<int> states;
    std::vector<uint32_t> eventFlags;
};

TEST_F(MillauClientTest, HelloObtainsTheDynamicIdBlockAndTheFirstUpdateIsAnswered)
{
    makeClient();
    ASSERT_EQ(millau_client_udp_connect(client), AUD_SUCCESS);
    // CONNECTING is set during connect itself, before any answer arrives.
    EXPECT_EQ(state(), MILLAU_CLIENT_STATE_CONNECTING);
    // Waiting for the answer to the proxy's first update also covers the hello exchange that
    // precedes it.
    ASSERT_TRUE(pump([&] { return proxy->count(isUpdateResponse) == 1; }));

    EXPECT_EQ(state(), MILLAU_CLIENT_STATE_CONNECTED);
    // states holds only CONNECTED, because moving into CONNECTING triggers no callback.
    EXPECT_EQ(states, std::vector<int>{MILLAU_CLIENT_STATE_CONNECTED}) << "reaching CONNECTING is not notified";
    // The id 32 and the 8 granted ids come from the proxy's hello answer; requestedIdCount
    // confirms the client asked for the 8 set in makeClient.
    EXPECT_EQ(millau_client_udp_get_component_id(client), 32);
    EXPECT_EQ(millau_client_udp_get_granted_id_count(client), 8);
    EXPECT_EQ(proxy->requestedIdCount(), 8);
    EXPECT_EQ(proxy->clientName(), "EmbeddedDAPI");
    EXPECT_TRUE(millau_client_udp_is_connected(client));
    ASSERT_EQ(eventFlags.size(), 1u);
    EXPECT_TRUE(eventFlags[0] & MILLAU_EVENT_ENROLMENT_REPORTED);

    auto answers = proxy->received(isUpdateResponse);
    EXPECT_TRUE(answers[0].proxyFlag);
    EXPECT_EQ(answers[0].status, 0);
    EXPECT_EQ(answers[0].requestId, 1) << "the answer carries the update's request id";
}

TEST_F(MillauClientTest, UnusableHelloAnswersAreIgnoredAndHelloIsRepeatedEveryThreeSeconds)
{
    struct Case {
        const char *name;
        std::function<void(FakeMillauProxy &)> script;
    };
    // Each case makes the hello answer unusable: a short grant, a failing status, or no answer at
    // all; in none of them may the client connect.
    const Case cases[] = {
        {"fewer ids than requested", [](FakeMillauProxy &p) { p.setGrantCount(4); }},
        {"error status", [](FakeMillauProxy &p) { p.setHelloStatus(1); }},
        {"silent proxy", [](FakeMillauProxy &p) { p.setAnswerHello(false); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        proxy.reset();  // the old proxy unlinks the path when it goes
        proxy = std::make_unique<FakeMillauProxy>(dir.file("millau_proxy"));
        c.script(*proxy);
        // The client is remade as well, so each case starts with an empty state list and a fresh
        // request counter.
        if (client) {
            millau_client_free(client);
            client = nullptr;
        }
        makeClient();
        aud_utime start = now();
        ASSERT_EQ(millau_client_udp_connect(client), AUD_SUCCESS);
        ASSERT_TRUE(pump([&] { return proxy->count(isHello) == 1; }));
        settle();
        EXPECT_EQ(state(), MILLAU_CLIENT_STATE_CONNECTING);

        // At 2.9 s after connect the retry is not yet due; at 3.2 s exactly one more hello must
        // have gone out.
        fireAt(plus(start, 2, 900000));
        settle();
        EXPECT_EQ(proxy->count(isHello), 1u) << "no second hello before 3 s";
        fireAt(plus(start, 3, 200000));
        ASSERT_TRUE(pump([&] { return proxy->count(isHello) == 2; }));
        settle();
        EXPECT_EQ(state(), MILLAU_CLIENT_STATE_CONNECTING);
        // states stays empty through every case, since reaching CONNECTING is never reported.
        EXPECT_TRUE(states.empty());
    }
}

TEST_F(MillauClientTest, FiveUnansweredKeepalivesDropTheLinkFortyTwoSecondsAfterConnecting)
{
    // The proxy stays silent on keepalives but still answers hellos, which the end of the test
    // relies on.
    proxy->setAnswerKeepalives(false);
    makeClient();
    connectAndWait();
    aud_utime t = now();

    for (int i = 1; i <= 5; ++i) {
        // Each firing is 7.001 s after the previous one, so the fifth lands 35.005 s after
        // connecting, and the link survives all five.
        t = plus(t, 7, 1000);
        fireAt(t);
        ASSERT_TRUE(pump([&] { return proxy->count(isKeepalive) == (size_t)i; })) << "keepalive " << i;
        EXPECT_EQ(state(), MILLAU_CLIENT_STATE_CONNECTED) << "after keepalive " << i;
    }
    auto keepalives = proxy->received(isKeepalive);
    for (const auto &k : keepalives) {
        EXPECT_TRUE(k.proxyFlag);
    }
    // 6.9 s after the fifth firing, at 41.905 s, the sixth keepalive period has not yet run out.
    fireAt(plus(t, 6, 900000));
    EXPECT_EQ(state(), MILLAU_CLIENT_STATE_CONNECTED) << "the sixth firing is due only at 42 s";

    // The sixth firing, at 42.006 s, drops the link without sending a sixth keepalive and reports
    // CONNECTING.
    t = plus(t, 7, 1000);
    fireAt(t);
    EXPECT_EQ(state(), MILLAU_CLIENT_STATE_CONNECTING);
    EXPECT_EQ(states.back(), MILLAU_CLIENT_STATE_CONNECTING);
    EXPECT_EQ(proxy->count(isKeepalive), 5u) << "no sixth keepalive";

    // The keepalive timer has stopped and the connection timeout says hello
    // again 3 s later; the proxy still answers hellos.
    proxy->clearReceived();
    // 7.1 s later is well past the 3 s connection timeout; only a hello goes out, which shows the
    // keepalive timer has stopped.
    fireAt(plus(t, 7, 100000));
    settle();
    EXPECT_EQ(proxy->count(isKeepalive), 0u);
    ASSERT_TRUE(pump([&] { return state() == MILLAU_CLIENT_STATE_CONNECTED; }));
    EXPECT_EQ(proxy->count(isHello), 1u);
}

TEST_F(MillauClientTest, AnsweredKeepalivesKeepTheLinkUp)
{
    makeClient();
    connectAndWait();
    aud_utime t = now();
    // Eight answered rounds, more than the five that drop an unanswered link.
    for (int i = 1; i <= 8; ++i) {
        t = plus(t, 7, 1000);
        fireAt(t);
        ASSERT_TRUE(pump([&] { return proxy->count(isKeepalive) == (size_t)i; }));
        settle();
    }
    EXPECT_EQ(state(), MILLAU_CLIENT_STATE_CONNECTED);
    for (const auto &k : proxy->received(isKeepalive)) {
        ddp_reader reader;
        ddp_message message;
        millau_hello_request hello;
        // Each keepalive is decoded as a hello request to check the id it carries and that no name
        // is sent.
        ASSERT_EQ(ddp_reader_open_first_message(&reader, k.bytes.data(), k.bytes.size(), &message), AUD_SUCCESS);
        ASSERT_EQ(millau_msg_read_hello_request(&message, nullptr, &hello), AUD_SUCCESS);
        EXPECT_EQ(hello.component_id, 32) << "a keepalive carries the granted id";
        EXPECT_EQ(hello.name, nullptr);
    }
}

TEST_F(MillauClientTest, SizeLimitDependsOnTheDestination)
{
    makeClient();
    connectAndWait();
    struct Case {
        size_t length;
        uint16_t destination;
        aud_error expected;
    };
    // The limit depends on the destination: to k_millau_component_ddm 1424 bytes pass and 1452
    // fail, to k_millau_component_local 1452 pass and 1476 fail, and to id 40 1472 pass.
    const Case cases[] = {
        {1424, k_millau_component_ddm, AUD_SUCCESS},
        {1452, k_millau_component_ddm, AUD_ERR_INVALIDPARAMETER},
        {1452, k_millau_component_local, AUD_SUCCESS},
        {1472, 40, AUD_SUCCESS},
        {1476, k_millau_component_local, AUD_ERR_INVALIDPARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes to " << c.destination);
        proxy->clearReceived();
        uint8_t buffer[1500] = {};
        ddp_packet packet;
        ddp_message_writer writer;
        ASSERT_EQ(ddp_packet_init_with_addresses(&packet, buffer, sizeof(buffer), 0), AUD_SUCCESS);
        // Takes the address header already in the packet and 12 more bytes of message header off
        // the target length; the ASSERT below confirms the packet ends at exactly c.length.
        size_t payload = c.length - packet.length - 12;
        ASSERT_EQ(ddp_message_init_request_with_payload(&packet, &writer, 0x1234, 7, payload), AUD_SUCCESS);
        ASSERT_EQ(packet.length, c.length);
        EXPECT_EQ(millau_client_udp_send_message(client, &packet, c.destination), c.expected);
        if (c.expected == AUD_SUCCESS) {
            ASSERT_TRUE(pump([&] { return proxy->countOpcode(0x1234, DDP_PACKET_KIND_REQUEST) == 1; }));
            auto sent = proxy->received([](const ProxyPacket &p) { return p.opcode == 0x1234; });
            EXPECT_EQ(sent[0].bytes.size(), c.length);
            EXPECT_EQ(sent[0].destinationId, c.destination);
        } else {
            // A refused send must put nothing on the link; settle gives any stray datagram time to
            // arrive before the count is taken.
            settle();
            EXPECT_EQ(proxy->countOpcode(0x1234, DDP_PACKET_KIND_REQUEST), 0u);
        }
    }
    uint8_t buffer[64] = {};
    ddp_packet kindless;
    ASSERT_EQ(ddp_packet_init_with_addresses(&kindless, buffer, sizeof(buffer), 0), AUD_SUCCESS);
    // A packet with addresses but no message has no kind, and sending it is refused as invalid
    // data.
    EXPECT_EQ(millau_client_udp_send_message(client, &kindless, 4), AUD_ERR_INVALIDDATA);
}

TEST_F(MillauClientTest, RequestIdsRunFromOneToMaxAndSkipZero)
{
    makeClient();
    // Ids start at 1 and rise by one, so after this loop the next one handed out is 65535.
    EXPECT_EQ(millau_client_next_request_id(client), 1);
    for (int i = 2; i < 65535; ++i) {
        ASSERT_EQ(millau_client_next_request_id(client), i);
    }
    // The hello takes id 65535, and its answer is accepted.
    connectAndWait();
    auto hellos = proxy->received(isHello);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].requestId, 65535);
    // After 65535 the counter wraps past 0 straight to 1.
    EXPECT_EQ(millau_client_next_request_id(client), 1) << "0 is skipped after the wrap";
    EXPECT_EQ(millau_client_next_request_id(client), 2);

    // The counter every other sender on the link keeps.
    struct Case {
        uint16_t sequence;
        uint16_t id;
        uint16_t after;
    };
    // millau_request_id_next returns the value in sequence, treating 0 as 1, and leaves the value
    // after it, wrapping 65535 to 1; for example a sequence of 0 returns 1 and leaves 2.
    for (const Case &c : {Case{1, 1, 2}, Case{65534, 65534, 65535}, Case{65535, 65535, 1}, Case{0, 1, 2}}) {
        uint16_t sequence = c.sequence;
        EXPECT_EQ(millau_request_id_next(&sequence), c.id) << c.sequence;
        EXPECT_EQ(sequence, c.after) << c.sequence;
    }
}

TEST_F(MillauClientTest, UpdateForAnotherComponentIsDroppedUnanswered)
{
    // No update is sent on connect, so any event or answer can only come from the update sent
    // below.
    proxy->setUpdateOnConnect(std::nullopt);
    makeClient();
    connectAndWait();
    ProxyUpdate update;
    // 33 is not the granted id 32, so the update is dropped: no answer, no event, no reported
    // flags and no enrolment.
    update.componentId = 33;
    update.enrolled = true;
    ASSERT_TRUE(proxy->sendUpdate(update));
    settle();
    EXPECT_EQ(proxy->count(isUpdateResponse), 0u);
    EXPECT_TRUE(eventFlags.empty());
    EXPECT_EQ(millau_client_udp_get_reported_flags(client), 0);
    EXPECT_FALSE(millau_client_udp_is_enrolled(client));
}

TEST_F(MillauClientTest, RepeatedUpdateRaisesOnlyReportBitsUntilTheLinkIsRenewed)
{
    ProxyUpdate update;
    update.enrolled = true;
    update.ddmConnected = true;
    update.updateFlags = 0x1;
    update.interfacePolicy = 0x1;
    update.interfacePolicyMask = 0x101;
    update.remoteAccessLevel = 2;
    update.domainName = "studio";
    update.peerGroupId = vexa::test::DomainId{1, 2, 3};
    // The same update is sent on connect and again later; keepalives go unanswered so the link can
    // be dropped afterwards.
    proxy->setUpdateOnConnect(update);
    proxy->setAnswerKeepalives(false);
    makeClient();
    connectAndWait();
    ASSERT_TRUE(pump([&] { return eventFlags.size() == 1; }));
    const uint32_t changes = MILLAU_EVENT_UPDATE_FLAGS_CHANGED | MILLAU_EVENT_DDM_CONNECTED_CHANGED |
                             MILLAU_EVENT_REMOTE_ACCESS_CHANGED | MILLAU_EVENT_DOMAIN_NAME_CHANGED |
                             MILLAU_EVENT_PEER_GROUP_ID_CHANGED;
    const uint32_t reports = MILLAU_EVENT_ENROLMENT_REPORTED | MILLAU_EVENT_INTERFACE_POLICY;
    // The first update raises every change bit together with both report bits.
    EXPECT_EQ(eventFlags[0] & (changes | reports), changes | reports);
    EXPECT_STREQ(millau_client_udp_get_domain_name(client), "studio");
    EXPECT_EQ(millau_client_udp_get_interface_policy(client), 0x1u);

    ASSERT_TRUE(proxy->sendUpdate(update));
    ASSERT_TRUE(pump([&] { return eventFlags.size() == 2; }));
    // The identical second update changes nothing, so only the report bits are raised.
    EXPECT_EQ(eventFlags[1], reports);

    // Five unanswered keepalives drop the link; the next link reports the
    // cleared values as changes again, the kept ones (name, peer group,
    // access levels) not.
    aud_utime t = now();
    // Six firings 7.001 s apart drop the link, as in the keepalive test, and the reported flags
    // are cleared with it.
    for (int i = 0; i < 6; ++i) {
        t = plus(t, 7, 1000);
        fireAt(t);
    }
    ASSERT_EQ(state(), MILLAU_CLIENT_STATE_CONNECTING);
    EXPECT_EQ(millau_client_udp_get_reported_flags(client), 0);
    // 3.1 s later the hello is due; reconnecting brings the same update on connect again.
    fireAt(plus(t, 3, 100000));
    ASSERT_TRUE(pump([&] { return eventFlags.size() == 3; }));
    EXPECT_EQ(eventFlags[2], reports | MILLAU_EVENT_UPDATE_FLAGS_CHANGED | MILLAU_EVENT_DDM_CONNECTED_CHANGED);
}

TEST_F(MillauClientTest, ReRegistrationIsRaisedForANewGenerationOrFlagBitTwoOnceEnrolled)
{
    proxy->setUpdateOnConnect(std::nullopt);
    makeClient();
    connectAndWait();
    struct Step {
        const char *name;
        bool enrolled;
        uint32_t updateFlags;
        uint32_t generation;
        bool reregister;
    };
    // Steps run in order and each depends on what the earlier ones left stored, as their names
    // trace; flag bit 2 (0x4) becoming set raises REREGISTER by itself even with generation 0.
    const Step steps[] = {
        {"first generation 0", true, 0, 0, false},
        {"new generation", true, 0, 5, true},
        {"same generation", true, 0, 5, false},
        {"new generation while not enrolled", false, 0, 6, false},
        {"enrolled again: the pending one is raised", true, 0, 6, true},
        {"flag bit 2 becomes set; generation 0 under it keeps 6", true, 0x4, 0, true},
        {"so generation 6 is no news", true, 0x4, 6, false},
        {"bit 2 cleared with generation 0", true, 0, 0, false},
        {"so generation 6 is new again", true, 0, 6, true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        eventFlags.clear();
        ProxyUpdate update;
        update.enrolled = step.enrolled;
        update.updateFlags = step.updateFlags;
        update.generation = step.generation;
        ASSERT_TRUE(proxy->sendUpdate(update));
        // Each update yields exactly one event-flags call, since the list is cleared before
        // sending.
        ASSERT_TRUE(pump([&] { return eventFlags.size() == 1; }));
        EXPECT_EQ((eventFlags[0] & MILLAU_EVENT_REREGISTER) != 0, step.reregister);
        EXPECT_TRUE(eventFlags[0] & MILLAU_EVENT_ENROLMENT_REPORTED);
    }
}

TEST_F(MillauClientTest, InterfacePolicyTakesOnlyTheMaskedBitsZeroAndEight)
{
    proxy->setUpdateOnConnect(std::nullopt);
    makeClient();
    connectAndWait();
    struct Step {
        uint32_t policy;
        uint32_t mask;
        uint32_t stored;
    };
    // The stored policy keeps old bits outside the mask, takes new ones inside it and is limited
    // to bits 0 and 8: 0x101; then mask 0x100 clears bit 8, leaving 0x001; mask 0x001 with bit 0
    // clear gives 0x000; mask 0xFFFF cuts 0x1FF to 0x101.
    const Step steps[] = {
        {0x101, 0x101, 0x101},
        {0x000, 0x100, 0x001},
        {0x100, 0x001, 0x000},
        {0x1FF, 0xFFFF, 0x101},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(testing::Message() << std::hex << step.policy << "/" << step.mask);
        eventFlags.clear();
        ProxyUpdate update;
        update.interfacePolicy = step.policy;
        update.interfacePolicyMask = step.mask;
        ASSERT_TRUE(proxy->sendUpdate(update));
        ASSERT_TRUE(pump([&] { return eventFlags.size() == 1; }));
        EXPECT_TRUE(eventFlags[0] & MILLAU_EVENT_INTERFACE_POLICY);
        EXPECT_EQ(millau_client_udp_get_interface_policy(client), step.stored);
        EXPECT_TRUE(millau_client_udp_get_reported_flags(client) & MILLAU_REPORTED_INTERFACE_POLICY);
    }
}

TEST_F(MillauClientTest, EmptyDomainNameClearsTheStoredName)
{
    ProxyUpdate update;
    update.domainName = "studio";
    proxy->setUpdateOnConnect(update);
    makeClient();
    connectAndWait();
    ASSERT_TRUE(pump([&] { return eventFlags.size() == 1; }));
    // An empty name is reported as a change and leaves no stored name, read back as null.
    update.domainName = "";
    ASSERT_TRUE(proxy->sendUpdate(update));
    ASSERT_TRUE(pump([&] { return eventFlags.size() == 2; }));
    EXPECT_TRUE(eventFlags[1] & MILLAU_EVENT_DOMAIN_NAME_CHANGED);
    EXPECT_EQ(millau_client_udp_get_domain_name(client), nullptr);
}

TEST_F(MillauClientTest, MalformedProxyPacketsChangeNothing)
{
    proxy->setUpdateOnConnect(std::nullopt);
    makeClient();
    connectAndWait();
    const uint8_t updateHeader[] = {0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x82, 0x00};
    std::vector<std::vector<uint8_t>> packets = {
        {0x01},                                      // shorter than a header
        {0x00, 0x04, 0x00, 0x01, 0x10, 0x00, 0x82, 0x00},  // header length below 8
        std::vector<uint8_t>(std::begin(updateHeader), std::end(updateHeader)),  // no message
    };
    // An update message cut to 88 bytes while announcing a domain name.
    {
        std::vector<uint8_t> cut(std::begin(updateHeader), std::end(updateHeader));
        std::vector<uint8_t> message(88, 0);
        message[1] = 88;
        message[2] = 0x2E;
        message[3] = 0xFC;
        message[5] = 4;
        message[7] = 76;
        message[12] = 0x00;
        message[13] = 0x10;
        message[14] = 0x00;
        message[15] = 0x03;  // present: flags, state, domain name
        message[16] = 0;
        message[17] = 32;  // component id
        cut.insert(cut.end(), message.begin(), message.end());
        packets.push_back(cut);
    }
    // A hello response whose body is missing.
    packets.push_back({0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x83, 0x00, 0x00, 0x0C, 0x2E, 0xFF,
                       0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00});
    // Each datagram is sent in order and must be rejected; afterwards the link must be as before,
    // still connected, with no event and no answer.
    for (const auto &bytes : packets) {
        ASSERT_TRUE(proxy->sendRaw(bytes));
    }
    settle();
    EXPECT_EQ(state(), MILLAU_CLIENT_STATE_CONNECTED);
    EXPECT_TRUE(eventFlags.empty());
    EXPECT_EQ(proxy->count(isUpdateResponse), 0u);
}

TEST_F(MillauClientTest, OtherPacketsGoToTheOwnerWithAPreparedAnswerWhenAutoResponding)
{
    // The same request is delivered once without and once with auto response, each time to a
    // freshly made proxy and client.
    for (bool autoResponse : {false, true}) {
        SCOPED_TRACE(autoResponse ? "auto response" : "no auto response");
        if (client) {
            millau_client_free(client);
            client = nullptr;
        }
        proxy.reset();
        proxy = std::make_unique<FakeMillauProxy>(dir.file("millau_proxy"));
        makeClient(autoResponse);
        connectAndWait();
        struct Seen {
            int isRequest = -1;
            bool hadResponse = false;
            uint16_t opcode = 0;
        };
        // Static so the capture-less callback lambda can reach it; it is reset on each pass.
        static Seen seen;
        seen = Seen{};
        millau_client_udp_set_packet_callback(client, [](millau_client_udp *, int isRequest, const ddp_reader *reader,
                                                         ddp_packet *response) {
            seen.isRequest = isRequest;
            seen.hadResponse = response != nullptr;
            ddp_message message;
            if (ddp_reader_open_message(reader, &message, 0) == AUD_SUCCESS) {
                seen.opcode = message.opcode;
            }
            // Only with auto response does the client hand over a response packet; the callback
            // fills it in with the request's opcode and request id.
            if (response) {
                ddp_message_writer writer;
                ddp_message_init_response(response, &writer, message.opcode, ddp_message_get_request_id(&message));
            }
        });
        // The proxy sends a policy update request with request id 9, addressed by the ids 32 and 2
        // that the answer checks below expect in reverse.
        ASSERT_TRUE(proxy->sendPacket([](ddp_packet &p) {
            ddp_message_writer writer;
            return ddp_packet_init_with_addresses(&p, p.buffer, p.capacity, 0) == AUD_SUCCESS &&
                   ddp_packet_add_addresses(&p, 0, 32, 0, 2) == AUD_SUCCESS &&
                   ddp_message_init_request(&p, &writer, k_aurel_domain_opcode_policy_update, 9) == AUD_SUCCESS;
        }));
        ASSERT_TRUE(pump([&] { return seen.isRequest == 1; }));
        EXPECT_EQ(seen.opcode, k_aurel_domain_opcode_policy_update);
        EXPECT_EQ(seen.hadResponse, autoResponse);
        settle();
        auto answers = proxy->received([](const ProxyPacket &p) {
            return p.kind == DDP_PACKET_KIND_RESPONSE && p.opcode == k_aurel_domain_opcode_policy_update;
        });
        // Without auto response nothing goes back; with it, exactly one answer carries request id
        // 9 from id 32 back to id 2.
        ASSERT_EQ(answers.size(), autoResponse ? 1u : 0u);
        if (autoResponse) {
            EXPECT_EQ(answers[0].requestId, 9);
            EXPECT_EQ(answers[0].destinationId, 2) << "the answer goes back to the sender";
            EXPECT_EQ(answers[0].sourceId, 32);
        }
    }
}

TEST_F(MillauClientTest, MissingProxyIsRetriedEveryThreeSeconds)
{
    // No proxy exists at connect time.
    proxy.reset();
    makeClient();
    aud_utime start = now();
    // Opening the client's own socket succeeds, but with nothing listening on the path the client
    // stays INITIALIZING.
    EXPECT_EQ(millau_client_udp_connect(client), AUD_SUCCESS) << "the socket itself opened";
    EXPECT_EQ(state(), MILLAU_CLIENT_STATE_INITIALIZING);

    proxy = std::make_unique<FakeMillauProxy>(dir.file("millau_proxy"));
    // The retry due 3 s after connect finds the new proxy and moves to CONNECTING before any reply
    // is read.
    fireAt(plus(start, 3, 200000));
    EXPECT_EQ(state(), MILLAU_CLIENT_STATE_CONNECTING);
    ASSERT_TRUE(pump([&] { return state() == MILLAU_CLIENT_STATE_CONNECTED; }));
}

TEST_F(MillauClientTest, ProxyRestartedWhileConnectingIsReachedAgain)
{
    proxy->setAnswerHello(false);
    makeClient();
    aud_utime t = now();
    ASSERT_EQ(millau_client_udp_connect(client), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return proxy->count(isHello) == 1; }));

    // The proxy goes away: the next hello cannot be sent.
    proxy.reset();
    t = plus(t, 3, 100000);
    fireAt(t);
    // With no proxy listening, the hello cannot be sent and the client is not connected.
    EXPECT_NE(state(), MILLAU_CLIENT_STATE_CONNECTED);

    proxy = std::make_unique<FakeMillauProxy>(dir.file("millau_proxy"));
    // Up to two more retries 3.1 s apart, each given 500 ms of loop time to finish the exchange.
    for (int i = 0; i < 2 && state() != MILLAU_CLIENT_STATE_CONNECTED; ++i) {
        t = plus(t, 3, 100000);
        fireAt(t);
        pump([&] { return state() == MILLAU_CLIENT_STATE_CONNECTED; }, std::chrono::milliseconds(500));
    }
    EXPECT_EQ(state(), MILLAU_CLIENT_STATE_CONNECTED) << "the new proxy must be reached";
}

TEST_F(MillauClientTest, DatagramSentOnlyInPartIsAFailure)
{
    makeClient();
    connectAndWait();
    // The client's socket is the only descriptor it marks for reading.
    int fd = clientFd();
    ASSERT_GE(fd, 0);

    // Put a stream socket with a small send buffer in the client socket's
    // place: a send larger than the buffer goes out only in part.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    // Non-blocking, so the oversized send returns after part of it instead of waiting for a
    // reader.
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    // saved keeps the client's socket so it can be put back under the same number after the send.
    int saved = dup(fd);
    ASSERT_GE(dup2(pair[0], fd), 0);

    std::vector<uint8_t> datagram(12000, 0);
    aud_error result = millau_client_udp_send_raw(client, datagram.data(), datagram.size());

    // Restores the original socket before checking, so the client later closes its own socket and
    // not the pair's end.
    dup2(saved, fd);
    close(saved);
    close(pair[0]);
    close(pair[1]);
    // A send that moves fewer bytes than asked is reported as AUD_ERR_TRUNCATED.
    EXPECT_EQ(result, AUD_ERR_TRUNCATED);
}

TEST(MillauClientConfig, NamesAndCountsOnlyForCustomClients)
{
    millau_client_config *custom = millau_client_config_new(MILLAU_CLIENT_TYPE_CUSTOM);
    millau_client_config *conmon = millau_client_config_new(MILLAU_CLIENT_TYPE_CONMON);
    ASSERT_NE(custom, nullptr);
    ASSERT_NE(conmon, nullptr);
    // A CONMON config refuses both a name and an id count with AUD_ERR_INVALIDDATA; a custom name
    // may have 32 characters but not 33.
    EXPECT_EQ(millau_client_config_set_name(conmon, "x"), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(millau_client_config_set_id_count(conmon, 8), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(millau_client_config_set_name(custom, std::string(33, 'n').c_str()), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(millau_client_config_set_name(custom, std::string(32, 'n').c_str()), AUD_SUCCESS);
    millau_client_config_free(custom);
    millau_client_config_free(conmon);
    // Freeing a null config is accepted, unlike freeing a null client at the end of the test.
    millau_client_config_free(nullptr);

    EXPECT_STREQ(millau_client_type_to_string(MILLAU_CLIENT_TYPE_HOST_CPU), "HOST CPU");
    EXPECT_STREQ(millau_client_type_to_string(42), "UNKNOWN");
    EXPECT_STREQ(millau_client_state_to_string(MILLAU_CLIENT_STATE_CONNECTED), "CONNECTED");
    EXPECT_STREQ(millau_client_state_to_string(9), "???");
    EXPECT_EQ(millau_client_free(nullptr), AUD_ERR_INVALIDPARAMETER);
}

TEST(MillauClientNoLoop, NonCustomClientUsesItsTypeAsIdAndAnApplicationManagedSocket)
{
    TempDir dir;
    FakeMillauProxy proxy(dir.file("proxy"));
    aud_env *env = nullptr;
    ASSERT_EQ(aud_env_new(&env, nullptr, nullptr), AUD_SUCCESS);
    aud_event_loop *loop = env->loop;
    // With no loop in the environment, the client is driven by the test's own select loop through
    // add_fds and process_fds; the loop is put back before release.
    env->loop = nullptr;  // as a program that runs no loop of the API
    millau_client_config *config = millau_client_config_new(MILLAU_CLIENT_TYPE_CONMON);
    aud_sockaddr address;
    ASSERT_EQ(aud_sockaddr_set_unix(&address, dir.file("proxy").c_str()), AUD_SUCCESS);
    millau_client_config_set_address(config, &address);
    millau_client_udp *client = nullptr;
    ASSERT_EQ(millau_client_udp_new(env, config, &client), AUD_SUCCESS);
    millau_client_config_free(config);
    // A non-custom client takes its type value as its component id before any hello.
    EXPECT_EQ(millau_client_udp_get_component_id(client), MILLAU_CLIENT_TYPE_CONMON);

    aud_runtime_fdsets sets = {};
    // Before connect there is no socket to add, so add_fds reports AUD_ERR_NOTINITIALISED.
    EXPECT_EQ(millau_client_udp_add_fds(client, &sets), AUD_ERR_NOTINITIALISED);
    ASSERT_EQ(millau_client_udp_connect(client), AUD_SUCCESS);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (millau_client_udp_get_state(client) != MILLAU_CLIENT_STATE_CONNECTED &&
           std::chrono::steady_clock::now() < end) {
        // The set is rebuilt on each pass, since select leaves only the ready descriptors in the
        // set it is given.
        sets = {};
        ASSERT_EQ(millau_client_udp_add_fds(client, &sets), AUD_SUCCESS);
        timeval tv = {0, 20000};
        if (select(sets.nfds, aud_runtime_fdset(sets.read), nullptr, nullptr, &tv) > 0) {
            // next starts at 5 s; process_fds writes the client's next wait into it, expected to
            // be under one whole second here.
            aud_utime next = {5, 0};
            EXPECT_EQ(millau_client_udp_process_fds(client, &sets, &next), AUD_SUCCESS);
            EXPECT_EQ(next.secs, 0);
        }
    }
    EXPECT_EQ(millau_client_udp_get_state(client), MILLAU_CLIENT_STATE_CONNECTED);
    auto hellos = proxy.received(isHello);
    ASSERT_FALSE(hellos.empty());
    ddp_reader reader;
    ddp_message message;
    millau_hello_request hello;
    ASSERT_EQ(ddp_reader_open_first_message(&reader, hellos[0].bytes.data(), hellos[0].bytes.size(), &message),
              AUD_SUCCESS);
    ASSERT_EQ(millau_msg_read_hello_request(&message, nullptr, &hello), AUD_SUCCESS);
    // The hello marks the client as not custom and identifies it by its type value.
    EXPECT_FALSE(hello.custom);
    EXPECT_EQ(hello.component_id, MILLAU_CLIENT_TYPE_CONMON);
    millau_client_free(client);
    env->loop = loop;
    aud_env_release(env);
}

} // namespace
