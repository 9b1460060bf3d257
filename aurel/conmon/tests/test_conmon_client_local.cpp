// Local IPC link against the stand-in conmon server: connect, the fall-back
// to an older server's layout, requests and their slots, error statuses,
// and disconnect resetting the link and removing the client's socket.

#include <string.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "aud_env.h"
#include "aud_socket.h"
#include "conmon_client_local.h"
#include "fake_conmon.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// This is the size of the host's request table. RequestsTakeSlotsAndSequenceNumbers fills all of
// it.
const int k_slots = 10;

// What the client core would be to the link: request slots, the connect
// data it keeps, and a dispatcher of received messages.
struct TestHost {
    // The config is handed to the link. Its ipc_version is read back after a fall-back to an older
    // server.
    conmon_client_config config;
    conmon_request slots[k_slots];
    // The latest connect data the link handed over, with a count of how many times it did so.
    conmon_connect_data connect_data;
    int connect_data_count = 0;
    int reset_count = 0;
    int link_changed_count = 0;
    // Raw event messages, which are kept without being matched to any request.
    std::vector<std::vector<uint8_t>> events;
    conmon_client_local *part = nullptr;
    aud_env *env = nullptr;

    struct Completion {
        conmon_request *request;
        aud_error result;
    };
    std::vector<Completion> completions;

    // The host struct is zeroed, so any hook not set here stays null. Every hook gets this object
    // back, cast through conmon_client, and casts it to TestHost again.
    explicit TestHost(const std::string &server_path, bool with_loop = false)
    {
        conmon_client_config_init(&config, "tester");
        conmon_client_config_set_server_path(&config, server_path.c_str());
        memset(slots, 0, sizeof(slots));
        memset(&connect_data, 0, sizeof(connect_data));
        // With with_loop, the env gets an event loop, which automatic mode needs. Without it,
        // pumpUntil waits on the socket itself.
        uint32_t options = AUD_ENV_OPTION_LOG | (with_loop ? AUD_ENV_OPTION_LOOP : 0);
        EXPECT_EQ(AUD_SUCCESS, aud_env_new_private(options, &env));
        conmon_client_local_host host;
        memset(&host, 0, sizeof(host));
        host.client = (conmon_client *)this;
        host.config = &config;
        // The hook hands out the first free slot, zeroed and marked local. It returns null once
        // all k_slots are in use, and the link then refuses the request with AUD_ERR_NOBUFS.
        host.alloc_request = [](conmon_client *c) -> conmon_request * {
            TestHost *self = (TestHost *)c;
            for (conmon_request &slot : self->slots) {
                if (!slot.in_use) {
                    memset(&slot, 0, sizeof(slot));
                    slot.in_use = 1;
                    slot.kind = CONMON_REQUEST_KIND_LOCAL;
                    return &slot;
                }
            }
            return nullptr;
        };
        host.release_request = [](conmon_client *, conmon_request *r) { memset(r, 0, sizeof(*r)); };
        host.set_connect_data = [](conmon_client *c, const conmon_connect_data *d) {
            TestHost *self = (TestHost *)c;
            self->connect_data = *d;
            self->connect_data_count++;
        };
        host.reset_connection = [](conmon_client *c) { ((TestHost *)c)->reset_count++; };
        host.link_changed = [](conmon_client *c, int) { ((TestHost *)c)->link_changed_count++; };
        // When a loop watches the socket, readiness arrives here and runs the same dispatch as the
        // polling path.
        host.socket_readable = [](conmon_client *c) { ((TestHost *)c)->receiveOne(); };
        EXPECT_EQ(AUD_SUCCESS, conmon_client_local_new(env, &host, &part));
    }

    // The link is deleted before the env it was created on.
    ~TestHost()
    {
        conmon_client_local_delete(part);
        aud_env_free(env);
    }

    static void onComplete(conmon_client *c, conmon_request *r, aud_error result)
    {
        ((TestHost *)c)->completions.push_back({r, result});
    }

