/*
 * Turns the phone's state into what the window shows, and the window's clicks into phone
 * operations. ChangePage and UpdateDisplay first bring the optional tabs in line with the current
 * call and then fill the page, while TabSelected and the button handlers carry the user's choice
 * back. The flags updatingTabs_ and changingPage_ keep selection changes made here from reaching
 * the phone as the user's own. Calls are read as copies, so code that needs the state after an
 * operation asks for the current call again. Filing a note takes two steps: CallOnAddNote fixes
 * the targets, and NoteOnDone files under one of them.
 */
#include "app/desktop/CallPage.h"

#include "app/call/TranslateString.h"
#include "app/desktop/CallPagePhone.h"
#include "app/desktop/CallPageView.h"
#include "app/desktop/UserDefaults.h"
#include "app/desktop/mController.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPRow.h"

#include <cstdio>
#include <vector>

namespace {

// The toolbar items the state of the current call enables.
const char* const kCallItems[] = {"RingBack", "HangUp", "Answer", "Transfer", "Hold", "SendToVoicemail",
                                  "Conference", "Switch", "Record", "AddNote", "Keypad"};

// The cut state in which CallSetButtons enables RingBack and HangUp, with or without a current
// call.
constexpr int kCutBusy = 4;

struct TabRow {
    const char* tab;
    const char* toolbar;
    int page;
};

// Read from tab to page, the reverse of ChangePage. Pages that share a tab have one row:
// "OnCallPage" reports 3 although page 2 shows it too, and "VoicemailPage" reports 13 although 16
// and 18 show it. A tab without a row, such as "DialPage", has no toolbar and reports no page.
const TabRow kTabs[] = {
    {"IdlePage", "webToolbar", 1},
    {"DirectoryPage", "directoryToolbar", 6},
    {"MessagesPage", "messagesToolbar", 4},
    {"LastNumberRedialPage", "redialToolbar", 14},
    {"OnCallPage", "infoToolbar", 3},
    {"TonesPage", "tonesToolbar", 10},
    {"VoicemailPage", "voicemailToolbar", 13},
};

const TabRow* FindTab(const std::string& tab) {
    for (const TabRow& row : kTabs)
        if (tab == row.tab)
            return &row;
    return nullptr;
}

std::string Escaped(const std::string& value) {
    return static_cast<const char*>(LDAPRow::EscapeDNValue(value.c_str()));
}

// Decides whether SendToVoicemail is enabled in states 3 to 6; another party class leaves it
// disabled.
bool ToVoicemail(const CallPageCall& call) {
    return call.partyType == "User" || call.partyType == "Department";
}

}  // namespace

CallPage::CallPage(CallPageView& view, CallPagePhone& phone, UserDefaults& prefs)
    : view_(view), phone_(phone), prefs_(prefs) {}

// ---- alerts and the floating text ---------------------------------------------------

void CallPage::StartAlert(int code, const std::string& text) {
    // An alert of lower or equal code leaves the one shown as it is: its
    // text, its redial button and its voice.
    if (code <= curpri)
        return;
    // The new code is the bar for the next alert: after 31 a second 31 is dropped and 32 is shown.
    // StopAlert closes the drawer without changing this value.
    curpri = code;
    os_print("StartAlert with %s", text.c_str());
    view_.ShowAlertText(text);
    if (code == kRedialAlert) {
        view_.ShowRedialButton(true, TranslateString(phone_.RedialArmed() ? "Stop Redial" : "Start Redial"));
        if (prefs_.Flag("UseVoice"))
            view_.Speak(text);
    } else {
        // Hides the button that an earlier redial alert may have left in the drawer.
        view_.ShowRedialButton(false, "");
    }
    view_.OpenDrawer();
}

void CallPage::StopAlert() { view_.CloseDrawer(); }

// The preference is asked only on showing. StopFloating hides without asking, so a text already up
// can be taken down after the preference is switched off.
void CallPage::StartFloating(const std::string& text) {
    if (prefs_.Flag("FloatingTextEnable"))
        view_.ShowFloating(text);
}

void CallPage::StopFloating() { view_.HideFloating(); }

// ---- tabs and pages -----------------------------------------------------------------

void CallPage::SelectTab(const std::string& id) {
    // The tab view raises nothing here; a tab it lacks selects nothing.
    if (HasTab(id))
        view_.SelectTab(id);
}

