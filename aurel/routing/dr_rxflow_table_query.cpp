// A device's receive flows: its table, the receive flow query with its
// paging and the responses that fill the table (flow records, and flow
// records with the channel lists that follow them), configuring and
// deleting flows, and the per-kind lookups.

#include <string.h>

#include "arcp_device.h"
#include "arcp_flow_legacy.h"
#include "arcp_header.h"
#include "arcp_rxflow_record.h"
#include "dr_device_internal.h"
#include "dr_device_kind.h"
#include "dr_rxchannel.h"
#include "dr_rxflow.h"
#include "dr_rxflow_table.h"

namespace {

// Constants for the builders below. The two maxima bound the stack arrays that
// dr_device_apply_rxflow_records hands to the record and slot-table collectors, so neither walk
// can read more entries than those arrays hold.
enum {
    // The request code a receive flow deletion is sent with.
    k_dr_request_code_rxflow_delete = 3,
    // Flow ids start at 1. A full query and a delete-all both begin their range here, and
    // dr_device_delete_rxflows refuses an id of 0.
    k_dr_first_flow = 1,
    // A typed body names all media kinds at once, so a single typed query pages through the flows
    // of every kind.
    k_dr_query_all_kinds = k_dr_kind_all,
    // 44-byte records a packet can hold.
    k_dr_records_max = k_dgcp_packet_default_capacity / k_arcp_rxflow_record_size,
    // Slot tables a packet can hold (each at least one 8-byte entry).
    k_dr_slot_tables_max = k_dgcp_packet_default_capacity / k_arcp_slot_entry_size,
};

// Argument of dr_build_rxflow_query. typed selects the typed body that goes with the new opcodes.
// first is the lowest flow id this page asks for: 1 for the first page, then the largest id read +
// 1.
struct dr_rxflow_query_argument {
    int typed;
    uint16_t first;
};

// Argument of dr_build_rxflow_ids. It points at the caller's id array rather than holding the ids;
// count is the number of entries read from it.
struct dr_rxflow_ids_argument {
    int typed;
    const uint16_t *ids;
    unsigned int count;
};

// Writes a body with a single range that starts at query->first and has 0 as its second bound. The
// range form or typed form is chosen by query->typed so that the body matches the opcode picked by
// dr_device_prepare_query. Returns AUD_ERR_NOBUFS when the range does not fit.
aud_error dr_build_rxflow_query(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    const dr_rxflow_query_argument *query = (const dr_rxflow_query_argument *)argument;
    if (query->typed) {
        arcp_typed_query_init(packet);
        return arcp_typed_query_add(packet, k_dr_query_all_kinds, query->first, 0) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
    }
    arcp_range_query_init(packet);
    return arcp_range_query_add(packet, query->first, 0) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
}

// Each id goes in through the add_id helper of the chosen body form. A zero return from the helper
// means the packet is full; the build then fails with AUD_ERR_NOBUFS instead of sending a
// shortened list.
aud_error dr_build_rxflow_ids(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    const dr_rxflow_ids_argument *list = (const dr_rxflow_ids_argument *)argument;
    if (list->typed)
        arcp_typed_query_init(packet);
    else
        arcp_range_query_init(packet);
    for (unsigned int i = 0; i < list->count; i++) {
        uint16_t added = list->typed ? arcp_typed_query_add_id(packet, k_dr_query_all_kinds, list->ids[i])
                                     : arcp_range_query_add_id(packet, list->ids[i]);
        if (!added)
            return AUD_ERR_NOBUFS;
    }
    return AUD_SUCCESS;
}

aud_error dr_build_rxflow_delete(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    // The argument points at a single flow id, which dr_rxflow_delete keeps on its stack.
    uint16_t id = *(const uint16_t *)argument;
    if (!dgcp_packet_init_array(packet, 1, sizeof(uint16_t)))
        return AUD_ERR_NOBUFS;
    // An older variable record with nothing but the id asks for deletion.
    return arcp_rxflow_variable_add(packet, id, NULL, 0, 0, 0) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
}

// Paging goes on only when the result field equals ARCP_STATUS_MORE and DGCP_STATUS_FLAG is also
// set. Either one alone ends the query on that page.
int dr_response_has_more(uint16_t status)
{
    return (status & DGCP_STATUS_RESULT_MASK) == ARCP_STATUS_MORE && (status & DGCP_STATUS_FLAG);
}

// The table is emptied before a full query refills it: a flow the device
// no longer reports is gone once the query ends.
void dr_device_mark_rxflows_queried(dr_device *device)
{
    dr_rxflow_table_clear(device->rxflow_table);
}

// RXFLOWS for each kind a response named, once; a response that named none
// still tells of the (emptied) table.
void dr_device_notify_rxflows(dr_device *device, uint32_t kinds)
{
    dr_device_changes change = DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_RXFLOWS);
    // With no kind bits set, the device gets one device-wide RXFLOWS notification instead of
    // per-kind ones.
    if (!kinds) {
        dr_device_notify(device, change);
        return;
    }
    // Only bits in the range from k_dr_kind_first up to k_dr_kind_count kinds later are looked at;
    // any other bit in kinds is ignored.
    for (uint32_t kind = k_dr_kind_first; kind < k_dr_kind_first + k_dr_kind_count; kind++) {
        if (kinds & (1u << kind))
            dr_device_notify_kind(device, kind, change);
    }
}

