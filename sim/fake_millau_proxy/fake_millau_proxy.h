// Stand-in of the domain-manager proxy of the Aurel interface, with the
// domain manager (DDM) behind it, for tests of the millau client, the
// domain handler, the dapi object and the DDM lookups.
//
// It binds a unix datagram socket at a path of the test's choosing and
// serves it from a thread of its own, so that a client may block in its own
// loop (the dapi object waits up to 30 s at creation) while the proxy
// answers. It speaks the millau link: hello and keepalive answers with a
// granted id block, update requests with or without a domain manager, and
// the DDM's side of policy registration and device lookups, and relays ARCP
// requests (DDM 0x2004) to the ARCP devices a test places behind the domain
// manager. Every datagram it receives is recorded for the test to inspect.
//
// Scripting: every setter may be called from the test thread at any time;
// what it changes applies to the next datagram the proxy handles.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ddp_packet;
struct ddp_message;

namespace vexa::test {

using DomainId = std::array<uint8_t, 16>;

// What an update request (0x2EFC) reports.
struct ProxyUpdate {
    bool enrolled = false;
    bool ddmConnected = false;
    std::optional<DomainId> domainId;
    // Absent: the name field is not sent; "" clears the client's name.
    std::optional<std::string> domainName;
    bool accessPresent = true;
    uint8_t localAccessPolicy = 3;
    uint8_t remoteAccessLevel = 3;
    uint32_t updateFlags = 0;
    uint32_t generation = 0;
    uint32_t interfacePolicy = 0;
    uint32_t interfacePolicyMask = 0;
    std::optional<DomainId> peerGroupId;
    // The component the update is for; the granted dynamic id when absent.
    std::optional<uint16_t> componentId;
};

// How the DDM answers a policy register (0x2033).
enum class PolicyReply {
    Grant,     // status 0 with the policy below
    Refuse,    // status 2: no DDM policy will come
    Busy,      // status 5: register again
    Silent,    // no answer
};

// How the DDM answers a device lookup (0x2009).
enum class LookupReply {
    Found,     // status 0, final update with a device record
    NotFound,  // status 0, final update without a record
    Refuse,    // the status given by setLookupRefuseStatus
    Silent,    // no answer; the test sends updates itself
};

// An ARCP device behind the domain manager: relays to its domain address
// {address, id} reach it, and a device lookup by its name finds it with that
// address and the ARCP service, whose TXT record carries "arcp_vers" and
// "router_vers".
struct ProxyArcpDevice {
    std::string name;
    uint32_t address = 0;  // host order
    uint16_t id = 0;
    std::string arcpVersion = "2.8.8";
    std::string routerVersion = "4.2.1";
    // Answers one relayed ARCP packet with none, one or more packets.
    std::function<std::vector<std::vector<uint8_t>>(const uint8_t *, size_t)> relay;
};

// One datagram the proxy received.
struct ProxyPacket {
    std::vector<uint8_t> bytes;
    uint8_t kind = 0;
    bool proxyFlag = false;
    uint16_t opcode = 0;     // of the first message (0 when none opens)
    uint16_t requestId = 0;  // of the first message
    uint16_t status = 0;     // of the first message, for responses
    bool keepalive = false;  // a hello with the keepalive flag
    bool hasAddresses = false;
    uint16_t destinationId = 0;
    uint16_t sourceId = 0;
    std::chrono::steady_clock::time_point at;
};

class FakeMillauProxy {
public:
    // Binds path (a stale file there is replaced); throws std::runtime_error
    // when the socket cannot be made.
    explicit FakeMillauProxy(std::string path);
    ~FakeMillauProxy();
    FakeMillauProxy(const FakeMillauProxy &) = delete;
    FakeMillauProxy &operator=(const FakeMillauProxy &) = delete;

    const std::string &path() const { return path_; }

