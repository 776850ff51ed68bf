// Feeds outside text to the readers of command-line fields, GUID texts,
// dotted IPv4 addresses and UTF-8, and checks what each promises beyond not
// crashing.

#include "common/CommandLine.h"
#include "common/ConvertUTF.h"
#include "common/DottedIPv4.h"
#include "common/GUID.h"
#include "common/UString.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

void FuzzCommandLine(const char* data, int size) {
    // A small buffer, so that many inputs are longer than the limit.
    static CommandLine line(48, 6);
    line.separator = size > 0 && (data[0] & 1) ? ' ' : ',';
    bool parsed = line.Parse(data, size);
    Check(parsed == (size <= line.maxLen));
    Check(line.argc >= 0 && line.argc <= line.maxArgs);
    Check(line.argv[line.maxArgs] == nullptr);
    for (int i = 0; i < line.maxArgs; ++i) {
        const char* field = line.argv[i];
        Check(field != nullptr);
        std::size_t length = std::strlen(field);
        bool inBuffer = field >= line.text && field <= line.text + line.maxLen;
        Check(!inBuffer || field + length <= line.text + line.maxLen);
        Check(i < line.argc || length == 0);
    }
}

void FuzzGUIDText(const std::string& text) {
    unsigned char guid[kGUIDSize];
    if (!GUIDFromString(guid, text.c_str())) {
        for (unsigned char b : guid)
            Check(b == 0);
        return;
    }
    const char* form = text.c_str() + (text[0] == '"' ? 1 : 0);
    if (std::strlen(form) < 36)
        return;  // an empty text, in quotes or not
    char back[kGUIDTextSize];
    GUIDToString(guid, back);
    for (int i = 0; i < 36; ++i)
        Check(back[i] == std::tolower(static_cast<unsigned char>(form[i])));
}

void FuzzDottedIPv4(const char* data, std::size_t size) {
    uint32_t address = 0x5A5A5A5Au;
    if (!ReadDottedIPv4(data, size, &address)) {
        Check(address == 0x5A5A5A5Au);
        return;
    }
    // Only the one plain form is read: written back, it is the input.
    char back[16];
    const int n = std::snprintf(back, sizeof back, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                                (address >> 8) & 0xFF, address & 0xFF);
    Check(n > 0 && static_cast<std::size_t>(n) == size && std::memcmp(back, data, size) == 0);
}

void FuzzUTF8(const uint8_t* data, std::size_t size) {
    std::vector<UTF32> wide(size);
    const UTF8* in = data;
    UTF32* out = wide.data();
    ConversionResult result = ConvertUTF8toUTF32(&in, data + size, &out, wide.data() + wide.size(), strictConversion);
    Check(result != targetExhausted);
    Check((result == conversionOK) == (in == data + size));
    // What was read must be written back byte for byte.
    std::size_t consumed = static_cast<std::size_t>(in - data);
    std::vector<UTF8> bytes(consumed);
    const UTF32* wideIn = wide.data();
    UTF8* bytesOut = bytes.data();
    Check(ConvertUTF32toUTF8(&wideIn, out, &bytesOut, bytes.data() + bytes.size(), strictConversion) == conversionOK);
    Check(bytesOut == bytes.data() + consumed);
    Check(consumed == 0 || std::memcmp(bytes.data(), data, consumed) == 0);
    if (result == sourceIllegal)
        Check(!isLegalUTF8Sequence(in, data + size));
}

void FuzzWideCopy(const std::string& text) {
    UString s(text.c_str());
    UString back(static_cast<wchar_t*>(s));
    // The wide copy holds a prefix of the text.
    Check(std::strncmp(back, s, back.GetLength()) == 0);
    Check(back.GetLength() <= s.GetLength());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    int length = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    const char* text = reinterpret_cast<const char*>(data);
    std::string terminated(text, size);
    FuzzCommandLine(text, length);
    FuzzGUIDText(terminated);
    FuzzDottedIPv4(text, size);
    FuzzUTF8(data, size);
    FuzzWideCopy(terminated);
    return 0;
}
