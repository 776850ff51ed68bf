#pragma once
// SIPData: the SIP layer's own byte string. Every text of the SIP layer is
// held in one, and its cutting operations (take a line, cut at a pattern or at
// the first of a set of characters, outside quotes and brackets) are what the
// SIP parsers are built from. Characters are bytes; NUL bytes inside the text
// are kept and searches and comparisons go by the length, so a NUL inside a
// received message never ends one early. Every position handed in is clamped
// to the text, and an out-of-range piece is the empty string.
// The storage of a text made or grown while a message is being parsed comes
// from that message's arena (SIPArena), like the message's other parts, and
// holds the arena until the text lets go of it; any other text's storage
// comes from the heap. A text's storage always goes with the text, however
// long it lives.
// Used by one thread at a time (the call-control thread); owns its storage.

#include "sip/sipdata/SIPArena.h"

#include <algorithm>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

class SIPData {
public:
    // The position a search returns when nothing is found.
    static constexpr int npos = 0x7fffffff;

    SIPData() = default;
    SIPData(int capacity, bool);
    // Built in place: most texts are short and fit the string itself.
    SIPData(const char* text) : s_(text == nullptr ? "" : text) {}  // NOLINT: texts convert implicitly, as everywhere in the layer
    SIPData(const char* p, int n);
    SIPData(const std::string& text) : s_(text.data(), text.size()) {}  // NOLINT
    explicit SIPData(std::string_view text) : s_(text) {}
    explicit SIPData(int value);
    explicit SIPData(unsigned long value);
    SIPData(double value, int decimals);
    explicit SIPData(char c) : s_(1, c) {}
    explicit SIPData(bool b) : s_(b ? "true" : "false") {}
    SIPData(const SIPData&) = default;
    SIPData(SIPData&&) noexcept = default;
    ~SIPData() = default;

    SIPData& operator=(const char* text);
    SIPData& operator=(const SIPData&) = default;
    SIPData& operator=(SIPData&&) noexcept = default;

    int length() const { return static_cast<int>(s_.size()); }
    bool empty() const { return s_.empty(); }
    // The text, always followed by a NUL byte.
    const char* c_str() const { return s_.c_str(); }
    // A copy of the text as a standard-library string.
    std::string str() const { return std::string(s_.data(), s_.size()); }
    // The text as a view, valid until the string next changes.
    std::string_view View() const { return s_; }
    SIPData& Assign(std::string_view text) {
        s_.assign(text.data(), text.size());
        return *this;
    }

    // Character i; an index outside the text yields the first character
    // (NUL for the empty string).
    char operator[](int i) const { return GetChar(i); }
    char GetChar(int i) const {
        if (i < 0 || i >= length())
            return s_.empty() ? '\0' : s_[0];
        return s_[static_cast<size_t>(i)];
    }
    // Sets character i, lengthening the text with NUL bytes when i lies past it.
    void setchar(int i, char c);
    // n = 0: the string's own text. Otherwise copies at most n-1 characters
    // and a NUL into dst and returns dst.
    const char* GetSIPData(char* dst, int n) const;
    void resize(int n) { SetBufferSize(n); }
    // Makes room for at least n characters; text and length stay.
    void SetBufferSize(int n);
    void Erase() { s_.clear(); }
    std::string ConvertString() const { return std::string(s_.data(), std::min(s_.size(), s_.find('\0'))); }

    // Equality is exact and by length; a null text is never equal.
    bool operator==(const char* text) const {
        return text != nullptr && std::string_view(text) == std::string_view(s_);
    }
    bool operator==(const SIPData& other) const { return s_ == other.s_; }
    bool operator!=(const char* text) const { return !(*this == text); }
    bool operator!=(const SIPData& other) const { return s_ != other.s_; }
    bool operator<(const SIPData& other) const { return s_ < other.s_; }
    bool operator>(const SIPData& other) const { return s_ > other.s_; }
    bool operator<(const char* text) const;
    bool operator>(const char* text) const;
    // Ordering of the first n characters of both texts: negative, 0 or positive.
    int Compare(const char* s, int n) const;
    // 0 when the text begins with s.
    int Compare(const SIPData& s) const;
    int CompareNoCase(const char* s, int n) const;
    int CompareNoCase(const SIPData& s) const;

