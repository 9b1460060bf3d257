/*
 * Tests SOIP_Connector against fake TCP and UDP peers on the loopback address: how commands are
 * framed, where a reply ends (after about 200 ms of silence, with one trailing carriage return
 * removed) and which failures close the socket. Further groups cover the command and subscription
 * connections, the free reply helpers parseReply, splitTokens, findSubscribedItem and clearItems,
 * and the polling of items through getTelemetry. The remaining tests run startTelemetry, which
 * connects by itself, starts a notification thread and an events thread as the item list needs,
 * and hands every line to the callback set with setEventCallback; stopTelemetry must end those
 * threads and close both sockets. Callbacks write into the fixture's CallbackRecorder, whose
 * recorded lines, item-list pointers, thread ids and times the tests check.
 */
#include "soip_connector.h"

#include "fake_peer.h"
#include "logging.h"
#include "telemetry_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vexa::telemetry {
namespace {

using namespace std::chrono_literals;
using test::FakePeer;
using test::PeerReply;

using testkit::CallbackRecorder;
using testkit::eventItem;
using testkit::g_lastContext;
using testkit::k_patience;
using testkit::LogCapture;
using testkit::pollFails;
using testkit::pollOk;
using testkit::polledItem;
using testkit::recordLine;
using testkit::subscriptionItem;

// recording is declared after recorder, so it is built from a recorder that already exists and is
// destroyed before it.
class SoipTest : public ::testing::Test {
protected:
    CallbackRecorder recorder;
    testkit::RecordingCallbacks recording{recorder};
};

// Counts the open descriptors of this process; the directory handle itself is counted as well, but
// it is open on every call, so a before/after comparison is unaffected.
size_t openDescriptors()
{
    size_t count = 0;
    // The "." and ".." entries are not descriptors, which is why names starting with a dot are
    // skipped.
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *e = readdir(dir)) {
        count += e->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count;
}

// ---------------------------------------------------------------------------
// Framing of commands and replies

TEST(SoipFraming, CommandIsSentWithExactlyOneCarriageReturn)
{
    // The connector adds a carriage return only when the command lacks one, so both spellings
    // reach the peer as exactly "GF\r".
    for (const char *command : {"GF", "GF\r"}) {
        FakePeer peer(FakePeer::Transport::Tcp);
        // A subscription port of 0 opens no second connection.
        SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", peer.port(), 0);
        ASSERT_EQ(conn.connectSocket(), ReturnCode::OK);
        peer.onCommand("GF", PeerReply::line("GF C"));
        std::string reply;
        EXPECT_EQ(conn.sendCommand(command, reply), ReturnCode::OK);
        EXPECT_EQ(reply, "GF C");
        EXPECT_EQ(peer.received(), "GF\r");
    }
}

// Builds a reply sent in several writes with `gap` between them, for checking which pauses the
// connector treats as the end of a reply.
PeerReply chunks(std::vector<std::string> parts, std::chrono::milliseconds gap)
{
    PeerReply r;
    r.chunks = std::move(parts);
    r.gap = gap;
    return r;
}

// Holds back the first byte of the reply by `delay`.
PeerReply late(PeerReply r, std::chrono::milliseconds delay)
{
    r.delay = delay;
    return r;
}

// Makes the peer close its end once the reply is sent.
PeerReply thenClose(PeerReply r)
{
    r.close = true;
    return r;
}

// One row of the reply table: the peer's behaviour, the expected return code and text, and whether
// the connector should have closed its socket.
struct ReplyCase {
    const char *what;
    FakePeer::Transport transport;
    PeerReply reply;
    ReturnCode rc;
    std::string text; // delivered reply when rc is OK
    bool socketClosed;
};

// gtest prints this for a failing row in place of a raw byte dump of the struct.
void PrintTo(const ReplyCase &c, std::ostream *os)
{
    *os << c.what << " (" << (c.transport == FakePeer::Transport::Tcp ? "tcp" : "udp") << ") -> " << toInt(c.rc)
        << ", " << ::testing::PrintToString(c.text) << (c.socketClosed ? ", socket closed" : "");
}

class SoipReply : public ::testing::TestWithParam<ReplyCase> {};

// The same command goes out over TCP or UDP; the row decides how the peer answers and what the
// connector must make of it.
TEST_P(SoipReply, IsWhatArrivesUntilTheLineGoesQuiet)
{
    const ReplyCase &c = GetParam();
    FakePeer peer(c.transport);
    peer.onCommand("CMD", c.reply);
    ConnectorType type = c.transport == FakePeer::Transport::Tcp ? ConnectorType::Tcp : ConnectorType::Udp;
    SOIP_Connector conn(type, "127.0.0.1", peer.port(), 0);
    ASSERT_EQ(conn.connectSocket(), ReturnCode::OK);

    // Preset to "stale", so the error rows also prove that a failed command clears the reply.
    std::string reply = "stale";
    LogCapture log;
    EXPECT_EQ(conn.sendCommand("CMD", reply), c.rc);
    if (c.rc == ReturnCode::OK) {
        EXPECT_EQ(reply, c.text);
    } else {
        EXPECT_EQ(reply, "");
    }
    // A closed socket must show in the descriptor, in isConnected and in the logged read error,
    // and all three must agree.
    EXPECT_EQ(conn.telemetrySocket() < 0, c.socketClosed);
    EXPECT_EQ(conn.isConnected(), !c.socketClosed);
    EXPECT_EQ(log.hasPrefix(LogLevel::Error, "doRecv: Socket closed, read failed. "), c.socketClosed);
}

// 200 bytes, more than one read takes over TCP and more than the 80 a UDP read keeps.
const std::string k_long(200, 'x');

// Worked rows: "GF C\r\r" loses only its last CR; "GR 1,W,L,S\rGR 2,W,L,S\r" keeps the inner CR;
// parts 100 ms apart are joined because the gap is shorter than the 200 ms of silence, while a
// 1000 ms pause ends the reply after the first line; a first byte after 50 ms is awaited, one
// after 450 ms is a TIMEOUT; UDP datagrams 50 ms apart are joined, and a 200-byte datagram is cut
// to 80.
INSTANTIATE_TEST_SUITE_P(
    Soip, SoipReply,
    ::testing::Values(
        ReplyCase{"trailing CR removed", FakePeer::Transport::Tcp, PeerReply::line("ACK GETSBST 0"), ReturnCode::OK,
                  "ACK GETSBST 0", false},
        ReplyCase{"only one CR removed", FakePeer::Transport::Tcp, PeerReply::raw("GF C\r\r"), ReturnCode::OK,
                  "GF C\r", false},
        ReplyCase{"no CR at all", FakePeer::Transport::Tcp, PeerReply::raw("GF C"), ReturnCode::OK, "GF C", false},
        ReplyCase{"several lines", FakePeer::Transport::Tcp, PeerReply::raw("GR 1,W,L,S\rGR 2,W,L,S\r"),
                  ReturnCode::OK, "GR 1,W,L,S\rGR 2,W,L,S", false},
        ReplyCase{"split reply joined", FakePeer::Transport::Tcp,
                  chunks({"ACK AUD", "IOLEVEL", " 18\r"}, 100ms), ReturnCode::OK, "ACK AUDIOLEVEL 18", false},
        ReplyCase{"longer than one read", FakePeer::Transport::Tcp, PeerReply::line(k_long), ReturnCode::OK, k_long,
                  false},
        // The first byte may take up to 200 ms.
        ReplyCase{"reply within the wait", FakePeer::Transport::Tcp, late(PeerReply::line("GF C"), 50ms),
                  ReturnCode::OK, "GF C", false},
        // Silence ends the reply: what comes a second later is not part of it.
        ReplyCase{"pause ends the reply", FakePeer::Transport::Tcp, chunks({"GF C\r", "GY N\r"}, 1000ms),
                  ReturnCode::OK, "GF C", false},
        ReplyCase{"silence", FakePeer::Transport::Tcp, PeerReply::silence(), ReturnCode::TIMEOUT, "", false},
        ReplyCase{"later than the wait", FakePeer::Transport::Tcp, late(PeerReply::line("GF C"), 450ms),
                  ReturnCode::TIMEOUT, "", false},
        // Data followed by a close is dropped: the connection is gone.
        ReplyCase{"reply then close", FakePeer::Transport::Tcp, thenClose(PeerReply::line("GF C")),
                  ReturnCode::SOCKET_ERROR, "", true},
        ReplyCase{"close without reply", FakePeer::Transport::Tcp, thenClose(PeerReply::silence()),
                  ReturnCode::SOCKET_ERROR, "", true},
        ReplyCase{"udp reply", FakePeer::Transport::Udp, PeerReply::line("ACK VERSION 1.2"), ReturnCode::OK,
                  "ACK VERSION 1.2", false},
        ReplyCase{"udp datagrams joined", FakePeer::Transport::Udp, chunks({"A\r", "B\r"}, 50ms), ReturnCode::OK,
                  "A\rB", false},
        ReplyCase{"udp oversized datagram cut to 80", FakePeer::Transport::Udp, PeerReply::line(k_long),
                  ReturnCode::OK, std::string(80, 'x'), false},
        // An empty datagram reads like a closed connection.
        ReplyCase{"udp empty datagram", FakePeer::Transport::Udp, PeerReply::raw(""), ReturnCode::SOCKET_ERROR, "",
                  true},
        ReplyCase{"udp silence", FakePeer::Transport::Udp, PeerReply::silence(), ReturnCode::TIMEOUT, "", false}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) {
        // Test names may hold only letters, digits and underscores, so "trailing CR removed"
        // becomes "trailing_CR_removed".
        std::string name = info.param.what;
        for (char &ch : name) {
            if (!isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

// A peer that never pauses would make the reply grow for as long as it
// talks; the connector gives up on such a connection.
TEST(SoipFraming, EndlessReplyIsCutOffAndTheConnectionClosed)
{
    FakePeer peer(FakePeer::Transport::Tcp);
    PeerReply flood;
    // Forty 1000-byte parts every 5 ms never leave the 200 ms of silence that ends a reply.
    for (int i = 0; i < 40; ++i) {
        flood.chunks.push_back(std::string(1000, 'z'));
    }
    flood.gap = 5ms;
    peer.onCommand("CMD", flood);
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", peer.port(), 0);
    ASSERT_EQ(conn.connectSocket(), ReturnCode::OK);
    std::string reply;
    // Instead of delivering the 40000 bytes, the connector fails the command, clears the reply and
    // closes the socket.
    EXPECT_EQ(conn.sendCommand("CMD", reply), ReturnCode::SOCKET_ERROR);
    EXPECT_EQ(reply, "");
    EXPECT_LT(conn.telemetrySocket(), 0);
}

TEST(SoipFraming, SendAfterPeerResetFailsAndClosesTheSocket)
{
    FakePeer peer(FakePeer::Transport::Tcp);
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", peer.port(), 0);
    ASSERT_EQ(conn.connectSocket(), ReturnCode::OK);
    // Waiting for the accepted connection makes the reset hit the connector's socket rather than a
    // connection still being set up.
    ASSERT_TRUE(peer.waitForOpenConnections(1, k_patience));
    peer.resetConnections();
    LogCapture log;
    std::string reply;
    EXPECT_EQ(conn.sendCommand("GF", reply), ReturnCode::SEND_FAILED);
    // The system error text sits between the two fixed parts, so only what comes before and after
    // it is matched.
    EXPECT_TRUE(log.hasAround(LogLevel::Error, "Error sending request: (",
                              ") on: 127.0.0.1:" + std::to_string(peer.port()) + ", close the socket"));
    EXPECT_LT(conn.telemetrySocket(), 0);
    EXPECT_FALSE(conn.isConnected());
    // The next command finds no socket.
    EXPECT_EQ(conn.sendCommand("GF", reply), ReturnCode::SOCKET_ERROR);
    EXPECT_TRUE(log.has(LogLevel::Error, "Can't send on invalid socket to IP: 127.0.0.1"));
}

// A device that closed its end answers the next data with a reset; a send
// after that must fail, not end the whole program with SIGPIPE.
TEST(SoipFraming, SendToAClosedPeerFailsWithoutEndingTheProcess)
{
    FakePeer peer(FakePeer::Transport::Tcp);
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", peer.port(), 0);
    ASSERT_EQ(conn.connectSocket(), ReturnCode::OK);
    ASSERT_TRUE(peer.waitForOpenConnections(1, k_patience));
    peer.closeConnections();
    // The pause lets the peer's close arrive first; which of the two codes each send returns then
    // depends on timing, so both are accepted, and reaching the end of the test shows SIGPIPE did
    // not end the process.
    std::this_thread::sleep_for(50ms);
    std::string reply;
    ReturnCode first = conn.sendCommand("GF", reply);
    EXPECT_TRUE(first == ReturnCode::POLL_FAILED || first == ReturnCode::SOCKET_ERROR) << toInt(first);
    ReturnCode second = conn.sendCommand("GF", reply);
    EXPECT_TRUE(second == ReturnCode::SEND_FAILED || second == ReturnCode::SOCKET_ERROR) << toInt(second);
    EXPECT_LT(conn.telemetrySocket(), 0);
}

TEST(SoipFraming, EmptyCommandAndUnconnectedSocketAreRefused)
{
    // Port 1 and connectSocket never called; the empty command is refused as an argument error
    // even before the missing socket is noticed.
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", 1, 0);
    std::string reply;
    EXPECT_EQ(conn.sendCommand("", reply), ReturnCode::INVALID_ARGUMENT);
    EXPECT_EQ(conn.sendCommand("GF", reply), ReturnCode::SOCKET_ERROR);
    EXPECT_FALSE(conn.isConnected());
}

// ---------------------------------------------------------------------------
// Connections

TEST(SoipConnection, SubscriptionPortCarriesItsOwnCommands)
{
    FakePeer commands(FakePeer::Transport::Tcp);
    FakePeer notifications(FakePeer::Transport::Tcp);
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", commands.port(), notifications.port());
    ASSERT_EQ(conn.connectSocket(), ReturnCode::OK);
    EXPECT_TRUE(conn.isConnected());
    notifications.onCommand("SR O", PeerReply::line("SR O"));
    std::string reply;
    // The third argument picks the connection by port: the command goes to the subscription peer
    // only, and the command peer receives nothing.
    EXPECT_EQ(conn.sendCommand("SR O", reply, notifications.port()), ReturnCode::OK);
    EXPECT_EQ(reply, "SR O");
    EXPECT_EQ(notifications.commands(), std::vector<std::string>{"SR O"});
    EXPECT_TRUE(commands.commands().empty());
}

TEST(SoipConnection, RefusedSubscriptionKeepsTheCommandConnection)
{
    FakePeer commands(FakePeer::Transport::Tcp);
    // The command port accepts, the subscription port refuses: connectSocket fails, but the
    // command socket stays open, and isConnected is false because it needs both.
    uint16_t refused = test::refusedTcpPort();
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", commands.port(), refused);
    LogCapture log;
    EXPECT_EQ(conn.connectSocket(), ReturnCode::SOCKET_ERROR);
    EXPECT_GE(conn.telemetrySocket(), 0);
    EXPECT_LT(conn.subscriptionSocket(), 0);
    EXPECT_FALSE(conn.isConnected());
    EXPECT_TRUE(log.has(LogLevel::Error,
                        "isConnected: subSocket is invalid, 127.0.0.1:" + std::to_string(refused)));
}

TEST(SoipConnection, FailuresToConnect)
{
    uint16_t refused = test::refusedTcpPort();
    {
        // A refused connection leaves nothing to start on, so startTelemetry reports NO_CONNECTION
        // instead of running.
        SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", refused, 0);
        LogCapture log;
        EXPECT_EQ(conn.connectSocket(), ReturnCode::SOCKET_ERROR);
        EXPECT_TRUE(log.has(LogLevel::Error, "Failed connecting to device at: 127.0.0.1:" +
                                                 std::to_string(refused) + ", err:Connection refused"));
        TelemetryItemList items;
        EXPECT_EQ(conn.startTelemetry(items), ReturnCode::NO_CONNECTION);
        EXPECT_TRUE(log.has(LogLevel::Error, "Can't start telemetry, no connection"));
    }
    {
        // 300 is no valid octet, so the address is refused and no socket is left open.
        SOIP_Connector conn(ConnectorType::Udp, "300.1.2.3", 49494, 0);
        LogCapture log;
        EXPECT_EQ(conn.connectSocket(), ReturnCode::SOCKET_ERROR);
        EXPECT_TRUE(log.has(LogLevel::Error, "Failed Invalid address for: 300.1.2.3"));
        EXPECT_LT(conn.telemetrySocket(), 0);
    }
}

// A UDP port on the loopback address on which nothing listens.
uint16_t unusedUdpPort()
{
    // Binding to port 0 makes the kernel pick a free port, read back with getsockname; closing the
    // socket leaves the port with no listener.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// A speaker that is switched off answers a datagram with "port
// unreachable": the wait for the reply fails, and the error left on the
// socket shows the connection as lost.
TEST(SoipConnection, PendingSocketErrorFailsTheWaitAndTheConnection)
{
    // Connecting a UDP socket needs no listener, so connectSocket succeeds; the port-unreachable
    // error only comes back after the command is sent.
    SOIP_Connector conn(ConnectorType::Udp, "127.0.0.1", unusedUdpPort(), 0);
    ASSERT_EQ(conn.connectSocket(), ReturnCode::OK);
    EXPECT_TRUE(conn.isConnected());
    LogCapture log;
    std::string reply;
    EXPECT_EQ(conn.sendCommand("VERSION", reply), ReturnCode::POLL_FAILED);
    EXPECT_TRUE(log.hasPrefix(LogLevel::Error, "Error: poll() failed: "));
    EXPECT_FALSE(conn.isConnected());
}

TEST(SoipConnection, LocalConnectorNeedsNoSocket)
{
    // A Local connector reports success and connected without any socket.
    SOIP_Connector conn(ConnectorType::Local, "127.0.0.1", 0, 0);
    LogCapture log;
    EXPECT_EQ(conn.connectSocket(), ReturnCode::OK);
    EXPECT_TRUE(log.has(LogLevel::Debug, "connectSocket: Skipping DRQ/VQ SOIP socket..."));
    EXPECT_TRUE(conn.isConnected());
    EXPECT_LT(conn.telemetrySocket(), 0);
}

// ---------------------------------------------------------------------------
// Reply parsing and notification matching

struct ParseCase {
    // The reply text handed to parseReply.
    const char *reply;
    // Chooses between a number item and a string item as the target.
    bool numberItem;
    ReturnCode rc;
    // "-" stands for an item that is left without a valid value.
    const char *value; // item text afterwards
};

void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(std::string(c.reply)) << (c.numberItem ? " into a number" : " into a string")
        << " -> " << toInt(c.rc) << ", " << ::testing::PrintToString(std::string(c.value));
}

class SoipParseReply : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SoipParseReply, SetsTheItemFromTheReply)
{
    const ParseCase &c = GetParam();
    std::unique_ptr<TelemetryItem> item;
    if (c.numberItem) {
        // The item names and their second arguments only set up the two item types; the row
        // decides what the reply should make of them.
        item = std::make_unique<TelemetryNumber>("alarm-limit3", "", 0);
    } else {
        item = std::make_unique<TelemetryString>("state", "multiple");
    }
    LogCapture log;
    EXPECT_EQ(parseReply(c.reply, *item), c.rc);
    EXPECT_EQ(item->isValid() ? item->toString() : "-", c.value);
    if (c.rc == ReturnCode::PARSE_ERROR) {
        // Every parse error must also be logged with the item's name and the full reply.
        EXPECT_TRUE(log.has(LogLevel::Error, "parse error in reply for '" + item->name() + "', data: '" +
                                                 c.reply + "'"));
    }
}

// Worked rows: "GR 3,W,L,S" sets the number item to 3, the token after "GR"; "GR 1" has too few
// tokens and "GR X,..." no number; "GY S", "GY N", "GF C" and "GF F" map to standby, online,
// online and fault; unknown letters or the "GQ" command return OK but leave the item invalid;
// "OK", "GF " and "XF C" are parse errors.
INSTANTIATE_TEST_SUITE_P(Soip, SoipParseReply,
                         ::testing::Values(ParseCase{"GR 3,W,L,S", true, ReturnCode::OK, "3"},
                                           ParseCase{"GR 1", true, ReturnCode::PARSE_ERROR, "-"},
                                           ParseCase{"GR X,W,L,S", true, ReturnCode::PARSE_ERROR, "-"},
                                           ParseCase{"GY S", false, ReturnCode::OK, "standby"},
                                           ParseCase{"GY N", false, ReturnCode::OK, "online"},
                                           ParseCase{"GY Q", false, ReturnCode::OK, "-"},
                                           ParseCase{"GF C", false, ReturnCode::OK, "online"},
                                           ParseCase{"GF F", false, ReturnCode::OK, "fault"},
                                           ParseCase{"GF X", false, ReturnCode::OK, "-"},
                                           ParseCase{"GQ 12345", false, ReturnCode::OK, "-"},
                                           ParseCase{"OK", false, ReturnCode::PARSE_ERROR, "-"},
                                           ParseCase{"GF ", false, ReturnCode::PARSE_ERROR, "-"},
                                           ParseCase{"XF C", false, ReturnCode::PARSE_ERROR, "-"}));

TEST(SoipTokens, SplitAtCommasAndBlanks)
{
    using V = std::vector<std::string>;
    // Every comma and every blank splits, so "a, b" gives an empty token between the two, a
    // trailing comma gives a final empty token, and the empty string gives one empty token.
    EXPECT_EQ(splitTokens("GR 1,W,L,S"), (V{"GR", "1", "W", "L", "S"}));
    EXPECT_EQ(splitTokens("a,,b"), (V{"a", "", "b"}));
    EXPECT_EQ(splitTokens("a, b"), (V{"a", "", "b"}));
    EXPECT_EQ(splitTokens("a,"), (V{"a", ""}));
    EXPECT_EQ(splitTokens("word"), (V{"word"}));
    EXPECT_EQ(splitTokens(""), (V{""}));
}

TEST(SoipTokens, FindSubscribedItemMatchesTokenByToken)
{
    TelemetryItemList items;
    items.push_back(std::make_unique<TelemetryString>("state", "multiple"));
    // The first item is a plain string item and takes no part in matching.
    items.push_back(subscriptionItem("first", "GR 1,W,L,S"));
    items.push_back(subscriptionItem("second", "GR *,*,O,S"));
    items.push_back(subscriptionItem("third", "W,L,2,*"));

    struct {
        const char *line;
        const char *found;
    } cases[] = {
        {"GR 1,W,L,S", "first"}, {"GR 2,W,O,S", "second"}, {"GR 2,W,L,S", nullptr},
        {"GR 1,W,L", nullptr},   {"GR 1,W,L,S,X", nullptr}, {"W,L,2,O", "third"},
        {"X,L,2,O", nullptr},    {"", nullptr},             {"GR 1,W,L,C", nullptr},
    };
    for (const auto &c : cases) {
        TelemetryItem *item = findSubscribedItem(items, c.line);
        if (c.found) {
            ASSERT_NE(item, nullptr) << c.line;
            EXPECT_EQ(item->name(), c.found) << c.line;
        } else {
            EXPECT_EQ(item, nullptr) << c.line;
        }
    }
}

TEST(SoipTokens, ClearItemsNullsSubscriptionItemsWithThePrefix)
{
    TelemetryItemList items;
    items.push_back(subscriptionItem("alarm-open", "GR *,*,O,S"));
    items.push_back(subscriptionItem("other", "GR *,*,Z,S"));
    items.push_back(std::make_unique<TelemetryNumber>("alarm-polled", "", 0));
    for (auto &item : items) {
        item->setValue("1");
    }
    // Only subscription items whose names start with "alarm" are nulled; "other" does not start
    // with the prefix, and "alarm-polled" is no subscription item, so both keep "1".
    clearItems(items, "alarm");
    EXPECT_TRUE(items[0]->isNull());
    EXPECT_EQ(items[1]->toString(), "1");
    EXPECT_EQ(items[2]->toString(), "1");
}

TEST_F(SoipTest, NotificationTextReachesTheCallbackLineByLine)
{
    // handleNotification needs no connection or thread, so an unconnected connector on port 1
    // serves here.
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", 1, 0);
    conn.setEventCallback(recordLine);
    TelemetryItemList items;
    // The text is split at the carriage return, and each line goes to the callback together with
    // the item list.
    conn.handleNotification(items, "GR 1,W,L,S\rGR 2,W,L,S");
    auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].line, "GR 1,W,L,S");
    EXPECT_EQ(calls[1].line, "GR 2,W,L,S");
    EXPECT_EQ(calls[0].items, &items);
}

// ---------------------------------------------------------------------------
// Polling

TEST(SoipPoll, ListsWithoutPolledItemsSucceed)
{
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", 1, 0);
    TelemetryItemList items;
    // An empty list and a list holding only subscription and event items send nothing and succeed.
    EXPECT_EQ(conn.getTelemetry(items), ReturnCode::OK);
    items.push_back(subscriptionItem("alarm-open", "GR *,*,O,S"));
    items.push_back(eventItem("clip", "AUDIOLEVEL"));
    EXPECT_EQ(conn.getTelemetry(items), ReturnCode::OK);
}

TEST(SoipPoll, CountsFailedItemsAgainstTheWholeList)
{
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", 1, 0);
    TelemetryItemList items;
    items.push_back(subscriptionItem("alarm-open", "GR *,*,O,S"));
    items.push_back(polledItem("good", "", pollOk));
    items.push_back(polledItem("bad", "", pollFails));
    items.push_back(polledItem("nocallback", "", nullptr));
    LogCapture log;
    // The failing item and the item without a callback both count as failed, and the subscription
    // item counts toward the total, hence 2/4; the good item still gets its value.
    EXPECT_EQ(conn.getTelemetry(items), ReturnCode::ITEMS_FAILED);
    EXPECT_TRUE(log.has(LogLevel::Error, "getTelemetry: 2/4 items failed"));
    EXPECT_EQ(items[1]->toString(), "1");

    TelemetryItemList allBad;
    allBad.push_back(polledItem("bad1", "", pollFails));
    allBad.push_back(polledItem("bad2", "", pollFails));
    // When every item fails the log says ALL instead of a fraction.
    EXPECT_EQ(conn.getTelemetry(allBad), ReturnCode::ITEMS_FAILED);
    EXPECT_TRUE(log.has(LogLevel::Error, "getTelemetry: ALL 2 items failed"));
}

TEST(SoipPoll, SystemInformationOnlyForTheLocalUnit)
{
    TelemetryItemList items;
    items.push_back(polledItem("ram_used", "sysinfo", pollOk));

    SOIP_Connector remote(ConnectorType::Udp, "127.0.0.1", 1, 0);
    // g_lastContext is preset to the list, so an unchanged pointer shows that the callback never
    // ran.
    g_lastContext = &items;
    // A sysinfo item is skipped on a connector that is not Local and counts as failed.
    EXPECT_EQ(remote.getTelemetry(items), ReturnCode::ITEMS_FAILED);
    EXPECT_EQ(g_lastContext, &items); // skipped, callback not run
    EXPECT_FALSE(items[0]->isValid());

    SOIP_Connector local(ConnectorType::Local, "127.0.0.1", 0, 0);
    // The Local connector runs it and passes a context of its own, neither null nor the item list.
    EXPECT_EQ(local.getTelemetry(items), ReturnCode::OK);
    EXPECT_NE(g_lastContext, nullptr);
    EXPECT_NE(g_lastContext, &items);

    // Items without "sysinfo" get a null context on other connectors.
    TelemetryItemList plain;
    plain.push_back(polledItem("state", "", pollOk));
    EXPECT_EQ(remote.getTelemetry(plain), ReturnCode::OK);
    EXPECT_EQ(g_lastContext, nullptr);
}

// ---------------------------------------------------------------------------
// Start, threads, stop

const TelemetryItemList *g_startupContext = nullptr;

// A startup callback: records the context it was given and asks the subscription connection for
// "SR O".
ReturnCode startupStep(TelemetryItem &, Connector &connector, void *context)
{
    g_startupContext = static_cast<TelemetryItemList *>(context);
    std::string reply;
    connector.sendCommand("SR O", reply, connector.subscriptionPort());
    return ReturnCode::OK;
}

// Each thread test gets a command peer and a notification peer.
class SoipThreads : public SoipTest {
protected:
    FakePeer commands{FakePeer::Transport::Tcp};
    FakePeer notifications{FakePeer::Transport::Tcp};
};

TEST_F(SoipThreads, StartRunsStartupItemsAndNotificationsReachTheCallback)
{
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", commands.port(), notifications.port());
    conn.setEventCallback(recordLine);
    TelemetryItemList items;
    items.push_back(subscriptionItem("alarm-limit1", "GR 1,W,L,S"));
    auto startup = std::make_unique<TelemetryString>("@startup", "clear-alarms");
    startup->setCallback(startupStep);
    items.push_back(std::move(startup));
    items.push_back(subscriptionItem("alarm-limit2", "GR 2,W,L,S"));

    // The @startup item runs during startTelemetry with the item list as context and is then taken
    // out of the list, leaving the other two in their order.
    ASSERT_EQ(conn.startTelemetry(items), ReturnCode::OK);
    EXPECT_EQ(g_startupContext, &items);
    EXPECT_TRUE(notifications.waitForCommand("SR O", k_patience));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->name(), "alarm-limit1");
    EXPECT_EQ(items[1]->name(), "alarm-limit2");
    // The subscription port starts the notification thread; with no event items there is no events
    // thread.
    EXPECT_TRUE(conn.notificationThreadRunning());
    EXPECT_FALSE(conn.eventsThreadRunning());

    ASSERT_TRUE(notifications.push("GR 1,W,L,S\rGR 2,W,L,S\r"));
    ASSERT_TRUE(recorder.waitForCalls(2));
    auto calls = recorder.calls();
    EXPECT_EQ(calls[0].line, "GR 1,W,L,S");
    EXPECT_EQ(calls[1].line, "GR 2,W,L,S");
    EXPECT_EQ(calls[0].items, &items);
    // Callbacks run on the connector's thread, not on the test's.
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());

