// Command replies come from the cloud: the reader stays in its budget, and
// the acknowledgement built from whatever was read is JSON that parses back
// with the status and id the client set.
#include "cloud_messages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace vexa::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    JsonDocument doc(k_command_doc_capacity);
    CommandReply reply = parseCommandReply(doc, text);
    if (doc.memoryUsage() > doc.capacity())
        std::abort();
    std::string ack = buildCommandStatus(doc, reply.id, "in_progress", "");
    if (!ack.empty()) {
        JsonDocument back(k_command_doc_capacity * 4);
        if (back.parse(ack) != JsonError::Ok)
            std::abort();
        if (back["status"].asString() != "in_progress" || back["id"].asString() != reply.id)
            std::abort();
    }
    return 0;
}