// The view reports the new selection through TabSelected while SelectTab is still running, so the
// flag has to span that call. Without it, opening page 16 would select the voicemail tab and send
// the phone PageNext(13), a page it did not ask for.
void CallPage::ShowPageTab(const std::string& id) {
    changingPage_ = true;
    SelectTab(id);
    changingPage_ = false;
}

bool CallPage::HasTab(const std::string& id) {
    for (const std::string& tab : view_.Tabs())
        if (tab == id)
            return true;
    return false;
}

// Tabs named here are never remembered in lastFixedTab_, since they may be gone when UpdateTabs
// needs a tab to fall back to.
bool CallPage::IsOptionalTab(const std::string& id) const {
    return id == kCallTab || id == kTonesTab || id == kVoicemailTab;
}

const char* CallPage::ToolbarFor(const std::string& tab) {
    const TabRow* row = FindTab(tab);
    return row != nullptr ? row->toolbar : "";
}

int CallPage::PageFor(const std::string& tab) {
    const TabRow* row = FindTab(tab);
    return row != nullptr ? row->page : 0;
}

void CallPage::ChangePage(int page, int oldPage) {
    // Must come before the switch: SelectTab ignores a tab the view lacks, so the optional tab a
    // page needs has to be added first.
    UpdateTabs();
    // Closes the sheet whichever page follows; a change from 16 to 16 closes it here and opens it
    // again below.
    if (oldPage == 16)
        view_.ShowForwardSheet(false);
    switch (page) {
    case 1:
        ShowPageTab(kIdleTab);
        view_.FocusField(CallPageView::kWebField);
        break;
    case 2:
    case 3:
        ShowPageTab(kCallTab);
        view_.FocusField(CallPageView::kCallField);
        break;
    case 4:
        phone_.MsgsInit();
        ShowPageTab("MessagesPage");
        view_.SetItemEnabled("Information", true);
        view_.SetItemEnabled("Notes", true);
        // A new contact can be made from a message only in contact mode 0.
        view_.SetItemEnabled("NewContact", phone_.ContactMode() == 0);
        break;
    case 6:
        phone_.DirInit();
        ShowPageTab("DirectoryPage");
        view_.FocusField(CallPageView::kDirField);
        view_.DeselectDirRow(CallPageView::kDirTable);
        break;
    case 8:
        ShowPageTab("FavouritesPage");
        break;
    case 9:
        phone_.TakeDialNumber();
        ShowPageTab("DialPage");
        break;
    case 10:
        ShowPageTab(kTonesTab);
        break;
    case 11:
        ShowPageTab("PickupPage");
        break;
    case 12:
        ShowPageTab("LoginPage");
        break;
    case 13:
    case 18:
        // Coming back from the forward sheet keeps the voicemail page as it was, without a second
        // VmInit.
        if (oldPage != 16)
            phone_.VmInit();
        ShowPageTab(kVoicemailTab);
        break;
    case 14:
        phone_.RedialInit();
        ShowPageTab("LastNumberRedialPage");
        break;
    case 16:
        phone_.DirInit();
        phone_.VmForwardInit();
        ShowPageTab(kVoicemailTab);
        view_.ShowForwardSheet(true);
        view_.FocusField(CallPageView::kForwardField);
        view_.DeselectDirRow(CallPageView::kForwardTable);
        break;
    // A page not listed, such as 5, leaves the selected tab alone; only the optional tabs and the
    // forward sheet were brought up to date.
    default:
        break;
    }
}

