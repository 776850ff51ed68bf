#pragma once
// OSQueue: a list of objects with queue triggers attached. Every change of
// the queue makes its triggers re-examine their fill level, which is how one
// thread hands messages to another and wakes it (OSQTrigger).
//
// An OSQueue belongs to one thread or to a lock of its owner. Its elements
// change inside OS_CRITICAL_TRIGGER, so a queue trigger may read the fill
// level from any thread. OSProtectedQueue adds a lock of its own for
// producers on other threads; that lock is taken before OS_CRITICAL_TRIGGER.

#include "kernel/CriticalSection.h"
#include "kernel/OSLink.h"

class OSBuf;
class OSQTrigger;

class OSQueue : public OSLinkList {
public:
    explicit OSQueue(char deleteContents);
    // The triggers leave first (they then watch no queue); the elements are
    // deleted when the queue deletes its contents.
    ~OSQueue() override;

    void Append(OSLinkListObj* obj);
    void Insert(OSLinkListObj* obj);
    void Remove(OSLinkListObj* obj);
    // Frees every element (its Free), then checks the triggers.
    void Flush() override;
    // Check on every trigger of the trigger list, under OS_CRITICAL_TRIGGER.
    void CheckTrigger();
    // The queue triggers watching this queue; they enter and leave it
    // themselves.
    OSIndirectList& TriggerList() { return triggers; }

    OSListObj* FirstObject() const { return next->obj; }
    OSListObj* LastObject() const { return prev->obj; }

protected:
    void CheckTriggerLocked();

private:
    OSIndirectList triggers;
};

// A queue for producers on any thread: every operation under its own lock.
// It never deletes its contents. The consumer a change wakes is signalled
// once that lock is left, so it does not wake only to wait for it.
class OSProtectedQueue : public OSQueue {
public:
    OSProtectedQueue();
    ~OSProtectedQueue() override;

    void Append(OSLinkListObj* obj);
    void Insert(OSLinkListObj* obj);
    void Remove(OSLinkListObj* obj);
    void Flush() override;
    OSListObj* FirstObject();
    OSListObj* LastObject();
    // Takes out the first element (null when empty).
    OSBuf* FirstBufAndRemove();
    // Packs buf into the last buffer of the queue, up to 1400 bytes in it,
    // and appends what remains.
    void AppendBufAndCompact(OSBuf* buf);

    CRITICAL_SECTION cs;
};
