#include "kernel/OSTrigger.h"

#include "kernel/KernelCfg.h"
#include "kernel/KernelEvent.h"
#include "kernel/NoDestructor.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSQueue.h"
#include "kernel/OSTask.h"

#include <dlfcn.h>
#include <pthread.h>

#include <mutex>
#include <new>
#include <vector>

OSTask* OS_TRIG_TASK = nullptr;

// A thread's dispatch list: its ready triggers and the event that wakes the
// thread when one is added. Triggers keep it alive by reference, so a thread
// that ends before its triggers leaves no dangling list behind.
class OSTriggerTLS {
public:
    int event = 0;
    KernelEvent::Ref signal;  // the event itself, signalled without a look-up
    OSLinkHead ready;
    int refs = 0;         // triggers made on the thread, under OS_CRITICAL_TRIGGER
    bool closed = false;  // the thread let go of it

    static pthread_key_t tls_key;
};

pthread_key_t OSTriggerTLS::tls_key;

namespace {

// Waiting timers with a non-zero period, earliest expiry first, equal
// expiries in the order they were armed. A binary heap: arming, expiry and
// cancelling cost a logarithm of the number armed. Under OS_CRITICAL_TRIGGER.
struct TimerHeap {
    std::vector<OSTimerTrigger*> items;
    uint64_t now = 0;  // os_clock extended to 64 bits, so expiries never wrap
    uint32_t last = 0;
    bool started = false;
    uint64_t armed = 0;

    uint64_t Now() {
        uint32_t clock = os_clock();
        if (!started) {
            started = true;
            last = clock;
        }
        now += static_cast<uint32_t>(clock - last);
        last = clock;
        return now;
    }
};

// The trigger machinery runs until the process ends.
NoDestructor<TimerHeap> timer_heap;
NoDestructor<OSLinkHead> poll_list, ready_list, notify_list;
TimerHeap& timers = timer_heap.value;
OSLinkHead& OS_POLL_LIST = poll_list.value;    // waiting poll triggers
OSLinkHead& OS_READY_LIST = ready_list.value;  // ready triggers of threads without a dispatch list
std::atomic<int> os_trig_event{0};
std::atomic<int> os_trig_timer_event{0};
// The two events themselves, for signalling under OS_CRITICAL_TRIGGER.
KernelEvent::Ref trig_signal, timer_signal;
pthread_t os_trig_timer_thread;
bool timer_thread_running = false;
std::atomic<bool> os_trig_timer_done{false};
std::once_flag tls_key_once;
std::atomic<bool> tls_key_made{false};

// The wake-ups held back on this thread, and how deep its scopes nest. A
// scope rarely wakes more than one or two threads; past the room here the
// signal goes at once. Trivially destructible, so that it is still there
// for kernel calls made while the thread ends; every scope leaves it empty.
constexpr int kDeferredRoom = 8;
struct DeferredSignals {
    int depth = 0;
    int count = 0;
    alignas(KernelEvent::Ref) unsigned char room[kDeferredRoom][sizeof(KernelEvent::Ref)] = {};
    KernelEvent::Ref* At(int i) { return reinterpret_cast<KernelEvent::Ref*>(room[i]); }
};
thread_local DeferredSignals deferred;
void SignalDeferred(DeferredSignals& mine);

// The event of the list that a trigger with this dispatch list is readied
// on. Under OS_CRITICAL_TRIGGER.
const KernelEvent::Ref& ListSignal(const OSTriggerTLS* dispatch) {
    return dispatch != nullptr ? dispatch->signal : trig_signal;
}

// What a dispatch calls, copied under the lock.
struct Call {
    OSCallbackFn fn = nullptr;
    OSObj* obj = nullptr;
    void* arg = nullptr;
    unsigned long value = 0;
};

OSTriggerTLS* CurrentTLS() {
    if (!tls_key_made.load())
        return nullptr;
    return static_cast<OSTriggerTLS*>(pthread_getspecific(OSTriggerTLS::tls_key));
}

// Under OS_CRITICAL_TRIGGER.
void ReleaseTLS(OSTriggerTLS* tls) {
    if (tls->refs == 0 && tls->closed)
        delete tls;
}

void CloseTLS(OSTriggerTLS* tls) {
    OSTriggerLock lock;
    tls->closed = true;
    CloseHandle(tls->event);
    ReleaseTLS(tls);
}

void ThreadEnded(void* tls) { CloseTLS(static_cast<OSTriggerTLS*>(tls)); }

void MakeKey() {
    std::call_once(tls_key_once, [] {
        pthread_key_create(&OSTriggerTLS::tls_key, ThreadEnded);
        tls_key_made.store(true);
    });
}

bool Linked(const OSLink* link) { return link->next != link; }

void LogSlow(const OSTrigger* trigger, OSCallbackFn fn, unsigned long ms) {
    if (Console == nullptr)
        return;
    const void* t = trigger;
    if (fn == nullptr) {
        Console->Print("OSTriggerTLS::Poll - trigger %p took %lums", t, ms);
        return;
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(fn), &info) != 0 && info.dli_sname != nullptr)
        Console->Print("OSTriggerTLS::Poll - trigger %p (%s) took %lums", t, info.dli_sname, ms);
    else
        Console->Print("OSTriggerTLS::Poll - trigger %p (callback %p) took %lums", t, reinterpret_cast<void*>(fn), ms);
}

}  // namespace

