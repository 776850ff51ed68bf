/*
 * Converts between the "mrmods" text of a modem-relay description and its array of modulation
 * flags. Reading splits the text at commas and sets the flags of each number or range; building
 * collects runs of set flags into text again. The two share just the array, so reading leaves
 * modulationText as it was until the builder is called.
 */
#include "sip/sipdata/SIPV150Cap.h"

#include <string>

namespace {

// Digits read of one number at most; a longer one is beyond every flag.
constexpr int kMaxDigits = 6;
// One more than 999999, the largest number six digits can give.
constexpr uint32_t kBeyond = 1000000;

void SkipSpaces(const std::string& text, size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
}

// A decimal number at at; false without a digit.
bool ReadNumber(const std::string& text, size_t& at, uint32_t* value) {
    const size_t start = at;
    uint32_t n = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // The cap keeps n from overflowing on a long run of digits; the loop still moves past all
        // of them.
        if (at - start < kMaxDigits)
            n = n * 10 + static_cast<uint32_t>(text[at] - '0');
        else
            n = kBeyond;
    }
    *value = n;
    return at > start;
}

}  // namespace

void SIPV150Cap::ReadModulations(const SIPData& list) {
    for (uint32_t& flag : modulations)
        flag = 0;
    const std::string text = list.str();
    size_t at = 0;
    // With <=, an empty text or one ending in a comma yields a last empty element, which sets
    // nothing.
    while (at <= text.size()) {
        const size_t comma = text.find(',', at);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        const std::string element = text.substr(at, end - at);
        size_t p = 0;
        uint32_t first = 0;
        uint32_t last = 0;
        SkipSpaces(element, p);
        bool read = ReadNumber(element, p, &first);
        // A single number is a range from itself to itself.
        last = first;
        SkipSpaces(element, p);
        if (read && p < element.size() && element[p] == '-') {
            ++p;
            SkipSpaces(element, p);
            read = ReadNumber(element, p, &last);
            SkipSpaces(element, p);
        }
        // A range reaching past the last flag stops at it.
        if (read && p == element.size() && first <= last) {
            // "16-20" sets 16 and 17.
            for (uint32_t n = first; n <= last && n < static_cast<uint32_t>(kModulations); ++n)
                modulations[n] = 1;
        }
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
}

void SIPV150Cap::BuildModulationText() {
    std::string text;
    for (int n = 1; n < kModulations; ++n) {
        if (modulations[n] == 0)
            continue;
        int last = n;
        while (last + 1 < kModulations && modulations[last + 1] != 0)
            ++last;
        if (!text.empty())
            text += ',';
        text += std::to_string(n);
        if (last > n)
            text += "-" + std::to_string(last);
        // The loop's ++n goes on behind the run: flags 1 to 4, 10 and 12 give "1-4,10,12".
        n = last;
    }
    modulationText = SIPData(text);
}
