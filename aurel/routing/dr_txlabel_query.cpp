// Feeding the transmit label and display group tables from the device:
// the label query with its paging (0x2010), the answer to a label change
// (0x2011) and the display group query (0x4100).

#include <string.h>

#include "arcp_channel.h"
#include "arcp_header.h"
#include "dr_device_internal.h"
#include "dr_txlabel.h"

namespace {

// Sends the transmit label and display group queries and applies their answers to the device's
// tables. A query asks only for entries still stale; each answer clears the entries it covers, and
// when the device flags more data or stale labels remain, a follow-up goes out on the same request
// from the first stale id. Handlers announce label changes for the audio kind before completing,
// and an id past the table puts the device into ERROR. The answer to a single label change is
// checked against the request that carried it before it is applied.
enum {
    k_label_request_item_size = 6,
    k_group_record_min_size = 8,
    k_group_query_type = 0,
    k_label_query_max_ranges = 255,
};

void dr_labels_complete(dr_device *device, dr_request *request, aud_error result)
{
    dr_devices_complete_request(device->devices, request, result);
}

void dr_labels_notify(dr_device *device)
{
    dr_device_notify_kind(device, AUREL_MEDIA_KIND_AUDIO, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_TXLABELS));
}

// The ids of the labels marked for query from first on, merged into ranges.
aud_error dr_build_label_query(dr_device *device, dgcp_packet *packet, const void *argument)
{
    // A first of 0 starts at id 1. Runs of consecutive stale ids become one range and a lone stale
    // id an id entry. Example with 8 labels and ids 2, 3, 4 and 7 stale: id 2 grows to 2..4
    // because labels[2] and labels[3] (ids 3 and 4) are stale and labels[4] is not, ids 5 and 6
    // are skipped, and 7 is added alone since id 8 is not stale.
    uint16_t first = *(const uint16_t *)argument;
    arcp_range_query_init(packet);
    unsigned int ranges = 0;
    uint16_t id = first ? first : 1;
    // At most 255 ranges go into one request, and a full packet, where the add returns 0, also
    // stops the scan.
    while (id <= device->num_labels && ranges < k_label_query_max_ranges) {
        if (!device->labels[id - 1].stale) {
            id++;
            continue;
        }
        uint16_t last = id;
        while (last < device->num_labels && device->labels[last].stale)
            last++;
        uint16_t length = last == id ? arcp_range_query_add_id(packet, id) : arcp_range_query_add(packet, id, last);
        if (!length)
            break;
        ranges++;
        id = (uint16_t)(last + 1);
    }
    // The rest is asked for on the next round.
    return ranges ? AUD_SUCCESS : AUD_ERR_NOBUFS;
}

// The 1-based id of the lowest stale label, or 0 when none is stale.
uint16_t dr_first_stale_label(const dr_device *device)
{
    for (uint16_t i = 0; i < device->num_labels; i++) {
        if (device->labels[i].stale)
            return (uint16_t)(i + 1);
    }
    return 0;
}

// The same for display groups: the lowest stale group id, or 0.
uint16_t dr_first_stale_group(const dr_device *device)
{
    for (uint16_t i = 0; i < device->num_display_group_entries; i++) {
        if (device->display_group_entries[i].stale)
            return (uint16_t)(i + 1);
    }
    return 0;
}

aud_error dr_build_group_query(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    uint16_t first = *(const uint16_t *)argument;
    arcp_typed_query_init(packet);
    // One typed range of type 0 starting at the first stale group; AUD_ERR_NOBUFS when the packet
    // cannot hold it.
    return arcp_typed_query_add(packet, k_group_query_type, first, 0) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
}

void dr_labels_invalid(dr_device *device, dr_request *request, const char *text, int changed)
{
    // Changes already applied are announced first; then the device goes to ERROR with text and the
    // request completes with DR_ERR_CAPABILITIES_CHANGED.
    if (changed)
        dr_labels_notify(device);
    dr_device_set_state(device, DR_DEVICE_STATE_ERROR, DR_ERR_CAPABILITIES_CHANGED, text);
    dr_labels_complete(device, request, DR_ERR_CAPABILITIES_CHANGED);
}

