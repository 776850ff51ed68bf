/*
 * Holds what both sides of an ISDN call share: dispatching received messages by call state,
 * keeping the B channel, sending small messages and ending the call. Receive hands a message to
 * the virtual handler for the current state, then to the bound client, and only then frees the
 * call if a handler asked for it through freePending. Free detaches the call from its sap and its
 * client at once but leaves the deletion to a timer, so code still running in the call can return.
 * The derived calls supply the state handlers and the call primitives.
 */
#include "q931/Q931Call.h"

#include "h323/ChannelId.h"
#include "q921/IsdnTrace.h"
#include "q931/IsdnDtmf.h"
#include "q931/Q931APDU.h"
#include "q931/Q931Client.h"
#include "q931/Q931Sap.h"

#include <cstdio>
#include <cstring>

namespace {

struct StateName {
    int value;
    const char* name;
};

const StateName kStateNames[] = {
    {0, "Null"},
    {1, "Call Initiated"},
    {2, "Overlap Sending"},
    {3, "Outgoing Call Proceeding"},
    {4, "Call Delivered"},
    {6, "Call Present"},
    {7, "Call Received"},
    {8, "Connect Request"},
    {9, "Incoming Call Proceeding"},
    {10, "Call Active"},
    {11, "Disconnect Request"},
    {12, "Disconnect Indication"},
    {15, "Suspend Request"},
    {17, "Resume Request"},
    {19, "Release Request"},
    {22, "Call Abort"},
    {25, "Overlap Receiving"},
    {61, "Request Restart"},
    {62, "Restart"},
};

// Larger than an element can carry, so SendService can trace the real length of a component that
// is too long.
constexpr int kFacilityArea = 1024;
constexpr int kMaxFacility = 255;  // one length octet

}  // namespace

// The owner must not be null: the trace below already reads its name. The trigger is only bound
// here; Free starts it.
Q931Call::Q931Call(Q931Sap* owner, int ref, unsigned char value) : tei(value), callRef(ref), sap(owner) {
    deleteTrigger.SetCallback(DeleteTrigger, reinterpret_cast<OSObj*>(this), nullptr, 0);
    Trace("Q931Call");
}

// A client that is still bound must not keep a pointer to the deleted call.
Q931Call::~Q931Call() {
    Trace("~Q931Call");
    if (client != nullptr)
        client->call = nullptr;
}

// The object pointer is the call itself, cast in the constructor and cast back here. The call does
// not exist after DeleteCall.
void Q931Call::DeleteTrigger(OSObj* obj, void*, unsigned long) {
    auto* call = reinterpret_cast<Q931Call*>(obj);
    call->sap->DeleteCall(call);
}

// ---- traces ----------------------------------------------------------------------

const char* Q931Call::StateName(int value) {
    for (const auto& entry : kStateNames) {
        if (entry.value == value)
            return entry.name;
    }
    return "???";
}

// The value -1 stands for the call's present state.
const char* Q931Call::GetStateStr(int value) const { return StateName(value == -1 ? state : value); }

// The letter shows the reference flag, r when it is set and l when not, and the number leaves the
// flag out, so both ends of a reference can be told apart in a trace.
void Q931Call::TraceV(const char* fmt, va_list args) {
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "%p %s %p %c:%u Q931Call::", static_cast<void*>(sap), sap->name,
                  static_cast<void*>(this), (callRef & Q931Message::kCallRefFlag) != 0 ? 'r' : 'l',
                  static_cast<unsigned>(callRef & 0x7FFF));
    IsdnTrace::Print("Q931: ", prefix, fmt, args);
}

void Q931Call::Trace(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    TraceV(fmt, args);
    va_end(args);
}

// ---- the base primitives: each side gives its own -----------------------------------

