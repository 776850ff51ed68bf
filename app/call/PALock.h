#pragma once
// PALock: the phone application's process-wide recursive lock, taken around
// every change or walk of the call and partner lists and of the call-message
// queues. Taken for the scope of the object; Leave and Enter let a holder
// step out and back in within that scope (the call-control thread steps out
// while it runs a call operation, so the operation may post further
// messages). Each acquisition names its holder, which the lock keeps while
// it is held so that a stuck lock can be told apart in a debugger.
//
// Lock order: PALock is taken before PAMsgLock, never under it.
//
// Any thread; one lock for the whole process, made on first use and never
// destroyed, since threads may take it until the process ends.

#include "kernel/CriticalSection.h"

class PALock {
public:
    explicit PALock(const char* holder);
    ~PALock();
    PALock(const PALock&) = delete;
    PALock& operator=(const PALock&) = delete;

    // Enter only while this object does not hold the lock, Leave only while
    // it does; a mismatched pair is a broken invariant.
    void Enter(const char* holder);
    void Leave();
    bool Held() const { return held_; }

    // The holder of the innermost acquisition now in force, "" when free.
    // For diagnosis: read by the holding thread itself.
    static const char* Holder();

private:
    bool held_ = false;
};
