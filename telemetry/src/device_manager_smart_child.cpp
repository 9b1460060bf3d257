// A unit that is not the installation's main unit (a smart child): it waits
// for the main unit's broadcast, then follows the main unit's status server
// over a TCP link that stays open.
#include "device_manager.h"

#include "logging.h"
#include "socket_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vexa::telemetry {

namespace {

// The main unit announces itself with this text on the broadcast port.
constexpr char k_mainAnnouncement[] = "ROvaRore";
// Datagrams on this port are read into k_broadcastMax bytes; recvfrom cuts a longer one to that
// length.
constexpr uint16_t k_broadcastPort = 2005;
constexpr size_t k_broadcastMax = 79;
// The main unit's status server listens on this TCP port, reached at the address the announcement
// came from.
constexpr uint16_t k_statusServerPort = 10066;
// One recv takes at most this many bytes, which are then passed to mainStream_.
constexpr size_t k_statusReadMax = 1024;
// This timeout is used for SO_SNDTIMEO, which on Linux also bounds connect(), and for SO_RCVTIMEO,
// after which recv reports EAGAIN and rcvResponse returns TIMEOUT.
constexpr int k_linkTimeoutMs = 200;
// A main unit that goes silent without closing the link is noticed after
// 30 s idle and three probes 5 s apart.
constexpr int k_keepIdleS = 30;
constexpr int k_keepIntervalS = 5;
constexpr int k_keepCount = 3;
// This path is resolved through telemetryPath before the file is written.
constexpr char k_delayFile[] = "/mnt/cfg/telemetry/tel-delay";

// The broadcast socket of a smart child; -1 (with its ERROR line) on failure.
int openBroadcastSocket()
{
    // Binding to INADDR_ANY takes datagrams for the port from every interface; the socket is only
    // read from here.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TLOG_ERROR << "Error creating socket";
        return -1;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        TLOG_ERROR << "Error setting broadcast option";
        close(fd);
        return -1;
    }
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(k_broadcastPort);
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&bound), sizeof bound) != 0) {
        TLOG_ERROR << "Error binding socket";
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int DeviceManager::initializeSmartChild(const std::string &serial, const std::string &model,
                                        const std::string &firmware)
{
    // The unit itself becomes the head. It is inserted at the front so devices_.front() names it,
    // with a placeholder address and MAC and the Netlist's unit name and serial port.
    DevicePtr head = Device::create(serial, model, "NOT_SET:ip_Address", "NOT-SET:SmartChild_MacAddr", unitName_,
                                    "NO", serialPortNumber_);
    if (head) {
        head->child = false;
        head->label = unitName_;
        head->firmwareVersion = firmware;
        head->dhcp = false;
        devices_.insert(devices_.begin(), std::move(head));
    }
    // If create() rejects the model, the list may still hold other entries, and front() is then
    // whatever was first.
    if (devices_.empty()) {
        return -1;
    }
    Device &unit = *devices_.front();

    TLOG_INFO << "Updating xyte info";
    // The unit's own Xyte data is updated before the wait below, which has no time limit.
    if (updateXyteInfo() < 0) {
        TLOG_ERROR << "updateXyteInfo() failed \n";
        return -1;
    }
    TLOG_INFO << "Device Xyte Id: " << unit.xyteId;

    const int fd = openBroadcastSocket();
    if (fd < 0) {
        return -1;
    }
    std::string text;
    sockaddr_in sender{};
    // recvfrom has no timeout here, so each pass blocks until a datagram arrives. The loop ends
    // only on a datagram containing the announcement, a receive error or a Netlist change.
    while (text.find(k_mainAnnouncement) == std::string::npos) {
        // broadcastPause_ is slept before every receive, including the first.
        std::this_thread::sleep_for(broadcastPause_);
        char datagram[k_broadcastMax];
        socklen_t senderSize = sizeof sender;
        const ssize_t got =
            recvfrom(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&sender), &senderSize);
        if (got < 0) {
            TLOG_ERROR << "Error receiving broadcast message";
            close(fd);
            return -1;
        }
        // Each datagram replaces the text, so the announcement must fit within one datagram of at
        // most k_broadcastMax bytes.
        text.assign(datagram, static_cast<size_t>(got));
        TLOG_TRACE << "Received Broadcast: " << text << " from " << dottedAddress(sender);
        // The check runs after each datagram, so a Netlist change is noticed only when some
        // broadcast arrives.
        if (checkFileChanges()) {
            TLOG_ERROR << "Device configuration file changed, restart telemetry process...";
            close(fd);
            return -1;
        }
    }
    close(fd);

    // sender still holds the source of the announcing datagram, and that address is taken as the
    // main unit's.
    const std::string mainIp = dottedAddress(sender);
    TLOG_INFO << "ROvaRore received from " << mainIp;
    unit.mainIpAddress = mainIp;
    std::string xyteId;
    bool enabled = false;
    // Failure here means the status server could not be reached or read. An OK with no text leaves
    // xyteId empty and enabled false.
    if (getMainInfo(mainIp, xyteId, enabled) != ReturnCode::OK) {
        TLOG_ERROR << "Error getting XyteId from the main device.";
        return -1;
    }
    TLOG_INFO << "Main device Xyte ID: " << xyteId;
    unit.mainXyteId = xyteId;
    unit.mainEnabled = enabled;
    return 0;
}

