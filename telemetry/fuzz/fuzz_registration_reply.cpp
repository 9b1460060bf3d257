// Registration replies come from the cloud: whatever they hold, the reader
// stays in its budget and a reply it calls usable gives an id fit for a URL
// path, a key fit for a header and (when given) an https hub URL.
#include "cloud_messages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace vexa::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    JsonDocument doc(k_registration_doc_capacity);
    RegistrationReply reply = parseRegistrationReply(doc, text);
    if (doc.memoryUsage() > doc.capacity())
        std::abort();
    if (reply.usable) {
        if (!isSafeId(reply.id) || !isSafeHeaderValue(reply.accessKey))
            std::abort();
        if (reply.hubUrl != "null" && !isSafeHttpsUrl(reply.hubUrl))
            std::abort();
        for (char c : reply.id) {
            if (c == '/' || c == '?' || c == '#' || c == '%')
                std::abort();
        }
        for (char c : reply.accessKey) {
            if (c == '\r' || c == '\n' || c == ' ')
                std::abort();
        }
    }
    return 0;
}
