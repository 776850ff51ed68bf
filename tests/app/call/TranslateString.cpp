// The desktop interface's translation, as the call core's tests have it:
// no translations, every text as it stands.

#include "app/call/TranslateString.h"

const char* TranslateString(const char* text) { return text; }
