/*
 * Tests the TQ amplifier family's telemetry from item setup to a live device. TQF_setupTelemetry
 * builds per-channel limit and clip alarms, unit fault alarms, summary items and a start-up step.
 * TQF_splitBrackets and parseRezudidUEvent turn a "GR [...]" fault report into on/off values, and
 * TQF_eventCallback applies them to the alarm items and raises events for changes. A
 * ScriptedConnector gives canned replies and records sent commands and raised events, so each
 * helper runs without hardware. The last test uses a fake amplifier over TCP, where notifications
 * arrive on the same connection as poll answers.
 */
#include "tq_telemetry.h"

#include "device.h"
#include "fake_family_peers.h"
#include "family_items.h"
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

TEST(TqItems, ChannelAlarmsUnitFaultsSummariesStateAndStartup)
{
    // With 4 channels there are 8 channel alarms (a limit and a clip alarm per channel) and five
    // unit fault alarms. Then come the limit, clip and state summaries and the @startup step, 17
    // items in the order checked below.
    TelemetryItemList items = TQF_setupTelemetry(4);
    std::vector<std::string> names;
    for (const auto &item : items) {
        names.push_back(item->name());
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "alarm-limit1", "alarm-clip1", "alarm-limit2", "alarm-clip2", "alarm-limit3", "alarm-clip3",
                         "alarm-limit4", "alarm-clip4", "alarm_acpower_loss", "alarm_power_loss", "alarm_amp_fault",
                         "alarm_ehf_fault", "alarm_oc_fault", "limit", "clip", "state", "@startup"}));
    // A channel alarm's pattern carries its channel number and ends in a wildcard for the on/off
    // field; items[2] is channel 2's limit alarm.
    EXPECT_EQ(items[2]->pattern(), "W,L,2,*");
    EXPECT_EQ(items[3]->pattern(), "W,C,2,*");
    EXPECT_EQ(items[3]->category(), "alarm-clip");
    // items[10] is alarm_amp_fault, a unit fault whose "F,A,*" pattern has no channel field, with
    // the plain "alarm" category.
    EXPECT_EQ(items[10]->pattern(), "F,A,*");
    EXPECT_EQ(items[10]->category(), "alarm");
    // Items from index 13 on (limit, clip, state, @startup) are not subscriptions; each must carry
    // a callback that fills it.
    for (size_t i = 13; i < items.size(); ++i) {
        EXPECT_FALSE(items[i]->isSubscription()) << items[i]->name();
        EXPECT_NE(items[i]->callback(), nullptr) << items[i]->name();
    }
}

TEST(TqEntries, BracketsAreSplitAndCompleted)
{
    using V = std::vector<std::string>;
    // An entry without an on/off field is completed with ",O", so "[W,L,2]" becomes "W,L,2,O"; an
    // entry that already has the field keeps it.
    EXPECT_EQ(TQF_splitBrackets("GR [W,L,2][F,A]"), (V{"W,L,2,O", "F,A,O"}));
    EXPECT_EQ(TQF_splitBrackets("GR [W,L,2,F][F,A,O]"), (V{"W,L,2,F", "F,A,O"}));
    // An empty bracket pair yields one empty entry, which TQF_eventCallback reads as a request to
    // clear all faults.
    EXPECT_EQ(TQF_splitBrackets("GR []"), (V{""}));
    // An unclosed first bracket yields no entries at all, while after a closed entry a trailing
    // unclosed bracket is simply dropped.
    EXPECT_EQ(TQF_splitBrackets("GR [F,A"), V{});
    EXPECT_EQ(TQF_splitBrackets("GR [F,A]["), (V{"F,A,O"}));
    // A lone "F" and an entry with extra fields are passed through as written, without the ",O"
    // completion.
    EXPECT_EQ(TQF_splitBrackets("GR [F][W,L,2,X,Y]"), (V{"F", "W,L,2,X,Y"}));
}

