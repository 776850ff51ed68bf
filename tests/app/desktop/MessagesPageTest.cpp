// The messages and redial pages' decisions: the message summary, the
// selection after a removal, clearing each kind of row, the choose panel's
// fields and its forms' addresses, the nuisance mark, and the cells of the
// two tables.

#include "app/desktop/ChoosePanel.h"
#include "app/desktop/MessagesPage.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using Row = std::map<std::string, std::string>;

// Plays the phone for both the messages page and the choose panel, so that the two share one set
// of rows and one log. Rows are maps from field name to text, which a test fills directly.
// Dialling, deleting, opening and page changes become log lines, and a directory search returns
// the prepared entries while its base and filter are kept for inspection.
class FakePhone : public MessagesPagePhone, public ChoosePanelPhone {
public:
    // Index 0 holds the messages and 1 the call list; L() does the mapping, and the view's
    // selected array uses the same order.
    std::vector<Row> lists[2];
    Lines log;
    std::vector<MailboxSummary> mailboxes;
    // The servers that belong to the PBX. A record is deleted only on one of these.
    std::vector<std::string> servers{"127.0.0.1", "pbx2"};
    bool sms = true;
    Found searchResult = Found::kFound;
    std::vector<DirValues> entries;
    std::string lastFilter;
    std::string lastBase;

    std::vector<Row>& L(MessageList list) { return lists[list == MessageList::kMessages ? 0 : 1]; }
    int Rows(MessageList list) override { return static_cast<int>(L(list).size()); }
    // A row out of range and a field that the row lacks both read as empty text, so the page
    // cannot tell them from an empty value.
    std::string Value(MessageList list, int row, const char* field) override {
        if (row < 0 || row >= Rows(list))
            return "";
        auto found = L(list)[static_cast<size_t>(row)].find(field);
        return found == L(list)[static_cast<size_t>(row)].end() ? "" : found->second;
    }
    // Does not check the row, so the page must have done so before calling. Later rows move up by
    // one.
    void Remove(MessageList list, int row) override { L(list).erase(L(list).begin() + row); }
    void Open(MessageList list, int row, const char* action) override {
        log.push_back("Open " + Value(list, row, "GUID") + " " + action);
    }
    std::string UserName() override { return "Alice"; }
    std::string UserNumber() override { return "201"; }
    bool SmsEnabled() override { return sms; }
    std::string NuisanceRoute() override { return "9999"; }
    std::vector<std::string> MailboxServers() override { return servers; }
    std::string CompanySuffix() override { return ",GUID=co"; }
    std::vector<MailboxSummary> Mailboxes() override { return mailboxes; }
    void SetMissedOnly(bool missedOnly) override { log.push_back(std::string("MissedOnly ") + (missedOnly ? "1" : "0")); }
    void Dial(const std::string& name, const std::string& number, const std::string& service) override {
        log.push_back("Dial " + name + "|" + number + "|" + service);
    }
    void PageNext(int page) override { log.push_back("PageNext " + std::to_string(page)); }
    void MsgsInit() override { log.push_back("MsgsInit"); }
    // Hands out the entries whatever the result is, so a test of kNoServer also shows that the
    // page goes by the result.
    Found Search(const std::string& base, int, const std::string& filter, const std::vector<std::string>&, int,
                 std::vector<DirValues>& found) override {
        lastBase = base;
        lastFilter = filter;
        found = entries;
        return searchResult;
    }
    bool Delete(const std::string& server, const std::string& dn) override {
        log.push_back("Delete " + server + " " + dn);
        return true;
    }
    std::string HomeServer() override { return "pbx.example"; }
    std::string UserGuid() override { return "b2b2-22"; }
};

// Plays the window for the page and the panel. It keeps the last values shown and logs the calls
// whose order matters. Reload() does not touch the selection, so a change of the selected row
// comes from the page.
class FakeView : public MessagesPageView, public ChoosePanelView {
public:
    // -1 means that no row is selected.
    int selected[2] = {-1, -1};
    Lines log;
    std::string summary;
    ChoosePanel::Fields shown;
    bool panelShown = false;
    std::string formInfo;
    std::string formUrl;

