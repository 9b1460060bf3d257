// Response dispatch of a routing device and the receive channel query
// with its paging.

#include <string.h>

#include "arcp_channel.h"
#include "arcp_device.h"
#include "arcp_flow_records.h"
#include "arcp_rxchannel.h"
#include "aud_log.h"
#include "dr_batch.h"
#include "dr_device_internal.h"
#include "dr_rxchannel.h"
#include "dr_rxflow_table.h"
#include "dr_txflow_table.h"
#include "dr_txchannel.h"

namespace {

// Status values the failure branch of dr_device_dispatch tests. The first is compared with the
// result bits only and the second with the whole status. Any bit of k_status_handler_bits, or the
// middle bits equal to k_status_not_supported_value under k_status_not_supported_mask, marks a
// failure that a handler still wants to see.
enum {
    k_status_no_capabilities_a = 15,
    k_status_no_capabilities_b = 0x601,
    k_status_handler_bits = 0x0F00,
    k_status_not_supported_mask = 0x0FF0,
    k_status_not_supported_value = 0x030,
};

// Argument handed to dr_build_range. typed is the layout flag from dr_device_prepare_query. Each
// used row of type_first is {kind, first id or number}, and count says how many rows are used. The
// per-kind builders add at most one row per kind, so count stays within the k_dr_kind_count rows.
struct dr_range_argument {
    int typed;
    uint16_t type_first[k_dr_kind_count][2];
    unsigned int count;
};

// Packet builder for dr_device_send_request and dr_device_send_follow_up. It reads everything from
// the argument and nothing from the device. Any failed add answers AUD_ERR_NOBUFS, which the
// caller passes on.
aud_error dr_build_range(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    const dr_range_argument *range = (const dr_range_argument *)argument;
    // New layout: one typed entry per row, so a follow-up page can name a different starting
    // number for each kind.
    if (range->typed) {
        arcp_typed_query_init(packet);
        for (unsigned int i = 0; i < range->count; i++) {
            if (!arcp_typed_query_add(packet, range->type_first[i][0], range->type_first[i][1], 0))
                return AUD_ERR_NOBUFS;
        }
        return AUD_SUCCESS;
    }
    // Old layout: a single range starting at the first row's id. count and the kind column are
    // ignored here.
    arcp_range_query_init(packet);
    return arcp_range_query_add(packet, range->type_first[0][1], 0) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
}

// One range from the channel with this device-wide id on; 0 when the id is
// 0 (nothing stale). The new layout names it with type 1, every kind, so
// the device answers its channels of all kinds in id order.
unsigned int dr_channel_range_from_id(dr_range_argument *range, uint16_t id)
{
    // Callers have zeroed the argument, so returning early leaves count at 0 and the caller sends
    // nothing.
    if (!id)
        return 0;
    // The kind column only matters for the typed packet; the old layout builder never reads it.
    range->type_first[0][0] = range->typed ? (uint16_t)k_dr_kind_all : 0;
    range->type_first[0][1] = id;
    range->count = 1;
    return 1;
}

// A channel whose head id is 0 falls back to its position plus one. For example, a stale third
// channel (c == 2) with id 0 yields 3. A result of 0 therefore always means no channel is stale.
uint16_t dr_rxchannel_first_stale_id(const dr_device *device)
{
    for (uint16_t c = 0; c < device->num_rxchannels; c++) {
        const dr_rxchannel_device *channel = (const dr_rxchannel_device *)device->rxchannels[c];
        if (channel->stale)
            return channel->model.head.id ? channel->model.head.id : (uint16_t)(c + 1);
    }
    return 0;
}

// The receive channel query from the first stale channel on. The first page
// and every page of the old layout: one range by device-wide id. Later pages
// of the new layout: per kind, from the first stale number of each kind.
// 0 when nothing is stale.
unsigned int dr_rxchannel_query_ranges(const dr_device *device, int first_page, dr_range_argument *range)
{
    // The zeroing is what makes count 0 and typed 0 before anything else runs. The early returns
    // rely on it.
    memset(range, 0, sizeof(*range));
    // Only the layout flag is wanted here; with both opcodes 0 the returned opcode is ignored.
    dr_device_prepare_query(device, 0, 0, &range->typed);
    // The first page uses the device-wide id even in the new layout, so the device answers all
    // kinds in id order from there.
    if (first_page || !range->typed)
        return dr_channel_range_from_id(range, dr_rxchannel_first_stale_id(device));
    // For each kind, the break keeps only the first stale channel in array order. Example: audio
    // channels 5 and 6 stale and channel 2 of another kind stale give two rows, {audio, 5} and
    // {that kind, 2}.
    for (uint32_t i = 0; i < k_dr_kind_count; i++) {
        uint32_t kind = k_dr_kind_first + i;
        for (uint16_t c = 0; c < device->num_rxchannels; c++) {
            const dr_rxchannel_device *channel = (const dr_rxchannel_device *)device->rxchannels[c];
            if (!channel->stale || channel->model.head.kind != kind)
                continue;
            range->type_first[range->count][0] = (uint16_t)kind;
            range->type_first[range->count][1] = channel->model.head.number;
            range->count++;
            break;
        }
    }
    return range->count;
}

// Every handler finishes its request through this, which hands the result to the device
// collection.
void dr_complete(dr_device *device, dr_request *request, aud_error result)
{
    dr_devices_complete_request(device->devices, request, result);
}

// The old layout knows audio transmit channels only.
uint16_t dr_txchannel_first_stale_id(const dr_device *device, int typed)
{
    // The count spans every kind, and positions here are indexes into that whole list.
    uint16_t count = dr_model_get_num_txchannels(device->model, k_dr_kind_all);
    for (uint16_t c = 0; c < count; c++) {
        const dr_txchannel *channel = dr_model_txchannel_at(device->model, c);
        // Without the typed layout a stale non-audio channel is passed over, since the old query
        // cannot name it.
        if (!dr_txchannel_is_stale(channel) || (!typed && channel->head.kind != AUREL_MEDIA_KIND_AUDIO))
            continue;
        // Same fallback as the receive side: position plus one when the head id is 0.
        return channel->head.id ? channel->head.id : (uint16_t)(c + 1);
    }
    return 0;
}

// The transmit channel query from the first stale channel on, paged as the
// receive channel query is.
unsigned int dr_txchannel_query_ranges(const dr_device *device, int first_page, dr_range_argument *range)
{
    // Same steps as dr_rxchannel_query_ranges, but over the model's transmit channels rather than
    // the device's receive array.
    memset(range, 0, sizeof(*range));
    dr_device_prepare_query(device, 0, 0, &range->typed);
    if (first_page || !range->typed)
        return dr_channel_range_from_id(range, dr_txchannel_first_stale_id(device, range->typed));
    uint16_t count = dr_model_get_num_txchannels(device->model, k_dr_kind_all);
    for (uint32_t i = 0; i < k_dr_kind_count; i++) {
        uint32_t kind = k_dr_kind_first + i;
        // One row per kind: the first stale transmit channel of that kind, named by its per-kind
        // number.
        for (uint16_t c = 0; c < count; c++) {
            const dr_txchannel *channel = dr_model_txchannel_at(device->model, c);
            if (!dr_txchannel_is_stale(channel) || channel->head.kind != kind)
                continue;
            range->type_first[range->count][0] = (uint16_t)kind;
            range->type_first[range->count][1] = channel->head.number;
            range->count++;
            break;
        }
    }
    return range->count;
}

// The channel an answer names: by kind and number in the new layout, by id
// among the audio channels in the old one. NULL when the model has none.
dr_txchannel *dr_txchannel_of_answer(const dr_device *device, int typed, uint16_t kind, uint16_t key)
{
    // Key 0 never names a channel in either layout, since numbers and ids start at 1.
    if (!key)
        return NULL;
    if (typed) {
        // Both the kind and the 1-based number must fall inside the model. For example, number 5
        // of a kind that has 4 channels gives NULL.
        if (kind < k_dr_kind_first || kind >= k_dr_kind_first + k_dr_kind_count ||
            key > dr_model_get_num_txchannels(device->model, kind))
            return NULL;
        return dr_model_txchannel_by_kind(device->model, kind, key);
    }
    // In the old layout the key is looked up as a number among the audio channels only.
    if (key > dr_model_get_num_txchannels(device->model, AUREL_MEDIA_KIND_AUDIO))
        return NULL;
    return dr_model_txchannel_by_kind(device->model, AUREL_MEDIA_KIND_AUDIO, key);
}

// Applies one transmit channel answer to the model item by item. A name the model lacks puts the
// device in ERROR. Otherwise the handler pages on, asks for signal levels on the same slot, or
// finishes the refresh.
void dr_handle_txchannels(dr_device *device, dr_request *request, const dgcp_header *packet, uint16_t status)
{
    // The layout is taken from the answer's opcode, so one handler serves both query forms.
    int typed = dgcp_header_get_opcode(packet) == ARCP_OP_TXCHANNELS_TYPED;
    int changed = 0;
    aud_error result = AUD_SUCCESS;
    // The loop runs until the items run out or an update fails; result carries the failure out.
    for (unsigned int i = 0; result == AUD_SUCCESS; i++) {
        const uint8_t *item = typed ? arcp_object_get(packet, i) : arcp_txchannel_item_get(packet, i);
        if (!item)
            break;
        arcp_record_desc desc;
        // Typed records need their head read first to learn the kind and number they describe.
        if (typed && arcp_record_head_read(packet, item, &desc) != AUD_SUCCESS) {
            result = AUD_ERR_INVALIDDATA;
            break;
        }
        dr_txchannel *channel = typed ? dr_txchannel_of_answer(device, 1, desc.kind, desc.number)
                                      : dr_txchannel_of_answer(device, 0, 0, arcp_txchannel_item_get_id(item));
        // Changes already applied are announced before the device goes to ERROR, so listeners see
        // what did change.
        if (!channel) {
            // The model no longer matches the device.
            if (changed)
                dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_TXCHANNELS));
            dr_device_set_state(device, DR_DEVICE_STATE_ERROR, DR_ERR_CAPABILITIES_CHANGED,
                                "TxChannelQuery: invalid ID");
            dr_complete(device, request, DR_ERR_CAPABILITIES_CHANGED);
            return;
        }
        result = typed ? dr_txchannel_update(channel, packet, item, &changed)
                       : dr_txchannel_update_legacy(channel, packet, item, &changed);
    }
    // The notify comes before the result check so that updates applied before a failing item are
    // still reported.
    if (changed)
        dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_TXCHANNELS));
    if (result != AUD_SUCCESS) {
        dr_complete(device, request, result);
        return;
    }
    // A MORE result together with the flag bit asks for another page. The next ranges are rebuilt
    // from the channels still stale, not from the answer. If none are stale, the code falls
    // through and finishes.
    if ((status & DGCP_STATUS_RESULT_MASK) == ARCP_STATUS_MORE && (status & DGCP_STATUS_FLAG)) {
        dr_range_argument range;
        if (dr_txchannel_query_ranges(device, 0, &range)) {
            // The follow-up reuses this request, keeping its slot, callback and code.
            result = dr_device_send_follow_up(device, request, dgcp_header_get_opcode(packet), request->code,
                                              dr_build_range, &range);
            if (result != AUD_SUCCESS)
                dr_complete(device, request, result);
            return;
        }
    }
    // With signal levels, stale is cleared later by dr_handle_tx_levels when that answer arrives,
    // not here.
    if (device->capability_flags & ARCP_CAPABILITY_TX_SIGNAL_LEVELS) {
        // The levels come with a query of their own, asked on the same slot.
        dr_device_query_next(device, request, ARCP_OP_TX_SIGNAL_LEVELS, 0, 0, 1);
        return;
    }
    dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_TXCHANNELS);
    dr_complete(device, request, AUD_SUCCESS);
}

