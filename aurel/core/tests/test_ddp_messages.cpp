// Domain policy, peer group id, millau hello/update and DDM lookup message
// bodies: golden bytes, round trips, and malformed messages that readers
// refuse without reading past them.

#include "ddp.h"
#include "ddp_domain_messages.h"
#include "ddp_lookup_messages.h"
#include "millau_messages.h"

#include "ddp_test_wire.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ddp_test;

// The flags body has no message of its own: any opcode carries it here.
const uint16_t k_opcode_of_no_message = 0x2040;

// ---------------------------------------------------------------------------
// Domain policy and peer group id

TEST(DdpDomainMessages, PolicyRegisterGoldenAndRoundTrip)
{
    Wire w;
    ASSERT_EQ(AUD_SUCCESS,
              ddp_message_init_request(&w.packet, &w.writer, k_aurel_domain_opcode_policy_register, 0x0102));
    ASSERT_EQ(AUD_SUCCESS, aurel_domain_msg_add_policy_register_body(&w.writer, k_domain_id));
    // The message header runs length 32, opcode, 4, payload length 20, then the request id 0x0102
    // and a status of 0. The 20-byte payload is a present word of 1 followed by the 16-byte domain
    // id: 12 + 20 = 32.
    Bytes expected = {0, 32, 0x20, 0x33, 0, 4, 0, 20, 0x01, 0x02, 0, 0, 0, 0, 0, 1};
    expected.insert(expected.end(), k_domain_id, k_domain_id + 16);
    EXPECT_EQ(expected, w.message_bytes());

    // open() with no argument parses the bytes the writer just produced, so the reader sees
    // exactly what the golden check compared.
    ASSERT_EQ(AUD_SUCCESS, w.open());
    aurel_domain_policy policy;
    ASSERT_EQ(AUD_SUCCESS, aurel_domain_msg_read_policy_register_body(&w.message, &policy));
    // Only the domain id travels in a register body, so the present word of 1 reads back as just
    // the domain id flag.
    EXPECT_EQ(AUREL_DOMAIN_POLICY_HAS_DOMAIN_ID, policy.present);
    EXPECT_EQ(0, memcmp(k_domain_id, policy.domain_id, 16));
    // The policy body reader wants a 28-byte payload and another opcode.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, aurel_domain_msg_read_policy_body(&w.message, &policy));
}

// The writer masks the domain policy and access mask before writing. This checks that the reader
// applies the same masks on its own when a peer sends unmasked values.
TEST(DdpDomainMessages, PolicyBodyMasksItsValues)
{
    Wire w;
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_request(&w.packet, &w.writer, k_aurel_domain_opcode_policy_update, 7));
    aurel_domain_policy out_policy = {};
    // Three present bits are set, so the domain id, domain policy and access mask are all written.
    out_policy.present = 7;
    memcpy(out_policy.domain_id, k_domain_id, 16);
    out_policy.domain_policy = 0x15;
    out_policy.access_mask = 0xFFFFFFFF;
    ASSERT_EQ(AUD_SUCCESS, aurel_domain_msg_add_policy_body(&w.writer, &out_policy));
    // A copy of the whole packet (8-byte packet header included) is patched, so the offsets below
    // add 8 for the packet header and 12 for the message header and sub-header.
    Bytes bytes = w.packet_bytes();
    // Put the unmasked values on the wire: the reader masks them.
    size_t body = 8 + 12;
    // The payload holds the present word at 0, the domain id at 4..19, the policy word at 20..23
    // and the access mask at 24..27, 28 bytes in all. Byte 23 is the low byte of the policy word,
    // which the writer had masked, and it is set back to 0x15 here.
    bytes[body + 23] = 0x15;
    // Byte 24 is the top byte of the access mask; restoring 0xFF makes the wire word 0xFFFFFFFF
    // again, which the reader cuts to 0x1FFFFFFF.
    bytes[body + 24] = 0xFF;
    ASSERT_EQ(AUD_SUCCESS, w.open(bytes));
    aurel_domain_policy policy;
    ASSERT_EQ(AUD_SUCCESS, aurel_domain_msg_read_policy_body(&w.message, &policy));
    // 0x15 comes back as 5, so bit 4 of the policy is dropped by the reader's mask.
    EXPECT_EQ(5u, policy.domain_policy);
    EXPECT_EQ(0x1FFFFFFFu, policy.access_mask);
    EXPECT_EQ(0, memcmp(k_domain_id, policy.domain_id, 16));

    // Present flags 0 decode to all zeros whatever the fields hold.
    bytes[body + 3] = 0;
    ASSERT_EQ(AUD_SUCCESS, w.open(bytes));
    ASSERT_EQ(AUD_SUCCESS, aurel_domain_msg_read_policy_body(&w.message, &policy));
    aurel_domain_policy zero = {};
    // Comparing the whole struct with memcmp requires the reader to clear every byte of the
    // output, padding included, and not just the named fields.
    EXPECT_EQ(0, memcmp(&zero, &policy, sizeof(zero)));
}

TEST(DdpDomainMessages, PeerGroupId)
{
    Wire w;
    // The request helper builds the full message in one call from the request id and the domain
    // id, without a separate init step.
    ASSERT_EQ(AUD_SUCCESS, aurel_domain_msg_add_peer_group_id_request(&w.packet, 9, k_domain_id));
    ASSERT_EQ(AUD_SUCCESS, w.open());
    uint16_t request_id = 0;
    uint32_t present = 0;
    const uint8_t *id = NULL;
    // The id comes back as a pointer into the decoded message; it points at the 16 id bytes rather
    // than a copy of them.
    ASSERT_EQ(AUD_SUCCESS, aurel_domain_msg_read_peer_group_id_request(&w.message, &request_id, &present, &id));
    EXPECT_EQ(9, request_id);
    EXPECT_EQ(1u, present);
    ASSERT_NE(nullptr, id);
    EXPECT_EQ(0, memcmp(k_domain_id, id, 16));

    Wire r;
    ASSERT_EQ(AUD_SUCCESS, aurel_domain_msg_add_peer_group_id_response(&r.packet, 9, 5));
    // A response carries no payload: length 12, payload length 0, and the sub-header holds request
    // id 9 and status 5.
    EXPECT_EQ((Bytes{0, 12, 0x20, 0x50, 0, 4, 0, 0, 0, 9, 0, 5}), r.message_bytes());
    ASSERT_EQ(AUD_SUCCESS, r.open());
    uint16_t status = 0;
    ASSERT_EQ(AUD_SUCCESS, aurel_domain_msg_read_peer_group_id_response(&r.message, &request_id, &status));
    EXPECT_EQ(5, status);
    // A response has no request payload and its opcode differs, so the request reader refuses it.
    // The NULL outputs show the refusal needs no out-parameters.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, aurel_domain_msg_read_peer_group_id_request(&r.message, NULL, NULL, NULL));
}

