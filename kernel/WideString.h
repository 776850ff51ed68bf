#pragma once
// Routines for the 32-bit wide-character strings of the H.323 stack. They
// tolerate null pointers and always terminate where they say they do; they
// live in the project's namespace so that they never stand in for the C
// library's functions of the same names.

#include <cstddef>

namespace tyx {

// Narrows: the low 8 bits of each character, at most n characters, stopping
// at the terminator; terminates only when the source ended before n.
// Returns the number of characters copied.
unsigned long wcstostr(char* out, const wchar_t* in, unsigned long n);
// Widens each byte as an unsigned value (0xE9 gives 233), same limit and
// termination rule. Returns the number copied.
unsigned long strtowcs(wchar_t* out, const char* in, unsigned long n);
// Characters before the terminator; 0 for a null pointer.
std::size_t wcslen(const wchar_t* s);
// Copies the string and its terminator; a null source yields "".
wchar_t* wcscpy(wchar_t* out, const wchar_t* in);
// Copies at most n characters and always terminates: out holds n + 1.
wchar_t* wcsncpy(wchar_t* out, const wchar_t* in, int n);
// The difference of the first differing characters, 0 when equal; a null
// string compares as the empty string.
int wcscmp(const wchar_t* a, const wchar_t* b);
// As wcscmp over at most n characters; 0 when n is 0.
int wcsncmp(const wchar_t* a, const wchar_t* b, int n);
// A copy of s from malloc, released with free; null for a null s.
char* sp_strdup(const char* s);

}  // namespace tyx
