/*
 * Keeps each call from construction to delayed deletion and moves it through its states. Other
 * threads post messages taken from a fixed pool; a trigger on the record's queue then runs
 * _MsgQCallback on the call-control thread, which acts on them. An ending call passes through
 * SetState and Free, which tell the partners and the phone application, give up the media and move
 * the record from call_records to call_freed until deleteTimer deletes it. The lists, the queues
 * and the pool are shared and guarded by PALock. Initialise must run before the first message is
 * posted, and Uninitialise ends the remaining calls before it removes the pool.
 */
#include "app/CallRecord.h"

#include "app/CPhoneApp.h"
#include "app/CallRecordTask.h"
#include "app/PALock.h"
#include "app/PartnerClientLink.h"
#include "app/PartnerServerLink.h"
#include "app/TranslateString.h"
#include "h323/H323Call.h"
#include "h323/H323CallInterface.h"
#include "h323/H323Message.h"
#include "h323/H323Reason.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/RasClient.h"
#include "h323/RasMessage.h"
#include "h323/RasTransaction.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "rtp/MediaStream.h"

#include <cstdarg>
#include <cstdio>

// Indexed by CutState, so the order here must follow the enumeration; CutName does the lookup.
const char* const cutStateStr[kCutStates] = {
    "cutNone", "cutDial", "cutAlerting", "cutThru", "cutBusy", "cutPresenting", "cutHold", "cutCallWaiting",
    "cutTone", "cutNU",
};

// A live record is on call_records and an ended one waits on call_freed. A call-independent record
// is on neither until Free puts it on the second.
OSIndirectList CallRecord::call_records;
OSIndirectList CallRecord::call_freed;
// A message is either in this pool, on one queue, or held by the callback that is handling it.
OSQueue* CallRecord::msgq_free = nullptr;
OSQueue* CallRecord::global_msgq = nullptr;
OSQTrigger* CallRecord::global_queue = nullptr;
OSTimerTrigger* CallRecord::login_idle_timer = nullptr;
OSTimerTrigger* CallRecord::wrapup_timer = nullptr;
OSTimerTrigger* CallRecord::allocate_call_timer = nullptr;
uint32_t CallRecord::next_localid = 1;

namespace {

void Warn(const char* fmt, ...) OS_PRINTF(1, 2);
void Warn(const char* fmt, ...) {
    if (Console == nullptr)
        return;
    char text[256];
    va_list args;
    va_start(args, fmt);
    // The text is formatted first and passed on through "%s", so a percent sign inside it is not
    // read as a format again. Anything beyond 255 characters is cut.
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    Console->Warning("%s", text);
}

CPhoneApp& App() {
    if (theApp == nullptr)
        os_fatal("CallRecord - no phone application");
    return *theApp;
}

const char* CutName(int c) { return c >= 0 && c < kCutStates ? cutStateStr[c] : "???"; }

// Under PALock.
bool Holds(const OSIndirectList& list, const CallRecord* record) {
    // The list is circular and ends at its own head. Only addresses are compared and record is
    // never dereferenced, so a stale pointer may be asked about.
    for (const OSLink* link = list.next; link != &list; link = link->next) {
        if (static_cast<const CallRecord*>(link->obj) == record)
            return true;
    }
    return false;
}

bool Running(const OSTimerTrigger* timer) { return timer != nullptr && timer->State() == OSTrigger::kWait; }

// Under PALock: a message from the pool, or null when none is left.
CallMsg* TakeMessage() {
    if (CallRecord::msgq_free == nullptr)
        return nullptr;
    auto* msg = static_cast<CallMsg*>(CallRecord::msgq_free->FirstObject());
    if (msg != nullptr)
        CallRecord::msgq_free->Remove(msg);
    return msg;
}

void Fill(CallMsg& msg, CallMsg::MsgId id, UString* a, UString* b, UString* c, CallRecord* other, int n) {
    msg.id = id;
    // Messages are reused, so a null argument must clear its field; otherwise the text of an
    // earlier message would reach the new receiver.
    msg.a = a != nullptr ? *a : UString();
    msg.b = b != nullptr ? *b : UString();
    msg.c = c != nullptr ? *c : UString();
    msg.n = n;
    msg.other = other;
}

bool StopsDraining(int id) {
    // Delete, Reject and Disconnect leave the record freed and its queue emptied, so the drain
    // loop has to end after them.
    return id == CallMsg::Delete || id == CallMsg::Reject || id == CallMsg::Disconnect || id == CallMsg::Pickup ||
           id == CallMsg::WrapUpDone;
}

}  // namespace

