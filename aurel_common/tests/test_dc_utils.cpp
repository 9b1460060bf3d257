/*
 * Tests for the identifier, name, flag-set and id-set helpers. Each test builds inputs through
 * small helpers, calls one function and checks both its return value and the bytes it left in the
 * caller's buffer. Ids are compared as byte vectors so gtest prints the differing bytes. The
 * default-device-name tests run the function in a forked child that has its own UTS namespace and
 * host name; the child sends its result back over a pipe as one text line, which the parent
 * parses. A fixture skips those tests where namespaces cannot be used.
 */
#include "dc_utils.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

// Builds an id from up to 8 leading bytes. The loop does not check the count, so callers pass at
// most 8.
aurel_id64 id64(std::vector<uint8_t> bytes)
{
    // Starting from the zero id leaves every byte not listed at zero, which is what the text forms
    // treat as trailing padding.
    aurel_id64 id = k_aurel_id64_zero;
    for (size_t i = 0; i < bytes.size(); i++) {
        id.data[i] = bytes[i];
    }
    return id;
}

// All 8 bytes as a vector, so EXPECT_EQ can compare ids and print them when they differ.
std::vector<uint8_t> bytesOf(const aurel_id64 &id)
{
    return std::vector<uint8_t>(id.data, id.data + sizeof id.data);
}

// ---------------------------------------------------------------------------
// Domain ids
// ---------------------------------------------------------------------------

TEST(DomainId, TextFormRoundTrips)
{
    aurel_domain_id id;
    for (size_t i = 0; i < sizeof id.data; i++) {
        // Byte i is 0x10 * i + 0x0A: 0x0A, 0x1A, ... 0x9A, then 0xAA for i = 10, up to 0xFA for i
        // = 15. Each byte's hex pair therefore ends in 'a', and the upper half shows where the
        // dashes fall.
        id.data[i] = (uint8_t)(0x10 * i + 0x0A);
    }
    char text[DC_DOMAIN_ID_STRING_SIZE];
    ASSERT_EQ(AUD_SUCCESS, dc_domain_id_to_string(&id, text));
    EXPECT_STREQ("0a1a2a3a-4a5a-6a7a-8a9a-aabacadaeafa", text);

    aurel_domain_id back;
    // The parser accepts mixed-case hex and must give back the same 16 bytes.
    ASSERT_EQ(AUD_SUCCESS, dc_domain_id_from_string("0A1A2A3A-4a5a-6a7a-8a9a-AABACADAEAFA", &back));
    EXPECT_EQ(0, dc_domain_id_compare(&id, &back));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dc_domain_id_to_string(nullptr, text));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dc_domain_id_from_string(nullptr, &back));
}

TEST(DomainId, RefusesMalformedText)
{
    // Each text differs from a valid id in exactly one way: a dash moved, one character too few or
    // too many, a non-hex digit, a wrong separator, or empty.
    const char *const bad[] = {
        "0a1a2a3a4-a5a-6a7a-8a9a-aabacadaeafa",   // first dash moved by one place
        "0a1a2a3a-4a5a6-a7a-8a9a-aabacadaeafa",   // second dash moved
        "0a1a2a3a-4a5a-6a7a-8a9a-aabacadaeaf",    // 35 characters
        "0a1a2a3a-4a5a-6a7a-8a9a-aabacadaeafa0",  // something after
        "0a1a2a3a-4a5a-6a7a-8a9a-aabacadaeafg",   // not hex
        "0a1a2a3a+4a5a-6a7a-8a9a-aabacadaeafa",   // wrong separator
        "",
    };
    for (const char *text : bad) {
        aurel_domain_id id;
        // 0x55 in every byte shows whether a refused text wrote anything into the id.
        memset(&id, 0x55, sizeof id);
        EXPECT_EQ(AUD_ERR_INVALIDDATA, dc_domain_id_from_string(text, &id)) << text;
        EXPECT_EQ(0x55, id.data[0]) << "id changed by a refused text: " << text;
    }
}

TEST(DomainId, CompareIsByteOrder)
{
    aurel_domain_id a;
    aurel_domain_id b;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    // The ids differ only in their last byte, so the compare must look at all 16 bytes, and 0
    // sorts before 1.
    b.data[15] = 1;
    EXPECT_LT(dc_domain_id_compare(&a, &b), 0);
    EXPECT_GT(dc_domain_id_compare(&b, &a), 0);
}

TEST(Id128, HexWantsExactly32Digits)
{
    aurel_id128 id;
    // 0xA5 in every byte gives 32 digits of "a5". The texts below have 31 and 33 digits, and a
    // non-hex pair, and all three are refused.
    memset(&id, 0xA5, sizeof id);
    char text[DC_ID128_HEX_SIZE];
    ASSERT_EQ(AUD_SUCCESS, dc_id128_to_hex(&id, text));
    EXPECT_STREQ("a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5", text);
    aurel_id128 back;
    EXPECT_EQ(AUD_SUCCESS, dc_id128_from_hex(text, &back));
    EXPECT_EQ(0, memcmp(&id, &back, sizeof id));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, dc_id128_from_hex("a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a", &back));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, dc_id128_from_hex("a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a", &back));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, dc_id128_from_hex("a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5zz", &back));
}

// ---------------------------------------------------------------------------
// 8-byte ids
// ---------------------------------------------------------------------------

TEST(Id64, TextForm)
{
    // Each case gives the id bytes, the default text form, and the form that force_hex produces.
    struct Case {
        std::vector<uint8_t> bytes;
        const char *text;
        const char *forced;
    };
    // Bytes become plain text only when every significant byte is a valid id character and the
    // first is not '_'. An inner zero byte, a space or a leading '_' forces the hex form, and no
    // bytes at all give "_00".
    const Case cases[] = {
        {{'a', 'b', 'c'}, "abc", "_616263"},
        {{0x5F, 0x61}, "_5f61", "_5f61"},  // a leading '_' would read as hex
        {{}, "_00", "_00"},
        {{'d', 'e', 'v', '_', '-', '1', '2', 'Z'}, "dev_-12Z", "_6465765f2d31325a"},
        {{'a', 0x00, 'b'}, "_610062", "_610062"},  // inner zero byte
        {{0x00, 0x1D, 0xC1, 0xFF, 0xFE, 0x00, 0x00, 0x01}, "_001dc1fffe000001", "_001dc1fffe000001"},
        {{'a', ' '}, "_6120", "_6120"},
    };
    for (const Case &c : cases) {
        aurel_id64 id = id64(c.bytes);
        char text[DC_ID64_STRING_SIZE];
        EXPECT_STREQ(c.text, dc_id64_to_string(&id, text));
        EXPECT_STREQ(c.forced, dc_id64_format(&id, text, 1));

        aurel_id64 back;
        // Both forms must parse back to the same 8 bytes, so the forced hex form round-trips as
        // well.
        EXPECT_EQ(1, dc_id64_from_string(c.text, &back)) << c.text;
        EXPECT_EQ(bytesOf(id), bytesOf(back)) << c.text;
        EXPECT_EQ(1, dc_id64_from_string(c.forced, &back)) << c.forced;
        EXPECT_EQ(bytesOf(id), bytesOf(back)) << c.forced;
    }
}

