#pragma once
// PCConsole: the phone application's log sink behind the global Console.
// Each line is stamped with the local time and written to standard output
// while logging is on, and to the console's own file when it has one.
// Called from every thread; its lock, made at construction, keeps each line
// whole in both outputs.
//
// Log files are opened without following a link and made readable by the
// owner's group only (mode 0640): the log tells who called whom.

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
    static constexpr unsigned kFileMode = 0640;

    // The log file at path, truncated (append false) or appended to; made
    // with kFileMode when new, brought to it when the caller owns it; a link
    // is refused. -1 on failure, with errno set.
    static int OpenLogFile(const char* path, bool append);
    // Standard output goes to the log file at path from now on; false, and
    // standard output unchanged, when it cannot be opened.
    static bool RedirectStandardOutput(const char* path, bool append);

private:
    CRITICAL_SECTION cs_;
    FILE* file_ = nullptr;
};
