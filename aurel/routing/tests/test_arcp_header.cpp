// ARCP header codecs: status map, name checks, both range query layouts,
// property lists and the small request bodies, against golden bytes.

#include <gtest/gtest.h>

#include <string>

#include "arcp_header.h"
#include "routing_test_bytes.h"

namespace {

using routing_test::Bytes;
using routing_test::body_bytes;
using routing_test::net;
using routing_test::packet_bytes;
using routing_test::Received;

// Tests the ARCP header encoders and decoders against hand-written byte strings. The ArcpBuild
// fixture gives each test a packet whose header is already initialised, and builders append body
// bytes to it. Tests then compare body_bytes with the expected bytes. For queries and properties
// they also wrap the same bytes in a Received packet, so the readers parse exactly what the
// writers produced. Lengths returned by builders include a 10-byte header, so a 4-byte body
// reports 14. Stand-alone tests cover the status map, name checks and malformed received bodies.
class ArcpBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Filling with 0xAA makes any byte a builder fails to write show up in the golden
        // comparisons, instead of matching by chance as zero.
        memset(&packet, 0xAA, sizeof(packet));
        packet.capacity = 0;
        arcp_header_init_current(dgcp_packet_header(&packet), 7, ARCP_OP_TXCHANNELS);
    }

    dgcp_packet packet;
};

TEST(ArcpStatus, MapsErrorCodes)
{
    // Pairs each raw 16-bit status word with the aud_error that arcp_status_to_result must return
    // for it.
    struct {
        uint16_t status;
        aud_error result;
    } cases[] = {
        {0x0001, AUD_SUCCESS},        {0x8112, AUD_SUCCESS},          {0x0011, AUD_ERR_VERSION},
        {0x0021, AUD_ERR_MSGSIZE},    {0x0111, AUD_ERR_MSGSIZE},      {0x0031, AUD_ERR_NOTSUPPORTED},
        {0x00F1, AUD_ERR_INVALIDSTATE}, {0x0101, AUD_ERR_INVALIDDATA}, {0x0601, AUD_ERR_POLICY},
        {0x0071, AUD_ERR_FAULT},
        // Error statuses whose code bits are zero still failed.
        {0x0000, AUD_ERR_FAULT},      {0x0002, AUD_ERR_FAULT},        {0x000F, AUD_ERR_FAULT},
    };
    for (const auto &c : cases)
        EXPECT_EQ(arcp_status_to_result(c.status), c.result) << std::hex << c.status;
}

