// Fuzzes the readers of the DDM conmon, relay and batch bodies. The input's
// first message is read under each of their opcodes in turn.

#include "ddp.h"
#include "ddp_ddm_messages.h"
#include "fuzz_ddp_common.h"

namespace {

// Called once for each opcode in k_opcodes that the message can be reopened under, with the same
// body bytes every time. Every reader below is tried on every call. A reader's outputs are touched
// only after it returns AUD_SUCCESS, because the locals start uninitialised.
void read_all(const ddp_message *message)
{
    // A scratch output shared by every reader; it is never read afterwards.
    uint16_t request_id;
    ddm_conmon_message conmon;
    // This reader takes the expected opcode as an argument, so it is tried with each of these four
    // opcodes whatever opcode the message now carries.
    static const uint16_t conmon_opcodes[] = {k_ddm_opcode_conmon_control, k_ddm_opcode_conmon_monitoring,
                                              k_ddm_opcode_conmon_vendor_broadcast, k_ddm_opcode_conmon_message_2032};
    for (uint16_t opcode : conmon_opcodes) {
        if (ddm_read_conmon_message(message, opcode, &request_id, &conmon) == AUD_SUCCESS) {
            touch(conmon.data, conmon.data_length);
            touch_string(conmon.device_name);
        }
    }
    // The return values of these readers are ignored and their outputs are not touched; only the
    // read itself is exercised.
    ddm_read_conmon_monitoring_request(message, &request_id, &conmon);
    ddm_conmon_register reg;
    ddm_read_conmon_register(message, &request_id, &reg);
    ddm_conmon_subscribe subscribe;
    if (ddm_read_conmon_subscribe(message, &request_id, &subscribe) == AUD_SUCCESS)
        touch_string(subscribe.device_name);
    ddm_conmon_subscription subscription;
    if (ddm_read_conmon_subscription(message, &request_id, &subscription) == AUD_SUCCESS)
        touch_string(subscription.device_name);
    // The subscription record is reused for the status reader and touched again on its own
    // success.
    if (ddm_read_conmon_subscription_status(message, &request_id, &subscription) == AUD_SUCCESS)
        touch_string(subscription.device_name);
    // A 16-byte buffer that the reader fills in; it is not touched.
    uint8_t domain_id[16];
    ddm_read_conmon_client_registration(message, &request_id, domain_id);

    // As with conmon, the relay reader is tried under each of these opcodes in turn.
    static const uint16_t relay_opcodes[] = {k_ddm_opcode_conmon_data, k_ddm_opcode_arcp_relay, k_ddm_opcode_relay_2030,
                                             k_ddm_opcode_relay_2031};
    ddm_relay relay;
    for (uint16_t opcode : relay_opcodes) {
        if (ddm_read_relay_message(message, opcode, &request_id, &relay) == AUD_SUCCESS)
            touch(relay.data, relay.length);
    }
    uint16_t status, length;
    const uint8_t *packet = NULL;
    if (ddm_read_arcp_relay_reply(message, &status, &request_id, &packet, &length) == AUD_SUCCESS)
        touch(packet, length);

    ddm_conmon_batch batch;
    if (ddm_read_conmon_batch(message, &request_id, &batch) == AUD_SUCCESS) {
        touch_string(batch.device_name);
        for (uint32_t i = 0; i < batch.count; i++) {
            const uint8_t *data = NULL;
            uint16_t data_length = 0;
            if (ddm_read_conmon_batch_entry(&batch, (uint16_t)i, &data, &data_length) == AUD_SUCCESS)
                touch(data, data_length);
            // The same entry is also fetched as a sized block (size argument 2). Its first two
            // bytes are read big-endian as a length, and that many bytes from the block's start
            // are touched. For example, a block beginning 0x00 0x06 touches 6 bytes, counting the
            // length word.
            const uint8_t *block = ddm_offset_array_get_sized_block(&batch.entries, (uint16_t)i, 2);
            if (block)
                touch(block, ddp_read_be16(block));
        }
    }
}

// Thirteen opcodes. The harness rewrites the first message to each one, so read_all runs up to
// thirteen times per input.
const uint16_t k_opcodes[] = {k_ddm_opcode_conmon_data,
                              k_ddm_opcode_conmon_control,
                              k_ddm_opcode_conmon_monitoring,
                              k_ddm_opcode_arcp_relay,
                              k_ddm_opcode_conmon_vendor_broadcast,
                              k_ddm_opcode_conmon_register,
                              k_ddm_opcode_conmon_subscribe,
                              k_ddm_opcode_conmon_client_registration,
                              k_ddm_opcode_conmon_subscription_status,
                              k_ddm_opcode_conmon_batch,
                              k_ddm_opcode_relay_2030,
                              k_ddm_opcode_relay_2031,
                              k_ddm_opcode_conmon_message_2032};

}  // namespace

// The libFuzzer entry point. The shared harness returns 0 on every path, so no input is ever
// rejected.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_ddp_read_under_opcodes(data, size, k_opcodes, read_all);
}
