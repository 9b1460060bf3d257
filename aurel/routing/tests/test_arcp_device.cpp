// ARCP device-level bodies: capabilities with version and length gates,
// per-kind blocks, names responses, flow statistics and the soft limit body.

#include <gtest/gtest.h>

#include <string>

#include "arcp_device.h"
#include "routing_test_bytes.h"

namespace {

using routing_test::Bytes;
using routing_test::body_bytes;
using routing_test::net;
using routing_test::Received;

// Builds capability, names, flow-statistics and soft-limit bodies, wraps each in a Received header
// of a chosen version and opcode, and checks what the arcp_* readers return. Capability fields
// appear only from certain versions and only where the header length covers them, so each case
// pairs a version or length with the values expected back. Builders write into a dgcp_packet
// filled with 0xAA first, so any byte a builder skips shows up in the golden comparison, and their
// output is then read back through the matching reader. capabilities_body tags every 16-bit field
// with its own packet offset, so a returned value names the offset it was read from.
Bytes capabilities_body()
{
    Bytes body(38, 0);  // offsets 10 .. 47; the field at o holds 0x100 + o
    // Steps two bytes at a time, one big-endian field each: body[0..1] gets 0x10A, body[2..3] gets
    // 0x10C, and so on up to body[36..37] with 0x12E.
    for (size_t i = 0; i < body.size(); i += 2)
        dgcp_be16_store(&body[i], (uint16_t)(0x100 + 10 + i));
    return body;
}

// Subtracting 0x100 from an expected value gives the offset read: tx_flows from 22, interfaces
// from 30, flags2 from 32..35 (0x120 and 0x122 joined into 0x01200122), the stats mask from 38 and
// display groups from 46. The 0x2702 and 0x2703 cases show flags2 first appearing at 0x2703; the
// stats mask is present by 0x2711 and display groups by 0x2807, and interfaces reads 1 at 0x2500.
TEST(ArcpCapabilities, VersionGates)
{
    struct {
        uint16_t version;
        uint16_t tx_flows;
        uint16_t interfaces;
        uint32_t flags2;
        uint16_t stats_mask;
        uint16_t display_groups;
    } cases[] = {
        {0x2500, 0, 1, 0, 0, 0},
        {0x2600, 0x116, 0x11E, 0, 0, 0},
        {0x2702, 0x116, 0x11E, 0, 0, 0},
        {0x2703, 0x116, 0x11E, 0x01200122, 0, 0},
        {0x2711, 0x116, 0x11E, 0x01200122, 0x126, 0},
        {0x2807, 0x116, 0x11E, 0x01200122, 0x126, 0x12E},
    };
    for (const auto &c : cases) {
        Received received(c.version, ARCP_OP_CAPABILITIES, 1, capabilities_body());
        const dgcp_header *h = received.header();
        // These five read at every version: 0x10A is offset 10, the first body word, and offset 16
        // is skipped between rx channels (14) and tx flow slots (18). The version is streamed in
        // hex so a failure names its case.
        EXPECT_EQ(arcp_capabilities_get_flags(h), 0x10A) << std::hex << c.version;
        EXPECT_EQ(arcp_capabilities_get_tx_channels(h), 0x10C);
        EXPECT_EQ(arcp_capabilities_get_rx_channels(h), 0x10E);
        EXPECT_EQ(arcp_capabilities_get_tx_flow_slots(h), 0x112);
        EXPECT_EQ(arcp_capabilities_get_rx_flow_slots(h), 0x114);
        EXPECT_EQ(arcp_capabilities_get_tx_flows(h), c.tx_flows);
        EXPECT_EQ(arcp_capabilities_get_interfaces(h), c.interfaces);
        EXPECT_EQ(arcp_capabilities_get_flags2(h), c.flags2);
        EXPECT_EQ(arcp_capabilities_get_rxflow_stats_mask(h), c.stats_mask);
        EXPECT_EQ(arcp_capabilities_get_display_groups(h), c.display_groups);
    }
}

TEST(ArcpCapabilities, ShortRepliesYieldNoStaleFields)
{
    // A new version but only the first 14 bytes: nothing past them is read,
    // even though the buffer behind holds an earlier, longer reply.
    Received received(0x2808, ARCP_OP_CAPABILITIES, 1, capabilities_body());
    // Header bytes 2..3 hold the packet length; 14 leaves 4 body bytes after the 10-byte header,
    // so only offsets 10 and 12 are readable.
    dgcp_be16_store(&received.bytes[2], 14);
    const dgcp_header *h = received.header();
    EXPECT_EQ(arcp_capabilities_get_flags(h), 0x10A);
    EXPECT_EQ(arcp_capabilities_get_tx_channels(h), 0x10C);
    EXPECT_EQ(arcp_capabilities_get_rx_channels(h), 0);
    // An absent interface count reads as 1, as in the 0x2500 case, while the other absent fields
    // read 0 and the kind block pointer is null.
    EXPECT_EQ(arcp_capabilities_get_interfaces(h), 1);
    EXPECT_EQ(arcp_capabilities_get_flags2(h), 0u);
    EXPECT_EQ(arcp_capabilities_get_kind_block(h), nullptr);
    // A header-only reply (an old device answering 0x1000 with an error).
    Received bare(0x2808, ARCP_OP_CAPABILITIES, 0x0601, Bytes{});
    // With an empty body even the first field reads 0.
    EXPECT_EQ(arcp_capabilities_get_flags(bare.header()), 0);
}

TEST(ArcpCapabilities, BuilderAndKindBlocksRoundTrip)
{
    dgcp_header request;
    arcp_header_init_current(&request, 9, ARCP_OP_CAPABILITIES);
    // Indexed by the ARCP_CAPS_* constants; zero-initialised, so every field not set here is
    // written as 0.
    uint32_t values[ARCP_CAPS_FIELD_COUNT] = {};
    values[ARCP_CAPS_FLAGS] = ARCP_CAPABILITY_NEW_OPCODES;
    values[ARCP_CAPS_TX_LABELS] = 16;
    values[ARCP_CAPS_DISPLAY_GROUPS] = 2;
    dgcp_packet packet;
    memset(&packet, 0xAA, sizeof(packet));
    packet.capacity = 0;
    // 48 is the 10-byte header plus a 38-byte body, the same layout capabilities_body uses.
    ASSERT_EQ(arcp_capabilities_response_init(&packet, &request, values), 48);
    // Returns where the first of the two blocks starts; the second follows k_arcp_kind_block_size
    // bytes on.
    uint8_t *blocks = arcp_capabilities_add_kind_blocks(&packet, 2);
    ASSERT_NE(blocks, nullptr);
    arcp_kind_block audio = {3, {2, 8, 4, 0, 16, 2, 0}, {0, 0, 0, 8, 0, 0, 8}};
    arcp_kind_block video = {4, {1, 1, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 1}};
    arcp_capabilities_write_kind_block(blocks, &audio);
    arcp_capabilities_write_kind_block(blocks + k_arcp_kind_block_size, &video);
    Bytes body = body_bytes(packet);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 4), (Bytes{0x10, 0x00, 0, 0}));
    // Body 34..35 holds 48, the packet offset of the first kind block, which is body 38, right
    // after the 38-byte body; body 36..37 holds display groups 2 (offset 46 in VersionGates); the
    // block then starts with 16 and 32 and has kind 3 in its bytes 2..3.
    EXPECT_EQ(Bytes(body.begin() + 34, body.begin() + 42), (Bytes{0, 48, 0, 2, 16, 32, 0, 3}));
    EXPECT_EQ(Bytes(body.begin() + 42, body.begin() + 46), (Bytes{0, 2, 0, 0}));  // interfaces, at 4 and 6

    Received received(k_arcp_version_curr, ARCP_OP_CAPABILITIES, 1, body);
    const uint8_t *block = arcp_capabilities_get_kind_block(received.header());
    ASSERT_NE(block, nullptr);
    arcp_kind_block read;
    // Each read fills the struct and returns the next block; the audio block gives back tx
    // channels 8, rx channels 16 and rx flow slots 8 through the k_arcp_kind_* indices.
    block = arcp_capabilities_read_kind_block(received.header(), block, &read);
    EXPECT_EQ(read.kind, 3);
    EXPECT_EQ(read.first[k_arcp_kind_tx_channels], 8);
    EXPECT_EQ(read.first[k_arcp_kind_rx_channels], 16);
    EXPECT_EQ(read.second[k_arcp_kind_rx_flow_slots], 8);
    ASSERT_NE(block, nullptr);
    // The video block is the last, so reading it fills kind 4 and returns null.
    EXPECT_EQ(arcp_capabilities_read_kind_block(received.header(), block, &read), nullptr);
    EXPECT_EQ(read.kind, 4);
}

