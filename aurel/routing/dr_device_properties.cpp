// Device properties of a routing device: the properties and port range
// queries, the setters with their response, and the device requests that
// carry no property.

#include "dr_device_properties.h"

#include <string.h>

#include "arcp_device.h"
#include "aud_log.h"
#include "aud_text.h"
#include "dr_device_internal.h"
#include "dr_device_kind.h"

namespace {

enum {
    // Minimum arcp_version for the latency, fpp and default-slots setters, and for apply-mode
    // single receive setters.
    k_version_setters = 0x2601,
    // Minimum arcp_version for the port range follow-up query and for dr_device_get_port_range.
    k_version_port_range = 0x2600,
    // From this arcp_version on, a zero DR_PROPERTY_0311 in a set response is treated as unset
    // rather than stored.
    k_version_0311_zero_is_unset = 0x2603,
    // Minimum arcp_version for dr_device_set_tx_audio_delay.
    k_version_tx_audio_delay = 0x2803,
    // Software versions below 3.0.0 (major, minor, patch in the top bytes).
    k_software_version_shift = 8,
    k_software_version_3_0_0 = 0x030000,
    k_ns_per_us = 1000,
    // The largest microsecond value whose nanosecond form fits in 32 bits: UINT32_MAX / 1000 =
    // 4294967.
    k_max_latency_us = UINT32_MAX / k_ns_per_us,
    k_request_code_plain = 0,
    // An apply-mode request can trigger follow-up requests to older devices in
    // dr_device_handle_set_properties. A plain request never does.
    k_request_code_apply = 1,
    // Upper bound on the items in one set request. The setters here add at most five.
    k_max_set_items = 6,
    k_advert_scope_max = 3,
    k_multicast_prefix_bits = 0xEF,
    // The setter requires (prefix >> 24) & 0xEF to equal 0xEF, so only a top byte of 0xEF or 0xFF
    // passes. The getter returns prefix >> 16.
    k_multicast_prefix_shift = 24,
    k_multicast_prefix_getter_shift = 16,
    // Raw network latency values sent to devices with software below 3.0.0. They are sent as they
    // are, not multiplied by k_ns_per_us.
    k_old_rx_network_latency_rx = 1,
    k_old_rx_network_latency_unicast = 1000,
    // Set response: an item with one of these ids names a refused property.
    k_refused_id_last = 2,
    // Byte offsets in the port range response: min at 14, max at 16. The response must be at least
    // 18 bytes long.
    k_port_range_min_offset = 14,
    k_port_range_max_offset = 16,
    k_port_range_end = 18,
    // Result codes from 0x030 to 0x03F, after masking with DGCP_STATUS_RESULT_MASK, count as not
    // supported.
    k_status_not_supported_first = 0x030,
    k_status_not_supported_last = 0x03F,
    // A reference level item is three big-endian 16-bit words, so 6 bytes.
    k_reflevel_item_size = 6,
    k_reflevel_all_channels = 1,
    k_flag_bit0 = 0x1,
    k_flag_bit1 = 0x2,
    k_follow_up_range_first = 1,
    k_follow_up_range_last = 0,
};

// Availability bit order: one id per bit.
const uint16_t k_dr_property_ids[k_dr_property_count] = {
    DR_PROPERTY_TX_LATENCY,           DR_PROPERTY_UNICAST_LATENCY,    DR_PROPERTY_TX_FPP,
    DR_PROPERTY_UNICAST_FPP,          DR_PROPERTY_RX_LATENCY,         DR_PROPERTY_8302,
    DR_PROPERTY_8306,                 DR_PROPERTY_RX_NETWORK_LATENCY, DR_PROPERTY_RX_FPP,
    DR_PROPERTY_0311,                 DR_PROPERTY_RX_FLOW_DEFAULT_SLOTS, DR_PROPERTY_CLOCK_SUBDOMAIN,
    DR_PROPERTY_NETWORK_LOOPBACK,     DR_PROPERTY_ADVERT_SCOPE_FIRST, DR_PROPERTY_ADVERT_SCOPE_SECOND,
    DR_PROPERTY_MULTICAST_PREFIX,     DR_PROPERTY_0063,               DR_PROPERTY_TX_AUDIO_DELAY,
    DR_PROPERTY_TX_AUDIO_DELAY2,
};

// The ids the properties query asks for, in the order the device expects.
const uint16_t k_dr_property_query_ids[] = {
    DR_PROPERTY_ADVERT_SCOPE_SECOND, DR_PROPERTY_TX_LATENCY,       DR_PROPERTY_UNICAST_LATENCY,
    DR_PROPERTY_TX_FPP,              DR_PROPERTY_UNICAST_FPP,      DR_PROPERTY_TX_AUDIO_DELAY,
    DR_PROPERTY_TX_AUDIO_DELAY2,     DR_PROPERTY_RX_LATENCY,       DR_PROPERTY_8302,
    DR_PROPERTY_8306,                DR_PROPERTY_RX_FPP,           DR_PROPERTY_0311,
    DR_PROPERTY_RX_FLOW_DEFAULT_SLOTS, DR_PROPERTY_CLOCK_SUBDOMAIN, DR_PROPERTY_NETWORK_LOOPBACK,
    DR_PROPERTY_MULTICAST_PREFIX,    DR_PROPERTY_ADVERT_SCOPE_FIRST, DR_PROPERTY_0063,
};

// The items of one 0x1101 request.
struct dr_property_set {
    // The number of filled entries in ids and values. It never exceeds k_max_set_items.
    unsigned int count;
    uint16_t ids[k_max_set_items];
    uint32_t values[k_max_set_items];
};

void dr_property_set_add(dr_property_set *set, uint16_t id, uint32_t value)
{
    // An item past the limit is dropped without any error, so callers must keep within six items.
    if (set->count < k_max_set_items) {
        set->ids[set->count] = id;
        set->values[set->count] = value;
        set->count++;
    }
}

aud_log *dr_properties_log(const dr_device *device)
{
    // Gives NULL when the device has no environment.
    return device->env ? device->env->log : NULL;
}

const char *dr_properties_name(const dr_device *device)
{
    const char *name = dr_device_get_display_name(device);
    // Returns an empty string for a nameless device, so the debug format never receives NULL for
    // %s.
    return name ? name : "";
}

uint32_t *dr_property_slot(dr_device *device, uint16_t id)
{
    // The values array is indexed in k_dr_property_ids order. An id not in that table has no slot
    // and gives NULL.
    int bit = dr_device_property_bit(id);
    return bit < 0 ? NULL : &device->properties.values[bit];
}

uint32_t dr_property_value(const dr_device *device, uint16_t id)
{
    int bit = dr_device_property_bit(id);
    return bit < 0 ? 0 : device->properties.values[bit];
}

int dr_property_available(const dr_device *device, uint16_t id)
{
    int bit = dr_device_property_bit(id);
    // prop_available and prop_writable use the same bit order as k_dr_property_ids. An unknown id
    // reads as neither available nor writable.
    return bit >= 0 && (device->prop_available & (1u << bit));
}

int dr_property_writable(const dr_device *device, uint16_t id)
{
    int bit = dr_device_property_bit(id);
    return bit >= 0 && (device->prop_writable & (1u << bit));
}

int dr_property_is_delay(uint16_t id)
{
    return id == DR_PROPERTY_TX_AUDIO_DELAY || id == DR_PROPERTY_TX_AUDIO_DELAY2;
}

int dr_software_below_3(const dr_device *device)
{
    // Shifts out the low byte before comparing with 0x030000. A software_version of 0x03000000 or
    // above therefore counts as 3.0.0 or later.
    return (device->software_version >> k_software_version_shift) < k_software_version_3_0_0;
}

int dr_active(const dr_device *device)
{
    return device && device->state == DR_DEVICE_STATE_ACTIVE;
}

int dr_status_not_supported(uint16_t status)
{
    // Only the result bits are compared, so other bits in the status do not affect the
    // not-supported test.
    uint16_t result = status & DGCP_STATUS_RESULT_MASK;
    return result >= k_status_not_supported_first && result <= k_status_not_supported_last;
}

aud_error dr_build_property_set(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    const dr_property_set *set = (const dr_property_set *)argument;
    if (!dgcp_packet_init_array(packet, (uint8_t)set->count, k_arcp_property_item_size))
        return AUD_ERR_NOBUFS;
    for (unsigned int i = 0; i < set->count; i++) {
        // Ids with the heap bit carry a full 32-bit value in the packet heap. Every other value is
        // cut to its low 16 bits by the cast. A failed add stops the build with AUD_ERR_NOBUFS.
        void *item = (set->ids[i] & k_arcp_property_heap_bit)
                         ? arcp_property_add_heap(packet, set->ids[i], set->values[i])
                         : arcp_property_add(packet, set->ids[i], (uint16_t)set->values[i]);
        if (!item)
            return AUD_ERR_NOBUFS;
    }
    return AUD_SUCCESS;
}

aud_error dr_build_property_query(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    (void)argument;
    dgcp_packet_init_list(packet);
    // Asks for the fixed k_dr_property_query_ids list, in that order.
    for (uint16_t id : k_dr_property_query_ids) {
        if (!arcp_property_list_add_id(packet, id))
            return AUD_ERR_NOBUFS;
    }
    return AUD_SUCCESS;
}

aud_error dr_build_nothing(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    (void)packet;
    (void)argument;
    // Builder for requests that are only an opcode with an empty body.
    return AUD_SUCCESS;
}

aud_error dr_build_follow_up_range(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    (void)argument;
    arcp_range_query_init(packet);
    return arcp_range_query_add(packet, k_follow_up_range_first, k_follow_up_range_last) ? AUD_SUCCESS
                                                                                         : AUD_ERR_NOBUFS;
}

aud_error dr_build_reflevel(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    // The argument must point to an int16_t. The item is the all-channels selector, a zero word,
    // and the level in two's complement; for example, -20 is stored as 0xFFEC.
    int16_t level = *(const int16_t *)argument;
    if (!dgcp_packet_init_array(packet, 1, k_reflevel_item_size))
        return AUD_ERR_NOBUFS;
    uint8_t *item = (uint8_t *)dgcp_packet_next_array_item(packet, k_reflevel_item_size);
    if (!item)
        return AUD_ERR_NOBUFS;
    dgcp_be16_store(item, k_reflevel_all_channels);
    dgcp_be16_store(item + 2, 0);
    dgcp_be16_store(item + 4, (uint16_t)level);
    return AUD_SUCCESS;
}

aud_error dr_send_property_set(dr_device *device, dr_request_callback callback, dr_request **out, uint32_t code,
                               const dr_property_set *set)
{
    // Every setter goes through ARCP_OP_SET_PROPERTIES. The code, plain or apply, is read back
    // from request->code when the response is handled.
    return dr_device_send_request(device, callback, out, ARCP_OP_SET_PROPERTIES, code, dr_build_property_set,
                                  set);
}

aud_error dr_check_setter_version(const dr_device *device, uint16_t version)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    // AUD_ERR_VERSION when the device reports an arcp_version below the one required.
    return device->arcp_version < version ? AUD_ERR_VERSION : AUD_SUCCESS;
}

