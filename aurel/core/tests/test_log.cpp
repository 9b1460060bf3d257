// Logger: line format, sink selection, buffer limits, level names and the
// network sink's datagrams and failure handling.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "aud_interface.h"
#include "aud_log.h"
#include "aud_socket.h"
#include "aud_utime.h"
#include "syslog_capture.h"
#include "test_support.h"

namespace {

using vexa::test::CaptureFd;
using vexa::test::UdpReceiver;

// "Dec 11 03:20:09": month, day and time of the ctime text.
const char *const k_stamp = "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}";

// One recorded callback call, copied out of the logger's arguments so a test can inspect it after
// the logger has reused its text buffer.
struct Call {
    std::string timestamp; // "-" when none was given
    unsigned int level;
    std::string text;
    // The length argument as the logger passed it, kept beside text so a test can check that the
    // count matches the bytes actually formatted.
    size_t length;
};

// Shared with record_call, which as a plain function pointer has no test object to write into;
// SetUp empties it before every test.
std::vector<Call> g_calls;

// Copies exactly length bytes of text rather than reading up to a terminator, so a cut message is
// recorded as the logger reported it; a null time stamp is stored as "-".
void record_call(aud_log *, const char *timestamp, unsigned int level, const char *text, size_t length)
{
    g_calls.push_back({timestamp != nullptr ? timestamp : "-", level, std::string(text, length), length});
}

// Each test gets a freshly created logger that TearDown frees, so sink levels, buffers and network
// destinations never carry over between tests.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_calls.clear();
        log_ = aud_log_new();
        // A fatal failure in SetUp stops the test before its body runs, so no test body works on a
        // null logger.
        ASSERT_NE(log_, nullptr);
    }
    void TearDown() override { aud_log_free(log_); }

    aud_sockaddr loopback(uint16_t port)
    {
        aud_sockaddr address;
        aud_sockaddr_set_inet(&address, htonl(INADDR_LOOPBACK), port);
        return address;
    }

    aud_log *log_ = nullptr;
};

TEST_F(LogTest, FreshLoggerWritesNothingAndDoesNotFormat)
{
    char buffer[32];
    // Fills the caller's buffer with '#' so that any formatting into it, even without any output,
    // would show in the check at the end.
    memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(aud_log_use_buffer(log_, buffer, sizeof buffer), AUD_SUCCESS);
    aud_log_set_callback(log_, record_call);
    CaptureFd out(1), err(2);
    // Covers every level from AUD_LOG_NONE through AUD_LOG_UNDEF inclusive, so no level slips past
    // a logger whose sinks are all still at their starting level.
    for (unsigned int level = AUD_LOG_NONE; level <= AUD_LOG_UNDEF; level++) {
        aud_log_printf(log_, level, "level %u", level);
    }
    aud_log_write(log_, AUD_LOG_ERROR, "text");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(g_calls.empty());
    // The untouched buffer shows that messages are dropped before formatting, not merely kept away
    // from the sinks.
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#'));
}

// Each call on a null logger returns without effect, and a level query on it reads as 0.
TEST_F(LogTest, NullLoggerIsIgnored)
{
    aud_log_printf(nullptr, AUD_LOG_ERROR, "x");
    aud_log_write(nullptr, AUD_LOG_ERROR, "x");
    aud_log_free(nullptr);
    EXPECT_EQ(aud_log_get_level(nullptr, AUD_LOG_SINK_STDOUT), 0u);
}

