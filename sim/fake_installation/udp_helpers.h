// Small UDP helpers shared by the telemetry stand-ins.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <thread>

namespace vexa::test {

sockaddr_in ipv4Address(const std::string &address, uint16_t port);
// A UDP socket bound to address:port (port 0: any), SO_REUSEADDR set.
// Throws std::runtime_error when it cannot be set up.
int boundUdpSocket(const std::string &address, uint16_t port);
// Sends `bytes` from a fresh socket bound to `from` (any port) to `to`.
bool sendUdpFrom(const std::string &from, const sockaddr_in &to, const std::string &bytes);

// The stand-ins serve a socket on their own thread and are stopped through
// a wake pipe. Waits until `fd` is readable; false once `wakeFd` is (the
// stand-in is going) or the wait fails.
bool awaitReadable(int fd, int wakeFd);
// Wakes the serving thread through `wake`, joins it, then closes `fd` and
// the pipe.
void stopServing(std::thread &thread, int fd, const int (&wake)[2]);

} // namespace vexa::test
