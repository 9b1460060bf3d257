/*
 * Finds endpoint devices by multicast query. The constructor opens one non-blocking UDP socket per
 * usable IPv4 interface, each bound to k_mdnsPort and joined to the k_mdnsGroup group on that
 * interface. DiscoverDevices clears devices_, sends k_mdnsQuery from every socket, then polls all
 * sockets and reads replies until k_quietMs passes with nothing to read. Each datagram goes
 * through decodeMdnsReply, and a name that parseEndpointInstance accepts becomes a Device keyed by
 * the sender's address, with the instance name as its MAC. The sockets live as long as the object,
 * and the destructor closes those still open.
 */
#include "discover_ep.h"

#include "logging.h"
#include "mdns_reply.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vexa::telemetry {

namespace {

// Answers are read into a buffer of this size; longer datagrams are cut and
// the records past it are not read.
constexpr size_t k_replyMax = 128;
// A whole k_quietMs with no readable socket ends the read phase. Each reply restarts that wait, so
// replies that keep arriving extend discovery.
constexpr int k_quietMs = 1000;
// A TTL of 1 keeps the query on the local link.
constexpr unsigned char k_multicastTtl = 1;
constexpr char k_loopbackAddress[] = "127.0.0.1";

sockaddr_in groupAddress()
{
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(k_mdnsPort);
    inet_pton(AF_INET, k_mdnsGroup, &group.sin_addr);
    return group;
}

// A multicast socket on the interface whose address is `local`; -1 when it
// cannot be set up.
int openInterfaceSocket(const in_addr &local, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    const unsigned char loop = 1;
    // SO_REUSEADDR lets every interface's socket bind the same port on INADDR_ANY.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &k_multicastTtl, sizeof k_multicastTtl);
    // With loop on, the host's own multicast datagrams are also delivered to its local group
    // members.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ip_mreq membership{};
    membership.imr_multiaddr = groupAddress().sin_addr;
    membership.imr_interface = local;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
    // Membership and the outgoing interface both use local, so the query leaves through this
    // interface. Any failure here or in bind closes the socket, and the interface is skipped.
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr *>(&bound), sizeof bound) != 0) {
        close(fd);
        return -1;
    }
    // Non-blocking, so recvfrom in readReply returns at once instead of waiting when nothing is
    // queued.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

} // namespace

int openClientSockets(int *sockets, int max, uint16_t port)
{
    ifaddrs *list = nullptr;
    // On failure this returns zero sockets, and the constructor then logs that none opened.
    if (getifaddrs(&list) != 0) {
        std::printf("Unable to get interface addresses\n");
        return 0;
    }
    in_addr loopback{};
    inet_pton(AF_INET, k_loopbackAddress, &loopback);
    int count = 0;
    // The loop stops at max sockets even when more interfaces qualify; interfaces whose socket
    // fails to open do not count.
    for (ifaddrs *entry = list; entry && count < max; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(flags & IFF_UP) ||
            !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK) || (flags & IFF_POINTOPOINT)) {
            continue;
        }
        sockaddr_in local{};
        std::memcpy(&local, entry->ifa_addr, sizeof local);
        if (local.sin_addr.s_addr == loopback.s_addr) {
            continue;
        }
        const int fd = openInterfaceSocket(local.sin_addr, port);
        if (fd >= 0) {
            sockets[count++] = fd;
        }
    }
    freeifaddrs(list);
    return count;
}

void closeSockets(int *sockets, int count)
{
    for (int i = 0; i < count; ++i) {
        // Closed slots are set to -1, so a second call over the same range, such as the destructor
        // after DiscoverDevices closed everything, closes nothing twice.
        if (sockets[i] >= 0) {
            close(sockets[i]);
            sockets[i] = -1;
        }
    }
}

std::string addressToString(const sockaddr_in &address)
{
    char host[NI_MAXHOST] = {};
    // NI_NUMERICHOST gives the numeric address without a name lookup; any failure gives an empty
    // string.
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&address), sizeof address, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return std::string();
    }
    return host;
}

DiscoverEP::DiscoverEP()
{
    // Every slot starts at -1, so slots beyond socketCount_ never hold a stale descriptor.
    for (int &fd : sockets_) {
        fd = -1;
    }
    socketCount_ = openClientSockets(sockets_, k_maxSockets, k_mdnsPort);
    if (socketCount_ <= 0) {
        TLOG_ERROR << "Failed to open any client sockets";
    }
    TLOG_DEBUG << "Number of Sockets opened for DNS-SD is: " << socketCount_;
}

