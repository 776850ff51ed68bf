#pragma once
// UString: the system's general string. UTF-8 text in a growable, terminated
// buffer, with a 32-bit wide copy made on demand for the H.323 side, printf
// formatting, the escapes of directory filters and URLs, and comparisons.
// A UString belongs to one thread: even reading the wide form rebuilds the
// wide copy. It owns both of its buffers (taken from the heap).
//
// Lengths and indexes count bytes of the UTF-8 text. A string without buffer
// reads as the empty string. Callers may write into the text through
// operator char* after SetLength; they call Dirty() afterwards so that the
// wide copy is rebuilt. The string keeps the length of a text it changed
// itself, so that appends cost the same however long the text grows; it
// counts again once the text has been handed out writable.

#include "kernel/OSConsole.h"
#include "kernel/OSLink.h"

#include <atomic>
#include <cstdarg>

class UString : public OSListObj {
public:
    UString();
    UString(const UString& other);
    UString(UString&& other) noexcept;
    UString(const char* s);
    UString(const unsigned char* s);
    UString(const wchar_t* s);
    ~UString() override;

    UString& operator=(const UString& other);
    UString& operator=(UString&& other) noexcept;
    UString& operator=(const char* s);
    UString& operator=(const unsigned char* s);
    UString& operator=(const wchar_t* s);

    // The text, or a shared empty string (never to be written) without buffer.
    operator char*() const;
    // The wide copy, rebuilt when the text changed since it was made; a shared
    // empty wide string for an empty text. Conversion stops at the first
    // ill-formed UTF-8 sequence.
    operator wchar_t*() const;
    // The byte at i as a signed value; 0 outside [0, length).
    char operator[](int i) const;

    int GetLength() const;
    bool IsEmpty() const;
    // Bytes the text buffer holds, the terminator included; 0 without buffer.
    int Capacity() const { return capacity; }
    // Makes room for n bytes and a terminator; the text is unchanged.
    void SetLength(int n);
    // The text from byte n on, or an empty string unless 0 <= n < length.
    UString Mid(int n) const;
    // Puts the fields into the state of a new string without releasing any
    // buffer: only for a UString in raw memory.
    void Init();
    void Dirty() {
        dirty = 1;
        knownLength = -1;
    }
    // The capacity a buffer asked to hold n bytes is given: the smallest of
    // 64, 128, 256, 1024, 4096 and 8192 that exceeds n + 1, or n + 1 above.
    static int LengthRound(int n);

    UString& operator+=(const UString& other);
    UString& operator+=(const char* s);
    UString& operator+=(char c);
    // Appends the ASCII letters of s.
    void AddStripped(const char* s);
    // Replaces the text with one line of the C stream file (a FILE*), cut at
    // its line feed; a line longer than the buffer is left in the stream for
    // the next call. False, with an empty text, at end of file or on error.
    bool fgets(void* file);
    // Replaces the text with the formatted arguments; the formatted length,
    // or -1 (empty text) when the format cannot be produced.
    int Format(const char* fmt, ...) OS_PRINTF(2, 3);
    int vFormat(const char* fmt, va_list args) OS_PRINTF(2, 0);
    // Replaces the first occurrence of find; true when there was one.
    bool Replace(const char* find, const char* with);
    // Replaces every occurrence of find, left to right, each search going on
    // after the text just put in; true when there was at least one.
    bool ReplaceAll(const char* find, const char* with);
    void StripNonNumeric();
    // Removes leading and trailing blanks, tabs, carriage returns and line feeds.
    void Trim();
    // Sets the text to s with "(", ")", "*" and "\" written as "\" and two
    // uppercase hex digits: a value in a directory search filter.
    void SlashHex(const char* s);
    // The same leaving "*" alone, so that it stays a wildcard.
    void SlashHex2(const char* s);
    // Sets the text to s with a backslash before each ", ' and \.
    void EscapeMySQL(const char* s);
    // Appends s for use in a URL: every byte outside the unreserved set of
    // RFC 3986 (letters, digits, "-", ".", "_", "~") is percent-encoded.
    void AppendSafe(const char* s);
    // The same; kept for the callers that name it.
    void AppendSafe2(const char* s);

private:
    // Makes the text buffer hold n bytes and a terminator, keeping the text.
    void Allocate(int n);
    void wAllocate(int n) const;
    void Release();
    // Appends n bytes of s (which must not lie in this string's buffer).
    void Append(const char* s, int n);
    // Whether s points into this string's text buffer, where a change of the
    // text could move or overwrite it.
    bool Aliases(const char* s) const;
    // Records a change of the text this object made, to n bytes.
    void Changed(int n) {
        dirty = 1;
        knownLength = n;
    }
    // Empties the text, keeping the buffer.
    void Clear();
    void AssignWide(const wchar_t* s);
    // Sets the text to s with the bytes in escaped written as "\XX".
    void SetSlashHex(const char* s, const char* escaped);

    char* text = nullptr;
    int capacity = 0;
    mutable wchar_t* wide = nullptr;
    mutable int wideCapacity = 0;
    mutable char dirty = 1;
    // The length of the text, or -1 when it must be counted: after the text
    // was handed out through operator char*, Dirty or SetLength.
    // Atomic: the conversions of a string that several threads read (the
    // user's name among them) reset and count it.
    mutable std::atomic<int> knownLength{-1};

    friend int UStringCompare(const UString& a, const char* b);
};

bool operator==(const UString& a, const UString& b);
bool operator==(const UString& a, const char* b);
bool operator==(const char* a, const UString& b);
bool operator!=(const UString& a, const UString& b);
bool operator!=(const UString& a, const char* b);
bool operator!=(const char* a, const UString& b);
bool operator<(const UString& a, const UString& b);
bool operator<(const UString& a, const char* b);
bool operator<(const char* a, const UString& b);
bool operator>(const UString& a, const UString& b);
bool operator>(const UString& a, const char* b);
bool operator>(const char* a, const UString& b);
bool operator<=(const UString& a, const UString& b);
bool operator<=(const UString& a, const char* b);

UString operator+(const UString& a, const UString& b);
UString operator+(const UString& a, const char* b);
UString operator+(const char* a, const UString& b);