// Latencies go out in nanoseconds in 32 bits: a value whose nanoseconds
// do not fit would reach the device as a much shorter latency.
int dr_latency_fits(uint32_t latency_us)
{
    // Example: 4294967 us becomes 4294967000 ns and fits; 4294968 us is refused.
    return latency_us <= (uint32_t)k_max_latency_us;
}

aud_error dr_set_rx_single(dr_device *device, dr_request_callback callback, dr_request **out, uint16_t id,
                           uint32_t value, int apply)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    // Only apply mode is gated by version. A plain single set goes to a device of any version.
    if (apply && device->arcp_version < k_version_setters)
        return AUD_ERR_VERSION;
    dr_property_set set = {};
    dr_property_set_add(&set, id, value);
    return dr_send_property_set(device, callback, out, apply ? k_request_code_apply : k_request_code_plain, &set);
}

aud_error dr_send_plain(dr_device *device, dr_request_callback callback, dr_request **out, uint16_t opcode)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    return dr_device_send_request(device, callback, out, opcode, DR_REQUEST_CODE_NONE, dr_build_nothing, NULL);
}

void dr_properties_complete(dr_device *device, dr_request *request, aud_error result)
{
    // Completes the request through the devices collection.
    dr_devices_complete_request(device->devices, request, result);
}

