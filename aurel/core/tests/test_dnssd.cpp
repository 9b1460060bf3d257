// DNS-SD wrapper against the link-time fake of the client library.

#include "dt_dnssd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "aud_legacy_log.h"
#include "fake_dnssd.h"
#include "test_support.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

const uint32_t k_shared_version = DT_DNSSD_SHARED_MIN_EXCLUSIVE_VERSION + 1;

// Seconds elapsed on the monotonic clock. A negative nanosecond difference is absorbed by the sum:
// from 2.9 s to 4.1 s gives 2 + (-0.8) = 1.2.
double seconds_since(const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Does nothing; it only occupies or probes a READ registration on the loop.
aud_error ignore_socket(int, int, int, void *)
{
    return AUD_SUCCESS;
}

// True when fd has a READ registration on loop; the probe leaves the loop as
// it was.
bool registered(aud_event_loop *loop, int fd)
{
    // Tries to add a registration that must not exist. Success means there was none, so it is
    // removed again at once with a null callback. AUD_ERR_ALREADY means one was present, and any
    // other error counts as not registered.
    aud_error err = aud_event_loop_set_socket_callback(loop, fd, AUD_SOCKET_SET_READ, ignore_socket, nullptr,
                                                       AUD_SOCKET_MODE_MUST_NOT_EXIST);
    if (err == AUD_SUCCESS) {
        aud_event_loop_set_socket_callback(loop, fd, AUD_SOCKET_SET_READ, nullptr, nullptr,
                                           AUD_SOCKET_MODE_MUST_EXIST);
        return false;
    }
    return err == AUD_ERR_ALREADY;
}

// Counts completion calls per context.
struct Completions {
    // Context values in the order the completions ran, checked by position in the ordering tests.
    std::vector<void *> seen;
    // Static because a completion receives only its context slot. The collector is reached through
    // current, which SetUp sets, so record must not run before SetUp. It stores the value the slot
    // points at, not the slot's address.
    static void record(void **context)
    {
        auto *self = static_cast<Completions *>(current);
        self->seen.push_back(*context);
    }
    static Completions *current;
};
Completions *Completions::current = nullptr;

// An operation's owner: its service record and what its replies brought.
struct Operation {
    // Zero-initialised. Its address is what the wrapper keeps, so the Operation must outlive any
    // attachment of the service.
    dt_dnssd_service service = {};
    // Counts reply callbacks, so tests can tell a processed reply from one still queued.
    int replies = 0;
    std::string last_name;
};

// Reply handler for a browse, whose context is the Operation given to DNSServiceBrowse. It records
// the instance name and passes the flags to dt_dnssd_reply_done. The shared-reply test shows this
// queues the completion only once a reply without kDNSServiceFlagsMoreComing arrives.
void DNSSD_API browse_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType, const char *name,
                            const char *, const char *, void *context)
{
    auto *op = static_cast<Operation *>(context);
    op->replies++;
    op->last_name = name;
    dt_dnssd_reply_done(&op->service, flags);
}

// Same as browse_reply for a resolve, keeping the host name instead.
void DNSSD_API resolve_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType, const char *,
                             const char *host, uint16_t, uint16_t, const unsigned char *, void *context)
{
    auto *op = static_cast<Operation *>(context);
    op->replies++;
    op->last_name = host;
    dt_dnssd_reply_done(&op->service, flags);
}

class DnssdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Resets the fake before anything else, so operation counts and queued replies never carry
        // over from an earlier test.
        fake_dnssd::reset();
        ASSERT_EQ(0, aud_event_loop_new(&loop));
        Completions::current = &completions;
    }
    void TearDown() override
    {
        // The connection is deleted before the fake is checked, because deleting it releases any
        // service still attached. Running the checks first would report those references as
        // leaked.
        dt_dnssd_delete(connection);
        EXPECT_EQ(0, fake_dnssd::misuse_count()) << "a released DNS-SD reference was used again";
        EXPECT_EQ(0u, fake_dnssd::live_refs()) << "a DNS-SD reference leaked";
        aud_event_loop_free(loop);
        fake_dnssd::reset();
        // Restores the warning level for tests that lowered it to capture debug lines.
        log_set_console_level(LOG_LEVEL_WARNING);
    }
    void make_shared()
    {
        // A daemon version above the exclusive minimum, so the shared request is granted rather
        // than downgraded.
        fake_dnssd::set_daemon_version(k_shared_version);
        ASSERT_EQ(0, dnssd_init_shared(loop, &connection, DT_DNSSD_INIT_SHARED));
        ASSERT_TRUE(dt_dnssd_is_shared(connection));
    }
    // With flags 0, no daemon version is asked for and the connection is never shared.
    void make_plain() { ASSERT_EQ(0, dnssd_init_shared(loop, &connection, 0)); }
    // Starts a browse on the shared connection, attached as a shared service.
    void browse_shared(Operation &op)
    {
        // Starting from the shared reference with the connection's share flag makes the browse a
        // subordinate of the shared connection. DNSServiceBrowse then overwrites ref with the new
        // operation's own reference.
        DNSServiceRef ref = connection->shared_ref;
        ASSERT_EQ(kDNSServiceErr_NoError,
                  DNSServiceBrowse(&ref, connection->flags, 0, "_netaudio-arc._udp", "local", browse_reply, &op));
        // Marked shared before attaching so the attach gives it no socket of its own.
        op.service.shared = 1;
        ASSERT_EQ(0, dt_dnssd_attach_service(connection, ref, &op.service));
    }
    // Starts a resolve on a connection of its own, attached.
    void resolve_own(Operation &op)
    {
        // A null starting ref makes the resolve open its own connection, whose socket the attach
        // then registers on the loop.
        DNSServiceRef ref = nullptr;
        ASSERT_EQ(kDNSServiceErr_NoError,
                  DNSServiceResolve(&ref, 0, 0, "dev", "_netaudio-arc._udp", "local", resolve_reply, &op));
        ASSERT_EQ(0, dt_dnssd_attach_service(connection, ref, &op.service));
    }
    aud_error pass()
    {
        // 200000 µs: one pass waits at most 0.2 s. In these tests one pass handles one queued
        // reply.
        aud_utime timeout = {0, 200000};
        return aud_event_loop_run_once(loop, &timeout, nullptr);
    }

    aud_event_loop *loop = nullptr;
    // Null until make_shared or make_plain, which TearDown's delete tolerates.
    dt_dnssd_connection *connection = nullptr;
    Completions completions;
    // Owned here, so that they outlive the connection's delete in TearDown.
    Operation op;
    Operation refused;
};

TEST_F(DnssdTest, DaemonVersionDecidesSharing)
{
    struct Case {
        const char *name;
        uint32_t flags;
        bool have_version;
        uint32_t version;
        int result;
        bool shared;
        const char *line;  // expected on stderr, or null
    } cases[] = {
        {"without the flag", 0, true, k_shared_version, 0, false, nullptr},
        {"version exactly 1610099", DT_DNSSD_INIT_SHARED, true, 1610099, 0, false,
         "Notice: dnssd_init_shared: shared mode not supported - initialising as non-shared mDNS connection"},
        {"version above", DT_DNSSD_INIT_SHARED, true, 1610100, 0, true, nullptr},
        {"version unknown", DT_DNSSD_INIT_SHARED, false, 0, DT_DNSSD_ERR_CONNECTION, false,
         "Error: dnssd_init_shared: failed to get DNS-SD version"},
    };
    // Debug level so the notice and error lines reach the captured stderr.
    log_set_console_level(LOG_LEVEL_DEBUG);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case, because the GetProperty count is checked for each case on its own.
        fake_dnssd::reset();
        if (c.have_version) {
            fake_dnssd::set_daemon_version(c.version);
        } else {
            fake_dnssd::set_daemon_version_error(kDNSServiceErr_Unsupported);
        }
        vexa::test::CaptureFd err(2);
        // Starts as a non-null value, so the check after the call proves that a failed init writes
        // null.
        dt_dnssd_connection *made = reinterpret_cast<dt_dnssd_connection *>(1);
        EXPECT_EQ(c.result, dnssd_init_shared(loop, &made, c.flags));
        std::string text = err.text();
        if (c.line) {
            EXPECT_THAT(text, HasSubstr(c.line));
        }
        EXPECT_EQ(c.result == 0, made != nullptr);
        // dt_dnssd_is_shared also accepts the null handle left by the failing case.
        EXPECT_EQ(c.shared, dt_dnssd_is_shared(made) != 0);
        if (c.shared) {
            EXPECT_EQ(kDNSServiceFlagsShareConnection, made->flags);
            EXPECT_TRUE(registered(loop, DNSServiceRefSockFD(made->shared_ref)));
        }
        // The daemon version is queried only when sharing is asked for, including the case where
        // the query fails.
        EXPECT_EQ(c.flags ? 1u : 0u, fake_dnssd::count(fake_dnssd::Op::GetProperty));
        // Each case deletes its own connection; the fixture's connection is not used here.
        dt_dnssd_delete(made);
        EXPECT_EQ(0u, fake_dnssd::live_refs());
    }
}

