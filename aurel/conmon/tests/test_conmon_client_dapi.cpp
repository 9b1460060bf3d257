// The conmon client on a dapi object: its component, the domain it follows
// (ad hoc, then a managed domain the device enrols in), the change and
// ready flags the application sees, the clear-remote request and the DDM
// client registration a domain change sends, pinning the client to the ad
// hoc domain, and the server address setters.

#include "../../core/tests/dapi_fixture.h"

#include <string.h>

#include <string>
#include <vector>

#include "conmon_client.h"
#include "conmon_client_internal.h"
#include "ddp_ddm_messages.h"
#include "fake_conmon.h"

namespace {

using namespace dapi_test;
using namespace std::chrono_literals;

// Converts the raw id bytes returned by conmon_client_get_domain_id into a DomainId, so they can
// be compared directly with constants such as kAdhocId and kStudioId.
DomainId idOf(const uint8_t *bytes)
{
    return toId(bytes);
}

// Adds to DapiFixture's dapi, proxy and pump a fake conmon server and a client config aimed at it.
// It also keeps records of change notifications, the domain mode at each one, and request results.
// Static callbacks fill these records after finding the fixture through the client context.
class ConmonDapiTest : public DapiFixture {
protected:
    void SetUp() override
    {
        DapiFixture::SetUp();
        conmon_client_config_init(&config, "dapi-tester");
        // Pointing the config at the fake server's path makes every client in these tests connect
        // to the in-process server.
        conmon_client_config_set_server_path(&config, server.path().c_str());
    }

    void TearDown() override
    {
        // The client is deleted before the base teardown because it holds a component of the
        // fixture's dapi. Tests that delete it themselves reset the pointer first.
        conmon_client_delete(client);
        client = nullptr;
        DapiFixture::TearDown();
    }

    // The callbacks are plain C function pointers and cannot capture, so they recover the fixture
    // from the context that createClient stores.
    static ConmonDapiTest *self(conmon_client *c) { return (ConmonDapiTest *)conmon_client_get_context(c); }
    // Both vectors are pushed together, so changes[i] and modeAtChange[i] always describe the same
    // notification. This lets a test read the mode as it stood while "changing" was reported.
    static void onChanged(const conmon_client_changes *changes)
    {
        conmon_client *c = conmon_client_changes_get_client(changes);
        self(c)->changes.push_back(conmon_client_changes_get_flags(changes));
        self(c)->modeAtChange.push_back(conmon_client_get_domain_mode(c));
    }
    // Only the result is kept. connectClient waits for the first entry and then clears the list.
    static void onComplete(conmon_client *c, conmon_request *, aud_error result)
    {
        self(c)->results.push_back(result);
    }

    void createClient()
    {
        // ASSERT inside a helper returns only from the helper, so a failed creation leaves client
        // null.
        ASSERT_EQ(AUD_SUCCESS, conmon_client_new_dapi(d, &config, &client));
        // Context and callback are set before any pumping, so notifications raised while pumping
        // find the fixture.
        conmon_client_set_context(client, this);
        conmon_client_set_changed_callback(client, onChanged);
    }

    void connectClient()
    {
        // Connecting is asynchronous. pump runs the loop until onComplete has pushed a result, and
        // the result is cleared so later waits see only new ones.
        ASSERT_EQ(AUD_SUCCESS, conmon_client_connect(client, onComplete, nullptr));
        ASSERT_TRUE(pump([&] { return !results.empty(); }));
        ASSERT_EQ(AUD_SUCCESS, results[0]);
        results.clear();
    }

    // ORs every recorded flag word, so a test asks whether a flag appeared in any notification
    // regardless of order. For example, {CHANGING, CHANGED|MAX_BODY_SIZE} yields all three bits.
    uint32_t allChanges() const
    {
        uint32_t flags = 0;
        for (uint32_t f : changes)
            flags |= f;
        return flags;
    }