TEST(DdpDomainMessages, FlagsBody)
{
    Wire w;
    // The opcode only fills the message header. The flags body is written and read the same way
    // whatever opcode precedes it.
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_request(&w.packet, &w.writer, k_opcode_of_no_message, 1));
    aurel_domain_flags flags = {0x1F, 0xA1, 0xA2, 0xA3, true, 0x1234};
    aurel_domain_flags too_many = flags;
    // 32 is bit 5, one above the five bits that 0x1F covers, so the writer refuses it as a
    // parameter error.
    too_many.present = 32;
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aurel_domain_msg_add_flags_body(&w.writer, &too_many));
    // The earlier refused add left nothing behind. The slice checked next starts right after the
    // 20 bytes of packet and message headers and is exactly 12 bytes long.
    ASSERT_EQ(AUD_SUCCESS, aurel_domain_msg_add_flags_body(&w.writer, &flags));
    // The body is the present word, the three byte fields in order, the boolean among the next
    // bytes, and the 16-bit value big-endian at the end.
    EXPECT_EQ((Bytes{0, 0, 0, 0x1F, 0xA1, 0xA2, 0xA3, 0, 1, 1, 0x12, 0x34}),
              Bytes(w.buffer + 20, w.buffer + w.packet.length));
    ASSERT_EQ(AUD_SUCCESS, w.open());
    aurel_domain_flags back;
    ASSERT_EQ(AUD_SUCCESS, aurel_domain_msg_read_flags_body(&w.message, &back));
    EXPECT_EQ(0xA3, back.third);
    EXPECT_TRUE(back.boolean);
    EXPECT_EQ(0x1234, back.value);
}

TEST(DdpDomainMessages, ShortMessagesAreRefused)
{
    struct Case {
        const char *what;
        Bytes packet;
        // raw_packet's first argument differs for the response case (3) and the request cases (2).
        // Each case names the body reader that must refuse it.
        int reader;  // 0 register, 1 policy, 2 peer group request, 3 peer group response
    } cases[] = {
        {"register payload of 16", raw_packet(2, k_aurel_domain_opcode_policy_register, k_request_sub, Bytes(16), {}),
         0},
        {"register of another opcode", raw_packet(2, k_aurel_domain_opcode_policy_update, k_request_sub, Bytes(20), {}),
         0},
        {"policy payload of 24", raw_packet(2, k_aurel_domain_opcode_policy_update, k_request_sub, Bytes(24), {}), 1},
        {"policy payload length 28 but heap-less 24-byte message",
         raw_packet(2, k_aurel_domain_opcode_policy_update, k_request_sub, Bytes(24), {}), 1},
        {"peer group of 28 bytes", raw_packet(2, k_aurel_domain_opcode_peer_group_id, k_request_sub, Bytes(16), {}), 2},
        // The 8-byte sub-header moves the payload past a 32-byte message.
        {"peer group with a long sub-header",
         raw_packet(2, k_aurel_domain_opcode_peer_group_id, Bytes(8), Bytes(16), {}), 2},
        {"peer group response of another opcode",
         raw_packet(3, k_aurel_domain_opcode_peer_group_id + 1, k_request_sub, {}, {}), 3},
    };
    // Every packet frames correctly, so open() succeeds and only the body reader can be the one
    // that refuses.
    for (const Case &c : cases) {
        Wire w;
        // ASSERT here stops the whole test on the first badly framed case, because the reader
        // result would mean nothing without an opened message.
        ASSERT_EQ(AUD_SUCCESS, w.open(c.packet)) << c.what;
        aurel_domain_policy policy;
        aud_error result;
        switch (c.reader) {
        case 0:
            result = aurel_domain_msg_read_policy_register_body(&w.message, &policy);
            break;
        case 1:
            result = aurel_domain_msg_read_policy_body(&w.message, &policy);
            break;
        case 2:
            result = aurel_domain_msg_read_peer_group_id_request(&w.message, NULL, NULL, NULL);
            break;
        default:
            result = aurel_domain_msg_read_peer_group_id_response(&w.message, NULL, NULL);
            break;
        }
        // INVALIDDATA is expected in every branch, so a reader that wrote out of bounds but
        // returned this code would still pass; the check is on the result only.
        EXPECT_EQ(AUD_ERR_INVALIDDATA, result) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Millau hello and update

TEST(MillauMessages, CustomHelloGoldenAndRoundTrip)
{
    // A custom hello with an id count and a name. The name lands in a heap block after the 20-byte
    // fixed payload.
    Wire w;
    millau_hello_request hello = {};
    hello.custom = true;
    hello.id_count = 8;
    hello.name = "EmbeddedDAPI";
    ASSERT_EQ(AUD_SUCCESS, millau_msg_add_hello_request(&w.packet, 1, &hello));
    // The length is 48: 12 header bytes, a 20-byte payload, and 16 for "EmbeddedDAPI", whose 12
    // characters plus NUL are padded to a multiple of four. The name offset 32 is counted from the
    // start of the message, where 'E' sits.
    EXPECT_EQ((Bytes{0, 48, 0x2E, 0xFF, 0, 4, 0, 20, 0, 1, 0, 0,
                     0, 0, 0, 3,   // present: count and name
                     0, 0, 0, 3,   // 3
                     0, 0, 0, 1,   // custom
                     0, 0, 0, 8,   // id 0, count 8
                     0, 32, 0, 0,  // name offset
                     'E', 'm', 'b', 'e', 'd', 'd', 'e', 'd', 'D', 'A', 'P', 'I', 0, 0, 0, 0}),
              w.message_bytes());

    ASSERT_EQ(AUD_SUCCESS, w.open());
    millau_hello_request back;
    uint16_t request_id = 0;
    // The request id comes from the sub-header, not the body.
    ASSERT_EQ(AUD_SUCCESS, millau_msg_read_hello_request(&w.message, &request_id, &back));
    EXPECT_EQ(1, request_id);
    EXPECT_TRUE(back.custom);
    // keepalive was left false by the zero initialiser, and the reader restores it as false.
    EXPECT_FALSE(back.keepalive);
    EXPECT_EQ(8, back.id_count);
    EXPECT_STREQ("EmbeddedDAPI", back.name);

    // A custom request without its id count is malformed.
    Bytes bytes = w.packet_bytes();
    // Message offset 15 is the low byte of the present word; 0x02 keeps the name bit and clears
    // the count bit while the custom word still says 1.
    bytes[8 + 15] = 0x02;
    ASSERT_EQ(AUD_SUCCESS, w.open(bytes));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, millau_msg_read_hello_request(&w.message, &request_id, &back));

    // Names longer than 32 characters are refused by the writer.
    Wire l;
    // 26 letters plus 7 digits make 33 characters, one more than the writer allows.
    hello.name = "abcdefghijklmnopqrstuvwxyz0123456";
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, millau_msg_add_hello_request(&l.packet, 1, &hello));
}

