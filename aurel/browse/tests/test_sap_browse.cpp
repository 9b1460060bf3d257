// SAP listener: announcements into the tree under their key text, the
// re-announcement, deletion and version rules, expiry one lifetime after the
// first announcement (on an injected clock), the list kept in step with the
// tree when the domain manager's session of the same origin takes over, and
// the socket on UDP 9875 in a private network namespace.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sys/resource.h>
#include <unistd.h>
#include <string.h>

#include <string>
#include <vector>

#include "../../core/tests/private_netns.h"
#include "aud_env.h"
#include "aud_socket.h"
#include "sap_browse.h"
#include "sap_packet.h"
#include "sap_test_packets.h"

namespace {

using sap_test::Packet;

// Counts calls to the tree-changed callback. It is a global because the callback is a plain
// function pointer with no context argument. SetUp resets it, and some tests reset it again so
// they can count changes from one point on.
int g_tree_changes;

void count_tree_change(struct db_browse *)
{
    g_tree_changes++;
}

// Clock injected into the listener so that expiry can be driven by hand. Time moves only through
// advance(), and it starts at a fixed second, so expected deadlines can be written as
// clock.now.secs plus an offset.
struct FakeClock {
    aud_utime now = {100000, 0};

    // The context is the FakeClock that was registered with db_sap_browse_set_clock. The read
    // returns whatever time the test last set and never fails.
    static aud_error read(void *context, aud_utime *now)
    {
        *now = static_cast<FakeClock *>(context)->now;
        return AUD_SUCCESS;
    }
};

class SapListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_tree_changes = 0;
        // The environment, tree and listener are created in that order because the listener needs
        // both the environment and the tree. The clock is installed before any packet is handled,
        // so every arrival time in the fixture tests is fake time.
        ASSERT_EQ(aud_env_new_private(AUD_ENV_OPTION_LOG, &env), AUD_SUCCESS);
        // Zeroes every config field that is not set here. Only num_networks is given a value, and
        // it is 1.
        memset(&config, 0, sizeof config);
        config.num_networks = 1;
        tree = db_browse_tree_new(&config, DB_BROWSE_TYPES_SESSIONS);
        ASSERT_NE(tree, nullptr);
        db_browse_tree_set_tree_changed_callback(tree, count_tree_change);
        ASSERT_EQ(db_sap_browse_new(env, tree, &listener), AUD_SUCCESS);
        db_sap_browse_set_clock(listener, FakeClock::read, &clock);
    }

    void TearDown() override
    {
        // The listener is deleted before the tree. Deleting a listener removes its sessions from
        // the tree (the event-loop test checks this), so the tree must still exist at that point.
        db_sap_browse_delete(listener);
        db_browse_tree_delete(tree);
        aud_env_free(env);
    }

    aud_error handle(const Packet &packet)
    {
        // Feeds the packet's serialized bytes straight into the listener with no socket involved.
        // This keeps the rule tests independent of the network.
        std::vector<uint8_t> bytes = packet.bytes();
        return db_sap_browse_handle_packet(listener, bytes.data(), bytes.size());
    }

    // "key:version" of every tree session, in tree order.
    std::vector<std::string> tree_sessions()
    {
        std::vector<std::string> out;
        for (unsigned int i = 0; i < db_browse_tree_get_num_sessions(tree); i++) {
            const db_browse_session *item = db_browse_tree_get_session_item(tree, i);
            // A zero key yields no prefix. Because SAP sessions print without "dm:",
            // DB_BROWSE_SESSION_KEY_SAP must be zero. For example, hash 0x1234 at version 1 prints
            // as "1234:1", and the domain manager's "stage" at version 3 prints as "dm:stage:3".
            out.push_back(std::string(item->key ? "dm:" : "") + item->name + ":"
                          + std::to_string(item->sdp->session.origin_session_version));
        }
        return out;
    }

    void advance(int32_t seconds)
    {
        // Moves the fake clock by whole seconds; the sub-second part is left unchanged.
        clock.now.secs += seconds;
    }

    aud_env *env = NULL;
    db_browse_config config;
    db_browse_tree *tree = NULL;
    db_sap_browse *listener = NULL;
    FakeClock clock;
};

