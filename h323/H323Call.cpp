/*
 * Runs the signalling side of one H.323 call as a state machine: the sending methods check the
 * state, build a message, hand it to the session and then move the state on, while Receive passes
 * an incoming message to the handler of the current state. Entering CallActive from either side
 * leads to OnConnected, which settles fast start and gets the H.245 channel going through the
 * call's H245Session. An outgoing call is made by Alloc, given a session by StartSession and begun
 * with Setup; an incoming one starts when a Setup reaches Receive in state Null. Release goes
 * through Disconnect or a received ReleaseComplete to Free, which only schedules the deletion, so
 * code still running on the call can finish.
 */
#include "h323/H323Call.h"

#include "common/GUID.h"
#include "h323/H245Listener.h"
#include "h323/H245Message.h"
#include "h323/H245Session.h"
#include "h323/H323Client.h"
#include "h323/H323Message.h"
#include "h323/H323Session.h"
#include "h323/H450Service.h"
#include "h323/MSA.h"
#include "h323/MSCaps.h"
#include "h323/tables/H225_module.h"
#include "h323/tables/H245_module.h"
#include "kernel/NoDestructor.h"
#include "kernel/OSBuf.h"
#include "kernel/OSTrigger.h"
#include "kernel/WideString.h"
#include "network/AsyncSocket.h"
#include "network/TPKTSocket.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

NoDestructor<OSIndirectList> call_list;
NoDestructor<CRITICAL_SECTION> call_lock;

// Trace itself does not look at the trace level, so callers test this first where a line is wanted
// only when tracing. Calls without the test, such as those for a bad number, write at any level.
bool Tracing() { return H323Session::msgTrace.load() > 0; }

bool IsEmpty(const char* text) { return text == nullptr || text[0] == 0; }

// The digits a number may hold in a Setup.
bool ValidNumber(const char* text) { return std::strspn(text, "0123456789#*+") == std::strlen(text); }

// max counts characters without the terminator, so out must have room for max + 1. Longer text is
// cut, and null gives an empty string.
void CopyText(char* out, const char* in, int max) {
    std::snprintf(out, static_cast<size_t>(max) + 1, "%s", in != nullptr ? in : "");
}

void CopyWide(wchar_t* out, const wchar_t* in, int max) { tyx::wcsncpy(out, in != nullptr ? in : L"", max); }

// The bytes of an alias text, narrowed, within max characters.
void AliasDigits(const Asn& alias, char* out, int max) {
    // Plain dialedDigits win; otherwise the digits of an E.164 partyNumber are taken. When the
    // alias holds neither, out is left as it was, which is why ReadParty empties its buffer before
    // calling.
    if (const char* digits = alias.Get(H225::AliasAddress::dialedDigits).Text()) {
        CopyText(out, digits, max);
        return;
    }
    const Asn& e164 = alias.Get(H225::AliasAddress::partyNumber).Get(H225::PartyNumber::e164Number);
    const char* digits = e164.Get(H225::PublicPartyNumber::publicNumberDigits).Text();
    if (digits == nullptr)
        return;
    // An international number gets a leading "+": the digits 4930123 come out as +4930123, and as
    // 4930123 with another type of number. The "+" counts towards max.
    bool international = e164.Get(H225::PublicPartyNumber::publicTypeOfNumber).Choice() == H225::PublicTypeOfNumber::internationalNumber;
    std::snprintf(out, static_cast<size_t>(max) + 1, "%s%s", international ? "+" : "", digits);
}

// The first h323-ID and the first number of an alias list.
void ReadParty(const Asn& aliases, wchar_t* name, char* number) {
    // Name and number are looked for independently, and the walk ends at the first null element. A
    // field with no matching alias keeps the text it had.
    bool haveName = false, haveNumber = false;
    for (unsigned i = 0; !aliases.Get(i).IsNull(); ++i) {
        const Asn& alias = aliases.Get(i);
        if (!haveName && alias.Choice() == H225::AliasAddress::h323_ID && alias.Get(H225::AliasAddress::h323_ID).WideText() != nullptr) {
            CopyWide(name, alias.Get(H225::AliasAddress::h323_ID).WideText(), H323Call::kMaxName);
            haveName = true;
        } else if (!haveNumber && (alias.Choice() == H225::AliasAddress::dialedDigits || alias.Choice() == H225::AliasAddress::partyNumber)) {
            number[0] = 0;
            AliasDigits(alias, number, H323Call::kMaxNumber);
            // A number that comes out empty does not count, so a later alias in the list can still
            // supply one.
            haveNumber = number[0] != 0;
        }
    }
}

}  // namespace

OSIndirectList& H323Call::calls = call_list.value;
CRITICAL_SECTION& H323Call::cs = call_lock.value;
int32_t H323Call::nextCallRef = 1;

// ---- making and finding calls -----------------------------------------------------------------

H323Call::H323Call(H323Session* owner, int ref, const unsigned char* guid, const unsigned char* conference)
    : callRef(ref), session(owner) {
    // A null id is replaced by a newly built GUID, otherwise the given 16 bytes are taken. The
    // text forms are made from the bytes once, for the traces and the getters, so code that
    // changes the bytes later must rebuild the text too, as SetConferenceId does.
    if (guid != nullptr)
        std::memcpy(callId, guid, sizeof callId);
    else
        BuildGUID(callId, nullptr);
    if (conference != nullptr)
        std::memcpy(conferenceId, conference, sizeof conferenceId);
    else
        BuildGUID(conferenceId, nullptr);
    GUIDToString(callId, callIdText);
    GUIDToString(conferenceId, conferenceIdText);
    h245Session = new H245Session(this);
    timer = new OSTimerTrigger(kEndSessionMs, 1);
    // The timer serves the two waits of the endSession exchange, while deleteTrigger serves the
    // delayed deletion in Free. Both pass the call itself as the callback's object, and the
    // callbacks cast it back.
    timer->SetCallback(_OnTimer, reinterpret_cast<OSObj*>(this), nullptr, 0);
    deleteTrigger = new OSTimerTrigger(1, 1);
    deleteTrigger->SetCallback(_Delete, reinterpret_cast<OSObj*>(this), nullptr, 0);
    {
        // Alloc already holds cs when it gets here. A critical section may be entered again by the
        // thread that owns it, so this nested lock does not block.
        CriticalSectionLock lock(cs);
        calls.Append(this);
    }
    if (Tracing())
        Trace("H323Call");
}

