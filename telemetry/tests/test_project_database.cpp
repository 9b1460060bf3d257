// The device list from the fixture project database: Netlist, extraction,
// project XML, discovery and the devices file together. In a private network
// namespace (the discoveries use the protocol's fixed ports).
#include "device_manager.h"
#include "telemetry_test_support.h"

#include "fake_mdns_responder.h"
#include "fake_scan_responders.h"
#include "mdns_bytes.h"
#include "private_netns.h"
#include "project_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vexa::telemetry {
namespace {

using namespace std::chrono_literals;
using test::childNode;
using test::endpointNode;
using test::mainNode;
using test::projectXml;
using test::ProjectDatabase;
using test::TempDir;
using testkit::LogCapture;
using testkit::ScopedRoot;

constexpr char k_netlist[] = "DRQNAME=\"Stage Left\";\nMAIN=YES;\nSERIAL_PORT_NUMBER=49280;\n"
                             "[IP_ADDRESS_TABLE]\n{1,127.0.0.1}\n{2,127.0.0.5}\n";

// Each test gets a fresh temporary root, a private network namespace and a project database whose
// Netlist names the unit, marks it main and lists two addresses in its IP table; tests override
// either file as needed.
class ProjectDatabaseLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        AUD_ENTER_PRIVATE_NETNS();
        // Creates mnt/cfg/telemetry under the temporary root, the directory where the devices file
        // is written later.
        root_.write("mnt/cfg/telemetry/.keep", "");
        db_ = std::make_unique<ProjectDatabase>(root_.path());
        db_->writeNetlist(k_netlist);
    }

    // A new manager for each call, pointed at the fixture's project, Netlist and extraction paths;
    // nothing is read until loadDevices.
    std::unique_ptr<DeviceManager> manager() const
    {
        return std::make_unique<DeviceManager>(db_->projectPath(), db_->netlistPath(), db_->extractDir());
    }

    TempDir root_;
    // Declared after root_, so the temporary directory exists before its path is taken here, and
    // this is torn down before the directory.
    ScopedRoot scopedRoot_{root_.path().c_str()};
    std::unique_ptr<ProjectDatabase> db_;
};

// Matching runs the endpoint discovery, whose multicast socket options
// user-mode emulation does not pass on: native only.
class ProjectDatabaseLoadNative : public ProjectDatabaseLoad {};

TEST_F(ProjectDatabaseLoadNative, HeadAndChildrenMatchedAgainstTheNetwork)
{
    // The fake mDNS responder below answers on this address, so it must exist first.
    ASSERT_TRUE(test::addMulticastInterface("10.77.0.1"));
    db_->writeProject(projectXml("127.0.0.1", std::string("8"),
                                 {mainNode("Stage Left", "DRQ44A", "127.0.0.1", "v1.05"),
                                  childNode("Amp 1", "RQ3200K", "127.0.0.5"), childNode("Amp 2", "TQ640", "127.0.0.6"),
                                  endpointNode("Vexa.Moldane.Nodes.VexaEndpoint", "VQ-2KL", "VQ-2KL-Lobby",
                                               "10.0.0.30")}));
    test::FakeScanResponders scan(9010, {{"127.0.0.5", "[MARTO4x4:00-01-A2-B3-C4-D5]", 0ms, std::nullopt},
                                         {"127.0.0.1", "[DQ44FA:112233445566]", 0ms, std::nullopt}});
    test::FakeMdnsResponder mdns("10.77.0.1", {{"127.0.0.31", test::mdnsPtrAnswer("VQ-2KL-Lobby")}});
    // The head is registered already.
    root_.write("mnt/cfg/telemetry/xyte-devices.json",
                "{\"" + Device::serialPrefix + "VX-1001\":{\"access-key\":\"key-1\",\"xyte-id\":\"xid-1\","
                "\"hub-url\":\"https://hub.example/v1\"}}");

    auto m = manager();
    LogCapture log;
    // The head's model and firmware are expected from the project XML, not from these two
    // arguments.
    ASSERT_EQ(m->loadDevices("VX-1001", "ignored", "ignored"), 0);
    EXPECT_EQ(m->unitName(), "Stage Left");
    EXPECT_EQ(m->gatewayAddress(), "127.0.0.1");
    // The project's mask length 8 gives eight leading one bits: 255.0.0.0.
    EXPECT_EQ(m->subnetMask(), "255.0.0.0");
    // The XML path lies in the extraction directory under the cab's fixed name.
    EXPECT_EQ(m->xmlPath(), db_->extractDir() + "$PelkDownLoadXML$.cab");
    EXPECT_EQ(m->netlistIpTable(), (std::vector<std::string>{"127.0.0.1", "127.0.0.5"}));

    const auto &devices = m->devices();
    ASSERT_EQ(devices.size(), 4u);
    const Device &head = *devices[0];
    EXPECT_EQ(head.model, "DRQ44A");
    EXPECT_EQ(head.serialId, Device::serialPrefix + "VX-1001");
    // The project's "v1.05" comes out as 1.5.0.
    EXPECT_EQ(head.firmwareVersion, "1.5.0");
    EXPECT_EQ(head.xyteId, "xid-1");
    EXPECT_EQ(head.hubUrl, "https://hub.example/v1");

    const Device &amp1 = *devices[1];
    EXPECT_TRUE(amp1.online);
    // The scan reply's MAC loses its dashes; the serial ID is then prefix, MAC and model joined.
    EXPECT_EQ(amp1.macAddress, "0001A2B3C4D5");
    EXPECT_EQ(amp1.serialId, Device::serialPrefix + "0001A2B3C4D5RQ3200K");
    // Only the head has an entry in the devices file, so children have no xyte ID.
    EXPECT_EQ(amp1.xyteId, "");

    const Device &amp2 = *devices[2];
    EXPECT_FALSE(amp2.online);
    EXPECT_TRUE(log.has(LogLevel::Error, "Device is offline: Amp 2"));

    // The endpoint answered from another address than the project's.
    const Device &lobby = *devices[3];
    EXPECT_TRUE(lobby.online);
    EXPECT_EQ(lobby.ipAddress, "127.0.0.31");
    // Both the device and its connector take the address the endpoint answered from.
    EXPECT_EQ(lobby.connector->ipAddress(), "127.0.0.31");
    EXPECT_EQ(lobby.serialId, Device::serialPrefix + "VQ-2KL-Lobby");

    EXPECT_TRUE(log.has(LogLevel::Info, "Parent device serial ID: " + Device::serialPrefix + "VX-1001"));
    // The line about the project XML carries the serial ID from the project entry, not the one
    // matching set later.
    EXPECT_TRUE(log.has(LogLevel::Info, "ProjectXML Device model: RQ3200K, Device IP address: 127.0.0.5, "
                                        "Device Serial ID: " + Device::serialPrefix + "NOT-SET:child_SERIAL-ID"));
}

