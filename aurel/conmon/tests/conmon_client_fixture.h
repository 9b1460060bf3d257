// The fixture of the conmon client tests: one client on an environment
// without an event loop against the stand-in conmon server, run through
// the processing pass a select() loop would make, with a record of what
// completed, what was delivered and what changed.
#pragma once

#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aud_socket.h"
#include "conmon_client.h"
#include "conmon_client_internal.h"
#include "fake_conmon.h"

namespace conmon_test {

using namespace std::chrono_literals;

// One request completion as the client reported it, kept in call order so that a test can match
// the handle and result against the handle that the request call wrote out.
struct Completion {
    conmon_request *request;
    aud_error result;
};

// One message handed to onMessage. The body is copied into its own vector so that a test can
// compare it after the callback has returned.
struct Delivery {
    uint16_t channel_type;
    int direction;
    std::vector<uint8_t> body;
};

// One client on an environment without an event loop, run through the
// processing pass a select() loop would make.
struct ClientFixture : ::testing::Test {
    // Each fixture has its own server. It is a member, so it exists before SetUp reads its socket
    // path into the config.
    fake_conmon::Server server;
    aud_env *env = nullptr;
    // Filled in by SetUp. A test may change it, for example the server path, the metering port or
    // the optional flag, up to the moment create() or conmon_client_new_env reads it.
    conmon_client_config config;
    // Stays null until create(). TearDown deletes it either way, and NullArguments shows that
    // deleting null only returns AUD_ERR_INVALIDPARAMETER.
    conmon_client *client = nullptr;
    std::vector<Completion> completions;
    std::vector<Delivery> deliveries;
    // The flag word of each changed callback, in order. Tests read back() for the latest one.
    std::vector<uint32_t> changes;

    // The env is made without the loop option, so the client has to be driven by
    // conmon_client_process. Only the metering channel is enabled, which is why Register and
    // Subscribe for SERIAL are refused.
    void SetUp() override
    {
        ASSERT_EQ(AUD_SUCCESS, aud_env_new_private(AUD_ENV_OPTION_LOG, &env));
        conmon_client_config_init(&config, "tester");
        conmon_client_config_set_server_path(&config, server.path().c_str());
        conmon_client_config_enable_metering_channel(&config, 1);
    }

    // The client is deleted before the env it was created on is freed.
    void TearDown() override
    {
        conmon_client_delete(client);
        aud_env_free(env);
    }

    // The callbacks are plain function pointers that cannot capture this, so they recover the
    // fixture from the context that create() stores.
    static ClientFixture *of(conmon_client *c) { return (ClientFixture *)conmon_client_get_context(c); }
    static void onComplete(conmon_client *c, conmon_request *r, aud_error result)
    {
        of(c)->completions.push_back({r, result});
    }
    static void onMessage(conmon_client *c, uint16_t type, int direction, const conmon_message_head *head,
                          const uint8_t *body)
    {
        uint16_t total = conmon_message_head_get_total_size(head);
        // Body length is the head's total size minus the head size. A total at or below the head
        // size gives an empty body instead of wrapping the unsigned value: a total of head size +
        // 4 copies 4 bytes.
        size_t length = total > CONMON_MESSAGE_HEAD_SIZE ? total - CONMON_MESSAGE_HEAD_SIZE : 0;
        of(c)->deliveries.push_back({type, direction, std::vector<uint8_t>(body, body + length)});
    }
    static void onChanged(const conmon_client_changes *changes)
    {
        of(conmon_client_changes_get_client(changes))->changes.push_back(conmon_client_changes_get_flags(changes));
    }

    // The context and the changed callback are set straight after creation, before any processing
    // pass, so nothing that fires later misses the fixture.
    void create()
    {
        ASSERT_EQ(AUD_SUCCESS, conmon_client_new_env(env, &config, &client));
        conmon_client_set_context(client, this);
        conmon_client_set_changed_callback(client, onChanged);
    }

    // done is checked before every pass, so a condition that already holds returns true at once.
    // Each pass waits up to 5 ms for the socket, or just sleeps 5 ms while there is no socket, for
    // example between reconnect attempts. The deadline is checked only between passes, so the
    // default limit allows roughly 400 passes.
    bool pumpUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 2000ms)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            aud_utime step = {0, 5000};
            int fd = conmon_client_get_socket(client);
            if (fd >= 0)
                aud_socket_wait_readable_one(fd, &step);
            else
                usleep(5000);
            // Runs even when the wait timed out, so request timeouts, keepalives and reconnects
            // advance with no traffic at all.
            conmon_client_process(client);
        }
        return true;
    }

    // The usual start for a test. Completions are cleared at the end so each test counts its own
    // from index 0.
    void connect()
    {
        create();
        ASSERT_EQ(AUD_SUCCESS, conmon_client_connect(client, onComplete, nullptr));
        ASSERT_TRUE(pumpUntil([&] { return !completions.empty(); }));
        ASSERT_EQ(AUD_SUCCESS, completions[0].result);
        ASSERT_EQ(CONMON_CLIENT_LOCAL_CONNECTED, conmon_client_get_connection_state(client));
        completions.clear();
    }

    // The last request of this opcode the server received.
    fake_conmon::Received last(uint16_t opcode)
    {
        // Waits up to 1 s for at least one request with this opcode. Each later match overwrites
        // found, so the newest wins. With no match the result is a default Received and the EXPECT
        // fails.
        EXPECT_TRUE(server.waitFor(opcode, 1, 1000ms));
        fake_conmon::Received found;
        for (const fake_conmon::Received &r : server.received())
            if (r.opcode == opcode)
                found = r;
        return found;
    }

    void push(const uint8_t *message)
    {
        // Only the bytes that the message's own IPC size field counts are sent, not the whole
        // buffer it was built in.
        server.pushEvent(std::vector<uint8_t>(message, message + conmon_ipc_get_size(message)));
    }
};

} // namespace conmon_test
