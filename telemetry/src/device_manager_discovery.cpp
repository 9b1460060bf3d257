// Discovery: which of the project's children are on the network, at which
// address and with which MAC address.
#include "device_manager.h"

#include "discover_ep.h"
#include "discover_kq.h"
#include "logging.h"
#include "endpoint_models.h"

namespace vexa::telemetry {

namespace {

// The UDP port of the scan broadcast.
constexpr uint16_t k_scanPort = 9010;

// The device takes what discovery found: online, found at `address`, with
// this MAC field and serial.
void takeFound(Device &device, const std::string &macAddress, const std::string &address, const std::string &serial)
{
    TLOG_DEBUG << "Found matching device IP and model for : " << device.label;
    device.online = true;
    device.macAddress = macAddress;
    device.setIpAddress(address);
    device.setSerialId(serial);
}

void markOffline(Device &device)
{
    device.online = false;
    TLOG_ERROR << "Device is offline: " << device.label;
}

// Only logs: each discovered device's model, address and MAC at DEBUG, then one INFO line for the
// matching the caller runs next.
void logDiscovered(const char *caller, const std::vector<DevicePtr> &discovered)
{
    for (const DevicePtr &found : discovered) {
        TLOG_DEBUG << caller << " devices model:" << found->model << ", device IP:" << found->ipAddress
                   << ", device MacAddr:" << found->macAddress;
    }
    TLOG_INFO << "Updating project XML device info from discovered devices";
}

// Discovery only settles children that are not online yet: a parent is the
// head itself and an online child already has its address.
bool settledAlready(const Device &device)
{
    // A device with child false is skipped whatever its online flag, so discovery never rewrites a
    // parent's address, MAC or serial.
    if (!device.child) {
        TLOG_DEBUG << "Skipping for parent device.";
        return true;
    }
    if (device.online) {
        TLOG_DEBUG << "Skipping for online child device.";
        return true;
    }
    return false;
}

void reportUpdate(int result)
{
    // Only a negative result is logged; the caller's own return value does not depend on it.
    if (result < 0) {
        TLOG_ERROR << "updateDeviceInfo() failed \n";
    }
}

} // namespace

int DeviceManager::discoverKQdevices(const std::string &headIpAddress, const std::string &gatewayAddress,
                                     const std::string &subnetMask)
{
    // An empty gateway or mask makes this return -1 before any scan. It is the only failing path
    // of the function, and reDiscoverDevices and loadDevices both stop on it.
    if (gatewayAddress.empty() || subnetMask.empty()) {
        return -1;
    }
    TLOG_DEBUG << "Project network gatewayAddress: " << gatewayAddress << ", subnetMaskAddress: " << subnetMask;
    // The scan uses k_scanPort and is given the head's own address along with the project's
    // gateway and mask.
    DiscoverKQ discoverer(gatewayAddress, subnetMask, k_scanPort, headIpAddress);
    discoverer.DiscoverDevices();
    logDiscovered("discoverKQprojectGateway", discoverer.devices());
    // The matching result is only logged; once the scan has run the function returns 0.
    reportUpdate(updateDeviceInfo(discoverer));
    return 0;
}

int DeviceManager::discoverEPdevices()
{
    // Unlike the KQ scan, this takes no project network settings: DiscoverEP queries by multicast
    // on each suitable local interface.
    DiscoverEP discoverer;
    discoverer.DiscoverDevices();
    logDiscovered("discoverEPdevices", discoverer.devices());
    reportUpdate(updateEPDeviceInfo(discoverer));
    return 0;
}

int DeviceManager::updateDeviceInfo(DiscoverKQ &discoverer)
{
    TLOG_DEBUG << "Now matching project XML and discoverKQ devices list";
    // Each project device is matched on its own. The first discovered device with the same IP
    // address and model wins, and later equal entries are ignored.
    for (const DevicePtr &device : devices_) {
        if (settledAlready(*device)) {
            continue;
        }
        // Endpoints are left to updateEPDeviceInfo, which matches them by MAC instead of by
        // address.
        if (isEndpointModel(device->model)) {
            TLOG_DEBUG << "Skipping Endpoint device: " << device->model;
            continue;
        }
        const Device *match = nullptr;
        for (const DevicePtr &found : discoverer.devices()) {
            TLOG_DEBUG << "Comparing IP: " << device->ipAddress << ", discoveredDevice IP: " << found->ipAddress;
            if (found->ipAddress == device->ipAddress && found->model == device->model) {
                match = found.get();
                break;
            }
        }
        // Only offline children get this far, so an unmatched child stays offline and gets an
        // ERROR line. Its address and MAC stay as loaded.
        if (!match) {
            markOffline(*device);
            continue;
        }
        // The serial is the discovered MAC followed by the model. For example, MAC "001122334455"
        // and model "X1" give "001122334455X1". The address written back equals the one that
        // matched.
        takeFound(*device, match->macAddress, match->ipAddress, match->macAddress + match->model);
    }
    return 0;
}

int DeviceManager::updateEPDeviceInfo(DiscoverEP &discoverer)
{
    TLOG_DEBUG << "Now matching project XML and discoverEP devices list";
    for (const DevicePtr &device : devices_) {
        // The model is filtered first here, so non-endpoint devices, parents included, log this
        // skip line before settledAlready is asked.
        if (!isEndpointModel(device->model)) {
            TLOG_DEBUG << "Skipping Non-Endpoint device: " << device->model;
            continue;
        }
        if (settledAlready(*device)) {
            continue;
        }
        const Device *match = nullptr;
        for (const DevicePtr &found : discoverer.devices()) {
            TLOG_DEBUG << "Comparing xmlDeviceName: " << device->label << ", discoveredMacAddr: " << found->macAddress;
            // The discovered MAC, which DiscoverEP fills from the mDNS instance name, must equal
            // the project label exactly for the endpoint to count as found.
            if (found->macAddress == device->label) {
                match = found.get();
                break;
            }
        }
        if (!match) {
            markOffline(*device);
            continue;
        }
        // Endpoints take the bare MAC as serial, without the model suffix KQ devices get. They
        // also take the discovered IP address, which matching did not use.
        takeFound(*device, match->macAddress, match->ipAddress, match->macAddress);
    }
    return 0;
}

int DeviceManager::reDiscoverDevices()
{
    TLOG_DEBUG << "ReDiscovering devices ";
    // The first entry is taken as the head; an empty list hands the scanner an empty address
    // instead of reading front().
    const std::string headIp = devices_.empty() ? std::string() : devices_.front()->ipAddress;
    // The EP scan runs only when the KQ scan did not fail, and the KQ scan fails only on a missing
    // gateway or mask.
    if (discoverKQdevices(headIp, gatewayAddress_, subnetMask_) < 0 || discoverEPdevices() < 0) {
        TLOG_ERROR << "ReDiscoverDevices failed for '" << xmlPath_ << "'";
        return -1;
    }
    if (updateXyteInfo() < 0) {
        TLOG_ERROR << "updateXyteInfo() failed \n";
        return -1;
    }
    return 0;
}

} // namespace vexa::telemetry
