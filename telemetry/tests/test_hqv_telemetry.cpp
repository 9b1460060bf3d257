/*
 * Exercises the HQV-family telemetry functions: the item list from `Wexo_setupTelemetry`,
 * `Wexo_eventCallback` turning reply lines into item values and connector events, and the signal
 * and state polls. It also covers `Wexo_formatTelemetry`, which writes set items as JSON and folds
 * faults into the state. Unit cases drive a `ScriptedConnector` whose replies and queued events
 * the test inspects. The last two tests run a `Device` against a UDP speaker double, where the
 * events thread and `gatherTelemetry` work on the same items.
 */
#include "hqv_telemetry.h"

#include "device.h"
#include "fake_family_peers.h"
#include "logging.h"
#include "soip_connector.h"
#include "telemetry_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace vexa::telemetry {
namespace {

using namespace std::chrono_literals;
using testkit::itemValues;
using testkit::k_patience;
using testkit::LogCapture;
using testkit::ScriptedConnector;

// Fixes the six items in reporting order, which is also the JSON key order. The four event items
// are numbers; the two polled items are strings.
TEST(HqvItems, ListInReportingOrder)
{
    TelemetryItemList items = Wexo_setupTelemetry();
    struct {
        const char *name;
        const char *command;
        bool event;
        bool number;
    } expected[] = {
        {"clip", "AUDIOLEVEL", true, true},         {"limit", "", true, true},
        {"driverfault", "DRIVERFAULTS 1", true, true}, {"tempfault", "TEMPERATURE 1 3", true, true},
        {"signal", "", false, false},               {"state", "", false, false},
    };
    ASSERT_EQ(items.size(), std::size(expected));
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(items[i]->name(), expected[i].name);
        EXPECT_EQ(items[i]->command(), expected[i].command);
        EXPECT_EQ(items[i]->isEvent(), expected[i].event);
        EXPECT_FALSE(items[i]->isSubscription());
        EXPECT_EQ(items[i]->category(), "");
        // The `dynamic_cast` tells `TelemetryNumber` items from the others: only the event items
        // are numbers.
        EXPECT_EQ(dynamic_cast<TelemetryNumber *>(items[i].get()) != nullptr, expected[i].number);
        // Exactly the non-event items carry a callback, which is the poll run by
        // `gatherTelemetry`.
        EXPECT_EQ(items[i]->callback() != nullptr, !expected[i].event);
    }
}

// ---------------------------------------------------------------------------
// Replies of the events thread

struct EventCase {
    const char *line;
    ReturnCode rc;
    // Items not listed are expected to stay at "-", the value of an item never set.
    std::map<std::string, std::string> values; // the items that change
    const char *event;                         // null: none queued
    // Expected first key of the queued event. It is ignored when `event` is null.
    int intKey1;
};

// Used by the test framework to name a parameter in failure output. Quoting the line makes the
// empty and trailing-space cases visible.
void PrintTo(const EventCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(std::string(c.line));
}

class HqvEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(HqvEvents, ReplyBecomesValuesAndEvents)
{
    const EventCase &c = GetParam();
    TelemetryItemList items = Wexo_setupTelemetry();
    ScriptedConnector conn;
    LogCapture log;
    EXPECT_EQ(Wexo_eventCallback(items, c.line, conn), c.rc);

    // All six items start at "-". Each case overrides only the items its reply should change.
    std::map<std::string, std::string> expected = {{"clip", "-"},      {"limit", "-"}, {"driverfault", "-"},
                                                   {"tempfault", "-"}, {"signal", "-"}, {"state", "-"}};
    for (const auto &v : c.values) {
        expected[v.first] = v.second;
    }
    EXPECT_EQ(itemValues(items), expected);

