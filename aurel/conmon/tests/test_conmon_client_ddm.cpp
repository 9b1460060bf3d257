// The conmon client in a managed domain: its remote traffic travels as DDM
// messages through the stand-in proxy, which records every packet the
// client sends and delivers the DDM's packets the test builds. Control
// messages wait for their device's lookup (one per device), go to its
// address once it is known, and complete from the device's answer; the
// DDM's statuses and a refused lookup map to the client's errors; messages
// whose device is never found expire; registrations, subscriptions and
// monitoring messages carry what the DDM needs; the DDM's own requests are
// delivered and answered; losing the DDM or the domain drops what waits.

#include "../../core/tests/dapi_fixture.h"

#include <string.h>

#include <string>
#include <vector>

#include "conmon_client.h"
#include "conmon_client_ddm.h"
#include "conmon_client_internal.h"
#include "ddm_lookup.h"
#include "ddp_ddm_messages.h"
#include "ddp_lookup_messages.h"
#include "fake_conmon.h"

namespace {

using namespace dapi_test;
using vexa::test::LookupReply;
using namespace std::chrono_literals;

// The stand-in proxy's own component id: requests of the DDM come from it.
const uint16_t k_ddm_component = 2;
const uint32_t k_far_address = 0x0A000005;  // 10.0.0.5
const uint8_t k_vendor[CONMON_VENDOR_ID_SIZE] = {'v', 'e', 'n', 'd', 'o', 'r', '0', '1'};

// Each request callback appends one of these, so the vector keeps the order the callbacks ran in,
// and tests read completions[0], [1] and so on by that order.
struct Completion {
    conmon_request *request;
    aud_error result;
};

struct Opened {
    ddp_reader reader;
    ddp_message message;
    ddp_address_extensions addresses;
};

// Both steps must succeed: the first message of the captured packet is parsed, then its address
// extensions. The readers below use the destination address, the opcode and the request id of the
// result.
bool open(const ProxyPacket &packet, Opened &out)
{
    return ddp_reader_open_first_message(&out.reader, packet.bytes.data(), packet.bytes.size(), &out.message) ==
               AUD_SUCCESS &&
           ddp_read_address_extensions(&out.reader, &out.addresses) == AUD_SUCCESS;
}

// SetUp leaves every test with a client in the managed domain, the DDM connected and the internal
// state at READY_DDM. The connect completion has already been consumed, so completions starts
// empty.
class ConmonDdmTest : public DapiFixture {
protected:
    void SetUp() override
    {
        DapiFixture::SetUp();
        // No update is sent on connect, so the client becomes managed only through the explicit
        // enrolledUpdate sent below.
        proxy->setUpdateOnConnect(std::nullopt);
        // Silent leaves every device lookup open until a test answers it with resolve(). Some
        // tests switch the proxy to Refuse or NotFound instead.
        proxy->setLookupReply(LookupReply::Silent);
        ASSERT_EQ(create(), AUD_SUCCESS);
        conmon_client_config_init(&config, "ddm-tester");
        conmon_client_config_set_server_path(&config, server.path().c_str());
        // The metering channel is enabled here. Even so, a metering subscription is still refused
        // in managed mode, because no local address is known.
        conmon_client_config_enable_metering_channel(&config, 1);
        ASSERT_EQ(AUD_SUCCESS, conmon_client_new_dapi(d, &config, &client));
        // The static callbacks find the fixture through this context, by way of self().
        conmon_client_set_context(client, this);
        ASSERT_EQ(AUD_SUCCESS, conmon_client_connect(client, onComplete, nullptr));
        // The completion of the local connect is awaited and then dropped, so it is never counted
        // as a test's own completion.
        ASSERT_TRUE(pump([&] { return !completions.empty(); }));
        completions.clear();
        ASSERT_TRUE(proxy->sendUpdate(enrolledUpdate()));
        ASSERT_TRUE(pump([&] {
            return conmon_client_get_domain_mode(client) == CONMON_CLIENT_DOMAIN_MODE_MANAGED &&
                   conmon_client_is_ddm_connected(client) && internalState() == AUREL_DDH_STATE_READY_DDM;
        }));
        // The component id becomes the destination of every request that sendFromDdm builds, so
        // the DDM's packets reach this client.
        componentId = dapi_component_get_id(conmon_client_get_component(client));
    }

    // The client, made on the fixture's dapi, is deleted before the fixture tears that dapi down.
    void TearDown() override
    {
        conmon_client_delete(client);
        client = nullptr;
        DapiFixture::TearDown();
    }

    // This is valid only after SetUp has stored the fixture as the client's context.
    static ConmonDdmTest *self(conmon_client *c) { return (ConmonDdmTest *)conmon_client_get_context(c); }
    // This is the single callback used for connect, control, registration and subscription
    // requests. It records the request pointer and the mapped result.
    static void onComplete(conmon_client *c, conmon_request *r, aud_error result)
    {
        self(c)->completions.push_back({r, result});
    }

