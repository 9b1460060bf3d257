// Fuzzes the IPC validation and every IPC decoder, both sides. Decoders run
// on every input, validated or not, since each keeps its own bounds.

#include "conmon_ipc.h"
#include "fuzz_touch.h"

#include <vector>

namespace {

// A logger whose callback sink takes every line, so the dumps format.
aud_log *dump_log()
{
    // The logger is built once, on the first call, by a function-local static initializer, and the
    // same one serves every later input.
    static aud_log *log = [] {
        aud_log *made = aud_log_new();
        // Every formatted line reaches this callback, and touching it makes the fuzzer's memory
        // checks read each byte of the reported length.
        aud_log_set_callback(made, [](aud_log *, const char *, unsigned int, const char *text, size_t length) {
            touch(text, length);
        });
        // With the callback sink at debug level, the conmon_ipc_dump call at AUD_LOG_DEBUG below
        // formats its lines instead of dropping them.
        aud_log_set_level(made, AUD_LOG_SINK_CALLBACK, AUD_LOG_DEBUG);
        return made;
    }();
    return log;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Copying into a vector gives a heap buffer exactly as long as the input, so any read past its
    // end falls outside the allocation.
    std::vector<uint8_t> copy(data, data + size);
    const uint8_t *m = copy.data();
    // The validation result is ignored; the decoders below run whether it passes or fails.
    conmon_ipc_validate(m, size);
    // Status and opcode are read from the fixed header, so inputs shorter than it end here.
    if (size < CONMON_IPC_HEADER_SIZE)
        return 0;
    conmon_ipc_status_name(conmon_ipc_get_status(m));
    conmon_ipc_opcode_name(conmon_ipc_get_opcode(m));

    conmon_connect_data data_record;
    if (conmon_ipc_connect_response_read_record(m, size, &data_record) == AUD_SUCCESS) {
        char text[1024];
        conmon_networks_to_string(&data_record.networks, text, sizeof(text));
        touch_string(data_record.device_name);
        touch_string(data_record.dns_domain_name);
    }
    conmon_networks networks;
    conmon_ipc_networks_read(m, size, &networks);
    // One buffer of the DNS domain name size serves both name readers, and later connect_get,
    // subscribe_get and send_message_get.
    char name[CONMON_DNS_DOMAIN_NAME_SIZE];
    if (conmon_ipc_device_name_read(m, size, name) == AUD_SUCCESS)
        touch_string(name);
    if (conmon_ipc_dns_domain_name_read(m, size, name) == AUD_SUCCESS)
        touch_string(name);
    conmon_ipc_channel_message cm;
    if (conmon_ipc_channel_message_read(m, size, &cm) == AUD_SUCCESS) {
        touch(cm.head, CONMON_MESSAGE_HEAD_SIZE);
        touch(cm.body, cm.body_size);
        touch_string(cm.sender_name);
    }
    uint16_t direction = 0, count = 0;
    if (conmon_ipc_subscriptions_get_header(m, size, &direction, &count) == AUD_SUCCESS) {
        // The loop stops at 256 records, whatever count the header claims, and at the first record
        // the reader refuses.
        for (uint32_t i = 0; i < count && i < 256; i++) {
            conmon_subscription record;
            if (conmon_ipc_subscriptions_get_record(m, size, (uint16_t)i, &record) != AUD_SUCCESS)
                break;
            char text[64];
            conmon_address_list_to_string(&record.addresses, text, sizeof(text));
            touch_string(record.device_name);
        }
    }
    uint16_t records = 0;
    // Only the record count is asked for; the other header outputs are passed as NULL.
    if (conmon_ipc_legacy_metering_addresses_get_header(m, size, NULL, NULL, &records, NULL) == AUD_SUCCESS) {
        for (uint32_t i = 0; i < records && i < 256; i++) {
            conmon_instance_id id;
            conmon_address_list list;
            if (conmon_ipc_legacy_metering_addresses_get_record(m, size, (uint16_t)i, &id, &list) != AUD_SUCCESS)
                break;
            char text[64];
            conmon_address_list_to_string(&list, text, sizeof(text));
        }
    }
    // These getters share their outputs and the name buffer, and their results are discarded; only
    // their reads of the input matter.
    uint16_t type = 0, keepalive = 0, port = 0, allowed = 0, body_size = 0;
    conmon_ipc_connect_get(m, size, name, &keepalive);
    conmon_ipc_register_get(m, size, &type, &direction, &port);
    conmon_ipc_subscribe_get(m, size, &type, name, &port);
    conmon_ipc_remote_control_allowed_get(m, size, &allowed);
    const conmon_message_head *head = NULL;
    const uint8_t *body = NULL;
    // The body is touched only on success, when head, body and body_size have been filled.
    if (conmon_ipc_send_message_get(m, size, &type, name, &head, &body, &body_size) == AUD_SUCCESS)
        touch(body, body_size);
    conmon_ipc_dump(dump_log(), AUD_LOG_DEBUG, "  ", m, size);
    char records_text[2048];
    conmon_legacy_metering_records_to_string(m, size, records_text, sizeof(records_text));
    return 0;
}
