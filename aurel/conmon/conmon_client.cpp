// The conmon client: creation and deletion, the link hooks, the domain mode
// and ready flags, and the request slots.

#include "conmon_client_internal.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "conmon_client_ddm.h"

namespace {

// The channel types that get a UDP channel of the client's own: metering,
// serial and vendor broadcast.
const uint32_t k_udp_channel_mask = 0xA2u;
// Each bit is indexed by channel type, so ANDing the configured channel mask with one of these
// bits tells whether that channel type was asked for.
const uint32_t k_metering_bit = 1u << CONMON_CHANNEL_TYPE_METERING;
const uint32_t k_serial_bit = 1u << CONMON_CHANNEL_TYPE_SERIAL;
const uint32_t k_vendor_broadcast_bit = 1u << CONMON_CHANNEL_TYPE_VENDOR_BROADCAST;
// A request the server never answers frees its slot after this long.
const int32_t k_request_timeout_secs = 10;
// How often the event loop looks for requests past their deadline.
const int32_t k_request_check_usecs = 250000;

// Logging goes through the client's environment. A client without an environment logs to a NULL
// log.
aud_log *cc_log(const conmon_client *client)
{
    return client->env ? client->env->log : NULL;
}

// Finds the slot that holds a request by comparing addresses. It returns NULL for a request that
// does not lie inside this client's slot array, and before the slots exist.
conmon_client_slot *cc_slot_of(conmon_client *client, conmon_request *request)
{
    if (!client->slots || !request)
        return NULL;
    for (uint32_t n = 0; n < client->slot_count; n++) {
        if (&client->slots[n].request == request)
            return &client->slots[n];
    }
    return NULL;
}

// The DDM relays control and monitoring messages inside its own packets,
// which leaves less room for the body than a datagram of the server.
void cc_update_domain_mode(conmon_client *client, uint32_t *flags)
{
    // Ad hoc and "none" identities keep the full body size. Only a managed domain lowers it. The
    // change flag is raised only when the stored size actually moves, so repeated calls with an
    // unchanged domain report nothing.
    uint32_t max_body = CONMON_CLIENT_MAX_BODY_SIZE;
    if (conmon_client_identity_is_none(client)) {
        client->domain_mode = CONMON_CLIENT_DOMAIN_MODE_NONE;
    } else if (conmon_client_identity_is_adhoc(client)) {
        client->domain_mode = CONMON_CLIENT_DOMAIN_MODE_ADHOC;
    } else {
        client->domain_mode = CONMON_CLIENT_DOMAIN_MODE_MANAGED;
        max_body = CONMON_CLIENT_MAX_BODY_SIZE_MANAGED;
    }
    if (client->max_body_size != max_body) {
        client->max_body_size = max_body;
        *flags |= CONMON_CLIENT_CHANGE_MAX_BODY_SIZE;
    }
}

void cc_update_ready(conmon_client *client, uint32_t *flags)
{
    // Local readiness needs both a connected local link and a domain identity other than the
    // "none" one.
    uint32_t local = conmon_client_local_get_state(client->local) == CONMON_CLIENT_LOCAL_CONNECTED &&
                             !conmon_client_identity_is_none(client)
                         ? 1u
                         : 0u;
    // Remote readiness has three cases. During a domain change it is always 0. In the ad hoc
    // domain it follows local readiness. In a managed domain it follows the DDM connection state.
    // With no domain it stays 0.
    uint32_t remote = 0;
    // Between the two halves of a domain change nothing remote is reliable.
    if (client->component && dapi_component_is_domain_changing(client->component))
        remote = 0;
    else if (conmon_client_identity_is_adhoc(client))
        remote = local;
    else if (conmon_client_identity_is_managed(client))
        remote = dapi_component_get_ddm_state(client->component) == DAPI_DDM_STATE_CONNECTED ? 1u : 0u;
    // Each ready flag raises its change bit only on a transition, so callers can OR these bits
    // into one notification.
    if (local != client->local_ready) {
        client->local_ready = local;
        *flags |= CONMON_CLIENT_CHANGE_LOCAL_READY;
    }
    if (remote != client->remote_ready) {
        client->remote_ready = remote;
        *flags |= CONMON_CLIENT_CHANGE_REMOTE_READY;
    }
}

void cc_run_changed(conmon_client *client, uint32_t flags)
{
    // An empty flag word never reaches the application, so callers may run this unconditionally
    // after updates that changed nothing.
    if (!flags || !client->changed_callback)
        return;
    conmon_client_changes changes = {client, flags};
    client->changed_callback(&changes);
}

// The request slots are allocated once, on first need, with the slot count in force at that
// moment. Later calls keep the existing array. After that, conmon_client_set_request_slots can no
// longer change the count.
aud_error cc_pre_connect(conmon_client *client)
{
    if (client->slots)
        return AUD_SUCCESS;
    // calloc leaves every slot not in use and not held.
    client->slots = (conmon_client_slot *)calloc(client->slot_count, sizeof(conmon_client_slot));
    return client->slots ? AUD_SUCCESS : AUD_ERR_NOMEMORY;
}

void cc_set_connect_data(conmon_client *client, const conmon_connect_data *data)
{
    // The channels are given the connection's instance id first, so their duplicate filtering and
    // sender checks use the new identity before any socket work starts.
    client->connect = *data;
    conmon_channels_set_instance_id(client->channels, &client->connect.instance_id);
    char message[AUD_ERROR_MESSAGE_SIZE];
    // If the interfaces cannot be resolved, the channel sockets are neither initialised nor
    // refreshed for this connection.
    aud_error result = conmon_client_init_interfaces(client);
    if (result != AUD_SUCCESS) {
        aud_log_printf(cc_log(client), AUD_LOG_WARNING, "%s: Error initialising interfaces: %s\n",
                       client->config.name, aud_error_message(result, message));
        return;
    }
    // A failure to open the transmit multicast sockets is only logged; the refresh below still
    // runs.
    result = conmon_channels_initialise(client->channels);
    if (result != AUD_SUCCESS)
        aud_log_printf(cc_log(client), AUD_LOG_WARNING, "%s: Error initialising channel sockets: %s\n",
                       client->config.name, aud_error_message(result, message));
    conmon_channels_refresh(client->channels);
}

// What the connection told is forgotten when the link goes down; requests
// of the link are released without their callbacks.
void cc_reset_connection(conmon_client *client)
{
    // In a managed domain the remote side is arranged through the DDM, not
    // the server, and survives the local link.
    if (conmon_client_identity_is_adhoc(client))
        conmon_client_forget_remote(client);
    // The transmit multicast sockets are tied to the networks of the old connection, and those
    // networks are cleared below.
    conmon_channels_close_tx_multicast_sockets(client->channels);
    // Only requests of the local link are released here; DDM requests keep their slots. Releasing
    // clears the callback, so nobody is told these requests ended.
    if (client->slots) {
        for (uint32_t n = 0; n < client->slot_count; n++) {
            conmon_request *request = &client->slots[n].request;
            if (request->in_use && request->kind == CONMON_REQUEST_KIND_LOCAL)
                conmon_client_release_request(client, request);
        }
    }
    // Only the direction-0 callbacks are cleared: those for messages whose sender instance id
    // matches the client's own, as chosen in cc_on_channel_message. The other direction is cleared
    // by conmon_client_forget_remote.
    for (uint32_t t = 0; t < CONMON_CHANNEL_TYPE_COUNT; t++)
        client->message_callbacks[t][0] = NULL;
    memset(client->connect.device_name, 0, sizeof(client->connect.device_name));
    memset(&client->connect.networks, 0, sizeof(client->connect.networks));
    memset(&client->connect.instance_id, 0, sizeof(client->connect.instance_id));
    // The channels are handed the cleared instance id, so they stop matching messages against the
    // identity of the old connection.
    conmon_channels_set_instance_id(client->channels, &client->connect.instance_id);
}

void cc_link_changed(conmon_client *client, int run_state_callback)
{
    // The connection-state callback runs only when the local part asks for it, and it is always
    // passed 0 here. The changed callback below runs on every link change.
    if (run_state_callback && client->connection_state_callback)
        client->connection_state_callback(client, 0);
    // The local-connection bit is always set, so the changed callback fires on every link change
    // even when neither ready flag moved.
    uint32_t flags = CONMON_CLIENT_CHANGE_LOCAL_CONNECTION;
    cc_update_ready(client, &flags);
    cc_run_changed(client, flags);
}

void cc_sockets_changed(conmon_client *client)
{
    if (client->sockets_changed_callback)
        client->sockets_changed_callback(client);
}

// Dispatches a datagram from one of the client's own UDP channels to the application's callback
// for that channel type and direction.
void cc_on_channel_message(conmon_channel *channel, const conmon_message_head *head, void *user)
{
    conmon_client *client = (conmon_client *)user;
    uint16_t type = conmon_channel_get_type(channel);
    // Types outside the callback table are dropped rather than indexing past message_callbacks.
    if (type >= CONMON_CHANNEL_TYPE_COUNT)
        return;
    conmon_instance_id sender;
    conmon_message_head_get_instance_id(head, &sender);
    // Direction 0 means the head carries the client's own instance id. Any other sender gives
    // direction 1.
    int direction = conmon_instance_id_equals(&sender, &client->connect.instance_id) ? 0 : 1;
    conmon_client_message_callback callback = client->message_callbacks[type][direction];
    if (callback)
        callback(client, type, direction, head, (const uint8_t *)head + CONMON_MESSAGE_HEAD_SIZE);
}

// Only a normal firing (cause 0) expires requests. Any other cause is ignored.
void cc_request_timer_fired(int cause, aud_timer *timer)
{
    if (cause == 0)
        conmon_client_expire_requests((conmon_client *)aud_timer_get_context(timer));
}

// Returns the result it was given unchanged, so callers can test it in the same expression. Batch
// size and callback are set only when initialisation succeeded and the channel exists.
aud_error cc_setup_channel(conmon_client *client, uint16_t type, aud_error result)
{
    conmon_channel *channel = conmon_channels_get_channel(client->channels, type);
    if (result == AUD_SUCCESS && channel) {
        uint32_t batch = client->config.batch_sizes[type];
        // A configured batch size of 0 means the channel default.
        conmon_channel_set_batch_size(channel, batch ? batch : CONMON_CHANNEL_DEFAULT_BATCH);
        conmon_channel_set_callback(channel, cc_on_channel_message, client);
    }
    return result;
}

// Serial and vendor broadcast datagrams travel on the local network only in
// the ad hoc domain; a managed domain carries them through the DDM.
void cc_enable_broadcast_channels(conmon_client *client)
{
    // Channels are switched on in the ad hoc domain and off otherwise. Only types present in the
    // configured mask are touched.
    int adhoc = conmon_client_identity_is_adhoc(client);
    uint32_t mask = client->config.channel_mask & k_udp_channel_mask;
    if (mask & k_serial_bit)
        conmon_channels_set_channel_enabled(client->channels, CONMON_CHANNEL_TYPE_SERIAL, adhoc);
    conmon_channel *vendor = conmon_channels_get_channel(client->channels, CONMON_CHANNEL_TYPE_VENDOR_BROADCAST);
    // The vendor broadcast channel is enabled only if its socket opened, because
    // cc_create_channels may skip it when no multicast group is configured.
    if ((mask & k_vendor_broadcast_bit) && vendor && conmon_channel_is_socket_open(vendor))
        conmon_channel_set_enabled(vendor, adhoc);
}

aud_error cc_create_channels(conmon_client *client)
{
    // Only the metering, serial and vendor broadcast types in k_udp_channel_mask get channels
    // here; other requested types are ignored by the set.
    uint32_t mask = client->config.channel_mask & k_udp_channel_mask;
    // The set keeps a pointer to client->connect.networks, so later connect data written there is
    // seen by the channels without re-creating them.
    client->channels = conmon_channels_create(client->env, client->interfaces, &client->connect.networks, mask, 0);
    if (!client->channels)
        return AUD_ERR_NOMEMORY;
    conmon_channels_set_instance_id(client->channels, &client->connect.instance_id);
    conmon_channels_set_adhoc(client->channels, conmon_client_identity_is_adhoc(client));
    if (mask & k_metering_bit) {
        conmon_channel *channel = conmon_channels_get_channel(client->channels, CONMON_CHANNEL_TYPE_METERING);
        // A missing channel object is reported as out of memory, just like a failed allocation.
        aud_error result = channel ? conmon_channel_initialise_remote_unicast(channel, client->config.metering_port,
                                                                             client->tx_table, client->rx_table)
                                   : AUD_ERR_NOMEMORY;
        cc_setup_channel(client, CONMON_CHANNEL_TYPE_METERING, result);
        if (result != AUD_SUCCESS) {
            char message[AUD_ERROR_MESSAGE_SIZE];
            // An optional metering channel that failed leaves a usable
            // client: creation succeeds, and the application learns of the
            // missing channel from conmon_client_is_metering_socket_open.
            aud_log_printf(cc_log(client), client->config.metering_optional ? AUD_LOG_WARNING : AUD_LOG_ERROR,
                           "%s: Error initialising metering channel: %s\n", client->config.name,
                           aud_error_message(result, message));
            // With metering_optional set, a failed metering channel is logged as a warning and
            // creation goes on. Otherwise the error aborts client creation.
            if (!client->config.metering_optional)
                return result;
        }
    }
    if (mask & k_serial_bit) {
        conmon_channel *channel = conmon_channels_get_channel(client->channels, CONMON_CHANNEL_TYPE_SERIAL);
        // The serial group constant is in host order and is converted here, because the initialise
        // call takes the group in network order.
        aud_error result = channel ? conmon_channel_initialise_remote_multicast(channel, CONMON_SERIAL_PORT,
                                                                               htonl(CONMON_SERIAL_GROUP))
                                   : AUD_ERR_NOMEMORY;
        if (cc_setup_channel(client, CONMON_CHANNEL_TYPE_SERIAL, result) != AUD_SUCCESS)
            return result;
    }
    // The first byte of the network-order address is its highest octet. The test below accepts
    // only 224.x.x.x to 239.x.x.x, the IPv4 multicast range, and otherwise leaves the vendor
    // broadcast channel uninitialised without an error.
    const uint8_t *group = (const uint8_t *)&client->config.vendor_broadcast_address;
    if ((mask & k_vendor_broadcast_bit) && (group[0] & 0xF0) == 0xE0) {
        conmon_channel *channel = conmon_channels_get_channel(client->channels,
                                                              CONMON_CHANNEL_TYPE_VENDOR_BROADCAST);
        aud_error result = channel ? conmon_channel_initialise_remote_multicast(
                                         channel, CONMON_VENDOR_BROADCAST_PORT, client->config.vendor_broadcast_address)
                                   : AUD_ERR_NOMEMORY;
        if (cc_setup_channel(client, CONMON_CHANNEL_TYPE_VENDOR_BROADCAST, result) != AUD_SUCCESS)
            return result;
    }
    // Runs after all channels exist, so the enable state matches the domain at creation time.
    cc_enable_broadcast_channels(client);
    return AUD_SUCCESS;
}

// A dapi hands its components the modes 1 or 2; anything else means a
// registry the client cannot carry domain traffic through.
int cc_mode_is_usable(int mode)
{
    return mode == 1 || mode == 2;
}

// Builds the parts in order: domain component, local link, DDM part, request timer, subscription
// tables, channels. Any failure hands the partial client to conmon_client_delete, which accepts
// parts that are still NULL.
aud_error cc_create(aud_env *env, dapi_component_table *table, const conmon_client_config *config,
                    int require_mode, conmon_client **out)
{
    conmon_client *client = (conmon_client *)calloc(1, sizeof(*client));
    if (!client)
        return AUD_ERR_NOMEMORY;
    client->env = env;
    client->config = *config;
    // Without a component table the client has no component, so conmon_client_domain_identity
    // always reports the ad hoc identity.
    if (table) {
        client->component = dapi_component_new(table, client, conmon_client_on_domain_event,
                                               conmon_client_on_ddm_message);
        aud_error result = AUD_SUCCESS;
        if (!client->component)
            result = AUD_ERR_NOMEMORY;
        else if (require_mode && !cc_mode_is_usable(dapi_component_get_domain_mode(client->component)))
            result = AUD_ERR_INVALIDDATA;
        else if (config->domain_given)
            result = dapi_component_set_domain(client->component, config->domain_id);
        if (result != AUD_SUCCESS) {
            conmon_client_delete(client);
            return result;
        }
    }
    // The default is in place until the first connect allocates the slots, so
    // conmon_client_set_request_slots called before then takes effect.
    client->slot_count = CONMON_CLIENT_DEFAULT_REQUEST_SLOTS;
    client->request_timeout.secs = k_request_timeout_secs;
    // The local link reaches back into the client only through these hooks. Any hook left unset
    // stays NULL because of the memset.
    conmon_client_local_host host;
    memset(&host, 0, sizeof(host));
    host.client = client;
    host.config = &client->config;
    host.alloc_request = conmon_client_alloc_local_request;
    host.release_request = conmon_client_release_request;
    host.pre_connect = cc_pre_connect;
    host.set_connect_data = cc_set_connect_data;
    host.reset_connection = cc_reset_connection;
    host.link_changed = cc_link_changed;
    host.sockets_changed = cc_sockets_changed;
    host.socket_readable = conmon_client_on_local_readable;
    aud_error result = conmon_client_local_new(env, &host, &client->local);
    if (result == AUD_SUCCESS && client->component)
        result = conmon_client_ddm_new(client, client->component, &client->ddm);
    // A request timer exists only with an event loop. Without one, expiry relies on the
    // application calling conmon_client_expire_requests.
    if (result == AUD_SUCCESS && env && env->loop) {
        result = aud_timer_new(env->loop, cc_request_timer_fired, client, &client->request_timer);
        if (result == AUD_SUCCESS)
            aud_timer_set_label(client->request_timer, client, "request timeout");
    }
    if (result == AUD_SUCCESS) {
        uint32_t flags = 0;
        // Computes domain mode and maximum body size from the current identity. The flags are
        // discarded because no changed callback can be set yet.
        cc_update_domain_mode(client, &flags);
        client->rx_table = conmon_subscription_table_new(CONMON_CLIENT_SUBSCRIPTION_RECORDS);
        client->tx_table = conmon_subscription_table_new(CONMON_CLIENT_SUBSCRIPTION_RECORDS);
        if (!client->rx_table || !client->tx_table)
            result = AUD_ERR_NOMEMORY;
    }
    if (result == AUD_SUCCESS)
        result = cc_create_channels(client);
    if (result != AUD_SUCCESS) {
        conmon_client_delete(client);
        return result;
    }
    // Domain events are enabled only once the client is complete, so no domain event reaches a
    // half-built client.
    if (client->component)
        dapi_component_set_events_enabled(client->component, true);
    *out = client;
    return AUD_SUCCESS;
}

// Sent while the old domain is still the ad hoc one: the server drops what
// remote ends registered through it, which the new domain would not honour.
void cc_adhoc_on_domain_changing(conmon_client *client)
{
    // Only a client that is still in the ad hoc domain sends the clear; a managed or "none" domain
    // sends nothing.
    if (!conmon_client_identity_is_adhoc(client))
        return;
    // The message is built in the client's ipc_tx buffer and sent with no callback or request
    // handle, so its outcome is never reported; a failure is only logged.
    aud_error result = conmon_ipc_header_init(client->ipc_tx, sizeof(client->ipc_tx), client->config.ipc_version,
                                              0, CONMON_IPC_OPCODE_CLEAR_REMOTE, CONMON_IPC_STATUS_REQUEST);
    if (result == AUD_SUCCESS)
        result = conmon_client_local_send_request(client->local, NULL, NULL, client->ipc_tx);
    if (result != AUD_SUCCESS) {
        char text[AUD_ERROR_MESSAGE_SIZE];
        aud_log_printf(cc_log(client), AUD_LOG_DEBUG, "%s: error sending CLEAR_REMOTE message: %s\n",
                       "conmon_client_adhoc_on_domain_changing", aud_error_message(result, text));
    }
}

const uint8_t k_adhoc_identity[CONMON_DOMAIN_ID_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t k_no_identity[CONMON_DOMAIN_ID_SIZE] = {0};

} // namespace

// NULL-tolerant accessors for the structure handed to the changed callback.
conmon_client *conmon_client_changes_get_client(const conmon_client_changes *changes)
{
    return changes ? changes->client : NULL;
}

uint32_t conmon_client_changes_get_flags(const conmon_client_changes *changes)
{
    return changes ? changes->flags : 0;
}

// Both the environment and the component table come from the dapi, and the domain mode must be
// usable.
aud_error conmon_client_new_dapi(dapi *d, const conmon_client_config *config, conmon_client **client)
{
    if (!d || !config || !client)
        return AUD_ERR_INVALIDPARAMETER;
    aud_env *env = dapi_get_env(d);
    dapi_component_table *table = dapi_get_component_table(d);
    if (!env || !table)
        return AUD_ERR_INVALIDDATA;
    return cc_create(env, table, config, 1, client);
}

aud_error conmon_client_new_env(aud_env *env, const conmon_client_config *config, conmon_client **client)
{
    if (!env || !config || !client)
        return AUD_ERR_INVALIDPARAMETER;
    // The component table found from the environment may be NULL, which gives a client without a
    // domain component.
    return cc_create(env, dapi_components_from_env(env), config, 0, client);
}

aud_error conmon_client_new_with_server(aud_env *env, const char *name, const aud_sockaddr *server_address,
                                        uint16_t ipc_version, conmon_client **client)
{
    if (!env || !client)
        return AUD_ERR_INVALIDPARAMETER;
    conmon_client_config config;
    conmon_client_config_init(&config, name);
    // A rejected server address is returned before any client is created.
    aud_error result = conmon_client_config_set_server_address(&config, server_address);
    if (result != AUD_SUCCESS)
        return result;
    conmon_client_config_set_ipc_version(&config, ipc_version);
    return conmon_client_new_env(env, &config, client);
}

aud_error conmon_client_new_with_name(aud_env *env, conmon_client **client, const char *name)
{
    if (!env || !client)
        return AUD_ERR_INVALIDPARAMETER;
    conmon_client_config config;
    conmon_client_config_init(&config, name);
    return conmon_client_new_env(env, &config, client);
}

// An active local link is disconnected first, then every part is freed. Every delete call below
// receives whatever was built, including NULL parts after a failed creation.
aud_error conmon_client_delete(conmon_client *client)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    if (client->local && conmon_client_local_get_state(client->local) != CONMON_CLIENT_LOCAL_NO_CONNECTION)
        conmon_client_local_disconnect(client->local);
    free(client->slots);
    client->slots = NULL;
    if (client->request_timer)
        aud_timer_free(client->request_timer);
    conmon_subscription_table_delete(client->rx_table);
    conmon_subscription_table_delete(client->tx_table);
    conmon_channels_delete(client->channels);
    conmon_client_ddm_delete(client->ddm);
    conmon_client_local_delete(client->local);
    dapi_component_delete(client->component);
    free(client);
    return AUD_SUCCESS;
}

