// The call page's decisions: which call toolbar items the current call
// enables, which optional tabs are shown and what the phone application is
// told when they change, alerts by priority, the call buttons, the notes
// with their entry names and failures, and the call table's values.

#include "app/desktop/CallPage.h"
#include "app/desktop/CallPagePhone.h"
#include "app/desktop/CallPageView.h"
#include "app/desktop/mController.h"
#include "tests/app/desktop/MapDefaults.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// A tab view as the window's toolkit keeps one: removing the selected tab
// selects its right neighbour, else its left one; adding to an empty view
// selects the new tab; the page hears of every change of the selection.
class FakeView : public CallPageView {
public:
    // Stays null until the fixture sets it; until then changes of the selection are reported to
    // nobody.
    CallPage* page = nullptr;
    std::vector<std::string> tabs = {"IdlePage", "DirectoryPage", "MessagesPage", "LastNumberRedialPage",
                                     "FavouritesPage", "DialPage", "PickupPage", "LoginPage"};
    // An index into tabs, or -1 for no selection. A new view starts on the first tab without
    // having told the page.
    int selected = 0;
    std::set<std::string> enabled;
    std::map<std::string, std::string> images;
    Lines log;
    int callRow = -1;
    int dirRow = -1;
    std::string noteText;
    bool addToContact = false;
    std::string failure;
    // The one page id that HasPage denies.
    std::string missingPage;
    // Counts the tabs really taken out, so a test can tell an update that rearranged the tabs from
    // one that left them alone.
    int removals = 0;

    std::vector<std::string> Tabs() override { return tabs; }
    std::string SelectedTab() override { return selected >= 0 ? tabs[static_cast<size_t>(selected)] : ""; }
    void SelectTab(const std::string& id) override {
        auto found = std::find(tabs.begin(), tabs.end(), id);
        if (found == tabs.end())
            return;
        Select(static_cast<int>(found - tabs.begin()));
    }
    void RemoveTab(const std::string& id) override {
        auto found = std::find(tabs.begin(), tabs.end(), id);
        if (found == tabs.end())
            return;
        const int index = static_cast<int>(found - tabs.begin());
        ++removals;
        tabs.erase(found);
        // A tab to the left of the selected one is gone, so the selected tab has moved down one
        // place. Only the index follows; the same tab stays selected and the page is not told.
        if (index < selected) {
            --selected;
        } else if (index == selected) {
            // The right neighbour now has the removed tab's index, and Select ignores an index
            // that is already selected. Without this reset the page would not hear of the change.
            // If the last of nine tabs goes, index 8 is limited to 7, the left neighbour.
            selected = -1;
            Select(tabs.empty() ? -1 : std::min(index, static_cast<int>(tabs.size()) - 1));
        }
    }
    void AddTab(const std::string& id) override {
        tabs.push_back(id);
        if (selected < 0)
            Select(static_cast<int>(tabs.size()) - 1);
    }
    bool HasPage(const std::string& id) override { return id != missingPage; }
    void SetItemEnabled(const std::string& id, bool on) override {
        if (on)
            enabled.insert(id);
        else
            enabled.erase(id);
    }
    void SetItemImage(const std::string& id, const std::string& image) override { images[id] = image; }
    void ShowToolbar(const std::string& id) override { log.push_back("toolbar " + id); }
    void ShowAlertText(const std::string& text) override { log.push_back("alert " + text); }
    void ShowRedialButton(bool shown, const std::string& title) override {
        log.push_back(shown ? "redial " + title : "redial hidden");
    }
    void OpenDrawer() override { log.push_back("open drawer"); }
    void CloseDrawer() override { log.push_back("close drawer"); }
    void Speak(const std::string& text) override { log.push_back("speak " + text); }
    void ShowFloating(const std::string& text) override { log.push_back("floating " + text); }
    void HideFloating() override { log.push_back("floating off"); }
    void SetNotesText(const std::string& text) override { log.push_back("notes " + text); }
    void SetHistoryText(const std::string& text) override { log.push_back("history " + text); }
    void ReloadCallTable() override { log.push_back("reload"); }
    void SelectCallRow(int row) override {
        callRow = row;
        log.push_back("row " + std::to_string(row));
    }
    void DeselectCallRows() override {
        callRow = -1;
        log.push_back("deselect rows");
    }
    int SelectedCallRow() override { return callRow; }
    void FocusField(Field field) override { log.push_back("focus " + std::to_string(field)); }
    int SelectedDirRow(DirTable) override { return dirRow; }
    void DeselectDirRow(DirTable table) override { log.push_back("deselect dir " + std::to_string(table)); }
    void ShowForwardSheet(bool shown) override { log.push_back(shown ? "forward sheet" : "forward sheet off"); }
    void OpenNoteSheet(bool toContact) override {
        addToContact = toContact;
        log.push_back("note sheet");
    }
    void CloseNoteSheet() override { log.push_back("note sheet off"); }
    std::string NoteText() override { return noteText; }
    void ShowNoteFailure(const std::string& text) override { failure = text; }

private:
    // Calls the page back at once, while the page may still be inside its own SelectTab, RemoveTab
    // or AddTab call. The new index is stored first, so a page that asks for SelectedTab during
    // TabSelected gets the new tab.
    void Select(int index) {
        if (index == selected)
            return;
        selected = index;
        if (page != nullptr && index >= 0)
            page->TabSelected(tabs[static_cast<size_t>(index)]);
    }
};

