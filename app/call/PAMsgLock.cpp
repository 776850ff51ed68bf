/*
 * Keeps two counts for one recursive critical section: depth, shared and changed under it, indexes
 * the stack of holder names, while depth_of_thread holds each thread's own nesting. Enter raises
 * both and Leave lowers both; CheckNotUnderPAMsgLock reads the thread's count to catch a lock
 * taken in the wrong order.
 */
#include "app/call/PAMsgLock.h"

#include "kernel/CriticalSection.h"
#include "kernel/NoDestructor.h"
#include "kernel/OSConsole.h"

namespace {

// Deep enough for every nesting the program makes; deeper acquisitions are
// still locked and counted, only their names are not kept.
constexpr int kMaxHolders = 30;

struct PAMsgLockState {
    PAMsgLockState() { InitializeCriticalSection(&cs); }
    CRITICAL_SECTION cs;
    const char* holders[kMaxHolders] = {};
    int depth = 0;   // under cs
};

PAMsgLockState& State() {
    static NoDestructor<PAMsgLockState> state;
    return state.value;
}

// Per thread, so it is read without the lock, and another thread's hold does not count.
thread_local int depth_of_thread = 0;

}  // namespace

PAMsgLock::PAMsgLock(const char* holder) { Enter(holder); }

PAMsgLock::~PAMsgLock() {
    if (held_)
        Leave();
}

void PAMsgLock::Enter(const char* holder) {
    if (held_)
        os_fatal("PAMsgLock::Enter - %s already holds the lock", holder != nullptr ? holder : "");
    PAMsgLockState& s = State();
    EnterCriticalSection(&s.cs);
    if (s.depth < kMaxHolders)
        s.holders[s.depth] = holder != nullptr ? holder : "";
    ++s.depth;
    ++depth_of_thread;
    held_ = true;
}

void PAMsgLock::Leave() {
    if (!held_)
        os_fatal("PAMsgLock::Leave - not held");
    held_ = false;
    PAMsgLockState& s = State();
    if (s.depth > 0)
        --s.depth;
    --depth_of_thread;
    LeaveCriticalSection(&s.cs);
}

int PAMsgLock::DepthOfThisThread() { return depth_of_thread; }

const char* PAMsgLock::Holder() {
    PAMsgLockState& s = State();
    CriticalSectionLock lock(s.cs);
    if (s.depth == 0)
        return "";
    return s.holders[s.depth <= kMaxHolders ? s.depth - 1 : kMaxHolders - 1];
}

void CheckNotUnderPAMsgLock(const char* lock, const char* holder) {
#ifndef NDEBUG
    // Holder enters the section again, which cannot block here: this thread already owns it and
    // the section is recursive.
    if (depth_of_thread > 0)
        os_fatal("Lock order - %s taken by %s while PAMsgLock is held by %s", lock, holder != nullptr ? holder : "",
                 PAMsgLock::Holder());
#else
    (void)lock;
    (void)holder;
#endif
}
