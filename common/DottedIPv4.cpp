/*
 * Parses strict dotted IPv4 text in one pass. The overload with a length does the work: it moves
 * one index through four octets and the dots between them, with ReadOctet advancing that index,
 * while the other two overloads supply the length. The result is gathered in a local and stored
 * last.
 */
#include "common/DottedIPv4.h"

#include <cstring>

namespace {

constexpr int kOctets = 4;
constexpr std::size_t kMostDigits = 3;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One octet at text[*at]: one to three digits, no leading zero, at most 255.
bool ReadOctet(const char* text, std::size_t length, std::size_t* at, uint32_t* octet) {
    const std::size_t start = *at;
    uint32_t value = 0;
    // The three-digit limit keeps value at 999 or less. A fourth digit stays unread and fails the
    // caller's test for a dot or the end.
    while (*at < length && *at - start < kMostDigits && IsDigit(text[*at])) {
        value = value * 10 + static_cast<uint32_t>(text[*at] - '0');
        ++*at;
    }
    const std::size_t digits = *at - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
        return false;
    *octet = value;
    return true;
}

}  // namespace

bool ReadDottedIPv4(const char* text, std::size_t length, uint32_t* address) {
    if (text == nullptr || address == nullptr)
        return false;
    uint32_t value = 0;
    std::size_t at = 0;
    for (int i = 0; i < kOctets; ++i) {
        if (i > 0) {
            if (at >= length || text[at] != '.')
                return false;
            ++at;
        }
        uint32_t octet = 0;
        if (!ReadOctet(text, length, &at, &octet))
            return false;
        value = value << 8 | octet;
    }
    if (at != length)
        return false;
    *address = value;
    return true;
}

bool ReadDottedIPv4(const char* text, uint32_t* address) {
    return text != nullptr && ReadDottedIPv4(text, std::strlen(text), address);
}

bool ReadDottedIPv4(const std::string& text, uint32_t* address) {
    return ReadDottedIPv4(text.data(), text.size(), address);
}