// ---- Domain ----

const uint8_t *conmon_client_domain_identity(const conmon_client *client)
{
    // When there is no component, or the component reports no domain id, this falls back to the ad
    // hoc identity. The same happens for a NULL client.
    const uint8_t *id = client && client->component ? dapi_component_get_domain_id(client->component) : NULL;
    return id ? id : k_adhoc_identity;
}

int conmon_client_identity_is_adhoc(const conmon_client *client)
{
    // Identities are compared byte for byte against the tables above, over CONMON_DOMAIN_ID_SIZE
    // bytes.
    return memcmp(conmon_client_domain_identity(client), k_adhoc_identity, sizeof(k_adhoc_identity)) == 0;
}

int conmon_client_identity_is_none(const conmon_client *client)
{
    return memcmp(conmon_client_domain_identity(client), k_no_identity, sizeof(k_no_identity)) == 0;
}

int conmon_client_identity_is_managed(const conmon_client *client)
{
    // Any identity that is neither the ad hoc one nor the "none" one counts as managed.
    return !conmon_client_identity_is_adhoc(client) && !conmon_client_identity_is_none(client);
}

void conmon_client_forget_remote(conmon_client *client)
{
    // Clears remote-direction callbacks and global subscriptions for each type from 1 upward,
    // leaving type 0 as it is, then empties the receive subscription table.
    for (uint32_t t = 1; t < CONMON_CHANNEL_TYPE_COUNT; t++) {
        client->message_callbacks[t][CONMON_CHANNEL_DIRECTION_REMOTE] = NULL;
        client->global_subscriptions[t] = 0;
    }
    conmon_subscription_table_clear(client->rx_table);
}

