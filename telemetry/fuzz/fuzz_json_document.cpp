// Parses arbitrary text (files, cloud replies, status messages all reach the
// JSON document from outside) and checks the document's promises: the budget
// is never exceeded, whatever parsed writes out as JSON that parses back to
// the same text within the same budget, and any bytes stored as a string
// write out as JSON that parses.
#include "json_document.h"

#include <cstddef>
#include <cstdint>
#include <string>

using vexa::telemetry::JsonDocument;
using vexa::telemetry::JsonError;

namespace {

const std::size_t k_fuzz_capacities[] = {0, 16, 256, 512, 2048, 7968};

const JsonDocument &fuzz_filter()
{
    static JsonDocument filter(512);
    static bool made = false;
    if (!made) {
        filter.parse("{\"*\":{\"command\":true,\"latest_fw_version\":true,\"latest_fw_file_id\":true,"
                     "\"success\":true,\"error\":true},\"list\":[{\"id\":true}]}");
        made = true;
    }
    return filter;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t capacity = k_fuzz_capacities[data[0] % 6];
    const bool filtered = (data[0] & 0x80) != 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

    // Any text stored as a string value writes out as readable JSON.
    JsonDocument built(text.size() + 64);
    built["t"] = text;
    JsonDocument reread(text.size() * 6 + 64);
    if (reread.parse(built.serialize()) != JsonError::Ok)
        __builtin_trap();

    JsonDocument doc(capacity);
    const JsonError error = doc.parse(text, filtered ? &fuzz_filter() : nullptr);
    if (doc.memoryUsage() > doc.capacity())
        __builtin_trap();
    const std::string written = doc.serialize();
    if (error != JsonError::Ok)
        return 0;

    JsonDocument again(capacity);
    if (again.parse(written) != JsonError::Ok)
        __builtin_trap();
    if (again.serialize() != written)
        __builtin_trap();
    return 0;
}
