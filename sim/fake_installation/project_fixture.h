// A project database as the design software leaves it on the unit, under a
// test's TELEMETRY_ROOT: "mnt/database/Project.bin" (here a gzip'd tar
// holding the project XML), "mnt/database/Netlist.txt", and the extraction
// script "mnt/arm-dsp-apps/extract.sh" that unpacks Project.bin with the real
// shell tools.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa::test {

// One <Node> of the project XML.
struct FixtureNode {
    std::string className = "Vexa.Moldane.Nodes.Device";
    // The isMainDRQ property: "True", "False", or none.
    std::optional<std::string> isMainDrq;
    // name/value pairs of the node's properties, in order.
    std::vector<std::pair<std::string, std::string>> properties;
};

// The main unit's node.
FixtureNode mainNode(const std::string &label, const std::string &deviceType, const std::string &ipAddress,
                         const std::string &firmware = "1.2.3");
// A child unit (isMainDRQ False).
FixtureNode childNode(const std::string &label, const std::string &deviceType, const std::string &ipAddress,
                          const std::string &port = "10001", const std::string &firmware = "2.1");
// An endpoint or loudspeaker node, known by its class and title.
FixtureNode endpointNode(const std::string &className, const std::string &title, const std::string &label,
                             const std::string &ipAddress);

// The project XML text; a network setting left unset is left out.
std::string projectXml(const std::optional<std::string> &gateway, const std::optional<std::string> &maskPrefix,
                       const std::vector<FixtureNode> &nodes);

class ProjectDatabase {
public:
    // `root` is the test's TELEMETRY_ROOT; writes the extraction script.
    explicit ProjectDatabase(const std::string &root);

    // Packs the XML into Project.bin (with tar and gzip).
    void writeProject(const std::string &xml) const;
    void writeNetlist(const std::string &text) const;
    // Replaces the extraction script (a failing or misbehaving one).
    void writeExtractScript(const std::string &body) const;

    std::string projectPath() const { return root_ + "/mnt/database/Project.bin"; }
    std::string netlistPath() const { return root_ + "/mnt/database/Netlist.txt"; }
    std::string extractDir() const { return root_ + "/tmp/binextract/"; }

private:
    std::string root_;
};

// The name of the project XML inside Project.bin and the extraction
// directory.
extern const char k_projectXmlName[];

} // namespace vexa::test
