#pragma once
// Q931TeCall: one call of a user-side access: the outgoing primitives from
// SETUP to DISCONNECT, the receive handler of every call state, the timers
// of the user side and what happens when the data link goes down.
//
// Runs on its access's thread; owned by its access (Q931Call). It owns its
// twelve timers.

#include "q931/Q931Call.h"

class Q931TeCall : public Q931Call {
public:
    enum Timer {
        T302,
        T303,
        T304,
        T305,
        T308,
        T309,
        T313,
        T316,
        T317,
        T318,
        T319,
        T322,
        kTimers,
    };
    static constexpr unsigned long kT302 = 15000;
    // The answer to our SETUP: CALL PROCEEDING, SETUP ACKNOWLEDGE, ALERTING
    // or CONNECT within 4 s.
    static constexpr unsigned long kT303 = 4000;
    static constexpr unsigned long kT304 = 30000;
    static constexpr unsigned long kT305 = 30000;
    static constexpr unsigned long kT308 = 4000;
    static constexpr unsigned long kT309 = 90000;

    Q931TeCall(Q931Sap* sap, int callRef, unsigned char tei);
    ~Q931TeCall() override;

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

    OSTimerTrigger timers[kTimers] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1},
                                      {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}};
    int t308Expiries = 0;

protected:
    void StopTimers() override;

private:
    static void _TimerExpired(OSObj* obj, void* timer, unsigned long);
    void T302Expiry() {}
    void T303Expiry();
    void T304Expiry();
    void T305Expiry();
    void T308Expiry();
    void T309Expiry();
    void T301Expiry() {}
    void T310Expiry() {}
    void T314Expiry() {}
    void T321Expiry() {}

    void Start(Timer timer, unsigned long ms) { timers[timer].SetTimer(ms); }
    void Stop(Timer timer) { timers[timer].Cancel(); }
    bool Running(Timer timer) const { return timers[timer].State() == OSTrigger::kWait; }

    void SendStatus(int causeValue, int location);
    // DISCONNECT with the cause, T305, state 11.
    void StartClearing(const Q931Cause& cause);
    // The channel the B-channel elements of our answers name, 0 for none.
    int AnswerChannel() const;
    bool Incompatible();
};
