// Conmon IPC codec: validation rules, status and name tables, encoders and
// decoders at every layout version, and the bounds the decoders keep.

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conmon_ipc.h"
#include "conmon_test_bytes.h"

using conmon_test::Bytes;

namespace {

// Layout versions that the round-trip tests walk, oldest first. The expectations below change at
// 0x1100, 0x1200, 0x1300 and 0x1400, so a version added here has to be checked against each of
// those comparisons.
const uint16_t k_versions[] = {0x1000, 0x1100, 0x1200, 0x1300, 0x1400, 0x1503};

// Runs the codec validator over a whole byte vector and returns its status code, where 0 means the
// message was accepted.
uint16_t validate(const std::vector<uint8_t> &m)
{
    return conmon_ipc_validate(m.data(), m.size());
}

// ---- Validation ----

struct ValidateCase {
    // Label streamed with a failing expectation so the failing case can be found in the list.
    const char *name;
    // Complete wire bytes, header included, built with the test byte builder.
    std::vector<uint8_t> message;
    // Status the validator must return: 0 for accepted, otherwise a status from the table below,
    // such as 4 (Invalid size) or 7 (Invalid data).
    uint16_t expected;
};

// Builds the validation cases. Within each group, neighbouring cases usually differ by one field
// or one byte, so each rule is hit from both sides.
std::vector<ValidateCase> validate_cases()
{
    std::vector<ValidateCase> c;
    // The message is cut to nine bytes, which is fewer than the five 16-bit header fields the dump
    // prints. The expected status is then raised to 4, so the validator must reject it before
    // reading further.
    c.push_back({"nine bytes", Bytes().header(0x1503, 1, 0, 0).ipc(), 0});
    c.back().message.resize(9);
    c.back().expected = 4;
    // A major layout version the codec doesn't know gets 3, the status the table names Invalid
    // version.
    c.push_back({"version 0x2000", Bytes().header(0x2000, 1, 0, 0).ipc(), 3});
    {
        // One extra byte after the message makes the received length one more than the declared
        // size, and this mismatch alone gives 4.
        std::vector<uint8_t> m = Bytes().header(0x1503, 1, 0, 0).ipc();
        m.push_back(0);
        c.push_back({"size one short of received", m, 4});
    }
    // Keepalive, disconnect and clear remote carry no body and pass with only the header, even
    // with status 0xF000.
    c.push_back({"keepalive", Bytes().header(0x1503, 1, 0x0000, 0).ipc(), 0});
    c.push_back({"disconnect", Bytes().header(0x1503, 1, 0x0101, 0).ipc(), 0});
    c.push_back({"clear remote", Bytes().header(0x1503, 1, 0x0330, 0xF000).ipc(), 0});
    // An opcode with no validation rule gets 9, Not Supported.
    c.push_back({"unknown opcode", Bytes().header(0x1503, 1, 0x0777, 0).ipc(), 9});
    // With error status 13 (Not Found), the connect body rules are skipped, so an error reply
    // needs no payload.
    c.push_back({"error status skips body checks", Bytes().header(0x1503, 1, 0x0100, 13).ipc(), 0});
    // Connect.
    c.push_back({"connect request", Bytes().header(0x1503, 1, 0x0100, 0).text("app", 32).h16(10).ipc(), 0});
    // A 32-character name fills its 32-byte field with no terminating zero and is refused with 7.
    c.push_back({"connect request name unended", Bytes().header(0x1503, 1, 0x0100, 0).text(std::string(32, 'x'), 32).h16(0).ipc(), 7});
    // At 0x1300 a connect request holds only a four-byte name field and no keepalive word, the
    // same as the encoder golden bytes below.
    c.push_back({"connect old request", Bytes().header(0x1300, 1, 0x0100, 0).text("app", 4).ipc(), 0});
    // A connect sent with the Event status gets 6, as does each case below whose status kind
    // doesn't fit its opcode.
    c.push_back({"connect event", Bytes().header(0x1503, 0, 0x0100, 2).ipc(), 6});
    // At 0x1100, 45 body bytes are too few for a connect response. In the next case, 44 bytes and
    // a count of 1 meet the size rule, but the announced record doesn't fit, so the result is 7.
    c.push_back({"connect response old short", Bytes().header(0x1100, 1, 0x0100, 1).zeros(45).ipc(), 4});
    c.push_back({"connect response old count mismatch",
                 Bytes().header(0x1100, 1, 0x0100, 1).zeros(44).h16(1).zeros(2).ipc(), 7});
    // At 0x1503, 300 body bytes are too short (4). Adding a count of 1, a record size of 36 and an
    // offset of 324 with only 8 bytes after them gives 7.
    c.push_back({"connect response short", Bytes().header(0x1503, 1, 0x0100, 1).zeros(300).ipc(), 4});
    c.push_back({"connect response count mismatch",
                 Bytes().header(0x1503, 1, 0x0100, 1).zeros(300).h16(1).h16(36).h16(324).zeros(8).ipc(), 7});
    // Names and flags.
    c.push_back({"set name short", Bytes().header(0x1503, 1, 0x0200, 0).zeros(31).ipc(), 4});
    // A name-changed event carries only a 32-byte name field.
    c.push_back({"name changed", Bytes().header(0x1503, 0, 0x0501, 2).text("dev", 32).ipc(), 0});
    // The remote-control flag is a 16-bit field, so a single byte gives 4.
    c.push_back({"remote control short", Bytes().header(0x1503, 1, 0x0210, 0).u8(1).ipc(), 4});
    // Register.
    c.push_back({"register type 8 remote", Bytes().header(0x1503, 1, 0x0300, 0).h16(8).h16(1).h16(0).ipc(), 0});
    c.push_back({"register type 9", Bytes().header(0x1503, 1, 0x0300, 0).h16(9).h16(1).h16(0).ipc(), 7});
    // Only directions 0 and 1 appear as valid, so 2 is refused as invalid data.
    c.push_back({"register direction 2", Bytes().header(0x1503, 1, 0x0301, 0).h16(1).h16(2).h16(0).ipc(), 7});
    // At 0x1503 the register body is type, direction and port, and leaving out the port gives 4.
    // The 0x1000 layout has no port, so the same four bytes pass there.
    c.push_back({"register short", Bytes().header(0x1503, 1, 0x0300, 0).h16(1).h16(1).ipc(), 4});
    c.push_back({"register old layout", Bytes().header(0x1000, 1, 0x0300, 0).h16(1).h16(1).ipc(), 0});
    // A register response needs no body, but a register Event is the wrong status kind (6).
    c.push_back({"register response", Bytes().header(0x1503, 1, 0x0300, 1).ipc(), 0});
    c.push_back({"register event", Bytes().header(0x1503, 1, 0x0300, 2).ipc(), 6});
    // Subscribe.
    c.push_back({"subscribe control", Bytes().header(0x1503, 1, 0x0310, 0).h16(0).h16(0).text("dev", 11).ipc(), 7});
    c.push_back({"subscribe metering", Bytes().header(0x1503, 1, 0x0310, 0).h16(1).h16(0).text("dev", 14).ipc(), 0});
    // Type and port without the name field are short.
    c.push_back({"subscribe short", Bytes().header(0x1503, 1, 0x0311, 0).h16(1).h16(0).ipc(), 4});
    // A 40-byte name with no terminator in its field is refused as invalid data, not as a size
    // error.
    c.push_back({"subscribe name unended",
                 Bytes().header(0x1503, 1, 0x0310, 0).h16(2).h16(0).text(std::string(40, 'n'), 40).ipc(), 7});
    // A subscriptions response announces two 72-byte records but holds one, so the size check
    // fails with 4.
    c.push_back({"subscribe response list short",
                 Bytes().header(0x1503, 1, 0x0310, 1).h16(2).h16(1).zeros(2 + 72).ipc(), 4});
    // One body byte cannot hold the 16-bit record count.
    c.push_back({"subscribe response count cut", Bytes().header(0x1503, 1, 0x0310, 1).u8(1).ipc(), 4});
    // Send Message.
    c.push_back({"send monitoring", Bytes().header(0x1503, 1, 0x0400, 0).h16(2).head(1, 26).zeros(2).ipc(), 0});
    // A head total of 27 claims one byte more than the message holds.
    c.push_back({"send monitoring head past end",
                 Bytes().header(0x1503, 1, 0x0400, 0).h16(2).head(1, 27).zeros(2).ipc(), 7});
    // A head total below 24, the size of the head itself, is refused, so no negative body length
    // is ever formed.
    c.push_back({"send monitoring head below 24",
                 Bytes().header(0x1503, 1, 0x0400, 0).h16(2).head(1, 10).zeros(2).ipc(), 7});
    // Type 9 is not a channel type, even with a head that fits.
    c.push_back({"send monitoring type 9", Bytes().header(0x1503, 1, 0x0400, 0).h16(9).head(1, 24).ipc(), 7});
    // A control send (type 0) adds two 32-bit timeout words and a 32-byte target name before the
    // head. Its total of 32 covers the 24-byte head plus the 8 trailing bytes.
    c.push_back({"send control",
                 Bytes().header(0x1503, 1, 0x0400, 0).h16(0).h32(0).h32(0).text("t", 32).head(1, 32).zeros(8).ipc(), 0});
    // The control layout keeps the head-below-24 rule as well.
    c.push_back({"send control head below 24",
                 Bytes().header(0x1503, 1, 0x0400, 0).h16(0).h32(0).h32(0).text("t", 32).head(1, 0).zeros(8).ipc(), 7});
    // In the control layout, 23 bytes where the 24-byte head should be gives 7 rather than 4.
    c.push_back({"send control no body room",
                 Bytes().header(0x1503, 1, 0x0400, 0).h16(0).h32(0).h32(0).text("t", 32).zeros(23).ipc(), 7});
    // Type 1 with 20 bytes can't hold the 24-byte head, which gives 4.
    c.push_back({"send short", Bytes().header(0x1503, 1, 0x0400, 0).h16(1).zeros(20).ipc(), 4});
    // The 0x0401 send refuses the control type, as the encoder test further on also shows.
    c.push_back({"to ddm control type", Bytes().header(0x1503, 1, 0x0401, 0).h16(0).h16(0).h16(0x0100).head(1, 24).ipc(), 7});
    // The 0x0401 layout is type, a zero word and a 16-bit field, then the head, which is bounded
    // in the same way.
    c.push_back({"to ddm head below 24", Bytes().header(0x1503, 1, 0x0401, 0).h16(2).h16(0).h16(0x0100).head(1, 3).ipc(), 7});
    c.push_back({"to ddm", Bytes().header(0x1503, 1, 0x0401, 0).h16(2).h16(0).h16(0x0100).head(1, 24).ipc(), 0});
    // Events.
    c.push_back({"networks not event", Bytes().header(0x1503, 1, 0x0500, 1).h16(0).h16(36).h16(16).ipc(), 6});
    // A networks event body is count, record size 36, records offset 16, then the records; here
    // there is one 36-byte record.
    c.push_back({"networks", Bytes().header(0x1503, 0, 0x0500, 2).h16(1).h16(36).h16(16).zeros(36).ipc(), 0});
    // A count of 2 with one record present is invalid data.
    c.push_back({"networks count mismatch", Bytes().header(0x1503, 0, 0x0500, 2).h16(2).h16(36).h16(16).zeros(36).ipc(), 7});
    // The body stops after the record-size word, before the offset field.
    c.push_back({"networks short", Bytes().header(0x1503, 0, 0x0500, 2).h16(0).h16(36).ipc(), 4});
    // At 0x1100 the networks body is only a count and a fixed 88-byte block.
    c.push_back({"networks old", Bytes().header(0x1100, 0, 0x0500, 2).h16(1).zeros(88).ipc(), 0});
    // The DNS name field needs 256 bytes, so 255 is short.
    c.push_back({"dns name short", Bytes().header(0x1503, 0, 0x0502, 2).zeros(255).ipc(), 4});
    // A channel message event is type, direction and a 16-bit field, then the head. Its total of
    // 28 covers the 4 trailing bytes.
    c.push_back({"channel message", Bytes().header(0x1503, 0, 0x0510, 2).h16(2).h16(1).h16(0).head(1, 28).zeros(4).ipc(), 0});
    // Channel type, direction and head bounds are checked the same way as in the send cases.
    c.push_back({"channel message type 9", Bytes().header(0x1503, 0, 0x0510, 2).h16(9).h16(1).h16(0).head(1, 24).ipc(), 7});
    c.push_back({"channel message direction 2", Bytes().header(0x1503, 0, 0x0510, 2).h16(2).h16(2).h16(0).head(1, 24).ipc(), 7});
    c.push_back({"channel message head below 24", Bytes().header(0x1503, 0, 0x0510, 2).h16(2).h16(1).h16(0).head(1, 23).ipc(), 7});
    c.push_back({"channel message head past end", Bytes().header(0x1503, 0, 0x0510, 2).h16(2).h16(1).h16(0).head(1, 25).ipc(), 7});
    // With status 1 this is the wrong status kind, so the result is 6.
    c.push_back({"channel message not event", Bytes().header(0x1503, 0, 0x0510, 1).h16(2).h16(1).h16(0).head(1, 24).ipc(), 6});
    // The named form puts a 32-byte sender field between the three words and the head.
    c.push_back({"named message", Bytes().header(0x1503, 0, 0x0511, 2).h16(2).h16(1).h16(0).text("s", 32).head(1, 24).ipc(), 0});
    // 23 bytes where the head should be gives 4 in this layout, while the control send above gives
    // 7.
    c.push_back({"named message short", Bytes().header(0x1503, 0, 0x0511, 2).h16(2).h16(1).h16(0).text("s", 32).zeros(23).ipc(), 4});
    c.push_back({"named message type 12", Bytes().header(0x1503, 0, 0x0511, 2).h16(12).h16(1).h16(0).text("s", 32).head(1, 24).ipc(), 7});
    // The legacy metering body here is five 16-bit words, one 16-byte record and one 8-byte
    // address. In the mismatch case the fourth word is raised from 1 to 2 with only one address
    // present, which gives 7.
    c.push_back({"legacy metering", Bytes().header(0x1503, 0, 0x0520, 2).h16(1).h16(1).h16(1).h16(1).h16(0).zeros(16 + 8).ipc(), 0});
    c.push_back({"legacy metering mismatch", Bytes().header(0x1503, 0, 0x0520, 2).h16(1).h16(1).h16(1).h16(2).h16(0).zeros(16 + 8).ipc(), 7});
    c.push_back({"legacy metering short", Bytes().header(0x1503, 0, 0x0520, 2).h16(1).ipc(), 4});
    // The current subscriptions layout is count, direction and two bytes, then 72-byte records.
    // The short case announces 2 with one record present.
    c.push_back({"subscriptions", Bytes().header(0x1503, 0, 0x0521, 2).h16(1).h16(1).zeros(2 + 72).ipc(), 0});
    c.push_back({"subscriptions short", Bytes().header(0x1503, 0, 0x0521, 2).h16(2).h16(1).zeros(2 + 72).ipc(), 4});
    // The 0x1000 layout is a count and then 48-byte records.
    c.push_back({"subscriptions old", Bytes().header(0x1000, 0, 0x0521, 2).h16(1).zeros(48).ipc(), 0});
    // A subscriptions message sent as a Request gets 6.
    c.push_back({"subscriptions not event", Bytes().header(0x1503, 0, 0x0521, 0).h16(0).h16(1).zeros(2).ipc(), 6});
    return c;
}

// EXPECT rather than ASSERT, so every failing case is reported with its name instead of stopping
// at the first.
TEST(ConmonIpcValidate, EveryRule)
{
    for (const ValidateCase &c : validate_cases())
        EXPECT_EQ(c.expected, validate(c.message)) << c.name;
}

// ---- Tables ----

TEST(ConmonIpcStatus, MapsToErrorsAndBack)
{
    // Each row pairs a status code with the error it maps to and its printable name. A null name
    // marks a code with no entry, such as 14, which maps to AUD_ERR_SYSTEM.
    const struct {
        uint16_t status;
        aud_error error;
        const char *name;
    } rows[] = {
        {0, AUD_SUCCESS, "Request"},          {1, AUD_SUCCESS, "Response"},       {2, AUD_SUCCESS, "Event"},
        {3, AUD_ERR_VERSION, "Invalid version"}, {4, AUD_ERR_INVALIDDATA, "Invalid size"},
        {7, AUD_ERR_INVALIDDATA, "Invalid data"}, {8, AUD_ERR_SYSTEM, "Internal error"},
        {9, AUD_ERR_NOTSUPPORTED, "Not Supported"}, {10, AUD_ERR_TIMEDOUT, "Timeout"},
        {11, AUD_ERR_INVALIDSTATE, "Invalid State"}, {12, AUD_ERR_NOBUFS, "No Buffers"},
        {13, AUD_ERR_NOTFOUND, "Not Found"},     {14, AUD_ERR_SYSTEM, NULL},
        {0xF000, AUD_SUCCESS, "Request"},
    };
    // The name is compared as a string only when the row has one. Otherwise the lookup must return
    // null, not an empty or placeholder string.
    for (const auto &row : rows) {
        EXPECT_EQ(row.error, conmon_ipc_status_to_error(row.status)) << row.status;
        const char *name = conmon_ipc_status_name(row.status);
        if (row.name)
            EXPECT_STREQ(row.name, name) << row.status;
        else
            EXPECT_EQ(nullptr, name);
    }
    // Raw aud_error values paired with the status they become. Several errors share a status, for
    // example 3 and 4 both give 7, and 2 and 26 both give 8 (Internal error).
    const struct {
        aud_error error;
        uint16_t status;
    } reverse[] = {{0, 1}, {3, 7}, {4, 7}, {5, 11}, {9, 9}, {10, 10}, {11, 13}, {37, 12}, {2, 8}, {26, 8}};
    for (const auto &row : reverse)
        EXPECT_EQ(row.status, conmon_ipc_error_to_status(row.error, 1)) << row.error;
}

// Each value-to-name lookup returns null for a value without a row, while the name-to-type lookup
// returns 0xFFFF for an unknown name. Opcode 0x0330 passes validation but has no name.
TEST(ConmonIpcNames, TablesAndFallbacks)
{
    EXPECT_STREQ("NULL", conmon_ipc_opcode_name(0));
    EXPECT_STREQ("Subscriptions Changed", conmon_ipc_opcode_name(0x0521));
    EXPECT_EQ(nullptr, conmon_ipc_opcode_name(0x0330));
    EXPECT_STREQ("control", conmon_channel_type_name(0));
    EXPECT_STREQ("monitoring", conmon_channel_type_name(8));
    EXPECT_EQ(nullptr, conmon_channel_type_name(9));
    // The reverse lookup goes from a name string to a channel type number.
    EXPECT_EQ(7, conmon_channel_type_from_name("vendor_broadcast"));
    EXPECT_EQ(0xFFFF, conmon_channel_type_from_name("nope"));
    EXPECT_STREQ("none", conmon_subscription_status_name(0));
    EXPECT_STREQ("tx no channel", conmon_subscription_status_name(0x110));
    EXPECT_EQ(nullptr, conmon_subscription_status_name(0x003));
    EXPECT_STREQ("domain changing", conmon_client_change_flag_name(0));
    EXPECT_STREQ("max body size changed", conmon_client_change_flag_name(6));
    EXPECT_EQ(nullptr, conmon_client_change_flag_name(7));
}

// ---- Encoders: golden bytes ----

std::vector<uint8_t> encoded(const uint8_t *m)
{
    // Copies only the size the header declares, so the comparison never includes stale buffer
    // bytes past the message.
    return std::vector<uint8_t>(m, m + conmon_ipc_get_size(m));
}

// Each encoder's output is compared byte for byte with the same message built with the test
// builder.
TEST(ConmonIpcEncode, GoldenBytes)
{
    uint8_t m[CONMON_IPC_BUFFER_SIZE];
    // At 0x1503 a connect request holds a 32-byte name field and the keepalive of 10. At 0x1300
    // the keepalive argument is dropped and the name field shrinks to four bytes.
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_connect_init(m, sizeof(m), 0x1503, 7, "app", 10));
    EXPECT_EQ(Bytes().header(0x1503, 7, 0x0100, 0).text("app", 32).h16(10).ipc(), encoded(m));
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_connect_init(m, sizeof(m), 0x1300, 7, "app", 10));
    EXPECT_EQ(Bytes().header(0x1300, 7, 0x0100, 0).text("app", 4).ipc(), encoded(m));
    // The first argument after the seqnum selects the opcode: 1 gives 0x0300 and 0 gives 0x0301.
    // Type and direction follow, and the port 4321 is written only in the 0x1503 layout.
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_register_init(m, sizeof(m), 0x1503, 3, 1, 1, 1, 4321));
    EXPECT_EQ(Bytes().header(0x1503, 3, 0x0300, 0).h16(1).h16(1).h16(4321).ipc(), encoded(m));
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_register_init(m, sizeof(m), 0x1000, 3, 0, 2, 0, 4321));
    EXPECT_EQ(Bytes().header(0x1000, 3, 0x0301, 0).h16(2).h16(0).ipc(), encoded(m));
    // The subscribe body is type, port, then the name field.
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_subscribe_init(m, sizeof(m), 0x1503, 4, 1, "abc", 999));
    EXPECT_EQ(Bytes().header(0x1503, 4, 0x0310, 0).h16(1).h16(999).text("abc", 14).ipc(), encoded(m));
    // The tx metering request with these arguments has a header only.
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_tx_metering_init(m, sizeof(m), 0x1503, 5, 0));
    EXPECT_EQ(Bytes().header(0x1503, 5, 0x0321, 0).ipc(), encoded(m));
    // The remote-control flag is widened to a 16-bit word.
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_remote_control_allowed_init(m, sizeof(m), 0x1503, 6, 1));
    EXPECT_EQ(Bytes().header(0x1503, 6, 0x0210, 0).h16(1).ipc(), encoded(m));
    const uint8_t body[3] = {0xA, 0xB, 0xC};
    conmon_ipc_timeout timeout = {5, 250};
    // The timeout becomes two 32-bit words (5, 250) before the target name. The head's total size
    // is 27, that is 24 for the head plus the 3 body bytes.
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_send_message_init(m, sizeof(m), 0x1503, 8, 0, &timeout, "dev", 0x1234,
                                                        CONMON_VENDOR_ID_LUMIVANE, body, 3));
    EXPECT_EQ(Bytes().header(0x1503, 8, 0x0400, 0).h16(0).h32(5).h32(250).text("dev", 32).head(0x1234, 27).raw(body, 3).ipc(),
              encoded(m));
    // Channel type 2 needs no timeout or name. The final argument 1 lands in the second byte of
    // the word after the type and zero words.
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_send_message_to_ddm_init(m, sizeof(m), 0x1503, 9, 2, 0x55,
                                                               CONMON_VENDOR_ID_LUMIVANE, body, 3, 1));
    EXPECT_EQ(Bytes().header(0x1503, 9, 0x0401, 0).h16(2).h16(0).u8(0).u8(1).head(0x55, 27).raw(body, 3).ipc(), encoded(m));
}

