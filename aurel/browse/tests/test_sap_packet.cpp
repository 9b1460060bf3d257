// SAP packet header: the checks a packet must pass (each refusal printing
// the sanity line), where the SDP text lies, the key text of a hash, and a
// whole packet parsed with its SDP.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "sap_packet.h"
#include "sap_test_packets.h"

namespace {

using sap_test::Packet;

// Checks parse_sap_header and sap_packet_parse against packets built by the sap_test helpers. Each
// refusal case starts from a valid announcement, applies its change and optional cut, and must get
// AUD_ERR_INVALIDDATA with exactly one sanity line on stdout. The other tests parse accepted
// packets. They cover where the SDP text starts with and without authentication data, and how the
// two hash bytes become key text. A last test parses a whole packet and tells header failures from
// SDP failures by their codes.
struct HeaderCase {
    const char *name;
    std::function<void(Packet &)> change;
    // Cut the packet to this many bytes (0: keep it whole).
    size_t cut;
};

// Lets gtest print a case by its name in test names and failure messages, since the std::function
// member has no useful printed form.
void PrintTo(const HeaderCase &c, std::ostream *out)
{
    *out << c.name;
}

class SapHeaderRefusalTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(SapHeaderRefusalTest, PrintsTheSanityLineAndRefuses)
{
    const HeaderCase &c = GetParam();
    // The arguments are the hash, origin session id and version, as the whole-packet test below
    // reads them back. The hash 0x1234 is non-zero, so only the case's own change makes the packet
    // invalid.
    Packet packet = sap_test::announce(0x1234, 1, 1);
    c.change(packet);
    std::vector<uint8_t> bytes = packet.bytes();
    if (c.cut) {
        bytes.resize(c.cut);
    }
    sap_header header;
    const char *sdp = NULL;
    size_t sdp_length = 0;
    // Capture starts right before the call, so the exact match shows the parser printed the sanity
    // line once and nothing else.
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse_sap_header(bytes.data(), bytes.size(), &header, &sdp, &sdp_length), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "parse_sap_header : sanity check error\n");
}

// Each change breaks one check. The cases replace the flags byte, set the encryption or
// compression bit, zero the hash or source, or give a wrong or unterminated payload type. Others
// leave no SDP byte, keep only 8 bytes, or declare 255 authentication words in a packet cut to 60
// bytes.
const HeaderCase k_refusals[] = {
    {"VersionTwo", [](Packet &p) { p.flags = 0x40; }, 0},
    {"VersionZero", [](Packet &p) { p.flags = 0x00; }, 0},
    {"Encrypted", [](Packet &p) { p.flags |= 0x02; }, 0},
    {"Compressed", [](Packet &p) { p.flags |= 0x01; }, 0},
    {"HashZero", [](Packet &p) { p.hash[0] = p.hash[1] = 0; }, 0},
    {"SourceZero", [](Packet &p) { memset(p.source, 0, sizeof p.source); }, 0},
    {"OtherPayloadType", [](Packet &p) { p.payload_type = std::string("application/sdq") + '\0'; }, 0},
    {"PayloadTypeWithoutItsNul", [](Packet &p) { p.payload_type = "application/sdp"; }, 0},
    {"NoSdpByte", [](Packet &p) { p.sdp.clear(); }, 0},
    {"EightBytes", [](Packet &) {}, 8},
    {"AuthenticationRunsPastTheEnd", [](Packet &p) { p.auth_words = 255; }, 60},
};

INSTANTIATE_TEST_SUITE_P(Header, SapHeaderRefusalTest, ::testing::ValuesIn(k_refusals),
                         [](const ::testing::TestParamInfo<HeaderCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(SapHeaderTest, AcceptedPacketLeadsToItsSdpText)
{
    // With 2 authentication words the SDP start must move past them; 0 checks the plain layout.
    for (uint8_t auth_words : {0, 2}) {
        SCOPED_TRACE(testing::Message() << "auth words " << (int)auth_words);
        Packet packet = sap_test::deletion(0x1234, 1, 1);
        packet.auth_words = auth_words;
        // The address type bit is not looked at.
        packet.flags |= 0x10;
        std::vector<uint8_t> bytes = packet.bytes();
        sap_header header;
        const char *sdp = NULL;
        size_t sdp_length = 0;
        ASSERT_EQ(parse_sap_header(bytes.data(), bytes.size(), &header, &sdp, &sdp_length), AUD_SUCCESS);
        EXPECT_EQ(header.deletion, 1);
        EXPECT_EQ(header.hash, 0x1234);
        const uint8_t source[] = {192, 0, 2, 10};
        EXPECT_EQ(memcmp(&header.source, source, sizeof source), 0);
        // The SDP text is compared using its returned length, not as a nul-terminated string.
        EXPECT_EQ(std::string(sdp, sdp_length), packet.sdp);
    }
}

TEST(SapHeaderTest, KeyTextReadsTheHashWithTheFirstWireByteLow)
{
    struct Case {
        uint8_t wire[2];
        const char *key;
    };
    // The first wire byte is the low byte, so 34 12 gives 0x1234 and the key "1234". The text has
    // no leading zeros, so 01 00 gives "1" and 00 ab gives "ab00".
    const Case cases[] = {{{0x34, 0x12}, "1234"}, {{0x01, 0x00}, "1"}, {{0x00, 0xab}, "ab00"}, {{0xff, 0xff}, "ffff"}};
    for (const Case &c : cases) {
        Packet packet = sap_test::announce(1, 1, 1);
        memcpy(packet.hash, c.wire, 2);
        std::vector<uint8_t> bytes = packet.bytes();
        sap_header header;
        const char *sdp = NULL;
        size_t sdp_length = 0;
        ASSERT_EQ(parse_sap_header(bytes.data(), bytes.size(), &header, &sdp, &sdp_length), AUD_SUCCESS);
        char key[SAP_KEY_TEXT_SIZE];
        sap_key_text(header.hash, key);
        EXPECT_STREQ(key, c.key);
    }
}

TEST(SapPacketTest, ParsesHeaderAndSdpOrSaysWhichFailed)
{
    Packet packet = sap_test::announce(0x0102, 77, 3);
    std::vector<uint8_t> bytes = packet.bytes();
    sap_packet parsed;
    ASSERT_EQ(sap_packet_parse(bytes.data(), bytes.size(), &parsed), AUD_SUCCESS);
    EXPECT_EQ(parsed.header.hash, 0x0102);
    EXPECT_EQ(parsed.session.origin_session_id, 77u);
    EXPECT_EQ(parsed.session.origin_session_version, 3u);
    EXPECT_EQ(parsed.session.media[0].port, 5004);
    // The caller's bytes stay as they were.
    EXPECT_EQ(bytes, packet.bytes());

    // A header that passes with an SDP version the parser does not support gives
    // AUD_ERR_NOTSUPPORTED. A packet cut to 8 bytes fails the header with AUD_ERR_INVALIDDATA, so
    // the code tells which part failed.
    packet.sdp = "v=1\r\n";
    bytes = packet.bytes();
    EXPECT_EQ(sap_packet_parse(bytes.data(), bytes.size(), &parsed), AUD_ERR_NOTSUPPORTED);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sap_packet_parse(bytes.data(), 8, &parsed), AUD_ERR_INVALIDDATA);
    // The sanity line printed by the header failure is captured and thrown away to keep the test
    // output quiet.
    testing::internal::GetCapturedStdout();
}

}  // namespace
