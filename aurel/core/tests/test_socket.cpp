// Socket addresses, unix paths, and datagram sockets on the loopback
// interface.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "aud_interface.h"
#include "aud_socket.h"
#include "private_netns.h"
#include "test_support.h"

namespace {

// Returns the address in network byte order, as inet_addr() gives it; every aud_ value it is
// compared with or passed to uses that same order.
uint32_t ipv4(const char *text)
{
    return inet_addr(text);
}

std::string toString(const aud_sockaddr &address)
{
    char buffer[256];
    // The text is copied into the std::string before the stack buffer goes out of scope; 256 bytes
    // holds every text formed in these tests.
    return aud_sockaddr_to_string(&address, buffer, sizeof(buffer));
}

bool fileExists(const std::string &path)
{
    struct stat st;
    // Any stat() failure counts as absent, so an unreadable path also reads as missing.
    return stat(path.c_str(), &st) == 0;
}

// The lowest free descriptor: a leaked socket makes it grow.
int nextFreeFd()
{
    // dup() takes the lowest free descriptor and close() gives it back at once, so a call that
    // leaves a descriptor open raises the value read after it. Descriptor 0 must be open for dup()
    // to succeed.
    int fd = dup(0);
    close(fd);
    return fd;
}

// Temporarily changes the working directory.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string &dir)
    {
        char buffer[4096];
        // If getcwd() fails, for example on a path longer than 4096 bytes, the destructor returns
        // to "/" instead.
        saved_ = getcwd(buffer, sizeof(buffer)) ? buffer : "/";
        // A failed chdir() is recorded, but the test goes on in the old directory.
        EXPECT_EQ(0, chdir(dir.c_str()));
    }
    // The result is cast away because a destructor has no way to report it.
    ~ScopedCwd() { (void)!chdir(saved_.c_str()); }

private:
    std::string saved_;
};

// ---- Address texts ----

struct TextCase {
    const char *name;
    aud_sockaddr address;
    // Expected text of aud_sockaddr_to_string(): for an inet record the address, the port and the
    // record length.
    const char *full;
    // Expected text of aud_sockaddr_to_address_string(): the address alone, with no port or
    // length.
    const char *address_only;
};

// The port is given in host order; SockaddrInet.FamiliesAndErrors shows get_port returning it as
// given and get_port_raw returning it in network order.
aud_sockaddr inet(const char *text, uint16_t port)
{
    aud_sockaddr a;
    aud_sockaddr_set_inet(&a, ipv4(text), port);
    return a;
}

// The result code is dropped, so a path that is too long leaves a record with an empty path and
// length 0. A relative path is made absolute against the current directory.
aud_sockaddr unixPath(const char *path)
{
    aud_sockaddr a;
    aud_sockaddr_set_unix(&a, path);
    return a;
}

// The tests show that a cleared record formats as empty text, counts as "any" and equals nothing,
// not even itself.
aud_sockaddr unset()
{
    aud_sockaddr a;
    aud_sockaddr_clear(&a);
    return a;
}

TEST(SockaddrText, FormsOfEachFamily)
{
    // In "(len=16)", 16 is the record length stored for an inet record. A unix record prints only
    // its path, and the cleared record prints nothing in either form.
    const TextCase cases[] = {
        {"inet with port", inet("192.168.1.10", 4440), "192.168.1.10:4440 (len=16)", "192.168.1.10"},
        {"inet wildcard", inet("0.0.0.0", 0), "0.0.0.0:0 (len=16)", "0.0.0.0"},
        {"inet top of range", inet("255.255.255.255", 65535), "255.255.255.255:65535 (len=16)", "255.255.255.255"},
        {"unix path", unixPath("/var/run/aurel/arcp"), "/var/run/aurel/arcp", "/var/run/aurel/arcp"},
        {"unset", unset(), "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.full, toString(c.address));
        char buffer[256];
        EXPECT_STREQ(c.address_only, aud_sockaddr_to_address_string(&c.address, buffer, sizeof(buffer)));
    }
}

TEST(SockaddrText, SmallBufferIsCutAndTerminated)
{
    aud_sockaddr a = inet("192.168.1.10", 4440);
    char buffer[8];
    // Filling the buffer with 'x' first means a missing terminator would show up as stray
    // characters in the compared text.
    memset(buffer, 'x', sizeof(buffer));
    // Seven characters plus the NUL fill the 8 bytes, so the text is cut inside the address,
    // before the port.
    EXPECT_STREQ("192.168", aud_sockaddr_to_string(&a, buffer, sizeof(buffer)));
}

TEST(Ipv4Text, ToStringNeedsSixteenBytes)
{
    char buffer[16];
    EXPECT_EQ(nullptr, aud_ipv4_to_string(ipv4("1.2.3.4"), buffer, 15));
    EXPECT_STREQ("255.255.255.255", aud_ipv4_to_string(ipv4("255.255.255.255"), buffer, 16));
    EXPECT_STREQ("10.0.0.1", aud_ipv4_to_string(ipv4("10.0.0.1"), buffer, 16));
}

TEST(Ipv4Text, FromString)
{
    uint32_t value = 0;
    EXPECT_EQ(AUD_SUCCESS, aud_ipv4_from_string("192.168.0.1", &value));
    EXPECT_EQ(ipv4("192.168.0.1"), value);
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_ipv4_from_string("not an address", &value));
    // A null text is refused with the same code as an unparsable one, and no value is read from
    // it.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_ipv4_from_string(nullptr, &value));
}

