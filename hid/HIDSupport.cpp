/*
 * Runs the thread that watches for USB handsets and reads them, and carries their events to the
 * owner's callback. WatchLoop polls the wake descriptor, the backend and the open devices;
 * attachments, removals and changed inputs pass through Queue as HIDEvents, which DeliverAll takes
 * out when the trigger calls it. deviceLock guards devices and current, which LED calls share with
 * the watcher, while lock guards the event queue; neither is taken while the other is held. The
 * watcher alone adds and deletes devices until the destructor has joined it.
 */
#include "hid/HIDSupport.h"

#include "hid/HID.h"
#include "hid/HIDEvent.h"
#include "kernel/KernelCfg.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "platform/HidBackend.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

// The IOReturn of a callback that reports success.
void* const kSuccess = nullptr;

}  // namespace

HIDSupport::HIDSupport(HID* owner) : owner(owner), backend(platform::Hid()), report(kMaxReport) {
    InitializeCriticalSection(&lock);
    trigger = new OSQTrigger(&queue, 1, 0, 0);
    trigger->SetCallback(Deliver, reinterpret_cast<OSObj*>(this), nullptr, 0);
    // Watching is optional: on failure the object stays usable with no devices, and
    // watcherStarted, still false, keeps the destructor from joining a thread that was never made.
    if (!wake.Ready() || !backend.StartWatching()) {
        std::fprintf(stderr, "IOHIDManagerCreate failed!\n");
        os_print("HIDSupport - no USB handsets: %s", wake.Ready() ? backend.LastError().c_str() : "no wake");
        return;
    }
    const int err = pthread_create(&watcher, &std_thread_attr, WatcherMain, this);
    if (err != 0) {
        std::fprintf(stderr, "IOHIDManagerCreate failed!\n");
        os_print("HIDSupport - no USB handsets: pthread_create failed %d", err);
        // The destructor stops the backend only when the thread was started, so it has to be done
        // here.
        backend.StopWatching();
        return;
    }
    watcherStarted = true;
}

HIDSupport::~HIDSupport() {
    // The watcher uses device pointers without the lock, so it must be stopped and joined before
    // the devices are destroyed. With it gone nothing queues events any more, and the flush below
    // is final.
    wake.Stop();
    if (watcherStarted)
        pthread_join(watcher, nullptr);
    {
        std::lock_guard<std::mutex> held(deviceLock);
        current = nullptr;
        devices.clear();
    }
    if (watcherStarted)
        backend.StopWatching();
    {
        CriticalSectionLock held(lock);
        trigger->Cancel();
        queue.Flush();
    }
    delete trigger;
    DeleteCriticalSection(&lock);
}

// ---- LEDs, from any thread -----------------------------------------------------------

bool HIDSupport::SetCurrentOutput(uint32_t page, uint32_t usage, uint32_t value) {
    // Held through the write, so that Forget cannot take the device away and destroy it meanwhile.
    std::lock_guard<std::mutex> held(deviceLock);
    return current != nullptr && current->SetOutput(page, usage, value);
}

bool HIDSupport::HasCurrentDevice() {
    std::lock_guard<std::mutex> held(deviceLock);
    return current != nullptr;
}

// ---- the watcher thread ------------------------------------------------------------------

void* HIDSupport::WatcherMain(void* self) {
    static_cast<HIDSupport*>(self)->WatchLoop();
    return nullptr;
}

void HIDSupport::WatchLoop() {
    // The nodes present at the start are reported at once.
    HandleChanges();
    std::vector<pollfd> fds;
    std::vector<HIDDevice*> polled;
    for (;;) {
        // fds[0] is the wake, fds[1] the backend, and fds[i + 2] belongs to polled[i]. Both lists
        // are rebuilt each round because devices come and go.
        fds.assign({{wake.Fd(), POLLIN, 0}, {backend.WatchFd(), POLLIN, 0}});
        polled.clear();
        {
            std::lock_guard<std::mutex> held(deviceLock);
            for (auto& device : devices) {
                fds.push_back({device->Node().Fd(), POLLIN, 0});
                polled.push_back(device.get());
            }
        }
        const int ready = poll(fds.data(), fds.size(), -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            os_print("HIDSupport - watching ends: poll failed %d", errno);
            return;
        }
        if ((fds[0].revents & POLLIN) != 0)
            return;
        // Only the watcher removes devices, so the pointers polled still stand.
        for (size_t i = 0; i < polled.size(); ++i) {
            if (fds[i + 2].revents != 0 && !ReadDevice(polled[i]))
                Forget(polled[i]);
        }
        // Last, because a removal handled here deletes a device that polled may still point to.
        if (fds[1].revents != 0)
            HandleChanges();
    }
}

