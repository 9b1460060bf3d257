// Fuzzes the 44-byte receive flow record list, its address tables and its
// slot tables.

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
    if (dgcp_header_get_length(header) >= 16) {
        arcp_slot_entry entries[16];
        arcp_slot_list slots = {0, 16, 0, entries};
        arcp_slot_table_read(header, dgcp_offset_load(packet.bytes.data() + 14), &slots);
    }
    return 0;
}
