/*
 * Runs a call-control thread for one test at a time. SetUp clears the event log and publishes app
 * through theApp before any thread is made, and Start then waits for the thread's first
 * PostPhoneIdle. Tests reach the thread through OnCallThread, which NewRecord and Drain also use.
 */
#include "tests/app/call/CallThreadFixture.h"

#include "kernel/OSClock.h"
#include "tests/support/WaitFor.h"

void CallThreadFixture::SetUp() {
    Events().Clear();
    theApp = &app;
    if (startInSetUp)
        Start();
}

// The thread is stopped before theApp becomes null, so it never runs without an application behind
// it.
void CallThreadFixture::TearDown() {
    Stop();
    theApp = nullptr;
    IndirectPartner = false;
    global_securePartner = false;
    global_keepaliveTime = 60;
    OSClockSeam::Reset();
}

std::unique_ptr<CallSignalling> CallThreadFixture::MakeSignalling() { return std::make_unique<RecordingSignalling>(); }

void CallThreadFixture::Start() {
    task = std::make_unique<CallRecordTask>(&app, MakeSignalling());
    ASSERT_TRUE(Events().WaitFor("PostPhoneIdle"));
}

void CallThreadFixture::Stop() { task.reset(); }

void CallThreadFixture::OnCallThread(std::function<void()> work) {
    ASSERT_TRUE(RecordingSignalling::Run(std::move(work)));
}

CallRecord* CallThreadFixture::NewRecord(bool incoming, bool callIndependent) {
    CallRecord* record = nullptr;
    OnCallThread([&] { record = new CallRecord(incoming, callIndependent, nullptr, false); });
    return record;
}

void CallThreadFixture::Drain() {
    ASSERT_TRUE(WaitFor([] { return CallRecord::FreeMessages() == CallRecord::kMessages; }));
    // The message goes back to the pool before its callback returns; one
    // more pass of the thread's work channel waits for that return.
    OnCallThread([] {});
}