// Stores a value read from a response; 1 when it differs from the stored.
int dr_property_store(dr_device *device, uint16_t id, uint32_t value)
{
    // An unknown id has no slot and is never stored. A value equal to the stored one reports no
    // change.
    uint32_t *slot = dr_property_slot(device, id);
    if (!slot || *slot == value)
        return 0;
    *slot = value;
    return 1;
}

int dr_property_store_subdomain(dr_device *device, const char *text)
{
    char copy[sizeof(device->properties.clock_subdomain)];
    // The text is cut to the field's size before the comparison, so it matches what would be
    // stored. A NULL text becomes the empty name, which dr_device_get_clock_subdomain_name reports
    // as NULL.
    aud_strlcpy(copy, text ? text : "", sizeof(copy));
    if (!strcmp(copy, device->properties.clock_subdomain))
        return 0;
    memset(device->properties.clock_subdomain, 0, sizeof(device->properties.clock_subdomain));
    memcpy(device->properties.clock_subdomain, copy, sizeof(copy));
    return 1;
}

} // namespace

int dr_device_property_bit(uint16_t id)
{
    // Linear search. The index is both the availability and writable bit and the values index; -1
    // means the id is not tracked.
    for (int bit = 0; bit < k_dr_property_count; bit++) {
        if (k_dr_property_ids[bit] == id)
            return bit;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Queries

aud_error dr_device_query_properties(dr_device *device, dr_request_callback callback, dr_request **out)
{
    // Requires an ACTIVE device. *out is cleared so that, when properties are not stale, the
    // caller sees NULL and no request is sent.
    aud_error result = dr_device_check_state(device, DR_DEVICE_STATE_ACTIVE);
    if (result != AUD_SUCCESS)
        return result;
    if (out)
        *out = NULL;
    if (!device->stale[DR_DEVICE_COMPONENT_PROPERTIES])
        return AUD_SUCCESS;
    return dr_device_send_request(device, callback, out, ARCP_OP_PROPERTIES, DR_REQUEST_CODE_NONE,
                                  dr_build_property_query, NULL);
}

void dr_device_handle_properties(dr_device *device, dr_request *request, const dgcp_header *packet,
                                 uint16_t status)
{
    (void)status;
    int changed = 0;
    // Walks every tracked id, not the query list. An id missing from the response, or a heap value
    // that cannot be read, is stored as 0. Only the transmit audio delays are divided down to
    // microseconds; other latencies stay in nanoseconds and the getters divide them. All changes
    // together raise one notification.
    for (uint16_t id : k_dr_property_ids) {
        const uint8_t *item = arcp_property_find(packet, id);
        if (id == DR_PROPERTY_CLOCK_SUBDOMAIN) {
            changed |= dr_property_store_subdomain(device, item ? arcp_property_get_heap_string(packet, item) : NULL);
            continue;
        }
        uint32_t value = 0;
        if (item && (id & k_arcp_property_heap_bit)) {
            if (arcp_property_get_heap_value(packet, item, &value) != AUD_SUCCESS)
                value = 0;
        } else if (item) {
            value = arcp_property_get_value(item);
        }
        if (dr_property_is_delay(id))
            value /= k_ns_per_us;
        changed |= dr_property_store(device, id, value);
    }
    if (changed)
        dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_PROPERTIES));
    // On newer devices the request stays open: a port range follow-up goes out under it. Clearing
    // stale and completing are left to dr_device_handle_port_range. Completion happens here only
    // if sending the follow-up fails.
    if (device->arcp_version >= k_version_port_range) {
        aud_error result = dr_device_send_follow_up(device, request, ARCP_OP_RX_PORT_RANGE, request->code,
                                                    dr_build_nothing, NULL);
        if (result != AUD_SUCCESS)
            dr_properties_complete(device, request, result);
        return;
    }
    // Devices older than the port range version finish here: properties are no longer stale and
    // the request succeeds.
    dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_PROPERTIES);
    dr_properties_complete(device, request, AUD_SUCCESS);
}

void dr_device_handle_port_range(dr_device *device, dr_request *request, const dgcp_header *packet,
                                 uint16_t status)
{
    uint16_t min = 0;
    uint16_t max = 0;
    // A not-supported status falls through with min and max at 0. A 0..0 range is what
    // dr_device_port_in_range treats as no range. Any other error completes the request without
    // clearing stale.
    if ((status & DGCP_STATUS_RESULT_MASK) == DGCP_STATUS_SUCCESS) {
        // A short answer is refused rather than read past its end.
        if (dgcp_header_get_length(packet) < k_port_range_end) {
            dr_properties_complete(device, request, AUD_ERR_INVALIDDATA);
            return;
        }
        min = dgcp_be16_load((const uint8_t *)packet + k_port_range_min_offset);
        max = dgcp_be16_load((const uint8_t *)packet + k_port_range_max_offset);
    } else if (!dr_status_not_supported(status)) {
        dr_properties_complete(device, request, arcp_status_to_result(status & DGCP_STATUS_RESULT_MASK));
        return;
    }
    if (min != device->properties.port_min || max != device->properties.port_max) {
        device->properties.port_min = min;
        device->properties.port_max = max;
        dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_PROPERTIES));
    }
    dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_PROPERTIES);
    dr_properties_complete(device, request, AUD_SUCCESS);
}

