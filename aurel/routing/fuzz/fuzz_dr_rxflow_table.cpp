// Fuzzes the receive flow table of an ACTIVE device: each input is read as
// an older (0x3200) and as a current (0x3600) receive flow response into
// the device's table, and every getter then reads every flow through a
// handle. The device is opened again when an input put it into ERROR.

#include "dr_rxflow_table.h"
#include "fuzz_routing_device.h"

namespace {

void read_flow(dr_flow_handle *handle)
{
    uint16_t value = 0, slots = 0, addresses = 0;
    uint32_t word = 0;
    int flag = 0;
    const char *first = NULL, *second = NULL;
    dr_rxflow_get_id(handle, &value);
    dr_rxflow_get_number(handle, &value);
    touch_string(dr_rxflow_get_name(handle));
    dr_rxflow_get_strings(handle, &first, &second);
    touch_string(first);
    touch_string(second);
    dr_rxflow_is_manual(handle, &flag);
    dr_rxflow_is_multicast(handle, &flag);
    dr_rxflow_get_latency_us(handle, &word);
    dr_rxflow_get_interface_status(handle, &word);
    dr_rxflow_get_num_slots(handle, &slots);
    for (uint16_t s = 0; s < slots; s++) {
        uint16_t size = 0;
        dr_rxflow_get_slot_size(handle, s, &size);
        for (uint16_t n = 0; n < size; n++) {
            dr_rxchannel *channel = NULL;
            if (dr_rxflow_get_slot_channel(handle, s, n, &channel) == AUD_SUCCESS)
                touch_string(dr_rxchannel_get_name(channel));
        }
    }
    dr_rxflow_get_num_addresses(handle, &addresses);
    for (uint16_t a = 0; a < addresses; a++) {
        dr_rxflow_address address;
        dr_rxflow_get_address(handle, a, &address);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const FuzzFlowTable target = {
        {ARCP_OP_RXFLOWS, ARCP_OP_RXFLOWS_TYPED},
        []() -> void * { return dr_device_rxflow_table(g_device); },
        [](void *table, const dgcp_header *header) {
            dr_rxflow_table_add_response((dr_rxflow_table *)table, header, NULL);
        },
        [](const void *table) { return dr_rxflow_table_get_count((const dr_rxflow_table *)table); },
        [](void *table, uint16_t index, dr_flow_handle **out) {
            return dr_rxflow_table_get_handle((dr_rxflow_table *)table, k_dr_kind_all, index, out);
        },
        read_flow,
        []() { dr_device_drop_rxflows(g_device); },
    };
    return fuzz_flow_table(target, data, size);
}
