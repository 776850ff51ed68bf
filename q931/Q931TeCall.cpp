/*
 * Runs the user side of one call as a state machine. The primitives check the state, send a
 * message, start the timer that guards its answer and move the state on; the receive methods, one
 * for each state, do the same for messages from the network. They return true for a message they
 * have dealt with and false for one they do not take, and UnhandledReceive holds the common
 * treatment of such leftovers. A call ends either through Free() at once or by setting
 * freePending, after which the primitives do nothing more.
 */
#include "q931/Q931TeCall.h"

#include "h323/ChannelId.h"
#include "q931/IsdnDtmf.h"
#include "q931/Q931Client.h"
#include "q931/Q931Sap.h"

#include <cstdio>
#include <initializer_list>

namespace {

using M = Q931Message;

bool In(int type, std::initializer_list<int> set) {
    for (int member : set) {
        if (member == type)
            return true;
    }
    return false;
}

// The hold and the suspend/resume messages together. States that test with this answer them all
// with STATUS.
bool HoldSuspend(int type) {
    return In(type, {M::SuspendRej, M::ResumeRej, M::Hold, M::Suspend, M::Resume, M::HoldAck, M::SuspendAck,
                     M::ResumeAck, M::HoldRej, M::Retrieve, M::RetrieveAck, M::RetrieveRej});
}

// The narrower set, without suspend and resume. In states that test with this, a SUSPEND or RESUME
// draws no STATUS and the receive method returns false.
bool HoldRetrieve(int type) {
    return In(type, {M::Hold, M::HoldAck, M::HoldRej, M::Retrieve, M::RetrieveAck, M::RetrieveRej});
}

}  // namespace

// All timers share one callback, so each carries its own index as the second argument;
// _TimerExpired casts it back to a Timer to find the handler.
Q931TeCall::Q931TeCall(Q931Sap* owner, int ref, unsigned char value) : Q931Call(owner, ref, value) {
    for (int i = 0; i < kTimers; ++i)
        timers[i].SetCallback(_TimerExpired, reinterpret_cast<OSObj*>(this), reinterpret_cast<void*>(intptr_t{i}), 0);
}

Q931TeCall::~Q931TeCall() = default;

// Text beyond 1023 characters is cut. The formatted text is passed on as an argument of "%s", so a
// percent sign in it is not taken as a format again.
void Q931TeCall::Trace(const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    Q931Call::Trace("Q931TeCall::%s", text);
}

void Q931TeCall::StopTimers() {
    for (auto& timer : timers)
        timer.Cancel();
}

// ---- sending ------------------------------------------------------------------------

int Q931TeCall::AnswerChannel() const { return sap->order != Q931Sap::DefaultOrder ? bchan : 0; }

// The message carries the state at the moment of sending, so a caller that also changes the state
// must choose the order with care: the far end compares this value with its own.
void Q931TeCall::SendStatus(int causeValue, int location) {
    SendBuilt([&](M& m) {
        m.BuildStatus(callRef, Q931Cause(static_cast<Q931Cause::Cause>(causeValue),
                                         static_cast<Q931Cause::Location>(location)),
                      state, nullptr);
    });
}

// The cause is stored as well as sent, because T305Expiry puts the same one in the RELEASE when
// the DISCONNECT stays unanswered. The state must become DisconnectRequest, or that expiry would
// be ignored.
void Q931TeCall::StartClearing(const Q931Cause& value) {
    cause = value;
    SendBuilt([&](M& m) { m.BuildDisconnect(callRef, cause); });
    Start(T305, kT305);
    SetState(DisconnectRequest);
}

// Returns true so that a receive method can return it directly: the message counts as dealt with,
// the call state stays as it was and no timer is touched.
bool Q931TeCall::Incompatible() {
    SendStatus(Q931Cause::MessageNotCompatibleWithState, Q931Cause::PrivateRemote);
    return true;
}

// ---- primitives -----------------------------------------------------------------------