// ---------------------------------------------------------------------------
// Set response

namespace {

enum {
    // Groups collected from changed properties. They decide which follow-ups
    // dr_device_handle_set_properties sends to older devices.
    k_group_advert = 0x1,
    k_group_performance = 0x2,
    k_group_receive = 0x4,
};

// Collected over all items of one set response. changed leads to one notification, stale to
// re-marking properties, and groups to follow-ups. result is what the request completes with.
struct dr_set_outcome {
    aud_error result;
    int changed;
    uint32_t groups;
    int stale;
};

int dr_zero_means_unset(const dr_device *device, uint16_t id)
{
    // For these ids a zero in the set response leaves the stored value unchanged and marks
    // properties stale for a re-query. For DR_PROPERTY_0311 this applies only from
    // k_version_0311_zero_is_unset on.
    switch (id) {
    case DR_PROPERTY_TX_FPP:
    case DR_PROPERTY_UNICAST_FPP:
    case DR_PROPERTY_TX_LATENCY:
    case DR_PROPERTY_RX_FLOW_DEFAULT_SLOTS:
    case DR_PROPERTY_RX_FPP:
    case DR_PROPERTY_RX_LATENCY:
    case DR_PROPERTY_RX_NETWORK_LATENCY:
        return 1;
    case DR_PROPERTY_0311:
        return device->arcp_version >= k_version_0311_zero_is_unset;
    default:
        return 0;
    }
}

uint32_t dr_group_of(uint16_t id)
{
    switch (id) {
    case DR_PROPERTY_ADVERT_SCOPE_FIRST:
    case DR_PROPERTY_NETWORK_LOOPBACK:
    case DR_PROPERTY_ADVERT_SCOPE_SECOND:
        return k_group_advert;
    case DR_PROPERTY_TX_FPP:
    case DR_PROPERTY_UNICAST_FPP:
    case DR_PROPERTY_TX_LATENCY:
        return k_group_performance;
    case DR_PROPERTY_RX_FLOW_DEFAULT_SLOTS:
    case DR_PROPERTY_RX_FPP:
    case DR_PROPERTY_0311:
    case DR_PROPERTY_RX_LATENCY:
    case DR_PROPERTY_RX_NETWORK_LATENCY:
        return k_group_receive;
    default:
        return 0;
    }
}

void dr_apply_set_value(dr_device *device, uint16_t id, uint32_t value, dr_set_outcome *outcome)
{
    // Example: RX_LATENCY 2000000 is stored in nanoseconds. It is also copied into
    // UNICAST_LATENCY, so a change marks the receive group, the performance group, or both.
    // TX_AUDIO_DELAY instead goes through the audio kind context in microseconds, has no group,
    // and marks stale if that fails.
    if (value == 0 && dr_zero_means_unset(device, id)) {
        outcome->stale = 1;
        return;
    }
    if (id == DR_PROPERTY_TX_AUDIO_DELAY) {
        int changed = 0;
        if (dr_device_kind_set_tx_audio_delay(dr_device_get_kind(device, AUREL_MEDIA_KIND_AUDIO), value / k_ns_per_us,
                                              &changed) != AUD_SUCCESS)
            outcome->stale = 1;
        outcome->changed |= changed;
        return;
    }
    if (dr_property_is_delay(id))
        value /= k_ns_per_us;
    if (dr_property_store(device, id, value)) {
        outcome->changed = 1;
        outcome->groups |= dr_group_of(id);
    }
    // The receive latency is the unicast latency as well; a change of it
    // is a performance change through that copy.
    if (id == DR_PROPERTY_RX_LATENCY && dr_property_store(device, DR_PROPERTY_UNICAST_LATENCY, value)) {
        outcome->changed = 1;
        outcome->groups |= k_group_performance;
    }
}

} // namespace

void dr_device_handle_set_properties(dr_device *device, dr_request *request, const dgcp_header *packet,
                                     uint16_t status)
{
    (void)status;
    // Pairs each item of the request that was sent with the response item at the same index. An
    // echo with the same id supplies the device's value. An echo whose id is at most
    // k_refused_id_last and whose value is this id means the property was refused. Otherwise the
    // value that was sent is used.
    dgcp_packet *sent = dr_devices_get_request_packet(device->devices, request);
    const dgcp_header *asked = dgcp_packet_const_header(sent);
    dr_set_outcome outcome = {AUD_SUCCESS, 0, 0, 0};
    for (unsigned int i = 0;; i++) {
        const uint8_t *mine = (const uint8_t *)dgcp_header_get_item(asked, i, k_arcp_property_item_size);
        if (!mine)
            break;
        uint16_t id = arcp_property_get_id(mine);
        const uint8_t *echo = (const uint8_t *)dgcp_header_get_item(packet, i, k_arcp_property_item_size);
        const dgcp_header *source = asked;
        const uint8_t *item = mine;
        if (echo && arcp_property_get_id(echo) == id) {
            source = packet;
            item = echo;
        } else if (echo && arcp_property_get_id(echo) <= k_refused_id_last && arcp_property_get_value(echo) == id) {
            outcome.stale = 1;
            outcome.result = AUD_ERR_INVALIDDATA;
            continue;
        }
        uint32_t value = 0;
        // A heap item with a zero offset or an unreadable value is skipped, and the outcome
        // becomes AUD_ERR_INVALIDDATA.
        if (id & k_arcp_property_heap_bit) {
            if (!arcp_property_get_offset(item) ||
                arcp_property_get_heap_value(source, item, &value) != AUD_SUCCESS) {
                outcome.result = AUD_ERR_INVALIDDATA;
                continue;
            }
        } else {
            value = arcp_property_get_value(item);
        }
        dr_apply_set_value(device, id, value, &outcome);
    }
    if (outcome.stale)
        dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_PROPERTIES, 0);
    if (outcome.changed)
        dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_PROPERTIES));
    // Older devices apply performance and receive settings only when told
    // to re-read them. Their answers are not awaited.
    if (!(device->capability_flags & ARCP_CAPABILITY_NEW_OPCODES) && request->code == k_request_code_apply) {
        // The performance follow-up is skipped for local devices; the receive one is not. The
        // results of both sends are dropped, so they never change outcome.result.
        if (!device->local && (outcome.groups & k_group_performance))
            dr_device_send_follow_up(device, request, ARCP_OP_FOLLOW_UP_1F11, request->code,
                                     dr_build_follow_up_range, NULL);
        if (outcome.groups & k_group_receive)
            dr_device_send_follow_up(device, request, ARCP_OP_FOLLOW_UP_3210, request->code,
                                     dr_build_follow_up_range, NULL);
    }
    // Completes the request once, after all items, with INVALIDDATA if any item was refused or
    // unreadable.
    dr_properties_complete(device, request, outcome.result);
}

