// Stand-in of a peer Aurel device's ARCP endpoint, for the tests of the
// routing client and of the programs built on it.
//
// The device binds a UDP socket on 127.0.0.1 (an ephemeral port, reported
// by port()) or a unix datagram socket at a path of the test's choosing
// (a temporary directory), and answers on a thread of its own from its
// model (fake_arcp_model.h) through fake_arcp_answers.h. Every datagram it
// receives is recorded with its decoded header. A test can wait for counts.
//
// Scripting: a script applies to the next request of an opcode (or of any
// opcode), or to the next N: the answer is dropped, delayed, duplicated,
// truncated, sent with a wrong sequence number or opcode, sent from another
// socket, or replaced by an error status (the command then changes nothing).
// Scripts match in the order they were given; a spent script is removed.
// Every method may be called from the test thread at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "fake_arcp_model.h"

namespace vexa::test {

enum class ArcpTransport {
    Udp,   // 127.0.0.1, ephemeral port
    Unix,  // unix datagram socket at the given path
};

// One datagram the device received.
struct ArcpRequestRecord {
    std::vector<uint8_t> bytes;
    // The header's fields (0 for a datagram shorter than a header).
    uint16_t version = 0;
    uint16_t length = 0;
    uint16_t seqnum = 0;
    uint16_t opcode = 0;
    uint16_t status = 0;
    bool relayed = false;  // came through the domain manager
    std::chrono::steady_clock::time_point at;
};

enum class ArcpFault {
    Drop,           // no answer (the command still takes effect)
    Delay,          // the answer after `delay`
    Duplicate,      // `copies` identical answers
    Truncate,       // only the first `length` bytes of the answer
    WrongSequence,  // the sequence number plus `value` (1 when 0)
    WrongOpcode,    // opcode `value` instead of the request's
    OtherPort,      // sent from a second socket of the device
    Status,         // status `value` and no body; the command is not applied
};

struct ArcpScript {
    ArcpFault fault = ArcpFault::Drop;
    // The opcode the script waits for; absent: any request.
    std::optional<uint16_t> opcode;
    unsigned int count = 1;
    std::chrono::milliseconds delay{0};
    unsigned int copies = 2;
    size_t length = 0;
    uint16_t value = 0;
};

class FakeArcpDevice {
public:
    // Throws std::runtime_error when the socket cannot be made. A unix
    // device replaces a stale file at path and removes it when it goes.
    explicit FakeArcpDevice(ArcpTransport transport = ArcpTransport::Udp, std::string path = {},
                            ArcpDeviceModel model = defaultArcpDeviceModel());
    ~FakeArcpDevice();
    FakeArcpDevice(const FakeArcpDevice &) = delete;
    FakeArcpDevice &operator=(const FakeArcpDevice &) = delete;

    ArcpTransport transport() const { return transport_; }
    // The UDP port (0 for a unix device) and the unix path ("" for UDP).
    uint16_t port() const { return port_; }
    const std::string &path() const { return path_; }
    // The port or path the OtherPort fault answers from.
    uint16_t otherPort() const { return otherPort_; }
    const std::string &otherPath() const { return otherPath_; }

    // ---- Model ----
    ArcpDeviceModel model() const;
    void setModel(ArcpDeviceModel model);
    void editModel(const std::function<void(ArcpDeviceModel &)> &edit);

    // ---- Script ----
    void script(const ArcpScript &script);
    void clearScripts();
    size_t pendingScripts() const;

    // ---- Observation ----
    std::vector<ArcpRequestRecord> received() const;
    std::vector<ArcpRequestRecord> received(uint16_t opcode) const;
    size_t count(uint16_t opcode) const;
    size_t total() const;
    // True once count(opcode) (or total()) reaches n within the timeout.
    bool waitForCount(uint16_t opcode, size_t n, std::chrono::milliseconds timeout) const;
    bool waitForTotal(size_t n, std::chrono::milliseconds timeout) const;
    void clearReceived();

    // ---- Actions ----
    // Sends bytes to the sender of the last request (false when none yet).
    bool sendRaw(const std::vector<uint8_t> &bytes);
    // A request relayed through the domain manager: recorded and answered
    // as one from the socket, scripts included. Delays and the other-socket
    // fault have no meaning on the relay: the answers come back at once.
    std::vector<std::vector<uint8_t>> relay(const uint8_t *bytes, size_t length);

private:
    struct Outgoing {
        std::vector<uint8_t> bytes;
        std::chrono::steady_clock::time_point due;
        bool fromOther = false;
        sockaddr_storage to{};
        socklen_t toLength = 0;
    };

    void run();
    // Records the request and turns the answer into what goes out.
    std::vector<Outgoing> processLocked(const uint8_t *bytes, size_t length, bool relayed);
    void sendDueLocked();
    int pollTimeoutLocked() const;

    ArcpTransport transport_;
    std::string path_;
    std::string otherPath_;
    uint16_t port_ = 0;
    uint16_t otherPort_ = 0;
    int fd_ = -1;
    int otherFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    ArcpDeviceModel model_;
    std::deque<ArcpScript> scripts_;
    std::vector<ArcpRequestRecord> received_;
    std::vector<Outgoing> pending_;
    sockaddr_storage lastSender_{};
    socklen_t lastSenderLength_ = 0;
};

} // namespace vexa::test
