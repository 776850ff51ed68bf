#pragma once
// HID: the USB telephony handsets and headsets of the station, as the phone
// application sees them. Each change of a handset's telephony inputs (hook
// switch, mute button, keys) reaches the installed callback as a HIDEvent,
// with a notice when a handset is attached or removed; Usage sets an LED
// (or any output usage) of the current handset.
//
// Made once by the phone application on the interface thread, whose
// trigger loop then runs the callback; watching lasts as long as the object.
// SetCallback and Usage may be called from any thread. Owns the class-wide
// HIDSupport; the callback does not keep the events it is given.

#include <atomic>
#include <cstdint>

class HIDEvent;
class HIDSupport;

class HID {
public:
    using Callback = void (*)(HIDEvent*);

    // LED usages the phone application drives, on page 8.
    static constexpr unsigned kLedPage = 0x08;
    static constexpr unsigned kLedMute = 0x09;
    static constexpr unsigned kLedOffHook = 0x17;
    static constexpr unsigned kLedRing = 0x18;
    static constexpr unsigned kLedMicrophone = 0x21;

    HID();
    ~HID();
    HID(const HID&) = delete;
    HID& operator=(const HID&) = delete;

    void SetCallback(Callback fn) { callback.store(fn); }
    Callback GetCallback() const { return callback.load(); }
    // Traces the request, then sets the first element of the page and usage
    // on the current handset; without a handset or such an element nothing
    // is sent.
    void Usage(unsigned page, unsigned usage, unsigned value);

    static HIDSupport* Support() { return support; }

private:
    std::atomic<Callback> callback{nullptr};
    bool ownsSupport = false;  // the first HID made owns the watcher
    static HIDSupport* support;
};
