// A connected, non-blocking pair of local sockets for the event loop's
// tests: the loop watches end [0]; writing to end [1] makes it readable.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vexa::test {

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
    ~SocketPair()
    {
        for (int f : fd) {
            if (f >= 0) {
                close(f);
            }
        }
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    void poke() { ASSERT_EQ(write(fd[1], "x", 1), 1); }
    void drain()
    {
        char buf[64];
        while (read(fd[0], buf, sizeof(buf)) > 0) {
        }
    }
};

} // namespace vexa::test