DiscoverEP::~DiscoverEP()
{
    TLOG_DEBUG << "DiscoverEP Destructor";
    closeSockets(sockets_, socketCount_);
    TLOG_DEBUG << "Closed socket";
}

void DiscoverEP::DiscoverDevices()
{
    // Each run starts from an empty list, so devices() shows only this run's replies.
    devices_.clear();
    TLOG_DEBUG << "Sending DNS-SD discovery" << socketCount_;
    const sockaddr_in group = groupAddress();
    for (int i = 0; i < socketCount_; ++i) {
        sockaddr_in own{};
        socklen_t ownSize = sizeof own;
        // A failure on any socket ends the run with no replies read and closes every socket. Later
        // runs on this object then fail at the sockets_[i] < 0 test.
        if (sockets_[i] < 0 || getsockname(sockets_[i], reinterpret_cast<sockaddr *>(&own), &ownSize) != 0 ||
            sendto(sockets_[i], k_mdnsQuery, k_mdnsQuerySize, 0, reinterpret_cast<const sockaddr *>(&group),
                   sizeof group) < 0) {
            TLOG_ERROR << "Failed to send DNS-DS discovery: " << std::strerror(errno);
            closeSockets(sockets_, socketCount_);
            return;
        }
    }

    TLOG_DEBUG << "Reading DNS-SD replies";
    pollfd waits[k_maxSockets];
    for (;;) {
        for (int i = 0; i < socketCount_; ++i) {
            waits[i] = pollfd{sockets_[i], POLLIN, 0};
        }
        // With socketCount_ at zero, poll just waits k_quietMs and returns 0; a negative result
        // also ends reading.
        const int ready = poll(waits, static_cast<nfds_t>(socketCount_), k_quietMs);
        if (ready <= 0) {
            break;
        }
        bool readable = false;
        for (int i = 0; i < socketCount_; ++i) {
            // Each socket with data gives up one datagram per wake; the rest stays queued for the
            // next poll.
            if (waits[i].revents & POLLIN) {
                readReply(sockets_[i]);
                readable = true;
            }
        }
        // A socket in error that has nothing to read would wake every wait
        // at once and never let the network go quiet.
        if (!readable) {
            TLOG_ERROR << "Error waiting for DNS-SD replies";
            break;
        }
    }
}

void DiscoverEP::readReply(int socket)
{
    uint8_t datagram[k_replyMax];
    sockaddr_in sender{};
    socklen_t senderSize = sizeof sender;
    const ssize_t got =
        recvfrom(socket, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&sender), &senderSize);
    MdnsReply reply;
    // A failed or empty read leaves reply default-constructed, and it still goes to
    // parseMDNSResponse.
    if (got > 0) {
        reply = decodeMdnsReply(datagram, static_cast<size_t>(got));
    }
    // The sender's address is used only when decodeMdnsReply marks the reply answered; otherwise
    // the IP is empty.
    const std::string ip = reply.answered ? addressToString(sender) : std::string();
    parseMDNSResponse(ip, reply.name);
}

ReturnCode DiscoverEP::parseMDNSResponse(std::string ip, std::string name)
{
    EndpointInstance endpoint;
    // Names that parseEndpointInstance rejects are dropped, and readReply ignores the FAILED
    // result.
    if (parseEndpointInstance(name, endpoint) != ReturnCode::OK) {
        return ReturnCode::FAILED;
    }
    TLOG_DEBUG << "Valid endpoint device discovered with: " << endpoint.model;
    // The first reply from an address wins; later replies from the same IP are ignored, even with
    // another name.
    for (const DevicePtr &known : devices_) {
        if (known->ipAddress == ip) {
            TLOG_DEBUG << "Device already exist with deviceIP: " << ip;
            return ReturnCode::OK;
        }
    }
    TLOG_INFO << "DiscoverEP Device Info:> modelName: " << endpoint.model << ", deviceIP: " << ip
              << ", macAddress: " << endpoint.instance;
    // The instance name is stored as the MAC, which updateEPDeviceInfo compares with the project
    // label. The serial is a placeholder and the port is k_endpointPort.
    DevicePtr device = Device::create("NOT-SET", endpoint.model, ip, endpoint.instance, "", "", k_endpointPort);
    if (device) {
        devices_.push_back(std::move(device));
    }
    return ReturnCode::OK;
}

} // namespace vexa::telemetry