// ---------------------------------------------------------------------------
// Setters

// Latency and frames per packet of one direction in one request; older
// receivers also get the network latency they expect beside them.
static aud_error dr_set_performance(dr_device *device, dr_request_callback callback, dr_request **out,
                                    uint32_t latency_us, uint16_t fpp, uint16_t latency_property,
                                    uint16_t fpp_property, bool with_old_network_latency, const char *caller)
{
    // Order of checks: device, then version, then latency range. Latency goes out in nanoseconds;
    // only receive callers on software below 3.0.0 also get the raw network latency item.
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(dr_properties_log(device), AUD_LOG_DEBUG,
                   "%s(%s): setting rx performance properties to: latency=%uus fpp=%u\n", caller,
                   dr_properties_name(device), (unsigned int)latency_us, (unsigned int)fpp);
    aud_error result = dr_check_setter_version(device, k_version_setters);
    if (result != AUD_SUCCESS)
        return result;
    if (!dr_latency_fits(latency_us))
        return AUD_ERR_INVALIDPARAMETER;
    dr_property_set set = {};
    // Example: 1000 us is sent as 1000000 ns.
    dr_property_set_add(&set, latency_property, latency_us * k_ns_per_us);
    dr_property_set_add(&set, fpp_property, fpp);
    if (with_old_network_latency && dr_software_below_3(device))
        dr_property_set_add(&set, DR_PROPERTY_RX_NETWORK_LATENCY, k_old_rx_network_latency_rx);
    return dr_send_property_set(device, callback, out, k_request_code_apply, &set);
}

aud_error dr_device_set_tx_performance_us(dr_device *device, dr_request_callback callback, dr_request **out,
                                          uint32_t latency_us, uint16_t fpp)
{
    return dr_set_performance(device, callback, out, latency_us, fpp, DR_PROPERTY_TX_LATENCY, DR_PROPERTY_TX_FPP,
                              false, __func__);
}

aud_error dr_device_set_rx_latency(dr_device *device, dr_request_callback callback, dr_request **out,
                                   uint32_t latency_us, int apply)
{
    // Makes no version check of its own. dr_set_rx_single checks the version only when apply is
    // set.
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(dr_properties_log(device), AUD_LOG_DEBUG, "%s: setting device %s latency to %uus\n", __func__,
                   dr_properties_name(device), (unsigned int)latency_us);
    if (!dr_latency_fits(latency_us))
        return AUD_ERR_INVALIDPARAMETER;
    return dr_set_rx_single(device, callback, out, DR_PROPERTY_RX_LATENCY, latency_us * k_ns_per_us, apply);
}

aud_error dr_device_set_rx_latency_network_us(dr_device *device, dr_request_callback callback, dr_request **out,
                                              uint32_t latency_us, int apply)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(dr_properties_log(device), AUD_LOG_DEBUG, "%s: setting device %s network latency to %uus\n",
                   __func__, dr_properties_name(device), (unsigned int)latency_us);
    if (!dr_latency_fits(latency_us))
        return AUD_ERR_INVALIDPARAMETER;
    return dr_set_rx_single(device, callback, out, DR_PROPERTY_RX_NETWORK_LATENCY, latency_us * k_ns_per_us,
                            apply);
}

aud_error dr_device_set_rx_fpp(dr_device *device, dr_request_callback callback, dr_request **out, uint16_t fpp,
                               int apply)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(dr_properties_log(device), AUD_LOG_DEBUG, "%s: setting device %s rx fpp to %u\n", __func__,
                   dr_properties_name(device), (unsigned int)fpp);
    // Frames per packet are sent as they are, with no unit change.
    return dr_set_rx_single(device, callback, out, DR_PROPERTY_RX_FPP, fpp, apply);
}

aud_error dr_device_set_rx_performance_us(dr_device *device, dr_request_callback callback, dr_request **out,
                                          uint32_t latency_us, uint16_t fpp)
{
    return dr_set_performance(device, callback, out, latency_us, fpp, DR_PROPERTY_RX_LATENCY, DR_PROPERTY_RX_FPP,
                              true, __func__);
}