OSLinkHead& OS_NOTIFY_LIST = notify_list.value;

OSDeferredSignals::OSDeferredSignals() { ++deferred.depth; }

OSDeferredSignals::~OSDeferredSignals() {
    DeferredSignals& mine = deferred;
    if (--mine.depth == 0 && mine.count != 0)
        SignalDeferred(mine);
}

void OSTriggerLock::Open() {
    ++deferred.depth;
    EnterCriticalSection(&OS_CRITICAL_TRIGGER);
}

void OSTriggerLock::Close() {
    // The lock is left before the signals go.
    LeaveCriticalSection(&OS_CRITICAL_TRIGGER);
    DeferredSignals& mine = deferred;
    if (--mine.depth == 0 && mine.count != 0)
        SignalDeferred(mine);
}

namespace {

// Signals what the scopes of the thread held back; none is open any more,
// so nothing joins the list while it goes out (a signal only wakes).
void SignalDeferred(DeferredSignals& mine) {
    const int n = mine.count;
    mine.count = 0;
    for (int i = 0; i < n; ++i) {
        KernelEvent::Ref* event = mine.At(i);
        KernelEvent::Signal(*event);
        event->~shared_ptr();
    }
}

}  // namespace

void OSDeferredSignals::Signal(const KernelEvent::Ref& event) {
    if (event == nullptr)
        return;
    DeferredSignals& mine = deferred;
    if (mine.depth == 0 || mine.count == kDeferredRoom) {
        KernelEvent::Signal(event);
        return;
    }
    for (int i = 0; i < mine.count; ++i) {
        if (*mine.At(i) == event)
            return;
    }
    new (mine.room[mine.count++]) KernelEvent::Ref(event);
}

// Taking a ready trigger for its action, and running the ready lists.
struct OSTriggerDispatch {
    // Under OS_CRITICAL_TRIGGER. Commits the action of a ready trigger: once
    // it is actioned here, a cancel can no longer stop the call that follows.
    static bool Commit(OSTrigger* t, Call& call) {
        if (t->state.load() != OSTrigger::kReady)
            return false;
        if (t->action == OSTrCallback) {
            t->Actioned();
            call = Call{t->fn, t->obj, t->arg, t->value};
            return true;
        }
        if (t->action == OSTrWakeTask && t->task != nullptr && t->task->State() == OSTask::kSnoozing) {
            t->Actioned();
            t->task->Wake(t->reason);
            return true;
        }
        return false;
    }

    // Runs every ready trigger of a list, the lock released around each
    // action. Triggers that cannot act now go back to the list at the end,
    // also when an action throws.
    static void Run(OSLinkHead* list) {
        OSLinkHead held;
        struct PutBack {
            OSLinkHead* list;
            OSLinkHead* held;
            bool used = false;  // nothing held: nobody else can reach the list
            ~PutBack() {
                if (!used)
                    return;
                OSTriggerLock lock;
                held->MoveAllTo(list);
            }
        } putBack{list, &held};
        for (;;) {
            OSTrigger* t;
            Call call;
            {
                OSTriggerLock lock;
                if (!Linked(list))
                    return;
                t = static_cast<OSTrigger*>(list->next);
                if (!Commit(t, call)) {
                    t->Unlink();
                    t->LinkBefore(&held, t);
                    putBack.used = true;
                    continue;
                }
            }
            uint32_t started = os_clock();
            if (call.fn != nullptr)
                call.fn(call.obj, call.arg, call.value);
            // t may be gone now: only its address is logged.
            uint32_t took = os_clock() - started;
            if (took >= 501)
                LogSlow(t, call.fn, took);
        }
    }

