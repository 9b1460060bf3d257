// Readers of the fields transmit and receive flow records share.

#include "dr_flow_fields.h"

#include <string.h>
#include <sys/socket.h>

#include "arcp_flow_records.h"
#include "dr_results.h"

namespace {

// Nanoseconds in one microsecond; dr_flow_read_latency_us divides the stored latency by it.
enum {
    k_dr_ns_per_us = 1000,
};

// Flow records keep an unset string as empty text. The readers hand NULL back instead, so callers
// test one pointer rather than the first character. The text itself must not be NULL.
const char *dr_flow_string(const char *text)
{
    return text[0] ? text : NULL;
}

// Only an RTP transport carries the origin and media clock fields. The three RTP readers at the
// end go through this helper, so a NULL transport or any other kind answers 0.
const dr_transport *dr_flow_rtp(const dr_transport *transport)
{
    return transport && transport->kind == k_dr_transport_rtp ? transport : NULL;
}

}  // namespace

// The value arrives already read, so the flow pointer only tells whether the handle reached a
// flow. A NULL flow fails even though value holds something. A NULL out only performs that check.
aud_error dr_flow_read_u16(const void *flow, uint16_t value, uint16_t *out)
{
    if (!flow)
        return DR_ERR_INVALID_HANDLE;
    if (out)
        *out = value;
    return AUD_SUCCESS;
}

aud_error dr_flow_read_id(const dr_model_record *head, uint16_t *out)
{
    if (!head)
        return DR_ERR_INVALID_HANDLE;
    if (out)
        *out = head->id;
    return AUD_SUCCESS;
}

aud_error dr_flow_read_number(const dr_model_record *head, uint16_t *out)
{
    if (!head)
        return DR_ERR_INVALID_HANDLE;
    if (out)
        *out = head->number;
    return AUD_SUCCESS;
}

aud_error dr_flow_read_kind(const dr_model_record *head, uint32_t *out)
{
    if (!head)
        return DR_ERR_INVALID_HANDLE;
    if (out)
        *out = head->kind;
    return AUD_SUCCESS;
}

// Both fields must be present before either output is written, so a failure leaves the outputs
// untouched.
aud_error dr_flow_read_strings(const char *first_field, const char *second_field, const char **first,
                               const char **second)
{
    if (!first_field || !second_field)
        return DR_ERR_INVALID_HANDLE;
    if (first)
        *first = dr_flow_string(first_field);
    if (second)
        *second = dr_flow_string(second_field);
    return AUD_SUCCESS;
}

// Integer division truncates: 1999 ns reads as 1 us, and anything below 1000 ns reads as 0.
aud_error dr_flow_read_latency_us(const uint32_t *latency_ns, uint32_t *out)
{
    if (!latency_ns)
        return DR_ERR_INVALID_HANDLE;
    if (out)
        *out = *latency_ns / k_dr_ns_per_us;
    return AUD_SUCCESS;
}

// With count 0 every index is rejected before addresses is touched. The output is zeroed before
// the family test, so an entry of another family reads as address 0 and port 0.
aud_error dr_flow_read_address(const dr_flow_address *addresses, uint16_t count, uint16_t index,
                               dr_flow_endpoint *out)
{
    if (index >= count)
        return AUD_ERR_INVALIDPARAMETER;
    if (out) {
        const aud_sockaddr &address = addresses[index].address;
        memset(out, 0, sizeof(*out));
        if (address.addr.sa.sa_family == AF_INET) {
            // The address is copied straight from sin_addr, so it stays in network order as
            // dr_flow_endpoint documents; the port comes through aud_sockaddr_get_port.
            out->address = address.addr.in.sin_addr.s_addr;
            out->port = aud_sockaddr_get_port(&address);
        }
    }
    return AUD_SUCCESS;
}

aud_error dr_flow_read_transport(const dr_transport *transport, uint16_t *out)
{
    if (!transport)
        return DR_ERR_INVALID_HANDLE;
    if (out)
        *out = transport->kind;
    return AUD_SUCCESS;
}

uint32_t dr_flow_read_media_clock_offset(const dr_transport *transport)
{
    const dr_transport *rtp = dr_flow_rtp(transport);
    return rtp ? rtp->media_clock_offset : 0;
}

uint32_t dr_flow_read_origin_address(const dr_transport *transport)
{
    const dr_transport *rtp = dr_flow_rtp(transport);
    return rtp ? rtp->origin_address : 0;
}

uint64_t dr_flow_read_origin_session_id(const dr_transport *transport)
{
    const dr_transport *rtp = dr_flow_rtp(transport);
    return rtp ? rtp->origin_session_id : 0;
}