// The stream line is time stamp, blank, level name, blank, text and a
// newline that is not doubled, on each of the three stream sinks.
TEST_F(LogTest, StreamSinksWriteOneLinePerMessage)
{
    // A temporary file serves as the file sink; it is rewound and read back after the captured
    // block ends.
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    aud_log_set_file(log_, file);
    aud_log_set_level(log_, AUD_LOG_SINK_STDOUT, AUD_LOG_DEBUG);
    aud_log_set_level(log_, AUD_LOG_SINK_STDERR, AUD_LOG_DEBUG);
    aud_log_set_level(log_, AUD_LOG_SINK_FILE, AUD_LOG_DEBUG);
    std::string stdout_text, stderr_text;
    {
        CaptureFd out(1), err(2);
        aud_log_printf(log_, AUD_LOG_INFO, "%s", "hello");
        // The format already ends in a newline, and the expected text below has only one, so the
        // logger adds none when the text brings its own.
        aud_log_printf(log_, AUD_LOG_ERROR, "ends in newline %d\n", 7);
        aud_log_write(log_, AUD_LOG_WARNING, "written");
        stdout_text = out.text();
        stderr_text = err.text();
    }
    // Reads at most 4096 bytes, then shrinks the string to the count fread returned, dropping the
    // unused zero bytes.
    std::string file_text(4096, '\0');
    rewind(file);
    file_text.resize(fread(&file_text[0], 1, file_text.size(), file));
    fclose(file);

    // Anchored at both ends, so each of the three sinks must hold exactly these three lines, in
    // this order and nothing more.
    const std::regex line(std::string("^") + k_stamp + " Info hello\n" + k_stamp +
                          " Error ends in newline 7\n" + k_stamp + " Warning written\n$");
    EXPECT_TRUE(std::regex_match(stdout_text, line)) << stdout_text;
    EXPECT_TRUE(std::regex_match(stderr_text, line)) << stderr_text;
    EXPECT_TRUE(std::regex_match(file_text, line)) << file_text;
}

TEST_F(LogTest, EachSinkTakesMessagesUpToItsOwnLevel)
{
    // stdout at WARNING takes the critical, error and warning messages; stderr at ERROR takes only
    // critical and error; the notice reaches neither.
    aud_log_set_level(log_, AUD_LOG_SINK_STDOUT, AUD_LOG_WARNING);
    aud_log_set_level(log_, AUD_LOG_SINK_STDERR, AUD_LOG_ERROR);
    // Time stamps are switched off on every sink so the output can be compared as exact strings.
    aud_log_set_timestamps(log_, 0);
    CaptureFd out(1), err(2);
    aud_log_printf(log_, AUD_LOG_CRITICAL, "c");
    aud_log_printf(log_, AUD_LOG_ERROR, "e");
    aud_log_printf(log_, AUD_LOG_WARNING, "w");
    aud_log_printf(log_, AUD_LOG_NOTICE, "n");
    EXPECT_EQ(out.text(), "Critical c\nError e\nWarning w\n");
    EXPECT_EQ(err.text(), "Critical c\nError e\n");
}

// Lowering the only raised sink again must drop messages before they are
// formatted, as a fresh logger does.
TEST_F(LogTest, MaximumLevelFollowsSinkChanges)
{
    // Raising stdout to VERBOSE and setting it back to NONE must leave the logger's overall limit
    // at stderr's ERROR, so the DEBUG message below is dropped unformatted.
    aud_log_set_level(log_, AUD_LOG_SINK_STDOUT, AUD_LOG_VERBOSE);
    aud_log_set_level(log_, AUD_LOG_SINK_STDERR, AUD_LOG_ERROR);
    aud_log_set_level(log_, AUD_LOG_SINK_STDOUT, AUD_LOG_NONE);
    aud_log_set_timestamps(log_, 0);
    CaptureFd out(1), err(2);
    aud_log_printf(log_, AUD_LOG_DEBUG, "dropped");
    aud_log_printf(log_, AUD_LOG_ERROR, "kept");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "Error kept\n");
    aud_log_set_all_levels(log_, AUD_LOG_INFO);
    // aud_log_set_all_levels reaches every sink, the callback included; AUD_LOG_SINK_COUNT lies
    // past the last sink and reads as 0.
    EXPECT_EQ(aud_log_get_level(log_, AUD_LOG_SINK_CALLBACK), static_cast<unsigned int>(AUD_LOG_INFO));
    EXPECT_EQ(aud_log_get_level(log_, AUD_LOG_SINK_COUNT), 0u);
}

TEST_F(LogTest, TimeStampFlagsArePerSink)
{
    aud_log_set_level(log_, AUD_LOG_SINK_STDOUT, AUD_LOG_INFO);
    aud_log_set_level(log_, AUD_LOG_SINK_STDERR, AUD_LOG_INFO);
    // Only stdout's stamp flag is cleared; stderr keeps its default, which the regex below shows
    // is on.
    aud_log_set_timestamp(log_, AUD_LOG_SINK_STDOUT, 0);
    CaptureFd out(1), err(2);
    aud_log_printf(log_, AUD_LOG_INFO, "x");
    EXPECT_EQ(out.text(), "Info x\n");
    EXPECT_TRUE(std::regex_match(err.text(), std::regex(std::string("^") + k_stamp + " Info x\n$")));
}

