/*
 * Checks each sshndlr sender byte for byte on the serial line. sslink is set up with only a write
 * callback, so each sender's single write is captured, its SLIP encoding undone, and the result
 * compared with the frame bridgeFrame builds for the given length. Before every sender, the shared
 * reply buffer is filled with 0xEE so that bytes a builder leaves unset would show. The buffer's
 * zeroing and size limit are checked on their own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bridge_expected.h"
#include "sshndlr_send.h"
#include "sslink.h"

namespace {

using bridge_test::Bytes;
using bridge_test::unslip;
using vexa::test::bridgeFrame;

// Every write the link makes, in order and still SLIP-encoded; cleared in SetUp and before each
// send.
std::vector<Bytes> written;

// sslink's write callback: it records the encoded bytes and returns 0, so every send counts as
// written.
int write_frame(const uint8_t *bytes, size_t count)
{
    written.emplace_back(bytes, bytes + count);
    return 0;
}

class SshndlrSendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        written.clear();
        // With only the write callback set, nothing is opened, read or delivered, and sending is
        // all these tests reach.
        sslink_Config config = {nullptr, nullptr, nullptr, write_frame, nullptr, nullptr, 0};
        ASSERT_EQ(0, sslink_Init(&config));
    }

    // The one frame sent by send.
    Bytes sent(const std::function<void()> &send)
    {
        written.clear();
        send();
        EXPECT_EQ(1u, written.size());
        // An empty result when nothing was written makes the comparison fail instead of indexing
        // an empty vector.
        return written.empty() ? Bytes() : unslip(written[0]);
    }

    // Leaves every byte of the shared buffer non-zero, as a long reply built
    // before would.
    static void dirtyReplyBuffer()
    {
        // Requesting the full size hands out the whole buffer, so every byte gets dirtied.
        uint8_t *buffer = sshndlr_ReplyBuffer(SSHNDLR_REPLY_BUFFER_SIZE);
        ASSERT_NE(nullptr, buffer);
        memset(buffer, 0xEE, SSHNDLR_REPLY_BUFFER_SIZE);
    }
};

struct SenderCase {
    const char *name;
    std::function<void()> send;
    Bytes expected;
};

TEST_F(SshndlrSendTest, ExactBytesOfEverySender)
{
    // 0xC0 and 0xDB are the SLIP END and ESC bytes: they go out escaped and unslip must restore
    // them.
    const uint8_t levels[16] = {0x00, 0x10, 0xC0, 0xDB, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    uint8_t gpio_name[32];
    // 32 letters, a to z then a to f, with no terminator, so the whole field is name.
    for (size_t i = 0; i < sizeof(gpio_name); i++)
        gpio_name[i] = (uint8_t)('a' + i % 26);
    Bytes gpio = {0x9D, 43, 1};
    gpio.insert(gpio.end(), gpio_name, gpio_name + 32);
    // The low byte of each number argument, 0x121 giving 0x21 up to 0xFFFFFF26 giving 0x26, then a
    // closing 0.
    gpio.insert(gpio.end(), {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x00});
    Bytes device_entry = {0x8F, 40, 1, 0, 3, 7, 'S', 'p', 'e', 'a', 'k', 'e', 'r', '-', '1'};
    device_entry.resize(38, 0);
    device_entry.push_back(16);
    Bytes long_name_entry = {0x8F, 40, 1, 0, 0, 1};
    // Of a 40-character name, 31 'N's are kept, then zeros up to the trailing 2.
    long_name_entry.resize(6 + 31, 'N');
    long_name_entry.resize(38, 0);
    long_name_entry.push_back(2);
    Bytes four_levels = {0xC0, 20, 4, 0x00, 0x10, 0xC0, 0xDB};
    four_levels.resize(19, 0xFE);
    Bytes no_levels = {0xC0, 20, 0};
    no_levels.resize(19, 0xFE);
    Bytes all_levels = {0xC0, 20, 16};
    all_levels.insert(all_levels.end(), levels, levels + 16);
    Bytes over_sixteen = all_levels;
    // The count byte keeps 200 while only sixteen levels follow.
    over_sixteen[2] = 200;
    Bytes gpio_no_name = {0x9D, 43, 1};
    gpio_no_name.resize(35, 0);
    gpio_no_name.insert(gpio_no_name.end(), {1, 2, 3, 4, 5, 6, 0});
    // 0x0105 keeps its low byte 5: five levels, the fifth a 9, then 0xFE padding.
    Bytes cut_count = {0xC0, 20, 0x05, 0x00, 0x10, 0xC0, 0xDB, 9};
    cut_count.resize(19, 0xFE);
    const SenderCase cases[] = {
        {"0x8A with a value", [] { sshndlr_SendReply8A(7); }, bridgeFrame({0x8A, 6, 1, 0, 7}, 6)},
        {"0x8A without a value", [] { sshndlr_SendReply8A(0); }, bridgeFrame({0x8A, 6, 2, 4, 0}, 6)},
        {"0xC0 count 4: four levels and twelve 0xFE", [&] { sshndlr_SendMeterLevels(4, levels); },
         bridgeFrame(four_levels, 20)},
        {"0xC0 count 0", [&] { sshndlr_SendMeterLevels(0, levels); }, bridgeFrame(no_levels, 20)},
        {"0xC0 count 16", [&] { sshndlr_SendMeterLevels(16, levels); }, bridgeFrame(all_levels, 20)},
        {"0xC0 above 16 stops at the frame's end", [&] { sshndlr_SendMeterLevels(200, levels); },
         bridgeFrame(over_sixteen, 20)},
        {"0xC0 count's low byte", [&] { sshndlr_SendMeterLevels(0x0105, levels); }, bridgeFrame(cut_count, 20)},
        {"0x8F", [] { sshndlr_SendDeviceListEntry(3, 7, 16, "Speaker-1"); }, bridgeFrame(device_entry, 40)},
        {"0x8F name cut at 31 characters",
         [] { sshndlr_SendDeviceListEntry(0, 1, 2, std::string(40, 'N').c_str()); },
         bridgeFrame(long_name_entry, 40)},
        {"0x9D low bytes", [&] {
             sshndlr_SendGpioStatus(gpio_name, 0x121, 0x222, 0x323, 0x424, 0x525, 0xFFFFFF26);
         },
         bridgeFrame(gpio, 43)},
        {"0x9D without a name", [] { sshndlr_SendGpioStatus(nullptr, 1, 2, 3, 4, 5, 6); },
         bridgeFrame(gpio_no_name, 43)},
        {"0xD0 ports 0 and 1 up", [] { sshndlr_SendPortLinkState(0, 1); }, bridgeFrame({0xD0, 5, 0, 1}, 5)},
        {"0xD0 port 3 down", [] { sshndlr_SendPortLinkState(1, 0); }, bridgeFrame({0xD0, 5, 1, 0}, 5)},
    };
    // Each frame is built after a reply that filled the whole shared buffer:
    // none of its bytes may show in a frame whose builder leaves them unset
    // (the padding of a short name, a missing name).
    for (const SenderCase &c : cases) {
        dirtyReplyBuffer();
        EXPECT_EQ(c.expected, sent(c.send)) << c.name;
    }
}

TEST_F(SshndlrSendTest, ReplyBufferIsClearedOverTheFrameAndBounded)
{
    dirtyReplyBuffer();
    // After dirtying, a 10-byte request comes back with those 10 bytes zeroed.
    uint8_t *buffer = sshndlr_ReplyBuffer(10);
    ASSERT_NE(nullptr, buffer);
    EXPECT_EQ(Bytes(10, 0), Bytes(buffer, buffer + 10));
    EXPECT_NE(nullptr, sshndlr_ReplyBuffer(SSHNDLR_REPLY_BUFFER_SIZE));
    // One byte past the buffer size is refused with null.
    EXPECT_EQ(nullptr, sshndlr_ReplyBuffer(SSHNDLR_REPLY_BUFFER_SIZE + 1));
}

} // namespace
