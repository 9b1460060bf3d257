// The browse object outside a managed domain: which sources each type mask
// starts in the ad hoc domain, the socket budget rules, select-loop calls on
// an environment that runs its own loop, and the restarted callback when
// the mDNS browser's sockets change.

#include "browse.h"
#include "browse_internal.h"
#include "browse_mdns_internal.h"
#include "browse_model.h"
#include "fake_dnssd.h"
#include "../../core/tests/private_netns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using fake_dnssd::Op;

namespace {

// Each test gets a reset fake DNS-SD library and a private environment running its own loop.
// TearDown deletes whatever browse a test left behind, which may be NULL.
class BrowseObject : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_dnssd::reset();
        ASSERT_EQ(aud_env_new_private(AUD_ENV_OPTION_LOG | AUD_ENV_OPTION_LOOP, &env), AUD_SUCCESS);
    }

    void TearDown() override
    {
        db_browse_delete(browse);
        aud_env_free(env);
        fake_dnssd::reset();
    }

    aud_env *env = nullptr;
    db_browse *browse = nullptr;
};

// Both an empty mask and a mask of only 0x100 are refused, browse stays NULL, and deleting NULL is
// accepted.
TEST_F(BrowseObject, CreationRefusesAnEmptyTypeMask)
{
    EXPECT_EQ(db_browse_new(env, 0, &browse), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(db_browse_new(env, 0x100, &browse), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(browse, nullptr);
    db_browse_delete(nullptr);
}

// Table-driven check of which sources each mask creates in the ad hoc domain and how many Browse
// calls the fake records once started. No domain browsers are ever made here.
TEST_F(BrowseObject, SourcesPerTypeMaskInTheAdhocDomain)
{
    struct Case {
        const char *what;
        uint32_t types;
        bool mdns;
        bool sap;
        size_t browses;
    } cases[] = {
        // Channels are browsed only beside a device type: alone they start
        // nothing at all.
        {"media channels alone", DB_BROWSE_TYPE_MEDIA_CHANNEL, false, false, 0},
        {"all device types", DB_BROWSE_TYPES_DEVICES, true, false, 5},
        {"devices and channels", DB_BROWSE_TYPES_BROWSED, true, false, 6},
        {"sessions only", DB_BROWSE_TYPES_SESSIONS, false, true, 0},
    };
    // The fake is reset per case, so the Browse count and the live-ref check refer to that case
    // alone.
    for (const Case &c : cases) {
        fake_dnssd::reset();
        ASSERT_EQ(db_browse_new(env, c.types, &browse), AUD_SUCCESS) << c.what;
        EXPECT_EQ(db_browse_get_adhoc(browse), 1) << c.what;
        EXPECT_EQ(browse->adhoc_browse != nullptr, c.mdns) << c.what;
        EXPECT_EQ(browse->sap_browse != nullptr, c.sap) << c.what;
        EXPECT_EQ(browse->domain_browse, nullptr) << c.what;
        EXPECT_EQ(browse->domain_sdp_browse, nullptr) << c.what;
        // The SAP listener refuses network 0's default (learned) index.
        EXPECT_EQ(db_browse_start(browse), c.sap ? AUD_ERR_INVALIDPARAMETER : AUD_SUCCESS) << c.what;
        // A failed SAP start leaves the whole browse not running, even though its mDNS side was
        // also created.
        EXPECT_EQ(db_browse_is_running(browse), c.sap ? 0 : 1) << c.what;
        EXPECT_EQ(fake_dnssd::count(Op::Browse), c.browses) << c.what;
        EXPECT_EQ(db_browse_tree_get_num_devices(db_browse_get_tree(browse)), 0u) << c.what;
        db_browse_delete(browse);
        browse = nullptr;
        // Deleting the browse must close every DNS-SD operation that the case opened.
        EXPECT_EQ(fake_dnssd::live_refs(), 0u) << c.what;
    }
}

// The mixed mask creates both sources, yet the failed start still lets stop succeed and leaves no
// refs open.
TEST_F(BrowseObject, SapNeedsNetworkZerosInterface)
{
    ASSERT_EQ(db_browse_new(env, DB_BROWSE_TYPES_DEVICES | DB_BROWSE_TYPE_SAP_SESSION, &browse), AUD_SUCCESS);
    // The default configuration learns network 0 from adverts, which the
    // SAP listener cannot wait for.
    EXPECT_EQ(db_browse_start(browse), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(db_browse_is_running(browse), 0);
    ASSERT_EQ(db_browse_stop(browse), AUD_SUCCESS);
    EXPECT_EQ(fake_dnssd::live_refs(), 0u);
}

TEST_F(BrowseObject, SocketBudgetRules)
{
    struct Case {
        const char *what;
        uint32_t types;
        unsigned sockets;
        aud_error result;
    } cases[] = {
        {"two types, three sockets", DB_BROWSE_TYPE_MEDIA_DEVICE | DB_BROWSE_TYPE_CONMON_DEVICE, 3, AUD_SUCCESS},
        {"two types, two sockets", DB_BROWSE_TYPE_MEDIA_DEVICE | DB_BROWSE_TYPE_CONMON_DEVICE, 2,
         AUD_ERR_INVALIDPARAMETER},
        // One socket is set aside for SAP before the budget is checked.
        {"sessions, no sockets", DB_BROWSE_TYPE_MEDIA_DEVICE | DB_BROWSE_TYPE_SAP_SESSION, 0,
         AUD_ERR_INVALIDPARAMETER},
        {"sessions, type count + 1", DB_BROWSE_TYPE_MEDIA_DEVICE | DB_BROWSE_TYPE_SAP_SESSION, 2,
         AUD_ERR_INVALIDPARAMETER},
        {"sessions, type count + 2", DB_BROWSE_TYPE_MEDIA_DEVICE | DB_BROWSE_TYPE_SAP_SESSION, 3, AUD_SUCCESS},
    };
    // A fresh browse per case, so each budget is checked against an object that has never had one
    // set.
    for (const Case &c : cases) {
        ASSERT_EQ(db_browse_new(env, c.types, &browse), AUD_SUCCESS) << c.what;
        EXPECT_EQ(db_browse_set_max_sockets(browse, c.sockets), c.result) << c.what;
        db_browse_delete(browse);
        browse = nullptr;
    }
}

// With one type and a budget of 4, the mDNS browser gets 3 resolves, one socket fewer for the
// type's browse. Once started, the budget is refused as INVALIDSTATE while the start delay can
// still be set.
TEST_F(BrowseObject, BudgetReachesTheMdnsBrowserAndWaitsForStop)
{
    ASSERT_EQ(db_browse_new(env, DB_BROWSE_TYPE_MEDIA_DEVICE, &browse), AUD_SUCCESS);
    ASSERT_EQ(db_browse_set_max_sockets(browse, 4), AUD_SUCCESS);
    ASSERT_EQ(db_browse_start(browse), AUD_SUCCESS);
    EXPECT_EQ(browse->adhoc_browse->max_resolves, 3u);
    EXPECT_EQ(db_browse_set_max_sockets(browse, 5), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(db_browse_set_start_delay(browse, 2), AUD_SUCCESS);
}

// Because the environment runs its own loop, the fd-set and socket-count calls answer
// NOTSUPPORTED; a NULL browse is checked first and gives INVALIDPARAMETER.
TEST_F(BrowseObject, SelectLoopCallsAreRefusedWhenTheEnvironmentRunsItsLoop)
{
    ASSERT_EQ(db_browse_new(env, DB_BROWSE_TYPE_MEDIA_DEVICE, &browse), AUD_SUCCESS);
    db_fdset set;
    db_fdset_zero(&set);
    EXPECT_EQ(db_browse_get_fdsets(browse, &set), AUD_ERR_NOTSUPPORTED);
    EXPECT_EQ(db_browse_process_fdsets(browse, &set, nullptr), AUD_ERR_NOTSUPPORTED);
    EXPECT_EQ(db_browse_get_min_sockets(browse), AUD_ERR_NOTSUPPORTED);
    EXPECT_EQ(db_browse_get_max_sockets(browse), AUD_ERR_NOTSUPPORTED);
    EXPECT_EQ(db_browse_get_fdsets(nullptr, &set), AUD_ERR_INVALIDPARAMETER);
}

// Counts calls of onRestarted; each test that reads it sets it to 0 first.
int restarts = 0;

void onRestarted(db_browse *)
{
    restarts++;
}

TEST_F(BrowseObject, SocketChangesOutsideALoopAskForARestart)
{
    ASSERT_EQ(db_browse_new(env, DB_BROWSE_TYPE_MEDIA_DEVICE, &browse), AUD_SUCCESS);
    ASSERT_EQ(db_browse_set_restarted_callback(browse, onRestarted), AUD_SUCCESS);
    restarts = 0;
    // Takes the sockets-changed callback the browse gave its mDNS browser and calls it as that
    // browser would; one call must give exactly one restart.
    db_adhoc_sockets_changed_fn forward = db_adhoc_browse_get_sockets_changed_callback(browse->adhoc_browse);
    ASSERT_NE(forward, nullptr);
    forward(browse->adhoc_browse);
    EXPECT_EQ(restarts, 1);
}

// A mask of only SDP sessions makes no mDNS browser, so its settings answer INVALIDSTATE and query
// answers NOTSUPPORTED. The domain id's first byte reads 0xFF and DDM is not connected.
TEST_F(BrowseObject, WithoutAnMdnsBrowserItsSettingsAnswerClearly)
{
    ASSERT_EQ(db_browse_new(env, DB_BROWSE_TYPE_SDP_SESSION, &browse), AUD_SUCCESS);
    EXPECT_EQ(db_browse_set_subtype(browse, "x"), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(db_browse_set_dnssd_mode(browse, 2), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(db_browse_query(browse, 0), AUD_ERR_NOTSUPPORTED);
    EXPECT_EQ(db_browse_set_domain(browse, nullptr), AUD_ERR_INVALIDPARAMETER);
    uint8_t id[DB_BROWSE_DOMAIN_ID_SIZE] = {};
    ASSERT_EQ(db_browse_get_domain_id(id, browse), AUD_SUCCESS);
    EXPECT_EQ(id[0], 0xFF);
    EXPECT_EQ(db_browse_get_ddm_state(browse), DAPI_DDM_STATE_NOT_CONNECTED);
}

// Device-level operations reach the mDNS browser through the record's tree
// and its owner; without an mDNS browser they are not supported.
TEST_F(BrowseObject, DeviceOperationsReachTheMdnsBrowser)
{
    ASSERT_EQ(db_browse_new(env, DB_BROWSE_TYPE_MEDIA_DEVICE | DB_BROWSE_TYPE_CONMON_DEVICE, &browse), AUD_SUCCESS);
    db_browse_config config;
    db_browse_config_init(&config);
    config.interface_index[0] = 1007;
    ASSERT_EQ(db_browse_start_config(browse, &config), AUD_SUCCESS);
    db_adhoc_browse *browser = browse->adhoc_browse;
    // Advertises "amp" on 1007, the index configured for network 0, which starts one resolve.
    fake_dnssd::push_browse_reply(browser->browse_refs[DB_INDEX_MEDIA_DEVICE], kDNSServiceFlagsAdd, 1007, 0, "amp",
                                  "_netaudio-arc._udp.", "local.");
    const aud_utime zero = {0, 0};
    // Four zero-timeout passes let the loop dispatch the reply the fake made readable.
    for (int i = 0; i < 4; ++i) {
        aud_event_loop_run_once(env->loop, &zero, nullptr);
    }
    ASSERT_EQ(db_adhoc_browse_get_active_resolves(browser), 1u);
    DNSServiceRef resolve = ((db_adhoc_resolve *)browser->active.head->owner)->ref;
    // A TXT record of one 15-byte string with its length prefix, followed by a zero-length string.
    uint8_t txt[] = {15, 'a', 'r', 'c', 'p', '_', 'v', 'e', 'r', 's', '=', '2', '.', '1', '.', '0', 0};
    fake_dnssd::push_resolve_reply(resolve, 0, 1007, 0, "amp._netaudio-arc._udp.local.", "amp.local.", htons(4440),
                                   std::vector<uint8_t>(txt, txt + sizeof(txt)));
    for (int i = 0; i < 4; ++i) {
        aud_event_loop_run_once(env->loop, &zero, nullptr);
    }
    db_browse_device *device = db_browse_tree_find_device(db_browse_get_tree(browse), "amp");
    ASSERT_NE(device, nullptr);
    // After the resolve answer the device is found in the tree and is no longer resolving.
    EXPECT_EQ(db_browse_device_is_resolving(device), 0);

    // Reconfirm reaches the fake once. A reresolve with 0 marks the media device type resolving
    // again, while the via type answers NOTSUPPORTED.
    ASSERT_EQ(db_browse_device_reconfirm(device, 0, 1), AUD_SUCCESS);
    EXPECT_EQ(fake_dnssd::count(Op::ReconfirmRecord), 1u);
    ASSERT_EQ(db_browse_device_reresolve(device, 0), AUD_SUCCESS);
    EXPECT_EQ(db_browse_device_get_resolving(device), (uint32_t)DB_BROWSE_TYPE_MEDIA_DEVICE);
    EXPECT_EQ(db_browse_device_is_resolving(device), 1);
    EXPECT_EQ(db_browse_device_reresolve(device, DB_BROWSE_TYPE_VIA_DEVICE), AUD_ERR_NOTSUPPORTED);
    EXPECT_EQ(db_browse_device_reconfirm(nullptr, 0, 0), AUD_ERR_INVALIDPARAMETER);
}

// The SAP listener on network 0's configured interface, in a namespace of
// the test's own since its port is fixed: an announcement sent to it ends up
// as an ad hoc session beside the mDNS browser.
TEST(BrowseSapNative, AdhocSessionsArriveThroughTheListener)
{
    // The SAP port is fixed, so the test runs in its own network namespace with the listener on
    // lo.
    AUD_ENTER_PRIVATE_NETNS();
    fake_dnssd::reset();
    aud_env *env = nullptr;
    ASSERT_EQ(aud_env_new_private(AUD_ENV_OPTION_LOG | AUD_ENV_OPTION_LOOP, &env), AUD_SUCCESS);
    db_browse *browse = nullptr;
    ASSERT_EQ(db_browse_new(env, DB_BROWSE_TYPES_DEVICES | DB_BROWSE_TYPE_SAP_SESSION, &browse), AUD_SUCCESS);
    db_browse_config config;
    db_browse_config_init(&config);
    config.interface_index[0] = if_nametoindex("lo");
    ASSERT_EQ(db_browse_start_config(browse, &config), AUD_SUCCESS);
    ASSERT_NE(browse->adhoc_browse, nullptr);
    ASSERT_NE(browse->sap_browse, nullptr);
    // The five device types each start one Browse beside the SAP listener.
    EXPECT_EQ(fake_dnssd::count(Op::Browse), 5u);

    const std::string sdp =
        "v=0\r\no=- 77 3 IN IP4 192.0.2.10\r\ns=stage\r\nc=IN IP4 239.1.2.3/32\r\nt=0 0\r\n"
        "m=audio 5004 RTP/AVP 97\r\na=rtpmap:97 L24/48000/2\r\na=ptime:1\r\n";
    // The SAP header has flags 0x20, no auth words, two hash bytes and source 192.0.2.10.
    // sizeof(type) includes the terminating NUL that ends the payload type.
    std::vector<uint8_t> packet = {0x20, 0, 0x12, 0x34, 192, 0, 2, 10};
    const char type[] = "application/sdp";
    packet.insert(packet.end(), type, type + sizeof(type));
    packet.insert(packet.end(), sdp.begin(), sdp.end());
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9875);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(sender, packet.data(), packet.size(), 0, (const sockaddr *)&to, sizeof(to)),
              (ssize_t)packet.size());
    close(sender);

    const aud_utime wait = {0, 100000};
    // Waits up to 20 passes of 100 ms for the announcement to become a session.
    for (int pass = 0; pass < 20 && db_browse_get_num_sessions(browse) == 0; pass++) {
        ASSERT_EQ(aud_event_loop_run_once(env->loop, &wait, nullptr), AUD_SUCCESS);
    }
    EXPECT_EQ(db_browse_get_num_sessions(browse), 1u);
    EXPECT_NE(db_browse_get_session(browse, 0), nullptr);

    // Stopping the browse drops the sessions it had collected.
    ASSERT_EQ(db_browse_stop(browse), AUD_SUCCESS);
    EXPECT_EQ(db_browse_get_num_sessions(browse), 0u);
    db_browse_delete(browse);
    aud_env_free(env);
    // Deleting the browse and the environment must leave no DNS-SD refs open.
    EXPECT_EQ(fake_dnssd::live_refs(), 0u);
}

}  // namespace
