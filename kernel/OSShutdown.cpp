#include "kernel/OSShutdown.h"

#include "kernel/KernelCfg.h"
#include "kernel/OSConsole.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

constexpr int kMaxSteps = 16;

// Plain storage with a static initialiser: usable from the first
// constructor to the last destructor of the process.
pthread_mutex_t steps_lock = PTHREAD_MUTEX_INITIALIZER;
OSShutdown::Step steps[kMaxSteps];
int step_count = 0;
bool handler_installed = false;
std::atomic<bool> begun{false};
std::atomic<pid_t> owner{0};

void AtExit() { os_shutdown(); }

class StepsLock {
public:
    StepsLock() { pthread_mutex_lock(&steps_lock); }
    ~StepsLock() { pthread_mutex_unlock(&steps_lock); }
    StepsLock(const StepsLock&) = delete;
    StepsLock& operator=(const StepsLock&) = delete;
};

}  // namespace

void OSShutdown::Register(Step step) {
    if (step == nullptr)
        return;
    StepsLock lock;
    for (int i = 0; i < step_count; ++i) {
        if (steps[i] == step)
            return;
    }
    if (step_count == kMaxSteps) {
        os_print("OSShutdown::Register - no room for another step");
        return;
    }
    steps[step_count++] = step;
}

bool OSShutdown::Begun() { return begun.load(); }

void OSShutdown::Arm() {
    owner.store(getpid());
    begun.store(false);
    StepsLock lock;
    if (!handler_installed)
        handler_installed = std::atexit(AtExit) == 0;
}

bool OSShutdown::Claim() {
    // A child of fork inherited the records of threads it does not have.
    if (owner.load() != getpid())
        return false;
    return !begun.exchange(true);
}

void OSShutdown::RunSteps() {
    Step copy[kMaxSteps];
    int count;
    {
        StepsLock lock;
        count = step_count;
        for (int i = 0; i < count; ++i)
            copy[i] = steps[i];
    }
    // A step may block on a thread that registers a step of its own: the
    // lock is not held while they run.
    for (int i = count - 1; i >= 0; --i)
        copy[i]();
}