TEST_F(DnssdTest, SharedConnectionFailuresLeaveNothing)
{
    fake_dnssd::set_daemon_version(k_shared_version);
    // First failure: creating the shared connection fails. Second: a null loop makes socket
    // registration fail, which maps to DT_DNSSD_ERR_NOMEM. TearDown's leak check proves the
    // reference created for the second call was released.
    fake_dnssd::fail_next(fake_dnssd::Op::CreateConnection, kDNSServiceErr_Unknown);
    EXPECT_EQ(DT_DNSSD_ERR_CONNECTION, dnssd_init_shared(loop, &connection, DT_DNSSD_INIT_SHARED));
    EXPECT_EQ(nullptr, connection);
    // An event loop that refuses the socket.
    vexa::test::CaptureFd err(2);
    EXPECT_EQ(DT_DNSSD_ERR_NOMEM, dnssd_init_shared(nullptr, &connection, DT_DNSSD_INIT_SHARED));
    EXPECT_EQ(nullptr, connection);
    EXPECT_THAT(err.text(), HasSubstr("dnssd_init_shared_body: could not add to event loop: "));
}

TEST_F(DnssdTest, SharedRepliesRunCompletionsOnceWhenNoMoreComing)
{
    make_shared();
    browse_shared(op);
    // Read before release, since the check at the end needs the shared socket.
    int shared_fd = DNSServiceRefSockFD(connection->shared_ref);
    EXPECT_EQ(1, op.service.shared);
    EXPECT_EQ(-1, op.service.fd);  // no socket of its own
    ASSERT_EQ(0, dt_dnssd_service_set_callback(&op.service, Completions::record, &op));

    DNSServiceRef browse = op.service.ref;
    // The first reply announces more coming, so the first pass must not run the completion.
    fake_dnssd::push_browse_reply(browse, kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing, 1, 0, "one",
                                  "_netaudio-arc._udp.", "local.");
    fake_dnssd::push_browse_reply(browse, kDNSServiceFlagsAdd, 1, 0, "two", "_netaudio-arc._udp.", "local.");
    // Subordinate replies queue on the shared reference, not on the browse's own.
    EXPECT_EQ(2u, fake_dnssd::pending_replies(connection->shared_ref));

    ASSERT_EQ(0, pass());
    EXPECT_EQ(1, op.replies);
    EXPECT_TRUE(completions.seen.empty());  // more were coming
    ASSERT_EQ(0, pass());
    EXPECT_EQ(2, op.replies);
    EXPECT_EQ("two", op.last_name);
    ASSERT_EQ(1u, completions.seen.size());
    EXPECT_EQ(&op, completions.seen[0]);

    // The completion ran once and is gone until set again.
    fake_dnssd::push_browse_reply(browse, kDNSServiceFlagsAdd, 1, 0, "three", "_netaudio-arc._udp.", "local.");
    ASSERT_EQ(0, pass());
    EXPECT_EQ(1u, completions.seen.size());

    // Releasing the browse frees only its reference; the shared socket stays on the loop for other
    // services.
    dt_dnssd_service_release(&op.service);
    EXPECT_FALSE(fake_dnssd::is_live(browse));
    EXPECT_TRUE(registered(loop, shared_fd));
}

