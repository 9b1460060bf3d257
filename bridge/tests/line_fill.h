// Fills the program's end of a pty until the line takes no more, as a main
// processor that stops reading leaves it. Shared by the UART and dispatcher
// tests.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace bridge_test {

// Writes zeros to fd, the slave side of the pty whose master is master, and
// returns how many went. A pty refuses a write that its free room cannot
// take in one piece while a shorter one still fits, so the pieces get
// shorter down to one byte. It also moves what was written into the master's
// line buffer (4095 bytes when raw) a little later, which frees room again;
// once that buffer is full nothing moves until the master is read, so the
// line is filled once more after it is seen full.
inline size_t fillLine(int fd, int master)
{
    const int k_reader_buffer_full = 4095;
    const std::vector<uint8_t> zeros(4096, 0);
    size_t total = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        int waiting = 0;
        ioctl(master, FIONREAD, &waiting);
        for (size_t piece = zeros.size(); piece > 0; piece /= 4) {
            ssize_t n;
            while ((n = write(fd, zeros.data(), piece)) > 0)
                total += (size_t)n;
        }
        if (waiting >= k_reader_buffer_full || std::chrono::steady_clock::now() > deadline)
            return total;
        pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 5);
    }
}

} // namespace bridge_test