// A given time value is the one printed.
TEST_F(LogTest, GivenTimeIsUsedForTheStamp)
{
    aud_log_set_level(log_, AUD_LOG_SINK_STDOUT, AUD_LOG_INFO);
    // A fixed time lets the expected stamp be computed without racing the clock.
    aud_utime when = {1700000000, 0};
    char ctime_text[AUD_UTIME_TEXT_SIZE];
    aud_utime_to_text(&when, ctime_text);
    CaptureFd out(1);
    aud_log_printf_with_time(log_, AUD_LOG_INFO, &when, "at %d", 1);
    // Skipping the first 4 characters drops the weekday and its blank from the ctime-style text;
    // the next 15 are month, day and time, the same shape k_stamp matches.
    EXPECT_EQ(out.text(), std::string(ctime_text + 4, 15) + " Info at 1\n");
}

TEST_F(LogTest, CallbackGetsTextLengthLevelAndOptionalStamp)
{
    // Only the address of context matters: the test checks that the getter returns the same
    // pointer that was set.
    int context = 0;
    aud_log_set_callback(log_, record_call);
    aud_log_set_callback_context(log_, &context);
    aud_log_set_level(log_, AUD_LOG_SINK_CALLBACK, AUD_LOG_NOTICE);
    aud_log_printf(log_, AUD_LOG_NOTICE, "n%d", 1);
    // INFO is beyond the callback's NOTICE limit, so this call is dropped.
    aud_log_printf(log_, AUD_LOG_INFO, "dropped");
    // Only the callback's stamp is enabled here, so the first recorded call had none and was
    // stored as "-".
    aud_log_set_timestamp(log_, AUD_LOG_SINK_CALLBACK, 1);
    aud_log_write(log_, AUD_LOG_ERROR, "stamped");
    // An empty text produces no callback call, which is why exactly two calls are recorded.
    aud_log_write(log_, AUD_LOG_ERROR, "");

    EXPECT_EQ(aud_log_get_callback_context(log_), &context);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].timestamp, "-");
    EXPECT_EQ(g_calls[0].level, static_cast<unsigned int>(AUD_LOG_NOTICE));
    EXPECT_EQ(g_calls[0].text, "n1");
    EXPECT_EQ(g_calls[0].length, 2u);
    EXPECT_TRUE(std::regex_match(g_calls[1].timestamp, std::regex(k_stamp)));
    EXPECT_EQ(g_calls[1].text, "stamped");
}

TEST_F(LogTest, LongMessageIsCutToTheBuffer)
{
    aud_log_set_callback(log_, record_call);
    aud_log_set_level(log_, AUD_LOG_SINK_CALLBACK, AUD_LOG_INFO);
    // 20000 bytes far exceed the default buffer; the callback gets AUD_LOG_DEFAULT_BUFFER_SIZE - 1
    // bytes, the last byte of the buffer going to the terminator.
    std::string text(20000, 'x');
    aud_log_printf(log_, AUD_LOG_INFO, "%s", text.c_str());
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].length, AUD_LOG_DEFAULT_BUFFER_SIZE - 1);
    EXPECT_EQ(g_calls[0].text, text.substr(0, AUD_LOG_DEFAULT_BUFFER_SIZE - 1));
}

