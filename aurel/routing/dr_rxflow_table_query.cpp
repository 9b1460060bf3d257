// A device's receive flows: its table, the receive flow query with its
// paging and the response that fills the table, deleting a flow, and the
// per-kind lookups.

#include "arcp_device.h"
#include "arcp_flow_legacy.h"
#include "arcp_header.h"
#include "dr_device_internal.h"
#include "dr_device_kind.h"
#include "dr_rxflow_table.h"

namespace {

enum {
    // The request code a receive flow deletion is sent with.
    k_dr_request_code_rxflow_delete = 3,
    k_dr_first_flow = 1,
    k_dr_query_all_kinds = k_dr_kind_all,
};

struct dr_rxflow_query_argument {
    int typed;
    uint16_t first;
};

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

aud_error dr_build_rxflow_delete(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    uint16_t id = *(const uint16_t *)argument;
    if (!dgcp_packet_init_array(packet, 1, sizeof(uint16_t)))
        return AUD_ERR_NOBUFS;
    // An older variable record with nothing but the id asks for deletion.
    return arcp_rxflow_variable_add(packet, id, NULL, 0, 0, 0) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
}

int dr_device_typed(const dr_device *device)
{
    return (device->capability_flags & ARCP_CAPABILITY_NEW_OPCODES) != 0;
}

}  // namespace

dr_rxflow_table *dr_device_rxflow_table(dr_device *device)
{
    if (!device || !device->model)
        return NULL;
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
    dr_rxflow_table_clear(device->rxflow_table);
    dr_rxflow_table_free(device->rxflow_table);
    device->rxflow_table = NULL;
}

aud_error dr_device_query_rxflows(dr_device *device, dr_request_callback callback, dr_request **out)
{
    if (!dr_device_rxflow_table(device))
        return AUD_ERR_NOMEMORY;
    dr_rxflow_query_argument query = {dr_device_typed(device), k_dr_first_flow};
    return dr_device_send_request(device, callback, out, query.typed ? ARCP_OP_RXFLOWS_TYPED : ARCP_OP_RXFLOWS,
                                  DR_REQUEST_CODE_NONE, dr_build_rxflow_query, &query);
}

void dr_device_handle_rxflows(dr_device *device, dr_request *request, const dgcp_header *packet, uint16_t status)
{
    dr_rxflow_table *table = device->state == DR_DEVICE_STATE_ACTIVE ? dr_device_rxflow_table(device) : NULL;
    if (!table) {
        dr_devices_complete_request(device->devices, request, AUD_ERR_INVALIDSTATE);
        return;
    }
    uint16_t largest = 0;
    aud_error result = dr_rxflow_table_add_response(table, packet, &largest);
    dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_RXFLOWS));
    if (result != AUD_SUCCESS) {
        dr_devices_complete_request(device->devices, request, result);
        return;
    }
    if ((status & DGCP_STATUS_RESULT_MASK) == ARCP_STATUS_MORE && (status & DGCP_STATUS_FLAG) && largest
        && largest < UINT16_MAX) {
        dr_rxflow_query_argument query = {dgcp_header_get_opcode(packet) == ARCP_OP_RXFLOWS_TYPED,
                                          (uint16_t)(largest + 1)};
        result = dr_device_send_follow_up(device, request, dgcp_header_get_opcode(packet), request->code,
                                          dr_build_rxflow_query, &query);
        if (result != AUD_SUCCESS)
            dr_devices_complete_request(device->devices, request, result);
        return;
    }
    dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_RXFLOWS);
    dr_devices_complete_request(device->devices, request, AUD_SUCCESS);
}

aud_error dr_rxflow_delete(dr_flow_handle **handle, dr_request_callback callback, dr_request **out)
{
    if (!handle)
        return DR_ERR_INVALID_HANDLE;
    const dr_rxflow_table_item *item =
        (const dr_rxflow_table_item *)dr_flow_handle_target(*handle, DR_FLOW_HANDLE_RX);
    if (!item || !item->device)
        return DR_ERR_INVALID_HANDLE;
    if (!item->flow.field_mask)
        return AUD_ERR_INVALIDPARAMETER;
    uint16_t id = item->flow.head.id;
    dr_request *request = NULL;
    aud_error result = dr_device_send_request(item->device, callback, &request, ARCP_OP_RXFLOW_CONFIGURE,
                                              k_dr_request_code_rxflow_delete, dr_build_rxflow_delete, &id);
    if (result != AUD_SUCCESS)
        return result;
    dr_flow_handle_release(handle);
    if (out)
        *out = request;
    return AUD_SUCCESS;
}

uint16_t dr_device_kind_num_rxflows(const dr_device_kind *context)
{
    if (!context || !context->device || !context->device->rxflow_table)
        return 0;
    return dr_rxflow_table_count_kind(context->device->rxflow_table, context->kind, NULL);
}

namespace {

aud_error dr_kind_table(const dr_device_kind *context, dr_rxflow_table **table)
{
    if (!context || !context->device)
        return AUD_ERR_NOTFOUND;
    dr_device *device = context->device;
    if (device->state != DR_DEVICE_STATE_ACTIVE)
        return AUD_ERR_INVALIDSTATE;
    if (!(device->kinds_present & (1u << context->kind)))
        return AUD_ERR_NOTFOUND;
    *table = device->rxflow_table;
    return AUD_SUCCESS;
}

}  // namespace

aud_error dr_device_kind_rxflow_by_number(const dr_device_kind *context, uint16_t number, dr_flow_handle **out)
{
    dr_rxflow_table *table = NULL;
    aud_error result = dr_kind_table(context, &table);
    if (result != AUD_SUCCESS)
        return result;
    if (!number || !table)
        return AUD_ERR_INVALIDPARAMETER;
    return dr_rxflow_table_find_handle(table, number, context->kind, out);
}

aud_error dr_device_kind_rxflow_at(const dr_device_kind *context, uint16_t index, dr_flow_handle **out)
{
    dr_rxflow_table *table = NULL;
    aud_error result = dr_kind_table(context, &table);
    if (result != AUD_SUCCESS)
        return result;
    if (!table)
        return AUD_ERR_NOTFOUND;
    return dr_rxflow_table_get_handle(table, context->kind, index, out);
}
