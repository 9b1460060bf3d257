// The project XML that the extraction script unpacks from the project
// database: the installation's network settings and its nodes.
//
//   <Project>
//     <ProjectNetworkAddress>
//       <GatewayAddress>192.168.1.1</GatewayAddress>
//       <GatewayMask>24</GatewayMask>          (a prefix length)
//     </ProjectNetworkAddress>
//     <Nodes>
//       <Node className="...">
//         <Properties>
//           <Property name="label" value="Amp 1"/> ...
//
// The main unit is the node whose property isMainDRQ is "True"; the children
// are the nodes whose isMainDRQ is "False" and the endpoint and loudspeaker
// nodes, told apart by their class names.
#pragma once

#include <pugixml.hpp>

#include <string>
#include <vector>

namespace vexa::telemetry {

// The properties of one node that the device list is built from.
struct ProjectNode {
    std::string title;
    std::string label;
    std::string deviceType;
    std::string ipAddress;
    int serialPortNumber = 0; // 0 when missing or not a port number
    std::string firmwareVersion;
    std::string networkType;
};

// Parse options of the project XML: entities and character references stay
// as written.
constexpr unsigned k_projectParseOptions = pugi::parse_minimal;

// The gateway's address text; empty, with its ERROR line, when missing.
std::string projectGatewayAddress(const pugi::xml_document &doc);
// The subnet mask in dotted decimal, from the project's prefix length (0
// when it is no number); empty, with an ERROR line, when missing or outside
// 0..32.
std::string projectSubnetMask(const pugi::xml_document &doc);
// The main unit's nodes and the children's nodes, in document order.
std::vector<ProjectNode> projectParentNodes(const pugi::xml_document &doc);
std::vector<ProjectNode> projectChildNodes(const pugi::xml_document &doc);

// "x.y.z" from the versions the projects carry: a leading "v" goes, "7"
// becomes 7.0.0, and "1.234" (two-digit minor and one-digit patch run
// together) becomes 1.23.4; leading zeros go from every part.
std::string parseFirmwareVersion(const std::string &text);

} // namespace vexa::telemetry
