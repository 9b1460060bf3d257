// Where a routing device is reached: its table of one or two addresses,
// each set directly (the local socket, an explicit IPv4 address) or found
// over DNS-SD. A device opened by name in the ad hoc domain resolves its
// ARCP service "_netaudio-arc._udp." in "local" to a host and port, then
// queries the host's IPv4 address; the sockets of these operations are
// registered with the container so they run on its loop.
//
// Ownership: the device owns its table (dr_device_address_table_free stops
// every operation first; NULL is harmless).

#ifndef DR_DEVICE_ADDRESS_H
#define DR_DEVICE_ADDRESS_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "aud_runtime.h"
#include "aud_socket.h"
#include "aurel_dnssd_compat.h"
#include "dr_devices.h"

#define k_arcp_service_type "_netaudio-arc._udp."
#define k_arcp_service_domain "local"

enum {
    k_dr_device_max_addresses = 2,
    k_dr_host_target_size = 1010,
    k_arcp_default_port = 4440,
    // Entry flags.
    DR_ADDRESS_KNOWN = 0x1,
    DR_ADDRESS_RESOLVING = 0x2,
    DR_ADDRESS_QUERYING = 0x4,
    // Longest TXT version text.
    k_dr_txt_version_max = 63,
};

typedef struct dr_device_address_table dr_device_address_table;

typedef struct dr_device_address_entry {
    dr_device_address_table *table;
    uint32_t flags;
    uint32_t interface_index;
    DNSServiceRef ref;
    int fd;
    char host_target[k_dr_host_target_size];
    uint16_t port;
    aud_sockaddr address;
} dr_device_address_entry;

struct dr_device_address_table {
    dr_device *device;
    uint32_t count;
    dr_device_address_entry entries[k_dr_device_max_addresses];
    aud_error error;
};

// NULL for a count outside 1..2 or no memory.
dr_device_address_table *dr_device_address_table_new(dr_device *device, uint32_t count);
void dr_device_address_table_free(dr_device_address_table *table);
uint32_t dr_device_address_table_get_count(const dr_device_address_table *table);
const aud_sockaddr *dr_device_address_table_get(const dr_device_address_table *table, uint32_t index);
uint32_t dr_device_address_table_num_known(const dr_device_address_table *table);
aud_error dr_device_address_table_set(dr_device_address_table *table, uint32_t index, const aud_sockaddr *address);
void dr_device_address_table_stop(dr_device_address_table *table);

aud_error dr_device_addresses_resolve_address_at_index(dr_device_address_table *table, uint32_t index,
                                                       uint32_t interface_index);
aud_error dr_device_address_table_get_sockets(const dr_device_address_table *table, aud_runtime_fdsets *fdsets);
aud_error dr_device_addresses_process_sockets(dr_device_address_table *table, aud_runtime_fdsets *ready,
                                              int *resolved);
// One reply on an entry's socket; *resolved set when the entry's address
// became known.
aud_error dr_device_address_process_socket(dr_device_address_entry *entry, int *resolved);

// ARCP and software versions from the service's TXT record: 0 or
// AUD_ERR_NOTFOUND.
aud_error dr_device_extract_arcp_info(dr_device *device, const uint8_t *txt, uint16_t length);

// The TXT version text "major.minor.patch" (three numbers, nothing else).
// AUD_ERR_INVALIDDATA when it does not parse.
aud_error dr_txt_version_parse(const char *text, size_t length, uint32_t out[3]);

#endif