TEST_F(DnssdTest, OwnSocketRepliesCallServiceCallback)
{
    make_plain();
    resolve_own(op);
    // A service on its own connection gets its own socket and READ registration.
    ASSERT_GE(op.service.fd, 0);
    EXPECT_TRUE(registered(loop, op.service.fd));
    ASSERT_EQ(0, dt_dnssd_service_set_callback(&op.service, Completions::record, &op));

    fake_dnssd::push_resolve_reply(op.service.ref, 0, 2, 0, "dev._netaudio-arc._udp.local.", "dev.local.",
                                   htons(4440), {});
    ASSERT_EQ(0, pass());
    EXPECT_EQ(1, op.replies);
    EXPECT_EQ("dev.local.", op.last_name);
    ASSERT_EQ(1u, completions.seen.size());

    // Saved first because release clears the service's reference and detaches it.
    int fd = op.service.fd;
    DNSServiceRef ref = op.service.ref;
    dt_dnssd_service_release(&op.service);
    EXPECT_FALSE(fake_dnssd::is_live(ref));
    EXPECT_EQ(nullptr, op.service.connection);
    EXPECT_FALSE(registered(loop, fd));
}

TEST_F(DnssdTest, SharedFlagWithoutSharedConnectionGetsOwnSocket)
{
    make_plain();
    // Asks for sharing on a plain connection; the attach clears the flag and registers the
    // service's own socket instead.
    op.service.shared = 1;
    DNSServiceRef ref = nullptr;
    ASSERT_EQ(0, DNSServiceBrowse(&ref, 0, 0, "_netaudio-cmc._udp", "local", browse_reply, &op));
    ASSERT_EQ(0, dt_dnssd_attach_service(connection, ref, &op.service));
    EXPECT_EQ(0, op.service.shared);
    EXPECT_TRUE(registered(loop, op.service.fd));
}

TEST_F(DnssdTest, AttachRefusedByEventLoop)
{
    make_plain();
    DNSServiceRef ref = nullptr;
    ASSERT_EQ(0, DNSServiceResolve(&ref, 0, 0, "dev", "_netaudio-arc._udp", "local", resolve_reply, &op));
    int fd = DNSServiceRefSockFD(ref);
    // Taking the socket first with DONT_CARE makes the attach's own must-not-exist registration
    // fail.
    ASSERT_EQ(0, aud_event_loop_set_socket_callback(loop, fd, AUD_SOCKET_SET_READ, ignore_socket, nullptr,
                                                    AUD_SOCKET_MODE_DONT_CARE));
    vexa::test::CaptureFd err(2);
    EXPECT_EQ(DT_DNSSD_ERR_NOMEM, dt_dnssd_attach_service(connection, ref, &op.service));
    EXPECT_EQ(nullptr, op.service.connection);
    EXPECT_THAT(err.text(), HasSubstr("dt_dnssd_attach_service: could not add to event loop: "));
    // Undoes the test's registration and frees the reference here. The failed attach left both in
    // place, and TearDown's misuse and leak checks would catch a second release or a leak.
    aud_event_loop_set_socket_callback(loop, fd, AUD_SOCKET_SET_READ, nullptr, nullptr, AUD_SOCKET_MODE_MUST_EXIST);
    DNSServiceRefDeallocate(ref);
}

TEST_F(DnssdTest, InitServiceOpensItsOwnConnection)
{
    make_shared();
    ASSERT_EQ(0, dt_dnssd_init_service(connection, &op.service));
    // Two creations: one for the shared connection and one for the service's own connection.
    EXPECT_EQ(2u, fake_dnssd::count(fake_dnssd::Op::CreateConnection));
    EXPECT_TRUE(registered(loop, op.service.fd));
    // Only the next creation fails, so refused.service is never attached and nothing is left to
    // release.
    fake_dnssd::fail_next(fake_dnssd::Op::CreateConnection, kDNSServiceErr_Unsupported);
    EXPECT_EQ(DT_DNSSD_ERR_CONNECTION, dt_dnssd_init_service(connection, &refused.service));
    // The connection's delete releases the service still attached.
}

