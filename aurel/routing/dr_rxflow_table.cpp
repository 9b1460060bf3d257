// Receive flow table: items, growth, lookups and the three ways a flow gets
// into the table.

#include "dr_rxflow_table.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "arcp_channel.h"
#include "arcp_flow_legacy.h"
#include "arcp_flow_records.h"
#include "arcp_header.h"
#include "dr_device_internal.h"
#include "dr_rxchannel.h"
#include "dr_rxflow.h"

namespace {

// Keeps a device's receive flows in a growable array of pointers to items that never move, so
// handles held outside stay on the same item. Flows enter by older records keyed by id, typed
// records keyed by number and kind, or templates copied from a flow; each path finds or makes an
// item, resets it, checks slot and interface counts against the device's limits, fills it and
// trims slot members to the device's channels. The count rises only after a whole read, so a
// failed add leaves its item at index count for the next add.
enum {
    // The capacity the first growth gives; growth after that doubles.
    k_dr_table_first_capacity = 4,
    // Below this capacity growth jumps straight to the first capacity instead of doubling.
    k_dr_table_small_capacity = 2,
    // Fields of an older receive record the table checks before decoding.
    k_legacy_flags = 2,
    // Byte offsets in an older receive record, read as big-endian 16-bit values.
    k_legacy_address_count = 12,
    k_legacy_offsets = 18,
    // Slot count offset when the record is of the variable form; the fixed form keeps it at 36.
    k_legacy_variable_slots = 14,
    k_legacy_fixed_slots = 36,
    // Fewest bytes the variable form's trailing block must resolve to.
    k_legacy_trailing_min = 12,
    // The address block of a current record: count at byte 2.
    k_address_block_count = 2,
};

// Texts given to the device's error state when an add fails, one per failing step and path.
const char *const k_text_flows_memory = "AddRxFlow: Allocating Memory For Flows";
const char *const k_text_flow_memory = "AddRxFlow: Allocating Memory For Flow";
const char *const k_text_slots = "AddRxFlow: NumSlots > MaxSlots";
const char *const k_text_interfaces = "AddRxFlow: NumInterfaces > MaxInterfaces";
const char *const k_text_template_flows_memory = "AddRxTemplate: Allocating Memory for flows";
const char *const k_text_template_flow_memory = "AddRxTemplate: Allocating Memory for flow";
const char *const k_text_template_slots = "AddRxTemplate: NumSlots > MaxSlots";
const char *const k_text_template_interfaces = "AddRxTemplate: NumInterfaces > MaxInterfaces";

uint16_t dr_max_interfaces(const dr_rxflow_table *table)
{
    const dr_model *model = table->device ? table->device->model : NULL;
    // Without a device model no interface is allowed, so any reported address count above 0 fails.
    return model ? model->max_totals.interfaces : 0;
}

// Receive channels of the kind the device has now: flow slots never name a
// channel beyond them.
uint16_t dr_kind_channels(const dr_rxflow_table *table, uint32_t kind)
{
    const dr_model *model = table->device ? table->device->model : NULL;
    return model ? dr_model_get_num_rxchannels(model, kind) : 0;
}

dr_rxchannel_device *dr_kind_channel(const dr_rxflow_table *table, uint32_t kind, uint16_t number)
{
    // Channel number 0 and numbers past the device's current count yield NULL, so callers can skip
    // them.
    if (!number || number > dr_kind_channels(table, kind))
        return NULL;
    return (dr_rxchannel_device *)dr_model_rxchannel_by_kind(table->device->model, kind, number);
}

aud_error dr_fail(dr_rxflow_table *table, aud_error result, const char *text)
{
    // A table without a device still returns the error, only without setting a device state.
    if (table->device)
        dr_device_set_state(table->device, DR_DEVICE_STATE_ERROR, result, text);
    return result;
}

void dr_item_free_storage(dr_rxflow_table_item *item)
{
    free(item->storage);
    item->storage = NULL;
    item->has_storage = 0;
    // Clearing the flow drops its pointers into the freed storage.
    memset(&item->flow, 0, sizeof(item->flow));
}

aud_error dr_item_make_storage(dr_rxflow_table *table, dr_rxflow_table_item *item, uint32_t kind)
{
    // An item keeps its storage until freed; a second make is refused instead of leaking the
    // first.
    if (item->has_storage)
        return AUD_ERR_ALREADY;
    const dr_model *model = table->device ? table->device->model : NULL;
    uint16_t slots = model ? dr_model_get_rxflow_slots(model, kind) : 0;
    uint16_t channels = dr_kind_channels(table, kind);
    uint16_t interfaces = dr_max_interfaces(table);
    // One bit per channel, rounded up to whole bytes: 10 channels give 2 bytes per slot bitmap.
    uint16_t set_length = (uint16_t)((channels + 7u) / 8);
    if (!set_length)
        slots = 0;
    size_t addresses_at = (size_t)slots * sizeof(dr_channel_set);
    // Rounds the slot set area up to the address alignment, e.g. 20 bytes to 24 for an 8-byte
    // alignment.
    addresses_at = (addresses_at + alignof(dr_flow_address) - 1) & ~(alignof(dr_flow_address) - 1);
    size_t bytes_at = addresses_at + (size_t)interfaces * sizeof(dr_flow_address);
    // One block holds slot sets, then address entries, then all slot bitmaps; the extra byte keeps
    // the size above zero so NULL means no memory.
    uint8_t *storage = (uint8_t *)calloc(1, bytes_at + (size_t)slots * set_length + 1);
    if (!storage)
        return AUD_ERR_NOMEMORY;
    memset(&item->flow, 0, sizeof(item->flow));
    // The flow's slot sets, bitmap bytes and address entries are all pointed into this one block.
    aud_error result = dr_rxflow_init_storage(&item->flow, (dr_channel_set *)storage, slots, storage + bytes_at,
                                              set_length, (dr_flow_address *)(storage + addresses_at), interfaces);
    if (result != AUD_SUCCESS) {
        // On a failed setup the item keeps no storage and has_storage stays 0.
        free(storage);
        return result;
    }
    item->storage = storage;
    item->has_storage = 1;
    return AUD_SUCCESS;
}

// The next free item made a flow of the kind; the count is raised by the
// caller once the flow has been read.
aud_error dr_new_item(dr_rxflow_table *table, uint32_t kind, const char *text_flows, const char *text_flow,
                      dr_rxflow_table_item **out)
{
    // After a successful grow, items[count] exists and is the item used next.
    aud_error result = dr_rxflow_table_grow(table);
    if (result != AUD_SUCCESS)
        return dr_fail(table, result, text_flows);
    dr_rxflow_table_item *item = table->items[table->count];
    // Storage left by an add that failed its checks is not reachable.
    if (item->has_storage)
        dr_item_free_storage(item);
    result = dr_item_make_storage(table, item, kind);
    if (result != AUD_SUCCESS)
        return dr_fail(table, result, text_flow);
    item->device = table->device;
    item->flow.head.kind = kind;
    // The side comes from the device model when there is one, else stays NULL.
    item->flow.side = table->device && table->device->model ? table->device->model->rxside : NULL;
    *out = item;
    return AUD_SUCCESS;
}

// Members a slot map or bitmap named beyond the device's channels of the
// kind are dropped; RTP flows tell each member channel its slot.
void dr_settle_slots(dr_rxflow_table *table, dr_rxflow *flow)
{
    uint16_t channels = dr_kind_channels(table, flow->head.kind);
    // Every slot up to capacity is trimmed, not only the reported ones, so stale members past
    // num_slots cannot name missing channels.
    for (uint16_t s = 0; flow->slots && s < flow->slot_capacity; s++) {
        dr_channel_set *set = &flow->slots[s];
        // Members from channels+1 through the set's capacity are removed: a set sized for 16 on a
        // device now with 10 channels loses 11 to 16.
        if (set->capacity > channels)
            dr_channel_set_remove_range(set, (uint16_t)(channels + 1), set->capacity);
        // Only RTP flows assign slots to channels, and only for slots the flow reports.
        if (flow->transport.kind != k_dr_transport_rtp || s >= flow->num_slots)
            continue;
        for (uint16_t n = 0; n < set->count; n++) {
            dr_rxchannel_device *channel = dr_kind_channel(table, flow->head.kind, dr_channel_set_nth(set, n));
            if (channel)
                dr_rxchannel_set_flow(&channel->model, (uint16_t)(s + 1));
        }
    }
}

void dr_finish_add(dr_rxflow_table *table, dr_rxflow_table_item *item, int is_new)
{
    // Only a new item raises the count, which makes it visible to lookups and handles.
    if (is_new)
        table->count++;
    (void)item;
    // Listeners are told about receive channels only when the flow reported fields.
    if (item->flow.field_mask && table->device)
        dr_device_notify(table->device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_RXCHANNELS));
}

