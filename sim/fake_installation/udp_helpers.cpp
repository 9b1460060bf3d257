#include "udp_helpers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vexa::test {

sockaddr_in ipv4Address(const std::string &address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // inet_pton returns 1 only for a dotted IPv4 address, so a host name makes this throw.
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        throw std::runtime_error("bad address " + address);
    }
    return sa;
}

int boundUdpSocket(const std::string &address, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in sa = ipv4Address(address, port);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        // errno is saved before close, which may change it.
        const std::string why = std::strerror(errno);
        close(fd);
        throw std::runtime_error("bind " + address + ":" + std::to_string(port) + ": " + why);
    }
    return fd;
}

bool sendUdpFrom(const std::string &from, const sockaddr_in &to, const std::string &bytes)
{
    // Port 0 lets the kernel choose the source port. The socket is closed right after the one
    // send, so nothing sent back to it is read.
    const int fd = boundUdpSocket(from, 0);
    const ssize_t sent = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    close(fd);
    return sent == static_cast<ssize_t>(bytes.size());
}

bool awaitReadable(int fd, int wakeFd)
{
    pollfd waits[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // Returns true only when poll succeeded and the wake descriptor is not readable. With no
    // timeout, that means `fd` is the one that became ready.
    return poll(waits, 2, -1) >= 0 && !(waits[1].revents & POLLIN);
}

void stopServing(std::thread &thread, int fd, const int (&wake)[2])
{
    const char stop = 0;
    (void)!write(wake[1], &stop, 1);
    // The thread is joined before anything is closed, so it never uses a closed descriptor.
    thread.join();
    close(fd);
    close(wake[0]);
    close(wake[1]);
}

} // namespace vexa::test