void Q931TeCall::Setup(const char* calling, Q931Message::NumberType callingType, int presentation, const char* called,
                       Q931Message::NumberType calledType, const char*) {
    if (freePending || state != NullState)
        return;
    // We pick the channel ourselves only under an explicit order or with ownSetupChannel 2.
    // Otherwise bchan goes into the SETUP as it stands, and the channel is taken from the
    // network's first answer by TakeNamedChannel.
    if (sap->order != Q931Sap::DefaultOrder || sap->ownSetupChannel == 2) {
        unsigned char channel = sap->AllocBChan(0, false);
        // Nothing has been sent yet, so the call can be freed without any clearing message.
        if (channel == 0) {
            Trace("Setup - no free bchans");
            Free();
            return;
        }
        SetBChannel(channel);
    }
    std::string number = CutNumber(called);
    SendBuilt([&](M& m) {
        m.BuildSetup(callRef, &bc, callingType, calling, presentation, calledType, number.c_str(), nullptr, bchan);
        // Sending complete would tell the network that no digits follow, so it is left out while
        // overflowDigits still holds some. Those go out after the SETUP ACKNOWLEDGE, from
        // CallInitiatedReceive.
        if (sendingComplete && overflowDigits.empty())
            m.Add(M::SendingCompleteIE);
    });
    // T303 covers the wait for the first answer; each case in CallInitiatedReceive that leaves the
    // state stops it.
    Start(T303, kT303);
    SetState(CallInitiated);
}

void Q931TeCall::SetupAck() {
    if (freePending || state != CallPresent)
        return;
    // With the whole number already received there are no digits to ask for. The state stays
    // CallPresent, from which Proceeding, Alerting and Connect still work.
    if (sendingComplete) {
        Trace("SetupAck - Not sending SetupAck because sendingComplete");
        return;
    }
    // AnswerChannel gives 0 under the default order and bchan under the others, so only an
    // explicit order passes our channel to the builder.
    SendBuilt([&](M& m) { m.BuildSetupAck(callRef, nullptr, AnswerChannel()); });
    SetState(OverlapReceiving);
}

// Accepted only before the call has proceeded, so a second call does not send CALL PROCEEDING
// twice. Alerting and Connect rely on it for the step they would otherwise skip.
void Q931TeCall::Proceeding() {
    if (freePending || (state != CallPresent && state != OverlapReceiving))
        return;
    SendBuilt([&](M& m) { m.BuildCallProceeding(callRef, nullptr, AnswerChannel()); });
    SetState(IncomingProceeding);
}

void Q931TeCall::Alerting(int location, int description) {
    if (freePending || (state != CallPresent && state != IncomingProceeding && state != OverlapReceiving))
        return;
    // From CallPresent the network thus gets CALL PROCEEDING and then ALERTING, and the state
    // passes through IncomingProceeding to CallReceived.
    if (state != IncomingProceeding)
        Proceeding();
    if (description == 8)
        SendDtmf("ringstart");
    SendBuilt([&](M& m) {
        m.BuildAlerting(callRef, nullptr, AnswerChannel());
        if (description != 0)
            m.AddProgressIndicator(location, description);
    });
    SetState(CallReceived);
}

void Q931TeCall::Connect(const char* display) {
    if (freePending ||
        (state != CallPresent && state != CallReceived && state != IncomingProceeding && state != OverlapReceiving))
        return;
    // A call connected without alerting still sends CALL PROCEEDING first. That leaves the state
    // at IncomingProceeding, so the "ringstop" below is sent only for a call that had reached
    // CallReceived.
    if (state == CallPresent || state == OverlapReceiving)
        Proceeding();
    if (state == CallReceived)
        SendDtmf("ringstop");
    SendBuilt([&](M& m) {
        // Under the default order the CONNECT carries neither the display text nor a channel, even
        // when the caller gave a text.
        if (sap->order != Q931Sap::DefaultOrder)
            m.BuildConnect(callRef, display, bchan);
        else
            m.BuildConnect(callRef, nullptr, 0);
    });
    // The call is active as soon as CONNECT is sent, without waiting for the CONNECT ACKNOWLEDGE.
    // This is why CallActiveReceive does not treat that message as incompatible.
    SetState(CallActive);
}

// Sends information only and leaves the state alone. It is refused in CallPresent, so SetupAck or
// Proceeding has to come first; a description of 0 sends the message without a progress indicator.
void Q931TeCall::Progress(int location, int description) {
    if (freePending || (state != CallReceived && state != IncomingProceeding && state != OverlapReceiving))
        return;
    SendBuilt([&](M& m) {
        m.BuildProgress(callRef, nullptr);
        if (description != 0)
            m.AddProgressIndicator(location, description);
    });
}

