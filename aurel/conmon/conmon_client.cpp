// The conmon client: creation and deletion, the link hooks, the domain mode
// and ready flags, and the request slots.

#include "conmon_client_internal.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The channel types that get a UDP channel of the client's own: metering,
// serial and vendor broadcast.
const uint32_t k_udp_channel_mask = 0xA2u;
const uint32_t k_metering_bit = 1u << CONMON_CHANNEL_TYPE_METERING;
const uint32_t k_serial_bit = 1u << CONMON_CHANNEL_TYPE_SERIAL;
const uint32_t k_vendor_broadcast_bit = 1u << CONMON_CHANNEL_TYPE_VENDOR_BROADCAST;
// A request the server never answers frees its slot after this long.
const int32_t k_request_timeout_secs = 10;
// How often the event loop looks for requests past their deadline.
const int32_t k_request_check_usecs = 250000;

aud_log *cc_log(const conmon_client *client)
{
    return client->env ? client->env->log : NULL;
}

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

// Without a dapi component the client lives in the ad hoc domain.
void cc_update_domain_mode(conmon_client *client, uint32_t *flags)
{
    client->domain_mode = CONMON_CLIENT_DOMAIN_MODE_ADHOC;
    uint32_t max_body = CONMON_CLIENT_MAX_BODY_SIZE;
    if (client->max_body_size != max_body) {
        client->max_body_size = max_body;
        *flags |= CONMON_CLIENT_CHANGE_MAX_BODY_SIZE;
    }
}

void cc_update_ready(conmon_client *client, uint32_t *flags)
{
    uint32_t local = conmon_client_local_get_state(client->local) == CONMON_CLIENT_LOCAL_CONNECTED ? 1u : 0u;
    uint32_t remote = local;  // the ad hoc domain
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
    if (!flags || !client->changed_callback)
        return;
    conmon_client_changes changes = {client, flags};
    client->changed_callback(&changes);
}

aud_error cc_pre_connect(conmon_client *client)
{
    if (client->slots)
        return AUD_SUCCESS;
    client->slots = (conmon_client_slot *)calloc(client->slot_count, sizeof(conmon_client_slot));
    return client->slots ? AUD_SUCCESS : AUD_ERR_NOMEMORY;
}

void cc_forget_remote(conmon_client *client)
{
    for (uint32_t t = 1; t < CONMON_CHANNEL_TYPE_COUNT; t++) {
        client->message_callbacks[t][1] = NULL;
        client->global_subscriptions[t] = 0;
    }
    conmon_subscription_table_clear(client->rx_table);
}

void cc_set_connect_data(conmon_client *client, const conmon_connect_data *data)
{
    client->connect = *data;
    conmon_channels_set_instance_id(client->channels, &client->connect.instance_id);
    char message[AUD_ERROR_MESSAGE_SIZE];
    aud_error result = conmon_client_init_interfaces(client);
    if (result != AUD_SUCCESS) {
        aud_log_printf(cc_log(client), AUD_LOG_WARNING, "%s: Error initialising interfaces: %s\n",
                       client->config.name, aud_error_message(result, message));
        return;
    }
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
    cc_forget_remote(client);
    conmon_channels_close_tx_multicast_sockets(client->channels);
    if (client->slots) {
        for (uint32_t n = 0; n < client->slot_count; n++) {
            conmon_request *request = &client->slots[n].request;
            if (request->in_use && request->kind == CONMON_REQUEST_KIND_LOCAL)
                conmon_client_release_request(client, request);
        }
    }
    for (uint32_t t = 0; t < CONMON_CHANNEL_TYPE_COUNT; t++)
        client->message_callbacks[t][0] = NULL;
    memset(client->connect.device_name, 0, sizeof(client->connect.device_name));
    memset(&client->connect.networks, 0, sizeof(client->connect.networks));
    memset(&client->connect.instance_id, 0, sizeof(client->connect.instance_id));
    conmon_channels_set_instance_id(client->channels, &client->connect.instance_id);
}

void cc_link_changed(conmon_client *client, int run_state_callback)
{
    if (run_state_callback && client->connection_state_callback)
        client->connection_state_callback(client, 0);
    uint32_t flags = CONMON_CLIENT_CHANGE_LOCAL_CONNECTION;
    cc_update_ready(client, &flags);
    cc_run_changed(client, flags);
}

void cc_sockets_changed(conmon_client *client)
{
    if (client->sockets_changed_callback)
        client->sockets_changed_callback(client);
}

