// Transmit flow table: entries, growth, lookups and the two ways a reported
// flow gets into the table.

#include "dr_txflow_table.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include "arcp_channel.h"
#include "arcp_flow_legacy.h"
#include "arcp_flow_records.h"
#include "arcp_header.h"
#include "arcp_rxflow_record.h"
#include "aud_text.h"
#include "dc_utils.h"
#include "dr_device_internal.h"

namespace {

// The table grows to at least 8 pointers on its first growth.
enum {
    k_dr_table_min_capacity = 8,
    // Older transmit record: the 8-byte audio format at 4, the BE16 offsets
    // after the counts from 16, the info block (BE16 offset) after them.
    k_legacy_format = 4,
    k_legacy_offsets = 16,
    k_legacy_info_align = 1,
    // Record head: the format offset at 22, the attribute flag at 34 in a
    // head of at least 36 bytes.
    k_head_format = 22,
    k_head_attr_min_size = 36,
    k_head_format_align = 2,
    k_attr_flag_on = 1,
};

// These texts go with the error state set by dr_fail.
const char *const k_text_memory = "AddTxFlow: No Memory";
const char *const k_text_slots = "AddTxFlow: NumSlots > MaxSlots";
const char *const k_text_interfaces = "AddTxFlow: NumInterfaces > MaxInterfaces";
const char *const k_text_invalid_id = "TxFlowQuery: Invalid ID";

// Puts the device into the error state and returns result unchanged, so callers can write return
// dr_fail(...). A table with no device only returns the result.
aud_error dr_fail(dr_txflow_table *table, aud_error result, const char *text)
{
    if (table->device)
        dr_device_set_state(table->device, DR_DEVICE_STATE_ERROR, result, text);
    return result;
}

const dr_model *dr_table_model(const dr_txflow_table *table)
{
    return table->device ? table->device->model : NULL;
}

// Without a model the limit is 0, so any flow reporting an address fails dr_check_limits.
uint16_t dr_max_interfaces(const dr_txflow_table *table)
{
    const dr_model *model = dr_table_model(table);
    return model ? model->max_totals.interfaces : 0;
}

// Valid kinds run from k_dr_kind_first through k_dr_kind_first + k_dr_kind_count - 1. kind -
// k_dr_kind_first then indexes max_limits and largest.
int dr_kind_valid(uint32_t kind)
{
    return kind >= k_dr_kind_first && kind < k_dr_kind_first + k_dr_kind_count;
}

// The model gave each flow record room for its own kind's slots and
// interfaces, which may be fewer than the device-wide maxima the limits
// are checked against: nothing is ever written past that room.
uint16_t dr_slot_room(const dr_txflow_table *table, const dr_txflow *flow)
{
    const dr_model *model = dr_table_model(table);
    if (!model || !flow->slots || !dr_kind_valid(flow->head.kind))
        return 0;
    return model->max_limits[flow->head.kind - k_dr_kind_first].tx_slots;
}

// The room is also capped at k_arcp_flow_max_addresses, the size of the cell array the addresses
// are copied from.
uint16_t dr_address_room(const dr_txflow_table *table, const dr_txflow *flow)
{
    const dr_model *model = dr_table_model(table);
    if (!model || !flow->addresses || !dr_kind_valid(flow->head.kind))
        return 0;
    uint16_t room = model->max_limits[flow->head.kind - k_dr_kind_first].interfaces;
    return room < k_arcp_flow_max_addresses ? room : (uint16_t)k_arcp_flow_max_addresses;
}

// Channel numbers are 1-based: 0, or a number above the kind's channel count, gives NULL.
dr_txchannel *dr_kind_channel(const dr_txflow_table *table, uint32_t kind, uint16_t number)
{
    const dr_model *model = dr_table_model(table);
    if (!model || !number || number > dr_model_get_num_txchannels(model, kind))
        return NULL;
    return dr_model_txchannel_by_kind(model, kind, number);
}

// The model's flow a record names: the kind's flow of that id. NULL for an
// id outside the kind's current flows.
dr_txflow *dr_model_flow(const dr_txflow_table *table, uint32_t kind, uint16_t id)
{
    const dr_model *model = dr_table_model(table);
    if (!model || !id || !dr_kind_valid(kind) || id > dr_model_get_num_txflows(model, kind))
        return NULL;
    return dr_model_txflow_by_kind(model, kind, id);
}

// A linear search by flow pointer, so each model flow has at most one entry.
dr_txflow_table_entry *dr_find_flow(const dr_txflow_table *table, const dr_txflow *flow)
{
    for (uint16_t i = 0; i < table->count; i++) {
        if (table->entries[i]->flow == flow)
            return table->entries[i];
    }
    return NULL;
}

// Example: count 0 grows to 8, and count 8 (capacity 8) grows to 16. The capacity is capped at
// UINT16_MAX. A full table at that cap fails the capacity <= table->capacity test and reports no
// memory. The first growth reallocs a NULL array.
aud_error dr_grow(dr_txflow_table *table)
{
    if (table->count < table->capacity)
        return AUD_SUCCESS;
    uint32_t capacity = 2u * table->count;
    if (capacity < k_dr_table_min_capacity)
        capacity = k_dr_table_min_capacity;
    if (capacity > UINT16_MAX)
        capacity = UINT16_MAX;
    if (capacity <= table->capacity)
        return AUD_ERR_NOMEMORY;
    // Only the pointer array moves; entries, and handles on them, stay put.
    dr_txflow_table_entry **entries =
        (dr_txflow_table_entry **)realloc(table->entries, capacity * sizeof(*entries));
    if (!entries)
        return AUD_ERR_NOMEMORY;
    table->entries = entries;
    table->capacity = (uint16_t)capacity;
    return AUD_SUCCESS;
}

// The entry of the model flow, appended when the table has none yet; the
// count is raised by the caller once the flow has been read.
aud_error dr_entry_for(dr_txflow_table *table, dr_txflow *flow, dr_txflow_table_entry **out, int *is_new)
{
    dr_txflow_table_entry *entry = dr_find_flow(table, flow);
    *is_new = entry == NULL;
    if (entry) {
        *out = entry;
        return AUD_SUCCESS;
    }
    if (dr_grow(table) != AUD_SUCCESS)
        return dr_fail(table, AUD_ERR_NOMEMORY, k_text_memory);
    entry = (dr_txflow_table_entry *)calloc(1, sizeof(*entry));
    if (!entry)
        return dr_fail(table, AUD_ERR_NOMEMORY, k_text_memory);
    entry->device = table->device;
    entry->flow = flow;
    // The entry is stored at index count now, but only becomes part of the table when dr_finish
    // raises count.
    table->entries[table->count] = entry;
    *out = entry;
    return AUD_SUCCESS;
}

// Every check is made before an entry is appended: a new entry only
// counts once its flow has been read.
void dr_finish(dr_txflow_table *table, dr_txflow_table_entry *entry, int is_new)
{
    // Clearing queried marks the entry as reported in this round, so
    // dr_txflow_table_drop_unreported keeps it.
    entry->queried = 0;
    if (is_new)
        table->count++;
}

void dr_set_transport(dr_txflow *flow, uint16_t kind, const arcp_transport_params *params)
{
    memset(&flow->transport, 0, sizeof(flow->transport));
    // Kind 0 counts as plain. Any kind other than plain or RTP leaves the transport all zero.
    // params is read only for RTP, so callers passing plain may pass NULL.
    if (kind == 0 || kind == k_arcp_transport_plain) {
        flow->transport.kind = k_arcp_transport_plain;
    } else if (kind == k_dr_transport_rtp) {
        flow->transport.kind = k_dr_transport_rtp;
        flow->transport.origin_address = params->origin_address;
        flow->transport.origin_session_id = params->origin_session_id;
        flow->transport.media_clock_offset = params->media_clock_offset;
    }
}

// A NULL record leaves an audio format with a zeroed body.
void dr_set_audio_format(dr_txflow *flow, const uint8_t *record)
{
    flow->format.kind = AUREL_MEDIA_KIND_AUDIO;
    flow->format.is_set = 0;
    memset(&flow->format.body, 0, sizeof(flow->format.body));
    if (record)
        arcp_audio_format_record_read(record, &flow->format.body.audio);
}

// A name that is too long for its field is kept cut rather than dropped.
void dr_copy_name(char *field, const char *name)
{
    // With the truncate option a long name is cut to fit. Only an AUD_ERR_INVALIDDATA result
    // empties the field.
    if (dc_name_copy_opts(field, name, DC_NAME_COPY_NO_CHECK | DC_NAME_COPY_TRUNCATE) == AUD_ERR_INVALIDDATA)
        field[0] = '\0';
}

// A string the name rules refuse reads as empty.
void dr_copy_string(char *field, const char *text)
{
    (void)dc_name_copy(field, text);
}

// The cells a record's slot and address lists are read into.
struct dr_txflow_cells {
    uint16_t slots[k_arcp_slot_list_max];
    arcp_sockaddr addresses[k_arcp_flow_max_addresses];
    arcp_txflow_arrays arrays;
};

void dr_cells_init(dr_txflow_cells *cells)
{
    // Tells the record readers how many slot and address cells they may fill, and where those
    // cells are.
    cells->arrays = {k_arcp_slot_list_max, cells->slots, k_arcp_flow_max_addresses, cells->addresses};
}

// More slots or addresses than the device allows: its capabilities changed.
aud_error dr_check_limits(dr_txflow_table *table, const dr_txflow_desc *desc)
{
    // Slots are checked against the table's limit taken from the model across all kinds. Addresses
    // are checked against the device-wide interface total.
    if (desc->num_slots > table->max_slots)
        return dr_fail(table, DR_ERR_CAPABILITIES_CHANGED, k_text_slots);
    if (desc->num_addresses > dr_max_interfaces(table))
        return dr_fail(table, DR_ERR_CAPABILITIES_CHANGED, k_text_interfaces);
    return AUD_SUCCESS;
}

uint16_t dr_at_most(uint16_t count, uint16_t room)
{
    return count < room ? count : room;
}

// The address is cleared first, so a non-IPv4 cell leaves an empty address. The IPv4 value goes
// through htonl before it is stored.
void dr_store_address(dr_flow_address *entry, const arcp_sockaddr *wire)
{
    aud_sockaddr_clear(&entry->address);
    if (wire->family == k_arcp_sockaddr_family_ipv4)
        aud_sockaddr_set_inet(&entry->address, htonl(arcp_sockaddr_get_ipv4(wire)), arcp_sockaddr_get_port(wire));
}

}  // namespace

