// Small helpers shared by the tests of every subsystem: private temporary
// directories, capture of what code writes to stdout/stderr, and a UDP
// receiver on the loopback address. Stand-ins of the platform services build
// on these.
#pragma once

#include <chrono>
#include <cstdint>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vexa::test {

// A directory made with mkdtemp under $TMPDIR (or /tmp), removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const;
    // Writes a file below the directory (parents made as needed).
    void write(const std::string &name, const std::string &contents) const;
    // Reads a file below the directory; nullopt when it cannot be read.
    std::optional<std::string> read(const std::string &name) const;

private:
    std::string path_;
};

// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string &path);

// The CPU time of a process so far, user and system, in clock ticks (from
// its /proc stat); -1 when it cannot be read.
long long processCpuTicks(pid_t pid);

// How often `what` occurs in text (overlapping ones counted).
size_t countOccurrences(const std::string &text, const std::string &what);

// Redirects a descriptor (1 for stdout, 2 for stderr) into a temporary file
// for its lifetime; text() flushes stdio and returns what was written so far.
class CaptureFd {
public:
    explicit CaptureFd(int fd);
    ~CaptureFd();
    CaptureFd(const CaptureFd &) = delete;
    CaptureFd &operator=(const CaptureFd &) = delete;

    std::string text() const;

private:
    int fd_;
    int saved_;
    int file_;
};

// A UDP socket bound to 127.0.0.1 on a free port.
class UdpReceiver {
public:
    UdpReceiver();
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver &) = delete;
    UdpReceiver &operator=(const UdpReceiver &) = delete;

    int fd() const { return fd_; }
    uint16_t port() const { return port_; }
    // One datagram, or nullopt when none arrives within the timeout.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    // Every datagram that arrives until the line has been quiet for `quiet`.
    std::vector<std::string> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(200));

private:
    int fd_;
    uint16_t port_;
};

// True when the process may create namespaces (root with unshare available);
// tests that need one skip with a clear message otherwise.
bool canUseNamespaces();

} // namespace vexa::test
