// Feeds arbitrary text to the RQ amplifier family as a notification line and
// as the reply to its state queries; the telemetry object must stay valid
// JSON.
#include "json_document.h"
#include "reply_stub.h"
#include "rq_telemetry.h"
#include "soip_connector.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace vexa::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    constexpr int k_channels = 8;
    TelemetryItemList items = RQ_setupTelemetry(k_channels);
    fuzz::ReplyStub device(text);
    RQ_eventCallback(items, text, device);
    for (const auto &item : items) {
        if (item->isStartup()) {
            item->callback()(*item, device, &items);
        } else if (ItemCallbackFn callback = item->callback()) {
            callback(*item, device, nullptr);
        }
    }
    TelemetryString probe("state", "");
    parseReply(text, probe);
    std::string out;
    RQ_formatTelemetry(items, &device, out);
    JsonDocument doc(4096);
    if (!out.empty() && doc.parse(out) != JsonError::Ok) {
        __builtin_trap();
    }
    return 0;
}