    // Polls share the command connection with the running thread.
    commands.onCommand("GF", PeerReply::line("GF C"));
    std::string reply;
    EXPECT_EQ(conn.sendCommand("GF", reply), ReturnCode::OK);
    EXPECT_EQ(reply, "GF C");

    // The thread waits up to one second for data, so a stop that returns in under 900 ms shows the
    // wait is interrupted.
    auto before = std::chrono::steady_clock::now();
    conn.stopTelemetry();
    // The thread's one-second wait is cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
    EXPECT_FALSE(conn.notificationThreadRunning());
    EXPECT_LT(conn.telemetrySocket(), 0);
    EXPECT_LT(conn.subscriptionSocket(), 0);
    // Both peers must see their connections closed once stopTelemetry returns.
    EXPECT_TRUE(commands.waitForOpenConnections(0, k_patience));
    EXPECT_TRUE(notifications.waitForOpenConnections(0, k_patience));
}

TEST_F(SoipThreads, EventsThreadSendsEventCommandsAndPassesReplies)
{
    FakePeer speaker(FakePeer::Transport::Udp);
    speaker.onCommand("AUDIOLEVEL", PeerReply::line("ACK AUDIOLEVEL 18"));
    speaker.onCommand("DRIVERFAULTS 1", PeerReply::line("ACK DRIVERFAULTS 1 0x00000000"));
    SOIP_Connector conn(ConnectorType::Udp, "127.0.0.1", speaker.port(), 0);
    conn.setEventCallback(recordLine);
    TelemetryItemList items;
    items.push_back(eventItem("clip", "AUDIOLEVEL"));
    // An event item with no command is never sent, and no reply is expected for it.
    items.push_back(eventItem("limit", "")); // never sent
    items.push_back(eventItem("driverfault", "DRIVERFAULTS 1"));

    ASSERT_EQ(conn.startTelemetry(items), ReturnCode::OK);
    EXPECT_TRUE(conn.eventsThreadRunning());
    EXPECT_FALSE(conn.notificationThreadRunning());
    // Seeing AUDIOLEVEL twice shows the events thread has started at least a second pass over the
    // items.
    EXPECT_TRUE(speaker.waitForCommand("AUDIOLEVEL", k_patience, 2));
    ASSERT_TRUE(recorder.waitForCalls(2));
    conn.stopTelemetry();
    EXPECT_FALSE(conn.eventsThreadRunning());

    auto calls = recorder.calls();
    EXPECT_EQ(calls[0].line, "ACK AUDIOLEVEL 18");
    EXPECT_EQ(calls[1].line, "ACK DRIVERFAULTS 1 0x00000000");
    for (const auto &command : speaker.commands()) {
        EXPECT_TRUE(command == "AUDIOLEVEL" || command == "DRIVERFAULTS 1") << command;
    }
    // Nothing runs any more once stopTelemetry has returned.
    size_t seen = recorder.calls().size();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(recorder.calls().size(), seen);
}

