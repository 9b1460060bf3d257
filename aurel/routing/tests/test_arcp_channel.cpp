// ARCP channel, label and format bodies: golden bytes of the builders,
// readers of well-formed responses and of malformed ones.

#include <gtest/gtest.h>

#include <string>

#include "arcp_channel.h"
#include "routing_test_bytes.h"

namespace {

using routing_test::Bytes;
using routing_test::body_bytes;
using routing_test::net;
using routing_test::Received;

// Builds bodies into a packet whose header is set for SET_TXLABELS with sequence number 1.
class ChannelBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The 0xAA fill makes any byte that a builder fails to write show up in the golden bytes.
        memset(&packet, 0xAA, sizeof(packet));
        packet.capacity = 0;
        arcp_header_init_current(dgcp_packet_header(&packet), 1, ARCP_OP_SET_TXLABELS);
    }

    dgcp_packet packet;
};

// Audio format block with n slots at offset 12 of a packet (body from 10).
Bytes audio_block_body(uint8_t slots, uint8_t count, std::initializer_list<uint16_t> encodings, uint16_t def,
                       uint16_t depth, uint16_t mask)
{
    // Two zero bytes come first, so the block sits at packet offset 12 after the 10-byte header.
    // The block has a BE32 rate of 48000 at 0, the slot count at 4, the listed count at 5,
    // encodings from 6, and then default, depth and mask at 8+2n, 10+2n and 12+2n. The whole block
    // is 14+2n bytes; for n = 2 it is 18 bytes with the default at 12.
    Bytes body(2, 0);
    Bytes block(14 + 2 * slots, 0);
    dgcp_be32_store(&block[0], 48000);
    block[4] = slots;
    block[5] = count;
    size_t i = 0;
    for (uint16_t e : encodings)
        dgcp_be16_store(&block[6 + 2 * i++], e);
    dgcp_be16_store(&block[8 + 2 * slots], def);
    dgcp_be16_store(&block[10 + 2 * slots], depth);
    dgcp_be16_store(&block[12 + 2 * slots], mask);
    body.insert(body.end(), block.begin(), block.end());
    return body;
}

TEST(ArcpAudioFormat, ReadsTheBlock)
{
    // With a count of 1, the test expects the list of encodings to stay empty while 24 is still
    // reported as supported.
    Received received(0x2808, ARCP_OP_TXCHANNELS, 1, audio_block_body(2, 1, {24, 0}, 24, 24, 0x0004));
    aurel_formats set;
    ASSERT_EQ(arcp_audio_format_resolve(received.header(), net(12), 0, &set), AUD_SUCCESS);
    EXPECT_EQ(set.sample_rate, 48000u);
    EXPECT_EQ(set.default_encoding, 24);  // from offset 8 + 2n = 12
    EXPECT_EQ(set.pcm_depth, 24);
    EXPECT_TRUE(aurel_formats_supports_encoding(&set, 24));
    EXPECT_EQ(set.num_encodings, 0);

    Received listed(0x2808, ARCP_OP_TXCHANNELS, 1, audio_block_body(2, 2, {0x90, 0x81}, 0x81, 0, 0));
    ASSERT_EQ(arcp_audio_format_resolve(listed.header(), net(12), 0, &set), AUD_SUCCESS);
    // The two encodings are sent as 0x90, 0x81, and the test expects them back in ascending order.
    EXPECT_EQ(set.num_encodings, 2);
    EXPECT_EQ(set.encodings[0], 0x81);
    EXPECT_EQ(set.encodings[1], 0x90);
}

TEST(ArcpAudioFormat, CountsFromTheWireStayInsideTheBlock)
{
    // n = 40 slots claimed in a block of 2 slots' room.
    Bytes body = audio_block_body(2, 1, {24, 0}, 24, 24, 4);
    // Body index 2+4 is the block's slot byte. 40 slots would need 14 + 80 bytes, far more than
    // the packet holds.
    body[2 + 4] = 40;
    Received slots(0x2808, ARCP_OP_TXCHANNELS, 1, body);
    aurel_formats set;
    EXPECT_EQ(arcp_audio_format_resolve(slots.header(), net(12), 0, &set), AUD_ERR_INVALIDDATA);
    // More encodings listed than slots.
    body[2 + 4] = 2;
    body[2 + 5] = 3;
    Received count(0x2808, ARCP_OP_TXCHANNELS, 1, body);
    EXPECT_EQ(arcp_audio_format_resolve(count.header(), net(12), 0, &set), AUD_ERR_INVALIDDATA);
    // Misaligned, and too short for even the fixed part.
    Received aligned(0x2808, ARCP_OP_TXCHANNELS, 1, audio_block_body(0, 0, {}, 24, 0, 0));
    // Offset 14 points two bytes into the block at 12. tiny leaves only 6 bytes from offset 12,
    // less than the 14-byte fixed part.
    EXPECT_EQ(arcp_audio_format_resolve(aligned.header(), net(14), 0, &set), AUD_ERR_INVALIDDATA);
    Received tiny(0x2808, ARCP_OP_TXCHANNELS, 1, Bytes{0, 0, 0, 0, 0xBB, 0x80, 0, 0});
    EXPECT_EQ(arcp_audio_format_resolve(tiny.header(), net(12), 0, &set), AUD_ERR_INVALIDDATA);
}

