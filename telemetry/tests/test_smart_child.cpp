// A unit that is not the main unit: it waits for the main unit's broadcast
// and follows the main unit's status server. In a private network namespace
// (ports 2005 and 10066 are fixed).
#include "device_manager.h"
#include "telemetry_test_support.h"

#include "fake_main_unit.h"
#include "private_netns.h"
#include "test_support.h"
#include "udp_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace vexa::telemetry {
namespace {

using namespace std::chrono_literals;
using test::FakeMainUnit;
using test::TempDir;
using testkit::LogCapture;
using testkit::ScopedRoot;

constexpr char k_unit[] = "127.0.0.1";
constexpr char k_main[] = "127.0.0.2";
// Relative to the temporary root; getMainInfo writes the main unit's telemetry delay here, and the
// tests read it back to see whether a delay was taken or refused.
const std::string k_delayFile = "mnt/cfg/telemetry/tel-delay";

// True once a UDP socket of this namespace is bound to `port`.
bool udpPortBound(uint16_t port)
{
    // /proc/net/udp lists the sockets of the current network namespace, one per line, addresses
    // written as hex IP, a colon and a hex port.
    std::ifstream table("/proc/net/udp");
    char hex[8];
    // The port becomes four upper-case hex digits between a colon and a blank; for example 2005
    // gives ":07D5 ", six characters plus the terminator, which fits in the buffer.
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    std::string line;
    while (std::getline(table, line)) {
        // "  sl  local_address ..." : the local address is the second field.
        const size_t local = line.find(':', line.find(':') + 1);
        if (local != std::string::npos && line.compare(local, 6, hex) == 0) {
            return true;
        }
    }
    return false;
}

// Once the unit listens on its broadcast port, sends datagrams from `from`
// to it until stopped; `next` gives the text of each, so the first ones are
// never lost to a socket not yet bound.
class Announcer {
public:
    // The thread polls every 5 ms until the unit's broadcast port is bound, checking stop_ so it
    // can still end if the port never opens, then sends one datagram every 20 ms, numbered from 0.
    Announcer(const std::string &from, std::function<std::string(int)> next)
        : thread_([this, from, next] {
              const sockaddr_in unit = test::ipv4Address(k_unit, FakeMainUnit::k_announcePort);
              while (!stop_ && !udpPortBound(FakeMainUnit::k_announcePort)) {
                  std::this_thread::sleep_for(5ms);
              }
              for (int n = 0; !stop_; ++n) {
                  test::sendUdpFrom(from, unit, next(n));
                  std::this_thread::sleep_for(20ms);
              }
          })
    {
    }
    // Stopping and joining here ends the sending on every way out of a test, including a failed
    // ASSERT.
    ~Announcer()
    {
        stop_ = true;
        thread_.join();
    }

private:
    // Declared before thread_, so it is already initialised when the thread starts reading it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Each test runs in a private network namespace with a netlist whose MAIN=NO makes the unit a
// child and whose name is "Side Fill".
class SmartChild : public ::testing::Test {
protected:
    void SetUp() override
    {
        AUD_ENTER_PRIVATE_NETNS();
        root_.write("mnt/cfg/telemetry/.keep", "");
        root_.write("mnt/database/Netlist.txt", "DRQNAME=\"Side Fill\";\nMAIN=NO;\nSERIAL_PORT_NUMBER=49280;\n");
        manager_ = std::make_unique<DeviceManager>(root_.file("mnt/database/Project.bin"),
                                                   root_.file("mnt/database/Netlist.txt"), root_.path() + "/x/");
        manager_->setBroadcastPause(10ms);
    }

