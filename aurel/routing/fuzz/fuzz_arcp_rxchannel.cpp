// Fuzzes the receive channel readers: old-layout items with their names
// and level blocks, and new-layout records with their subscription and
// level blocks.

#include "arcp_rxchannel.h"
#include "fuzz_routing_common.h"

namespace {

void touch_info(const arcp_rxchannel_info &info)
{
    touch_string(info.name);
    touch_string(info.default_name);
    touch_string(info.subscribed_channel);
    touch_string(info.subscribed_device);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzPacket packet(data, size);
    if (!packet.ok)
        return 0;
    const dgcp_header *header = packet.header();
    arcp_rxchannel_info info;
    for (unsigned int i = 0; i < 256; i++) {
        if (arcp_rxchannel_item_read(header, i, &info) != AUD_SUCCESS)
            break;
        touch_info(info);
    }
    unsigned int records = arcp_rxchannel_record_count(header);
    for (unsigned int i = 0; i < records; i++) {
        if (arcp_rxchannel_record_read(header, i, &info) == AUD_SUCCESS)
            touch_info(info);
    }
    return 0;
}
