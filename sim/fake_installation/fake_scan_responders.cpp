/*
 * Listens for scan datagrams on a UDP port on its own thread and records each one. For each
 * datagram it sends every responder's answer from that responder's own address once that
 * responder's delay has passed, in ascending delay order. Responders with a name also get a TCP
 * FakePeer on k_queryPort that answers "QN". nameServers_ is kept index-aligned with responders_
 * and holds null where a responder has no name. The destructor writes to the wake pipe, which ends
 * both the wait for a datagram and any delay sleep, then joins the thread.
 */
#include "fake_scan_responders.h"

#include "udp_helpers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace vexa::test {

FakeScanResponders::FakeScanResponders(uint16_t scanPort, std::vector<ScanResponder> responders)
    : responders_(std::move(responders))
{
    // The stable sort lets run() send the answers in one pass, and equal delays keep their given
    // order. It must happen before nameServers_ is filled, because nameQueries relies on both
    // vectors sharing indices.
    std::stable_sort(responders_.begin(), responders_.end(),
                     [](const ScanResponder &a, const ScanResponder &b) { return a.delay < b.delay; });
    for (const ScanResponder &r : responders_) {
        if (r.name) {
            auto server = std::make_unique<FakePeer>(FakePeer::Transport::Tcp, r.address, k_queryPort);
            server->onCommand("QN", PeerReply::raw(*r.name));
            nameServers_.push_back(std::move(server));
        } else {
            // The null placeholder keeps nameServers_[i] paired with responders_[i].
            nameServers_.push_back(nullptr);
        }
    }
    // The socket is bound to every local address, so a scan sent to any of them is heard.
    fd_ = boundUdpSocket("0.0.0.0", scanPort);
    // The socket is closed before throwing, since no destructor runs for a constructor that
    // throws.
    if (pipe(wake_) != 0) {
        close(fd_);
        throw std::runtime_error("pipe");
    }
    // The thread is started last, once fd_ and wake_ are both valid, because run() uses them from
    // the start.
    thread_ = std::thread([this] { run(); });
}

FakeScanResponders::~FakeScanResponders()
{
    stopServing(thread_, fd_, wake_);
}

std::string FakeScanResponders::lastScan() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastScan_;
}

size_t FakeScanResponders::nameQueries(const std::string &address) const
{
    // This is a linear search. The first responder at `address` that has a name server gives the
    // count; an unknown address or one with no name gives 0.
    for (size_t i = 0; i < responders_.size(); ++i) {
        if (responders_[i].address == address && nameServers_[i]) {
            return nameServers_[i]->commandCount("QN");
        }
    }
    return 0;
}

void FakeScanResponders::run()
{
    for (;;) {
        // awaitReadable returns false once the wake pipe is readable or poll fails, and that ends
        // the thread.
        if (!awaitReadable(fd_, wake_[0])) {
            return;
        }
        char datagram[512];
        sockaddr_in sender{};
        socklen_t senderSize = sizeof sender;
        // recvfrom cuts a datagram longer than 512 bytes to the buffer size.
        const ssize_t got = recvfrom(fd_, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&sender), &senderSize);
        if (got < 0) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The lock is needed because lastScan() reads this from the test's thread; scans_ is
            // atomic and needs no lock.
            lastScan_.assign(datagram, static_cast<size_t>(got));
        }
        ++scans_;
        // Delays are measured from this one moment, not from the previous send. With delays of 10
        // ms and 30 ms, answers go out near 10 ms and 30 ms after the scan, even if the first send
        // took time.
        const auto heard = std::chrono::steady_clock::now();
        for (const ScanResponder &r : responders_) {
            // Sleep until this responder's moment unless the fake is going.
            const int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    heard + r.delay - std::chrono::steady_clock::now())
                                                    .count());
            pollfd stop{wake_[0], POLLIN, 0};
            // A waitMs of zero or less means the moment has passed, so the answer is sent at once.
            // Otherwise poll on the wake pipe serves as the sleep: 0 is a timeout, and more than 0
            // means the fake is being stopped.
            if (waitMs > 0 && poll(&stop, 1, waitMs) > 0) {
                return;
            }
            // The fresh socket is bound to the responder's address, so the answer appears to come
            // from it. It goes back to the scanner's source address and port, and its result is
            // ignored.
            sendUdpFrom(r.address, sender, r.answer);
        }
    }
}

} // namespace vexa::test
