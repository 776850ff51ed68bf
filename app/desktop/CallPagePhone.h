#pragma once
// CallPagePhone: the phone application as the call page (CallPage) sees it:
// the calls it shows, as copies taken under the record lock, and the
// operations its buttons run. The program's implementation
// (PhoneAppCallPage) works on CPhoneApp and the call records; tests give
// their own. Every operation runs on the interface thread.

#include "app/call/CallMsg.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One call as the page shows it. A call counts as present only when it
// exists and has not been freed.
struct CallPageCall {
    bool present = false;
    int state = 0;
    std::string name;
    std::string number;
    // The party the call is presented for.
    std::string forText;
    // "User", "Department" or another directory class of the other party.
    std::string partyType;
    // The kernel clock when the call began, milliseconds.
    uint32_t startMs = 0;
    bool conferenced = false;
    bool recording = false;
    int autoRecordMode = 0;
    // A call to a PBX service ("!..."); ordinaryService leaves out leaving a
    // voicemail, which counts as an ordinary call.
    bool serviceCall = false;
    bool ordinaryService = false;
    std::string callNotes;
    std::string contactNotes;
    std::string history;
    // The directory entry under which the call's notes are filed, an
    // escaped name; empty when the call has none.
    std::string directoryName;
    std::string contactGuid;
};

class CallPagePhone {
public:
    virtual ~CallPagePhone() = default;

    // ---- the calls
    virtual CallPageCall CurrentCall() = 0;
    // The global call list, in its order.
    virtual std::vector<CallPageCall> Calls() = 0;
    // The current call's row in the global list; -1 for none.
    virtual int CurrentCallRow() = 0;
    // SetCurrent of the call at row (the old one held); a row out of the
    // list does nothing.
    virtual void MakeCurrent(int row) = 0;
    // SetCurrent with no call: the current call is held.
    virtual void HoldCurrent() = 0;
    // The first other call of the list becomes current, the old one held;
    // then a display update of every call.
    virtual void SwitchCall() = 0;
    // Posts the message to the current call with up to two texts, no
    // second call and 0; false when nothing was posted.
    virtual bool PostToCurrent(CallMsg::MsgId id, const std::string* first = nullptr,
                               const std::string* second = nullptr) = 0;
    virtual void MarkBlindTransfer() = 0;
    // Serves the current call's look-up requests in their order, calling
    // onNewNote after each that leaves call notes, then shows its page.
    virtual void ServeLookups(const std::function<void()>& onNewNote) = 0;

    // ---- the phone's state
    virtual bool IsWrapUp() = 0;
    virtual int CutState() = 0;
    virtual int VmMode() = 0;
    virtual int UserClass() = 0;
    virtual int ContactMode() = 0;
    virtual std::string UserName() = 0;
    virtual std::string UserNumber() = 0;
    // Automatic last-number redial is on.
    virtual bool RedialArmed() = 0;
    // The kernel clock, milliseconds.
    virtual uint32_t NowMs() = 0;
    // The GUID of the directory result at row; "" for none.
    virtual std::string DirResultGuid(int row) = 0;

    // ---- the phone's operations
    virtual void PageNext(int page) = 0;
    virtual void PagePrevious() = 0;
    virtual void PhoneIdle() = 0;
    // Off-hook for a new call.
    virtual void PhoneDial() = 0;
    virtual void WrapUpDone(int code, int seconds) = 0;
    virtual void RestoreCall() = 0;
    // The answer's audio: the handset lamps as an answered call wants them
    // (when a handset is driven), then the audio state cutNone.
    virtual void AnswerAudio() = 0;
    // Toggles the mute flag and applies it.
    virtual void ToggleMute() = 0;
    // The number being dialled becomes the current call's number.
    virtual void TakeDialNumber() = 0;
    virtual void MsgsInit() = 0;
    virtual void DirInit() = 0;
    virtual void VmInit() = 0;
    virtual void RedialInit() = 0;
    virtual void VmForwardInit() = 0;
    // Adds a note entry named dn through a directory session with the
    // default account; false, with why, when the session or the add fails.
    virtual bool AddNote(const std::string& dn, const std::string& dateTime, const std::string& comment,
                         std::string& why) = 0;
};
