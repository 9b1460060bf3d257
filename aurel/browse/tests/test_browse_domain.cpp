// The browse object in a managed domain, against the stand-in proxy and
// DDM: the domain manager's device and SDP lookups and the tree they fill,
// a SAP listener that cannot run without costing the DDM browsers, and the
// order of callbacks when the domain changes.

#include "../../core/tests/dapi_fixture.h"

#include "browse.h"
#include "browse_internal.h"
#include "browse_mdns_internal.h"
#include "browse_model.h"
#include "fake_dnssd.h"
#include "txt_record.h"

using namespace dapi_test;

namespace {

// An AES67 session as a domain manager hands it over.
const char kSessionText[] =
    "v=0\r\n"
    "o=- 1423986 1423994 IN IP4 169.254.98.63\r\n"
    "s=AOIP44-serial-1614 : 2\r\n"
    "c=IN IP4 239.65.125.63/32\r\n"
    "t=0 0\r\n"
    "a=clock-domain:PTPv2 0\r\n"
    "m=audio 5004 RTP/AVP 97\r\n"
    "c=IN IP4 239.65.125.63/32\r\n"
    "a=rtpmap:97 L24/48000/2\r\n"
    "a=sync-time:0\r\n"
    "a=framecount:48\r\n"
    "a=ptime:1\r\n"
    "a=mediaclk:direct=0\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-0E-10-C4:0\r\n"
    "a=recvonly\r\n";

// Builds a TXT record from the strings into a 512-byte buffer with txt_build_from_strings, then
// trims it to the returned length; a return of zero or less leaves an empty vector, which the
// tests use as a record with no TXT data.
std::vector<uint8_t> txtOf(std::initializer_list<const char *> strings)
{
    std::vector<const char *> list(strings);
    std::vector<uint8_t> out(512);
    int length = txt_build_from_strings(list.data(), list.size(), out.data(), out.size());
    out.resize(length > 0 ? (size_t)length : 0);
    return out;
}

class BrowseDomain : public DapiFixture {
protected:
    void SetUp() override
    {
        // The fake DNS-SD library is reset here and again at the end of TearDown, so each test
        // starts and ends with it cleared.
        fake_dnssd::reset();
        DapiFixture::SetUp();
        // The proxy stays silent on lookups by itself; any reply a test needs, such as the refused
        // SDP lookup, is sent explicitly.
        proxy->setLookupReply(vexa::test::LookupReply::Silent);
    }

    void TearDown() override
    {
        // The browse is deleted before the base fixture tears down, since it was made from the
        // fixture's dapi; nulling the pointer keeps a later delete from freeing it twice.
        db_browse_delete(browse);
        browse = nullptr;
        DapiFixture::TearDown();
        fake_dnssd::reset();
    }

    // A dapi whose device is enrolled in the studio domain with the DDM
    // connected, under policy.
    void enrol(uint32_t policy)
    {
        // The second value is the access policy; the domain event helper and sendPolicyUpdate take
        // the same pair in this order.
        proxy->setPolicy(policy, 0x1fffffff);
        // The enrolled update is handed over as soon as the proxy connects, so the dapi joins the
        // studio domain with the DDM connected without a separate send.
        proxy->setUpdateOnConnect(enrolledUpdate());
        ASSERT_EQ(create(), AUD_SUCCESS);
        ASSERT_TRUE(waitConnected());
        // Letting the enrolment traffic settle first means the browse made afterwards does not log
        // phases from the enrolment itself.
        settle();
    }

    // Callbacks and context must be set before start, because start can already fire callbacks;
    // the context is how the static callbacks find this fixture.
    void make(uint32_t types)
    {
        ASSERT_EQ(db_browse_new_dapi(d, types, &browse), AUD_SUCCESS);
        db_browse_set_node_changed_callback(browse, &BrowseDomain::onNode);
        db_browse_set_domain_change_callback(browse, &BrowseDomain::onDomainChange);
        db_browse_set_restarted_callback(browse, &BrowseDomain::onRestarted);
        db_browse_set_context(browse, this);
    }

    // The browse's dapi component id, used as the destination address of every packet the proxy
    // sends into the browse.
    uint16_t componentId() const { return dapi_component_get_id(browse->component); }