    // Client registrations the DDM received, with the domain id each
    // carried.
    std::vector<DomainId> registrations() const
    {
        std::vector<DomainId> ids;
        // Only registration requests are kept; replies carrying the same opcode are filtered out.
        for (const ProxyPacket &p : proxy->received([](const ProxyPacket &p) {
                 return p.opcode == k_ddm_opcode_conmon_client_registration && p.kind == DDP_PACKET_KIND_REQUEST;
             })) {
            ddp_reader reader;
            ddp_message message;
            uint8_t id[16] = {};
            // Packets whose first message fails to open or decode are skipped rather than failing
            // the test, so only well-formed registrations are returned, in arrival order.
            if (ddp_reader_open_first_message(&reader, p.bytes.data(), p.bytes.size(), &message) == AUD_SUCCESS &&
                ddm_read_conmon_client_registration(&message, nullptr, id) == AUD_SUCCESS)
                ids.push_back(toId(id));
        }
        return ids;
    }

    // Constructed with the fixture, so its path is valid by the time SetUp copies it into the
    // config.
    fake_conmon::Server server;
    conmon_client_config config;
    conmon_client *client = nullptr;
    std::vector<uint32_t> changes;
    std::vector<uint32_t> modeAtChange;
    std::vector<aud_error> results;
};

TEST_F(ConmonDapiTest, CreationRefusesWhatItCannotBuildOn)
{
    // The dapi exists, so each case below fails only because of the argument it leaves out.
    ASSERT_EQ(create(), AUD_SUCCESS);
    conmon_client *c = nullptr;
    struct Case {
        const char *what;
        dapi *on;
        const conmon_client_config *with;
        conmon_client **out;
    } cases[] = {
        {"no dapi", nullptr, &config, &c},
        {"no config", d, nullptr, &c},
        {"nowhere to put it", d, &config, nullptr},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, conmon_client_new_dapi(k.on, k.with, k.out)) << k.what;
    }
    // c stays null, showing that none of the refused calls wrote to the output pointer.
    EXPECT_EQ(nullptr, c);
}

TEST_F(ConmonDapiTest, ClientTakesAComponentAndLivesInTheAdhocDomain)
{
    ASSERT_EQ(create(), AUD_SUCCESS);
    ASSERT_TRUE(waitConnected());
    createClient();
    dapi_component *component = conmon_client_get_component(client);
    ASSERT_NE(nullptr, component);
    EXPECT_EQ(client, dapi_component_get_context(component));
    EXPECT_EQ(kAdhocId, idOf(conmon_client_get_domain_id(client)));
    EXPECT_EQ(CONMON_CLIENT_DOMAIN_MODE_ADHOC, conmon_client_get_domain_mode(client));
    // 1448 is the ad hoc body size. The enrolment test expects 1320 once the client is in the
    // managed domain.
    EXPECT_EQ(1448u, conmon_client_get_max_control_body_size(client));
    EXPECT_EQ(0, conmon_client_is_domain_changing(client));

    connectClient();
    EXPECT_EQ(1, conmon_client_is_local_ready(client));
    // Both flags are read only after connectClient has completed the link to the server.
    EXPECT_EQ(1, conmon_client_is_remote_ready(client)) << "the ad hoc domain needs only the local link";

    // Deleting the client frees its component: the dapi takes a new one
    // under the same id.
    uint16_t id = dapi_component_get_id(component);
    // Deleting the client releases its component id. addComponent reusing the same id proves the
    // slot was freed.
    conmon_client_delete(client);
    client = nullptr;
    dapi_component *again = addComponent();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(id, dapi_component_get_id(again));
}