TEST_F(SapListenerTest, AnnouncementEntersTheTreeUnderItsKeyText)
{
    // One announcement makes exactly one tree change. The session's name is the hash written as
    // hex text, and it carries the SAP key.
    ASSERT_EQ(handle(sap_test::announce(0x1234, 7, 1)), AUD_SUCCESS);
    EXPECT_EQ(tree_sessions(), (std::vector<std::string>{"1234:1"}));
    EXPECT_EQ(db_sap_browse_get_num_sessions(listener), 1u);
    EXPECT_EQ(g_tree_changes, 1);
    const db_browse_session *item = db_browse_tree_get_session_item(tree, 0);
    EXPECT_EQ(item->key, (uint32_t)DB_BROWSE_SESSION_KEY_SAP);
    EXPECT_EQ(sdp_session_get_media_port(&item->sdp->session), 5004);
}

TEST_F(SapListenerTest, ReannouncementDoesNotRenewAndTheNextOneBringsItBack)
{
    ASSERT_EQ(handle(sap_test::announce(0x1234, 7, 1)), AUD_SUCCESS);
    aud_utime next = AUD_UTIME_ZERO;
    // The first expiry check reports the first arrival plus the lifetime.
    db_sap_browse_expire(listener, &next);
    EXPECT_EQ(next.secs, clock.now.secs + DB_SAP_SESSION_LIFETIME);

    // This lands one second before expiry. The identical re-announcement keeps the session in the
    // tree but does not move its deadline.
    advance(DB_SAP_SESSION_LIFETIME - 1);
    ASSERT_EQ(handle(sap_test::announce(0x1234, 7, 1)), AUD_SUCCESS);
    db_sap_browse_expire(listener, NULL);
    EXPECT_EQ(db_browse_tree_get_num_sessions(tree), 1u);
    // The timeout record is lowered to the first arrival's expiry, not
    // pushed past it by the re-announcement.
    next = AUD_UTIME_ZERO;
    // The deadline is still the first arrival plus the lifetime. From the current time of
    // first+L-1, that is clock.now.secs + 1.
    db_sap_browse_expire(listener, &next);
    EXPECT_EQ(next.secs, clock.now.secs + 1);

    // Reaching the deadline removes the session from both the tree and the listener's list, and
    // that counts as a single tree change.
    advance(1);
    g_tree_changes = 0;
    db_sap_browse_expire(listener, NULL);
    EXPECT_EQ(db_browse_tree_get_num_sessions(tree), 0u);
    EXPECT_EQ(db_sap_browse_get_num_sessions(listener), 0u);
    EXPECT_EQ(g_tree_changes, 1);

    // After expiry the same announcement is new again and re-enters under the same key text.
    ASSERT_EQ(handle(sap_test::announce(0x1234, 7, 1)), AUD_SUCCESS);
    EXPECT_EQ(tree_sessions(), (std::vector<std::string>{"1234:1"}));
}

TEST_F(SapListenerTest, DeletionRules)
{
    struct Case {
        const char *name;
        Packet deletion;
        bool removed;
    };
    const Case cases[] = {
        {"same hash", sap_test::deletion(0x1234, 7, 5), true},
        {"same hash, any version", sap_test::deletion(0x1234, 7, 1), true},
        {"other hash, same origin and version", sap_test::deletion(0x9999, 7, 5), true},
        {"other hash, same origin, newer version", sap_test::deletion(0x9999, 7, 6), true},
        {"other hash, same origin, older version", sap_test::deletion(0x9999, 7, 4), false},
        {"other hash, other origin address", sap_test::deletion(0x9999, 7, 5, "192.0.2.11"), false},
        {"other hash, other session id", sap_test::deletion(0x9999, 8, 5), false},
    };
    // Each case starts from an empty listener, achieved by stopping it, followed by one listed
    // session with hash 0x1234, origin 7 and version 5. The rules under test are these. A matching
    // hash deletes the session whatever the version. A different hash deletes it only if the
    // origin address and session id match and the version is at least the listed one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        db_sap_browse_stop(listener, 0);
        ASSERT_EQ(handle(sap_test::announce(0x1234, 7, 5)), AUD_SUCCESS);
        ASSERT_EQ(handle(c.deletion), AUD_SUCCESS);
        EXPECT_EQ(db_browse_tree_get_num_sessions(tree), c.removed ? 0u : 1u);
        EXPECT_EQ(db_sap_browse_get_num_sessions(listener), c.removed ? 0u : 1u);
    }
}

