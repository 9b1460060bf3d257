// Fuzzes the older flow readers: the receive record list (fixed records with
// slot maps, variable records with bitmaps and trailing blocks) and the
// older transmit records with their info blocks.

#include "arcp_flow_legacy.h"
#include "dr_rxflow.h"
#include "fuzz_routing_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzPacket packet(data, size);
    if (!packet.ok)
        return 0;
    const dgcp_header *header = packet.header();
    static dr_rxflow *flow = dr_rxflow_new_standalone(8, 2, 128);
    arcp_rxflow_legacy_check(header);
    for (unsigned int i = 0; i < 256; i++) {
        const uint8_t *record = arcp_rxflow_legacy_get(header, i);
        if (record) {
            dr_rxflow_reset(flow);
            arcp_rxflow_legacy_read(header, record, flow);
        }
        const uint8_t *tx = arcp_txflow_legacy_get(header, i);
        if (tx) {
            uint16_t slots[32];
            arcp_sockaddr addresses[2];
            arcp_txflow_arrays arrays = {32, slots, 2, addresses};
            dr_txflow_desc desc;
            if (arcp_txflow_legacy_read(header, tx, &desc, &arrays) == AUD_SUCCESS) {
                touch_string(desc.name);
                touch_string(desc.first_string);
                touch_string(desc.second_string);
            }
        }
        if (!record && !tx && i >= dgcp_header_get_item_count(header))
            break;
    }
    return 0;
}
