/*
 * Implements a scripted text peer on a loopback TCP or UDP socket, served by one thread. run polls
 * a wake pipe, the listening or datagram socket and each accepted connection, splits the input
 * into carriage-return-terminated commands, records them, and answers each from the exact-match
 * script or else the fallback. Calls from other threads either change state under mutex_ and
 * notify changed_, which the wait methods and pause sleep on, or queue a task with runOnLoop and
 * wake the loop through the pipe, blocking until the loop has run it. Destruction stops and joins
 * the thread before any descriptor is closed.
 */
#include "fake_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>

namespace vexa::test {

namespace {

constexpr char k_commandEnd = '\r';
// Large enough for any datagram a test sends.
constexpr size_t k_readMax = 65536;

// Reads errno when called, so it must be built before another call can overwrite errno; the bind
// path saves and restores errno around close for this reason.
std::runtime_error sysError(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Any dotted IPv4 text is accepted; a hostname or IPv6 text throws.
sockaddr_in loopbackAddress(const std::string &address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        throw std::runtime_error("bad address " + address);
    }
    return sa;
}

} // namespace

PeerReply PeerReply::line(const std::string &line)
{
    PeerReply r;
    r.chunks.push_back(line + k_commandEnd);
    return r;
}

PeerReply PeerReply::raw(const std::string &bytes)
{
    PeerReply r;
    r.chunks.push_back(bytes);
    return r;
}

// Has no chunks, so sendReply sends nothing; a script entry holding it still counts as a match, so
// the fallback is not consulted for that command.
PeerReply PeerReply::silence()
{
    return PeerReply{};
}

// With port 0 the kernel chooses the port, and getsockname reads it back into port_. The thread is
// started only after every step that can throw, so a failed constructor never leaves a thread
// running.
FakePeer::FakePeer(Transport transport, const std::string &address, uint16_t port)
    : transport_(transport), address_(address)
{
    fd_ = socket(AF_INET, transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd_ < 0) {
        throw sysError("socket");
    }
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = loopbackAddress(address, port);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        int e = errno;
        close(fd_);
        errno = e;
        throw sysError("bind " + address + ":" + std::to_string(port));
    }
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (transport == Transport::Tcp && listen(fd_, 8) != 0) {
        close(fd_);
        throw sysError("listen");
    }
    // The pipe is non-blocking, so run's drain loop stops when the pipe is empty instead of
    // blocking, and a wake write never blocks.
    if (pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(fd_);
        throw sysError("pipe2");
    }
    thread_ = std::thread(&FakePeer::run, this);
}

// stopping_ is set under the lock so tasks queued afterwards are refused. changed_ cuts short a
// pause in progress and the pipe byte wakes poll. Only after join are the descriptors closed.
FakePeer::~FakePeer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    char b = 0;
    (void)!write(wakeFds_[1], &b, 1);
    thread_.join();
    for (int fd : connections_) {
        close(fd);
    }
    close(fd_);
    close(wakeFds_[0]);
    close(wakeFds_[1]);
}

void FakePeer::onCommand(const std::string &command, PeerReply reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces an earlier reply for the same text; the match is on the whole command, without its
    // carriage return.
    script_[command] = std::move(reply);
}

void FakePeer::setFallback(std::function<std::optional<PeerReply>(const std::string &)> fallback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = std::move(fallback);
}

std::vector<std::string> FakePeer::commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::string FakePeer::received() const
{
    // All raw bytes from every connection and datagram, terminators included.
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

size_t FakePeer::commandCount(const std::string &command) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(commands_.begin(), commands_.end(), command));
}

// Counts every occurrence since the start, so times = 2 waits for a second arrival of a command
// already seen once. Returns false on timeout.
bool FakePeer::waitForCommand(const std::string &command, std::chrono::milliseconds timeout, size_t times) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count(commands_.begin(), commands_.end(), command)) >= times;
    });
}

size_t FakePeer::openConnections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

size_t FakePeer::acceptedConnections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

