// Endpoints answering the endpoint discovery's multicast DNS question. The
// responder hears the group 224.0.0.251:5353 on one interface and answers
// every question by unicast, each answer from its own address. Port 5353 is
// fixed: use it only inside a private network namespace.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::test {

struct MdnsAnswer {
    std::string from;  // the answering device's address, 127.0.0.x
    std::string bytes; // the datagram
};

class FakeMdnsResponder {
public:
    // Listens on the group through the interface that has `interfaceAddress`.
    FakeMdnsResponder(const std::string &interfaceAddress, std::vector<MdnsAnswer> answers);
    ~FakeMdnsResponder();
    FakeMdnsResponder(const FakeMdnsResponder &) = delete;
    FakeMdnsResponder &operator=(const FakeMdnsResponder &) = delete;

    // Questions heard (datagrams with flags 0).
    int questions() const { return questions_.load(); }
    std::string lastQuestion() const;

private:
    void run();

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::vector<MdnsAnswer> answers_;
    std::atomic<int> questions_{0};
    mutable std::mutex mutex_;
    std::string lastQuestion_;
    std::thread thread_;
};

// Adds a veth pair whose end "vtel0" has
// `address`/24 in the current (private) network namespace. False when the
// interface cannot be made.
bool addMulticastInterface(const std::string &address);

} // namespace vexa::test