H323Call::~H323Call() {
    if (Tracing())
        Trace("~H323Call");
    // The timers go first, so that neither is left holding a pointer to a call being torn down.
    // The listener was given h245Session when it was made and therefore has to be deleted before
    // it.
    delete timer;
    delete deleteTrigger;
    delete remoteCaps;
    {
        CriticalSectionLock lock(cs);
        calls.Remove(this);
    }
    delete h245Listener;
    delete h245Session;
    if (heldSetup != nullptr)
        heldSetup->Free();
    // After Free the session pointer is already null and the session has been told. This covers a
    // call that is deleted without passing through Free.
    if (session != nullptr)
        session->CallDeleted(this);
}

H323Call* H323Call::Alloc(BearerCapability& bearerCapability, H323ClientListener* callListener) {
    H323Call* call;
    {
        // Held while the reference is taken and the call made, so that two
        // threads never make calls of one reference.
        CriticalSectionLock lock(cs);
        int ref = nextCallRef;
        // References run from 1 to kLastCallRef and then start at 1 again, so 0 is never handed
        // out here.
        nextCallRef = nextCallRef >= kLastCallRef ? 1 : nextCallRef + 1;
        call = new H323Call(nullptr, ref, nullptr, nullptr);
    }
    call->bearer = bearerCapability;
    call->listener = callListener;
    return call;
}

H323Call* H323Call::AllocCallIndependent(H323ClientListener* callListener) {
    // An ordinary call with a few fields changed. callIndependent keeps Connect from announcing an
    // H.245 address, Disconnect from sending endSessionCommand and OnConnected from negotiating
    // media. With tunnelling not offered, Receive does not switch it on even if the far end sets
    // its flag.
    BearerCapability bearerCapability = BearerCapability::CallIndependent();
    H323Call* call = Alloc(bearerCapability, callListener);
    call->callIndependent = true;
    call->conferenceGoal = H225::Setup_UUIE_conferenceGoal::callIndependentSupplementaryService;
    call->h245TunnelingOffered = false;
    return call;
}

// Compares the 16 binary bytes of the call identifier, not the text form. Null is returned for a
// null guid and when no call in the list matches.
H323Call* H323Call::FindByCallId(const unsigned char* guid) {
    if (guid == nullptr)
        return nullptr;
    CriticalSectionLock lock(cs);
    OSListIterator it(&calls);
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        auto* call = static_cast<H323Call*>(obj);
        if (std::memcmp(call->callId, guid, sizeof call->callId) == 0)
            return call;
    }
    return nullptr;
}

// ---- release -------------------------------------------------------------------------------

void H323Call::Free() {
    // May be called repeatedly; calls after the first do nothing. The delete is left to
    // deleteTrigger because callers still use the call afterwards: Receive, for example, goes on
    // to the tunnelled H.245 elements and the client's RxMsg after a handler has freed the call.
    if (freed)
        return;
    timer->Cancel();
    if (session != nullptr) {
        H323Session* owner = session;
        // Cleared before the session is told, so the destructor does not report the call a second
        // time. From here on SendToNetwork discards what it is given, so a last message has to be
        // sent before Free.
        session = nullptr;
        owner->CallDeleted(this);
    }
    freed = true;
    state = Null;
    deleteTrigger->SetTimer(1);
}

void H323Call::_Delete(OSObj* self, void*, unsigned long) {
    // The client is told while the call is still whole. After the delete its pointer to the call
    // is no longer valid.
    auto* call = reinterpret_cast<H323Call*>(self);
    if (call->client != nullptr)
        call->client->OnCallDeleted();
    delete call;
}

void H323Call::_OnTimer(OSObj* self, void*, unsigned long) { reinterpret_cast<H323Call*>(self)->TimerExpired(); }

// One timer covers two waits, and endSessionState tells which has run out. In kEndAnswered the far
// end ended the session first and its ReleaseComplete did not come, so ours is sent and the call
// freed. In kEndSent our own endSessionCommand went unanswered, and the call carries on as if the
// answer had arrived.
void H323Call::TimerExpired() {
    timer->Cancel();
    if (endSessionState == kEndAnswered) {
        if (Tracing())
            Trace("TimerExpired - ReleaseComplete timeout, forcing release complete");
        SendReleaseComp();
        Free();
    } else if (endSessionState == kEndSent) {
        if (Tracing())
            Trace("TimerExpired - endSessionCommand timeout, forcing release complete");
        OnEndSessionCommand();
    }
}

void H323Call::Disconnect(H323Reason reason) {
    if (freed || endSessionState != kEndNone)
        return;
    // Stored before anything is sent, because the ReleaseComplete that carries it may go out much
    // later, from the timer or from OnEndSessionCommand.
    releaseReason = reason;
    // Only an active call with its control channel up takes the orderly way: endSessionCommand,
    // then a wait of at most kEndSessionMs for the far end's. A call disconnected in
    // CallInitiated, for example, skips this, sends ReleaseComplete at once if it has a session,
    // and is freed.
    if (!callIndependent && state == CallActive && h245Session->linkState == H245Session::kConnected) {
        endSessionState = kEndSent;
        if (Tracing())
            Trace("Disconnect - Sending EndSessionCommand disconnect");
        h245Session->SendEndSession();
        timer->SetTimer(kEndSessionMs);
        return;
    }
    if (!callIndependent && state == CallActive && h245Session->linkState == H245Session::kConnecting)
        h245Session->CloseConnection();
    if (session != nullptr) {
        if (Tracing())
            Trace("Disconnect - Sending ReleaseComp");
        SendReleaseComp();
    }
    Free();
}

void H323Call::OnEndSessionCommand() {
    if (freed)
        return;
    // kEndNone means that the far end is ending the session first: it gets our endSessionCommand
    // in return and is given kEndSessionMs to send ReleaseComplete. In the other states the
    // command completes an exchange already begun, so the ReleaseComplete goes out from this side.
    // The command has to be sent before CloseConnection, after which the channel sends nothing.
    if (endSessionState == kEndNone) {
        endSessionState = kEndAnswered;
        if (Tracing())
            Trace("OnEndSessionCommand - Sending EndSessionCommand disconnect");
        h245Session->SendEndSession();
        h245Session->CloseConnection();
        timer->SetTimer(kEndSessionMs);
        return;
    }
    timer->Cancel();
    endSessionState = kEndDone;
    h245Session->CloseConnection();
    if (Tracing())
        Trace("OnEndSessionCommand - Sending ReleaseComp");
    SendReleaseComp();
    Free();
}

