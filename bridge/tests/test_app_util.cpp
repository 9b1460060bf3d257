/*
 * Unit tests for the app_util helpers: ordering, adding and subtracting aud_utime values, building
 * select-style descriptor sets, splitting a packed version word, comparing vendor ids and mapping
 * errno. Table-driven tests run every case and tag each failure with the case name.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "app_util.h"

namespace {

struct CompareCase {
    const char *name;
    aud_utime a;
    aud_utime b;
    int32_t expected;
};

TEST(UtilUtime, CompareOrdersSecondsThenMicroseconds)
{
    // The result is the seconds difference, or the microseconds difference when the seconds match;
    // the last two cases expect it to saturate at INT32_MAX or INT32_MIN instead of wrapping.
    const CompareCase cases[] = {
        {"same second", {5, 10}, {5, 20}, -10},
        {"next second wins over microseconds", {6, 0}, {5, 999999}, 1},
        {"equal", {7, 123}, {7, 123}, 0},
        {"far apart keeps its sign", {INT32_MAX, 0}, {INT32_MIN, 0}, INT32_MAX},
        {"far apart the other way", {INT32_MIN, 0}, {INT32_MAX, 0}, INT32_MIN},
    };
    for (const CompareCase &c : cases)
        EXPECT_EQ(c.expected, util_UtimeCompare(&c.a, &c.b)) << c.name;
}

struct ArithmeticCase {
    const char *name;
    aud_utime a;
    aud_utime b;
    aud_utime sum;
    aud_utime difference;
};

TEST(UtilUtime, AddCarriesAndSubBorrows)
{
    // In the carry case 3.000100 + 1.999999 gives 5.000099 and 3.000100 - 1.999999 gives 1.000101.
    const ArithmeticCase cases[] = {
        {"no carry, no borrow", {2, 300}, {1, 200}, {3, 500}, {1, 100}},
        {"exactly one second of microseconds", {1, 500000}, {0, 500000}, {2, 0}, {1, 0}},
        {"carry and borrow", {3, 100}, {1, 999999}, {5, 99}, {1, 101}},
    };
    for (const ArithmeticCase &c : cases) {
        aud_utime sum = c.a;
        util_UtimeAdd(&sum, &c.b);
        EXPECT_EQ(c.sum.secs, sum.secs) << c.name;
        EXPECT_EQ(c.sum.usecs, sum.usecs) << c.name;
        aud_utime difference = c.a;
        util_UtimeSub(&difference, &c.b);
        EXPECT_EQ(c.difference.secs, difference.secs) << c.name;
        EXPECT_EQ(c.difference.usecs, difference.usecs) << c.name;
    }
}

TEST(UtilFdSet, AddSetsReadBitAndRaisesNfds)
{
    aud_runtime_fdsets set;
    // Filling with 0xA5 first shows that clearing zeroes every word and nfds itself.
    memset(&set, 0xA5, sizeof(set));
    util_FdSetClear(&set);
    EXPECT_EQ(0, set.nfds);
    for (int i = 0; i < AUD_FDSET_WORDS; i++) {
        ASSERT_EQ(0u, set.read[i]);
        ASSERT_EQ(0u, set.write[i]);
        ASSERT_EQ(0u, set.except[i]);
    }

    EXPECT_EQ(AUD_SUCCESS, util_FdSetAdd(&set, 33));
    // Descriptor 33 lands in word 33/32 = 1, bit 33%32 = 1, and nfds becomes the highest
    // descriptor plus one, 34.
    EXPECT_EQ(1u << 1, set.read[1]);
    EXPECT_EQ(34, set.nfds);
    // A lower descriptor leaves nfds where it is.
    EXPECT_EQ(AUD_SUCCESS, util_FdSetAdd(&set, 3));
    EXPECT_EQ(34, set.nfds);
    EXPECT_EQ(1u << 3, set.read[0]);
    EXPECT_EQ(0u, set.write[0]);
}

TEST(UtilFdSet, DescriptorOutsideTheArraysIsRefused)
{
    aud_runtime_fdsets set;
    util_FdSetClear(&set);
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, util_FdSetAdd(&set, -1));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, util_FdSetAdd(&set, AUD_FDSET_SIZE));
    EXPECT_EQ(0, set.nfds);
    EXPECT_EQ(0u, set.except[0]);
    EXPECT_EQ(AUD_SUCCESS, util_FdSetAdd(&set, AUD_FDSET_SIZE - 1));
    // The highest accepted descriptor sets bit 31 of the last word and raises nfds to
    // AUD_FDSET_SIZE.
    EXPECT_EQ(0x80000000u, set.read[AUD_FDSET_WORDS - 1]);
    EXPECT_EQ(AUD_FDSET_SIZE, set.nfds);
}

TEST(UtilVersion, SplitsMajorMinorBuild)
{
    util_VersionBytes bytes = {0, 0, 0};
    // The top byte is the major, the next byte the minor, and the low 16 bits 0x0F2A the build,
    // 3882.
    util_VersionToBytes(0x04040F2Au, &bytes);
    EXPECT_EQ(4, bytes.major);
    EXPECT_EQ(4, bytes.minor);
    EXPECT_EQ(3882, bytes.build);
    // A null output must be tolerated.
    util_VersionToBytes(0x04040F2Au, nullptr);
}

TEST(UtilVendorId, ComparesAllEightBytes)
{
    const uint8_t a[UTIL_VENDOR_ID_SIZE] = {'L', 'u', 'm', 'i', 'v', 'a', 'n', 'e'};
    uint8_t b[UTIL_VENDOR_ID_SIZE];
    memcpy(b, a, sizeof(b));
    EXPECT_EQ(1, util_VendorIdEquals(a, b));
    b[7] = 'x';
    EXPECT_EQ(0, util_VendorIdEquals(a, b));
    // A null id compares unequal.
    EXPECT_EQ(0, util_VendorIdEquals(a, nullptr));
}

TEST(UtilLastError, MapsErrno)
{
    errno = ENOENT;
    EXPECT_EQ(aud_error_from_errno(ENOENT), util_GetLastError());
}

} // namespace
