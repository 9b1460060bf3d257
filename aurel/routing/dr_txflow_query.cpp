// A device's transmit flows: its table, the transmit flow query with its
// paging and the response that fills the table, the answer to a flow
// create or delete, deleting flows, and the per-kind lookups.

#include <string.h>

#include "arcp_device.h"
#include "arcp_flow_legacy.h"
#include "arcp_header.h"
#include "dr_device_internal.h"
#include "dr_device_kind.h"
#include "dr_txflow_table.h"

namespace {

// Flow ids start at 1, so the first page asks for each kind from id 1.
enum {
    k_dr_first_flow = 1,
    k_dr_query_all_kinds = k_dr_kind_all,
};

// typed chooses the typed query (one kind/first-id pair per entry, count of them used) or the
// range query, which uses only kind_first[0][1]. kind_first[i][0] is the kind and kind_first[i][1]
// the first id to report.
struct dr_txflow_query_argument {
    int typed;
    unsigned int count;
    uint16_t kind_first[k_dr_kind_count][2];
};

// An add that fails means the packet has no room for the pair, which is reported as
// AUD_ERR_NOBUFS.
aud_error dr_build_txflow_query(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    const dr_txflow_query_argument *query = (const dr_txflow_query_argument *)argument;
    if (query->typed) {
        arcp_typed_query_init(packet);
        for (unsigned int i = 0; i < query->count; i++) {
            if (!arcp_typed_query_add(packet, query->kind_first[i][0], query->kind_first[i][1], 0))
                return AUD_ERR_NOBUFS;
        }
        return AUD_SUCCESS;
    }
    arcp_range_query_init(packet);
    return arcp_range_query_add(packet, query->kind_first[0][1], 0) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
}

// The first page: every kind from flow 1 on, sent with the old or new
// opcode that the device's capabilities choose.
dr_txflow_query_argument dr_first_page(const dr_device *device, uint16_t old_opcode, uint16_t new_opcode,
                                       uint16_t *opcode)
{
    dr_txflow_query_argument query;
    // Zeroing leaves every unused pair at 0, and typed stays 0 unless the device chooses the typed
    // opcode.
    memset(&query, 0, sizeof(query));
    *opcode = dr_device_prepare_query(device, old_opcode, new_opcode, &query.typed);
    query.count = 1;
    query.kind_first[0][0] = k_dr_query_all_kinds;
    query.kind_first[0][1] = k_dr_first_flow;
    return query;
}

// argument points to the uint16_t id of the flow to delete. The packet holds a single array
// element of that size.
aud_error dr_build_txflow_delete(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    dr_txflow_desc desc;
    memset(&desc, 0, sizeof(desc));
    desc.id = *(const uint16_t *)argument;
    if (!dgcp_packet_init_array(packet, 1, sizeof(uint16_t)))
        return AUD_ERR_NOBUFS;
    // An older record with nothing but the id asks for deletion.
    return arcp_txflow_legacy_add(packet, &desc) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
}

// Every completion in this file goes through here, to the device collection that owns the request.
void dr_complete(dr_device *device, dr_request *request, aud_error result)
{
    dr_devices_complete_request(device->devices, request, result);
}

}  // namespace

// The table is created on first use, sized by the model's slot limit across all kinds. This
// returns NULL when there is no device or model, or when allocation fails. The query path maps
// that to AUD_ERR_NOMEMORY.
dr_txflow_table *dr_device_txflow_table(dr_device *device)
{
    if (!device || !device->model)
        return NULL;
    if (!device->txflow_table) {
        device->txflow_table = dr_txflow_table_new(device, device->devices->flow_handles,
                                                   dr_model_get_txflow_slots(device->model, k_dr_kind_all));
    }
    return device->txflow_table;
}

// Freeing the table also frees each entry and detaches handles from them. The pointer is cleared
// so the next dr_device_txflow_table call builds a fresh table.
void dr_device_drop_txflows(dr_device *device)
{
    if (!device || !device->txflow_table)
        return;
    dr_txflow_table_free(device->txflow_table);
    device->txflow_table = NULL;
}