// Checks message sizes per layout version and the encoders' size and parameter limits.
TEST(ConmonIpcEncode, SizesByVersion)
{
    uint8_t m[CONMON_IPC_BUFFER_SIZE];
    const struct {
        uint16_t version;
        const char *name;
        uint16_t size;
    } rows[] = {{0x1503, "abc", 28}, {0x1503, NULL, 25}, {0x1000, "abc", 26}, {0x1000, NULL, 23}};
    for (const auto &row : rows) {
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_subscribe_init(m, sizeof(m), row.version, 1, 2, row.name, 0));
        EXPECT_EQ(row.size, conmon_ipc_get_size(m)) << row.version;
        EXPECT_EQ(0, conmon_ipc_validate(m, row.size));
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_unsubscribe_init(m, sizeof(m), row.version, 1, 2, row.name, 0));
        EXPECT_EQ(row.size, conmon_ipc_get_size(m));
    }
    // 1448 body bytes are the most a send can carry, and 1449 is refused as a bad parameter.
    std::vector<uint8_t> body(1449, 0x5A);
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, conmon_ipc_send_message_init(m, sizeof(m), 0x1503, 1, 0, NULL, NULL, 1,
                                                                     CONMON_VENDOR_ID_LUMIVANE, body.data(), 1449));
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_send_message_init(m, sizeof(m), 0x1503, 1, 0, NULL, NULL, 1,
                                                        CONMON_VENDOR_ID_LUMIVANE, body.data(), 1448));
    // In the control layout, 1524 = 10 header + 2 type + 8 timeout + 32 name + 24 head + 1448
    // body.
    EXPECT_EQ(1524, conmon_ipc_get_size(m));
    EXPECT_EQ(0, conmon_ipc_validate(m, 1524));
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_send_message_init(m, sizeof(m), 0x1503, 1, 2, NULL, NULL, 1,
                                                        CONMON_VENDOR_ID_LUMIVANE, body.data(), 1448));
    // In the monitoring layout (type 2) the 40 timeout and name bytes go away: 10 + 2 + 24 + 1448
    // = 1484.
    EXPECT_EQ(1484, conmon_ipc_get_size(m));
    // The control type is refused on the 0x0401 send with invalid data, even with an empty body.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, conmon_ipc_send_message_to_ddm_init(m, sizeof(m), 0x1503, 1, 0, 1, NULL, NULL, 0, 1));
    // The 1449-byte body limit holds for the 0x0401 send as well.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER,
              conmon_ipc_send_message_to_ddm_init(m, sizeof(m), 0x1503, 1, 2, 1, NULL, body.data(), 1449, 1));
    // A 20-byte output buffer can't hold a connect request, so the encoder reports truncation
    // instead of writing past it.
    EXPECT_EQ(AUD_ERR_TRUNCATED, conmon_ipc_connect_init(m, 20, 0x1503, 1, "app", 0));
}