// The phone application as the page sees it: the questions are answered from the public fields,
// which a test sets, and the requests are written to log as text lines in the order they come.
// Comparing the whole log therefore checks both the order and that nothing else was asked.
class FakePhone : public CallPagePhone {
public:
    std::vector<CallPageCall> calls;
    // The current call's row in calls, or -1 for none. It must stay inside calls, since
    // CurrentCall indexes with it unchecked.
    int current = -1;
    bool wrapUp = false;
    int cut = 0;
    int vmMode = 0;
    int userClass = 0;
    int contactMode = 0;
    bool redial = false;
    uint32_t now = 0;
    std::string userName = "Bob Baker";
    std::string dirGuid;
    bool addSucceeds = true;
    Lines log;

    CallPageCall CurrentCall() override {
        return current >= 0 ? calls[static_cast<size_t>(current)] : CallPageCall();
    }
    std::vector<CallPageCall> Calls() override { return calls; }
    int CurrentCallRow() override { return current; }
    void MakeCurrent(int row) override {
        current = row;
        log.push_back("current " + std::to_string(row));
    }
    // Holding leaves no current call, so a test that goes on afterwards has to choose one again.
    void HoldCurrent() override {
        current = -1;
        log.push_back("hold");
    }
    void SwitchCall() override { log.push_back("switch"); }
    // Writes the message as its number, followed by those texts that are not null. Recording with
    // a name and a number gives "post 14 Bob Baker 2002", answering just "post 6".
    bool PostToCurrent(CallMsg::MsgId id, const std::string* a, const std::string* b) override {
        std::string line = "post " + std::to_string(id);
        if (a != nullptr)
            line += " " + *a;
        if (b != nullptr)
            line += " " + *b;
        log.push_back(line);
        return true;
    }
    void MarkBlindTransfer() override { log.push_back("blind"); }
    // Calls back at once on each look-up, as if a new note had been found each time, so the number
    // of callbacks equals the number of look-ups.
    void ServeLookups(const std::function<void()>& onNewNote) override {
        log.push_back("lookups");
        onNewNote();
    }
    bool IsWrapUp() override { return wrapUp; }
    int CutState() override { return cut; }
    int VmMode() override { return vmMode; }
    int UserClass() override { return userClass; }
    int ContactMode() override { return contactMode; }
    std::string UserName() override { return userName; }
    std::string UserNumber() override { return "2002"; }
    bool RedialArmed() override { return redial; }
    uint32_t NowMs() override { return now; }
    std::string DirResultGuid(int row) override { return row >= 0 ? dirGuid : ""; }
    void PageNext(int page) override { log.push_back("page " + std::to_string(page)); }
    void PagePrevious() override { log.push_back("previous"); }
    void PhoneIdle() override { log.push_back("idle"); }
    void PhoneDial() override { log.push_back("dial"); }
    void WrapUpDone(int code, int seconds) override {
        log.push_back("wrap-up done " + std::to_string(code) + " " + std::to_string(seconds));
    }
    void RestoreCall() override { log.push_back("restore"); }
    void AnswerAudio() override { log.push_back("answer audio"); }
    void ToggleMute() override { log.push_back("mute"); }
    void TakeDialNumber() override { log.push_back("dial number"); }
    void MsgsInit() override { log.push_back("msgs init"); }
    void DirInit() override { log.push_back("dir init"); }
    void VmInit() override { log.push_back("vm init"); }
    void RedialInit() override { log.push_back("redial init"); }
    void VmForwardInit() override { log.push_back("forward init"); }
    // The attempt is logged before the outcome is decided, so a failed filing leaves an "add" line
    // too. why is written only on failure.
    bool AddNote(const std::string& dn, const std::string& time, const std::string& comment,
                 std::string& why) override {
        log.push_back("add " + dn + " | " + time + " | " + comment);
        if (!addSucceeds)
            why = "no such object";
        return addSucceeds;
    }
};

// Makes a call that is present, with fixed name and number. The state numbers are named by the
// rows of the first table below: 1 admission, 3 setup sent, 4 setup acknowledged, 5 proceeding, 6
// alerting, 7 connected, 8 released, 9 ringing.
CallPageCall Call(int state, const std::string& partyType = "User") {
    CallPageCall call;
    call.present = true;
    call.state = state;
    call.partyType = partyType;
    call.name = "Alice";
    call.number = "2001";
    return call;
}

class CallPageTest : public testing::Test {
protected:
    void SetUp() override {
        view.page = &page;
        // curpri is global and holds the code of the alert shown. A value left by another test
        // would make the page turn down alerts of the same or a lower code, so it is cleared
        // before and after each test.
        curpri = 0;
    }
    void TearDown() override { curpri = 0; }
    // One current call, and others to make up count.
    void Calls(const CallPageCall& current, int count) {
        // The current call takes row 0 and the fillers behind it are connected calls, so count
        // includes the current one. The phone gets a copy: changing the caller's object later has
        // no effect until Calls runs again.
        phone.calls = {current};
        for (int i = 1; i < count; ++i)
            phone.calls.push_back(Call(7));
        phone.current = 0;
    }
    // Returns the view's whole set, which lives on between calls. An item enabled earlier and not
    // switched off by CallSetButtons therefore shows up in the result.
    std::set<std::string> Enabled() {
        page.CallSetButtons();
        return view.enabled;
    }

    FakeView view;
    FakePhone phone;
    MapDefaults prefs;
    // Declared last because it is built from the three members above; they exist before it and are
    // destroyed after it.
    CallPage page{view, phone, prefs};
};

}  // namespace

