#pragma once
// Q931Call: the base of one Q.931 call of an access: its state, the
// dispatch of received messages to the handler of that state, its release
// (Free) and its link to a bound Q931Client. The user side (Q931TeCall) and
// the network side (Q931NtCall) derive from it.
//
// A call runs on its access's thread and is owned by its access: listed in
// the access's calls from its creation to Free, then deleted by its delete
// trigger after the current event (or at once with the access). It does not
// own its client.

#include "h323/BearerCapability.h"
#include "h323/Q931Cause.h"
#include "h323/Q931Message.h"
#include "kernel/OSConsole.h"
#include "kernel/OSLink.h"
#include "kernel/OSTrigger.h"

#include <cstdint>
#include <string>

class Q931APDU;
class Q931Client;
class Q931Sap;

class Q931Call : public OSListObj {
public:
    enum State : int32_t {
        NullState = 0,
        CallInitiated = 1,
        OverlapSending = 2,
        OutgoingProceeding = 3,
        CallDelivered = 4,
        CallPresent = 6,
        CallReceived = 7,
        ConnectRequest = 8,
        IncomingProceeding = 9,
        CallActive = 10,
        DisconnectRequest = 11,
        DisconnectIndicated = 12,
        SuspendRequest = 15,
        ResumeRequest = 17,
        ReleaseRequest = 19,
        CallAbort = 22,
        OverlapReceiving = 25,
        RequestRestart = 61,
        RestartState = 62,
    };

    static constexpr unsigned char kNoTEI = 0xFF;
    // Digits a SETUP carries; the rest waits as overflow digits.
    static constexpr std::size_t kSetupDigits = 20;

    Q931Call(Q931Sap* sap, int callRef, unsigned char tei);
    ~Q931Call() override;
    Q931Call(const Q931Call&) = delete;
    Q931Call& operator=(const Q931Call&) = delete;

    virtual void Trace(const char* fmt, ...) OS_PRINTF(2, 3);
    virtual void Setup(const char* calling, Q931Message::NumberType callingType, int presentation, const char* called,
                       Q931Message::NumberType calledType, const char* display);
    virtual void SetupAck();
    virtual void Proceeding();
    virtual void Alerting(int location, int description);
    virtual void Connect(const char* display);
    virtual void Progress(int location, int description);
    virtual void Disconnect(Q931Cause cause, int location, int description);
    virtual void Signal(const char* digits, int mode);
    // Sends the component in a FACILITY; the component is deleted.
    virtual void SendService(Q931APDU* apdu);
    virtual void OnSignal(char* digits);
    virtual void DLEstablishConfirmation();
    virtual void DLReleaseIndication();
    virtual bool UnhandledReceive(Q931Message& msg);
    virtual bool NullReceive(Q931Message& msg);
    virtual bool CallInitiatedReceive(Q931Message& msg);
    virtual bool OverlapSendingReceive(Q931Message& msg);
    virtual bool OutgoingProceedingReceive(Q931Message& msg);
    virtual bool CallDeliveredReceive(Q931Message& msg);
    virtual bool CallPresentReceive(Q931Message& msg);
    virtual bool CallReceivedReceive(Q931Message& msg);
    virtual bool ConnectRequestReceive(Q931Message& msg);
    virtual bool IncomingProceedingReceive(Q931Message& msg);
    virtual bool CallActiveReceive(Q931Message& msg);
    virtual bool DisconnectRequestReceive(Q931Message& msg);
    virtual bool DisconnectIndicationReceive(Q931Message& msg);
    virtual bool SuspendRequestReceive(Q931Message& msg);
    virtual bool ResumeRequestReceive(Q931Message& msg);
    virtual bool ReleaseRequestReceive(Q931Message& msg);
    virtual bool OverlapReceivingReceive(Q931Message& msg);

    // Hands the message to the handler of the state; a bound client gets
    // what was handled. A call a handler ended is freed afterwards.
    bool Receive(Q931Message& msg);
    // Ends the call: state 0, its B channel given back, off the access's
    // list, the client told and let go, deleted after the current event.
    // Once only.
    void Free();
    void SetState(int next);
    const char* GetStateStr(int value = -1) const;
    static const char* StateName(int value);
    void SetBChannel(unsigned char channel);
    void SendToNetwork(Q931Message& msg);
    Q931Call* Find(int) { return nullptr; }

    Q931Client* GetClient() const { return client; }
    bool IsFreed() const { return freed; }

    int32_t state = NullState;
    unsigned char tei;
    int32_t callRef;
    unsigned char incoming = 0;
    unsigned char freePending = 0;
    Q931Sap* sap;
    BearerCapability bc;
    unsigned char bchan = 0;
    unsigned char sendingComplete = 0;
    std::string overflowDigits;
    Q931Cause cause;
    int32_t broadcast = 0;
    OSTimerTrigger deleteTrigger{0, 1};

protected:
    friend class Q931Client;
    friend class Q931Sap;

    // The timers of the derived call, stopped once the call is freed.
    virtual void StopTimers() {}
    void TraceV(const char* fmt, va_list args) OS_PRINTF(2, 0);
    // Takes the channel a far end names in a Channel identification
    // element, when it is one of the access's.
    void TakeNamedChannel(Q931Message& msg);
    // Splits a dialled number: ";" at the end makes it complete; the first
    // digits go into the SETUP, the rest wait.
    std::string CutNumber(const char* called);
    // A message from the far end that never came, handed to the client.
    void ReportRelease(Q931Cause::Cause value, Q931Cause::Location location);
    // The cause and the call state of a STATUS, false without both.
    static bool ReadStatus(Q931Message& msg, int& causeValue, int& callState);
    void SendDtmf(const char* text);
    void SendReleaseComplete();
    void SendRelease();
    void SendConnectAck();
    // RELEASE COMPLETE (no cause); the call is freed after the event.
    bool ReleaseAnswered();
    // The overflow digits in an INFORMATION after a SETUP ACKNOWLEDGE.
    void SendOverflowDigits();
    bool Speech() const;
    int MessageDevice() const;
    // Builds and sends one message; the builder fills it.
    template <class Build>
    void SendBuilt(Build build);

    Q931Client* client = nullptr;

private:
    static void DeleteTrigger(OSObj* obj, void*, unsigned long);
    bool freed = false;
};

template <class Build>
void Q931Call::SendBuilt(Build build) {
    Q931Message* msg = Q931Message::Alloc(static_cast<Q931Message::DeviceType>(MessageDevice()));
    build(*msg);
    SendToNetwork(*msg);
    msg->Free();
}
