/*
 * Runs each task on its own POSIX thread and keeps the registry through which tasks are found,
 * stopped and deleted. Initialise comes first, since the constructor needs the registry, its lock
 * and the thread-specific key. Task and thread share a small heap cell: while it still points to
 * the task, the ending thread deletes the task; once it is cleared, deletion is left to the owner.
 * OS_CRITICAL_TASK guards the registry, the cells and the name tags. The rest covers thread names,
 * deferred deletion and a circular slot schedule.
 */
#include "kernel/OSTask.h"

#include "kernel/KernelEvent.h"
#include "kernel/OSConsole.h"
#include "kernel/OSQueue.h"
#include "kernel/OSTrigger.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

OSIndirectList* OSTask::all_tasks = nullptr;
OSIndirectList* OSTaskTag::all_tags = nullptr;
int os_task_count = 0;
pthread_key_t threadTaskKey;
std::atomic<OSTask*> OS_TASK{nullptr};
OSAxeTask* OS_AXE_TASK = nullptr;
OSProgram* OS_PROGRAM = nullptr;

namespace {

OSTaskTag* TagOf(pthread_t thread) {
    OSListIterator it(OSTaskTag::all_tags);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* tag = static_cast<OSTaskTag*>(o);
        if (pthread_equal(tag->thread, thread))
            return tag;
    }
    return nullptr;
}

pthread_t OrSelf(pthread_t thread) { return thread != pthread_t{} ? thread : pthread_self(); }

}  // namespace

// The body of every task thread.
struct OSTaskThread {
    // Runs when the thread ends, also through pthread_exit: a task whose
    // thread ended by itself, and was not stopped from outside, is deleted.
    struct CleanUp {
        OSTask** cell;
        ~CleanUp() {
            CriticalSectionLock lock(OS_CRITICAL_TASK);
            if (OSTask* task = *cell) {
                // Marked stopped first, so that the Kill in the destructor finds nothing to wait
                // for.
                task->state.store(OSTask::kStopped);
                task->cell = nullptr;
                pthread_detach(pthread_self());
                delete task;
            }
            // The thread frees the cell in either case; the task has dropped its own pointer to it
            // by now.
            delete cell;
        }
    };

    // What the thread starts with; the task's own cell pointer may be
    // cleared by a Kill before the thread gets to read it.
    struct Start {
        OSTask* task;
        OSTask** cell;
    };

    static void* Body(void* arg) {
        auto* start = static_cast<Start*>(arg);
        OSTask* task = start->task;
        CleanUp cleanUp{start->cell};
        delete start;
        OS_TASK.store(task);
        task->processId = getpid();
        pthread_setspecific(threadTaskKey, task);
        if (task->entry == nullptr) {
            // Waits until the most derived constructor has finished.
            EnterCriticalSection(&task->taskLock);
            LeaveCriticalSection(&task->taskLock);
            task->Main();
        } else {
            reinterpret_cast<void (*)()>(task->entry)();
        }
        return nullptr;
    }
};

// ---- OSTask -------------------------------------------------------------------

unsigned long OSTask::MinimumStack() {
    constexpr unsigned long kFloor = 256 * 1024;
    long system = sysconf(_SC_THREAD_STACK_MIN);
    // sysconf gives -1 when it knows no limit, and the floor of 262144 bytes then applies, as it
    // does for a system minimum of 16384.
    return system > 0 && static_cast<unsigned long>(system) > kFloor ? static_cast<unsigned long>(system) : kFloor;
}

OSTask::OSTask(unsigned short priority, unsigned long stackSize, void* userdata, void* entry)
    : stackSize(stackSize < 800 ? 800 : (stackSize + 3) & ~3ul),
      priority(priority < 1 || priority > 8 ? 8 : priority),
      userdata(userdata),
      entry(entry) {
    InitializeCriticalSection(&taskLock);
    EnterCriticalSection(&taskLock);
    // Held until the constructor returns: a thread that ends at once waits in its clean-up until
    // the handle and the count are written.
    CriticalSectionLock lock(OS_CRITICAL_TASK);
    cell = new OSTask*(this);
    all_tasks->Append(this);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // stackSize is the parameter here, not the member: 0 keeps the default stack, while the member
    // then reads 800. A request of 1001 is recorded as 1004, yet the thread is given at least
    // MinimumStack.
    if (stackSize != 0) {
        unsigned long minimum = MinimumStack();
        pthread_attr_setstacksize(&attr, stackSize < minimum ? minimum : stackSize);
    }
    auto* start = new OSTaskThread::Start{this, cell};
    int err = pthread_create(&thread, &attr, OSTaskThread::Body, start);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete start;
        if (Console != nullptr)
            Console->Print("OSTask::OSTask Thread Create Failed %d (total so far %d)", err, os_task_count);
        // No thread stands behind the task: it is stopped, and Kill has
        // nothing to wait for.
        state.store(kStopped);
        delete cell;
        cell = nullptr;
        thread = pthread_t{};
        return;
    }
    ++os_task_count;
}

