/*
 * Turns the text lines of the desk phone's RTP driver into digit reports and log output, and sends
 * control text the other way. A constructor picks one driver file and starts the task on it.
 * Receive searches each buffer for command words; a "dtmf" line is parsed strictly and its digit
 * passed to the callback or, without one, to RTPEndPointOnDTMFDigit, while a "debug" line is only
 * logged. Nothing is carried from one buffer to the next, so a line counts only when its newline
 * is in the same buffer.
 */
#include "rtp/RTPDevice.h"

#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"
#include "platform/RootPath.h"
#include "rtp/RTPEndPoint.h"

#include <cstring>

namespace {

constexpr char kDtmfWord[] = "dtmf";
constexpr char kDebugWord[] = "debug";
// What a driver trace line begins with before its text ("debug ").
constexpr int kDebugPrefix = 6;
// Digits read of one number at most: more cannot be a channel, key or
// duration of the driver.
constexpr int kMaxDigits = 9;

// The first "dtmf" or "debug" in [p, end), or null.
const char* NextCommand(const char* p, const char* end) {
    // The bytes left are compared before each memcmp, so a word cut off by the end is not read
    // past it. A match may lie anywhere, not just at a line start.
    for (; p < end; ++p) {
        const auto left = static_cast<size_t>(end - p);
        if (left >= sizeof kDtmfWord - 1 && std::memcmp(p, kDtmfWord, sizeof kDtmfWord - 1) == 0)
            return p;
        if (left >= sizeof kDebugWord - 1 && std::memcmp(p, kDebugWord, sizeof kDebugWord - 1) == 0)
            return p;
    }
    return nullptr;
}

int DigitValue(char c, int base) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A number in base at *p, before end; false when there is none or it is too long.
bool ReadNumber(const char*& p, const char* end, int base, int* value) {
    int digits = 0;
    int result = 0;
    // Leaves p on the first character that is not a digit: "12,5" in base 10 gives 12 with p on
    // the comma.
    for (int d; p < end && (d = DigitValue(*p, base)) >= 0; ++p) {
        if (++digits > kMaxDigits)
            return false;
        result = result * base + d;
    }
    *value = result;
    return digits > 0;
}

bool Expect(const char*& p, const char* end, char c) {
    if (p >= end || *p != c)
        return false;
    ++p;
    return true;
}

}  // namespace

RTPDevice::RTPDevice(bool dtmf) : DeviceTask(false) { StartOn(dtmf ? kDtmfPath : kRtpPath); }

RTPDevice::RTPDevice(int kind) : DeviceTask(false) {
    switch (kind) {
    case 0:
        StartOn(kRtpPath);
        break;
    case 1:
        StartOn(kDtmfPath);
        break;
    case 2:
        // The driver makes its own nodes; a missing one means no such
        // driver, and the task stays idle.
        StartOn(kDtmf2Path);
        break;
    default:
        break;
    }
}

void RTPDevice::StartOn(const char* devicePath) { Start(platform::RootPath(devicePath).c_str()); }

void RTPDevice::SetDTMFCallback(DTMFCallback fn, void* ctx) {
    dtmfCallback = fn;
    dtmfContext = ctx;
}

void RTPDevice::Send(const unsigned char* data, int length) {
    if (data == nullptr || length <= 0)
        return;
    // The text has no terminating zero, so the length bounds what is printed.
    os_print("RTPDevice::Send - %.*s (len=%d)", length, reinterpret_cast<const char*>(data), length);
    DeviceTask::Send(data, length);
}

void RTPDevice::Receive(OSBuf* buf) {
    if (buf == nullptr)
        return;
    const char* p = reinterpret_cast<const char*>(buf->data);
    const char* end = p + buf->length;
    while ((p = NextCommand(p, end)) != nullptr) {
        const auto* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (newline == nullptr) {
            os_print("RTPDevice::Receive - unknown command (%.*s) from driver", static_cast<int>(end - p), p);
            break;
        }
        const int length = static_cast<int>(newline - p);
        if (std::memcmp(p, kDtmfWord, sizeof kDtmfWord - 1) == 0) {
            os_print("%.*s", length, p);
            OnDtmfLine(p, length);
        } else {
            // A bare "debug" is 5 long, shorter than the prefix, so the skip is capped and an
            // empty text is logged instead of a negative length.
            const int skip = length < kDebugPrefix ? length : kDebugPrefix;
            os_print("RTP: %.*s", length - skip, p + skip);
        }
        p = newline + 1;
    }
    buf->Free();
}

// "dtmf 3,23,160" gives channel 3, key 0x23, which is '#', and duration 160. Text after the
// duration is ignored; a key above 0xFF is refused because it must fit one char.
void RTPDevice::OnDtmfLine(const char* line, int length) {
    const char* p = line + sizeof kDtmfWord - 1;
    const char* end = line + length;
    int channel = 0;
    int key = 0;
    int duration = 0;
    if (!Expect(p, end, ' ') || !ReadNumber(p, end, 10, &channel) || !Expect(p, end, ',') ||
        !ReadNumber(p, end, 16, &key) || !Expect(p, end, ',') || !ReadNumber(p, end, 10, &duration) ||
        key > 0xFF) {
        os_print("RTPDevice::Receive - malformed dtmf line (%.*s) from driver", length, line);
        return;
    }
    if (dtmfCallback != nullptr)
        dtmfCallback(dtmfContext, channel, static_cast<char>(key), duration);
    else
        RTPEndPointOnDTMFDigit(channel, static_cast<char>(key), duration);
}
