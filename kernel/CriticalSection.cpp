/*
 * Builds a recursive lock from a first-come platform lock, an owner and a count. A thread that
 * enters again only raises the count, and the leave that matches its first entry releases the
 * platform lock. Entering and leaving change the count only in the thread that holds the lock, so
 * it needs no atomic access.
 */
#include "kernel/CriticalSection.h"

#include "kernel/NoDestructor.h"
#include "kernel/OSConsole.h"
#include "platform/FairLock.h"

#include <pthread.h>

namespace {
NoDestructor<CRITICAL_SECTION> task_lock, trigger_lock, link_lock, buffers_lock, callbacks_lock;
}  // namespace

CRITICAL_SECTION& OS_CRITICAL_TASK = task_lock.value;
CRITICAL_SECTION& OS_CRITICAL_TRIGGER = trigger_lock.value;
CRITICAL_SECTION& OS_CRITICAL_LINK = link_lock.value;
CRITICAL_SECTION& OS_CRITICAL_BUFFERS = buffers_lock.value;
CRITICAL_SECTION& OS_CRITICAL_CALLBACKS = callbacks_lock.value;

uint64_t os_learn_thread_id() {
    static_assert(sizeof(pthread_t) <= sizeof(uint64_t), "thread id must fit the owner field");
    os_this_thread_id = static_cast<uint64_t>(pthread_self());
    return os_this_thread_id;
}

CRITICAL_SECTION::~CRITICAL_SECTION() { delete semaphore.load(); }

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
    // A lock initialised twice keeps its first semaphore: replacing it would
    // strand whoever holds or waits on it.
    if (cs->semaphore.load() != nullptr)
        return;
    cs->owner.store(0);
    cs->count = 0;
    cs->semaphore.store(new platform::FairLock());
}

// No thread may hold or wait on the lock here, since its platform lock is destroyed. The null left
// behind lets InitializeCriticalSection set the lock up again.
void DeleteCriticalSection(CRITICAL_SECTION* cs) {
    delete cs->semaphore.exchange(nullptr);
    cs->owner.store(0);
    cs->count = 0;
}

void EnterCriticalSection(CRITICAL_SECTION* cs) {
    uint64_t self = os_thread_id();
    // A relaxed read is enough: only this thread ever stores its own id here, so a match cannot be
    // stale.
    if (cs->owner.load(std::memory_order_relaxed) == self) {
        ++cs->count;
        return;
    }
    platform::FairLock* lock = cs->semaphore.load();
    if (lock == nullptr) {
        // Before the console exists the entry passes without a lock; LeaveCriticalSection also
        // returns on a null semaphore, which keeps the pair balanced.
        if (Console == nullptr)
            return;
        Console->Fatal("EnterCriticalSection Not Initialized");
    }
    lock->Lock();
    cs->owner.store(self, std::memory_order_relaxed);
    cs->count = 1;
}

void LeaveCriticalSection(CRITICAL_SECTION* cs) {
    platform::FairLock* lock = cs->semaphore.load();
    if (lock == nullptr)
        return;
    if (cs->owner.load(std::memory_order_relaxed) != os_thread_id())
        os_fatal("LeaveCriticalSection on one we dont own");
    if (--cs->count == 0) {
        // The owner is cleared before the unlock; afterwards the store could wipe out the id of
        // the next holder.
        cs->owner.store(0, std::memory_order_relaxed);
        lock->Unlock();
    }
}

bool TryEnterCriticalSection(CRITICAL_SECTION* cs) {
    uint64_t self = os_thread_id();
    if (cs->owner.load(std::memory_order_relaxed) == self) {
        ++cs->count;
        return true;
    }
    platform::FairLock* lock = cs->semaphore.load();
    if (lock == nullptr)
        os_fatal("TryEnterCriticalSection Not Initialized");
    if (!lock->TryLock())
        return false;
    cs->owner.store(self, std::memory_order_relaxed);
    cs->count = 1;
    return true;
}
