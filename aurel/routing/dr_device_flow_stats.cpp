// Receive flow statistics of a routing device: the arrays made from the
// capabilities, the 0x4000-0x4020 queries and their answers, and the
// getters.

#include "dr_device_flow_stats.h"

#include <stdlib.h>
#include <string.h>

#include "arcp_device.h"
#include "arcp_header.h"
#include "dr_device_internal.h"

namespace {

enum {
    // The answer layout this client reads (bytes 14-15).
    k_dr_flow_stats_layout = 1,
};

// Per statistic: the opcode that asks for it and the change that tells of
// it, in statistic order.
struct dr_flow_stat_row {
    uint16_t opcode;
    unsigned int change;
};

// Row i must stay at enum value i of dr_flow_statistic: the same index picks the query opcode, the
// capability mask bit (1u << i), the array in stats[i] and the change bit to notify.
const dr_flow_stat_row k_dr_flow_stat_rows[DR_FLOW_STAT_COUNT] = {
    {ARCP_OP_RXFLOW_EARLY_PACKETS, DR_DEVICE_CHANGE_RXFLOW_EARLY_PACKETS},
    {ARCP_OP_RXFLOW_LATE_PACKETS, DR_DEVICE_CHANGE_RXFLOW_LATE_PACKETS},
    {ARCP_OP_RXFLOW_OUT_OF_ORDER_PACKETS, DR_DEVICE_CHANGE_RXFLOW_OUT_OF_ORDER_PACKETS},
    {ARCP_OP_RXFLOW_DROPPED_PACKETS, DR_DEVICE_CHANGE_RXFLOW_DROPPED_PACKETS},
    {ARCP_OP_RXFLOW_MAX_LATENCY, DR_DEVICE_CHANGE_RXFLOW_MAX_LATENCY},
};

aud_error dr_build_flow_stats_query(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    // The argument must point at an int; dr_send_flow_stats_query passes the address of its local
    // flag, already folded to 0 or 1.
    int reset = *(const int *)argument;
    // A zero result from the packet init is reported as AUD_ERR_NOBUFS.
    return arcp_flow_stats_query_init(packet, reset) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
}

aud_error dr_send_flow_stats_query(dr_device *device, dr_request_callback callback, dr_request **out,
                                   uint16_t opcode, int reset)
{
    // Queries go out only in the ACTIVE state; any other state returns the check's error and
    // nothing is sent.
    aud_error result = dr_device_check_state(device, DR_DEVICE_STATE_ACTIVE);
    if (result != AUD_SUCCESS)
        return result;
    int flag = reset ? 1 : 0;
    return dr_device_send_request(device, callback, out, opcode, DR_REQUEST_CODE_NONE, dr_build_flow_stats_query,
                                  &flag);
}

// The statistic an opcode answers, -1 for the error flags.
int dr_flow_stat_of(uint16_t opcode)
{
    // A linear scan over the five rows; any opcode not in the table, 0x4000 included, falls
    // through to -1, which the handler treats as the error flags.
    for (int i = 0; i < DR_FLOW_STAT_COUNT; i++) {
        if (k_dr_flow_stat_rows[i].opcode == opcode)
            return i;
    }
    return -1;
}

// Element of flow f (0-based) on interface i in the device's arrays.
size_t dr_flow_stats_index(const dr_device_flow_stats *stats, uint32_t flow, uint32_t interface_index)
{
    // Interface-major layout: with 4 flows, flow 2 (0-based) on interface 1 is element 1 * 4 + 2 =
    // 6.
    return (size_t)interface_index * stats->flows + flow;
}

// Copies the answer's values (flow by flow on the wire) into the array
// (interface by interface); 1 when any value moved.
int dr_store_values(const dr_device_flow_stats *stats, const arcp_flow_stats *answer, uint16_t *small,
                    uint32_t *large)
{
    // Values are compared before they are written, so an answer equal to what is kept leaves
    // changed at 0 and no notification follows.
    int changed = 0;
    // Flow is the outer loop to follow the wire order of the answer; the index call turns each
    // (flow, interface) into its interface-major slot.
    for (uint32_t f = 0; f < stats->flows; f++) {
        for (uint32_t i = 0; i < stats->interfaces; i++) {
            uint32_t value = arcp_flow_stats_get(answer, f, i);
            size_t at = dr_flow_stats_index(stats, f, i);
            // Exactly one of small and large is non-null; the 16-bit error array keeps and
            // compares only the low 16 bits of each value.
            if (small) {
                changed |= small[at] != (uint16_t)value;
                small[at] = (uint16_t)value;
            } else {
                changed |= large[at] != value;
                large[at] = value;
            }
        }
    }
    return changed;
}

void dr_copy_pair(uint32_t *to, const uint32_t *from)
{
    // The caller's pair is optional; with NULL nothing is copied.
    if (to) {
        to[0] = from[0];
        to[1] = from[1];
    }
}

// The element of a flow id on an interface; 0 beyond the arrays.
int dr_flow_stats_element(const dr_device_flow_stats *stats, uint16_t interface_index, uint16_t flow_id, size_t *at)
{
    // Flow ids are 1-based, so 0 is rejected and flows itself is the last valid id; with 4 flows
    // and 2 interfaces, flow id 3 on interface 1 maps to element 1 * 4 + 2 = 6.
    if (!flow_id || flow_id > stats->flows || interface_index >= stats->interfaces)
        return 0;
    *at = dr_flow_stats_index(stats, (uint32_t)flow_id - 1, interface_index);
    return 1;
}

}  // namespace

