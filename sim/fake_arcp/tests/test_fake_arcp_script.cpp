// Scripted faults of the fake ARCP device: each one reaches exactly the
// requests it names, changes the answer the way it says, and is spent
// after its count.
#include <gtest/gtest.h>

#include "arcp_test_client.h"
#include "fake_arcp_answers.h"
#include "test_support.h"

#include <thread>

namespace vexa::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The faulted request uses this seqnum, and the plain follow-up uses kSeqnum + 1 (0x51).
constexpr uint16_t kSeqnum = 0x50;
// How long a check waits before concluding nothing was sent.
constexpr auto kSilence = 150ms;

// One scripted fault: the script to arm, the transport the device uses, and the check run on what
// arrives.
struct FaultCase {
    const char *label;
    ArcpScript script;
    ArcpTransport transport;
    // Checks what arrived for one 0x1002 request sent at `sent`.
    void (*check)(ArcpTestClient &client, const FakeArcpDevice &device, Clock::time_point sent);
};

// Aims the script at ARCP_OP_NAMES, so it applies to the NAMES request each case sends. `value` is
// fault-specific: a status, an opcode or a sequence offset.
ArcpScript make(ArcpFault fault, uint16_t value = 0)
{
    ArcpScript script;
    script.fault = fault;
    script.opcode = ARCP_OP_NAMES;
    script.value = value;
    return script;
}

class FakeArcpFault : public ::testing::TestWithParam<FaultCase> {};

// Arms one script, sends one NAMES request, and runs the case's check. It then requires the script
// to be used up and a second request to get a plain, whole, successful answer from the device's
// own port or socket path.
TEST_P(FakeArcpFault, ChangesTheNextAnswerOnlyThenTheDeviceAnswersPlainly)
{
    const FaultCase &c = GetParam();
    TempDir dir;
    // Only the Unix transport gets a socket path ("arcp" in the temp dir); UDP gets an empty
    // string.
    FakeArcpDevice device(c.transport, c.transport == ArcpTransport::Unix ? dir.file("arcp") : std::string());
    ArcpTestClient client(device, dir.file("client"));
    device.script(c.script);

    // Taken before sending, so the Delay check measures the whole round trip.
    Clock::time_point sent = Clock::now();
    ASSERT_TRUE(client.send(ARCP_OP_NAMES, kSeqnum));
    c.check(client, device, sent);
    // One request used the script's only application, so nothing remains queued.
    EXPECT_EQ(device.pendingScripts(), 0u);

    // Spent: the next request is answered as usual, from the device's socket.
    auto plain = client.ask(ARCP_OP_NAMES, kSeqnum + 1);
    ASSERT_TRUE(plain && plain->whole());
    EXPECT_EQ(plain->seqnum(), kSeqnum + 1);
    EXPECT_EQ(plain->opcode(), ARCP_OP_NAMES);
    EXPECT_EQ(plain->status(), kArcpStatusSuccess);
    if (c.transport == ArcpTransport::Udp) {
        EXPECT_EQ(plain->sourcePort, device.port());
    } else {
        EXPECT_EQ(plain->sourcePath, device.path());
    }
}

// The Delay check waits up to 2s and requires at least 200ms between send and answer.
ArcpScript delayed()
{
    ArcpScript script = make(ArcpFault::Delay);
    script.delay = 200ms;
    return script;
}

// Three copies: the Duplicate check reads one answer plus two identical ones, then expects
// silence.
ArcpScript duplicated()
{
    ArcpScript script = make(ArcpFault::Duplicate);
    script.copies = 3;
    return script;
}