    // One received message through the dispatch a client core does.
    void receiveOne()
    {
        uint8_t buffer[CONMON_IPC_BUFFER_SIZE];
        size_t length = sizeof(buffer);
        if (conmon_client_local_recv(part, buffer, &length) != AUD_SUCCESS || length == 0)
            return;
        if (conmon_ipc_validate(buffer, length) != 0)
            return;
        // Only the code bits of the status are kept. Events carry no request, so they are stored
        // whole.
        uint16_t status = conmon_ipc_get_status(buffer) & CONMON_IPC_STATUS_CODE_MASK;
        if (status == CONMON_IPC_STATUS_EVENT) {
            events.emplace_back(buffer, buffer + length);
            return;
        }
        // The link's own pending request, its Connect or keepalive, lives outside the slots, so
        // its sequence number is matched first.
        uint16_t seqnum = conmon_ipc_get_seqnum(buffer);
        conmon_request *own = conmon_client_local_get_pending_request(part);
        if (own && own->seqnum == seqnum) {
            if (own->opcode == CONMON_IPC_OPCODE_CONNECT)
                conmon_client_local_on_connect_response(part, buffer, length, own);
            else
                conmon_client_local_on_keepalive_response(part);
            return;
        }
        // Otherwise the slot with that sequence number completes with the mapped status and is
        // then zeroed. A reply that matches nothing is dropped.
        for (conmon_request &slot : slots) {
            if (slot.in_use && slot.seqnum == seqnum) {
                conmon_request_callback callback = slot.callback;
                if (callback)
                    callback((conmon_client *)this, &slot, conmon_ipc_status_to_error(status));
                memset(&slot, 0, sizeof(slot));
                return;
            }
        }
    }

    // Runs the link until done() holds or the time is up.
    bool pumpUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 1000ms)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            aud_utime step = {0, 10000};
            if (env->loop) {
                aud_event_loop_run_once(env->loop, &step, NULL);
            } else {
                // The socket is -1 when no socket is open or when a loop owns it.
                int fd = conmon_client_local_get_socket(part);
                if (fd >= 0 && aud_socket_wait_readable_one(fd, &step) == AUD_SUCCESS)
                    receiveOne();
                conmon_client_local_process_actions(part);
            }
        }
        return true;
    }

    int state() const { return conmon_client_local_get_state(part); }
    // The connect completion lands in completions through onComplete.
    bool connectManually()
    {
        if (conmon_client_local_connect(part, onComplete) != AUD_SUCCESS)
            return false;
        return pumpUntil([&] { return state() == CONMON_CLIENT_LOCAL_CONNECTED; });
    }
};

TEST(ConmonClientLocal, ConnectsAndReadsTheServersData)
{
    fake_conmon::Server server;
    TestHost host(server.path());
    // The single completion is the connect's own.
    ASSERT_TRUE(host.connectManually());
    ASSERT_EQ(1u, host.completions.size());
    EXPECT_EQ(AUD_SUCCESS, host.completions[0].result);
    EXPECT_EQ(1, host.connect_data_count);
    conmon_instance_id id = server.instanceId();
    EXPECT_TRUE(conmon_instance_id_equals(&id, &host.connect_data.instance_id));
    EXPECT_STREQ("lumi-dev", host.connect_data.device_name);
    ASSERT_EQ(1, host.connect_data.networks.count);
    EXPECT_EQ(server.networks().networks[0].interface_index, host.connect_data.networks.networks[0].interface_index);
    EXPECT_NE(0u, host.connect_data.networks.networks[0].interface_index);
    EXPECT_EQ(1, host.link_changed_count);

    std::vector<fake_conmon::Received> got = server.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(CONMON_IPC_OPCODE_CONNECT, got[0].opcode);
    // The Connect is the first request, so it has sequence number 1, and it is 44 bytes in the
    // newer layout.
    EXPECT_EQ(0x1503, got[0].version);
    EXPECT_EQ(44u, got[0].bytes.size());
    EXPECT_EQ(1, got[0].seqnum);
    // The client's socket lies in the server's directory.
    EXPECT_EQ(server.directory(), got[0].from.substr(0, server.directory().size()));
    // The one extra entry in the server's directory is the client's socket.
    EXPECT_EQ(1u, server.otherEntries().size());
}