void AddToTelephoneNumber(UString& number, UString& digits) {
    const char* p = digits;
    // Appends to what number already holds and drops everything that cannot be dialled: "+44
    // (0)20" adds "0044020".
    for (; p != nullptr && *p != '\0'; ++p) {
        char ch = *p;
        if (ch == '+')
            number += "00";
        else if (ch == '#' || ch == '*' || (ch >= '0' && ch <= '9'))
            number += ch;
    }
}

// ---- construction and end -------------------------------------------------------

CallRecord::CallRecord(bool incoming, bool callIndependent, const char* partner, bool fromPartner) {
    msgTrigger = new OSQTrigger(&msgq, 1, 0, 0);
    deleteTimer = new OSTimerTrigger(0, 1);
    timer = new OSTimerTrigger(0, 1);
    created = os_clock();
    this->partner = partner != nullptr ? partner : "";
    TraceCR("CallRecord");
    localId = next_localid++;
    // Zero is never given to a record: when the counter wraps from 4294967295 to 0, the next
    // value, 1, is taken instead.
    if (localId == 0)
        localId = next_localid++;
    // The record travels through the callback as a plain address and is cast back there; it is not
    // used as an OSObj.
    msgTrigger->SetCallback(_MsgQCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    deleteTimer->SetCallback(_DeleteCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    this->callIndependent = callIndependent;
    this->incoming = incoming;
    isSIP = App().useSIP ? 1 : 0;
    // An outgoing call starts at cutDial and stays there until SetState sees a number or
    // destination.
    cutState = incoming ? cutNone : cutDial;
    local_cn = App().userName;
    local_telephoneNumber = App().userNumber;
    BuildOffer();
    timer->SetCallback(_TimerCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    // A call-independent record stops here: it has no media, is not announced to a partner, and is
    // refused by PostCallMessage because it is not on call_records.
    if (callIndependent)
        return;
    // The partner of another station has no stream of its own, which is why users of media test it
    // for null.
    if (!IndirectPartner)
        media = new MediaStream(1, false);
    {
        PALock lock("CallRecord");
        call_records.Append(this);
    }
    // fromPartner keeps a record from being announced over the partner link when it is made.
    if (App().partnerClient != nullptr && !fromPartner)
        App().partnerClient->NewCall(this);
}

void CallRecord::BuildOffer() {
    caps = new MSCaps();
    // The three audio codecs share one group, while basic strings, DTMF and telephone events each
    // get a group of their own.
    MSCapsGroup* audio = caps->AddGroup();
    caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG722_64k, 3), audio);
    caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 30), audio);
    caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 30), audio);
    caps->Add(new MSCap(MSCap::kReceiveUserInput, MSCap::kBasicString), caps->AddGroup());
    caps->Add(new MSCap(MSCap::kReceiveUserInput, MSCap::kDtmf), caps->AddGroup());
    caps->Add(new MSCap(MSCap::kTelephoneEvent, 101, "0-15"), caps->AddGroup());
    offerG722 = true;
}