    // One pass of the trigger task: due timers, poll triggers, then the ready
    // triggers of threads without a dispatch list.
    static void CheckTriggers() {
        {
            OSTriggerLock lock;
            while (!timers.items.empty()) {
                OSTimerTrigger* first = timers.items.front();
                uint32_t before = first->activations;
                first->Check();
                if (first->activations == before)
                    break;
            }
            OSLinkHead waiting;
            while (Linked(&OS_POLL_LIST)) {
                auto* poll = static_cast<OSTrigger*>(OS_POLL_LIST.next);
                uint32_t before = poll->activations;
                poll->Check();
                if (poll->activations == before) {
                    poll->Unlink();
                    poll->LinkBefore(&waiting, poll);
                }
            }
            waiting.MoveAllTo(&OS_POLL_LIST);
        }
        Run(&OS_READY_LIST);
    }
};

// The heap operations, kept together with their keys.
struct OSTimerHeap {
    // Milliseconds until the first timer is due: -1 when none waits, 0 when
    // one is due.
    static long UntilFirst() {
        if (timers.items.empty())
            return -1;
        uint64_t now = timers.Now();
        uint64_t due = timers.items.front()->deadline;
        if (due <= now)
            return 0;
        uint64_t ms = due - now;
        return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<long>(ms);
    }
    static bool Before(const OSTimerTrigger* a, const OSTimerTrigger* b) {
        return a->deadline < b->deadline || (a->deadline == b->deadline && a->sequence < b->sequence);
    }
    static void Place(size_t i, OSTimerTrigger* t) {
        timers.items[i] = t;
        t->heapIndex = static_cast<int>(i);
    }
    static void Up(size_t i) {
        OSTimerTrigger* t = timers.items[i];
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (!Before(t, timers.items[parent]))
                break;
            Place(i, timers.items[parent]);
            i = parent;
        }
        Place(i, t);
    }
    static void Down(size_t i) {
        OSTimerTrigger* t = timers.items[i];
        size_t n = timers.items.size();
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= n)
                break;
            if (child + 1 < n && Before(timers.items[child + 1], timers.items[child]))
                ++child;
            if (!Before(timers.items[child], t))
                break;
            Place(i, timers.items[child]);
            i = child;
        }
        Place(i, t);
    }
    // The expiry is counted as os_expired counts it: period minus the time
    // since the start, none when that has passed already.
    static void Push(OSTimerTrigger* t) {
        uint64_t now = timers.Now();
        uint32_t elapsed = timers.last - t->start;
        uint32_t period = static_cast<uint32_t>(t->period);
        t->deadline = now + (elapsed >= period ? 0 : period - elapsed);
        t->sequence = timers.armed++;
        timers.items.push_back(t);
        Up(timers.items.size() - 1);
    }
    static void Remove(OSTimerTrigger* t) {
        size_t i = static_cast<size_t>(t->heapIndex);
        OSTimerTrigger* last = timers.items.back();
        timers.items.pop_back();
        t->heapIndex = -1;
        if (last == t)
            return;
        Place(i, last);
        Down(i);
        Up(static_cast<size_t>(last->heapIndex));
    }
};

namespace {

// The kernel's trigger task: examines timers and poll triggers and runs the
// triggers of threads without a dispatch list.
class OSTriggerTask : public OSTask {
public:
    OSTriggerTask() : OSTask(5, KERNELCFG->triggerStack, nullptr, nullptr) { LeaveCriticalSection(&taskLock); }
    ~OSTriggerTask() override {
        if (stop.load())
            return;
        _LockDelete();
        stop.store(true);
        SetEvent(os_trig_event.load());
        Kill();
    }
    void Main() override {
        OSTaskTag::SetName("OSTriggerTask");
        pthread_setname_np(pthread_self(), "OSTriggerTask");
        while (!stop.load()) {
            try {
                OSTriggerDispatch::CheckTriggers();
            } catch (const char* text) {
                if (Console != nullptr)
                    Console->Print("OSTriggerTask - a callback threw %s", text);
            } catch (...) {
                if (Console != nullptr)
                    Console->Print("OSTriggerTask - a callback threw");
            }
            bool waiting;
            {
                OSTriggerLock lock;
                waiting = !timers.items.empty() || Linked(&OS_POLL_LIST);
            }
            if (waiting)
                SetEvent(os_trig_timer_event.load());
            WaitForSingleObject(os_trig_event.load(), INFINITE);
        }
    }

