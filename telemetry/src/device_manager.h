// The device manager owns every Device of the installation and keeps their
// cloud identities in step with the devices file,
// TELEMETRY_ROOT + "/mnt/cfg/telemetry/xyte-devices.json": one compact JSON
// object with one member per registered device, named by its serial id,
// holding "access-key", "xyte-id" and (not for children) "hub-url".
#pragma once

#include "device.h"

#include <string>
#include <vector>

namespace vexa::telemetry {

class DeviceManager {
public:
    DeviceManager(const std::string &projectPath, const std::string &netlistPath, const std::string &extractDir);
    ~DeviceManager();
    DeviceManager(const DeviceManager &) = delete;
    DeviceManager &operator=(const DeviceManager &) = delete;

    // All devices, the head device (this unit) first.
    std::vector<DevicePtr> &devices() { return devices_; }
    const std::vector<DevicePtr> &devices() const { return devices_; }

    // The devices file's path, with TELEMETRY_ROOT in front.
    static std::string devicesFilePath();

    // Copies the stored identities into the devices (a device without an
    // entry gets empty ones). A missing file leaves the devices as they are.
    // A file that does not parse is kept aside under a name of its own and
    // left out; the devices then register again. 0, or -1 when an unreadable
    // file could not be moved out of the way.
    int updateXyteInfo();
    // Stores (or replaces) the device's entry. An unreadable file is kept
    // aside first and a new file started. 0, or -1 when the entry does not
    // fit the file's budget (the file is then left as it was) or the written
    // file is 99 bytes or shorter.
    int addDeviceInfo(const Device &device);
    // Removes every entry whose "xyte-id" is the given id. 0, or -1 when the
    // file is missing or unreadable, or the written file is 99 bytes or
    // shorter (as when the last entry went).
    static int removeDeviceInfo(const std::string &xyteId);
    // True when the device has a xyte id.
    bool isRegistered(const Device &device) const;

private:
    std::vector<DevicePtr> devices_;
    std::string projectPath_;
    std::string netlistPath_;
    std::string extractDir_;
};

} // namespace vexa::telemetry
