// Running fixed commands through the shell. Every path or name put into a
// command line goes through shellQuote(), so that blanks, quotes or shell
// syntax in it stay one literal word.
#pragma once

#include <string>

namespace vexa::telemetry {

// The text as one single-quoted shell word.
std::string shellQuote(const std::string &text);

// Runs the command line with /bin/sh; its exit status, or -1 when it could
// not be run or was ended by a signal.
int runShell(const std::string &command);

} // namespace vexa::telemetry
