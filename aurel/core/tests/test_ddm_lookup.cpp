// DDM device lookups through a dapi component against the stand-in DDM:
// found, not found and refused lookups, updates as requests, cancels, lookup
// and request ids, and the bounded start when the proxy's queue is full.

#include "dapi_fixture.h"

#include "ddm_lookup.h"
#include "ddp_lookup_messages.h"

#include <map>
#include <thread>

using namespace dapi_test;

namespace {

// One call of onClosed: the close reason and the status that came with it.
struct Closed {
    int reason;
    uint16_t status;
};

// Filled by the callbacks through their context pointer; one record can serve several lookups, as
// in the id test.
struct LookupRecord {
    std::vector<std::string> devices;
    std::vector<uint32_t> updatedIds;
    std::vector<Closed> closed;
};

// Keeps the device name and the lookup id of every update, so a test can check that each update
// names the lookup it started.
void onUpdated(void *context, const ddm_device_record *record, uint32_t lookupId)
{
    auto *r = static_cast<LookupRecord *>(context);
    r->devices.push_back(record->name);
    r->updatedIds.push_back(lookupId);
}

void onClosed(void *context, int reason, uint16_t status)
{
    static_cast<LookupRecord *>(context)->closed.push_back({reason, status});
}

// Each test starts connected, with every message a port receives passed to the lookup client of
// the component that owns that port.
class DdmLookupTest : public DapiFixture {
protected:
    void SetUp() override
    {
        DapiFixture::SetUp();
        ASSERT_EQ(create(), AUD_SUCCESS);
        ASSERT_TRUE(waitConnected());
        // Finds the client by the id of the port that received the message; messages for
        // components without a client are ignored.
        onMessageHook = [this](const dapi_message *message) {
            uint16_t id = dapi_port_get_id(dapi_message_get_port(message));
            auto it = clients.find(id);
            if (it != clients.end()) {
                // Stores each handler result so a test can inspect what handling returned.
                handled.push_back(ddm_device_lookup_handle_message(it->second, message));
            }
        };
    }

    void TearDown() override
    {
        // Clients are deleted before the base teardown, while their components still exist.
        for (auto &entry : clients) {
            ddm_device_lookup_client_delete(entry.second);
        }
        clients.clear();
        DapiFixture::TearDown();
    }

    // Registers the client under its component's id, which is how the message hook finds it.
    ddm_lookup_client *addClient()
    {
        dapi_component *component = addComponent();
        EXPECT_NE(component, nullptr);
        ddm_lookup_client *client = nullptr;
        EXPECT_EQ(ddm_device_lookup_client_new(dapi_get_env(d), component, &client), AUD_SUCCESS);
        clients[dapi_component_get_id(component)] = client;
        return client;
    }

    static ddm_device_lookup_request byName(const char *name)
    {
        // Zero-initialised, so strncpy with size minus one always leaves a terminating zero, even
        // for a name that fills the field.
        ddm_device_lookup_request request{};
        std::memcpy(request.domain_id, kStudioId.data(), sizeof(request.domain_id));
        request.field_flags = DDM_DEVICE_LOOKUP_BY_NAME;
        std::strncpy(request.name, name, sizeof(request.name) - 1);
        return request;
    }

    // A client with one lookup for request that stays pending: the DDM
    // leaves lookups unanswered from here on.
    void startPendingLookup(ddm_lookup_client **client, LookupRecord &record, ddm_device_lookup_request &request)
    {
        // With the Silent reply the DDM never answers the lookup, so it stays pending; callers
        // wrap this in ASSERT_NO_FATAL_FAILURE since its ASSERT can only leave this helper.
        proxy->setLookupReply(vexa::test::LookupReply::Silent);
        *client = addClient();
        ASSERT_EQ(ddm_device_lookup_start(*client, &record, onUpdated, onClosed, &request), AUD_SUCCESS);
    }

