// The status messages a smart child reads from the main unit.
#include "main_unit_status.h"
#include "telemetry_test_support.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vexa::telemetry {
namespace {

using testkit::LogCapture;

// Appends the NUL byte that ends each status message on the stream, so msg("A") is the two bytes
// 'A' and NUL, and msg("") is a lone NUL.
std::string msg(const std::string &text)
{
    return text + std::string(1, '\0');
}

// One scripted stream: the reads go to feed() in order, and messages needs at least as many
// entries as reads, since the test indexes both with the same counter.
struct StreamCase {
    const char *what;
    std::vector<std::string> reads;
    // After each read: the message it completed, or nullptr.
    std::vector<const char *> messages;
};

// Lets gtest name a failing case by its description instead of printing its bytes.
void PrintTo(const StreamCase &c, std::ostream *os)
{
    *os << c.what;
}

class StatusStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StatusStream, GivesTheNewestCompleteMessage)
{
    const StreamCase &c = GetParam();
    MainUnitStream stream;
    for (size_t i = 0; i < c.reads.size(); ++i) {
        // Seeded with a marker so the test can tell that feed() writes the output only when it
        // reports a complete message.
        std::string message = "untouched";
        // One stream object takes every read of a case, so text after the last NUL of a read stays
        // pending and joins the next read: "{\"b" followed by "\":2}" and a NUL gives {"b":2}.
        const bool complete = stream.feed(c.reads[i].data(), c.reads[i].size(), message);
        if (c.messages[i]) {
            EXPECT_TRUE(complete) << "read " << i;
            EXPECT_EQ(message, c.messages[i]) << "read " << i;
        } else {
            EXPECT_FALSE(complete) << "read " << i;
            EXPECT_EQ(message, "untouched") << "read " << i;
        }
    }
}

// When one read completes several messages, only the last is given; a read that completes none
// reports nothing, even if an earlier read completed one.
INSTANTIATE_TEST_SUITE_P(
    MainUnit, StatusStream,
    ::testing::Values(StreamCase{"one message", {msg("{\"a\":1}")}, {"{\"a\":1}"}},
                      StreamCase{"two messages in one read give the second", {msg("A") + msg("B")}, {"B"}},
                      StreamCase{"read ending in half a message gives the last complete one",
                                 {msg("A") + "{\"b"},
                                 {"A"}},
                      StreamCase{"the half is completed by the next read", {msg("A") + "{\"b", "\":2}" + msg("")},
                                 {"A", "{\"b\":2}"}},
                      StreamCase{"no NUL at all is no message yet", {"{\"a\":", "1}", std::string(1, '\0')},
                                 {nullptr, nullptr, "{\"a\":1}"}},
                      StreamCase{"empty message", {std::string(1, '\0')}, {""}}));

TEST(StatusStream, EndlessTextWithoutNulIsDropped)
{
    MainUnitStream stream;
    LogCapture log;
    // Five 1024-byte reads with no NUL are 5120 bytes in all; the pending text must stay under
    // 5120, so text without an end is dropped rather than kept whole, and an error is logged.
    const std::string chunk(1024, 'x');
    std::string message;
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(stream.feed(chunk.data(), chunk.size(), message));
    }
    EXPECT_LT(stream.pendingSize(), 4096u + 1024u);
    EXPECT_TRUE(log.hasPrefix(LogLevel::Error, "Main unit status message too long"));
}

TEST(StatusMessage, ReadsXyteIdSwitchAndDelay)
{
    MainUnitStatus status;
    ASSERT_EQ(parseMainUnitStatus("{\"protocol\":1,\"telemetry\":{\"status\":{\"cloud-id\":\"c\",\"xyte-id\":\"X-1\","
                                  "\"enabled\":true,\"registered\":true,\"error\":\"\",\"delay\":\"45\"}}}",
                                  status),
              ReturnCode::OK);
    EXPECT_EQ(status.xyteId, "X-1");
    EXPECT_TRUE(status.enabled);
    EXPECT_EQ(status.delay, "45");
}

TEST(StatusMessage, RefusesWhatIsNoStatus)
{
    // Each is refused with JSON_ERROR and logs at least one line: unparsable or cut text, a top
    // level that is no object, a telemetry object without status, and a status that is no object.
    for (const char *text : {"", "{", "not json", "[1,2]", "{\"telemetry\":{}}", "{\"telemetry\":{\"status\":3}}"}) {
        LogCapture log;
        MainUnitStatus status;
        EXPECT_EQ(parseMainUnitStatus(text, status), ReturnCode::JSON_ERROR) << text;
        EXPECT_GT(log.count(), 0u) << text;
    }
    LogCapture log;
    MainUnitStatus status;
    // "{" fails inside the JSON parser itself, and the parser's error name appears in the log
    // line.
    parseMainUnitStatus("{", status);
    EXPECT_TRUE(log.has(LogLevel::Error, "deserializeJson() failed for res_json: IncompleteInput"));
}

TEST(StatusMessage, DelayMustBeDecimalSeconds)
{
    // Only nonempty runs of decimal digits pass: a sign, trailing text such as a newline and a
    // command, and a seven-digit number are all refused.
    EXPECT_TRUE(isTelemetryDelay("30"));
    EXPECT_TRUE(isTelemetryDelay("600"));
    EXPECT_FALSE(isTelemetryDelay(""));
    EXPECT_FALSE(isTelemetryDelay("-5"));
    EXPECT_FALSE(isTelemetryDelay("30\n; rm"));
    EXPECT_FALSE(isTelemetryDelay("1234567"));
}

} // namespace
} // namespace vexa::telemetry
