// Devices that answer the scan discovery: they hear the "Scan" broadcast on
// the scan port, answer it each from its own address after its own delay,
// and answer the name query "QN" over TCP on port 10055 of that address.
// The scan port and 10055 are fixed by the protocol: use these only inside
// a private network namespace.
#pragma once

#include "fake_peer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexa::test {

struct ScanResponder {
    std::string address;                 // 127.0.0.x
    std::string answer;                  // datagram sent in answer to "Scan"
    std::chrono::milliseconds delay{0};  // after the scan was heard
    std::optional<std::string> name;     // bytes answered to "QN"; none: nothing listens on 10055
};

class FakeScanResponders {
public:
    static constexpr uint16_t k_queryPort = 10055;

    FakeScanResponders(uint16_t scanPort, std::vector<ScanResponder> responders);
    ~FakeScanResponders();
    FakeScanResponders(const FakeScanResponders &) = delete;
    FakeScanResponders &operator=(const FakeScanResponders &) = delete;

    // "Scan" datagrams heard so far.
    int scans() const { return scans_.load(); }
    // The exact bytes of the last datagram heard.
    std::string lastScan() const;
    // Name queries received by the responder at `address`.
    size_t nameQueries(const std::string &address) const;

private:
    void run();

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::vector<ScanResponder> responders_;
    std::vector<std::unique_ptr<FakePeer>> nameServers_;
    std::atomic<int> scans_{0};
    mutable std::mutex mutex_;
    std::string lastScan_;
    std::thread thread_;
};

} // namespace vexa::test
