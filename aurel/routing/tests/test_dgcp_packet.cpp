// dgcp packet core: builders against golden bytes, the bounded resolvers
// against malformed packets, block chains and version texts.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dgcp_packet.h"
#include "routing_test_bytes.h"

namespace {

using routing_test::Bytes;
using routing_test::net;
using routing_test::packet_bytes;
using routing_test::Received;

// Fixture packet on the stack with its header set up before each test; the tests then build onto
// it with the dgcp_packet builders and compare the result against literal byte arrays.
class PacketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Filling with 0xAA first makes any byte a builder leaves unwritten show up in the golden
        // comparisons, as the padding check after alloc and the zeroed sized-array body rely on.
        memset(&packet, 0xAA, sizeof(packet));
        // Capacity 0 is left for the builders to settle: CapacityZeroActsAs1400 shows the first
        // length change fixing it at 1400.
        packet.capacity = 0;
        // Yields the ten-byte header 28 08 00 0A 12 34 20 00 00 00: the three arguments in
        // big-endian order around a length field that reads 10 for a header with no body; 0x1234
        // is the value dgcp_header_set_seqnum replaces below.
        dgcp_header_init(dgcp_packet_header(&packet), 0x2808, 0x1234, 0x2000);
    }

    dgcp_packet packet;
};

TEST_F(PacketTest, HeaderGoldenBytes)
{
    EXPECT_EQ(packet_bytes(packet), (Bytes{0x28, 0x08, 0x00, 0x0A, 0x12, 0x34, 0x20, 0x00, 0x00, 0x00}));
    dgcp_header response;
    // The response copies the request header and differs only in its last byte, which becomes 1.
    dgcp_header_init_response(&response, dgcp_packet_header(&packet));
    EXPECT_EQ(Bytes(response.bytes, response.bytes + 10),
              (Bytes{0x28, 0x08, 0x00, 0x0A, 0x12, 0x34, 0x20, 0x00, 0x00, 0x01}));
    EXPECT_TRUE(dgcp_header_is_response_to(&response, dgcp_packet_header(&packet)));
    // The relation is one-way: the request's own last two bytes are zero, so it is no response to
    // the response.
    EXPECT_FALSE(dgcp_header_is_response_to(dgcp_packet_header(&packet), &response));
    dgcp_header_set_seqnum(&response, 0x1235);
    // A response with a different seqnum, 0x1235 against 0x1234, no longer matches its request.
    EXPECT_FALSE(dgcp_header_is_response_to(&response, dgcp_packet_header(&packet)));
}

TEST_F(PacketTest, CapacityZeroActsAs1400)
{
    // With capacity 0, setting the length to exactly 1400 succeeds and fixes the capacity at that
    // value.
    EXPECT_EQ(dgcp_packet_set_length(&packet, 1400), 1400);
    EXPECT_EQ(packet.capacity, 1400u);
    // One byte over the capacity is refused with 0 and leaves the length as it was.
    EXPECT_EQ(dgcp_packet_set_length(&packet, 1401), 0);
    EXPECT_EQ(dgcp_packet_get_length(&packet), 1400);
    // The length cannot drop below the ten-byte header: asking for 0 gives 10.
    EXPECT_EQ(dgcp_packet_set_length(&packet, 0), 10);
    // Body length counts from the header, so 6 gives 10 + 6 = 16, and growing by 4 then gives 20.
    EXPECT_EQ(dgcp_packet_set_body_length(&packet, 6), 16);
    EXPECT_EQ(dgcp_packet_grow(&packet, 4), 20);
    // 20 + 1381 = 1401 is one past the capacity, so the grow fails and the length stays 20.
    EXPECT_EQ(dgcp_packet_grow(&packet, 1381), 0);
    EXPECT_EQ(dgcp_packet_get_length(&packet), 20);
}

TEST_F(PacketTest, AllocPadsToAlignmentAndAnswersNetworkOrder)
{
    dgcp_packet_set_length(&packet, 11);
    void *at = nullptr;
    // The third argument is an alignment shift: 1 means two-byte alignment, so length 11 is padded
    // to 12 before the four bytes are taken, leaving length 16.
    uint16_t offset = dgcp_packet_alloc(&packet, 4, 1, &at);
    uint8_t stored[2];
    // The returned offset is already in network order; storing it as two bytes gives 00 0C, that
    // is 12.
    dgcp_offset_store(stored, offset);
    EXPECT_EQ(stored[0], 0x00);
    EXPECT_EQ(stored[1], 0x0C);
    EXPECT_EQ(at, packet.bytes + 12);
    EXPECT_EQ(dgcp_packet_get_length(&packet), 16);
    EXPECT_EQ(packet.bytes[11], 0);  // padding carries no stale byte
    // A zero-byte allocation returns 0 and also clears the out pointer.
    EXPECT_EQ(dgcp_packet_alloc(&packet, 0, 0, &at), 0);
    EXPECT_EQ(at, nullptr);
}