void cc_on_channel_message(conmon_channel *channel, const conmon_message_head *head, void *user)
{
    conmon_client *client = (conmon_client *)user;
    uint16_t type = conmon_channel_get_type(channel);
    if (type >= CONMON_CHANNEL_TYPE_COUNT)
        return;
    conmon_instance_id sender;
    conmon_message_head_get_instance_id(head, &sender);
    int direction = conmon_instance_id_equals(&sender, &client->connect.instance_id) ? 0 : 1;
    conmon_client_message_callback callback = client->message_callbacks[type][direction];
    if (callback)
        callback(client, type, direction, head, (const uint8_t *)head + CONMON_MESSAGE_HEAD_SIZE);
}

void cc_request_timer_fired(int cause, aud_timer *timer)
{
    if (cause == 0)
        conmon_client_expire_requests((conmon_client *)aud_timer_get_context(timer));
}

aud_error cc_setup_channel(conmon_client *client, uint16_t type, aud_error result)
{
    conmon_channel *channel = conmon_channels_get_channel(client->channels, type);
    if (result == AUD_SUCCESS && channel) {
        uint32_t batch = client->config.batch_sizes[type];
        conmon_channel_set_batch_size(channel, batch ? batch : CONMON_CHANNEL_DEFAULT_BATCH);
        conmon_channel_set_callback(channel, cc_on_channel_message, client);
    }
    return result;
}

aud_error cc_create_channels(conmon_client *client)
{
    uint32_t mask = client->config.channel_mask & k_udp_channel_mask;
    client->channels = conmon_channels_create(client->env, client->interfaces, &client->connect.networks, mask, 0);
    if (!client->channels)
        return AUD_ERR_NOMEMORY;
    conmon_channels_set_instance_id(client->channels, &client->connect.instance_id);
    conmon_channels_set_adhoc(client->channels, 1);
    if (mask & k_metering_bit) {
        conmon_channel *channel = conmon_channels_get_channel(client->channels, CONMON_CHANNEL_TYPE_METERING);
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
            if (!client->config.metering_optional)
                return result;
        }
    }
    if (mask & k_serial_bit) {
        conmon_channel *channel = conmon_channels_get_channel(client->channels, CONMON_CHANNEL_TYPE_SERIAL);
        aud_error result = channel ? conmon_channel_initialise_remote_multicast(channel, CONMON_SERIAL_PORT,
                                                                               htonl(CONMON_SERIAL_GROUP))
                                   : AUD_ERR_NOMEMORY;
        if (cc_setup_channel(client, CONMON_CHANNEL_TYPE_SERIAL, result) != AUD_SUCCESS)
            return result;
        conmon_channel_set_enabled(channel, 1);  // the ad hoc domain
    }
    const uint8_t *group = (const uint8_t *)&client->config.vendor_broadcast_address;
    if ((mask & k_vendor_broadcast_bit) && (group[0] & 0xF0) == 0xE0) {
        conmon_channel *channel = conmon_channels_get_channel(client->channels,
                                                              CONMON_CHANNEL_TYPE_VENDOR_BROADCAST);
        aud_error result = channel ? conmon_channel_initialise_remote_multicast(
                                         channel, CONMON_VENDOR_BROADCAST_PORT, client->config.vendor_broadcast_address)
                                   : AUD_ERR_NOMEMORY;
        if (cc_setup_channel(client, CONMON_CHANNEL_TYPE_VENDOR_BROADCAST, result) != AUD_SUCCESS)
            return result;
        conmon_channel_set_enabled(channel, 1);
    }
    return AUD_SUCCESS;
}

aud_error cc_create(aud_env *env, const conmon_client_config *config, conmon_client **out)
{
    conmon_client *client = (conmon_client *)calloc(1, sizeof(*client));
    if (!client)
        return AUD_ERR_NOMEMORY;
    client->env = env;
    client->config = *config;
    client->slot_count = CONMON_CLIENT_DEFAULT_REQUEST_SLOTS;
    client->request_timeout.secs = k_request_timeout_secs;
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
    if (result == AUD_SUCCESS && env && env->loop) {
        result = aud_timer_new(env->loop, cc_request_timer_fired, client, &client->request_timer);
        if (result == AUD_SUCCESS)
            aud_timer_set_label(client->request_timer, client, "request timeout");
    }
    if (result == AUD_SUCCESS) {
        uint32_t flags = 0;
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
    *out = client;
    return AUD_SUCCESS;
}

} // namespace

conmon_client *conmon_client_changes_get_client(const conmon_client_changes *changes)
{
    return changes ? changes->client : NULL;
}

uint32_t conmon_client_changes_get_flags(const conmon_client_changes *changes)
{
    return changes ? changes->flags : 0;
}

aud_error conmon_client_new_env(aud_env *env, const conmon_client_config *config, conmon_client **client)
{
    if (!env || !config || !client)
        return AUD_ERR_INVALIDPARAMETER;
    return cc_create(env, config, client);
}

