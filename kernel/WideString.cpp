/*
 * Copies, converts, measures and compares strings one character at a time. The wide copy and
 * compare routines pass their sources through OrEmpty, which swaps a null pointer for a shared
 * empty string, so their loops need no null test; wcslen and the byte-string routines test for
 * null themselves. Output buffers belong to the caller, except in sp_strdup, which allocates.
 */
#include "kernel/WideString.h"

#include <cstdlib>
#include <cstring>

namespace tyx {

namespace {
const wchar_t kEmpty[1] = {0};
const wchar_t* OrEmpty(const wchar_t* s) { return s != nullptr ? s : kEmpty; }
}  // namespace

unsigned long wcstostr(char* out, const wchar_t* in, unsigned long n) {
    in = OrEmpty(in);
    unsigned long i = 0;
    for (; i < n; ++i) {
        if (in[i] == 0) {
            out[i] = 0;
            return i;
        }
        out[i] = static_cast<char>(in[i] & 0xFF);
    }
    // No terminator has been written here: "abc" with n 3 returns 3 and leaves out unterminated,
    // while n 4 also returns 3 but sets out[3] to 0.
    return i;
}

unsigned long strtowcs(wchar_t* out, const char* in, unsigned long n) {
    if (in == nullptr)
        in = "";
    unsigned long i = 0;
    for (; i < n; ++i) {
        if (in[i] == 0) {
            out[i] = 0;
            return i;
        }
        out[i] = static_cast<wchar_t>(static_cast<unsigned char>(in[i]));
    }
    return i;
}

std::size_t wcslen(const wchar_t* s) {
    std::size_t n = 0;
    if (s != nullptr) {
        while (s[n] != 0)
            ++n;
    }
    return n;
}

wchar_t* wcscpy(wchar_t* out, const wchar_t* in) {
    in = OrEmpty(in);
    std::size_t i = 0;
    do {
        out[i] = in[i];
    } while (in[i++] != 0);
    return out;
}

wchar_t* wcsncpy(wchar_t* out, const wchar_t* in, int n) {
    in = OrEmpty(in);
    int i = 0;
    for (; i < n && in[i] != 0; ++i)
        out[i] = in[i];
    out[i < 0 ? 0 : i] = 0;
    return out;
}

int wcscmp(const wchar_t* a, const wchar_t* b) {
    a = OrEmpty(a);
    b = OrEmpty(b);
    for (;; ++a, ++b) {
        // When the characters are equal and *a is zero, both strings have ended and the
        // subtraction gives 0.
        if (*a != *b || *a == 0)
            return static_cast<int>(*a) - static_cast<int>(*b);
    }
}

int wcsncmp(const wchar_t* a, const wchar_t* b, int n) {
    a = OrEmpty(a);
    b = OrEmpty(b);
    for (int i = 0; i < n; ++i) {
        if (a[i] != b[i] || a[i] == 0)
            return static_cast<int>(a[i]) - static_cast<int>(b[i]);
    }
    return 0;
}

char* sp_strdup(const char* s) {
    if (s == nullptr)
        return nullptr;
    std::size_t n = std::strlen(s) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy != nullptr)
        std::memcpy(copy, s, n);
    // Also null when malloc fails.
    return copy;
}

}  // namespace tyx