CallRecord::~CallRecord() {
    // _DeleteCallback and Uninitialise set deleteAllowed just before they delete; a delete from
    // anywhere that has not set it stops the program.
    if (!deleteAllowed)
        os_fatal("CallRecord::~CallRecord - not allowed to delete at this time");
    TraceCR("~CallRecord");
    {
        PALock lock("~CallRecord");
        // The record can be on either list or on neither, so both removals are made, under the
        // lock that readers of the lists take.
        call_freed.Remove(this);
        call_records.Remove(this);
        ReturnMessages();
    }
    delete msgTrigger;
    delete deleteTimer;
    delete timer;
    delete admission;
    delete recorder;
    delete media;
    delete caps;
    delete remote_caps;
    delete txFastStart;
}

void CallRecord::ReturnMessages() {
    // The caller holds PALock. Messages go back to the pool so that ended calls do not drain it;
    // once the pool is gone they are deleted.
    while (auto* msg = static_cast<CallMsg*>(msgq.FirstObject())) {
        msgq.Remove(msg);
        if (msgq_free != nullptr)
            msgq_free->Insert(msg);
        else
            delete msg;
    }
}

void CallRecord::Free() {
    // A second call is fatal, so callers that may meet an ended record test freed first, as
    // LeaveConferences does.
    if (freed.load())
        os_fatal("CallRecord::Free twice");
    freed.store(true);
    TraceCR("Free");
    delete admission;
    admission = nullptr;
    // This must come before media is deleted, because leaving a conference passes the stream
    // pointers of both sides.
    LeaveConferences();
    if (recorder != nullptr) {
        // The receive side is unbound while the recorder still exists, and only then is the
        // recorder deleted.
        if (media != nullptr)
            media->UnbindRx(false);
        delete recorder;
        recorder = nullptr;
    }
    {
        // Both list changes happen under one lock, so no other thread finds the record on neither
        // list. From here on posts to it are refused, and what was still queued returns to the
        // pool unhandled.
        PALock lock("CallRecord::Free");
        call_records.Remove(this);
        call_freed.Append(this);
        ReturnMessages();
    }
    // The absence text is shown once, and only for a call that ended without ever connecting.
    if (oooCode != 0 && !wasConnected && !oooShown) {
        oooShown = true;
        UString text;
        FormatOOO(text);
        App().PostDisplayMessage(50, text);
    }
    // The call's wrap-up time reaches the application only if this is the current call, it was
    // connected and it has a remote or local URL.
    if (App().currentCall == this && wasConnected && (!remoteURL.IsEmpty() || !localURL.IsEmpty()))
        App().wrapUpTime = wrapUpTime;
    // The first false keeps SetState from calling Free again, which would be fatal. When SetState
    // itself called Free, the state is already Released, so this pass adds no second history row
    // and posts no state.
    SetState(Released, false, false);
    if (App().partnerClient != nullptr)
        App().partnerClient->DelCall(this);
    if (media != nullptr) {
        // Both directions are unbound before the stream is deleted.
        media->UnbindRx(true);
        media->UnbindTx(true);
        media->ClearMSA();
        delete media;
        media = nullptr;
    }
    delete caps;
    caps = nullptr;
    delete remote_caps;
    remote_caps = nullptr;
    delete txFastStart;
    txFastStart = nullptr;
    // Client messages that a call queued before it let go would otherwise
    // reach the handlers of an ended record.
    H323Client::Free();
    // Deletion is put off because the pointer is still in use: SetState, for one, posts this
    // record to the application after Free returns. Until the timer fires IsFreed answers true.
    deleteTimer->SetTimer(kDeleteDelayMs);
}

void CallRecord::LeaveConferences() {
    while (auto* member = static_cast<CallRecord*>(conference.FirstObject())) {
        // The back pointer is cleared before the member may be freed, so that the member's own
        // LeaveConferences does not come back to this record.
        member->bonded = nullptr;
        conference.Remove(member);
        if (media != nullptr)
            media->ConferenceRemove(member->media);
        // A recording leg ends with the conference it belongs to, while other members carry on.
        // The list may contain this record itself, which must not be freed from inside its own
        // Free.
        if (member != this && member->recordingLeg && !member->freed.load())
            member->Free();
    }
    // The other direction: this record is a member of another's conference and takes itself and
    // its stream out of it.
    if (bonded != nullptr) {
        bonded->conference.Remove(this);
        if (bonded->media != nullptr)
            bonded->media->ConferenceRemove(media);
        bonded = nullptr;
    }
}

