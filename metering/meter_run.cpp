// Start-up, the main loop and the waits of the metering listener.

#include "meter.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app_util.h"

namespace {

// The first wait of a pass, before the Aurel API asks for its own (up to a
// minute, cut to a second).
const aud_utime k_meter_pass_timeout = {1, 0};
// Used twice at start-up, for the first connection and for the registration answer, each wait
// getting its own 2 s.
const aud_utime k_meter_wait_time = {2, 0};

// Every pointer is cleared so the state again reads as holding no Aurel API objects. The client
// goes first, since it was built over api.
void meter_close_aurel(meter_State *state)
{
    conmon_client_delete(state->client);
    state->client = NULL;
    dapi_delete(state->api);
    state->api = NULL;
    state->env = NULL;
    state->runtime = NULL;
}

// Only real descriptors are closed, and both are set to -1, so a second call closes nothing twice.
void meter_close_lines(meter_State *state)
{
    if (state->serial_fd >= 0)
        close(state->serial_fd);
    if (state->udp_fd >= 0)
        close(state->udp_fd);
    state->serial_fd = -1;
    state->udp_fd = -1;
}

// Listens on METER_TUNNEL_PORT on every interface. On a bind failure the descriptor stays in state
// so that meter_close_lines closes it.
int meter_open_udp(meter_State *state)
{
    state->udp_fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (state->udp_fd < 0) {
        printf("UDP-BT1\n");
        return -1;
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(METER_TUNNEL_PORT);
    if (bind(state->udp_fd, (const struct sockaddr *)&address, sizeof(address)) != 0) {
        fprintf(stderr, "Cannot bind UDP port %d: %s\n", METER_TUNNEL_PORT, strerror(errno));
        return -1;
    }
    return 0;
}

// Steps 3 to 7 of start-up: the Aurel API, the conmon client, its
// connection and the metering registration.
aud_error meter_open_aurel(meter_State *state)
{
    // Any failure below leaves what was already made in state; meter_Run's meter_close_aurel frees
    // it.
    aud_error result = dapi_new(&state->api);
    if (result != AUD_SUCCESS) {
        fprintf(stderr, "Cannot create the Aurel API: %s\n", aud_error_get_name(result));
        return result;
    }
    state->env = dapi_get_env(state->api);
    state->runtime = dapi_get_runtime(state->api);
    if (!state->env || !state->runtime)
        return AUD_ERR_INVALIDSTATE;
    printf("Created environment\n");

    conmon_client_config *config = conmon_client_config_new(METER_CLIENT_NAME);
    if (!config)
        return AUD_ERR_NOMEMORY;
    // The metering channel must be enabled in the config before the client is created from it.
    conmon_client_config_enable_metering_channel(config, 1);
    result = conmon_client_new_dapi(state->api, config, &state->client);
    conmon_client_config_delete(config);
    if (result != AUD_SUCCESS) {
        fprintf(stderr, "Cannot create the conmon client: %s\n", aud_error_get_name(result));
        return result;
    }
    (void)conmon_client_is_metering_socket_open(state->client);
    conmon_client_set_networks_changed_callback(state->client, meter_OnNetworksChanged);

    result = meter_Connect(state, &k_meter_wait_time);
    if (result != AUD_SUCCESS) {
        fprintf(stderr, "Cannot connect to the conmon server: %s\n", aud_error_get_name(result));
        return result;
    }
    conmon_request *request = NULL;
    // This first registration answers to meter_OnResponse and is awaited here, unlike later ones
    // made by meter_KeepRegistered.
    result = conmon_client_register_monitoring_messages(state->client, meter_OnResponse, &request,
                                                        CONMON_CHANNEL_TYPE_METERING, CONMON_CHANNEL_DIRECTION_LOCAL,
                                                        meter_OnMeteringMessage);
    if (result == AUD_SUCCESS)
        result = meter_WaitForResponse(state->client, state->runtime, &k_meter_wait_time);
    if (result != AUD_SUCCESS) {
        fprintf(stderr, "Cannot register for metering messages: %s\n", aud_error_get_name(result));
        return result;
    }
    // Marked done, so meter_KeepRegistered leaves it alone until a new link clears it.
    state->registration = METER_REQUEST_DONE;
    return AUD_SUCCESS;
}

// One loop pass. Levels changed by callbacks in the previous pass go out first. Then a select()
// over the runtime's sockets, the UDP socket and, unless paused, the serial line. Then the
// runtime's processing, the registration check, and the two descriptors.
void meter_pass(meter_State *state)
{
    meter_SendLevels(state);

    aud_runtime_fdsets set;
    util_FdSetClear(&set);
    // The runtime may lengthen or shorten this, and util_CapPassTimeout then bounds it.
    aud_utime timeout = k_meter_pass_timeout;
    if (aud_runtime_get_fdsets(state->runtime, &set, &timeout) != AUD_SUCCESS)
        return;
    util_FdSetAdd(&set, state->udp_fd);
    if (meter_SerialWatched(state))
        util_FdSetAdd(&set, state->serial_fd);
    util_CapPassTimeout(&timeout);
    struct timeval tv = {timeout.secs, timeout.usecs};
    int ready = select(set.nfds, aud_runtime_fdset(set.read), aud_runtime_fdset(set.write), NULL, &tv);
    if (ready < 0) {
        aud_error error = util_GetLastError();
        printf("Error processing sockets: %s (%d)\n", aud_error_get_name(error), error);
        return;
    }
    // The conmon callbacks run here and may change the levels that the next pass sends.
    aud_runtime_process_fdsets(state->runtime, &set);
    meter_KeepRegistered(state);
    if (ready > 0 && aud_runtime_fdsets_is_set(&set, AUD_SOCKET_SET_READ, state->udp_fd))
        meter_ForwardDatagram(state);
    if (ready > 0 && aud_runtime_fdsets_is_set(&set, AUD_SOCKET_SET_READ, state->serial_fd))
        meter_ReadSerial(state);
}

} // namespace

aud_error meter_RunOnce(aud_runtime *runtime, int extra_fd, aud_runtime_fdsets *set)
{
    return util_RunOnce(runtime, extra_fd, set, NULL);
}

aud_error meter_WaitForResponse(conmon_client *client, aud_runtime *runtime, const aud_utime *time)
{
    (void)client;
    meter_State *state = meter_GetState();
    aud_utime deadline;
    aud_error result = aud_utime_now(&deadline);
    if (result != AUD_SUCCESS)
        return result;
    util_UtimeAdd(&deadline, time);
    // Set before the first pass so that an answer arriving in any pass clears it. Each pass is
    // preceded by a deadline check, so an answer handled in the last pass still counts.
    state->waiting = 1;
    for (;;) {
        aud_utime now;
        result = aud_utime_now(&now);
        if (result != AUD_SUCCESS)
            return result;
        if (!state->waiting || util_UtimeCompare(&now, &deadline) >= 0)
            break;
        result = meter_RunOnce(runtime, -1, NULL);
        if (result != AUD_SUCCESS)
            return result;
    }
    // Still waiting at the deadline gives AUD_ERR_TIMEDOUT; otherwise the result meter_OnResponse
    // stored.
    return state->waiting ? AUD_ERR_TIMEDOUT : state->result;
}

int meter_Run(void)
{
    meter_State *state = meter_GetState();
    if (meter_open_udp(state) != 0) {
        meter_close_lines(state);
        return METER_EXIT_UDP;
    }
    // A negative result is -2, -3 or open's own value. It is printed as is, then replaced by -1.
    state->serial_fd = meter_OpenSerial(METER_SERIAL_PATH);
    if (state->serial_fd < 0) {
        fprintf(stderr, "Cannot open the serial line %s: %d\n", METER_SERIAL_PATH, state->serial_fd);
        state->serial_fd = -1;
        meter_close_lines(state);
        return METER_EXIT_SERIAL;
    }
    if (meter_open_aurel(state) != AUD_SUCCESS) {
        meter_close_aurel(state);
        meter_close_lines(state);
        return METER_EXIT_AUREL;
    }
    // Start-up messages are pushed out before the loop, which never ends.
    fflush(stdout);
    for (;;)
        meter_pass(state);
}
