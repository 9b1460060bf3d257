// Feeds arbitrary text to the TQ amplifier family as a notification line, as
// one bracket entry and as the reply to its queries (the fault list at the
// start included); the telemetry object must stay valid JSON.
#include "json_document.h"
#include "reply_stub.h"
#include "tq_telemetry.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace vexa::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    constexpr int k_channels = 4;
    TelemetryItemList items = TQF_setupTelemetry(k_channels);
    fuzz::ReplyStub device(text);
    for (const auto &item : items) {
        if (item->isStartup()) {
            item->callback()(*item, device, &items);
        } else if (ItemCallbackFn callback = item->callback()) {
            callback(*item, device, nullptr);
        }
    }
    TQF_eventCallback(items, text, device);
    for (const std::string &entry : TQF_splitBrackets(text)) {
        if (entry.size() > text.size() + 2) {
            __builtin_trap();
        }
    }
    TelemetryNumber probe("alarm_amp_fault", "", 0);
    parseRezudidUEvent(text, probe);
    std::string out;
    TQF_formatTelemetry(items, &device, out);
    JsonDocument doc(8192);
    if (!out.empty() && doc.parse(out) != JsonError::Ok) {
        __builtin_trap();
    }
    return 0;
}