TEST(Ipv4, MulticastRange)
{
    const struct {
        const char *address;
        int multicast;
    } cases[] = {
        {"223.255.255.255", 0}, {"224.0.0.0", 1}, {"224.0.0.251", 1},
        {"239.255.255.255", 1}, {"240.0.0.0", 0}, {"127.0.0.1", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(c.multicast, aud_ipv4_is_multicast(ipv4(c.address)));
        aud_sockaddr a = inet(c.address, 1);
        // The record-level test must agree with the bare address test for every case.
        EXPECT_EQ(c.multicast, aud_sockaddr_is_multicast(&a));
    }
}

// ---- Building addresses ----

TEST(SockaddrInet, FamiliesAndErrors)
{
    aud_sockaddr a;
    // Family 0 is a bad argument, while AF_INET6 is a known family that is not supported; the two
    // cases return different codes.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_sockaddr_set_inet_any(&a, 0, 80));
    EXPECT_EQ(AUD_ERR_NOTSUPPORTED, aud_sockaddr_set_inet_any(&a, AF_INET6, 80));
    EXPECT_EQ(AUD_SUCCESS, aud_sockaddr_set_inet_any(&a, AF_INET, 80));
    EXPECT_TRUE(aud_sockaddr_is_any(&a));
    EXPECT_EQ(80, aud_sockaddr_get_port(&a));
    // The raw port stays in network byte order, so it equals htons(80) and not 80.
    EXPECT_EQ(htons(80), aud_sockaddr_get_port_raw(&a));

    // The loopback builder accepts only AF_INET; AF_UNIX is refused as not supported.
    EXPECT_EQ(AUD_ERR_NOTSUPPORTED, aud_sockaddr_set_inet_loopback(&a, AF_UNIX, 1));
    EXPECT_EQ(AUD_SUCCESS, aud_sockaddr_set_inet_loopback(&a, AF_INET, 4440));
    EXPECT_TRUE(aud_sockaddr_is_loopback(&a));
    EXPECT_TRUE(aud_sockaddr_is_local(&a));

    // 300 lies outside the 0 to 255 range of an octet, so the text is refused.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_sockaddr_set_inet_string(&a, AF_INET, "300.1.1.1", 1));
    EXPECT_EQ(AUD_SUCCESS, aud_sockaddr_set_inet_string(&a, AF_INET, "10.1.2.3", 9875));
    EXPECT_EQ("10.1.2.3:9875 (len=16)", toString(a));

    aud_sockaddr u = unixPath("/tmp/u");
    // A unix record has no port: setting one fails with AUD_ERR_AFNOSUPPORT, and reading one
    // yields 0.
    EXPECT_EQ(AUD_ERR_AFNOSUPPORT, aud_sockaddr_set_port(&u, 1));
    EXPECT_EQ(0, aud_sockaddr_get_port(&u));
    EXPECT_TRUE(aud_sockaddr_is_local(&u));
    EXPECT_FALSE(aud_sockaddr_is_any(&u));
    aud_sockaddr none = unset();
    EXPECT_TRUE(aud_sockaddr_is_any(&none));
    EXPECT_EQ(nullptr, aud_sockaddr_get_unix_path(&a));
}

TEST(SockaddrInet, FromPlatform)
{
    struct sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_port = htons(5353);
    in.sin_addr.s_addr = ipv4("224.0.0.251");
    aud_sockaddr a;
    EXPECT_EQ(AUD_SUCCESS, aud_sockaddr_from_platform(&a, reinterpret_cast<sockaddr *>(&in)));
    EXPECT_EQ("224.0.0.251:5353 (len=16)", toString(a));

    struct sockaddr_un un {};
    un.sun_family = AF_UNIX;
    strcpy(un.sun_path, "/tmp/p");
    EXPECT_EQ(AUD_SUCCESS, aud_sockaddr_from_platform(&a, reinterpret_cast<sockaddr *>(&un)));
    // A record taken from the platform keeps the full sizeof(sockaddr_un) as its length, while
    // aud_sockaddr_set_unix() stores a length that follows the path (see PathLengthLimits).
    EXPECT_EQ(sizeof(sockaddr_un), a.len);
    EXPECT_STREQ("/tmp/p", aud_sockaddr_get_unix_path(&a));

    struct sockaddr_in6 in6 {};
    in6.sin6_family = AF_INET6;
    // Only the family field is set, and it alone is enough for the IPv6 record to be refused.
    EXPECT_EQ(AUD_ERR_NOTSUPPORTED, aud_sockaddr_from_platform(&a, reinterpret_cast<sockaddr *>(&in6)));
}

TEST(SockaddrEquals, Rules)
{
    aud_sockaddr a = inet("10.0.0.1", 1);
    aud_sockaddr same = inet("10.0.0.1", 1);
    aud_sockaddr other_port = inet("10.0.0.1", 2);
    aud_sockaddr none = unset();
    EXPECT_TRUE(aud_sockaddr_equals(&a, &same));
    EXPECT_FALSE(aud_sockaddr_equals(&a, &other_port));
    // address_equals ignores the port, so ports 1 and 2 on the same host compare equal.
    EXPECT_TRUE(aud_sockaddr_address_equals(&a, &other_port));
    // A cleared record never equals anything, itself included.
    EXPECT_FALSE(aud_sockaddr_equals(&none, &none));
    EXPECT_FALSE(aud_sockaddr_equals(&a, nullptr));

    // Unix records compare by path, whatever lies behind the NUL.
    aud_sockaddr p1 = unixPath("/tmp/sock");
    aud_sockaddr p2 = unixPath("/tmp/sock");
    // The path "/tmp/sock" ends with its NUL at index 9, so byte 50 lies in the unused tail.
    p2.addr.un.sun_path[50] = 'z';
    EXPECT_TRUE(aud_sockaddr_equals(&p1, &p2));
    aud_sockaddr p3 = unixPath("/tmp/sock2");
    EXPECT_FALSE(aud_sockaddr_equals(&p1, &p3));
    // For unix records address_equals reports false even when the paths match; only
    // aud_sockaddr_equals compares paths.
    EXPECT_FALSE(aud_sockaddr_address_equals(&p1, &p2));
}

TEST(SockaddrEquals, LengthByteBeyondTheRecordIsBounded)
{
    // A corrupt length byte must not make the comparison read past the
    // record (the sanitizer build would report it).
    aud_sockaddr a = inet("10.0.0.1", 1);
    aud_sockaddr b = a;
    // 255 is larger than the whole record, so a comparison that trusted this byte would run past
    // the end of the record.
    a.len = 255;
    b.len = 255;
    EXPECT_TRUE(aud_sockaddr_equals(&a, &b));
}

// ---- Unix paths ----

TEST(SockaddrUnix, PathLengthLimits)
{
    aud_sockaddr a;
    std::string longest = "/" + std::string(106, 'a');
    // sun_path is 108 bytes, so 107 characters plus the NUL is the longest path that fits.
    ASSERT_EQ(107u, longest.size());
    EXPECT_EQ(AUD_SUCCESS, aud_sockaddr_set_unix(&a, longest.c_str()));
    // 110 = 2 bytes of family + 107 path bytes + 1 NUL.
    EXPECT_EQ(110, a.len);
    EXPECT_EQ(longest, aud_sockaddr_get_unix_path(&a));

    std::string too_long = "/" + std::string(107, 'a');
    // One more character leaves no room for the NUL, so the path is refused instead of being cut
    // short.
    EXPECT_EQ(AUD_ERR_TRUNCATED, aud_sockaddr_set_unix(&a, too_long.c_str()));
    // No cut-down path is left that would name some other socket.
    EXPECT_STREQ("", aud_sockaddr_get_unix_path(&a));
    EXPECT_EQ(0, a.len);
}

TEST(SockaddrUnix, RelativePathIsMadeAbsolute)
{
    // The test depends on the directory being /tmp: the expected absolute path and the length
    // limits in the next test both count its five characters "/tmp/".
    ScopedCwd cwd("/tmp");
    aud_sockaddr a;
    ASSERT_EQ(AUD_SUCCESS, aud_sockaddr_set_unix(&a, "x"));
    EXPECT_STREQ("/tmp/x", aud_sockaddr_get_unix_path(&a));
    // 9 = 2 bytes of family + 6 bytes of "/tmp/x" + 1 NUL.
    EXPECT_EQ(9, a.len);
}

TEST(SockaddrUnix, RelativePathTooLongOnceAbsolute)
{
    ScopedCwd cwd("/tmp");
    aud_sockaddr a;
    // "/tmp/" + 102 characters = 107: fits; one more does not.
    EXPECT_EQ(AUD_SUCCESS, aud_sockaddr_set_unix(&a, std::string(102, 'r').c_str()));
    // 5 + 103 = 108 characters, one more than the 107 that fit.
    EXPECT_EQ(AUD_ERR_TRUNCATED, aud_sockaddr_set_unix(&a, std::string(103, 'r').c_str()));
}

TEST(SockaddrUnix, NullOrEmptyPathMakesTemporaryName)
{
    // The cast makes both list elements const char *, so null and the empty string each run
    // through the same body.
    for (const char *path : {static_cast<const char *>(nullptr), ""}) {
        aud_sockaddr a;
        ASSERT_EQ(AUD_SUCCESS, aud_sockaddr_set_unix(&a, path));
        std::string made = aud_sockaddr_get_unix_path(&a);
        EXPECT_EQ(0u, made.rfind("/tmp/s", 0)) << made;
        // 12 characters are "/tmp/s" followed by six more.
        EXPECT_EQ(12u, made.size());
        // As with any set path, the length is 2 bytes of family plus the path plus its NUL.
        EXPECT_EQ(made.size() + 3, a.len);
        // A placeholder file is created to hold the name, so the test removes it afterwards.
        EXPECT_TRUE(fileExists(made));
        unlink(made.c_str());
    }
}

TEST(SockaddrUnix, SetPathNeedsUnixRecord)
{
    aud_sockaddr a = inet("10.0.0.1", 1);
    // Unlike aud_sockaddr_set_unix(), this call only replaces the path of a record that is already
    // unix and refuses an inet one.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_sockaddr_set_unix_path(&a, "/tmp/x"));
    a = unixPath("/tmp/a");
    EXPECT_EQ(AUD_SUCCESS, aud_sockaddr_set_unix_path(&a, "/tmp/bb"));
    EXPECT_STREQ("/tmp/bb", aud_sockaddr_get_unix_path(&a));
    // 10 = 2 + 7 bytes of "/tmp/bb" + 1.
    EXPECT_EQ(10, a.len);
}

TEST(TempPath, Errors)
{
    vexa::test::TempDir dir;
    char buffer[256];
    // An empty directory name is refused before any buffer check.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_make_temp_path("", buffer, sizeof(buffer)));
    // Directory, "/sXXXXXX" and the NUL must fit.
    EXPECT_EQ(AUD_ERR_NOBUFS, aud_make_temp_path(dir.path().c_str(), buffer, dir.path().size() + 8));
    // A directory that does not exist reports AUD_ERR_NODATA, not a buffer or parameter error.
    EXPECT_EQ(AUD_ERR_NODATA, aud_make_temp_path((dir.path() + "/missing").c_str(), buffer, sizeof(buffer)));

    // Adding one byte to the size refused above is exactly enough.
    ASSERT_EQ(AUD_SUCCESS, aud_make_temp_path(dir.path().c_str(), buffer, dir.path().size() + 9));
    EXPECT_EQ(dir.path() + "/s", std::string(buffer).substr(0, dir.path().size() + 2));
    EXPECT_TRUE(fileExists(buffer));
    char second[256];
    ASSERT_EQ(AUD_SUCCESS, aud_make_temp_path(dir.path().c_str(), second, sizeof(second)));
    // Each call creates its own file, so two calls in one directory give different names.
    EXPECT_STRNE(buffer, second);
}

// ---- Sockets ----

TEST(Socket, OpenDgramRefusesAnOpenDescriptor)
{
    int before = nextFreeFd();
    int fd = 0;
    // An fd that is not -1 counts as an open descriptor and is refused, so callers must set it to
    // -1 first; the value is left as it was and no socket is opened.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_socket_open_dgram(&fd, AF_INET));
    EXPECT_EQ(0, fd);
    EXPECT_EQ(before, nextFreeFd());
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_socket_open_dgram(nullptr, AF_INET));

    fd = -1;
    ASSERT_EQ(AUD_SUCCESS, aud_socket_open_dgram(&fd, AF_INET));
    EXPECT_TRUE(aud_socket_is_valid(fd));
    EXPECT_EQ(AUD_SUCCESS, aud_socket_close(&fd));
    // Closing resets the caller's variable to -1, so a second close is a harmless success.
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(AUD_SUCCESS, aud_socket_close(&fd));
}

