#pragma once
// OSTrigger: the kernel's event primitive. A trigger watches a condition (a
// time having passed, a queue's fill level, a predicate, an explicit Fire)
// and, when it holds, calls its callback, function(object, pointer, value).
//
// Threads: a trigger belongs to the thread that constructed it. Its callback
// runs on that thread when the thread has a dispatch list of its own
// (TLSInitialise, then a loop of waiting on TLSGetEvent() and TLSPoll()),
// otherwise on the kernel's trigger task. Timers and poll triggers are
// examined by the trigger task, queue triggers by whoever changes the queue.
// Fire, Clear, Cancel and SetTimer may be called from any thread; a trigger
// is deleted only on its owner's thread (anything else is fatal), never
// while another thread may still use it. Every state and list change happens
// under OS_CRITICAL_TRIGGER, which is released around each callback, so a
// callback may arm, cancel or delete any trigger of its thread, its own too.
//
// A trigger that is cancelled, or taken off its ready list (Cancel, Clear,
// SetTimer), before its owner's dispatch took it, does not run its callback.
//
// Timers: construct with noStart set, set the callback, then arm:
//     auto* t = new OSTimerTrigger(100, 1);
//     t->SetCallback(OnTimer, obj, nullptr, 0);
//     t->SetTimer(100);
// A trigger that fires before it has a callback waits on its ready list and
// runs once the callback is set.

#include "kernel/CriticalSection.h"
#include "kernel/KernelEvent.h"
#include "kernel/OSCallback.h"
#include "kernel/OSLink.h"

#include <atomic>
#include <cstdint>

class OSTask;
class OSQueue;
class OSTriggerTLS;

enum OSTrAction { OSTrWakeTask = 1, OSTrCallback = 2 };

// Holds back the wake-ups that trigger changes make on this thread until the
// outermost such scope ends. A kernel operation opens one before it takes its
// locks, so the threads it wakes find the locks already released instead of
// blocking on them at once and sleeping a second time. Scopes nest; the
// events are signalled in the order they were first asked for, each once.
class OSDeferredSignals {
public:
    OSDeferredSignals();
    ~OSDeferredSignals();
    OSDeferredSignals(const OSDeferredSignals&) = delete;
    OSDeferredSignals& operator=(const OSDeferredSignals&) = delete;

    // Signals the event now outside every scope, else when the outermost
    // scope of the thread ends.
    static void Signal(const KernelEvent::Ref& event);
};

// OS_CRITICAL_TRIGGER for the scope of the object, with the wake-ups made
// inside it held back until the lock is released. The trigger operations
// call one another under the lock; a scope opened while the thread already
// holds it does nothing at all, so only the outermost one costs anything.
class OSTriggerLock {
public:
    OSTriggerLock() : outer_(!HeldByCaller(&OS_CRITICAL_TRIGGER)) {
        if (outer_)
            Open();
    }
    ~OSTriggerLock() {
        if (outer_)
            Close();
    }
    OSTriggerLock(const OSTriggerLock&) = delete;
    OSTriggerLock& operator=(const OSTriggerLock&) = delete;

private:
    void Open();
    void Close();

    bool outer_;  // this scope took the lock and holds the signals back
};

class OSTrigger : public OSLinkListObj {
public:
    enum : unsigned char { kInactive = 0, kWait = 1, kReady = 2, kActioned = 3 };
    enum : unsigned char { kFired = 1, kPolled = 2, kQueueLevel = 3, kExpired = 4 };

    explicit OSTrigger(OSTrAction action);
    ~OSTrigger() override;

    // The action becomes: call fn with obj, arg and value.
    void SetCallback(OSCallbackFn fn, OSObj* obj, void* arg, unsigned long value);
    // The action becomes: wake the task (when it snoozes).
    void SetTask(OSTask* task);
    int State() const { return state.load(std::memory_order_relaxed); }
    // Ready or actioned.
    bool IsActive() const;
    // Reason "fired", then Activate.
    void Fire();
    // Only while waiting: off the watching list, onto the ready list.
    void Activate();
    // Re-arms, and fires at once when the condition already holds.
    void Clear();
    void Cancel();