// ---- Round trips at every version ----

conmon_connect_data sample_connect_data()
{
    // Zeroing first makes each unset field and each string tail zero, so decoded structs can be
    // compared field by field.
    conmon_connect_data d;
    memset(&d, 0, sizeof(d));
    d.server_flags = 1;
    d.server_version = {4, 2, 7};
    d.server_build = 99;
    strcpy(d.device_name, "lumi-dev");
    strcpy(d.dns_domain_name, "local.");
    // The eight device-id bytes and the process id are checked as a whole with the instance-id
    // equality function after decoding.
    memcpy(d.instance_id.device_id, "\x00\x1d\xc1\x01\x02\x03\x04\x05", 8);
    d.instance_id.process_id = 0x0102;
    d.networks.count = 2;
    // The two networks differ in index, interface word, last MAC byte and address, so swapped or
    // duplicated records would be caught.
    for (int i = 0; i < 2; i++) {
        conmon_network &n = d.networks.networks[i];
        n.interface_index = 3 + i;
        n.interface_word = 0xAB00 + i;
        n.link_up = 1;
        memcpy(n.mac, "\x02\x00\x00\x00\x00\x01", 6);
        n.mac[5] = (uint8_t)(i + 1);
        n.link_speed = 1000;
        // Address fields are stored in network byte order and compared as stored.
        n.address = htonl(0x0A000001 + i);
        n.netmask = htonl(0xFFFFFF00);
        n.gateway = htonl(0x0A0000FE);
        n.dns_server = htonl(0x08080808);
    }
    return d;
}

