// Flow codecs of the current protocol: socket address records, name items
// and the string table, transport parameters, record heads and transmit
// flow chains, against golden bytes and malformed packets.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "arcp_channel.h"
#include "arcp_flow_legacy.h"
#include "arcp_flow_records.h"
#include "arcp_header.h"
#include "arcp_name_items.h"
#include "dr_rxflow.h"
#include "routing_test_bytes.h"

namespace {

using routing_test::Bytes;
using routing_test::body_bytes;
using routing_test::net;
using routing_test::Received;

// Tests the current protocol's encoders and readers for socket address records, name, id, rename
// and tagged-text items, the shared string table, transport parameter blocks, format blocks and
// chained flow records. Builders append to a dgcp_packet that the FlowBuild fixture fills with
// 0xAA and gives an ARCP header, laid out as an array, list or offset list; pointers and offset
// fields returned by one call are filled in by later ones. Each result is compared with golden
// bytes, then copied into a Received header and decoded. Hand-made bodies check that counts,
// lengths and offsets running past a block or the packet are refused or clipped.
class FlowBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&packet, 0xAA, sizeof(packet));
        packet.capacity = 0;
        arcp_header_init_current(dgcp_packet_header(&packet), 1, ARCP_OP_TXFLOW_CREATE_TYPED);
    }

    dgcp_packet packet;
};

TEST(ArcpSockaddr, TextForms)
{
    arcp_sockaddr address;
    ASSERT_EQ(arcp_sockaddr_set_ipv4_text(&address, "239.1.2.3", 4321), AUD_SUCCESS);
    // Length 8, family value 2, port 0x10E1 (4321) big-endian, then the four address bytes.
    EXPECT_EQ(Bytes((uint8_t *)&address, (uint8_t *)&address + 8), (Bytes{8, 2, 0x10, 0xE1, 239, 1, 2, 3}));
    EXPECT_TRUE(arcp_sockaddr_is_multicast(&address));
    char text[k_arcp_sockaddr_text_size];
    // Host and port are joined with a dot.
    EXPECT_STREQ(arcp_sockaddr_to_string_port(&address, text, sizeof(text)), "239.1.2.3.4321");
    EXPECT_STREQ(arcp_sockaddr_to_string_host(&address, text, sizeof(text)), "239.1.2.3");
    EXPECT_EQ(arcp_sockaddr_set_ipv4_text(&address, "1.2.3", 1), AUD_ERR_INVALIDPARAMETER);
    // Null text sets the any-address.
    ASSERT_EQ(arcp_sockaddr_set_ipv4_text(&address, nullptr, 0), AUD_SUCCESS);
    EXPECT_TRUE(arcp_sockaddr_is_any(&address));

    // fe80::1, written byte by byte.
    arcp_sockaddr six = k_arcp_sockaddr_inaddr6_zero;
    six.address[0] = 0xFE;
    six.address[1] = 0x80;
    six.address[15] = 1;
    arcp_sockaddr_set_port(&six, 80);
    // Length passes in the room and comes back as the full text length: fe80 plus six :0 and one
    // :1 is 18 characters, and .80 makes 21.
    size_t length = sizeof(text) - 1;
    EXPECT_STREQ(arcp_sockaddr_to_string(&six, text, &length, 1), "fe80:0:0:0:0:0:0:1.80");
    EXPECT_EQ(length, 21u);
    length = 4;  // cut, but the full length is answered
    arcp_sockaddr_to_string(&six, text, &length, 0);
    EXPECT_STREQ(text, "fe80");
    EXPECT_EQ(length, 18u);
    // A null address writes placeholder text cut to two characters, returns null and answers
    // length 4.
    length = 2;
    EXPECT_EQ(arcp_sockaddr_to_string(nullptr, text, &length, 0), nullptr);
    EXPECT_STREQ(text, "nu");
    EXPECT_EQ(length, 4u);
    // Two nulls compare equal; equals_host ignores the port; an IPv6 address has no IPv4 value and
    // gives UINT32_MAX.
    EXPECT_TRUE(arcp_sockaddr_equals(nullptr, nullptr));
    EXPECT_FALSE(arcp_sockaddr_equals(&six, nullptr));
    arcp_sockaddr other = six;
    arcp_sockaddr_set_port(&other, 81);
    EXPECT_FALSE(arcp_sockaddr_equals(&six, &other));
    EXPECT_TRUE(arcp_sockaddr_equals_host(&six, &other));
    EXPECT_EQ(arcp_sockaddr_get_ipv4(&six), UINT32_MAX);
}

