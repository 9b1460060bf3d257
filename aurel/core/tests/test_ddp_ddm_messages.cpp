// DDM conmon, relay and batch codecs: golden bytes, round trips and
// malformed messages refused without reading past them.

#include "ddp.h"
#include "ddp_ddm_messages.h"

#include "ddp_test_wire.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ddp_test;

// Drives the DDM message codecs through the ddp_test Wire helper. Each test either starts a
// request or response on Wire's writer, calls a ddm_write_* function and compares the message
// bytes, or hands bytes built by raw_packet to Wire::open and checks what a ddm_read_* function
// returns. Round trips reuse one Wire, so open must follow the writes it decodes. Offsets count
// from the message start: an 8-byte message header, a 4-byte sub-header holding request id and
// status, then the fixed payload and its variable blocks. pattern builds counting byte runs for
// heads and payloads, wrapping past 0xFF through the uint8_t cast.
Bytes pattern(size_t size, uint8_t first)
{
    Bytes b(size);
    for (size_t i = 0; i < size; i++)
        b[i] = (uint8_t)(first + i);
    return b;
}

// ---------------------------------------------------------------------------
// Conmon messages

TEST(DdmConmonMessages, MonitoringCarriesHeadAndPayloadInOneBlock)
{
    Bytes head = pattern(24, 0x10);
    Bytes payload = pattern(40, 0x80);
    Wire w;
    ASSERT_EQ(AUD_SUCCESS, w.start_request(k_ddm_opcode_conmon_monitoring));
    ASSERT_EQ(AUD_SUCCESS,
              ddm_write_conmon_monitoring(&w.writer, 3, NULL, head.data(), head.size(), payload.data(), payload.size()));
    Bytes bytes = w.message_bytes();
    // 88 = 12 header and sub-header bytes + 12 fixed payload bytes + one data block of 24 + 40.
    ASSERT_EQ(24u + 64u, bytes.size());
    // Payload fields: data length 64, data offset 24 (8 + 4 + 12, just past the fixed payload),
    // channel type 3, name offset 0 because no name was given, then a zero value.
    EXPECT_EQ((Bytes{0, 64, 0, 24, 0, 3, 0, 0, 0, 0, 0, 0}), Bytes(bytes.begin() + 12, bytes.begin() + 24));
    EXPECT_EQ(head, Bytes(bytes.begin() + 24, bytes.begin() + 48));
    EXPECT_EQ(payload, Bytes(bytes.begin() + 48, bytes.end()));

    ASSERT_EQ(AUD_SUCCESS, w.open());
    ddm_conmon_message message;
    uint16_t request_id = 0;
    ASSERT_EQ(AUD_SUCCESS, ddm_read_conmon_monitoring(&w.message, &request_id, &message));
    // 0x0102 is the request id start_request writes when none is given, matching bytes 8 and 9 of
    // the register golden below.
    EXPECT_EQ(0x0102, request_id);
    EXPECT_EQ(3, message.channel_type);
    // data_length covers head and payload together, as one block.
    EXPECT_EQ(64, message.data_length);
    EXPECT_EQ(nullptr, message.device_name);
    EXPECT_EQ(0, memcmp(head.data(), message.data, 24));
}

TEST(DdmConmonMessages, MonitoringWithDeviceName)
{
    Bytes head = pattern(24, 1);
    Wire w;
    ASSERT_EQ(AUD_SUCCESS, w.start_request(k_ddm_opcode_conmon_monitoring));
    // A NULL payload with length 0 is accepted, so the block is the 24-byte head alone.
    ASSERT_EQ(AUD_SUCCESS, ddm_write_conmon_monitoring(&w.writer, 2, "amp-1", head.data(), head.size(), NULL, 0));
    ASSERT_EQ(AUD_SUCCESS, w.open());
    ddm_conmon_message message;
    // The request-direction reader also decodes monitoring messages and resolves the name offset
    // into a C string.
    ASSERT_EQ(AUD_SUCCESS, ddm_read_conmon_monitoring_request(&w.message, NULL, &message));
    EXPECT_STREQ("amp-1", message.device_name);
    EXPECT_EQ(24, message.data_length);
}

