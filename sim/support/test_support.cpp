/*
 * Implements the shared test helpers with plain POSIX calls. TempDir wraps a mkdtemp directory and
 * reads through readFile. CaptureFd swaps a descriptor for an unlinked temporary file and restores
 * it on destruction. UdpReceiver binds a loopback datagram socket to a kernel-chosen port and
 * polls it with select. Setup failures throw std::runtime_error, while read failures come back as
 * nullopt or -1.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vexa::test {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vexa-test-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so the pattern is copied into a writable,
    // NUL-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    }
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string &name) const
{
    return path_ + "/" + name;
}

void TempDir::write(const std::string &name, const std::string &contents) const
{
    fs::path p = file(name);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) {
        throw std::runtime_error("cannot write " + p.string());
    }
}

std::optional<std::string> TempDir::read(const std::string &name) const
{
    return readFile(file(name));
}

std::optional<std::string> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

long long processCpuTicks(pid_t pid)
{
    std::optional<std::string> text = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The last ')' ends the command name, which may itself hold spaces or parentheses; end + 2
    // steps over ") " to the state field.
    size_t end = text ? text->rfind(')') : std::string::npos;
    if (end == std::string::npos || end + 2 > text->size()) {
        return -1;
    }
    std::istringstream fields(text->substr(end + 2));
    std::string field;
    long long ticks = 0;
    // Fields after the name start at the state (field 3); utime is 14,
    // stime 15.
    for (int i = 3; i <= 15 && fields >> field; i++) {
        // Only utime and stime enter the sum; stoll throws if either is not a number.
        if (i >= 14) {
            ticks += std::stoll(field);
        }
    }
    return ticks;
}

size_t countOccurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    if (what.empty()) {
        return 0;
    }
    // Searching again from at + 1 counts overlaps: "aa" in "aaa" is found at 0 and 1, giving 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

CaptureFd::CaptureFd(int fd) : fd_(fd), saved_(-1), file_(-1)
{
    // Flushing first keeps output buffered before the redirect out of the capture file.
    std::fflush(nullptr);
    char name[] = "/tmp/vexa-capture-XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    // Once unlinked, the file lives only through file_, so nothing is left in /tmp after close.
    unlink(name);
    saved_ = dup(fd_);
    // saved_ holds the original target so the destructor can put it back.
    dup2(file_, fd_);
}

CaptureFd::~CaptureFd()
{
    std::fflush(nullptr);
    if (saved_ >= 0) {
        dup2(saved_, fd_);
        close(saved_);
    }
    if (file_ >= 0) {
        close(file_);
    }
}

std::string CaptureFd::text() const
{
    std::fflush(nullptr);
    std::string out;
    char buf[4096];
    off_t offset = 0;
    for (;;) {
        // pread uses its own offset, leaving the shared file offset that writes through fd_
        // advance untouched, so text() can be called repeatedly.
        ssize_t n = pread(file_, buf, sizeof buf, offset);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    return out;
}

UdpReceiver::UdpReceiver() : fd_(-1), port_(0)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in addr{};
    // Leaving sin_port zero lets the kernel pick a free port, which getsockname then reports.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd_);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

UdpReceiver::~UdpReceiver()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::optional<std::string> UdpReceiver::receive(std::chrono::milliseconds timeout)
{
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd_, &rd);
    timeval tv{};
    // For example, 1500 ms becomes 1 s and 500000 µs.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    // A timeout (0) and a select error alike mean no datagram.
    if (select(fd_ + 1, &rd, nullptr, nullptr, &tv) <= 0) {
        return std::nullopt;
    }
    // 65536 bytes exceeds the largest UDP payload, so a datagram is never cut short.
    std::string datagram(65536, '\0');
    ssize_t n = recv(fd_, datagram.data(), datagram.size(), 0);
    if (n < 0) {
        return std::nullopt;
    }
    datagram.resize(static_cast<size_t>(n));
    return datagram;
}

std::vector<std::string> UdpReceiver::drain(std::chrono::milliseconds quiet)
{
    std::vector<std::string> all;
    // Each datagram restarts the wait, so this returns only after a full quiet interval with
    // nothing arriving; the vector is empty if nothing came.
    while (auto d = receive(quiet)) {
        all.push_back(std::move(*d));
    }
    return all;
}

bool canUseNamespaces()
{
    if (geteuid() != 0) {
        return false;
    }
    return access("/usr/bin/unshare", X_OK) == 0 || access("/bin/unshare", X_OK) == 0;
}

} // namespace vexa::test
