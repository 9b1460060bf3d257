// Getters on receive flow handles.

#include <sys/socket.h>

#include "arcp_flow_records.h"
#include "arcp_header.h"
#include "dr_device_internal.h"
#include "dr_flow_fields.h"
#include "dr_rxflow.h"
#include "dr_rxflow_table.h"

namespace {

// Answers queries on a receive flow handle by resolving it to its table item and reading the
// decoded flow stored there, changing nothing. Each public getter goes through dr_item or dr_flow,
// so a handle that no longer reaches an item yields DR_ERR_INVALID_HANDLE or NULL. Counts come
// from dr_addresses and dr_slots, so an index is never checked against more entries than the
// storage holds. Interface status and statistics also need the item's device: the first checks its
// negotiated version, the statistics getters check interface and row first.
const dr_rxflow_table_item *dr_item(const dr_flow_handle *handle)
{
    return (const dr_rxflow_table_item *)dr_flow_handle_target(handle, DR_FLOW_HANDLE_RX);
}

const dr_rxflow *dr_flow(const dr_flow_handle *handle)
{
    // A handle whose target is gone gives NULL here, which every getter below turns into its
    // invalid-handle result.
    const dr_rxflow_table_item *item = dr_item(handle);
    return item ? &item->flow : NULL;
}

// Entries the flow really has: never more than its storage holds.
uint16_t dr_addresses(const dr_rxflow *flow)
{
    if (!flow->addresses)
        return 0;
    // The smaller of the reported count and the capacity: a record that claimed 3 entries on
    // storage for 2 yields 2.
    return flow->num_addresses < flow->address_capacity ? flow->num_addresses : flow->address_capacity;
}

uint16_t dr_slots(const dr_rxflow *flow)
{
    if (!flow->slots)
        return 0;
    // Same clamp as for addresses, so slot indices below this are always inside the allocated slot
    // sets.
    return flow->num_slots < flow->slot_capacity ? flow->num_slots : flow->slot_capacity;
}

aud_error dr_is_type(const dr_flow_handle *handle, uint32_t type, int *out)
{
    const dr_rxflow *flow = dr_flow(handle);
    if (!flow)
        return DR_ERR_INVALID_HANDLE;
    // The flow's state is compared with one of the configuration type constants; a NULL out still
    // reports success.
    if (out)
        *out = dr_rxflow_get_state(flow) == type;
    return AUD_SUCCESS;
}

const dr_model_record *dr_head(const dr_flow_handle *handle)
{
    const dr_rxflow *flow = dr_flow(handle);
    return flow ? &flow->head : NULL;
}

const dr_transport *dr_transport_of(const dr_flow_handle *handle)
{
    const dr_rxflow *flow = dr_flow(handle);
    return flow ? &flow->transport : NULL;
}

}  // namespace

aud_error dr_rxflow_get_id(const dr_flow_handle *handle, uint16_t *out)
{
    // The read helpers get a NULL head when the handle reaches no item and decide the result from
    // that.
    return dr_flow_read_id(dr_head(handle), out);
}

aud_error dr_rxflow_get_number(const dr_flow_handle *handle, uint16_t *out)
{
    return dr_flow_read_number(dr_head(handle), out);
}

aud_error dr_rxflow_handle_get_kind(const dr_flow_handle *handle, uint32_t *out)
{
    return dr_flow_read_kind(dr_head(handle), out);
}

const aurel_media_format *dr_rxflow_handle_get_media_format(const dr_flow_handle *handle)
{
    const dr_rxflow *flow = dr_flow(handle);
    return flow ? &flow->format : NULL;
}

const char *dr_rxflow_get_name(const dr_flow_handle *handle)
{
    const dr_rxflow *flow = dr_flow(handle);
    return flow ? dr_rxflow_record_name(flow) : NULL;
}

aud_error dr_rxflow_is_manual(const dr_flow_handle *handle, int *out)
{
    // Manual, flow-template and channel-template answers differ only in the state constant
    // compared.
    return dr_is_type(handle, DR_RXFLOW_CONFIG_FULL, out);
}

aud_error dr_rxflow_is_flow_template(const dr_flow_handle *handle, int *out)
{
    return dr_is_type(handle, DR_RXFLOW_CONFIG_STRINGS, out);
}

aud_error dr_rxflow_is_channel_template(const dr_flow_handle *handle, int *out)
{
    return dr_is_type(handle, DR_RXFLOW_CONFIG_SLOTS_AND_FIRST, out);
}

aud_error dr_rxflow_get_flag0(const dr_flow_handle *handle, int *out)
{
    const dr_rxflow *flow = dr_flow(handle);
    if (!flow)
        return DR_ERR_INVALID_HANDLE;
    // Only the one flag bit is tested; other bits in flags do not affect the answer.
    if (out)
        *out = (flow->flags & DR_RXFLOW_FLAG0) != 0;
    return AUD_SUCCESS;
}