TEST(TqEntries, OnOffFieldSetsTheItem)
{
    // Each entry is parsed into a fresh numeric item. The on/off field is the third for "F"
    // entries and the fourth for "W" entries: O gives 1 and F gives 0. Any other letter, or an
    // unknown kind such as "X", leaves the item unset but still returns OK.
    struct {
        const char *entry;
        ReturnCode rc;
        const char *value; // "-": unset
    } cases[] = {
        {"F,A,O", ReturnCode::OK, "1"},     {"F,A,F", ReturnCode::OK, "0"},    {"F,A,X", ReturnCode::OK, "-"},
        {"W,L,2,O", ReturnCode::OK, "1"},   {"W,L,2,F", ReturnCode::OK, "0"},  {"X,L,2,O", ReturnCode::OK, "-"},
        // Too short to hold the field the kind is decided by.
        {"F,A,", ReturnCode::PARSE_ERROR, "-"}, {"F,", ReturnCode::PARSE_ERROR, "-"},
        {"W,L,2,", ReturnCode::PARSE_ERROR, "-"}, {"F", ReturnCode::PARSE_ERROR, "-"},
        {"", ReturnCode::PARSE_ERROR, "-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        TelemetryNumber item("alarm_amp_fault", "", 0);
        LogCapture log;
        // An Error log naming the item and the raw entry appears exactly when the result is
        // PARSE_ERROR, never for the OK cases.
        EXPECT_EQ(parseRezudidUEvent(c.entry, item), c.rc);
        EXPECT_EQ(item.isValid() ? item.toString() : "-", c.value);
        EXPECT_EQ(log.has(LogLevel::Error, "parse error in reply for 'alarm_amp_fault', data: '" +
                                               std::string(c.entry) + "'"),
                  c.rc == ReturnCode::PARSE_ERROR);
    }
}

// ---------------------------------------------------------------------------
// Notifications

TEST(TqNotification, FaultEntriesRaiseTheirAlarmsOnce)
{
    TelemetryItemList items = TQF_setupTelemetry(4);
    // Committing every item after the reset fixes the baseline that the callback's changes are
    // measured against.
    resetAlarmItems(items);
    for (auto &item : items) {
        item->commit();
    }
    ScriptedConnector conn;
    LogCapture log;
    // Only items whose value changes raise an event: limit2 and amp fault go to 1, giving two
    // events, while clip2 stays 0.
    EXPECT_EQ(TQF_eventCallback(items, "GR [W,L,2][F,A]", conn), ReturnCode::OK);
    auto values = itemValues(items);
    EXPECT_EQ(values["alarm-limit2"], "1");
    EXPECT_EQ(values["alarm_amp_fault"], "1");
    EXPECT_EQ(values["alarm-clip2"], "0");
    EventMap events = conn.copyEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events["alarm-limit2"].category, "alarm-limit");
    EXPECT_EQ(events["alarm_amp_fault"].category, "alarm");
    // The Debug line shows the completed entry and the item it matched, here "W,L,2,O" to
    // alarm-limit2.
    EXPECT_TRUE(log.has(LogLevel::Debug, "TQF_eventCallback: 'W,L,2,O' -> alarm-limit2"));

    // Still on after the next send: no new event. Off again: no event.
    for (auto &item : items) {
        item->commit();
    }
    // Events from the first report are dropped so that the second report's events are counted on
    // their own.
    conn.clearEvents({});
    TQF_eventCallback(items, "GR [W,L,2,O][F,A,F]", conn);
    EXPECT_TRUE(conn.copyEvents().empty());
    EXPECT_EQ(itemValues(items)["alarm_amp_fault"], "0");

    // Every alarm off.
    TQF_eventCallback(items, "GR []", conn);
    // The empty report sets every alarm item back to 0, so limit2, still on after the second
    // report, reads 0.
    EXPECT_EQ(itemValues(items)["alarm-limit2"], "0");
    EXPECT_TRUE(log.has(LogLevel::Debug, "TQF_eventCallback: 'GR []' -> clear faults"));
}

