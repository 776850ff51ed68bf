#include "kernel/OSTask.h"

#include "kernel/KernelEvent.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// A task as the system's tasks are written: a stop flag, an event its
// thread waits on, and a Kill once the flag is set.
class Worker : public OSTask {
public:
    // A class derived further passes open false and opens the gate itself.
    explicit Worker(unsigned short priority = 1, unsigned long stack = 0, bool open = true)
        : OSTask(priority, stack) {
        event = CreateEvent(nullptr, false, false, nullptr);
        late = 42;  // set after the base constructor: Main must see it
        if (open)
            LeaveCriticalSection(&taskLock);
    }
    ~Worker() override {
        Finish();
        CloseHandle(event);
    }
    // The most derived destructor ends the thread before anything is torn
    // down, and first keeps the thread's end from deleting the task too.
    void Finish() {
        _LockDelete();
        stop = true;
        SetEvent(event);
        Kill();
    }
    void Main() override {
        seen = late;
        current = GetCurrentTask();
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        stackGiven = size;
        ownKill = [this] {
            unsigned short before = State();
            Kill();  // from its own thread: returns at once
            return State() == before;
        }();
        started = true;
        while (!stop)
            WaitForSingleObject(event, INFINITE);
        ended = true;
    }

    int event;
    int late = 0;
    std::atomic<int> seen{0};
    std::atomic<OSTask*> current{nullptr};
    std::atomic<size_t> stackGiven{0};
    std::atomic<bool> ownKill{false};
    std::atomic<bool> started{false}, stop{false}, ended{false};
};

// A task whose Main simply returns: it deletes itself.
class OneShot : public OSTask {
public:
    explicit OneShot(std::atomic<bool>* gone) : OSTask(3, 0), gone(gone) { LeaveCriticalSection(&taskLock); }
    ~OneShot() override { *gone = true; }
    void Main() override {}
    std::atomic<bool>* gone;
};

std::atomic<int> entry_runs{0};
void Entry() { ++entry_runs; }

}  // namespace

TEST(OSTaskTest, MainStartsOnlyAfterTheDerivedConstructorAndKnowsItsTask) {
    auto* worker = new Worker();
    ASSERT_TRUE(WaitFor([&] { return worker->started.load(); }));
    EXPECT_EQ(worker->seen, 42);
    EXPECT_EQ(worker->current, worker);
    EXPECT_TRUE(worker->ownKill) << "Kill on its own thread changes nothing";
    EXPECT_EQ(worker->State(), OSTask::kRunning);
    EXPECT_EQ(OSTask::GetCurrentTask(), nullptr) << "the test's thread is no task";
    EXPECT_EQ(OSTask::FindTask(worker->thread), worker);
    delete worker;  // sets the flag, wakes the thread, waits for it
}

TEST(OSTaskTest, KillWaitsForMainToEnd) {
    Worker worker;
    ASSERT_TRUE(WaitFor([&] { return worker.started.load(); }));
    // As every owner must: keep the thread's end from deleting the task
    // before setting it off, or a Main that ends at once deletes it first.
    worker._LockDelete();
    worker.stop = true;
    SetEvent(worker.event);
    worker.Kill();
    EXPECT_TRUE(worker.ended);
    EXPECT_EQ(worker.State(), OSTask::kStopped);
    worker.Kill();  // already stopped: nothing to wait for
}

TEST(OSTaskTest, PriorityAndStackAreRecordedWithinTheirBounds) {
    const struct {
        unsigned short priority;
        unsigned long stack;
        unsigned short wantPriority;
        unsigned long wantStack;
    } table[] = {{0, 100, 8, 800}, {9, 801, 8, 804}, {1, 0, 1, 800}, {5, 1 << 20, 5, 1 << 20}};
    for (const auto& row : table) {
        Worker worker(row.priority, row.stack);
        EXPECT_EQ(worker.Priority(), row.wantPriority);
        EXPECT_EQ(worker.stackSize, row.wantStack);
        ASSERT_TRUE(WaitFor([&] { return worker.started.load(); }));
        // A stack below what a kernel thread needs is raised to it.
        if (row.stack != 0) {
            EXPECT_GE(worker.stackGiven, std::max(row.stack, OSTask::MinimumStack()));
        }
    }
}

