#pragma once
// URLHandlerCommand: the opening of a "h323:" or "tel:" link by another
// program (a browser, a mail reader, the desktop's link handler), whose
// direct parameter is the link. A link of either scheme, the scheme
// matched case-sensitively, goes whole to the controller's OpenURI, which
// dials its number, sends its keypad tones, ends the calls or turns the
// pages; any other link is ignored after its log line. A "tel:" link's
// percent escapes are decoded first ("tel:%2B44" dials "+44"); a link that
// holds a carriage return, a line feed or a zero byte, raw or escaped, a
// broken escape, or more than ScriptText::kMaxBytes, is refused and logged.
//
// Threads: performed on the interface thread, where the controller lives.
// Holds only its link text.

#include <string>

class Controller;

class URLHandlerCommand {
public:
    explicit URLHandlerCommand(std::string url) : url_(std::move(url)) {}

    // Acts on the link; false when it was refused (why says so), true when
    // it was taken or ignored as the rules say.
    bool PerformDefaultImplementation(Controller& controller, std::string* why = nullptr);

    // The text of a "tel:" link with its "%XX" escapes decoded; false for a
    // "%" not followed by two hexadecimal digits. Other links unchanged.
    static bool Decoded(const std::string& url, std::string* out);

private:
    std::string url_;
};
