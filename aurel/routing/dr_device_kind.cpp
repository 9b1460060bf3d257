// Per-kind contexts of a routing device.

#include "dr_device_kind.h"

#include "dr_device_internal.h"
#include "dr_rxchannel.h"
#include "dr_txchannel.h"

namespace {

// Returns the device that owns a kind context, or NULL for a NULL context. The predicates below
// can then test one pointer instead of two.
const dr_device *dr_kind_device(const dr_device_kind *context)
{
    return context ? context->device : NULL;
}

// True only when the device has a model and is QUERYING or ACTIVE. Counts and channel arrays come
// from the model, so they can be read while the device is still being queried, not only once it is
// ACTIVE.
int dr_kind_counts(const dr_device_kind *context)
{
    const dr_device *device = dr_kind_device(context);
    return device && device->model &&
           (device->state == DR_DEVICE_STATE_QUERYING || device->state == DR_DEVICE_STATE_ACTIVE);
}

// Stricter than dr_kind_counts. Lookups by number and flow limits need an ACTIVE device, so a
// QUERYING device gives counts but no channel records.
int dr_kind_active(const dr_device_kind *context)
{
    const dr_device *device = dr_kind_device(context);
    return device && device->model && device->state == DR_DEVICE_STATE_ACTIVE;
}

// Channels of the kinds before this one: where its part of the array starts.
uint16_t dr_kind_first_index(const dr_device_kind *context)
{
    uint16_t first = 0;
    // Adds up the model's receive counts for each kind from k_dr_kind_first up to, but not
    // including, this kind. For example, 8 channels of the first kind and 2 of the second put the
    // third kind at index 10. The sum wraps at 16 bits because of the cast. The context and its
    // model must be non-NULL; callers check dr_kind_counts first.
    for (uint32_t kind = k_dr_kind_first; kind < context->kind; kind++)
        first = (uint16_t)(first + dr_model_get_num_rxchannels(context->device->model, kind));
    return first;
}

uint16_t dr_kind_first_tx_index(const dr_device_kind *context)
{
    uint16_t first = 0;
    // The same prefix sum over transmit counts. It gives an offset into the model's transmit
    // array, where dr_kind_first_index gives one into the device's receive array.
    for (uint32_t kind = k_dr_kind_first; kind < context->kind; kind++)
        first = (uint16_t)(first + dr_model_get_num_txchannels(context->device->model, kind));
    return first;
}

} // namespace

dr_device_kind *dr_device_get_kind(dr_device *device, uint32_t kind)
{
    // Maps a kind onto the kinds array by subtracting k_dr_kind_first. Kinds below that constant,
    // and kinds at or past k_dr_kind_first + k_dr_kind_count, give NULL.
    if (!device || kind < k_dr_kind_first || kind >= k_dr_kind_first + k_dr_kind_count)
        return NULL;
    return &device->kinds[kind - k_dr_kind_first];
}

dr_device *dr_device_kind_get_device(const dr_device_kind *context)
{
    return context ? context->device : NULL;
}

uint32_t dr_device_kind_get_kind(const dr_device_kind *context)
{
    // Gives 0 for a NULL context, the same as the unsupported-kind value used by
    // dr_txchannel_get_kind.
    return context ? context->kind : 0;
}

uint16_t dr_device_kind_num_txchannels(const dr_device_kind *context)
{
    // The count comes from the model per kind. It is 0 when there is no model or when the device
    // is in any state other than QUERYING or ACTIVE.
    return dr_kind_counts(context) ? dr_model_get_num_txchannels(context->device->model, context->kind) : 0;
}

uint16_t dr_device_kind_num_rxchannels(const dr_device_kind *context)
{
    return dr_kind_counts(context) ? dr_model_get_num_rxchannels(context->device->model, context->kind) : 0;
}

