// Getters on transmit flow handles.

#include "arcp_flow_records.h"
#include "dr_flow_fields.h"
#include "dr_results.h"
#include "dr_txflow_table.h"

namespace {

// Every getter in this file resolves its handle through this cast of the handle's transmit target.
// A NULL result is what the getters below report as DR_ERR_INVALID_HANDLE, or pass on as NULL.
const dr_txflow_table_entry *dr_entry(const dr_flow_handle *handle)
{
    return (const dr_txflow_table_entry *)dr_flow_handle_target(handle, DR_FLOW_HANDLE_TX);
}

// Both a missing entry and an entry whose flow is NULL give NULL, so callers need to test only
// this one result.
const dr_txflow *dr_flow(const dr_flow_handle *handle)
{
    const dr_txflow_table_entry *entry = dr_entry(handle);
    return entry ? entry->flow : NULL;
}

// The result points into the flow record itself. It is NULL when there is no flow, and the
// dr_flow_read_* helpers receive that NULL and choose the error.
const dr_model_record *dr_head(const dr_flow_handle *handle)
{
    const dr_txflow *flow = dr_flow(handle);
    return flow ? &flow->head : NULL;
}

const dr_transport *dr_transport_of(const dr_flow_handle *handle)
{
    const dr_txflow *flow = dr_flow(handle);
    return flow ? &flow->transport : NULL;
}

// Sets *out to 1 when the bit's state matches set, and to 0 otherwise. For example, with set 0 and
// the bit present in flags, (1 != 0) == (0 != 0) is false, so *out is 0. out may be NULL, in which
// case only the handle check is reported.
aud_error dr_flag(const dr_flow_handle *handle, uint32_t bit, int set, int *out)
{
    const dr_txflow *flow = dr_flow(handle);
    if (!flow)
        return DR_ERR_INVALID_HANDLE;
    if (out)
        *out = ((flow->flags & bit) != 0) == (set != 0);
    return AUD_SUCCESS;
}

// A count with no array behind it reads as zero, so indexing by this count never touches a NULL
// slots array. dr_txflow_get_slot bounds its index with it.
uint16_t dr_slots(const dr_txflow *flow)
{
    return flow->slots ? flow->num_slots : 0;
}

// Same rule as dr_slots: with no address array the count is zero, whatever num_addresses holds.
uint16_t dr_addresses(const dr_txflow *flow)
{
    return flow->addresses ? flow->num_addresses : 0;
}

}  // namespace

// Gives callers a writable flow by casting away the const that the internal lookups carry.
dr_txflow *dr_txflow_handle_flow(const dr_flow_handle *handle)
{
    return (dr_txflow *)dr_flow(handle);
}

aud_error dr_txflow_get_id(const dr_flow_handle *handle, uint16_t *out)
{
    return dr_flow_read_id(dr_head(handle), out);
}

aud_error dr_txflow_get_number(const dr_flow_handle *handle, uint16_t *out)
{
    return dr_flow_read_number(dr_head(handle), out);
}

const char *dr_txflow_get_name(const dr_flow_handle *handle)
{
    const dr_txflow *flow = dr_flow(handle);
    return flow ? dr_txflow_record_name(flow) : NULL;
}

// Deletable means the FIXED bit is clear. dr_txflow_delete refuses flows with that bit set.
aud_error dr_txflow_is_deletable(const dr_flow_handle *handle, int *out)
{
    return dr_flag(handle, DR_TXFLOW_FLAG_FIXED, 0, out);
}

aud_error dr_txflow_get_flag1(const dr_flow_handle *handle, int *out)
{
    return dr_flag(handle, DR_TXFLOW_FLAG1, 1, out);
}

aud_error dr_txflow_is_flag4_clear(const dr_flow_handle *handle, int *out)
{
    return dr_flag(handle, DR_TXFLOW_FLAG4, 0, out);
}

