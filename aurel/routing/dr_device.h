// One Aurel device as the routing client sees it: the local device behind
// the ARCP socket, or a remote device found by address, by name over DNS-SD
// or through the domain manager. A device is opened on a dr_devices
// container, becomes ACTIVE once its capabilities, property availability
// and names are in (which builds its routing model), and tells its owner of
// every change through one callback with a bit set of dr_device_change.
//
// Ownership: the owner closes a device with dr_device_close; the container
// then deletes it (at once, or after the current event-loop pass). Channel
// handles handed out stay readable until the device is deleted, even when a
// failed capabilities query retires the model they belong to; requests on
// them are refused unless the device is ACTIVE.

#ifndef DR_DEVICE_H
#define DR_DEVICE_H

#include <stdint.h>

#include "aud_error.h"
#include "aud_socket.h"
#include "dr_devices.h"
#include "dr_model.h"
#include "dr_results.h"

typedef struct dr_device_kind dr_device_kind;

// Bits of a change set (dr_device_change as bit numbers).
typedef uint32_t dr_device_changes;
#define DR_DEVICE_CHANGE_BIT(change) (1u << (change))

typedef void (*dr_device_changed_callback)(dr_device *device, dr_device_changes changes);
typedef void (*dr_device_changed_callback2)(dr_device *device, uint32_t kind, dr_device_changes changes);

enum {
    k_dr_device_open_name_size = 40,
    k_dr_device_name_size = 32,
    k_dr_device_error_text_size = 128,
    // Config flags.
    DR_DEVICE_CONFIG_ADDRESSES = 0x1,
    DR_DEVICE_CONFIG_INTERFACES = 0x2,
    // Interface entry flags.
    DR_DEVICE_CONFIG_IF_NAME = 0x1,
    DR_DEVICE_CONFIG_IF_INDEX = 0x2,
    k_dr_device_config_if_name_size = 64,
    // Status flags.
    DR_DEVICE_STATUS_NAME_DIFFERS = 0x1,
    DR_DEVICE_STATUS_NO_AUDIO = 0x2,
    DR_DEVICE_STATUS_LOCKDOWN = 0x4,
};

typedef struct dr_device_config_interface {
    uint32_t flags;
    char name[k_dr_device_config_if_name_size];
    uint32_t index;
} dr_device_config_interface;

typedef struct dr_device_config_address {
    uint32_t ipv4;  // network order
    uint16_t port;  // 0: 4440
} dr_device_config_address;

typedef struct dr_device_config {
    const char *name;
    uint32_t count;
    uint32_t flags;
    dr_device_config_interface interfaces[2];
    dr_device_config_address addresses[2];
} dr_device_config;

typedef struct dr_device_address {
    uint32_t ipv4;  // network order
    uint16_t port;  // host order
} dr_device_address;

typedef struct dr_domain_address {
    uint32_t address;
    uint16_t port;
} dr_domain_address;

typedef struct dr_version {
    uint8_t major;
    uint8_t minor;
    uint16_t patch;
} dr_version;

// ---- Opening ----

aud_error dr_device_open_local_sockaddr(dr_devices *devices, const aud_sockaddr *address, uint16_t version,
                                        dr_device **out);
aud_error dr_device_open_local_unix(dr_devices *devices, const char *path, uint16_t version, dr_device **out);
aud_error dr_device_open_local_udp(dr_devices *devices, uint16_t port, uint16_t version, dr_device **out);
aud_error dr_device_open_local(dr_devices *devices, dr_device **out);
aud_error dr_device_open_with_domain_addr(dr_devices *devices, uint32_t domain_address, dr_device **out);
aud_error dr_device_open_with_config(dr_devices *devices, const dr_device_config *config, dr_device **out);
aud_error dr_device_open_by_name(dr_devices *devices, const char *name, dr_device **out);
aud_error dr_device_open_by_name_on_interface(dr_devices *devices, const char *name, uint32_t index,
                                              dr_device **out);
aud_error dr_device_open_by_name_on_interfaces(dr_devices *devices, const char *name, uint32_t count,
                                               const uint32_t *indexes, dr_device **out);
aud_error dr_device_open_by_name_on_interface_mask(dr_devices *devices, const char *name, uint32_t count,
                                                   const uint32_t *indexes, uint32_t mask, dr_device **out);
aud_error dr_device_open_by_addresses(dr_devices *devices, uint32_t count, const uint32_t *addresses,
                                      const uint16_t *ports, dr_device **out);