void conmon_client_on_domain_event(dapi_component *component, const dapi_component_event *event)
{
    // The context is the client registered by dapi_component_new in cc_create.
    conmon_client *client = (conmon_client *)dapi_component_get_context(component);
    if (!client || !event)
        return;
    uint32_t flags = 0;
    switch (dapi_component_event_get_type(event)) {
    // The early return skips the domain-mode update, because the new identity is not final until
    // the changed event.
    case DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_CHANGING:
        // The application hears of the change first, while the old domain
        // still stands; then what the old domain arranged is dropped.
        flags = CONMON_CLIENT_CHANGE_DOMAIN_CHANGING;
        cc_update_ready(client, &flags);
        cc_run_changed(client, flags);
        conmon_client_ddm_on_domain_changing(client->ddm);
        cc_adhoc_on_domain_changing(client);
        conmon_client_forget_remote(client);
        return;
    case DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_CHANGED:
        // Order matters: the channels learn the new ad hoc state first, then the DDM part
        // registers, and only then are the broadcast channels switched on or off for the new
        // domain.
        conmon_channels_set_adhoc(client->channels, conmon_client_identity_is_adhoc(client));
        conmon_client_ddm_register(client->ddm);
        cc_enable_broadcast_channels(client);
        flags = CONMON_CLIENT_CHANGE_DOMAIN_CHANGED;
        break;
    case DAPI_COMPONENT_EVENT_DDM_CONNECTION_CHANGED:
        // A DDM that connects is always passed on. A DDM that goes away is passed on, and remote
        // state dropped, only in a managed domain, where the DDM carries remote traffic.
        if (dapi_component_get_ddm_state(component) == DAPI_DDM_STATE_CONNECTED) {
            conmon_client_ddm_on_ddm_connection(client->ddm, 1);
        } else if (conmon_client_identity_is_managed(client)) {
            conmon_client_ddm_on_ddm_connection(client->ddm, 0);
            conmon_client_forget_remote(client);
        }
        flags = CONMON_CLIENT_CHANGE_DDM_CONNECTION;
        break;
    default:
        break;
    }
    // Domain mode and readiness are recomputed for every event type that reaches here, including
    // unknown ones, but only changed values add bits.
    cc_update_domain_mode(client, &flags);
    cc_update_ready(client, &flags);
    cc_run_changed(client, flags);
}