void HIDSupport::HandleChanges() {
    for (const platform::HidDeviceChange& change : backend.TakeChanges()) {
        if (change.kind == platform::HidDeviceChange::Added)
            DeviceAdded(change.node);
        else
            DeviceRemoved(change.node);
    }
}

void HIDSupport::DeviceAdded(const std::string& node) {
    {
        std::lock_guard<std::mutex> held(deviceLock);
        for (auto& device : devices)
            if (device->Info().node == node)
                return;  // seen already
    }
    platform::HidDeviceInfo info;
    if (!backend.Describe(node, &info))
        return;
    HIDReportDescriptor descriptor;
    std::string why;
    if (!HIDDevice::IsTelephony(info, &descriptor, &why)) {
        // An empty error means the descriptor was read but has no telephony collection, which is
        // ordinary for a keyboard or mouse, so nothing is logged.
        if (descriptor.Error().empty())
            return;  // some other kind of HID device
        os_print("HIDSupport - %s ignored: %s", node.c_str(), why.c_str());
        return;
    }
    std::unique_ptr<platform::HidDevice> opened = backend.Open(node);
    if (opened == nullptr) {
        os_print("HIDSupport - %s cannot be opened: %s", node.c_str(), backend.LastError().c_str());
        return;
    }
    // The node may have gone to another device since it was described: what
    // the open node reports is what its reports are read by.
    std::vector<uint8_t> fromNode;
    if (!opened->ReadDescriptor(&fromNode)) {
        os_print("HIDSupport - %s ignored: its report descriptor cannot be read: %s", node.c_str(),
                 opened->LastError().c_str());
        return;
    }
    if (fromNode != info.reportDescriptor) {
        info.reportDescriptor = std::move(fromNode);
        descriptor = HIDReportDescriptor();
        if (!HIDDevice::IsTelephony(info, &descriptor, &why)) {
            os_print("HIDSupport - %s ignored: %s", node.c_str(), why.c_str());
            return;
        }
    }
    auto device = std::make_unique<HIDDevice>(info, std::move(descriptor), std::move(opened));
    std::printf("%s( context: %p, result: %p, sender: %p, device: %p ) - vendor 0x%04x, product 0x%04x, "
                "manufacturer %s, product %s\n",
                "void DeviceAddCallback(void *, IOReturn, void *, IOHIDDeviceRef)", static_cast<void*>(this),
                kSuccess, static_cast<void*>(&backend), static_cast<void*>(device.get()), info.vendorId,
                info.productId, HIDDevice::Printable(info.manufacturer).c_str(),
                HIDDevice::Printable(info.product).c_str());
    // The device is not in the list yet, so no other thread can reach it and the lock is not
    // needed. The result is ignored: a handset without such an LED is accepted as well.
    device->SetEveryOutput(HIDEvent::kLedPage, kMicrophoneLed, 0);
    std::printf("opening device %p\n", static_cast<void*>(device.get()));
    std::fflush(stdout);
    {
        std::lock_guard<std::mutex> held(deviceLock);
        if (current == nullptr)
            current = device.get();
        devices.push_back(std::move(device));
    }
    // Queued after the device is in the list, so that a callback reacting to the notice finds the
    // handset in place.
    Queue(HIDEvent::kNoticePage, kNoticeUsage, 1);
    os_print("HID::DeviceAddCallback - page %2x, usage %2x, value %u", HIDEvent::kNoticePage, kNoticeUsage, 1u);
}

void HIDSupport::DeviceRemoved(const std::string& node) {
    HIDDevice* gone = nullptr;
    {
        std::lock_guard<std::mutex> held(deviceLock);
        for (auto& device : devices)
            if (device->Info().node == node)
                gone = device.get();
    }
    // Called with the lock released, because Forget takes it again and a std::mutex must not be
    // locked twice by one thread.
    if (gone != nullptr)
        Forget(gone);
}