// The table of an ACTIVE device; NULL otherwise.
dr_rxflow_table *dr_active_table(dr_device *device)
{
    // For a device in any other state the handlers get NULL and complete with
    // AUD_ERR_INVALIDSTATE, so they never write into the table. dr_device_rxflow_table may create
    // the table here on first use.
    return device->state == DR_DEVICE_STATE_ACTIVE ? dr_device_rxflow_table(device) : NULL;
}

// Stores a mapped error status as the request's result: the completion
// that follows a re-query carries it.
void dr_keep_status(dr_request *request, uint16_t status)
{
    // Only the result bits of the status are mapped. A status that maps to success leaves whatever
    // result the request already held.
    aud_error mapped = arcp_status_to_result(status & DGCP_STATUS_RESULT_MASK);
    if (mapped != AUD_SUCCESS)
        request->result = mapped;
}

const char *dr_text_or_null(const char *text)
{
    // Both NULL and empty text come back as NULL, so callers need to test only one pointer.
    return text && text[0] ? text : NULL;
}

}  // namespace

dr_rxflow_table *dr_device_rxflow_table(dr_device *device)
{
    // A device without a model gets no table. The slot count the table is made with comes from the
    // model, so a table cannot exist before the model does.
    if (!device || !device->model)
        return NULL;
    // Creation is lazy. If dr_rxflow_table_new fails, the field stays NULL and the next call tries
    // again.
    if (!device->rxflow_table) {
        device->rxflow_table = dr_rxflow_table_new(device, device->devices->flow_handles,
                                                   dr_model_get_rxflow_slots(device->model, k_dr_kind_all));
    }
    return device->rxflow_table;
}

void dr_device_drop_rxflows(dr_device *device)
{
    if (!device || !device->rxflow_table)
        return;
    // The clear runs before the free. That drops the channels' flow slots and invalidates every
    // handle into the table while its items still exist.
    dr_rxflow_table_clear(device->rxflow_table);
    dr_rxflow_table_free(device->rxflow_table);
    // Resetting the pointer lets dr_device_rxflow_table build a new table for a later model.
    device->rxflow_table = NULL;
}

