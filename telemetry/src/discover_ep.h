// The endpoint discoverer: finds the installation's expanders and
// loudspeakers by multicast DNS.
//
// It sends one question for the PTR records of _netaudio-arc._udp.local from
// every usable IPv4 interface to 224.0.0.251:5353, reads the answers until
// the network has been quiet for a second, and makes a Device of every answer
// whose instance name starts with an endpoint model: serial "NOT-SET", that
// model, the answering address, and the instance name in the MAC field (the
// device manager matches endpoints by that name). It speaks the DNS message
// format itself over its own sockets (see mdns_reply.h).
#pragma once

#include "device.h"
#include "endpoint_models.h"
#include "telemetry_util.h"

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::telemetry {

class DiscoverEP {
public:
    static constexpr int k_maxSockets = 32;

    // Opens one multicast socket per usable interface.
    DiscoverEP();
    virtual ~DiscoverEP();
    DiscoverEP(const DiscoverEP &) = delete;
    DiscoverEP &operator=(const DiscoverEP &) = delete;

    // One run: empties the list, asks, reads the answers.
    void DiscoverDevices();
    // The answer name `name` from `ip`: a new device, or nothing new when a
    // device at that address was found already (both OK); FAILED when the
    // name is not an endpoint's.
    ReturnCode parseMDNSResponse(std::string ip, std::string name);

    std::vector<DevicePtr> &devices() { return devices_; }
    int socketCount() const { return socketCount_; }

private:
    // Reads one datagram from `socket` and takes what it answered.
    void readReply(int socket);

    std::vector<DevicePtr> devices_;
    int sockets_[k_maxSockets];
    int socketCount_ = 0;
};

// Opens up to `max` UDP sockets bound to `port`, one per interface that is up,
// multicast-capable, IPv4, neither loopback nor point-to-point, each a member
// of the mDNS group on its interface and sending through it. Returns how many
// it stored in `sockets`.
int openClientSockets(int *sockets, int max, uint16_t port);
// Closes the sockets and marks each -1, so none is closed twice.
void closeSockets(int *sockets, int count);
// The numeric host text of an address.
std::string addressToString(const sockaddr_in &address);

} // namespace vexa::telemetry