TEST(ArcpNames, ChannelAndLabelNameChecks)
{
    // Channel and label names fill their 32-byte wire field; device names
    // named in a subscription keep one character less.
    struct Case {
        std::string name;
        aud_error channel;
        int device;
    };
    // The cases step across the size edges. 31 characters suit both checks, and 32 still suits a
    // channel name but not a device name. 33 or more give AUD_ERR_RANGE. Empty names and names
    // containing '.', '@' or '=' give AUD_ERR_INVALIDPARAMETER. The last case keeps the length at
    // 32, so only the trailing '@' can cause its refusal.
    const Case cases[] = {
        {"ch1", AUD_SUCCESS, 1},
        {std::string(31, 'a'), AUD_SUCCESS, 1},
        {std::string(32, 'a'), AUD_SUCCESS, 0},
        {std::string(33, 'a'), AUD_ERR_RANGE, 0},
        {std::string(300, 'a'), AUD_ERR_RANGE, 0},
        {"", AUD_ERR_INVALIDPARAMETER, 0},
        {"a.b", AUD_ERR_INVALIDPARAMETER, 0},
        {"a@b", AUD_ERR_INVALIDPARAMETER, 0},
        {"a=b", AUD_ERR_INVALIDPARAMETER, 0},
        {std::string(31, 'a') + "@", AUD_ERR_INVALIDPARAMETER, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(arcp_name_check(c.name.c_str()), c.channel) << c.name;
        // arcp_name_is_valid must agree with arcp_name_check, returning true exactly when the
        // check returns AUD_SUCCESS.
        EXPECT_EQ(arcp_name_is_valid(c.name.c_str()), c.channel == AUD_SUCCESS) << c.name;
        EXPECT_EQ(arcp_device_name_is_valid(c.name.c_str()), c.device) << c.name;
    }
    EXPECT_FALSE(arcp_name_is_valid(nullptr));
    EXPECT_FALSE(arcp_device_name_is_valid(nullptr));
}

TEST_F(ArcpBuild, RangeQueryMergesFollowingIds)
{
    arcp_range_query_init(&packet);
    // Ids 5, 6 and 7 follow each other and merge into one range, while 9 opens a second. The body
    // therefore holds a count of 2 followed by two pairs of big-endian 16-bit values.
    for (uint16_t id : {5, 6, 7, 9})
        ASSERT_NE(arcp_range_query_add_id(&packet, id), 0);
    EXPECT_EQ(body_bytes(packet), (Bytes{0, 2, 0, 5, 0, 7, 0, 0, 0, 9}));
    // Adding the range 0..0 leaves the packet as it was. The returned length stays 20: the 10-byte
    // header plus the 10 body bytes above.
    EXPECT_EQ(arcp_range_query_add(&packet, 0, 0), 20);  // nothing added
    Received received(0x2808, ARCP_OP_TXCHANNELS, 0, body_bytes(packet));
    // A result of 1 means the count agrees with the body length; the LengthCheck test shows the
    // other results.
    EXPECT_EQ(arcp_range_query_check_length(received.header()), 1);
    arcp_range range;
    // Index 1 selects the second pair in the body, the bytes 0,0,0,9.
    ASSERT_EQ(arcp_range_query_get(received.header(), 1, &range), AUD_SUCCESS);
    EXPECT_EQ(range.first, 0);
    EXPECT_EQ(range.last, 9);
    // An index at or past the count gives AUD_ERR_NOTFOUND.
    EXPECT_EQ(arcp_range_query_get(received.header(), 2, &range), AUD_ERR_NOTFOUND);
}

TEST(ArcpRangeQuery, LengthCheck)
{
    Received exact(0x2808, ARCP_OP_TXCHANNELS, 0, Bytes{0, 1, 0, 1, 0, 2});
    Received shorter(0x2808, ARCP_OP_TXCHANNELS, 0, Bytes{0, 2, 0, 1, 0, 2});
    Received longer(0x2808, ARCP_OP_TXCHANNELS, 0, Bytes{0, 1, 0, 1, 0, 2, 0});
    // Each body differs from a one-pair query in one way. exact has count 1 and four range bytes.
    // shorter claims two pairs but carries one. longer has one stray byte. Each of the two faults
    // gets its own nonzero result.
    EXPECT_EQ(arcp_range_query_check_length(exact.header()), 1);
    EXPECT_EQ(arcp_range_query_check_length(shorter.header()), 34);
    EXPECT_EQ(arcp_range_query_check_length(longer.header()), 35);
    arcp_range range;
    // Even though pair 0 is present, asking for the pair the count claims but the body lacks gives
    // AUD_ERR_NOTFOUND.
    EXPECT_EQ(arcp_range_query_get(shorter.header(), 1, &range), AUD_ERR_NOTFOUND);
}

TEST_F(ArcpBuild, TypedQueryKeepsKindsApart)
{
    arcp_typed_query_init(&packet);
    arcp_typed_query_add_id(&packet, 3, 1);
    // 24 is the 10-byte header, an 8-byte query head and one 6-byte range of type, first and last.
    EXPECT_EQ(dgcp_packet_get_length(&packet), 24);
    arcp_typed_query_add_id(&packet, 4, 2);
    // Id 3 follows id 2 within type 4, so the two merge into one range. The type-3 range stays
    // separate because its type differs.
    arcp_typed_query_add_id(&packet, 4, 3);
    EXPECT_EQ(body_bytes(packet), (Bytes{0, 0, 0, 0, 0, 0, 0, 2,    // head, count 2
                                         0, 3, 0, 0, 0, 1,          // audio {0, 1}
                                         0, 4, 0, 2, 0, 3}));       // video {2, 3}
    Received received(0x2808, ARCP_OP_TXCHANNELS_TYPED, 0, body_bytes(packet));
    EXPECT_EQ(arcp_typed_query_check_length(received.header()), 1);
    arcp_typed_range range;
    ASSERT_EQ(arcp_typed_query_get(received.header(), 1, &range), AUD_SUCCESS);
    EXPECT_EQ(range.type, 4);
    EXPECT_EQ(range.first, 2);
    EXPECT_EQ(range.last, 3);
    Received truncated(0x2808, ARCP_OP_TXCHANNELS_TYPED, 0, Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0, 3, 0, 0, 0, 1});
    // This body is the first 14 bytes of the one above. The head still counts 2 ranges but only
    // one follows, giving the same 34 as a short plain range query.
    EXPECT_EQ(arcp_typed_query_check_length(truncated.header()), 34);
    EXPECT_EQ(arcp_typed_query_get(truncated.header(), 1, &range), AUD_ERR_NOTFOUND);
}