TEST_F(ConmonDapiTest, EnrollingMovesTheClientIntoTheManagedDomain)
{
    // With no update sent on connect, the device starts ad hoc. Enrolment then arrives only
    // through sendUpdate, after the client is already connected.
    proxy->setUpdateOnConnect(std::nullopt);
    ASSERT_EQ(create(), AUD_SUCCESS);
    createClient();
    connectClient();
    // Clearing the records leaves only the notifications caused by the enrolment.
    changes.clear();
    modeAtChange.clear();
    ASSERT_TRUE(proxy->sendUpdate(enrolledUpdate()));
    ASSERT_TRUE(pump([&] { return conmon_client_get_domain_mode(client) == CONMON_CLIENT_DOMAIN_MODE_MANAGED; }));
    EXPECT_EQ(kStudioId, idOf(conmon_client_get_domain_id(client)));
    EXPECT_EQ(1320u, conmon_client_get_max_control_body_size(client)) << "the DDM's packets leave less room";
    // The DDM connection can come up after the mode switch, so it needs its own wait.
    ASSERT_TRUE(pump([&] { return conmon_client_is_ddm_connected(client) == 1; }));
    EXPECT_EQ(1, conmon_client_is_remote_ready(client));

    // The application hears "changing" while the old domain still stands,
    // then "changed" with the new body size.
    size_t changing = 0;
    // Finds the first notification carrying CHANGING. Its index selects the matching entry in
    // modeAtChange.
    while (changing < changes.size() && !(changes[changing] & CONMON_CLIENT_CHANGE_DOMAIN_CHANGING))
        changing++;
    ASSERT_LT(changing, changes.size());
    EXPECT_NE((uint32_t)CONMON_CLIENT_DOMAIN_MODE_MANAGED, modeAtChange[changing]);
    EXPECT_TRUE(allChanges() & CONMON_CLIENT_CHANGE_DOMAIN_CHANGED);
    EXPECT_TRUE(allChanges() & CONMON_CLIENT_CHANGE_MAX_BODY_SIZE);
    EXPECT_TRUE(allChanges() & CONMON_CLIENT_CHANGE_DDM_CONNECTION);

    // The DDM learns of the client in the new domain.
    ASSERT_TRUE(pump([&] { return !registrations().empty(); }));
    // back() is the latest registration, which is the one sent after the domain change.
    EXPECT_EQ(kStudioId, registrations().back());
}

TEST_F(ConmonDapiTest, PinnedToTheAdhocDomainTheClientIgnoresEnrolment)
{
    // Enrolling on connect means the client ends up following the managed domain.
    proxy->setUpdateOnConnect(enrolledUpdate());
    ASSERT_EQ(create(), AUD_SUCCESS);
    ASSERT_TRUE(waitConnected());
    createClient();
    connectClient();
    ASSERT_TRUE(pump([&] { return conmon_client_get_domain_mode(client) == CONMON_CLIENT_DOMAIN_MODE_MANAGED; }));

    changes.clear();
    // Pinning takes effect at once: mode and body size are checked without pumping.
    EXPECT_EQ(AUD_SUCCESS, conmon_client_set_domain(client, kAdhocId.data()));
    EXPECT_EQ(CONMON_CLIENT_DOMAIN_MODE_ADHOC, conmon_client_get_domain_mode(client));
    EXPECT_EQ(1448u, conmon_client_get_max_control_body_size(client));
    EXPECT_TRUE(allChanges() & CONMON_CLIENT_CHANGE_MAX_BODY_SIZE);
    // The DDM is told the client left its domain: the ad hoc one is sent as
    // no domain at all.
    ASSERT_TRUE(pump([&] { return !registrations().empty() && registrations().back() == kZeroId; }));

    // Pinning to the managed domain's id is refused, and the client stays ad hoc.
    EXPECT_EQ(AUD_ERR_NOTSUPPORTED, conmon_client_set_domain(client, kStudioId.data()));
    // The count is taken before unpinning, so the wait below needs a clear-remote request that is
    // new.
    size_t clears = server.count(CONMON_IPC_OPCODE_CLEAR_REMOTE);
    // A null id unpins the client, so it follows the active domain, which is the managed one.
    EXPECT_EQ(AUD_SUCCESS, conmon_client_set_domain(client, nullptr));
    EXPECT_EQ(CONMON_CLIENT_DOMAIN_MODE_MANAGED, conmon_client_get_domain_mode(client)) << "following again";
    // Leaving the ad hoc domain clears what remote ends registered through
    // the server.
    EXPECT_TRUE(server.waitFor(CONMON_IPC_OPCODE_CLEAR_REMOTE, clears + 1, 1000ms));
}