TEST(Socket, NegativeDescriptorsAndNullArguments)
{
    char data[4] = {};
    size_t len = sizeof(data);
    aud_sockaddr a = inet("127.0.0.1", 1);
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_socket_bind(-1, &a));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_socket_connect(-1, &a));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_socket_recv(-1, data, &len));
    // Descriptor 3 is non-negative, so what is refused here is the null length pointer and not the
    // descriptor.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_socket_send(3, data, nullptr));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_socket_sendto(3, data, &len, nullptr));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_socket_set_reuseaddr(-1, 1));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_socket_wait_readable(nullptr, 1, nullptr));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_socket_wait_readable_one(-1, nullptr));
    // select() has room for FD_SETSIZE descriptors only; a larger one would
    // write past its set.
    int beyond[1] = {FD_SETSIZE};
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_socket_wait_readable(beyond, 1, nullptr));
    // Nothing to wait for: without a timeout select() would never return.
    int none[2] = {-1, -1};
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_socket_wait_readable(none, 2, nullptr));
    aud_socket_recv_info info{};
    // A null length pointer is refused for the call that also fills receive info.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_socket_recv_with_info(3, data, nullptr, &info));
}

TEST(Socket, FailedBindClosesTheSocket)
{
    int holder = -1;
    aud_sockaddr any;
    aud_sockaddr_set_inet(&any, ipv4("127.0.0.1"), 0);
    // Port 0 lets the system choose a free port; reading the local address back gives the port
    // actually bound.
    ASSERT_EQ(AUD_SUCCESS, aud_socket_open_bound(&holder, &any));
    aud_sockaddr taken;
    ASSERT_EQ(AUD_SUCCESS, aud_socket_get_local_address(holder, &taken));
    EXPECT_EQ(AUD_SOCKADDR_INET_LEN, taken.len);

    int before = nextFreeFd();
    int fd = -1;
    // Binding a second socket to the same address and port fails, and the socket opened for the
    // attempt is closed again: fd stays -1 and no descriptor is left open.
    EXPECT_EQ(AUD_ERR_ADDRINUSE, aud_socket_open_bound(&fd, &taken));
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(before, nextFreeFd());
    aud_socket_close(&holder);
}