void conmon_client_on_ddm_message(const dapi_message *message, void *context)
{
    conmon_client *client = (conmon_client *)context;
    if (client)
        conmon_client_ddm_on_message(client->ddm, message);
}

aud_error conmon_client_set_domain(conmon_client *client, const uint8_t *domain_id)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    // A client without a component passes NULL to the component call.
    return dapi_component_set_domain(client->component, domain_id);
}

dapi_component *conmon_client_get_component(const conmon_client *client)
{
    return client ? client->component : NULL;
}

const uint8_t *conmon_client_get_domain_id(const conmon_client *client)
{
    // For a client with no domain component this always returns the ad hoc identity.
    return client ? conmon_client_domain_identity(client) : NULL;
}

int conmon_client_is_domain_changing(const conmon_client *client)
{
    return client && client->component && dapi_component_is_domain_changing(client->component) ? 1 : 0;
}

int conmon_client_is_ddm_connected(const conmon_client *client)
{
    return client && client->component &&
                   dapi_component_get_ddm_state(client->component) == DAPI_DDM_STATE_CONNECTED
               ? 1
               : 0;
}

aud_error conmon_client_init_interfaces(conmon_client *client)
{
    // The loop stops at whichever is smaller, the connection's network count or
    // CONMON_MAX_NETWORKS. interfaces[n] matches networks[n] by position.
    for (int n = 0; n < client->connect.networks.count && n < CONMON_MAX_NETWORKS; n++) {
        uint32_t index = client->connect.networks.networks[n].interface_index;
        // An interface index of 0 is skipped, and that interface record stays as it was.
        if (index == 0)
            continue;
        // The first lookup that fails stops the loop, and later networks are not resolved.
        aud_error result = aud_interface_get_by_index(&client->interfaces[n], index);
        if (result != AUD_SUCCESS)
            return result;
    }
    return AUD_SUCCESS;
}

