// The 44-byte receive flow record of request 0x3241 and its slot tables.
//
// Body: {byte 8, byte 0, BE16 first flow record, BE16 first stand-alone slot
// table, 2 bytes}. Records form a list through their link field, each new
// record at the front; a slot table hangs from its record or, without one,
// from the body's own list.
//
// Record: 0 size 44, 2 flow id, 4 link, 6 slot table, 8 BE32 flags,
// 12 BE32 field mask, 16 name, 18 second string, 20 first string, 22 slot
// count, 24 audio format record, 32 BE32 latency, 36 value A, 38 value B,
// 41 receive state, 42 address table {0, count, {status, 0, BE16 offset of
// an 8-byte IPv4 socket address record} per address}.
//
// Slot table: {BE16 flow id, BE16 link, BE16 count, 2 bytes} then per entry
// {BE16 receive channel, byte reserved, byte flags, BE16 value, BE16 offset
// of the transmit channel name}.

#ifndef ARCP_RXFLOW_RECORD_H
#define ARCP_RXFLOW_RECORD_H

#include <stdint.h>

#include "arcp_name_items.h"
#include "dgcp_packet.h"
#include "dr_model.h"

enum {
    k_arcp_rxflow_record_size = 44,
    k_arcp_rxflow_body_size = 8,
    k_arcp_slot_entry_size = 8,
    // Entries one request carries at most.
    k_arcp_slot_list_max = 128,
    k_arcp_slot_name_size = k_dr_name_size,
};

typedef struct arcp_slot_entry {
    uint16_t channel;
    uint16_t value;
    uint8_t flags;
    char name[k_arcp_slot_name_size];
} arcp_slot_entry;

typedef struct arcp_slot_list {
    uint32_t count;
    uint32_t capacity;
    uint16_t flow_id;
    arcp_slot_entry *entries;
} arcp_slot_list;

uint16_t arcp_rxflow_config_body_init(dgcp_packet *packet);

// Writes the record at the front of the body's list and, when slots is
// given, the slot table after it, linked to the record; names go through
// the string table. AUD_ERR_NOMEMORY when full (the packet is then as it
// was). A template without a record writes its table alone with
// arcp_slot_table_write.
aud_error arcp_rxflow_record_write(dgcp_packet *packet, const dr_rxflow *flow, const arcp_slot_list *slots,
                                   uint8_t **record_out, uint8_t **table_out, arcp_string_table *strings);
// A slot table linked from the record's field, or from the body when record
// is NULL.
uint8_t *arcp_slot_table_write(dgcp_packet *packet, uint8_t *record, const arcp_slot_list *slots,
                               arcp_string_table *strings);

// The record linked from record, or the body's first (record NULL); NULL at
// the end or when the link does not resolve to a whole record.
const uint8_t *arcp_rxflow_record_first(const dgcp_header *header, const uint8_t *record);
// Walks the list into records (at most max); a list that loops back stops
// at the first repeat.
unsigned int arcp_rxflow_record_collect(const dgcp_header *header, const uint8_t **records, unsigned int max);
// Fills the flow from the record (addresses up to the capacity and the
// flow's own room) and, when slots is given, the slot list (empty for a
// record without a slot table). AUD_ERR_INVALIDDATA
// for a record or table that does not lie in the packet.
aud_error arcp_rxflow_record_read(const dgcp_header *header, const uint8_t *record, dr_rxflow *flow,
                                  uint16_t address_capacity, arcp_slot_list *slots);
// The slot table at an offset: min(capacity, count) entries.
aud_error arcp_slot_table_read(const dgcp_header *header, uint16_t offset_net, arcp_slot_list *slots);
// The stand-alone slot tables of a body (those not hanging from a record):
// previous 0 gives the offset (as stored) of the body's first table, else
// the offset the table at previous links to. 0 at the end, or when the
// table there does not lie in the packet; a caller bounds the walk.
uint16_t arcp_slot_table_get(const dgcp_header *header, uint16_t previous_net);

#endif
