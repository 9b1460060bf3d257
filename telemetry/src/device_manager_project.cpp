// Loading the device list from the project database and Netlist.txt.
#include "device_manager.h"

#include "endpoint_models.h"
#include "logging.h"
#include "netlist.h"
#include "project_xml.h"
#include "shell_quote.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vexa::telemetry {

namespace {

constexpr char k_extractScript[] = "/mnt/arm-dsp-apps/extract.sh";
// What the extraction script leaves in the extraction directory: the project
// XML, whatever its name says.
constexpr char k_projectXmlName[] = "$PelkDownLoadXML$.cab";

// This firmware is given to endpoint children in place of parsing the node's firmware field.
constexpr char k_endpointFirmware[] = "0.0.0";

bool startsWith(const std::string &text, const char *prefix)
{
    // rfind from position 0 only tests for a match at the start: startsWith("LQ-8", "LQ") is true,
    // startsWith("XLQ", "LQ") is false.
    return text.rfind(prefix, 0) == 0;
}

// Fills what the project says beyond what create() takes.
void applyProjectFields(Device &device, const ProjectNode &node, bool child, const std::string &firmware)
{
    device.child = child;
    device.label = node.label;
    device.firmwareVersion = firmware;
    // Only the exact text "DHCP" turns DHCP on; any other value, empty included, leaves it false.
    device.dhcp = node.networkType == "DHCP";
}

} // namespace

int DeviceManager::loadDevices(const std::string &serial, const std::string &model, const std::string &firmware)
{
    // parseNetlist must run first: it sets mainFlag_, unitName_ and serialPortNumber_, which
    // decide the branch below and feed the smart-child head.
    if (parseNetlist() != 0) {
        TLOG_ERROR << "Netlist parsing failed";
        return -1;
    }
    // Only the exact flag "NO" selects the smart-child path; any other value, empty included,
    // continues as the main unit.
    if (mainFlag_ == "NO") {
        TLOG_INFO << "Running as a Smart Child Device.";
        return initializeSmartChild(serial, model, firmware);
    }

    xmlPath_ = extractProjectbinFile();
    TLOG_DEBUG << "xmlFilePath: " << xmlPath_;
    pugi::xml_document doc;
    // An empty path means the extraction script failed; the short-circuit keeps load_file from
    // being called with it.
    if (xmlPath_.empty() || !doc.load_file(xmlPath_.c_str(), k_projectParseOptions)) {
        TLOG_ERROR << "load_file() failed";
        return -1;
    }

    gatewayAddress_ = findGatewayAddress(doc);
    subnetMask_ = findSubnetMask(doc);

    // Parents are pushed before children, so when devices_ starts empty its front is the first
    // parent, whose serial is set from the caller below.
    if (findParentDevice(doc) != ReturnCode::OK) {
        TLOG_ERROR << "findParentDevice() failed";
        return -1;
    }
    // findParentDevice returns OK even when Device::create rejects every parent node, so this
    // check catches a list that stayed empty.
    if (devices_.empty()) {
        TLOG_ERROR << "No devices found";
        return -1;
    }
    devices_.front()->setSerialId(serial);
    TLOG_INFO << "Parent device serial ID: " << devices_.front()->serialId;

    if (findChildDevices(doc) != ReturnCode::OK) {
        TLOG_ERROR << "findChildDevices() failed";
        return -1;
    }
    for (const DevicePtr &device : devices_) {
        TLOG_INFO << "ProjectXML Device model: " << device->model << ", Device IP address: " << device->ipAddress
                  << ", Device Serial ID: " << device->serialId;
    }

    TLOG_INFO << "DiscoveringKQ devices";
    // The KQ scan needs the gateway and mask read above. If either came back empty, the scan
    // returns -1 and loading stops here.
    if (discoverKQdevices(devices_.front()->ipAddress, gatewayAddress_, subnetMask_) < 0) {
        TLOG_ERROR << "discoverKQdevices() failed";
        return -1;
    }
    TLOG_INFO << "Discovering Endpoint devices";
    if (discoverEPdevices() < 0) {
        TLOG_ERROR << "discoverEPdevices() failed";
        return -1;
    }
    TLOG_INFO << "Updating xyte info";
    if (updateXyteInfo() < 0) {
        TLOG_ERROR << "updateXyteInfo() failed \n";
        return -1;
    }
    return 0;
}

