// The voicemail page's decisions: which buttons each kind of call and each
// mode shows, the digits and web actions of the buttons, a call's signal
// text taken into the message view, and the forward sheet's buttons and
// the texts it sends.

#include "app/desktop/VoicemailPage.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using View = VoicemailPageView;

// Stands in for the phone: a test sets the call, destination and mode the page asks for, and what
// the page sends is written to one log in order. Comparing the whole log therefore also catches
// extra or misplaced actions.
class FakePhone : public VoicemailPagePhone {
public:
    bool call = false;
    std::string destination;
    int mode = 0;
    Lines log;
    std::vector<ForwardEntry> entries;

    // The destination is filled in even without a call, so only the return value tells whether it
    // counts.
    bool CurrentCall(std::string& to) override {
        to = destination;
        return call;
    }
    int VmMode() override { return mode; }
    bool PostDigits(const std::string& text) override {
        // Digits need a call. Without one they are refused and leave no trace in the log.
        if (!call)
            return false;
        log.push_back("Digits " + text);
        return true;
    }
    void WebAction(const char* action) override { log.push_back(std::string("Web ") + action); }
    void PageNext(int page) override { log.push_back("PageNext " + std::to_string(page)); }
    void PagePrevious() override { log.push_back("PagePrevious"); }
    void Notice(const std::string& text) override { log.push_back("Notice " + text); }
    void ShowSignal(const std::string* name, const std::string* number, const std::string* dateTime,
                    const std::string* url, const std::string* guid) override {
        // Keeps a missing text apart from an empty one: null is logged as "-", an empty string as
        // "[]".
        auto text = [](const std::string* s) { return s != nullptr ? "[" + *s + "]" : std::string("-"); };
        log.push_back("Signal " + text(name) + text(number) + text(dateTime) + text(url) + text(guid));
    }
    void ForwardSearch(const std::string& text) override { log.push_back("Search " + text); }
    bool Entry(int row, ForwardEntry& entry) override {
        // Row -1, which the view gives for no selection, fails here like a row past the end, and
        // entry is left untouched.
        if (row < 0 || row >= static_cast<int>(entries.size()))
            return false;
        entry = entries[static_cast<size_t>(row)];
        return true;
    }
};

// Stands in for the window: it keeps the last state the page set for each button, and a test
// chooses the selected row.
class FakeView : public VoicemailPageView {
public:
    // "" unset, "shown" or "hidden", by button.
    std::map<int, std::string> buttons;
    std::string image;
    std::string toolTip;
    int row = -1;
    int changes = 0;
    std::string forwardButtons;

    void ShowButton(Button button, bool shown) override {
        buttons[button] = shown ? "shown" : "hidden";
        ++changes;
    }
    void SetPageDown(const std::string& i, const std::string& tip) override {
        image = i;
        toolTip = tip;
        ++changes;
    }
    int SelectedForwardRow() override { return row; }
    void EnableForwardButtons(bool mailbox, bool email) override {
        forwardButtons = std::string(mailbox ? "mailbox" : "-") + "/" + (email ? "email" : "-");
    }
    // The eight buttons' states, "S" shown, "h" hidden, "?" unset.
    std::string States() {
        std::string out;
        // The count is checked first because operator[] would insert an entry for a button that
        // was never set. Letters follow the button numbers from 0, so "ShSShhhh" shows Forward,
        // PageDown and Clear and hides the rest.
        for (int b = 0; b < View::kButtons; ++b)
            out += buttons.count(b) == 0 ? '?' : buttons[b] == "shown" ? 'S' : 'h';
        return out;
    }
};

class VoicemailPageTest : public testing::Test {
protected:
    FakePhone phone;
    FakeView view;
    // Declared after the phone and the view because it is built on them, and so is destroyed
    // before them.
    VoicemailPage page{view, phone};
};

}  // namespace

