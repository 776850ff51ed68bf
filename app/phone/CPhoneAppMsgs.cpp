// The interface thread's message queue: the posting operations, which any
// thread may call, and ProcessMsgs, which runs the queued messages on the
// interface thread, oldest first, each without the queue's lock.

#include "app/call/CallRecord.h"
#include "app/call/CallRecordTask.h"
#include "app/call/Controller.h"
#include "app/call/GlobalCallMsg.h"
#include "app/call/PALock.h"
#include "app/call/PAMsgLock.h"
#include "app/phone/CPhoneApp.h"
#include "app/phone/PAMsg.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"

#include <exception>

// ---- the message ---------------------------------------------------------------------

void PAMsg::SetRecord(int word, CallRecord* record) {
    // A message has two record slots, so a word of -1 or 2 is dropped here before either array is
    // written.
    if (word < 0 || word > 1)
        return;
    records[word] = record;
    // The id is read now, so the record must still be alive when it is posted. Record() later
    // checks pointer and id together: a deleted record's address can be reused by a new one, which
    // the pointer alone would not show.
    recordIds[word] = record != nullptr ? record->localId : 0;
}

CallRecord* PAMsg::Record(int word) const {
    // Null comes back both for a slot that holds no record and for a record that has since gone. A
    // caller that must tell the two apart asks HasRecord as well, as RunHandler does.
    if (!HasRecord(word))
        return nullptr;
    return CallRecord::Exists(records[word], recordIds[word]) ? records[word] : nullptr;
}

const char* PAMsg::Name(int kind) {
    // Indexed by the message kind, so the order here must follow PAMsg::MsgId, with slot 0 kept
    // for an unknown kind. A new kind needs its name at the matching place; one left out at the
    // end would be a null pointer. Kind 3 gives "HookChange", while 0 or kKinds + 1 gives "?".
    static const char* const names[kKinds + 1] = {
        "?",           "DisplayMessage",   "DialDigit",   "HookChange",    "NewInput",
        "FlashHook",   "UpdateDisplay",    "UpdateMessages", "UpdateBlf",  "UpdateAllMessages",
        "UpdateAllMessagesDone", "DirListDone", "InfoListDone", "SetAudioState", "ResetSpeakerState",
        "URL",         "BrowserInfo",      "SetCurrent",  "CallAudioState", "CallState",
        "CallSignal",  "CallDialled",      "WrapUpTimeout", "WrapUpDone",  "UpdatePhone",
        "UpdateUser",  "PhoneLogin",       "PhoneIdle",   "RequireAccountCoding", "SetLNR",
        "RasUnregistered", "RasRegistered", "RasDiscovered", "UpdatePartner", "ActionSpeedDial",
        "RxWrapUpDone", "Transfer", "HotDeskFound"};
    return kind >= 1 && kind <= kKinds ? names[kind] : names[0];
}

// ---- posting ---------------------------------------------------------------------------

void CPhoneApp::PostPAMsg(PAMsg* msg) {
    if (msg == nullptr)
        return;
    // From the append on, the message belongs to the queue. The interface thread may run and
    // delete it at once, so a caller must not touch it after posting.
    PAMsgLock lock("PostPAMsg");
    // The append checks the queue's trigger, which wakes the interface thread.
    queue_.Append(msg);
}

void CPhoneApp::Post(PAMsg* msg) { PostPAMsg(msg); }

// These go to the call-record task and not to queue_, so ProcessMsgs never sees them and the order
// between the two queues is not fixed.
void CPhoneApp::PostGlobalCallMsg(GlobalCallMsg* msg) { CallRecordTask::AddMsg(msg); }

void CPhoneApp::PostCallThreadLogout() { PostGlobalCallMsg(new GlobalCallMsg(GlobalCallMsg::Logout)); }

