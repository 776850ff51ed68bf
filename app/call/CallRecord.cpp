/*
 * Runs one phone call from dialling or Setup to release, in step with its signalling call, its
 * audio stream and the partner links. User operations are posted as pooled messages and drained by
 * MsgQCallback on the call-control thread; events of the bound call arrive through the On methods.
 * Both meet in SetState for the call's progress and in SetCutState for its audio path, which
 * report changes to the application. Lists, queues and party texts are shared under PALock. Free
 * ends a record, and a timer deletes it later. Initialise must run before messages can be posted.
 */
#include "app/call/CallRecord.h"

#include "app/call/CallRecordTask.h"
#include "app/call/PALock.h"
#include "app/call/PartnerClientLink.h"
#include "app/call/PartnerServerLink.h"
#include "app/call/PhoneAppServices.h"
#include "app/call/SS_Pickup.h"
#include "app/call/TranslateString.h"
#include "h323/APDU.h"
#include "h323/BearerCapability.h"
#include "h323/CTInitiateArg.h"
#include "h323/CallIdentityArg.h"
#include "h323/CpRequestArg.h"
#include "h323/ExtendedServiceArg.h"
#include "h323/MWIActivateArg.h"
#include "h323/OutOfOfficeArg.h"
#include "h323/PickrequArg.h"
#include "h323/tables/H4507_module.h"
#include "h323/tables/ZV_module.h"
#include "h323/H323Call.h"
#include "h323/H450Service.h"
#include "h323/MSA.h"
#include "h323/MakerIdentity.h"
#include "h323/tables/H225_module.h"
#include "kernel/CriticalSection.h"
#include "kernel/OSBuf.h"
#include "network/AsyncSocket.h"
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
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Indexed by CutState, so the order has to follow the enum; CutName checks the range before it
// reads here.
const char* const cutStateStr[kCutStates] = {
    "cutNone", "cutDial", "cutAlerting", "cutThru", "cutBusy", "cutPresenting", "cutHold", "cutCallWaiting",
    "cutTone", "cutNU",
};

// The lists divide the records by stage: ordinary ones stay in call_records and call-independent
// ones in call_independent until Free, which moves both kinds to call_freed. Only membership of
// call_records lets a record take messages.
OSIndirectList CallRecord::call_records;
OSIndirectList CallRecord::call_freed;
OSIndirectList CallRecord::call_independent;
SS_Pickup* CallRecord::ss_pickup = nullptr;
OSQueue* CallRecord::msgq_free = nullptr;
OSQueue* CallRecord::global_msgq = nullptr;
OSQTrigger* CallRecord::global_queue = nullptr;
OSTimerTrigger* CallRecord::login_idle_timer = nullptr;
OSTimerTrigger* CallRecord::wrapup_timer = nullptr;
OSTimerTrigger* CallRecord::allocate_call_timer = nullptr;
uint32_t CallRecord::next_localid = 1;

namespace {

void Warn(const char* fmt, ...) OS_PRINTF(1, 2);
// Text beyond 255 characters is cut, and without a console the warning is dropped.
void Warn(const char* fmt, ...) {
    if (Console == nullptr)
        return;
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    Console->Warning("%s", text);
}

// A record used before the application object exists stops the program with a message instead of
// running into a null pointer.
PhoneAppServices& App() {
    if (theApp == nullptr)
        os_fatal("CallRecord - no phone application");
    return *theApp;
}

const char* CutName(int c) { return c >= 0 && c < kCutStates ? cutStateStr[c] : "???"; }

// Under PALock.
bool Holds(const OSIndirectList& list, const CallRecord* record) {
    // The list head is itself a link, so the walk ends when it comes round to it. Only addresses
    // are compared and the record is not followed, so a pointer to a deleted record can be asked
    // about.
    for (const OSLink* link = list.next; link != &list; link = link->next) {
        if (static_cast<const CallRecord*>(link->obj) == record)
            return true;
    }
    return false;
}

// The shared timers are null before Initialise and after Uninitialise; a null timer counts as not
// running.
bool Running(const OSTimerTrigger* timer) { return timer != nullptr && timer->State() == OSTrigger::kWait; }

// Under PALock: a message from the pool, or null when none is left.
CallMsg* TakeMessage() {
    // Before Initialise and after Uninitialise there is no pool. That gives the same answer as an
    // empty one, so callers have a single failure to handle.
    if (CallRecord::msgq_free == nullptr)
        return nullptr;
    auto* msg = static_cast<CallMsg*>(CallRecord::msgq_free->FirstObject());
    if (msg != nullptr)
        CallRecord::msgq_free->Remove(msg);
    return msg;
}

// Sets every field, because a pooled message still carries the arguments of its last use. A null
// text becomes an empty one.
void Fill(CallMsg& msg, CallMsg::MsgId id, UString* a, UString* b, UString* c, CallRecord* other, int n) {
    msg.id = id;
    msg.a = a != nullptr ? *a : UString();
    msg.b = b != nullptr ? *b : UString();
    msg.c = c != nullptr ? *c : UString();
    msg.n = n;
    msg.other = other;
}

// Delete, Reject, Disconnect and Pickup end in Free, which has already put the rest of the
// record's queue back into the pool, so the drain loop must not go on with the record after them.
bool StopsDraining(int id) {
    return id == CallMsg::Delete || id == CallMsg::Reject || id == CallMsg::Disconnect || id == CallMsg::Pickup ||
           id == CallMsg::WrapUpDone;
}

}  // namespace

// Appends what can be dialled: + becomes 00, digits, # and * are kept, and anything else is
// dropped. "+44 20-7*" adds "0044207*". Because it appends, digits can arrive piece by piece; a
// null text adds nothing.
void AddToTelephoneNumber(UString& number, UString& digits) {
    const char* p = digits;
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
    // The trigger, the timers and the offer exist before the record joins a list, because from
    // then on PostCallMessage accepts it. A call-independent record leaves the constructor early:
    // it gets no media stream, no place among the calls and no announcement to the partner.
    msgTrigger = new OSQTrigger(&msgq, 1, 0, 0);
    deleteTimer = new OSTimerTrigger(0, 1);
    timer = new OSTimerTrigger(0, 1);
    created = os_clock();
    this->partner = partner != nullptr ? partner : "";
    TraceCR("CallRecord");
    localId = next_localid++;
    // Zero is skipped when the 32-bit counter wraps. Exists compares this number, so that a new
    // record at a deleted one's address is not mistaken for it.
    if (localId == 0)
        localId = next_localid++;
    msgTrigger->SetCallback(_MsgQCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    deleteTimer->SetCallback(_DeleteCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    this->callIndependent = callIndependent;
    this->incoming = incoming;
    // The station's setting is the first value; for an incoming call CallListener replaces it with
    // the type of the call that arrived.
    isSIP = App().use_sip ? 1 : 0;
    cutState = incoming ? cutNone : cutDial;
    local_cn = App().user_name;
    local_telephoneNumber = App().extension;
    BuildOffer();
    timer->SetCallback(_TimerCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    if (callIndependent) {
        PALock lock("CallRecord");
        call_independent.Append(this);
        return;
    }
    // An indirect partner gets no stream, so media stays null for the whole life of the record.
    // That is why the code below tests it before use.
    if (!IndirectPartner) {
        media = new MediaStream(1, false);
        media->SetDTMFCallback(_OnRtpDtmf, this);
    }
    {
        PALock lock("CallRecord");
        call_records.Append(this);
    }
    // A record made on the partner's word is not announced back to it.
    if (App().pots_partner != nullptr && !fromPartner)
        App().pots_partner->NewCall(this);
}

// The order is the order of preference, the same that ChooseAudioCap follows on the far end's set:
// G.722, A-law, mu-law. The audio codecs share one group as alternatives, while each way of
// sending digits has a group of its own because it is used beside the audio.
void CallRecord::BuildOffer() {
    caps = new MSCaps();
    MSCapsGroup* audio = caps->AddGroup();
    caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG722_64k, 3), audio);
    caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 30), audio);
    caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 30), audio);
    caps->Add(new MSCap(MSCap::kReceiveUserInput, MSCap::kBasicString), caps->AddGroup());
    caps->Add(new MSCap(MSCap::kReceiveUserInput, MSCap::kDtmf), caps->AddGroup());
    caps->Add(new MSCap(MSCap::kTelephoneEvent, 101, "0-15"), caps->AddGroup());
    offerG722 = true;
}

// deleteAllowed is set by _DeleteCallback and Uninitialise just before they delete; a delete from
// anywhere else stops the program.
CallRecord::~CallRecord() {
    if (!deleteAllowed)
        os_fatal("CallRecord::~CallRecord - not allowed to delete at this time");
    TraceCR("~CallRecord");
    {
        PALock lock("~CallRecord");
        call_freed.Remove(this);
        call_records.Remove(this);
        ReturnMessages();
    }
    delete msgTrigger;
    delete deleteTimer;
    delete timer;
    delete rxChannel;
    delete cutThruMSA;
    delete recorder;
    delete media;
    delete caps;
    delete remote_caps;
    delete txFastStart;
}

// Runs under PALock. The pool is filled once and never topped up, so a message lost here would
// bring posting nearer to failure for good. Once the pool itself is gone, the messages are deleted
// instead.
void CallRecord::ReturnMessages() {
    while (auto* msg = static_cast<CallMsg*>(msgq.FirstObject())) {
        msgq.Remove(msg);
        if (msgq_free != nullptr)
            msgq_free->Insert(msg);
        else
            delete msg;
    }
}