// A failed reply on the shared socket ends the shared connection: the socket
// leaves the loop, waiting completions learn of it, and neither the
// connection nor the operations that ran on it touch the released
// reference again.
TEST_F(DnssdTest, FailedSharedReplyEndsConnectionWithoutReuse)
{
    make_shared();
    browse_shared(op);
    ASSERT_EQ(0, dt_dnssd_service_set_callback(&op.service, Completions::record, &op));
    // Saved before the failure, which clears both fields on the connection.
    DNSServiceRef shared = connection->shared_ref;
    int fd = connection->shared_fd;

    vexa::test::CaptureFd err(2);
    // A failure queued on the shared reference makes processing the socket return an error. -65537
    // in the log is kDNSServiceErr_Unknown's numeric value.
    fake_dnssd::push_failure(shared, kDNSServiceErr_Unknown);
    ASSERT_EQ(0, pass());
    EXPECT_THAT(err.text(), HasSubstr("dt_dns_sd_process_result failed: -65537"));
    EXPECT_FALSE(fake_dnssd::is_live(shared));
    EXPECT_FALSE(dt_dnssd_is_shared(connection));
    EXPECT_EQ(nullptr, connection->shared_ref);
    EXPECT_EQ(0u, connection->flags & kDNSServiceFlagsShareConnection);
    // The waiting completion ran once when the shared connection ended.
    EXPECT_EQ(1u, completions.seen.size());
    EXPECT_FALSE(registered(loop, fd));
    // The subordinate's reference is cleared too, because deallocating a shared connection frees
    // its subordinate operations.
    EXPECT_EQ(nullptr, op.service.ref);

    // Further passes do not select on the closed socket, and stopping,
    // releasing and deleting deallocate nothing twice.
    EXPECT_EQ(0, pass());
    EXPECT_EQ(0, dt_dnssd_stop_processing(connection));
    dt_dnssd_service_release(&op.service);
    // Only the shared reference was ever deallocated; the later stop, release and delete add no
    // calls.
    EXPECT_EQ(1u, fake_dnssd::count(fake_dnssd::Op::Deallocate));
}

TEST_F(DnssdTest, FailedOwnReplyReleasesService)
{
    make_plain();
    resolve_own(op);
    DNSServiceRef ref = op.service.ref;
    int fd = op.service.fd;
    vexa::test::CaptureFd err(2);
    // A failure on a service's own reference releases that service, logs it as critical and
    // unregisters its socket.
    fake_dnssd::push_failure(ref, kDNSServiceErr_BadState);
    ASSERT_EQ(0, pass());
    EXPECT_THAT(err.text(), HasSubstr("Critical error: dt_dnssd_service_handle_event_callback("));
    EXPECT_FALSE(fake_dnssd::is_live(ref));
    EXPECT_EQ(nullptr, op.service.ref);
    EXPECT_EQ(nullptr, op.service.connection);
    EXPECT_FALSE(registered(loop, fd));
    // A later pass runs without touching the closed socket.
    EXPECT_EQ(0, pass());
}

TEST_F(DnssdTest, StopProcessingRunsPendingCompletionsAndUnregisters)
{
    make_shared();
    browse_shared(op);
    ASSERT_EQ(0, dt_dnssd_service_set_callback(&op.service, Completions::record, &op));
    int fd = connection->shared_fd;
    // Stopping runs pending completions, removes the shared socket from the loop and ends sharing.
    // Calling it again returns 0 with nothing left to do.
    EXPECT_EQ(0, dt_dnssd_stop_processing(connection));
    EXPECT_EQ(1u, completions.seen.size());
    EXPECT_FALSE(registered(loop, fd));
    EXPECT_FALSE(dt_dnssd_is_shared(connection));
    EXPECT_EQ(0, dt_dnssd_stop_processing(connection));

    vexa::test::CaptureFd err(2);
    // A null handle is refused with AUD_ERR_INVALIDPARAMETER and a warning.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dt_dnssd_stop_processing(nullptr));
    EXPECT_THAT(err.text(), HasSubstr("Warning: dt_dnssd_stop_processing: null handle"));
}

