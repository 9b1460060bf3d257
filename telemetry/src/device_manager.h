// The device manager owns every Device of the installation and knows where
// they come from:
//
// - the project database that the design software downloads to the unit
//   (Project.bin, unpacked by an extraction script into the project XML,
//   see project_xml.h) and Netlist.txt (see netlist.h), read at start-up by
//   loadDevices(); Netlist.txt stays under watch, and its change tells the
//   cloud client to restart (checkFileChanges());
// - discovery (the scan and endpoint discoverers), which tells which of the
//   project's children are present and at which addresses;
// - for a unit that is not the installation's main unit (a smart child), the
//   main unit's status server, reached over a TCP link that stays open;
// - the devices file, TELEMETRY_ROOT + "/mnt/cfg/telemetry/xyte-devices.json":
//   one compact JSON object with one member per registered device, named by
//   its serial id, holding "access-key", "xyte-id" and (not for children)
//   "hub-url".
//
// Everything runs on the main thread. Destroying the manager ends every
// device's connector threads before the devices go.
#pragma once

#include "device.h"
#include "main_unit_status.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace pugi {
class xml_document;
}

namespace vexa::telemetry {

class DiscoverKQ;
class DiscoverEP;

class DeviceManager {
public:
    // Sets the watch on the Netlist.
    DeviceManager(const std::string &projectPath, const std::string &netlistPath, const std::string &extractDir);
    ~DeviceManager();
    DeviceManager(const DeviceManager &) = delete;
    DeviceManager &operator=(const DeviceManager &) = delete;

    // All devices, the head device (this unit) first.
    std::vector<DevicePtr> &devices() { return devices_; }
    const std::vector<DevicePtr> &devices() const { return devices_; }
    // Addresses of the Netlist's address table.
    std::vector<std::string> &netlistIpTable() { return netlistIpTable_; }

    const std::string &unitName() const { return unitName_; }
    const std::string &mainFlag() const { return mainFlag_; }
    uint16_t serialPortNumber() const { return serialPortNumber_; }
    const std::string &gatewayAddress() const { return gatewayAddress_; }
    const std::string &subnetMask() const { return subnetMask_; }
    const std::string &xmlPath() const { return xmlPath_; }

    // --- Project database and Netlist ------------------------------------

    // Fills the device list: from the project (the head device first, then
    // its children, matched against discovery), or, for a smart child, the
    // unit alone. `serial` becomes the head device's serial; `model` and
    // `firmware` serve only a smart child. 0, or -1 on failure (devices made
    // before the failure stay).
    int loadDevices(const std::string &serial, const std::string &model, const std::string &firmware);
    // Reads the Netlist into the unit name, main flag, port and address
    // table. 0, or 1 when the file cannot be opened.
    int parseNetlist();
    // Runs the extraction script on the project database; the project XML's
    // path, or empty when the script failed.
    std::string extractProjectbinFile();
    std::string findGatewayAddress(const pugi::xml_document &doc);
    std::string findSubnetMask(const pugi::xml_document &doc);
    // Appends the main unit's device. NO_PARENT_DEVICE when the project has
    // no main unit.
    ReturnCode findParentDevice(const pugi::xml_document &doc);
    // Appends the children with a supported model.
    ReturnCode findChildDevices(const pugi::xml_document &doc);

    // Watches `path` for modification.
    void createInotify(const std::string &path);
    // True when the watched file was modified; each call takes at most one
    // queued modification.
    bool checkFileChanges();

    // --- Discovery ---------------------------------------------------------

    // Runs the scan discoverer on the project's network and matches what it
    // found. -1 without a gateway address or subnet mask.
    int discoverKQdevices(const std::string &headIpAddress, const std::string &gatewayAddress,
                          const std::string &subnetMask);
    // Runs the endpoint discoverer and matches what it found.
    int discoverEPdevices();
    // Matching: every child that is offline (and, for the scan, not an
    // endpoint) takes the MAC address, address and serial id of the first
    // found device with the same address and model (the scan) or whose
    // instance name is its label (endpoints), and comes online; a child
    // without a match goes offline. A child found at a new address is
    // polled there from then on.
    int updateDeviceInfo(DiscoverKQ &discoverer);
    int updateEPDeviceInfo(DiscoverEP &discoverer);
    // Both discoveries again, then the cloud identities.
    int reDiscoverDevices();

    // --- Smart child -----------------------------------------------------

    // The unit alone as the head device; waits for the main unit's broadcast
    // and reads the main unit's xyte id and telemetry switch.
    int initializeSmartChild(const std::string &serial, const std::string &model, const std::string &firmware);
    // Reads the newest status the main unit's status server pushed on the
    // link (opened when closed). OK with the outputs unchanged when nothing
    // new arrived; SOCKET_ERROR when the link failed; JSON_ERROR for a status
    // that does not parse.
    ReturnCode getMainInfo(const std::string &mainIpAddress, std::string &xyteId, bool &enabled);
    // Opens the link to the main unit.
    ReturnCode connectTCP(const std::string &ipAddress, uint16_t port);
    // One read on the link: OK with the newest complete message (empty when
    // the read completed none), TIMEOUT when nothing arrived, IO_ERROR when
    // the read failed or the main unit closed the link.
    ReturnCode rcvResponse(std::string &text);
    // How long the smart child waits before each read of the broadcast port
    // (3 s); tests make it short.
    void setBroadcastPause(std::chrono::milliseconds pause) { broadcastPause_ = pause; }

    // --- Devices file ------------------------------------------------------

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
    // fit the file's budget (the file is then left as it was) or the file
    // could not be written whole. A device whose entry failed is remembered:
    // updateXyteInfo keeps its identity, and storeUnsavedDeviceInfo writes
    // it again.
    int addDeviceInfo(const Device &device);
    // Removes every entry whose "xyte-id" is the given id. 0, or -1 when the
    // file is missing or unreadable, or could not be written whole. Removing
    // the last entry leaves "{}".
    static int removeDeviceInfo(const std::string &xyteId);
    // Writes again, in list order, the entries that failed to be stored
    // (a full or read-only configuration partition); a device that has lost
    // its identity since then is passed over. 0 when the file now holds
    // them all, else -1.
    int storeUnsavedDeviceInfo();
    // True when the device has a xyte id.
    bool isRegistered(const Device &device) const;

private:
    void closeMainLink();
    // addDeviceInfo without the bookkeeping of entries that failed.
    int storeDeviceInfo(const Device &device);

    std::vector<DevicePtr> devices_;
    // Serial ids of the devices whose identity is newer than the devices
    // file: their entry could not be written. Reading the file back must
    // not take that identity from them, or they would register again as
    // new devices.
    std::set<std::string> unsavedDeviceInfo_;
    std::vector<std::string> netlistIpTable_;
    std::string projectPath_;
    std::string netlistPath_;
    std::string extractDir_;
    std::string watchedPath_;
    int inotifyFd_ = -1;
    int watchFd_ = -1;
    bool fileChanged_ = false;
    std::string unitName_;
    std::string mainFlag_ = "NO";
    uint16_t serialPortNumber_ = 0;
    std::string xmlPath_;
    std::string gatewayAddress_;
    std::string subnetMask_;

    // The TCP link to the main unit's status server.
    int mainSocket_ = -1;
    bool mainLinkOpen_ = false;
    sockaddr_in mainAddr_{};
    MainUnitStream mainStream_;
    std::chrono::milliseconds broadcastPause_{3000};
};

} // namespace vexa::telemetry
