// The project XML: network settings, the main unit's and the children's
// nodes, firmware versions, and the extraction script that unpacks it.
#include "device_manager.h"
#include "project_xml.h"
#include "telemetry_test_support.h"

#include "project_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vexa::telemetry {
namespace {

using test::childNode;
using test::endpointNode;
using test::mainNode;
using test::projectXml;
using test::ProjectDatabase;
using test::TempDir;
using testkit::LogCapture;
using testkit::ScopedRoot;

constexpr char k_endpointClass[] = "Vexa.Moldane.Nodes.VexaEndpoint";
constexpr char k_speakerClass[] = "Vexa.Moldane.Nodes.Wexo";

// Parses with the same k_projectParseOptions the code under test uses. The check is EXPECT_TRUE
// rather than ASSERT_TRUE because gtest's fatal assertions work only in functions returning void;
// a failed parse still returns a document, and the checks that read it then fail.
pugi::xml_document load(const std::string &xml)
{
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(xml.c_str(), k_projectParseOptions));
    return doc;
}

// --- Firmware versions ----------------------------------------------------

struct FirmwareCase {
    // Raw version text as a project holds it, and the three-part form parseFirmwareVersion is
    // expected to return.
    const char *in;
    const char *out;
};

// Lets gtest name each parameter as 'in' -> 'out' in test names and failure output instead of
// dumping the struct's bytes.
void PrintTo(const FirmwareCase &c, std::ostream *os)
{
    *os << "'" << c.in << "' -> '" << c.out << "'";
}

class FirmwareVersion : public ::testing::TestWithParam<FirmwareCase> {};

TEST_P(FirmwareVersion, BecomesThreeParts)
{
    EXPECT_EQ(parseFirmwareVersion(GetParam().in), GetParam().out);
}

// The cases fix the rules: a leading 'v' is dropped, leading zeros go ('007' gives 7.0.0), missing
// parts become 0, and empty text or a bare 'v' gives 0.0.0. A second part of three digits splits
// into a two-digit minor and a one-digit patch ('1.234' gives 1.23.4), while one or two digits are
// the minor alone ('1.05' gives 1.5.0).
INSTANTIATE_TEST_SUITE_P(Project, FirmwareVersion,
                         ::testing::Values(FirmwareCase{"v1.2.3", "1.2.3"}, FirmwareCase{"1.2.3", "1.2.3"},
                                           FirmwareCase{"7", "7.0.0"}, FirmwareCase{"007", "7.0.0"},
                                           FirmwareCase{"000", "0.0.0"}, FirmwareCase{"", "0.0.0"},
                                           FirmwareCase{"v", "0.0.0"}, FirmwareCase{"1.234", "1.23.4"},
                                           FirmwareCase{"1.05", "1.5.0"}, FirmwareCase{"2.1", "2.1.0"},
                                           FirmwareCase{"3.", "3.0.0"}, FirmwareCase{".5", "0.5.0"},
                                           FirmwareCase{"1.000", "1.0.0"}));

// --- Network settings -----------------------------------------------------

struct MaskCase {
    // Prefix-length text written as the project's SubnetMask setting, and the dotted mask expected
    // back.
    const char *prefix;
    const char *mask; // "" when refused
};

void PrintTo(const MaskCase &c, std::ostream *os)
{
    *os << "'" << c.prefix << "' -> '" << c.mask << "'";
}

class SubnetMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(SubnetMask, FromThePrefixLength)
{
    // Gateway and node list stay fixed, so only the prefix text differs between cases.
    const pugi::xml_document doc = load(projectXml("10.0.0.1", std::string(GetParam().prefix), {}));
    EXPECT_EQ(projectSubnetMask(doc), GetParam().mask);
}

INSTANTIATE_TEST_SUITE_P(Project, SubnetMask,
                         ::testing::Values(MaskCase{"24", "255.255.255.0"}, MaskCase{"16", "255.255.0.0"},
                                           MaskCase{"0", "0.0.0.0"}, MaskCase{"32", "255.255.255.255"},
                                           MaskCase{"1", "128.0.0.0"}, MaskCase{"23", "255.255.254.0"},
                                           MaskCase{"no number", "0.0.0.0"}, MaskCase{"33", ""},
                                           MaskCase{"-1", ""}, MaskCase{"99999999999", ""}));

// With both settings absent, each getter returns an empty string and logs its own error line; a
// gateway that is present comes back unchanged.
TEST(ProjectNetwork, MissingSettingsAreEmptyWithTheirLines)
{
    LogCapture log;
    const pugi::xml_document doc = load(projectXml(std::nullopt, std::nullopt, {}));
    EXPECT_EQ(projectGatewayAddress(doc), "");
    EXPECT_EQ(projectSubnetMask(doc), "");
    EXPECT_TRUE(log.has(LogLevel::Error, "GatewayAddress not found."));
    EXPECT_TRUE(log.has(LogLevel::Error, "SubnetMask not found."));

    const pugi::xml_document set = load(projectXml("192.168.1.1", std::string("24"), {}));
    EXPECT_EQ(projectGatewayAddress(set), "192.168.1.1");
}