    EventMap events = conn.copyEvents();
    if (c.event) {
        ASSERT_EQ(events.size(), 1u);
        const Event &e = events.begin()->second;
        EXPECT_EQ(e.name, c.event);
        EXPECT_EQ(e.category, "");
        EXPECT_EQ(e.intKey1, c.intKey1);
        // A first occurrence is queued with 1 as its second key.
        // `AFaultSeenAgainCountsInItsOneEvent` shows the count rising.
        EXPECT_EQ(e.intKey2, 1);
    } else {
        EXPECT_TRUE(events.empty());
    }
    if (c.rc == ReturnCode::PARSE_ERROR) {
        // On a parse error the logged message must quote the offending line in full.
        EXPECT_TRUE(log.hasAround(LogLevel::Error, "parse error in reply for '", "', data: '" + std::string(c.line) + "'"));
    }
}

// In AUDIOLEVEL, 18 sets clip and 19 sets limit, each with an event keyed 1. 0 and 1 clear both; 7
// changes nothing. TEMPERATURE gives 0 up to 80, 1 for 81–95 and 2 from 96, with the temperature
// as the event key. "45C" reads as 45. A DRIVERFAULTS mask of 0x4, or no mask at all, counts as a
// fault.
INSTANTIATE_TEST_SUITE_P(
    Hqv, HqvEvents,
    ::testing::Values(
        EventCase{"ACK AUDIOLEVEL 18", ReturnCode::OK, {{"clip", "1"}}, "clip", 1},
        EventCase{"ACK AUDIOLEVEL 19", ReturnCode::OK, {{"limit", "1"}}, "limit", 1},
        EventCase{"ACK AUDIOLEVEL 0", ReturnCode::OK, {{"clip", "0"}, {"limit", "0"}}, nullptr, 0},
        EventCase{"ACK AUDIOLEVEL 1", ReturnCode::OK, {{"clip", "0"}, {"limit", "0"}}, nullptr, 0},
        EventCase{"ACK AUDIOLEVEL 7", ReturnCode::OK, {}, nullptr, 0},
        EventCase{"ACK AUDIOLEVEL", ReturnCode::PARSE_ERROR, {}, nullptr, 0},
        EventCase{"ACK TEMPERATURE 1 3 95", ReturnCode::OK, {{"tempfault", "1"}}, "tempfault", 95},
        EventCase{"ACK TEMPERATURE 1 3 96", ReturnCode::OK, {{"tempfault", "2"}}, "tempfault", 96},
        EventCase{"ACK TEMPERATURE 1 3 81", ReturnCode::OK, {{"tempfault", "1"}}, "tempfault", 81},
        EventCase{"ACK TEMPERATURE 1 3 80", ReturnCode::OK, {{"tempfault", "0"}}, nullptr, 0},
        EventCase{"ACK TEMPERATURE 1 3 45C", ReturnCode::OK, {{"tempfault", "0"}}, nullptr, 0},
        EventCase{"ACK TEMPERATURE 1 3 ", ReturnCode::PARSE_ERROR, {}, nullptr, 0},
        EventCase{"ACK TEMPERATURE 1 3", ReturnCode::PARSE_ERROR, {}, nullptr, 0},
        // A sign is not a temperature: read as unsigned it would be a huge one.
        EventCase{"ACK TEMPERATURE 1 3 -5", ReturnCode::PARSE_ERROR, {}, nullptr, 0},
        EventCase{"ACK TEMPERATURE 1 3 99999999999999999999", ReturnCode::PARSE_ERROR, {}, nullptr, 0},
        EventCase{"ACK DRIVERFAULTS 1 0x00000000", ReturnCode::OK, {{"driverfault", "0"}}, nullptr, 0},
        EventCase{"ACK DRIVERFAULTS 1 0x00000004", ReturnCode::OK, {{"driverfault", "1"}}, "driverfault", 1},
        EventCase{"ACK DRIVERFAULTS", ReturnCode::OK, {{"driverfault", "1"}}, "driverfault", 1},
        EventCase{"NAK AUDIOLEVEL", ReturnCode::PARSE_ERROR, {}, nullptr, 0},
        EventCase{"", ReturnCode::PARSE_ERROR, {}, nullptr, 0}));