bool FakePeer::waitForOpenConnections(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Equality rather than at-least, so a test can wait for connections to drop to zero; accepted_
    // only grows, hence >= below.
    return changed_.wait_for(lock, timeout, [&] { return connections_.size() == count; });
}

bool FakePeer::waitForAcceptedConnections(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

// A copy, so the loop can send on or drop connections without holding the lock.
std::vector<int> FakePeer::openFds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

// Must not be called from the loop thread, for example from a fallback, because get() would then
// wait for a task that only that thread can run. The promise lives in a shared_ptr because
// std::function needs a copyable callable and a promise can only be moved.
bool FakePeer::runOnLoop(std::function<bool()> task)
{
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return false;
        }
        tasks_.push_back([task = std::move(task), done] { done->set_value(task()); });
    }
    char b = 0;
    (void)!write(wakeFds_[1], &b, 1);
    return result.get();
}

// UDP sends only to the last datagram's sender. TCP sends to every open connection and is true if
// any send succeeded; sendTo is placed before || so no send is skipped once one has succeeded.
bool FakePeer::push(const std::string &bytes)
{
    return runOnLoop([this, bytes] {
        if (transport_ == Transport::Udp) {
            return sendTo(-1, bytes);
        }
        std::vector<int> fds = openFds();
        bool sent = false;
        for (int fd : fds) {
            sent = sendTo(fd, bytes) || sent;
        }
        return sent;
    });
}

void FakePeer::closeConnections()
{
    dropAllConnections(false);
}

void FakePeer::resetConnections()
{
    // Reset sets SO_LINGER to zero in dropConnection, so close sends an RST instead of an orderly
    // FIN.
    dropAllConnections(true);
}

void FakePeer::dropAllConnections(bool reset)
{
    // Runs on the loop so descriptors are closed only by the thread that polls them.
    runOnLoop([this, reset] {
        std::vector<int> fds = openFds();
        for (int fd : fds) {
            dropConnection(fd, reset);
        }
        return true;
    });
}

// Every socket operation happens on this thread, so a descriptor is never
// closed while another thread still polls or sends on it.
void FakePeer::run()
{
    std::vector<char> buf(k_readMax);
    for (;;) {
        // Rebuilt on each pass so connections accepted or dropped in the previous pass are
        // reflected; index 0 is the pipe, 1 the main socket, 2 onward the connections.
        std::vector<pollfd> fds;
        fds.push_back({wakeFds_[0], POLLIN, 0});
        fds.push_back({fd_, POLLIN, 0});
        for (int fd : openFds()) {
            fds.push_back({fd, POLLIN, 0});
        }
        // No timeout: only the pipe wakes the loop for tasks or stopping. Any poll error other
        // than EINTR ends the thread silently.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents) {
            char drain[64];
            while (read(wakeFds_[0], drain, sizeof drain) > 0) {
            }
            // Tasks are swapped out under the lock and run without it, since they call openFds and
            // sendTo, which take mutex_ themselves.
            std::vector<std::function<void()>> tasks;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) {
                    return;
                }
                tasks.swap(tasks_);
            }
            for (auto &t : tasks) {
                t();
            }
        }
        if (fds[1].revents & POLLIN) {
            if (transport_ == Transport::Tcp) {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    connections_.push_back(c);
                    // Clears any leftover partial command kept under a descriptor number that
                    // accept has reused.
                    pending_[c].clear();
                    ++accepted_;
                }
                changed_.notify_all();
            } else {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                // sender_ is overwritten by every datagram, so replies and push go to the most
                // recent sender; an empty datagram still yields an empty command.
                ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n >= 0) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        sender_ = from;
                        haveSender_ = true;
                    }
                    handleBytes(-1, std::string(buf.data(), static_cast<size_t>(n)));
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) {
                continue;
            }
            {
                // Dropped meanwhile by a task or a scripted close.
                std::lock_guard<std::mutex> lock(mutex_);
                if (std::find(connections_.begin(), connections_.end(), fds[i].fd) == connections_.end()) {
                    continue;
                }
            }
            ssize_t n = read(fds[i].fd, buf.data(), buf.size());
            // Zero means the other side closed and negative means a read error; both drop the
            // connection with an orderly close.
            if (n <= 0) {
                dropConnection(fds[i].fd, false);
            } else {
                handleBytes(fds[i].fd, std::string(buf.data(), static_cast<size_t>(n)));
            }
        }
    }
}