int DeviceManager::parseNetlist()
{
    // This is set before the file is opened, so a missing Netlist leaves the smart-child value;
    // loadDevices still stops on the error return.
    mainFlag_ = "NO";
    std::ifstream file(netlistPath_, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        TLOG_ERROR << "[parseNetlist] Unable to open '" << netlistPath_ << "'";
        return 1;
    }
    TLOG_DEBUG << "Parsing Netlist.txt!";
    std::ostringstream text;
    // The whole file is read as bytes, with no newline translation in binary mode, and parsed from
    // one string.
    text << file.rdbuf();
    NetlistInfo info = parseNetlistText(text.str());

    unitName_ = info.unitName;
    mainFlag_ = info.mainFlag;
    serialPortNumber_ = info.serialPortNumber;
    // The new addresses are appended, not replacing the old ones, so a second parse keeps the
    // addresses from the first.
    netlistIpTable_.insert(netlistIpTable_.end(), info.ipTable.begin(), info.ipTable.end());

    TLOG_DEBUG << "Netlist DRQNAME: " << unitName_ << ", MAIN: " << mainFlag_;
    TLOG_DEBUG << "Netlist IP addresses:";
    for (const std::string &address : netlistIpTable_) {
        TLOG_DEBUG << address;
    }
    return 0;
}

std::string DeviceManager::extractProjectbinFile()
{
    TLOG_DEBUG << "Extracting Project.bin!";
    // The paths come from the configuration and TELEMETRY_ROOT: each is one
    // quoted word, so blanks or shell characters in them are never run.
    const std::string command = shellQuote(telemetryPath(k_extractScript)) + " " + shellQuote(projectPath_) + " " +
                                shellQuote(extractDir_);
    const int status = std::system(command.c_str());
    if (status != 0) {
        // std::system returns -1 when no shell could run. Only a positive status is decoded: it
        // gives the script's exit code when the script exited normally, and the raw status
        // otherwise.
        const int code = status > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : status;
        TLOG_ERROR << "Extracting Project.bin failed with error code " << code;
        return std::string();
    }
    // This is plain concatenation, so extractDir_ must end with a path separator for the result to
    // name a file inside it.
    return extractDir_ + k_projectXmlName;
}

std::string DeviceManager::findGatewayAddress(const pugi::xml_document &doc)
{
    return projectGatewayAddress(doc);
}

std::string DeviceManager::findSubnetMask(const pugi::xml_document &doc)
{
    return projectSubnetMask(doc);
}

ReturnCode DeviceManager::findParentDevice(const pugi::xml_document &doc)
{
    const std::vector<ProjectNode> nodes = projectParentNodes(doc);
    if (nodes.empty()) {
        TLOG_FATAL << "No parent devices found.";
        return ReturnCode::NO_PARENT_DEVICE;
    }
    for (const ProjectNode &node : nodes) {
        TLOG_DEBUG << "parentNode: ";
        // Serial and MAC start as placeholders. loadDevices replaces the head's serial, while
        // discovery skips parents and leaves them as they are.
        DevicePtr device = Device::create("NOT-SET:PARENT_SERIAL-ID", node.deviceType, node.ipAddress,
                                          "NOT-SET:parent_MacAddr", node.label, "YES",
                                          static_cast<uint16_t>(node.serialPortNumber));
        // A node that create() rejects is dropped without a log line.
        if (device) {
            applyProjectFields(*device, node, false, parseFirmwareVersion(node.firmwareVersion));
            devices_.push_back(std::move(device));
        }
    }
    return ReturnCode::OK;
}

ReturnCode DeviceManager::findChildDevices(const pugi::xml_document &doc)
{
    const std::vector<ProjectNode> nodes = projectChildNodes(doc);
    if (nodes.empty()) {
        TLOG_INFO << "No child devices found.";
        return ReturnCode::OK;
    }
    // Each node is taken by value, so the endpoint rewrite below changes only this loop's copy.
    for (ProjectNode node : nodes) {
        TLOG_DEBUG << "childNode: ";
        std::string firmware = parseFirmwareVersion(node.firmwareVersion);
        // Endpoints are recognised by their title, which then serves as the model. Their firmware
        // and port are fixed instead of taken from the node.
        if (isEndpointModel(node.title)) {
            node.deviceType = node.title;
            firmware = k_endpointFirmware;
            node.serialPortNumber = k_endpointPort;
        }
        // Processors are never children of another unit's telemetry.
        if (startsWith(node.deviceType, "LQ") || startsWith(node.deviceType, "DRQ")) {
            continue;
        }
        // Children are created with flag "NO" and a placeholder serial and MAC. Discovery later
        // fills the MAC, address and serial of those it finds.
        DevicePtr device = Device::create("NOT-SET:child_SERIAL-ID", node.deviceType, node.ipAddress,
                                          "NOT-SET:child_MacAddr", node.label, "NO",
                                          static_cast<uint16_t>(node.serialPortNumber));
        if (device) {
            applyProjectFields(*device, node, true, firmware);
            devices_.push_back(std::move(device));
        }
    }
    return ReturnCode::OK;
}

} // namespace vexa::telemetry
