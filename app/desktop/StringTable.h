#pragma once
// StringTable: the program's string table, the translations of the texts the
// user sees, keyed by their English text. It is loaded once at start-up,
// before any other thread asks, from the file "Localizable.strings" of the
// user's language in the program's data folder; lines of the form
//   "English text" = "translation";
// with \" \\ \n escapes, other lines (comments, blank lines) ignored.
//
// Any thread may look texts up: after loading the table never changes, and
// the texts it returns stay valid for the life of the process.

#include <map>
#include <mutex>
#include <string>

class StringTable {
public:
    // The program's table.
    static StringTable& Program();

    // Adds the file's entries (a key already present keeps its text); false
    // when the file cannot be read. Lines that hold no entry are skipped.
    bool Load(const std::string& path);
    // Adds one entry; for the table's own loading and for tests.
    void Add(const std::string& key, const std::string& text);
    // The translation of text, or text itself when there is none.
    const char* Translate(const char* text);
    size_t Size();

private:
    // One line's entry; false for a line that holds none.
    static bool ParseLine(const std::string& line, std::string* key, std::string* text);

    // Guards the map; entries are never removed once a caller may hold
    // their text, so the pointers handed out stay valid.
    std::mutex mutex_;
    std::map<std::string, std::string> texts_;
};