TEST_F(CallPageTest, TheCurrentCallsStateEnablesItsToolbarItems) {
    using Items = std::set<std::string>;
    // calls counts the current call too. Transfer needs a second call while alerting or connected,
    // and Switch also needs the current call to be outside a conference. SendToVoicemail depends
    // on the party being a user or a department, and Record is withheld from user class 3. A
    // released call enables nothing, even with a second call beside it.
    struct Case {
        const char* what;
        int state;
        const char* partyType;
        int calls;
        bool conferenced;
        int userClass;
        Items enabled;
    } cases[] = {
        {"setup sent to a user", 3, "User", 1, false, 0, {"HangUp", "SendToVoicemail"}},
        {"setup acknowledged by a department", 4, "Department", 1, false, 0, {"HangUp", "SendToVoicemail"}},
        {"setup sent to an outside number", 3, "Contact", 2, false, 0, {"HangUp"}},
        {"proceeding alone", 5, "User", 1, false, 0, {"HangUp", "SendToVoicemail"}},
        {"alerting with a second call", 6, "User", 2, false, 0, {"HangUp", "SendToVoicemail", "Transfer"}},
        {"alerting elsewhere with a second call", 6, "", 2, false, 0, {"HangUp", "Transfer"}},
        {"connected alone", 7, "User", 1, false, 0, {"Keypad", "HangUp", "Hold", "AddNote", "Record"}},
        {"connected alone, no recording for the class", 7, "User", 1, false, 3, {"Keypad", "HangUp", "Hold", "AddNote"}},
        {"connected with a second call", 7, "User", 2, false, 0,
         {"Keypad", "HangUp", "Hold", "AddNote", "Transfer", "Conference", "Switch", "Record"}},
        {"conferenced with a second call", 7, "User", 2, true, 0,
         {"Keypad", "HangUp", "Hold", "AddNote", "Transfer", "Conference", "Record"}},
        {"ringing", 9, "User", 1, false, 0, {"Answer", "HangUp"}},
        {"released", 8, "User", 2, false, 0, {}},
        {"admission", 1, "User", 1, false, 0, {}},
    };
    for (const Case& c : cases) {
        CallPageCall call = Call(c.state, c.partyType);
        call.conferenced = c.conferenced;
        Calls(call, c.calls);
        phone.userClass = c.userClass;
        // Items left over from some earlier state. CallSetButtons has to switch off those the new
        // state does not want: for the released call, which expects an empty set, all four must
        // go.
        view.enabled = {"Answer", "RingBack", "Record", "Switch"};
        EXPECT_EQ(Enabled(), c.enabled) << c.what;
    }
}

TEST_F(CallPageTest, ConferenceAndRecordImagesFollowTheCall) {
    CallPageCall call = Call(7);
    Calls(call, 2);
    page.CallSetButtons();
    EXPECT_EQ(view.images["Conference"], "conference");
    EXPECT_EQ(view.images["Record"], "record");
    // call is only the test's copy, so it has to be handed to the phone again below before the
    // page can see the two flags.
    call.conferenced = true;
    call.recording = true;
    Calls(call, 2);
    page.CallSetButtons();
    EXPECT_EQ(view.images["Conference"], "conference2");
    EXPECT_EQ(view.images["Record"], "record2");
}

TEST_F(CallPageTest, WithoutACallOnlyWrapUpAndABusyFarEndEnableItems) {
    using Items = std::set<std::string>;
    // Wrap-up alone gives HangUp. Cut state 4 gives HangUp and RingBack with or without wrap-up,
    // while cut state 3 gives nothing, so the page must test for the exact value and not for any
    // non-zero one.
    struct Case {
        bool wrapUp;
        int cut;
        bool present;
        Items enabled;
    } cases[] = {
        {false, 0, false, {}},
        {true, 0, false, {"HangUp"}},
        {false, 4, false, {"HangUp", "RingBack"}},
        {true, 4, false, {"HangUp", "RingBack"}},
        {false, 3, false, {}},
        // A freed call is no call.
        {true, 0, true, {"HangUp"}},
    };
    for (const Case& c : cases) {
        phone.calls.clear();
        phone.current = -1;
        if (c.present) {
            // The record still says ringing, which would enable Answer, but present is false. Only
            // the HangUp that wrap-up gives may appear, so the page has to look at present before
            // it looks at the state.
            CallPageCall freed = Call(9);
            freed.present = false;
            phone.calls = {freed};
            phone.current = 0;
        }
        phone.wrapUp = c.wrapUp;
        phone.cut = c.cut;
        EXPECT_EQ(Enabled(), c.enabled) << c.wrapUp << " " << c.cut << " " << c.present;
    }
    // A busy far end adds ring-back to a call's own items.
    Calls(Call(6), 1);
    // wrapUp is still true from the last row of the table. The result has only the alerting call's
    // items and RingBack, so wrap-up changes nothing while there is a call.
    phone.cut = 4;
    EXPECT_EQ(Enabled(), (std::set<std::string>{"HangUp", "SendToVoicemail", "RingBack"}));
}

