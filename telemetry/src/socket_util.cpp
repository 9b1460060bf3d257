/*
 * Turns milliseconds into a timeval for socket time-outs, and an IPv4 socket address into dotted
 * decimal text.
 */
#include "socket_util.h"

#include <arpa/inet.h>

namespace vexa::telemetry {

timeval timevalFromMs(int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    // For example, 1500 ms gives 1 s and 500000 µs.
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

std::string dottedAddress(const sockaddr_in &address)
{
    char text[INET_ADDRSTRLEN] = {};
    // The buffer starts zeroed, so the text is empty if no address is written into it.
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

} // namespace vexa::telemetry
