// Requests of the conmon client after connecting: the device name, remote
// control, registration for control and monitoring messages, subscriptions,
// control and monitoring messages, and transmit metering. Each request is
// encoded in the client's transmit buffer and sent before its function
// returns, so a callback may issue the next one.

#include "conmon_client_internal.h"

#include <string.h>
#include <strings.h>

#include "conmon_client_ddm.h"

namespace {

// The Lumivane vendor head that every body of that vendor starts with.
const size_t k_lumivane_head_size = 8;
// Level of the no-op request's log lines: below Debug, for it runs often.
const unsigned int k_log_level_noop = AUD_LOG_DEBUG + 1;

// Gives the log of the client's environment, or NULL when the client has no env; every log line in
// these requests goes through it.
aud_log *ccq_log(const conmon_client *client)
{
    return client->env ? client->env->log : NULL;
}

// The bound check comes first, so the shift never goes past CONMON_CHANNEL_TYPE_COUNT. For
// example, type 3 tests 1u << 3, that is 8, so a mask of 0x0C accepts it and a mask of 0x03 does
// not.
int ccq_in_mask(const conmon_client *client, uint16_t channel_type)
{
    return channel_type < CONMON_CHANNEL_TYPE_COUNT && (client->config.channel_mask & (1u << channel_type));
}

// Logs under the caller's name and returns AUD_ERR_NOTINITIALISED; requests use it when the
// channel type was not enabled in the client's mask.
aud_error ccq_not_initialised(const conmon_client *client, const char *function)
{
    aud_log_printf(ccq_log(client), AUD_LOG_ERROR, "%s: not initialised\n", function);
    return AUD_ERR_NOTINITIALISED;
}

// Sends the message in the transmit buffer, tracked when a callback or a
// handle is given.
aud_error ccq_send(conmon_client *client, conmon_request_callback callback, conmon_request **handle,
                   const char *function, unsigned int level)
{
    // The encoder called just before has filled client->ipc_tx, so nothing may write that buffer
    // between encoding and this call. The callback and handle go on to the local connection
    // together with the encoded message.
    aud_error result = conmon_client_local_send_request(client->local, callback, handle, client->ipc_tx);
    if (result != AUD_SUCCESS) {
        char text[AUD_ERROR_MESSAGE_SIZE];
        aud_log_printf(ccq_log(client), level, "%s: error sending message: %s\n", function,
                       aud_error_message(result, text));
    }
    // The finished line is written even after a failed send, so the log shows where each request
    // ended; the caller still gets the error.
    aud_log_printf(ccq_log(client), level, "%s: finished\n", function);
    return result;
}

uint16_t ccq_version(const conmon_client *client)
{
    // Every encoder in this file is given this version, so requests take the layout of the IPC
    // version in the client's config.
    return client->config.ipc_version;
}

// The port a remote end sends metering to: only metering carries one.
uint16_t ccq_port_for(const conmon_client *client, uint16_t channel_type)
{
    return channel_type == CONMON_CHANNEL_TYPE_METERING ? conmon_client_get_metering_port(client) : 0;
}

int ccq_is_lumivane(const uint8_t *vendor_id)
{
    // A NULL vendor id never counts as Lumivane; otherwise the first CONMON_VENDOR_ID_SIZE bytes
    // must match.
    return vendor_id && memcmp(vendor_id, CONMON_VENDOR_ID_LUMIVANE, CONMON_VENDOR_ID_SIZE) == 0;
}

// The domain mode the client's dapi component was given (0 without one).
int ccq_component_mode(const conmon_client *client)
{
    // Callers compare the result with 1, 2 and 3 to pick a route, and 0 stands for no component.
    return client->component ? dapi_component_get_domain_mode(client->component) : 0;
}

// Checks every message request makes before it is routed: the body fits,
// and a Lumivane body holds at least its vendor head (checked only when
// check_vendor).
aud_error ccq_check_body(const conmon_client *client, const char *function, uint16_t channel_type,
                         const uint8_t *vendor_id, size_t length, int check_vendor)
{
    // Size is checked before the vendor head, so an oversized body gives AUD_ERR_TRUNCATED even
    // when it is a Lumivane one. With a limit of 100, a 120-byte body is truncated, while a 5-byte
    // Lumivane body with check_vendor set fails with AUD_ERR_MSGSIZE, being under the 8-byte head.
    if (length > client->max_body_size)
        return AUD_ERR_TRUNCATED;
    if (check_vendor && ccq_is_lumivane(vendor_id) && length < k_lumivane_head_size) {
        aud_log_printf(ccq_log(client), AUD_LOG_ERROR, "%s: message (body) size too small %u channel type %d\n",
                       function, (unsigned int)length, (int)channel_type);
        return AUD_ERR_MSGSIZE;
    }
    return AUD_SUCCESS;
}

// The checks both monitoring-message sends make before they pick a route:
// the arguments, the channel within the client's mask, the body and an
// identity to send under.
aud_error ccq_check_monitoring_message(conmon_client *client, const char *function, uint16_t channel_type,
                                       const uint8_t *vendor_id, const uint8_t *body, size_t length)
{
    // A zero length allows a NULL body; any other length needs one.
    if (!client || (length && !body))
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(ccq_log(client), AUD_LOG_DEBUG, "%s: starting\n", function);
    // A channel outside the client's mask is reported as not initialised rather than as an invalid
    // parameter.
    if (!ccq_in_mask(client, channel_type))
        return ccq_not_initialised(client, function);
    // A metering body is levels only, whatever its vendor.
    aud_error result = ccq_check_body(client, function, channel_type, vendor_id, length,
                                      channel_type != CONMON_CHANNEL_TYPE_METERING);
    if (result != AUD_SUCCESS)
        return result;
    // The identity check comes last, so bad arguments and oversized bodies are reported before a
    // missing domain.
    if (conmon_client_identity_is_none(client))
        return AUD_ERR_INVALIDSTATE;
    return AUD_SUCCESS;
}

aud_error ccq_send_monitoring_ipc(conmon_client *client, conmon_request_callback callback, conmon_request **handle,
                                  uint16_t channel_type, uint16_t message_class, const uint8_t *vendor_id,
                                  const uint8_t *body, size_t length, const char *function)
{
    // Monitoring messages go with sequence number 0, no timeout and no target device name; only
    // control messages are addressed.
    aud_error result = conmon_ipc_send_message_init(client->ipc_tx, sizeof(client->ipc_tx), ccq_version(client), 0,
                                                    channel_type, NULL, NULL, message_class, vendor_id, body,
                                                    length);
    if (result != AUD_SUCCESS)
        return result;
    return ccq_send(client, callback, handle, function, AUD_LOG_DEBUG);
}

// Metering, serial and vendor broadcast messages leave on the client's own
// UDP channel; nobody answers them.
aud_error ccq_send_monitoring_udp(conmon_client *client, conmon_request **handle, uint16_t channel_type,
                                  uint16_t message_class, const uint8_t *vendor_id, const uint8_t *body,
                                  size_t length, const char *function)
{
    // A channel type with no opened channel gives AUD_ERR_NOTINITIALISED before anything is
    // written to monitoring_tx.
    conmon_channel *channel = conmon_channels_get_channel(client->channels, channel_type);
    if (!channel)
        return AUD_ERR_NOTINITIALISED;
    conmon_message_head *head = (conmon_message_head *)client->monitoring_tx;
    // The head is rebuilt from zero each time, so fields not set below, such as the vendor id when
    // none is given, stay zero.
    memset(head, 0, sizeof(*head));
    conmon_message_head_set_class(head, message_class);
    // Total size counts the head and the body: for a 40-byte body it is 40 +
    // CONMON_MESSAGE_HEAD_SIZE. The value is cast to 16 bits.
    conmon_message_head_set_total_size(head, (uint16_t)(length + CONMON_MESSAGE_HEAD_SIZE));
    // The channel stamps its own next sequence number, so each send on a channel advances that
    // channel's count.
    conmon_channel_next_seqnum(channel, head);
    // Sent under the instance id from the client's connect state, the same id
    // conmon_client_find_device_name maps to the client's own name.
    conmon_message_head_set_instance_id(head, &client->connect.instance_id);
    if (vendor_id)
        conmon_message_head_set_vendor_id(head, vendor_id);
    if (length)
        memcpy(client->monitoring_tx + CONMON_MESSAGE_HEAD_SIZE, body, length);
    aud_error result = conmon_channel_send_message(channel, head);
    if (result != AUD_SUCCESS) {
        char text[AUD_ERROR_MESSAGE_SIZE];
        aud_log_printf(ccq_log(client), AUD_LOG_DEBUG, "%s: error sending %s message: %s\n", function,
                       conmon_channel_type_name(channel_type), aud_error_message(result, text));
        return result;
    }
    // Nothing on this path awaits a reply and the callback is never used, so the handle is cleared
    // to show no request is pending.
    if (handle)
        *handle = NULL;
    return AUD_SUCCESS;
}

// Subscribe (or unsubscribe) by the domain's road: the server in the ad hoc
// domain, the DDM in a managed one. A metering subscription carries the
// port the remote end sends to.
aud_error ccq_subscribe(conmon_client *client, conmon_request_callback callback, conmon_request **handle,
                        uint16_t channel_type, const char *device_name, int subscribing, const char *function)
{
    // Only a subscribe carries a port; an unsubscribe always sends 0.
    uint16_t port = subscribing ? ccq_port_for(client, channel_type) : 0;
    // Managed is tested before none, so a client in a managed domain never reaches the IPC
    // encoders here.
    if (conmon_client_identity_is_managed(client))
        return conmon_client_ddm_subscribe(client->ddm, callback, handle, channel_type, device_name, port,
                                           subscribing);
    if (conmon_client_identity_is_none(client))
        return AUD_ERR_INVALIDSTATE;
    // Both encoders take the same arguments; the unsubscribe passes port 0 explicitly rather than
    // the computed one.
    aud_error result = subscribing ? conmon_ipc_subscribe_init(client->ipc_tx, sizeof(client->ipc_tx),
                                                               ccq_version(client), 0, channel_type, device_name, port)
                                   : conmon_ipc_unsubscribe_init(client->ipc_tx, sizeof(client->ipc_tx),
                                                                 ccq_version(client), 0, channel_type, device_name, 0);
    if (result != AUD_SUCCESS)
        return result;
    return ccq_send(client, callback, handle, function, AUD_LOG_DEBUG);
}

} // namespace