TEST_F(PacketTest, AllocThatDoesNotFitLeavesOnlyThePadding)
{
    // Shift 2 pads length 13 up to 16, and 16 + 5 = 21 exceeds the capacity of 20, so the
    // allocation fails but the three padding bytes stay in the packet.
    packet.capacity = 20;
    dgcp_packet_set_length(&packet, 13);
    EXPECT_EQ(dgcp_packet_alloc(&packet, 5, 2, nullptr), 0);
    EXPECT_EQ(dgcp_packet_get_length(&packet), 16);
}

TEST_F(PacketTest, StringsAndArraysGoldenBytes)
{
    // Each string is stored with its NUL: "ab" at 10 takes three bytes, so "" lands at 13 and
    // takes one, and the next free byte is 14.
    EXPECT_EQ(dgcp_packet_add_string(&packet, "ab"), net(10));
    EXPECT_EQ(dgcp_packet_add_string(&packet, ""), net(13));
    // A null string, and for the nonempty variant an empty one, adds nothing and returns offset 0.
    EXPECT_EQ(dgcp_packet_add_string(&packet, nullptr), 0);
    EXPECT_EQ(dgcp_packet_add_nonempty_string(&packet, ""), 0);
    uint16_t array_offset = 0;
    // Count 2 of 3-byte items: a two-byte head of count and spare byte, then six item bytes from
    // 14, ending the body at 22.
    uint8_t *array = (uint8_t *)dgcp_packet_add_array(&packet, 2, 3, 0, &array_offset);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array_offset, net(14));
    // The last argument 2 asks for four-byte alignment, so two padding bytes move this array to
    // 24, and the expected bytes show its head and its one item taking four bytes each.
    uint8_t *wide = (uint8_t *)dgcp_packet_add_array(&packet, 1, 3, 2, nullptr);
    ASSERT_NE(wide, nullptr);
    // An array of zero items is refused.
    EXPECT_EQ(dgcp_packet_add_array(&packet, 0, 3, 0, nullptr), nullptr);
    EXPECT_EQ(routing_test::body_bytes(packet),
              (Bytes{'a', 'b', 0, 0,                    // "ab", ""
                     2, 0, 0, 0, 0, 0, 0, 0,            // count 2, spare, 2 x 3 bytes
                     0, 0,                              // padding to 4 bytes
                     1, 0, 0, 0, 0, 0, 0, 0}));         // 4-byte header, one item of 4
}

TEST_F(PacketTest, ItemListsAndReservedArrays)
{
    // The list head is the two bytes at 10 and 11, the second holding the item count that each add
    // raises; items follow from 12.
    dgcp_packet_init_list(&packet);
    uint8_t *first = (uint8_t *)dgcp_packet_add_list_item(&packet, 4);
    ASSERT_NE(first, nullptr);
    first[0] = 0x11;
    dgcp_packet_add_list_item(&packet, 4);
    EXPECT_EQ(routing_test::body_bytes(packet), (Bytes{0, 2, 0x11, 0, 0, 0, 0, 0, 0, 0}));
    // Items end at 12 + 2 * 4 = 20.
    EXPECT_EQ(dgcp_header_items_end(dgcp_packet_header(&packet), 4), 20u);
    EXPECT_EQ(dgcp_packet_get_item(&packet, 1, 4), packet.bytes + 16);
    // Index 2 equals the count, so no item is returned.
    EXPECT_EQ(dgcp_packet_get_item(&packet, 2, 4), nullptr);
    // Dropping takes one off the count.
    dgcp_packet_drop_item(&packet);
    EXPECT_EQ(dgcp_header_get_item_count(dgcp_packet_header(&packet)), 1);

    // init_array rebuilds the body as a two-byte head and two six-byte slots: 10 + 2 + 12 = 24.
    EXPECT_EQ(dgcp_packet_init_array(&packet, 2, 6), 24);
    EXPECT_NE(dgcp_packet_next_array_item(&packet, 6), nullptr);
    EXPECT_NE(dgcp_packet_next_array_item(&packet, 6), nullptr);
    // A third call finds both slots taken and returns null.
    EXPECT_EQ(dgcp_packet_next_array_item(&packet, 6), nullptr);
    // Once both slots are taken, both head bytes read 2.
    EXPECT_EQ(packet.bytes[10], 2);
    EXPECT_EQ(packet.bytes[11], 2);
}

