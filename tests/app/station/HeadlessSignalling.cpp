/*
 * Creates and removes the signalling objects of a test station and lets other threads run work on
 * the call-control thread. MakeBlf opens a queue with a trigger on it; Run appends an item and
 * sleeps until RunWork, called back by the trigger, has run it and marked it done. The queue
 * pointer and the done flags are guarded by work_mutex, and a null queue means that no work is
 * taken. For a partner station, a timer repeats the login for as long as the link is not logged
 * in.
 */
#include "tests/app/station/HeadlessSignalling.h"

#include "app/call/CallListener.h"
#include "app/call/PhoneAppServices.h"
#include "tests/app/station/HoldServingListener.h"
#include "tests/app/station/StationRegistrar.h"
#include "h323/H323Listener.h"
#include "kernel/OSConsole.h"
#include "kernel/OSQueue.h"
#include "kernel/OSTrigger.h"

#include <condition_variable>
#include <mutex>

namespace {

// One piece of work handed to the call-control thread.
struct Work : OSLinkListObj {
    std::function<void()> run;
    // Guarded by work_mutex. The item lives on the stack of the thread waiting in Run, so it must
    // not be touched once this is true and the mutex is released.
    bool done = false;
};

std::mutex work_mutex;
std::condition_variable work_done;
OSProtectedQueue* work_queue = nullptr;  // work_mutex
OSQTrigger* work_trigger = nullptr;      // the call-control thread

}  // namespace

HeadlessSignalling::HeadlessSignalling(unsigned short extraCallPort, bool servesRemoteHold)
    : extraCallPort_(extraCallPort), servesRemoteHold_(servesRemoteHold) {}

HeadlessSignalling::~HeadlessSignalling() = default;

unsigned short HeadlessSignalling::MakePartnerListener(unsigned short port, bool secure) {
    return partnerListener_ ? StationSignalling::MakePartnerListener(port, secure) : 0;
}

unsigned short HeadlessSignalling::MakeCallListener() {
    unsigned short port;
    CallListener* listener;
    // The choice comes first because the extra port and the registrar below both attach to
    // whichever listener was made here.
    if (servesRemoteHold_) {
        holdServing_ = std::make_unique<HoldServingListener>();
        theApp->call_listener = holdServing_.get();
        port = holdServing_->GetPort();
        listener = holdServing_.get();
    } else {
        port = StationSignalling::MakeCallListener();
        listener = Listener();
    }
    if (extraCallPort_ != 0)
        extraListener_ = std::make_unique<H323Listener>(listener, extraCallPort_);
    if (registrar_ != nullptr)
        registrar_->Install(listener->Sip());
    return port;
}

void HeadlessSignalling::RemoveCallListener() {
    // The extra listener was built on the call listener, so it has to go before it.
    extraListener_.reset();
    if (holdServing_ == nullptr) {
        StationSignalling::RemoveCallListener();
        return;
    }
    // Cleared only if it still points at this listener, and before the reset below deletes the
    // object it points to.
    if (theApp != nullptr && theApp->call_listener == holdServing_.get())
        theApp->call_listener = nullptr;
    holdServing_.reset();
}

PartnerClientLink* HeadlessSignalling::MakePartnerClient() {
    PartnerClientLink* link = StationSignalling::MakePartnerClient();
    loginTimer_ = new OSTimerTrigger(0, 1);
    loginTimer_->SetCallback(OnLoginTimer, reinterpret_cast<OSObj*>(this), nullptr, 0);
    loginTimer_->SetTimer(kLoginRetryMs);
    return link;
}

void HeadlessSignalling::RemovePartnerClient(PartnerClientLink* link) {
    // The timer goes before the link, so no login attempt can fall due for a link that is being
    // removed.
    delete loginTimer_;
    loginTimer_ = nullptr;
    StationSignalling::RemovePartnerClient(link);
}

void HeadlessSignalling::OnLoginTimer(OSObj* self, void*, unsigned long) {
    auto* signalling = reinterpret_cast<HeadlessSignalling*>(self);
    if (theApp != nullptr && theApp->pots_partner != nullptr && theApp->login_state.load() != PhoneAppServices::LgLoggedIn)
        theApp->OnCallThreadLogin();
    // Armed again whether or not a login was tried, so a link lost later is noticed at the next
    // tick, within about 500 ms.
    signalling->loginTimer_->SetTimer(kLoginRetryMs);
}

void HeadlessSignalling::MakeBlf() {
    std::lock_guard<std::mutex> lock(work_mutex);
    work_queue = new OSProtectedQueue();
    work_trigger = new OSQTrigger(work_queue, 1, 0, 0);
    work_trigger->SetCallback(RunWork, nullptr, nullptr, 0);
}

void HeadlessSignalling::RemoveBlf() {
    OSProtectedQueue* queue;
    {
        // From here on Run finds no queue and returns false. The trigger was built on the queue,
        // so it is deleted first.
        std::lock_guard<std::mutex> lock(work_mutex);
        queue = work_queue;
        work_queue = nullptr;
    }
    delete work_trigger;
    work_trigger = nullptr;
    delete queue;
}

bool HeadlessSignalling::Run(std::function<void()> work) {
    Work item;
    item.run = std::move(work);
    std::unique_lock<std::mutex> lock(work_mutex);
    if (work_queue == nullptr)
        return false;
    work_queue->Append(&item);
    // Waiting releases the mutex, which RunWork needs to fetch the item. The check of this item's
    // own flag matters because the notification wakes all waiting callers, not just the one whose
    // work is done.
    work_done.wait(lock, [&] { return item.done; });
    return true;
}

void HeadlessSignalling::RunWork(OSObj*, void*, unsigned long) {
    // Cleared before the queue is read; clearing after the last look could wipe out the signal of
    // an item appended in between.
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
        // Run without the mutex, so other threads can queue more work meanwhile.
        item->run();
        {
            std::lock_guard<std::mutex> lock(work_mutex);
            item->done = true;
        }
        work_done.notify_all();
    }
}