    std::atomic<bool> stop{false};
};

// Sleeps until the first timer is due (at most 10 ms while poll triggers
// wait), and then wakes the trigger task. A timer armed ahead of all others,
// and every move of the test clock, wakes it to plan anew, so a newly armed
// early timer is never held up by a long sleep: an idle station wakes only
// for the timers it has.
void* TimerThread(void*) {
    OSTaskTag::SetName("OSTriggerTimerThread");
    pthread_setname_np(pthread_self(), "OSTriggerTimer");  // the system's names hold 15 characters
    int timerEvent = os_trig_timer_event.load();
    while (!os_trig_timer_done.load()) {
        long ms;
        bool polls;
        {
            OSTriggerLock lock;
            ms = OSTimerHeap::UntilFirst();
            polls = Linked(&OS_POLL_LIST);
        }
        if (ms == 0) {
            SetEvent(os_trig_event.load());
            // The trigger task signals back once its pass is done.
            WaitForSingleObject(timerEvent, 30);
            continue;
        }
        unsigned int wait = ms < 0 ? INFINITE : static_cast<unsigned int>(ms);
        if (polls && (wait == INFINITE || wait > 10))
            wait = 10;
        if (WaitForSingleObject(timerEvent, wait) == WAIT_TIMEOUT && polls)
            SetEvent(os_trig_event.load());
    }
    return nullptr;
}

void ClockMoved() {
    if (int event = os_trig_timer_event.load())
        SetEvent(event);
}

}  // namespace

// ---- OSTrigger ----------------------------------------------------------------

OSTrigger::OSTrigger(OSTrAction action)
    : action(action), dispatch(CurrentTLS()), task(OSTask::GetCurrentTask()), owner(os_thread_id()) {
    if (dispatch != nullptr) {
        OSTriggerLock lock;
        ++dispatch->refs;
    }
}

OSTrigger::~OSTrigger() {
    CheckOwner();
    OSTriggerLock lock;
    OSTrigger::Inactive();
    if (Linked(this))
        Unlink();
    if (dispatch != nullptr) {
        --dispatch->refs;
        ReleaseTLS(dispatch);
    }
}

void OSTrigger::CheckOwner() const {
    if (owner != os_thread_id())
        os_fatal("OSTrigger %p deleted on a thread other than its owner's", static_cast<const void*>(this));
}

void OSTrigger::SetCallback(OSCallbackFn function, OSObj* object, void* pointer, unsigned long number) {
    OSTriggerLock lock;
    fn = function;
    obj = object;
    arg = pointer;
    value = number;
    action = OSTrCallback;
    // It fired before it had a callback: its list's owner looks again.
    if (state.load() == kReady)
        OSDeferredSignals::Signal(ListSignal(dispatch));
}

void OSTrigger::SetTask(OSTask* t) {
    OSTriggerLock lock;
    task = t;
    action = OSTrWakeTask;
}

bool OSTrigger::IsActive() const {
    unsigned char s = state.load();
    return s == kReady || s == kActioned;
}

void OSTrigger::Fire() {
    OSTriggerLock lock;
    reason = kFired;
    Activate();
}

void OSTrigger::Activate() {
    OSTriggerLock lock;
    if (state.load() != kWait)
        return;
    activating = true;
    Inactive();
    activating = false;
    ++activations;
    Ready();
}

void OSTrigger::Clear() {
    OSTriggerLock lock;
    Wait();
    Check();
}

void OSTrigger::Cancel() {
    OSTriggerLock lock;
    Inactive();
}

void OSTrigger::Inactive() {
    OSTriggerLock lock;
    if (state.load() == kReady && Linked(this))
        Unlink();
    state.store(kInactive);
}

void OSTrigger::Wait() {
    OSTriggerLock lock;
    if (state.load() == kReady && Linked(this))
        Unlink();
    state.store(kWait);
}