// The fixed part fits but the name does not: nothing of the message, and no
// packet kind, may be left behind.
TEST(MillauMessages, WritersOutOfRoomLeaveThePacketAsItWas)
{
    // The same hello as the golden test, whose name needs a 16-byte heap block.
    millau_hello_request hello = {};
    hello.custom = true;
    hello.id_count = 8;
    hello.name = "EmbeddedDAPI";
    // "studio" plus NUL pads to 8 bytes of heap, more than the 4 bytes of room the update case
    // leaves.
    millau_update update = {};
    update.component_id = 33;
    update.domain_name = "studio";
    struct Case {
        const char *what;
        size_t capacity;  // room for header and fixed part, not the name
        // The lambdas capture hello and update by reference; both outlive the loop that calls
        // them.
        std::function<aud_error(ddp_packet *)> write;
    } cases[] = {
        {"hello", 8 + 32 + 8, [&](ddp_packet *p) { return millau_msg_add_hello_request(p, 1, &hello); }},
        {"update", 8 + 108 + 4, [&](ddp_packet *p) { return millau_msg_add_update_request(p, 1, &update); }},
    };
    for (const Case &c : cases) {
        // The array is larger than any capacity; ddp_packet_init with c.capacity is what limits
        // the writer.
        uint8_t buffer[160];
        ddp_packet packet;
        ASSERT_EQ(AUD_SUCCESS, ddp_packet_init(&packet, buffer, c.capacity)) << c.what;
        EXPECT_EQ(AUD_ERR_NOMEMORY, c.write(&packet)) << c.what;
        // A length of 8 is just the packet header, so no part of the failed message was kept.
        EXPECT_EQ(8, packet.length) << c.what;
        EXPECT_EQ(DDP_PACKET_KIND_NONE, ddp_packet_get_kind(&packet)) << c.what;
    }
}

TEST(MillauMessages, KeepaliveAndResponse)
{
    Wire w;
    millau_hello_request keepalive = {};
    keepalive.custom = true;
    keepalive.keepalive = true;
    keepalive.component_id = 64;
    keepalive.id_count = 8;
    // A keepalive with no name, so the reader must report the name as absent.
    ASSERT_EQ(AUD_SUCCESS, millau_msg_add_hello_request(&w.packet, 2, &keepalive));
    ASSERT_EQ(AUD_SUCCESS, w.open());
    millau_hello_request back;
    ASSERT_EQ(AUD_SUCCESS, millau_msg_read_hello_request(&w.message, NULL, &back));
    EXPECT_TRUE(back.keepalive);
    EXPECT_EQ(64, back.component_id);
    // No name was written, so the name pointer is null rather than an empty string.
    EXPECT_EQ(nullptr, back.name);

    Wire r;
    // The present word names only the granted count, so extra_value 0x55 is not sent and reads
    // back as 0.
    millau_hello_response response = {MILLAU_HELLO_RESPONSE_HAS_GRANTED_COUNT, 64, 8, 0x55, true, false};
    ASSERT_EQ(AUD_SUCCESS, millau_msg_add_hello_response(&r.packet, 2, 0, &response));
    // Request id 2, status 0, and a 20-byte payload. The present word is 1, component id 64 and
    // granted count 8 share one big-endian word, and the last word is 0 because extra_value was
    // not sent.
    EXPECT_EQ((Bytes{0, 32, 0x2E, 0xFF, 0, 4, 0, 20, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 1,
                     0, 64, 0, 8, 0, 0, 0, 0}),
              r.message_bytes());
    ASSERT_EQ(AUD_SUCCESS, r.open());
    millau_hello_response decoded;
    // status starts at 99 so that reading back 0 proves the reader wrote it.
    uint16_t status = 99;
    uint16_t request_id = 0;
    ASSERT_EQ(AUD_SUCCESS, millau_msg_read_hello_response(&r.message, &request_id, &status, &decoded));
    EXPECT_EQ(0, status);
    EXPECT_EQ(64, decoded.component_id);
    EXPECT_EQ(8, decoded.granted_count);
    EXPECT_EQ(0, decoded.extra_value);

    Wire zero;
    response.component_id = 0;
    // The writer refuses a component id of 0 with INVALIDDATA, not INVALIDPARAMETER.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, millau_msg_add_hello_response(&zero.packet, 2, 0, &response));

    // An error response decodes without its payload.
    Bytes error = raw_packet(3, k_millau_opcode_hello, {0, 2, 0, 6}, {}, {});
    ASSERT_EQ(AUD_SUCCESS, r.open(error));
    // A nonzero status lets the reader stop after the sub-header and still succeed.
    ASSERT_EQ(AUD_SUCCESS, millau_msg_read_hello_response(&r.message, &request_id, &status, &decoded));
    EXPECT_EQ(6, status);
    // A success response without its payload is malformed.
    Bytes short_ok = raw_packet(3, k_millau_opcode_hello, {0, 2, 0, 0}, {}, {});
    ASSERT_EQ(AUD_SUCCESS, r.open(short_ok));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, millau_msg_read_hello_response(&r.message, &request_id, &status, &decoded));
}

