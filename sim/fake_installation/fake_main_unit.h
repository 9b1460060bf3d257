// The installation's main unit as a smart child meets it: it announces
// itself with "ROvaRore" on UDP port 2005, and its status server on TCP port
// 10066 sends the status message (compact JSON and one NUL byte) to every new
// client and whatever the test pushes later. Both ports are fixed: use it
// only inside a private network namespace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::test {

class FakeMainUnit {
public:
    static constexpr uint16_t k_statusPort = 10066;
    static constexpr uint16_t k_announcePort = 2005;

    // Listens on address:10066.
    explicit FakeMainUnit(const std::string &address);
    ~FakeMainUnit();
    FakeMainUnit(const FakeMainUnit &) = delete;
    FakeMainUnit &operator=(const FakeMainUnit &) = delete;

    const std::string &address() const { return address_; }

    // A status message as the status server sends it, NUL included.
    static std::string statusMessage(const std::string &xyteId, bool enabled, const std::string &delay);

    // Bytes sent to every client when it connects (empty: nothing).
    void setGreeting(const std::string &bytes);
    // Sends bytes to every open connection; false when there is none.
    bool push(const std::string &bytes);
    // Closes every open connection.
    void closeConnections();
    size_t acceptedConnections() const;
    bool waitForConnections(size_t count, std::chrono::milliseconds timeout) const;

    // Sends `text` from this unit's address to `to`:2005.
    bool announce(const std::string &to, const std::string &text = "ROvaRore") const;

private:
    void run();

    std::string address_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::string greeting_;
    std::vector<int> clients_;
    size_t accepted_ = 0;
    std::thread thread_;
};

} // namespace vexa::test
