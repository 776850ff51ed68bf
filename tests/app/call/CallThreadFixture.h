#pragma once
// A running call-control thread over the recording doubles: the phone
// application, the signalling side and the event log. The thread is made
// in the mode the test chose (a telephone of its own by default) and
// stopped at the end; the clock seam and the globals are put back.

#include "app/call/CallRecord.h"
#include "app/call/CallRecordTask.h"
#include "app/call/PhoneAppServices.h"
#include "tests/app/call/EventLog.h"
#include "tests/app/call/RecordingPhoneApp.h"
#include "tests/app/call/RecordingSignalling.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

class CallThreadFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The signalling side the thread is made with; the recording one unless
    // a test needs another.
    virtual std::unique_ptr<CallSignalling> MakeSignalling();
    // Starts the thread and waits until it has reported the phone idle.
    void Start();
    void Stop();
    // Runs work on the call-control thread and waits for it.
    void OnCallThread(std::function<void()> work);
    // A new record made on the call-control thread.
    CallRecord* NewRecord(bool incoming = false, bool callIndependent = false);
    // Waits until the thread has run every message posted so far.
    void Drain();

    RecordingPhoneApp app;
    std::unique_ptr<CallRecordTask> task;
    bool startInSetUp = true;
};
