#pragma once
// Q931NtCall: one call of a network-side access: calls from a terminal
// (states 1 to 4) and calls presented to one (states 6, 7, 9, 25), the
// outgoing primitives with the B channel the network assigns and the date
// and time on CONNECT, the receive handler of every state, the network's
// timers and what happens when a terminal's data link goes down.
//
// Runs on its access's thread; owned by its access (Q931Call). It owns its
// fourteen timers.

#include "q931/Q931Call.h"

class Q931NtCall : public Q931Call {
public:
    enum Timer {
        T302,
        T303,
        T304,
        T305,
        T306,
        T307,
        T308,
        T309,
        T310,
        T312,
        T316,
        T317,
        T320,
        T322,
        kTimers,
    };
    static constexpr unsigned long kT302 = 15000;
    static constexpr unsigned long kT304 = 20000;
    static constexpr unsigned long kT305 = 30000;
    static constexpr unsigned long kT308 = 4000;
    static constexpr unsigned long kT309 = 90000;

    Q931NtCall(Q931Sap* sap, int callRef, unsigned char tei);
    ~Q931NtCall() override;

    void Trace(const char* fmt, ...) override OS_PRINTF(2, 3);
    void Setup(const char* calling, Q931Message::NumberType callingType, int presentation, const char* called,
               Q931Message::NumberType calledType, const char* display) override;
    void SetupAck() override;
    void Proceeding() override;
    void Alerting(int location, int description) override;
    void Connect(const char* display) override;
    void Progress(int location, int description) override;
    void Disconnect(Q931Cause cause, int location, int description) override;
    void Signal(const char* digits, int mode) override;
    void DLEstablishConfirmation() override;
    void DLReleaseIndication() override;
    bool UnhandledReceive(Q931Message& msg) override;
    bool NullReceive(Q931Message& msg) override;
    bool CallInitiatedReceive(Q931Message& msg) override;
    bool OverlapSendingReceive(Q931Message& msg) override;
    bool OutgoingProceedingReceive(Q931Message& msg) override;
    bool CallDeliveredReceive(Q931Message& msg) override;
    bool CallPresentReceive(Q931Message& msg) override;
    bool CallReceivedReceive(Q931Message& msg) override;
    bool ConnectRequestReceive(Q931Message& msg) override;
    bool IncomingProceedingReceive(Q931Message& msg) override;
    bool CallActiveReceive(Q931Message& msg) override;
    bool DisconnectRequestReceive(Q931Message& msg) override;
    bool DisconnectIndicationReceive(Q931Message& msg) override;
    bool SuspendRequestReceive(Q931Message& msg) override;
    bool ResumeRequestReceive(Q931Message& msg) override;
    bool ReleaseRequestReceive(Q931Message& msg) override;
    bool OverlapReceivingReceive(Q931Message& msg) override;

    OSTimerTrigger timers[kTimers] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1},
                                      {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}};
    int t308Expiries = 0;

protected:
    void StopTimers() override;

private:
    static void _TimerExpired(OSObj* obj, void* timer, unsigned long);
    void T305Expiry();
    void T308Expiry();
    void T309Expiry();
    void T314Expiry() {}
    void T321Expiry() {}

    void Start(Timer timer, unsigned long ms) { timers[timer].SetTimer(ms); }
    void Stop(Timer timer) { timers[timer].Cancel(); }
    bool Running(Timer timer) const { return timers[timer].State() == OSTrigger::kWait; }

    // State 12, then RELEASE, T308, state 19.
    bool ClearByRelease();
};
