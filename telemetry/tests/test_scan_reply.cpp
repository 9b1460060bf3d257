// The answers the scan discovery reads: scan answers, name answers, and the
// broadcast address it sends to.
#include "discover_kq.h"
#include "scan_reply.h"
#include "telemetry_test_support.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vexa::telemetry {
namespace {

using testkit::LogCapture;

// A scan reply with the asking address, the expected return code and, on OK, the expected model
// and MAC.
struct ScanCase {
    const char *what;
    std::string reply;
    std::string ip;
    ReturnCode rc;
    std::string model;
    std::string mac;
};

void PrintTo(const ScanCase &c, std::ostream *os)
{
    *os << c.what;
}

class ScanAnswerText : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanAnswerText, GivesModelAndMac)
{
    const ScanCase &c = GetParam();
    ScanAnswer answer;
    // Model and MAC are compared only when parsing succeeds.
    ASSERT_EQ(parseScanReply(c.reply, c.ip, answer), c.rc);
    if (c.rc == ReturnCode::OK) {
        EXPECT_EQ(answer.model, c.model);
        EXPECT_EQ(answer.macAddress, c.mac);
    }
}

// The first and last characters are dropped whatever they are, so brackets, angle brackets and
// parentheses all work; the asker's address is then removed from the front, text before the first
// ':' is the model and text after it the MAC without dashes. DQ44FA becomes DRQ44A and MARTO8x8
// becomes RQ6200K. In ':RQ3200K]' the colon is the first character and goes with it, leaving no
// separator.
INSTANTIATE_TEST_SUITE_P(
    Scan, ScanAnswerText,
    ::testing::Values(
        ScanCase{"scan code replaced, dashes removed", "[DQ44FA:AA-BB-CC-DD-EE-FF]", "10.0.0.5", ReturnCode::OK,
                 "DRQ44A", "AABBCCDDEEFF"},
        ScanCase{"own address text removed first", "[10.0.0.5RQ3200K:0001A2B3C4D5]", "10.0.0.5", ReturnCode::OK,
                 "RQ3200K", "0001A2B3C4D5"},
        ScanCase{"amplifier code", "<MARTO8x8:00-01>", "10.0.0.9", ReturnCode::OK, "RQ6200K", "0001"},
        ScanCase{"other model unchanged", "(TQ640:1)", "", ReturnCode::OK, "TQ640", "1"},
        ScanCase{"colon at once", "[:]", "", ReturnCode::OK, "", ""},
        ScanCase{"empty", "", "10.0.0.5", ReturnCode::FAILED, "", ""},
        ScanCase{"one character", "[", "", ReturnCode::FAILED, "", ""},
        ScanCase{"only the address", "10.0.0.5", "10.0.0.5", ReturnCode::FAILED, "", ""},
        ScanCase{"no separator", "[RQ3200K]", "", ReturnCode::FAILED, "", ""},
        ScanCase{"separator only at the edge", ":RQ3200K]", "", ReturnCode::FAILED, "", ""}));

TEST(ScanAnswerText, RefusalsAreLogged)
{
    LogCapture log;
    ScanAnswer answer;
    // 'x' is shorter than two characters and '[abc]' has no colon; each refusal logs its own line.
    parseScanReply("x", "", answer);
    parseScanReply("[abc]", "", answer);
    EXPECT_TRUE(log.has(LogLevel::Error, "String should have at least two characters."));
    EXPECT_TRUE(log.has(LogLevel::Error, "Separator ':' not found in the string."));
}

TEST(ScanAnswerText, NormalizedModelIsLogged)
{
    LogCapture log;
    std::string model = "VQJT";
    // normalizeModelName edits the string in place and logs the new name at Info.
    normalizeModelName(model);
    EXPECT_EQ(model, "VQ-JT");
    EXPECT_TRUE(log.has(LogLevel::Info, "DiscoverKQ modelName is updated: VQ-JT"));
}

TEST(ScanNameAnswer, NameAfterTheTagWithoutQuotationMarks)
{
    // nameFromQueryAnswer takes the text after a 'QN ' tag and gives empty text for any other tag.
    // unquoteName removes quotes only when text of at least two characters both starts and ends
    // with one, so a lone or unmatched quote stays.
    EXPECT_EQ(unquoteName(nameFromQueryAnswer("QN \"Amp Rack 1\"")), "Amp Rack 1");
    EXPECT_EQ(unquoteName(nameFromQueryAnswer("QN Amp")), "Amp");
    EXPECT_EQ(nameFromQueryAnswer("QN "), "");
    EXPECT_EQ(nameFromQueryAnswer("XX Amp"), "");
    EXPECT_EQ(unquoteName("\""), "\"");
    EXPECT_EQ(unquoteName("\"\""), "");
    EXPECT_EQ(unquoteName("\"half"), "\"half");
}

TEST(ScanDatagram, TextEndsAtTheFirstNulOrTheDatagram)
{
    // Bytes after the first NUL are ignored; without a NUL the given length bounds the text, so no
    // terminator is needed.
    const char withNul[] = {'[', 'A', ':', 'B', ']', '\0', 'x', 'y'};
    EXPECT_EQ(scanDatagramText(withNul, sizeof withNul), "[A:B]");
    const char full[] = {'[', 'A', ':', 'B', ']'};
    EXPECT_EQ(scanDatagramText(full, sizeof full), "[A:B]");
}

struct BroadcastCase {
    const char *address;
    const char *mask;
    const char *broadcast; // "" when refused
};

void PrintTo(const BroadcastCase &c, std::ostream *os)
{
    *os << c.address << " / " << c.mask << " -> '" << c.broadcast << "'";
}

class BroadcastAddress : public ::testing::TestWithParam<BroadcastCase> {};

TEST_P(BroadcastAddress, OfAddressAndMask)
{
    EXPECT_EQ(DiscoverKQ::broadcastAddress(GetParam().address, GetParam().mask), GetParam().broadcast);
}

// Anything but exactly four decimal parts of 0 to 255 is refused, including empty parts, letters,
// a trailing space and a part with leading zeros such as '0001'.
INSTANTIATE_TEST_SUITE_P(
    Scan, BroadcastAddress,
    ::testing::Values(BroadcastCase{"192.168.1.1", "255.255.255.0", "192.168.1.255"},
                      BroadcastCase{"10.1.2.3", "255.255.0.0", "10.1.255.255"},
                      BroadcastCase{"10.1.2.3", "0.0.0.0", "255.255.255.255"},
                      BroadcastCase{"10.1.2.3", "255.255.255.255", "10.1.2.3"},
                      BroadcastCase{"192.168.1.1", "255.255", ""}, BroadcastCase{"192.168.1", "255.255.255.0", ""},
                      BroadcastCase{"192.168.1.1.1", "255.255.255.0", ""},
                      BroadcastCase{"192.168.1.256", "255.255.255.0", ""},
                      BroadcastCase{"192.168..1", "255.255.255.0", ""}, BroadcastCase{"", "", ""},
                      BroadcastCase{"a.b.c.d", "255.255.255.0", ""},
                      BroadcastCase{"192.168.1.1", "255.255.255.0 ", ""},
                      BroadcastCase{"0001.0.0.1", "255.0.0.0", ""}));

} // namespace
} // namespace vexa::telemetry
