// Older flow records: slot maps, fixed and variable receive records with
// bitmaps and trailing blocks, older transmit records, and malformed maps,
// bitmaps and record lists.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "arcp_flow_legacy.h"
#include "arcp_header.h"
#include "dr_rxflow.h"
#include "routing_test_bytes.h"

namespace {

using routing_test::Bytes;
using routing_test::body_bytes;
using routing_test::net;
using routing_test::Received;

// Writes receive flow records in the older fixed and variable forms, and older transmit records,
// into packets, checks their bytes, and reads them back into a dr_rxflow through
// arcp_rxflow_legacy_check, _get and _read, or into a dr_txflow_desc through the transmit reader.
// The LegacyBuild fixture gives each test a 0xAA-filled packet with an ARCP header and a
// one-record array, plus an audio dr_rxflow that TearDown frees. Slot maps are collected with
// arcp_slot_map_put and flushed into linked blocks of runs, while bitmaps and trailing blocks hang
// off variable records by offset. Malformed maps, bitmaps and record lists must come back as error
// codes, not as reads past the packet or walks that never end.
class LegacyBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&packet, 0xAA, sizeof(packet));
        packet.capacity = 0;
        arcp_header_init(dgcp_packet_header(&packet), 0x2800, 1, ARCP_OP_RXFLOW_CONFIGURE);
        dgcp_packet_init_array(&packet, 1, 2);
        flow = dr_rxflow_new_standalone(2, 2, 24);
        ASSERT_NE(flow, nullptr);
        flow->head.kind = AUREL_MEDIA_KIND_AUDIO;
    }

    void TearDown() override
    {
        dr_rxflow_free_standalone(flow);
    }

    dgcp_packet packet;
    dr_rxflow *flow = nullptr;
    // Sample rate 48000 and 24, which appear as 0xBB80 and 24 in the golden record.
    aurel_audio_format format = {48000, 24};
};

TEST_F(LegacyBuild, SlotMapRunsGoldenBytes)
{
    // Record id 4 with two slots; the record takes 48 bytes from packet offset 14.
    uint8_t *record = arcp_rxflow_fixed_add(&packet, 4, &format, 0, 2);
    ASSERT_NE(record, nullptr);
    arcp_slot_map_writer writer;
    // The writer appends map blocks after the record and links the first one from the record.
    arcp_slot_map_init(&writer, &packet, record);
    // Each put maps a channel to a 1-based slot: channels 1 and 2 go to slot 1 and channel 5 to
    // slot 2.
    ASSERT_EQ(arcp_slot_map_put(&writer, 1, 1), AUD_SUCCESS);
    ASSERT_EQ(arcp_slot_map_put(&writer, 2, 1), AUD_SUCCESS);
    ASSERT_EQ(arcp_slot_map_put(&writer, 5, 2), AUD_SUCCESS);
    // Channel 1 already has a slot, so a second one is refused.
    EXPECT_EQ(arcp_slot_map_put(&writer, 1, 2), AUD_ERR_INVALIDPARAMETER);
    ASSERT_EQ(arcp_slot_map_put(&writer, 20, 2), AUD_SUCCESS);  // more than 7 past the run
    ASSERT_EQ(arcp_slot_map_flush(&writer), AUD_SUCCESS);
    Bytes body = body_bytes(packet);
    // Record at 14 (48 bytes), then the two blocks at 62 and 74.
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 4), (Bytes{1, 1, 0, 14}));
    // Record bytes 38..39 hold the packet offset of the slot map: 62 = 14 + 48.
    EXPECT_EQ(Bytes(body.begin() + 4 + 38, body.begin() + 4 + 40), (Bytes{0, 62}));
    // The first block is start channel 1, count 6, next block at 74, then one slot byte per
    // channel, 1 1 0 0 2, padded with a zero to the even count. Channel 20 is 15 past channel 5,
    // so it starts its own block at 74: start 20, count 2, next 0 to end the chain, slot 2 and a
    // pad.
    EXPECT_EQ(Bytes(body.begin() + 52, body.end()),
              (Bytes{0, 1, 0, 6, 0, 74, 1, 1, 0, 0, 2, 0,  // {1, 6, next, 1 1 0 0 2 0}
                     0, 20, 0, 2, 0, 0, 2, 0}));

    Received received(0x2800, ARCP_OP_RXFLOWS, 1, body);
    EXPECT_TRUE(arcp_rxflow_legacy_check(received.header()));
    const uint8_t *read = arcp_rxflow_legacy_get(received.header(), 0);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(arcp_rxflow_legacy_read(received.header(), read, flow), AUD_SUCCESS);
    EXPECT_EQ(flow->head.id, 4);
    EXPECT_EQ(flow->num_slots, 2);
    // Slot 1 holds channels 1 and 2, so the model's first slot has two; slot 2 collects 5 and 20
    // from the two blocks.
    EXPECT_EQ(flow->slots[0].count, 2);
    EXPECT_TRUE(dr_channel_set_contains(&flow->slots[1], 5));
    EXPECT_TRUE(dr_channel_set_contains(&flow->slots[1], 20));
    EXPECT_EQ(flow->format.body.audio.sample_rate, 48000u);
}

