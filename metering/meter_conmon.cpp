// The listener's link to the conmon server: the first connection at
// start-up, and afterwards the metering registration made again on every
// new link the client builds after a timeout, a refusal or a server that
// went and came back.

#include "meter.h"

#include <stdio.h>

#include "app_util.h"

namespace {

// A registration the server refused is asked again after this long, so
// that a server that keeps refusing is not flooded.
const aud_utime k_meter_register_retry = {1, 0};

conmon_request g_meter_registered;

int meter_connected(const meter_State *state)
{
    return state->client && conmon_client_get_connection_state(state->client) == CONMON_CLIENT_LOCAL_CONNECTED;
}

void meter_on_registered(conmon_client *client, conmon_request *request, aud_error result)
{
    (void)client;
    meter_State *state = meter_GetState();
    if (!request || request != state->registration)
        return;
    if (result == AUD_SUCCESS) {
        state->registration = METER_REQUEST_DONE;
        return;
    }
    state->registration = NULL;
    char text[AUD_ERROR_MESSAGE_SIZE];
    util_WaitReportPrint(&state->conmon_wait, "Metering registration refused: %s", aud_error_message(result, text));
}

} // namespace

conmon_request *const METER_REQUEST_DONE = &g_meter_registered;

aud_error meter_Connect(meter_State *state, const aud_utime *time)
{
    conmon_client_set_connection_state_callback(state->client, meter_OnConnectionState);
    util_WaitReportEnd(&state->conmon_wait);
    aud_error result = conmon_client_auto_connect(state->client);
    if (result != AUD_SUCCESS)
        return result;
    aud_utime deadline;
    result = aud_utime_now(&deadline);
    if (result != AUD_SUCCESS)
        return result;
    util_UtimeAdd(&deadline, time);
    for (;;) {
        if (meter_connected(state))
            return AUD_SUCCESS;
        aud_utime now;
        result = aud_utime_now(&now);
        if (result != AUD_SUCCESS)
            return result;
        if (util_UtimeCompare(&now, &deadline) >= 0) {
            aud_error why = conmon_client_get_link_error(state->client);
            return why != AUD_SUCCESS ? why : AUD_ERR_TIMEDOUT;
        }
        aud_utime left = deadline;
        util_UtimeSub(&left, &now);
        result = util_RunOnce(state->runtime, -1, NULL, &left);
        if (result != AUD_SUCCESS)
            return result;
    }
}

void meter_OnConnectionState(conmon_client *client, int unused)
{
    (void)unused;
    meter_State *state = meter_GetState();
    if (client != state->client)
        return;
    int link = util_OnConmonLinkChanged(client, &state->conmon_wait);
    if (link == CONMON_CLIENT_LOCAL_CONNECTED) {
        // A new link holds no registration at the server, and the client
        // forgot the metering handler with the old one.
        state->registration = NULL;
        state->register_after = AUD_UTIME_ZERO;
    } else if (link == CONMON_CLIENT_LOCAL_RECONNECT_PENDING) {
        // The client gave back what it had sent on the old link.
        state->registration = NULL;
    }
}

void meter_ReportConmonWait(meter_State *state)
{
    util_ReportConmonWait(state->client, &state->conmon_wait);
}

void meter_KeepRegistered(meter_State *state)
{
    meter_ReportConmonWait(state);
    if (state->registration != NULL || !meter_connected(state))
        return;
    aud_utime now;
    if (aud_utime_now(&now) != AUD_SUCCESS || util_UtimeCompare(&now, &state->register_after) < 0)
        return;
    state->register_after = now;
    util_UtimeAdd(&state->register_after, &k_meter_register_retry);
    conmon_request *request = NULL;
    aud_error result = conmon_client_register_monitoring_messages(state->client, meter_on_registered, &request,
                                                                  CONMON_CHANNEL_TYPE_METERING,
                                                                  CONMON_CHANNEL_DIRECTION_LOCAL,
                                                                  meter_OnMeteringMessage);
    if (result == AUD_SUCCESS)
        state->registration = request;
}