void Q931TeCall::Disconnect(Q931Cause value, int, int) {
    if (freePending)
        return;
    // A cause of 0 means the caller gave none, and the far end must still be told one.
    if (value.GetCause() == 0)
        value.SetCause(Q931Cause::NormalUnspecified);
    switch (state) {
    case CallInitiated:
    case OverlapSending:
    case OutgoingProceeding:
    case CallDelivered:
    case CallReceived:
    case ConnectRequest:
    case IncomingProceeding:
    case CallActive:
    case OverlapReceiving:
        // The timers of the setup phase must not fire into the clearing that starts now; T305
        // takes over from here.
        Stop(T303);
        Stop(T304);
        StartClearing(value);
        return;
    // No answer has been sent yet, so one RELEASE COMPLETE refuses the call. For a broadcast SETUP
    // we stay silent, as another terminal may still take the call.
    case CallPresent:
        if (!broadcast)
            SendBuilt([&](M& m) { m.BuildReleaseComp(callRef, value); });
        Free();
        return;
    // The network has already sent its DISCONNECT, so the next step is RELEASE, not a DISCONNECT
    // of our own. T308 guards the wait for its answer.
    case DisconnectIndicated:
        SendRelease();
        Start(T308, kT308);
        SetState(ReleaseRequest);
        return;
    // In the remaining states, such as NullState or a clearing already under way, the call is
    // dropped at once and nothing is sent.
    default: Free(); return;
    }
}

// An active call leaves the digits to the base class. During overlap sending they are further
// digits of the called number and go out as INFORMATION; in other states they are dropped.
void Q931TeCall::Signal(const char* digits, int mode) {
    if (freePending)
        return;
    if (state == CallActive) {
        Q931Call::Signal(digits, mode);
        return;
    }
    if (state == OverlapSending)
        SendBuilt([&](M& m) { m.BuildInformation(callRef, digits); });
}

// ---- the data link ---------------------------------------------------------------------

void Q931TeCall::DLEstablishConfirmation() {
    // The link is back in time for an active call, so the T309 countdown ends. The STATUS tells
    // the network that the call is still active on our side.
    if (state != CallActive)
        return;
    Stop(T309);
    SendStatus(Q931Cause::NormalUnspecified, Q931Cause::PrivateRemote);
}

void Q931TeCall::DLReleaseIndication() {
    if (state == NullState)
        return;
    // An active call outlives the loss of its link for as long as T309 runs. A further release
    // indication must not restart the timer, or a flapping link could keep a dead call for ever.
    // Calls in other states end below.
    if (state == CallActive) {
        if (!Running(T309))
            Start(T309, kT309);
        sap->RequestEstablish(Q931Sap::kBroadcastTEI);
        return;
    }
    ReportRelease(Q931Cause::NetworkOutOfOrder, Q931Cause::PrivateLocal);
    Free();
}

// ---- timers ------------------------------------------------------------------------------

void Q931TeCall::_TimerExpired(OSObj* obj, void* timer, unsigned long) {
    auto* call = reinterpret_cast<Q931TeCall*>(obj);
    // A freed call exists until its delete trigger fires, so an expiry can still arrive for it and
    // must not act on it.
    if (call->IsFreed())
        return;
    switch (static_cast<Timer>(reinterpret_cast<intptr_t>(timer))) {
    case T302: call->T302Expiry(); break;
    case T303: call->T303Expiry(); break;
    case T304: call->T304Expiry(); break;
    case T305: call->T305Expiry(); break;
    case T308: call->T308Expiry(); break;
    case T309: call->T309Expiry(); break;
    default: break;
    }
}

// SETUP is not repeated: the first expiry ends the call. The release is reported before Free(),
// while the call can still be used for it.
void Q931TeCall::T303Expiry() {
    if (state != CallInitiated)
        return;
    ReportRelease(Q931Cause::NetworkOutOfOrder, Q931Cause::PrivateLocal);
    Free();
}

