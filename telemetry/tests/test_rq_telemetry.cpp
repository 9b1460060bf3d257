/*
 * Tests the RQ amplifier telemetry: the item list RQ_setupTelemetry builds, RQ_eventCallback
 * turning notification lines into alarm values and events, RQ_readState polling the state with GF
 * and then GY, RQ_startup subscribing and clearing alarms, and RQ_formatTelemetry reporting only
 * the state. Most tests drive these functions through a ScriptedConnector that records the
 * commands sent and the events queued. The last test joins them on a Device wired over TCP to a
 * fake amplifier, whose alarms arrive on a separate subscription port and must be polled for.
 */
#include "rq_telemetry.h"

#include "device.h"
#include "family_items.h"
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

TEST(RqItems, ChannelAlarmsThenUnitAlarmsStateAndStartup)
{
    // Each channel has a limit and a clip alarm, followed by seven unit alarms, the state and one
    // startup item: 2 × 4 + 9 = 17 items for four channels, 25 for eight.
    for (int channels : {4, 8}) {
        SCOPED_TRACE(channels);
        TelemetryItemList items = RQ_setupTelemetry(channels);
        ASSERT_EQ(items.size(), static_cast<size_t>(2 * channels + 9));
        EXPECT_EQ(items[0]->name(), "alarm-limit1");
        EXPECT_EQ(items[0]->pattern(), "GR 1,W,L,S");
        EXPECT_EQ(items[0]->category(), "alarm-limit");
        EXPECT_EQ(items[1]->name(), "alarm-clip1");
        EXPECT_EQ(items[1]->pattern(), "GR 1,W,C,S");
        EXPECT_EQ(items[1]->category(), "alarm-clip");
        // Channel alarms alternate limit, clip, so channel n's clip sits at 2n - 1; with four
        // channels alarm-clip4 is items[7].
        EXPECT_EQ(items[2 * channels - 1]->name(), "alarm-clip" + std::to_string(channels));
        const char *unit[][2] = {{"alarm-open", "GR *,*,O,S"},   {"alarm-internal", "GR *,*,P,S"},
                                 {"alarm-ishare", "GR *,*,I,S"}, {"alarm-short", "GR *,*,S,S"},
                                 {"alarm-ac-power", "GR 0,W,A,S"}, {"alarm-digital", "GR 0,W,D,S"},
                                 {"alarm-other", "GR *,*,Z,S"}};
        for (size_t i = 0; i < std::size(unit); ++i) {
            // Unit alarms follow directly after the channel pairs, starting at index 2 × channels.
            const auto &item = items[2 * channels + i];
            EXPECT_EQ(item->name(), unit[i][0]);
            EXPECT_EQ(item->pattern(), unit[i][1]);
            EXPECT_EQ(item->category(), "alarm");
            EXPECT_TRUE(item->isSubscription());
        }
        // The state item is second to last and the startup item last, whatever the channel count.
        EXPECT_EQ(items[items.size() - 2]->name(), "state");
        EXPECT_EQ(items[items.size() - 2]->command(), "multiple");
        EXPECT_TRUE(items.back()->isStartup());
        EXPECT_EQ(items.back()->command(), "clear-alarms");
    }
}

// ---------------------------------------------------------------------------
// Notifications

struct NotificationCase {
    const char *line;
    const char *item;    // the item that changes, null: none
    const char *value;
    const char *event;   // queued event, null: none
    const char *category;
    const char *text;
    const char *log;     // the line logged, at the level below
    // Only read when log is set.
    LogLevel level;
};

// Names each case by its input line, quoted so that the empty line still shows.
void PrintTo(const NotificationCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(std::string(c.line));
}

class RqNotification : public ::testing::TestWithParam<NotificationCase> {};

TEST_P(RqNotification, LineBecomesAlarmAndEvent)
{
    const NotificationCase &c = GetParam();
    // Four channels, so a channel number of 5 has no item.
    TelemetryItemList items = RQ_setupTelemetry(4);
    auto before = itemValues(items);
    ScriptedConnector conn;
    LogCapture log;
    EXPECT_EQ(RQ_eventCallback(items, c.line, conn), ReturnCode::OK);

    // The whole value map is compared, so every item except the named one must keep its value.
    auto expected = before;
    if (c.item) {
        expected[c.item] = c.value;
    }
    EXPECT_EQ(itemValues(items), expected);
    EventMap events = conn.copyEvents();
    if (c.event) {
        ASSERT_EQ(events.size(), 1u);
        const Event &e = events.begin()->second;
        EXPECT_EQ(e.name, c.event);
        EXPECT_EQ(e.category, c.category);
        // Every queued event is expected with both integer keys 1 and an empty second string key,
        // whatever the line.
        EXPECT_EQ(e.intKey1, 1);
        EXPECT_EQ(e.intKey2, 1);
        EXPECT_EQ(e.stringKey1, c.text);
        EXPECT_EQ(e.stringKey2, "");
    } else {
        EXPECT_TRUE(events.empty());
    }
    if (c.log) {
        EXPECT_TRUE(log.has(c.level, c.log));
    }
}