TEST(MillauMessages, UpdateRoundTrip)
{
    const uint8_t local_id[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    const uint8_t remote_id[8] = {2, 2, 2, 2, 2, 2, 2, 2};
    const uint8_t peer[16] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    millau_update update = {};
    update.component_id = 33;
    // The two state flags OR to 5, the value checked after the round trip.
    update.state = MILLAU_UPDATE_STATE_ENROLLED | MILLAU_UPDATE_STATE_DDM_CONNECTED;
    update.generation = 7;
    update.access_present = true;
    update.local_access_policy = 3;
    update.remote_access_level = 2;
    update.update_flags = 4;
    update.update_flags_mask = 4;
    update.interface_policy = 0x101;
    update.interface_policy_mask = 0x101;
    update.local_id = local_id;
    update.remote_id = remote_id;
    update.domain_id = k_domain_id;
    update.flag_bytes_present = true;
    update.flag_byte = 1;
    update.further_byte = 9;
    update.short_value_present = true;
    update.short_value = 0xABCD;
    update.domain_name = "studio";
    update.peer_group_id = peer;

    Wire w;
    ASSERT_EQ(AUD_SUCCESS, millau_msg_add_update_request(&w.packet, 0x77, &update));
    // 108 bytes of header, sub-header and payload plus the name block.
    EXPECT_EQ(116u, w.message_bytes().size());
    const uint8_t *body = w.buffer + 8 + 12;
    // The first payload word is the present word. It contains 0x13, which a minimal update also
    // carries, plus 0x100000 and 0x200000, the bits the short-update cases tie to a name and a
    // peer group id.
    EXPECT_EQ(0x0033177Bu, ddp_read_be32(body));
    EXPECT_EQ(3, body[72]);  // flag and "byte 73 is set"
    // The name offset at body 76 is 108, counted from the message start, so the name block follows
    // the fixed part directly: 108 + 8 for "studio" gives 116.
    EXPECT_EQ(108, ddp_read_be16(body + 76));

    ASSERT_EQ(AUD_SUCCESS, w.open());
    millau_update back;
    uint16_t request_id = 0;
    ASSERT_EQ(AUD_SUCCESS, millau_msg_read_update_request(&w.message, &request_id, &back));
    EXPECT_EQ(0x77, request_id);
    EXPECT_EQ(33, back.component_id);
    EXPECT_EQ(5, back.state);
    EXPECT_EQ(7u, back.generation);
    EXPECT_TRUE(back.access_present);
    EXPECT_EQ(3, back.local_access_policy);
    EXPECT_EQ(2, back.remote_access_level);
    EXPECT_EQ(0x101u, back.interface_policy);
    EXPECT_EQ(0, memcmp(local_id, back.local_id, 8));
    EXPECT_EQ(0, memcmp(remote_id, back.remote_id, 8));
    EXPECT_EQ(0, memcmp(k_domain_id, back.domain_id, 16));
    EXPECT_EQ(1, back.flag_byte);
    EXPECT_EQ(9, back.further_byte);
    EXPECT_EQ(0xABCD, back.short_value);
    EXPECT_STREQ("studio", back.domain_name);
    EXPECT_EQ(0, memcmp(peer, back.peer_group_id, 16));

    // A minimal update leaves the optional groups absent.
    millau_update minimal = {};
    minimal.component_id = 33;
    Wire m;
    ASSERT_EQ(AUD_SUCCESS, millau_msg_add_update_request(&m.packet, 1, &minimal));
    ASSERT_EQ(AUD_SUCCESS, m.open());
    ASSERT_EQ(AUD_SUCCESS, millau_msg_read_update_request(&m.message, NULL, &back));
    // With only the component id set, the writer emits the 0x13 bits alone.
    EXPECT_EQ(0x13u, back.present);
    EXPECT_FALSE(back.access_present);
    EXPECT_EQ(nullptr, back.domain_id);
    EXPECT_EQ(nullptr, back.domain_name);
    // The local id belongs to the group that 0x13 always carries, so the reader points at that
    // field even though the writer's pointer was NULL.
    EXPECT_NE(nullptr, back.local_id);

    Wire r;
    ASSERT_EQ(AUD_SUCCESS, millau_msg_add_update_response(&r.packet, 0x77, 0));
    // An update response is header and sub-header only: request id 0x77, status 0, no payload.
    EXPECT_EQ((Bytes{0, 12, 0x2E, 0xFC, 0, 4, 0, 0, 0, 0x77, 0, 0}), r.message_bytes());
}

TEST(MillauMessages, ShortUpdatesAreRefused)
{
    // The present word announces fields beyond the end of a short message.
    auto update_payload = [](uint32_t present, size_t size) {
        Bytes payload(size);
        payload[0] = (uint8_t)(present >> 24);
        payload[1] = (uint8_t)(present >> 16);
        payload[2] = (uint8_t)(present >> 8);
        payload[3] = (uint8_t)present;
        return payload;
    };
    struct Case {
        const char *what;
        Bytes packet;
        aud_error expected;
    } cases[] = {
        {"84 bytes", raw_packet(2, k_millau_opcode_update, k_request_sub, update_payload(0x13, 72), {}),
         AUD_ERR_INVALIDDATA},
        {"88 bytes, plain", raw_packet(2, k_millau_opcode_update, k_request_sub, update_payload(0x13, 76), {}),
         AUD_SUCCESS},
        {"88 bytes with a name", raw_packet(2, k_millau_opcode_update, k_request_sub, update_payload(0x100013, 76), {}),
         AUD_ERR_INVALIDDATA},
        {"88 bytes with a peer group id",
         raw_packet(2, k_millau_opcode_update, k_request_sub, update_payload(0x200013, 76), {}), AUD_ERR_INVALIDDATA},
        {"name offset past the message",
         [&] {
             // An 80-byte payload holds the name offset, so the refusal can come only from where
             // that offset points.
             Bytes payload = update_payload(0x100013, 80);
             put16(payload, 76, 200);
             return raw_packet(2, k_millau_opcode_update, k_request_sub, payload, {});
         }(),
         AUD_ERR_INVALIDDATA},
        {"name into the sub-header",
         [&] {
             Bytes payload = update_payload(0x100013, 80);
             // Offset 8 is inside the message's 4-byte sub-header (offsets 8..11), before the
             // payload, so the reader refuses a name placed there.
             put16(payload, 76, 8);
             return raw_packet(2, k_millau_opcode_update, k_request_sub, payload, {});
         }(),
         AUD_ERR_INVALIDDATA},
        {"long sub-header pushes the fields out",
         raw_packet(2, k_millau_opcode_update, Bytes(16), update_payload(0x40, 64), {}), AUD_ERR_INVALIDDATA},
        {"other opcode", raw_packet(2, k_millau_opcode_update + 1, k_request_sub, update_payload(0x13, 96), {}),
         AUD_ERR_INVALIDDATA},
    };
    for (const Case &c : cases) {
        Wire w;
        ASSERT_EQ(AUD_SUCCESS, w.open(c.packet)) << c.what;
        millau_update update;
        // One reader call per case, with NULL for the request id; the expected code varies so the
        // accepted 88-byte case is checked too.
        EXPECT_EQ(c.expected, millau_msg_read_update_request(&w.message, NULL, &update)) << c.what;
    }
}

// ---------------------------------------------------------------------------
// DDM lookups

TEST(DdmLookupMessages, DeviceLookupGoldenAndNameLimit)
{
    ddm_device_lookup_request request = {};
    memcpy(request.domain_id, k_domain_id, 16);
    request.lookup_id = 0x00210003;
    // Both flags are set, so the name goes to the heap and the value goes into the fixed payload.
    request.field_flags = DDM_DEVICE_LOOKUP_BY_NAME | DDM_DEVICE_LOOKUP_BY_VALUE;
    strcpy(request.name, "amp-1");
    request.value = 2;

    Wire w;
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_request(&w.packet, &w.writer, k_ddm_opcode_device_lookup, 5));
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_add_device_lookup_body(&w.writer, &request));
    // Length 52 is 12 header bytes + a 32-byte payload + 8 heap bytes for "amp-1" (five
    // characters, NUL, padding). Payload length 32 = 16 domain id + 4 lookup id + 4 field flags +
    // 4 for the name offset and two zero bytes + 4 value.
    Bytes expected = {0, 52, 0x20, 0x09, 0, 4, 0, 32, 0, 5, 0, 0};
    expected.insert(expected.end(), k_domain_id, k_domain_id + 16);
    // The lookup id is 0x00210003, the field flags word is 6 from the two flags, the name offset
    // is 44 (just past 12 + 32), and the value is 2, followed by the padded name.
    Bytes rest = {0, 0x21, 0, 3, 0, 0, 0, 6, 0, 44, 0, 0, 0, 0, 0, 2, 'a', 'm', 'p', '-', '1', 0, 0, 0};
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(expected, w.message_bytes());

    ASSERT_EQ(AUD_SUCCESS, w.open());
    ddm_device_lookup_request back;
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_read_device_lookup_body(&w.message, &back));
    EXPECT_STREQ("amp-1", back.name);
    EXPECT_EQ(2, back.value);
    EXPECT_EQ(0x00210003u, back.lookup_id);

    // 31 characters fit the name field; 32 (the whole field, no NUL) do not.
    Wire ok;
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_request(&ok.packet, &ok.writer, k_ddm_opcode_device_lookup, 5));
    // 31 'n' characters with the NUL at index 31 fill the field exactly.
    memset(request.name, 'n', 31);
    request.name[31] = '\0';
    EXPECT_EQ(AUD_SUCCESS, ddm_msg_add_device_lookup_body(&ok.writer, &request));
    Wire too_long;
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_request(&too_long.packet, &too_long.writer, k_ddm_opcode_device_lookup, 5));
    // All 32 bytes become 'n' with no NUL, and the writer answers INVALIDDATA rather than
    // INVALIDPARAMETER.
    memset(request.name, 'n', 32);
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_msg_add_device_lookup_body(&too_long.writer, &request));

    // By id: the id goes to the heap.
    Wire by_id;
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_request(&by_id.packet, &by_id.writer, k_ddm_opcode_device_lookup, 5));
    // Only the id flag is set now, so the name bytes left from the previous step are not written.
    request.field_flags = DDM_DEVICE_LOOKUP_BY_ID;
    memcpy(request.id, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_add_device_lookup_body(&by_id.writer, &request));
    ASSERT_EQ(AUD_SUCCESS, by_id.open());
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_read_device_lookup_body(&by_id.message, &back));
    EXPECT_EQ(0, memcmp(request.id, back.id, 8));
}