// The entries array starts NULL with capacity 0, and its first dr_grow allocates it.
dr_txflow_table *dr_txflow_table_new(dr_device *device, dr_flow_handle_pool *pool, uint16_t max_slots)
{
    if (!device)
        return NULL;
    dr_txflow_table *table = (dr_txflow_table *)calloc(1, sizeof(*table));
    if (!table)
        return NULL;
    table->device = device;
    table->pool = pool;
    table->max_slots = max_slots;
    return table;
}

void dr_txflow_table_clear(dr_txflow_table *table)
{
    if (!table)
        return;
    for (uint16_t i = 0; i < table->count; i++) {
        dr_txflow_table_entry *entry = table->entries[i];
        // Holders keep their handle; it just no longer reaches this entry.
        dr_flow_handle_pool_forget(table->pool, entry, DR_FLOW_HANDLE_TX);
        free(entry);
        table->entries[i] = NULL;
    }
    table->count = 0;
}

void dr_txflow_table_free(dr_txflow_table *table)
{
    if (!table)
        return;
    dr_txflow_table_clear(table);
    free(table->entries);
    free(table);
}

uint16_t dr_txflow_table_get_count(const dr_txflow_table *table)
{
    return table ? table->count : 0;
}

void dr_txflow_table_mark_queried(dr_txflow_table *table)
{
    for (uint16_t i = 0; table && i < table->count; i++)
        table->entries[i]->queried = 1;
}