TEST_F(CallPageTest, TheOptionalTabsFollowTheCallWrapUpAndVoicemail) {
    // Taken before the first update. The optional tabs are expected behind these, in the order
    // call, tones, voicemail.
    const std::vector<std::string> fixed = view.tabs;
    // The tones tab needs a connected call. The voicemail tab appears for a service call in either
    // state tried here, or for a vmMode other than 0. An ordinary service call has no call tab,
    // whereas a service call that is not ordinary, as when leaving a voicemail, keeps it.
    struct Case {
        const char* what;
        int state;  // -1: no call
        bool serviceCall, ordinaryService, wrapUp;
        int vmMode;
        Lines optional;
    } cases[] = {
        {"idle", -1, false, false, false, 0, {}},
        {"ringing", 9, false, false, false, 0, {"OnCallPage"}},
        {"connected", 7, false, false, false, 0, {"OnCallPage", "TonesPage"}},
        {"connected with a message shown", 7, false, false, false, 1, {"OnCallPage", "TonesPage", "VoicemailPage"}},
        {"collecting a message", 7, true, true, false, 0, {"TonesPage", "VoicemailPage"}},
        {"leaving a voicemail", 7, true, false, false, 0, {"OnCallPage", "TonesPage", "VoicemailPage"}},
        {"wrap-up", -1, false, false, true, 0, {"OnCallPage"}},
        {"a message shown at idle", -1, false, false, false, 4, {"VoicemailPage"}},
        {"dialling a service", 3, true, true, false, 0, {"VoicemailPage"}},
    };
    // The view is not reset between rows, so each row also checks that the tabs of the row before
    // are taken away. The wrap-up row, for instance, starts with three optional tabs and must end
    // with one.
    for (const Case& c : cases) {
        phone.calls.clear();
        phone.current = -1;
        if (c.state >= 0) {
            CallPageCall call = Call(c.state);
            call.serviceCall = c.serviceCall;
            call.ordinaryService = c.ordinaryService;
            Calls(call, 1);
        }
        phone.wrapUp = c.wrapUp;
        phone.vmMode = c.vmMode;
        page.UpdateTabs();
        Lines expected = fixed;
        expected.insert(expected.end(), c.optional.begin(), c.optional.end());
        EXPECT_EQ(view.tabs, expected) << c.what;
    }
}

TEST_F(CallPageTest, ATonesPageTheWindowLacksIsNeverWanted) {
    // A connected call wants the tones tab, but the window has no such page. If the page went on
    // counting it as wanted, the tabs would never match and each update would rearrange them
    // again.
    view.missingPage = "TonesPage";
    Calls(Call(7), 1);
    page.UpdateTabs();
    EXPECT_EQ(view.tabs.back(), "OnCallPage");
    view.SelectTab("OnCallPage");
    // Drops what the first update may have counted, so the check below is about the second update
    // alone, where neither the call nor the tabs have changed.
    view.removals = 0;
    page.UpdateTabs();
    EXPECT_EQ(view.SelectedTab(), "OnCallPage");
    EXPECT_EQ(view.removals, 0) << "nothing to rearrange";
}

TEST_F(CallPageTest, RearrangingTheTabsKeepsTheSelectedOneWithoutAPageChange) {
    // Set directly and not through SelectTab, so that the page is not told and both logs start
    // empty.
    view.selected = 1;  // the directory
    Calls(Call(7), 1);
    page.UpdateTabs();
    // Going from connected to ringing takes the tones tab away, so the second update removes a tab
    // where the first one added two. Neither may leave a page or toolbar line in the logs.
    phone.calls[0].state = 9;
    page.UpdateTabs();
    EXPECT_EQ(view.SelectedTab(), "DirectoryPage");
    EXPECT_EQ(phone.log, Lines{});
    EXPECT_EQ(view.log, Lines{});
}

TEST_F(CallPageTest, RemovingTheCurrentCallOnItsTabReturnsToTheLastFixedTabWithOnePageChange) {
    // The last fixed tab either is selected by the removal itself (the
    // call tab's neighbour) or must be selected afterwards.
    struct Case {
        const char* fixedTab;
        bool neighbour;  // the last fixed tab stands next to the call tab
        const char* toolbar;
        int page;
    } cases[] = {
        {"IdlePage", false, "webToolbar", 1},
        {"MessagesPage", true, "messagesToolbar", 4},
        {"LoginPage", true, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixedTab);
        // Assigning keeps the same object, so the page's reference to it stays good, but it also
        // resets the view's page pointer to null. The next line has to set it again, or no
        // selection would reach the page.
        view = FakeView();
        view.page = &page;
        if (c.neighbour) {
            // Moves the fixed tab to the end, so the call tab is added right behind it. Removing
            // the call tab at index 8 then selects index 7, which is this tab. In the IdlePage row
            // the tabs stay as they are: the removal lands on LoginPage, and the page itself has
            // to go back to IdlePage.
            view.tabs.erase(std::find(view.tabs.begin(), view.tabs.end(), c.fixedTab));
            view.tabs.push_back(c.fixedTab);
        }
        // For IdlePage this does nothing, since a new view already has index 0 selected. No
        // TabSelected is sent in that row, and LastFixedTab must name the tab all the same.
        view.SelectTab(c.fixedTab);
        Calls(Call(9), 1);
        page.UpdateTabs();
        EXPECT_EQ(page.LastFixedTab(), c.fixedTab);
        // The call tab is optional, so choosing it must not replace the remembered fixed tab. The
        // choice writes a page and a toolbar line of its own, which is why both logs are cleared
        // afterwards.
        view.SelectTab("OnCallPage");
        phone.log.clear();
        view.log.clear();

        phone.calls.clear();
        phone.current = -1;
        page.UpdateDisplay();
        EXPECT_EQ(view.SelectedTab(), c.fixedTab);
        EXPECT_EQ(std::count(view.tabs.begin(), view.tabs.end(), "OnCallPage"), 0);
        if (c.page != 0) {
            // The whole log is compared, so a second page line from the tab that the removal
            // passed through would fail here, as would a change reported once by the removal and
            // once by the page.
            EXPECT_EQ(phone.log, Lines{"page " + std::to_string(c.page)});
            EXPECT_EQ(std::count(view.log.begin(), view.log.end(), std::string("toolbar ") + c.toolbar), 1);
        } else {
            // A tab the phone application has no page for tells it nothing.
            EXPECT_EQ(phone.log, Lines{});
        }
    }
}