TEST(ConmonClientLocal, FallsBackToAnOlderServer)
{
    fake_conmon::Options options;
    options.version = 0x1300;
    fake_conmon::Server server(options);
    TestHost host(server.path());
    ASSERT_TRUE(host.connectManually());
    // After the fall-back, the config keeps the older version for later messages.
    EXPECT_EQ(0x1300, host.config.ipc_version);
    ASSERT_EQ(1u, host.completions.size());
    EXPECT_EQ(AUD_SUCCESS, host.completions[0].result);
    std::vector<fake_conmon::Received> got = server.received();
    // The first Connect goes in the newer layout and the second in the older one.
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0x1503, got[0].version);
    EXPECT_EQ(0x1300, got[1].version);
    // In the older layout, a Connect is 11 bytes plus the client name: 11 + 6 = 17 for "tester".
    EXPECT_EQ(11u + strlen("tester"), got[1].bytes.size());
    EXPECT_STREQ("lumi-dev", host.connect_data.device_name);
    EXPECT_EQ(0, host.connect_data.server_version.major);  // not in the older layout
}

TEST(ConmonClientLocal, DisconnectResetsAndRemovesTheSocketPath)
{
    fake_conmon::Server server;
    TestHost host(server.path());
    ASSERT_TRUE(host.connectManually());
    ASSERT_EQ(1u, server.otherEntries().size());
    // Disconnecting resets the host once, closes the socket, tells the server, and removes the
    // client's socket file.
    EXPECT_EQ(AUD_SUCCESS, conmon_client_local_disconnect(host.part));
    EXPECT_EQ(CONMON_CLIENT_LOCAL_NO_CONNECTION, host.state());
    EXPECT_EQ(1, host.reset_count);
    EXPECT_EQ(-1, conmon_client_local_get_socket(host.part));
    EXPECT_TRUE(server.waitFor(CONMON_IPC_OPCODE_DISCONNECT, 1, 1000ms));
    EXPECT_TRUE(server.otherEntries().empty());
    // A new connection works after the disconnect.
    ASSERT_TRUE(host.connectManually());
    // The second connect hands over connect data again.
    EXPECT_EQ(2, host.connect_data_count);
}

TEST(ConmonClientLocal, ConnectErrorLeavesTheManualLinkConnecting)
{
    fake_conmon::Server server;
    // The scripted status answers the Connect with NOT_FOUND, which the client reports as
    // AUD_ERR_NOTFOUND.
    server.scriptStatus(CONMON_IPC_OPCODE_CONNECT, CONMON_IPC_STATUS_NOT_FOUND);
    TestHost host(server.path());
    ASSERT_EQ(AUD_SUCCESS, conmon_client_local_connect(host.part, TestHost::onComplete));
    ASSERT_TRUE(host.pumpUntil([&] { return !host.completions.empty(); }));
    EXPECT_EQ(AUD_ERR_NOTFOUND, host.completions[0].result);
    // A manual link that fails to connect stays CONNECTING, and it refuses a second connect until
    // it is disconnected.
    EXPECT_EQ(CONMON_CLIENT_LOCAL_CONNECTING, host.state());
    EXPECT_EQ(AUD_ERR_INVALIDSTATE, conmon_client_local_connect(host.part, TestHost::onComplete));
    conmon_client_local_disconnect(host.part);
    EXPECT_EQ(CONMON_CLIENT_LOCAL_NO_CONNECTION, host.state());
    ASSERT_TRUE(host.connectManually());
}

