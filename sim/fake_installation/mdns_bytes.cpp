/*
 * Builds DNS messages by joining byte strings. be16 and be32 give big-endian fields, and the name
 * helpers give names in wire form. The mdns functions join a header with one PTR record whose
 * target is the instance label followed by a compression pointer to the service name at offset 12,
 * the first byte after the header.
 */
#include "mdns_bytes.h"

namespace vexa::test {

namespace {

constexpr uint16_t k_typePtr = 12;
constexpr uint16_t k_classInternet = 1;
constexpr uint32_t k_ttl = 120;
constexpr uint16_t k_headerSize = 12;
// Setting the top two bits marks a compression pointer. OR-ing in an offset below 0x4000 gives the
// two pointer bytes, for example offset 12 gives C0 0C.
constexpr uint16_t k_pointerTag = 0xC000;

// `owner` is already in wire form: a full name or a pointer. The rdlength is the size of the data;
// for instance "abc" that is 1+3+2 = 6.
std::string ptrRecord(const std::string &owner, const std::string &instance, uint16_t serviceAt)
{
    const std::string data = dnsWireNameWithPointer({instance}, serviceAt);
    return owner + be16(k_typePtr) + be16(k_classInternet) + be32(k_ttl) + be16(static_cast<uint16_t>(data.size())) +
           data;
}

} // namespace

std::string be16(uint16_t value)
{
    return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

std::string be32(uint32_t value)
{
    return be16(static_cast<uint16_t>(value >> 16)) + be16(static_cast<uint16_t>(value & 0xFFFF));
}

std::string dnsWireName(const std::vector<std::string> &labels)
{
    std::string out;
    for (const std::string &label : labels) {
        // The label's length is written as a single byte in front of it.
        out += static_cast<char>(label.size());
        out += label;
    }
    out += '\0';
    return out;
}

std::string dnsWireNameWithPointer(const std::vector<std::string> &labels, uint16_t pointTo)
{
    std::string out = dnsWireName(labels);
    // The trailing root zero is removed, so the two pointer bytes end the name in its place.
    out.pop_back();
    return out + be16(static_cast<uint16_t>(k_pointerTag | pointTo));
}

std::string serviceWireName()
{
    return dnsWireName({"_netaudio-arc", "_udp", "local"});
}

std::string dnsHeader(uint16_t id, uint16_t flags, uint16_t questions, uint16_t answers)
{
    return be16(id) + be16(flags) + be16(questions) + be16(answers) + be16(0) + be16(0);
}

std::string mdnsPtrAnswer(const std::string &instance, uint16_t id, uint16_t flags)
{
    // With no question, the service name owning the record starts at offset 12, right after the
    // header, which is where the target's pointer leads.
    return dnsHeader(id, flags, 0, 1) + ptrRecord(serviceWireName(), instance, k_headerSize);
}

std::string mdnsPtrAnswerWithQuestion(const std::string &instance)
{
    // The question puts the service name at offset 12 with type PTR and class IN, so both the
    // owner pointer and the target pointer of the answer resolve to it.
    const std::string question = serviceWireName() + be16(k_typePtr) + be16(k_classInternet);
    // The answer's owner points back at the question's name.
    return dnsHeader(0, k_mdnsAnswerFlags, 1, 1) + question +
           ptrRecord(be16(static_cast<uint16_t>(k_pointerTag | k_headerSize)), instance, k_headerSize);
}

} // namespace vexa::test