// Encodes, validates and decodes a connect response at each version. Fields that a layout lacks
// come back as zero, which the version checks below spell out.
TEST(ConmonIpcRoundTrip, ConnectResponseEveryVersion)
{
    for (uint16_t version : k_versions) {
        conmon_connect_data in = sample_connect_data();
        uint8_t m[CONMON_IPC_BUFFER_SIZE];
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_connect_response_init(m, sizeof(m), version, 5, &in));
        size_t size = conmon_ipc_get_size(m);
        ASSERT_EQ(0, conmon_ipc_validate(m, size)) << version;
        conmon_connect_data out;
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_connect_response_read_record(m, size, &out));
        EXPECT_STREQ("lumi-dev", out.device_name);
        EXPECT_TRUE(conmon_instance_id_equals(&in.instance_id, &out.instance_id));
        ASSERT_EQ(2, out.networks.count);
        for (int i = 0; i < 2; i++) {
            const conmon_network &a = in.networks.networks[i];
            const conmon_network &b = out.networks.networks[i];
            EXPECT_EQ(a.interface_index, b.interface_index);
            EXPECT_EQ(a.address, b.address);
            EXPECT_EQ(a.netmask, b.netmask);
            EXPECT_EQ(0, memcmp(a.mac, b.mac, 6));
            EXPECT_EQ(a.link_speed, b.link_speed);
            EXPECT_EQ(a.link_up, b.link_up);
            // Gateway and interface word survive only from 0x1200 on, so older layouts give 0.
            bool short_records = version >= 0x1200;
            EXPECT_EQ(short_records ? a.gateway : 0u, b.gateway) << version;
            EXPECT_EQ(short_records ? a.interface_word : 0u, b.interface_word);
        }
        // Server build and version survive from 0x1400 on, and server flags and DNS domain from
        // 0x1200 on.
        bool new_connect = version >= 0x1400;
        EXPECT_EQ(version >= 0x1200 ? 1 : 0, out.server_flags);
        EXPECT_STREQ(version >= 0x1200 ? "local." : "", out.dns_domain_name);
        EXPECT_EQ(new_connect ? 99u : 0u, out.server_build);
        EXPECT_EQ(new_connect ? 4 : 0, out.server_version.major);
    }
}