    // Builds a request addressed from 0 to the browse component with the given opcode and request
    // id, and lets body fill the payload; the && chain stops at the first failing step and
    // sendPacket gets false.
    bool sendToBrowse(const std::function<bool(ddp_message_writer &)> &body, uint16_t opcode, uint16_t requestId)
    {
        uint16_t destination = componentId();
        return proxy->sendPacket([&](ddp_packet &p) {
            ddp_message_writer writer;
            return ddp_packet_init_with_addresses(&p, p.buffer, p.capacity, 0) == AUD_SUCCESS &&
                   ddp_packet_add_addresses(&p, 0, destination, 0, 2) == AUD_SUCCESS &&
                   ddp_message_init_request(&p, &writer, opcode, requestId) == AUD_SUCCESS && body(writer);
        });
    }

    // Counts responses the browse sent back for this opcode and request id; a count of one shows
    // the browse has handled that request.
    size_t answers(uint16_t opcode, uint16_t requestId) const
    {
        return proxy->count([&](const ProxyPacket &p) {
            return p.kind == DDP_PACKET_KIND_RESPONSE && p.opcode == opcode && p.requestId == requestId;
        });
    }

    // Sends one device record under the browse's current lookup id, then waits for exactly one
    // answer to requestId, so the tree already reflects the record when this returns.
    void deviceUpdate(const ddm_device_record &record, uint16_t requestId)
    {
        // The id is read afresh on each call, so updates always target the lookup that is open at
        // that moment.
        uint32_t lookup = db_domain_browse_get_lookup_id(browse->domain_browse);
        ASSERT_TRUE(sendToBrowse(
            [&](ddp_message_writer &writer) {
                return ddm_msg_add_device_lookup_update_body(&writer, kStudioId.data(), lookup, false) ==
                           AUD_SUCCESS &&
                       ddm_msg_add_device_record(&writer, &record) == AUD_SUCCESS;
            },
            k_ddm_opcode_device_lookup_update, requestId));
        ASSERT_TRUE(pump([&] { return answers(k_ddm_opcode_device_lookup_update, requestId) == 1; }));
    }

    // Same as deviceUpdate for one SDP record; the tests pass a null text to take a named session
    // away.
    void sdpUpdate(const char *name, const char *text, uint16_t requestId)
    {
        uint32_t lookup = db_domain_sdp_browse_get_lookup_id(browse->domain_sdp_browse);
        ASSERT_TRUE(sendToBrowse(
            [&](ddp_message_writer &writer) {
                return ddm_msg_add_sdp_lookup_update_body(&writer, kStudioId.data(), lookup, false) == AUD_SUCCESS &&
                       ddm_msg_add_sdp_record(&writer, name, text) == AUD_SUCCESS;
            },
            k_ddm_opcode_sdp_lookup_update, requestId));
        ASSERT_TRUE(pump([&] { return answers(k_ddm_opcode_sdp_lookup_update, requestId) == 1; }));
    }

    // Feeds a component event straight into db_browse__on_event, bypassing the proxy, so a test
    // can pick a domain id and policies the proxy would not send.
    void event(uint32_t type, const DomainId &id, uint32_t policy, uint32_t access)
    {
        dapi_component_event e{};
        e.type = type;
        std::memcpy(e.domain_id, id.data(), id.size());
        e.domain_policy = policy;
        e.access_policy = access;
        db_browse__on_event(browse->component, &e);
    }

    // Recovers the fixture from the context stored by make.
    static BrowseDomain *self(db_browse *b) { return static_cast<BrowseDomain *>(db_browse_get_context(b)); }

    // Only device removals are logged; other node events are ignored so that log stays comparable
    // line by line.
    static void onNode(db_browse *owner, const db_browse_node_event *node, int event)
    {
        if (event == DB_BROWSE_NODE_REMOVED && node->kind == DB_BROWSE_NODE_DEVICE) {
            self(owner)->log.push_back(std::string("removed ") + db_browse_node_get_name(node));
        }
    }

    // The phase number is logged as given; the tests expect phase 0 before the sources are stopped
    // and phase 1 after they are made again.
    static void onDomainChange(const db_browse_domain_change *change)
    {
        self(db_browse_domain_change_get_browse(change))
            ->log.push_back("phase " + std::to_string(db_browse_domain_change_get_phase(change)));
    }

    static void onRestarted(db_browse *b) { self(b)->log.push_back("restarted"); }