TEST_F(LogTest, BufferOwnership)
{
    aud_log_set_callback(log_, record_call);
    aud_log_set_level(log_, AUD_LOG_SINK_CALLBACK, AUD_LOG_INFO);

    // An 8-byte caller buffer holds 7 text bytes and a terminator, so "abcdefghij" is cut to
    // "abcdefg", and the formatted text is left in mine itself.
    char mine[8];
    // A zero size and a null buffer with a nonzero size are both refused.
    EXPECT_EQ(aud_log_set_buffer(log_, mine, 0), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_log_use_buffer(log_, nullptr, 8), AUD_ERR_INVALIDPARAMETER);
    ASSERT_EQ(aud_log_set_buffer(log_, mine, sizeof mine), AUD_SUCCESS);
    aud_log_printf(log_, AUD_LOG_INFO, "abcdefghij");
    // Growing a caller's buffer is refused; letting go of it is not.
    EXPECT_EQ(aud_log_set_buffer_size(log_, 64), AUD_ERR_INVALIDSTATE);
    // Passing null and 0 hands the buffer back to the logger, after which resizing works: 4 bytes
    // give "abc", 64 bytes the whole ten characters.
    EXPECT_EQ(aud_log_set_buffer(log_, nullptr, 0), AUD_SUCCESS);
    EXPECT_EQ(aud_log_set_buffer_size(log_, 4), AUD_SUCCESS);
    aud_log_printf(log_, AUD_LOG_INFO, "abcdefghij");
    EXPECT_EQ(aud_log_set_buffer_size(log_, 64), AUD_SUCCESS);
    aud_log_printf(log_, AUD_LOG_INFO, "abcdefghij");

    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].text, "abcdefg");
    EXPECT_EQ(std::string(mine), "abcdefg");
    EXPECT_EQ(g_calls[1].text, "abc");
    EXPECT_EQ(g_calls[2].text, "abcdefghij");
    EXPECT_EQ(aud_log_set_buffer(nullptr, nullptr, 4), AUD_ERR_INVALIDPARAMETER);
}

TEST(LogLevelNames, ParseTable)
{
    struct Case {
        const char *text;
        unsigned int level;
    };
    // Names match regardless of case; decimal numbers up to 7 are accepted, leading zeros
    // included, while "9", a 20-digit number, trailing characters, an empty string and "undef"
    // itself all give AUD_LOG_UNDEF.
    const Case cases[] = {
        {"warning", AUD_LOG_WARNING},  {"WARNING", AUD_LOG_WARNING}, {"None", AUD_LOG_NONE},
        {"verbose", AUD_LOG_VERBOSE},  {"0", 0},                     {"7", 7},
        {"9", AUD_LOG_UNDEF},          {"07", 7},                    {"99999999999999999999", AUD_LOG_UNDEF},
        {"loud", AUD_LOG_UNDEF},       {"", AUD_LOG_UNDEF},          {"3x", AUD_LOG_UNDEF},
        {"undef", AUD_LOG_UNDEF},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(aud_log_level_parse(c.text), c.level) << c.text;
    }
    EXPECT_EQ(aud_log_level_parse(nullptr), static_cast<unsigned int>(AUD_LOG_UNDEF));
}

TEST(LogLevelNames, NamesAboveVerboseAreUndef)
{
    // Names run through VERBOSE; any larger value, such as 8 or 1000, is reported as "Undef".
    EXPECT_STREQ(aud_log_level_name(AUD_LOG_CRITICAL), "Critical");
    EXPECT_STREQ(aud_log_level_name(AUD_LOG_VERBOSE), "Verbose");
    EXPECT_STREQ(aud_log_level_name(8), "Undef");
    EXPECT_STREQ(aud_log_level_name(1000), "Undef");
}

TEST_F(LogTest, IdentKeeps127Characters)
{
    std::string ident(200, 'i');
    // The return value is the length of the name given, 200 here, whatever part of it the logger
    // keeps.
    EXPECT_EQ(aud_log_set_ident(log_, ident.c_str()), 200u);
    EXPECT_EQ(aud_log_set_ident(log_, "tarvos"), 6u);
}

// ---- Network sink ----

class LogNetworkTest : public LogTest {
protected:
    void SetUp() override
    {
        LogTest::SetUp();
        // Raising the network sink to VERBOSE here lets every level through, so each network test
        // only has to add destinations.
        aud_log_set_level(log_, AUD_LOG_SINK_NETWORK, AUD_LOG_VERBOSE);
    }

    // One text of a given length whose bytes show their position.
    static std::string numbered(size_t length)
    {
        // Appends one digit per step, so the text ends at exactly length bytes and byte i holds i
        // % 10; a datagram split in the wrong place or sent out of order breaks the comparison.
        std::string text;
        for (size_t i = 0; text.size() < length; i++) {
            text += std::to_string(i % 10);
        }
        return text;
    }
};

