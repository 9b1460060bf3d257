#include "sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vexa::test {

namespace {

// Exit status the child uses when the sandbox itself failed; tests treat any
// non-zero status as failure, this one just tells the two apart in logs.
constexpr int k_setup_failed = 120;

bool fail(const char *what, const std::string &path)
{
    std::fprintf(stderr, "sandbox: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return false;
}

bool makeTarget(const std::string &source, const std::string &target)
{
    std::error_code ec;
    if (std::filesystem::is_directory(source, ec)) {
        std::filesystem::create_directories(target, ec);
        return true;
    }
    std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
    if (access(target.c_str(), F_OK) != 0) {
        int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
            return fail("cannot create", target);
        }
        close(fd);
    }
    return true;
}

bool applyPlan(const SandboxPlan &plan)
{
    if (unshare(CLONE_NEWNS) != 0) {
        return fail("unshare", "mount namespace");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return fail("make private", "/");
    }
    // A bind source may live below a directory that a tmpfs is about to hide
    // (a test's files under /tmp), so each source is first bound to a holding
    // place outside the plan, then moved over its target once the tmpfs
    // mounts stand.
    std::vector<std::pair<std::string, std::string>> staged;
    const std::string stage = "/dev/shm";
    int n = 0;
    for (const auto &[source, target] : plan.binds) {
        // Named after the test process (the parent), so it can check for leftovers.
        std::string held = stage + "/vexa-sandbox-" + std::to_string(getppid()) + "-" + std::to_string(n++);
        if (!makeTarget(source, held)) {
            return false;
        }
        if (mount(source.c_str(), held.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            fail("stage", source);
            std::error_code ec;
            std::filesystem::remove(held, ec);
            return false;
        }
        staged.emplace_back(held, target);
    }
    for (const auto &dir : plan.tmpfs) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            return fail("tmpfs over", dir);
        }
    }
    for (const auto &[held, target] : staged) {
        if (!makeTarget(held, target) || mount(held.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return fail("bind over", target);
        }
        umount2(held.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove(held, ec);
    }
    return true;
}

} // namespace

int runInSandbox(const SandboxPlan &plan, const std::function<int()> &body)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("sandbox: fork");
        return -1;
    }
    if (pid == 0) {
        int status = applyPlan(plan) ? body() : k_setup_failed;
        std::fflush(nullptr);
        _exit(status);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("sandbox: waitpid");
            return -1;
        }
    }
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "sandbox: child died from signal %d\n", WTERMSIG(status));
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace vexa::test
