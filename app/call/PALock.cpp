/*
 * Stacks the holder names of nested acquisitions in one state that all PALock objects share,
 * guarded by the very critical section the lock takes. held_ limits an object to one level, while
 * several objects on a thread may nest.
 */
#include "app/call/PALock.h"

#include "app/call/PAMsgLock.h"

#include "kernel/NoDestructor.h"
#include "kernel/OSConsole.h"

namespace {

// Deep enough for every nesting the core makes; deeper acquisitions are
// still locked and counted, only their names are not kept.
constexpr int kMaxHolders = 30;

struct PALockState {
    PALockState() { InitializeCriticalSection(&cs); }
    CRITICAL_SECTION cs;
    const char* holders[kMaxHolders] = {};
    int depth = 0;   // under cs
};

PALockState& State() {
    static NoDestructor<PALockState> state;
    return state.value;
}

void Push(const char* holder) {
    PALockState& s = State();
    if (s.depth < kMaxHolders)
        s.holders[s.depth] = holder != nullptr ? holder : "";
    // Counts past kMaxHolders too, so that each Pop still matches its Push.
    ++s.depth;
}

void Pop() {
    PALockState& s = State();
    if (s.depth > 0)
        --s.depth;
}

}  // namespace

PALock::PALock(const char* holder) { Enter(holder); }

PALock::~PALock() {
    if (held_)
        Leave();
}

void PALock::Enter(const char* holder) {
    if (held_)
        os_fatal("PALock::Enter - %s already holds the lock", holder != nullptr ? holder : "");
    // Comes before the wait, so that a debug build stops on a wrong order instead of possibly
    // deadlocking.
    CheckNotUnderPAMsgLock("PALock", holder);
    EnterCriticalSection(&State().cs);
    Push(holder);
    held_ = true;
}

void PALock::Leave() {
    if (!held_)
        os_fatal("PALock::Leave - not held");
    held_ = false;
    Pop();
    LeaveCriticalSection(&State().cs);
}

const char* PALock::Holder() {
    PALockState& s = State();
    CriticalSectionLock lock(s.cs);
    if (s.depth == 0)
        return "";
    // Depth 3 gives holders[2]; depth 31 gives holders[29], the deepest name kept.
    int top = s.depth <= kMaxHolders ? s.depth - 1 : kMaxHolders - 1;
    return s.holders[top];
}