TEST(Id64, FromStringRefusals)
{
    // Each text is refused for one reason. The id is prefilled with {1, 2, 3}, but only the return
    // value is checked here.
    const char *const bad[] = {
        "",                    // empty
        "abcdefghi",           // 9 plain characters
        "_",                   // no pairs
        "_5f6",                // half a pair
        "_5g",                 // not hex
        "_001122334455667788", // 9 bytes
    };
    for (const char *text : bad) {
        aurel_id64 id = id64({1, 2, 3});
        EXPECT_EQ(0, dc_id64_from_string(text, &id)) << text;
    }
    aurel_id64 id;
    EXPECT_EQ(0, dc_id64_from_string(nullptr, &id));

    // Upper-case hex digits are accepted after the '_'.
    EXPECT_EQ(1, dc_id64_from_string("_5F61", &id));
    EXPECT_EQ(bytesOf(id64({0x5F, 0x61})), bytesOf(id));
}

TEST(Id64, FromStringWithLengthAndModes)
{
    aurel_id64 id;
    // Only the first 3 of the 6 characters are read, giving "abc".
    EXPECT_EQ(1, dc_id64_from_string_n("abcdef", 3, &id, 0));
    EXPECT_EQ(bytesOf(id64({'a', 'b', 'c'})), bytesOf(id));
    // HEX_ONLY refuses text without a leading '_'.
    EXPECT_EQ(0, dc_id64_from_string_n("abc", 3, &id, DC_ID64_PARSE_HEX_ONLY));
    // TEXT_ONLY keeps '_' as an ordinary first byte, so "_ab" becomes three bytes instead of 0xAB.
    EXPECT_EQ(1, dc_id64_from_string_n("_ab", 3, &id, DC_ID64_PARSE_TEXT_ONLY));
    EXPECT_EQ(bytesOf(id64({'_', 'a', 'b'})), bytesOf(id));
    EXPECT_EQ(1, dc_id64_from_string_n("_ab", 3, &id, DC_ID64_PARSE_HEX_ONLY));
    EXPECT_EQ(bytesOf(id64({0xAB})), bytesOf(id));
    // Digits beyond the length are not read.
    EXPECT_EQ(1, dc_id64_from_string_n("_abcd", 3, &id, 0));
    EXPECT_EQ(bytesOf(id64({0xAB})), bytesOf(id));
    // "zz" is broken hex, so the call answers 0. The id was zero-filled before parsing began, so
    // it ends up all zero, not with its old value.
    EXPECT_EQ(0, dc_id64_from_string_n("_abzz", 5, &id, 0));
    EXPECT_EQ(bytesOf(id64({})), bytesOf(id)) << "a refused text leaves the id zero";
}

TEST(Id64, HexForms)
{
    // Bytes chosen so the plain and separated hex forms can be told apart. The buffer has the size
    // of the longest form (20) and is reused for all three.
    aurel_id64 id = id64({0x00, 0x1D, 0xC1, 0xFF, 0xFE, 0x12, 0x34, 0x56});
    char text[DC_ID64_HEX_TEXT_SEPARATED_SIZE];
    ASSERT_EQ(AUD_SUCCESS, dc_id64_to_hex(&id, text));
    EXPECT_STREQ("001dc1fffe123456", text);
    ASSERT_EQ(AUD_SUCCESS, dc_id64_to_hex_text(&id, text));
    EXPECT_STREQ("001dc1fffe123456", text);
    ASSERT_EQ(AUD_SUCCESS, dc_id64_to_hex_text_separated(&id, text));
    EXPECT_STREQ("001d:c1ff:fe12:3456", text);

    struct Case {
        const char *text;
        aud_error result;
    };
    // Leading blanks and "0x" or "0X" are skipped. 14 or 15 digits give only 7 whole pairs, and
    // "0x" alone gives none, so these are refused.
    const Case from_hex[] = {
        {"001dc1fffe123456", AUD_SUCCESS},
        {"  0x001DC1FFFE123456", AUD_SUCCESS},
        {"0X001dc1fffe123456", AUD_SUCCESS},
        {"001dc1fffe1234", AUD_ERR_INVALIDDATA},
        {"001dc1fffe12345", AUD_ERR_INVALIDDATA},
        {"0x", AUD_ERR_INVALIDDATA},
    };
    for (const Case &c : from_hex) {
        // Reset for each case, so a success cannot pass on a previous case's bytes.
        aurel_id64 back = k_aurel_id64_zero;
        EXPECT_EQ(c.result, dc_id64_from_hex(c.text, &back)) << c.text;
        if (c.result == AUD_SUCCESS) {
            EXPECT_EQ(bytesOf(id), bytesOf(back)) << c.text;
        }
    }
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dc_id64_from_hex(nullptr, &id));
}

// A short text must not read as a whole id padded with zeros.
TEST(Id64, HexTextParsersNeedAllEightBytes)
{
    // Prefilled with 9s. "0011" gives 2 bytes and 15 digits give 7, and the id must stay unchanged
    // after both refusals.
    aurel_id64 id = id64({9, 9, 9, 9, 9, 9, 9, 9});
    EXPECT_EQ(AUD_ERR_TRUNCATED, dc_id64_from_hex_text("0011", &id));
    EXPECT_EQ(AUD_ERR_TRUNCATED, dc_id64_from_hex_text("001122334455667", &id));
    EXPECT_EQ(bytesOf(id64({9, 9, 9, 9, 9, 9, 9, 9})), bytesOf(id)) << "refused text changed the id";
    EXPECT_EQ(AUD_SUCCESS, dc_id64_from_hex_text("0011223344556677", &id));
    EXPECT_EQ(bytesOf(id64({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77})), bytesOf(id));

    EXPECT_EQ(AUD_SUCCESS, dc_id64_from_hex_text_separated("0011:2233:4455:6677", &id));
    // The separated parser wants all four groups of two bytes each. Three groups, or one ':' after
    // every byte, are refused.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, dc_id64_from_hex_text_separated("0011:2233:4455", &id));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, dc_id64_from_hex_text_separated("00:11:22:33:44:55:66:77", &id));
}

