// The main unit's status server pushes a byte stream to every smart child.
// The input is cut into reads; the stream must give only text that arrived,
// stay bounded without NUL bytes, and the status reader must refuse what is
// no status.
#include "fuzz_quiet_log.h"
#include "main_unit_status.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace vexa::telemetry;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    MainUnitStream stream;
    const char *bytes = reinterpret_cast<const char *>(data);
    size_t at = 0;
    while (at < size) {
        // The first byte of each piece gives its length (the link reads up
        // to 1024 bytes at a time).
        const size_t length = (static_cast<uint8_t>(bytes[at]) * 4u) % 1025u;
        ++at;
        const size_t take = length < size - at ? length : size - at;
        std::string message;
        if (stream.feed(bytes + at, take, message)) {
            if (message.find('\0') != std::string::npos || message.size() > size) {
                std::abort();
            }
            MainUnitStatus status;
            if (parseMainUnitStatus(message, status) == ReturnCode::OK) {
                isTelemetryDelay(status.delay);
            }
        }
        if (stream.pendingSize() > 4096 + 1024) {
            std::abort();
        }
        at += take;
    }
    return 0;
}
