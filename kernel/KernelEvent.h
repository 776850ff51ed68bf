#pragma once
// Kernel events behind integer handles, with the Win32-style interface the
// system uses. Every event resets itself and remembers one signal: a signal
// given while nobody waits makes the next wait return at once, several
// signals before a wait wake it once. Any thread may signal an event; its
// owner waits on it. The registry owns the events; handles are never reused.

#include "platform/Event.h"

#include <atomic>
#include <cstdint>
#include <memory>

// Results of WaitForSingleObject.
constexpr int WAIT_OBJECT_0 = 0;
constexpr int WAIT_TIMEOUT = 60;
constexpr int WAIT_BADHANDLE = 128;
constexpr unsigned int INFINITE = 0xFFFFFFFFu;

// The arguments are not used; returns the handle of a new event.
int CreateEvent(void* attributes, bool manualReset, bool initialState, const char* name);
// 1, or 0 when no event has the handle.
int SetEvent(int handle);
// 0 when signalled, 60 when ms ran out, 128 for a handle of no event; handle
// 0 is fatal. INFINITE waits without limit.
int WaitForSingleObject(int handle, unsigned int ms);
// 1, or 0 when no event has the handle.
int CloseHandle(int handle);

namespace KernelEvent {

// One registered event. Closing it unregisters it and marks it closed; the
// object itself lives on while anyone still holds a reference.
struct Entry {
    platform::Event event;
    std::atomic<bool> closed{false};
};
using Ref = std::shared_ptr<Entry>;

// The event behind a handle, null when no event has it. The kernel keeps
// this for events it signals over and over (the dispatch events of its
// threads), instead of looking the handle up in the registry every time.
Ref Find(int handle);
// Signals the event unless it was closed; true when signalled.
bool Signal(const Ref& event);

// Destroys every event still registered (kernel shut-down).
void CloseAll();
// Number of events registered.
int Count();
// The threads waiting on the event now, 0 for a handle of no event. For
// tests, which must know that a thread waits before they signal it.
int Waiters(int handle);
}  // namespace KernelEvent