TEST(DdmLookupMessages, SdpLookupAndCancel)
{
    ddm_sdp_lookup_request request = {};
    memcpy(request.domain_id, k_domain_id, 16);
    request.lookup_id = 12;
    request.field_flags = DDM_SDP_LOOKUP_BY_KIND;
    request.kind = 2;
    Wire w;
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_request(&w.packet, &w.writer, k_ddm_opcode_sdp_lookup, 1));
    // Kind 2 is refused. The size check below shows the refused add left nothing, since the
    // message still has the size of one body.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_msg_add_sdp_lookup_body(&w.writer, &request));
    request.kind = 1;
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_add_sdp_lookup_body(&w.writer, &request));
    // 12 header bytes plus a 28-byte payload.
    EXPECT_EQ(40u, w.message_bytes().size());
    ASSERT_EQ(AUD_SUCCESS, w.open());
    ddm_sdp_lookup_request back;
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_read_sdp_lookup_body(&w.message, &back));
    EXPECT_EQ(1, back.kind);
    EXPECT_EQ(12u, back.lookup_id);

    // The kind travels as 0; anything else there is refused.
    Bytes bytes = w.packet_bytes();
    // Payload byte 25 is where the kind travels; for kind 1 the writer leaves it 0, and a 1 here
    // is refused.
    bytes[8 + 12 + 25] = 1;
    ASSERT_EQ(AUD_SUCCESS, w.open(bytes));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_msg_read_sdp_lookup_body(&w.message, &back));

    Wire c;
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_request(&c.packet, &c.writer, k_ddm_opcode_device_lookup_cancel, 2));
    // The cancel body is only the 32-bit lookup id.
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_add_lookup_cancel_body(&c.writer, 0x00210007));
    // Length 16 = 12 + 4, and the payload is the lookup id 0x00210007 big-endian.
    EXPECT_EQ((Bytes{0, 16, 0x20, 0x0A, 0, 4, 0, 4, 0, 2, 0, 0, 0, 0x21, 0, 7}), c.message_bytes());
    ASSERT_EQ(AUD_SUCCESS, c.open());
    uint32_t lookup_id = 0;
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_read_lookup_cancel_body(&c.message, &lookup_id));
    EXPECT_EQ(0x00210007u, lookup_id);
}

// A record with details, a second name, two ids and two services, shared by the tests below.
ddm_device_record sample_record()
{
    // A length-prefixed entry: the 3 counts the three characters that follow.
    static const uint8_t txt[] = {3, 'a', '=', 'b'};
    ddm_device_record record = {};
    strcpy(record.name, "amp-1");
    record.details_present = true;
    record.address_kind = 1;
    record.ipv4_address = 0xC0A80105;
    record.port = 4440;
    strcpy(record.second_name, "amp-1.local");
    memcpy(record.first_id, "\x11\x12\x13\x14\x15\x16\x17\x18", 8);
    memcpy(record.second_id, "\x21\x22\x23\x24\x25\x26\x27\x28", 8);
    record.services = DDM_SERVICE_ARC | DDM_SERVICE_VIA;
    // The service type name is left NULL on write; the reader fills it from the services bit.
    record.arc = {NULL, txt, sizeof(txt), 4440};
    // A service with no data; the reader then returns a null data pointer.
    record.via = {NULL, NULL, 0, 8700};
    return record;
}