    db_browse *browse = nullptr;
    // Callback entries in arrival order, compared whole by the domain-change tests.
    std::vector<std::string> log;
};

// A SAP listener that cannot open is reported, and the domain manager's
// browsers are started all the same.
TEST_F(BrowseDomain, FailedSapListenerIsReportedAndDdmBrowsersStillRun)
{
    // The mask enables every policy, so start tries the SAP listener and both DDM browsers.
    ASSERT_NO_FATAL_FAILURE(enrol(DB_BROWSE_POLICY_MASK));
    ASSERT_NO_FATAL_FAILURE(make(DB_BROWSE_TYPES_DEVICES | DB_BROWSE_TYPES_SESSIONS));
    // The SAP listener's failure comes back as AUD_ERR_INVALIDPARAMETER, yet nothing is undone:
    // the SAP browse object stays and both domain lookups are open.
    EXPECT_EQ(db_browse_start(browse), AUD_ERR_INVALIDPARAMETER);
    ASSERT_NE(browse->sap_browse, nullptr);
    ASSERT_NE(browse->domain_browse, nullptr);
    ASSERT_NE(browse->domain_sdp_browse, nullptr);
    EXPECT_EQ(db_domain_browse_get_state(browse->domain_browse), DB_DOMAIN_BROWSE_LOOKUP_OPEN);
    EXPECT_EQ(db_domain_sdp_browse_get_state(browse->domain_sdp_browse), DB_DOMAIN_BROWSE_LOOKUP_OPEN);
    // Each lookup is requested once, not retried, in spite of the failed start.
    ASSERT_TRUE(pump([&] {
        return proxy->countOpcode(k_ddm_opcode_device_lookup, DDP_PACKET_KIND_REQUEST) == 1 &&
               proxy->countOpcode(k_ddm_opcode_sdp_lookup, DDP_PACKET_KIND_REQUEST) == 1;
    }));
    // The next stop ends what the failed start left running.
    ASSERT_EQ(db_browse_stop(browse), AUD_SUCCESS);
    EXPECT_EQ(db_domain_browse_get_state(browse->domain_browse), DB_DOMAIN_BROWSE_STOPPED);
    // Stopping the device browser also cancels its lookup with the DDM.
    EXPECT_TRUE(pump([&] { return proxy->countOpcode(k_ddm_opcode_device_lookup_cancel, DDP_PACKET_KIND_REQUEST) == 1; }));
}

TEST_F(BrowseDomain, DeviceUpdatesFillAndEmptyNetworkZero)
{
    // With only the DDM device policy there is no ad hoc source, which the null adhoc_browse below
    // confirms.
    ASSERT_NO_FATAL_FAILURE(enrol(DB_BROWSE_POLICY_DDM_DEVICES));
    ASSERT_NO_FATAL_FAILURE(make(DB_BROWSE_TYPE_MEDIA_DEVICE | DB_BROWSE_TYPE_CONMON_DEVICE));
    ASSERT_EQ(db_browse_start(browse), AUD_SUCCESS);
    ASSERT_EQ(browse->adhoc_browse, nullptr);
    ASSERT_EQ(db_domain_browse_get_state(browse->domain_browse), DB_DOMAIN_BROWSE_LOOKUP_OPEN);

    std::vector<uint8_t> arc = txtOf({"arcp_vers=2.1.0", "mf=vexa"});
    std::vector<uint8_t> cmc = txtOf({"id=0011223344556677", "process=1"});
    ddm_device_record record{};
    std::strncpy(record.name, "amp", sizeof(record.name) - 1);
    std::strncpy(record.second_name, "amp-host", sizeof(record.second_name) - 1);
    record.details_present = true;
    // Given in host order; the tree hands the address back in network order, as the htonl
    // comparison below shows.
    record.ipv4_address = 0xa9fe0102;
    record.port = 8700;
    // Both service bits are set, so the device should be present on network 0 as both a media and
    // a conmon device.
    record.services = DDM_SERVICE_ARC | DDM_SERVICE_CMC;
    record.arc = {k_ddm_service_arc, arc.data(), (uint16_t)arc.size(), 0};
    record.cmc = {k_ddm_service_cmc, cmc.data(), (uint16_t)cmc.size(), 0};
    ASSERT_NO_FATAL_FAILURE(deviceUpdate(record, 0x100));
    db_browse_tree *tree = db_browse_get_tree(browse);
    db_browse_device *device = db_browse_tree_find_device(tree, "amp");
    ASSERT_NE(device, nullptr);
    // Presence is a bit set of browse types per network; network 0 is the one the domain records
    // fill.
    EXPECT_EQ(db_browse_device_get_network_presence(device, 0),
              (uint32_t)(DB_BROWSE_TYPE_MEDIA_DEVICE | DB_BROWSE_TYPE_CONMON_DEVICE));
    EXPECT_STREQ(db_browse_device_get_host(device), "amp-host");
    EXPECT_EQ(db_browse_device_get_address(device).address, htonl(0xa9fe0102));
    EXPECT_EQ(db_browse_device_get_address(device).port, 8700);

    // The conmon entry without TXT data takes only the conmon data away.
    record.cmc = {k_ddm_service_cmc, nullptr, 0, 0};
    ASSERT_NO_FATAL_FAILURE(deviceUpdate(record, 0x101));
    device = db_browse_tree_find_device(tree, "amp");
    ASSERT_NE(device, nullptr);
    // Only the media bit remains because the ARC entry still carries its TXT data.
    EXPECT_EQ(db_browse_device_get_network_presence(device, 0), (uint32_t)DB_BROWSE_TYPE_MEDIA_DEVICE);

    // Neither details nor services: the device is gone from network 0.
    ddm_device_record gone{};
    std::strncpy(gone.name, "amp", sizeof(gone.name) - 1);
    ASSERT_NO_FATAL_FAILURE(deviceUpdate(gone, 0x102));
    EXPECT_EQ(db_browse_tree_find_device(tree, "amp"), nullptr);
}

TEST_F(BrowseDomain, SdpUpdatesAddAndRemoveSessions)
{
    ASSERT_NO_FATAL_FAILURE(enrol(DB_BROWSE_POLICY_DDM_SDP));
    ASSERT_NO_FATAL_FAILURE(make(DB_BROWSE_TYPE_SDP_SESSION));
    ASSERT_EQ(db_browse_start(browse), AUD_SUCCESS);
    ASSERT_NE(browse->domain_sdp_browse, nullptr);
    ASSERT_EQ(db_domain_sdp_browse_get_state(browse->domain_sdp_browse), DB_DOMAIN_BROWSE_LOOKUP_OPEN);

    // A session arrives under its record name with the session text as sent by the domain manager.
    ASSERT_NO_FATAL_FAILURE(sdpUpdate("stage-box", kSessionText, 0x200));
    EXPECT_EQ(db_browse_get_num_sessions_any(browse), 1u);
    // Sessions of a managed domain are not offered as ad hoc ones.
    EXPECT_EQ(db_browse_get_num_sessions(browse), 0u);
    // Text that is not a session is still answered, but adds no session: the count stays at 1.
    ASSERT_NO_FATAL_FAILURE(sdpUpdate("broken", "not a session", 0x201));
    EXPECT_EQ(db_browse_get_num_sessions_any(browse), 1u);
    // A null text for a known name removes that session.
    ASSERT_NO_FATAL_FAILURE(sdpUpdate("stage-box", nullptr, 0x202));
    EXPECT_EQ(db_browse_get_num_sessions_any(browse), 0u);
}

TEST_F(BrowseDomain, RefusedSdpLookupClosesAndUnknownRequestsAreAnswered)
{
    ASSERT_NO_FATAL_FAILURE(enrol(DB_BROWSE_POLICY_DDM_SDP));
    ASSERT_NO_FATAL_FAILURE(make(DB_BROWSE_TYPE_SDP_SESSION));
    ASSERT_EQ(db_browse_start(browse), AUD_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(sdpUpdate("stage-box", kSessionText, 0x300));
    ASSERT_EQ(db_browse_get_num_sessions_any(browse), 1u);
    ASSERT_TRUE(pump([&] { return proxy->countOpcode(k_ddm_opcode_sdp_lookup, DDP_PACKET_KIND_REQUEST) == 1; }));
    // The lookup's request id is needed so the refusal below can be sent as the response to that
    // very request.
    auto requests = proxy->received([](const ProxyPacket &p) {
        return p.kind == DDP_PACKET_KIND_REQUEST && p.opcode == k_ddm_opcode_sdp_lookup;
    });
    ASSERT_EQ(requests.size(), 1u);
    uint16_t requestId = requests[0].requestId;

    // A request the client does not know is answered as unsupported.
    ASSERT_TRUE(sendToBrowse([](ddp_message_writer &) { return true; }, k_ddm_opcode_device_lookup_update, 0x301));
    ASSERT_TRUE(pump([&] { return answers(k_ddm_opcode_device_lookup_update, 0x301) == 1; }));

    // The DDM refuses the lookup: it closes and its sessions go.
    uint16_t destination = componentId();
    // Built as a response to the lookup's own request id, not as a new request.
    ASSERT_TRUE(proxy->sendPacket([&](ddp_packet &p) {
        ddp_message_writer writer;
        return ddp_packet_init_with_addresses(&p, p.buffer, p.capacity, 0) == AUD_SUCCESS &&
               ddp_packet_add_addresses(&p, 0, destination, 0, 2) == AUD_SUCCESS &&
               ddp_message_init_response_with_payload(&p, &writer, k_ddm_opcode_sdp_lookup, requestId, 3, 0) ==
                   AUD_SUCCESS;
    }));
    // A lookup id of 0 is how a closed lookup shows, as in the DDM connection test below.
    ASSERT_TRUE(pump([&] { return db_domain_sdp_browse_get_lookup_id(browse->domain_sdp_browse) == 0; }));
    EXPECT_EQ(db_browse_get_num_sessions_any(browse), 0u);
    // The browser stays with its lookup closed until the DDM comes back.
    EXPECT_EQ(db_domain_sdp_browse_get_state(browse->domain_sdp_browse), DB_DOMAIN_BROWSE_LOOKUP_OPEN);
}

TEST_F(BrowseDomain, DomainEventsRestartTheSourcesInOrder)
{
    // mDNS and DDM devices are both allowed, so start makes an ad hoc and a domain device source.
    ASSERT_NO_FATAL_FAILURE(enrol(DB_BROWSE_POLICY_MDNS | DB_BROWSE_POLICY_DDM_DEVICES));
    ASSERT_NO_FATAL_FAILURE(make(DB_BROWSE_TYPE_MEDIA_DEVICE));
    db_browse_config config;
    db_browse_config_init(&config);
    // Network 0 is pinned to interface 1007; the browse and resolve replies below use the same
    // index, so the answer is accepted for that network.
    config.interface_index[0] = 1007;
    ASSERT_EQ(db_browse_start_config(browse, &config), AUD_SUCCESS);
    ASSERT_NE(browse->adhoc_browse, nullptr);
    ASSERT_NE(browse->domain_browse, nullptr);

    // A device learned through mDNS.
    fake_dnssd::push_browse_reply(browse->adhoc_browse->browse_refs[0], kDNSServiceFlagsAdd, 1007, 0, "amp",
                                  "_netaudio-arc._udp.", "local.");
    pump([&] { return db_adhoc_browse_get_active_resolves(browse->adhoc_browse) == 1; });
    // The reply goes to the first active resolve, the one started by the advert above.
    fake_dnssd::push_resolve_reply(browse->adhoc_browse->active.head
                                       ? ((db_adhoc_resolve *)browse->adhoc_browse->active.head->owner)->ref
                                       : nullptr,
                                   0, 1007, 0, "amp._netaudio-arc._udp.local.", "amp.local.", htons(4440),
                                   txtOf({"arcp_vers=2.1.0"}));
    ASSERT_TRUE(pump([&] { return db_browse_tree_find_device(db_browse_get_tree(browse), "amp") != nullptr; }));

    // New policies of the same domain: the sources are stopped with
    // removal callbacks, made again and started.
    ASSERT_TRUE(proxy->sendPolicyUpdate(32, kStudioId, DB_BROWSE_POLICY_MDNS | 0x10, 0x1fffffff));
    // Waiting for four entries and then settling means any extra late entry would still make the
    // equality check below fail.
    ASSERT_TRUE(pump([&] { return log.size() >= 4; }));
    settle();
    // Removal callbacks fall between phase 0 and phase 1, and restarted comes last, after the new
    // sources exist.
    EXPECT_EQ(log, (std::vector<std::string>{"phase 0", "removed amp", "phase 1", "restarted"}));
    EXPECT_EQ(db_browse_is_running(browse), 1);
    EXPECT_NE(browse->adhoc_browse, nullptr);
    // The new domain policy drops the DDM device bit, so no domain device source is made again.
    EXPECT_EQ(browse->domain_browse, nullptr);

    // No access: nothing is browsed.
    log.clear();
    // Same domain and policy but access 0.
    ASSERT_TRUE(proxy->sendPolicyUpdate(32, kStudioId, DB_BROWSE_POLICY_MDNS | 0x10, 0));
    ASSERT_TRUE(pump([&] { return log.size() >= 3; }));
    settle();
    // No removal is logged here because the restarted ad hoc source had learned no devices yet.
    EXPECT_EQ(log, (std::vector<std::string>{"phase 0", "phase 1", "restarted"}));
    EXPECT_EQ(browse->adhoc_browse, nullptr);
    EXPECT_EQ(db_browse_tree_get_num_devices(db_browse_get_tree(browse)), 0u);

    // Pinned to the ad hoc domain: mDNS starts after the configured delay.
    log.clear();
    // The delay is set before the domain, so the source made by the restart begins in its
    // start-delay state.
    ASSERT_EQ(db_browse_set_start_delay(browse, 3), AUD_SUCCESS);
    // Pinning to the ad hoc domain id makes db_browse_get_adhoc report 1 and brings back an mDNS
    // source.
    ASSERT_EQ(db_browse_set_domain(browse, kAdhocId.data()), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return log.size() >= 3; }));
    EXPECT_EQ(log, (std::vector<std::string>{"phase 0", "phase 1", "restarted"}));
    EXPECT_EQ(db_browse_get_adhoc(browse), 1);
    ASSERT_NE(browse->adhoc_browse, nullptr);
    EXPECT_EQ(db_adhoc_browse_get_state(browse->adhoc_browse), DB_ADHOC_STATE_START_DELAY);
}

