// Telemetry of the TQ amplifiers (the TQZ models share their connection but
// report no items). Alarms arrive as notifications on the command
// connection: "GR " followed by entries in brackets, "[F," + code + ",O]"
// for a unit fault or "[W," + code + "," + channel + ",O]" for a channel
// alarm ("O" on, "F" off; a short entry without the last field means on),
// and "GR []" when every alarm is off. The poll reads the fault and standby
// state; "limit" and "clip" summarise the channel alarms.
#pragma once

#include "connector.h"
#include "telemetry_item.h"
#include "telemetry_util.h"

#include <string>
#include <vector>

namespace vexa::telemetry {

// Per channel "alarm-limit" + i and "alarm-clip" + i, the unit faults,
// "limit", "clip", "state" and the startup step.
TelemetryItemList TQF_setupTelemetry(int channels);

// Value callback of "state": "GF", then "GY" unless the unit is in fault.
ReturnCode TQF_readState(TelemetryItem &item, Connector &connector, void *context);
// Startup step: every alarm to 0, then "GR", "SR O" and "SF O"; the faults
// that "GR" reports are applied. `context` is the item list.
ReturnCode TQF_clearAlarms(TelemetryItem &item, Connector &connector, void *context);

// Every subscription item whose name begins "alarm" gets the value 0.
void resetAlarmItems(TelemetryItemList &items);

// The entries of a notification line, each the text between a "[" and the
// next "]", completed with ",O" where the last field is left out. An
// unterminated entry is dropped.
std::vector<std::string> TQF_splitBrackets(const std::string &line);

// Sets the item from a completed entry: "1" for on, "0" for off.
// PARSE_ERROR (with its ERROR line) when the entry is too short to say.
ReturnCode parseRezudidUEvent(const std::string &entry, TelemetryItem &item);

ReturnCode TQF_eventCallback(TelemetryItemList &items, const std::string &line, Connector &connector);

// Every valid item; "limit" and "clip" read "active" while a channel alarm
// of their kind is on. DEVICE_FAULT when "state" holds "fault".
ReturnCode TQF_formatTelemetry(const TelemetryItemList &items, const Connector *connector, std::string &output);

} // namespace vexa::telemetry
