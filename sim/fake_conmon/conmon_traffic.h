// What the tests of programs on the conmon client read from and send beside
// the fake server: the metering port a client registered, the control
// messages it asked the server to send, and single channel messages of any
// vendor id, as another vendor's device would send them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_conmon.h"

namespace fake_conmon {

// The port of the last metering registration (Register, channel type 1)
// the server received, or nullopt.
std::optional<uint16_t> registeredMeteringPort(const Server &server);

// A control message a client asked the server to send (Send Message,
// channel type 0).
struct SentControl {
    std::string target;  // empty: the local device
    uint16_t message_class = 0;
    std::vector<uint8_t> vendor_id;
    std::vector<uint8_t> body;
};

std::vector<SentControl> sentControls(const Server &server);

// Sends one message on a channel to 127.0.0.1:port: head with the instance
// id, seqnum and vendor id, then body. 0 when the whole datagram went.
int sendChannelMessage(uint16_t port, const conmon_instance_id &id, uint16_t seqnum, const uint8_t *vendor_id,
                       const std::vector<uint8_t> &body);

} // namespace fake_conmon
