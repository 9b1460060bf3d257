// The receive side of the conmon client: IPC responses from the conmon
// server completing their requests, its events reaching the application's
// callbacks, and the processing pass of an application's select() loop.

#include "conmon_client_internal.h"

#include <string.h>

#include "aud_text.h"

namespace {

// The log of the client's environment, or NULL when the client has no environment.
aud_log *ccr_log(const conmon_client *client)
{
    return client->env ? client->env->log : NULL;
}

// Handles a networks event. It reads the new list, and when the list equals the stored one nothing
// happens and no callback runs. On a change the list is stored, the interfaces are rebuilt and the
// channels are refreshed, but only if the rebuild worked. The networks-changed callback runs in
// either case.
void ccr_on_networks(conmon_client *client, const uint8_t *message, size_t length)
{
    conmon_networks networks;
    // The struct is zeroed so that bytes the reader leaves untouched, padding included, do not
    // spoil the whole-struct memcmp below.
    memset(&networks, 0, sizeof(networks));
    if (conmon_ipc_networks_read(message, length, &networks) != AUD_SUCCESS)
        return;
    if (memcmp(&networks, &client->connect.networks, sizeof(networks)) == 0)
        return;
    client->connect.networks = networks;
    // A failed rebuild keeps the new list stored and is only logged, so the application still
    // hears of the change.
    aud_error result = conmon_client_init_interfaces(client);
    if (result != AUD_SUCCESS) {
        char text[AUD_ERROR_MESSAGE_SIZE];
        aud_log_printf(ccr_log(client), AUD_LOG_WARNING, "%s: Error initialising interfaces: %s\n",
                       client->config.name, aud_error_message(result, text));
    } else {
        conmon_channels_refresh(client->channels);
    }
    if (client->networks_changed_callback)
        client->networks_changed_callback(client);
}

// The stored name is overwritten and the callback runs only when the first size bytes differ, so
// repeated events with the same name stay silent.
void ccr_on_name(conmon_client *client, char *stored, size_t size, const char *name,
                 conmon_client_event_callback callback)
{
    if (strncmp(stored, name, size) == 0)
        return;
    aud_strlcpy(stored, name, size);
    if (callback)
        callback(client);
}

// Delivers a channel message to the callback chosen by its channel type and direction. Control
// messages go to a per-direction callback behind an origin filter. Every other type goes to the
// two-dimensional message table.
void ccr_on_channel_message(conmon_client *client, const uint8_t *message, size_t length)
{
    conmon_ipc_channel_message in;
    if (conmon_ipc_channel_message_read(message, length, &in) != AUD_SUCCESS)
        return;
    // Both values index the callback tables below, so anything out of range is dropped before it
    // can index past them.
    if (in.channel_type >= CONMON_CHANNEL_TYPE_COUNT || in.direction >= CONMON_CLIENT_DIRECTIONS)
        return;
    if (in.channel_type == CONMON_CHANNEL_TYPE_CONTROL) {
        conmon_client_control_callback callback = client->control_callbacks[in.direction];
        if (!callback)
            return;
        // A message the server took from the network is trusted only in
        // the domain it arrived for: ad hoc traffic outside the ad hoc
        // domain, or DDM traffic outside a managed one, is stale. Without a
        // dapi component every origin is delivered.
        uint8_t origin = in.origin & CONMON_IPC_ORIGIN_MASK;
        if (client->component &&
            ((origin == CONMON_IPC_ORIGIN_ADHOC && !conmon_client_identity_is_adhoc(client)) ||
             (origin == CONMON_IPC_ORIGIN_DDM && !conmon_client_identity_is_managed(client))))
            return;
        // The info is valid only while the callback runs. conmon_client_get_control_message_info
        // returns NULL before and after. The origin is kept unmasked.
        client->control_info.valid = 1;
        client->control_info.origin = in.origin;
        callback(client, in.head, in.body);
        client->control_info.valid = 0;
        return;
    }
    conmon_client_message_callback callback = client->message_callbacks[in.channel_type][in.direction];
    if (!callback)
        return;
    // The sender's name is known while its message is handled.
    const char *saved_sender = client->dispatch_sender;
    const conmon_message_head *saved_head = client->dispatch_head;
    client->dispatch_sender = in.sender_name[0] ? in.sender_name : NULL;
    client->dispatch_head = in.head;
    callback(client, in.channel_type, in.direction, in.head, in.body);
    client->dispatch_sender = saved_sender;
    client->dispatch_head = saved_head;
}

// Applies a subscription list; the number of rx records that changed, at
// most the table's size, written to changed[].
uint16_t ccr_update_subscriptions(conmon_client *client, const uint8_t *message, size_t length,
                                  conmon_subscription **changed)
{
    // count is in-out: the table capacity goes in and the number of changed records comes out, so
    // changed[] never overflows.
    uint16_t count = CONMON_CLIENT_SUBSCRIPTION_RECORDS;
    aud_error result = conmon_subscription_tables_update(client->rx_table, client->tx_table,
                                                         (int)client->tx_metering_enabled, message, length, &count,
                                                         changed);
    // Any other error reports zero changes, so no callback runs. AUD_ERR_NOBUFS still passes on
    // the count it got.
    if (result != AUD_SUCCESS && result != AUD_ERR_NOBUFS)
        return 0;
    return count;
}

// The callback runs only when at least one record changed.
void ccr_run_subscriptions_changed(conmon_client *client, uint16_t count, conmon_subscription **changed)
{
    if (count > 0 && client->subscriptions_changed_callback)
        client->subscriptions_changed_callback(client, count, changed);
}

// Dispatches a server event by its opcode, with in_event set to 1 for the whole dispatch. Unknown
// opcodes are ignored.
void ccr_on_event(conmon_client *client, const uint8_t *message, size_t length)
{
    client->in_event = 1;
    char name[CONMON_DNS_DOMAIN_NAME_SIZE];
    switch (conmon_ipc_get_opcode(message)) {
    case CONMON_IPC_OPCODE_NETWORKS_CHANGED:
        ccr_on_networks(client, message, length);
        break;
    case CONMON_IPC_OPCODE_DEVICE_NAME_CHANGED:
        if (conmon_ipc_device_name_read(message, length, name) == AUD_SUCCESS)
            ccr_on_name(client, client->connect.device_name, sizeof(client->connect.device_name), name,
                        client->device_name_changed_callback);
        break;
    case CONMON_IPC_OPCODE_DNS_DOMAIN_NAME_CHANGED:
        if (conmon_ipc_dns_domain_name_read(message, length, name) == AUD_SUCCESS)
            ccr_on_name(client, client->connect.dns_domain_name, sizeof(client->connect.dns_domain_name), name,
                        client->dns_domain_name_changed_callback);
        break;
    case CONMON_IPC_OPCODE_CHANNEL_MESSAGE:
    case CONMON_IPC_OPCODE_NAMED_CHANNEL_MESSAGE:
        ccr_on_channel_message(client, message, length);
        break;
    case CONMON_IPC_OPCODE_SUBSCRIPTIONS_CHANGED: {
        // The changed pointers live on this stack frame, so the callback must not keep the array
        // itself.
        conmon_subscription *changed[CONMON_CLIENT_SUBSCRIPTION_RECORDS];
        ccr_run_subscriptions_changed(client, ccr_update_subscriptions(client, message, length, changed), changed);
        break;
    }
    default:
        break;
    }
    client->in_event = 0;
}

// A response on the link's own slot: the Connect answer or a keepalive.
// 1 when the link sent a new Connect (the connection timeout stays).
int ccr_on_own_response(conmon_client *client, conmon_request *own, const uint8_t *message, size_t length)
{
    // Only Connect and NULL (keepalive) responses mean anything on the link's own slot. Any other
    // opcode returns 0, so the connection timeout is refreshed.
    uint16_t opcode = conmon_ipc_get_opcode(message);
    if (opcode == CONMON_IPC_OPCODE_CONNECT)
        return conmon_client_local_on_connect_response(client->local, message, length, own);
    if (opcode == CONMON_IPC_OPCODE_NULL)
        conmon_client_local_on_keepalive_response(client->local);
    return 0;
}

// Applies the side effects of a successful response, each guarded by the masked status being
// RESPONSE, and then completes the request with the status turned into an error.
void ccr_on_response(conmon_client *client, conmon_request *request, const uint8_t *message, size_t length)
{
    uint16_t status = conmon_ipc_get_status(message) & CONMON_IPC_STATUS_CODE_MASK;
    switch (request->opcode) {
    case CONMON_IPC_OPCODE_SET_DEVICE_NAME:
        if (status == CONMON_IPC_STATUS_RESPONSE) {
            char name[CONMON_DEVICE_NAME_SIZE];
            if (conmon_ipc_device_name_read(message, length, name) == AUD_SUCCESS)
                memcpy(client->connect.device_name, name, sizeof(name));
        }
        break;
    case CONMON_IPC_OPCODE_ENABLE_TX_METERING:
        if (status == CONMON_IPC_STATUS_RESPONSE)
            client->tx_metering_enabled = 1;
        break;
    case CONMON_IPC_OPCODE_SUBSCRIBE:
        // A response longer than the bare header carries subscription records. A header-only reply
        // falls through to the generic completion.
        if (status == CONMON_IPC_STATUS_RESPONSE && length > CONMON_IPC_HEADER_SIZE) {
            // The request completes before the application hears of the
            // records it brought.
            conmon_subscription *changed[CONMON_CLIENT_SUBSCRIPTION_RECORDS];
            uint16_t count = ccr_update_subscriptions(client, message, length, changed);
            conmon_client_complete_request(client, request, AUD_SUCCESS);
            ccr_run_subscriptions_changed(client, count, changed);
            return;
        }
        break;
    default:
        break;
    }
    // Every path except a Subscribe with records completes here, failed statuses included.
    conmon_client_complete_request(client, request, conmon_ipc_status_to_error(status));
}

} // namespace

