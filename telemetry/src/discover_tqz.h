// The broadcast discoverer of the TQZ amplifiers: broadcasts a caller's text
// on a UDP port and counts the answers that carry "DISCOVERYRESP". It makes
// no devices; a discovery of that family can use it to learn whether any
// such amplifier is on the network.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace vexa::telemetry {

class DiscoverTQZ {
public:
    // Opens the send socket (broadcast to the network's directed broadcast
    // address on `port`) and the receive socket (bound to `port`).
    DiscoverTQZ(const std::string &networkAddress, const std::string &subnetMask, uint16_t port);
    virtual ~DiscoverTQZ();
    DiscoverTQZ(const DiscoverTQZ &) = delete;
    DiscoverTQZ &operator=(const DiscoverTQZ &) = delete;

    // Sends the message with its terminating NUL and counts the answers
    // until the network has been quiet for a second.
    void DiscoverDevices(std::string message);
    int replies() const { return replies_; }

private:
    void closeSendSocket();
    void closeReceiveSocket();

    std::string networkAddress_;
    std::string subnetMask_;
    uint16_t port_;
    int sendSocket_ = -1;
    int receiveSocket_ = -1;
    int replies_ = 0;
    sockaddr_in broadcastAddr_{};
    sockaddr_in replyAddr_{};
};

} // namespace vexa::telemetry
