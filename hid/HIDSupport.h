#pragma once
// HIDSupport: the watcher behind HID. It follows the system's hidraw nodes
// (platform::Hid()), opens each device with a top-level collection on the
// telephony page, turns each telephony input that changes into a HIDEvent
// on its queue, and keeps the current device, the first one attached while
// none was current, to which LED values go. A queue trigger delivers the
// events, one at a time, to the HID object's callback.
//
// Threads: a watcher thread of its own waits on the backend, the open
// devices and its wake, and is the only one to open and close devices;
// events reach the thread that made the HID object (its queue trigger's
// thread) through the queue under its lock. LED requests come from any
// thread and take the device lock. Owned by HID; owns the watcher, the
// devices, the queue and its trigger.

#include "hid/HIDDevice.h"
#include "kernel/CriticalSection.h"
#include "kernel/OSQueue.h"
#include "platform/ReaderWake.h"

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class HID;
class HIDEvent;
class OSQTrigger;
class OSObj;

namespace platform {
class HidBackend;
}

class HIDSupport {
public:
    // Device notices: page and usage, value 1 attached, 0 removed.
    static constexpr uint32_t kNoticeUsage = 0;
    // The LED switched off on a device as it is attached.
    static constexpr uint32_t kMicrophoneLed = 0x21;
    // The largest input report read (hidraw's own limit).
    static constexpr int kMaxReport = 16384;
    // Events waiting for the callback at most; more are dropped (logged).
    static constexpr uint32_t kMaxQueued = 256;
    static constexpr uint32_t kDropReportMs = 1000;

    // Starts watching; without the system's device manager a line on
    // standard error says so and no event ever comes.
    explicit HIDSupport(HID* owner);
    ~HIDSupport();
    HIDSupport(const HIDSupport&) = delete;
    HIDSupport& operator=(const HIDSupport&) = delete;

    bool Watching() const { return watcherStarted; }
    // Sets the first element of the usage on the current device; false
    // without a current device or such an element.
    bool SetCurrentOutput(uint32_t page, uint32_t usage, uint32_t value);
    bool HasCurrentDevice();

private:
    static void* WatcherMain(void* self);
    void WatchLoop();
    void HandleChanges();
    void DeviceAdded(const std::string& node);
    void DeviceRemoved(const std::string& node);
    // Reads every waiting report of the device; false when it has gone.
    bool ReadDevice(HIDDevice* device);
    // Takes the device out of the list, clears the current device when it
    // was that one, and queues the removal notice.
    void Forget(HIDDevice* device);
    void Queue(uint32_t page, uint32_t usage, uint32_t value);
    static void Deliver(OSObj* self, void*, unsigned long);
    void DeliverAll();

    HID* const owner;
    platform::HidBackend& backend;
    platform::ReaderWake wake;
    pthread_t watcher{};
    bool watcherStarted = false;
    std::mutex deviceLock;  // devices and current
    std::vector<std::unique_ptr<HIDDevice>> devices;
    HIDDevice* current = nullptr;
    OSQueue queue{1};  // of HIDEvent
    OSQTrigger* trigger = nullptr;
    CRITICAL_SECTION lock;  // the queue
    std::vector<uint8_t> report;
    uint32_t lastDropReport = 0;
    bool dropReported = false;
};
