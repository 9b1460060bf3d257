/*
 * Checks how a Device is built and run: how a model code maps to a family, channel count and cloud
 * model id, which connector Device::create builds, and how formatTelemetry sets the status string.
 * It also covers the telemetry lifecycle of startup, gather, commit and shutdown, run against fake
 * TCP peers. Devices on the local unit use a Local connector with no socket, so the format, commit
 * and event tests need no peer. The tests share global state: formatOk writes g_seen, gathering
 * counts into testkit::g_polls, and one test changes the static Device::serialPrefix and then
 * restores it.
 */
#include "device.h"

#include "fake_peer.h"
#include "logging.h"
#include "soip_connector.h"
#include "telemetry_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vexa::telemetry {
namespace {

using namespace std::chrono_literals;
using test::FakePeer;
using test::PeerReply;

using testkit::CallbackRecorder;
using testkit::g_polls;
using testkit::k_patience;
using testkit::LogCapture;
using testkit::pollFails;
using testkit::pollOk;
using testkit::polledItem;
using testkit::recordLine;

// ---------------------------------------------------------------------------
// Model families

struct ModelCase {
    // Model code passed unchanged to lookupModel; it may be empty or carry no known prefix.
    const char *model;
    ModelFamily family;
    // Expected channel count; 0 wherever the lookup gives the family no count.
    int channels;
    const char *cloudModelId; // null: none
};

// gtest finds this overload by argument lookup and uses it to name a failing parameter, e.g.
// "RQ3200K" -> family N, 4 channels, cloud model <id>; the family is printed as its integer value.
void PrintTo(const ModelCase &c, std::ostream *os)
{
    *os << "\"" << c.model << "\" -> family " << static_cast<int>(c.family) << ", " << c.channels
        << " channels, cloud model " << (c.cloudModelId ? c.cloudModelId : "none");
}

// Carries no state of its own; each case comes from the INSTANTIATE_TEST_SUITE_P list below.
class ModelLookup : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelLookup, ModelCodeSelectsFamilyChannelsAndCloudModel)
{
    const ModelCase &c = GetParam();
    ModelProfile p = lookupModel(c.model);
    EXPECT_EQ(p.family, c.family);
    EXPECT_EQ(p.channels, c.channels);
    // ASSERT_NE ends this case on a null pointer, so EXPECT_STREQ only ever compares two real
    // strings.
    if (c.cloudModelId) {
        ASSERT_NE(p.cloudModelId, nullptr);
        EXPECT_STREQ(p.cloudModelId, c.cloudModelId);
    } else {
        EXPECT_EQ(p.cloudModelId, nullptr);
    }
}

// The RQ rows show that the digit after "RQ" sets the channel count (3 gives 4, 6 gives 8, 4 gives
// 0), while the cloud id needs the full listed code: RQ3900K still has 4 channels but no id. DRQ30
// is unsupported while DRQ440 is DRQ44, so the "DRQ" letters alone do not pick a family. An empty
// code is unsupported.
INSTANTIATE_TEST_SUITE_P(
    Device, ModelLookup,
    ::testing::Values(
        ModelCase{"RQ3200K", ModelFamily::RQ, 4, "a8d13e57-92c4-4b0e-8f61-c5e2a7b09d14"},
        ModelCase{"RQ6200K", ModelFamily::RQ, 8, "e391b6d4-0a28-4c57-b9e3-24f7d18c6e05"},
        ModelCase{"RQ3100K", ModelFamily::RQ, 4, "5f2a9c10-3e7b-4d21-9a8c-0b6e4f1d2c73"},
        ModelCase{"RQ6100K", ModelFamily::RQ, 8, "0c7e4b92-d15a-4f83-a2b6-91e8c3f05a27"},
        // RQ with a channel digit other than 3 or 6: RQ family, no list.
        ModelCase{"RQ4200K", ModelFamily::RQ, 0, nullptr},
        ModelCase{"RQ3900K", ModelFamily::RQ, 4, nullptr},
        ModelCase{"RQ", ModelFamily::RQ, 0, nullptr},
        // TQZ is tested before TQ.
        ModelCase{"TQZ1", ModelFamily::TQZ, 0, "7b4f0e29-c683-4a1d-8e52-d09a7c31b8f6"},
        ModelCase{"TQZ2", ModelFamily::TQZ, 0, "26e8d1a3-5f94-47b0-9c2e-8a13f6d04b59"},
        ModelCase{"TQZ4", ModelFamily::TQZ, 0, "d9c35a08-1b7e-4e62-a4f9-3e0b8d52c71a"},
        ModelCase{"TQZ3", ModelFamily::TQZ, 0, nullptr},
        ModelCase{"TQ6", ModelFamily::TQ, 4, "48a1f7c6-e20d-4935-b8c7-6f2d09e3a514"},
        ModelCase{"TQ4", ModelFamily::TQ, 4, "b16e2d95-7a0c-4f38-9d41-e7c5a2083f6b"},
        ModelCase{"TQ5", ModelFamily::TQ, 4, nullptr},
        ModelCase{"DRQ440", ModelFamily::DRQ44, 0, nullptr},
        ModelCase{"LQ8", ModelFamily::LQ, 0, nullptr},
        ModelCase{"VQ-2KL", ModelFamily::VQ, 0, "3f09c8e1-64b2-4d7a-8e15-a9d3b70c42e8"},
        ModelCase{"VQ-6KL", ModelFamily::VQ, 0, "c52d7b40-9e1f-4a86-b3d0-5c8e1f67a924"},
        ModelCase{"VQ-JT", ModelFamily::VQ, 0, "15e3f4b0-1a24-8c8a-d98a-f8a8d16a7492"},
        ModelCase{"VQ-4KL", ModelFamily::VQ, 0, nullptr},
        ModelCase{"HQV30Z", ModelFamily::HQV, 0, "6d8b3a17-f2c9-4e05-9b64-1a7e0d5c3f92"},
        ModelCase{"DRQ30", ModelFamily::Unsupported, 0, nullptr},
        ModelCase{"", ModelFamily::Unsupported, 0, nullptr},
        ModelCase{"XQ100", ModelFamily::Unsupported, 0, nullptr}));

