// An ACTIVE routing device for the fuzz targets that feed it responses:
// opened on a UDP port nothing listens on, its capabilities answered from
// here (4 transmit and 8 receive channels, 2 transmit and 2 receive flows
// of 4 slots, 2 interfaces, every receive flow statistic). Follow-up
// requests go nowhere and are cancelled.

#ifndef FUZZ_ROUTING_DEVICE_H
#define FUZZ_ROUTING_DEVICE_H

#include <string.h>

#include "arcp_device.h"
#include "dr_device_internal.h"
#include "dr_flow_handle.h"
#include "fuzz_routing_common.h"

namespace {

// A port nothing listens on: the follow-up requests go nowhere.
const uint16_t k_discard_port = 9;

aud_env *g_env;
dr_devices *g_devices;
dr_device *g_device;

void ignore(dr_device *, dr_request *, aud_error) {}

void settle()
{
    aud_utime zero = {0, 0};
    aud_event_loop_run_once(g_env->loop, &zero, NULL);
}

// Answers the device's pending request with the packet.
void answer(dr_request *request, dgcp_packet &packet)
{
    dgcp_header *header = dgcp_packet_header(&packet);
    dgcp_header_set_length(header, dgcp_packet_get_length(&packet));
    dr_device_handle_response(g_device, request, header);
}

dr_request *pending()
{
    for (uint32_t i = 0; i < g_devices->num_slots; i++) {
        if (g_devices->slots[i].in_use)
            return &g_devices->slots[i];
    }
    return NULL;
}

bool open_active()
{
    if (g_device) {
        dr_device_close(g_device);
        settle();
        g_device = NULL;
    }
    if (dr_device_open_local_udp(g_devices, k_discard_port, 0, &g_device) != AUD_SUCCESS)
        return false;
    dr_request *request = NULL;
    if (dr_device_query_capabilities(g_device, ignore, &request) != AUD_SUCCESS)
        return false;
    dgcp_packet packet;
    memset(&packet, 0, sizeof(packet));
    uint32_t values[ARCP_CAPS_FIELD_COUNT] = {};
    values[ARCP_CAPS_TX_CHANNELS] = 4;
    values[ARCP_CAPS_RX_CHANNELS] = 8;
    values[ARCP_CAPS_RX_FLOWS] = 2;
    values[ARCP_CAPS_RX_FLOW_SLOTS] = 4;
    values[ARCP_CAPS_TX_FLOWS] = 2;
    values[ARCP_CAPS_TX_FLOW_SLOTS] = 4;
    values[ARCP_CAPS_INTERFACES] = 2;
    values[ARCP_CAPS_TX_LABELS] = 4;
    values[ARCP_CAPS_DISPLAY_GROUPS] = 2;
    values[ARCP_CAPS_RXFLOW_ERROR_FLAGS] = 1;
    values[ARCP_CAPS_RXFLOW_STATS_MASK] = 0x1F;
    arcp_capabilities_response_init(&packet, dgcp_packet_header(&request->packet), values);
    answer(request, packet);
    request = pending();
    if (!request)
        return false;
    memset(&packet, 0, sizeof(packet));
    dgcp_header_init_response(dgcp_packet_header(&packet), dgcp_packet_header(&request->packet));
    answer(request, packet);
    return dr_device_get_state(g_device) == DR_DEVICE_STATE_ACTIVE;
}

}  // namespace

namespace {

// The environment and an ACTIVE device; false when either cannot be had.
inline bool fuzz_device_ready()
{
    if (!g_env) {
        if (aud_env_new_with_loop(&g_env, NULL) != AUD_SUCCESS || dr_devices_new_env(g_env, &g_devices) != AUD_SUCCESS)
            return false;
    }
    return (g_device && dr_device_get_state(g_device) == DR_DEVICE_STATE_ACTIVE) || open_active();
}

// Cancels what a response sent on.
inline void fuzz_device_cancel_pending()
{
    dr_request *request;
    while ((request = pending()) != NULL)
        dr_devices_cancel_request(g_devices, request);
}

// A flow table target: each input read as an older and as a current flow
// response into the device's table of one direction, every flow then read
// through a handle; the flows of one input never meet the next input's.
struct FuzzFlowTable {
    uint16_t opcodes[2];  // older, current
    void *(*table)();     // the device's table, NULL when it has none
    void (*add)(void *table, const dgcp_header *header);
    uint16_t (*count)(const void *table);
    aud_error (*handle_at)(void *table, uint16_t index, dr_flow_handle **out);
    void (*read)(dr_flow_handle *handle);
    void (*drop)();
};

inline int fuzz_flow_table(const FuzzFlowTable &target, const uint8_t *data, size_t size)
{
    FuzzPacket packet(data, size);
    if (!packet.ok)
        return 0;
    for (uint16_t opcode : target.opcodes) {
        if (!fuzz_device_ready())
            return 0;
        dgcp_be16_store(&packet.bytes[6], opcode);
        void *table = target.table();
        if (!table)
            return 0;
        target.add(table, packet.header());
        for (uint16_t i = 0; i < target.count(table); i++) {
            dr_flow_handle *handle = NULL;
            if (target.handle_at(table, i, &handle) != AUD_SUCCESS)
                continue;
            target.read(handle);
            dr_flow_handle_release(&handle);
        }
        target.drop();
    }
    return 0;
}

}  // namespace

#endif
