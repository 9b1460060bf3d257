// The private mDNS daemon of the integration tests. See avahi_daemon.h.

#include "avahi_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "aurel_dnssd_compat.h"
#include "sandbox.h"
#include "test_support.h"

// Passed to posix_spawn, so the daemons inherit this process's environment, including the
// variables run_with_daemon sets.
extern char **environ;

namespace vexa::test {

namespace {

// Exit status of the sandboxed body when the daemon could not be started.
constexpr int k_avahi_skip = 77;

// A system bus that listens on the socket path DBUS_SYSTEM_BUS_ADDRESS names, and whose policy
// lets any user own, send and receive anything.
const char k_bus_config[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// Limits avahi to IPv4 on vx0 with D-Bus enabled, which is how the DNS-SD client library reaches
// it.
const char k_avahi_config[] = R"([server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=vx0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)";

bool shell(const std::string &command)
{
    // All output is discarded; the result is true only when the command exits with status 0.
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool write_file(const std::string &path, const std::string &contents)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        return false;
    }
    fputs(contents.c_str(), f);
    // The result of fclose is checked because a write error can surface only when the data is
    // flushed.
    return fclose(f) == 0;
}

pid_t spawn(const std::vector<std::string> &args, const std::string &log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout is appended to the log file, and the next action points its stderr at the
    // same file.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> argv;
    for (const auto &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must be an absolute path, as every caller here
    // gives.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid)
{
    // A pid of -1 from a failed spawn is ignored; otherwise waitpid reaps the child after SIGTERM.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

bool wait_for(const std::function<bool()> &ready, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    // Polls every 50 ms, then checks once more after the deadline, so a condition that comes true
    // at the very end still counts.
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}
int run_with_daemon(const std::function<int(const AvahiReport &)> &exercise, const AvahiReport &report)
{
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket", 1);
    // Every failure from here on returns k_avahi_skip, so the test is skipped with the reason
    // rather than failed.
    if (unshare(CLONE_NEWNET) != 0) {
        report.line(std::string("no private network namespace: ") + strerror(errno));
        return k_avahi_skip;
    }
    // A veth pair gives the daemon a multicast interface with a carrier.
    if (!shell("ip link set lo up") || !shell("ip link add vx0 type veth peer name vx1") ||
        !shell("ip addr add 10.77.0.1/24 dev vx0") || !shell("ip link set vx1 up") || !shell("ip link set vx0 up")) {
        report.line("cannot make a veth pair in the private namespace (iproute2 and the veth driver are needed)");
        return k_avahi_skip;
    }
    // The result is not checked: a directory that already exists is fine, and a real failure shows
    // up as the bus never creating its socket.
    mkdir("/run/dbus", 0755);
    if (!write_file("/tmp/bus.conf", k_bus_config) || !write_file("/tmp/avahi.conf", k_avahi_config)) {
        report.line("cannot write the daemons' configuration");
        return k_avahi_skip;
    }
    pid_t bus = spawn({"/usr/bin/dbus-daemon", "--config-file=/tmp/bus.conf", "--nofork", "--nopidfile"},
                      "/tmp/bus.log");
    // The bus counts as up once its socket file exists, within 5 s.
    bool bus_up = bus > 0 && wait_for([] { return access("/run/dbus/system_bus_socket", F_OK) == 0; },
                                      std::chrono::seconds(5));
    if (!bus_up) {
        report.line("dbus-daemon did not start");
        stop(bus);
        return k_avahi_skip;
    }
    pid_t avahi = spawn({"/usr/sbin/avahi-daemon", "-f", "/tmp/avahi.conf", "--no-drop-root", "--no-chroot",
                         "--no-rlimits", "--no-proc-title"},
                        "/tmp/avahi.log");
    // The client library answers once the daemon is on the bus.
    bool avahi_up = avahi > 0 && wait_for(
                                     [] {
                                         // A throwaway browse: success means the client library
                                         // reached the daemon over the bus, and the reference is
                                         // freed only when one was made.
                                         DNSServiceRef probe = nullptr;
                                         DNSServiceErrorType e = DNSServiceBrowse(
                                             &probe, 0, 0, "_probe._udp", nullptr,
                                             [](DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType,
                                                const char *, const char *, const char *, void *) {},
                                             nullptr);
                                         if (e == kDNSServiceErr_NoError) {
                                             DNSServiceRefDeallocate(probe);
                                         }
                                         return e == kDNSServiceErr_NoError;
                                     },
                                     std::chrono::seconds(10));
    // Stays k_avahi_skip unless the daemon answered and the exercise ran.
    int result = k_avahi_skip;
    if (!avahi_up) {
        auto log = vexa::test::readFile("/tmp/avahi.log");
        report.line("avahi-daemon did not come up: " + log.value_or("(no log)"));
    } else {
        // Give the daemon time to settle its host name on the interface.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // The exercise's result becomes the sandbox's exit status, and a nonzero result adds the
        // daemon log to the report.
        result = exercise(report);
        if (result != 0) {
            auto log = vexa::test::readFile("/tmp/avahi.log");
            report.line("avahi log: " + log.value_or("(none)"));
        }
    }
    // Avahi is stopped before the bus it depends on.
    stop(avahi);
    stop(bus);
    return result;
}

}  // namespace

void AvahiReport::line(const std::string &text) const
{
    // Short enough that the pipe never fills while the parent waits.
    std::string out = text.substr(0, 4000) + "\n";
    (void)!write(fd, out.data(), out.size());
}

// Returns ok unchanged, so a check can sit in an if condition and guard the steps that need it.
bool AvahiChecks::operator()(bool ok, const std::string &what)
{
    if (!ok) {
        report.line("FAILED: " + what);
        failures++;
    }
    return ok;
}

void expectPassesWithAvahi(const std::function<int(const AvahiReport &)> &exercise)
{
    if (!canUseNamespaces()) {
        GTEST_SKIP() << "needs root and namespaces to run a private mDNS daemon";
    }
    if (access("/usr/sbin/avahi-daemon", X_OK) != 0 || access("/usr/bin/dbus-daemon", X_OK) != 0) {
        GTEST_SKIP() << "avahi-daemon and dbus-daemon are needed";
    }
    int fds[2];
    // O_CLOEXEC keeps the spawned daemons from inheriting the write end; if they held it, the read
    // below would not see end of file while they ran.
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    AvahiReport report{fds[1]};
    SandboxPlan plan;
    plan.tmpfs = {"/run", "/tmp"};
    // /run and /tmp are private tmpfs mounts, so the bus socket, the configuration files and the
    // logs never reach the host.
    int status = runInSandbox(plan, [&] { return run_with_daemon(exercise, report); });
    // The parent's copy of the write end must be closed first, or read never returns 0 and the
    // loop never ends.
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        text.append(buf, (size_t)n);
    }
    close(fds[0]);
    // Status 77 is the sandbox's skip code; the collected lines become the skip reason.
    if (status == k_avahi_skip) {
        GTEST_SKIP() << text;
    }
    EXPECT_EQ(0, status) << text;
}

bool runLoopUntil(aud_event_loop *loop, const std::function<bool()> &done)
{
    // Runs turns of at most 200 ms each for up to 10 s. A failed turn returns false at once, and
    // the result is done() as it stands at the end.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) {
        aud_utime timeout = {0, 200000};
        if (aud_event_loop_run_once(loop, &timeout, nullptr) != AUD_SUCCESS) {
            return false;
        }
    }
    return done();
}

}  // namespace vexa::test