void OSTrigger::Ready() {
    OSTriggerLock lock;
    if (state.load() == kReady)
        return;
    if (Linked(this))
        Unlink();
    state.store(kReady);
    LinkBefore(dispatch != nullptr ? &dispatch->ready : &OS_READY_LIST, this);
    OSDeferredSignals::Signal(ListSignal(dispatch));
}

void OSTrigger::Actioned() {
    OSTriggerLock lock;
    if (state.load() == kReady && Linked(this))
        Unlink();
    state.store(kActioned);
}

bool OSTrigger::Action() {
    Call call;
    {
        OSTriggerLock lock;
        if (!OSTriggerDispatch::Commit(this, call))
            return false;
    }
    if (call.fn != nullptr)
        call.fn(call.obj, call.arg, call.value);
    return true;
}

void OSTrigger::Initialise() {
    InitializeCriticalSection(&OS_CRITICAL_TRIGGER);
    MakeKey();
    os_trig_event.store(CreateEvent(nullptr, false, false, nullptr));
    os_trig_timer_event.store(CreateEvent(nullptr, false, false, nullptr));
    {
        OSTriggerLock lock;
        trig_signal = KernelEvent::Find(os_trig_event.load());
        timer_signal = KernelEvent::Find(os_trig_timer_event.load());
    }
    os_trig_timer_done.store(false);
    if (KERNELCFG->triggerStack == 0)
        return;
    OS_TRIG_TASK = new OSTriggerTask();
    timer_thread_running = pthread_create(&os_trig_timer_thread, &std_thread_attr, TimerThread, nullptr) == 0;
    if (!timer_thread_running && Console != nullptr)
        Console->Print("OSTrigger::Initialise - the timer thread could not be started");
    OSClockSeam::SetAdvanceHook(ClockMoved);
}

void OSTrigger::StopThreads() {
    if (OS_TRIG_TASK != nullptr)
        OSClockSeam::SetAdvanceHook(nullptr);
    delete OS_TRIG_TASK;
    OS_TRIG_TASK = nullptr;
    os_trig_timer_done.store(true);
    SetEvent(os_trig_timer_event.load());
    if (timer_thread_running)
        pthread_join(os_trig_timer_thread, nullptr);
    timer_thread_running = false;
}

void OSTrigger::UnInitialise() {
    StopThreads();
    int event = os_trig_event.exchange(0);
    {
        OSTriggerLock lock;
        trig_signal = nullptr;
    }
    SetEvent(event);
    CloseHandle(event);
    {
        OSTriggerLock lock;
        timer_signal = nullptr;
    }
    CloseHandle(os_trig_timer_event.exchange(0));
}

void OSTrigger::TLSInitialise() {
    MakeKey();
    if (CurrentTLS() != nullptr)
        return;  // the thread keeps the list its triggers already use
    auto* tls = new OSTriggerTLS();
    tls->event = CreateEvent(nullptr, false, false, nullptr);
    tls->signal = KernelEvent::Find(tls->event);
    pthread_setspecific(OSTriggerTLS::tls_key, tls);
}

void OSTrigger::TLSUninitialise() {
    OSTriggerTLS* tls = CurrentTLS();
    if (tls == nullptr)
        return;
    pthread_setspecific(OSTriggerTLS::tls_key, nullptr);
    CloseTLS(tls);
}

int OSTrigger::TLSGetEvent() {
    OSTriggerTLS* tls = CurrentTLS();
    return tls != nullptr ? tls->event : 0;
}

void OSTrigger::TLSPoll() {
    if (OSTriggerTLS* tls = CurrentTLS())
        OSTriggerDispatch::Run(&tls->ready);
}

// ---- OSTimerTrigger -------------------------------------------------------------

OSTimerTrigger::OSTimerTrigger(unsigned long ms, int noStart) : OSTrigger(OSTrWakeTask), start(os_clock()), period(ms) {
    if (!noStart)
        OSTimerTrigger::Wait();
}

OSTimerTrigger::~OSTimerTrigger() {
    CheckOwner();
    OSTriggerLock lock;
    OSTimerTrigger::Inactive();
}

void OSTimerTrigger::SetTimer(unsigned long ms) {
    OSTriggerLock lock;
    Inactive();
    period = ms;
    start = os_clock();
    Wait();
}

void OSTimerTrigger::Check() {
    OSTriggerLock lock;
    if (state.load() != kWait || period == 0 || !os_expired(start, period))
        return;
    reason = kExpired;
    start += static_cast<uint32_t>(period);
    Activate();
}