dr_rxflow_table_item *dr_find_by_id(const dr_rxflow_table *table, uint16_t id)
{
    // Linear search over the live items; the first with the id wins.
    for (uint16_t i = 0; i < table->count; i++) {
        if (table->items[i]->flow.head.id == id)
            return table->items[i];
    }
    return NULL;
}

dr_rxflow_table_item *dr_find_by_number(const dr_rxflow_table *table, uint16_t number, uint32_t kind)
{
    for (uint16_t i = 0; i < table->count; i++) {
        const dr_rxflow &flow = table->items[i]->flow;
        // k_dr_kind_all matches any kind, so the number alone decides.
        if (flow.head.number == number && (kind == k_dr_kind_all || flow.head.kind == kind))
            return table->items[i];
    }
    return NULL;
}

void *dr_item_at(const void *table, uint16_t index)
{
    // No bound check: the generic view passes indices below the count it was given.
    return ((const dr_rxflow_table *)table)->items[index];
}

const dr_model_record *dr_item_head(const void *item)
{
    return &((const dr_rxflow_table_item *)item)->flow.head;
}

dr_flow_handle **dr_item_handle(void *item)
{
    return &((dr_rxflow_table_item *)item)->handle;
}

// Callbacks that let the shared flow table code walk receive items and reach their handle fields.
const dr_flow_table_ops k_dr_rxflow_table_ops = {DR_FLOW_HANDLE_RX, dr_item_at, dr_item_head, dr_item_handle};


}  // namespace