aud_error conmon_client_set_aurel_device_name(conmon_client *client, conmon_request_callback callback,
                                              conmon_request **handle, const char *name)
{
    // name must be non-NULL; it is encoded as given with opcode SET_DEVICE_NAME and a request
    // status, and no domain or mask check is made first.
    if (!client || !name)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(ccq_log(client), AUD_LOG_DEBUG, "%s: starting\n", __func__);
    aud_error result = conmon_ipc_device_name_init(client->ipc_tx, sizeof(client->ipc_tx), ccq_version(client), 0,
                                                   CONMON_IPC_OPCODE_SET_DEVICE_NAME, CONMON_IPC_STATUS_REQUEST,
                                                   name);
    if (result != AUD_SUCCESS)
        return result;
    return ccq_send(client, callback, handle, __func__, AUD_LOG_DEBUG);
}

aud_error conmon_client_set_remote_control_allowed(conmon_client *client, conmon_request_callback callback,
                                                   conmon_request **handle, int allowed)
{
    // allowed is passed to the encoder as given, with no mask or domain check before sending.
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(ccq_log(client), AUD_LOG_DEBUG, "%s: starting\n", __func__);
    aud_error result = conmon_ipc_remote_control_allowed_init(client->ipc_tx, sizeof(client->ipc_tx),
                                                              ccq_version(client), 0, allowed);
    if (result != AUD_SUCCESS)
        return result;
    return ccq_send(client, callback, handle, __func__, AUD_LOG_DEBUG);
}