// Round-trips connect, register and subscribe requests at each version, then checks the response
// built from a register request.
TEST(ConmonIpcRoundTrip, RequestsEveryVersion)
{
    for (uint16_t version : k_versions) {
        uint8_t m[CONMON_IPC_BUFFER_SIZE];
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_connect_init(m, sizeof(m), version, 1, "client", 10));
        ASSERT_EQ(0, conmon_ipc_validate(m, conmon_ipc_get_size(m)));
        char name[CONMON_DEVICE_NAME_SIZE];
        uint16_t keepalive = 99;
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_connect_get(m, conmon_ipc_get_size(m), name, &keepalive));
        EXPECT_STREQ("client", name);
        // The keepalive starts at 99, so a 0 read back for older layouts shows the getter wrote it
        // rather than leaving it alone.
        EXPECT_EQ(version >= 0x1400 ? 10 : 0, keepalive);

        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_register_init(m, sizeof(m), version, 2, 1, 1, 1, 5000));
        ASSERT_EQ(0, conmon_ipc_validate(m, conmon_ipc_get_size(m)));
        uint16_t type, direction, port;
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_register_get(m, conmon_ipc_get_size(m), &type, &direction, &port));
        EXPECT_EQ(1, type);
        EXPECT_EQ(1, direction);
        // The register port exists only from 0x1100 on.
        EXPECT_EQ(version >= 0x1100 ? 5000 : 0, port);
        uint8_t response[64];
        // The response copies the request's size and seqnum 2 and sets status 1 (Response). The
        // 64-byte buffer is large enough for a register message.
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_response_init(response, sizeof(response), m, conmon_ipc_get_size(m)));
        EXPECT_EQ(conmon_ipc_get_size(m), conmon_ipc_get_size(response));
        EXPECT_EQ(1, conmon_ipc_get_status(response));
        EXPECT_EQ(2, conmon_ipc_get_seqnum(response));

        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_subscribe_init(m, sizeof(m), version, 3, 2, "peer", 77));
        ASSERT_EQ(0, conmon_ipc_validate(m, conmon_ipc_get_size(m)));
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_subscribe_get(m, conmon_ipc_get_size(m), &type, name, &port));
        EXPECT_EQ(2, type);
        EXPECT_STREQ("peer", name);
        EXPECT_EQ(version >= 0x1100 ? 77 : 0, port);
    }
}

// Round-trips a networks event and a subscriptions event at each version, then checks subscription
// response sizes.
TEST(ConmonIpcRoundTrip, NetworksAndSubscriptionsEveryVersion)
{
    for (uint16_t version : k_versions) {
        conmon_connect_data d = sample_connect_data();
        uint8_t m[CONMON_IPC_BUFFER_SIZE];
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_networks_changed_init(m, sizeof(m), version, &d.networks));
        ASSERT_EQ(0, conmon_ipc_validate(m, conmon_ipc_get_size(m))) << version;
        conmon_networks networks;
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_networks_read(m, conmon_ipc_get_size(m), &networks));
        EXPECT_EQ(2, networks.count);
        EXPECT_EQ(d.networks.networks[1].address, networks.networks[1].address);

        conmon_subscription rec;
        memset(&rec, 0, sizeof(rec));
        // All six low flag bits are set, so the versions where one of them is lost can be seen in
        // the flags read back.
        rec.flags = 0x3F;
        rec.channel_type = 1;
        strcpy(rec.device_name, "peer");
        rec.channel_number = 4;
        rec.instance_id = d.instance_id;
        rec.state = 0x011;
        rec.connection_mask = 3;
        rec.connections = 1;
        rec.addresses.count = 1;
        rec.addresses.valid_mask = 1;
        rec.addresses.addresses[0].address = htonl(0x0A000009);
        rec.addresses.addresses[0].port = 8700;
        // Init reserves room for the two records announced, and encode fills them by index. Index
        // 2 is past the count and gets AUD_ERR_RANGE.
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_subscriptions_init(m, sizeof(m), version, 1, 2));
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_subscription_record_encode(m, conmon_ipc_get_size(m), 0, &rec));
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_subscription_record_encode(m, conmon_ipc_get_size(m), 1, &rec));
        EXPECT_EQ(AUD_ERR_RANGE, conmon_ipc_subscription_record_encode(m, conmon_ipc_get_size(m), 2, &rec));
        size_t size = conmon_ipc_get_size(m);
        ASSERT_EQ(0, conmon_ipc_validate(m, size));
        // Direction starts at 9 and count at 0, so the header getter must overwrite both.
        uint16_t direction = 9, count = 0;
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_subscriptions_get_header(m, size, &direction, &count));
        EXPECT_EQ(1, direction);
        EXPECT_EQ(2, count);
        conmon_subscription out;
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_subscriptions_get_record(m, size, 1, &out));
        // On read, an index past the count is a parameter error rather than a range error.
        EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, conmon_ipc_subscriptions_get_record(m, size, 2, &out));
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_subscriptions_get_record(m, size, 0, &out));
        EXPECT_STREQ("peer", out.device_name);
        EXPECT_EQ(1, out.channel_type);
        EXPECT_EQ(0x011, out.state);
        EXPECT_TRUE(out.flags & CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID);
        // Before 0x1100 the channel number, the address port and flag 0x10 are lost, so 0x3F reads
        // back as 0x2F. The connection mask exists only from 0x1300 on.
        bool ports = version >= 0x1100;
        EXPECT_EQ(ports ? 4 : 0, out.channel_number);
        EXPECT_EQ(ports ? 0x3Fu : 0x2Fu, out.flags);
        EXPECT_EQ(version >= 0x1300 ? 3 : 0, out.connection_mask);
        EXPECT_EQ(ports ? 8700 : 0, out.addresses.addresses[0].port);

        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_subscription_response_init(m, sizeof(m), version, 12, 1, &rec));
        // One record gives 88 = 10 + 2 + 2 + 2 + 72 in the current layout, and 60 = 10 + 2 + 48 in
        // the old one.
        EXPECT_EQ(ports ? 88 : 60, conmon_ipc_get_size(m));
        EXPECT_EQ(0, conmon_ipc_validate(m, conmon_ipc_get_size(m)));
    }
}

