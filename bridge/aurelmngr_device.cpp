// The local Aurel device as a routing device: opened until it answers its
// capabilities and names queries and reports channels, then kept current
// through its change callback.

#include "aurelmngr_internal.h"

#include <stdio.h>
#include <string.h>

#include "aud_text.h"
#include "dr_device_kind.h"

namespace {

// How often the local device is closed and opened again while it reports
// no channel at all (its ARCP service may still be starting) before the
// open gives up.
const int k_aurelmngr_reopen_budget = 5;
const aud_utime k_aurelmngr_query_wait = {1, 0};
// Every channel of every media kind.
const uint32_t k_aurelmngr_all_kinds = 1;
const int k_aurelmngr_device_addresses = 2;

void aurelmngr_report_device_wait(aurelmngr_Context *context, aud_error result)
{
    char text[AUD_ERROR_MESSAGE_SIZE];
    util_WaitReportPrint(&context->device_wait, "Waiting for the local Aurel device: %s",
                         aud_error_message(result, text));
}

// The channel handles belong to the device: once it is closed they must
// not be reachable from the record.
void aurelmngr_forget_device(aurelmngr_Context *context)
{
    context->local_device = NULL;
    context->routing_query = NULL;
    context->tx_count = 0;
    context->rx_count = 0;
    context->tx_channels = NULL;
    context->rx_channels = NULL;
    context->max_txflows = 0;
    context->max_rxflows = 0;
    memset(context->device_name, 0, sizeof(context->device_name));
}

void aurelmngr_close_device(aurelmngr_Context *context)
{
    if (context->local_device)
        dr_device_close(context->local_device);
    aurelmngr_forget_device(context);
}

aud_error aurelmngr_open_device(aurelmngr_Context *context)
{
    dr_device *device = NULL;
    aud_error result = dr_device_open_local(context->devices, &device);
    if (result != AUD_SUCCESS)
        return result;
    context->local_device = device;
    dr_device_set_context(device, context);
    dr_device_set_changed_callback(device, aurelmngr_OnDeviceChanged);
    aurelmngr_RefreshChannelCounts(context);
    return AUD_SUCCESS;
}

// One query of the open sequence: sent, then awaited for a second. Any
// outcome but an answer means the sequence starts again; the local device
// may start later than the bridge, so the open waits for it, saying why.
aud_error aurelmngr_query(aurelmngr_Context *context,
                          aud_error (*send)(dr_device *, dr_request_callback, dr_request **))
{
    context->routing_query = NULL;
    aud_error result = send(context->local_device, aurelmngr_OnRoutingResponse, &context->routing_query);
    if (result != AUD_SUCCESS) {
        context->routing_query = NULL;
        aurelmngr_report_device_wait(context, result);
        aurelmngr_Pause();
        return result;
    }
    result = aurelmngr_WaitForResponse(context, &k_aurelmngr_query_wait);
    if (result != AUD_SUCCESS)
        aurelmngr_report_device_wait(context, result);
    return result;
}

} // namespace

aud_error aurelmngr_OpenLocalDevice(aurelmngr_Context *context)
{
    int budget = k_aurelmngr_reopen_budget;
    util_WaitReportEnd(&context->device_wait);
    for (;;) {
        // A device in ERROR answers no query; the owner opens it afresh.
        if (context->local_device && dr_device_get_state(context->local_device) == DR_DEVICE_STATE_ERROR)
            aurelmngr_close_device(context);
        if (!context->local_device) {
            aud_error result = aurelmngr_open_device(context);
            if (result != AUD_SUCCESS) {
                aurelmngr_CloseRouting(context);
                return result;
            }
        }
        if (aurelmngr_query(context, dr_device_query_capabilities) != AUD_SUCCESS)
            continue;
        if (aurelmngr_query(context, dr_device_query_names) != AUD_SUCCESS)
            continue;

        util_WaitReportDone(&context->device_wait, "Local Aurel device answered");
        aurelmngr_RefreshChannelCounts(context);
        if (context->tx_count != 0 || context->rx_count != 0)
            break;
        if (budget == 0)
            return AUD_ERR_TRYAGAIN;
        aurelmngr_close_device(context);
        budget--;
    }
    (void)dr_device_get_max_txflows(context->local_device, &context->max_txflows);
    (void)dr_device_get_max_rxflows(context->local_device, &context->max_rxflows);
    const char *name = dr_device_get_name(context->local_device);
    memset(context->device_name, 0, sizeof(context->device_name));
    if (name)
        aud_strlcpy(context->device_name, name, sizeof(context->device_name));
    return AUD_SUCCESS;
}

void aurelmngr_CloseRouting(aurelmngr_Context *context)
{
    aurelmngr_close_device(context);
    if (context->devices) {
        aud_error result = dr_devices_delete(context->devices);
        if (result != AUD_SUCCESS)
            fprintf(stderr, "Aurel manager: routing devices not deleted: %s\n", aud_error_get_name(result));
    }
    context->devices = NULL;
}

void aurelmngr_RefreshChannelCounts(aurelmngr_Context *context)
{
    dr_device *device = context->local_device;
    if (!device)
        return;
    // The counts are known only once the device is active; a device in
    // ERROR keeps its last ones until the owner opens it afresh.
    if (dr_device_get_state(device) == DR_DEVICE_STATE_ACTIVE) {
        uint16_t count = 0;
        dr_txchannel **tx = NULL;
        if (dr_device_get_txchannels_of_kind(device, k_aurelmngr_all_kinds, &count, &tx) == AUD_SUCCESS) {
            context->tx_count = count;
            context->tx_channels = tx;
        }
        dr_rxchannel **rx = NULL;
        count = 0;
        if (dr_device_get_rxchannels(device, &count, &rx) == AUD_SUCCESS) {
            context->rx_count = count;
            context->rx_channels = rx;
        }
    }
}

int aurelmngr_GetChannelCounts(uint16_t *tx_count, uint16_t *rx_count)
{
    aurelmngr_Context *context = aurelmngr_GetContext();
    if (tx_count)
        *tx_count = context->tx_count;
    if (rx_count)
        *rx_count = context->rx_count;
    return context->local_device ? 0 : -1;
}

void aurelmngr_OnDeviceChanged(dr_device *device, dr_device_changes changes)
{
    aurelmngr_Context *context = (aurelmngr_Context *)dr_device_get_context(device);
    if (!context || device != context->local_device)
        return;
    if (changes & DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_STALE))
        aurelmngr_RefreshChannelCounts(context);
    if (changes & DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_ADDRESSES)) {
        uint32_t count = k_aurelmngr_device_addresses;
        dr_device_address addresses[k_aurelmngr_device_addresses];
        (void)dr_device_get_addresses(device, &count, addresses);
    }
    printf("Active Requests: %d/%d\n", (int)dr_devices_get_num_active_requests(context->devices),
           (int)dr_devices_get_max_requests(context->devices));
}

void aurelmngr_OnRoutingResponse(dr_device *device, dr_request *request, aud_error result)
{
    aurelmngr_Context *context = (aurelmngr_Context *)dr_device_get_context(device);
    if (!context || !request || request != context->routing_query)
        return;
    context->routing_query = NULL;
    context->result = result;
    context->waiting = 0;
}
