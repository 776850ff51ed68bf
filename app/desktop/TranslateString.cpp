// The core's user-visible texts go through the program's string table,
// which any thread may ask (the call-control thread among them).

#include "app/call/TranslateString.h"

#include "app/desktop/StringTable.h"

const char* TranslateString(const char* text) { return StringTable::Program().Translate(text); }
