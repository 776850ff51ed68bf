/*
 * Runs the network side of one Q.931 call as a state machine. The application's requests (Setup,
 * Alerting, Connect, Disconnect) check the state, send a message and move on, while the Receive
 * handlers do the same for what the terminal sends. Clearing goes through DISCONNECT, RELEASE and
 * RELEASE COMPLETE, with T305 and T308 covering a terminal that doesn't answer. Handlers end a
 * call by setting freePending, whereas requests and timers call Free directly. An active call
 * outlives the loss of its data link for as long as T309 runs.
 */
#include "q931/Q931NtCall.h"

#include "h323/ChannelId.h"
#include "kernel/OSClock.h"
#include "q931/Q931Sap.h"

#include <cstdio>

namespace {

using M = Q931Message;

}  // namespace

Q931NtCall::Q931NtCall(Q931Sap* owner, int ref, unsigned char value) : Q931Call(owner, ref, value) {
    // The timers share one callback; the index passed as its argument tells it which one expired.
    for (int i = 0; i < kTimers; ++i)
        timers[i].SetCallback(_TimerExpired, reinterpret_cast<OSObj*>(this), reinterpret_cast<void*>(intptr_t{i}), 0);
}

Q931NtCall::~Q931NtCall() = default;

void Q931NtCall::Trace(const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // The finished text is passed as an argument, so a percent sign in it is not read as a format
    // again.
    Q931Call::Trace("Q931NtCall::%s", text);
}

void Q931NtCall::StopTimers() {
    // A timer left running could call back into a call that is about to be deleted.
    for (auto& timer : timers)
        timer.Cancel();
}

// ---- sending ------------------------------------------------------------------------

bool Q931NtCall::ClearByRelease() {
    // Answers the terminal's DISCONNECT. DisconnectIndicated is only passed through: on return the
    // call is in ReleaseRequest, with T308 guarding the wait for RELEASE COMPLETE.
    SetState(DisconnectIndicated);
    SendRelease();
    Start(T308, kT308);
    SetState(ReleaseRequest);
    return true;
}

// ---- primitives -----------------------------------------------------------------------

void Q931NtCall::Setup(const char* calling, Q931Message::NumberType callingType, int presentation, const char* called,
                       Q931Message::NumberType calledType, const char* display) {
    if (freePending || state != NullState)
        return;
    // The channel is taken before anything is sent because the SETUP has to name it; 0 and false
    // express no preference.
    unsigned char channel = sap->AllocBChan(0, false);
    if (channel == 0) {
        Trace("Setup - no free bchans");
        Free();
        return;
    }
    SetBChannel(channel);
    // Must run before the message is built, as the builder tests sendingComplete and
    // overflowDigits.
    std::string number = CutNumber(called);
    SendBuilt([&](M& m) {
        m.BuildSetup(callRef, &bc, callingType, calling, presentation, calledType, number.c_str(), display, bchan);
        // Complete only when nothing is left to send after it.
        if (sendingComplete && overflowDigits.empty())
            m.Add(M::SendingCompleteIE);
    });
    SetState(CallPresent);
}

void Q931NtCall::SetupAck() {
    if (freePending || state != CallInitiated)
        return;
    // The terminal has already given the whole number, so no digits are asked for. The state stays
    // CallInitiated, from which Proceeding, Alerting and Connect can carry on.
    if (sendingComplete) {
        Trace("SetupAck - Not sending SetupAck because sendingComplete");
        return;
    }
    SendBuilt([&](M& m) { m.BuildSetupAck(callRef, nullptr, bchan); });
    SetState(OverlapSending);
}

void Q931NtCall::Proceeding() {
    if (freePending || (state != CallInitiated && state != OverlapSending))
        return;
    SendBuilt([&](M& m) { m.BuildCallProceeding(callRef, nullptr, bchan); });
    SetState(OutgoingProceeding);
}

void Q931NtCall::Alerting(int location, int description) {
    if (freePending || (state != CallInitiated && state != OverlapSending && state != OutgoingProceeding))
        return;
    // A CALL PROCEEDING goes out before the ALERTING if none was sent yet. From CallInitiated the
    // states run OutgoingProceeding, then CallDelivered.
    if (state != OutgoingProceeding)
        Proceeding();
    if (description == 8)
        SendDtmf("ringstart");
    SendBuilt([&](M& m) {
        m.BuildAlerting(callRef, nullptr, bchan);
        // A description of 0 means that no progress indicator is added; Progress and Disconnect
        // follow the same rule.
        if (description != 0)
            m.AddProgressIndicator(location, description);
    });
    SetState(CallDelivered);
}

