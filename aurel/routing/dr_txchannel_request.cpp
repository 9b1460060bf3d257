// Requests on one transmit channel that change it on the device: the two
// flag requests and the signal reference level. The channel is queried
// again afterwards, so each marks it and the transmit channels stale.

#include "arcp_channel.h"
#include "arcp_header.h"
#include "dr_device_internal.h"
#include "dr_txchannel.h"

namespace {

// Argument for dr_txchannel_build_level: the channel number and the level to write for it.
struct dr_level_argument {
    uint16_t number;
    int16_t level;
};

// Builder for the flag requests: argument points at one uint16_t channel number, and the packet
// becomes a range query naming only that channel; AUD_ERR_NOBUFS when the id does not fit.
aud_error dr_txchannel_build_range(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    arcp_range_query_init(packet);
    return arcp_range_query_add_id(packet, *(const uint16_t *)argument) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
}

aud_error dr_txchannel_build_level(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    // The level is sent as the uint16_t bit pattern of the signed value, so a level of -20 goes
    // out as 65516.
    const dr_level_argument *level = (const dr_level_argument *)argument;
    dgcp_packet_init_list(packet);
    // {0, n}: channel n alone.
    return arcp_value_item_add(packet, 0, level->number, (uint16_t)level->level) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
}

// A channel is usable only when it exists, belongs to a device and has a nonzero number; number 0
// gives AUD_ERR_INVALIDSTATE rather than a parameter error.
aud_error dr_txchannel_check_usable(const dr_txchannel *channel)
{
    if (!channel || !dr_txchannel_get_device(channel))
        return AUD_ERR_INVALIDPARAMETER;
    return channel->head.number ? AUD_SUCCESS : AUD_ERR_INVALIDSTATE;
}

// Common send path: the channel is marked stale, and the request stored through out, only after
// the device accepted the request, so a failed send leaves both the cached state and *out
// untouched.
aud_error dr_txchannel_send_change(dr_txchannel *channel, dr_request_callback callback, dr_request **out,
                                   uint16_t opcode, dr_device_request_builder build, const void *argument)
{
    dr_device *device = dr_txchannel_get_device(channel);
    dr_request *request = NULL;
    aud_error result = dr_device_send_request(device, callback, &request, opcode, DR_REQUEST_CODE_NONE, build,
                                              argument);
    if (result != AUD_SUCCESS)
        return result;
    dr_txchannel_mark_stale(channel);
    if (out)
        *out = request;
    return AUD_SUCCESS;
}

} // namespace

// Marks the channel itself and the device's transmit channel component, so a later query refreshes
// both; NULL is ignored.
void dr_txchannel_mark_stale(dr_txchannel *channel)
{
    if (!channel)
        return;
    dr_txchannel_mark_stale_quietly(channel);
    dr_device_mark_component_stale(dr_txchannel_get_device(channel), DR_DEVICE_COMPONENT_TXCHANNELS, 1);
}

aud_error dr_txchannel_request_flag0(dr_txchannel *channel, dr_request_callback callback, dr_request **out, int on)
{
    aud_error result = dr_txchannel_check_usable(channel);
    if (result != AUD_SUCCESS)
        return result;
    // The builder takes the number by pointer, so it is held in a local that lives until
    // dr_txchannel_send_change returns.
    uint16_t number = channel->head.number;
    return dr_txchannel_send_change(channel, callback, out,
                                    on ? ARCP_OP_TXCHANNEL_FLAG2_SET : ARCP_OP_TXCHANNEL_FLAG2_CLEAR,
                                    dr_txchannel_build_range, &number);
}

aud_error dr_txchannel_request_flag2(dr_txchannel *channel, dr_request_callback callback, dr_request **out, int on)
{
    aud_error result = dr_txchannel_check_usable(channel);
    if (result != AUD_SUCCESS)
        return result;
    uint16_t number = channel->head.number;
    return dr_txchannel_send_change(channel, callback, out,
                                    on ? ARCP_OP_TXCHANNEL_REQUEST_2031 : ARCP_OP_TXCHANNEL_REQUEST_2030,
                                    dr_txchannel_build_range, &number);
}

aud_error dr_txchannel_set_signal_reference_level(dr_txchannel *channel, dr_request_callback callback,
                                                  dr_request **out, int16_t level)
{
    aud_error result = dr_txchannel_check_usable(channel);
    if (result != AUD_SUCCESS)
        return result;
    // Number and level travel together in one struct because the builder receives a single
    // argument pointer.
    dr_level_argument argument = {channel->head.number, level};
    return dr_txchannel_send_change(channel, callback, out, ARCP_OP_SET_TX_SIGNAL_LEVELS, dr_txchannel_build_level,
                                    &argument);
}
