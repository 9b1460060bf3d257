// Small socket helpers shared by the discoverers and the main-unit link.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <string>

namespace vexa::telemetry {

// A socket time-out option value of `ms` milliseconds.
timeval timevalFromMs(int ms);
// The IPv4 address in dotted decimal.
std::string dottedAddress(const sockaddr_in &address);

} // namespace vexa::telemetry
