// The fake DNS-SD client library behaves as the real one where the code
// under test relies on it.

#include "fake_dnssd.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/select.h>

#include <string>

namespace {

// Checks that the fake DNS-SD library behaves as the real one in the ways the code under test
// relies on: shared connections, scripted failures, the daemon version property, full-name
// construction and TXT lookup. The fixture calls reset() before and after each test, so
// references, recorded calls, scripts and misuse counts from one test never reach the next.
class FakeDnssd : public ::testing::Test {
protected:
    void SetUp() override { fake_dnssd::reset(); }
    void TearDown() override { fake_dnssd::reset(); }
};

// select() with a zero timeout polls without blocking; it returns the number of ready descriptors,
// which can only be 1 here because the set holds just fd.
bool readable(int fd)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval zero = {0, 0};
    return select(fd + 1, &set, nullptr, nullptr, &zero) == 1;
}

struct Browsed {
    int count = 0;
    std::string name;
};

// context is the Browsed passed to DNSServiceBrowse; each delivered reply bumps the count and
// keeps the latest name.
void DNSSD_API on_browse(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char *name,
                         const char *, const char *, void *context)
{
    auto *b = static_cast<Browsed *>(context);
    b->count++;
    b->name = name;
}

TEST_F(FakeDnssd, SharedOperationRepliesArriveOnConnectionSocket)
{
    DNSServiceRef connection = nullptr;
    ASSERT_EQ(0, DNSServiceCreateConnection(&connection));
    int fd = DNSServiceRefSockFD(connection);
    ASSERT_GE(fd, 0);
    // With kDNSServiceFlagsShareConnection, *sdRef goes in holding the connection and comes back
    // holding the new operation, so browse must start as the connection.
    DNSServiceRef browse = connection;
    Browsed seen;
    ASSERT_EQ(0, DNSServiceBrowse(&browse, kDNSServiceFlagsShareConnection, 0, "_t._udp", "local", on_browse, &seen));
    EXPECT_NE(connection, browse);
    // A shared operation has no socket of its own, so readiness can only be watched on the
    // connection's fd.
    EXPECT_EQ(-1, DNSServiceRefSockFD(browse));
    EXPECT_EQ(connection, fake_dnssd::calls().back().shared);

    EXPECT_FALSE(readable(fd));
    // The reply names the browse operation but is queued on the connection's socket, which is why
    // fd becomes readable.
    fake_dnssd::push_browse_reply(browse, kDNSServiceFlagsAdd, 1, 0, "dev", "_t._udp.", "local.");
    EXPECT_TRUE(readable(fd));
    // One ProcessResult call delivers exactly one reply, so the single queued reply is used up and
    // fd is idle again.
    EXPECT_EQ(0, DNSServiceProcessResult(connection));
    EXPECT_EQ(1, seen.count);
    EXPECT_EQ("dev", seen.name);
    EXPECT_FALSE(readable(fd));

    // Replies are read on the connection, never on the operation.
    EXPECT_EQ(kDNSServiceErr_BadReference, DNSServiceProcessResult(browse));
    EXPECT_EQ(1, fake_dnssd::misuse_count());

    // Ending the connection ends the operation; deallocating it afterwards
    // would be a use after free in the real library.
    DNSServiceRefDeallocate(connection);
    EXPECT_FALSE(fake_dnssd::is_live(browse));
    // browse was already ended with its connection, so this counts as the second misuse after the
    // ProcessResult call above.
    DNSServiceRefDeallocate(browse);
    EXPECT_EQ(2, fake_dnssd::misuse_count());
    EXPECT_EQ(0u, fake_dnssd::live_refs());
}

TEST_F(FakeDnssd, ScriptedFailuresAndVersion)
{
    DNSServiceRef ref = nullptr;
    // The scripted error applies only to the next Resolve: it makes no reference and leaves ref
    // null, and the call that follows succeeds.
    fake_dnssd::fail_next(fake_dnssd::Op::Resolve, kDNSServiceErr_NoMemory);
    EXPECT_EQ(kDNSServiceErr_NoMemory, DNSServiceResolve(&ref, 0, 0, "n", "_t._udp", "local", nullptr, nullptr));
    EXPECT_EQ(nullptr, ref);
    EXPECT_EQ(nullptr, fake_dnssd::last_ref(fake_dnssd::Op::Resolve));
    EXPECT_EQ(0, DNSServiceResolve(&ref, 0, 3, "n", "_t._udp", "local", nullptr, nullptr));
    EXPECT_EQ(ref, fake_dnssd::last_ref(fake_dnssd::Op::Resolve));
    EXPECT_EQ(3u, fake_dnssd::calls().back().interface_index);
    DNSServiceRefDeallocate(ref);

    uint32_t version = 0;
    uint32_t size = sizeof(version);
    // No version has been set yet, so the property lookup fails.
    EXPECT_NE(0, DNSServiceGetProperty(kDNSServiceProperty_DaemonVersion, &version, &size));
    fake_dnssd::set_daemon_version(1610100);
    EXPECT_EQ(0, DNSServiceGetProperty(kDNSServiceProperty_DaemonVersion, &version, &size));
    EXPECT_EQ(1610100u, version);

    const uint8_t data[] = {1, 2};
    EXPECT_EQ(0, DNSServiceReconfirmRecord(0, 2, "x._t._udp.local.", 12, 1, sizeof(data), data));
    EXPECT_EQ(2u, fake_dnssd::calls().back().rdata.size());
}

TEST_F(FakeDnssd, ConstructFullNameEscapesServiceName)
{
    char name[kDNSServiceMaxDomainName];
    // The dot inside the service name is escaped with a backslash so it stays part of one label,
    // and a trailing dot is added after the domain.
    EXPECT_EQ(0, DNSServiceConstructFullName(name, "Amp 1.left", "_netaudio-arc._udp", "local"));
    EXPECT_STREQ("Amp 1\\.left._netaudio-arc._udp.local.", name);
    // A null service name gives just regtype and domain, and dots that are already there are not
    // doubled.
    EXPECT_EQ(0, DNSServiceConstructFullName(name, nullptr, "_netaudio-arc._udp.", "local."));
    EXPECT_STREQ("_netaudio-arc._udp.local.", name);
}

TEST_F(FakeDnssd, TxtLookup)
{
    // Each entry is a length byte followed by that many bytes: "id=x" (4), "flag" (4), "MF=ab"
    // (5). The lookup of "mf" matches "MF=ab" because keys ignore case. "flag" has no '=', so it
    // has no value pointer but still counts as a key. "i" does not match "id".
    const uint8_t txt[] = {4, 'i', 'd', '=', 'x', 4, 'f', 'l', 'a', 'g', 5, 'M', 'F', '=', 'a', 'b'};
    uint8_t length = 99;
    const void *value = TXTRecordGetValuePtr(sizeof(txt), txt, "mf", &length);
    ASSERT_NE(nullptr, value);
    EXPECT_EQ(2, length);
    EXPECT_EQ(0, memcmp(value, "ab", 2));
    EXPECT_EQ(nullptr, TXTRecordGetValuePtr(sizeof(txt), txt, "flag", &length));
    EXPECT_EQ(1, TXTRecordContainsKey(sizeof(txt), txt, "flag"));
    EXPECT_EQ(0, TXTRecordContainsKey(sizeof(txt), txt, "i"));
    EXPECT_EQ(0, TXTRecordContainsKey(sizeof(txt) - 1, txt, "mf"));  // runs past the length
}

}  // namespace
