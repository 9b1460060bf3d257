// Log output of the telemetry client. Every line goes through the
// easylogging++ logger "trivial", whose format and destinations come from
// TELEMETRY_ROOT + "/mnt/cfg/telemetry/log.cfg". The library itself stays
// behind this header; callers write
//
//     TLOG_ERROR << "Unable to create file: " << path;
//
// and the line carries the calling function, file and line number.
#pragma once

#include <functional>
#include <sstream>
#include <string>

namespace vexa::telemetry {

// The levels the client logs at, with their fixed numeric values.
enum class LogLevel : int {
    Debug = 1,
    Info = 2,
    Warning = 4,
    Error = 8,
    Fatal = 16,
    Trace = 128,
};

// "DEBUG", "INFO", "WARNING", "ERROR", "FATAL" or "TRACE".
const char *logLevelName(LogLevel level);

// Reads TELEMETRY_ROOT + "/mnt/cfg/telemetry/log.cfg", makes it the default
// configuration of every logger and applies it to the loggers that exist.
// Returns false (and keeps the built-in configuration) when the file is
// missing or does not parse. Logging works without this call.
bool configureLogging();

// Writes one line. A FATAL line never ends the process: the callers decide
// how to go on or which exit code to return after it.
void logLine(LogLevel level, const char *func, const char *file, int line, const std::string &text);

// Receives a copy of every line (level and text) while installed; tests use it
// to see what a module logged. Pass an empty function to remove it.
using LogObserver = std::function<void(LogLevel, const std::string &)>;
void setLogObserver(LogObserver observer);

// Collects one line through operator<< and writes it when it goes out of
// scope (at the end of the full expression of the TLOG_* statement).
class LogStream {
public:
    LogStream(LogLevel level, const char *func, const char *file, int line)
        : level_(level), func_(func), file_(file), line_(line) {}
    ~LogStream() { logLine(level_, func_, file_, line_, text_.str()); }
    LogStream(const LogStream &) = delete;
    LogStream &operator=(const LogStream &) = delete;

    template <typename T> LogStream &operator<<(const T &value) {
        text_ << value;
        return *this;
    }

private:
    LogLevel level_;
    const char *func_;
    const char *file_;
    int line_;
    std::ostringstream text_;
};

} // namespace vexa::telemetry

#define TLOG_AT(level) ::vexa::telemetry::LogStream(level, __PRETTY_FUNCTION__, __FILE__, __LINE__)
#define TLOG_DEBUG TLOG_AT(::vexa::telemetry::LogLevel::Debug)
#define TLOG_INFO TLOG_AT(::vexa::telemetry::LogLevel::Info)
#define TLOG_WARNING TLOG_AT(::vexa::telemetry::LogLevel::Warning)
#define TLOG_ERROR TLOG_AT(::vexa::telemetry::LogLevel::Error)
#define TLOG_FATAL TLOG_AT(::vexa::telemetry::LogLevel::Fatal)
#define TLOG_TRACE TLOG_AT(::vexa::telemetry::LogLevel::Trace)