OSTask::~OSTask() {
    // Called before the lock is taken: the thread's clean-up needs that lock, so waiting with it
    // held would never end.
    Kill();
    CriticalSectionLock lock(OS_CRITICAL_TASK);
    if (all_tasks != nullptr)
        all_tasks->Remove(this);
    if (int event = wakeEvent.exchange(0))
        CloseHandle(event);
    // Tags hold a plain pointer to the task and must not outlive it.
    if (OSTaskTag::all_tags != nullptr) {
        OSListIterator it(OSTaskTag::all_tags);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* tag = static_cast<OSTaskTag*>(o);
            if (tag->task == this) {
                OSTaskTag::all_tags->Remove(tag);
                delete tag;
            }
        }
    }
    DeleteCriticalSection(&taskLock);
}

void OSTask::Main() { os_fatal("OSTask::Main No Program Main"); }

// Under the lock it is settled whether the owner or the ending thread deletes the task. On the
// task's own thread a join is impossible, so Kill changes nothing there, while _StopThread gives
// up the cell and detaches. From another thread the task is marked stopped, the cell is cleared,
// and the join follows outside the lock.
void OSTask::Stop(bool detachOwnThread) {
    pthread_t joining;
    {
        CriticalSectionLock lock(OS_CRITICAL_TASK);
        if (state.load() == kStopped)
            return;
        if (GetCurrentTask() == this) {
            if (!detachOwnThread)
                return;
            state.store(kStopped);
            if (cell != nullptr)
                *cell = nullptr;
            cell = nullptr;
            pthread_detach(pthread_self());
            return;
        }
        state.store(kStopped);
        // The thread's clean-up must not delete the task its owner stops.
        if (cell != nullptr)
            *cell = nullptr;
        cell = nullptr;
        joining = thread;
    }
    pthread_join(joining, nullptr);
}

void OSTask::Kill() { Stop(false); }

void OSTask::_StopThread() { Stop(true); }

// The state stays as it is, so a later Kill still joins the thread, which was not detached.
void OSTask::_LockDelete() {
    CriticalSectionLock lock(OS_CRITICAL_TASK);
    if (cell != nullptr)
        *cell = nullptr;
    cell = nullptr;
}

OSTask* OSTask::GetCurrentTask() {
    // all_tasks also tells that threadTaskKey exists; UnInitialise clears it before deleting the
    // key.
    if (all_tasks == nullptr)
        return nullptr;
    return static_cast<OSTask*>(pthread_getspecific(threadTaskKey));
}

pthread_t OSTask::GetCurrentHandle() { return pthread_self(); }

OSTask* OSTask::FindTask(pthread_t thread) {
    CriticalSectionLock lock(OS_CRITICAL_TASK);
    OSListIterator it(all_tasks);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* task = static_cast<OSTask*>(o);
        // The id of an ended thread may be given to a new one, so stopped tasks do not count.
        if (task->state.load() != kStopped && pthread_equal(task->thread, thread))
            return task;
    }
    return nullptr;
}

int OSTask::Wake(unsigned short code) {
    unsigned short snoozing = kSnoozing;
    if (!state.compare_exchange_strong(snoozing, kRunning))
        return 0;
    wakeCode.store(code);
    int event = wakeEvent.load();
    if (event == 0) {
        int made = CreateEvent(nullptr, false, false, nullptr);
        // Two wakers may each make an event. The exchange keeps the first; on failure it loads
        // that handle into event, and the spare one is closed.
        if (wakeEvent.compare_exchange_strong(event, made))
            event = made;
        else
            CloseHandle(made);
    }
    SetEvent(event);
    return 1;
}

void OSTask::Snooze() {
    unsigned short running = kRunning;
    state.compare_exchange_strong(running, kSnoozing);
}

void OSTask::Initialise() {
    InitializeCriticalSection(&OS_CRITICAL_TASK);
    CriticalSectionLock lock(OS_CRITICAL_TASK);
    if (all_tasks == nullptr) {
        all_tasks = new OSIndirectList(1);
        OSTaskTag::all_tags = new OSIndirectList(1);
        // No key destructor is given, as CleanUp in the thread body ends the task.
        pthread_key_create(&threadTaskKey, nullptr);
    }
}

namespace {

// The first registered task that may be deleted from here, taken off the
// registry; null when none is left.
OSTask* TakeTask(bool keepTriggerTask) {
    CriticalSectionLock lock(OS_CRITICAL_TASK);
    if (OSTask::all_tasks == nullptr)
        return nullptr;
    OSTask* self = OSTask::GetCurrentTask();
    OSListIterator it(OSTask::all_tasks);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* task = static_cast<OSTask*>(o);
        if (task == self || (keepTriggerTask && task == OS_TRIG_TASK))
            continue;
        OSTask::all_tasks->Remove(task);
        // A Main that ends meanwhile must not delete it as well.
        task->_LockDelete();
        return task;
    }
    return nullptr;
}

}  // namespace