bool HIDSupport::ReadDevice(HIDDevice* device) {
    for (;;) {
        const int n = device->Node().ReadReport(report.data(), static_cast<int>(report.size()));
        // Reads until the node has no more reports to give; on false the caller forgets the
        // device. All devices share the report buffer, which works because one thread does the
        // reading.
        if (n == 0)
            return true;
        if (n < 0) {
            os_print("HIDSupport - %s: %s", device->Info().node.c_str(), device->Node().LastError().c_str());
            return false;
        }
        for (const HIDDevice::Change& change : device->OnInputReport(report.data(), static_cast<size_t>(n))) {
            Queue(HIDEvent::kTelephonyPage, change.usage, change.value);
            os_print("HID::Receive - page %2x, usage %2x, value %u", HIDEvent::kTelephonyPage, change.usage,
                     change.value);
        }
    }
}

void HIDSupport::Forget(HIDDevice* device) {
    // Out of the list first: once the notice is out, no LED goes to it.
    std::unique_ptr<HIDDevice> closing;
    {
        std::lock_guard<std::mutex> held(deviceLock);
        auto found = std::find_if(devices.begin(), devices.end(), [device](auto& d) { return d.get() == device; });
        if (found == devices.end())
            return;
        // Moved out under the lock but destroyed on return, after the lock is released, so closing
        // the node does not hold up LED calls.
        closing = std::move(*found);
        devices.erase(found);
        // No other attached handset takes its place; current stays null until the next one is
        // attached.
        if (current == device)
            current = nullptr;
    }
    std::printf("%s( context: %p, result: %p, sender: %p, device: %p ).\n",
                "void DeviceRemoveCallback(void *, IOReturn, void *, IOHIDDeviceRef)", static_cast<void*>(this),
                kSuccess, static_cast<void*>(&backend), static_cast<void*>(device));
    Queue(HIDEvent::kNoticePage, kNoticeUsage, 0);
    os_print("HID::DeviceRemoveCallback - page %2x, usage %2x, value %u", HIDEvent::kNoticePage, kNoticeUsage, 0u);
    std::printf("%s( context: %p, result: %p, sender: %p ).\n",
                "void IOHIDDeviceRemoveCallback(void *, IOReturn, void *)", static_cast<void*>(this), kSuccess,
                static_cast<void*>(device));
    std::fflush(stdout);
}

// ---- the queue ---------------------------------------------------------------------------------

void HIDSupport::Queue(uint32_t page, uint32_t usage, uint32_t value) {
    CriticalSectionLock held(lock);
    if (queue.count >= kMaxQueued) {
        // The thread that takes them is stuck; a device that goes on
        // reporting must not grow the queue without end.
        const uint32_t now = os_clock();
        // Reports at most one drop per kDropReportMs. The unsigned difference survives a wrap of
        // the clock: from 0xFFFFFFF0 to 5 is 21. dropReported lets the first drop through whatever
        // lastDropReport holds.
        if (!dropReported || now - lastDropReport >= kDropReportMs) {
            os_print("HIDSupport - event queue full, page %2x usage %2x value %u dropped", page, usage, value);
            lastDropReport = now;
            dropReported = true;
        }
        return;
    }
    queue.Append(new HIDEvent(page, usage, value));
}

void HIDSupport::Deliver(OSObj* self, void*, unsigned long) { reinterpret_cast<HIDSupport*>(self)->DeliverAll(); }

void HIDSupport::DeliverAll() {
    EnterCriticalSection(&lock);
    trigger->Clear();
    while (auto* event = static_cast<HIDEvent*>(queue.FirstObject())) {
        // Removed before the lock is let go, so the event belongs to this call alone. The callback
        // runs unlocked, letting the watcher go on queueing; what it adds meanwhile is taken by
        // this same loop. The callback must not delete the owner, as members are used again
        // afterwards.
        queue.Remove(event);
        LeaveCriticalSection(&lock);
        // Looked up for each event, so a new callback takes effect with the next one; with none
        // set the event is just deleted.
        if (HID::Callback callback = owner->GetCallback())
            callback(event);
        delete event;
        EnterCriticalSection(&lock);
    }
    LeaveCriticalSection(&lock);
}