ReturnCode DeviceManager::getMainInfo(const std::string &mainIpAddress, std::string &xyteId, bool &enabled)
{
    // The link is opened once and kept. Later calls read from the same socket until an error
    // closes it and clears mainLinkOpen_; the next call then reconnects.
    if (!mainLinkOpen_) {
        if (connectTCP(mainIpAddress, k_statusServerPort) != ReturnCode::OK) {
            return ReturnCode::SOCKET_ERROR;
        }
        mainLinkOpen_ = true;
    }
    std::string text;
    const ReturnCode received = rcvResponse(text);
    // A timeout is not an error. rcvResponse has already cleared text, so the empty-text check
    // below returns OK and leaves both outputs untouched.
    if (received != ReturnCode::OK && received != ReturnCode::TIMEOUT) {
        TLOG_ERROR << "Error receiving response";
        closeMainLink();
        return ReturnCode::SOCKET_ERROR;
    }
    if (text.empty()) {
        return ReturnCode::OK;
    }
    MainUnitStatus status;
    const ReturnCode parsed = parseMainUnitStatus(text, status);
    // A parse failure is returned as is, and the link stays open.
    if (parsed != ReturnCode::OK) {
        return parsed;
    }
    xyteId = status.xyteId;
    enabled = status.enabled;
    // Only an enabled main unit's delay is applied. An invalid value or a failed write is logged,
    // and the call still returns OK.
    if (enabled) {
        // The delay becomes a file that the client reads back as seconds.
        if (!isTelemetryDelay(status.delay)) {
            TLOG_ERROR << "Main unit sent an invalid telemetry delay: '" << status.delay << "'";
        } else if (writeFile(telemetryPath(k_delayFile), status.delay) != 0) {
            TLOG_ERROR << "set Telemetry delay failed.";
        } else {
            TLOG_DEBUG << "set Telemetry delay " << status.delay;
        }
    }
    return ReturnCode::OK;
}

ReturnCode DeviceManager::connectTCP(const std::string &ipAddress, uint16_t port)
{
    // Closing first releases any previous socket and resets mainStream_, so no bytes from an old
    // link reach the new one.
    closeMainLink();
    mainSocket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mainSocket_ < 0) {
        TLOG_ERROR << "Error creating tcp socket";
        return ReturnCode::SOCKET_ERROR;
    }
    const std::string where = ipAddress + ":" + std::to_string(port);
    // Every failure after the socket exists goes through this lambda, which logs, closes the
    // socket and clears the link state.
    auto fail = [this](const std::string &line) {
        TLOG_ERROR << line;
        closeMainLink();
        return ReturnCode::SOCKET_ERROR;
    };
    mainAddr_ = sockaddr_in{};
    mainAddr_.sin_family = AF_INET;
    mainAddr_.sin_port = htons(port);
    if (inet_pton(AF_INET, ipAddress.c_str(), &mainAddr_.sin_addr) != 1) {
        return fail("Failed Invalid address for: " + ipAddress);
    }
    // The send timeout is set before connect, so the k_linkTimeoutMs bound also applies to
    // connecting.
    const timeval timeout = timevalFromMs(k_linkTimeoutMs);
    if (setsockopt(mainSocket_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        return fail("Failed to set SO_SNDTIMEO for device on: " + where);
    }
    const int on = 1;
    if (setsockopt(mainSocket_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        return fail("Failed to set SO_KEEPALIVE for device on: " + where);
    }
    if (setsockopt(mainSocket_, IPPROTO_TCP, TCP_KEEPIDLE, &k_keepIdleS, sizeof k_keepIdleS) != 0) {
        return fail("Failed to set TCP_KEEPIDLE for device on: " + where);
    }
    if (setsockopt(mainSocket_, IPPROTO_TCP, TCP_KEEPINTVL, &k_keepIntervalS, sizeof k_keepIntervalS) != 0) {
        return fail("Failed to set TCP_KEEPINTVL for device on: " + where);
    }
    if (setsockopt(mainSocket_, IPPROTO_TCP, TCP_KEEPCNT, &k_keepCount, sizeof k_keepCount) != 0) {
        return fail("Failed to set TCP_KEEPCNT for device on: " + where);
    }
    if (connect(mainSocket_, reinterpret_cast<const sockaddr *>(&mainAddr_), sizeof mainAddr_) != 0) {
        return fail("Failed connecting to device at: " + where + ", err:" + std::strerror(errno));
    }
    // The receive timeout is set only once connected; each later recv then waits at most
    // k_linkTimeoutMs.
    if (setsockopt(mainSocket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        return fail("Failed to set socket send/recv timeout on: " + where);
    }
    return ReturnCode::OK;
}

ReturnCode DeviceManager::rcvResponse(std::string &text)
{
    text.clear();
    char buffer[k_statusReadMax];
    const ssize_t got = recv(mainSocket_, buffer, sizeof buffer, 0);
    if (got < 0) {
        // EAGAIN or EWOULDBLOCK here means SO_RCVTIMEO expired with no data.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return ReturnCode::TIMEOUT;
        }
        TLOG_ERROR << "Socket receive error: " << std::strerror(errno);
        return ReturnCode::IO_ERROR;
    }
    // Zero bytes means the peer closed the link. Returning IO_ERROR makes getMainInfo close the
    // socket, so the next call reconnects.
    if (got == 0) {
        TLOG_ERROR << "Connection closed by peer for: " << mainSocket_;
        return ReturnCode::IO_ERROR;
    }
    // The received bytes go through mainStream_, which writes into text what it yields from them.
    mainStream_.feed(buffer, static_cast<size_t>(got), text);
    return ReturnCode::OK;
}

void DeviceManager::closeMainLink()
{
    // This can run on an already closed link: only a valid descriptor is closed, and -1 then marks
    // it gone.
    if (mainSocket_ >= 0) {
        close(mainSocket_);
        mainSocket_ = -1;
    }
    mainLinkOpen_ = false;
    mainStream_.reset();
}

} // namespace vexa::telemetry
