/*
 * Reads the texts that scan discovery receives. parseScanReply takes the responder's own address
 * text out of a scan answer, drops one framing character at each end, and splits model from MAC at
 * the first colon. The model then goes through the scan-code table in normalizeModelName. The
 * name-query helpers cut the "QN " head off an answer and strip surrounding double quotation
 * marks. dottedQuad checks dotted decimal text for directedBroadcastAddress, which combines an
 * address and a mask byte by byte.
 */
#include "scan_reply.h"

#include "logging.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

namespace vexa::telemetry {

namespace {

// nameFromQueryAnswer searches for this tag anywhere in the answer, not only at its start.
constexpr char k_queryAnswerTag[] = "QN";
// "QN" and the blank before the name.
constexpr size_t k_queryAnswerHead = 3;
// An IPv4 address in dotted decimal has this many bytes.
constexpr size_t k_dottedQuadParts = 4;
constexpr unsigned k_byteMax = 255;

// The table is built on the first call and kept for the rest of the program; its keys must match a
// scan code exactly, case included.
const std::map<std::string, std::string> &scanCodes()
{
    static const std::map<std::string, std::string> codes = {
        {"DQ44FA", "DRQ44A"}, {"D44FAD", "DRQ44AD"}, {"VQ6KL", "VQ-6KL"},    {"VQ2KL", "VQ-2KL"},
        {"VQJT", "VQ-JT"},    {"MARTO8x8", "RQ6200K"}, {"MARTO4x4", "RQ3200K"},
    };
    return codes;
}

// Four decimal bytes joined by points; nothing for any other text.
std::optional<std::array<unsigned, k_dottedQuadParts>> dottedQuad(const std::string &text)
{
    std::array<unsigned, k_dottedQuadParts> parts{};
    size_t part = 0;
    size_t digits = 0;
    unsigned value = 0;
    for (char c : text) {
        if (c == '.') {
            // A point needs digits before it, and no fourth point is allowed: in "1.2.3.4.5", part
            // is already 3 at the last point, so the text fails here.
            if (digits == 0 || part + 1 >= k_dottedQuadParts) {
                return std::nullopt;
            }
            parts[part++] = value;
            value = 0;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<unsigned>(c - '0');
            // The check runs after each digit, so the value never grows much before it is refused:
            // "256" fails at its third digit because 256 > 255, and "0001" fails at its fourth
            // digit.
            if (++digits > 3 || value > k_byteMax) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    // The text must end in digits after exactly three points: "1.2.3" stops with part 2,
    // "1.2.3.4." ends with no digits, and an empty text has neither.
    if (digits == 0 || part != k_dottedQuadParts - 1) {
        return std::nullopt;
    }
    parts[part] = value;
    return parts;
}

} // namespace

ReturnCode parseScanReply(const std::string &reply, const std::string &ip, ScanAnswer &out)
{
    // The work is done on a copy, so taking out `ip` leaves the caller's reply unchanged.
    std::string text = reply;
    if (!ip.empty()) {
        // Only the first occurrence of the address text is taken out.
        const size_t at = text.find(ip);
        if (at != std::string::npos) {
            text.erase(at, ip.size());
        }
    }
    if (text.size() < 2) {
        TLOG_ERROR << "String should have at least two characters.";
        return ReturnCode::FAILED;
    }
    // One character goes at each end, whatever it is; a two-character text becomes empty and then
    // fails the colon check.
    text = text.substr(1, text.size() - 2);
    // Splits at the first colon only. For example "<DQ44FA:00-1A-2B>" gives model "DRQ44A" and MAC
    // "001A2B"; any later colons stay in the MAC.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        TLOG_ERROR << "Separator ':' not found in the string.";
        return ReturnCode::FAILED;
    }
    out.model = text.substr(0, colon);
    normalizeModelName(out.model);
    // Cleared first because `out` may still hold an earlier answer.
    out.macAddress.clear();
    for (char c : text.substr(colon + 1)) {
        if (c != '-') {
            out.macAddress += c;
        }
    }
    return ReturnCode::OK;
}

void normalizeModelName(std::string &model)
{
    const auto found = scanCodes().find(model);
    if (found != scanCodes().end()) {
        model = found->second;
        TLOG_INFO << "DiscoverKQ modelName is updated: " << model;
    }
}

std::string nameFromQueryAnswer(const std::string &answer)
{
    // The answer must be longer than the three-character head, so "QN " alone gives an empty name.
    // The name is always read from index 3, so "QN Hall" gives "Hall".
    if (answer.size() <= k_queryAnswerHead || answer.find(k_queryAnswerTag) == std::string::npos) {
        return std::string();
    }
    return answer.substr(k_queryAnswerHead);
}

std::string unquoteName(const std::string &name)
{
    // A lone '"' is longer than zero but not than one, so it is returned as it stands.
    if (name.size() > 1 && name.front() == '"' && name.back() == '"') {
        return name.substr(1, name.size() - 2);
    }
    return name;
}

std::string scanDatagramText(const char *data, size_t size)
{
    // memchr stays within `size`, so `data` does not need a terminating NUL.
    const void *nul = std::memchr(data, '\0', size);
    const size_t length = nul ? static_cast<size_t>(static_cast<const char *>(nul) - data) : size;
    return std::string(data, length);
}

std::string directedBroadcastAddress(const std::string &address, const std::string &mask)
{
    const auto a = dottedQuad(address);
    const auto m = dottedQuad(mask);
    if (!a || !m) {
        return std::string();
    }
    std::string out;
    for (size_t i = 0; i < k_dottedQuadParts; ++i) {
        const unsigned byte = ((*a)[i] & (*m)[i]) | (~(*m)[i] & k_byteMax);
        out += (i ? "." : "") + std::to_string(byte);
    }
    return out;
}

} // namespace vexa::telemetry
