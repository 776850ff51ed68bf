/*
 * Stands in for the signalling objects that the call-control thread creates and removes, and gives
 * tests a way to run steps on that thread. The Make and Remove calls log first and then act.
 * Between MakeBlf and RemoveBlf, Run puts an item on a queue whose trigger calls RunWork, and
 * blocks until RunWork marks the item done; one mutex guards the queue pointer and the done marks.
 */
#include "tests/app/call/RecordingSignalling.h"

#include "h323/H323Call.h"
#include "h323/RasClient.h"
#include "kernel/OSQueue.h"
#include "kernel/OSTrigger.h"
#include "tests/app/call/EventLog.h"
#include "tests/app/call/RecordingPartnerLinks.h"

#include <condition_variable>
#include <mutex>

namespace {

// The stack's locks exist from H323Init to H323Cleanup.
std::string Stack() { return H323Call::cs.semaphore.load() != nullptr ? " (stack up)" : " (stack down)"; }

void Log(const std::string& line) { Events().Add(line + Stack()); }

// One piece of work handed to the call-control thread.
struct Work : OSLinkListObj {
    std::function<void()> run;
    // Written and read under work_mutex, which is what lets Run wait on it without missing the
    // change.
    bool done = false;
};

std::mutex work_mutex;
std::condition_variable work_done;
OSProtectedQueue* work_queue = nullptr;   // work_mutex
OSQTrigger* work_trigger = nullptr;       // the call-control thread

}  // namespace

RecordingSignalling::~RecordingSignalling() = default;

PartnerClientLink* RecordingSignalling::MakePartnerClient() {
    Log("MakePartnerClient");
    return new RecordingClientLink();
}

void RecordingSignalling::RemovePartnerClient(PartnerClientLink* link) {
    Log("RemovePartnerClient");
    delete link;
}

void RecordingSignalling::StartCallServerSearch(const char* name) { Log(std::string("StartCallServerSearch ") + name); }
void RecordingSignalling::RemoveCallServerSearch() { Log("RemoveCallServerSearch"); }

unsigned short RecordingSignalling::MakeCallListener() {
    Log("MakeCallListener");
    // No socket is opened; the caller is just told the fixed port.
    return kCallPort;
}

void RecordingSignalling::RemoveCallListener() { Log("RemoveCallListener"); }

RasClient* RecordingSignalling::MakeGatekeeperClient(unsigned short callSignalPort, unsigned long localAddress) {
    // The address is written in decimal, so 0x7F000001 appears as 2130706433.
    Log("MakeGatekeeperClient " + std::to_string(callSignalPort) + " " + std::to_string(localAddress));
    return new RasClient(callSignalPort, localAddress);
}

void RecordingSignalling::RemoveGatekeeperClient(RasClient* client) {
    Log("RemoveGatekeeperClient");
    delete client;
}

unsigned short RecordingSignalling::MakePartnerListener(unsigned short port, bool secure) {
    Log("MakePartnerListener " + std::to_string(port) + (secure ? " secure" : " plain"));
    // The result ignores the requested port: asking for 5000 logs 5000 but returns 5011, so
    // callers must go by the returned value.
    return kListenerPort;
}

void RecordingSignalling::RemovePartnerListener() { Log("RemovePartnerListener"); }

void RecordingSignalling::MakeBlf() {
    Log("MakeBlf");
    // Held until the callback is set, so Run cannot see the queue before its trigger is ready.
    std::lock_guard<std::mutex> lock(work_mutex);
    work_queue = new OSProtectedQueue();
    work_trigger = new OSQTrigger(work_queue, 1, 0, 0);
    work_trigger->SetCallback(RunWork, nullptr, nullptr, 0);
}

void RecordingSignalling::RemoveBlf() {
    Log("RemoveBlf");
    OSProtectedQueue* queue;
    {
        std::lock_guard<std::mutex> lock(work_mutex);
        queue = work_queue;
        // Clearing the pointer under the lock makes later Run calls return false instead of
        // touching a queue about to be deleted.
        work_queue = nullptr;
    }
    // The trigger was built on the queue, so it goes first.
    delete work_trigger;
    work_trigger = nullptr;
    delete queue;
}

bool RecordingSignalling::Run(std::function<void()> work) {
    // Lives on the caller's stack, which works because Run does not return before the item is
    // done. Calling Run from the call-control thread would block the very thread that has to do
    // the work.
    Work item;
    item.run = std::move(work);
    std::unique_lock<std::mutex> lock(work_mutex);
    if (work_queue == nullptr)
        return false;
    work_queue->Append(&item);
    work_done.wait(lock, [&] { return item.done; });
    return true;
}

void RecordingSignalling::RunWork(OSObj*, void*, unsigned long) {
    // Cleared before the queue is drained, so that a signal for an item arriving during the loop
    // is not wiped out afterwards.
    work_trigger->Clear();
    for (;;) {
        Work* item;
        {
            std::lock_guard<std::mutex> lock(work_mutex);
            item = static_cast<Work*>(work_queue->FirstObject());
            if (item == nullptr)
                return;
            work_queue->Remove(item);
        }
        // Runs without the mutex, so other threads can queue work meanwhile.
        item->run();
        {
            std::lock_guard<std::mutex> lock(work_mutex);
            item->done = true;
        }
        // The item may already be gone here, as its Run can return once done is set. Only the
        // shared condition variable is touched, and all waiters are woken because each checks its
        // own item.
        work_done.notify_all();
    }
}
