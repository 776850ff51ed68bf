/*
 * Formats and writes text through one overridable function, vPrint, to which Print, Warning,
 * Notify and Fatal all lead; the base version discards the text. Gets builds line input on Getc in
 * the same way. os_print and os_fatal are the entry points that also work while Console is null.
 */
#include "kernel/OSConsole.h"

#include <cstdio>
#include <cstdlib>

OSConsole* Console = nullptr;

OSConsole::~OSConsole() = default;

void OSConsole::vPrint(const char*, va_list) {}

void OSConsole::Print(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vPrint(fmt, args);
    va_end(args);
}

void OSConsole::Warning(const char* fmt, ...) {
    Print("WARNING:\r\n");
    va_list args;
    va_start(args, fmt);
    vPrint(fmt, args);
    va_end(args);
    Print("\r\n");
}

void OSConsole::Notify(const char* fmt, ...) {
    Print("NOTIFICATION:\r\n");
    va_list args;
    va_start(args, fmt);
    vPrint(fmt, args);
    va_end(args);
    Print("\r\n");
}

void OSConsole::Fatal(const char* fmt, ...) {
    Print("FATAL:\r\n");
    va_list args;
    va_start(args, fmt);
    va_list again;
    // A va_list that vPrint has used cannot be read again, so Abort gets a copy.
    va_copy(again, args);
    vPrint(fmt, args);
    va_end(args);
    Print("\r\n");
    Abort(fmt, again);
}

void OSConsole::Abort(const char* fmt, va_list args) {
    // Flushed first so that pending standard output comes out ahead of the error text.
    std::fflush(stdout);
    std::fputs("FATAL: ", stderr);
    std::vfprintf(stderr, fmt, args);
    std::fputc('\n', stderr);
    std::fflush(nullptr);
    std::abort();
}

void OSConsole::SetOutput(void*) {}

int OSConsole::Getc() { return -1; }

int OSConsole::Gets(char* buf, int len, char** history) {
    if (buf == nullptr || len <= 0)
        return -1;
    int held = 0;
    int next_history = 0;
    // A line needs room for its terminator: with len 4, three characters and a carriage return
    // succeed, while a fourth character fills the buffer and gives -1 with no terminator written.
    while (held < len) {
        int c = Getc();
        if (c < 0)
            return -1;
        c &= 0x7F;
        if (c == 8 || c == 127) {
            if (held > 0) {
                Print("\b \b");
                --held;
            }
        } else if (c == 13) {
            Print("\r\n");
            buf[held] = 0;
            return 0;
        } else if (c == 18) {
            if (history == nullptr || history[0] == nullptr)
                continue;
            // The null entry sends the index back: with two entries, repeated presses give 0, 1,
            // 0.
            if (history[next_history] == nullptr)
                next_history = 0;
            const char* entry = history[next_history++];
            for (; held > 0; --held)
                Print("\b \b");
            // Copying stops at the first byte below 32, which includes the terminating zero.
            for (; held < len && static_cast<unsigned char>(entry[held]) >= 32; ++held) {
                buf[held] = entry[held];
                Print("%c", entry[held]);
            }
        } else if (c < 32) {
            Print("%c", 7);
        } else {
            Print("%c", c);
            buf[held++] = static_cast<char>(c);
        }
    }
    return -1;
}

namespace {
// Used for fatal errors raised before the application installs its console.
OSConsole fallback_console;
}  // namespace

void os_print(const char* fmt, ...) {
    OSConsole* console = Console;
    if (console == nullptr)
        return;
    va_list args;
    va_start(args, fmt);
    console->vPrint(fmt, args);
    va_end(args);
}

void os_fatal(const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    // Text beyond 1023 characters is cut.
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    OSConsole* console = Console != nullptr ? Console : &fallback_console;
    // Passed as an argument, so percent signs in the finished text are not formatted again.
    console->Fatal("%s", text);
    std::abort();  // an installed console's Fatal must not return; make sure
}