// Works out which optional tabs are wanted, returns if they are the ones shown, and otherwise
// rebuilds all three and repairs the selection.
void CallPage::UpdateTabs() {
    const CallPageCall call = phone_.CurrentCall();
    // A call that leaves a voicemail is a service call but not an ordinaryService one, so it gets
    // both the voicemail and the call tab. Other service calls get the voicemail tab alone, unless
    // wrap-up asks for the call tab.
    const bool wantVoicemail = (call.present && call.serviceCall) || phone_.VmMode() != 0;
    const bool wantCall = phone_.IsWrapUp() || (call.present && !call.ordinaryService);
    // A page the window does not have is never wanted.
    const bool wantTones = call.present && call.state == 7 && view_.HasPage(kTonesTab);

    // Read before a tab is removed, because removal can move the selection. The fixed tab is noted
    // even when the tabs then turn out to need no change.
    const std::string selected = view_.SelectedTab();
    if (!selected.empty() && !IsOptionalTab(selected))
        lastFixedTab_ = selected;

    const bool hasCall = HasTab(kCallTab);
    const bool hasTones = HasTab(kTonesTab);
    const bool hasVoicemail = HasTab(kVoicemailTab);
    if (hasCall == wantCall && hasTones == wantTones && hasVoicemail == wantVoicemail)
        return;

    // AddTab appends, so adding just a missing tab could put the call tab behind the voicemail
    // tab. Removing all three and adding them again keeps the order call, tones, voicemail. The
    // flag silences the selection changes this causes.
    updatingTabs_ = true;
    for (const char* tab : {kCallTab, kTonesTab, kVoicemailTab})
        if (HasTab(tab))
            view_.RemoveTab(tab);
    if (wantCall)
        view_.AddTab(kCallTab);
    if (wantTones)
        view_.AddTab(kTonesTab);
    if (wantVoicemail)
        view_.AddTab(kVoicemailTab);

    // The selected tab survived, so it is selected again while the flag is still set and the phone
    // hears nothing of the detour.
    if (!selected.empty() && HasTab(selected)) {
        if (view_.SelectedTab() != selected)
            view_.SelectTab(selected);
    } else {
        // The page goes back to the last fixed tab, and the phone
        // application hears of it once: from the selection change, or here
        // when the removal already left that tab selected.
        updatingTabs_ = false;
        // Example: the user was on "DirectoryPage", then on the call tab, and the call ends.
        // Either branch leads to TabSelected("DirectoryPage"), and the phone gets PageNext(6).
        if (view_.SelectedTab() == lastFixedTab_)
            TabSelected(lastFixedTab_);
        else
            SelectTab(lastFixedTab_);
    }
    updatingTabs_ = false;
}

void CallPage::TabSelected(const std::string& id) {
    if (updatingTabs_)
        return;
    const TabRow* row = FindTab(id);
    // A tab without a row leaves the current toolbar in place.
    if (row == nullptr)
        return;
    view_.ShowToolbar(row->toolbar);
    if (!changingPage_)
        phone_.PageNext(row->page);
}

// ---- the call page ------------------------------------------------------------------

void CallPage::UpdateDisplay() {
    UpdateTabs();
    // Without a current call the notes, history and table keep their last contents; only tabs and
    // buttons are updated.
    if (!phone_.CurrentCall().present) {
        CallSetButtons();
        return;
    }
    // The look-ups can change the call's notes, which is why the call is fetched only afterwards;
    // a copy taken earlier would show the old text. The wrapper lets onNewNote stay unset.
    phone_.ServeLookups([this] {
        if (onNewNote)
            onNewNote();
    });

    const CallPageCall call = phone_.CurrentCall();
    const std::string notes = call.callNotes + call.contactNotes;
    view_.SetNotesText(notes.empty() ? TranslateString("No Notes") : notes);
    view_.SetHistoryText(call.history.empty() ? TranslateString("No History") : call.history);
    // The table is refilled before the row is selected, so that a call just added already has a
    // row to select.
    view_.ReloadCallTable();
    const int row = phone_.CurrentCallRow();
    if (row >= 0)
        view_.SelectCallRow(row);
    CallSetButtons();
}

void CallPage::CallSetButtons() {
    // Everything is switched off first, so each state below names only what it enables, and a
    // state not listed enables nothing.
    for (const char* item : kCallItems)
        view_.SetItemEnabled(item, false);

    const CallPageCall call = phone_.CurrentCall();
    if (call.present) {
        const bool twoCalls = phone_.Calls().size() >= 2;
        switch (call.state) {
        case 3:
        case 4:
            view_.SetItemEnabled("HangUp", true);
            if (ToVoicemail(call))
                view_.SetItemEnabled("SendToVoicemail", true);
            break;
        case 5:
        case 6:
            view_.SetItemEnabled("HangUp", true);
            if (ToVoicemail(call))
                view_.SetItemEnabled("SendToVoicemail", true);
            if (twoCalls)
                view_.SetItemEnabled("Transfer", true);
            break;
        case 7:
            for (const char* item : {"Keypad", "HangUp", "Hold", "AddNote"})
                view_.SetItemEnabled(item, true);
            if (twoCalls) {
                view_.SetItemEnabled("Transfer", true);
                view_.SetItemEnabled("Conference", true);
                // The image shows whether the calls are joined. While they are, Switch stays
                // disabled.
                view_.SetItemImage("Conference", call.conferenced ? "conference2" : "conference");
                if (!call.conferenced)
                    view_.SetItemEnabled("Switch", true);
            }
            // CallOnRecord checks the same user class, so the item and its action have to change
            // together.
            if (phone_.UserClass() == 0) {
                view_.SetItemEnabled("Record", true);
                view_.SetItemImage("Record", call.recording ? "record2" : "record");
            }
            break;
        case 9:
            view_.SetItemEnabled("Answer", true);
            view_.SetItemEnabled("HangUp", true);
            break;
        default:
            break;
        }
    } else if (phone_.IsWrapUp()) {
        view_.SetItemEnabled("HangUp", true);
    }
    // Comes after the state's own items and adds to them.
    if (phone_.CutState() == kCutBusy) {
        view_.SetItemEnabled("HangUp", true);
        view_.SetItemEnabled("RingBack", true);
    }
}

