// SAP packets (RFC 2974) as the SAP listener reads them: the header checks
// and where the SDP text lies, and the key text under which an announced
// session is entered into the browse tree.
//
// Only plain SDP announcements are taken: version 1, neither encrypted nor
// compressed, a non-zero message identifier hash and source, and the
// payload type "application/sdp". Nothing here allocates except
// sap_packet_parse, which parses a copy of the SDP text.

#ifndef SAP_PACKET_H
#define SAP_PACKET_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "sdp.h"

enum {
    SAP_PORT = 9875,
    // Largest datagram the listener takes.
    SAP_MAX_PACKET = 1500,
    // "%x" of a hash and its NUL, with room for a "-%u" suffix that keeps
    // key texts apart.
    SAP_KEY_TEXT_SIZE = 24
};

typedef struct sap_header {
    int deletion;
    // The two hash bytes as a 16-bit value whose low byte is the first on
    // the wire.
    uint16_t hash;
    // Originating source, IPv4 in network order.
    uint32_t source;
} sap_header;

typedef struct sap_packet {
    sap_header header;
    sdp_session session;
} sap_packet;

// Checks the header and finds the SDP text (at least one byte, inside the
// packet). AUD_ERR_INVALIDDATA after printing "parse_sap_header : sanity
// check error" on standard output when a check fails.
aud_error parse_sap_header(const uint8_t *packet, size_t length, sap_header *header, const char **sdp,
                           size_t *sdp_length);

// The header and the parsed SDP of one packet: parse_sap_header's error,
// AUD_ERR_NOTSUPPORTED when the SDP does not parse, AUD_ERR_NOMEMORY.
aud_error sap_packet_parse(const uint8_t *packet, size_t length, sap_packet *out);

// "%x" of the hash into text (SAP_KEY_TEXT_SIZE bytes).
void sap_key_text(uint16_t hash, char text[SAP_KEY_TEXT_SIZE]);

#endif