void CallRecord::_DeleteCallback(OSObj* record, void*, unsigned long) {
    auto* self = reinterpret_cast<CallRecord*>(record);
    self->deleteAllowed = true;
    delete self;
}

// ---- states --------------------------------------------------------------------

void CallRecord::SetState(State s, bool freeAtRelease, bool quiet) {
    State old = state;
    // Restarting on leaving Connected makes the idle time count from the end of the call; the
    // restart below does the same on entry. Neither starts a timer that is not running.
    if (old == Connected)
        ResetIdleTimer(false);
    state = s;
    // Once there is something to dial, the cutDial an outgoing record began with is given up.
    if ((s == OutgoingAdmission || s == Dialling || s == AuthorisationWait) &&
        (!telephoneNumber.IsEmpty() || !destination.IsEmpty()))
        SetCutState(cutNone);
    if (s == Connected) {
        wasConnected = true;
        ResetIdleTimer(false);
    }
    if (s == Released) {
        // A row is written on the first release only, and only for outgoing calls that are not
        // call-independent, not recording legs and not to a destination beginning with '!'.
        if (old != Released && !incoming && !callIndependent && !recordingLeg && destination[0] != '!')
            PostHistoryRow();
        // The call is disconnected first, then CallFinished reports it and unbinds the record from
        // it.
        if (call != nullptr) {
            call->Disconnect(H323Reason(kReleaseReason));
            CallFinished(1);
        }
        ReleasePartners();
        if (App().partnerClient != nullptr)
            App().partnerClient->Release(this, kReleaseReason);
        // Free finds the state already Released and posts nothing, so the change is posted here.
        // The members must not be relied on after this point, hence the return.
        if (freeAtRelease) {
            Free();
            App().PostCallState(this);
            return;
        }
    }
    // Setting the same state again posts nothing, and quiet suppresses the post even for a real
    // change.
    if (!quiet && state != old)
        App().PostCallState(this);
}

void CallRecord::PostHistoryRow() {
    App().PostSetLNR(telephoneNumber, cn, remoteTelephone, remoteMobile, remoteHome, remoteSpare1, remoteSpare2,
                     remoteObjectClass, remoteGUID, wasConnected);
}

void CallRecord::ReleasePartners() {
    // The lock stays held for the whole walk so that the partner list cannot change under the
    // iterator; entries of another type are skipped.
    PALock lock("cr_partner_list");
    OSListIterator it(&App().partners);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (auto* link = dynamic_cast<PartnerServerLink*>(o))
            link->SendOutRelease(this, kReleaseReason);
    }
}

void CallRecord::SetCutState(CutState c) {
    // Traced before the comparison, so that requests which change nothing also appear in the log.
    TraceCR("SetCutState - %s --> %s", CutName(cutState), CutName(c));
    if (c == cutState)
        return;
    cutState = c;
    if (c == cutThru)
        cutThruTime = os_clock();
    // Within a conference, falling back to cutNone is not reported. Recording legs and automatic
    // members do not count, so a call that holds only those still reports it.
    if (c == cutNone && IsConferenced(false))
        return;
    App().PostCallAudioState(this);
}

void CallRecord::TraceCR(const char* fmt, ...) {
    char text[512] = "CallRecord::";
    // The terminating null is left out, giving 12, so the formatted text overwrites it and has 500
    // bytes of the buffer left.
    constexpr size_t kPrefix = sizeof "CallRecord::" - 1;
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text + kPrefix, sizeof text - kPrefix, fmt, args);
    va_end(args);
    const char* callId = call != nullptr ? call->GetCallId() : nullptr;
    os_print("%-90s | CR=%p,partner=%s,confId=%s,callId=%s", text, static_cast<void*>(this),
             static_cast<const char*>(partner), static_cast<const char*>(confId), callId != nullptr ? callId : "");
}

