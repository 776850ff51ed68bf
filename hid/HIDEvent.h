#pragma once
// HIDEvent: one event of a USB handset as the phone application gets it:
// a usage page, a usage and its new value. Telephony inputs come on page
// 0x0B (Hook Switch 0x20, Phone Mute 0x2F, ...); page 0xFFFF with usage 0 is
// a device notice, value 1 a handset was attached, 0 one was removed.
// Queued by the handset support and released by it once the callback has
// seen it; the callback does not keep it.

#include "kernel/OSLink.h"

#include <cstdint>

class HIDEvent : public OSLinkListObj {
public:
    static constexpr uint32_t kTelephonyPage = 0x0B;
    static constexpr uint32_t kLedPage = 0x08;
    static constexpr uint32_t kNoticePage = 0xFFFF;

    HIDEvent(uint32_t page, uint32_t usage, uint32_t value) : page(page), usage(usage), value(value) {}
    void Free() override { delete this; }

    uint32_t page;
    uint32_t usage;
    uint32_t value;
};
