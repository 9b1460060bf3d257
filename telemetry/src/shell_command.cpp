/*
 * Builds single-quoted shell words and runs command lines through std::system, turning its wait
 * status into a plain exit code.
 */
#include "shell_command.h"

#include <sys/wait.h>

#include <cstdlib>

namespace vexa::telemetry {

std::string shellQuote(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        // A quote inside ends the quoted word, adds an escaped quote and reopens the word: it's
        // becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

int runShell(const std::string &command)
{
    int status = std::system(command.c_str());
    // -1 means no shell could be started; !WIFEXITED means the shell was ended by a signal.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace vexa::telemetry