TEST_F(DnssdTest, SocketCallbackChecksContextAndSocket)
{
    make_shared();
    vexa::test::CaptureFd err(2);
    // A queued reply that must stay unprocessed: both callbacks are called with a wrong socket or
    // a null context.
    fake_dnssd::push_browse_reply(connection->shared_ref, 0, 0, 0, "x", "t", "d");
    EXPECT_NE(0, dt_dnssd_handle_handle_event_callback(0, connection->shared_fd + 100, 0, connection));
    EXPECT_NE(0, dt_dnssd_handle_handle_event_callback(0, 3, 0, nullptr));
    resolve_own(op);
    fake_dnssd::push_resolve_reply(op.service.ref, 0, 0, 0, "x", "h", 0, {});
    EXPECT_NE(0, dt_dnssd_service_handle_event_callback(0, op.service.fd + 100, 0, &op.service));
    EXPECT_NE(0, dt_dnssd_service_handle_event_callback(0, 4, 0, nullptr));
    std::string text = err.text();
    // Each line names the callback that refused the call.
    EXPECT_THAT(text, HasSubstr("dt_dnssd_handle_handle_event_callback(0,3,0,(nil)): Null context"));
    EXPECT_THAT(text, HasSubstr("dt_dnssd_service_handle_event_callback(0,4,0,(nil)): Null context"));
    EXPECT_THAT(text, ContainsRegex("dt_dnssd_handle_handle_event_callback\\(0,[0-9]+,0,0x[0-9a-f]+\\): "
                                    "Mismatch between passed socket \\([0-9]+\\) and service ref fd"));
    EXPECT_THAT(text, ContainsRegex("dt_dnssd_service_handle_event_callback\\(0,[0-9]+,0,0x[0-9a-f]+\\): "
                                    "Mismatch between passed socket \\([0-9]+\\) and service ref fd"));
    // No ProcessResult call at all, so the checks happen before processing, and each queue still
    // holds its reply.
    EXPECT_EQ(0u, fake_dnssd::count(fake_dnssd::Op::ProcessResult));
    EXPECT_EQ(1u, fake_dnssd::pending_replies(connection->shared_ref));
    EXPECT_EQ(1u, fake_dnssd::pending_replies(op.service.ref));
    EXPECT_EQ(0, op.replies);
}

// Two browses on one shared connection, so both services' completions go into the connection's
// single pending table.
class DnssdCallbackTable : public DnssdTest {
protected:
    void SetUp() override
    {
        DnssdTest::SetUp();
        make_shared();
        browse_shared(a);
        browse_shared(b);
    }
    // Walks the chained blocks and counts only slots whose callback is set, so a cleared slot left
    // in a block is not counted.
    static uint32_t entries(const dt_dnssd_callback_block *block)
    {
        uint32_t n = 0;
        for (; block; block = block->next) {
            for (uint32_t i = 0; i < block->count; i++) {
                n += block->entries[i].callback != nullptr;
            }
        }
        return n;
    }
    Operation a;
    Operation b;
};

TEST_F(DnssdCallbackTable, SamePairTwiceKeepsOneEntry)
{
    EXPECT_EQ(0, dt_dnssd_service_set_callback(&a.service, Completions::record, &a));
    // Setting the same callback and context pair again does not add an entry, so the run calls it
    // once.
    EXPECT_EQ(0, dt_dnssd_service_set_callback(&a.service, Completions::record, &a));
    EXPECT_EQ(1u, entries(connection->callbacks.pending));
    dt_dnssd_run_callbacks(connection);
    EXPECT_EQ(1u, completions.seen.size());
}

TEST_F(DnssdCallbackTable, ThirtyThirdEntryStartsSecondBlock)
{
    int contexts[33];
    // The first 32 entries fill one block, and the 33rd starts a second block holding one entry.
    for (int i = 0; i < 32; i++) {
        ASSERT_EQ(0, dt_dnssd_service_set_callback(&a.service, Completions::record, &contexts[i]));
    }
    EXPECT_EQ(nullptr, connection->callbacks.pending->next);
    ASSERT_EQ(0, dt_dnssd_service_set_callback(&a.service, Completions::record, &contexts[32]));
    ASSERT_NE(nullptr, connection->callbacks.pending->next);
    EXPECT_EQ(1u, connection->callbacks.pending->next->count);
    // The run follows setting order across blocks, then frees every block, leaving pending null.
    dt_dnssd_run_callbacks(connection);
    ASSERT_EQ(33u, completions.seen.size());
    for (int i = 0; i < 33; i++) {
        EXPECT_EQ(&contexts[i], completions.seen[i]);  // in the order they were set
    }
    EXPECT_EQ(nullptr, connection->callbacks.pending);
}

