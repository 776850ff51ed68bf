/*
 * Receives a call's events and passes them to overridable handlers. They come by two routes: RxMsg
 * runs the handler at once, while Queue stores a ClientMessage that OnClientMessage, the callback
 * of queueTrigger, later takes out and dispatches. Bind and Unbind keep the pointers between
 * client and call in step. Mode requests run in both directions under separate pending flags and
 * sequence numbers, and T109 limits the wait for a reply to our own. Free shuts the queue before
 * it cancels the triggers and unbinds. The rest converts capability sets to and from H.245 modes
 * and fast-start answers.
 */
#include "h323/H323Client.h"

#include "h323/APDU.h"
#include "h323/H245Message.h"
#include "h323/H323CallInterface.h"
#include "h323/H323Message.h"
#include "h323/H450Service.h"
#include "h323/MSA.h"
#include "h323/MSCaps.h"
#include "h323/Q931Message.h"
#include "h323/V150MoIPCapability.h"
#include "h323/tables/H245_module.h"
#include "kernel/NoDestructor.h"
#include "kernel/OSTrigger.h"

#include <cstdarg>

namespace {
NoDestructor<CRITICAL_SECTION> client_lock;
}  // namespace

// One lock for the whole class. client_lock is defined above it because statics of one source file
// are initialised in order of definition.
CRITICAL_SECTION& H323Client::cs = client_lock.value;

H323Client::H323Client() {
    queueTrigger = new OSQTrigger(&queue, 1, 0, 0);
    // The static callbacks turn this argument back into a client with the same reinterpret_cast,
    // so both sides must change together.
    queueTrigger->SetCallback(_OnClientMessage, reinterpret_cast<OSObj*>(this), nullptr, 0);
    T109 = new OSTimerTrigger(kT109Ms, 1);
    T109->SetCallback(_OnT109Timeout, reinterpret_cast<OSObj*>(this), nullptr, 0);
    invokeTrigger = new OSTimerTrigger(0, 1);
    invokeTrigger->SetCallback(_InvokeTrigger, reinterpret_cast<OSObj*>(this), nullptr, 0);
    invokeGuard = new OSTimerTrigger(kInvokeGuardMs, 1);
    invokeGuard->SetCallback(_OnInvokeGuard, reinterpret_cast<OSObj*>(this), nullptr, 0);
}

H323Client::~H323Client() {
    // The call's destructor writes through its client pointer, so a call that outlives this client
    // must not keep it.
    if (call != nullptr && call->client == this)
        call->client = nullptr;
    call = nullptr;
    // queueTrigger was built on the address of queue, so it has to go while that member still
    // exists.
    delete queueTrigger;
    delete T109;
    delete invokeTrigger;
    delete invokeGuard;
    stopped.store(true);
    queue.Flush();
}

// ---- binding -----------------------------------------------------------------------

void H323Client::Bind(H323CallInterface* newCall) {
    // The old call is let go first, which also makes binding null the same as Unbind. Binding the
    // current call again clears its pointer here and restores it at the end.
    if (call != nullptr && call->client == this)
        call->client = nullptr;
    call = newCall;
    if (call == nullptr)
        return;
    // A call taken over from another client must vanish from that client too. Otherwise two
    // clients would drive one call while only the newer one received its reports.
    if (call->client != nullptr && call->client != this)
        call->client->call = nullptr;
    call->client = this;
}

void H323Client::Unbind() {
    if (call != nullptr && call->client == this)
        call->client = nullptr;
    call = nullptr;
}

// Shuts the client down without deleting it. The order matters: once stopped is set nothing more
// can be queued, so the flush below leaves the queue empty for good as long as the flag stays set.
void H323Client::Free() {
    {
        // Queue tests the flag and appends under this same lock, so a message is either in the
        // queue before the flush or is refused.
        CriticalSectionLock lock(queue.cs);
        stopped.store(true);
    }
    queueTrigger->Cancel();
    T109->Cancel();
    // With the flag down, a late acknowledgement, rejection or T109 expiry for the outstanding
    // request is ignored.
    modeRequestPending = false;
    queue.Flush();
    invokeTrigger->Cancel();
    invokeGuard->Cancel();
    // A handler may still hold the context of the invoke in hand; the held
    // invokes go with the client.
    for (OSListObj* invoke; (invoke = invokes.FirstObject()) != nullptr;) {
        invokes.Remove(invoke);
        setAside.Append(invoke);
    }
    idle = true;
    Unbind();
}