// The transmit channel of a reported id, NULL beyond the model.
dr_txchannel *dr_txchannel_of_id(const dr_device *device, uint32_t id)
{
    // Ids start at 1, so id 1 is the model's first channel, at index 0.
    return dr_model_txchannel_at(device->model, id - 1);
}

// Level items {first, last, level}, clamped to the transmit channels.
void dr_handle_tx_levels(dr_device *device, dr_request *request, const dgcp_header *packet)
{
    // Level ranges are device-wide ids over every kind, so the clamp bound is the total count.
    uint16_t count = dr_model_get_num_txchannels(device->model, k_dr_kind_all);
    int changed = 0;
    arcp_level_item item;
    for (unsigned int i = 0; arcp_level_item_get(packet, i, &item) == AUD_SUCCESS; i++) {
        // Items the clamp rejects are skipped; the rest are bounded to the channel count before
        // the loop walks them.
        if (!arcp_range_clamp(&item.first, &item.last, count))
            continue;
        // Ranges are inclusive: first 3, last 5 touches ids 3, 4 and 5. A change is only flagged
        // when a level really differs.
        for (uint32_t id = item.first; id <= item.last; id++) {
            dr_txchannel *channel = dr_txchannel_of_id(device, id);
            if (channel && channel->signal_level != item.level) {
                channel->signal_level = item.level;
                changed = 1;
            }
        }
    }
    if (changed)
        dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_TXCHANNELS));
    // Used for both the level query and the answer to a level change, and either one clears the
    // transmit channels' stale mark.
    dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_TXCHANNELS);
    dr_complete(device, request, AUD_SUCCESS);
}