TEST_F(CallPageTest, ATabTheUserChoosesGivesItsToolbarAndTellsThePage) {
    struct Case {
        const char* tab;
        const char* toolbar;
        int page;
    } cases[] = {
        {"IdlePage", "webToolbar", 1},          {"DirectoryPage", "directoryToolbar", 6},
        {"MessagesPage", "messagesToolbar", 4}, {"LastNumberRedialPage", "redialToolbar", 14},
        {"OnCallPage", "infoToolbar", 3},       {"TonesPage", "tonesToolbar", 10},
        {"VoicemailPage", "voicemailToolbar", 13},
    };
    for (const Case& c : cases) {
        phone.log.clear();
        view.log.clear();
        // Called on the page directly, so the view's own selection plays no part and the logs hold
        // only what TabSelected does: one toolbar and one page number.
        page.TabSelected(c.tab);
        EXPECT_EQ(phone.log, Lines{"page " + std::to_string(c.page)}) << c.tab;
        EXPECT_EQ(view.log, Lines{std::string("toolbar ") + c.toolbar}) << c.tab;
    }
    phone.log.clear();
    view.log.clear();
    // This tab has neither a toolbar nor a page number, so choosing it must leave both sides
    // alone.
    page.TabSelected("FavouritesPage");
    EXPECT_TRUE(phone.log.empty() && view.log.empty());
}

TEST_F(CallPageTest, PagesSelectTheirTabsAndPrepareThem) {
    // old is the page being left. phone lists the preparations expected from the phone
    // application; pages 12 and 7 both lead to the login tab and need none.
    struct Case {
        int page, old;
        const char* tab;
        Lines phone;
    } cases[] = {
        {1, 0, "IdlePage", {}},
        {4, 1, "MessagesPage", {"msgs init"}},
        {6, 1, "DirectoryPage", {"dir init"}},
        {9, 1, "DialPage", {"dial number"}},
        {13, 1, "IdlePage", {"vm init"}},  // no voicemail tab without a reason for it
        {14, 1, "LastNumberRedialPage", {"redial init"}},
        {12, 1, "LoginPage", {}},
        {7, 1, "LoginPage", {}},
    };
    for (const Case& c : cases) {
        phone.log.clear();
        page.ChangePage(c.page, c.old);
        // Without a voicemail tab there is nothing for page 13 to select, so for that row only the
        // preparation is compared.
        if (c.page != 13) {
            EXPECT_EQ(view.SelectedTab(), c.tab) << c.page;
        }
        // The tab selected here gets its toolbar; the phone application
        // chose the page and hears nothing of it.
        EXPECT_EQ(std::count_if(phone.log.begin(), phone.log.end(),
                                [](const std::string& line) { return line.rfind("page ", 0) == 0; }),
                  0)
            << c.page;
        // What remains once the page lines are left out. They are counted separately above, so a
        // failure tells a wrong preparation from an echoed page change.
        Lines actions;
        for (const std::string& line : phone.log)
            if (line.rfind("page ", 0) != 0)
                actions.push_back(line);
        EXPECT_EQ(actions, c.phone) << c.page;
    }
    // The voicemail call's page and the forward sheet's show the voicemail
    // tab and stay the pages they are.
    phone.vmMode = 1;
    // Choosing the voicemail tab would normally report page 13. That report must be held back
    // here, or the phone application would be moved from page 18 or 16 to page 13.
    for (int shown : {18, 16}) {
        phone.log.clear();
        page.ChangePage(shown, 13);
        EXPECT_EQ(view.SelectedTab(), "VoicemailPage") << shown;
        EXPECT_EQ(std::count(phone.log.begin(), phone.log.end(), "page 13"), 0) << shown;
    }
    // The voicemail page coming back from forwarding keeps its message.
    phone.vmMode = 1;
    phone.log.clear();
    view.log.clear();
    // The same page was prepared with "vm init" when it was entered from page 1 above. Coming from
    // 16, the forward sheet's page, it must skip that and close the sheet exactly once.
    page.ChangePage(13, 16);
    EXPECT_EQ(view.SelectedTab(), "VoicemailPage");
    EXPECT_EQ(std::count(phone.log.begin(), phone.log.end(), "vm init"), 0);
    EXPECT_EQ(std::count(view.log.begin(), view.log.end(), "forward sheet off"), 1);
    // The messages page: "NewContact" only for contact mode 0.
    phone.contactMode = 2;
    // Page 4 was already shown above with contact mode 0, and the view keeps its enabled items.
    // This pass therefore has to switch NewContact off, not merely leave it alone.
    page.ChangePage(4, 13);
    EXPECT_TRUE(view.enabled.count("Information") && view.enabled.count("Notes"));
    EXPECT_EQ(view.enabled.count("NewContact"), 0u);
}

TEST_F(CallPageTest, AnAlertIsReplacedOnlyByOneOfHigherCodeUntilItCloses) {
    // An equal code is refused as well as a lower one: after 1000, both 100 and another 1000 are
    // dropped and 1001 gets through. Once the alert is closed, even 100 is shown.
    struct Step {
        int code;  // 0: the controller closes the alert
        const char* text;
        bool shown;
    } steps[] = {
        {1000, "Call failed", true}, {100, "Transferred", false}, {1000, "Same code", false},
        {1001, "Higher", true},      {0, "", false},              {100, "Transferred", true},
    };
    for (const Step& s : steps) {
        view.log.clear();
        if (s.code == 0) {
            page.StopAlert();
            curpri = 0;  // as the controller's StopAlert does
            EXPECT_EQ(view.log, Lines{"close drawer"});
            continue;
        }
        page.StartAlert(s.code, s.text);
        const Lines shown = {std::string("alert ") + s.text, "redial hidden", "open drawer"};
        EXPECT_EQ(view.log, s.shown ? shown : Lines{}) << s.code << " " << s.text;
    }
    // The code of the last alert shown. The test itself only ever writes 0, so this value comes
    // from StartAlert, and the comparison with the next alert depends on it.
    EXPECT_EQ(curpri, 100);
}