void CallPage::SetMuteButton(bool on) { view_.SetItemImage("Mute", on ? "mute(on)" : "mute(off)"); }

void CallPage::OnMute() { phone_.ToggleMute(); }

// ---- the call buttons ---------------------------------------------------------------

void CallPage::CallOnClick() {
    const int row = view_.SelectedCallRow();
    if (row >= 0) {
        // MakeCurrent changes which call is current, so the call is read again after it. If that
        // call is in state 9, the state that offers Answer, the click on its row also answers it.
        phone_.MakeCurrent(row);
        const CallPageCall call = phone_.CurrentCall();
        if (call.present && call.state == 9)
            CallOnAnswer();
    }
    CallSetButtons();
}

void CallPage::CallOnAnswer() {
    if (!phone_.CurrentCall().present)
        return;
    phone_.AnswerAudio();
    phone_.PostToCurrent(CallMsg::Answer);
}

// With no current call, Reject leaves a wrap-up alone and restores a call only outside it;
// CallOnDisconnect restores in both cases.
void CallPage::CallOnReject() {
    if (phone_.CurrentCall().present)
        phone_.PostToCurrent(CallMsg::Reject);
    else if (!phone_.IsWrapUp())
        phone_.RestoreCall();
}

void CallPage::CallOnDisconnect() {
    if (phone_.CurrentCall().present)
        phone_.PostToCurrent(CallMsg::Disconnect);
    else
        phone_.RestoreCall();
}

void CallPage::CallOnHold() {
    if (!phone_.CurrentCall().present)
        return;
    // Holding leaves no current call, so the row selection is cleared and the buttons are worked
    // out anew.
    phone_.HoldCurrent();
    view_.DeselectCallRows();
    CallSetButtons();
}

void CallPage::CallOnSwitch() { phone_.SwitchCall(); }

// Posts no call message: the work is left to PhoneIdle. CallSetButtons enables the item only with
// two or more calls.
void CallPage::CallOnTransfer() { phone_.PhoneIdle(); }

void CallPage::CallOnBlindTransfer() {
    phone_.PhoneDial();
    // Checked after PhoneDial, so the mark goes to the call that is current once dialling has
    // begun.
    if (phone_.CurrentCall().present)
        phone_.MarkBlindTransfer();
}

void CallPage::CallOnConference() {
    if (phone_.CurrentCall().present)
        phone_.PostToCurrent(CallMsg::Conference);
}

void CallPage::CallOnVoicemail() {
    if (phone_.CurrentCall().present)
        phone_.PostToCurrent(CallMsg::SendToVoicemail);
}

void CallPage::CallOnRecord() {
    if (phone_.UserClass() != 0)
        return;
    const CallPageCall call = phone_.CurrentCall();
    if (!call.present)
        return;
    // A call being recorded in mode 2 or 5 gets Blank. In another mode, or when not being
    // recorded, it gets Record with the user's name and number.
    if (call.recording && (call.autoRecordMode == 2 || call.autoRecordMode == 5)) {
        phone_.PostToCurrent(CallMsg::Blank);
        return;
    }
    // Named variables, because PostToCurrent takes pointers and the texts must live through the
    // call.
    const std::string name = phone_.UserName();
    const std::string number = phone_.UserNumber();
    phone_.PostToCurrent(CallMsg::Record, &name, &number);
}

void CallPage::CallOnNewCall() { phone_.PhoneDial(); }

void CallPage::CallOnWrapUp() {
    phone_.WrapUpDone(0, 0);
    phone_.PagePrevious();
}

