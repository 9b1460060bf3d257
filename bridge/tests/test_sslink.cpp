#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "sslink.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the link hands out, recorded by the callbacks of the configuration.
std::vector<Bytes> delivered;
std::vector<Bytes> written;
std::deque<int> line;  // a byte, or -1 for a read error
int write_result = 0;
std::string opened_path;

void deliver(const uint8_t *frame, size_t length)
{
    delivered.emplace_back(frame, frame + length);
}

int write_frame(const uint8_t *bytes, size_t count)
{
    written.emplace_back(bytes, bytes + count);
    return write_result;
}

// Hands out the queued bytes; 0 once the queue is empty, -1 where a read
// error was queued.
int read_byte(uint8_t *byte)
{
    if (line.empty())
        return 0;
    int next = line.front();
    line.pop_front();
    if (next < 0)
        return -1;
    *byte = (uint8_t)next;
    return 1;
}

int open_fails(const char *path)
{
    opened_path = path;
    return -1;
}

// Frames of length bytes whose checksum holds: id, length, filler, checksum.
Bytes frame(uint8_t id, size_t length, uint8_t filler = 0x11)
{
    Bytes f(length, filler);
    f[0] = id;
    if (length > 1)
        f[1] = (uint8_t)length;
    f[length - 1] = sslink_Checksum(SSLINK_CHECKSUM_SEED, f.data(), (uint8_t)(length - 1));
    return f;
}

Bytes slip(const Bytes &f)
{
    Bytes out{0xC0};
    for (uint8_t b : f) {
        if (b == 0xC0)
            out.insert(out.end(), {0xDB, 0xDC});
        else if (b == 0xDB)
            out.insert(out.end(), {0xDB, 0xDD});
        else
            out.push_back(b);
    }
    out.push_back(0xC0);
    return out;
}

