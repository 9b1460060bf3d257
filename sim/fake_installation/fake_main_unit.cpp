/*
 * Plays the installation's main unit on the fixed status and announce ports. The constructor binds
 * a TCP listener on address:k_statusPort, makes a wake pipe and starts a thread in run(). That
 * thread accepts each client, sends it the greeting and records it in clients_. mutex_ guards
 * greeting_, clients_ and accepted_, which the test thread uses through setGreeting, push,
 * closeConnections and the counters. The destructor writes a byte to the pipe, joins the thread
 * and only then closes the descriptors.
 */
#include "fake_main_unit.h"

#include "udp_helpers.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vexa::test {

FakeMainUnit::FakeMainUnit(const std::string &address) : address_(address)
{
    // SO_REUSEADDR lets a new instance bind the fixed port while connections from an earlier one
    // linger in TIME_WAIT.
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in sa = ipv4Address(address, k_statusPort);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(listenFd_, 8) != 0 || pipe(wake_) != 0) {
        // errno is read before close(), which could overwrite it.
        const std::string why = std::strerror(errno);
        if (listenFd_ >= 0) {
            close(listenFd_);
        }
        throw std::runtime_error("fake main unit on " + address + ": " + why);
    }
    // The thread starts last, so run() only ever sees a fully built object.
    thread_ = std::thread([this] { run(); });
}

FakeMainUnit::~FakeMainUnit()
{
    // The byte's value does not matter; only the readability of wake_[0] ends run(), and join()
    // would block until it does.
    const char stop = 0;
    (void)!write(wake_[1], &stop, 1);
    thread_.join();
    closeConnections();
    close(listenFd_);
    close(wake_[0]);
    close(wake_[1]);
}

// std::string(1, '\0') is needed to add the trailing NUL; a "\0" literal would act as a terminator
// and add nothing.
std::string FakeMainUnit::statusMessage(const std::string &xyteId, bool enabled, const std::string &delay)
{
    return "{\"protocol\":1,\"telemetry\":{\"status\":{\"cloud-id\":\"partner-VX1\",\"xyte-id\":\"" + xyteId +
           "\",\"enabled\":" + (enabled ? "true" : "false") + ",\"registered\":true,\"error\":\"\",\"delay\":\"" +
           delay + "\"}}}" + std::string(1, '\0');
}

void FakeMainUnit::setGreeting(const std::string &bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    greeting_ = bytes;
}

bool FakeMainUnit::push(const std::string &bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // MSG_NOSIGNAL turns a send to a peer that has closed into an error instead of SIGPIPE. Send
    // results are ignored, so short or failed sends are not retried.
    for (int fd : clients_) {
        (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Reports only whether any client was registered, not whether the bytes arrived.
    return !clients_.empty();
}

void FakeMainUnit::closeConnections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : clients_) {
        close(fd);
    }
    // accepted_ is not reset: it counts every connection since construction.
    clients_.clear();
}

size_t FakeMainUnit::acceptedConnections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

// Polls every 5 ms against the cumulative count. For example, after one client disconnects and
// reconnects, count 2 is met.
bool FakeMainUnit::waitForConnections(size_t count, std::chrono::milliseconds timeout) const
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (acceptedConnections() < count) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool FakeMainUnit::announce(const std::string &to, const std::string &text) const
{
    return sendUdpFrom(address_, ipv4Address(to, k_announcePort), text);
}

void FakeMainUnit::run()
{
    for (;;) {
        if (!awaitReadable(listenFd_, wake_[0])) {
            return;
        }
        // A failed accept, for example when the client is already gone, is skipped and the loop
        // waits again.
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // The greeting is sent under the same lock push() takes, so a new client always gets its
        // greeting before any pushed bytes.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!greeting_.empty()) {
            (void)!send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        }
        clients_.push_back(fd);
        ++accepted_;
    }
}

} // namespace vexa::test