// Arguments are serial, model, IP, MAC, name, main text and port. An unsupported model yields
// nullptr, after a Debug line and then an Error line that names the model.
TEST(DeviceCreate, UnsupportedModelGivesNull)
{
    LogCapture log;
    EXPECT_EQ(Device::create("1", "XQ100", "10.0.0.9", "NOT-SET:x", "n", "NO", 1), nullptr);
    EXPECT_TRUE(log.has(LogLevel::Debug, "Setting up device telemetry"));
    EXPECT_TRUE(log.has(LogLevel::Error, "Unsupported model: XQ100"));
}

TEST(DeviceCreate, SupportedModelGetsItsConnectorAndCloudModel)
{
    // Only the RQ family gets a non-zero subscription port (10088). DRQ440 gets a Local connector,
    // and every VQ and HQV code gets UDP. VQ-9X is still a VQ code, but it has no listed id, so
    // the device's string cloudModelId stays empty.
    struct {
        const char *model;
        ConnectorType type;
        uint16_t subscriptionPort;
        const char *cloudModelId;
    } cases[] = {
        {"RQ6200K", ConnectorType::Tcp, 10088, "e391b6d4-0a28-4c57-b9e3-24f7d18c6e05"},
        {"TQZ1", ConnectorType::Tcp, 0, "7b4f0e29-c683-4a1d-8e52-d09a7c31b8f6"},
        {"DRQ440", ConnectorType::Local, 0, ""},
        {"VQ-2KL", ConnectorType::Udp, 0, "3f09c8e1-64b2-4d7a-8e15-a9d3b70c42e8"},
        {"VQ-9X", ConnectorType::Udp, 0, ""},
        {"HQV30Z", ConnectorType::Udp, 0, "6d8b3a17-f2c9-4e05-9b64-1a7e0d5c3f92"},
    };
    // Every case also checks the fresh device itself. The connector carries the IP and port given
    // to create, and the serial gets Device::serialPrefix in front. "NO" makes it not main, and
    // the device starts offline, not a child, with an empty label and xyteId and a zero timestamp.
    for (const auto &c : cases) {
        DevicePtr d = Device::create("SN1", c.model, "10.0.0.9", "NOT-SET:mac", "Amp 1", "NO", 49494);
        ASSERT_NE(d, nullptr) << c.model;
        ASSERT_NE(d->connector, nullptr) << c.model;
        EXPECT_EQ(d->connector->type(), c.type) << c.model;
        EXPECT_EQ(d->connector->subscriptionPort(), c.subscriptionPort) << c.model;
        EXPECT_EQ(d->connector->ipAddress(), "10.0.0.9");
        EXPECT_EQ(d->connector->port(), 49494);
        EXPECT_EQ(d->cloudModelId, c.cloudModelId) << c.model;
        EXPECT_EQ(d->serialId, Device::serialPrefix + "SN1");
        EXPECT_EQ(d->model, c.model);
        EXPECT_EQ(d->ipAddress, "10.0.0.9");
        EXPECT_EQ(d->macAddress, "NOT-SET:mac");
        EXPECT_EQ(d->name, "Amp 1");
        EXPECT_FALSE(d->isMain());
        EXPECT_FALSE(d->online);
        EXPECT_FALSE(d->child);
        EXPECT_EQ(d->label, "");
        EXPECT_EQ(d->xyteId, "");
        EXPECT_EQ(d->timestamp, 0);
    }
}

