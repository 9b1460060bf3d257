/*
 * Resolves paths under the TELEMETRY_ROOT prefix and wraps small file operations that log their
 * own failures and return 0 or -1. The helpers share no state: a caller builds a path with
 * telemetryPath() and passes it to createFile, deleteFile, writeFile or readFile. readFile returns
 * only the first line without its line end, so a one-line value that writeFile stored reads back
 * as written.
 */
#include "telemetry_util.h"

#include "logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vexa::telemetry {

std::string getTelemetryRoot()
{
    const char *root = std::getenv("TELEMETRY_ROOT");
    // getenv's result is copied at once; an unset variable gives "", which leaves every path
    // exactly as the caller wrote it.
    return root ? std::string(root) : std::string();
}

std::string telemetryPath(const std::string &path)
{
    // Plain concatenation with no separator added: root "/tmp/t" and path "/mnt/x" give
    // "/tmp/t/mnt/x".
    return getTelemetryRoot() + path;
}

bool fileExists(const std::string &path)
{
    struct stat st;
    // Any stat failure counts as absent, not only a missing file.
    return ::stat(path.c_str(), &st) == 0;
}

int createFile(const std::string &path)
{
    // Returning early here keeps the truncating open below from emptying a file that already
    // exists.
    if (fileExists(path))
        return 0;
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        TLOG_ERROR << "Unable to create file: " << path;
        return -1;
    }
    return 0;
}

int deleteFile(const std::string &path)
{
    if (::unlink(path.c_str()) == 0)
        return 0;
    // ENOENT counts as success, so deleting the same path twice is harmless.
    if (errno == ENOENT) {
        TLOG_DEBUG << "File has been already deleted: " << path;
        return 0;
    }
    TLOG_ERROR << "Error deleting file " << path << ": " << std::strerror(errno);
    return -1;
}

int writeFile(const std::string &path, const std::string &text)
{
    std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file.is_open()) {
        TLOG_ERROR << "[writeFile] " << path << "' not found";
        return -1;
    }
    file << text;
    // Flushing before good() makes a write error that is still in the buffer show up here, not
    // silently in the destructor.
    file.flush();
    if (!file.good()) {
        // A full flash must not pass for a stored setting.
        TLOG_ERROR << "[writeFile] unable to write '" << path << "'";
        return -1;
    }
    return 0;
}

int readFile(const std::string &path, std::string &out)
{
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        TLOG_ERROR << "[readFile] '" << path << "' not found";
        return -1;
    }
    std::string line;
    // An empty file leaves line empty, so out becomes "" and the call still returns 0.
    std::getline(file, line);
    // Files edited on a PC may end their lines with CR LF; the CR is part of
    // the line end, not of the value.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    out = line;
    return 0;
}

} // namespace vexa::telemetry
