#include "app/phone/PhoneTask.h"

#include "kernel/KernelEvent.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"

#include <exception>

namespace {

// The priority of the phone application's own tasks.
constexpr unsigned short kPriority = 1;

}  // namespace

PhoneTask::PhoneTask(const char* name) : OSTask(kPriority, 0, nullptr, nullptr), name_(name) {}

void PhoneTask::Start() { LeaveCriticalSection(&taskLock); }

PhoneTask::~PhoneTask() { Stop(); }

void PhoneTask::Stop() {
    if (stopping_.exchange(true))
        return;
    _LockDelete();
    // A thread that has not taken its event yet sees the flag before it waits.
    if (int handle = event_.load())
        SetEvent(handle);
    Kill();
}

void PhoneTask::Main() {
    OSTaskTag::SetName(name_);
    OSTrigger::TLSInitialise();
    event_.store(OSTrigger::TLSGetEvent());
    ThreadStarted();
    running_.store(true);
    while (!stopping_.load()) {
        WaitForSingleObject(event_.load(), INFINITE);
        try {
            OSTrigger::TLSPoll();
        } catch (const char* text) {
            os_print("%s::ERROR=%s", name_, text != nullptr ? text : "");
        } catch (const std::exception& e) {
            os_print("%s::ERROR=%s", name_, e.what());
        }
    }
    running_.store(false);
    ThreadEnding();
    OSTrigger::TLSUninitialise();
}
