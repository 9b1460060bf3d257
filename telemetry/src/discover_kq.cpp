/*
 * Runs scan discovery on one IPv4 network. The constructor prepares a non-blocking broadcast
 * socket aimed at the directed broadcast address. Each DiscoverDevices() run broadcasts the scan
 * text. For each answering host other than its own address, it opens a TCP socket, asks the name
 * through connectTCP() and sendAndRcvCmd(), closes the socket, and hands datagram, address and
 * name to ParseScanResponse(), which fills devices_. querySocket_ lives only for one responder's
 * query, and both close helpers mark their socket -1 so a second close does nothing.
 */
#include "discover_kq.h"

#include "logging.h"
#include "scan_reply.h"
#include "socket_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vexa::telemetry {

namespace {

constexpr char k_scanText[] = "Scan";
// sizeof counts the trailing NUL, so 5 - 1 = 4 bytes, just "Scan", go on the wire.
constexpr size_t k_scanTextSize = sizeof k_scanText - 1; // sent without its NUL
constexpr char k_queryText[] = "QN\r";
// recvfrom cuts a scan datagram to 128 bytes; a name answer is read in one recv of at most 512
// bytes.
constexpr size_t k_scanReplyMax = 128;
constexpr size_t k_queryReplyMax = 512;
// The network counts as quiet, and the run ends, after this long without an
// answer.
constexpr int k_quietMs = 1000;
// Each TCP step of a name query waits at most this long: the send (and with it the connect), the
// receive, and the poll for the answer.
constexpr int k_queryTimeoutMs = 200;
// Slept after sending the query, before the wait for its answer starts.
constexpr auto k_queryPause = std::chrono::milliseconds(50);

} // namespace

DiscoverKQ::DiscoverKQ(const std::string &networkAddress, const std::string &subnetMask, uint16_t scanPort,
                       const std::string &ownAddress)
    : networkAddress_(networkAddress), subnetMask_(subnetMask), scanPort_(scanPort), ownAddress_(ownAddress)
{
    // Failure leaves broadcastSocket_ at -1, which DiscoverDevices() checks before sending, so
    // every run logs and finds nothing.
    broadcastSocket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (broadcastSocket_ < 0) {
        TLOG_ERROR << "Error creating UDP socket " << std::strerror(errno);
        return;
    }
    const int on = 1;
    if (setsockopt(broadcastSocket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        TLOG_ERROR << "Error setting broadcast option";
        closeBroadcastSocket();
        return;
    }
    const std::string broadcast = broadcastAddress(networkAddress_, subnetMask_);
    broadcastAddr_.sin_family = AF_INET;
    broadcastAddr_.sin_port = htons(scanPort_);
    if (broadcast.empty() || inet_pton(AF_INET, broadcast.c_str(), &broadcastAddr_.sin_addr) != 1) {
        // Broadcasting to whatever a bad text converts to could reach some
        // other network; better to find nothing.
        TLOG_ERROR << "Invalid network address or mask: " << networkAddress_ << " / " << subnetMask_;
        closeBroadcastSocket();
        return;
    }
    // Non-blocking, so recvfrom never stalls the run; a read that returns nothing just goes back
    // to poll.
    fcntl(broadcastSocket_, F_SETFL, fcntl(broadcastSocket_, F_GETFL) | O_NONBLOCK);
}

DiscoverKQ::~DiscoverKQ()
{
    closeQuerySocket();
    closeBroadcastSocket();
}

std::string DiscoverKQ::broadcastAddress(const std::string &address, const std::string &mask)
{
    return directedBroadcastAddress(address, mask);
}

void DiscoverKQ::closeBroadcastSocket()
{
    if (broadcastSocket_ >= 0) {
        close(broadcastSocket_);
        broadcastSocket_ = -1;
    }
}

void DiscoverKQ::closeQuerySocket()
{
    if (querySocket_ >= 0) {
        close(querySocket_);
        querySocket_ = -1;
    }
}

void DiscoverKQ::DiscoverDevices()
{
    // Each run starts from an empty list and a zero count, so devices() holds only this run's
    // finds.
    devices_.clear();
    responders_ = 0;
    // A failed send closes the broadcast socket, so every later run on this object stops here too.
    if (broadcastSocket_ < 0 ||
        sendto(broadcastSocket_, k_scanText, k_scanTextSize, 0, reinterpret_cast<const sockaddr *>(&broadcastAddr_),
               sizeof broadcastAddr_) < 0) {
        TLOG_ERROR << "Error sending broadcast";
        closeBroadcastSocket();
        return;
    }

    for (;;) {
        pollfd wait{broadcastSocket_, POLLIN, 0};
        // The one-second wait restarts after every datagram, so the run ends one quiet second
        // after the last answer and has no overall limit while answers keep coming.
        const int ready = poll(&wait, 1, k_quietMs);
        if (ready < 0) {
            // A signal that interrupts the wait restarts it with a fresh second.
            if (errno == EINTR) {
                continue;
            }
            TLOG_ERROR << "Error in select().";
            closeBroadcastSocket();
            return;
        }
        if (ready == 0) {
            break;
        }
        char datagram[k_scanReplyMax];
        sockaddr_in sender{};
        socklen_t senderSize = sizeof sender;
        const ssize_t got =
            recvfrom(broadcastSocket_, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&sender), &senderSize);
        // An empty datagram or a failed read is skipped without ending the run.
        if (got <= 0) {
            continue;
        }
        const std::string ip = dottedAddress(sender);
        if (ip == ownAddress_) {
            TLOG_INFO << "Skipping self device...";
            continue;
        }
        querySocket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (querySocket_ < 0) {
            TLOG_ERROR << "Error creating TCP socket " << std::strerror(errno);
            // A responder whose socket could not be created is neither parsed nor counted.
            continue;
        }
        // An empty name (no connection or no answer) still lets the device be made; the socket is
        // closed right after, whatever the outcome.
        const std::string name = queryName(ip);
        closeQuerySocket();
        if (ParseScanResponse(scanDatagramText(datagram, static_cast<size_t>(got)), ip, name) != ReturnCode::OK) {
            TLOG_ERROR << "Invalid response recieved for Scan";
        }
        // Counted whether or not its answer parsed, so responders() can exceed the number of
        // devices.
        ++responders_;
    }
    if (responders_ == 0) {
        TLOG_DEBUG << "No devices found for gateway: " << networkAddress_;
    }
}

