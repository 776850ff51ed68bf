#pragma once
// SIPStreamFramer: cuts the byte stream of one SIP connection into whole
// message texts. Line ends before a message are skipped; the head ends at the
// first empty line and its Content-Length (0 when absent) says how many body
// bytes follow. Every complete message of what arrived is handed out, in
// order. A head whose Content-Length is no length, or whose values differ,
// and a message larger than the limit end the stream: the connection is to
// be closed. Owned by its connection; call-control thread.

#include <cstddef>
#include <string>
#include <vector>

class SIPStreamFramer {
public:
    enum Result {
        kOk = 0,          // every complete message is out; the rest waits
        kBadLength = 1,   // a head with an unusable Content-Length (in badHead)
        kOversized = 2,   // a message larger than the limit
    };

    explicit SIPStreamFramer(size_t maxMessage) : maxMessage_(maxMessage) {}

    // Appends the bytes and moves every complete message text to out. After
    // a result other than kOk the framer holds nothing and takes nothing more.
    Result Feed(const char* data, size_t length, std::vector<std::string>& out);
    // Bytes of a message not yet complete.
    bool HasPartial() const { return !buffer_.empty(); }
    bool Empty() const { return buffer_.empty(); }
    bool Failed() const { return failed_; }
    // The head that gave kBadLength.
    const std::string& BadHead() const { return badHead_; }
    // Forgets the partial message.
    void Clear() { buffer_.clear(); }

    // The Content-Length of a head (its lines up to the empty line): true and
    // the value (0 when there is none), false when a value is no decimal
    // number or two values differ. Folded lines are joined first.
    static bool ReadContentLength(const std::string& head, size_t* length);

private:
    Result Fail(Result result);

    size_t maxMessage_;
    std::string buffer_;
    std::string badHead_;
    bool failed_ = false;
};
