#pragma once
// CRITICAL_SECTION: the kernel's recursive lock with an owner and a count,
// behind the Win32-style functions the whole system is written against.
// Waits are first come, first served. Usable from any thread; the lock owns
// its platform lock once initialised.

#include <atomic>
#include <cstdint>

namespace platform {
class FairLock;
}

struct CRITICAL_SECTION {
    // Construction only zeroes the lock; InitializeCriticalSection must follow.
    CRITICAL_SECTION() = default;
    ~CRITICAL_SECTION();
    CRITICAL_SECTION(const CRITICAL_SECTION&) = delete;
    CRITICAL_SECTION& operator=(const CRITICAL_SECTION&) = delete;

    std::atomic<platform::FairLock*> semaphore{nullptr};
    std::atomic<uint64_t> owner{0};   // the holding thread, 0 when free
    uint32_t count = 0;               // entries of the owner not yet left
};

void InitializeCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);
// Takes the lock when it is free or already the caller's; false when another
// thread holds it.
bool TryEnterCriticalSection(CRITICAL_SECTION* cs);

// The calling thread's identity, asked of the system once per thread (0
// until then): the locks compare it at every entry and exit.
inline thread_local uint64_t os_this_thread_id = 0;
uint64_t os_learn_thread_id();

// The identity of the calling thread as the locks record it (never 0).
inline uint64_t os_thread_id() {
    uint64_t id = os_this_thread_id;
    return id != 0 ? id : os_learn_thread_id();
}

// True when the calling thread holds the lock.
inline bool HeldByCaller(const CRITICAL_SECTION* cs) {
    return cs->owner.load(std::memory_order_relaxed) == os_thread_id();
}

// Holds a CRITICAL_SECTION for the scope of the object.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
    explicit CriticalSectionLock(CRITICAL_SECTION& cs) : CriticalSectionLock(&cs) {}
    ~CriticalSectionLock() { LeaveCriticalSection(cs_); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CRITICAL_SECTION* cs_;
};

// The kernel's global locks; each module initialises its own at start-up.
// They are never destroyed: kernel threads use them until the process ends.
extern CRITICAL_SECTION& OS_CRITICAL_TASK;       // task registry and task stopping
extern CRITICAL_SECTION& OS_CRITICAL_TRIGGER;    // trigger state and trigger lists
extern CRITICAL_SECTION& OS_CRITICAL_LINK;       // link pool and event registry; innermost
extern CRITICAL_SECTION& OS_CRITICAL_BUFFERS;    // message-buffer pools
extern CRITICAL_SECTION& OS_CRITICAL_CALLBACKS;  // callback records