TEST(ArcpCapabilities, KindBlocksOutsideThePacketAreRefused)
{
    Bytes body = capabilities_body();
    // With 38 body bytes the packet ends at 48, so an offset of 48 leaves no room for a block and
    // get_kind_block gives null.
    dgcp_be16_store(&body[34], 48);  // offset at 44: the block would start at the end
    Received at_end(0x2808, ARCP_OP_CAPABILITIES, 1, body);
    EXPECT_EQ(arcp_capabilities_get_kind_block(at_end.header()), nullptr);
    // A block whose chain claims more than the packet holds.
    body.resize(38 + 32, 0);
    body[38] = 16;
    body[39] = 200;
    Received overlong(0x2808, ARCP_OP_CAPABILITIES, 1, body);
    EXPECT_EQ(arcp_capabilities_get_kind_block(overlong.header()), nullptr);
    // A chain whose next block would be short of 32 bytes ends the walk.
    body[39] = 17;
    body.resize(38 + 34, 0);
    body[38 + 32] = 1;
    Received short_next(0x2808, ARCP_OP_CAPABILITIES, 1, body);
    const uint8_t *block = arcp_capabilities_get_kind_block(short_next.header());
    ASSERT_NE(block, nullptr);
    arcp_kind_block read;
    // The block points into the Received buffer, so the const is cast away to set its kind to 3.
    dgcp_be16_store((uint8_t *)block + 2, 3);
    EXPECT_EQ(arcp_capabilities_read_kind_block(short_next.header(), block, &read), nullptr);
}

