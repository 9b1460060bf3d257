// Built once per bridge build: BRIDGE_SWITCHLESS tells which one runs.
//
// The dispatch slots are process-wide and ssapi_Init never empties one, so
// the cases that need the reply slots empty and those that fill every slot
// run in that order inside one test; the other tests install request slots
// only.

#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "serial_peer.h"
#include "ssapi.h"
#include "sslink.h"
#include "test_support.h"

namespace {

using vexa::test::Bytes;
using vexa::test::CaptureFd;
using vexa::test::SerialPeer;

// Each build's cases carry a name of their own, so that ctest tells the two
// runs apart.
#if BRIDGE_SWITCHLESS
#define SsapiDispatch TarvosLiteDispatch
#else
#define SsapiDispatch TarvosDispatch
#endif

#if BRIDGE_SWITCHLESS
constexpr int k_slots = 55;
constexpr size_t k_largest_frame = 148;
#else
constexpr int k_slots = 62;
constexpr size_t k_largest_frame = 149;
#endif
static_assert(SSAPI_SLOT_COUNT == k_slots, "slot count of this build");

// Where each id is dispatched: {id, slot}. Ids not listed have no slot.
const std::pair<uint8_t, int> k_dispatched[] = {
    {0x01, 0},  {0x81, 1},  {0x02, 2},  {0x82, 3},  {0x03, 4},  {0x83, 5},  {0x04, 6},  {0x84, 7},
    {0x05, 8},  {0x85, 9},  {0x06, 10}, {0x86, 11}, {0x07, 12}, {0x87, 13}, {0x08, 14}, {0x88, 15},
    {0x09, 16}, {0x89, 17}, {0x0A, 18}, {0x8A, 19}, {0x1D, 20}, {0x9D, 21}, {0x0B, 22}, {0x8B, 23},
    {0x0C, 24}, {0x8C, 25}, {0x0D, 26}, {0x8D, 27}, {0x0E, 28}, {0x8E, 29}, {0x0F, 30}, {0x8F, 31},
    {0x11, 32}, {0x91, 33}, {0x12, 34}, {0x92, 35}, {0x13, 36}, {0x93, 37}, {0x14, 38}, {0x94, 39},
    {0x15, 40}, {0x95, 41}, {0x16, 42}, {0x96, 43}, {0x17, 44}, {0x97, 45}, {0x18, 46}, {0x98, 47},
    {0x19, 48}, {0x99, 49}, {0xC0, 50}, {0x1A, 51}, {0x9A, 52}, {0x1F, 53},
#if !BRIDGE_SWITCHLESS
    {0x9F, 54}, {0x1B, 55}, {0x9B, 56}, {0x1C, 57}, {0x9C, 58}, {0x1E, 59}, {0x9E, 60}, {0xD0, 61},
#endif
};

struct Call {
    int slot;
    Bytes frame;
};
std::vector<Call> calls;

template <int K>
void record(const uint8_t *frame, size_t length)
{
    calls.push_back({K, Bytes(frame, frame + length)});
}

template <int... K>
std::array<ssapi_Handler, sizeof...(K)> makeRecorders(std::integer_sequence<int, K...>)
{
    return {{&record<K>...}};
}

const std::array<ssapi_Handler, k_slots> k_recorders = makeRecorders(std::make_integer_sequence<int, k_slots>());

Bytes requestFrame(uint8_t id, size_t length = 4)
{
    Bytes f(length, 0x33);
    f[0] = id;
    f[1] = (uint8_t)length;
    f[length - 1] = sslink_Checksum(0x55, f.data(), (uint8_t)(length - 1));
    return f;
}

Bytes defaultReply(uint8_t id)
{
    Bytes r = {(uint8_t)((id & 0x7F) | 0x80), 5, 2, 1, 0};
    r[4] = sslink_Checksum(0x55, r.data(), 4);
    return r;
}

std::string defaultLine(uint8_t id)
{
    char line[64];
    std::snprintf(line, sizeof(line), "INFO: (default_msg_handler) Message ID=0x%02x\n", id);
    return line;
}

class SsapiDispatch : public ::testing::Test {
protected:
    struct Outcome {
        int slot = -1;  // the handler's slot; -1: none was called
        Bytes frame;    // what the handler got
        Bytes reply;    // what came back on the line
    };

    void SetUp() override { calls.clear(); }
    void TearDown() override { ssapi_Close(); }

    // Installs the recorder of each slot that keep() chooses.
    template <typename Keep>
    static ssapi_ProcTable table(Keep keep)
    {
        ssapi_ProcTable t = {};
        for (int k = 0; k < k_slots; k++)
            t.handlers[k] = keep(k) ? k_recorders[(size_t)k] : nullptr;
        return t;
    }

    // The frame goes over the line to the dispatcher; what became of it.
    Outcome exchange(const Bytes &frame)
    {
        calls.clear();
        Outcome o;
        if (!peer_.sendFrame(frame)) {
            ADD_FAILURE() << "cannot send to the line";
            return o;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p = {ssapi_GetFileDesc(), POLLIN, 0};
            poll(&p, 1, 5);
            sslink_Receive();
            if (!calls.empty()) {
                EXPECT_EQ(1u, calls.size());
                o.slot = calls[0].slot;
                o.frame = calls[0].frame;
                return o;
            }
            if (auto reply = peer_.readFrame(std::chrono::milliseconds(0))) {
                o.reply = *reply;
                return o;
            }
        }
        ADD_FAILURE() << "neither a handler nor a reply for id " << (int)frame[0];
        return o;
    }

