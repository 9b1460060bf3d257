/*
 * Tests the SLIP framing used on the serial line. meter_SlipEncode wraps a frame between END bytes
 * (0xC0) and escapes END and ESC (0xDB) within a fixed capacity, and meter_SlipDecode undoes it
 * into a bounded buffer. meter_SerialRing gathers bytes from successive reads and hands each
 * complete frame to a callback. The encode and decode cases write into buffers with guard bytes
 * past the capacity, so any overrun shows. The ring tests check that frames survive any split
 * between reads and that an overlong frame is dropped without spoiling the next one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meter_serial.h"
#include "meter_slip.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One encode case: source bytes, the output capacity given to the encoder, and the length and
// bytes it must produce.
struct EncodeCase {
    const char *name;
    Bytes source;
    size_t capacity;
    int expected_length;  // -1: refused
    Bytes expected;
};

TEST(MeterSlipEncode, CaseTable)
{
    // END becomes ESC 0xDC and ESC becomes ESC 0xDD. Worked from the table: {1,2,3} encodes to
    // five bytes but capacity 5 is refused, while {1,0xC0} also encodes to five and fits capacity
    // 5, so acceptance depends on where each byte falls, not on the total.
    const EncodeCase cases[] = {
        {"plain bytes", {'U', 1, 2}, 600, 5, {0xC0, 'U', 1, 2, 0xC0}},
        {"END and ESC are escaped", {0xC0, 0xDB, 0x00}, 600, 7, {0xC0, 0xDB, 0xDC, 0xDB, 0xDD, 0x00, 0xC0}},
        {"empty frame is two ENDs", {}, 600, 2, {0xC0, 0xC0}},
        // Room for an escaped pair is kept before each byte.
        {"fits with a spare byte", {1, 2, 3}, 6, 5, {0xC0, 1, 2, 3, 0xC0}},
        {"no spare byte: refused", {1, 2, 3}, 5, -1, {}},
        {"escape fills the capacity", {1, 0xC0}, 5, 5, {0xC0, 1, 0xDB, 0xDC, 0xC0}},
        {"escape does not fit", {1, 0xC0}, 4, -1, {}},
        {"capacity below two ENDs", {}, 1, -1, {}},
        {"zero capacity writes nothing", {}, 0, -1, {}},
    };
    for (const EncodeCase &c : cases) {
        // Guard bytes after the capacity show any write past it.
        Bytes out(c.capacity + 4, 0xEE);
        // Returns the encoded length, or -1 when it does not fit; the guard check below holds for
        // refused cases too.
        int n = meter_SlipEncode(c.source.data(), out.data(), c.source.size(), c.capacity);
        EXPECT_EQ(c.expected_length, n) << c.name;
        if (n > 0) {
            EXPECT_EQ(c.expected, Bytes(out.begin(), out.begin() + n)) << c.name;
        }
        for (size_t i = c.capacity; i < out.size(); i++)
            EXPECT_EQ(0xEE, out[i]) << c.name << ": byte " << i << " past the capacity";
    }
}

// One decode case: raw line bytes, the output capacity, and the bytes that must come out.
struct DecodeCase {
    const char *name;
    Bytes raw;
    size_t capacity;
    Bytes expected;
};

TEST(MeterSlipDecode, CaseTable)
{
    // Decoding yields one frame: leading ENDs are skipped, the frame ends at the first END after a
    // data byte or at the end of the raw bytes, a trailing lone ESC is dropped, an ESC before any
    // other byte yields that byte, and at most capacity bytes are stored.
    const DecodeCase cases[] = {
        {"one frame", {0xC0, 'I', 'A', 0xC0}, 512, {'I', 'A'}},
        {"leading ENDs skipped", {0xC0, 0xC0, 0xC0, 'U', 7, 0xC0}, 512, {'U', 7}},
        {"escapes undone", {0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, 512, {0xC0, 0xDB}},
        {"ESC before another byte gives that byte", {0xDB, 0x41, 0xC0}, 512, {0x41}},
        {"stops at the first END after a byte", {'a', 0xC0, 'b', 0xC0}, 512, {'a'}},
        {"no END: up to the raw length", {'a', 'b'}, 512, {'a', 'b'}},
        {"ESC as the last raw byte", {'a', 0xDB}, 512, {'a'}},
        {"capacity bounds what is stored", {'a', 'b', 'c', 'd', 0xC0}, 2, {'a', 'b'}},
        {"only ENDs", {0xC0, 0xC0}, 512, {}},
    };
    for (const DecodeCase &c : cases) {
        Bytes out(c.capacity + 4, 0xEE);
        // Returns the number of bytes stored; there is no failure value, so an empty result is 0.
        size_t n = meter_SlipDecode(c.raw.data(), c.raw.size(), out.data(), c.capacity);
        EXPECT_EQ(c.expected, Bytes(out.begin(), out.begin() + n)) << c.name;
        for (size_t i = c.capacity; i < out.size(); i++)
            EXPECT_EQ(0xEE, out[i]) << c.name;
    }
}

// All 256 byte values, END and ESC included, must survive encode then decode. 600 bytes hold the
// worst case of 256 escaped pairs plus two ENDs (514 bytes); 512 bytes hold the decoded frame.
TEST(MeterSlip, EveryByteValueRoundTrips)
{
    Bytes source;
    for (int i = 0; i < 256; i++)
        source.push_back((uint8_t)i);
    Bytes encoded(600);
    int n = meter_SlipEncode(source.data(), encoded.data(), source.size(), encoded.size());
    ASSERT_GT(n, 0);
    Bytes decoded(512);
    size_t m = meter_SlipDecode(encoded.data(), (size_t)n, decoded.data(), decoded.size());
    EXPECT_EQ(source, Bytes(decoded.begin(), decoded.begin() + m));
}

// Collects what the ring hands out.
struct Frames {
    std::vector<Bytes> frames;
    // Callback for the ring: context is the Frames instance, and the frame's bytes are copied out,
    // so each stored frame does not depend on the buffer handed to the feed.
    static void collect(const uint8_t *frame, size_t length, void *context)
    {
        static_cast<Frames *>(context)->frames.emplace_back(frame, frame + length);
    }
};

// Each test starts from a reset ring. feed passes the fixture's frame_ scratch buffer, as large as
// the ring, and collects every completed frame into got_.
class MeterSerialRing : public ::testing::Test {
protected:
    void SetUp() override { meter_SerialRingReset(&ring_); }
    void feed(const Bytes &bytes)
    {
        meter_SerialRingFeed(&ring_, bytes.data(), bytes.size(), frame_, sizeof(frame_), Frames::collect, &got_);
    }
    meter_SerialRing ring_;
    uint8_t frame_[METER_SERIAL_RING_SIZE];
    Frames got_;
};

TEST_F(MeterSerialRing, StreamSplitAcrossReads)
{
    // Two frames, an escaped END inside the first, and a doubled END between them.
    const Bytes stream = {0xC0, 'U', 0xDB, 0xDC, 2, 0xC0, 0xC0, 'I', 'x', 0xC0};
    // Every split point gives the same two frames.
    for (size_t split = 0; split <= stream.size(); split++) {
        // Reset for every split, because the ring keeps state between feeds. Split 0 and the last
        // split make one of the feeds empty, and split 3 cuts the escape pair between the two
        // reads.
        meter_SerialRingReset(&ring_);
        got_.frames.clear();
        feed(Bytes(stream.begin(), stream.begin() + split));
        feed(Bytes(stream.begin() + split, stream.end()));
        ASSERT_EQ(2u, got_.frames.size()) << "split at " << split;
        EXPECT_EQ((Bytes{'U', 0xC0, 2}), got_.frames[0]);
        EXPECT_EQ((Bytes{'I', 'x'}), got_.frames[1]);
    }
}

TEST_F(MeterSerialRing, LargestFrameFits)
{
    // RING_SIZE - 1 data bytes plus the END exactly fill the ring; the frame must arrive whole and
    // nothing may count as dropped.
    Bytes stream(METER_SERIAL_RING_SIZE - 1, 'a');
    stream.push_back(0xC0);
    feed(stream);
    ASSERT_EQ(1u, got_.frames.size());
    EXPECT_EQ(METER_SERIAL_RING_SIZE - 1, got_.frames[0].size());
    EXPECT_EQ(0u, ring_.dropped);
}

TEST_F(MeterSerialRing, StreamWithoutEndDoesNotWrapIntoAFrame)
{
    // 700 bytes without END, then the END and a good frame. The overlong
    // frame is dropped whole; its tail never reads as a frame of its own.
    Bytes stream(700, 'U');
    stream.push_back(0xC0);
    feed(stream);
    EXPECT_TRUE(got_.frames.empty());
    // dropped counts the overlong frames, one here.
    EXPECT_EQ(1u, ring_.dropped);
    feed({'I', 'o', 'k', 0xC0});
    ASSERT_EQ(1u, got_.frames.size());
    EXPECT_EQ((Bytes{'I', 'o', 'k'}), got_.frames[0]);
}

TEST_F(MeterSerialRing, FullRingEndedByEndIsDroppedCleanly)
{
    // RING_SIZE data bytes leave no room for the END, so that frame is lost; the good frame right
    // after it must still come through alone.
    Bytes stream(METER_SERIAL_RING_SIZE, 'a');
    stream.push_back(0xC0);
    stream.insert(stream.end(), {'U', 1, 0xC0});
    feed(stream);
    ASSERT_EQ(1u, got_.frames.size());
    EXPECT_EQ((Bytes{'U', 1}), got_.frames[0]);
}

} // namespace
