// The local controller's own readings: memory and load from the system
// information, and the byte counters of a network interface from
// "/proc/net/dev". The sources sit behind one small seam so that tests can
// give their own figures, counter text and clock.
#pragma once

#include "connector.h"
#include "telemetry_item.h"
#include "telemetry_util.h"

#include <sys/sysinfo.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vexa::telemetry {

struct LocalSources {
    // Fills the system information; 0 on success, -1 with errno set.
    std::function<int(struct sysinfo &)> systemInfo;
    // The text of the network counters; false when it cannot be read.
    std::function<bool(std::string &)> netDevText;
    // A monotonic clock in milliseconds.
    std::function<int64_t()> nowMs;
};

// The sources in use; the system's own until replaced.
const LocalSources &localSources();
void setLocalSources(LocalSources sources);
// Back to the system's own sources, with the rate counters reset.
void resetLocalSources();

int readSystemInfo(struct sysinfo &info);

enum class NetDirection { Receive, Transmit };

// The byte counter of the interface whose line starts with `token` (such as
// "eth0:"): the first number after it for receive, the ninth for transmit.
// -1, with an ERROR line, when there is no such line or its counters do not
// read as numbers.
int64_t parseNetDevBytes(const std::string &text, const std::string &token, NetDirection direction);
// The same from the counter source.
int64_t readNetDevBytes(const std::string &token, NetDirection direction);

// Value callbacks shared by the local units. `context` is the system
// information (null when it could not be read).
// RAM in use, in percent of the total.
ReturnCode readRamUsed(TelemetryItem &item, Connector &connector, void *context);
// One-minute load average.
ReturnCode readSystemLoad(TelemetryItem &item, Connector &connector, void *context);
// Bytes per second of the "eth0:" interface since the last reading, over the
// time that really passed between the two; 0 for the first reading.
ReturnCode readNetRxRate(TelemetryItem &item, Connector &connector, void *context);
ReturnCode readNetTxRate(TelemetryItem &item, Connector &connector, void *context);

// Formatter of the local units: every valid item that changed since the
// last send.
ReturnCode formatChangedItems(const TelemetryItemList &items, const Connector *connector, std::string &output);

} // namespace vexa::telemetry