// Entry for every IPC message from the server. It validates the message, passes events on, and
// matches a response first to the link's own pending slot and then to the client's request table
// by sequence number. Any valid message refreshes the connection timeout, except a Connect answer
// that made the link send a new Connect.
aud_error conmon_client_on_ipc_message(conmon_client *client, const uint8_t *message, size_t length)
{
    // A non-zero result is a status code, logged by its name. The message is dropped and the
    // timeout is not refreshed.
    uint16_t invalid = conmon_ipc_validate(message, length);
    if (invalid != 0) {
        aud_log_printf(ccr_log(client), AUD_LOG_ERROR, "%s: Error validating: %s!\n", client->config.name,
                       conmon_ipc_status_name(invalid));
        return AUD_ERR_INVALIDDATA;
    }
    uint16_t status = conmon_ipc_get_status(message) & CONMON_IPC_STATUS_CODE_MASK;
    if (status == CONMON_IPC_STATUS_EVENT) {
        ccr_on_event(client, message, length);
        conmon_client_local_update_connection_timeout(client->local);
        return AUD_SUCCESS;
    }
    uint16_t seqnum = conmon_ipc_get_seqnum(message);
    uint16_t opcode = conmon_ipc_get_opcode(message);
    conmon_request *own = conmon_client_local_get_pending_request(client->local);
    // For example, seqnum 5 with the own slot also at 5 picks the own slot. Otherwise the request
    // table is searched, and a miss gives NULL.
    conmon_request *request = own && own->seqnum == seqnum ? own : conmon_client_find_local_request(client, seqnum);
    if (!request) {
        aud_log_printf(ccr_log(client), AUD_LOG_INFO, "%s: Unhandled response seqnum=0x%04x opcode=0x%04x\n",
                       client->config.name, (unsigned int)seqnum, (unsigned int)opcode);
    } else if (request->opcode != opcode) {
        // A response of another request under this number: the request
        // cannot be answered by it, and must not wait on.
        aud_log_printf(ccr_log(client), AUD_LOG_ERROR,
                       "%s: Response seqnum=0x%04x has opcode 0x%04x, expected 0x%04x\n", client->config.name,
                       (unsigned int)seqnum, (unsigned int)opcode, (unsigned int)request->opcode);
        // Only table requests are failed here. The link's own slot is left to the link.
        if (request != own)
            conmon_client_complete_request(client, request, AUD_ERR_INVALIDDATA);
    } else if (request == own) {
        // Returning early skips the refresh below, so the timeout of the new Connect keeps
        // running.
        if (ccr_on_own_response(client, own, message, length))
            return AUD_SUCCESS;
    } else {
        ccr_on_response(client, request, message, length);
    }
    conmon_client_local_update_connection_timeout(client->local);
    return AUD_SUCCESS;
}

