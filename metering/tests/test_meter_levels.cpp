/*
 * Tests the metering helpers: meter_LevelCode maps one level byte to a code, meter_ApplyLevels
 * parses a metering message body and writes the group-zero codes into an array first cleared by
 * meter_LevelsReset, and meter_LevelFrame packs that array behind a text prefix. Bodies come from
 * meteringBody, which builds a real message with the conmon metering library, so the parser reads
 * the same layout the library writes. Each apply test resets the codes first, because codes that a
 * body does not change keep their earlier value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "conmon_metering_message.h"
#include "meter_levels.h"

namespace {

// Builds a message of the given version with one level byte per entry in a 2048-byte scratch
// buffer, trims it to the size the init call reports, then writes the levels into the group-zero
// level area; the library hands back a const pointer into the body, hence the cast.
std::vector<uint8_t> meteringBody(const std::vector<uint8_t> &levels, uint8_t version = 1)
{
    size_t size = 0;
    std::vector<uint8_t> body(2048, 0);
    EXPECT_EQ(AUD_SUCCESS, conmon_metering_message_init(body.data(), version, (uint16_t)levels.size(), 0, &size));
    body.resize(size);
    const uint8_t *first = conmon_metering_message_get_levels(body.data(), body.size(), 0);
    EXPECT_NE(nullptr, first);
    memcpy(const_cast<uint8_t *>(first), levels.data(), levels.size());
    return body;
}

TEST(MeterLevelCode, BandsAndBytesWithoutALevel)
{
    struct Case {
        uint8_t level;
        int8_t expected;
    };
    // Bands the table pins: 1–7 give -3, 8–19 give -9, 20–81 give -40, 82–253 give -99; each pair
    // sits on a band edge.
    const Case cases[] = {
        {1, -3}, {7, -3}, {8, -9}, {19, -9}, {20, -40}, {81, -40}, {82, -99}, {253, -99},
        // No level: the current code (here 55) stays.
        {0, 55}, {254, 55}, {255, 55},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, meter_LevelCode(c.level, 55)) << "level byte " << (int)c.level;
}

TEST(MeterApplyLevels, OnlyTheFirstEightOfGroupZero)
{
    int8_t codes[METER_LEVEL_COUNT];
    meter_LevelsReset(codes);
    // Twelve levels where only eight codes exist, so the last four must be ignored. Bytes 0, 255
    // and 254 at positions 4–6 keep the reset code, which the expectation shows as -99.
    std::vector<uint8_t> levels = {7, 8, 20, 1, 0, 255, 254, 19, 1, 1, 1, 1};
    // Versions 1 and 3 of the message must give the same codes.
    for (uint8_t version : {1, 3}) {
        meter_LevelsReset(codes);
        std::vector<uint8_t> body = meteringBody(levels, version);
        // 1 means some code changed; the repeat call below returns 0 because every code already
        // matches.
        EXPECT_EQ(1, meter_ApplyLevels(codes, body.data(), body.size()));
        const int8_t expected[METER_LEVEL_COUNT] = {-3, -9, -40, -3, -99, -99, -99, -9};
        EXPECT_EQ(0, memcmp(expected, codes, sizeof(codes))) << "version " << (int)version;
        // The same message again changes nothing.
        EXPECT_EQ(0, meter_ApplyLevels(codes, body.data(), body.size()));
    }
}

TEST(MeterApplyLevels, FewerLevelsLeaveTheRest)
{
    int8_t codes[METER_LEVEL_COUNT];
    meter_LevelsReset(codes);
    // Only two levels: codes 2 onward are not touched and keep the reset value.
    std::vector<uint8_t> body = meteringBody({3, 3});
    EXPECT_EQ(1, meter_ApplyLevels(codes, body.data(), body.size()));
    EXPECT_EQ(-3, codes[0]);
    EXPECT_EQ(-3, codes[1]);
    for (int i = 2; i < METER_LEVEL_COUNT; i++)
        EXPECT_EQ(METER_LEVEL_CODE_INITIAL, codes[i]);
}

TEST(MeterApplyLevels, BadBodiesLeaveTheCodes)
{
    int8_t codes[METER_LEVEL_COUNT];
    meter_LevelsReset(codes);
    std::vector<uint8_t> body = meteringBody({3, 3, 3, 3});
    // Cut short: the group it announces passes the end.
    EXPECT_EQ(-1, meter_ApplyLevels(codes, body.data(), 3));
    // An empty body, and a null body with length zero, are refused too.
    EXPECT_EQ(-1, meter_ApplyLevels(codes, body.data(), 0));
    EXPECT_EQ(-1, meter_ApplyLevels(codes, nullptr, 0));
    std::vector<uint8_t> bad = body;
    bad[0] = 9;  // no such version
    EXPECT_EQ(-1, meter_ApplyLevels(codes, bad.data(), bad.size()));
    // Every refused body must leave all codes at their reset value, so a failed parse writes
    // nothing.
    for (int i = 0; i < METER_LEVEL_COUNT; i++)
        EXPECT_EQ(METER_LEVEL_CODE_INITIAL, codes[i]);
}

TEST(MeterLevelFrame, PrefixThenCodes)
{
    int8_t codes[METER_LEVEL_COUNT] = {-3, -9, -40, -99, -3, -9, -40, -99};
    uint8_t frame[METER_LEVEL_FRAME_SIZE];
    meter_LevelFrame(codes, frame);
    // 20 bytes: the 12-byte prefix "IMETER_DATA " with its trailing space, then the eight codes as
    // raw signed bytes.
    ASSERT_EQ(20u, sizeof(frame));
    EXPECT_EQ(0, memcmp(frame, "IMETER_DATA ", 12));
    EXPECT_EQ(0, memcmp(frame + 12, codes, 8));
}

} // namespace