TEST(ArcpSockaddr, ReadRefusesRecordsThatDoNotFit)
{
    // The record is read from packet offset 10, the start of the body.
    Received ok(0x2808, 0x2600, 1, Bytes{8, 2, 0, 80, 10, 0, 0, 1});
    arcp_sockaddr address;
    ASSERT_EQ(arcp_sockaddr_read(ok.header(), net(10), &address), AUD_SUCCESS);
    EXPECT_EQ(arcp_sockaddr_get_ipv4(&address), 0x0A000001u);
    // A length of 20 with only six bytes present runs past the packet.
    Received cut(0x2808, 0x2600, 1, Bytes{20, 6, 0, 80, 0xFE, 0x80});
    EXPECT_EQ(arcp_sockaddr_read(cut.header(), net(10), &address), AUD_ERR_INVALIDDATA);
    // Length 8 fits the packet but does not go with family 6, which the cut case pairs with 20.
    Received odd(0x2808, 0x2600, 1, Bytes{8, 6, 0, 80, 10, 0, 0, 1});
    EXPECT_EQ(arcp_sockaddr_read(odd.header(), net(10), &address), AUD_ERR_INVALIDDATA);
}

TEST_F(FlowBuild, SubscriptionItemsShareNames)
{
    // An array of three subscription items, with their strings appended after it.
    dgcp_packet_init_array(&packet, 3, k_arcp_subscription_item_size);
    ASSERT_NE(arcp_subscription_item_add(&packet, 1, "ch1", "amp"), nullptr);
    ASSERT_NE(arcp_subscription_item_add(&packet, 2, "AMP", "dsp"), nullptr);  // "AMP" is "amp"
    // An empty channel with a device is refused; a null channel with an empty device writes zero
    // offsets.
    EXPECT_EQ(arcp_subscription_item_add(&packet, 3, "", "amp"), nullptr);
    ASSERT_NE(arcp_subscription_item_add(&packet, 3, nullptr, ""), nullptr);
    // Items are id, channel-name offset and device-name offset. Strings start at packet 30 (body
    // 20), so "ch1" is at 30, "amp" at 34 and "dsp" at 38, and the second item reuses 34. The
    // refused item left no bytes behind.
    EXPECT_EQ(body_bytes(packet), (Bytes{3, 3,                       // reserved array
                                         0, 1, 0, 30, 0, 34,         // ch1@amp
                                         0, 2, 0, 34, 0, 38,         // amp shared
                                         0, 3, 0, 0, 0, 0,           // unsubscribe
                                         'c', 'h', '1', 0, 'a', 'm', 'p', 0, 'd', 's', 'p', 0}));
    EXPECT_EQ(arcp_subscription_item_add(&packet, 4, "a", "b"), nullptr);  // no item left
    // 42 is the header plus 32 body bytes.
    EXPECT_EQ(dgcp_packet_get_length(&packet), 42);
}