    SIPData operator+(const SIPData& other) const;
    SIPData operator+(const char* text) const;
    SIPData operator+(char c) const;
    // Appending is inline: the layer renders its texts piece by piece.
    SIPData& operator+=(const SIPData& other) {
        s_.append(other.s_);
        return *this;
    }
    SIPData& operator+=(const char* text) {
        if (text != nullptr)
            s_.append(text);
        return *this;
    }
    SIPData& operator+=(char c) {
        s_.push_back(c);
        return *this;
    }
    // Appends n bytes from p.
    SIPData& Append(const char* p, int n) {
        if (p != nullptr && n > 0)
            s_.append(p, static_cast<size_t>(n));
        return *this;
    }
    // A counter held as text: becomes the unsigned decimal text of its value + 1.
    SIPData& operator++(int);

    // Searches; positions count from 0, npos when absent. n = 0: all of s.
    int Find(const char* s, int n = 0, int from = 0) const;
    int Find(const SIPData& s, int from = 0) const;
    int Findi(const char* s, int n = 0, int from = 0) const;
    int Find_first_of(const SIPData& set, int from = 0) const;
    int Find_first_not_of(const SIPData& set, int from = 0) const;
    // Backwards from from (npos: from the end).
    int Find_last_of(const SIPData& set, int from = npos) const;
    int Find_last_not_of(const SIPData& set, int from = npos) const;

    // Cutting operations: each returns the piece in front of a separator and
    // takes it off the text. Nothing found: the empty string, the text
    // unchanged, and *notFound true (or *found NUL).
    // The first line, less a CR before its LF; the LF goes too.
    SIPData GetLine(bool* notFound = nullptr);
    // The text before the first character of set; that character goes too.
    SIPData MatchChar(const char* set, char* found);
    // As MatchChar, and the run of set characters after it goes too.
    SIPData Parse(const char* set, bool* notFound = nullptr);
    // As Parse, not testing characters inside double quotes (quotes) or
    // angle brackets (angles). With quotes, a backslash escapes the character
    // after it, as in a header line.
    SIPData ParseOutsideQuotes(const char* set, bool quotes, bool angles, bool* notFound = nullptr);
    // Cuts at the first sep: returns what follows the cut point and keeps
    // what is before it; the cut point is behind sep when keepSep is true.
    SIPData Split(const char* sep, bool* notFound = nullptr, bool keepSep = false);
    SIPData Split(const SIPData& sep, bool* notFound = nullptr, bool keepSep = false);
    // Keeps the text before pattern and returns the pattern.
    SIPData Match(const char* pattern, bool* notFound = nullptr);
    SIPData Match(const SIPData& pattern, bool* notFound = nullptr);
    // before (when given) gets the text in front of pattern; with replace the
    // text becomes replacement followed by what came after the pattern.
    // Returns the pattern when before got a non-empty text.
    SIPData Match(const char* pattern, SIPData* before, bool replace, const SIPData& replacement);

    // Characters from to to-1 (to = npos or -1: to the end).
    SIPData SubString(int from, int to) const;
    // As SubString, ending early at a NUL byte.
    SIPData GetDataUpto(int from, int to) const;
    // The characters strictly between a and b, ending early at a NUL byte,
    // with spaces removed at both ends.
    SIPData GetDataBetween(int a, int b) const;

