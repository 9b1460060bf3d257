// Fuzzes the conmon message head accessors and the text of its ids.

#include "conmon_ipc.h"
#include "fuzz_touch.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The head accessors read fixed positions, so inputs shorter than a head are rejected.
    if (size < CONMON_MESSAGE_HEAD_SIZE)
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    const conmon_message_head *head = (const conmon_message_head *)copy.data();
    uint16_t body = conmon_message_head_get_body_size(head);
    // The body is touched only when its declared size fits in the bytes after the head; the
    // subtraction cannot wrap because size is at least the head size.
    if (body <= size - CONMON_MESSAGE_HEAD_SIZE)
        touch(copy.data() + CONMON_MESSAGE_HEAD_SIZE, body);
    conmon_instance_id id;
    conmon_message_head_get_instance_id(head, &id);
    char text[64];
    touch_string(conmon_instance_id_to_string(&id, text, sizeof(text)));
    touch_string(conmon_vendor_id_to_hex(conmon_message_head_get_vendor_id(head), text, sizeof(text)));
    uint8_t device_id[CONMON_DEVICE_ID_SIZE];
    // A NUL-terminated copy gives the string parser an end inside the buffer, while the hex parser
    // is also given the input length.
    std::vector<char> string(copy.begin(), copy.end());
    string.push_back(0);
    conmon_device_id_from_string(string.data(), device_id);
    conmon_device_id_from_hex(string.data(), size, device_id);
    // This logger is built once and kept for all inputs, so every head dump goes through the same
    // callback.
    static aud_log *log = [] {
        aud_log *made = aud_log_new();
        aud_log_set_callback(made, [](aud_log *, const char *, unsigned int, const char *line, size_t length) {
            touch(line, length);
        });
        aud_log_set_level(made, AUD_LOG_SINK_CALLBACK, AUD_LOG_DEBUG);
        return made;
    }();
    conmon_message_head_dump(log, AUD_LOG_DEBUG, "  ", head);
    return 0;
}
