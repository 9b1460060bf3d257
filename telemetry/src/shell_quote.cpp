/*
 * Wraps a text in single quotation marks so the shell reads it as one literal word.
 */
#include "shell_quote.h"

namespace vexa::telemetry {

std::string shellQuote(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        // Each inner quote closes the word, adds an escaped quote and opens the word again.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

} // namespace vexa::telemetry