aud_error conmon_client_register_control_messages(conmon_client *client, conmon_request_callback callback,
                                                  conmon_request **handle, conmon_client_control_callback on_message)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(ccq_log(client), AUD_LOG_DEBUG, "%s: starting\n", __func__);
    // The callback is stored before the request is encoded, so it stays in place even when
    // encoding or sending fails; passing NULL clears it.
    client->control_callbacks[CONMON_CHANNEL_DIRECTION_REMOTE] = on_message;
    // The register flag is on_message != NULL, so a NULL callback sends the request with that flag
    // cleared; control carries port 0.
    aud_error result = conmon_ipc_register_init(client->ipc_tx, sizeof(client->ipc_tx), ccq_version(client), 0,
                                                on_message != NULL, CONMON_CHANNEL_TYPE_CONTROL,
                                                CONMON_CHANNEL_DIRECTION_REMOTE, 0);
    if (result != AUD_SUCCESS)
        return result;
    return ccq_send(client, callback, handle, __func__, AUD_LOG_DEBUG);
}

aud_error conmon_client_get_control_message_callback(const conmon_client *client,
                                                     conmon_client_control_callback *callback)
{
    if (!client || !callback)
        return AUD_ERR_INVALIDPARAMETER;
    // The stored callback is reported only while the local connection is in the connected state;
    // otherwise AUD_ERR_NOTCONN and *callback is left untouched.
    if (conmon_client_local_get_state(client->local) != CONMON_CLIENT_LOCAL_CONNECTED)
        return AUD_ERR_NOTCONN;
    *callback = client->control_callbacks[CONMON_CHANNEL_DIRECTION_REMOTE];
    return AUD_SUCCESS;
}