TEST_F(LegacyBuild, FixedRecordAddressesAndTransport)
{
    // One address entry and no slots, so address index 1 is out of range.
    uint8_t *record = arcp_rxflow_fixed_add(&packet, 2, &format, 1, 0);
    ASSERT_NE(record, nullptr);
    arcp_sockaddr group;
    arcp_sockaddr_set_ipv4_text(&group, "239.1.2.3", 0);
    ASSERT_EQ(arcp_rxflow_legacy_set_address(&packet, record, 0, &group), AUD_SUCCESS);
    EXPECT_EQ(arcp_rxflow_legacy_set_address(&packet, record, 1, &group), AUD_ERR_RANGE);
    arcp_transport_params params = {ARCP_TRANSPORT_ORIGIN_ADDRESS | ARCP_TRANSPORT_SESSION_ID
                                        | ARCP_TRANSPORT_MEDIA_CLOCK,
                                    htonl(0x0A000001), 77, 0, 5};
    ASSERT_EQ(arcp_rxflow_fixed_set_transport(&packet, record, &params), AUD_SUCCESS);
    // Writes record bytes 32..35 and 46..47 directly; the read returns them as latency 1000 ns and
    // address status 1.
    dgcp_be32_store(record + 32, 1000);
    dgcp_be16_store(record + 46, 1);
    Received received(0x2800, ARCP_OP_RXFLOWS, 1, body_bytes(packet));
    const uint8_t *read = arcp_rxflow_legacy_get(received.header(), 0);
    ASSERT_EQ(arcp_rxflow_legacy_read(received.header(), read, flow), AUD_SUCCESS);
    ASSERT_EQ(flow->num_addresses, 1);
    // A multicast group without a port goes out on 4321.
    EXPECT_EQ(ntohs(flow->addresses[0].address.addr.in.sin_port), 4321);
    EXPECT_EQ(flow->addresses[0].status, 1);
    EXPECT_EQ(flow->latency_ns, 1000u);
    // The flow reads with transport kind k_dr_transport_rtp and the session and clock values set
    // above.
    EXPECT_EQ(flow->transport.kind, k_dr_transport_rtp);
    EXPECT_EQ(flow->transport.origin_session_id, 77u);
    EXPECT_EQ(flow->transport.media_clock_offset, 5u);
}