TEST_F(DnssdCallbackTable, ClearingPairsAndServices)
{
    int x;
    // Clearing with nothing set reports DT_DNSSD_ERR_TIMEOUT, the same code as clearing a pair
    // that is not present.
    EXPECT_EQ(DT_DNSSD_ERR_TIMEOUT, dt_dnssd_service_clear_callback(&a.service, nullptr, nullptr));
    dt_dnssd_service_set_callback(&a.service, Completions::record, &a);
    dt_dnssd_service_set_callback(&a.service, Completions::record, &x);
    dt_dnssd_service_set_callback(&b.service, Completions::record, &b);
    EXPECT_EQ(0, dt_dnssd_service_clear_callback(&a.service, Completions::record, &x));
    EXPECT_EQ(DT_DNSSD_ERR_TIMEOUT, dt_dnssd_service_clear_callback(&a.service, Completions::record, &x));
    log_set_console_level(LOG_LEVEL_DEBUG);
    vexa::test::CaptureFd err(2);
    // A null callback and context clear every entry of the service, logged at debug by
    // clear_nodes_for_service. After that only b's entry runs.
    EXPECT_EQ(0, dt_dnssd_service_clear_callback(&a.service, nullptr, nullptr));
    EXPECT_THAT(err.text(), HasSubstr("Debug: clear_nodes_for_service:"));
    dt_dnssd_run_callbacks(connection);
    ASSERT_EQ(1u, completions.seen.size());
    EXPECT_EQ(&b, completions.seen[0]);
}

// Set from a completion: joins the next run, not the one in progress.
Operation *g_again = nullptr;
// Records its own call, then sets b's completion and tries a nested run.
void set_again(void **context)
{
    Completions::record(context);
    dt_dnssd_service_set_callback(&g_again->service, Completions::record, g_again);
    // A run started from inside a run returns at once.
    dt_dnssd_run_callbacks(g_again->service.connection);
}

TEST_F(DnssdCallbackTable, CallbackAddedDuringRunWaitsForNextRun)
{
    g_again = &b;
    dt_dnssd_service_set_callback(&a.service, set_again, &a);
    dt_dnssd_run_callbacks(connection);
    ASSERT_EQ(1u, completions.seen.size());
    // b's entry waits in the pending table after the first run.
    EXPECT_EQ(1u, entries(connection->callbacks.pending));
    dt_dnssd_run_callbacks(connection);
    ASSERT_EQ(2u, completions.seen.size());
    EXPECT_EQ(&b, completions.seen[1]);
}

TEST_F(DnssdCallbackTable, ReleaseClearsServiceCallbacks)
{
    dt_dnssd_service_set_callback(&a.service, Completions::record, &a);
    dt_dnssd_service_set_callback(&b.service, Completions::record, &b);
    // Releasing a drops its entries, so the next run calls only b's completion.
    dt_dnssd_service_release(&a.service);
    dt_dnssd_run_callbacks(connection);
    ASSERT_EQ(1u, completions.seen.size());
    EXPECT_EQ(&b, completions.seen[0]);
}

TEST_F(DnssdTest, ProcessOneTimesOutAfterHalfASecond)
{
    make_plain();
    resolve_own(op);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // A null timeout waits about half a second. The bounds allow scheduling delay without allowing
    // a full second.
    EXPECT_EQ(DT_DNSSD_ERR_TIMEOUT, dt_dnssd_sdref_process_one(op.service.ref, nullptr));
    double took = seconds_since(start);
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 0.9);
    EXPECT_EQ(0, op.replies);
}

