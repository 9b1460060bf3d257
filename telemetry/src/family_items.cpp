#include "family_items.h"

#include "logging.h"

#include <memory>

namespace vexa::telemetry {

namespace {

constexpr char k_alarmCategory[] = "alarm";
constexpr char k_clearText[] = "clear";

} // namespace

TelemetryItem *findItem(const TelemetryItemList &items, const std::string &name)
{
    for (const auto &item : items) {
        if (item->name() == name) {
            return item.get();
        }
    }
    return nullptr;
}

void addChannelAlarmItem(TelemetryItemList &items, const std::string &baseName, const std::string &pattern,
                         const std::string &channel)
{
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
    if (first) {
        TLOG_DEBUG << emptyLine;
        return "";
    }
    return output + "}";
}

} // namespace vexa::telemetry