TEST(OSTaskTest, ATaskWhoseMainReturnsDeletesItself) {
    std::atomic<bool> gone{false};
    new OneShot(&gone);
    EXPECT_TRUE(WaitFor([&] { return gone.load(); }));
}

TEST(OSTaskTest, AnEntryFunctionRunsInPlaceOfMain) {
    auto registered = [] {
        CriticalSectionLock lock(OS_CRITICAL_TASK);
        return OSTask::all_tasks->count;
    };
    int before = entry_runs;
    uint32_t tasks = registered();
    // The task may be gone as soon as it is made: its thread ends at once.
    new OSTask(2, 0, nullptr, reinterpret_cast<void*>(&Entry));
    EXPECT_TRUE(WaitFor([&] { return entry_runs == before + 1; }));
    EXPECT_TRUE(WaitFor([&] { return registered() == tasks; })) << "the thread deleted its task";
}

TEST(OSTaskTest, AThreadThatCannotBeCreatedLeavesTheTaskStopped) {
    TestConsole().Clear();
    int created = os_task_count;
    // No address space holds a stack of a petabyte.
    auto* task = new Worker(1, 1ul << 50);
    EXPECT_EQ(task->State(), OSTask::kStopped);
    EXPECT_TRUE(TestConsole().Contains("OSTask::OSTask Thread Create Failed"));
    EXPECT_EQ(os_task_count, created);
    task->Kill();  // nothing to join
    delete task;
}

TEST(OSTaskTest, WakeActsOnlyOnASnoozingTask) {
    Worker worker;
    EXPECT_EQ(worker.Wake(7), 0) << "running";
    worker.Snooze();
    EXPECT_EQ(worker.State(), OSTask::kSnoozing);
    EXPECT_EQ(worker.Wake(7), 1);
    EXPECT_EQ(worker.WakeCode(), 7);
    EXPECT_EQ(worker.State(), OSTask::kRunning);
    worker.SetPriority(12);
    EXPECT_EQ(worker.Priority(), 12) << "stored without a range test";
    int data = 0;
    worker.SetUserdata(&data);
    EXPECT_EQ(worker.Userdata(), &data);
}

TEST(OSTaskTest, TagsNameThreadsForTheLog) {
    std::thread named([] {
        OSTaskTag::SetName(std::string(200, 'n').c_str());
        EXPECT_EQ(std::strlen(OSTaskTag::FindName(nullptr)), 128u);
        OSTaskTag::SetName("Reader");
        EXPECT_STREQ(OSTaskTag::FindName(nullptr), "Reader");
        EXPECT_NE(OSTaskTag::FindTag(pthread_self()), nullptr);
    });
    named.join();
    // The test's own thread has never been named.
    char buf[32];
    const char* name = OSTaskTag::FindName(buf);
    EXPECT_EQ(name, buf);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%p", reinterpret_cast<void*>(pthread_self()));
    EXPECT_STREQ(name, expected);
    EXPECT_STREQ(OSTaskTag::FindName(nullptr), "");
}

TEST(OSTaskTest, AnAxeTaskDeletesQueuedTasksOnItsOwnThread) {
    TriggerThread owner;
    OSAxeTask* axe = nullptr;
    owner.Run([&] { axe = new OSAxeTask(); });
    std::atomic<bool> gone{false};
    struct Watched : Worker {
        explicit Watched(std::atomic<bool>* gone) : Worker(1, 0, false), gone(gone) { LeaveCriticalSection(&taskLock); }
        ~Watched() override {
            Finish();
            *gone = true;
        }
        std::atomic<bool>* gone;
    };
    auto* watched = new Watched(&gone);
    axe->Axe(watched);
    EXPECT_TRUE(WaitFor([&] { return gone.load(); }));
    owner.Run([&] { delete axe; });
}

TEST(OSTaskTest, AProgramStepsRoundItsSchedule) {
    const unsigned char list[] = {1, 3, 2, 0};
    OSProgram program(list);
    EXPECT_EQ(program.entries, 3);
    EXPECT_EQ(program.Next(), 1);
    EXPECT_EQ(program.Next(), 3);
    EXPECT_EQ(program.Next(), 2);
    EXPECT_EQ(program.Next(), 1);
    OSProgram empty(nullptr);
    EXPECT_EQ(empty.Next(), 0);
    TestConsole().Clear();
    OSCheckStack();
    EXPECT_TRUE(TestConsole().Contains("Stack space = "));
}
