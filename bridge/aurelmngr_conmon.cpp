// The conmon client of the bridge: its creation and connection, the eight
// registrations and queries that keep the status caches filled, and the
// tick that sends them until each has succeeded once.

#include "aurelmngr_internal.h"

#include <stdio.h>

namespace {

const aud_utime k_aurelmngr_tick = {1, 0};
const conmon_ipc_timeout k_aurelmngr_periodic_timeout = {2, 0};

// The client gives back, unanswered, every request it sent on a link that
// went down, so their handles must not be matched again; and a new link
// starts with no registration or query at the server, so each goes out
// again once it is up.
void aurelmngr_forget_conmon_requests(aurelmngr_Context *context)
{
    context->on_demand = NULL;
    for (int slot = 0; slot < AURELMNGR_PERIODIC_SLOTS; slot++)
        context->periodic[slot] = NULL;
}

// The first connection of a client: the open goes no further until the
// server has answered the Connect. The client itself tries again after a
// refusal, a Connect left unanswered or a missing server, and later keeps
// the link alive and rebuilds it when it is lost.
aud_error aurelmngr_connect(aurelmngr_Context *context)
{
    util_WaitReportEnd(&context->conmon_wait);
    aud_error result = conmon_client_auto_connect(context->client);
    if (result != AUD_SUCCESS)
        return result;
    while (conmon_client_get_connection_state(context->client) != CONMON_CLIENT_LOCAL_CONNECTED) {
        aurelmngr_ReportConmonWait(context);
        if (aurelmngr_RunOnce(context->runtime, -1, NULL) != AUD_SUCCESS)
            aurelmngr_Pause();
    }
    return AUD_SUCCESS;
}

aud_error aurelmngr_register(aurelmngr_Context *context, int slot, uint16_t channel_type, uint16_t direction,
                             conmon_client_message_callback on_message)
{
    return conmon_client_register_monitoring_messages(context->client, aurelmngr_OnConmonResponse,
                                                      &context->periodic[slot], channel_type, direction,
                                                      on_message);
}

aud_error aurelmngr_send_periodic(aurelmngr_Context *context, int slot)
{
    switch (slot) {
    case AURELMNGR_SLOT_STATUS_LOCAL:
        return aurelmngr_register(context, slot, CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_DIRECTION_LOCAL,
                                  aurelmngr_OnStatusMessage);
    case AURELMNGR_SLOT_STATUS_REMOTE:
        return aurelmngr_register(context, slot, CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_DIRECTION_REMOTE,
                                  aurelmngr_OnStatusMessage);
    case AURELMNGR_SLOT_METERING_LOCAL:
        return aurelmngr_register(context, slot, CONMON_CHANNEL_TYPE_METERING, CONMON_CHANNEL_DIRECTION_LOCAL,
                                  aurelmngr_OnMeteringMessage);
    default: {
        size_t length = aurelmngr_BuildQueryBody(context, slot);
        if (length == 0)
            return AUD_ERR_INVALIDPARAMETER;
        return aurelmngr_SendControl(context, NULL, length, &k_aurelmngr_periodic_timeout, &context->periodic[slot]);
    }
    }
}

} // namespace

conmon_request aurelmngr_RequestDone;

aud_error aurelmngr_OpenConmon(aurelmngr_Context *context)
{
    conmon_client_config *config = conmon_client_config_new(AURELMNGR_CLIENT_NAME);
    if (!config)
        return AUD_ERR_NOMEMORY;
    conmon_client_config_enable_metering_channel(config, 1);
    aud_error result = conmon_client_new_dapi(context->api, config, &context->client);
    conmon_client_config_delete(config);
    if (result != AUD_SUCCESS) {
        context->client = NULL;
        aurelmngr_CloseConmon(context);
        return result;
    }
    conmon_client_set_context(context->client, context);
    conmon_client_set_connection_state_callback(context->client, aurelmngr_OnConmonConnectionState);
    conmon_client_set_networks_changed_callback(context->client, aurelmngr_OnConmonNetworksChanged);
    conmon_client_set_aurel_device_name_changed_callback(context->client, aurelmngr_OnConmonDeviceNameChanged);
    result = aurelmngr_connect(context);
    if (result != AUD_SUCCESS)
        aurelmngr_CloseConmon(context);
    return result;
}