dr_flow_table_view dr_rxflow_table_view(const dr_rxflow_table *table)
{
    // The count is read now, so a view is valid only until the table next changes.
    dr_flow_table_view view = {&k_dr_rxflow_table_ops, table, table ? table->pool : NULL,
                               dr_rxflow_table_get_count(table)};
    return view;
}

dr_rxflow_table *dr_rxflow_table_new(dr_device *device, dr_flow_handle_pool *pool, uint16_t max_slots)
{
    if (!device)
        return NULL;
    // calloc leaves the table empty with no item array; the first add grows it.
    dr_rxflow_table *table = (dr_rxflow_table *)calloc(1, sizeof(*table));
    if (!table)
        return NULL;
    table->device = device;
    table->pool = pool;
    table->max_slots = max_slots;
    return table;
}

void dr_rxflow_table_release(dr_rxflow_table *table)
{
    if (!table)
        return;
    // Every allocated item is visited, including unused ones past count, since they may hold
    // storage from a failed add.
    for (uint16_t i = 0; i < table->capacity; i++) {
        dr_rxflow_table_item *item = table->items[i];
        // Holders keep their handle; it just no longer reaches this item.
        dr_flow_handle_pool_forget(table->pool, item, DR_FLOW_HANDLE_RX);
        item->handle = NULL;
        dr_item_free_storage(item);
    }
    // Each block starts with the item that records its size and covers the
    // pointers after it: read the size before the block goes.
    for (uint32_t i = 0; i < table->capacity;) {
        dr_rxflow_table_item *head = table->items[i];
        uint32_t size = head->block_count ? head->block_count : 1;
        free(head);
        i += size;
    }
    free(table->items);
    table->items = NULL;
    // The table itself stays usable: device, pool and max slots are kept, and the next add grows
    // from scratch.
    table->count = table->capacity = 0;
}

