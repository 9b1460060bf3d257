#include "device_manager.h"

#include "json_document.h"
#include "logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace vexa::telemetry {

namespace {

const char *const k_devices_file = "/mnt/cfg/telemetry/xyte-devices.json";
// The whole file must fit this budget; the controller's document had this
// size, and files written by it are sized accordingly.
const std::size_t k_devices_doc_capacity = 7968;

// The whole file; false when it cannot be opened.
bool devices_file_read(const std::string &path, std::string &text)
{
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open())
        return false;
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
    return true;
}

// Replaces the file through a temporary one, synced before it takes the
// file's name, so that a power cut while writing leaves the old file or the
// new one, never half of it. True when every byte reached the file, whatever
// their number: a file with a single short entry, or "{}", is as valid as a
// long one.
bool devices_file_write(const std::string &path, const std::string &text)
{
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    const bool synced = done == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Moves a file that does not parse out of the way under a name that says so
// and when, instead of deleting or overwriting it: it may still hold the
// identities of registered devices. Returns the new name, empty on failure.
std::string devices_file_set_aside(const std::string &path)
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    struct tm parts;
    gmtime_r(&now, &parts);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
    const std::string base = path + ".unreadable-" + stamp;
    std::string target = base;
    for (int n = 1; fileExists(target); ++n)
        target = base + "-" + std::to_string(n);
    if (std::rename(path.c_str(), target.c_str()) != 0) {
        TLOG_ERROR << "Unable to move unreadable devices file " << path << " to " << target;
        return std::string();
    }
    TLOG_ERROR << "Unreadable devices file kept as " << target << "; its devices register again";
    return target;
}

} // namespace

DeviceManager::DeviceManager(const std::string &projectPath, const std::string &netlistPath,
                             const std::string &extractDir)
    : projectPath_(projectPath), netlistPath_(netlistPath), extractDir_(extractDir)
{
    createInotify(netlistPath_);
}

DeviceManager::~DeviceManager()
{
    // Each device's destructor ends its connector's threads before its
    // items go; do it before the descriptors close.
    devices_.clear();
    closeMainLink();
    if (inotifyFd_ >= 0) {
        close(inotifyFd_);
    }
}

std::string DeviceManager::devicesFilePath()
{
    return telemetryPath(k_devices_file);
}

int DeviceManager::updateXyteInfo()
{
    const std::string path = devicesFilePath();
    std::string text;
    if (!devices_file_read(path, text)) {
        TLOG_DEBUG << path << " file does not exist";
        return 0;
    }

    JsonDocument doc(k_devices_doc_capacity);
    const JsonError error = doc.parse(text);
    if (error != JsonError::Ok) {
        TLOG_ERROR << "deserializeJson() failed for dev_json: " << jsonErrorName(error);
        // A cut or overfull file would fail the same way on every start, so
        // it must not stop the program; it is kept aside, not thrown away.
        if (!devices_file_set_aside(path).empty())
            return 0;
        if (doc.isNull() && deleteFile(path) == 0) {
            TLOG_INFO << "xyte-devices.json file deleted successfully.";
            return 0;
        }
        return -1;
    }

    for (const DevicePtr &device : devices_) {
        TLOG_DEBUG << "reading xyte data for device model: " << device->model;
        TLOG_DEBUG << "serial_id: " << device->serialId;
        if (unsavedDeviceInfo_.count(device->serialId) != 0) {
            TLOG_DEBUG << "identity not stored yet, kept: " << device->serialId;
            continue;
        }
        if (doc.containsKey(device->serialId)) {
            const JsonValue entry = doc[device->serialId];
            device->xyteId = entry["xyte-id"].stringOr("");
            device->accessKey = entry["access-key"].stringOr("");
            device->hubUrl = entry["hub-url"].stringOr("");
        } else {
            device->xyteId.clear();
            device->accessKey.clear();
            device->hubUrl.clear();
            TLOG_DEBUG << "XML device is not yet registered: " << device->label;
        }
    }
    return 0;
}

int DeviceManager::addDeviceInfo(const Device &device)
{
    const int result = storeDeviceInfo(device);
    if (result == 0)
        unsavedDeviceInfo_.erase(device.serialId);
    else
        unsavedDeviceInfo_.insert(device.serialId);
    return result;
}

int DeviceManager::storeUnsavedDeviceInfo()
{
    std::set<std::string> pending;
    pending.swap(unsavedDeviceInfo_);
    for (const DevicePtr &device : devices_) {
        // A device that lost its identity since, or is no longer listed,
        // has nothing left to store.
        if (pending.count(device->serialId) == 0 || device->xyteId.empty())
            continue;
        if (addDeviceInfo(*device) == 0)
            TLOG_INFO << "Identity of " << device->serialId << " stored in xyte-devices.json.";
    }
    return unsavedDeviceInfo_.empty() ? 0 : -1;
}

int DeviceManager::storeDeviceInfo(const Device &device)
{
    const std::string path = devicesFilePath();
    JsonDocument doc(k_devices_doc_capacity);
    std::string text;
    if (devices_file_read(path, text)) {
        const JsonError error = doc.parse(text);
        if (error != JsonError::Ok || !(doc.root().isObject() || doc.isNull())) {
            // Starting afresh would overwrite the other devices' entries.
            if (error != JsonError::Ok)
                TLOG_ERROR << "deserializeJson() failed for dev_json: " << jsonErrorName(error);
            if (devices_file_set_aside(path).empty())
                return -1;
            doc.clear();
        }
    }

    JsonValue entry = doc[device.serialId];
    bool stored = entry.isObject() || entry.makeObject();
    stored = stored && entry["access-key"].set(device.accessKey);
    stored = stored && entry["xyte-id"].set(device.xyteId);
    if (!device.child)
        stored = stored && entry["hub-url"].set(device.hubUrl);
    if (!stored) {
        // Writing now would store a file without this device (or with part
        // of its entry) and report success.
        TLOG_ERROR << "Devices file is full, entry not stored for: " << device.serialId;
        return -1;
    }

    if (!devices_file_write(path, doc.serialize())) {
        TLOG_ERROR << "Error writing devices file: " << path;
        return -1;
    }
    return 0;
}

int DeviceManager::removeDeviceInfo(const std::string &xyteId)
{
    const std::string path = devicesFilePath();
    std::string text;
    if (!devices_file_read(path, text))
        return -1;

    JsonDocument doc(k_devices_doc_capacity);
    if (doc.parse(text) != JsonError::Ok) {
        TLOG_ERROR << "removeDeviceInfo: JSON parsing failed for " << path;
        return -1;
    }

    for (const std::string &serialId : doc.keys()) {
        const JsonValue id = doc[serialId]["xyte-id"];
        if (id.isString() && id.asString() == xyteId)
            doc.remove(serialId);
    }

    if (!devices_file_write(path, doc.serialize())) {
        TLOG_ERROR << "removeDeviceInfo: failed to write: " << path;
        return -1;
    }
    return 0;
}

bool DeviceManager::isRegistered(const Device &device) const
{
    if (!device.xyteId.empty())
        return true;
    TLOG_DEBUG << "device is not registered " << device.serialId << ", device name: " << device.label;
    return false;
}

} // namespace vexa::telemetry