// Ends the record but leaves the object standing. It leaves the live lists, so no further message
// is accepted, gives up its media and capabilities, and arms deleteTimer. Deletion has to wait
// because SetState still posts the record's pointer to the application after this returns. A
// second Free is fatal, so code that may meet an ended record tests freed first.
void CallRecord::Free() {
    if (freed.load())
        os_fatal("CallRecord::Free twice");
    freed.store(true);
    TraceCR("Free");
    admission = nullptr;
    // Done while this record's stream still exists, since the stream has to be taken out of the
    // other streams' mixes.
    LeaveConferences();
    if (recorder != nullptr) {
        if (media != nullptr)
            media->UnbindRx(false);
        delete recorder;
        recorder = nullptr;
    }
    {
        PALock lock("CallRecord::Free");
        call_records.Remove(this);
        call_independent.Remove(this);
        call_freed.Append(this);
        ReturnMessages();
    }
    // The absence text is shown only for a call that never connected. The exchange lets just the
    // first caller through, so it appears once.
    if (oooCode != 0 && !wasConnected && !oooShown.exchange(true)) {
        UString text;
        FormatOOO(text);
        App().PostDisplayMessage(50, text);
    }
    {
        PALock lock("CallRecord::Free");
        // StartWrapUpTimer later reads the time from the application, so only a call that was
        // current, had connected and had a URL leaves its own value there.
        if (App().current_call == this && wasConnected && (!remoteURL.IsEmpty() || !localURL.IsEmpty()))
            App().wrapUpTime = wrapUpTime;
    }
    // Must come before the media is deleted: it disconnects a call that is still bound, and
    // CallFinished then reads the stream's statistics. If SetState itself called Free, the state
    // is already Released, so no second history row or state report follows.
    SetState(Released, false, false);
    if (App().pots_partner != nullptr)
        App().pots_partner->DelCall(this);
    if (media != nullptr) {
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
    deleteTimer->SetTimer(kDeleteDelayMs);
}

// Works in both directions: a record that holds a conference lets each member go, and a member
// leaves its holder. Recording legs are freed with the call they record. A member's bonded is
// cleared first, so that the leg's own Free does not come back into this list while it is being
// emptied.
void CallRecord::LeaveConferences() {
    while (auto* member = static_cast<CallRecord*>(conference.FirstObject())) {
        member->bonded = nullptr;
        conference.Remove(member);
        if (media != nullptr)
            media->ConferenceRemove(member->media);
        if (member != this && member->recordingLeg && !member->freed.load())
            member->Free();
    }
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
    // Changes of progress go through here. freeAtRelease makes a release end the record too. quiet
    // holds back the report to the application, except after a release that frees; without it a
    // report is made only if the state really changed.
    State old = state;
    // Entering and leaving Connected both restart an idle timer that is running, so the idle time
    // counts from the end of the last conversation.
    if (old == Connected)
        ResetIdleTimer(false);
    state = s;
    // Once something has been dialled the dial tone stops. With nothing dialled yet, the same
    // states leave it playing.
    if ((s == OutgoingAdmission || s == Dialling || s == AuthorisationWait) && Dialled())
        SetCutState(cutNone);
    if (s == Connected) {
        wasConnected = true;
        ResetIdleTimer(false);
        AutoBondConf();
    }
    if (s == Released) {
        // Only the first change to Released writes a row, and only for placed calls. Recording
        // legs are left out, and so are service destinations, which begin with !, such as
        // "!LeaveRecording".
        if (old != Released && !incoming && !callIndependent && !recordingLeg && destination[0] != '!')
            PostHistoryRow();
        // A call still bound at this point is told to disconnect before CallFinished collects its
        // statistics and unbinds it.
        if (call != nullptr) {
            call->Disconnect(H323Reason(kReleaseReason));
            CallFinished(1);
        }
        ReleasePartners();
        if (App().pots_partner != nullptr)
            App().pots_partner->Release(this, kReleaseReason);
        // Free sets Released again, finds the state unchanged and reports nothing. The one report
        // is made here, after the record has ended.
        if (freeAtRelease) {
            Free();
            App().PostCallState(this);
            return;
        }
    }
    if (!quiet && state != old)
        App().PostCallState(this);
}

// The nine texts are copied under one hold of PALock, so they belong to the same moment, and the
// application is called only after the lock has been let go.
void CallRecord::PostHistoryRow() {
    UString row[9];
    {
        PALock lock("CallRecord::PostHistoryRow");
        const UString* texts[9] = {&telephoneNumber, &cn,           &remoteTelephone,   &remoteMobile, &remoteHome,
                                   &remoteSpare1,    &remoteSpare2, &remoteObjectClass, &remoteGUID};
        for (int i = 0; i < 9; ++i)
            row[i] = *texts[i];
    }
    App().PostSetLNR(row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7], row[8], wasConnected);
}

// A destination alone is enough, so a call placed by address without digits also stops the dial
// tone.
bool CallRecord::Dialled() {
    PALock lock("CallRecord::Dialled");
    return !telephoneNumber.IsEmpty() || !destination.IsEmpty();
}

bool CallRecord::NameUnknown() {
    PALock lock("CallRecord::NameUnknown");
    return cn.IsEmpty();
}

void CallRecord::AddDialled(UString& digits) {
    PALock lock("CallRecord::AddDialled");
    AddToTelephoneNumber(telephoneNumber, digits);
}

void CallRecord::ReleasePartners() {
    PALock lock("cr_partner_list");
    OSListIterator it(&App().partners);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (auto* link = dynamic_cast<PartnerServerLink*>(o))
            link->SendOutRelease(this, kReleaseReason);
    }
}

// Setting the present state does nothing. A caller that needs the same state reported again has to
// pass through another one first, as TakeFastStartMedia does. While the call is conferenced, a
// change to cutNone is stored but not reported.
void CallRecord::SetCutState(CutState c) {
    TraceCR("SetCutState - %s --> %s", CutName(cutState), CutName(c));
    if (c == cutState)
        return;
    cutState = c;
    // CompleteCutThru traces the delay from this moment.
    if (c == cutThru)
        cutThruTime = os_clock();
    if (c == cutNone && IsConferenced(false))
        return;
    App().PostCallAudioState(this);
}

void CallRecord::TraceCR(const char* fmt, ...) {
    char text[512] = "CallRecord::";
    // The message is written behind the 12-character prefix in the same buffer, which leaves 500
    // bytes for it including the end mark; longer text is cut.
    constexpr size_t kPrefix = sizeof "CallRecord::" - 1;
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text + kPrefix, sizeof text - kPrefix, fmt, args);
    va_end(args);
    const char* callId = call != nullptr ? call->GetCallId() : nullptr;
    os_print("%-90s | CR=%p,partner=%s,confId=%s,callId=%s", text, static_cast<void*>(this),
             static_cast<const char*>(partner), static_cast<const char*>(confId), callId != nullptr ? callId : "");
}

// Has to run while the stream exists and the call is still bound: it reads the statistics, passes
// them with the call to the gatekeeper client and only then unbinds. If the stream gives no
// statistics, null is passed. A SIP call is not reported to the gatekeeper.
void CallRecord::CallFinished(int reason) {
    _rtp_callstats stats{};
    bool have = media != nullptr && media->GetRtpStats(&stats) == 0;
    if (have)
        TraceCR("CallFinished - RTP Stats: dropped pkt %lu, jitter changed %lu, seq err %lu, missed cb %lu, "
                "dsp rx full %lu, dsp tx full %lu",
                static_cast<unsigned long>(stats.value[2]), static_cast<unsigned long>(stats.value[3]),
                static_cast<unsigned long>(stats.value[4]), static_cast<unsigned long>(stats.value[5]),
                static_cast<unsigned long>(stats.value[6]), static_cast<unsigned long>(stats.value[7]));
    if (isSIP == 0 && App().ras_client != nullptr)
        App().ras_client->CallFinished(dynamic_cast<H323Call*>(call), reason, have ? &stats : nullptr);
    Unbind();
}

// ---- conference and recording predicates -----------------------------------------

bool CallRecord::IsConferenced(bool includeSpecial) {
    // Being bonded to another record counts at once. Among the record's own members, recording
    // legs and automatic conference and listen calls count only with includeSpecial. A call that
    // is merely being recorded therefore gives false for false and true for true.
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
    // Mode 5 counts as recorded without a leg in the conference; accordingly SendConnect and
    // OnConnect start no leg in that mode.
    if (autoRecordMode == 5)
        return true;
    OSListIterator it(&conference);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (static_cast<CallRecord*>(o)->recordingLeg)
            return true;
    }
    return false;
}

// One blanked member is enough for the whole conference to count as blanked, whichever record
// carries the flag.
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

// Code 2 with the text "until two" gives the translated "At Lunch " followed by "until two". Codes
// outside 1 to 4 give the text alone. Code 0 leaves out untouched, so the null entry of the table
// is never read.
void CallRecord::FormatOOO(UString& out) {
    static const char* const kPrefixes[] = {nullptr, "In Meeting ", "At Lunch ", "On Holiday ", "Off Site "};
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
    // Live means being in call_records, so both an ended record and a call-independent one give
    // false. The pointer may be stale.
    PALock lock("CallRecord::IsLive");
    return record != nullptr && Holds(call_records, record);
}

bool CallRecord::IsFreed(const CallRecord* record) {
    PALock lock("CallRecord::IsFreed");
    return record != nullptr && Holds(call_freed, record);
}

// A later record can be given a deleted one's address, so the number has to match as well. The
// record is read only after a list has shown that it still exists, and under the same lock that
// its destructor needs to leave the lists.
bool CallRecord::Exists(const CallRecord* record, uint32_t id) {
    if (record == nullptr)
        return false;
    PALock lock("CallRecord::Exists");
    const bool held = Holds(call_records, record) || Holds(call_freed, record) || Holds(call_independent, record);
    return held && record->localId == id;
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
    // False means that nothing was queued: the record has ended, is call-independent, or the pool
    // is empty. The check, the taking of a message and the append share one hold of PALock, so
    // Free cannot remove the record between them.
    PALock lock("PostCallMessage");
    // Only the list is asked: the record behind a stale pointer may be gone.
    if (record == nullptr || !Holds(call_records, record)) {
        Warn("PostCallMessage to call that has been freed %p,%d", static_cast<void*>(record), static_cast<int>(id));
        return false;
    }
    CallMsg* msg = TakeMessage();
    if (msg == nullptr) {
        Warn("PostCallMessage - no messages left");
        return false;
    }
    Fill(*msg, id, a, b, c, other, n);
    record->msgq.Append(msg);
    return true;
}

bool CallRecord::PostGlobalCallMessage(CallMsg::MsgId id, UString* a, UString* b, UString* c, CallRecord* other,
                                       int n) {
    PALock lock("PostGlobalCallMessage");
    // Without a global queue no message is taken, so none is lost from the pool.
    CallMsg* msg = global_msgq != nullptr ? TakeMessage() : nullptr;
    if (msg == nullptr) {
        Warn("PostGlobalCallMessage - no messages left");
        return false;
    }
    Fill(*msg, id, a, b, c, other, n);
    global_msgq->Append(msg);
    return true;
}

// Serves the triggers of the records and of the global queue; the latter is registered with a null
// record. A record that was freed after its trigger fired is no longer in call_records and is left
// alone.
void CallRecord::_MsgQCallback(OSObj* record, void*, unsigned long) {
    ValidateThread();
    PALock lock("_MsgQCallback");
    auto* self = reinterpret_cast<CallRecord*>(record);
    if (self == nullptr) {
        GlobalMsgQCallback(lock);
        return;
    }
    if (!Holds(call_records, self))
        return;
    self->MsgQCallback(lock);
}