void H323Call::SendReleaseComp() {
    auto* rc = H323Message::Alloc(Q931Message::ReleaseComp);
    rc->BuildReleaseComp(h245TunnelingOffered, callRef, callId);
    rc->AddReason(releaseReason, nullptr);
    // This is the last message of the call, so services still queued leave with it or not at all.
    SendPendingServices(*rc);
    SendToNetwork(rc);
    SetState(Null);
}

// ---- sending ----------------------------------------------------------------------------

void H323Call::SendToNetwork(H323Message* message) {
    // Takes over the message and releases it whether or not there was a session to send it, so
    // callers must not touch it afterwards.
    if (session != nullptr) {
        if (Tracing())
            TraceMessage(*message, "Send   ");
        session->SendToNetwork(*message);
    }
    message->Free();
}

void H323Call::SendPendingServices(H323Message& message) {
    // Each pdu is taken off the queue before it is added, which ends the loop and keeps it from
    // going out twice. SendService appends at the end, so services leave in the order they were
    // queued.
    while (auto* pdu = static_cast<H450Service*>(pendingServices.FirstObject())) {
        pendingServices.Remove(pdu);
        message.AddH450(*pdu);
    }
}

void H323Call::AddProgress(H323Message& message, int location, int description) {
    // A description of 0 means that no progress indicator is wanted.
    if (description != 0)
        message.AddProgressIndicator(location, description);
}

void H323Call::Setup(const wchar_t* callingNameText, const char* callingNumberText, int presentation,
                     const wchar_t* calledNameText, const char* calledNumberText, MSCaps* offer,
                     const wchar_t* remoteExtension) {
    // Works once per call, from Null. A Setup that could not be built leaves the state at Null, so
    // another attempt is let through.
    if (state != Null || freed)
        return;
    incoming = false;
    CopyWide(callingName, callingNameText, kMaxName);
    CopyWide(calledName, calledNameText, kMaxName);
    callingNumber[0] = 0;
    if (!IsEmpty(callingNumberText)) {
        CopyText(callingNumber, callingNumberText, kMaxNumber);
        size_t n = std::strlen(callingNumber);
        // The ";" is removed before the check because ValidNumber does not accept it. On the
        // calling number it has no further meaning.
        if (n > 0 && callingNumber[n - 1] == ';')
            callingNumber[n - 1] = 0;
        if (!ValidNumber(callingNumber)) {
            Trace("Setup - srcNum contains invalid chars!");
            callingNumber[0] = 0;
        }
    }
    calledNumber[0] = 0;
    if (!IsEmpty(calledNumberText)) {
        CopyText(calledNumber, calledNumberText, kMaxNumber);
        size_t n = std::strlen(calledNumber);
        // A ";" at the end says that the number is complete: "12345;" is stored as 12345 and the
        // Setup carries the Sending Complete element. Without it the far end may answer with
        // SetupAck and collect more digits through Signal.
        if (n > 0 && calledNumber[n - 1] == ';') {
            calledNumber[n - 1] = 0;
            sendingComplete = true;
        }
        // A number with other characters, such as "12a", is dropped as a whole, but the Setup
        // still goes out, with an empty number.
        if (!ValidNumber(calledNumber)) {
            Trace("Setup - dstNum contains invalid chars!");
            calledNumber[0] = 0;
        }
    }
    auto* setup = H323Message::Alloc(Q931Message::Setup);
    Asn& uuie = setup->BuildSetup(this, callingName, callingNumber, presentation, calledName, calledNumber,
                                  remoteExtension);
    if (uuie.IsNull()) {
        // A "+" inside a number, or a number longer than an alias holds.
        Trace("Setup - not sent: %s", setup->GetLastError() != nullptr ? setup->GetLastError() : "");
        setup->Free();
        return;
    }
    // The last argument tells an offer (false, here) from an answer (true, in the messages of the
    // called side).
    AddFastStart(*setup, offer, false);
    if (sendingComplete)
        setup->Add(Q931Message::SendingCompleteIE);
    if (hopCount > 0)
        uuie.Add(H225::Setup_UUIE::hopCount, hopCount);
    SendPendingServices(*setup);
    SendToNetwork(setup);
    SetState(CallInitiated);
}

void H323Call::SetupAck() {
    if (state != CallPresent)
        return;
    // The caller has said that no digits will follow, so there is nothing to ask for. The state
    // stays CallPresent, from which Proceeding, Alerting and Connect are still possible.
    if (sendingComplete) {
        Trace("SetupAck - Not sending SetupAck because sendingComplete");
        return;
    }
    auto* ack = H323Message::Alloc(Q931Message::SetupAck);
    ack->BuildSetupAck(h245TunnelingOffered, callRef, callId);
    SendToNetwork(ack);
    // Only in this state are the digits of Information messages taken in, by
    // OverlapReceivingReceive.
    SetState(OverlapReceiving);
}

void H323Call::Proceeding(MSCaps* answer, int location, int description) {
    if (state != CallPresent && state != OverlapReceiving)
        return;
    auto* proceeding = H323Message::Alloc(Q931Message::CallProceeding);
    proceeding->BuildCallProceeding(h245TunnelingOffered, callRef, callId);
    AddProgress(*proceeding, location, description);
    // The answer is offered to the first message that can carry it; once fastStartSent is set,
    // Proceeding, Alerting and Progress leave it out.
    if (!fastStartSent)
        AddFastStart(*proceeding, answer, true);
    SendToNetwork(proceeding);
    SetState(IncomingCallProceeding);
}

void H323Call::Alerting(MSCaps* answer, int location, int description) {
    // CallReceived is not among the states, so a second Alerting is ignored.
    if (state != CallPresent && state != IncomingCallProceeding && state != OverlapReceiving)
        return;
    auto* alerting = H323Message::Alloc(Q931Message::Alerting);
    alerting->BuildAlerting(h245TunnelingOffered, callRef, callId);
    AddProgress(*alerting, location, description);
    if (!fastStartSent)
        AddFastStart(*alerting, answer, true);
    SendPendingServices(*alerting);
    SendToNetwork(alerting);
    SetState(CallReceived);
}