// The only event item has no command, so no events thread starts, and with subscription port 0
// neither does a notification thread.
TEST_F(SoipThreads, ItemsWithoutCommandsStartNoEventsThread)
{
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", commands.port(), 0);
    TelemetryItemList items;
    items.push_back(eventItem("limit", ""));
    ASSERT_EQ(conn.startTelemetry(items), ReturnCode::OK);
    EXPECT_FALSE(conn.eventsThreadRunning());
    EXPECT_FALSE(conn.notificationThreadRunning());
    conn.stopTelemetry();
}

TEST_F(SoipThreads, ClosedNotificationConnectionStopsTheConnector)
{
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", commands.port(), notifications.port());
    conn.setEventCallback(recordLine);
    commands.onCommand("AUDIOLEVEL", PeerReply::line("ACK AUDIOLEVEL 0"));
    TelemetryItemList items;
    items.push_back(subscriptionItem("alarm-limit1", "GR 1,W,L,S"));
    items.push_back(eventItem("clip", "AUDIOLEVEL"));
    ASSERT_EQ(conn.startTelemetry(items), ReturnCode::OK);
    ASSERT_TRUE(notifications.waitForOpenConnections(1, k_patience));

    LogCapture log;
    // A closed subscription connection counts as a socket error that stops the whole connector,
    // not just its own thread.
    notifications.closeConnections();
    EXPECT_TRUE(log.waitFor(LogLevel::Error, "Socket error detected, stop telemetry for: 127.0.0.1:" +
                                                 std::to_string(notifications.port())));
    // Both threads end on their own, and both sockets are closed.
    auto end = std::chrono::steady_clock::now() + k_patience;
    while ((conn.notificationThreadRunning() || conn.eventsThreadRunning()) &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(conn.notificationThreadRunning());
    EXPECT_FALSE(conn.eventsThreadRunning());
    EXPECT_FALSE(conn.isConnected());
    EXPECT_LT(conn.telemetrySocket(), 0);
    EXPECT_TRUE(commands.waitForOpenConnections(0, k_patience));

    // The owner's stop collects the ended threads.
    conn.stopTelemetry();
    size_t seen = recorder.calls().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.calls().size(), seen);
}