// setupTelemetry returns true for any supported model. It overwrites cloudModelId only when the
// lookup gives an id: VQ-9X leaves "kept" in place, and VQ-2KL replaces it.
TEST(DeviceCreate, NoMatchingRowKeepsTheCloudModelId)
{
    Device d("SN", "VQ-9X", "10.0.0.9", "m", "n", "NO");
    d.cloudModelId = "kept";
    EXPECT_TRUE(d.setupTelemetry());
    EXPECT_EQ(d.cloudModelId, "kept");
    d.model = "VQ-2KL";
    EXPECT_TRUE(d.setupTelemetry());
    EXPECT_EQ(d.cloudModelId, "3f09c8e1-64b2-4d7a-8e15-a9d3b70c42e8");
    d.model = "nothing";
    // An unsupported model makes setupTelemetry return false.
    EXPECT_FALSE(d.setupTelemetry());
}

// ---------------------------------------------------------------------------
// Formatting through the family formatter

struct FormatterSeen {
    // Records the arguments formatOk was called with, so the test can check that the device passes
    // its own item list and its current connector pointer.
    const TelemetryItemList *items = nullptr;
    const Connector *connector = nullptr;
};
// Global because formatOk is a plain function with no other way to report back; each case resets
// it.
FormatterSeen g_seen;

ReturnCode formatOk(const TelemetryItemList &items, const Connector *connector, std::string &output)
{
    g_seen = {&items, connector};
    output = "{\"state\":\"online\"}";
    return ReturnCode::OK;
}

// Returns a fault but still fills the output; the cases below expect that output to come back from
// formatTelemetry unchanged.
ReturnCode formatFault(const TelemetryItemList &, const Connector *, std::string &output)
{
    output = "{\"state\":\"fault\"}";
    return ReturnCode::DEVICE_FAULT;
}

// A device on the local unit: always connected, no socket.
DevicePtr localDevice()
{
    // "YES" marks this device as the main one. The constructor alone builds no connector (see the
    // bare device in the startup test), so one is set below.
    auto d = std::make_unique<Device>("SN", "DRQ440", "127.0.0.1", "m", "head", "YES");
    // A Local connector never tries to reconnect (LocalUnitNeverReconnects), so formatting and
    // committing run here without any peer.
    d->connector = std::make_unique<SOIP_Connector>(ConnectorType::Local, "127.0.0.1", 0, 0);
    return d;
}

TEST(DeviceFormat, FormatterIsCalledThroughItsPointerAndSetsTheStatus)
{
    // Status rules shown by the rows: OK while online with a connector gives "online"; a fault
    // gives "error" when online and "offline" when not. A missing connector gives "offline" even
    // when the flag says online. A null formatter gives empty output and leaves the status
    // "online".
    struct {
        FormatTelemetryFn formatter;
        bool online;
        bool connector;
        const char *output;
        const char *status;
    } cases[] = {
        {formatOk, true, true, "{\"state\":\"online\"}", "online"},
        {formatFault, true, true, "{\"state\":\"fault\"}", "error"},
        {formatFault, false, true, "{\"state\":\"fault\"}", "offline"},
        {formatOk, true, false, "{\"state\":\"online\"}", "offline"},
        {nullptr, true, true, "", "online"},
    };
    for (const auto &c : cases) {
        DevicePtr d = localDevice();
        d->formatter = c.formatter;
        d->online = c.online;
        if (!c.connector) {
            // The formatter is still called with no connector: row four expects its output, and
            // g_seen.connector then has to equal the null pointer.
            d->connector.reset();
        }
        // Cleared so a pointer left over from an earlier formatOk row cannot pass the checks
        // below.
        g_seen = {};
        EXPECT_EQ(d->formatTelemetry(), c.output);
        EXPECT_EQ(d->status, c.status);
        // Only formatOk writes g_seen, so only its rows can check which items and connector it
        // received.
        if (c.formatter == formatOk) {
            EXPECT_EQ(g_seen.items, &d->items);
            EXPECT_EQ(g_seen.connector, d->connector.get());
        }
    }
}