void Q931TeCall::T304Expiry() {
    // The network sent no more answers while we dialled: the call is cleared.
    if (state != OverlapSending)
        return;
    StartClearing(Q931Cause(Q931Cause::RecoveryOnTimerExpiry, Q931Cause::User));
}

// The DISCONNECT went unanswered, so clearing moves on by itself to RELEASE, with the cause
// StartClearing stored, and T308 replaces T305.
void Q931TeCall::T305Expiry() {
    if (state != DisconnectRequest)
        return;
    SendBuilt([&](M& m) { m.BuildRelease(callRef, cause); });
    Start(T308, kT308);
    SetState(ReleaseRequest);
}

// The first expiry repeats the RELEASE and waits once more; the second gives up and frees the
// call. An unanswered RELEASE is thus sent twice and the call goes after twice kT308.
void Q931TeCall::T308Expiry() {
    if (state != ReleaseRequest)
        return;
    if (t308Expiries == 0) {
        SendRelease();
        Start(T308, kT308);
        t308Expiries = 1;
        return;
    }
    t308Expiries = 0;
    Free();
}

void Q931TeCall::T309Expiry() {
    ReportRelease(Q931Cause::NetworkOutOfOrder, Q931Cause::PrivateLocal);
    Free();
}

// ---- receiving -----------------------------------------------------------------------------

bool Q931TeCall::NullReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Setup: {
        incoming = 1;
        // Without the element, bc keeps the value AllocCall gave it.
        if (!msg[M::BearerCapabilityIE].IsNull())
            bc = BearerCapability(msg[M::BearerCapabilityIE]);
        if (!msg[M::SendingCompleteIE].IsNull())
            sendingComplete = 1;
        unsigned char channel = 0;
        const Asn& ie = msg[M::ChannelIdentificationIE];
        if (ie.IsNull()) {
            channel = sap->AllocBChan(0, false);
        } else {
            // Only the first channel named counts, and 0 stands for none. A SETUP naming channel 3
            // asks AllocBChan for 3, and id.exclusive tells it whether the network insists on that
            // one.
            ChannelId id(ie);
            int named = id.Count() > 0 ? id.channels[0] : 0;
            channel = sap->AllocBChan(static_cast<unsigned char>(named), id.exclusive);
            // A channel marked busy that no call holds is taken all the same.
            if (channel == 0 && named != 0 && sap->ValidChannel(named) && !sap->CallHoldsChannel(named)) {
                sap->TakeChannel(named);
                channel = static_cast<unsigned char>(named);
            }
        }
        // The SETUP is refused while the call is still in NullState, so one RELEASE COMPLETE is
        // enough and no DISCONNECT or timer is needed.
        if (channel == 0) {
            SendBuilt([&](M& m) {
                m.BuildReleaseComp(callRef, Q931Cause(Q931Cause::RequestedChannelNotAvailable, Q931Cause::PrivateRemote));
            });
            freePending = 1;
            return true;
        }
        SetBChannel(channel);
        SetState(CallPresent);
        return true;
    }
    case M::Release: return ReleaseAnswered();
    // These need no answer: a RELEASE COMPLETE already ends the exchange, and a STATUS for a call
    // in NullState leaves nothing to clear.
    case M::ReleaseComp:
    case M::Status: return true;
    default:
        Trace("NullReceive - Unexpected message %d\n", msg.type);
        return ReleaseAnswered();
    }
}

// Takes the network's first answer to our SETUP. This is the one state whose receive method reads
// the channel the network names, so each positive answer calls TakeNamedChannel before the state
// moves on.
bool Q931TeCall::CallInitiatedReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Alerting:
        Stop(T303);
        TakeNamedChannel(msg);
        SetState(CallDelivered);
        return true;
    case M::CallProceeding:
        Stop(T303);
        TakeNamedChannel(msg);
        SetState(OutgoingProceeding);
        return true;
    case M::Connect:
        Stop(T303);
        TakeNamedChannel(msg);
        SendConnectAck();
        SetState(CallActive);
        return true;
    case M::SetupAck:
        Stop(T303);
        TakeNamedChannel(msg);
        // T304 now limits the wait for the network while digits are sent. The state changes before
        // the overflow digits go, as INFORMATION with digits belongs to OverlapSending.
        Start(T304, kT304);
        SetState(OverlapSending);
        SendOverflowDigits();
        return true;
    case M::ConnectAck:
    case M::Hold:
    case M::HoldAck:
    case M::HoldRej:
    case M::Retrieve:
    case M::RetrieveAck:
    case M::RetrieveRej: return Incompatible();
    case M::Release: Stop(T303); return ReleaseAnswered();
    case M::ReleaseComp:
        Stop(T303);
        SetState(NullState);
        freePending = 1;
        return true;
    default: return false;
    }
}

