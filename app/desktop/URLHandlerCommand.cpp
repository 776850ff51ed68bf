/*
 * Checks a link, decodes it if it is a "tel:" link, and hands it to the controller. The text is
 * checked both before and after decoding, and a refusal at any step goes through Refused, which
 * logs it, fills why and yields false.
 */
#include "app/desktop/URLHandlerCommand.h"

#include "app/call/Controller.h"
#include "app/desktop/ScriptText.h"
#include "common/HexDigit.h"
#include "kernel/OSConsole.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool Refused(const std::string& reason, std::string* why) {
    os_print("URLHandlerCommand - link refused: %s", reason.c_str());
    if (why != nullptr)
        *why = reason;
    return false;
}

}  // namespace

bool URLHandlerCommand::Decoded(const std::string& url, std::string* out) {
    if (!StartsWith(url, "tel:")) {
        *out = url;
        return true;
    }
    std::string decoded;
    decoded.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] != '%') {
            decoded += url[i];
            continue;
        }
        // A position past the end counts as no digit, so a closing "%4" fails. For "%2B" the
        // digits are 2 and 11, giving 43, which is "+".
        const int high = i + 1 < url.size() ? HexDigit(url[i + 1]) : -1;
        const int low = i + 2 < url.size() ? HexDigit(url[i + 2]) : -1;
        if (high < 0 || low < 0)
            return false;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    *out = decoded;
    return true;
}

bool URLHandlerCommand::PerformDefaultImplementation(Controller& controller, std::string* why) {
    std::string reason;
    if (!ScriptText::Acceptable(url_, &reason))
        return Refused("the link " + reason, why);
    os_print("url = %s", url_.c_str());
    if (!StartsWith(url_, "h323:") && !StartsWith(url_, "tel:"))
        return true;
    std::string url;
    if (!Decoded(url_, &url))
        return Refused("a \"%\" of the link is not followed by two hexadecimal digits", why);
    // Decoding can bring in bytes the first check could not see, such as a line feed from "%0A".
    if (!ScriptText::Acceptable(url, &reason))
        return Refused("the decoded link " + reason, why);
    controller.OpenURI(url.c_str());
    return true;
}
