/*
 * Couples a linked list to triggers: a change and the check of the triggers happen under one hold
 * of the trigger lock, so no trigger sees a fill level halfway through a change. Flush is the
 * exception, since it lets go of the lock between elements and checks once at the end. The
 * protected variant wraps the same operations in its own lock, taken before the trigger lock.
 */
#include "kernel/OSQueue.h"

#include "kernel/OSBuf.h"
#include "kernel/OSTrigger.h"

OSQueue::OSQueue(char deleteContents) : OSLinkList(deleteContents), triggers(0) {}

OSQueue::~OSQueue() {
    OSTriggerLock lock;
    OSListIterator it(&triggers);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* trigger = static_cast<OSQTrigger*>(o);
        // Clearing both fields keeps a trigger that outlives the queue from reaching back into it.
        trigger->inQueueList = false;
        trigger->queue = nullptr;
    }
    triggers.Flush();
    // Elements a queue does not delete leave it, free for another list.
    if (!deleteContents) {
        while (next != this)
            OSLinkList::Remove(next);
    }
}

void OSQueue::CheckTriggerLocked() {
    // The next trigger is taken before the current one is examined, so that
    // a trigger leaving the list cannot cut the walk short.
    OSListIterator it(&triggers);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        static_cast<OSTrigger*>(o)->Check();
}

void OSQueue::CheckTrigger() {
    OSTriggerLock lock;
    CheckTriggerLocked();
}

void OSQueue::Append(OSLinkListObj* obj) {
    OSTriggerLock lock;
    OSLinkList::Append(obj);
    CheckTriggerLocked();
}

void OSQueue::Insert(OSLinkListObj* obj) {
    OSTriggerLock lock;
    OSLinkList::Insert(obj);
    CheckTriggerLocked();
}

void OSQueue::Remove(OSLinkListObj* obj) {
    OSTriggerLock lock;
    OSLinkList::Remove(obj);
    CheckTriggerLocked();
}

void OSQueue::Flush() {
    // Each element is released outside the trigger lock: a buffer's release
    // runs its callbacks.
    for (;;) {
        // The head is read afresh on each pass, so an element that a release callback appends is
        // freed too.
        OSLink* first;
        {
            OSTriggerLock lock;
            if (next == this)
                break;
            first = next;
            OSLinkList::Remove(first);
        }
        first->Free();
    }
    CheckTrigger();
}

// ---- OSProtectedQueue -----------------------------------------------------------

OSProtectedQueue::OSProtectedQueue() : OSQueue(0) { InitializeCriticalSection(&cs); }

OSProtectedQueue::~OSProtectedQueue() { DeleteCriticalSection(&cs); }

void OSProtectedQueue::Append(OSLinkListObj* obj) {
    // Declared before the lock and so destroyed after it: the signals go out once cs is released.
    // Swapping the two lines would wake the consumer straight into a held lock.
    OSDeferredSignals signals;
    CriticalSectionLock lock(cs);
    OSQueue::Append(obj);
}

void OSProtectedQueue::Insert(OSLinkListObj* obj) {
    OSDeferredSignals signals;
    CriticalSectionLock lock(cs);
    OSQueue::Insert(obj);
}

void OSProtectedQueue::Remove(OSLinkListObj* obj) {
    OSDeferredSignals signals;
    CriticalSectionLock lock(cs);
    OSQueue::Remove(obj);
}

void OSProtectedQueue::Flush() {
    OSDeferredSignals signals;
    CriticalSectionLock lock(cs);
    OSQueue::Flush();
}

OSListObj* OSProtectedQueue::FirstObject() {
    // The lock covers only the read; another thread may remove the object once this returns.
    CriticalSectionLock lock(cs);
    return OSQueue::FirstObject();
}

OSListObj* OSProtectedQueue::LastObject() {
    CriticalSectionLock lock(cs);
    return OSQueue::LastObject();
}

OSBuf* OSProtectedQueue::FirstBufAndRemove() {
    OSDeferredSignals signals;
    CriticalSectionLock lock(cs);
    if (next == this)
        return nullptr;
    auto* first = static_cast<OSLinkListObj*>(next);
    OSQueue::Remove(first);
    return static_cast<OSBuf*>(first);
}

void OSProtectedQueue::AppendBufAndCompact(OSBuf* buf) {
    OSDeferredSignals signals;
    CriticalSectionLock lock(cs);
    OSBuf* rest = buf;
    if (prev != this)
        rest = static_cast<OSBuf*>(static_cast<OSLinkListObj*>(prev))->Compact(buf, 1400);
    // When buf fits entirely, no element is added, but the last buffer has grown, so the triggers
    // need an explicit check.
    if (rest != nullptr)
        OSQueue::Append(rest);
    else
        CheckTrigger();
}
