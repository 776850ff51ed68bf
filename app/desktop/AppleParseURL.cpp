#include "app/desktop/AppleParseURL.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

bool Begins(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Whether the text begins with a scheme: a letter, then letters, digits, "+",
// "-" or ".", then ":" that does not start a port number. "pbx:8080/page" is a
// host and a port, "file:/x" and "javascript:x" are schemes.
bool HasScheme(const char* text) {
    if (!std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    const char* p = text + 1;
    while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.')
        ++p;
    if (*p != ':')
        return false;
    return !std::isdigit(static_cast<unsigned char>(p[1]));
}

// Schemes are case-insensitive: "HTTP://pbx" is a web address too.
bool IsWebScheme(const char* text) {
    return strncasecmp(text, "http://", 7) == 0 || strncasecmp(text, "https://", 8) == 0 ||
           strncasecmp(text, "about:", 6) == 0;
}

}  // namespace

UString AppleParseURL(UString& url) {
    const char* text = url;
    UString result;
    if (!Begins(text, "http://") && !Begins(text, "https://") && !Begins(text, "about:")) {
        if (HasScheme(text) && !IsWebScheme(text))
            return result;
        if (!IsWebScheme(text))
            result = "http://";
    }
    const size_t length = std::strlen(text);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte > 32 && byte < 128) {
            result += static_cast<char>(byte);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02x", byte);
            result += escaped;
        }
    }
    return result;
}