void CallRecord::CallFinished(int reason) {
    _rtp_callstats stats{};
    // Without a stream, or when GetRtpStats returns anything but 0, the gatekeeper gets null
    // instead of zeroed figures.
    bool have = media != nullptr && media->GetRtpStats(&stats) == 0;
    if (have)
        TraceCR("CallFinished - RTP Stats: dropped pkt %lu, jitter changed %lu, seq err %lu, missed cb %lu, "
                "dsp rx full %lu, dsp tx full %lu",
                static_cast<unsigned long>(stats.value[2]), static_cast<unsigned long>(stats.value[3]),
                static_cast<unsigned long>(stats.value[4]), static_cast<unsigned long>(stats.value[5]),
                static_cast<unsigned long>(stats.value[6]), static_cast<unsigned long>(stats.value[7]));
    // SIP calls are not reported to the gatekeeper. The cast yields null if the call is not an
    // H323Call.
    if (isSIP == 0 && App().gatekeeper != nullptr)
        App().gatekeeper->CallFinished(dynamic_cast<H323Call*>(call), reason, have ? &stats : nullptr);
    // Unbinding comes last because the report above still uses call.
    Unbind();
}

// ---- conference and recording predicates -----------------------------------------

bool CallRecord::IsConferenced(bool includeSpecial) {
    // Being a member of another's conference counts whatever includeSpecial says; the flag only
    // filters this record's own members. A call whose one member is a recording leg gives false
    // without it and true with it.
    if (bonded != nullptr)
        return true;
    OSListIterator it(&conference);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* member = static_cast<CallRecord*>(o);
        if (includeSpecial || !(member->recordingLeg || member->autoConference || member->autoListen))
            return true;
    }
    return false;
}

bool CallRecord::IsRecording() {
    // Mode 5 counts as recording even when the conference has no recording leg.
    if (autoRecordMode == 5)
        return true;
    OSListIterator it(&conference);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (static_cast<CallRecord*>(o)->recordingLeg)
            return true;
    }
    return false;
}

bool CallRecord::IsBlanking() {
    if (blanking)
        return true;
    OSListIterator it(&conference);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (static_cast<CallRecord*>(o)->blanking)
            return true;
    }
    return false;
}

void CallRecord::FormatOOO(UString& out) {
    static const char* const kPrefixes[] = {nullptr, "In Meeting ", "At Lunch ", "On Holiday ", "Off Site "};
    // With code 0 the caller's string is left as it was. Codes 1 to 4 pick a prefix, so 2 puts the
    // translated "At Lunch " before the text; other codes give the text alone.
    if (oooCode == 0)
        return;
    if (oooCode > 0 && oooCode < 5)
        out = TranslateString(kPrefixes[oooCode]);
    else
        out = "";
    out += oooText;
}

// ---- call messages ---------------------------------------------------------------

bool CallRecord::IsLive(const CallRecord* record) {
    PALock lock("CallRecord::IsLive");
    // The answer holds only while the lock is held; afterwards the call-control thread may end the
    // record.
    return record != nullptr && Holds(call_records, record);
}

bool CallRecord::IsFreed(const CallRecord* record) {
    PALock lock("CallRecord::IsFreed");
    return record != nullptr && Holds(call_freed, record);
}

int CallRecord::FreeMessages() {
    PALock lock("CallRecord::FreeMessages");
    return msgq_free != nullptr ? msgq_free->ListLength() : 0;
}

int CallRecord::LiveRecords() {
    PALock lock("CallRecord::LiveRecords");
    return call_records.ListLength();
}

int CallRecord::FreedRecords() {
    PALock lock("CallRecord::FreedRecords");
    return call_freed.ListLength();
}

bool CallRecord::PostCallMessage(CallMsg::MsgId id, UString* a, UString* b, UString* c, CallRecord* other, int n) {
    return PostCallMessage(this, id, a, b, c, other, n);
}