void H323Client::Trace(const char*, ...) {}

// ---- the queue ------------------------------------------------------------------------

void H323Client::Queue(ClientMessage* message) {
    {
        // Checked and appended under the queue's lock, so that nothing is
        // queued behind Free's flush.
        CriticalSectionLock lock(queue.cs);
        // Ownership passes to this method either way: the message is appended here, or deleted
        // below when the client has been stopped.
        if (!stopped.load()) {
            queue.Append(message);
            return;
        }
    }
    os_print("H323Client::QueueMessage - client %p released, %s dropped", static_cast<void*>(this),
             ClientMessage::TypeName(message->type));
    // Deleted only after the trace line, which still reads its type, and outside the queue's lock.
    delete message;
}

void H323Client::QueueMessage(ClientMessage::Type type) { Queue(new ClientMessage(type)); }

// The message object travels inside the ClientMessage and lives until Dispatch has returned, so a
// handler must not keep a reference to it.
void H323Client::QueueMessage(ClientMessage::Type type, H323Message* message) {
    auto* m = new ClientMessage(type);
    m->message = message;
    Queue(m);
}

void H323Client::QueueMessage(ClientMessage::Type type, MSCaps* caps) {
    auto* m = new ClientMessage(type);
    m->caps = caps;
    Queue(m);
}

void H323Client::QueueMessage(ClientMessage::Type type, unsigned a, unsigned b) {
    auto* m = new ClientMessage(type);
    m->a = a;
    m->b = b;
    Queue(m);
}

// The value is stored unsigned, so a negative one wraps: -1 is held as 4294967295.
void H323Client::QueueMessage(ClientMessage::Type type, int c) {
    auto* m = new ClientMessage(type);
    m->c = static_cast<uint32_t>(c);
    Queue(m);
}

// Dispatch reads number for OLCREJ alone, where it is the cause; for OLC, OLCACK and CLC it has no
// effect.
void H323Client::QueueMessage(ClientMessage::Type type, MSA* msa, int number) {
    auto* m = new ClientMessage(type);
    m->msa = msa;
    m->number = number;
    Queue(m);
}

// Only the address is stored, so the PDU must outlive this call and may not be a local of the
// caller.
void H323Client::QueueMessage(ClientMessage::Type type, H450Service& service) {
    auto* m = new ClientMessage(type);
    m->service = &service;
    Queue(m);
}

void H323Client::_OnClientMessage(OSObj* self, void*, unsigned long) {
    reinterpret_cast<H323Client*>(self)->OnClientMessage();
}

void H323Client::OnClientMessage() {
    // Only what is queued now: a message a handler queues waits for the
    // trigger's next run.
    queueTrigger->Clear();
    int held;
    {
        CriticalSectionLock lock(queue.cs);
        // The count is fixed before the first handler runs. With 3 messages held and a handler
        // that queues one more, this run takes 3 and leaves the fourth, so a handler that keeps
        // queuing cannot trap the loop.
        held = static_cast<int>(queue.count);
    }
    for (int i = 0; i < held; ++i) {
        ClientMessage* message;
        {
            CriticalSectionLock lock(queue.cs);
            // Tested again on each round because a handler may have called Free, after which the
            // rest of the queue must not be delivered.
            if (stopped.load())
                return;
            message = static_cast<ClientMessage*>(queue.FirstObject());
            if (message == nullptr)
                return;
            // Taken out before it is dispatched, so that a Free called by the handler does not
            // flush, and thereby delete, the message still in use. The lock ends here too, leaving
            // other threads free to queue while the handler runs.
            queue.Remove(message);
        }
        os_print("H323Client::OnClientMessage - client %p, msg %s", static_cast<void*>(this),
                 ClientMessage::TypeName(message->type));
        Dispatch(*message);
        delete message;
    }
}

