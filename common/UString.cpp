/*
 * Implements a growable, NUL-terminated byte string that is read as UTF-8 when a wide form is
 * asked for. An edit makes room with Allocate, writes the bytes and the terminator, and then
 * reports the new length through Changed. GetLength uses that length while it is known and counts
 * otherwise, and the wide copy is built on demand and reused until dirty is set. Methods that
 * rewrite text from an argument mostly build a second string and move it in, so the argument may
 * point into the string being changed. Sizes that don't fit an int and failed allocations go to
 * os_fatal.
 */
#include "common/UString.h"

#include "common/ConvertUTF.h"
#include "kernel/WideString.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

static_assert(sizeof(wchar_t) == sizeof(UTF32), "wide characters are UTF-32");

namespace {

// What a string without buffer reads as. Callers get them as writable
// pointers for the old interface's sake and must not write into them.
char kEmptyText[1] = {0};
wchar_t kEmptyWide[1] = {0};

// The capacity steps below 8192; above them a buffer grows geometrically.
constexpr int kSteps[] = {64, 128, 256, 1024, 4096, 8192};
// Must equal the last entry of kSteps, because GrownCapacity takes any result below it as a fixed
// step.
constexpr int kLargestStep = 8192;

// Characters converted per round between the wide form and UTF-8; the
// conversions work on UTF32 units, which the wide buffer is copied through.
constexpr int kChunk = 256;

// The capacity for a buffer of old capacity that must hold n units and a
// terminator. Above the steps it at least doubles, so that a string grown by
// many small appends is copied a logarithmic number of times.
int GrownCapacity(int n, int old) {
    int wanted = UString::LengthRound(n);
    if (wanted < kLargestStep)
        return wanted;
    // Computed in long long, so that doubling a capacity above half of INT_MAX can't overflow
    // before it is capped. With old 8192 and n 8200, wanted is 8201 and the result 16384; a first
    // buffer has old 0 and gets just the 8201.
    long long doubled = 2LL * old;
    if (doubled > wanted)
        wanted = doubled > INT_MAX ? INT_MAX : static_cast<int>(doubled);
    return wanted;
}

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

// A string without buffer and a null b both compare as empty text, so the two are equal. The order
// is strcmp's byte order, with no regard to locale or case.
int UStringCompare(const UString& a, const char* b) {
    return std::strcmp(a.text != nullptr ? a.text : "", b != nullptr ? b : "");
}

UString::UString() = default;

// Copies the text alone; the new string builds its own wide copy when asked for one.
UString::UString(const UString& other) {
    if (other.text != nullptr)
        Append(other.text, other.GetLength());
}

// Takes both buffers and leaves other as a string without buffer, which can be used again and
// whose destructor has nothing to free.
UString::UString(UString&& other) noexcept
    : text(std::exchange(other.text, nullptr)),
      capacity(std::exchange(other.capacity, 0)),
      wide(std::exchange(other.wide, nullptr)),
      wideCapacity(std::exchange(other.wideCapacity, 0)),
      dirty(std::exchange(other.dirty, 1)),
      knownLength(other.knownLength.exchange(-1)) {}

UString::UString(const char* s) {
    if (s != nullptr)
        *this = s;
}

UString::UString(const unsigned char* s) : UString(reinterpret_cast<const char*>(s)) {}

UString::UString(const wchar_t* s) { AssignWide(s); }

UString::~UString() { Release(); }

// Init must follow the two frees: move assignment stores new pointers after this call, and none of
// the old ones may stay behind to be freed twice.
void UString::Release() {
    std::free(text);
    std::free(wide);
    Init();
}

void UString::Init() {
    text = nullptr;
    capacity = 0;
    wide = nullptr;
    wideCapacity = 0;
    dirty = 1;
    // -1 stands for an unknown length, which makes GetLength count up to the terminator.
    knownLength = -1;
}

// Keeps the buffer and its capacity for the next text; Release is what gives memory back.
void UString::Clear() {
    if (text != nullptr)
        text[0] = 0;
    Changed(0);
}

UString& UString::operator=(const UString& other) {
    if (this == &other)
        return *this;
    if (other.text == nullptr) {
        Clear();
        return *this;
    }
    return *this = other.text;
}

UString& UString::operator=(UString&& other) noexcept {
    // Without this test Release would free the very buffers that are about to be taken.
    if (this == &other)
        return *this;
    Release();
    text = std::exchange(other.text, nullptr);
    capacity = std::exchange(other.capacity, 0);
    wide = std::exchange(other.wide, nullptr);
    wideCapacity = std::exchange(other.wideCapacity, 0);
    dirty = std::exchange(other.dirty, 1);
    knownLength = other.knownLength.exchange(-1);
    return *this;
}

UString& UString::operator=(const char* s) {
    if (s == nullptr) {
        Clear();
        return *this;
    }
    std::size_t length = std::strlen(s);
    // Checked before the cast to int. The margin of 2 leaves room for the terminator in the int
    // arithmetic of LengthRound.
    if (length > INT_MAX - 2)
        os_fatal("UStringX::Allocate - Out Of memory for size %zu", length);
    int n = static_cast<int>(length);
    // A source inside this text is never longer than the text, so the buffer
    // stays where it is and the move below is safe.
    Allocate(n);
    std::memmove(text, s, n);
    text[n] = 0;
    Changed(n);
    return *this;
}

UString& UString::operator=(const unsigned char* s) { return *this = reinterpret_cast<const char*>(s); }

UString& UString::operator=(const wchar_t* s) {
    AssignWide(s);
    return *this;
}

// The source may be this string's own wide copy: the text buffer is the one that grows here, and
// the wide one is left alone while it is read.
void UString::AssignWide(const wchar_t* s) {
    if (s == nullptr) {
        Clear();
        return;
    }
    std::size_t count = tyx::wcslen(s);
    if (count > (INT_MAX - 2) / 4)
        os_fatal("UStringX::Allocate - Out Of memory for size %zu", count * 4);
    // At most four bytes per character, whatever the lenient conversion does.
    Allocate(static_cast<int>(count) * 4);
    UTF8* out = reinterpret_cast<UTF8*>(text);
    // One byte is held back for the terminator written after the loop.
    UTF8* end = out + capacity - 1;
    UTF32 chunk[kChunk];
    for (std::size_t done = 0; done < count;) {
        std::size_t n = count - done < static_cast<std::size_t>(kChunk) ? count - done : kChunk;
        for (std::size_t i = 0; i < n; ++i)
            chunk[i] = static_cast<UTF32>(s[done + i]);
        const UTF32* in = chunk;
        // out runs on from round to round, while in starts again at the head of each refilled
        // chunk.
        ConvertUTF32toUTF8(&in, chunk + n, &out, end, lenientConversion);
        done += n;
    }
    *out = 0;
    Changed(static_cast<int>(out - reinterpret_cast<UTF8*>(text)));
}

UString::operator char*() const {
    // The caller may write into it, so the length is counted from now on.
    knownLength = -1;
    return text != nullptr ? text : kEmptyText;
}

// Although const, this may replace the wide buffer and so end the life of a pointer returned
// earlier. An empty string gets the shared empty text instead of a buffer of its own.
UString::operator wchar_t*() const {
    int length = GetLength();
    if (length == 0)
        return kEmptyWide;
    if (wide != nullptr && !dirty)
        return wide;
    // The byte length is room enough, as a UTF-8 sequence of one or more bytes gives one wide
    // character.
    wAllocate(length);
    const UTF8* in = reinterpret_cast<const UTF8*>(text);
    const UTF8* inEnd = in + length;
    int produced = 0;
    UTF32 chunk[kChunk];
    ConversionResult result = targetExhausted;
    // targetExhausted means that the chunk is full and input remains; in has moved on, so the next
    // round continues there. 600 ASCII characters take rounds of 256, 256 and 88. Any other result
    // ends the loop.
    while (result == targetExhausted) {
        UTF32* out = chunk;
        result = ConvertUTF8toUTF32(&in, inEnd, &out, chunk + kChunk, lenientConversion);
        for (UTF32* c = chunk; c < out; ++c)
            wide[produced++] = static_cast<wchar_t>(*c);
    }
    // An ill-formed sequence ends the copy; what came before it stays.
    wide[produced] = 0;
    dirty = 0;
    return wide;
}

// An index outside the text gives 0, also when it lies inside the buffer, where bytes of an
// earlier, longer text may remain.
char UString::operator[](int i) const {
    if (text == nullptr || i < 0 || i >= capacity)
        return 0;
    const int known = knownLength;
    if (known >= 0)
        return i < known ? text[i] : 0;
    // Looks no further than position i. For "ab" and i = 3 the limit is 4, strnlen gives 2, and
    // the result is 0.
    std::size_t limit = static_cast<std::size_t>(i) + 1;
    return strnlen(text, limit) == limit ? text[i] : 0;
}

int UString::GetLength() const {
    if (text == nullptr)
        return 0;
    const int known = knownLength;
    if (known >= 0)
        return known;
    // The count isn't stored in knownLength: a pointer handed out by the char* conversion may
    // still be written through, which would make a stored length stale.
    return static_cast<int>(strnlen(text, capacity));
}

bool UString::IsEmpty() const { return text == nullptr || text[0] == 0; }

// Makes room for n bytes and a terminator but neither cuts nor extends the text; the length
// follows from where the caller puts the terminator.
void UString::SetLength(int n) {
    Allocate(n);
    // Whoever asks for room is about to write into it.
    Dirty();
}

// n counts bytes, not characters. Mid(2) of "hello" is "llo"; a negative n, or one at or past the
// end, gives an empty string.
UString UString::Mid(int n) const {
    if (n < 0 || n >= GetLength())
        return UString();
    return UString(text + n);
}

// The step must exceed n + 1, not just reach it: 62 gives 64, but 63 gives 128. Past the steps the
// result is n + 1, capped at INT_MAX.
int UString::LengthRound(int n) {
    long long needed = static_cast<long long>(n < 0 ? 0 : n) + 1;
    for (int step : kSteps) {
        if (step > needed)
            return step;
    }
    return needed > INT_MAX ? INT_MAX : static_cast<int>(needed);
}

void UString::Allocate(int n) {
    if (n < 0)
        n = 0;
    // Room is never reduced, and a buffer that is large enough stays where it is. The assignment
    // from char* relies on this when its source lies inside the text.
    if (text != nullptr && capacity > n)
        return;
    int newCapacity = GrownCapacity(n, capacity);
    // newCapacity fails to exceed n when n is INT_MAX and the capacity was capped; that case is
    // treated like a failed malloc.
    char* buffer = newCapacity > n ? static_cast<char*>(std::malloc(newCapacity)) : nullptr;
    if (buffer == nullptr)
        os_fatal("UStringX::Allocate - Out Of memory for size %d", newCapacity);
    int length = GetLength();
    if (length > 0)
        std::memcpy(buffer, text, length);
    buffer[length] = 0;
    // Freed after the copy. From here on pointers into the old text are dead, which is why Append
    // works with an offset.
    std::free(text);
    text = buffer;
    capacity = newCapacity;
}

void UString::wAllocate(int n) const {
    if (n < 0)
        n = 0;
    if (wide != nullptr && wideCapacity > n)
        return;
    int newCapacity = GrownCapacity(n, wideCapacity);
    wchar_t* buffer =
        newCapacity > n ? static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * newCapacity)) : nullptr;
    if (buffer == nullptr)
        os_fatal("UStringX::wAllocate - Out Of memory for size %d", newCapacity);
    // The wide copy is always rebuilt whole after growing, so nothing is kept.
    buffer[0] = 0;
    std::free(wide);
    wide = buffer;
    wideCapacity = newCapacity;
}

