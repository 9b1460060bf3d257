/*
 * Broadcasts a caller's text once per run and counts the answers containing the DISCOVERYRESP tag,
 * over two UDP sockets. One is a send socket with the broadcast option, aimed at the network's
 * directed broadcast address on the port. The other is a non-blocking receive socket bound to that
 * same port on every local address. After a run only replies_ and the last sender in replyAddr_
 * remain.
 */
#include "discover_tqz.h"

#include "logging.h"
#include "scan_reply.h"
#include "socket_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa::telemetry {

namespace {

constexpr char k_replyTag[] = "DISCOVERYRESP";
// recvfrom cuts longer datagrams to 127 bytes, so a tag beyond that is not seen.
constexpr size_t k_replyMax = 127;
// A run ends after one second without a datagram.
constexpr int k_quietMs = 1000;

} // namespace

DiscoverTQZ::DiscoverTQZ(const std::string &networkAddress, const std::string &subnetMask, uint16_t port)
    : networkAddress_(networkAddress), subnetMask_(subnetMask), port_(port)
{
    // If creating the send socket fails, the receive socket is still opened; only a failed
    // broadcast option returns before it.
    sendSocket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sendSocket_ < 0) {
        TLOG_ERROR << "Error creating socket";
    } else {
        const int on = 1;
        if (setsockopt(sendSocket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            TLOG_ERROR << "Error setting broadcast option";
            closeSendSocket();
            return;
        }
        const std::string broadcast = directedBroadcastAddress(networkAddress_, subnetMask_);
        broadcastAddr_.sin_family = AF_INET;
        broadcastAddr_.sin_port = htons(port_);
        if (broadcast.empty() || inet_pton(AF_INET, broadcast.c_str(), &broadcastAddr_.sin_addr) != 1) {
            TLOG_ERROR << "Invalid network address or mask: " << networkAddress_ << " / " << subnetMask_;
            // A bad address closes just the send socket; the constructor goes on to the receive
            // socket, and each run then stops at its send.
            closeSendSocket();
        }
    }

    receiveSocket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (receiveSocket_ < 0) {
        TLOG_ERROR << "Error creating receiving socket.";
        return;
    }
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port_);
    // Bound to any local address on the broadcast's own port, so answers sent back to that port
    // arrive here.
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(receiveSocket_, reinterpret_cast<const sockaddr *>(&bound), sizeof bound) != 0) {
        TLOG_ERROR << "Error binding receiving socket to port.";
        closeReceiveSocket();
        return;
    }
    fcntl(receiveSocket_, F_SETFL, fcntl(receiveSocket_, F_GETFL) | O_NONBLOCK);
}

DiscoverTQZ::~DiscoverTQZ()
{
    closeSendSocket();
    closeReceiveSocket();
}

void DiscoverTQZ::closeSendSocket()
{
    if (sendSocket_ >= 0) {
        close(sendSocket_);
        sendSocket_ = -1;
    }
}

void DiscoverTQZ::closeReceiveSocket()
{
    if (receiveSocket_ >= 0) {
        close(receiveSocket_);
        receiveSocket_ = -1;
    }
}

void DiscoverTQZ::DiscoverDevices(std::string message)
{
    replies_ = 0;
    // message.size() + 1 also sends the NUL that c_str() places after the text, e.g. 4 bytes for
    // "ABC".
    if (sendSocket_ < 0 || sendto(sendSocket_, message.c_str(), message.size() + 1, 0,
                                  reinterpret_cast<const sockaddr *>(&broadcastAddr_), sizeof broadcastAddr_) < 0) {
        TLOG_ERROR << "Error sending broadcast message.";
        closeSendSocket();
        return;
    }
    for (;;) {
        // A receive socket of -1 is ignored by poll, which then waits out the quiet second, and
        // the run ends with no replies.
        pollfd wait{receiveSocket_, POLLIN, 0};
        const int ready = poll(&wait, 1, k_quietMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Readiness without POLLIN (an error or hang-up report) counts as a failed poll: the
        // receive socket is closed, so later runs find nothing.
        if (ready < 0 || (ready > 0 && !(wait.revents & POLLIN))) {
            TLOG_ERROR << "Error in select().";
            closeReceiveSocket();
            return;
        }
        if (ready == 0) {
            if (replies_ == 0) {
                TLOG_DEBUG << "No TQZ devices found";
            }
            return;
        }
        char reply[k_replyMax];
        socklen_t replySize = sizeof replyAddr_;
        const ssize_t got =
            recvfrom(receiveSocket_, reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&replyAddr_), &replySize);
        if (got < 0) {
            TLOG_ERROR << "Error receiving response.";
            closeReceiveSocket();
            return;
        }
        const std::string text = scanDatagramText(reply, static_cast<size_t>(got));
        // The tag may appear anywhere in the text; other datagrams are read and ignored without
        // ending the run.
        if (text.find(k_replyTag) != std::string::npos) {
            TLOG_DEBUG << "Received response from : " << dottedAddress(replyAddr_) << ": \n" << text;
            ++replies_;
        }
    }
}

} // namespace vexa::telemetry
