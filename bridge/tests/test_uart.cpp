/*
 * Tests the serial line module against a pseudo-terminal peer. A failed open leaves the descriptor
 * at -1 and prints the reason. A good open sets raw, non-blocking 19200 baud. A write on a full
 * line gives up near UART_WRITE_TIMEOUT_MS, and any read or write on a closed line fails.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "line_fill.h"
#include "serial_peer.h"
#include "test_support.h"
#include "uart.h"

namespace {

using vexa::test::Bytes;
using vexa::test::CaptureFd;
using vexa::test::SerialPeer;

class UartTest : public ::testing::Test {
protected:
    // uart_fd is process-wide, so closing it after every test makes each test start with the line
    // closed; WriteOrReadOnAClosedLineFails relies on that.
    void TearDown() override { uart_Close(); }
};

TEST_F(UartTest, OpenFailuresLeaveTheLineClosed)
{
    struct OpenCase {
        const char *name;
        const char *path;
        std::string message;
    };
    const OpenCase cases[] = {
        {"no such device", "/nonexistent/ttyS1",
         "ERROR: UART(/nonexistent/ttyS1) open failed (No such file or directory)\n"},
        {"not a terminal", "/dev/null", "ERROR: tcflush failed (Inappropriate ioctl for device)\n"},
    };
    for (const OpenCase &c : cases) {
        CaptureFd out(1);
        // /dev/null opens but fails the flush because it is not a terminal; uart_Open then closes
        // it, so the descriptor still reads -1.
        EXPECT_EQ(-1, uart_Open(c.path)) << c.name;
        EXPECT_EQ(-1, uart_GetFileDesc()) << c.name;
        EXPECT_EQ(c.message, out.text()) << c.name;
    }
}

TEST_F(UartTest, OpensRawAt19200NonBlocking)
{
    SerialPeer peer;
    ASSERT_EQ(0, uart_Open(peer.slavePath().c_str()));
    int fd = uart_GetFileDesc();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    termios t;
    ASSERT_EQ(0, tcgetattr(fd, &t));
    EXPECT_EQ((speed_t)B19200, cfgetispeed(&t));
    EXPECT_EQ((speed_t)B19200, cfgetospeed(&t));
    EXPECT_EQ((tcflag_t)(CS8 | CREAD | CLOCAL), t.c_cflag & (CSIZE | CREAD | CLOCAL | PARENB | CSTOPB));
    EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(0u, t.c_oflag & OPOST);

    // Nothing waiting reads as 0 at once; then the bytes one by one.
    uint8_t byte = 0;
    // On an empty non-blocking line, read fails with EAGAIN, which uart_ReadByte reports as 0
    // rather than as an error.
    EXPECT_EQ(0, uart_ReadByte(&byte));
    ASSERT_TRUE(peer.sendRaw({0xC0, 0x0A}));
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    Bytes got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The two bytes may come in separate reads after poll wakes, so 0 returns are skipped until
    // both arrive or 2 s pass.
    while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        int r = uart_ReadByte(&byte);
        ASSERT_GE(r, 0);
        if (r == 1)
            got.push_back(byte);
    }
    EXPECT_EQ((Bytes{0xC0, 0x0A}), got);

    uart_Close();
    EXPECT_EQ(-1, uart_GetFileDesc());
    uart_Close();  // closing a closed line is harmless
}

TEST_F(UartTest, LineThatStaysBusyGivesUpWithinTheBound)
{
    SerialPeer peer;
    ASSERT_EQ(0, uart_Open(peer.slavePath().c_str()));
    bridge_test::fillLine(uart_GetFileDesc(), peer.masterFd());
    const Bytes frame = {0xC0, 0x81, 0x05, 0x01, 0x00, 0xF7, 0xC0};
    CaptureFd out(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, uart_Write(frame.data(), frame.size()));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // With the bound at 1000 ms, the accepted time runs from 950 ms to just under 2000 ms.
    EXPECT_GE(took.count(), UART_WRITE_TIMEOUT_MS - 50);
    EXPECT_LT(took.count(), UART_WRITE_TIMEOUT_MS + 1000);
    EXPECT_EQ("ERROR: UART write failed (Connection timed out)\n", out.text());
}

TEST_F(UartTest, WriteOrReadOnAClosedLineFails)
{
    const uint8_t frame[] = {0xC0, 0xAB, 0xC0};
    uint8_t byte;
    CaptureFd out(1);
    // With uart_fd at -1, both calls reach the system call and fail with EBADF, and each prints
    // its own line.
    EXPECT_EQ(-1, uart_Write(frame, sizeof(frame)));
    EXPECT_EQ(-1, uart_ReadByte(&byte));
    EXPECT_EQ("ERROR: UART write failed (Bad file descriptor)\n"
              "ERROR: UART read failed (Bad file descriptor)\n",
              out.text());
}

} // namespace
