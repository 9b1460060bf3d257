// Renaming the local device, which the bridge does by closing and reopening
// every Aurel API object, and the receive channel subscriptions.

#include "aurelmngr_internal.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "dc_utils.h"

namespace {

// A device name: a letter, then letters, digits or '-'; empty returns the
// device to its default name. Anything the device's own rule refuses (too
// long, ending in '-') is refused here too, before any object is closed.
bool aurelmngr_name_acceptable(const char *name)
{
    if (!name)
        return false;
    if (name[0] == '\0')
        return true;
    if (!isalpha((unsigned char)name[0]))
        return false;
    for (const char *c = name + 1; *c; c++) {
        if (!isalnum((unsigned char)*c) && *c != '-')
            return false;
    }
    return dc_device_name_is_valid(name) != 0;
}

} // namespace

int aurelmngr_RenameDevice(const char *name)
{
    aurelmngr_Context *context = aurelmngr_GetContext();
    if (!context->local_device || !aurelmngr_name_acceptable(name))
        return -1;
    // The rename goes out without a request slot and closes the device; a
    // device whose rename could not be sent stays open and is closed with
    // the rest.
    aud_error renamed = CloseRename(context->local_device, name);
    if (renamed == AUD_SUCCESS) {
        context->local_device = NULL;
    } else {
        char text[AUD_ERROR_MESSAGE_SIZE];
        printf("ERROR: rename not sent: %s\n", aud_error_message(renamed, text));
    }
    aurelmngr_Close();
    if (aurelmngr_Open() != 0) {
        printf("ERROR: aurelmngr_Open() failed\n");
        // Nothing is held now; the tick opens again every second, and until
        // then every request that needs the Aurel API fails cleanly.
        context->reopen_pending = 1;
        return -1;
    }
    return renamed == AUD_SUCCESS ? 0 : -1;
}

int aurelmngr_SetAurelRoute(uint16_t rx_channel, const char *tx_channel, const char *tx_device)
{
    aurelmngr_Context *context = aurelmngr_GetContext();
    if (rx_channel == 0 || rx_channel > context->rx_count || !context->rx_channels)
        return -1;
    dr_rxchannel *channel = context->rx_channels[rx_channel - 1];
    dr_request *request = NULL;
    aud_error result;
    if (tx_device && tx_device[0]) {
        printf("aurelmngr_SetAurelRoute Chan %d Device %s Name %s\n", rx_channel, tx_device,
               tx_channel ? tx_channel : "");
        result = dr_rxchannel_subscribe(channel, dr_on_response, &request, tx_device, tx_channel);
    } else {
        result = dr_rxchannel_subscribe(channel, dr_on_response, &request, NULL, NULL);
    }
    if (result != AUD_SUCCESS) {
        char text[AUD_ERROR_MESSAGE_SIZE];
        printf("Error Set Aurel Route: %s\n", aud_error_message(result, text));
        return -1;
    }
    return 0;
}

void dr_on_response(dr_device *device, dr_request *request, aud_error result)
{
    (void)device;
    char text[AUD_ERROR_MESSAGE_SIZE];
    printf("\nEVENT: dr_on_response - completed request %p  with result %s\n", (void *)request,
           dr_result_message(result, text));
}
