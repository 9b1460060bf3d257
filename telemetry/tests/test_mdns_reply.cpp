// The multicast DNS answers the endpoint discovery reads, byte by byte.
#include "mdns_reply.h"
#include "telemetry_test_support.h"

#include "mdns_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace vexa::telemetry {
namespace {

using test::be16;
using test::be32;
using test::dnsHeader;
using test::dnsWireName;
using test::dnsWireNameWithPointer;
using test::mdnsPtrAnswer;
using test::mdnsPtrAnswerWithQuestion;
using test::serviceWireName;

// DNS record type PTR and class IN, the values the decoder expects in the questions and answers it
// takes.
constexpr uint16_t k_ptr = 12;
constexpr uint16_t k_in = 1;

// The size-1 fallback keeps new[] off a zero-size array for the empty datagram; the length handed
// to the decoder is still zero.
MdnsReply decode(const std::string &bytes)
{
    // A heap copy of exactly the datagram's size, so that a read past it is
    // caught by the address sanitizer.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return decodeMdnsReply(copy.get(), bytes.size());
}

// One resource record: owner name, type, class IN, a TTL of 120 s and the big-endian data length,
// so 10 fixed bytes sit between the name and the data.
std::string record(const std::string &owner, uint16_t type, const std::string &data)
{
    return owner + be16(type) + be16(k_in) + be32(120) + be16(static_cast<uint16_t>(data.size())) + data;
}

// answered tells whether a PTR answer for the service was taken; name is the target name read from
// it, empty when the reply gave none or the name could not be read.
struct ReplyCase {
    const char *what;
    std::string bytes;
    bool answered;
    std::string name;
};

void PrintTo(const ReplyCase &c, std::ostream *os)
{
    *os << c.what;
}

class MdnsDatagram : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(MdnsDatagram, GivesTheAnsweredName)
{
    const ReplyCase &c = GetParam();
    const MdnsReply reply = decode(c.bytes);
    EXPECT_EQ(reply.answered, c.answered);
    EXPECT_EQ(reply.name, c.name);
}

// The service whose PTR answers are taken; a full target name ends in it.
const std::string k_service = "_netaudio-arc._udp.local.";

// A name whose only label is a pointer to itself.
std::string selfPointerAnswer()
{
    const std::string header = dnsHeader(0, 0x8400, 0, 1);
    // The record's data is a two-byte pointer; the case using this expects the reply to count as
    // answered with an empty name, so a target that cannot be read does not undo the answer.
    return header + record(serviceWireName(), k_ptr, be16(0xC000 | 0x2B)) ;
}

// Only a reply with id 0 and flags 0x8400 is read; the owner must be the service name in any
// letter case; with several matching answers the last one's name is kept. Cutting the header, a
// question, the 10 fixed bytes (12 + 26 + 9 stops one short) or the data, or pointing outside the
// datagram, leaves no answer.
INSTANTIATE_TEST_SUITE_P(
    Mdns, MdnsDatagram,
    ::testing::Values(
        ReplyCase{"answer", mdnsPtrAnswer("VQ-2KL-4F21"), true, "VQ-2KL-4F21." + k_service},
        ReplyCase{"answer after the question", mdnsPtrAnswerWithQuestion("HQV30Z-77AB"), true,
                  "HQV30Z-77AB." + k_service},
        ReplyCase{"id 1 ignored", mdnsPtrAnswer("VQ-2KL-1", 1), false, ""},
        ReplyCase{"flags 0x8000 ignored", mdnsPtrAnswer("VQ-2KL-1", 0, 0x8000), false, ""},
        ReplyCase{"a query", std::string(reinterpret_cast<const char *>(k_mdnsQuery), k_mdnsQuerySize), false, ""},
        ReplyCase{"empty", "", false, ""},
        ReplyCase{"header cut", dnsHeader(0, 0x8400, 0, 1).substr(0, 11), false, ""},
        ReplyCase{"record cut in its fixed part", mdnsPtrAnswer("VQ-2KL-1").substr(0, 12 + 26 + 9), false, ""},
        ReplyCase{"data longer than the datagram",
                  mdnsPtrAnswer("VQ-2KL-1").substr(0, mdnsPtrAnswer("VQ-2KL-1").size() - 1), false, ""},
        ReplyCase{"other name", dnsHeader(0, 0x8400, 0, 1) + record(dnsWireName({"_other", "_udp", "local"}), k_ptr,
                                                                     dnsWireNameWithPointer({"VQ-2KL-1"}, 12)),
                  false, ""},
        ReplyCase{"other type", dnsHeader(0, 0x8400, 0, 1) + record(serviceWireName(), 1, "\x0a\x00\x00\x01"),
                  false, ""},
        ReplyCase{"other name skipped, then ours",
                  dnsHeader(0, 0x8400, 0, 2) + record(dnsWireName({"x", "local"}), k_ptr, dnsWireName({"y"})) +
                      record(serviceWireName(), k_ptr, dnsWireName({"VQ-JT-9", "_netaudio-arc", "_udp", "local"})),
                  true, "VQ-JT-9." + k_service},
        ReplyCase{"last of two answers wins",
                  dnsHeader(0, 0x8400, 0, 2) + record(serviceWireName(), k_ptr, dnsWireName({"VQ-2KL-A"})) +
                      record(serviceWireName(), k_ptr, dnsWireName({"VQ-6KL-B"})),
                  true, "VQ-6KL-B."},
        ReplyCase{"data of one byte", dnsHeader(0, 0x8400, 0, 1) + record(serviceWireName(), k_ptr, std::string(1, '\0')),
                  true, ""},
        ReplyCase{"question for another type stops the reading",
                  dnsHeader(0, 0x8400, 1, 1) + serviceWireName() + be16(1) + be16(k_in) +
                      record(serviceWireName(), k_ptr, dnsWireName({"VQ-2KL-1"})),
                  false, ""},
        ReplyCase{"cache-flush bit of the question's class is masked",
                  dnsHeader(0, 0x8400, 1, 1) + serviceWireName() + be16(k_ptr) + be16(0x8001) +
                      record(be16(0xC00C), k_ptr, dnsWireName({"VQ-2KL-1"})),
                  true, "VQ-2KL-1."},
        ReplyCase{"question cut", dnsHeader(0, 0x8400, 1, 0) + serviceWireName() + be16(k_ptr), false, ""},
        ReplyCase{"pointer out of the datagram",
                  dnsHeader(0, 0x8400, 0, 1) + record(be16(0xC000 | 0x3FFF), k_ptr, dnsWireName({"a"})), false, ""},
        ReplyCase{"label past the end", dnsHeader(0, 0x8400, 0, 1) + std::string(1, '\x3f') + "abc", false, ""},
        ReplyCase{"target name pointing at itself is abandoned", selfPointerAnswer(), true, ""},
        ReplyCase{"case of the service name does not matter",
                  dnsHeader(0, 0x8400, 0, 1) +
                      record(dnsWireName({"_NETAUDIO-ARC", "_UDP", "Local"}), k_ptr, dnsWireName({"VQ-2KL-1"})),
                  true, "VQ-2KL-1."}));

TEST(MdnsLabels, PointerLoopEndsAfterSeventeenHops)
{
    // Two pointers pointing at each other.
    const uint8_t packet[] = {0xC0, 0x02, 0xC0, 0x00};
    // Each pointer sends the reader to the other, so only a hop limit ends this.
    EXPECT_FALSE(nextDnsLabel(packet, sizeof packet, 0).valid);
    // A chain of exactly 17 pointers ends in a label; 18 do not.
    uint8_t chain[2 * 18 + 2];
    for (size_t i = 0; i < 18; ++i) {
        chain[2 * i] = 0xC0;
        chain[2 * i + 1] = static_cast<uint8_t>(2 * (i + 1));
    }
    chain[36] = 1;
    chain[37] = 'a';
    // From offset 2 the pointers at 2, 4, ..., 34 are 17 hops to the label at 36; from offset 0,
    // below, they are 18, one more than allowed.
    const DnsLabel seventeen = nextDnsLabel(chain, sizeof chain, 2);
    ASSERT_TRUE(seventeen.valid);
    EXPECT_EQ(seventeen.length, 1);
    EXPECT_TRUE(seventeen.pointerFollowed);
    EXPECT_FALSE(nextDnsLabel(chain, sizeof chain, 0).valid);
}

TEST(MdnsLabels, NameMatchMovesBothOffsetsPastTheNames)
{
    // A 12-byte header, the 26-byte service name at offsets 12 to 37, then a pointer at 38 back to
    // offset 12.
    const std::string packet = dnsHeader(0, 0x8400, 1, 1) + serviceWireName() + be16(0xC00C);
    const auto *bytes = reinterpret_cast<const uint8_t *>(packet.data());
    size_t at = 12;
    size_t ref = 12;
    // The packet's name at at is compared with the query's name at ref; on a match both offsets
    // end just past their names, 12 + 26 = 38.
    ASSERT_TRUE(dnsNameMatches(bytes, packet.size(), at, k_mdnsQuery, k_mdnsQuerySize, ref));
    EXPECT_EQ(at, 38u);
    EXPECT_EQ(ref, 38u);
    // Through a pointer: two bytes past it.
    at = 38;
    ref = 12;
    ASSERT_TRUE(dnsNameMatches(bytes, packet.size(), at, k_mdnsQuery, k_mdnsQuerySize, ref));
    EXPECT_EQ(at, 40u);
}

TEST(MdnsLabels, LongNamesAreCutAtTheTextLimit)
{
    // Six 60-letter labels make 360 letters plus dots, more than the text limit, so the name read
    // is cut to exactly k_dnsMaxNameText characters, starting with the first label and its dot.
    std::vector<std::string> labels(6, std::string(60, 'a'));
    const std::string name = dnsWireName(labels);
    const std::string text = readDnsName(reinterpret_cast<const uint8_t *>(name.data()), name.size(), 0);
    EXPECT_EQ(text.size(), k_dnsMaxNameText);
    EXPECT_EQ(text.substr(0, 61), std::string(60, 'a') + ".");
}

// instance and model are compared only for cases whose rc is OK.
struct InstanceCase {
    const char *name;
    ReturnCode rc;
    const char *instance;
    const char *model;
};

void PrintTo(const InstanceCase &c, std::ostream *os)
{
    *os << "'" << c.name << "'";
}

class EndpointInstanceName : public ::testing::TestWithParam<InstanceCase> {};

TEST_P(EndpointInstanceName, GivesInstanceAndModel)
{
    EndpointInstance out;
    ASSERT_EQ(parseEndpointInstance(GetParam().name, out), GetParam().rc);
    if (GetParam().rc == ReturnCode::OK) {
        EXPECT_EQ(out.instance, GetParam().instance);
        EXPECT_EQ(out.model, GetParam().model);
    }
}

// The instance is the text before the first dot, which must be present, and the model is the
// instance without its last hyphen part, so "VQ-2KL-4F21" gives "VQ-2KL". No dot, an instance that
// is only a model, and the DRQ44A model all give FAILED.
INSTANTIATE_TEST_SUITE_P(
    Mdns, EndpointInstanceName,
    ::testing::Values(InstanceCase{"VQ-2KL-4F21._netaudio-arc._udp.local.", ReturnCode::OK, "VQ-2KL-4F21", "VQ-2KL"},
                      InstanceCase{"VQ-2KL-Lobby.x", ReturnCode::OK, "VQ-2KL-Lobby", "VQ-2KL"},
                      InstanceCase{"HQV30Z-77AB._netaudio-arc._udp.local.", ReturnCode::OK, "HQV30Z-77AB", "HQV30Z"},
                      InstanceCase{"VQ-JT-1.", ReturnCode::OK, "VQ-JT-1", "VQ-JT"},
                      InstanceCase{"DRQ44A-1._netaudio-arc._udp.local.", ReturnCode::FAILED, "", ""},
                      InstanceCase{"VQ-2KL._netaudio-arc._udp.local.", ReturnCode::FAILED, "", ""},
                      InstanceCase{"VQ-2KL-4F21", ReturnCode::FAILED, "", ""},
                      InstanceCase{"", ReturnCode::FAILED, "", ""},
                      InstanceCase{"HQV30Z.x", ReturnCode::FAILED, "", ""}));

} // namespace
} // namespace vexa::telemetry
