/*
 * Implements the main processor's side of the serial line. The constructor opens a pty pair and
 * puts it in raw mode. Frames go out SLIP-encoded through sendRaw. readFrame polls the master,
 * runs what it reads through a small decoder into a queue of whole frames, and hands them out one
 * at a time. The decoder state in partial_ and escaped_ carries over between reads, so a frame
 * split across several reads is joined. hangUp closes both ends so that the program sees the line
 * go.
 */
#include "serial_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vexa::test {

namespace {

// SLIP's frame delimiter (END) and escape byte (ESC), then the two bytes that follow ESC to stand
// for a literal END or ESC.
constexpr uint8_t k_end = 0xC0;
constexpr uint8_t k_esc = 0xDB;
constexpr uint8_t k_esc_end = 0xDC;
constexpr uint8_t k_esc_esc = 0xDD;

} // namespace

// An END opens and closes every frame, and bytes equal to END or ESC become two-byte escapes; e.g.
// {0x01, 0xC0} becomes C0 01 DB DC C0.
Bytes slipEncode(const Bytes &frame)
{
    Bytes out{k_end};
    for (uint8_t byte : frame) {
        if (byte == k_end) {
            out.insert(out.end(), {k_esc, k_esc_end});
        } else if (byte == k_esc) {
            out.insert(out.end(), {k_esc, k_esc_esc});
        } else {
            out.push_back(byte);
        }
    }
    out.push_back(k_end);
    return out;
}

SerialPeer::SerialPeer()
{
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        throw std::runtime_error("serial peer: openpty failed");
    }
    slavePath_ = name;
    // Programs started from this process must not hold the line open
    // behind the peer's back.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    termios raw;
    // Raw mode lets frame bytes pass both ways without translation or echo; if tcgetattr fails,
    // the terminal keeps its settings.
    if (tcgetattr(master_, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(master_, TCSANOW, &raw);
    }
}

SerialPeer::~SerialPeer()
{
    if (master_ >= 0) {
        close(master_);
    }
    if (slave_ >= 0) {
        close(slave_);
    }
}

// Both descriptors are set to -1 so the destructor does not close them again; after this, sendRaw
// fails and readFrame only times out.
void SerialPeer::hangUp()
{
    if (master_ >= 0) {
        close(master_);
    }
    if (slave_ >= 0) {
        close(slave_);
    }
    master_ = -1;
    slave_ = -1;
}

// Short writes are continued and writes interrupted by a signal are retried; a zero or failed
// write returns false, possibly after part of the bytes went out.
bool SerialPeer::sendRaw(const Bytes &bytes)
{
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = write(master_, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

void SerialPeer::feed(const uint8_t *bytes, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        uint8_t byte = bytes[i];
        // After ESC, a byte other than ESC_END or ESC_ESC is kept as it stands.
        if (escaped_) {
            escaped_ = false;
            partial_.push_back(byte == k_esc_end ? k_end : byte == k_esc_esc ? k_esc : byte);
        } else if (byte == k_esc) {
            escaped_ = true;
        } else if (byte == k_end) {
            // Back-to-back ENDs, such as one frame's closing END followed by the next frame's
            // opening END, would give empty frames; those are dropped.
            if (!partial_.empty()) {
                frames_.push_back(partial_);
            }
            partial_.clear();
        } else {
            partial_.push_back(byte);
        }
    }
}

std::optional<Bytes> SerialPeer::readFrame(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A frame already queued by an earlier read is returned without touching the line, since one
    // read can complete several frames.
    while (frames_.empty()) {
        // The time left is recomputed on each pass, so interrupted polls and failed reads never
        // stretch the wait past the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) {
            left = std::chrono::milliseconds(0);
        }
        // A zero timeout still takes what is already on the line.
        pollfd p = {master_, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        uint8_t buffer[4096];
        ssize_t n = read(master_, buffer, sizeof(buffer));
        if (n <= 0) {
            // The slave is closed (EIO) until the program opens it.
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            // A short sleep keeps the loop from spinning while reads keep failing before the
            // deadline.
            usleep(1000);
            continue;
        }
        feed(buffer, static_cast<size_t>(n));
    }
    Bytes frame = frames_.front();
    frames_.pop_front();
    return frame;
}

} // namespace vexa::test
