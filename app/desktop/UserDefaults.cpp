/*
 * Reads settings as numbers and looks up the values registered for keys. Integer works on whatever
 * text the implementation's String returns.
 */
#include "app/desktop/UserDefaults.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

int UserDefaults::Integer(const std::string& key) {
    const std::string text = String(key);
    if (text.empty())
        return 0;
    // strtol leaves errno alone on success, so an older ERANGE would otherwise be taken for this
    // call's.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Text without a leading number or outside int's range gives 0, but trailing text is ignored:
    // "54px" gives 54.
    if (end == text.c_str() || errno == ERANGE || value > INT_MAX || value < INT_MIN)
        return 0;
    return static_cast<int>(value);
}

const std::vector<UserDefaults::Registered>& UserDefaults::RegisteredValues() {
    static const std::vector<Registered> values = {
        {"Partner IPAddress", ""},
        {"Alt IPAddress", ""},
        {"Partner Port", ""},
        {"Partner RemoteBlf", "0"},
        {"HotDeskUser", ""},
        {"ProxyServer", ""},
        {"AudioSpeechInput", "Default"},
        {"AudioSpeechOutput", "Default"},
        {"UseVoice", "1"},
        {"dtmfFeedback", "1"},
        {"DedicatedMode", "0"},
        {"PopOnOutgoing", "0"},
        {"PopOnConnect", "0"},
        {"PopOnIncoming", "0"},
        {"AutoMinimise", "0"},
        {"FloatingTextEnable", "1"},
        {"QuickSettingsEnable", "1"},
        {"favWidth", "54"},
        {"favHeight", "54"},
        {"mobility", "0"},
        {"usbHeadset", "0"},
        {"FloatingTextColor", "#00ff00"},
    };
    return values;
}

// Null means not registered, which differs from a registered empty text such as that of
// "ProxyServer".
const char* UserDefaults::RegisteredValue(const std::string& key) {
    for (const Registered& entry : RegisteredValues())
        if (key == entry.key)
            return entry.value;
    return nullptr;
}