// Either output may be NULL. Both values are taken from the audio part of the format body.
aud_error dr_txflow_get_format(const dr_flow_handle *handle, uint32_t *sample_rate, uint16_t *encoding)
{
    const dr_txflow *flow = dr_flow(handle);
    if (!flow)
        return DR_ERR_INVALID_HANDLE;
    if (sample_rate)
        *sample_rate = flow->format.body.audio.sample_rate;
    if (encoding)
        *encoding = flow->format.body.audio.encoding;
    return AUD_SUCCESS;
}

aud_error dr_txflow_get_latency_us(const dr_flow_handle *handle, uint32_t *out)
{
    const dr_txflow *flow = dr_flow(handle);
    return dr_flow_read_latency_us(flow ? &flow->latency_ns : NULL, out);
}

aud_error dr_txflow_get_value(const dr_flow_handle *handle, uint16_t *out)
{
    const dr_txflow *flow = dr_flow(handle);
    // The flow is passed along with the value so the helper can tell an invalid handle apart from
    // a real zero value.
    return dr_flow_read_u16(flow, flow ? flow->value : 0, out);
}

aud_error dr_txflow_get_strings(const dr_flow_handle *handle, const char **first, const char **second)
{
    const dr_txflow *flow = dr_flow(handle);
    return dr_flow_read_strings(flow ? flow->first_string : NULL, flow ? flow->second_string : NULL, first, second);
}

aud_error dr_txflow_get_num_slots(const dr_flow_handle *handle, uint16_t *out)
{
    const dr_txflow *flow = dr_flow(handle);
    return dr_flow_read_u16(flow, flow ? dr_slots(flow) : 0, out);
}

// Valid slots run from 0 to count-1. With 4 slots, index 4 gives AUD_ERR_INVALIDPARAMETER. A slot
// that is in range may still hold NULL when the device reported it empty.
aud_error dr_txflow_get_slot(const dr_flow_handle *handle, uint16_t slot, dr_txchannel **out)
{
    const dr_txflow *flow = dr_flow(handle);
    if (!flow)
        return DR_ERR_INVALID_HANDLE;
    if (slot >= dr_slots(flow))
        return AUD_ERR_INVALIDPARAMETER;
    if (out)
        *out = flow->slots[slot];
    return AUD_SUCCESS;
}

aud_error dr_txflow_get_num_addresses(const dr_flow_handle *handle, uint16_t *out)
{
    const dr_txflow *flow = dr_flow(handle);
    return dr_flow_read_u16(flow, flow ? dr_addresses(flow) : 0, out);
}

aud_error dr_txflow_get_address(const dr_flow_handle *handle, uint16_t index, dr_txflow_address *out)
{
    const dr_txflow *flow = dr_flow(handle);
    if (!flow)
        return DR_ERR_INVALID_HANDLE;
    // The helper bounds index against the count from dr_addresses, which is 0 when no address
    // array exists.
    return dr_flow_read_address(flow->addresses, dr_addresses(flow), index, out);
}

aud_error dr_txflow_get_transport(const dr_flow_handle *handle, uint16_t *out)
{
    return dr_flow_read_transport(dr_transport_of(handle), out);
}

// This getter and the two after it return the value directly, with no error channel. A NULL
// transport from a bad handle is left to the read helper.
uint32_t dr_txflow_get_media_clock_offset(const dr_flow_handle *handle)
{
    return dr_flow_read_media_clock_offset(dr_transport_of(handle));
}

uint32_t dr_txflow_get_origin_address(const dr_flow_handle *handle)
{
    return dr_flow_read_origin_address(dr_transport_of(handle));
}

uint64_t dr_txflow_get_origin_session_id(const dr_flow_handle *handle)
{
    return dr_flow_read_origin_session_id(dr_transport_of(handle));
}

aud_error dr_txflow_handle_get_kind(const dr_flow_handle *handle, uint32_t *out)
{
    return dr_flow_read_kind(dr_head(handle), out);
}

const aurel_media_format *dr_txflow_handle_get_media_format(const dr_flow_handle *handle)
{
    const dr_txflow *flow = dr_flow(handle);
    return flow ? &flow->format : NULL;
}