aud_error conmon_client_connect(conmon_client *client, conmon_request_callback callback, conmon_request **handle)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error result = conmon_client_local_connect(client->local, callback);
    // The handle is the local part's pending request, so conmon_client_cancel_request can
    // recognise it.
    if (result == AUD_SUCCESS && handle)
        *handle = conmon_client_local_get_pending_request(client->local);
    return result;
}

aud_error conmon_client_auto_connect(conmon_client *client)
{
    return client ? conmon_client_local_auto_connect(client->local) : AUD_ERR_INVALIDPARAMETER;
}

aud_error conmon_client_set_server_port(conmon_client *client, uint16_t port)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    // The port can change only while there is no connection.
    if (conmon_client_local_get_state(client->local) != CONMON_CLIENT_LOCAL_NO_CONNECTION)
        return AUD_ERR_INVALIDSTATE;
    return conmon_client_config_set_server_port(&client->config, port);
}

aud_error conmon_client_disconnect(conmon_client *client)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    if (!client->local)
        return AUD_ERR_INVALIDSTATE;
    aud_error result = conmon_client_local_disconnect(client->local);
    // The application's own disconnect is not announced, but the ready
    // flags must not go on claiming a link that is gone.
    uint32_t flags = 0;
    // The flags are not passed to the changed callback, so the application hears nothing, but
    // local_ready and remote_ready are brought in line with the link state.
    cc_update_ready(client, &flags);
    return result;
}