TEST_F(PacketTest, SizedArraysGoldenBytes)
{
    // Three items of 5 bytes: 35 bytes made even, the body zeroed over the
    // 0xAA the fixture leaves.
    EXPECT_EQ(dgcp_packet_init_sized_array(&packet, 3, 5), 36);
    // The sized-array head runs from 10 to 19, so the first item starts at 20; the expected bytes
    // below put the item size 5 at 16 and 3 at 18 and 19.
    uint8_t *first = dgcp_packet_next_sized_item(&packet);
    ASSERT_EQ(first, packet.bytes + 20);
    first[0] = 0x11;
    // Each call advances by the item size, 5, and the fourth finds all three slots used.
    EXPECT_EQ(dgcp_packet_next_sized_item(&packet), packet.bytes + 25);
    EXPECT_EQ(dgcp_packet_next_sized_item(&packet), packet.bytes + 30);
    EXPECT_EQ(dgcp_packet_next_sized_item(&packet), nullptr);
    // Expected body: 26 zero bytes, 36 - 10, with the head values and the byte written into the
    // first item.
    Bytes expected(26, 0);
    expected[6] = 5;
    expected[8] = 3;
    expected[9] = 3;
    expected[10] = 0x11;
    EXPECT_EQ(routing_test::body_bytes(packet), expected);
}

TEST_F(PacketTest, SizedArraysThatDoNotFitAreRefused)
{
    struct Case {
        uint8_t capacity;
        uint32_t item_size;
        uint16_t length;
    };
    // Each length is 10 header bytes, a 10-byte array head and capacity times item size, made
    // even: 197 * 7 = 1379 gives 1399 and so 1400, while 198 * 7 = 1386 gives 1406, past 1400; 0
    // means refused.
    const Case cases[] = {
        {0, 6, 20},      // an empty array still has its header
        {197, 7, 1400},  // 1399 bytes made even fill the packet
        {198, 7, 0},     // one item more does not fit
        {255, 6, 0},     // nor do more item bytes than a packet holds
        {1, 256, 0},     // an item size its byte cannot hold
    };
    for (const Case &c : cases) {
        // SCOPED_TRACE tags any failure with the case's capacity and item size.
        SCOPED_TRACE(testing::Message() << int(c.capacity) << " x " << c.item_size);
        EXPECT_EQ(dgcp_packet_init_sized_array(&packet, c.capacity, c.item_size), c.length);
    }
}

TEST_F(PacketTest, OffsetListsBlocksAndRewind)
{
    // Eight head bytes and two two-byte slots make 10 + 8 + 4 = 22; head bytes 16 and 17 then hold
    // the slot count and the used count.
    EXPECT_EQ(dgcp_packet_init_offset_list(&packet, 2), 22);
    // The mark is taken with no slot used, so rewinding to it below drops both blocks and empties
    // the list.
    dgcp_mark mark = dgcp_packet_get_mark(&packet);
    // Each listed block goes at the packet end with its big-endian offset in the next free slot:
    // 22 here, then 28 for the second after this block's six bytes.
    uint8_t *block = (uint8_t *)dgcp_packet_add_listed_block(&packet, 5, 1);
    ASSERT_NE(block, nullptr);
    // Both bytes count two-byte units, so five bytes round up to six and read 3.
    EXPECT_EQ(block[0], 3);
    EXPECT_EQ(block[1], 3);
    EXPECT_NE(dgcp_packet_add_listed_block(&packet, 4, 1), nullptr);
    EXPECT_EQ(dgcp_packet_add_listed_block(&packet, 4, 1), nullptr);  // no slot left
    EXPECT_EQ(routing_test::body_bytes(packet),
              (Bytes{0, 0, 0, 0, 0, 0, 2, 2, 0, 22, 0, 28,  // list head and two slots
                     3, 3, 0, 0, 0, 0,                      // 5 bytes rounded to 3 units
                     2, 2, 0, 0}));
    EXPECT_TRUE(dgcp_header_offset_list_valid(dgcp_packet_header(&packet)));
    // Rewinding returns the length to 22 and sets the used count at byte 17 back to 0.
    EXPECT_EQ(dgcp_packet_rewind_offset_list(&packet, &mark), 22);
    EXPECT_EQ(packet.bytes[17], 0);
    // A mark past the current length cannot be rewound to: the call answers 0 and leaves length
    // 22.
    dgcp_mark beyond = {200, 0};
    EXPECT_EQ(dgcp_packet_rewind(&packet, &beyond), 0);
    EXPECT_EQ(dgcp_packet_get_length(&packet), 22);
}

