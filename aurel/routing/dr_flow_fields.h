// Reading the fields both flow records share (head, strings, addresses,
// transport) for the getters on transmit and receive flow handles. Each
// reader takes the field of a live handle's flow, or NULL when the handle
// reached none, and answers DR_ERR_INVALID_HANDLE (or 0) then. Not for
// applications.

#ifndef DR_FLOW_FIELDS_H
#define DR_FLOW_FIELDS_H

#include <stdint.h>

#include "aud_error.h"
#include "dr_flow_handle.h"
#include "dr_model.h"

// A count or value of the flow (NULL: no flow behind the handle).
aud_error dr_flow_read_u16(const void *flow, uint16_t value, uint16_t *out);
aud_error dr_flow_read_id(const dr_model_record *head, uint16_t *out);
aud_error dr_flow_read_number(const dr_model_record *head, uint16_t *out);
aud_error dr_flow_read_kind(const dr_model_record *head, uint32_t *out);
// Empty strings read as NULL.
aud_error dr_flow_read_strings(const char *first_field, const char *second_field, const char **first,
                               const char **second);
aud_error dr_flow_read_latency_us(const uint32_t *latency_ns, uint32_t *out);
// AUD_ERR_INVALIDPARAMETER for an index not below count; an entry of
// another family than IPv4 reads as zeros.
aud_error dr_flow_read_address(const dr_flow_address *addresses, uint16_t count, uint16_t index,
                               dr_flow_endpoint *out);
aud_error dr_flow_read_transport(const dr_transport *transport, uint16_t *out);
// The RTP parameters; 0 for another transport.
uint32_t dr_flow_read_media_clock_offset(const dr_transport *transport);
uint32_t dr_flow_read_origin_address(const dr_transport *transport);
uint64_t dr_flow_read_origin_session_id(const dr_transport *transport);

#endif
