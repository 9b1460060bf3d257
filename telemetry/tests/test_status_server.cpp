// The status server on its fixed port, each test in a private network
// namespace of its own so that tests running in parallel never meet.
#include "logging.h"
#include "private_netns.h"
#include "status_client.h"
#include "status_command.h"
#include "status_server.h"
#include "telemetry_test_support.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace vexa::telemetry;
using namespace vexa::telemetry::testkit;

namespace {

// The exact greeting a server built in SetUp sends before any input: cloud-id, the second id and
// delay come from the constructor arguments, enabled and registered start false and error is
// empty. Later tests search for substrings of this layout, so they depend on this key order.
const char k_initial_status[] = "{\"protocol\":1,\"telemetry\":{\"status\":{\"cloud-id\":\"P-0815\",\"xyte-id\":\"x-1\","
                                "\"enabled\":false,\"registered\":false,\"error\":\"\",\"delay\":\"30\"}}}";

// What the external command handler was given.
struct HandlerLog {
    // Guards texts, because recordCommand runs on the server's thread while the test thread reads
    // the log.
    std::mutex mutex;
    std::vector<std::string> texts;
    // Set in SetUp so recordCommand can push the status change back to the server; while it is
    // null the handler only records.
    StatusServer *server = nullptr;

    // Returns a copy taken under the lock, so a caller can index or compare it while the handler
    // may still append.
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
};

// Registered through setCommandHandler with user pointing at a HandlerLog. A text containing the
// quoted word enable turns enabled on, and any other handed text, such as "disable", turns it off.
void recordCommand(const char *text, void *user)
{
    auto *log = static_cast<HandlerLog *>(user);
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        log->texts.emplace_back(text);
    }
    // As the program's handler does: the status follows through a setter
    // called on the server's own thread.
    if (log->server)
        log->server->setEnabled(std::string(text).find("\"enable\"") != std::string::npos);
}

