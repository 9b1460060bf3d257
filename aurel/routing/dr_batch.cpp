// Batch requests: packets of items, sent one after another on one request
// slot; the receive side's batches; and the transmit flow batch built from
// the caller's array. The transmit side's batches are in dr_batch_tx.cpp.

#include "dr_batch.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "arcp_channel.h"
#include "arcp_device.h"
#include "arcp_flow_legacy.h"
#include "arcp_header.h"
#include "arcp_rxchannel.h"
#include "aud_log.h"
#include "dc_utils.h"
#include "dr_batch_internal.h"
#include "dr_device_internal.h"
#include "dr_rxflow_table.h"

namespace {

// Item sizes in bytes, matching the layouts written in dr_write_item: an older rename item is a
// BE16 id and one name offset (4), a typed subscribe item is id, kind and two name offsets (8),
// and a typed rename item is id, kind and one name offset (6).
enum {
    k_rename_old_size = 4,
    k_name_item_size = 6,
    k_subscribe_new_size = 8,
    k_txflow_flags = 2,
};

// One packet of a batch: the list node's owner is set to the entry itself by dr_batch_add_packet,
// which is how dr_packet_of gets back from a node to its packet.
struct dr_batch_packet {
    aud_list_node node;
    dgcp_packet packet;
};

// A NULL node, such as an empty list's tail or a cursor past the last packet, gives NULL.
dr_batch_packet *dr_packet_of(aud_list_node *node)
{
    return node ? (dr_batch_packet *)node->owner : NULL;
}

// Only the typed subscribe opcode carries two name offsets; the typed rename opcodes take the
// 6-byte item.
uint32_t dr_sized_item_size(uint16_t opcode)
{
    return opcode == ARCP_OP_RXCHANNEL_SUBSCRIBE_TYPED ? k_subscribe_new_size : k_name_item_size;
}

// Zeroes the buffer, sets its capacity, writes the header and then lays out the body for the
// batch's opcode: sized arrays for typed subscribe and rename, range or typed queries for deletes,
// and item lists for the older opcodes; an unknown opcode gives AUD_ERR_INVALIDPARAMETER.
aud_error dr_packet_prepare(dr_batch *batch, dgcp_packet *packet)
{
    memset(packet, 0, sizeof(*packet));
    // A packet relayed through the domain manager must fit its payload.
    dr_devices *devices = batch->device->devices;
    // Capacity 0 stands for the default 1400 bytes; in a managed domain the domain's maximum
    // payload is used instead.
    packet->capacity = dr_devices_in_managed_domain(devices) ? dr_routing_domain_get_max_payload(devices->domain) : 0;
    dr_device_header_init(batch->device, packet, batch->opcode);
    uint32_t item_size = 0;
    switch (batch->opcode) {
    case ARCP_OP_RXCHANNEL_SUBSCRIBE:
        item_size = k_arcp_subscribe_item_size;
        break;
    case ARCP_OP_RXCHANNEL_RENAME:
        item_size = k_rename_old_size;
        break;
    case ARCP_OP_SET_TXLABELS:
    case ARCP_OP_TXCHANNEL_RENAME:
        item_size = k_name_item_size;
        break;
    case ARCP_OP_RXCHANNEL_SUBSCRIBE_TYPED:
    case ARCP_OP_RXCHANNEL_RENAME_TYPED:
    case ARCP_OP_TXCHANNEL_RENAME_TYPED:
        // A batch holds at most k_dr_batch_max_items a packet: the capacity fits its byte.
        return dgcp_packet_init_sized_array(packet, (uint8_t)batch->capacity, dr_sized_item_size(batch->opcode))
            ? AUD_SUCCESS
            : AUD_ERR_NOBUFS;
    case ARCP_OP_RXFLOW_DELETE:
    case ARCP_OP_TXFLOW_DELETE:
        arcp_range_query_init(packet);
        return AUD_SUCCESS;
    case ARCP_OP_RXFLOW_DELETE_TYPED:
    case ARCP_OP_TXFLOW_DELETE_TYPED:
        arcp_typed_query_init(packet);
        return AUD_SUCCESS;
    default:
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Older item lists reserve all capacity items at once; an answer of 0 means they do not fit,
    // reported as AUD_ERR_NOBUFS.
    return dgcp_packet_init_array(packet, (uint8_t)batch->capacity, item_size) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
}

// Appends a freshly prepared packet at the tail; on a prepare failure the entry is freed and the
// list is left unchanged.
aud_error dr_batch_add_packet(dr_batch *batch)
{
    dr_batch_packet *entry = (dr_batch_packet *)calloc(1, sizeof(*entry));
    if (!entry)
        return AUD_ERR_NOMEMORY;
    aud_error result = dr_packet_prepare(batch, &entry->packet);
    if (result != AUD_SUCCESS) {
        free(entry);
        return result;
    }
    aud_list_node_init(&entry->node, entry);
    aud_list_push_back(&batch->packets, &entry->node);
    // last_count counts the items of the tail packet only; dr_batch_add_item and
    // dr_batch_next_packet read it.
    batch->last_count = 0;
    return AUD_SUCCESS;
}

// An equal name (ignoring case) already given by an item of the packet.
uint16_t dr_reused_name(const dgcp_packet *packet, uint8_t count, const char *name)
{
    // The packet's length bounds the search: a name offset at or past it is never followed.
    uint16_t length = dgcp_packet_get_length(packet);
    for (uint8_t j = 0; j < count; j++) {
        // Older subscribe items start at byte 12; the channel and device name offsets sit at +2
        // and +4, as written by dr_write_item.
        const uint8_t *item = packet->bytes + k_dgcp_list_items_offset + (uint32_t)j * k_arcp_subscribe_item_size;
        for (int field = 0; field < 2; field++) {
            // Offsets stay in their stored form; the position is read from it.
            uint16_t stored = dgcp_offset_load(item + 2 + 2 * field);
            // The same field is read twice: once as stored, to be handed back for copying into a
            // field, and once in host order as a position in the bytes.
            uint16_t at = dgcp_be16_load(item + 2 + 2 * field);
            // Skips absent offsets (0), offsets past the length and strings whose NUL is not found
            // before the length.
            if (!at || at >= length || !memchr(packet->bytes + at, 0, length - at))
                continue;
            // A case-insensitive match hands back the stored offset, so two items naming the same
            // device point to one string instead of two copies.
            if (strcasecmp((const char *)packet->bytes + at, name) == 0)
                return stored;
        }
    }
    return 0;
}

// Answers 0 for a NULL or empty name and for a string that does not fit; callers treat 0 for a
// name they passed as no room.
uint16_t dr_put_name(dgcp_packet *packet, const char *name, int reuse, uint8_t count)
{
    if (!name || !name[0])
        return 0;
    uint16_t offset = reuse ? dr_reused_name(packet, count, name) : 0;
    // Reuse is asked for only by the older subscribe items; typed items always append their own
    // string.
    return offset ? offset : dgcp_packet_add_string(packet, name);
}

// Both NULL and "" reach arcp_name_item_add as NULL.
const char *dr_nonempty(const char *name)
{
    return name && name[0] ? name : NULL;
}

// Writes the item into the packet; AUD_ERR_NOBUFS leaves the packet as it
// was.
aud_error dr_write_item(dr_batch *batch, dgcp_packet *packet, const dr_batch_item *item)
{
    // Length and both count bytes are taken before anything is written, so a name that fails can
    // be undone at the end.
    uint16_t length = dgcp_packet_get_length(packet);
    uint8_t list_count = packet->bytes[k_dgcp_list_count_offset];
    uint8_t sized_count = packet->bytes[k_dgcp_sized_count_offset];
    uint8_t *slot = NULL;
    size_t at;
    int ok = 1;
    switch (batch->opcode) {
    case ARCP_OP_RXCHANNEL_SUBSCRIBE: {
        slot = (uint8_t *)dgcp_packet_next_array_item(packet, k_arcp_subscribe_item_size);
        if (!slot)
            return AUD_ERR_NOBUFS;
        // The slot's position is kept as an index and the slot is taken again from packet->bytes
        // after the names are appended.
        at = (size_t)(slot - packet->bytes);
        uint16_t channel = 0, device = 0;
        // Names are written only when a device name is given; otherwise both offsets stay 0, which
        // marks them absent. The device name is tried only after the channel name fits.
        if (item->second && item->second[0]) {
            channel = dr_put_name(packet, item->first, 1, list_count);
            device = channel ? dr_put_name(packet, item->second, 1, list_count) : 0;
            ok = channel && device;
        }
        slot = packet->bytes + at;
        // Older subscribe item: BE16 id, channel name offset, device name offset.
        dgcp_be16_store(slot, item->id);
        dgcp_offset_store(slot + 2, channel);
        dgcp_offset_store(slot + 4, device);
        break;
    }
    case ARCP_OP_RXCHANNEL_SUBSCRIBE_TYPED: {
        slot = dgcp_packet_next_sized_item(packet);
        if (!slot)
            return AUD_ERR_NOBUFS;
        at = (size_t)(slot - packet->bytes);
        uint16_t channel = 0, device = 0;
        if (item->second && item->second[0]) {
            // Typed items pass reuse 0, so dr_reused_name never scans them with the older item
            // layout.
            channel = dr_put_name(packet, item->first, 0, 0);
            device = channel ? dr_put_name(packet, item->second, 0, 0) : 0;
            ok = channel && device;
        }
        slot = packet->bytes + at;
        // Typed subscribe item: BE16 id, BE16 kind, channel name offset, device name offset.
        dgcp_be16_store(slot, item->id);
        dgcp_be16_store(slot + 2, (uint16_t)item->kind);
        dgcp_offset_store(slot + 4, channel);
        dgcp_offset_store(slot + 6, device);
        break;
    }
    case ARCP_OP_RXCHANNEL_RENAME:
    case ARCP_OP_RXCHANNEL_RENAME_TYPED:
    case ARCP_OP_TXCHANNEL_RENAME_TYPED: {
        // Both typed rename opcodes use the sized array with a kind field; the older receive
        // rename uses a list item without one.
        int typed = batch->opcode != ARCP_OP_RXCHANNEL_RENAME;
        slot = typed ? dgcp_packet_next_sized_item(packet)
                     : (uint8_t *)dgcp_packet_next_array_item(packet, k_rename_old_size);
        if (!slot)
            return AUD_ERR_NOBUFS;
        at = (size_t)(slot - packet->bytes);
        uint16_t name = 0;
        // An empty or NULL name leaves the offset 0 and still counts as success.
        if (item->first && item->first[0]) {
            name = dgcp_packet_add_string(packet, item->first);
            ok = name != 0;
        }
        slot = packet->bytes + at;
        dgcp_be16_store(slot, item->id);
        if (typed)
            dgcp_be16_store(slot + 2, (uint16_t)item->kind);
        // The name offset follows the kind in typed items (byte 4) and the id in older ones (byte
        // 2).
        dgcp_offset_store(slot + (typed ? 4 : 2), name);
        break;
    }
    case ARCP_OP_SET_TXLABELS:
        // {label id, channel, name}: the name is written only for a channel.
        return arcp_name_item_add(packet, item->label, item->id, dr_nonempty(item->first)) ? AUD_SUCCESS
                                                                                            : AUD_ERR_NOBUFS;
    // Same item as the labels case with label 0; these cases return at once and never reach the
    // undo below.
    case ARCP_OP_TXCHANNEL_RENAME:
        return arcp_name_item_add(packet, 0, item->id, dr_nonempty(item->first)) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
    // Delete items go into one range query; typed deletes add the kind with the id.
    case ARCP_OP_RXFLOW_DELETE:
    case ARCP_OP_TXFLOW_DELETE:
        return arcp_range_query_add_id(packet, item->id) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
    case ARCP_OP_RXFLOW_DELETE_TYPED:
    case ARCP_OP_TXFLOW_DELETE_TYPED:
        return arcp_typed_query_add_id(packet, (uint16_t)item->kind, item->id) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
    default:
        return AUD_ERR_INVALIDPARAMETER;
    }
    // A name that did not fit: the length is cut back to the snapshot, dropping the slot and any
    // string already appended, and the counts are put back. For example, when the channel name
    // fits but the device name does not, the channel string is dropped too, so dr_batch_add_item
    // can retry the whole item in a new packet.
    if (!ok) {
        dgcp_packet_set_length(packet, length);
        packet->bytes[k_dgcp_list_count_offset] = list_count;
        packet->bytes[k_dgcp_sized_count_offset] = sized_count;
        return AUD_ERR_NOBUFS;
    }
    return AUD_SUCCESS;
}

// Typed opcodes accept kinds in [k_dr_kind_first, k_dr_kind_first + k_dr_kind_count).
int dr_kind_ok(const dr_batch *batch, uint32_t kind)
{
    // The older opcodes know audio channels only.
    return dr_batch_is_typed(batch) ? (kind >= k_dr_kind_first && kind < k_dr_kind_first + k_dr_kind_count)
                                    : kind == AUREL_MEDIA_KIND_AUDIO;
}

// The entry's packet, under a fresh header of the batch's opcode, as the
// request's packet.
void dr_batch_copy_packet(dr_batch *batch, const dr_batch_packet *entry, dgcp_packet *out)
{
    *out = entry->packet;
    // The length is saved before the header is set up again and stored afterwards, so the body
    // copied from the entry stays inside the packet's length.
    uint16_t length = dgcp_packet_get_length(out);
    dr_device_header_init(batch->device, out, batch->opcode);
    dgcp_packet_set_length(out, length);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared by the batch files

dr_batch *dr_batch_create(dr_device *device, uint16_t old_opcode, uint16_t new_opcode, uint32_t components,
                          enum dr_batch_side side)
{
    // Only an ACTIVE device can get a batch; anything else gives NULL, which dr_device_batch_run
    // turns into an error code.
    if (!device || device->state != DR_DEVICE_STATE_ACTIVE)
        return NULL;
    dr_batch *batch = (dr_batch *)calloc(1, sizeof(*batch));
    if (!batch)
        return NULL;
    batch->device = device;
    // One opcode, chosen from the older and the typed form, serves every packet; dr_batch_is_typed
    // and the per-opcode switches later read this choice.
    batch->opcode = dr_device_prepare_query(device, old_opcode, new_opcode, NULL);
    batch->component_mask = components;
    // A batch carries at most one item per channel of its side in a packet;
    // a device without such channels takes none.
    uint16_t channels = side == DR_BATCH_SIDE_TX ? dr_device_get_num_txchannels(device) : device->num_rxchannels;
    // Capacity is min(channels, k_dr_batch_max_items). With fewer channels than that (say 8), one
    // packet has room for an item per channel, so all_fit is set and an overflow in
    // dr_batch_add_item means bad data rather than a need for another packet.
    batch->capacity = channels < k_dr_batch_max_items ? channels : (uint16_t)k_dr_batch_max_items;
    batch->all_fit = channels < k_dr_batch_max_items;
    // The caller's hold is released by dr_batch_free; the memory goes only when no hold bit
    // remains (see dr_batch_release).
    batch->holds = DR_BATCH_HOLD_CALLER;
    aud_list_init(&batch->packets);
    // A batch always has at least one packet; dr_batch_send reads packets.head without a check.
    if (dr_batch_add_packet(batch) != AUD_SUCCESS) {
        free(batch);
        return NULL;
    }
    return batch;
}

int dr_batch_is_typed(const dr_batch *batch)
{
    switch (batch->opcode) {
    case ARCP_OP_RXCHANNEL_RENAME_TYPED:
    case ARCP_OP_RXCHANNEL_SUBSCRIBE_TYPED:
    case ARCP_OP_RXFLOW_DELETE_TYPED:
    case ARCP_OP_TXCHANNEL_RENAME_TYPED:
    case ARCP_OP_TXFLOW_DELETE_TYPED:
        return 1;
    default:
        return 0;
    }
}

int dr_batch_is_delete(const dr_batch *batch)
{
    switch (batch->opcode) {
    case ARCP_OP_RXFLOW_DELETE:
    case ARCP_OP_RXFLOW_DELETE_TYPED:
    case ARCP_OP_TXFLOW_DELETE:
    case ARCP_OP_TXFLOW_DELETE_TYPED:
        return 1;
    default:
        return 0;
    }
}

aud_error dr_batch_check_open(const dr_batch *batch)
{
    if (!batch)
        return AUD_ERR_INVALIDPARAMETER;
    // Once sent, a batch takes no more items.
    return batch->in_flight ? AUD_ERR_INVALIDSTATE : AUD_SUCCESS;
}

aud_error dr_batch_add_item(dr_batch *batch, const dr_batch_item *item)
{
    aud_error result = dr_batch_check_open(batch);
    if (result != AUD_SUCCESS)
        return result;
    // These two opcodes have no kind field, so only audio channels can be named.
    if ((batch->opcode == ARCP_OP_SET_TXLABELS || batch->opcode == ARCP_OP_TXCHANNEL_RENAME)
        && item->kind != AUREL_MEDIA_KIND_AUDIO)
        return AUD_ERR_INVALIDDATA;
    dr_batch_packet *last = dr_packet_of(batch->packets.tail);
    result = dr_write_item(batch, &last->packet, item);
    // Any result but AUD_ERR_NOBUFS is final; only a success is counted in the tail packet.
    if (result != AUD_ERR_NOBUFS) {
        if (result == AUD_SUCCESS)
            batch->last_count++;
        return result;
    }
    // Delete batches name their flows in one range query: they do not grow.
    if (dr_batch_is_delete(batch) || batch->last_count == 0)
        return AUD_ERR_NOBUFS;
    // All channels fit in one packet, so an item that does not fit is refused rather than spilling
    // into another packet.
    if (batch->all_fit)
        return AUD_ERR_INVALIDDATA;
    // A new tail packet gets one retry; a second AUD_ERR_NOBUFS is handed back to the caller.
    result = dr_batch_add_packet(batch);
    if (result != AUD_SUCCESS)
        return result;
    last = dr_packet_of(batch->packets.tail);
    result = dr_write_item(batch, &last->packet, item);
    if (result == AUD_SUCCESS)
        batch->last_count++;
    return result;
}

aud_error dr_batch_add_flow(dr_batch *batch, uint16_t old_opcode, uint16_t new_opcode, uint32_t kind, uint16_t id)
{
    aud_error result = dr_batch_check_open(batch);
    if (result != AUD_SUCCESS)
        return result;
    // The batch's opcode must be one of the given pair, so a flow cannot be added to a batch of
    // another operation; id 0 is refused.
    if ((batch->opcode != old_opcode && batch->opcode != new_opcode) || !id)
        return AUD_ERR_INVALIDPARAMETER;
    if (!dr_kind_ok(batch, kind))
        return AUD_ERR_INVALIDDATA;
    dr_batch_item item = {kind, id, 0, NULL, NULL};
    return dr_batch_add_item(batch, &item);
}

aud_error dr_batch_add_flow_of(dr_batch *batch, uint16_t old_opcode, uint16_t new_opcode,
                               const dr_model_record *head, const dr_device *device)
{
    // A NULL head comes from a handle that resolved to no flow.
    if (!head)
        return DR_ERR_INVALID_HANDLE;
    // A flow of another device would delete an unrelated flow here.
    if (!batch || device != batch->device)
        return AUD_ERR_INVALIDPARAMETER;
    return dr_batch_add_flow(batch, old_opcode, new_opcode, head->kind, head->id);
}

uint16_t dr_batch_channel_id(const dr_batch *batch, const dr_model_record *head)
{
    // Typed opcodes name a channel by its number, older ones by its id.
    return dr_batch_is_typed(batch) ? head->number : head->id;
}

int dr_batch_name_fits(const char name[k_dr_batch_name_size])
{
    // The fixed-size name must hold its NUL within its bytes before it can be used as a C string.
    return memchr(name, 0, k_dr_batch_name_size) != NULL;
}

// ---------------------------------------------------------------------------
// Receive side

dr_batch *dr_batch_new_subscribe(dr_device *device)
{
    // The component mask names what is marked stale once the batch's last response arrives.
    return dr_batch_create(device, ARCP_OP_RXCHANNEL_SUBSCRIBE, ARCP_OP_RXCHANNEL_SUBSCRIBE_TYPED,
                           (1u << DR_DEVICE_COMPONENT_RXCHANNELS) | (1u << DR_DEVICE_COMPONENT_RXFLOWS),
                           DR_BATCH_SIDE_RX);
}

dr_batch *dr_batch_new_rxchannel_rename(dr_device *device)
{
    return dr_batch_create(device, ARCP_OP_RXCHANNEL_RENAME, ARCP_OP_RXCHANNEL_RENAME_TYPED,
                           1u << DR_DEVICE_COMPONENT_RXCHANNELS, DR_BATCH_SIDE_RX);
}

dr_batch *dr_batch_new_rxflow_delete(dr_device *device)
{
    return dr_batch_create(device, ARCP_OP_RXFLOW_DELETE, ARCP_OP_RXFLOW_DELETE_TYPED,
                           1u << DR_DEVICE_COMPONENT_RXFLOWS, DR_BATCH_SIDE_RX);
}

aud_error dr_batch_add_subscription(dr_batch *batch, uint32_t kind, uint16_t id, const char *device_name,
                                    const char *channel_name)
{
    aud_error result = dr_batch_check_open(batch);
    if (result != AUD_SUCCESS)
        return result;
    if (batch->opcode != ARCP_OP_RXCHANNEL_SUBSCRIBE && batch->opcode != ARCP_OP_RXCHANNEL_SUBSCRIBE_TYPED)
        return AUD_ERR_INVALIDPARAMETER;
    if (!id || !dr_kind_ok(batch, kind))
        return AUD_ERR_INVALIDPARAMETER;
    // A device name needs a channel name; with no device name the item goes out with both name
    // offsets 0.
    if (device_name && device_name[0] && (!channel_name || !channel_name[0]))
        return AUD_ERR_INVALIDPARAMETER;
    dr_batch_item item = {kind, id, 0, channel_name, device_name};
    return dr_batch_add_item(batch, &item);
}

aud_error dr_batch_add_subscription_id(dr_batch *batch, uint32_t kind, uint16_t id, const char *device_name,
                                       const char *channel_name)
{
    return dr_batch_add_subscription(batch, kind, id, device_name, channel_name);
}

aud_error dr_batch_add_subscription_channel(dr_batch *batch, const dr_rxchannel *channel, const char *device_name,
                                            const char *channel_name)
{
    if (!batch || !channel)
        return AUD_ERR_INVALIDPARAMETER;
    // The channel's id or number is chosen to match the batch's opcode form.
    return dr_batch_add_subscription(batch, channel->head.kind, dr_batch_channel_id(batch, &channel->head),
                                     device_name, channel_name);
}

aud_error dr_batch_add_rxchannel_rename_id(dr_batch *batch, uint32_t kind, uint16_t id, const char *name)
{
    aud_error result = dr_batch_check_open(batch);
    if (result != AUD_SUCCESS)
        return result;
    if (batch->opcode != ARCP_OP_RXCHANNEL_RENAME && batch->opcode != ARCP_OP_RXCHANNEL_RENAME_TYPED)
        return AUD_ERR_INVALIDPARAMETER;
    if (!id || !dr_kind_ok(batch, kind))
        return AUD_ERR_INVALIDPARAMETER;
    dr_batch_item item = {kind, id, 0, name, NULL};
    return dr_batch_add_item(batch, &item);
}

aud_error dr_batch_add_rxchannel_rename(dr_batch *batch, const dr_rxchannel *channel, const char *name)
{
    if (!batch || !channel)
        return AUD_ERR_INVALIDPARAMETER;
    return dr_batch_add_rxchannel_rename_id(batch, channel->head.kind, dr_batch_channel_id(batch, &channel->head),
                                            name);
}

aud_error dr_batch_add_rxflow_id(dr_batch *batch, uint32_t kind, uint16_t id)
{
    return dr_batch_add_flow(batch, ARCP_OP_RXFLOW_DELETE, ARCP_OP_RXFLOW_DELETE_TYPED, kind, id);
}

aud_error dr_batch_add_rxflow(dr_batch *batch, const dr_flow_handle *flow)
{
    // A handle that does not resolve to a receive flow gives a NULL head, which
    // dr_batch_add_flow_of reports as DR_ERR_INVALID_HANDLE.
    const dr_rxflow_table_item *item = (const dr_rxflow_table_item *)dr_flow_handle_target(flow, DR_FLOW_HANDLE_RX);
    return dr_batch_add_flow_of(batch, ARCP_OP_RXFLOW_DELETE, ARCP_OP_RXFLOW_DELETE_TYPED,
                                item ? &item->flow.head : NULL, item ? item->device : NULL);
}

// ---------------------------------------------------------------------------
// Sending and continuing

aud_error dr_batch_send(dr_batch *batch, dr_request_callback callback, dr_request **out)
{
    if (!batch || !callback)
        return AUD_ERR_INVALIDPARAMETER;
    dr_device *device = batch->device;
    // A batch goes out once, and only while its device is ACTIVE.
    if (batch->in_flight || device->state != DR_DEVICE_STATE_ACTIVE)
        return AUD_ERR_INVALIDSTATE;
    dr_request *request = NULL;
    aud_error result = dr_devices_alloc_request(device->devices, device, callback, &request);
    if (result != AUD_SUCCESS)
        return result;
    dgcp_packet *packet = dr_devices_get_request_packet(device->devices, request);
    dr_batch_packet *first = dr_packet_of(batch->packets.head);
    // The first packet goes out even without items: the caller still gets
    // its one completion.
    dr_batch_copy_packet(batch, first, packet);
    request->code = DR_REQUEST_CODE_BATCH;
    // On a send failure the request is cancelled and the batch stays unsent, so in_flight is set
    // only after a successful send.
    result = dr_device_send(device, request, packet);
    if (result != AUD_SUCCESS) {
        dr_devices_cancel_request(device->devices, request);
        return result;
    }
    batch->in_flight = 1;
    // The cursor points to the second packet; each response moves it on by one through
    // dr_batch_next_packet.
    batch->cursor = first->node.next;
    // Links the batch to the request so that responses can continue the batch.
    dr_devices_set_req_batch_config(device->devices, request, batch);
    if (out)
        *out = request;
    return AUD_SUCCESS;
}

int dr_batch_next_packet(dr_batch *batch, dgcp_packet *out)
{
    dr_batch_packet *next = batch ? dr_packet_of(batch->cursor) : NULL;
    // The last packet goes out only when it holds items.
    if (!next || (next->node.next == NULL && batch->last_count == 0))
        return 0;
    dr_batch_copy_packet(batch, next, out);
    batch->cursor = next->node.next;
    return 1;
}

void dr_batch_release(dr_batch *batch, uint32_t holds)
{
    if (!batch)
        return;
    // Clears only the given hold bits; packets and batch are freed once the last bit is cleared,
    // each entry unlinked before it is freed.
    batch->holds &= ~holds;
    if (batch->holds)
        return;
    while (batch->packets.head) {
        dr_batch_packet *entry = dr_packet_of(batch->packets.head);
        aud_list_remove(&entry->node);
        free(entry);
    }
    free(batch);
}

void dr_batch_free(dr_batch *batch)
{
    dr_batch_release(batch, DR_BATCH_HOLD_CALLER);
}

int dr_batch_is_idle(const dr_batch *batch)
{
    return batch && !batch->in_flight;
}

unsigned int dr_batch_count_packets(const dr_batch *batch)
{
    return batch ? batch->packets.count : 0;
}

// ---------------------------------------------------------------------------
// Transmit flow batch

aud_error dr_batch_fill_txflows(dr_device *device, dgcp_packet *packet, uint16_t n, dr_batch_progress *progress)
{
    const dr_batch_txflow *items = (const dr_batch_txflow *)progress->items;
    // An offset array of n older transmit flow records. Flows of many slots
    // fill a packet before n of them are in: the packet carries those that
    // fit and the rest go out in the next one.
    if (!dgcp_packet_init_array(packet, (uint8_t)n, sizeof(uint16_t)))
        return AUD_ERR_NOBUFS;
    uint16_t written = 0;
    for (uint16_t i = 0; i < n; i++) {
        // Items are read from progress->done, so each follow-up packet continues where the
        // previous one stopped.
        const dr_batch_txflow &item = items[progress->done + i];
        dr_txflow_desc desc;
        memset(&desc, 0, sizeof(desc));
        desc.id = item.flow_id;
        desc.kind = AUREL_MEDIA_KIND_AUDIO;
        desc.number = item.flow_id;
        desc.flags = k_txflow_flags;
        // Slots beyond k_dr_batch_txflow_slots are not sent.
        desc.num_slots = item.num_slots < k_dr_batch_txflow_slots ? item.num_slots : (uint16_t)k_dr_batch_txflow_slots;
        desc.slots = item.channels;
        // If the first flow does not fit, nothing can be sent, which is reported as
        // AUD_ERR_NOBUFS; after that a flow that does not fit ends this packet, and the rest are
        // sent later.
        if (!arcp_txflow_legacy_add(packet, &desc)) {
            if (!written)
                return AUD_ERR_NOBUFS;
            break;
        }
        written++;
    }
    // For example, with n 32 and only 20 flows fitting, done grows by 20 and the next packet
    // starts at the 21st flow.
    progress->done = (uint16_t)(progress->done + written);
    if (device->state == DR_DEVICE_STATE_ACTIVE)
        dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TXFLOWS, 0);
    return AUD_SUCCESS;
}

namespace {

// The next min(total - done, 32) flows.
aud_error dr_build_txflows(dr_device *device, dgcp_packet *packet, const void *argument)
{
    // The argument is the request, which carries the progress across follow-ups.
    dr_request *request = (dr_request *)argument;
    // For example, total 70 and done 32 give 38, cut to k_dr_batch_max_items.
    uint16_t n = (uint16_t)(request->progress.total - request->progress.done);
    if (n > k_dr_batch_max_items)
        n = k_dr_batch_max_items;
    return dr_batch_fill_txflows(device, packet, n, &request->progress);
}

}  // namespace

// ---------------------------------------------------------------------------
// Device-level batches

aud_error dr_device_batch_check(dr_device *device, dr_request_callback callback, dr_request **out,
                                const void *items, unsigned int count)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    // A device still querying, or a call without callback or out, is refused as
    // AUD_ERR_INVALIDSTATE before the state check against RESOLVED.
    if (device->state == DR_DEVICE_STATE_QUERYING || !callback || !out)
        return AUD_ERR_INVALIDSTATE;
    aud_error result = dr_device_check_state(device, DR_DEVICE_STATE_RESOLVED);
    // A NULL item array is accepted only for count 0.
    if (result == AUD_SUCCESS && !items && count)
        result = AUD_ERR_INVALIDPARAMETER;
    return result;
}

aud_error dr_device_batch_run(dr_device *device, dr_batch *batch, unsigned int count, dr_batch_add_at add,
                              const void *items, dr_request_callback callback, dr_request **out)
{
    // Batches are built for ACTIVE devices only; a device between RESOLVED
    // and ACTIVE is not ready, which is no lack of memory.
    if (!batch)
        return device->state == DR_DEVICE_STATE_ACTIVE ? AUD_ERR_NOMEMORY : AUD_ERR_INVALIDSTATE;
    aud_error result = AUD_SUCCESS;
    // Stops at the first item that fails; the batch is then not sent.
    for (unsigned int i = 0; i < count && result == AUD_SUCCESS; i++)
        result = add(batch, items, i);
    if (result == AUD_SUCCESS)
        result = dr_batch_send(batch, callback, out);
    // The caller's hold is dropped on every path, so a batch that failed to build or send is freed
    // here.
    dr_batch_free(batch);
    return result;
}

namespace {

aud_error dr_add_subscription_at(dr_batch *batch, const void *items, unsigned int i)
{
    const dr_batch_subscription &item = ((const dr_batch_subscription *)items)[i];
    dr_device *device = batch->device;
    // rxchannel is 1-based and bounded by dr_device_batch_subscribe; an empty channel slot gives
    // NULL, which dr_batch_add_subscription_channel refuses.
    const dr_rxchannel *channel = device->rxchannels[item.rxchannel - 1]
                                      ? &((const dr_rxchannel_device *)device->rxchannels[item.rxchannel - 1])->model
                                      : NULL;
    return dr_batch_add_subscription_channel(batch, channel, item.device_name, item.channel_name);
}

aud_error dr_add_rxlabel_at(dr_batch *batch, const void *items, unsigned int i)
{
    const dr_batch_rxlabel &item = ((const dr_batch_rxlabel *)items)[i];
    dr_device *device = batch->device;
    // rxchannel is 1-based and bounded by dr_device_batch_rxlabel.
    const dr_rxchannel *channel = &((const dr_rxchannel_device *)device->rxchannels[item.rxchannel - 1])->model;
    return dr_batch_add_rxchannel_rename(batch, channel, item.name);
}

}  // namespace

aud_error dr_device_batch_subscribe(dr_device *device, unsigned int count, const dr_batch_subscription *items,
                                    dr_request_callback callback, dr_request **out)
{
    aud_error result = dr_device_batch_check(device, callback, out, items, count);
    if (result != AUD_SUCCESS)
        return result;
    // Every item is checked before any is built, so one bad item means nothing is sent.
    for (unsigned int i = 0; i < count; i++) {
        const dr_batch_subscription &item = items[i];
        if (!item.rxchannel || item.rxchannel > device->num_rxchannels)
            return AUD_ERR_INVALIDPARAMETER;
        if (!dr_batch_name_fits(item.device_name) || !dr_batch_name_fits(item.channel_name))
            return AUD_ERR_INVALIDPARAMETER;
        // Names are checked only when a device name is given; a device name beginning with '.'
        // skips arcp_device_name_is_valid.
        if (item.device_name[0]
            && (!arcp_name_is_valid(item.channel_name)
                || (item.device_name[0] != '.' && !arcp_device_name_is_valid(item.device_name))))
            return AUD_ERR_INVALIDPARAMETER;
    }
    aud_log_printf(dr_devices_log(device->devices), AUD_LOG_DEBUG, "%s: batch subscribing (%d items)\n",
                   "dr_device_batch_subscribe", (int)count);
    return dr_device_batch_run(device, dr_batch_new_subscribe(device), count, dr_add_subscription_at, items,
                               callback, out);
}

aud_error dr_device_batch_rxlabel(dr_device *device, unsigned int count, const dr_batch_rxlabel *items,
                                  dr_request_callback callback, dr_request **out)
{
    aud_error result = dr_device_batch_check(device, callback, out, items, count);
    if (result != AUD_SUCCESS)
        return result;
    for (unsigned int i = 0; i < count; i++) {
        // An empty name passes without dc_channel_name_is_valid; a zero or out-of-range channel
        // gives AUD_ERR_INVALIDDATA.
        if (!items[i].rxchannel || items[i].rxchannel > device->num_rxchannels || !dr_batch_name_fits(items[i].name)
            || (items[i].name[0] && !dc_channel_name_is_valid(items[i].name)))
            return AUD_ERR_INVALIDDATA;
    }
    aud_log_printf(dr_devices_log(device->devices), AUD_LOG_DEBUG, "%s: batch labelling (%d items)\n",
                   "dr_device_batch_rxlabel", (int)count);
    return dr_device_batch_run(device, dr_batch_new_rxchannel_rename(device), count, dr_add_rxlabel_at, items,
                               callback, out);
}

aud_error dr_device_batch_txflow(dr_device *device, unsigned int count, const dr_batch_txflow *items,
                                 dr_request_callback callback, dr_request **out)
{
    aud_error result = dr_device_batch_check(device, callback, out, items, count);
    if (result != AUD_SUCCESS)
        return result;
    // progress counts in 16 bits, so count must be 1 to UINT16_MAX; an item with neither a flow id
    // nor slots is refused.
    if (!count || !items || count > UINT16_MAX)
        return AUD_ERR_INVALIDPARAMETER;
    for (unsigned int i = 0; i < count; i++) {
        if (!items[i].flow_id && !items[i].num_slots)
            return AUD_ERR_INVALIDPARAMETER;
    }
    aud_log_printf(dr_devices_log(device->devices), AUD_LOG_DEBUG, "%s: batch flows (%d items)\n",
                   "dr_device_batch_txflow", (int)count);
    dr_request *request = NULL;
    result = dr_devices_alloc_request(device->devices, device, callback, &request);
    if (result != AUD_SUCCESS)
        return result;
    request->progress.total = (uint16_t)count;
    request->progress.done = 0;
    // The caller's array is read again by dr_build_txflows on each follow-up, so it must stay
    // valid until the request completes.
    request->progress.items = items;
    request->code = DR_REQUEST_CODE_TXFLOW_BATCH;
    dgcp_packet *packet = dr_devices_get_request_packet(device->devices, request);
    // The header is set up before the body is built into the request's packet.
    dr_device_header_init(device, packet, ARCP_OP_TXFLOW_CREATE);
    result = dr_build_txflows(device, packet, request);
    if (result == AUD_SUCCESS)
        result = dr_device_send(device, request, packet);
    if (result != AUD_SUCCESS) {
        dr_devices_cancel_request(device->devices, request);
        return result;
    }
    *out = request;
    return AUD_SUCCESS;
}

void dr_batch_handle_response(dr_device *device, dr_request *request, const dgcp_header *packet)
{
    (void)packet;
    if (request->code == DR_REQUEST_CODE_TXFLOW_BATCH) {
        // When every flow has gone out, the transmit flows are marked stale and the request
        // completes successfully.
        if (request->progress.done >= request->progress.total) {
            dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TXFLOWS, 0);
            dr_devices_complete_request(device->devices, request, AUD_SUCCESS);
            return;
        }
        // A failure completes the request inside the follow-up.
        dr_device_send_follow_up(device, request, ARCP_OP_TXFLOW_CREATE, DR_REQUEST_CODE_TXFLOW_BATCH,
                                 dr_build_txflows, request);
        return;
    }
    dr_batch *batch = request->batch;
    dgcp_packet *out = dr_devices_get_request_packet(device->devices, request);
    // The next batch packet is sent on the same request; a send failure completes the request with
    // that error.
    if (batch && dr_batch_next_packet(batch, out)) {
        aud_error result = dr_device_send(device, request, out);
        if (result != AUD_SUCCESS)
            dr_devices_complete_request(device->devices, request, result);
        return;
    }
    // After the last packet, the components named by the batch's mask are marked stale before the
    // success completion.
    if (batch)
        dr_device_mark_stale(device, batch->component_mask);
    dr_devices_complete_request(device->devices, request, AUD_SUCCESS);
}