TEST(Socket, OpenConnectedClosesOnFailure)
{
    int before = nextFreeFd();
    int fd = -1;
    aud_sockaddr nowhere = unixPath("/tmp/no-such-socket-for-aurel-tests");
    // The unlink makes sure nothing is listening at the path, so the connect must fail.
    unlink("/tmp/no-such-socket-for-aurel-tests");
    EXPECT_NE(AUD_SUCCESS, aud_socket_open_connected(&fd, &nowhere));
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(before, nextFreeFd());
}

TEST(Socket, OpenUnixRefusesOtherFamilies)
{
    int fd = -1;
    // aud_socket_open_unix() takes only AF_UNIX; any other family is refused before anything is
    // opened.
    EXPECT_EQ(AUD_ERR_NOTSUPPORTED, aud_socket_open_unix(&fd, AF_INET, nullptr, nullptr));
    EXPECT_EQ(-1, fd);
}

TEST(Socket, UnixDatagramsBetweenTemporaryPaths)
{
    int server = -1;
    int client = -1;
    aud_sockaddr server_address;
    aud_sockaddr client_address;
    // A null path and the empty path both make a temporary name, as in
    // NullOrEmptyPathMakesTemporaryName.
    ASSERT_EQ(AUD_SUCCESS, aud_socket_open_unix(&server, AF_UNIX, nullptr, &server_address));
    ASSERT_EQ(AUD_SUCCESS, aud_socket_open_unix(&client, AF_UNIX, "", &client_address));
    std::string server_path = aud_sockaddr_get_unix_path(&server_address);
    std::string client_path = aud_sockaddr_get_unix_path(&client_address);
    EXPECT_NE(server_path, client_path);

    // The placeholder file of the temporary name has become the socket.
    struct stat st;
    ASSERT_EQ(0, stat(server_path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    const char message[] = "hello";
    // sizeof includes the NUL, so 6 bytes are sent and STREQ can read the received buffer as text.
    size_t len = sizeof(message);
    ASSERT_EQ(AUD_SUCCESS, aud_socket_sendto(client, message, &len, &server_address));
    EXPECT_EQ(sizeof(message), len);

    char buffer[64];
    len = sizeof(buffer);
    aud_sockaddr from;
    ASSERT_EQ(AUD_SUCCESS, aud_socket_recvfrom(server, buffer, &len, &from));
    EXPECT_EQ(sizeof(message), len);
    EXPECT_STREQ(message, buffer);
    EXPECT_TRUE(aud_sockaddr_equals(&from, &client_address));
    // The sender address reported by recvfrom has the same path-based length: 2 bytes of family +
    // path + NUL.
    EXPECT_EQ(client_path.size() + 3, from.len);

    // Closing removes the socket files.
    aud_socket_close(&server);
    aud_socket_close(&client);
    // After close, neither the socket file nor the temporary name made for it remains.
    EXPECT_FALSE(fileExists(server_path));
    EXPECT_FALSE(fileExists(client_path));
}

TEST(Socket, BindReplacesStaleSocketFile)
{
    vexa::test::TempDir dir;
    std::string path = dir.file("svc");
    // An ordinary file already holds the path, so binding must remove it first or fail with the
    // address in use.
    dir.write("svc", "stale");
    int fd = -1;
    aud_sockaddr address;
    ASSERT_EQ(AUD_SUCCESS, aud_socket_open_unix(&fd, AF_UNIX, path.c_str(), &address));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    aud_socket_close(&fd);
}

TEST(Socket, OptionsOnAUdpSocket)
{
    int fd = -1;
    ASSERT_EQ(AUD_SUCCESS, aud_socket_open_dgram(&fd, AF_INET));
    EXPECT_EQ(AUD_SUCCESS, aud_socket_set_blocking(fd, 0));
    // set_blocking(fd, 0) turns O_NONBLOCK on, and set_blocking(fd, 1) turns it off again.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(AUD_SUCCESS, aud_socket_set_blocking(fd, 1));
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);

    EXPECT_EQ(AUD_SUCCESS, aud_socket_set_reuseaddr(fd, 1));
    int value = 0;
    socklen_t size = sizeof(value);
    getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, &size);
    EXPECT_EQ(1, value);
    // Only exactly 1 switches the option on.
    EXPECT_EQ(AUD_SUCCESS, aud_socket_set_reuseport(fd, 2));
    getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &value, &size);
    EXPECT_EQ(0, value);

    EXPECT_EQ(AUD_SUCCESS, aud_socket_set_recv_buffer(fd, 65536));
    int buffer = 0;
    EXPECT_EQ(AUD_SUCCESS, aud_socket_get_recv_buffer(fd, &buffer));
    // Only a lower bound is checked, because the system may grant more than was asked.
    EXPECT_GE(buffer, 65536);
    EXPECT_EQ(AUD_SUCCESS, aud_socket_get_send_buffer(fd, &buffer));
    EXPECT_GT(buffer, 0);

    // The second field holds microseconds: 1500000 is 1.5 s, which reaches the socket option as 1
    // s and 500000 µs.
    aud_utime timeout = {0, 1500000};
    EXPECT_EQ(AUD_SUCCESS, aud_socket_set_recv_timeout(fd, &timeout));
    struct timeval tv {};
    size = sizeof(tv);
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &size);
    EXPECT_EQ(1, tv.tv_sec);
    EXPECT_EQ(500000, tv.tv_usec);

    EXPECT_EQ(AUD_SUCCESS, aud_socket_set_multicast_loop(fd, 0));
    unsigned char loop = 1;
    size = sizeof(loop);
    // IP_MULTICAST_LOOP is read into a single byte, which starts at 1 so that the 0 read back
    // shows the change.
    getsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, &size);
    EXPECT_EQ(0, loop);
    // An unknown interface name yields AUD_ERR_NODEV.
    EXPECT_EQ(AUD_ERR_NODEV, aud_socket_bind_to_device(fd, "no-such-if0"));
    aud_socket_close(&fd);
}