void H323Call::Connect(const wchar_t* name, MSCaps* answer, const wchar_t* alias) {
    if (state != CallPresent && state != CallReceived && state != IncomingCallProceeding &&
        state != OverlapReceiving)
        return;
    auto* connect = H323Message::Alloc(Q931Message::Connect);
    Asn& uuie = connect->BuildConnect(h245TunnelingOffered, callRef, callId, conferenceId, name);
    // A non-empty alias takes the place of the name in connectedAddress; with neither, the field
    // is left out. The text is cut to kMaxName characters first.
    const wchar_t* shown = alias != nullptr && alias[0] != 0 ? alias : name;
    if (shown != nullptr && shown[0] != 0) {
        wchar_t cut[kMaxName + 1];
        CopyWide(cut, shown, kMaxName);
        uuie.Add(H225::Connect_UUIE::connectedAddress).Append().Add(H225::AliasAddress::h323_ID, cut);
    }
    AddFastStart(*connect, answer, true);
    // A far end that asked for H.245 at an address of its own before the
    // answer (Facility startH245) has its connection; no listener is needed.
    if (!tunnellingOn && !callIndependent && h245Session->linkState == H245Session::kIdle)
        AnnounceH245Address(*connect);
    SendPendingServices(*connect);
    SendToNetwork(connect);
    // Has to come after the H.245 address is announced: OnConnected runs inside this call, and on
    // finding the listener open it does not ask the far end for a connection a second time with
    // startH245.
    SetState(CallActive);
}

bool H323Call::ListenForH245(SockAddr& announced) {
    unsigned long local = GetLocalAddress();
    // A listener from an earlier attempt is replaced, so the address announced last is the one
    // that counts. Port 0 marks a listener that could not be opened, and announced is then left
    // unset.
    delete h245Listener;
    h245Listener = new H245Listener(h245Session, local);
    if (h245Listener->GetPort() == 0)
        return false;  // logged by the listener
    // The listener is opened on the local address, but behind a NAT with a public address the far
    // end is told natAddress. The port is the listener's own in both cases.
    announced.Set(natMode == DbSystem::NATPublicAddress ? natAddress : local, h245Listener->GetPort());
    return true;
}

bool H323Call::ListeningForH245() const { return h245Listener != nullptr && h245Listener->Listening(); }

void H323Call::AnnounceH245Address(H323Message& connect) {
    SockAddr announced;
    // Without a listener the far end may still tunnel or ask.
    if (ListenForH245(announced))
        connect.AddH245Address(announced.Address(), announced.Port());
}

void H323Call::SendStartH245() {
    SockAddr announced;
    // Without a session the Facility could not be sent, so no listener is opened for it. When this
    // succeeds, the far end is the one that connects; the state of the call does not change.
    if (session == nullptr || !ListenForH245(announced))
        return;
    auto* facility = H323Message::Alloc(Q931Message::Facility);
    // The far end refused tunnelling: this message asks for a connection of
    // its own and says so.
    Asn& uuie = facility->BuildFacility(false, callRef, callId, H323Message::startH245);
    H323Message::AddIPAddr(uuie.Add(H225::Facility_UUIE::h245Address), announced.Address(), announced.Port());
    if (Tracing()) {
        char text[32];
        Trace("SendStartH245 - H.245 address %s:%u", announced.AddressStr(text), announced.Port());
    }
    SendToNetwork(facility);
}

void H323Call::Progress(int location, int description, H323Reason cause, MSCaps* answer, char* display) {
    // Progress may be sent several times and in between the other answers, as it does not change
    // the state.
    if (state != CallPresent && state != CallReceived && state != IncomingCallProceeding &&
        state != OverlapReceiving)
        return;
    auto* progress = H323Message::Alloc(Q931Message::Progress);
    progress->BuildProgress(h245TunnelingOffered, callRef, callId, display);
    progress->AddCause(cause.GetQ931Cause());
    AddProgress(*progress, location, description);
    if (!fastStartSent)
        AddFastStart(*progress, answer, true);
    SendPendingServices(*progress);
    SendToNetwork(progress);
}

void H323Call::AppendCalled(const char* digits) {
    size_t have = std::strlen(calledNumber), add = std::strlen(digits);
    // All or nothing: digits that would take the number past kMaxNumber are not added, not even in
    // part. The extra byte is the terminator: adding "45" to "123" copies three bytes to offset 3.
    if (have + add <= static_cast<size_t>(kMaxNumber))
        std::memcpy(calledNumber + have, digits, add + 1);
}

void H323Call::Signal(const char* digits, int duration) {
    if (IsEmpty(digits))
        return;
    // While the far end is still collecting the called number, digits belong to that number and
    // travel in an Information message. In other states they are user input over H.245, where a
    // duration of -1 selects the extended form.
    if (state == OverlapSending) {
        auto* information = H323Message::Alloc(Q931Message::Information);
        information->BuildInformation(h245TunnelingOffered, callRef, callId, digits);
        SendToNetwork(information);
        AppendCalled(digits);
        return;
    }
    h245Session->SendUserInput(digits, duration == -1);
}

void H323Call::SendService(H450Service& pdu, bool queue) {
    // Before a Setup has been sent or answered there is no message exchange to carry a Facility,
    // so the service waits even when queue is false. Setup, Alerting, Progress, Connect and
    // ReleaseComplete pick up what is queued, and OnConnected sends the rest.
    if (!queue && state != Null && state != CallPresent) {
        if (Tracing())
            Trace("SendService - Sending, queue = %d", queue);
        auto* facility = H323Message::Alloc(Q931Message::Facility);
        facility->BuildFacility(h245TunnelingOffered, callRef, callId, H323Message::transportedInformation);
        facility->AddH450(pdu);
        SendToNetwork(facility);
        return;
    }
    if (Tracing())
        Trace("SendService - Queueing, queue = %d", queue);
    // The queue holds the pdu itself and not a copy, so a service that may be queued must not be a
    // local variable of the caller.
    pendingServices.Append(&pdu);
}

void H323Call::SendH245Message(OSBuf* encoded) {
    // Carries one encoded H.245 message through the tunnel, in a Facility of its own. The buffer
    // passes to this method and is released here; null is ignored.
    if (encoded == nullptr)
        return;
    auto* facility = H323Message::Alloc(Q931Message::Facility);
    facility->BuildFacility(h245TunnelingOffered, callRef, callId, H323Message::transportedInformation);
    facility->AddH245Control(encoded->data, encoded->length);
    encoded->Free();
    SendToNetwork(facility);
}

void H323Call::SendH245Message(H245Message& message) { h245Session->Send(message); }

void H323Call::SetCaps(MSCaps* local) { h245Session->StartCaps(local); }

void H323Call::SetMSD(unsigned terminalType, unsigned number) { h245Session->StartMSD(terminalType, number); }

void H323Call::SendMSD(unsigned terminalType, unsigned number) { h245Session->SendMSD(terminalType, number); }

void H323Call::SendMSDAck(unsigned decision) { h245Session->SendMSDAck(decision); }

void H323Call::SendMSDRej(unsigned cause) { h245Session->SendMSDRej(cause); }

void H323Call::SendMSDRel() { h245Session->SendMSDRel(); }