void OSTimerTrigger::LeaveTimers() {
    if (heapIndex >= 0)
        OSTimerHeap::Remove(this);
}

void OSTimerTrigger::Inactive() {
    OSTriggerLock lock;
    LeaveTimers();
    OSTrigger::Inactive();
}

void OSTimerTrigger::Wait() {
    OSTriggerLock lock;
    if (state.load() == kWait)
        return;
    OSTrigger::Wait();
    if (period == 0)
        return;
    OSTimerHeap::Push(this);
    // A new first timer: the timer thread plans its sleep anew.
    if (timers.items.front() == this)
        OSDeferredSignals::Signal(timer_signal);
}

void OSTimerTrigger::Ready() {
    OSTriggerLock lock;
    LeaveTimers();
    OSTrigger::Ready();
}

void OSTimerTrigger::Actioned() {
    OSTriggerLock lock;
    LeaveTimers();
    OSTrigger::Actioned();
}

// ---- OSQTrigger -------------------------------------------------------------------

OSQTrigger::OSQTrigger(OSQueue* q, unsigned long high, unsigned long low, unsigned long ms)
    : OSTimerTrigger(ms, 1), queue(q), high(high), low(low) {
    OSTriggerLock lock;
    OSQTrigger::Wait();
    OSQTrigger::Check();
}

OSQTrigger::~OSQTrigger() {
    CheckOwner();
    OSTriggerLock lock;
    OSQTrigger::Inactive();
}

void OSQTrigger::Check() {
    OSTriggerLock lock;
    if (state.load() != kWait)
        return;
    if (queue != nullptr) {
        unsigned long held = queue->count;
        if ((high != 0 && held >= high) || (low != 0 && held <= low)) {
            reason = kQueueLevel;
            Activate();
            return;
        }
    }
    OSTimerTrigger::Check();
}

void OSQTrigger::LeaveQueue() {
    if (!inQueueList)
        return;
    inQueueList = false;
    queue->TriggerList().Remove(this);
}

// A queue trigger keeps its place in the queue's trigger list from firing
// to re-arming: only a waiting trigger acts on Check, so the list may hold
// it meanwhile, and a consumer that re-arms after every message does not
// give up and take back a list link each time. It leaves the list when it
// is made inactive by anything but its own firing, and when it is deleted.
void OSQTrigger::Inactive() {
    OSTriggerLock lock;
    if (!activating)
        LeaveQueue();
    OSTimerTrigger::Inactive();
}

void OSQTrigger::Wait() {
    OSTriggerLock lock;
    if (state.load() == kWait)
        return;
    OSTimerTrigger::Wait();
    if (queue == nullptr || inQueueList)
        return;
    queue->TriggerList().Append(this);
    inQueueList = true;
}

void OSQTrigger::Ready() {
    OSTriggerLock lock;
    OSTimerTrigger::Ready();
}

void OSQTrigger::Actioned() {
    OSTriggerLock lock;
    OSTimerTrigger::Actioned();
}

// ---- OSPollTrigger ----------------------------------------------------------------

OSPollTrigger::OSPollTrigger(OSPollPredicate pred, OSObj* obj, void* arg, unsigned long value)
    : OSTrigger(OSTrWakeTask), pred(pred), predObj(obj), predArg(arg), predValue(value) {
    OSPollTrigger::Wait();
}

OSPollTrigger::~OSPollTrigger() {
    CheckOwner();
    OSTriggerLock lock;
    OSPollTrigger::Inactive();
}

void OSPollTrigger::Check() {
    OSTriggerLock lock;
    if (state.load() != kWait || pred == nullptr || !pred(this, predObj, predArg, predValue))
        return;
    reason = kPolled;
    Activate();
}

void OSPollTrigger::Inactive() {
    OSTriggerLock lock;
    if (state.load() == kWait && Linked(this))
        Unlink();
    OSTrigger::Inactive();
}

void OSPollTrigger::Wait() {
    OSTriggerLock lock;
    if (state.load() == kWait)
        return;
    OSTrigger::Wait();
    LinkBefore(&OS_POLL_LIST, this);
    OSDeferredSignals::Signal(trig_signal);
}

void os_notify_now() { OSCallback::RunList(&OS_NOTIFY_LIST); }