TEST_F(DnssdTest, ProcessOneProcessesWaitingReplyAndReportsFailure)
{
    make_plain();
    resolve_own(op);
    // A waiting reply is processed within the one-second timeout, and the call returns 0.
    fake_dnssd::push_resolve_reply(op.service.ref, 0, 1, 0, "n", "host.local.", htons(1), {});
    aud_utime timeout = {1, 0};
    EXPECT_EQ(0, dt_dnssd_sdref_process_one(op.service.ref, &timeout));
    EXPECT_EQ(1, op.replies);
    // A connection that failed is not reported as a processed reply.
    fake_dnssd::push_failure(op.service.ref, kDNSServiceErr_Unknown);
    // A failure is returned as the library's error code, not 0; a null reference gives
    // kDNSServiceErr_BadReference.
    EXPECT_EQ(kDNSServiceErr_Unknown, dt_dnssd_sdref_process_one(op.service.ref, &timeout));
    EXPECT_EQ(kDNSServiceErr_BadReference, dt_dnssd_sdref_process_one(nullptr, &timeout));
}

// Empty handler: installed so that SIGALRM interrupts the wait rather than ending the process,
// which is the signal's default action.
void on_alarm(int) {}

TEST_F(DnssdTest, InterruptedWaitResumesWithRemainingTime)
{
    make_plain();
    resolve_own(op);
    struct sigaction action = {};
    struct sigaction old = {};
    action.sa_handler = on_alarm;  // no SA_RESTART: select() returns EINTR
    // The previous action is kept so it can be restored before any expectation is checked.
    sigaction(SIGALRM, &action, &old);
    log_set_console_level(LOG_LEVEL_DEBUG);
    vexa::test::CaptureFd err(2);
    // The signal comes half-way through a one-second wait: resumed, the wait
    // ends after one second; started afresh it would take one and a half.
    // The margins leave room for a loaded machine or an emulator.
    itimerval timer = {};
    // A one-shot alarm after 0.5 s; with it_interval zero it fires only once.
    timer.it_value.tv_usec = 500000;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    setitimer(ITIMER_REAL, &timer, nullptr);
    aud_utime timeout = {1, 0};
    int result = dt_dnssd_sdref_process_one(op.service.ref, &timeout);
    double took = seconds_since(start);
    // Restored right after the wait, so a failing check cannot leave the empty handler installed.
    sigaction(SIGALRM, &old, nullptr);

    EXPECT_EQ(DT_DNSSD_ERR_TIMEOUT, result);
    EXPECT_GE(took, 0.98);
    EXPECT_LT(took, 1.4);  // not a fresh second after the signal
    // About half of the second was left when the signal came.
    EXPECT_THAT(err.text(), ContainsRegex("Info: dt_dnssd_sdref_process_one: interrupted \\(0\\.[1-5][0-9]{5} "
                                          "remains\\), restarting"));
}

TEST(DnssdDomain, DefaultsToLocal)
{
    // A request whose domain is unset.
    dt_dnssd_request request = {nullptr};
    EXPECT_EQ(nullptr, dt_dnssd_get_domain(&request));
    EXPECT_STREQ("local", dt_dnssd_get_domain_or_local(&request));
    EXPECT_EQ(0, dt_dnssd_set_domain(&request, "example.org"));
    EXPECT_STREQ("example.org", dt_dnssd_get_domain_or_local(&request));
    // Setting a null domain clears it, and the getters fall back again. The local fallback also
    // holds for a null request.
    EXPECT_EQ(0, dt_dnssd_set_domain(&request, nullptr));
    EXPECT_EQ(nullptr, dt_dnssd_get_domain(&request));
    EXPECT_STREQ("local", dt_dnssd_get_domain_or_local(nullptr));
}

TEST(DnssdService, RemoveHandlerWithoutConnection)
{
    dt_dnssd_service service = {};
    // Without a connection, removing the handler reports AUD_ERR_INVALIDSTATE; release and delete
    // accept a zeroed service or null.
    EXPECT_EQ(AUD_ERR_INVALIDSTATE, dt_dnssd_remove_handler(&service));
    EXPECT_EQ(AUD_ERR_INVALIDSTATE, dt_dnssd_remove_handler(nullptr));
    dt_dnssd_service_release(&service);
    dt_dnssd_service_release(nullptr);
    dt_dnssd_delete(nullptr);
}

TEST(DnssdCompat, ServerPathDefault)
{
    EXPECT_STREQ("/var/run/aurel/mdnsd", g_aurel_dnssd_server_path);
    // The share flag the wrapper compares against must keep the library's value.
    EXPECT_EQ(0x4000u, (uint32_t)kDNSServiceFlagsShareConnection);
}

}  // namespace