void H323Client::Dispatch(ClientMessage& m) {
    // Types whose payload the handler takes have it detached first; the
    // others are freed with the message.
    H323Message* message = m.message;
    switch (m.type) {
    case ClientMessage::SETUP:
        // Queued messages reach their handlers with null capabilities, whereas RxH323Msg passes
        // those of the call. An override has to cope with both.
        if (message != nullptr)
            OnSetup(*message, nullptr);
        break;
    case ClientMessage::SETUPACK:
        if (message != nullptr)
            OnSetupAck(*message);
        break;
    case ClientMessage::PROCEEDING:
        if (message != nullptr)
            OnProceeding(*message, nullptr);
        break;
    case ClientMessage::ALERTING:
        if (message != nullptr)
            OnAlerting(*message, nullptr);
        break;
    case ClientMessage::PROGRESS:
        if (message != nullptr)
            OnProgress(*message, nullptr);
        break;
    case ClientMessage::CONNECT:
        if (message != nullptr)
            OnConnect(*message, nullptr);
        break;
    case ClientMessage::RELEASE:
        if (message != nullptr)
            OnRelease(*message);
        break;
    case ClientMessage::CAPS: {
        // OnCaps becomes the owner. Clearing the field first keeps the message's own clean-up from
        // deleting the set a second time.
        MSCaps* caps = m.caps;
        m.caps = nullptr;
        OnCaps(caps);
        break;
    }
    case ClientMessage::MSD: OnMSD(m.a, m.b); break;
    case ClientMessage::MSDACK: OnMSDAck(m.c); break;
    case ClientMessage::OLC: OnOpenLogicalChannel(m.msa); break;
    case ClientMessage::OLCACK: OnOpenLogicalChannelAck(m.msa); break;
    case ClientMessage::OLCREJ: OnOpenLogicalChannelReject(m.msa, m.number); break;
    case ClientMessage::CLC: OnCloseLogicalChannel(m.msa); break;
    case ClientMessage::PAUSEDONE: OnPauseDone(); break;
    case ClientMessage::RESUMEDONE: OnResumeDone(); break;
    case ClientMessage::STARTCHANS: OnStartChannels(); break;
    case ClientMessage::REMHOLDDONE: OnRemHoldDone(); break;
    case ClientMessage::REMRETRIEVEDONE: OnRemRetrieveDone(); break;
    case ClientMessage::TRANSFERIDDONE: OnTransferIdDone(); break;
    case ClientMessage::TRANSFERDONE: OnTransferDone(); break;
    case ClientMessage::H450SERVICE:
        if (m.service != nullptr)
            OnService(*m.service);
        break;
    }
    // The channel handlers own the MSA they were given, and the base versions have already deleted
    // it, so the message must forget it before it is itself deleted.
    m.msa = nullptr;
}

// ---- direct entry ----------------------------------------------------------------------

bool H323Client::RxMsg(CallMessage& message) {
    // The casts are unchecked, so GetKind must agree with the real class of the message.
    switch (message.GetKind()) {
    case CallMessage::KindQ931: return RxQ931Msg(static_cast<Q931Message&>(message));
    case CallMessage::KindH225: return RxH323Msg(static_cast<H323Message&>(message));
    case CallMessage::KindH245: return RxH245Msg(static_cast<H245Message&>(message));
    default: return false;
    }
}

bool H323Client::RxQ931Msg(Q931Message&) { return false; }

bool H323Client::RxH323Msg(H323Message& m) {
    // These capabilities stay the property of the call: a handler may read them but not delete
    // them, unlike the set given to OnCaps. They are null when no call is bound.
    MSCaps* caps = call != nullptr ? call->GetCaps() : nullptr;
    switch (m.type) {
    case Q931Message::Alerting: return OnAlerting(m, caps);
    case Q931Message::CallProceeding: return OnProceeding(m, caps);
    case Q931Message::Progress: return OnProgress(m, caps);
    case Q931Message::Setup: return OnSetup(m, caps);
    case Q931Message::Connect: return OnConnect(m, caps);
    case Q931Message::SetupAck: return OnSetupAck(m);
    case Q931Message::ReleaseComp: return OnRelease(m);
    case Q931Message::Facility: return OnFacility(m);
    default:
        // A message type without a handler of its own can still carry supplementary services, so
        // these are processed before false is returned.
        ProcessServices(m);
        return false;
    }
}

bool H323Client::RxH245Msg(H245Message& m) {
    // Of the H.245 messages only an openLogicalChannelAck response is acted on here; for others
    // this element is null and the result is false.
    Asn& ack = m[H245::MultimediaSystemControlMessage::response][H245::ResponseMessage::openLogicalChannelAck];
    if (ack.IsNull())
        return false;
    return OnChannelOpened(ack);
}

