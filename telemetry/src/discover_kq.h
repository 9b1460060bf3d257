// The scan discoverer: finds the installation's processors and amplifiers
// on the local IPv4 network.
//
// It broadcasts "Scan" to the network's directed broadcast address on the
// scan port, collects the answers until the network has been quiet for a
// second, asks every responder for its name over TCP ("QN" on the query
// port) and makes a Device of each answer with a supported model (serial
// "NOT-SET", the model and MAC address from the answer, the responder's
// address and name). One discoverer serves one discovery run; the device
// manager takes what it needs from devices() afterwards.
#pragma once

#include "device.h"
#include "telemetry_util.h"

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::telemetry {

class DiscoverKQ {
public:
    // The TCP port on which responders answer the name query.
    static constexpr uint16_t k_queryPort = 10055;

    // Opens the broadcast socket; without one (a failure, or an address or
    // mask that is not a dotted quad) a run finds nothing.
    DiscoverKQ(const std::string &networkAddress, const std::string &subnetMask, uint16_t scanPort,
               const std::string &ownAddress);
    virtual ~DiscoverKQ();
    DiscoverKQ(const DiscoverKQ &) = delete;
    DiscoverKQ &operator=(const DiscoverKQ &) = delete;

    // One run: empties the list, broadcasts, reads the answers.
    void DiscoverDevices();
    // Turns one scan answer from `ip` into a device (dropped when its model
    // is not supported). FAILED when the answer does not parse.
    ReturnCode ParseScanResponse(std::string reply, std::string ip, std::string name);
    // On the current query socket: sends `cmd` and reads one answer.
    // IO_ERROR when the send or the receive failed.
    ReturnCode sendAndRcvCmd(std::string cmd, std::string *reply);
    // Connects the current query socket. SOCKET_ERROR for a bad address, an
    // option or connect failure (the socket is closed after a failed
    // connect).
    ReturnCode connectTCP(std::string ip, uint16_t port);
    // The directed broadcast address of address and mask; empty when either
    // is not a dotted quad.
    static std::string broadcastAddress(const std::string &address, const std::string &mask);

    std::vector<DevicePtr> &devices() { return devices_; }
    // Responders handled by the last run.
    int responders() const { return responders_; }

private:
    void closeBroadcastSocket();
    void closeQuerySocket();
    // Asks the responder for its name; empty when it did not tell.
    std::string queryName(const std::string &ip);

    std::vector<DevicePtr> devices_;
    std::string networkAddress_;
    std::string subnetMask_;
    uint16_t scanPort_;
    std::string ownAddress_;
    int broadcastSocket_ = -1;
    int querySocket_ = -1;
    sockaddr_in broadcastAddr_{};
    sockaddr_in deviceAddr_{};
    int responders_ = 0;
};

} // namespace vexa::telemetry
