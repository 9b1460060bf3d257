// Runs a piece of a test inside a private mount namespace, so that programs
// and stand-ins find the platform's fixed paths ("/var/run/aurel/...",
// "/dev/ttyS1") on tmpfs and bind mounts of the test's own, never the host's.
// Needs root; callers skip with canUseNamespaces() otherwise.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vexa::test {

struct SandboxPlan {
    // Directories that get a fresh tmpfs ("/run" also covers "/var/run").
    std::vector<std::string> tmpfs = {"/run", "/tmp"};
    // {source, target}: source (a file or directory) bound over target;
    // the target is created when missing.
    std::vector<std::pair<std::string, std::string>> binds;
};

// Forks; the child enters a new mount namespace, makes every mount private,
// applies the plan and returns body()'s result as its exit status. The
// parent waits and returns that status, or -1 (with the reason on stderr)
// when the sandbox could not be set up or the child died from a signal.
int runInSandbox(const SandboxPlan &plan, const std::function<int()> &body);

} // namespace vexa::test