// TQZ2 has no formatter and no items, so formatTelemetry always returns "". The status still
// follows the connection: online after startup, offline after shutdown. Shutdown also destroys the
// connector and closes the peer's connection.
TEST(DeviceFormat, TqzDeviceFormatsToNothingButIsOnlineWhileConnected)
{
    FakePeer amp(FakePeer::Transport::Tcp);
    DevicePtr d = Device::create("SN", "TQZ2", "127.0.0.1", "m", "amp", "NO", amp.port());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->formatter, nullptr);
    EXPECT_TRUE(d->items.empty());
    d->telemetryStartup();
    EXPECT_TRUE(d->online);
    EXPECT_EQ(d->formatTelemetry(), "");
    EXPECT_EQ(d->status, "online");
    LogCapture log;
    d->telemetryShutdown();
    EXPECT_TRUE(log.has(LogLevel::Debug, "[telemetryShutdown] Shutting down telemetry for device: 127.0.0.1"));
    EXPECT_EQ(d->connector, nullptr);
    EXPECT_EQ(d->formatTelemetry(), "");
    EXPECT_EQ(d->status, "offline");
    // The peer must have accepted the startup connection and then seen it closed by the shutdown.
    EXPECT_TRUE(amp.waitForAcceptedConnections(1, k_patience));
    EXPECT_TRUE(amp.waitForOpenConnections(0, k_patience));
}

// ---------------------------------------------------------------------------
// Start, gather, commit, shut down

TEST(DeviceTelemetry, StartupReportsTheConnectionInOnlineAndStatus)
{
    // refusedTcpPort gives a port where the connect fails. A failed startup leaves the device
    // offline with status "offline" and logs an Error that names its label.
    uint16_t refused = test::refusedTcpPort();
    DevicePtr d = Device::create("SN", "TQ6", "127.0.0.1", "m", "amp", "NO", refused);
    d->label = "Stage Left";
    LogCapture log;
    d->telemetryStartup();
    EXPECT_FALSE(d->online);
    EXPECT_EQ(d->status, "offline");
    EXPECT_TRUE(log.has(LogLevel::Error, "telemetryStartup for device failed: Stage Left"));

    FakePeer amp(FakePeer::Transport::Tcp);
    DevicePtr ok = Device::create("SN", "TQ6", "127.0.0.1", "m", "amp", "NO", amp.port());
    ok->label = "Stage Right";
    ok->telemetryStartup();
    EXPECT_TRUE(ok->online);
    EXPECT_EQ(ok->status, "online");
    EXPECT_TRUE(log.has(LogLevel::Debug, "telemetryStartup for device success: Stage Right"));

    // A device made without create has no connector: startup leaves online false and does not
    // touch the empty status.
    Device bare("SN", "TQ6", "127.0.0.1", "m", "n", "NO");
    bare.telemetryStartup();
    EXPECT_FALSE(bare.online);
    EXPECT_EQ(bare.status, "");
}

TEST(DeviceTelemetry, GatherWithoutConnectorHasNoConnection)
{
    Device d("SN", "TQ6", "127.0.0.1", "m", "n", "NO");
    // With no connector, gatherTelemetry returns NO_CONNECTION without trying to build one.
    EXPECT_EQ(d.gatherTelemetry(), ReturnCode::NO_CONNECTION);
}

TEST(DeviceTelemetry, LocalUnitNeverReconnects)
{
    for (const char *model : {"DRQ440", "LQ8"}) {
        // Both codes get a Local connector from create, so a gather never logs a reconnect and
        // never runs the telemetry setup again.
        DevicePtr d = Device::create("SN", model, "127.0.0.1", "m", "head", "YES", 0);
        ASSERT_NE(d, nullptr) << model;
        d->items.push_back(polledItem("ram_used", "", pollOk));
        d->telemetryStartup();
        LogCapture log;
        // Zeroed right before the gather so the single item's one poll is counted as exactly 1.
        g_polls = 0;
        EXPECT_EQ(d->gatherTelemetry(), ReturnCode::OK) << model;
        EXPECT_EQ(g_polls, 1) << model;
        EXPECT_FALSE(log.hasPrefix("Connector is not connected")) << model;
        EXPECT_FALSE(log.has(LogLevel::Debug, "Setting up device telemetry")) << model;
    }
}

