// Receive flow statistics of a routing device: the error flags of every
// receive flow on every interface (0x4000) and the five packet counters
// (early, late, out-of-order, dropped, maximum latency; 0x4010-0x4020).
//
// The device keeps an array only for what its capabilities say it reports
// (error flags when capability field 36 is not 0, statistic k when bit k of
// the mask in field 38 is set); the arrays are made with the model and go
// with it. Each array holds receive flows x interfaces values, interface
// by interface: the value of receive flow id f on interface i is element
// [i x flows + f - 1]. A query answer replaces the values and tells the
// owner through the statistic's change bit when any value moved.

#ifndef DR_DEVICE_FLOW_STATS_H
#define DR_DEVICE_FLOW_STATS_H

#include <stdint.h>

#include "aud_error.h"
#include "dgcp_packet.h"
#include "dr_device.h"

enum dr_flow_statistic {
    DR_FLOW_STAT_EARLY = 0,
    DR_FLOW_STAT_LATE = 1,
    DR_FLOW_STAT_OUT_OF_ORDER = 2,
    DR_FLOW_STAT_DROPPED = 3,
    DR_FLOW_STAT_MAX_LATENCY = 4,
    // Statistics the device can be asked for.
    DR_FLOW_STAT_COUNT = 5,
    // Rows the getters take (0..5); a row without a statistic has no array.
    DR_FLOW_STAT_ROWS = 6,
};

typedef struct dr_flow_stat_entry {
    uint32_t pair[2];  // the two 32-bit values of the last answer
    uint32_t *values;  // NULL: the device does not report this statistic
} dr_flow_stat_entry;

// Kept inside the device record.
typedef struct dr_device_flow_stats {
    uint16_t support;  // capability field 36
    uint16_t mask;     // capability field 38
    // Dimensions of every array: an answer must name the same.
    uint16_t flows;
    uint16_t interfaces;
    uint32_t error_pair[2];
    uint16_t *errors;
    dr_flow_stat_entry stats[DR_FLOW_STAT_COUNT];
} dr_device_flow_stats;

// ---- Queries (ACTIVE only; reset asks the device to zero its counters) ----

// 0x4000.
aud_error dr_device_query_flow_errors(dr_device *device, dr_request_callback callback, dr_request **out,
                                      int reset);
// 0x4010 early, 0x4011 late, 0x4013 out-of-order, 0x4012 dropped, 0x4020
// maximum latency; AUD_ERR_INVALIDPARAMETER for any other statistic.
aud_error dr_device_query_flow_stat(dr_device *device, dr_request_callback callback, dr_request **out,
                                    unsigned int statistic, int reset);

// ---- Getters ----

uint16_t dr_device_get_flow_stats_support(const dr_device *device);
uint16_t dr_device_get_flow_stats_mask(const dr_device *device);
// The array (flows x interfaces values, see above) and the two values of
// the last answer; AUD_ERR_NOTSUPPORTED when the device keeps no array.
aud_error dr_device_get_flow_errors(const dr_device *device, const uint16_t **values, uint32_t pair[2]);
// statistic 0..5; AUD_ERR_INVALIDPARAMETER above.
aud_error dr_device_get_flow_stat(const dr_device *device, unsigned int statistic, const uint32_t **values,
                                  uint32_t pair[2]);

// ---- Used by the device and its receive flow handles ----

// Stores capability fields 36 and 38 from the capabilities answer (NULL:
// none) and makes the arrays the model's receive flows and interfaces
// need. AUD_ERR_NOMEMORY leaves no array behind.
aud_error dr_device_flow_stats_init(dr_device *device, const dgcp_header *capabilities);
void dr_device_flow_stats_free(dr_device *device);
// Answers to 0x4000-0x4020.
void dr_device_handle_flow_stats(dr_device *device, dr_request *request, const dgcp_header *packet);
// One flow's value on one interface (flow id 1-based); AUD_ERR_NODATA when
// the device keeps no such array or the array does not reach the flow or
// interface. pair (optional) gets the two values of the last answer.
aud_error dr_device_flow_errors_at(const dr_device *device, uint16_t interface_index, uint16_t flow_id,
                                   uint32_t *value, uint32_t pair[2]);
aud_error dr_device_flow_stat_at(const dr_device *device, unsigned int statistic, uint16_t interface_index,
                                 uint16_t flow_id, uint32_t *value, uint32_t pair[2]);

#endif
