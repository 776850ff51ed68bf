/*
 * Tests the length first and then the forbidden bytes, reporting the first ground found; for an
 * accepted text, why is set to the empty string.
 */
#include "app/desktop/ScriptText.h"

bool ScriptText::Acceptable(const std::string& text, std::string* why) {
    std::string reason;
    if (text.size() > kMaxBytes)
        reason = "longer than " + std::to_string(kMaxBytes) + " bytes";
    else if (text.find('\r') != std::string::npos)
        reason = "holds a carriage return";
    else if (text.find('\n') != std::string::npos)
        reason = "holds a line feed";
    else if (text.find('\0') != std::string::npos)
        reason = "holds a zero byte";
    if (why != nullptr)
        *why = reason;
    return reason.empty();
}