// Tests against the whole capacity, not just the text in use.
bool UString::Aliases(const char* s) const { return text != nullptr && s >= text && s < text + capacity; }

void UString::Append(const char* s, int n) {
    if (n <= 0)
        return;
    int length = GetLength();
    // Written as a subtraction because length + n could itself overflow.
    if (n > INT_MAX - 2 - length)
        os_fatal("UStringX::Allocate - Out Of memory for size %lld", static_cast<long long>(length) + n);
    // Appending a piece of this very text: it moves with the buffer.
    std::ptrdiff_t offset = Aliases(s) ? s - text : -1;
    Allocate(length + n);
    if (offset >= 0)
        s = text + offset;
    // n was fixed before this copy overwrites the old terminator, so appending "abc" to itself
    // gives "abcabc" and stops there.
    std::memmove(text + length, s, n);
    text[length + n] = 0;
    Changed(length + n);
}

// A null other.text is harmless, since its length is then 0 and Append returns before using the
// pointer.
UString& UString::operator+=(const UString& other) {
    Append(other.text, other.GetLength());
    return *this;
}

UString& UString::operator+=(const char* s) {
    if (s == nullptr)
        return *this;
    std::size_t length = std::strlen(s);
    if (length > INT_MAX)
        os_fatal("UStringX::Allocate - Out Of memory for size %zu", length);
    Append(s, static_cast<int>(length));
    return *this;
}

