#include "kernel/KernelEvent.h"

#include "kernel/CriticalSection.h"
#include "kernel/OSConsole.h"

#include <pthread.h>

#include <mutex>
#include <unordered_map>

namespace {

// A waiter keeps its event alive through its own reference, so a CloseHandle
// from another thread never destroys an event under a wait.
using EventRef = KernelEvent::Ref;

std::unordered_map<int, EventRef>& Registry() {
    static auto* registry = new std::unordered_map<int, EventRef>();
    return *registry;
}

int nextHandle = 1;

EventRef Lookup(int handle) {
    CriticalSectionLock lock(OS_CRITICAL_LINK);
    auto& registry = Registry();
    auto it = registry.find(handle);
    return it == registry.end() ? nullptr : it->second;
}

// The event a thread waited on last. A thread waits on its own event over
// and over; handles are never reused, so the entry stays right until the
// event is closed, which its flag tells. Kept under a thread key rather than
// in a thread_local object, so that a wait made while the thread ends (from
// another key's destructor) still finds a live cache.
struct LastWaited {
    int handle = 0;
    EventRef event;
};

pthread_key_t lastWaitedKey;
std::once_flag lastWaitedOnce;

void DropLastWaited(void* last) { delete static_cast<LastWaited*>(last); }

LastWaited& ThreadLastWaited() {
    std::call_once(lastWaitedOnce, [] { pthread_key_create(&lastWaitedKey, DropLastWaited); });
    auto* last = static_cast<LastWaited*>(pthread_getspecific(lastWaitedKey));
    if (last == nullptr) {
        last = new LastWaited();
        pthread_setspecific(lastWaitedKey, last);
    }
    return *last;
}

// The thread's own cache keeps the event alive through the wait, so the
// wait takes no reference of its own (no count up and down per wait).
KernelEvent::Entry* ForWait(int handle) {
    LastWaited& last = ThreadLastWaited();
    if (last.handle != handle || last.event == nullptr || last.event->closed.load(std::memory_order_acquire)) {
        last.event = Lookup(handle);
        last.handle = last.event != nullptr ? handle : 0;
    }
    return last.event.get();
}

void Close(const EventRef& event) {
    event->closed.store(true, std::memory_order_release);
}

}  // namespace

int CreateEvent(void*, bool, bool, const char*) {
    auto event = std::make_shared<KernelEvent::Entry>();
    CriticalSectionLock lock(OS_CRITICAL_LINK);
    int handle = nextHandle++;
    Registry().emplace(handle, std::move(event));
    return handle;
}

int SetEvent(int handle) {
    EventRef event = Lookup(handle);
    if (!event)
        return 0;
    event->event.Signal();
    return 1;
}

int WaitForSingleObject(int handle, unsigned int ms) {
    if (handle == 0)
        os_fatal("WaitForSingleObject Bad Handle");
    KernelEvent::Entry* event = ForWait(handle);
    if (event == nullptr)
        return WAIT_BADHANDLE;
    return event->event.Wait(ms) == platform::Event::WaitResult::Signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

int CloseHandle(int handle) {
    EventRef event;
    {
        CriticalSectionLock lock(OS_CRITICAL_LINK);
        auto& registry = Registry();
        auto it = registry.find(handle);
        if (it == registry.end())
            return 0;
        event = std::move(it->second);
        registry.erase(it);
    }
    Close(event);
    return 1;
}

namespace KernelEvent {

Ref Find(int handle) { return Lookup(handle); }

bool Signal(const Ref& event) {
    if (event == nullptr || event->closed.load(std::memory_order_acquire))
        return false;
    event->event.Signal();
    return true;
}

void CloseAll() {
    std::unordered_map<int, EventRef> closing;
    {
        CriticalSectionLock lock(OS_CRITICAL_LINK);
        closing.swap(Registry());
    }
    for (auto& entry : closing)
        Close(entry.second);
}

int Count() {
    CriticalSectionLock lock(OS_CRITICAL_LINK);
    return static_cast<int>(Registry().size());
}

int Waiters(int handle) {
    EventRef event;
    {
        CriticalSectionLock lock(OS_CRITICAL_LINK);
        auto it = Registry().find(handle);
        if (it == Registry().end())
            return 0;
        event = it->second;
    }
    return event->event.Waiters();
}

}  // namespace KernelEvent