// Takes each message off the queue under PALock, runs it with the lock released, since the
// operations call out to the signalling and the application, and locks again to put the message
// back. While an operation runs its message is on no queue, so a Free inside it returns the other
// messages but not this one, which would otherwise reach the pool twice.
void CallRecord::MsgQCallback(PALock& lock) {
    while (auto* msg = static_cast<CallMsg*>(msgq.FirstObject())) {
        msgq.Remove(msg);
        lock.Leave();
        msgTrigger->Clear();
        // Copied, because the message belongs to the pool again by the time StopsDraining is
        // asked.
        int id = msg->id;
        TraceCR("MsgQCallback msg=%d (%s)", id, CallMsg::Name(id));
        switch (id) {
        case CallMsg::Delete:
            clearedLocally = true;
            Free();
            break;
        case CallMsg::Reject:
        case CallMsg::Disconnect:
            clearedLocally = true;
            SetState(Released, true, false);
            break;
        case CallMsg::ToneComplete:
            toneBeforeSpeech = false;
            SetCutState(cutThru);
            break;
        case CallMsg::MCIDRequest:
            MCIDRequest();
            break;
        case CallMsg::Dial:
            Dial(msg->a, msg->b, msg->c);
            break;
        case CallMsg::DialDigits:
            DialDigits(msg->a, nullptr);
            break;
        case CallMsg::DialName:
            DialName(msg->a);
            break;
        case CallMsg::Hold:
            Hold();
            break;
        case CallMsg::Retrieve:
            Retrieve();
            break;
        case CallMsg::Answer:
            SendConnect(false);
            break;
        case CallMsg::Transfer:
            // The target may have ended since the message was posted.
            Transfer(IsLive(msg->other) ? msg->other : nullptr);
            break;
        case CallMsg::Record:
            StartRecording(msg->a, msg->b);
            break;
        case CallMsg::Conference:
            Conference();
            break;
        case CallMsg::CompleteCutThru:
            CompleteCutThru();
            break;
        case CallMsg::Park: {
            // The local copy keeps the narrow text alive for the length of the call.
            UString text(msg->b);
            Park(static_cast<wchar_t*>(msg->a), const_cast<char*>(static_cast<const char*>(text)), msg->n);
            break;
        }
        case CallMsg::Pickup: {
            UString number(msg->b);
            Pickup(static_cast<wchar_t*>(msg->a), const_cast<char*>(static_cast<const char*>(number)), msg->n);
            break;
        }
        case CallMsg::SendToVoicemail:
            SendToVoicemail();
            break;
        case CallMsg::AccountCode:
            AccountCode(msg->a);
            break;
        case CallMsg::Blank:
            StartBlanking();
            break;
        default:
            break;
        }
        lock.Enter("MsgQCallback");
        msgq_free->Insert(msg);
        if (StopsDraining(id))
            break;
    }
}

void CallRecord::GlobalMsgQCallback(PALock& lock) {
    while (auto* msg = static_cast<CallMsg*>(global_msgq->FirstObject())) {
        global_msgq->Remove(msg);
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
        // The pool gets its kMessages messages here and no more later, so posting fails while all
        // of them are in use. The global queue has to exist before the trigger that is made on it
        // below.
        msgq_free = new OSQueue(1);
        for (int i = 0; i < kMessages; ++i)
            msgq_free->Append(new CallMsg());
        global_msgq = new OSQueue(1);
    }
    if (ss_pickup == nullptr)
        ss_pickup = new SS_Pickup();
    global_queue = new OSQTrigger(global_msgq, 1, 0, 0);
    // The null record tells _MsgQCallback that the global queue is meant.
    global_queue->SetCallback(_MsgQCallback, nullptr, nullptr, 0);
    login_idle_timer = new OSTimerTrigger(0, 1);
    login_idle_timer->SetCallback(_OnIdleTimeout, nullptr, nullptr, 0);
    wrapup_timer = new OSTimerTrigger(0, 1);
    wrapup_timer->SetCallback(_OnWrapUpTimeout, nullptr, nullptr, 0);
    allocate_call_timer = new OSTimerTrigger(0, 1);
    allocate_call_timer->SetCallback(_OnAllocateCallTimeout, nullptr, nullptr, 0);
}

// Frees the live records first and then deletes the freed ones at once, without waiting for their
// delete timers. Each round reads the head of the list afresh under the lock and lets the lock go
// before touching the record, because Free takes PALock itself and can end other records with it,
// such as recording legs.
void CallRecord::Uninitialise() {
    for (;;) {
        CallRecord* record;
        {
            PALock lock("CallRecord::Uninitialise");
            record = static_cast<CallRecord*>(call_records.FirstObject());
            if (record == nullptr)
                record = static_cast<CallRecord*>(call_independent.FirstObject());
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
        record->deleteAllowed = true;
        delete record;
    }
    delete ss_pickup;
    ss_pickup = nullptr;
    // The trigger goes before the queue it was made on. The pool goes after the records, which
    // return their messages to it when they end.
    delete global_queue;
    global_queue = nullptr;
    {
        PALock lock("CallRecord::Uninitialise");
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

// PALock protects the lists, queues and shared texts, but not a record's other fields. Those rely
// on running in cr_task, so a queue callback in another task stops the program.
void CallRecord::ValidateThread() {
    if (cr_task == nullptr || OSTask::GetCurrentTask() != cr_task)
        os_fatal("CallRecord in WRONG Thread");
}

// ---- timers -----------------------------------------------------------------------

void CallRecord::StartIdleTimer() {
    // Zero turns the idle logout off. The setting is in seconds: 600 arms the timer for 600000 ms.
    int t = App().loginIdleTime;
    if (t == 0)
        return;
    os_print("CallRecord::StartIdleTimer %d", t);
    login_idle_timer->SetTimer(static_cast<unsigned long>(t) * 1000);
}

// Without force only a running timer is restarted, so that call activity does not begin an idle
// count that was never started or has been stopped. force skips both tests.
void CallRecord::ResetIdleTimer(bool force) {
    int t = App().loginIdleTime;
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

// A connected call counts as activity however long it lasts: the timer is armed for another full
// period and nothing else happens.
void CallRecord::_OnIdleTimeout(OSObj*, void*, unsigned long) {
    os_print("CallRecord::_OnIdleTimeout");
    bool connected = false;
    {
        PALock lock("CallRecord::_OnIdleTimeout");
        OSListIterator it(&call_records);
        for (OSListObj* o; (o = it.Next()) != nullptr && !connected;)
            connected = static_cast<CallRecord*>(o)->state == Connected;
    }
    if (connected) {
        int t = App().loginIdleTime;
        os_print("CallRecord::ResetIdleTimer %d", t);
        login_idle_timer->SetTimer(static_cast<unsigned long>(t) * 1000);
        return;
    }
    RasClient* gatekeeper = App().ras_client;
    // The station logs itself out once it has been idle this long.
    if (gatekeeper != nullptr && gatekeeper->GetState() == RasClient::Registered)
        gatekeeper->Unregister();
}

void CallRecord::StartWrapUpTimer() {
    // In seconds, with 0 for no wrap-up: 30 arms 29000 ms, 2 arms 1000 ms and 1 arms 500 ms.
    int w = App().wrapUpTime;
    if (w == 0 || wrapup_timer == nullptr)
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
    App().allocated_call = new CallRecord(false, false, nullptr, false);
    // Disarmed until the phone application asks for the next spare record.
    allocate_call_timer->Cancel();
}

void CallRecord::_TimerCallback(OSObj* record, void*, unsigned long) {
    reinterpret_cast<CallRecord*>(record)->TimerCallback();
}

// Moves the record on according to its state. For SIP the timer takes the gatekeeper's place:
// SendARQ arms it, the admission is granted here with an empty message, OnCallAllowed arms it
// again, and SIPSession then leads to SendSetup. A record without a call walks from Dialling to
// Connected, with proceeding and alerting each arming the timer for the next step.
void CallRecord::TimerCallback() {
    H323Message scratch(H323Message::NoType);
    // The walk through proceeding, alerting and connect stands in for a far
    // end that is not there; a record with a call hears the real one.
    bool walk = call == nullptr;
    if (!walk && (state == Dialling || state == Proceeding || state == Alerting))
        TraceCR("TimerCallback - the call reports its own progress; state %d left alone", static_cast<int>(state));
    switch (state) {
    case OutgoingAdmission:
    case IncomingAdmission: {
        RasMessage admitted;
        OnCallAllowed(admitted);
        break;
    }
    case Dialling:
        if (!walk)
            break;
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
        TraceCR("TimerCallback - warning - user authorisation taking too long");
        break;
    default:
        break;
    }
}

// ---- operations -------------------------------------------------------------------

namespace {

// The first argument of Invoke: send the operation at once, or let the next signalling message
// carry it, as SendSetup does to put operations into the Setup.
constexpr int kInvokeNow = 0;
constexpr int kInvokeWithNext = 1;
// Local operation codes of H.450.
constexpr int kRemoteHold = 103;
constexpr int kRemoteRetrieve = 104;
constexpr int kCallTransferIdentify = 7;
constexpr int kCallTransferInitiate = 9;
constexpr int kCpRequest = 106;
constexpr int kPickrequ = 110;
constexpr int kMwiActivate = 80;
constexpr int kMakerAccountCoding = 2;
constexpr int kMakerExtendedService = 25;
// The maker's operations by number.
constexpr int kMakerCallIdentity = 16;
constexpr int kMakerCallClass = 19;
constexpr int kMakerMCIDRequest = 23;
// Admission bandwidth, in units of 100 bit/s.
constexpr int kAdmissionBandwidth = 1280;
// How long a SIP record waits for its admission and its session.
constexpr unsigned long kSIPStepMs = 5;
constexpr uint16_t kProposalChannel = 0xFFFF;
// Logical channel of the call's audio.
constexpr int kAudioChannel = 1;
// Open logical channel reject causes.
constexpr int kDataTypeNotSupported = 2;
constexpr int kMasterSlaveConflict = 10;
constexpr int kProgressElementLength = 2;
constexpr unsigned char kExtensionBit = 0x80;


const char* Text(const UString& s) { return static_cast<const char*>(s); }

// The forward media addresses of a fast-start answer's groups, in order.
const char* const kMediaNames[] = {"Audio", "Video", "Data "};

}  // namespace

// Through the call client, which keeps the context of an invoke that
// expects an answer, so that the answer finds its handler.
bool CallRecord::Invoke(int how, int opcode, OSBuf* argument) {
    // The argument is given away in any case: without a call it is freed here and false is
    // returned, so callers do not free it themselves.
    if (call == nullptr) {
        if (argument != nullptr)
            argument->Free();
        TraceCR("Invoke %d - no call", opcode);
        return false;
    }
    return H323Client::Invoke(how == kInvokeWithNext ? withNextMessage : sendNow, opcode, argument,
                              H450Service::rejectAnyUnrecognizedInvokePdu) >= 0;
}

bool CallRecord::Invoke(int how, const char* oid, OSBuf* argument) {
    // A missing operation identifier is refused in the same way as a missing call, and the
    // argument is freed.
    if (call == nullptr || oid == nullptr) {
        if (argument != nullptr)
            argument->Free();
        TraceCR("Invoke %s - no call", oid != nullptr ? oid : "?");
        return false;
    }
    return H323Client::Invoke(how == kInvokeWithNext ? withNextMessage : sendNow, oid, argument,
                              H450Service::rejectAnyUnrecognizedInvokePdu) >= 0;
}

// Stores the texts under PALock before anything is sent, because the admission request and the
// Setup read them from the record. A number given as "+1 23" is stored as "00123". With a partner
// client the other station places the call, so none is allocated here; a record that already has a
// call is not started again.
void CallRecord::Dial(UString& name, UString& number, UString& destination) {
    UString dialled;
    AddToTelephoneNumber(dialled, number);
    {
        PALock lock("CallRecord::Dial");
        cn = name;
        telephoneNumber = dialled;
        this->destination = destination;
    }
    App().PostCallDialled(this, dialled);
    PartnerClientLink* partnerLink = App().pots_partner;
    if (partnerLink == nullptr) {
        if (call == nullptr) {
            AllocateCall();
            SendARQ(false);
        }
        return;
    }
    partnerLink->Dial(this, name, dialled, destination);
}

void CallRecord::DialName(UString& name) {
    {
        PALock lock("CallRecord::DialName");
        cn = name;
    }
    if (App().pots_partner != nullptr)
        App().pots_partner->DialName(this, name);
    if (call == nullptr) {
        AllocateCall();
        SendARQ(false);
    }
}

// Where digits go depends on how far the call is. Before the Setup they only lengthen
// telephoneNumber, which the Setup carries. In Dialling they are also kept in pendingDigits; in
// Overlap and Connected they are signalled at once. With "12" entered before the Setup and "3"
// after it, the Setup carries 12, and 3 follows when a SetupAck or connect arrives.
void CallRecord::DialDigits(UString& digits, PartnerServerLink* from) {
    App().PostCallDialled(this, digits);
    TellPartners([&](PartnerServerLink& link) {
        // The link that the digits came from does not get them back.
        if (&link != from)
            link.SendOutDigits(this, Text(digits));
    });
    bool stopDialTone = false;
    if (PartnerClientLink* partnerLink = App().pots_partner) {
        partnerLink->DialDigits(this, digits);
        if (state == New)
            SetState(Dialling, false, false);
        if (state == New || state == OutgoingAdmission || state == Dialling || state == Overlap ||
            state == DelayedForRemoteWorking || state == AuthorisationWait)
            AddDialled(digits);
        stopDialTone = global_audioPartner;
    } else {
        switch (state) {
        case New:
            AddDialled(digits);
            AllocateCall();
            SendARQ(false);
            stopDialTone = true;
            break;
        case OutgoingAdmission:
        case AuthorisationWait:
            AddDialled(digits);
            stopDialTone = true;
            break;
        case Dialling:
            AddDialled(digits);
            pendingDigits += digits;
            stopDialTone = true;
            break;
        case Overlap:
            AddDialled(digits);
            if (cutState != cutThru && Dialled())
                SetCutState(cutNone);
            if (call != nullptr) {
                call->Signal(digits, 0);
                if (media != nullptr)
                    media->DTMFDigit(digits, 0);
            }
            return;
        case Connected:
            if (call != nullptr) {
                call->Signal(digits, 0);
                // Text that begins with ! is signalled to the far end but not put into the audio
                // stream as DTMF.
                if (media != nullptr && digits[0] != '!')
                    media->DTMFDigit(digits, 0);
            }
            return;
        default:
            // States without a case of their own, such as Proceeding and Alerting, keep the digits
            // until SendPendingDigits runs.
            pendingDigits += digits;
            return;
        }
    }
    if (stopDialTone && cutState != cutThru && Dialled())
        SetCutState(cutNone);
}

// A failure is not returned: call stays null, and the steps that follow test for it. The same
// holds for an indirect partner, which gets no call. An existing call is kept.
void CallRecord::AllocateCall() {
    if (IndirectPartner || call != nullptr)
        return;
    BearerCapability bearer = BearerCapability::SpeechAlaw();
    H323CallInterface* made = nullptr;
    if (isSIP != 0)
        made = SIPCall::Alloc();
    else
        made = H323Call::Alloc(bearer, App().call_listener);
    if (made == nullptr) {
        TraceCR("AllocateCall - no call");
        return;
    }
    const char* conference = made->GetConferenceId();
    // This is also the identity that a recording leg sends later to name the call it records.
    confId = conference != nullptr ? conference : "";
    Bind(made);
    // The public address reaches the call only if the setting parses as a dotted address; an empty
    // or unreadable one leaves the call without it.
    unsigned long nat = 0;
    if (!App().nat_address.IsEmpty() && SockAddr::ParseDotted(App().nat_address, &nat))
        made->SetNat(DbSystem::NATPublicAddress, nat, App().nat_port);
}

// A second request while one is pending is ignored. The state is set before the timer is armed,
// because TimerCallback acts on the state. A SIP record asks nobody and is admitted after
// kSIPStepMs. For H.323, admission stays null when there is no gatekeeper client or no H.323 call,
// and CallListener takes that as the sign to refuse an incoming call.
void CallRecord::SendARQ(bool incoming) {
    if (state == OutgoingAdmission || state == IncomingAdmission)
        return;
    SetState(incoming ? IncomingAdmission : OutgoingAdmission, false, false);
    if (isSIP != 0) {
        timer->SetTimer(kSIPStepMs);
        return;
    }
    RasClient* gatekeeper = App().ras_client;
    auto* h323 = dynamic_cast<H323Call*>(call);
    if (gatekeeper == nullptr || h323 == nullptr)
        return;
    admission = gatekeeper->CallRequest(h323, static_cast<wchar_t*>(App().user_name),
                                        static_cast<wchar_t*>(telephoneNumber), kAdmissionBandwidth);
}

void CallRecord::SendSetup() {
    if (!callIndependent && call != nullptr) {
        TraceCR("SendSetup");
        SockAddr local(call->GetLocalAddress(), 0);
        MSA* forward = media != nullptr ? media->GetMSA(true) : nullptr;
        if (forward != nullptr) {
            // The offer has one group for both directions: forward under the proposal number
            // 0xFFFF, reverse under channel 1, both in session 1 with the call's local address. An
            // offer left from an earlier attempt is replaced. The codecs follow the preference of
            // BuildOffer, with G.722 only while offerG722 is set.
            delete txFastStart;
            txFastStart = new MSCaps();
            MSCapsGroup* group = txFastStart->AddGroup();
            group->forward = new MSA(*forward);
            group->forward->channel = kProposalChannel;
            group->forward->session = 1;
            group->forward->rtp.SetAddress(local.Address());
            group->forward->rtcp.SetAddress(local.Address());
            group->reverse = new MSA();
            group->reverse->channel = kAudioChannel;
            group->reverse->session = 1;
            // The far end sends to where this side receives: without the
            // RTP address in the receive entry it would have nowhere to send.
            group->reverse->rtp = group->forward->rtp;
            group->reverse->rtcp = group->forward->rtcp;
            if (offerG722)
                txFastStart->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG722_64k, 3), group);
            txFastStart->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 30), group);
            txFastStart->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 30), group);
        }
    }
    // Changed before the Setup goes out, so that digits dialled from here on are also kept as
    // pending; the Setup's number no longer grows.
    SetState(Dialling, false, false);
    if (call != nullptr) {
        // A recording leg names the call it records by that call's confId and gives its own call
        // class as 2. Both operations wait for the next message, so they have to be queued before
        // Setup, which then carries them.
        if (recordingLeg) {
            if (bonded != nullptr) {
                TraceCR("SendSetup sending recorded part CallID %s", Text(bonded->confId));
                CallIdentityArg identity(Text(bonded->confId));
                Invoke(kInvokeWithNext, MakerIdentity::OperationOid(kMakerCallIdentity),
                       H450Service::EncodeArg(identity));
            }
            TraceCR("SendSetup sending callclass 2");
            CallClassArg callClass(2);
            Invoke(kInvokeWithNext, MakerIdentity::OperationOid(kMakerCallClass), H450Service::EncodeArg(callClass));
            call->sendingComplete = true;
        }
        call->Setup(static_cast<wchar_t*>(local_cn), Text(local_telephoneNumber), 0, static_cast<wchar_t*>(cn),
                    Text(telephoneNumber), txFastStart, static_cast<wchar_t*>(destination));
    }
    TellPartners([&](PartnerServerLink& link) { link.SendOutSetup(this); });
}

