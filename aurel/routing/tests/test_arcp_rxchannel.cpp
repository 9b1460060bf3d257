// Receive channel codecs: old-layout items read back as written, new-layout
// records with their subscription and level blocks, and the records a
// reader must refuse.

#include <gtest/gtest.h>

#include <string.h>

#include "arcp_channel.h"
#include "arcp_rxchannel.h"
#include "routing_test_bytes.h"

using namespace routing_test;

namespace {

// Checks the receive channel readers on two wire layouts. The first test builds an old-layout
// packet with the item writer, fixes the header length, and reads each item back into
// arcp_rxchannel_info. record_packet builds new-layout packets by hand. It creates a one-slot
// offset list pointing at a record, which is followed by a subscription block and a level block,
// with every string offset pointing at one shared name. Later tests vary the record size and media
// kind to show which fields a short record leaves unset and which kinds are refused.
TEST(ArcpRxChannelItems, ItemsReadBackAsWritten)
{
    dgcp_packet packet;
    memset(&packet, 0, sizeof(packet));
    dgcp_header_init(dgcp_packet_header(&packet), 0x2808, 1, ARCP_OP_RXCHANNELS);
    dgcp_packet_set_length(&packet, k_dgcp_header_size);
    ASSERT_NE(dgcp_packet_init_array(&packet, 2, k_arcp_rxchannel_item_size), 0);
    arcp_rxchannel_info subscribed{};
    subscribed.id = 4;
    subscribed.flags = 0x0418;  // status 1, local subscription, bit 10
    subscribed.default_name = "In4";
    subscribed.subscribed_channel = "CH1";
    subscribed.subscribed_device = "Box2";
    subscribed.subscription_status = 9;
    subscribed.interface_mask = 3;
    subscribed.interface_bits = 2;
    ASSERT_NE(arcp_rxchannel_item_add(&packet, &subscribed), nullptr);
    arcp_rxchannel_info plain{};
    plain.id = 5;
    ASSERT_NE(arcp_rxchannel_item_add(&packet, &plain), nullptr);
    // The header's length field is set from the packet length only after both items are added. The
    // readers, which take only the header, then see both items.
    dgcp_header_set_length(dgcp_packet_header(&packet), dgcp_packet_get_length(&packet));
    const dgcp_header *header = dgcp_packet_const_header(&packet);
    ASSERT_EQ(arcp_rxchannel_item_count(header), 2u);

    arcp_rxchannel_info out;
    ASSERT_EQ(arcp_rxchannel_item_read(header, 0, &out), AUD_SUCCESS);
    EXPECT_EQ(out.id, 4);
    // The reader reports kind 3 even though the writer was given no kind.
    EXPECT_EQ(out.kind, 3);
    EXPECT_STREQ(out.default_name, "In4");
    EXPECT_EQ(out.name, nullptr);
    EXPECT_STREQ(out.subscribed_channel, "CH1");
    EXPECT_STREQ(out.subscribed_device, "Box2");
    EXPECT_EQ(out.subscription_status, 9);
    EXPECT_EQ(out.interface_mask, 3);
    EXPECT_EQ(out.interface_bits, 2);
    // No level was written, so level holds k_arcp_no_signal_level rather than 0.
    EXPECT_EQ(out.level, k_arcp_no_signal_level);
    // The raw flags split into channel flags and a status: 0x0418 yields LOCAL with BIT2, and
    // status 1.
    EXPECT_EQ(arcp_rxchannel_channel_flags(out.flags), DR_RXCHANNEL_FLAG_LOCAL | DR_RXCHANNEL_FLAG_BIT2);
    EXPECT_EQ(arcp_rxchannel_status(out.flags), 1);
    ASSERT_EQ(arcp_rxchannel_item_read(header, 1, &out), AUD_SUCCESS);
    // Strings not given to the writer come back as null pointers, not as empty strings.
    EXPECT_EQ(out.subscribed_channel, nullptr);
    EXPECT_EQ(out.default_name, nullptr);
    // Index 2 equals the item count, so there is no item there.
    EXPECT_EQ(arcp_rxchannel_item_read(header, 2, &out), AUD_ERR_NOTFOUND);
}

// One new-layout record of `size` bytes in an offset list, followed by its
// subscription block and a level block; the name "Ch" after them.
Received record_packet(uint8_t record_size, uint16_t kind, uint16_t number)
{
    // Ten zero body bytes after the 10-byte header put the list head at packet offsets 16 to 19
    // and the record at offset 20.
    Received packet(0x2808, ARCP_OP_RXCHANNELS_TYPED, DGCP_STATUS_SUCCESS, Bytes(10, 0));
    packet.bytes[16] = 1;  // slots
    packet.bytes[17] = 1;  // used
    // Each block follows the one before it. With a 38-byte record, the subscription block is at
    // 58, the level block at 70 and the name at 74, making the packet 78 bytes long.
    const size_t record = 20;
    const size_t sub = record + record_size;
    const size_t level = sub + 12;
    const size_t name = level + 4;
    // The last four bytes hold "Ch", its terminator and one pad byte.
    packet.bytes.resize(name + 4, 0);
    dgcp_be16_store(&packet.bytes[18], (uint16_t)record);
    uint8_t *r = &packet.bytes[record];
    // Sizes are in 2-byte units. r[0] is the record's own size, and r[1] is the record plus its
    // 12-byte subscription block and 4-byte level block: 19 and 27 for a 38-byte record.
    r[0] = record_size / 2;
    r[1] = (uint8_t)((record_size + 12 + 4) / 2);
    dgcp_be16_store(r + 2, number);
    dgcp_be16_store(r + 6, kind);
    dgcp_be16_store(r + 8, number);
    // Marks the record as carrying a level block, which the first record test reads back as -12.
    dgcp_be32_store(r + 12, ARCP_RXCHANNEL_HAS_LEVEL);
    dgcp_be16_store(r + 20, (uint16_t)name);
    uint8_t *s = &packet.bytes[sub];
    s[0] = 6;
    s[1] = 8;  // units left in the chain from here
    // Both string offsets in the subscription block point at "Ch", so the subscribed device also
    // reads as "Ch".
    dgcp_be16_store(s + 4, (uint16_t)name);
    dgcp_be16_store(s + 6, (uint16_t)name);
    // Byte 9 of the subscription block is the status the reader returns as 7.
    s[9] = 7;
    s[10] = 1;
    s[11] = 1;
    uint8_t *l = &packet.bytes[level];
    l[0] = 2;
    l[1] = 2;
    // -12 is stored as its 16-bit two's complement and must be read back signed.
    dgcp_be16_store(l + 2, (uint16_t)-12);
    memcpy(&packet.bytes[name], "Ch", 3);
    // The header length covers the whole buffer, including the name at its end.
    dgcp_be16_store(&packet.bytes[2], (uint16_t)packet.bytes.size());
    return packet;
}

TEST(ArcpRxChannelRecords, RecordsGiveNamesSubscriptionAndLevel)
{
    // A 38-byte record is long enough for the reader to report attributes and a display group.
    Received packet = record_packet(38, 3, 2);
    arcp_rxchannel_info out;
    ASSERT_EQ(arcp_rxchannel_record_count(packet.header()), 1u);
    ASSERT_EQ(arcp_rxchannel_record_read(packet.header(), 0, &out), AUD_SUCCESS);
    EXPECT_EQ(out.kind, 3);
    EXPECT_EQ(out.number, 2);
    EXPECT_STREQ(out.name, "Ch");
    EXPECT_STREQ(out.subscribed_device, "Ch");
    EXPECT_EQ(out.subscription_status, 7);
    EXPECT_EQ(out.level, -12);
    EXPECT_TRUE(out.has_attrs);
    EXPECT_TRUE(out.has_display_group);
}

TEST(ArcpRxChannelRecords, ShortRecordsLeaveLaterFieldsUnread)
{
    // A 28-byte record stops short of the fields behind has_attrs, has_display_group and
    // default_name. They stay unset even though the same blocks still follow.
    Received packet = record_packet(28, 3, 1);
    arcp_rxchannel_info out;
    ASSERT_EQ(arcp_rxchannel_record_read(packet.header(), 0, &out), AUD_SUCCESS);
    EXPECT_FALSE(out.has_attrs);
    EXPECT_FALSE(out.has_display_group);
    EXPECT_EQ(out.default_name, nullptr);
}

TEST(ArcpRxChannelRecords, KindsOutsideTheMediaKindsAreRefused)
{
    // Kind 3 passes in the tests above. These values around it, including 0 and the all-ones
    // value, must each give AUD_ERR_INVALIDDATA.
    const uint16_t kinds[] = {0, 1, 2, 6, 0xFFFF};
    for (uint16_t kind : kinds) {
        Received packet = record_packet(38, kind, 1);
        arcp_rxchannel_info out;
        EXPECT_EQ(arcp_rxchannel_record_read(packet.header(), 0, &out), AUD_ERR_INVALIDDATA) << kind;
    }
}

} // namespace