    // Member order matters: root_ exists before scopedRoot_ takes its path, and the scoped root
    // ends before the directory is removed.
    TempDir root_;
    ScopedRoot scopedRoot_{root_.path().c_str()};
    std::unique_ptr<DeviceManager> manager_;
};

TEST_F(SmartChild, RegistersWithTheMainUnitThatAnnouncedItself)
{
    FakeMainUnit mainUnit(k_main);
    mainUnit.setGreeting(FakeMainUnit::statusMessage("MAIN-XID-7", true, "45"));
    // The first three datagrams only say "hello" and are just traced; from the fourth on the text
    // holds ROvaRore among other characters, and the log shows it taken as the announcement, so
    // the token is found inside the datagram.
    Announcer announcer(k_main, [](int n) { return n < 3 ? "hello" : "xxROvaRorexx"; });
    LogCapture log;
    ASSERT_EQ(manager_->loadDevices("VX-3001", "DRQ44A", "1.2.3"), 0);

    ASSERT_EQ(manager_->devices().size(), 1u);
    const Device &unit = *manager_->devices()[0];
    // The stored serial id carries the process-wide prefix in front of the serial passed to
    // loadDevices.
    EXPECT_EQ(unit.serialId, Device::serialPrefix + "VX-3001");
    EXPECT_EQ(unit.model, "DRQ44A");
    EXPECT_EQ(unit.label, "Side Fill");
    EXPECT_EQ(unit.firmwareVersion, "1.2.3");
    EXPECT_EQ(unit.isMainText, "NO");
    EXPECT_FALSE(unit.child);
    EXPECT_EQ(unit.mainIpAddress, k_main);
    EXPECT_EQ(unit.mainXyteId, "MAIN-XID-7");
    EXPECT_TRUE(unit.mainEnabled);
    // The delay "45" comes from the main unit's greeting, which is written because that status
    // says the main unit is enabled.
    EXPECT_EQ(root_.read(k_delayFile).value_or(""), "45");
    EXPECT_TRUE(log.has(LogLevel::Info, "Running as a Smart Child Device."));
    EXPECT_TRUE(log.has(LogLevel::Info, std::string("ROvaRore received from ") + k_main));
    EXPECT_TRUE(log.has(LogLevel::Info, "Main device Xyte ID: MAIN-XID-7"));
    EXPECT_TRUE(log.has(LogLevel::Trace, std::string("Received Broadcast: hello from ") + k_main));
}

TEST_F(SmartChild, NetlistChangeWhileWaitingEndsTheStart)
{
    FakeMainUnit mainUnit(k_main);
    const std::string netlist = root_.file("mnt/database/Netlist.txt");
    // On the third datagram (n == 2) the netlist grows while the manager still waits, since only
    // "hello" is ever sent; loadDevices then gives up with -1.
    Announcer announcer(k_main, [netlist](int n) {
        if (n == 2) {
            std::ofstream(netlist, std::ios::app) << "DRQNAME=\"Renamed\";\n";
        }
        return "hello";
    });
    LogCapture log;
    EXPECT_EQ(manager_->loadDevices("VX-3001", "DRQ44A", "1.2.3"), -1);
    EXPECT_TRUE(log.has(LogLevel::Error, "Device configuration file changed, restart telemetry process..."));
}

// The announcement itself is valid, so the manager goes on to the status server at the announcing
// address and fails there.
TEST_F(SmartChild, MainUnitWithoutStatusServerFailsTheStart)
{
    // Nothing listens on 10066 at the announcing address.
    Announcer announcer("127.0.0.3", [](int) { return "ROvaRore"; });
    LogCapture log;
    EXPECT_EQ(manager_->loadDevices("VX-3001", "DRQ44A", "1.2.3"), -1);
    EXPECT_TRUE(log.hasPrefix(LogLevel::Error, "Failed connecting to device at: 127.0.0.3:10066, err:"));
    EXPECT_TRUE(log.has(LogLevel::Error, "Error getting XyteId from the main device."));
    // The unit is listed even though the start failed; only the main unit's id stays empty.
    EXPECT_EQ(manager_->devices()[0]->mainXyteId, "");
}

// getMainInfo on a manager whose link to the main unit is open.
class MainUnitLink : public SmartChild {
protected:
    void SetUp() override
    {
        SmartChild::SetUp();
        // When the base SetUp has skipped the test, nothing more is set up.
        if (IsSkipped()) {
            return;
        }
        mainUnit_ = std::make_unique<FakeMainUnit>(k_main);
        // The first getMainInfo opens the link; waiting for the accepted connection makes sure
        // later pushes reach that link.
        ASSERT_EQ(manager_->getMainInfo(k_main, xyteId_, enabled_), ReturnCode::OK);
        ASSERT_TRUE(mainUnit_->waitForConnections(1, testkit::k_patience));
    }

    // Pushes bytes and lets them arrive before the next read.
    void push(const std::string &bytes)
    {
        ASSERT_TRUE(mainUnit_->push(bytes));
        // Without the pause, the next getMainInfo could read before the bytes arrive and see
        // nothing pending.
        std::this_thread::sleep_for(50ms);
    }

