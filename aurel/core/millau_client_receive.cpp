// Millau client: what arrives on its socket. Datagrams from the proxy
// (hello answers, update requests) are handled here; packets for the owner
// go to its packet callback.

#include <stdio.h>
#include <string.h>

#include "aud_log.h"
#include "millau_client_internal.h"
#include "millau_client_record.h"
#include "millau_messages.h"

namespace {

// Only an answer whose request id matches the newest hello or keepalive and whose status is 0
// counts. For a custom client, a keepalive answer while connected with an unchanged component id
// only resets the unanswered keepalive count. Any other answer takes the component id the proxy
// gave. A partial grant, for example 2 granted of 4 asked, returns before connecting. Every other
// accepted answer, including any from a non-custom client, moves the client to connected and tells
// the state callback.
void millau_client_handle_local_device_message(millau_client_udp *client, const ddp_message *message)
{
    aud_log *log = millau_client_log(client);
    uint16_t request_id = 0;
    uint16_t status = 0;
    millau_hello_response hello;
    memset(&hello, 0, sizeof(hello));
    aud_error result = millau_msg_read_hello_response(message, &request_id, &status, &hello);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Message hello response read failed %s\n", __func__,
                       millau_client_error_name(result));
        return;
    }
    // hello_request_id holds only the newest id, so an answer to an earlier hello or keepalive is
    // dropped here.
    if (request_id != client->hello_request_id) {
        aud_log_printf(log, AUD_LOG_WARNING, "%s: Response id mismatch expected %u got %u\n", __func__,
                       (unsigned)client->hello_request_id, (unsigned)request_id);
        return;
    }
    if (status != 0) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Hello response status in error %u \n", __func__, (unsigned)status);
        return;
    }
    if (client->config.custom) {
        if (hello.keepalive && client->state == MILLAU_CLIENT_STATE_CONNECTED &&
            hello.component_id == client->component_id) {
            client->unanswered_keepalives = 0;
            return;
        }
        client->component_id = hello.component_id;
        aud_log_printf(log, AUD_LOG_NOTICE, " *** CLIENT HAS DYNAMIC ID %d ***  (got/req) %d/%d\n",
                       (int)hello.component_id, (int)hello.granted_count, (int)client->config.id_count);
        if (hello.granted_count && client->config.id_count && hello.granted_count < client->config.id_count) {
            // Fewer ids than asked for would let two components share one:
            // keep saying hello until the proxy grants the whole block.
            return;
        }
        // The reader zeroes the response, so a count of 0 means the proxy sent none and the
        // earlier grant is kept.
        if (hello.granted_count) {
            client->granted_count = hello.granted_count;
        }
    }
    millau_client_to_state(client, MILLAU_CLIENT_STATE_CONNECTED, true);
}

// Answers an update request with a no-error update response and no payload. The packet comes from
// the client's tx packet. Once init has succeeded, the tx packet is released on every path,
// whether the add or the send failed.
aud_error millau_client_send_update_response(millau_client_udp *client, uint16_t request_id)
{
    aud_log *log = millau_client_log(client);
    ddp_packet packet;
    aud_error result = millau_client_udp_init_response_packet(client, &packet);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Unable to init response packet header %d\n", __func__, result);
        return result;
    }
    // The proxy flag is the same header bit that routes received datagrams to the proxy handler
    // instead of the owner.
    ddp_packet_set_proxy_flag(&packet);
    result = millau_msg_add_update_response(&packet, request_id, DDP_STATUS_NO_ERROR);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Unable to add 'update' response  %d\n", __func__, result);
    } else {
        result = millau_client_send_datagram(client, packet.buffer, packet.length);
        if (result != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_ERROR, "%s: Unable to send hello response %x\n", __func__, result);
        }
    }
    millau_client_udp_release_tx_packet(client);
    return result;
}

// Stores a value the proxy reported; event when it differs from the stored
// one, else 0.
template <typename T>
uint32_t millau_client_take(T *stored, T reported, uint32_t event)
{
    // For example, stored 3 and reported 3 returns 0 and leaves the value alone, while reported 5
    // stores 5 and returns event.
    if (*stored == reported) {
        return 0;
    }
    *stored = reported;
    return event;
}

// Stores an 8-byte id the proxy reported and logs it as hex text.
void millau_client_take_id(aud_log *log, int level, const char *format, uint8_t (&stored)[8],
                           const uint8_t *reported)
{
    memcpy(stored, reported, sizeof(stored));
    // Two hex digits per byte plus a terminator: 17 characters for the 8 bytes.
    char text[2 * sizeof(stored) + 1];
    for (size_t i = 0; i < sizeof(stored); ++i) {
        // Each call writes two digits and a NUL that the next call overwrites; the last NUL ends
        // the text.
        snprintf(text + 2 * i, 3, "%02x", stored[i]);
    }
    // The format's first %s gets the update handler's name, because __func__ here would name this
    // helper.
    aud_log_printf(log, level, format, "millau_client_handle_update_request", text);
}