    // Characters from to to-1 become the n bytes at p.
    SIPData& replace(int from, int to, const char* p, int n);
    SIPData& Replace(int pos, int n, const SIPData& s);
    // Between the first start and the next end, every from becomes to.
    void Expand(const SIPData& start, const SIPData& from, const SIPData& to, const SIPData& end);
    // Leading and trailing spaces (0x20 only).
    SIPData& RemoveSpaces();
    // Leading and trailing spaces and tabs.
    SIPData& RemoveBlanks();
    // Every CR LF followed by a space or tab becomes two spaces.
    SIPData& RemoveLWS();
    SIPData& RemoveWS();
    SIPData& RemoveVisualSeparators();
    SIPData& Lowercase();
    SIPData& Uppercase();
    // The text with every "%" and two hexadecimal digits decoded to the byte
    // they give; an escaped NUL stays in the text as a byte.
    SIPData ConvertEscaped() const;

    int ConvertInt() const { return static_cast<int>(ConvertLong()); }
    // Signed decimal after white space; 0 without digits; wraps in 32 bits.
    long ConvertLong() const;
    double ConvertDouble() const;

private:
    int Clamp(int pos) const;
    // Orders the first n characters of the text and of the sn bytes at s
    // (n < 0: all of both).
    int ComparePrefix(const char* s, int sn, int n, bool noCase) const;
    SIPData& Trim(bool tabs);
    // Removes every character of set.
    SIPData& RemoveAll(const char* set);
    // The first (last) position from from on (back) whose character is in
    // set (inSet) or is not.
    int ScanForward(const SIPData& set, int from, bool inSet) const;
    int ScanBackward(const SIPData& set, int from, bool inSet) const;
    int FindBytes(const char* p, int n, int from, bool noCase) const;

    using Storage = std::basic_string<char, std::char_traits<char>, SIPArenaAllocator<char>>;
    explicit SIPData(Storage&& text) : s_(std::move(text)) {}

    Storage s_;
};

// The first position from from on of a character of set, or npos; a plain
// scan, for the short sets the parsers cut at.
inline size_t FindFirstOf(std::string_view text, std::string_view set, size_t from = 0) {
    for (size_t i = from; i < text.size(); ++i) {
        for (char c : set) {
            if (text[i] == c)
                return i;
        }
    }
    return std::string_view::npos;
}

// The last position of a character of set, or npos.
inline size_t FindLastOf(std::string_view text, std::string_view set) {
    for (size_t i = text.size(); i > 0; --i) {
        for (char c : set) {
            if (text[i - 1] == c)
                return i - 1;
        }
    }
    return std::string_view::npos;
}

// text without its leading and trailing spaces and tabs.
inline std::string_view TrimBlanks(std::string_view text) {
    size_t first = 0;
    while (first < text.size() && (text[first] == ' ' || text[first] == '\t'))
        ++first;
    size_t end = text.size();
    while (end > first && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    return text.substr(first, end - first);
}

// element, trimmed, views text. A trailing blank that a backslash escaped is
// trimmed with that backslash: left alone, the backslash would escape what
// follows the element when it is rendered (the comma that joins the next
// element of a list, the bracket that closes a URI).
std::string_view TrimEscapedBlanks(std::string_view element, std::string_view text);

// The first position from from on of c outside quoted strings and angle
// brackets, or npos, as the elements of a header list are told apart: a
// backslash escapes the character after it, a quote within angle brackets
// opens no quoted string, nor does a quote that never closes. c is none of
// the characters " > \\; for '<' it is the first one outside quoted strings.
size_t FindOutsideQuotes(std::string_view text, char c, size_t from = 0);

bool operator==(const char* text, const SIPData& s);
bool operator!=(const char* text, const SIPData& s);
// Same length and equal ignoring ASCII case.
bool IsEqualNoCase(const SIPData& a, const SIPData& b);
// s begins with b, ignoring ASCII case.
bool IsEqualNoCase(const char* s, const SIPData& b);
// c is one of the characters of the NUL-terminated set (NUL never is).
bool isIn(char c, const char* set);
std::ostream& operator<<(std::ostream& out, const SIPData& s);
