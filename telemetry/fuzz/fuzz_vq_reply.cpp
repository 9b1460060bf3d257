// Feeds arbitrary text to the endpoint family as the reply to "VERSION"; the
// state is always one of its two words.
#include "reply_stub.h"
#include "vq_telemetry.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace vexa::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    TelemetryItemList items = Endpoint_setupTelemetry();
    fuzz::ReplyStub device(text);
    Endpoint_readState(*items[0], device, nullptr);
    std::string state = items[0]->toString();
    if (state != "online" && state != "offline") {
        __builtin_trap();
    }
    return 0;
}