aud_error dr_device_open_by_addresses_default_port(dr_devices *devices, uint32_t count,
                                                   const uint32_t *addresses, dr_device **out);

dr_device_config *dr_device_config_new(const char *name);
void dr_device_config_init(dr_device_config *config, const char *name);
void dr_device_config_free(dr_device_config *config);
void dr_device_config_set_interface_index(dr_device_config *config, uint32_t entry, uint32_t index);
void dr_device_config_set_interface_name(dr_device_config *config, uint32_t entry, const char *name);
void dr_device_config_set_address(dr_device_config *config, uint32_t entry, uint32_t ipv4, uint16_t port);

void dr_device_close(dr_device *device);

// ---- Queries and requests ----

aud_error dr_device_query_capabilities(dr_device *device, dr_request_callback callback, dr_request **out);
aud_error dr_device_query_names(dr_device *device, dr_request_callback callback, dr_request **out);
aud_error dr_device_ping(dr_device *device, dr_request_callback callback, dr_request **out);
aud_error dr_device_set_name(dr_device *device, dr_request_callback callback, dr_request **out, const char *name);
aud_error dr_device_rename(dr_device *device, dr_request_callback callback, dr_request **out, const char *name);
aud_error CloseRename(dr_device *device, const char *name);
aud_error dr_device_reset(dr_device *device);
aud_error dr_device_query_component(dr_device *device, dr_request_callback callback, dr_request **out,
                                    int component);
// Generic requests: the opcode with the range {1, 0}, or with no body.
aud_error dr_device_send_ranged(dr_device *device, dr_request_callback callback, dr_request **out,
                                uint16_t opcode);
aud_error dr_device_send_plain(dr_device *device, dr_request_callback callback, dr_request **out, uint16_t opcode);

// ---- Getters ----

int dr_device_get_state(const dr_device *device);
aud_error dr_device_get_error_code(const dr_device *device);
const char *dr_device_get_error_message(const dr_device *device);
void *dr_device_get_context(const dr_device *device);
void dr_device_set_context(dr_device *device, void *context);
dr_devices *dr_device_get_devices(const dr_device *device);
aud_env *dr_device_get_env(const dr_device *device);
const char *dr_device_get_name(const dr_device *device);
const char *dr_device_get_default_name(const dr_device *device);
const char *dr_device_get_advertised_name(const dr_device *device);
const char *dr_device_get_open_name(const dr_device *device);
const char *dr_device_get_display_name(const dr_device *device);
aud_error dr_device_get_arcp_version(const dr_device *device, dr_version *out);
aud_error dr_device_get_software_version(const dr_device *device, dr_version *out);
aud_error dr_device_get_addresses(const dr_device *device, uint32_t *count, dr_device_address *addresses);
aud_error dr_device_get_domain_address(const dr_device *device, dr_domain_address *out);
int dr_device_is_safe_mode(const dr_device *device);

uint32_t dr_device_get_status_flags(const dr_device *device);
uint16_t dr_device_get_num_interfaces(const dr_device *device);
uint16_t dr_device_get_num_txchannels(const dr_device *device);
uint16_t dr_device_get_num_rxchannels(const dr_device *device);
uint16_t dr_device_get_num_display_groups(const dr_device *device);
aud_error dr_device_get_num_txlabels(const dr_device *device, uint16_t *out);
aud_error dr_device_get_max_txflows(const dr_device *device, uint16_t *out);
aud_error dr_device_get_max_rxflows(const dr_device *device, uint16_t *out);
// Every receive channel (kind 1 means all kinds).
aud_error dr_device_get_rxchannels(const dr_device *device, uint16_t *count, dr_rxchannel ***channels);
aud_error dr_device_get_rxchannel_by_number(const dr_device *device, uint16_t number, dr_rxchannel **out);
int dr_device_is_component_stale(const dr_device *device, unsigned int component);
int dr_device_has_new_opcodes(const dr_device *device);
int dr_device_has_tx_signal_levels(const dr_device *device);
uint32_t dr_device_get_capability_flags(const dr_device *device);

void dr_device_set_changed_callback(dr_device *device, dr_device_changed_callback callback);
void dr_device_set_changed_callback2(dr_device *device, dr_device_changed_callback2 callback);

// ---- Stale tracking ----

void dr_device_mark_component_stale(dr_device *device, unsigned int component, int optional);
void dr_device_clear_component_stale(dr_device *device, unsigned int component);
// Marks each component whose bit (1 << component) is set.
void dr_device_mark_stale(dr_device *device, uint32_t components);
void dr_device_mark_all_stale(dr_device *device);

#endif
