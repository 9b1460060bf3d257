// Small UDP helpers shared by the telemetry stand-ins.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace vexa::test {

sockaddr_in ipv4Address(const std::string &address, uint16_t port);
// A UDP socket bound to address:port (port 0: any), SO_REUSEADDR set.
// Throws std::runtime_error when it cannot be set up.
int boundUdpSocket(const std::string &address, uint16_t port);
// Sends `bytes` from a fresh socket bound to `from` (any port) to `to`.
bool sendUdpFrom(const std::string &from, const sockaddr_in &to, const std::string &bytes);

} // namespace vexa::test