TEST(ArcpNamesResponse, ExtendedBuilderAndReader)
{
    dgcp_header request;
    arcp_header_init_current(&request, 3, ARCP_OP_NAMES_EXTENDED);
    dgcp_packet packet;
    memset(&packet, 0xAA, sizeof(packet));
    packet.capacity = 0;
    // 116 is the 10-byte header plus a 106-byte body, the size names_body_with reproduces; the
    // software version 0x04020100 reads back as 4, 2, 1 from its top three bytes.
    ASSERT_EQ(arcp_names_response_init(&packet, &request, 0x04020100, 0x2808), 116);
    ASSERT_EQ(arcp_names_response_set_names(&packet, "amp-1", "amp-default"), AUD_SUCCESS);
    // A 32-character name is refused with AUD_ERR_RANGE, and the names already set stay in place,
    // as the read below shows.
    EXPECT_EQ(arcp_names_response_set_names(&packet, std::string(32, 'n').c_str(), "x"), AUD_ERR_RANGE);
    Bytes body = body_bytes(packet);
    // Bytes 2..3 hold 20 and bytes 4..5 hold 32, the packet offsets of the names and info blocks
    // that the malformed cases move; the names block therefore starts at body 10.
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 12), (Bytes{0, 0, 0, 20, 0, 32, 0, 0, 0, 0, 5, 5}));
    Received received(0x2808, ARCP_OP_NAMES_EXTENDED, 1, body);
    arcp_names names;
    ASSERT_EQ(arcp_names_read(received.header(), &names), AUD_SUCCESS);
    EXPECT_STREQ(names.name, "amp-1");
    EXPECT_STREQ(names.default_name, "amp-default");
    // Only two names were set, so the advertised name reads as null.
    EXPECT_EQ(names.advertised_name, nullptr);
    EXPECT_EQ(names.software_version[0], 4);
    EXPECT_EQ(names.software_version[1], 2);
    EXPECT_EQ(names.software_version[2], 1);
    EXPECT_EQ(names.arcp_version, 0x2808);
}

