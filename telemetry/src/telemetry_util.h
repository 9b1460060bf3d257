// Result codes, the TELEMETRY_ROOT path prefix and the small file helpers
// that every module of the telemetry client shares.
#pragma once

#include <string>

namespace vexa::telemetry {

// Result of most telemetry operations; 0 is success. The values are fixed:
// they show up in log lines as numbers.
enum class ReturnCode : int {
    OK = 0,
    FAILED = 1,            // general failure (reply or endpoint name not accepted)
    INVALID_ARGUMENT = 2,  // empty command, null argument
    NO_CONNECTION = 3,     // device not connected, telemetry failed to start
    IO_ERROR = 4,          // receive error, marker file not created/deleted, ...
    SEND_FAILED = 5,
    RECEIVE_FAILED = 6,    // receive failed before any data arrived
    PARSE_ERROR = 7,       // reply or notification that does not parse
    POLL_FAILED = 8,
    ITEMS_FAILED = 9,      // some or all items of a poll failed
    DEVICE_FAULT = 10,     // a formatter saw a device fault
    TIMEOUT = 11,
    SOCKET_ERROR = 12,
    NO_PARENT_DEVICE = 13, // no main unit in the project
    JSON_OVERFLOW = 14,
    JSON_ERROR = 15,
};

// The code as a number, for log lines.
inline int toInt(ReturnCode rc) { return static_cast<int>(rc); }

// The value of the environment variable TELEMETRY_ROOT, or "" when unset.
// Every path under "/mnt" that the client reads, writes or runs is this text
// followed by the path, with nothing in between.
std::string getTelemetryRoot();

// getTelemetryRoot() + path, read afresh on every call so that a root set
// after start-up (as the tests do) is honoured.
std::string telemetryPath(const std::string &path);

// True when the path can be stat'ed.
bool fileExists(const std::string &path);

// The helpers below take paths as they are (the callers have applied
// TELEMETRY_ROOT) and log their own failures through the logger "trivial".

// 0 when the file exists afterwards (an existing file is left untouched).
int createFile(const std::string &path);
// 0 when the file is gone afterwards (a missing file counts as deleted).
int deleteFile(const std::string &path);
// Replaces the file's content with the text (no line end added); -1 when the
// file cannot be opened for writing or the text cannot be written.
int writeFile(const std::string &path, const std::string &text);
// out := the first line without its line end; -1 (out untouched) when the
// file cannot be opened for reading.
int readFile(const std::string &path, std::string &out);

} // namespace vexa::telemetry