aud_error dr_device_query_txflows(dr_device *device, dr_request_callback callback, dr_request **out)
{
    if (out)
        *out = NULL;
    aud_error result = dr_device_check_state(device, DR_DEVICE_STATE_ACTIVE);
    if (result != AUD_SUCCESS)
        return result;
    // A component that is not stale needs no query: this returns success at once, and *out stays
    // NULL.
    if (!device->stale[DR_DEVICE_COMPONENT_TXFLOWS])
        return AUD_SUCCESS;
    if (!dr_device_txflow_table(device))
        return AUD_ERR_NOMEMORY;
    uint16_t opcode = 0;
    dr_txflow_query_argument query = dr_first_page(device, ARCP_OP_TXFLOWS, ARCP_OP_TXFLOWS_TYPED, &opcode);
    result = dr_device_send_request(device, callback, out, opcode, DR_REQUEST_CODE_NONE, dr_build_txflow_query,
                                    &query);
    // Every entry present now is flagged. Each flow the replies report clears its flag again, and
    // whatever is still flagged after the last page is dropped, so the marking must come before
    // any reply is handled.
    if (result == AUD_SUCCESS)
        dr_txflow_table_mark_queried(device->txflow_table);
    return result;
}

void dr_device_handle_txflows(dr_device *device, dr_request *request, const dgcp_header *packet, uint16_t status)
{
    // A reply that arrives once the device has left the active state completes its request with
    // AUD_ERR_INVALIDSTATE and leaves the table untouched.
    dr_txflow_table *table = device->state == DR_DEVICE_STATE_ACTIVE ? dr_device_txflow_table(device) : NULL;
    if (!table) {
        dr_complete(device, request, AUD_ERR_INVALIDSTATE);
        return;
    }
    uint16_t largest[k_dr_kind_count];
    // add_response zeroes largest before anything else and fills it with the highest id seen per
    // kind.
    aud_error result = dr_txflow_table_add_response(table, packet, largest);
    // Listeners are told even on failure, because records before the failing one have already been
    // written into the table.
    dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_TXFLOWS));
    if (result != AUD_SUCCESS) {
        dr_complete(device, request, result);
        return;
    }
    // Example for a typed page: largest {12, 0, 5} asks for kind k_dr_kind_first from 13, then
    // stops at the second kind, so the third kind is not asked for on this page. An id of
    // UINT16_MAX stops the pages, since id+1 would wrap to 0. A range query looks only at the
    // first kind.
    if ((status & DGCP_STATUS_RESULT_MASK) == ARCP_STATUS_MORE && (status & DGCP_STATUS_FLAG)) {
        dr_txflow_query_argument query;
        memset(&query, 0, sizeof(query));
        uint16_t opcode = dgcp_header_get_opcode(packet);
        query.typed = opcode == ARCP_OP_TXFLOWS_TYPED;
        // Each kind from past the largest id it reported, in kind order, up
        // to the first kind that reported none.
        for (uint32_t i = 0; i < (query.typed ? (uint32_t)k_dr_kind_count : 1u); i++) {
            if (!largest[i] || largest[i] == UINT16_MAX)
                break;
            query.kind_first[query.count][0] = (uint16_t)(k_dr_kind_first + i);
            query.kind_first[query.count][1] = (uint16_t)(largest[i] + 1);
            query.count++;
        }
        // A "more" page that named no flow would ask for the same page
        // forever: it ends the query instead.
        if (query.count) {
            // The follow-up keeps the request's own code and rides on the same request. A failed
            // send completes it here.
            result = dr_device_send_follow_up(device, request, opcode, request->code, dr_build_txflow_query, &query);
            if (result != AUD_SUCCESS)
                dr_complete(device, request, result);
            return;
        }
    }
    // This is reached on a final page, or on a "more" page that named nothing: flows the device
    // did not report are removed before the component counts as fresh.
    dr_txflow_table_drop_unreported(table);
    dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_TXFLOWS);
    dr_complete(device, request, AUD_SUCCESS);
}