// A reset is as final as a close: the thread stops the connector instead of
// failing its poll every 50 ms until the next gather notices.
TEST_F(SoipThreads, ResetNotificationConnectionStopsTheConnector)
{
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", commands.port(), notifications.port());
    conn.setEventCallback(recordLine);
    TelemetryItemList items;
    items.push_back(subscriptionItem("alarm-limit1", "GR 1,W,L,S"));
    ASSERT_EQ(conn.startTelemetry(items), ReturnCode::OK);
    ASSERT_TRUE(notifications.waitForOpenConnections(1, k_patience));

    LogCapture log;
    notifications.resetConnections();
    EXPECT_TRUE(log.waitFor(LogLevel::Error, "Socket error detected, stop telemetry for: 127.0.0.1:" +
                                                 std::to_string(notifications.port())));
    EXPECT_TRUE(commands.waitForOpenConnections(0, k_patience));
    EXPECT_FALSE(conn.isConnected());
    conn.stopTelemetry();
    EXPECT_FALSE(conn.notificationThreadRunning());
    // At most one failed poll is logged before the reset stops the connector.
    EXPECT_LE(log.countPrefix(LogLevel::Error, "Error: poll() failed: "), 1);
}

// A second start (the reconnect path) must end the threads of the first one
// before it returns, so the caller may free the first list at once and no
// thread runs twice.
TEST_F(SoipThreads, RestartEndsTheOldThreadsBeforeTheOldListGoes)
{
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", commands.port(), notifications.port());
    conn.setEventCallback(recordLine);
    commands.onCommand("AUDIOLEVEL", PeerReply::line("ACK AUDIOLEVEL 1"));
    auto makeList = [] {
        auto items = std::make_unique<TelemetryItemList>();
        items->push_back(subscriptionItem("alarm-limit1", "GR 1,W,L,S"));
        items->push_back(eventItem("clip", "AUDIOLEVEL"));
        return items;
    };

    // Each list lives on the heap so it can be freed the moment the second start returns.
    auto first = makeList();
    ASSERT_EQ(conn.startTelemetry(*first), ReturnCode::OK);
    ASSERT_TRUE(recorder.waitForCalls(1));

    auto second = makeList();
    ASSERT_EQ(conn.startTelemetry(*second), ReturnCode::OK);
    const TelemetryItemList *freed = first.get();
    // Freeing the first list is only sound because the second start has already ended the threads
    // that used it.
    first.reset();
    recorder.clear();

    // Two accepted connections but one open shows the second start opened a new subscription
    // connection and closed the first.
    ASSERT_TRUE(notifications.waitForAcceptedConnections(2, k_patience));
    ASSERT_TRUE(notifications.waitForOpenConnections(1, k_patience));
    ASSERT_TRUE(notifications.push("GR 1,W,L,S\r"));
    ASSERT_TRUE(recorder.waitForCalls(3));
    std::set<std::thread::id> eventThreads;
    for (const auto &call : recorder.calls()) {
        EXPECT_EQ(call.items, second.get());
        EXPECT_NE(call.items, freed);
        if (call.line == "ACK AUDIOLEVEL 1") {
            eventThreads.insert(call.thread);
        }
    }
    // A single thread id behind every AUDIOLEVEL reply shows that exactly one events thread was
    // left running.
    EXPECT_EQ(eventThreads.size(), 1u);
    conn.stopTelemetry();
}