// The answer carries nothing: the request's own ranges say which channels
// the device set or cleared the flag on.
void dr_handle_tx_flags(dr_device *device, dr_request *request, uint16_t opcode)
{
    // The two FLAG2 opcodes pick flag 2; every other opcode that reaches here picks flag 4.
    uint16_t bits = (opcode == ARCP_OP_TXCHANNEL_FLAG2_SET || opcode == ARCP_OP_TXCHANNEL_FLAG2_CLEAR)
                        ? k_dr_txchannel_flag_2
                        : k_dr_txchannel_flag_4;
    // Set for the two _SET opcodes and cleared for the _CLEAR ones.
    int set = opcode == ARCP_OP_TXCHANNEL_FLAG2_SET || opcode == ARCP_OP_TXCHANNEL_FLAG4_SET;
    uint16_t count = dr_model_get_num_txchannels(device->model, k_dr_kind_all);
    // The request's own packet is still held in the request, and its ranges are read back here.
    const dgcp_header *asked = dgcp_packet_const_header(&request->packet);
    unsigned int ranges = arcp_range_query_get_count(asked);
    for (unsigned int i = 0; i < ranges; i++) {
        arcp_range range;
        if (arcp_range_query_get(asked, i, &range) != AUD_SUCCESS ||
            !arcp_range_clamp(&range.first, &range.last, count))
            continue;
        for (uint32_t id = range.first; id <= range.last; id++)
            dr_txchannel_update_flags(dr_txchannel_of_id(device, id), bits, set);
    }
    // The notify is unconditional, even when no range survives the clamp.
    dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_TXCHANNELS));
    dr_complete(device, request, AUD_SUCCESS);
}