aud_error dr_device_set_unicast_performance_us(dr_device *device, dr_request_callback callback, dr_request **out,
                                               uint32_t latency_us, uint16_t fpp)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(dr_properties_log(device), AUD_LOG_DEBUG,
                   "%s(%s): setting unicast performance properties to: latency=%uus fpp=%u\n", __func__,
                   dr_properties_name(device), (unsigned int)latency_us, (unsigned int)fpp);
    aud_error result = dr_check_setter_version(device, k_version_setters);
    if (result != AUD_SUCCESS)
        return result;
    if (!dr_latency_fits(latency_us))
        return AUD_ERR_INVALIDPARAMETER;
    dr_property_set set = {};
    // Only writable properties are added. On software below 3.0.0 the network latency item is
    // always added, so NOTSUPPORTED comes back only when a newer device has none of the four
    // writable.
    if (dr_property_writable(device, DR_PROPERTY_UNICAST_LATENCY))
        dr_property_set_add(&set, DR_PROPERTY_UNICAST_LATENCY, latency_us * k_ns_per_us);
    if (dr_property_writable(device, DR_PROPERTY_UNICAST_FPP))
        dr_property_set_add(&set, DR_PROPERTY_UNICAST_FPP, fpp);
    if (dr_property_writable(device, DR_PROPERTY_RX_LATENCY))
        dr_property_set_add(&set, DR_PROPERTY_RX_LATENCY, latency_us * k_ns_per_us);
    if (dr_property_writable(device, DR_PROPERTY_RX_FPP))
        dr_property_set_add(&set, DR_PROPERTY_RX_FPP, fpp);
    if (dr_software_below_3(device))
        dr_property_set_add(&set, DR_PROPERTY_RX_NETWORK_LATENCY, k_old_rx_network_latency_unicast);
    if (!set.count)
        return AUD_ERR_NOTSUPPORTED;
    return dr_send_property_set(device, callback, out, k_request_code_apply, &set);
}

aud_error dr_device_set_rx_flow_default_slots(dr_device *device, dr_request_callback callback, dr_request **out,
                                              uint16_t slots)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(dr_properties_log(device), AUD_LOG_DEBUG, "%s(%s): setting rx default slots=%u\n", __func__,
                   dr_properties_name(device), (unsigned int)slots);
    aud_error result = dr_check_setter_version(device, k_version_setters);
    if (result != AUD_SUCCESS)
        return result;
    dr_property_set set = {};
    // Always sent in apply mode, so older devices can get the receive follow-up.
    dr_property_set_add(&set, DR_PROPERTY_RX_FLOW_DEFAULT_SLOTS, slots);
    return dr_send_property_set(device, callback, out, k_request_code_apply, &set);
}

aud_error dr_device_set_network_loopback(dr_device *device, dr_request_callback callback, dr_request **out,
                                         int on)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(dr_properties_log(device), AUD_LOG_DEBUG, "%s: setting device %s network loopback to %s\n",
                   __func__, dr_properties_name(device), on ? "true" : "false");
    dr_property_set set = {};
    // Plain mode with no version check; any nonzero on is sent as 1.
    dr_property_set_add(&set, DR_PROPERTY_NETWORK_LOOPBACK, on ? 1 : 0);
    return dr_send_property_set(device, callback, out, k_request_code_plain, &set);
}

aud_error dr_device_set_advert_scope(dr_device *device, dr_request_callback callback, dr_request **out,
                                     const uint16_t *first, const uint16_t *second)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(dr_properties_log(device), AUD_LOG_DEBUG, "%s(%s): setting advert scope (%p/%u,%p/%u)\n",
                   __func__, dr_properties_name(device), (const void *)first, first ? (unsigned int)*first : 0u,
                   (const void *)second, second ? (unsigned int)*second : 0u);
    // Settable requires ACTIVE and both scopes writable. Values above 3 are dropped without an
    // error; for example, first=2 with second=7 sends only the first. INVALIDPARAMETER is returned
    // only when nothing is left to send.
    if (!dr_device_advert_scope_settable(device))
        return AUD_ERR_NOTSUPPORTED;
    dr_property_set set = {};
    if (first && *first <= k_advert_scope_max)
        dr_property_set_add(&set, DR_PROPERTY_ADVERT_SCOPE_FIRST, *first);
    if (second && *second <= k_advert_scope_max)
        dr_property_set_add(&set, DR_PROPERTY_ADVERT_SCOPE_SECOND, *second);
    if (!set.count)
        return AUD_ERR_INVALIDPARAMETER;
    return dr_send_property_set(device, callback, out, k_request_code_plain, &set);
}

aud_error dr_device_set_multicast_prefix(dr_device *device, dr_request_callback callback, dr_request **out,
                                         uint32_t prefix)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    if (!dr_property_available(device, DR_PROPERTY_MULTICAST_PREFIX))
        return AUD_ERR_NOTSUPPORTED;
    // Checked before sending, so a rejected prefix never reaches the device.
    if (((prefix >> k_multicast_prefix_shift) & k_multicast_prefix_bits) != k_multicast_prefix_bits)
        return AUD_ERR_INVALIDDATA;
    dr_property_set set = {};
    dr_property_set_add(&set, DR_PROPERTY_MULTICAST_PREFIX, prefix);
    aud_error result = dr_send_property_set(device, callback, out, k_request_code_plain, &set);
    // The cache is updated as soon as the send succeeds, before the device answers. The slot
    // exists because the id is in k_dr_property_ids.
    if (result == AUD_SUCCESS)
        *dr_property_slot(device, DR_PROPERTY_MULTICAST_PREFIX) = prefix;
    return result;
}

aud_error dr_device_set_tx_audio_delay(dr_device *device, dr_request_callback callback, dr_request **out,
                                       uint32_t delay_us)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(dr_properties_log(device), AUD_LOG_DEBUG, "%s: setting device %s TX audio delay to %d\n",
                   __func__, dr_properties_name(device), (int)delay_us);
    aud_error result = dr_check_setter_version(device, k_version_tx_audio_delay);
    if (result != AUD_SUCCESS)
        return result;
    if (!dr_latency_fits(delay_us))
        return AUD_ERR_INVALIDPARAMETER;
    dr_property_set set = {};
    // Sent in nanoseconds; dr_apply_set_value divides the echoed value back to microseconds.
    dr_property_set_add(&set, DR_PROPERTY_TX_AUDIO_DELAY, delay_us * k_ns_per_us);
    return dr_send_property_set(device, callback, out, k_request_code_plain, &set);
}

// ---------------------------------------------------------------------------
// Requests without properties

