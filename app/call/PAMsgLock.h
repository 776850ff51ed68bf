#pragma once
// PAMsgLock: the phone application's process-wide recursive lock of its
// interface-thread message queue and of the speed-dial list. Taken for the
// scope of the object; each acquisition names its holder, kept while it is
// held for diagnosis. It is the innermost lock of the program: PALock and
// the busy-lamp store's lock are taken before it, never while it is held,
// and nothing else is taken under it. Debug builds stop the program at the
// first acquisition that breaks this order (CheckNotUnderPAMsgLock).
//
// Any thread; one lock for the whole process, made on first use and never
// destroyed, since threads may post until the process ends.

class PAMsgLock {
public:
    explicit PAMsgLock(const char* holder);
    ~PAMsgLock();
    PAMsgLock(const PAMsgLock&) = delete;
    PAMsgLock& operator=(const PAMsgLock&) = delete;

    // Enter only while this object does not hold the lock, Leave only while
    // it does.
    void Enter(const char* holder);
    void Leave();
    bool Held() const { return held_; }

    // The calling thread's nesting depth of the lock; 0 when it holds none.
    static int DepthOfThisThread();
    // The holder of the innermost acquisition now in force, "" when free.
    static const char* Holder();

private:
    bool held_ = false;
};

// Called by every other lock of the phone application before it is taken:
// in debug builds, taking lock while the calling thread holds PAMsgLock is
// fatal; release builds check nothing.
void CheckNotUnderPAMsgLock(const char* lock, const char* holder);