TEST(Socket, MulticastGroupMustBeInRange)
{
    int fd = -1;
    ASSERT_EQ(AUD_SUCCESS, aud_socket_open_dgram(&fd, AF_INET));
    aud_interface lo{};
    // Only the index of the aud_interface is filled; the value-initialised rest is all zero.
    lo.index = if_nametoindex("lo");
    aud_sockaddr group = inet("239.255.0.1", 0);
    aud_sockaddr unicast = inet("192.168.0.1", 0);
    aud_sockaddr unix_group = unixPath("/tmp/g");
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_socket_join_multicast(fd, &unicast, &lo));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_socket_join_multicast(fd, &unix_group, &lo));
    // A null interface is refused even for a valid group.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_socket_join_multicast(fd, &group, nullptr));
    EXPECT_EQ(AUD_SUCCESS, aud_socket_join_multicast(fd, &group, &lo));
    // Leaving succeeds only because the join before it succeeded.
    EXPECT_EQ(AUD_SUCCESS, aud_socket_leave_multicast(fd, &group, &lo));
    aud_socket_close(&fd);
}

// Two loopback UDP sockets: a receiver on an ephemeral port of 127.0.0.1
// and a sender.
class LoopbackPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        aud_sockaddr local = inet("127.0.0.1", 0);
        ASSERT_EQ(AUD_SUCCESS, aud_socket_open_bound(&receiver_, &local));
        // The chosen port is read back so that send() can address the receiver.
        ASSERT_EQ(AUD_SUCCESS, aud_socket_get_local_address(receiver_, &receiver_address_));
        ASSERT_EQ(AUD_SUCCESS, aud_socket_open_bound(&sender_, &local));
        // The sender's real address is kept so that tests can compare it with the source reported
        // for a received datagram.
        ASSERT_EQ(AUD_SUCCESS, aud_socket_get_local_address(sender_, &sender_address_));
    }
    void TearDown() override
    {
        // Closing a descriptor that is still -1 succeeds, so this is fine even when SetUp stopped
        // part way.
        aud_socket_close(&receiver_);
        aud_socket_close(&sender_);
    }
    void send(const std::string &text)
    {
        size_t len = text.size();
        // No NUL is sent, so lengths seen by the receiver equal text.size(). A failed ASSERT here
        // returns only from send(), and the calling test goes on.
        ASSERT_EQ(AUD_SUCCESS, aud_socket_sendto(sender_, text.data(), &len, &receiver_address_));
        ASSERT_EQ(text.size(), len);
    }

    int receiver_ = -1;
    int sender_ = -1;
    aud_sockaddr receiver_address_;
    aud_sockaddr sender_address_;
};