TEST_F(CallPageTest, TheReleaseAlertOffersRedialAndIsSpokenWhenAsked) {
    prefs.values["UseVoice"] = "0";
    page.StartAlert(CallPage::kRedialAlert, "2001 busy");
    EXPECT_EQ(view.log, (Lines{"alert 2001 busy", "redial Start Redial", "open drawer"}));
    // Stands for the alert having been closed. Without it the next alert, which has the same code,
    // would be refused.
    curpri = 0;
    view.log.clear();
    phone.redial = true;
    prefs.values["UseVoice"] = "1";
    page.StartAlert(CallPage::kRedialAlert, "2001 busy");
    EXPECT_EQ(view.log, (Lines{"alert 2001 busy", "redial Stop Redial", "speak 2001 busy", "open drawer"}));
    view.log.clear();
    page.StartAlert(CallPage::kRedialAlert, "2002 busy");
    EXPECT_EQ(view.log, Lines{}) << "the release alert shown stays, unspoken again";
    // A higher code replaces the release alert. The redial button must go with it, and although
    // UseVoice is still on, this alert is not spoken.
    page.StartAlert(CallPage::kRedialAlert + 100, "Logged out");
    EXPECT_EQ(view.log, (Lines{"alert Logged out", "redial hidden", "open drawer"}));
}

TEST_F(CallPageTest, CallButtonsPostToTheCurrentCallOrAskThePhone) {
    // The buttons are called through member pointers, so one loop serves them all. Without a call,
    // reject restores the display only outside wrap-up, while disconnect restores it in wrap-up
    // too. A blind transfer opens the dial page in both cases but marks the transfer only when
    // there is a call to transfer.
    struct Case {
        const char* what;
        void (CallPage::*action)();
        bool withCall;
        bool wrapUp;
        Lines phone;
    } cases[] = {
        {"answer", &CallPage::CallOnAnswer, true, false, {"answer audio", "post 6"}},
        {"answer nothing", &CallPage::CallOnAnswer, false, false, {}},
        {"reject", &CallPage::CallOnReject, true, false, {"post 7"}},
        {"reject at rest", &CallPage::CallOnReject, false, false, {"restore"}},
        {"reject in wrap-up", &CallPage::CallOnReject, false, true, {}},
        {"disconnect", &CallPage::CallOnDisconnect, true, false, {"post 8"}},
        {"disconnect at rest", &CallPage::CallOnDisconnect, false, true, {"restore"}},
        {"hold", &CallPage::CallOnHold, true, false, {"hold"}},
        {"hold nothing", &CallPage::CallOnHold, false, false, {}},
        {"switch", &CallPage::CallOnSwitch, true, false, {"switch"}},
        {"transfer", &CallPage::CallOnTransfer, true, false, {"idle"}},
        {"blind transfer", &CallPage::CallOnBlindTransfer, true, false, {"dial", "blind"}},
        {"blind transfer alone", &CallPage::CallOnBlindTransfer, false, false, {"dial"}},
        {"conference", &CallPage::CallOnConference, true, false, {"post 15"}},
        {"voicemail", &CallPage::CallOnVoicemail, true, false, {"post 13"}},
        {"voicemail nothing", &CallPage::CallOnVoicemail, false, false, {}},
        {"record", &CallPage::CallOnRecord, true, false, {"post 14 Bob Baker 2002"}},
        {"new call", &CallPage::CallOnNewCall, false, false, {"dial"}},
        {"wrap-up", &CallPage::CallOnWrapUp, false, true, {"wrap-up done 0 0", "previous"}},
        {"info", &CallPage::CallOnInfo, true, false, {"page 2"}},
        {"keypad", &CallPage::CallOnToneDial, true, false, {"page 10"}},
    };
    for (const Case& c : cases) {
        // Put back for each row, because an action can change the phone: after "hold", for
        // example, there is no current call any more.
        phone.calls.clear();
        phone.current = -1;
        if (c.withCall)
            Calls(Call(7), 1);
        phone.wrapUp = c.wrapUp;
        phone.log.clear();
        (page.*c.action)();
        EXPECT_EQ(phone.log, c.phone) << c.what;
    }
}

TEST_F(CallPageTest, RecordingBlanksAnAutoRecordedCallAndIsOnlyForClassZero) {
    CallPageCall call = Call(7);
    call.recording = true;
    // The call is already being recorded in each round. Modes 2 and 5 send message 20, and mode 1
    // sends the ordinary record message with the user's name and number.
    for (int mode : {2, 5, 1}) {
        call.autoRecordMode = mode;
        Calls(call, 1);
        phone.log.clear();
        page.CallOnRecord();
        EXPECT_EQ(phone.log, Lines{mode == 1 ? "post 14 Bob Baker 2002" : "post 20"}) << mode;
    }
    // The call is still connected and recording, so the silence that follows is due to the user
    // class alone.
    phone.userClass = 3;
    phone.log.clear();
    page.CallOnRecord();
    EXPECT_TRUE(phone.log.empty());
}

