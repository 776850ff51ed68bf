// The calls of the station as the interface thread follows them: the call
// list, the current call bound to the audio devices, the waiting call, the
// return to rest, transfer at idle and wrap-up.
//
// A record belongs to the call-control thread. The phone keeps pointers to
// records (the list, the current, waiting and parking calls) but follows one
// only while the core still holds a record at that address (Held, under
// PALock); a record the core has deleted is let go of by its address
// (ForgetRecord). PALock is held only around the list itself: partner
// notices and window calls are made without it.

#include "app/call/CallRecord.h"
#include "app/call/Controller.h"
#include "app/call/PALock.h"
#include "app/call/TranslateString.h"
#include "app/partner/PCPartner.h"
#include "app/partner/POTSPartner.h"
#include "app/phone/CPhoneApp.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "rtp/MediaStream.h"

#include <cstring>
#include <vector>

namespace {

// An idle request keeps the calls made this soon after it.
constexpr uint32_t kIdleOverlapMs = 5000;

// The console warnings about a record the phone no longer follows.
void Warn(const char* what, const void* record) {
    if (Console != nullptr)
        Console->Warning("%s %p", what, record);
}

// A record a report names, still to be acted on: not null, and not freed
// (which is warned of).
bool Usable(const CallRecord* call) {
    if (call == nullptr)
        return false;
    if (call->freed.load()) {
        Warn("Invalid Call being used", call);
        return false;
    }
    return true;
}

// UString's conversion to a C string is not const, hence the cast. The result points into the
// string, so text of a shared record is read under PALock.
const char* Text(const UString& text) { return static_cast<const char*>(const_cast<UString&>(text)); }

// Null both when no partner is attached and when the attached one is not a POTSPartner, so callers
// need a single test.
POTSPartner* DeskPartner(CPhoneApp& app) { return dynamic_cast<POTSPartner*>(app.pots_partner); }

template <typename Tell>
void TellDesktopPartners(Tell tell) {
    CallRecord::TellPartners([&tell](PartnerServerLink& link) {
        if (auto* partner = dynamic_cast<PCPartner*>(&link))
            tell(*partner);
    });
}

// The list entry of a record known by its address; never followed.
OSListObj* Entry(const void* address) {
    // The cast goes through CallRecord so that the compiler applies the offset of its OSListObj
    // base. Casting the bare address straight to OSListObj could give a pointer that matches no
    // list entry.
    return static_cast<OSListObj*>(static_cast<CallRecord*>(const_cast<void*>(address)));
}

// Compares addresses and does not look into the records, so it can be asked about a deleted one.
// Callers hold PALock around it and the change to the list that follows.
bool Listed(OSIndirectList& list, const void* record) {
    OSListObj* entry = Entry(record);
    OSListIterator it(&list);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (o == entry)
            return true;
    return false;
}

bool IsService(const UString& destination) { return destination[0] == '!'; }

bool IsLeaveVoicemail(const UString& destination) {
    // Compares the first 15 characters, the length of "!LeaveVoicemail", so a destination with
    // more text after that prefix also matches.
    return std::strncmp(Text(destination), "!LeaveVoicemail", 15) == 0;
}

void PostTo(CallRecord* call, CallMsg::MsgId id, CallRecord* other = nullptr) {
    CallRecord::PostCallMessage(call, id, nullptr, nullptr, nullptr, other, 0);
}

}  // namespace

// ---- records the phone points at ------------------------------------------------------

bool CPhoneApp::Held(const CallRecord* call) {
    // A freed record that the core has not yet deleted still counts as held: its fields may be
    // read, but it is not a call to act on. Callers that need a usable call test freed as well, as
    // SetCurrent and ValidateCurrentCall do.
    if (call == nullptr)
        return false;
    PALock lock("CPhoneApp::Held");
    return CallRecord::IsLive(call) || CallRecord::IsFreed(call);
}

CallRecord* CPhoneApp::FirstCall() {
    // Held takes PALock again inside this one, so the lock has to allow nesting on one thread. The
    // first entry in list order that is still held wins; null means there is none.
    PALock lock("FirstCall");
    OSListIterator it(&call_list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* call = static_cast<CallRecord*>(o);
        if (Held(call))
            return call;
    }
    return nullptr;
}

void CPhoneApp::ForgetRecord(const void* address) {
    if (address == nullptr)
        return;
    Trace("ForgetRecord %p - the record has been deleted", address);
    // The null first argument tells LoseCall that the record is gone, so the address is only
    // compared and not followed.
    LoseCall(nullptr, address);
}

