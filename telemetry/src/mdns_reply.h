// The multicast DNS exchange of the endpoint discovery (RFC 1035 message
// format with name compression): the one question it sends, for the PTR
// records of _netaudio-arc._udp.local, and the reading of the answers.
//
// Every field is read through bounds checks against the datagram: a name
// whose labels or compression pointers lead outside it, a pointer chain
// longer than k_dnsMaxPointerHops, a name of more than k_dnsMaxLabels labels,
// or a record whose fixed part or data does not fit ends the reading of the
// datagram.
#pragma once

#include "telemetry_util.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa::telemetry {

constexpr uint16_t k_mdnsPort = 5353;
constexpr char k_mdnsGroup[] = "224.0.0.251";
constexpr uint16_t k_dnsTypePtr = 12;
constexpr uint16_t k_dnsClassInternet = 1;
// Answers are taken only from responses with id 0 and these flags: response,
// authoritative answer.
constexpr uint16_t k_mdnsResponseFlags = 0x8400;
constexpr size_t k_dnsHeaderSize = 12;
constexpr size_t k_dnsMaxPointerHops = 17;
constexpr size_t k_dnsMaxLabels = 65;
constexpr size_t k_dnsMaxNameText = 255;

// The question, sent as it stands: id 0, flags 0, one question for the PTR
// records of _netaudio-arc._udp.local, class Internet.
constexpr size_t k_mdnsQuerySize = 42;
extern const uint8_t k_mdnsQuery[k_mdnsQuerySize];

uint16_t readUint16BE(const uint8_t *bytes);

// One label of a name, found from `offset` (a length byte or a compression
// pointer, which is followed).
struct DnsLabel {
    bool valid = false;
    size_t offset = 0;      // first byte of the label's text
    uint8_t length = 0;     // 0: the root label, the end of the name
    bool pointerFollowed = false;
};
DnsLabel nextDnsLabel(const uint8_t *packet, size_t size, size_t offset);

// Compares the name at `offset` in the packet with the name at
// `referenceOffset` in `reference`, label by label and without regard to
// letter case. When they are equal both offsets move past their names (two
// bytes past the first pointer met, else one byte past the root label).
bool dnsNameMatches(const uint8_t *packet, size_t size, size_t &offset, const uint8_t *reference,
                    size_t referenceSize, size_t &referenceOffset);

// The name at `offset` as its labels, each followed by ".", in at most
// k_dnsMaxNameText characters; a name that cannot be followed ends where it
// stands.
std::string readDnsName(const uint8_t *packet, size_t size, size_t offset);

// What one datagram answered to the question.
struct MdnsReply {
    // An answer for the question's name with a PTR record was read: the
    // sender counts as the answering device.
    bool answered = false;
    // The target name of the last such answer (empty when its data was
    // shorter than a name can be).
    std::string name;
};
MdnsReply decodeMdnsReply(const uint8_t *packet, size_t size);

struct EndpointInstance {
    std::string instance; // the instance name: the answer's name up to its first "."
    std::string model;    // the instance name up to its second "-" (HQV30Z: its first)
};
// FAILED when the name has no instance part, the instance lacks the "-" that
// ends its model, or the model is not an endpoint model.
ReturnCode parseEndpointInstance(const std::string &name, EndpointInstance &out);

} // namespace vexa::telemetry