// Applies one answered label: a channel number of 0 frees it.
aud_error dr_label_apply(dr_device *device, uint16_t id, uint16_t channel, const char *name, int *changed)
{
    // keep_stale is 0, so every applied label stops being stale. The free path indexes labels[id -
    // 1] directly, so id must already be checked against num_labels.
    dr_label_update update = {0, 0};
    aud_error result;
    if (channel)
        result = dr_device_label_set_on_channel(device, id, channel, name, &update);
    else
        result = dr_device_label_update(device, &device->labels[id - 1], NULL, NULL, &update);
    if (update.changed)
        *changed = 1;
    // A channel the model does not have is data the device should not send.
    return result == AUD_ERR_NOTFOUND ? AUD_ERR_INVALIDDATA : result;
}

} // namespace

aud_error dr_device_query_txlabels(dr_device *device, dr_request_callback callback, dr_request **out)
{
    // Without a model, a label table or any transmit channel there is nothing to ask: success is
    // returned and no request is sent.
    if (!device->model || !device->labels || !device->num_labels ||
        !dr_model_get_num_txchannels(device->model, k_dr_kind_all))
        return AUD_SUCCESS;
    uint16_t first = dr_first_stale_label(device);
    // Nothing is stale, so the component's stale mark is cleared here instead of by an answer.
    if (!first) {
        dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_TXLABELS);
        return AUD_SUCCESS;
    }
    return dr_device_send_request(device, callback, out, ARCP_OP_TXLABELS, DR_REQUEST_CODE_NONE,
                                  dr_build_label_query, &first);
}

aud_error dr_device_query_display_groups(dr_device *device, dr_request_callback callback, dr_request **out)
{
    if (!device->display_group_entries || !device->num_display_group_entries)
        return AUD_SUCCESS;
    // Same pattern as labels: no request when no group is stale, and the component is cleared at
    // once.
    uint16_t first = dr_first_stale_group(device);
    if (!first) {
        dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_DISPLAY_GROUPS);
        return AUD_SUCCESS;
    }
    return dr_device_send_request(device, callback, out, ARCP_OP_DISPLAY_GROUPS, DR_REQUEST_CODE_NONE,
                                  dr_build_group_query, &first);
}

