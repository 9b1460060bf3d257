// The dispatcher on the device's own line: ssapi_Init opens "/dev/ttyS1"
// inside the simulated device, where the main processor's end is the serial
// peer's pty. The checks run in the device's child process, which reports
// each failure on stderr and exits non-zero.

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "../line_fill.h"
#include "device_sim.h"
#include "ssapi.h"
#include "sslink.h"
#include "test_support.h"

// Each build's case carries a name of its own, so that ctest tells the two
// runs apart.
#if BRIDGE_SWITCHLESS
#define SsapiLine TarvosLiteLine
#else
#define SsapiLine TarvosLine
#endif

namespace {

using vexa::test::Bytes;
using vexa::test::SerialPeer;

int failures = 0;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        failures++;
    }
}

Bytes withChecksum(Bytes f)
{
    f.back() = sslink_Checksum(0x55, f.data(), (uint8_t)(f.size() - 1));
    return f;
}

// Request 0x01 is answered 0x81 with the request's byte [2] as its data.
void echo_handler(const uint8_t *frame, size_t length)
{
    if (length < 4)
        return;
    uint8_t reply[6] = {0x81, 6, 1, 0, frame[2], 0};
    ssapi_Send(reply, sizeof(reply));
}

// Runs the receive pump until the peer has a frame from the bridge.
std::optional<Bytes> answer(SerialPeer &peer)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p = {ssapi_GetFileDesc(), POLLIN, 0};
        poll(&p, 1, 5);
        sslink_Receive();
        if (auto frame = peer.readFrame(std::chrono::milliseconds(0)))
            return frame;
    }
    return std::nullopt;
}

int onTheLine(SerialPeer &peer)
{
    ssapi_ProcTable table = {};
    table.handlers[0] = echo_handler;
    check(ssapi_Init("/dev/ttyS1", &table) == 0, "ssapi_Init opens /dev/ttyS1");
    check(ssapi_GetFileDesc() >= 0, "the UART descriptor");

    // A handler's reply, with 0xC0 in its data both ways.
    peer.sendFrame(withChecksum({0x01, 4, 0xC0, 0}));
    auto reply = answer(peer);
    check(reply && *reply == withChecksum({0x81, 6, 1, 0, 0xC0, 0}), "0x01 answered by its handler");

    // Noise between frames is dropped; a request without a handler is refused.
    peer.sendRaw({0x10, 0x33});
    peer.sendFrame(withChecksum({0x10, 4, 0xDB, 0}));
    reply = answer(peer);
    check(reply && *reply == Bytes({0x90, 5, 2, 1, 0x13}), "0x10 refused with 0x90 2/1");

    // A reply sent while the line is full waits for it and goes out whole
    // once the peer reads: after the filler, exactly the frame's bytes.
    int fd = ssapi_GetFileDesc();
    size_t filler = bridge_test::fillLine(fd, peer.masterFd());
    check(filler > 0, "the line fills up");
    Bytes frame(147);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = (uint8_t)(i % 3 == 0 ? 0xC0 : i % 3 == 1 ? 0xDB : i);
    frame[1] = (uint8_t)frame.size();
    Bytes raw;
    std::atomic<bool> sending{false};
    std::thread drain([&] {
        while (!sending)
            std::this_thread::yield();
        // The writer is waiting on the full line by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        uint8_t buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p = {peer.masterFd(), POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                break;
            ssize_t n = read(peer.masterFd(), buffer, sizeof(buffer));
            if (n <= 0)
                break;
            raw.insert(raw.end(), buffer, buffer + n);
        }
    });
    sending = true;
    auto start = std::chrono::steady_clock::now();
    int sent = ssapi_Send(frame.data(), frame.size());
    auto waited = std::chrono::steady_clock::now() - start;
    drain.join();
    check(sent == 0, "the frame went out on a busy line");
    check(waited >= std::chrono::milliseconds(90), "the frame had to wait for the peer");
    const Bytes expected = vexa::test::slipEncode(frame);  // the checksum is in frame now
    check(raw.size() == filler + expected.size(), "no byte lost or repeated");
    check(raw.size() >= expected.size() && Bytes(raw.end() - (long)expected.size(), raw.end()) == expected,
          "the frame arrives uncorrupted");
    ssapi_Close();
    check(ssapi_GetFileDesc() == -1, "closed");
    return failures;
}

TEST(SsapiLine, RequestsOnTheDeviceLineAreAnsweredWhole)
{
    if (!vexa::test::canUseNamespaces())
        GTEST_SKIP() << "needs root for the device's namespaces";
    EXPECT_EQ(0, vexa::test::runInDevice(true, "", [](SerialPeer *peer) { return onTheLine(*peer); }));
}

} // namespace