bool H323Call::IsMaster() { return h245Session->IsMaster(); }

void H323Call::OpenLogicalChannel(MSA* local) { h245Session->OpenChannel(local); }

void H323Call::OpenLogicalChannelAck(MSA* local) { h245Session->OpenChannelAck(local); }

void H323Call::OpenLogicalChannelReject(MSA* msa, int cause) { h245Session->OpenChannelReject(msa, cause); }

void H323Call::Pause(bool closeChannels) { h245Session->Pause(closeChannels); }

void H323Call::Resume(MSCaps* local) { h245Session->Resume(local); }

void H323Call::CloseLogicalChannel(MSA* msa) {
    // The channel number is read only when there is an msa; the session is called in either case,
    // with null passed on as it is.
    if (Tracing() && msa != nullptr)
        Trace("CloseLogicalChannel - channel %d", msa->channel);
    h245Session->CloseChannel(msa);
}

void H323Call::RequestMode(int sequence, Asn& modes) {
    H245Message message;
    message.BuildRequestMode(sequence).Add(H245::RequestMode::requestedModes, modes, true);
    h245Session->Send(message);
}

void H323Call::RequestModeAck(int sequence, int response) {
    H245Message message;
    message.BuildRequestModeAck(sequence, response);
    h245Session->Send(message);
}

void H323Call::RequestModeReject(int sequence, int cause) {
    H245Message message;
    Asn& reject = message.BuildResponse(H245::ResponseMessage::requestModeReject);
    reject.Add(H245::RequestModeReject::sequenceNumber, sequence);
    // The cause is a choice in H.245, so the number given is the alternative that is added under
    // it, not an integer value.
    reject.Add(H245::RequestModeReject::cause).Add(cause);
    h245Session->Send(message);
}

void H323Call::RequestModeRelease() {
    H245Message message;
    message.BuildIndication(H245::IndicationMessage::requestModeRelease);
    h245Session->Send(message);
}

// ---- receiving ----------------------------------------------------------------------------

void H323Call::HoldSetup(H323Message* setup) {
    // The call owns the held Setup and keeps only one; a newer one replaces and releases the
    // older. OnCallAllowed plays it into Receive, and the destructor releases one that was never
    // played.
    if (heldSetup != nullptr)
        heldSetup->Free();
    heldSetup = setup;
}

bool H323Call::Receive(Q931Message& q931) {
    // The steps below are in a fixed order: tunnelling is switched on, the state's handler runs,
    // messages it did not take get a common treatment, the tunnelled H.245 elements are delivered,
    // and the client sees the message last. The message stays with the caller.
    if (q931.GetKind() != CallMessage::KindH225)
        return false;
    auto& message = static_cast<H323Message&>(q931);
    if (Tracing())
        TraceMessage(message, "Receive");
    const Asn& pdu = message.GetUI().Get(H225::H323_UserInformation::h323_uu_pdu);
    const Asn& tunneling = pdu.Get(H225::H323_UU_PDU::h245Tunneling);
    // Comes before the handlers because they depend on it: NullReceive withdraws the tunnelling
    // offer if the caller did not tunnel, and OnConnected would otherwise look for a separate
    // connection. tunnellingOn is not cleared here, so the session is told once that the tunnel is
    // up.
    if (h245TunnelingOffered && !tunneling.IsNull() && tunneling.Flag() && !tunnellingOn) {
        if (Tracing())
            Trace("Receive - Enabling H245 Tunneling");
        tunnellingOn = true;
        h245Session->ConnectIndication(nullptr);
    }
    bool taken = false;
    switch (state) {
    case Null: taken = NullReceive(message); break;
    case CallInitiated: taken = CallInitiatedReceive(message); break;
    case OverlapSending: taken = OverlapSendingReceive(message); break;
    case OutgoingCallProceeding: taken = OutgoingProceedingReceive(message); break;
    case CallDelivered: taken = CallDeliveredReceive(message); break;
    case CallPresent: taken = CallPresentReceive(message); break;
    case CallReceived: taken = CallReceivedReceive(message); break;
    case IncomingCallProceeding: taken = IncomingProceedingReceive(message); break;
    case CallActive: taken = CallActiveReceive(message); break;
    case OverlapReceiving: taken = OverlapReceivingReceive(message); break;
    // These states have no handler of their own; what arrives in them goes straight to the common
    // treatment below.
    case ConnectRequest:
    case DisconnectRequest:
    case DisconnectIndication:
    case ReleaseRequest: break;
    default: Trace("Receive: Unhandled state %d", state); break;
    }
    if (!taken) {
        // Covers what the handler left over. A ReleaseComplete frees the call here in the states
        // without their own case for it, for example while alerting, whereas an unexpected type is
        // only traced and does not change the state.
        switch (message.type) {
        case Q931Message::ReleaseComp:
            if (client != nullptr)
                client->OnRelease(message);
            Free();
            taken = true;
            break;
        case Q931Message::Facility:
        case Q931Message::Status: taken = true; break;
        case Q931Message::StatusEnquiry: taken = state != Null; break;
        default:
            Trace("Receive - Unexpected message %s for state %s", message.GetTypeStr(), StateName(state));
            break;
        }
    }
    // Delivered after the handler, so that a Connect has already made the call active when its own
    // H.245 elements are read. If the handler freed the call, h245Session still exists, since the
    // deletion is only scheduled.
    if (h245TunnelingOffered && tunnellingOn) {
        const Asn& control = pdu.Get(H225::H323_UU_PDU::h245Control);
        for (unsigned i = 0; !control.Get(i).IsNull(); ++i) {
            const Asn& element = control.Get(i);
            OSBuf* buf = OSBuf::TryAlloc(0);
            if (buf == nullptr || element.Bytes() == nullptr) {
                if (buf != nullptr)
                    buf->Free();
                // An element without bytes, or one for which no buffer could be had, is skipped
                // and the rest are still delivered.
                continue;
            }
            // Refers to the element's bytes, which outlive the buffer.
            buf->data = const_cast<unsigned char*>(element.Bytes());
            buf->length = static_cast<unsigned short>(element.Length());
            h245Session->Receive(buf);
        }
    }
    if (client != nullptr)
        client->RxMsg(message);
    return taken;
}

