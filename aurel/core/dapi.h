// The dapi object: the one instance of the Aurel API a program creates.
//
// It owns a private environment (log and event loop), the runtime through
// which the program's own select() loop drives that loop, the domain handler
// with its link to the domain-manager proxy, a registry of components and a
// message router. Each client library (routing devices, browse object,
// conmon client) takes a dapi_component on it: the component receives the
// active domain and DDM connection changes as component events and owns a
// port through which it sends and receives DDP messages addressed by its
// 16-bit component id.
//
// Ownership: the application creates the dapi with dapi_new or
// dapi_new_config and frees it with dapi_delete, after the client libraries
// have deleted their components. Every packet a component builds through its
// port is built in the dapi's one 1500-byte router buffer, so a packet must
// be sent before the next one is started through any port.
//
// Single-threaded: everything runs on the thread of the program's loop.

#ifndef DAPI_H
#define DAPI_H

#include <stdbool.h>
#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "aud_list.h"
#include "aud_runtime.h"
#include "aud_socket.h"
#include "ddp.h"

typedef struct dapi dapi;
typedef struct dapi_config dapi_config;
typedef struct dapi_component_table dapi_component_table;
typedef struct dapi_component dapi_component;
typedef struct dapi_router dapi_router;
typedef struct dapi_component_port dapi_component_port;
typedef struct aurel_domain_handler aurel_domain_handler;
typedef struct aurel_domain_handler_config aurel_domain_handler_config;

enum {
    k_dapi_router_buffer_size = 1500,
    // Ids a dapi hands to its components: base + 1 .. base + count - 1.
    k_dapi_component_id_count = 8,
    // Destination id of packets for the router itself; accepted and dropped.
    k_dapi_router_local_id = 1,
};

// Domain modes: this dapi always reports 1; a component made without a
// table (or a dapi without a domain handler) reports 3.
enum {
    DAPI_DOMAIN_MODE_MANAGED = 1,
    DAPI_DOMAIN_MODE_NONE = 3,
};

// DDM state of a component.
enum {
    DAPI_DDM_STATE_NOT_CONNECTED = 1,
    DAPI_DDM_STATE_CONNECTED = 2,
};

// Bit of dapi_component flags.
enum {
    DAPI_COMPONENT_FLAG_FOLLOW_ACTIVE_DOMAIN = 0x1,
};

typedef struct aurel_domain_info {
    uint8_t domain_id[16];
    uint32_t access_policy;  // a permission mask
    uint32_t domain_policy;
} aurel_domain_info;

// {16 bytes 0xFF, access policy 5, domain policy 3}: where no domain handler
// or callback exists.
extern const aurel_domain_info k_default_domain_info;

// ---- Component events ----

enum dapi_component_event_type {
    DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_CHANGING = 0,
    DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_CHANGED = 1,
    DAPI_COMPONENT_EVENT_DDM_CONNECTION_CHANGED = 2,
    DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_POLICY_CHANGED = 3,
    DAPI_COMPONENT_EVENT_ACTIVE_ACCESS_POLICY_CHANGED = 4,
};

typedef struct dapi_component_event {
    uint32_t type;
    uint8_t domain_id[16];
    uint32_t access_policy;
    uint32_t domain_policy;
    uint32_t ddm_state;
} dapi_component_event;

// "ACTIVE_DOMAIN_CHANGING", ..., "???" for other values.
const char *dapi_component_event_type_to_string(uint32_t type);
uint32_t dapi_component_event_get_type(const dapi_component_event *event);
const uint8_t *dapi_component_event_get_domain_id(const dapi_component_event *event);
uint32_t dapi_component_event_get_access_policy(const dapi_component_event *event);
uint32_t dapi_component_event_get_domain_policy(const dapi_component_event *event);
uint32_t dapi_component_event_get_ddm_state(const dapi_component_event *event);

// ---- Messages delivered to a port (valid only during the callback) ----

typedef struct dapi_message {
    dapi_component_port *port;
    const ddp_reader *reader;
    const ddp_address_extensions *addresses;
    const ddp_message *message;
} dapi_message;

dapi_component_port *dapi_message_get_port(const dapi_message *message);
const ddp_reader *dapi_message_get_ddp_reader(const dapi_message *message);
const ddp_address_extensions *dapi_message_get_addresses(const dapi_message *message);
const ddp_message *dapi_message_get_ddp_message(const dapi_message *message);

typedef void (*dapi_component_event_callback)(dapi_component *component, const dapi_component_event *event);
// Once per message of a delivered packet, in packet order.
typedef void (*dapi_message_callback)(const dapi_message *message, void *context);

// ---- Configuration ----

// NULL when memory fails. The inner domain handler configuration holds the
// proxy path (empty: search the platform's usual paths).
dapi_config *dapi_config_new(void);
void dapi_config_free(dapi_config *config);
aurel_domain_handler_config *dapi_config_get_domain_handler_config(dapi_config *config);

// ---- The dapi object ----

