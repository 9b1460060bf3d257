/*
 * Helpers the family modules combine: constructors that add alarm or polled items, a lookup by
 * name, the two-step amplifier state poll, and a JSON object writer that walks a list through a
 * caller's visitor. The list owns its items through unique pointers; findItem() returns a plain
 * pointer valid only while the list keeps that item.
 */
#include "family_items.h"

#include "logging.h"
#include "soip_connector.h"

#include <memory>

namespace vexa::telemetry {

namespace {

constexpr char k_alarmCategory[] = "alarm";
constexpr char k_clearText[] = "clear";

constexpr char k_fault[] = "fault";
constexpr char k_offline[] = "offline";
constexpr char k_faultCommand[] = "GF";
constexpr char k_standbyCommand[] = "GY";

} // namespace

TelemetryItem *findItem(const TelemetryItemList &items, const std::string &name)
{
    for (const auto &item : items) {
        // Linear scan; with duplicate names the earlier item wins.
        if (item->name() == name) {
            return item.get();
        }
    }
    return nullptr;
}

void addChannelAlarmItem(TelemetryItemList &items, const std::string &baseName, const std::string &pattern,
                         const std::string &channel)
{
    // For example base name "clip" and channel "2" give the item "clip2", whose notification
    // category is "clip".
    auto item = std::make_unique<TelemetryNumber>(baseName + channel, "", 0);
    item->setSubscription(pattern.c_str(), baseName.c_str());
    items.push_back(std::move(item));
}

void addAlarmItem(TelemetryItemList &items, const std::string &name, const std::string &pattern)
{
    auto item = std::make_unique<TelemetryNumber>(name, "", 0);
    item->setSubscription(pattern.c_str(), k_alarmCategory);
    items.push_back(std::move(item));
}

std::unique_ptr<TelemetryItem> polledString(const char *name, const char *command, ItemCallbackFn callback)
{
    auto item = std::make_unique<TelemetryString>(name, command);
    item->setCallback(callback);
    return item;
}

ReturnCode readFaultThenStandby(TelemetryItem &item, Connector &connector, StandbyFailure onStandbyFailure)
{
    std::string reply;
    // One reply text carries both answers, each parsed into the item, so after GY the item holds
    // the standby answer.
    connector.sendCommand(k_faultCommand, reply);
    if (parseReply(reply, item) != ReturnCode::OK) {
        item.setValue(k_offline);
        return ReturnCode::ITEMS_FAILED;
    }
    std::string state = item.toString();
    // A GF answer of "fault" or "offline" is final; only other states go on to ask GY.
    if (state == k_fault || state == k_offline) {
        return ReturnCode::OK;
    }
    connector.sendCommand(k_standbyCommand, reply);
    if (parseReply(reply, item) != ReturnCode::OK) {
        if (onStandbyFailure == StandbyFailure::MarkOffline) {
            item.setValue(k_offline);
        }
        return ReturnCode::ITEMS_FAILED;
    }
    return ReturnCode::OK;
}

ReturnCode clearItemValue(TelemetryItem &item, Connector &, void *)
{
    item.setValue(k_clearText);
    return ReturnCode::OK;
}

std::string writeTelemetryObject(const TelemetryItemList &items, const std::function<bool(TelemetryItem &)> &visit,
                                 const char *emptyLine)
{
    std::string output = "{";
    bool first = true;
    for (const auto &item : items) {
        // An item the visitor rejects, or whose toJson() is empty, is skipped and does not count
        // as written.
        if (!visit(*item)) {
            continue;
        }
        std::string member = item->toJson();
        if (member.empty()) {
            continue;
        }
        if (!first) {
            output += ",";
        }
        output += member;
        first = false;
    }
    // Still true means nothing was written, giving the empty text rather than "{}".
    if (first) {
        TLOG_DEBUG << emptyLine;
        return "";
    }
    return output + "}";
}

ReturnCode writeAmplifierTelemetry(const TelemetryItemList &items, std::string &output,
                                   const std::function<bool(TelemetryItem &, bool &fault)> &visit)
{
    output.clear();
    if (items.empty()) {
        return ReturnCode::OK;
    }
    bool fault = false;
    // fault is captured by reference, so any visit that sets it makes the result DEVICE_FAULT
    // while the object is still written.
    output = writeTelemetryObject(items, [&](TelemetryItem &item) { return visit(item, fault); }, k_noItemsLine);
    return fault ? ReturnCode::DEVICE_FAULT : ReturnCode::OK;
}

} // namespace vexa::telemetry