bool CallRecord::PostCallMessage(CallRecord* record, CallMsg::MsgId id, UString* a, UString* b, UString* c,
                                 CallRecord* other, int n) {
    PALock lock("PostCallMessage");
    // Only the list is asked: the record behind a stale pointer may be gone.
    if (record == nullptr || !Holds(call_records, record)) {
        Warn("PostCallMessage to call that has been freed %p,%d", static_cast<void*>(record), static_cast<int>(id));
        return false;
    }
    // The pool has a fixed size. When it is empty the message is lost and the caller learns it
    // from false.
    CallMsg* msg = TakeMessage();
    if (msg == nullptr) {
        Warn("PostCallMessage - no messages left");
        return false;
    }
    Fill(*msg, id, a, b, c, other, n);
    // The append wakes msgTrigger, and the message is handled later on the call-control thread,
    // not inside this call.
    record->msgq.Append(msg);
    return true;
}

bool CallRecord::PostGlobalCallMessage(CallMsg::MsgId id, UString* a, UString* b, UString* c, CallRecord* other,
                                       int n) {
    PALock lock("PostGlobalCallMessage");
    // A missing global queue, as before Initialise, ends in the same warning and false as an empty
    // pool.
    CallMsg* msg = global_msgq != nullptr ? TakeMessage() : nullptr;
    if (msg == nullptr) {
        Warn("PostGlobalCallMessage - no messages left");
        return false;
    }
    Fill(*msg, id, a, b, c, other, n);
    global_msgq->Append(msg);
    return true;
}

void CallRecord::_MsgQCallback(OSObj* record, void*, unsigned long) {
    ValidateThread();
    PALock lock("_MsgQCallback");
    auto* self = reinterpret_cast<CallRecord*>(record);
    // Initialise registers the global queue's trigger with a null record, which is how the two
    // kinds of queue are told apart.
    if (self == nullptr) {
        GlobalMsgQCallback(lock);
        return;
    }
    // The call may have ended between the trigger and this callback, so the address is looked up
    // before anything in it is read.
    if (!Holds(call_records, self))
        return;
    self->MsgQCallback(lock);
}

void CallRecord::MsgQCallback(PALock& lock) {
    while (auto* msg = static_cast<CallMsg*>(msgq.FirstObject())) {
        msgq.Remove(msg);
        // The handlers run without the lock, since they take it themselves and call into the
        // application. The message is off the queue and not yet in the pool, so no one else can
        // reach it meanwhile.
        lock.Leave();
        msgTrigger->Clear();
        int id = msg->id;
        TraceCR("MsgQCallback msg=%d (%s)", id, CallMsg::Name(id));
        switch (id) {
        case CallMsg::Delete:
            Free();
            break;
        case CallMsg::Reject:
        case CallMsg::Disconnect:
            SetState(Released, true, false);
            break;
        case CallMsg::ToneComplete:
            toneBeforeSpeech = false;
            SetCutState(cutThru);
            break;
        case CallMsg::MCIDRequest:
            // A desk phone's partner traces the caller on the station that
            // holds the call.
            if (App().partnerClient != nullptr)
                App().partnerClient->MCIDRequest(this);
            break;
        default:
            break;
        }
        lock.Enter("MsgQCallback");
        // Free cannot have returned this message, because it had already left the queue, so it
        // goes back exactly once.
        msgq_free->Insert(msg);
        // With Disconnect and then ToneComplete queued, Disconnect frees the record, Free returns
        // ToneComplete to the pool, and the loop ends here without handling it.
        if (StopsDraining(id))
            break;
    }
}

void CallRecord::GlobalMsgQCallback(PALock& lock) {
    while (auto* msg = static_cast<CallMsg*>(global_msgq->FirstObject())) {
        global_msgq->Remove(msg);
        // As for a record's queue, the lock is given up while this loop alone holds the message.
        lock.Leave();
        global_queue->Clear();
        os_print("CallRecord::GlobalMsgQCallback msg=%d (%s)", static_cast<int>(msg->id), CallMsg::Name(msg->id));
        lock.Enter("GlobalMsgQCallback");
        msgq_free->Insert(msg);
    }
}