aud_error conmon_client_register_monitoring_messages(conmon_client *client, conmon_request_callback callback,
                                                     conmon_request **handle, uint16_t channel_type,
                                                     uint16_t direction, conmon_client_message_callback on_message)
{
    // Control channel registration has its own function; direction is bounded here because it
    // indexes message_callbacks below.
    if (!client || direction >= CONMON_CLIENT_DIRECTIONS || channel_type == CONMON_CHANNEL_TYPE_CONTROL)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(ccq_log(client), AUD_LOG_DEBUG, "%s: starting\n", __func__);
    if (!ccq_in_mask(client, channel_type))
        return ccq_not_initialised(client, __func__);
    int remote = direction == CONMON_CHANNEL_DIRECTION_REMOTE;
    // Only remote registrations need a domain; a local one is allowed before the client has an
    // identity.
    if (remote && conmon_client_identity_is_none(client))
        return AUD_ERR_INVALIDSTATE;
    // In mode 2 with a managed identity, a local-direction registration or any LOCAL channel one
    // fails with AUD_ERR_INVALIDSTATE before the callback is stored.
    int managed = conmon_client_identity_is_managed(client);
    // A managed domain carries no local traffic for a client of that mode.
    if (ccq_component_mode(client) == 2 && managed && (!remote || channel_type == CONMON_CHANNEL_TYPE_LOCAL))
        return AUD_ERR_INVALIDSTATE;
    // Both indexes are in range: channel_type through ccq_in_mask and direction through the first
    // check. The callback is stored before routing, so serial and vendor broadcast channels keep
    // it even though no request is sent for them.
    client->message_callbacks[channel_type][direction] = on_message;
    // Deregistering sends port 0; registering for metering sends the client's metering port.
    uint16_t port = on_message ? ccq_port_for(client, channel_type) : 0;
    // A remote registration in a managed domain goes to the DDM rather than to the local server.
    if (remote && managed)
        return conmon_client_ddm_register_monitoring(client->ddm, callback, handle, channel_type, direction, port,
                                                     on_message != NULL);
    // Serial and vendor broadcast messages arrive on the client's own
    // multicast channels; the server has nothing to forward.
    if (channel_type == CONMON_CHANNEL_TYPE_SERIAL || channel_type == CONMON_CHANNEL_TYPE_VENDOR_BROADCAST) {
        // No request is made, so the callback is never run; the handle is cleared to mark that
        // none is pending.
        if (handle)
            *handle = NULL;
        return AUD_SUCCESS;
    }
    aud_error result = conmon_ipc_register_init(client->ipc_tx, sizeof(client->ipc_tx), ccq_version(client), 0,
                                                on_message != NULL, channel_type, direction, port);
    if (result != AUD_SUCCESS)
        return result;
    return ccq_send(client, callback, handle, __func__, AUD_LOG_DEBUG);
}