int conmon_client_get_connection_state(const conmon_client *client)
{
    return client ? conmon_client_local_get_state(client->local) : CONMON_CLIENT_LOCAL_NO_CONNECTION;
}

aud_error conmon_client_get_link_error(const conmon_client *client)
{
    return client ? conmon_client_local_get_link_error(client->local) : AUD_ERR_INVALIDPARAMETER;
}

aud_error conmon_client_get_next_timeout(conmon_client *client, aud_utime *time)
{
    if (!client || !time)
        return AUD_ERR_INVALIDPARAMETER;
    *time = AUD_UTIME_ZERO;
    conmon_client_local_get_next_timeout(client->local, time);
    if (client->slots) {
        for (uint32_t n = 0; n < client->slot_count; n++) {
            const conmon_client_slot *slot = &client->slots[n];
            if (!slot->request.in_use || slot->held)
                continue;
            // Example: if the local part leaves the time at zero and two slots have deadlines at 5
            // s and 3 s, the first slot replaces the zero and the 3 s slot then replaces the 5 s
            // one.
            if ((time->secs == 0 && time->usecs == 0) || aud_utime_compare(&slot->deadline, time) < 0)
                *time = slot->deadline;
        }
    }
    return AUD_SUCCESS;
}

int conmon_client_get_socket(const conmon_client *client)
{
    return client ? conmon_client_local_get_socket(client->local) : -1;
}

aud_error conmon_client_get_fdset(conmon_client *client, conmon_fdset *fdset)
{
    if (!client || !fdset)
        return AUD_ERR_INVALIDPARAMETER;
    // File descriptor sets are offered only to clients without an event loop. With a loop, the
    // loop watches the sockets itself.
    if (client->env && client->env->loop)
        return AUD_ERR_NOTSUPPORTED;
    // The transmit multicast sockets are brought up to date first, so the set reflects the current
    // networks.
    conmon_channels_update_tx_multicast_sockets(client->channels);
    conmon_client_local_add_to_fdset(client->local, fdset);
    conmon_channels_add_to_fdset(client->channels, fdset);
    return AUD_SUCCESS;
}

void conmon_client_set_context(conmon_client *client, void *context)
{
    if (client)
        client->context = context;
}

void *conmon_client_get_context(const conmon_client *client)
{
    return client ? client->context : NULL;
}

void conmon_client_set_changed_callback(conmon_client *client, conmon_client_changed_callback callback)
{
    if (client)
        client->changed_callback = callback;
}

void conmon_client_set_sockets_changed_callback(conmon_client *client, conmon_client_event_callback callback)
{
    if (client)
        client->sockets_changed_callback = callback;
}

void conmon_client_set_connection_state_callback(conmon_client *client,
                                                 conmon_client_connection_state_callback callback)
{
    if (client)
        client->connection_state_callback = callback;
}

void conmon_client_set_networks_changed_callback(conmon_client *client, conmon_client_event_callback callback)
{
    if (client)
        client->networks_changed_callback = callback;
}