TEST_F(ArcpBuild, PropertyListsGoldenBytes)
{
    dgcp_packet_init_list(&packet);
    arcp_property_list_add_id(&packet, 0x0012);
    arcp_property_list_add_id(&packet, 0x8021);
    EXPECT_EQ(body_bytes(packet), (Bytes{0, 2, 0x00, 0x12, 0x80, 0x21}));

    // Each reserved item holds a 16-bit id and a 16-bit value. With 3 items reserved, the items
    // end 14 bytes into the body, which is packet offset 24, where heap data starts.
    dgcp_packet_init_array(&packet, 3, k_arcp_property_item_size);
    arcp_property_add(&packet, 0x0003, 0xFFFE);
    // Heap items store in their value field the packet offset of their data. The 4-byte value
    // lands at 24, and "ab" with its terminator lands at 28, right after it.
    arcp_property_add_heap(&packet, 0x8005, 0x01020304);
    arcp_property_add_heap_string(&packet, 0x8021, "ab");
    EXPECT_EQ(body_bytes(packet), (Bytes{3, 3, 0x00, 0x03, 0xFF, 0xFE, 0x80, 0x05, 0, 24, 0x80, 0x21, 0, 28,
                                         1, 2, 3, 4, 'a', 'b', 0}));
    EXPECT_EQ(arcp_property_add(&packet, 1, 1), nullptr);  // all reserved items used

    Received received(0x2808, ARCP_OP_PROPERTIES, 1, body_bytes(packet));
    // arcp_property_find returns a pointer to the item with that id, which the heap getters then
    // follow through its offset.
    const uint8_t *heap = arcp_property_find(received.header(), 0x8005);
    ASSERT_NE(heap, nullptr);
    uint32_t value = 0;
    // The getter checks the offset against the received packet; the next test shows the refusal
    // case.
    EXPECT_EQ(arcp_property_get_heap_value(received.header(), heap, &value), AUD_SUCCESS);
    EXPECT_EQ(value, 0x01020304u);
    EXPECT_STREQ(arcp_property_get_heap_string(received.header(), arcp_property_find(received.header(), 0x8021)),
                 "ab");
    // arcp_property_find_value searches by value rather than by id, so 0xFFFE finds the item with
    // id 3.
    EXPECT_EQ(arcp_property_get_value(arcp_property_find_value(received.header(), 0xFFFE)), 0xFFFE);
    EXPECT_EQ(arcp_property_get_id(arcp_property_find(received.header(), 0x0003)), 0x0003);
    EXPECT_EQ(arcp_property_find(received.header(), 0x0004), nullptr);
}

TEST(ArcpProperties, HeapValuesOutsideThePacketAreRefused)
{
    // Count 2 but one item; the present item points past the packet end.
    Received received(0x2808, ARCP_OP_PROPERTIES, 1, Bytes{0, 2, 0x80, 0x05, 0, 16, 0, 0});
    const uint8_t *item = arcp_property_find(received.header(), 0x8005);
    ASSERT_NE(item, nullptr);
    uint32_t value = 0;
    // Offset 16 plus 4 value bytes ends at 20, past the 18-byte packet (10 header bytes plus 8
    // body bytes), so the value is refused with AUD_ERR_INVALIDDATA.
    EXPECT_EQ(arcp_property_get_heap_value(received.header(), item, &value), AUD_ERR_INVALIDDATA);
    // The second claimed item has only two bytes, so no search matches it, not even for id 0,
    // which those zero bytes would hold.
    EXPECT_EQ(arcp_property_find(received.header(), 0), nullptr);
}

TEST_F(ArcpBuild, RenameAndFlowStatsBodies)
{
    // 14 is the 10-byte header plus "dev" and its terminator.
    ASSERT_EQ(arcp_rename_body_set(&packet, "dev"), 14);
    EXPECT_EQ(body_bytes(packet), (Bytes{'d', 'e', 'v', 0}));
    std::string too_long(32, 'x');
    // A 32-character name gives 0 and leaves the previous body in place, as the next check shows.
    EXPECT_EQ(arcp_rename_body_set(&packet, too_long.c_str()), 0);
    EXPECT_EQ(body_bytes(packet), (Bytes{'d', 'e', 'v', 0}));
    // 31 characters fit: 10 plus 31 plus the terminator gives 42.
    EXPECT_EQ(arcp_rename_body_set(&packet, std::string(31, 'x').c_str()), 42);

    // The body is three big-endian 16-bit words, and the argument goes into the first. 16 is the
    // 10-byte header plus those 6 bytes.
    ASSERT_EQ(arcp_flow_stats_query_init(&packet, 1), 16);
    EXPECT_EQ(body_bytes(packet), (Bytes{0, 1, 0, 1, 0, 0}));
    arcp_flow_stats_query_init(&packet, 0);
    EXPECT_EQ(body_bytes(packet), (Bytes{0, 0, 0, 1, 0, 0}));
}

TEST(ArcpAudioFormatRecord, GoldenBytes)
{
    aurel_audio_format format = {48000, 24};
    uint8_t record[k_arcp_audio_format_record_size];
    // The 0xAA fill shows that the writer sets all 8 bytes of the record.
    memset(record, 0xAA, sizeof(record));
    arcp_audio_format_record_write(record, &format);
    // The sample rate is written as a big-endian 32-bit value, where 0x0000BB80 is 48000, followed
    // by the encoding as a second 32-bit value.
    EXPECT_EQ(Bytes(record, record + sizeof(record)), (Bytes{0, 0, 0xBB, 0x80, 0, 0, 0, 24}));
    aurel_audio_format back = {0, 0};
    arcp_audio_format_record_read(record, &back);
    EXPECT_EQ(back.sample_rate, 48000u);
    EXPECT_EQ(back.encoding, 24);
}

}  // namespace
