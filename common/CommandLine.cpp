#include "common/CommandLine.h"

#include "kernel/OSConsole.h"

#include <cstddef>
#include <cstring>

namespace {

// What every unused field points to; owners only read it.
char kEmptyField[1] = {0};

// White space skipped in front of a field. Carriage return and line feed are
// not among it: they end the line wherever they stand.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips the white space in front of a field and its opening quote (a double
// quote, or "=" and a double quote); true when the field opens quoted.
bool OpenField(const char*& in) {
    while (IsBlank(*in))
        ++in;
    if (in[0] == '"') {
        in += 1;
        return true;
    }
    if (in[0] == '=' && in[1] == '"') {
        in += 2;
        return true;
    }
    return false;
}

}  // namespace

CommandLine::CommandLine(int maxLen, int maxArgs)
    : maxLen(maxLen < 0 ? 0 : maxLen), maxArgs(maxArgs < 1 ? 1 : maxArgs) {
    text = new char[static_cast<std::size_t>(this->maxLen) + 1];
    text[0] = 0;
    argv = new char*[static_cast<std::size_t>(this->maxArgs) + 1];
    for (int i = 0; i < this->maxArgs; ++i)
        argv[i] = kEmptyField;
    argv[this->maxArgs] = nullptr;
}

CommandLine::~CommandLine() {
    delete[] text;
    delete[] argv;
}

bool CommandLine::Parse(const char* line, int len) {
    if (len < 0 || len > maxLen || (line == nullptr && len > 0)) {
        if (Console != nullptr)
            Console->Print("CommandLine::Parse - line of %d bytes refused, the limit is %d\n", len, maxLen);
        text[0] = 0;
        argc = 0;
        for (int i = 0; i < maxArgs; ++i)
            argv[i] = kEmptyField;
        return false;
    }
    if (len > 0)
        std::memmove(text, line, len);
    text[len] = 0;
    Parse();
    return true;
}

void CommandLine::Parse() {
    text[maxLen] = 0;
    // Every step reads at least as much as it writes, so the fields can be
    // written back into the buffer ahead of the reading position.
    const char* in = text;
    char* out = text;
    argc = 1;
    argv[0] = text;
    bool quoted = OpenField(in);
    for (char c; (c = *in) != 0 && c != '\r' && c != '\n';) {
        ++in;
        if (c == separator && !quoted) {
            *out++ = 0;
            quoted = OpenField(in);
            if (argc < maxArgs)
                argv[argc++] = out;
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (c == '\\') {
            // Up to three digits, taken as octal; 8 and 9 count as digits too.
            // A backslash before anything else is dropped.
            if (!IsDigit(*in))
                continue;
            int value = 0;
            for (int i = 0; i < 3 && IsDigit(*in); ++i)
                value = value * 8 + (*in++ - '0');
            *out++ = static_cast<char>(value & 0xFF);
            continue;
        }
        *out++ = c;
    }
    *out = 0;
    for (int i = argc; i < maxArgs; ++i)
        argv[i] = kEmptyField;
}