// No startup is run first. The gather sees the connector unconnected, logs a reconnect attempt as
// label:IP, then fails against the refused port. It logs an Error with model, label and IP and
// returns NO_CONNECTION.
TEST(DeviceTelemetry, UnreachableDeviceTriesToReconnectAndStaysOffline)
{
    uint16_t refused = test::refusedTcpPort();
    DevicePtr d = Device::create("SN", "TQ6", "127.0.0.1", "m", "amp", "NO", refused);
    d->label = "Amp";
    LogCapture log;
    EXPECT_EQ(d->gatherTelemetry(), ReturnCode::NO_CONNECTION);
    EXPECT_TRUE(log.has(LogLevel::Debug, "Connector is not connected (Amp:127.0.0.1) attempt reconnect..."));
    EXPECT_TRUE(log.has(LogLevel::Error, "No connection: TQ6 (Amp) 127.0.0.1, can't gatherTelemetry"));
    EXPECT_FALSE(d->online);
}

// A poll that fails during a gather stops the connector: the gather returns NO_CONNECTION, and the
// device goes offline with status "offline". Unlike shutdown, the connector object is kept, only
// disconnected, and the peer sees its connection closed.
TEST(DeviceTelemetry, FailedPollStopsTheConnectorAndGoesOffline)
{
    FakePeer amp(FakePeer::Transport::Tcp);
    DevicePtr d = Device::create("SN", "TQ6", "127.0.0.1", "m", "amp", "NO", amp.port());
    d->items.push_back(polledItem("state", "", pollFails));
    d->telemetryStartup();
    ASSERT_TRUE(d->online);
    LogCapture log;
    EXPECT_EQ(d->gatherTelemetry(), ReturnCode::NO_CONNECTION);
    EXPECT_TRUE(log.has(LogLevel::Debug, "getTelemetry: conn->gatherTelemetry: failed, stopTelemetry()..."));
    EXPECT_FALSE(d->online);
    EXPECT_EQ(d->status, "offline");
    EXPECT_FALSE(d->connector->isConnected());
    EXPECT_TRUE(amp.waitForAcceptedConnections(1, k_patience));
    EXPECT_TRUE(amp.waitForOpenConnections(0, k_patience));
}

// setValue marks both items changed. markTelemetrySent commits each of them, so hasChanged goes
// false, and it stamps the time.
TEST(DeviceTelemetry, MarkSentCommitsEveryItemAndStampsTheTime)
{
    DevicePtr d = localDevice();
    d->items.push_back(polledItem("a", "", pollOk));
    d->items.push_back(std::make_unique<TelemetryString>("state", ""));
    d->items[0]->setValue("5");
    d->items[1]->setValue("online");
    // Taken before the call; time() counts whole seconds, so the stamp may equal it, hence GE.
    std::time_t before = std::time(nullptr);
    d->markTelemetrySent();
    EXPECT_GE(d->getTimestamp(), before);
    EXPECT_FALSE(d->items[0]->hasChanged());
    EXPECT_FALSE(d->items[1]->hasChanged());
}

TEST(DeviceTelemetry, EventsPassThroughToTheConnector)
{
    // A device without a connector returns no events and ignores clearEvents.
    Device bare("SN", "TQ6", "127.0.0.1", "m", "n", "NO");
    EXPECT_FALSE(bare.getEvents().has_value());
    bare.clearEvents({});

    DevicePtr d = localDevice();
    // Events are keyed by name, so raising "clip" a second time still leaves one entry. After
    // clearEvents({}) that entry remains, with intKey2 still 1.
    d->connector->addEvent("clip", "", 1, 1);
    auto events = d->getEvents();
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(events->size(), 1u);
    d->connector->addEvent("clip", "", 1, 1); // raised while posting
    d->clearEvents({});
    auto left = d->getEvents();
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->at("clip").intKey2, 1);
}

