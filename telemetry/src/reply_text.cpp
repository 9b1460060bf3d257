/*
 * Small readers of device reply text: a prefix test, a splitter on blanks and a bounded decimal
 * reader.
 */
#include "reply_text.h"

namespace vexa::telemetry {

bool startsWith(const std::string &text, const std::string &prefix)
{
    // compare limits the count to the text's length, so a prefix longer than the text is simply
    // unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> splitWords(const std::string &text)
{
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            // Empty text gives one empty word, and text ending in a blank gives an empty last
            // word.
            words.push_back(text.substr(start));
            return words;
        }
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool readDecimalPrefix(const std::string &text, uint64_t max, uint64_t &value)
{
    constexpr uint64_t k_base = 10;
    uint64_t v = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Checked before multiplying. Example: with max 255, v 25 and digit 6 give (255 - 6) / 10
        // = 24, so the check fails.
        if (v > (max - digit) / k_base) {
            return false;
        }
        v = v * k_base + digit;
    }
    if (i == 0) {
        return false;
    }
    value = v;
    return true;
}

} // namespace vexa::telemetry