aud_error dr_device_query_rxflows(dr_device *device, dr_request_callback callback, dr_request **out)
{
    // *out is reset first so that the caller sees NULL on every early return, including the
    // success return that sends nothing.
    if (out)
        *out = NULL;
    if (!device || !device->model)
        return AUD_ERR_INVALIDSTATE;
    // The table is made before the stale test, so AUD_ERR_NOMEMORY is reported even when no query
    // would be needed.
    if (!dr_device_rxflow_table(device))
        return AUD_ERR_NOMEMORY;
    // When RXFLOWS is not stale, nothing is sent and the table keeps its contents.
    if (!device->stale[DR_DEVICE_COMPONENT_RXFLOWS])
        return AUD_SUCCESS;
    int typed = 0;
    // dr_device_prepare_query picks one of the two opcodes and sets typed to match, so the body
    // built below fits the opcode sent.
    uint16_t opcode = dr_device_prepare_query(device, ARCP_OP_RXFLOWS, ARCP_OP_RXFLOWS_TYPED, &typed);
    dr_rxflow_query_argument query = {typed, k_dr_first_flow};
    aud_error result = dr_device_send_request(device, callback, out, opcode, DR_REQUEST_CODE_NONE,
                                              dr_build_rxflow_query, &query);
    // The table is emptied only after the request went out. A failed send leaves the previous
    // contents and their handles valid.
    if (result == AUD_SUCCESS)
        dr_device_mark_rxflows_queried(device);
    return result;
}

void dr_device_update_rxchannel_subscriptions(dr_device *device)
{
    if (!device)
        return;
    int any = 0;
    // The rxchannels test is repeated on each pass, so a NULL array with a nonzero count visits
    // nothing.
    for (uint16_t i = 0; device->rxchannels && i < device->num_rxchannels; i++) {
        dr_rxchannel *channel = device->rxchannels[i];
        // Every mark is read and then reset. The marks are ORed together so that any number of
        // changed channels yields a single notification.
        any |= dr_rxchannel_get_changed_mark(channel);
        dr_rxchannel_set_changed_mark(channel, 0);
    }
    if (any)
        dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_RXCHANNELS));
}

void dr_device_handle_rxflows(dr_device *device, dr_request *request, const dgcp_header *packet, uint16_t status)
{
    dr_rxflow_table *table = dr_active_table(device);
    if (!table) {
        dr_devices_complete_request(device->devices, request, AUD_ERR_INVALIDSTATE);
        return;
    }
    dr_rxflow_response_summary summary;
    // add_response fills summary even when it fails, covering the records read before the failure.
    // The notification below therefore runs on both paths, so the application sees a partly
    // refilled table.
    aud_error result = dr_rxflow_table_add_response(table, packet, &summary);
    dr_device_notify_rxflows(device, summary.kinds);
    if (result != AUD_SUCCESS) {
        dr_devices_complete_request(device->devices, request, result);
        return;
    }
    // Example: a page whose highest id is 40 and whose status says more asks next from 41. largest
    // 0 means no record was read, and starting from 1 again would repeat the first page.
    // UINT16_MAX would wrap to 0. In both of those cases paging ends here.
    if (dr_response_has_more(status) && summary.largest && summary.largest < UINT16_MAX) {
        // The follow-up keeps the response's opcode and request code, so a typed query stays typed
        // on every page.
        dr_rxflow_query_argument query = {dgcp_header_get_opcode(packet) == ARCP_OP_RXFLOWS_TYPED,
                                          (uint16_t)(summary.largest + 1)};
        result = dr_device_send_follow_up(device, request, dgcp_header_get_opcode(packet), request->code,
                                          dr_build_rxflow_query, &query);
        if (result != AUD_SUCCESS)
            dr_devices_complete_request(device->devices, request, result);
        return;
    }
    // Only the last page settles the subscriptions and clears RXFLOWS stale. A failure on any
    // earlier page leaves RXFLOWS stale for the next query.
    dr_device_update_rxchannel_subscriptions(device);
    dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_RXFLOWS);
    dr_devices_complete_request(device->devices, request, AUD_SUCCESS);
}

void dr_device_handle_rxflow_configure(dr_device *device, dr_request *request, uint16_t status)
{
    // The device's status is stored before anything else. An error it reported then survives a
    // re-query that itself succeeds, and the completion that follows carries it.
    dr_keep_status(request, status);
    if (!dr_active_table(device)) {
        dr_devices_complete_request(device->devices, request, AUD_ERR_INVALIDSTATE);
        return;
    }
    // What the device made of the flow is read back on the same slot; the
    // caller hears once that query is done.
    dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_RXFLOWS, 0);
    dr_device_mark_rxflows_queried(device);
    int typed = 0;
    uint16_t opcode = dr_device_prepare_query(device, ARCP_OP_RXFLOWS, ARCP_OP_RXFLOWS_TYPED, &typed);
    dr_rxflow_query_argument query = {typed, k_dr_first_flow};
    aud_error result =
        dr_device_send_follow_up(device, request, opcode, request->code, dr_build_rxflow_query, &query);
    if (result != AUD_SUCCESS)
        dr_devices_complete_request(device->devices, request, result);
}