TEST_F(CallPageTest, ClickingARingingCallsRowAnswersIt) {
    phone.calls = {Call(7), Call(9)};
    phone.current = 0;
    // The clicked row differs from the current one. The clicked call must become current before
    // the answer is posted, since PostToCurrent has no row argument and the message would
    // otherwise go to the connected call.
    view.callRow = 1;
    page.CallOnClick();
    EXPECT_EQ(phone.log, (Lines{"current 1", "answer audio", "post 6"}));
    // The items are those of the ringing call, so the toolbar was brought up to date after the
    // current call changed.
    EXPECT_EQ(view.enabled, (std::set<std::string>{"Answer", "HangUp"}));
    // A connected call's row only makes it current; no row, nothing.
    phone.log.clear();
    view.callRow = 0;
    page.CallOnClick();
    view.callRow = -1;
    page.CallOnClick();
    EXPECT_EQ(phone.log, Lines{"current 0"});
}

TEST_F(CallPageTest, TheDisplayUpdateShowsNotesHistoryAndTheCurrentRow) {
    int newNotes = 0;
    // The fake phone calls this once for each look-up, so a count of 1 shows both that the
    // callback was passed on and that one update makes one look-up.
    page.onNewNote = [&] { ++newNotes; };
    CallPageCall call = Call(7);
    phone.calls = {Call(9), call};
    phone.current = 1;
    page.UpdateDisplay();
    EXPECT_EQ(newNotes, 1);
    // Toolbar lines belong to the choice of a tab, so they are dropped and the rest is compared in
    // order. The row is selected after the table has been reloaded, and it is the current call's
    // row, 1, not the first.
    Lines shown;
    for (const std::string& line : view.log)
        if (line.rfind("toolbar", 0) != 0)
            shown.push_back(line);
    EXPECT_EQ(shown, (Lines{"notes No Notes", "history No History", "reload", "row 1"}));

    // Changed in the phone's own list, so the next update has to read the call afresh. The notes
    // are shown as the call's followed by the contact's, and each brings its own line end, so
    // nothing is put between them.
    phone.calls[1].callNotes = "Wants a callback\n";
    phone.calls[1].contactNotes = "Prefers e-mail\n";
    phone.calls[1].history = "09:00 Reception\n";
    view.log.clear();
    page.UpdateDisplay();
    EXPECT_NE(std::find(view.log.begin(), view.log.end(), "notes Wants a callback\nPrefers e-mail\n"), view.log.end());
    EXPECT_NE(std::find(view.log.begin(), view.log.end(), "history 09:00 Reception\n"), view.log.end());

    // Without a call no look-up runs.
    phone.calls.clear();
    phone.current = -1;
    phone.log.clear();
    page.UpdateDisplay();
    EXPECT_EQ(std::count(phone.log.begin(), phone.log.end(), "lookups"), 0);
}

TEST_F(CallPageTest, NotesAreFiledUnderEscapedEntryNamesAtA24HourTime) {
    // A fixed clock: months count from 0, so 11 is December, and years count from 1900. With
    // tm_isdst at -1, mktime works out daylight saving itself. It takes the fields as local time,
    // so the expected "15:07 28/12/2026" does not depend on the time zone of the machine.
    page.wallClock = [] {
        std::tm local{};
        local.tm_year = 2026 - 1900;
        local.tm_mon = 11;
        local.tm_mday = 28;
        local.tm_hour = 15;
        local.tm_min = 7;
        local.tm_isdst = -1;
        return std::mktime(&local);
    };
    // In a directory name a comma starts the next part and a plus sign joins a second value to the
    // same part. Both must be escaped here, or the user's name would change the structure of the
    // entry name.
    phone.userName = "Baker, Bob+1";
    CallPageCall call = Call(7);
    // Already a directory name and not a bare value, so it is appended to the originator as it
    // stands.
    call.directoryName = "GUID=5a1c0e00-0b1d-11f1-8000-0a0000000001";
    Calls(call, 1);

    // Without the contact's GUID the sheet cannot file to the contact.
    page.CallOnAddNote();
    EXPECT_FALSE(view.addToContact);
    EXPECT_EQ(page.CallNoteTarget(), "originator=Baker\\, Bob\\+1,GUID=5a1c0e00-0b1d-11f1-8000-0a0000000001");
    EXPECT_EQ(page.ContactNoteTarget(), "");
    view.noteText = "Wants a callback";
    page.NoteOnDone(CallPage::kNoteToCall);
    EXPECT_EQ(phone.log, Lines{"add originator=Baker\\, Bob\\+1,GUID=5a1c0e00-0b1d-11f1-8000-0a0000000001 | "
                               "15:07 28/12/2026 | Wants a callback"});
    EXPECT_EQ(view.failure, "");

    // The contact's GUID is a value too.
    phone.calls[0].contactGuid = "c3c3,evil=1";
    page.CallOnAddNote();
    EXPECT_TRUE(view.addToContact);
    EXPECT_EQ(page.ContactNoteTarget(), "originator=Baker\\, Bob\\+1,GUID=c3c3\\,evil=1");

    // Any other button files nothing.
    phone.log.clear();
    page.NoteOnDone(0);
    EXPECT_TRUE(phone.log.empty());
}

