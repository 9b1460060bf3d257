// Netlist.txt: the unit's name, main flag, port and address table, and the
// watch that tells the client the file was downloaded anew.
#include "device_manager.h"
#include "netlist.h"
#include "telemetry_test_support.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace vexa::telemetry {
namespace {

using testkit::LogCapture;
using test::TempDir;

// The fields parseNetlistText must give for text; an empty file gives an empty name, main flag
// "NO", port 0 and no addresses.
struct NetlistCase {
    const char *what;
    std::string text;
    std::string unitName;
    std::string mainFlag;
    uint16_t port;
    std::vector<std::string> ipTable;
};

void PrintTo(const NetlistCase &c, std::ostream *os)
{
    *os << c.what;
}

class NetlistText : public ::testing::TestWithParam<NetlistCase> {};

TEST_P(NetlistText, GivesNameMainFlagPortAndAddresses)
{
    const NetlistCase &c = GetParam();
    // Parsing works on text alone, with no file, so each case below is one Netlist held in memory.
    const NetlistInfo info = parseNetlistText(c.text);
    EXPECT_EQ(info.unitName, c.unitName);
    EXPECT_EQ(info.mainFlag, c.mainFlag);
    EXPECT_EQ(info.serialPortNumber, c.port);
    EXPECT_EQ(info.ipTable, c.ipTable);
}

// TELEMETRYNAME wins over DRQNAME in either order. A name is taken after its first quotation mark,
// up to a second one if present; without quotation marks the whole line is kept. Values end at a
// semicolon or the line end, CR dropped. Addresses count only after the [IP_ADDRESS_TABLE] line,
// as the part after the comma in {number,address}. A port must be plain decimal within 16 bits,
// else it stays 0.
INSTANTIATE_TEST_SUITE_P(
    Netlist, NetlistText,
    ::testing::Values(
        NetlistCase{"empty file", "", "", "NO", 0, {}},
        NetlistCase{"full file",
                    "DRQNAME=\"Stage Left\";\nMAIN=YES;\nSERIAL_PORT_NUMBER=49280;\n[IP_ADDRESS_TABLE]\n"
                    "{1,192.168.1.20}\n{2,192.168.1.21}\n",
                    "Stage Left", "YES", 49280, {"192.168.1.20", "192.168.1.21"}},
        NetlistCase{"telemetry name replaces the unit name",
                    "TELEMETRYNAME=\"Amp Rack\";\nDRQNAME=\"Stage Left\";\n", "Amp Rack", "NO", 0, {}},
        NetlistCase{"main without semicolon", "MAIN=YES\n", "", "YES", 0, {}},
        NetlistCase{"CR LF line ends", "MAIN=YES\r\nDRQNAME=\"A\"\r\n", "A", "YES", 0, {}},
        NetlistCase{"name without quotation marks is the whole line", "DRQNAME=Lobby\n", "DRQNAME=Lobby", "NO", 0,
                    {}},
        NetlistCase{"name with a single quotation mark", "DRQNAME=\"Lobby\n", "Lobby", "NO", 0, {}},
        NetlistCase{"address before the table is ignored", "{1,10.0.0.1}\n[IP_ADDRESS_TABLE]\n{2,10.0.0.2}\n", "",
                    "NO", 0, {"10.0.0.2"}},
        NetlistCase{"semicolon before the key does not cut the value", ";MAIN=YES\n", "", "YES", 0, {}},
        NetlistCase{"port that is no number is refused", "SERIAL_PORT_NUMBER=abc;\n", "", "NO", 0, {}},
        NetlistCase{"port past 16 bits is refused", "SERIAL_PORT_NUMBER=70000;\n", "", "NO", 0, {}},
        NetlistCase{"port with a sign is refused", "SERIAL_PORT_NUMBER=-1;\n", "", "NO", 0, {}},
        NetlistCase{"address entry without comma is refused", "[IP_ADDRESS_TABLE]\n{10.0.0.9}\n{3,10.0.0.3}\n",
                    "", "NO", 0, {"10.0.0.3"}},
        NetlistCase{"comma after the brace is refused", "[IP_ADDRESS_TABLE]\n}{,x\n", "", "NO", 0, {}},
        NetlistCase{"last line without line end", "MAIN=NO;\nDRQNAME=\"Z\"", "Z", "NO", 0, {}}));

// Refused values are logged with the text they had, quoted; the entry {9} has no comma and so no
// address.
TEST(NetlistText, MalformedValuesAreLoggedNotSwallowed)
{
    LogCapture log;
    parseNetlistText("SERIAL_PORT_NUMBER=12x;\n[IP_ADDRESS_TABLE]\n{9}\n");
    EXPECT_TRUE(log.has(LogLevel::Error, "Netlist SERIAL_PORT_NUMBER is not a port number: '12x'"));
    EXPECT_TRUE(log.has(LogLevel::Error, "Netlist address entry without its address: '{9}'"));
}

// The replacement log line names both the old and the new name.
TEST(NetlistText, TelemetryNameReplacementIsLogged)
{
    LogCapture log;
    parseNetlistText("DRQNAME=\"Stage Left\";\nTELEMETRYNAME=\"Amp Rack\";\n");
    EXPECT_TRUE(
        log.has(LogLevel::Debug, "Found TELEMETRYNAME: replacing 'Stage Left' with 'Amp Rack' for DRQNAME"));
}

// A manager over a Netlist in a private directory.
class NetlistFile : public ::testing::Test {
protected:
    // Each test has its own temporary directory, so files and watches never carry over between
    // tests.
    std::string netlist() const { return dir_.file("Netlist.txt"); }
    // Truncates by default; std::ios::app adds to the file instead, a change the watch must notice
    // too.
    void write(const std::string &text, std::ios::openmode mode = std::ios::trunc) const
    {
        std::ofstream file(netlist(), std::ios::out | mode);
        file << text;
    }