// Round-trips a named channel message and legacy metering address records at 0x1503.
TEST(ConmonIpcRoundTrip, ChannelMessagesAndLegacyAddresses)
{
    uint8_t m[CONMON_IPC_BUFFER_SIZE];
    conmon_message_head head;
    memset(&head, 0, sizeof(head));
    conmon_message_head_set_class(&head, 0x77);
    // Total size 28 is the 24-byte head plus the 4 body bytes passed to the encoder.
    conmon_message_head_set_total_size(&head, 24 + 4);
    const uint8_t body[4] = {1, 2, 3, 4};
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_named_channel_message_init(m, sizeof(m), 0x1503, 2, 1, "sender", &head, body, 4));
    ASSERT_EQ(0, conmon_ipc_validate(m, conmon_ipc_get_size(m)));
    conmon_ipc_channel_message cm;
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_channel_message_read(m, conmon_ipc_get_size(m), &cm));
    EXPECT_EQ(2, cm.channel_type);
    EXPECT_EQ(1, cm.direction);
    EXPECT_STREQ("sender", cm.sender_name);
    EXPECT_EQ(4, cm.body_size);
    EXPECT_EQ(0, memcmp(body, cm.body, 4));

    conmon_ipc_legacy_metering_record records[2];
    memset(records, 0, sizeof(records));
    records[0].instance_id.process_id = 7;
    records[0].addresses.count = 2;
    records[0].addresses.addresses[0] = {htonl(0x0A000001), 100, 0};
    records[0].addresses.addresses[1] = {htonl(0x0B000001), 200, 0};
    records[1].addresses.count = 1;
    records[1].addresses.addresses[0] = {htonl(0x0C000001), 300, 0};
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_legacy_metering_addresses_init(m, sizeof(m), 0x1503, 0, records, 2));
    size_t size = conmon_ipc_get_size(m);
    // 76 = 10 header + 10 bytes of words + 2 records of 16 + 3 addresses of 8.
    ASSERT_EQ(20u + 32u + 24u, size);
    ASSERT_EQ(0, conmon_ipc_validate(m, size));
    conmon_instance_id id;
    conmon_address_list list;
    // Records can be read in any order by index. Record 0's valid mask is 3 because it has two
    // addresses, and index 2 is past the two records.
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_legacy_metering_addresses_get_record(m, size, 1, &id, &list));
    EXPECT_EQ(1, list.count);
    EXPECT_EQ(300, list.addresses[0].port);
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_legacy_metering_addresses_get_record(m, size, 0, &id, &list));
    EXPECT_EQ(7, id.process_id);
    EXPECT_EQ(3, list.valid_mask);
    EXPECT_EQ(200, list.addresses[1].port);
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, conmon_ipc_legacy_metering_addresses_get_record(m, size, 2, &id, &list));
}

// ---- Bounds kept against forged lengths and counts ----

TEST(ConmonIpcBounds, NetworksKeepTwoAndCheckRecords)
{
    // Four records announced and present: only two are kept.
    std::vector<uint8_t> m = Bytes().header(0x1503, 0, 0x0500, 2).h16(4).h16(36).h16(16).zeros(4 * 36).ipc();
    // Four records are announced and present, so validation passes, but the reader keeps only the
    // first two.
    ASSERT_EQ(0, validate(m));
    conmon_networks networks;
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_networks_read(m.data(), m.size(), &networks));
    EXPECT_EQ(2, networks.count);
    // Records announced shorter than known are counted but left empty.
    m = Bytes().header(0x1200, 0, 0x0500, 2).h16(2).h16(20).h16(16).h32(9).zeros(68).ipc();
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_networks_read(m.data(), m.size(), &networks));
    EXPECT_EQ(2, networks.count);
    EXPECT_EQ(0u, networks.networks[0].interface_index);
    // A records offset past the end is refused, whatever validation said.
    m = Bytes().header(0x1503, 0, 0x0500, 2).h16(1).h16(36).h16(40).zeros(36).ipc();
    EXPECT_EQ(AUD_ERR_INVALIDDATA, conmon_ipc_networks_read(m.data(), m.size(), &networks));
    // The same in a Connect response, whose sizes validation accepts.
    m = Bytes().header(0x1503, 1, 0x0100, 1).zeros(300).h16(1).h16(36).h16(0xFFF0).zeros(8).ipc();
    conmon_connect_data data;
    EXPECT_EQ(AUD_ERR_INVALIDDATA, conmon_ipc_connect_response_read_record(m.data(), m.size(), &data));
}

// Legacy metering: an address offset past the message, an address count larger than what is kept,
// and a record index past the message are each handled without reading out of bounds.
TEST(ConmonIpcBounds, LegacyMeteringRecordsAndAddresses)
{
    // One record whose address offset points past the message.
    std::vector<uint8_t> m = Bytes().header(0x1503, 0, 0x0520, 2).h16(1).h16(0).h16(1).h16(0).h16(0)
                                 .zeros(8).h16(0).h16(1).h16(0x4000).h16(0).ipc();
    ASSERT_EQ(0, validate(m));
    conmon_instance_id id;
    conmon_address_list list;
    // The record's address offset 0x4000 is far past the end, so the reader returns invalid data.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, conmon_ipc_legacy_metering_addresses_get_record(m.data(), m.size(), 0, &id, &list));
    // An address count of 5 is cut to the two entries that exist.
    m = Bytes().header(0x1503, 0, 0x0520, 2).h16(1).h16(0).h16(1).h16(5).h16(0)
            .zeros(8).h16(0).h16(5).h16(36).h16(0).zeros(5 * 8).ipc();
    ASSERT_EQ(0, validate(m));
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_legacy_metering_addresses_get_record(m.data(), m.size(), 0, &id, &list));
    EXPECT_EQ(2, list.count);
    EXPECT_EQ(3, list.valid_mask);
    // More records announced than the message holds.
    m = Bytes().header(0x1503, 0, 0x0520, 2).h16(1).h16(0).h16(3).h16(0).h16(0).zeros(16).ipc();
    EXPECT_EQ(AUD_ERR_INVALIDDATA, conmon_ipc_legacy_metering_addresses_get_record(m.data(), m.size(), 2, &id, &list));
}