TEST_F(SapListenerTest, NewHashOfAListedOriginReplacesOnlyWithANewerVersion)
{
    // A listed origin with version 5 is announced under two other hashes. Version 5 is equal to
    // the listed one and version 4 is older, so both announcements are ignored.
    ASSERT_EQ(handle(sap_test::announce(0x1234, 7, 5)), AUD_SUCCESS);
    // Not newer: dropped.
    ASSERT_EQ(handle(sap_test::announce(0x2222, 7, 5)), AUD_SUCCESS);
    ASSERT_EQ(handle(sap_test::announce(0x3333, 7, 4)), AUD_SUCCESS);
    EXPECT_EQ(tree_sessions(), (std::vector<std::string>{"1234:5"}));
    // Newer: replaces and keeps the key text, so the tree session keeps its
    // name.
    ASSERT_EQ(handle(sap_test::announce(0x4444, 7, 6)), AUD_SUCCESS);
    EXPECT_EQ(tree_sessions(), (std::vector<std::string>{"1234:6"}));
    EXPECT_EQ(db_sap_browse_get_num_sessions(listener), 1u);
    // The entry now answers to the new hash.
    ASSERT_EQ(handle(sap_test::deletion(0x4444, 7, 6)), AUD_SUCCESS);
    EXPECT_TRUE(tree_sessions().empty());
}

TEST_F(SapListenerTest, KeyTextTakenOverByAnotherHashIsNotHandedOutTwice)
{
    // The trace runs as follows. Hash 1 lists origin 7 as "1". Hash 2 at the newer version 2
    // replaces it, and the session keeps the text "1". Hash 1 then arrives for origin 8, a
    // different stream, so it gets its own entry rather than reusing the text that is still in
    // use.
    ASSERT_EQ(handle(sap_test::announce(0x0001, 7, 1)), AUD_SUCCESS);
    ASSERT_EQ(handle(sap_test::announce(0x0002, 7, 2)), AUD_SUCCESS);
    // Hash 1 again, for another stream: "1" still names origin 7's session.
    ASSERT_EQ(handle(sap_test::announce(0x0001, 8, 1)), AUD_SUCCESS);
    ASSERT_EQ(db_browse_tree_get_num_sessions(tree), 2u);
    EXPECT_EQ(db_sap_browse_get_num_sessions(listener), 2u);
    // Deleting hash 2 removes origin 7's session and leaves only origin 8, which is then deleted
    // by hash 1 together with origin 8.
    ASSERT_EQ(handle(sap_test::deletion(0x0002, 7, 2)), AUD_SUCCESS);
    ASSERT_EQ(db_browse_tree_get_num_sessions(tree), 1u);
    EXPECT_EQ(db_browse_tree_get_session(tree, 0)->origin_session_id, 8u);
    ASSERT_EQ(handle(sap_test::deletion(0x0001, 8, 1)), AUD_SUCCESS);
    EXPECT_EQ(db_browse_tree_get_num_sessions(tree), 0u);
    EXPECT_EQ(db_sap_browse_get_num_sessions(listener), 0u);
}