TEST(Id64, PrintableAndFromText)
{
    // 0x01, 0x7F, 0x00 and 0xFF are not printable and show as '.'. The space is printable and
    // kept.
    aurel_id64 id = id64({'A', 'b', 0x01, 0x7F, ' ', 'z', 0x00, 0xFF});
    char text[16];
    EXPECT_STREQ("Ab.. z..", dc_id64_to_printable(&id, text, sizeof text));
    // With size 4 only 3 characters fit before the NUL.
    EXPECT_STREQ("Ab.", dc_id64_to_printable(&id, text, 4));

    // Prefilled with 1..8. "abc" must also zero the five bytes after it.
    aurel_id64 field = id64({1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(AUD_SUCCESS, dc_id64_from_text(&field, "abc"));
    EXPECT_EQ(bytesOf(id64({'a', 'b', 'c'})), bytesOf(field));
    // 10 characters: the first 8 are stored and the call answers AUD_ERR_TRUNCATED.
    EXPECT_EQ(AUD_ERR_TRUNCATED, dc_id64_from_text(&field, "abcdefghij"));
    EXPECT_EQ(bytesOf(id64({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'})), bytesOf(field));
}

TEST(InstanceId, TextFormAndParser)
{
    // 65535 is the largest process number, so the text is 16 hex digits + ':' + 5 digits = 22
    // characters, filling the 23-byte buffer.
    aurel_instance_id id = {id64({0x00, 0x1D, 0xC1, 0xFF, 0xFE, 0x12, 0x34, 0x56}), 65535};
    char text[DC_INSTANCE_ID_STRING_SIZE];
    EXPECT_STREQ("001dc1fffe123456:65535", dc_instance_id_to_string(&id, text));
    EXPECT_EQ(22u, strlen(text));

    aurel_instance_id back = {};
    EXPECT_EQ(1, dc_instance_id_from_string(text, &back));
    EXPECT_EQ(bytesOf(id.device_id), bytesOf(back.device_id));
    EXPECT_EQ(65535, back.process_id);

    // Refused cases: no ':' number, only 6 bytes of hex, and 70000, which does not fit 16 bits.
    EXPECT_EQ(0, dc_instance_id_from_string("001dc1fffe123456", &back)) << "number missing";
    EXPECT_EQ(0, dc_instance_id_from_string("001dc1fffe12:7", &back));
    EXPECT_EQ(0, dc_instance_id_from_string("001dc1fffe123456:70000", &back));
}

TEST(Version, ParsesEightEightSixteen)
{
    // Output on descriptor 1 is captured for the whole test, so a successful parse must print
    // nothing.
    vexa::test::CaptureFd out(1);
    aurel_version version = {};
    EXPECT_EQ(1, dc_version_from_string("4.2.65535", &version));
    EXPECT_EQ(4, version.major);
    EXPECT_EQ(2, version.minor);
    EXPECT_EQ(65535, version.bugfix);
    EXPECT_EQ("", out.text());

    struct Case {
        const char *text;
        const char *line;
    };
    // Each bad input and the part of the diagnostic it must produce. "4.2" has two fields and
    // "v4.2.1" does not start with a digit. 4294967297 is 2^32 + 1, which would pass as 1 if read
    // into 32 bits.
    const Case cases[] = {
        {nullptr, " - No buffer.\n"},
        {"4.2", " - sscanf(4.2) failed.\n"},
        {"v4.2.1", " - sscanf(v4.2.1) failed.\n"},
        {"256.0.1", " - not 8-8-16 bits.\n"},
        {"1.256.1", " - not 8-8-16 bits.\n"},
        {"1.2.65536", " - not 8-8-16 bits.\n"},
        // Wrapped to 32 bits this would read 1.0.0.
        {"4294967297.0.0", " - not 8-8-16 bits.\n"},
    };
    for (const Case &c : cases) {
        // A fresh capture per case, so each diagnostic is checked alone. It must start with the
        // "dc_utils.cpp:" prefix.
        vexa::test::CaptureFd capture(1);
        EXPECT_EQ(0, dc_version_from_string(c.text, &version));
        std::string line = capture.text();
        EXPECT_EQ(0u, line.find("dc_utils.cpp:")) << line;
        EXPECT_NE(std::string::npos, line.find(c.line)) << line;
    }
}

// The one reader behind the name utilities' and the TXT parsers' versions.
TEST(Version, ParseCountsPartsAndChecksWidths)
{
    struct Case {
        const char *text;
        aud_error result;
        unsigned int parts;
        aurel_version version;
    };
    // "4..2" stops at a '.' with no digit after it, giving 1 part, and "4.2.x" gives 2. A fourth
    // part is ignored. A range error still reports the parts read, but leaves the version
    // untouched. A leading blank or '+' is not a digit and gives 0 parts.
    const Case cases[] = {
        {"4.2.65535", AUD_SUCCESS, 3, {4, 2, 65535}},
        {"4", AUD_SUCCESS, 1, {4, 0, 0}},
        {"4.2.x", AUD_SUCCESS, 2, {4, 2, 0}},
        {"4..2", AUD_SUCCESS, 1, {4, 0, 0}},
        {"1.2.3.4 beta", AUD_SUCCESS, 3, {1, 2, 3}},
        {"256.1", AUD_ERR_RANGE, 2, {9, 9, 9}},
        {"1.2.99999999999999999999", AUD_ERR_RANGE, 3, {9, 9, 9}},
        {" 1.2.3", AUD_ERR_INVALIDDATA, 0, {9, 9, 9}},
        {"+1.2.3", AUD_ERR_INVALIDDATA, 0, {9, 9, 9}},
        {"", AUD_ERR_INVALIDDATA, 0, {9, 9, 9}},
        {nullptr, AUD_ERR_INVALIDDATA, 0, {9, 9, 9}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // The preset 9s and 99 show what the call writes: on failure the version stays {9, 9, 9},
        // while parts is set in every case.
        aurel_version version = {9, 9, 9};
        unsigned int parts = 99;
        EXPECT_EQ(c.result, dc_version_parse(c.text, &version, &parts));
        EXPECT_EQ(c.parts, parts);
        EXPECT_EQ(c.version.major, version.major);
        EXPECT_EQ(c.version.minor, version.minor);
        EXPECT_EQ(c.version.bugfix, version.bugfix);
    }
}

TEST(HexTextForms, NullArguments)
{
    // id128_value is never read meaningfully. Each call below passes exactly one null argument and
    // must answer AUD_ERR_INVALIDPARAMETER.
    aurel_id64 id64_value = k_aurel_id64_zero;
    aurel_id128 id128_value;
    uint8_t mac[6] = {};
    char text[40];
    const aud_error results[] = {
        dc_id128_to_hex(nullptr, text),
        dc_id128_to_hex(&id128_value, nullptr),
        dc_id128_from_hex(nullptr, &id128_value),
        dc_id64_to_hex(nullptr, text),
        dc_id64_to_hex_text_separated(nullptr, text),
        dc_id64_from_hex_text(nullptr, &id64_value),
        dc_id64_from_hex_text("0011223344556677", nullptr),
        dc_id64_from_hex_text_separated("0011:2233:4455:6677", nullptr),
        dc_mac_to_hex_text(nullptr, text),
        dc_mac_to_hex_text_separated(mac, nullptr),
        dc_mac_from_hex_text(nullptr, mac),
        dc_mac_from_hex_text_separated("00:11:22:33:44:55", nullptr),
    };
    // The index in the message names the call that failed, in the order of the array above.
    for (size_t i = 0; i < sizeof results / sizeof results[0]; i++) {
        EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, results[i]) << "call " << i;
    }
}

TEST(Mac, HexTextAndEui64)
{
    // An EUI-64 built from this MAC is bytes 0-2, then FF FE, then bytes 3-5, as spelled out in
    // expected below.
    const uint8_t mac[6] = {0x00, 0x1D, 0xC1, 0x0A, 0xBB, 0xCC};
    char text[DC_MAC_HEX_TEXT_SEPARATED_SIZE];
    EXPECT_EQ(AUD_SUCCESS, dc_mac_to_hex_text(mac, text));
    EXPECT_STREQ("001dc10abbcc", text);
    EXPECT_EQ(AUD_SUCCESS, dc_mac_to_hex_text_separated(mac, text));
    EXPECT_STREQ("00:1d:c1:0a:bb:cc", text);

    uint8_t back[6] = {};
    EXPECT_EQ(AUD_SUCCESS, dc_mac_from_hex_text_separated("00:1D:c1:0a:bb:cc", back));
    EXPECT_EQ(0, memcmp(mac, back, 6));
    // Five bytes, or '-' between bytes, are refused by the separated parser with
    // AUD_ERR_INVALIDDATA.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, dc_mac_from_hex_text_separated("00:1d:c1:0a:bb", back));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, dc_mac_from_hex_text_separated("00-1d-c1-0a-bb-cc", back));
    EXPECT_EQ(AUD_SUCCESS, dc_mac_from_hex_text("001dc10abbcc", back));
    EXPECT_EQ(0, memcmp(mac, back, 6));
    // 10 digits give only 5 bytes; the plain parser answers AUD_ERR_TRUNCATED.
    EXPECT_EQ(AUD_ERR_TRUNCATED, dc_mac_from_hex_text("001dc10abb", back));

    uint8_t eui[8];
    mac48_to_eui64(eui, mac);
    const uint8_t expected[8] = {0x00, 0x1D, 0xC1, 0xFF, 0xFE, 0x0A, 0xBB, 0xCC};
    EXPECT_EQ(0, memcmp(expected, eui, 8));
    uint8_t mac_back[6];
    EXPECT_TRUE(eui64_to_mac48(mac_back, eui));
    EXPECT_EQ(0, memcmp(mac, mac_back, 6));
    // With byte 4 no longer 0xFE, the EUI-64 is not MAC-derived, and the conversion answers false.
    eui[4] = 0xFD;
    EXPECT_FALSE(eui64_to_mac48(mac_back, eui));
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

TEST(NameCopy, Rules)
{
    // 32 characters is the limit for channel and label names; 33 is one over.
    const std::string n32(32, 'n');
    const std::string n33(33, 'n');
    struct Case {
        const char *name;
        aud_error result;
        std::string field;
    };
    // A null or empty name gives an empty field and success. A forbidden character empties the
    // field. A name that is too long keeps its first 32 characters.
    const Case cases[] = {
        {nullptr, AUD_SUCCESS, ""},
        {"", AUD_SUCCESS, ""},
        {"Input 1", AUD_SUCCESS, "Input 1"},
        {n32.c_str(), AUD_SUCCESS, n32},
        {n33.c_str(), AUD_ERR_TRUNCATED, n32},
        {"in.put", AUD_ERR_INVALIDDATA, ""},
        {"in=put", AUD_ERR_INVALIDDATA, ""},
        {"in@put", AUD_ERR_INVALIDDATA, ""},
    };
    for (const Case &c : cases) {
        // One byte beyond DC_NAME_FIELD_SIZE stays 'x' and catches a write past the 33-byte field.
        // The NUL at index 32 makes the prefilled field a 32-character string.
        char field[DC_NAME_FIELD_SIZE + 1];
        memset(field, 'x', sizeof field);
        field[DC_NAME_FIELD_SIZE - 1] = '\0';
        EXPECT_EQ(c.result, dc_name_copy(field, c.name)) << (c.name ? c.name : "(null)");
        EXPECT_EQ(c.field, field) << (c.name ? c.name : "(null)");
        EXPECT_EQ('x', field[DC_NAME_FIELD_SIZE]) << "wrote past the field";
    }
}

TEST(NameCopy, DeviceNameField)
{
    // 39 characters fill the 40-byte device-name field exactly; 45 are cut to 39.
    const std::string n39(39, 'd');
    const std::string n45(45, 'd');
    char field[DC_DEVICE_NAME_FIELD_SIZE + 1];
    // Sentinel after the field, checked at the end.
    field[DC_DEVICE_NAME_FIELD_SIZE] = 'x';
    EXPECT_EQ(AUD_SUCCESS, dc_device_name_copy(field, n39.c_str()));
    EXPECT_EQ(n39, field);
    EXPECT_EQ(AUD_ERR_TRUNCATED, dc_device_name_copy(field, n45.c_str()));
    EXPECT_EQ(n39, field);
    // The device-name copy does no character check, so "amp.1" is stored as it is.
    EXPECT_EQ(AUD_SUCCESS, dc_device_name_copy(field, "amp.1"));
    EXPECT_STREQ("amp.1", field);
    EXPECT_EQ(AUD_SUCCESS, dc_device_name_copy(field, nullptr));
    EXPECT_STREQ("", field);
    EXPECT_EQ('x', field[DC_DEVICE_NAME_FIELD_SIZE]);
}

TEST(NameCopy, Options)
{
    // 40 characters exceed both the 32-character and the 39-character limits.
    const std::string n40(40, 'o');
    struct Case {
        const char *label;
        const char *name;
        unsigned int options;
        aud_error result;
        std::string field;
    };
    // Without CLEAR_ON_FAILURE or TRUNCATE the field keeps "old". DEVICE_FIELD skips the character
    // check and cuts at 39 instead of 32.
    const Case cases[] = {
        {"bad character kept out", "a.b", 0, AUD_ERR_INVALIDDATA, "old"},
        {"bad character clears", "a.b", DC_NAME_COPY_CLEAR_ON_FAILURE, AUD_ERR_INVALIDDATA, ""},
        {"no check", "a.b", DC_NAME_COPY_NO_CHECK, AUD_SUCCESS, "a.b"},
        {"device field skips check", "a@b", DC_NAME_COPY_DEVICE_FIELD, AUD_SUCCESS, "a@b"},
        {"too long kept out", n40.c_str(), 0, AUD_ERR_TRUNCATED, "old"},
        {"too long clears", n40.c_str(), DC_NAME_COPY_CLEAR_ON_FAILURE, AUD_ERR_TRUNCATED, ""},
        {"too long cut", n40.c_str(), DC_NAME_COPY_TRUNCATE, AUD_ERR_TRUNCATED, std::string(32, 'o')},
        {"device field cut", n40.c_str(), DC_NAME_COPY_DEVICE_FIELD | DC_NAME_COPY_TRUNCATE, AUD_ERR_TRUNCATED,
         std::string(39, 'o')},
    };
    for (const Case &c : cases) {
        // 40 bytes, so the DEVICE_FIELD cases have room; "old" shows whether a failed copy left
        // the field alone.
        char field[DC_DEVICE_NAME_FIELD_SIZE] = "old";
        EXPECT_EQ(c.result, dc_name_copy_opts(field, c.name, c.options)) << c.label;
        // The cut copy stays a string: a field without its NUL would be read
        // past its end.
        EXPECT_EQ(c.field, std::string(field, strnlen(field, sizeof field))) << c.label;
        // A NUL must lie within the field in every case, including the cut copies.
        EXPECT_LT(strnlen(field, sizeof field), sizeof field) << c.label;
    }
}

TEST(NameUpdate, ChangesOnlyWhenDifferentIgnoringCase)
{
    char field[DC_NAME_FIELD_SIZE] = "Input";
    // The names match ignoring case, so the field keeps "Input" and the call answers 0.
    EXPECT_EQ(0, dc_name_update(field, "INPUT"));
    EXPECT_STREQ("Input", field);
    EXPECT_EQ(1, dc_name_update(field, "Output"));
    EXPECT_STREQ("Output", field);
    EXPECT_EQ(1, dc_name_update(field, std::string(32, 'm').c_str()));
    EXPECT_EQ(std::string(32, 'm'), field);
    // 40 'l's differ from 32 'm's and are stored as their first 32 characters.
    EXPECT_EQ(1, dc_name_update(field, std::string(40, 'l').c_str()));
    EXPECT_EQ(std::string(32, 'l'), field);
    // The field already holds all of this name that fits.
    EXPECT_EQ(0, dc_name_update(field, std::string(40, 'L').c_str()));
    EXPECT_EQ(std::string(32, 'l'), field);
    // 'k' differs from 'l', so the cut name replaces the field.
    EXPECT_EQ(1, dc_name_update(field, std::string(40, 'k').c_str()));
    EXPECT_EQ(std::string(32, 'k'), field);
    // An empty name clears a non-empty field and answers 1. A null or empty name on an already
    // empty field answers 0.
    EXPECT_EQ(1, dc_name_update(field, ""));
    EXPECT_STREQ("", field);
    EXPECT_EQ(0, dc_name_update(field, nullptr));
    EXPECT_EQ(0, dc_name_update(field, ""));
}

TEST(NameValidity, DeviceAndChannelNames)
{
    struct Case {
        std::string name;
        int device;
        int channel;
    };
    // Device names allow only alphanumerics, with '-' only inside, so '_', a space and an edge '-'
    // fail there but pass as channel names. '.', '=' and '@' fail both. The lengths 31, 32 and 33
    // mark each limit.
    const Case cases[] = {
        {"amp-01-stage", 1, 1},
        {"A", 1, 1},
        {"-amp", 0, 1},
        {"amp-", 0, 1},
        {"amp_1", 0, 1},
        {"amp 1", 0, 1},
        {"amp.1", 0, 0},
        {"ch=1", 0, 0},
        {"ch@dev", 0, 0},
        {"", 0, 0},
        {std::string(31, 'a'), 1, 1},
        // Channel and label names take one character more than device names.
        {std::string(32, 'a'), 0, 1},
        {std::string(33, 'a'), 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.device, dc_device_name_is_valid(c.name.c_str())) << c.name;
        EXPECT_EQ(c.channel, dc_channel_name_is_valid(c.name.c_str())) << c.name;
    }
    EXPECT_EQ(0, dc_device_name_is_valid(nullptr));
    EXPECT_EQ(0, dc_channel_name_is_valid(nullptr));
}

TEST(NameCompare, EqualIgnoringCase)
{
    // The same pointer answers 1 without comparing, which is why two nulls also answer 1.
    const char *same = "abc";
    EXPECT_EQ(1, dc_string_equal_nocase(same, same));
    EXPECT_EQ(1, dc_string_equal_nocase(nullptr, nullptr));
    EXPECT_EQ(0, dc_string_equal_nocase("abc", nullptr));
    EXPECT_EQ(1, dc_string_equal_nocase("abc", "ABC"));
    EXPECT_EQ(0, dc_string_equal_nocase("abc", "abd"));
}

TEST(ChannelAtDevice, SplitsAndRefuses)
{
    struct Case {
        std::string text;
        bool ok;
        const char *name;
        const char *device;
        const char *rest;
    };
    // The rest is the text after the first '.' that follows the device name, and is empty for
    // "dsp." or with no '.'. The last case has names at exactly 32 and 31 characters; its name and
    // device are not spelled out, so only success and the rest are checked.
    const Case cases[] = {
        {"Left@amp-1", true, "Left", "amp-1", ""},
        {"Left@amp-1.studio.local", true, "Left", "amp-1", "studio.local"},
        {"01 Mix@dsp.", true, "01 Mix", "dsp", ""},
        {"@amp", false, "", "", nullptr},
        {".x@amp", false, "", "", nullptr},
        {"a.b@amp", false, "", "", nullptr},
        {"Left", false, "", "", nullptr},
        {"Left@", false, "", "", nullptr},
        {"Left@.local", false, "", "", nullptr},
        {"Left@amp@x", false, "", "", nullptr},
        {std::string(33, 'c') + "@amp", false, "", "", nullptr},
        {"Left@" + std::string(32, 'd'), false, "", "", nullptr},
        {std::string(32, 'c') + "@" + std::string(31, 'd'), true, nullptr, nullptr, ""},
    };
    for (const Case &c : cases) {
        // Both buffers have 33 bytes, one more than the 32 the device part needs.
        char name[DC_NAME_FIELD_SIZE] = "";
        char device[DC_NAME_FIELD_SIZE] = "";
        const char *rest = dc_parse_channel_at_device(c.text.c_str(), name, device);
        // ASSERT stops here on a mismatch, since rest would then be null.
        ASSERT_EQ(c.ok, rest != nullptr) << c.text;
        if (!c.ok) {
            continue;
        }
        EXPECT_STREQ(c.rest, rest) << c.text;
        if (c.name) {
            EXPECT_STREQ(c.name, name) << c.text;
            EXPECT_STREQ(c.device, device) << c.text;
        }
    }
}

// A few rows of each documented list, and the fallbacks outside them.
TEST(PolicyNames, KnownRowsAndFallbacks)
{
    const std::pair<int, const char *> policies[] = {
        {0, "UNDEF"}, {3, "READ_WRITE"}, {4, "???"}, {-1, "???"},
    };
    for (const auto &c : policies) {
        EXPECT_STREQ(c.second, dc_access_policy_to_string(c.first)) << c.first;
    }
    const std::pair<int, const char *> states[] = {
        {0, "NONE"}, {4, "CONNECTED"}, {6, "ERROR"}, {7, "?"}, {-1, "?"},
    };
    for (const auto &c : states) {
        EXPECT_STREQ(c.second, dc_connection_state_to_string(c.first)) << c.first;
    }
}

// ---------------------------------------------------------------------------
// Default device name
// ---------------------------------------------------------------------------

struct DefaultName {
    // What the child reports: the return value, the *size it wrote back, and the name text.
    aud_error result;
    size_t size;
    std::string name;
};

// Runs dc_default_device_name in a child with its own UTS namespace, so the
// host name can be set without touching the machine's.
DefaultName defaultNameWithHost(const std::string &host, size_t size)
{
    // The pipe carries the child's one-line reply to the parent.
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    pid_t child = fork();
    // Child branch. It leaves with _exit, so the parent's test state is not torn down twice. Codes
    // 2 and 3 mark failed setup or a failed write, and the parent sees both as a nonzero status.
    if (child == 0) {
        close(fds[0]);
        char reply[300] = {};
        // A private UTS namespace lets sethostname change the host name for this child only.
        if (unshare(CLONE_NEWUTS) != 0 || sethostname(host.data(), host.size()) != 0) {
            _exit(2);
        }
        char buffer[256];
        // '#' fill plus strnlen(buffer, size) bounds the reported name to the caller's size, even
        // if no NUL was written.
        memset(buffer, '#', sizeof buffer);
        size_t io = size;
        aud_error result = dc_default_device_name(buffer, &io);
        int length = snprintf(reply, sizeof reply, "%d %zu %.*s", result, io, (int)strnlen(buffer, size), buffer);
        if (write(fds[1], reply, (size_t)length) != length) {
            _exit(3);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string reply;
    char chunk[128];
    ssize_t got;
    // Reads until end of file, which comes when the child exits and its write end closes.
    while ((got = read(fds[0], chunk, sizeof chunk)) > 0) {
        reply.append(chunk, (size_t)got);
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "child failed for host " << host;
        return {};
    }
    DefaultName out = {};
    int consumed = 0;
    // %n records where the name starts, after the number and the single space, so a name with
    // spaces is kept whole.
    sscanf(reply.c_str(), "%d %zu %n", &out.result, &out.size, &consumed);
    out.name = reply.substr((size_t)consumed);
    return out;
}

class DefaultDeviceNameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipped, not failed, where the test cannot get a private UTS namespace.
        if (!vexa::test::canUseNamespaces()) {
            GTEST_SKIP() << "needs a private UTS namespace to set the host name";
        }
    }
};

TEST_F(DefaultDeviceNameTest, HostNameOrFixedName)
{
    struct Case {
        const char *host;
        size_t size;
        const char *name;
    };
    // The host name is cut at its first '.'. "amp_7" and "-amp" are not valid device names, and
    // neither is "amp\.7", since an escaped '.' is not a cut point and '\' is not allowed. 34
    // characters exceed 31. Each failing host gives the fixed fallback name.
    const Case cases[] = {
        {"amp-7.studio.local", 64, "amp-7"},
        {"amp-7", 64, "amp-7"},
        {"amp_7.local", 64, "DovirAvidar"},
        {"-amp.local", 64, "DovirAvidar"},
        {"amp\\.7.local", 64, "DovirAvidar"},
        {"a234567890123456789012345678901234.local", 64, "DovirAvidar"},
    };
    for (const Case &c : cases) {
        DefaultName got = defaultNameWithHost(c.host, c.size);
        EXPECT_EQ(AUD_SUCCESS, got.result) << c.host;
        EXPECT_EQ(c.name, got.name) << c.host;
        // The size written back counts the name plus its NUL.
        EXPECT_EQ(strlen(c.name) + 1, got.size) << c.host;
    }
}

// The size reports what the caller got, not the length of the whole host name.
TEST_F(DefaultDeviceNameTest, SizeCountsTheWrittenName)
{
    // Size 6 leaves room for 5 characters, so "stage-amplifier" is cut to "stage" and the size is
    // 6.
    DefaultName got = defaultNameWithHost("stage-amplifier.studio.local", 6);
    EXPECT_EQ(AUD_SUCCESS, got.result);
    EXPECT_EQ("stage", got.name);
    EXPECT_EQ(6u, got.size);

    // The name is judged as the caller receives it, cut to the buffer.
    struct Case {
        const char *host;
        size_t size;
        const char *name;
    };
    // Cut to size 4, "bad_host" becomes the valid "bad", while "a_mp" becomes the invalid "a_m"
    // and falls back to the fixed name cut to 3 characters. "amp-1" cut to 4 characters ends in
    // '-' and falls back too.
    const Case cases[] = {
        {"bad_host", 16, "DovirAvidar"},
        {"bad_host", 4, "bad"},
        {"a_mp", 4, "Dov"},
        // Cut to the buffer the name would end in '-', which no device name does.
        {"amp-1.local", 5, "Dovi"},
    };
    for (const Case &c : cases) {
        got = defaultNameWithHost(c.host, c.size);
        EXPECT_EQ(AUD_SUCCESS, got.result) << c.host;
        EXPECT_EQ(c.name, got.name) << c.host;
        EXPECT_EQ(strlen(c.name) + 1, got.size) << c.host;
    }
}

TEST(DefaultDeviceName, RefusesMissingBuffer)
{
    char buffer[8];
    // A zero size is refused; so are a null buffer and a null size pointer.
    size_t size = 0;
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dc_default_device_name(buffer, &size));
    size = sizeof buffer;
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dc_default_device_name(nullptr, &size));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dc_default_device_name(buffer, nullptr));
}

// ---------------------------------------------------------------------------
// Flag sets
// ---------------------------------------------------------------------------

dc_flags flagsOf(std::vector<uint8_t> supported, std::vector<uint8_t> enabled)
{
    dc_flags set;
    // Zeroing the whole set leaves the bytes beyond 2 x count at zero.
    memset(&set, 0, sizeof set);
    // The count is taken from the supported bytes. The enabled bytes are copied right after them,
    // so callers pass the same number of each.
    set.count = (uint16_t)supported.size();
    std::copy(supported.begin(), supported.end(), set.bits);
    std::copy(enabled.begin(), enabled.end(), set.bits + supported.size());
    return set;
}

std::vector<uint8_t> arraysOf(const dc_flags &set)
{
    // The supported array followed by the enabled array, 2 x count bytes.
    return std::vector<uint8_t>(set.bits, set.bits + 2 * set.count);
}

TEST(Flags, InitEnableAndTest)
{
    dc_flags set;
    dc_flags_init(&set);
    EXPECT_EQ(4, set.count);
    // Bits 0-27 supported: three full bytes and 0x0F in byte 3, nothing enabled.
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0}), arraysOf(set));

    dc_flags_enable(&set, 3);
    dc_flags_enable(&set, 27);
    dc_flags_enable(&set, 28);  // not supported
    dc_flags_enable(&set, 40);  // beyond the set
    // Bit 3 sets 0x08 in enabled byte 0, and bit 27 sets 0x08 in enabled byte 3. Bit 28 is not
    // supported, and bit 40 is beyond the 32 bits of a 4-byte set, so neither changes anything.
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x0F, 0x08, 0, 0, 0x08}), arraysOf(set));
    EXPECT_TRUE(dc_flags_is_enabled(&set, 27));
    EXPECT_FALSE(dc_flags_is_supported(&set, 28));
    EXPECT_FALSE(dc_flags_is_supported(&set, 1000));
    EXPECT_FALSE(dc_flags_is_enabled(&set, 1000));
    dc_flags_disable(&set, 3);
    EXPECT_FALSE(dc_flags_is_enabled(&set, 3));

    // Enabled needs supported too.
    dc_flags odd = flagsOf({0x01}, {0x03});
    EXPECT_TRUE(dc_flags_is_enabled(&odd, 0));
    EXPECT_FALSE(dc_flags_is_enabled(&odd, 1));
}

