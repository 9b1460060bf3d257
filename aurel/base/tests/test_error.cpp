// Result-code table, errno map and message texts.

#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "aud_error.h"

namespace {

struct CodeRow {
    aud_error code;
    const char *name;
    const char *description;
};

// The whole table, as peers and stored logs see it.
const CodeRow k_code_rows[] = {
    {0, "SUCCESS", "success"},
    {1, "DONE", "operation done"},
    {2, "SYSTEM", "system-specific error"},
    {3, "INVALIDPARAMETER", "invalid parameter"},
    {4, "INVALIDDATA", "invalid data"},
    {5, "INVALIDSTATE", "invalid state"},
    {6, "NOMEMORY", "out of memory"},
    {7, "INTERRUPTED", "interrupted"},
    {8, "TRUNCATED", "message truncated"},
    {9, "NOTSUPPORTED", "operation not supported"},
    {10, "TIMEDOUT", "operation timed out"},
    {11, "NOTFOUND", "object or item not found"},
    {12, "DNSSDFAIL", "DNS-SD system failed"},
    {13, "RANGE", "data out of range"},
    {14, "POLICY", "administrative policy violation"},
    {15, "VERSION", "unsupported version"},
    {16, "CANCELLED", "operation was cancelled"},
    {17, "CLOSING", "resource is closing"},
    {18, "ACCES", "access"},
    {19, "ADDRINUSE", "address in use"},
    {20, "ADDRNOTAVAIL", "address not available"},
    {21, "AFNOSUPPORT", "address family not supported"},
    {22, "ALREADY", "operation already in progress"},
    {23, "BADF", "bad file"},
    {24, "CONNABORTED", "connection aborted"},
    {25, "CONNREFUSED", "connection refused"},
    {26, "CONNRESET", "connection reset"},
    {27, "DESTADDRREQ", "destination address required"},
    {28, "FAULT", "fault"},
    {29, "HOSTUNREACH", "host unreachable"},
    {30, "INPROGRESS", "operation in progress"},
    {31, "ISCONN", "socket already connected"},
    {32, "MFILE", "too many open files"},
    {33, "MSGSIZE", "message too long"},
    {34, "NETDOWN", "network down"},
    {35, "NETRESET", "network reset"},
    {36, "NETUNREACH", "network unreachable"},
    {37, "NOBUFS", "no buffers"},
    {38, "NODATA", "no data"},
    {39, "NODEV", "no such device"},
    {40, "NOPROTOOPT", "protocol not available"},
    {41, "NORECOVERY", "non-recoverable error"},
    {42, "NOTCONN", "not connected"},
    {43, "NOTINITIALISED", "not initialised"},
    {44, "NOTSOCK", "not a socket"},
    {45, "PROTONOSUPPORT", "unsupported protocol"},
    {46, "PROTOTYPE", "wrong protocol type for socket"},
    {47, "SHUTDOWN", "socket has shut down"},
    {48, "SOCKTNOSUPPORT", "socket type not supported"},
    {49, "TRYAGAIN", "try again"},
    {50, "NOTRUNNING", "not running"},
    {51, "BANDWIDTH_EXCEEDED", "bandwidth exceeded"},
};

TEST(ErrorTable, EveryCodeHasItsNameAndDescription)
{
    for (const CodeRow &row : k_code_rows) {
        SCOPED_TRACE(row.code);
        ASSERT_NE(aud_error_get_name(row.code), nullptr);
        ASSERT_NE(aud_error_get_description(row.code), nullptr);
        EXPECT_STREQ(aud_error_get_name(row.code), row.name);
        EXPECT_STREQ(aud_error_get_description(row.code), row.description);
    }
}

TEST(ErrorTable, NamedConstantsMatchTheirRows)
{
    EXPECT_STREQ(aud_error_get_name(AUD_SUCCESS), "SUCCESS");
    EXPECT_STREQ(aud_error_get_name(AUD_ERR_INVALIDPARAMETER), "INVALIDPARAMETER");
    EXPECT_STREQ(aud_error_get_name(AUD_ERR_TIMEDOUT), "TIMEDOUT");
    EXPECT_STREQ(aud_error_get_name(AUD_ERR_NOTINITIALISED), "NOTINITIALISED");
    EXPECT_STREQ(aud_error_get_name(AUD_ERR_BANDWIDTH_EXCEEDED), "BANDWIDTH_EXCEEDED");
}

TEST(ErrorTable, CodesOutsideTheTableHaveNoTexts)
{
    for (aud_error code : {52, -1, 256, 512, 0x7fffffff}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(aud_error_get_name(code), nullptr);
        EXPECT_EQ(aud_error_get_description(code), nullptr);
    }
}

struct MessageCase {
    aud_error code;
    const char *expected;
};

TEST(ErrorMessage, FormatsTableCodes)
{
    const MessageCase cases[] = {
        {0, "success"},
        {1, "operation done: (0x0001=DONE)"},
        {3, "invalid parameter: (0x0003=INVALIDPARAMETER)"},
        {10, "operation timed out: (0x000a=TIMEDOUT)"},
        {51, "bandwidth exceeded: (0x0033=BANDWIDTH_EXCEEDED)"},
    };
    for (const MessageCase &c : cases) {
        char buffer[AUD_ERROR_MESSAGE_SIZE];
        memset(buffer, 'x', sizeof(buffer));
        EXPECT_STREQ(aud_error_message(c.code, buffer), c.expected) << c.code;
    }
}

// A routing or browsing code handed to the common formatter must still give
// a readable line, never a printf of a null text.
TEST(ErrorMessage, CodeOutsideTableUsesFallbackTexts)
{
    const MessageCase cases[] = {
        {52, "unknown error: (0x0034=UNKNOWN)"},
        {256, "unknown error: (0x0100=UNKNOWN)"},
        {514, "unknown error: (0x0202=UNKNOWN)"},
    };
    for (const MessageCase &c : cases) {
        char buffer[AUD_ERROR_MESSAGE_SIZE];
        EXPECT_STREQ(aud_error_message(c.code, buffer), c.expected) << c.code;
    }
}

TEST(ErrorMessage, SystemErrorCarriesCurrentErrno)
{
    char buffer[AUD_ERROR_MESSAGE_SIZE];
    std::string expected = std::string("System error: ") + strerror(EPIPE) + ": (0x0020)";
    errno = EPIPE;
    EXPECT_EQ(std::string(aud_error_message(AUD_ERR_SYSTEM, buffer)), expected);
}

TEST(ErrorMessage, NullBufferIsRefused)
{
    EXPECT_EQ(aud_error_message(AUD_ERR_TIMEDOUT, nullptr), nullptr);
}

struct ErrnoCase {
    int err;
    aud_error code;
};

TEST(ErrnoMap, MapsEveryListedErrno)
{
    const ErrnoCase cases[] = {
        {0, 0},
        {EINVAL, 3},
        {ENOMEM, 6},
        {EINTR, 7},
        {EOPNOTSUPP, 9},
        {ETIMEDOUT, 10},
        {EAGAIN, 10},
        {EWOULDBLOCK, 10},
        {ENOENT, 11},
        {ERANGE, 13},
        {EPERM, 18},
        {EACCES, 18},
        {EADDRINUSE, 19},
        {EADDRNOTAVAIL, 20},
        {EAFNOSUPPORT, 21},
        {EALREADY, 22},
        {EEXIST, 22},
        {EBADF, 23},
        {ECONNABORTED, 24},
        {ECONNREFUSED, 25},
        {ECONNRESET, 26},
        {EDESTADDRREQ, 27},
        {EFAULT, 28},
        {EHOSTUNREACH, 29},
        {EINPROGRESS, 30},
        {EISCONN, 31},
        {EMFILE, 32},
        {EMSGSIZE, 33},
        {ENETDOWN, 34},
        {ENETRESET, 35},
        {ENETUNREACH, 36},
        {ENOBUFS, 37},
        {ENODATA, 38},
        {ENODEV, 39},
        {ENOPROTOOPT, 40},
        {ENOTCONN, 42},
        {ENOTSOCK, 44},
        {EPROTONOSUPPORT, 45},
        {EPROTOTYPE, 46},
        {ESHUTDOWN, 47},
        {ESOCKTNOSUPPORT, 48},
        // Not listed: a system error.
        {EPIPE, 2},
        {ENOSPC, 2},
        {EIO, 2},
        {-1, 2},
    };
    for (const ErrnoCase &c : cases) {
        EXPECT_EQ(aud_error_from_errno(c.err), c.code) << "errno " << c.err;
    }
}

TEST(ErrnoMap, ErrnoAccessors)
{
    errno = ECONNRESET;
    EXPECT_EQ(aud_errno(), ECONNRESET);
    EXPECT_STREQ(aud_strerror(ENOENT), strerror(ENOENT));
}

} // namespace