aud_error dr_device_query_flow_errors(dr_device *device, dr_request_callback callback, dr_request **out, int reset)
{
    return dr_send_flow_stats_query(device, callback, out, ARCP_OP_RXFLOW_ERROR_FLAGS, reset);
}

aud_error dr_device_query_flow_stat(dr_device *device, dr_request_callback callback, dr_request **out,
                                    unsigned int statistic, int reset)
{
    // Only 0..4 can be queried; row 5, which the getter accepts, is refused here with
    // AUD_ERR_INVALIDPARAMETER.
    if (statistic >= DR_FLOW_STAT_COUNT)
        return AUD_ERR_INVALIDPARAMETER;
    return dr_send_flow_stats_query(device, callback, out, k_dr_flow_stat_rows[statistic].opcode, reset);
}

uint16_t dr_device_get_flow_stats_support(const dr_device *device)
{
    return device ? device->flow_stats.support : 0;
}

uint16_t dr_device_get_flow_stats_mask(const dr_device *device)
{
    return device ? device->flow_stats.mask : 0;
}

aud_error dr_device_get_flow_errors(const dr_device *device, const uint16_t **values, uint32_t pair[2])
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    // errors is non-null only when init found a non-zero support field and a model with flows and
    // interfaces, and the allocation succeeded.
    if (!device->flow_stats.errors)
        return AUD_ERR_NOTSUPPORTED;
    // The returned pointer refers to the device's own array, which dr_device_flow_stats_free
    // releases, so it lasts only until the next free or init.
    if (values)
        *values = device->flow_stats.errors;
    dr_copy_pair(pair, device->flow_stats.error_pair);
    return AUD_SUCCESS;
}

aud_error dr_device_get_flow_stat(const dr_device *device, unsigned int statistic, const uint32_t **values,
                                  uint32_t pair[2])
{
    if (!device || statistic >= DR_FLOW_STAT_ROWS)
        return AUD_ERR_INVALIDPARAMETER;
    // The last row has no statistic the device can be asked for, so never
    // an array.
    if (statistic >= DR_FLOW_STAT_COUNT || !device->flow_stats.stats[statistic].values)
        return AUD_ERR_NOTSUPPORTED;
    const dr_flow_stat_entry &entry = device->flow_stats.stats[statistic];
    if (values)
        *values = entry.values;
    dr_copy_pair(pair, entry.pair);
    return AUD_SUCCESS;
}

aud_error dr_device_flow_stats_init(dr_device *device, const dgcp_header *capabilities)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    // Freeing first releases the arrays of an earlier model and zeroes flows and interfaces, so an
    // early return below leaves the dimensions at 0 and no arrays.
    dr_device_flow_stats_free(device);
    dr_device_flow_stats &stats = device->flow_stats;
    stats.support = capabilities ? arcp_capabilities_get_rxflow_error_flags(capabilities) : 0;
    stats.mask = capabilities ? arcp_capabilities_get_rxflow_stats_mask(capabilities) : 0;
    uint16_t flows = device->model ? dr_model_get_num_rxflows(device->model, k_dr_kind_all) : 0;
    uint16_t interfaces = device->model ? dr_model_get_interfaces(device->model, k_dr_kind_all) : 0;
    // With neither field set, or a model without receive flows or interfaces, no array is made and
    // the call still succeeds.
    if ((!stats.support && !stats.mask) || !flows || !interfaces)
        return AUD_SUCCESS;
    // The product is computed in size_t so two 16-bit counts cannot overflow it; 8 flows on 2
    // interfaces give 16 elements per array.
    size_t count = (size_t)flows * interfaces;
    stats.flows = flows;
    stats.interfaces = interfaces;
    int failed = 0;
    if (stats.support) {
        stats.errors = (uint16_t *)calloc(count, sizeof(*stats.errors));
        failed |= stats.errors == NULL;
    }
    for (unsigned int i = 0; i < DR_FLOW_STAT_COUNT; i++) {
        // Only mask bits 0..4 are looked at; a mask of 0x0B makes the early, late and dropped
        // arrays and leaves the others NULL.
        if (stats.mask & (1u << i)) {
            stats.stats[i].values = (uint32_t *)calloc(count, sizeof(*stats.stats[i].values));
            failed |= stats.stats[i].values == NULL;
        }
    }
    // Every allocation is attempted before the check; one failure frees all of them, so no partial
    // set of arrays is kept.
    if (failed) {
        dr_device_flow_stats_free(device);
        return AUD_ERR_NOMEMORY;
    }
    return AUD_SUCCESS;
}

