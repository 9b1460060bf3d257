/*
 * Decodes mDNS response datagrams for the discovery question and turns an answer's target name
 * into an endpoint instance and model. nextDnsLabel is the one place that reads a length byte or
 * follows a compression pointer. dnsNameEnd, dnsNameMatches and readDnsName walk names label by
 * label through it, each capped at k_dnsMaxLabels. decodeMdnsReply requires every question to
 * repeat the name in k_mdnsQuery, then steps over each answer record and keeps PTR answers whose
 * owner name matches. parseEndpointInstance splits such a name.
 */
#include "mdns_reply.h"

#include "endpoint_models.h"
#include "logging.h"

#include <cctype>

namespace vexa::telemetry {

namespace {

// Two top bits set: the byte and the next one are a compression pointer.
constexpr uint8_t k_dnsPointerTag = 0xC0;
// The low 14 bits of a pointer's two bytes give the target offset from the start of the packet.
constexpr uint16_t k_dnsPointerMask = 0x3FFF;
// The class's top bit is masked off, so a question with that bit set still counts as class
// Internet.
constexpr uint16_t k_dnsClassMask = 0x7FFF;
// Type, class, TTL and data length of a resource record.
constexpr size_t k_dnsRecordFixed = 10;
// Type and class of a question.
constexpr size_t k_dnsQuestionFixed = 4;
// Byte offsets of the flags, question count and answer count in the header; the id is at offset 0.
constexpr size_t k_dnsFlagsAt = 2;
constexpr size_t k_dnsQuestionCountAt = 4;
constexpr size_t k_dnsAnswerCountAt = 6;
// The shortest name a PTR record can carry: one label byte and the root.
constexpr uint16_t k_ptrDataMin = 2;

// An instance name containing this text ends its model at the first '-', and all other instance
// names end it at the second.
constexpr char k_singleDashModel[] = "HQV30Z";

// Where the name at `offset` ends: two bytes past its first pointer, or one
// byte past its root label. False when it cannot be followed.
bool dnsNameEnd(const uint8_t *packet, size_t size, size_t offset, size_t &end)
{
    size_t at = offset;
    bool pointerSeen = false;
    for (size_t n = 0; n < k_dnsMaxLabels; ++n) {
        const DnsLabel label = nextDnsLabel(packet, size, at);
        if (!label.valid) {
            return false;
        }
        // Only the first pointer sets the end, because the name's own bytes stop two bytes after
        // it wherever the chain leads.
        if (label.pointerFollowed && !pointerSeen) {
            pointerSeen = true;
            end = at + 2;
        }
        if (label.length == 0) {
            if (!pointerSeen) {
                // Without a pointer, the root label's offset is already one byte past its zero
                // length byte.
                end = label.offset;
            }
            return true;
        }
        at = label.offset + label.length;
    }
    // A name with more than k_dnsMaxLabels labels and no root counts as one that cannot be
    // followed.
    return false;
}

// The answers read so far stand; the rest of the datagram cannot be read.
MdnsReply abandoned(const MdnsReply &reply, size_t offset)
{
    TLOG_DEBUG << "mDNS answer cut or malformed at byte " << offset << ", rest of the datagram left";
    return reply;
}

} // namespace

// Twelve header bytes, three length-prefixed labels and the root byte make 38 bytes, and type and
// class bring the total to 42. Names are compared against this array from k_dnsHeaderSize.
const uint8_t k_mdnsQuery[k_mdnsQuerySize] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // header
    13,   '_',  'n',  'e',  't',  'a',  'u',  'd',  'i',  'o',  '-',  'a',  'r',  'c',
    4,    '_',  'u',  'd',  'p',  5,    'l',  'o',  'c',  'a',  'l',  0,
    0x00, 0x0C, // PTR
    0x00, 0x01, // Internet
};

