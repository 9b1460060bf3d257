// Device-wide settings of a routing device, read and written as numbered
// ARCP properties: latencies and frames per packet of transmit, receive and
// unicast traffic, receive flow default slots, network loopback, the two
// advertisement scope values, the multicast prefix, the clock subdomain
// name, the transmit audio delay and a few values only read here; the
// receive port range; and the device requests that carry no property
// (stored configuration, lockdown, transmit signal reference level).
//
// Every request takes a slot with the caller's completion callback and
// returns it through the out pointer; checks that fail answer before a slot
// is taken. Getters answer 0 (or NULL) unless the device is ACTIVE.

#ifndef DR_DEVICE_PROPERTIES_H
#define DR_DEVICE_PROPERTIES_H

#include <stdint.h>

#include "aud_error.h"
#include "dr_device.h"

enum {
    // Property ids; ids with bit 15 carry a 32-bit value in the heap.
    DR_PROPERTY_TX_LATENCY = 0x8204,
    DR_PROPERTY_UNICAST_LATENCY = 0x8205,
    DR_PROPERTY_TX_FPP = 0x0210,
    DR_PROPERTY_UNICAST_FPP = 0x0211,
    DR_PROPERTY_RX_LATENCY = 0x8301,
    DR_PROPERTY_8302 = 0x8302,
    DR_PROPERTY_8306 = 0x8306,
    DR_PROPERTY_RX_NETWORK_LATENCY = 0x8304,
    DR_PROPERTY_RX_FPP = 0x0310,
    DR_PROPERTY_0311 = 0x0311,
    DR_PROPERTY_RX_FLOW_DEFAULT_SLOTS = 0x0303,
    DR_PROPERTY_CLOCK_SUBDOMAIN = 0x8021,
    DR_PROPERTY_NETWORK_LOOPBACK = 0x00F0,
    DR_PROPERTY_ADVERT_SCOPE_FIRST = 0x0022,
    DR_PROPERTY_ADVERT_SCOPE_SECOND = 0x0201,
    DR_PROPERTY_MULTICAST_PREFIX = 0x8060,
    DR_PROPERTY_0063 = 0x0063,
    DR_PROPERTY_TX_AUDIO_DELAY = 0x8218,
    DR_PROPERTY_TX_AUDIO_DELAY2 = 0x8219,
    // Availability bits (the PROP_AVAIL answer), one per id above, in order.
    k_dr_property_count = 19,
    k_dr_clock_subdomain_size = 16,
};

// The values a device reports, indexed by availability bit. Kept inside the
// device record.
typedef struct dr_device_property_values {
    uint32_t values[k_dr_property_count];
    char clock_subdomain[k_dr_clock_subdomain_size + 1];
    uint16_t port_min;
    uint16_t port_max;
} dr_device_property_values;

// The availability bit of a property id, -1 for an id this client ignores.
int dr_device_property_bit(uint16_t id);

// ---- Queries ----

// Sends 0x1100 (then 0x3300 on the same slot) while PROPERTIES is stale;
// 0 and no request otherwise.
aud_error dr_device_query_properties(dr_device *device, dr_request_callback callback, dr_request **out);

// ---- Setters (0x1101); latencies in microseconds ----

aud_error dr_device_set_tx_performance_us(dr_device *device, dr_request_callback callback, dr_request **out,
                                          uint32_t latency_us, uint16_t fpp);
aud_error dr_device_set_rx_latency(dr_device *device, dr_request_callback callback, dr_request **out,
                                   uint32_t latency_us, int apply);
aud_error dr_device_set_rx_latency_network_us(dr_device *device, dr_request_callback callback, dr_request **out,
                                              uint32_t latency_us, int apply);
aud_error dr_device_set_rx_fpp(dr_device *device, dr_request_callback callback, dr_request **out, uint16_t fpp,
                               int apply);
aud_error dr_device_set_rx_performance_us(dr_device *device, dr_request_callback callback, dr_request **out,
                                          uint32_t latency_us, uint16_t fpp);
aud_error dr_device_set_unicast_performance_us(dr_device *device, dr_request_callback callback, dr_request **out,
                                               uint32_t latency_us, uint16_t fpp);
aud_error dr_device_set_rx_flow_default_slots(dr_device *device, dr_request_callback callback, dr_request **out,
                                              uint16_t slots);
aud_error dr_device_set_network_loopback(dr_device *device, dr_request_callback callback, dr_request **out,
                                         int on);
