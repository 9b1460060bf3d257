/*
 * Splits the NUL-framed byte stream from the main unit into messages and reads one into a
 * MainUnitStatus. MainUnitStream::feed keeps unfinished bytes in pending_ across reads and returns
 * only the newest complete message, which parseMainUnitStatus then turns into fields.
 * isTelemetryDelay checks the delay text separately.
 */
#include "main_unit_status.h"

#include "json_document.h"
#include "logging.h"

namespace vexa::telemetry {

namespace {

// The status document is well under this; a peer that sends more without a
// NUL has lost the framing, and keeping it would grow without end.
constexpr size_t k_maxPending = 4096;
constexpr size_t k_statusDocCapacity = 512;
constexpr size_t k_maxDelayDigits = 6;

} // namespace

bool MainUnitStream::feed(const char *data, size_t size, std::string &message)
{
    pending_.append(data, size);
    // The last NUL ends the newest complete message, and the NUL before it, if any, marks where
    // that message starts. Example: pending "A\0B\0C" gives last 3, before 1 and start 2, so the
    // message is "B" and "C" stays pending.
    const size_t last = pending_.rfind('\0');
    if (last == std::string::npos) {
        if (pending_.size() > k_maxPending) {
            TLOG_ERROR << "Main unit status message too long, " << pending_.size() << " bytes dropped";
            pending_.clear();
        }
        return false;
    }
    // last is tested for 0 first because last - 1 would wrap. A NUL as the first byte gives an
    // empty message.
    const size_t before = last == 0 ? std::string::npos : pending_.rfind('\0', last - 1);
    const size_t start = before == std::string::npos ? 0 : before + 1;
    message = pending_.substr(start, last - start);
    // Older complete messages go along with the newest, so only the bytes after the last NUL stay
    // in pending_.
    pending_.erase(0, last + 1);
    return true;
}

ReturnCode parseMainUnitStatus(const std::string &message, MainUnitStatus &out)
{
    JsonDocument doc(k_statusDocCapacity);
    const JsonError error = doc.parse(message);
    if (error != JsonError::Ok) {
        TLOG_ERROR << "deserializeJson() failed for res_json: " << jsonErrorName(error);
        return ReturnCode::JSON_ERROR;
    }
    TLOG_DEBUG << "Res JSON: " << doc.serialize();
    const JsonValue status = doc["telemetry"]["status"];
    if (!status.isObject()) {
        TLOG_ERROR << "Main unit status without telemetry status: " << doc.serialize();
        return ReturnCode::JSON_ERROR;
    }
    // A missing string member gives an empty string here; it does not fail the parse.
    out.xyteId = status["xyte-id"].stringOr("");
    out.enabled = status["enabled"].asBool();
    out.delay = status["delay"].stringOr("");
    return ReturnCode::OK;
}

bool isTelemetryDelay(const std::string &text)
{
    // Empty text and text longer than k_maxDelayDigits fail before any digit is looked at. "30"
    // passes, while "-5" and "1.5" fail on their first non-digit.
    if (text.empty() || text.size() > k_maxDelayDigits) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

} // namespace vexa::telemetry