aud_error dr_device_apply_channel_list(dr_device *device, const dr_rxflow *flow, const arcp_slot_list *list,
                                       int *changed)
{
    if (!device || !list || !changed)
        return AUD_ERR_INVALIDPARAMETER;
    // Records pass their own flow; a stand-alone slot table passes NULL and is matched to the
    // table's flow by list->flow_id.
    if (!flow) {
        const dr_rxflow_table_item *item = dr_rxflow_table_find_id(device->rxflow_table, list->flow_id);
        flow = item ? &item->flow : NULL;
    }
    if (!flow) {
        // A list for a flow this client has not read: the channels it
        // names are read again instead.
        dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_RXCHANNELS, 0);
        return AUD_SUCCESS;
    }
    // The transmit device name comes from the flow's first string. When it is empty, every channel
    // below gets NULL names even if its entry has a name.
    const char *device_name = dr_text_or_null(flow->first_string);
    uint16_t channels = device->model ? dr_model_get_num_rxchannels(device->model, AUREL_MEDIA_KIND_AUDIO) : 0;
    for (uint32_t i = 0; i < list->count; i++) {
        const arcp_slot_entry &entry = list->entries[i];
        // Entries number audio receive channels from 1. A 0, or a number above the model's audio
        // channel count, finds no channel and marks RXCHANNELS stale.
        dr_rxchannel *channel = entry.channel && entry.channel <= channels
                                    ? dr_model_rxchannel_by_kind(device->model, AUREL_MEDIA_KIND_AUDIO, entry.channel)
                                    : NULL;
        if (!channel) {
            dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_RXCHANNELS, 0);
            continue;
        }
        const char *channel_name = dr_text_or_null(entry.name);
        // Names the channel would refuse leave it as it was; the next
        // channel query reads what the device really has.
        if (dr_rxchannel_update_subscription((dr_rxchannel_device *)channel, list->flow_id,
                                             channel_name && device_name ? channel_name : NULL,
                                             channel_name && device_name ? device_name : NULL, entry.flags, changed)
            != AUD_SUCCESS)
            dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_RXCHANNELS, 0);
    }
    // Success is returned even after entries were skipped; those only show up as RXCHANNELS stale.
    return AUD_SUCCESS;
}

