// Result codes of the routing client and the printable names of device
// states, stale-tracked components, change bits and device properties.
//
// The routing codes extend aud_error from 256 up; DR_RESULT_STRINGS is the
// single source of their texts.

#ifndef DR_RESULTS_H
#define DR_RESULTS_H

#include "aud_error.h"

enum dr_result_code {
    DR_ERR_INVALID_HANDLE = 256,
    DR_ERR_NO_MORE_HANDLES = 257,
    DR_ERR_CAPABILITIES_CHANGED = 320,
    DR_ERR_LABEL_IS_OWN_CANONICAL_NAME = 336,
    DR_ERR_LABEL_IS_OTHER_CANONICAL_NAME = 337,
    DR_ERR_LABEL_ON_OTHER_CHANNEL = 338,
    DR_ERR_LABEL_NOT_FOUND = 339,
    // Code of the row that ends DR_RESULT_STRINGS.
    DR_RESULT_STRINGS_END = 0xffff
};

typedef struct dr_result_string {
    int code;
    const char *text;
} dr_result_string;

// Rows in code order, ended by {DR_RESULT_STRINGS_END, NULL}.
extern const dr_result_string DR_RESULT_STRINGS[];

// Fills buffer (AUD_ERROR_MESSAGE_SIZE bytes) with the routing text of the
// code, or the generic aud_error text for any other code; returns it.
char *dr_result_message(aud_error code, char *buffer);

enum dr_device_state {
    DR_DEVICE_STATE_CLOSED = 0,
    DR_DEVICE_STATE_ERROR = 1,
    DR_DEVICE_STATE_RESOLVING = 2,
    DR_DEVICE_STATE_RESOLVED = 3,
    DR_DEVICE_STATE_QUERYING = 4,
    DR_DEVICE_STATE_ACTIVE = 5
};

enum dr_device_component {
    DR_DEVICE_COMPONENT_TXCHANNELS = 0,
    DR_DEVICE_COMPONENT_RXCHANNELS = 1,
    DR_DEVICE_COMPONENT_TXLABELS = 2,
    DR_DEVICE_COMPONENT_TXFLOWS = 3,
    DR_DEVICE_COMPONENT_RXFLOWS = 4,
    DR_DEVICE_COMPONENT_PROPERTIES = 5,
    DR_DEVICE_COMPONENT_DISPLAY_GROUPS = 6,
    DR_DEVICE_COMPONENT_COUNT = 7
};

// Bit k of a change set is change k: 0-6 the components, then these.
enum dr_device_change {
    DR_DEVICE_CHANGE_NAME = 7,
    DR_DEVICE_CHANGE_STATE = 8,
    DR_DEVICE_CHANGE_STALE = 9,
    DR_DEVICE_CHANGE_STATUS = 10,
    DR_DEVICE_CHANGE_ADDRESSES = 11,
    DR_DEVICE_CHANGE_RXFLOW_ERROR_FLAGS = 12,
    DR_DEVICE_CHANGE_RXFLOW_EARLY_PACKETS = 13,
    DR_DEVICE_CHANGE_RXFLOW_LATE_PACKETS = 14,
    DR_DEVICE_CHANGE_RXFLOW_DROPPED_PACKETS = 15,
    DR_DEVICE_CHANGE_RXFLOW_OUT_OF_ORDER_PACKETS = 16,
    DR_DEVICE_CHANGE_RXFLOW_MAX_LATENCY = 17,
    DR_DEVICE_CHANGE_COUNT = 18
};

#define DR_DEVICE_PROPERTY_COUNT 12
extern const char *const DR_DEVICE_PROPERTY_NAMES[DR_DEVICE_PROPERTY_COUNT];

// Constant texts; "UNKNOWN" (properties: "?") outside the lists.
const char *dr_device_state_name(int state);
const char *dr_device_component_name(int component);
const char *dr_device_change_name(unsigned int change);
const char *dr_device_property_name(unsigned int index);

#endif
