// The non-template part of the DDM lookup engine. See ddm_lookup_engine.h.

#include "ddm_lookup_engine.h"

// Delay between start attempts whose send timed out; the header gives it as 10 ms.
const aud_utime k_ddm_lookup_start_retry_delay = {0, 10000};

// Builds one request in the component's router buffer and sends it through the component's port.
// With add_body NULL the body cancels lookup_id; otherwise add_body writes request. The sequence
// advances even when a later step fails, and out_request_id is written only on a successful send.
aud_error ddm_lookup_engine_send(dapi_component *component, uint16_t *request_sequence, uint16_t opcode,
                                 aud_error (*add_body)(ddp_message_writer *, const void *), const void *request,
                                 uint32_t lookup_id, uint16_t *out_request_id)
{
    dapi_component_port *port = dapi_component_get_port(component);
    if (!port) {
        return AUD_ERR_NOTINITIALISED;
    }
    ddp_packet packet;
    aud_error result = dapi_port_init_request(port, &packet);
    if (result != AUD_SUCCESS) {
        return result;
    }
    uint16_t request_id = millau_request_id_next(request_sequence);
    ddp_message_writer writer;
    result = ddp_message_init_request(&packet, &writer, opcode, request_id);
    if (result != AUD_SUCCESS) {
        return result;
    }
    result = add_body ? add_body(&writer, request) : ddm_msg_add_lookup_cancel_body(&writer, lookup_id);
    if (result != AUD_SUCCESS) {
        return result;
    }
    result = dapi_port_send(port, &packet);
    if (result == AUD_SUCCESS && out_request_id) {
        *out_request_id = request_id;
    }
    return result;
}

// Answers a received message with a status only, echoing its opcode and request id; the response
// is built from the message's addresses, so it returns to the sender, and goes out through the
// component's port.
aud_error ddm_lookup_engine_answer(dapi_component *component, const dapi_message *message, uint16_t status)
{
    const ddp_message *received = dapi_message_get_ddp_message(message);
    ddp_packet packet;
    aud_error result = dapi_message_init_response(message, &packet);
    if (result != AUD_SUCCESS) {
        return result;
    }
    ddp_message_writer writer;
    result = ddp_message_init_response_with_payload(&packet, &writer, received->opcode,
                                                    ddp_message_get_request_id(received), status, 0);
    if (result != AUD_SUCCESS) {
        return result;
    }
    return dapi_port_send(dapi_component_get_port(component), &packet);
}