TEST_F(FlowBuild, IdItems)
{
    // One large item, 20 bytes starting with the id 0x0102; a second one does not fit the
    // one-entry array.
    dgcp_packet_init_array(&packet, 1, k_arcp_id_item_large);
    ASSERT_NE(arcp_id_item_add(&packet, k_arcp_id_item_large, 0x0102), nullptr);
    EXPECT_EQ(arcp_id_item_add(&packet, k_arcp_id_item_large, 3), nullptr);
    Bytes item(20, 0);
    item[0] = 1;
    item[1] = 2;
    Bytes expected{1, 1};
    expected.insert(expected.end(), item.begin(), item.end());
    EXPECT_EQ(body_bytes(packet), expected);
    // As a list the head is a 16-bit count, here 2, and each small item is 10 bytes.
    dgcp_packet_init_list(&packet);
    ASSERT_NE(arcp_id_item_add(&packet, k_arcp_id_item_small, 7), nullptr);
    ASSERT_NE(arcp_id_item_add(&packet, k_arcp_id_item_small, 8), nullptr);
    EXPECT_EQ(body_bytes(packet), (Bytes{0, 2, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(FlowBuild, RenameItemsAndTaggedText)
{
    dgcp_packet_init_array(&packet, 1, k_arcp_rename_item_size);
    // Id 0 is refused.
    EXPECT_EQ(arcp_rename_item_add(&packet, 0, "x"), nullptr);
    ASSERT_NE(arcp_rename_item_add(&packet, 7, "in"), nullptr);
    // The item is id 7 and offset 16 (body 6), where its text follows.
    EXPECT_EQ(body_bytes(packet), (Bytes{1, 1, 0, 7, 0, 16, 'i', 'n', 0}));

    // An offset list with one slot: a 6-byte head, {1, 1}, then the slot, which gets offset 20 for
    // the entry of tag 0x0102 and "ab".
    dgcp_packet_init_offset_list(&packet, 1);
    ASSERT_NE(arcp_tagged_text_add(&packet, 0x0102, "ab", 0), nullptr);
    EXPECT_EQ(arcp_tagged_text_add(&packet, 0x0102, "cd", 0), nullptr);  // no slot left
    EXPECT_EQ(body_bytes(packet), (Bytes{0, 0, 0, 0, 0, 0, 1, 1, 0, 20, 1, 2, 'a', 'b', 0}));
    EXPECT_EQ(arcp_tagged_text_add(&packet, 1, "", 0), nullptr);
}

TEST_F(FlowBuild, StringTableSharesAndRefusesWhenFull)
{
    dgcp_packet_init_list(&packet);
    arcp_string_table table;
    // A table of two entries; matching ignores case, so Left and LEFT share one offset.
    arcp_string_table_reset(&table, 2);
    uint16_t a = 0, b = 0, c = 0;
    ASSERT_TRUE(arcp_string_table_put(&packet, &table, "Left", &a));
    ASSERT_TRUE(arcp_string_table_put(&packet, &table, "LEFT", &b));
    EXPECT_EQ(a, b);
    ASSERT_TRUE(arcp_string_table_put(&packet, &table, "Right", &c));
    // A third distinct string is refused once both entries are used.
    EXPECT_FALSE(arcp_string_table_put(&packet, &table, "Centre", &c));
    // Empty text takes no entry and gives offset 0.
    EXPECT_TRUE(arcp_string_table_put(&packet, &table, "", &c));
    EXPECT_EQ(c, 0);
    // Without a table the text is written again, at a new offset.
    EXPECT_TRUE(arcp_string_table_put(&packet, nullptr, "Left", &c));
    EXPECT_NE(c, a);
}

TEST_F(FlowBuild, TransportParameterBlocks)
{
    dgcp_packet_init_list(&packet);
    // The offset field lives outside the packet; the write stores the block's offset there.
    uint8_t field[2] = {0, 0};
    arcp_transport_params rtp = {ARCP_TRANSPORT_ORIGIN_ADDRESS | ARCP_TRANSPORT_SESSION_ID
                                     | ARCP_TRANSPORT_MEDIA_CLOCK,
                                 htonl(0xC0A80001), 0x0102030405060708ull, 0, 0x11223344};
    // The first byte counts 16-bit units: two leading bytes, presence 2, origin 4, session 8,
    // eight zero bytes and clock 4 make 28 bytes, or 14 units; presence 0x0B is the three flags.
    uint8_t *block = arcp_transport_params_write(&packet, field, &rtp);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 14);
    EXPECT_EQ(body_bytes(packet), (Bytes{0, 0, 14, 0, 0, 0x0B, 192, 168, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}));
    Received received(0x2808, 0x3241, 0, body_bytes(packet));
    arcp_transport_params read;
    ASSERT_TRUE(arcp_transport_params_read(received.header(), dgcp_offset_load(field), &read));
    EXPECT_EQ(read.presence, rtp.presence);
    EXPECT_EQ(read.origin_address, rtp.origin_address);
    EXPECT_EQ(read.origin_session_id, rtp.origin_session_id);
    EXPECT_EQ(read.media_clock_offset, rtp.media_clock_offset);

    uint8_t short_field[2] = {0, 0};
    arcp_transport_params plain = {ARCP_TRANSPORT_ORIGIN_ADDRESS | ARCP_TRANSPORT_SESSION_ID, 0, 1, 0, 0};
    block = arcp_transport_params_write(&packet, short_field, &plain);
    ASSERT_NE(block, nullptr);
    // Origin and session alone take 16 bytes, or 8 units.
    EXPECT_EQ(block[0], 8);
    arcp_transport_params none = {};
    uint8_t none_field[2] = {9, 9};
    // With no parameters nothing is written and the field is set to 0.
    EXPECT_EQ(arcp_transport_params_write(&packet, none_field, &none), nullptr);
    EXPECT_EQ(dgcp_offset_load(none_field), 0);
    // An existing block too small for the wider parameters is not grown.
    EXPECT_EQ(arcp_transport_params_write(&packet, short_field, &rtp), nullptr);
}

TEST(ArcpTransport, FieldsBeyondTheBlockAreIgnored)
{
    // A 16-byte block whose presence names the clock at 24..27, with the
    // packet running on past the block.
    Bytes body{0, 0, 8, 0, 0, 0x0A, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 9, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
               0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // The block starts at packet 12 with 8 units, 16 bytes up to 27, so the clock at block bytes
    // 24..27 lies past its end.
    Received received(0x2808, 0x3241, 0, body);
    arcp_transport_params read;
    // The clock flag is dropped and its value left 0, even though 0xEE bytes follow in the packet.
    ASSERT_TRUE(arcp_transport_params_read(received.header(), net(12), &read));
    EXPECT_EQ(read.presence, ARCP_TRANSPORT_SESSION_ID);
    EXPECT_EQ(read.origin_session_id, 9u);
    EXPECT_EQ(read.media_clock_offset, 0u);
    EXPECT_FALSE(arcp_transport_params_read(received.header(), net(14), &read));  // misaligned
    // Offset 0 is refused.
    EXPECT_FALSE(arcp_transport_params_read(received.header(), 0, &read));
}

TEST_F(FlowBuild, TransmitFlowRoundTrip)
{
    // An offset list of two slots: its 12-byte head ends at packet 22, where the record starts.
    dgcp_packet_init_offset_list(&packet, 2);
    arcp_sockaddr addresses[2];
    arcp_sockaddr_set_ipv4(&addresses[0], 0xEF010203, 5004);
    // The second address has no family; it reads back with family 0.
    arcp_sockaddr_init(&addresses[1], k_arcp_sockaddr_family_none);
    const uint16_t slots[3] = {1, 0, 4};
    aurel_media_format format = {};
    format.kind = AUREL_MEDIA_KIND_AUDIO;
    format.body.audio = aurel_audio_format{48000, 24};
    dr_txflow_desc desc = {};
    desc.id = 3;
    desc.kind = AUREL_MEDIA_KIND_AUDIO;
    desc.number = 3;
    desc.flags = 0x12;
    desc.name = "flow-3";
    desc.latency_ns = 1000000;
    desc.num_addresses = 2;
    desc.addresses = addresses;
    desc.interface_status = 1;
    desc.first_string = "first";
    desc.num_slots = 3;
    desc.slots = slots;
    desc.audio_value = 7;
    desc.transport_kind = k_dr_transport_rtp;
    desc.transport.presence = ARCP_TRANSPORT_ORIGIN_ADDRESS;
    desc.transport.origin_address = htonl(0x0A000002);
    desc.attr_bytes = 0x0100;
    desc.format = &format;
    ASSERT_EQ(arcp_txflow_record_write(&packet, &desc), AUD_SUCCESS);
    Bytes body = body_bytes(packet);
    // Head at 22: {20 units, rest 40 units, id 3, 0, kind 3, number 3}.
    EXPECT_EQ(Bytes(body.begin() + 12, body.begin() + 22), (Bytes{20, 40, 0, 3, 0, 0, 0, 3, 0, 3}));
    uint16_t more = 3;
    desc.addresses = nullptr;
    desc.num_addresses = more;  // three addresses are refused
    EXPECT_EQ(arcp_txflow_record_write(&packet, &desc), AUD_ERR_INVALIDPARAMETER);

    Received received(0x2808, ARCP_OP_TXFLOWS_TYPED, 1, body);
    // Resolves the head at packet 22 and needs 40 bytes there, the 20 units in its first byte.
    const uint8_t *head = (const uint8_t *)dgcp_offset_resolve(received.header(), net(22), 0, 1, 40);
    ASSERT_NE(head, nullptr);
    uint16_t read_slots[2];
    arcp_sockaddr read_addresses[2];
    // Room for two slots and two addresses.
    arcp_txflow_arrays arrays = {2, read_slots, 2, read_addresses};
    dr_txflow_desc read;
    ASSERT_EQ(arcp_txflow_record_read(received.header(), head, &read, &arrays), AUD_SUCCESS);
    EXPECT_EQ(read.id, 3);
    EXPECT_EQ(read.flags, 0x12u);
    EXPECT_STREQ(read.name, "flow-3");
    EXPECT_EQ(read.latency_ns, 1000000u);
    EXPECT_EQ(read.num_slots, 3);  // as many as the record holds; two fit
    EXPECT_EQ(read_slots[1], 0);
    EXPECT_EQ(read.num_addresses, 2);
    EXPECT_EQ(arcp_sockaddr_get_port(&read_addresses[0]), 5004);
    EXPECT_EQ(read_addresses[1].family, 0);
    EXPECT_STREQ(read.first_string, "first");
    EXPECT_EQ(read.second_string, nullptr);
    EXPECT_EQ(read.transport_kind, k_dr_transport_rtp);
    EXPECT_EQ(read.transport.origin_address, htonl(0x0A000002));
    EXPECT_EQ(read.audio_value, 7);
    EXPECT_EQ(read.attr_bytes, 0x0100);
    arcp_rxflow_blocks rx;
    // Read as receive blocks, the same chain gives kind 3 and an address block.
    ASSERT_EQ(arcp_rxflow_blocks_read(received.header(), head, &rx), AUD_SUCCESS);
    EXPECT_EQ(rx.kind, 3);
    EXPECT_NE(rx.addresses, nullptr);
}

TEST_F(FlowBuild, ReceiveFlowChainDecodesIntoAModelFlow)
{
    // A one-slot offset list; the record goes in its slot.
    dgcp_packet_init_offset_list(&packet, 1);
    arcp_record_desc head = {};
    head.id = 7;
    head.kind = AUREL_MEDIA_KIND_AUDIO;
    head.number = 1;
    head.flags = ARCP_FLOW_FLAG_BIT0 | ARCP_FLOW_FLAG_BIT1;
    head.value = 1000;
    head.name = "rx-7";
    head.attr_flag = 1;
    // Asks for a status block and an address block after the head; their pointers come back in
    // blocks[1] and blocks[2].
    dgcp_block_desc_group further = {{{k_arcp_rxflow_status_block_size, 1, 0},
                                      {k_arcp_flow_address_block_size, 1, 0},
                                      {0, 0, 0}},
                                     nullptr};
    void *blocks[k_dgcp_chain_max_blocks] = {};
    ASSERT_EQ(arcp_record_head_write(&packet, &head, blocks, &further), AUD_SUCCESS);
    uint8_t *h = (uint8_t *)blocks[0], *status = (uint8_t *)blocks[1], *addresses = (uint8_t *)blocks[2];
    aurel_media_format format = {};
    format.kind = AUREL_MEDIA_KIND_AUDIO;
    format.body.audio = aurel_audio_format{96000, 32};
    // The format block is linked from the head's offset field at byte 22.
    ASSERT_EQ(arcp_format_put(&packet, &format, h + 22), AUD_SUCCESS);
    status[k_arcp_rxflow_status_state] = 2;
    dgcp_be16_store(status + k_arcp_rxflow_status_kind, k_arcp_transport_params);
    arcp_transport_params params = {ARCP_TRANSPORT_SESSION_ID, 0, 99, 0, 0};
    // Parameters holding only a session go in a block linked from the status block.
    ASSERT_NE(arcp_transport_params_write(&packet, status + k_arcp_rxflow_status_transport, &params), nullptr);
    dgcp_be16_store(status + k_arcp_rxflow_status_slots, 2);
    arcp_slot_map_writer writer;
    // Channel 3 goes to slot 2, flushed into a map linked from the status block.
    arcp_slot_map_init_at(&writer, &packet, status + k_arcp_rxflow_status_slot_map);
    ASSERT_EQ(arcp_slot_map_put(&writer, 3, 2), AUD_SUCCESS);
    ASSERT_EQ(arcp_slot_map_flush(&writer), AUD_SUCCESS);
    arcp_sockaddr address;
    arcp_sockaddr_set_ipv4(&address, 0xEF000005, 5004);
    addresses[2] = 1;
    addresses[3] = 1;
    // Address-block bytes 2 and 3 are set to 1 and the address record's offset is stored at 4; the
    // read gives one address with status 1.
    dgcp_offset_store(addresses + 4, arcp_sockaddr_put(&packet, &address, 1));

    Received received(0x2808, ARCP_OP_RXFLOWS_TYPED, 1, body_bytes(packet));
    arcp_rxflow_blocks read_blocks;
    ASSERT_EQ(arcp_rxflow_blocks_read(received.header(), arcp_object_get(received.header(), 0), &read_blocks),
              AUD_SUCCESS);
    dr_rxflow *flow = dr_rxflow_new_standalone(2, 2, 16);
    flow->head.kind = AUREL_MEDIA_KIND_AUDIO;
    ASSERT_EQ(arcp_rxflow_blocks_decode(received.header(), &read_blocks, flow), AUD_SUCCESS);
    EXPECT_EQ(flow->head.id, 7);
    EXPECT_EQ(flow->flags, DR_RXFLOW_FLAG0 | DR_RXFLOW_FLAG1);
    EXPECT_EQ(flow->field_mask, 0xF00u);
    EXPECT_STREQ(flow->name, "rx-7");
    EXPECT_EQ(flow->format.body.audio.sample_rate, 96000u);
    EXPECT_EQ(flow->latency_ns, 1000u);
    EXPECT_EQ(flow->attr_flag, 1u);
    EXPECT_EQ(flow->rx_state, 2);
    EXPECT_EQ(flow->transport.kind, k_dr_transport_rtp);
    EXPECT_EQ(flow->transport.origin_session_id, 99u);
    EXPECT_EQ(flow->num_slots, 2);
    EXPECT_TRUE(dr_channel_set_contains(&flow->slots[1], 3));
    EXPECT_EQ(flow->num_addresses, 1);
    EXPECT_EQ(flow->addresses[0].status, 1);
    EXPECT_EQ(ntohs(flow->addresses[0].address.addr.in.sin_port), 5004);

    // Parameters that do not read leave transport kind 0; a flow of another
    // kind is refused.
    dgcp_be16_store(received.bytes.data() + (status + k_arcp_rxflow_status_transport - packet.bytes), 3);
    ASSERT_EQ(arcp_rxflow_blocks_decode(received.header(), &read_blocks, flow), AUD_SUCCESS);
    EXPECT_EQ(flow->transport.kind, 0);
    flow->head.kind = AUREL_MEDIA_KIND_VIDEO;
    EXPECT_EQ(arcp_rxflow_blocks_decode(received.header(), &read_blocks, flow), AUD_ERR_INVALIDPARAMETER);
    dr_rxflow_free_standalone(flow);
}

TEST_F(FlowBuild, AudioFormatSetBlockRoundTrip)
{
    dgcp_packet_init_list(&packet);
    aurel_media_format format = {};
    format.kind = AUREL_MEDIA_KIND_AUDIO;
    format.is_set = 1;
    format.body.audio_set.sample_rate = 48000;
    aurel_formats_add_encoding(&format.body.audio_set, 24);
    aurel_formats_add_encoding(&format.body.audio_set, 0x90);
    uint8_t field[2] = {0, 0};
    ASSERT_EQ(arcp_format_put(&packet, &format, field), AUD_SUCCESS);
    // The block starts at packet 12, after the list head.
    EXPECT_EQ(dgcp_offset_load(field), net(12));
    // Rate, n 2 (PCM and one listed), count 2, 24 then 0x90, marker 4 and 0,
    // default 24, PCM depth 24, depth mask 0x4.
    EXPECT_EQ(body_bytes(packet), (Bytes{0, 0, 0, 0, 0xBB, 0x80, 2, 2, 0, 24, 0, 0x90, 4, 0, 0, 24, 0, 24, 0, 4}));
    Received received(0x2808, ARCP_OP_TXCHANNELS, 1, body_bytes(packet));
    aurel_formats read;
    ASSERT_EQ(arcp_audio_format_resolve(received.header(), net(12), 0, &read), AUD_SUCCESS);
    EXPECT_TRUE(aurel_formats_equals(&read, &format.body.audio_set));
    // A null format is accepted.
    EXPECT_EQ(arcp_format_put(&packet, nullptr, field), AUD_SUCCESS);
    format.kind = 6;
    EXPECT_EQ(arcp_format_put(&packet, &format, field), AUD_ERR_NOMEMORY);
}

TEST_F(FlowBuild, RecordHeadNeedsASlot)
{
    dgcp_packet_init_offset_list(&packet, 0);
    arcp_record_desc head = {};
    // With no slot for the head the write fails, and the length stays 18: the header plus an
    // 8-byte offset list head.
    EXPECT_EQ(arcp_record_head_write(&packet, &head, nullptr, nullptr), AUD_ERR_NOMEMORY);
    EXPECT_EQ(dgcp_packet_get_length(&packet), 18);
}

TEST(ArcpTxFlowRead, SlotCountsStayInsideTheirBlock)
{
    // Head (40 bytes) then a slot list block of 8 bytes claiming 200 slots,
    // as the fourth block of the chain.
    Bytes body(2, 0);
    Bytes chain(40 + 16 + 8 + 8, 0);
    // The head is 20 units, 40 bytes, of video kind.
    chain[0] = 20;
    chain[1] = 36;
    dgcp_be16_store(&chain[6], AUREL_MEDIA_KIND_VIDEO);
    // Each block's first byte gives its size in units: 8 is 16 bytes at 40, 4 is 8 bytes at 56,
    // and 4 is 8 bytes at 64.
    chain[40] = 8;
    chain[41] = 16;
    chain[56] = 4;
    chain[57] = 8;
    chain[64] = 4;
    // The slot list claims 200 slots, with slot 9 first.
    dgcp_be16_store(&chain[66], 200);
    dgcp_be16_store(&chain[68], 9);
    body.insert(body.end(), chain.begin(), chain.end());
    Received received(0x2808, ARCP_OP_TXFLOWS_TYPED, 1, body);
    // Two zero bytes come first in the body, so the chain starts at packet 12.
    const uint8_t *head = dgcp_block_resolve(received.header(), net(12), 0, 1, 40);
    ASSERT_NE(head, nullptr);
    uint16_t slots[256];
    arcp_txflow_arrays arrays = {256, slots, 0, nullptr};
    dr_txflow_desc read;
    ASSERT_EQ(arcp_txflow_record_read(received.header(), head, &read, &arrays), AUD_SUCCESS);
    // Only 4 bytes follow the count in the 8-byte block, so two slots are read rather than 200.
    EXPECT_EQ(read.num_slots, 2);
    EXPECT_EQ(slots[0], 9);
}

}  // namespace
