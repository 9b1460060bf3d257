// Telemetry and batch replies come from the cloud: the reader stays in its
// budget with and without the batch filter, and an id it names to forget
// is a member of the reply whose value is exactly {"error":"Not found"}.
#include "cloud_messages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace vexa::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static JsonDocument filter(k_telemetry_filter_capacity);
    static bool built = false;
    if (!built) {
        buildTelemetryReplyFilter(filter);
        built = true;
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    const JsonDocument *filters[] = {nullptr, &filter};
    for (const JsonDocument *f : filters) {
        JsonDocument doc(k_batch_doc_capacity);
        TelemetryReply reply = parseTelemetryReply(doc, text, f);
        if (doc.memoryUsage() > doc.capacity())
            std::abort();
        if (!reply.forgottenId.empty() && doc[reply.forgottenId].serialize() != "{\"error\":\"Not found\"}")
            std::abort();
        if (reply.success && !doc["success"].asBool())
            std::abort();
    }
    return 0;
}
