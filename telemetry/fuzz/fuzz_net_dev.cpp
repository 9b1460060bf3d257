// Reads arbitrary text as the network counters of the local unit: a counter
// is either refused (-1) or a number that appears in the text.
#include "local_readings.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace vexa::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (NetDirection direction : {NetDirection::Receive, NetDirection::Transmit}) {
        int64_t counter = parseNetDevBytes(text, "eth0:", direction);
        if (counter < -1 || (counter >= 0 && text.find(std::to_string(counter)) == std::string::npos)) {
            __builtin_trap();
        }
    }
    return 0;
}