    void Reload(MessageList list) override { log.push_back(list == MessageList::kMessages ? "Reload msgs" : "Reload redial"); }
    int SelectedRow(MessageList list) override { return selected[list == MessageList::kMessages ? 0 : 1]; }
    void SelectRow(MessageList list, int row) override { selected[list == MessageList::kMessages ? 0 : 1] = row; }
    void SetSummary(const std::string& html) override { summary = html; }
    std::string SelectedTab() override { return tab; }
    void DetailsForm(const std::string& name, const std::string& guid, const std::string& objectClass,
                     const std::string& number, const std::string& route) override {
        log.push_back("Details " + name + "|" + guid + "|" + objectClass + "|" + number + "|" + route);
    }
    void ClearDetailsEntry() override { log.push_back("ClearDetailsEntry"); }
    void AddContact() override { log.push_back("AddContact"); }
    void ShowChoosePanel(const ChoosePanel::Fields& fields) override {
        shown = fields;
        panelShown = true;
    }
    void HideChoosePanel() override { panelShown = false; }
    void ShowMessageForm(const std::string& info, const std::string& url) override {
        formInfo = info;
        formUrl = url;
    }

    std::string tab = MessagesPage::kMessagesTab;
};

class MessagesPageTest : public testing::Test {
protected:
    // The console is shared between tests, so lines from an earlier one would otherwise satisfy a
    // Contains() check.
    void SetUp() override { TestConsole().Clear(); }
    // A row with a messageId, which is what makes the page clear it through the voicemail service
    // and lets it be collected.
    static Row Message(const std::string& guid, const std::string& id) {
        return {{"GUID", guid}, {"messageId", id}, {"mailbox", "Sales"}, {"telephoneNumber", "0123"},
                {"name", "Bob"}, {"server", "127.0.0.1"}, {"image", "messagenew"}};
    }
    // A call record: it has a GUID and a server but no messageId, so it is deleted in the
    // directory.
    static Row Record(const std::string& guid, const std::string& server) {
        return {{"GUID", guid}, {"server", server}, {"telephoneNumber", "0456"}, {"name", "Carl"}};
    }

    FakePhone phone;
    FakeView view;
    // The panel refers to the view and the phone, and the page to all three, so the members must
    // be declared in this order.
    ChoosePanel choose{view, phone};
    MessagesPage page{view, phone, choose};
};

}  // namespace

