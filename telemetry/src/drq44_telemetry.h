// Telemetry of the DRQ44 controller unit the program runs on: RAM use and
// system load from the local system information.
#pragma once

#include "connector.h"
#include "telemetry_item.h"
#include "telemetry_util.h"

#include <string>

namespace vexa::telemetry {

// "ram_used" and "system_load", one decimal each.
TelemetryItemList DRQ440_setupTelemetry();
ReturnCode DRQ440_readRamUsed(TelemetryItem &item, Connector &connector, void *context);
ReturnCode DRQ440_readSystemLoad(TelemetryItem &item, Connector &connector, void *context);
// The items that changed since the last send.
ReturnCode DRQ440_formatTelemetry(const TelemetryItemList &items, const Connector *connector, std::string &output);

} // namespace vexa::telemetry