// A NUL is ignored; stored, it would count in the length but end the text for every reader that
// looks for a terminator.
UString& UString::operator+=(char c) {
    if (c != 0)
        Append(&c, 1);
    return *this;
}

void UString::AddStripped(const char* s) {
    if (s == nullptr)
        return;
    // Collected apart, because s may be this text, and appending to it during the walk would move
    // the end being looked for. "a1-b" adds "ab".
    UString letters;
    for (; *s != 0; ++s) {
        if (IsLetter(static_cast<unsigned char>(*s)))
            letters += *s;
    }
    *this += letters;
}

// Reads one line without its '\n'; a '\r' before it stays. A line longer than the buffer comes in
// pieces over several calls, each returning true. An empty line also returns true, so the result
// and not the text tells the end of the file.
bool UString::fgets(void* file) {
    Allocate(512);
    Clear();
    if (file == nullptr || std::fgets(text, capacity, static_cast<FILE*>(file)) == nullptr) {
        // Cleared again because a failed read can leave anything in the buffer.
        Clear();
        return false;
    }
    char* feed = std::strchr(text, '\n');
    if (feed != nullptr)
        *feed = 0;
    Changed(static_cast<int>(std::strlen(text)));
    return true;
}

int UString::Format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int length = vFormat(fmt, args);
    va_end(args);
    return length;
}

