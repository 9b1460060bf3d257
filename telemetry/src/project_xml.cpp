/*
 * Reads the network settings and node properties out of a parsed project document. Gateway and
 * mask come from fixed child paths under Project/ProjectNetworkAddress, and the mask is turned
 * from a prefix length into dotted decimal. Nodes are picked by XPath queries, and each is
 * flattened into a ProjectNode by matching its Property elements by name. parseFirmwareVersion
 * normalizes the version text those nodes carry.
 */
#include "project_xml.h"

#include "logging.h"

#include <cstdint>
#include <cstdlib>

namespace vexa::telemetry {

namespace {

constexpr char k_parentNodesQuery[] =
    "/Project/Nodes/Node[Properties/Property[@name='isMainDRQ' and @value='True']]";
// The child query is an XPath union, so a node that matches more than one branch is selected only
// once.
constexpr char k_childNodesQuery[] =
    "/Project/Nodes/Node[Properties/Property[@name='isMainDRQ' and @value='False']]"
    " | /Project/Nodes/Node[@className=\"Vexa.Moldane.Nodes.VexaEndpoint\"]"
    " | /Project/Nodes/Node[@className=\"Vexa.Moldane.Nodes.Wexo\"]";

constexpr int k_maxPrefixLength = 32;
constexpr int k_maxPort = 65535;

pugi::xml_node networkAddress(const pugi::xml_document &doc)
{
    return doc.child("Project").child("ProjectNetworkAddress");
}

int portAttribute(const pugi::xml_attribute &value)
{
    // as_int(0) gives 0 for a missing or non-numeric value; that passes the range check and stands
    // as 0. Values below 0 or above 65535 are logged and also become 0.
    const int port = value.as_int(0);
    if (port < 0 || port > k_maxPort) {
        TLOG_ERROR << "Project serialPortNumber is not a port number: '" << value.value() << "'";
        return 0;
    }
    return port;
}

ProjectNode readNode(const pugi::xml_node &node)
{
    ProjectNode out;
    for (const pugi::xml_node &property : node.child("Properties").children("Property")) {
        const std::string name = property.attribute("name").value();
        const pugi::xml_attribute value = property.attribute("value");
        // Properties with other names are ignored. A name that appears twice keeps the value of
        // the later property.
        if (name == "title") {
            out.title = value.value();
        } else if (name == "label") {
            out.label = value.value();
        } else if (name == "deviceType") {
            out.deviceType = value.value();
        } else if (name == "ipAddress") {
            out.ipAddress = value.value();
        } else if (name == "serialPortNumber") {
            out.serialPortNumber = portAttribute(value);
        } else if (name == "firmwareViersion") {
            out.firmwareVersion = value.value();
        } else if (name == "networkType") {
            out.networkType = value.value();
        }
    }
    return out;
}

std::vector<ProjectNode> selectNodes(const pugi::xml_document &doc, const char *query)
{
    std::vector<ProjectNode> nodes;
    for (const pugi::xpath_node &found : doc.select_nodes(query)) {
        nodes.push_back(readNode(found.node()));
    }
    return nodes;
}

std::string withoutLeadingZeros(const std::string &part)
{
    // All-zero or empty text gives "0"; for example "007" becomes "7" and "000" becomes "0".
    const size_t first = part.find_first_not_of('0');
    return first == std::string::npos ? "0" : part.substr(first);
}

} // namespace

std::string projectGatewayAddress(const pugi::xml_document &doc)
{
    // child() on a missing element yields an empty node, so a missing ProjectNetworkAddress also
    // ends on this error path.
    const pugi::xml_node gateway = networkAddress(doc).child("GatewayAddress");
    if (!gateway) {
        TLOG_ERROR << "GatewayAddress not found.";
        return std::string();
    }
    return gateway.child_value();
}

std::string projectSubnetMask(const pugi::xml_document &doc)
{
    const pugi::xml_node mask = networkAddress(doc).child("GatewayMask");
    if (!mask) {
        TLOG_ERROR << "SubnetMask not found.";
        return std::string();
    }
    const int prefix = mask.text().as_int(0);
    if (prefix < 0 || prefix > k_maxPrefixLength) {
        TLOG_ERROR << "SubnetMask is not a prefix length: '" << mask.child_value() << "'";
        return std::string();
    }
    // Prefix 0 is special-cased because shifting a 32-bit value by 32 is undefined. Example:
    // prefix 24 gives 0xFFFFFF00, printed as 255.255.255.0.
    const uint32_t bits = prefix == 0 ? 0 : UINT32_MAX << (k_maxPrefixLength - prefix);
    return std::to_string(bits >> 24) + "." + std::to_string((bits >> 16) & 0xFF) + "." +
           std::to_string((bits >> 8) & 0xFF) + "." + std::to_string(bits & 0xFF);
}

std::vector<ProjectNode> projectParentNodes(const pugi::xml_document &doc)
{
    return selectNodes(doc, k_parentNodesQuery);
}

std::vector<ProjectNode> projectChildNodes(const pugi::xml_document &doc)
{
    return selectNodes(doc, k_childNodesQuery);
}

std::string parseFirmwareVersion(const std::string &text)
{
    std::string version = text;
    if (!version.empty() && version[0] == 'v') {
        version.erase(0, 1);
    }
    size_t points = 0;
    for (char c : version) {
        points += c == '.' ? 1 : 0;
    }
    // With exactly two points the text is returned once the 'v' is gone, with any leading zeros
    // kept.
    if (points == 2) {
        return version;
    }
    if (points == 0) {
        TLOG_DEBUG << "Not a valid semVer, only major version is present";
        return withoutLeadingZeros(version) + ".0.0";
    }
    // Every count of points other than 0 or 2 lands here, and only the first point is used.
    // Example: "1.234" gives major "1", minor "23" and patch "4", so 1.23.4; "1.5" gives 1.5.0.
    const size_t point = version.find('.');
    const std::string major = version.substr(0, point);
    const std::string rest = version.substr(point + 1);
    const std::string minor = rest.empty() ? "0" : rest.substr(0, 2);
    const std::string patch = rest.size() < 3 ? "0" : rest.substr(2, 1);
    return withoutLeadingZeros(major) + "." + withoutLeadingZeros(minor) + "." + withoutLeadingZeros(patch);
}

} // namespace vexa::telemetry