void dr_rxflow_table_clear(dr_rxflow_table *table)
{
    if (!table)
        return;
    // Channel slot assignments are undone first, because release only frees the table's own
    // memory.
    for (uint16_t i = 0; i < table->count; i++) {
        const dr_rxflow &flow = table->items[i]->flow;
        if (flow.transport.kind != k_dr_transport_rtp)
            continue;
        for (uint16_t s = 0; flow.slots && s < flow.num_slots && s < flow.slot_capacity; s++) {
            for (uint16_t n = 0; n < flow.slots[s].count; n++) {
                dr_rxchannel_device *channel =
                    dr_kind_channel(table, flow.head.kind, dr_channel_set_nth(&flow.slots[s], n));
                if (!channel)
                    continue;
                // The slot came from this flow: a flow reported again sets
                // it anew, one that is gone leaves none behind.
                dr_rxchannel_release_flows(&channel->model);
            }
        }
    }
    // Release walks items, so it must come after the channel pass that reads their flows.
    dr_rxflow_table_release(table);
}

void dr_rxflow_table_free(dr_rxflow_table *table)
{
    // A NULL table passes through both calls without effect.
    dr_rxflow_table_release(table);
    free(table);
}

uint16_t dr_rxflow_table_get_count(const dr_rxflow_table *table)
{
    return table ? table->count : 0;
}

aud_error dr_rxflow_table_grow(dr_rxflow_table *table)
{
    if (!table)
        return AUD_ERR_INVALIDPARAMETER;
    if (table->count < table->capacity)
        return AUD_SUCCESS;
    // Capacities run 0, 4, 8, 16 and on by doubling.
    uint32_t capacity = table->capacity < k_dr_table_small_capacity ? (uint32_t)k_dr_table_first_capacity
                                                                     : 2u * table->capacity;
    // Doubling from 32768 would pass 65535, so 32768 is the largest capacity the table reaches.
    if (capacity > UINT16_MAX)
        return AUD_ERR_NOMEMORY;
    uint32_t added = capacity - table->capacity;
    // New items come in one zeroed block, so has_storage and handle start as 0 and NULL.
    dr_rxflow_table_item *block = (dr_rxflow_table_item *)calloc(added, sizeof(*block));
    if (!block)
        return AUD_ERR_NOMEMORY;
    // The block is allocated first; a failing realloc leaves the old array valid and only the new
    // block is freed.
    dr_rxflow_table_item **items = (dr_rxflow_table_item **)realloc(table->items, capacity * sizeof(*items));
    if (!items) {
        free(block);
        return AUD_ERR_NOMEMORY;
    }
    // Only the pointer array moves: items, and handles on them, stay put.
    block[0].block_count = added;
    // Pointers for the new items follow the old ones: growing 4 to 8 fills indices 4 to 7 from one
    // block of 4.
    for (uint32_t i = 0; i < added; i++)
        items[table->capacity + i] = &block[i];
    table->items = items;
    table->capacity = (uint16_t)capacity;
    return AUD_SUCCESS;
}

uint16_t dr_rxflow_table_count_kind(const dr_rxflow_table *table, uint32_t kind, uint16_t *first)
{
    dr_flow_table_view view = dr_rxflow_table_view(table);
    return dr_flow_table_count_kind(&view, kind, first);
}

aud_error dr_rxflow_table_get_handle(dr_rxflow_table *table, uint32_t kind, uint16_t index, dr_flow_handle **out)
{
    dr_flow_table_view view = dr_rxflow_table_view(table);
    return dr_flow_table_get_handle(&view, kind, index, out);
}

aud_error dr_rxflow_table_find_handle(dr_rxflow_table *table, uint16_t number, uint32_t kind, dr_flow_handle **out)
{
    dr_flow_table_view view = dr_rxflow_table_view(table);
    return dr_flow_table_find_handle(&view, number, kind, out);
}

namespace {

dr_rxflow_table_item *dr_find_channel(const dr_rxflow_table *table, const dr_rxchannel *channel)
{
    // A NULL table or channel gives no match; only reported slots are searched, and the first flow
    // in table order containing the channel's id wins.
    for (uint16_t i = 0; table && channel && i < table->count; i++) {
        const dr_rxflow &flow = table->items[i]->flow;
        for (uint16_t s = 0; flow.slots && s < flow.num_slots && s < flow.slot_capacity; s++) {
            if (dr_channel_set_contains(&flow.slots[s], channel->head.id))
                return table->items[i];
        }
    }
    return NULL;
}

}  // namespace