TEST_F(PacketTest, GetOrAddBlockReusesAnExistingBlock)
{
    dgcp_packet_set_length(&packet, 12);
    uint8_t field[2] = {0, 0};
    // The field holds 0, so a new block is appended at 12 and its network-order offset stored in
    // the field; its first byte is 4, eight bytes in two-byte units.
    uint8_t *block = (uint8_t *)dgcp_packet_get_or_add_block(&packet, 8, 2, field);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(dgcp_offset_load(field), net(12));
    EXPECT_EQ(block[0], 4);
    // With the field now set, the same request returns the existing block instead of adding
    // another.
    EXPECT_EQ(dgcp_packet_get_or_add_block(&packet, 8, 2, field), block);
    // Asking for 12 bytes from the 8-byte block the field points at is refused, and length 20
    // shows nothing was appended.
    EXPECT_EQ(dgcp_packet_get_or_add_block(&packet, 12, 2, field), nullptr);  // too small
    EXPECT_EQ(dgcp_packet_get_length(&packet), 20);
}

TEST_F(PacketTest, BlockChainGoldenBytes)
{
    // Descriptors are read up to the all-zero one; 0x0101 is the tag dgcp_block_get_header reports
    // below, and the null pointer ends the chain of groups.
    dgcp_block_desc_group group = {{{6, 1, 0x0101}, {4, 2, 0}, {2, 1, 0}, {0, 0, 0}}, nullptr};
    // On success the array receives a pointer to each block, as the check on blocks[1] shows.
    void *blocks[k_dgcp_chain_max_blocks] = {};
    uint16_t offset = 0;
    ASSERT_EQ(dgcp_packet_add_block_chain(&packet, &group, blocks, &offset), AUD_SUCCESS);
    EXPECT_EQ(offset, net(12));
    // Traced from the expected bytes: in each block's first two bytes, the first counts its size
    // in two-byte units and the second the units from it to the chain's end, 0 on the last; 12 has
    // 3 units with 7 left (to 26), 18 has 3 with 4 left, 24 has 1.
    EXPECT_EQ(blocks[1], packet.bytes + 18);
    // 6 bytes; 2 bytes of padding and 4 bytes; 2 bytes (last: rest 0).
    EXPECT_EQ(routing_test::body_bytes(packet),
              (Bytes{0, 0, 3, 7, 0x01, 0x01, 0, 0, 3, 4, 0, 0, 0, 0, 1, 0}));
    // The built body is wrapped as a received packet so that the read side walks what the write
    // side produced.
    Received received(0x2808, 0x2600, 1, routing_test::body_bytes(packet));
    const uint8_t *first = dgcp_block_resolve(received.header(), net(12), 0, 1, 6);
    ASSERT_NE(first, nullptr);
    const uint8_t *collected[4];
    // The walk follows the rest counts from the first block and finds all three blocks.
    EXPECT_EQ(dgcp_block_chain_collect(received.header(), first, collected, 4), 3u);
    dgcp_block_info info;
    EXPECT_EQ(dgcp_block_get_header(first, &info), AUD_SUCCESS);
    EXPECT_EQ(info.size, 6);
    EXPECT_EQ(info.tag, 0x0101);
}