void CallRecord::SendAlerting() {
    TraceCR("SendAlerting cutThruMSA=%p txFastStart=%p media=%p cutState=%d", static_cast<void*>(cutThruMSA),
            static_cast<void*>(txFastStart), static_cast<void*>(media), static_cast<int>(cutState));
    // Presented is one of the two states in which SendConnect sends a connect on the call, so an
    // answer works from here on.
    SetState(Presented, false, false);
    showURL = true;
    if (call != nullptr)
        call->Alerting(nullptr, 0, 0);
    TellPartners([&](PartnerServerLink& link) { link.SendOutAlerting(this); });
    SetCutState(cutPresenting);
}

// A page only listens: what the caller's group address carries goes to the
// speaker, and the microphone is never sent to an address the caller chose.
void CallRecord::BindSpeech(bool transmit) {
    if (media == nullptr)
        return;
    if (transmit && App().microphone != nullptr)
        media->BindTx(App().microphone);
    if (App().speaker != nullptr)
        media->BindRx(App().speaker);
}

// Answers the call. Without a partner client the connect goes out on this record's call; with one,
// the partner is asked to connect, and audio is opened here only if global_audioPartner is set.
// tone opens the path in cutTone first, and OnToneComplete or the ToneComplete message moves it on
// to cutThru.
void CallRecord::SendConnect(bool tone) {
    toneBeforeSpeech = tone;
    TraceCR("SendConnect Atone=%d fsRecvFwdMSA=%p fsSentFwdMSA=%p media=%p cutState=%d", tone ? 1 : 0,
            static_cast<void*>(cutThruMSA), static_cast<void*>(txFastStart), static_cast<void*>(media),
            static_cast<int>(cutState));
    if (PartnerClientLink* partnerLink = App().pots_partner) {
        if (!global_audioPartner) {
            SetCutState(cutNone);
            partnerLink->Connect(this);
        } else {
            SetCutState(tone ? cutTone : cutThru);
            BindSpeech(true);
            partnerLink->Connect(this);
            TellPartners([&](PartnerServerLink& link) { link.SendOutConnect(this); });
            SetState(Connected, false, false);
            return;
        }
    } else {
        // The path opens now only if fast start has brought the far end's media or the call is a
        // page. Otherwise OnOpenLogicalChannelAck opens it later and reads toneBeforeSpeech to
        // choose between tone and speech.
        if (cutThruMSA != nullptr) {
            SetCutState(tone ? cutTone : cutThru);
        } else if (is_paging) {
            SetCutState(tone ? cutTone : cutThru);
            BindSpeech(false);
        }
        // Tested before SetState below moves the record to Connected, so a second answer finds
        // another state and sends no second connect.
        if ((state == Presented || state == AuthorisationWait2) && call != nullptr) {
            call->Connect(static_cast<wchar_t*>(App().user_name), txFastStart, nullptr);
            TellPartners([&](PartnerServerLink& link) { link.SendOutConnect(this); });
        }
    }
    if (!autoRecordNumber.IsEmpty() && autoRecordMode != 5)
        StartRecording(autoRecordName, autoRecordNumber);
    SetState(Connected, false, false);
}

void CallRecord::Reject() {
    clearedLocally = true;
    SetState(Released, true, false);
}

void CallRecord::SendDisconnect() {
    clearedLocally = true;
    SetState(Released, true, false);
}