// A subscription record announces 7 addresses with mask 0xFF and has a name that fills its whole
// 32-byte field.
TEST(ConmonIpcBounds, SubscriptionRecordsClampAndTerminate)
{
    // Address count 7 and mask 0xFF: only the two entries that exist.
    std::vector<uint8_t> m = Bytes().header(0x1503, 0, 0x0521, 2).h16(1).h16(1).zeros(2)
                                 .h16(3).h16(2).text(std::string(32, 'N'), 32).zeros(8).h16(0).h16(0x12).h16(0)
                                 .u8(0).u8(0).h16(7).h16(0xFF).zeros(16).ipc();
    ASSERT_EQ(0, validate(m));
    conmon_subscription out;
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_subscriptions_get_record(m.data(), m.size(), 0, &out));
    // The decoded list has count 2 and mask 3, not the announced 7 and 0xFF, and the 32-byte name
    // comes out as 31 characters plus a terminator.
    EXPECT_EQ(2, out.addresses.count);
    EXPECT_EQ(3, out.addresses.valid_mask);
    EXPECT_EQ(31u, strlen(out.device_name));
    // A count larger than the message: the record past the end is refused.
    m = Bytes().header(0x1503, 0, 0x0521, 2).h16(2).h16(1).zeros(2).zeros(72).ipc();
    EXPECT_EQ(AUD_ERR_INVALIDDATA, conmon_ipc_subscriptions_get_record(m.data(), m.size(), 1, &out));
}

// Each row is a channel message with one field pushed out of range. The reader must reject it or
// accept it as the row says.
TEST(ConmonIpcBounds, ChannelMessageReaderChecksTypeDirectionAndHead)
{
    const struct {
        const char *name;
        std::vector<uint8_t> message;
        aud_error expected;
    } rows[] = {
        {"good", Bytes().header(0x1503, 0, 0x0510, 2).h16(8).h16(1).u8(0).u8(3).head(1, 24).ipc(), AUD_SUCCESS},
        {"type 9", Bytes().header(0x1503, 0, 0x0510, 2).h16(9).h16(1).h16(0).head(1, 24).ipc(), AUD_ERR_INVALIDDATA},
        {"type 0xFFFF", Bytes().header(0x1503, 0, 0x0511, 2).h16(0xFFFF).h16(0).h16(0).text("s", 32).head(1, 24).ipc(),
         AUD_ERR_INVALIDDATA},
        {"direction 5", Bytes().header(0x1503, 0, 0x0510, 2).h16(1).h16(5).h16(0).head(1, 24).ipc(), AUD_ERR_INVALIDDATA},
        {"head size 0", Bytes().header(0x1503, 0, 0x0510, 2).h16(1).h16(0).h16(0).head(1, 0).ipc(), AUD_ERR_INVALIDDATA},
        {"head past end", Bytes().header(0x1503, 0, 0x0510, 2).h16(1).h16(0).h16(0).head(1, 200).ipc(), AUD_ERR_INVALIDDATA},
        {"sender fills its field", Bytes().header(0x1503, 0, 0x0511, 2).h16(1).h16(0).h16(0)
                                       .text(std::string(32, 's'), 32).head(1, 24).ipc(), AUD_SUCCESS},
        {"wrong opcode", Bytes().header(0x1503, 0, 0x0500, 2).zeros(30).head(1, 24).ipc(), AUD_ERR_INVALIDDATA},
    };
    // A fresh output struct per row, so one row's result can't carry over into the next.
    for (const auto &row : rows) {
        conmon_ipc_channel_message cm;
        EXPECT_EQ(row.expected, conmon_ipc_channel_message_read(row.message.data(), row.message.size(), &cm)) << row.name;
    }
    // The good row's u8(0).u8(3) word decodes to origin 3. Its head total of 24 leaves a body size
    // of 0.
    std::vector<uint8_t> good = rows[0].message;
    conmon_ipc_channel_message cm;
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_channel_message_read(good.data(), good.size(), &cm));
    EXPECT_EQ(3, cm.origin);
    EXPECT_EQ(0, cm.body_size);
}

// Fills wire name fields with no terminating zero and checks that the readers still return
// terminated strings.
TEST(ConmonIpcBounds, NamesFromTheWireAreTerminated)
{
    // A 32-byte device-name field filled with 'D' reads back as 31 characters.
    std::vector<uint8_t> m = Bytes().header(0x1503, 0, 0x0501, 2).text(std::string(32, 'D'), 32).ipc();
    char name[CONMON_DEVICE_NAME_SIZE];
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_device_name_read(m.data(), m.size(), name));
    EXPECT_EQ(std::string(31, 'D'), name);
    conmon_connect_data d = sample_connect_data();
    uint8_t buffer[CONMON_IPC_BUFFER_SIZE];
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_connect_response_init(buffer, sizeof(buffer), 0x1503, 1, &d));
    // In this encoded connect response, offset 12 starts the 32-byte device name and offset 44 the
    // 256-byte DNS domain field. Both are overwritten with fill and no terminator.
    memset(buffer + 12, 'X', 32);
    memset(buffer + 44, 'Y', 256);
    conmon_connect_data out;
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_connect_response_read_record(buffer, conmon_ipc_get_size(buffer), &out));
    // The readers keep one byte of each field for the terminator, giving 31 and 255 characters.
    EXPECT_EQ(std::string(31, 'X'), out.device_name);
    EXPECT_EQ(std::string(255, 'Y'), out.dns_domain_name);
}

// ---- Head accessors ----

TEST(ConmonMessageHead, AccessorsReadBigEndian)
{
    // A 24-byte head in big-endian order: class, total size 30, seqnum, source process id, eight
    // instance device-id bytes, eight vendor bytes.
    std::vector<uint8_t> bytes = Bytes().be16(0x0102).be16(30).be16(0xBEEF).be16(0x0A0B)
                                     .raw("\x11\x22\x33\x44\x55\x66\x77\x88", 8).text("Lumivane", 8).get();
    // Read at an odd address to show nothing is read in place.
    std::vector<uint8_t> shifted(1, 0);
    shifted.insert(shifted.end(), bytes.begin(), bytes.end());
    // The head starts at an odd address. The accessors must read the bytes one by one, since a
    // direct load from there could be misaligned.
    const conmon_message_head *head = (const conmon_message_head *)(shifted.data() + 1);
    EXPECT_EQ(0x0102, conmon_message_head_get_class(head));
    // Body size is total size minus the 24-byte head, so 30 - 24 = 6.
    EXPECT_EQ(6, conmon_message_head_get_body_size(head));
    EXPECT_EQ(0xBEEF, conmon_message_head_get_seqnum(head));
    EXPECT_EQ(0x0A0B, conmon_message_head_get_source_process_id(head));
    // The eight vendor bytes in the head match the vendor id constant.
    EXPECT_EQ(0, memcmp(CONMON_VENDOR_ID_LUMIVANE, conmon_message_head_get_vendor_id(head), 8));
    conmon_instance_id id;
    // The instance id is built from the head's device-id bytes and its source process id.
    conmon_message_head_get_instance_id(head, &id);
    EXPECT_EQ(0x0A0B, id.process_id);
    EXPECT_EQ(0x11, id.device_id[0]);
    // A total size below the head never yields a wrapped body size.
    conmon_message_head small;
    memset(&small, 0, sizeof(small));
    // A total of 10 is below 24, and the body size comes back as 0 rather than a wrapped unsigned
    // value.
    conmon_message_head_set_total_size(&small, 10);
    EXPECT_EQ(0, conmon_message_head_get_body_size(&small));
}