aud_error dr_rxflow_is_multicast(const dr_flow_handle *handle, int *out)
{
    const dr_rxflow *flow = dr_flow(handle);
    if (!flow)
        return DR_ERR_INVALID_HANDLE;
    // No address storage, or storage with room for none, means there is no first entry to test.
    if (!flow->addresses || !flow->address_capacity)
        return AUD_ERR_NODATA;
    if (out)
        *out = flow->addresses[0].address.addr.sa.sa_family == AF_INET
            && aud_sockaddr_is_multicast(&flow->addresses[0].address);
    return AUD_SUCCESS;
}

aud_error dr_rxflow_get_audio_format(const dr_flow_handle *handle, uint32_t *rate, uint16_t *encoding)
{
    const dr_rxflow *flow = dr_flow(handle);
    if (!flow)
        return DR_ERR_INVALID_HANDLE;
    // Both the media kind and the format's is_set field decide whether the audio fields are
    // returned.
    if (flow->head.kind != AUREL_MEDIA_KIND_AUDIO || flow->format.is_set)
        return AUD_ERR_INVALIDDATA;
    if (rate)
        *rate = flow->format.body.audio.sample_rate;
    if (encoding)
        *encoding = flow->format.body.audio.encoding;
    return AUD_SUCCESS;
}

const aurel_video_format *dr_rxflow_get_video_format(const dr_flow_handle *handle)
{
    const dr_rxflow *flow = dr_flow(handle);
    // The pointer reaches into the flow's own format union and stays valid only while the item
    // keeps this flow.
    return flow && flow->head.kind == AUREL_MEDIA_KIND_VIDEO ? &flow->format.body.video : NULL;
}

aud_error dr_rxflow_get_ancillary_format(const dr_flow_handle *handle, aurel_ancillary_format *out)
{
    const dr_rxflow *flow = dr_flow(handle);
    if (!flow)
        return DR_ERR_INVALID_HANDLE;
    if (flow->head.kind != AUREL_MEDIA_KIND_ANCILLARY)
        return AUD_ERR_INVALIDDATA;
    // The ancillary format is copied out by value.
    if (out)
        *out = flow->format.body.ancillary;
    return AUD_SUCCESS;
}

aud_error dr_rxflow_get_strings(const dr_flow_handle *handle, const char **first, const char **second)
{
    const dr_rxflow *flow = dr_flow(handle);
    // Both string fields are passed as NULL when the handle reaches no item.
    return dr_flow_read_strings(flow ? flow->first_string : NULL, flow ? flow->second_string : NULL, first, second);
}

aud_error dr_rxflow_get_latency_us(const dr_flow_handle *handle, uint32_t *out)
{
    const dr_rxflow *flow = dr_flow(handle);
    return dr_flow_read_latency_us(flow ? &flow->latency_ns : NULL, out);
}

aud_error dr_rxflow_get_interface_status(const dr_flow_handle *handle, uint32_t *out)
{
    const dr_rxflow_table_item *item = dr_item(handle);
    if (!item)
        return DR_ERR_INVALID_HANDLE;
    // A missing device or one negotiated below the extended capabilities version has no interface
    // status to report.
    if (!item->device || dr_device_negotiated_version(item->device) < k_arcp_version_caps_extended)
        return AUD_ERR_VERSION;
    const dr_rxflow &flow = item->flow;
    uint32_t bits = 0;
    // Only the entries the flow has: one or two, never the whole mask width.
    for (uint16_t i = 0; i < dr_addresses(&flow) && i < 32; i++) {
        // Bit i is set when address entry i has status 1: entries with statuses 1 and 0 give 0x1.
        if (flow.addresses[i].status == 1)
            bits |= 1u << i;
    }
    if (out)
        *out = bits;
    return AUD_SUCCESS;
}

aud_error dr_rxflow_get_num_slots(const dr_flow_handle *handle, uint16_t *out)
{
    const dr_rxflow *flow = dr_flow(handle);
    // The flow pointer tells the helper whether there is a value; the count is the clamped slot
    // count.
    return dr_flow_read_u16(flow, flow ? dr_slots(flow) : 0, out);
}

aud_error dr_rxflow_get_slot_size(const dr_flow_handle *handle, uint16_t slot, uint16_t *out)
{
    const dr_rxflow *flow = dr_flow(handle);
    if (!flow)
        return DR_ERR_INVALID_HANDLE;
    // A slot index is valid only below the clamped count, which also keeps the read inside the
    // slot array.
    if (slot >= dr_slots(flow))
        return AUD_ERR_INVALIDPARAMETER;
    if (out)
        *out = flow->slots[slot].count;
    return AUD_SUCCESS;
}