// Either value may be NULL; values above 3 are left out.
aud_error dr_device_set_advert_scope(dr_device *device, dr_request_callback callback, dr_request **out,
                                     const uint16_t *first, const uint16_t *second);
// prefix: IPv4 in host order; its top byte must carry every bit of 0xEF.
aud_error dr_device_set_multicast_prefix(dr_device *device, dr_request_callback callback, dr_request **out,
                                         uint32_t prefix);
aud_error dr_device_set_tx_audio_delay(dr_device *device, dr_request_callback callback, dr_request **out,
                                       uint32_t delay_us);

// ---- Requests without properties ----

aud_error dr_device_store_config(dr_device *device, dr_request_callback callback, dr_request **out);
aud_error dr_device_clear_config(dr_device *device, dr_request_callback callback, dr_request **out);
// The local device only.
aud_error dr_device_set_lockdown(dr_device *device, dr_request_callback callback, dr_request **out, int on);
// Applies to every transmit channel.
aud_error dr_device_set_txchannel_signal_reflevel(dr_device *device, dr_request_callback callback,
                                                  dr_request **out, int16_t level);
aud_error dr_device_send_1e40(dr_device *device, dr_request_callback callback, dr_request **out);
aud_error dr_device_send_1e41(dr_device *device, dr_request_callback callback, dr_request **out);

// ---- Getters ----

uint32_t dr_device_get_tx_latency_us(const dr_device *device);
uint32_t dr_device_get_unicast_latency_us(const dr_device *device);
uint16_t dr_device_get_tx_fpp(const dr_device *device);
uint16_t dr_device_get_unicast_fpp(const dr_device *device);
uint32_t dr_device_get_rx_latency_us(const dr_device *device);
uint32_t dr_device_get_rx_network_latency_us(const dr_device *device);
uint32_t dr_device_get_8302_ns(const dr_device *device);
uint32_t dr_device_get_8302_us(const dr_device *device);
uint32_t dr_device_get_8306_ns(const dr_device *device);
uint32_t dr_device_get_8306_us(const dr_device *device);
uint16_t dr_device_get_rx_fpp(const dr_device *device);
uint16_t dr_device_get_0311(const dr_device *device);
uint16_t dr_device_get_rx_flow_default_slots(const dr_device *device);
// NULL when empty.
const char *dr_device_get_clock_subdomain_name(const dr_device *device);
int dr_device_get_network_loopback(const dr_device *device);
int dr_device_network_loopback_settable(const dr_device *device);
uint16_t dr_device_get_advert_scope_first(const dr_device *device);
uint16_t dr_device_get_advert_scope_second(const dr_device *device);
// The upper 16 bits of the prefix; 9 without the property, 3 unless ACTIVE.
aud_error dr_device_get_multicast_prefix(const dr_device *device, uint16_t *out);
int dr_device_get_0063_bit0(const dr_device *device);
int dr_device_get_0063_bit1(const dr_device *device);
// 5 unless ACTIVE, 15 below version 0x2600.
aud_error dr_device_get_port_range(const dr_device *device, uint16_t *min, uint16_t *max);
int dr_device_port_in_range(const dr_device *device, uint16_t port);
int dr_device_unicast_performance_settable(const dr_device *device);
int dr_device_advert_scope_settable(const dr_device *device);
int dr_device_has_capability_0200(const dr_device *device);

// ---- Transmit audio delay of a kind (audio only, else 9; 5 until the
// device is past QUERYING); in microseconds ----

aud_error dr_device_kind_get_tx_audio_delay(const dr_device_kind *context, uint32_t *out);
aud_error dr_device_kind_get_tx_audio_delay2(const dr_device_kind *context, uint32_t *out);
// Stores a different value and sets *changed to 1; the two reads' results
// or-ed together.
aud_error dr_device_kind_set_tx_audio_delay(dr_device_kind *context, uint32_t delay_us, int *changed);

// ---- Response handlers (the device's response dispatch) ----

void dr_device_handle_properties(dr_device *device, dr_request *request, const dgcp_header *packet,
                                 uint16_t status);
void dr_device_handle_port_range(dr_device *device, dr_request *request, const dgcp_header *packet,
                                 uint16_t status);
void dr_device_handle_set_properties(dr_device *device, dr_request *request, const dgcp_header *packet,
                                     uint16_t status);

#endif