// ---- the current call --------------------------------------------------------------------

// The core reads the current call under PALock on its own thread.
void CPhoneApp::TakeCurrent(CallRecord* call) {
    PALock lock("current_call");
    current_call = call;
}

// Makes call the current one, or none if it is null. The old call is unbound from the audio
// devices and, with useHold, put on hold; the new one is given its tone, retrieved and bound. With
// quiet the partners are not told. Passing the call that is already current only ends wrap-up and
// clears pickedUp.
void CPhoneApp::SetCurrent(CallRecord* call, bool useHold, bool quiet) {
    ValidateThread();
    CallRecord* const previous = current_call;
    Trace("SetCurrent %p useHold=%d", static_cast<void*>(call), useHold ? 1 : 0);
    bool valid = false;
    if (call != nullptr) {
        if (!Held(call) || call->freed.load()) {
            Warn("SetCurrent call already freed", call);
            // A record that is gone or freed is treated like null, so the old current call is
            // still let go of below.
            call = nullptr;
        } else {
            valid = true;
            // Taking a call ends wrap-up early, along with its timer and the call-info page.
            if (wrapUpTime != 0) {
                wrapUpTime = 0;
                CallRecord::StopWrapUpTimer();
                if (page_displayed == PgCallInfo)
                    PageSelect(PgOnCall, 0, 0);
            }
        }
    }
    if (current_call != nullptr && current_call != call) {
        CallRecord* old = current_call;
        // Cleared before the audio state changes, because SetAudioState reads current_call: with
        // none left, cutNone can put out the handset's off-hook lamp.
        TakeCurrent(nullptr);
        SetAudioState(cutNone);
        PALock lock("SetCurrent");
        // The media stream is touched only under PALock and while the record is live and not
        // freed, since the core may delete it from its own thread.
        if (CallRecord::IsLive(old) && !old->freed.load()) {
            if (old->media != nullptr) {
                if (microphone != nullptr)
                    old->media->UnbindTx(true);
                if (speaker != nullptr)
                    old->media->UnbindRx(true);
            }
            // Without useHold the old call gets no message here, which suits callers that delete,
            // transfer or have lost it.
            if (useHold)
                PostTo(old, CallMsg::Hold);
        }
    }
    // The step above has already cleared the old call, so this branch is reached only with a valid
    // new call. A change to null goes to the else branch, which needs previous to know that there
    // was a call: from A to null, current_call is already null here and previous is still A.
    if (call != current_call) {
        TakeCurrent(call);
        if (valid) {
            // The tone follows the state the call already has, since a state reported while it was
            // not current was not played.
            SetAudioState(call->cutState);
            PostTo(call, CallMsg::Retrieve);
            if (call->state == CallRecord::Connected) {
                PostUpdateDisplay(nullptr);
                if (page_displayed != PgOnCall)
                    PagePrevious();
            }
        }
        if (!quiet) {
            if (POTSPartner* desk = DeskPartner(*this))
                desk->SendCurrentCall(call);
            TellDesktopPartners([call](PCPartner& p) { p.SendCurrentCall(call); });
        }
        if (valid) {
            PALock lock("SetCurrent");
            // Looked up again because the partners were told without the lock, and the record may
            // have gone in the meantime.
            if (CallRecord::IsLive(call) && call->media != nullptr) {
                if (microphone != nullptr)
                    call->media->BindTx(microphone);
                if (speaker != nullptr)
                    call->media->BindRx(speaker);
            }
        }
    } else if (previous != nullptr && call == nullptr && !quiet) {
        if (POTSPartner* desk = DeskPartner(*this))
            desk->SendCurrentCall(nullptr);
        TellDesktopPartners([](PCPartner& p) { p.SendCurrentCall(nullptr); });
    }
    if (valid)
        call->pickedUp = false;
}

void CPhoneApp::ValidateCurrentCall() {
    if (current_call == nullptr)
        return;
    // Lets go of a current call that was deleted or freed. No Hold is posted and no media unbound,
    // because the record can no longer be followed.
    if (Held(current_call) && !current_call->freed.load())
        return;
    Warn("Invalid Call being used", current_call);
    TakeCurrent(nullptr);
    SetAudioState(cutNone);
}

// ---- the call list -----------------------------------------------------------------------