namespace {

PAMsg* Make(PAMsg::MsgId kind) { return new PAMsg(kind); }

// A message about one call keeps it in slot 0, which RunHandler reads as r0; only Transfer fills
// slot 1 as well.
PAMsg* WithRecord(PAMsg::MsgId kind, CallRecord* record) {
    PAMsg* msg = Make(kind);
    msg->SetRecord(0, record);
    return msg;
}

}  // namespace

void CPhoneApp::PostDisplayMessage(int code, UString& text) {
    PAMsg* msg = Make(PAMsg::DisplayMessage);
    msg->arg0 = code;
    msg->text[0] = text;
    Post(msg);
}

void CPhoneApp::PostDialDigit(UString& digits, bool flag) {
    PAMsg* msg = Make(PAMsg::DialDigit);
    msg->text[0] = digits;
    msg->arg0 = flag ? 1 : 0;
    Post(msg);
}

void CPhoneApp::PostHookChange() { Post(Make(PAMsg::HookChange)); }

void CPhoneApp::PostNewInput(const char* text) {
    PAMsg* msg = Make(PAMsg::NewInput);
    // A null text is posted as an empty one, so the handler has no null case to deal with.
    msg->text[0] = text != nullptr ? text : "";
    Post(msg);
}

void CPhoneApp::PostFlashHook() { Post(Make(PAMsg::FlashHook)); }
void CPhoneApp::PostUpdateDisplay(CallRecord* record) { Post(WithRecord(PAMsg::UpdateDisplay, record)); }
void CPhoneApp::PostUpdateMessages() { Post(Make(PAMsg::UpdateMessages)); }

void CPhoneApp::PostUpdateAllMessages(bool init) {
    Trace("PostUpdateAllMessages: init=%d", init ? 1 : 0);
    PAMsg* msg = Make(PAMsg::UpdateAllMessages);
    msg->arg0 = init ? 1 : 0;
    Post(msg);
}

void CPhoneApp::PostUpdateAllMessagesDone() {
    Trace("PostUpdateAllMessagesDone:");
    Post(Make(PAMsg::UpdateAllMessagesDone));
}

void CPhoneApp::PostDirListDone() {
    Trace("PostDirListDone:");
    Post(Make(PAMsg::DirListDone));
}

void CPhoneApp::PostInfoListDone() { Post(Make(PAMsg::InfoListDone)); }
void CPhoneApp::PostResetSpeakerState() { Post(Make(PAMsg::ResetSpeakerState)); }

void CPhoneApp::PostURL(UString& url, bool flag) {
    PAMsg* msg = Make(PAMsg::URL);
    msg->text[0] = url;
    msg->arg0 = flag ? 1 : 0;
    Post(msg);
}

void CPhoneApp::PostBrowserInfo(UString& url) {
    PAMsg* msg = Make(PAMsg::BrowserInfo);
    msg->text[0] = url;
    Post(msg);
}

void CPhoneApp::PostSetCurrent(CallRecord* record, bool holdOld, bool quiet) {
    PAMsg* msg = WithRecord(PAMsg::SetCurrent, record);
    // The two flags go in arg1 and arg2, and arg0 stays unused; RunHandler unpacks the same
    // places, so both sides must change together.
    msg->arg1 = holdOld ? 1 : 0;
    msg->arg2 = quiet ? 1 : 0;
    Post(msg);
}

void CPhoneApp::PostCallAudioState(CallRecord* record) { Post(WithRecord(PAMsg::CallAudioState, record)); }
void CPhoneApp::PostCallState(CallRecord* record) { Post(WithRecord(PAMsg::CallState, record)); }
void CPhoneApp::PostCallSignal(CallRecord* record) { Post(WithRecord(PAMsg::CallSignal, record)); }

void CPhoneApp::PostCallDialled(CallRecord* record, UString& digits) {
    PAMsg* msg = WithRecord(PAMsg::CallDialled, record);
    msg->text[0] = digits;
    Post(msg);
}

void CPhoneApp::PostWrapUpTimeout() { Post(Make(PAMsg::WrapUpTimeout)); }

