// Fuzzes the DDP packet readers: header, extension walk, routing summary,
// address extensions, debug text, message walk, heap lookups and the
// whole-packet copies built from a received packet.

#include "ddp.h"
#include "fuzz_ddp_common.h"

namespace {

// Walks each extension from ddp_ext_first through ddp_ext_next until either call stops returning
// AUD_SUCCESS. Every getter runs on every extension whatever it returns, and the whole-packet
// readers then run on the same reader once the walk ends.
void walk_extensions(const ddp_reader *reader)
{
    ddp_ext_iter iter;
    aud_error result = ddp_ext_first(reader, &iter);
    while (result == AUD_SUCCESS) {
        touch(iter.ext, iter.size);
        uint16_t index;
        ddp_ext_get_index(iter.ext, &index);
        ddp_ext_id id;
        ddp_ext_get_id(iter.ext, &id);
        const char *name = NULL;
        // A name is only read when its getter succeeds; otherwise it stays NULL and is never
        // touched.
        if (ddp_ext_get_name(iter.ext, &name) == AUD_SUCCESS)
            touch_string(name);
        uint64_t value;
        ddp_ext_get_ddp_addr(iter.ext, &value);
        result = ddp_ext_next(reader, &iter);
    }
    ddp_route_summary summary;
    ddp_routing_summary(reader, &summary);
    ddp_address_extensions addresses;
    ddp_read_address_extensions(reader, &addresses);
    char text[1024];
    ddp_exts_to_text(reader, text, sizeof(text), NULL);
}

void walk_messages(const ddp_reader *reader)
{
    uint16_t offset = 0;
    // The guard caps the walk at 4096 messages, so a chain of offsets that never ends cannot keep
    // one input running forever.
    for (int guard = 0; guard < 4096; guard++) {
        uint16_t next = 0;
        if (ddp_reader_next_message_offset(reader, &next, offset) != AUD_SUCCESS)
            return;
        ddp_message message;
        if (ddp_reader_open_message(reader, &message, next) != AUD_SUCCESS)
            return;
        touch(message.message, message.length);
        ddp_message_get_request_id(&message);
        ddp_message_get_status(&message);
        // Every possible heap offset, as a block and as a string.
        for (uint32_t at = 0; at < message.length; at += 2) {
            const uint8_t *block = ddp_message_heap_get(&message, (uint16_t)at, 4);
            if (block)
                touch(block, 4);
            const char *text = ddp_message_heap_get_string(&message, (uint16_t)at);
            if (text)
                touch_string(text);
        }
        ddp_array_view view;
        // The length check keeps both big-endian reads inside the payload, and the two words go to
        // the array view as read, so the view is built from whatever the packet claims.
        if (message.payload && message.payload_length >= 4 &&
            ddp_message_array_view(&message, &view, ddp_read_be16(message.payload), ddp_read_be16(message.payload + 2),
                                   2) == AUD_SUCCESS) {
            for (uint16_t i = 0; i < view.count; i++)
                touch(ddp_message_array_get(&view, i), view.element_size);
        }
        ddp_message again;
        // The reopen by pointer works on a struct copy of the reader, so whatever that call
        // changes stays in the copy.
        ddp_reader copy = *reader;
        ddp_reader_open_message_at(&copy, &again, message.message);
        // The next search starts from the message just opened.
        offset = next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ddp_reader reader;
    // Inputs the reader rejects end here; nothing below runs without a valid reader.
    if (ddp_reader_init(&reader, data, size) != AUD_SUCCESS)
        return 0;
    uint16_t word[2];
    ddp_reader_read_word(&reader, 4, word);
    walk_extensions(&reader);
    walk_messages(&reader);

    // One static 1500-byte buffer is reused by both whole-packet copies and by every input.
    static uint8_t buffer[1500];
    ddp_packet packet;
    ddp_packet_copy_with_ext_space(&reader, &packet, buffer, sizeof(buffer), 8);
    ddp_packet_respond_to_all(&packet, buffer, sizeof(buffer), &reader, 5);
    return 0;
}
