// Component registry, component events, ports and the message router of the
// dapi object.

#include <stdlib.h>
#include <string.h>

#include "aurel_domain_handler.h"
#include "dapi.h"
#include "dapi_internal.h"

const aurel_domain_info k_default_domain_info = {
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 5, 3};

// Routes packets between component ports and the transport: outgoing packets go through send, and
// incoming ones reach the port that lookup returns. buffer belongs to the router, and every port
// on it builds its outgoing packets there.
struct dapi_router {
    dapi_router_lookup_fn lookup;
    uint32_t lookup_value;
    void *lookup_context;
    dapi_router_send_fn send;
    void *send_context;
    // Destination id that stands for the router itself; dapi_router_deliver accepts such packets
    // without handing them to any port. dapi_router_new starts it at k_dapi_router_local_id.
    uint16_t local_id;
    size_t buffer_size;
    uint8_t *buffer;
};

// A port is a component's sending and receiving end on one router; id mirrors the component's id
// and becomes the source id of requests sent through it.
struct dapi_component_port {
    dapi_router *router;
    uint16_t id;
    dapi_message_callback callback;
    void *context;
};

struct dapi_component {
    // NULL for components made without a table; those get no id, no port and do not follow the
    // active domain.
    dapi_component_table *table;
    aud_list_node node;
    int domain_mode;
    uint16_t id;
    void *context;
    // NULL unless the table's router callback returned a router when the component was made; freed
    // together with the component.
    dapi_component_port *port;
    uint16_t flags;
    aurel_domain_info domain;
    int ddm_state;
    dapi_component_event_callback event_callback;
    bool events_enabled;
    // True only while the ACTIVE_DOMAIN_CHANGING callback runs, so
    // dapi_component_is_domain_changing answers true from inside it.
    bool domain_changing;
    // Set when the component is deleted during a notification; the record stays listed until the
    // outermost notification sweeps it, and dapi_components_find skips it meanwhile.
    bool delete_pending;
};