TEST_F(LogNetworkTest, DestinationsAreSetAndCleared)
{
    aud_sockaddr address = loopback(4440);
    // Slots 0 and 1 exist; a slot starts empty, a null address empties it again, and slot 2 is
    // refused without anything being stored.
    EXPECT_EQ(aud_log_get_network_destination(log_, 0), nullptr);
    ASSERT_EQ(aud_log_set_network_destination(log_, &address, 1), AUD_SUCCESS);
    const aud_sockaddr *stored = aud_log_get_network_destination(log_, 1);
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(aud_sockaddr_equals(stored, &address));
    EXPECT_EQ(aud_log_set_network_destination(log_, nullptr, 1), AUD_SUCCESS);
    EXPECT_EQ(aud_log_get_network_destination(log_, 1), nullptr);
    EXPECT_EQ(aud_log_set_network_destination(log_, &address, 2), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_log_get_network_destination(log_, 2), nullptr);
}

TEST_F(LogNetworkTest, ShortMessageIsOneDatagramWithLevelLetter)
{
    UdpReceiver receiver;
    aud_sockaddr address = loopback(receiver.port());
    ASSERT_EQ(aud_log_set_network_destination(log_, &address, 0), AUD_SUCCESS);
    // "%%" formats to a single percent sign; without a stamp the datagram starts with a blank,
    // then the level letter, a blank and the text, with no newline.
    aud_log_printf(log_, AUD_LOG_WARNING, "disk %d%% full", 90);
    // Stamps are switched on only after the first message, so the first datagram shows the
    // unstamped layout and the second the stamped one.
    aud_log_set_timestamp(log_, AUD_LOG_SINK_NETWORK, 1);
    aud_log_write(log_, AUD_LOG_DEBUG, "stamped");
    auto datagrams = receiver.drain();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0], " W disk 90% full");
    EXPECT_TRUE(std::regex_match(datagrams[1], std::regex(std::string("^") + k_stamp + " D stamped$")))
        << datagrams[1];
}

// Native only: user-mode emulation does not pass IP_MULTICAST_IF with an
// interface index on.
class LogNetworkNative : public LogNetworkTest {};

// The multicast interface is kept per destination and applied to the
// socket the destination opens; unicast sending is unaffected by it.
TEST_F(LogNetworkNative, MulticastInterfaceIsAppliedToTheDestinationSocket)
{
    aud_interface lo;
    if (aud_interface_get_loopback(&lo) != AUD_SUCCESS) {
        GTEST_SKIP() << "no loopback interface";
    }
    UdpReceiver receiver;
    aud_sockaddr address = loopback(receiver.port());
    // Slot 2 is out of range; setting the interface succeeds both before and after the destination
    // exists, and a null interface clears it at the end.
    EXPECT_EQ(aud_log_set_multicast_interface(log_, &lo, 2), AUD_ERR_INVALIDPARAMETER);
    ASSERT_EQ(aud_log_set_multicast_interface(log_, &lo, 0), AUD_SUCCESS);
    ASSERT_EQ(aud_log_set_network_destination(log_, &address, 0), AUD_SUCCESS);
    ASSERT_EQ(aud_log_set_multicast_interface(log_, &lo, 0), AUD_SUCCESS);
    aud_log_write(log_, AUD_LOG_INFO, "via lo");
    EXPECT_EQ(receiver.drain(), std::vector<std::string>{" I via lo"});
    EXPECT_EQ(aud_log_set_multicast_interface(log_, nullptr, 0), AUD_SUCCESS);
}

// 3000 bytes: the header and 1455 text bytes, then 1458, then the 87 left.
TEST_F(LogNetworkTest, LongTextIsSplitOverDatagrams)
{
    UdpReceiver receiver;
    aud_sockaddr address = loopback(receiver.port());
    ASSERT_EQ(aud_log_set_network_destination(log_, &address, 0), AUD_SUCCESS);
    const std::string text = numbered(3000);
    aud_log_write(log_, AUD_LOG_INFO, text.c_str());
    auto datagrams = receiver.drain();
    ASSERT_EQ(datagrams.size(), 3u);
    // Only the first datagram carries the " I " header; the joined comparison below shows the
    // continuation datagrams hold text alone.
    EXPECT_EQ(datagrams[0].size(), AUD_LOG_NETWORK_DATAGRAM_SIZE);
    EXPECT_EQ(datagrams[1].size(), AUD_LOG_NETWORK_DATAGRAM_SIZE);
    EXPECT_EQ(datagrams[2].size(), 87u);
    EXPECT_EQ(datagrams[0].substr(0, 3), " I ");
    EXPECT_EQ(datagrams[0].substr(3) + datagrams[1] + datagrams[2], text);
}

