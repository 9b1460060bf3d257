// Readers of device reply text shared by the family modules. Each works on
// the text it is given and never reads past its end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::telemetry {

bool startsWith(const std::string &text, const std::string &prefix);

// Cuts at every blank; two blanks in a row give an empty word, and the text
// after the last blank is the last word.
std::vector<std::string> splitWords(const std::string &text);

// The decimal number made of the digits at the start of `text`: no sign and
// no leading blanks are taken, what follows the digits is ignored. False
// when the text does not start with a digit or the number exceeds `max`.
bool readDecimalPrefix(const std::string &text, uint64_t max, uint64_t &value);

} // namespace vexa::telemetry