// ---- base handlers ----------------------------------------------------------------------

bool H323Client::OnCallDeleted() { return false; }
bool H323Client::OnCallAllowed(RasMessage&) { return false; }
bool H323Client::OnCallDenied(RasMessage&) { return false; }
bool H323Client::OnSessionConnected() { return false; }

// The base handlers for call signalling still process the services in the message. An override
// that does not call its base version has to call ProcessServices itself.
bool H323Client::OnSetup(H323Message& m, MSCaps*) {
    ProcessServices(m);
    return false;
}

bool H323Client::OnSetupAck(H323Message& m) {
    ProcessServices(m);
    return false;
}

bool H323Client::OnProceeding(H323Message& m, MSCaps*) {
    ProcessServices(m);
    return false;
}

bool H323Client::OnProgress(H323Message& m, MSCaps*) {
    ProcessServices(m);
    return false;
}

bool H323Client::OnAlerting(H323Message& m, MSCaps*) {
    ProcessServices(m);
    return false;
}

bool H323Client::OnConnect(H323Message& m, MSCaps*) {
    ProcessServices(m);
    return false;
}

bool H323Client::OnRelease(H323Message& m) {
    ProcessServices(m);
    return false;
}

bool H323Client::OnFacility(H323Message& m) {
    ProcessServices(m);
    return true;
}

// The handler owns the set, so an override must delete it or keep it.
bool H323Client::OnCaps(MSCaps* caps) {
    delete caps;
    return false;
}

bool H323Client::OnMSD(unsigned, unsigned) { return false; }
bool H323Client::OnMSDAck(unsigned) { return false; }
bool H323Client::OnMSDRej(unsigned) { return false; }
bool H323Client::OnMSDRel() { return false; }
bool H323Client::OnStartChannels() { return false; }

// As with the other channel handlers below, ownership of the MSA comes with the call, and an
// override that neither stores nor deletes it leaks it.
bool H323Client::OnOpenLogicalChannel(MSA* msa) {
    delete msa;
    return false;
}

bool H323Client::OnOpenLogicalChannelAck(MSA* msa) {
    delete msa;
    return false;
}

bool H323Client::OnOpenLogicalChannelReject(MSA* msa, int) {
    delete msa;
    return false;
}

bool H323Client::OnCloseLogicalChannel(MSA* msa) {
    delete msa;
    return false;
}

bool H323Client::OnCloseLogicalChannelAck(MSA* msa) {
    delete msa;
    return false;
}

bool H323Client::OnSignal(char*, int) { return false; }
bool H323Client::OnChannelOpened(Asn&) { return false; }
bool H323Client::OnPause() { return false; }
bool H323Client::OnPauseDone() { return false; }
bool H323Client::OnResume() { return false; }
bool H323Client::OnResumeDone() { return false; }
bool H323Client::OnTransferIdDone() { return false; }
bool H323Client::OnTransferDone() { return false; }
bool H323Client::OnRemHoldDone() { return false; }
bool H323Client::OnRemRetrieveDone() { return false; }
bool H323Client::OnH245Message(H245Message&) { return false; }

// ---- mode requests ------------------------------------------------------------------------

bool H323Client::ModeRequest(MSCaps* caps) {
    if (call == nullptr || caps == nullptr)
        return false;
    // A new request replaces one still waiting. The timer is stopped so that the old deadline
    // cannot end the new request early.
    if (modeRequestPending)
        T109->Cancel();
    Asn* modes = BuildModes(caps);
    ++modeRequestSeq;
    // Flag, sequence number and timer are all in place before the request goes out, so a reply
    // that came back during the call would already be recognised.
    modeRequestPending = true;
    T109->SetTimer(kT109Ms);
    call->RequestMode(static_cast<int>(modeRequestSeq), *modes);
    // The list built by BuildModes still belongs to this method after the call has used it.
    modes->Free();
    return true;
}

bool H323Client::OnRequestModeAck(int seq, int value) {
    // Only the reply to the latest request counts. If request 4 was replaced by request 5, an
    // acknowledgement numbered 4 is swallowed and 5 stays pending with its timer running.
    if (!modeRequestPending || static_cast<uint32_t>(seq) != modeRequestSeq)
        return true;
    T109->Cancel();
    modeRequestPending = false;
    OnModeAck(value);
    return true;
}