// A domain event whose id is new but whose cut policies equal the stored
// ones leaves the sources alone.
TEST_F(BrowseDomain, NewIdWithTheSamePoliciesChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(enrol(DB_BROWSE_POLICY_MDNS));
    ASSERT_NO_FATAL_FAILURE(make(DB_BROWSE_TYPE_MEDIA_DEVICE));
    ASSERT_EQ(db_browse_start(browse), AUD_SUCCESS);
    // The whole access value stored at the start differs from any cut one.
    browse->access_policy = 1;
    db_adhoc_browse *before = browse->adhoc_browse;
    DomainId other = kStudioId;
    // Only the last byte differs, which is enough to make the id new.
    other[15] = 0x77;
    event(DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_CHANGED, other, DB_BROWSE_POLICY_MDNS | 0x30, 0x1001);
    // No phase, removal or restart was logged, the ad hoc source is the same object, and the
    // stored domain id is still the studio one.
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(browse->adhoc_browse, before);
    EXPECT_EQ(toId(browse->domain_id), kStudioId);
}

// In a managed domain whose DDM is not reachable nothing is looked up; the
// DDM connection brings the domain's policies and the lookup opens.
TEST_F(BrowseDomain, DdmConnectionOpensTheDeviceLookup)
{
    // A copy of the enrolled update with the DDM marked as not connected.
    ProxyUpdate update = enrolledUpdate();
    update.ddmConnected = false;
    proxy->setPolicy(DB_BROWSE_POLICY_DDM_DEVICES, 0x1fffffff);
    proxy->setUpdateOnConnect(update);
    ASSERT_EQ(create(), AUD_SUCCESS);
    // The domain is joined without the DDM, so the test waits for the handler's domain id instead
    // of a connection.
    ASSERT_TRUE(pump([&] { return toId(aurel_domain_handler_get_current_domain_id(handler)) == kStudioId; }));
    settle();
    ASSERT_NO_FATAL_FAILURE(make(DB_BROWSE_TYPE_CONMON_DEVICE));
    ASSERT_EQ(db_browse_start(browse), AUD_SUCCESS);
    // While the DDM is unreachable no lookup is opened, so the lookup id stays 0.
    EXPECT_EQ(db_domain_browse_get_lookup_id(browse->domain_browse), 0u);

    // The plain enrolled update has the DDM connected, which opens the lookup with one request.
    ASSERT_TRUE(proxy->sendUpdate(enrolledUpdate()));
    ASSERT_TRUE(pump([&] { return proxy->countOpcode(k_ddm_opcode_device_lookup, DDP_PACKET_KIND_REQUEST) == 1; }));
    ASSERT_NE(browse->domain_browse, nullptr);
    EXPECT_EQ(db_domain_browse_get_state(browse->domain_browse), DB_DOMAIN_BROWSE_LOOKUP_OPEN);

    // The DDM goes away again: the lookup is given up.
    ASSERT_TRUE(proxy->sendUpdate(update));
    // Sending the disconnected update again takes the lookup id back to 0.
    EXPECT_TRUE(pump([&] { return db_domain_browse_get_lookup_id(browse->domain_browse) == 0; }));
}

}  // namespace