// Event-loop reader: it takes one datagram into ipc_rx, with length going in as the buffer size. A
// zero length, the closed socket, does nothing. Only refused and reset errors reach the link. Any
// other error is dropped silently here.
void conmon_client_on_local_readable(conmon_client *client)
{
    size_t length = sizeof(client->ipc_rx);
    aud_error result = conmon_client_local_recv(client->local, client->ipc_rx, &length);
    if (result == AUD_SUCCESS) {
        if (length > 0)
            conmon_client_on_ipc_message(client, client->ipc_rx, length);
        return;
    }
    if (result == AUD_ERR_CONNREFUSED || result == AUD_ERR_CONNRESET)
        conmon_client_local_on_socket_error(client->local, result);
}

// One pass of a select() loop: one datagram read, then the channels, then the link's timers and
// request expiry. Clients with an event loop are refused. fdset is not read.
aud_error conmon_client_process_sockets(conmon_client *client, const void *fdset, aud_utime *next_timeout)
{
    (void)fdset;
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    // With an event loop the socket_readable hook does the reading, so this pass serves only
    // clients without one.
    if (client->env && client->env->loop)
        return AUD_ERR_NOTSUPPORTED;
    size_t length = sizeof(client->ipc_rx);
    aud_error result = conmon_client_local_recv(client->local, client->ipc_rx, &length);
    if (result == AUD_SUCCESS && length > 0)
        conmon_client_on_ipc_message(client, client->ipc_rx, length);
    // AUD_ERR_TIMEDOUT counts as nothing to read, so the channels and timers still run. The result
    // is then overwritten by the channel result.
    if (result == AUD_SUCCESS || result == AUD_ERR_TIMEDOUT) {
        result = conmon_channels_process_sockets(client->channels);
        if (result != AUD_SUCCESS) {
            char text[AUD_ERROR_MESSAGE_SIZE];
            aud_log_printf(ccr_log(client), AUD_LOG_ERROR, "%s: Error processing channels: %s\n",
                           client->config.name, aud_error_message(result, text));
        } else {
            // Link actions and request expiry run only after the channels succeed. On a channel
            // error they wait for the next pass, and that error is returned.
            conmon_client_local_process_actions(client->local);
            conmon_client_expire_requests(client);
        }
    } else if (result == AUD_ERR_CONNREFUSED || result == AUD_ERR_CONNRESET) {
        // If the link absorbs the error the pass reports success. Otherwise it reports
        // AUD_ERR_INVALIDSTATE.
        result = conmon_client_local_on_socket_error(client->local, result) ? AUD_SUCCESS : AUD_ERR_INVALIDSTATE;
    } else if (result != AUD_ERR_INTERRUPTED) {
        char text[AUD_ERROR_MESSAGE_SIZE];
        aud_log_printf(ccr_log(client), AUD_LOG_ERROR, "%s: Error reading local socket: %s\n", client->config.name,
                       aud_error_message(result, text));
    }
    // This runs on every path past the argument checks, errors included, so a select() loop always
    // learns its next deadline when it asks.
    if (next_timeout)
        conmon_client_get_next_timeout(client, next_timeout);
    return result;
}

