/*
 * Joins prefix and formatted text in one fixed buffer and prints it as a line.
 */
#include "q921/IsdnTrace.h"

#include <cstdio>
#include <cstring>

void IsdnTrace::Print(const char* protocol, const char* prefix, const char* fmt, va_list args) {
    if (Console == nullptr)
        return;
    char line[1024];
    int used = std::snprintf(line, sizeof line, "%s", prefix);
    if (used < 0 || used >= static_cast<int>(sizeof line))
        return;
    std::vsnprintf(line + used, sizeof line - static_cast<std::size_t>(used), fmt, args);
    std::size_t length = std::strlen(line);
    // The newline and the closing zero need two free bytes: a line of 1022 characters still gets
    // them, one of 1023 goes out as it is.
    if (length > 0 && line[length - 1] != '\n' && length + 1 < sizeof line) {
        line[length] = '\n';
        line[length + 1] = 0;
    }
    Console->Print("%s%s", protocol, line);
}