TEST(ArcpAudioFormat, SummaryRecord)
{
    aurel_formats set;
    memset(&set, 0, sizeof(set));
    set.sample_rate = 96000;
    uint8_t record[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // A set with a rate but no encoding is rejected, and the record is left untouched.
    EXPECT_EQ(arcp_format_summary_write(&set, record), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(record[0], 9);
    aurel_formats_add_encoding(&set, 24);
    ASSERT_EQ(arcp_format_summary_write(&set, record), AUD_SUCCESS);
    // 96000 is 0x00017700, written big-endian in bytes 0..3; the encoding 24 fills bytes 4..7.
    EXPECT_EQ(Bytes(record, record + 8), (Bytes{0, 1, 0x77, 0x00, 0, 0, 0, 24}));
}

TEST_F(ChannelBuild, VideoAndAncillaryFormatsRoundTrip)
{
    aurel_video_format video;
    aurel_video_format_init(&video, AUREL_VIDEO_ENCODING_JPEG2000, 7);
    // The video block takes packet offsets 12..27, so the ancillary block added next lands at 28.
    uint16_t video_offset = arcp_video_format_add(&packet, &video, nullptr);
    EXPECT_EQ(video_offset, net(12));
    EXPECT_EQ(body_bytes(packet),
              (Bytes{0, 0, 2, 8, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0x81, 0, 0, 0, 7}));
    uint8_t field[2] = {0, 0};
    aurel_ancillary_format ancillary = {AUREL_ANCILLARY_PORT_SERIAL};
    uint16_t ancillary_offset = arcp_ancillary_format_add(&packet, &ancillary, field);
    EXPECT_EQ(ancillary_offset, net(28));
    ancillary.port_kind = AUREL_ANCILLARY_PORT_INFRARED;
    // field already holds offset 28 from the first add, so the second add rewrites that block
    // instead of appending. The length stays 32, which is 28 plus a 4-byte block.
    EXPECT_EQ(arcp_ancillary_format_add(&packet, &ancillary, field), ancillary_offset);  // reused in place
    EXPECT_EQ(dgcp_packet_get_length(&packet), 32);

    Received received(0x2808, ARCP_OP_TXCHANNELS_TYPED, 1, body_bytes(packet));
    aurel_media_format format;
    ASSERT_EQ(arcp_media_format_read(received.header(), video_offset, 0, AUREL_MEDIA_KIND_VIDEO, &format),
              AUD_SUCCESS);
    EXPECT_EQ(format.body.video.encoding, (uint32_t)AUREL_VIDEO_ENCODING_JPEG2000);
    EXPECT_EQ(format.body.video.parameter, 7u);
    ASSERT_EQ(arcp_media_format_read(received.header(), ancillary_offset, 0, AUREL_MEDIA_KIND_ANCILLARY, &format),
              AUD_SUCCESS);
    EXPECT_EQ(format.body.ancillary.port_kind, (uint32_t)AUREL_ANCILLARY_PORT_INFRARED);
    // Offset 30 is the middle of the ancillary block, not the start of a block.
    EXPECT_EQ(arcp_ancillary_format_read(received.header(), net(30), &format.body.ancillary), AUD_ERR_NOTFOUND);
}

TEST(ArcpVideoFormat, ShortOrMissingSecondBlock)
{
    // Second block of 10 bytes (5 units): the chain is whole but carries no
    // values.
    Received short_second(0x2808, 0x2400, 1, Bytes{0, 0, 2, 7, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0x81, 0, 0});
    aurel_video_format video;
    EXPECT_EQ(arcp_video_format_read(short_second.header(), net(12), &video), AUD_SUCCESS);
    EXPECT_EQ(video.encoding, 0u);
    EXPECT_EQ(video.parameter, 0u);
    Received single(0x2808, 0x2400, 1, Bytes{0, 0, 2, 0, 0, 0});
    // single gives a 6-byte body, leaving only 4 bytes from offset 12.
    EXPECT_EQ(arcp_video_format_read(single.header(), net(12), &video), AUD_ERR_INVALIDDATA);
    // A chain that claims a second block past the packet end.
    Received beyond(0x2808, 0x2400, 1, Bytes{0, 0, 2, 8, 0, 0, 6, 0});
    EXPECT_EQ(arcp_video_format_read(beyond.header(), net(12), &video), AUD_ERR_INVALIDDATA);
}

TEST(ArcpTxChannelItems, ReadsItemsFormatsAndNames)
{
    // One item {id 1, flags 0x10A, format at 20, name at 34}; a format block
    // with no slots; the name.
    Bytes body{0, 1, 0, 1, 0x01, 0x0A, 0, 20, 0, 34};
    Bytes block = audio_block_body(0, 0, {}, 24, 24, 4);
    body.insert(body.end(), block.begin() + 2, block.end());
    body.insert(body.end(), {'o', 'u', 't', '1', 0});
    Received received(0x2808, ARCP_OP_TXCHANNELS, 1, body);
    const uint8_t *item = arcp_txchannel_item_get(received.header(), 0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(arcp_txchannel_item_get_id(item), 1);
    // The test expects the raw flags 0x010A to read as channel flags 5, with the level flag set.
    EXPECT_EQ(arcp_txchannel_item_get_channel_flags(item), 5);
    EXPECT_TRUE(arcp_txchannel_item_has_level(item));
    aurel_formats set;
    EXPECT_EQ(arcp_txchannel_item_get_format(received.header(), item, &set), AUD_SUCCESS);
    EXPECT_EQ(set.default_encoding, 24);
    EXPECT_STREQ(arcp_txchannel_item_get_name(received.header(), item), "out1");
    // Index 1 is past the single item, so nullptr is expected.
    EXPECT_EQ(arcp_txchannel_item_get(received.header(), 1), nullptr);
}

struct LabelCase {
    const char *name;
    Bytes body;
    bool valid;
};

class ArcpLabelResponse : public ::testing::TestWithParam<LabelCase> {};

TEST_P(ArcpLabelResponse, Check)
{
    // Each body starts with a BE16 count at packet offset 10, then 6-byte items from 12. In the
    // first case, one item plus 'l',0 puts the name at 18. Offset 12 would point into the item
    // itself, and a count of 2 would need bytes up to 23.
    Received received(0x2808, ARCP_OP_TXLABELS, 1, GetParam().body);
    EXPECT_EQ(arcp_label_response_check(received.header()) != 0, GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArcpLabelResponse,
    ::testing::Values(LabelCase{"one_named_label", Bytes{0, 1, 0, 1, 0, 2, 0, 18, 'l', 0}, true},
                      LabelCase{"free_unnamed_label", Bytes{0, 1, 0, 1, 0, 0, 0, 0}, true},
                      LabelCase{"count_past_the_end", Bytes{0, 2, 0, 1, 0, 2, 0, 0}, false},
                      LabelCase{"name_inside_the_items", Bytes{0, 1, 0, 1, 0, 2, 0, 12, 'l', 0}, false},
                      LabelCase{"name_unterminated", Bytes{0, 1, 0, 1, 0, 2, 0, 18, 'l'}, false},
                      LabelCase{"header_only", Bytes{}, false}),
    [](const ::testing::TestParamInfo<LabelCase> &info) { return std::string(info.param.name); });

TEST(ArcpLevelItems, SignedLevels)
{
    // Holds count 1 and one item {first 1, last 4, level 0xFFF6}; read as signed 16-bit, the level
    // is -10.
    Received received(0x2808, ARCP_OP_TX_SIGNAL_LEVELS, 1, Bytes{0, 1, 0, 1, 0, 4, 0xFF, 0xF6});
    arcp_level_item level;
    ASSERT_EQ(arcp_level_item_get(received.header(), 0, &level), AUD_SUCCESS);
    EXPECT_EQ(level.first, 1);
    EXPECT_EQ(level.last, 4);
    EXPECT_EQ(level.level, -10);
    EXPECT_EQ(arcp_level_item_get(received.header(), 1, &level), AUD_ERR_NOTFOUND);
}

TEST(ArcpObjects, OffsetListRecords)
{
    // Byte 6 is the slot count (2) and byte 7 the number used (1). The slot offsets 22 and 0
    // follow at packet offsets 18 and 20, and the 24-byte record starts at 22.
    Bytes body{0, 0, 0, 0, 0, 0, 2, 1, 0, 22, 0, 0};  // 2 slots, 1 used
    Bytes record(24, 0);
    record[0] = 12;
    body.insert(body.end(), record.begin(), record.end());
    Received received(0x2808, ARCP_OP_TXCHANNELS_TYPED, 1, body);
    EXPECT_EQ(arcp_object_get(received.header(), 0), received.bytes.data() + 22);
    EXPECT_EQ(arcp_object_get(received.header(), 1), nullptr);
    // A slot that points back into the list, and a record shorter than 24.
    Received into_list(0x2808, ARCP_OP_TXCHANNELS_TYPED, 1, Bytes{0, 0, 0, 0, 0, 0, 2, 1, 0, 18, 0, 0});
    // The only slot points at 18, inside the offset list itself.
    EXPECT_EQ(arcp_object_get(into_list.header(), 0), nullptr);
    // Cutting two bytes leaves a 22-byte record, which is shorter than the 24 the reader requires.
    body.resize(body.size() - 2);
    Received truncated(0x2808, ARCP_OP_TXCHANNELS_TYPED, 1, body);
    EXPECT_EQ(arcp_object_get(truncated.header(), 0), nullptr);
}

TEST_F(ChannelBuild, NameItemsGoldenBytes)
{
    dgcp_packet_init_array(&packet, 2, k_arcp_name_item_size);
    ASSERT_NE(arcp_name_item_add(&packet, 3, 1, "lbl"), nullptr);
    ASSERT_NE(arcp_name_item_add(&packet, 4, 0, "ignored"), nullptr);
    EXPECT_EQ(arcp_name_item_add(&packet, 5, 1, "x"), nullptr);
    // The item with second field 0 gets name offset 0 and no stored name. The third add fails
    // because the array holds 2 items. "lbl" sits at 10 + 2 + 12 = 24.
    EXPECT_EQ(body_bytes(packet), (Bytes{2, 2, 0, 3, 0, 1, 0, 24, 0, 4, 0, 0, 0, 0, 'l', 'b', 'l', 0}));
}

TEST_F(ChannelBuild, ValueItemsMerge)
{
    dgcp_packet_init_list(&packet);
    // 3..4 with the same value extends 1..2 to 1..4. A new value or a gap starts a new item, and a
    // reversed range or 0..0 is refused, leaving 3 items.
    ASSERT_NE(arcp_value_item_add_merged(&packet, 1, 2, 0xFFF6), nullptr);
    ASSERT_NE(arcp_value_item_add_merged(&packet, 3, 4, 0xFFF6), nullptr);  // joins
    ASSERT_NE(arcp_value_item_add_merged(&packet, 5, 5, 0), nullptr);       // other value
    ASSERT_NE(arcp_value_item_add_merged(&packet, 8, 9, 0), nullptr);       // gap
    EXPECT_EQ(arcp_value_item_add_merged(&packet, 4, 2, 0), nullptr);
    EXPECT_EQ(arcp_value_item_add_merged(&packet, 0, 0, 0), nullptr);
    EXPECT_EQ(body_bytes(packet), (Bytes{0, 3, 0, 1, 0, 4, 0xFF, 0xF6, 0, 5, 0, 5, 0, 0, 0, 8, 0, 9, 0, 0}));
}

TEST(ArcpRanges, ClampAndMerge)
{
    struct {
        uint16_t first, last;
        bool ok;
        uint16_t out_first, out_last;
    } cases[] = {{0, 3, true, 3, 3}, {5, 0, true, 5, 8}, {6, 20, true, 6, 8},
                 {0, 9, false, 0, 0}, {4, 2, false, 0, 0}, {0, 0, false, 0, 0}};
    for (const auto &c : cases) {
        uint16_t first = c.first, last = c.last;
        EXPECT_EQ(arcp_range_clamp(&first, &last, 8) != 0, c.ok) << c.first << ".." << c.last;
        if (c.ok) {
            EXPECT_EQ(first, c.out_first);
            EXPECT_EQ(last, c.out_last);
        }
    }
    arcp_range range = {3, 5};
    EXPECT_TRUE(arcp_range_merge(&range, 6, 7));
    EXPECT_EQ(range.last, 7);
    // 9..10 leaves a gap after 7, so it does not merge. 1..0 merges, and the test expects last to
    // become 0.
    EXPECT_FALSE(arcp_range_merge(&range, 9, 10));
    EXPECT_TRUE(arcp_range_merge(&range, 1, 0));
    EXPECT_EQ(range.first, 1);
    EXPECT_EQ(range.last, 0);
}

}  // namespace