aud_error dr_device_store_config(dr_device *device, dr_request_callback callback, dr_request **out)
{
    // Logs only for a real device. dr_send_plain still returns INVALIDPARAMETER for NULL.
    if (device)
        aud_log_printf(dr_properties_log(device), AUD_LOG_DEBUG, "%s: storing config for device %s\n", __func__,
                       dr_properties_name(device));
    return dr_send_plain(device, callback, out, ARCP_OP_STORE_CONFIG);
}

aud_error dr_device_clear_config(dr_device *device, dr_request_callback callback, dr_request **out)
{
    if (device)
        aud_log_printf(dr_properties_log(device), AUD_LOG_DEBUG, "%s: clearing config for device %s\n", __func__,
                       dr_properties_name(device));
    return dr_send_plain(device, callback, out, ARCP_OP_CLEAR_CONFIG);
}

aud_error dr_device_set_lockdown(dr_device *device, dr_request_callback callback, dr_request **out, int on)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(dr_properties_log(device), AUD_LOG_DEBUG, "%s: %s lockdown for device %s\n", __func__,
                   on ? "setting" : " clearing", dr_properties_name(device));
    // Lockdown requests go only to local devices; remote ones get INVALIDSTATE.
    if (!device->local)
        return AUD_ERR_INVALIDSTATE;
    return dr_send_plain(device, callback, out, on ? ARCP_OP_LOCKDOWN_ON : ARCP_OP_LOCKDOWN_OFF);
}

aud_error dr_device_set_txchannel_signal_reflevel(dr_device *device, dr_request_callback callback,
                                                  dr_request **out, int16_t level)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(dr_properties_log(device), AUD_LOG_DEBUG, "%s: setting device %s signal reference level to %d\n",
                   __func__, dr_properties_name(device), (int)level);
    return dr_device_send_request(device, callback, out, ARCP_OP_SET_TX_SIGNAL_LEVELS, DR_REQUEST_CODE_NONE,
                                  dr_build_reflevel, &level);
}

aud_error dr_device_send_1e40(dr_device *device, dr_request_callback callback, dr_request **out)
{
    return dr_send_plain(device, callback, out, ARCP_OP_DEVICE_REQUEST_1E40);
}

aud_error dr_device_send_1e41(dr_device *device, dr_request_callback callback, dr_request **out)
{
    return dr_send_plain(device, callback, out, ARCP_OP_DEVICE_REQUEST_1E41);
}

// ---------------------------------------------------------------------------
// Getters

namespace {

uint32_t dr_active_value(const dr_device *device, uint16_t id)
{
    // Every getter below reads 0 unless the device is ACTIVE, so an inactive device cannot be told
    // apart from a stored zero.
    return dr_active(device) ? dr_property_value(device, id) : 0;
}

} // namespace

uint32_t dr_device_get_tx_latency_us(const dr_device *device)
{
    // Stored in nanoseconds and cut to microseconds by integer division, so 1999 ns reads as 1 us.
    return dr_active_value(device, DR_PROPERTY_TX_LATENCY) / k_ns_per_us;
}

uint32_t dr_device_get_unicast_latency_us(const dr_device *device)
{
    return dr_active_value(device, DR_PROPERTY_UNICAST_LATENCY) / k_ns_per_us;
}

uint16_t dr_device_get_tx_fpp(const dr_device *device)
{
    return (uint16_t)dr_active_value(device, DR_PROPERTY_TX_FPP);
}

uint16_t dr_device_get_unicast_fpp(const dr_device *device)
{
    return (uint16_t)dr_active_value(device, DR_PROPERTY_UNICAST_FPP);
}

uint32_t dr_device_get_rx_latency_us(const dr_device *device)
{
    return dr_active_value(device, DR_PROPERTY_RX_LATENCY) / k_ns_per_us;
}

uint32_t dr_device_get_rx_network_latency_us(const dr_device *device)
{
    return dr_active_value(device, DR_PROPERTY_RX_NETWORK_LATENCY) / k_ns_per_us;
}

uint32_t dr_device_get_8302_ns(const dr_device *device)
{
    return dr_active_value(device, DR_PROPERTY_8302);
}

uint32_t dr_device_get_8302_us(const dr_device *device)
{
    return dr_device_get_8302_ns(device) / k_ns_per_us;
}

uint32_t dr_device_get_8306_ns(const dr_device *device)
{
    return dr_active_value(device, DR_PROPERTY_8306);
}

uint32_t dr_device_get_8306_us(const dr_device *device)
{
    return dr_device_get_8306_ns(device) / k_ns_per_us;
}

uint16_t dr_device_get_rx_fpp(const dr_device *device)
{
    return (uint16_t)dr_active_value(device, DR_PROPERTY_RX_FPP);
}

uint16_t dr_device_get_0311(const dr_device *device)
{
    return (uint16_t)dr_active_value(device, DR_PROPERTY_0311);
}

uint16_t dr_device_get_rx_flow_default_slots(const dr_device *device)
{
    return (uint16_t)dr_active_value(device, DR_PROPERTY_RX_FLOW_DEFAULT_SLOTS);
}

const char *dr_device_get_clock_subdomain_name(const dr_device *device)
{
    // Gives NULL both when the device is not ACTIVE and when no subdomain name is stored.
    if (!dr_active(device) || !device->properties.clock_subdomain[0])
        return NULL;
    return device->properties.clock_subdomain;
}

int dr_device_get_network_loopback(const dr_device *device)
{
    return dr_active_value(device, DR_PROPERTY_NETWORK_LOOPBACK) != 0;
}

int dr_device_network_loopback_settable(const dr_device *device)
{
    // Needs only the writable bit, not an ACTIVE device.
    return device && dr_property_writable(device, DR_PROPERTY_NETWORK_LOOPBACK);
}

uint16_t dr_device_get_advert_scope_first(const dr_device *device)
{
    return (uint16_t)dr_active_value(device, DR_PROPERTY_ADVERT_SCOPE_FIRST);
}

