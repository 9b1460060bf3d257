// Matching what discovery found against the project's children, in a
// private network namespace (the discoverers open the protocol's fixed
// ports).
#include "device_manager.h"
#include "discover_ep.h"
#include "discover_kq.h"
#include "endpoint_models.h"
#include "telemetry_test_support.h"

#include "fake_family_peers.h"
#include "fake_peer.h"
#include "private_netns.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vexa::telemetry {
namespace {

using namespace std::chrono_literals;
using test::FakePeer;
using test::PeerReply;
using test::TempDir;
using testkit::LogCapture;


// Each test runs in its own network namespace and sets `Device::serialPrefix` to "PFX-", so
// serials built during matching have a known form. It also builds a `DeviceManager` over files in
// a fresh temporary directory. `TearDown` puts the prefix back, because it is a static shared with
// every other test.
class DiscoveryMatching : public ::testing::Test {
protected:
    void SetUp() override
    {
        AUD_ENTER_PRIVATE_NETNS();
        savedPrefix_ = Device::serialPrefix;
        Device::serialPrefix = "PFX-";
        // The project file, the netlist and a subdirectory path all live under `dir_`, so nothing
        // outside the temporary directory is read or written.
        manager_ = std::make_unique<DeviceManager>(dir_.file("Project.bin"), dir_.file("Netlist.txt"),
                                                   dir_.path() + "/x/");
    }
    void TearDown() override
    {
        // The manager is destroyed before the prefix is restored, so it never outlives the
        // temporary directory that holds its files.
        manager_.reset();
        Device::serialPrefix = savedPrefix_;
    }

    // Adds a project device whose serial and MAC start as recognisable placeholders, so a test can
    // tell whether matching overwrote them. The sixth argument is "NO" for a child and "YES"
    // otherwise. The returned reference is to the pointee rather than the vector slot, so later
    // `add` calls do not invalidate it.
    Device &add(const std::string &model, const std::string &ip, const std::string &label, bool child,
                uint16_t port = 10001)
    {
        DevicePtr device = Device::create("NOT-SET:child_SERIAL-ID", model, ip, "NOT-SET:child_MacAddr", label,
                                          child ? "NO" : "YES", port);
        // Streaming the model names the model that `Device::create` rejected when it returns null.
        EXPECT_NE(device, nullptr) << model;
        device->label = label;
        device->child = child;
        manager_->devices().push_back(std::move(device));
        return *manager_->devices().back();
    }

    // Builds a device as a discoverer would report it: a "NOT-SET" serial, an empty label and
    // empty sixth argument, and the discovered MAC or endpoint instance name.
    static void found(std::vector<DevicePtr> &list, const std::string &model, const std::string &ip,
                      const std::string &mac, uint16_t port)
    {
        list.push_back(Device::create("NOT-SET", model, ip, mac, "", "", port));
    }