// Polls every 2 ms until running() is true and gives up after k_patience. A start() that returns
// OK does not yet mean the thread is serving.
bool waitUntilRunning(const StatusServer &server)
{
    auto end = std::chrono::steady_clock::now() + k_patience;
    while (!server.running()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class StatusServerTest : public ::testing::Test {
protected:
    // The private namespace is entered before the server binds the fixed port, so parallel tests
    // can all use the same port. The handler and its server pointer are wired before start so the
    // first command already reaches recordCommand.
    void SetUp() override
    {
        AUD_ENTER_PRIVATE_NETNS();
        server = std::make_unique<StatusServer>(k_status_server_port, "P-0815", "x-1", "30");
        handlerLog.server = server.get();
        server->setCommandHandler(recordCommand, &handlerLog);
        ASSERT_EQ(server->start(), ReturnCode::OK);
        ASSERT_TRUE(waitUntilRunning(*server));
    }

    // A client that has already read its greeting.
    std::unique_ptr<StatusClient> greetedClient()
    {
        // The server greets every new client unprompted, so reading one message here drains the
        // greeting, and later message() calls see only answers and broadcasts.
        auto client = std::make_unique<StatusClient>(k_status_server_port);
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(client->message().has_value());
        return client;
    }

    // Members are destroyed in reverse order: server first, then handlerLog, then logs. The
    // capture therefore still sees the shutdown lines, and the handler's user pointer outlives the
    // server thread that may call it.
    LogCapture logs;
    HandlerLog handlerLog;
    std::unique_ptr<StatusServer> server;
};

} // namespace

TEST_F(StatusServerTest, NewClientGetsTheStatusBeforeSendingAnything)
{
    StatusClient client(k_status_server_port);
    ASSERT_TRUE(client.connected());
    auto greeting = client.message();
    ASSERT_TRUE(greeting.has_value());
    EXPECT_EQ(*greeting, k_initial_status);
}

struct CommandCase {
    const char *name;
    std::string text;
    bool answered;          // one more status message to this client
    bool handed;            // given to the external handler
};

class StatusCommandTest : public StatusServerTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(StatusCommandTest, MatchesQuotedNamesOnly)
{
    const CommandCase &c = GetParam();
    auto client = greetedClient();
    ASSERT_TRUE(client->send(c.text));
    // Cases that expect no reply wait only 300 ms, which keeps them fast; the others wait 5 s. A
    // handed command also produces a message, because recordCommand calls setEnabled(true) and the
    // change is broadcast.
    auto reply = client->message(std::chrono::milliseconds(c.answered || c.handed ? 5000 : 300));
    EXPECT_EQ(reply.has_value(), c.answered || c.handed) << c.text;
    if (c.handed) {
        ASSERT_EQ(handlerLog.seen().size(), 1u);
        EXPECT_EQ(handlerLog.seen()[0], c.text);
    } else {
        EXPECT_TRUE(handlerLog.seen().empty());
    }
    if (!c.answered && !c.handed) {
        // Text that names no command in quotes is neither answered nor handed, only logged as
        // invalid together with the whole text.
        EXPECT_TRUE(logs.has(LogLevel::Error, "Invalid command: " + c.text));
    }
}

// Matching needs the exact, lower-case, quoted name anywhere in the text. When both query and
// enable appear, query is taken and the handler is not called. The lambda turns each case's name
// into the test name.
INSTANTIATE_TEST_SUITE_P(
    Texts, StatusCommandTest,
    ::testing::Values(CommandCase{"bare_query", "\"query\"", true, false},
                      CommandCase{"query_in_json", "{\"cmd\":\"query\"}", true, false},
                      CommandCase{"query_wins_over_enable", "{\"a\":\"query\",\"b\":\"enable\"}", true, false},
                      CommandCase{"enable_in_json", "{\"cmd\":\"enable\"}", false, true},
                      CommandCase{"unquoted_query", "query", false, false},
                      CommandCase{"upper_case", "\"QUERY\"", false, false},
                      CommandCase{"partial_quote", "\"enabl", false, false}),
    [](const ::testing::TestParamInfo<CommandCase> &info) { return std::string(info.param.name); });

// The server starts disabled, so the handler's setEnabled(false) changes nothing and no broadcast
// follows.
TEST_F(StatusServerTest, DisableWhileDisabledReachesTheHandlerWithoutABroadcast)
{
    auto client = greetedClient();
    ASSERT_TRUE(client->send("\"disable\""));
    // The handler runs on the server thread, so the test waits for the debug line before reading
    // the log.
    ASSERT_TRUE(logs.waitFor(LogLevel::Debug, "handleCommand (external): \"disable\""));
    EXPECT_EQ(handlerLog.seen(), std::vector<std::string>{"\"disable\""});
    EXPECT_FALSE(client->message(std::chrono::milliseconds(200)).has_value());
}

TEST_F(StatusServerTest, ErrorSetAndClearedIsBroadcastBothTimes)
{
    auto a = greetedClient();
    auto b = greetedClient();
    server->setError("no-connection");
    server->setError("");
    // Both clients must end on the cleared error. Each one is read with the default timeout first,
    // then with 300 ms waits until it falls silent, and last keeps the final state.
    for (StatusClient *c : {a.get(), b.get()}) {
        std::string last;
        // The two wake-ups may merge into one broadcast.
        for (auto m = c->message(); m; m = c->message(std::chrono::milliseconds(300)))
            last = *m;
        EXPECT_NE(last.find("\"error\":\"\""), std::string::npos) << last;
    }
}

TEST_F(StatusServerTest, RegisteringClearsAlreadyRegisteredInOneBroadcast)
{
    auto client = greetedClient();
    server->setError("already-registered");
    // Consumes the broadcast for the error, so the next message is the one caused by
    // setRegistered.
    ASSERT_TRUE(client->message().has_value());
    server->setRegistered(true, "x-2");
    auto m = client->message();
    ASSERT_TRUE(m.has_value());
    // One message carries the new id, registered true and the cleared error, so setRegistered
    // drops the already-registered error in the same update.
    EXPECT_NE(m->find("\"xyte-id\":\"x-2\",\"enabled\":false,\"registered\":true,\"error\":\"\""), std::string::npos)
        << *m;
    EXPECT_EQ(server->status().error, "");
}

// Three setters in a row must be folded into broadcasts without stopping the thread. The final
// state holds both the enable and the new delay, and a query still gets an answer afterwards.
TEST_F(StatusServerTest, QuickSettersNeverEndTheThread)
{
    auto client = greetedClient();
    server->setEnabled(true);
    server->setError("no-connection");
    server->setDelay("45");
    std::string last;
    for (auto m = client->message(); m; m = client->message(std::chrono::milliseconds(300)))
        last = *m;
    EXPECT_NE(last.find("\"enabled\":true"), std::string::npos);
    EXPECT_NE(last.find("\"delay\":\"45\""), std::string::npos);
    EXPECT_TRUE(server->running());
    ASSERT_TRUE(client->send("\"query\""));
    EXPECT_TRUE(client->message().has_value());
}

TEST_F(StatusServerTest, UnchangedValueSignalsNothing)
{
    // Each setter gets the value already held from the constructor (delay "30", id "x-1", not
    // enabled, empty error), so none of them logs a signalUpdate line.
    server->setDelay("30");
    server->setRegistered(false, "x-1");
    server->setEnabled(false);
    server->setError("");
    EXPECT_FALSE(logs.hasPrefix("signalUpdate: "));
}

TEST_F(StatusServerTest, HandlerSetterOnServerThreadBroadcastsToAll)
{
    auto sender = greetedClient();
    auto watcher = greetedClient();
    // The command goes through recordCommand, which calls setEnabled on the server thread; the
    // resulting broadcast must reach the sender and the watcher alike.
    ASSERT_TRUE(sender->send("{\"cmd\":\"enable\"}"));
    for (StatusClient *c : {sender.get(), watcher.get()}) {
        auto m = c->message();
        ASSERT_TRUE(m.has_value());
        EXPECT_NE(m->find("\"enabled\":true"), std::string::npos);
    }
}

TEST_F(StatusServerTest, OversizedBurstIsCutAndItsStartStillMatched)
{
    auto client = greetedClient();
    // More than 2100 bytes of padding push the text past the server's input limit in a single
    // send.
    std::string burst = "{\"cmd\":\"enable\",\"pad\":\"" + std::string(2100, 'x') + "\"}";
    ASSERT_TRUE(client->send(burst));
    ASSERT_TRUE(logs.waitFor(LogLevel::Error, "Input data too large"));
    auto m = client->message();
    ASSERT_TRUE(m.has_value());
    // The burst may arrive in several readinesses; none of the texts the
    // server matched is longer than it keeps.
    auto seen = handlerLog.seen();
    ASSERT_FALSE(seen.empty());
    // The first 15 characters are {"cmd":"enable", so the front of the burst is still matched even
    // though it was cut.
    EXPECT_EQ(seen[0].compare(0, 15, "{\"cmd\":\"enable\""), 0);
    for (const auto &text : seen)
        EXPECT_LE(text.size(), k_status_input_max);
    EXPECT_TRUE(server->running());
}

TEST_F(StatusServerTest, EleventhClientIsClosedAndTheTenStay)
{
    std::vector<std::unique_ptr<StatusClient>> ten;
    // Fills every slot, each client having read its greeting, before the extra client connects.
    for (int i = 0; i < k_status_max_clients; ++i)
        ten.push_back(greetedClient());
    StatusClient eleventh(k_status_server_port);
    ASSERT_TRUE(eleventh.connected());
    // The extra connection is accepted and then closed by the server, which logs the limit of 10.
    EXPECT_TRUE(eleventh.closedByServer());
    EXPECT_TRUE(logs.hasPrefix(LogLevel::Error, "Reached maximum connections (10) new connection denied for fd: "));
    // A broadcast after the refusal reaches all ten, which shows the refusal closed none of them.
    server->setDelay("60");
    for (auto &c : ten) {
        auto m = c->message();
        ASSERT_TRUE(m.has_value());
        EXPECT_NE(m->find("\"delay\":\"60\""), std::string::npos);
    }
}

TEST_F(StatusServerTest, HungUpClientLeavesAndFreesItsPlace)
{
    {
        // Leaving this scope closes all ten clients at once.
        std::vector<std::unique_ptr<StatusClient>> ten;
        for (int i = 0; i < k_status_max_clients; ++i)
            ten.push_back(greetedClient());
    }
    // All ten went away; a new client is served again.
    auto end = std::chrono::steady_clock::now() + k_patience;
    bool served = false;
    // The server notices the hang-ups on its own thread, so new clients are tried until one gets a
    // greeting within 500 ms or k_patience runs out.
    while (!served && std::chrono::steady_clock::now() < end) {
        StatusClient again(k_status_server_port);
        served = again.message(std::chrono::milliseconds(500)).has_value();
    }
    EXPECT_TRUE(served);
}

TEST_F(StatusServerTest, StopEndsTheThreadAndClosesClients)
{
    auto client = greetedClient();
    // After stop the thread is gone, the client sees its connection closed, and the run loop has
    // logged TELEM_EXIT.
    server->stop();
    EXPECT_FALSE(server->running());
    EXPECT_TRUE(client->closedByServer());
    EXPECT_TRUE(logs.has(LogLevel::Debug, "run: got TELEM_EXIT"));
    server->setEnabled(true); // records only
    EXPECT_TRUE(server->status().enabled);
}

TEST(StatusServerAlone, SettersBeforeStartOnlyRecordAndStartPublishesThem)
{
    AUD_ENTER_PRIVATE_NETNS();
    // An empty second id is given here and replaced by x-9 before start.
    StatusServer server(k_status_server_port, "P-1", "", "30");
    server.setEnabled(true);
    server.setRegistered(true, "x-9");
    // Nothing is served before start; the values recorded by the setters appear in the first
    // greeting.
    ASSERT_EQ(server.start(), ReturnCode::OK);
    ASSERT_TRUE(waitUntilRunning(server));
    StatusClient client(k_status_server_port);
    auto m = client.message();
    ASSERT_TRUE(m.has_value());
    EXPECT_NE(m->find("\"xyte-id\":\"x-9\",\"enabled\":true,\"registered\":true"), std::string::npos) << *m;
}

TEST(StatusServerAlone, PortInUseEndsTheThreadWithoutServing)
{
    AUD_ENTER_PRIVATE_NETNS();
    // Holds the port inside this namespace, so the server's bind must fail.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(k_status_server_port);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    LogCapture logs;
    {
        StatusServer server(k_status_server_port, "P-1", "", "30");
        // start still returns OK; the bind failure shows only in the log and in running() turning
        // false.
        ASSERT_EQ(server.start(), ReturnCode::OK);
        ASSERT_TRUE(logs.waitFor(LogLevel::Error, "bind() failed" + std::string(std::strerror(EADDRINUSE))));
        // A setter can still be called after the thread has ended.
        server.setEnabled(true);
        EXPECT_FALSE(server.running());
    }
    ::close(holder);
}

TEST(StatusServerAlone, DocumentThatDoesNotFitIsRefused)
{
    // A 300-character cloud id makes the status document larger than it can hold, so init returns
    // JSON_OVERFLOW and logs the overflow.
    StatusServer server(k_status_server_port, std::string(300, 'c'), "", "30");
    LogCapture logs;
    EXPECT_EQ(server.init(), ReturnCode::JSON_OVERFLOW);
    EXPECT_TRUE(logs.has(LogLevel::Error, "JsonDocument overflowed!"));
}
