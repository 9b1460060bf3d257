// Netlist.txt comes from the design software over the network: any bytes.
// The reader must neither crash nor read past the text, and every address it
// keeps is a piece of one line.
#include "fuzz_quiet_log.h"
#include "netlist.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vexa::telemetry::fuzz::quietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const vexa::telemetry::NetlistInfo info = vexa::telemetry::parseNetlistText(text);
    for (const std::string &address : info.ipTable) {
        if (address.find('\n') != std::string::npos || address.size() > size) {
            std::abort();
        }
    }
    if (info.unitName.size() > size || info.mainFlag.size() > size + 2) {
        std::abort();
    }
    return 0;
}
