/*
 * Keeps one HIDSupport for the whole class: the first HID creates it with itself as owner, and
 * that HID alone deletes it. Usage traces each request, then passes it on if the support exists.
 */
#include "hid/HID.h"

#include "hid/HIDSupport.h"
#include "kernel/OSConsole.h"

HIDSupport* HID::support = nullptr;

HID::HID() {
    if (support != nullptr)
        return;
    support = new HIDSupport(this);
    ownsSupport = true;
}

HID::~HID() {
    // A HID that found the support already made does not own it and must leave it in place.
    if (!ownsSupport)
        return;
    delete support;
    support = nullptr;
}

void HID::Usage(unsigned page, unsigned usage, unsigned value) {
    if (page == kLedPage) {
        switch (usage) {
        case kLedOffHook: os_print("HID::Usage   - LED:OffHook = %u", value); break;
        case kLedRing: os_print("HID::Usage   - LED:Ring = %u", value); break;
        case kLedMute: os_print("HID::Usage   - LED:Mute = %u", value); break;
        case kLedMicrophone: os_print("HID::Usage   - LED:Microphone = %u", value); break;
        default: os_print("HID::Usage   - LED:%2x = %u", usage, value); break;
        }
    } else {
        os_print("HID::Usage   - page %2x, usage %2x, value %u", page, usage, value);
    }
    if (support != nullptr)
        support->SetCurrentOutput(page, usage, value);
}