aud_error conmon_client_get_monitoring_callback(const conmon_client *client, uint16_t channel_type,
                                                uint16_t direction, conmon_client_message_callback *callback)
{
    // Both indexes are checked against the table bounds because they read message_callbacks
    // directly.
    if (!client || !callback || channel_type >= CONMON_CHANNEL_TYPE_COUNT || direction >= CONMON_CLIENT_DIRECTIONS)
        return AUD_ERR_INVALIDPARAMETER;
    if (conmon_client_local_get_state(client->local) != CONMON_CLIENT_LOCAL_CONNECTED)
        return AUD_ERR_NOTCONN;
    *callback = client->message_callbacks[channel_type][direction];
    return AUD_SUCCESS;
}

aud_error conmon_client_send_control_message(conmon_client *client, conmon_request_callback callback,
                                             conmon_request **handle, const char *target_device_name,
                                             uint16_t message_class, const uint8_t *vendor_id, const uint8_t *body,
                                             size_t length, const conmon_ipc_timeout *timeout)
{
    if (!client || (length && !body))
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(ccq_log(client), AUD_LOG_DEBUG, "%s: starting\n", __func__);
    if (conmon_client_identity_is_none(client))
        return AUD_ERR_INVALIDSTATE;
    // Same limits as ccq_check_body, with the vendor head always checked for control messages.
    if (length > client->max_body_size)
        return AUD_ERR_TRUNCATED;
    if (ccq_is_lumivane(vendor_id) && length < k_lumivane_head_size) {
        aud_log_printf(ccq_log(client), AUD_LOG_ERROR, "%s: message (body) size too small %u\n", __func__,
                       (unsigned int)length);
        return AUD_ERR_MSGSIZE;
    }
    // A NULL or empty target, or one equal to the client's own device name (case-sensitive,
    // bounded by that name buffer), counts as local.
    int local = !target_device_name || !target_device_name[0] ||
                strncmp(target_device_name, client->connect.device_name, sizeof(client->connect.device_name)) == 0;
    int managed = conmon_client_identity_is_managed(client);
    int through_ddm = 0;
    // Without a dapi component the message always goes through the local IPC server.
    if (client->component) {
        // In mode 2 a managed client may not send to itself and otherwise uses the DDM whenever
        // managed; mode 3 always uses IPC; in mode 1 only a managed client's message to another
        // device uses the DDM. For example, in mode 1, managed, a target named differently from
        // the client goes to the DDM, while the same call with an empty target goes over IPC.
        switch (ccq_component_mode(client)) {
        case 2:
            if (managed && local)
                return AUD_ERR_INVALIDSTATE;
            through_ddm = managed;
            break;
        case 3:
            break;
        case 1:
            through_ddm = managed && !local;
            break;
        default:
            // Any other mode, 0 included, is refused.
            return AUD_ERR_INVALIDSTATE;
        }
    }
    if (through_ddm)
        return conmon_client_ddm_send_control_message(client->ddm, callback, handle, target_device_name,
                                                      message_class, vendor_id, body, length, timeout);
    // Unlike monitoring messages, a control message carries the caller's timeout and target device
    // name.
    aud_error result = conmon_ipc_send_message_init(client->ipc_tx, sizeof(client->ipc_tx), ccq_version(client), 0,
                                                    CONMON_CHANNEL_TYPE_CONTROL, timeout, target_device_name,
                                                    message_class, vendor_id, body, length);
    if (result != AUD_SUCCESS)
        return result;
    return ccq_send(client, callback, handle, __func__, AUD_LOG_DEBUG);
}

aud_error conmon_client_subscribe(conmon_client *client, conmon_request_callback callback, conmon_request **handle,
                                  uint16_t channel_type, const char *device_name)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(ccq_log(client), AUD_LOG_DEBUG, "%s: starting\n", __func__);
    // The mask check comes before the domain check inside ccq_subscribe, so a disabled channel
    // type reports not initialised even without a domain.
    if (!ccq_in_mask(client, channel_type))
        return ccq_not_initialised(client, __func__);
    return ccq_subscribe(client, callback, handle, channel_type, device_name, 1, __func__);
}