TEST(DdmLookupMessages, DeviceLookupUpdateRoundTrip)
{
    Wire w;
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_request(&w.packet, &w.writer, k_ddm_opcode_device_lookup_update, 3));
    // The lookup id and the final flag go into the update body; the record is added by a second
    // call.
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_add_device_lookup_update_body(&w.writer, k_domain_id, 0x00210001, true));
    ddm_device_record record = sample_record();
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_add_device_record(&w.writer, &record));
    // Update flags: final and record present; the record right after the payload.
    EXPECT_EQ((Bytes{0, 3, 0, 36}), Bytes(w.buffer + 8 + 12 + 20, w.buffer + 8 + 12 + 24));
    // The record block sits at message offset 36, the 12-byte header plus the 24-byte payload. Its
    // words are the name offset at +0, a flag word at +2, the details offset at +4 and the service
    // array offset at +6.
    const uint8_t *record_block = w.buffer + 8 + 36;
    // A record with services has 3 here; update_with_services writes the same value by hand once
    // it adds an array.
    EXPECT_EQ(3, ddp_read_be16(record_block + 2));
    // Offsets are relative to the message start, so 8 is added to reach the packet buffer.
    const uint8_t *details = w.buffer + 8 + ddp_read_be16(record_block + 4);
    // This is the first word of the details block for an address kind 1 record with its second
    // name; kind 2 gives 0x57 instead.
    EXPECT_EQ(0x1F, ddp_read_be16(details));
    EXPECT_EQ(1, details[11]);

    ASSERT_EQ(AUD_SUCCESS, w.open());
    ddm_device_lookup_update update;
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_read_device_lookup_update(&w.message, &update));
    EXPECT_TRUE(update.final);
    EXPECT_TRUE(update.record_present);
    EXPECT_EQ(0x00210001u, update.lookup_id);
    const ddm_device_record &back = update.record;
    EXPECT_STREQ("amp-1", back.name);
    EXPECT_TRUE(back.details_present);
    EXPECT_EQ(1, back.address_kind);
    EXPECT_EQ(0xC0A80105u, back.ipv4_address);
    EXPECT_EQ(4440, back.port);
    EXPECT_STREQ("amp-1.local", back.second_name);
    EXPECT_EQ(0, memcmp(record.second_id, back.second_id, 8));
    EXPECT_EQ((uint32_t)(DDM_SERVICE_ARC | DDM_SERVICE_VIA), back.services);
    // The type string is filled in by the reader from the services bit; the writer got NULL.
    EXPECT_STREQ("_netaudio-arc._udp", back.arc.type_name);
    ASSERT_EQ(4, back.arc.data_length);
    // data_length 4 matches the length-prefixed entry, and the bytes compare equal to what the
    // writer was given.
    EXPECT_EQ(0, memcmp(record.arc.data, back.arc.data, 4));
    EXPECT_EQ(4440, back.arc.value);
    EXPECT_STREQ("_netaudio-via._tcp", back.via.type_name);
    EXPECT_EQ(nullptr, back.via.data);
    EXPECT_EQ(8700, back.via.value);
}

TEST(DdmLookupMessages, DeviceRecordWriterRules)
{
    ddm_device_record record = sample_record();
    struct Case {
        const char *what;
        void (*change)(ddm_device_record &);
        aud_error expected;
    } cases[] = {
        {"address kind 3", [](ddm_device_record &r) { r.address_kind = 3; }, AUD_ERR_INVALIDDATA},
        {"services without details", [](ddm_device_record &r) { r.details_present = false; }, AUD_ERR_INVALIDDATA},
        {"name of 32 characters", [](ddm_device_record &r) { memset(r.name, 'x', 32); }, AUD_ERR_INVALIDDATA},
    };
    for (const Case &c : cases) {
        Wire w;
        // Each case gets a fresh message and update body, so a refused record cannot affect the
        // next case.
        ASSERT_EQ(AUD_SUCCESS, ddp_message_init_request(&w.packet, &w.writer, k_ddm_opcode_device_lookup_update, 3));
        ASSERT_EQ(AUD_SUCCESS, ddm_msg_add_device_lookup_update_body(&w.writer, k_domain_id, 1, false));
        ddm_device_record changed = record;
        c.change(changed);
        EXPECT_EQ(c.expected, ddm_msg_add_device_record(&w.writer, &changed)) << c.what;
    }

    // Kind 2 carries the values and no address.
    Wire w;
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_request(&w.packet, &w.writer, k_ddm_opcode_device_lookup_update, 3));
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_add_device_lookup_update_body(&w.writer, k_domain_id, 1, false));
    // Kind 2 writes value_a and value_b in place of the IPv4 address, and services are cleared so
    // that no array is written.
    record.address_kind = 2;
    record.value_a = 0;
    record.value_b = 77;
    record.services = 0;
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_add_device_record(&w.writer, &record));
    ASSERT_EQ(AUD_SUCCESS, w.open());
    ddm_device_lookup_update update;
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_read_device_lookup_update(&w.message, &update));
    EXPECT_EQ(2, update.record.address_kind);
    // No address travels for kind 2, so the sample's IPv4 value reads back as 0.
    EXPECT_EQ(0u, update.record.ipv4_address);
    EXPECT_EQ(77u, update.record.value_b);
    EXPECT_EQ(0u, update.record.services);
    // 8 + 36 is the record block in the packet, and +4 is its details offset.
    const uint8_t *details = w.buffer + 8 + ddp_read_be16(w.buffer + 8 + 36 + 4);
    EXPECT_EQ(0x57, ddp_read_be16(details));

    // A record before the update body has nowhere to go.
    Wire no_body;
    ASSERT_EQ(AUD_SUCCESS,
              ddp_message_init_request(&no_body.packet, &no_body.writer, k_ddm_opcode_device_lookup_update, 3));
    // The record's offset lives in the update body, so the writer answers INVALIDSTATE when no
    // update body has been added yet.
    EXPECT_EQ(AUD_ERR_INVALIDSTATE, ddm_msg_add_device_record(&no_body.writer, &record));
}

// Builds an update message whose record lists the given service entries,
// each entry given as {name, data, value}; raw control over the array.
struct ServiceEntry {
    const char *name;
    Bytes data;
    uint16_t value;
};