    // Counts the responses to the given opcode and request id that reached the proxy; the client's
    // answers to DDM requests arrive as these.
    size_t answersWithRequestId(uint16_t opcode, uint16_t requestId) const
    {
        return proxy->count([&](const ProxyPacket &p) {
            return p.kind == DDP_PACKET_KIND_RESPONSE && p.opcode == opcode && p.requestId == requestId;
        });
    }

    uint16_t answerStatus(uint16_t opcode, uint16_t requestId) const
    {
        auto answers = proxy->received([&](const ProxyPacket &p) {
            return p.kind == DDP_PACKET_KIND_RESPONSE && p.opcode == opcode && p.requestId == requestId;
        });
        // 0xFFFF when no answer arrived; otherwise the status of the latest one.
        return answers.empty() ? 0xFFFF : answers.back().status;
    }

    // One client per component id, deleted in TearDown.
    std::map<uint16_t, ddm_lookup_client *> clients;
    // handle_message results in arrival order.
    std::vector<aud_error> handled;
};

TEST_F(DdmLookupTest, AnswersOfTheDomainManagerCloseTheLookup)
{
    struct Case {
        const char *name;
        vexa::test::LookupReply reply;
        std::vector<std::string> devices;
        int reason;
        uint16_t status;
    };
    const Case cases[] = {
        {"found", vexa::test::LookupReply::Found, {"found-device"}, DDM_LOOKUP_CLOSE_FINAL, 0},
        {"not found", vexa::test::LookupReply::NotFound, {}, DDM_LOOKUP_CLOSE_FINAL, 0},
        {"refused with status 3", vexa::test::LookupReply::Refuse, {}, DDM_LOOKUP_CLOSE_REFUSED, 3},
    };
    // One client serves all three cases, so each case also checks that the previous lookup no
    // longer counts.
    ddm_lookup_client *client = addClient();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        proxy->setLookupReply(c.reply);
        LookupRecord record;
        ddm_device_lookup_request request = byName("amp-left");
        ASSERT_EQ(ddm_device_lookup_start(client, &record, onUpdated, onClosed, &request), AUD_SUCCESS);
        // The lookup counts as pending until its close callback runs, after which the count is
        // back to 0.
        EXPECT_EQ(ddm_device_lookup_count(client), 1u);
        ASSERT_TRUE(pump([&] { return !record.closed.empty(); }));
        EXPECT_EQ(record.devices, c.devices);
        // Every update carries the lookup id that start wrote into the request.
        for (uint32_t id : record.updatedIds) {
            EXPECT_EQ(id, request.lookup_id);
        }
        ASSERT_EQ(record.closed.size(), 1u);
        EXPECT_EQ(record.closed[0].reason, c.reason);
        EXPECT_EQ(record.closed[0].status, c.status);
        EXPECT_EQ(ddm_device_lookup_count(client), 0u);
    }
    // What the DDM received is the lookup the caller asked for.
    auto sent =
        proxy->received([](const ProxyPacket &p) { return p.opcode == k_ddm_opcode_device_lookup && p.kind == 2; });
    ASSERT_FALSE(sent.empty());
    ddp_reader reader;
    ddp_message message;
    ddm_device_lookup_request decoded;
    // Decodes the first message of the first lookup packet to compare it with byName("amp-left").
    ASSERT_EQ(ddp_reader_open_first_message(&reader, sent[0].bytes.data(), sent[0].bytes.size(), &message),
              AUD_SUCCESS);
    ASSERT_EQ(ddm_msg_read_device_lookup_body(&message, &decoded), AUD_SUCCESS);
    EXPECT_STREQ(decoded.name, "amp-left");
    EXPECT_EQ(toId(decoded.domain_id), kStudioId);
    EXPECT_EQ(sent[0].sourceId, 33);
}