aud_error conmon_client_unsubscribe(conmon_client *client, conmon_request_callback callback,
                                    conmon_request **handle, uint16_t channel_type, const char *device_name)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(ccq_log(client), AUD_LOG_DEBUG, "%s: starting\n", __func__);
    if (!ccq_in_mask(client, channel_type))
        return ccq_not_initialised(client, __func__);
    aud_error result = ccq_subscribe(client, callback, handle, channel_type, device_name, 0, __func__);
    // The record goes whether or not the request went out: the
    // application no longer wants the channel.
    conmon_subscription_rx_key key = {channel_type, device_name, 0};
    // A NULL device name skips the lookup, so only named records are removed; the key's last field
    // is 0.
    conmon_subscription *record = device_name ? conmon_subscription_table_find_name(client->rx_table, &key) : NULL;
    if (record)
        conmon_subscription_table_remove(client->rx_table, record);
    return result;
}

aud_error conmon_client_set_tx_metering_enabled(conmon_client *client, conmon_request_callback callback,
                                                conmon_request **handle, int enabled)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(ccq_log(client), AUD_LOG_DEBUG, "%s: starting\n", __func__);
    if (!ccq_in_mask(client, CONMON_CHANNEL_TYPE_METERING))
        return ccq_not_initialised(client, __func__);
    // enabled is normalised to 0 or 1 to compare with the stored flag; a repeated call with the
    // same state returns success without sending anything.
    uint32_t flag = enabled ? 1u : 0u;
    if (flag == client->tx_metering_enabled)
        return AUD_SUCCESS;
    aud_error result = conmon_ipc_tx_metering_init(client->ipc_tx, sizeof(client->ipc_tx), ccq_version(client), 0,
                                                   enabled);
    if (result == AUD_SUCCESS)
        result = ccq_send(client, callback, handle, __func__, AUD_LOG_DEBUG);
    // Only a successful disable changes state here: the stored flag goes to 0 and the tx
    // subscription table is cleared. A failed encode or send leaves both as they were.
    if (result == AUD_SUCCESS && !flag) {
        client->tx_metering_enabled = 0;
        conmon_subscription_table_clear(client->tx_table);
    }
    return result;
}

int conmon_client_is_tx_metering_enabled(const conmon_client *client)
{
    // A NULL client reads as disabled.
    return client ? (int)client->tx_metering_enabled : 0;
}

aud_error conmon_client_send_noop(conmon_client *client, conmon_request_callback callback, conmon_request **handle)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(ccq_log(client), k_log_level_noop, "%s: starting\n", __func__);
    // Managed goes to the DDM, ad hoc sends a header-only NULL opcode over IPC, and a client with
    // no domain sends nothing. Results of the no-op are ignored: any non-NULL client gets
    // AUD_SUCCESS.
    if (conmon_client_identity_is_managed(client)) {
        conmon_client_ddm_send_noop(client->ddm);
    } else if (conmon_client_identity_is_adhoc(client) &&
               conmon_ipc_header_init(client->ipc_tx, sizeof(client->ipc_tx), ccq_version(client), 0,
                                      CONMON_IPC_OPCODE_NULL, CONMON_IPC_STATUS_REQUEST) == AUD_SUCCESS) {
        ccq_send(client, callback, handle, __func__, k_log_level_noop);
    }
    return AUD_SUCCESS;
}

// Control and monitoring bodies share the one limit in max_body_size; a NULL client gives 0.
uint32_t conmon_client_get_max_control_body_size(const conmon_client *client)
{
    return client ? client->max_body_size : 0;
}

uint32_t conmon_client_get_max_monitoring_body_size(const conmon_client *client)
{
    return client ? client->max_body_size : 0;
}