TEST(Flags, Equal)
{
    struct Case {
        const char *name;
        dc_flags a;
        dc_flags b;
        int equal;
    };
    // Bits are compared as supported AND enabled: 0x0F & 0x15 = 0x05 equals 0xFF & 0x05 = 0x05. In
    // the last case the longer set has 0xFF & 0x10 = 0x10 beyond the common byte, so the sets
    // differ.
    const Case cases[] = {
        {"same", flagsOf({0xFF}, {0x05}), flagsOf({0xFF}, {0x05}), 1},
        {"unsupported enabled bit ignored", flagsOf({0x0F}, {0x15}), flagsOf({0xFF}, {0x05}), 1},
        {"different", flagsOf({0xFF}, {0x05}), flagsOf({0xFF}, {0x04}), 0},
        {"longer with nothing beyond", flagsOf({0xFF, 0xFF}, {0x05, 0x00}), flagsOf({0xFF}, {0x05}), 1},
        {"longer with a bit beyond", flagsOf({0xFF}, {0x05}), flagsOf({0xFF, 0xFF}, {0x05, 0x10}), 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.equal, dc_flags_equal(&c.a, &c.b)) << c.name;
    }
}

// Copying reports a loss when the source holds bits the destination cannot.
TEST(Flags, CopyReportsLostBits)
{
    struct Case {
        const char *name;
        dc_flags destination;
        dc_flags source;
        aud_error result;
        std::vector<uint8_t> arrays;
    };
    // A longer destination keeps its count of 3, and its extra bytes are zeroed. A one-byte
    // destination loses the source's second supported byte 0x01, which counts as a lost bit even
    // though nothing is enabled there.
    const Case cases[] = {
        {"same length", flagsOf({0, 0}, {0, 0}), flagsOf({0xFF, 0x01}, {0x02, 0x01}), AUD_SUCCESS,
         {0xFF, 0x01, 0x02, 0x01}},
        {"longer destination zero-filled", flagsOf({0xAA, 0xAA, 0xAA}, {0xAA, 0xAA, 0xAA}),
         flagsOf({0xFF}, {0x01}), AUD_SUCCESS, {0xFF, 0, 0, 0x01, 0, 0}},
        {"longer source with bits beyond", flagsOf({0}, {0}), flagsOf({0xFF, 0x01}, {0x01, 0x00}),
         AUD_ERR_TRUNCATED, {0xFF, 0x01}},
        {"longer source, nothing beyond", flagsOf({0}, {0}), flagsOf({0xFF, 0x00}, {0x01, 0x00}), AUD_SUCCESS,
         {0xFF, 0x01}},
    };
    for (const Case &c : cases) {
        dc_flags destination = c.destination;
        EXPECT_EQ(c.result, dc_flags_copy(&destination, &c.source)) << c.name;
        EXPECT_EQ(c.arrays, arraysOf(destination)) << c.name;
    }
}

