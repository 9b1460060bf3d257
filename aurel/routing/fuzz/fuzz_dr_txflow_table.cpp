// Fuzzes the transmit flow table of an ACTIVE device: each input is read as
// an older (0x2200) and as a current (0x2600) transmit flow response into
// the device's table, and every getter then reads every flow through a
// handle. The device is opened again when an input put it into ERROR.

#include "dr_txchannel.h"
#include "dr_txflow_table.h"
#include "fuzz_routing_device.h"

namespace {

void read_flow(dr_flow_handle *handle)
{
    uint16_t value = 0, slots = 0, addresses = 0;
    uint32_t word = 0;
    int flag = 0;
    const char *first = NULL, *second = NULL;
    dr_txflow_get_id(handle, &value);
    dr_txflow_get_number(handle, &value);
    touch_string(dr_txflow_get_name(handle));
    dr_txflow_get_strings(handle, &first, &second);
    touch_string(first);
    touch_string(second);
    dr_txflow_is_deletable(handle, &flag);
    dr_txflow_get_format(handle, &word, &value);
    dr_txflow_get_latency_us(handle, &word);
    dr_txflow_get_transport(handle, &value);
    dr_txflow_get_origin_session_id(handle);
    dr_txflow_get_num_slots(handle, &slots);
    for (uint16_t s = 0; s < slots; s++) {
        dr_txchannel *channel = NULL;
        if (dr_txflow_get_slot(handle, s, &channel) == AUD_SUCCESS && channel)
            touch_string(dr_txchannel_get_name(channel));
    }
    dr_txflow_get_num_addresses(handle, &addresses);
    for (uint16_t a = 0; a < addresses; a++) {
        dr_txflow_address address;
        dr_txflow_get_address(handle, a, &address);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const FuzzFlowTable target = {
        {ARCP_OP_TXFLOWS, ARCP_OP_TXFLOWS_TYPED},
        []() -> void * { return dr_device_txflow_table(g_device); },
        [](void *table, const dgcp_header *header) {
            uint16_t largest[k_dr_kind_count];
            dr_txflow_table_add_response((dr_txflow_table *)table, header, largest);
        },
        [](const void *table) { return dr_txflow_table_get_count((const dr_txflow_table *)table); },
        [](void *table, uint16_t index, dr_flow_handle **out) {
            return dr_txflow_table_get_handle((dr_txflow_table *)table, k_dr_kind_all, index, out);
        },
        read_flow,
        []() { dr_device_drop_txflows(g_device); },
    };
    return fuzz_flow_table(target, data, size);
}
