// Requests of the conmon client after connecting: the device name, remote
// control, registration for control and monitoring messages, subscriptions,
// control and monitoring messages, and transmit metering. Each request is
// encoded in the client's transmit buffer and sent before its function
// returns, so a callback may issue the next one.

#include "conmon_client_internal.h"

#include <string.h>

namespace {

// The Lumivane vendor head that every body of that vendor starts with.
const size_t k_lumivane_head_size = 8;
// Level of the no-op request's log lines: below Debug, for it runs often.
const unsigned int k_log_level_noop = AUD_LOG_DEBUG + 1;

aud_log *ccq_log(const conmon_client *client)
{
    return client->env ? client->env->log : NULL;
}

int ccq_in_mask(const conmon_client *client, uint16_t channel_type)
{
    return channel_type < CONMON_CHANNEL_TYPE_COUNT && (client->config.channel_mask & (1u << channel_type));
}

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
    aud_error result = conmon_client_local_send_request(client->local, callback, handle, client->ipc_tx);
    if (result != AUD_SUCCESS) {
        char text[AUD_ERROR_MESSAGE_SIZE];
        aud_log_printf(ccq_log(client), level, "%s: error sending message: %s\n", function,
                       aud_error_message(result, text));
    }
    aud_log_printf(ccq_log(client), level, "%s: finished\n", function);
    return result;
}

uint16_t ccq_version(const conmon_client *client)
{
    return client->config.ipc_version;
}

// The port a remote end sends metering to: only metering carries one.
uint16_t ccq_port_for(const conmon_client *client, uint16_t channel_type)
{
    return channel_type == CONMON_CHANNEL_TYPE_METERING ? conmon_client_get_metering_port(client) : 0;
}

int ccq_is_lumivane(const uint8_t *vendor_id)
{
    return vendor_id && memcmp(vendor_id, CONMON_VENDOR_ID_LUMIVANE, CONMON_VENDOR_ID_SIZE) == 0;
}

} // namespace

aud_error conmon_client_set_aurel_device_name(conmon_client *client, conmon_request_callback callback,
                                              conmon_request **handle, const char *name)
{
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
    client->control_callbacks[CONMON_CHANNEL_DIRECTION_REMOTE] = on_message;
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
    if (conmon_client_local_get_state(client->local) != CONMON_CLIENT_LOCAL_CONNECTED)
        return AUD_ERR_NOTCONN;
    *callback = client->control_callbacks[CONMON_CHANNEL_DIRECTION_REMOTE];
    return AUD_SUCCESS;
}

aud_error conmon_client_register_monitoring_messages(conmon_client *client, conmon_request_callback callback,
                                                     conmon_request **handle, uint16_t channel_type,
                                                     uint16_t direction, conmon_client_message_callback on_message)
{
    if (!client || direction >= CONMON_CLIENT_DIRECTIONS || channel_type == CONMON_CHANNEL_TYPE_CONTROL)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(ccq_log(client), AUD_LOG_DEBUG, "%s: starting\n", __func__);
    if (!ccq_in_mask(client, channel_type))
        return ccq_not_initialised(client, __func__);
    client->message_callbacks[channel_type][direction] = on_message;
    // Serial and vendor broadcast messages arrive on the client's own
    // multicast channels; the server has nothing to forward.
    if (channel_type == CONMON_CHANNEL_TYPE_SERIAL || channel_type == CONMON_CHANNEL_TYPE_VENDOR_BROADCAST) {
        if (handle)
            *handle = NULL;
        return AUD_SUCCESS;
    }
    uint16_t port = on_message ? ccq_port_for(client, channel_type) : 0;
    aud_error result = conmon_ipc_register_init(client->ipc_tx, sizeof(client->ipc_tx), ccq_version(client), 0,
                                                on_message != NULL, channel_type, direction, port);
    if (result != AUD_SUCCESS)
        return result;
    return ccq_send(client, callback, handle, __func__, AUD_LOG_DEBUG);
}

aud_error conmon_client_get_monitoring_callback(const conmon_client *client, uint16_t channel_type,
                                                uint16_t direction, conmon_client_message_callback *callback)
{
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
    if (length > client->max_body_size)
        return AUD_ERR_TRUNCATED;
    if (ccq_is_lumivane(vendor_id) && length < k_lumivane_head_size) {
        aud_log_printf(ccq_log(client), AUD_LOG_ERROR, "%s: message (body) size too small %u\n", __func__,
                       (unsigned int)length);
        return AUD_ERR_MSGSIZE;
    }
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
    if (!ccq_in_mask(client, channel_type))
        return ccq_not_initialised(client, __func__);
    aud_error result = conmon_ipc_subscribe_init(client->ipc_tx, sizeof(client->ipc_tx), ccq_version(client), 0,
                                                 channel_type, device_name, ccq_port_for(client, channel_type));
    if (result != AUD_SUCCESS)
        return result;
    return ccq_send(client, callback, handle, __func__, AUD_LOG_DEBUG);
}

aud_error conmon_client_unsubscribe(conmon_client *client, conmon_request_callback callback,
                                    conmon_request **handle, uint16_t channel_type, const char *device_name)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(ccq_log(client), AUD_LOG_DEBUG, "%s: starting\n", __func__);
    if (!ccq_in_mask(client, channel_type))
        return ccq_not_initialised(client, __func__);
    aud_error result = conmon_ipc_unsubscribe_init(client->ipc_tx, sizeof(client->ipc_tx), ccq_version(client), 0,
                                                   channel_type, device_name, 0);
    if (result == AUD_SUCCESS)
        result = ccq_send(client, callback, handle, __func__, AUD_LOG_DEBUG);
    // The record goes whether or not the request went out: the
    // application no longer wants the channel.
    conmon_subscription_rx_key key = {channel_type, device_name, 0};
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
    uint32_t flag = enabled ? 1u : 0u;
    if (flag == client->tx_metering_enabled)
        return AUD_SUCCESS;
    aud_error result = conmon_ipc_tx_metering_init(client->ipc_tx, sizeof(client->ipc_tx), ccq_version(client), 0,
                                                   enabled);
    if (result == AUD_SUCCESS)
        result = ccq_send(client, callback, handle, __func__, AUD_LOG_DEBUG);
    if (result == AUD_SUCCESS && !flag) {
        client->tx_metering_enabled = 0;
        conmon_subscription_table_clear(client->tx_table);
    }
    return result;
}

int conmon_client_is_tx_metering_enabled(const conmon_client *client)
{
    return client ? (int)client->tx_metering_enabled : 0;
}

aud_error conmon_client_send_noop(conmon_client *client, conmon_request_callback callback, conmon_request **handle)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_printf(ccq_log(client), k_log_level_noop, "%s: starting\n", __func__);
    if (conmon_ipc_header_init(client->ipc_tx, sizeof(client->ipc_tx), ccq_version(client), 0,
                               CONMON_IPC_OPCODE_NULL, CONMON_IPC_STATUS_REQUEST) == AUD_SUCCESS)
        ccq_send(client, callback, handle, __func__, k_log_level_noop);
    return AUD_SUCCESS;
}

uint32_t conmon_client_get_max_control_body_size(const conmon_client *client)
{
    return client ? client->max_body_size : 0;
}

uint32_t conmon_client_get_max_monitoring_body_size(const conmon_client *client)
{
    return client ? client->max_body_size : 0;
}