aud_error dr_rxflow_get_slot_channel(const dr_flow_handle *handle, uint16_t slot, uint16_t n, dr_rxchannel **out)
{
    const dr_rxflow_table_item *item = dr_item(handle);
    if (!item)
        return DR_ERR_INVALID_HANDLE;
    const dr_rxflow &flow = item->flow;
    if (slot >= dr_slots(&flow) || n >= flow.slots[slot].count)
        return AUD_ERR_INVALIDPARAMETER;
    // The nth member of the slot set is a channel number in the device's channels of the flow's
    // kind.
    uint16_t number = dr_channel_set_nth(&flow.slots[slot], n);
    const dr_model *model = item->device ? item->device->model : NULL;
    dr_rxchannel *channel = NULL;
    // The number is looked up only when a model exists and the number is within its receive
    // channels of that kind.
    if (model && number <= dr_model_get_num_rxchannels(model, flow.head.kind))
        channel = dr_model_rxchannel_by_kind(model, flow.head.kind, number);
    // A member that names no channel on the device is reported as a bad parameter, as for a bad
    // index.
    if (!channel)
        return AUD_ERR_INVALIDPARAMETER;
    if (out)
        *out = channel;
    return AUD_SUCCESS;
}

aud_error dr_rxflow_get_num_addresses(const dr_flow_handle *handle, uint16_t *out)
{
    const dr_rxflow *flow = dr_flow(handle);
    return dr_flow_read_u16(flow, flow ? dr_addresses(flow) : 0, out);
}

aud_error dr_rxflow_get_address(const dr_flow_handle *handle, uint16_t index, dr_rxflow_address *out)
{
    const dr_rxflow *flow = dr_flow(handle);
    if (!flow)
        return DR_ERR_INVALID_HANDLE;
    // The index is checked by the helper against the clamped address count.
    return dr_flow_read_address(flow->addresses, dr_addresses(flow), index, out);
}

namespace {

// The interface and row a caller names must exist on the flow before the
// device's arrays are read.
const dr_rxflow_table_item *dr_statistic_item(const dr_flow_handle *handle, uint16_t interface_index, uint16_t row,
                                              aud_error *result)
{
    // The result is always written, so callers can return it directly when NULL comes back.
    const dr_rxflow_table_item *item = dr_item(handle);
    *result = AUD_SUCCESS;
    if (!item)
        *result = DR_ERR_INVALID_HANDLE;
    else if (interface_index >= dr_addresses(&item->flow) || row >= DR_FLOW_STAT_ROWS)
        *result = AUD_ERR_INVALIDPARAMETER;
    // Callers get an item only when every check passed.
    return *result == AUD_SUCCESS ? item : NULL;
}

}  // namespace

aud_error dr_rxflow_get_error_flags(const dr_flow_handle *handle, uint16_t interface_index, uint32_t *flags,
                                    uint32_t pair[2])
{
    aud_error result;
    // Error flags have no row, so row 0 is passed just to pass the row check.
    const dr_rxflow_table_item *item = dr_statistic_item(handle, interface_index, 0, &result);
    if (!item)
        return result;
    // The device holds the error data, found by interface index and the flow's id.
    return dr_device_flow_errors_at(item->device, interface_index, item->flow.head.id, flags, pair);
}

aud_error dr_rxflow_get_statistic(const dr_flow_handle *handle, uint16_t interface_index, uint16_t row,
                                  uint32_t *value, uint32_t pair[2])
{
    aud_error result;
    const dr_rxflow_table_item *item = dr_statistic_item(handle, interface_index, row, &result);
    if (!item)
        return result;
    // Unlike the item check above, the device call takes the row before the interface index.
    return dr_device_flow_stat_at(item->device, row, interface_index, item->flow.head.id, value, pair);
}

aud_error dr_rxflow_get_transport(const dr_flow_handle *handle, uint16_t *out)
{
    // Transport getters share one pointer into the flow, NULL when the handle reaches no item.
    return dr_flow_read_transport(dr_transport_of(handle), out);
}

uint32_t dr_rxflow_get_media_clock_offset(const dr_flow_handle *handle)
{
    return dr_flow_read_media_clock_offset(dr_transport_of(handle));
}

uint64_t dr_rxflow_get_origin_session_id(const dr_flow_handle *handle)
{
    return dr_flow_read_origin_session_id(dr_transport_of(handle));
}

uint32_t dr_rxflow_get_origin_address(const dr_flow_handle *handle)
{
    return dr_flow_read_origin_address(dr_transport_of(handle));
}
