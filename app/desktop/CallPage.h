#pragma once
// CallPage: how the main window follows the calls. It chooses the tab of
// each page the phone application shows and shows or hides the three
// optional tabs (the call, the tones and the voicemail tab), tells the
// phone application the page of a tab the user chose, shows the alert
// drawer by priority and the floating text, redraws the call page (notes,
// history, the call table) after the current call's directory look-ups,
// enables the call toolbar items by the state of the current call, runs the
// call buttons' actions, and files the notes of the note sheet in the
// directory.
//
// Threads: made by the window controller and used only on the interface
// thread. Ownership: owns nothing; the view, the phone and the defaults
// outlive it.

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

class CallPagePhone;
class CallPageView;
class UserDefaults;

class CallPage {
public:
    // The alert of a released call whose number is kept for redial.
    static constexpr int kRedialAlert = 31;
    // The tabs shown only while needed, and the one that stands for them.
    static constexpr const char* kCallTab = "OnCallPage";
    static constexpr const char* kTonesTab = "TonesPage";
    static constexpr const char* kVoicemailTab = "VoicemailPage";
    static constexpr const char* kIdleTab = "IdlePage";
    // The note sheet's buttons.
    static constexpr int kNoteToCall = 1;
    static constexpr int kNoteToContact = 2;

    CallPage(CallPageView& view, CallPagePhone& phone, UserDefaults& prefs);

    // ---- alerts and the floating text
    // Shown only when code is above the priority of the alert shown (curpri).
    void StartAlert(int code, const std::string& text);
    void StopAlert();
    void StartFloating(const std::string& text);
    void StopFloating();

    // ---- tabs and pages
    void SelectTab(const std::string& id);
    void ChangePage(int page, int oldPage);
    void UpdateTabs();
    // Every change of the tab view's selected tab.
    void TabSelected(const std::string& id);
    // The tab view's toolbar for a tab, "" for none.
    static const char* ToolbarFor(const std::string& tab);
    // The page a tab chosen by the user tells the phone application; 0 for
    // none.
    static int PageFor(const std::string& tab);
    const std::string& LastFixedTab() const { return lastFixedTab_; }

    // ---- the call page
    void UpdateDisplay();
    void CallSetButtons();
    void SetMuteButton(bool on);
    void OnMute();

    // ---- the call buttons
    void CallOnClick();
    void CallOnAnswer();
    void CallOnReject();
    void CallOnDisconnect();
    void CallOnHold();
    void CallOnSwitch();
    void CallOnTransfer();
    void CallOnBlindTransfer();
    void CallOnConference();
    void CallOnVoicemail();
    void CallOnRecord();
    void CallOnNewCall();
    void CallOnWrapUp();
    void CallOnInfo();
    void CallOnToneDial();
    void CallOnLookup();

    // ---- notes
    void CallOnAddNote();
    // tag: the button of the sheet that closed it.
    void NoteOnDone(int tag);
    const std::string& CallNoteTarget() const { return callNoteTarget_; }
    const std::string& ContactNoteTarget() const { return contactNoteTarget_; }
    // A note's time as it is filed: "%H:%M %d/%m/%Y", 24-hour clock.
    static std::string NoteTime(const std::tm& local);

    // ---- the call table
    int CallRows();
    // The value of a column ("name", "number", "for", "time", "image") for
    // the call at row; "" for none.
    std::string CallValue(const std::string& column, int row);
    // "%02d:%02d:%02d" of hours, minutes and seconds.
    static std::string CallTime(uint32_t elapsedMs);

    // The controller's reports: a new note of the current call, and the
    // drawer's redial button (the alert closes and redial toggles).
    std::function<void()> onNewNote;
    std::function<void()> onDrawerRedial;
    // The local time notes are filed at; the clock unless set.
    std::function<std::time_t()> wallClock = [] { return std::time(nullptr); };

private:
    bool IsOptionalTab(const std::string& id) const;
    // The page change's own tab.
    void ShowPageTab(const std::string& id);
    bool HasTab(const std::string& id);
    void AddNoteTo(const std::string& target);

    CallPageView& view_;
    CallPagePhone& phone_;
    UserDefaults& prefs_;
    // Set while the tabs are rearranged here: the selection changes that
    // causes tell the phone application nothing.
    bool updatingTabs_ = false;
    // Set while a page change of the phone application selects its tab:
    // the tab gets its toolbar, and the phone hears nothing of a page it
    // chose itself (the forward sheet's and the voicemail call's pages
    // share the voicemail tab with page 13).
    bool changingPage_ = false;
    std::string lastFixedTab_ = kIdleTab;
    std::string callNoteTarget_;
    std::string contactNoteTarget_;
};