void aurelmngr_ReportConmonWait(aurelmngr_Context *context)
{
    util_ReportConmonWait(context->client, &context->conmon_wait);
}

void aurelmngr_CloseConmon(aurelmngr_Context *context)
{
    conmon_client_delete(context->client);
    context->client = NULL;
    aurelmngr_forget_conmon_requests(context);
}

void aurelmngr_SendPendingRequests(aurelmngr_Context *context)
{
    // Until the server has accepted the connection nothing can reach it.
    if (!context->client || conmon_client_get_connection_state(context->client) != CONMON_CLIENT_LOCAL_CONNECTED)
        return;
    for (int slot = 0; slot < AURELMNGR_PERIODIC_SLOTS; slot++) {
        if (context->periodic[slot] != NULL)
            continue;
        if (aurelmngr_send_periodic(context, slot) != AUD_SUCCESS)
            context->periodic[slot] = NULL;
    }
}

void aurelmngr_Tick(void)
{
    aurelmngr_Context *context = aurelmngr_GetContext();
    aud_utime now;
    if (aud_utime_now(&now) != AUD_SUCCESS || util_UtimeCompare(&now, &context->next_tick) < 0)
        return;
    context->next_tick = now;
    util_UtimeAdd(&context->next_tick, &k_aurelmngr_tick);
    context->tick_count++;
    printf("Info: aurelmngr_Tick(%d).\n", (int)context->tick_count);
    if (context->reopen_pending && !context->api) {
        if (aurelmngr_Open() == 0)
            context->reopen_pending = 0;
        else
            printf("ERROR: aurelmngr_Open() failed\n");
        fflush(stdout);
        return;
    }
    aurelmngr_ReportConmonWait(context);
    aurelmngr_SendPendingRequests(context);
    fflush(stdout);
}

void aurelmngr_OnConmonResponse(conmon_client *client, conmon_request *request, aud_error result)
{
    aurelmngr_Context *context = (aurelmngr_Context *)conmon_client_get_context(client);
    if (!context)
        return;
    char text[AUD_ERROR_MESSAGE_SIZE];
    printf("INFO: Got response for connection request 0x%p: %s\n", (void *)request, aud_error_message(result, text));
    context->on_demand = NULL;
    context->result = result;
    context->waiting = 0;
    if (!request)
        return;
    for (int slot = 0; slot < AURELMNGR_PERIODIC_SLOTS; slot++) {
        if (context->periodic[slot] == request)
            context->periodic[slot] = result == AUD_SUCCESS ? AURELMNGR_REQUEST_DONE : NULL;
    }
}

void aurelmngr_OnConmonConnectionState(conmon_client *client, int unused)
{
    (void)unused;
    aurelmngr_Context *context = (aurelmngr_Context *)conmon_client_get_context(client);
    if (!context || client != context->client)
        return;
    switch (util_OnConmonLinkChanged(client, &context->conmon_wait)) {
    case CONMON_CLIENT_LOCAL_CONNECTED:
        aurelmngr_forget_conmon_requests(context);
        aurelmngr_SendPendingRequests(context);
        fflush(stdout);
        break;
    case CONMON_CLIENT_LOCAL_RECONNECT_PENDING:
        aurelmngr_forget_conmon_requests(context);
        break;
    default:
        // An attempt under way, or the client being closed.
        break;
    }
}

void aurelmngr_OnConmonNetworksChanged(conmon_client *client)
{
    (void)client;
}

void aurelmngr_OnConmonDeviceNameChanged(conmon_client *client)
{
    const char *name = conmon_client_get_aurel_device_name(client);
    printf("  Aurel device name changed, now \"%s\"\n", name ? name : "");
}
