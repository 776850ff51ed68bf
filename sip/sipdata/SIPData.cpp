/*
 * Implements the byte string's searches, cuts, edits and number conversions on one standard
 * string, s_. Pattern searches reduce to FindBytes, character-set searches to ScanForward or
 * ScanBackward, and the length-limited comparisons to ComparePrefix and Order. GetLine, MatchChar,
 * Parse and Split find a position, copy the piece out and only then erase it, so repeated GetLine
 * or Parse calls walk a text from front to back. Positions handed in are clamped or tested before
 * they index s_. FindOutsideQuotes and TrimEscapedBlanks work on views and leave the text alone.
 */
#include "sip/sipdata/SIPData.h"

#include "common/HexDigit.h"

#include <cmath>
#include <cstring>
#include <ostream>

namespace {

// Folds ASCII letters only and ignores the locale, so bytes above 0x7F compare as they are.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

int TextLength(const char* text) { return text == nullptr ? 0 : static_cast<int>(std::strlen(text)); }

// Byte-wise ordering of two byte ranges, as strcmp orders texts.
int Order(const char* a, int an, const char* b, int bn, bool noCase) {
    int n = an < bn ? an : bn;
    for (int i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(noCase ? Fold(a[i]) : a[i]);
        auto y = static_cast<unsigned char>(noCase ? Fold(b[i]) : b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return an == bn ? 0 : (an < bn ? -1 : 1);
}

// The bytes of a set, for testing many characters against it.
struct ByteSet {
    explicit ByteSet(const SIPData& set) {
        for (int i = 0; i < set.length(); ++i)
            in[static_cast<unsigned char>(set[i])] = true;
    }
    bool operator()(char c) const { return in[static_cast<unsigned char>(c)]; }
    bool in[256] = {};
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }


}  // namespace

// The unnamed bool only picks this overload: SIPData(5) is the text "5", while SIPData(5, true) is
// an empty text with room reserved.
SIPData::SIPData(int capacity, bool) {
    if (capacity > 0)
        s_.reserve(static_cast<size_t>(capacity));
}


SIPData::SIPData(const char* p, int n)
    : s_(p == nullptr || n <= 0 ? Storage() : Storage(p, static_cast<size_t>(n))) {}

SIPData::SIPData(int value) {
    // Through 64 bits, so that the most negative value has a magnitude.
    long long v = value;
    if (v < 0) {
        s_ += '-';
        v = -v;
    }
    s_ += std::to_string(v);
}

SIPData::SIPData(unsigned long value) { s_ += std::to_string(static_cast<uint32_t>(value)); }

SIPData::SIPData(double value, int decimals) {
    // Nine decimals is the limit because the scale 10^9 still fits uint32_t and 10^10 would not.
    // Refused arguments leave the text empty.
    if (decimals > 9 || decimals < 0 || !std::isfinite(value))
        return;
    double m = std::fabs(value);
    auto integer = static_cast<uint32_t>(m > 4294967295.0 ? 4294967295.0 : m);
    uint32_t scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    // Rounds to the wanted decimals, which may carry: 1.999 with 2 decimals gives 99.9 + 0.5, cut
    // to 100. That equals the scale, so the integer part becomes 2 and the text "2.0".
    auto fraction = static_cast<uint64_t>((m - std::floor(m)) * scale + 0.5);
    if (fraction >= scale) {
        ++integer;
        fraction = 0;
    }
    std::string text;
    if (fraction == 0) {
        text = "0";
    } else {
        text = std::to_string(fraction);
        // Restores the leading zeros the number lost, then drops trailing ones: 3.05 with 2
        // decimals has fraction 5, padded to "05"; 2.5 has 50, cut to "5". The fraction is below
        // scale here, so the pad count cannot go negative.
        text.insert(0, static_cast<size_t>(decimals) - text.size(), '0');
        text.erase(text.find_last_not_of('0') + 1);
    }
    if (value < 0)
        s_ += '-';
    s_ += std::to_string(integer) + "." + text;
}

// A null text leaves the old contents in place, unlike the constructor, which turns null into the
// empty string.
SIPData& SIPData::operator=(const char* text) {
    if (text != nullptr)
        s_.assign(text);
    return *this;
}

void SIPData::setchar(int i, char c) {
    if (i < 0 || i == npos)
        return;
    if (i >= length())
        s_.resize(static_cast<size_t>(i) + 1, '\0');
    s_[static_cast<size_t>(i)] = c;
}

const char* SIPData::GetSIPData(char* dst, int n) const {
    if (n == 0 || dst == nullptr)
        return s_.c_str();
    if (n < 0)
        return dst;
    size_t count = s_.size() < static_cast<size_t>(n - 1) ? s_.size() : static_cast<size_t>(n - 1);
    std::memcpy(dst, s_.data(), count);
    dst[count] = '\0';
    return dst;
}

void SIPData::SetBufferSize(int n) {
    if (n > 0 && n != npos)
        s_.reserve(static_cast<size_t>(n));
}


bool SIPData::operator<(const char* text) const { return Order(s_.data(), length(), text, TextLength(text), false) < 0; }

bool SIPData::operator>(const char* text) const { return Order(s_.data(), length(), text, TextLength(text), false) > 0; }

int SIPData::ComparePrefix(const char* s, int sn, int n, bool noCase) const {
    int mine = length();
    if (n >= 0) {
        // Both lengths are cut to n, so a text shorter than n still compares unequal: "INV"
        // against "INVITE" with n = 6 gives -1, while "INVITE sip" gives 0.
        sn = sn < n ? sn : n;
        mine = mine < n ? mine : n;
    }
    return Order(s_.data(), mine, s == nullptr ? "" : s, sn, noCase);
}

int SIPData::Compare(const char* s, int n) const { return ComparePrefix(s, TextLength(s), n, false); }

int SIPData::Compare(const SIPData& s) const { return ComparePrefix(s.c_str(), s.length(), s.length(), false); }

int SIPData::CompareNoCase(const char* s, int n) const { return ComparePrefix(s, TextLength(s), n, true); }

int SIPData::CompareNoCase(const SIPData& s) const { return ComparePrefix(s.c_str(), s.length(), s.length(), true); }

SIPData SIPData::operator+(const SIPData& other) const {
    SIPData result(*this);
    result.s_ += other.s_;
    return result;
}

SIPData SIPData::operator+(const char* text) const {
    SIPData result(*this);
    if (text != nullptr)
        result.s_ += text;
    return result;
}

SIPData SIPData::operator+(char c) const {
    SIPData result(*this);
    result.s_ += c;
    return result;
}


SIPData& SIPData::operator++(int) {
    // Works in 32 unsigned bits: "41" becomes "42", "4294967295" wraps to "0", and a text without
    // digits becomes "1". Despite the postfix form, the result is the updated text itself.
    auto next = static_cast<uint32_t>(ConvertLong()) + 1u;
    s_ = std::to_string(next);
    return *this;
}

int SIPData::Clamp(int pos) const {
    if (pos < 0)
        return 0;
    return pos > length() ? length() : pos;
}

int SIPData::FindBytes(const char* p, int n, int from, bool noCase) const {
    int len = length();
    // An empty text holds no match, not even for an empty pattern; this has to come before the n
    // == 0 case, which would answer 0.
    if (len == 0)
        return npos;
    if (from < 0)
        from = 0;
    if (from > len)
        return npos;
    if (n == 0) {
        // An empty pattern stands wherever the search starts; at the very end
        // of the text it is taken as standing at its start.
        return from < len ? from : 0;
    }
    if (!noCase) {
        size_t at = s_.find(p, static_cast<size_t>(from), static_cast<size_t>(n));
        return at == std::string::npos ? npos : static_cast<int>(at);
    }
    char first = Fold(p[0]);
    for (int i = from; i + n <= len; ++i) {
        if (Fold(s_[static_cast<size_t>(i)]) == first && Order(s_.data() + i, n, p, n, true) == 0)
            return i;
    }
    return npos;
}

int SIPData::Find(const char* s, int n, int from) const {
    int sn = TextLength(s);
    if (n > 0 && n < sn)
        sn = n;
    return FindBytes(s == nullptr ? "" : s, sn, from, false);
}

int SIPData::Find(const SIPData& s, int from) const { return FindBytes(s.c_str(), s.length(), from, false); }

int SIPData::Findi(const char* s, int n, int from) const {
    int sn = TextLength(s);
    if (n > 0 && n < sn)
        sn = n;
    return FindBytes(s == nullptr ? "" : s, sn, from, true);
}

int SIPData::ScanForward(const SIPData& set, int from, bool inSet) const {
    if (inSet && set.length() <= 4) {
        // The usual sets are a few separators: no table to build for them.
        size_t at = s_.find_first_of(set.s_, static_cast<size_t>(Clamp(from)));
        return at == std::string::npos ? npos : static_cast<int>(at);
    }
    ByteSet members(set);
    for (int i = Clamp(from); i < length(); ++i) {
        if (members(s_[static_cast<size_t>(i)]) == inSet)
            return i;
    }
    return npos;
}

int SIPData::ScanBackward(const SIPData& set, int from, bool inSet) const {
    // A negative start ends the search here, where the forward scan would begin at 0. A caller can
    // therefore step back with from - 1 past the front.
    if (from < 0)
        return npos;
    if (inSet && set.length() <= 4) {
        size_t start = from >= length() ? std::string::npos : static_cast<size_t>(from);
        size_t at = s_.find_last_of(set.s_, start);
        return at == std::string::npos ? npos : static_cast<int>(at);
    }
    ByteSet members(set);
    for (int i = (from >= length() ? length() - 1 : from); i >= 0; --i) {
        if (members(s_[static_cast<size_t>(i)]) == inSet)
            return i;
    }
    return npos;
}

int SIPData::Find_first_of(const SIPData& set, int from) const { return ScanForward(set, from, true); }

int SIPData::Find_first_not_of(const SIPData& set, int from) const { return ScanForward(set, from, false); }

int SIPData::Find_last_of(const SIPData& set, int from) const { return ScanBackward(set, from, true); }

int SIPData::Find_last_not_of(const SIPData& set, int from) const { return ScanBackward(set, from, false); }

SIPData SIPData::GetLine(bool* notFound) {
    size_t k = s_.find('\n');
    if (notFound != nullptr)
        *notFound = (k == std::string::npos);
    // A last line without LF stays in the text and is reported as not found. A blank line also
    // returns the empty string but sets *notFound to false, so that flag is what tells the two
    // apart.
    if (k == std::string::npos)
        return SIPData();
    size_t end = (k > 0 && s_[k - 1] == '\r') ? k - 1 : k;
    SIPData line(s_.data(), static_cast<int>(end));
    s_.erase(0, k + 1);
    return line;
}

SIPData SIPData::MatchChar(const char* set, char* found) {
    if (found != nullptr)
        *found = '\0';
    if (set == nullptr)
        return SIPData();
    for (size_t k = 0; k < s_.size(); ++k) {
        if (!isIn(s_[k], set))
            continue;
        if (found != nullptr)
            *found = s_[k];
        SIPData piece(s_.data(), static_cast<int>(k));
        s_.erase(0, k + 1);
        return piece;
    }
    return SIPData();
}

SIPData SIPData::Parse(const char* set, bool* notFound) { return ParseOutsideQuotes(set, false, false, notFound); }

SIPData SIPData::ParseOutsideQuotes(const char* set, bool quotes, bool angles, bool* notFound) {
    if (notFound != nullptr)
        *notFound = true;
    if (set == nullptr)
        return SIPData();
    bool inQuotes = false;
    bool inAngle = false;
    for (size_t k = 0; k < s_.size(); ++k) {
        char c = s_[k];
        // As in a header line: a backslash takes the next character with it,
        // so that \" neither opens nor closes a quoted string.
        if (c == '\\' && quotes && k + 1 < s_.size()) {
            ++k;
            continue;
        }
        if (c == '"' && quotes && !inAngle)
            inQuotes = !inQuotes;
        else if (c == '<' && angles && !inQuotes)
            inAngle = true;
        else if (c == '>' && angles && !inQuotes)
            inAngle = false;
        // A quote or bracket that never closes hides the rest of the text from this test, and the
        // call ends with nothing cut.
        if (inQuotes || inAngle || !isIn(c, set))
            continue;
        // Swallows the whole run of separators, so adjacent ones leave no empty piece between
        // them: "a,b",,c with set "," and quotes on returns "a,b" with its quotes and leaves c.
        size_t j = k + 1;
        while (j < s_.size() && isIn(s_[j], set))
            ++j;
        SIPData piece(s_.data(), static_cast<int>(k));
        s_.erase(0, j);
        if (notFound != nullptr)
            *notFound = false;
        return piece;
    }
    return SIPData();
}

SIPData SIPData::Split(const char* sep, bool* notFound, bool keepSep) {
    return Split(SIPData(sep), notFound, keepSep);
}

SIPData SIPData::Split(const SIPData& sep, bool* notFound, bool keepSep) {
    int k = sep.empty() ? npos : Find(sep);
    if (notFound != nullptr)
        *notFound = (k == npos);
    if (k == npos)
        return SIPData();
    // For "a;b" cut at ";", keepSep false leaves "a" and returns ";b"; keepSep true leaves "a;"
    // and returns "b". The rest must be copied before the erase discards it.
    int cut = keepSep ? k + sep.length() : k;
    SIPData rest(s_.data() + cut, length() - cut);
    s_.erase(static_cast<size_t>(cut));
    return rest;
}

SIPData SIPData::Match(const char* pattern, bool* notFound) { return Match(SIPData(pattern), notFound); }

SIPData SIPData::Match(const SIPData& pattern, bool* notFound) {
    int k = pattern.empty() ? npos : Find(pattern);
    if (notFound != nullptr)
        *notFound = (k == npos);
    if (k == npos)
        return SIPData();
    s_.erase(static_cast<size_t>(k));
    return pattern;
}

SIPData SIPData::Match(const char* pattern, SIPData* before, bool replace, const SIPData& replacement) {
    SIPData p(pattern);
    int k = p.empty() ? npos : Find(p);
    if (k == npos)
        return SIPData();
    bool gotText = false;
    // With "bob@host", pattern "@" and replace with an empty replacement, before gets "bob", the
    // text becomes "host" and "@" is returned. A match at position 0 returns the empty string as a
    // miss does, though replace still changes the text.
    if (before != nullptr) {
        *before = SubString(0, k);
        gotText = !before->empty();
    }
    if (replace)
        s_ = replacement.s_ + s_.substr(static_cast<size_t>(k + p.length()));
    return gotText ? p : SIPData();
}

SIPData SIPData::SubString(int from, int to) const {
    if (to == npos || to < 0)
        to = length();
    from = Clamp(from);
    to = Clamp(to);
    if (from >= to)
        return SIPData();
    return SIPData(s_.data() + from, to - from);
}

SIPData SIPData::GetDataUpto(int from, int to) const {
    SIPData piece = SubString(from, to);
    size_t nul = piece.s_.find('\0');
    if (nul != std::string::npos)
        piece.s_.erase(nul);
    return piece;
}

SIPData SIPData::GetDataBetween(int a, int b) const {
    // Either position may be a failed search. Testing a against npos first also keeps a + 1 from
    // overflowing; a = -1 starts at the first character. For "<bob>", a = 0 and b = 4 give "bob".
    if (a == npos || b == npos || a < -1 || b <= a + 1)
        return SIPData();
    SIPData piece = GetDataUpto(a + 1, b);
    piece.RemoveSpaces();
    return piece;
}

SIPData& SIPData::replace(int from, int to, const char* p, int n) {
    from = Clamp(from);
    to = (to == npos || to < 0) ? length() : Clamp(to);
    if (to < from)
        to = from;
    s_.replace(static_cast<size_t>(from), static_cast<size_t>(to - from), p == nullptr ? "" : p,
               p == nullptr || n < 0 ? 0 : static_cast<size_t>(n));
    return *this;
}

SIPData& SIPData::Replace(int pos, int n, const SIPData& s) {
    pos = Clamp(pos);
    // Comparing n with the remaining length avoids computing pos + n for a huge n, which could
    // overflow int.
    int to = (n < 0 || n > length() - pos) ? length() : pos + n;
    return replace(pos, to, s.c_str(), s.length());
}

void SIPData::Expand(const SIPData& start, const SIPData& from, const SIPData& to, const SIPData& end) {
    if (start.empty() || from.empty())
        return;
    int pos = Find(start);
    if (pos == npos)
        return;
    int stop = end.empty() ? npos : Find(end, pos + start.length());
    if (stop == npos)
        stop = length();
    for (int at = Find(from, pos); at != npos && at + from.length() <= stop; at = Find(from, at)) {
        Replace(at, from.length(), to);
        // Steps over the inserted text, so a replacement that contains from is not expanded again,
        // then looks for end afresh because the replacement may have moved it. With start "?",
        // from "a", to "aa" and end "#", "x?a=a#a" becomes "x?aa=aa#a".
        at += to.length();
        stop = end.empty() ? npos : Find(end, at);
        if (stop == npos)
            stop = length();
    }
}

SIPData& SIPData::RemoveSpaces() { return Trim(false); }

SIPData& SIPData::RemoveBlanks() { return Trim(true); }

SIPData& SIPData::Trim(bool tabs) {
    size_t n = s_.size();
    size_t first = 0;
    while (first < n && (s_[first] == ' ' || (tabs && s_[first] == '\t')))
        ++first;
    size_t end = n;
    while (end > first && (s_[end - 1] == ' ' || (tabs && s_[end - 1] == '\t')))
        --end;
    if (end < n)
        s_.erase(end);
    if (first > 0)
        s_.erase(0, first);
    return *this;
}

SIPData& SIPData::RemoveLWS() {
    // Adding 2 to i keeps the test right for texts shorter than two bytes, where size() - 2 would
    // wrap. The length is unchanged, so "a\r\n b" becomes "a", three spaces and "b".
    for (size_t i = 0; i + 2 < s_.size(); ++i) {
        if (s_[i] == '\r' && s_[i + 1] == '\n' && (s_[i + 2] == ' ' || s_[i + 2] == '\t')) {
            s_[i] = ' ';
            s_[i + 1] = ' ';
        }
    }
    return *this;
}

SIPData& SIPData::RemoveAll(const char* set) {
    Storage kept;
    kept.reserve(s_.size());
    for (char c : s_) {
        if (!isIn(c, set))
            kept += c;
    }
    s_.swap(kept);
    return *this;
}

SIPData& SIPData::RemoveWS() { return RemoveAll(" \t\r\n"); }

SIPData& SIPData::RemoveVisualSeparators() { return RemoveAll("()-."); }

SIPData& SIPData::Lowercase() {
    for (char& c : s_)
        c = Fold(c);
    return *this;
}

SIPData& SIPData::Uppercase() {
    for (char& c : s_) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - ('a' - 'A'));
    }
    return *this;
}