// A frame on the line without its opening END: the previous frame's closing
// END opens it.
Bytes slipAfterEnd(const Bytes &f)
{
    Bytes raw = slip(f);
    return Bytes(raw.begin() + 1, raw.end());
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class SslinkTest : public ::testing::Test {
protected:
    static const int k_capacity = 150;

    void SetUp() override { init(k_capacity); }

    void init(int capacity)
    {
        delivered.clear();
        written.clear();
        line.clear();
        write_result = 0;
        buffer_.assign((size_t)capacity + 8, 0xEE);
        sslink_Config config = {"/dev/ttyS1", nullptr, read_byte, write_frame, deliver, buffer_.data(), capacity};
        ASSERT_EQ(0, sslink_Init(&config));
    }

    void decode(const Bytes &raw)
    {
        for (uint8_t b : raw)
            sslink_DecodeByte(b);
    }

    Bytes buffer_;
};

TEST(SslinkChecksum, SeedIsAddedAndTheSumNegated)
{
    // No bytes: the checksum of the seed alone.
    EXPECT_EQ(0xAB, sslink_Checksum(0x55, nullptr, 0));
    const uint8_t bytes[] = {0x10, 0x04, 0x01};
    // 0x55 + 0x15 = 0x6A, negated 0x96.
    EXPECT_EQ(0x96, sslink_Checksum(0x55, bytes, 3));
    // Sums wrap at 256.
    const uint8_t big[] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ((uint8_t)(0u - (0x55u + 3u * 0xFFu)), sslink_Checksum(0x55, big, 3));
}

struct DecodeCase {
    const char *name;
    Bytes raw;
    std::vector<Bytes> expected;
};

TEST_F(SslinkTest, DecoderCaseTable)
{
    const Bytes f1 = frame(0x01, 4);
    const Bytes f2 = frame(0x02, 6, 0x22);
    // 0xC0 and 0xDB inside a frame, escaped on the line.
    const Bytes escaped = {0x05, 0x07, 0xC0, 0xDB, 0xC0, 0xDB, 0x00};
    Bytes escaped_frame = escaped;
    escaped_frame.back() = sslink_Checksum(0x55, escaped.data(), 6);
    Bytes bad_checksum = f1;
    bad_checksum.back() ^= 1;
    Bytes wrong_length = {0x03, 0x09, 0x00, 0x00};
    wrong_length.back() = sslink_Checksum(0x55, wrong_length.data(), 3);
    const DecodeCase cases[] = {
        {"one byte 0xAB is a frame", {0xC0, 0xAB, 0xC0}, {{0xAB}}},
        {"one other byte is not", {0xC0, 0xAC, 0xC0}, {}},
        {"END END delivers nothing", {0xC0, 0xC0}, {}},
        {"one frame", slip(f1), {f1}},
        {"two frames share an END", cat({slip(f1), slipAfterEnd(f2)}), {f1, f2}},
        {"bytes before the first END are ignored", cat({{0x01, 0x02}, f2, slip(f1)}), {f1}},
        {"a whole frame before the first END is ignored too", cat({f2, {0xC0}, f1, {0xC0}}), {f1}},
        {"escapes are undone", slip(escaped_frame), {escaped_frame}},
        {"bad checksum dropped, the next frame is not", cat({slip(bad_checksum), slip(f2)}), {f2}},
        // After a bad escape everything up to the next END is ignored: f2's
        // bytes and the END that closes them open nothing, the one after does.
        {"bad escape drops the frame until a new END",
         cat({{0xC0, 0x01, 0xDB, 0x42}, f2, {0xC0}, f1, {0xC0}}),
         {f1}},
        {"ESC before END is a bad escape that takes the END with it", cat({{0xC0, 0x01, 0xDB, 0xC0}, f1, {0xC0}}), {}},
        // The length byte says 9; the frame is delivered as received.
        {"length byte disagreeing with the frame", slip(wrong_length), {wrong_length}},
    };
    for (const DecodeCase &c : cases) {
        init(k_capacity);
        decode(c.raw);
        EXPECT_EQ(c.expected, delivered) << c.name;
    }
}

TEST_F(SslinkTest, FramesReachingTheCapacityAreDropped)
{
    const int capacity = 20;
    struct CapacityCase {
        const char *name;
        Bytes raw;
        std::vector<size_t> lengths;
    };
    Bytes escaped_last = frame(0x01, 19);
    // The 19th byte arrives as an escape pair: it still fits.
    escaped_last[17] = 0xC0;
    escaped_last[18] = sslink_Checksum(0x55, escaped_last.data(), 18);
    const CapacityCase cases[] = {
        {"one below the capacity is accepted", slip(frame(0x01, 19)), {19}},
        {"at the capacity it is dropped although END follows", slip(frame(0x01, 20)), {}},
        {"an escape as the last byte that fits", slip(escaped_last), {19}},
        {"far longer: nothing stored past the buffer", slip(frame(0x01, 60)), {}},
        // The END that closes the overlong frame opens the next one.
        {"the frame after an overlong one is delivered",
         cat({slip(frame(0x01, 25)), slipAfterEnd(frame(0x02, 5))}),
         {5}},
    };
    for (const CapacityCase &c : cases) {
        init(capacity);
        decode(c.raw);
        std::vector<size_t> lengths;
        for (const Bytes &f : delivered)
            lengths.push_back(f.size());
        EXPECT_EQ(c.lengths, lengths) << c.name;
        for (size_t i = (size_t)capacity; i < buffer_.size(); i++)
            ASSERT_EQ(0xEE, buffer_[i]) << c.name << ": byte " << i << " written past the capacity";
    }
}

TEST_F(SslinkTest, FramesSplitAcrossReadsAtEveryPoint)
{
    Bytes escaped = {0x09, 0x06, 0xC0, 0xDB, 0x00, 0x00};
    escaped.back() = sslink_Checksum(0x55, escaped.data(), 5);
    const Bytes stream = cat({slip(frame(0x01, 5)), slip(escaped), slip(frame(0x03, 8))});
    const std::vector<Bytes> expected = {frame(0x01, 5), escaped, frame(0x03, 8)};
    for (size_t split = 0; split <= stream.size(); split++) {
        init(k_capacity);
        line.assign(stream.begin(), stream.begin() + (long)split);
        sslink_Receive();
        EXPECT_TRUE(line.empty()) << "one pump drains the line";
        line.assign(stream.begin() + (long)split, stream.end());
        sslink_Receive();
        EXPECT_EQ(expected, delivered) << "split at " << split;
    }
}

TEST_F(SslinkTest, ReadErrorEndsThePumpAndKeepsTheDecoderState)
{
    const Bytes f = frame(0x04, 7);
    const Bytes raw = slip(f);
    line.assign(raw.begin(), raw.begin() + 4);
    line.push_back(-1);
    line.insert(line.end(), raw.begin() + 4, raw.end());
    sslink_Receive();
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(raw.size() - 4, line.size()) << "the pump stops at the error";
    sslink_Receive();
    EXPECT_EQ(std::vector<Bytes>{f}, delivered);
}

TEST_F(SslinkTest, InitOpensTheLineAndRestartsTheDecoder)
{
    // Half a frame, then Init: its tail must not complete it.
    const Bytes raw = slip(frame(0x01, 6));
    decode(Bytes(raw.begin(), raw.begin() + 3));
    std::vector<uint8_t> buffer(150);
    sslink_Config config = {"/dev/ttyX", open_fails, read_byte, write_frame, deliver, buffer.data(), 150};
    EXPECT_EQ(-1, sslink_Init(&config)) << "open's result";
    EXPECT_EQ("/dev/ttyX", opened_path);
    decode(Bytes(raw.begin() + 3, raw.end()));
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(-1, sslink_Init(nullptr));
}

struct EncodeCase {
    const char *name;
    Bytes frame;  // the last byte is left for the checksum
    Bytes expected;
};

TEST_F(SslinkTest, EncoderCaseTable)
{
    const EncodeCase cases[] = {
        {"checksum only", {0x00}, {0xC0, 0xAB, 0xC0}},
        // 0x55 + 0x10 + 0x04 + 0x01 = 0x6A: checksum 0x96.
        {"plain bytes", {0x10, 0x04, 0x01, 0x00}, {0xC0, 0x10, 0x04, 0x01, 0x96, 0xC0}},
        {"END and ESC in the payload",
         {0x01, 0x05, 0xC0, 0xDB, 0x00},
         {0xC0, 0x01, 0x05, 0xDB, 0xDC, 0xDB, 0xDD, (uint8_t)(0u - (0x55u + 0x01 + 0x05 + 0xC0 + 0xDB)), 0xC0}},
        // 0x55 + 0x80 + 0x03 + 0x68 = 0x140: checksum 0xC0.
        {"checksum 0xC0 is escaped", {0x80, 0x03, 0x68, 0x00}, {0xC0, 0x80, 0x03, 0x68, 0xDB, 0xDC, 0xC0}},
        // 0x55 + 0x80 + 0x03 + 0x4D = 0x125: checksum 0xDB.
        {"checksum 0xDB is escaped", {0x80, 0x03, 0x4D, 0x00}, {0xC0, 0x80, 0x03, 0x4D, 0xDB, 0xDD, 0xC0}},
    };
    for (const EncodeCase &c : cases) {
        init(k_capacity);
        Bytes f = c.frame;
        EXPECT_EQ(0, sslink_Send(f.data(), (uint8_t)f.size())) << c.name;
        ASSERT_EQ(1u, written.size()) << c.name << ": one write for the whole frame";
        EXPECT_EQ(c.expected, written[0]) << c.name;
        // The receiver restores what was sent, checksum included.
        decode(written[0]);
        EXPECT_EQ(std::vector<Bytes>{f}, delivered) << c.name;
    }
}

TEST_F(SslinkTest, LongestFrameRoundTrips)
{
    // Every byte escaped: the encoded frame is twice as long plus two ENDs.
    Bytes f(255, 0xDB);
    init(256);
    EXPECT_EQ(0, sslink_Send(f.data(), 255));
    ASSERT_EQ(1u, written.size());
    EXPECT_GE(written[0].size(), 2u + 2u * 254u);
    decode(written[0]);
    EXPECT_EQ(std::vector<Bytes>{f}, delivered);
}

TEST_F(SslinkTest, SendReportsWhatCouldNotGoOut)
{
    uint8_t f[4] = {0x81, 4, 1, 0};
    write_result = -1;
    EXPECT_EQ(-1, sslink_Send(f, sizeof(f))) << "a failed write";
    write_result = 0;
    EXPECT_EQ(-1, sslink_Send(f, 0)) << "no byte for the checksum";
    written.clear();
    sslink_Config config = {nullptr, nullptr, nullptr, nullptr, deliver, buffer_.data(), 150};
    ASSERT_EQ(0, sslink_Init(&config));
    EXPECT_EQ(-1, sslink_Send(f, sizeof(f))) << "no write callback";
    sslink_Receive();  // no read callback: nothing to do
    EXPECT_TRUE(written.empty());
}

} // namespace