TEST(DdmConmonMessages, ControlAndVendorBroadcast)
{
    Bytes head = pattern(24, 1);
    Bytes body = pattern(4, 0x40);
    Wire c;
    ASSERT_EQ(AUD_SUCCESS, c.start_request(k_ddm_opcode_conmon_control));
    ASSERT_EQ(AUD_SUCCESS, ddm_write_conmon_control(&c.writer, 1, head.data(), head.size(), body.data(), body.size()));
    ASSERT_EQ(AUD_SUCCESS, c.open());
    ddm_conmon_message message;
    // The generic reader is told which opcode to expect; 28 is head 24 plus body 4.
    ASSERT_EQ(AUD_SUCCESS, ddm_read_conmon_message(&c.message, k_ddm_opcode_conmon_control, NULL, &message));
    EXPECT_EQ(28, message.data_length);
    // The monitoring reader checks the opcode, so a control message is refused rather than
    // decoded.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_read_conmon_monitoring(&c.message, NULL, &message));

    Wire v;
    ASSERT_EQ(AUD_SUCCESS, v.start_request(k_ddm_opcode_conmon_vendor_broadcast));
    const uint8_t group[4] = {239, 1, 2, 3};
    uint32_t held;
    // memcpy keeps the group bytes in memory order on any host.
    memcpy(&held, group, 4);
    ASSERT_EQ(AUD_SUCCESS,
              ddm_write_conmon_vendor_broadcast(&v.writer, 7, held, head.data(), head.size(), body.data(), body.size()));
    // A vendor broadcast payload is 16 bytes: data length 28, data offset 28 (8 + 4 + 16), channel
    // type 7, name offset 0, the value, then four zero bytes.
    Bytes bytes = v.message_bytes();
    // The held value goes to the wire as it is.
    EXPECT_EQ((Bytes{0, 28, 0, 28, 0, 7, 0, 0, 239, 1, 2, 3, 0, 0, 0, 0}), Bytes(bytes.begin() + 12, bytes.begin() + 28));
    ASSERT_EQ(AUD_SUCCESS, v.open());
    // The request-direction reader accepts a vendor broadcast, without name.
    ASSERT_EQ(AUD_SUCCESS, ddm_read_conmon_monitoring_request(&v.message, NULL, &message));
    EXPECT_EQ(7, message.channel_type);
    EXPECT_EQ(28, message.data_length);
    EXPECT_EQ(nullptr, message.device_name);
    EXPECT_EQ(held, message.value);
    ASSERT_EQ(AUD_SUCCESS, ddm_read_conmon_vendor_broadcast(&v.message, NULL, &message));
    // The vendor-broadcast reader and the request-direction reader accept this opcode; the
    // monitoring reader refuses it.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_read_conmon_monitoring(&v.message, NULL, &message));
}

TEST(DdmConmonMessages, WriterArguments)
{
    Bytes head = pattern(24, 1);
    Wire w;
    ASSERT_EQ(AUD_SUCCESS, w.start_request(k_ddm_opcode_conmon_control));
    // Refused: a NULL head with a length, an empty head, and a NULL body with a nonzero length.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddm_write_conmon_control(&w.writer, 1, NULL, 24, NULL, 0));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddm_write_conmon_control(&w.writer, 1, head.data(), 0, NULL, 0));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddm_write_conmon_control(&w.writer, 1, head.data(), 24, NULL, 4));

    // A packet too small for the data.
    uint8_t small[48];
    ddp_packet packet;
    ddp_message_writer writer;
    // 48 bytes hold the 8-byte packet header, 12 message header bytes and the 12-byte payload, but
    // not the 24-byte head, which would need 56.
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init(&packet, small, sizeof(small)));
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_request(&packet, &writer, k_ddm_opcode_conmon_control, 1));
    // Running out of packet space answers AUD_ERR_NOMEMORY, unlike the argument checks above.
    EXPECT_EQ(AUD_ERR_NOMEMORY, ddm_write_conmon_control(&writer, 1, head.data(), head.size(), NULL, 0));
}