TEST(Flags, AndOr)
{
    // b has one byte, so its second byte counts as zero. AND gives supported 0x0F, 0x00 and
    // enabled 0x04, 0x00; OR gives 0xFF, 0xF0 and 0x05, 0x10.
    dc_flags a = flagsOf({0x0F, 0xF0}, {0x05, 0x10});
    dc_flags b = flagsOf({0xFF}, {0x04});
    dc_flags destination = flagsOf({0, 0}, {0, 0});
    EXPECT_EQ(AUD_SUCCESS, dc_flags_and(&destination, &a, &b));
    EXPECT_EQ((std::vector<uint8_t>{0x0F, 0x00, 0x04, 0x00}), arraysOf(destination));
    EXPECT_EQ(AUD_SUCCESS, dc_flags_or(&destination, &a, &b));
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xF0, 0x05, 0x10}), arraysOf(destination));

    // A one-byte destination: AND has nothing set beyond byte 0, but OR loses a's 0xF0 and keeps
    // only byte 0.
    dc_flags small = flagsOf({0}, {0});
    EXPECT_EQ(AUD_SUCCESS, dc_flags_and(&small, &a, &b)) << "no common bits beyond one byte";
    EXPECT_EQ(AUD_ERR_TRUNCATED, dc_flags_or(&small, &a, &b)) << "a's second byte is lost";
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0x05}), arraysOf(small));
    // c's supported 0x10 in byte 1 meets a's 0xF0, so the AND has a bit beyond the one-byte
    // destination.
    dc_flags c = flagsOf({0x0F, 0x10}, {0x00, 0x00});
    EXPECT_EQ(AUD_ERR_TRUNCATED, dc_flags_and(&small, &a, &c)) << "common bit beyond the destination";

    // In place.
    EXPECT_EQ(AUD_SUCCESS, dc_flags_or(&a, &a, &b));
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xF0, 0x05, 0x10}), arraysOf(a));
}