// Two temperature faults leave one tempfault event: its first key follows the latest reading (99)
// and its second counts the occurrences (2).
TEST(HqvEventsRepeat, AFaultSeenAgainCountsInItsOneEvent)
{
    TelemetryItemList items = Wexo_setupTelemetry();
    ScriptedConnector conn;
    Wexo_eventCallback(items, "ACK TEMPERATURE 1 3 97", conn);
    Wexo_eventCallback(items, "ACK TEMPERATURE 1 3 99", conn);
    EventMap events = conn.copyEvents();
    ASSERT_EQ(events.count("tempfault"), 1u);
    EXPECT_EQ(events["tempfault"].intKey1, 99);
    EXPECT_EQ(events["tempfault"].intKey2, 2);
}

// ---------------------------------------------------------------------------
// Polls

TEST(HqvPoll, SignalFromTheAudioLevel)
{
    // Cases for the signal poll. `reply` is null when the speaker does not answer.
    struct {
        const char *reply; // null: no answer
        const char *signal;
    } cases[] = {
        {"ACK AUDIOLEVEL 0", "nosignal"}, {"ACK AUDIOLEVEL 1", "present"}, {"ACK AUDIOLEVEL 18", "present"},
        {"ACK AUDIOLEVEL 19", "present"}, {"ACK AUDIOLEVEL 2", "-"},       {"garbage", "-"},
        {nullptr, "-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply ? c.reply : "no answer");
        TelemetryItemList items = Wexo_setupTelemetry();
        ScriptedConnector conn;
        conn.replyIfAny("AUDIOLEVEL", c.reply);
        // Index 4 is `signal` in the order fixed by `ListInReportingOrder`.
        TelemetryItem &signal = *items[4];
        // The poll returns OK even for garbage or no answer, and sends exactly one AUDIOLEVEL
        // query per call.
        EXPECT_EQ(Wexo_readSignal(signal, conn, nullptr), ReturnCode::OK);
        EXPECT_EQ(itemValues(items)["signal"], c.signal);
        EXPECT_EQ(conn.commands(), std::vector<std::string>{"AUDIOLEVEL"});
    }
}

TEST(HqvPoll, StateFromTheStandbyQuery)
{
    struct {
        const char *reply; // null: no answer
        const char *committed;
        const char *state;
        ReturnCode rc;
        bool event;
    } cases[] = {
        {"ACK GETSBST 0", "standby", "online", ReturnCode::OK, false},
        {"ACK GETSBST 1", "online", "standby", ReturnCode::OK, false},
        {"ACK GETSBST 2", "online", "offline", ReturnCode::ITEMS_FAILED, true},
        {"ACK GETSBST 2", "offline", "offline", ReturnCode::ITEMS_FAILED, false},
        {"ACK GETSBST 0 ", "online", "offline", ReturnCode::ITEMS_FAILED, true},
        {nullptr, "online", "offline", ReturnCode::ITEMS_FAILED, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.reply ? c.reply : "no answer") + " after " + c.committed);
        TelemetryString state("state", "");
        // `setValue` followed by `commit` sets the previous state, which the poll compares against
        // when it decides whether to queue an event.
        state.setValue(c.committed);
        state.commit();
        ScriptedConnector conn;
        conn.replyIfAny("GETSBST", c.reply);
        EXPECT_EQ(Wexo_readState(state, conn, nullptr), c.rc);
        EXPECT_EQ(state.toString(), c.state);
        EventMap events = conn.copyEvents();
        EXPECT_EQ(events.count("state"), c.event ? 1u : 0u);
        if (c.event) {
            EXPECT_EQ(events["state"].intKey1, 1);
            EXPECT_EQ(events["state"].intKey2, 1);
        }
    }
}