void CPhoneApp::GlobalCallAdd(CallRecord* call) {
    if (call == nullptr)
        return;
    // Carries the result out of the locked block, so that the partners are told after PALock is
    // released, and only of a call that was really added. Adding a listed call again does nothing.
    bool appended = false;
    {
        PALock lock("GlobalCallAdd");
        if (!Listed(call_list, call)) {
            call_list.Append(static_cast<OSListObj*>(call));
            appended = true;
        }
    }
    if (appended)
        TellDesktopPartners([call](PCPartner& p) { p.SendNewCall(call); });
}

void CPhoneApp::GlobalCallRemove(CallRecord* call) {
    if (call == nullptr)
        return;
    // Clearing the waiting call also changes the tone, which belongs to the interface thread; from
    // another thread the pointer is left in place.
    if (call == call_waiting.load()) {
        if (OnInterfaceThread())
            CallWaiting(nullptr);
        else
            Trace("GlobalCallRemove - Wrong Thread so not clearing call waiting");
    }
    bool listed = false;
    {
        PALock lock("GlobalCallRemove");
        if (Listed(call_list, call)) {
            call_list.Remove(static_cast<OSListObj*>(call));
            listed = true;
        }
    }
    // The list entry goes in either case, but a record the core has dropped is not handed to the
    // partners, whose methods take the record itself.
    if (!Held(call))
        return;
    // The removal is sent before the partner's id for the call is dropped. The id is dropped even
    // if the call was not in the list.
    TellDesktopPartners([call, listed](PCPartner& p) {
        if (listed)
            p.SendRemoveCall(call);
        p.RemovePartnerId(call);
    });
}

// Counts the entries as they stand, including one whose record has gone and which has not been
// removed yet.
int CPhoneApp::GlobalGetNumCalls() {
    PALock lock("GlobalGetNumCalls");
    return call_list.ListLength();
}

// Gives the position from 0, or -1 if the entry is not in the list. Only addresses are compared,
// so LoseCall can ask about a deleted record.
int CPhoneApp::GlobalPosInList(OSListObj* record) {
    PALock lock("GlobalPosInList");
    int n = 0;
    OSListIterator it(&call_list);
    for (OSListObj* o; (o = it.Next()) != nullptr; ++n)
        if (o == record)
            return n;
    return -1;
}

// Finds the first held call other than the given one, passing over recording legs and automatic
// conference and listening calls. Held nests PALock here as in FirstCall.
CallRecord* CPhoneApp::GlobalOtherCall(CallRecord* call) {
    PALock lock("GlobalOtherCall");
    OSListIterator it(&call_list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* other = static_cast<CallRecord*>(o);
        if (other == call || !Held(other))
            continue;
        if (other->recordingLeg || other->autoConference || other->autoListen)
            continue;
        return other;
    }
    return nullptr;
}

// ---- transfer and wrap-up ----------------------------------------------------------------

void CPhoneApp::Transfer(CallRecord* a, CallRecord* b) {
    if (!Held(a) || !Held(b) || a == b)
        return;
    const int sa = a->state;
    const int sb = b->state;
    const auto ringing = [](int s) { return s == CallRecord::Proceeding || s == CallRecord::Alerting; };
    // One side must be connected and the other ringing or connected too. Alerting with Connected
    // joins, and so do two connected calls; Alerting with Proceeding does not, nor does any pair
    // with a Presented call.
    const bool joins = (ringing(sa) && sb == CallRecord::Connected) ||
                       (sa == CallRecord::Connected && (ringing(sb) || sb == CallRecord::Connected));
    if (!joins)
        return;
    // Wrap-up is noted while both records are still at hand; if both calls ask for it, the first
    // one's time is used.
    if (a->wrapUpTime != 0)
        SetWrapUpMode(a);
    else if (b->wrapUpTime != 0)
        SetWrapUpMode(b);
    // Both calls leave the list and the current place before the transfer is posted. PhoneIdle,
    // which calls this, then finds neither of them to delete.
    GlobalCallRemove(a);
    GlobalCallRemove(b);
    SetCurrent(nullptr, false, false);
    // The message goes to the leg that is still ringing, with the connected one as the other
    // party. If both are connected it goes to b.
    if (sa == CallRecord::Connected)
        PostTo(b, CallMsg::Transfer, a);
    else
        PostTo(a, CallMsg::Transfer, b);
}

