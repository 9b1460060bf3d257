/*
 * Tests the UDP-over-serial tunnel pieces. meter_TunnelFrame turns a datagram and its IPv4 sender
 * into a frame of kind 'U', four address bytes, a big-endian port and the payload, and
 * meter_TunnelParse reads such a frame back into a destination and a payload.
 * meter_ReceiveDatagram is then tested on a real loopback socket. meter_OpenSerial and
 * util_WriteAll are tested on a pseudo-terminal used as the serial line, including a line opened
 * on descriptor 0, a line that backs up, and one that nobody reads.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app_util.h"
#include "meter_serial.h"
#include "meter_slip.h"
#include "meter_tunnel.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an IPv4 socket address from dotted text and a host-order port, zeroing the rest of the
// structure.
sockaddr_in ipv4(const char *address, uint16_t port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

TEST(MeterTunnelFrame, DatagramBecomesSerialFrame)
{
    // 5 bytes from 192.168.1.20:5000.
    sockaddr_in from = ipv4("192.168.1.20", 5000);
    const Bytes payload = {1, 0xC0, 3, 0xDB, 5};
    uint8_t frame[METER_TUNNEL_FRAME_SIZE];
    size_t n = meter_TunnelFrame(&from, payload.data(), payload.size(), frame, sizeof(frame));
    const Bytes expected = {'U', 0xC0, 0xA8, 0x01, 0x14, 0x13, 0x88, 1, 0xC0, 3, 0xDB, 5};
    ASSERT_EQ(expected.size(), n);
    EXPECT_EQ(expected, Bytes(frame, frame + n));

    uint8_t encoded[600];
    // The same frame on the line: the 0xC0 address byte and the 0xC0 payload byte become DB DC,
    // the 0xDB payload byte becomes DB DD, and END bytes wrap it, 17 bytes in all.
    int m = meter_SlipEncode(frame, encoded, n, sizeof(encoded));
    const Bytes on_line = {0xC0, 'U',  0xDB, 0xDC, 0xA8, 0x01, 0x14, 0x13, 0x88, 1,
                           0xDB, 0xDC, 3,    0xDB, 0xDD, 5,    0xC0};
    EXPECT_EQ(on_line, Bytes(encoded, encoded + m));
}

TEST(MeterTunnelFrame, RefusesWhatDoesNotFit)
{
    sockaddr_in from = ipv4("10.0.0.1", 1);
    Bytes payload(10, 0);
    uint8_t frame[16];
    // The head is seven bytes: ten payload bytes need 17 and are refused with 0, nine bytes fill
    // 16 exactly, and a 6-byte buffer cannot hold even the head of an empty datagram.
    EXPECT_EQ(0u, meter_TunnelFrame(&from, payload.data(), payload.size(), frame, sizeof(frame)));
    EXPECT_EQ(16u, meter_TunnelFrame(&from, payload.data(), 9, frame, sizeof(frame)));
    EXPECT_EQ(0u, meter_TunnelFrame(&from, payload.data(), 0, frame, 6));
}

TEST(MeterTunnelParse, CaseTable)
{
    struct Case {
        const char *name;
        Bytes frame;
        int expected;
        const char *address;
        uint16_t port;
        Bytes payload;
    };
    // 0xC1 0x56 is port 49494. A frame must hold at least the seven-byte head and start with 'U';
    // otherwise the result is -1 and the outputs are not checked.
    const Case cases[] = {
        {"three bytes to 10.0.0.2:49494", {'U', 10, 0, 0, 2, 0xC1, 0x56, 'a', 'b', 'c'}, 0, "10.0.0.2", 49494,
         {'a', 'b', 'c'}},
        {"head only: an empty datagram", {'U', 127, 0, 0, 1, 0, 7}, 0, "127.0.0.1", 7, {}},
        {"one byte short of the head", {'U', 127, 0, 0, 1, 0}, -1, "", 0, {}},
        {"another kind", {'I', 127, 0, 0, 1, 0, 7, 1}, -1, "", 0, {}},
    };
    for (const Case &c : cases) {
        sockaddr_in to;
        const uint8_t *payload = nullptr;
        size_t length = 0;
        // On success it fills the destination address and sets payload to length bytes of
        // datagram.
        int result = meter_TunnelParse(c.frame.data(), c.frame.size(), &to, &payload, &length);
        EXPECT_EQ(c.expected, result) << c.name;
        if (result != 0)
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &to.sin_addr, text, sizeof(text));
        EXPECT_STREQ(c.address, text) << c.name;
        EXPECT_EQ(c.port, ntohs(to.sin_port)) << c.name;
        // The parsed address must be a complete AF_INET address, not just its address and port
        // fields.
        EXPECT_EQ(AF_INET, to.sin_family) << c.name;
        EXPECT_EQ(c.payload, Bytes(payload, payload + length)) << c.name;
    }
}

class MeterReceiveDatagram : public ::testing::Test {
protected:
    // Sends size bytes to the receiver from a fresh socket, then waits up to a second for the
    // receiver to become readable, so the call under test never races the delivery.
    void send(size_t size)
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = ipv4("127.0.0.1", receiver_.port());
        Bytes bytes(size, 0x5A);
        ASSERT_EQ((ssize_t)size, sendto(fd, bytes.data(), size, 0, (const sockaddr *)&to, sizeof(to)));
        close(fd);
        pollfd p = {receiver_.fd(), POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 1000));
    }
    vexa::test::UdpReceiver receiver_;
};

TEST_F(MeterReceiveDatagram, LongerThanTheBufferIsDroppedNotCut)
{
    uint8_t buffer[METER_TUNNEL_MAX_PAYLOAD];
    sockaddr_in from;
    send(METER_TUNNEL_MAX_PAYLOAD + 1);
    // A datagram one byte longer than the buffer is refused with -1 rather than returned cut
    // short. The next call gets the full-size datagram, which shows the refused one was taken off
    // the socket.
    EXPECT_EQ(-1, meter_ReceiveDatagram(receiver_.fd(), buffer, sizeof(buffer), &from));
    // The next one, of the largest size, is whole and comes with its sender.
    send(METER_TUNNEL_MAX_PAYLOAD);
    EXPECT_EQ(METER_TUNNEL_MAX_PAYLOAD, meter_ReceiveDatagram(receiver_.fd(), buffer, sizeof(buffer), &from));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
}

// A pty as the serial line: the master is the main processor's end.
class MeterSerialPty : public ::testing::Test {
protected:
    // path_ is the slave's name, which meter_OpenSerial opens as the device's end; the master
    // stays with the test.
    void SetUp() override
    {
        char name[64];
        ASSERT_EQ(0, openpty(&master_, &slave_, name, nullptr, nullptr));
        path_ = name;
    }
    void TearDown() override
    {
        if (master_ >= 0)
            close(master_);
        if (slave_ >= 0)
            close(slave_);
    }
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

TEST_F(MeterSerialPty, OpenSetsRawLineAndBadPathKeepsOpenResult)
{
    int fd = meter_OpenSerial(path_.c_str());
    // stdin is open in the test process, so a new descriptor must be above 0; descriptor 0 is
    // tested on its own below.
    ASSERT_GT(fd, 0);
    termios t;
    ASSERT_EQ(0, tcgetattr(fd, &t));
    // A raw line at 115200: no canonical mode or echo, no output processing, and VMIN 0, so a read
    // does not wait for a minimum byte count.
    EXPECT_EQ(B115200, cfgetospeed(&t));
    EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO));
    EXPECT_EQ(0u, t.c_oflag & OPOST);
    EXPECT_EQ(0, t.c_cc[VMIN]);
    close(fd);
    // A path that cannot be opened gives open's -1.
    EXPECT_EQ(-1, meter_OpenSerial("/nonexistent/ttyS1"));
}

TEST_F(MeterSerialPty, LineOnDescriptorZeroIsConfiguredToo)
{
    // A daemon started with stdin closed opens the line as descriptor 0.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // In the child, closing 0 makes it the lowest free descriptor, so the open lands there and
    // must still be configured.
    if (child == 0) {
        close(0);
        int fd = meter_OpenSerial(path_.c_str());
        termios t;
        bool raw = fd == 0 && tcgetattr(fd, &t) == 0 && cfgetospeed(&t) == B115200 && (t.c_lflag & ICANON) == 0;
        // _exit ends the forked copy without running the test framework's exit handling.
        _exit(raw ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "descriptor 0 left unconfigured";
}

TEST_F(MeterSerialPty, BusyLineKeepsTheTailOfAFrame)
{
    int fd = meter_OpenSerial(path_.c_str());
    ASSERT_GT(fd, 0);
    // A non-blocking line that fills up: write() takes part of the frame
    // and then refuses with EAGAIN until the other end reads.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    termios raw;
    // The master is made raw too, so the bytes the reader sees are exactly the bytes written.
    ASSERT_EQ(0, tcgetattr(master_, &raw));
    cfmakeraw(&raw);
    ASSERT_EQ(0, tcsetattr(master_, TCSANOW, &raw));
    // 256 KiB, enough to fill the line, with a pattern that runs through every byte value.
    Bytes frame(256 * 1024);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = (uint8_t)(i * 7);
    Bytes got;
    // The reader drains the master until it has every byte or nothing arrives for two seconds; the
    // test reads got only after join.
    std::thread reader([&] {
        uint8_t buffer[4096];
        while (got.size() < frame.size()) {
            pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0)
                break;
            ssize_t n = read(master_, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
    });
    // 0 means the whole frame went out within 5000 ms, with the write resuming after each EAGAIN.
    EXPECT_EQ(0, util_WriteAll(fd, frame.data(), frame.size(), 5000));
    reader.join();
    EXPECT_EQ(frame, got);
    close(fd);
}

TEST_F(MeterSerialPty, LineNobodyReadsGivesUpAfterTheTimeout)
{
    int fd = meter_OpenSerial(path_.c_str());
    ASSERT_GT(fd, 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    Bytes frame(1024 * 1024, 1);
    // 1 MiB with nothing reading the master: the write must give up with -1 once 100 ms have
    // passed.
    EXPECT_EQ(-1, util_WriteAll(fd, frame.data(), frame.size(), 100));
    close(fd);
}

} // namespace