TEST_F(PacketTest, BlockChainRefusals)
{
    dgcp_block_desc_group tail = {{{2, 1, 0}, {0, 0, 0}}, nullptr};
    dgcp_block_desc_group many[5];
    for (int i = 0; i < 5; i++) {
        // Every group but the last links to the next, each holding four two-byte blocks.
        many[i] = dgcp_block_desc_group{{{2, 1, 0}, {2, 1, 0}, {2, 1, 0}, {2, 1, 0}}, i < 4 ? &many[i + 1] : nullptr};
    }
    many[3].next = &tail;  // 16 + 1 blocks
    // Seventeen blocks are refused; the length check at the end shows none of them was written.
    EXPECT_EQ(dgcp_packet_add_block_chain(&packet, many, nullptr, nullptr), 33);
    dgcp_block_desc_group big = {{{510, 1, 0}, {2, 1, 0}}, nullptr};
    // 510 bytes are 255 two-byte units, so with a second block the first block's rest would reach
    // 256 units, more than its byte holds, and the chain is refused.
    EXPECT_EQ(dgcp_packet_add_block_chain(&packet, &big, nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
    dgcp_block_desc_group empty = {{{0, 0, 0}}, nullptr};
    // A group whose first descriptor is the terminator has no blocks.
    EXPECT_EQ(dgcp_packet_add_block_chain(&packet, &empty, nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dgcp_packet_add_block_chain(&packet, nullptr, nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
    // None of the refusals leaves bytes behind: the packet is still header only.
    EXPECT_EQ(dgcp_packet_get_length(&packet), 10);
}

TEST_F(PacketTest, BlockArrayAndFollowingBlocks)
{
    uint16_t offset = 0;
    // Here the three blocks start at 10, each two units long, with rests of 6, 4 and 0; the offset
    // is handed to the read side below.
    uint8_t *first = (uint8_t *)dgcp_packet_add_block_array(&packet, 4, 3, 1, &offset);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(routing_test::body_bytes(packet), (Bytes{2, 6, 0, 0, 2, 4, 0, 0, 2, 0, 0, 0}));
    Received received(0x2808, 0x2600, 1, routing_test::body_bytes(packet));
    const uint8_t *collected[8];
    EXPECT_EQ(dgcp_block_chain_collect(received.header(), dgcp_block_resolve(received.header(), offset, 0, 1, 4),
                                       collected, 8),
              3u);

    uint8_t previous[2] = {2, 6};
    uint8_t block[2];
    // The following block takes the given size in units, 4 bytes being 2, and as its rest the
    // previous rest less the previous size: 6 - 2 = 4.
    EXPECT_EQ(dgcp_block_init_following(block, previous, 4), AUD_SUCCESS);
    EXPECT_EQ(block[0], 2);
    EXPECT_EQ(block[1], 4);
    // A one-byte size is refused outright.
    EXPECT_EQ(dgcp_block_init_following(block, previous, 1), AUD_ERR_INVALIDPARAMETER);
    // Ten bytes are 5 units, more than the 4 units left after the previous block.
    EXPECT_EQ(dgcp_block_init_following(block, previous, 10), AUD_ERR_NOMEMORY);
    uint8_t last[2] = {2, 0};
    // A rest of 0 marks the previous block as the chain's last, so nothing may follow it.
    EXPECT_EQ(dgcp_block_init_following(block, last, 4), AUD_ERR_INVALIDDATA);
}

// ---------------------------------------------------------------------------
// Received packets

// A received packet copied into an allocation of exactly its size, so that
// AddressSanitizer sees any read past the datagram.
struct ExactPacket {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;

    explicit ExactPacket(const Bytes &source) : bytes(new uint8_t[source.size()]), size(source.size())
    {
        memcpy(bytes.get(), source.data(), size);
    }

    const dgcp_header *header() const
    {
        return (const dgcp_header *)bytes.get();
    }
};

TEST(DgcpReceived, CheckLengthRefusesShortAndOverstatedPackets)
{
    // Six body bytes make a 16-byte packet that states length 16.
    Received ok(0x2808, 0x1000, 1, Bytes(6, 0));
    // The stated length is returned when the received count covers it; four extra trailing bytes
    // are tolerated and 16 is still returned.
    EXPECT_EQ(dgcp_header_check_length(ok.header(), 16), 16);
    EXPECT_EQ(dgcp_header_check_length(ok.header(), 20), 16);
    // Fewer bytes than stated, or fewer than the ten-byte header, give 0.
    EXPECT_EQ(dgcp_header_check_length(ok.header(), 15), 0);
    EXPECT_EQ(dgcp_header_check_length(ok.header(), 9), 0);
    // Built with a fifth argument of 4, the packet is refused even with all 16 bytes present.
    Received understated(0x2808, 0x1000, 1, Bytes(6, 0), 4);
    EXPECT_EQ(dgcp_header_check_length(understated.header(), 16), 0);
}

// One resolve call on a packet of length bytes: lower and upper bound the offset, upper 0 meaning
// no bound, shift sets the alignment and minimum the bytes that must remain.
struct ResolveCase {
    const char *name;
    uint16_t length;
    uint16_t offset;
    uint32_t lower;
    uint32_t upper;
    unsigned int shift;
    uint32_t minimum;
    int expect_at;  // -1: refused
};

class DgcpResolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(DgcpResolve, StaysInsideThePacket)
{
    const ResolveCase &c = GetParam();
    // The body is length - 10 zero bytes, so the packet is exactly length bytes long.
    Received received(0x2808, 0x2000, 1, Bytes(c.length - 10, 0));
    ExactPacket exact(received.bytes);
    uint16_t remaining = 0;
    // The offset goes in network order; remaining receives the bytes from the offset to the nearer
    // of the upper bound and the packet end.
    const void *at = dgcp_offset_resolve_sized(exact.header(), net(c.offset), c.lower, c.upper, c.shift, c.minimum,
                                               &remaining);
    if (c.expect_at < 0) {
        EXPECT_EQ(at, nullptr);
    } else {
        EXPECT_EQ(at, exact.bytes.get() + c.expect_at);
        // For upper_limits_the_size, upper 16 is below length 30, so remaining is 16 - 12 = 4,
        // which just meets the minimum of 4.
        EXPECT_EQ(remaining, (c.upper && c.upper < c.length ? c.upper : c.length) - c.offset);
    }
}

// An offset of 0 means absent; an offset must lie past the header and below both the length and
// the upper bound, so 20 of 20 and 15 with upper 15 fail; minimum 4 at 16 of 20 reaches the end
// exactly while 5 does not; shift 2 needs a multiple of 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, DgcpResolve,
    ::testing::Values(ResolveCase{"zero_offset_is_absent", 20, 0, 0, 0, 0, 0, -1},
                      ResolveCase{"header_only_packet", 10, 10, 0, 0, 0, 0, -1},
                      ResolveCase{"inside_the_header", 20, 8, 0, 0, 0, 0, -1},
                      ResolveCase{"at_the_length", 20, 20, 0, 0, 0, 0, -1},
                      ResolveCase{"below_the_lower_bound", 20, 12, 14, 0, 0, 0, -1},
                      ResolveCase{"minimum_past_the_end", 20, 16, 0, 0, 0, 5, -1},
                      ResolveCase{"minimum_to_the_end", 20, 16, 0, 0, 0, 4, 16},
                      ResolveCase{"misaligned", 20, 14, 0, 0, 2, 0, -1},
                      ResolveCase{"aligned", 20, 16, 0, 0, 2, 0, 16},
                      ResolveCase{"upper_below_lower", 20, 12, 14, 12, 0, 0, -1},
                      ResolveCase{"at_the_upper_bound", 20, 15, 0, 15, 0, 0, -1},
                      ResolveCase{"upper_limits_the_size", 30, 12, 0, 16, 0, 4, 12}),
    [](const ::testing::TestParamInfo<ResolveCase> &info) { return std::string(info.param.name); });

TEST(DgcpReceived, StringsNeedANulInsideThePacket)
{
    // The packet is 15 bytes: "ab" with its NUL at 10 to 12, then "cd" with none before the end.
    Received received(0x2808, 0x2000, 1, Bytes{'a', 'b', 0, 'c', 'd'});
    ExactPacket exact(received.bytes);
    size_t length = 99;
    // length receives the string's length without the NUL.
    EXPECT_STREQ(dgcp_offset_resolve_string(exact.header(), net(10), 0, 0, &length), "ab");
    EXPECT_EQ(length, 2u);
    // The search from 13 reaches the packet end without a NUL, so both resolvers refuse.
    EXPECT_EQ(dgcp_offset_resolve_string(exact.header(), net(13), 0, 0, &length), nullptr);
    EXPECT_EQ(dgcp_offset_resolve_str_len(exact.header(), net(13), 0, &length), nullptr);
    EXPECT_STREQ(dgcp_offset_resolve_str_len(exact.header(), net(10), 0, &length), "ab");
    // The upper bound stops the search as well as the packet end does.
    EXPECT_EQ(dgcp_offset_resolve_string(exact.header(), net(10), 0, 12, &length), nullptr);
}

TEST(DgcpReceived, ItemsMustLieWhollyInsideThePacket)
{
    // The count says 3 items of 4 bytes but the packet holds one and a half.
    Received received(0x2808, 0x2000, 1, Bytes{0, 3, 1, 2, 3, 4, 5, 6});
    ExactPacket exact(received.bytes);
    // The count byte at 11 reads 3, but in 18 bytes only item 0, at 12 to 15, fits; item 1 would
    // need 16 to 19.
    EXPECT_NE(dgcp_header_get_item(exact.header(), 0, 4), nullptr);
    EXPECT_EQ(dgcp_header_get_item(exact.header(), 1, 4), nullptr);
    EXPECT_EQ(dgcp_header_get_item(exact.header(), 2, 4), nullptr);
    // A header-only packet has no count byte to read.
    Received bare(0x2808, 0x2000, 1, Bytes{});
    ExactPacket exact_bare(bare.bytes);
    // A missing count reads as 0, and no item is returned.
    EXPECT_EQ(dgcp_header_get_item_count(exact_bare.header()), 0);
    EXPECT_EQ(dgcp_header_get_item(exact_bare.header(), 0, 2), nullptr);
}

TEST(DgcpReceived, OffsetListCheckCoversTheUsedSlots)
{
    // Slot count 4, used 3, but only one slot's bytes are present.
    Received short_list(0x2808, 0x2400, 1, Bytes{0, 0, 0, 0, 0, 0, 4, 3, 0, 20});
    // Three used slots need six slot bytes from 18, but the packet ends at 20.
    EXPECT_FALSE(dgcp_header_offset_list_valid(short_list.header()));
    Received used_beyond(0x2808, 0x2400, 1, Bytes{0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0});
    // A used count of 2 above the slot count of 1 is refused.
    EXPECT_FALSE(dgcp_header_offset_list_valid(used_beyond.header()));
    Received ok(0x2808, 0x2400, 1, Bytes{0, 0, 0, 0, 0, 0, 2, 1, 0, 22, 0, 0});
    EXPECT_TRUE(dgcp_header_offset_list_valid(ok.header()));
}

struct BlockCase {
    const char *name;
    Bytes body;  // from byte 10; the block is at offset 12
    bool resolves;
    unsigned int chain_length;
};

class DgcpBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(DgcpBlocks, ChainsStayInsideAndEnd)
{
    const BlockCase &c = GetParam();
    Received received(0x2808, 0x2600, 1, c.body);
    ExactPacket exact(received.bytes);
    // Resolved with no minimum size; the cases vary only the block's own size and rest.
    const uint8_t *block = dgcp_block_resolve(exact.header(), net(12), 0, 1, 0);
    EXPECT_EQ(block != nullptr, c.resolves);
    const uint8_t *blocks[64];
    // collect is fed even a null block, and then returns 0.
    EXPECT_EQ(dgcp_block_chain_collect(exact.header(), block, blocks, 64), c.chain_length);
}

// Sizes count two-byte units: size 4 at 12 needs 8 bytes but the packet ends at 16; rest 9 needs
// 18 bytes, past 20; in next_overruns_the_rest the rest of 4 ends the chain at 20, so the 3-unit
// block at 16, reaching 22, is not collected.
INSTANTIATE_TEST_SUITE_P(
    Cases, DgcpBlocks,
    ::testing::Values(BlockCase{"single_block", Bytes{0, 0, 2, 0, 0, 0}, true, 1},
                      BlockCase{"size_past_the_end", Bytes{0, 0, 4, 0, 0, 0}, false, 0},
                      BlockCase{"rest_past_the_end", Bytes{0, 0, 2, 9, 0, 0, 2, 0, 0, 0}, false, 0},
                      // A short rest does not excuse a block larger than the
                      // bytes left.
                      BlockCase{"size_past_a_short_rest", Bytes{0, 0, 2, 1}, false, 0},
                      BlockCase{"two_blocks", Bytes{0, 0, 2, 4, 0, 0, 2, 0, 0, 0}, true, 2},
                      // A zero size never advances: the walk stops at once.
                      BlockCase{"zero_size_block", Bytes{0, 0, 0, 4, 0, 0, 0, 0, 0, 0}, true, 1},
                      BlockCase{"next_of_size_zero", Bytes{0, 0, 2, 4, 0, 0, 0, 0, 0, 0}, true, 1},
                      BlockCase{"next_overruns_the_rest", Bytes{0, 0, 2, 4, 0, 0, 3, 0, 0, 0, 0, 0}, true, 1}),
    [](const ::testing::TestParamInfo<BlockCase> &info) { return std::string(info.param.name); });

TEST(DgcpReceived, IndexedBlocksAndContainment)
{
    // Table at 12 {capacity 2, count 2, 16, 0}; block at 18 {2, 0, ...}.
    Received received(0x2808, 0x2600, 1, Bytes{0, 0, 2, 2, 0, 18, 0, 0, 2, 0, 7, 7});
    ExactPacket exact(received.bytes);
    const uint8_t *table = exact.bytes.get() + 12;
    // Slot 0 holds offset 18, which resolves to the block {2, 0} there.
    EXPECT_EQ(dgcp_block_resolve_indexed(exact.header(), table, 0, 1, 4), exact.bytes.get() + 18);
    // Slot 1 holds 0, and index 2 is at the count, so both give null.
    EXPECT_EQ(dgcp_block_resolve_indexed(exact.header(), table, 1, 1, 4), nullptr);
    EXPECT_EQ(dgcp_block_resolve_indexed(exact.header(), table, 2, 1, 4), nullptr);
    // The table at 12 plus 10 bytes ends at 22, the packet end; 11 bytes run one past it, and byte
    // 4 lies in the header.
    EXPECT_TRUE(dgcp_header_contains(exact.header(), table, 10));
    EXPECT_FALSE(dgcp_header_contains(exact.header(), table, 11));
    EXPECT_FALSE(dgcp_header_contains(exact.header(), exact.bytes.get() + 4, 1));
    // The packet end itself is outside; its last byte, 21, is not.
    EXPECT_EQ(dgcp_header_is_outside(exact.header(), exact.bytes.get() + 22), 1);
    EXPECT_EQ(dgcp_header_is_outside(exact.header(), exact.bytes.get() + 21), 0);
    // offset_of answers in network order, and 0 when the pointer lies before the base.
    EXPECT_EQ(dgcp_offset_of(exact.bytes.get(), table), net(12));
    EXPECT_EQ(dgcp_offset_of(table, exact.bytes.get()), 0);
}

TEST(DgcpStatus, SuccessAndQualifiedSuccess)
{
    struct {
        uint16_t status;
        bool ok;
    } cases[] = {{1, true}, {0x8112, true}, {0, false}, {0x0011, false}, {0x0601, false}};
    for (const auto &c : cases) {
        Received received(0x2808, 0x2000, c.status, Bytes{});
        EXPECT_EQ(dgcp_header_status_ok(received.header()) != 0, c.ok) << c.status;
    }
    dgcp_header header;
    dgcp_header_init(&header, 1, 2, 3);
    // Given status 1, the qualifier 0x112 is stored with the top bit set, 0x8112, which status_ok
    // accepts; both calls return the status passed in.
    EXPECT_EQ(dgcp_header_mark_more(&header, 1, 0x112), 1);
    EXPECT_EQ(dgcp_header_get_status(&header), 0x8112);
    EXPECT_EQ(dgcp_header_mark_more(&header, 4, 0x112), 4);
}

TEST(DgcpVersion, Parse)
{
    // The dotted form puts major 2 and minor 8 in the high byte and 8 in the low byte; a lone "3"
    // gives 0x3000, and the hex form is taken as it stands.
    EXPECT_EQ(dgcp_version_parse("2.8.8"), 0x2808);
    EXPECT_EQ(dgcp_version_parse("0x2808"), 0x2808);
    // Text that does not parse, and null, give 0.
    EXPECT_EQ(dgcp_version_parse("x"), 0);
    EXPECT_EQ(dgcp_version_parse("3"), 0x3000);
    EXPECT_EQ(dgcp_version_parse(nullptr), 0);
}

TEST(DgcpPacketHeap, NewAndDelete)
{
    // Capacity 0 again means 1400.
    dgcp_packet *packet = dgcp_packet_new(0);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(dgcp_packet_get_capacity(packet), 1400u);
    dgcp_packet_delete(packet);
    packet = dgcp_packet_new(1380);
    ASSERT_NE(packet, nullptr);
    // A packet made with capacity 1380 refuses length 1381.
    EXPECT_EQ(dgcp_packet_set_length(packet, 1381), 0);
    dgcp_packet_delete(packet);
    // Capacities over 1400 are refused; deleting null is accepted.
    EXPECT_EQ(dgcp_packet_new(1401), nullptr);
    dgcp_packet_delete(nullptr);
}

}  // namespace