namespace {

const char *const k_event_type_names[] = {
    "ACTIVE_DOMAIN_CHANGING", "ACTIVE_DOMAIN_CHANGED", "DDM_CONNECTION_CHANGED", "ACTIVE_DOMAIN_POLICY_CHANGED",
    "ACTIVE_ACCESS_POLICY_CHANGED",
};

// Access policy of a component pinned to the ad hoc domain.
const uint32_t k_pinned_adhoc_access_policy = 3;
// Domain policy stored next to k_pinned_adhoc_access_policy when a component is pinned to the ad
// hoc domain.
const uint32_t k_pinned_adhoc_domain_policy = 5;
// Destination id that dapi_router_deliver refuses as invalid data.
const uint16_t k_destination_id_invalid = 0xFFFF;
// IPv4 destination of requests built by dapi_port_init_request.
const uint32_t k_broadcast_address = 0xFFFFFFFFu;

// Starts from the default and lets the table's callback overwrite it; on failure the copy is
// reset, so a partly written result never reaches the caller.
aurel_domain_info dapi_table_domain_info(const dapi_component_table *table)
{
    aurel_domain_info info = k_default_domain_info;
    if (table && table->callbacks && table->callbacks->domain_info) {
        if (table->callbacks->domain_info(table->context, &info) != AUD_SUCCESS) {
            info = k_default_domain_info;
        }
    }
    return info;
}

// Does nothing while events are disabled (the state after dapi_component_new) or no callback was
// given. The event is zeroed first so any field not set here reads as 0, then filled from the
// component's current domain and DDM state.
void dapi_component_send_event(dapi_component *component, uint32_t type)
{
    if (!component->events_enabled || !component->event_callback) {
        return;
    }
    dapi_component_event event;
    memset(&event, 0, sizeof(event));
    event.type = type;
    memcpy(event.domain_id, component->domain.domain_id, sizeof(event.domain_id));
    event.access_policy = component->domain.access_policy;
    event.domain_policy = component->domain.domain_policy;
    event.ddm_state = (uint32_t)component->ddm_state;
    component->event_callback(component, &event);
}

// A new domain id replaces the whole domain record and sends CHANGING then CHANGED; no policy
// events go out in that case even if the policies differ too. With the same id, each differing
// policy is stored and reported on its own, domain policy first. Example: same id, access policy 3
// to 4, domain policy unchanged: only ACTIVE_ACCESS_POLICY_CHANGED is sent.
void dapi_component_apply_domain(dapi_component *component, const aurel_domain_info *info)
{
    if (memcmp(info->domain_id, component->domain.domain_id, sizeof(info->domain_id)) != 0) {
        // Set before the callback and flipped even when no event goes out.
        component->domain_changing = true;
        if (component->events_enabled && component->event_callback) {
            // The changing event already carries the new domain, so that the
            // owner can prepare for it before the component moves.
            dapi_component_event event;
            memset(&event, 0, sizeof(event));
            event.type = DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_CHANGING;
            memcpy(event.domain_id, info->domain_id, sizeof(event.domain_id));
            event.access_policy = info->access_policy;
            event.domain_policy = info->domain_policy;
            event.ddm_state = (uint32_t)component->ddm_state;
            component->event_callback(component, &event);
        }
        component->domain = *info;
        component->domain_changing = false;
        dapi_component_send_event(component, DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_CHANGED);
        return;
    }
    if (info->domain_policy != component->domain.domain_policy) {
        component->domain.domain_policy = info->domain_policy;
        dapi_component_send_event(component, DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_POLICY_CHANGED);
    }
    if (info->access_policy != component->domain.access_policy) {
        component->domain.access_policy = info->access_policy;
        dapi_component_send_event(component, DAPI_COMPONENT_EVENT_ACTIVE_ACCESS_POLICY_CHANGED);
    }
}

// Unlinks the node from the table list, then frees the port and the record; the router is left
// alone.
void dapi_component_free(dapi_component *component)
{
    aud_list_remove(&component->node);
    free(component->port);
    free(component);
}

// Frees every component marked delete_pending. next is read first because dapi_component_free
// unlinks and frees the current node.
void dapi_components_sweep(dapi_component_table *table)
{
    aud_list_node *node = table->components.head;
    while (node) {
        aud_list_node *next = node->next;
        dapi_component *component = (dapi_component *)node->owner;
        if (component->delete_pending) {
            dapi_component_free(component);
        }
        node = next;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Events and messages

const char *dapi_component_event_type_to_string(uint32_t type)
{
    if (type < sizeof(k_event_type_names) / sizeof(k_event_type_names[0])) {
        return k_event_type_names[type];
    }
    return "???";
}

// Each event getter answers 0 or NULL for a NULL event.
uint32_t dapi_component_event_get_type(const dapi_component_event *event)
{
    return event ? event->type : 0;
}

const uint8_t *dapi_component_event_get_domain_id(const dapi_component_event *event)
{
    return event ? event->domain_id : NULL;
}

uint32_t dapi_component_event_get_access_policy(const dapi_component_event *event)
{
    return event ? event->access_policy : 0;
}

uint32_t dapi_component_event_get_domain_policy(const dapi_component_event *event)
{
    return event ? event->domain_policy : 0;
}

uint32_t dapi_component_event_get_ddm_state(const dapi_component_event *event)
{
    return event ? event->ddm_state : 0;
}

// Each message getter answers NULL for a NULL message.
dapi_component_port *dapi_message_get_port(const dapi_message *message)
{
    return message ? message->port : NULL;
}

const ddp_reader *dapi_message_get_ddp_reader(const dapi_message *message)
{
    return message ? message->reader : NULL;
}

const ddp_address_extensions *dapi_message_get_addresses(const dapi_message *message)
{
    return message ? message->addresses : NULL;
}

const ddp_message *dapi_message_get_ddp_message(const dapi_message *message)
{
    return message ? message->message : NULL;
}

// ---------------------------------------------------------------------------
// Component table

aud_error dapi_components_init(dapi_component_table *table, aud_env *env, void *context,
                               const dapi_component_table_callbacks *callbacks)
{
    if (!table || !env) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Zeroing leaves start_id at 0, so dapi_components_add fails with AUD_ERR_NOMEMORY until
    // dapi_components_set_id_range is called.
    memset(table, 0, sizeof(*table));
    table->env = env;
    aud_list_init(&table->components);
    table->context = context;
    table->callbacks = callbacks;
    // The table becomes the env's context, which is how dapi_components_from_env finds it.
    aud_env_set_context(env, table, NULL);
    return AUD_SUCCESS;
}

aud_error dapi_components_end(dapi_component_table *table)
{
    if (!table || !table->env) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // The count includes components only marked delete_pending.
    if (table->components.count) {
        return AUD_ERR_INVALIDSTATE;
    }
    // The env context is cleared only if it still names this table, so a table set on env later is
    // left in place.
    if (aud_env_get_context(table->env) == table) {
        aud_env_set_context(table->env, NULL, NULL);
    }
    table->env = NULL;
    return AUD_SUCCESS;
}

dapi_component_table *dapi_components_from_env(const aud_env *env)
{
    return env ? (dapi_component_table *)aud_env_get_context(env) : NULL;
}

uint16_t dapi_components_get_id_base(const dapi_component_table *table)
{
    return table ? table->id_base : 0;
}

// Example: base 0x100 with count 4 allows ids 0x101 to 0x103; count 0 lets ids run up to 0x7fff;
// count 1 gives last_id 0x100, below start_id, so no id can be added.
void dapi_components_set_id_range(dapi_component_table *table, uint16_t base, uint16_t count)
{
    if (!table) {
        return;
    }
    uint16_t old_base = table->id_base;
    table->id_base = base;
    table->start_id = (uint16_t)(base + 1);
    table->last_id = count ? (uint16_t)(base + count - 1) : 0x7fff;
    if (base == old_base) {
        return;
    }
    // Unsigned 16-bit wrap makes the shift work downward too: old base 0x100 and new base 0x80
    // give shift 0xFF80, and id 0x101 becomes 0x81. Ports take the new id as well, since
    // dapi_port_send stamps it as the source of their requests.
    uint16_t shift = (uint16_t)(base - old_base);
    for (aud_list_node *node = table->components.head; node; node = node->next) {
        dapi_component *component = (dapi_component *)node->owner;
        component->id = (uint16_t)(component->id + shift);
        if (component->port) {
            component->port->id = component->id;
        }
    }
}

dapi_component *dapi_components_find(const dapi_component_table *table, uint16_t id)
{
    // Id 0 never names a component. Components marked for deletion are not found, so
    // dapi_components_add can hand their ids out again before the sweep.
    if (!table || id == 0) {
        return NULL;
    }
    for (aud_list_node *node = table->components.head; node; node = node->next) {
        dapi_component *component = (dapi_component *)node->owner;
        if (component->id == id && !component->delete_pending) {
            return component;
        }
    }
    return NULL;
}

aud_error dapi_components_add(dapi_component_table *table, dapi_component *component)
{
    if (!table || !component) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Searches from start_id up to last_id, wraps to id_base + 1 and stops once back at start_id.
    // Example with base 0x100 and count 4: it tries 0x101, 0x102 and 0x103, wraps to 0x101 and
    // fails if all three are taken. start_id is not advanced, so the lowest free id in the range
    // is taken.
    uint16_t id = table->start_id;
    // start_id 0 means no range was set; last_id below start_id means the range holds no ids.
    if (id == 0 || table->last_id < table->start_id) {
        return AUD_ERR_NOMEMORY;
    }
    do {
        if (id != table->id_base && !dapi_components_find(table, id)) {
            component->id = id;
            aud_list_push_back(&table->components, &component->node);
            return AUD_SUCCESS;
        }
        id = id >= table->last_id ? (uint16_t)(table->id_base + 1) : (uint16_t)(id + 1);
    } while (id != table->start_id && id != 0);
    return AUD_ERR_NOMEMORY;
}

void dapi_components_notify_domain(dapi_component_table *table)
{
    if (!table) {
        return;
    }
    // Read once and applied to every live component that follows the active domain; pinned
    // components keep their domain.
    aurel_domain_info info = dapi_table_domain_info(table);
    // notifying makes deletions from event callbacks only mark the component. Only the outermost
    // call clears it and sweeps, so a notification nested inside a callback never frees records
    // the outer loop is still walking.
    bool outer = !table->notifying;
    table->notifying = true;
    for (aud_list_node *node = table->components.head; node; node = node->next) {
        dapi_component *component = (dapi_component *)node->owner;
        if (!component->delete_pending && (component->flags & DAPI_COMPONENT_FLAG_FOLLOW_ACTIVE_DOMAIN)) {
            dapi_component_apply_domain(component, &info);
        }
    }
    if (outer) {
        table->notifying = false;
        dapi_components_sweep(table);
    }
}

void dapi_components_notify_ddm_state(dapi_component_table *table)
{
    if (!table) {
        return;
    }
    // Without a ddm_state callback every component is moved to DAPI_DDM_STATE_NOT_CONNECTED; only
    // components whose state differs get DDM_CONNECTION_CHANGED.
    int state = DAPI_DDM_STATE_NOT_CONNECTED;
    if (table->callbacks && table->callbacks->ddm_state) {
        state = table->callbacks->ddm_state(table->context);
    }
    // Same deferral of deletions as in dapi_components_notify_domain.
    bool outer = !table->notifying;
    table->notifying = true;
    for (aud_list_node *node = table->components.head; node; node = node->next) {
        dapi_component *component = (dapi_component *)node->owner;
        if (!component->delete_pending && component->ddm_state != state) {
            component->ddm_state = state;
            dapi_component_send_event(component, DAPI_COMPONENT_EVENT_DDM_CONNECTION_CHANGED);
        }
    }
    if (outer) {
        table->notifying = false;
        dapi_components_sweep(table);
    }
}

// ---------------------------------------------------------------------------
// Components

dapi_component *dapi_component_new(dapi_component_table *table, void *context,
                                   dapi_component_event_callback event_callback,
                                   dapi_message_callback message_callback)
{
    // calloc leaves events disabled, the port NULL, the id 0 and the flags clear.
    dapi_component *component = (dapi_component *)calloc(1, sizeof(*component));
    if (!component) {
        return NULL;
    }
    aud_list_node_init(&component->node, component);
    component->context = context;
    component->event_callback = event_callback;
    if (!table) {
        component->domain_mode = DAPI_DOMAIN_MODE_NONE;
        component->domain = k_default_domain_info;
        return component;
    }
    component->table = table;
    const dapi_component_table_callbacks *callbacks = table->callbacks;
    component->domain_mode =
        callbacks && callbacks->domain_mode ? callbacks->domain_mode(table->context) : DAPI_DOMAIN_MODE_NONE;
    // Components in a table follow the active domain until dapi_component_set_domain pins them.
    component->flags = DAPI_COMPONENT_FLAG_FOLLOW_ACTIVE_DOMAIN;
    component->domain = dapi_table_domain_info(table);
    component->ddm_state = callbacks && callbacks->ddm_state ? callbacks->ddm_state(table->context) : 0;
    // Added before the port is made so that the port can copy the assigned id. On failure the
    // record is not on the list yet, so plain free is enough.
    if (dapi_components_add(table, component) != AUD_SUCCESS) {
        free(component);
        return NULL;
    }
    // A port is made only when the router callback returns a router; message_callback is kept only
    // on the port, so without a router it is dropped.
    dapi_router *router = callbacks && callbacks->router ? callbacks->router(table->context) : NULL;
    if (router) {
        component->port = (dapi_component_port *)calloc(1, sizeof(*component->port));
        if (!component->port) {
            dapi_component_free(component);
            return NULL;
        }
        component->port->router = router;
        component->port->id = component->id;
        component->port->callback = message_callback;
        component->port->context = context;
    }
    return component;
}

// Answers NULL in every case, so callers can write component = dapi_component_delete(component).
// During a notification the record is only marked and the outermost notification frees it;
// otherwise it is freed at once.
dapi_component *dapi_component_delete(dapi_component *component)
{
    if (!component) {
        return NULL;
    }
    if (component->table && component->table->notifying) {
        component->delete_pending = true;
        return NULL;
    }
    dapi_component_free(component);
    return NULL;
}

void dapi_component_set_events_enabled(dapi_component *component, bool enabled)
{
    if (component) {
        component->events_enabled = enabled;
    }
}

// A NULL domain_id makes the component follow again and takes the table's current domain, or the
// default without a table. A non-NULL id pins the component with fixed policies, and only the ad
// hoc id is accepted. Either way the change is reported through dapi_component_apply_domain.
aud_error dapi_component_set_domain(dapi_component *component, const uint8_t *domain_id)
{
    if (!component) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aurel_domain_info info;
    if (!domain_id) {
        component->flags |= DAPI_COMPONENT_FLAG_FOLLOW_ACTIVE_DOMAIN;
        info = component->table ? dapi_table_domain_info(component->table) : k_default_domain_info;
    } else {
        // Only the ad hoc domain can be pinned. A refused id leaves the
        // component following the active domain as before: it would
        // otherwise stay in a domain it never reached and miss every later
        // change.
        if (memcmp(domain_id, k_aurel_domain_handler_adhoc_domain_id,
                   sizeof(k_aurel_domain_handler_adhoc_domain_id)) != 0) {
            return AUD_ERR_NOTSUPPORTED;
        }
        component->flags &= (uint16_t)~DAPI_COMPONENT_FLAG_FOLLOW_ACTIVE_DOMAIN;
        memcpy(info.domain_id, k_aurel_domain_handler_adhoc_domain_id, sizeof(info.domain_id));
        info.access_policy = k_pinned_adhoc_access_policy;
        info.domain_policy = k_pinned_adhoc_domain_policy;
    }
    dapi_component_apply_domain(component, &info);
    return AUD_SUCCESS;
}

int dapi_component_get_domain_mode(const dapi_component *component)
{
    return component ? component->domain_mode : DAPI_DOMAIN_MODE_NONE;
}

uint16_t dapi_component_get_id(const dapi_component *component)
{
    return component ? component->id : 0;
}

void *dapi_component_get_context(const dapi_component *component)
{
    return component ? component->context : NULL;
}

const uint8_t *dapi_component_get_domain_id(const dapi_component *component)
{
    return component ? component->domain.domain_id : NULL;
}

uint32_t dapi_component_get_access_policy(const dapi_component *component)
{
    return component ? component->domain.access_policy : 0;
}

uint32_t dapi_component_get_domain_policy(const dapi_component *component)
{
    return component ? component->domain.domain_policy : 0;
}

int dapi_component_get_ddm_state(const dapi_component *component)
{
    return component ? component->ddm_state : 0;
}

dapi_component_port *dapi_component_get_port(const dapi_component *component)
{
    return component ? component->port : NULL;
}

bool dapi_component_is_domain_changing(const dapi_component *component)
{
    return component && component->domain_changing;
}

bool dapi_component_follows_active_domain(const dapi_component *component)
{
    return component && (component->flags & DAPI_COMPONENT_FLAG_FOLLOW_ACTIVE_DOMAIN);
}

// AUD_ERR_NOTCONN when the component has no table or the table no local_address callback; index
// goes to the callback unchanged.
aud_error dapi_component_get_local_address(const dapi_component *component, unsigned index, aud_sockaddr *out)
{
    if (!component || !component->table || !component->table->callbacks ||
        !component->table->callbacks->local_address) {
        return AUD_ERR_NOTCONN;
    }
    return component->table->callbacks->local_address(component->table->context, index, out);
}

// ---------------------------------------------------------------------------
// Ports

aud_error dapi_port_init_request_to(dapi_component_port *port, ddp_packet *packet, uint32_t ipv4_address,
                                    uint16_t id)
{
    // The packet is built in the router's only buffer after zeroing it, so a packet from one port
    // must be sent before any port on the same router starts another, or it is overwritten.
    if (!port || !packet || !port->router || !port->router->buffer) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    dapi_router *router = port->router;
    memset(router->buffer, 0, router->buffer_size);
    aud_error result = ddp_packet_init_with_addresses(packet, router->buffer, router->buffer_size, 0);
    if (result == AUD_SUCCESS) {
        result = ddp_packet_add_addresses(packet, ipv4_address, id, 0, 0);
    }
    return result;
}

aud_error dapi_port_init_request(dapi_component_port *port, ddp_packet *packet)
{
    // Broadcast IPv4 address with destination id 0.
    return dapi_port_init_request_to(port, packet, k_broadcast_address, 0);
}

aud_error dapi_message_init_response(const dapi_message *message, ddp_packet *packet)
{
    // The answer is built in the router buffer from the received message's addresses, so it goes
    // back to the sender; requests and responses share that buffer.
    if (!message || !packet || !message->port || !message->port->router) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    dapi_router *router = message->port->router;
    memset(router->buffer, 0, router->buffer_size);
    return ddp_packet_init_response_to(packet, router->buffer, router->buffer_size, 0, message->addresses);
}

// dapi_router_send writes the port's id into a request's source id.
aud_error dapi_port_send(dapi_component_port *port, ddp_packet *packet)
{
    if (!port) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return dapi_router_send(port->router, packet, port->id);
}

uint16_t dapi_port_get_id(const dapi_component_port *port)
{
    return port ? port->id : 0;
}

// ---------------------------------------------------------------------------
// Router

dapi_router *dapi_router_new(uint8_t *buffer, size_t size)
{
    // The router does not own buffer: dapi_router_free releases only the router record. lookup and
    // send start unset, so dapi_router_send answers AUD_ERR_NOTINITIALISED and deliver finds no
    // port until the setters are called.
    dapi_router *router = (dapi_router *)calloc(1, sizeof(*router));
    if (!router) {
        return NULL;
    }
    router->buffer = buffer;
    router->buffer_size = size;
    router->local_id = k_dapi_router_local_id;
    return router;
}

void dapi_router_free(dapi_router *router)
{
    free(router);
}

void dapi_router_set_lookup(dapi_router *router, dapi_router_lookup_fn lookup, uint32_t value, void *context)
{
    if (router) {
        router->lookup = lookup;
        router->lookup_value = value;
        router->lookup_context = context;
    }
}

void dapi_router_set_send(dapi_router *router, dapi_router_send_fn send, void *context)
{
    if (router) {
        router->send = send;
        router->send_context = context;
    }
}

void dapi_router_set_local_id(dapi_router *router, uint16_t id)
{
    if (router) {
        router->local_id = id;
    }
}

uint16_t dapi_router_get_local_id(const dapi_router *router)
{
    return router ? router->local_id : 0;
}

// Reads the packet's address extensions back before sending. A request with source id 0 gets
// component_id written in; a request already naming another source is refused with
// AUD_ERR_INVALIDDATA. Other kinds, such as responses, go out unchanged once they carry a source
// extension.
aud_error dapi_router_send(dapi_router *router, ddp_packet *packet, uint16_t component_id)
{
    if (!router || !packet) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (!router->send) {
        return AUD_ERR_NOTINITIALISED;
    }
    ddp_reader reader;
    aud_error result = ddp_reader_init_from_packet(&reader, packet);
    if (result != AUD_SUCCESS) {
        return result;
    }
    ddp_address_extensions addresses;
    result = ddp_read_address_extensions(&reader, &addresses);
    if (result != AUD_SUCCESS) {
        return result;
    }
    if (!addresses.source_ext) {
        return AUD_ERR_INVALIDDATA;
    }
    if (addresses.kind == DDP_PACKET_KIND_REQUEST) {
        if (addresses.source_id == 0) {
            // The reader's record points into our own buffer.
            result = ddp_address_extensions_set_source_id(&addresses, component_id);
            if (result != AUD_SUCCESS) {
                return result;
            }
        } else if (addresses.source_id != component_id) {
            return AUD_ERR_INVALIDDATA;
        }
    }
    return router->send(router->send_context, packet->buffer, packet->length);
}

// Hands each message of the packet, in order, to the destination port's callback. Answers
// AUD_SUCCESS without delivering when the packet is for local_id, AUD_ERR_NOTFOUND when no port
// has the id, and AUD_ERR_DONE when the port has no callback.
aud_error dapi_router_deliver(dapi_router *router, const ddp_reader *reader)
{
    if (!router || !reader) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    ddp_address_extensions addresses;
    aud_error result = ddp_read_address_extensions(reader, &addresses);
    if (result != AUD_SUCCESS) {
        return result;
    }
    // The proxy addresses a component by its id alone: the address field of
    // the destination may be 0 and is not a reason to drop the packet.
    if (addresses.destination_id == k_destination_id_invalid || !addresses.source_ext) {
        return AUD_ERR_INVALIDDATA;
    }
    // Id 0 never names a component, as dapi_components_find also holds.
    if (addresses.destination_id == 0) {
        return AUD_ERR_INVALIDDATA;
    }
    if (addresses.destination_id == router->local_id) {
        return AUD_SUCCESS;
    }
    // Callbacks see the resolved destination through the addresses in each dapi_message.
    addresses.resolved_destination_id = addresses.destination_id;
    dapi_component_port *port =
        router->lookup ? router->lookup(router->lookup_context, addresses.destination_id) : NULL;
    if (!port) {
        return AUD_ERR_NOTFOUND;
    }
    if (!port->callback) {
        return AUD_ERR_DONE;
    }
    // Copied before the loop because the callback may free the port.
    dapi_message_callback callback = port->callback;
    void *context = port->context;
    // Starting from offset 0, each call moves offset on to the next message; AUD_ERR_NOTFOUND
    // means no messages are left and ends delivery normally.
    uint16_t offset = 0;
    for (;;) {
        result = ddp_reader_next_message_offset(reader, &offset, offset);
        if (result == AUD_ERR_NOTFOUND) {
            return AUD_SUCCESS;
        }
        if (result != AUD_SUCCESS) {
            return result;
        }
        ddp_message message;
        result = ddp_reader_open_message(reader, &message, offset);
        if (result != AUD_SUCCESS) {
            return result;
        }
        // The message and the addresses live in this stack frame, so a callback must not keep the
        // dapi_message after it returns.
        dapi_message delivered = {port, reader, &addresses, &message};
        callback(&delivered, context);
        // The callback may have deleted its component, and with it the port
        // and perhaps the owner: the rest of the packet has nobody to go to.
        if (router->lookup(router->lookup_context, addresses.destination_id) != port) {
            return AUD_SUCCESS;
        }
    }
}