void Q931NtCall::Connect(const char* display) {
    if (freePending || (state != CallInitiated && state != OverlapSending && state != OutgoingProceeding &&
                        state != CallDelivered))
        return;
    // Answering straight from CallInitiated or OverlapSending still sends CALL PROCEEDING first; a
    // call already in CallDelivered had it before its ALERTING.
    if (state == CallInitiated || state == OverlapSending)
        Proceeding();
    if (state == CallDelivered)
        SendDtmf("ringstop");
    SendBuilt([&](M& m) {
        m.BuildConnect(callRef, display, bchan);
        // The terminal gets the local date and time of this machine with the CONNECT.
        SYSTEMTIME now;
        GetLocalTime(&now);
        m.AddDateTime(&now);
    });
    // The network side is active as soon as its CONNECT is sent and does not wait for an
    // acknowledgement.
    SetState(CallActive);
}

void Q931NtCall::Progress(int location, int description) {
    if (freePending)
        return;
    // The states in which the terminal placed the call, has had a first answer and is not yet
    // connected.
    if (state != OverlapSending && state != OutgoingProceeding && state != CallDelivered) {
        if (Console != nullptr)
            Console->Print("Can't send Progress in state %d", state);
        return;
    }
    SendBuilt([&](M& m) {
        m.BuildProgress(callRef, nullptr);
        if (description != 0)
            m.AddProgressIndicator(location, description);
    });
}

void Q931NtCall::Disconnect(Q931Cause value, int location, int description) {
    if (freePending)
        return;
    // A DISCONNECT without a cause would fail the terminal's checks.
    if (value.GetCause() == 0)
        value.SetCause(Q931Cause::NormalUnspecified);
    switch (state) {
    case OverlapSending:
    case OutgoingProceeding:
    case CallDelivered:
    case CallPresent:
    case CallReceived:
    case ConnectRequest:
    case IncomingProceeding:
    case CallActive:
    case OverlapReceiving:
        // Kept because T305Expiry repeats this cause in its RELEASE if the DISCONNECT goes
        // unanswered.
        cause = value;
        SendBuilt([&](M& m) {
            m.BuildDisconnect(callRef, cause);
            if (description != 0)
                m.AddProgressIndicator(location, description);
        });
        // In OverlapReceiving T304 may still be running; from here on only the wait for the
        // terminal's answer counts.
        Stop(T304);
        Start(T305, kT305);
        SetState(DisconnectRequest);
        return;
    case CallInitiated:
        // The SETUP has had no answer yet, so a RELEASE COMPLETE refuses it in one step and there
        // is no reply to wait for.
        SendBuilt([&](M& m) { m.BuildReleaseComp(callRef, value); });
        Free();
        return;
    // Nothing is sent in the other states. A second Disconnect in DisconnectRequest, for example,
    // gives up the wait and frees the call at once.
    default: Free(); return;
    }
}

void Q931NtCall::Signal(const char* digits, int mode) {
    if (freePending)
        return;
    if (state == CallActive) {
        Q931Call::Signal(digits, mode);
        return;
    }
    // While the terminal still collects the number, digits travel in INFORMATION; outside this
    // state and CallActive they are dropped.
    if (state == OverlapReceiving)
        SendBuilt([&](M& m) { m.BuildInformation(callRef, digits); });
}

// ---- the data link ---------------------------------------------------------------------

void Q931NtCall::DLEstablishConfirmation() {
    if (state != CallActive)
        return;
    Stop(T309);
    // After the interruption the STATUS tells the terminal that this side still holds the call as
    // active.
    SendBuilt([&](M& m) {
        m.BuildStatus(callRef, Q931Cause(Q931Cause::NormalUnspecified, Q931Cause::PrivateLocal), CallActive, nullptr);
    });
}

void Q931NtCall::DLReleaseIndication() {
    if (state == NullState)
        return;
    if (state == CallActive) {
        // A timer already running is left alone, so repeated link losses do not lengthen the time
        // a call may stay without its link.
        if (!Running(T309))
            Start(T309, kT309);
        // The terminal's own link is asked for again.
        sap->RequestEstablish(tei < Q931Sap::kBroadcastTEI ? tei : Q931Sap::kBroadcastTEI);
        return;
    }
    // The client must hear of the release before Free, which lets it go.
    ReportRelease(Q931Cause::NetworkOutOfOrder, Q931Cause::PrivateLocal);
    Free();
}

// ---- timers ------------------------------------------------------------------------------

void Q931NtCall::_TimerExpired(OSObj* obj, void* timer, unsigned long) {
    auto* call = reinterpret_cast<Q931NtCall*>(obj);
    // A freed call exists until its delete trigger runs, and an expiry may still arrive in
    // between.
    if (call->IsFreed())
        return;
    switch (static_cast<Timer>(reinterpret_cast<intptr_t>(timer))) {
    case T305: call->T305Expiry(); break;
    case T308: call->T308Expiry(); break;
    case T309: call->T309Expiry(); break;
    default: break;
    }
}