// Forward, PageUp, PageDown, Clear, Save, Rewind, FastForward, PlayOld.
TEST_F(VoicemailPageTest, TheButtonsFollowTheCallAndTheMode) {
    struct Case {
        const char* what;
        bool call;
        const char* destination;
        int mode;
        const char* states;
        const char* image;
        const char* toolTip;
        bool records;
    };
    // A call to a greeting decides before the mode does: the permanent greeting has mode 1 and
    // still gets the greeting buttons, not those of the web page. With neither call nor mode the
    // page leaves each button as it was, hence the question marks.
    const Case cases[] = {
        {"a greeting call", true, "!Greeting", 0, "ShSShhhh", "record", "Record", true},
        {"a permanent greeting call", true, "!GreetingPermanent", 1, "ShSShhhh", "record", "Record", true},
        {"a call collecting messages", true, "!CollectMsg-7", 0, "SSSSSSSS", "forward2", "Next Message", false},
        {"a message's web page", false, "", 1, "SSSSShhh", "forward2", "Next Message", false},
        {"buttons hidden", false, "", 2, "hhhhhhhh", "", "", false},
        {"no call, no mode", false, "", 0, "????????", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous row set, so that "?" really means untouched. The assignment
        // replaces the contents of the same object, which the page goes on using. The page itself
        // is kept across rows, so its record and clear flags must fall back to false after the
        // greeting rows.
        view = FakeView();
        phone.call = c.call;
        phone.destination = c.destination;
        phone.mode = c.mode;
        page.VmSetButtons();
        EXPECT_EQ(view.States(), c.states);
        EXPECT_EQ(view.image, c.image);
        EXPECT_EQ(view.toolTip, c.toolTip);
        EXPECT_EQ(page.PageDownRecords(), c.records);
        EXPECT_EQ(page.ClearClearsGreeting(), c.records);
    }
}

TEST_F(VoicemailPageTest, EachButtonSendsItsDigitsDuringACallAndItsWebActionOnAMessagePage) {
    struct Case {
        VoicemailPage::Key key;
        const char* digits;
        const char* web;  // "" for nothing
    };
    const Case cases[] = {
        {VoicemailPage::kReplay, "64", "prev"},    {VoicemailPage::kPageUp, "6", "prev"},
        {VoicemailPage::kPageDown, "4", "next"},   {VoicemailPage::kClear, "3", "del"},
        {VoicemailPage::kSave, "7", "save"},       {VoicemailPage::kRewind, "8", ""},
        {VoicemailPage::kFastForward, "2", ""},    {VoicemailPage::kPlayOld, "0", ""},
        {VoicemailPage::kGreetingRecord, "4", "digits"}, {VoicemailPage::kGreetingClear, "2", "digits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digits);
        phone.call = true;
        phone.mode = 0;
        phone.log.clear();
        page.Press(c.key);
        EXPECT_EQ(phone.log, Lines{std::string("Digits ") + c.digits});
        // The call is still up here, so this shows that the web page mode wins over it: Save sends
        // "save" and not digit 7. Keys without a web action, such as Rewind, then send nothing at
        // all.
        phone.mode = VoicemailPage::kWebPageMode;
        phone.log.clear();
        page.Press(c.key);
        const std::string web = c.web;
        if (web == "digits")
            EXPECT_EQ(phone.log, Lines{std::string("Digits ") + c.digits}) << "the greeting keys ignore the mode";
        else
            EXPECT_EQ(phone.log, web.empty() ? Lines{} : Lines{"Web " + web});
        phone.call = false;
        phone.mode = 0;
        phone.log.clear();
        page.Press(c.key);
        EXPECT_TRUE(phone.log.empty()) << "nothing is sent without a call";
    }
}

TEST_F(VoicemailPageTest, DuringAGreetingCallPageDownRecordsAndClearClearsAndAfterItTheyPageAndDelete) {
    phone.call = true;
    phone.destination = "!Greeting";
    // This call settles what the two buttons mean, so it has to come before the presses. PageDown
    // then sends 4 to record and Clear sends 2, where outside a greeting Clear would send 3.
    page.VmSetButtons();
    page.OnPageDownButton();
    page.OnClearButton();
    EXPECT_EQ(phone.log, (Lines{"Digits 4", "Digits 2"}));
    phone.call = false;
    phone.mode = VoicemailPage::kWebPageMode;
    // The destination still reads "!Greeting", but the call is gone, so asking again gives both
    // buttons their message page meaning.
    page.VmSetButtons();
    phone.log.clear();
    page.OnPageDownButton();
    page.OnClearButton();
    EXPECT_EQ(phone.log, (Lines{"Web next", "Web del"}));
}

TEST_F(VoicemailPageTest, TheSignalTextSetsTheViewTextsItNamesWhateverTheCaseOfItsPrefixes) {
    // Prefixes match in any case, the unknown "other" line is skipped, and the URL keeps the
    // equals sign inside its value. The empty name arrives as an empty text, not as a missing one.
    page.VmOnSignal("NAME=\nTelephoneNumber=0123\nother=x\ndatetime=20261228153000\nURL=http://pbx/m?id=1\nmsg=g-1");
    EXPECT_EQ(phone.log, Lines{"Signal [][0123][20261228153000][http://pbx/m?id=1][g-1]"});
    phone.log.clear();
    page.VmOnSignal("name=Bob");
    // Texts the signal does not name are passed as null, which is how the view can tell them from
    // texts to be emptied.
    EXPECT_EQ(phone.log, Lines{"Signal [Bob]----"});
    // A line past the text's limit is not read.
    phone.log.clear();
    // The filler alone uses up the limit, so the name line falls outside it. The signal is still
    // passed on, with all five texts null.
    page.VmOnSignal(std::string(VoicemailPage::kSignalMax, 'x') + "\nname=Late");
    EXPECT_EQ(phone.log, Lines{"Signal -----"});
}

TEST_F(VoicemailPageTest, TheForwardSheetSendsTheMailboxOrTheAddressOfTheSelectedEntry) {
    phone.call = true;
    // The fourth value is the id sent for a mailbox and the fifth the email address. The contact
    // has an id too but gets no mailbox button, so the kind of entry decides, not the id.
    phone.entries = {{"Department", "Sales", "", "d-1", ""},
                     {"Contact", "Zed (Z)", "", "c-1", ""},
                     {"Group", "Smiths Group", "", "g-1", ""},
                     {"User", "Smith John", "", "u-1", "js@example.org"}};
    struct Click {
        int row;
        const char* buttons;
    };
    for (const Click& c : {Click{0, "mailbox/-"}, Click{1, "-/-"}, Click{2, "mailbox/-"}, Click{3, "mailbox/email"},
                           Click{-1, "-/-"}}) {
        view.row = c.row;
        page.VmForwardOnClick();
        EXPECT_EQ(view.forwardButtons, c.buttons) << c.row;
    }
    view.row = 0;
    page.VmForwardOnClickMailbox();
    // The order matters: the forward is opened, the target named, then the action triggered, and
    // the notice comes last.
    EXPECT_EQ(phone.log, (Lines{"Digits !Forward", "Digits !User:d-1", "Digits !Action", "Notice Forwarded to Mailbox Sales"}));
    phone.log.clear();
    view.row = 3;
    page.VmForwardOnClickEmail();
    EXPECT_EQ(phone.log, (Lines{"Digits !Forward", "Digits !Email:js@example.org", "Digits !Action",
                                "Notice Forwarded to Email for Smith John on js@example.org"}));
    phone.log.clear();
    // With no row selected neither button sends digits or shows a notice.
    view.row = -1;
    page.VmForwardOnClickMailbox();
    page.VmForwardOnClickEmail();
    EXPECT_TRUE(phone.log.empty());
    // The call gone: the notice is still shown.
    phone.call = false;
    view.row = 2;
    page.VmForwardOnClickMailbox();
    EXPECT_EQ(phone.log, Lines{"Notice Forwarded to Mailbox Smiths Group"});
}

TEST_F(VoicemailPageTest, ForwardOpensTheSheetOrAsksTheMessagePageAndTheSheetFitsWholeRows) {
    // The mode is still 0 here, so the forward sheet opens as page 16. In web page mode the same
    // button sends "fwd" instead.
    page.VmOnForward();
    phone.mode = VoicemailPage::kWebPageMode;
    page.VmOnForward();
    page.VmForwardOnSearch("smi");
    page.VmForwardOnDone();
    EXPECT_EQ(phone.log, (Lines{"PageNext 16", "Web fwd", "Search smi", "PagePrevious"}));
    EXPECT_EQ(VoicemailPage::VmForwardNumberOfRows(300, 17), 17);
    // The row height is cut to a whole number before dividing: 17.9 becomes 17, and 300 / 17 gives
    // 17 rows, while 300 / 17.9 would give 16. A height of 0.5 becomes 0, for which the answer is
    // 0 rows, not a division by zero.
    EXPECT_EQ(VoicemailPage::VmForwardNumberOfRows(300, 17.9), 17);
    EXPECT_EQ(VoicemailPage::VmForwardNumberOfRows(300, 0.5), 0);
}