// holdState runs as follows: 0 talking, 1 hold asked, 2 held, 3 retrieve asked, 4 hold asked with
// a retrieve waiting, 5 retrieve asked with a hold waiting. A request made while an answer is
// outstanding only switches between 1 and 4 or 3 and 5, and OnRemHoldDone or OnRemRetrieveDone
// acts on it. Hold, Retrieve, Hold in quick succession goes 1, 4, 1 and sends one hold.
void CallRecord::Hold() {
    TraceCR("Hold - Putting call on hold");
    if (state != Connected)
        return;
    switch (holdState) {
    case 0:
        // Set before the walk: the bonded record holds its members in turn and so comes back to
        // this one, where state 1 ends the round.
        holdState = 1;
        if (App().pots_partner != nullptr && !global_audioPartner)
            return;
        if (bonded != nullptr) {
            if (bonded->media != nullptr)
                bonded->media->ConferenceRemove(media);
            bonded->Hold();
        }
        {
            OSListIterator it(&conference);
            for (OSListObj* o; (o = it.Next()) != nullptr;)
                static_cast<CallRecord*>(o)->Hold();
        }
        Invoke(kInvokeNow, kRemoteHold, nullptr);
        if (media != nullptr)
            media->ClearMSA();
        break;
    case 3:
        holdState = 5;
        break;
    case 4:
        holdState = 1;
        break;
    default:
        break;
    }
}

// The counterpart of Hold. Only from 2 is a retrieve sent; from 1 it waits in state 4 for the hold
// to be confirmed, and from 5 it cancels the hold that was waiting.
void CallRecord::Retrieve() {
    switch (holdState) {
    case 1:
        holdState = 4;
        break;
    case 5:
        holdState = 3;
        break;
    case 2: {
        // Set first for the same reason as in Hold: the conference retrieves its members, this
        // record among them, and state 3 stops the second pass.
        holdState = 3;
        TraceCR("Retrieve - Retrieving held call");
        if (App().pots_partner != nullptr && !global_audioPartner)
            return;
        if (bonded != nullptr)
            bonded->Retrieve();
        OSListIterator it(&conference);
        for (OSListObj* o; (o = it.Next()) != nullptr;)
            static_cast<CallRecord*>(o)->Retrieve();
        Invoke(kInvokeNow, kRemoteRetrieve, nullptr);
        break;
    }
    default:
        break;
    }
}

void CallRecord::Transfer(CallRecord* target) {
    // Without a partner client the transfer is an operation on this record's call, so a call is
    // needed. With one, the other station holds the real call.
    if (freed.load() || (App().pots_partner == nullptr && call == nullptr))
        return;
    {
        PALock lock("CallRecord::Transfer");
        // The calls leave the application's list first, so that the count taken further down tells
        // whether the phone has become idle.
        App().GlobalCallRemove(this);
        if (target != nullptr)
            App().GlobalCallRemove(target);
    }
    if (target == nullptr) {
        TraceCR("Transfer - missing info");
    } else {
        // Remembered for the second step: when the far end has answered the identify,
        // OnTransferIdDone sends the initiate and names this target in it.
        transfer_to = target;
        trState = 1;
        if (App().pots_partner != nullptr) {
            App().pots_partner->Transfer(this, target);
        } else {
            TraceCR("Transfer - sending callTransferIdentify");
            Invoke(kInvokeNow, kCallTransferIdentify, nullptr);
        }
    }
    bool none;
    {
        PALock lock("CallRecord::Transfer");
        none = App().GlobalGetNumCalls() == 0;
    }
    if (none) {
        TraceCR("Transfer - no calls left so idle");
        App().PostPhoneIdle();
    }
}

// One request both joins and splits. A conferenced record leaves its holder, then lets its
// ordinary members go and puts each on hold; recording legs and automatic calls stay. Otherwise it
// joins the application's other call. If this record already has members, such as a recording leg,
// it holds the conference; if not, the other call holds it and is made current.
void CallRecord::Conference() {
    if (App().pots_partner != nullptr) {
        App().pots_partner->SendConference(this);
        return;
    }
    if (IsConferenced(false)) {
        if (bonded != nullptr) {
            CallRecord* master = bonded;
            master->conference.Remove(this);
            if (master->media != nullptr)
                master->media->ConferenceRemove(media);
            bonded = nullptr;
            TellPartners([&](PartnerServerLink& link) { link.SendConfUpdate(this); });
        }
        // Collected first, because taking members out would change the list under the iterator.
        std::vector<CallRecord*> members;
        OSListIterator it(&conference);
        for (OSListObj* o; (o = it.Next()) != nullptr;)
            members.push_back(static_cast<CallRecord*>(o));
        for (CallRecord* member : members) {
            if (member->recordingLeg || member->autoConference || member->autoListen)
                continue;
            conference.Remove(member);
            if (media != nullptr)
                media->ConferenceRemove(member->media);
            // Cleared before Hold, which would otherwise pass the hold on to this record through
            // bonded.
            member->bonded = nullptr;
            TellPartners([&](PartnerServerLink& link) { link.SendConfUpdate(member); });
            member->Hold();
        }
        App().PostUpdateDisplay(nullptr);
        return;
    }
    CallRecord* other;
    {
        PALock lock("CallRecord::Conference");
        other = App().GlobalOtherCall(this);
    }
    if (other == nullptr || other == this || !IsLive(other)) {
        // Nothing to join: a conference needs a second call.
        TraceCR("Conference - no other call");
        return;
    }
    if (IsConferenced(true)) {
        TraceCR("Conference - Using this call for conference");
        conference.Append(other);
        other->bonded = this;
        TellPartners([&](PartnerServerLink& link) { link.SendConfUpdate(other); });
        // Brings the other call back if it is held; a call that is not on hold is left as it is.
        other->Retrieve();
        if (media != nullptr && other->media != nullptr)
            media->ConferenceAdd(other->media);
    } else {
        TraceCR("Conference - Other call is conferenced so using it c=%p num already in = %d",
                static_cast<void*>(other), other->conference.ListLength());
        other->conference.Append(this);
        bonded = other;
        TellPartners([&](PartnerServerLink& link) { link.SendConfUpdate(this); });
        other->Retrieve();
        if (other->media != nullptr && media != nullptr)
            other->media->ConferenceAdd(media);
        App().PostSetCurrent(other, false, false);
    }
    App().PostUpdateDisplay(nullptr);
}

void CallRecord::StartRecording(UString& name, UString& number) {
    if (App().pots_partner != nullptr) {
        App().pots_partner->SendRecord(this, name, number);
        return;
    }
    // A running recording makes this a request to stop: its legs are freed and no new one is made.
    // They are collected first, because each Free takes its leg out of the conference being
    // walked.
    std::vector<CallRecord*> legs;
    OSListIterator it(&conference);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* member = static_cast<CallRecord*>(o);
        if (member->recordingLeg && !member->freed.load())
            legs.push_back(member);
    }
    for (CallRecord* leg : legs) {
        TraceCR("StartRecord - StopRecord for %s", Text(name));
        leg->Free();
    }
    if (!legs.empty())
        return;
    TraceCR("StartRecording for %s", Text(name));
    auto* leg = new CallRecord(false, false, nullptr, false);
    conference.Append(leg);
    // Set before Dial, since these two fields shape what follows: SendSetup adds the recorded
    // call's identity, SetState writes no history row for the leg, and CompleteCutThru joins its
    // audio to the recorded call.
    leg->recordingLeg = true;
    leg->bonded = this;
    TellPartners([&](PartnerServerLink& link) { link.SendConfUpdate(leg); });
    {
        PALock lock("CallRecord::StartRecording");
        // The leg calls in the name of the recorded party. A party "Reception" recorded by the
        // user "Desk 4" appears as "Reception(Desk 4)", with the party's number as the calling
        // number.
        leg->local_cn = cn;
        leg->local_telephoneNumber = telephoneNumber;
    }
    leg->local_cn += "(";
    leg->local_cn += App().user_name;
    leg->local_cn += ")";
    UString none;
    UString service("!LeaveRecording");
    leg->Dial(none, number, service);
    App().PostUpdateDisplay(nullptr);
}

void CallRecord::OnToneComplete() {
    toneBeforeSpeech = false;
    SetCutState(cutThru);
}

// Connects the stream once the path is open. It also runs from a queued message, so the path may
// have closed in the meantime; the state is therefore tested again before anything is bound.
void CallRecord::CompleteCutThru() {
    if (media == nullptr)
        return;
    TraceCR("CompleteCutThru %p %d (delay=%d)", static_cast<void*>(cutThruMSA), static_cast<int>(cutState),
            static_cast<int>(os_clock() - cutThruTime));
    if (cutThruMSA != nullptr && cutState == cutThru) {
        // Speaker and microphone follow only the application's current call, and a page gets the
        // speaker alone. A codec of -1 is not given to the stream; OnOpenLogicalChannel rejects
        // the same value as an unsupported type.
        if (App().current_call == this)
            BindSpeech(!is_paging);
        if (cutThruMSA->cap.codec != -1)
            media->SetMSA(cutThruMSA);
    }
    // A call and its recording leg can be cut through in either order, and whichever comes second
    // makes the join. Here the holder adds the members that are already through; further down, a
    // leg adds itself if its call is through and otherwise leaves it to the holder's pass.
    if (!recordingLeg && conference.ListLength() > 0 && bonded == nullptr) {
        TraceCR("CompleteCutThru - delayed cutThru, adding calls to conference");
        OSListIterator it(&conference);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* member = static_cast<CallRecord*>(o);
            if (member->cutState == cutThru && member->media != nullptr)
                media->ConferenceAdd(member->media);
        }
    }
    if (recordingLeg && bonded != nullptr) {
        if (bonded->cutState != cutThru) {
            TraceCR("CompleteCutThru - delaying recording conference due to call not cut thru yet...");
        } else {
            TraceCR("CompleteCutThru - adding recording call to conference");
            if (bonded->media != nullptr)
                bonded->media->ConferenceAdd(media);
        }
    }
}

void CallRecord::ProceedWithCall() {
    TraceCR("ProceedWithCall RemoteWorking delayed outgoing call - now established so sending ARQ");
    if (state == DelayedForRemoteWorking)
        SendARQ(false);
}

void CallRecord::Park(wchar_t* parkedTo, char* text, int position) {
    // Only a connected call can be parked. cpState 1 marks the park as asked, so another request
    // is ignored while it stands.
    if (state != Connected || cpState != 0)
        return;
    cpState = 1;
    if (App().pots_partner != nullptr) {
        UString to(parkedTo);
        App().pots_partner->Park(this, to, text, position);
        return;
    }
    UString parkedName(text != nullptr ? text : "");
    UString number;
    {
        PALock lock("CallRecord::Park");
        number = telephoneNumber;
    }
    CpRequestArg arg(Text(App().extension), static_cast<wchar_t*>(App().user_name), Text(number),
                     static_cast<wchar_t*>(parkedName), nullptr, parkedTo, position);
    Invoke(kInvokeNow, kCpRequest, arg);
}

void CallRecord::Pickup(wchar_t* name, char* number, int position) {
    if (PartnerClientLink* partnerLink = App().pots_partner) {
        UString who(name);
        UString at(number != nullptr ? number : "");
        partnerLink->Pickup(this, who, at, position);
    } else if (isSIP == 0) {
        if (ss_pickup != nullptr)
            ss_pickup->Pickup(name, number, position);
    } else {
        PickrequArg arg(Text(App().extension), static_cast<wchar_t*>(App().user_name), number, name, position);
        Invoke(kInvokeWithNext, kPickrequ, H450Service::EncodeArg(arg));
    }
    // The record served only to ask; the picked-up call arrives as an incoming one and is
    // recognised in OnSS_PickExe. Since the record always ends here, MsgQCallback stops draining
    // after a Pickup.
    Free();
}

