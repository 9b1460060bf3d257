// Feeds arbitrary client bytes to the status server's input gathering and
// command matching, split into chunks as recv() might hand them over: the
// gathered text never grows past its bound, and a command is found exactly
// when its quoted name is in what was kept.
#include "status_command.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace vexa::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the chunk size, as the socket's readiness would.
    std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    std::size_t left = size - 1;

    std::string text;
    while (left > 0) {
        std::size_t n = left < chunk ? left : chunk;
        std::size_t before = text.size();
        bool kept = appendStatusInput(text, bytes, n);
        if (kept != (before + n <= k_status_input_max))
            std::abort();
        if (text.size() > k_status_input_max)
            std::abort();
        bytes += n;
        left -= n;
    }

    StatusCommand command = parseStatusCommand(text);
    bool query = text.find("\"query\"") != std::string::npos;
    bool enable = text.find("\"enable\"") != std::string::npos;
    bool disable = text.find("\"disable\"") != std::string::npos;
    if ((command == StatusCommand::Query) != query)
        std::abort();
    if (!query && (command == StatusCommand::Enable) != enable)
        std::abort();
    if (!query && !enable && (command == StatusCommand::Disable) != disable)
        std::abort();
    return 0;
}