uint16_t readUint16BE(const uint8_t *bytes)
{
    // The caller must already have checked that two bytes remain at bytes.
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

DnsLabel nextDnsLabel(const uint8_t *packet, size_t size, size_t offset)
{
    DnsLabel label;
    size_t at = offset;
    for (size_t hops = 0;; ++hops) {
        if (at >= size) {
            return label;
        }
        const uint8_t head = packet[at];
        // Any head below k_dnsPointerTag is read as a label length.
        if (head < k_dnsPointerTag) {
            // size - at - 1 is the number of bytes after the length byte; the earlier at >= size
            // check keeps it from wrapping. Example: with size 20 and at 15, four bytes remain, so
            // a length of 4 fits and a length of 5 is refused.
            if (head > size - at - 1) {
                return label;
            }
            label.valid = true;
            label.offset = at + 1;
            label.length = head;
            return label;
        }
        // A pointer needs its second byte. A chain is refused after k_dnsMaxPointerHops jumps,
        // which also stops pointer loops.
        if (hops == k_dnsMaxPointerHops || at + 1 >= size) {
            return label;
        }
        at = readUint16BE(packet + at) & k_dnsPointerMask;
        label.pointerFollowed = true;
    }
}

bool dnsNameMatches(const uint8_t *packet, size_t size, size_t &offset, const uint8_t *reference,
                    size_t referenceSize, size_t &referenceOffset)
{
    size_t at = offset;
    size_t refAt = referenceOffset;
    size_t end = 0;
    size_t refEnd = 0;
    bool pointerSeen = false;
    bool refPointerSeen = false;
    for (size_t n = 0; n < k_dnsMaxLabels; ++n) {
        const DnsLabel label = nextDnsLabel(packet, size, at);
        const DnsLabel ref = nextDnsLabel(reference, referenceSize, refAt);
        // Lengths are compared first, so the byte loop reads the same count on both sides, and
        // nextDnsLabel has already checked that count fits.
        if (!label.valid || !ref.valid || label.length != ref.length) {
            return false;
        }
        for (size_t i = 0; i < label.length; ++i) {
            if (std::tolower(packet[label.offset + i]) != std::tolower(reference[ref.offset + i])) {
                return false;
            }
        }
        if (label.pointerFollowed && !pointerSeen) {
            pointerSeen = true;
            // at still holds the position nextDnsLabel started from, which is where the pointer's
            // two bytes sit.
            end = at + 2;
        }
        if (ref.pointerFollowed && !refPointerSeen) {
            refPointerSeen = true;
            refEnd = refAt + 2;
        }
        if (label.length == 0) {
            // The offsets are written only on a match; on failure the caller's values stay as they
            // were.
            offset = pointerSeen ? end : label.offset;
            referenceOffset = refPointerSeen ? refEnd : ref.offset;
            return true;
        }
        at = label.offset + label.length;
        refAt = ref.offset + ref.length;
    }
    return false;
}

std::string readDnsName(const uint8_t *packet, size_t size, size_t offset)
{
    std::string text;
    size_t at = offset;
    for (size_t n = 0; n < k_dnsMaxLabels; ++n) {
        const DnsLabel label = nextDnsLabel(packet, size, at);
        // An invalid label ends the text where it stands, with no error reported.
        if (!label.valid || label.length == 0) {
            break;
        }
        // room is what k_dnsMaxNameText still allows. A label that does not fit together with its
        // dot is cut to room and ends the text without a dot. Example: with 250 characters so far,
        // room is 5, so a 7-byte label adds only 5 bytes.
        const size_t room = k_dnsMaxNameText - text.size();
        const char *bytes = reinterpret_cast<const char *>(packet + label.offset);
        if (static_cast<size_t>(label.length) + 1 > room) {
            text.append(bytes, label.length < room ? label.length : room);
            break;
        }
        text.append(bytes, label.length);
        text += '.';
        at = label.offset + label.length;
    }
    return text;
}

MdnsReply decodeMdnsReply(const uint8_t *packet, size_t size)
{
    MdnsReply reply;
    // The size check comes first, so both header reads stay inside the packet. Any id other than
    // 0, or any flags other than k_mdnsResponseFlags, gives an empty reply.
    if (size < k_dnsHeaderSize || readUint16BE(packet) != 0 ||
        readUint16BE(packet + k_dnsFlagsAt) != k_mdnsResponseFlags) {
        return reply;
    }
    const uint16_t questions = readUint16BE(packet + k_dnsQuestionCountAt);
    const uint16_t answers = readUint16BE(packet + k_dnsAnswerCountAt);
    size_t at = k_dnsHeaderSize;

    for (uint16_t q = 0; q < questions; ++q) {
        size_t refAt = k_dnsHeaderSize;
        // A response to some other question: not for us, nothing to report.
        if (!dnsNameMatches(packet, size, at, k_mdnsQuery, k_mdnsQuerySize, refAt) ||
            size - at < k_dnsQuestionFixed || readUint16BE(packet + at) != k_dnsTypePtr ||
            (readUint16BE(packet + at + 2) & k_dnsClassMask) != k_dnsClassInternet) {
            return reply;
        }
        at += k_dnsQuestionFixed;
    }

    for (uint16_t a = 0; a < answers; ++a) {
        // start keeps the record's first byte for dnsNameEnd and for the log line.
        const size_t start = at;
        size_t refAt = k_dnsHeaderSize;
        const bool ours = dnsNameMatches(packet, size, at, k_mdnsQuery, k_mdnsQuerySize, refAt);
        // An answer for another name is only stepped over; dnsNameEnd moves at past its owner
        // name.
        if (!ours && !dnsNameEnd(packet, size, start, at)) {
            return abandoned(reply, start);
        }
        // size - at cannot wrap here, because every name walk leaves at no further than size.
        if (size - at < k_dnsRecordFixed) {
            return abandoned(reply, at);
        }
        const uint16_t type = readUint16BE(packet + at);
        // The data length sits at byte 8 of the fixed part, after type, class and TTL.
        const uint16_t length = readUint16BE(packet + at + 8);
        at += k_dnsRecordFixed;
        // Checking length against the bytes left keeps at += length inside the datagram.
        if (length > size - at) {
            return abandoned(reply, at);
        }
        if (ours && type == k_dnsTypePtr) {
            reply.answered = true;
            // A later matching PTR answer replaces the name of an earlier one. Data shorter than
            // k_ptrDataMin still sets answered but leaves the name empty.
            reply.name = length >= k_ptrDataMin ? readDnsName(packet, size, at) : std::string();
        }
        // The record's data is skipped by its length, whatever its type.
        at += length;
    }
    return reply;
}

ReturnCode parseEndpointInstance(const std::string &name, EndpointInstance &out)
{
    const size_t point = name.find('.');
    if (point == std::string::npos) {
        return ReturnCode::FAILED;
    }
    const std::string instance = name.substr(0, point);
    size_t dash = instance.find('-');
    // Example: "ABC-12-x7.local" gives instance "ABC-12-x7" and model "ABC-12", while
    // "HQV30Z-x7.local" gives model "HQV30Z".
    if (dash != std::string::npos && instance.find(k_singleDashModel) == std::string::npos) {
        dash = instance.find('-', dash + 1);
    }
    // An instance outside the HQV30Z case with only one '-' fails here.
    if (dash == std::string::npos) {
        TLOG_DEBUG << "Not an endpoint instance name: '" << instance << "'";
        return ReturnCode::FAILED;
    }
    const std::string model = instance.substr(0, dash);
    if (!isEndpointModel(model)) {
        TLOG_DEBUG << "Not an endpoint model: '" << model << "'";
        return ReturnCode::FAILED;
    }
    out.instance = instance;
    out.model = model;
    return ReturnCode::OK;
}

} // namespace vexa::telemetry
