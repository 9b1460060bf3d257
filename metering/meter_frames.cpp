// The serial side of the loop: level frames out, tunnel frames both ways,
// commands in.

#include "meter.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app_util.h"
#include "conmon_lumivane.h"
#include "meter_slip.h"

namespace {

// How long a line that hung up is left alone before it is read again.
const aud_utime k_meter_serial_pause = {1, 0};
// How long a frame may wait for a busy line before it is given up.
const int k_meter_write_timeout_ms = 1000;
// Head value of the factory reset body.
const uint32_t k_meter_reset_head_value = 1000000;
const uint16_t k_meter_reset_value = 1;

void meter_on_frame(const uint8_t *frame, size_t length, void *context)
{
    meter_HandleFrame((meter_State *)context, frame, length);
}

} // namespace

int meter_SendFrame(meter_State *state, const uint8_t *frame, size_t length)
{
    int encoded = meter_SlipEncode(frame, state->slip_out, length, sizeof(state->slip_out));
    if (encoded <= 0)
        return -1;
    if (util_WriteAll(state->serial_fd, state->slip_out, (size_t)encoded, k_meter_write_timeout_ms) != 0) {
        fprintf(stderr, "Serial line: a frame of %d bytes could not be written whole\n", encoded);
        return -1;
    }
    return 0;
}

void meter_SendLevels(meter_State *state)
{
    if (!state->levels_changed)
        return;
    meter_LevelFrame(state->levels, state->level_frame);
    meter_SendFrame(state, state->level_frame, sizeof(state->level_frame));
    state->levels_changed = 0;
}

void meter_ForwardDatagram(meter_State *state)
{
    uint8_t payload[METER_TUNNEL_MAX_PAYLOAD];
    struct sockaddr_in from;
    int n = meter_ReceiveDatagram(state->udp_fd, payload, sizeof(payload), &from);
    if (n <= 0)
        return;
    state->last_sender = from;
    size_t length = meter_TunnelFrame(&from, payload, (size_t)n, state->tunnel_frame, sizeof(state->tunnel_frame));
    if (length > 0)
        meter_SendFrame(state, state->tunnel_frame, length);
}

void meter_ReadSerial(meter_State *state)
{
    uint8_t bytes[METER_SERIAL_RING_SIZE];
    ssize_t n = read(state->serial_fd, bytes, sizeof(bytes));
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        // Ready but nothing to read: the line hung up or failed. Watching
        // it again at once would turn the loop into a busy spin.
        if (aud_utime_now(&state->serial_resume) == AUD_SUCCESS)
            util_UtimeAdd(&state->serial_resume, &k_meter_serial_pause);
        return;
    }
    meter_SerialRingFeed(&state->ring, bytes, (size_t)n, state->frame, sizeof(state->frame), meter_on_frame, state);
}

int meter_SerialWatched(const meter_State *state)
{
    aud_utime now;
    if (aud_utime_now(&now) != AUD_SUCCESS)
        return 1;
    return util_UtimeCompare(&now, &state->serial_resume) >= 0;
}

void meter_HandleFrame(meter_State *state, const uint8_t *frame, size_t length)
{
    if (length == 0)
        return;
    if (frame[0] == METER_COMMAND_KIND) {
        meter_HandleCommand(frame + 1, length - 1);
        return;
    }
    const uint8_t *payload = NULL;
    size_t payload_length = 0;
    if (frame[0] == METER_TUNNEL_KIND &&
        meter_TunnelParse(frame, length, &state->last_sender, &payload, &payload_length) == 0) {
        // A failed send is the network's loss, as with any UDP datagram.
        (void)sendto(state->udp_fd, payload, payload_length, 0, (const struct sockaddr *)&state->last_sender,
                     sizeof(state->last_sender));
    }
}

int meter_IsFactoryReset(const uint8_t *command, size_t length)
{
    // The main processor may end the command its own way (a NUL, CR LF,
    // more text): only its first 13 bytes say what it is. A shorter command
    // is refused before any byte is compared, because what lies past it in
    // the frame buffer is left over from an earlier, longer frame and must
    // not complete the match.
    const size_t size = sizeof(METER_COMMAND_FACTORY_RESET) - 1;
    return command && length >= size && memcmp(command, METER_COMMAND_FACTORY_RESET, size) == 0;
}

void meter_HandleCommand(const uint8_t *command, size_t length)
{
    if (meter_IsFactoryReset(command, length))
        (void)meter_FactoryReset();
}

size_t meter_FactoryResetBody(uint8_t *body)
{
    conmon_lumivane_msg90_init(body, k_meter_reset_head_value);
    conmon_lumivane_msg15_set_value(body, k_meter_reset_value);
    return conmon_lumivane_msg90_get_size();
}