void CPhoneApp::SetWrapUpMode(CallRecord* call) {
    if (!Held(call))
        return;
    os_print("CPhoneApp::SetWrapUpMode - setting wrap-up time to %u", static_cast<unsigned>(call->wrapUpTime));
    // Only notes the time and the text. The timer is started later, when PhoneIdle reaches rest
    // with a time above 0.
    wrapUpTime = call->wrapUpTime;
    if (call->distributionMode == 5) {
        PALock lock("SetWrapUpMode");
        wrapUpText = call->local_telephoneNumber;
    } else {
        wrapUpText = "";
    }
}

bool CPhoneApp::IsWrapUp() {
    OSTimerTrigger* timer = CallRecord::wrapup_timer;
    const bool active = timer != nullptr && timer->State() != 0;
    os_print("CPhoneApp::IsWrapUp - timer %u, active %d", static_cast<unsigned>(wrapUpTime), active ? 1 : 0);
    // Both are needed: a time may be noted before the timer has been started.
    return wrapUpTime != 0 && active;
}

void CPhoneApp::WrapUpDone(int code, int seconds) {
    // A non-zero time sets wrap-up going again for that long; zero ends it, and the phone goes to
    // rest if it still shows a call page. Either way the result is then reported, by the desk
    // partner if there is one.
    if (seconds != 0) {
        wrapUpTime = seconds;
        CallRecord::StartWrapUpTimer();
    } else {
        wrapUpTime = 0;
        CallRecord::StopWrapUpTimer();
        if (page_displayed == PgCallInfo || page_displayed == PgOnCall)
            OnPhoneIdle();
    }
    if (POTSPartner* desk = DeskPartner(*this)) {
        desk->WrapUpDone(nullptr, code, seconds);
        return;
    }
    // Without a desk partner there may be no call left to carry the report, so a new record is
    // allocated for the message. If none can be had, the report is dropped.
    CallRecord* report = CallRecordAlloc();
    if (report == nullptr)
        return;
    UString codeText;
    UString secondsText;
    codeText.Format("%d", code);
    secondsText.Format("%d", seconds);
    CallRecord::PostCallMessage(report, CallMsg::WrapUpDone, &codeText, &secondsText, nullptr, nullptr, 0);
}

void CPhoneApp::RxWrapUpDone(int, int seconds) {
    // Takes a wrap-up change the way WrapUpDone does but reports nothing onward.
    if (seconds != 0) {
        wrapUpTime = seconds;
        CallRecord::StartWrapUpTimer();
        return;
    }
    wrapUpTime = 0;
    CallRecord::StopWrapUpTimer();
    if (page_displayed == PgCallInfo || page_displayed == PgOnCall)
        OnPhoneIdle();
}

// ---- rest --------------------------------------------------------------------------------

void CPhoneApp::OnPhoneIdle() {
    // Without a desk partner a request for rest is ignored while calls are listed. PhoneIdle
    // itself does not ask and clears the calls.
    if (DeskPartner(*this) == nullptr && GlobalGetNumCalls() > 0) {
        Trace("IgnoredPhoneIdle - calls overlapping!");
        return;
    }
    PhoneIdle();
}