aud_error dr_rxflow_table_find_channel_handle(dr_rxflow_table *table, const dr_rxchannel *channel,
                                              dr_flow_handle **out)
{
    if (!table || !channel || !out)
        return AUD_ERR_INVALIDPARAMETER;
    dr_rxflow_table_item *item = dr_find_channel(table, channel);
    if (!item)
        return AUD_ERR_NOTFOUND;
    dr_flow_table_view view = dr_rxflow_table_view(table);
    // The shared table code finds or makes the handle for the item through the view's callbacks.
    return dr_flow_table_handle_for(&view, item, out);
}

uint32_t dr_rxflow_table_channel_latency_us(const dr_rxflow_table *table, const dr_rxchannel *channel)
{
    const dr_rxflow_table_item *item = dr_find_channel(table, channel);
    // Whole microseconds, rounded down: 1500 ns gives 1; a channel in no flow gives 0.
    return item ? item->flow.latency_ns / 1000 : 0;
}

aud_error dr_rxflow_table_add_legacy(dr_rxflow_table *table, const dgcp_header *header, const uint8_t *record)
{
    if (!table || !header || !record)
        return AUD_ERR_INVALIDPARAMETER;
    // The variable head must fit before the flags word is read to choose the form.
    if (!dgcp_header_contains(header, record, k_arcp_rxflow_variable_head))
        return AUD_ERR_INVALIDDATA;
    int fixed = (dgcp_be16_load(record + k_legacy_flags) & ARCP_LEGACY_FLOW_FIXED) != 0;
    if (fixed && !dgcp_header_contains(header, record, k_arcp_rxflow_fixed_size))
        return AUD_ERR_INVALIDDATA;
    uint16_t id = dgcp_be16_load(record);
    uint16_t addresses = dgcp_be16_load(record + k_legacy_address_count);
    // Fixed and variable forms keep the slot count at different offsets.
    uint16_t slots = dgcp_be16_load(record + (fixed ? k_legacy_fixed_slots : k_legacy_variable_slots));

    dr_rxflow_table_item *item = dr_find_by_id(table, id);
    int is_new = item == NULL;
    if (is_new) {
        aud_error result = dr_new_item(table, AUREL_MEDIA_KIND_AUDIO, k_text_flows_memory, k_text_flow_memory, &item);
        if (result != AUD_SUCCESS)
            return result;
        // Older records carry one identifier, used as both id and number.
        item->flow.head.id = item->flow.head.number = id;
    }
    dr_rxflow *flow = &item->flow;
    dr_rxflow_reset(flow);
    dr_rxflow_clear_status(flow);
    // Counts are checked after reset and before decoding, so the decode never writes past the
    // item's storage.
    if (slots > table->max_slots)
        return dr_fail(table, DR_ERR_CAPABILITIES_CHANGED, k_text_slots);
    if (addresses > dr_max_interfaces(table))
        return dr_fail(table, DR_ERR_CAPABILITIES_CHANGED, k_text_interfaces);

    int extended = dgcp_header_get_version(header) >= k_arcp_version_caps_extended;
    if (!fixed && extended) {
        // The variable form's trailing block carries latency and state from
        // this version on: a record without it is not whole.
        uint32_t field = k_legacy_offsets + 2u * ((uint32_t)addresses + slots);
        if (!dgcp_header_contains(header, record, field + 2)
            || !dgcp_offset_resolve(header, dgcp_offset_load(record + field), 0, 0, k_legacy_trailing_min))
            return AUD_ERR_INVALIDDATA;
    }
    aud_error result = arcp_rxflow_legacy_read(header, record, flow);
    if (result != AUD_SUCCESS)
        return result;
    flow->head.id = flow->head.number = id;
    // Records with the flag set report no fields; others report slot and address counts and
    // contents.
    flow->field_mask = (dgcp_be16_load(record + k_legacy_flags) & ARCP_LEGACY_FLOW_NOT_BIT1)
        ? 0u
        : (uint32_t)(DR_RXFLOW_FIELD_SLOT_COUNT | DR_RXFLOW_FIELD_ADDRESS_COUNT | DR_RXFLOW_FIELD_SLOTS
                     | DR_RXFLOW_FIELD_ADDRESSES);
    // Variable records below the extended version have no latency or state, so whatever the decode
    // left there is zeroed.
    if (!extended && !fixed) {
        flow->field_mask = 0;
        flow->rx_state = 0;
        flow->latency_ns = 0;
    }
    dr_settle_slots(table, flow);
    dr_finish_add(table, item, is_new);
    return AUD_SUCCESS;
}

