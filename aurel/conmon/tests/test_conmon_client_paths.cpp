// A client with the default configuration finds the conmon server where the
// platform puts it: "/var/run/aurel/conmon.server", else
// "/tmp/conmon.server". Each case runs in a private mount namespace with
// fresh /run and /tmp, so the host's paths are never touched.

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aud_env.h"
#include "aud_socket.h"
#include "conmon_client.h"
#include "fake_conmon.h"
#include "sandbox.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Exit statuses of the sandboxed body, so the parent can tell which step
// went wrong.
enum Outcome { kReached = 0, kNoEnv = 10, kNoClient, kWrongPath, kNoConnect, kNotAnswered, kServerSilent };

struct PathCase {
    const char *what;
    std::vector<std::string> servers;  // fakes bound at these paths
    std::string expected;              // the one the client must reach
};

int connectWithDefaults(const PathCase &c)
{
    std::vector<std::unique_ptr<fake_conmon::Server>> servers;
    for (const std::string &path : c.servers) {
        fake_conmon::Options options;
        options.socket_path = path;
        servers.push_back(std::make_unique<fake_conmon::Server>(options));
    }
    aud_env *env = nullptr;
    if (aud_env_new_private(AUD_ENV_OPTION_LOG, &env) != AUD_SUCCESS)
        return kNoEnv;
    conmon_client *client = nullptr;
    int outcome = kReached;
    static int done;
    done = 0;
    if (conmon_client_new_with_name(env, &client, "paths") != AUD_SUCCESS) {
        outcome = kNoClient;
    } else if (c.expected != aud_sockaddr_get_unix_path(&conmon_client_get_config(client)->server_address)) {
        outcome = kWrongPath;
    } else if (conmon_client_connect(client, [](conmon_client *, conmon_request *, aud_error r) {
                   done = r == AUD_SUCCESS ? 1 : -1;
               }, nullptr) != AUD_SUCCESS) {
        outcome = kNoConnect;
    } else {
        auto end = std::chrono::steady_clock::now() + 2s;
        while (!done && std::chrono::steady_clock::now() < end) {
            aud_utime step = {0, 5000};
            aud_socket_wait_readable_one(conmon_client_get_socket(client), &step);
            conmon_client_process(client);
        }
        if (done != 1)
            outcome = kNotAnswered;
    }
    for (size_t n = 0; outcome == kReached && n < servers.size(); n++) {
        bool reached = servers[n]->count(CONMON_IPC_OPCODE_CONNECT) > 0;
        if (reached != (c.servers[n] == c.expected))
            outcome = kServerSilent;
    }
    conmon_client_delete(client);
    aud_env_free(env);
    return outcome;
}

TEST(ConmonClientPaths, DefaultConfigurationReachesThePlatformsServer)
{
    if (!vexa::test::canUseNamespaces())
        GTEST_SKIP() << "needs a private mount namespace (root)";
    const PathCase cases[] = {
        {"the run directory", {CONMON_SERVER_PATH}, CONMON_SERVER_PATH},
        {"only the temporary directory", {CONMON_SERVER_PATH_TMP}, CONMON_SERVER_PATH_TMP},
        {"the run directory first", {CONMON_SERVER_PATH, CONMON_SERVER_PATH_TMP}, CONMON_SERVER_PATH},
    };
    for (const PathCase &c : cases) {
        int status = vexa::test::runInSandbox(vexa::test::SandboxPlan{}, [&] { return connectWithDefaults(c); });
        EXPECT_EQ(kReached, status) << c.what;
    }
}

} // namespace