TEST(DdmConmonMessages, MalformedConmonMessagesAreRefused)
{
    // Builds a 12-byte fixed payload with data length at 0, data offset at 2 and name offset at 6;
    // every other field stays zero.
    auto body = [](uint16_t length, uint16_t data, uint16_t name) {
        Bytes p(12);
        put16(p, 0, length);
        put16(p, 2, data);
        put16(p, 6, name);
        return p;
    };
    // With the 4-byte sub-header a monitoring message needs 8 + 4 + 12 = 24 bytes, so an 8-byte
    // payload gives 20; data of length 8 at offset 24 overruns a 28-byte message; offset 8 lands
    // in the sub-header; name offset 40 lies past the end; the four name bytes carry no NUL; a
    // vendor broadcast needs a 16-byte payload; a 12-byte sub-header leaves only 4 payload bytes,
    // since the payload is found after the declared sub-header length.
    struct Case {
        const char *what;
        Bytes packet;
    } cases[] = {
        {"message of 20 bytes", raw_packet(2, k_ddm_opcode_conmon_monitoring, k_request_sub, Bytes(8), {})},
        {"data past the message",
         raw_packet(2, k_ddm_opcode_conmon_monitoring, k_request_sub, body(8, 24, 0), Bytes(4))},
        {"data length past the message",
         raw_packet(2, k_ddm_opcode_conmon_monitoring, k_request_sub, body(200, 24, 0), Bytes(8))},
        {"data into the sub-header",
         raw_packet(2, k_ddm_opcode_conmon_monitoring, k_request_sub, body(4, 8, 0), Bytes(4))},
        {"name past the message",
         raw_packet(2, k_ddm_opcode_conmon_monitoring, k_request_sub, body(0, 0, 40), Bytes(4))},
        {"name without NUL",
         raw_packet(2, k_ddm_opcode_conmon_monitoring, k_request_sub, body(0, 0, 24), {'a', 'b', 'c', 'd'})},
        {"vendor broadcast of 24 bytes",
         raw_packet(2, k_ddm_opcode_conmon_vendor_broadcast, k_request_sub, Bytes(12), {})},
        {"long sub-header pushes the body out", raw_packet(2, k_ddm_opcode_conmon_monitoring, Bytes(12), Bytes(4), {})},
    };
    for (const Case &c : cases) {
        Wire w;
        // Every case opens, so each refusal comes from the conmon reader's own checks.
        ASSERT_EQ(AUD_SUCCESS, w.open(c.packet)) << c.what;
        ddm_conmon_message message;
        EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_read_conmon_monitoring_request(&w.message, NULL, &message)) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Registration and subscriptions

TEST(DdmConmonMessages, RegisterGoldenAndRoundTrip)
{
    ddm_conmon_register record = {};
    record.flag = 1;
    record.channel_type = 7;
    record.direction = 1;
    record.port = 8700;
    memcpy(record.domain_id, k_domain_id, 16);
    const uint8_t group[4] = {239, 0, 0, 9};
    memcpy(&record.value, group, 4);
    Wire w;
    ASSERT_EQ(AUD_SUCCESS, w.start_request(k_ddm_opcode_conmon_register));
    ASSERT_EQ(AUD_SUCCESS, ddm_write_conmon_register(&w.writer, &record));
    // Length 44, opcode bytes, sub-header length 4, payload length 32, request id 0x0102, status
    // 0; then 16-bit flag 1, channel type 7, direction 1 and port 0x21FC, which is 8700.
    Bytes expected = {0, 44, 0x20, 0x10, 0, 4, 0, 32, 1, 2, 0, 0, 0, 1, 0, 7, 0, 1, 0x21, 0xFC};
    expected.insert(expected.end(), k_domain_id, k_domain_id + 16);
    // After the domain id comes a 32-bit present word of 1, the DDM_CONMON_REGISTER_HAS_VALUE bit
    // checked below, then the value bytes as held.
    Bytes tail = {0, 0, 0, 1, 239, 0, 0, 9};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(expected, w.message_bytes());

    ASSERT_EQ(AUD_SUCCESS, w.open());
    ddm_conmon_register back;
    ASSERT_EQ(AUD_SUCCESS, ddm_read_conmon_register(&w.message, NULL, &back));
    EXPECT_EQ(1, back.flag);
    EXPECT_EQ(7, back.channel_type);
    EXPECT_EQ(1, back.direction);
    EXPECT_EQ(8700, back.port);
    EXPECT_EQ(0, memcmp(k_domain_id, back.domain_id, 16));
    EXPECT_EQ((uint32_t)DDM_CONMON_REGISTER_HAS_VALUE, back.present);
    EXPECT_EQ(record.value, back.value);

    // A payload of 28 decodes without the value; 24 is refused.
    Wire s;
    ASSERT_EQ(AUD_SUCCESS, s.open(raw_packet(2, k_ddm_opcode_conmon_register, k_request_sub, Bytes(28), {})));
    EXPECT_EQ(AUD_SUCCESS, ddm_read_conmon_register(&s.message, NULL, &back));
    ASSERT_EQ(AUD_SUCCESS, s.open(raw_packet(2, k_ddm_opcode_conmon_register, k_request_sub, Bytes(24), {})));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_read_conmon_register(&s.message, NULL, &back));
    // Without the sub-header the same 32 payload bytes are refused.
    ASSERT_EQ(AUD_SUCCESS, s.open(raw_packet(2, k_ddm_opcode_conmon_register, {}, Bytes(32), {})));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_read_conmon_register(&s.message, NULL, &back));
}