aud_error dr_rxflow_table_add(dr_rxflow_table *table, const dgcp_header *header, const uint8_t *head)
{
    if (!table || !header || !head)
        return AUD_ERR_INVALIDPARAMETER;
    arcp_rxflow_blocks blocks;
    aud_error result = arcp_rxflow_blocks_read(header, head, &blocks);
    if (result != AUD_SUCCESS)
        return result;
    arcp_record_desc desc;
    result = arcp_record_head_read(header, blocks.head, &desc);
    if (result != AUD_SUCCESS)
        return result;
    uint32_t kind = blocks.kind;
    // Kinds outside the known range are rejected before they are used to find or size an item.
    if (kind < k_dr_kind_first || kind >= k_dr_kind_first + k_dr_kind_count)
        return AUD_ERR_INVALIDDATA;
    // Typed records are matched by number within their kind, not by id.
    dr_rxflow_table_item *item = dr_find_by_number(table, desc.number, kind);
    int is_new = item == NULL;
    if (is_new) {
        result = dr_new_item(table, kind, k_text_flows_memory, k_text_flow_memory, &item);
        if (result != AUD_SUCCESS)
            return result;
        item->flow.head.id = desc.id;
        item->flow.head.number = desc.number;
    }
    dr_rxflow *flow = &item->flow;
    dr_rxflow_reset(flow);
    dr_rxflow_clear_status(flow);
    // Block sizes come from the first byte counted in block units; an absent block counts as size
    // 0.
    const uint32_t status_size = blocks.status ? (uint32_t)blocks.status[0] * k_dgcp_block_unit : 0;
    // The slot count is read only when the status block is long enough to hold it.
    if (status_size >= k_arcp_rxflow_status_slots + 2u
        && dgcp_be16_load(blocks.status + k_arcp_rxflow_status_slots) > table->max_slots)
        return dr_fail(table, DR_ERR_CAPABILITIES_CHANGED, k_text_slots);
    const uint32_t address_size = blocks.addresses ? (uint32_t)blocks.addresses[0] * k_dgcp_block_unit : 0;
    // The address count is one byte at offset 2, checked only when the block reaches past it.
    if (address_size > k_address_block_count && blocks.addresses[k_address_block_count] > dr_max_interfaces(table))
        return dr_fail(table, DR_ERR_CAPABILITIES_CHANGED, k_text_interfaces);
    result = arcp_rxflow_blocks_decode(header, &blocks, flow);
    if (result != AUD_SUCCESS)
        return result;
    // The number is set again from the record head after decoding, so the item is still found by
    // the number it was looked up with.
    flow->head.number = desc.number;
    dr_settle_slots(table, flow);
    dr_finish_add(table, item, is_new);
    return AUD_SUCCESS;
}

aud_error dr_rxflow_table_add_template(dr_rxflow_table *table, const dr_rxflow *source, dr_rxflow_table_item **out)
{
    if (!table || !source)
        return AUD_ERR_INVALIDPARAMETER;
    uint32_t kind = source->head.kind;
    if (kind < k_dr_kind_first || kind >= k_dr_kind_first + k_dr_kind_count)
        return AUD_ERR_INVALIDPARAMETER;
    // Templates are matched by id, unlike typed records.
    dr_rxflow_table_item *item = dr_find_by_id(table, source->head.id);
    int is_new = item == NULL;
    if (is_new) {
        aud_error result =
            dr_new_item(table, kind, k_text_template_flows_memory, k_text_template_flow_memory, &item);
        if (result != AUD_SUCCESS)
            return result;
        item->flow.head.id = source->head.id;
        item->flow.head.number = source->head.number;
    }
    dr_rxflow *flow = &item->flow;
    dr_rxflow_reset(flow);
    // Source counts are checked unclamped, against the same limits as reported flows.
    if (source->num_slots > table->max_slots)
        return dr_fail(table, DR_ERR_CAPABILITIES_CHANGED, k_text_template_slots);
    if (source->num_addresses > dr_max_interfaces(table))
        return dr_fail(table, DR_ERR_CAPABILITIES_CHANGED, k_text_template_interfaces);
    // The item's flow is filled from the source flow, then address status is merged from it.
    dr_rxflow_merge_all(flow, source, NULL);
    dr_rxflow_merge_address_status(flow, source);
    dr_settle_slots(table, flow);
    // The count is raised here instead of through dr_finish_add, so a template add sends no change
    // notice.
    if (is_new)
        table->count++;
    if (out)
        *out = item;
    return AUD_SUCCESS;
}