    // This reaches into the client's internals for its DDM part, whose queue and lookup counts the
    // tests check.
    conmon_client_ddm *part() const { return client->ddm; }

    // The proxy's record of every packet the client has sent since SetUp is filtered by opcode and
    // kind. Each call returns a fresh vector, so its size grows as the client sends more.
    std::vector<ProxyPacket> sent(uint16_t opcode, uint8_t kind = DDP_PACKET_KIND_REQUEST) const
    {
        return proxy->received([&](const ProxyPacket &p) { return p.opcode == opcode && p.kind == kind; });
    }

    // The count is cumulative since SetUp. A test that has already seen some packets therefore
    // waits for before + 1, not for 1.
    bool waitSent(uint16_t opcode, size_t n, uint8_t kind = DDP_PACKET_KIND_REQUEST)
    {
        return pump([&] { return sent(opcode, kind).size() >= n; });
    }

    // resolve() needs this id so that the DDM's update matches the lookup the client opened. A
    // packet that fails to parse fails the test, but a value is still returned.
    uint32_t lookupIdOf(const ProxyPacket &packet)
    {
        Opened o;
        ddm_device_lookup_request request{};
        EXPECT_TRUE(open(packet, o));
        EXPECT_EQ(AUD_SUCCESS, ddm_msg_read_device_lookup_body(&o.message, &request));
        return request.lookup_id;
    }

    // This is the name as the client wrote it into the lookup. The first test compares it after
    // two differently cased sends.
    std::string lookupNameOf(const ProxyPacket &packet)
    {
        Opened o;
        ddm_device_lookup_request request{};
        EXPECT_TRUE(open(packet, o));
        EXPECT_EQ(AUD_SUCCESS, ddm_msg_read_device_lookup_body(&o.message, &request));
        return request.name;
    }

    // A request of the DDM to the client's component.
    bool sendFromDdm(uint16_t opcode, uint16_t requestId, const std::function<bool(ddp_message_writer &)> &body)
    {
        // The component id is copied into a local, which the packet builder lambda captures by
        // reference.
        uint16_t id = componentId;
        return proxy->sendPacket([&](ddp_packet &packet) {
            ddp_message_writer writer;
            // The addresses pair the client's component id with k_ddm_component, so the client
            // takes the packet as a request of the DDM. Any failing step makes the builder return
            // false, and body() runs last, after the request header.
            return ddp_packet_init_with_addresses(&packet, packet.buffer, packet.capacity, 0) == AUD_SUCCESS &&
                   ddp_packet_add_addresses(&packet, 0, id, 0, k_ddm_component) == AUD_SUCCESS &&
                   ddp_message_init_request(&packet, &writer, opcode, requestId) == AUD_SUCCESS && body(writer);
        });
    }

    // A lookup update that reports the device at address.
    bool resolve(uint32_t lookupId, uint32_t address, bool final)
    {
        // A lookup update of this kind reports the address of "far-dev". With final false the
        // lookup stays open for later messages; with true it is closed by the same answer.
        return sendFromDdm(k_ddm_opcode_device_lookup_update, 0x4242, [&](ddp_message_writer &writer) {
            uint8_t domain[16] = {};
            ddm_device_record record{};
            strncpy(record.name, "far-dev", sizeof(record.name) - 1);
            // The record carries details with an IPv4 address. The client then uses that address
            // as the destination of the control messages waiting on the lookup.
            record.details_present = true;
            record.address_kind = 0;
            record.ipv4_address = address;
            return ddm_msg_add_device_lookup_update_body(&writer, domain, lookupId, final) == AUD_SUCCESS &&
                   ddm_msg_add_device_record(&writer, &record) == AUD_SUCCESS;
        });
    }

    // The answer to a request the client sent, with a status and an
    // optional body.
    bool respond(const ProxyPacket &request, uint16_t status,
                 const std::function<bool(ddp_message_writer &)> &body = nullptr)
    {
        // The response is addressed from the captured request's address extensions and reuses its
        // opcode and request id, which is how the client matches it to the pending request.
        return proxy->sendPacket([&](ddp_packet &packet) {
            Opened o;
            ddp_message_writer writer;
            if (!open(request, o) ||
                ddp_packet_init_response_to(&packet, packet.buffer, packet.capacity, 0, &o.addresses) != AUD_SUCCESS)
                return false;
            // When a body is given, the body writes the payload and the status argument plays no
            // part.
            if (body)
                return ddp_message_init_response(&packet, &writer, o.message.opcode,
                                                 ddp_message_get_request_id(&o.message)) == AUD_SUCCESS &&
                       body(writer);
            // The status travels in the response payload. The client maps it to an aud_error, as
            // TheDdmsStatusesMapToErrors lists.
            return ddp_message_init_response_with_payload(&packet, &writer, o.message.opcode,
                                                          ddp_message_get_request_id(&o.message), status,
                                                          0) == AUD_SUCCESS;
        });
    }