// PROGRESS and INFORMATION are taken without touching T304, so they do not extend the time
// allowed. The messages that move the call on stop it first, or its expiry would be left pending.
bool Q931TeCall::OverlapSendingReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Alerting:
        Stop(T304);
        SetState(CallDelivered);
        return true;
    case M::CallProceeding:
        Stop(T304);
        SetState(OutgoingProceeding);
        return true;
    case M::Progress:
    case M::Information: return true;
    case M::Connect:
        Stop(T304);
        SendConnectAck();
        SetState(CallActive);
        return true;
    // Only the state changes here. The RELEASE is sent when Disconnect() is called in
    // DisconnectIndicated; until then the call waits, unless the network releases it first.
    case M::Disconnect:
        Stop(T304);
        SetState(DisconnectIndicated);
        return true;
    case M::Release: Stop(T304); return ReleaseAnswered();
    case M::ReleaseComp:
        Stop(T304);
        freePending = 1;
        return true;
    default:
        if (msg.type == M::SetupAck || msg.type == M::ConnectAck || HoldSuspend(msg.type))
            return Incompatible();
        return false;
    }
}

// There is no timer to stop: T303 or T304 was stopped on the way into this state. A second CALL
// PROCEEDING or a late SETUP ACKNOWLEDGE would be a step backwards and gets STATUS.
bool Q931TeCall::OutgoingProceedingReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Alerting: SetState(CallDelivered); return true;
    case M::Progress:
    case M::Information: return true;
    case M::Connect:
        SendConnectAck();
        SetState(CallActive);
        return true;
    case M::Disconnect: SetState(DisconnectIndicated); return true;
    case M::Release: return ReleaseAnswered();
    case M::ReleaseComp: freePending = 1; return true;
    default:
        if (In(msg.type, {M::CallProceeding, M::SetupAck, M::ConnectAck}) || HoldSuspend(msg.type))
            return Incompatible();
        return false;
    }
}

// The far end is being alerted, so CONNECT is the only message here that takes the call forward; a
// repeated ALERTING is answered with STATUS.
bool Q931TeCall::CallDeliveredReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Progress:
    case M::Information: return true;
    case M::Connect:
        SendConnectAck();
        SetState(CallActive);
        return true;
    case M::Disconnect: SetState(DisconnectIndicated); return true;
    case M::Release: return ReleaseAnswered();
    case M::ReleaseComp: freePending = 1; return true;
    default:
        if (In(msg.type, {M::Alerting, M::CallProceeding, M::SetupAck, M::ConnectAck}) || HoldSuspend(msg.type))
            return Incompatible();
        return false;
    }
}

// The application has not answered yet, but the network may already withdraw the call. Only the
// hold messages get STATUS; any other message not listed returns false.
bool Q931TeCall::CallPresentReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Disconnect: SetState(DisconnectIndicated); return true;
    case M::Release: return ReleaseAnswered();
    case M::ReleaseComp: freePending = 1; return true;
    default:
        if (HoldRetrieve(msg.type))
            return Incompatible();
        return false;
    }
}

// On an incoming call CONNECT is ours to send, so one from the network is incompatible, as are the
// other answers to a SETUP.
bool Q931TeCall::CallReceivedReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Information: return true;
    case M::Disconnect: SetState(DisconnectIndicated); return true;
    case M::Release: return ReleaseAnswered();
    case M::ReleaseComp: freePending = 1; return true;
    default:
        if (In(msg.type, {M::CallProceeding, M::Connect, M::SetupAck, M::ConnectAck}) || HoldSuspend(msg.type))
            return Incompatible();
        return false;
    }
}