// Gives a record for an operation that belongs to no call. It is returned even if no H.323 call
// could be made; Invoke then fails and frees the argument. The record frees itself when a result
// or error arrives, in OnReturnResult or OnReturnError.
CallRecord* CallRecord::GetCallIndependentChannel() {
    auto* record = new CallRecord(false, true, nullptr, false);
    H323Call* made = H323Call::AllocCallIndependent(App().call_listener);
    if (made == nullptr) {
        record->TraceCR("GetCallIndependentChannel - no call");
        return record;
    }
    record->Bind(made);
    unsigned long nat = 0;
    if (!App().nat_address.IsEmpty() && SockAddr::ParseDotted(App().nat_address, &nat))
        made->SetNat(DbSystem::NATPublicAddress, nat, App().nat_port);
    return record;
}

bool CallRecord::OnReturnResult(APDU* result) {
    // The base class dispatches the answer first, while the record is still whole. Then a
    // call-independent record has done its work and ends, unless a handler has freed it already,
    // since a second Free would be fatal.
    bool handled = H323Client::OnReturnResult(result);
    if (callIndependent && !freed.load())
        Free();
    return handled;
}

bool CallRecord::OnReturnError(APDU* error) {
    bool handled = H323Client::OnReturnError(error);
    if (callIndependent && !freed.load())
        Free();
    return handled;
}

bool CallRecord::OnSS_PickrequRes(SService* service, PickrequRes& result) {
    return ss_pickup != nullptr ? ss_pickup->OnSS_PickrequRes(service, result) : true;
}

bool CallRecord::OnSS_PickrequErr(SService* service) {
    return ss_pickup != nullptr ? ss_pickup->OnSS_PickrequErr(service) : true;
}

// A pickExe that answers no pickup of this station's is acknowledged, but
// the next incoming call is not answered because of it.
bool CallRecord::OnSS_PickExe(SService* service, PickExeArg& argument) {
    TraceCR("OnSS_PickupExe");
    // Without a pickup object the answer is the same as for one that declines: the execute is not
    // accepted.
    bool accepted = ss_pickup != nullptr && ss_pickup->OnSS_PickExe(service, argument, this);
    if (!accepted) {
        if (ss_pickup == nullptr && service != nullptr)
            service->ReturnResult();
        TraceCR("OnSS_PickExe - not the pickup this station asked for; not answered by itself");
        return true;
    }
    // OnSetup looks for the 2 after it has run the services in the Setup: it resets the value,
    // makes the call current and connects it at once.
    cpState = 2;
    pickedUp = true;
    return true;
}

void CallRecord::SendToVoicemail() {
    if (App().pots_partner != nullptr) {
        App().pots_partner->SendToVoicemail(this);
        return;
    }
    MWIActivateArg arg(H4507::BasicService::speech, nullptr, nullptr);
    Invoke(kInvokeNow, kMwiActivate, arg);
}

void CallRecord::AccountCode(UString& code) {
    if (App().pots_partner != nullptr) {
        App().pots_partner->SendAccountCode(this, code);
        return;
    }
    AccountCodingArg arg(Text(code));
    Invoke(kInvokeNow, MakerIdentity::OperationOid(kMakerAccountCoding), arg);
}

// Each request turns blanking over. Without a partner client only a recorded call can be blanked.
// The flag and the operation also go to every conference member, because it is the recording leg
// through which the recorder hears of it.
void CallRecord::StartBlanking() {
    if (PartnerClientLink* partnerLink = App().pots_partner) {
        // The partner's answer sets the flag.
        if (blanking)
            partnerLink->SendUnblank(this);
        else
            partnerLink->SendBlank(this);
        return;
    }
    if (!IsRecording())
        return;
    bool stop = blanking;
    if (stop)
        TraceCR("OnFavouriteClick - Sending stopBlanking to %p", static_cast<void*>(this));
    else
        TraceCR("OnFavouriteClick - Sending startBlanking to %p", static_cast<void*>(this));
    blanking = !stop;
    int alternative = stop ? ZV::ExtendedServiceArg::stopBlanking : ZV::ExtendedServiceArg::startBlanking;
    const char* oid = MakerIdentity::OperationOid(kMakerExtendedService);
    Invoke(kInvokeNow, oid, ExtendedServiceArg(alternative, nullptr));
    OSListIterator it(&conference);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* member = static_cast<CallRecord*>(o);
        member->blanking = blanking;
        member->Invoke(kInvokeNow, oid, ExtendedServiceArg(alternative, nullptr));
    }
    TellPartners([&](PartnerServerLink& link) {
        if (blanking)
            link.SendBlank(this);
        else
            link.SendUnblank(this);
    });
    App().PostUpdateDisplay(nullptr);
}

void CallRecord::MCIDRequest() {
    // A desk phone's partner traces the caller on the station that holds
    // the call.
    if (App().pots_partner != nullptr) {
        App().pots_partner->MCIDRequest(this);
        return;
    }
    Invoke(kInvokeNow, MakerIdentity::OperationOid(kMakerMCIDRequest), nullptr);
}

// ---- events of the bound call ---------------------------------------------------------

MSCap* CallRecord::ChooseAudioCap(MSCaps& from) {
    // Tries the codecs in the order of BuildOffer and gives null when the far end has none of
    // them. G.722 is passed over while offerG722 is off, so that it is not chosen where it is not
    // offered.
    MSCap* cap = offerG722 ? from.FindAudioCap(MSCap::kG722_64k, 3) : nullptr;
    if (cap == nullptr)
        cap = from.FindAudioCap(MSCap::kG711Alaw64k, 30);
    if (cap == nullptr)
        cap = from.FindAudioCap(MSCap::kG711Ulaw64k, 30);
    return cap;
}

bool CallRecord::TakeFastStartMedia(MSCaps& answer) {
    MSA* audio = nullptr;
    // Only the first group's forward channel is used, as the far end's audio; the other two are
    // just traced, the third by its text type. If there is no audio, false is returned and the
    // record is unchanged.
    for (int g = 0; g < 3; ++g) {
        MSA* msa = answer.GetForwardMSA(g);
        if (msa == nullptr)
            continue;
        char address[16];
        if (g == 2)
            TraceCR("***** %s %s:%u type %s *****", kMediaNames[g], msa->rtp.AddressStr(address),
                    static_cast<unsigned>(msa->rtp.Port()), msa->cap.dataId.c_str());
        else
            TraceCR("***** %s %s:%u type %u *****", kMediaNames[g], msa->rtp.AddressStr(address),
                    static_cast<unsigned>(msa->rtp.Port()), static_cast<unsigned>(msa->cap.codec));
        if (g == 0)
            audio = msa;
    }
    if (audio == nullptr)
        return false;
    // SetCutState ignores an unchanged state, so a path that is already open is closed first. New
    // media, such as a connect that follows audio from a progress message, is then reported to the
    // application again.
    if (cutState == cutThru)
        SetCutState(cutNone);
    delete cutThruMSA;
    cutThruMSA = new MSA(*audio);
    SetCutState(cutThru);
    return true;
}

// The list lock is held for the whole walk, so tell must not change the list. Entries that are not
// partner-server links are passed over.
void CallRecord::TellPartners(const std::function<void(PartnerServerLink&)>& tell) {
    PALock lock("cr_partner_list");
    OSListIterator it(&App().partners);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (auto* link = dynamic_cast<PartnerServerLink*>(o))
            tell(*link);
    }
}

void CallRecord::SendPendingDigits() {
    if (pendingDigits.IsEmpty())
        return;
    // Emptied before sending, so that the digits go out once although both a SetupAck and a
    // connect lead here.
    UString digits = pendingDigits;
    pendingDigits = "";
    if (call != nullptr)
        call->Signal(digits, 0);
    if (media != nullptr)
        media->DTMFDigit(digits, 0);
}

void CallRecord::ReadParties(H323Message& setup) {
    PALock lock("CallRecord::ReadParties");
    const Asn& uuie = setup.Body();
    const int lists[2] = {H225::Setup_UUIE::sourceAddress, H225::Setup_UUIE::destinationAddress};
    // Side 0 is the caller and fills the far party's texts; side 1 is the called party and fills
    // this station's own. Each list is read up to its first null alias, and a later alias of the
    // same kind replaces an earlier one.
    for (int side = 0; side < 2; ++side) {
        UString& name = side == 0 ? cn : local_cn;
        UString& number = side == 0 ? telephoneNumber : local_telephoneNumber;
        const Asn& aliases = uuie.Get(lists[side]);
        for (unsigned i = 0; !aliases.Get(i).IsNull(); ++i) {
            const Asn& alias = aliases.Get(i);
            switch (alias.Choice()) {
            case H225::AliasAddress::h323_ID:
                if (const wchar_t* text = alias.Get(H225::AliasAddress::h323_ID).WideText())
                    name = text;
                break;
            case H225::AliasAddress::dialedDigits:
                if (const char* text = alias.Get(H225::AliasAddress::dialedDigits).Text())
                    number = text;
                break;
            case H225::AliasAddress::partyNumber: {
                const Asn& e164 = alias.Get(H225::AliasAddress::partyNumber).Get(H225::PartyNumber::e164Number);
                const char* digits = e164.Get(H225::PublicPartyNumber::publicNumberDigits).Text();
                if (digits == nullptr)
                    break;
                bool international = e164.Get(H225::PublicPartyNumber::publicTypeOfNumber).Choice() ==
                                     H225::PublicTypeOfNumber::internationalNumber;
                // An international number is marked with a leading plus: "4420" is stored as
                // "+4420", any other type as the plain digits.
                number = international ? "+" : "";
                number += digits;
                break;
            }
            default:
                break;
            }
        }
    }
}