bool H323Client::OnRequestModeReject(int seq, int cause) {
    if (!modeRequestPending || static_cast<uint32_t>(seq) != modeRequestSeq)
        return true;
    T109->Cancel();
    modeRequestPending = false;
    OnModeReject(cause);
    return true;
}

void H323Client::_OnT109Timeout(OSObj* self, void*, unsigned long) {
    reinterpret_cast<H323Client*>(self)->OnT109Timeout();
}

void H323Client::OnT109Timeout() {
    T109->Cancel();
    // A reply handled just before the expiry has already cleared the flag, and the request must
    // not be reported twice.
    if (!modeRequestPending)
        return;
    modeRequestPending = false;
    // The far end is told that the request is withdrawn, then the expiry is reported as a
    // rejection, so an override of OnModeReject covers both kinds of failure.
    if (call != nullptr)
        call->RequestModeRelease();
    OnModeReject(2);
}

bool H323Client::OnRequestMode(int seq, Asn& modes) {
    // The set lives on the stack, so OnModeRequest may use the pointer only until it returns. An
    // override that answers later must copy what it needs.
    MSCaps caps;
    ParseModes(modes, &caps);
    receivedModeSeq = static_cast<uint32_t>(seq);
    // Set before the handler runs, because ModeAck and ModeReject refuse to answer without it. A
    // second request arriving before the answer overwrites the sequence number, and the answer
    // then goes to the newer one.
    receivedModePending = true;
    return OnModeRequest(&caps);
}

bool H323Client::ModeAck(int value) {
    if (!receivedModePending)
        return false;
    // Cleared before sending, so each request is answered at most once; a second ModeAck or
    // ModeReject returns false.
    receivedModePending = false;
    if (call != nullptr)
        call->RequestModeAck(static_cast<int>(receivedModeSeq), value);
    return true;
}

bool H323Client::ModeReject(int cause) {
    if (!receivedModePending)
        return false;
    receivedModePending = false;
    if (call != nullptr)
        call->RequestModeReject(static_cast<int>(receivedModeSeq), cause);
    return true;
}

// Rejects the request unless overridden, so the far end is not left waiting. An override takes
// over the duty to call ModeAck or ModeReject.
bool H323Client::OnModeRequest(MSCaps*) { return ModeReject(2); }

void H323Client::OnModeAck(int) {}

void H323Client::OnModeReject(int) {}

bool H323Client::OnRequestModeRelease() {
    if (receivedModePending) {
        // After the far end withdraws its request, ModeAck and ModeReject find nothing pending and
        // send nothing.
        receivedModePending = false;
        OnModeReject(2);
    }
    return true;
}

// ---- capability operations -------------------------------------------------------------------

