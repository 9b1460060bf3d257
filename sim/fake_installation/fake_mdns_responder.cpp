#include "fake_mdns_responder.h"

#include "udp_helpers.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace vexa::test {

namespace {

constexpr char k_group[] = "224.0.0.251";
constexpr uint16_t k_port = 5353;
// The DNS header's 16-bit flags field follows the 2-byte ID.
constexpr size_t k_flagsAt = 2;

} // namespace

FakeMdnsResponder::FakeMdnsResponder(const std::string &interfaceAddress, std::vector<MdnsAnswer> answers)
    : answers_(std::move(answers))
{
    // Bound to the group itself, so that unicast answers to the discovery's
    // own port 5353 never land here.
    fd_ = boundUdpSocket(k_group, k_port);
    ip_mreq membership{};
    // Only sin_addr is used; the port passed here is ignored.
    membership.imr_multiaddr = ipv4Address(k_group, 0).sin_addr;
    membership.imr_interface = ipv4Address(interfaceAddress, 0).sin_addr;
    if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 || pipe(wake_) != 0) {
        close(fd_);
        throw std::runtime_error("mDNS responder set-up failed");
    }
    thread_ = std::thread([this] { run(); });
}

FakeMdnsResponder::~FakeMdnsResponder()
{
    stopServing(thread_, fd_, wake_);
}

std::string FakeMdnsResponder::lastQuestion() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastQuestion_;
}

void FakeMdnsResponder::run()
{
    for (;;) {
        if (!awaitReadable(fd_, wake_[0])) {
            return;
        }
        char datagram[512];
        sockaddr_in sender{};
        socklen_t senderSize = sizeof sender;
        const ssize_t got = recvfrom(fd_, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&sender), &senderSize);
        // A datagram shorter than 4 bytes has no flags field; any nonzero flag byte, such as the
        // response bit, means it is not a question.
        if (got < 4 || datagram[k_flagsAt] != 0 || datagram[k_flagsAt + 1] != 0) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The copy is taken under the lock because lastQuestion() reads it from the test
            // thread.
            lastQuestion_.assign(datagram, static_cast<size_t>(got));
        }
        ++questions_;
        for (const MdnsAnswer &answer : answers_) {
            // Answers go by unicast to the sender's address and port, not to the group.
            sendUdpFrom(answer.from, sender, answer.bytes);
        }
    }
}

bool addMulticastInterface(const std::string &address)
{
    // The && chain stops at the first failing step with its output discarded, so system() returns
    // 0 only when every step succeeds. Running it again in the same namespace fails, because vtel0
    // already exists.
    const std::string commands = "ip link add vtel0 type veth peer name vtel1 >/dev/null 2>&1 && "
                                 "ip addr add " + address + "/24 dev vtel0 >/dev/null 2>&1 && "
                                 "ip link set vtel0 up >/dev/null 2>&1 && ip link set vtel1 up >/dev/null 2>&1";
    return std::system(commands.c_str()) == 0;
}

} // namespace vexa::test