// Applies an update request from the proxy to the client's record, collects an event bit for each
// change, hands the bits to the event flags callback and then answers the request. A request for
// another component id is logged and dropped with no answer. The answer is sent after the
// callback, so the callback already sees the new values.
void millau_client_handle_update_request(millau_client_udp *client, const ddp_message *message)
{
    aud_log *log = millau_client_log(client);
    uint16_t request_id = 0;
    millau_update update;
    aud_error result = millau_msg_read_update_request(message, &request_id, &update);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error unable to read 'update' request %d\n", __func__, result);
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Handle update request failed %s\n", __func__,
                       millau_client_error_name(result));
        return;
    }
    if (update.component_id != client->component_id) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Component id mismatch expected %d got %d\n", __func__,
                       (int)client->component_id, (int)update.component_id);
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Handle update request failed %s\n", __func__,
                       millau_client_error_name(AUD_ERR_INVALIDDATA));
        return;
    }

    uint32_t events = 0;
    // The ids are copied whenever present and raise no event bit.
    if (update.local_id) {
        millau_client_take_id(log, AUD_LOG_DEBUG, "%s: Local id %s \n", client->local_id, update.local_id);
    }
    if (update.remote_id) {
        millau_client_take_id(log, AUD_LOG_NOTICE, "%s: Remote Id %s\n", client->remote_id, update.remote_id);
    }
    if (update.domain_id) {
        memcpy(client->domain_id, update.domain_id, sizeof(client->domain_id));
    }

    aud_log_printf(log, AUD_LOG_DEBUG, "%s: flags %04x mask %04x \n", __func__, update.update_flags,
                   update.update_flags_mask);
    // Every accepted update marks the update flags as reported, even when they are unchanged.
    client->reported |= MILLAU_REPORTED_UPDATE;
    if (update.update_flags != client->update_flags) {
        // Only bits going from 0 to 1 count. For example, old 0x1 and new 0x5 give became_set 0x4,
        // which asks for reregistration, while clearing 0x4 does not.
        uint32_t became_set = update.update_flags & ~client->update_flags;
        client->update_flags = update.update_flags;
        events |= MILLAU_EVENT_UPDATE_FLAGS_CHANGED;
        if (became_set & 0x4) {
            client->reregister_pending = true;
        }
    }
    // A nonzero generation that differs from the stored one asks for reregistration. Generation 0
    // resets the stored value only when flag 0x4 is clear, so any later nonzero generation then
    // differs from it.
    if (update.generation != 0) {
        if (update.generation != client->generation) {
            client->generation = update.generation;
            client->reregister_pending = true;
        }
    } else if (!(update.update_flags & 0x4)) {
        client->generation = 0;
    }

    // Enrollment is reported with an event on every update, while the ddm connection raises its
    // event only when it changes.
    bool enrolled = (update.state & MILLAU_UPDATE_STATE_ENROLLED) != 0;
    bool ddm_connected = (update.state & MILLAU_UPDATE_STATE_DDM_CONNECTED) != 0;
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: device enrollment is %d\n", __func__, (int)enrolled);
    client->reported |= MILLAU_REPORTED_ENROLMENT;
    client->enrolled = enrolled;
    events |= MILLAU_EVENT_ENROLMENT_REPORTED;
    // reregister_pending stays set across updates while the device is not enrolled, and the event
    // fires once, on the first update that reports enrollment.
    if (client->reregister_pending && client->enrolled) {
        client->reregister_pending = false;
        events |= MILLAU_EVENT_REREGISTER;
    }
    events |= millau_client_take(&client->ddm_connected, ddm_connected, MILLAU_EVENT_DDM_CONNECTED_CHANGED);

    // Only bits 0x1 and 0x100 named by the mask are taken over. For example, stored 0x101 with
    // policy 0x000 and mask 0x001 gives 0x100. The event is raised whenever the policy is present,
    // even if nothing changed.
    if (update.present & MILLAU_UPDATE_HAS_INTERFACE_POLICY) {
        aud_log_printf(log, AUD_LOG_DEBUG, "%s: intf policy is %0x4x [%0x4x]", __func__, update.interface_policy,
                       update.interface_policy_mask);
        client->reported |= MILLAU_REPORTED_INTERFACE_POLICY;
        const uint32_t bits[] = {0x1, 0x100};
        for (uint32_t bit : bits) {
            if (update.interface_policy_mask & bit) {
                client->interface_policy = (client->interface_policy & ~bit) | (update.interface_policy & bit);
            }
        }
        events |= MILLAU_EVENT_INTERFACE_POLICY;
    }
    if (update.access_present) {
        aud_log_printf(log, AUD_LOG_DEBUG, "local access policy is %u", (unsigned)update.local_access_policy);
        events |= millau_client_take(&client->local_access_policy, update.local_access_policy,
                                     MILLAU_EVENT_LOCAL_ACCESS_CHANGED);
        events |= millau_client_take(&client->remote_access_level, update.remote_access_level,
                                     MILLAU_EVENT_REMOTE_ACCESS_CHANGED);
    }
    if (update.flag_bytes_present) {
        events |= millau_client_take(&client->flag_byte, update.flag_byte, MILLAU_EVENT_FLAG_BYTE_CHANGED);
        events |= millau_client_take(&client->further_byte, update.further_byte, MILLAU_EVENT_FURTHER_BYTE_CHANGED);
    }
    if (update.short_value_present) {
        events |= millau_client_take(&client->short_value, update.short_value, MILLAU_EVENT_SHORT_VALUE_CHANGED);
    }
    if (update.present & MILLAU_UPDATE_HAS_DOMAIN_NAME) {
        // A present name with a null pointer compares as empty, so it clears a stored name and
        // raises the event.
        const char *name = update.domain_name ? update.domain_name : "";
        // The compare is bounded by the buffer. The memset plus a copy that stops one byte short
        // keep the stored name terminated.
        if (strncmp(name, client->domain_name, sizeof(client->domain_name)) != 0) {
            memset(client->domain_name, 0, sizeof(client->domain_name));
            strncpy(client->domain_name, name, sizeof(client->domain_name) - 1);
            events |= MILLAU_EVENT_DOMAIN_NAME_CHANGED;
        }
    }
    // The event is raised only when the 16 bytes differ from the stored ones.
    if (update.peer_group_id && memcmp(update.peer_group_id, client->peer_group_id, sizeof(client->peer_group_id))) {
        memcpy(client->peer_group_id, update.peer_group_id, sizeof(client->peer_group_id));
        events |= MILLAU_EVENT_PEER_GROUP_ID_CHANGED;
    }

    aud_log_printf(log, AUD_LOG_DEBUG, "%s(%s) Millau event flags are (%04x)\n", __func__,
                   millau_client_state_to_string(client->state), events);
    // The enrolment bit is always set above, so the callback runs on every accepted update.
    if (client->event_flags_callback) {
        aud_log_printf(log, AUD_LOG_DEBUG, "trigger with 0x%04x", events);
        client->event_flags_callback(client, events);
    }

    result = millau_client_send_update_response(client, request_id);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Send update response failed %s\n", __func__,
                       millau_client_error_name(result));
    }
}

