/*
 * Keeps a single process-wide listener state, reset on first use, and updates it from the conmon
 * client's callbacks. Metering messages mark the levels as changed; responses clear the waiting
 * flag and keep the result.
 */
#include "meter.h"

#include <string.h>

#include "app_util.h"

namespace {

meter_State g_meter_state;
bool g_meter_state_ready = false;

} // namespace

void meter_StateReset(meter_State *state)
{
    // Zeroing comes first so the level reset and the -1 descriptors set after it survive; -1 marks
    // a socket or line that is not open.
    memset(state, 0, sizeof(*state));
    meter_LevelsReset(state->levels);
    state->udp_fd = -1;
    state->serial_fd = -1;
}

meter_State *meter_GetState(void)
{
    if (!g_meter_state_ready) {
        meter_StateReset(&g_meter_state);
        g_meter_state_ready = true;
    }
    return &g_meter_state;
}

void meter_OnMeteringMessage(conmon_client *client, uint16_t channel_type, int direction,
                             const conmon_message_head *head, const uint8_t *body)
{
    (void)client;
    (void)channel_type;
    (void)direction;
    if (!head || !util_VendorIdEquals(conmon_message_head_get_vendor_id(head), CONMON_VENDOR_ID_LUMIVANE))
        return;
    meter_State *state = meter_GetState();
    // levels_changed is set only when the apply reports at least one change; it is never cleared
    // here.
    if (meter_ApplyLevels(state->levels, body, conmon_message_head_get_body_size(head)) > 0)
        state->levels_changed = 1;
}

void meter_OnResponse(conmon_client *client, conmon_request *request, aud_error result)
{
    (void)client;
    (void)request;
    meter_State *state = meter_GetState();
    state->waiting = 0;
    state->result = result;
}

void meter_OnNetworksChanged(conmon_client *client)
{
    // The table is read so that the client keeps it current; the listener
    // itself needs no address of its own.
    (void)conmon_client_get_networks(client);
}
