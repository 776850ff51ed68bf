/*
 * Turns a text into an ordered list of separator positions and answers range questions by walking
 * that list instead of the characters. GetSIPSeparator maps a character to the number kept in a
 * record; First, Last and NextOf return record indexes, -1 for none, and Pos turns an index into a
 * text offset. Records must have run before Pos is used, and SetText makes earlier indexes stale.
 * GenerateSIPParameters stands apart: it is static, uses no records and follows its own quoting
 * rule.
 */
#include "sip/sipdata/SIPMHBody.h"

#include "sip/sipdata/SIPParameter.h"
#include "sip/sipdata/SIPTables.h"

#include <cstdlib>

namespace {

const int kNoSeparator = SIPSEPCount;

// The index of every byte in SIPSEP, kNoSeparator for the others.
struct SeparatorTable {
    SeparatorTable() {
        for (int& entry : index)
            entry = kNoSeparator;
        // The loop stops at the NUL, so NUL itself keeps kNoSeparator; that lets a caller pass it
        // to mean the edge of the text.
        for (int i = 0; SIPSEP[i] != '\0'; ++i)
            index[static_cast<unsigned char>(SIPSEP[i])] = i;
    }
    int index[256];
};

const SeparatorTable& Separators() {
    static const SeparatorTable table;
    return table;
}

}  // namespace

SIPMHBody::SIPMHBody(const SIPData& text) : text_(text) {}

void SIPMHBody::SetText(const SIPData& text) {
    text_ = text;
    // Old records hold offsets into the previous text; without this reset Pos would cut the new
    // one at the wrong places.
    indexed_ = false;
}

void SIPMHBody::SetText(SIPData&& text) {
    text_ = std::move(text);
    indexed_ = false;
}

int SIPMHBody::GetSIPSeparator(char c) { return Separators().index[static_cast<unsigned char>(c)]; }

const std::vector<SIPMHBody::Record>& SIPMHBody::Records() const {
    if (indexed_)
        return records_;
    // A separate flag, since an empty records_ is also a valid result, for a text without
    // separators.
    indexed_ = true;
    records_.clear();
    const SeparatorTable& table = Separators();
    const char* text = text_.c_str();
    int n = text_.length();
    for (int i = 0; i < n; ++i) {
        char c = text[i];
        if (c == '\\') {
            ++i;  // an escaped character is never a separator
            continue;
        }
        int sep = table.index[static_cast<unsigned char>(c)];
        if (sep != kNoSeparator)
            records_.push_back({i, sep});
    }
    return records_;
}

int SIPMHBody::First(int sep) const { return NextOf(sep, -1); }

int SIPMHBody::Last(int sep) const {
    Records();
    for (int r = static_cast<int>(records_.size()) - 1; r >= 0; --r) {
        if (records_[static_cast<size_t>(r)].sep == sep)
            return r;
    }
    return -1;
}

int SIPMHBody::NextOf(int sep, int after) const {
    Records();
    for (int r = after + 1; r < static_cast<int>(records_.size()); ++r) {
        if (records_[static_cast<size_t>(r)].sep == sep)
            return r;
    }
    return -1;
}

SIPData SIPMHBody::GetBodyBetween(char open, char close, bool firstOpen, bool toEnd) const {
    Records();
    int o = GetSIPSeparator(open);
    int c = GetSIPSeparator(close);
    int openRecord = -1;
    // start names the separator before the piece, so -1 stands for one just ahead of the first
    // character.
    int start = -1;
    if (o != kNoSeparator) {
        openRecord = firstOpen ? First(o) : Last(o);
        if (openRecord < 0)
            return SIPData();
        start = Pos(openRecord);
    }
    int end = text_.length();
    if (c != kNoSeparator) {
        int firstClose = First(c);
        if (firstClose < 0) {
            if (!toEnd)
                return SIPData();
        } else {
            if (!firstOpen && o != kNoSeparator) {
                // From the last open, the close must be the very next separator.
                int required = (o == c) ? NextOf(o, First(o)) : firstClose;
                int next = openRecord + 1 < static_cast<int>(records_.size()) ? openRecord + 1 : -1;
                if (next != required)
                    return SIPData();
            }
            // toEnd does not help here: in a>b<c, cut between < and >, the close occurs but not
            // after the open, so the result is empty.
            int closeRecord = NextOf(c, openRecord);
            if (closeRecord < 0)
                return SIPData();
            end = Pos(closeRecord);
        }
    }
    return text_.GetDataBetween(start, end);
}