aud_error dr_device_apply_rxflow_records(dr_device *device, const dgcp_header *packet,
                                         dr_rxflow_response_summary *summary)
{
    // summary is zeroed before the state check, so the caller reads zeros on every return,
    // including AUD_ERR_INVALIDSTATE.
    memset(summary, 0, sizeof(*summary));
    dr_rxflow_table *table = dr_active_table(device);
    if (!table)
        return AUD_ERR_INVALIDSTATE;
    const uint8_t *records[k_dr_records_max];
    unsigned int count = arcp_rxflow_record_collect(packet, records, k_dr_records_max);
    arcp_slot_entry entries[k_arcp_slot_list_max];
    int changed = 0;
    aud_error result = AUD_SUCCESS;
    // spare is scratch storage from the model, reused for every record. A packet with no records
    // never asks for it.
    dr_rxflow *spare = count ? dr_model_get_spare_rxflow(device->model->rxside, AUREL_MEDIA_KIND_AUDIO) : NULL;
    if (count && !spare)
        result = AUD_ERR_INVALIDDATA;  // records for a device without audio receive flows
    for (unsigned int i = 0; result == AUD_SUCCESS && i < count; i++) {
        arcp_slot_list list = {0, k_arcp_slot_list_max, 0, entries};
        // Each record is read into a reset spare, so fields of the previous record do not carry
        // over.
        dr_rxflow_reset(spare);
        result = arcp_rxflow_record_read(packet, records[i], spare, spare->address_capacity, &list);
        if (result != AUD_SUCCESS)
            break;
        // Every record is taken as an audio flow whose number equals its id.
        spare->head.kind = AUREL_MEDIA_KIND_AUDIO;
        spare->head.number = spare->head.id;
        dr_rxflow_table_item *item = NULL;
        result = dr_rxflow_table_add_template(table, spare, &item);
        if (result != AUD_SUCCESS)
            break;
        summary->kinds |= 1u << AUREL_MEDIA_KIND_AUDIO;
        if (spare->head.id > summary->largest)
            summary->largest = spare->head.id;
        // The list is applied against item->flow, the table's entry, and not against spare, which
        // the next record overwrites. The result of this call is not checked, so a bad list does
        // not stop the loop.
        dr_device_apply_channel_list(device, &item->flow, &list, &changed);
    }
    // at starts at 0 and each call returns the offset of the next slot table, or 0 when there are
    // none left. The step count caps the walk at k_dr_slot_tables_max tables.
    uint16_t at = 0;
    for (unsigned int step = 0; result == AUD_SUCCESS && step < k_dr_slot_tables_max; step++) {
        at = arcp_slot_table_get(packet, at);
        if (!at)
            break;
        arcp_slot_list list = {0, k_arcp_slot_list_max, 0, entries};
        // A slot table that fails to read ends the walk, and its error becomes the function's
        // result.
        result = arcp_slot_table_read(packet, at, &list);
        if (result == AUD_SUCCESS)
            dr_device_apply_channel_list(device, NULL, &list, &changed);
    }
    if (changed)
        dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_RXCHANNELS));
    // On failure RXFLOWS is still announced, so the application sees the records that were added
    // before the failing one.
    if (result != AUD_SUCCESS)
        dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_RXFLOWS));
    return result;
}

void dr_device_handle_rxflow_records(dr_device *device, dr_request *request, const dgcp_header *packet,
                                     uint16_t status)
{
    uint16_t opcode = dgcp_header_get_opcode(packet);
    // Only a configure-record answer keeps the device's error status; for a 0x3240 page the status
    // only steers paging.
    if (opcode == ARCP_OP_RXFLOW_CONFIGURE_RECORD)
        dr_keep_status(request, status);
    dr_rxflow_response_summary summary;
    aud_error result = dr_device_apply_rxflow_records(device, packet, &summary);
    if (result != AUD_SUCCESS) {
        dr_devices_complete_request(device->devices, request, result);
        return;
    }
    dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_RXFLOWS));
    // A 0x3241 answer completes at once. Only 0x3240 pages go on and, on their last page, clear
    // RXFLOWS stale.
    if (opcode == ARCP_OP_RXFLOW_CHANNEL_LISTS) {
        // Pages go on after the highest flow read: counting the records of
        // one page would ask for the second page again and again.
        if (dr_response_has_more(status) && summary.largest && summary.largest < UINT16_MAX) {
            // The follow-up uses the range body (typed 0) whatever form the first page had.
            dr_rxflow_query_argument query = {0, (uint16_t)(summary.largest + 1)};
            result = dr_device_send_follow_up(device, request, opcode, request->code, dr_build_rxflow_query, &query);
            if (result != AUD_SUCCESS)
                dr_devices_complete_request(device->devices, request, result);
            return;
        }
        dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_RXFLOWS);
    }
    dr_devices_complete_request(device->devices, request, AUD_SUCCESS);
}

aud_error dr_device_delete_all_rxflows(dr_device *device, dr_request_callback callback, dr_request **out)
{
    // Unlike a query, this needs an ACTIVE device and returns that check's error without building
    // anything.
    aud_error result = dr_device_check_state(device, DR_DEVICE_STATE_ACTIVE);
    if (result != AUD_SUCCESS)
        return result;
    int typed = 0;
    uint16_t opcode = dr_device_prepare_query(device, ARCP_OP_RXFLOW_DELETE, ARCP_OP_RXFLOW_DELETE_TYPED, &typed);
    // The delete-all body is built by the query builder, so it is the same single range from flow
    // 1.
    dr_rxflow_query_argument all = {typed, k_dr_first_flow};
    result = dr_device_send_request(device, callback, out, opcode,
                                    DR_REQUEST_CODE_NONE, dr_build_rxflow_query, &all);
    if (result != AUD_SUCCESS)
        return result;
    // The table is emptied and RXFLOWS marked stale only once the request is out. A failed send
    // leaves both as they were.
    dr_device_mark_rxflows_queried(device);
    dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_RXFLOWS, 0);
    return AUD_SUCCESS;
}