int UString::vFormat(const char* fmt, va_list args) {
    // Formatted apart from the buffer, so the arguments may be this very text.
    char* formatted = nullptr;
    int length = fmt != nullptr ? vasprintf(&formatted, fmt, args) : -1;
    // The limit keeps length + 10 and its terminator within int. On failure the string is left
    // empty, not with its former text.
    if (length < 0 || length > INT_MAX - 12) {
        std::free(formatted);
        Clear();
        return -1;
    }
    Allocate(length + 10);
    std::memcpy(text, formatted, length + 1);
    std::free(formatted);
    // A %c of 0 ends the text early.
    Changed(static_cast<int>(std::strlen(text)));
    // This is the formatted count, which may exceed GetLength: "a%cb" with a 0 returns 3 but
    // leaves a text of length 1.
    return length;
}

bool UString::Replace(const char* find, const char* with) {
    if (find == nullptr || find[0] == 0 || text == nullptr)
        return false;
    const char* hit = std::strstr(text, find);
    if (hit == nullptr)
        return false;
    // Built apart, since find and with may point into this text. A null with adds nothing, so the
    // match is just removed.
    UString result;
    result.Append(text, static_cast<int>(hit - text));
    result += with;
    result += hit + std::strlen(find);
    *this = std::move(result);
    return true;
}

bool UString::ReplaceAll(const char* find, const char* with) {
    if (find == nullptr || find[0] == 0 || text == nullptr)
        return false;
    std::size_t findLength = std::strlen(find);
    UString result;
    const char* rest = text;
    bool replaced = false;
    // The search goes on behind the match in the old text, so inserted text is never searched and
    // replacing "a" with "aa" ends. Matches don't overlap: "aa" replaced by "b" turns "aaa" into
    // "ba".
    for (const char* hit; (hit = std::strstr(rest, find)) != nullptr; rest = hit + findLength) {
        result.Append(rest, static_cast<int>(hit - rest));
        result += with;
        replaced = true;
    }
    if (!replaced)
        return false;
    result += rest;
    *this = std::move(result);
    return true;
}

void UString::StripNonNumeric() {
    if (text == nullptr)
        return;
    // Works in place: out never gets ahead of in, so no byte is overwritten before it is read. "+1
    // (555)" becomes "1555".
    char* out = text;
    const char* end = text + GetLength();
    for (const char* in = text; in < end; ++in) {
        if (*in >= '0' && *in <= '9')
            *out++ = *in;
    }
    *out = 0;
    Changed(static_cast<int>(out - text));
}