// Handles only the first message of a proxy-flagged packet, and only when it is a hello response
// or an update request; anything else is logged and ignored.
void millau_client_handle_proxy_packet(millau_client_udp *client, const ddp_reader *reader)
{
    aud_log *log = millau_client_log(client);
    ddp_message message;
    aud_error result = ddp_reader_open_message(reader, &message, 0);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: failed to get message from packet: %s", __func__,
                       millau_client_error_name(result));
        aud_log_printf(log, AUD_LOG_ERROR, "%s:Message read failed %s\n", __func__, millau_client_error_name(result));
        return;
    }
    uint8_t kind = ddp_reader_get_kind(reader);
    if (kind == DDP_PACKET_KIND_RESPONSE && message.opcode == k_millau_opcode_hello) {
        millau_client_handle_local_device_message(client, &message);
    } else if (kind == DDP_PACKET_KIND_REQUEST && message.opcode == k_millau_opcode_update) {
        // The reader lives on handle_datagram's stack, so rx_request points at it only while the
        // update is handled and is cleared right after.
        client->rx_request = reader;
        millau_client_handle_update_request(client, &message);
        client->rx_request = NULL;
    } else {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Invalid message: op=0x%04x dir=%u %s\n", __func__,
                       (unsigned)message.opcode, (unsigned)kind, ddp_packet_kind_to_string(kind));
    }
}