    // Every control message here has class 0x77, k_vendor and a 4-byte body. The callback and
    // handle may be null, and a null timeout takes the default, which
    // UnresolvedMessagesExpireWithNotFound shows to be 2 s.
    aud_error sendControl(const char *target, conmon_request_callback callback, conmon_request **handle,
                          const conmon_ipc_timeout *timeout = nullptr)
    {
        const uint8_t body[4] = {0xc0, 0xff, 0xee, 0x01};
        return conmon_client_send_control_message(client, callback, handle, target, 0x77, k_vendor, body,
                                                  sizeof(body), timeout);
    }

    // Resolves "far-dev" without closing its lookup, so later messages go
    // at once.
    void resolveFarDev()
    {
        // The first message opens the lookup. Resolving it with final false sends that message and
        // keeps the device's address, so a later control message to "far-dev" leaves without a new
        // lookup, and an empty queue confirms it.
        ASSERT_EQ(AUD_SUCCESS, sendControl("far-dev", nullptr, nullptr));
        ASSERT_TRUE(waitSent(k_ddm_opcode_device_lookup, 1));
        ASSERT_TRUE(resolve(lookupIdOf(sent(k_ddm_opcode_device_lookup).back()), k_far_address, false));
        ASSERT_TRUE(waitSent(k_ddm_opcode_conmon_control, 1));
        ASSERT_TRUE(pump([&] { return conmon_client_ddm_pending_count(part()) == 0; }));
    }

