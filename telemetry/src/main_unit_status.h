// What a smart child reads from the main unit's status server: a stream of
// status messages, each the compact JSON status document followed by one NUL
// byte, of which the child wants the newest:
//
//   {"protocol":1,"telemetry":{"status":{"cloud-id":"...","xyte-id":"...",
//    "enabled":true,"registered":true,"error":"","delay":"30"}}}
#pragma once

#include "telemetry_util.h"

#include <cstddef>
#include <string>

namespace vexa::telemetry {

// Cuts the byte stream of the link into messages. Bytes after the last NUL
// are the start of a message still on its way; they are kept for the next
// read rather than read as a message of their own.
class MainUnitStream {
public:
    // Adds the bytes of one read. True when they completed at least one
    // message; `message` is then the newest complete one.
    bool feed(const char *data, size_t size, std::string &message);
    // Drops a partial message (after the link was closed).
    void reset() { pending_.clear(); }
    size_t pendingSize() const { return pending_.size(); }

private:
    std::string pending_;
};

struct MainUnitStatus {
    std::string xyteId;
    bool enabled = false;
    std::string delay;
};

// Reads one status message. JSON_ERROR, with its ERROR line, when it does not
// parse or holds no telemetry status object.
ReturnCode parseMainUnitStatus(const std::string &message, MainUnitStatus &out);

// A delay the client can use: one to six decimal digits.
bool isTelemetryDelay(const std::string &text);

} // namespace vexa::telemetry