aud_error dr_device_delete_rxflows(dr_device *device, dr_request_callback callback, dr_request **out,
                                   const uint16_t *ids, unsigned int count)
{
    aud_error result = dr_device_check_state(device, DR_DEVICE_STATE_ACTIVE);
    if (result != AUD_SUCCESS)
        return result;
    if (!ids || !count)
        return AUD_ERR_INVALIDPARAMETER;
    // Every id is checked before anything is built. A single 0 rejects the whole call, and nothing
    // is sent.
    for (unsigned int i = 0; i < count; i++) {
        if (!ids[i])
            return AUD_ERR_INVALIDPARAMETER;
    }
    int typed = 0;
    uint16_t opcode = dr_device_prepare_query(device, ARCP_OP_RXFLOW_DELETE, ARCP_OP_RXFLOW_DELETE_TYPED, &typed);
    dr_rxflow_ids_argument list = {typed, ids, count};
    result = dr_device_send_request(device, callback, out, opcode,
                                    DR_REQUEST_CODE_NONE, dr_build_rxflow_ids, &list);
    if (result != AUD_SUCCESS)
        return result;
    // The table still lists the flows until they are read again.
    dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_RXFLOWS, 0);
    return AUD_SUCCESS;
}

aud_error dr_rxflow_delete(dr_flow_handle **handle, dr_request_callback callback, dr_request **out)
{
    if (!handle)
        return DR_ERR_INVALID_HANDLE;
    const dr_rxflow_table_item *item =
        (const dr_rxflow_table_item *)dr_flow_handle_target(*handle, DR_FLOW_HANDLE_RX);
    if (!item || !item->device)
        return DR_ERR_INVALID_HANDLE;
    // A flow whose field_mask is 0 is refused before any request is made.
    if (!item->flow.field_mask)
        return AUD_ERR_INVALIDPARAMETER;
    uint16_t id = item->flow.head.id;
    // id lives on this stack frame and the builder reads it through the argument. The caller's
    // *handle is passed so that dr_flow_table_send_and_release can release it once the request is
    // out.
    return dr_flow_table_send_and_release(item->device, handle, callback, out, ARCP_OP_RXFLOW_CONFIGURE,
                                          k_dr_request_code_rxflow_delete, dr_build_rxflow_delete, &id);
}

namespace {

dr_rxflow_table *dr_kind_rxflows(const dr_device_kind *context)
{
    // A NULL context or device yields NULL, which is passed on to dr_rxflow_table_view. Unlike
    // dr_device_rxflow_table, this never creates the table.
    return context && context->device ? context->device->rxflow_table : NULL;
}

}  // namespace

// The three per-kind lookups below share one pattern: view the device's table, then hand counting,
// lookup by number, or lookup by index to the code shared with the transmit direction.
uint16_t dr_device_kind_num_rxflows(const dr_device_kind *context)
{
    dr_flow_table_view view = dr_rxflow_table_view(dr_kind_rxflows(context));
    return dr_flow_table_kind_count(context, &view);
}

aud_error dr_device_kind_rxflow_by_number(const dr_device_kind *context, uint16_t number, dr_flow_handle **out)
{
    dr_flow_table_view view = dr_rxflow_table_view(dr_kind_rxflows(context));
    return dr_flow_table_kind_by_number(context, &view, number, out);
}

aud_error dr_device_kind_rxflow_at(const dr_device_kind *context, uint16_t index, dr_flow_handle **out)
{
    dr_flow_table_view view = dr_rxflow_table_view(dr_kind_rxflows(context));
    return dr_flow_table_kind_at(context, &view, index, out);
}
