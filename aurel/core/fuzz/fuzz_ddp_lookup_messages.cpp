// Fuzzes the readers of the DDM device and SDP lookup bodies. The input's
// first message is read under each lookup opcode in turn.

#include "ddp.h"
#include "ddp_lookup_messages.h"
#include "fuzz_ddp_common.h"

namespace {

// Touches the type name and the data_length bytes of one service entry of a lookup record.
void touch_service(const ddm_service_info &info)
{
    touch_string(info.type_name);
    touch(info.data, info.data_length);
}

// Every lookup reader runs on each call, whatever the opcode. Strings and byte ranges are touched
// only when their reader succeeds.
void read_all(const ddp_message *message)
{
    ddm_device_lookup_request device;
    if (ddm_msg_read_device_lookup_body(message, &device) == AUD_SUCCESS)
        touch_string(device.name);
    ddm_sdp_lookup_request sdp;
    ddm_msg_read_sdp_lookup_body(message, &sdp);
    uint32_t lookup_id;
    ddm_msg_read_lookup_cancel_body(message, &lookup_id);
    ddm_device_lookup_update update;
    if (ddm_msg_read_device_lookup_update(message, &update) == AUD_SUCCESS) {
        touch_string(update.record.name);
        touch_string(update.record.second_name);
        // A device record carries three service entries, and each one is touched.
        touch_service(update.record.arc);
        touch_service(update.record.cmc);
        touch_service(update.record.via);
    }
    ddm_sdp_lookup_update sdp_update;
    if (ddm_msg_read_sdp_lookup_update(message, &sdp_update) == AUD_SUCCESS) {
        touch_string(sdp_update.record.name);
        touch(sdp_update.record.sdp, sdp_update.record.sdp_length);
    }
}

// The six lookup opcodes the harness writes into the first message in turn.
const uint16_t k_opcodes[] = {k_ddm_opcode_device_lookup,        k_ddm_opcode_device_lookup_cancel,
                              k_ddm_opcode_device_lookup_update, k_ddm_opcode_sdp_lookup,
                              k_ddm_opcode_sdp_lookup_cancel,    k_ddm_opcode_sdp_lookup_update};

}  // namespace

// The libFuzzer entry point; it always returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_ddp_read_under_opcodes(data, size, k_opcodes, read_all);
}
