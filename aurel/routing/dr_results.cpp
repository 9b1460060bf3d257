// Routing result texts and the names of states, components, changes and
// properties.

#include "dr_results.h"

#include <stdio.h>

// dr_result_message scans these rows in order and stops at the first row whose text is NULL. The
// end row must therefore stay last, and new rows go before it.
const dr_result_string DR_RESULT_STRINGS[] = {
    {DR_ERR_INVALID_HANDLE, "invalid handle"},
    {DR_ERR_NO_MORE_HANDLES, "no more handles"},
    {DR_ERR_CAPABILITIES_CHANGED, "capabilities changed"},
    {DR_ERR_LABEL_IS_OWN_CANONICAL_NAME, "label error: the name is the canonical name of this channel"},
    {DR_ERR_LABEL_IS_OTHER_CANONICAL_NAME, "label error: the name is the canonical name of another channel"},
    {DR_ERR_LABEL_ON_OTHER_CHANNEL, "label error: the label exists on another channel"},
    {DR_ERR_LABEL_NOT_FOUND, "label error: the label doesn't exist"},
    {DR_RESULT_STRINGS_END, NULL},
};

// dr_device_property_name reads one name per property index from here. The array size is fixed by
// DR_DEVICE_PROPERTY_COUNT, so a new property needs both the count and the array to grow.
const char *const DR_DEVICE_PROPERTY_NAMES[DR_DEVICE_PROPERTY_COUNT] = {
    "TX_STATIC_LATENCY_NS", "TX_ERROR_LATENCY_NS", "TX_FPP",     "RX_LATENCY_NS",
    "RX_LATENCY_MAX_NS",    "RX_LATENCY_MIN_NS",   "RX_LATENCY_NETWORK_NS", "RX_FPP",
    "RX_FPP_MIN",           "RX_FLOW_DEFAULT_SLOTS", "CLOCK_SUBDOMAIN_NAME", "NETWORK_LOOPBACK",
};

namespace {

// Returned for state, component and change values outside their lists.
const char k_dr_unknown_name[] = "UNKNOWN";
// Fallback for property indexes outside the list.
const char k_dr_unknown_property[] = "?";

// Rows in value order, so a value indexes its own name.
const char *const k_dr_state_names[] = {
    k_dr_unknown_name, "ERROR", "RESOLVING", "RESOLVED", "QUERYING", "ACTIVE",
};

// Indexed by change number. The first seven entries follow the component order 0-6, so
// dr_device_component_name reuses them for components.
const char *const k_dr_change_names[DR_DEVICE_CHANGE_COUNT] = {
    "TXCHANNELS",
    "RXCHANNELS",
    "TXLABELS",
    "TXFLOWS",
    "RXFLOWS",
    "PROPERTIES",
    "DISPLAY_GROUPS",
    "NAME",
    "STATE",
    "STALE",
    "STATUS",
    "ADDRESSES",
    "RXFLOW_ERROR_FLAGS",
    "RXFLOW_EARLY_PACKETS",
    "RXFLOW_LATE_PACKETS",
    "RXFLOW_DROPPED_PACKETS",
    "RXFLOW_OUT_OF_ORDER_PACKETS",
    "RXFLOW_MAX_LATENCY",
};

// Bounds-checked lookup in a fixed array. N comes from the array type, so an index that is
// negative, or at or past N, yields the fallback instead of a read out of range.
template <size_t N>
const char *dr_name_at(const char *const (&names)[N], long index, const char *fallback)
{
    if (index < 0 || (size_t)index >= N)
        return fallback;
    return names[index];
}

}  // namespace

char *dr_result_message(aud_error code, char *buffer)
{
    // Routing codes are matched first. For example, 338 copies the "label exists on another
    // channel" text.
    for (const dr_result_string *row = DR_RESULT_STRINGS; row->text; row++) {
        if (row->code == code) {
            snprintf(buffer, AUD_ERROR_MESSAGE_SIZE, "%s", row->text);
            return buffer;
        }
    }
    // Any code not in the table, including every code below 256, gets the generic aud_error text.
    return aud_error_message(code, buffer);
}

const char *dr_device_state_name(int state)
{
    // Values 0 through 5 index their own row, so state 0 also gives UNKNOWN. Values such as -1 or
    // 6 give UNKNOWN through the fallback.
    return dr_name_at(k_dr_state_names, state, k_dr_unknown_name);
}

const char *dr_device_component_name(int component)
{
    // Checked against the component count (7), not the change array size. Change values 7-17
    // therefore give UNKNOWN here, although they have names.
    if (component < 0 || component >= DR_DEVICE_COMPONENT_COUNT)
        return k_dr_unknown_name;
    return k_dr_change_names[component];
}

const char *dr_device_change_name(unsigned int change)
{
    return dr_name_at(k_dr_change_names, (long)change, k_dr_unknown_name);
}

const char *dr_device_property_name(unsigned int index)
{
    return dr_name_at(DR_DEVICE_PROPERTY_NAMES, (long)index, k_dr_unknown_property);
}
