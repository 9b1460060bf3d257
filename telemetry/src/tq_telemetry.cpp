/*
 * Builds the item list of a TQ amplifier and drives its alarm items from fault notifications.
 * TQF_setupTelemetry appends subscription items for the channel alarms and unit faults, then the
 * polled "limit", "clip" and "state" items and a startup item. The startup callback
 * TQF_clearAlarms zeroes the alarms, subscribes, and replays the fault list through
 * TQF_eventCallback, which splits a line into bracketed entries, finds the matching item and sets
 * it to "1" or "0". TQF_formatTelemetry marks "limit" and "clip" active only from alarm items
 * visited before them, and setup appends the channel alarms first.
 */
#include "tq_telemetry.h"

#include "family_items.h"
#include "logging.h"
#include "reply_text.h"
#include "soip_connector.h"

namespace vexa::telemetry {

namespace {

constexpr char k_alarmLimit[] = "alarm-limit";
constexpr char k_alarmClip[] = "alarm-clip";
constexpr char k_alarmPrefix[] = "alarm";

struct UnitFault {
    const char *name;
    const char *pattern;
};
constexpr UnitFault k_unitFaults[] = {
    {"alarm_acpower_loss", "F,L,*"}, {"alarm_power_loss", "F,V,*"}, {"alarm_amp_fault", "F,A,*"},
    {"alarm_ehf_fault", "F,E,*"},    {"alarm_oc_fault", "F,C,*"},
};

constexpr char k_limit[] = "limit";
constexpr char k_clip[] = "clip";
constexpr char k_state[] = "state";
constexpr char k_fault[] = "fault";
constexpr char k_active[] = "active";

constexpr char k_faultListCommand[] = "GR";
constexpr char k_subscribeAlarmsCommand[] = "SR O";
constexpr char k_subscribeFaultsCommand[] = "SF O";

constexpr char k_noFaultsLine[] = "GR []";
constexpr char k_faultsPrefix[] = "GR [";

// Entry lengths without the last field: "F,c" and "W,c,n".
constexpr size_t k_shortFaultEntry = 3;
// Worked lengths: "F,L" is 3 characters and "W,L,1" is 5, so each is completed with ",O"; in
// "F,L,O" the state sits at index 4, in "W,L,1,O" at index 6.
constexpr size_t k_shortChannelEntry = 5;
constexpr char k_onField[] = ",O";
// Where the on/off field sits in a completed entry.
constexpr size_t k_faultStateAt = 4;
constexpr size_t k_channelStateAt = 6;

constexpr char k_on[] = "1";
constexpr char k_off[] = "0";

} // namespace

TelemetryItemList TQF_setupTelemetry(int channels)
{
    TelemetryItemList items;
    // Channels are numbered from 1; zero or a negative count adds no channel items. Channel 2 gets
    // the patterns "W,L,2,*" and "W,C,2,*".
    for (int i = 1; i <= channels; ++i) {
        std::string channel = std::to_string(i);
        addChannelAlarmItem(items, k_alarmLimit, "W,L," + channel + ",*", channel);
        addChannelAlarmItem(items, k_alarmClip, "W,C," + channel + ",*", channel);
    }
    for (const UnitFault &fault : k_unitFaults) {
        addAlarmItem(items, fault.name, fault.pattern);
    }
    items.push_back(polledString(k_limit, "", clearItemValue));
    items.push_back(polledString(k_clip, "", clearItemValue));
    items.push_back(polledString(k_state, "multiple", TQF_readState));
    // Naming the item with k_startupMarker makes isStartup() true for it; its callback receives
    // the item list as context.
    items.push_back(polledString(k_startupMarker, "clear-alarms", TQF_clearAlarms));
    return items;
}

ReturnCode TQF_readState(TelemetryItem &item, Connector &connector, void *)
{
    return readFaultThenStandby(item, connector, StandbyFailure::KeepFaultReply);
}

void resetAlarmItems(TelemetryItemList &items)
{
    for (const auto &item : items) {
        // "alarm" is matched as a prefix, so this covers both the "alarm-limit"/"alarm-clip"
        // channel items and the "alarm_..." unit faults; the polled "limit", "clip" and "state"
        // are left alone.
        if (item->isSubscription() && startsWith(item->name(), k_alarmPrefix)) {
            item->setValue(k_off);
        }
    }
}

ReturnCode TQF_clearAlarms(TelemetryItem &, Connector &connector, void *context)
{
    auto *items = static_cast<TelemetryItemList *>(context);
    // A null context fails before any command is sent.
    if (!items) {
        return ReturnCode::INVALID_ARGUMENT;
    }
    // Zeroing every alarm first means an alarm that the "GR" reply no longer lists ends up 0,
    // while listed ones are set again below.
    resetAlarmItems(*items);
    std::string faults;
    std::string reply;
    // The result codes of the three commands are not checked; once a list is given the step
    // returns OK whatever the device answers.
    connector.sendCommand(k_faultListCommand, faults);
    connector.sendCommand(k_subscribeAlarmsCommand, reply);
    connector.sendCommand(k_subscribeFaultsCommand, reply);
    // "GR []" is skipped because the alarms were just reset; any other reply, even an empty one,
    // goes to TQF_eventCallback, which ignores text not beginning "GR [".
    if (faults != k_noFaultsLine) {
        TQF_eventCallback(*items, faults, connector);
    }
    return ReturnCode::OK;
}

std::vector<std::string> TQF_splitBrackets(const std::string &line)
{
    std::vector<std::string> entries;
    // Example: "GR [F,L][W,C,2,F]" yields "F,L,O" and "W,C,2,F". A "[" without a later "]" ends
    // the scan and its text is dropped.
    size_t open = line.find('[');
    while (open != std::string::npos) {
        size_t close = line.find(']', open + 1);
        if (close == std::string::npos) {
            break;
        }
        std::string entry = line.substr(open + 1, close - open - 1);
        if ((entry.size() == k_shortFaultEntry && entry[0] == 'F') ||
            (entry.size() == k_shortChannelEntry && entry[0] == 'W')) {
            entry += k_onField;
        }
        entries.push_back(entry);
        open = line.find('[', close + 1);
    }
    return entries;
}

ReturnCode parseRezudidUEvent(const std::string &entry, TelemetryItem &item)
{
    size_t stateAt = 0;
    if (entry.size() > 1) {
        // stateAt stays 0 for an entry starting with neither "F" nor "W"; such an entry passes the
        // check below and leaves the item untouched.
        stateAt = entry[0] == 'F' ? k_faultStateAt : entry[0] == 'W' ? k_channelStateAt : 0;
    }
    // An entry too short to hold its on/off field says nothing.
    if (entry.size() <= 1 || (stateAt != 0 && stateAt >= entry.size())) {
        reportError("parse", item.name(), entry);
        return ReturnCode::PARSE_ERROR;
    }
    if (stateAt == 0) {
        return ReturnCode::OK;
    }
    // A state character other than "F" or "O" leaves the value as it was and still returns OK.
    if (entry[stateAt] == 'F') {
        item.setValue(k_off);
    } else if (entry[stateAt] == 'O') {
        item.setValue(k_on);
    }
    return ReturnCode::OK;
}

ReturnCode TQF_eventCallback(TelemetryItemList &items, const std::string &line, Connector &connector)
{
    if (line == k_noFaultsLine) {
        TLOG_DEBUG << "TQF_eventCallback: '" << line << "' -> clear faults";
        // No events are raised for the alarms switched off here, only the reset.
        resetAlarmItems(items);
        return ReturnCode::OK;
    }
    if (!startsWith(line, k_faultsPrefix)) {
        // Lines not beginning "GR [" are other replies on the same connection and are ignored
        // without error.
        return ReturnCode::OK;
    }
    for (const std::string &entry : TQF_splitBrackets(line)) {
        TelemetryItem *item = findSubscribedItem(items, entry);
        if (!item) {
            // An entry with no matching item is still reported, as an "unknown" event, and the
            // remaining entries are processed.
            connector.addEvent(entry, "unknown", 1, 1, "No telemetry item!");
            TLOG_ERROR << "TQF_eventCallback: Not handled properly, no telemetry item found for: '" << entry << "'";
            continue;
        }
        // An event is raised only when the item now reads "1" and differs from its last committed
        // value; turning an alarm off raises none.
        if (parseRezudidUEvent(entry, *item) == ReturnCode::OK && item->toString() == k_on && item->hasChanged()) {
            connector.addEvent(item->name(), item->category(), 1, 1);
            TLOG_DEBUG << "TQF_eventCallback: '" << entry << "' -> " << item->name();
        }
    }
    return ReturnCode::OK;
}

ReturnCode TQF_formatTelemetry(const TelemetryItemList &items, const Connector *, std::string &output)
{
    bool clipActive = false;
    bool limitActive = false;
    return writeAmplifierTelemetry(items, output, [&](TelemetryItem &item, bool &fault) {
        const std::string &name = item.name();
        // A null item never counts as on, whatever its text.
        bool on = !item.isNull() && item.toString() == k_on;
        if (startsWith(name, k_alarmClip)) {
            clipActive = clipActive || on;
        } else if (startsWith(name, k_alarmLimit)) {
            limitActive = limitActive || on;
        } else if (name == k_clip && clipActive) {
            item.setValue(k_active);
        } else if (name == k_limit && limitActive) {
            item.setValue(k_active);
        } else if (name == k_state && item.toString() == k_fault) {
            fault = true;
        }
        // The return decides whether the item is written; "limit" and "clip" are set to "active"
        // before their validity is read, so the new value is the one reported.
        return item.isValid();
    });
}

} // namespace vexa::telemetry
