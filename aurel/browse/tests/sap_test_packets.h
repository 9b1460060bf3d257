// SAP packets and SDP texts for the SAP tests.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace sap_test {

// The two flag values differ only in bit 0x04, which is what marks a deletion.
const uint8_t k_announce = 0x20;  // version 1
const uint8_t k_delete = 0x24;    // version 1, deletion

// bytes() writes the fields in declaration order: flags, auth word count, two hash bytes, four
// source bytes, the auth data, the payload type and then the SDP.
struct Packet {
    uint8_t flags = k_announce;
    uint8_t auth_words = 0;
    // Hash bytes as they go on the wire.
    uint8_t hash[2] = {0x34, 0x12};
    uint8_t source[4] = {192, 0, 2, 10};
    // The NUL is appended separately because a string literal would stop before it; it ends the
    // payload type in the packet.
    std::string payload_type = std::string("application/sdp") + '\0';
    std::string sdp;

    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> out = {flags, auth_words, hash[0], hash[1], source[0], source[1], source[2], source[3]};
        // Each auth word adds four filler bytes counting up from 0xa0, so auth_words 2 adds a0
        // through a7.
        for (unsigned int i = 0; i < 4u * auth_words; i++) {
            out.push_back((uint8_t)(0xa0 + i));
        }
        out.insert(out.end(), payload_type.begin(), payload_type.end());
        out.insert(out.end(), sdp.begin(), sdp.end());
        return out;
    }
};

// Builds CRLF-ended SDP with one audio media and rtpmap 96 L24/48000/2; the id also names the
// session, so texts with different ids differ.
inline std::string sdp_text(uint64_t id, uint64_t version, const char *origin = "192.0.2.10", uint16_t port = 5004)
{
    return "v=0\r\no=- " + std::to_string(id) + " " + std::to_string(version) + " IN IP4 " + origin
         + "\r\ns=Stream " + std::to_string(id) + "\r\nc=IN IP4 239.69.1.2/32\r\nt=0 0\r\nm=audio "
         + std::to_string(port) + " RTP/AVP 96\r\na=rtpmap:96 L24/48000/2\r\n";
}

inline Packet announce(uint16_t hash, uint64_t id, uint64_t version, const char *origin = "192.0.2.10")
{
    Packet packet;
    // The hash goes out low byte first: 0x1234 becomes {0x34, 0x12}, the same as the default.
    packet.hash[0] = (uint8_t)(hash & 0xff);
    packet.hash[1] = (uint8_t)(hash >> 8);
    packet.sdp = sdp_text(id, version, origin);
    return packet;
}

inline Packet deletion(uint16_t hash, uint64_t id, uint64_t version, const char *origin = "192.0.2.10")
{
    Packet packet = announce(hash, id, version, origin);
    packet.flags = k_delete;
    return packet;
}

}  // namespace sap_test
