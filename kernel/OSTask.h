#pragma once
// OSTask: one POSIX thread with a kernel record: a priority, user data, a
// name for the log and a virtual Main that is its body. The kernel keeps a
// registry of every task and lets each task thread find its own task.
//
// Start gate: the base constructor enters taskLock and leaves it held; every
// derived class finishes its constructor with LeaveCriticalSection(&taskLock),
// and only then may the thread call the derived Main. Derived tasks also use
// taskLock to guard their own fields.
//
// Tasks are stopped and deleted by their owners: a task keeps a stop flag;
// its owner calls _LockDelete, sets the flag, wakes the thread and calls Kill,
// which waits for the thread to end; the thread is never cancelled. Without
// the _LockDelete first, a Main that ends at once deletes its task under the
// owner's hands. The most derived destructor does this before it tears
// anything down. A task whose Main returns by itself deletes itself on its
// own thread.

#include "kernel/CriticalSection.h"
#include "kernel/OSCallback.h"
#include "kernel/OSLink.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

class OSTask : public OSLinkListObj {
public:
    enum : unsigned short { kSnoozing = 0, kRunning = 1, kStopped = 2 };

    // Registers the task and starts its thread. entry null: the thread runs
    // the virtual Main; otherwise the function void entry() without arguments,
    // at once, and the task may be deleted as soon as the function returns.
    // A priority outside 1 to 8 becomes 8. A thread that cannot be created is
    // logged and leaves the task stopped.
    OSTask(unsigned short priority, unsigned long stackSize, void* userdata = nullptr, void* entry = nullptr);
    // Stops and waits like Kill, then releases what the task holds.
    ~OSTask() override;

    // The task's body; the base reports a missing body as fatal.
    virtual void Main();

    // Stops the task and waits for its thread to end; nothing when it is
    // stopped already or when called on the task's own thread.
    void Kill();
    // As Kill, except that on the task's own thread it detaches the thread.
    void _StopThread();
    // The end of the thread no longer deletes the task.
    void _LockDelete();

    // The task of the calling thread, null on a thread that is no task.
    static OSTask* GetCurrentTask();
    static pthread_t GetCurrentHandle();
    // The task of a thread, looked up under OS_CRITICAL_TASK; null for none.
    static OSTask* FindTask(pthread_t thread);

    unsigned short Priority() const { return priority; }
    // Stored without a range test; the priority is not applied to the thread.
    void SetPriority(unsigned short value) { priority = value; }
    void* Userdata() const { return userdata; }
    void SetUserdata(void* value) { userdata = value; }
    unsigned short State() const { return state.load(); }

    // A snoozing task runs again: 1; otherwise 0 and nothing changes.
    int Wake(unsigned short code);
    unsigned short WakeCode() const { return wakeCode.load(); }
    // A running task becomes snoozing; returns at once.
    void Snooze();

    static void Initialise();
    static void UnInitialise();
    // Deletes every registered task but the trigger task, each outside the
    // registry lock (its destructor stops and joins its thread); a task of
    // the calling thread is left alone. Run by os_shutdown.
    static void StopAll();

    // The stack below which no thread is started here: a task thread runs
    // other modules' code (the trigger task runs their callbacks), which
    // formats log lines on the stack, so the system minimum is too small.
    static unsigned long MinimumStack();

    unsigned long stackSize;          // as requested: at least 800, a multiple of 4
    std::atomic<unsigned short> wakeCode{0};
    unsigned short priority;
    std::atomic<unsigned short> state{kRunning};
    void* userdata;
    pthread_t thread{};
    pid_t processId = 0;
    std::atomic<int> wakeEvent{0};    // made by the first Wake
    void* entry;
    OSTask** cell = nullptr;          // shared with the thread's clean-up
    CRITICAL_SECTION taskLock;        // the start gate

    static OSIndirectList* all_tasks;

private:
    friend struct OSTaskThread;
    void Stop(bool detachOwnThread);
};

// Every thread created for a task, for the log.
extern int os_task_count;
extern pthread_key_t threadTaskKey;
// The task whose thread started most recently.
extern std::atomic<OSTask*> OS_TASK;

// A name for a thread's log output.
class OSTaskTag : public OSListObj {
public:
    // thread 0 means the calling thread. Finds the thread's tag or makes one,
    // and copies at most 128 characters of name into it.
    static void SetName(const char* name, pthread_t thread = 0);
    // The name of the thread's tag (a tag without a name first gets the
    // thread identity as "%p"); with no tag, the identity written into buf
    // and buf, or "" when buf is null.
    static const char* FindName(char* buf, pthread_t thread = 0);
    static OSTaskTag* FindTag(pthread_t thread);

    char name[129] = "";
    OSTask* task = nullptr;
    pthread_t thread{};

    static OSIndirectList* all_tags;
};

// Deferred deletion of tasks by a queue trigger on the thread that made it.
// Nothing in this system creates one, so OS_AXE_TASK stays null.
class OSQueue;
class OSQTrigger;
class OSAxeTask {
public:
    OSAxeTask();
    ~OSAxeTask();
    void Axe(OSTask* task);

private:
    static void Run(OSObj* self, void*, unsigned long);
    OSQueue* queue;
    OSQTrigger* trigger;
    CRITICAL_SECTION lock;
};
extern OSAxeTask* OS_AXE_TASK;

// A remnant of the embedded interface: eight priority slots and a circular
// schedule of up to 40 entries naming them. Nothing in this system builds one.
class OSProgram {
public:
    // list: slot numbers 1 to 8, ended by 0.
    explicit OSProgram(const unsigned char* list);
    // The slot of the next schedule entry, round and round; 0 when empty.
    unsigned char Next();

    OSTask* slots[8] = {};
    unsigned char schedule[40] = {};
    int entries = 0;
    int position = 0;
};
extern OSProgram* OS_PROGRAM;

// Hooks of the embedded interface; nothing to do here.
void lnktsk();
void brktsk();
// Logs the stack size of the calling thread and how much of it is in use.
void OSCheckStack();
