// Telemetry of the RQ amplifiers. Their channel and unit alarms arrive as
// notifications on a second TCP connection ("GR " + channel + ",W," + alarm
// code + ",S"; 0 is the unit); the poll reads the fault and standby state
// ("GF", "GY"). At start the alarms are cleared and "SR O" on the
// notification connection asks for the notifications.
#pragma once

#include "connector.h"
#include "telemetry_item.h"
#include "telemetry_util.h"

#include <string>

namespace vexa::telemetry {

// Per channel "alarm-limit" + i and "alarm-clip" + i, then the unit alarms,
// "state" and the startup step.
TelemetryItemList RQ_setupTelemetry(int channels);

// Value callback of "state": "GF", then "GY" unless the unit is in fault.
ReturnCode RQ_readState(TelemetryItem &item, Connector &connector, void *context);
// Startup step; `context` is the item list.
ReturnCode RQ_startup(TelemetryItem &item, Connector &connector, void *context);

// A notification line becomes its alarm's value (the channel digit) and an
// event.
ReturnCode RQ_eventCallback(TelemetryItemList &items, const std::string &line, Connector &connector);

// "state" alone; DEVICE_FAULT when it holds "fault". The alarms reach the
// cloud as events only.
ReturnCode RQ_formatTelemetry(const TelemetryItemList &items, const Connector *connector, std::string &output);

} // namespace vexa::telemetry