void conmon_client_set_aurel_device_name_changed_callback(conmon_client *client,
                                                          conmon_client_event_callback callback)
{
    if (client)
        client->device_name_changed_callback = callback;
}

void conmon_client_set_dns_domain_name_changed_callback(conmon_client *client,
                                                        conmon_client_event_callback callback)
{
    if (client)
        client->dns_domain_name_changed_callback = callback;
}

void conmon_client_set_subscriptions_changed_callback(conmon_client *client,
                                                      conmon_client_subscriptions_changed_callback callback)
{
    if (client)
        client->subscriptions_changed_callback = callback;
}

// ---- Request slots ----

namespace {

// Searches round-robin from next_slot. Example: with 4 slots, next_slot 3 and slot 3 busy, step 1
// wraps to slot 0. If slot 0 is free it is taken and next_slot becomes 1.
conmon_request *cc_alloc_request(conmon_client *client, uint32_t kind)
{
    // The slots_in_use check gives up on a full table without a scan. NULL is also returned before
    // the slots are allocated.
    if (!client || !client->slots || client->slots_in_use >= client->slot_count)
        return NULL;
    for (uint32_t step = 0; step < client->slot_count; step++) {
        uint32_t n = (client->next_slot + step) % client->slot_count;
        conmon_client_slot *slot = &client->slots[n];
        if (slot->request.in_use)
            continue;
        // The whole slot is cleared, including the held flag and any leftover callback or context,
        // before it is marked in use.
        memset(slot, 0, sizeof(*slot));
        slot->request.in_use = 1;
        slot->request.kind = kind;
        aud_utime now;
        aud_utime_now(&now);
        // Every request gets the timeout in force at allocation; a later
        // conmon_client_set_request_timeout affects only new requests.
        slot->deadline = aud_utime_add(now, client->request_timeout);
        client->slots_in_use++;
        client->next_slot = (n + 1) % client->slot_count;
        // Each allocation restarts the periodic check, with its first run 250 ms from now and a
        // 250 ms period after that. conmon_client_release_request cancels it when the last slot
        // frees.
        if (client->request_timer) {
            aud_utime period = {0, k_request_check_usecs};
            aud_utime first = aud_utime_add(now, period);
            aud_timer_schedule_periodic(client->request_timer, &first, &period);
        }
        return &slot->request;
    }
    return NULL;
}

} // namespace

conmon_request *conmon_client_alloc_local_request(conmon_client *client)
{
    return cc_alloc_request(client, CONMON_REQUEST_KIND_LOCAL);
}

// The domain part may send before the local link ever connected, so the
// slots come into being with its first request as well.
conmon_request *conmon_client_alloc_ddm_request(conmon_client *client)
{
    // This makes sure the slot array exists, then allocates a DDM slot.
    if (!client || cc_pre_connect(client) != AUD_SUCCESS)
        return NULL;
    return cc_alloc_request(client, CONMON_REQUEST_KIND_DDM);
}

void conmon_client_hold_request(conmon_client *client, conmon_request *request, int held)
{
    conmon_client_slot *slot = client ? cc_slot_of(client, request) : NULL;
    if (!slot)
        return;
    // A held slot is passed over by expiry and by conmon_client_get_next_timeout. Releasing the
    // hold gives it a full fresh timeout, counted from now.
    slot->held = held ? 1u : 0u;
    if (!held) {
        aud_utime now;
        aud_utime_now(&now);
        slot->deadline = aud_utime_add(now, client->request_timeout);
    }
}

// Matches only DDM requests still in use, by the DDM request id. With duplicate ids the
// lowest-indexed slot wins.
conmon_request *conmon_client_find_ddm_request(conmon_client *client, uint16_t request_id)
{
    if (!client || !client->slots)
        return NULL;
    for (uint32_t n = 0; n < client->slot_count; n++) {
        conmon_request *request = &client->slots[n].request;
        if (request->in_use && request->kind == CONMON_REQUEST_KIND_DDM && request->ddm_request_id == request_id)
            return request;
    }
    return NULL;
}

void conmon_client_release_request(conmon_client *client, conmon_request *request)
{
    // A request that is not in use, or that is not in this client's slots, is ignored. Releasing
    // twice therefore decrements slots_in_use only once.
    if (!client || !request || !request->in_use || !cc_slot_of(client, request))
        return;
    request->in_use = 0;
    request->callback = NULL;
    // The check keeps the counter from wrapping below zero.
    if (client->slots_in_use > 0)
        client->slots_in_use--;
    if (client->slots_in_use == 0 && client->request_timer)
        aud_timer_cancel(client->request_timer);
}

void conmon_client_complete_request(conmon_client *client, conmon_request *request, aud_error result)
{
    if (!client || !request)
        return;
    // The callback runs before the release, so it still sees the request in use. If the callback
    // releases the request itself, the in_use check below skips a second release.
    if (request->callback)
        request->callback(client, request, result);
    if (request->in_use)
        conmon_client_release_request(client, request);
}

// Matches only local requests still in use, by sequence number. The lowest-indexed match wins.
conmon_request *conmon_client_find_local_request(conmon_client *client, uint16_t seqnum)
{
    if (!client || !client->slots)
        return NULL;
    for (uint32_t n = 0; n < client->slot_count; n++) {
        conmon_request *request = &client->slots[n].request;
        if (request->in_use && request->kind == CONMON_REQUEST_KIND_LOCAL && request->seqnum == seqnum)
            return request;
    }
    return NULL;
}