// ---------------------------------------------------------------------------
// Formatter

struct FormatCase {
    const char *what;
    // "@null" stores a null value, which the formatter writes as JSON null.
    std::map<std::string, std::string> values; // "@null" allowed
    ReturnCode rc;
    const char *json;
};

void PrintTo(const FormatCase &c, std::ostream *os)
{
    *os << c.what;
}

class HqvFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(HqvFormat, FaultsFoldIntoTheState)
{
    const FormatCase &c = GetParam();
    TelemetryItemList items = Wexo_setupTelemetry();
    // Only items named in the case are set. The rest stay unset and are left out of the JSON.
    for (const auto &item : items) {
        auto v = c.values.find(item->name());
        if (v != c.values.end()) {
            item->setValue(v->second);
        }
    }
    LogCapture log;
    // `out` starts non-empty to show that the formatter replaces it rather than appending to it.
    std::string out = "stale";
    EXPECT_EQ(Wexo_formatTelemetry(items, nullptr, out), c.rc);
    EXPECT_EQ(out, c.json);
    // The " -- no items" debug line is logged exactly when the result is empty.
    EXPECT_EQ(log.has(LogLevel::Debug, " -- no items, return empty string"), std::string(c.json).empty());
}

// A driverfault of 1 or a tempfault of 2 turns an online or standby state into "fault" and returns
// `DEVICE_FAULT`. An offline state stays offline but still returns `DEVICE_FAULT`. A tempfault of
// 1 and a null driverfault count as no fault.
INSTANTIATE_TEST_SUITE_P(
    Hqv, HqvFormat,
    ::testing::Values(
        FormatCase{"driver fault marks the state",
                   {{"clip", "0"}, {"limit", "0"}, {"driverfault", "1"}, {"tempfault", "0"}, {"signal", "present"},
                    {"state", "online"}},
                   ReturnCode::DEVICE_FAULT,
                   "{\"clip\":0,\"limit\":0,\"driverfault\":1,\"tempfault\":0,\"signal\":\"present\","
                   "\"state\":\"fault\"}"},
        FormatCase{"high temperature marks the state",
                   {{"tempfault", "2"}, {"state", "standby"}},
                   ReturnCode::DEVICE_FAULT,
                   "{\"tempfault\":2,\"state\":\"fault\"}"},
        FormatCase{"an offline state stays offline",
                   {{"tempfault", "2"}, {"state", "offline"}},
                   ReturnCode::DEVICE_FAULT,
                   "{\"tempfault\":2,\"state\":\"offline\"}"},
        FormatCase{"warm is no fault",
                   {{"tempfault", "1"}, {"signal", "nosignal"}, {"state", "online"}},
                   ReturnCode::OK,
                   "{\"tempfault\":1,\"signal\":\"nosignal\",\"state\":\"online\"}"},
        FormatCase{"a null fault is no fault and is reported once",
                   {{"driverfault", "@null"}, {"state", "online"}},
                   ReturnCode::OK,
                   "{\"driverfault\":null,\"state\":\"online\"}"},
        FormatCase{"nothing valid yet", {}, ReturnCode::OK, ""}));

// An empty list returns OK and clears the stale output.
TEST(HqvFormatList, EmptyListFormatsToNothing)
{
    TelemetryItemList items;
    std::string out = "stale";
    EXPECT_EQ(Wexo_formatTelemetry(items, nullptr, out), ReturnCode::OK);
    EXPECT_EQ(out, "");
}

// ---------------------------------------------------------------------------
// A speaker on the network

