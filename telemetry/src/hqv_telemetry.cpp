/*
 * Turns the loudspeaker's text replies into telemetry items. Wexo_setupTelemetry builds a list of
 * four event items and two polled items. The poll calls Wexo_readSignal and Wexo_readState, which
 * each send one command and set their item from the reply. Wexo_eventCallback sorts reply lines by
 * prefix into three update functions, which find items by name in that shared list and raise
 * events on the connector. Wexo_formatTelemetry folds the driver and temperature fault levels into
 * the state item while it writes the list.
 */
#include "hqv_telemetry.h"

#include "family_items.h"
#include "logging.h"
#include "reply_text.h"
#include "soip_connector.h"

#include <cstdint>
#include <limits>
#include <memory>

namespace vexa::telemetry {

namespace {

constexpr char k_clip[] = "clip";
constexpr char k_limit[] = "limit";
constexpr char k_driverFault[] = "driverfault";
constexpr char k_tempFault[] = "tempfault";
constexpr char k_signal[] = "signal";
constexpr char k_state[] = "state";

constexpr char k_audioLevelCommand[] = "AUDIOLEVEL";
constexpr char k_driverFaultsCommand[] = "DRIVERFAULTS 1";
constexpr char k_temperatureCommand[] = "TEMPERATURE 1 3";
constexpr char k_standbyCommand[] = "GETSBST";

constexpr char k_noSignalReply[] = "ACK AUDIOLEVEL 0";
constexpr char k_signalReply[] = "ACK AUDIOLEVEL 1"; // also the start of 18 and 19
constexpr char k_onlineReply[] = "ACK GETSBST 0";
constexpr char k_standbyReply[] = "ACK GETSBST 1";
constexpr char k_audioLevelPrefix[] = "ACK AUDIOLEVEL";
constexpr char k_temperaturePrefix[] = "ACK TEMPERATURE";
constexpr char k_temperatureValuePrefix[] = "ACK TEMPERATURE 1 3 ";
constexpr char k_driverFaultsPrefix[] = "ACK DRIVERFAULTS";
constexpr char k_noDriverFaultReply[] = "ACK DRIVERFAULTS 1 0x00000000";

// Audio level codes, the third word of the reply.
constexpr char k_levelNoSignal[] = "0";
constexpr char k_levelSignal[] = "1";
constexpr char k_levelClip[] = "18";
constexpr char k_levelLimit[] = "19";
// Index into the splitWords result: "ACK" is word 0, "AUDIOLEVEL" is word 1 and the level code is
// word 2.
constexpr size_t k_levelWord = 2;

// Temperature fault levels: "0" below 81, "1" from 81 to 95, "2" above.
constexpr uint64_t k_tempWarnFrom = 81;
constexpr uint64_t k_tempFaultAbove = 95;
constexpr char k_tempLevelNone[] = "0";
constexpr char k_tempLevelWarn[] = "1";
constexpr char k_tempLevelFault[] = "2";

constexpr char k_off[] = "0";
constexpr char k_on[] = "1";

// Items are looked up by name, and a name not in the list is ignored without error, so the update
// functions never fail on a missing item.
void setItem(TelemetryItemList &items, const char *name, const char *value)
{
    if (TelemetryItem *item = findItem(items, name)) {
        item->setValue(value);
    }
}

// The item's category for its events (empty in this family).
std::string categoryOf(TelemetryItemList &items, const char *name)
{
    TelemetryItem *item = findItem(items, name);
    return item ? item->category() : std::string();
}

} // namespace

TelemetryItemList Wexo_setupTelemetry()
{
    TelemetryItemList items;
    addEventNumber(items, k_clip, k_audioLevelCommand);
    // limit has no command of its own; its value comes from the same AUDIOLEVEL replies that the
    // clip item's command brings back.
    addEventNumber(items, k_limit, "");
    addEventNumber(items, k_driverFault, k_driverFaultsCommand);
    addEventNumber(items, k_tempFault, k_temperatureCommand);
    items.push_back(polledString(k_signal, "", Wexo_readSignal));
    items.push_back(polledString(k_state, "", Wexo_readState));
    return items;
}

ReturnCode Wexo_readSignal(TelemetryItem &item, Connector &connector, void *)
{
    std::string reply;
    connector.sendCommand(k_audioLevelCommand, reply);
    // A clip (18) or limit (19) reply also begins with the signal reply's text, so it reads
    // "present". Any other reply, an empty one included, leaves the value as it was, and the call
    // still returns OK.
    if (startsWith(reply, k_noSignalReply)) {
        item.setValue("nosignal");
    } else if (startsWith(reply, k_signalReply)) {
        item.setValue("present");
    }
    return ReturnCode::OK;
}

ReturnCode Wexo_readState(TelemetryItem &item, Connector &connector, void *)
{
    std::string reply;
    connector.sendCommand(k_standbyCommand, reply);
    // Only the two exact replies count; a reply with extra text, no reply at all or any other
    // answer falls through to offline.
    if (reply == k_standbyReply) {
        item.setValue("standby");
        return ReturnCode::OK;
    }
    if (reply == k_onlineReply) {
        item.setValue("online");
        return ReturnCode::OK;
    }
    item.setValue("offline");
    // The event is raised only when hasChanged() reports a change, and the return marks the poll
    // as failed either way.
    if (item.hasChanged()) {
        connector.addEvent(item.name(), item.category(), 1, 1);
    }
    return ReturnCode::ITEMS_FAILED;
}

ReturnCode Wexo_eventCallback(TelemetryItemList &items, const std::string &line, Connector &connector)
{
    // The three prefixes differ after "ACK ", so the order of these tests does not change which
    // handler a line reaches.
    if (startsWith(line, k_audioLevelPrefix)) {
        return Wexo_updateClipLimitEvent(items, line, connector);
    }
    if (startsWith(line, k_temperaturePrefix)) {
        return Wexo_updateTempFaultEvent(items, line, connector);
    }
    if (startsWith(line, k_driverFaultsPrefix)) {
        return Wexo_updateDriverFaultEvent(items, line, connector);
    }
    reportError("parse", "events", line);
    return ReturnCode::PARSE_ERROR;
}

ReturnCode Wexo_updateClipLimitEvent(TelemetryItemList &items, const std::string &line, Connector &connector)
{
    std::vector<std::string> words = splitWords(line);
    // A line with fewer than three words, such as a bare "ACK AUDIOLEVEL", has no level code to
    // read.
    if (words.size() <= k_levelWord) {
        reportError("parse", k_clip, line);
        return ReturnCode::PARSE_ERROR;
    }
    const std::string &level = words[k_levelWord];
    // Trace: "ACK AUDIOLEVEL 18" splits into three words, and code "18" sets clip to "1" and
    // raises one clip event; a later "0" or "1" clears both clip and limit. Setting one flag
    // leaves the other as it was, and an unknown code changes nothing but still returns OK.
    if (level == k_levelNoSignal || level == k_levelSignal) {
        setItem(items, k_clip, k_off);
        setItem(items, k_limit, k_off);
    } else if (level == k_levelClip) {
        setItem(items, k_clip, k_on);
        connector.addEvent(k_clip, categoryOf(items, k_clip), 1, 1);
    } else if (level == k_levelLimit) {
        setItem(items, k_limit, k_on);
        connector.addEvent(k_limit, categoryOf(items, k_limit), 1, 1);
    }
    return ReturnCode::OK;
}

ReturnCode Wexo_updateTempFaultEvent(TelemetryItemList &items, const std::string &line, Connector &connector)
{
    std::string rest = line;
    // The known prefix is cut out wherever it is found, so "ACK TEMPERATURE 1 3 90" leaves "90"; a
    // line without it is read whole.
    size_t at = rest.find(k_temperatureValuePrefix);
    if (at != std::string::npos) {
        rest.erase(at, sizeof k_temperatureValuePrefix - 1);
    }
    // The temperature also goes out as the event's integer.
    uint64_t temperature = 0;
    // The limit passed is the largest int, which is the range the event's integer needs at the
    // cast below.
    if (!readDecimalPrefix(rest, static_cast<uint64_t>(std::numeric_limits<int>::max()), temperature)) {
        reportError("parse", k_tempFault, line);
        return ReturnCode::PARSE_ERROR;
    }
    // Trace: 80 sets "0" and raises nothing; 90 sets "1" and raises an event carrying 90; 96 sets
    // "2" and raises one carrying 96.
    bool warm = temperature >= k_tempWarnFrom;
    setItem(items, k_tempFault,
            temperature > k_tempFaultAbove ? k_tempLevelFault : warm ? k_tempLevelWarn : k_tempLevelNone);
    if (warm) {
        connector.addEvent(k_tempFault, categoryOf(items, k_tempFault), static_cast<int>(temperature), 1);
    }
    return ReturnCode::OK;
}

ReturnCode Wexo_updateDriverFaultEvent(TelemetryItemList &items, const std::string &line, Connector &connector)
{
    // The compare is exact. Only the single no-fault reply clears the item; any difference,
    // trailing whitespace included, counts as a fault and raises an event on every such reply.
    bool fault = line != k_noDriverFaultReply;
    setItem(items, k_driverFault, fault ? k_on : k_off);
    if (fault) {
        connector.addEvent(k_driverFault, categoryOf(items, k_driverFault), 1, 1);
    }
    return ReturnCode::OK;
}

ReturnCode Wexo_formatTelemetry(const TelemetryItemList &items, const Connector *, std::string &output)
{
    // fault is shared by the calls of one pass. It is updated from each non-null item's text
    // before validity is checked, so an item that is not valid can still mark a fault.
    return writeAmplifierTelemetry(items, output, [](TelemetryItem &item, bool &fault) {
        if (!item.isNull()) {
            std::string text = item.toString();
            fault = fault || (item.name() == k_driverFault && text == k_on) ||
                    (item.name() == k_tempFault && text == k_tempLevelFault);
        }
        if (!item.isValid()) {
            return false;
        }
        // state is added last in Wexo_setupTelemetry, so when items are visited in list order the
        // four event items have already been counted by the time it is reached. "offline" is kept
        // as it is.
        if (item.name() == k_state && fault && item.toString() != "offline") {
            item.setValue("fault");
        }
        return true;
    });
}

} // namespace vexa::telemetry