// --- Nodes and the devices made from them ---------------------------------

class ProjectNodes : public ::testing::Test {
protected:
    // dir_ is declared before manager_, so it is already constructed when this initializer reads
    // its paths; swapping the two members would hand the manager paths from an unconstructed
    // TempDir.
    ProjectNodes() : manager_(dir_.file("Project.bin"), dir_.file("Netlist.txt"), dir_.path() + "/x/") {}

    // Models of the manager's devices in list order, so one comparison checks both which nodes
    // became devices and their order.
    std::vector<std::string> models() const
    {
        std::vector<std::string> out;
        for (const DevicePtr &d : manager_.devices()) {
            out.push_back(d->model);
        }
        return out;
    }

    TempDir dir_;
    DeviceManager manager_;
};

TEST_F(ProjectNodes, MainUnitBecomesTheHeadDevice)
{
    // The child comes first in the document, so the head must be picked by its main flag rather
    // than by position, and the child does not become a device here.
    const pugi::xml_document doc = load(projectXml("10.0.0.1", std::string("24"),
                                                   {childNode("Amp 1", "RQ3200K", "10.0.0.5"),
                                                    mainNode("Stage Left", "DRQ44A", "10.0.0.2", "v1.234")}));
    ASSERT_EQ(manager_.findParentDevice(doc), ReturnCode::OK);
    ASSERT_EQ(manager_.devices().size(), 1u);
    const Device &head = *manager_.devices()[0];
    EXPECT_EQ(head.model, "DRQ44A");
    EXPECT_EQ(head.ipAddress, "10.0.0.2");
    EXPECT_EQ(head.label, "Stage Left");
    EXPECT_EQ(head.name, "Stage Left");
    // 'v1.234' goes through the firmware rules above: the 'v' is dropped and '234' splits into 23
    // and 4.
    EXPECT_EQ(head.firmwareVersion, "1.23.4");
    EXPECT_EQ(head.isMainText, "YES");
    EXPECT_FALSE(head.child);
    EXPECT_FALSE(head.dhcp);
    // The expected MAC is placeholder text marking a parent; children carry a different
    // placeholder, checked below.
    EXPECT_EQ(head.macAddress, "NOT-SET:parent_MacAddr");
    ASSERT_NE(head.connector, nullptr);
    EXPECT_EQ(head.connector->port(), 49280);
}

TEST_F(ProjectNodes, ProjectWithoutMainUnitHasNoParent)
{
    LogCapture log;
    const pugi::xml_document doc = load(projectXml("10.0.0.1", std::string("24"), {childNode("A", "RQ3200K", "x")}));
    // A project with only children is a hard failure: NO_PARENT_DEVICE, a Fatal log line, and no
    // device added.
    EXPECT_EQ(manager_.findParentDevice(doc), ReturnCode::NO_PARENT_DEVICE);
    EXPECT_TRUE(log.has(LogLevel::Fatal, "No parent devices found."));
    EXPECT_TRUE(manager_.devices().empty());
}

TEST_F(ProjectNodes, ChildrenWithSupportedModelsInDocumentOrder)
{
    // The main node and the DRQ44F, LQ9060 and XX100 children do not become devices, as the
    // expected model list below shows.
    const pugi::xml_document doc = load(projectXml(
        "10.0.0.1", std::string("24"),
        {mainNode("Head", "DRQ44A", "10.0.0.2"), childNode("Amp 1", "RQ3200K", "10.0.0.5"),
         childNode("Proc", "DRQ44F", "10.0.0.6"), childNode("Local", "LQ9060", "10.0.0.7"),
         childNode("Odd", "XX100", "10.0.0.8"),
         endpointNode(k_endpointClass, "VQ-6KL", "VQ-6KL-Lobby", "10.0.0.30"),
         endpointNode(k_speakerClass, "HQV30Z", "HQV30Z-Stage", "10.0.0.31"), childNode("Amp 2", "TQ640", "10.0.0.9")}));
    ASSERT_EQ(manager_.findChildDevices(doc), ReturnCode::OK);
    // The children of the one query come in the query's order: the units
    // first, then endpoints and loudspeakers.
    EXPECT_EQ(models(), (std::vector<std::string>{"RQ3200K", "TQ640", "VQ-6KL", "HQV30Z"}));

    // Amp 1 comes first; children are flagged child and DHCP, with 'NO' as their main text, unlike
    // the head in the test above.
    const Device &amp = *manager_.devices()[0];
    EXPECT_TRUE(amp.child);
    EXPECT_TRUE(amp.dhcp);
    EXPECT_EQ(amp.isMainText, "NO");
    EXPECT_EQ(amp.firmwareVersion, "2.1.0");
    EXPECT_EQ(amp.macAddress, "NOT-SET:child_MacAddr");

    // An endpoint's title decides its model, firmware and port.
    const Device &endpoint = *manager_.devices()[2];
    EXPECT_EQ(endpoint.label, "VQ-6KL-Lobby");
    EXPECT_EQ(endpoint.firmwareVersion, "0.0.0");
    ASSERT_NE(endpoint.connector, nullptr);
    EXPECT_EQ(endpoint.connector->port(), 49494);
}

