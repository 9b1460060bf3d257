// A minimal ARCP requester for the fake device's own tests: builds requests
// with the routing library's codecs, sends them on UDP or a unix datagram
// socket of its own and reads answers with their source.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arcp_header.h"
#include "dgcp_packet.h"
#include "fake_arcp_device.h"

namespace vexa::test {

// One received datagram and where it came from: recvfrom fills sourcePort for a UDP sender and
// sourcePath for a unix one, and the other keeps its default.
struct ArcpAnswerSeen {
    std::vector<uint8_t> bytes;
    uint16_t sourcePort = 0;
    std::string sourcePath;

    // These accessors read the start of bytes as a DGCP header, so status(), seqnum() and opcode()
    // are meaningful only when bytes holds at least a header; tests check whole() before using
    // them.
    const dgcp_header *header() const { return reinterpret_cast<const dgcp_header *>(bytes.data()); }
    uint16_t status() const { return dgcp_header_get_status(header()); }
    uint16_t seqnum() const { return dgcp_header_get_seqnum(header()); }
    uint16_t opcode() const { return dgcp_header_get_opcode(header()); }
    // The header's length proven against the bytes, as a client does.
    bool whole() const { return bytes.size() >= k_dgcp_header_size && dgcp_header_check_length(header(), bytes.size()); }
};

// Owns one datagram socket of the device's transport and keeps a reference to the device for its
// port or path, so the device must outlive the client.
class ArcpTestClient {
public:
    // ownPath: where a unix client binds (in the test's temporary directory).
    ArcpTestClient(const FakeArcpDevice &device, const std::string &ownPath = {}) : device_(device)
    {
        if (device.transport() == ArcpTransport::Udp) {
            fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            // The port is left at 0, so the kernel picks an ephemeral loopback port; the device
            // answers to whatever source address it sees.
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
                throw std::runtime_error("test client: cannot bind");
            }
        } else {
            fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // Copying at most one byte less than sun_path keeps the zeroed last byte as
            // terminator; a longer ownPath is cut short. Binding to a path gives the device an
            // address to answer to.
            std::strncpy(address.sun_path, ownPath.c_str(), sizeof(address.sun_path) - 1);
            if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
                throw std::runtime_error("test client: cannot bind " + ownPath);
            }
        }
    }
    // Copying is deleted so that two objects never close the same descriptor.
    ~ArcpTestClient() { close(fd_); }
    ArcpTestClient(const ArcpTestClient &) = delete;
    ArcpTestClient &operator=(const ArcpTestClient &) = delete;

    bool sendBytes(const uint8_t *bytes, size_t length)
    {
        ssize_t sent;
        if (device_.transport() == ArcpTransport::Udp) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(device_.port());
            sent = sendto(fd_, bytes, length, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        } else {
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            std::strncpy(to.sun_path, device_.path().c_str(), sizeof(to.sun_path) - 1);
            sent = sendto(fd_, bytes, length, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        }
        // Success means the whole datagram went out in one sendto; a short or failed send returns
        // false.
        return sent == static_cast<ssize_t>(length);
    }

    // Builds a request (header with the opcode and sequence number, body by
    // build) and sends it.
    bool send(uint16_t opcode, uint16_t seqnum, const std::function<void(dgcp_packet &)> &build = {})
    {
        dgcp_packet packet{};
        // The header is set up before the length, and the length is set to the bare header before
        // build runs, so build appends its body after the header and the bytes sent are whatever
        // length build leaves.
        arcp_header_init_current(dgcp_packet_header(&packet), seqnum, opcode);
        dgcp_packet_set_length(&packet, k_dgcp_header_size);
        if (build) {
            build(packet);
        }
        return sendBytes(packet.bytes, dgcp_packet_get_length(&packet));
    }

    std::optional<ArcpAnswerSeen> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000))
    {
        pollfd fds = {fd_, POLLIN, 0};
        // A timeout (0) and a poll error (negative) both give nullopt.
        if (poll(&fds, 1, static_cast<int>(timeout.count())) <= 0) {
            return std::nullopt;
        }
        // A datagram longer than 2048 bytes is cut to fit by recvfrom, and its header length then
        // fails whole().
        uint8_t buffer[2048];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof(from);
        ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n < 0) {
            return std::nullopt;
        }
        ArcpAnswerSeen seen;
        seen.bytes.assign(buffer, buffer + n);
        if (from.ss_family == AF_INET) {
            seen.sourcePort = ntohs(reinterpret_cast<sockaddr_in *>(&from)->sin_port);
        } else if (from.ss_family == AF_UNIX) {
            seen.sourcePath = reinterpret_cast<sockaddr_un *>(&from)->sun_path;
        }
        return seen;
    }

    // Sends and waits for one whole answer.
    std::optional<ArcpAnswerSeen> ask(uint16_t opcode, uint16_t seqnum,
                                      const std::function<void(dgcp_packet &)> &build = {})
    {
        // The next datagram is returned as it arrives, without matching its sequence number or
        // opcode; callers check whole() and the fields they need.
        if (!send(opcode, seqnum, build)) {
            return std::nullopt;
        }
        return receive();
    }

private:
    const FakeArcpDevice &device_;
    int fd_ = -1;
};

} // namespace vexa::test