// CONNECT ACKNOWLEDGE makes the call active. The cases that leave this state stop T313 first.
bool Q931TeCall::ConnectRequestReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::ConnectAck:
        Stop(T313);
        SetState(CallActive);
        return true;
    case M::Information: return true;
    case M::Disconnect:
        Stop(T313);
        SetState(DisconnectIndicated);
        return true;
    case M::Release: Stop(T313); return ReleaseAnswered();
    case M::ReleaseComp:
        Stop(T313);
        freePending = 1;
        return true;
    default:
        if (In(msg.type, {M::Alerting, M::CallProceeding, M::Connect, M::SetupAck}) || HoldSuspend(msg.type))
            return Incompatible();
        return false;
    }
}

// Further INFORMATION is accepted and ignored, since CALL PROCEEDING has already closed the
// collection of digits.
bool Q931TeCall::IncomingProceedingReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Information: return true;
    case M::Disconnect: SetState(DisconnectIndicated); return true;
    case M::Release: return ReleaseAnswered();
    case M::ReleaseComp: freePending = 1; return true;
    default:
        if (HoldRetrieve(msg.type))
            return Incompatible();
        return false;
    }
}

bool Q931TeCall::CallActiveReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Notify:
    case M::Information: return true;
    case M::Disconnect: SetState(DisconnectIndicated); return true;
    case M::Release: return ReleaseAnswered();
    case M::ReleaseComp: freePending = 1; return true;
    default:
        // CONNECT ACKNOWLEDGE is absent from this list on purpose of the state order: Connect()
        // enters CallActive before it arrives, and listing it would answer a normal call with
        // STATUS.
        if (In(msg.type, {M::Alerting, M::CallProceeding, M::Connect, M::SetupAck, M::SuspendRej, M::ResumeRej,
                          M::Hold, M::Suspend, M::Resume, M::SuspendAck, M::ResumeAck, M::Retrieve}))
            return Incompatible();
        return false;
    }
}

bool Q931TeCall::DisconnectRequestReceive(Q931Message& msg) {
    switch (msg.type) {
    // Both ends sent DISCONNECT at the same time. Neither should wait for the other's RELEASE, so
    // we send ours now and exchange T305 for T308.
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
    default:
        if (In(msg.type, {M::Alerting, M::CallProceeding, M::Progress, M::Connect, M::SetupAck, M::ConnectAck}) ||
            HoldRetrieve(msg.type))
            return Incompatible();
        return false;
    }
}

// Waits for our own Disconnect() or for the network's RELEASE. A repeated DISCONNECT returns false
// and so changes nothing here.
bool Q931TeCall::DisconnectIndicationReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::Information: return true;
    case M::Release: return ReleaseAnswered();
    case M::ReleaseComp: freePending = 1; return true;
    default:
        if (HoldRetrieve(msg.type))
            return Incompatible();
        return false;
    }
}

// A rejected suspend puts the call back to CallActive. An acknowledged one ends it on our side
// without any release message, since SUSPEND ACKNOWLEDGE itself clears the call reference.
bool Q931TeCall::SuspendRequestReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::SuspendRej:
        Stop(T319);
        SetState(CallActive);
        return true;
    case M::SuspendAck:
        Stop(T319);
        freePending = 1;
        return true;
    case M::Notify:
    case M::Information: return true;
    case M::Disconnect:
        Stop(T319);
        SetState(DisconnectIndicated);
        return true;
    case M::Release: Stop(T319); return ReleaseAnswered();
    case M::ReleaseComp:
        Stop(T319);
        freePending = 1;
        return true;
    default:
        if (In(msg.type, {M::Alerting, M::CallProceeding, M::Connect, M::SetupAck, M::ConnectAck, M::ResumeRej,
                          M::Hold, M::Suspend, M::Resume, M::HoldAck, M::ResumeAck, M::HoldRej, M::Retrieve,
                          M::RetrieveAck, M::RetrieveRej}))
            return Incompatible();
        return false;
    }
}

