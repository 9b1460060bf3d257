/*
 * Writes a fake project database tree under a root directory for tests. The node helpers fill
 * FixtureNode property lists, and projectXml renders them as XML with escaped values.
 * ProjectDatabase writes that XML into a staging directory and packs it into Project.bin with the
 * system tar. It also writes the netlist as plain text and places an extraction script that untars
 * its first argument into its second. Every writer creates the directories it needs, and the
 * constructor writes the default script.
 */
#include "project_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace vexa::test {

// This is also the file name used in the staging directory, so tar stores the member under exactly
// this name with no directory prefix.
const char k_projectXmlName[] = "$PelkDownLoadXML$.cab";

namespace {

// The script takes the archive as $1 and the target directory as $2. set -e makes a failing mkdir
// or tar fail the whole script.
const char k_extractScript[] = "#!/bin/sh\n"
                               "# Unpacks the project database: a gzip'd tar holding the project XML.\n"
                               "set -e\n"
                               "mkdir -p \"$2\"\n"
                               "tar -xzf \"$1\" -C \"$2\"\n";

void makeDirs(const std::string &path)
{
    // Each ancestor is created in turn by cutting the path at every '/'. The search starts at 1,
    // so a leading '/' gives no empty path; "/a/b/c" makes "/a", "/a/b", then "/a/b/c". mkdir
    // errors, including directories that already exist, are ignored.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        mkdir(path.substr(0, at).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}

void writeText(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    // The parent directory is created first, and an existing file is truncated.
    makeDirs(path.substr(0, path.rfind('/')));
    std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
    file << text;
    file.close();
    // chmod sets `mode` exactly, whatever umask applied when the stream created the file.
    chmod(path.c_str(), mode);
}

// Replaces &, < and " with entities. The result is used both as element text and inside
// double-quoted attributes.
std::string escapeXml(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Runs a program without a shell and waits for it.
void run(const std::vector<std::string> &argv)
{
    // The child builds a null-terminated array of pointers into the strings of `argv`, and execvp
    // looks up argv[0] on PATH.
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // If exec fails, the child leaves at once with 127 and runs no atexit handlers. The parent
        // then sees a nonzero status and throws.
        _exit(127);
    }
    int status = 0;
    // Throws when fork fails, the wait fails, the child dies from a signal, or the child exits
    // nonzero.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("running " + argv[0] + " failed");
    }
}

} // namespace

FixtureNode mainNode(const std::string &label, const std::string &deviceType, const std::string &ipAddress,
                         const std::string &firmware)
{
    FixtureNode node;
    node.isMainDrq = "True";
    // Properties are written to the XML in this order. The main unit always gets port 49280 and a
    // Static network type.
    node.properties = {{"label", label},
                       {"deviceType", deviceType},
                       {"ipAddress", ipAddress},
                       {"serialPortNumber", "49280"},
                       {"firmwareViersion", firmware},
                       {"networkType", "Static"}};
    return node;
}

FixtureNode childNode(const std::string &label, const std::string &deviceType, const std::string &ipAddress,
                          const std::string &port, const std::string &firmware)
{
    FixtureNode node;
    // Differs from mainNode only in isMainDRQ False, the given port and a DHCP network type.
    node.isMainDrq = "False";
    node.properties = {{"label", label},
                       {"deviceType", deviceType},
                       {"ipAddress", ipAddress},
                       {"serialPortNumber", port},
                       {"firmwareViersion", firmware},
                       {"networkType", "DHCP"}};
    return node;
}

FixtureNode endpointNode(const std::string &className, const std::string &title, const std::string &label,
                             const std::string &ipAddress)
{
    // isMainDrq stays empty, so endpoint nodes carry no isMainDRQ property. Their deviceType, port
    // and firmware are fixed.
    FixtureNode node;
    node.className = className;
    node.properties = {{"title", title},
                       {"label", label},
                       {"deviceType", "Endpoint"},
                       {"ipAddress", ipAddress},
                       {"serialPortNumber", "7"},
                       {"firmwareViersion", "9.9"}};
    return node;
}

std::string projectXml(const std::optional<std::string> &gateway, const std::optional<std::string> &maskPrefix,
                       const std::vector<FixtureNode> &nodes)
{
    // The ProjectNetworkAddress element is always written; with both settings unset it is empty.
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Project>\n  <ProjectNetworkAddress>\n";
    if (gateway) {
        xml += "    <GatewayAddress>" + escapeXml(*gateway) + "</GatewayAddress>\n";
    }
    if (maskPrefix) {
        xml += "    <GatewayMask>" + escapeXml(*maskPrefix) + "</GatewayMask>\n";
    }
    xml += "  </ProjectNetworkAddress>\n  <Nodes>\n";
    for (const FixtureNode &node : nodes) {
        xml += "    <Node className=\"" + escapeXml(node.className) + "\">\n      <Properties>\n";
        // isMainDRQ, when present, is written before all other properties of the node.
        if (node.isMainDrq) {
            xml += "        <Property name=\"isMainDRQ\" value=\"" + escapeXml(*node.isMainDrq) + "\"/>\n";
        }
        for (const auto &property : node.properties) {
            xml += "        <Property name=\"" + escapeXml(property.first) + "\" value=\"" +
                   escapeXml(property.second) + "\"/>\n";
        }
        xml += "      </Properties>\n    </Node>\n";
    }
    xml += "  </Nodes>\n</Project>\n";
    return xml;
}

ProjectDatabase::ProjectDatabase(const std::string &root) : root_(root)
{
    // The default script is written at construction, so a database has a working extractor until a
    // test replaces it.
    writeExtractScript(k_extractScript);
}

void ProjectDatabase::writeProject(const std::string &xml) const
{
    // The XML is written into a staging directory under the root, and `-C staging` then makes tar
    // store it without that path.
    const std::string staging = root_ + "/fixture-staging";
    writeText(staging + "/" + k_projectXmlName, xml);
    makeDirs(root_ + "/mnt/database");
    // mnt/database must exist before tar writes the archive there. A failing tar makes run()
    // throw.
    run({"tar", "-czf", projectPath(), "-C", staging, k_projectXmlName});
}

void ProjectDatabase::writeNetlist(const std::string &text) const
{
    // writeText creates mnt/database first if it is missing.
    writeText(netlistPath(), text);
}

void ProjectDatabase::writeExtractScript(const std::string &body) const
{
    // Mode 0755 lets the script be run directly as a program.
    writeText(root_ + "/mnt/arm-dsp-apps/extract.sh", body, 0755);
}

} // namespace vexa::test
