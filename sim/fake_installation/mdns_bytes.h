// Multicast DNS datagrams as the endpoints send them, built byte by byte for
// the endpoint discovery's tests, fuzz seeds and the fake responder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::test {

constexpr uint16_t k_mdnsAnswerFlags = 0x8400;

// A DNS name in wire form: each label with its length byte, then the root.
std::string dnsWireName(const std::vector<std::string> &labels);
// Labels with their length bytes, ended by a compression pointer.
std::string dnsWireNameWithPointer(const std::vector<std::string> &labels, uint16_t pointTo);
std::string be16(uint16_t value);
std::string be32(uint32_t value);

// The service type the discovery asks for, in wire form.
std::string serviceWireName();

// A response: header (id, flags, no question, one answer) and a PTR answer
// for _netaudio-arc._udp.local whose target is `instance` followed by a
// pointer back to the service name.
std::string mdnsPtrAnswer(const std::string &instance, uint16_t id = 0, uint16_t flags = k_mdnsAnswerFlags);
// The same answer after a copy of the question.
std::string mdnsPtrAnswerWithQuestion(const std::string &instance);
// A header with the given counts, for hand-made datagrams.
std::string dnsHeader(uint16_t id, uint16_t flags, uint16_t questions, uint16_t answers);

} // namespace vexa::test