// Passes a packet meant for the owner to its packet callback, whose second argument is 1 for a
// request and 0 for a response. A response gets no reply packet. With auto_response on, a
// request's callback gets a response packet to fill, which is then sent and the tx packet
// released. Without auto_response, the callback gets NULL and nothing is sent here.
void millau_client_handle_owner_packet(millau_client_udp *client, const ddp_reader *reader)
{
    aud_log *log = millau_client_log(client);
    uint8_t kind = ddp_reader_get_kind(reader);
    if (kind != DDP_PACKET_KIND_REQUEST && kind != DDP_PACKET_KIND_RESPONSE) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: invalid packet direction %u\n", __func__, (unsigned)kind);
        return;
    }
    if (!client->packet_callback) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: NO callback registered\n", __func__);
        return;
    }
    if (kind == DDP_PACKET_KIND_RESPONSE) {
        client->packet_callback(client, 0, reader, NULL);
        return;
    }
    // rx_request is set before the response packet is built and cleared after the callback,
    // because the reader it points at does not outlive handle_datagram.
    client->rx_request = reader;
    if (client->config.auto_response) {
        ddp_packet response;
        aud_error result = millau_client_udp_init_response_packet(client, &response);
        if (result != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_ERROR, "%s: Unable to init response packet header %x\n", __func__, result);
        } else {
            client->packet_callback(client, 1, reader, &response);
            // The response is sent even if the callback added nothing to it, so the request always
            // gets at least the initialised header back.
            result = millau_client_send_datagram(client, response.buffer, response.length);
            if (result != AUD_SUCCESS) {
                aud_log_printf(log, AUD_LOG_ERROR, "%s: Unable to send hello response %x\n", __func__, result);
            }
            millau_client_udp_release_tx_packet(client);
        }
    } else {
        client->packet_callback(client, 1, reader, NULL);
    }
    client->rx_request = NULL;
}

}  // namespace

// A timeout counts as success with nothing read, and an interrupt is passed up unlogged. A
// connection reset while connecting or connected marks the link down and sends the client back to
// initializing, telling the state callback. In any other state, a reset is logged like any other
// read error.
aud_error millau_client_udp_process_sockets_internal(millau_client_udp *client)
{
    aud_log *log = millau_client_log(client);
    // length goes in as the buffer's capacity and is then used as the size of the datagram
    // received.
    size_t length = sizeof(client->rx_buffer);
    aud_error result = aud_socket_recv(client->fd, client->rx_buffer, &length);
    if (result == AUD_ERR_TIMEDOUT) {
        return AUD_SUCCESS;
    }
    if (result == AUD_ERR_INTERRUPTED) {
        return result;
    }
    if (result == AUD_ERR_CONNRESET && (client->state == MILLAU_CLIENT_STATE_CONNECTING ||
                                        client->state == MILLAU_CLIENT_STATE_CONNECTED)) {
        aud_log_printf(log, AUD_LOG_WARNING, "%s: Got a CONNRESET while %s\n", __func__,
                       millau_client_state_to_string(client->state));
        client->connected = false;
        millau_client_to_state(client, MILLAU_CLIENT_STATE_INITIALIZING, true);
        return result;
    }
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error reading socket %d: %s", __func__, client->fd,
                       millau_client_error_name(result));
        return result;
    }
    return millau_client_udp_handle_datagram(client, client->rx_buffer, length);
}

// Event loop callback. The cause argument is unused, and events other than read are logged and
// reported as success.
aud_error millau_client_handle_socket_event(int, int fd, int set, void *context)
{
    millau_client_udp *client = (millau_client_udp *)context;
    if (!client) {
        fprintf(stderr, "%s: invalid client for socket %d\n", __func__, fd);
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (set != AUD_SOCKET_SET_READ) {
        aud_log_printf(millau_client_log(client), AUD_LOG_ERROR, "%s: unhandled event type %u for socket %d\n",
                       __func__, (unsigned)set, fd);
        return AUD_SUCCESS;
    }
    return millau_client_udp_process_sockets_internal(client);
}

aud_error millau_client_udp_handle_datagram(millau_client_udp *client, const uint8_t *bytes, size_t length)
{
    if (!client || !bytes) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Longer input is cut to the buffer size rather than refused.
    if (length > k_millau_buffer_size) {
        length = k_millau_buffer_size;
    }
    aud_log *log = millau_client_log(client);
    aud_log_printf(log, AUD_LOG_INFO, "\n-----------------------Client Rx msg size %d---------\n", (int)length);

    ddp_reader reader;
    aud_error result = ddp_reader_init(&reader, bytes, length);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: ddp packet read failed %s (%d)\n", "process_message",
                       millau_client_error_name(result), result);
        return result;
    }
    // The proxy flag in the packet header decides the route: proxy messages here, everything else
    // to the owner.
    if (ddp_reader_get_flags(&reader) & k_ddp_flags_proxy) {
        millau_client_handle_proxy_packet(client, &reader);
    } else {
        millau_client_handle_owner_packet(client, &reader);
    }
    // Once the header is accepted, the result is success even if a handler logged an error; only a
    // failed ddp_reader_init is returned.
    return AUD_SUCCESS;
}