void CPhoneApp::PostWrapUpDone(int code, int seconds) {
    PAMsg* msg = Make(PAMsg::WrapUpDone);
    msg->arg0 = code;
    msg->arg1 = seconds;
    Post(msg);
}

void CPhoneApp::PostUpdatePhone() { Post(Make(PAMsg::UpdatePhone)); }
void CPhoneApp::PostUpdateUser() { Post(Make(PAMsg::UpdateUser)); }

void CPhoneApp::PostPhoneLogin(UString& user, UString& password, bool allowAuto) {
    PAMsg* msg = Make(PAMsg::PhoneLogin);
    msg->text[0] = user;
    msg->text[1] = password;
    msg->arg0 = allowAuto ? 1 : 0;
    Post(msg);
}

void CPhoneApp::PostPhoneIdle() {
    // The idle pass keeps the calls made after this moment.
    idleRequestTime.store(os_clock());
    // Posted after the time is stored, since the interface thread may run the message as soon as
    // it is queued. The time is one shared field and not part of the message: with two requests
    // waiting, both passes find the later time.
    Post(Make(PAMsg::PhoneIdle));
}

void CPhoneApp::PostRequireAccountCoding(bool required) {
    PAMsg* msg = Make(PAMsg::RequireAccountCoding);
    msg->arg0 = required ? 1 : 0;
    Post(msg);
}

void CPhoneApp::PostSetLNR(UString& number, UString& name, UString& telephone, UString& mobile, UString& home,
                           UString& spare1, UString& spare2, UString& objectClass, UString& guid, bool connected) {
    PAMsg* msg = Make(PAMsg::SetLNR);
    // The order is the one in which RunHandler hands text[0] to text[8] to OnSetLNR: text[0] is
    // the number, text[8] the guid. A further text needs a place here, in the loop's bound of 9
    // and in that call.
    UString* texts[] = {&number, &name, &telephone, &mobile, &home, &spare1, &spare2, &objectClass, &guid};
    for (int i = 0; i < 9; ++i)
        msg->text[i] = *texts[i];
    msg->arg0 = connected ? 1 : 0;
    Post(msg);
}

void CPhoneApp::PostRasUnregistered(UString* reason) {
    // While a registration is being replaced, a report made on the cr_task thread itself is
    // dropped. One from another thread, or one made while cr_task is null, is still posted. The
    // test comes before the message is made, so there is nothing to free.
    if (replacing_registration_.load() && cr_task != nullptr && OSTask::GetCurrentTask() == cr_task)
        return;
    PAMsg* msg = Make(PAMsg::RasUnregistered);
    if (reason != nullptr)
        msg->text[0] = *reason;
    Post(msg);
}

void CPhoneApp::PostRasRegistered() { Post(Make(PAMsg::RasRegistered)); }
void CPhoneApp::PostUpdatePartner() { Post(Make(PAMsg::UpdatePartner)); }

void CPhoneApp::PostActionSpeedDial(const char* text) {
    PAMsg* msg = Make(PAMsg::ActionSpeedDial);
    msg->text[0] = text != nullptr ? text : "";
    Post(msg);
}

void CPhoneApp::PostRxWrapUpDone(int code, int seconds) {
    PAMsg* msg = Make(PAMsg::RxWrapUpDone);
    msg->arg0 = code;
    msg->arg1 = seconds;
    Post(msg);
}

void CPhoneApp::PostTransfer(CallRecord* first, CallRecord* second) {
    PAMsg* msg = WithRecord(PAMsg::Transfer, first);
    // The order of the two calls is kept: first reaches Transfer as r0 and second as r1.
    msg->SetRecord(1, second);
    Post(msg);
}

// ---- running the queue -----------------------------------------------------------------

