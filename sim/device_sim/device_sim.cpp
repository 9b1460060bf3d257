/*
 * Runs code inside a device sandbox and drives programs under test there. runInDevice starts a
 * sandbox with tmpfs /run and /tmp, gives it a /dev of its own (with the serial line's slave bound
 * as /dev/ttyS1 when asked) and a network namespace with loopback up, then runs the body. Device
 * starts the requested fake servers on their fixed socket paths, then forks the program into a
 * process group of its own, which stop() signals as a whole. TunnelProbe checks the UDP tunnel in
 * both directions, through a loopback socket and the serial line.
 */
#include "device_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "fake_dnssd.h"
#include "sandbox.h"

namespace vexa::test {

const char *const k_device_serial_path = "/dev/ttyS1";
const char *const k_device_conmon_path = "/var/run/aurel/conmon.server";
const char *const k_device_proxy_path = "/var/run/aurel/millau_proxy";
const char *const k_device_arcp_path = "/var/run/aurel/arcp";

namespace {

// Loopback port toSerial sends its datagrams to, for the program to carry onto the serial line.
constexpr uint16_t k_tunnel_port = 49494;
// Exit status of a device whose namespaces could not be set up (the
// sandbox's own failure is 120).
constexpr int k_device_setup_failed = 121;
// First byte of a tunnel frame on the serial line.
constexpr uint8_t k_tunnel_kind = 'U';
// How long stop() waits after SIGTERM, and again after SIGKILL.
constexpr auto k_stop_grace = std::chrono::milliseconds(2000);
// Pause between readiness probes.
constexpr auto k_ready_step = std::chrono::milliseconds(50);
// Where the host's /dev is held while /dev gets a tmpfs of its own.
const char *const k_dev_hold = "/run/.device-dev";
// Device nodes a program may open; the rest of the host's /dev stays out.
const char *const k_dev_nodes[] = {"null", "zero", "full", "random", "urandom", "tty"};
const char *const k_dev_dirs[] = {"pts", "shm"};

// Reports errno's text for the failed step, so it must be called right after the failing call,
// before anything changes errno. It returns false so callers can return it directly.
bool fail(const char *what, const std::string &path)
{
    std::fprintf(stderr, "device: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return false;
}

bool bindFile(const std::string &source, const std::string &target)
{
    // A bind mount needs an existing target, so an empty file is created first; an existing file
    // is kept as it is, since there is no O_TRUNC.
    int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail("cannot create", target);
    }
    close(fd);
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return fail("cannot bind over", target);
    }
    return true;
}

// A /dev of the sandbox's own: creating "/dev/ttyS1" in the host's /dev
// would leave a file there, even from a private mount namespace.
bool setUpDev(const SerialPeer *serial)
{
    // The hold directory lies under /run, a tmpfs in the sandbox plan, so it is not created on the
    // host; mkdir's result is ignored.
    std::string hold = k_dev_hold;
    mkdir(hold.c_str(), 0755);
    // The recursive bind keeps the host's /dev, subdirectories included, reachable once the tmpfs
    // covers /dev; this has to come first, because after the tmpfs only the empty tmpfs would be
    // seen.
    if (mount("/dev", hold.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return fail("cannot hold", "/dev");
    }
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
        return fail("tmpfs over", "/dev");
    }
    for (const char *node : k_dev_nodes) {
        if (!bindFile(hold + "/" + node, std::string("/dev/") + node)) {
            return false;
        }
    }
    for (const char *dir : k_dev_dirs) {
        std::string target = std::string("/dev/") + dir;
        mkdir(target.c_str(), 0755);
        if (mount((hold + "/" + dir).c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return fail("cannot bind over", target);
        }
    }
    // /dev/fd becomes a symlink to the process's own descriptors; the result is ignored.
    symlink("/proc/self/fd", "/dev/fd");
    if (serial && !bindFile(serial->slavePath(), k_device_serial_path)) {
        return false;
    }
    // Detaching the hold last takes the rest of the host's /dev out of view, leaving only the
    // bound nodes.
    umount2(hold.c_str(), MNT_DETACH);
    rmdir(hold.c_str());
    return true;
}

bool setUpNetwork()
{
    // The new namespace has only a loopback interface, and it starts down.
    if (unshare(CLONE_NEWNET) != 0) {
        return fail("unshare", "network namespace");
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request;
    std::memset(&request, 0, sizeof(request));
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the interface flags, adds IFF_UP and writes them back, so the other flags are kept; a
    // failed socket skips both calls.
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) {
        close(fd);
    }
    // fail runs only when bringing lo up failed.
    return up || fail("cannot bring up", "lo");
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

} // namespace

int runInDevice(bool serialLine, const std::string &program, const std::function<int(SerialPeer *serial)> &body)
{
    // A single program becomes a list of one.
    return runInDevice(serialLine, std::vector<std::string>{program}, body);
}

int runInDevice(bool serialLine, const std::vector<std::string> &programs,
                const std::function<int(SerialPeer *serial)> &body)
{
    SandboxPlan plan;
    plan.tmpfs = {"/run", "/tmp"};
    for (const std::string &program : programs) {
        // Each program is bound at its own path, so that path works inside the sandbox; empty
        // names are skipped.
        if (!program.empty()) {
            plan.binds.push_back({program, program});
        }
    }
    return runInSandbox(plan, [&] {
        // The peer is created inside the sandbox and before setUpDev, which binds its slave path
        // to /dev/ttyS1; without a serial line the body gets null.
        std::unique_ptr<SerialPeer> serial;
        if (serialLine) {
            serial = std::make_unique<SerialPeer>();
        }
        if (!setUpDev(serial.get()) || !setUpNetwork()) {
            return k_device_setup_failed;
        }
        // The device runs no mDNS daemon: code of the test that runs the
        // Aurel API in it gets the DNS-SD stand-in, fresh for each device.
        fake_dnssd::reset();
        return body(serial.get());
    });
}

Device::Device(const DeviceOptions &options)
{
    std::error_code ec;
    // The directory of the fake servers' sockets; any error lands in ec and is ignored.
    std::filesystem::create_directories(std::filesystem::path(k_device_conmon_path).parent_path(), ec);
    // Each fake server is created before the fork, so it exists before the program starts.
    if (options.millauProxy) {
        proxy_ = std::make_unique<FakeMillauProxy>(k_device_proxy_path);
        if (options.proxyUpdate) {
            proxy_->setUpdateOnConnect(options.proxyUpdate);
        }
    }
    if (options.conmonServer) {
        conmonOptions_ = options.conmon;
        // The socket path is forced to the device's fixed path, and the options are kept for
        // restartConmon.
        conmonOptions_.socket_path = k_device_conmon_path;
        conmon_ = std::make_unique<fake_conmon::Server>(conmonOptions_);
    }
    if (options.localDevice) {
        arcp_ = std::make_unique<FakeArcpDevice>(ArcpTransport::Unix, k_device_arcp_path, *options.localDevice);
        for (const ArcpScript &script : options.localDeviceScripts) {
            arcp_->script(script);
        }
    }
    // Flushing before the fork keeps buffered output from being written twice, once by each
    // process.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ > 0) {
        // The parent sets the group too, so kill(-pid_) in stop() works whichever process runs
        // first after the fork.
        setpgid(pid_, pid_);
    }
    if (pid_ < 0) {
        throw std::runtime_error("device: fork failed");
    }
    if (pid_ == 0) {
        // A group of its own, so that stop() reaches whatever the program
        // starts too (a wrapper such as strace, say).
        setpgid(0, 0);
        if (!options.outputPath.empty()) {
            int out = open(options.outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            // Output is appended to the file; a failed open or dup2 ends the child with 127 before
            // anything runs.
            if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0) {
                _exit(127);
            }
            close(out);
        }
        // Without an emulator the program path is run directly; with one, the emulator is looked
        // up on PATH and given the program as its argument.
        if (options.emulator.empty()) {
            execl(options.program.c_str(), options.program.c_str(), static_cast<char *>(nullptr));
        } else {
            execlp(options.emulator.c_str(), options.emulator.c_str(), options.program.c_str(),
                   static_cast<char *>(nullptr));
        }
        // Reached only when exec failed.
        std::fprintf(stderr, "device: cannot run %s: %s\n", options.program.c_str(), std::strerror(errno));
        _exit(127);
    }
}

bool Device::restartConmon()
{
    if (!conmon_) {
        return false;
    }
    // The old server is destroyed before the new one is built with the same options and socket
    // path.
    conmon_.reset();
    conmon_ = std::make_unique<fake_conmon::Server>(conmonOptions_);
    return true;
}

Device::~Device()
{
    stop();
}

bool Device::running()
{
    // A zero timeout checks once without waiting.
    return !waitExit(std::chrono::milliseconds(0)).has_value();
}

std::optional<int> Device::waitExit(std::chrono::milliseconds timeout)
{
    // A known status is cached and returned again; without a child the result stays nullopt.
    if (status_ || pid_ <= 0) {
        return status_;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A death by signal is reported as 128 plus the signal, so SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // EINTR is retried; any other waitpid error is cached as -1.
        if (done < 0 && errno != EINTR) {
            status_ = -1;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        // Polls every 5 ms until the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool Device::waitReady(const std::function<bool()> &probe, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A program that has exited cannot become ready, so this returns false at once instead of
        // probing until the deadline.
        if (!running()) {
            return false;
        }
        if (probe()) {
            return true;
        }
        std::this_thread::sleep_for(k_ready_step);
    }
    return false;
}

int Device::stop()
{
    if (pid_ > 0 && !status_) {
        // The negative pid signals the whole process group. If the wait after SIGKILL also times
        // out, the status stays unknown and -1 is returned.
        kill(-pid_, SIGTERM);
        if (!waitExit(k_stop_grace)) {
            kill(-pid_, SIGKILL);
            waitExit(k_stop_grace);
        }
    }
    return status_.value_or(-1);
}

TunnelProbe::TunnelProbe(SerialPeer &serial) : serial_(serial)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    // Port 0 lets the kernel pick a free port; getsockname reads it back for the tunnel frame
    // head.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        throw std::runtime_error("tunnel probe: no loopback socket");
    }
    port_ = ntohs(address.sin_port);
}

