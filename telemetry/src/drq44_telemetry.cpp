/*
 * Builds the controller's two telemetry items, each a one-decimal number with command text
 * "sysinfo", and routes their polls and the formatting to the shared local readers and
 * formatChangedItems(); the DRQ440_ functions only forward to those.
 */
#include "drq44_telemetry.h"

#include "local_readings.h"

#include <memory>

namespace vexa::telemetry {

namespace {

constexpr int k_ramPrecision = 1;
constexpr int k_loadPrecision = 1;

} // namespace

TelemetryItemList DRQ440_setupTelemetry()
{
    TelemetryItemList items;
    auto ram = std::make_unique<TelemetryNumber>("ram_used", "sysinfo", k_ramPrecision);
    ram->setCallback(DRQ440_readRamUsed);
    // Moving the unique pointer in hands ownership of the item to the list.
    items.push_back(std::move(ram));
    auto load = std::make_unique<TelemetryNumber>("system_load", "sysinfo", k_loadPrecision);
    load->setCallback(DRQ440_readSystemLoad);
    items.push_back(std::move(load));
    return items;
}

ReturnCode DRQ440_readRamUsed(TelemetryItem &item, Connector &connector, void *context)
{
    return readRamUsed(item, connector, context);
}

ReturnCode DRQ440_readSystemLoad(TelemetryItem &item, Connector &connector, void *context)
{
    return readSystemLoad(item, connector, context);
}

ReturnCode DRQ440_formatTelemetry(const TelemetryItemList &items, const Connector *connector, std::string &output)
{
    return formatChangedItems(items, connector, output);
}

} // namespace vexa::telemetry