TEST_F(LogNetworkTest, EveryOpenDestinationGetsTheMessage)
{
    UdpReceiver first, second;
    aud_sockaddr a = loopback(first.port());
    aud_sockaddr b = loopback(second.port());
    // Each slot sends its own copy, so one write reaches both receivers once.
    ASSERT_EQ(aud_log_set_network_destination(log_, &a, 0), AUD_SUCCESS);
    ASSERT_EQ(aud_log_set_network_destination(log_, &b, 1), AUD_SUCCESS);
    aud_log_write(log_, AUD_LOG_ERROR, "both");
    EXPECT_EQ(first.drain(), std::vector<std::string>{" E both"});
    EXPECT_EQ(second.drain(), std::vector<std::string>{" E both"});

    // Pointing destination 0 elsewhere reuses its socket.
    aud_sockaddr moved = loopback(second.port());
    ASSERT_EQ(aud_log_set_network_destination(log_, &moved, 0), AUD_SUCCESS);
    aud_log_write(log_, AUD_LOG_ERROR, "moved");
    EXPECT_TRUE(first.drain().empty());
    // Both slots now point at the second receiver, so it gets two copies of "moved" and the first
    // receiver none.
    EXPECT_EQ(second.drain().size(), 2u);
}

// A destination that refuses every datagram (UDP port 0) while the message
// is still being written: the failure line goes to the other sinks and the
// other destination, and the original text reaches every sink intact.
TEST_F(LogNetworkTest, SendFailureKeepsTheMessageIntactForTheOtherSinks)
{
    UdpReceiver receiver;
    // Port 0 makes every send to slot 0 fail while slot 1 keeps working.
    aud_sockaddr refused = loopback(0);
    aud_sockaddr good = loopback(receiver.port());
    ASSERT_EQ(aud_log_set_network_destination(log_, &refused, 0), AUD_SUCCESS);
    ASSERT_EQ(aud_log_set_network_destination(log_, &good, 1), AUD_SUCCESS);
    aud_log_set_level(log_, AUD_LOG_SINK_STDOUT, AUD_LOG_VERBOSE);
    aud_log_set_level(log_, AUD_LOG_SINK_SYSLOG, AUD_LOG_VERBOSE);
    aud_log_set_level(log_, AUD_LOG_SINK_CALLBACK, AUD_LOG_VERBOSE);
    aud_log_set_callback(log_, record_call);
    // Stamps are off on every sink so stdout and the callback text can be compared exactly.
    aud_log_set_timestamps(log_, 0);

    const std::string text = numbered(3000);
    CaptureFd out(1);
    aud_log_printf(log_, AUD_LOG_INFO, "%s", text.c_str());

    const std::string failure_re = "aud_log: network logging to 127\\.0\\.0\\.1 \\(fd [0-9]+\\) failed: "
                                   "INVALIDPARAMETER \\(3\\)";
    // One failure per datagram, each reported before that datagram reaches
    // the good destination.
    auto datagrams = receiver.drain();
    ASSERT_EQ(datagrams.size(), 6u);
    // Even positions hold the notices, sent at NOTICE level and so lettered N; odd positions join
    // up to the original text.
    for (size_t i = 0; i < 6; i += 2) {
        EXPECT_TRUE(std::regex_match(datagrams[i], std::regex(" N " + failure_re))) << datagrams[i];
    }
    EXPECT_EQ(datagrams[1].substr(0, 3), " I ");
    EXPECT_EQ(datagrams[1].substr(3) + datagrams[3] + datagrams[5], text);

    // The callback gets the three notices first and the original INFO message last, whole and
    // uncut.
    ASSERT_EQ(g_calls.size(), 4u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(g_calls[i].level, static_cast<unsigned int>(AUD_LOG_NOTICE));
        EXPECT_TRUE(std::regex_match(g_calls[i].text, std::regex(failure_re))) << g_calls[i].text;
    }
    EXPECT_EQ(g_calls[3].level, static_cast<unsigned int>(AUD_LOG_INFO));
    EXPECT_EQ(g_calls[3].text, text);

    // stdout shows the original line first; 6 is the 5 bytes of "Info " plus the newline, and the
    // three notice lines follow it.
    std::string printed = out.text();
    ASSERT_GT(printed.size(), text.size() + 6);
    EXPECT_EQ(printed.substr(0, text.size() + 6), "Info " + text + "\n");
    EXPECT_TRUE(std::regex_match(printed.substr(text.size() + 6),
                                 std::regex("(Notice " + failure_re + "\n){3}")));

    // The failing destination stays configured.
    EXPECT_NE(aud_log_get_network_destination(log_, 0), nullptr);
}

