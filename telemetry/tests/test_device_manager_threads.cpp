// The connector threads of the manager's devices end when a device is
// removed or the manager is destroyed (run these under ThreadSanitizer too).
#include "device_manager.h"
#include "soip_connector.h"
#include "telemetry_test_support.h"

#include "fake_peer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace vexa::telemetry {
namespace {

using namespace std::chrono_literals;
using test::FakePeer;
using test::PeerReply;
using test::TempDir;
using testkit::CallbackRecorder;
using testkit::eventItem;
using testkit::k_patience;
using testkit::recordLine;
using testkit::RecordingCallbacks;
using testkit::subscriptionItem;

// A started device with a notification thread and an events thread on a
// fake peer.
Device &addRunningDevice(DeviceManager &manager, FakePeer &peer)
{
    // Built by hand so the connector can point at the fake peer's address. The subscription item
    // and the polled GETTEMP item give it the notification thread and the events thread that the
    // tests assert.
    auto device = std::make_unique<Device>("VX-1", "TQ640", peer.address(), "mac", "Amp", "NO");
    device->label = "Amp";
    device->child = true;
    auto connector = std::make_unique<SOIP_Connector>(ConnectorType::Tcp, peer.address(), peer.port(), 0);
    connector->setEventCallback(recordLine);
    device->connector = std::move(connector);
    device->items.push_back(subscriptionItem("alarm", "GR *,*,L,S"));
    device->items.push_back(eventItem("temp", "GETTEMP"));
    device->telemetryStartup();
    // The manager takes ownership; the returned reference stays valid only until the device is
    // removed from the list or the manager is destroyed.
    manager.devices().push_back(std::move(device));
    return *manager.devices().back();
}

class ManagerThreads : public ::testing::Test {
protected:
    // The peer answers GETTEMP so the events thread keeps sending it. recording_ is built from
    // recorder_, which is declared before it and so already exists.
    ManagerThreads() : recording_(recorder_) { peer_.onCommand("GETTEMP", PeerReply::line("ACK TEMP 40")); }

    std::unique_ptr<DeviceManager> newManager() const
    {
        // All three paths lie in a temporary directory, so each test gets its own manager files.
        return std::make_unique<DeviceManager>(dir_.file("Project.bin"), dir_.file("Netlist.txt"),
                                               dir_.path() + "/x/");
    }

    TempDir dir_;
    FakePeer peer_{FakePeer::Transport::Tcp};
    CallbackRecorder recorder_;
    RecordingCallbacks recording_;
};

TEST_F(ManagerThreads, RemovedDeviceStopsItsThreadsAtOnce)
{
    auto manager = newManager();
    Device &device = addRunningDevice(*manager, peer_);
    ASSERT_TRUE(device.online);
    auto *connector = static_cast<SOIP_Connector *>(device.connector.get());
    ASSERT_TRUE(connector->notificationThreadRunning());
    ASSERT_TRUE(connector->eventsThreadRunning());
    ASSERT_TRUE(peer_.waitForCommand("GETTEMP", k_patience));

    // Clearing the list destroys the device. The time bound shows that destruction ends its
    // threads without a long wait.
    const auto start = std::chrono::steady_clock::now();
    manager->devices().clear();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_TRUE(peer_.waitForOpenConnections(0, k_patience));
    // Nothing of the device runs any more: no command goes out, no callback
    // comes in.
    const size_t sent = peer_.commandCount("GETTEMP");
    const size_t calls = recorder_.calls().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(peer_.commandCount("GETTEMP"), sent);
    EXPECT_EQ(recorder_.calls().size(), calls);
}

TEST_F(ManagerThreads, DestroyedManagerEndsEveryDevicesThreads)
{
    // Uses a second loopback address, so the two devices differ by address as well as by peer.
    FakePeer second(FakePeer::Transport::Tcp, "127.0.0.2");
    second.onCommand("GETTEMP", PeerReply::line("ACK TEMP 41"));
    auto manager = newManager();
    addRunningDevice(*manager, peer_);
    addRunningDevice(*manager, second);
    ASSERT_TRUE(peer_.waitForCommand("GETTEMP", k_patience));
    ASSERT_TRUE(second.waitForCommand("GETTEMP", k_patience));
    // A notification in flight while the manager goes.
    peer_.push("GR 1,W,L,S\r");

    // Destroying the manager destroys every device it holds; both peers must then see their
    // connections close.
    manager.reset();
    EXPECT_TRUE(peer_.waitForOpenConnections(0, k_patience));
    EXPECT_TRUE(second.waitForOpenConnections(0, k_patience));
    const size_t sent = peer_.commandCount("GETTEMP") + second.commandCount("GETTEMP");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(peer_.commandCount("GETTEMP") + second.commandCount("GETTEMP"), sent);
}

} // namespace
} // namespace vexa::telemetry