void Q931Call::Setup(const char*, Q931Message::NumberType, int, const char*, Q931Message::NumberType, const char*) {}
void Q931Call::SetupAck() {}
void Q931Call::Proceeding() {}
void Q931Call::Alerting(int, int) {}
void Q931Call::Connect(const char*) {}
void Q931Call::Progress(int, int) {}
void Q931Call::Disconnect(Q931Cause, int, int) {}
void Q931Call::DLEstablishConfirmation() {}
void Q931Call::DLReleaseIndication() {}
// Returning false means not handled. A state handler that is not overridden thus passes the
// message on to UnhandledReceive, and if that gives false too, the client does not see the
// message.
bool Q931Call::UnhandledReceive(Q931Message&) { return false; }
bool Q931Call::NullReceive(Q931Message&) { return false; }
bool Q931Call::CallInitiatedReceive(Q931Message&) { return false; }
bool Q931Call::OverlapSendingReceive(Q931Message&) { return false; }
bool Q931Call::OutgoingProceedingReceive(Q931Message&) { return false; }
bool Q931Call::CallDeliveredReceive(Q931Message&) { return false; }
bool Q931Call::CallPresentReceive(Q931Message&) { return false; }
bool Q931Call::CallReceivedReceive(Q931Message&) { return false; }
bool Q931Call::ConnectRequestReceive(Q931Message&) { return false; }
bool Q931Call::IncomingProceedingReceive(Q931Message&) { return false; }
bool Q931Call::CallActiveReceive(Q931Message&) { return false; }
bool Q931Call::DisconnectRequestReceive(Q931Message&) { return false; }
bool Q931Call::DisconnectIndicationReceive(Q931Message&) { return false; }
bool Q931Call::SuspendRequestReceive(Q931Message&) { return false; }
bool Q931Call::ResumeRequestReceive(Q931Message&) { return false; }
bool Q931Call::ReleaseRequestReceive(Q931Message&) { return false; }
bool Q931Call::OverlapReceivingReceive(Q931Message&) { return false; }

// ---- receiving ---------------------------------------------------------------------

bool Q931Call::Receive(Q931Message& msg) {
    Trace("Receive %s in state %d\n", msg.GetTypeStr(), state);
    bool handled = false;
    bool known = true;
    switch (state) {
    case NullState: handled = NullReceive(msg); break;
    case CallInitiated: handled = CallInitiatedReceive(msg); break;
    case OverlapSending: handled = OverlapSendingReceive(msg); break;
    case OutgoingProceeding: handled = OutgoingProceedingReceive(msg); break;
    case CallDelivered: handled = CallDeliveredReceive(msg); break;
    case CallPresent: handled = CallPresentReceive(msg); break;
    case CallReceived: handled = CallReceivedReceive(msg); break;
    case ConnectRequest: handled = ConnectRequestReceive(msg); break;
    case IncomingProceeding: handled = IncomingProceedingReceive(msg); break;
    case CallActive: handled = CallActiveReceive(msg); break;
    case DisconnectRequest: handled = DisconnectRequestReceive(msg); break;
    case DisconnectIndicated: handled = DisconnectIndicationReceive(msg); break;
    case SuspendRequest: handled = SuspendRequestReceive(msg); break;
    case ResumeRequest: handled = ResumeRequestReceive(msg); break;
    case ReleaseRequest: handled = ReleaseRequestReceive(msg); break;
    case OverlapReceiving: handled = OverlapReceivingReceive(msg); break;
    default: known = false; break;
    }
    if (!known)
        Trace("Receive - Unhandled state %d\n", state);
    // Also reached in a state without a case above, so a derived call gets a last chance at every
    // message no state handler took.
    if (!handled)
        handled = UnhandledReceive(msg);
    // A SETUP that the handler has already turned down is kept from the client, which would
    // otherwise be offered a call about to be freed.
    bool refusedSetup = msg.type == Q931Message::Setup && freePending;
    // The client is looked up after the handler has run, as the handler may have bound or dropped
    // it.
    if (handled && client != nullptr && !refusedSetup)
        client->RxMsg(msg);
    // Comes last so that the client still sees the final message, such as the release, while it is
    // bound to the call.
    if (freePending)
        Free();
    return handled;
}

