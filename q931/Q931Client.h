#pragma once
// Q931Client: the application's side of one Q.931 call. Bound to a call, it
// receives every message the call hands on and turns it into an event
// (OnSetup, OnConnect, ...), and carries the call's remote operations:
// components in Facility elements, received invokes queued and served one
// at a time, outgoing invokes sent in FACILITY messages. The application
// derives from it and overrides the events it needs.
//
// Runs on the access's thread. It does not own its call (the access does);
// it owns the invokes waiting in its queue and its invoke trigger.

#include "kernel/OSConsole.h"
#include "kernel/OSLink.h"
#include "kernel/OSTrigger.h"

#include <atomic>

class CallMessage;
class OSBuf;
class Q931APDU;
class Q931Call;
class Q931Message;

class Q931Client : public OSListObj {
public:
    // Invokes waiting beyond the one being served; more are rejected.
    static constexpr unsigned kMaxQueuedInvokes = 32;

    Q931Client();
    ~Q931Client() override;
    Q931Client(const Q931Client&) = delete;
    Q931Client& operator=(const Q931Client&) = delete;

    // Binds to the call; the call's former client and this client's former
    // call are let go first.
    void Bind(Q931Call* call);
    void Unbind();
    Q931Call* Call() const { return call; }

    virtual bool RxMsg(CallMessage& message);
    virtual bool RxQ931Msg(Q931Message& message);
    virtual int OnCallDeleted() { return 0; }
    virtual int OnSessionConnected() { return 0; }
    virtual bool OnSetup(Q931Message& message);
    virtual bool OnSetupAck(Q931Message& message);
    virtual bool OnProceeding(Q931Message& message);
    virtual bool OnProgress(Q931Message& message);
    virtual bool OnAlerting(Q931Message& message);
    virtual bool OnConnect(Q931Message& message);
    virtual bool OnDisconnect(Q931Message& message);
    virtual bool OnRelease(Q931Message& message);
    virtual bool OnFacility(Q931Message& message);
    // Digits of a Called party number element go to OnSignal.
    virtual bool OnInformation(Q931Message& message);
    virtual int OnSignal(char* digits, int duration);
    // True keeps the invoke at the head of the queue until InvokeDone;
    // false has it rejected as an unrecognized operation. The base answers
    // an MCID request with a result.
    virtual bool OnInvoke(Q931APDU* apdu);
    // The component is deleted after these return.
    virtual bool OnReturnResult(Q931APDU* apdu);
    virtual bool OnReturnError(Q931APDU* apdu);
    virtual bool OnReject(Q931APDU* apdu);

    // Sends an invoke of the operation on the bound call; the argument
    // passes to the invoke.
    void Invoke(int opcode, OSBuf* arg);
    void ProcessServices(Q931Message& message);
    // The component passes to the queue.
    void QueueInvoke(Q931APDU* apdu);
    void NextInvoke();
    // The invoke at the head is finished; the next one is served from the
    // invoke trigger.
    void InvokeDone();
    unsigned QueuedInvokes() const { return invokeQueue.count; }

    // The identifier of the next invoke of any client: 0 to 65535, then 0.
    static int TakeInvokeId();
    static void SetNextInvokeId(int value);

    OSTimerTrigger invokeTrigger{0, 1};

protected:
    void Trace(const char* fmt, ...) OS_PRINTF(2, 3);

private:
    friend class Q931Call;
    static void _InvokeTrigger(OSObj* obj, void*, unsigned long);

    Q931Call* call = nullptr;
    OSIndirectList invokeQueue{0};
    unsigned char ready = 1;

    static std::atomic<int> nextInvokeId;
};
