/*
 * Gives a VQ endpoint one polled "state" item and formats it: Endpoint_readState sends "VERSION"
 * and records whether it was answered, and Endpoint_formatTelemetry writes the valid items into
 * the telemetry object.
 */
#include "vq_telemetry.h"

#include "family_items.h"
#include "reply_text.h"

#include <memory>

namespace vexa::telemetry {

namespace {

constexpr char k_versionCommand[] = "VERSION";
constexpr char k_answerPrefix[] = "ACK";

} // namespace

TelemetryItemList Endpoint_setupTelemetry()
{
    TelemetryItemList items;
    auto state = std::make_unique<TelemetryString>("state", "");
    state->setCallback(Endpoint_readState);
    items.push_back(std::move(state));
    return items;
}

ReturnCode Endpoint_readState(TelemetryItem &item, Connector &connector, void *)
{
    std::string reply;
    // Both a failed send and a reply not beginning "ACK" give "offline"; the callback returns OK
    // either way, so the poll does not count an unreachable endpoint as a failed item.
    bool answered = connector.sendCommand(k_versionCommand, reply) == ReturnCode::OK && startsWith(reply, k_answerPrefix);
    item.setValue(answered ? "online" : "offline");
    return ReturnCode::OK;
}

ReturnCode Endpoint_formatTelemetry(const TelemetryItemList &items, const Connector *, std::string &output)
{
    // Clearing first means an empty list yields "" rather than text left in output by an earlier
    // caller.
    output.clear();
    if (items.empty()) {
        return ReturnCode::OK;
    }
    output = writeTelemetryObject(items, [](TelemetryItem &item) { return item.isValid(); }, k_noItemsLine);
    return ReturnCode::OK;
}

} // namespace vexa::telemetry
