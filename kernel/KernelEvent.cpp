#include "kernel/KernelEvent.h"

#include "kernel/CriticalSection.h"
#include "kernel/OSConsole.h"
#include "platform/Event.h"

#include <memory>
#include <unordered_map>

namespace {

// A waiter keeps its event alive through its own reference, so a CloseHandle
// from another thread never destroys an event under a wait.
using EventRef = std::shared_ptr<platform::Event>;

std::unordered_map<int, EventRef>& Registry() {
    static auto* registry = new std::unordered_map<int, EventRef>();
    return *registry;
}

int nextHandle = 1;

EventRef Find(int handle) {
    CriticalSectionLock lock(OS_CRITICAL_LINK);
    auto& registry = Registry();
    auto it = registry.find(handle);
    return it == registry.end() ? nullptr : it->second;
}

}  // namespace

int CreateEvent(void*, bool, bool, const char*) {
    auto event = std::make_shared<platform::Event>();
    CriticalSectionLock lock(OS_CRITICAL_LINK);
    int handle = nextHandle++;
    Registry().emplace(handle, std::move(event));
    return handle;
}

int SetEvent(int handle) {
    EventRef event = Find(handle);
    if (!event)
        return 0;
    event->Signal();
    return 1;
}

int WaitForSingleObject(int handle, unsigned int ms) {
    if (handle == 0)
        os_fatal("WaitForSingleObject Bad Handle");
    EventRef event = Find(handle);
    if (!event)
        return WAIT_BADHANDLE;
    return event->Wait(ms) == platform::Event::WaitResult::Signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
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
    return 1;
}

namespace KernelEvent {

void CloseAll() {
    std::unordered_map<int, EventRef> closing;
    {
        CriticalSectionLock lock(OS_CRITICAL_LINK);
        closing.swap(Registry());
    }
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
    return event->Waiters();
}

}  // namespace KernelEvent