void dr_device_handle_txlabels(dr_device *device, dr_request *request, const dgcp_header *packet, uint16_t status)
{
    // A table freed while the request was out completes with AUD_ERR_INVALIDSTATE.
    if (!device->labels) {
        dr_labels_complete(device, request, AUD_ERR_INVALIDSTATE);
        return;
    }
    if (!arcp_label_response_check(packet)) {
        dr_labels_complete(device, request, AUD_ERR_INVALIDDATA);
        return;
    }
    // The answer is read against the sent request's ranges: each id asked for is matched in order
    // against the next unused item of the answer.
    const dgcp_header *asked = dgcp_packet_const_header(&request->packet);
    unsigned int items = dgcp_header_get_item_count(packet);
    unsigned int next = 0;
    int changed = 0;
    // More data follows only when the result is MORE and the flag bit is set.
    int more = (status & DGCP_STATUS_RESULT_MASK) == ARCP_STATUS_MORE && (status & DGCP_STATUS_FLAG);
    unsigned int ranges = arcp_range_query_get_count(asked);
    for (unsigned int r = 0; r < ranges; r++) {
        arcp_range range;
        // A range that fails to read or to clamp to num_labels is skipped; the others are walked
        // id by id within the table.
        if (arcp_range_query_get(asked, r, &range) != AUD_SUCCESS ||
            !arcp_range_clamp(&range.first, &range.last, device->num_labels))
            continue;
        for (uint32_t id = range.first; id <= range.last; id++) {
            // The answer ran out before this id while more is coming: changes so far are announced
            // and a follow-up asks again from this id.
            if (next >= items && more) {
                if (changed)
                    dr_labels_notify(device);
                uint16_t from = (uint16_t)id;
                aud_error result = dr_device_send_follow_up(device, request, ARCP_OP_TXLABELS, request->code,
                                                            dr_build_label_query, &from);
                (void)result; // a failed send completes the request itself
                return;
            }
            const uint8_t *item = next < items ? arcp_label_item_get(packet, next) : NULL;
            uint16_t item_id = item ? arcp_label_item_get_id(item) : 0;
            // An item whose id is 0 or past the table puts the device into ERROR instead of being
            // skipped.
            if (item && (item_id == 0 || item_id > device->num_labels)) {
                dr_labels_invalid(device, request,
                                  next == 0 ? "TxLabelQuery: invalid ID in response"
                                            : "TxChannelQuery: invalid ID in request",
                                  changed);
                return;
            }
            aud_error result;
            // An asked id the answer skips is applied as free. Example: asked 1..3 with items for
            // ids 1 and 3: id 1 takes item 0, id 2 meets item 1 carrying id 3 and is freed, id 3
            // takes item 1.
            if (item && item_id == id) {
                result = dr_label_apply(device, (uint16_t)id, arcp_label_item_get_channel(item),
                                        arcp_label_item_get_name(packet, item), &changed);
                next++;
            } else {
                result = dr_label_apply(device, (uint16_t)id, 0, NULL, &changed);
            }
            // The first label that fails ends the answer; changes made before it stay and are
            // announced.
            if (result != AUD_SUCCESS) {
                if (changed)
                    dr_labels_notify(device);
                dr_labels_complete(device, request, result);
                return;
            }
        }
    }
    // Labels the request had no room for are asked for on the same slot;
    // every round answers at least one, so this ends.
    uint16_t from = dr_first_stale_label(device);
    // With no ranges read from the request no follow-up is sent, even when labels are still stale.
    if (from && ranges) {
        if (changed)
            dr_labels_notify(device);
        dr_device_send_follow_up(device, request, ARCP_OP_TXLABELS, request->code, dr_build_label_query, &from);
        return;
    }
    // Every asked id was applied, so the component is cleared, listeners are told and the request
    // succeeds.
    dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_TXLABELS);
    dr_labels_notify(device);
    dr_labels_complete(device, request, AUD_SUCCESS);
}

void dr_device_handle_set_txlabels(dr_device *device, dr_request *request, const dgcp_header *packet)
{
    // The answer is checked against the sent request, whose first 6-byte item holds the id, the
    // channel number and the name offset.
    const dgcp_header *asked = dgcp_packet_const_header(&request->packet);
    const uint8_t *item = (const uint8_t *)dgcp_header_get_item(asked, 0, k_label_request_item_size);
    // Stays AUD_ERR_INVALIDDATA unless one of the accepted shapes below is applied.
    aud_error result = AUD_ERR_INVALIDDATA;
    int changed = 0;
    if (item && device->labels) {
        uint16_t id = dgcp_be16_load(item);
        uint16_t channel = dgcp_be16_load(item + 2);
        const char *name = dgcp_offset_load(item + 4)
                               ? dgcp_offset_resolve_string_after_items(asked, dgcp_offset_load(item + 4),
                                                                        k_label_request_item_size, NULL)
                               : NULL;
        arcp_range range;
        // Without a name only a free request is accepted: channel 0 and an id within the table.
        if (!name) {
            if (channel == 0 && id && id <= device->num_labels)
                result = dr_label_apply(device, id, 0, NULL, &changed);
        } else if (arcp_range_query_get_count(packet) == 1 && arcp_range_query_get(packet, 0, &range) == AUD_SUCCESS &&
                   arcp_range_clamp(&range.first, &range.last, device->num_labels) && range.first == range.last &&
                   (id == 0 || id == range.first)) {
            // With a name the answer must hold exactly one single-id range inside the table, and a
            // request id other than 0 must match it. A label that already carries the name under
            // another id is freed first, so the name ends up on one label.
            uint16_t held = 0;
            if (dr_device_label_channel_by_name(device, name, &held) && held != range.first)
                dr_label_apply(device, held, 0, NULL, &changed);
            result = dr_label_apply(device, range.first, channel, name, &changed);
        }
    }
    // A failure is announced as well as a change.
    if (result != AUD_SUCCESS || changed)
        dr_labels_notify(device);
    dr_labels_complete(device, request, result);
}

