// Lookups and handles shared by the transmit and receive flow tables.

#include "dr_flow_table_common.h"

#include <stddef.h>

#include "dr_device_internal.h"
#include "dr_results.h"

// Entries of one kind are assumed to sit together; only the first run is counted. Example with
// kinds A A B A: kind A gives 2 and first 0, kind B gives 1 and first 2, and an absent kind C
// walks to the end, giving 0 and first 0.
uint16_t dr_flow_table_count_kind(const dr_flow_table_view *view, uint32_t kind, uint16_t *first)
{
    if (first)
        *first = 0;
    if (!view->table)
        return 0;
    // Kind all skips the walk and counts every entry, whatever kind it has.
    if (kind == k_dr_kind_all)
        return view->count;
    const dr_flow_table_ops *ops = view->ops;
    uint16_t i = 0;
    while (i < view->count && ops->head_of(ops->entry_at(view->table, i))->kind != kind)
        i++;
    uint16_t start = i;
    while (i < view->count && ops->head_of(ops->entry_at(view->table, i))->kind == kind)
        i++;
    if (first)
        *first = start < view->count ? start : 0;
    return (uint16_t)(i - start);
}

// The handle the entry last gave out is offered as the hint, so repeated lookups of one entry
// share a slot. The handle returned then becomes the entry's new hint. out must not be NULL; the
// callers check it.
aud_error dr_flow_table_handle_for(const dr_flow_table_view *view, void *entry, dr_flow_handle **out)
{
    dr_flow_handle **last = view->ops->handle_of(entry);
    dr_flow_handle *handle = dr_flow_handle_get(view->pool, entry, view->ops->handle_type, *last);
    if (!handle)
        return DR_ERR_NO_MORE_HANDLES;
    *last = handle;
    *out = handle;
    return AUD_SUCCESS;
}

// index counts within the kind's run: with the run starting at 2, index 1 is entry 3. The addition
// stays below count because index is checked against the run's length.
aud_error dr_flow_table_get_handle(const dr_flow_table_view *view, uint32_t kind, uint16_t index,
                                   dr_flow_handle **out)
{
    if (!view->table || !out)
        return AUD_ERR_INVALIDPARAMETER;
    uint16_t first = 0;
    uint16_t count = dr_flow_table_count_kind(view, kind, &first);
    if (index >= count)
        return AUD_ERR_INVALIDPARAMETER;
    return dr_flow_table_handle_for(view, view->ops->entry_at(view->table, (uint16_t)(first + index)), out);
}

// A linear scan that stops at the first entry matching both number and kind.
aud_error dr_flow_table_find_handle(const dr_flow_table_view *view, uint16_t number, uint32_t kind,
                                    dr_flow_handle **out)
{
    if (!view->table || !out)
        return AUD_ERR_INVALIDPARAMETER;
    const dr_flow_table_ops *ops = view->ops;
    for (uint16_t i = 0; i < view->count; i++) {
        void *entry = ops->entry_at(view->table, i);
        const dr_model_record *head = ops->head_of(entry);
        if (head->number == number && (kind == k_dr_kind_all || head->kind == kind))
            return dr_flow_table_handle_for(view, entry, out);
    }
    return AUD_ERR_NOTFOUND;
}

// The handle is released only after the send succeeds. On failure the caller still holds it and
// can retry, and *out is left untouched.
aud_error dr_flow_table_send_and_release(dr_device *device, dr_flow_handle **handle, dr_request_callback callback,
                                         dr_request **out, uint16_t opcode, uint32_t code,
                                         dr_device_request_builder build, const void *argument)
{
    dr_request *request = NULL;
    aud_error result = dr_device_send_request(device, callback, &request, opcode, code, build, argument);
    if (result != AUD_SUCCESS)
        return result;
    dr_flow_handle_release(handle);
    if (out)
        *out = request;
    return AUD_SUCCESS;
}

namespace {

// The order decides the error: a missing device comes before one that is not ACTIVE, and that
// comes before a kind the device lacks. kinds_present holds one bit per kind value, bit 1 << kind.
aud_error dr_flow_table_kind_check(const dr_device_kind *context)
{
    if (!context || !context->device)
        return AUD_ERR_NOTFOUND;
    const dr_device *device = context->device;
    if (device->state != DR_DEVICE_STATE_ACTIVE)
        return AUD_ERR_INVALIDSTATE;
    if (!(device->kinds_present & (1u << context->kind)))
        return AUD_ERR_NOTFOUND;
    return AUD_SUCCESS;
}

}  // namespace

// Unlike the lookups, counting skips the state and kind checks, so a device that is not ACTIVE
// still reports its flow count.
uint16_t dr_flow_table_kind_count(const dr_device_kind *context, const dr_flow_table_view *view)
{
    if (!context || !context->device || !view->table)
        return 0;
    return dr_flow_table_count_kind(view, context->kind, NULL);
}

aud_error dr_flow_table_kind_by_number(const dr_device_kind *context, const dr_flow_table_view *view,
                                       uint16_t number, dr_flow_handle **out)
{
    aud_error result = dr_flow_table_kind_check(context);
    if (result != AUD_SUCCESS)
        return result;
    // Flow numbers start at 1, so 0 is rejected as a parameter.
    if (!number || !view->table)
        return AUD_ERR_INVALIDPARAMETER;
    return dr_flow_table_find_handle(view, number, context->kind, out);
}

aud_error dr_flow_table_kind_at(const dr_device_kind *context, const dr_flow_table_view *view, uint16_t index,
                                dr_flow_handle **out)
{
    aud_error result = dr_flow_table_kind_check(context);
    if (result != AUD_SUCCESS)
        return result;
    if (!view->table)
        return AUD_ERR_NOTFOUND;
    return dr_flow_table_get_handle(view, context->kind, index, out);
}
