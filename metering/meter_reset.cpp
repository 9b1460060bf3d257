// The factory reset: a vendor control message to the local Aurel interface,
// sent over Aurel API objects of its own that live only for this one call.

#include "meter.h"

#include <stdio.h>

#include "app_util.h"
#include "conmon_lumivane.h"

namespace {

const aud_utime k_meter_reset_wait = {2, 0};
const conmon_ipc_timeout k_meter_reset_timeout = {5, 0};
const uint16_t k_meter_reset_class = 0xFFFF;

// The conmon server can answer the connect before this new dapi object has
// had the proxy's word on its domain. Until then the client has no identity,
// refuses the control message, and the reset would be lost: so the connect
// counts as done only once the client is ready for local traffic.
aud_error meter_reset_wait_ready(conmon_client *client, aud_runtime *runtime, const aud_utime *deadline)
{
    for (;;) {
        if (conmon_client_is_local_ready(client))
            return AUD_SUCCESS;
        aud_utime now;
        aud_error result = aud_utime_now(&now);
        if (result != AUD_SUCCESS)
            return result;
        if (util_UtimeCompare(&now, deadline) >= 0)
            return AUD_ERR_TIMEDOUT;
        result = meter_RunOnce(runtime, -1, NULL);
        if (result != AUD_SUCCESS)
            return result;
    }
}

} // namespace

aud_error meter_FactoryReset(void)
{
    uint8_t body[CONMON_LUMIVANE_MAX_BODY_SIZE];
    size_t length = meter_FactoryResetBody(body);

    dapi *api = NULL;
    aud_error result = dapi_new(&api);
    if (result != AUD_SUCCESS)
        return result;
    aud_env *env = dapi_get_env(api);
    aud_runtime *runtime = dapi_get_runtime(api);
    if (!env || !runtime) {
        dapi_delete(api);
        return AUD_ERR_INVALIDSTATE;
    }
    printf("Created environment\n");

    conmon_client *client = NULL;
    conmon_client_config *config = conmon_client_config_new(METER_CLIENT_NAME);
    result = config ? conmon_client_new_dapi(api, config, &client) : AUD_ERR_NOMEMORY;
    conmon_client_config_delete(config);
    conmon_request *request = NULL;
    // The connect and the domain share one wait.
    aud_utime ready_deadline = {0, 0};
    if (result == AUD_SUCCESS)
        result = aud_utime_now(&ready_deadline);
    if (result == AUD_SUCCESS) {
        util_UtimeAdd(&ready_deadline, &k_meter_reset_wait);
        result = conmon_client_connect(client, meter_OnResponse, &request);
    }
    if (result == AUD_SUCCESS)
        result = meter_WaitForResponse(client, runtime, &k_meter_reset_wait);
    if (result == AUD_SUCCESS)
        result = meter_reset_wait_ready(client, runtime, &ready_deadline);
    if (result == AUD_SUCCESS)
        result = conmon_client_send_control_message(client, meter_OnResponse, &request, NULL, k_meter_reset_class,
                                                    CONMON_VENDOR_ID_LUMIVANE, body, length, &k_meter_reset_timeout);
    if (result == AUD_SUCCESS)
        result = meter_WaitForResponse(client, runtime, &k_meter_reset_wait);
    if (result != AUD_SUCCESS)
        fprintf(stderr, "Factory reset not sent: %s\n", aud_error_get_name(result));
    conmon_client_delete(client);
    dapi_delete(api);
    return result;
}