TunnelProbe::~TunnelProbe()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

Bytes TunnelProbe::frameFor(const Bytes &payload) const
{
    const uint8_t head[] = {k_tunnel_kind, 127, 0, 0, 1, static_cast<uint8_t>(port_ >> 8),
                            static_cast<uint8_t>(port_)};
    Bytes frame(sizeof(head) + payload.size());
    std::memcpy(frame.data(), head, sizeof(head));
    if (!payload.empty()) {
        std::memcpy(frame.data() + sizeof(head), payload.data(), payload.size());
    }
    return frame;
}

bool TunnelProbe::toSerial(const Bytes &payload, std::chrono::milliseconds timeout, std::vector<Bytes> *others)
{
    sockaddr_in to = loopback(k_tunnel_port);
    // A short send counts as a failure.
    if (sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) !=
        static_cast<ssize_t>(payload.size())) {
        return false;
    }
    const Bytes wanted = frameFor(payload);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The time left is recomputed each round, so unrelated frames cannot extend the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        std::optional<Bytes> frame = serial_.readFrame(left);
        if (!frame) {
            return false;
        }
        // Only a byte-exact match of head and payload counts.
        if (*frame == wanted) {
            return true;
        }
        // Tunnel frames of earlier probes are dropped; anything else is the
        // caller's.
        if (others && (*frame)[0] != k_tunnel_kind) {
            others->push_back(*frame);
        }
    }
}