TEST(DdmConmonMessages, Subscribe)
{
    ddm_conmon_subscribe record = {};
    record.first_value = 96;
    record.flag = 1;
    record.channel_type = 4;
    record.port = 8800;
    record.device_name = "";
    memcpy(record.domain_id, k_domain_id, 16);
    Wire w;
    ASSERT_EQ(AUD_SUCCESS, w.start_request(k_ddm_opcode_conmon_subscribe));
    ASSERT_EQ(AUD_SUCCESS, ddm_write_conmon_subscribe(&w.writer, &record));
    // An empty name leaves no name block.
    EXPECT_EQ(48u, w.message_bytes().size());
    // Body byte 8 holds the name offset, which stays 0; the fixed subscribe payload is 36 bytes,
    // giving 12 + 36 = 48.
    EXPECT_EQ(0, ddp_read_be16(w.buffer + 8 + 12 + 8));

    Wire n;
    ASSERT_EQ(AUD_SUCCESS, n.start_request(k_ddm_opcode_conmon_subscribe));
    record.device_name = "amp-1";
    ASSERT_EQ(AUD_SUCCESS, ddm_write_conmon_subscribe(&n.writer, &record));
    ASSERT_EQ(AUD_SUCCESS, n.open());
    ddm_conmon_subscribe back;
    ASSERT_EQ(AUD_SUCCESS, ddm_read_conmon_subscribe(&n.message, NULL, &back));
    EXPECT_EQ(96, back.first_value);
    EXPECT_EQ(8800, back.port);
    EXPECT_STREQ("amp-1", back.device_name);

    Wire l;
    ASSERT_EQ(AUD_SUCCESS, l.start_request(k_ddm_opcode_conmon_subscribe));
    std::string long_name(32, 'x');
    record.device_name = long_name.c_str();
    // A 32-character name is refused with AUD_ERR_NOBUFS, while the five-character name above
    // passes.
    EXPECT_EQ(AUD_ERR_NOBUFS, ddm_write_conmon_subscribe(&l.writer, &record));

    Wire s;
    ASSERT_EQ(AUD_SUCCESS, s.open(raw_packet(2, k_ddm_opcode_conmon_subscribe, k_request_sub, Bytes(32), {})));
    // 32 payload bytes are four short of the fixed 36.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_read_conmon_subscribe(&s.message, NULL, &back));
}

TEST(DdmConmonMessages, SubscriptionRecord)
{
    ddm_conmon_subscription record = {};
    record.first_value = 2;
    record.second_value = 3;
    record.third_value = 17;
    record.device_name = "amp-2";
    record.fourth_value = 9;
    record.fifth_value = 1234;
    memcpy(record.id, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    record.first_status = 0x3;
    record.second_status = 0x1;
    Wire w;
    // Subscription records go in a response; request id 5 must come back through the reader.
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_response(&w.packet, &w.writer, k_ddm_opcode_conmon_subscribe, 5));
    ASSERT_EQ(AUD_SUCCESS, ddm_write_conmon_subscription(&w.writer, &record));
    const uint8_t *body = w.buffer + 8 + 12;
    // The 32-bit word at body offset 40 marks which statuses are present; with both statuses set
    // it reads 3.
    EXPECT_EQ(3u, ddp_read_be32(body + 40));
    ASSERT_EQ(AUD_SUCCESS, w.open());
    ddm_conmon_subscription back;
    uint16_t request_id = 0;
    ASSERT_EQ(AUD_SUCCESS, ddm_read_conmon_subscription(&w.message, &request_id, &back));
    EXPECT_EQ(5, request_id);
    EXPECT_EQ(17, back.third_value);
    EXPECT_STREQ("amp-2", back.device_name);
    EXPECT_EQ(1234, back.fifth_value);
    EXPECT_EQ(0, memcmp(record.id, back.id, 8));
    EXPECT_EQ(3, back.first_status);
    EXPECT_EQ(1, back.second_status);
    // The status reader expects the subscription-status opcode, so this subscribe response is
    // refused.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_read_conmon_subscription_status(&w.message, NULL, &back));

    // Status bytes whose present bits are clear read as zero.
    Bytes bytes = w.packet_bytes();
    // Byte 43 is the low byte of that word: 0x2 keeps bit 1 and clears bit 0, so first_status
    // reads 0 while second_status stays 1.
    bytes[8 + 12 + 43] = 0x2;
    ASSERT_EQ(AUD_SUCCESS, w.open(bytes));
    ASSERT_EQ(AUD_SUCCESS, ddm_read_conmon_subscription(&w.message, NULL, &back));
    EXPECT_EQ(0, back.first_status);
    EXPECT_EQ(1, back.second_status);

    Wire s;
    ASSERT_EQ(AUD_SUCCESS,
              s.open(raw_packet(2, k_ddm_opcode_conmon_subscription_status, k_request_sub, Bytes(44), {})));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_read_conmon_subscription_status(&s.message, NULL, &back));
}