void Q931NtCall::T305Expiry() {
    // An expiry that comes after the call has moved on is ignored; T308Expiry has the same guard.
    if (state != DisconnectRequest)
        return;
    SendBuilt([&](M& m) { m.BuildRelease(callRef, cause); });
    Start(T308, kT308);
    SetState(ReleaseRequest);
}

void Q931NtCall::T308Expiry() {
    if (state != ReleaseRequest)
        return;
    // RELEASE is sent at most twice: the first expiry finds 0, repeats it and sets 1, and the
    // second finds 1 and frees the call without an answer.
    if (t308Expiries == 0) {
        SendRelease();
        Start(T308, kT308);
        t308Expiries = 1;
        return;
    }
    t308Expiries = 0;
    Free();
}

void Q931NtCall::T309Expiry() {
    // The link did not come back in time. No message is sent to the terminal; only the client is
    // told.
    Trace("T309Expiry - clearing call");
    ReportRelease(Q931Cause::NetworkOutOfOrder, Q931Cause::PrivateLocal);
    Free();
}

// ---- receiving -----------------------------------------------------------------------------

bool Q931NtCall::NullReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Setup: {
        incoming = 1;
        // Remembered so that SetupAck later sends nothing.
        if (!msg[M::SendingCompleteIE].IsNull())
            sendingComplete = 1;
        unsigned char channel = 0;
        const Asn& ie = msg[M::ChannelIdentificationIE];
        if (ie.IsNull()) {
            channel = sap->AllocBChan(0, false);
        } else {
            ChannelId id(ie);
            // The first channel the terminal names is the preferred one, and exclusive says
            // whether another may be given instead. An element that names none counts as 0, no
            // preference.
            channel = sap->AllocBChan(static_cast<unsigned char>(id.Count() > 0 ? id.channels[0] : 0), id.exclusive);
        }
        if (channel == 0) {
            SendBuilt([&](M& m) {
                m.BuildReleaseComp(callRef, Q931Cause(Q931Cause::RequestedChannelNotAvailable, Q931Cause::PrivateRemote));
            });
            // Marked and not freed here, because the caller is still working with this call and
            // its message; the call is freed after the handler returns.
            freePending = 1;
            return true;
        }
        SetBChannel(channel);
        SetState(CallInitiated);
        return true;
    }
    case M::Release: return ReleaseAnswered();
    case M::ReleaseComp: return true;
    default:
        // The terminal refers to a call that does not exist here, so it is told to release it. A
        // STATUS is an ordinary case of this and is not traced.
        if (msg.type != M::Status)
            Trace("NullReceive - Unexpected message %d\n", msg.type);
        SendRelease();
        Start(T308, kT308);
        SetState(ReleaseRequest);
        return true;
    }
}

bool Q931NtCall::CallInitiatedReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Disconnect: return ClearByRelease();
    case M::Release: return ReleaseAnswered();
    case M::ReleaseComp: freePending = 1; return true;
    default: return false;
    }
}

bool Q931NtCall::OverlapSendingReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Information: Start(T302, kT302); return true;
    // Clearing ends the wait for further digits, so T302 is stopped before each of the three ways
    // out.
    case M::Disconnect: Stop(T302); return ClearByRelease();
    case M::Release: Stop(T302); return ReleaseAnswered();
    case M::ReleaseComp:
        Stop(T302);
        freePending = 1;
        return true;
    default: return false;
    }
}

bool Q931NtCall::OutgoingProceedingReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Information: return true;
    case M::Disconnect: return ClearByRelease();
    case M::Release: return ReleaseAnswered();
    case M::ReleaseComp: freePending = 1; return true;
    default: return false;
    }
}

// The terminal can send the same messages before and after its ALERTING, with the same effect.
bool Q931NtCall::CallDeliveredReceive(Q931Message& msg) { return OutgoingProceedingReceive(msg); }

bool Q931NtCall::CallPresentReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Alerting: SetState(CallReceived); return true;
    case M::CallProceeding: SetState(IncomingProceeding); return true;
    case M::Connect:
        // The terminal may answer without ALERTING or CALL PROCEEDING; its CONNECT is acknowledged
        // before the call counts as active.
        SendConnectAck();
        SetState(CallActive);
        return true;
    case M::SetupAck:
        Start(T304, kT304);
        // From this state on, Signal sends further digits as INFORMATION. The digits that did not
        // fit into the SETUP follow right away.
        SetState(OverlapReceiving);
        SendOverflowDigits();
        return true;
    // The terminal refuses the call: its DISCONNECT is answered as in every
    // other state.
    case M::Disconnect: return ClearByRelease();
    case M::Release: return ReleaseAnswered();
    case M::ReleaseComp:
        SetState(NullState);
        freePending = 1;
        return true;
    default: return false;
    }
}