aud_error conmon_client_send_monitoring_message(conmon_client *client, conmon_request_callback callback,
                                                conmon_request **handle, uint16_t channel_type,
                                                uint16_t message_class, const uint8_t *vendor_id, const uint8_t *body,
                                                size_t length)
{
    // Past this check the channel type is in the mask, the body fits and the client has a domain.
    aud_error result = ccq_check_monitoring_message(client, __func__, channel_type, vendor_id, body, length);
    if (result != AUD_SUCCESS)
        return result;
    int managed = conmon_client_identity_is_managed(client);
    int mode = ccq_component_mode(client);
    // Mode 2 refuses LOCAL channel messages in a managed domain, as registration does.
    if (client->component && mode == 2 && channel_type == CONMON_CHANNEL_TYPE_LOCAL && managed)
        return AUD_ERR_INVALIDSTATE;
    switch (channel_type) {
    // Metering always leaves on the client's UDP channel, whatever the domain or mode.
    case CONMON_CHANNEL_TYPE_METERING:
        return ccq_send_monitoring_udp(client, handle, channel_type, message_class, vendor_id, body, length,
                                       __func__);
    case CONMON_CHANNEL_TYPE_STATUS:
    case CONMON_CHANNEL_TYPE_MONITORING:
        // With a component, status and monitoring messages are allowed only in modes 1 and 3;
        // without one they always go over IPC.
        if (client->component && mode != 1 && mode != 3)
            return AUD_ERR_INVALIDSTATE;
        break;
    case CONMON_CHANNEL_TYPE_BROADCAST:
        // Broadcast goes to the DDM only for a managed client with a component; otherwise it falls
        // through to IPC.
        if (client->component && managed)
            return conmon_client_ddm_send_monitoring_message(client->ddm, callback, handle, channel_type,
                                                             message_class, vendor_id, body, length);
        break;
    case CONMON_CHANNEL_TYPE_LOCAL:
        break;
    case CONMON_CHANNEL_TYPE_SERIAL:
    case CONMON_CHANNEL_TYPE_VENDOR_BROADCAST:
        // Serial and vendor broadcast use the DDM under the same condition; otherwise they leave
        // on the client's own channel, not through the server.
        if (client->component && managed)
            return conmon_client_ddm_send_monitoring_message(client->ddm, callback, handle, channel_type,
                                                             message_class, vendor_id, body, length);
        return ccq_send_monitoring_udp(client, handle, channel_type, message_class, vendor_id, body, length,
                                       __func__);
    // Any other type, control and keepalive included, is refused here.
    default:
        return AUD_ERR_INVALIDPARAMETER;
    }
    return ccq_send_monitoring_ipc(client, callback, handle, channel_type, message_class, vendor_id, body, length,
                                   __func__);
}

