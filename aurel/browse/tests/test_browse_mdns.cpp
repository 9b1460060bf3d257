// The mDNS browser against the fake DNS-SD library: browses and resolves
// with the daemon's exact arguments in both connection modes, the tree
// filling and emptying as adverts come and go, network learning, the
// resolve budget, time-outs with their reconfirmation, and start failures.

#include "mdns_fixture.h"

#include <arpa/inet.h>

using namespace mdns_test;
using fake_dnssd::Op;

namespace {

// Both device types, so start issues two browses, ARC first, then CMC.
const uint32_t kMediaConmon = DB_BROWSE_TYPE_MEDIA_DEVICE | DB_BROWSE_TYPE_CONMON_DEVICE;

// Each test of this group runs once per DNS-SD connection mode, as listed in the instantiation
// below.
class MdnsModes : public MdnsFixture, public ::testing::WithParamInterface<int> {};

TEST_P(MdnsModes, AdvertFillsAndLossEmptiesTheTree)
{
    start(kMediaConmon, GetParam());
    bool shared = GetParam() == DB_ADHOC_DNSSD_MODE_SHARED;
    auto browses = callsOf(Op::Browse);
    ASSERT_EQ(browses.size(), 2u);
    EXPECT_EQ(browses[0].regtype, "_netaudio-arc._udp.");
    EXPECT_EQ(browses[1].regtype, "_netaudio-cmc._udp.");
    for (const auto &call : browses) {
        EXPECT_EQ(call.domain, "local");
        EXPECT_EQ(call.interface_index, 0u);
        // In shared mode every browse carries the share flag and a shared ref; in per-browse mode
        // both are absent.
        EXPECT_EQ(call.flags, shared ? kDNSServiceFlagsShareConnection : 0u);
        EXPECT_EQ(call.shared != nullptr, shared);
    }

    // The advert comes in on kNet0, so exactly one resolve is started on that interface.
    advert(DB_INDEX_MEDIA_DEVICE, "amp-1");
    auto resolves = callsOf(Op::Resolve);
    ASSERT_EQ(resolves.size(), 1u);
    EXPECT_EQ(resolves[0].name, "amp-1");
    EXPECT_EQ(resolves[0].regtype, "_netaudio-arc._udp.");
    EXPECT_EQ(resolves[0].domain, "local");
    EXPECT_EQ(resolves[0].interface_index, kNet0);

    answer("amp-1", 4440, txt({"arcp_vers=2.1.0", "mf=vexa"}));
    db_browse_device *device = db_browse_tree_find_device(tree, "amp-1");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(db_browse_device_get_network_presence(device, 0), (uint32_t)DB_BROWSE_TYPE_MEDIA_DEVICE);
    // A finished resolve leaves the active count at once.
    EXPECT_EQ(db_adhoc_browse_get_active_resolves(browser), 0u);
    if (!shared) {
        // The resolve's own socket went with it.
        EXPECT_FALSE(fake_dnssd::is_live(resolves[0].ref));
    }

    // The last argument marks the advert as removed, which takes the device out of the tree.
    advert(DB_INDEX_MEDIA_DEVICE, "amp-1", kNet0, false);
    EXPECT_EQ(db_browse_tree_find_device(tree, "amp-1"), nullptr);
    // The fake library counted no wrong use of its API during adding, resolving and removal.
    EXPECT_EQ(fake_dnssd::misuse_count(), 0);
}

TEST_P(MdnsModes, StopReleasesEveryReference)
{
    start(kMediaConmon, GetParam());
    advert(DB_INDEX_MEDIA_DEVICE, "amp-1");
    advert(DB_INDEX_CONMON_DEVICE, "amp-1");
    EXPECT_EQ(db_adhoc_browse_get_active_resolves(browser), 2u);
    ASSERT_EQ(db_adhoc_browse_stop(browser, 0), AUD_SUCCESS);
    // Two resolves were running, yet stop leaves no live reference in either mode.
    EXPECT_EQ(fake_dnssd::live_refs(), 0u);
    EXPECT_EQ(db_adhoc_browse_get_active_resolves(browser), 0u);
    // Started again, it browses as before.
    ASSERT_EQ(db_adhoc_browse_start_config(browser, &config, 0), AUD_SUCCESS);
    // Two new browses on top of the first two make four.
    EXPECT_EQ(callsOf(Op::Browse).size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(BothConnections, MdnsModes,
                         ::testing::Values(DB_ADHOC_DNSSD_MODE_SHARED, DB_ADHOC_DNSSD_MODE_PER_BROWSE));

// No mode is given here, and failing the shared connection alone fails the start.
TEST_F(MdnsFixture, SharedConnectionRefusedFailsTheStart)
{
    make(kMediaConmon);
    fake_dnssd::fail_next(Op::CreateConnection, kDNSServiceErr_Unsupported);
    EXPECT_EQ(db_adhoc_browse_start_config(browser, &config, 0), AUD_ERR_DNSSDFAIL);
    // The failed start leaves the browser idle and holding no references.
    EXPECT_EQ(db_adhoc_browse_get_state(browser), DB_ADHOC_STATE_IDLE);
    EXPECT_EQ(fake_dnssd::live_refs(), 0u);
}

TEST_F(MdnsFixture, RefusedBrowseStopsTheBrowser)
{
    make(kMediaConmon, DB_ADHOC_DNSSD_MODE_PER_BROWSE);
    fake_dnssd::fail_next(Op::Browse, kDNSServiceErr_BadParam);
    EXPECT_EQ(db_adhoc_browse_start_config(browser, &config, 0), AUD_ERR_DNSSDFAIL);
    EXPECT_EQ(db_adhoc_browse_get_state(browser), DB_ADHOC_STATE_IDLE);
    EXPECT_EQ(fake_dnssd::live_refs(), 0u);
}

TEST_F(MdnsFixture, NetworkLearnsTheFirstAdvertsInterface)
{
    // Interface 0 leaves network 0 to be learned from the first advert.
    config.interface_index[0] = 0;
    config.accept_localhost = 0;
    start(DB_BROWSE_TYPE_MEDIA_DEVICE);
    advert(DB_INDEX_MEDIA_DEVICE, "amp-1", kNet1);
    EXPECT_EQ(db_adhoc_browse_get_interface_index(browser, 0), kNet1);
    // This advert is on an interface that is not the learned network's, so it starts no resolve:
    // still only one.
    advert(DB_INDEX_MEDIA_DEVICE, "amp-2", kOther);
    auto resolves = callsOf(Op::Resolve);
    ASSERT_EQ(resolves.size(), 1u);
    EXPECT_EQ(resolves[0].interface_index, kNet1);
    // A reply on another interface than its network's leaves it waiting.
    answer("amp-1", 4440, txt({"arcp_vers=2.1.0"}), kOther);
    EXPECT_EQ(db_browse_tree_get_num_devices(tree), 0u);
    EXPECT_EQ(db_adhoc_browse_get_active_resolves(browser), 1u);
}

TEST_F(MdnsFixture, InstanceNameLimitsPerType)
{
    // The cases give, per type, the longest instance name that is resolved and the first that is
    // not; an empty name is refused too.
    start(DB_BROWSE_TYPE_MEDIA_DEVICE | DB_BROWSE_TYPE_MEDIA_CHANNEL);
    struct Case {
        unsigned row;
        size_t length;
        bool resolved;
    } cases[] = {
        {DB_INDEX_MEDIA_DEVICE, 31, true},  {DB_INDEX_MEDIA_DEVICE, 32, false},
        {DB_INDEX_MEDIA_CHANNEL, 63, true}, {DB_INDEX_MEDIA_CHANNEL, 64, false},
        {DB_INDEX_MEDIA_DEVICE, 0, false},
    };
    for (const Case &c : cases) {
        size_t before = callsOf(Op::Resolve).size();
        std::string name(c.length, 'n');
        if (c.row == DB_INDEX_MEDIA_CHANNEL && c.length > 4) {
            name.replace(1, 1, "@");
        }
        advert(c.row, name);
        EXPECT_EQ(callsOf(Op::Resolve).size(), before + (c.resolved ? 1 : 0)) << c.row << "/" << c.length;
    }
}

// At most 16 resolves run at once; the rest wait in a queue.
TEST_F(MdnsFixture, SixteenResolvesAtOnceTheSeventeenthWaits)
{
    start(DB_BROWSE_TYPE_MEDIA_DEVICE);
    for (int i = 0; i < 17; ++i) {
        advert(DB_INDEX_MEDIA_DEVICE, "amp-" + std::to_string(i));
    }
    EXPECT_EQ(callsOf(Op::Resolve).size(), 16u);
    EXPECT_EQ(db_adhoc_browse_get_active_resolves(browser), 16u);
    EXPECT_EQ(db_adhoc_browse_get_queued_resolves(browser), 1u);

    // Answering one resolve frees its slot, and the queued name is started next, so the 17th call
    // is for amp-16.
    answer("amp-3", 4440, txt({"arcp_vers=2.1.0"}));
    auto resolves = callsOf(Op::Resolve);
    ASSERT_EQ(resolves.size(), 17u);
    EXPECT_EQ(resolves.back().name, "amp-16");
    EXPECT_EQ(db_adhoc_browse_get_queued_resolves(browser), 0u);
}

TEST_F(MdnsFixture, SocketBudgetSetsTheResolveLimit)
{
    make(kMediaConmon, DB_ADHOC_DNSSD_MODE_PER_BROWSE);
    // A budget of 2 is refused; with 5, the minimum reported is 3.
    EXPECT_EQ(db_adhoc_browse_set_socket_budget(browser, 2), AUD_ERR_INVALIDPARAMETER);
    ASSERT_EQ(db_adhoc_browse_set_socket_budget(browser, 5), AUD_SUCCESS);
    EXPECT_EQ(db_adhoc_browse_get_max_sockets(browser), 5u);
    EXPECT_EQ(db_adhoc_browse_get_min_sockets(browser), 3u);
    ASSERT_EQ(db_adhoc_browse_start_config(browser, &config, 0), AUD_SUCCESS);
    for (int i = 0; i < 5; ++i) {
        advert(DB_INDEX_MEDIA_DEVICE, "amp-" + std::to_string(i));
    }
    // With a budget of 5, only three of the five adverts get a running resolve.
    EXPECT_EQ(db_adhoc_browse_get_active_resolves(browser), 3u);
    // A different budget waits for the browser to stop; the same is fine.
    EXPECT_EQ(db_adhoc_browse_set_socket_budget(browser, 6), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(db_adhoc_browse_set_socket_budget(browser, 5), AUD_SUCCESS);
}

TEST_F(MdnsFixture, TimedOutResolveIsDroppedAndReconfirmedOnItsNetwork)
{
    start(DB_BROWSE_TYPE_CONMON_DEVICE);
    advert(DB_INDEX_CONMON_DEVICE, "amp 1.a");
    ASSERT_EQ(db_adhoc_browse_get_active_resolves(browser), 1u);

    // The clock starts at 1000000 seconds; after 29 seconds the resolve is still active and next
    // is due at 1000030, 30 seconds after the start.
    aud_utime next = {0, 0};
    clock.secs += 29;
    ASSERT_EQ(db_adhoc_browse_process_fdset(browser, nullptr, &next), AUD_SUCCESS);
    EXPECT_EQ(db_adhoc_browse_get_active_resolves(browser), 1u);
    EXPECT_EQ(next.secs, 1000030);
    EXPECT_TRUE(callsOf(Op::ReconfirmRecord).empty());

    clock.secs += 1;
    // At 30 seconds the resolve is dropped and one reconfirmation is sent for its PTR record on
    // kNet0.
    ASSERT_EQ(db_adhoc_browse_process_fdset(browser, nullptr, nullptr), AUD_SUCCESS);
    EXPECT_EQ(db_adhoc_browse_get_active_resolves(browser), 0u);
    auto reconfirms = callsOf(Op::ReconfirmRecord);
    ASSERT_EQ(reconfirms.size(), 1u);
    EXPECT_EQ(reconfirms[0].flags, 0u);
    EXPECT_EQ(reconfirms[0].interface_index, kNet0);
    // The dot inside the instance name is escaped as "\." before the service type and local domain
    // are appended.
    EXPECT_EQ(reconfirms[0].name, "amp 1\\.a._netaudio-cmc._udp.local.");
    EXPECT_EQ(reconfirms[0].rrtype, kDNSServiceType_PTR);
    EXPECT_EQ(reconfirms[0].rrclass, kDNSServiceClass_IN);
    EXPECT_TRUE(reconfirms[0].rdata.empty());
    EXPECT_EQ(fake_dnssd::live_refs(), 2u);  // the connection and the browse
}

TEST_F(MdnsFixture, LostAdvertDropsOnlyItsOwnTypesResolve)
{
    start(kMediaConmon);
    advert(DB_INDEX_MEDIA_DEVICE, "amp-1");
    advert(DB_INDEX_CONMON_DEVICE, "amp-1");
    ASSERT_EQ(db_adhoc_browse_get_active_resolves(browser), 2u);
    // Only the CMC advert is withdrawn.
    advert(DB_INDEX_CONMON_DEVICE, "amp-1", kNet0, false);
    // The media advert is still there and still needs its answer.
    EXPECT_EQ(db_adhoc_browse_is_resolving(browser, "amp-1", DB_BROWSE_TYPES_DEVICES),
              (uint32_t)DB_BROWSE_TYPE_MEDIA_DEVICE);
    answer("amp-1", 4440, txt({"arcp_vers=2.1.0"}));
    ASSERT_NE(db_browse_tree_find_device(tree, "amp-1"), nullptr);
}

TEST_F(MdnsFixture, ResolveErrorIsReportedByThePass)
{
    start(DB_BROWSE_TYPE_MEDIA_DEVICE);
    advert(DB_INDEX_MEDIA_DEVICE, "amp-1");
    DNSServiceRef ref = resolveRef("amp-1");
    ASSERT_NE(ref, nullptr);
    // A resolve reply carrying an error code.
    fake_dnssd::push_resolve_reply(ref, 0, kNet0, kDNSServiceErr_Unknown, "amp-1", "", 0, {});
    db_fdset ready;
    db_fdset_zero(&ready);
    ASSERT_EQ(db_adhoc_browse_get_fdsets(browser, &ready), AUD_ERR_NOTSUPPORTED);  // the loop drives it
    // The shared descriptor is marked ready, so the pass reads the error reply; it returns
    // AUD_ERR_DNSSDFAIL and the failed resolve is dropped.
    db_fdset_add(&ready, browser->shared_fd);
    EXPECT_EQ(db_adhoc_browse_process_fdset(browser, &ready, nullptr), AUD_ERR_DNSSDFAIL);
    EXPECT_EQ(db_adhoc_browse_get_active_resolves(browser), 0u);
}

TEST_F(MdnsFixture, StartDelayWaitsForItsTimer)
{
    make(DB_BROWSE_TYPE_MEDIA_DEVICE);
    // A start delay of 5 seconds defers the browses to a loop timer.
    ASSERT_EQ(db_adhoc_browse_start_config(browser, &config, 5), AUD_SUCCESS);
    EXPECT_EQ(db_adhoc_browse_get_state(browser), DB_ADHOC_STATE_START_DELAY);
    EXPECT_TRUE(callsOf(Op::Browse).empty());
    aud_utime now;
    aud_utime_now(&now);
    aud_utime early = aud_utime_add(now, {4, 0});
    // At 4 seconds the timer is not due and no browse has been made.
    ASSERT_EQ(aud_event_loop_fire_due(env->loop, &early), AUD_SUCCESS);
    EXPECT_EQ(db_adhoc_browse_get_state(browser), DB_ADHOC_STATE_START_DELAY);
    aud_utime due = aud_utime_add(now, {6, 0});
    // At 6 seconds the timer has fired and the single browse is issued.
    ASSERT_EQ(aud_event_loop_fire_due(env->loop, &due), AUD_SUCCESS);
    EXPECT_EQ(db_adhoc_browse_get_state(browser), DB_ADHOC_STATE_BROWSING);
    EXPECT_EQ(callsOf(Op::Browse).size(), 1u);
    // Continuing a start that has already finished is refused.
    EXPECT_EQ(db_adhoc_browse_start_continue(browser), AUD_ERR_INVALIDSTATE);
}

TEST_F(MdnsFixture, SubtypeFilterJoinsTheServiceType)
{
    make(DB_BROWSE_TYPE_CONMON_DEVICE);
    // An 18-character subtype is too long and is refused as truncated.
    EXPECT_EQ(db_adhoc_browse_set_subtype(browser, "123456789012345678"), AUD_ERR_TRUNCATED);
    aurel_id64 id = {{'a', 'm', 'p'}};
    ASSERT_EQ(db_adhoc_browse_set_subtype_id(browser, &id), AUD_SUCCESS);
    ASSERT_EQ(db_adhoc_browse_start_config(browser, &config, 0), AUD_SUCCESS);
    // The subtype is joined to the service type after a comma.
    EXPECT_EQ(callsOf(Op::Browse).at(0).regtype, "_netaudio-cmc._udp.,amp");
}

// Descriptors past the select() set are refused instead of written past
// the set's end.
TEST(BrowseFdset, DescriptorsOutsideTheSetAreRefused)
{
    struct Case {
        int fd;
        bool fits;
    } cases[] = {{-1, false}, {0, true}, {1023, true}, {1024, false}, {4096, false}};
    for (const Case &c : cases) {
        db_fdset set;
        db_fdset_zero(&set);
        EXPECT_EQ(db_fdset_add(&set, c.fd) == 1, c.fits) << c.fd;
        EXPECT_EQ(db_fdset_is_set(&set, c.fd) == 1, c.fits) << c.fd;
        // Adding fd sets nfds to fd + 1, for example 1024 after adding 1023; a refused descriptor
        // leaves it at 0.
        EXPECT_EQ(set.nfds, c.fits ? c.fd + 1 : 0) << c.fd;
        // Clearing a descriptor that was never set, or cannot be, leaves it unset.
        db_fdset_clear(&set, c.fd);
        EXPECT_EQ(db_fdset_is_set(&set, c.fd), 0);
    }
}

}  // namespace
