// Fuzzes the metering body reader: every level it hands out is read.

#include "conmon_metering_message.h"
#include "fuzz_touch.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    uint8_t version = 0;
    uint16_t first = 0, second = 0;
    if (conmon_metering_message_read_head(copy.data(), size, &version, &first, &second) != AUD_SUCCESS)
        return 0;
    touch(conmon_metering_message_get_levels(copy.data(), size, 0), first);
    touch(conmon_metering_message_get_levels(copy.data(), size, 1), second);
    return 0;
}
