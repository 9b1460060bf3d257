// Fuzzes the channel, label and format readers: old-layout transmit channel
// and label items with their formats and names, level items, new-layout
// records and the media formats they point to.

#include "arcp_channel.h"
#include "fuzz_routing_common.h"

namespace {

// Asks arcp_media_format_read for one offset under each media kind, passing 0 as its third
// argument and keeping no result, so each kind's decoding of that offset is exercised.
void read_formats(const dgcp_header *header, uint16_t offset)
{
    aurel_media_format format;
    // The bound is inclusive, so every kind value from AUDIO through ANCILLARY is tried.
    for (uint32_t kind = AUREL_MEDIA_KIND_AUDIO; kind <= AUREL_MEDIA_KIND_ANCILLARY; kind++)
        arcp_media_format_read(header, offset, 0, kind, &format);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzPacket packet(data, size);
    if (!packet.ok)
        return 0;
    const dgcp_header *header = packet.header();
    // The 256 cap bounds the walk even if the getter never returns NULL; the first NULL ends it.
    for (unsigned int i = 0; i < 256; i++) {
        const uint8_t *item = arcp_txchannel_item_get(header, i);
        if (!item)
            break;
        aurel_formats set;
        arcp_txchannel_item_get_format(header, item, &set);
        touch_string(arcp_txchannel_item_get_name(header, item));
        // The offset stored at byte 4 of the item goes to the format readers as the input gives
        // it.
        read_formats(header, dgcp_offset_load(item + 4));
    }
    // The check's result is not used, so the label items below are read whether or not the check
    // accepts the packet.
    arcp_label_response_check(header);
    for (unsigned int i = 0; i < 256; i++) {
        const uint8_t *item = arcp_label_item_get(header, i);
        if (!item)
            break;
        touch_string(arcp_label_item_get_name(header, item));
        arcp_level_item level;
        // The level item is fetched by the same index as the label item it follows.
        arcp_level_item_get(header, i, &level);
    }
    for (unsigned int i = 0; i < 256; i++) {
        const uint8_t *record = arcp_object_get(header, i);
        // A missing record skips only that index, so all 256 indexes are tried.
        if (!record)
            continue;
        // Reading k_arcp_object_min_size bytes lets AddressSanitizer flag a record returned too
        // near the end of the input.
        touch(record, k_arcp_object_min_size);
        read_formats(header, dgcp_offset_load(record + 22));
    }
    return 0;
}