TEST_F(ConmonDapiTest, ControlMessagesAreTrustedOnlyInTheirOwnDomain)
{
    proxy->setUpdateOnConnect(enrolledUpdate());
    ASSERT_EQ(create(), AUD_SUCCESS);
    ASSERT_TRUE(waitConnected());
    createClient();
    connectClient();
    ASSERT_TRUE(pump([&] { return conmon_client_get_domain_mode(client) == CONMON_CLIENT_DOMAIN_MODE_MANAGED; }));
    // Static because the lambda handed to the C API cannot capture. It is cleared because the
    // static outlives the test.
    static std::vector<uint32_t> origins;
    origins.clear();
    ASSERT_EQ(AUD_SUCCESS, conmon_client_register_control_messages(
                               client, nullptr, nullptr, [](conmon_client *c, const conmon_message_head *,
                                                            const uint8_t *) {
                                   origins.push_back(conmon_client_get_control_message_info(c)->origin);
                               }));
    conmon_message_head head;
    memset(&head, 0, sizeof(head));
    const uint8_t body[2] = {1, 2};
    // The total size covers the head plus the two-byte body.
    conmon_message_head_set_total_size(&head, CONMON_MESSAGE_HEAD_SIZE + sizeof(body));
    // Each call wraps the same control message in an IPC channel message with the given origin and
    // queues it on the fake server as an event.
    auto push = [&](uint8_t origin) {
        uint8_t message[CONMON_IPC_BUFFER_SIZE];
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_channel_message_init(message, sizeof(message), 0x1503,
                                                               CONMON_CHANNEL_TYPE_CONTROL, 1, origin, &head, body,
                                                               sizeof(body)));
        server.pushEvent(std::vector<uint8_t>(message, message + conmon_ipc_get_size(message)));
    };
    // In the managed domain an ad hoc message is stale; the DDM's and the
    // device's own are taken.
    push(CONMON_IPC_ORIGIN_ADHOC);
    push(CONMON_IPC_ORIGIN_DDM);
    push(1);
    // The wait stops at two deliveries, then settle gives a stray third delivery time to show up
    // before the exact comparison.
    ASSERT_TRUE(pump([&] { return origins.size() >= 2; }));
    settle();
    EXPECT_EQ((std::vector<uint32_t>{CONMON_IPC_ORIGIN_DDM, 1}), origins);

    // Back in the ad hoc domain it is the other way round; what was
    // registered remotely for the managed domain is forgotten.
    static int status_messages;
    status_messages = 0;
    ASSERT_EQ(AUD_SUCCESS, conmon_client_register_monitoring_messages(
                               client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_DIRECTION_REMOTE,
                               [](conmon_client *, uint16_t, int, const conmon_message_head *, const uint8_t *) {
                                   status_messages++;
                               }));
    // Subscribing while managed lets the test observe that the subscription is dropped by the
    // switch to ad hoc.
    ASSERT_EQ(AUD_SUCCESS, conmon_client_subscribe_global(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS));
    EXPECT_EQ(1, conmon_client_is_subscribed_global(client, CONMON_CHANNEL_TYPE_STATUS));
    ASSERT_EQ(AUD_SUCCESS, conmon_client_set_domain(client, kAdhocId.data()));
    EXPECT_EQ(0, conmon_client_is_subscribed_global(client, CONMON_CHANNEL_TYPE_STATUS));
    conmon_client_message_callback remote = nullptr;
    // The remote status callback registered while managed is cleared by the switch.
    ASSERT_EQ(AUD_SUCCESS, conmon_client_get_monitoring_callback(client, CONMON_CHANNEL_TYPE_STATUS,
                                                                 CONMON_CHANNEL_DIRECTION_REMOTE, &remote));
    EXPECT_EQ(nullptr, remote);
    origins.clear();
    push(CONMON_IPC_ORIGIN_DDM);
    push(CONMON_IPC_ORIGIN_ADHOC);
    // The DDM message is pushed first, so if it were accepted it would arrive before or with the
    // ad hoc one. settle then lets it surface.
    ASSERT_TRUE(pump([&] { return !origins.empty(); }));
    settle();
    EXPECT_EQ((std::vector<uint32_t>{CONMON_IPC_ORIGIN_ADHOC}), origins);
}

