// Feeds outside text to what the desktop program takes from other
// programs: the whole input as a link, percent-decoded as a "tel:" link is,
// and, split at zero bytes, as the command line the launcher starts the
// program with. A decoded link is never longer than the link, an escape is
// taken only with two hexadecimal digits, a text the rule takes has no line
// break or zero byte, and the launcher's option never stays in the command
// line.

#include "app/desktop/LauncherArgs.h"
#include "app/desktop/ScriptText.h"
#include "app/desktop/URLHandlerCommand.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool EscapesWellFormed(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%')
            continue;
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
        i += 2;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    std::string decoded;
    const bool ok = URLHandlerCommand::Decoded(url, &decoded);
    const bool tel = url.rfind("tel:", 0) == 0;
    if (ok != (!tel || EscapesWellFormed(url)))
        std::abort();
    if (ok && (decoded.size() > url.size() || (!tel && decoded != url)))
        std::abort();
    if (ok && ScriptText::Acceptable(decoded, nullptr) &&
        (decoded.size() > ScriptText::kMaxBytes || decoded.find_first_of(std::string("\r\n\0", 3)) != std::string::npos))
        std::abort();

    std::vector<std::string> arguments{"tyxora"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != 0) {
            current += static_cast<char>(data[i]);
            continue;
        }
        arguments.push_back(current);
        current.clear();
    }
    arguments.push_back(current);
    std::vector<char*> argv;
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    LauncherArgs launcher(static_cast<int>(arguments.size()), argv.data());
    if (launcher.Argc() < 1 || launcher.Argc() > static_cast<int>(arguments.size()) ||
        launcher.Argv()[launcher.Argc()] != nullptr)
        std::abort();
    for (int i = 1; i < launcher.Argc(); ++i) {
        if (std::strcmp(launcher.Argv()[i], LauncherArgs::kOpenURL) == 0)
            std::abort();
    }
    return 0;
}