// ---- life --------------------------------------------------------------------------

bool Q931Call::Speech() const {
    return bc.infoTransferCapability == BearerCapability::kSpeech ||
           bc.infoTransferCapability == BearerCapability::kAudio3k1;
}

// The parameter lives on the stack and only points to the text, so neither may be kept beyond
// SendDown. The channel is read here, so bchan must be set first.
void Q931Call::SendDtmf(const char* text) {
    IsdnDtmf dtmf(bchan, text);
    sap->SendDown(&dtmf);
}

void Q931Call::Free() {
    // Set before anything else, so a second call, for instance from the client's OnCallDeleted,
    // does nothing.
    if (freed)
        return;
    freed = true;
    StopTimers();
    state = NullState;
    // Tones go down only for a channel the call holds.
    if (bchan != 0 && Speech()) {
        // Must go out before bchan is cleared below, because SendDtmf addresses the channel
        // through it.
        SendDtmf("ringstop");
        SendDtmf("stop");
    }
    if (bchan != 0) {
        Trace("Free - Releasing B-Channel %d", bchan);
        sap->FreeBChan(bchan);
        bchan = 0;
    }
    sap->RemoveCall(this);
    sap->Forget(this);
    // Both links are cut before the client is told, so in OnCallDeleted it no longer finds this
    // call and may bind another.
    if (Q931Client* bound = client) {
        bound->call = nullptr;
        client = nullptr;
        bound->OnCallDeleted();
    }
    // Deleting here would pull the object from under callers such as Receive; the trigger does it
    // from a later timer run.
    deleteTrigger.SetTimer(1);
}

void Q931Call::SetState(int next) {
    if (next != state)
        Trace("SetState - %d (%s) --> %d (%s)\n", state, StateName(state), next, StateName(next));
    state = next;
}

// Does not mark the channel as busy with the sap; TakeNamedChannel does that first. The bearer
// capability must be known by now, since it decides whether tones are started.
void Q931Call::SetBChannel(unsigned char channel) {
    bchan = channel;
    Trace("SetBChannel - Setting B-Channel %d", channel);
    if (Speech())
        SendDtmf("start");
}

// Moves the call to the first channel the message names. With channel 1 held and 2 named, 1 is
// freed, 2 is taken and bchan becomes 2. A missing element, or a channel that is invalid or
// already held, changes nothing.
void Q931Call::TakeNamedChannel(Q931Message& msg) {
    const Asn& ie = msg[Q931Message::ChannelIdentificationIE];
    if (ie.IsNull())
        return;
    ChannelId id(ie);
    if (id.Count() < 1)
        return;
    int named = id.channels[0];
    if (!sap->ValidChannel(named)) {
        // Zero names no particular channel and is passed over without a trace.
        if (named != 0)
            Trace("TakeNamedChannel - channel %d is not one of the access's", named);
        return;
    }
    if (named == bchan)
        return;
    // The busy mask follows the channel the call really holds.
    if (bchan != 0)
        sap->FreeBChan(bchan);
    sap->TakeChannel(named);
    SetBChannel(static_cast<unsigned char>(named));
}

int Q931Call::MessageDevice() const { return sap->deviceType; }

void Q931Call::SendToNetwork(Q931Message& msg) {
    Trace("Send %s in state %d\n", msg.GetTypeStr(), state);
    sap->SendToNetwork(msg, tei);
}

// Takes the component over and deletes it on every path, so the caller must not use it afterwards.
void Q931Call::SendService(Q931APDU* apdu) {
    if (apdu == nullptr)
        return;
    unsigned char area[kFacilityArea];
    int length = apdu->Encode(area, sizeof area);
    delete apdu;
    // Encode gives -1 when even the area is too small; a length from 256 to 1024 fits the area but
    // not the element's single length octet.
    if (length < 1 || length > kMaxFacility) {
        Trace("SendService - component of %d octets does not fit a Facility element, not sent", length);
        return;
    }
    SendBuilt([&](Q931Message& msg) { msg.BuildFacility(callRef, area, length); });
}