// One arcp_names_read case: name labels the generated test, opcode picks the plain or extended
// form and result is the code expected back.
struct NamesCase {
    const char *name;
    uint16_t opcode;
    Bytes body;
    aud_error result;
};

class ArcpNamesMalformed : public ::testing::TestWithParam<NamesCase> {};

TEST_P(ArcpNamesMalformed, Refused)
{
    const NamesCase &c = GetParam();
    Received received(0x2808, c.opcode, 1, c.body);
    arcp_names names;
    EXPECT_EQ(arcp_names_read(received.header(), &names), c.result);
}

// Builds a 106-byte extended body that reads as well formed, then overwrites the 16-bit field at
// packet offset at, which is body at - 10. For example at 22 lands on body 12..13, the name offset
// that normally holds 52, where "dev" sits at body 42, and 500 points past the 116-byte packet.
Bytes names_body_with(size_t at, uint16_t value)
{
    Bytes body(106, 0);
    dgcp_be16_store(&body[2], 20);
    dgcp_be16_store(&body[4], 32);
    body[10] = 5;
    dgcp_be16_store(&body[12], 52);
    body[22] = 10;
    // Copies the terminator too, so the name takes four bytes.
    memcpy(&body[42], "dev", 4);
    dgcp_be16_store(&body[at - 10], value);
    return body;
}

// Plain names need a terminated string in the body. Extended bodies need their head offsets and
// every block inside the packet. An opcode that neither form uses gives AUD_ERR_NOTSUPPORTED. The
// well_formed case writes 0 over body 6..7, which already holds 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArcpNamesMalformed,
    ::testing::Values(NamesCase{"plain_name_unterminated", ARCP_OP_NAMES, Bytes{'a', 'b'}, AUD_ERR_INVALIDDATA},
                      NamesCase{"plain_name_absent", ARCP_OP_NAMES, Bytes{}, AUD_ERR_INVALIDDATA},
                      NamesCase{"plain_name", ARCP_OP_NAMES, Bytes{'a', 0}, AUD_SUCCESS},
                      NamesCase{"offsets_missing", ARCP_OP_NAMES_EXTENDED, Bytes{0, 0, 0, 20}, AUD_ERR_INVALIDDATA},
                      NamesCase{"well_formed", ARCP_OP_NAMES_EXTENDED, names_body_with(16, 0), AUD_SUCCESS},
                      NamesCase{"names_block_in_the_head", ARCP_OP_NAMES_EXTENDED, names_body_with(12, 14),
                                AUD_ERR_INVALIDDATA},
                      NamesCase{"info_block_past_the_end", ARCP_OP_NAMES_EXTENDED, names_body_with(14, 100),
                                AUD_ERR_INVALIDDATA},
                      NamesCase{"name_offset_outside", ARCP_OP_NAMES_EXTENDED, names_body_with(22, 500),
                                AUD_ERR_INVALIDDATA},
                      NamesCase{"other_opcode", ARCP_OP_PING, Bytes{'a', 0}, AUD_ERR_NOTSUPPORTED}),
    [](const ::testing::TestParamInfo<NamesCase> &info) { return std::string(info.param.name); });