namespace {

// The AudioMode alternative of a codec, -1 when it has none here.
int AudioModeOf(int codec) {
    switch (codec) {
    case MSCap::kG711Alaw64k: return H245::AudioMode::g711Alaw64k;
    case MSCap::kG711Alaw56k: return H245::AudioMode::g711Alaw56k;
    case MSCap::kG711Ulaw64k: return H245::AudioMode::g711Ulaw64k;
    case MSCap::kG711Ulaw56k: return H245::AudioMode::g711Ulaw56k;
    case MSCap::kG722_64k: return H245::AudioMode::g722_64k;
    case MSCap::kG722_56k: return H245::AudioMode::g722_56k;
    case MSCap::kG722_48k: return H245::AudioMode::g722_48k;
    case MSCap::kG728: return H245::AudioMode::g728;
    case MSCap::kG729: return H245::AudioMode::g729;
    case MSCap::kG729AnnexA: return H245::AudioMode::g729AnnexA;
    case MSCap::kG729wAnnexB: return H245::AudioMode::g729wAnnexB;
    case MSCap::kG729AnnexAwAnnexB: return H245::AudioMode::g729AnnexAwAnnexB;
    default: return -1;
    }
}

// The range test relies on the audio kinds being adjacent in the enumeration, with receive first
// and receive-and-transmit last. IsData relies on the same layout for data.
bool IsAudio(const MSCap& cap) {
    return cap.kind >= MSCap::kReceiveAudio && cap.kind <= MSCap::kReceiveAndTransmitAudio;
}

bool IsData(const MSCap& cap) {
    return cap.kind >= MSCap::kReceiveData && cap.kind <= MSCap::kReceiveAndTransmitData;
}

// One mode element for the capability; false when it gives none.
bool AddModeElement(Asn& description, const MSCap& cap) {
    if (IsData(cap) && !cap.dataId.empty() && cap.value != nullptr) {
        const Asn& generic = cap.value->Get(H245::DataApplicationCapability::application).Get(H245::DataApplicationCapability_application::genericDataCapability);
        // Tested before Append, so that a capability without generic data leaves no empty element
        // in the description.
        if (generic.IsNull())
            return false;
        Asn& mode = description.Append().Add(H245::ModeElement::type).Add(H245::ModeElementType::dataMode);
        mode.Add(H245::DataMode::application).Add(H245::DataMode_application::genericDataMode, const_cast<Asn&>(generic), true);
        mode.Add(H245::DataMode::bitRate, cap.value->Get(H245::DataApplicationCapability::maxBitRate).Unsigned());
        return true;
    }
    if (!IsAudio(cap) || !cap.dataId.empty())
        return false;
    // Looked up before Append for the same reason: a codec with no AudioMode alternative must add
    // nothing.
    int alternative = AudioModeOf(cap.codec);
    if (alternative < 0)
        return false;
    Asn& audio = description.Append().Add(H245::ModeElement::type).Add(H245::ModeElementType::audioMode);
    // In H.245 these two alternatives carry an integer, while the others handled here are plain
    // NULL choices and take no value.
    if (alternative == H245::AudioMode::g729wAnnexB || alternative == H245::AudioMode::g729AnnexAwAnnexB)
        audio.Add(alternative, 3);
    else
        audio.Add(alternative);
    return true;
}

}  // namespace

// Never returns null: without capabilities the list is simply empty. The caller releases it with
// Free. Groups keep their order, which matters because H.245 lists requested modes by preference.
Asn* H323Client::BuildModes(MSCaps* caps) {
    Asn* modes = Asn::Alloc(H245_module, H245_SequenceOf_ModeDescription);
    if (caps == nullptr)
        return modes;
    for (int g = 0; g < caps->GroupCount(); ++g) {
        MSCapsGroup* group = caps->GetGroup(g);
        Asn& description = modes->Append();
        for (int i = 0; i < group->Count(); ++i) {
            // The result of AddModeElement is ignored on purpose of the format: a capability that
            // has no mode is skipped and the rest of its group still goes out.
            if (MSCap* cap = group->GetCap(i))
                AddModeElement(description, *cap);
        }
    }
    return modes;
}

void H323Client::ParseModes(Asn& modes, MSCaps* caps) {
    if (caps == nullptr)
        return;
    MSCapsGroup* group = caps->AddGroup();
    // Only the first description, the one the far end prefers, is read; alternatives after it are
    // ignored. The group is added even when nothing in it is recognised, so the caller may get an
    // empty one.
    const Asn& description = modes.Get(0u);
    for (unsigned i = 0; !description.Get(i).IsNull(); ++i) {
        const Asn& type = description.Get(i).Get(H245::ModeElement::type);
        switch (type.Choice()) {
        case H245::ModeElementType::videoMode: continue;
        case H245::ModeElementType::audioMode: {
            // Audio other than the two 64k G.711 forms adds no capability but does not stop the
            // scan. For example, a G.729 element followed by generic data yields one data
            // capability.
            int alternative = type.Get(H245::ModeElementType::audioMode).Choice();
            if (alternative == H245::AudioMode::g711Alaw64k)
                caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 30), group);
            else if (alternative == H245::AudioMode::g711Ulaw64k)
                caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 30), group);
            continue;
        }
        case H245::ModeElementType::dataMode: {
            const Asn& generic = type.Get(H245::ModeElementType::dataMode).Get(H245::DataMode::application).Get(H245::DataMode_application::genericDataMode);
            if (generic.IsNull())
                continue;
            // The text may be null, so it is replaced by an empty string before the capability is
            // built.
            const char* id = generic.Get(H245::GenericCapability::capabilityIdentifier).Get(H245::CapabilityIdentifier::standard).Text();
            const Asn& raw = generic.Get(H245::GenericCapability::nonCollapsingRaw);
            caps->Add(new MSCap(MSCap::kReceiveAndTransmitData, id != nullptr ? id : "", raw.Bytes(), raw.Length(),
                                64000),
                      group);
            continue;
        }
        // An element of another type ends the parsing, and the capabilities collected so far are
        // kept.
        default: return;
        }
    }
}