TEST_F(SoipThreads, StartAndStopLeaveNoDescriptorBehind)
{
    commands.onCommand("AUDIOLEVEL", PeerReply::line("ACK AUDIOLEVEL 1"));
    // Taken after the fixture's peers exist, so only what the connector opens and fails to close
    // changes the count.
    size_t before = openDescriptors();
    {
        SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", commands.port(), notifications.port());
        conn.setEventCallback(recordLine);
        TelemetryItemList items;
        items.push_back(subscriptionItem("alarm-limit1", "GR 1,W,L,S"));
        items.push_back(eventItem("clip", "AUDIOLEVEL"));
        // Three starts with no stop in between: each must replace the previous threads and
        // connections, which is why every peer counts four accepted connections.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(conn.startTelemetry(items), ReturnCode::OK);
            ASSERT_TRUE(conn.notificationThreadRunning());
            ASSERT_TRUE(conn.eventsThreadRunning());
        }
        conn.stopTelemetry();
        // A connector dropped while running ends its threads too.
        ASSERT_EQ(conn.startTelemetry(items), ReturnCode::OK);
    }
    ASSERT_TRUE(commands.waitForAcceptedConnections(4, k_patience));
    ASSERT_TRUE(notifications.waitForAcceptedConnections(4, k_patience));
    ASSERT_TRUE(commands.waitForOpenConnections(0, k_patience));
    ASSERT_TRUE(notifications.waitForOpenConnections(0, k_patience));
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(commands.acceptedConnections(), 4u);
}