// A set line ('S' last) stores the channel number as the alarm's value and queues an event named
// after the item, with 'ch. n' as its text; the AC power alarm on channel 0 gets no text. A clear
// line ('C' last) is ignored with a Debug line. Lines matching no item, such as 'XYZ', channel 5
// or an empty line, queue an 'unknown' event named by the line itself and log an error. GF replies
// change nothing.
INSTANTIATE_TEST_SUITE_P(
    Rq, RqNotification,
    ::testing::Values(
        NotificationCase{"GR 3,W,L,S", "alarm-limit3", "3", "alarm-limit3", "alarm-limit", "ch. 3",
                         "RQ_eventCallback: 'GR 3,W,L,S' -> alarm-limit3", LogLevel::Debug},
        NotificationCase{"GR 2,W,C,S", "alarm-clip2", "2", "alarm-clip2", "alarm-clip", "ch. 2", nullptr,
                         LogLevel::Debug},
        NotificationCase{"GR 0,W,A,S", "alarm-ac-power", "0", "alarm-ac-power", "alarm", "", nullptr,
                         LogLevel::Debug},
        NotificationCase{"GR 4,E,O,S", "alarm-open", "4", "alarm-open", "alarm", "ch. 4", nullptr, LogLevel::Debug},
        NotificationCase{"GR 3,W,L,C", nullptr, nullptr, nullptr, nullptr, nullptr,
                         "RQ_eventCallback: Ignoring 'clear' event: GR 3,W,L,C", LogLevel::Debug},
        NotificationCase{"XYZ", nullptr, nullptr, "XYZ", "unknown", "No telemetry item!",
                         "RQ_eventCallback: Not handled properly, no telemetry item found for: 'XYZ'",
                         LogLevel::Error},
        NotificationCase{"GR 5,W,L,S", nullptr, nullptr, "GR 5,W,L,S", "unknown", "No telemetry item!", nullptr,
                         LogLevel::Error},
        NotificationCase{"", nullptr, nullptr, "", "unknown", "No telemetry item!", nullptr, LogLevel::Error},
        // A channel that is not a digit matches a wildcard but does not parse.
        NotificationCase{"GR X,W,O,S", nullptr, nullptr, nullptr, nullptr, nullptr,
                         "parse error in reply for 'alarm-open', data: 'GR X,W,O,S'", LogLevel::Error},
        NotificationCase{"GF F", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, LogLevel::Debug},
        NotificationCase{"GF C", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, LogLevel::Debug}));

// ---------------------------------------------------------------------------
// State poll and start

TEST(RqState, FaultThenStandby)
{
    // GF is answered first: 'GF F' means fault and GY is never sent, while 'GF C' leads on to GY,
    // where N means online and S standby. A missing or unrecognised answer to either leaves the
    // state offline and returns ITEMS_FAILED.
    struct {
        const char *gf; // null: no answer
        const char *gy;
        const char *state;
        ReturnCode rc;
        std::vector<std::string> sent;
    } cases[] = {
        {"GF C", "GY N", "online", ReturnCode::OK, {"GF", "GY"}},
        {"GF C", "GY S", "standby", ReturnCode::OK, {"GF", "GY"}},
        {"GF F", "GY N", "fault", ReturnCode::OK, {"GF"}},
        {"GF C", nullptr, "offline", ReturnCode::ITEMS_FAILED, {"GF", "GY"}},
        {nullptr, "GY N", "offline", ReturnCode::ITEMS_FAILED, {"GF"}},
        {"OK", "GY N", "offline", ReturnCode::ITEMS_FAILED, {"GF"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.gf ? c.gf : "-") + " / " + (c.gy ? c.gy : "-"));
        ScriptedConnector conn;
        conn.replyIfAny("GF", c.gf);
        conn.replyIfAny("GY", c.gy);
        TelemetryString state("state", "multiple");
        EXPECT_EQ(RQ_readState(state, conn, nullptr), c.rc);
        EXPECT_EQ(state.toString(), c.state);
        EXPECT_EQ(conn.commands(), c.sent);
    }
}