// The programs answer a failed Connect by disconnecting and connecting
// again from inside the callback: the link must be free for that.
TEST(ConmonClientLocal, ConnectCallbackMayReconnect)
{
    fake_conmon::Server server;
    server.scriptStatus(CONMON_IPC_OPCODE_CONNECT, CONMON_IPC_STATUS_TIMEOUT);
    TestHost host(server.path());
    static std::vector<aud_error> results;
    results.clear();
    // The retry callback disconnects and connects again with onComplete. The second attempt
    // succeeds, so the scripted TIMEOUT status hit only the first Connect.
    conmon_request_callback retry = [](conmon_client *c, conmon_request *, aud_error result) {
        TestHost *self = (TestHost *)c;
        results.push_back(result);
        if (result != AUD_SUCCESS) {
            conmon_client_local_disconnect(self->part);
            EXPECT_EQ(AUD_SUCCESS, conmon_client_local_connect(self->part, TestHost::onComplete));
        }
    };
    ASSERT_EQ(AUD_SUCCESS, conmon_client_local_connect(host.part, retry));
    ASSERT_TRUE(host.pumpUntil([&] { return host.state() == CONMON_CLIENT_LOCAL_CONNECTED; }));
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(AUD_ERR_TIMEDOUT, results[0]);
    ASSERT_EQ(1u, host.completions.size());
    EXPECT_EQ(AUD_SUCCESS, host.completions[0].result);
    EXPECT_EQ(1u, server.otherEntries().size());  // the first socket is gone
}

TEST(ConmonClientLocal, ManualModeNeverTimesOut)
{
    fake_conmon::Server server;
    // The server receives but never answers.
    server.setAnswering(false);
    TestHost host(server.path());
    ASSERT_EQ(AUD_SUCCESS, conmon_client_local_connect(host.part, TestHost::onComplete));
    host.pumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(CONMON_CLIENT_LOCAL_CONNECTING, host.state());
    aud_utime next = {0, 0};
    // In manual mode the connect schedules no seconds-long timeout, and no callback fires within
    // 100 ms.
    conmon_client_local_get_next_timeout(host.part, &next);
    EXPECT_EQ(0, next.secs);
    EXPECT_TRUE(host.completions.empty());
}

TEST(ConmonClientLocal, RequestsTakeSlotsAndSequenceNumbers)
{
    fake_conmon::Server server;
    TestHost host(server.path());
    uint8_t message[CONMON_IPC_BUFFER_SIZE];
    conmon_request *handle = nullptr;
    conmon_ipc_tx_metering_init(message, sizeof(message), 0x1503, 0, 1);
    // Sending before any connection is refused with AUD_ERR_NOTCONN.
    EXPECT_EQ(AUD_ERR_NOTCONN, conmon_client_local_send_request(host.part, TestHost::onComplete, &handle, message));
    ASSERT_TRUE(host.connectManually());
    host.completions.clear();

    // Every slot taken: the next tracked request is refused.
    server.setAnswering(false);
    for (int i = 0; i < k_slots; i++) {
        conmon_ipc_tx_metering_init(message, sizeof(message), 0x1503, 0, 1);
        ASSERT_EQ(AUD_SUCCESS, conmon_client_local_send_request(host.part, TestHost::onComplete, &handle, message));
        // Connect used sequence number 1, so request i gets i + 2: 2 for the first and 11 for the
        // tenth.
        EXPECT_EQ(i + 2, conmon_ipc_get_seqnum(message));  // Connect had 1
        // A unix datagram queue holds few messages: let the server drain it.
        ASSERT_TRUE(server.waitFor(CONMON_IPC_OPCODE_ENABLE_TX_METERING, (size_t)i + 1, 1000ms));
    }
    conmon_ipc_tx_metering_init(message, sizeof(message), 0x1503, 0, 1);
    // The eleventh tracked request finds no free slot.
    EXPECT_EQ(AUD_ERR_NOBUFS, conmon_client_local_send_request(host.part, TestHost::onComplete, &handle, message));
    // The slots are cleared by hand because the unanswered requests still hold them.
    for (conmon_request &slot : host.slots)
        memset(&slot, 0, sizeof(slot));

    // An answered request completes its own slot with the mapped status.
    server.setAnswering(true);
    // The scripted status hits only the first Register; the second one succeeds.
    server.scriptStatus(CONMON_IPC_OPCODE_REGISTER, CONMON_IPC_STATUS_INVALID_STATE);
    conmon_ipc_register_init(message, sizeof(message), 0x1503, 0, 1, 2, 1, 0);
    ASSERT_EQ(AUD_SUCCESS, conmon_client_local_send_request(host.part, TestHost::onComplete, &handle, message));
    conmon_ipc_register_init(message, sizeof(message), 0x1503, 0, 1, 2, 1, 0);
    conmon_request *second = nullptr;
    ASSERT_EQ(AUD_SUCCESS, conmon_client_local_send_request(host.part, TestHost::onComplete, &second, message));
    ASSERT_TRUE(host.pumpUntil([&] { return host.completions.size() == 2; }));
    EXPECT_EQ(handle, host.completions[0].request);
    EXPECT_EQ(AUD_ERR_INVALIDSTATE, host.completions[0].result);
    EXPECT_EQ(second, host.completions[1].request);
    EXPECT_EQ(AUD_SUCCESS, host.completions[1].result);
}

