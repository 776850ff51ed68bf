/*
 * Cuts a TCP byte stream into whole SIP messages. Feed collects bytes in buffer_, finds the blank
 * line that ends a head, lets ReadContentLength size the body and moves each complete message to
 * out, keeping the rest for the next call. A bad length or an oversized message ends the framing
 * for good, because the start of the next message is then unknown.
 */
#include "sip/siptransport/SIPStreamFramer.h"

#include <strings.h>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// The header lines of a head, folded continuations joined to their line.
std::vector<std::string> HeadLines(const std::string& head) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < head.size()) {
        size_t lf = head.find('\n', at);
        size_t end = lf == std::string::npos ? head.size() : lf;
        std::string line = head.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        at = lf == std::string::npos ? head.size() : lf + 1;
        if (line.empty())
            break;
        // "Subject: a" followed by "  b" becomes "Subject: a b", so a length folded onto its own
        // line is still found.
        if (IsBlank(line[0]) && !lines.empty())
            lines.back() += " " + Trim(line);
        else
            lines.push_back(line);
    }
    return lines;
}

}  // namespace

// A head without the header gives 0. Repeats, in long or short form, must agree: 5 and 5 pass, 5
// and 6 fail. On failure length stays unwritten.
bool SIPStreamFramer::ReadContentLength(const std::string& head, size_t* length) {
    bool seen = false;
    size_t value = 0;
    std::vector<std::string> lines = HeadLines(head);
    // The first line is the start line.
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = Trim(line.substr(0, colon));
        if (strcasecmp(name.c_str(), "Content-Length") != 0 && strcasecmp(name.c_str(), "l") != 0)
            continue;
        std::string text = Trim(line.substr(colon + 1));
        // Nine digits at most, so stoul cannot overflow; the digit check also refuses "+5" and
        // "-1", which stoul would take.
        if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
            return false;
        size_t n = std::stoul(text);
        if (seen && n != value)
            return false;
        seen = true;
        value = n;
    }
    *length = value;
    return true;
}

SIPStreamFramer::Result SIPStreamFramer::Fail(Result result) {
    failed_ = true;
    buffer_.clear();
    return result;
}

SIPStreamFramer::Result SIPStreamFramer::Feed(const char* data, size_t length, std::vector<std::string>& out) {
    // The failure was reported once already; later bytes are dropped.
    if (failed_)
        return kOk;
    buffer_.append(data, length);
    for (;;) {
        // Line ends between messages are keep-alive padding.
        size_t start = buffer_.find_first_not_of("\r\n");
        if (start == std::string::npos) {
            buffer_.clear();
            return kOk;
        }
        if (start > 0)
            buffer_.erase(0, start);
        size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos)
            return buffer_.size() > maxMessage_ ? Fail(kOversized) : kOk;
        // Counts the blank line's four bytes: end at 200 gives a head of 204, and with a body of
        // 50 the message takes 254 bytes.
        size_t headLength = end + 4;
        size_t bodyLength = 0;
        if (!ReadContentLength(buffer_.substr(0, headLength), &bodyLength)) {
            // Copied before Fail empties the buffer.
            badHead_ = buffer_.substr(0, headLength);
            return Fail(kBadLength);
        }
        // Tested before the body has arrived, so an excessive length fails without being buffered.
        // Exactly maxMessage_ is allowed.
        if (headLength + bodyLength > maxMessage_)
            return Fail(kOversized);
        if (buffer_.size() < headLength + bodyLength)
            return kOk;
        // Messages taken out here stay in out even when a later one in the same call fails.
        out.push_back(buffer_.substr(0, headLength + bodyLength));
        buffer_.erase(0, headLength + bodyLength);
    }
}