SIPData SIPData::ConvertEscaped() const {
    if (s_.find('%') == std::string::npos)
        return *this;
    SIPData out;
    out.s_.reserve(s_.size());
    size_t n = s_.size();
    for (size_t i = 0; i < n; ++i) {
        char c = s_[i];
        // An incomplete or malformed escape is copied as it stands. After a decode i skips both
        // digits, so the result is not decoded again: "%2541" gives "%41".
        int hi = (c == '%' && i + 2 < n) ? HexDigit(s_[i + 1]) : -1;
        int lo = hi >= 0 ? HexDigit(s_[i + 2]) : -1;
        if (lo < 0) {
            out.s_ += c;
            continue;
        }
        out.s_ += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

long SIPData::ConvertLong() const {
    size_t i = 0;
    size_t n = s_.size();
    while (i < n && IsSpace(s_[i]))
        ++i;
    bool negative = false;
    if (i < n && s_[i] == '-') {
        negative = true;
        ++i;
    }
    // Unsigned arithmetic makes overflow wrap instead of being undefined: "4294967295" gives -1.
    // Reading stops at the first non-digit, so "12;x" gives 12, and "+5" gives 0 because only a
    // minus sign is accepted.
    uint32_t value = 0;
    for (; i < n && s_[i] >= '0' && s_[i] <= '9'; ++i)
        value = value * 10u + static_cast<uint32_t>(s_[i] - '0');
    if (negative)
        value = 0u - value;
    return static_cast<long>(static_cast<int32_t>(value));
}

double SIPData::ConvertDouble() const {
    size_t i = 0;
    size_t n = s_.size();
    while (i < n && IsSpace(s_[i]))
        ++i;
    bool negative = false;
    if (i < n && s_[i] == '-') {
        negative = true;
        ++i;
    }
    double integer = 0;
    for (; i < n && s_[i] >= '0' && s_[i] <= '9'; ++i)
        integer = integer * 10 + (s_[i] - '0');
    double fraction = 0;
    if (i < n && s_[i] == '.') {
        // Each further digit weighs a tenth of the one before, so 2.75 is 2 + 0.7 + 0.05. There is
        // no exponent form: "1e3" gives 1.
        double scale = 0.1;
        for (++i; i < n && s_[i] >= '0' && s_[i] <= '9'; ++i, scale /= 10)
            fraction += (s_[i] - '0') * scale;
    }
    double value = integer + fraction;
    return negative ? -value : value;
}

bool operator==(const char* text, const SIPData& s) { return s == text; }

bool operator!=(const char* text, const SIPData& s) { return s != text; }

bool IsEqualNoCase(const SIPData& a, const SIPData& b) {
    return a.length() == b.length() && Order(a.c_str(), a.length(), b.c_str(), b.length(), true) == 0;
}

bool IsEqualNoCase(const char* s, const SIPData& b) {
    // Makes sure s holds at least b.length() bytes before Order reads that many. An empty b
    // matches any non-null s.
    if (s == nullptr || TextLength(s) < b.length())
        return false;
    return Order(s, b.length(), b.c_str(), b.length(), true) == 0;
}

// strchr also finds the terminating NUL, so c has to be tested first or NUL would belong to every
// set.
bool isIn(char c, const char* set) { return c != '\0' && set != nullptr && std::strchr(set, c) != nullptr; }

std::ostream& operator<<(std::ostream& out, const SIPData& s) { return out.write(s.c_str(), s.length()); }

std::string_view TrimEscapedBlanks(std::string_view element, std::string_view text) {
    for (;;) {
        // element must point into text, because its end offset comes from subtracting the two data
        // pointers.
        size_t end = static_cast<size_t>(element.data() - text.data()) + element.size();
        size_t backslashes = 0;
        while (backslashes < element.size() && element[element.size() - 1 - backslashes] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0 || end >= text.size() || (text[end] != ' ' && text[end] != '\t'))
            return element;
        element = TrimBlanks(element.substr(0, element.size() - 1));
    }
}

size_t FindOutsideQuotes(std::string_view text, char c, size_t from) {
    const size_t n = text.size();
    bool quoted = false;
    bool angle = false;
    size_t quoteAt = from;
    for (size_t i = from; i <= n; ++i) {
        if (i == n) {
            if (!quoted)
                break;
            // The quote opened no quoted string: read on from just past it.
            // It is the last quote of the text, so this happens once.
            quoted = false;
            i = quoteAt;
            continue;
        }
        char x = text[i];
        // Tested before x changes the state, so a search for '<' stops at the bracket itself. In
        // "a,b",c with its quotes, the comma at 2 is skipped and 5 is returned.
        if (x == c && !quoted && !angle)
            return i;
        if (x == '\\' && i + 1 < n) {
            ++i;
        } else if (x == '"' && !angle) {
            quoted = !quoted;
            quoteAt = i;
        } else if (x == '<' && !quoted) {
            angle = true;
        } else if (x == '>' && !quoted) {
            angle = false;
        }
    }
    return std::string_view::npos;
}
