// Address lists and network tables as the conmon server reports them.
//
// A device has at most two Aurel networks (a redundant interface), so every
// list here has exactly two entries; a count read from the wire is clamped
// to them before anything is indexed.

#ifndef CONMON_NETWORK_TYPES_H
#define CONMON_NETWORK_TYPES_H

#include <stdint.h>

#define CONMON_MAX_NETWORKS 2
#define CONMON_NETWORK_TEXT_SIZE 64
#define CONMON_MAC_SIZE 6

// One UDP endpoint: IPv4 address in network order, port in host order.
typedef struct conmon_address {
    uint32_t address;
    uint16_t port;
    uint16_t padding;
} conmon_address;

// Up to one address per network; bit i of valid_mask marks entry i.
typedef struct conmon_address_list {
    uint16_t count;
    uint16_t valid_mask;
    conmon_address addresses[CONMON_MAX_NETWORKS];
} conmon_address_list;

// One network of the device. Addresses are in network order.
typedef struct conmon_network {
    char text[CONMON_NETWORK_TEXT_SIZE];  // carried, left empty by the decoders
    uint32_t interface_index;
    uint32_t interface_word;  // carried, never interpreted
    uint32_t link_up;
    uint8_t mac[CONMON_MAC_SIZE];
    uint32_t link_speed;
    uint32_t address;
    uint32_t netmask;
    uint32_t gateway;
    uint32_t dns_server;
} conmon_network;

// The networks table; compared and copied as a whole.
typedef struct conmon_networks {
    uint16_t count;
    conmon_network networks[CONMON_MAX_NETWORKS];
} conmon_networks;

#endif