void CPhoneApp::ProcessMsgs() {
    int n;
    {
        PAMsgLock lock("ProcessMsgs");
        // The count is taken once, so messages posted by the handlers wait for the next call and
        // cannot keep this one running for ever. With 3 queued and the first handler posting
        // another, 3 are run and the fourth stays.
        n = static_cast<int>(queue_.count);
    }
    GetController();
    for (int pass = 0; pass < n; ++pass) {
        PAMsg* msg;
        {
            PAMsgLock lock("ProcessMsgs");
            msg = static_cast<PAMsg*>(queue_.FirstObject());
            // The queue can be shorter than it was when counted; the passes left over then find
            // nothing and the loop runs out.
            if (msg == nullptr)
                continue;
            // Taken off under the same lock that found it, so no one else can get this message and
            // the pass alone owns it until the delete below.
            queue_.Remove(msg);
        }
        try {
            // The observer sees the message before its handler does. It shares the try block, so
            // an observer that throws also keeps the handler from running.
            if (msg_observer)
                msg_observer(*msg);
            RunHandler(*msg);
        } catch (const char* text) {
            // A thrown text or std::exception costs only the message that raised it: it is logged,
            // the message is still deleted and the loop goes on with the next one.
            os_print("ProcessMsgs::ERROR=%s", text != nullptr ? text : "");
        } catch (const std::exception& e) {
            os_print("ProcessMsgs::ERROR=%s", e.what());
        }
        delete msg;
    }
}

CallRecord* CPhoneApp::RecordOf(const PAMsg& msg, int word) { return msg.Record(word); }