TEST(TqNotification, UnknownEntriesAndOtherLines)
{
    TelemetryItemList items = TQF_setupTelemetry(4);
    auto before = itemValues(items);
    ScriptedConnector conn;
    LogCapture log;
    // "W,L,9" names channel 9, beyond the 4 set up, and "Q" matches no pattern. Each still raises
    // an event keyed by its completed entry ("Q" stays as it is), and the call returns OK.
    EXPECT_EQ(TQF_eventCallback(items, "GR [W,L,9][Q]", conn), ReturnCode::OK);
    EventMap events = conn.copyEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events["W,L,9,O"].category, "unknown");
    EXPECT_EQ(events["W,L,9,O"].stringKey1, "No telemetry item!");
    EXPECT_TRUE(events.count("Q"));
    EXPECT_TRUE(log.has(LogLevel::Error, "TQF_eventCallback: Not handled properly, no telemetry item found for: 'W,L,9,O'"));
    // None of these lines is a "GR [...]" report, not even "GRX [W,L,2]", so each returns OK and
    // changes nothing.
    for (const char *line : {"GF C", "", "GR", "GRX [W,L,2]", "SR O"}) {
        EXPECT_EQ(TQF_eventCallback(items, line, conn), ReturnCode::OK) << line;
    }
    // Comparing with the snapshot also confirms that the two unmatched entries above set no item.
    EXPECT_EQ(itemValues(items), before);
}

// ---------------------------------------------------------------------------
// State poll, start, formatter

TEST(TqState, FaultThenStandby)
{
    // The GF reply decides fault ("F") or not ("C"); only then does GY decide standby ("S") or
    // online ("N"). No GF answer gives offline with ITEMS_FAILED. An unrecognised GF reply or a
    // bare "GY" leaves the previous value and also fails.
    struct {
        const char *gf; // null: no answer
        const char *gy;
        const char *before;
        const char *state;
        ReturnCode rc;
    } cases[] = {
        {"GF C", "GY N", "standby", "online", ReturnCode::OK},
        {"GF C", "GY S", "online", "standby", ReturnCode::OK},
        {"GF F", "GY N", "online", "fault", ReturnCode::OK},
        {nullptr, "GY N", "online", "offline", ReturnCode::ITEMS_FAILED},
        // A failed standby query keeps what the fault query gave.
        {"GF C", nullptr, "standby", "online", ReturnCode::ITEMS_FAILED},
        {"GF X", "GY", "standby", "standby", ReturnCode::ITEMS_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.gf ? c.gf : "-") + " / " + (c.gy ? c.gy : "-"));
        ScriptedConnector conn;
        // A null reply leaves that query unanswered, which is how the "no answer" rows are
        // produced.
        conn.replyIfAny("GF", c.gf);
        conn.replyIfAny("GY", c.gy);
        TelemetryString state("state", "multiple");
        state.setValue(c.before);
        EXPECT_EQ(TQF_readState(state, conn, nullptr), c.rc);
        EXPECT_EQ(state.toString(), c.state);
    }
}

TEST(TqStart, ClearsAlarmsAsksForNotificationsAndAppliesTheFaultList)
{
    TelemetryItemList items = TQF_setupTelemetry(4);
    ScriptedConnector conn;
    conn.reply("GR", "GR [F,C]");
    // TQF_clearAlarms is the @startup item's callback. It sends GR, SR O and SF O in that order,
    // and the "[F,C]" in the GR reply is applied like a notification, raising alarm_oc_fault with
    // one event. The summary items stay unset.
    EXPECT_EQ(TQF_clearAlarms(*items.back(), conn, &items), ReturnCode::OK);
    EXPECT_EQ(conn.commands(), (std::vector<std::string>{"GR", "SR O", "SF O"}));
    for (const auto &sent : conn.sent()) {
        EXPECT_EQ(sent.second, 0);
    }
    auto values = itemValues(items);
    EXPECT_EQ(values["alarm_oc_fault"], "1");
    EXPECT_EQ(values["alarm-limit1"], "0");
    EXPECT_EQ(values["limit"], "-");
    EXPECT_EQ(conn.copyEvents().count("alarm_oc_fault"), 1u);
}