TEST(ConmonClientLocal, UntrackedRequestsAskForNoResponseWhenTheServerAllows)
{
    // Each pass runs a new server, first with server flags 0 and then with 1.
    for (uint16_t flags : {0, 1}) {
        fake_conmon::Options options;
        options.server_flags = flags;
        fake_conmon::Server server(options);
        TestHost host(server.path());
        ASSERT_TRUE(host.connectManually());
        uint8_t message[CONMON_IPC_BUFFER_SIZE];
        conmon_ipc_remote_control_allowed_init(message, sizeof(message), 0x1503, 0, 1);
        // With no callback and no handle, the request is untracked.
        ASSERT_EQ(AUD_SUCCESS, conmon_client_local_send_request(host.part, NULL, NULL, message));
        ASSERT_TRUE(server.waitFor(CONMON_IPC_OPCODE_SET_REMOTE_CONTROL_ALLOWED, 1, 1000ms));
        // The sent message's status field carries 0xF000 only when the server's flags allow it.
        EXPECT_EQ(flags ? 0xF000 : 0, server.received().back().status);
    }
}

TEST(ConmonClientLocal, AutomaticModeRefusesManualConnect)
{
    fake_conmon::Server server;
    TestHost host(server.path(), true);
    ASSERT_EQ(AUD_SUCCESS, conmon_client_local_auto_connect(host.part));
    // A second auto_connect is accepted, but a manual connect is not.
    EXPECT_EQ(AUD_SUCCESS, conmon_client_local_auto_connect(host.part));
    EXPECT_EQ(AUD_ERR_INVALIDSTATE, conmon_client_local_connect(host.part, TestHost::onComplete));
    ASSERT_TRUE(host.pumpUntil([&] { return host.state() == CONMON_CLIENT_LOCAL_CONNECTED; }));
    EXPECT_TRUE(host.completions.empty());  // automatic mode runs no connect callback
    std::vector<fake_conmon::Received> got = server.received();
    ASSERT_FALSE(got.empty());
    uint16_t keepalive = 0;
    char name[CONMON_DEVICE_NAME_SIZE];
    // The automatic Connect asks for the automatic keepalive interval.
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_connect_get(got[0].bytes.data(), got[0].bytes.size(), name, &keepalive));
    EXPECT_EQ(CONMON_CLIENT_LOCAL_AUTO_KEEPALIVE, keepalive);
    EXPECT_EQ(-1, conmon_client_local_get_socket(host.part));  // the loop owns it
    // Disconnecting also ends automatic mode.
    conmon_client_local_disconnect(host.part);
    EXPECT_FALSE(conmon_client_local_is_auto(host.part));
    EXPECT_EQ(CONMON_CLIENT_LOCAL_NO_CONNECTION, host.state());
    EXPECT_TRUE(server.waitFor(CONMON_IPC_OPCODE_DISCONNECT, 1, 1000ms));
    EXPECT_TRUE(server.otherEntries().empty());
}