TEST_F(LegacyBuild, VariableRecordBitmapsAndTrailingBlock)
{
    // Id 3, no addresses, two slots and two 16-bit words per bitmap, as s 2 and w 2 show in the
    // golden record.
    uint8_t *record = arcp_rxflow_variable_add(&packet, 3, &format, 0, 2, 2);
    ASSERT_NE(record, nullptr);
    // Channel 1 sets word 0 to 0x0001 and channel 17 sets word 1 to 0x0001; two words hold 32
    // channels, so 33 falls outside.
    arcp_bitmap16_set(arcp_rxflow_variable_bitmap(&packet, record, 0), 2, 1);
    arcp_bitmap16_set(arcp_rxflow_variable_bitmap(&packet, record, 1), 2, 17);
    arcp_bitmap16_set(arcp_rxflow_variable_bitmap(&packet, record, 1), 2, 33);  // beyond 2 words: ignored
    EXPECT_EQ(arcp_rxflow_variable_bitmap(&packet, record, 2), nullptr);
    // The latency goes into the trailing block at packet offset 48.
    ASSERT_EQ(arcp_rxflow_variable_set_latency(&packet, record, 3000), AUD_SUCCESS);
    Bytes body = body_bytes(packet);
    // Record {3, flags 0, format, n 0, s 2, w 2, bitmap offsets, trailing}.
    EXPECT_EQ(Bytes(body.begin() + 4, body.begin() + 28),
              (Bytes{0, 3, 0, 0, 0, 0, 0xBB, 0x80, 0, 0, 0, 24, 0, 0, 0, 2, 0, 2, 0, 38, 0, 42, 0, 48}));
    // Body 28 is packet 38: bitmap 0, then bitmap 1.
    EXPECT_EQ(Bytes(body.begin() + 28, body.begin() + 36), (Bytes{0, 1, 0, 0, 0, 0, 0, 1}));
    Received received(0x2800, ARCP_OP_RXFLOWS, 1, body);
    const uint8_t *read = arcp_rxflow_legacy_get(received.header(), 0);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(arcp_rxflow_legacy_read(received.header(), read, flow), AUD_SUCCESS);
    EXPECT_TRUE(dr_channel_set_contains(&flow->slots[0], 1));
    EXPECT_TRUE(dr_channel_set_contains(&flow->slots[1], 17));
    EXPECT_EQ(flow->slots[1].count, 1);
    EXPECT_EQ(flow->latency_ns, 3000u);
}

// Runs the model round trip in both forms: parameter 1 writes a fixed record and 0 a variable one.
class LegacyWrite : public LegacyBuild, public ::testing::WithParamInterface<int> {};

TEST_P(LegacyWrite, ModelFlowRoundTrip)
{
    dgcp_packet_init_array(&packet, 1, 2);
    flow->head.id = 6;
    flow->flags = DR_RXFLOW_FLAG0;
    flow->format.body.audio = format;
    flow->latency_ns = 4000;
    flow->num_addresses = 2;
    aud_sockaddr_set_inet(&flow->addresses[0].address, htonl(0xEF010203), 0);  // 239.1.2.3, no port
    flow->num_slots = 2;
    dr_channel_set_add(&flow->slots[0], 1);
    dr_channel_set_add(&flow->slots[1], 1);  // the first slot holding a channel wins
    dr_channel_set_add(&flow->slots[1], 9);
    flow->transport.kind = k_dr_transport_rtp;
    flow->transport.origin_session_id = 42;
    ASSERT_EQ(arcp_rxflow_legacy_write(&packet, flow, GetParam(), 16), AUD_SUCCESS);

    Received received(0x2800, ARCP_OP_RXFLOWS, 1, body_bytes(packet));
    const uint8_t *record = arcp_rxflow_legacy_get(received.header(), 0);
    ASSERT_NE(record, nullptr);
    // Flag bit 0 and, with flag bit 1 clear, 0x1; 0x4000 in the fixed form.
    EXPECT_EQ(dgcp_be16_load(record + 2), GetParam() ? 0x4003 : 0x0003);
    dr_rxflow *read = dr_rxflow_new_standalone(2, 2, 24);
    read->head.kind = AUREL_MEDIA_KIND_AUDIO;
    ASSERT_EQ(arcp_rxflow_legacy_read(received.header(), record, read), AUD_SUCCESS);
    EXPECT_EQ(read->head.id, 6);
    EXPECT_EQ(read->flags, DR_RXFLOW_FLAG0);
    EXPECT_EQ(read->num_addresses, 1);  // up to the last entry that is set
    EXPECT_EQ(ntohs(read->addresses[0].address.addr.in.sin_port), 4321);
    EXPECT_EQ(read->latency_ns, 4000u);
    EXPECT_EQ(read->transport.kind, k_dr_transport_rtp);
    EXPECT_EQ(read->transport.origin_session_id, 42u);
    EXPECT_TRUE(dr_channel_set_contains(&read->slots[0], 1));
    EXPECT_TRUE(dr_channel_set_contains(&read->slots[1], 9));
    // The slot map names each channel once; bitmaps carry every set.
    EXPECT_EQ(dr_channel_set_contains(&read->slots[1], 1), GetParam() == 0);
    dr_rxflow_free_standalone(read);
}

INSTANTIATE_TEST_SUITE_P(Forms, LegacyWrite, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param ? "fixed" : "variable");
                         });