TEST_F(ConmonDapiTest, ConfiguredDomainPinsTheClientFromCreation)
{
    proxy->setUpdateOnConnect(enrolledUpdate());
    ASSERT_EQ(create(), AUD_SUCCESS);
    ASSERT_TRUE(waitConnected());
    // Waiting for the domain handler to report connected means the active domain is already
    // managed when the pinned client is created.
    ASSERT_TRUE(pump([&] { return !events.empty() && state() == AUREL_DOMAIN_HANDLER_STATE_CONNECTED; }));
    settle();
    // domain_given with the ad hoc id pins the client at creation, so it never takes the managed
    // mode.
    config.domain_given = 1;
    memcpy(config.domain_id, kAdhocId.data(), sizeof(config.domain_id));
    createClient();
    EXPECT_EQ(CONMON_CLIENT_DOMAIN_MODE_ADHOC, conmon_client_get_domain_mode(client));
    // The pin is visible on the component itself: it no longer follows the active domain.
    EXPECT_FALSE(dapi_component_follows_active_domain(conmon_client_get_component(client)));
}

TEST_F(ConmonDapiTest, ServerPortChangesOnlyWhileTheLinkIsDown)
{
    ASSERT_EQ(create(), AUD_SUCCESS);
    ASSERT_TRUE(waitConnected());
    createClient();
    // The config points at a unix path, which carries no port.
    EXPECT_EQ(AUD_ERR_AFNOSUPPORT, conmon_client_set_server_port(client, 8800)) << "a unix path has no port";
    connectClient();
    // Once connected, the port cannot change until the link is down.
    EXPECT_EQ(AUD_ERR_INVALIDSTATE, conmon_client_set_server_port(client, 8800));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, conmon_client_set_server_port(nullptr, 8800));
}

// Builds a client without a dapi, from a private environment, an explicit unix address and an IPC
// version, and checks that each is kept.
TEST(ConmonClientWithServer, TakesTheServerAddressAndVersion)
{
    fake_conmon::Server server;
    aud_env *env = nullptr;
    ASSERT_EQ(AUD_SUCCESS, aud_env_new_private(AUD_ENV_OPTION_LOG, &env));
    aud_sockaddr address;
    ASSERT_EQ(AUD_SUCCESS, aud_sockaddr_set_unix(&address, server.path().c_str()));
    conmon_client *client = nullptr;
    ASSERT_EQ(AUD_SUCCESS, conmon_client_new_with_server(env, "named", &address, 0x1300, &client));
    EXPECT_STREQ("named", conmon_client_get_name(client));
    EXPECT_EQ(0x1300, conmon_client_get_config(client)->ipc_version);
    EXPECT_STREQ(server.path().c_str(), aud_sockaddr_get_unix_path(&conmon_client_get_config(client)->server_address));
    // Without a dapi the client has no component.
    EXPECT_EQ(nullptr, conmon_client_get_component(client)) << "an environment without a component table";
    EXPECT_EQ(CONMON_CLIENT_DOMAIN_MODE_ADHOC, conmon_client_get_domain_mode(client));
    conmon_client_delete(client);
    // The call after delete reuses &client only as an output slot; the null environment is
    // rejected first.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, conmon_client_new_with_server(nullptr, "named", &address, 0x1300, &client));
    aud_env_free(env);
}

} // namespace