TEST(Flags, ToHex)
{
    dc_flags set;
    dc_flags_init(&set);
    // Supported bytes FF FF FF 0F read little-endian as 0x0fffffff. Enabled bits 0 and 9 make
    // 0x00000201.
    dc_flags_enable(&set, 0);
    dc_flags_enable(&set, 9);
    char supported[9];
    char enabled[9];
    EXPECT_EQ(AUD_SUCCESS, dc_flags_to_hex(&set, supported, enabled));
    EXPECT_STREQ("0fffffff", supported);
    EXPECT_STREQ("00000201", enabled);

    // One byte 0x12 shows as 00000012, with the missing bytes as zero.
    dc_flags small = flagsOf({0x12}, {0x01});
    EXPECT_EQ(AUD_SUCCESS, dc_flags_to_hex(&small, supported, enabled));
    EXPECT_STREQ("00000012", supported);

    // Five bytes: the first four, 1, 2, 3, 4, show little-endian as 04030201, and the call answers
    // AUD_ERR_TRUNCATED.
    dc_flags big = flagsOf({1, 2, 3, 4, 5}, {0, 0, 0, 0, 0});
    EXPECT_EQ(AUD_ERR_TRUNCATED, dc_flags_to_hex(&big, supported, enabled));
    EXPECT_STREQ("04030201", supported);
}

