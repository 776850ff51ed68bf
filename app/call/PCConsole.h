#pragma once
// PCConsole: the phone application's log sink behind the global Console.
// Each line is stamped with the local time and written to standard output
// while logging is on, and to the console's own file when it has one.
// Called from every thread; its lock, made at construction, keeps each line
// whole in both outputs.

#include "kernel/CriticalSection.h"
#include "kernel/OSConsole.h"

#include <cstdio>

// Console lines go to standard output.
extern bool logging;

class PCConsole : public OSConsole {
public:
    // With a file name the console also writes that file, truncated first.
    explicit PCConsole(const char* fileName);
    ~PCConsole() override;

    void vPrint(const char* fmt, va_list args) override OS_PRINTF(2, 0);
    // The text and a newline on standard output, whatever logging says, then
    // the program stops with a failure status.
    [[noreturn]] void Fatal(const char* fmt, ...) override OS_PRINTF(2, 3);

    // Longest text before the newline of one line.
    static constexpr int kMaxLine = 1021;

private:
    CRITICAL_SECTION cs_;
    FILE* file_ = nullptr;
};