aud_error dr_device_kind_txchannel_by_number(const dr_device_kind *context, uint16_t number, dr_txchannel **out)
{
    if (!context || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (!dr_kind_active(context))
        return AUD_ERR_INVALIDSTATE;
    // Numbers are 1-based. 0 and any number past the kind's count are refused before the model is
    // asked. If the model has no record for a valid number, *out is left NULL and the result is
    // AUD_ERR_NOTFOUND.
    if (!number || number > dr_device_kind_num_txchannels(context))
        return AUD_ERR_INVALIDPARAMETER;
    *out = dr_model_txchannel_by_kind(context->device->model, context->kind, number);
    return *out ? AUD_SUCCESS : AUD_ERR_NOTFOUND;
}

aud_error dr_device_kind_rxchannel_by_number(const dr_device_kind *context, uint16_t number, dr_rxchannel **out)
{
    if (!context || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (!dr_kind_active(context))
        return AUD_ERR_INVALIDSTATE;
    if (!number || number > dr_device_kind_num_rxchannels(context))
        return AUD_ERR_INVALIDPARAMETER;
    *out = dr_model_rxchannel_by_kind(context->device->model, context->kind, number);
    return *out ? AUD_SUCCESS : AUD_ERR_NOTFOUND;
}

aud_error dr_device_kind_get_rxchannels(const dr_device_kind *context, uint16_t *count, dr_rxchannel ***array)
{
    if (!context || !count || !array)
        return AUD_ERR_INVALIDPARAMETER;
    if (!dr_kind_counts(context))
        return AUD_ERR_INVALIDSTATE;
    uint16_t first = dr_kind_first_index(context);
    // The kind's slice starts at the sum of the earlier kinds' counts. Example: first 10 and
    // of_kind 6, but the device built only 12 channels, gives 2 channels. If first were 14, the
    // count would be 0 and the array NULL. The sum is computed in int, so it cannot wrap before
    // the comparison.
    uint16_t of_kind = dr_device_kind_num_rxchannels(context);
    // The array holds what the model built; never hand out more than that.
    if (first + of_kind > context->device->num_rxchannels)
        of_kind = first < context->device->num_rxchannels ? (uint16_t)(context->device->num_rxchannels - first) : 0;
    *count = of_kind;
    *array = of_kind ? context->device->rxchannels + first : NULL;
    return AUD_SUCCESS;
}

aud_error dr_device_kind_get_txchannels(const dr_device_kind *context, uint16_t *count, dr_txchannel ***array)
{
    if (!context || !count || !array)
        return AUD_ERR_INVALIDPARAMETER;
    // Also needs the model's transmit side. The slice points into model->txside->txchannels, not
    // into a device array, and is clamped to the model's k_dr_kind_all transmit count.
    if (!dr_kind_counts(context) || !context->device->model->txside)
        return AUD_ERR_INVALIDSTATE;
    const dr_model *model = context->device->model;
    uint16_t all = dr_model_get_num_txchannels(model, k_dr_kind_all);
    uint16_t first = dr_kind_first_tx_index(context);
    uint16_t of_kind = dr_device_kind_num_txchannels(context);
    // Never hand out more than the model's array holds.
    if (first + of_kind > all)
        of_kind = first < all ? (uint16_t)(all - first) : 0;
    *count = of_kind;
    *array = of_kind ? (dr_txchannel **)model->txside->txchannels + first : NULL;
    return AUD_SUCCESS;
}

aud_error dr_device_get_txchannels_of_kind(dr_device *device, uint32_t kind, uint16_t *count, dr_txchannel ***array)
{
    if (!device || !count || !array)
        return AUD_ERR_INVALIDPARAMETER;
    // k_dr_kind_all bypasses the per-kind contexts. It returns the whole transmit array under the
    // same state and txside checks that dr_device_kind_get_txchannels makes.
    if (kind == k_dr_kind_all) {
        if (!device->model || !device->model->txside ||
            (device->state != DR_DEVICE_STATE_QUERYING && device->state != DR_DEVICE_STATE_ACTIVE))
            return AUD_ERR_INVALIDSTATE;
        *count = dr_model_get_num_txchannels(device->model, k_dr_kind_all);
        *array = *count ? (dr_txchannel **)device->model->txside->txchannels : NULL;
        return AUD_SUCCESS;
    }
    dr_device_kind *context = dr_device_get_kind(device, kind);
    // Any other kind outside the context range is AUD_ERR_NOTSUPPORTED, because the device itself
    // was checked above.
    if (!context)
        return AUD_ERR_NOTSUPPORTED;
    return dr_device_kind_get_txchannels(context, count, array);
}

aud_error dr_device_get_rxchannels_of_kind(dr_device *device, uint32_t kind, uint16_t *count, dr_rxchannel ***array)
{
    if (kind == k_dr_kind_all)
        return dr_device_get_rxchannels(device, count, array);
    dr_device_kind *context = dr_device_get_kind(device, kind);
    // dr_device_get_kind returns NULL both for a NULL device and for a bad kind. The device
    // pointer tells the two apart: a bad kind gives NOTSUPPORTED, a missing device gives
    // INVALIDPARAMETER.
    if (!context)
        return device ? AUD_ERR_NOTSUPPORTED : AUD_ERR_INVALIDPARAMETER;
    return dr_device_kind_get_rxchannels(context, count, array);
}

void dr_device_kind_mark_stale(dr_device_kind *context, unsigned int component)
{
    // Only components 0 through RXFLOWS are handled here. PROPERTIES and DISPLAY_GROUPS are set by
    // dr_device_kind_mark_all_stale. The device-wide flag is set first, and the per-record flags
    // that dr_device_kind_first_stale reads are set after it.
    if (!dr_kind_counts(context) || component > DR_DEVICE_COMPONENT_RXFLOWS)
        return;
    dr_device *device = context->device;
    device->stale[component] = 1;
    if (component == DR_DEVICE_COMPONENT_TXLABELS) {
        // Labels are one table for the whole device.
        for (uint16_t i = 0; i < device->num_labels; i++)
            device->labels[i].stale = 1;
        return;
    }
    if (component == DR_DEVICE_COMPONENT_TXCHANNELS) {
        uint16_t count = 0;
        dr_txchannel **array = NULL;
        // Only this kind's slice of the model's transmit array is marked. Channels of other kinds
        // keep their flags.
        if (dr_device_kind_get_txchannels(context, &count, &array) != AUD_SUCCESS)
            return;
        for (uint16_t i = 0; i < count; i++)
            dr_txchannel_mark_stale_quietly(array[i]);
        return;
    }
    // Components other than the three channel and label ones get only the device-wide flag set
    // above.
    if (component != DR_DEVICE_COMPONENT_RXCHANNELS)
        return;
    uint16_t count = 0;
    dr_rxchannel **array = NULL;
    if (dr_device_kind_get_rxchannels(context, &count, &array) != AUD_SUCCESS)
        return;
    for (uint16_t i = 0; i < count; i++)
        dr_rxchannel_mark_stale_now((dr_rxchannel_device *)array[i]);
}

void dr_device_kind_mark_all_stale(dr_device_kind *context)
{
    // Marks every component from 0 through RXFLOWS for this kind. The device-level properties flag
    // is then set, and display groups only when the model has any.
    for (unsigned int component = 0; component <= DR_DEVICE_COMPONENT_RXFLOWS; component++)
        dr_device_kind_mark_stale(context, component);
    if (dr_kind_counts(context)) {
        context->device->stale[DR_DEVICE_COMPONENT_PROPERTIES] = 1;
        if (context->device->model->num_display_groups)
            context->device->stale[DR_DEVICE_COMPONENT_DISPLAY_GROUPS] = 1;
    }
}

void dr_device_mark_kind_stale(dr_device *device, uint32_t kind, unsigned int component)
{
    if (!device)
        return;
    if (kind != k_dr_kind_all) {
        dr_device_kind_mark_stale(dr_device_get_kind(device, kind), component);
        return;
    }
    // k_dr_kind_all fans out to each kind whose bit is set in kinds_present. The bit is 1u shifted
    // by the kind number itself, not by its offset from k_dr_kind_first. For a single out-of-range
    // kind the context is NULL, and dr_device_kind_mark_stale ignores it through dr_kind_counts.
    for (uint32_t each = k_dr_kind_first; each < k_dr_kind_first + k_dr_kind_count; each++) {
        if (device->kinds_present & (1u << each))
            dr_device_kind_mark_stale(dr_device_get_kind(device, each), component);
    }
}

uint16_t dr_device_kind_first_stale(const dr_device_kind *context, unsigned int component)
{
    if (component == DR_DEVICE_COMPONENT_TXLABELS) {
        const dr_device *device = dr_kind_device(context);
        // Labels give their 1-based position in the device-wide table. Unlike the channel paths,
        // this path makes no state check.
        for (uint16_t i = 0; device && device->labels && i < device->num_labels; i++) {
            if (device->labels[i].stale)
                return (uint16_t)(i + 1);
        }
        return 0;
    }
    if (component == DR_DEVICE_COMPONENT_TXCHANNELS) {
        uint16_t count = 0;
        dr_txchannel **array = NULL;
        if (dr_device_kind_get_txchannels(context, &count, &array) != AUD_SUCCESS)
            return 0;
        // A channel not read yet has no number: its place in the kind stands in.
        for (uint16_t i = 0; i < count; i++) {
            if (dr_txchannel_is_stale(array[i]))
                return array[i]->head.number ? array[i]->head.number : (uint16_t)(i + 1);
        }
        return 0;
    }
    if (component != DR_DEVICE_COMPONENT_RXCHANNELS)
        return 0;
    uint16_t count = 0;
    dr_rxchannel **array = NULL;
    if (dr_device_kind_get_rxchannels(context, &count, &array) != AUD_SUCCESS)
        return 0;
    for (uint16_t i = 0; i < count; i++) {
        if (dr_rxchannel_is_stale(array[i]))
            return array[i]->head.number;
    }
    return 0;
}

int dr_device_kind_is_stale(const dr_device_kind *context, unsigned int component)
{
    if (!context || component >= DR_DEVICE_COMPONENT_COUNT)
        return 0;
    // These three components are answered from per-record flags through
    // dr_device_kind_first_stale, so a device flag set by mark_stale counts only while some record
    // is still stale. Every other component reads device->stale directly.
    if (component == DR_DEVICE_COMPONENT_RXCHANNELS || component == DR_DEVICE_COMPONENT_TXLABELS ||
        component == DR_DEVICE_COMPONENT_TXCHANNELS)
        return dr_device_kind_first_stale(context, component) != 0;
    return context->device->stale[component];
}

uint16_t dr_device_kind_max_txflows(const dr_device_kind *context)
{
    // Flow limits and slots need ACTIVE, not just QUERYING, and are 0 otherwise.
    return dr_kind_active(context) ? dr_model_get_num_txflows(context->device->model, context->kind) : 0;
}

uint16_t dr_device_kind_max_rxflows(const dr_device_kind *context)
{
    return dr_kind_active(context) ? dr_model_get_num_rxflows(context->device->model, context->kind) : 0;
}

uint16_t dr_device_kind_txflow_slots(const dr_device_kind *context)
{
    return dr_kind_active(context) ? dr_model_get_txflow_slots(context->device->model, context->kind) : 0;
}

uint16_t dr_device_kind_rxflow_slots(const dr_device_kind *context)
{
    return dr_kind_active(context) ? dr_model_get_rxflow_slots(context->device->model, context->kind) : 0;
}

uint32_t dr_txchannel_get_kind(const dr_txchannel *channel)
{
    // Gives the kind stored in the channel head, or 0 for NULL.
    return channel ? channel->head.kind : 0;
}

const aurel_media_format *dr_txchannel_get_media_format(const dr_txchannel *channel)
{
    // Returns the address of the format inside the channel record itself, so it lives only as long
    // as that record.
    return channel ? &channel->format : NULL;
}

const aurel_media_format *dr_rxchannel_get_media_format(const dr_rxchannel *channel)
{
    return channel ? &channel->format : NULL;
}
