// The watch on Netlist.txt: a change means the installation was downloaded
// anew, and the client restarts to read it.
#include "device_manager.h"

#include "logging.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa::telemetry {

namespace {

// Room for one event on a watched file (no name follows it), not for two:
// each check takes at most one modification.
constexpr size_t k_eventReadSize = 31;

} // namespace

void DeviceManager::createInotify(const std::string &path)
{
    inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0) {
        TLOG_ERROR << "inotify_init error";
        return;
    }
    watchFd_ = inotify_add_watch(inotifyFd_, path.c_str(), IN_MODIFY);
    if (watchFd_ < 0) {
        TLOG_ERROR << "inotify_add_watch error, file: " << path << ", " << std::strerror(errno);
        close(inotifyFd_);
        inotifyFd_ = -1;
        return;
    }
    watchedPath_ = path;
    TLOG_DEBUG << "Monitoring file: " << path << " for changes.";
}

bool DeviceManager::checkFileChanges()
{
    fileChanged_ = false;
    if (inotifyFd_ < 0) {
        return false;
    }
    alignas(inotify_event) char buffer[k_eventReadSize];
    const ssize_t got = read(inotifyFd_, buffer, sizeof buffer);
    if (got < 0) {
        if (errno != EAGAIN) {
            TLOG_ERROR << "read error (" << errno << ")";
        }
        return false;
    }
    if (static_cast<size_t>(got) < sizeof(inotify_event)) {
        return false;
    }
    inotify_event event;
    std::memcpy(&event, buffer, sizeof event);
    if (event.mask & IN_MODIFY) {
        TLOG_INFO << "checkFileChanges: File modified: " << watchedPath_;
        fileChanged_ = true;
    }
    return fileChanged_;
}

} // namespace vexa::telemetry
