// The 44-byte receive flow record and its slot tables: writer against
// golden bytes, reader round trip, and malformed lists and tables.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "arcp_header.h"
#include "arcp_rxflow_record.h"
#include "dr_rxflow.h"
#include "routing_test_bytes.h"

namespace {

using routing_test::Bytes;
using routing_test::body_bytes;
using routing_test::net;
using routing_test::Received;

// Tests the receive flow record writer and reader, their linked record list and the per-flow slot
// tables. The fixture prepares a packet with an empty configure body, an audio flow with one
// address, a string table and a two-entry slot list. arcp_rxflow_record_write appends a 44-byte
// record followed by its strings, address table and slot table, and puts the record at the head of
// the list. Readers walk the list from the head offset at packet offset 12 through each record's
// link, so the tests also cover loops, links past the end and truncated records.
class RxFlowRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&packet, 0xAA, sizeof(packet));
        packet.capacity = 0;
        arcp_header_init_current(dgcp_packet_header(&packet), 1, ARCP_OP_RXFLOW_CONFIGURE_RECORD);
        // 18 is the 10-byte header plus the 8-byte list head that records are linked from.
        ASSERT_EQ(arcp_rxflow_config_body_init(&packet), 18);
        flow = dr_rxflow_new_standalone(2, 2, 16);
        ASSERT_NE(flow, nullptr);
        flow->head.kind = AUREL_MEDIA_KIND_AUDIO;
        flow->head.id = 5;
        flow->flags = DR_RXFLOW_FLAG1;
        flow->field_mask = 0xF00;
        strcpy(flow->default_name, "rx-5");
        strcpy(flow->first_string, "tx-device");
        flow->num_slots = 2;
        flow->format.body.audio = aurel_audio_format{48000, 24};
        flow->latency_ns = 2000000;
        flow->num_addresses = 1;
        aud_sockaddr_set_inet(&flow->addresses[0].address, htonl(0xEF000001), 5004);
        flow->addresses[0].status = 1;
        arcp_string_table_reset(&strings, k_arcp_string_table_max);
        // The two names differ only in case, and the golden slot table shows the writer storing
        // one string for both.
        entries[0] = arcp_slot_entry{1, 0, 0, "Left"};
        entries[1] = arcp_slot_entry{2, 0, 0, "left"};
        // The list has count 2, capacity 2 and flow id 5, the same id as the flow.
        list = arcp_slot_list{2, 2, 5, entries};
    }

    void TearDown() override
    {
        dr_rxflow_free_standalone(flow);
    }

    dgcp_packet packet;
    dr_rxflow *flow = nullptr;
    arcp_string_table strings;
    arcp_slot_entry entries[2];
    arcp_slot_list list;
};