TEST(DdmConmonMessages, ClientRegistration)
{
    Wire w;
    ASSERT_EQ(AUD_SUCCESS, w.start_request(k_ddm_opcode_conmon_client_registration));
    // A NULL domain id writes 16 zero bytes, giving a 12 + 16 = 28-byte message.
    ASSERT_EQ(AUD_SUCCESS, ddm_write_conmon_client_registration(&w.writer, NULL));
    Bytes expected = {0, 28, 0x20, 0x12, 0, 4, 0, 16, 1, 2, 0, 0};
    expected.resize(28, 0);
    EXPECT_EQ(expected, w.message_bytes());
    Wire d;
    ASSERT_EQ(AUD_SUCCESS, d.start_request(k_ddm_opcode_conmon_client_registration));
    ASSERT_EQ(AUD_SUCCESS, ddm_write_conmon_client_registration(&d.writer, k_domain_id));
    ASSERT_EQ(AUD_SUCCESS, d.open());
    uint8_t id[16];
    ASSERT_EQ(AUD_SUCCESS, ddm_read_conmon_client_registration(&d.message, NULL, id));
    EXPECT_EQ(0, memcmp(k_domain_id, id, 16));
    ASSERT_EQ(AUD_SUCCESS,
              d.open(raw_packet(2, k_ddm_opcode_conmon_client_registration, k_request_sub, Bytes(12), {})));
    // 12 payload bytes cannot hold the 16-byte id.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_read_conmon_client_registration(&d.message, NULL, id));
}

// ---------------------------------------------------------------------------
// Relays

TEST(DdmRelayMessages, ArcpRelayRoundTrip)
{
    Bytes arcp = pattern(10, 0x28);
    Wire w;
    ASSERT_EQ(AUD_SUCCESS, w.start_request(k_ddm_opcode_arcp_relay, 44));
    ASSERT_EQ(AUD_SUCCESS, ddm_write_arcp_relay(&w.writer, arcp.data(), arcp.size()));
    // Payload: relayed length 10, offset 20 (8 + 4 + 8), four zero bytes; the 10 relayed bytes
    // follow and zeros pad the message to 32.
    Bytes expected = {0, 32, 0x20, 0x04, 0, 4, 0, 8, 0, 44, 0, 0, 0, 10, 0, 20, 0, 0, 0, 0};
    expected.insert(expected.end(), arcp.begin(), arcp.end());
    expected.resize(32, 0);
    EXPECT_EQ(expected, w.message_bytes());
    ASSERT_EQ(AUD_SUCCESS, w.open());
    ddm_relay relay;
    uint16_t request_id = 0;
    ASSERT_EQ(AUD_SUCCESS, ddm_read_relay_message(&w.message, k_ddm_opcode_arcp_relay, &request_id, &relay));
    EXPECT_EQ(44, request_id);
    ASSERT_EQ(10, relay.length);
    EXPECT_EQ(0, memcmp(arcp.data(), relay.data, 10));
    // Reading with a different relay opcode is a data error: the message's opcode must match.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_read_relay_message(&w.message, k_ddm_opcode_conmon_data, NULL, &relay));

    // The reply with status 0 carries the relayed answer.
    Wire r;
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_response(&r.packet, &r.writer, k_ddm_opcode_arcp_relay, 44));
    ASSERT_EQ(AUD_SUCCESS, ddm_write_arcp_relay(&r.writer, arcp.data(), arcp.size()));
    ASSERT_EQ(AUD_SUCCESS, r.open());
    // Starting at 99 shows the reader overwrites status on success.
    uint16_t status = 99;
    const uint8_t *packet = NULL;
    uint16_t length = 0;
    ASSERT_EQ(AUD_SUCCESS, ddm_read_arcp_relay_reply(&r.message, &status, &request_id, &packet, &length));
    EXPECT_EQ(0, status);
    EXPECT_EQ(10, length);
    ASSERT_NE(nullptr, packet);

    Wire e;
    ASSERT_EQ(AUD_SUCCESS, e.start_request(k_ddm_opcode_arcp_relay));
    // A zero-length relay is refused before any bytes are checked for content.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddm_write_arcp_relay(&e.writer, arcp.data(), 0));
}