// ---- Text ----

TEST(ConmonIpcText, IdsAndAddressLists)
{
    // A null id prints as "[null]".
    char text[64];
    EXPECT_STREQ("[null]", conmon_instance_id_to_string(NULL, text, sizeof(text)));
    conmon_instance_id id = {{0, 0x1d, 0xc1, 0xff, 0xfe, 1, 2, 3}, 0x2a};
    // The instance id prints as 16 lowercase hex digits for the device, a slash, and 4 hex digits
    // for the process id (0x2a gives 002a).
    EXPECT_STREQ("001dc1fffe010203/002a", conmon_instance_id_to_string(&id, text, sizeof(text)));
    EXPECT_STREQ("001dc1fffe010203", conmon_device_id_to_text(id.device_id, text, sizeof(text)));
    // Device-id-to-text returns null for a null id instead of writing a placeholder.
    EXPECT_EQ(nullptr, conmon_device_id_to_text(NULL, text, sizeof(text)));
    conmon_address_list list;
    memset(&list, 0, sizeof(list));
    // An empty list prints as "[]". Entries print as dotted address:port, joined by commas inside
    // brackets.
    EXPECT_STREQ("[]", conmon_address_list_to_string(&list, text, sizeof(text)));
    list.count = 2;
    list.valid_mask = 3;
    list.addresses[0] = {htonl(0x0A000001), 80, 0};
    list.addresses[1] = {htonl(0xC0A80001), 8080, 0};
    EXPECT_STREQ("[10.0.0.1:80,192.168.0.1:8080]", conmon_address_list_to_string(&list, text, sizeof(text)));
    uint8_t device_id[8];
    // Parsing skips leading spaces and an optional "0x" and accepts mixed case. 14 digits are too
    // few, and the hex form refuses 18 digits when exactly 16 are needed.
    EXPECT_NE(nullptr, conmon_device_id_from_string("  0x001DC1fffe010203", device_id));
    EXPECT_EQ(0, memcmp(id.device_id, device_id, 8));
    EXPECT_EQ(nullptr, conmon_device_id_from_string("001dc1fffe0102", device_id));
    EXPECT_EQ(nullptr, conmon_device_id_from_hex("001dc1fffe01020304", 18, device_id));
    conmon_address_list other = list;
    // Compare returns 0 only when entries and valid mask all match. Changing one port or the mask
    // makes it non-zero.
    EXPECT_EQ(0, conmon_address_list_compare(&list, &other));
    other.addresses[1].port = 8081;
    EXPECT_NE(0, conmon_address_list_compare(&list, &other));
    other = list;
    other.valid_mask = 1;
    EXPECT_NE(0, conmon_address_list_compare(&list, &other));
}

} // namespace

// ---- Dumps ----

namespace {

// Collects everything written to an aud_log into a string, so dump output can be compared as text.
class DumpLog {
public:
    DumpLog()
    {
        log_ = aud_log_new();
        // The lambda captures nothing, so it can serve as the library's plain function-pointer
        // callback. It finds its string through the log's callback context.
        aud_log_set_callback(log_, [](aud_log *log, const char *, unsigned int, const char *text, size_t length) {
            ((std::string *)aud_log_get_callback_context(log))->append(text, length);
        });
        // The context points at this object's own text_, so the captured text lives as long as the
        // DumpLog.
        aud_log_set_callback_context(log_, &text_);
        // Debug level on the callback sink, so dumps logged at AUD_LOG_DEBUG reach the string.
        aud_log_set_level(log_, AUD_LOG_SINK_CALLBACK, AUD_LOG_DEBUG);
    }
    // Frees the log created in the constructor.
    ~DumpLog() { aud_log_free(log_); }
    aud_log *log() { return log_; }
    const std::string &text() const { return text_; }

private:
    aud_log *log_;
    std::string text_;
};

// Checks exact dump text for a subscriptions event, then looks for key lines in a head dump and a
// register dump.
TEST(ConmonIpcDump, HeaderAndBodyLines)
{
    uint8_t m[CONMON_IPC_BUFFER_SIZE];
    conmon_subscription rec;
    memset(&rec, 0, sizeof(rec));
    rec.channel_type = 1;
    strcpy(rec.device_name, "peer");
    rec.channel_number = 2;
    rec.state = 0x011;
    rec.flags = CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID;
    rec.connection_mask = 3;
    rec.connections = 1;
    // One record at 0x1503 gives size 0x58 = 88, which is the first line of the expected dump
    // after the version.
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_subscriptions_init(m, sizeof(m), 0x1503, 1, 1));
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_subscription_record_encode(m, conmon_ipc_get_size(m), 0, &rec));
    DumpLog log;
    // The "> " prefix starts every output line, and record lines get two more spaces.
    conmon_ipc_dump(log.log(), AUD_LOG_DEBUG, "> ", m, conmon_ipc_get_size(m));
    EXPECT_EQ("> vers  =0x1503\n"
              "> size  =0x0058\n"
              "> seqnum=0x0000\n"
              "> opcode=0x0521 (Subscriptions Changed)\n"
              "> status=0x0002 (Event)\n"
              "> direction=rx num_subscriptions=1:\n"
              ">   'metering@peer/2': status=unicast instance_id=0000000000000000/0000 addresses=[N/A] "
              "connections=1/3\n",
              log.text());

    // A separate log per dump, so each search sees only that dump's text.
    DumpLog head_log;
    conmon_message_head head;
    memset(&head, 0, sizeof(head));
    // The head dump prints the total size in decimal.
    conmon_message_head_set_total_size(&head, 30);
    conmon_message_head_set_vendor_id(&head, CONMON_VENDOR_ID_LUMIVANE);
    conmon_message_head_dump(head_log.log(), AUD_LOG_DEBUG, "", &head);
    EXPECT_NE(std::string::npos, head_log.text().find("size  =30\n"));
    // The vendor id prints as its eight bytes in hex, sixteen digits with no separators.
    EXPECT_NE(std::string::npos, head_log.text().find("vendor=4c756d6976616e65\n"));

    DumpLog register_log;
    // Register with type 1 and direction 0 prints as tx-metering followed by the port.
    conmon_ipc_register_init(m, sizeof(m), 0x1503, 1, 1, 1, 0, 4000);
    conmon_ipc_dump(register_log.log(), AUD_LOG_DEBUG, "", m, conmon_ipc_get_size(m));
    EXPECT_NE(std::string::npos, register_log.text().find("tx-metering/4000\n"));
}

} // namespace