SIPData SIPMHBody::GetBodyBefore(const char* text, bool, bool wholeIfMissing) const {
    return GetBodyBefore(SIPData(text), false, wholeIfMissing);
}

// Empty search text counts as not found. The search ignores the records, so a backslash does not
// hide a match.
SIPData SIPMHBody::GetBodyBefore(const SIPData& text, bool, bool wholeIfMissing) const {
    int at = text.empty() ? SIPData::npos : text_.Find(text);
    SIPData piece;
    if (at != SIPData::npos)
        piece = text_.SubString(0, at);
    else if (wholeIfMissing)
        piece = text_;
    piece.RemoveSpaces();
    return piece;
}

SIPData SIPMHBody::GetBodyAfter(char sep, int skip) const {
    Records();
    int s = GetSIPSeparator(sep);
    if (s == kNoSeparator) {
        SIPData whole(text_);
        return whole.RemoveSpaces();
    }
    int record = First(s);
    if (record < 0)
        return SIPData();
    // Separators of every kind count: with ; and = both separators, a;b=c;d after ; gives b for
    // skip 0 and b=c for skip 1. A negative skip acts as 0.
    int endRecord = skip < 0 ? record + 1 : record + 1 + skip;
    int end = endRecord < static_cast<int>(records_.size()) ? Pos(endRecord) : text_.length();
    return text_.GetDataBetween(Pos(record), end);
}

SIPData SIPMHBody::GetBodyAfter(char sep, char close) const {
    int s = GetSIPSeparator(sep);
    int record = -1;
    int start = -1;
    if (s != kNoSeparator) {
        record = First(s);
        if (record < 0)
            return SIPData();
        start = Pos(record);
    }
    int end = text_.length();
    int c = GetSIPSeparator(close);
    if (c != kNoSeparator) {
        // When sep is no separator, record is still -1 and the search starts at the first record.
        int closeRecord = NextOf(c, record);
        if (closeRecord >= 0)
            end = Pos(closeRecord);
    }
    return text_.GetDataBetween(start, end);
}

unsigned long SIPMHBody::GetBodyAsNumeric(int base) const {
    char digits[20];
    text_.GetSIPData(digits, sizeof digits);
    // Text after the number goes unnoticed, so 70abc gives 70, and no number at all gives 0.
    return std::strtoul(digits, nullptr, base);
}

bool SIPMHBody::GenerateSIPParameters(const SIPData& text, const char* sep, OSIndirectList* out) {
    if (sep != nullptr && sep[0] != '\0')
        GenerateSIPParameters(text.View(), sep[0], out);
    return true;
}

void SIPMHBody::GenerateSIPParameters(std::string_view text, char cut, OSIndirectList* out) {
    if (out == nullptr || text.empty())
        return;
    size_t n = text.size();
    size_t start = 0;
    // Empty pieces count: a;;b; cut at ; gives a, an empty piece and b.
    if (text.find('"') == std::string_view::npos) {
        // Nothing quoted: every cut counts.
        for (size_t at; (at = text.find(cut, start)) != std::string_view::npos; start = at + 1)
            SIPParameter::FromRaw(text.substr(start, at - start))->AppendTo(*out);
        if (start < n)
            SIPParameter::FromRaw(text.substr(start))->AppendTo(*out);
        return;
    }
    bool inQuotes = false;
    for (size_t i = 0; i <= n; ++i) {
        char c = i < n ? text[i] : '\0';
        // A backslash escapes only inside quotes here, so an escaped quote does not end the quoted
        // part; outside them it is ordinary text, unlike in Records.
        if (i < n && c == '\\' && inQuotes) {
            ++i;
            continue;
        }
        if (i < n && c == '"')
            inQuotes = !inQuotes;
        // The pass at i == n gets through even with a quote still open, so the rest becomes the
        // last piece.
        if (i < n && (c != cut || inQuotes))
            continue;
        if (i == n && start == n)
            break;  // a separator at the very end makes no empty last piece
        SIPParameter::FromRaw(text.substr(start, i - start))->AppendTo(*out);
        start = i + 1;
    }
}