// The lines an installer reads to follow a connector's start and stop.
TEST_F(SoipThreads, StartAndStopAreLogged)
{
    commands.onCommand("AUDIOLEVEL", PeerReply::line("ACK AUDIOLEVEL 0"));
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", commands.port(), notifications.port());
    conn.setEventCallback(recordLine);
    TelemetryItemList items;
    items.push_back(subscriptionItem("alarm-limit1", "GR 1,W,L,S"));
    items.push_back(eventItem("clip", "AUDIOLEVEL"));
    const std::string commandPort = std::to_string(commands.port());
    const std::string notificationPort = std::to_string(notifications.port());

    LogCapture log;
    ASSERT_EQ(conn.startTelemetry(items), ReturnCode::OK);
    EXPECT_TRUE(log.has(LogLevel::Debug, "starting telemetry for 127.0.0.1:" + commandPort));
    // The logged socket numbers must match those the accessors report.
    EXPECT_TRUE(log.has(LogLevel::Debug, "Connection established: 127.0.0.1:" + commandPort +
                                             ", socket: " + std::to_string(conn.telemetrySocket())));
    EXPECT_TRUE(log.has(LogLevel::Debug, "Connection established: 127.0.0.1:" + notificationPort +
                                             ", socket: " + std::to_string(conn.subscriptionSocket())));
    EXPECT_TRUE(log.has(LogLevel::Debug, "Starting notification thread"));
    EXPECT_TRUE(log.has(LogLevel::Debug, "Starting events thread"));
    EXPECT_TRUE(log.waitFor(LogLevel::Debug, "checkNotification: thread started"));
    EXPECT_TRUE(log.waitFor(LogLevel::Debug, "checkEvents: thread started"));

    conn.stopTelemetry();
    EXPECT_TRUE(log.has(LogLevel::Debug, "Stop telemetry for 127.0.0.1"));
    EXPECT_TRUE(log.has(LogLevel::Debug, "checkNotification: thread ending"));
    EXPECT_TRUE(log.has(LogLevel::Debug, "checkEvents: thread ending"));

    SOIP_Connector local(ConnectorType::Local, "127.0.0.1", 0, 0);
    TelemetryItemList none;
    ASSERT_EQ(local.startTelemetry(none), ReturnCode::OK);
    // A Local connector logs its own start line and needs no connection.
    EXPECT_TRUE(log.has(LogLevel::Debug, "starting local telemetry"));
}

