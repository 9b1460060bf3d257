// The dapi object with its components and message router, against the
// stand-in proxy: creation, id ranges and the id-base shift, component
// events, pinning to the ad hoc domain, sending and delivery through ports,
// and creation at the platform's default proxy path inside a sandbox.

#include "dapi_fixture.h"

#include "aurel_dnssd_compat.h"
#include "ddp_lookup_messages.h"
#include "sandbox.h"
#include "ddp_domain_messages.h"

#include <sys/stat.h>

using namespace dapi_test;

namespace {

// Adds nothing to DapiFixture; the tests reach its members directly, such as d, proxy, components,
// componentEvents, events, messages and the hooks onEvent and onMessageHook.
class DapiTest : public DapiFixture {};

using Msg = std::pair<uint16_t, uint16_t>;

TEST_F(DapiTest, CreationOwnsAPrivateEnvironmentAndRuntime)
{
    ASSERT_EQ(create(), AUD_SUCCESS);
    // create() leaves the new object in the fixture's d, so every getter below reads the same
    // instance.
    aud_env *env = dapi_get_env(d);
    ASSERT_NE(env, nullptr);
    EXPECT_NE(env, aud_env_get_default()) << "the dapi's environment is its own";
    EXPECT_NE(aud_env_get_default(), nullptr) << "while the default one is held";
    // The component table is reachable both from the dapi and from its environment, and both
    // routes must give the same pointer.
    EXPECT_EQ(dapi_components_from_env(env), dapi_get_component_table(d));
    EXPECT_NE(dapi_get_runtime(d), nullptr);
    EXPECT_NE(dapi_get_router(d), nullptr);
    EXPECT_EQ(dapi_get_domain_mode(d), DAPI_DOMAIN_MODE_MANAGED);
    // Getters given a null dapi return the empty value (mode NONE, null env) rather than failing,
    // and creation with no out pointer is rejected as an invalid parameter.
    EXPECT_EQ(dapi_get_domain_mode(nullptr), DAPI_DOMAIN_MODE_NONE);
    EXPECT_EQ(dapi_get_env(nullptr), nullptr);
    EXPECT_EQ(dapi_new_config(nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_STREQ(dapi_get_version_string(), "4.4.4.90");
    EXPECT_STREQ(dapi_get_build_arch(), "armv7");
    EXPECT_STREQ(dapi_get_build_platform(), "EMBEDDED");
    // Passes only if deleting a null dapi is a no-op.
    dapi_delete(nullptr);
}

TEST_F(DapiTest, SevenComponentIdsAfterTheGrantedBase)
{
    ASSERT_EQ(create(), AUD_SUCCESS);
    // The seven ids run from one above the base (33) to base plus seven (39); the loop checks both
    // the component's id and its port's id for each.
    for (uint16_t expected = 33; expected <= 39; ++expected) {
        dapi_component *c = addComponent();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(dapi_component_get_id(c), expected);
        EXPECT_EQ(dapi_port_get_id(dapi_component_get_port(c)), expected);
        EXPECT_EQ(dapi_component_get_domain_mode(c), DAPI_DOMAIN_MODE_MANAGED);
        EXPECT_TRUE(dapi_component_follows_active_domain(c));
    }
    EXPECT_EQ(addComponent(), nullptr) << "the eighth component gets no id";

    // components keeps them in creation order, so index 2 is the third component, id 35.
    dapi_component *third = components[2];
    removeComponent(third);
    dapi_component *again = addComponent();
    ASSERT_NE(again, nullptr);
    // The new component takes 35 rather than 40, which lies outside the seven-id range.
    EXPECT_EQ(dapi_component_get_id(again), 35) << "a freed id is taken again";
}

TEST_F(DapiTest, ComponentsMoveWithTheIdBaseOfANewLink)
{
    proxy->setPolicy(3, 0x1fffffff);
    ASSERT_EQ(create(), AUD_SUCCESS);
    ASSERT_TRUE(waitConnected());
    std::vector<dapi_component *> made;
    for (int i = 0; i < 7; ++i) {
        made.push_back(addComponent());
        ASSERT_NE(made.back(), nullptr);
    }
    EXPECT_EQ(dapi_component_get_id(made.front()), 33);

    // The link drops; the proxy grants the block at 64 to the next one, on
    // which the device is enrolled with a domain manager.
    proxy->setDynamicId(64);
    // The update sent on the next connect enrols the device, so the reconnected components are
    // expected to reach DDM state CONNECTED below.
    proxy->setUpdateOnConnect(enrolledUpdate());
    // dropProxyLink returns the moment of the drop; the handler then sits in NO_CONNECTION until
    // its timer fires.
    aud_utime t = dropProxyLink();
    ASSERT_EQ(internalState(), AUREL_DDH_STATE_NO_CONNECTION);
    // Keepalives are answered from here on, so the next link stays up once made.
    proxy->setAnswerKeepalives(true);
    // Runs the timers up to just over 3 s after the drop, so the reconnect falls due without
    // waiting in real time.
    fireAt(plus(t, 3, 100000));
    ASSERT_TRUE(waitConnected());

    // Each component keeps its offset from the base: the one at 33 (base 32 plus 1) moves to 65
    // (base 64 plus 1), the last from 39 to 71, and each port follows its component.
    EXPECT_EQ(aurel_domain_handler_get_id_base(handler), 64);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(dapi_component_get_id(made[i]), 65 + i);
        EXPECT_EQ(dapi_port_get_id(dapi_component_get_port(made[i])), 65 + i);
        EXPECT_EQ(dapi_component_get_ddm_state(made[i]), DAPI_DDM_STATE_CONNECTED);
    }
    // Collects every policy-register packet the proxy received; the latest one was sent on the new
    // link.
    auto reg = proxy->received([](const ProxyPacket &p) { return p.opcode == k_aurel_domain_opcode_policy_register; });
    ASSERT_FALSE(reg.empty());
    EXPECT_EQ(reg.back().sourceId, 64) << "the handler itself speaks from the base id";
}

TEST_F(DapiTest, ComponentsFollowTheActiveDomainWithEvents)
{
    ASSERT_EQ(create(), AUD_SUCCESS);
    // The argument enables or disables component events; both components still follow the active
    // domain.
    dapi_component *enabled = addComponent(true);
    dapi_component *quiet = addComponent(false);
    ASSERT_TRUE(waitConnected());

    std::vector<uint32_t> types;
    // Every event recorded must belong to the enabled component, and their types must be exactly
    // one changing followed by one changed.
    for (const auto &e : componentEvents) {
        EXPECT_EQ(e.component, enabled) << "a component with events disabled gets none";
        types.push_back(e.type);
    }
    EXPECT_EQ(types, (std::vector<uint32_t>{DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_CHANGING,
                                            DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_CHANGED}));
    // Checked before indexing componentEvents[0] below, so a wrong count fails here rather than
    // reading past the end.
    ASSERT_EQ(componentEvents.size(), 2u);
    EXPECT_EQ(componentEvents[0].domain, kAdhocId) << "the changing event carries the new domain";
    EXPECT_EQ(componentEvents[0].accessPolicy, 0x1fffffffu);
    EXPECT_EQ(componentEvents[0].domainPolicy, 5u);
    // Both components take up the domain and its policies whether or not they receive events, and
    // neither is left mid-change.
    for (dapi_component *c : {enabled, quiet}) {
        EXPECT_EQ(toId(dapi_component_get_domain_id(c)), kAdhocId);
        EXPECT_EQ(dapi_component_get_access_policy(c), 0x1fffffffu);
        EXPECT_EQ(dapi_component_get_domain_policy(c), 5u);
        EXPECT_FALSE(dapi_component_is_domain_changing(c));
    }

    // In the ad hoc domain the components keep full access whatever the
    // proxy says of remote access; the application is told.
    componentEvents.clear();
    events.clear();
    ProxyUpdate update;
    // Only the remote access level is set; the handler maps level 2 to a remote control policy of
    // AUREL_ACCESS_READ_ONLY, as checked below.
    update.remoteAccessLevel = 2;
    ASSERT_TRUE(proxy->sendUpdate(update));
    // pump runs the loop until the handler has raised at least one application event.
    ASSERT_TRUE(pump([&] { return !events.empty(); }));
    EXPECT_EQ(events.back().flags, AUREL_DOMAIN_HANDLER_EVENT_REMOTE_CONTROL_POLICY);
    EXPECT_EQ(aurel_domain_handler_get_remote_control_policy(handler), AUREL_ACCESS_READ_ONLY);
    // No component event and no change of access policy: the enabled component keeps 0x1fffffff.
    EXPECT_TRUE(componentEvents.empty());
    EXPECT_EQ(dapi_component_get_access_policy(enabled), 0x1fffffffu);
}

TEST_F(DapiTest, ComponentDeletedInItsOwnEventCallbackIsFreedAfterThePass)
{
    ASSERT_EQ(create(), AUD_SUCCESS);
    dapi_component *first = addComponent();
    dapi_component *second = addComponent();
    // Deletes the first component while the handler is still in the middle of the event pass over
    // all components.
    onEvent = [&](dapi_component *c, const dapi_component_event *event) {
        if (c == first && dapi_component_event_get_type(event) == DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_CHANGING) {
            removeComponent(first);
            EXPECT_EQ(dapi_get_component_by_id(d, 33), nullptr) << "no longer found once deleted";
        }
    };
    ASSERT_TRUE(waitConnected());
    // Counts the events the second component got after the first was removed mid-pass.
    int secondEvents = 0;
    for (const auto &e : componentEvents) {
        secondEvents += e.component == second;
    }
    EXPECT_EQ(secondEvents, 2) << "the other component still gets its events";
    dapi_component *next = addComponent();
    ASSERT_NE(next, nullptr);
    // Once the pass has ended, id 33 can be handed out again.
    EXPECT_EQ(dapi_component_get_id(next), 33) << "the deleted component's id is free again";
}

TEST_F(DapiTest, PinningToTheAdHocDomainAndBack)
{
    // With the enrolled update on connect the active domain is kStudioId, not ad hoc.
    proxy->setUpdateOnConnect(enrolledUpdate());
    ASSERT_EQ(create(), AUD_SUCCESS);
    ASSERT_TRUE(waitConnected());
    dapi_component *c = addComponent();
    ASSERT_EQ(toId(dapi_component_get_domain_id(c)), kStudioId);

    // Same domain, new policies: the policy events, domain policy first.
    ASSERT_TRUE(proxy->sendPolicyUpdate(32, kStudioId, 2, 0x3));
    // Waits for exactly two events before indexing them.
    ASSERT_TRUE(pump([&] { return componentEvents.size() == 2; }));
    EXPECT_EQ(componentEvents[0].type, DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_POLICY_CHANGED);
    EXPECT_EQ(componentEvents[0].domainPolicy, 2u);
    EXPECT_EQ(componentEvents[1].type, DAPI_COMPONENT_EVENT_ACTIVE_ACCESS_POLICY_CHANGED);
    EXPECT_EQ(componentEvents[1].accessPolicy, 0x3u);

    // A domain other than ad hoc cannot be pinned: the component is left
    // as it was, still following the active domain.
    EXPECT_EQ(dapi_component_set_domain(c, kZeroId.data()), AUD_ERR_NOTSUPPORTED);
    EXPECT_TRUE(dapi_component_follows_active_domain(c));
    EXPECT_EQ(toId(dapi_component_get_domain_id(c)), kStudioId);

    // Pinning to ad hoc succeeds; the access policy stays at the 3 the last update set.
    EXPECT_EQ(dapi_component_set_domain(c, kAdhocId.data()), AUD_SUCCESS);
    EXPECT_FALSE(dapi_component_follows_active_domain(c));
    EXPECT_EQ(toId(dapi_component_get_domain_id(c)), kAdhocId);
    EXPECT_EQ(dapi_component_get_access_policy(c), 3u);

    // A change of the active domain passes a pinned component by.
    componentEvents.clear();
    // Changes the active domain's policies to 1 and 0x1 while the component is pinned.
    ASSERT_TRUE(proxy->sendPolicyUpdate(32, kStudioId, 1, 0x1));
    // Waits on the handler's own permissions so the update is known to be processed before
    // checking that the component saw nothing.
    ASSERT_TRUE(pump([&] { return aurel_domain_handler_get_remote_permissions(handler) == 0x1; }));
    EXPECT_TRUE(componentEvents.empty());
    EXPECT_EQ(dapi_component_get_access_policy(c), 3u);

    // A null domain unpins: the component follows the active domain again and takes up its current
    // access policy 0x1.
    EXPECT_EQ(dapi_component_set_domain(c, nullptr), AUD_SUCCESS);
    EXPECT_TRUE(dapi_component_follows_active_domain(c));
    EXPECT_EQ(toId(dapi_component_get_domain_id(c)), kStudioId);
    EXPECT_EQ(dapi_component_get_access_policy(c), 0x1u);
}

TEST_F(DapiTest, ComponentWithoutTableHasTheDefaultDomainAndNoPort)
{
    // No component table: no id range and no port are granted, so the component stands alone.
    dapi_component *c = dapi_component_new(nullptr, this, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(dapi_component_get_domain_mode(c), DAPI_DOMAIN_MODE_NONE);
    EXPECT_EQ(dapi_component_get_id(c), 0);
    EXPECT_EQ(dapi_component_get_port(c), nullptr);
    // Unattached, it reports the ad hoc domain with access policy 5 and domain policy 3, not the
    // 0x1fffffff and 5 a connected component gets in ad hoc.
    EXPECT_EQ(toId(dapi_component_get_domain_id(c)), kAdhocId);
    EXPECT_EQ(dapi_component_get_access_policy(c), 5u);
    EXPECT_EQ(dapi_component_get_domain_policy(c), 3u);
    aud_sockaddr address;
    // Without a port there is no local address, so the call fails with AUD_ERR_NOTCONN.
    EXPECT_EQ(dapi_component_get_local_address(c, 0, &address), AUD_ERR_NOTCONN);
    EXPECT_EQ(dapi_component_delete(c), nullptr);
    EXPECT_STREQ(dapi_component_event_type_to_string(DAPI_COMPONENT_EVENT_DDM_CONNECTION_CHANGED),
                 "DDM_CONNECTION_CHANGED");
    EXPECT_STREQ(dapi_component_event_type_to_string(5), "???");
}

TEST_F(DapiTest, RequestsLeaveStampedWithTheSendingComponent)
{
    ASSERT_EQ(create(), AUD_SUCCESS);
    ASSERT_TRUE(waitConnected());
    dapi_component *c = addComponent();
    dapi_component_port *port = dapi_component_get_port(c);

    struct Case {
        const char *name;
        uint16_t sourceId;
        aud_error expected;
    };
    // Source 0 is filled in by the port with the component's own id (33); 33 itself passes; 34
    // belongs to no sender on this port and is refused.
    const Case cases[] = {
        {"source left 0", 0, AUD_SUCCESS},
        {"own id", 33, AUD_SUCCESS},
        {"foreign id", 34, AUD_ERR_INVALIDDATA},
    };
    uint16_t requestId = 100;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        ddp_packet packet;
        ddp_message_writer writer;
        ASSERT_EQ(dapi_port_init_request(port, &packet), AUD_SUCCESS);
        // dapi_port_init_request wrote source id 0; for the other cases the reader over the packet
        // edits that extension in place before the message is added.
        if (cs.sourceId) {
            // Rewrite the source extension's id the port left at 0.
            ddp_reader reader;
            ddp_address_extensions addresses;
            ASSERT_EQ(ddp_reader_init_from_packet(&reader, &packet), AUD_SUCCESS);
            ASSERT_EQ(ddp_read_address_extensions(&reader, &addresses), AUD_SUCCESS);
            ASSERT_EQ(ddp_address_extensions_set_source_id(&addresses, cs.sourceId), AUD_SUCCESS);
        }
        // Each case sends a distinct request id (101, 102, 103), so the proxy's packets can be
        // matched to their case.
        ++requestId;
        ASSERT_EQ(ddp_message_init_request(&packet, &writer, k_ddm_opcode_device_lookup_cancel, requestId),
                  AUD_SUCCESS);
        ASSERT_EQ(ddm_msg_add_lookup_cancel_body(&writer, 7), AUD_SUCCESS);
        EXPECT_EQ(dapi_port_send(port, &packet), cs.expected);
        if (cs.expected == AUD_SUCCESS) {
            // Waits until exactly one packet with this request id has reached the proxy.
            ASSERT_TRUE(pump([&] {
                return proxy->count([&](const ProxyPacket &p) { return p.requestId == requestId; }) == 1;
            }));
            auto sent = proxy->received([&](const ProxyPacket &p) { return p.requestId == requestId; });
            EXPECT_EQ(sent[0].sourceId, 33);
            EXPECT_EQ(sent[0].destinationId, 0) << "the default destination: the DDM";
        }
    }

    // A packet without address extensions cannot be routed.
    uint8_t buffer[64];
    ddp_packet bare;
    ddp_message_writer writer;
    // ddp_packet_init writes no address extensions, unlike dapi_port_init_request, so the router
    // has no destination to read.
    ASSERT_EQ(ddp_packet_init(&bare, buffer, sizeof(buffer)), AUD_SUCCESS);
    ASSERT_EQ(ddp_message_init_request(&bare, &writer, k_ddm_opcode_device_lookup_cancel, 1), AUD_SUCCESS);
    EXPECT_EQ(dapi_router_send(dapi_get_router(d), &bare, 33), AUD_ERR_NOTFOUND);
}

TEST_F(DapiTest, DeliveryByDestinationId)
{
    ASSERT_EQ(create(), AUD_SUCCESS);
    dapi_component *c = addComponent();
    ASSERT_NE(c, nullptr);
    dapi_router *router = dapi_get_router(d);

    struct Case {
        const char *name;
        uint16_t destinationId;
        bool withSource;
        int messages;
        aud_error expected;
        size_t delivered;
    };
    // Ids 1 and 33 are accepted; 36 is free in the range but held by no component; 0, 0xFFFF and a
    // packet with no source are malformed.
    const Case cases[] = {
        {"to the component, two messages", 33, true, 2, AUD_SUCCESS, 2},
        {"to the router itself", 1, true, 1, AUD_SUCCESS, 0},
        {"to an id no component holds", 36, true, 1, AUD_ERR_NOTFOUND, 0},
        {"to id 0", 0, true, 1, AUD_ERR_INVALIDDATA, 0},
        {"to 0xFFFF", 0xFFFF, true, 1, AUD_ERR_INVALIDDATA, 0},
        {"without source", 33, false, 1, AUD_ERR_INVALIDDATA, 0},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        messages.clear();
        // Zeroed so each case starts from an empty buffer.
        uint8_t buffer[256] = {};
        ddp_packet packet;
        ddp_message_writer writer;
        ASSERT_EQ(ddp_packet_init_with_addresses(&packet, buffer, sizeof(buffer), 0), AUD_SUCCESS);
        // The destination extension is added after initialisation; the source is added only for
        // cases that want one.
        ASSERT_EQ(ddp_ext_add_address(packet.buffer, DDP_ADDRESS_DESTINATION, 0, cs.destinationId), AUD_SUCCESS);
        if (cs.withSource) {
            ASSERT_EQ(ddp_ext_add_address(packet.buffer, DDP_ADDRESS_SOURCE, 0, 2), AUD_SUCCESS);
        }
        // Message i gets opcode lookup_update plus i and request id i+1, so the two-message case
        // carries lookup_update then sdp_lookup, as checked below.
        for (int i = 0; i < cs.messages; ++i) {
            ASSERT_EQ(ddp_message_init_request(&packet, &writer, (uint16_t)(k_ddm_opcode_device_lookup_update + i),
                                               (uint16_t)(i + 1)),
                      AUD_SUCCESS);
        }
        ddp_reader reader;
        ASSERT_EQ(ddp_reader_init(&reader, packet.buffer, packet.length), AUD_SUCCESS);
        EXPECT_EQ(dapi_router_deliver(router, &reader), cs.expected);
        // An ASSERT, so the index reads below run only when the count is right.
        ASSERT_EQ(messages.size(), cs.delivered);
        if (cs.delivered == 2) {
            EXPECT_EQ(messages[0], Msg(33, k_ddm_opcode_device_lookup_update)) << "in packet order";
            EXPECT_EQ(messages[1], Msg(33, k_ddm_opcode_sdp_lookup));
        }
    }

    // Through the proxy: the handler passes what is not its own to the router.
    settle();
    messages.clear();
    // Addressed to 33, this update reaches the component only through the handler's hand-off to
    // the router.
    ASSERT_TRUE(proxy->sendLookupUpdate(33, 0x210000, false, true));
    ASSERT_TRUE(pump([&] { return !messages.empty(); }));
    EXPECT_EQ(messages[0], Msg(33, k_ddm_opcode_device_lookup_update));
}

TEST_F(DapiTest, ComponentDeletedByItsMessageGetsNoMoreOfThePacket)
{
    ASSERT_EQ(create(), AUD_SUCCESS);
    dapi_component *c = addComponent();
    ASSERT_NE(c, nullptr);
    // Removes the component on its first message, with two more messages of the same packet still
    // unread.
    onMessageHook = [&](const dapi_message *) {
        if (messages.size() == 1) {
            removeComponent(c);
        }
    };
    uint8_t buffer[256] = {};
    ddp_packet packet;
    ddp_message_writer writer;
    ASSERT_EQ(ddp_packet_init_with_addresses(&packet, buffer, sizeof(buffer), 0), AUD_SUCCESS);
    // Addressed to component 33 with a source, as in the delivery cases above.
    ASSERT_EQ(ddp_packet_add_addresses(&packet, 0, 33, 0, 2), AUD_SUCCESS);
    for (uint16_t i = 0; i < 3; ++i) {
        ASSERT_EQ(ddp_message_init_request(&packet, &writer, (uint16_t)(k_ddm_opcode_device_lookup_update + i),
                                           (uint16_t)(i + 1)),
                  AUD_SUCCESS);
    }
    ddp_reader reader;
    ASSERT_EQ(ddp_reader_init(&reader, packet.buffer, packet.length), AUD_SUCCESS);
    // Delivery still reports success although the rest of the packet was dropped.
    EXPECT_EQ(dapi_router_deliver(dapi_get_router(d), &reader), AUD_SUCCESS);
    ASSERT_EQ(messages.size(), 1u) << "the deleted component's port takes no further message";
    EXPECT_EQ(messages[0], Msg(33, k_ddm_opcode_device_lookup_update));
}

TEST_F(DapiTest, DnssdServerPathIsHandedToTheLibrary)
{
    // The path is a process-wide global, so its old value is saved and put back at the end.
    const char *saved = g_aurel_dnssd_server_path;
    // An empty path and a null path are both refused; only the valid path changes the global.
    EXPECT_EQ(dapi_set_dnssd_server_path(nullptr, ""), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dapi_set_dnssd_server_path(nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
    std::string path = dir.file("mdnsd");
    EXPECT_EQ(dapi_set_dnssd_server_path(nullptr, path.c_str()), AUD_SUCCESS);
    EXPECT_EQ(std::string(g_aurel_dnssd_server_path), path);
    g_aurel_dnssd_server_path = saved;
}

TEST_F(DapiTest, CreationFailsAtOnceWhenTheClientSocketCannotBeMade)
{
    dapi_config *config = dapi_config_new();
    // The socket path lies in a directory that does not exist, so the client socket cannot be
    // made.
    aurel_domain_handler_config_set_millau_path(dapi_config_get_domain_handler_config(config),
                                                dir.file("missing-dir/millau_proxy").c_str());
    // Fails at once rather than after the 30 s wait for an answer, and leaves d null.
    EXPECT_NE(dapi_new_config(config, &d), AUD_SUCCESS);
    EXPECT_EQ(d, nullptr);
    dapi_config_free(config);
    // Freeing a null config must be a no-op.
    dapi_config_free(nullptr);
}

// Inside a private mount namespace the stand-in takes the platform's own
// socket paths, and the dapi finds it without being told where.
class DapiSandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without namespaces every test of this class is skipped rather than failed.
        if (!vexa::test::canUseNamespaces()) {
            GTEST_SKIP() << "needs root and unshare for a private mount namespace";
        }
    }
};

TEST_F(DapiSandboxTest, FindsTheProxyAtThePlatformPaths)
{
    struct Case {
        const char *name;
        const char *proxyPath;
        bool withEmptyConfig;
    };
    // dapi_new uses the first path; an empty config makes the dapi search, here finding the proxy
    // at the second or third path.
    const Case cases[] = {
        {"default path, no configuration", "/var/run/aurel/millau_proxy", false},
        {"searched: second path", "/var/run/millau_proxy", true},
        {"searched: third path", "/tmp/millau_proxy", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs in its own sandbox, and the lambda's return value comes back as status; 0
        // means every check passed.
        int status = vexa::test::runInSandbox(vexa::test::SandboxPlan{}, [&] {
            // Makes sure the socket directory exists before the proxy binds; the result of mkdir
            // is not checked.
            mkdir("/run/aurel", 0755);
            FakeMillauProxy proxy(c.proxyPath);
            dapi *d = nullptr;
            aud_error result;
            if (c.withEmptyConfig) {
                dapi_config *config = dapi_config_new();
                result = dapi_new_config(config, &d);
                // The config is freed straight after creation, whether or not creation succeeded.
                dapi_config_free(config);
            } else {
                result = dapi_new(&d);
            }
            if (result != AUD_SUCCESS) {
                // 10 plus the error code keeps creation failures apart from codes 2 and 3 below.
                return 10 + result;
            }
            // Code 2 when the handler's state is not DISCONNECTED just after creation, code 3 when
            // the proxy never saw a hello.
            int code = aurel_domain_handler_get_state(dapi_get_domain_handler(d)) ==
                               AUREL_DOMAIN_HANDLER_STATE_DISCONNECTED
                           ? 0
                           : 2;
            if (proxy.count([](const ProxyPacket &p) { return p.opcode == k_millau_opcode_hello; }) == 0) {
                code = 3;
            }
            dapi_delete(d);
            return code;
        });
        EXPECT_EQ(status, 0);
    }
}

} // namespace

namespace {

TEST_F(DapiSandboxTest, ObjectOnACallersEnvironmentLeavesItToTheCaller)
{
    // One sandbox run; the lambda returns a distinct code for each check that fails.
    int status = vexa::test::runInSandbox(vexa::test::SandboxPlan{}, [] {
        mkdir("/run/aurel", 0755);
        FakeMillauProxy proxy("/var/run/aurel/millau_proxy");
        aud_env *env = nullptr;
        // The caller's own environment, made before the dapi and released by the caller at the
        // end.
        if (aud_env_new(&env, nullptr, nullptr) != AUD_SUCCESS) {
            return 1;
        }
        dapi *d = nullptr;
        if (dapi_new_on_env(env, &d) != AUD_SUCCESS) {
            return 2;
        }
        int code = 0;
        // The dapi must use the given environment and record its component table on it.
        if (dapi_get_env(d) != env || dapi_components_from_env(env) != dapi_get_component_table(d)) {
            code = 3;
        }
        // No id range until the domain handler reports a DDM state.
        dapi_component *c = dapi_component_new(dapi_get_component_table(d), nullptr, nullptr, nullptr);
        if (c) {
            dapi_component_delete(c);
            code = 4;
        }
        dapi_delete(d);
        // After dapi_delete the environment must still have its loop and no context, being the
        // caller's to release.
        if (env->loop == nullptr || aud_env_get_context(env) != nullptr) {
            code = 5;
        }
        aud_env_release(env);
        return code;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