    // ---- Script ----
    // Answer hellos at all (false: the proxy stays silent).
    void setAnswerHello(bool on);
    void setAnswerKeepalives(bool on);
    void setHelloStatus(uint16_t status);
    // First id of the block granted to a custom client (default 32).
    void setDynamicId(uint16_t id);
    // Ids granted; absent: as many as requested.
    void setGrantCount(std::optional<uint16_t> count);
    // Sent after every hello that was answered; absent: no update.
    void setUpdateOnConnect(std::optional<ProxyUpdate> update);
    // While on, the update after an answered hello is kept back, as by a
    // proxy slow to learn the domain; releaseHeldUpdates sends each kept one
    // to the client whose hello it follows, and says how many went out.
    void setHoldUpdateOnConnect(bool on);
    size_t releaseHeldUpdates();
    void setPolicyReply(PolicyReply reply);
    // The policy a granted register carries (domain id: the one registered).
    void setPolicy(uint32_t domainPolicy, uint32_t accessMask);
    void setLookupReply(LookupReply reply);
    void setLookupRefuseStatus(uint16_t status);
    void setLookupDeviceName(std::string name);
    // Replaces a device of the same name; its relay is called on the
    // proxy's thread.
    void addArcpDevice(ProxyArcpDevice device);
    void removeArcpDevices();
    // The next count relays are answered with this DDM status and no packet
    // (the device does not see them).
    void scriptRelayStatus(uint16_t status, unsigned int count = 1);
    // Status of a relay to an address no device has.
    void setRelayUnknownStatus(uint16_t status);
    // Stops reading the socket: what clients send piles up in its queue
    // until their sends time out, as with a proxy that has fallen behind.
    void setPaused(bool paused);

    // ---- Actions (false when no client has said hello yet or the send failed) ----
    bool sendUpdate(const ProxyUpdate &update);
    bool sendRaw(const std::vector<uint8_t> &bytes);
    // Builds a packet in a 1500-byte buffer with build() and sends it.
    bool sendPacket(const std::function<bool(ddp_packet &)> &build);
    // A device lookup update request (0x200B) to a component.
    bool sendLookupUpdate(uint16_t destinationId, uint32_t lookupId, bool withRecord, bool final,
                          uint16_t requestId = 0x4242);
    // A policy update request (0x2035) to a component.
    bool sendPolicyUpdate(uint16_t destinationId, const DomainId &domainId, uint32_t domainPolicy,
                          uint32_t accessMask, uint16_t requestId = 0x5151);

    // ---- Observation ----
    std::vector<ProxyPacket> received() const;
    // Received datagrams that match.
    std::vector<ProxyPacket> received(const std::function<bool(const ProxyPacket &)> &match) const;
    size_t count(const std::function<bool(const ProxyPacket &)> &match) const;
    size_t countOpcode(uint16_t opcode, uint8_t kind) const;
    void clearReceived();
    // The last hello's requested id count and name.
    uint16_t requestedIdCount() const;
    std::string clientName() const;
    bool hasClient() const;

private:
    void run();
    void handle(const uint8_t *bytes, size_t length);
    bool sendLocked(const uint8_t *bytes, size_t length);
    bool sendToLocked(const std::string &path, const uint8_t *bytes, size_t length);
    bool sendUpdateLocked(const ProxyUpdate &wanted, const std::string &path);
    void answerHelloLocked(const ProxyPacket &packet, uint16_t componentId, bool custom, bool keepalive);
    // Opens the request in bytes, starts the answer to its sender and sends
    // it when build fills it (true).
    void answerLocked(const uint8_t *bytes, size_t length,
                      const std::function<bool(const ddp_message &, ddp_packet &)> &build);
    void answerPolicyRegisterLocked(const uint8_t *bytes, size_t length);
    void answerLookupLocked(const uint8_t *bytes, size_t length);
    void answerArcpRelayLocked(const uint8_t *bytes, size_t length);
    const ProxyArcpDevice *arcpDeviceNamedLocked(const char *name) const;
    template <typename T>
    void setLocked(T &field, T value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        field = std::move(value);
    }

    std::string path_;
    int fd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread thread_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> pausedSeen_{false};

    mutable std::mutex mutex_;
    std::string clientPath_;
    bool answerHello_ = true;
    bool answerKeepalives_ = true;
    uint16_t helloStatus_ = 0;
    uint16_t dynamicId_ = 32;
    std::optional<uint16_t> grantCount_;
    std::optional<ProxyUpdate> updateOnConnect_ = ProxyUpdate{};
    bool holdUpdateOnConnect_ = false;
    std::vector<std::pair<std::string, ProxyUpdate>> heldUpdates_;
    PolicyReply policyReply_ = PolicyReply::Grant;
    uint32_t domainPolicy_ = 3;
    uint32_t accessMask_ = 0x1fffffff;
    LookupReply lookupReply_ = LookupReply::Found;
    uint16_t lookupRefuseStatus_ = 3;
    std::string lookupDeviceName_ = "found-device";
    uint16_t requestedIdCount_ = 0;
    std::string clientName_;
    uint16_t nextRequestId_ = 1;
    std::vector<ProxyPacket> received_;
    std::vector<ProxyArcpDevice> arcpDevices_;
    uint16_t relayStatus_ = 0;
    unsigned int relayStatusCount_ = 0;
    uint16_t relayUnknownStatus_ = 3;
};

} // namespace vexa::test
