// Event replies come from the cloud: the reader stays in its budget and
// only a boolean true "status" counts as sent.
#include "cloud_messages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace vexa::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    JsonDocument doc(k_event_doc_capacity);
    EventReply reply = parseEventReply(doc, text);
    if (doc.memoryUsage() > doc.capacity())
        std::abort();
    if (reply.status && !(doc["status"].isBool() && doc["status"].asBool()))
        std::abort();
    return 0;
}