// Only an IPv4 address of exactly four octets is taken; in other cases remoteH245Address keeps its
// earlier value. The octets arrive highest first: 192, 168, 1, 10 give 0xC0A8010A.
void H323Call::ReadH245Address(const Asn& address) {
    const Asn& ip = address.Get(H225::TransportAddress::ipAddress);
    const unsigned char* octets = ip.Get(H225::TransportAddress_ipAddress::ip).Bytes();
    if (octets == nullptr || ip.Get(H225::TransportAddress_ipAddress::ip).Length() != 4)
        return;
    unsigned long host = static_cast<unsigned long>(octets[0]) << 24 | static_cast<unsigned long>(octets[1]) << 16 |
                         static_cast<unsigned long>(octets[2]) << 8 | octets[3];
    remoteH245Address.Set(host, static_cast<unsigned short>(ip.Get(H225::TransportAddress_ipAddress::port).Unsigned()));
}

// The four answers carry the same fields under different tags, so the tags are picked first and
// the reading is shared. Another body, or none, changes nothing.
void H323Call::ReadResponse(H323Message& message) {
    int h245AddressTag, destinationInfoTag;
    switch (message.Body().Tag()) {
    case H225::H323_UU_PDU_h323_message_body::alerting:
        h245AddressTag = H225::Alerting_UUIE::h245Address;
        destinationInfoTag = H225::Alerting_UUIE::destinationInfo;
        break;
    case H225::H323_UU_PDU_h323_message_body::callProceeding:
        h245AddressTag = H225::CallProceeding_UUIE::h245Address;
        destinationInfoTag = H225::CallProceeding_UUIE::destinationInfo;
        break;
    case H225::H323_UU_PDU_h323_message_body::progress:
        h245AddressTag = H225::Progress_UUIE::h245Address;
        destinationInfoTag = H225::Progress_UUIE::destinationInfo;
        break;
    case H225::H323_UU_PDU_h323_message_body::connect:
        h245AddressTag = H225::Connect_UUIE::h245Address;
        destinationInfoTag = H225::Connect_UUIE::destinationInfo;
        break;
    default: return;
    }
    const Asn& uuie = message.Body();
    // Handlers must call this before they enter CallActive: OnConnected decides by this address
    // and by the fast start result how the media channels are opened.
    ReadH245Address(uuie.Get(h245AddressTag));
    ProcessFastStartResponse(message.GetFastStart());
    const Asn& vendor = uuie.Get(destinationInfoTag).Get(H225::EndpointType::vendor);
    if (session != nullptr && !vendor.IsNull()) {
        const Asn& product = vendor.Get(H225::VendorIdentifier::productId);
        const Asn& version = vendor.Get(H225::VendorIdentifier::versionId);
        session->SetFarEnd(product.Bytes(), product.Length(), version.Bytes(), version.Length());
    }
}

bool H323Call::NullReceive(Q931Message& q931) {
    auto& message = static_cast<H323Message&>(q931);
    switch (message.type) {
    case Q931Message::Setup:
        // Remembered for SetupAck, which asks for no further digits when the caller has marked the
        // number as complete.
        sendingComplete = message.Contains(Q931Message::SendingCompleteIE);
        // A caller that does not tunnel hears no tunnelling offer back: the
        // answers carry the h245Address of a separate connection instead.
        if (!tunnellingOn)
            h245TunnelingOffered = false;
        ProcessFastStart(message.GetFastStart());
        incoming = true;
        SetState(CallPresent);
        return true;
    case Q931Message::ReleaseComp:
    // Taken without effect: in Null there is no call to release or report on. A freed call is in
    // Null too, so a late ReleaseComplete ends here.
    case Q931Message::StatusEnquiry:
    case Q931Message::Status: return true;
    default: return false;
    }
}

// The far end may skip steps, so a Connect directly after the Setup is as valid as one after
// CallProceeding and Alerting. The handlers of the later states accept fewer and fewer types,
// which keeps the call from moving backwards.
bool H323Call::CallInitiatedReceive(Q931Message& q931) {
    auto& message = static_cast<H323Message&>(q931);
    switch (message.type) {
    case Q931Message::Alerting:
        ReadResponse(message);
        SetState(CallDelivered);
        return true;
    case Q931Message::CallProceeding:
        ReadResponse(message);
        SetState(OutgoingCallProceeding);
        return true;
    case Q931Message::Progress:
        ReadResponse(message);
        return true;
    case Q931Message::Connect:
        ReadResponse(message);
        SetState(CallActive);
        return true;
    // From now on Signal sends digits as Information messages that extend the called number.
    case Q931Message::SetupAck: SetState(OverlapSending); return true;
    case Q931Message::Facility: return ReceiveFacility("CallInitiatedReceive", message);
    case Q931Message::ReleaseComp:
        if (client != nullptr)
            client->OnRelease(message);
        Free();
        return true;
    default: return false;
    }
}

// Like CallInitiatedReceive, but a second SetupAck is not accepted, and ReleaseComplete is left to
// the common part of Receive.
bool H323Call::OverlapSendingReceive(Q931Message& q931) {
    auto& message = static_cast<H323Message&>(q931);
    switch (message.type) {
    case Q931Message::Alerting:
        ReadResponse(message);
        SetState(CallDelivered);
        return true;
    case Q931Message::CallProceeding:
        ReadResponse(message);
        SetState(OutgoingCallProceeding);
        return true;
    case Q931Message::Progress:
        ReadResponse(message);
        return true;
    case Q931Message::Connect:
        ReadResponse(message);
        SetState(CallActive);
        return true;
    case Q931Message::Facility: return ReceiveFacility("OverlapSendingReceive", message);
    default: return false;
    }
}

bool H323Call::OutgoingProceedingReceive(Q931Message& q931) {
    auto& message = static_cast<H323Message&>(q931);
    switch (message.type) {
    case Q931Message::Alerting:
        ReadResponse(message);
        SetState(CallDelivered);
        return true;
    case Q931Message::Progress:
        ReadResponse(message);
        return true;
    case Q931Message::Connect:
        ReadResponse(message);
        SetState(CallActive);
        return true;
    case Q931Message::Facility: return ReceiveFacility("OutgoingProceedingReceive", message);
    default: return false;
    }
}

// Once the far end is alerting, a late CallProceeding or a second Alerting is refused here and
// ends up traced as unexpected.
bool H323Call::CallDeliveredReceive(Q931Message& q931) {
    auto& message = static_cast<H323Message&>(q931);
    switch (message.type) {
    case Q931Message::Progress:
        ReadResponse(message);
        return true;
    case Q931Message::Connect:
        ReadResponse(message);
        SetState(CallActive);
        return true;
    case Q931Message::Facility: return ReceiveFacility("CallDeliveredReceive", message);
    default: return false;
    }
}