void CPhoneApp::PhoneIdle() {
    ValidateThread();
    ValidateCurrentCall();
    Trace("PhoneIdle current_call=%p numcalls=%d", static_cast<void*>(current_call), GlobalGetNumCalls());
    // Going to rest with exactly two calls, one of them current and not conferenced, means joining
    // them. Transfer checks the states; if they do not fit it returns, and both calls go through
    // the clearing below.
    if (current_call != nullptr && !current_call->IsConferenced(false) && GlobalGetNumCalls() == 2) {
        CallRecord* pair[2] = {nullptr, nullptr};
        {
            PALock lock("PhoneIdle");
            OSListIterator it(&call_list);
            for (CallRecord*& call : pair)
                call = static_cast<CallRecord*>(it.Next());
        }
        Transfer(pair[0], pair[1]);
    }
    if (parking_call != nullptr && !Held(parking_call))
        parking_call = nullptr;
    Trace("PhoneIdle - current_call %p (%d), parking_call %p (%d)", static_cast<void*>(current_call),
          current_call != nullptr ? current_call->wrapUpTime : 0, static_cast<void*>(parking_call),
          parking_call != nullptr ? parking_call->wrapUpTime : 0);
    // The current call's wrap-up comes before the parking call's. After a transfer current_call is
    // null, so the time Transfer noted stays unless the parking call has one.
    if (current_call != nullptr && current_call->wrapUpTime != 0)
        SetWrapUpMode(current_call);
    else if (parking_call != nullptr && parking_call->wrapUpTime != 0)
        SetWrapUpMode(parking_call);
    SetCurrent(nullptr, false, false);
    // A tone kept after a lost call ends with the return to rest.
    SetAudioState(cutNone);
    // A non-zero count spares the calls for this one return to rest and is used up by one.
    if (idleKeepCount == 0) {
        // A copy, because the loop removes entries from the list and posts messages without
        // holding PALock.
        std::vector<CallRecord*> calls;
        {
            PALock lock("PhoneIdle");
            OSListIterator it(&call_list);
            for (OSListObj* o; (o = it.Next()) != nullptr;)
                calls.push_back(static_cast<CallRecord*>(o));
        }
        const uint32_t requested = idleRequestTime.load();
        for (CallRecord* call : calls) {
            // The waiting call is left for the end of the method, where it becomes the current
            // one.
            if (call == call_waiting.load())
                continue;
            if (!Held(call)) {
                PALock lock("PhoneIdle");
                call_list.Remove(static_cast<OSListObj*>(call));
                continue;
            }
            // The subtraction is unsigned. With a request at 10000, a call created at 12000 gives
            // 2000 and overlaps; one created at 9000 wraps round to a huge value and does not. A
            // request time of 0 means none was noted.
            const bool overlaps = requested != 0 && call->created - requested < kIdleOverlapMs;
            // An incoming call not yet connected, or picked up but not yet taken, is kept too. The
            // return skips the rest of the method, so the request time, speaker, page and login
            // handling stay as they are; calls earlier in the list have already been deleted.
            if (overlaps || (call->incoming && (!call->wasConnected || call->pickedUp))) {
                Trace("PhoneIdle - Ignore new call arrived since we posted Idle cr=%p or is incoming etc.",
                      static_cast<void*>(call));
                return;
            }
            GlobalCallRemove(call);
            PostTo(call, CallMsg::Delete);
        }
    } else {
        --idleKeepCount;
    }
    idleRequestTime.store(0);
    page_depth = 0;
    speakerState = false;
    SetSpeakerButton();
    muteState = false;
    SetMicGain();
    Controller* c = GetController();
    if (c != nullptr)
        c->SetMuteButton(muteState);
    // Set directly by hook and headset: 3 with the handset up, else 2 with a headset and 0
    // without.
    SetAudioChannel(hookState.load() ? 3 : 2 * (headsetState ? 1 : 0));
    if (login_state.load() == LgLoggedIn) {
        if (CallRecord* waiting = call_waiting.load(); waiting != nullptr && Held(waiting)) {
            // The call is made current before the waiting mark is cleared, because
            // CallWaiting(nullptr) restores the tone of whatever call is current. PhoneIncoming
            // needs a current call as well.
            SetCurrent(waiting, true, false);
            CallWaiting(nullptr);
            PhoneIncoming();
        } else {
            Trace("PhoneIdle - wrapUpTime = %d", wrapUpTime);
            if (wrapUpTime > 0) {
                CallRecord::StartWrapUpTimer();
                PageSelect(PgCallInfo, 0, 0);
            } else {
                Trace("PhoneIdle current_call=%p hookState=%d IndirectPartner=%d", static_cast<void*>(current_call),
                      hookState.load() ? 1 : 0, IndirectPartner.load() ? 1 : 0);
                UString blank("about:blank");
                if (hookState.load()) {
                    // At rest with the handset still up, the caller hears busy until it is put
                    // down, unless an indirect partner is in use.
                    if (!IndirectPartner)
                        SetAudioState(cutBusy);
                    if (wrapUpTime == 0)
                        PageSelect(PgOnCall, 0, 0);
                }
                // A negative wrap-up time shows the idle page even with the handset up, and is
                // then reported as finished at once by WrapUpDone(0, 0).
                if (!hookState.load() || wrapUpTime < 0) {
                    PostBrowserInfo(blank);
                    PageSelect(PgIdle, 0, 0);
                }
                if (wrapUpTime < 0)
                    WrapUpDone(0, 0);
            }
        }
    } else {
        PageSelect(PgLogin, 0, 0);
    }
    if (c != nullptr) {
        c->SetMessageLED();
        c->StopFloating();
        c->IdleCleanup();
    }
}

// ---- the call page -----------------------------------------------------------------------

void CPhoneApp::PhoneIncoming() {
    Controller* c = GetController();
    if (c != nullptr)
        c->WakeScreenSaver();
    // In dedicated mode the screen is still woken, but the page does not change.
    if (dedicated_mode || current_call == nullptr)
        return;
    PostUpdateDisplay(nullptr);
    PageSelect(PgOnCall, PgCallInfo, 0);
}