// The Truncate check expects exactly these 12 bytes to arrive.
ArcpScript truncated()
{
    ArcpScript script = make(ArcpFault::Truncate);
    script.length = 12;
    return script;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FakeArcpFault,
    ::testing::Values(
        FaultCase{"Drop", make(ArcpFault::Drop), ArcpTransport::Udp,
                  [](ArcpTestClient &client, const FakeArcpDevice &, Clock::time_point) {
                      // Silence for kSilence shows the answer was dropped, not late.
                      EXPECT_FALSE(client.receive(kSilence));
                  }},
        FaultCase{"Delay", delayed(), ArcpTransport::Udp,
                  [](ArcpTestClient &client, const FakeArcpDevice &, Clock::time_point sent) {
                      auto answer = client.receive(2s);
                      ASSERT_TRUE(answer && answer->whole());
                      EXPECT_GE(Clock::now() - sent, 200ms);
                      EXPECT_EQ(answer->seqnum(), kSeqnum);
                  }},
        FaultCase{"Duplicate", duplicated(), ArcpTransport::Udp,
                  [](ArcpTestClient &client, const FakeArcpDevice &, Clock::time_point) {
                      auto first = client.receive();
                      ASSERT_TRUE(first);
                      for (int i = 0; i < 2; ++i) {
                          auto again = client.receive();
                          ASSERT_TRUE(again);
                          // Every copy must be byte-identical to the first.
                          EXPECT_EQ(again->bytes, first->bytes);
                      }
                      EXPECT_FALSE(client.receive(kSilence));
                  }},
        FaultCase{"Truncate", truncated(), ArcpTransport::Udp,
                  [](ArcpTestClient &client, const FakeArcpDevice &, Clock::time_point) {
                      auto answer = client.receive();
                      ASSERT_TRUE(answer);
                      EXPECT_EQ(answer->bytes.size(), 12u);
                      // The header still claims the whole answer: a client must drop it.
                      EXPECT_FALSE(answer->whole());
                  }},
        FaultCase{"WrongSequence", make(ArcpFault::WrongSequence), ArcpTransport::Udp,
                  [](ArcpTestClient &client, const FakeArcpDevice &, Clock::time_point) {
                      auto answer = client.receive();
                      ASSERT_TRUE(answer && answer->whole());
                      // With value 0 the answer carries kSeqnum + 1 (0x51) instead of 0x50, while
                      // the rest stays whole.
                      EXPECT_EQ(answer->seqnum(), kSeqnum + 1);
                  }},
        FaultCase{"WrongOpcode", make(ArcpFault::WrongOpcode, ARCP_OP_CAPABILITIES), ArcpTransport::Udp,
                  [](ArcpTestClient &client, const FakeArcpDevice &, Clock::time_point) {
                      auto answer = client.receive();
                      ASSERT_TRUE(answer && answer->whole());
                      // The opcode is replaced by the script's value, but the seqnum is kept.
                      EXPECT_EQ(answer->opcode(), ARCP_OP_CAPABILITIES);
                      EXPECT_EQ(answer->seqnum(), kSeqnum);
                  }},
        FaultCase{"OtherPort", make(ArcpFault::OtherPort), ArcpTransport::Udp,
                  [](ArcpTestClient &client, const FakeArcpDevice &device, Clock::time_point) {
                      auto answer = client.receive();
                      ASSERT_TRUE(answer && answer->whole());
                      // A distinct second port, so the source check below can tell the two apart.
                      EXPECT_NE(device.otherPort(), device.port());
                      EXPECT_EQ(answer->sourcePort, device.otherPort());
                  }},
        FaultCase{"OtherSocketOnUnix", make(ArcpFault::OtherPort), ArcpTransport::Unix,
                  [](ArcpTestClient &client, const FakeArcpDevice &device, Clock::time_point) {
                      auto answer = client.receive();
                      ASSERT_TRUE(answer && answer->whole());
                      // On the Unix transport, OtherPort answers from a second socket path instead
                      // of a second port.
                      EXPECT_EQ(answer->sourcePath, device.otherPath());
                  }},
        FaultCase{"Status", make(ArcpFault::Status, kArcpStatusNotSupported), ArcpTransport::Udp,
                  [](ArcpTestClient &client, const FakeArcpDevice &, Clock::time_point) {
                      auto answer = client.receive();
                      ASSERT_TRUE(answer && answer->whole());
                      EXPECT_EQ(answer->status(), kArcpStatusNotSupported);
                      // A scripted status answer is the header only, with no body.
                      EXPECT_EQ(answer->bytes.size(), k_dgcp_header_size);
                  }}),
    [](const auto &info) { return info.param.label; });

// The CAPABILITIES request passes untouched and does not use up the count. NAMES seq 2 and 3 are
// dropped, seq 4 is answered, and all three NAMES requests are recorded.
TEST(FakeArcpScript, CountsOnlyRequestsOfItsOpcodeAndLastsForItsCount)
{
    FakeArcpDevice device;
    ArcpTestClient client(device);
    ArcpScript script;
    script.fault = ArcpFault::Drop;
    script.opcode = ARCP_OP_NAMES;
    script.count = 2;
    device.script(script);

    auto other = client.ask(ARCP_OP_CAPABILITIES, 1);
    EXPECT_TRUE(other && other->whole());
    ASSERT_TRUE(client.send(ARCP_OP_NAMES, 2));
    EXPECT_FALSE(client.receive(kSilence));
    ASSERT_TRUE(client.send(ARCP_OP_NAMES, 3));
    EXPECT_FALSE(client.receive(kSilence));
    auto third = client.ask(ARCP_OP_NAMES, 4);
    ASSERT_TRUE(third && third->whole());
    EXPECT_EQ(third->seqnum(), 4);
    // Dropped answers are still recorded requests.
    EXPECT_EQ(device.count(ARCP_OP_NAMES), 3u);
}