// One failing load: a label, the project XML (if any), the Netlist text (nullptr removes the file)
// and the error line expected.
struct LoadFailure {
    const char *what;
    std::optional<std::string> xml; // none: Project.bin is not written
    const char *netlist;
    const char *line;
};

// Lets the test framework print each case by its label.
void PrintTo(const LoadFailure &c, std::ostream *os)
{
    *os << c.what;
}

class ProjectDatabaseFailure : public ProjectDatabaseLoad, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(ProjectDatabaseFailure, EndsTheLoadWithItsLine)
{
    const LoadFailure &c = GetParam();
    if (c.xml) {
        db_->writeProject(*c.xml);
    }
    if (c.netlist) {
        db_->writeNetlist(c.netlist);
    } else {
        // SetUp always writes a Netlist, so the file is removed to test its absence.
        std::remove(db_->netlistPath().c_str());
    }
    auto m = manager();
    LogCapture log;
    // Every case must end the load with -1 and log its own error line.
    EXPECT_EQ(m->loadDevices("VX-1001", "DRQ44A", "1.0.0"), -1);
    EXPECT_TRUE(log.has(LogLevel::Error, c.line));
}

// Cases follow the load's stages: Netlist, project file, XML, main unit, model, then gateway and
// mask (no gateway, and 40 is above 32 bits), both failing in discoverKQdevices.
INSTANTIATE_TEST_SUITE_P(
    Project, ProjectDatabaseFailure,
    ::testing::Values(
        LoadFailure{"no Netlist", std::nullopt, nullptr, "Netlist parsing failed"},
        LoadFailure{"no project database", std::nullopt, k_netlist, "load_file() failed"},
        LoadFailure{"project that is no XML", std::string("<Project><Nodes>"), k_netlist, "load_file() failed"},
        LoadFailure{"no main unit", projectXml("127.0.0.1", std::string("8"), {childNode("A", "RQ3200K", "x")}),
                    k_netlist, "findParentDevice() failed"},
        LoadFailure{"main unit of an unsupported model",
                    projectXml("127.0.0.1", std::string("8"), {mainNode("H", "ZZ1", "127.0.0.1")}), k_netlist,
                    "No devices found"},
        LoadFailure{"no gateway", projectXml(std::nullopt, std::string("8"), {mainNode("H", "DRQ44A", "127.0.0.1")}),
                    k_netlist, "discoverKQdevices() failed"},
        LoadFailure{"mask out of range",
                    projectXml("127.0.0.1", std::string("40"), {mainNode("H", "DRQ44A", "127.0.0.1")}), k_netlist,
                    "discoverKQdevices() failed"}));

} // namespace
} // namespace vexa::telemetry
