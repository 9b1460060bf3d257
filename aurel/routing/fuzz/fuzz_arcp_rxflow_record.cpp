// Fuzzes the 44-byte receive flow record list, its address tables and its
// slot tables, those of the records and the stand-alone ones.

#include "arcp_rxflow_record.h"
#include "dr_rxflow.h"
#include "fuzz_routing_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzPacket packet(data, size);
    if (!packet.ok)
        return 0;
    const dgcp_header *header = packet.header();
    static dr_rxflow *flow = dr_rxflow_new_standalone(8, 2, 64);
    const uint8_t *records[64];
    unsigned int count = arcp_rxflow_record_collect(header, records, 64);
    for (unsigned int i = 0; i < count; i++) {
        dr_rxflow_reset(flow);
        arcp_slot_entry entries[16];
        arcp_slot_list slots = {0, 16, 0, entries};
        arcp_rxflow_record_read(header, records[i], flow, 2, &slots);
        for (uint32_t e = 0; e < slots.count; e++)
            touch_string(entries[e].name);
    }
    // The stand-alone tables, as a response walk takes them: bounded by the
    // tables a packet can hold.
    uint16_t at = 0;
    for (unsigned int step = 0; step < k_dgcp_packet_default_capacity / k_arcp_slot_entry_size; step++) {
        at = arcp_slot_table_get(header, at);
        if (!at)
            break;
        arcp_slot_entry entries[16];
        arcp_slot_list slots = {0, 16, 0, entries};
        arcp_slot_table_read(header, at, &slots);
    }
    return 0;
}