TEST(HqvDevice, SpeakerWithADriverFaultReportsFaultAndEvents)
{
    // Audio level 18 sets clip, mask 0x2 is a driver fault, and 70 degrees gives a tempfault of 0.
    test::FakeSpeaker speaker("127.0.0.61");
    speaker.setAudioLevel(18);
    speaker.setDriverFaults("0x00000002");
    speaker.setTemperature(70);

    // The device is built directly, not through `Device::create`. Its connector is replaced with a
    // UDP connector to the speaker's port, with the HQV event callback wired in.
    Device d("SN", "HQV30Z", "127.0.0.61", "m", "speaker", "NO");
    d.label = "Speaker";
    ASSERT_TRUE(d.setupTelemetry());
    d.connector = std::make_unique<SOIP_Connector>(ConnectorType::Udp, "127.0.0.61", speaker.port(), 0);
    d.connector->setEventCallback(Wexo_eventCallback);
    d.telemetryStartup();
    ASSERT_TRUE(d.online);

    // The events thread fills the fault items.
    ASSERT_TRUE(speaker.peer().waitForCommand("TEMPERATURE 1 3", k_patience));
    auto end = std::chrono::steady_clock::now() + k_patience;
    while (itemValues(d.items)["tempfault"] == "-" && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(d.gatherTelemetry(), ReturnCode::OK);
    // limit is absent because AUDIOLEVEL 18 sets only clip. The state shows "fault" because of the
    // driver fault, and the device status becomes "error".
    EXPECT_EQ(d.formatTelemetry(),
              "{\"clip\":1,\"driverfault\":1,\"tempfault\":0,\"signal\":\"present\",\"state\":\"fault\"}");
    EXPECT_EQ(d.status, "error");
    std::optional<EventMap> events = d.getEvents();
    ASSERT_TRUE(events);
    EXPECT_EQ(events->count("clip"), 1u);
    EXPECT_EQ(events->count("driverfault"), 1u);

    // The speaker recovers; the next poll replaces the marked state.
    speaker.setDriverFaults("0x00000000");
    speaker.setAudioLevel(0);
    // Waiting for two more DRIVERFAULTS queries than seen so far ensures the events thread has
    // read the cleared mask before the next gather.
    ASSERT_TRUE(speaker.peer().waitForCommand("DRIVERFAULTS 1", k_patience,
                                              speaker.peer().commandCount("DRIVERFAULTS 1") + 2));
    EXPECT_EQ(d.gatherTelemetry(), ReturnCode::OK);
    // AUDIOLEVEL 0 now clears both clip and limit, so limit appears as 0. With no fault left, the
    // polled "online" state is reported unchanged.
    EXPECT_EQ(d.formatTelemetry(), "{\"clip\":0,\"limit\":0,\"driverfault\":0,\"tempfault\":0,"
                                   "\"signal\":\"nosignal\",\"state\":\"online\"}");
    EXPECT_EQ(d.status, "online");

    d.telemetryShutdown();
    // Shutdown empties the item list.
    EXPECT_TRUE(d.items.empty());
}

TEST(HqvDevice, SpeakerThatStopsAnsweringGoesOffline)
{
    test::FakeSpeaker speaker("127.0.0.62");
    // A standby code other than 0 or 1 makes the state poll read the device as offline.
    speaker.setStandbyCode("9");
    Device d("SN", "HQV30Z", "127.0.0.62", "m", "speaker", "NO");
    ASSERT_TRUE(d.setupTelemetry());
    d.connector = std::make_unique<SOIP_Connector>(ConnectorType::Udp, "127.0.0.62", speaker.port(), 0);
    d.connector->setEventCallback(Wexo_eventCallback);
    d.telemetryStartup();
    ASSERT_TRUE(d.online);
    // Startup still succeeded, but the first gather returns `NO_CONNECTION`, marks the device
    // offline and queues one state event.
    EXPECT_EQ(d.gatherTelemetry(), ReturnCode::NO_CONNECTION);
    EXPECT_FALSE(d.online);
    EXPECT_EQ(d.status, "offline");
    std::optional<EventMap> events = d.getEvents();
    ASSERT_TRUE(events);
    EXPECT_EQ(events->count("state"), 1u);
    d.telemetryShutdown();
}

} // namespace
} // namespace vexa::telemetry