aud_error conmon_client_process(conmon_client *client)
{
    // This is the same pass with no descriptor set and no timeout to report.
    return conmon_client_process_sockets(client, NULL, NULL);
}

// Entry for named messages from outside the IPC path. It always uses the REMOTE direction, with
// the same save and restore of sender and head as channel messages. A NULL client, an out-of-range
// type or a missing callback does nothing.
void conmon_client_dispatch_named_message(conmon_client *client, uint16_t channel_type, const char *sender,
                                          const conmon_message_head *head, const uint8_t *body)
{
    if (!client || channel_type >= CONMON_CHANNEL_TYPE_COUNT)
        return;
    conmon_client_message_callback callback = client->message_callbacks[channel_type][CONMON_CHANNEL_DIRECTION_REMOTE];
    if (!callback)
        return;
    const char *saved_sender = client->dispatch_sender;
    const conmon_message_head *saved_head = client->dispatch_head;
    client->dispatch_sender = sender && sender[0] ? sender : NULL;
    client->dispatch_head = head;
    callback(client, channel_type, CONMON_CHANNEL_DIRECTION_REMOTE, head, body);
    client->dispatch_sender = saved_sender;
    client->dispatch_head = saved_head;
}

const conmon_client_control_info *conmon_client_get_control_message_info(const conmon_client *client)
{
    // This is non-NULL only inside a control callback, between the flag being set and cleared in
    // ccr_on_channel_message.
    return client && client->control_info.valid ? &client->control_info : NULL;
}