bool TunnelProbe::fromSerial(const Bytes &payload, std::chrono::milliseconds timeout)
{
    if (!serial_.sendFrame(frameFor(payload))) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p = {fd_, POLLIN, 0};
        // Waits for a datagram on this socket within the time left; a timeout or an error fails.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        // 64 KiB covers the largest UDP datagram, so a reply is never cut short; failed reads and
        // datagrams with other payloads are skipped.
        Bytes buffer(65536);
        ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
        if (n >= 0 && Bytes(buffer.begin(), buffer.begin() + n) == payload) {
            return true;
        }
    }
}

bool TunnelProbe::roundTrip(const Bytes &payload, std::chrono::milliseconds timeout, std::vector<Bytes> *others)
{
    // fromSerial runs only after toSerial succeeded, and each gets the full timeout, so the whole
    // trip may take up to twice the timeout.
    return toSerial(payload, timeout, others) && fromSerial(payload, timeout);
}

std::optional<std::vector<Bytes>> TunnelProbe::sync(const Bytes &payload, std::chrono::milliseconds timeout)
{
    std::vector<Bytes> frames;
    if (!roundTrip(payload, timeout, &frames)) {
        return std::nullopt;
    }
    // After the round trip, frames already waiting are read with a zero timeout; tunnel frames are
    // dropped and the rest are added to those that came before the match.
    while (std::optional<Bytes> frame = serial_.readFrame(std::chrono::milliseconds(0))) {
        if ((*frame)[0] != k_tunnel_kind) {
            frames.push_back(*frame);
        }
    }
    return frames;
}

} // namespace vexa::test