TEST_F(SapListenerTest, ListFollowsTheTreeWhenTheDomainManagersSessionTakesOver)
{
    ASSERT_EQ(handle(sap_test::announce(0x1234, 7, 3)), AUD_SUCCESS);
    // The domain manager delivers the same stream at the same version: it
    // takes the SAP session's place.
    std::string text = sap_test::sdp_text(7, 3);
    // The parsed SDP object is handed to the tree, and the test never frees it afterwards.
    sdp_object *dm = NULL;
    ASSERT_EQ(sdp_object_new(text.data(), text.size(), &dm), AUD_SUCCESS);
    int changed = 0;
    // The domain manager adds the same origin at the same version 3. In the tree, its session
    // replaces the SAP session.
    ASSERT_EQ(db_browse_tree_add_session(tree, DB_BROWSE_SESSION_KEY_DDM, "stage", dm, &changed), AUD_SUCCESS);
    EXPECT_EQ(tree_sessions(), (std::vector<std::string>{"dm:stage:3"}));

    // SAP keeps announcing: the tree keeps the domain manager's session and
    // nothing of SAP's is listed (the offered object is not leaked).
    ASSERT_EQ(handle(sap_test::announce(0x1234, 7, 3)), AUD_SUCCESS);
    EXPECT_EQ(tree_sessions(), (std::vector<std::string>{"dm:stage:3"}));
    EXPECT_EQ(db_sap_browse_get_num_sessions(listener), 0u);

    // The domain manager's session goes: the next announcement is back in.
    ASSERT_EQ(db_browse_tree_remove_session(tree, DB_BROWSE_SESSION_KEY_DDM, "stage", &changed), AUD_SUCCESS);
    ASSERT_EQ(handle(sap_test::announce(0x1234, 7, 3)), AUD_SUCCESS);
    EXPECT_EQ(tree_sessions(), (std::vector<std::string>{"1234:3"}));
    EXPECT_EQ(db_sap_browse_get_num_sessions(listener), 1u);
}

TEST_F(SapListenerTest, ListedOriginReplacedBySapWhileTheDomainManagerHoldsANewerOne)
{
    // SAP lists origin 7 at version 1. The domain manager adds an unrelated origin 9, then origin
    // 7 at version 9, and the latter replaces the SAP session in the tree.
    ASSERT_EQ(handle(sap_test::announce(0x1111, 7, 1)), AUD_SUCCESS);
    std::string text = sap_test::sdp_text(9, 1);
    sdp_object *dm = NULL;
    ASSERT_EQ(sdp_object_new(text.data(), text.size(), &dm), AUD_SUCCESS);
    int changed = 0;
    ASSERT_EQ(db_browse_tree_add_session(tree, DB_BROWSE_SESSION_KEY_DDM, "other", dm, &changed), AUD_SUCCESS);
    std::string newer = sap_test::sdp_text(7, 9);
    ASSERT_EQ(sdp_object_new(newer.data(), newer.size(), &dm), AUD_SUCCESS);
    ASSERT_EQ(db_browse_tree_add_session(tree, DB_BROWSE_SESSION_KEY_DDM, "stage", dm, &changed), AUD_SUCCESS);
    EXPECT_EQ(tree_sessions(), (std::vector<std::string>{"dm:stage:9", "dm:other:1"}));
    // A newer SAP version than the listed one, but older than the domain
    // manager's: the tree keeps its session, and the list lets go of the
    // entry whose tree session is gone.
    ASSERT_EQ(handle(sap_test::announce(0x2222, 7, 2)), AUD_SUCCESS);
    EXPECT_EQ(tree_sessions(), (std::vector<std::string>{"dm:stage:9", "dm:other:1"}));
    EXPECT_EQ(db_sap_browse_get_num_sessions(listener), 0u);
}

TEST_F(SapListenerTest, DroppedPacketsChangeNothing)
{
    ASSERT_EQ(handle(sap_test::announce(0x1234, 7, 1)), AUD_SUCCESS);
    // Resetting here lets the final check prove that none of the dropped packets changed the tree.
    g_tree_changes = 0;
    Packet encrypted = sap_test::announce(0x5555, 8, 1);
    encrypted.flags |= 0x02;
    Packet bad_sdp = sap_test::announce(0x6666, 8, 1);
    // This SDP has no origin line, so it is refused as invalid data.
    bad_sdp.sdp = "v=0\r\ns=no origin\r\n";
    Packet bad_deletion = sap_test::deletion(0x7777, 7, 9);
    bad_deletion.sdp = "v=2\r\n";
    // The rejection of the packet named "encrypted" prints to stdout. The output is captured only
    // to keep it out of the test log.
    testing::internal::CaptureStdout();
    EXPECT_EQ(handle(encrypted), AUD_ERR_INVALIDDATA);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(handle(bad_sdp), AUD_ERR_INVALIDDATA);
    // A deletion whose SDP carries an unsupported version reports NOTSUPPORTED instead of
    // INVALIDDATA.
    EXPECT_EQ(handle(bad_deletion), AUD_ERR_NOTSUPPORTED);
    EXPECT_EQ(tree_sessions(), (std::vector<std::string>{"1234:1"}));
    EXPECT_EQ(db_sap_browse_get_num_sessions(listener), 1u);
    EXPECT_EQ(g_tree_changes, 0);
}

