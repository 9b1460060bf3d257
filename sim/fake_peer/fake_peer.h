// A scriptable stand-in of a peer device speaking the device text protocol:
// commands and replies are text ended by a carriage return, and a reply is
// what the device sends until it stays quiet. The peer listens on TCP or UDP
// on a loopback address (127.0.0.x) and answers commands from a script; tests
// can also push notifications, delay or split replies, stay silent, close or
// reset connections, and send empty or oversized datagrams.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexa::test {

// What the peer does with one command.
struct PeerReply {
    // Sent one after another, each in one send (one datagram on UDP).
    std::vector<std::string> chunks;
    // Wait before the first chunk.
    std::chrono::milliseconds delay{0};
    // Wait between two chunks.
    std::chrono::milliseconds gap{0};
    // TCP: after the chunks, close the connection (FIN), or abort it (RST).
    bool close = false;
    bool reset = false;

    // `line` followed by a carriage return, in one chunk.
    static PeerReply line(const std::string &line);
    // Exactly these bytes, in one chunk.
    static PeerReply raw(const std::string &bytes);
    // No answer at all.
    static PeerReply silence();
};

class FakePeer {
public:
    enum class Transport { Tcp, Udp };

    // Listens on `address` (a loopback address) and `port`; port 0 takes a
    // free one. Throws std::runtime_error when the socket cannot be set up.
    explicit FakePeer(Transport transport, const std::string &address = "127.0.0.1", uint16_t port = 0);
    ~FakePeer();
    FakePeer(const FakePeer &) = delete;
    FakePeer &operator=(const FakePeer &) = delete;

    const std::string &address() const { return address_; }
    uint16_t port() const { return port_; }

    // The reply to a command (its text without the carriage return).
    // Replaces an earlier script for the same command.
    void onCommand(const std::string &command, PeerReply reply);
    // Decides for commands that have no script; unset, they get no answer.
    void setFallback(std::function<std::optional<PeerReply>(const std::string &command)> fallback);

    // Every command received so far (without carriage returns), in order.
    std::vector<std::string> commands() const;
    // Every byte received so far, as it arrived.
    std::string received() const;
    // How often `command` has been received.
    size_t commandCount(const std::string &command) const;
    // Waits until `command` has been received `times` times.
    bool waitForCommand(const std::string &command, std::chrono::milliseconds timeout, size_t times = 1) const;

    // TCP: connections open now / accepted since the start.
    size_t openConnections() const;
    size_t acceptedConnections() const;
    bool waitForOpenConnections(size_t count, std::chrono::milliseconds timeout) const;
    bool waitForAcceptedConnections(size_t count, std::chrono::milliseconds timeout) const;

    // Sends bytes unasked: on TCP to every open connection, on UDP to the
    // last sender. False when there is nobody to send to.
    bool push(const std::string &bytes);
    // Closes every open connection gracefully (FIN) or aborts it (RST).
    void closeConnections();
    void resetConnections();

private:
    void run();
    // Runs `task` on the peer's thread and returns its result.
    bool runOnLoop(std::function<bool()> task);
    // `fd` is a TCP connection, or -1 for the UDP socket.
    void handleBytes(int fd, const std::string &bytes);
    void handleCommand(int fd, const std::string &command);
    void sendReply(int fd, const PeerReply &reply);
    bool sendTo(int fd, const std::string &bytes);
    void dropConnection(int fd, bool reset);
    // A copy of the open TCP connections.
    std::vector<int> openFds() const;
    // Drops every open connection, on the peer's thread.
    void dropAllConnections(bool reset);
    // Sleeps unless the peer is being destroyed; false when it is.
    bool pause(std::chrono::milliseconds d);

    Transport transport_;
    std::string address_;
    uint16_t port_ = 0;
    int fd_ = -1;
    int wakeFds_[2] = {-1, -1};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::function<void()>> tasks_;
    std::map<std::string, PeerReply> script_;
    std::function<std::optional<PeerReply>(const std::string &)> fallback_;
    std::vector<std::string> commands_;
    std::string received_;
    std::vector<int> connections_;
    std::map<int, std::string> pending_; // partial command per connection
    size_t accepted_ = 0;
    bool haveSender_ = false;
    sockaddr_in sender_{}; // last UDP sender

    std::thread thread_;
};

// A TCP port on `address` on which nothing listens, so a connect is refused.
uint16_t refusedTcpPort(const std::string &address = "127.0.0.1");

} // namespace vexa::test