void CPhoneApp::RunHandler(PAMsg& msg) {
    Controller* c = controller;
    // The arguments are narrowed to int for codes and flags. UpdateBlf reads msg.arg0 itself,
    // because a pointer does not fit an int on every platform.
    const int a0 = static_cast<int>(msg.arg0);
    const int a1 = static_cast<int>(msg.arg1);
    // A message about a record the core has deleted since finds nothing to
    // act on: the record's pointer is never followed. Each record is looked
    // up once, so that a record going meanwhile is never taken for "none".
    CallRecord* const r0 = msg.Record(0);
    CallRecord* const r1 = msg.Record(1);
    // Separates "the record has gone" from "no record was given". With no record, r0 is null and
    // gone0 false, so the handlers below do run and have to accept null.
    const bool gone0 = msg.HasRecord(0) && r0 == nullptr;
    const bool gone1 = msg.HasRecord(1) && r1 == nullptr;
    switch (msg.kind) {
    case PAMsg::DisplayMessage:
        OnDisplayMessage(a0, msg.text[0]);
        break;
    case PAMsg::DialDigit:
        OnDialDigit(msg.text[0], false);
        break;
    case PAMsg::HookChange:
        OnHookChange();
        break;
    case PAMsg::NewInput:
        if (c != nullptr)
            c->OnInputChange(msg.text[0]);
        break;
    case PAMsg::FlashHook:
        OnFlashHook();
        break;
    case PAMsg::UpdateDisplay:
        if (!gone0)
            OnUpdateDisplay(r0);
        break;
    case PAMsg::UpdateMessages:
        OnUpdateMessages();
        break;
    case PAMsg::UpdateBlf:
        // Here arg0 carries the item's address, so whoever posts this kind must store a BlfItem
        // pointer in it.
        OnUpdateBlf(reinterpret_cast<BlfItem*>(msg.arg0));
        break;
    case PAMsg::UpdateAllMessages:
        OnUpdateAllMessages(a0 != 0);
        break;
    case PAMsg::UpdateAllMessagesDone:
        OnUpdateAllMessagesDone();
        break;
    case PAMsg::DirListDone:
        OnDirListDone();
        break;
    case PAMsg::InfoListDone:
        OnInfoListDone();
        break;
    case PAMsg::SetAudioState:
        // The number is checked before the cast, so a value of -1 or kCutStates never becomes a
        // CutState.
        if (a0 >= 0 && a0 < kCutStates)
            SetAudioState(static_cast<CutState>(a0));
        break;
    case PAMsg::ResetSpeakerState:
        ResetSpeakerState();
        break;
    case PAMsg::URL:
        if (c != nullptr)
            c->SetIdleURL(msg.text[0], a0 != 0);
        break;
    case PAMsg::BrowserInfo:
        if (c != nullptr)
            c->SetInfoURL(msg.text[0]);
        break;
    case PAMsg::SetCurrent:
        if (!gone0)
            SetCurrent(r0, a1 != 0, msg.arg2 != 0);
        break;
    case PAMsg::CallAudioState:
        if (!gone0)
            OnCallAudioState(r0);
        break;
    case PAMsg::CallState:
        // The one kind that still acts when its record has gone: what is kept about the call has
        // to be dropped. Only the address is passed on, as something to compare and not to follow.
        if (gone0)
            ForgetRecord(msg.Address(0));
        else
            OnCallState(r0);
        break;
    case PAMsg::CallSignal:
        if (!gone0)
            OnCallSignal(r0);
        break;
    case PAMsg::CallDialled:
        if (!gone0)
            OnCallDialled(r0, msg.text[0]);
        break;
    case PAMsg::WrapUpTimeout:
        // A timeout takes the same path as a finished wrap-up with code 0 and 0 seconds.
        WrapUpDone(0, 0);
        break;
    case PAMsg::WrapUpDone:
        WrapUpDone(a0, a1);
        break;
    case PAMsg::UpdatePhone:
        OnUpdatePhone();
        break;
    case PAMsg::UpdateUser:
        OnUpdateUser();
        break;
    case PAMsg::PhoneLogin:
        PhoneLogin(msg.text[0], msg.text[1], a0 != 0);
        break;
    case PAMsg::PhoneIdle:
        OnPhoneIdle();
        break;
    case PAMsg::RequireAccountCoding:
        OnRequireAccountCoding(a0 != 0);
        break;
    case PAMsg::SetLNR:
        OnSetLNR(msg.text[0], msg.text[1], msg.text[2], msg.text[3], msg.text[4], msg.text[5], msg.text[6],
                 msg.text[7], msg.text[8], a0 != 0);
        break;
    case PAMsg::RasUnregistered:
        OnRasUnregistered(msg.text[0]);
        break;
    case PAMsg::RasRegistered:
        OnRasRegistered();
        break;
    case PAMsg::RasDiscovered:
        // The answer counts only while the login is waiting for it. One that comes late, when the
        // login has moved on, must not set the state back to LgDiscovered.
        if (login_state.load() == LgSendDiscover)
            SetLoginState(LgDiscovered);
        break;
    case PAMsg::UpdatePartner:
        OnUpdatePartner();
        break;
    case PAMsg::ActionSpeedDial:
        OnActionSpeedDial(msg.text[0]);
        break;
    case PAMsg::RxWrapUpDone:
        RxWrapUpDone(a0, a1);
        break;
    case PAMsg::Transfer:
        // A transfer needs both calls; if either has gone since the posting, the whole request is
        // dropped.
        if (!gone0 && !gone1)
            Transfer(r0, r1);
        break;
    case PAMsg::HotDeskFound:
        OnHotDeskFound(msg.text[0], msg.text[1]);
        break;
    // An unknown kind does nothing here, and ProcessMsgs still deletes the message.
    default:
        break;
    }
}

// ---- desktop partners --------------------------------------------------------------------

// A link that goes takes itself out of both lists and is deleted on the
// call-control thread, where its socket lives; only the links that logged
// in move here.
void CPhoneApp::OnUpdatePartner() {
    PALock lock("OnUpdatePartner");
    while (OSListObj* link = partners_new.FirstObject()) {
        // Removed before it is appended, so that FirstObject gives the next link each time and the
        // loop ends when partners_new is empty. The links keep their order and land behind those
        // already in partners.
        partners_new.Remove(link);
        partners.Append(link);
    }
}

void CPhoneApp::OnDisplayMessage(int code, UString& text) {
    if (Controller* c = GetController())
        c->StartAlert(code, text);
}

void CPhoneApp::OnRequireAccountCoding(bool required) {
    if (Controller* c = GetController())
        c->OnAccountCode(required);
}