// ---- shared state ------------------------------------------------------------------

void CallRecord::Initialise() {
    {
        PALock lock("CallRecord::Initialise");
        msgq_free = new OSQueue(1);
        // These are all the messages there will be, shared by every record and the global queue.
        for (int i = 0; i < kMessages; ++i)
            msgq_free->Append(new CallMsg());
        global_msgq = new OSQueue(1);
    }
    global_queue = new OSQTrigger(global_msgq, 1, 0, 0);
    global_queue->SetCallback(_MsgQCallback, nullptr, nullptr, 0);
    login_idle_timer = new OSTimerTrigger(0, 1);
    login_idle_timer->SetCallback(_OnIdleTimeout, nullptr, nullptr, 0);
    wrapup_timer = new OSTimerTrigger(0, 1);
    wrapup_timer->SetCallback(_OnWrapUpTimeout, nullptr, nullptr, 0);
    allocate_call_timer = new OSTimerTrigger(0, 1);
    allocate_call_timer->SetCallback(_OnAllocateCallTimeout, nullptr, nullptr, 0);
}

void CallRecord::Uninitialise() {
    // The head is read afresh on each pass, since Free takes the record off the list and may free
    // its recording legs too. The lock is given up before Free runs.
    for (;;) {
        CallRecord* record;
        {
            PALock lock("CallRecord::Uninitialise");
            record = static_cast<CallRecord*>(call_records.FirstObject());
        }
        if (record == nullptr)
            break;
        record->Free();
    }
    for (;;) {
        CallRecord* record;
        {
            PALock lock("CallRecord::Uninitialise");
            record = static_cast<CallRecord*>(call_freed.FirstObject());
        }
        if (record == nullptr)
            break;
        // The delay of deleteTimer is not waited for; permission is given here so that the
        // destructor does not stop the program.
        record->deleteAllowed = true;
        delete record;
    }
    // The trigger goes before the queue it watches.
    delete global_queue;
    global_queue = nullptr;
    {
        PALock lock("CallRecord::Uninitialise");
        // The records are gone by now, so their messages are back in the pool. The pointers are
        // cleared under the lock so that a late post finds null and fails instead of using a
        // deleted queue.
        delete msgq_free;
        msgq_free = nullptr;
        delete global_msgq;
        global_msgq = nullptr;
    }
    for (OSTimerTrigger** t : {&login_idle_timer, &wrapup_timer, &allocate_call_timer}) {
        (*t)->Cancel();
        delete *t;
        *t = nullptr;
    }
}

void CallRecord::ValidateThread() {
    // Before the call-control task is known, every thread counts as the wrong one.
    if (cr_task == nullptr || OSTask::GetCurrentTask() != cr_task)
        os_fatal("CallRecord in WRONG Thread");
}

// ---- timers -----------------------------------------------------------------------

void CallRecord::StartIdleTimer() {
    int t = App().loginIdleTime;
    if (t == 0)
        return;
    os_print("CallRecord::StartIdleTimer %d", t);
    login_idle_timer->SetTimer(static_cast<unsigned long>(t) * 1000);
}

void CallRecord::ResetIdleTimer(bool force) {
    int t = App().loginIdleTime;
    // Without force, a restart needs both an idle time and a running timer, so call activity
    // cannot arm a timer that StopIdleTimer has cancelled.
    if (!force && (t == 0 || !Running(login_idle_timer)))
        return;
    os_print("CallRecord::ResetIdleTimer %d", t);
    login_idle_timer->SetTimer(static_cast<unsigned long>(t) * 1000);
}

void CallRecord::StopIdleTimer() {
    if (!Running(login_idle_timer))
        return;
    os_print("CallRecord::StopIdleTimer");
    login_idle_timer->Cancel();
}

