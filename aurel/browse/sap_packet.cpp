// SAP packet header checks and the SDP text they lead to.

#include "sap_packet.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The fixed header is a flags byte, an authentication length byte, two hash bytes and a four-byte
// IPv4 source, read below from packet[0] through packet[7].
const size_t k_sap_fixed_header = 8;
// The authentication length byte counts 32-bit words, so a value of 2 skips 8 bytes of
// authentication data.
const size_t k_sap_auth_word = 4;
const uint8_t k_sap_version = 1;
// The version sits in the top three bits of the flags byte; for example 0x20 >> 5 gives 1, as does
// 0x24 for a deletion.
const unsigned int k_sap_version_shift = 5;
const uint8_t k_sap_flag_deletion = 0x04;
const uint8_t k_sap_flag_encrypted = 0x02;
const uint8_t k_sap_flag_compressed = 0x01;
// The payload type with its NUL.
const char k_sap_payload_type[] = "application/sdp";
// This is 16 bytes, so the comparison below also needs the NUL after the type, and
// "application/sdpx" fails.
const size_t k_sap_payload_type_size = sizeof k_sap_payload_type;

aud_error sap_sanity_error(void)
{
    printf("%s : sanity check error\n", "parse_sap_header");
    return AUD_ERR_INVALIDDATA;
}

}  // namespace

aud_error parse_sap_header(const uint8_t *packet, size_t length, sap_header *header, const char **sdp,
                           size_t *sdp_length)
{
    if (!packet || !header || !sdp || !sdp_length || length <= k_sap_fixed_header) {
        return sap_sanity_error();
    }
    uint8_t flags = packet[0];
    size_t auth_length = (size_t)packet[1] * k_sap_auth_word;
    uint16_t hash = (uint16_t)(packet[2] | (packet[3] << 8));
    uint32_t source;
    // The four source bytes are copied as they are on the wire, so the value stays in network
    // order, and memcpy avoids an unaligned read.
    memcpy(&source, &packet[4], sizeof source);
    size_t payload_type = k_sap_fixed_header + auth_length;
    if ((flags >> k_sap_version_shift) != k_sap_version || (flags & (k_sap_flag_encrypted | k_sap_flag_compressed))
        || hash == 0 || source == 0 || length <= payload_type + k_sap_payload_type_size) {
        return sap_sanity_error();
    }
    if (memcmp(&packet[payload_type], k_sap_payload_type, k_sap_payload_type_size) != 0) {
        return sap_sanity_error();
    }
    header->deletion = (flags & k_sap_flag_deletion) != 0;
    header->hash = hash;
    header->source = source;
    size_t text = payload_type + k_sap_payload_type_size;
    *sdp = (const char *)&packet[text];
    *sdp_length = length - text;
    return AUD_SUCCESS;
}

aud_error sap_packet_parse(const uint8_t *packet, size_t length, sap_packet *out)
{
    const char *sdp = NULL;
    size_t sdp_length = 0;
    if (!out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_error result = parse_sap_header(packet, length, &out->header, &sdp, &sdp_length);
    if (result != AUD_SUCCESS) {
        return result;
    }
    // The parser cuts lines in place; the packet stays the caller's.
    char *copy = (char *)malloc(sdp_length);
    if (!copy) {
        return AUD_ERR_NOMEMORY;
    }
    memcpy(copy, sdp, sdp_length);
    result = sdp_session_parse(&out->session, copy, sdp_length);
    free(copy);
    // Every SDP failure becomes AUD_ERR_NOTSUPPORTED, and out->header stays filled even then.
    return result == AUD_SUCCESS ? AUD_SUCCESS : AUD_ERR_NOTSUPPORTED;
}

void sap_key_text(uint16_t hash, char text[SAP_KEY_TEXT_SIZE])
{
    // A hash of 0x1a2b gives "1a2b": at most four digits and a NUL.
    snprintf(text, SAP_KEY_TEXT_SIZE, "%x", (unsigned int)hash);
}