// An automatic link reports why it is down at each step of a server's life:
// missing, silent, refusing, up, quiet, and dead.
TEST(ConmonClientLocal, AutomaticLinkSaysWhyItIsDown)
{
    // The server path starts out empty: no server exists until one is made below.
    vexa::test::TempDir dir;
    const std::string path = dir.file("conmon.server");
    TestHost host(path, true);
    // The short intervals let every step happen within milliseconds. The 600 ms connection timeout
    // lies above the 450 ms bound of the dead-server check, so that check can tell a refused
    // keepalive from the timeout.
    conmon_client_local_intervals intervals;
    intervals.reconnect = {0, 50000};
    intervals.connecting = {0, 50000};
    intervals.connected = {0, 600000};
    intervals.keepalive = {0, 50000};
    conmon_client_local_set_intervals(host.part, &intervals);
    // No attempt has been made yet, so no error is reported.
    EXPECT_EQ(AUD_SUCCESS, conmon_client_local_get_link_error(host.part)) << "before any attempt";

    ASSERT_EQ(AUD_SUCCESS, conmon_client_local_auto_connect(host.part));
    EXPECT_EQ(CONMON_CLIENT_LOCAL_RECONNECT_PENDING, host.state());
    EXPECT_EQ(AUD_ERR_NOTFOUND, conmon_client_local_get_link_error(host.part)) << "no server";

    // The server appears at the watched path but never answers.
    auto server = std::make_unique<fake_conmon::Server>([&] {
        fake_conmon::Options options;
        options.socket_path = path;
        options.answering = false;
        return options;
    }());
    // Each check pumps for up to 2 s until the link reports the error.
    auto errorIs = [&](aud_error error) {
        return host.pumpUntil([&] { return conmon_client_local_get_link_error(host.part) == error; }, 2000ms);
    };
    EXPECT_TRUE(errorIs(AUD_ERR_TIMEDOUT)) << "a silent server";
    EXPECT_GE(server->count(CONMON_IPC_OPCODE_CONNECT), 1u);

    // The Connect is refused with NOT_SUPPORTED, and the link reports that status's mapped error.
    server->scriptStatus(CONMON_IPC_OPCODE_CONNECT, CONMON_IPC_STATUS_NOT_SUPPORTED);
    server->setAnswering(true);
    EXPECT_TRUE(errorIs(conmon_ipc_status_to_error(CONMON_IPC_STATUS_NOT_SUPPORTED))) << "a refused Connect";
    // A later attempt connects, since the scripted refusal does not apply to it.
    ASSERT_TRUE(host.pumpUntil([&] { return host.state() == CONMON_CLIENT_LOCAL_CONNECTED; }, 2000ms));
    EXPECT_EQ(AUD_SUCCESS, conmon_client_local_get_link_error(host.part)) << "connected";

    // Quiet: nothing more is heard within the connection timeout.
    server->setAnswering(false);
    EXPECT_TRUE(errorIs(AUD_ERR_TIMEDOUT)) << "a server gone quiet";
    server->setAnswering(true);
    ASSERT_TRUE(host.pumpUntil([&] { return host.state() == CONMON_CLIENT_LOCAL_CONNECTED; }, 2000ms));

    // Dead: the next keepalive is refused, long before the connection
    // timeout; then the path is gone too.
    server.reset();
    auto dead = std::chrono::steady_clock::now();
    EXPECT_TRUE(host.pumpUntil([&] { return host.state() != CONMON_CLIENT_LOCAL_CONNECTED; }, 2000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - dead, 450ms) << "waited for the connection timeout";
    EXPECT_EQ(AUD_ERR_CONNREFUSED, conmon_client_local_get_link_error(host.part)) << "a dead server";
    EXPECT_TRUE(errorIs(AUD_ERR_NOTFOUND)) << "then missing";
    EXPECT_EQ(CONMON_CLIENT_LOCAL_RECONNECT_PENDING, host.state());
}

TEST(ConmonClientLocal, RefusesServerPathsThatCannotHoldTheClientSocket)
{
    // The path is 5 + 100 + 14 = 119 characters, too long for a unix socket address. Connect fails
    // with AUD_ERR_INVALIDPARAMETER and leaves the link unconnected.
    TestHost host(std::string("/tmp/") + std::string(100, 'p') + "/conmon.server");
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, conmon_client_local_connect(host.part, TestHost::onComplete));
    EXPECT_EQ(CONMON_CLIENT_LOCAL_NO_CONNECTION, host.state());
    // A directory that does not exist fails too.
    TestHost missing("/tmp/no-such-conmon-dir-here/conmon.server");
    EXPECT_NE(AUD_SUCCESS, conmon_client_local_connect(missing.part, TestHost::onComplete));
    EXPECT_EQ(CONMON_CLIENT_LOCAL_NO_CONNECTION, missing.state());
}