    TempDir dir_;
};

TEST_F(NetlistFile, ManagerTakesTheValuesAndAppendsTheAddresses)
{
    write("DRQNAME=\"Stage Left\";\nMAIN=YES;\nSERIAL_PORT_NUMBER=49280;\n[IP_ADDRESS_TABLE]\n{1,10.0.0.20}\n");
    // Built after the file is written, so the watch starts on an existing file.
    DeviceManager manager(dir_.file("Project.bin"), netlist(), dir_.path() + "/x/");
    // An address already in the table stays first: parseNetlist appends the file's addresses
    // instead of replacing the table.
    manager.netlistIpTable().push_back("10.0.0.1");
    LogCapture log;
    ASSERT_EQ(manager.parseNetlist(), 0);
    EXPECT_EQ(manager.unitName(), "Stage Left");
    EXPECT_EQ(manager.mainFlag(), "YES");
    EXPECT_EQ(manager.serialPortNumber(), 49280);
    EXPECT_EQ(manager.netlistIpTable(), (std::vector<std::string>{"10.0.0.1", "10.0.0.20"}));
    EXPECT_TRUE(log.has(LogLevel::Debug, "Parsing Netlist.txt!"));
    EXPECT_TRUE(log.has(LogLevel::Debug, "Netlist DRQNAME: Stage Left, MAIN: YES"));
    EXPECT_TRUE(log.has(LogLevel::Debug, "10.0.0.20"));
}

TEST_F(NetlistFile, MissingNetlistGivesOneAndLeavesTheUnitASmartChild)
{
    DeviceManager manager(dir_.file("Project.bin"), netlist(), dir_.path() + "/x/");
    LogCapture log;
    // A missing file gives 1 and leaves the main flag at its default "NO".
    EXPECT_EQ(manager.parseNetlist(), 1);
    EXPECT_EQ(manager.mainFlag(), "NO");
    EXPECT_TRUE(log.has(LogLevel::Error, "[parseNetlist] Unable to open '" + netlist() + "'"));
}

TEST_F(NetlistFile, ModificationIsReportedOnceAndAgainAfterTheNext)
{
    write("MAIN=YES;\n");
    LogCapture log;
    // The watch is set up in the constructor, so the first check sees no change for the write made
    // before it.
    DeviceManager manager(dir_.file("Project.bin"), netlist(), dir_.path() + "/x/");
    EXPECT_TRUE(log.has(LogLevel::Debug, "Monitoring file: " + netlist() + " for changes."));
    EXPECT_FALSE(manager.checkFileChanges());

    write("MAIN=NO;\n");
    EXPECT_TRUE(manager.checkFileChanges());
    EXPECT_TRUE(log.has(LogLevel::Info, "checkFileChanges: File modified: " + netlist()));
    // Reading the file is no modification.
    ASSERT_EQ(manager.parseNetlist(), 0);
    EXPECT_FALSE(manager.checkFileChanges());

    write("DRQNAME=\"B\";\n", std::ios::app);
    EXPECT_TRUE(manager.checkFileChanges());
    EXPECT_FALSE(manager.checkFileChanges());
}

TEST_F(NetlistFile, WatchOnAMissingFileIsLoggedAndNeverReports)
{
    LogCapture log;
    // With no file at construction the watch fails and is never set up later, so a file created
    // afterwards is not reported.
    DeviceManager manager(dir_.file("Project.bin"), netlist(), dir_.path() + "/x/");
    EXPECT_TRUE(log.hasPrefix(LogLevel::Error, "inotify_add_watch error, file: " + netlist() + ", "));
    write("MAIN=YES;\n");
    EXPECT_FALSE(manager.checkFileChanges());
}

} // namespace
} // namespace vexa::telemetry
