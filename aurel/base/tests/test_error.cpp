// Result-code table, errno map and message texts.

#include <errno.h>
#include <string.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "aud_error.h"

namespace {

struct CodeRow {
    aud_error code;
    const char *name;
    const char *description;
};

// A few rows written out from the documented table: the first, the last, and
// ones peers and stored logs meet most.
TEST(ErrorTable, KnownRows)
{
    const CodeRow rows[] = {
        {0, "SUCCESS", "success"},
        {3, "INVALIDPARAMETER", "invalid parameter"},
        {10, "TIMEDOUT", "operation timed out"},
        {18, "ACCES", "access"},
        {38, "NODATA", "no data"},
        {51, "BANDWIDTH_EXCEEDED", "bandwidth exceeded"},
    };
    for (const CodeRow &row : rows) {
        SCOPED_TRACE(row.code);
        ASSERT_NE(aud_error_get_name(row.code), nullptr);
        ASSERT_NE(aud_error_get_description(row.code), nullptr);
        EXPECT_STREQ(aud_error_get_name(row.code), row.name);
        EXPECT_STREQ(aud_error_get_description(row.code), row.description);
    }
}

// Every code up to the last has a name of its own and a description, so a
// row left out or shifted shows.
TEST(ErrorTable, EveryCodeHasADistinctNameAndADescription)
{
    std::set<std::string> names;
    for (aud_error code = AUD_SUCCESS; code <= AUD_ERR_BANDWIDTH_EXCEEDED; code++) {
        SCOPED_TRACE(code);
        const char *name = aud_error_get_name(code);
        const char *description = aud_error_get_description(code);
        ASSERT_NE(name, nullptr);
        ASSERT_NE(description, nullptr);
        EXPECT_NE(name[0], '\0');
        EXPECT_NE(description[0], '\0');
        EXPECT_TRUE(names.insert(name).second) << name << " twice";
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

// A few rows of the documented map, its many-to-one entries among them.
TEST(ErrnoMap, MapsListedErrnos)
{
    const ErrnoCase cases[] = {
        {0, AUD_SUCCESS},
        {EINVAL, AUD_ERR_INVALIDPARAMETER},
        {ETIMEDOUT, AUD_ERR_TIMEDOUT},
        {EAGAIN, AUD_ERR_TIMEDOUT},
        {EWOULDBLOCK, AUD_ERR_TIMEDOUT},
        {EPERM, AUD_ERR_ACCES},
        {EACCES, AUD_ERR_ACCES},
        {EEXIST, AUD_ERR_ALREADY},
        {ENOENT, AUD_ERR_NOTFOUND},
        {ECONNREFUSED, AUD_ERR_CONNREFUSED},
        {ESOCKTNOSUPPORT, AUD_ERR_SOCKTNOSUPPORT},
        // Not listed: a system error.
        {EPIPE, AUD_ERR_SYSTEM},
        {ENOSPC, AUD_ERR_SYSTEM},
        {-1, AUD_ERR_SYSTEM},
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