// The receive counterpart of dr_handle_txchannels, without the signal level step. Channels are
// found through the device's own receive array in the old layout and through the model in the new
// one.
void dr_handle_rxchannels(dr_device *device, dr_request *request, const dgcp_header *packet, uint16_t status)
{
    int typed = dgcp_header_get_opcode(packet) == ARCP_OP_RXCHANNELS_TYPED;
    int changed = 0;
    // The record count is taken up front, and each record is read by its index.
    unsigned int count = typed ? arcp_rxchannel_record_count(packet) : arcp_rxchannel_item_count(packet);
    for (unsigned int i = 0; i < count; i++) {
        arcp_rxchannel_info info;
        aud_error result = typed ? arcp_rxchannel_record_read(packet, i, &info)
                                 : arcp_rxchannel_item_read(packet, i, &info);
        // Only in the typed layout is a record the reader cannot find skipped; in the old layout
        // it ends the request with that error.
        if (result == AUD_ERR_NOTFOUND && typed)
            continue;
        if (result != AUD_SUCCESS) {
            if (changed)
                dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_RXCHANNELS));
            dr_complete(device, request, result);
            return;
        }
        // Ids 0 and kinds without channels name nothing in the model: the
        // model no longer matches the device.
        dr_rxchannel_device *channel = NULL;
        if (typed) {
            // The typed path needs a model and a number within 1..count of the record's kind.
            if (info.number && device->model && info.number <= dr_model_get_num_rxchannels(device->model, info.kind))
                channel = (dr_rxchannel_device *)dr_model_rxchannel_by_kind(device->model, info.kind, info.number);
        } else if (info.id && info.id <= device->num_rxchannels) {
            channel = (dr_rxchannel_device *)device->rxchannels[info.id - 1];
        }
        if (!channel) {
            if (changed)
                dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_RXCHANNELS));
            dr_device_set_state(device, DR_DEVICE_STATE_ERROR, DR_ERR_CAPABILITIES_CHANGED,
                                "RxChannelQuery: invalid ID");
            dr_complete(device, request, DR_ERR_CAPABILITIES_CHANGED);
            return;
        }
        result = typed ? dr_rxchannel_read_record(channel, &info, packet, &changed)
                       : dr_rxchannel_read_item(channel, &info, packet, &changed);
        if (result != AUD_SUCCESS) {
            if (changed)
                dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_RXCHANNELS));
            dr_complete(device, request, result);
            return;
        }
    }
    if (changed)
        dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_RXCHANNELS));
    // Paging works as on the transmit side: MORE with the flag bit, then ranges rebuilt from
    // whatever is still stale.
    if ((status & DGCP_STATUS_RESULT_MASK) == ARCP_STATUS_MORE && (status & DGCP_STATUS_FLAG)) {
        dr_range_argument range;
        if (dr_rxchannel_query_ranges(device, 0, &range)) {
            aud_error result = dr_device_send_follow_up(device, request, dgcp_header_get_opcode(packet),
                                                        request->code, dr_build_range, &range);
            if (result != AUD_SUCCESS)
                dr_complete(device, request, result);
            return;
        }
    }
    // Stale is cleared only once no further page is sent.
    dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_RXCHANNELS);
    dr_complete(device, request, AUD_SUCCESS);
}

