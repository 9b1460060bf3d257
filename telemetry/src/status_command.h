// What a local client of the status server asked for. A client's text
// carries a command when it holds the command's name together with its
// double quotation marks anywhere (as a JSON string would), so that both a
// bare "query" and {"cmd":"query"} work. The match is case sensitive.
#pragma once

#include <cstddef>
#include <string>

namespace vexa::telemetry {

enum class StatusCommand {
    Query,   // send the status message to this client
    Enable,  // handed to the external command handler
    Disable, // handed to the external command handler
    Invalid,
};

// The command carried by a gathered client text. "query" is looked for
// first: a text that holds "query" and "enable" is only a query.
StatusCommand parseStatusCommand(const std::string &text);

// Most bytes the server keeps of what a client sent in one readiness.
inline constexpr std::size_t k_status_input_max = 2047;

// Appends one received chunk to the gathered text unless that would bring
// it past k_status_input_max; false (nothing appended) when the chunk was
// dropped for that reason.
bool appendStatusInput(std::string &text, const char *chunk, std::size_t length);

} // namespace vexa::telemetry