    std::unique_ptr<FakeMainUnit> mainUnit_;
    // The sentinel shows whether getMainInfo changed the id or left it as it was.
    std::string xyteId_ = "before";
    bool enabled_ = false;
};

TEST_F(MainUnitLink, NothingPendingLeavesTheValues)
{
    EXPECT_EQ(xyteId_, "before");
    EXPECT_EQ(manager_->getMainInfo(k_main, xyteId_, enabled_), ReturnCode::OK);
    EXPECT_EQ(xyteId_, "before");
    EXPECT_FALSE(enabled_);
}

TEST_F(MainUnitLink, NewestOfSeveralMessagesCounts)
{
    // Two complete messages arrive in one read: the later one sets id, flag and delay, and a
    // single accepted connection shows the link was reused.
    push(FakeMainUnit::statusMessage("OLD", true, "30") + FakeMainUnit::statusMessage("NEW", true, "60"));
    EXPECT_EQ(manager_->getMainInfo(k_main, xyteId_, enabled_), ReturnCode::OK);
    EXPECT_EQ(xyteId_, "NEW");
    EXPECT_TRUE(enabled_);
    EXPECT_EQ(root_.read(k_delayFile).value_or(""), "60");
    EXPECT_EQ(mainUnit_->acceptedConnections(), 1u);
}

TEST_F(MainUnitLink, MessageSplitOverTwoReadsIsReadWhole)
{
    const std::string message = FakeMainUnit::statusMessage("SPLIT", true, "30");
    // Only the first 20 bytes arrive: the call succeeds but changes nothing, and the partial
    // message is kept until the rest completes it on the next call.
    push(message.substr(0, 20));
    EXPECT_EQ(manager_->getMainInfo(k_main, xyteId_, enabled_), ReturnCode::OK);
    EXPECT_EQ(xyteId_, "before");
    push(message.substr(20));
    EXPECT_EQ(manager_->getMainInfo(k_main, xyteId_, enabled_), ReturnCode::OK);
    EXPECT_EQ(xyteId_, "SPLIT");
}

TEST_F(MainUnitLink, DisabledMainUnitLeavesTheDelayFile)
{
    root_.write(k_delayFile, "30");
    // A disabled main unit still updates the id, but its delay of 99 is not written.
    push(FakeMainUnit::statusMessage("X", false, "99"));
    EXPECT_EQ(manager_->getMainInfo(k_main, xyteId_, enabled_), ReturnCode::OK);
    EXPECT_EQ(xyteId_, "X");
    EXPECT_FALSE(enabled_);
    EXPECT_EQ(root_.read(k_delayFile).value_or(""), "30");
}

TEST_F(MainUnitLink, DelayThatIsNoNumberIsNotWritten)
{
    root_.write(k_delayFile, "30");
    LogCapture log;
    // The delay text holds more than digits, so the file keeps 30 and an error is logged.
    push(FakeMainUnit::statusMessage("X", true, "10\\n; reboot"));
    EXPECT_EQ(manager_->getMainInfo(k_main, xyteId_, enabled_), ReturnCode::OK);
    EXPECT_EQ(root_.read(k_delayFile).value_or(""), "30");
    EXPECT_TRUE(log.hasPrefix(LogLevel::Error, "Main unit sent an invalid telemetry delay"));
}

TEST_F(MainUnitLink, StatusThatDoesNotParseIsAJsonError)
{
    LogCapture log;
    // The trailing NUL ends the message, so the truncated JSON is parsed at once and fails instead
    // of waiting for more bytes.
    push(std::string("{\"telemetry\":") + '\0');
    EXPECT_EQ(manager_->getMainInfo(k_main, xyteId_, enabled_), ReturnCode::JSON_ERROR);
    EXPECT_EQ(xyteId_, "before");
    EXPECT_TRUE(log.hasPrefix(LogLevel::Error, "deserializeJson() failed for res_json: "));
}

TEST_F(MainUnitLink, ClosedLinkFailsOnceAndIsOpenedAgain)
{
    mainUnit_->closeConnections();
    std::this_thread::sleep_for(50ms);
    LogCapture log;
    // The first call after the peer closed reports the closed link; the next one connects again,
    // so the fake counts a second connection and its greeting sets "AGAIN".
    EXPECT_EQ(manager_->getMainInfo(k_main, xyteId_, enabled_), ReturnCode::SOCKET_ERROR);
    EXPECT_TRUE(log.hasPrefix(LogLevel::Error, "Connection closed by peer for: "));
    EXPECT_TRUE(log.has(LogLevel::Error, "Error receiving response"));

    mainUnit_->setGreeting(FakeMainUnit::statusMessage("AGAIN", true, "30"));
    EXPECT_EQ(manager_->getMainInfo(k_main, xyteId_, enabled_), ReturnCode::OK);
    EXPECT_EQ(mainUnit_->acceptedConnections(), 2u);
    EXPECT_EQ(xyteId_, "AGAIN");
}

} // namespace
} // namespace vexa::telemetry
