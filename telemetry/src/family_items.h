// What the device family modules share: the alarm item constructors, item
// lookup by name, and the writer of a device's telemetry object.
#pragma once

#include "connector.h"
#include "telemetry_item.h"
#include "telemetry_util.h"

#include <functional>
#include <memory>
#include <string>

namespace vexa::telemetry {

// The first item with that name, or null.
TelemetryItem *findItem(const TelemetryItemList &items, const std::string &name);

// A number of precision 0 named base name + channel text, filled by the
// notifications that match `pattern`; its category is the base name.
void addChannelAlarmItem(TelemetryItemList &items, const std::string &baseName, const std::string &pattern,
                         const std::string &channel);
// A number of precision 0 filled by the notifications that match `pattern`,
// category "alarm".
void addAlarmItem(TelemetryItemList &items, const std::string &name, const std::string &pattern);
// Value callback of the amplifier summaries: "clear" until the formatter
// marks them "active".
ReturnCode clearItemValue(TelemetryItem &item, Connector &connector, void *context);

// A text item whose value the poll fills through `callback`; `command` is
// its starting value.
std::unique_ptr<TelemetryItem> polledString(const char *name, const char *command, ItemCallbackFn callback);

// What the amplifier state reply of the RQ and TQ families may leave in the
// item after a failed poll.
enum class StandbyFailure { KeepFaultReply, MarkOffline };

// The amplifier state poll of the RQ and TQ families: the fault query ("GF")
// first; unless that says "fault" or "offline", the standby query ("GY")
// decides. A fault query that cannot be read marks the item "offline"; a
// standby query that cannot be read does so only under MarkOffline.
ReturnCode readFaultThenStandby(TelemetryItem &item, Connector &connector, StandbyFailure onStandbyFailure);

// The debug lines of a formatter that wrote no member.
inline constexpr const char k_noItemsLine[] = " -- no items, return empty string";
inline constexpr const char k_noValidItemsLine[] = " No valid items, return empty string";

// The telemetry object of the items, in list order: every item for which
// `visit` returns true is written with toJson(), comma-separated, between
// braces. `visit` sees every item, so it may also read or adjust values as
// the walk goes. No member written: the DEBUG line `emptyLine` and the empty
// text.
std::string writeTelemetryObject(const TelemetryItemList &items, const std::function<bool(TelemetryItem &)> &visit,
                                 const char *emptyLine);

// The formatter of an amplifier family: `output` is cleared and stays empty
// for no items; otherwise the telemetry object as writeTelemetryObject()
// writes it, `visit` also setting `fault` where the unit is in fault.
// DEVICE_FAULT once it did, else OK.
ReturnCode writeAmplifierTelemetry(const TelemetryItemList &items, std::string &output,
                                   const std::function<bool(TelemetryItem &, bool &fault)> &visit);

} // namespace vexa::telemetry