// Builds a new set that the caller owns; the MSAs passed in are only read. The offer must hold its
// groups in the order audio, video, data, since the medium's index picks the group.
MSCaps* H323Client::BuildFastStartResponse(MSCaps* offered, MSA* audio, MSA* video, MSA* data) {
    auto* answer = new MSCaps();
    if (offered == nullptr)
        return answer;
    MSA* given[3] = {audio, video, data};
    for (int medium = 0; medium < 3; ++medium) {
        MSA* msa = given[medium];
        MSCapsGroup* offer = offered->GetGroup(medium);
        // Only the directions the caller proposed are answered: a channel it
        // never offered is one it cannot match, and it refuses the answer.
        if (msa == nullptr || offer == nullptr || (offer->forward == nullptr && offer->reverse == nullptr))
            continue;
        // Counts the media answered so far. Skipped media leave no gap, so a group's index in the
        // answer can differ from its index in the offer.
        const int answered = answer->GroupCount();
        MSCapsGroup* group = answer->AddGroup();
        if (offer->reverse != nullptr) {
            group->reverse = new MSA();
            // Reverse channels get numbers of our own, counted from 1: audio and data without
            // video become channels 1 and 2, and video alone becomes 1. Sessions follow the medium
            // instead, so data stays session 3 in either case.
            group->reverse->channel = static_cast<uint16_t>(medium == 0 ? 1 : answered + 1);
            group->reverse->session = static_cast<uint16_t>(medium + 1);
            if (medium != 2)
                group->reverse->rtcp = msa->rtcp;
        }
        if (offer->forward != nullptr) {
            group->forward = new MSA();
            // The forward channel repeats the caller's channel and session numbers, and unlike the
            // reverse one it also carries the RTP address.
            group->forward->channel = offer->forward->channel;
            group->forward->session = offer->forward->session;
            if (medium != 2)
                group->forward->rtcp = msa->rtcp;
            group->forward->rtp = msa->rtp;
        }
        answer->Add(new MSCap(msa->cap), group);
    }
    return answer;
}

// Returns a capability that still belongs to the group, or null when the group offers neither 64k
// form of G.711.
MSCap* H323Client::SelectAudioCap(MSCapsGroup* group) {
    if (group == nullptr)
        return nullptr;
    MSCap* candidate = nullptr;
    for (int i = 0; i < group->Count(); ++i) {
        MSCap* cap = group->GetCap(i);
        if (cap == nullptr || (cap->codec != MSCap::kG711Alaw64k && cap->codec != MSCap::kG711Ulaw64k))
            continue;
        if (candidate == nullptr) {
            // A-law replaces a mu-law candidate whatever the frame counts: mu-law 30 followed by
            // A-law 20 gives A-law 20. A later mu-law entry never displaces A-law.
            candidate = cap;
        } else if (cap->codec == MSCap::kG711Alaw64k && candidate->codec == MSCap::kG711Ulaw64k) {
            candidate = cap;
        } else if (cap->codec == candidate->codec) {
            // Within one codec, up to 30 frames the larger count wins, and above 30 the smaller.
            // Entries of 20, 40 and 30 give 30: 40 does not displace 20, but 30 does. Entries of
            // 60 and 40 give 40.
            if ((cap->frames <= 30 && candidate->frames < cap->frames) ||
                (cap->frames > 30 && candidate->frames > cap->frames))
                candidate = cap;
        }
    }
    return candidate;
}

// Returns whatever Encode reports for the given buffer and size, so the caller has to interpret
// that result.
int H323Client::BuildV150MoIPCapability(unsigned char* buffer, int size) {
    V150MoIPCapability capability;
    capability.modemRelayType = 1;          // u-mr
    capability.gatewayType = 0;             // ntcx
    capability.callDiscriminationMode = 0;  // audio
    // v34FullDuplex, v34HalfDuplex, v32bis-v32
    capability.modulationSupport = 1u << 0 | 1u << 1 | 1u << 2;
    capability.delayedJMEnabled = 0;
    return capability.Encode(buffer, size);
}