TEST_F(ProjectNodes, NoChildrenIsNoFailure)
{
    LogCapture log;
    const pugi::xml_document doc = load(projectXml("10.0.0.1", std::string("24"), {mainNode("H", "DRQ44A", "x")}));
    // A project without children is only logged at Info and still returns OK, unlike a project
    // without a main unit.
    EXPECT_EQ(manager_.findChildDevices(doc), ReturnCode::OK);
    EXPECT_TRUE(log.has(LogLevel::Info, "No child devices found."));
}

TEST(ProjectNodeProperties, PortOutsideSixteenBitsIsRefused)
{
    LogCapture log;
    // Three ports that cannot be used: 70000 is above 65535, -3 is negative and the empty text is
    // no number.
    const pugi::xml_document doc =
        load(projectXml("10.0.0.1", std::string("24"), {childNode("A", "RQ3200K", "10.0.0.5", "70000"),
                                                        childNode("B", "RQ3200K", "10.0.0.6", "-3"),
                                                        childNode("C", "RQ3200K", "10.0.0.7", "")}));
    const std::vector<ProjectNode> nodes = projectChildNodes(doc);
    ASSERT_EQ(nodes.size(), 3u);
    // Each refused port reads as 0; only the first case's log line is checked.
    EXPECT_EQ(nodes[0].serialPortNumber, 0);
    EXPECT_EQ(nodes[1].serialPortNumber, 0);
    EXPECT_EQ(nodes[2].serialPortNumber, 0);
    EXPECT_TRUE(log.has(LogLevel::Error, "Project serialPortNumber is not a port number: '70000'"));
}

TEST(ProjectNodeProperties, EntitiesStayAsWritten)
{
    const pugi::xml_document doc =
        load(projectXml("10.0.0.1", std::string("24"), {mainNode("Amps & Co", "DRQ44A", "10.0.0.2")}));
    const std::vector<ProjectNode> nodes = projectParentNodes(doc);
    ASSERT_EQ(nodes.size(), 1u);
    // The label is expected with the entity text '&amp;' as written, not a decoded '&'.
    EXPECT_EQ(nodes[0].label, "Amps &amp; Co");
}

// --- The extraction script --------------------------------------------------

class Extraction : public ::testing::Test {
protected:
    // Members start in declaration order: root_ creates the temporary directory, scopedRoot_ is
    // given its path, and db_ builds the project files under it, each depending on the one before.
    Extraction() : scopedRoot_(root_.path().c_str()), db_(root_.path()) {}

    TempDir root_;
    ScopedRoot scopedRoot_;
    ProjectDatabase db_;
};

TEST_F(Extraction, ScriptUnpacksTheProjectXml)
{
    // The returned path is a fixed file name inside the extract directory; loading it and reading
    // back the gateway shows that the XML which was written came out again.
    db_.writeProject(projectXml("10.0.0.1", std::string("24"), {mainNode("Head", "DRQ44A", "10.0.0.2")}));
    DeviceManager manager(db_.projectPath(), db_.netlistPath(), db_.extractDir());
    const std::string xml = manager.extractProjectbinFile();
    EXPECT_EQ(xml, db_.extractDir() + "$PelkDownLoadXML$.cab");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(xml.c_str(), k_projectParseOptions));
    EXPECT_EQ(projectGatewayAddress(doc), "10.0.0.1");
}

TEST_F(Extraction, FailingScriptGivesNoPathAndItsExitCode)
{
    // A script that only exits with status 3: the manager returns an empty path and reports that
    // status in its log.
    db_.writeExtractScript("#!/bin/sh\nexit 3\n");
    DeviceManager manager(db_.projectPath(), db_.netlistPath(), db_.extractDir());
    LogCapture log;
    EXPECT_EQ(manager.extractProjectbinFile(), "");
    EXPECT_TRUE(log.has(LogLevel::Error, "Extracting Project.bin failed with error code 3"));
}

TEST_F(Extraction, PathsReachTheScriptAsSingleWordsAndAreNeverRun)
{
    // The script records its arguments one per line.
    const std::string record = root_.file("args");
    db_.writeExtractScript("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + "'\n");
    const std::string marker = root_.file("ran");
    // The project path holds a $(...) command substitution and single quotes, the extract path
    // backquotes; either would create the marker file if a shell ever evaluated the path.
    const std::string project = root_.path() + "/my project $(touch " + marker + ");'x'.bin";
    const std::string extract = root_.path() + "/out `touch " + marker + "`/";
    DeviceManager manager(project, db_.netlistPath(), extract);
    EXPECT_EQ(manager.extractProjectbinFile(), extract + "$PelkDownLoadXML$.cab");
    // No marker means neither path was executed, and the record shows each path arrived as exactly
    // one argument, byte for byte.
    EXPECT_FALSE(fileExists(marker));
    EXPECT_EQ(test::readFile(record).value_or(""), project + "\n" + extract + "\n");
}

} // namespace
} // namespace vexa::telemetry
