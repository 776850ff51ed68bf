/*
 * Makes call records on a trigger thread and turns the messages posted to them into log lines. The
 * constructor sets up the shared record state there and hooks the allocation timer, whose callback
 * makes a record and hands it to theApp. TakeMessages empties a record's queue, called by the
 * record's trigger or by Drain. The callbacks are static and reach the object through one global
 * pointer, so only one instance can be in use at a time.
 */
#include "tests/app/phone/FakeCallThread.h"

#include "app/call/CallMsg.h"
#include "app/call/CallRecord.h"
#include "app/call/PALock.h"
#include "app/call/PhoneAppServices.h"
#include "kernel/OSTrigger.h"
#include "tests/app/call/EventLog.h"

#include <vector>

namespace {

FakeCallThread* running = nullptr;

const char* Text(UString& text) { return static_cast<const char*>(text); }

}  // namespace

FakeCallThread::FakeCallThread() {
    running = this;
    thread_.Run([] {
        CallRecord::Initialise();
        CallRecord::allocate_call_timer->SetCallback(&FakeCallThread::Allocate, nullptr, nullptr, 0);
    });
}

FakeCallThread::~FakeCallThread() {
    thread_.Run([] { CallRecord::Uninitialise(); });
    // Cleared last, because TakeMessages uses the pointer without a null check.
    running = nullptr;
}

CallRecord* FakeCallThread::Make(bool incoming) {
    auto* record = new CallRecord(incoming, false, nullptr, false);
    record->msgTrigger->SetCallback(&FakeCallThread::TakeMessages, reinterpret_cast<OSObj*>(record), nullptr, 0);
    std::lock_guard<std::mutex> lock(names_mutex_);
    names_[record] = "r" + std::to_string(++made_);
    return record;
}

CallRecord* FakeCallThread::NewRecord(bool incoming) {
    CallRecord* made = nullptr;
    // The local is filled by reference and read right after, which relies on Run returning only
    // when the work is done.
    Run([&] { made = Make(incoming); });
    return made;
}

std::string FakeCallThread::Name(const CallRecord* record) {
    if (record == nullptr)
        return "-";
    std::lock_guard<std::mutex> lock(names_mutex_);
    auto found = names_.find(record);
    return found != names_.end() ? found->second : "?";
}

void FakeCallThread::Delete(CallRecord* record) {
    Run([record] {
        // A record that was already freed must not be freed a second time.
        if (!record->freed.load())
            record->Free();
        record->deleteAllowed = true;
        delete record;
    });
}

void FakeCallThread::Drain() {
    Run([] {
        std::vector<CallRecord*> records;
        {
            // The list is only copied under PALock; TakeMessages takes that lock itself for short
            // steps and logs outside it.
            PALock lock("FakeCallThread::Drain");
            OSListIterator it(&CallRecord::call_records);
            for (OSListObj* o; (o = it.Next()) != nullptr;)
                records.push_back(static_cast<CallRecord*>(o));
        }
        for (CallRecord* record : records)
            TakeMessages(reinterpret_cast<OSObj*>(record), nullptr, 0);
    });
}

void FakeCallThread::Allocate(OSObj*, void*, unsigned long) {
    if (running == nullptr || theApp == nullptr)
        return;
    theApp->allocated_call = running->Make(false);
    CallRecord::allocate_call_timer->Cancel();
}

void FakeCallThread::TakeMessages(OSObj* object, void*, unsigned long) {
    auto* record = reinterpret_cast<CallRecord*>(object);
    // Cleared before the queue is emptied: a message posted during the loop sets the trigger
    // again, whereas clearing afterwards could lose that wake-up.
    record->msgTrigger->Clear();
    for (;;) {
        CallMsg* msg;
        {
            PALock lock("FakeCallThread");
            // Checked again for each message, since the lock is released between two of them.
            if (!CallRecord::IsLive(record))
                return;
            msg = static_cast<CallMsg*>(record->msgq.FirstObject());
            if (msg == nullptr)
                return;
            record->msgq.Remove(msg);
        }
        // The line is built while the message is still ours; once it is back in the free list
        // another thread may reuse it.
        std::string line = "Msg " + running->Name(record) + " " + CallMsg::Name(msg->id) + " a=" + Text(msg->a) +
                           " b=" + Text(msg->b) + " c=" + Text(msg->c) + " n=" + std::to_string(msg->n) +
                           " other=" + running->Name(msg->other);
        {
            PALock lock("FakeCallThread");
            CallRecord::msgq_free->Insert(msg);
        }
        Events().Add(line);
    }
}