// Compacts the array in place, keeping order. Example: A (queried 0), B (queried 1), C (queried 0)
// becomes A, C with count 2; B's handles are detached, B is freed, and slot 2 is set to NULL.
void dr_txflow_table_drop_unreported(dr_txflow_table *table)
{
    if (!table)
        return;
    uint16_t kept = 0;
    for (uint16_t i = 0; i < table->count; i++) {
        dr_txflow_table_entry *entry = table->entries[i];
        if (!entry->queried) {
            table->entries[kept++] = entry;
            continue;
        }
        dr_flow_handle_pool_forget(table->pool, entry, DR_FLOW_HANDLE_TX);
        free(entry);
    }
    for (uint16_t i = kept; i < table->count; i++)
        table->entries[i] = NULL;
    table->count = kept;
}

namespace {

// These adapters let the shared flow-table code walk this table. dr_entry_at does no bounds check,
// so callers keep index below the view's count.
void *dr_entry_at(const void *table, uint16_t index)
{
    return ((const dr_txflow_table *)table)->entries[index];
}

const dr_model_record *dr_entry_head(const void *entry)
{
    return &((const dr_txflow_table_entry *)entry)->flow->head;
}

dr_flow_handle **dr_entry_handle(void *entry)
{
    return &((dr_txflow_table_entry *)entry)->handle;
}

const dr_flow_table_ops k_dr_txflow_table_ops = {DR_FLOW_HANDLE_TX, dr_entry_at, dr_entry_head, dr_entry_handle};


}  // namespace