TEST(DdmRelayMessages, ErrorReplyWithoutPayload)
{
    Wire w;
    // Sub-header {0, 44, 0, 11} is request id 44 and status 11, with no payload at all.
    ASSERT_EQ(AUD_SUCCESS, w.open(raw_packet(3, k_ddm_opcode_arcp_relay, {0, 44, 0, 11}, {}, {})));
    uint16_t status = 0;
    uint16_t request_id = 0;
    // A non-null packet and nonzero length show the reader clears both for an error status.
    const uint8_t *packet = (const uint8_t *)"x";
    uint16_t length = 99;
    ASSERT_EQ(AUD_SUCCESS, ddm_read_arcp_relay_reply(&w.message, &status, &request_id, &packet, &length));
    EXPECT_EQ(11, status);
    EXPECT_EQ(44, request_id);
    EXPECT_EQ(nullptr, packet);
    EXPECT_EQ(0, length);

    // The same 12 bytes with status 0 lack the relay body.
    ASSERT_EQ(AUD_SUCCESS, w.open(raw_packet(3, k_ddm_opcode_arcp_relay, {0, 44, 0, 0}, {}, {})));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_read_arcp_relay_reply(&w.message, &status, &request_id, &packet, &length));
}

TEST(DdmRelayMessages, ConmonDataAndOtherRelays)
{
    Wire w;
    ASSERT_EQ(AUD_SUCCESS, w.start_request(k_ddm_opcode_conmon_data));
    ddm_relay empty = {NULL, 0};
    // An empty relay answers AUD_ERR_INVALIDDATA here, where the arcp writer answered
    // AUD_ERR_INVALIDPARAMETER for length 0.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_write_conmon_data(&w.writer, &empty));
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    ddm_relay record = {data, sizeof(data)};
    ASSERT_EQ(AUD_SUCCESS, ddm_write_conmon_data(&w.writer, &record));
    ASSERT_EQ(AUD_SUCCESS, w.open());
    ddm_relay back;
    ASSERT_EQ(AUD_SUCCESS, ddm_read_relay_message(&w.message, k_ddm_opcode_conmon_data, NULL, &back));
    EXPECT_EQ(6, back.length);
    // Conmon control is not a relay opcode, so this is a parameter error rather than the data
    // error an opcode mismatch gives.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddm_read_relay_message(&w.message, k_ddm_opcode_conmon_control, NULL, &back));

    // Hand-built relay payload: length 4 at offset 20, where the four 9s of the heap start (8 + 4
    // + 8).
    Bytes payload(8);
    put16(payload, 0, 4);
    put16(payload, 2, 20);
    Wire r;
    ASSERT_EQ(AUD_SUCCESS, r.open(raw_packet(2, k_ddm_opcode_relay_2031, k_request_sub, payload, {9, 9, 9, 9})));
    ASSERT_EQ(AUD_SUCCESS, ddm_read_relay_message(&r.message, k_ddm_opcode_relay_2031, NULL, &back));
    EXPECT_EQ(4, back.length);
}

TEST(DdmRelayMessages, MalformedRelaysAreRefused)
{
    // Builds an 8-byte relay payload with the relayed length at 0 and its offset at 2.
    auto body = [](uint16_t length, uint16_t offset) {
        Bytes p(8);
        put16(p, 0, length);
        put16(p, 2, offset);
        return p;
    };
    struct Case {
        const char *what;
        Bytes packet;
    } cases[] = {
        {"message of 16 bytes", raw_packet(2, k_ddm_opcode_arcp_relay, k_request_sub, Bytes(4), {})},
        {"packet past the message", raw_packet(2, k_ddm_opcode_arcp_relay, k_request_sub, body(8, 20), Bytes(4))},
        {"length past the message", raw_packet(2, k_ddm_opcode_arcp_relay, k_request_sub, body(0xFFFF, 20), Bytes(4))},
        {"packet inside the header", raw_packet(2, k_ddm_opcode_arcp_relay, k_request_sub, body(4, 4), Bytes(4))},
    };
    // A relay needs 8 + 4 + 8 = 20 bytes, so a 4-byte payload gives 16; 8 bytes at offset 20
    // overrun a 24-byte message, as does length 0xFFFF; offset 4 lies inside the message header.
    for (const Case &c : cases) {
        Wire w;
        ASSERT_EQ(AUD_SUCCESS, w.open(c.packet)) << c.what;
        ddm_relay relay;
        EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_read_relay_message(&w.message, k_ddm_opcode_arcp_relay, NULL, &relay))
            << c.what;
    }
}

// ---------------------------------------------------------------------------
// Batch and offset arrays