TEST_F(LegacyBuild, FlowWithUnsetAddressesIsRefused)
{
    flow->num_addresses = 2;
    uint16_t length = dgcp_packet_get_length(&packet);
    // Two address entries that were never set are refused, and the packet length stays as it was.
    EXPECT_EQ(arcp_rxflow_legacy_write(&packet, flow, 1, 16), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(dgcp_packet_get_length(&packet), length);
    // 66 bytes fit the header, the array head and the 48-byte record up to 62, but not a slot map
    // block after it.
    packet.capacity = 66;  // room for the record but not its slot map
    flow->num_addresses = 0;
    flow->num_slots = 1;
    dr_channel_set_add(&flow->slots[0], 3);
    EXPECT_EQ(arcp_rxflow_legacy_write(&packet, flow, 1, 16), AUD_ERR_NOMEMORY);
    EXPECT_EQ(dgcp_packet_get_length(&packet), length);
    // Byte 11 reads 1 once a record is in the array, as in the golden {1, 1, 0, 14}; it is still 0
    // here, so the failed write added no record.
    EXPECT_EQ(packet.bytes[11], 0);
}

// One slot map to place after a fixed record, with the code its read must return.
struct MapCase {
    const char *name;
    Bytes map;  // from offset 62, linked from the record
    aud_error result;
};

class SlotMapMalformed : public ::testing::TestWithParam<MapCase> {};

TEST_P(SlotMapMalformed, RefusedWithoutLooping)
{
    // An array of one fixed record at 14 whose slot map starts at 62.
    Bytes body{1, 1, 0, 14};
    Bytes record(48, 0);
    // Marks the record as the fixed form with two slots, and puts its map at packet 62, right
    // after the 48-byte record that starts at 14.
    dgcp_be16_store(&record[2], ARCP_LEGACY_FLOW_FIXED);
    dgcp_be16_store(&record[36], 2);
    dgcp_be16_store(&record[38], 62);
    body.insert(body.end(), record.begin(), record.end());
    body.insert(body.end(), GetParam().map.begin(), GetParam().map.end());
    Received received(0x2800, ARCP_OP_RXFLOWS, 1, body);
    dr_rxflow *flow = dr_rxflow_new_standalone(2, 2, 24);
    EXPECT_EQ(arcp_rxflow_legacy_read(received.header(), arcp_rxflow_legacy_get(received.header(), 0), flow),
              GetParam().result);
    dr_rxflow_free_standalone(flow);
}

// A map block is start channel, count, next offset, then one slot byte per channel. Count 1 is
// odd, count 40 runs past the packet, a next offset of 62 or a later block pointing back at 62
// returns to a block already read, and 0x1000 lies outside the packet; each of these must end the
// read with AUD_ERR_INVALIDDATA.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlotMapMalformed,
    ::testing::Values(MapCase{"well_formed", Bytes{0, 1, 0, 2, 0, 0, 1, 2}, AUD_SUCCESS},
                      MapCase{"end_marker", Bytes{0, 0, 0, 0, 0, 0}, AUD_SUCCESS},
                      MapCase{"odd_count", Bytes{0, 1, 0, 1, 0, 0, 1, 0}, AUD_ERR_INVALIDDATA},
                      MapCase{"count_past_the_end", Bytes{0, 1, 0, 40, 0, 0, 1, 2}, AUD_ERR_INVALIDDATA},
                      MapCase{"links_to_itself", Bytes{0, 1, 0, 2, 0, 62, 1, 2}, AUD_ERR_INVALIDDATA},
                      MapCase{"links_backwards", Bytes{0, 1, 0, 2, 0, 70, 1, 2, 0, 3, 0, 2, 0, 62, 1, 1},
                              AUD_ERR_INVALIDDATA},
                      MapCase{"link_outside", Bytes{0, 1, 0, 2, 0x10, 0, 1, 2}, AUD_ERR_INVALIDDATA}),
    [](const ::testing::TestParamInfo<MapCase> &info) { return std::string(info.param.name); });