// The view captures count when it is built. A NULL table gives a NULL pool and a count of 0.
dr_flow_table_view dr_txflow_table_view(const dr_txflow_table *table)
{
    dr_flow_table_view view = {&k_dr_txflow_table_ops, table, table ? table->pool : NULL,
                               dr_txflow_table_get_count(table)};
    return view;
}

// Entries only ever hold flows of the known kinds: another kind finds none.
uint16_t dr_txflow_table_count_kind(const dr_txflow_table *table, uint32_t kind, uint16_t *first)
{
    dr_flow_table_view view = dr_txflow_table_view(table);
    return dr_flow_table_count_kind(&view, kind, first);
}

aud_error dr_txflow_table_get_handle(dr_txflow_table *table, uint32_t kind, uint16_t index, dr_flow_handle **out)
{
    dr_flow_table_view view = dr_txflow_table_view(table);
    return dr_flow_table_get_handle(&view, kind, index, out);
}

aud_error dr_txflow_table_find_handle(dr_txflow_table *table, uint16_t number, uint32_t kind, dr_flow_handle **out)
{
    dr_flow_table_view view = dr_txflow_table_view(table);
    return dr_flow_table_find_handle(&view, number, kind, out);
}

aud_error dr_txflow_table_add_legacy(dr_txflow_table *table, const dgcp_header *header, const uint8_t *record)
{
    if (!table || !header || !record)
        return AUD_ERR_INVALIDPARAMETER;
    dr_txflow_cells cells;
    dr_cells_init(&cells);
    dr_txflow_desc desc;
    // Limits are checked before any entry exists, so a refused record leaves the table unchanged.
    aud_error result = arcp_txflow_legacy_read(header, record, &desc, &cells.arrays);
    if (result == AUD_SUCCESS)
        result = dr_check_limits(table, &desc);
    if (result != AUD_SUCCESS)
        return result;
    // Legacy records are always audio flows.
    dr_txflow *flow = dr_model_flow(table, AUREL_MEDIA_KIND_AUDIO, desc.id);
    if (!flow)
        return AUD_ERR_INVALIDDATA;
    dr_txflow_table_entry *entry = NULL;
    int is_new = 0;
    if ((result = dr_entry_for(table, flow, &entry, &is_new)) != AUD_SUCCESS)
        return result;

    flow->flags = desc.flags;
    dr_set_audio_format(flow, record + k_legacy_format);
    // Each slot and address offset takes 2 bytes after the 16-byte start, and the info offset
    // follows them. For example, 2 addresses and 4 slots give 16 + 2 * 6 = 28.
    uint32_t info_field = k_legacy_offsets + 2u * ((uint32_t)desc.num_addresses + desc.num_slots);
    // Only replies newer than k_arcp_version_caps_extended can carry an info block. An older reply
    // leaves info NULL.
    const uint8_t *info = dgcp_header_get_version(header) > k_arcp_version_caps_extended
        ? dgcp_block_resolve(header, dgcp_offset_load(record + info_field), 0, k_legacy_info_align,
                             k_arcp_txflow_info_min_size)
        : NULL;
    if (info) {
        dr_copy_name(flow->name, desc.name);
        dr_copy_string(flow->first_string, desc.first_string);
        dr_copy_string(flow->second_string, desc.second_string);
        flow->latency_ns = desc.latency_ns;
        flow->value = desc.audio_value;
        dr_set_transport(flow, desc.transport_kind, &desc.transport);
    } else {
        // Without its info block a flow is known by its id alone.
        snprintf(flow->name, sizeof(flow->name), "%u", (unsigned int)desc.id);
        flow->value = 0;
        flow->first_string[0] = flow->second_string[0] = '\0';
        dr_set_transport(flow, k_arcp_transport_plain, NULL);
    }

    // Counts are cut to the room the model gave this flow, so a device reporting more than that
    // room loses the extra entries instead of writing past the arrays.
    uint16_t slots = dr_at_most(desc.num_slots, dr_slot_room(table, flow));
    flow->num_slots = slots;
    for (uint16_t s = 0; s < slots; s++)
        flow->slots[s] = dr_kind_channel(table, AUREL_MEDIA_KIND_AUDIO, cells.slots[s]);
    uint16_t addresses = dr_at_most(desc.num_addresses, dr_address_room(table, flow));
    flow->num_addresses = addresses;
    for (uint16_t i = 0; i < addresses; i++)
        dr_store_address(&flow->addresses[i], &cells.addresses[i]);
    dr_finish(table, entry, is_new);
    return AUD_SUCCESS;
}