TEST(DdmBatchMessages, RoundTrip)
{
    Bytes head = pattern(24, 1);
    Bytes first = pattern(8, 0x40);
    Wire w;
    ASSERT_EQ(AUD_SUCCESS, w.start_request(k_ddm_opcode_conmon_batch));
    // Channel type 3, a name, and room for 3 entries in the offset array; entries are then
    // appended one call at a time.
    ASSERT_EQ(AUD_SUCCESS, ddm_write_conmon_batch(&w.writer, 3, "amp-1", 3));
    ASSERT_EQ(AUD_SUCCESS, ddm_write_conmon_batch_entry(&w.writer, head.data(), head.size(), first.data(), first.size()));
    ASSERT_EQ(AUD_SUCCESS, ddm_write_conmon_batch_entry(&w.writer, head.data(), head.size(), NULL, 0));
    ASSERT_EQ(AUD_SUCCESS, w.open());

    ddm_conmon_batch batch;
    ASSERT_EQ(AUD_SUCCESS, ddm_read_conmon_batch(&w.message, NULL, &batch));
    EXPECT_EQ(3, batch.channel_type);
    EXPECT_STREQ("amp-1", batch.device_name);
    // count reports the capacity written, entries.count the entries actually added.
    EXPECT_EQ(3, batch.count);
    EXPECT_EQ(2, batch.entries.count);
    const uint8_t *data = NULL;
    uint16_t length = 0;
    ASSERT_EQ(AUD_SUCCESS, ddm_read_conmon_batch_entry(&batch, 0, &data, &length));
    // Entry 0 is one block of head then body, 24 + 8 = 32 bytes.
    ASSERT_EQ(32, length);
    EXPECT_EQ(0, memcmp(head.data(), data, 24));
    EXPECT_EQ(0, memcmp(first.data(), data + 24, 8));
    ASSERT_EQ(AUD_SUCCESS, ddm_read_conmon_batch_entry(&batch, 1, &data, &length));
    EXPECT_EQ(24, length);
    // Entry 2 was never added; 3 is past the count.
    EXPECT_EQ(AUD_ERR_NOTFOUND, ddm_read_conmon_batch_entry(&batch, 2, &data, &length));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddm_read_conmon_batch_entry(&batch, 3, &data, &length));

    // The array holds three entries and no more.
    ASSERT_EQ(AUD_SUCCESS, ddm_write_conmon_batch_entry(&w.writer, head.data(), head.size(), NULL, 0));
    EXPECT_EQ(AUD_ERR_NOMEMORY, ddm_write_conmon_batch_entry(&w.writer, head.data(), head.size(), NULL, 0));

    Wire no_body;
    ASSERT_EQ(AUD_SUCCESS, no_body.start_request(k_ddm_opcode_conmon_batch));
    // Entries need a batch body first; without ddm_write_conmon_batch the writer answers
    // AUD_ERR_INVALIDSTATE.
    EXPECT_EQ(AUD_ERR_INVALIDSTATE, ddm_write_conmon_batch_entry(&no_body.writer, head.data(), head.size(), NULL, 0));
}

