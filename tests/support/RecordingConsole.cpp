/*
 * Formats each write outside the lock and appends it under the lock; readers get copies, so they
 * can examine them while other threads go on printing.
 */
#include "tests/support/RecordingConsole.h"

#include <cstdio>
#include <cstdlib>

void RecordingConsole::vPrint(const char* fmt, va_list args) {
    char text[4096];
    // A write longer than 4095 characters is cut there.
    std::vsnprintf(text, sizeof text, fmt, args);
    static const bool echo = std::getenv("TYXORA_TEST_LOG") != nullptr;
    if (echo)
        std::fprintf(stderr, "%s", text);
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.emplace_back(text);
}

std::vector<std::string> RecordingConsole::Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::string RecordingConsole::Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& write : writes_)
        all += write;
    return all;
}

// Searches the joined text, so a match may span two writes; Text takes the lock, which must not be
// held here.
bool RecordingConsole::Contains(const std::string& text) { return Text().find(text) != std::string::npos; }

void RecordingConsole::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.clear();
}

// Nested scopes must end in reverse order, or the wrong console is put back.
ScopedConsole::ScopedConsole(OSConsole* console) : previous_(Console) { Console = console; }

ScopedConsole::~ScopedConsole() { Console = previous_; }

RecordingConsole& TestConsole() {
    // Never deleted, so code that prints during exit still has a console.
    static RecordingConsole* console = new RecordingConsole();
    return *console;
}