void dr_device_handle_txflow_change(dr_device *device, dr_request *request, const dgcp_header *packet,
                                    uint16_t status)
{
    // A failing status is mapped to a result and stored only when the mapping gives an error. A
    // success carrying no items on a follow-up request is stored as AUD_ERR_INVALIDDATA.
    if (!dr_response_is_success(status)) {
        aud_error mapped = arcp_status_to_result(status & DGCP_STATUS_RESULT_MASK);
        if (mapped != AUD_SUCCESS)
            request->result = mapped;
    } else if (!dgcp_header_get_item_count(packet) && request->code == DR_REQUEST_CODE_FOLLOW_UP) {
        request->result = AUD_ERR_INVALIDDATA;
    }
    dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TXFLOWS, 0);
    // Whatever the device did, the table is read again so that it shows the
    // flows as the device now has them.
    if (device->state != DR_DEVICE_STATE_ACTIVE || !dr_device_txflow_table(device)) {
        dr_complete(device, request, AUD_SUCCESS);
        return;
    }
    uint16_t opcode = 0;
    dr_txflow_query_argument query = dr_first_page(device, ARCP_OP_TXFLOWS, ARCP_OP_TXFLOWS_TYPED, &opcode);
    aud_error result =
        dr_device_send_follow_up(device, request, opcode, DR_REQUEST_CODE_NONE, dr_build_txflow_query, &query);
    if (result != AUD_SUCCESS)
        dr_complete(device, request, result);
    else
        dr_txflow_table_mark_queried(device->txflow_table);
}

// Sends the first-page argument (all kinds from id 1) with the delete opcodes, so one request
// covers every flow.
aud_error dr_device_delete_all_txflows(dr_device *device, dr_request_callback callback, dr_request **out)
{
    if (out)
        *out = NULL;
    aud_error result = dr_device_check_state(device, DR_DEVICE_STATE_ACTIVE);
    if (result != AUD_SUCCESS)
        return result;
    uint16_t opcode = 0;
    dr_txflow_query_argument query =
        dr_first_page(device, ARCP_OP_TXFLOW_DELETE, ARCP_OP_TXFLOW_DELETE_TYPED, &opcode);
    result = dr_device_send_request(device, callback, out, opcode, DR_REQUEST_CODE_NONE, dr_build_txflow_query,
                                    &query);
    if (result == AUD_SUCCESS) {
        // txflow_table may still be NULL here; dr_txflow_table_mark_queried accepts that and does
        // nothing.
        dr_txflow_table_mark_queried(device->txflow_table);
        dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TXFLOWS, 0);
    }
    return result;
}

// Takes the handle by address because dr_flow_table_send_and_release releases it. Fixed flows are
// refused with AUD_ERR_INVALIDPARAMETER before anything is sent.
aud_error dr_txflow_delete(dr_flow_handle **handle, dr_request_callback callback, dr_request **out)
{
    if (!handle)
        return DR_ERR_INVALID_HANDLE;
    const dr_txflow_table_entry *entry =
        (const dr_txflow_table_entry *)dr_flow_handle_target(*handle, DR_FLOW_HANDLE_TX);
    if (!entry || !entry->device || !entry->flow)
        return DR_ERR_INVALID_HANDLE;
    if (entry->flow->flags & DR_TXFLOW_FLAG_FIXED)
        return AUD_ERR_INVALIDPARAMETER;
    dr_device *device = entry->device;
    // The id sent is the head's number, wrapped in an id-only legacy record under the create
    // opcode by dr_build_txflow_delete.
    uint16_t id = entry->flow->head.number;
    aud_error result = dr_flow_table_send_and_release(device, handle, callback, out, ARCP_OP_TXFLOW_CREATE,
                                                      DR_REQUEST_CODE_NONE, dr_build_txflow_delete, &id);
    if (result == AUD_SUCCESS)
        dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TXFLOWS, 0);
    return result;
}

// ---------------------------------------------------------------------------
// Per-kind lookups

namespace {

// The lookups read the table without creating it. A missing context, device or table gives a view
// with no entries.
dr_txflow_table *dr_kind_txflows(const dr_device_kind *context)
{
    return context && context->device ? context->device->txflow_table : NULL;
}

}  // namespace

uint16_t dr_device_kind_num_txflows(const dr_device_kind *context)
{
    dr_flow_table_view view = dr_txflow_table_view(dr_kind_txflows(context));
    return dr_flow_table_kind_count(context, &view);
}

aud_error dr_device_kind_txflow_by_number(const dr_device_kind *context, uint16_t number, dr_flow_handle **out)
{
    dr_flow_table_view view = dr_txflow_table_view(dr_kind_txflows(context));
    return dr_flow_table_kind_by_number(context, &view, number, out);
}

aud_error dr_device_kind_txflow_at(const dr_device_kind *context, uint16_t index, dr_flow_handle **out)
{
    dr_flow_table_view view = dr_txflow_table_view(dr_kind_txflows(context));
    return dr_flow_table_kind_at(context, &view, index, out);
}
