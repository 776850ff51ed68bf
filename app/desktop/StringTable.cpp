/*
 * Load reads a file line by line, ParseLine splits each line into key and translation, and Add
 * puts the pair into a map that Translate searches. The mutex guards the map in Add, Translate and
 * Size.
 */
#include "app/desktop/StringTable.h"

#include <fstream>

StringTable& StringTable::Program() {
    static StringTable table;
    return table;
}

namespace {

// Reads a quoted text starting at line[pos] (the opening quote); pos ends
// after the closing quote. False when the text does not close.
bool ReadQuoted(const std::string& line, size_t& pos, std::string* out) {
    if (pos >= line.size() || line[pos] != '"')
        return false;
    out->clear();
    for (++pos; pos < line.size(); ++pos) {
        const char c = line[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        // A backslash before a character other than n yields that character itself, so \" does not
        // close the text. One at the very end of the line is kept, but the text is then unclosed
        // and refused.
        if (c == '\\' && pos + 1 < line.size()) {
            const char next = line[++pos];
            *out += next == 'n' ? '\n' : next;
            continue;
        }
        *out += c;
    }
    return false;
}

void SkipBlanks(const std::string& line, size_t& pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        ++pos;
}

}  // namespace

// For "Hold" = "Halten"; the first read leaves pos at 6, just past the closing quote. Whatever
// follows the semicolon is ignored. On false, key and text may already have been overwritten.
bool StringTable::ParseLine(const std::string& line, std::string* key, std::string* text) {
    size_t pos = 0;
    SkipBlanks(line, pos);
    if (!ReadQuoted(line, pos, key))
        return false;
    SkipBlanks(line, pos);
    if (pos >= line.size() || line[pos] != '=')
        return false;
    ++pos;
    SkipBlanks(line, pos);
    if (!ReadQuoted(line, pos, text))
        return false;
    SkipBlanks(line, pos);
    return pos < line.size() && line[pos] == ';';
}

bool StringTable::Load(const std::string& path) {
    std::ifstream file(path);
    if (!file)
        return false;
    std::string line, key, text;
    while (std::getline(file, line))
        if (ParseLine(line, &key, &text))
            Add(key, text);
    return true;
}

void StringTable::Add(const std::string& key, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A key already looked up keeps its text: a caller may still hold it.
    texts_.emplace(key, text);
}

const char* StringTable::Translate(const char* text) {
    if (text == nullptr)
        return "";
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = texts_.find(text);
    // Without a translation the caller's own pointer comes back, so it lives only as long as the
    // caller's text. A found text stays put, as later insertions into a std::map do not move its
    // entries.
    return found == texts_.end() ? text : found->second.c_str();
}

size_t StringTable::Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_.size();
}
