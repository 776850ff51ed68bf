#pragma once
// CallRecordTask: the call-control thread. It owns every call record and
// everything that signals for them: the H.323 stack, the signalling side
// that its CallSignalling makes (call listener, gatekeeper client, partner
// links, busy-lamp store), the shared record timers and the queues of call
// messages. Other threads never touch a record; they post call messages to
// it, or GlobalCallMsgs to the thread as a whole through msgs.
//
// Made once by the phone application, which deletes it at shut-down; the
// thread runs Init, then its triggers until Stop, then Cleanup.

#include "kernel/OSTask.h"

#include <atomic>
#include <cstdint>
#include <memory>

class CallSignalling;
class GlobalCallMsg;
class OSObj;
class OSQueue;
class OSQTrigger;

class CallRecordTask : public OSTask {
public:
    // The product and version the H.323 stack describes the station with.
    static constexpr const char* kProductId = "Zentravox Tyxora";
    static constexpr unsigned short kPartnerPort = 5001;

    // Publishes the task in cr_task and lets its thread run.
    CallRecordTask(void* app, std::unique_ptr<CallSignalling> signalling);
    // Stops the thread and waits for it.
    ~CallRecordTask() override;

    // Once only: the thread runs Cleanup and ends; Stop returns after it.
    void Stop();
    void Main() override;
    void Init();
    void Cleanup();

    // Any thread: queues the message for the thread, which deletes it after
    // acting on it.
    static void AddMsg(GlobalCallMsg* msg);
    static void OnMsgQueue(OSObj* task, void*, unsigned long);
    static void ValidateThread();
    // The version text given to the H.323 stack: product_version without
    // its "SWMODULE: " prefix and the spaces after it.
    static const char* StackVersion(const char* productVersion);

    void* app;
    std::atomic<uint32_t> stop{0};
    std::atomic<int> event{0};
    OSQTrigger* msgsTrigger = nullptr;

    // The GlobalCallMsgs waiting for the thread, under PALock; made by Init.
    static OSQueue* msgs;

private:
    std::unique_ptr<CallSignalling> signalling;
    bool stackStarted = false;
    bool searchStarted = false;
    bool listenersMade = false;
};

// The one call-control thread, null before it is made.
extern CallRecordTask* cr_task;