// The events thread rests 200 ms before each pass, and every command waits
// out the 200 ms of silence that ends its reply: a device is asked at most
// about twice a second, however quickly it answers.
TEST_F(SoipThreads, EventsThreadPacesItsCommands)
{
    commands.onCommand("AUDIOLEVEL", PeerReply::line("ACK AUDIOLEVEL 0"));
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", commands.port(), 0);
    conn.setEventCallback(recordLine);
    TelemetryItemList items;
    items.push_back(eventItem("clip", "AUDIOLEVEL"));
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(conn.startTelemetry(items), ReturnCode::OK);
    ASSERT_TRUE(recorder.waitForCalls(3));
    conn.stopTelemetry();

    auto calls = recorder.calls();
    // Rest, then the reply's silence, before the first reply is handed on.
    EXPECT_GE(calls[0].at - started, 380ms);
    for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_GE(calls[i].at - calls[i - 1].at, 380ms) << "between replies " << i - 1 << " and " << i;
    }
}

// ---------------------------------------------------------------------------
// Sharing the sockets between the threads

// A family callback that asks the device something while it handles a
// notification, and records the line with the answer.
ReturnCode askWhileNotified(TelemetryItemList &items, const std::string &line, Connector &connector)
{
    // Sends a command from inside the callback and records the line with the return code and
    // reply, so "-> 0 GF C" means the command succeeded with OK written as 0.
    std::string reply;
    ReturnCode rc = connector.sendCommand("GF", reply);
    return recordLine(items, line + " -> " + std::to_string(toInt(rc)) + " " + reply, connector);
}

TEST_F(SoipThreads, NotificationCallbackMaySendCommands)
{
    for (bool ownConnection : {true, false}) {
        SCOPED_TRACE(ownConnection ? "notifications on their own connection" : "notifications on the commands'");
        recorder.clear();
        FakePeer amp(FakePeer::Transport::Tcp);
        FakePeer alarms(FakePeer::Transport::Tcp);
        // With a subscription port of 0 the notifications arrive on the command connection, so the
        // same peer both notifies and answers the command sent from the callback.
        FakePeer &notifier = ownConnection ? alarms : amp;
        amp.onCommand("GF", PeerReply::line("GF C"));
        SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", amp.port(), ownConnection ? alarms.port() : 0);
        conn.setEventCallback(askWhileNotified);
        TelemetryItemList items;
        items.push_back(subscriptionItem("alarm-limit1", "GR 1,W,L,S"));
        ASSERT_EQ(conn.startTelemetry(items), ReturnCode::OK);
        ASSERT_TRUE(notifier.waitForOpenConnections(1, k_patience));

        ASSERT_TRUE(notifier.push("GR 1,W,L,S\r"));
        ASSERT_TRUE(recorder.waitForCalls(1));
        // The command sent from inside the callback got its answer, so the thread running the
        // callback does not block the command.
        EXPECT_EQ(recorder.calls()[0].line, "GR 1,W,L,S -> 0 GF C");
        // And the thread goes on reading.
        ASSERT_TRUE(notifier.push("GR 1,W,L,S\r"));
        ASSERT_TRUE(recorder.waitForCalls(2));
        conn.stopTelemetry();
    }
}