TEST_F(SapListenerTest, StopRemovesEverySessionThroughTheTree)
{
    // The counter is static because the lambda must capture nothing in order to convert to the
    // plain callback pointer.
    static int removed;
    removed = 0;
    db_browse_tree_set_node_changed_callback(tree, [](struct db_browse *, const db_browse_node_event *node, int event) {
        if (node->kind == DB_BROWSE_NODE_SESSION && event == DB_BROWSE_NODE_REMOVED) {
            removed++;
        }
    });
    ASSERT_EQ(handle(sap_test::announce(0x1, 1, 1)), AUD_SUCCESS);
    ASSERT_EQ(handle(sap_test::announce(0x2, 2, 1)), AUD_SUCCESS);
    // Stopping removes each listed session through the tree, firing one removal event per session,
    // and closes the socket.
    ASSERT_EQ(db_sap_browse_stop(listener, 0), AUD_SUCCESS);
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(db_browse_tree_get_num_sessions(tree), 0u);
    EXPECT_EQ(db_sap_browse_get_socket(listener), -1);
}

TEST_F(SapListenerTest, OpenRefusesBadArgumentsBeforeTouchingTheNetwork)
{
    // Each bad argument is refused with INVALIDPARAMETER: interface 0, a non-multicast group, an
    // unparseable address and a NULL address. No socket is left open.
    EXPECT_EQ(db_sap_browse_open(listener, 0, "239.255.255.255"), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(db_sap_browse_open(listener, 1, "192.0.2.1"), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(db_sap_browse_open(listener, 1, "not an address"), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(db_sap_browse_open(listener, 1, NULL), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(db_sap_browse_get_socket(listener), -1);
    // Creating a listener without an environment is refused, and deleting a NULL listener is
    // accepted.
    EXPECT_EQ(db_sap_browse_new(NULL, tree, &listener), AUD_ERR_INVALIDPARAMETER);
    db_sap_browse_delete(NULL);
}

// ---------------------------------------------------------------------------
// The socket on UDP 9875, each case in a network namespace of its own.
// ---------------------------------------------------------------------------

class SapSocketNative : public SapListenerTest {
protected:
    void send_to_listener(const Packet &packet)
    {
        // Sends to SAP_PORT on loopback from a fresh datagram socket, which is closed after one
        // packet.
        int sender = -1;
        ASSERT_EQ(aud_socket_open_dgram(&sender, AF_INET), AUD_SUCCESS);
        aud_sockaddr to;
        aud_sockaddr_set_inet_loopback(&to, AF_INET, SAP_PORT);
        std::vector<uint8_t> bytes = packet.bytes();
        size_t length = bytes.size();
        EXPECT_EQ(aud_socket_sendto(sender, bytes.data(), &length, &to), AUD_SUCCESS);
        aud_socket_close(&sender);
    }

    void wait_readable(int fd)
    {
        // Waits up to 2 seconds for data so that the listener's process call has something to
        // read.
        const aud_utime wait = {2, 0};
        ASSERT_EQ(aud_socket_wait_readable_one(fd, &wait), AUD_SUCCESS);
    }
};

TEST_F(SapSocketNative, AnnouncementSentToThePortReachesTheTree)
{
    // Each socket test enters a network namespace of its own, so port 9875 and the interface
    // indexes are not the host's.
    AUD_ENTER_PRIVATE_NETNS();
    const unsigned int lo = if_nametoindex("lo");
    // Index 999 is expected to name no interface in the new namespace, so the open fails with
    // NODEV and leaves no socket.
    EXPECT_EQ(db_sap_browse_open(listener, 999, "239.255.255.255"), AUD_ERR_NODEV);
    EXPECT_EQ(db_sap_browse_get_socket(listener), -1);

    ASSERT_EQ(db_sap_browse_open(listener, lo, "239.255.255.255"), AUD_SUCCESS);
    int fd = db_sap_browse_get_socket(listener);
    ASSERT_GE(fd, 0);
    // A second open on an already open listener is refused with INVALIDSTATE.
    EXPECT_EQ(db_sap_browse_open(listener, lo, "239.255.255.255"), AUD_ERR_INVALIDSTATE);

    // Nothing waiting: processing returns at once and only checks expiry.
    aud_utime next = AUD_UTIME_ZERO;
    EXPECT_EQ(db_sap_browse_process(listener, &next), AUD_SUCCESS);
    EXPECT_EQ(next.secs, clock.now.secs + DB_SAP_SESSION_LIFETIME);

    send_to_listener(sap_test::announce(0xbeef, 42, 1));
    wait_readable(fd);
    ASSERT_EQ(db_sap_browse_process(listener, NULL), AUD_SUCCESS);
    EXPECT_EQ(tree_sessions(), (std::vector<std::string>{"beef:1"}));

    Packet garbage = sap_test::announce(0xbeef, 42, 1);
    // These flags make the packet unparseable. The process call reports INVALIDDATA and the listed
    // session stays.
    garbage.flags = 0x40;
    send_to_listener(garbage);
    wait_readable(fd);
    testing::internal::CaptureStdout();
    EXPECT_EQ(db_sap_browse_process(listener, NULL), AUD_ERR_INVALIDDATA);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(db_browse_tree_get_num_sessions(tree), 1u);

    ASSERT_EQ(db_sap_browse_stop(listener, 0), AUD_SUCCESS);
    EXPECT_EQ(db_sap_browse_get_socket(listener), -1);
    EXPECT_EQ(db_browse_tree_get_num_sessions(tree), 0u);
}

TEST_F(SapSocketNative, PortHeldWithoutSharingFailsTheOpen)
{
    AUD_ENTER_PRIVATE_NETNS();
    int holder = -1;
    aud_sockaddr address;
    // The holder binds the port without any sharing option, which makes the listener's own bind
    // fail.
    aud_sockaddr_set_inet_any(&address, AF_INET, SAP_PORT);
    ASSERT_EQ(aud_socket_open_bound(&holder, &address), AUD_SUCCESS);
    EXPECT_NE(db_sap_browse_open(listener, if_nametoindex("lo"), "239.255.255.255"), AUD_SUCCESS);
    EXPECT_EQ(db_sap_browse_get_socket(listener), -1);
    aud_socket_close(&holder);
    // Freed port: the same listener opens now.
    EXPECT_EQ(db_sap_browse_open(listener, if_nametoindex("lo"), "239.255.255.255"), AUD_SUCCESS);
}

TEST_F(SapSocketNative, SocketBeyondTheSelectSetIsRefused)
{
    // In a namespace of its own: should the check fail, the open must not
    // take the host's port.
    AUD_ENTER_PRIVATE_NETNS();
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Raises the soft limit just past the select set. For example, with a set size of 1024 the
    // limit becomes 1040 and the fillers run up to descriptor 1023.
    const rlim_t wanted = AUD_FDSET_SIZE + 16;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        GTEST_SKIP() << "the descriptor limit stays below the select set";
    }
    struct rlimit raised = limit;
    raised.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    // Fill every descriptor below the set's end, so the listener's socket
    // lands past it.
    std::vector<int> fillers;
    // The loop stops when a descriptor reaches the set's last slot or when open fails. The assert
    // that follows checks that the last slot was actually reached.
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = open("/dev/null", O_RDONLY)) {
        fillers.push_back(fd);
        if (fd >= AUD_FDSET_SIZE - 1) {
            break;
        }
    }
    ASSERT_FALSE(fillers.empty());
    ASSERT_GE(fillers.back(), AUD_FDSET_SIZE - 1);
    // The listener's socket would land at or past the set size, so the open is refused with MFILE
    // and no socket is kept.
    EXPECT_EQ(db_sap_browse_open(listener, if_nametoindex("lo"), "239.255.255.255"), AUD_ERR_MFILE);
    EXPECT_EQ(db_sap_browse_get_socket(listener), -1);
    for (int fd : fillers) {
        close(fd);
    }
    // Restores the original limit for the tests that follow.
    setrlimit(RLIMIT_NOFILE, &limit);
}

// This test uses no fixture and a real clock. The environment runs an event loop, and both the
// socket and the expiry timer are driven by it.
TEST(SapEventLoopNative, SocketAndExpiryTimerRunOnTheLoop)
{
    AUD_ENTER_PRIVATE_NETNS();
    aud_env *env = NULL;
    ASSERT_EQ(aud_env_new_private(AUD_ENV_OPTION_LOG | AUD_ENV_OPTION_LOOP, &env), AUD_SUCCESS);
    db_browse_config config;
    memset(&config, 0, sizeof config);
    db_browse_tree *tree = db_browse_tree_new(&config, DB_BROWSE_TYPES_SESSIONS);
    ASSERT_NE(tree, nullptr);
    db_sap_browse *listener = NULL;
    ASSERT_EQ(db_sap_browse_new(env, tree, &listener), AUD_SUCCESS);
    // A second listener shares the port.
    db_sap_browse *second = NULL;
    // A second listener binding the same port proves the port is shared. It is deleted at once,
    // before anything is sent.
    ASSERT_EQ(db_sap_browse_new(env, tree, &second), AUD_SUCCESS);
    const unsigned int lo = if_nametoindex("lo");
    ASSERT_EQ(db_sap_browse_open(listener, lo, "239.255.255.255"), AUD_SUCCESS);
    ASSERT_EQ(db_sap_browse_open(second, lo, "239.255.255.255"), AUD_SUCCESS);
    db_sap_browse_delete(second);

    int sender = -1;
    ASSERT_EQ(aud_socket_open_dgram(&sender, AF_INET), AUD_SUCCESS);
    aud_sockaddr to;
    aud_sockaddr_set_inet_loopback(&to, AF_INET, SAP_PORT);
    std::vector<uint8_t> bytes = sap_test::announce(0x0abc, 5, 1).bytes();
    size_t length = bytes.size();
    ASSERT_EQ(aud_socket_sendto(sender, bytes.data(), &length, &to), AUD_SUCCESS);
    aud_socket_close(&sender);

    aud_utime before;
    aud_utime_now(&before);
    const aud_utime wait = {0, 100000};
    // The loop makes up to 20 passes of 100 ms each, about 2 seconds in total, and stops as soon
    // as the announcement reaches the tree.
    for (int pass = 0; pass < 20 && db_browse_tree_get_num_sessions(tree) == 0; pass++) {
        ASSERT_EQ(aud_event_loop_run_once(env->loop, &wait, NULL), AUD_SUCCESS);
    }
    ASSERT_EQ(db_browse_tree_get_num_sessions(tree), 1u);
    EXPECT_EQ(db_sap_browse_get_num_sessions(listener), 1u);

    // The expiry timer waits for the session's lifetime.
    aud_utime deadline = {before.secs + 10 * DB_SAP_SESSION_LIFETIME, 0};
    ASSERT_EQ(aud_event_loop_next_deadline(env->loop, &deadline), AUD_SUCCESS);
    EXPECT_GE(deadline.secs, before.secs + DB_SAP_SESSION_LIFETIME);
    EXPECT_LE(deadline.secs, before.secs + DB_SAP_SESSION_LIFETIME + 5);

    // Deleting the listener without stopping it first still removes its session from the tree.
    db_sap_browse_delete(listener);
    EXPECT_EQ(db_browse_tree_get_num_sessions(tree), 0u);
    db_browse_tree_delete(tree);
    aud_env_free(env);
}

}  // namespace
