#pragma once
// The localised form of a user-visible text, or the text itself when there
// is no translation. The desktop interface provides it; the call core
// passes every text it shows (release reasons, notices) through it. The
// result is owned by the provider and stays valid for the program's life.

const char* TranslateString(const char* text);
