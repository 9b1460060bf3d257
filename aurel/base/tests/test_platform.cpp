// The platform layer: operating-system names, the host name and the default
// device name, sleeping and random numbers.

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "aud_platform.h"

namespace {

TEST(Platform, OsNameFitsOrIsRefusedAndCut)
{
    char buffer[16];
    EXPECT_EQ(aud_platform_get_os_name(buffer, sizeof(buffer)), AUD_SUCCESS);
    // A buffer one byte short still receives the cut prefix and its NUL, yet the call returns an
    // invalid-parameter code, so callers must check the code and not the text.
    EXPECT_STREQ(buffer, "Linux");

    // "Linux" needs six bytes with its NUL.
    char small[5];
    EXPECT_EQ(aud_platform_get_os_name(small, sizeof(small)), AUD_ERR_INVALIDPARAMETER);
    EXPECT_STREQ(small, "Linu");
    char exact[6];
    EXPECT_EQ(aud_platform_get_os_name(exact, sizeof(exact)), AUD_SUCCESS);
    EXPECT_STREQ(exact, "Linux");

    // A null buffer is refused by all three name calls even when the stated size is large enough.
    EXPECT_EQ(aud_platform_get_os_name(nullptr, 16), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_platform_get_os_sysname(nullptr, 16), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_platform_get_os_release(nullptr, 16), AUD_ERR_INVALIDPARAMETER);
}

TEST(Platform, UnameNamesAreCopied)
{
    char sysname[65];
    char release[65];
    EXPECT_EQ(aud_platform_get_os_sysname(sysname, sizeof(sysname)), AUD_SUCCESS);
    EXPECT_STREQ(sysname, "Linux");
    EXPECT_EQ(aud_platform_get_os_release(release, sizeof(release)), AUD_SUCCESS);
    EXPECT_GT(strlen(release), 0u);

    char tiny[2];
    // A two-byte buffer gets the first character of the release and a NUL, and the call still
    // reports an invalid parameter.
    EXPECT_EQ(aud_platform_get_os_release(tiny, sizeof(tiny)), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(tiny[0], release[0]);
    EXPECT_EQ(tiny[1], '\0');
}

TEST(Platform, InitCleanupSleepAndYield)
{
    EXPECT_EQ(aud_platform_init(), AUD_SUCCESS);
    EXPECT_EQ(aud_platform_cleanup(), AUD_SUCCESS);
    EXPECT_EQ(aud_sleep_ms(1), AUD_SUCCESS);
    EXPECT_EQ(aud_yield(), AUD_SUCCESS);
    EXPECT_GE(aud_random(), 0);
}

// The host-name call works in two passes: with a null buffer it only writes the needed size, name
// length plus one for the NUL, and the second call copies into a buffer of that size.
TEST(HostName, SizeFirstThenCopy)
{
    char expected[256] = {};
    // The array is zeroed and gethostname gets one byte less than its size, so expected stays
    // terminated even if the name fills it.
    ASSERT_EQ(0, gethostname(expected, sizeof(expected) - 1));

    size_t size = 0;
    ASSERT_EQ(AUD_SUCCESS, aud_get_host_name(nullptr, &size));
    EXPECT_EQ(strlen(expected) + 1, size);

    std::vector<char> buffer(size);
    ASSERT_EQ(AUD_SUCCESS, aud_get_host_name(buffer.data(), &size));
    EXPECT_STREQ(expected, buffer.data());

    // A short buffer gets a cut, terminated name and the size still tells
    // what the whole name needs.
    char small[3] = {'x', 'x', 'x'};
    size = sizeof(small);
    // Unlike the OS name calls, a short buffer here still returns success.
    ASSERT_EQ(AUD_SUCCESS, aud_get_host_name(small, &size));
    EXPECT_EQ(strlen(expected) + 1, size);
    EXPECT_EQ('\0', small[std::min<size_t>(2, strlen(expected))]);
    EXPECT_EQ(0, strncmp(expected, small, strlen(small)));

    // Both pointers null is accepted and returns success.
    EXPECT_EQ(AUD_SUCCESS, aud_get_host_name(nullptr, nullptr));
}

// The device name is cut without an error, and size comes back as the bytes written with the NUL:
// 64 shrinks to 12 (11 characters plus NUL), 4 gives "Dov" and stays 4, 1 gives an empty string.
TEST(DefaultDeviceName, CutToSize)
{
    const struct {
        size_t size;
        const char *text;
        size_t size_after;
    } cases[] = {{64, "DovirAvidar", 12}, {12, "DovirAvidar", 12}, {4, "Dov", 4}, {1, "", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        char buffer[64];
        memset(buffer, 'x', sizeof(buffer));
        size_t size = c.size;
        EXPECT_EQ(AUD_SUCCESS, aud_get_default_device_name(buffer, &size));
        EXPECT_STREQ(c.text, buffer);
        EXPECT_EQ(c.size_after, size);
    }
    // A zero size or a null buffer is refused.
    char buffer[4];
    size_t size = 0;
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_get_default_device_name(buffer, &size));
    size = 4;
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_get_default_device_name(nullptr, &size));
}

} // namespace
