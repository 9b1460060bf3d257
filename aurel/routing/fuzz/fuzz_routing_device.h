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

}  // namespace

#endif