void CPhoneApp::PhoneOutgoing() {
    if (current_call == nullptr)
        return;
    if (Controller* c = GetController())
        c->OnOutgoingCall();
    PostUpdateDisplay(nullptr);
    PageSelect(PgOnCall, PgCallInfo, 0);
}

void CPhoneApp::PhoneConnected() {
    if (current_call == nullptr)
        return;
    PostUpdateDisplay(nullptr);
    PageSelect(PgOnCall, PgCallInfo, 0);
    if (Controller* c = GetController())
        c->OnConnected();
}

void CPhoneApp::CallWaiting(CallRecord* call) {
    if (call == nullptr) {
        if (call_waiting.load() == nullptr)
            return;
        Trace("CallWaiting OFF");
        // Cleared before the audio state is set; the current call's own tone replaces the
        // call-waiting tone, or silence if there is no call.
        call_waiting.store(nullptr);
        SetAudioState(current_call != nullptr ? current_call->cutState : cutNone);
        return;
    }
    // Only one call waits at a time: a second is not announced while the first is still held. A
    // pointer to a record that has gone does not count and is replaced.
    if (call_waiting.load() != nullptr && Held(call_waiting.load()))
        return;
    Trace("CallWaiting ON");
    call_waiting.store(call);
    UString text;
    {
        PALock lock("CallWaiting");
        text.Format("%s %s %s %s %s", TranslateString("Call Waiting"), TranslateString("from"), Text(call->cn),
                    TranslateString("on"), Text(call->telephoneNumber));
    }
    PostDisplayMessage(1000, text);
    // In mode 3 the message is shown without the tone.
    if (callWaitingMode != 3)
        SetAudioState(cutCallWaiting);
}

// ---- what the core reports ---------------------------------------------------------------

namespace {

// The speaker comes on for a call the desk-phone partner runs.
void PartnerSpeaker(CPhoneApp& app) {
    if (DeskPartner(app) == nullptr)
        return;
    app.speakerState = true;
    app.audioChannel = 2 * (app.headsetState ? 1 : 0);
    app.SetSpeakerButton();
}

UString FloatingText(CallRecord& call) {
    UString text;
    PALock lock("FloatingText");
    text.Format("%s %s %s %s %s", Text(call.cn), TranslateString("on"), Text(call.telephoneNumber),
                TranslateString("for"), Text(call.local_cn));
    return text;
}

}  // namespace

void CPhoneApp::OnCallState(CallRecord* call) {
    // A null or freed record is taken as a lost call and none of its states is acted on.
    if (call == nullptr || call->freed.load()) {
        CallLost(call);
        return;
    }
    if (call->callIndependent)
        return;
    // A current call whose record has gone is cleared first, so that the reported call can take
    // its place below.
    if (current_call != nullptr && !Held(current_call))
        LoseCall(nullptr, current_call);
    // With no current call, the reported one becomes current whatever its state. isCurrent is
    // worked out after this, so the switch already treats it as such.
    if (current_call == nullptr)
        SetCurrent(call, true, false);
    Controller* c = GetController();
    const bool isCurrent = call == current_call;
    switch (call->state) {
    case CallRecord::Overlap:
        if (!isCurrent)
            break;
        PartnerSpeaker(*this);
        if (KeepPage(page_displayed))
            Trace("OnCallState - keep page same");
        else
            PageNext(PgDial);
        break;
    case CallRecord::Proceeding:
    case CallRecord::Alerting:
        // A service destination, one starting with '!', does not bring up the outgoing-call page.
        if (!isCurrent || IsService(call->destination))
            break;
        if (c != nullptr)
            c->StopDTMFTimer();
        dtmfFeedback = "";
        PartnerSpeaker(*this);
        PhoneOutgoing();
        break;
    case CallRecord::Connected:
        if (call == call_waiting.load())
            CallWaiting(nullptr);
        if (!isCurrent)
            break;
        if (c != nullptr) {
            c->StopDTMFTimer();
            UString text = FloatingText(*call);
            c->StartFloating(text);
        }
        dtmfFeedback = "";
        PartnerSpeaker(*this);
        // A connected service call opens the voicemail page, except "!DeleteMsg", which only
        // refreshes the display. "!LeaveVoicemail" is shown like an ordinary connected call.
        if (IsService(call->destination) && !IsLeaveVoicemail(call->destination)) {
            if (std::strncmp(Text(call->destination), "!DeleteMsg", 10) != 0) {
                if (page_displayed == PgVoicemailCall)
                    PageSelect(PgVoicemail, 0, 0);
                else
                    PageNext(PgVoicemail);
            }
            PostUpdateDisplay(current_call);
        } else {
            PhoneConnected();
        }
        break;
    case CallRecord::Presented:
        if (isCurrent) {
            PhoneIncoming();
            if (c != nullptr) {
                c->OnIncomingCall();
                UString text = FloatingText(*call);
                c->StartFloating(text);
            }
        } else if (current_call != nullptr && current_call->IsCallIdle()) {
            // An idle current call gives way to the offered one. It is not held, since it is
            // removed and deleted right after.
            CallRecord* old = current_call;
            SetCurrent(call, false, false);
            GlobalCallRemove(old);
            PostTo(old, CallMsg::Delete);
            PhoneIncoming();
        } else if (!call->autoanswer && !call->autoConference && !call->autoListen) {
            CallWaiting(call);
        }
        break;
    default:
        break;
    }
}