TEST_F(RxFlowRecord, WriterGoldenBytesAndReader)
{
    uint8_t *record = nullptr;
    uint8_t *table = nullptr;
    ASSERT_EQ(arcp_rxflow_record_write(&packet, flow, &list, &record, &table, &strings), AUD_SUCCESS);
    Bytes body = body_bytes(packet);
    // Bytes 2 and 3 of the list head hold 20, the packet offset of the record that now heads the
    // list.
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 8), (Bytes{8, 0, 0, 20, 0, 0, 0, 0}));
    // All offsets are into the packet. "rx-5" and "tx-device" sit at 64 and 69, right after the
    // 44-byte record at 20. The address table is at 80 and the slot table at 96. Latency 2000000
    // is 0x1E8480.
    EXPECT_EQ(Bytes(body.begin() + 10, body.begin() + 54),
              (Bytes{44, 0, 0, 5, 0, 0, 0, 96,                   // size, id, link, slot table
                     0, 0, 0, 2, 0, 0, 0x0F, 0x00,              // flags (bit 1), field mask
                     0, 64, 0, 0, 0, 69, 0, 2,                  // name, second, first, slots
                     0, 0, 0xBB, 0x80, 0, 0, 0, 24,             // audio format record
                     0, 0x1E, 0x84, 0x80, 0, 0, 0, 0,           // latency, A, B
                     0, 0, 0, 80}));                            // state, address table
    // The slot table shares "Left" for both entries.
    EXPECT_EQ(Bytes(body.begin() + 86, body.begin() + 110),
              (Bytes{0, 5, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 120, 0, 2, 0, 0, 0, 0, 0, 120}));

    Received received(0x2808, ARCP_OP_RXFLOW_CONFIGURE_RECORD, 0, body);
    // Passing nullptr starts at the list head; passing a record returns the record it links to,
    // here none.
    const uint8_t *first = arcp_rxflow_record_first(received.header(), nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(arcp_rxflow_record_first(received.header(), first), nullptr);
    dr_rxflow *read = dr_rxflow_new_standalone(4, 2, 16);
    read->head.kind = AUREL_MEDIA_KIND_AUDIO;
    arcp_slot_entry read_entries[4];
    // read_list starts empty with capacity 4; the reader fills its count and flow id from the wire
    // table.
    arcp_slot_list read_list = {0, 4, 0, read_entries};
    ASSERT_EQ(arcp_rxflow_record_read(received.header(), first, read, 2, &read_list), AUD_SUCCESS);
    EXPECT_EQ(read->head.id, 5);
    EXPECT_EQ(read->flags, DR_RXFLOW_FLAG1);
    // The reader puts the wire name into name, the field the writer filled from default_name.
    EXPECT_STREQ(read->name, "rx-5");
    EXPECT_STREQ(read->first_string, "tx-device");
    EXPECT_EQ(read->num_slots, 2);
    EXPECT_EQ(read->latency_ns, 2000000u);
    EXPECT_EQ(read->num_addresses, 1);
    EXPECT_EQ(read->addresses[0].status, 1);
    EXPECT_EQ(read->addresses[0].address.addr.in.sin_addr.s_addr, htonl(0xEF000001));
    EXPECT_EQ(read_list.count, 2u);
    EXPECT_EQ(read_list.flow_id, 5);
    // Entry 1 was written as "left" but reads back as "Left", because both entries share one
    // stored string.
    EXPECT_STREQ(read_entries[1].name, "Left");
    dr_rxflow_free_standalone(read);
}

TEST_F(RxFlowRecord, RecordsGoToTheFrontOfTheList)
{
    uint8_t *first = nullptr;
    uint8_t *second = nullptr;
    // The write accepts a null slot list and a null table pointer.
    ASSERT_EQ(arcp_rxflow_record_write(&packet, flow, nullptr, &first, nullptr, &strings), AUD_SUCCESS);
    flow->head.id = 6;
    // The second record is linked in front of the first, so the list runs newest first.
    ASSERT_EQ(arcp_rxflow_record_write(&packet, flow, nullptr, &second, nullptr, &strings), AUD_SUCCESS);
    EXPECT_EQ(dgcp_offset_load(packet.bytes + 12), dgcp_offset_of(packet.bytes, second));
    EXPECT_EQ(dgcp_offset_load(second + 4), dgcp_offset_of(packet.bytes, first));
    Received received(0x2808, ARCP_OP_RXFLOW_CONFIGURE_RECORD, 0, body_bytes(packet));
    const uint8_t *records[8];
    EXPECT_EQ(arcp_rxflow_record_collect(received.header(), records, 8), 2u);
}

TEST_F(RxFlowRecord, FullStringTableRestoresThePacket)
{
    // A limit of 1 leaves no room for the flow's strings, so the write fails with
    // AUD_ERR_NOMEMORY.
    arcp_string_table_reset(&strings, 1);
    uint16_t length = dgcp_packet_get_length(&packet);
    EXPECT_EQ(arcp_rxflow_record_write(&packet, flow, &list, nullptr, nullptr, &strings), AUD_ERR_NOMEMORY);
    // After the failure the packet length returns to its earlier value and the head offset stays
    // 0, so no half-written record is listed.
    EXPECT_EQ(dgcp_packet_get_length(&packet), length);
    EXPECT_EQ(dgcp_offset_load(packet.bytes + 12), 0);
}

