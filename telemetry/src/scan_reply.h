// What the scan discovery reads from the network: the answer datagram to the
// "Scan" broadcast and the answer to the name query "QN".
//
// A scan answer is one opening character, the model's scan code, a colon,
// the MAC address (its bytes may be joined by '-') and one closing
// character; some responders put their own address text into it as well,
// which is taken out first. A name answer is "QN", a blank and the name,
// possibly in double quotation marks.
#pragma once

#include "telemetry_util.h"

#include <cstddef>
#include <string>

namespace vexa::telemetry {

struct ScanAnswer {
    std::string model;      // catalogue model (scan codes replaced)
    std::string macAddress; // without '-'
};

// Reads a scan answer from `ip`. FAILED, with its ERROR line, when the text is
// too short or has no colon.
ReturnCode parseScanReply(const std::string &reply, const std::string &ip, ScanAnswer &out);

// Replaces a scan code (DQ44FA, MARTO8x8, ...) by the catalogue model.
void normalizeModelName(std::string &model);

// The name from a "QN" answer; empty when the answer is not one.
std::string nameFromQueryAnswer(const std::string &answer);
// A name of more than one character in double quotation marks loses them.
std::string unquoteName(const std::string &name);

// The text of a scan datagram: its bytes up to the first NUL, or all of them.
std::string scanDatagramText(const char *data, size_t size);

// The directed broadcast address of a network in dotted decimal: every byte
// of the address with the bits outside the mask set. Empty when the address
// or the mask is not four decimal bytes joined by points.
std::string directedBroadcastAddress(const std::string &address, const std::string &mask);

} // namespace vexa::telemetry
