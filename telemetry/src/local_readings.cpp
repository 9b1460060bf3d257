/*
 * Reads the controller's own memory use, load and network byte counters and turns them into
 * telemetry item values. Every read goes through one process-wide LocalSources held by sources(),
 * which starts with the system's sysinfo, a read of "/proc/net/dev" and a steady clock.
 * setLocalSources swaps single sources, and resetLocalSources restores all of them and clears the
 * rate state. The network rate callbacks read a counter through readNetDevBytes and
 * parseNetDevBytes and keep the previous reading per direction in static state, so a rate needs
 * two readings. Each value reaches its item as text through setValue.
 */
#include "local_readings.h"

#include "family_items.h"
#include "logging.h"
#include "reply_text.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace vexa::telemetry {

namespace {

constexpr char k_netDevPath[] = "/proc/net/dev";
constexpr char k_interfaceToken[] = "eth0:";
// Counters after the interface name: eight receive fields, then transmit.
constexpr size_t k_receiveField = 0;
// Index 8 of the counter fields is the ninth number after the name, the first transmit counter.
constexpr size_t k_transmitField = 8;
// The load averages are fixed-point with 16 fraction bits.
constexpr float k_loadScale = 65536.0f;
constexpr float k_percent = 100.0f;
constexpr int64_t k_msPerSecond = 1000;
constexpr size_t k_valueTextMax = 64;

// Each call builds a fresh set of system functions, so setLocalSources can fall back on any single
// one of them.
LocalSources systemSources()
{
    LocalSources s;
    s.systemInfo = [](struct sysinfo &info) { return sysinfo(&info); };
    // Reads the whole file into the text in one go; false only when the file cannot be opened.
    s.netDevText = [](std::string &text) {
        std::ifstream in(k_netDevPath);
        if (!in) {
            return false;
        }
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
        return true;
    };
    s.nowMs = [] {
        using namespace std::chrono;
        // A steady clock, so changes to the wall clock never shorten or stretch the elapsed time
        // of a rate.
        return static_cast<int64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    };
    return s;
}

LocalSources &sources()
{
    // Built on first use and shared by every caller for the life of the process.
    static LocalSources s = systemSources();
    return s;
}

// The last reading of one counter, kept for the whole process so that a
// restart of the unit's telemetry does not start the rate again.
struct RateState {
    int64_t previous = 0;
    int64_t previousAtMs = 0;
};

// Receive and transmit keep separate states, so one direction's reading never becomes the other's
// starting point.
RateState &rateState(NetDirection direction)
{
    static RateState receive;
    static RateState transmit;
    return direction == NetDirection::Receive ? receive : transmit;
}

// "%f" always writes six decimals: a load of 0.25 is stored as "0.250000".
void storeFloat(TelemetryItem &item, float value)
{
    char text[k_valueTextMax];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    item.setValue(text);
}

ReturnCode readNetRate(TelemetryItem &item, NetDirection direction)
{
    int64_t counter = readNetDevBytes(k_interfaceToken, direction);
    // A failed read leaves the item untouched and keeps the previous counter, so the next good
    // reading spans the whole gap.
    if (counter < 0) {
        // The unit stays reachable; the rate waits for readable counters.
        return ReturnCode::OK;
    }
    RateState &state = rateState(direction);
    int64_t now = localSources().nowMs();
    int64_t rate = 0;
    // A stored counter of 0 means no reading yet, so a counter that reads 0 is also treated as a
    // first reading.
    if (state.previous == 0) {
        // The first reading only sets where the next one counts from.
        state.previous = counter;
        state.previousAtMs = now;
    } else {
        int64_t elapsedMs = now - state.previousAtMs;
        if (elapsedMs <= 0) {
            return ReturnCode::OK; // no time has passed: the last rate stands
        }
        int64_t delta = counter - state.previous;
        // Per second, without overflowing on large counters.
        rate = delta / elapsedMs * k_msPerSecond + delta % elapsedMs * k_msPerSecond / elapsedMs;
        state.previous = counter;
        state.previousAtMs = now;
    }
    // Written as a whole number; a first reading stores "0".
    char text[k_valueTextMax];
    std::snprintf(text, sizeof text, "%" PRId64, rate);
    item.setValue(text);
    return ReturnCode::OK;
}

} // namespace

const LocalSources &localSources()
{
    return sources();
}