TEST_F(LoopbackPair, ReceiveWithInfoGivesWhatWasAskedFor)
{
    // Packet info must be switched on before the datagram arrives for the destination and
    // interface to be reported.
    ASSERT_EQ(AUD_SUCCESS, aud_socket_enable_pktinfo(receiver_, 1));

    send("with everything");
    char buffer[64] = {};
    size_t len = sizeof(buffer);
    aud_socket_recv_info info{};
    info.flags = AUD_SOCKET_RECV_SOURCE | AUD_SOCKET_RECV_DEST | AUD_SOCKET_RECV_IFINDEX | AUD_SOCKET_RECV_TTL;
    ASSERT_EQ(AUD_SUCCESS, aud_socket_recv_with_info(receiver_, buffer, &len, &info));
    // 15 is the length of "with everything".
    EXPECT_EQ(15u, len);
    // On return the flags list what was actually filled; here every field asked for was available.
    EXPECT_EQ(info.flags,
              AUD_SOCKET_RECV_SOURCE | AUD_SOCKET_RECV_DEST | AUD_SOCKET_RECV_IFINDEX | AUD_SOCKET_RECV_TTL);
    EXPECT_TRUE(aud_sockaddr_equals(&info.source, &sender_address_)) << toString(info.source);
    // The destination is reported as an address only, with port 0.
    EXPECT_EQ("127.0.0.1:0 (len=16)", toString(info.dest));
    EXPECT_EQ(if_nametoindex("lo"), info.ifindex);
    // 64 is the TTL the test expects on a datagram sent over loopback.
    EXPECT_EQ(64, info.ttl);

    // Only the interface index asked for: nothing else is filled.
    send("index only");
    len = sizeof(buffer);
    aud_socket_recv_info partial{};
    partial.flags = AUD_SOCKET_RECV_IFINDEX;
    ASSERT_EQ(AUD_SUCCESS, aud_socket_recv_with_info(receiver_, buffer, &len, &partial));
    EXPECT_EQ(AUD_SOCKET_RECV_IFINDEX, partial.flags);
    // Fields not asked for stay as value-initialisation left them: family 0 and TTL 0.
    EXPECT_EQ(0, partial.source.addr.sa.sa_family);
    EXPECT_EQ(0, partial.dest.addr.sa.sa_family);
    EXPECT_EQ(0, partial.ttl);
}

