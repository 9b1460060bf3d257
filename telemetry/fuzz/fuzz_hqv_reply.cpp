// Feeds arbitrary text to the loudspeaker family as the reply to each of its
// queries and as an events-thread line; the telemetry object built from
// whatever was set must stay valid JSON.
#include "hqv_telemetry.h"
#include "json_document.h"
#include "reply_stub.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace vexa::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    TelemetryItemList items = Wexo_setupTelemetry();
    fuzz::ReplyStub device(text);
    Wexo_eventCallback(items, text, device);
    for (const auto &item : items) {
        if (ItemCallbackFn callback = item->callback()) {
            callback(*item, device, nullptr);
        }
    }
    std::string out;
    Wexo_formatTelemetry(items, &device, out);
    JsonDocument doc(4096);
    if (!out.empty() && doc.parse(out) != JsonError::Ok) {
        __builtin_trap();
    }
    return 0;
}