uint16_t dr_device_get_advert_scope_second(const dr_device *device)
{
    return (uint16_t)dr_active_value(device, DR_PROPERTY_ADVERT_SCOPE_SECOND);
}

aud_error dr_device_get_multicast_prefix(const dr_device *device, uint16_t *out)
{
    if (!device || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // Availability is checked before state, so an unsupported prefix is NOTSUPPORTED even when the
    // device is inactive. Example: a stored 0xEFFF0000 gives 0xEFFF.
    if (!dr_property_available(device, DR_PROPERTY_MULTICAST_PREFIX))
        return AUD_ERR_NOTSUPPORTED;
    if (!dr_active(device))
        return AUD_ERR_INVALIDPARAMETER;
    *out = (uint16_t)(dr_property_value(device, DR_PROPERTY_MULTICAST_PREFIX) >> k_multicast_prefix_getter_shift);
    return AUD_SUCCESS;
}

int dr_device_get_0063_bit0(const dr_device *device)
{
    // 0 when the property is unavailable, when the device is not ACTIVE, or when the bit is clear.
    if (!device || !dr_property_available(device, DR_PROPERTY_0063))
        return 0;
    return (dr_active_value(device, DR_PROPERTY_0063) & k_flag_bit0) != 0;
}

int dr_device_get_0063_bit1(const dr_device *device)
{
    if (!device || !dr_property_available(device, DR_PROPERTY_0063))
        return 0;
    return (dr_active_value(device, DR_PROPERTY_0063) & k_flag_bit1) != 0;
}

aud_error dr_device_get_port_range(const dr_device *device, uint16_t *min, uint16_t *max)
{
    if (!dr_active(device))
        return AUD_ERR_INVALIDSTATE;
    // State is checked before version. min and max are optional outputs.
    if (device->arcp_version < k_version_port_range)
        return AUD_ERR_VERSION;
    if (min)
        *min = device->properties.port_min;
    if (max)
        *max = device->properties.port_max;
    return AUD_SUCCESS;
}

int dr_device_port_in_range(const dr_device *device, uint16_t port)
{
    uint16_t min = 0;
    uint16_t max = 0;
    if (dr_device_get_port_range(device, &min, &max) != AUD_SUCCESS)
        return 0;
    // max != 0 excludes the 0..0 range stored for devices that do not support the query. Example:
    // with the range 4000..4100, port 4100 is in range.
    return port >= min && port <= max && max != 0;
}

int dr_device_unicast_performance_settable(const dr_device *device)
{
    // Mirrors dr_device_set_unicast_performance_us: true exactly when that setter would find at
    // least one item to send after passing its version check.
    if (!device || device->arcp_version < k_version_setters)
        return 0;
    return dr_property_writable(device, DR_PROPERTY_UNICAST_LATENCY) ||
           dr_property_writable(device, DR_PROPERTY_UNICAST_FPP) ||
           dr_property_writable(device, DR_PROPERTY_RX_LATENCY) || dr_property_writable(device, DR_PROPERTY_RX_FPP) ||
           dr_software_below_3(device);
}

int dr_device_advert_scope_settable(const dr_device *device)
{
    // Both scopes must be writable and the device ACTIVE. dr_device_set_advert_scope uses this as
    // its gate.
    return dr_active(device) && dr_property_writable(device, DR_PROPERTY_ADVERT_SCOPE_FIRST) &&
           dr_property_writable(device, DR_PROPERTY_ADVERT_SCOPE_SECOND);
}

int dr_device_has_capability_0200(const dr_device *device)
{
    return device && (device->capability_flags & ARCP_CAPABILITY_TX_SIGNAL_LEVELS) != 0;
}

// ---------------------------------------------------------------------------
// Transmit audio delay per kind

aud_error dr_device_kind_get_tx_audio_delay(const dr_device_kind *context, uint32_t *out)
{
    if (!context || !context->device || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // Only the audio kind has a transmit delay. States ordered at or below QUERYING are refused,
    // and the value is in microseconds as stored.
    if (context->kind != AUREL_MEDIA_KIND_AUDIO)
        return AUD_ERR_NOTSUPPORTED;
    if (context->device->state <= DR_DEVICE_STATE_QUERYING)
        return AUD_ERR_INVALIDSTATE;
    *out = dr_property_value(context->device, DR_PROPERTY_TX_AUDIO_DELAY);
    return AUD_SUCCESS;
}

aud_error dr_device_kind_get_tx_audio_delay2(const dr_device_kind *context, uint32_t *out)
{
    if (!context || !context->device || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (context->kind != AUREL_MEDIA_KIND_AUDIO)
        return AUD_ERR_NOTSUPPORTED;
    if (context->device->state <= DR_DEVICE_STATE_QUERYING)
        return AUD_ERR_INVALIDSTATE;
    *out = dr_property_value(context->device, DR_PROPERTY_TX_AUDIO_DELAY2);
    return AUD_SUCCESS;
}

aud_error dr_device_kind_set_tx_audio_delay(dr_device_kind *context, uint32_t delay_us, int *changed)
{
    if (!context || !context->device || !changed)
        return AUD_ERR_INVALIDPARAMETER;
    uint32_t current = 0;
    uint32_t second = 0;
    // Both delays are read, so a failure of either shows in the result. Only the first delay is
    // written, and only when both reads succeed and the value differs; *changed is left unchanged
    // otherwise.
    aud_error first_result = dr_device_kind_get_tx_audio_delay(context, &current);
    aud_error second_result = dr_device_kind_get_tx_audio_delay2(context, &second);
    if (first_result == AUD_SUCCESS && second_result == AUD_SUCCESS && current != delay_us) {
        *dr_property_slot(context->device, DR_PROPERTY_TX_AUDIO_DELAY) = delay_us;
        *changed = 1;
    }
    return (aud_error)(first_result | second_result);
}
