#pragma once
// VoicemailPage: the voicemail page of the main window and its forward
// sheet. During a call to the PBX's voicemail service its buttons send the
// service's digits to the call; while a message's web page is shown they
// pass web actions to that page. The page takes a call's signal text into
// the message view, and the forward sheet sends the message played to a
// mailbox or an e-mail address found by the directory search.
//
// Threads: made by the window and used only on the interface thread.
// Ownership: owns nothing; the view and the phone outlive it.

#include <string>

// A directory search result as the forward sheet uses it.
struct ForwardEntry {
    std::string objectClass;
    std::string displayName;
    std::string description;
    std::string guid;
    std::string mail;
};

class VoicemailPagePhone {
public:
    virtual ~VoicemailPagePhone() = default;
    // Whether there is a current call, and its destination.
    virtual bool CurrentCall(std::string& destination) = 0;
    virtual int VmMode() = 0;
    // A DialDigits message with the text to the current call; false when
    // there is none.
    virtual bool PostDigits(const std::string& text) = 0;
    // The web action on the message page shown last.
    virtual void WebAction(const char* action) = 0;
    virtual void PageNext(int page) = 0;
    virtual void PagePrevious() = 0;
    // A notice for the user (code 100).
    virtual void Notice(const std::string& text) = 0;
    // The texts of a call's signal into the message view, which is then
    // drawn again; a field not given (null) keeps its text.
    virtual void ShowSignal(const std::string* name, const std::string* number, const std::string* dateTime,
                            const std::string* url, const std::string* guid) = 0;
    // The forward sheet's search text, searched with groups.
    virtual void ForwardSearch(const std::string& text) = 0;
    // The search result at row; false for none.
    virtual bool Entry(int row, ForwardEntry& entry) = 0;
};

class VoicemailPageView {
public:
    enum Button { kForward, kPageUp, kPageDown, kClear, kSave, kRewind, kFastForward, kPlayOld, kButtons };
    virtual ~VoicemailPageView() = default;
    virtual void ShowButton(Button button, bool shown) = 0;
    // The page-down button's image and tool tip.
    virtual void SetPageDown(const std::string& image, const std::string& toolTip) = 0;
    // -1 for none.
    virtual int SelectedForwardRow() = 0;
    virtual void EnableForwardButtons(bool mailbox, bool email) = 0;
};

class VoicemailPage {
public:
    // The buttons and their digits, as the table of the service gives them.
    enum Key { kReplay, kPageUp, kPageDown, kClear, kSave, kRewind, kFastForward, kPlayOld, kGreetingRecord,
               kGreetingClear };
    static constexpr int kWebPageMode = 1;
    static constexpr int kHiddenMode = 2;
    static constexpr int kForwardPage = 16;
    // The longest signal text read.
    static constexpr size_t kSignalMax = 2047;

    VoicemailPage(VoicemailPageView& view, VoicemailPagePhone& phone);

    void VmSetButtons();
    void VmOnSignal(const std::string& text);

    // A button: digits to a voicemail call, or a web action in mode 1.
    void Press(Key key);
    // The two buttons whose action VmSetButtons chooses.
    void OnPageDownButton() { Press(pageDownRecords_ ? kGreetingRecord : kPageDown); }
    void OnClearButton() { Press(clearClearsGreeting_ ? kGreetingClear : kClear); }
    // The digits a key sends during a voicemail call, and the web action in
    // mode 1 (null for none).
    static const char* Digits(Key key);
    static const char* WebActionOf(Key key);

    void VmOnForward();
    void VmForwardOnDone();
    void VmForwardOnClick();
    void VmForwardOnClickMailbox();
    void VmForwardOnClickEmail();
    void VmForwardOnSearch(const std::string& text);
    // The rows that fit a table of that height; 0 without rows.
    static int VmForwardNumberOfRows(double frameHeight, double rowHeight);

    bool PageDownRecords() const { return pageDownRecords_; }
    bool ClearClearsGreeting() const { return clearClearsGreeting_; }

private:
    void Show(std::initializer_list<VoicemailPageView::Button> shown, std::initializer_list<VoicemailPageView::Button> hidden);

    VoicemailPageView& view_;
    VoicemailPagePhone& phone_;
    bool pageDownRecords_ = false;
    bool clearClearsGreeting_ = false;
};