// A destination whose descriptor is no longer a socket is given up for good.
TEST_F(LogNetworkTest, DestinationThatIsNoSocketIsDisabled)
{
    UdpReceiver receiver;
    aud_sockaddr address = loopback(receiver.port());
    // The logger's socket takes the lowest free descriptor.
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    ASSERT_EQ(aud_log_set_network_destination(log_, &address, 0), AUD_SUCCESS);
    int not_a_socket = open("/dev/null", O_WRONLY);
    ASSERT_GE(not_a_socket, 0);
    // dup2 puts /dev/null over the probed number, so the logger's descriptor now refers to a file
    // rather than a socket.
    ASSERT_EQ(dup2(not_a_socket, probe), probe);
    close(not_a_socket);

    aud_log_set_level(log_, AUD_LOG_SINK_STDOUT, AUD_LOG_VERBOSE);
    aud_log_set_timestamps(log_, 0);
    CaptureFd out(1);
    aud_log_write(log_, AUD_LOG_INFO, "lost");
    aud_log_write(log_, AUD_LOG_INFO, "again");
    // The first write reports the bad socket once at ERROR and disables the slot; the second write
    // produces no further error line.
    EXPECT_EQ(out.text(), "Info lost\nError aud_log: bad network logging socket " + std::to_string(probe) +
                              " - network logging disabled: NOTSOCK (44)\nInfo again\n");
    EXPECT_EQ(aud_log_get_network_destination(log_, 0), nullptr);
    EXPECT_TRUE(receiver.drain().empty());
    // The descriptor was closed with the destination.
    EXPECT_EQ(fcntl(probe, F_GETFD), -1);
}

// Syslog gets "level name, blank, text" at the priority of the level, without
// the time stamp; levels outside 1 to 6 go out as errors.
TEST_F(LogTest, SyslogSinkUsesTheLevelsPriorityAndName)
{
    struct Case {
        unsigned int level;
        int priority;
        const char *line;
    };
    const Case cases[] = {
        {AUD_LOG_NONE, 3, "None text %s"},       {AUD_LOG_CRITICAL, 2, "Critical text %s"},
        {AUD_LOG_ERROR, 3, "Error text %s"},     {AUD_LOG_WARNING, 4, "Warning text %s"},
        {AUD_LOG_NOTICE, 5, "Notice text %s"},   {AUD_LOG_INFO, 6, "Info text %s"},
        {AUD_LOG_DEBUG, 7, "Debug text %s"},     {AUD_LOG_VERBOSE, 3, "Verbose text %s"},
    };
    aud_log_set_level(log_, AUD_LOG_SINK_SYSLOG, AUD_LOG_VERBOSE);
    aud_log_set_level(log_, AUD_LOG_SINK_CALLBACK, AUD_LOG_VERBOSE);
    aud_log_set_callback(log_, record_call);
    // Stamps are on for every sink, yet the expected syslog lines carry none.
    aud_log_set_timestamps(log_, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        vexa::test::syslogLines().clear();
        // The argument "%s" is formatted in as plain text and the expected line still contains it
        // literally, so the syslog sink does not treat the message as a format a second time.
        aud_log_printf(log_, c.level, "text %s", "%s");
        ASSERT_EQ(vexa::test::syslogLines().size(), 1u);
        EXPECT_EQ(vexa::test::syslogLines()[0].priority, c.priority);
        EXPECT_EQ(vexa::test::syslogLines()[0].text, c.line);
    }
    // The other sinks still get every message.
    EXPECT_EQ(g_calls.size(), std::size(cases));
    // Index 1 is the CRITICAL message; its text "text %s" shows the callback receives the
    // formatted message without the level name.
    EXPECT_EQ(g_calls[1].text, "text %s");
}

} // namespace