    virtual void Check() = 0;
    virtual void Inactive();
    virtual void Wait();
    virtual void Ready();
    virtual void Actioned();
    // Performs the action of a ready trigger; true when it took place.
    bool Action();

    static void Initialise();
    static void UnInitialise();
    // Ends the trigger task and the timer thread and waits for them; the
    // events and lists stay. Nothing when they are not running.
    static void StopThreads();
    // Gives the calling thread a dispatch list and a kernel event.
    static void TLSInitialise();
    static void TLSUninitialise();
    // The calling thread's dispatch event, 0 without one.
    static int TLSGetEvent();
    // Runs the calling thread's ready triggers in order. An exception thrown
    // by a callback reaches the caller; the lists stay usable.
    static void TLSPoll();

    std::atomic<unsigned char> state{kInactive};
    OSTrAction action;
    unsigned char reason = 0;
    OSTriggerTLS* dispatch;       // the constructing thread's, or null
    OSTask* task;                 // the constructing thread's task, or null
    OSCallbackFn fn = nullptr;
    OSObj* obj = nullptr;
    void* arg = nullptr;
    unsigned long value = 0;
    uint32_t activations = 0;

protected:
    void CheckOwner() const;
    // Set while Activate takes the trigger off what watches its condition.
    bool activating = false;

private:
    friend class OSTriggerTLS;
    friend struct OSTriggerDispatch;
    uint64_t owner;               // the constructing thread
};

// A trigger that fires when its period has passed since its start. Period
// 0 never expires. Each expiry moves the start forward by one period, so a
// periodic timer whose callback calls Clear stays on the grid of its first
// start; SetTimer instead counts a new period from now.
class OSTimerTrigger : public OSTrigger {
public:
    OSTimerTrigger(unsigned long ms, int noStart);
    ~OSTimerTrigger() override;
    // Disarms, then arms for ms counted from now (0: stays disarmed).
    void SetTimer(unsigned long ms);
    unsigned long Period() const { return period; }

    void Check() override;
    void Inactive() override;
    void Wait() override;
    void Ready() override;
    void Actioned() override;

    uint32_t start = 0;
    unsigned long period = 0;

private:
    friend struct OSTimerHeap;
    void LeaveTimers();
    int heapIndex = -1;
    uint64_t deadline = 0;
    uint64_t sequence = 0;
};

// Fires while its queue holds at least high elements (high non-zero) or at
// most low elements (low non-zero); otherwise as a timer of period ms.
// Armed by its constructor, which checks the queue at once.
class OSQTrigger : public OSTimerTrigger {
public:
    OSQTrigger(OSQueue* q, unsigned long high, unsigned long low, unsigned long ms);
    ~OSQTrigger() override;

    void Check() override;
    void Inactive() override;
    void Wait() override;
    void Ready() override;
    void Actioned() override;

    OSQueue* queue;
    unsigned long high;
    unsigned long low;

private:
    friend class OSQueue;
    void LeaveQueue();
    bool inQueueList = false;
};

using OSPollPredicate = signed char (*)(OSTrigger*, OSObj*, void*, unsigned long);

// Fires when its predicate holds; the trigger task asks it every pass.
// Nothing in this system creates one.
class OSPollTrigger : public OSTrigger {
public:
    OSPollTrigger(OSPollPredicate pred, OSObj* obj, void* arg, unsigned long value);
    ~OSPollTrigger() override;

    void Check() override;
    void Inactive() override;
    void Wait() override;

    OSPollPredicate pred;
    OSObj* predObj;
    void* predArg;
    unsigned long predValue;
};

// Runs the callbacks queued on OS_NOTIFY_LIST.
void os_notify_now();
extern OSLinkHead& OS_NOTIFY_LIST;

// The trigger task; null when the configuration has no trigger-task stack.
extern OSTask* OS_TRIG_TASK;
