#pragma once
// ScriptText: the rule for every text another program hands the phone (a
// link it opens, a command's argument sent over the session bus): a text
// that holds a carriage return, a line feed or a zero byte, or that is
// longer than kMaxBytes, is refused, since it would end up split in the
// log, in a directory entry or in a number the call signalling carries.
// Any thread; no state.

#include <cstddef>
#include <string>

class ScriptText {
public:
    // The longest text taken, in bytes.
    static constexpr std::size_t kMaxBytes = 1024;

    // True when text may be used; otherwise false with the reason in why
    // (never the text itself, which is not fit for a log line).
    static bool Acceptable(const std::string& text, std::string* why);
};
