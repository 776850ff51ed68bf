#pragma once
// IsdnTrace: the one form of every trace line of the ISDN stack: the
// protocol's prefix ("Q921: ", "Q931: "), the object's own prefix, then the
// text, with a newline added when it has none, in at most 1024 bytes (longer
// text is cut). Printed through the global Console; any thread.

#include "kernel/OSConsole.h"

#include <cstdarg>

class IsdnTrace {
public:
    static void Print(const char* protocol, const char* prefix, const char* fmt, va_list args) OS_PRINTF(3, 0);
};