aud_error conmon_client_send_monitoring_message_to_ddm(conmon_client *client, conmon_request_callback callback,
                                                       conmon_request **handle, uint16_t channel_type,
                                                       uint16_t message_class, const uint8_t *vendor_id,
                                                       const uint8_t *body, size_t length)
{
    aud_error result = ccq_check_monitoring_message(client, __func__, channel_type, vendor_id, body, length);
    if (result != AUD_SUCCESS)
        return result;
    int managed = conmon_client_identity_is_managed(client);
    // Types sent over UDP are not supported on this path; status, broadcast and monitoring are
    // allowed only when the client is not managed, and LOCAL always.
    switch (channel_type) {
    case CONMON_CHANNEL_TYPE_METERING:
    case CONMON_CHANNEL_TYPE_SERIAL:
    case CONMON_CHANNEL_TYPE_VENDOR_BROADCAST:
        return AUD_ERR_NOTSUPPORTED;
    case CONMON_CHANNEL_TYPE_STATUS:
    case CONMON_CHANNEL_TYPE_BROADCAST:
    case CONMON_CHANNEL_TYPE_MONITORING:
        if (managed)
            return AUD_ERR_NOTSUPPORTED;
        break;
    case CONMON_CHANNEL_TYPE_LOCAL:
        break;
    default:
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Unlike conmon_client_send_monitoring_message, this always goes through the local IPC server,
    // never the DDM or UDP.
    result = conmon_ipc_send_message_to_ddm_init(client->ipc_tx, sizeof(client->ipc_tx), ccq_version(client), 0,
                                                 channel_type, message_class, vendor_id, body, length, 1);
    if (result != AUD_SUCCESS)
        return result;
    return ccq_send(client, callback, handle, __func__, AUD_LOG_DEBUG);
}

aud_error conmon_client_subscribe_global(conmon_client *client, conmon_request_callback callback,
                                         conmon_request **handle, uint16_t channel_type)
{
    if (!client || channel_type >= CONMON_CHANNEL_TYPE_COUNT)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(ccq_log(client), AUD_LOG_DEBUG, "%s: starting\n", __func__);
    // Without a domain nothing can be sent yet; the wish is kept.
    aud_error result = conmon_client_identity_is_none(client)
                           ? AUD_SUCCESS
                           : ccq_subscribe(client, callback, handle, channel_type, NULL, 1, __func__);
    if (result == AUD_SUCCESS)
        client->global_subscriptions[channel_type] = 1;
    return result;
}

aud_error conmon_client_unsubscribe_global(conmon_client *client, conmon_request_callback callback,
                                           conmon_request **handle, uint16_t channel_type)
{
    if (!client || channel_type >= CONMON_CHANNEL_TYPE_COUNT)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(ccq_log(client), AUD_LOG_DEBUG, "%s: starting\n", __func__);
    // The flag is cleared even when the request fails, including with no domain, where
    // ccq_subscribe returns AUD_ERR_INVALIDSTATE.
    aud_error result = ccq_subscribe(client, callback, handle, channel_type, NULL, 0, __func__);
    client->global_subscriptions[channel_type] = 0;
    return result;
}

int conmon_client_is_subscribed_global(const conmon_client *client, uint16_t channel_type)
{
    // Out-of-range types and a NULL client read as not subscribed.
    return client && channel_type < CONMON_CHANNEL_TYPE_COUNT ? (int)client->global_subscriptions[channel_type] : 0;
}

conmon_subscription *conmon_client_find_rx_subscription(conmon_client *client, uint16_t channel_type,
                                                        const char *device_name)
{
    if (!client || !device_name)
        return NULL;
    // Looks up by channel type and name; the key's third field is left 0.
    conmon_subscription_rx_key key = {channel_type, device_name, 0};
    return conmon_subscription_table_find_rx(client->rx_table, &key);
}

uint16_t conmon_client_get_rx_subscription_count(const conmon_client *client)
{
    return client ? conmon_subscription_table_get_count(client->rx_table) : 0;
}

conmon_subscription *conmon_client_get_rx_subscription(conmon_client *client, uint16_t index)
{
    // index counts records in use, from 0 up to the value of
    // conmon_client_get_rx_subscription_count.
    return client ? conmon_subscription_table_get_record_in_use(client->rx_table, index) : NULL;
}

namespace {

int ccq_has_instance_id(const conmon_subscription *record)
{
    // A record's instance_id is compared only when this flag is set; a NULL record has none.
    return record && (record->flags & CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID);
}

} // namespace

const char *conmon_client_find_device_name(const conmon_client *client, const conmon_instance_id *id)
{
    if (!client || !id)
        return NULL;
    // The client's own instance is matched first, so its own name wins over any record.
    if (conmon_instance_id_equals(id, &client->connect.instance_id))
        return client->connect.device_name;
    uint16_t count = conmon_subscription_table_get_count(client->rx_table);
    for (uint16_t n = 0; n < count; n++) {
        const conmon_subscription *record = conmon_subscription_table_get_record_in_use(client->rx_table, n);
        // Records match on device_id bytes alone, and the first match in table order wins.
        if (ccq_has_instance_id(record) &&
            memcmp(record->instance_id.device_id, id->device_id, sizeof(id->device_id)) == 0)
            return record->device_name;
    }
    // Last, while a message is being dispatched, its sender's name is returned when the id matches
    // the instance id in that message's head; both fields must be set.
    if (client->dispatch_sender && client->dispatch_head) {
        conmon_instance_id sender;
        conmon_message_head_get_instance_id(client->dispatch_head, &sender);
        if (conmon_instance_id_equals(id, &sender))
            return client->dispatch_sender;
    }
    return NULL;
}

const conmon_instance_id *conmon_client_find_instance_id(const conmon_client *client, const char *device_name)
{
    if (!client || !device_name || !device_name[0])
        return NULL;
    // The client's own name matches case-insensitively; record names below match case-sensitively,
    // each bounded by its name buffer.
    if (strncasecmp(device_name, client->connect.device_name, sizeof(client->connect.device_name)) == 0)
        return &client->connect.instance_id;
    uint16_t count = conmon_subscription_table_get_count(client->rx_table);
    for (uint16_t n = 0; n < count; n++) {
        const conmon_subscription *record = conmon_subscription_table_get_record_in_use(client->rx_table, n);
        if (ccq_has_instance_id(record) &&
            strncmp(record->device_name, device_name, sizeof(record->device_name)) == 0)
            return &record->instance_id;
    }
    return NULL;
}
