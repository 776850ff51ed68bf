#pragma once
// What the fuzz targets share: a console that formats every trace line in
// full into a buffer that is then thrown away, so that the trace code is
// fuzzed with the rest, and the check that names a broken expectation
// before it stops the run.

#include "kernel/OSConsole.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

class DiscardingConsole : public OSConsole {
public:
    void vPrint(const char* fmt, va_list args) override OS_PRINTF(2, 0);

    // Installs one console for the whole run.
    static void Install() {
        static DiscardingConsole console;
        Console = &console;
    }

private:
    volatile char formatted = 0;
};

inline void DiscardingConsole::vPrint(const char* fmt, va_list args) {
    char line[4096];
    std::vsnprintf(line, sizeof line, fmt, args);
    formatted = line[0];
}

#define FuzzRequire(condition, what)                                      \
    do {                                                                  \
        if (!(condition)) {                                               \
            std::fprintf(stderr, "broken: %s (%s)\n", #condition, what);  \
            std::abort();                                                 \
        }                                                                 \
    } while (0)