void OSTask::StopAll() {
    // Each task is deleted outside the lock: its destructor waits for its
    // thread, whose clean-up takes the lock.
    while (OSTask* task = TakeTask(true))
        delete task;
}

void OSTask::UnInitialise() {
    while (OSTask* task = TakeTask(false))
        delete task;
    delete OS_AXE_TASK;
    OS_AXE_TASK = nullptr;
    delete OS_PROGRAM;
    OS_PROGRAM = nullptr;
    CriticalSectionLock lock(OS_CRITICAL_TASK);
    delete OSTaskTag::all_tags;
    OSTaskTag::all_tags = nullptr;
    delete all_tasks;
    all_tasks = nullptr;
    pthread_key_delete(threadTaskKey);
}

// ---- OSTaskTag ----------------------------------------------------------------

void OSTaskTag::SetName(const char* name, pthread_t thread) {
    thread = OrSelf(thread);
    CriticalSectionLock lock(OS_CRITICAL_TASK);
    OSTaskTag* tag = TagOf(thread);
    if (tag == nullptr) {
        tag = new OSTaskTag();
        tag->thread = thread;
        tag->task = OSTask::FindTask(thread);
        OSTaskTag::all_tags->Append(tag);
    }
    std::strncpy(tag->name, name != nullptr ? name : "", 128);
    // strncpy writes no terminator when name has 128 characters or more.
    tag->name[128] = 0;
}

const char* OSTaskTag::FindName(char* buf, pthread_t thread) {
    thread = OrSelf(thread);
    CriticalSectionLock lock(OS_CRITICAL_TASK);
    if (OSTaskTag* tag = TagOf(thread)) {
        if (tag->name[0] == 0)
            std::snprintf(tag->name, sizeof tag->name, "%p", reinterpret_cast<void*>(thread));
        // The text lies in the tag, so the pointer lasts only as long as the tag does.
        return tag->name;
    }
    if (buf == nullptr)
        return "";
    // buf must have room for 32 bytes.
    std::snprintf(buf, 32, "%p", reinterpret_cast<void*>(thread));
    return buf;
}

OSTaskTag* OSTaskTag::FindTag(pthread_t thread) {
    CriticalSectionLock lock(OS_CRITICAL_TASK);
    return TagOf(thread);
}

// ---- OSAxeTask ----------------------------------------------------------------

OSAxeTask::OSAxeTask() : queue(new OSQueue(0)) {
    InitializeCriticalSection(&lock);
    // High mark 1, low mark 0 and no period: the trigger fires once the queue holds a task.
    trigger = new OSQTrigger(queue, 1, 0, 0);
    trigger->SetCallback(Run, reinterpret_cast<OSObj*>(this), nullptr, 0);
}

OSAxeTask::~OSAxeTask() {
    // The trigger goes before the queue, because its destructor takes it off the queue's trigger
    // list. This must happen on the thread that made the trigger, or os_fatal is called.
    delete trigger;
    delete queue;
    DeleteCriticalSection(&lock);
}

void OSAxeTask::Axe(OSTask* task) {
    CriticalSectionLock hold(lock);
    queue->Append(task);
}

void OSAxeTask::Run(OSObj* self, void*, unsigned long) {
    auto* axe = reinterpret_cast<OSAxeTask*>(self);
    std::vector<OSTask*> doomed;
    {
        CriticalSectionLock hold(axe->lock);
        while (OSLinkListObj* first = static_cast<OSLinkListObj*>(axe->queue->next->obj)) {
            axe->queue->Remove(first);
            doomed.push_back(static_cast<OSTask*>(first));
        }
    }
    // Deleted with the lock released, since a destructor may wait for a thread that is itself
    // calling Axe.
    for (OSTask* task : doomed)
        delete task;
    // Clear re-arms the trigger and checks the queue again, so a task added during the deletions
    // fires it anew.
    axe->trigger->Clear();
}

// ---- OSProgram and the embedded hooks -----------------------------------------

OSProgram::OSProgram(const unsigned char* list) {
    // A list of 3, 9, 1, 0 stores 3 and 1: values above 8 are passed over, 0 ends the list and at
    // most 40 entries fit.
    for (; list != nullptr && *list != 0 && entries < 40; ++list) {
        if (*list <= 8)
            schedule[entries++] = *list;
    }
}

unsigned char OSProgram::Next() {
    if (entries == 0)
        return 0;
    unsigned char slot = schedule[position];
    position = (position + 1) % entries;
    return slot;
}

void lnktsk() {}
void brktsk() {}

void OSCheckStack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void* base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    char here;
    // The stack is taken to grow down from base + size: with a local 1024 bytes below that top,
    // usage is 1024.
    long usage = static_cast<char*>(base) + size - &here;
    if (Console != nullptr)
        Console->Print("Stack space = %d usage = %d\r\n", static_cast<int>(size), static_cast<int>(usage));
}