// Builds a body whose list head points at a 44-byte record at packet offset `at` carrying the
// given link. Body index at - 10 is that packet offset because of the 10-byte header.
Bytes record_at(uint16_t at, uint16_t link)
{
    Bytes body{8, 0, 0, 0, 0, 0, 0, 0};
    dgcp_be16_store(&body[2], at);
    body.resize(at - 10 + 44, 0);
    body[at - 10] = 44;
    dgcp_be16_store(&body[at - 10 + 4], link);
    return body;
}

TEST(RxFlowRecordList, LoopsAndBrokenLinksEnd)
{
    const uint8_t *records[16];
    // A record linking to itself is counted once, so the loop ends the walk.
    Received self(0x2808, 0x3241, 0, record_at(20, 20));
    EXPECT_EQ(arcp_rxflow_record_collect(self.header(), records, 16), 1u);
    // Two records linking to each other.
    Bytes pair = record_at(20, 64);
    pair.resize(64 - 10 + 44, 0);
    // Index 54 is packet offset 64, where the second record's size and its link back to 20 go.
    pair[54] = 44;
    dgcp_be16_store(&pair[58], 20);
    Received loop(0x2808, 0x3241, 0, pair);
    EXPECT_EQ(arcp_rxflow_record_collect(loop.header(), records, 16), 2u);
    Received beyond(0x2808, 0x3241, 0, record_at(20, 60));
    // A record at 60 would need bytes up to 104 in a 64-byte packet, so only the first record
    // counts.
    EXPECT_EQ(arcp_rxflow_record_collect(beyond.header(), records, 16), 1u);
    Bytes cut = record_at(20, 0);
    // One byte short of its 44, the only record is dropped and nothing is collected.
    cut.resize(cut.size() - 1);
    Received truncated(0x2808, 0x3241, 0, cut);
    EXPECT_EQ(arcp_rxflow_record_collect(truncated.header(), records, 16), 0u);
    // A two-byte body has no head offset, so there are no records.
    Received bare(0x2808, 0x3241, 0, Bytes{8, 0});
    EXPECT_EQ(arcp_rxflow_record_collect(bare.header(), records, 16), 0u);
}

TEST(SlotTables, CountsAndNamesFromTheWire)
{
    // Table at 12 claiming 5 entries with room for one.
    Bytes body{0, 0, 0, 7, 0, 0, 0, 5, 0, 0, 0, 3, 0, 1, 0, 9, 0, 0, 0, 0};
    Received overlong(0x2808, 0x3241, 0, body);
    arcp_slot_entry entries[8];
    arcp_slot_list list = {0, 8, 0, entries};
    // An overlong table is refused outright, and list.count stays 0.
    EXPECT_EQ(arcp_slot_table_read(overlong.header(), net(12), &list), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(list.count, 0u);

    // One entry whose name fills its 32-byte wire field is read whole; one
    // character more and it reads as empty, not cut.
    dgcp_be16_store(&body[6], 1);
    dgcp_be16_store(&body[16], 30);
    body.resize(20);
    const std::string full(32, 'n');
    const std::string too_long(33, 'n');
    for (const std::string *name : {&full, &too_long}) {
        Bytes named_body = body;
        named_body.insert(named_body.end(), name->begin(), name->end());
        named_body.push_back(0);
        Received named(0x2808, 0x3241, 0, named_body);
        list.capacity = 8;
        // Filling entries with 'x' before each read makes any name left over from the earlier
        // pass, or never written, show up in the check.
        memset(entries, 'x', sizeof(entries));
        ASSERT_EQ(arcp_slot_table_read(named.header(), net(12), &list), AUD_SUCCESS) << name->size();
        EXPECT_EQ(list.count, 1u);
        EXPECT_EQ(list.flow_id, 7);
        EXPECT_EQ(entries[0].channel, 3);
        EXPECT_EQ(entries[0].value, 9);
        EXPECT_STREQ(entries[0].name, name == &full ? full.c_str() : "") << name->size();
        // With capacity 0 the read still succeeds but stores no entries.
        list.capacity = 0;
        ASSERT_EQ(arcp_slot_table_read(named.header(), net(12), &list), AUD_SUCCESS);
        EXPECT_EQ(list.count, 0u);
    }
}

}  // namespace
