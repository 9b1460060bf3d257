// Captures what the loggers hand to syslog(3) instead of sending it to the
// system log, so that tests can check priorities and texts.
//
// The definition of syslog below takes the place of the C library's in the
// test executable that includes this header; include it from one source
// file per executable only.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace vexa::test {

struct SyslogLine {
    int priority;
    std::string text;
};

// Every call made since the executable started or the last clear().
inline std::vector<SyslogLine> &syslogLines()
{
    static std::vector<SyslogLine> lines;
    return lines;
}

} // namespace vexa::test

extern "C" void syslog(int priority, const char *format, ...)
{
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    vexa::test::syslogLines().push_back({priority, text});
}
