// Fuzzes the current-protocol flow readers: record heads, transmit flow
// chains with their slots, addresses, strings and transport parameters, and
// receive flow chains, for every record of the offset list.

#include "arcp_channel.h"
#include "arcp_flow_records.h"
#include "dr_rxflow.h"
#include "fuzz_routing_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzPacket packet(data, size);
    if (!packet.ok)
        return 0;
    const dgcp_header *header = packet.header();
    // Indexes without a record are skipped rather than ending the walk, so all 256 are tried.
    for (unsigned int i = 0; i < 256; i++) {
        const uint8_t *head = arcp_object_get(header, i);
        if (!head)
            continue;
        arcp_record_desc desc;
        // The names are touched only on success, because desc is not initialized beforehand.
        if (arcp_record_head_read(header, head, &desc) == AUD_SUCCESS) {
            touch_string(desc.name);
            touch_string(desc.default_name);
        }
        uint16_t slots[64];
        arcp_sockaddr addresses[2];
        // The reader gets room for 64 slots and 2 addresses, the sizes of the arrays above.
        arcp_txflow_arrays arrays = {64, slots, 2, addresses};
        dr_txflow_desc flow;
        if (arcp_txflow_record_read(header, head, &flow, &arrays) == AUD_SUCCESS) {
            touch_string(flow.first_string);
            touch_string(flow.second_string);
            char text[k_arcp_sockaddr_text_size];
            // The count comes from the packet, so it is also capped at 2, the size of addresses.
            for (uint16_t a = 0; a < flow.num_addresses && a < 2; a++)
                arcp_sockaddr_to_string_port(&addresses[a], text, sizeof(text));
        }
        arcp_rxflow_blocks blocks;
        if (arcp_rxflow_blocks_read(header, head, &blocks) == AUD_SUCCESS) {
            // One flow is built on first use and reused for every record; the reset clears what
            // the previous record left in it.
            static dr_rxflow *flow = dr_rxflow_new_standalone(8, 2, 128);
            dr_rxflow_reset(flow);
            flow->head.kind = 0;
            arcp_rxflow_blocks_decode(header, &blocks, flow);
        }
    }
    // Each even position after the header is loaded as a 16-bit offset, so both readers see every
    // offset value the packet holds; at + 1 < length keeps the two-byte load inside the packet's
    // length.
    for (uint16_t at = k_dgcp_header_size; at + 1 < dgcp_header_get_length(header); at += 2) {
        arcp_transport_params params;
        arcp_transport_params_read(header, dgcp_offset_load(&packet.bytes[at]), &params);
        arcp_sockaddr address;
        arcp_sockaddr_read(header, dgcp_offset_load(&packet.bytes[at]), &address);
    }
    return 0;
}