// Takes the Setup in a fixed order: a third call is refused, the media is chosen, parties and
// services are read, the call is listed, the partners are told, and last the way of answering is
// picked. The services have to come before that choice, because a pickup among them sets the
// cpState it tests.
bool CallRecord::OnSetup(H323Message& message, MSCaps* offer) {
    incoming = true;
    int calls;
    {
        PALock lock("CallRecord::OnSetup");
        calls = App().GlobalGetNumCalls();
    }
    TraceCR("OnSetup - calls=%d", calls);
    // The call list holds the calls already offered or placed; this one is
    // not in it yet. Two there already make this the third.
    if (!callIndependent && calls >= 2) {
        TraceCR("OnSetup too many calls > 2 sending immediate disconnect");
        if (call != nullptr)
            call->Disconnect(H323Reason(kReleaseReason));
        CallFinished(1);
        Free();
        return true;
    }
    MSCap* chosen = nullptr;
    MSA* remote = offer != nullptr ? offer->GetReverseMSA(0) : nullptr;
    // A caller that only sends (a player, an announcement) proposes no
    // channel of its own to receive on: its forward channel is answered
    // alone, and the stream receives without sending anything to it.
    const bool sendOnly = remote == nullptr && offer != nullptr && offer->GetForwardMSA(0) != nullptr;
    if (sendOnly)
        remote = offer->GetForwardMSA(0);
    if (remote != nullptr)
        chosen = ChooseAudioCap(*offer);
    if (chosen != nullptr) {
        // Written into the channel so that cutThruMSA, copied from it below, names the chosen
        // codec.
        remote->cap = *chosen;
        MSA* forward = offer->GetForwardMSA(0);
        // A multicast media address makes the call a page: the stream listens on the group's
        // address, and the call is connected further down without ringing.
        if (forward != nullptr && forward->rtp.Port() != 0 && forward->rtp.IsMulticast() && media != nullptr) {
            is_paging = true;
            media->SetLocalMediaAddr(forward->rtp);
        }
        delete cutThruMSA;
        cutThruMSA = new MSA(*remote);
        if (sendOnly)
            cutThruMSA->rtp.Set(0ul, 0);
        MSA* local = media != nullptr ? media->GetMSA(true) : nullptr;
        if (local != nullptr) {
            MSA answer(*local);
            // The answer names the local interface that leads to the far end. For a send-only
            // caller the route is looked up by its RTCP address.
            unsigned long iface = AsyncSocket::LookupIface(sendOnly ? remote->rtcp.Address() : remote->rtp.Address());
            answer.rtp.SetAddress(iface);
            answer.rtcp.SetAddress(iface);
            answer.cap = *chosen;
            char address[16];
            TraceCR("***** Audio %s:%u type %u *****", remote->rtp.AddressStr(address),
                    static_cast<unsigned>(remote->rtp.Port()), static_cast<unsigned>(chosen->codec));
            // Kept until SendConnect sends it with the connect. If it is still there when
            // OnStartChannels runs, that tells it the channels were agreed by fast start.
            delete txFastStart;
            txFastStart = BuildFastStartResponse(offer, &answer, nullptr, nullptr);
        }
    }
    ReadParties(message);
    TraceCR("OnSetup local_telephoneNumber=%s local_cn=%s  telephoneNumber=%s cn=%s", Text(local_telephoneNumber),
            Text(local_cn), Text(telephoneNumber), Text(cn));
    ProcessServices(message);
    SetCutState(cutNone);
    if (!callIndependent) {
        // Automatic conference and listen calls stay out of the list, so they do not count toward
        // the limit of two tested above.
        if (!autoConference && !autoListen) {
            PALock lock("CallRecord::OnSetup");
            App().GlobalCallAdd(this);
        }
        NeedsLookup();
    }
    if (!callIndependent) {
        TellPartners([&](PartnerServerLink& link) {
            link.SendInSetup(this);
            link.SendCallOk(this);
        });
    }
    H323Client::OnSetup(message, offer);
    // The first match decides. A picked-up call becomes current and is connected; a page and a
    // call-independent call are connected without ringing; autoanswer connects after a tone, but
    // without one for automatic conference and listen calls; anything else rings. Presented is set
    // before SendConnect, which sends the connect only for a call still being offered.
    if (cpState == 2) {
        cpState = 0;
        App().PostSetCurrent(this, true, false);
        SetState(Presented, false, false);
        SendConnect(false);
    } else if (is_paging) {
        SetState(Presented, false, false);
        showURL = true;
        SendConnect(autoanswer);
    } else if (call != nullptr && call->callIndependent) {
        SetState(Presented, false, false);
        SendConnect(false);
    } else if (autoanswer) {
        App().wakeScreen = true;
        SetState(Presented, false, false);
        showURL = true;
        SendConnect(!autoConference && !autoListen);
    } else {
        SendAlerting();
    }
    return true;
}

bool CallRecord::OnSetupAck(H323Message& message) {
    TraceCR("OnSetupAck");
    // From Overlap on DialDigits signals new digits at once, and those kept since the Setup are
    // sent right after the partners have been told.
    SetState(Overlap, false, false);
    TellPartners([&](PartnerServerLink& link) { link.SendInSetupAck(this); });
    SendPendingDigits();
    if (isSIP == 0)
        H323Client::OnSetupAck(message);
    return true;
}

bool CallRecord::OnProceeding(H323Message& message, MSCaps* caps) {
    TraceCR("OnProceeding");
    SetState(Proceeding, false, false);
    TellPartners([&](PartnerServerLink& link) { link.SendInProceeding(this); });
    H323Client::OnProceeding(message, caps);
    return true;
}

bool CallRecord::OnProgress(H323Message& message, MSCaps* caps) {
    TraceCR("OnProgress");
    bool audio = caps != nullptr && TakeFastStartMedia(*caps);
    int reason = message.GetReason().GetReason();
    int location = 0;
    int description = 0;
    const Asn& ie = message.Get(Q931Message::ProgressIndicatorIE, 0);
    const unsigned char* p = ie.IsNull() ? nullptr : ie.Bytes();
    // The element must be two bytes long with the top bit set in both; otherwise location and
    // description stay 0. The bytes 0x81 0x88 give location 1 and description 8.
    if (p != nullptr && ie.Length() == kProgressElementLength && (p[0] & kExtensionBit) != 0 &&
        (p[1] & kExtensionBit) != 0) {
        location = p[0] & 0x7F;
        description = p[1] & 0x7F;
    }
    // The partners hear of a progress message only if it opened the audio.
    if (audio)
        TellPartners([&](PartnerServerLink& link) { link.SendInProgress(this, reason, description, location); });
    H323Client::OnProgress(message, caps);
    return true;
}

bool CallRecord::OnAlerting(H323Message& message, MSCaps* caps) {
    TraceCR("OnAlerting");
    showURL = true;
    if (!callIndependent)
        ProcessServices(message);
    SetState(Alerting, false, false);
    TellPartners([&](PartnerServerLink& link) { link.SendInAlerting(this); });
    // A transfer that waited for this call starts now, so the alerting tone and the directory
    // lookup are left out. A missing other call comes through as null, which Transfer handles.
    if (transferPending) {
        Transfer(OtherCall());
        H323Client::OnAlerting(message, caps);
        return true;
    }
    bool audio = caps != nullptr && TakeFastStartMedia(*caps);
    // Audio sent by the far end takes the place of the local tone: cutAlerting is set only if none
    // came and the path is not open already.
    if (!audio && cutState != cutThru)
        SetCutState(cutAlerting);
    NeedsLookupAll();
    H323Client::OnAlerting(message, caps);
    return true;
}

bool CallRecord::OnConnect(H323Message& message, MSCaps* caps) {
    TraceCR("OnConnect");
    // A connect without fast-start media means that the far end did not take the offer. With
    // txFastStart gone, OnStartChannels opens a channel by codec instead.
    if (caps != nullptr) {
        TakeFastStartMedia(*caps);
    } else {
        delete txFastStart;
        txFastStart = nullptr;
    }
    // Read before SetState overwrites it: a call that came through alerting has normally had its
    // lookup there.
    State previous = state;
    if (!callIndependent)
        ProcessServices(message);
    SetState(Connected, false, false);
    if (previous != Alerting)
        NeedsLookupAll();
    TellPartners([&](PartnerServerLink& link) { link.SendInConnect(this); });
    if (!autoRecordNumber.IsEmpty() && autoRecordMode != 5)
        StartRecording(autoRecordName, autoRecordNumber);
    if (transferPending)
        Transfer(OtherCall());
    else if (NameUnknown())
        NeedsLookupAll();
    SendPendingDigits();
    H323Client::OnConnect(message, caps);
    return true;
}

CallRecord* CallRecord::OtherCall() {
    PALock lock("CallRecord::OtherCall");
    return App().GlobalOtherCall(this);
}

// Turns a release reason into a message, an audio state and a redial decision. 16 and 31 do
// nothing at all. The busy and the unlisted reasons let an armed redial go ahead; the unreachable,
// no-permission and incompatible ones do not. An unlisted reason, 34 for example, shows the
// general two-line text with code 31.
void CallRecord::ChooseReleaseText(int reason) {
    const char* text = nullptr;
    int code = 31;
    CutState cut = cutNU;
    bool redial = true;
    switch (reason) {
    case 16:
    case 31:
        return;
    case 17:
    case 1010:
        text = "Destination Busy";
        cut = cutBusy;
        break;
    case 3:
    case 41:
    case 1000:
    case 1002:
    case 1009:
        text = "Destination Unreachable";
        code = 30;
        redial = false;
        break;
    case 1005:
        text = "No Permission";
        code = 30;
        redial = false;
        break;
    case 88:
        text = "Incompatible Destination";
        code = 30;
        redial = false;
        break;
    default:
        break;
    }
    UString shown;
    if (text != nullptr) {
        shown = TranslateString(text);
    } else {
        shown = TranslateString("Destination is unable");
        shown += "\n";
        shown += TranslateString("to take your call");
    }
    {
        PALock lock("CallRecord::OnRelease");
        App().redialNumber = telephoneNumber;
    }
    // Armed becomes pending once, so one failed call leads to one redial at most until it is armed
    // again.
    if (redial && App().redialArmed) {
        App().redialPending = true;
        App().redialArmed = false;
    }
    SetCutState(cut);
    App().PostDisplayMessage(code, shown);
}

bool CallRecord::OnRelease(H323Message& message) {
    ProcessServices(message);
    H323Reason reason = message.GetReason();
    releaseReason = reason.GetReason();
    TraceCR("OnRelease - reason %d", releaseReason);
    TellPartners([&](PartnerServerLink& link) { link.SendInRelease(this, releaseReason); });
    // Only a placed call that never connected needs an explanation on the display; a recording leg
    // fails without one.
    if (!incoming && !wasConnected && !recordingLeg)
        ChooseReleaseText(releaseReason);
    // Unbinding here keeps a second report of the same release from the
    // call away from this record.
    CallFinished(1);
    // Not freed here: the released record stays in the list until it is ended separately, for
    // example by a Delete message.
    SetState(Released, false, false);
    App().PostUpdateDisplay(nullptr);
    H323Client::OnRelease(message);
    return true;
}

