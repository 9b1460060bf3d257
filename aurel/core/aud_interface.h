// Network interfaces of the host: the list of usable interfaces with their
// addresses and link speed, lookups over it, the host name, and a monitor
// that reports which interfaces the kernel changed.
//
// The list is read afresh by every call; nothing is cached.

#ifndef AUD_INTERFACE_H
#define AUD_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "aud_platform.h"
#include "aud_socket.h"

struct aud_env;
struct aud_event_loop;

#define AUD_INTERFACE_NAME_SIZE 64
#define AUD_MAC_SIZE 6

enum aud_interface_kind {
    AUD_INTERFACE_KIND_ETHERNET = 1,
    AUD_INTERFACE_KIND_LOOPBACK = 2,
    AUD_INTERFACE_KIND_WIRELESS = 3
};

typedef struct aud_interface {
    char name[AUD_INTERFACE_NAME_SIZE];
    uint32_t index;
    uint32_t kind;
    uint8_t mac[AUD_MAC_SIZE];
    // Length 16 when the interface has an IPv4 address, else length 0.
    aud_sockaddr address;
    aud_sockaddr netmask;
    // Mbit/s.
    uint32_t link_speed;
    // IFF_UP and IFF_RUNNING both set.
    uint32_t up;
    uint32_t loopback;
    uint32_t multicast;
} aud_interface;

// ---- The interface list ----

// Reads the host's Ethernet, loopback and wireless interfaces into a new
// array that the caller frees with aud_interfaces_free. The environment is
// not used. A count of 0 leaves *interfaces null. On an error an array
// already filled in part may still be handed back in *interfaces.
aud_error aud_interfaces_get(struct aud_env *env, aud_interface **interfaces, unsigned int *count);
aud_error aud_interfaces_list(aud_interface **interfaces, unsigned int *count);
void aud_interfaces_free(aud_interface *interfaces);

// ---- Lookups (each reads a fresh list; out is changed only on success) ----

// AUD_ERR_NOTFOUND when no interface matches (also for an empty list).
aud_error aud_interface_get_by_name(aud_interface *out, const char *name);
aud_error aud_interface_get_by_index(aud_interface *out, uint32_t index);
aud_error aud_interface_get_loopback(aud_interface *out);
aud_error aud_interface_get_by_mac(aud_interface *out, const uint8_t *mac);
// By name when only the name is given, by index when only a non-zero index
// is given; AUD_ERR_INVALIDPARAMETER when both or neither are.
aud_error aud_interface_get_by_name_or_index(aud_interface *out, const char *name, uint32_t index);

// Modes of aud_interface_id: what to resolve on entry, the result on return.
#define AUD_INTERFACE_ID_BY_NAME 1u
#define AUD_INTERFACE_ID_BY_INDEX 2u
#define AUD_INTERFACE_ID_RESOLVED 3u

typedef struct aud_interface_id {
    // In: 1 find the index of the name, 2 the name of the index (2 wins).
    // Out: 3 resolved, 0 not.
    uint32_t mode;
    char name[AUD_INTERFACE_NAME_SIZE];
    uint32_t index;
} aud_interface_id;

// The first interface matching the name (mode bit 1) and the index (bit 2).
aud_error aud_interface_find(aud_interface *out, const aud_interface_id *query);
// Resolves each entry in place; context is not read.
// AUD_ERR_NOTFOUND when the host has no interface at all.
aud_error aud_interface_ids_resolve(void *context, aud_interface_id *entries, unsigned int count);

int aud_interface_equals(const aud_interface *a, const aud_interface *b);
int aud_mac_is_zero(const uint8_t *mac);

// ---- Names ----

// aud_get_host_name and aud_get_default_device_name need no interface: the
// platform layer below the core holds them, so that the name utilities can
// use them without the core (aud_platform.h, included above).

// ---- Monitor ----

typedef struct aud_interface_monitor aud_interface_monitor;

enum aud_interface_monitor_cause {
    // Interfaces changed: the mask has bit n set for interface index n
    // (indexes 0 to 31 only; the mask may be 0).
    AUD_INTERFACE_MONITOR_CHANGED = 0,
    // The event loop closes the registration; the monitor is freed after
    // the callback returns.
    AUD_INTERFACE_MONITOR_CLOSING = 1
};

typedef void (*aud_interface_monitor_fn)(int cause, aud_interface_monitor *monitor, uint32_t changed);

// A netlink route monitor of links and IPv4 addresses on the event loop.
aud_error aud_interface_monitor_new(struct aud_event_loop *loop, aud_interface_monitor_fn callback, void *context,
                                    aud_interface_monitor **monitor);
// The same, AUD_ERR_INVALIDPARAMETER when an argument is missing.
aud_error aud_interface_monitor_create(struct aud_event_loop *loop, aud_interface_monitor_fn callback, void *context,
                                       aud_interface_monitor **monitor);
// On the environment's event loop.
aud_error aud_interface_monitor_create_env(struct aud_env *env, aud_interface_monitor_fn callback, void *context,
                                           aud_interface_monitor **monitor);
// Unregisters and closes the socket and frees the monitor (null accepted).
aud_error aud_interface_monitor_delete(aud_interface_monitor *monitor);
void *aud_interface_monitor_get_context(const aud_interface_monitor *monitor);
// The netlink descriptor, -1 for a null monitor.
int aud_interface_monitor_get_fd(const aud_interface_monitor *monitor);

#endif
