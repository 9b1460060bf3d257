// A plain TCP client of the status server for the tests: connects to the
// loopback address, sends texts and splits what arrives into the server's
// NUL-terminated messages.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vexa::telemetry::testkit {

class StatusClient {
public:
    explicit StatusClient(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~StatusClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    StatusClient(const StatusClient &) = delete;
    StatusClient &operator=(const StatusClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string &text)
    {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // The next message without its NUL, or nullopt when none is complete
    // within the timeout (or the server closed the connection).
    std::optional<std::string> message(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto nul = buffer_.find('\0');
            if (nul != std::string::npos) {
                std::string one = buffer_.substr(0, nul);
                buffer_.erase(0, nul + 1);
                return one;
            }
            if (!fill(end))
                return std::nullopt;
        }
    }
    // True when the server closed the connection within the timeout; what
    // arrived before is kept.
    bool closedByServer(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (fill(end)) {
        }
        return closed_;
    }

private:
    bool fill(std::chrono::steady_clock::time_point end)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || closed_)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[512];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool closed_ = false;
    std::string buffer_;
};

} // namespace vexa::telemetry::testkit
