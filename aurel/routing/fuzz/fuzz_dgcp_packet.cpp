// Fuzzes the dgcp resolvers (item lists, offsets, strings, offset lists and
// block chains of a received packet) and the version text parser.

#include "dgcp_packet.h"
#include "fuzz_routing_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The input is copied and given a terminating zero, because the parser takes a C string and
    // the raw input has none.
    std::vector<char> text(data, data + size);
    text.push_back(0);
    // The version parser runs on every input, including those too short to pass as a packet.
    dgcp_version_parse(text.data());
    FuzzPacket packet(data, size);
    if (!packet.ok)
        return 0;
    const dgcp_header *header = packet.header();
    uint16_t length = dgcp_header_get_length(header);
    // Items of 2, 4, 6 and 8 bytes are tried in turn.
    for (uint32_t item_size = 2; item_size <= 8; item_size += 2) {
        for (unsigned int i = 0; i < 256; i++) {
            const uint8_t *item = (const uint8_t *)dgcp_header_get_item(header, i, item_size);
            if (!item)
                break;
            // Reading item_size bytes lets AddressSanitizer flag an item that runs past the input.
            touch(item, item_size);
            size_t text_length = 0;
            // The item's first two bytes serve as the offset for each resolver below.
            touch_string(dgcp_offset_resolve_string_after_items(header, dgcp_offset_load(item), item_size,
                                                                &text_length));
            touch_string(dgcp_offset_resolve_str_len(header, dgcp_offset_load(item), 0, &text_length));
            const uint8_t *block = dgcp_block_resolve(header, dgcp_offset_load(item), 0, 1, 0);
            const uint8_t *blocks[k_dgcp_chain_max_blocks];
            // The chain is collected into an array of k_dgcp_chain_max_blocks entries, the same
            // limit passed to the collector.
            unsigned int count = dgcp_block_chain_collect(header, block, blocks, k_dgcp_chain_max_blocks);
            for (unsigned int b = 0; b < count; b++) {
                dgcp_block_info info;
                // A block is read only when its header parses.
                if (dgcp_block_get_header(blocks[b], &info) == AUD_SUCCESS)
                    touch(blocks[b], 4);
            }
            touch(dgcp_block_resolve_chain(header, dgcp_offset_load(item), 0), 2);
            touch(dgcp_block_resolve_indexed(header, item, 0, 1, 4), 4);
            touch(dgcp_block_resolve_in_table(item, 0, header, 0, 1), 2);
        }
        // Item block 0 is fetched once for each item size, after its item walk.
        touch(dgcp_header_get_item_block(header, 0, 4), 4);
    }
    if (dgcp_header_offset_list_valid(header)) {
        // The number of slots comes from the packet's used-count byte, and each slot is two bytes
        // from k_dgcp_offset_list_slots_offset.
        for (unsigned int slot = 0; slot < packet.bytes[k_dgcp_offset_list_used_offset]; slot++) {
            const uint8_t *field = packet.bytes.data() + k_dgcp_offset_list_slots_offset + 2 * slot;
            uint16_t remaining = 0;
            const void *part = dgcp_offset_resolve_sized(header, dgcp_offset_load(field), 0, 0, 1, 2, &remaining);
            // The resolver's reported remaining size is read in full, so a size larger than the
            // packet is flagged.
            touch(part, remaining);
        }
    }
    // Every even offset after the header is resolved as well, not only those an item or a slot
    // points to.
    for (uint16_t at = k_dgcp_header_size; at + 1 < length; at += 2) {
        uint16_t remaining = 0;
        const void *part = dgcp_offset_resolve_sized(header, dgcp_offset_load(&packet.bytes[at]), 0, 0, 0, 1,
                                                     &remaining);
        touch(part, remaining);
    }
    return 0;
}