TEST_F(DdmLookupTest, LookupIdsCarryTheComponentAndRequestIdsCountPerSender)
{
    proxy->setLookupReply(vexa::test::LookupReply::Silent);
    ddm_lookup_client *first = addClient();
    ddm_lookup_client *second = addClient();
    LookupRecord record;
    ddm_device_lookup_request a = byName("a");
    ddm_device_lookup_request b = byName("b");
    ddm_device_lookup_request c = byName("c");
    ASSERT_EQ(ddm_device_lookup_start(first, &record, onUpdated, onClosed, &a), AUD_SUCCESS);
    ASSERT_EQ(ddm_device_lookup_start(first, &record, onUpdated, onClosed, &b), AUD_SUCCESS);
    ASSERT_EQ(ddm_device_lookup_start(second, &record, onUpdated, onClosed, &c), AUD_SUCCESS);
    // The high half of a lookup id is the component id: 33 for first, 34 for second; two lookups
    // of one client differ in the low half.
    EXPECT_EQ(a.lookup_id >> 16, 33u);
    EXPECT_EQ(b.lookup_id >> 16, 33u);
    EXPECT_NE(a.lookup_id & 0xFFFF, b.lookup_id & 0xFFFF);
    EXPECT_EQ(c.lookup_id >> 16, 34u);

    // Waits until all three lookups have reached the proxy before grouping their request ids by
    // sender.
    ASSERT_TRUE(pump([&] { return proxy->countOpcode(k_ddm_opcode_device_lookup, DDP_PACKET_KIND_REQUEST) == 3; }));
    std::map<uint16_t, std::vector<uint16_t>> requestIds;
    for (const auto &p : proxy->received([](const ProxyPacket &p) { return p.opcode == k_ddm_opcode_device_lookup; })) {
        requestIds[p.sourceId].push_back(p.requestId);
    }
    EXPECT_EQ(requestIds[33], (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(requestIds[34], (std::vector<uint16_t>{1})) << "each sender counts its own request ids";
}

TEST_F(DdmLookupTest, LookupIdsAfterTheWrapPassOverAStillPendingLookup)
{
    ddm_lookup_client *client = nullptr;
    LookupRecord record;
    ddm_device_lookup_request held = byName("held");
    // The first lookup of a new client takes low half 1, checked next.
    ASSERT_NO_FATAL_FAILURE(startPendingLookup(&client, record, held));
    ASSERT_EQ(held.lookup_id & 0xFFFF, 1u);

    // With the link down every further start fails at once, yet each takes
    // the next lookup id: run the counter once round.
    dropProxyLink();
    ASSERT_NE(state(), AUREL_DOMAIN_HANDLER_STATE_CONNECTED);
    ddm_device_lookup_request request = byName("other");
    bool reused = false;
    // 0x10000 starts take 2 to 0xFFFF (65534 ids), then 0 (the 65535th); the 65536th would be 1,
    // which the pending lookup holds, so it takes 2, as checked below.
    for (int i = 0; i < 0x10000; ++i) {
        ASSERT_EQ(ddm_device_lookup_start(client, &record, onUpdated, onClosed, &request), AUD_ERR_INVALIDSTATE);
        reused = reused || request.lookup_id == held.lookup_id;
    }
    EXPECT_FALSE(reused) << "the pending lookup's id was given out again";
    EXPECT_EQ(request.lookup_id, (33u << 16) | 2u) << "0 is a valid low half; the held 1 is skipped";
    EXPECT_EQ(ddm_device_lookup_count(client), 1u);
}

TEST_F(DdmLookupTest, UpdateRequestsAreAppliedAndAnswered)
{
    ddm_lookup_client *client = nullptr;
    LookupRecord record;
    ddm_device_lookup_request request = byName("amp");
    ASSERT_NO_FATAL_FAILURE(startPendingLookup(&client, record, request));

    struct Step {
        const char *name;
        uint32_t lookupId;
        bool withRecord;
        bool final;
        uint16_t requestId;
        uint16_t status;
        size_t devices;
        size_t closed;
    };
    // An update for an unknown lookup id, or for one already closed, gets status 5; a final update
    // without a device closes the lookup; the device count stays 1 throughout.
    const Step steps[] = {
        {"a device, more to come", request.lookup_id, true, false, 0x700, 0, 1, 0},
        {"another lookup id", request.lookup_id + 1, true, false, 0x701, 5, 1, 0},
        {"final without device", request.lookup_id, false, true, 0x702, 0, 1, 1},
        {"after the lookup closed", request.lookup_id, true, true, 0x703, 5, 1, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        // Sends a lookup update request to component 33 with its own request id, whose answer is
        // then looked up by that id.
        ASSERT_TRUE(proxy->sendLookupUpdate(33, s.lookupId, s.withRecord, s.final, s.requestId));
        // Waits for exactly one answer to this step's request.
        ASSERT_TRUE(pump([&] { return answersWithRequestId(k_ddm_opcode_device_lookup_update, s.requestId) == 1; }));
        EXPECT_EQ(answerStatus(k_ddm_opcode_device_lookup_update, s.requestId), s.status);
        EXPECT_EQ(record.devices.size(), s.devices);
        EXPECT_EQ(record.closed.size(), s.closed);
    }
    ASSERT_EQ(record.closed.size(), 1u);
    EXPECT_EQ(record.closed[0].reason, DDM_LOOKUP_CLOSE_FINAL);

    // Requests the client does not know are answered as unsupported.
    ASSERT_TRUE(proxy->sendPacket([](ddp_packet &p) {
        ddp_message_writer writer;
        return ddp_packet_init_with_addresses(&p, p.buffer, p.capacity, 0) == AUD_SUCCESS &&
               ddp_packet_add_addresses(&p, 0, 33, 0, 2) == AUD_SUCCESS &&
               ddp_message_init_request(&p, &writer, k_ddm_opcode_sdp_lookup_update, 0x704) == AUD_SUCCESS;
    }));
    ASSERT_TRUE(pump([&] { return answersWithRequestId(k_ddm_opcode_sdp_lookup_update, 0x704) == 1; }));
    // The client answers the unknown request with status 2.
    EXPECT_EQ(answerStatus(k_ddm_opcode_sdp_lookup_update, 0x704), 2);
}

TEST_F(DdmLookupTest, CancelSendsTheCancelAndClosesWithReasonThree)
{
    ddm_lookup_client *client = nullptr;
    LookupRecord record;
    ddm_device_lookup_request request = byName("amp");
    ASSERT_NO_FATAL_FAILURE(startPendingLookup(&client, record, request));

    // An id no lookup holds is refused, and no cancel is sent for it.
    EXPECT_EQ(ddm_device_lookup_cancel(client, request.lookup_id + 7), AUD_ERR_NOTFOUND);
    EXPECT_EQ(ddm_device_lookup_cancel(client, request.lookup_id), AUD_SUCCESS);
    // The close callback ran inside the cancel call, before any pumping.
    ASSERT_EQ(record.closed.size(), 1u);
    EXPECT_EQ(record.closed[0].reason, DDM_LOOKUP_CLOSE_CANCELLED);
    ASSERT_TRUE(
        pump([&] { return proxy->countOpcode(k_ddm_opcode_device_lookup_cancel, DDP_PACKET_KIND_REQUEST) == 1; }));
    // settle gives a second cancel time to arrive, so the count of 1 shows the unknown id sent
    // none.
    settle();
    EXPECT_EQ(proxy->countOpcode(k_ddm_opcode_device_lookup_cancel, DDP_PACKET_KIND_REQUEST), 1u)
        << "the unknown id sent nothing";
    auto cancel = proxy->received([](const ProxyPacket &p) { return p.opcode == k_ddm_opcode_device_lookup_cancel; });
    ddp_reader reader;
    ddp_message message;
    uint32_t cancelled = 0;
    ASSERT_EQ(ddp_reader_open_first_message(&reader, cancel[0].bytes.data(), cancel[0].bytes.size(), &message),
              AUD_SUCCESS);
    // The cancel's body carries the full lookup id of the cancelled lookup.
    ASSERT_EQ(ddm_msg_read_lookup_cancel_body(&message, &cancelled), AUD_SUCCESS);
    EXPECT_EQ(cancelled, request.lookup_id);

    // An update for the cancelled lookup is refused with status 5.
    ASSERT_TRUE(proxy->sendLookupUpdate(33, request.lookup_id, true, false, 0x800));
    ASSERT_TRUE(pump([&] { return answersWithRequestId(k_ddm_opcode_device_lookup_update, 0x800) == 1; }));
    EXPECT_EQ(answerStatus(k_ddm_opcode_device_lookup_update, 0x800), 5);
    EXPECT_TRUE(record.devices.empty());
}

TEST_F(DdmLookupTest, DeletingTheClientCancelsEveryLookupWithoutCallbacks)
{
    proxy->setLookupReply(vexa::test::LookupReply::Silent);
    ddm_lookup_client *client = addClient();
    LookupRecord record;
    for (const char *name : {"a", "b", "c"}) {
        ddm_device_lookup_request request = byName(name);
        ASSERT_EQ(ddm_device_lookup_start(client, &record, onUpdated, onClosed, &request), AUD_SUCCESS);
    }
    // Removed from the map first so TearDown does not delete the client a second time.
    clients.clear();
    ddm_device_lookup_client_delete(client);
    // Deletion runs no close callback, yet sends one cancel for each of the three pending lookups.
    EXPECT_TRUE(record.closed.empty());
    ASSERT_TRUE(
        pump([&] { return proxy->countOpcode(k_ddm_opcode_device_lookup_cancel, DDP_PACKET_KIND_REQUEST) == 3; }));
    // Deleting a null client must be a no-op.
    ddm_device_lookup_client_delete(nullptr);
}

TEST_F(DdmLookupTest, StartGivesUpWhenTheProxyQueueStaysFull)
{
    ddm_lookup_client *client = addClient();
    dapi_component_port *port = dapi_component_get_port(components.back());
    // While paused the proxy reads nothing, so the sends below fill its queue.
    proxy->setPaused(true);
    // Fill the proxy's queue until a send times out.
    aud_error result = AUD_SUCCESS;
    // Sends until one fails, capped at 10000 attempts; the queue must fill before the cap.
    for (int i = 0; i < 10000 && result == AUD_SUCCESS; ++i) {
        ddp_packet packet;
        ddp_message_writer writer;
        ASSERT_EQ(dapi_port_init_request(port, &packet), AUD_SUCCESS);
        ASSERT_EQ(ddp_message_init_request(&packet, &writer, k_ddm_opcode_device_lookup_cancel, 0xF000), AUD_SUCCESS);
        ASSERT_EQ(ddm_msg_add_lookup_cancel_body(&writer, 1), AUD_SUCCESS);
        result = dapi_port_send(port, &packet);
    }
    ASSERT_EQ(result, AUD_ERR_TIMEDOUT);

    // The proxy catches up only later, from another thread: a start that
    // retried for ever would return only then.
    std::thread resume([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        proxy->setPaused(false);
    });
    LookupRecord record;
    ddm_device_lookup_request request = byName("amp");
    auto start = std::chrono::steady_clock::now();
    result = ddm_device_lookup_start(client, &record, onUpdated, onClosed, &request);
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before the checks, so the thread ends within this test.
    resume.join();
    EXPECT_EQ(result, AUD_ERR_TIMEDOUT);
    // The start gave up well before the proxy resumed.
    EXPECT_LT(took, std::chrono::milliseconds(500));
    EXPECT_EQ(ddm_device_lookup_count(client), 0u) << "a failed start leaves nothing pending";
    EXPECT_TRUE(record.closed.empty());
}

TEST_F(DdmLookupTest, StartFailsAtOnceWhileTheHandlerIsNotReady)
{
    ddm_lookup_client *client = addClient();
    // With the link dropped the handler is no longer CONNECTED, so start refuses without sending.
    dropProxyLink();
    ASSERT_NE(state(), AUREL_DOMAIN_HANDLER_STATE_CONNECTED);
    LookupRecord record;
    ddm_device_lookup_request request = byName("amp");
    EXPECT_EQ(ddm_device_lookup_start(client, &record, onUpdated, onClosed, &request), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(ddm_device_lookup_count(client), 0u);
    // A null client is refused as an invalid parameter.
    EXPECT_EQ(ddm_device_lookup_cancel(nullptr, 1), AUD_ERR_INVALIDPARAMETER);
}

} // namespace