// A device whose notification connection dropped reconnects on its next
// gather: the threads of the first start are ended before the items are set
// up again, and exactly one set of threads runs afterwards.
TEST(DeviceTelemetry, ReconnectEndsTheOldThreadsAndStartsOneNewSet)
{
    // The recorder keeps each event-callback call together with the thread id it ran on; the later
    // check relies on those ids.
    CallbackRecorder recorder;
    testkit::RecordingCallbacks recording(recorder);
    FakePeer commands(FakePeer::Transport::Tcp);
    FakePeer notifications(FakePeer::Transport::Tcp);
    // The command peer answers AUDIOLEVEL, so the events thread behind the "clip" item gets
    // replies and runs the callback.
    commands.onCommand("AUDIOLEVEL", PeerReply::line("ACK AUDIOLEVEL 1"));

    // An RQ model whose family builds no list keeps the items given here
    // across the reconnect.
    Device d("SN", "RQ4200K", "127.0.0.1", "m", "amp", "NO");
    d.label = "Amp";
    // One peer takes the command connection and the other the notification connection, so each can
    // be dropped or counted on its own.
    d.connector = std::make_unique<SOIP_Connector>(ConnectorType::Tcp, "127.0.0.1", commands.port(),
                                                   notifications.port());
    d.connector->setEventCallback(recordLine);
    auto alarm = std::make_unique<TelemetryNumber>("alarm-limit1", "", 0);
    // This subscription makes the connector run a notification thread as well as the events
    // thread.
    alarm->setSubscription("GR 1,W,L,S", "alarm-limit");
    d.items.push_back(std::move(alarm));
    addEventNumber(d.items, "clip", "AUDIOLEVEL");
    d.items.push_back(polledItem("state", "", pollOk));

    d.telemetryStartup();
    ASSERT_TRUE(d.online);
    // One callback proves the threads of the first start are running before the notification link
    // is dropped.
    ASSERT_TRUE(recorder.waitForCalls(1));

    // Closing from the peer's side ends the notification thread. The loop waits up to k_patience,
    // in 10 ms steps, for the thread to report it has stopped.
    notifications.closeConnections();
    auto *conn = static_cast<SOIP_Connector *>(d.connector.get());
    auto end = std::chrono::steady_clock::now() + k_patience;
    while (conn->notificationThreadRunning() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(conn->isConnected());

    LogCapture log;
    // The gather reconnects: it returns OK, and the device is online with its three items kept.
    // Both threads run again, and each peer has accepted exactly two connections, one per start.
    EXPECT_EQ(d.gatherTelemetry(), ReturnCode::OK);
    EXPECT_TRUE(log.has(LogLevel::Debug, "Connector is not connected (Amp:127.0.0.1) attempt reconnect..."));
    EXPECT_TRUE(d.online);
    EXPECT_EQ(d.items.size(), 3u);
    EXPECT_TRUE(conn->notificationThreadRunning());
    EXPECT_TRUE(conn->eventsThreadRunning());
    EXPECT_TRUE(commands.waitForAcceptedConnections(2, k_patience));
    EXPECT_TRUE(notifications.waitForAcceptedConnections(2, k_patience));
    EXPECT_EQ(commands.acceptedConnections(), 2u);
    EXPECT_EQ(notifications.acceptedConnections(), 2u);

    // After clearing, every new callback comes from one thread id. A thread left over from the
    // first start and still delivering would add a second id.
    recorder.clear();
    ASSERT_TRUE(recorder.waitForCalls(2));
    std::set<std::thread::id> threads;
    for (const auto &call : recorder.calls()) {
        threads.insert(call.thread);
    }
    EXPECT_EQ(threads.size(), 1u);

    // Shutdown empties the item list, destroys the connector and closes both peer connections.
    d.telemetryShutdown();
    EXPECT_TRUE(d.items.empty());
    EXPECT_EQ(d.connector, nullptr);
    EXPECT_TRUE(commands.waitForOpenConnections(0, k_patience));
    EXPECT_TRUE(notifications.waitForOpenConnections(0, k_patience));
}

TEST(DeviceTest, SerialIdAndMainFlag)
{
    // serialPrefix is static and shared by every Device. It is restored at the end, and only
    // EXPECTs come before that, so the restore always runs.
    std::string saved = Device::serialPrefix;
    Device::serialPrefix = "P-";
    Device d("x", "HQV30Z", "10.0.0.9", "m", "n", "YES");
    // setSerialId puts the current prefix in front: "42" becomes "P-42".
    d.setSerialId("42");
    EXPECT_EQ(d.getSerialId(), "P-42");
    EXPECT_TRUE(d.isMain());
    // isMain reads isMainText each time it is called, so changing the text to "NO" changes the
    // answer.
    d.isMainText = "NO";
    EXPECT_FALSE(d.isMain());
    Device::serialPrefix = saved;
}

} // namespace
} // namespace vexa::telemetry
