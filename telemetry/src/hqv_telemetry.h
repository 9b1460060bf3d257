// Telemetry of the HQV loudspeakers, reached over UDP. The events thread
// asks for the audio level, the driver faults and the temperature every
// 200 ms; the poll reads the signal and the standby state; the formatter
// folds the driver and temperature faults into the reported state.
//
// Commands and the replies read ("ACK " + the command + the value):
//   "GETSBST"          "ACK GETSBST 0" online, "ACK GETSBST 1" standby
//   "AUDIOLEVEL"       "ACK AUDIOLEVEL " + 0 (no signal), 1 (signal),
//                      18 (clip) or 19 (limit)
//   "TEMPERATURE 1 3"  "ACK TEMPERATURE 1 3 " + decimal temperature
//   "DRIVERFAULTS 1"   "ACK DRIVERFAULTS 1 0x00000000" when no driver has
//                      a fault; any other text is a fault
#pragma once

#include "connector.h"
#include "telemetry_item.h"
#include "telemetry_util.h"

#include <string>

namespace vexa::telemetry {

// "clip", "limit", "driverfault", "tempfault" (event items), "signal" and
// "state" (polled).
TelemetryItemList Wexo_setupTelemetry();

// Value callbacks of "signal" and "state".
ReturnCode Wexo_readSignal(TelemetryItem &item, Connector &connector, void *context);
ReturnCode Wexo_readState(TelemetryItem &item, Connector &connector, void *context);

// Takes the replies of the events thread's queries; PARSE_ERROR for a line
// that answers none of them.
ReturnCode Wexo_eventCallback(TelemetryItemList &items, const std::string &line, Connector &connector);
ReturnCode Wexo_updateClipLimitEvent(TelemetryItemList &items, const std::string &line, Connector &connector);
ReturnCode Wexo_updateTempFaultEvent(TelemetryItemList &items, const std::string &line, Connector &connector);
ReturnCode Wexo_updateDriverFaultEvent(TelemetryItemList &items, const std::string &line, Connector &connector);

// DEVICE_FAULT when a driver fault or the high temperature level is set;
// the state of the same pass then reads "fault" unless it is "offline".
ReturnCode Wexo_formatTelemetry(const TelemetryItemList &items, const Connector *connector, std::string &output);

} // namespace vexa::telemetry
