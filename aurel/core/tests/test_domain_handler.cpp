// Domain handler through the dapi object against the stand-in proxy: the ad
// hoc domain, policy registration with the DDM and its retries, policy
// updates, link loss and the events the application receives.

#include "dapi_fixture.h"

#include "ddp_domain_messages.h"
#include "ddp_lookup_messages.h"

using namespace dapi_test;

namespace {

class DomainHandlerTest : public DapiFixture {
protected:
    // READY_DDM in the studio domain under the DDM's policy {3, 0x7}, with
    // one component on the dapi.
    void readyUnderDomainManager(dapi_component **component)
    {
        // Enrolment update the proxy sends on connect, and the policy and permission mask the DDM
        // grants on register.
        proxy->setUpdateOnConnect(enrolledUpdate());
        proxy->setPolicy(3, 0x7);
        ASSERT_EQ(create(), AUD_SUCCESS);
        // Only after connecting is a component added, so it sees the ready domain.
        ASSERT_TRUE(waitConnected());
        *component = addComponent();
        ASSERT_NE(*component, nullptr);
    }
};

TEST_F(DomainHandlerTest, ProxyWithoutDomainManagerGivesTheAdHocDomain)
{
    ASSERT_EQ(create(), AUD_SUCCESS);
    // Creation returns once the proxy answered: internally connected to the proxy, while the
    // public state is still DISCONNECTED.
    EXPECT_EQ(internalState(), AUREL_DDH_STATE_CONNECTED_PROXY) << "creation returns once the proxy answered";
    EXPECT_EQ(state(), AUREL_DOMAIN_HANDLER_STATE_DISCONNECTED);
    ASSERT_TRUE(waitConnected());

    ASSERT_FALSE(events.empty());
    EXPECT_EQ(allEventFlags() & 0x1, 0u) << "the error flag is never raised";
    const uint32_t expected = AUREL_DOMAIN_HANDLER_EVENT_STATE | AUREL_DOMAIN_HANDLER_EVENT_CURRENT_DOMAIN |
                              AUREL_DOMAIN_HANDLER_EVENT_REMOTE_CONTROL_POLICY;
    EXPECT_EQ(events.back().flags & expected, expected);
    EXPECT_EQ(events.back().state, AUREL_DOMAIN_HANDLER_STATE_CONNECTED);
    EXPECT_EQ(events.back().domain, kAdhocId);
    EXPECT_EQ(events.back().mask, 0x1fffffffu);
    EXPECT_EQ(events.back().policy, 5u);
    EXPECT_EQ(aurel_domain_handler_get_remote_control_policy(handler), AUREL_ACCESS_READ_WRITE);
    EXPECT_EQ(aurel_domain_handler_get_current_domain_name(handler), nullptr);
    // 32 is also the source id of every packet the handler sends in these tests.
    EXPECT_EQ(aurel_domain_handler_get_id_base(handler), 32);
    EXPECT_EQ(registers(), 0u) << "no DDM, no registration";

    // The buffer is large enough for every named flag, so the strings below are never cut short.
    char text[128];
    EXPECT_STREQ(aurel_domain_handler_event_flags_to_string(expected, text, sizeof(text)),
                 "[STATE,CURRENT_DOMAIN,REMOTE_CONTROL_POLICY]");
    EXPECT_STREQ(aurel_domain_handler_event_flags_to_string(0x21, text, sizeof(text)), "[???,PEER_GROUP_ID]");
}

TEST_F(DomainHandlerTest, DomainManagerPolicyMakesTheHandlerReady)
{
    proxy->setUpdateOnConnect(enrolledUpdate());
    // The granted policy 0x13 is reduced to its low four bits: 0x13 & 0xF = 3.
    proxy->setPolicy(0x13, 0x7);
    ASSERT_EQ(create(), AUD_SUCCESS);
    ASSERT_TRUE(waitConnected());

    EXPECT_EQ(registers(), 1u);
    auto reg = proxy->received([](const ProxyPacket &p) { return p.opcode == k_aurel_domain_opcode_policy_register; });
    // Destination 2 is the DDM; the policy update test sends its answers there too.
    EXPECT_EQ(reg[0].destinationId, 2);
    EXPECT_EQ(reg[0].sourceId, 32);
    EXPECT_EQ(toId(aurel_domain_handler_get_current_domain_id(handler)), kStudioId);
    EXPECT_STREQ(aurel_domain_handler_get_current_domain_name(handler), "studio");
    EXPECT_EQ(aurel_domain_handler_get_remote_permissions(handler), 0x7u);
    EXPECT_EQ(aurel_domain_handler_get_domain_policy(handler), 3u) << "only the low four bits";
    EXPECT_EQ(events.back().state, AUREL_DOMAIN_HANDLER_STATE_CONNECTED);

    // Deleting the dapi tells the DDM that this device no longer registers.
    dapi_delete(d);
    d = nullptr;
    // Polls for at most 50 × 2 ms = 100 ms until the deregister request arrives.
    for (int i = 0; i < 50 && proxy->countOpcode(k_aurel_domain_opcode_policy_deregister, DDP_PACKET_KIND_REQUEST) == 0;
         ++i) {
        usleep(2000);
    }
    ASSERT_EQ(proxy->countOpcode(k_aurel_domain_opcode_policy_deregister, DDP_PACKET_KIND_REQUEST), 1u);
    auto deregister =
        proxy->received([](const ProxyPacket &p) { return p.opcode == k_aurel_domain_opcode_policy_deregister; });
    EXPECT_EQ(deregister[0].destinationId, 2);
    EXPECT_EQ(deregister[0].sourceId, 32);
    ddp_reader reader;
    ddp_message message;
    aurel_domain_policy body;
    ASSERT_EQ(ddp_reader_open_first_message(&reader, deregister[0].bytes.data(), deregister[0].bytes.size(),
                                            &message),
              AUD_SUCCESS);
    // The deregister body is read with the register reader, because it carries the same policy
    // body.
    ASSERT_EQ(aurel_domain_msg_read_policy_register_body(&message, &body), AUD_SUCCESS);
    EXPECT_EQ(toId(body.domain_id), kStudioId) << "the same body as the register";
}

TEST_F(DomainHandlerTest, UnusableRegisterAnswersFallBackToTheProxyPolicies)
{
    struct Case {
        const char *name;
        vexa::test::PolicyReply reply;
        size_t registersBeforeReady;
    };
    // A silent DDM gets five registers 2 s apart; status 2 means no policy
    // will come at all.
    const Case cases[] = {
        {"silent", vexa::test::PolicyReply::Silent, 5},
        {"busy every time", vexa::test::PolicyReply::Busy, 5},
        {"refused", vexa::test::PolicyReply::Refuse, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh proxy per case, so register counts start from zero.
        restartProxy();
        proxy->setUpdateOnConnect(enrolledUpdate());
        proxy->setPolicyReply(c.reply);
        ASSERT_EQ(create(), AUD_SUCCESS);
        // The first register is sent once the enrolment update arrives.
        ASSERT_TRUE(pump([&] { return registers() == 1; }));
        settle();

        // At most five retries, ending as soon as the fallback makes the handler connected.
        for (int i = 0; i < 5 && state() != AUREL_DOMAIN_HANDLER_STATE_CONNECTED; ++i) {
            EXPECT_EQ(internalState(), AUREL_DDH_STATE_CONNECTED_DDM);
            // The only timer due before the 7 s keepalive is the retry.
            aud_utime deadline = plus(now(), 60);
            ASSERT_EQ(aud_event_loop_next_deadline(dapi_get_env(d)->loop, &deadline), AUD_SUCCESS);
            // The retry must come later than 1.5 s from now, which fits the 2 s spacing.
            aud_utime earliest = plus(now(), 1, 500000);
            EXPECT_GT(aud_utime_compare(&deadline, &earliest), 0) << "retry " << i << " comes 2 s later";
            // 100 ms before the deadline no new register has gone out; at the deadline the next
            // register follows, or the handler becomes connected.
            fireAt(aud_utime_sub(deadline, {0, 100000}));
            settle();
            EXPECT_EQ(registers(), (size_t)i + 1);
            fireAt(deadline);
            pump([&] { return registers() == (size_t)i + 2 || state() == AUREL_DOMAIN_HANDLER_STATE_CONNECTED; },
                 std::chrono::milliseconds(500));
            settle();
        }
        EXPECT_EQ(state(), AUREL_DOMAIN_HANDLER_STATE_CONNECTED);
        // Refused: one register and then the fallback; silent or busy: five registers before
        // giving up.
        EXPECT_EQ(registers(), c.registersBeforeReady);
        EXPECT_EQ(toId(aurel_domain_handler_get_current_domain_id(handler)), kStudioId);
        // The fallback takes the proxy's policies: read-only remote access, domain policy 2.
        EXPECT_EQ(aurel_domain_handler_get_remote_permissions(handler), 0x1u) << "read-only from the proxy";
        EXPECT_EQ(aurel_domain_handler_get_domain_policy(handler), 2u);
        EXPECT_EQ(aurel_domain_handler_get_remote_control_policy(handler), AUREL_ACCESS_READ_ONLY);
    }
}

TEST_F(DomainHandlerTest, FailedRegisterSendIsRetriedByTheTimer)
{
    // No update on connect, so registration starts only with the update sent below.
    proxy->setUpdateOnConnect(std::nullopt);
    proxy->setPolicyReply(vexa::test::PolicyReply::Silent);
    ASSERT_EQ(create(), AUD_SUCCESS);
    settle();
    // The update that starts registration is the proxy's last word: it goes
    // away before the handler can send its register.
    ASSERT_TRUE(proxy->sendUpdate(enrolledUpdate()));
    // Destroying the proxy right after the update makes the handler's register send fail.
    proxy.reset();
    aud_utime sent = now();
    pump([&] { return internalState() == AUREL_DDH_STATE_CONNECTED_DDM; });
    ASSERT_EQ(internalState(), AUREL_DDH_STATE_CONNECTED_DDM);
    settle();

    // The next timer of the loop is the register retry, 2 s out, not the
    // 7 s keepalive.
    aud_utime deadline = plus(now(), 60);
    ASSERT_EQ(aud_event_loop_next_deadline(dapi_get_env(d)->loop, &deadline), AUD_SUCCESS);
    // 2.5 s after the update: a deadline before this shows the retry was scheduled even though the
    // send failed.
    aud_utime limit = plus(sent, 2, 500000);
    EXPECT_LT(aud_utime_compare(&deadline, &limit), 0) << "a failed send must still schedule its retry";
}

TEST_F(DomainHandlerTest, ReRegistrationEndsReadyAgainWhateverTheDomainManagerAnswers)
{
    struct Case {
        const char *name;
        vexa::test::PolicyReply reply;
    };
    // The answer to the second register brings nothing new: the same policy,
    // or none at all. Either way the handler must not stay waiting for it.
    const Case cases[] = {
        {"same policy granted again", vexa::test::PolicyReply::Grant},
        {"refused", vexa::test::PolicyReply::Refuse},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restartProxy();
        dapi_component *component = nullptr;
        ASSERT_NO_FATAL_FAILURE(readyUnderDomainManager(&component));
        EXPECT_EQ(dapi_component_get_ddm_state(component), DAPI_DDM_STATE_CONNECTED);

        // A new generation of the enrolment makes the handler register again.
        proxy->setPolicyReply(c.reply);
        ProxyUpdate update = enrolledUpdate();
        // A new generation of the same enrolment makes the handler register again.
        update.generation = 9;
        ASSERT_TRUE(proxy->sendUpdate(update));
        ASSERT_TRUE(pump([&] { return registers() == 2; }));
        // Up to 1 s to get back to READY_DDM; the message names the state it stopped in.
        ASSERT_TRUE(pump([&] { return internalState() == AUREL_DDH_STATE_READY_DDM; }, std::chrono::seconds(1)))
            << "stuck in " << aurel_domain_handler_internal_state_to_string(internalState());
        EXPECT_EQ(aurel_domain_handler_get_remote_permissions(handler), 0x7u);
        EXPECT_EQ(aurel_domain_handler_get_domain_policy(handler), 3u);
        std::vector<uint32_t> ddmStates;
        for (const auto &e : componentEvents) {
            if (e.type == DAPI_COMPONENT_EVENT_DDM_CONNECTION_CHANGED) {
                ddmStates.push_back(e.ddmState);
            }
        }
        // During re-registration the component sees the DDM drop once and return once, in that
        // order.
        EXPECT_EQ(ddmStates, (std::vector<uint32_t>{DAPI_DDM_STATE_NOT_CONNECTED, DAPI_DDM_STATE_CONNECTED}));
    }
}

TEST_F(DomainHandlerTest, LosingTheDomainManagerKeepsTheDomainWithoutRightsUntilItReturns)
{
    dapi_component *component = nullptr;
    ASSERT_NO_FATAL_FAILURE(readyUnderDomainManager(&component));
    events.clear();

    ProxyUpdate lost = enrolledUpdate();
    // Same enrolment with the DDM gone: the domain is kept, but rights and policy drop to zero.
    lost.ddmConnected = false;
    ASSERT_TRUE(proxy->sendUpdate(lost));
    ASSERT_TRUE(pump([&] { return internalState() == AUREL_DDH_STATE_CONNECTED_PROXY; }));
    settle();
    EXPECT_EQ(state(), AUREL_DOMAIN_HANDLER_STATE_DISCONNECTED);
    // Only the state and remote policy changed; no current-domain event, since the domain stayed.
    EXPECT_EQ(allEventFlags(), AUREL_DOMAIN_HANDLER_EVENT_STATE | AUREL_DOMAIN_HANDLER_EVENT_REMOTE_CONTROL_POLICY);
    EXPECT_EQ(toId(aurel_domain_handler_get_current_domain_id(handler)), kStudioId) << "still enrolled there";
    EXPECT_EQ(aurel_domain_handler_get_remote_permissions(handler), 0u);
    EXPECT_EQ(aurel_domain_handler_get_domain_policy(handler), 0u);
    EXPECT_EQ(dapi_component_get_ddm_state(component), DAPI_DDM_STATE_NOT_CONNECTED);
    EXPECT_EQ(registers(), 1u);

    // The DDM returns with the same enrolment, and the handler registers again and gets its rights
    // back.
    ASSERT_TRUE(proxy->sendUpdate(enrolledUpdate()));
    ASSERT_TRUE(waitConnected());
    EXPECT_EQ(registers(), 2u) << "registered again with the returning DDM";
    EXPECT_EQ(aurel_domain_handler_get_remote_permissions(handler), 0x7u);
    EXPECT_EQ(dapi_component_get_ddm_state(component), DAPI_DDM_STATE_CONNECTED);
}

TEST_F(DomainHandlerTest, PolicyUpdatesAreAnsweredWithWhetherTheyApplied)
{
    proxy->setUpdateOnConnect(enrolledUpdate());
    // All permission bits granted at first, so each case can show whether the update changed them.
    proxy->setPolicy(3, 0x1fffffff);
    ASSERT_EQ(create(), AUD_SUCCESS);
    ASSERT_TRUE(waitConnected());
    events.clear();

    struct Case {
        const char *name;
        DomainId domain;
        uint16_t requestId;
        uint16_t status;
        uint32_t mask;
    };
    // An update for another domain is answered with status 5 and leaves the mask as it was; one
    // for this domain is answered with 0 and applied.
    const Case cases[] = {
        {"another domain", kZeroId, 0x101, 5, 0x1fffffff},
        {"this domain", kStudioId, 0x102, 0, 0x1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Update for device 32 with policy 4: the this-domain case sends mask 0x1, the other case
        // 0x3.
        ASSERT_TRUE(proxy->sendPolicyUpdate(32, c.domain, 4, c.mask == 0x1 ? 0x1 : 0x3, c.requestId));
        // Exactly one response with this request id, so each case's answer is told apart from the
        // other's.
        auto answered = [&] {
            return proxy->count([&](const ProxyPacket &p) {
                return p.kind == DDP_PACKET_KIND_RESPONSE && p.opcode == k_aurel_domain_opcode_policy_update &&
                       p.requestId == c.requestId;
            }) == 1;
        };
        ASSERT_TRUE(pump(answered));
        auto answer = proxy->received([&](const ProxyPacket &p) { return p.requestId == c.requestId; });
        EXPECT_EQ(answer[0].status, c.status);
        EXPECT_EQ(answer[0].destinationId, 2) << "back to the DDM";
        settle();
        EXPECT_EQ(aurel_domain_handler_get_remote_permissions(handler), c.mask);
    }
    ASSERT_FALSE(events.empty());
    // The last event carries only the remote policy change, and the applied update's policy 4 is
    // now current.
    EXPECT_EQ(events.back().flags, AUREL_DOMAIN_HANDLER_EVENT_REMOTE_CONTROL_POLICY);
    EXPECT_EQ(aurel_domain_handler_get_domain_policy(handler), 4u);
}

TEST_F(DomainHandlerTest, LosingTheProxyLinkResetsTheDomainAndReconnects)
{
    proxy->setUpdateOnConnect(enrolledUpdate());
    ASSERT_EQ(create(), AUD_SUCCESS);
    ASSERT_TRUE(waitConnected());
    dapi_component *component = addComponent();
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(toId(dapi_component_get_domain_id(component)), kStudioId);
    events.clear();

    // t is when the link was dropped; the reconnect is timed from it.
    aud_utime t = dropProxyLink();
    ASSERT_EQ(internalState(), AUREL_DDH_STATE_NO_CONNECTION);
    ASSERT_FALSE(events.empty());
    const HandlerEvent &lost = events.back();
    // Losing the link resets everything at once: INITIALIZING, zero domain, empty name.
    EXPECT_EQ(lost.flags, AUREL_DOMAIN_HANDLER_EVENT_STATE | AUREL_DOMAIN_HANDLER_EVENT_CURRENT_DOMAIN |
                              AUREL_DOMAIN_HANDLER_EVENT_REMOTE_CONTROL_POLICY);
    EXPECT_EQ(lost.state, AUREL_DOMAIN_HANDLER_STATE_INITIALIZING);
    EXPECT_EQ(lost.domain, kZeroId);
    EXPECT_EQ(lost.name, "");

    ASSERT_GE(componentEvents.size(), 2u);
    // The component is told the domain is changing to zero, then that it changed.
    const ComponentEvent &changing = componentEvents[componentEvents.size() - 2];
    const ComponentEvent &changed = componentEvents.back();
    EXPECT_EQ(changing.type, DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_CHANGING);
    EXPECT_EQ(changing.domain, kZeroId);
    EXPECT_EQ(changed.type, DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_CHANGED);
    EXPECT_EQ(toId(dapi_component_get_domain_id(component)), kZeroId);

    // A component send now fails: the handler is not ready.
    ddp_packet packet;
    ddp_message_writer writer;
    ASSERT_EQ(dapi_port_init_request(dapi_component_get_port(component), &packet), AUD_SUCCESS);
    ASSERT_EQ(ddp_message_init_request(&packet, &writer, k_ddm_opcode_device_lookup, 1), AUD_SUCCESS);
    // The packet builds, but sending it fails while the handler is not ready.
    EXPECT_EQ(dapi_port_send(dapi_component_get_port(component), &packet), AUD_ERR_INVALIDSTATE);

    // The proxy answers hellos again: the cycle restarts on its own.
    proxy->setAnswerKeepalives(true);
    // Running the loop 3.1 s after the drop lets the reconnect go ahead, now that keepalives are
    // answered.
    fireAt(plus(t, 3, 100000));
    ASSERT_TRUE(waitConnected());
    EXPECT_EQ(toId(dapi_component_get_domain_id(component)), kStudioId);
}

TEST_F(DomainHandlerTest, PeerGroupIdIsReportedAndSentToTheLocalComponent)
{
    ProxyUpdate update;
    update.peerGroupId = DomainId{9, 8, 7};
    proxy->setUpdateOnConnect(update);
    ASSERT_EQ(create(), AUD_SUCCESS);
    ASSERT_TRUE(waitConnected());
    ASSERT_TRUE(pump([&] { return allEventFlags() & AUREL_DOMAIN_HANDLER_EVENT_PEER_GROUP_ID; }));
    EXPECT_EQ(toId(aurel_domain_handler_get_peer_group_id(handler)), (DomainId{9, 8, 7}));

    // 16 bytes, with the six listed first and the rest zero.
    const uint8_t id[16] = {1, 1, 2, 3, 5, 8};
    ASSERT_EQ(aurel_domain_handler_set_peer_group_id(handler, id), AUD_SUCCESS);
    ASSERT_TRUE(
        pump([&] { return proxy->countOpcode(k_aurel_domain_opcode_peer_group_id, DDP_PACKET_KIND_REQUEST) == 1; }));
    auto sent = proxy->received([](const ProxyPacket &p) { return p.opcode == k_aurel_domain_opcode_peer_group_id; });
    // Sent to destination 4, with the handler's own id 32 as source.
    EXPECT_EQ(sent[0].destinationId, 4);
    EXPECT_EQ(sent[0].sourceId, 32);
    ddp_reader reader;
    ddp_message message;
    ASSERT_EQ(ddp_reader_open_first_message(&reader, sent[0].bytes.data(), sent[0].bytes.size(), &message),
              AUD_SUCCESS);
    uint16_t requestId = 0;
    uint32_t present = 0;
    const uint8_t *read = nullptr;
    ASSERT_EQ(aurel_domain_msg_read_peer_group_id_request(&message, &requestId, &present, &read), AUD_SUCCESS);
    ASSERT_NE(read, nullptr);
    // The request carries all 16 bytes unchanged.
    EXPECT_EQ(std::memcmp(read, id, sizeof(id)), 0);
}

TEST_F(DomainHandlerTest, LocalControlPolicyFollowsTheProxy)
{
    ProxyUpdate update;
    // The proxy's local access policy on connect becomes the handler's local control policy.
    update.localAccessPolicy = 2;
    proxy->setUpdateOnConnect(update);
    ASSERT_EQ(create(), AUD_SUCCESS);
    ASSERT_TRUE(waitConnected());
    EXPECT_EQ(aurel_domain_handler_get_local_control_policy(handler), 2u);
    EXPECT_TRUE(allEventFlags() & AUREL_DOMAIN_HANDLER_EVENT_LOCAL_CONTROL_POLICY);
    events.clear();
    update.localAccessPolicy = 3;
    // Changing only that policy raises only the local control policy event.
    ASSERT_TRUE(proxy->sendUpdate(update));
    ASSERT_TRUE(pump([&] { return !events.empty(); }));
    EXPECT_EQ(events.back().flags, AUREL_DOMAIN_HANDLER_EVENT_LOCAL_CONTROL_POLICY);
    EXPECT_EQ(aurel_domain_handler_get_local_control_policy(handler), 3u);
}

// The handler runs on the environment it is handed and tells its owner
// through the callbacks only: no dapi object is needed to make one.
struct HandlerOwner {
    // Calls of each callback, so the test can check that at least one domain change was reported.
    int domainChanges = 0;
    int ddmStateChanges = 0;
    // The owner pointer last passed to a callback, compared with the one handed to the handler.
    void *seenOwner = nullptr;
};

// Counts a domain change and records the owner pointer the handler passed back.
void ownerDomainChanged(void *owner)
{
    auto *o = static_cast<HandlerOwner *>(owner);
    o->domainChanges++;
    o->seenOwner = owner;
}

// Same as ownerDomainChanged, for changes of the DDM state.
void ownerDdmStateChanged(void *owner)
{
    auto *o = static_cast<HandlerOwner *>(owner);
    o->ddmStateChanges++;
    o->seenOwner = owner;
}

TEST_F(DomainHandlerTest, HandlerRunsOnTheEnvironmentItIsHanded)
{
    aud_env *env = nullptr;
    // An environment of the test's own, not the dapi's, whose loop is run by hand below.
    ASSERT_EQ(aud_env_new(&env, nullptr, nullptr), AUD_SUCCESS);
    dapi_config *config = dapi_config_new();
    ASSERT_NE(config, nullptr);
    aurel_domain_handler_config *handlerConfig = dapi_config_get_domain_handler_config(config);
    aurel_domain_handler_config_set_millau_path(handlerConfig, proxyPath().c_str());
    HandlerOwner owner;
    // The first callback slot is left null.
    const aurel_domain_handler_dapi_callbacks callbacks = {nullptr, ownerDomainChanged, ownerDdmStateChanged};

    aurel_domain_handler *h = nullptr;
    // A null environment or owner is refused with AUD_ERR_INVALIDPARAMETER, and h stays null.
    EXPECT_EQ(aurel_domain_handler_new(nullptr, &owner, &callbacks, handlerConfig, &h), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aurel_domain_handler_new(env, nullptr, &callbacks, handlerConfig, &h), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(h, nullptr);

    ASSERT_EQ(aurel_domain_handler_new(env, &owner, &callbacks, handlerConfig, &h), AUD_SUCCESS);
    // Runs the environment's loop in 10 ms steps for up to 3 s until the handler is connected.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (aurel_domain_handler_get_state(h) != AUREL_DOMAIN_HANDLER_STATE_CONNECTED &&
           std::chrono::steady_clock::now() < end) {
        aud_utime wait = {0, 10000};
        ASSERT_EQ(aud_event_loop_run_once(env->loop, &wait, nullptr), AUD_SUCCESS);
    }
    EXPECT_EQ(aurel_domain_handler_get_state(h), AUREL_DOMAIN_HANDLER_STATE_CONNECTED);
    // With no DDM the handler lands in the ad hoc domain.
    EXPECT_EQ(memcmp(aurel_domain_handler_get_current_domain_id(h), k_aurel_domain_handler_adhoc_domain_id,
                     sizeof(k_aurel_domain_handler_adhoc_domain_id)),
              0);
    EXPECT_GT(owner.domainChanges, 0);
    EXPECT_EQ(owner.seenOwner, &owner);

    // The handler is deleted before the config and environment it was built from.
    aurel_domain_handler_delete(h);
    dapi_config_free(config);
    aud_env_free(env);
}

TEST(DomainHandlerNames, StatesAndAccessLevels)
{
    EXPECT_STREQ(aurel_domain_handler_state_to_string(AUREL_DOMAIN_HANDLER_STATE_CONNECTED), "CONNECTED");
    EXPECT_STREQ(aurel_domain_handler_state_to_string(7), "???");
    // A null handler reports NONE and no access, and deleting it is accepted.
    EXPECT_EQ(aurel_domain_handler_get_state(nullptr), AUREL_DOMAIN_HANDLER_STATE_NONE);
    EXPECT_EQ(aurel_domain_handler_get_remote_control_policy(nullptr), AUREL_ACCESS_NO_ACCESS);
    aurel_domain_handler_delete(nullptr);

    aurel_domain_handler_config config = {};
    // A 300-character path is still accepted but cut to 255 characters.
    EXPECT_EQ(aurel_domain_handler_config_set_millau_path(&config, std::string(300, 'p').c_str()), AUD_SUCCESS);
    EXPECT_EQ(std::strlen(config.millau_path), 255u);
    // An empty path clears the stored one.
    EXPECT_EQ(aurel_domain_handler_config_set_millau_path(&config, ""), AUD_SUCCESS);
    EXPECT_EQ(config.millau_path[0], '\0');
}

} // namespace
