// Stand-ins for the device manager's project, Netlist and discovery
// operations until those are built: the list holds the unit alone, the
// Netlist is never seen to change, discovery finds nothing new and the main
// unit cannot be asked. This file goes when the real operations come.
#include "device_manager.h"

#include "logging.h"

namespace vexa::telemetry {

int DeviceManager::loadDevices(const std::string &serial, const std::string &model, const std::string &firmware)
{
    DevicePtr head = Device::create(serial, model, "127.0.0.1", "", model, "YES", 0);
    if (!head) {
        TLOG_ERROR << "loadDevices: model not supported: " << model;
        return -1;
    }
    head->firmwareVersion = firmware;
    head->label = model;
    devices_.push_back(std::move(head));
    return 0;
}

bool DeviceManager::checkFileChanges()
{
    return false;
}

int DeviceManager::reDiscoverDevices()
{
    return updateXyteInfo();
}

ReturnCode DeviceManager::getMainInfo(const std::string &, std::string &, bool &)
{
    return ReturnCode::SOCKET_ERROR;
}

} // namespace vexa::telemetry