// Blocks for up to 30 s while the domain handler reaches the proxy
// (AUD_ERR_TIMEDOUT when it does not). On failure nothing is left allocated
// and *out stays NULL.
aud_error dapi_new_config(const dapi_config *config, dapi **out);
aud_error dapi_new(dapi **out);
// The same object on a caller's environment, which dapi_delete leaves alone.
// Component ids are assigned only once the domain handler reports its DDM
// state.
aud_error dapi_new_on_env(aud_env *env, dapi **out);
// Clients must delete their components first. NULL is accepted.
void dapi_delete(dapi *d);

aud_env *dapi_get_env(const dapi *d);
aud_runtime *dapi_get_runtime(const dapi *d);
aurel_domain_handler *dapi_get_domain_handler(const dapi *d);
dapi_component_table *dapi_get_component_table(dapi *d);
dapi_router *dapi_get_router(dapi *d);
int dapi_get_domain_mode(const dapi *d);

// Points the DNS-SD client library at another daemon socket; the text is
// copied. AUD_ERR_INVALIDPARAMETER for NULL or empty, AUD_ERR_TRUNCATED
// when it is longer than the library's socket path room.
aud_error dapi_set_dnssd_server_path(dapi *d, const char *path);

const char *dapi_get_build_arch(void);
const char *dapi_get_build_platform(void);
const char *dapi_get_version_string(void);
const char *dapi_get_build_date(void);

// The port of the component with that id, or NULL.
dapi_component_port *dapi_get_component_by_id(void *d, uint16_t id);
// Sends a built packet through the domain handler (AUD_ERR_NOTSUPPORTED
// without one, AUD_ERR_INVALIDSTATE unless the handler is READY_DDM).
aud_error dapi_on_send_packet(void *d, const uint8_t *bytes, size_t length);

// Callbacks the dapi gives its domain handler.
aud_error dapi_cb_deliver_packet(void *d, const uint8_t *bytes, size_t length);
void dapi_cb_domain_changed(void *d);
void dapi_cb_ddm_state_changed(void *d);
// Callbacks the dapi gives its component table.
aud_error dapi_cb_get_domain_info(void *d, aurel_domain_info *out);
aud_error dapi_cb_get_local_address(void *d, unsigned index, aud_sockaddr *out);
int dapi_cb_get_ddm_state(void *d);

// Re-reads the id base from the domain handler; moves every component by
// the change of base.
void dapi_update_component_ids(dapi *d);

// ---- Component table ----

dapi_component_table *dapi_components_from_env(const aud_env *env);
// Sends every following component the table's domain info, with events.
void dapi_components_notify_domain(dapi_component_table *table);
// Sends every component a changed DDM state.
void dapi_components_notify_ddm_state(dapi_component_table *table);
uint16_t dapi_components_get_id_base(const dapi_component_table *table);

// ---- Components ----

// Without a table: domain mode 3, the default domain info, no id, no port.
// NULL when memory fails or no id is free (a dapi has 7).
dapi_component *dapi_component_new(dapi_component_table *table, void *context,
                                   dapi_component_event_callback event_callback,
                                   dapi_message_callback message_callback);
// Deferred to the end of a notification pass that is running. Answers NULL.
dapi_component *dapi_component_delete(dapi_component *component);
void dapi_component_set_events_enabled(dapi_component *component, bool enabled);
// NULL: follow the active domain again. The ad hoc id pins the component to
// the ad hoc domain (access policy 3); any other id answers
// AUD_ERR_NOTSUPPORTED and leaves the component as it was.
aud_error dapi_component_set_domain(dapi_component *component, const uint8_t *domain_id);

int dapi_component_get_domain_mode(const dapi_component *component);
uint16_t dapi_component_get_id(const dapi_component *component);
void *dapi_component_get_context(const dapi_component *component);
const uint8_t *dapi_component_get_domain_id(const dapi_component *component);
uint32_t dapi_component_get_access_policy(const dapi_component *component);
uint32_t dapi_component_get_domain_policy(const dapi_component *component);
int dapi_component_get_ddm_state(const dapi_component *component);
dapi_component_port *dapi_component_get_port(const dapi_component *component);
bool dapi_component_is_domain_changing(const dapi_component *component);
bool dapi_component_follows_active_domain(const dapi_component *component);
aud_error dapi_component_get_local_address(const dapi_component *component, unsigned index, aud_sockaddr *out);

// ---- Ports and the router ----

// Starts a request in the router buffer to {address (host order), id} from
// {0, 0}; the router fills in the sender's component id.
aud_error dapi_port_init_request_to(dapi_component_port *port, ddp_packet *packet, uint32_t ipv4_address,
                                    uint16_t id);
// To 255.255.255.255, id 0: the DDM.
aud_error dapi_port_init_request(dapi_component_port *port, ddp_packet *packet);
// Starts the answer to a delivered message, addressed back to its sender.
aud_error dapi_message_init_response(const dapi_message *message, ddp_packet *packet);
aud_error dapi_port_send(dapi_component_port *port, ddp_packet *packet);
uint16_t dapi_port_get_id(const dapi_component_port *port);

aud_error dapi_router_send(dapi_router *router, ddp_packet *packet, uint16_t component_id);
aud_error dapi_router_deliver(dapi_router *router, const ddp_reader *reader);
uint16_t dapi_router_get_local_id(const dapi_router *router);

#endif