void Q931Call::Signal(const char* digits, int mode) {
    if (state != CallActive)
        return;
    // Only mode -1 sends the digits down; any other mode is just traced.
    if (mode != -1) {
        Trace("Signal - IsdnDtmf Digit %s (%d) IGNORED!", digits != nullptr ? digits : "", bchan);
        return;
    }
    Trace("Signal - IsdnDtmf Digit %s (%d)", digits != nullptr ? digits : "", bchan);
    SendDtmf(digits);
}

// Digits detected on the channel reach the client only while the call is active.
void Q931Call::OnSignal(char* digits) {
    if (state == CallActive && client != nullptr)
        client->OnSignal(digits, 0);
}

// ---- helpers of the derived calls ----------------------------------------------------

void Q931Call::SendReleaseComplete() {
    SendBuilt([&](Q931Message& m) { m.BuildReleaseComp(callRef); });
}

void Q931Call::SendRelease() {
    SendBuilt([&](Q931Message& m) { m.BuildRelease(callRef); });
}

void Q931Call::SendConnectAck() {
    SendBuilt([&](Q931Message& m) { m.BuildConnectAck(callRef, nullptr, 0); });
}

// Answers a release and asks for the end of the call without freeing it: Receive still has to pass
// the message to the client. The true result marks the message as handled, which that step needs.
bool Q931Call::ReleaseAnswered() {
    SendReleaseComplete();
    freePending = 1;
    return true;
}

void Q931Call::SendOverflowDigits() {
    if (overflowDigits.empty())
        return;
    // Emptied before sending, so the same digits cannot go out twice.
    std::string digits = overflowDigits;
    overflowDigits.clear();
    SendBuilt([&](Q931Message& m) {
        m.BuildInformation(callRef, digits.c_str());
        // The mark belongs on the message with the last digits, as the number is complete only
        // once these have arrived.
        if (sendingComplete)
            m.Add(Q931Message::SendingCompleteIE);
    });
}

// Splits a called number into what SETUP can hold, which is returned, and the rest, which waits in
// overflowDigits for SendOverflowDigits. A null number counts as empty.
std::string Q931Call::CutNumber(const char* called) {
    std::string number = called != nullptr ? called : "";
    // A closing semicolon says that no more digits follow: "123;" gives 123 and sets
    // sendingComplete. It is removed before the cut, so it takes no digit's place.
    if (!number.empty() && number.back() == ';') {
        sendingComplete = 1;
        number.pop_back();
    }
    overflowDigits.clear();
    if (number.size() > kSetupDigits) {
        overflowDigits = number.substr(kSetupDigits);
        number.resize(kSetupDigits);
    }
    return number;
}

// Tells the client of a release that did not come as a message, by building one for it alone;
// nothing goes to the network.
void Q931Call::ReportRelease(Q931Cause::Cause value, Q931Cause::Location location) {
    if (client == nullptr)
        return;
    Q931Message* msg = Q931Message::Alloc(sap->deviceType);
    // The flag is flipped so that the message looks as if the other end had sent it.
    msg->BuildReleaseComp(callRef ^ Q931Message::kCallRefFlag, Q931Cause(value, location));
    client->RxMsg(*msg);
    msg->Free();
}

// Needs both the call state and the cause; if either is missing, the outputs stay unset. The local
// state hides the call's own, which is not changed here.
bool Q931Call::ReadStatus(Q931Message& msg, int& causeValue, int& callState) {
    const Asn& state = msg[Q931Message::CallStateIE];
    if (state.Bytes() == nullptr || state.Length() < 1 || msg[Q931Message::CauseIE].IsNull())
        return false;
    causeValue = msg.GetCause().GetCause();
    // The low six bits hold the state and the top two the coding standard: 8A gives 10, Call
    // Active.
    callState = state.Bytes()[0] & 0x3F;
    return true;
}
