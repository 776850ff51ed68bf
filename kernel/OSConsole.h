#pragma once
// OSConsole: the one log sink of the program. Every module writes its trace
// lines, warnings and broken invariants through the global Console, which the
// phone application installs; until then Console is null. Called from every
// thread: a console in use serialises its own output.

#include <cstdarg>

#define OS_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

class OSConsole {
public:
    virtual ~OSConsole();
    // Writes the formatted text; the base writes nothing.
    virtual void vPrint(const char* fmt, va_list args) OS_PRINTF(2, 0);
    virtual void Print(const char* fmt, ...) OS_PRINTF(2, 3);
    // "WARNING:\r\n", the text, "\r\n": three writes through vPrint.
    virtual void Warning(const char* fmt, ...) OS_PRINTF(2, 3);
    // "FATAL:\r\n", the text, "\r\n", then the text on standard error, and the
    // program aborts. Never returns.
    [[noreturn]] virtual void Fatal(const char* fmt, ...) OS_PRINTF(2, 3);
    // "NOTIFICATION:\r\n", the text, "\r\n".
    virtual void Notify(const char* fmt, ...) OS_PRINTF(2, 3);
    virtual void SetOutput(void* output);
    // The next input character, or -1 when there is none.
    virtual int Getc();
    // A small line editor over Getc: backspace and delete erase, carriage
    // return ends the line, Ctrl-R steps through the null-terminated history.
    // 0 for a line, -1 when input fails or the buffer fills.
    virtual int Gets(char* buf, int len, char** history);

protected:
    // Writes the formatted text of a fatal error to standard error, flushes
    // every output and aborts; what every Fatal ends in.
    [[noreturn]] static void Abort(const char* fmt, va_list args) OS_PRINTF(1, 0);
};

// The console in use; null until the application installs its own.
extern OSConsole* Console;

// Writes the text through Console when one is installed, and nothing before:
// for the trace lines of code that may run before the application's console.
void os_print(const char* fmt, ...) OS_PRINTF(1, 2);

// Reports a broken invariant through Console (or, before a console exists,
// straight to standard error) and stops the program.
[[noreturn]] void os_fatal(const char* fmt, ...) OS_PRINTF(1, 2);