TEST_F(MessagesPageTest, TheSummaryBoldsWhatCallsForAttentionAndEscapesNames) {
    struct Case {
        const char* what;
        std::vector<MailboxSummary> boxes;
        const char* html;
    };
    // A mailbox holds new, total and missed, and the old count is worked out: 3 in all with 1 new
    // gives "Old 2". The total in front appears only with more than one mailbox and adds them up:
    // 1 new of 5 gives "Old 4", with 2 missed. A name is bold when its new or missed count is not
    // 0.
    const Case cases[] = {
        {"nothing new", {{"Alice", 0, 2, 0}}, "Alice (New 0, Old 2, Missed 0)"},
        {"a new message", {{"Alice", 1, 3, 0}}, "<b>Alice</b> (New <b>1</b>, Old 2, Missed 0)"},
        {"a missed call only", {{"Alice", 0, 1, 1}}, "<b>Alice</b> (New 0, Old 1, Missed <b>1</b>)"},
        {"a department gives a total first",
         {{"Alice", 1, 1, 0}, {"Sales", 0, 4, 2}},
         "<b>Total Messages</b> (New <b>1</b>, Old 4, Missed <b>2</b>), <b>Alice</b> (New <b>1</b>, Old 0, Missed 0), "
         "<b>Sales</b> (New 0, Old 4, Missed <b>2</b>)"},
        {"a name is text, not markup",
         {{"<i>R&D</i> \"Zoë\"", 0, 0, 0}},
         "&lt;i&gt;R&amp;D&lt;/i&gt; &quot;Zoë&quot; (New 0, Old 0, Missed 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MessagesPage::Summary(c.boxes), c.html);
    }
    phone.mailboxes = {{"Alice", 0, 2, 0}};
    // Sets the summary and reloads the messages table, but not the redial table.
    page.MsgsRedisplay();
    EXPECT_EQ(view.summary, "Alice (New 0, Old 2, Missed 0)");
    EXPECT_EQ(view.log, Lines{"Reload msgs"});
}

TEST_F(MessagesPageTest, TheSelectionAfterARemovalMovesUpOnlyWhenItFellOffTheEnd) {
    struct Case {
        int selected, rows, expected;
    };
    // rows is the count after the removal. Index 4 with 4 rows left is past the end and becomes 3,
    // index 2 still names a row and stays, an emptied list gives 0, and -1 remains no selection.
    const Case cases[] = {{4, 4, 3}, {2, 4, 2}, {0, 0, 0}, {-1, 3, -1}, {0, 1, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(MessagesPage::SelectionAfterRemoval(c.selected, c.rows), c.expected)
            << c.selected << " of " << c.rows;

    // A message is in both lists: clearing the last of the messages selects
    // the row above there, and the call list keeps its index, which then
    // names the next row.
    phone.L(MessageList::kMessages) = {Message("g1", "11"), Message("g2", "12"), Message("g3", "13")};
    // The message g3 stands in the middle here, so its removal moves r2 up to index 1.
    phone.L(MessageList::kCallList) = {Record("r1", "127.0.0.1"), Message("g3", "13"), Record("r2", "127.0.0.1")};
    view.selected[0] = 2;
    view.selected[1] = 1;
    page.MessageClear(MessageList::kMessages, 2);
    // The message is deleted once, although two lists lose a row.
    EXPECT_EQ(phone.log, Lines{"Dial Sales||!DeleteMsg-13"});
    ASSERT_EQ(phone.L(MessageList::kMessages).size(), 2u);
    ASSERT_EQ(phone.L(MessageList::kCallList).size(), 2u);
    // Two rows are left, so the old index 2 is past the end and the selection goes to 1.
    EXPECT_EQ(view.selected[0], 1);
    EXPECT_EQ(view.selected[1], 1);
    EXPECT_EQ(phone.L(MessageList::kCallList)[1].at("GUID"), "r2");
    EXPECT_EQ(view.log, (Lines{"Reload msgs", "Reload redial"}));
}

TEST_F(MessagesPageTest, ClearingDeletesEachKindOfRowWhereItLives) {
    struct Case {
        const char* what;
        Row row;
        Lines calls;
        bool logged;
    };
    // A row with a messageId is deleted by dialling a service, any other by its GUID on its own
    // server. A server that is not among the PBX's gets no request, only a console line, and a row
    // without a GUID has nothing to delete.
    const Case cases[] = {
        {"a message, through the voicemail service", Message("g1", "42"), {"Dial Sales||!DeleteMsg-42"}, false},
        {"a call record on a server of the PBX", Record("r1", "pbx2"), {"Delete pbx2 GUID=r1"}, false},
        {"a call record naming another server", Record("r2", "evil.example"), {}, true},
        {"a local outgoing row", Row{{"GUID", ""}, {"telephoneNumber", "0777"}}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestConsole().Clear();
        phone.log.clear();
        // The second row shows that exactly the cleared row goes and that its neighbour stays.
        phone.L(MessageList::kCallList) = {c.row, Record("keep", "pbx2")};
        page.MessageClear(MessageList::kCallList, 0);
        EXPECT_EQ(phone.log, c.calls);
        EXPECT_EQ(TestConsole().Contains("is not a server of the PBX"), c.logged);
        ASSERT_EQ(phone.L(MessageList::kCallList).size(), 1u) << "the row leaves the list in every case";
        EXPECT_EQ(phone.L(MessageList::kCallList)[0].at("GUID"), "keep");
    }
    // An index naming no row does nothing.
    phone.log.clear();
    page.MessageClear(MessageList::kCallList, 5);
    EXPECT_TRUE(phone.log.empty());
    EXPECT_EQ(phone.L(MessageList::kCallList).size(), 1u);
}

TEST_F(MessagesPageTest, RowActionsDialCollectAndOpenOnlyWhatTheRowHolds) {
    phone.L(MessageList::kMessages) = {Message("g1", "7"), Record("r1", "pbx2")};
    // Row 1 is a call record without a messageId, so there is nothing to collect and the page does
    // not change either.
    page.MessageListen(MessageList::kMessages, 1);
    EXPECT_TRUE(phone.log.empty()) << "a row without a message is not collected";
    page.MessageListen(MessageList::kMessages, 0);
    page.MessageDial(MessageList::kMessages, 1);
    page.MessageLeaveVoicemail(MessageList::kMessages, 1);
    page.MessageDoubleClick(MessageList::kMessages, 0);
    // The list has two rows, so row 2 does not exist and adds no line below.
    page.MessageDoubleClick(MessageList::kMessages, 2);
    page.MsgsOnGreeting();
    page.RedialOnMissed(1);
    // Collecting a message and recording the greeting both move on to page 18 after dialling; an
    // ordinary call and leaving a voicemail do not. A call to a row passes an empty name and only
    // the number, while the greeting uses the user's own name and number.
    EXPECT_EQ(phone.log, (Lines{"Dial Sales||!CollectMsg-7", "PageNext 18", "Dial |0456|", "Dial |0456|!LeaveVoicemail",
                                "Open g1 show", "Dial Alice|201|!Greeting", "PageNext 18", "MissedOnly 1", "MsgsInit"}));
    // No row is needed: the contact form opens all the same.
    page.MessageAddContact(MessageList::kMessages, -1);
    EXPECT_EQ(view.log, Lines{"AddContact"});
}

TEST_F(MessagesPageTest, ANuisanceMarkEditsAKnownContactOrNamesANewOneAndEscapesTheNumber) {
    // The number contains characters with a meaning in an LDAP filter. Each must arrive as a
    // backslash and its hex code: "*" as \2A, ")" as \29 and "(" as \28. Unescaped, they would
    // change the filter's structure.
    phone.L(MessageList::kCallList) = {Row{{"GUID", "r1"}, {"telephoneNumber", "0800*)(cn=*"}, {"name", "Pest"}}};
    // The tab decides which list's selection the mark applies to, so both the tab and the selected
    // row are set.
    view.tab = MessagesPage::kRedialTab;
    view.selected[1] = 0;
    phone.entries = {{{"GUID", "c-77"}, {"cn", "Known Pest"}}};
    page.OnNuisance();
    EXPECT_EQ(phone.lastBase, "cn=Contacts,GUID=co");
    EXPECT_EQ(phone.lastFilter, "(&(telephoneNumber=0800\\2A\\29\\28cn=\\2A)(objectclass=Contact))");
    // The GUID comes from the contact that was found, but the name is the row's "Pest" and not the
    // directory's "Known Pest". The number is shown unescaped, as the escaping belongs to the
    // filter alone.
    EXPECT_EQ(view.log, Lines{"Details Pest|c-77|Contact|0800*)(cn=*|9999"});

    view.log.clear();
    phone.entries.clear();
    page.OnNuisance();
    // With no contact found, the form is emptied first and then filled with an empty GUID and a
    // name made of the prefix and the number. In the other order the clearing would wipe the new
    // entry.
    EXPECT_EQ(view.log, (Lines{"ClearDetailsEntry", "Details ZZZNUISANCE0800*)(cn=*||Contact|0800*)(cn=*|9999"}));

    view.log.clear();
    // When the directory cannot be asked, the page must not take that for "no such contact" and
    // start a new one.
    phone.searchResult = MessagesPagePhone::Found::kNoServer;
    page.OnNuisance();
    // On a tab that is neither of the two tables there is no row to mark, so nothing happens
    // although the search would work again.
    view.tab = "DirectoryPage";
    phone.searchResult = MessagesPagePhone::Found::kFound;
    page.OnNuisance();
    EXPECT_TRUE(view.log.empty());
}

TEST_F(MessagesPageTest, TheChoosePanelDefaultsToTheCallersOwnNumberAndShowsWhatTheCallerAllows) {
    struct Case {
        const char* what;
        std::string number;
        std::string objectClass;
        bool sms;
        int defaultButton;
        bool voicemail;
    };
    // The default button is the field equal to the caller's number, or the typed field when none
    // is equal. 0208 is both home and spare 2, and the later field wins. Voicemail is offered for
    // a user and a department but not for a contact.
    const Case cases[] = {
        {"a number of none of the fields", "5555", "Contact", true, ChoosePanel::kTyped, false},
        {"the mobile number", "0777", "User", true, ChoosePanel::kMobile, true},
        {"the home number, also spare 2: the last wins", "0208", "Department", false, ChoosePanel::kSpare2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        phone.sms = c.sms;
        phone.entries = {{{"telephoneNumber", "2301"}, {"mobileTelephoneNumber", "0777"},
                          {"homeTelephoneNumber", "0208"}, {"spare2TelephoneNumber", "0208"}}};
        phone.L(MessageList::kMessages) = {
            Row{{"telephoneNumber", c.number}, {"objectclass", c.objectClass}, {"name", "Smith & Sons"}}};
        page.MessageChoose(MessageList::kMessages, 0);
        ASSERT_TRUE(view.panelShown);
        EXPECT_EQ(phone.lastFilter, "(GlobalAmbiguousNumber=" + c.number + ")");
        EXPECT_EQ(view.shown.typed, c.number);
        EXPECT_EQ(view.shown.numbers[ChoosePanel::kTelephone], "2301");
        EXPECT_EQ(view.shown.numbers[ChoosePanel::kHome], "0208");
        EXPECT_EQ(view.shown.defaultButton, c.defaultButton);
        EXPECT_EQ(view.shown.voicemailShown, c.voicemail);
        EXPECT_EQ(view.shown.smsShown, c.sms);
        EXPECT_EQ(choose.ChosenName(), "Smith & Sons");
    }
    // Closed by hand, so that the check below shows the failed search did not open it again.
    view.panelShown = false;
    phone.searchResult = MessagesPagePhone::Found::kNoServer;
    page.MessageChoose(MessageList::kMessages, 0);
    EXPECT_FALSE(view.panelShown);
    EXPECT_TRUE(TestConsole().Contains("NO LDAP SESSION!!!"));
}

TEST_F(MessagesPageTest, ThePanelsButtonsDialOrOpenFormsWithEveryValueEncoded) {
    // The name and the mail come from the fields the panel was opened with. The numbers come from
    // the second set, given with the button press, as they may have been edited meanwhile.
    ChoosePanel::Fields fields;
    fields.name = "Smith & Sons=#1";
    fields.mail = "js@example.org";
    choose.Open(fields);
    ChoosePanel::Fields now;
    // The plus sign has to become %2B in the address, because a bare one is commonly read as a
    // space in a query.
    now.typed = "+44 20";
    now.numbers[ChoosePanel::kTelephone] = "2301";
    now.numbers[ChoosePanel::kMobile] = "0777 123";
    struct Case {
        int tag;
        const char* dial;  // "" when nothing is dialled
        const char* url;   // "" when no form opens
    };
    // The SMS tags follow the order of the number fields, so kSms + 1 takes the mobile number.
    // Voicemail uses the telephone number with a service name added. Tag 77 belongs to no button
    // and only closes the panel.
    const Case cases[] = {
        {ChoosePanel::kTelephone, "Dial |2301|", ""},
        {ChoosePanel::kVoicemail, "Dial |2301|!LeaveVoicemail", ""},
        {ChoosePanel::kTyped, "Dial |+44 20|", ""},
        {ChoosePanel::kHome, "", ""},  // an empty field does nothing
        {ChoosePanel::kSms + 1, "",
         "http://pbx.example/sms/sms.php?u=Alice&t=0777%20123&ug=b2b2-22&name=Smith%20%26%20Sons%3D%231&a=send"},
        {ChoosePanel::kTypedSms, "",
         "http://pbx.example/sms/sms.php?u=Alice&t=%2B44%2020&ug=b2b2-22&name=Smith%20%26%20Sons%3D%231&a=send"},
        {ChoosePanel::kEmail, "",
         "http://pbx.example/email/email.php?u=Alice&t=js%40example.org&ug=b2b2-22&name=Smith%20%26%20Sons%3D%231"
         "&a=send"},
        {77, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        phone.log.clear();
        view.formUrl.clear();
        view.panelShown = true;
        choose.Done(c.tag, now);
        EXPECT_FALSE(view.panelShown) << "the panel goes first, whatever the button";
        // An empty dial text has to become an empty list, since Lines{""} would be a list with one
        // empty line.
        EXPECT_EQ(phone.log, std::string(c.dial).empty() ? Lines{} : Lines{c.dial});
        EXPECT_EQ(view.formUrl, c.url);
    }
    // The first SMS tag goes with the telephone number 2301. The text above the form shows the
    // name as it is; only the address is encoded.
    choose.Done(ChoosePanel::kSms, now);
    EXPECT_EQ(view.formInfo, "\nSend SMS To: 2301 (Smith & Sons=#1)");
}

TEST_F(MessagesPageTest, TheCellsShowTheRowsFieldsAndItsUtcTimeWhateverTheLocalZone) {
    const char* zone = std::getenv("TZ");
    // Copied before the zone is changed, because setenv() may make the pointer from getenv()
    // invalid.
    const std::string saved = zone != nullptr ? zone : "";
    // New York is five hours behind UTC in December, so a time read as local would come out 18000
    // seconds too late.
    setenv("TZ", "America/New_York", 1);
    tzset();
    phone.L(MessageList::kCallList) = {Row{{"name", "Bob"}, {"telephoneNumber", "0123"}, {"mailbox", "Sales"},
                                           {"image", "missedcall"}, {"datetimeUTC", "20261228153000"}},
                                       Row{{"datetimeUTC", "2026"}}};
    EXPECT_EQ(page.CellText(MessageList::kCallList, "name", 0), "Bob");
    EXPECT_EQ(page.CellText(MessageList::kCallList, "number", 0), "0123");
    EXPECT_EQ(page.CellText(MessageList::kCallList, "mailbox", 0), "Sales");
    EXPECT_EQ(page.CellText(MessageList::kCallList, "image", 0), "missedcall");
    // An unknown column and a row past the end both give empty text.
    EXPECT_EQ(page.CellText(MessageList::kCallList, "other", 0), "");
    EXPECT_EQ(page.CellText(MessageList::kCallList, "name", 9), "");
    std::time_t when = 0;
    ASSERT_TRUE(page.CellTime(MessageList::kCallList, 0, when));
    // 28 December 2026, 15:30:00 UTC.
    EXPECT_EQ(when, static_cast<std::time_t>(1798471800));
    // Row 1 has only the four digits of a year and row 2 does not exist; both are refused.
    EXPECT_FALSE(page.CellTime(MessageList::kCallList, 1, when));
    EXPECT_FALSE(page.CellTime(MessageList::kCallList, 2, when));
    // The zone belongs to the whole process, so it is put back for the tests that run after this
    // one.
    if (saved.empty())
        unsetenv("TZ");
    else
        setenv("TZ", saved.c_str(), 1);
    tzset();
}