// Decides once whether the record may still be followed. LoseCall gets the address in either case,
// so that the pointers to it can be cleared.
void CPhoneApp::CallLost(CallRecord* call) { LoseCall(Held(call) ? call : nullptr, call); }

void CPhoneApp::LoseCall(CallRecord* call, const void* address) {
    ValidateThread();
    // A null message names no call the phone shows.
    const bool wasCurrent = address != nullptr && address == current_call;
    // Read before the entry is removed below; the last test of the method needs to know whether a
    // listed call went.
    const bool listed = address != nullptr && GlobalPosInList(Entry(address)) >= 0;
    if (call != nullptr) {
        GlobalCallRemove(call);
    } else if (address != nullptr) {
        PALock lock("CallLost");
        if (Listed(call_list, address))
            call_list.Remove(Entry(address));
    }
    if (address != nullptr && address == call_waiting.load())
        call_waiting.store(nullptr);
    const bool parking = address != nullptr && address == parking_call;
    if (parking)
        parking_call = nullptr;
    Trace("CallLost %p isParking=%d current_call=%p isReal=%d size=%d", address, parking ? 1 : 0,
          static_cast<void*>(current_call), listed ? 1 : 0, GlobalGetNumCalls());
    POTSPartner* const desk = DeskPartner(*this);
    // With a desk partner, the changes of the current call made here are not sent back to the
    // partners.
    const bool quiet = desk != nullptr;
    if (wasCurrent) {
        if (call == nullptr)
            TakeCurrent(nullptr);  // deleted: never followed again
        // False for a deleted record as well, so nothing below reads its fields.
        const bool connected = call != nullptr && call->wasConnected;
        if (connected && call->wrapUpTime != 0)
            SetWrapUpMode(call);
        if (!connected && call != nullptr && !call->incoming && !call->clearedLocally &&
            (hookState.load() || desk == nullptr)) {
            // A busy or unobtainable far end: its tone goes on playing.
            const CutState tone = call->cutState;
            // The tone was saved first because SetCurrent switches to cutNone. The method then
            // returns without going to rest, so the tone plays on until PhoneIdle or another call
            // changes the state.
            SetCurrent(nullptr, false, quiet);
            SetAudioState(tone);
            return;
        }
        SetAudioState(cutNone);
        // The first call still held in the list takes the place of the lost one; null if there is
        // none.
        SetCurrent(FirstCall(), false, quiet);
        if (current_call != nullptr) {
            Trace("CallLost %p Resored call current_call=%p", address, static_cast<void*>(current_call));
            PostUpdateDisplay(nullptr);
            if (page_displayed != PgOnCall)
                PagePrevious();
            return;
        }
        // The page beneath the one shown, or -1 with an empty stack. If the call was made from the
        // redial or messages page, the phone returns there and does not go to rest.
        const int top = page_depth > 0 ? page_stack[page_depth - 1] : -1;
        Trace("CallLost %p No more calls - page_displayed=%d depth=%d prev_page=%d", address, page_displayed,
              page_depth, top);
        if (Controller* c = GetController())
            c->StopFloating();
        if (top == PgRedial) {
            PagePrevious();
        } else if (top == PgMessages) {
            ResetSpeakerState();
            PagePrevious();
        } else if (page_displayed != PgMessages) {
            if (parking && hookState.load()) {
                if (desk == nullptr)
                    PhoneDial();
            } else {
                PhoneIdle();
            }
        } else {
            ResetSpeakerState();
        }
        return;
    }
    // The lost call was being parked and nothing else is current: the phone rests if the handset
    // is down, and otherwise calls PhoneDial when no desk partner runs it.
    if (current_call == nullptr && parking) {
        if (!hookState.load())
            PhoneIdle();
        else if (desk == nullptr)
            PhoneDial();
    } else if (listed && GlobalGetNumCalls() == 0) {
        Trace("CallLost - no calls left so go to idle");
        PhoneIdle();
    }
}