TEST(ArcpFlowStats, ValuesStayInsideTheArray)
{
    Bytes body(18 + 8, 0);  // head to 28, then 8 bytes of values
    // Body 0..1 holds packet offset 28, where the values start; that is body 18.
    dgcp_be16_store(&body[0], 28);
    dgcp_be16_store(&body[4], 1);
    dgcp_be16_store(&body[6], 2);  // flows
    dgcp_be16_store(&body[8], 2);  // interfaces
    // Four 16-bit values, one per flow and interface pair, numbered 1 to 4 in order.
    for (int i = 0; i < 4; i++)
        dgcp_be16_store(&body[18 + 2 * i], (uint16_t)(i + 1));
    Received error_flags(0x2808, ARCP_OP_RXFLOW_ERROR_FLAGS, 1, body);
    arcp_flow_stats stats;
    ASSERT_EQ(arcp_flow_stats_read(error_flags.header(), &stats), AUD_SUCCESS);
    // Value 3 is the third entry, so flow 1, interface 0 is index 1 * 2 + 0; flow 2 lies past the
    // two flows and reads 0.
    EXPECT_EQ(arcp_flow_stats_get(&stats, 1, 0), 3u);
    EXPECT_EQ(arcp_flow_stats_get(&stats, 2, 0), 0u);
    // The same counts as 32-bit values need 16 bytes: more than there are.
    Received late(0x2808, ARCP_OP_RXFLOW_LATE_PACKETS, 1, body);
    EXPECT_EQ(arcp_flow_stats_read(late.header(), &stats), AUD_ERR_INVALIDDATA);
    // A failed read leaves nothing to look up, so even flow 0, interface 0 reads 0.
    EXPECT_EQ(arcp_flow_stats_get(&stats, 0, 0), 0u);
    // Ten body bytes end before the 18-byte head, so neither the offset nor the counts can be
    // read.
    Received short_head(0x2808, ARCP_OP_RXFLOW_LATE_PACKETS, 1, Bytes(10, 0));
    EXPECT_EQ(arcp_flow_stats_read(short_head.header(), &stats), AUD_ERR_INVALIDDATA);
}

TEST(ArcpSoftlimit, BodyGoldenBytes)
{
    dgcp_packet packet;
    memset(&packet, 0xAA, sizeof(packet));
    packet.capacity = 0;
    // Sets the tx-channel and sample-rate presence flags, with tx channel 8.
    arcp_softlimit limit = {ARCP_SOFTLIMIT_HAS_TX_CHANNEL | ARCP_SOFTLIMIT_HAS_SAMPLE_RATE, 0, 8, 0, 0};
    // 42 is the 10-byte header and a 32-byte body: a 6-byte head whose offset 16 points at the
    // data, then 26 bytes of data.
    ASSERT_EQ(arcp_softlimit_body_init(&packet, &limit), 42);
    EXPECT_EQ(routing_test::packet_bytes(packet),
              (Bytes{0x28, 0x08, 0, 42, 0, 1, 0x12, 0, 0, 0,  // header
                     0, 0, 0, 16, 0, 0,                       // data at 16
                     0, 0, 0, 5, 0, 0, 0, 3,                  // has 5; limited 1|2 (rate 0)
                     0, 8, 0, 0, 0, 0, 0, 0,
                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));  // the body is 32 bytes
    arcp_softlimit read;
    Received received(0x2808, ARCP_OP_SOFTLIMIT, 0, body_bytes(packet));
    ASSERT_EQ(arcp_softlimit_body_read(received.header(), &read), AUD_SUCCESS);
    // has_field 5 is the two presence flags together; is_limited reads 3, as the golden bytes hold
    // it.
    EXPECT_EQ(read.has_field, 5u);
    EXPECT_EQ(read.is_limited, 3u);
    EXPECT_EQ(read.tx_channel, 8);
    // Offset 16 leaves only 2 of the 26 data bytes the golden body carries from there, so the read
    // is refused.
    Received truncated(0x2808, ARCP_OP_SOFTLIMIT, 0, Bytes{0, 0, 0, 16, 0, 0, 0, 0});
    EXPECT_EQ(arcp_softlimit_body_read(truncated.header(), &read), AUD_ERR_INVALIDDATA);
}

}  // namespace