TEST_F(LoopbackPair, ReceiveWithInfoWithoutPktinfoGivesOnlySource)
{
    send("plain");
    char buffer[64];
    size_t len = sizeof(buffer);
    aud_socket_recv_info info{};
    info.flags = AUD_SOCKET_RECV_SOURCE | AUD_SOCKET_RECV_DEST | AUD_SOCKET_RECV_IFINDEX;
    ASSERT_EQ(AUD_SUCCESS, aud_socket_recv_with_info(receiver_, buffer, &len, &info));
    // Without packet info only the source can be given, so the flags are cut down to
    // AUD_SOCKET_RECV_SOURCE while len still reports the 5 bytes of "plain".
    EXPECT_EQ(AUD_SOCKET_RECV_SOURCE, info.flags);
    EXPECT_EQ(5u, len);
}

TEST_F(LoopbackPair, ConnectedSendRecvAndPeek)
{
    // Connecting the UDP sender fixes its peer, so aud_socket_send() needs no address.
    ASSERT_EQ(AUD_SUCCESS, aud_socket_connect(sender_, &receiver_address_));
    aud_sockaddr peer;
    ASSERT_EQ(AUD_SUCCESS, aud_socket_get_peer_address(sender_, &peer));
    EXPECT_TRUE(aud_sockaddr_equals(&peer, &receiver_address_));

    size_t len = 3;
    ASSERT_EQ(AUD_SUCCESS, aud_socket_send(sender_, "abc", &len));
    char buffer[8] = {};
    len = sizeof(buffer);
    // A null timeout waits with no time limit, until the datagram is readable.
    ASSERT_EQ(AUD_SUCCESS, aud_socket_wait_readable_one(receiver_, nullptr));
    // Peeking leaves the datagram queued, so the recv that follows still gets all 3 bytes.
    ASSERT_EQ(AUD_SUCCESS, aud_socket_peek(receiver_, buffer, &len));
    EXPECT_EQ(3u, len);
    len = sizeof(buffer);
    ASSERT_EQ(AUD_SUCCESS, aud_socket_recv(receiver_, buffer, &len));
    EXPECT_EQ(std::string("abc"), std::string(buffer, len));

    // Nothing left: a non-blocking peek reports would-block as TIMEDOUT.
    len = sizeof(buffer);
    // The test expects an empty queue to report AUD_ERR_TIMEDOUT here, with len set to 0.
    EXPECT_EQ(AUD_ERR_TIMEDOUT, aud_socket_peek(receiver_, buffer, &len));
    EXPECT_EQ(0u, len);
}

TEST_F(LoopbackPair, WaitReadableMarksTheOthers)
{
    send("x");
    int fds[2] = {sender_, receiver_};
    aud_utime timeout = {1, 0};
    // The array is both input and output: each descriptor that is not readable is replaced with -1
    // and each ready one is kept.
    EXPECT_EQ(AUD_SUCCESS, aud_socket_wait_readable(fds, 2, &timeout));
    EXPECT_EQ(-1, fds[0]);
    EXPECT_EQ(receiver_, fds[1]);

    char buffer[8];
    size_t len = sizeof(buffer);
    aud_socket_recv(receiver_, buffer, &len);
    // A new array is needed because the first call overwrote fds[0].
    int idle[2] = {sender_, receiver_};
    // 20000 µs is 20 ms.
    aud_utime short_wait = {0, 20000};
    EXPECT_EQ(AUD_ERR_TIMEDOUT, aud_socket_wait_readable(idle, 2, &short_wait));
    // On timeout every entry is marked -1.
    EXPECT_EQ(-1, idle[0]);
    EXPECT_EQ(-1, idle[1]);
}

