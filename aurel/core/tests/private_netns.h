// Network namespaces for the socket and interface tests: a test moves its
// own process into a fresh namespace, so that creating veth pairs, adding
// addresses and watching link changes never touches the host's interfaces.
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_support.h"

namespace aud_net_test {

// Runs "ip <arguments>" in the current namespace; true when it succeeded.
inline bool ip(const std::string &arguments)
{
    std::string command = "ip " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Moves the process into a fresh network namespace with the loopback
// interface up. Each call leaves the previous private namespace behind, so
// every test starts from a clean one. On failure *why says why the test
// has to be skipped.
inline bool enterPrivateNetns(std::string *why)
{
    if (!vexa::test::canUseNamespaces()) {
        *why = "network namespaces need root and unshare";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
        return false;
    }
    if (!ip("link set lo up")) {
        *why = "cannot bring up lo in the private namespace (is iproute2 installed?)";
        return false;
    }
    return true;
}

} // namespace aud_net_test

// Skips the current test unless it now runs in a private network namespace.
#define AUD_ENTER_PRIVATE_NETNS()                                                                    \
    do {                                                                                             \
        std::string aud_netns_why;                                                                   \
        if (!aud_net_test::enterPrivateNetns(&aud_netns_why)) {                                      \
            GTEST_SKIP() << "needs a private network namespace: " << aud_netns_why;                  \
        }                                                                                            \
    } while (0)
