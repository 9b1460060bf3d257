/*
 * Builds the telemetry item list for this device family and handles its replies. RQ_setupTelemetry
 * creates per-channel limit and clip alarms, the unit-wide alarms, a polled state item and a
 * startup item. RQ_startup subscribes to notifications and clears the alarm items when the fault
 * query reports no fault. RQ_eventCallback matches each pushed line to a subscribed item and
 * records an event. RQ_formatTelemetry writes the items and flags a fault state.
 */
#include "rq_telemetry.h"

#include "family_items.h"
#include "logging.h"
#include "reply_text.h"
#include "soip_connector.h"

namespace vexa::telemetry {

namespace {

constexpr char k_alarmLimit[] = "alarm-limit";
constexpr char k_alarmClip[] = "alarm-clip";
constexpr char k_alarmPrefix[] = "alarm";

// Unit-wide alarms and the notification each is filled by.
struct UnitAlarm {
    const char *name;
    const char *pattern;
};
// Unlike the per-channel alarms, these are added without a channel argument.
constexpr UnitAlarm k_unitAlarms[] = {
    {"alarm-open", "GR *,*,O,S"},   {"alarm-internal", "GR *,*,P,S"}, {"alarm-ishare", "GR *,*,I,S"},
    {"alarm-short", "GR *,*,S,S"},  {"alarm-ac-power", "GR 0,W,A,S"}, {"alarm-digital", "GR 0,W,D,S"},
    {"alarm-other", "GR *,*,Z,S"},
};

constexpr char k_state[] = "state";
constexpr char k_fault[] = "fault";

constexpr char k_faultCommand[] = "GF";
constexpr char k_subscribeCommand[] = "SR O";
constexpr char k_noFaultReply[] = "GF C";
constexpr char k_faultReply[] = "GF F";

constexpr char k_notificationPrefix[] = "GR ";
// A notification that an alarm went away ends in ",C"; the alarm keeps its
// value until the next start clears it.
constexpr char k_clearedSuffix[] = ",C";

} // namespace

TelemetryItemList RQ_setupTelemetry(int channels)
{
    TelemetryItemList items;
    // Channels count from 1, so a channel count of 0 or less adds no channel alarms. Example:
    // channel 2 gives the patterns "GR 2,W,L,S" and "GR 2,W,C,S".
    for (int i = 1; i <= channels; ++i) {
        std::string channel = std::to_string(i);
        addChannelAlarmItem(items, k_alarmLimit, "GR " + channel + ",W,L,S", channel);
        addChannelAlarmItem(items, k_alarmClip, "GR " + channel + ",W,C,S", channel);
    }
    for (const UnitAlarm &alarm : k_unitAlarms) {
        addAlarmItem(items, alarm.name, alarm.pattern);
    }
    items.push_back(polledString(k_state, "multiple", RQ_readState));
    items.push_back(polledString(k_startupMarker, "clear-alarms", RQ_startup));
    return items;
}

ReturnCode RQ_readState(TelemetryItem &item, Connector &connector, void *)
{
    return readFaultThenStandby(item, connector, StandbyFailure::MarkOffline);
}

ReturnCode RQ_startup(TelemetryItem &, Connector &connector, void *context)
{
    // context may be null; the subscription and the fault query still go out, but nothing is
    // cleared.
    auto *items = static_cast<TelemetryItemList *>(context);
    std::string reply;
    // The subscription goes to the subscription port. The fault query then reuses reply, so only
    // its answer is compared.
    connector.sendCommand(k_subscribeCommand, reply, connector.subscriptionPort());
    connector.sendCommand(k_faultCommand, reply);
    // Only the exact reply "GF C" clears the items under k_alarmPrefix.
    if (reply == k_noFaultReply && items) {
        clearItems(*items, k_alarmPrefix);
    }
    // OK is returned whatever the replies were.
    return ReturnCode::OK;
}

ReturnCode RQ_eventCallback(TelemetryItemList &items, const std::string &line, Connector &connector)
{
    // Replies to the fault query are passed over here and do not become events.
    if (line == k_faultReply || line == k_noFaultReply) {
        return ReturnCode::OK;
    }
    TelemetryItem *item = findSubscribedItem(items, line);
    if (!item) {
        // An unmatched "GR " line ending in ",C" is a cleared alarm and is only logged; the size
        // check keeps the subtraction from wrapping. Any other unmatched line becomes an "unknown"
        // event.
        if (startsWith(line, k_notificationPrefix) && line.size() >= sizeof k_clearedSuffix - 1 &&
            line.compare(line.size() - (sizeof k_clearedSuffix - 1), std::string::npos, k_clearedSuffix) == 0) {
            TLOG_DEBUG << "RQ_eventCallback: Ignoring 'clear' event: " << line;
        } else {
            connector.addEvent(line, "unknown", 1, 1, "No telemetry item!");
            TLOG_ERROR << "RQ_eventCallback: Not handled properly, no telemetry item found for: '" << line << "'";
        }
        return ReturnCode::OK;
    }
    if (parseReply(line, *item) == ReturnCode::OK) {
        std::string channel = item->toString();
        // A channel of "0" gets no channel text; channel 2, for example, gives "ch. 2".
        std::string text = channel == "0" ? "" : "ch. " + channel;
        connector.addEvent(item->name(), item->category(), 1, 1, text.c_str());
        TLOG_DEBUG << "RQ_eventCallback: '" << line << "' -> " << item->name();
    }
    return ReturnCode::OK;
}

ReturnCode RQ_formatTelemetry(const TelemetryItemList &items, const Connector *, std::string &output)
{
    // The lambda sets fault when the state item reads "fault". It returns false for invalid items
    // and for subscription items.
    return writeAmplifierTelemetry(items, output, [](TelemetryItem &item, bool &fault) {
        if (item.name() == k_state && item.toString() == k_fault) {
            fault = true;
        }
        return item.isValid() && !item.isSubscription();
    });
}

} // namespace vexa::telemetry