// Called with the gatekeeper's answer or, for SIP, by TimerCallback with an empty message. An
// outgoing H.323 call starts its session to the address in the answer, and a SIP call to the
// registrar of the stack's first registration; the Setup follows from OnSessionConnected. An
// incoming call only gets its capabilities here and waits for OnSetup. A record waiting for user
// authorisation just moves on to AuthorisationGranted.
bool CallRecord::OnCallAllowed(RasMessage& message) {
    admission = nullptr;
    if (state == OutgoingAdmission || state == IncomingAdmission)
        admitted = App().ras_client != nullptr && App().ras_client->GetState() == RasClient::Registered;
    if (call != nullptr && (state == OutgoingAdmission || state == IncomingAdmission)) {
        if (caps != nullptr)
            call->SetCaps(caps);
        call->SetMSD(0, 0);
        TellPartners([&](PartnerServerLink& link) { link.SendCallOk(this); });
    }
    if (state == OutgoingAdmission) {
        if (isSIP == 0) {
            SockAddr remote;
            const Asn& address = message.Body().Get(H225::AdmissionConfirm::destCallSignalAddress);
            if (call == nullptr || !RasMessage::ReadAddress(address, remote) || !call->StartSession(remote)) {
                TraceCR("OnCallAllowed - no call signalling address to call");
                // Without an address or a session there is nothing to wait for, so the record is
                // released and freed at once.
                SetState(Released, true, false);
            }
        } else {
            // The call goes through the stack's first registration: the
            // phone's, or a trunk's.
            SIP* sip = SIP::sipd;
            auto* first = sip != nullptr ? static_cast<SIPRemoteRegistration*>(sip->remoteRegistrations.FirstObject())
                                         : nullptr;
            if (call == nullptr || first == nullptr) {
                TraceCR("OnCallAllowed - no SIP registration to call through");
                // Filled in here because no release message brings a reason; 1002 leads to
                // "Destination Unreachable" without a redial.
                releaseReason = 1002;
                ChooseReleaseText(releaseReason);
                SetState(Released, true, false);
            } else {
                char name[64];
                first->moduleAddr.GetSIPData(name, sizeof name);
                // A module address may name a subnet: its address is the
                // registrar's.
                if (char* slash = std::strchr(name, '/'))
                    *slash = '\0';
                // A trunk is named to the call by its GUID, any other registration by its name,
                // cut to 127 characters.
                if (first->entity == SIP_TRUNK) {
                    call->SetTrunkGUID(first->trunkGuid);
                } else {
                    char phone[128];
                    std::snprintf(phone, sizeof phone, "%s", static_cast<char*>(first->name));
                    call->SetTrunkGUID(reinterpret_cast<unsigned char*>(phone));
                }
                call->StartSession(SockAddr(name, first->registrarPort));
                // The state has to be in place before the timer runs out, since TimerCallback
                // sends the Setup only if it finds SIPSession.
                SetState(SIPSession, false, false);
                timer->SetTimer(kSIPStepMs);
            }
        }
    } else if (state == AuthorisationWait) {
        SetState(AuthorisationGranted, false, false);
    }
    return true;
}

bool CallRecord::OnCallDenied(RasMessage&) {
    admission = nullptr;
    Free();
    return true;
}

bool CallRecord::OnCallDeleted() {
    CallFinished(1);
    App().PostUpdateDisplay(nullptr);
    SetState(Released, false, false);
    return true;
}

bool CallRecord::OnSessionConnected() {
    SendSetup();
    return true;
}

bool CallRecord::OnCaps(MSCaps* received) {
    // Takes over the received set in place of the last one. Null means that the far end has
    // withdrawn its capabilities: the transmit channel is closed, the stream cleared and the audio
    // path shut.
    delete remote_caps;
    remote_caps = received;
    TraceCR("OnCaps %p", static_cast<void*>(received));
    if (received != nullptr)
        return true;
    delete txFastStart;
    txFastStart = nullptr;
    if (media != nullptr) {
        // Fetched and closed before ClearMSA, because the channel's description comes from the
        // stream.
        MSA* forward = media->GetMSA(false);
        if (call != nullptr && forward != nullptr)
            call->CloseLogicalChannel(forward);
        media->ClearMSA();
    }
    SetCutState(cutNone);
    return true;
}

bool CallRecord::OpenTransmitChannel(const MSCap& cap) {
    MSA* forward = media != nullptr ? media->GetMSA(true) : nullptr;
    if (forward == nullptr || call == nullptr)
        return false;
    // Changes are made to a copy, so the stream's own description stays as it is. txCodec keeps
    // what this end proposed, for OnOpenLogicalChannel to compare with the far end's choice.
    MSA channel(*forward);
    channel.cap = cap;
    txCodec = cap.codec;
    txCodecWord = 0;
    // A transmit channel carries only its RTCP address.
    channel.rtp.Set(0ul, 0);
    call->OpenLogicalChannel(&channel);
    return true;
}

bool CallRecord::OnStartChannels() {
    TraceCR("OnStartChannels cutThruMSA=%p txFastStart=%p remote_caps=%p media=%p", static_cast<void*>(cutThruMSA),
            static_cast<void*>(txFastStart), static_cast<void*>(remote_caps), static_cast<void*>(media));
    // An offer still standing here means that the channels were agreed by fast start, so no
    // channel is opened and the offer is dropped. OnConnect removes it earlier if the far end did
    // not take it.
    if (txFastStart != nullptr) {
        delete txFastStart;
        txFastStart = nullptr;
        return true;
    }
    if (remote_caps == nullptr || media == nullptr)
        return true;
    MSCap* chosen = ChooseAudioCap(*remote_caps);
    if (chosen == nullptr) {
        TraceCR("OnStartChannels - no compatible capability found!");
        return true;
    }
    OpenTransmitChannel(*chosen);
    return true;
}

bool CallRecord::OnOpenLogicalChannel(MSA* msa) {
    if (msa == nullptr)
        return true;
    char rtp[16];
    char rtcp[16];
    TraceCR("OnOpenLogicalChannel: %u msa %d %s:%u, %s:%u", static_cast<unsigned>(msa->channel), msa->cap.codec,
            msa->rtp.AddressStr(rtp), static_cast<unsigned>(msa->rtp.Port()), msa->rtcp.AddressStr(rtcp),
            static_cast<unsigned>(msa->rtcp.Port()));
    // The record takes over msa and keeps it, since its codec is the one to fall back on if this
    // end's own channel is rejected.
    delete rxChannel;
    rxChannel = msa;
    MSA* forward = media != nullptr ? media->GetMSA(true) : nullptr;
    if (media == nullptr || call == nullptr)
        return true;
    if (msa->cap.codec == -1) {
        call->OpenLogicalChannelReject(msa, kDataTypeNotSupported);
        return true;
    }
    // Before this end has opened its own channel there is nothing to conflict with.
    bool conflict = txCodec != -1 && msa->cap.codec != txCodec;
    if (conflict && call->IsMaster()) {
        TraceCR("OnOpenLogicalChannel - conflict detected, sending reject");
        call->OpenLogicalChannelReject(msa, kMasterSlaveConflict);
        return true;
    }
    if (conflict)
        TraceCR("OnOpenLogicalChannel - conflict detected, waiting for master to correct");
    if (forward == nullptr)
        return true;
    // The acknowledgement gives this side's media address under the channel number that the far
    // end chose.
    MSA ack(*forward);
    ack.channel = msa->channel;
    call->OpenLogicalChannelAck(&ack);
    return true;
}

bool CallRecord::OnOpenLogicalChannelAck(MSA* msa) {
    if (msa == nullptr)
        return true;
    char rtp[16];
    char rtcp[16];
    TraceCR("OnOpenLogicalChannelAck: %u msa %d %s:%u, %s:%u", static_cast<unsigned>(msa->channel),
            msa->cap.codec, msa->rtp.AddressStr(rtp), static_cast<unsigned>(msa->rtp.Port()),
            msa->rtcp.AddressStr(rtcp), static_cast<unsigned>(msa->rtcp.Port()));
    // Only the audio channel opened by this end matters here. An acknowledgement for another
    // channel is deleted, as the record owns msa in either case.
    if (msa->channel != kAudioChannel) {
        delete msa;
        return true;
    }
    // The far end's media address has now arrived; CompleteCutThru passes it to the stream when
    // the path opens.
    delete cutThruMSA;
    cutThruMSA = msa;
    SetCutState(toneBeforeSpeech ? cutTone : cutThru);
    return true;
}

bool CallRecord::OnOpenLogicalChannelReject(MSA* msa, int cause) {
    TraceCR("OnOpenLogicalChannelReject: %u cause %u", msa != nullptr ? static_cast<unsigned>(msa->channel) : 0u,
            static_cast<unsigned>(cause));
    delete msa;
    // Tries again with the codec of the channel that the far end opened. If it has opened none,
    // there is nothing to follow and no new attempt is made.
    if (rxChannel != nullptr)
        OpenTransmitChannel(rxChannel->cap);
    return true;
}

bool CallRecord::OnCloseLogicalChannel(MSA* msa) {
    // Read before msa is deleted. When the far end closes the audio channel, the call is shown as
    // held by it.
    unsigned channel = msa != nullptr ? msa->channel : 0u;
    TraceCR("OnCloseLogicalChannel: %u", channel);
    delete msa;
    if (channel == kAudioChannel)
        SetCutState(cutHold);
    return true;
}

bool CallRecord::OnSignal(char* text, int) {
    signal = text != nullptr ? text : "";
    App().PostCallSignal(this);
    return true;
}

bool CallRecord::OnRtpDtmf(char* events, int) {
    const char* text = events != nullptr ? events : "";
    TraceCR("OnRtpDtmf - %s", text);
    // The letters a to d stand for modem answer tones and differ only in what is traced; the text
    // is passed on as a signal in every case.
    switch (text[0]) {
    case 'a':
        TraceCR("OnRtpDtmf - ANS tone");
        break;
    case 'b':
        TraceCR("OnRtpDtmf - /ANS tone, going secure, V32");
        break;
    case 'c':
        TraceCR("OnRtpDtmf - ANSam tone");
        break;
    case 'd':
        TraceCR("OnRtpDtmf - /ANSam tone, going secure, V34");
        break;
    default:
        break;
    }
    signal = text;
    App().PostCallSignal(this);
    return true;
}

void CallRecord::_OnRtpDtmf(void* ctx, char* digits, int duration) {
    static_cast<CallRecord*>(ctx)->OnRtpDtmf(digits, duration);
}

// From 4 a retrieve is waiting. The state becomes 2 first, because that is the only one from which
// Retrieve sends the operation.
bool CallRecord::OnRemHoldDone() {
    if (holdState == 1) {
        holdState = 2;
    } else if (holdState == 4) {
        holdState = 2;
        Retrieve();
    }
    return true;
}

// From 5 a hold is waiting. The state goes back to 0 first, so that Hold starts afresh and sends
// it.
bool CallRecord::OnRemRetrieveDone() {
    if (holdState == 3) {
        holdState = 0;
    } else if (holdState == 5) {
        holdState = 0;
        Hold();
    }
    return true;
}

bool CallRecord::OnTransferIdDone() {
    // The call names the consultation call by its call identity text, so
    // that the transfer goes to that call and to no other of the station.
    OSBuf* named = nullptr;
    // The target may have ended since Transfer, so IsLive is asked before the pointer is followed
    // to its call.
    const char* id = transfer_to != nullptr && IsLive(transfer_to) && transfer_to->call != nullptr
                         ? transfer_to->call->GetCallId()
                         : nullptr;
    if (id != nullptr && id[0] != 0) {
        std::wstring wide(id, id + std::strlen(id));
        named = CTInitiateArg("", nullptr, wide.c_str());
    }
    Invoke(kInvokeNow, kCallTransferInitiate, named);
    return true;
}

bool CallRecord::OnTransferDone() { return true; }

// A call on which no number has been entered yet still counts as idle, even if its admission or
// Setup is already under way.
bool CallRecord::IsCallIdle() {
    switch (state) {
    case New:
        return true;
    case OutgoingAdmission:
    case Dialling:
    case Overlap:
    case AuthorisationWait: {
        PALock lock("CallRecord::IsCallIdle");
        return telephoneNumber.IsEmpty();
    }
    default:
        return false;
    }
}

// A leading ! marks a service destination. With any false, "!LeaveVoicemail" gives false and
// "!LeaveRecording" gives true. The 15 characters compared are that whole name, so a longer text
// beginning with it gives false too.
bool CallRecord::IsCallVM(bool any) {
    if (destination[0] != '!')
        return false;
    return any || std::strncmp(Text(destination), "!LeaveVoicemail", 15) != 0;
}