aud_error dr_txflow_table_add(dr_txflow_table *table, const dgcp_header *header, const uint8_t *head)
{
    if (!table || !header || !head)
        return AUD_ERR_INVALIDPARAMETER;
    dr_txflow_cells cells;
    dr_cells_init(&cells);
    dr_txflow_desc desc;
    aud_error result = arcp_txflow_record_read(header, head, &desc, &cells.arrays);
    if (result != AUD_SUCCESS)
        return result;
    // Here the kind comes from the record, and the flow is looked up before the limits are
    // checked.
    dr_txflow *flow = dr_model_flow(table, desc.kind, desc.id);
    if (!flow)
        return AUD_ERR_INVALIDDATA;
    if ((result = dr_check_limits(table, &desc)) != AUD_SUCCESS)
        return result;
    dr_txflow_table_entry *entry = NULL;
    int is_new = 0;
    if ((result = dr_entry_for(table, flow, &entry, &is_new)) != AUD_SUCCESS)
        return result;

    aurel_channel_attrs attrs = {0, 0, 0};
    // The attribute flag is read only when the head, measured in block units by head[0], holds at
    // least 36 bytes. It is on when the high byte of attr_bytes equals k_attr_flag_on.
    if ((uint32_t)head[0] * k_dgcp_block_unit >= k_head_attr_min_size)
        attrs.flag = (desc.attr_bytes >> 8) == k_attr_flag_on;
    if (!aurel_channel_attrs_equals(&attrs, &flow->attrs))
        flow->attrs = attrs;

    uint16_t slots = dr_at_most(desc.num_slots, dr_slot_room(table, flow));
    flow->num_slots = slots;
    for (uint16_t s = 0; s < slots; s++) {
        // A zero slot cell means the device reports that slot as empty.
        if (!cells.slots[s]) {
            flow->slots[s] = NULL;
            continue;
        }
        // A number the kind does not have leaves the slot as it was.
        dr_txchannel *channel = dr_kind_channel(table, flow->head.kind, cells.slots[s]);
        if (channel)
            flow->slots[s] = channel;
    }
    uint16_t addresses = dr_at_most(desc.num_addresses, dr_address_room(table, flow));
    flow->num_addresses = addresses;
    for (uint16_t i = 0; i < addresses; i++) {
        const arcp_sockaddr *cell = &cells.addresses[i];
        // A cell that is not IPv4, or whose address is zero, leaves that position's stored address
        // as it was.
        if (cell->family == k_arcp_sockaddr_family_ipv4 && arcp_sockaddr_get_ipv4(cell))
            dr_store_address(&flow->addresses[i], cell);
    }
    flow->latency_ns = desc.latency_ns;
    dr_copy_name(flow->name, desc.name);
    // Only audio flows take a format, transport and value. Flows of other kinds keep whatever
    // those fields held.
    if (flow->head.kind == AUREL_MEDIA_KIND_AUDIO) {
        // The 2-byte format offset at 22 is read only when the head reaches past it. Otherwise
        // offset 0 is resolved, and a NULL result gives a zeroed format.
        uint16_t offset = (uint32_t)head[0] * k_dgcp_block_unit >= k_head_format + 2u
            ? dgcp_offset_load(head + k_head_format)
            : 0;
        dr_set_audio_format(flow, (const uint8_t *)dgcp_offset_resolve(header, offset, 0, k_head_format_align,
                                                                       k_arcp_audio_format_record_size));
        dr_set_transport(flow, desc.transport_kind, &desc.transport);
        flow->value = desc.audio_value;
    }
    flow->flags = desc.flags;
    dr_copy_string(flow->first_string, desc.first_string);
    dr_copy_string(flow->second_string, desc.second_string);
    dr_finish(table, entry, is_new);
    return AUD_SUCCESS;
}

