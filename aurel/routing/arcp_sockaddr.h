// The ARCP socket address record carried by flow records:
//   byte length (8 IPv4, 20 IPv6, 2 no family), byte family (2 IPv4,
//   6 IPv6, 0 none), BE16 port, 4 or 16 address bytes in network order.

#ifndef ARCP_SOCKADDR_H
#define ARCP_SOCKADDR_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "dgcp_packet.h"

enum {
    k_arcp_sockaddr_family_none = 0,
    k_arcp_sockaddr_family_ipv4 = 2,
    k_arcp_sockaddr_family_ipv6 = 6,
    k_arcp_sockaddr_size_none = 2,
    k_arcp_sockaddr_size_ipv4 = 8,
    k_arcp_sockaddr_size_ipv6 = 20,
    // Longest text: eight groups, a dot and a port, and the NUL.
    k_arcp_sockaddr_text_size = 48,
};

typedef struct arcp_sockaddr {
    uint8_t length;
    uint8_t family;
    uint8_t port[2];
    uint8_t address[16];
} arcp_sockaddr;

extern const arcp_sockaddr k_arcp_sockaddr_inaddr6_zero;

void arcp_sockaddr_init(arcp_sockaddr *address, uint8_t family);
// NULL text gives 0.0.0.0; AUD_ERR_INVALIDPARAMETER for text that is not an
// IPv4 address.
aud_error arcp_sockaddr_set_ipv4_text(arcp_sockaddr *address, const char *text, uint16_t port);
void arcp_sockaddr_set_ipv4(arcp_sockaddr *address, uint32_t host_order, uint16_t port);
void arcp_sockaddr_set_port(arcp_sockaddr *address, uint16_t port);
uint16_t arcp_sockaddr_get_port(const arcp_sockaddr *address);
// Host order; all ones when not IPv4.
uint32_t arcp_sockaddr_get_ipv4(const arcp_sockaddr *address);
// Two NULLs are equal, one NULL is not.
int arcp_sockaddr_equals(const arcp_sockaddr *a, const arcp_sockaddr *b);
int arcp_sockaddr_equals_host(const arcp_sockaddr *a, const arcp_sockaddr *b);
int arcp_sockaddr_is_any(const arcp_sockaddr *address);
int arcp_sockaddr_is_multicast(const arcp_sockaddr *address);
// "%u.%u.%u.%u", eight "%x" groups joined by ':' (no zero compression) or
// "<unknown>", with ".%u" and the port when asked. At most *length
// characters are written (buffer holds *length + 1); *length returns the
// full text length. NULL gives "null" and answers NULL.
char *arcp_sockaddr_to_string(const arcp_sockaddr *address, char *buffer, size_t *length, int with_port);
char *arcp_sockaddr_to_string_port(const arcp_sockaddr *address, char *buffer, size_t size);
char *arcp_sockaddr_to_string_host(const arcp_sockaddr *address, char *buffer, size_t size);

// The record at an offset of a received packet; AUD_ERR_INVALIDDATA when it
// does not resolve whole or names an unknown length.
aud_error arcp_sockaddr_read(const dgcp_header *header, uint16_t offset_net, arcp_sockaddr *out);
// Appends the record (its own length) at the alignment; 0 when full.
uint16_t arcp_sockaddr_put(dgcp_packet *packet, const arcp_sockaddr *address, unsigned int shift);

#endif