// The first script keeps its default opcode and is armed first, so it takes the first CAPABILITIES
// request even though the second script also matches it. Only one script applies per request:
// seqnum 1 with value 0x10 comes back as 0x11, with success. The second request then meets the
// status script: seqnum 2 is unchanged and the status is InvalidState.
TEST(FakeArcpScript, ScriptsMatchInOrderAndAnyOpcodeTakesTheNextRequest)
{
    FakeArcpDevice device;
    ArcpTestClient client(device);
    ArcpScript any;
    any.fault = ArcpFault::WrongSequence;
    any.value = 0x10;
    device.script(any);
    ArcpScript status;
    status.fault = ArcpFault::Status;
    status.opcode = ARCP_OP_CAPABILITIES;
    status.value = kArcpStatusInvalidState;
    device.script(status);

    auto first = client.ask(ARCP_OP_CAPABILITIES, 1);
    ASSERT_TRUE(first && first->whole());
    EXPECT_EQ(first->seqnum(), 0x11);
    EXPECT_EQ(first->status(), kArcpStatusSuccess);
    auto second = client.ask(ARCP_OP_CAPABILITIES, 2);
    ASSERT_TRUE(second && second->whole());
    EXPECT_EQ(second->seqnum(), 2);
    EXPECT_EQ(second->status(), kArcpStatusInvalidState);
}

// The scripted status answers the rename without applying it, so the model keeps the name
// "fake-arcp".
TEST(FakeArcpScript, AScriptedErrorLeavesTheModelAsItWas)
{
    FakeArcpDevice device;
    ArcpTestClient client(device);
    ArcpScript script;
    script.fault = ArcpFault::Status;
    script.opcode = ARCP_OP_SET_DEVICE_NAME;
    script.value = kArcpStatusInvalidState;
    device.script(script);
    auto answer = client.ask(ARCP_OP_SET_DEVICE_NAME, 1, [](dgcp_packet &packet) {
        arcp_rename_body_set(&packet, "renamed");
    });
    ASSERT_TRUE(answer && answer->whole());
    EXPECT_EQ(answer->status(), kArcpStatusInvalidState);
    EXPECT_EQ(device.model().name, "fake-arcp");
}

// NAMES is held for 300ms while CAPABILITIES, sent second, is answered at once. The arrival order
// is therefore seq 2, then seq 1.
TEST(FakeArcpScript, ADelayedAnswerDoesNotHoldBackLaterOnes)
{
    FakeArcpDevice device;
    ArcpTestClient client(device);
    ArcpScript script;
    script.fault = ArcpFault::Delay;
    script.opcode = ARCP_OP_NAMES;
    script.delay = 300ms;
    device.script(script);
    ASSERT_TRUE(client.send(ARCP_OP_NAMES, 1));
    ASSERT_TRUE(client.send(ARCP_OP_CAPABILITIES, 2));
    auto first = client.receive();
    auto second = client.receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->seqnum(), 2);
    EXPECT_EQ(second->seqnum(), 1);
}

TEST(FakeArcpRecording, WaitsForCountsOfRequestsSentFromAnotherThread)
{
    FakeArcpDevice device;
    ArcpTestClient client(device);
    // Nothing has been sent yet, so the wait must time out after 50ms.
    EXPECT_FALSE(device.waitForCount(ARCP_OP_PING, 1, 50ms));
    std::thread sender([&client] {
        for (uint16_t i = 0; i < 5; ++i) {
            // The sender thread sends pings with seqnum 0 to 4; the device must record all five.
            client.send(ARCP_OP_PING, i);
        }
    });
    EXPECT_TRUE(device.waitForCount(ARCP_OP_PING, 5, 2s));
    // Joined before reading the records, so the sender has finished.
    sender.join();
    std::vector<ArcpRequestRecord> pings = device.received(ARCP_OP_PING);
    ASSERT_EQ(pings.size(), 5u);
    for (uint16_t i = 0; i < 5; ++i) {
        // Records keep arrival order, which here is send order: each ping is header-only and not
        // relayed.
        EXPECT_EQ(pings[i].seqnum, i);
        EXPECT_EQ(pings[i].bytes.size(), k_dgcp_header_size);
        EXPECT_FALSE(pings[i].relayed);
    }
    // Clearing empties the record, so total() drops to 0.
    device.clearReceived();
    EXPECT_EQ(device.total(), 0u);
}

TEST(FakeArcpRecording, RelayedRequestsAreAnsweredAndMarked)
{
    FakeArcpDevice device;
    dgcp_packet packet{};
    arcp_header_init_current(dgcp_packet_header(&packet), 0x77, ARCP_OP_NAMES);
    dgcp_packet_set_length(&packet, k_dgcp_header_size);
    // Hands a header-only NAMES packet straight to the device, without a proxy. The device returns
    // a list of answer datagrams and marks the request as relayed.
    std::vector<std::vector<uint8_t>> answers = device.relay(packet.bytes, dgcp_packet_get_length(&packet));
    ASSERT_EQ(answers.size(), 1u);
    auto *header = reinterpret_cast<const dgcp_header *>(answers[0].data());
    EXPECT_EQ(dgcp_header_get_seqnum(header), 0x77);
    EXPECT_EQ(dgcp_header_get_status(header), kArcpStatusSuccess);
    ASSERT_EQ(device.total(), 1u);
    EXPECT_TRUE(device.received()[0].relayed);
}

} // namespace
} // namespace vexa::test