void dr_device_flow_stats_free(dr_device *device)
{
    if (!device)
        return;
    dr_device_flow_stats &stats = device->flow_stats;
    free(stats.errors);
    for (unsigned int i = 0; i < DR_FLOW_STAT_COUNT; i++)
        free(stats.stats[i].values);
    uint16_t support = stats.support;
    uint16_t mask = stats.mask;
    // Zeroing also clears the pointers, dimensions and last pairs, so a later free or init finds
    // nothing left to release.
    memset(&stats, 0, sizeof(stats));
    // What the device reports stays known; only the arrays go.
    stats.support = support;
    stats.mask = mask;
}

void dr_device_handle_flow_stats(dr_device *device, dr_request *request, const dgcp_header *packet)
{
    dr_device_flow_stats &stats = device->flow_stats;
    int statistic = dr_flow_stat_of(dgcp_header_get_opcode(packet));
    // A negative statistic selects the 16-bit error array, any other the 32-bit array of that row;
    // one of the two pointers is always NULL.
    uint16_t *small = statistic < 0 ? stats.errors : NULL;
    uint32_t *large = statistic < 0 ? NULL : stats.stats[statistic].values;
    // Each path below completes the request exactly once: here, on a bad answer, or after storing.
    if (!small && !large) {
        // Nothing kept for this statistic: there is nothing to compare.
        dr_devices_complete_request(device->devices, request, AUD_SUCCESS);
        return;
    }
    arcp_flow_stats answer;
    // An answer for another set of flows or interfaces would be read into
    // the wrong elements, or past the arrays.
    if (arcp_flow_stats_read(packet, &answer) != AUD_SUCCESS || answer.layout != k_dr_flow_stats_layout
        || answer.flows != stats.flows || answer.interfaces != stats.interfaces) {
        dr_devices_complete_request(device->devices, request, AUD_ERR_INVALIDDATA);
        return;
    }
    int changed = dr_store_values(&stats, &answer, small, large);
    // The two extra values of the answer are stored even when no element changed.
    uint32_t *pair = statistic < 0 ? stats.error_pair : stats.stats[statistic].pair;
    pair[0] = answer.values_a;
    pair[1] = answer.values_b;
    if (changed) {
        // Owners are notified only when some element changed, with the change bit of the error
        // flags or of the answered row.
        unsigned int change = statistic < 0 ? (unsigned int)DR_DEVICE_CHANGE_RXFLOW_ERROR_FLAGS
                                            : k_dr_flow_stat_rows[statistic].change;
        dr_device_notify(device, DR_DEVICE_CHANGE_BIT(change));
    }
    dr_devices_complete_request(device->devices, request, AUD_SUCCESS);
}

aud_error dr_device_flow_errors_at(const dr_device *device, uint16_t interface_index, uint16_t flow_id,
                                   uint32_t *value, uint32_t pair[2])
{
    // Every failure of this lookup, a null device included, returns AUD_ERR_NODATA.
    if (!device || !device->flow_stats.errors)
        return AUD_ERR_NODATA;
    size_t at = 0;
    if (!dr_flow_stats_element(&device->flow_stats, interface_index, flow_id, &at))
        return AUD_ERR_NODATA;
    if (value)
        *value = device->flow_stats.errors[at];
    dr_copy_pair(pair, device->flow_stats.error_pair);
    return AUD_SUCCESS;
}

aud_error dr_device_flow_stat_at(const dr_device *device, unsigned int statistic, uint16_t interface_index,
                                 uint16_t flow_id, uint32_t *value, uint32_t pair[2])
{
    // Unlike dr_device_get_flow_stat, a statistic above 4 gives AUD_ERR_NODATA here, not
    // AUD_ERR_INVALIDPARAMETER.
    if (!device || statistic >= DR_FLOW_STAT_COUNT || !device->flow_stats.stats[statistic].values)
        return AUD_ERR_NODATA;
    size_t at = 0;
    if (!dr_flow_stats_element(&device->flow_stats, interface_index, flow_id, &at))
        return AUD_ERR_NODATA;
    const dr_flow_stat_entry &entry = device->flow_stats.stats[statistic];
    if (value)
        *value = entry.values[at];
    dr_copy_pair(pair, entry.pair);
    return AUD_SUCCESS;
}