// ---------------------------------------------------------------------------
// Id bit sets
// ---------------------------------------------------------------------------

TEST(IdSets, ListAndText)
{
    dc_id_sets sets;
    memset(&sets, 0, sizeof sets);
    // Bits 0 and 31 fall in word 0, 32 in word 1 bit 0, and 1023 in word 31 bit 31, so word edges
    // are covered. Only set 1 gets bits.
    for (unsigned int bit : {0u, 31u, 32u, 1023u}) {
        sets.words[1][bit / 32] |= 1u << (bit % 32);
    }
    uint16_t values[8] = {};
    EXPECT_EQ(4u, dc_id_set_list(&sets, 1, values, 8));
    EXPECT_EQ((std::vector<uint16_t>{0, 31, 32, 1023}), std::vector<uint16_t>(values, values + 4));
    uint16_t two[2] = {};
    // Only 2 values are written, 0 and 31, but the return value is still the total of 4.
    EXPECT_EQ(4u, dc_id_set_list(&sets, 1, two, 2)) << "total even when fewer are written";
    EXPECT_EQ(31, two[1]);
    EXPECT_EQ(0u, dc_id_set_list(&sets, 0, values, 8));
    // Selector 3 is not one of the three sets and gives 0.
    EXPECT_EQ(0u, dc_id_set_list(&sets, 3, values, 8));

    char text[64];
    EXPECT_EQ(strlen("[ 0 31 32 1023]"), dc_id_set_to_string(&sets, 1, text, sizeof text));
    EXPECT_STREQ("[ 0 31 32 1023]", text);
    // Size 6 holds "[ 0 3" plus its NUL, and the return value is still the full length of 15.
    EXPECT_EQ(strlen("[ 0 31 32 1023]"), dc_id_set_to_string(&sets, 1, text, 6));
    EXPECT_STREQ("[ 0 3", text);
    // An empty set prints just the brackets.
    dc_id_set_to_string(&sets, 2, text, sizeof text);
    EXPECT_STREQ("[]", text);
}

}  // namespace