void CallRecord::_OnIdleTimeout(OSObj*, void*, unsigned long) {
    os_print("CallRecord::_OnIdleTimeout");
    bool connected = false;
    {
        PALock lock("CallRecord::_OnIdleTimeout");
        OSListIterator it(&call_records);
        for (OSListObj* o; (o = it.Next()) != nullptr && !connected;)
            connected = static_cast<CallRecord*>(o)->state == Connected;
    }
    // A connected call means the station is in use, so a new period of the same length begins
    // instead of a logout.
    if (connected) {
        int t = App().loginIdleTime;
        os_print("CallRecord::ResetIdleTimer %d", t);
        login_idle_timer->SetTimer(static_cast<unsigned long>(t) * 1000);
        return;
    }
    RasClient* gatekeeper = App().gatekeeper;
    // The station logs itself out once it has been idle this long.
    if (gatekeeper != nullptr && gatekeeper->GetState() == RasClient::Registered)
        gatekeeper->Unregister();
}

void CallRecord::StartWrapUpTimer() {
    // A wrap-up time of 10 arms the timer for 9000 ms, 2 for 1000 ms and 1 for 500 ms; 0 arms
    // nothing.
    int w = App().wrapUpTime;
    if (w == 0)
        return;
    os_print("CallRecord::StartWrapUpTimer %d", w);
    // The timer ends a second early, so that the PBX sees the agent free
    // when the wrap-up time it set is over; a short time still leaves 500 ms.
    wrapup_timer->SetTimer(w > 1 ? static_cast<unsigned long>(w) * 1000 - 1000 : 500);
}

void CallRecord::StopWrapUpTimer() {
    if (!Running(wrapup_timer))
        return;
    os_print("CallRecord::StopWrapUpTimer");
    wrapup_timer->Cancel();
}

void CallRecord::_OnWrapUpTimeout(OSObj*, void*, unsigned long) {
    os_print("CallRecord::OnWrapUpTimeout");
    App().PostWrapUpTimeout();
}

void CallRecord::_OnAllocateCallTimeout(OSObj*, void*, unsigned long) {
    // The spare is an ordinary outgoing record: it goes on call_records and is announced to the
    // partner link if there is one.
    App().newCall = new CallRecord(false, false, nullptr, false);
    // Disarmed until the phone application asks for the next spare record.
    allocate_call_timer->Cancel();
}

void CallRecord::_TimerCallback(OSObj* record, void*, unsigned long) {
    reinterpret_cast<CallRecord*>(record)->TimerCallback();
}

void CallRecord::TimerCallback() {
    // An untyped message that stands in for the far end's, because the handlers expect one.
    H323Message scratch(H323Message::NoType);
    // The walk through proceeding, alerting and connect stands in for a far
    // end that is not there; a record with a call hears the real one.
    bool walk = call == nullptr;
    if (!walk && (state == Dialling || state == Proceeding || state == Alerting))
        TraceCR("TimerCallback - the call reports its own progress; state %d left alone", static_cast<int>(state));
    switch (state) {
    case OutgoingAdmission:
    case IncomingAdmission: {
        // An empty message serves as the admission, so the call goes on without waiting for an
        // answer from the gatekeeper.
        RasMessage admitted;
        OnCallAllowed(admitted);
        break;
    }
    case Dialling:
        if (!walk)
            break;
        // Each step handles one event and arms the timer for the next; the state found at the next
        // tick decides what follows.
        OnProceeding(scratch, nullptr);
        timer->SetTimer(kWalkAlertingMs);
        break;
    case Proceeding:
        if (!walk)
            break;
        OnAlerting(scratch, nullptr);
        timer->SetTimer(kWalkConnectMs);
        break;
    case Alerting:
        if (walk)
            OnConnect(scratch, nullptr);
        break;
    case SIPSession:
        OnSessionConnected();
        break;
    case AuthorisationWait:
    case AuthorisationWait2:
        // Only traced: the call keeps waiting and the timer is not armed again here.
        TraceCR("TimerCallback - warning - user authorisation taking too long");
        break;
    default:
        break;
    }
}