aud_error conmon_client_new_with_name(aud_env *env, conmon_client **client, const char *name)
{
    if (!env || !client)
        return AUD_ERR_INVALIDPARAMETER;
    conmon_client_config config;
    conmon_client_config_init(&config, name);
    return conmon_client_new_env(env, &config, client);
}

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
    conmon_client_local_delete(client->local);
    free(client);
    return AUD_SUCCESS;
}

aud_error conmon_client_init_interfaces(conmon_client *client)
{
    for (int n = 0; n < client->connect.networks.count && n < CONMON_MAX_NETWORKS; n++) {
        uint32_t index = client->connect.networks.networks[n].interface_index;
        if (index == 0)
            continue;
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
    if (result == AUD_SUCCESS && handle)
        *handle = conmon_client_local_get_pending_request(client->local);
    return result;
}

aud_error conmon_client_auto_connect(conmon_client *client)
{
    return client ? conmon_client_local_auto_connect(client->local) : AUD_ERR_INVALIDPARAMETER;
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
    cc_update_ready(client, &flags);
    return result;
}

int conmon_client_get_connection_state(const conmon_client *client)
{
    return client ? conmon_client_local_get_state(client->local) : CONMON_CLIENT_LOCAL_NO_CONNECTION;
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
            if (!slot->request.in_use || slot->request.kind != CONMON_REQUEST_KIND_LOCAL)
                continue;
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
    if (client->env && client->env->loop)
        return AUD_ERR_NOTSUPPORTED;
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

conmon_request *conmon_client_alloc_local_request(conmon_client *client)
{
    if (!client || !client->slots || client->slots_in_use >= client->slot_count)
        return NULL;
    for (uint32_t step = 0; step < client->slot_count; step++) {
        uint32_t n = (client->next_slot + step) % client->slot_count;
        conmon_client_slot *slot = &client->slots[n];
        if (slot->request.in_use)
            continue;
        memset(slot, 0, sizeof(*slot));
        slot->request.in_use = 1;
        slot->request.kind = CONMON_REQUEST_KIND_LOCAL;
        aud_utime now;
        aud_utime_now(&now);
        slot->deadline = aud_utime_add(now, client->request_timeout);
        client->slots_in_use++;
        client->next_slot = (n + 1) % client->slot_count;
        if (client->request_timer) {
            aud_utime period = {0, k_request_check_usecs};
            aud_utime first = aud_utime_add(now, period);
            aud_timer_schedule_periodic(client->request_timer, &first, &period);
        }
        return &slot->request;
    }
    return NULL;
}

void conmon_client_release_request(conmon_client *client, conmon_request *request)
{
    if (!client || !request || !request->in_use || !cc_slot_of(client, request))
        return;
    request->in_use = 0;
    request->callback = NULL;
    if (client->slots_in_use > 0)
        client->slots_in_use--;
    if (client->slots_in_use == 0 && client->request_timer)
        aud_timer_cancel(client->request_timer);
}

void conmon_client_complete_request(conmon_client *client, conmon_request *request, aud_error result)
{
    if (!client || !request)
        return;
    if (request->callback)
        request->callback(client, request, result);
    if (request->in_use)
        conmon_client_release_request(client, request);
}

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

// The server answers every request it takes, so a request left unanswered
// means a lost datagram or a server gone quiet; either way its slot must
// come back, in manual mode as well where no keepalive notices the silence.
void conmon_client_expire_requests(conmon_client *client)
{
    if (!client || !client->slots)
        return;
    aud_utime now;
    aud_utime_now(&now);
    for (uint32_t n = 0; n < client->slot_count; n++) {
        conmon_client_slot *slot = &client->slots[n];
        if (slot->request.in_use && slot->request.kind == CONMON_REQUEST_KIND_LOCAL &&
            aud_utime_compare(&slot->deadline, &now) <= 0)
            conmon_client_complete_request(client, &slot->request, AUD_ERR_TIMEDOUT);
    }
}

void conmon_client_set_request_timeout(conmon_client *client, const aud_utime *timeout)
{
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
    if (request == conmon_client_local_get_pending_request(client->local)) {
        conmon_client_local_cancel(client->local);
        if (conmon_client_local_is_auto(client->local))
            request->in_use = 0;
        return;
    }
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
    return channel && conmon_channel_is_socket_open(channel) ? 1 : 0;
}

uint16_t conmon_client_get_metering_port(const conmon_client *client)
{
    if (!client || !conmon_client_is_metering_socket_open(client))
        return 0;
    return conmon_channel_get_port(conmon_channels_get_channel(client->channels, CONMON_CHANNEL_TYPE_METERING));
}

const conmon_server_version *conmon_client_get_server_version(const conmon_client *client)
{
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