bool Q931NtCall::CallReceivedReceive(Q931Message& msg) {
    switch (msg.type) {
    // Taken without a change of state; returning true marks them as handled.
    case M::Progress:
    case M::Information: return true;
    case M::Connect:
        SendConnectAck();
        SetState(CallActive);
        return true;
    case M::Disconnect: return ClearByRelease();
    case M::Release: return ReleaseAnswered();
    case M::ReleaseComp: freePending = 1; return true;
    default: return false;
    }
}

bool Q931NtCall::ConnectRequestReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::ConnectAck: SetState(CallActive); return true;
    case M::Information: return true;
    case M::Disconnect: return ClearByRelease();
    case M::Release: return ReleaseAnswered();
    case M::ReleaseComp: freePending = 1; return true;
    default: return false;
    }
}

bool Q931NtCall::IncomingProceedingReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Alerting: SetState(CallReceived); return true;
    case M::Progress:
    case M::Information: return true;
    case M::Connect:
        SendConnectAck();
        SetState(CallActive);
        return true;
    case M::Disconnect: return ClearByRelease();
    case M::Release: return ReleaseAnswered();
    case M::ReleaseComp: freePending = 1; return true;
    default: return false;
    }
}

bool Q931NtCall::CallActiveReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Notify:
    case M::Information: return true;
    case M::Disconnect: return ClearByRelease();
    case M::Release: return ReleaseAnswered();
    case M::ReleaseComp: freePending = 1; return true;
    default: return false;
    }
}

bool Q931NtCall::DisconnectRequestReceive(Q931Message& msg) {
    switch (msg.type) {
    // Both sides sent DISCONNECT at about the same time. The terminal's one serves as the answer
    // awaited under T305, so RELEASE follows without waiting for the timer.
    case M::Disconnect:
        Stop(T305);
        SendRelease();
        Start(T308, kT308);
        SetState(ReleaseRequest);
        return true;
    case M::Release: Stop(T305); return ReleaseAnswered();
    case M::ReleaseComp:
        Stop(T305);
        freePending = 1;
        return true;
    case M::Notify:
    case M::Information: return true;
    default: return false;
    }
}

bool Q931NtCall::DisconnectIndicationReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Information: return true;
    case M::Release: return ReleaseAnswered();
    case M::ReleaseComp: freePending = 1; return true;
    default: return false;
    }
}

bool Q931NtCall::SuspendRequestReceive(Q931Message& msg) {
    switch (msg.type) {
    // The terminal stays on the call when the suspension is refused; an acknowledgement ends the
    // call here.
    case M::SuspendRej: SetState(CallActive); return true;
    case M::SuspendAck:
    case M::ReleaseComp: freePending = 1; return true;
    case M::Disconnect: return ClearByRelease();
    case M::Release: return ReleaseAnswered();
    case M::Notify:
    case M::Information: return true;
    default: return false;
    }
}

bool Q931NtCall::ResumeRequestReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::ResumeAck: SetState(CallActive); return true;
    case M::ResumeRej:
    case M::ReleaseComp: freePending = 1; return true;
    case M::Disconnect:
        SendRelease();
        Start(T308, kT308);
        SetState(ReleaseRequest);
        return true;
    case M::Release: return ReleaseAnswered();
    default: return false;
    }
}

bool Q931NtCall::ReleaseRequestReceive(Q931Message& msg) {
    switch (msg.type) {
    // These may have crossed the RELEASE already sent and need no answer.
    case M::Disconnect:
    case M::Information:
    case M::Status: return true;
    // A RELEASE that crosses ours finishes the call just as a RELEASE COMPLETE does, and no
    // further message is sent.
    case M::Release:
    case M::ReleaseComp:
        Stop(T308);
        freePending = 1;
        return true;
    default: return false;
    }
}

bool Q931NtCall::OverlapReceivingReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Alerting:
        Stop(T304);
        SetState(CallReceived);
        return true;
    case M::CallProceeding:
        Stop(T304);
        SetState(IncomingProceeding);
        return true;
    // These two bring no decision on the call, so T304 keeps running; the other messages handled
    // here stop it.
    case M::Progress:
    case M::Information: return true;
    case M::Connect:
        Stop(T304);
        SendConnectAck();
        SetState(CallActive);
        return true;
    case M::Disconnect: Stop(T304); return ClearByRelease();
    case M::Release: Stop(T304); return ReleaseAnswered();
    case M::ReleaseComp:
        Stop(T304);
        freePending = 1;
        return true;
    default: return false;
    }
}

// A FACILITY counts as handled whatever the state, so that its components can reach the client;
// other messages are refused.
bool Q931NtCall::UnhandledReceive(Q931Message& msg) { return msg.type == M::Facility; }
