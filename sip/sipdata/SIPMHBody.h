#pragma once
// SIPMHBody: the value scanner. Indexes the separator characters of one
// header value (or URI) text once, skipping characters escaped by a
// backslash, and answers which text lies between one separator and another.
// Header and URI parsers are built on it. Owned by the header or URI whose
// text it holds; call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"

#include <vector>

class OSIndirectList;

class SIPMHBody : public OSListObj {
public:
    explicit SIPMHBody(const SIPData& text);
    explicit SIPMHBody(SIPData&& text) : text_(std::move(text)) {}
    explicit SIPMHBody(const char* text) : SIPMHBody(SIPData(text)) {}

    const SIPData& Text() const { return text_; }
    // Replaces the text and indexes it again.
    void SetText(const SIPData& text);
    void SetText(SIPData&& text);

    // The text between open and close, spaces removed at both ends. A
    // character that is no separator stands for the start (open) or the end
    // (close) of the text. firstOpen: from the first open, else from the last;
    // toEnd: a close that does not occur at all means the end.
    SIPData GetBodyBetween(char open, char close, bool firstOpen, bool toEnd) const;
    // The text before the first occurrence of text; when it does not occur,
    // the whole text if wholeIfMissing, else empty. Spaces removed.
    SIPData GetBodyBefore(const char* text, bool, bool wholeIfMissing) const;
    SIPData GetBodyBefore(const SIPData& text, bool, bool wholeIfMissing) const;
    // After the first sep up to the (skip+1)-th separator that follows it.
    SIPData GetBodyAfter(char sep, int skip) const;
    // After the first sep up to the next close (NUL: to the end).
    SIPData GetBodyAfter(char sep, char close) const;
    // The leading number of the first 19 characters, as strtoul reads it.
    unsigned long GetBodyAsNumeric(int base) const;

    // Index of c in SIPSEP; 19 when c is no separator.
    static int GetSIPSeparator(char c);
    // Cuts text at every occurrence of the first character of sep that stands
    // outside double quotes; each piece (empty ones too, but none after a
    // final separator) becomes a parsed SIPParameter appended to out.
    static bool GenerateSIPParameters(const SIPData& text, const char* sep, OSIndirectList* out);
    static void GenerateSIPParameters(std::string_view text, char sep, OSIndirectList* out);

    int SeparatorCount() const { return static_cast<int>(Records().size()); }

private:
    struct Record {
        int pos;
        int sep;
    };
    // The index is built on the first question, so that values nobody asks
    // about cost no index.
    const std::vector<Record>& Records() const;
    int First(int sep) const;
    int Last(int sep) const;
    // The first record of sep after record index after (-1: from the start).
    int NextOf(int sep, int after) const;
    int Pos(int record) const { return records_[static_cast<size_t>(record)].pos; }

    SIPData text_;
    mutable std::vector<Record> records_;
    mutable bool indexed_ = false;
};
