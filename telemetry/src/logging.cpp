/*
 * Connects the client's log calls to easylogging++ and to an optional observer. logging_setup runs
 * its work once, from whichever of configureLogging or logLine comes first: it turns off abort on
 * FATAL and registers the "trivial" logger. logLine writes through that logger and then hands the
 * text to the observer under a mutex that setLogObserver also takes.
 */
#include "logging.h"

#include "telemetry_util.h"

#include <easylogging++.h>

#include <mutex>

namespace vexa::telemetry {

namespace {

const char *const k_logger_id = "trivial";
// Joined to the telemetry root by telemetryPath before use.
const char *const k_log_config_path = "/mnt/cfg/telemetry/log.cfg";

std::once_flag g_logging_setup;
std::mutex g_observer_mutex;
LogObserver g_observer;

// A FATAL line must not abort: the client logs FATAL and then returns its own
// exit code, which the supervisor reads.
void logging_setup()
{
    std::call_once(g_logging_setup, [] {
        el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
        // Passing true registers the logger when it does not exist yet.
        el::Loggers::getLogger(k_logger_id, true);
    });
}

el::Level logging_el_level(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug: return el::Level::Debug;
    case LogLevel::Info: return el::Level::Info;
    case LogLevel::Warning: return el::Level::Warning;
    case LogLevel::Error: return el::Level::Error;
    case LogLevel::Fatal: return el::Level::Fatal;
    case LogLevel::Trace: return el::Level::Trace;
    }
    // Reached only for values outside the enumerators, such as a cast integer.
    return el::Level::Info;
}

} // namespace

const char *logLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Fatal: return "FATAL";
    case LogLevel::Trace: return "TRACE";
    }
    return "UNKNOWN";
}

bool configureLogging()
{
    logging_setup();
    const std::string path = telemetryPath(k_log_config_path);
    if (!fileExists(path))
        return false;
    el::Configurations conf;
    if (!conf.parseFromFile(path))
        return false;
    // Passing true also applies the configuration to loggers that already exist.
    el::Loggers::setDefaultConfigurations(conf, true);
    return true;
}

void logLine(LogLevel level, const char *func, const char *file, int line, const std::string &text)
{
    logging_setup();
    // Written to the "trivial" logger with the caller's function, file and line as the TLOG macro
    // passed them.
    el::base::Writer(logging_el_level(level), file, line, func).construct(1, k_logger_id) << text;

    // The observer runs while the mutex is held, so it must not log or call setLogObserver itself.
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    if (g_observer)
        g_observer(level, text);
}

void setLogObserver(LogObserver observer)
{
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    g_observer = std::move(observer);
}

} // namespace vexa::telemetry
