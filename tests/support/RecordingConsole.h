#pragma once
// A console for tests: keeps every write it is given, in order, and writes
// it to standard error as well when TYXORA_TEST_LOG is set. Thread-safe.

#include "kernel/OSConsole.h"

#include <mutex>
#include <string>
#include <vector>

class RecordingConsole : public OSConsole {
public:
    void vPrint(const char* fmt, va_list args) override OS_PRINTF(2, 0);

    std::vector<std::string> Writes();
    std::string Text();
    bool Contains(const std::string& text);
    void Clear();

private:
    std::mutex mutex_;
    std::vector<std::string> writes_;
};

// Installs a console for the scope of the object and puts back the one
// that was installed before.
class ScopedConsole {
public:
    explicit ScopedConsole(OSConsole* console);
    ~ScopedConsole();

private:
    OSConsole* previous_;
};

// The console TestMain installs for the whole test program.
RecordingConsole& TestConsole();
