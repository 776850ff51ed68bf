/*
 * Keeps two process-wide settings, the mode choice and a hardware prefix, and decides from them
 * whether to switch the media engine to real-time audio. The setters change a setting only after
 * the whole text has been accepted. Wanted combines the two, and Apply acts on its answer. The
 * choice is a single atomic, while the prefix is a vector and is read and replaced under its
 * mutex.
 */
#include "rtp/RealTimeMode.h"

#include "common/HexDigit.h"
#include "kernel/OSConsole.h"
#include "rtp/RTPEndPoint.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr size_t kMacBytes = 6;

struct Settings {
    std::mutex lock;
    std::vector<unsigned char> prefix;
};

Settings& Current() {
    static Settings settings;
    return settings;
}

std::atomic<RealTimeMode::Choice> choice{RealTimeMode::Auto};

}  // namespace

void RealTimeMode::SetChoice(Choice value) { choice.store(value); }

bool RealTimeMode::SetChoice(const char* text) {
    if (text == nullptr)
        return false;
    if (std::strcmp(text, "auto") == 0)
        SetChoice(Auto);
    else if (std::strcmp(text, "on") == 0)
        SetChoice(On);
    else if (std::strcmp(text, "off") == 0)
        SetChoice(Off);
    else
        return false;
    return true;
}

RealTimeMode::Choice RealTimeMode::GetChoice() { return choice.load(); }

bool RealTimeMode::SetHardwarePrefix(const char* text) {
    if (text == nullptr)
        return false;
    std::vector<unsigned char> bytes;
    const size_t length = std::strlen(text);
    for (size_t i = 0; i < length;) {
        // A seventh byte or a lone digit at the end is refused, so Wanted never compares more than
        // the six bytes of a MAC address.
        if (bytes.size() == kMacBytes || i + 2 > length)
            return false;
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.push_back(static_cast<unsigned char>(high << 4 | low));
        i += 2;
        if (i == length)
            break;
        // A separator needs another byte after it: "00:1a" passes, "00:1a:" and "001a" do not.
        if ((text[i] != ':' && text[i] != '-') || i + 1 == length)
            return false;
        ++i;
    }
    std::lock_guard<std::mutex> held(Current().lock);
    // Empty text skips the loop and arrives here with no bytes, which clears the prefix.
    Current().prefix = bytes;
    return true;
}

std::string RealTimeMode::HardwarePrefix() {
    std::lock_guard<std::mutex> held(Current().lock);
    std::string text;
    for (unsigned char byte : Current().prefix) {
        char part[4];
        std::snprintf(part, sizeof part, "%02x", byte);
        if (!text.empty())
            text += ':';
        text += part;
    }
    return text;
}

bool RealTimeMode::Wanted(const unsigned char* mac) {
    switch (GetChoice()) {
    case On: return true;
    case Off: return false;
    case Auto: break;
    }
    std::lock_guard<std::mutex> held(Current().lock);
    const std::vector<unsigned char>& prefix = Current().prefix;
    // The test for an empty prefix is needed because comparing zero bytes would match every
    // machine.
    return mac != nullptr && !prefix.empty() && std::memcmp(mac, prefix.data(), prefix.size()) == 0;
}

bool RealTimeMode::Apply(const unsigned char* mac) {
    if (!Wanted(mac))
        return false;
    os_print("Setting real time audio");
    RtpSetRealTimeAudio();
    return true;
}