TEST(ConmonClientLocal, RefusedConnectionEndsAConnectingLink)
{
    fake_conmon::Server server;
    server.setAnswering(false);
    TestHost host(server.path());
    ASSERT_EQ(AUD_SUCCESS, conmon_client_local_connect(host.part, TestHost::onComplete));
    // A refused socket ends a connecting link. The call returns nonzero, completes the connect
    // with AUD_ERR_CONNREFUSED, removes the socket file, and sends no Disconnect.
    EXPECT_NE(0, conmon_client_local_on_socket_error(host.part, AUD_ERR_CONNREFUSED));
    EXPECT_EQ(CONMON_CLIENT_LOCAL_NO_CONNECTION, host.state());
    ASSERT_EQ(1u, host.completions.size());
    EXPECT_EQ(AUD_ERR_CONNREFUSED, host.completions[0].result);
    EXPECT_TRUE(server.otherEntries().empty());
    EXPECT_EQ(0u, server.count(CONMON_IPC_OPCODE_DISCONNECT));
    // A manual link that is up leaves the error to its caller.
    server.setAnswering(true);
    ASSERT_TRUE(host.connectManually());
    // Here the call returns 0 and the state stays CONNECTED.
    EXPECT_EQ(0, conmon_client_local_on_socket_error(host.part, AUD_ERR_CONNRESET));
    EXPECT_EQ(CONMON_CLIENT_LOCAL_CONNECTED, host.state());
}

TEST(ConmonClientLocal, EventsReachTheConnectedClient)
{
    fake_conmon::Server server;
    TestHost host(server.path());
    ASSERT_TRUE(host.connectManually());
    uint8_t message[CONMON_IPC_BUFFER_SIZE];
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_networks_changed_init(message, sizeof(message), 0x1503, &server.networks()));
    // The server pushes a networks-changed event, built from its own network list, unasked.
    server.pushEvent(std::vector<uint8_t>(message, message + conmon_ipc_get_size(message)));
    ASSERT_TRUE(host.pumpUntil([&] { return !host.events.empty(); }));
    conmon_networks networks;
    // The stored event reads back as the server's networks.
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_networks_read(host.events[0].data(), host.events[0].size(), &networks));
    EXPECT_EQ(0, memcmp(&networks, &server.networks(), sizeof(networks)));
}

TEST(ConmonClientLocal, StateNames)
{
    EXPECT_STREQ("NO_CONNECTION", conmon_client_local_state_name(0));
    EXPECT_STREQ("RECONNECT_PENDING", conmon_client_local_state_name(3));
    EXPECT_STREQ("???", conmon_client_local_state_name(4));
}

} // namespace