// array_count overrides the count that the entry adds leave, which lets callers announce more or
// fewer entries than were written.
Bytes update_with_services(const std::vector<ServiceEntry> &entries, uint16_t array_count)
{
    // EXPECT is used instead of ASSERT because gtest's ASSERT needs a void function and this one
    // returns Bytes.
    uint8_t buffer[1500];
    ddp_packet packet;
    ddp_message_writer writer;
    EXPECT_EQ(AUD_SUCCESS, ddp_packet_init(&packet, buffer, sizeof(buffer)));
    EXPECT_EQ(AUD_SUCCESS, ddp_message_init_request(&packet, &writer, k_ddm_opcode_device_lookup_update, 3));
    EXPECT_EQ(AUD_SUCCESS, ddm_msg_add_device_lookup_update_body(&writer, k_domain_id, 1, false));
    ddm_device_record record = sample_record();
    record.services = 0;
    EXPECT_EQ(AUD_SUCCESS, ddm_msg_add_device_record(&writer, &record));
    // The record offset at payload 22 is relative to the message, hence writer.message plus the
    // offset.
    uint8_t *block = writer.message + ddp_read_be16(writer.payload + 22);
    // The capacity is at least 1, so the empty case still builds an array whose count is then
    // forced to 0.
    uint16_t capacity = (uint16_t)(entries.size() ? entries.size() : 1);
    // The heap array's offset is stored at block + 6, the record's service array field.
    uint8_t *array = ddp_message_heap_add_offset_array(&writer, block + 6, capacity);
    EXPECT_NE(nullptr, array);
    for (const ServiceEntry &e : entries)
        EXPECT_EQ(AUD_SUCCESS, ddm_msg_add_service_entry(&writer, array, e.name, e.data.data(),
                                                         (uint16_t)e.data.size(), e.value));
    // The count is the first BE16 of the array; the capacity follows at +2 and the first entry
    // offset at +4.
    ddp_write_be16(array, array_count);
    // The record was written without services; 3 in its flag word now announces the hand-built
    // array.
    ddp_write_be16(block + 2, 3);
    return Bytes(buffer, buffer + packet.length);
}

TEST(DdmLookupMessages, ServiceArrayReading)
{
    // The first entry of a type wins; unknown types are skipped.
    Bytes twice = update_with_services({{"_other._udp", {1}, 1},
                                        {"_netaudio-arc._udp", {2}, 2},
                                        {"_netaudio-arc._udp", {3}, 3},
                                        {"_netaudio-cmc._udp", {}, 4}},
                                       4);
    Wire w;
    ASSERT_EQ(AUD_SUCCESS, w.open(twice));
    ddm_device_lookup_update update;
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_read_device_lookup_update(&w.message, &update));
    // The unknown type leaves no bit, and the second arc entry adds nothing.
    EXPECT_EQ((uint32_t)(DDM_SERVICE_ARC | DDM_SERVICE_CMC), update.record.services);
    EXPECT_EQ(2, update.record.arc.value);
    EXPECT_EQ(2, update.record.arc.data[0]);
    // An entry with no data reads back as a null pointer, not an empty buffer.
    EXPECT_EQ(nullptr, update.record.cmc.data);

    // Services announced but an array count of 0: no services.
    Bytes empty = update_with_services({}, 0);
    ASSERT_EQ(AUD_SUCCESS, w.open(empty));
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_read_device_lookup_update(&w.message, &update));
    EXPECT_EQ(0u, update.record.services);
}

// Offsets into a valid update, made to point outside the message.
TEST(DdmLookupMessages, MalformedUpdatesAreRefused)
{
    // A single arc entry with four data bytes gives one of each offset to corrupt.
    Bytes valid = update_with_services({{"_netaudio-arc._udp", {1, 2, 3, 4}, 1}}, 1);
    const size_t payload = 8 + 12;
    // Each offset is read from the valid message itself, so the cases follow the layout the writer
    // actually produced.
    const uint16_t record = ddp_read_be16(&valid[payload + 22]);
    const size_t record_at = 8 + record;
    const uint16_t details = ddp_read_be16(&valid[record_at + 4]);
    const uint16_t array = ddp_read_be16(&valid[record_at + 6]);
    // The first entry's offset is at array + 4, after the count and the capacity.
    const uint16_t entry = ddp_read_be16(&valid[8 + array + 4]);
    // The first BE16 of the message is its own length.
    const uint16_t message_length = ddp_read_be16(&valid[8]);

    struct Case {
        const char *what;
        size_t at;  // byte offset in the packet of a BE16 to overwrite
        uint16_t value;
    } cases[] = {
        {"record past the message", payload + 22, (uint16_t)(message_length - 4)},
        {"record into the sub-header", payload + 22, 8},
        {"name past the message", record_at + 0, (uint16_t)(message_length + 8)},
        {"details past the message", record_at + 4, (uint16_t)(message_length - 8)},
        {"array past the message", record_at + 6, (uint16_t)(message_length - 2)},
        {"array count above capacity", (size_t)(8 + array), 2},
        {"array capacity past the message", (size_t)(8 + array + 2), 0x4000},
        {"entry past the message", (size_t)(8 + array + 4), (uint16_t)(message_length - 4)},
        {"service data runs past the message", (size_t)(8 + entry + 6), 0x1000},
        {"second name past the message", (size_t)(8 + details + 2), 0xFFF0},
        {"address past the message", (size_t)(8 + details + 8), (uint16_t)(message_length - 2)},
        {"payload length below 24", 8 + 6, 20},
    };
    for (const Case &c : cases) {
        Bytes bytes = valid;
        // Each case patches a fresh copy of the valid bytes, so only one field is wrong at a time.
        put16(bytes, c.at, c.value);
        Wire w;
        // Framing is untouched, so open() succeeds and only the body reader can refuse.
        ASSERT_EQ(AUD_SUCCESS, w.open(bytes)) << c.what;
        ddm_device_lookup_update update;
        EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_msg_read_device_lookup_update(&w.message, &update)) << c.what;
    }

    // A name longer than the 31 characters a name field holds.
    {
        uint8_t buffer[256];
        ddp_packet packet;
        ddp_message_writer writer;
        ASSERT_EQ(AUD_SUCCESS, ddp_packet_init(&packet, buffer, sizeof(buffer)));
        ASSERT_EQ(AUD_SUCCESS, ddp_message_init_request(&packet, &writer, k_ddm_opcode_device_lookup_update, 3));
        ASSERT_EQ(AUD_SUCCESS, ddm_msg_add_device_lookup_update_body(&writer, k_domain_id, 1, false));
        ddm_device_record short_name = sample_record();
        // Without details or services, the name is the only heap field the reader must check.
        short_name.details_present = false;
        short_name.services = 0;
        ASSERT_EQ(AUD_SUCCESS, ddm_msg_add_device_record(&writer, &short_name));
        uint8_t *block = writer.message + ddp_read_be16(writer.payload + 22);
        std::string long_name(40, 'n');
        // The string goes on the heap, and its offset is written into the block's name field at
        // +0, replacing the sample's short name.
        ASSERT_NE(nullptr, ddp_message_heap_add_string(&writer, block, long_name.c_str()));
        Wire w;
        ASSERT_EQ(AUD_SUCCESS, w.open(Bytes(buffer, buffer + packet.length)));
        ddm_device_lookup_update update;
        EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_msg_read_device_lookup_update(&w.message, &update));
    }

    // A name without NUL before the end of the message.
    Bytes unterminated = valid;
    // The name offset at record + 0 plus 8 gives the name's index in the packet.
    size_t name_at = 8 + ddp_read_be16(&unterminated[record_at]);
    // Every byte from the name to the end of the packet becomes 'x', so no NUL remains before the
    // message ends.
    for (size_t i = name_at; i < unterminated.size(); i++)
        unterminated[i] = 'x';
    Wire w;
    ASSERT_EQ(AUD_SUCCESS, w.open(unterminated));
    ddm_device_lookup_update update;
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_msg_read_device_lookup_update(&w.message, &update));
}