void CallPage::CallOnInfo() { phone_.PageNext(2); }
void CallPage::CallOnToneDial() { phone_.PageNext(10); }
void CallPage::CallOnLookup() { CallSetButtons(); }

// ---- notes --------------------------------------------------------------------------

void CallPage::CallOnAddNote() {
    // The user's name and the GUIDs are values of the entry's name: what
    // they hold never adds a part to it.
    const std::string originator = "originator=" + Escaped(phone_.UserName());
    const CallPageCall call = phone_.CurrentCall();
    if (call.present) {
        // directoryName is already escaped and is appended as it stands, while the raw GUID below
        // is escaped here. An empty target marks that there is no entry to file under, which
        // AddNoteTo reports.
        callNoteTarget_ = call.directoryName.empty() ? std::string() : originator + "," + call.directoryName;
        contactNoteTarget_ = call.contactGuid.empty() ? std::string() : originator + ",GUID=" + Escaped(call.contactGuid);
    } else {
        // Without a call the note goes to the contact selected in the directory table. A row with
        // no GUID, or no row at all, means the sheet does not open.
        const std::string guid = phone_.DirResultGuid(view_.SelectedDirRow(CallPageView::kDirTable));
        if (guid.empty())
            return;
        contactNoteTarget_ = originator + ",GUID=" + Escaped(guid);
    }
    view_.OpenNoteSheet(!contactNoteTarget_.empty());
}

// The sheet closes first and AddNoteTo reads its text afterwards, so CloseNoteSheet must keep the
// text. A tag that is neither button's, such as the 0 of Cancel, files nothing.
void CallPage::NoteOnDone(int tag) {
    view_.CloseNoteSheet();
    if (tag == kNoteToCall)
        AddNoteTo(callNoteTarget_);
    else if (tag == kNoteToContact)
        AddNoteTo(contactNoteTarget_);
}

void CallPage::AddNoteTo(const std::string& target) {
    const std::string comment = view_.NoteText();
    if (target.empty()) {
        os_print("NoteOnDone - no entry to file the note under");
        view_.ShowNoteFailure(TranslateString("The note has no entry to be filed under."));
        return;
    }
    // The note carries the time it is filed, not the time the sheet was opened.
    const std::time_t now = wallClock();
    std::tm local{};
    localtime_r(&now, &local);
    std::string why;
    if (phone_.AddNote(target, NoteTime(local), comment, why))
        return;
    os_print("NoteOnDone - note not added to %s: %s", target.c_str(), why.c_str());
    view_.ShowNoteFailure(std::string(TranslateString("The note could not be saved: ")) + why);
}

// Hour 9 and minute 5 give "09:05", and tm_mon 2 is written as month 03, since tm counts months
// from 0. If the text did not fit, strftime would return 0 and the result would be empty.
std::string CallPage::NoteTime(const std::tm& local) {
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%H:%M %d/%m/%Y", &local);
    return std::string(text, n);
}

// ---- the call table -----------------------------------------------------------------

int CallPage::CallRows() { return static_cast<int>(phone_.Calls().size()); }

std::string CallPage::CallValue(const std::string& column, int row) {
    const std::vector<CallPageCall> calls = phone_.Calls();
    // The list is fetched anew for each cell, so it may have become shorter since CallRows was
    // asked; a row past its end gives an empty cell.
    if (row < 0 || row >= static_cast<int>(calls.size()))
        return "";
    const CallPageCall& call = calls[static_cast<size_t>(row)];
    if (column == "name")
        return call.name;
    if (column == "number")
        return call.number;
    if (column == "for")
        return call.forText;
    // Unsigned subtraction stays right when the 32-bit clock wraps: a start of 4294967000 and a
    // clock of 704 give 1000 ms, shown as "00:00:01".
    if (column == "time")
        return CallTime(phone_.NowMs() - call.startMs);
    if (column == "image") {
        if (call.state == 7)
            return "answeredcall";
        // States up to 9, apart from 7, share one image; higher states have none.
        return call.state <= 9 ? "missed call3" : "";
    }
    return "";
}

// 3725999 ms are 3725 whole seconds, shown as "01:02:05". Hours are not cut to two digits: the
// largest input gives "1193:02:47", which still fits the buffer.
std::string CallPage::CallTime(uint32_t elapsedMs) {
    const uint32_t seconds = elapsedMs / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", seconds / 3600, (seconds / 60) % 60, seconds % 60);
    return text;
}