// On the called side the caller has little to say before the answer, so this handler and the
// similar ones below take only Facility. ReleaseComplete and the status messages are dealt with in
// Receive.
bool H323Call::CallPresentReceive(Q931Message& message) {
    return message.type == Q931Message::Facility &&
           ReceiveFacility("CallPresentReceive", static_cast<H323Message&>(message));
}

bool H323Call::CallReceivedReceive(Q931Message& message) {
    return message.type == Q931Message::Facility &&
           ReceiveFacility("CallReceivedReceive", static_cast<H323Message&>(message));
}

bool H323Call::IncomingProceedingReceive(Q931Message& message) {
    return message.type == Q931Message::Facility &&
           ReceiveFacility("IncomingProceedingReceive", static_cast<H323Message&>(message));
}

bool H323Call::CallActiveReceive(Q931Message& message) {
    return message.type == Q931Message::Facility &&
           ReceiveFacility("CallActiveReceive", static_cast<H323Message&>(message));
}

bool H323Call::ReceiveFacility(const char* handler, H323Message& message) {
    const Asn& uuie = message.Body();
    // A Facility is reported as taken on each path, because one that only carries services or
    // tunnelled H.245 needs nothing from the state machine. Only the reason startH245 leads to
    // action.
    if (uuie.IsNull() || uuie.Tag() != H225::H323_UU_PDU_h323_message_body::facility)
        return true;
    int reason = uuie.Get(H225::Facility_UUIE::reason).Choice();
    if (Tracing())
        Trace("%s - Facility reason %u", handler, static_cast<unsigned>(reason));
    if (reason != H225::FacilityReason::startH245)
        return true;
    ReadH245Address(uuie.Get(H225::Facility_UUIE::h245Address));
    // Before the answer the far end's address is the only way: without one
    // the connection waits for the listener the Connect announces.
    if (state != CallActive && !tunnellingOn && remoteH245Address.Port() == 0) {
        if (Tracing())
            Trace("%s - startH245 without an H.245 address, left for the Connect", handler);
        return true;
    }
    h245Session->StartConnection();
    return true;
}

bool H323Call::OverlapReceivingReceive(Q931Message& message) {
    if (message.type == Q931Message::Facility)
        return ReceiveFacility("OverlapReceivingReceive", static_cast<H323Message&>(message));
    // Digits are accepted one message at a time while the number is incomplete; the state changes
    // only when this side sends its next answer.
    if (message.type != Q931Message::Information)
        return false;
    const Asn& number = message.Get(Q931Message::CalledPartyNumberIE);
    const unsigned char* p = number.Bytes();
    int length = p != nullptr ? number.Length() : 0;
    if (length < 1)
        return true;
    // The digits follow the type octet, and octet 3a when bit 8 of octet 3
    // says one follows; an element too short for either holds none.
    int start = (p[0] & 0x80) != 0 ? 1 : 2;
    if (length <= start)
        return true;
    char digits[kMaxNumber + 1];
    // Cut to kMaxNumber so that the copy and its terminator fit into digits. A zero byte among the
    // digits ends the text early, and a leading one leaves nothing to report.
    int n = length - start < kMaxNumber ? length - start : kMaxNumber;
    std::memcpy(digits, p + start, static_cast<size_t>(n));
    digits[n] = 0;
    if (digits[0] == 0)
        return true;
    // The client gets only the new digits, with a duration of 0, while calledNumber collects the
    // whole number.
    if (client != nullptr)
        client->OnSignal(digits, 0);
    AppendCalled(digits);
    return true;
}

void H323Call::SetState(int newState) {
    if (Tracing())
        Trace("SetState - %d (%s) --> %d (%s)", state, StateName(state), newState, StateName(newState));
    int old = state;
    // Set before OnConnected runs, because the H.245 session starts its exchange only for an
    // active call. Comparing with the old state makes OnConnected run on entry to CallActive and
    // not when the state is set again.
    state = newState;
    if (newState == CallActive && old != CallActive)
        OnConnected();
}

void H323Call::OnConnected() {
    // When both flags are set the fast start channels stay in use, and when neither is set there
    // are none to remove. If only one is set the two sides did not agree, so the entities made for
    // the proposal are deleted.
    if (fastStartSent != fastStartReceived) {
        // Only one side proposed or answered: the channels open through H.245.
        if (Tracing()) {
            Trace("OnConnected - Flushing fastStart channels");
            if (h245Session->outgoing.count > 0)
                Trace("OnConnected - %d outgoing channels", static_cast<int>(h245Session->outgoing.count));
            if (h245Session->incoming.count > 0)
                Trace("OnConnected - %d incoming channels", static_cast<int>(h245Session->incoming.count));
        }
        h245Session->DeleteChannels();
    }
    // Connect has already emptied the queue on the called side, so this mostly serves the caller,
    // whose services may have been queued after the Setup. Each one gets its own Facility.
    while (auto* pdu = static_cast<H450Service*>(pendingServices.FirstObject())) {
        pendingServices.Remove(pdu);
        auto* facility = H323Message::Alloc(Q931Message::Facility);
        facility->BuildFacility(h245TunnelingOffered, callRef, callId, H323Message::transportedInformation);
        facility->AddH450(*pdu);
        SendToNetwork(facility);
    }
    // A call-independent call has no media to negotiate.
    if (callIndependent)
        return;
    if (h245Session->linkState == H245Session::kIdle) {
        // The far end neither tunnels nor gave an H.245 address, and has none
        // of ours: it is asked to connect to a listener of this call's
        // (Facility, reason startH245), open to the call's peer only.
        if (!tunnellingOn && remoteH245Address.Port() == 0 && !ListeningForH245())
            SendStartH245();
        h245Session->StartConnection();
    }
    // Covers a channel that came up before the answer, such as a tunnel agreed in the Setup: the
    // exchange was held back then because the call was not active. The check of capsState avoids a
    // second start when StartConnection has just brought the channel up and begun it.
    if (h245Session->linkState == H245Session::kConnected && h245Session->capsState == H245Session::kCapsNone) {
        if (Tracing())
            Trace("OnConnected - starting caps");
        h245Session->StartExchange();
    }
}

// ---- reports from the gatekeeper client and the H.245 session -------------------------------

bool H323Call::OnCallAllowed(RasMessage& message) {
    // The client hears of the admission before the held Setup is played, so it knows the call is
    // allowed by the time the call becomes present.
    if (client != nullptr)
        client->OnCallAllowed(message);
    if (heldSetup != nullptr) {
        H323Message* setup = heldSetup;
        // Taken out of the field before Receive runs, so that a HoldSetup or a deletion of the
        // call cannot release it as well. It is released here after use.
        heldSetup = nullptr;
        Receive(*setup);
        setup->Free();
    }
    return true;
}