// The reverse of suspending: an acknowledgement makes the call active and a rejection ends it. A
// DISCONNECT is answered with RELEASE at once, without passing through DisconnectIndicated.
bool Q931TeCall::ResumeRequestReceive(Q931Message& msg) {
    switch (msg.type) {
    case M::ResumeAck:
        Stop(T318);
        SetState(CallActive);
        return true;
    case M::ResumeRej:
        Stop(T318);
        freePending = 1;
        return true;
    case M::Disconnect:
        Stop(T318);
        SendRelease();
        Start(T308, kT308);
        SetState(ReleaseRequest);
        return true;
    case M::Release: Stop(T318); return ReleaseAnswered();
    case M::ReleaseComp:
        Stop(T318);
        freePending = 1;
        return true;
    default:
        if (In(msg.type, {M::Alerting, M::CallProceeding, M::Connect, M::SetupAck, M::ConnectAck, M::SuspendRej,
                          M::Hold, M::Suspend, M::Resume, M::HoldAck, M::SuspendAck, M::HoldRej, M::Retrieve,
                          M::RetrieveAck, M::RetrieveRej}))
            return Incompatible();
        return false;
    }
}

bool Q931TeCall::ReleaseRequestReceive(Q931Message& msg) {
    switch (msg.type) {
    // Either message completes the clearing. A RELEASE here means that both ends sent one at the
    // same time, so it needs no RELEASE COMPLETE in return.
    case M::Release:
    case M::ReleaseComp:
        Stop(T308);
        freePending = 1;
        return true;
    case M::Information: return true;
    case M::Status: {
        int causeValue = 0, callState = 0;
        if (!ReadStatus(msg, causeValue, callState))
            return true;
        if (causeValue == Q931Cause::StatusEnquiryResponse)
            Stop(T322);
        // The network no longer knows the call, so no answer to our RELEASE will come; waiting for
        // T308 would only hold the call longer.
        if (callState == NullState) {
            Stop(T308);
            Free();
        }
        return true;
    }
    default:
        if (In(msg.type, {M::Alerting, M::CallProceeding, M::Progress, M::Connect, M::SetupAck, M::ConnectAck,
                          M::Disconnect}) ||
            HoldRetrieve(msg.type))
            return Incompatible();
        return false;
    }
}

bool Q931TeCall::OverlapReceivingReceive(Q931Message& msg) {
    switch (msg.type) {
    // Each INFORMATION starts T302 again, so the time allowed counts from the latest digits and
    // not from the first.
    case M::Information: Start(T302, kT302); return true;
    case M::Disconnect:
        Stop(T302);
        SetState(DisconnectIndicated);
        return true;
    case M::Release: Stop(T302); return ReleaseAnswered();
    case M::ReleaseComp:
        Stop(T302);
        freePending = 1;
        return true;
    default:
        if (In(msg.type, {M::Alerting, M::CallProceeding, M::Connect, M::SetupAck, M::ConnectAck}) ||
            HoldSuspend(msg.type))
            return Incompatible();
        return false;
    }
}

// The common treatment of what a state's own method does not take. STATUS is skipped for NullState
// and ReleaseRequest, whose methods deal with it themselves.
bool Q931TeCall::UnhandledReceive(Q931Message& msg) {
    if (state != NullState && state != ReleaseRequest && msg.type == M::Status) {
        int causeValue = 0, callState = 0;
        if (ReadStatus(msg, causeValue, callState)) {
            if (callState == NullState) {
                // The far end has no such call any more, so there is nobody left to exchange
                // clearing messages with.
                Free();
            } else if (callState == state && In(causeValue, {96, 97, 99, 100})) {
                // Both ends agree on the state but the network could not accept something we sent.
                // In CallActive, a STATUS naming that state with cause 100 thus leads to a
                // DISCONNECT with cause 100 and T305. With other causes, or another state that is
                // not null, the call goes on.
                StartClearing(Q931Cause(static_cast<Q931Cause::Cause>(causeValue), Q931Cause::User));
            }
        }
    }
    if (state == NullState)
        return true;
    switch (msg.type) {
    case M::Release: ReleaseAnswered(); break;
    case M::ReleaseComp:
        SetState(NullState);
        freePending = 1;
        break;
    // Answers with the current state and changes nothing, so an enquiry can come at any point of a
    // call.
    case M::StatusEnquiry: SendStatus(Q931Cause::StatusEnquiryResponse, Q931Cause::PrivateRemote); break;
    default: break;
    }
    return true;
}
