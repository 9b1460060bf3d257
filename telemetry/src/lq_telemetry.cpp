/*
 * Builds the LQ unit's four numeric items and forwards their callbacks to the shared local
 * readings. Brasko_setupTelemetry creates each item with a name, command, precision and callback.
 * The RAM and load callbacks read the system information passed as context, the two rate callbacks
 * read the network counters, and formatting writes only the valid items that changed.
 */
#include "lq_telemetry.h"

#include "local_readings.h"

#include <memory>

namespace vexa::telemetry {

namespace {

constexpr int k_ramPrecision = 0;
constexpr int k_loadPrecision = 2;
constexpr int k_ratePrecision = 0;

void addNumber(TelemetryItemList &items, const char *name, const char *command, int precision,
               ItemCallbackFn callback)
{
    // The list owns each item through its unique_ptr.
    auto item = std::make_unique<TelemetryNumber>(name, command, precision);
    item->setCallback(callback);
    items.push_back(std::move(item));
}

} // namespace

TelemetryItemList Brasko_setupTelemetry()
{
    TelemetryItemList items;
    addNumber(items, "ram_used", "sysinfo", k_ramPrecision, Brasko_readRamUsed);
    addNumber(items, "system_load", "sysinfo", k_loadPrecision, Brasko_readSystemLoad);
    // The rates are already whole bytes per second, so no decimals are needed.
    addNumber(items, "net_rx", "", k_ratePrecision, Brasko_readNetRx);
    addNumber(items, "net_tx", "", k_ratePrecision, Brasko_readNetTx);
    return items;
}

ReturnCode Brasko_readRamUsed(TelemetryItem &item, Connector &connector, void *context)
{
    return readRamUsed(item, connector, context);
}

ReturnCode Brasko_readSystemLoad(TelemetryItem &item, Connector &connector, void *context)
{
    return readSystemLoad(item, connector, context);
}

ReturnCode Brasko_readNetRx(TelemetryItem &item, Connector &connector, void *context)
{
    return readNetRxRate(item, connector, context);
}

ReturnCode Brasko_readNetTx(TelemetryItem &item, Connector &connector, void *context)
{
    return readNetTxRate(item, connector, context);
}

ReturnCode Brasko_formatTelemetry(const TelemetryItemList &items, const Connector *connector, std::string &output)
{
    return formatChangedItems(items, connector, output);
}

} // namespace vexa::telemetry
