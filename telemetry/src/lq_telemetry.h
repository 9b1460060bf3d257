// Telemetry of the LQ controller unit the program runs on: RAM use and
// system load from the local system information, and the receive and
// transmit rates of its network interface.
#pragma once

#include "connector.h"
#include "telemetry_item.h"
#include "telemetry_util.h"

#include <string>

namespace vexa::telemetry {

// "ram_used" (no decimals), "system_load" (two), "net_rx" and "net_tx".
TelemetryItemList Brasko_setupTelemetry();
ReturnCode Brasko_readRamUsed(TelemetryItem &item, Connector &connector, void *context);
ReturnCode Brasko_readSystemLoad(TelemetryItem &item, Connector &connector, void *context);
ReturnCode Brasko_readNetRx(TelemetryItem &item, Connector &connector, void *context);
ReturnCode Brasko_readNetTx(TelemetryItem &item, Connector &connector, void *context);
// The items that changed since the last send.
ReturnCode Brasko_formatTelemetry(const TelemetryItemList &items, const Connector *connector, std::string &output);

} // namespace vexa::telemetry