TEST(Socket, PairCarriesBytes)
{
    int fds[2];
    // The two ends are connected to each other, so bytes sent on one arrive on the other.
    ASSERT_EQ(AUD_SUCCESS, aud_socket_pair(fds));
    size_t len = 2;
    ASSERT_EQ(AUD_SUCCESS, aud_socket_send(fds[0], "ok", &len));
    char buffer[4];
    len = sizeof(buffer);
    ASSERT_EQ(AUD_SUCCESS, aud_socket_recv(fds[1], buffer, &len));
    EXPECT_EQ(2u, len);
    aud_socket_close(&fds[0]);
    aud_socket_close(&fds[1]);
}

// Multicast membership decides delivery: inside a private namespace a
// datagram sent to a group through veth0 comes back through the multicast
// loop to a socket only while that socket is a member on veth0. (Native
// only: user-mode emulation does not pass IP_MULTICAST_ALL on.)
TEST(SocketMulticastNative, MembershipDecidesDelivery)
{
    // The private namespace keeps the veth pair and the group traffic away from the host's own
    // interfaces.
    AUD_ENTER_PRIVATE_NETNS();
    ASSERT_TRUE(aud_net_test::ip("link add veth0 type veth peer name veth1"));
    ASSERT_TRUE(aud_net_test::ip("addr add 10.9.0.1/24 dev veth0"));
    ASSERT_TRUE(aud_net_test::ip("addr add 10.9.0.2/24 dev veth1"));
    ASSERT_TRUE(aud_net_test::ip("link set veth0 up"));
    ASSERT_TRUE(aud_net_test::ip("link set veth1 up"));

    aud_interface veth0{};
    veth0.index = if_nametoindex("veth0");
    ASSERT_NE(0u, veth0.index);

    int receiver = -1;
    aud_sockaddr bind_address;
    aud_sockaddr_set_inet_any(&bind_address, AF_INET, 9875);
    ASSERT_EQ(AUD_SUCCESS, aud_socket_open_dgram(&receiver, AF_INET));
    ASSERT_EQ(AUD_SUCCESS, aud_socket_set_reuseaddr(receiver, 1));
    ASSERT_EQ(AUD_SUCCESS, aud_socket_bind(receiver, &bind_address));
    // With IP_MULTICAST_ALL off, the socket receives only groups it has joined itself.
    ASSERT_EQ(AUD_SUCCESS, aud_socket_set_multicast_all(receiver, 0));
    ASSERT_EQ(AUD_SUCCESS, aud_socket_enable_pktinfo(receiver, 1));

    int sender = -1;
    ASSERT_EQ(AUD_SUCCESS, aud_socket_open_dgram(&sender, AF_INET));
    ASSERT_EQ(AUD_SUCCESS, aud_socket_set_multicast_if(sender, &veth0));
    // Loop 1 delivers the sender's own multicast back to this host, which is the only way the
    // receiver can see it, since both sockets are in the same namespace.
    ASSERT_EQ(AUD_SUCCESS, aud_socket_set_multicast_loop(sender, 1));
    // A TTL of 1 keeps the datagram on the directly attached link.
    ASSERT_EQ(AUD_SUCCESS, aud_socket_set_multicast_ttl(sender, 1));

    aud_sockaddr group = inet("239.255.255.255", 9875);
    auto sendAndWait = [&](const char *text) {
        size_t len = strlen(text);
        EXPECT_EQ(AUD_SUCCESS, aud_socket_sendto(sender, text, &len, &group));
        // 300000 µs is 300 ms of waiting for the datagram.
        aud_utime wait = {0, 300000};
        return aud_socket_wait_readable_one(receiver, &wait);
    };

    // The datagram sent before the join is never queued, so the recv after the join reads "member"
    // and nothing older.
    EXPECT_EQ(AUD_ERR_TIMEDOUT, sendAndWait("before join"));

    ASSERT_EQ(AUD_SUCCESS, aud_socket_join_multicast(receiver, &group, &veth0));
    ASSERT_EQ(AUD_SUCCESS, sendAndWait("member"));
    char buffer[64] = {};
    size_t len = sizeof(buffer);
    aud_socket_recv_info info{};
    info.flags = AUD_SOCKET_RECV_DEST | AUD_SOCKET_RECV_IFINDEX | AUD_SOCKET_RECV_SOURCE;
    ASSERT_EQ(AUD_SUCCESS, aud_socket_recv_with_info(receiver, buffer, &len, &info));
    EXPECT_EQ("member", std::string(buffer, len));
    EXPECT_EQ("239.255.255.255:0 (len=16)", toString(info.dest));
    // The datagram comes back through the multicast loop on veth0, so its interface index is
    // veth0's.
    EXPECT_EQ(veth0.index, info.ifindex);
    char text[32];
    EXPECT_STREQ("10.9.0.1", aud_sockaddr_to_address_string(&info.source, text, sizeof(text)));

    ASSERT_EQ(AUD_SUCCESS, aud_socket_leave_multicast(receiver, &group, &veth0));
    // After leaving the group the receiver gets nothing again, which shows that membership alone
    // decides delivery.
    EXPECT_EQ(AUD_ERR_TIMEDOUT, sendAndWait("after leave"));

    aud_socket_close(&sender);
    aud_socket_close(&receiver);
}

} // namespace