void UString::Trim() {
    if (text == nullptr)
        return;
    int length = GetLength();
    int start = 0;
    while (start < length && IsTrimmed(text[start]))
        ++start;
    int end = length;
    // Stopping at start keeps the length from going negative when the text is all blanks.
    while (end > start && IsTrimmed(text[end - 1]))
        --end;
    std::memmove(text, text + start, end - start);
    text[end - start] = 0;
    Changed(end - start);
}

void UString::SetSlashHex(const char* s, const char* escaped) {
    UString result;
    if (s != nullptr) {
        // Room for the unescaped length; each escape takes three bytes for one, and the appends
        // grow the buffer as needed.
        result.Allocate(static_cast<int>(std::strlen(s)));
        for (; *s != 0; ++s) {
            // Unsigned, so that bytes from 0x80 up give a table index of 8 to 15 below and not a
            // negative one.
            unsigned char c = static_cast<unsigned char>(*s);
            if (std::strchr(escaped, c) == nullptr) {
                result += *s;
                continue;
            }
            // "(" is 0x28 and becomes \28. The array has no terminator, so its length is passed
            // along.
            const char hex[3] = {'\\', kHexUpper[c >> 4], kHexUpper[c & 0x0F]};
            result.Append(hex, 3);
        }
    }
    *this = std::move(result);
}

void UString::SlashHex(const char* s) { SetSlashHex(s, "()*\\"); }

// Differs from SlashHex in leaving "*" as it is.
void UString::SlashHex2(const char* s) { SetSlashHex(s, "()\\"); }

void UString::EscapeMySQL(const char* s) {
    UString result;
    if (s != nullptr) {
        result.Allocate(static_cast<int>(std::strlen(s)));
        for (; *s != 0; ++s) {
            // The backslash goes in before the byte itself, so O'Neil becomes O\'Neil; bytes other
            // than these three are copied unchanged.
            if (*s == '"' || *s == '\'' || *s == '\\')
                result += '\\';
            result += *s;
        }
    }
    *this = std::move(result);
}

// Percent-encodes s byte by byte and leaves the text already here as it is. A space becomes %20,
// and a character of two UTF-8 bytes becomes two escapes.
void UString::AppendSafe(const char* s) {
    if (s == nullptr)
        return;
    UString encoded;
    encoded.Allocate(static_cast<int>(std::strlen(s)));
    for (; *s != 0; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (IsUnreserved(c)) {
            encoded += *s;
            continue;
        }
        const char percent[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 0x0F]};
        encoded.Append(percent, 3);
    }
    *this += encoded;
}

void UString::AppendSafe2(const char* s) { AppendSafe(s); }

bool operator==(const UString& a, const UString& b) { return UStringCompare(a, b) == 0; }
bool operator==(const UString& a, const char* b) { return UStringCompare(a, b) == 0; }
bool operator==(const char* a, const UString& b) { return UStringCompare(b, a) == 0; }
bool operator!=(const UString& a, const UString& b) { return UStringCompare(a, b) != 0; }
bool operator!=(const UString& a, const char* b) { return UStringCompare(a, b) != 0; }
bool operator!=(const char* a, const UString& b) { return UStringCompare(b, a) != 0; }
bool operator<(const UString& a, const UString& b) { return UStringCompare(a, b) < 0; }
bool operator<(const UString& a, const char* b) { return UStringCompare(a, b) < 0; }
// With the plain text on the left the operands are swapped for UStringCompare, so the test of the
// sign is turned round too.
bool operator<(const char* a, const UString& b) { return UStringCompare(b, a) > 0; }
bool operator>(const UString& a, const UString& b) { return UStringCompare(a, b) > 0; }
bool operator>(const UString& a, const char* b) { return UStringCompare(a, b) > 0; }
bool operator>(const char* a, const UString& b) { return UStringCompare(b, a) < 0; }
bool operator<=(const UString& a, const UString& b) { return UStringCompare(a, b) <= 0; }
bool operator<=(const UString& a, const char* b) { return UStringCompare(a, b) <= 0; }

UString operator+(const UString& a, const UString& b) {
    UString result(a);
    result += b;
    return result;
}

UString operator+(const UString& a, const char* b) {
    UString result(a);
    result += b;
    return result;
}

// A null a gives an empty string to append to, so the result is then just b.
UString operator+(const char* a, const UString& b) {
    UString result(a);
    result += b;
    return result;
}
