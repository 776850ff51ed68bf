#pragma once
// A stand-in for the call-control thread in the phone application's tests:
// a trigger thread of its own that owns the call records' shared state and
// the records it makes (for CPhoneApp::CallRecordAlloc or for a test), but
// runs none of their operations. Every call message posted to one of its
// records is taken off the record's queue on that thread and logged instead
// ("Msg r2 Park a=<company> b= c= n=3 other=-"), the records named r1, r2,
// ... in the order they were made. A test changes a record only on this
// thread (Run), with the record's own state operations, so that the
// record's reports reach the phone application as the core sends them.

#include "tests/support/TriggerThread.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>

class CallRecord;
class OSObj;

class FakeCallThread {
public:
    FakeCallThread();
    // Frees and deletes every record left, then the shared state.
    ~FakeCallThread();

    void Run(std::function<void()> work) { thread_.Run(std::move(work)); }
    // A record made on the thread, as the core makes one.
    CallRecord* NewRecord(bool incoming = false);
    // The test name of a record, "-" for null, "?" for one it did not make.
    std::string Name(const CallRecord* record);
    // Deletes a record at once, as the core does when its 60 s are up.
    void Delete(CallRecord* record);
    // Logs every message queued to the records so far; afterwards the log
    // holds all that the interface thread posted before the call.
    void Drain();

private:
    CallRecord* Make(bool incoming);
    static void TakeMessages(OSObj* record, void*, unsigned long);
    static void Allocate(OSObj*, void*, unsigned long);

    TriggerThread thread_;
    std::mutex names_mutex_;
    std::map<const CallRecord*, std::string> names_;
    int made_ = 0;
};
