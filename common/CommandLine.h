#pragma once
// CommandLine: splits one line of text into fields at a separator, with
// double quotes that group and backslash octal escapes. The partner
// protocol's command and event lines, the busy-lamp feed and the
// configuration reader are read with it, so the line is outside input.
// A CommandLine belongs to its owner's thread and owns its line buffer and
// field table; the fields are written back into the line buffer in place.

class CommandLine {
public:
    CommandLine(int maxLen, int maxArgs);
    ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // Copies len bytes of line into the line buffer and parses them. A line
    // longer than maxLen is refused (logged, argc 0, every field empty):
    // parsing a cut line could act on a truncated number or name. False then.
    bool Parse(const char* line, int len);
    // Parses the line the owner put into the line buffer itself; the buffer's
    // last byte is always a terminator, so parsing never runs past it.
    void Parse();

    char* text;       // the line buffer, maxLen + 1 bytes
    int maxLen;       // the longest line the buffer holds
    int maxArgs;      // the most fields recorded
    int argc = 0;     // fields found by the last parse
    // maxArgs + 1 pointers into text; after a parse the entries from argc to
    // maxArgs - 1 point to an empty string and the last one is null.
    char** argv;
    char separator = ',';
};