namespace {

// A flow the device reports must be one its capabilities allow.
aud_error dr_check_reported(dr_txflow_table *table, uint32_t kind, uint16_t id)
{
    const dr_model *model = dr_table_model(table);
    if (!model || !dr_kind_valid(kind) || !id || id > dr_model_get_num_txflows(model, kind))
        return dr_fail(table, DR_ERR_CAPABILITIES_CHANGED, k_text_invalid_id);
    return AUD_SUCCESS;
}

// Keeps the highest id seen per kind, indexed by kind - k_dr_kind_first. Invalid kinds and a NULL
// array are ignored.
void dr_note_largest(uint16_t largest[3], uint32_t kind, uint16_t id)
{
    if (largest && dr_kind_valid(kind) && id > largest[kind - k_dr_kind_first])
        largest[kind - k_dr_kind_first] = id;
}

}  // namespace

aud_error dr_txflow_table_add_response(dr_txflow_table *table, const dgcp_header *header, uint16_t largest[3])
{
    // largest is zeroed before the argument checks, so a caller sees no page to continue even
    // after an early failure.
    if (largest)
        memset(largest, 0, k_dr_kind_count * sizeof(largest[0]));
    if (!table || !header)
        return AUD_ERR_INVALIDPARAMETER;
    if (dgcp_header_get_opcode(header) == ARCP_OP_TXFLOWS_TYPED) {
        if (!dgcp_header_offset_list_valid(header))
            return AUD_ERR_INVALIDDATA;
        // For typed replies the record count is read from the header byte at
        // k_dgcp_offset_list_used_offset, after the offset list has been checked.
        unsigned int used = ((const uint8_t *)header)[k_dgcp_offset_list_used_offset];
        for (unsigned int i = 0; i < used; i++) {
            const uint8_t *head = arcp_object_get(header, i);
            arcp_record_desc desc;
            // The head is read first to get the kind and id that dr_check_reported needs before
            // the full record is added.
            if (!head || arcp_record_head_read(header, head, &desc) != AUD_SUCCESS)
                return AUD_ERR_INVALIDDATA;
            aud_error result = dr_check_reported(table, desc.kind, desc.id);
            if (result == AUD_SUCCESS)
                result = dr_txflow_table_add(table, header, head);
            // The first failing record stops the page. Records before it have already been written
            // to the table.
            if (result != AUD_SUCCESS)
                return result;
            dr_note_largest(largest, desc.kind, desc.id);
        }
        return AUD_SUCCESS;
    }
    unsigned int count = dgcp_header_get_item_count(header);
    for (unsigned int i = 0; i < count; i++) {
        const uint8_t *record = arcp_txflow_legacy_get(header, i);
        if (!record)
            return AUD_ERR_INVALIDDATA;
        // A legacy record starts with its BE16 id and is always counted as audio.
        uint16_t id = dgcp_be16_load(record);
        aud_error result = dr_check_reported(table, AUREL_MEDIA_KIND_AUDIO, id);
        if (result == AUD_SUCCESS)
            result = dr_txflow_table_add_legacy(table, header, record);
        if (result != AUD_SUCCESS)
            return result;
        dr_note_largest(largest, AUREL_MEDIA_KIND_AUDIO, id);
    }
    return AUD_SUCCESS;
}
