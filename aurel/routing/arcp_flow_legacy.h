// Flow records of the older protocol: the fixed (48-byte, from 0x2800) and
// variable receive flow records with their address lists, slot bitmaps,
// trailing block and slot maps, and the older transmit flow record with its
// info block.
//
// Older flow responses list their records as an item array of BE16
// offsets; a receive record whose flags carry 0x4000 is the fixed form.

#ifndef ARCP_FLOW_LEGACY_H
#define ARCP_FLOW_LEGACY_H

#include <stdint.h>

#include "arcp_flow_records.h"
#include "arcp_sockaddr.h"
#include "dgcp_packet.h"
#include "dr_model.h"

enum {
    k_arcp_rxflow_fixed_size = 48,
    k_arcp_rxflow_variable_head = 20,
    k_arcp_rxflow_trailing_size = 16,
    k_arcp_txflow_legacy_head = 18,
    k_arcp_txflow_info_min_size = 20,
    k_arcp_rxflow_fixed_addresses = 2,
    // A multicast group written without a port goes out on this one.
    k_arcp_multicast_default_port = 4321,
    // Channels one slot map run can hold before it is written out.
    k_arcp_slot_map_run_size = 64,
    // Channels a run may skip before a new block is started.
    k_arcp_slot_map_max_gap = 7,
};

// Flags of older flow records.
enum {
    ARCP_LEGACY_FLOW_FIXED = 0x4000,
    ARCP_LEGACY_FLOW_BIT0 = 0x2,
    ARCP_LEGACY_FLOW_BIT1 = 0x200,
    ARCP_LEGACY_FLOW_NOT_BIT1 = 0x1,
};

// Appends a record and its offset as the next item of the body's offset
// array (dgcp_packet_init_array, item size 2). NULL when there is no room.
uint8_t *arcp_rxflow_fixed_add(dgcp_packet *packet, uint16_t flow_id, const aurel_audio_format *format,
                               uint16_t addresses, uint16_t slots);
// The variable form also reserves every slot bitmap (words 16-bit words
// each) in one zeroed area.
uint8_t *arcp_rxflow_variable_add(dgcp_packet *packet, uint16_t flow_id, const aurel_audio_format *format,
                                  uint16_t addresses, uint16_t slots, uint16_t words);
// An 8-byte IPv4 record stored by index; AUD_ERR_RANGE beyond the count.
aud_error arcp_rxflow_legacy_set_address(dgcp_packet *packet, uint8_t *record, uint16_t index,
                                         const arcp_sockaddr *address);
// Transport kind 3 with its parameter block (fixed form at 28 and 30).
aud_error arcp_rxflow_fixed_set_transport(dgcp_packet *packet, uint8_t *record, const arcp_transport_params *params);
// The trailing block of the variable form, made on first use.
uint8_t *arcp_rxflow_variable_trailing(dgcp_packet *packet, uint8_t *record);
aud_error arcp_rxflow_variable_set_latency(dgcp_packet *packet, uint8_t *record, uint32_t latency_ns);
// Bitmap of slot i (w words) of a variable record being written.
uint8_t *arcp_rxflow_variable_bitmap(dgcp_packet *packet, uint8_t *record, uint16_t slot);

// Receive channel c (1-based) is bit (c - 1) mod 16 of word (c - 1) / 16.
int arcp_bitmap16_test(const uint8_t *bitmap, uint16_t words, uint16_t channel);
void arcp_bitmap16_set(uint8_t *bitmap, uint16_t words, uint16_t channel);

// Slot maps of the fixed form: runs {BE16 first channel, BE16 count, BE16
// next, count bytes of 1-based slot numbers}, the first linked from record
// offset 38.
typedef struct arcp_slot_map_writer {
    dgcp_packet *packet;
    uint8_t *link;  // the field the next block's offset goes into
    uint16_t start;
    uint16_t used;
    int open;
    uint8_t run[k_arcp_slot_map_run_size];
} arcp_slot_map_writer;

void arcp_slot_map_init(arcp_slot_map_writer *writer, dgcp_packet *packet, uint8_t *record);
// The same with the first block linked from any offset field.
void arcp_slot_map_init_at(arcp_slot_map_writer *writer, dgcp_packet *packet, uint8_t *link_field);
// AUD_ERR_INVALIDPARAMETER for a channel at or below the run's start,
// AUD_ERR_NOMEMORY when a block does not fit.
aud_error arcp_slot_map_put(arcp_slot_map_writer *writer, uint16_t channel, uint8_t slot);
aud_error arcp_slot_map_flush(arcp_slot_map_writer *writer);

// A whole older receive flow (request 0x3201) from a model flow, as the next
// record of the body's offset array: flags from the flow's flag bits; the
// addresses up to the last entry that has an address or a port (entries
// with none set: AUD_ERR_INVALIDDATA); the fixed form (fixed set) with its
// latency, RTP parameters and a slot map holding each of receive channels
// 1..channels in the first slot that has it; the variable form with a
// trailing block and one bitmap per slot. AUD_ERR_NOMEMORY when full (the
// packet is then as it was).
aud_error arcp_rxflow_legacy_write(dgcp_packet *packet, const dr_rxflow *flow, int fixed, uint16_t channels);

// Puts each receive channel of the map into the flow's slot set of its slot
// (slots up to the flow's slot count). AUD_ERR_INVALIDDATA for a block that
// does not lie inside the packet, an odd count, or a link that does not
// move forward (a map that would loop).
aud_error arcp_slot_map_read(const dgcp_header *header, uint16_t offset_net, dr_rxflow *flow);

// Readers of older receive flow responses.
// 1 when every listed record lies inside the packet, else 0.
int arcp_rxflow_legacy_check(const dgcp_header *header);
// Record index, NULL when it does not lie wholly inside the packet.
const uint8_t *arcp_rxflow_legacy_get(const dgcp_header *header, unsigned int index);
// Fills the flow: id, flag bits, audio format, addresses (IPv4; up to the
// flow's room), slots (into the flow's slot sets, within their capacity),
// and, from version 0x2600, latency, receive state, interface status and
// transport. AUD_ERR_INVALIDDATA for a slot map block or bitmap that does
// not lie inside the packet, an odd slot map count or a looping map.
aud_error arcp_rxflow_legacy_read(const dgcp_header *header, const uint8_t *record, dr_rxflow *flow);

// Older transmit flow record: {id, flags, format, n, s, n address offsets,
// s channel numbers, info block offset}. A record with only the id asks
// the device to delete the flow.
uint8_t *arcp_txflow_legacy_add(dgcp_packet *packet, const dr_txflow_desc *desc);
// Reads a record listed in an older transmit flow response; the info block
// only from versions above 0x2600.
aud_error arcp_txflow_legacy_read(const dgcp_header *header, const uint8_t *record, dr_txflow_desc *out,
                                  arcp_txflow_arrays *arrays);
const uint8_t *arcp_txflow_legacy_get(const dgcp_header *header, unsigned int index);

#endif