TEST(DdmBatchMessages, MalformedBatchesAreRefused)
{
    Bytes head = pattern(24, 1);
    Wire w;
    ASSERT_EQ(AUD_SUCCESS, w.start_request(k_ddm_opcode_conmon_batch));
    ASSERT_EQ(AUD_SUCCESS, ddm_write_conmon_batch(&w.writer, 3, NULL, 2));
    ASSERT_EQ(AUD_SUCCESS, ddm_write_conmon_batch_entry(&w.writer, head.data(), head.size(), NULL, 0));
    ASSERT_EQ(AUD_SUCCESS, ddm_write_conmon_batch_entry(&w.writer, head.data(), head.size(), NULL, 0));
    // Reference bytes: a batch of capacity 2 with two head-only entries and no name.
    const Bytes valid = w.packet_bytes();
    // Packet offset of the batch payload: 8-byte packet header plus 12 message header bytes.
    const size_t payload = 8 + 12;
    // Payload byte 10 holds the offset array's message offset; adding 8 turns a message offset
    // into a packet offset.
    const uint16_t array = ddp_read_be16(&valid[payload + 10]);
    // The array starts with count and capacity, so +4 is entry 0's offset.
    const uint16_t entry = ddp_read_be16(&valid[8 + array + 4]);
    // Message length, the first field after the packet header.
    const uint16_t length = ddp_read_be16(&valid[8]);

    // Damage that the batch reader itself refuses.
    struct Case {
        const char *what;
        size_t at;
        uint16_t value;
    } body_cases[] = {
        {"array past the message", payload + 10, (uint16_t)(length - 2)},
        {"array count above capacity", (size_t)(8 + array), 3},
        {"array capacity past the message", (size_t)(8 + array + 2), 0x7000},
        {"name past the message", payload + 6, (uint16_t)(length + 4)},
    };
    // Each case patches one 16-bit field of a copy: an array offset two bytes before the end
    // leaves no room for count and capacity, count 3 exceeds capacity 2, capacity 0x7000 puts the
    // offset table past the end, and a name offset of length + 4 lies outside.
    for (const Case &c : body_cases) {
        Bytes bytes = valid;
        put16(bytes, c.at, c.value);
        Wire r;
        ASSERT_EQ(AUD_SUCCESS, r.open(bytes)) << c.what;
        ddm_conmon_batch batch;
        EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_read_conmon_batch(&r.message, NULL, &batch)) << c.what;
    }

    // Damage inside an entry: the batch opens, the entry answers 38.
    Case entry_cases[] = {
        {"entry block past the message", (size_t)(8 + array + 4), (uint16_t)(length - 2)},
        {"data past the message", (size_t)(8 + entry), (uint16_t)(length - 4)},
        {"data length past the message", (size_t)(8 + entry + 2), 0x0400},
    };
    // The batch still opens with these faults, and fetching entry 0 answers AUD_ERR_NODATA: the
    // entry moved to two bytes before the end, its data offset moved four before the end, or its
    // data length raised to 0x0400.
    for (const Case &c : entry_cases) {
        Bytes bytes = valid;
        put16(bytes, c.at, c.value);
        Wire r;
        ASSERT_EQ(AUD_SUCCESS, r.open(bytes)) << c.what;
        ddm_conmon_batch batch;
        ASSERT_EQ(AUD_SUCCESS, ddm_read_conmon_batch(&r.message, NULL, &batch)) << c.what;
        const uint8_t *data = NULL;
        uint16_t data_length = 0;
        EXPECT_EQ(AUD_ERR_NODATA, ddm_read_conmon_batch_entry(&batch, 0, &data, &data_length)) << c.what;
    }

    Wire s;
    ASSERT_EQ(AUD_SUCCESS, s.open(raw_packet(2, k_ddm_opcode_conmon_batch, k_request_sub, Bytes(8), {})));
    ddm_conmon_batch batch;
    // An 8-byte payload is refused as a batch.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_read_conmon_batch(&s.message, NULL, &batch));
}

TEST(DdmOffsetArrays, BoundedViews)
{
    // Payload {array offset 16}, array {count 2, capacity 2, 24, 28}, blocks:
    // at 24 {0, 4, x, x} (sized 4), at 28 {0, 16, ...} (claims 16 bytes).
    Bytes payload = {0, 16, 0, 0};
    Bytes heap = {0, 2, 0, 2, 0, 24, 0, 28, 0, 4, 7, 7, 0, 16, 8, 8};
    Wire w;
    // Message: 8 header + 4 sub-header + 4 payload bytes put the heap, and so the array, at offset
    // 16; the whole message is 32 bytes.
    ASSERT_EQ(AUD_SUCCESS, w.open(raw_packet(2, k_ddm_opcode_conmon_batch, k_request_sub, payload, heap)));
    ddm_offset_array view;
    ASSERT_EQ(AUD_SUCCESS, ddm_offset_array_open(&w.message, &view, 16));
    EXPECT_EQ(2, view.count);
    EXPECT_EQ(24, ddm_offset_array_get(&view, 0));
    // An index at or past count reads as offset 0.
    EXPECT_EQ(0, ddm_offset_array_get(&view, 2));
    EXPECT_NE(nullptr, ddm_offset_array_get_block(&view, 0, 4));
    // get_block checks the message bound: 24 + 12 = 36 passes the 32-byte end.
    EXPECT_EQ(nullptr, ddm_offset_array_get_block(&view, 0, 12));
    EXPECT_NE(nullptr, ddm_offset_array_get_sized_block(&view, 0, 4));
    // get_sized_block also checks the block's own leading size, 4 here, so 6 is refused though 24
    // + 6 stays inside the message.
    EXPECT_EQ(nullptr, ddm_offset_array_get_sized_block(&view, 0, 6));
    // The second block claims more bytes than the message holds.
    EXPECT_EQ(nullptr, ddm_offset_array_get_sized_block(&view, 1, 2));

    // Offset 0 falls in the message header and is refused.
    EXPECT_EQ(AUD_ERR_RANGE, ddm_offset_array_open(&w.message, &view, 0));
    // At 30 only two bytes remain, too few for count and capacity.
    EXPECT_EQ(AUD_ERR_RANGE, ddm_offset_array_open(&w.message, &view, 30));
    // At 24 the bytes read as count 4 and capacity 0x0707, whose offset table would run past the
    // 32-byte message.
    EXPECT_EQ(AUD_ERR_RANGE, ddm_offset_array_open(&w.message, &view, 24));
}

}  // namespace
