#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "meter.h"
#include "serial_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct CommandCase {
    const char *name;
    std::string command;  // the bytes after the kind 'I'
    bool resets;
};

const char k_reset[] = "FACTORY RESET";

// In this order every refused command follows a longer one that starts the
// same way, so a matcher that read past a command's length would find the
// rest of "FACTORY RESET" left over in a shared frame buffer.
const CommandCase k_command_cases[] = {
    {"the bare command", "FACTORY RESET", true},
    {"one byte short", "FACTORY RESE", false},
    {"ended by NUL", std::string("FACTORY RESET\0", 14), true},
    {"only the first eight characters", "FACTORY ", false},
    {"ended by CR LF", "FACTORY RESET\r\n", true},
    {"no command at all", "", false},
    {"followed by more text", "FACTORY RESET NOW", true},
    {"lower case", "factory reset", false},
    {"after a leading space", " FACTORY RESET", false},
};

TEST(MeterFactoryResetCommand, OnlyTheFirstThirteenBytesCount)
{
    for (const CommandCase &c : k_command_cases) {
        // Each command alone in a buffer of its own size: a read past it
        // shows under the address sanitizer.
        Bytes command(c.command.begin(), c.command.end());
        EXPECT_EQ(c.resets ? 1 : 0, meter_IsFactoryReset(command.data(), command.size())) << c.name;
    }
    EXPECT_EQ(0, meter_IsFactoryReset(nullptr, 0));
}

TEST(MeterFactoryResetCommand, BytesLeftFromAnEarlierFrameDoNotCompleteIt)
{
    // As in the listener: every frame from the line is decoded into one
    // buffer, and the command is the bytes after its kind.
    struct Seen {
        Bytes buffer;
        std::vector<int> resets;
    } seen;
    seen.buffer.assign(METER_SERIAL_RING_SIZE, 0);
    meter_SerialRing ring;
    meter_SerialRingReset(&ring);
    auto on_frame = [](const uint8_t *frame, size_t length, void *context) {
        Seen *s = static_cast<Seen *>(context);
        ASSERT_GT(length, 0u);
        ASSERT_EQ(METER_COMMAND_KIND, frame[0]);
        s->resets.push_back(meter_IsFactoryReset(frame + 1, length - 1));
    };
    for (const CommandCase &c : k_command_cases) {
        const std::string text = METER_COMMAND_KIND + c.command;
        Bytes frame(text.begin(), text.end());
        Bytes line = vexa::test::slipEncode(frame);
        meter_SerialRingFeed(&ring, line.data(), line.size(), seen.buffer.data(), seen.buffer.size(), on_frame,
                             &seen);
        ASSERT_EQ(1u, seen.resets.size()) << c.name;
        EXPECT_EQ(c.resets ? 1 : 0, seen.resets[0]) << c.name;
        seen.resets.clear();
        // The fixture does what it claims: past a command that is the start
        // of the reset, the buffer still holds the rest of it.
        if (std::string(k_reset).compare(0, c.command.size(), c.command) == 0) {
            EXPECT_EQ(0, memcmp(seen.buffer.data() + 1, k_reset, sizeof(k_reset) - 1)) << c.name;
        }
    }
}

} // namespace