TEST(DdmLookupMessages, SdpLookupUpdate)
{
    const char *sdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\n";
    Wire w;
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_request(&w.packet, &w.writer, k_ddm_opcode_sdp_lookup_update, 4));
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_add_sdp_lookup_update_body(&w.writer, k_domain_id, 9, false));
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_add_sdp_record(&w.writer, "session", sdp));
    // Payload bytes 20..21 hold the flags, here 4 for a non-final update with a record.
    EXPECT_EQ(4, ddp_read_be16(w.buffer + 8 + 12 + 20));
    ASSERT_EQ(AUD_SUCCESS, w.open());
    ddm_sdp_lookup_update update;
    ASSERT_EQ(AUD_SUCCESS, ddm_msg_read_sdp_lookup_update(&w.message, &update));
    EXPECT_FALSE(update.final);
    ASSERT_TRUE(update.record_present);
    EXPECT_STREQ("session", update.record.name);
    EXPECT_STREQ(sdp, update.record.sdp);
    // The length is reported without the NUL, equal to strlen of the text the writer got.
    EXPECT_EQ(strlen(sdp), update.record.sdp_length);

    Bytes bad = w.packet_bytes();
    size_t record_at = 8 + ddp_read_be16(&bad[8 + 12 + 22]);
    // Record + 4 holds the offset of the SDP text; 0xFFF0 points past the message.
    put16(bad, record_at + 4, 0xFFF0);
    ASSERT_EQ(AUD_SUCCESS, w.open(bad));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_msg_read_sdp_lookup_update(&w.message, &update));

    // The device update reader refuses an SDP update.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddm_msg_read_device_lookup_update(&w.message, NULL));
    ddm_device_lookup_update device_update;
    // With a real output, the SDP update opcode is refused as INVALIDDATA.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddm_msg_read_device_lookup_update(&w.message, &device_update));
}

TEST(DdmLookupMessages, ShortLookupMessagesAreRefused)
{
    struct Case {
        const char *what;
        Bytes packet;
        // Each case names the body reader that must refuse it.
        int reader;  // 0 device lookup, 1 sdp lookup, 2 cancel, 3 device update, 4 sdp update
    } cases[] = {
        {"device lookup payload of 24", raw_packet(2, k_ddm_opcode_device_lookup, k_request_sub, Bytes(24), {}), 0},
        {"device lookup with value in 28 bytes",
         [] {
             Bytes payload(28);
             // Payload byte 23 is the low byte of the field flags word. With the value flag set,
             // the value at payload 28..31 is needed, and a 28-byte payload ends just before it.
             payload[23] = DDM_DEVICE_LOOKUP_BY_VALUE;
             return raw_packet(2, k_ddm_opcode_device_lookup, k_request_sub, payload, {});
         }(),
         0},
        {"device lookup by name without the name",
         [] {
             Bytes payload(32);
             payload[23] = DDM_DEVICE_LOOKUP_BY_NAME;
             // Payload byte 25 is the low byte of the name offset, so the name is said to be at
             // 200, past the message.
             payload[25] = 200;
             return raw_packet(2, k_ddm_opcode_device_lookup, k_request_sub, payload, {});
         }(),
         0},
        {"sdp lookup payload of 24", raw_packet(2, k_ddm_opcode_sdp_lookup, k_request_sub, Bytes(24), {}), 1},
        {"cancel without payload", raw_packet(2, k_ddm_opcode_device_lookup_cancel, k_request_sub, {}, {}), 2},
        {"cancel of another opcode", raw_packet(2, k_ddm_opcode_device_lookup_update, k_request_sub, Bytes(4), {}), 2},
        {"device update payload of 20", raw_packet(2, k_ddm_opcode_device_lookup_update, k_request_sub, Bytes(20), {}),
         3},
        {"sdp update payload of 20", raw_packet(2, k_ddm_opcode_sdp_lookup_update, k_request_sub, Bytes(20), {}), 4},
    };
    for (const Case &c : cases) {
        Wire w;
        ASSERT_EQ(AUD_SUCCESS, w.open(c.packet)) << c.what;
        aud_error result;
        switch (c.reader) {
        // Each branch has its own block so that each output type is declared only where its reader
        // is called.
        case 0: {
            ddm_device_lookup_request out;
            result = ddm_msg_read_device_lookup_body(&w.message, &out);
            break;
        }
        case 1: {
            ddm_sdp_lookup_request out;
            result = ddm_msg_read_sdp_lookup_body(&w.message, &out);
            break;
        }
        case 2: {
            uint32_t out;
            result = ddm_msg_read_lookup_cancel_body(&w.message, &out);
            break;
        }
        case 3: {
            ddm_device_lookup_update out;
            result = ddm_msg_read_device_lookup_update(&w.message, &out);
            break;
        }
        default: {
            ddm_sdp_lookup_update out;
            result = ddm_msg_read_sdp_lookup_update(&w.message, &out);
            break;
        }
        }
        EXPECT_EQ(AUD_ERR_INVALIDDATA, result) << c.what;
    }
}

}  // namespace