// The server and the DDM answer every request they take, so a request left
// unanswered means a lost datagram or a peer gone quiet; either way its
// slot must come back, in manual mode as well where no keepalive notices
// the silence.
void conmon_client_expire_requests(conmon_client *client)
{
    if (!client || !client->slots)
        return;
    aud_utime now;
    aud_utime_now(&now);
    // A deadline equal to now counts as expired. Each expired request's callback gets
    // AUD_ERR_TIMEDOUT, and its slot is then released.
    for (uint32_t n = 0; n < client->slot_count; n++) {
        conmon_client_slot *slot = &client->slots[n];
        if (slot->request.in_use && !slot->held && aud_utime_compare(&slot->deadline, &now) <= 0)
            conmon_client_complete_request(client, &slot->request, AUD_ERR_TIMEDOUT);
    }
}

void conmon_client_set_request_timeout(conmon_client *client, const aud_utime *timeout)
{
    // A NULL timeout leaves the current one in place.
    if (client && timeout)
        client->request_timeout = *timeout;
}

void conmon_client_set_link_intervals(conmon_client *client, const conmon_client_local_intervals *intervals)
{
    if (client)
        conmon_client_local_set_intervals(client->local, intervals);
}

void conmon_client_cancel_request(conmon_client *client, conmon_request *request)
{
    if (!client || !request || !request->in_use)
        return;
    // The local link's pending request is cancelled through the local part instead of being
    // released here. In auto-connect mode its slot is only marked unused, and slots_in_use is not
    // changed.
    if (request == conmon_client_local_get_pending_request(client->local)) {
        conmon_client_local_cancel(client->local);
        if (conmon_client_local_is_auto(client->local))
            request->in_use = 0;
        return;
    }
    // Any other request is withdrawn from the DDM part and then released without its callback.
    conmon_client_ddm_cancel_message(client->ddm, request);
    conmon_client_release_request(client, request);
}

uint32_t conmon_client_request_get_context(const conmon_client *client, const conmon_request *request)
{
    return client && request ? request->context : 0;
}

void conmon_client_request_set_context(conmon_client *client, conmon_request *request, uint32_t context)
{
    if (client && request)
        request->context = context;
}

uint32_t conmon_client_get_request_slots(const conmon_client *client)
{
    return client ? client->slot_count : 0;
}

// The count can change only before the slots are allocated, and 0 is ignored. The return value is
// the count actually in force.
uint32_t conmon_client_set_request_slots(conmon_client *client, uint32_t count)
{
    if (!client)
        return 0;
    if (count != 0 && !client->slots)
        client->slot_count = count;
    return client->slot_count;
}

uint32_t conmon_client_get_requests_in_use(const conmon_client *client)
{
    return client ? client->slots_in_use : 0;
}

// ---- Getters ----

namespace {

// A NULL client counts as not connected.
int cc_connected(const conmon_client *client)
{
    return client && conmon_client_local_get_state(client->local) == CONMON_CLIENT_LOCAL_CONNECTED;
}

} // namespace

const char *conmon_client_get_name(const conmon_client *client)
{
    return client ? client->config.name : NULL;
}

aud_env *conmon_client_get_env(const conmon_client *client)
{
    return client ? client->env : NULL;
}

const conmon_client_config *conmon_client_get_config(const conmon_client *client)
{
    return client ? &client->config : NULL;
}

uint16_t conmon_client_get_server_flags(const conmon_client *client)
{
    return client ? conmon_client_local_get_server_flags(client->local) : 0;
}

int conmon_client_is_local_ready(const conmon_client *client)
{
    return client ? (int)client->local_ready : 0;
}

int conmon_client_is_remote_ready(const conmon_client *client)
{
    return client ? (int)client->remote_ready : 0;
}

uint32_t conmon_client_get_domain_mode(const conmon_client *client)
{
    return client ? client->domain_mode : 0;
}

uint32_t conmon_client_get_max_body_size(const conmon_client *client)
{
    return client ? client->max_body_size : 0;
}

int conmon_client_is_metering_socket_open(const conmon_client *client)
{
    if (!client)
        return 0;
    conmon_channel *channel = conmon_channels_get_channel(client->channels, CONMON_CHANNEL_TYPE_METERING);
    // False both when no metering channel exists and when its socket failed to open, as happens
    // with metering_optional.
    return channel && conmon_channel_is_socket_open(channel) ? 1 : 0;
}

uint16_t conmon_client_get_metering_port(const conmon_client *client)
{
    // A closed or missing metering socket gives port 0.
    if (!client || !conmon_client_is_metering_socket_open(client))
        return 0;
    return conmon_channel_get_port(conmon_channels_get_channel(client->channels, CONMON_CHANNEL_TYPE_METERING));
}

const conmon_server_version *conmon_client_get_server_version(const conmon_client *client)
{
    // These getters return NULL unless the local link is connected, so data kept from an earlier
    // connection is never handed out.
    return cc_connected(client) ? &client->connect.server_version : NULL;
}

const uint32_t *conmon_client_get_server_build(const conmon_client *client)
{
    return cc_connected(client) ? &client->connect.server_build : NULL;
}

const char *conmon_client_get_aurel_device_name(const conmon_client *client)
{
    return cc_connected(client) ? client->connect.device_name : NULL;
}

const char *conmon_client_get_dns_domain_name(const conmon_client *client)
{
    return cc_connected(client) ? client->connect.dns_domain_name : NULL;
}

const conmon_instance_id *conmon_client_get_instance_id(const conmon_client *client)
{
    return cc_connected(client) ? &client->connect.instance_id : NULL;
}

const conmon_networks *conmon_client_get_networks(const conmon_client *client)
{
    return cc_connected(client) ? &client->connect.networks : NULL;
}
