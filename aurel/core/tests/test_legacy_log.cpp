// Process-wide legacy logger: initial state, threshold, console lines, the
// network sink's datagrams and its failure message.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <regex>
#include <string>
#include <vector>

#include "aud_chunk_buffer.h"
#include "aud_legacy_log.h"
#include "aud_socket.h"
#include "syslog_capture.h"
#include "test_support.h"

namespace {

using vexa::test::CaptureFd;
using vexa::test::UdpReceiver;

// Matches the console time stamp: a three-letter capitalised word, a day padded with a space, and
// a 24-hour time.
const std::string k_stamp = "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}";

bool matches(const std::string &text, const std::string &pattern)
{
    // `regex_match` must match the whole text, so the patterns below also pin down the exact
    // number of lines.
    return std::regex_match(text, std::regex(pattern));
}

aud_sockaddr loopback(uint16_t port)
{
    aud_sockaddr address;
    // Only the address is converted to network order here; the port is passed on as the caller
    // gave it.
    aud_sockaddr_set_inet(&address, htonl(INADDR_LOOPBACK), port);
    return address;
}

// Runs first in a fresh process: the state as the program starts.
TEST(LegacyLogInitial, WarningsAndWorseGoToStderrWithATimeStamp)
{
    EXPECT_EQ(log_get_flags(), LOG_FLAG_STDERR);
    EXPECT_EQ(log_get_threshold(), static_cast<unsigned int>(LOG_LEVEL_WARNING));
    EXPECT_EQ(log_get_stream(), stderr);
    // With the default threshold at warning, the notice is dropped and only the error line
    // appears, on stderr and not stdout.
    CaptureFd out(1), err(2);
    log_printf(LOG_LEVEL_NOTICE, "quiet");
    log_printf(LOG_LEVEL_ERROR, "boom %d", 1);
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(matches(err.text(), "^" + k_stamp + " Error: boom 1\n$")) << err.text();
}

// Puts the state back as the program starts it.
class LegacyLogTest : public ::testing::Test {
protected:
    // The logger's settings are process-wide. Resetting before and after each test keeps one
    // test's flags, file or buffer from leaking into the next.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    static void reset()
    {
        log_set_format_buffer(nullptr, 0);
        log_set_file(nullptr);
        log_set_network_address(nullptr);
        log_set_multicast_interface(nullptr);
        log_set_console_level(LOG_LEVEL_WARNING);
        log_set_network_level(LOG_LEVEL_INFO);
        log_set_flags(LOG_FLAG_STDERR);
    }
};

TEST_F(LegacyLogTest, ThresholdFollowsTheSinksThatAreOn)
{
    struct Case {
        const char *name;
        uint32_t flags;
        unsigned int console;
        unsigned int network;
        unsigned int threshold;
    };
    // The threshold is the most verbose level any active sink takes. No sink gives 8, and syslog
    // gives 0. Otherwise it is the lower of the console level (when stdout, stderr or the file is
    // on) and the network level. For example, stdout with network at console 4 and network 2 gives
    // 2. A console level of 9, or an unknown flag alone, both give 8.
    const Case cases[] = {
        {"no sink", 0, 4, 2, 8},
        {"syslog takes everything", LOG_FLAG_SYSLOG | LOG_FLAG_STDERR, 4, 2, 0},
        {"console level", LOG_FLAG_STDOUT, 5, 2, 5},
        {"file alone is a console sink", LOG_FLAG_FILE, 3, 2, 3},
        {"lower network level", LOG_FLAG_STDOUT | LOG_FLAG_NETWORK, 4, 2, 2},
        {"higher network level", LOG_FLAG_STDOUT | LOG_FLAG_NETWORK, 3, 5, 3},
        {"network alone", LOG_FLAG_NETWORK, 1, 6, 6},
        {"console level out of range", LOG_FLAG_STDERR, 9, 2, 8},
        {"unknown flag only", 0x08, 4, 2, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_set_console_level(c.console);
        log_set_network_level(c.network);
        EXPECT_EQ(log_set_flags(c.flags), AUD_SUCCESS);
        EXPECT_EQ(log_get_threshold(), c.threshold);
    }
}

TEST_F(LegacyLogTest, StreamIsTheFirstConsoleSinkOn)
{
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    struct Case {
        uint32_t flags;
        FILE *file;
        FILE *stream;
    };
    // The file wins when it is both flagged and set. Otherwise stderr comes before stdout. Syslog
    // alone leaves no stream, so the result is null.
    const Case cases[] = {
        {LOG_FLAG_FILE | LOG_FLAG_STDERR | LOG_FLAG_STDOUT, file, file},
        {LOG_FLAG_FILE | LOG_FLAG_STDOUT, nullptr, stdout},
        {LOG_FLAG_STDERR | LOG_FLAG_STDOUT, file, stderr},
        {LOG_FLAG_STDOUT, file, stdout},
        {LOG_FLAG_SYSLOG, file, nullptr},
    };
    for (const Case &c : cases) {
        log_set_flags(c.flags);
        log_set_file(c.file);
        EXPECT_EQ(log_get_stream(), c.stream) << std::hex << c.flags;
    }
    log_set_file(nullptr);
    fclose(file);
}

TEST_F(LegacyLogTest, ConsoleSinksWriteLevelNameAndText)
{
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    log_set_file(file);
    log_set_flags(LOG_FLAG_STDOUT | LOG_FLAG_FILE);
    log_set_console_level(LOG_LEVEL_NOTICE);
    std::string printed;
    {
        CaptureFd out(1), err(2);
        // Info is below the notice console level and is dropped. The trailing newline is not
        // doubled, the empty error text produces no line, and level 12 is named "Undefined error".
        log_printf(LOG_LEVEL_INFO, "below");
        log_printf(LOG_LEVEL_NOTICE, "kept %s", "one");
        log_printf(LOG_LEVEL_FATAL, "ends in newline\n");
        log_printf(LOG_LEVEL_ERROR, "%s", "");
        log_dispatch(12, "way up");
        printed = out.text();
        EXPECT_EQ(err.text(), "");
    }
    std::string expected = "^" + k_stamp + " Notice: kept one\n" + k_stamp + " Fatal error: ends in newline\n" +
                           k_stamp + " Undefined error: way up\n$";
    EXPECT_TRUE(matches(printed, expected)) << printed;
    // The same three lines must appear in the file as on stdout. The file is read back from its
    // start through a 1024-byte buffer trimmed to what `fread` returned.
    std::string written(1024, '\0');
    rewind(file);
    written.resize(fread(&written[0], 1, written.size(), file));
    EXPECT_TRUE(matches(written, expected)) << written;
    log_set_file(nullptr);
    fclose(file);
}

TEST_F(LegacyLogTest, FormatBufferBoundsTheText)
{
    char buffer[8];
    // An 8-byte buffer holds 7 characters plus the terminator, so "abcdefghijkl" becomes
    // "abcdefg".
    log_set_format_buffer(buffer, sizeof buffer);
    CaptureFd err(2);
    log_printf(LOG_LEVEL_ERROR, "%s", "abcdefghijkl");
    EXPECT_TRUE(matches(err.text(), "^" + k_stamp + " Error: abcdefg\n$")) << err.text();
}

TEST_F(LegacyLogTest, ChunkBufferIsDispatchedWhole)
{
    aud_chunk_buffer *chunks = nullptr;
    ASSERT_EQ(aud_chunk_buffer_new(&chunks, 4), AUD_SUCCESS);
    aud_chunk_buffer_append_string(chunks, "part one, ");
    aud_chunk_buffer_printf(chunks, "part %s", "two");
    char buffer[9];
    std::string whole, bounded;
    {
        CaptureFd err(2);
        log_chunk_buffer(LOG_LEVEL_ERROR, chunks);
        // Debug is below the warning threshold, so only the first call prints anything, and the
        // text spread over several chunks comes out as one line.
        log_chunk_buffer(LOG_LEVEL_DEBUG, chunks);
        whole = err.text();
    }
    // A 9-byte buffer cuts the joined chunks to 8 characters, "part one".
    log_set_format_buffer(buffer, sizeof buffer);
    {
        CaptureFd err(2);
        log_chunk_buffer(LOG_LEVEL_ERROR, chunks);
        bounded = err.text();
    }
    aud_chunk_buffer_free(chunks);
    EXPECT_TRUE(matches(whole, "^" + k_stamp + " Error: part one, part two\n$")) << whole;
    EXPECT_TRUE(matches(bounded, "^" + k_stamp + " Error: part one\n$")) << bounded;
}

TEST(LegacyLogNames, LevelNames)
{
    // Levels 8 and above, including 99, share the "Undefined error" name.
    const std::pair<unsigned int, const char *> cases[] = {
        {0, "No error"}, {1, "Debug"},           {4, "Warning"},         {6, "Critical error"},
        {7, "Fatal error"}, {8, "Undefined error"}, {99, "Undefined error"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(log_level_name(c.first), c.second);
    }
}

TEST_F(LegacyLogTest, MulticastInterfaceNameLength)
{
    // 62 characters are accepted and 63 are refused; an empty name is also accepted.
    EXPECT_EQ(log_set_multicast_interface(std::string(62, 'e').c_str()), AUD_SUCCESS);
    EXPECT_EQ(log_set_multicast_interface(std::string(63, 'e').c_str()), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(log_set_multicast_interface(""), AUD_SUCCESS);
}

// Syslog takes the bare text at the level's priority, even at level 0,
// while the console sinks keep their own level.
TEST_F(LegacyLogTest, SyslogLetsEvenLevelZeroThrough)
{
    log_set_flags(LOG_FLAG_SYSLOG | LOG_FLAG_STDERR);
    EXPECT_EQ(log_get_threshold(), 0u);
    vexa::test::syslogLines().clear();
    CaptureFd err(2);
    // Level 0 reaches syslog but stays below the console's warning level, so stderr shows only the
    // error line.
    log_printf(LOG_LEVEL_NONE, "to syslog %s", "only");
    log_printf(LOG_LEVEL_ERROR, "%%s stays %s", "literal");
    EXPECT_TRUE(matches(err.text(), "^" + k_stamp + " Error: %s stays literal\n$")) << err.text();
    ASSERT_EQ(vexa::test::syslogLines().size(), 2u);
    EXPECT_EQ(vexa::test::syslogLines()[0].text, "to syslog only");
    // The "%%s" is formatted once into "%s", and syslog receives that text as it is, without
    // formatting it again.
    EXPECT_EQ(vexa::test::syslogLines()[1].text, "%s stays literal");
}

TEST_F(LegacyLogTest, SyslogPriorityFollowsTheLevel)
{
    // Levels 0 to 8, then one above the table.
    const int priorities[] = {6, 7, 6, 5, 4, 3, 2, 1, 3, 3};
    log_set_flags(LOG_FLAG_SYSLOG);
    vexa::test::syslogLines().clear();
    // Level 9 is one past the table and gets the same priority, 3, as level 8.
    for (unsigned int level = 0; level < std::size(priorities); level++) {
        log_printf(level, "level %u", level);
    }
    ASSERT_EQ(vexa::test::syslogLines().size(), std::size(priorities));
    for (unsigned int level = 0; level < std::size(priorities); level++) {
        SCOPED_TRACE(level);
        EXPECT_EQ(vexa::test::syslogLines()[level].priority, priorities[level]);
        EXPECT_EQ(vexa::test::syslogLines()[level].text, "level " + std::to_string(level));
    }
}

// ---- Network sink ----

TEST_F(LegacyLogTest, NetworkMessageCarriesLetterTextAndNul)
{
    UdpReceiver receiver;
    aud_sockaddr address = loopback(receiver.port());
    log_set_network_address(&address);
    ASSERT_EQ(log_set_flags(LOG_FLAG_NETWORK), AUD_SUCCESS);
    // Debug is below the network level of info that `reset` sets, so only one datagram is sent.
    log_printf(LOG_LEVEL_DEBUG, "below the network level");
    log_printf(LOG_LEVEL_INFO, "hello %d", 5);
    auto datagrams = receiver.drain();
    ASSERT_EQ(datagrams.size(), 1u);
    // The datagram holds a level letter, a space, the text and a terminating NUL: 10 bytes for
    // "hello 5".
    EXPECT_EQ(datagrams[0], std::string("I hello 5", 10));
}

// 2 + 2998 characters and the NUL: 1458, 1458 and 85 bytes.
TEST_F(LegacyLogTest, LongNetworkMessageIsSentInPieces)
{
    UdpReceiver receiver;
    aud_sockaddr address = loopback(receiver.port());
    log_set_network_address(&address);
    ASSERT_EQ(log_set_flags(LOG_FLAG_NETWORK), AUD_SUCCESS);
    std::string text;
    // Builds exactly 2998 digits, so the message is "E ", the text and the NUL: 3001 bytes, split
    // into 1458 + 1458 + 85.
    for (size_t i = 0; text.size() < 2998; i++) {
        text += std::to_string(i % 10);
    }
    log_printf(LOG_LEVEL_ERROR, "%s", text.c_str());
    auto datagrams = receiver.drain();
    ASSERT_EQ(datagrams.size(), 3u);
    EXPECT_EQ(datagrams[0].size(), 1458u);
    EXPECT_EQ(datagrams[1].size(), 1458u);
    EXPECT_EQ(datagrams[2].size(), 85u);
    EXPECT_EQ(datagrams[0] + datagrams[1] + datagrams[2], "E " + text + std::string(1, '\0'));
}

TEST_F(LegacyLogTest, NetworkMessageIsCutTo4095Characters)
{
    UdpReceiver receiver;
    aud_sockaddr address = loopback(receiver.port());
    log_set_network_address(&address);
    ASSERT_EQ(log_set_flags(LOG_FLAG_NETWORK), AUD_SUCCESS);
    log_printf(LOG_LEVEL_ERROR, "%s", std::string(6000, 'z').c_str());
    std::string joined;
    for (const auto &d : receiver.drain()) {
        joined += d;
    }
    // 4095 characters, "E " plus 4093 text bytes, then the NUL: 4096 bytes in all.
    EXPECT_EQ(joined, "E " + std::string(4093, 'z') + std::string(1, '\0'));
}

// A destination that refuses datagrams (UDP port 0): the failure is logged
// once on the console and does not loop back into the network sink.
TEST_F(LegacyLogTest, NetworkFailureIsLoggedOnce)
{
    aud_sockaddr refused = loopback(0);
    log_set_network_address(&refused);
    ASSERT_EQ(log_set_flags(LOG_FLAG_NETWORK | LOG_FLAG_STDOUT), AUD_SUCCESS);
    log_set_console_level(LOG_LEVEL_NOTICE);
    // The network level is debug, so the notice about the failure would qualify for the network
    // sink. The expected output still has exactly one failure line on stdout, so it is not sent
    // again.
    log_set_network_level(LOG_LEVEL_DEBUG);
    CaptureFd out(1);
    log_printf(LOG_LEVEL_ERROR, "message");
    EXPECT_TRUE(matches(out.text(), "^" + k_stamp + " Error: message\n" + k_stamp +
                                        " Notice: log_socket: network logging failed: invalid parameter \\(3\\)\n$"))
        << out.text();
}

TEST(SendToChunked, SendsPiecesAndReportsWhatWasSent)
{
    UdpReceiver receiver;
    aud_sockaddr address = loopback(receiver.port());
    int fd = -1;
    ASSERT_EQ(aud_socket_open_dgram(&fd, AF_INET), AUD_SUCCESS);
    const std::string data = "abcdefghij";
    size_t length = data.size();
    // Pieces of at most 4 bytes turn 10 bytes into 4, 4 and 2. On success, `length` reports
    // everything as sent.
    EXPECT_EQ(aud_socket_sendto_chunked(fd, data.data(), &length, &address, 4), AUD_SUCCESS);
    EXPECT_EQ(length, data.size());
    EXPECT_EQ(receiver.drain(), (std::vector<std::string>{"abcd", "efgh", "ij"}));

    aud_sockaddr refused = loopback(0);
    length = data.size();
    // Sending to port 0 fails with invalid parameter and reports 0 bytes sent through `length`.
    EXPECT_EQ(aud_socket_sendto_chunked(fd, data.data(), &length, &refused, 4), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(length, 0u);
    length = data.size();
    // A chunk size of 0 is rejected.
    EXPECT_EQ(aud_socket_sendto_chunked(fd, data.data(), &length, &address, 0), AUD_ERR_INVALIDPARAMETER);
    aud_socket_close(&fd);
}

} // namespace