TEST(LegacyRecords, ListedRecordsMustFit)
{
    // Variable record claiming 50 slots: its offsets run past the packet.
    Bytes body{1, 1, 0, 14};
    Bytes record(20, 0);
    // Record bytes 14..15 are the slot count (s in the golden variable record); 50 slots need
    // offsets far past the 20 bytes given.
    dgcp_be16_store(&record[14], 50);
    body.insert(body.end(), record.begin(), record.end());
    Received received(0x2700, ARCP_OP_RXFLOWS, 1, body);
    EXPECT_FALSE(arcp_rxflow_legacy_check(received.header()));
    // A record that fails the check is not handed out.
    EXPECT_EQ(arcp_rxflow_legacy_get(received.header(), 0), nullptr);
    // A bitmap whose declared words run past the packet.
    Bytes bitmap_body{1, 1, 0, 14};
    Bytes variable(22, 0);
    dgcp_be16_store(&variable[14], 1);
    // One slot whose bitmap claims 40 words, 80 bytes, at packet offset 36, where the body holds
    // only two bytes.
    dgcp_be16_store(&variable[16], 40);
    dgcp_be16_store(&variable[18], 36);
    bitmap_body.insert(bitmap_body.end(), variable.begin(), variable.end());
    bitmap_body.insert(bitmap_body.end(), {0xFF, 0xFF});
    Received overlong(0x2700, ARCP_OP_RXFLOWS, 1, bitmap_body);
    dr_rxflow *flow = dr_rxflow_new_standalone(1, 1, 16);
    const uint8_t *read = arcp_rxflow_legacy_get(overlong.header(), 0);
    ASSERT_NE(read, nullptr);
    // The record itself fits, so get returns it, but the read refuses the bitmap.
    EXPECT_EQ(arcp_rxflow_legacy_read(overlong.header(), read, flow), AUD_ERR_INVALIDDATA);
    dr_rxflow_free_standalone(flow);
}

TEST(LegacyTxFlow, RoundTripAndDeleteRecord)
{
    dgcp_packet packet;
    memset(&packet, 0, sizeof(packet));
    arcp_header_init(dgcp_packet_header(&packet), 0x2700, 1, ARCP_OP_TXFLOW_CREATE);
    // An array of two records.
    dgcp_packet_init_array(&packet, 2, 2);
    arcp_sockaddr address;
    arcp_sockaddr_set_ipv4_text(&address, "10.0.0.2", 5004);
    const uint16_t slots[2] = {3, 0};
    aurel_media_format format = {};
    format.kind = AUREL_MEDIA_KIND_AUDIO;
    format.body.audio = aurel_audio_format{48000, 24};
    dr_txflow_desc desc = {};
    desc.id = 9;
    desc.flags = 0x16;
    desc.num_addresses = 1;
    desc.addresses = &address;
    desc.num_slots = 2;
    desc.slots = slots;
    desc.name = "tx-9";
    desc.latency_ns = 500;
    desc.format = &format;
    ASSERT_NE(arcp_txflow_legacy_add(&packet, &desc), nullptr);
    dr_txflow_desc remove = {};
    remove.id = 10;
    // A description carrying only an id becomes an 18-byte record of that id followed by zeros.
    uint8_t *deletion = arcp_txflow_legacy_add(&packet, &remove);
    ASSERT_NE(deletion, nullptr);
    EXPECT_EQ(Bytes(deletion, deletion + 18), (Bytes{0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    Received received(0x2700, ARCP_OP_TXFLOWS, 1, body_bytes(packet));
    const uint8_t *record = arcp_txflow_legacy_get(received.header(), 0);
    ASSERT_NE(record, nullptr);
    uint16_t read_slots[4];
    arcp_sockaddr read_addresses[2];
    // Capacities come first: up to four slots and two addresses are copied out.
    arcp_txflow_arrays arrays = {4, read_slots, 2, read_addresses};
    dr_txflow_desc read;
    ASSERT_EQ(arcp_txflow_legacy_read(received.header(), record, &read, &arrays), AUD_SUCCESS);
    EXPECT_EQ(read.id, 9);
    EXPECT_EQ(read.num_slots, 2);
    EXPECT_EQ(read_slots[0], 3);
    EXPECT_EQ(arcp_sockaddr_get_port(&read_addresses[0]), 5004);
    EXPECT_STREQ(read.name, "tx-9");
    EXPECT_EQ(read.latency_ns, 500u);
    // Version 0x2600 and below carry no info block.
    Received old(0x2600, ARCP_OP_TXFLOWS, 1, body_bytes(packet));
    ASSERT_EQ(arcp_txflow_legacy_read(old.header(), arcp_txflow_legacy_get(old.header(), 0), &read, &arrays),
              AUD_SUCCESS);
    // The name reads as null, though the record bytes are the same ones read above.
    EXPECT_EQ(read.name, nullptr);
}

}  // namespace