TEST(RqStart, SubscribesOnTheNotificationConnectionAndClearsAlarms)
{
    // Every item is preset to '2' so clearing shows: a unit answering 'GF C' has its alarms
    // nulled, one in fault keeps them.
    for (bool faulty : {false, true}) {
        SCOPED_TRACE(faulty ? "unit in fault" : "unit well");
        TelemetryItemList items = RQ_setupTelemetry(4);
        for (auto &item : items) {
            item->setValue("2");
        }
        // The connector is built with 10088, and the 'SR O' subscription is expected on that port,
        // ahead of the GF poll.
        ScriptedConnector conn(10088);
        conn.reply("GF", faulty ? "GF F" : "GF C");
        // The startup item is the last one in the list.
        EXPECT_EQ(RQ_startup(*items.back(), conn, &items), ReturnCode::OK);
        ASSERT_EQ(conn.sent().size(), 2u);
        EXPECT_EQ(conn.sent()[0], (std::pair<std::string, uint16_t>{"SR O", 10088}));
        EXPECT_EQ(conn.sent()[1].first, "GF");
        EXPECT_EQ(items[0]->isNull(), !faulty);
        // With four channels the unit alarms fill indices 8 to 14, so alarm-other, the last of
        // them, is items[14].
        EXPECT_EQ(items[14]->isNull(), !faulty); // alarm-other
    }
}

TEST(RqFormat, OnlyTheStateIsReported)
{
    TelemetryItemList items = RQ_setupTelemetry(4);
    std::string out;
    LogCapture log;
    // While the state is still null nothing is reported and out is left empty.
    EXPECT_EQ(RQ_formatTelemetry(items, nullptr, out), ReturnCode::OK);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(log.has(LogLevel::Debug, " -- no items, return empty string"));

    // A set channel alarm does not show up in the output; only the state is written, as a one-key
    // JSON object.
    items[0]->setValue("3");
    TelemetryItem *state = findItem(items, "state");
    ASSERT_NE(state, nullptr);
    state->setValue("online");
    EXPECT_EQ(RQ_formatTelemetry(items, nullptr, out), ReturnCode::OK);
    EXPECT_EQ(out, "{\"state\":\"online\"}");
    state->setValue("fault");
    // A fault state is still written, but the return code becomes DEVICE_FAULT.
    EXPECT_EQ(RQ_formatTelemetry(items, nullptr, out), ReturnCode::DEVICE_FAULT);
    EXPECT_EQ(out, "{\"state\":\"fault\"}");
    TelemetryItemList none;
    // An empty list returns OK and empties out, which still held the fault text.
    EXPECT_EQ(RQ_formatTelemetry(none, nullptr, out), ReturnCode::OK);
    EXPECT_EQ(out, "");
}

// ---------------------------------------------------------------------------
// An amplifier on the network

TEST(RqDevice, AlarmsArriveAsEventsAndTheStateIsPolled)
{
    test::FakeAmplifier amp(test::FakeAmplifier::Family::RQ, "127.0.0.63");
    Device d("SN", "RQ3200K", "127.0.0.63", "m", "amp", "NO");
    d.label = "Amp";
    ASSERT_TRUE(d.setupTelemetry());
    // 17 matches the four-channel RQ list, 2 × 4 + 9.
    ASSERT_EQ(d.items.size(), 17u);
    d.connector = std::make_unique<SOIP_Connector>(ConnectorType::Tcp, "127.0.0.63", amp.port(),
                                                   amp.subscriptionPort());
    d.connector->setEventCallback(RQ_eventCallback);
    d.telemetryStartup();
    ASSERT_TRUE(d.online);
    // After startup one item fewer remains, and the notifier has received only the subscription
    // command.
    EXPECT_EQ(d.items.size(), 16u);
    EXPECT_EQ(amp.notifier().commands(), std::vector<std::string>{"SR O"});
    EXPECT_TRUE(d.items[0]->isNull()); // cleared at the start

    EXPECT_EQ(d.gatherTelemetry(), ReturnCode::OK);
    EXPECT_EQ(d.formatTelemetry(), "{\"state\":\"online\"}");
    EXPECT_EQ(d.status, "online");

    ASSERT_TRUE(amp.notify("GR 3,W,L,S"));
    // Events come in over the subscription connection in the background, so they are polled every
    // 10 ms until k_patience runs out instead of read once.
    auto end = std::chrono::steady_clock::now() + k_patience;
    std::optional<EventMap> events;
    while (std::chrono::steady_clock::now() < end) {
        events = d.getEvents();
        if (events && events->count("alarm-limit3")) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(events && events->count("alarm-limit3"));
    EXPECT_EQ((*events)["alarm-limit3"].stringKey1, "ch. 3");

    amp.setFault(true);
    EXPECT_EQ(d.gatherTelemetry(), ReturnCode::OK);
    EXPECT_EQ(d.formatTelemetry(), "{\"state\":\"fault\"}");
    // A fault state turns the device status into 'error', while an online state gave 'online'
    // above.
    EXPECT_EQ(d.status, "error");
    d.telemetryShutdown();
}

} // namespace
} // namespace vexa::telemetry
