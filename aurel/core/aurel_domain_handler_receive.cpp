// Domain handler: what it does with the packets the proxy delivers, the
// DDM's policy answers and updates; the rest goes to the dapi's router.

#include <string.h>

#include "aurel_domain_handler_internal.h"
#include "ddp_domain_messages.h"

namespace {

// A policy for domain_id: stored when it is for the reported domain.
aud_error process_policy_update(aurel_domain_handler *handler, const aurel_domain_policy *policy)
{
    if (memcmp(policy->domain_id, handler->reported.id, sizeof(handler->reported.id)) != 0) {
        aud_log_printf(ddh_log(handler), AUD_LOG_ERROR, "%s: policy update received for another domain.\n", __func__);
        return AUD_ERR_INVALIDDATA;
    }
    bool first = !handler->ddm_policy_received;
    bool changed = policy->access_mask != handler->reported.mask || policy->domain_policy != handler->reported.policy;
    handler->ddm_policy_received = true;
    handler->reported.mask = policy->access_mask;
    handler->reported.policy = policy->domain_policy;
    if (first || changed) {
        handler->work |= k_work_policy_phase_finished;
    }
    return AUD_SUCCESS;
}

void on_recv_response(aurel_domain_handler *handler, const ddp_message *message)
{
    aud_log *log = ddh_log(handler);
    if (message->opcode != k_aurel_domain_opcode_policy_register) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: recieved response message with unrecognised opcode.\n", __func__);
        return;
    }
    if (ddp_message_get_request_id(message) != handler->pending_request_id || handler->pending_request_id == 0) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Received unsolicited dapi policy register response message.\n",
                       __func__);
        return;
    }
    // A re-registration keeps the policy received before it; an answer that
    // brings the same policy again, or refuses to bring one, must still end
    // the wait in CONNECTED_DDM, or the handler would stay there for good.
    bool reregistering = handler->ddm_policy_received && handler->state == AUREL_DDH_STATE_CONNECTED_DDM;
    uint16_t status = ddp_message_get_status(message);
    switch (status) {
    case DDP_STATUS_NO_ERROR: {
        aurel_domain_policy policy;
        if (aurel_domain_msg_read_policy_body(message, &policy) != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_ERROR, "%s: Error reading policy register response payload.\n", __func__);
            return;
        }
        if (process_policy_update(handler, &policy) != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_ERROR, "%s: Error processing policy register response payload.\n",
                           __func__);
            return;
        }
        if (reregistering) {
            handler->work |= k_work_policy_phase_finished;
        }
        break;
    }
    case DDP_STATUS_ERROR_UNSUPPORTED_OPCODE:
        if (!handler->ddm_policy_received || reregistering) {
            handler->work |= k_work_policy_phase_finished;
        }
        break;
    case DDP_STATUS_ERROR_INVALID_DATA:
        // The DDM is not ready for us yet: the retry timer registers again.
        return;
    default:
        break;
    }
    if (handler->retry_timer) {
        aud_timer_cancel(handler->retry_timer);
    }
}

void on_recv_request(aurel_domain_handler *handler, const ddp_message *message)
{
    aud_log *log = ddh_log(handler);
    uint16_t status = DDP_STATUS_ERROR_INVALID_DATA;
    if (message->opcode == k_aurel_domain_opcode_policy_update) {
        aurel_domain_policy policy;
        if (aurel_domain_msg_read_policy_body(message, &policy) != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_ERROR, "%s: Error reading policy update request payload.\n", __func__);
        } else if (process_policy_update(handler, &policy) != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_ERROR, "%s: Error processing policy update request payload.\n", __func__);
        } else {
            // The DDM must learn that the policy took effect; an error
            // status would make it treat the device as out of step.
            status = DDP_STATUS_NO_ERROR;
        }
    }
    ddp_packet packet;
    if (handler->ops->init_response_packet(handler->millau, &packet) != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error initialising response packet.\n", __func__);
        return;
    }
    ddp_message_writer writer;
    if (ddp_message_init_response_with_payload(&packet, &writer, message->opcode,
                                               ddp_message_get_request_id(message), status, 0) != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error initialising response packet payload.\n", __func__);
    } else if (aurel_domain_handler_send_message(handler, packet.buffer, packet.length) != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error sending response packet.\n", __func__);
    }
    handler->ops->release_tx_packet(handler->millau);
}

}  // namespace

void aurel_domain_handler_on_packet(millau_client_udp *client, int, const ddp_reader *reader, ddp_packet *)
{
    aurel_domain_handler *handler = (aurel_domain_handler *)millau_client_udp_get_context(client);
    if (!handler) {
        return;
    }
    ddp_address_extensions addresses;
    if (ddp_read_address_extensions(reader, &addresses) != AUD_SUCCESS) {
        return;
    }
    if (addresses.destination_id != handler->id_base) {
        if (handler->dapi_callbacks.deliver_packet) {
            handler->dapi_callbacks.deliver_packet(handler->owner, reader->bytes, reader->length);
        }
        return;
    }
    uint16_t offset = 0;
    while (ddp_reader_next_message_offset(reader, &offset, offset) == AUD_SUCCESS) {
        ddp_message message;
        if (ddp_reader_open_message(reader, &message, offset) != AUD_SUCCESS) {
            break;
        }
        if (addresses.kind == DDP_PACKET_KIND_REQUEST) {
            on_recv_request(handler, &message);
        } else if (addresses.kind == DDP_PACKET_KIND_RESPONSE) {
            on_recv_response(handler, &message);
        }
    }
    aurel_domain_handler_schedule_postproc(handler);
}
