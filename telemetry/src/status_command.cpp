/*
 * Decides which status command a client's gathered text carries by looking for each quoted name as
 * a substring, and caps how much text is gathered.
 */
#include "status_command.h"

namespace vexa::telemetry {

namespace {

const char k_quoted_query[] = "\"query\"";
const char k_quoted_enable[] = "\"enable\"";
const char k_quoted_disable[] = "\"disable\"";

bool holds(const std::string &text, const char *needle)
{
    return text.find(needle) != std::string::npos;
}

} // namespace

StatusCommand parseStatusCommand(const std::string &text)
{
    if (holds(text, k_quoted_query))
        return StatusCommand::Query;
    if (holds(text, k_quoted_enable))
        return StatusCommand::Enable;
    if (holds(text, k_quoted_disable))
        return StatusCommand::Disable;
    return StatusCommand::Invalid;
}

bool appendStatusInput(std::string &text, const char *chunk, std::size_t length)
{
    // A chunk that would pass the cap is refused whole, not cut: with 2000 bytes held, a 100-byte
    // chunk is dropped.
    if (text.size() + length > k_status_input_max)
        return false;
    text.append(chunk, length);
    return true;
}

} // namespace vexa::telemetry
