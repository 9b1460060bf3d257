// Telemetry of the VQ network endpoints, reached over UDP: their one item is
// the state, "online" while "VERSION" is answered with "ACK ...".
#pragma once

#include "connector.h"
#include "telemetry_item.h"
#include "telemetry_util.h"

#include <string>

namespace vexa::telemetry {

TelemetryItemList Endpoint_setupTelemetry();
// "online" or "offline"; an endpoint that does not answer is reported, not
// failed.
ReturnCode Endpoint_readState(TelemetryItem &item, Connector &connector, void *context);
// Every valid item.
ReturnCode Endpoint_formatTelemetry(const TelemetryItemList &items, const Connector *connector, std::string &output);

} // namespace vexa::telemetry
