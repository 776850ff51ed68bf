/*
 * Pins down the edge behaviour of the tyx wide and narrow string functions: truncation,
 * termination, null arguments and the exact values comparisons return. Small stack buffers are
 * reused between calls, so what an earlier call left behind shows which positions a later one
 * wrote.
 */
#include "kernel/WideString.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

using tyx::strtowcs;
using tyx::wcstostr;

TEST(WideStringTest, NarrowingTerminatesOnlyWhenTheSourceEndsFirst) {
    char out[8];
    // The fill makes an unwritten position visible: the 'x' at out[3] survives n of 3 and becomes
    // the terminator with n of 5.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(wcstostr(out, L"abc", 3), 3u);
    EXPECT_EQ(out[3], 'x') << "no terminator when n equals the length";
    EXPECT_EQ(wcstostr(out, L"abc", 5), 3u);
    EXPECT_STREQ(out, "abc");
    // The low 8 bits of each character.
    const wchar_t wide[] = {0x141, 0x41, 0};
    wcstostr(out, wide, 8);
    // 0x141 & 0xFF is 0x41, so both characters narrow to 'A'.
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x41);
    EXPECT_EQ(wcstostr(out, nullptr, 4), 0u);
    EXPECT_EQ(out[0], 0);
}

TEST(WideStringTest, WideningKeepsHighBytesPositive) {
    wchar_t out[8];
    EXPECT_EQ(strtowcs(out, "\xE9t\xFF", 8), 3u);
    // 0xE9 is 233; a sign-extended char would give -23 instead.
    EXPECT_EQ(out[0], 233);
    EXPECT_EQ(out[1], L't');
    EXPECT_EQ(out[2], 255);
    EXPECT_EQ(out[3], 0);
    out[2] = L'z';
    EXPECT_EQ(strtowcs(out, "ab", 2), 2u);
    EXPECT_EQ(out[2], L'z');
}

TEST(WideStringTest, CopiesAndComparisonsTolerateNull) {
    wchar_t out[8];
    EXPECT_EQ(tyx::wcslen(nullptr), 0u);
    EXPECT_EQ(tyx::wcslen(L"four"), 4u);
    tyx::wcscpy(out, nullptr);
    EXPECT_EQ(out[0], 0);
    tyx::wcscpy(out, L"abc");
    EXPECT_EQ(std::wcscmp(out, L"abc"), 0);
    tyx::wcsncpy(out, L"abcdef", 3);
    EXPECT_EQ(std::wcscmp(out, L"abc"), 0) << "n characters and a terminator";

    EXPECT_EQ(tyx::wcscmp(L"abc", L"abc"), 0);
    EXPECT_EQ(tyx::wcscmp(L"abd", L"abc"), 1);
    // The result is the difference at the first mismatch: the terminator 0 minus 'c'.
    EXPECT_EQ(tyx::wcscmp(L"ab", L"abc"), -L'c');
    EXPECT_EQ(tyx::wcscmp(nullptr, L""), 0);
    EXPECT_EQ(tyx::wcsncmp(L"abX", L"abY", 2), 0);
    EXPECT_LT(tyx::wcsncmp(L"abX", L"abY", 3), 0);
    EXPECT_EQ(tyx::wcsncmp(L"a", L"b", 0), 0);
}

TEST(WideStringTest, DuplicateIsAnIndependentMallocCopy) {
    char text[] = "copy";
    char* copy = tyx::sp_strdup(text);
    text[0] = 'x';
    EXPECT_STREQ(copy, "copy");
    std::free(copy);
    EXPECT_EQ(tyx::sp_strdup(nullptr), nullptr);
}
