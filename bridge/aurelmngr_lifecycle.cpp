// The Aurel manager's record, its open and close, and the passes of the
// Aurel API it runs outside the main loop while it waits for an answer.

#include "aurelmngr_internal.h"

#include <stdio.h>
#include <string.h>
#include <sys/select.h>

namespace {

aurelmngr_Context g_aurelmngr_context;
bool g_aurelmngr_context_ready = false;

const aud_utime k_aurelmngr_pause = {1, 0};

// One pass of the Aurel API whose wait ends no later than limit (when
// given), so that a wait for an answer lasts the time it was given and not
// up to a second more.
aud_error aurelmngr_pass(aud_runtime *runtime, int extra_fd, aud_runtime_fdsets *set, const aud_utime *limit)
{
    aurelmngr_GetContext()->loop_runtime = runtime;
    return util_RunOnce(runtime, extra_fd, set, limit);
}

// Steps 1 to 3 of the open: the dapi object with its environment, runtime
// and domain handler.
aud_error aurelmngr_open_dapi(aurelmngr_Context *context)
{
    dapi_config *config = dapi_config_new();
    if (!config)
        return AUD_ERR_NOMEMORY;
    aurel_domain_handler_config *handler_config = dapi_config_get_domain_handler_config(config);
    if (handler_config)
        aurel_domain_handler_config_set_millau_path(handler_config, AURELMNGR_PROXY_PATH);
    printf("  --- entering dapi_new_config\n");
    fflush(stdout);
    aud_error result = dapi_new_config(config, &context->api);
    printf("  --- exit dapi_new_config\n");
    dapi_config_free(config);
    if (result != AUD_SUCCESS) {
        context->api = NULL;
        return result;
    }
    context->env = dapi_get_env(context->api);
    context->runtime = dapi_get_runtime(context->api);
    context->domain_handler = dapi_get_domain_handler(context->api);
    if (!context->env || !context->runtime || !context->domain_handler)
        return AUD_ERR_INVALIDSTATE;
    context->loop_runtime = context->runtime;
    printf("Created environment\n");
    return AUD_SUCCESS;
}

aud_error aurelmngr_open_all(aurelmngr_Context *context)
{
    aud_error result = aurelmngr_open_dapi(context);
    if (result != AUD_SUCCESS)
        return result;

    result = dr_devices_new_dapi(context->api, &context->devices);
    if (result != AUD_SUCCESS) {
        context->devices = NULL;
        return result;
    }
    dr_devices_set_context(context->devices, context);

    printf("Current domain configuration:\n");
    aurel_domain_handler_set_context(context->domain_handler, context);
    aurel_domain_handler_set_event_callback(context->domain_handler, aurelmngr_OnDomainEvent);

    result = aurelmngr_OpenLocalDevice(context);
    if (result != AUD_SUCCESS)
        return result;
    result = aurelmngr_OpenBrowse(context);
    if (result != AUD_SUCCESS)
        return result;
    printf("Browsing configured:\n");

    result = aurelmngr_OpenConmon(context);
    if (result != AUD_SUCCESS)
        return result;
    printf("Conmon configured:\n");

    aurelmngr_UpdateDdmState(context, context->domain_handler);
    return AUD_SUCCESS;
}

} // namespace

aurelmngr_Context *aurelmngr_GetContext(void)
{
    if (!g_aurelmngr_context_ready) {
        memset(&g_aurelmngr_context, 0, sizeof(g_aurelmngr_context));
        g_aurelmngr_context.metering_flag = AURELMNGR_METERING_OFF;
        g_aurelmngr_context_ready = true;
    }
    return &g_aurelmngr_context;
}

void aurelmngr_ResetRequests(aurelmngr_Context *context)
{
    context->on_demand = NULL;
    memset(context->periodic, 0, sizeof(context->periodic));
    context->routing_query = NULL;
    context->waiting = 0;
    context->result = AUD_SUCCESS;
}

void aurelmngr_Pause(void)
{
    (void)aud_utime_sleep(&k_aurelmngr_pause);
}

int aurelmngr_Open(void)
{
    aurelmngr_Context *context = aurelmngr_GetContext();
    // A second set of objects would orphan the first.
    if (context->api)
        return -1;
    aurelmngr_ResetRequests(context);
    aud_error result = aurelmngr_open_all(context);
    if (result != AUD_SUCCESS) {
        char text[AUD_ERROR_MESSAGE_SIZE];
        fprintf(stderr, "Aurel manager: open failed: %s\n", aud_error_message(result, text));
        // Whatever was made goes at once: a failed open holds nothing, so
        // no caller can drive objects that are only half there.
        aurelmngr_Close();
        return -1;
    }
    fflush(stdout);
    return 0;
}

void aurelmngr_Close(void)
{
    aurelmngr_Context *context = aurelmngr_GetContext();
    aurelmngr_CloseBrowse(context);
    aurelmngr_CloseRouting(context);
    aurelmngr_CloseConmon(context);
    // The dapi object frees its private environment, runtime and domain
    // handler with it.
    dapi_delete(context->api);
    context->api = NULL;
    context->env = NULL;
    context->runtime = NULL;
    context->domain_handler = NULL;
    context->loop_runtime = NULL;
    aurelmngr_ResetRequests(context);
}

aud_runtime *aurelmngr_GetRuntime(void)
{
    aurelmngr_Context *context = aurelmngr_GetContext();
    return context->api ? context->loop_runtime : NULL;
}

aud_error aurelmngr_RunOnce(aud_runtime *runtime, int extra_fd, aud_runtime_fdsets *set)
{
    if (!runtime)
        return AUD_ERR_INVALIDPARAMETER;
    return aurelmngr_pass(runtime, extra_fd, set, NULL);
}

aud_error aurelmngr_WaitForResponse(aurelmngr_Context *context, const aud_utime *time)
{
    if (!context || !time || !context->runtime)
        return AUD_ERR_INVALIDSTATE;
    aud_utime deadline;
    aud_error result = aud_utime_now(&deadline);
    if (result != AUD_SUCCESS)
        return result;
    util_UtimeAdd(&deadline, time);
    context->waiting = 1;
    for (;;) {
        aud_utime now;
        result = aud_utime_now(&now);
        if (result != AUD_SUCCESS)
            return result;
        if (!context->waiting || util_UtimeCompare(&now, &deadline) >= 0)
            break;
        aud_utime left = deadline;
        util_UtimeSub(&left, &now);
        result = aurelmngr_pass(context->runtime, -1, NULL, &left);
        if (result != AUD_SUCCESS)
            return result;
    }
    return context->waiting ? AUD_ERR_TIMEDOUT : context->result;
}