TEST(TqFormat, SummariesFollowTheChannelAlarms)
{
    TelemetryItemList items = TQF_setupTelemetry(4);
    // With @startup removed and no item valid yet, the formatter writes an empty string and still
    // returns OK.
    items.pop_back(); // the startup step has run
    std::string out;
    EXPECT_EQ(TQF_formatTelemetry(items, nullptr, out), ReturnCode::OK);
    EXPECT_EQ(out, "");

    resetAlarmItems(items);
    ScriptedConnector conn;
    conn.reply("GF", "GF C");
    conn.reply("GY", "GY N");
    for (const char *name : {"limit", "clip", "state"}) {
        TelemetryItem *item = findItem(items, name);
        // Each summary's callback is run directly, as a poll would: limit and clip from the
        // alarms, state from the GF/GY replies ("online").
        item->callback()(*item, conn, nullptr);
    }
    TQF_eventCallback(items, "GR [W,L,2]", conn);
    EXPECT_EQ(TQF_formatTelemetry(items, nullptr, out), ReturnCode::OK);
    // Alarm items are written as bare numbers and summaries as quoted strings. Only channel 2's
    // limit is on, so limit reads "active" and clip "clear".
    EXPECT_EQ(out, "{\"alarm-limit1\":0,\"alarm-clip1\":0,\"alarm-limit2\":1,\"alarm-clip2\":0,\"alarm-limit3\":0,"
                   "\"alarm-clip3\":0,\"alarm-limit4\":0,\"alarm-clip4\":0,\"alarm_acpower_loss\":0,"
                   "\"alarm_power_loss\":0,\"alarm_amp_fault\":0,\"alarm_ehf_fault\":0,\"alarm_oc_fault\":0,"
                   "\"limit\":\"active\",\"clip\":\"clear\",\"state\":\"online\"}");

    findItem(items, "state")->setValue("fault");
    // A "fault" state makes the formatter return DEVICE_FAULT, but it still writes the full JSON,
    // state included.
    EXPECT_EQ(TQF_formatTelemetry(items, nullptr, out), ReturnCode::DEVICE_FAULT);
    EXPECT_NE(out.find("\"state\":\"fault\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// An amplifier on the network: its notifications share the command
// connection with the polls.

TEST(TqDevice, NotificationsBetweenPollsAreNotLost)
{
    // The fake amplifier listens on a loopback address and reports "[F,E]" as its current fault
    // list when asked with GR.
    test::FakeAmplifier amp(test::FakeAmplifier::Family::TQ, "127.0.0.64");
    amp.setFaultList("[F,E]");
    Device d("SN", "TQ6", "127.0.0.64", "m", "amp", "NO");
    d.label = "Amp";
    ASSERT_TRUE(d.setupTelemetry());
    d.connector = std::make_unique<SOIP_Connector>(ConnectorType::Tcp, "127.0.0.64", amp.port(), 0);
    // Notifications read from the TCP connection are handed to TQF_eventCallback, the same
    // function the tests above drive directly.
    d.connector->setEventCallback(TQF_eventCallback);
    d.telemetryStartup();
    ASSERT_TRUE(d.online);
    // Start-up sent the same three commands as TQF_clearAlarms above and applied "[F,E]" to
    // alarm_ehf_fault.
    EXPECT_EQ(amp.commands().commands(), (std::vector<std::string>{"GR", "SR O", "SF O"}));
    EXPECT_EQ(itemValues(d.items)["alarm_ehf_fault"], "1");

    // A notification sent right behind the poll's answer.
    test::PeerReply answerThenAlarm = test::PeerReply::raw("GF C\rGR [W,C,3]\r");
    amp.commands().onCommand("GF", answerThenAlarm);
    EXPECT_EQ(d.gatherTelemetry(), ReturnCode::OK);
    // The notification is applied off the polling call, so the test waits in 10 ms steps until
    // clip3 is set or k_patience runs out; the same deadline bounds the wait below.
    auto end = std::chrono::steady_clock::now() + k_patience;
    while (itemValues(d.items)["alarm-clip3"] != "1" && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    std::string json = d.formatTelemetry();
    EXPECT_NE(json.find("\"alarm-clip3\":1"), std::string::npos) << json;
    EXPECT_NE(json.find("\"clip\":\"active\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"state\":\"online\""), std::string::npos) << json;

    // And one on its own.
    ASSERT_TRUE(amp.notify("GR []"));
    while (itemValues(d.items)["alarm-clip3"] != "0" && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(itemValues(d.items)["alarm-clip3"], "0");
    d.telemetryShutdown();
}

} // namespace
} // namespace vexa::telemetry