    fake_conmon::Server server;
    conmon_client_config config;
    // The fixture owns the client, which TearDown deletes.
    conmon_client *client = nullptr;
    uint16_t componentId = 0;
    // Tests clear this before each exchange whose callback they then expect at index 0.
    std::vector<Completion> completions;
};

TEST_F(ConmonDdmTest, ControlMessagesShareTheirDevicesLookupAndGoToItsAddress)
{
    conmon_request *first = nullptr;
    ASSERT_EQ(AUD_SUCCESS, sendControl("far-dev", onComplete, &first));
    ASSERT_NE(nullptr, first);
    // Only a callback: the outcome must still reach it.
    ASSERT_EQ(AUD_SUCCESS, sendControl("FAR-DEV", onComplete, nullptr));
    ASSERT_TRUE(waitSent(k_ddm_opcode_device_lookup, 1));
    settle();
    // Both sends wait on a single lookup even though the names differ in case. settle() gives a
    // second lookup time to appear if the client were to send one.
    ASSERT_EQ(1u, sent(k_ddm_opcode_device_lookup).size()) << "one lookup per device, whatever the case";
    EXPECT_EQ("far-dev", lookupNameOf(sent(k_ddm_opcode_device_lookup)[0]));
    // The two messages are queued under one lookup, and nothing goes out before the device is
    // known.
    EXPECT_EQ(2u, conmon_client_ddm_pending_count(part()));
    EXPECT_EQ(1u, conmon_client_ddm_lookup_count(part()));
    EXPECT_TRUE(sent(k_ddm_opcode_conmon_control).empty());

    // Resolving with final false releases both queued messages at once, to k_far_address.
    ASSERT_TRUE(resolve(lookupIdOf(sent(k_ddm_opcode_device_lookup)[0]), k_far_address, false));
    ASSERT_TRUE(waitSent(k_ddm_opcode_conmon_control, 2));
    EXPECT_EQ(0u, conmon_client_ddm_pending_count(part()));
    std::vector<ProxyPacket> controls = sent(k_ddm_opcode_conmon_control);
    for (const ProxyPacket &p : controls) {
        Opened o;
        ASSERT_TRUE(open(p, o));
        EXPECT_EQ(k_far_address, o.addresses.destination_address);
        EXPECT_EQ(0, o.addresses.destination_id) << "the device's conmon endpoint";
        ddm_conmon_message m{};
        ASSERT_EQ(AUD_SUCCESS, ddm_read_conmon_message(&o.message, k_ddm_opcode_conmon_control, nullptr, &m));
        EXPECT_EQ(CONMON_CHANNEL_TYPE_CONTROL, m.channel_type);
        // The DDM message carries the head followed directly by the 4 body bytes, so body[2]
        // (0xee) lands at offset CONMON_MESSAGE_HEAD_SIZE + 2.
        ASSERT_EQ(CONMON_MESSAGE_HEAD_SIZE + 4, m.data_length);
        const conmon_message_head *head = (const conmon_message_head *)m.data;
        EXPECT_EQ(0x77, conmon_message_head_get_class(head));
        EXPECT_EQ(CONMON_MESSAGE_HEAD_SIZE + 4, conmon_message_head_get_total_size(head));
        EXPECT_EQ(0, memcmp(k_vendor, conmon_message_head_get_vendor_id(head), sizeof(k_vendor)));
        EXPECT_EQ(0xee, m.data[CONMON_MESSAGE_HEAD_SIZE + 2]);
    }
    // The sequence numbers of the heads the client builds start at 1.
    Opened o0, o1;
    ddm_conmon_message m0{}, m1{};
    ASSERT_TRUE(open(controls[0], o0) && open(controls[1], o1));
    ddm_read_conmon_message(&o0.message, k_ddm_opcode_conmon_control, nullptr, &m0);
    ddm_read_conmon_message(&o1.message, k_ddm_opcode_conmon_control, nullptr, &m1);
    EXPECT_EQ(1, conmon_message_head_get_seqnum((const conmon_message_head *)m0.data));
    EXPECT_EQ(2, conmon_message_head_get_seqnum((const conmon_message_head *)m1.data));

    // Status 0 answers the first message and status 1 the second; they complete in that order as
    // AUD_SUCCESS and AUD_ERR_FAULT.
    ASSERT_TRUE(respond(controls[0], 0));
    ASSERT_TRUE(respond(controls[1], 1));
    ASSERT_TRUE(pump([&] { return completions.size() == 2; }));
    EXPECT_EQ(first, completions[0].request);
    EXPECT_EQ(AUD_SUCCESS, completions[0].result);
    EXPECT_EQ(AUD_ERR_FAULT, completions[1].result);
    // Both requests are released once they have completed.
    EXPECT_EQ(0u, conmon_client_get_requests_in_use(client));
}

TEST_F(ConmonDdmTest, TheDdmsStatusesMapToErrors)
{
    resolveFarDev();
    // Each DDM status is paired with the aud_error the client must report for it. Statuses 4 and 5
    // both give AUD_ERR_INVALIDDATA, and 1 and 9 both give AUD_ERR_FAULT.
    const struct {
        uint16_t status;
        aud_error result;
    } cases[] = {
        {0, AUD_SUCCESS},         {1, AUD_ERR_FAULT},       {2, AUD_ERR_NOTSUPPORTED}, {3, AUD_ERR_VERSION},
        {4, AUD_ERR_INVALIDDATA}, {5, AUD_ERR_INVALIDDATA}, {6, AUD_ERR_POLICY},       {9, AUD_ERR_FAULT},
    };
    for (const auto &c : cases) {
        completions.clear();
        // The count includes the message that resolveFarDev sent, so each round waits for one more
        // than it saw.
        size_t before = sent(k_ddm_opcode_conmon_control).size();
        ASSERT_EQ(AUD_SUCCESS, sendControl("far-dev", onComplete, nullptr));
        ASSERT_TRUE(waitSent(k_ddm_opcode_conmon_control, before + 1)) << "resolved: sent at once";
        // The newest control message is the one this round sent, so the status answers it.
        ASSERT_TRUE(respond(sent(k_ddm_opcode_conmon_control).back(), c.status));
        ASSERT_TRUE(pump([&] { return !completions.empty(); })) << c.status;
        EXPECT_EQ(c.result, completions[0].result) << "status " << c.status;
    }
}

TEST_F(ConmonDdmTest, AFinalAnswerStillSendsTheMessagesThatWaitedForIt)
{
    ASSERT_EQ(AUD_SUCCESS, sendControl("far-dev", onComplete, nullptr));
    ASSERT_TRUE(waitSent(k_ddm_opcode_device_lookup, 1));
    // The DDM's answer closes the lookup as it reports the device.
    ASSERT_TRUE(resolve(lookupIdOf(sent(k_ddm_opcode_device_lookup)[0]), k_far_address, true));
    ASSERT_TRUE(waitSent(k_ddm_opcode_conmon_control, 1));
    // A final answer closes the lookup, yet the waiting message is still sent and stays pending
    // until the device itself answers.
    EXPECT_TRUE(completions.empty()) << "no failure before the device answers";
    EXPECT_EQ(0u, conmon_client_ddm_lookup_count(part()));
    ASSERT_TRUE(respond(sent(k_ddm_opcode_conmon_control)[0], 0));
    ASSERT_TRUE(pump([&] { return !completions.empty(); }));
    EXPECT_EQ(AUD_SUCCESS, completions[0].result);
}

TEST_F(ConmonDdmTest, UnresolvedMessagesExpireWithNotFound)
{
    // Both expiry deadlines are measured from this time, which is taken before the sends.
    aud_utime start = now();
    ASSERT_EQ(AUD_SUCCESS, sendControl("never-dev", onComplete, nullptr));  // the 2 s default
    // A 5 s timeout, against the 2 s default of the other two messages.
    conmon_ipc_timeout longer = {5, 0};
    conmon_request *patient = nullptr;
    ASSERT_EQ(AUD_SUCCESS, sendControl("never-dev", onComplete, &patient, &longer));
    conmon_request *cancelled = nullptr;
    ASSERT_EQ(AUD_SUCCESS, sendControl("never-dev", onComplete, &cancelled));
    // All three queued messages hold request slots before any lookup answer arrives.
    ASSERT_EQ(3u, conmon_client_get_requests_in_use(client));
    // Cancelling a queued message takes it off the queue, without callback.
    conmon_client_cancel_request(client, cancelled);
    ASSERT_EQ(2u, conmon_client_get_requests_in_use(client));
    EXPECT_EQ(2u, conmon_client_ddm_pending_count(part()));

    // At the start time no deadline has passed, so nothing completes.
    conmon_client_ddm_process_at(part(), &start);
    EXPECT_TRUE(completions.empty());
    // The wait for a response starts only once a message is sent: a queued
    // one keeps its slot however short that wait is.
    aud_utime no_wait = {0, 0};
    // A zero response timeout would expire any sent request, but queued ones are untouched, so
    // both stay pending.
    conmon_client_set_request_timeout(client, &no_wait);
    conmon_client_expire_requests(client);
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(2u, conmon_client_ddm_pending_count(part()));
    // Start + 2.1 s is past the 2 s default but short of 5 s, so only the default message fails,
    // with AUD_ERR_NOTFOUND.
    aud_utime later = plus(start, 2, 100000);
    conmon_client_ddm_process_at(part(), &later);
    ASSERT_EQ(1u, completions.size());
    EXPECT_EQ(AUD_ERR_NOTFOUND, completions[0].result);
    EXPECT_NE(patient, completions[0].request);
    // At start + 5.1 s the patient message passes its 5 s deadline too, which empties both the
    // queue and the slots.
    later = plus(start, 5, 100000);
    conmon_client_ddm_process_at(part(), &later);
    ASSERT_EQ(2u, completions.size());
    EXPECT_EQ(patient, completions[1].request);
    EXPECT_EQ(AUD_ERR_NOTFOUND, completions[1].result);
    EXPECT_EQ(0u, conmon_client_get_requests_in_use(client));
    EXPECT_EQ(0u, conmon_client_ddm_pending_count(part()));
}

TEST_F(ConmonDdmTest, ARefusedLookupFailsItsMessagesWithTheMappedError)
{
    // Each refusal status is paired with its mapped error. Statuses 2 and 3 give
    // AUD_ERR_INVALIDPARAMETER, and 4 and 9 give AUD_ERR_SYSTEM.
    const struct {
        uint16_t status;
        aud_error result;
    } cases[] = {
        {2, AUD_ERR_INVALIDPARAMETER}, {3, AUD_ERR_INVALIDPARAMETER}, {4, AUD_ERR_SYSTEM},
        {5, AUD_ERR_INVALIDDATA},      {6, AUD_ERR_POLICY},           {9, AUD_ERR_SYSTEM},
    };
    proxy->setLookupReply(LookupReply::Refuse);
    int n = 0;
    for (const auto &c : cases) {
        proxy->setLookupRefuseStatus(c.status);
        completions.clear();
        // Each case uses a new name, so it opens its own lookup and meets the refusal status just
        // set.
        std::string name = "refused-" + std::to_string(n++);
        ASSERT_EQ(AUD_SUCCESS, sendControl(name.c_str(), onComplete, nullptr));
        ASSERT_TRUE(pump([&] { return !completions.empty(); })) << c.status;
        EXPECT_EQ(c.result, completions[0].result) << "status " << c.status;
        // A refused lookup is removed along with failing its messages.
        EXPECT_EQ(0u, conmon_client_ddm_lookup_count(part()));
    }
    // A lookup that ends without finding the device.
    proxy->setLookupReply(LookupReply::NotFound);
    completions.clear();
    ASSERT_EQ(AUD_SUCCESS, sendControl("absent-dev", onComplete, nullptr));
    ASSERT_TRUE(pump([&] { return !completions.empty(); }));
    EXPECT_EQ(AUD_ERR_NOTFOUND, completions[0].result);
}

TEST_F(ConmonDdmTest, RegistrationsSubscriptionsAndMonitoringGoThroughTheDdm)
{
    // The callback is a captureless lambda that converts to a function pointer, so it counts
    // through a static instead of a capture.
    static int deliveries;
    deliveries = 0;
    conmon_client_message_callback count = [](conmon_client *, uint16_t, int, const conmon_message_head *,
                                              const uint8_t *) { deliveries++; };
    // This registers for status messages from remote devices. The registration travels as a DDM
    // request.
    ASSERT_EQ(AUD_SUCCESS, conmon_client_register_monitoring_messages(client, onComplete, nullptr,
                                                                      CONMON_CHANNEL_TYPE_STATUS,
                                                                      CONMON_CHANNEL_DIRECTION_REMOTE, count));
    ASSERT_TRUE(waitSent(k_ddm_opcode_conmon_register, 1));
    ProxyPacket registration = sent(k_ddm_opcode_conmon_register)[0];
    {
        Opened o;
        ddm_conmon_register r{};
        ASSERT_TRUE(open(registration, o));
        ASSERT_EQ(AUD_SUCCESS, ddm_read_conmon_register(&o.message, nullptr, &r));
        EXPECT_EQ(1, r.flag);
        EXPECT_EQ(CONMON_CHANNEL_TYPE_STATUS, r.channel_type);
        EXPECT_EQ(CONMON_CHANNEL_DIRECTION_REMOTE, r.direction);
        EXPECT_EQ(0, r.port);
        // The registration names the managed domain, kStudioId.
        EXPECT_EQ(kStudioId, toId(r.domain_id));
        EXPECT_EQ(0xFFFFFFFFu, o.addresses.destination_address) << "to the DDM";
    }
    ASSERT_TRUE(respond(registration, 0));
    ASSERT_TRUE(pump([&] { return !completions.empty(); }));
    EXPECT_EQ(AUD_SUCCESS, completions[0].result);

    // A status subscription carries the name, the table size and the
    // domain; the dapi knows no local address, so it goes with 0.0.0.0.
    ASSERT_EQ(AUD_SUCCESS, conmon_client_subscribe(client, onComplete, nullptr, CONMON_CHANNEL_TYPE_STATUS,
                                                   "far-dev"));
    ASSERT_TRUE(waitSent(k_ddm_opcode_conmon_subscribe, 1));
    ProxyPacket subscribe = sent(k_ddm_opcode_conmon_subscribe)[0];
    {
        Opened o;
        ddm_conmon_subscribe s{};
        ASSERT_TRUE(open(subscribe, o));
        ASSERT_EQ(AUD_SUCCESS, ddm_read_conmon_subscribe(&o.message, nullptr, &s));
        // The subscription carries the rx table size, 96. The DDM's rx indexes run from 1 to 96,
        // as the out-of-range case in TheDdmsRequestsAreDeliveredAndAnswered shows with 97.
        EXPECT_EQ(96, s.first_value);
        EXPECT_EQ(1, s.flag);
        EXPECT_EQ(CONMON_CHANNEL_TYPE_STATUS, s.channel_type);
        ASSERT_NE(nullptr, s.device_name);
        EXPECT_STREQ("far-dev", s.device_name);
        EXPECT_EQ(kStudioId, toId(s.domain_id));
        EXPECT_EQ(0u, s.address);
    }
    // Metering is sent to the local address: without one it cannot be
    // subscribed.
    EXPECT_EQ(AUD_ERR_NOTSUPPORTED, conmon_client_subscribe(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_METERING,
                                                            "far-dev"));

    // The answer carries the subscription record: it fills the rx table.
    static std::vector<std::string> changed;
    changed.clear();
    conmon_client_set_subscriptions_changed_callback(
        client, [](conmon_client *, unsigned int n, conmon_subscription *const *records) {
            for (unsigned int i = 0; i < n; i++)
                changed.push_back(records[i]->device_name);
        });
    completions.clear();
    ASSERT_TRUE(respond(subscribe, 0, [](ddp_message_writer &writer) {
        ddm_conmon_subscription record{};
        record.first_value = 3;  // rx index, from 1
        record.second_value = CONMON_CHANNEL_TYPE_STATUS;
        record.device_name = "far-dev";
        record.fourth_value = 0x013;
        // fifth_value, with the id bytes, becomes the instance id the client stores for "far-dev";
        // process_id reads back as 7 below.
        record.fifth_value = 7;
        const uint8_t device[8] = {0, 0x1d, 0xc1, 1, 2, 3, 4, 5};
        memcpy(record.id, device, sizeof(device));
        // Only the two status fields flagged in present are carried.
        record.present = DDM_CONMON_SUBSCRIPTION_HAS_FIRST_STATUS | DDM_CONMON_SUBSCRIPTION_HAS_SECOND_STATUS;
        record.first_status = 1;
        record.second_status = 1;
        return ddm_write_conmon_subscription(&writer, &record) == AUD_SUCCESS;
    }));
    ASSERT_TRUE(pump([&] { return !completions.empty(); }));
    EXPECT_EQ(AUD_SUCCESS, completions[0].result);
    EXPECT_EQ(std::vector<std::string>{"far-dev"}, changed);
    // Wire index 3, counted from 1, lands in rx slot 2, counted from 0.
    conmon_subscription *rx = conmon_client_get_rx_subscription(client, 2);
    ASSERT_NE(nullptr, rx);
    EXPECT_STREQ("far-dev", rx->device_name);
    // The subscription answer also taught the client the device's instance id.
    const conmon_instance_id *far = conmon_client_find_instance_id(client, "far-dev");
    ASSERT_NE(nullptr, far);
    EXPECT_EQ(7, far->process_id);

    // Broadcast monitoring goes to the DDM; the no-op has nothing to send.
    const uint8_t body[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(AUD_SUCCESS, conmon_client_send_monitoring_message(client, nullptr, nullptr,
                                                                 CONMON_CHANNEL_TYPE_BROADCAST, 5, k_vendor, body,
                                                                 sizeof(body)));
    ASSERT_TRUE(waitSent(k_ddm_opcode_conmon_monitoring, 1));
    // The no-op completes with success without sending anything.
    EXPECT_EQ(AUD_SUCCESS, conmon_client_send_noop(client, nullptr, nullptr));
    // A status-channel message addressed to the DDM is refused, whereas the broadcast one above
    // went out.
    EXPECT_EQ(AUD_ERR_NOTSUPPORTED,
              conmon_client_send_monitoring_message_to_ddm(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS, 5,
                                                           k_vendor, body, sizeof(body)));
    // A control message to the device itself still goes to the server.
    size_t before = server.count(CONMON_IPC_OPCODE_SEND_MESSAGE);
    ASSERT_EQ(AUD_SUCCESS, sendControl("lumi-dev", nullptr, nullptr));
    EXPECT_TRUE(server.waitFor(CONMON_IPC_OPCODE_SEND_MESSAGE, before + 1, 1000ms));
    // 1320 bytes is the largest control body. 1321 is refused with AUD_ERR_TRUNCATED before any
    // lookup or send.
    EXPECT_EQ(1320u, conmon_client_get_max_control_body_size(client));
    std::vector<uint8_t> big(1321);
    EXPECT_EQ(AUD_ERR_TRUNCATED, conmon_client_send_control_message(client, nullptr, nullptr, "far-dev", 1, k_vendor,
                                                                    big.data(), big.size(), nullptr));
}

TEST_F(ConmonDdmTest, TheDdmsRequestsAreDeliveredAndAnswered)
{
    // These are statics because the monitoring callback is a captureless lambda.
    static std::string sender;
    static std::vector<uint8_t> got;
    sender.clear();
    got.clear();
    ASSERT_EQ(AUD_SUCCESS,
              conmon_client_register_monitoring_messages(
                  client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_DIRECTION_REMOTE,
                  [](conmon_client *c, uint16_t, int, const conmon_message_head *head, const uint8_t *body) {
                      conmon_instance_id id;
                      conmon_message_head_get_instance_id(head, &id);
                      const char *name = conmon_client_find_device_name(c, &id);
                      sender = name ? name : "(none)";
                      got.assign(body, body + conmon_message_head_get_body_size(head));
                  }));
    // The head is zeroed and then given only a total size of head + 3 and the sender's instance
    // id.
    conmon_message_head head;
    memset(&head, 0, sizeof(head));
    const uint8_t body[3] = {4, 5, 6};
    conmon_message_head_set_total_size(&head, CONMON_MESSAGE_HEAD_SIZE + sizeof(body));
    conmon_instance_id id = {{0, 0x1d, 0xc1, 9, 9, 9, 9, 9}, 2};
    conmon_message_head_set_instance_id(&head, &id);
    // Request id 0x3131 must come back on the client's response.
    ASSERT_TRUE(sendFromDdm(k_ddm_opcode_conmon_monitoring, 0x3131, [&](ddp_message_writer &writer) {
        return ddm_write_conmon_monitoring(&writer, CONMON_CHANNEL_TYPE_STATUS, "far-dev", &head, sizeof(head), body,
                                           sizeof(body)) == AUD_SUCCESS;
    }));
    ASSERT_TRUE(pump([&] { return !got.empty(); }));
    EXPECT_EQ(std::vector<uint8_t>(body, body + 3), got);
    EXPECT_EQ("far-dev", sender) << "the sender's name while its message is handled";
    // The client answers the DDM's request with a response of the same opcode.
    ASSERT_TRUE(waitSent(k_ddm_opcode_conmon_monitoring, 1, DDP_PACKET_KIND_RESPONSE));
    ProxyPacket answer = sent(k_ddm_opcode_conmon_monitoring, DDP_PACKET_KIND_RESPONSE)[0];
    EXPECT_EQ(0x3131, answer.requestId);
    EXPECT_EQ(0, answer.status);

    // A head that claims more body than the DDM carried is not delivered.
    got.clear();
    // The head now claims 200 body bytes while only 3 are carried.
    conmon_message_head_set_total_size(&head, CONMON_MESSAGE_HEAD_SIZE + 200);
    ASSERT_TRUE(sendFromDdm(k_ddm_opcode_conmon_monitoring, 0x3132, [&](ddp_message_writer &writer) {
        return ddm_write_conmon_monitoring(&writer, CONMON_CHANNEL_TYPE_STATUS, "far-dev", &head, sizeof(head), body,
                                           sizeof(body)) == AUD_SUCCESS;
    }));
    // The request is still answered. settle() then gives a wrongful delivery time to show in got.
    ASSERT_TRUE(waitSent(k_ddm_opcode_conmon_monitoring, 2, DDP_PACKET_KIND_RESPONSE));
    settle();
    EXPECT_TRUE(got.empty());

    // A subscription status pushed by the DDM updates the rx table and is
    // answered.
    ASSERT_TRUE(sendFromDdm(k_ddm_opcode_conmon_subscription_status, 0x3232, [](ddp_message_writer &writer) {
        ddm_conmon_subscription record{};
        // Wire index 1 falls within the 96-entry table.
        record.first_value = 1;
        record.second_value = CONMON_CHANNEL_TYPE_STATUS;
        record.device_name = "pushed-dev";
        record.fourth_value = 0x013;
        return ddm_write_conmon_subscription(&writer, &record) == AUD_SUCCESS;
    }));
    ASSERT_TRUE(waitSent(k_ddm_opcode_conmon_subscription_status, 1, DDP_PACKET_KIND_RESPONSE));
    EXPECT_NE(nullptr, conmon_client_find_rx_subscription(client, CONMON_CHANNEL_TYPE_STATUS, "pushed-dev"));
    // An index past the table is refused, and nothing else changes.
    ASSERT_TRUE(sendFromDdm(k_ddm_opcode_conmon_subscription_status, 0x3233, [](ddp_message_writer &writer) {
        ddm_conmon_subscription record{};
        // 97 is one past the 96 entries.
        record.first_value = 97;
        record.second_value = CONMON_CHANNEL_TYPE_STATUS;
        record.device_name = "outside-dev";
        return ddm_write_conmon_subscription(&writer, &record) == AUD_SUCCESS;
    }));
    ASSERT_TRUE(waitSent(k_ddm_opcode_conmon_subscription_status, 2, DDP_PACKET_KIND_RESPONSE));
    EXPECT_EQ(nullptr, conmon_client_find_rx_subscription(client, CONMON_CHANNEL_TYPE_STATUS, "outside-dev"));
    EXPECT_NE(nullptr, conmon_client_find_rx_subscription(client, CONMON_CHANNEL_TYPE_STATUS, "pushed-dev"));
}

TEST_F(ConmonDdmTest, LosingTheDdmOrTheDomainDropsWhatWaits)
{
    ASSERT_EQ(AUD_SUCCESS, sendControl("far-dev", onComplete, nullptr));
    ASSERT_TRUE(waitSent(k_ddm_opcode_device_lookup, 1));
    // The same enrolled update, with the DDM marked as gone.
    ProxyUpdate gone = enrolledUpdate();
    gone.ddmConnected = false;
    ASSERT_TRUE(proxy->sendUpdate(gone));
    ASSERT_TRUE(pump([&] { return !completions.empty(); }));
    // The message waiting on its lookup fails with AUD_ERR_NOTFOUND, its lookup is dropped, and
    // remote traffic is no longer ready.
    EXPECT_EQ(AUD_ERR_NOTFOUND, completions[0].result);
    EXPECT_EQ(0u, conmon_client_ddm_lookup_count(part()));
    EXPECT_EQ(0, conmon_client_is_remote_ready(client));

    ASSERT_TRUE(proxy->sendUpdate(enrolledUpdate()));
    ASSERT_TRUE(pump([&] { return conmon_client_is_ddm_connected(client) && internalState() == AUREL_DDH_STATE_READY_DDM; }));
    completions.clear();
    ASSERT_EQ(AUD_SUCCESS, sendControl("far-dev", onComplete, nullptr));
    // With lookups silent, the new message waits in the queue.
    EXPECT_EQ(1u, conmon_client_ddm_pending_count(part()));
    // Pinned to the ad hoc domain: the managed domain's queue goes.
    ASSERT_EQ(AUD_SUCCESS, conmon_client_set_domain(client, kAdhocId.data()));
    // The completion arrives during set_domain itself, with no pump in between.
    ASSERT_EQ(1u, completions.size());
    EXPECT_EQ(AUD_ERR_NOTFOUND, completions[0].result);
    EXPECT_EQ(0u, conmon_client_ddm_pending_count(part()));
    EXPECT_EQ(0u, conmon_client_ddm_lookup_count(part()));
    EXPECT_EQ(0u, conmon_client_get_requests_in_use(client));
}

} // namespace