TEST_F(CallPageTest, ANoteThatCannotBeFiledIsLoggedAndShown) {
    RecordingConsole console;
    // Puts the recording console in place for this scope. It is declared after the console it
    // points to, so it is gone before that console is destroyed.
    ScopedConsole scoped(&console);
    CallPageCall call = Call(7);
    call.directoryName = "GUID=5a1c";
    Calls(call, 1);
    page.CallOnAddNote();
    phone.addSucceeds = false;
    page.NoteOnDone(CallPage::kNoteToCall);
    // One line means one attempt: a failure is reported and not tried again. The reason the phone
    // gave in why has to reach both the sheet and the log.
    EXPECT_EQ(phone.log.size(), 1u);
    EXPECT_NE(view.failure.find("no such object"), std::string::npos) << view.failure;
    EXPECT_TRUE(console.Contains("note not added to originator=Bob Baker,GUID=5a1c: no such object"));

    // Filing to a contact the call does not have adds nothing.
    phone.log.clear();
    // Cleared so that the text checked below can only come from the second attempt. That one must
    // fail before the phone is asked, as the call has no contact GUID to build a target from.
    view.failure.clear();
    page.NoteOnDone(CallPage::kNoteToContact);
    EXPECT_TRUE(phone.log.empty());
    EXPECT_FALSE(view.failure.empty());
}

TEST_F(CallPageTest, WithoutACallTheNoteGoesToTheSelectedDirectoryEntry) {
    page.CallOnAddNote();
    EXPECT_EQ(view.log, Lines{}) << "no row selected: no sheet";
    // The fake gives this row for whichever directory table it is asked about. With no call, the
    // selected entry becomes the target, and since that entry is a contact the sheet opens for
    // filing to a contact.
    view.dirRow = 3;
    phone.dirGuid = "c3c3c3c3-0b1d-11f1-8000-0a0000000001";
    page.CallOnAddNote();
    EXPECT_EQ(view.log, Lines{"note sheet"});
    EXPECT_TRUE(view.addToContact);
    EXPECT_EQ(page.ContactNoteTarget(), "originator=Bob Baker,GUID=c3c3c3c3-0b1d-11f1-8000-0a0000000001");
}

TEST_F(CallPageTest, TheNoteTimeReadsBackAsTheSameTimeOfDay) {
    // Midnight and noon are the hours a 12-hour clock would print alike, and 23 would come back as
    // 11. The 9 covers an hour of one digit.
    for (int hour : {0, 9, 12, 23}) {
        std::tm local{};
        local.tm_year = 2026 - 1900;
        local.tm_mon = 0;
        local.tm_mday = 5;
        local.tm_hour = hour;
        local.tm_min = 30;
        const std::string text = CallPage::NoteTime(local);
        int h = -1, m = -1, day = 0, month = 0, year = 0;
        // Five means that all the fields were read. If the text had another layout, the scan would
        // stop early and the defaults would be compared instead.
        ASSERT_EQ(std::sscanf(text.c_str(), "%d:%d %d/%d/%d", &h, &m, &day, &month, &year), 5) << text;
        EXPECT_EQ(h, hour) << text;
        EXPECT_EQ(m, 30);
        // Folds the date into one number: day 5, month 1 and year 2026 give 50000 + 1000 + 2026 =
        // 53026. The month, stored as 0, must have been printed as 1.
        EXPECT_EQ(day * 10000 + month * 1000 + year, 5 * 10000 + 1000 + 2026);
    }
}

TEST_F(CallPageTest, TheCallTableShowsEachCallsColumns) {
    EXPECT_EQ(CallPage::CallTime(0), "00:00:00");
    // Milliseconds are cut off, not rounded: 3723999 gives 3723 seconds, which is 3600 + 120 + 3.
    // In the next line the hours run past 24 and do not start again.
    EXPECT_EQ(CallPage::CallTime(3723999), "01:02:03");
    EXPECT_EQ(CallPage::CallTime(25u * 3600 * 1000), "25:00:00");

    CallPageCall connected = Call(7);
    connected.forText = "Sales";
    connected.startMs = 0xFFFFF000u;  // the kernel clock wraps during the call
    phone.calls = {connected, Call(9), Call(10)};
    // The start lies 0x1000 = 4096 ms before the clock wraps, and now is 61000 - 4096 = 56904 ms
    // after it. Unsigned 32-bit subtraction gives 61000 ms across the wrap, shown as 00:01:01; a
    // comparison of the two times would take the start to be in the future.
    phone.now = 0x00000000u + 61000 - 0x1000;
    EXPECT_EQ(page.CallRows(), 3);
    EXPECT_EQ(page.CallValue("name", 0), "Alice");
    EXPECT_EQ(page.CallValue("number", 0), "2001");
    EXPECT_EQ(page.CallValue("for", 0), "Sales");
    EXPECT_EQ(page.CallValue("time", 0), "00:01:01");
    EXPECT_EQ(page.CallValue("image", 0), "answeredcall");
    EXPECT_EQ(page.CallValue("image", 1), "missed call3");
    EXPECT_EQ(page.CallValue("image", 2), "");
    // Three calls have rows 0 to 2, so row 3 is just past the end. It must give an empty text and
    // not read beyond the list, and an unknown column gives the same.
    EXPECT_EQ(page.CallValue("name", 3), "");
    EXPECT_EQ(page.CallValue("other", 0), "");
}

TEST_F(CallPageTest, MuteTogglesThePhoneAndTheImageFollows) {
    // The button only asks the phone to toggle. The image changes when SetMuteButton is told the
    // resulting state, so the page need not keep a mute state that could drift from the phone's.
    page.OnMute();
    EXPECT_EQ(phone.log, Lines{"mute"});
    page.SetMuteButton(true);
    EXPECT_EQ(view.images["Mute"], "mute(on)");
    page.SetMuteButton(false);
    EXPECT_EQ(view.images["Mute"], "mute(off)");
}
