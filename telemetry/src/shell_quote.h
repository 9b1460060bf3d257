// Quoting of arguments for commands that run through the shell.
#pragma once

#include <string>

namespace vexa::telemetry {

// The text as one shell word: in single quotation marks, each single
// quotation mark inside written as '\''. Whatever the text holds (blanks,
// "$(...)", ";", quotes), the shell passes it on as it stands.
std::string shellQuote(const std::string &text);

} // namespace vexa::telemetry