bool H323Call::OnCallDenied(RasMessage& message) {
    // The decision to end the call is the client's. A held Setup is not played and stays with the
    // call until it is deleted.
    if (client != nullptr)
        client->OnCallDenied(message);
    return true;
}

bool H323Call::OnSignal(char* text, int duration) {
    if (Tracing())
        Trace("Signal %s for %ums", text != nullptr ? text : "", static_cast<unsigned>(duration));
    if (client != nullptr)
        client->OnSignal(text, duration);
    return false;
}

bool H323Call::OnPause() {
    // This report and those after it only relay what the H.245 session received; the state of the
    // call does not change, and without a client the event is dropped.
    if (client != nullptr)
        client->OnPause();
    return false;
}

bool H323Call::OnPauseDone() {
    if (client != nullptr)
        client->OnPauseDone();
    return false;
}

bool H323Call::OnRequestMode(int seq, Asn& modes) {
    if (client != nullptr)
        client->OnRequestMode(seq, modes);
    return false;
}

bool H323Call::OnRequestModeAck(int seq, int value) {
    if (client != nullptr)
        client->OnRequestModeAck(seq, value);
    return false;
}

bool H323Call::OnRequestModeReject(int seq, int cause) {
    if (client != nullptr)
        client->OnRequestModeReject(seq, cause);
    return false;
}

bool H323Call::OnRequestModeRelease() {
    if (client != nullptr)
        client->OnRequestModeRelease();
    return false;
}

// ---- interface queries -------------------------------------------------------------------

const char* H323Call::Type() { return "H323"; }

char* H323Call::GetCallId() { return callIdText; }

char* H323Call::GetConferenceId() { return conferenceIdText; }

void H323Call::SetConferenceId(char* text) {
    unsigned char guid[16];
    // Parsed into a local array first, so that text which is not a GUID leaves the old identifier
    // intact. On success the bytes and the text change together.
    if (!GUIDFromString(guid, text)) {
        os_print("H323Call::SetConferenceId - \"%s\" is not a GUID, kept %s", text != nullptr ? text : "",
                 conferenceIdText);
        return;
    }
    std::memcpy(conferenceId, guid, sizeof conferenceId);
    GUIDToString(conferenceId, conferenceIdText);
}

void H323Call::SetTrunkGUID(unsigned char*) {}

void H323Call::SetNat(DbSystem::NATMode mode, unsigned long address, unsigned short port) {
    // Read when ListenForH245 next runs; an address already announced to the far end is not
    // changed by this.
    natMode = mode;
    natAddress = address;
    natPort = port;
}

unsigned long H323Call::GetLocalAddress() {
    // Zero when the call has no session or the session no socket, which is also the case once Free
    // has let go of the session. The other three address queries work alike.
    return session != nullptr && session->socket != nullptr ? session->socket->LocalIP_h() : 0;
}

unsigned short H323Call::GetLocalPort() {
    return session != nullptr && session->socket != nullptr ? session->socket->LocalPort() : 0;
}

unsigned long H323Call::GetRemoteAddress() {
    return session != nullptr && session->socket != nullptr ? session->socket->RemoteIP_h() : 0;
}

unsigned short H323Call::GetRemotePort() {
    return session != nullptr && session->socket != nullptr ? session->socket->RemotePort() : 0;
}

// The set still belongs to the call, which deletes it in its destructor; the caller must not
// delete it.
MSCaps* H323Call::GetCaps() { return remoteCaps; }

MSA* H323Call::GetForwardMsa() { return nullptr; }

MSA* H323Call::GetReverseMsa() { return nullptr; }

bool H323Call::StartSession(SockAddr remote) {
    session = new H323Session(nullptr, listener);
    // The call is added before connecting, so that the session already has it when the connection
    // reports back. The return value says only that the attempt was started.
    session->AddCall(this);
    session->Connect(remote);
    return true;
}

const char* H323Call::StateName(int value) {
    switch (value) {
    case Null: return "Null";
    case CallInitiated: return "Call Initiated";
    case OverlapSending: return "Overlap Sending";
    case OutgoingCallProceeding: return "Outgoing Call Proceeding";
    case CallDelivered: return "Call Delivered";
    case CallPresent: return "Call Present";
    case CallReceived: return "Call Received";
    case ConnectRequest: return "Connect Request";
    case IncomingCallProceeding: return "Incoming Call Proceeding";
    case CallActive: return "Call Active";
    case DisconnectRequest: return "Disconnect Request";
    case DisconnectIndication: return "Disconnect Indication";
    case ReleaseRequest: return "Release Request";
    case OverlapReceiving: return "Overlap Receiving";
    default: return "???";
    }
}

// -1 stands for the current state, as 0 and above can be states themselves.
const char* H323Call::GetStateStr(int value) { return StateName(value == -1 ? state : value); }

// ---- tracing --------------------------------------------------------------------------------

void H323Call::Trace(const char* format, ...) {
    // Text beyond 511 characters is cut. The 16 characters of prefix then bring the line to 527 at
    // most, which fits into head.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char head[600];
    std::snprintf(head, sizeof head, "H323: H323Call::%s", text);
    TraceHeader(head);
}

void H323Call::TraceHeader(const char* head) {
    char a[kMaxNumber + 1], b[kMaxNumber + 1];
    CopyText(a, callingNumber, kMaxNumber);
    CopyText(b, calledNumber, kMaxNumber);
    char tail[400];
    // The identifiers and numbers go behind each line so that the lines of one call can be picked
    // out of a mixed log. The text is padded to 95 columns to align them; a longer one just pushes
    // them to the right.
    std::snprintf(tail, sizeof tail, "             ,confId=%s,A=%s,B=%s,callId=%s", conferenceIdText, a, b,
                  callIdText);
    if (Console != nullptr)
        Console->Print("%-95s | %s", head, tail);
}

void H323Call::TraceParties(H323Message& setup) {
    const Asn& uuie = setup.Body();
    // Fills the call's own fields, not copies, so the tail of this trace line and of the later
    // ones shows the parties named in the Setup. This is why TraceMessage calls it before it
    // writes its line.
    ReadParty(uuie.Get(H225::Setup_UUIE::sourceAddress), callingName, callingNumber);
    ReadParty(uuie.Get(H225::Setup_UUIE::destinationAddress), calledName, calledNumber);
}

void H323Call::TraceMessage(H323Message& message, const char* direction) {
    if (message.type == Q931Message::Setup)
        TraceParties(message);
    Trace("%s %s in state %s", direction, message.GetTypeStr(), StateName(state));
}
