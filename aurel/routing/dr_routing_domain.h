// Routing through the domain manager: in a managed domain ARCP requests are
// relayed inside DDM messages (0x2004) and devices opened by name are
// found with DDM device lookups. One context per dr_devices container,
// created and freed with it.

#ifndef DR_ROUTING_DOMAIN_H
#define DR_ROUTING_DOMAIN_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "dapi.h"
#include "ddm_lookup.h"
#include "dr_devices.h"

enum {
    // Largest ARCP packet a relay carries (the request capacity in a
    // managed domain).
    k_dr_routing_domain_max_payload = 1380,
    k_dr_lookup_name_max = 31,
    // Lookup request field flag: look up by name.
    k_dr_lookup_by_name = 0x2,
};

typedef struct dr_routing_domain_address {
    uint32_t address;
    uint32_t port;  // or the component id
} dr_routing_domain_address;

aud_error dr_routing_domain_new(dr_devices *devices, dr_routing_domain **out);
void dr_routing_domain_free(dr_routing_domain *domain);
// 1, 2, ... 65535, then 1 again: 0 is never handed out.
uint16_t dr_routing_domain_next_request_id(dr_routing_domain *domain);
uint16_t dr_routing_domain_get_max_payload(const dr_routing_domain *domain);
aud_error dr_routing_domain_relay(dr_routing_domain *domain, const dr_routing_domain_address *address,
                                  uint16_t request_id, const void *packet, size_t length);
aud_error dr_routing_domain_lookup(dr_routing_domain *domain, dr_device *device,
                                   ddm_device_lookup_updated_fn updated, ddm_device_lookup_closed_fn closed,
                                   const char *name, uint32_t *out_lookup_id);
aud_error dr_routing_domain_cancel_lookup(dr_routing_domain *domain, uint32_t lookup_id);
aud_error dr_routing_domain_handle_message(dr_routing_domain *domain, const dapi_message *message);
// Result of a DDM status of a failed lookup or relay.
aud_error dr_routing_domain_status_to_result(uint16_t status);

// Lookup callbacks of a device (context: the device).
void dr_device_on_handle_lookup(void *context, const ddm_device_record *record, uint32_t lookup_id);
void dr_device_on_lookup_closed(void *context, int reason, uint16_t status);

#endif