std::string DiscoverKQ::queryName(const std::string &ip)
{
    if (connectTCP(ip, k_queryPort) != ReturnCode::OK) {
        return std::string();
    }
    std::string answer;
    if (sendAndRcvCmd(k_queryText, &answer) != ReturnCode::OK) {
        TLOG_ERROR << "Error sending/receiving command";
        return std::string();
    }
    return nameFromQueryAnswer(answer);
}

ReturnCode DiscoverKQ::connectTCP(std::string ip, uint16_t port)
{
    deviceAddr_ = sockaddr_in{};
    deviceAddr_.sin_family = AF_INET;
    deviceAddr_.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &deviceAddr_.sin_addr) != 1) {
        TLOG_ERROR << "Failed Invalid address for: " << ip;
        return ReturnCode::SOCKET_ERROR;
    }
    // The send time-out bounds the connect as well.
    const timeval timeout = timevalFromMs(k_queryTimeoutMs);
    if (setsockopt(querySocket_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        TLOG_ERROR << "Failed to set SO_SNDTIMEO for device on: " << ip << ":" << port;
        return ReturnCode::SOCKET_ERROR;
    }
    if (connect(querySocket_, reinterpret_cast<const sockaddr *>(&deviceAddr_), sizeof deviceAddr_) != 0) {
        TLOG_ERROR << "Failed connecting to device at: " << ip << ":" << port << ", err:" << std::strerror(errno);
        closeQuerySocket();
        return ReturnCode::SOCKET_ERROR;
    }
    // After the connect, both directions get the same 200 ms limit, so a silent device holds each
    // read or write at most that long.
    if (setsockopt(querySocket_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
        setsockopt(querySocket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        TLOG_ERROR << "Failed to set socket send/recv timeout on: " << ip << ":" << port;
        return ReturnCode::SOCKET_ERROR;
    }
    return ReturnCode::OK;
}

ReturnCode DiscoverKQ::sendAndRcvCmd(std::string cmd, std::string *reply)
{
    // A null output pointer is rejected before anything is sent.
    if (!reply) {
        return ReturnCode::INVALID_ARGUMENT;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    if (send(querySocket_, cmd.data(), cmd.size(), MSG_NOSIGNAL) < 0) {
        TLOG_ERROR << "Error sending command: " << cmd;
        TLOG_ERROR << std::strerror(errno);
        return ReturnCode::IO_ERROR;
    }
    std::this_thread::sleep_for(k_queryPause);
    pollfd wait{querySocket_, POLLIN, 0};
    const int ready = poll(&wait, 1, k_queryTimeoutMs);
    if (ready == 0) {
        TLOG_ERROR << "Error";
    }
    if (ready <= 0 || wait.revents != POLLIN) {
        TLOG_ERROR << "Error: poll() failed: " << std::strerror(errno);
    }
    char answer[k_queryReplyMax];
    // One recv only: an answer arriving in several segments is cut after the first; a peer that
    // closed gives 0 bytes and an empty reply with OK.
    const ssize_t got = recv(querySocket_, answer, sizeof answer, 0);
    if (got < 0) {
        TLOG_ERROR << "Error ";
        return ReturnCode::IO_ERROR;
    }
    size_t length = static_cast<size_t>(got);
    // One trailing carriage return is dropped, e.g. "AB1\r" (4 bytes) becomes "AB1"; a lone "\r"
    // is kept because the length must exceed 1.
    if (length > 1 && answer[length - 1] == '\r') {
        --length;
    }
    reply->assign(answer, length);
    return ReturnCode::OK;
}

ReturnCode DiscoverKQ::ParseScanResponse(std::string reply, std::string ip, std::string name)
{
    ScanAnswer answer;
    if (parseScanReply(reply, ip, answer) != ReturnCode::OK) {
        return ReturnCode::FAILED;
    }
    const std::string deviceName = unquoteName(name);
    TLOG_INFO << "KQDiscovery Device Info:> modelName: " << answer.model << ", deviceIP: " << ip
              << ", macAddressClean: " << answer.macAddress << ", deviceName: " << deviceName;
    // A null result drops the answer while the call still returns OK.
    DevicePtr device = Device::create("NOT-SET", answer.model, ip, answer.macAddress, deviceName, "", k_queryPort);
    if (device) {
        devices_.push_back(std::move(device));
    }
    return ReturnCode::OK;
}

} // namespace vexa::telemetry
