// Timers of the automatic mode, which wait their specified seconds: no
// answer to Connect within 2 s ends the attempt, 5 s later the link tries
// again, and a connected link sends a keepalive every 3 s.

#include <string.h>

#include <chrono>

#include <gtest/gtest.h>

#include "aud_env.h"
#include "conmon_client_local.h"
#include "fake_conmon.h"

namespace {

using namespace std::chrono_literals;

// Holds the "auto" configuration, four request slots zeroed on construction, the environment with
// its event loop, and the local part built on them. The part is given this object as its client
// and hands it back to the socket_readable callback, which casts it back to AutoLink, so the
// object must outlive the part.
struct AutoLink {
    conmon_client_config config;
    conmon_request slots[4];
    aud_env *env = nullptr;
    conmon_client_local *part = nullptr;

    explicit AutoLink(const std::string &server_path)
    {
        conmon_client_config_init(&config, "auto");
        conmon_client_config_set_server_path(&config, server_path.c_str());
        memset(slots, 0, sizeof(slots));
        EXPECT_EQ(AUD_SUCCESS, aud_env_new_private(AUD_ENV_OPTION_LOG | AUD_ENV_OPTION_LOOP, &env));
        conmon_client_local_host host;
        memset(&host, 0, sizeof(host));
        host.client = (conmon_client *)this;
        host.config = &config;
        host.socket_readable = [](conmon_client *c) { ((AutoLink *)c)->receive(); };
        EXPECT_EQ(AUD_SUCCESS, conmon_client_local_new(env, &host, &part));
    }
    ~AutoLink()
    {
        // The part is deleted before the environment it was created on is freed.
        conmon_client_local_delete(part);
        aud_env_free(env);
    }
    void receive()
    {
        uint8_t buffer[CONMON_IPC_BUFFER_SIZE];
        size_t length = sizeof(buffer);
        // A failed receive, or a message that conmon_ipc_validate rejects with a nonzero result,
        // is dropped without refreshing the connection timeout.
        if (conmon_client_local_recv(part, buffer, &length) != AUD_SUCCESS || conmon_ipc_validate(buffer, length))
            return;
        conmon_request *own = conmon_client_local_get_pending_request(part);
        // Only a reply whose seqnum matches the one pending request is handled: a Connect reply
        // goes to on_connect_response, and any other matching reply counts as the keepalive's
        // answer.
        if (own && own->seqnum == conmon_ipc_get_seqnum(buffer)) {
            if (own->opcode == CONMON_IPC_OPCODE_CONNECT)
                conmon_client_local_on_connect_response(part, buffer, length, own);
            else
                conmon_client_local_on_keepalive_response(part);
        }
        // Every valid message refreshes the timeout, whether or not it matched the pending
        // request.
        conmon_client_local_update_connection_timeout(part);
    }
    int state() const { return conmon_client_local_get_state(part); }
    // Runs the loop until the state is reached; the time it took.
    std::chrono::milliseconds runUntil(int wanted, std::chrono::milliseconds limit)
    {
        auto start = std::chrono::steady_clock::now();
        // The state is checked only between loop steps, so the returned time can run past the real
        // change by up to one step's wait.
        while (state() != wanted && std::chrono::steady_clock::now() - start < limit) {
            aud_utime step = {0, 20000};
            aud_event_loop_run_once(env->loop, &step, NULL);
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
};

TEST(ConmonClientLocalTimers, SilentServerThenReconnect)
{
    fake_conmon::Server server;
    server.setAnswering(false);
    AutoLink link(server.path());
    ASSERT_EQ(AUD_SUCCESS, conmon_client_local_auto_connect(link.part));
    EXPECT_EQ(CONMON_CLIENT_LOCAL_CONNECTING, link.state());
    // The 4000 ms limit leaves room above the 2 s Connect timeout, and the 1900 ms lower bound
    // allows for step granularity.
    auto waited = link.runUntil(CONMON_CLIENT_LOCAL_RECONNECT_PENDING, 4000ms);
    ASSERT_EQ(CONMON_CLIENT_LOCAL_RECONNECT_PENDING, link.state());
    EXPECT_GE(waited.count(), 1900);
    EXPECT_TRUE(server.waitFor(CONMON_IPC_OPCODE_DISCONNECT, 1, 1000ms));
    EXPECT_TRUE(server.otherEntries().empty());

    server.setAnswering(true);
    waited = link.runUntil(CONMON_CLIENT_LOCAL_CONNECTED, 8000ms);
    ASSERT_EQ(CONMON_CLIENT_LOCAL_CONNECTED, link.state());
    EXPECT_GE(waited.count(), 4900);
    // The first Connect went unanswered, and the second came with the retry 5 s later.
    EXPECT_EQ(2u, server.count(CONMON_IPC_OPCODE_CONNECT));

    // The keepalive goes out after 3 s and its answer frees the slot.
    auto start = std::chrono::steady_clock::now();
    // This loop stops on the server's count of keepalives rather than on a state, so runUntil does
    // not fit here.
    while (server.count(CONMON_IPC_OPCODE_NULL) == 0 && std::chrono::steady_clock::now() - start < 4000ms) {
        aud_utime step = {0, 20000};
        aud_event_loop_run_once(link.env->loop, &step, NULL);
    }
    ASSERT_EQ(1u, server.count(CONMON_IPC_OPCODE_NULL));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              2500);
    // With -1 as the wanted state, the loop runs for the full 300 ms as long as state() never
    // returns -1, which gives the keepalive's answer time to pass through receive().
    link.runUntil(-1, 300ms);
    EXPECT_EQ(nullptr, conmon_client_local_get_pending_request(link.part));
    EXPECT_EQ(CONMON_CLIENT_LOCAL_CONNECTED, link.state());
    conmon_client_local_disconnect(link.part);
}

} // namespace