namespace {

const char *const k_text_invalid_id = "RxFlowQuery: Invalid ID";

// A flow the device reports must be one its capabilities allow.
aud_error dr_check_reported(dr_rxflow_table *table, uint32_t kind, uint16_t number)
{
    const dr_model *model = table->device ? table->device->model : NULL;
    // A valid number runs from 1 through the device's flow count for the kind; anything else puts
    // the device in error.
    if (!model || !number || number > dr_model_get_num_rxflows(model, kind))
        return dr_fail(table, DR_ERR_CAPABILITIES_CHANGED, k_text_invalid_id);
    return AUD_SUCCESS;
}

}  // namespace

dr_rxflow_table_item *dr_rxflow_table_find_id(const dr_rxflow_table *table, uint16_t id)
{
    // Id 0 never matches.
    return table && id ? dr_find_by_id(table, id) : NULL;
}

aud_error dr_rxflow_table_add_response(dr_rxflow_table *table, const dgcp_header *header,
                                       dr_rxflow_response_summary *summary)
{
    dr_rxflow_response_summary ignored;
    // Callers may pass NULL; the summary is then filled into a local and dropped.
    if (!summary)
        summary = &ignored;
    // The summary is zeroed before any check, so an early failure still leaves it defined.
    memset(summary, 0, sizeof(*summary));
    if (!table || !header)
        return AUD_ERR_INVALIDPARAMETER;
    if (dgcp_header_get_opcode(header) == ARCP_OP_RXFLOWS_TYPED) {
        if (!dgcp_header_offset_list_valid(header))
            return AUD_ERR_INVALIDDATA;
        // The count of objects in use is a byte of the header, valid after the offset list check.
        unsigned int used = ((const uint8_t *)header)[k_dgcp_offset_list_used_offset];
        for (unsigned int i = 0; i < used; i++) {
            const uint8_t *head = arcp_object_get(header, i);
            arcp_rxflow_blocks blocks;
            arcp_record_desc desc;
            // Each object is parsed here for its kind and number, and again inside the add.
            if (!head || arcp_rxflow_blocks_read(header, head, &blocks) != AUD_SUCCESS
                || arcp_record_head_read(header, blocks.head, &desc) != AUD_SUCCESS)
                return AUD_ERR_INVALIDDATA;
            aud_error result = dr_check_reported(table, blocks.kind, desc.number);
            if (result == AUD_SUCCESS)
                result = dr_rxflow_table_add(table, header, head);
            // The first failure ends the walk; flows added before it stay in the table.
            if (result != AUD_SUCCESS)
                return result;
            // The next page asks over every kind, by device-wide id.
            if (desc.id > summary->largest)
                summary->largest = desc.id;
            // The kind is known to be in range here, because the add above rejects any other.
            summary->kinds |= 1u << blocks.kind;
        }
        return AUD_SUCCESS;
    }
    if (!arcp_rxflow_legacy_check(header))
        return AUD_ERR_INVALIDDATA;
    unsigned int count = dgcp_header_get_item_count(header);
    for (unsigned int i = 0; i < count; i++) {
        const uint8_t *record = arcp_rxflow_legacy_get(header, i);
        if (!record)
            return AUD_ERR_INVALIDDATA;
        uint16_t id = dgcp_be16_load(record);
        // Older records name their flow by id, checked against flows of every kind.
        aud_error result = dr_check_reported(table, k_dr_kind_all, id);
        if (result == AUD_SUCCESS)
            result = dr_rxflow_table_add_legacy(table, header, record);
        if (result != AUD_SUCCESS)
            return result;
        if (id > summary->largest)
            summary->largest = id;
        // Older records only describe audio flows.
        summary->kinds |= 1u << AUREL_MEDIA_KIND_AUDIO;
    }
    return AUD_SUCCESS;
}