// Reached for any status dr_response_is_success accepts. When only the flag bit made it a success,
// the lockdown bit stays as it was, yet the request still completes with AUD_SUCCESS.
void dr_handle_lockdown(dr_device *device, dr_request *request, const dgcp_header *packet, uint16_t status)
{
    if ((status & DGCP_STATUS_RESULT_MASK) == DGCP_STATUS_SUCCESS) {
        uint32_t old = device->status_flags;
        if (dgcp_header_get_opcode(packet) == ARCP_OP_LOCKDOWN_ON)
            device->status_flags |= DR_DEVICE_STATUS_LOCKDOWN;
        else
            device->status_flags &= ~DR_DEVICE_STATUS_LOCKDOWN;
        // A change is announced only when the bit actually flipped.
        if (old != device->status_flags)
            dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_STATUS));
    }
    dr_complete(device, request, AUD_SUCCESS);
}

// Routes one answer to its handler. Failures go only to the handlers that read error statuses, and
// the rest complete with the mapped status. Successes go to a batch if the request is one,
// otherwise by opcode.
void dr_device_dispatch(dr_device *device, dr_request *request, const dgcp_header *packet)
{
    uint16_t status = dgcp_header_get_status(packet);
    uint16_t opcode = dgcp_header_get_opcode(packet);
    uint16_t result = status & DGCP_STATUS_RESULT_MASK;
    if (!dr_response_is_success(status)) {
        // A capabilities failure of either listed kind with a header-only packet goes to the
        // capabilities handler instead of failing the request.
        if (opcode == ARCP_OP_CAPABILITIES &&
            (result == k_status_no_capabilities_a || status == k_status_no_capabilities_b) &&
            dgcp_header_get_length(packet) == k_dgcp_header_size) {
            dr_device_handle_capabilities(device, request, packet, status);
            return;
        }
        int handler_status = (status & k_status_handler_bits) ||
                             (status & k_status_not_supported_mask) == k_status_not_supported_value;
        if (handler_status && (opcode == ARCP_OP_NAMES || opcode == ARCP_OP_NAMES_EXTENDED)) {
            dr_device_handle_names(device, request, packet, status);
            return;
        }
        if (opcode == ARCP_OP_PROPERTY_AVAILABILITY) {
            dr_device_handle_prop_avail(device, request, packet, status);
            return;
        }
        if (opcode == ARCP_OP_SET_DEVICE_NAME) {
            dr_device_handle_rename(device, request, packet, status);
            return;
        }
        // A properties failure reaches its handler only when it is of the not-supported kind;
        // other properties failures complete with the mapped result.
        if (opcode == ARCP_OP_PROPERTIES && (status & k_status_not_supported_mask) == k_status_not_supported_value) {
            dr_device_handle_properties(device, request, packet, status);
            return;
        }
        if (opcode == ARCP_OP_RX_PORT_RANGE) {
            dr_device_handle_port_range(device, request, packet, status);
            return;
        }
        // Failed transmit flow creation inside a batch is not sent to the change handler and
        // completes through the generic path below.
        if ((opcode == ARCP_OP_TXFLOW_CREATE || opcode == ARCP_OP_TXFLOW_CREATE_TYPED)
            && request->code != DR_REQUEST_CODE_TXFLOW_BATCH && request->code != DR_REQUEST_CODE_BATCH) {
            dr_device_handle_txflow_change(device, request, packet, status);
            return;
        }
        dr_complete(device, request, arcp_status_to_result(result));
        return;
    }
    // Batch requests take every successful answer, whatever its opcode, before the opcode switch
    // is reached.
    if (request->code == DR_REQUEST_CODE_BATCH || request->code == DR_REQUEST_CODE_TXFLOW_BATCH) {
        dr_batch_handle_response(device, request, packet);
        return;
    }
    switch (opcode) {
    case ARCP_OP_CAPABILITIES:
        dr_device_handle_capabilities(device, request, packet, status);
        return;
    case ARCP_OP_SET_DEVICE_NAME:
        dr_device_handle_rename(device, request, packet, status);
        return;
    case ARCP_OP_NAMES:
    case ARCP_OP_NAMES_EXTENDED:
        dr_device_handle_names(device, request, packet, status);
        return;
    case ARCP_OP_PROPERTY_AVAILABILITY:
        dr_device_handle_prop_avail(device, request, packet, status);
        return;
    case ARCP_OP_LOCKDOWN_ON:
    case ARCP_OP_LOCKDOWN_OFF:
        dr_handle_lockdown(device, request, packet, status);
        return;
    // This answer marks every component stale, then completes at once.
    case ARCP_OP_FOLLOW_UP_1F11:
        for (unsigned int component = 0; component < DR_DEVICE_COMPONENT_COUNT; component++)
            dr_device_mark_component_stale(device, component, 0);
        dr_complete(device, request, AUD_SUCCESS);
        return;
    case ARCP_OP_PROPERTIES:
        dr_device_handle_properties(device, request, packet, status);
        return;
    case ARCP_OP_RX_PORT_RANGE:
        dr_device_handle_port_range(device, request, packet, status);
        return;
    case ARCP_OP_SET_PROPERTIES:
        dr_device_handle_set_properties(device, request, packet, status);
        return;
    case ARCP_OP_RXCHANNELS:
    case ARCP_OP_RXCHANNELS_TYPED:
        // Channel answers touch the model, so they need an active device that has one. Otherwise
        // the request completes with AUD_ERR_INVALIDSTATE and the packet is not read.
        if (device->state != DR_DEVICE_STATE_ACTIVE || !device->model) {
            dr_complete(device, request, AUD_ERR_INVALIDSTATE);
            return;
        }
        dr_handle_rxchannels(device, request, packet, status);
        return;
    case ARCP_OP_TXCHANNELS:
    case ARCP_OP_TXCHANNELS_TYPED:
        if (device->state != DR_DEVICE_STATE_ACTIVE || !device->model) {
            dr_complete(device, request, AUD_ERR_INVALIDSTATE);
            return;
        }
        dr_handle_txchannels(device, request, packet, status);
        return;
    case ARCP_OP_TX_SIGNAL_LEVELS:
    case ARCP_OP_SET_TX_SIGNAL_LEVELS:
    case ARCP_OP_TXCHANNEL_FLAG2_SET:
    case ARCP_OP_TXCHANNEL_FLAG2_CLEAR:
    case ARCP_OP_TXCHANNEL_FLAG4_SET:
    case ARCP_OP_TXCHANNEL_FLAG4_CLEAR:
        if (device->state != DR_DEVICE_STATE_ACTIVE || !device->model) {
            dr_complete(device, request, AUD_ERR_INVALIDSTATE);
            return;
        }
        if (opcode == ARCP_OP_TX_SIGNAL_LEVELS || opcode == ARCP_OP_SET_TX_SIGNAL_LEVELS)
            dr_handle_tx_levels(device, request, packet);
        else
            dr_handle_tx_flags(device, request, opcode);
        return;
    case ARCP_OP_RXFLOWS:
    case ARCP_OP_RXFLOWS_TYPED:
        dr_device_handle_rxflows(device, request, packet, status);
        return;
    case ARCP_OP_TXFLOWS:
    case ARCP_OP_TXFLOWS_TYPED:
        dr_device_handle_txflows(device, request, packet, status);
        return;
    case ARCP_OP_TXFLOW_CREATE:
    case ARCP_OP_TXFLOW_CREATE_TYPED:
        dr_device_handle_txflow_change(device, request, packet, status);
        return;
    case ARCP_OP_RXFLOW_CONFIGURE:
        dr_device_handle_rxflow_configure(device, request, status);
        return;
    case ARCP_OP_RXFLOW_CHANNEL_LISTS:
    case ARCP_OP_RXFLOW_CONFIGURE_RECORD:
        dr_device_handle_rxflow_records(device, request, packet, status);
        return;
    case ARCP_OP_RXFLOW_ERROR_FLAGS:
    case ARCP_OP_RXFLOW_EARLY_PACKETS:
    case ARCP_OP_RXFLOW_LATE_PACKETS:
    case ARCP_OP_RXFLOW_DROPPED_PACKETS:
    case ARCP_OP_RXFLOW_OUT_OF_ORDER_PACKETS:
    case ARCP_OP_RXFLOW_MAX_LATENCY:
        dr_device_handle_flow_stats(device, request, packet);
        return;
    case ARCP_OP_TXLABELS:
    case ARCP_OP_SET_TXLABELS:
    case ARCP_OP_DISPLAY_GROUPS:
        if (device->state != DR_DEVICE_STATE_ACTIVE || !device->model) {
            dr_complete(device, request, AUD_ERR_INVALIDSTATE);
            return;
        }
        if (opcode == ARCP_OP_TXLABELS)
            dr_device_handle_txlabels(device, request, packet, status);
        else if (opcode == ARCP_OP_SET_TXLABELS)
            dr_device_handle_set_txlabels(device, request, packet);
        else
            dr_device_handle_display_groups(device, request, packet, status);
        return;
    // Successful answers with an opcode not listed complete with success and change nothing.
    default:
        dr_complete(device, request, AUD_SUCCESS);
        return;
    }
}

} // namespace