// A family callback that gives up on the device from inside a notification.
ReturnCode stopWhenNotified(TelemetryItemList &items, const std::string &line, Connector &connector)
{
    // Stops the connector from the thread that runs the callback.
    connector.stopTelemetry();
    return recordLine(items, line, connector);
}

TEST_F(SoipThreads, CallbackMayStopItsOwnConnector)
{
    commands.onCommand("AUDIOLEVEL", PeerReply::line("ACK AUDIOLEVEL 0"));
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", commands.port(), notifications.port());
    conn.setEventCallback(stopWhenNotified);
    TelemetryItemList items;
    items.push_back(subscriptionItem("alarm-limit1", "GR 1,W,L,S"));
    items.push_back(eventItem("clip", "AUDIOLEVEL"));
    ASSERT_EQ(conn.startTelemetry(items), ReturnCode::OK);
    ASSERT_TRUE(notifications.waitForOpenConnections(1, k_patience));
    ASSERT_TRUE(notifications.push("GR 1,W,L,S\r"));
    ASSERT_TRUE(recorder.waitForCalls(1));
    // Both connections close at once; the threads end on their own.
    EXPECT_TRUE(commands.waitForOpenConnections(0, k_patience));
    EXPECT_TRUE(notifications.waitForOpenConnections(0, k_patience));
    EXPECT_FALSE(conn.isConnected());
    // The owner's later stop must also return, even though the connector has already been stopped
    // from within.
    conn.stopTelemetry();
    EXPECT_FALSE(conn.notificationThreadRunning());
    EXPECT_FALSE(conn.eventsThreadRunning());
}

// The notification thread waits for data without owning the sockets, so a
// poll waits only for the 200 ms that end its own reply.
TEST_F(SoipThreads, CommandsAreNotHeldUpByTheIdleNotificationThread)
{
    commands.onCommand("GF", PeerReply::line("GF C"));
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", commands.port(), notifications.port());
    conn.setEventCallback(recordLine);
    TelemetryItemList items;
    items.push_back(subscriptionItem("alarm-limit1", "GR 1,W,L,S"));
    ASSERT_EQ(conn.startTelemetry(items), ReturnCode::OK);

    constexpr int k_commands = 5;
    auto started = std::chrono::steady_clock::now();
    // Each command waits out the 200 ms of silence after its answer, about a second for five, well
    // under the 2500 ms allowed.
    for (int i = 0; i < k_commands; ++i) {
        std::string reply;
        EXPECT_EQ(conn.sendCommand("GF", reply), ReturnCode::OK);
        EXPECT_EQ(reply, "GF C");
    }
    // Holding the sockets through the thread's one-second waits made each
    // command wait about a second more.
    EXPECT_LT(std::chrono::steady_clock::now() - started, k_commands * 500ms);
    conn.stopTelemetry();
}

struct InterleaveCase {
    const char *what;
    // Written in one piece or in parts, it may hold notification lines before or after the answer.
    PeerReply answer; // what the device sends for "GF"
    ReturnCode rc;
    const char *reply;
    std::vector<std::string> notified;
};

void PrintTo(const InterleaveCase &c, std::ostream *os)
{
    *os << c.what;
}

// Combines the recording fixture with value parameters.
class SoipInterleave : public SoipTest, public ::testing::WithParamInterface<InterleaveCase> {};

// Where notifications share the command connection, one that arrives while
// a poll waits for its answer goes to the callback, not into the answer.
TEST_P(SoipInterleave, NotificationDuringAPollReachesTheCallback)
{
    const InterleaveCase &c = GetParam();
    FakePeer amp(FakePeer::Transport::Tcp);
    amp.onCommand("GF", c.answer);
    // Port 0: notifications and answers share one connection, so lines must be sorted as they
    // arrive.
    SOIP_Connector conn(ConnectorType::Tcp, "127.0.0.1", amp.port(), 0);
    conn.setEventCallback(recordLine);
    TelemetryItemList items;
    // The pattern need not match the notified lines: as the rows show, "GR []" and "GR [F,A]"
    // reach the callback too.
    items.push_back(subscriptionItem("alarm-limit2", "W,L,2,*"));
    ASSERT_EQ(conn.startTelemetry(items), ReturnCode::OK);

    std::string reply;
    EXPECT_EQ(conn.sendCommand("GF", reply), c.rc);
    EXPECT_EQ(reply, c.reply);
    ASSERT_TRUE(recorder.waitForCalls(c.notified.size()));
    std::vector<std::string> lines;
    for (const auto &call : recorder.calls()) {
        lines.push_back(call.line);
        EXPECT_NE(call.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(lines, c.notified);
    conn.stopTelemetry();
}

// A reply in exactly two writes with `gap` between them.
PeerReply twoParts(const std::string &first, const std::string &second, std::chrono::milliseconds gap)
{
    PeerReply r;
    r.chunks = {first, second};
    r.gap = gap;
    return r;
}

// Worked rows: a notification before or after the answer goes to the callback and "GF C" stays the
// reply; with the answer 300 ms behind, longer than the 200 ms of silence, the first text holds
// only the notification and the wait goes on; a notification alone ends in TIMEOUT yet still
// reaches the callback.
INSTANTIATE_TEST_SUITE_P(
    Soip, SoipInterleave,
    ::testing::Values(
        InterleaveCase{"before the answer", PeerReply::raw("GR [W,L,2]\rGF C\r"), ReturnCode::OK, "GF C",
                       {"GR [W,L,2]"}},
        InterleaveCase{"after the answer", PeerReply::raw("GF C\rGR [F,A]\rGR []\r"), ReturnCode::OK, "GF C",
                       {"GR [F,A]", "GR []"}},
        // The first text held only the notification: the wait goes on.
        InterleaveCase{"answer a while behind", twoParts("GR [W,L,2]\r", "GF C\r", 300ms), ReturnCode::OK, "GF C",
                       {"GR [W,L,2]"}},
        InterleaveCase{"no answer at all", PeerReply::line("GR []"), ReturnCode::TIMEOUT, "", {"GR []"}},
        InterleaveCase{"answer alone", PeerReply::line("GF F"), ReturnCode::OK, "GF F", {}}),
    [](const ::testing::TestParamInfo<InterleaveCase> &info) {
        // The same renaming as for the reply table, so each row gets a valid test name.
        std::string name = info.param.what;
        for (char &ch : name) {
            if (!isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

} // namespace
} // namespace vexa::telemetry