    SerialPeer peer_;
};

TEST_F(SsapiDispatch, EveryIdReachesItsSlotOrTheDefaultReply)
{
    std::map<uint8_t, int> slot_of(std::begin(k_dispatched), std::end(k_dispatched));

    // As the bridge runs: handlers for the requests, none for the replies
    // or the bridge's own notifications.
    ssapi_ProcTable requests = table([](int k) {
        for (const auto &[id, slot] : k_dispatched)
            if (slot == k)
                return id < 0x80;
        return false;
    });
    ASSERT_EQ(0, ssapi_Init(peer_.slavePath().c_str(), &requests));
    {
        CaptureFd out(1);
        std::string lines;
        for (int id = 0; id < 256; id++) {
            Outcome o = exchange(requestFrame((uint8_t)id));
            auto it = slot_of.find((uint8_t)id);
            if (it != slot_of.end() && id < 0x80) {
                EXPECT_EQ(it->second, o.slot) << "id " << id;
                EXPECT_EQ(requestFrame((uint8_t)id), o.frame) << "id " << id;
            } else {
                EXPECT_EQ(-1, o.slot) << "id " << id;
                EXPECT_EQ(defaultReply((uint8_t)id), o.reply) << "id " << id;
                lines += defaultLine((uint8_t)id);
            }
        }
        EXPECT_EQ(lines, out.text());
    }

    // The default reply's bytes, stated whole.
    struct ReplyCase {
        uint8_t id;
        Bytes reply;
    };
    const ReplyCase replies[] = {
        {0x10, {0x90, 5, 2, 1, 0x13}},
        {0x00, {0x80, 5, 2, 1, 0x23}},
        {0x81, {0x81, 5, 2, 1, 0x22}},
        {0xC0, {0xC0, 5, 2, 1, 0xE3}},
        {0xD0, {0xD0, 5, 2, 1, 0xD3}},
        {0x9F, {0x9F, 5, 2, 1, 0x04}},
#if BRIDGE_SWITCHLESS
        {0x1B, {0x9B, 5, 2, 1, 0x08}},
        {0x1C, {0x9C, 5, 2, 1, 0x07}},
        {0x1E, {0x9E, 5, 2, 1, 0x05}},
#endif
    };
    for (const ReplyCase &c : replies) {
        CaptureFd out(1);
        EXPECT_EQ(c.reply, exchange(requestFrame(c.id)).reply) << "id " << (int)c.id;
        EXPECT_EQ(defaultLine(c.id), out.text());
    }

    // Every entry filled: each slot is reached by exactly its id.
    ssapi_ProcTable all = table([](int) { return true; });
    ASSERT_EQ(0, ssapi_Init(peer_.slavePath().c_str(), &all));
    CaptureFd out(1);
    for (int id = 0; id < 256; id++) {
        Outcome o = exchange(requestFrame((uint8_t)id));
        auto it = slot_of.find((uint8_t)id);
        if (it != slot_of.end()) {
            EXPECT_EQ(it->second, o.slot) << "id " << id;
        } else {
            EXPECT_EQ(-1, o.slot) << "id " << id;
            EXPECT_EQ(defaultReply((uint8_t)id), o.reply) << "id " << id;
        }
    }
    EXPECT_FALSE(peer_.readFrame(std::chrono::milliseconds(50))) << "a handler's id was answered as well";
}

TEST_F(SsapiDispatch, ReceiveCapacityOfThisBuild)
{
    ssapi_ProcTable t = table([](int k) { return k == 0; });
    ASSERT_EQ(0, ssapi_Init(peer_.slavePath().c_str(), &t));
    Outcome o = exchange(requestFrame(0x01, k_largest_frame));
    EXPECT_EQ(0, o.slot);
    EXPECT_EQ(k_largest_frame, o.frame.size());

    // One byte more is dropped without a reply; the frame after it still
    // comes through.
    ASSERT_TRUE(peer_.sendFrame(requestFrame(0x01, k_largest_frame + 1)));
    o = exchange(requestFrame(0x01, 6));
    EXPECT_EQ(0, o.slot);
    EXPECT_EQ(6u, o.frame.size()) << "the overlong frame was delivered";
    EXPECT_FALSE(peer_.readFrame(std::chrono::milliseconds(50)));
}

TEST_F(SsapiDispatch, InitFailures)
{
    {
        CaptureFd out(1);
        EXPECT_EQ(-1, ssapi_Init(peer_.slavePath().c_str(), nullptr));
        EXPECT_EQ("ERROR: ssapi_Init's proc_ptr argument is NULL\n", out.text());
        EXPECT_GE(ssapi_GetFileDesc(), 0) << "the line is opened before the table is looked at";
    }
    // A line that cannot be opened: -1, but the table is installed.
    ssapi_ProcTable t = table([](int k) { return k == 0; });
    {
        CaptureFd out(1);
        EXPECT_EQ(-1, ssapi_Init("/nonexistent/ttyS1", &t));
        EXPECT_EQ("ERROR: UART(/nonexistent/ttyS1) open failed (No such file or directory)\n", out.text());
    }
    EXPECT_EQ(-1, ssapi_GetFileDesc());
    const Bytes f = requestFrame(0x01);
    ssapi_Dispatch(f.data(), f.size());
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(0, calls[0].slot);
}

} // namespace