// On a connection, bytes accumulate in pending_ per descriptor: "GF\rG" then "Y\r" yields "GF",
// then "GY", keeping the "G" in between. Commands are recorded and waiters are notified before any
// reply is sent, so a waiter sees a command even while its reply is delayed.
void FakePeer::handleBytes(int fd, const std::string &bytes)
{
    std::vector<std::string> complete;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_ += bytes;
        if (fd < 0) {
            // A datagram is one command, with or without its carriage return.
            std::string command = bytes;
            if (!command.empty() && command.back() == k_commandEnd) {
                command.pop_back();
            }
            complete.push_back(command);
        } else {
            std::string &pending = pending_[fd];
            pending += bytes;
            size_t end;
            while ((end = pending.find(k_commandEnd)) != std::string::npos) {
                complete.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        commands_.insert(commands_.end(), complete.begin(), complete.end());
    }
    changed_.notify_all();
    for (const std::string &command : complete) {
        handleCommand(fd, command);
    }
}

void FakePeer::handleCommand(int fd, const std::string &command)
{
    std::optional<PeerReply> reply;
    std::function<std::optional<PeerReply>(const std::string &)> fallback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = script_.find(command);
        if (it != script_.end()) {
            reply = it->second;
        } else {
            fallback = fallback_;
        }
    }
    if (!reply && fallback) {
        reply = fallback(command);
    }
    if (reply) {
        sendReply(fd, *reply);
    }
}

// The delay comes before the first chunk and the gap between chunks, and each blocks the loop
// thread, so no other connection is served meanwhile. Stopping or a failed send abandons the rest,
// including the scripted close or reset, which applies only to connections.
void FakePeer::sendReply(int fd, const PeerReply &reply)
{
    if (!pause(reply.delay)) {
        return;
    }
    for (size_t i = 0; i < reply.chunks.size(); ++i) {
        if (i > 0 && !pause(reply.gap)) {
            return;
        }
        if (!sendTo(fd, reply.chunks[i])) {
            return;
        }
    }
    if (fd >= 0 && (reply.close || reply.reset)) {
        dropConnection(fd, reply.reset);
    }
}

bool FakePeer::sendTo(int fd, const std::string &bytes)
{
    // A negative fd means the datagram socket; this is false until some datagram has arrived.
    if (fd < 0) {
        sockaddr_in to{};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!haveSender_) {
                return false;
            }
            to = sender_;
        }
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
               static_cast<ssize_t>(bytes.size());
    }
    // A partial send counts as failure, and MSG_NOSIGNAL keeps a closed connection from raising
    // SIGPIPE.
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Does nothing for a descriptor no longer listed, so a second drop never closes a reused
// descriptor number. Removal happens under the lock before close, so run's membership check skips
// it.
void FakePeer::dropConnection(int fd, bool reset)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(connections_.begin(), connections_.end(), fd);
        if (it == connections_.end()) {
            return;
        }
        connections_.erase(it);
        pending_.erase(fd);
    }
    if (reset) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(fd);
    changed_.notify_all();
}

// A zero or negative duration does not wait but still reports whether the peer is stopping; a
// positive one returns early when stopping_ is set.
bool FakePeer::pause(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (d.count() > 0) {
        changed_.wait_for(lock, d, [this] { return stopping_; });
    }
    return !stopping_;
}

// The kernel picks a free port on address and the descriptor is then closed, leaving a port that
// nothing listens on when this returns.
uint16_t refusedTcpPort(const std::string &address)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw sysError("socket");
    }
    sockaddr_in sa = loopbackAddress(address, 0);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        throw sysError("bind");
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    // Bound but not listening: nothing accepts on this port while the
    // kernel keeps it reserved for this descriptor's short life.
    close(fd);
    return ntohs(sa.sin_port);
}

} // namespace vexa::test