    TempDir dir_;
    std::string savedPrefix_;
    std::unique_ptr<DeviceManager> manager_;
};

TEST_F(DiscoveryMatching, ScanMatchesOfflineChildrenByAddressAndModel)
{
    Device &head = add("DRQ44A", "10.0.0.5", "Head", false);
    Device &amp = add("RQ3200K", "10.0.0.5", "Amp 1", true);
    Device &other = add("TQ640", "10.0.0.6", "Amp 2", true);
    // An already-online child is skipped, which is why its "KEEP" MAC survives despite the
    // FFFFFFFFFFFF found at its address.
    Device &online = add("RQ6200K", "10.0.0.7", "Amp 3", true);
    online.online = true;
    online.macAddress = "KEEP";
    // An endpoint child is not the KQ pass's business. It must be neither matched nor logged as
    // offline.
    Device &endpoint = add("VQ-6KL", "10.0.0.8", "VQ-6KL-Lobby", true, k_endpointPort);

    // The found list is filled by hand below and `DiscoverDevices` is never called, so no device
    // has to answer on the network.
    DiscoverKQ scan("127.0.0.1", "255.0.0.0", 9010, "127.0.0.1");
    found(scan.devices(), "RQ3200K", "10.0.0.5", "0001A2B3C4D5", DiscoverKQ::k_queryPort);
    found(scan.devices(), "RQ3200K", "10.0.0.6", "0A0B0C0D0E0F", DiscoverKQ::k_queryPort);
    found(scan.devices(), "RQ6200K", "10.0.0.7", "FFFFFFFFFFFF", DiscoverKQ::k_queryPort);
    found(scan.devices(), "VQ-6KL", "10.0.0.8", "VQ-6KL-Lobby", DiscoverKQ::k_queryPort);

    LogCapture log;
    // `updateDeviceInfo` returns 0 here even though one child is left offline.
    EXPECT_EQ(manager_->updateDeviceInfo(scan), 0);

    EXPECT_FALSE(head.online);
    EXPECT_EQ(head.macAddress, "NOT-SET:child_MacAddr");
    EXPECT_TRUE(amp.online);
    EXPECT_EQ(amp.macAddress, "0001A2B3C4D5");
    // The serial is prefix + MAC + model: "PFX-" + "0001A2B3C4D5" + "RQ3200K".
    EXPECT_EQ(amp.serialId, "PFX-0001A2B3C4D5RQ3200K");
    // Same address, other model: no match.
    EXPECT_FALSE(other.online);
    EXPECT_TRUE(log.has(LogLevel::Error, "Device is offline: Amp 2"));
    EXPECT_EQ(online.macAddress, "KEEP");
    EXPECT_FALSE(endpoint.online);
    EXPECT_FALSE(log.has(LogLevel::Error, "Device is offline: VQ-6KL-Lobby"));
    EXPECT_TRUE(log.has(LogLevel::Debug, "Skipping for parent device."));
    EXPECT_TRUE(log.has(LogLevel::Debug, "Skipping for online child device."));
    EXPECT_TRUE(log.has(LogLevel::Debug, "Skipping Endpoint device: VQ-6KL"));
}

TEST_F(DiscoveryMatching, EndpointsMatchByInstanceNameAndAChildThatWentAwayGoesOffline)
{
    Device &amp = add("RQ3200K", "10.0.0.5", "Amp 1", true);
    Device &lobby = add("VQ-2KL", "10.0.0.30", "VQ-2KL-Lobby", true, k_endpointPort);
    Device &stage = add("HQV30Z", "10.0.0.31", "HQV30Z-Stage", true, k_endpointPort);
    // Marking `stage` online makes the first endpoint pass skip it. It is then set offline before
    // the second pass.
    stage.online = true;

    DiscoverEP ep;
    found(ep.devices(), "VQ-2KL", "10.0.0.30", "VQ-2KL-Lobby", k_endpointPort);
    LogCapture log;
    // Endpoints match on the instance name, which discovery stores in `macAddress`.
    EXPECT_EQ(manager_->updateEPDeviceInfo(ep), 0);
    EXPECT_TRUE(lobby.online);
    EXPECT_EQ(lobby.macAddress, "VQ-2KL-Lobby");
    // For endpoints the serial is prefix + instance name ("PFX-" + "VQ-2KL-Lobby"), with no model
    // appended.
    EXPECT_EQ(lobby.serialId, "PFX-VQ-2KL-Lobby");
    EXPECT_FALSE(amp.online);
    EXPECT_TRUE(log.has(LogLevel::Debug, "Skipping Non-Endpoint device: RQ3200K"));

    // Next rediscovery: the loudspeaker was online and is not matched again,
    // the lobby endpoint is gone (it was online, so it keeps its fields).
    stage.online = false;
    DiscoverEP empty;
    // With nothing found, the offline `stage` is logged as offline. `lobby` is skipped as online,
    // so it keeps its state and fields.
    EXPECT_EQ(manager_->updateEPDeviceInfo(empty), 0);
    EXPECT_FALSE(stage.online);
    EXPECT_TRUE(log.has(LogLevel::Error, "Device is offline: HQV30Z-Stage"));
    EXPECT_TRUE(lobby.online);
}

TEST_F(DiscoveryMatching, DeviceFoundAtANewAddressIsPolledThere)
{
    // Two UDP peers at the endpoint port stand for the old and new addresses. Only the new one is
    // scripted to answer `GETSBST`.
    FakePeer oldHome(FakePeer::Transport::Udp, "127.0.0.30", k_endpointPort);
    FakePeer newHome(FakePeer::Transport::Udp, "127.0.0.31", k_endpointPort);
    newHome.onCommand("GETSBST", PeerReply::line("ACK GETSBST 0"));

    Device &lobby = add("VQ-2KL", "127.0.0.30", "VQ-2KL-Lobby", true, k_endpointPort);
    // This event is queued on the connector for the old address, to check that the connector
    // rebuilt for the new address carries it over.
    lobby.connector->addEvent("clip", "alarm", 1, 1);

    DiscoverEP ep;
    found(ep.devices(), "VQ-2KL", "127.0.0.31", "VQ-2KL-Lobby", k_endpointPort);
    ASSERT_EQ(manager_->updateEPDeviceInfo(ep), 0);
    EXPECT_EQ(lobby.ipAddress, "127.0.0.31");
    ASSERT_NE(lobby.connector, nullptr);
    EXPECT_EQ(lobby.connector->ipAddress(), "127.0.0.31");
    EXPECT_EQ(lobby.connector->port(), k_endpointPort);
    // What was queued at the old address is still to be sent.
    const auto events = lobby.getEvents();
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(events->count("clip"), 1u);

    // Startup sends the state poll, which must reach `newHome`. `oldHome` must see no command at
    // all.
    lobby.telemetryStartup();
    ASSERT_TRUE(lobby.online);
    std::string reply;
    EXPECT_EQ(lobby.connector->sendCommand("GETSBST", reply), ReturnCode::OK);
    EXPECT_EQ(reply, "ACK GETSBST 0");
    EXPECT_EQ(newHome.commandCount("GETSBST"), 1u);
    EXPECT_TRUE(oldHome.commands().empty());
}

TEST_F(DiscoveryMatching, StartedDeviceThatMovedReconnectsAtItsNewAddress)
{
    // Amplifiers that answer the TQ's polls, so the device stays online
    // wherever it is reached.
    test::FakeAmplifier oldHome(test::FakeAmplifier::Family::TQ, "127.0.0.40", 10001);
    test::FakeAmplifier newHome(test::FakeAmplifier::Family::TQ, "127.0.0.41", 10001);
    Device &amp = add("TQ640", "127.0.0.40", "Amp", true, 10001);
    amp.telemetryStartup();
    // This waits until the old address has accepted the device's connection, so the move below
    // interrupts a live link.
    ASSERT_TRUE(oldHome.commands().waitForAcceptedConnections(1, testkit::k_patience));

    // Changing the address must close the link to the old home: its open connection count drops to
    // 0.
    amp.setIpAddress("127.0.0.41");
    EXPECT_TRUE(oldHome.commands().waitForOpenConnections(0, testkit::k_patience));
    // The next gather finds the new connector unconnected and starts it
    // where the device now is.
    amp.gatherTelemetry();
    EXPECT_TRUE(amp.online);
    EXPECT_TRUE(newHome.commands().waitForAcceptedConnections(1, testkit::k_patience));
    // Exactly one accepted connection at the old home shows that the gather reconnected only at
    // the new address.
    EXPECT_EQ(oldHome.commands().acceptedConnections(), 1u);
}

TEST_F(DiscoveryMatching, DiscoveryNeedsTheProjectNetwork)
{
    // `discoverKQdevices` refuses with -1 when either its second or its third argument is empty.
    EXPECT_EQ(manager_->discoverKQdevices("127.0.0.1", "", "255.0.0.0"), -1);
    EXPECT_EQ(manager_->discoverKQdevices("127.0.0.1", "127.0.0.1", ""), -1);
}

} // namespace
} // namespace vexa::telemetry
