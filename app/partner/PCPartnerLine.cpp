/*
 * Builds one outgoing text line field by field, and masks secret fields in lines that are to be
 * logged. Quoted and Bare append to the same string and share the cut flag: once something did not
 * fit, later fields are dropped. The constructor writes the word through Bare, which puts a comma
 * in front only when the line already holds text.
 */
#include "app/partner/PCPartnerLine.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool NeedsEscape(unsigned char c) { return c < 32 || c == '"' || c == '\\'; }

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The field numbers (the word is 0) whose text a trace must not show.
std::vector<int> SecretFields(const char* line, size_t len) {
    // Matches the whole word: "LOGIN" alone and "LOGIN,..." match, "LOGINX" does not.
    const auto starts = [&](const char* word) {
        const size_t n = std::strlen(word);
        return len >= n && std::memcmp(line, word, n) == 0 && (len == n || line[n] == ',');
    };
    if (starts("LOGIN"))
        return {2, 3};
    if (starts("LOGGED IN AS"))
        return {3};
    return {};
}

}  // namespace

PCPartnerLine::PCPartnerLine(const char* word) { Bare(word); }

void PCPartnerLine::Separator() {
    if (Room() == 0) {
        cut_ = true;
        return;
    }
    line_ += ',';
}

PCPartnerLine& PCPartnerLine::Quoted(const char* text) {
    // Once a field was cut, the fields after it would stand in wrong places.
    if (cut_)
        return *this;
    Separator();
    // Both quotes must fit before any character does.
    if (cut_ || Room() < 2) {
        // If the comma still fitted but the two quotes did not, the line ends with that comma and
        // an empty last field.
        cut_ = true;
        return *this;
    }
    line_ += '"';
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // An escape is four characters, such as \042 for a quote, and goes in whole or not at all,
        // so the reader never meets half of one.
        char piece[8];
        if (NeedsEscape(c))
            std::snprintf(piece, sizeof piece, "\\%03o", c);
        else
            piece[0] = static_cast<char>(c), piece[1] = '\0';
        const size_t n = std::strlen(piece);
        // Keeps one byte for the closing quote.
        if (Room() < n + 1) {
            cut_ = true;
            break;
        }
        line_ += piece;
    }
    line_ += '"';
    return *this;
}

PCPartnerLine& PCPartnerLine::Bare(const char* text) {
    if (cut_)
        return *this;
    if (!line_.empty())
        Separator();
    if (cut_)
        return *this;
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        if (*p == '\r' || *p == '\n' || *p == ',')
            continue;
        if (Room() == 0) {
            cut_ = true;
            break;
        }
        line_ += *p;
    }
    return *this;
}

PCPartnerLine& PCPartnerLine::Hex(uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", id);
    return Bare(text);
}

PCPartnerLine& PCPartnerLine::Int(long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%ld", value);
    return Bare(text);
}

std::string PCPartnerLine::ForTrace(const char* line, size_t len) {
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
        --len;
    const std::vector<int> secret = SecretFields(line, len);
    std::string out;
    out.reserve(len);
    int field = 0;
    bool quoted = false;
    bool masked = false;
    for (size_t i = 0; i < len; ++i) {
        const char c = line[i];
        // A comma between quotes is part of the field's text. Counting it would shift the field
        // numbers and leave a secret behind it unmasked.
        if (c == ',' && !quoted) {
            ++field;
            masked = false;
            for (int f : secret)
                masked = masked || f == field;
            out += c;
            continue;
        }
        // A toggle is enough, because a quote within a field is written as \042 and never appears
        // as itself.
        if (c == '"') {
            quoted = !quoted;
            out += c;
            continue;
        }
        if (!masked) {
            out += c;
            continue;
        }
        // An escape stands for one character of the field.
        if (c == '\\' && i + 3 < len && IsOctal(line[i + 1]) && IsOctal(line[i + 2]) && IsOctal(line[i + 3]))
            i += 3;
        out += '*';
    }
    return out;
}
