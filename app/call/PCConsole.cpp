#include "app/call/PCConsole.h"

#include "kernel/OSClock.h"

#include <cstdlib>
#include <cstring>

bool logging = false;

PCConsole::PCConsole(const char* fileName) {
    InitializeCriticalSection(&cs_);
    if (fileName != nullptr)
        file_ = std::fopen(fileName, "w");
}

PCConsole::~PCConsole() {
    {
        CriticalSectionLock lock(cs_);
        if (file_ != nullptr)
            std::fclose(file_);
        file_ = nullptr;
    }
    DeleteCriticalSection(&cs_);
}

void PCConsole::vPrint(const char* fmt, va_list args) {
    CriticalSectionLock lock(cs_);
    _SYSTEMTIME now;
    GetLocalTime(&now);
    char line[1024];
    int prefix = std::snprintf(line, sizeof line, "%02u:%02u:%02u.%03u ", now.wHour, now.wMinute, now.wSecond,
                               now.wMilliseconds);
    int room = kMaxLine + 1 - prefix;
    int text = std::vsnprintf(line + prefix, static_cast<size_t>(room), fmt, args);
    int length = prefix + (text < 0 ? 0 : (text < room ? text : room - 1));
    if (length == 0 || line[length - 1] != '\n')
        line[length++] = '\n';
    line[length] = 0;
    if (logging) {
        std::fwrite(line, 1, static_cast<size_t>(length), stdout);
        std::fflush(stdout);
    }
    if (file_ != nullptr)
        std::fwrite(line, 1, static_cast<size_t>(length), file_);
}

void PCConsole::Fatal(const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    {
        CriticalSectionLock lock(cs_);
        std::printf("%s\n", text);
        if (file_ != nullptr) {
            std::fprintf(file_, "%s\n", text);
            std::fflush(file_);
        }
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text);
    std::abort();
}