// The flag bit alone is enough, so a MORE page with the flag set counts as success and reaches its
// handler.
int dr_response_is_success(uint16_t status)
{
    return (status & DGCP_STATUS_RESULT_MASK) == DGCP_STATUS_SUCCESS || (status & DGCP_STATUS_FLAG);
}

// processing is saved and restored around the dispatch, so a nested call leaves it set. Pending
// changes fire only when the outermost call returns, after the handler has finished.
void dr_device_handle_response(dr_device *device, dr_request *request, const dgcp_header *packet)
{
    int outer = device->processing;
    device->processing = 1;
    dr_device_dispatch(device, request, packet);
    device->processing = outer;
    if (!outer)
        dr_device_fire_pending_changes(device);
}

// With nothing stale no request is sent: the component is marked fresh and the call answers
// AUD_SUCCESS.
aud_error dr_device_query_rxchannels(dr_device *device, dr_request_callback callback, dr_request **out)
{
    dr_range_argument range;
    if (!dr_rxchannel_query_ranges(device, 1, &range)) {
        dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_RXCHANNELS);
        return AUD_SUCCESS;
    }
    // Chooses the old or typed opcode by the same layout test that shaped the ranges above.
    uint16_t opcode = dr_device_prepare_query(device, ARCP_OP_RXCHANNELS, ARCP_OP_RXCHANNELS_TYPED, NULL);
    return dr_device_send_request(device, callback, out, opcode, DR_REQUEST_CODE_NONE, dr_build_range, &range);
}

// Same as dr_device_query_rxchannels, but for transmit channels. The answer goes to
// dr_handle_txchannels, which pages and may ask for signal levels on the same slot.
aud_error dr_device_query_txchannels(dr_device *device, dr_request_callback callback, dr_request **out)
{
    dr_range_argument range;
    if (!dr_txchannel_query_ranges(device, 1, &range)) {
        dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_TXCHANNELS);
        return AUD_SUCCESS;
    }
    uint16_t opcode = dr_device_prepare_query(device, ARCP_OP_TXCHANNELS, ARCP_OP_TXCHANNELS_TYPED, NULL);
    return dr_device_send_request(device, callback, out, opcode, DR_REQUEST_CODE_NONE, dr_build_range, &range);
}