// Takes the first held call as current. If there is none, it chooses the page as LoseCall does
// after the last call: back to redial or messages, else to rest.
void CPhoneApp::RestoreCall() {
    SetAudioState(cutNone);
    SetCurrent(FirstCall(), false, false);
    if (current_call != nullptr) {
        PostUpdateDisplay(nullptr);
        if (page_displayed != PgOnCall)
            PagePrevious();
        return;
    }
    const int top = page_depth > 0 ? page_stack[page_depth - 1] : -1;
    if (top == PgRedial) {
        PagePrevious();
    } else if (top == PgMessages) {
        ResetSpeakerState();
        PagePrevious();
    } else if (page_displayed != PgMessages) {
        PhoneIdle();
    } else {
        ResetSpeakerState();
    }
}

void CPhoneApp::OnCallAudioState(CallRecord* call) {
    if (!Usable(call))
        return;
    // The state of another call is not played now; SetCurrent applies its cutState when that call
    // becomes current.
    if (call == current_call)
        SetAudioState(call->cutState);
    // Posted for any call that reaches cutThru, current or not, and after the audio has been
    // switched for the current one.
    if (call->cutState == cutThru)
        PostTo(call, CallMsg::CompleteCutThru);
}

void CPhoneApp::OnCallSignal(CallRecord* call) {
    if (!Usable(call))
        return;
    if (call != current_call)
        return;
    // Copied under the lock, so that the partners and the controller are called without it.
    std::string signal;
    {
        PALock lock("OnCallSignal");
        signal = Text(call->signal);
    }
    TellDesktopPartners([call, &signal](PCPartner& p) { p.SendInCallSignal(call, signal.c_str()); });
    if (Controller* c = GetController())
        c->VmOnSignal(signal.c_str());
}

void CPhoneApp::OnCallDialled(CallRecord* call, UString& digits) {
    if (!Usable(call))
        return;
    if (call != current_call)
        return;
    Trace("OnCallDialled %s", Text(digits));
    Controller* c = GetController();
    // A string starting with '!' is a service code and is not echoed as dialled digits.
    if (digits[0] != '!' && c != nullptr && c->DTMFFeedback()) {
        dtmfFeedback += digits;
        c->StartDTMFTimer();
    }
}

void CPhoneApp::OnUpdateDisplay(CallRecord* call) {
    Controller* c = GetController();
    if (c == nullptr)
        return;
    c->UpdateDisplay(call);
    if (call == nullptr || call->freed.load() || !(call->wasConnected || call->incoming))
        return;
    // The floating text is renewed only while its timer is running, so a display update does not
    // bring back one that has ended.
    if (c->floatingTimer == nullptr || c->floatingTimer->State() == 0)
        return;
    UString text;
    {
        PALock lock("OnUpdateDisplay");
        if (!call->remoteCompany.IsEmpty())
            text.Format("%s\n%s\n%s\n%s\n%s\n%s\n %s", Text(call->cn), TranslateString("from"),
                        Text(call->remoteCompany), TranslateString("on"), Text(call->telephoneNumber),
                        TranslateString("for"), Text(call->local_cn));
        else
            text.Format("%s\n%s\n%s\n%s\n%s", Text(call->cn), TranslateString("on"), Text(call->telephoneNumber),
                        TranslateString("for"), Text(call->local_cn));
    }
    c->StartFloating(text);
}

void CPhoneApp::OnAccountCode(const char* code) {
    if (current_call == nullptr)
        return;
    // A null code is sent as empty text, so the message carries a string in either case.
    UString text(code != nullptr ? code : "");
    CallRecord::PostCallMessage(current_call, CallMsg::AccountCode, &text, nullptr, nullptr, nullptr, 0);
}

void CPhoneApp::OnActionSpeedDial(UString& name) {
    Trace("OnActionSpeedDial %s - no action", Text(name));
}
