#pragma once
// PCPartnerLine: one text line of a partner link as this station writes it:
// a word, then comma-separated fields, then LF. Quoted fields carry every
// byte below 32, '"' and '\' as a backslash and three octal digits (the
// receiver's CommandLine turns them back into the byte), so that a caller's
// name or a signal text holding quotes, commas or line ends arrives as one
// intact field and never starts another line. Bare fields (identifiers,
// digits, numbers) lose CR, LF and commas. A line never grows past
// kMaxLine bytes with its LF: what does not fit is cut at a whole character,
// and an open quote is closed.
//
// ForTrace gives the text to log for a line sent or received: the PIN and
// the login code of LOGIN and the user PIN of LOGGED IN AS become one
// asterisk per character; the line itself goes to the peer unchanged.
//
// A value type; any thread.

#include <cstddef>
#include <cstdint>
#include <string>

class PCPartnerLine {
public:
    // The longest line with its LF.
    static constexpr size_t kMaxLine = 1040;

    explicit PCPartnerLine(const char* word);

    // null is written as an empty field.
    PCPartnerLine& Quoted(const char* text);
    PCPartnerLine& Bare(const char* text);
    // "%08x".
    PCPartnerLine& Hex(uint32_t id);
    PCPartnerLine& Int(long value);

    // The line with its LF.
    std::string Text() const { return line_ + "\n"; }
    bool Cut() const { return cut_; }

    // The loggable form of one line (without its CR or LF).
    static std::string ForTrace(const char* line, size_t len);
    static std::string ForTrace(const std::string& line) { return ForTrace(line.data(), line.size()); }

private:
    // Room left for content, keeping the LF's byte.
    size_t Room() const { return line_.size() + 1 < kMaxLine ? kMaxLine - 1 - line_.size() : 0; }
    void Separator();

    std::string line_;
    bool cut_ = false;
};
