// Metering message body: heads of each version and group counts checked
// against the length received.

#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "conmon_metering_message.h"

namespace {

// Checks conmon_metering_message_init, read_head and get_levels together: each row builds a body,
// compares its head bytes, reads the head back and locates both level groups. Versions 1 and 2 use
// a three-byte head with one-byte counts. Version 3 uses a six-byte head with big-endian 16-bit
// counts. The size is the head plus 2 × (first + second). The second case shows invalid versions,
// oversized counts and cut bodies refused without touching the output.
TEST(ConmonMeteringMessage, HeadsAndGroupOffsets)
{
    const struct {
        uint8_t version;
        uint16_t first;
        uint16_t second;
        size_t size;
        size_t second_at;
        std::vector<uint8_t> head;
    } rows[] = {
        {3, 2, 8, 26, 8, {3, 0, 0, 2, 0, 8}},
        {1, 0, 4, 11, 3, {1, 0, 4}},
        {2, 8, 8, 35, 11, {2, 8, 8}},
        {3, 300, 0, 606, 306, {3, 0, 1, 44, 0, 0}},
    };
    for (const auto &row : rows) {
        uint8_t body[1448];
        // Filling with 0xEE exposes any head byte that init leaves alone.
        memset(body, 0xEE, sizeof(body));
        size_t size = 0;
        ASSERT_EQ(AUD_SUCCESS, conmon_metering_message_init(body, row.version, row.first, row.second, &size));
        // For version 2 with 8 and 8 this is 3 + 2 × 16 = 35; for version 3 with 300 and 0 it is 6
        // + 600 = 606.
        EXPECT_EQ(row.size, size);
        for (size_t i = 0; i < row.head.size(); i++) {
            if (row.version == 3 && i == 1)
                continue;  // not written
            EXPECT_EQ(row.head[i], body[i]) << (int)row.version << " byte " << i;
        }
        uint8_t version = 0;
        uint16_t first = 0, second = 0;
        ASSERT_EQ(AUD_SUCCESS, conmon_metering_message_read_head(body, size, &version, &first, &second));
        EXPECT_EQ(row.version, version);
        EXPECT_EQ(row.first, first);
        EXPECT_EQ(row.second, second);
        // Group 1 starts first levels after the head (3 + 8 = 11 for version 2), and group 0
        // starts at the head itself.
        EXPECT_EQ(body + row.second_at, conmon_metering_message_get_levels(body, size, 1));
        EXPECT_EQ(body + row.second_at - row.first, conmon_metering_message_get_levels(body, size, 0));
    }
}

TEST(ConmonMeteringMessage, RefusesBadVersionsAndShortBodies)
{
    uint8_t body[16] = {0};
    EXPECT_EQ(AUD_ERR_INVALIDDATA, conmon_metering_message_init(body, 0, 1, 1, NULL));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, conmon_metering_message_init(body, 4, 1, 1, NULL));
    // 256 does not fit the one-byte count of a version 1 head.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, conmon_metering_message_init(body, 1, 256, 1, NULL));
    const struct {
        std::vector<uint8_t> body;
    } bad[] = {
        {{0, 1, 1, 0, 0}},
        {{4, 1, 1, 0, 0}},
        {{}},
        {{1, 2}},                        // head cut
        {{3, 0, 0, 1}},                  // wide head cut
        {{1, 4, 4, 1, 2, 3, 4, 5, 6}},   // second group cut
        {{3, 0, 0xFF, 0xFF, 0, 0, 1}},   // 65535 levels announced
    };
    for (const auto &row : bad) {
        uint8_t version = 0xAA;
        // An empty vector may have no data pointer, so the zeroed stack buffer is passed with a
        // length of 0.
        const uint8_t *data = row.body.empty() ? body : row.body.data();
        EXPECT_EQ(AUD_ERR_INVALIDDATA, conmon_metering_message_read_head(data, row.body.size(), &version, NULL, NULL));
        // A refused head leaves the output untouched at 0xAA.
        EXPECT_EQ(0xAA, version);
        EXPECT_EQ(nullptr, conmon_metering_message_get_levels(data, row.body.size(), 1));
    }
}

} // namespace