void dr_device_handle_display_groups(dr_device *device, dr_request *request, const dgcp_header *packet,
                                     uint16_t status)
{
    // A group table freed while the request was out completes with AUD_ERR_INVALIDSTATE.
    if (!device->display_group_entries) {
        dr_labels_complete(device, request, AUD_ERR_INVALIDSTATE);
        return;
    }
    arcp_typed_range asked;
    uint16_t first = 1;
    // The first group id comes from the sent request, 1 when it cannot be read or is 0.
    if (arcp_typed_query_get(dgcp_packet_const_header(&request->packet), 0, &asked) == AUD_SUCCESS && asked.first)
        first = asked.first;
    aud_error result = AUD_SUCCESS;
    int changed = 0;
    // The header is the head of the whole received datagram.
    const uint8_t *bytes = packet->bytes;
    // The offset list lies at fixed offsets of the raw bytes; an invalid list counts as zero used
    // slots and applies nothing.
    int valid = dgcp_header_offset_list_valid(packet);
    unsigned int used = valid ? bytes[k_dgcp_offset_list_used_offset] : 0;
    uint32_t list_end = valid ? k_dgcp_offset_list_slots_offset + 2u * bytes[k_dgcp_offset_list_count_offset] : 0;
    for (unsigned int i = 0; i < used && result == AUD_SUCCESS; i++) {
        // Slot i answers table index first - 1 + i. Example: first 5 with 3 used slots updates
        // indices 4, 5 and 6, which are groups 5 to 7; an index past the table ends the walk with
        // AUD_ERR_INVALIDDATA.
        uint32_t index = (uint32_t)first - 1 + i;
        if (index >= device->num_display_group_entries) {
            result = AUD_ERR_INVALIDDATA;
            break;
        }
        const uint8_t *slot = bytes + k_dgcp_offset_list_slots_offset + 2u * i;
        // Each record must resolve past the slot list and hold at least 8 bytes, else the walk
        // ends with AUD_ERR_INVALIDDATA.
        const uint8_t *record =
            dgcp_block_resolve(packet, dgcp_offset_load(slot), list_end, 1, k_group_record_min_size);
        result = record ? dr_device_display_group_update(&device->display_group_entries[index], record, packet,
                                                         &changed)
                        : AUD_ERR_INVALIDDATA;
    }
    // Changes are announced even when a later record failed.
    if (changed)
        dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_DISPLAY_GROUPS));
    if (result == AUD_SUCCESS && (status & DGCP_STATUS_RESULT_MASK) == ARCP_STATUS_MORE && (status & DGCP_STATUS_FLAG)) {
        uint16_t from = dr_first_stale_group(device);
        // A follow-up goes out only on success with MORE set, a stale group left and at least one
        // slot used, so an empty answer does not repeat the same request.
        if (from && used) {
            dr_device_send_follow_up(device, request, ARCP_OP_DISPLAY_GROUPS, request->code, dr_build_group_query,
                                     &from);
            return;
        }
    }
    // The component is cleared only on success; a failure leaves it stale and completes the
    // request with the error.
    if (result == AUD_SUCCESS)
        dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_DISPLAY_GROUPS);
    dr_labels_complete(device, request, result);
}
