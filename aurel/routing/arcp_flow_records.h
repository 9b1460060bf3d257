// Flow records of the current protocol: the 40-byte record head that
// channels and flows share, the transmit flow block chain, the receive flow
// block chain, the transport parameter block and the format writer.
//
// Records are block chains (dgcp blocks) listed in the packet's offset list.
// Readers take a received header whose length has been proven against the
// datagram and read each field only when the block holding it reaches it.

#ifndef ARCP_FLOW_RECORDS_H
#define ARCP_FLOW_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "arcp_sockaddr.h"
#include "aurel_formats.h"
#include "dgcp_packet.h"
#include "dr_model.h"

enum {
    k_arcp_record_head_size = 40,
    k_arcp_txflow_names_block_size = 16,
    k_arcp_flow_address_block_size = 8,
    k_arcp_flow_audio_block_size = 4,
    k_arcp_flow_video_block_size = 8,
    k_arcp_flow_video_tag = 0x0101,
    k_arcp_rxflow_status_block_size = 16,
    k_arcp_flow_max_addresses = 2,
    k_arcp_txflow_max_blocks = 12,
    // Transport kinds on the wire and in the model.
    k_arcp_transport_plain = 1,
    k_arcp_transport_params = 3,
    k_dr_transport_rtp = 2,
};

// Record head flags of flows.
enum {
    ARCP_FLOW_FLAG_NO_FIELDS = 0x1,
    ARCP_FLOW_FLAG_BIT0 = 0x2,
    ARCP_FLOW_FLAG_BIT1 = 0x200,
};

// Transport parameter presence bits.
enum {
    ARCP_TRANSPORT_ORIGIN_ADDRESS = 0x1,
    ARCP_TRANSPORT_SESSION_ID = 0x2,
    ARCP_TRANSPORT_VALUE = 0x4,
    ARCP_TRANSPORT_MEDIA_CLOCK = 0x8,
    ARCP_TRANSPORT_ALL = 0xF,
};

typedef struct arcp_transport_params {
    uint16_t presence;
    uint32_t origin_address;  // network order, copied unchanged
    uint64_t origin_session_id;
    uint64_t value;
    uint32_t media_clock_offset;
} arcp_transport_params;

// Writes the block at the offset in the field (reused when large enough) or
// appends one of 16 or 28 bytes; NULL (and the field 0) for no parameters.
uint8_t *arcp_transport_params_write(dgcp_packet *packet, uint8_t *offset_field, const arcp_transport_params *params);
// 1 when the block resolves (4-byte aligned, at least 4 bytes); fields whose
// bytes lie beyond the block are left 0 with their bit clear.
int arcp_transport_params_read(const dgcp_header *header, uint16_t offset_net, arcp_transport_params *out);

// A media format: a single audio format as the 8-byte record, an audio set
// as the audio format block, video and ancillary as their blocks. A NULL
// format writes nothing and succeeds; AUD_ERR_NOMEMORY when full or for a
// kind other than 3, 4 or 5.
aud_error arcp_format_put(dgcp_packet *packet, const aurel_media_format *format, uint8_t *offset_field);

// What a record head carries.
typedef struct arcp_record_desc {
    uint16_t id;
    uint16_t second_id;
    uint16_t kind;
    uint16_t number;
    uint32_t flags;
    uint32_t value;  // flows: latency in nanoseconds
    const char *name;
    const char *default_name;
    uint16_t attr_first;
    uint16_t attr_second;
    uint8_t attr_flag;
    uint8_t attr_byte;
    uint16_t value36;
} arcp_record_desc;

// Takes the next offset slot and appends the chain, head first, with the
// further blocks described; blocks (optional) gets the block addresses.
// AUD_ERR_NOMEMORY when no slot is left or the packet is full (the packet is
// then as it was), or the chain's own error.
aud_error arcp_record_head_write(dgcp_packet *packet, const arcp_record_desc *desc, void **blocks,
                                 const dgcp_block_desc_group *further);
// The head fields a block reaches; NULL strings when absent.
aud_error arcp_record_head_read(const dgcp_header *header, const uint8_t *head, arcp_record_desc *out);

// The flat transmit flow description.
typedef struct dr_txflow_desc {
    uint16_t id;
    uint16_t second_id;
    uint16_t kind;
    uint16_t number;
    uint32_t flags;
    uint32_t reserved;
    const char *name;
    uint32_t latency_ns;
    uint16_t num_addresses;
    const arcp_sockaddr *addresses;
    uint8_t interface_status;
    const char *first_string;
    const char *second_string;
    uint16_t num_slots;
    const uint16_t *slots;
    uint16_t audio_value;
    uint16_t transport_kind;
    arcp_transport_params transport;
    uint32_t video_value;
    uint16_t attr_bytes;
    const aurel_media_format *format;
} dr_txflow_desc;

// AUD_ERR_INVALIDPARAMETER for more than 2 addresses, AUD_ERR_NOMEMORY when
// the packet is full (restored to where it was).
aud_error arcp_txflow_record_write(dgcp_packet *packet, const dr_txflow_desc *desc);

typedef struct arcp_txflow_blocks {
    const uint8_t *head;
    const uint8_t *names;
    const uint8_t *addresses;
    const uint8_t *slots;
    const uint8_t *audio;
    const uint8_t *video;  // the last block tagged k_arcp_flow_video_tag
} arcp_txflow_blocks;

aud_error arcp_txflow_blocks_read(const dgcp_header *header, const uint8_t *head, arcp_txflow_blocks *out);

// Arrays the transmit flow reader fills: up to their capacities.
typedef struct arcp_txflow_arrays {
    uint16_t slot_capacity;
    uint16_t *slots;
    uint16_t address_capacity;
    arcp_sockaddr *addresses;
} arcp_txflow_arrays;

aud_error arcp_txflow_record_read(const dgcp_header *header, const uint8_t *head, dr_txflow_desc *out,
                                  arcp_txflow_arrays *arrays);

typedef struct arcp_rxflow_blocks {
    uint16_t kind;
    const uint8_t *head;
    const uint8_t *status;
    const uint8_t *addresses;
} arcp_rxflow_blocks;

aud_error arcp_rxflow_blocks_read(const dgcp_header *header, const uint8_t *head, arcp_rxflow_blocks *out);

// Receive flow status block: byte receive state at 4; for audio, from a
// size of 6 units, BE16 transport kind at 8 and transport parameters at 10;
// BE16 slot count at 12 and the first slot map block at 14.
enum {
    k_arcp_rxflow_status_state = 4,
    k_arcp_rxflow_status_kind = 8,
    k_arcp_rxflow_status_transport = 10,
    k_arcp_rxflow_status_slots = 12,
    k_arcp_rxflow_status_slot_map = 14,
    k_arcp_rxflow_status_transport_units = 6,
};

// Fills a model flow of the record's kind from its blocks: id, flag bits
// and field mask (0 with head flag 0x1, else slot count, address count,
// slots and addresses), name, format, latency, attribute flag, receive
// state, transport (0 when its parameters do not read), slots from the
// slot map and IPv4 addresses with their interface status. Counts stop at
// the flow's own room. AUD_ERR_INVALIDPARAMETER for a flow of another kind,
// AUD_ERR_INVALIDDATA for a slot map that does not read.
aud_error arcp_rxflow_blocks_decode(const dgcp_header *header, const arcp_rxflow_blocks *blocks, dr_rxflow *flow);

#endif