// Only the functions the replacement fills are taken; an empty one falls back to the system's, so
// a test may replace just the clock. The rate state is kept as it is.
void setLocalSources(LocalSources replacement)
{
    LocalSources &s = sources();
    LocalSources system = systemSources();
    s.systemInfo = replacement.systemInfo ? replacement.systemInfo : system.systemInfo;
    s.netDevText = replacement.netDevText ? replacement.netDevText : system.netDevText;
    s.nowMs = replacement.nowMs ? replacement.nowMs : system.nowMs;
}

void resetLocalSources()
{
    // Clearing both rate states makes the next rate reading start over as a first reading.
    sources() = systemSources();
    rateState(NetDirection::Receive) = RateState{};
    rateState(NetDirection::Transmit) = RateState{};
}

int readSystemInfo(struct sysinfo &info)
{
    return localSources().systemInfo(info);
}

// Walks the text line by line; the first line that starts with the token decides the result, and
// later lines are never looked at. For "  eth0: 1234 10 0 ...", receive yields 1234.
int64_t parseNetDevBytes(const std::string &text, const std::string &token, NetDirection direction)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        // The interface name is the line's first field: "veth0:" is not
        // "eth0:".
        size_t name = line.find_first_not_of(' ');
        // Leading blanks are skipped before the name is compared; an empty token matches no line.
        if (token.empty() || name == std::string::npos || line.compare(name, token.size(), token) != 0) {
            continue;
        }
        std::string counters = line.substr(name + token.size());
        std::vector<std::string> fields;
        // Empty words are dropped, so field indexes count only the numbers.
        for (const std::string &word : splitWords(counters)) {
            if (!word.empty()) {
                fields.push_back(word);
            }
        }
        size_t wanted = direction == NetDirection::Receive ? k_receiveField : k_transmitField;
        uint64_t value = 0;
        // The field must be all digits and no larger than the int64_t maximum, so "12a" fails and
        // the cast below cannot go negative.
        if (wanted >= fields.size() ||
            !readDecimalPrefix(fields[wanted], static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), value) ||
            fields[wanted].find_first_not_of("0123456789") != std::string::npos) {
            TLOG_ERROR << "readNetDevBytes: unreadable counters for '" << token << "': '" << line << "'";
            return -1;
        }
        return static_cast<int64_t>(value);
    }
    TLOG_ERROR << "readNetDevBytes: no counters for '" << token << "'";
    return -1;
}

int64_t readNetDevBytes(const std::string &token, NetDirection direction)
{
    std::string text;
    if (!localSources().netDevText(text)) {
        TLOG_ERROR << "readNetDevBytes: can't read " << k_netDevPath << ": " << std::strerror(errno);
        return -1;
    }
    return parseNetDevBytes(text, token, direction);
}

ReturnCode readRamUsed(TelemetryItem &item, Connector &, void *context)
{
    // The context is the caller's system information; a null pointer or a total of 0 leaves the
    // item unchanged and avoids dividing by zero.
    const auto *info = static_cast<const struct sysinfo *>(context);
    if (!info || info->totalram == 0) {
        return ReturnCode::OK;
    }
    // The memory unit is the same for both counts and cancels out.
    float total = static_cast<float>(info->totalram);
    float used = total - static_cast<float>(info->freeram);
    // With totalram 1000 and freeram 250 this stores 75 percent.
    storeFloat(item, used / total * k_percent);
    return ReturnCode::OK;
}

ReturnCode readSystemLoad(TelemetryItem &item, Connector &, void *context)
{
    const auto *info = static_cast<const struct sysinfo *>(context);
    if (!info) {
        return ReturnCode::OK;
    }
    // The one-minute average: a raw 98304 becomes 98304 / 65536 = 1.5.
    storeFloat(item, static_cast<float>(info->loads[0]) / k_loadScale);
    return ReturnCode::OK;
}

ReturnCode readNetRxRate(TelemetryItem &item, Connector &, void *)
{
    return readNetRate(item, NetDirection::Receive);
}

ReturnCode readNetTxRate(TelemetryItem &item, Connector &, void *)
{
    return readNetRate(item, NetDirection::Transmit);
}

ReturnCode formatChangedItems(const TelemetryItemList &items, const Connector *, std::string &output)
{
    output.clear();
    // An empty list gives empty output without calling the writer.
    if (items.empty()) {
        return ReturnCode::OK;
    }
    output = writeTelemetryObject(
        items, [](TelemetryItem &item) { return item.isValid() && item.hasChanged(); }, k_noValidItemsLine);
    return ReturnCode::OK;
}

} // namespace vexa::telemetry
