// The main processor's end of a device's serial line: the master side of a
// pseudo-terminal whose slave the program opens as "/dev/ttyS1". Frames go
// both ways in SLIP (RFC 1055); this side has its own small codec, so that a
// fault in a program's framing is not mirrored here.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vexa::test {

using Bytes = std::vector<uint8_t>;

// END, the escaped bytes, END.
Bytes slipEncode(const Bytes &frame);

class SerialPeer {
public:
    // Opens a pty in raw mode; throws std::runtime_error when none can be had.
    SerialPeer();
    ~SerialPeer();
    SerialPeer(const SerialPeer &) = delete;
    SerialPeer &operator=(const SerialPeer &) = delete;

    // The slave's path (/dev/pts/N), to be bound over the program's line.
    const std::string &slavePath() const { return slavePath_; }
    int masterFd() const { return master_; }

    // Writes bytes as they are (a frame already encoded, or noise).
    bool sendRaw(const Bytes &bytes);
    // SLIP-encodes a frame and writes it.
    bool sendFrame(const Bytes &frame) { return sendRaw(slipEncode(frame)); }
    // The next whole frame from the program (empty frames between ENDs are
    // skipped), or nullopt when none is complete within the timeout.
    std::optional<Bytes> readFrame(std::chrono::milliseconds timeout);
    // Closes the main processor's end, as a line that hangs up.
    void hangUp();
    // Raw bytes read so far that do not yet end a frame.
    size_t pendingBytes() const { return partial_.size(); }

private:
    void feed(const uint8_t *bytes, size_t length);

    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    Bytes partial_;
    bool escaped_ = false;
    std::deque<Bytes> frames_;
};

} // namespace vexa::test
