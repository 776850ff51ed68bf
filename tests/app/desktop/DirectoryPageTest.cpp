// The directory page's decisions: what Return and a double click dial,
// what Return in an empty field does to the current call, the filters and
// the groups of a search, the selection's ring-back number and presence
// poll, the page size, the table's values, the forms' reads and writes
// with their escaped names and rights, and the SMS page's address.

#include "app/desktop/DirectoryPage.h"
#include "app/desktop/DirectoryPagePhone.h"
#include "app/desktop/DirectoryPageView.h"
#include "app/desktop/noteItem.h"
#include "app/phone/DirEntry.h"
#include "tests/app/desktop/MapDefaults.h"
#include "tests/app/desktop/RecordingDirectoryView.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// A phone and a directory that log what is asked of them.
class FakePhone : public DirectoryPagePhone {
public:
    // Each entry sits behind its own pointer, so the reference Add returns and the pointer Result
    // hands out stay valid when a later Add makes the vector grow.
    std::vector<std::unique_ptr<DirEntry>> results;
    Lines log;
    // With the default of -1 and no calls, Return in an empty field is expected to report nothing.
    int callState = -1;
    std::string callNumber;
    int calls = 0;
    int editMode = 0;
    // The contact rights the tests step through: 0 gives save and delete, 1 gives save without
    // delete, 2 gives neither. Notes can be changed under 0 and 1 and are read-only under 2.
    int contactMode = 0;
    // The entries ReadEntry finds, by base.
    std::map<std::string, DirAttributes> entries;
    // False stands for a directory that cannot be reached: both reads return false and each write
    // returns kNoSession, whatever writeResult holds. The attempt is logged all the same.
    bool sessionOpens = true;
    // The result of modify, add, rename and delete alike while the session opens. 0 is success; 50
    // is the LDAP code for insufficient access.
    int writeResult = 0;
    std::string userName = "Ann Lee";
    // The entries ReadEntries finds, by base.
    std::map<std::string, std::vector<DirAttributes>> children;

    // Queues a search result whose guid is made from its name, so "Smith" is expected in the log
    // as "presence g-Smith". A test that needs another guid or a further number sets it through
    // the returned reference.
    DirEntry& Add(const char* cn, const char* number, const char* objectClass = "User", uint32_t state = 0) {
        results.push_back(std::make_unique<DirEntry>());
        DirEntry& e = *results.back();
        e.cn = cn;
        e.displayName = cn;
        e.telephoneNumber = number;
        e.objectClass = objectClass;
        e.guid = (std::string("g-") + cn).c_str();
        e.state = state;
        return e;
    }

    // Rows outside the results give null, which covers both -1 for no selection and a row past the
    // end.
    const DirEntry* Result(int row) override {
        return row >= 0 && row < static_cast<int>(results.size()) ? results[static_cast<size_t>(row)].get() : nullptr;
    }
    // Logs the request as one line with the five kinds as digits in array order, such as "search
    // smi kinds 11010". An empty text leaves two spaces in a row, which the expected lines must
    // repeat.
    void Search(const std::string& text, bool groups, const bool kinds[5]) override {
        std::string line = "search " + text + (groups ? " groups" : "") + " kinds ";
        for (int i = 0; i < 5; ++i)
            line += kinds[i] ? "1" : "0";
        log.push_back(line);
    }
    void FillList() override { log.push_back("fill"); }
    void SelectForPresence(const std::string& guid) override { log.push_back("presence " + guid); }
    // Kept out of the log, so tests that compare the whole log need not list each change of the
    // ring-back number.
    void SetRingbackNumber(const std::string& number) override { ringback = number; }
    void ShowDirectoryPage() override { log.push_back("page 6"); }
    void Dial(const std::string& number, const std::string& extension) override {
        log.push_back("dial " + number + (extension.empty() ? "" : " " + extension));
    }
    int CurrentCallState() override { return callState; }
    std::string CurrentCallNumber() override { return callNumber; }
    int NumberOfCalls() override { return calls; }
    int EditMode() override { return editMode; }
    int ContactMode() override { return contactMode; }
    int SmsEnabled() override { return 1; }
    std::string UserName() override { return userName; }
    std::string UserGuid() override { return "u-1"; }
    std::string HomeServer() override { return "10.0.0.5"; }
    // The suffix brings its own leading comma, so it is joined straight to a container:
    // "cn=Contacts" becomes "cn=Contacts,GUID=co-1".
    std::string CompanySuffix() override { return ",GUID=co-1"; }
    void Notice(const std::string& text) override { log.push_back("notice " + text); }
    // Finds an entry by its exact base and tells two failures apart: a false return means no
    // session, while true with found unset means the entry is not there. The filter is logged but
    // not applied, and the scope and the attribute list are neither logged nor used, so a test
    // must key its entry by the very name the page will ask for.
    bool ReadEntry(const std::string& base, int, const std::string& filter, const std::vector<std::string>&,
                   DirAttributes& entry, bool& found) override {
        log.push_back("read " + base + " " + filter);
        if (!sessionOpens)
            return false;
        auto at = entries.find(base);
        found = at != entries.end();
        // A miss empties the caller's entry, so values from an earlier read cannot pass for this
        // one's.
        entry = found ? at->second : DirAttributes{};
        return true;
    }
    // Unlike ReadEntry it logs the scope, so a list read shows as "read 1 ..." and cannot be
    // mistaken for an entry read. The result is emptied before the session is checked, and a base
    // without children is a success with an empty list.
    bool ReadEntries(const std::string& base, int scope, const std::string& filter,
                     std::vector<DirAttributes>& found) override {
        log.push_back("read " + std::to_string(scope) + " " + base + " " + filter);
        found.clear();
        if (!sessionOpens)
            return false;
        auto at = children.find(base);
        if (at != children.end())
            found = at->second;
        return true;
    }
    // The write is logged before its result is chosen, so a refused write can still be seen in the
    // log. Nothing is applied to entries or children: a later read returns what the test put
    // there, not what the page wrote.
    int Write(const std::string& what) {
        log.push_back(what);
        return sessionOpens ? writeResult : kNoSession;
    }
    // Puts a space before each pair and keeps the container's order, so mail=a and URL=b give "
    // mail=a URL=b". Because of that space, a search for " cn=" cannot match the tail of a longer
    // attribute name.
    static std::string Joined(const DirAttributes& attributes) {
        std::string text;
        for (const auto& [name, value] : attributes)
            text += " " + name + "=" + value;
        return text;
    }
    int ModifyEntry(const std::string& dn, const DirAttributes& replace) override {
        return Write("modify " + dn + Joined(replace));
    }
    int AddEntry(const std::string& dn, const DirAttributes& attributes) override {
        return Write("add " + dn + Joined(attributes));
    }
    int RenameEntry(const std::string& dn, const std::string& rdn) override { return Write("rename " + dn + " " + rdn); }
    int DeleteEntry(const std::string& dn) override { return Write("delete " + dn); }

    // The starting text differs from an empty number, so a test can tell that the page cleared the
    // ring-back number from its having set none at all.
    std::string ringback = "unset";
};

class DirectoryPageTest : public testing::Test {
protected:
    RecordingDirectoryView view;
    FakePhone phone;
    MapDefaults prefs;
    // Declared after the three objects it is built from, since members are constructed in order of
    // declaration and destroyed in reverse.
    DirectoryPage page{view, phone, prefs};
    Lines reports;

    void SetUp() override {
        // Answer and transfer go to a list of their own, so they can be checked apart from what
        // the phone is asked to do.
        page.onAnswer = [this] { reports.push_back("answer"); };
        page.onTransfer = [this] { reports.push_back("transfer"); };
    }
    // Picks the dial lines out of the log, since a field event may also search or change the page.
    // Calling rfind with position 0 tests for a prefix.
    Lines Dials() {
        Lines dials;
        for (const std::string& line : phone.log)
            if (line.rfind("dial ", 0) == 0)
                dials.push_back(line);
        return dials;
    }
};

// The false passed to DirOnSearch stands for Return, true for typing. Each case runs on the same
// page, so the log is emptied first to keep one case's dialling out of the next.
TEST_F(DirectoryPageTest, ReturnDialsDigitsAsTypedAndANameThroughTheSelectedEntry) {
    phone.Add("Smith", "4711");
    phone.Add("Smyth", "");
    struct Case {
        const char* text;
        int selected;
        const char* dialled;  // null for nothing
    };
    // Digits go out as typed even when another row is selected: "0049301234" on row 1 is dialled
    // unchanged. A name that fits the selected entry dials that entry's number, and "sm*th" fits
    // Smith through its wildcard. Without a selection "smith" itself is dialled, while Smyth is
    // selected but has no number, so nothing is.
    const Case cases[] = {
        {"4711", -1, "dial 4711"},  {"4711", 0, "dial 4711"}, {"0049301234", 1, "dial 0049301234"},
        {"smith", 0, "dial 4711"},  {"smith", -1, "dial smith"}, {"smyth", 1, nullptr},
        {"sm*th", 0, "dial 4711"},  {"47 11", -1, "dial 47 11"}, {"", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " row " + std::to_string(c.selected));
        phone.log.clear();
        view.typeAhead = c.text;
        view.selected = c.selected;
        page.DirOnSearch(DirectoryPage::kDirField, c.text, false);
        EXPECT_EQ(Dials(), c.dialled != nullptr ? Lines{c.dialled} : Lines{});
        // The help is expected exactly when the field is empty; the first character of an empty C
        // string is its terminating zero.
        EXPECT_EQ(view.helpShown, *c.text == 0);
        EXPECT_TRUE(reports.empty()) << "no call is there to answer or transfer";
    }
}

TEST_F(DirectoryPageTest, ReturnInAnEmptyFieldAnswersARingingCallAndTransfersOnlyWithTwoCalls) {
    struct Case {
        int state;
        int calls;
        const char* report;  // null for none
    };
    // State 9 is answered whether there are one or two calls. States 5, 6 and 7 transfer when
    // there are at least two, so state 7 with a single call does nothing, and state 4 does nothing
    // even with two.
    const Case cases[] = {
        {9, 1, "answer"},   {7, 2, "transfer"}, {5, 3, "transfer"}, {6, 2, "transfer"}, {7, 1, nullptr},
        {4, 2, nullptr},    {-1, 0, nullptr},   {9, 2, "answer"},
    };
    for (const DirectoryPage::Field field :
         {DirectoryPage::kDirField, DirectoryPage::kCallField, DirectoryPage::kWebField}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(field) + " state " + std::to_string(c.state) + " calls " +
                         std::to_string(c.calls));
            reports.clear();
            phone.log.clear();
            phone.callState = c.state;
            phone.calls = c.calls;
            view.typeAhead = "";
            page.DirOnSearch(field, "", false);
            EXPECT_EQ(reports, c.report != nullptr ? Lines{c.report} : Lines{});
            EXPECT_TRUE(Dials().empty());
        }
    }
    // Typing (not Return) in an empty field leaves the call alone.
    reports.clear();
    // State 9 would be answered on Return, so an empty report here shows that the typing flag
    // alone holds the action back.
    phone.callState = 9;
    page.DirOnSearch(DirectoryPage::kDirField, "", true);
    EXPECT_TRUE(reports.empty());
}

// The five kinds are the same in all four searches, so the filters do not depend on the field
// typed in. The call and web fields bring the page before they search; the forward field searches
// with groups and stays where it is.
TEST_F(DirectoryPageTest, TypingSearchesWithTheFiltersAndTheOtherFieldsBringThePage) {
    prefs.Set("FilterContacts", "1");
    prefs.Set("FilterSpeedDials", "2");
    page.DirOnSearch(DirectoryPage::kDirField, "smi", true);
    page.DirOnSearch(DirectoryPage::kCallField, "bak", true);
    page.DirOnSearch(DirectoryPage::kForwardField, "sal", true);
    page.DirOnSearch(DirectoryPage::kWebField, "", true);
    EXPECT_EQ(phone.log, (Lines{"search smi kinds 11010", "page 6", "search bak kinds 11010",
                                "search sal groups kinds 11010", "page 6", "search  kinds 11010"}));
    EXPECT_EQ(view.typeAhead, "") << "the web field's text is copied into the page's";
    EXPECT_TRUE(view.helpShown);
}

TEST_F(DirectoryPageTest, TheSelectionSetsTheRingBackNumberAndPollsAUsersPresence) {
    phone.Add("Smith", "4711", "User", DirEntry::kBusy);
    phone.Add("Acme", "030", "Contact");
    phone.Add("Sales", "600", "Department", DirEntry::kDoNotDisturb);
    int infoChanges = 0;
    page.onInfoChanged = [&] { ++infoChanges; };
    // A finished list is expected to select its first row and then act as a click would: ring-back
    // number, presence poll and one change report.
    page.DirListDone();
    EXPECT_EQ(view.selected, 0);
    EXPECT_EQ(phone.ringback, "4711");
    EXPECT_TRUE(view.enabled.count("RingBack"));
    EXPECT_EQ(infoChanges, 1);
    view.selected = 1;
    page.DirOnClick();
    // Acme has the number 030, yet selecting a contact clears the ring-back number and disables
    // its item, so nothing is left over from Smith.
    EXPECT_EQ(phone.ringback, "");
    EXPECT_FALSE(view.enabled.count("RingBack"));
    view.selected = 2;
    page.DirOnClick();
    EXPECT_EQ(phone.log, (Lines{"presence g-Smith", "presence g-Sales"})) << "a contact is not polled";
    EXPECT_EQ(page.TableValue("busy", 0), "line busy");
    EXPECT_EQ(page.TableValue("busy", 1), "");
    EXPECT_EQ(page.TableValue("busy", 2), "line dnd");
    EXPECT_EQ(page.TableValue("telephoneNumber", 2), "600");
    EXPECT_EQ(page.TableValue("name", 3), "") << "past the end";
    // A double click dials the entry.
    view.selected = 0;
    phone.log.clear();
    page.DirOnDoubleClick();
    EXPECT_EQ(Dials(), Lines{"dial 4711"});
    EXPECT_EQ(view.typeAhead, "4711");
}

TEST_F(DirectoryPageTest, ThePageHoldsAsManyRowsAsItsTableShowsWhole) {
    struct Case {
        double height;
        double row;
        int rows;
    };
    // A height of 300 over 17 is 17.6, cut to 17 whole rows. With 17.9 a plain division would give
    // 16.8, but 17 is expected, because the row height is itself cut to 17 first. A table lower
    // than one row holds none, and a row height of 0 must give 0 instead of dividing by it.
    for (const Case& c : {Case{300, 17, 17}, Case{300, 17.9, 17}, Case{16, 17, 0}, Case{300, 0, 0}}) {
        view.tableHeight = c.height;
        view.rowHeight = c.row;
        EXPECT_EQ(page.DirNumberOfRows(), c.rows) << c.height << "/" << c.row;
    }
    // The view still has the row height of 0 from the last case, so the 5 cannot come from the
    // table's measures.
    view.forwardShown = true;
    EXPECT_EQ(page.DirNumberOfRows(), 5) << "the forward sheet counts its own";
}

TEST_F(DirectoryPageTest, ANewContactIsAddedUnderItsEscapedNameThenRenamedAndDeleted) {
    page.DirOnAddContact();
    ASSERT_TRUE(view.contactShown);
    EXPECT_TRUE(view.saveEnabled);
    EXPECT_TRUE(view.deleteEnabled);
    view.contactCells[0] = "Smith, J";
    view.contactCells[2] = "4711";
    view.popups[DirectoryPageView::kWebAction] = 2;
    page.DirOnContactDetailsDone(DirectoryPage::kContactSave);
    ASSERT_EQ(phone.log.size(), 2u);
    const std::string add = phone.log[0];
    // The comma inside the name is escaped because a plain one would end that part of the
    // distinguished name. The space that closes the expected prefix makes sure the name stops
    // there.
    EXPECT_EQ(add.rfind("add cn=Smith\\, J,cn=Contacts,GUID=co-1 ", 0), 0u) << add;
    EXPECT_NE(add.find(" telephoneNumber=4711 "), std::string::npos);
    EXPECT_NE(add.find(" autoURL=2 dirAutoURL=0 cn=Smith, J objectclass=Contact"), std::string::npos)
        << "the value keeps its plain comma";
    EXPECT_EQ(phone.log[1], "fill");

    // Opened again by its name, renamed, deleted.
    const std::string dn = "cn=Smith\\, J,cn=Contacts,GUID=co-1";
    // The fake did not keep the add, so the stored entry is put in by hand before the form is
    // opened on it.
    phone.entries[dn] = {{"dn", dn}, {"cn", "Smith, J"}, {"telephoneNumber", "4711"}, {"autoURL", "2"}};
    phone.log.clear();
    page.DirDetailsForm("Smith, J", "", "Contact", "", "");
    EXPECT_EQ(phone.log, Lines{"read " + dn + " (ObjectClass=*)"});
    EXPECT_EQ(view.contactCells[2], "4711");
    EXPECT_EQ(view.popups[DirectoryPageView::kWebAction], 2);
    EXPECT_EQ(page.EditContactDn(), dn);
    view.contactCells[0] = "Smyth, J";
    phone.log.clear();
    page.DirOnContactDetailsDone(DirectoryPage::kContactSave);
    // A rename takes three writes in a fixed order: the other fields under the old name, the
    // rename, then cn alone under the new name. The last must use the new name, since after the
    // rename the directory no longer has an entry under the old one.
    ASSERT_EQ(phone.log.size(), 4u);
    EXPECT_EQ(phone.log[0].rfind("modify " + dn + " description=", 0), 0u);
    // The search starts behind the entry's name because the name itself begins with "cn=" after a
    // space and would match.
    EXPECT_EQ(phone.log[0].find(" cn=", ("modify " + dn).size()), std::string::npos) << "the name changes by the rename only";
    EXPECT_EQ(phone.log[1], "rename " + dn + " cn=Smyth\\, J");
    EXPECT_EQ(phone.log[2], "modify cn=Smyth\\, J,cn=Contacts,GUID=co-1 cn=Smyth, J")
        << "the old name goes from the entry's values";
    EXPECT_EQ(phone.log[3], "fill");
    phone.log.clear();
    page.DirOnContactDetailsDone(DirectoryPage::kContactDelete);
    EXPECT_EQ(phone.log, (Lines{"delete " + dn, "fill"}));
}

TEST_F(DirectoryPageTest, ContactRightsFailuresAndAnEmptyName) {
    // Read-only contacts: the form opens without save or delete, and the
    // buttons do nothing.
    phone.contactMode = 2;
    page.DirAddContact("4711");
    EXPECT_FALSE(view.saveEnabled);
    EXPECT_FALSE(view.deleteEnabled);
    view.contactCells[0] = "Baker";
    // The page checks the right again when the button arrives; it does not rely on the view having
    // disabled it.
    page.DirOnContactDetailsDone(DirectoryPage::kContactSave);
    EXPECT_TRUE(phone.log.empty());
    // Mode 1 saves but does not delete.
    phone.contactMode = 1;
    page.DirAddContact("");
    EXPECT_TRUE(view.saveEnabled);
    EXPECT_FALSE(view.deleteEnabled);
    view.contactCells[0] = "";
    page.DirOnContactDetailsDone(DirectoryPage::kContactSave);
    EXPECT_EQ(phone.log, Lines{"fill"}) << "an empty name is not stored, and the list is refreshed";
    phone.log.clear();
    view.contactCells[0] = "Baker";
    phone.writeResult = 50;
    page.DirOnContactDetailsDone(DirectoryPage::kContactSave);
    // The two lines are the refused add and its notice. There is no "fill", so the list is not
    // refreshed after a failure.
    ASSERT_EQ(phone.log.size(), 2u);
    EXPECT_EQ(phone.log[1], "notice Failed to make changes - Insufficient Access");
    phone.log.clear();
    // writeResult is still 50 here, but the closed session comes first, so the one line logged is
    // the attempted add.
    phone.sessionOpens = false;
    page.DirOnContactDetailsDone(DirectoryPage::kContactSave);
    EXPECT_EQ(phone.log.size(), 1u) << "no session: no notice";
    // Another class cannot be edited.
    phone.log.clear();
    phone.sessionOpens = true;
    page.DirDetailsForm("Sales", "g", "Department", "", "");
    // The class is turned down before the directory is asked, so no read comes ahead of the
    // notice.
    EXPECT_EQ(phone.log, Lines{"notice Cannot edit Departments"});
}

TEST_F(DirectoryPageTest, AUserFormIsReadOnlyUnderEditModeAndSaveWritesItsSevenFields) {
    // A plus sign joins several values within one part of a distinguished name, so it is escaped
    // just as a comma is.
    const std::string base = "cn=Lee\\+Co,cn=Users,GUID=co-1";
    phone.entries[base] = {{"dn", base}, {"GUID", "u-7"}, {"cn", "Lee+Co"}, {"mail", "lee@example.com"},
                           {"company", "Acme"}};
    phone.editMode = 1;
    page.DirDetailsForm("Lee+Co", "", "User", "", "");
    ASSERT_TRUE(view.userShown);
    EXPECT_FALSE(view.userEditable);
    EXPECT_EQ(view.userCells[7], "lee@example.com");
    EXPECT_EQ(view.userCells[8], "Acme");
    // The name led to the entry, but once read the entry is addressed by its GUID, and the save
    // below writes there.
    EXPECT_EQ(page.EditUserDn(), "GUID=u-7");
    phone.log.clear();
    page.DirOnUserDetailsDone(1);
    // Fields the entry did not have are written as empty. The company was read and shown in cell 8
    // but is not among the seven fields, so it stays out of the write.
    EXPECT_EQ(phone.log,
              (Lines{"modify GUID=u-7 description= mobileTelephoneNumber= homeTelephoneNumber= spare1TelephoneNumber= "
                     "spare2TelephoneNumber= mail=lee@example.com URL=",
                     "fill"}));
    EXPECT_FALSE(view.userShown);
    // A user who cannot be read is a notice.
    phone.log.clear();
    page.DirDetailsForm("Nobody", "", "User", "", "");
    EXPECT_EQ(phone.log.back(), "notice Failed - Insufficient Access");
    // A number nobody has opens a new contact on it; the number is escaped
    // in the filter.
    phone.log.clear();
    page.DirDetailsForm("", "", "", "*21(", "");
    // In an LDAP filter "*" is a wildcard and "(" opens a group, so they go as \2A and \28. The
    // cell checked next gets the number as it was given.
    EXPECT_EQ(phone.log, Lines{"read  (GlobalAmbiguousNumber=\\2A21\\28)"});
    EXPECT_EQ(view.contactCells[2], "*21(");
}

TEST_F(DirectoryPageTest, TheChoosePanelDialsAndOpensTheSmsPageWithEachValueEncoded) {
    DirEntry& e = phone.Add("O'Neil & Sons", "4711", "Contact");
    e.mobileTelephoneNumber = "+49 170 1";
    view.selected = 0;
    page.DirOnChoose();
    ASSERT_TRUE(view.chooseShown);
    // Choice 1 dials the mobile number. Choice 5 dials the entry's own number with the voicemail
    // extension, which the fake logs after a space.
    page.DirOnChooseDone(1);
    page.DirOnChooseDone(5);
    page.DirOnChooseDone(2);  // no home number: nothing
    EXPECT_EQ(Dials(), (Lines{"dial +49 170 1", "dial 4711 !LeaveVoicemail"}));
    page.DirOnChooseDone(7);
    EXPECT_EQ(view.messageInfo, "\nSend SMS To: +49 170 1 (O'Neil & Sons)");
    // Each value is encoded by itself before it joins the address. An unencoded "&" in the name
    // would start a new parameter, and a plain "+" in the number would be read as a space.
    EXPECT_EQ(view.messageUrl,
              "http://10.0.0.5/sms/sms.php?u=Ann%20Lee&t=%2B49%20170%201&ug=u-1&name=O%27Neil%20%26%20Sons&a=send");
}

// ---- the contact notes panel

class ContactNotesTest : public DirectoryPageTest {
protected:
    static constexpr const char* kSmith = "cn=Smith\\, J,cn=Contacts,GUID=co-1";
    void SetUp() override {
        DirectoryPageTest::SetUp();
        // The form is opened by GUID, so the entry is filed under that base, but its dn value
        // holds the full name. The notes are looked up below that name, which is why children is
        // keyed by kSmith.
        phone.entries["GUID=g-1"] = {{"dn", kSmith}, {"GUID", "g-1"}, {"cn", "Smith, J"}};
        const std::string bob = std::string("originator=Bob,") + kSmith;
        // The two notes spell the date attribute differently and write the date in different
        // orders; both are expected to be read.
        phone.children[kSmith] = {
            {{"dn", bob}, {"dateTime", "09:30 01/02/2026"}, {"originator", "Bob"}, {"comment", "Call back"},
             {"GUID", "n-1"}},
            // A reply without the entry's name: the note goes by its GUID.
            {{"dn", ""}, {"datetime", "8/1/2026 14:05"}, {"originator", "Cy"}, {"comment", "Old"}, {"GUID", "n-2"}},
        };
    }
    // The contact's form from the directory page, then its Notes button.
    void OpenNotes() {
        phone.Add("Smith, J", "4711", "Contact").guid = "g-1";
        view.selected = 0;
        page.DirOnDetails();
        // A failed ASSERT in a helper returns from the helper alone, so the test that called it
        // runs on.
        ASSERT_TRUE(view.contactShown);
        // Drops the read that opened the form, so the log afterwards holds just what the Notes
        // button caused.
        phone.log.clear();
        page.DirOnContactDetailsDone(DirectoryPage::kContactNotes);
    }
    std::vector<std::string> Comments() {
        std::vector<std::string> comments;
        for (int row = 0; row < page.CNoteRows(); ++row)
            comments.push_back(page.CNoteValue("comment", row));
        return comments;
    }
};

TEST_F(ContactNotesTest, NotesAreReadBelowTheContactAndAddedChangedAndDeletedThere) {
    OpenNotes();
    EXPECT_EQ(phone.log, Lines{std::string("read 1 ") + kSmith + " (ObjectClass=Note)"});
    EXPECT_FALSE(view.contactShown);
    EXPECT_TRUE(view.notesShown);
    EXPECT_TRUE(view.notesEditable);
    ASSERT_EQ(page.CNoteRows(), 2);
    EXPECT_EQ(page.CNoteValue("datetime", 0), "09:30 01/02/2026");
    EXPECT_EQ(page.CNoteValue("datetime", 1), "14:05 08/01/2026") << "the date-first form reads too";
    EXPECT_EQ(page.CNoteValue("originator", 0), "Bob");
    EXPECT_EQ(page.CNoteValue("comment", 2), "") << "past the end";
    // A note's guid field holds the name its writes go to: the full distinguished name where the
    // entry gave one, otherwise "GUID=" and the identifier.
    EXPECT_EQ(page.Notes()[0].guid, std::string("originator=Bob,") + kSmith);
    EXPECT_EQ(page.Notes()[1].guid, "GUID=n-2");

    // A changed comment is written to its note; the same text, or another
    // column, writes nothing.
    phone.log.clear();
    // Of these four calls the first and the last write. The second repeats the text already held,
    // the third is not the comment column, and the fourth clears "Old", which counts as a change.
    page.CNoteOnTable("comment", 0, "Call back today");
    page.CNoteOnTable("comment", 0, "Call back today");
    page.CNoteOnTable("originator", 1, "Eve");
    page.CNoteOnTable("comment", 1, "");
    EXPECT_EQ(phone.log, (Lines{std::string("modify originator=Bob,") + kSmith + " comment=Call back today",
                                "modify GUID=n-2 comment="}));
    EXPECT_EQ(page.CNoteValue("originator", 1), "Cy");

    // A new note is the user's, selected, and stored when its comment is
    // first written: under the user's escaped name, at the local time.
    std::tm at{};
    // The tm structure counts years from 1900 and months from 0, so 2 is March. The -1 for
    // daylight saving lets mktime work it out for the local zone.
    at.tm_year = 2026 - 1900;
    at.tm_mon = 2;
    at.tm_mday = 10;
    at.tm_hour = 15;
    at.tm_min = 45;
    at.tm_isdst = -1;
    const std::time_t clock = std::mktime(&at);
    page.wallClock = [clock] { return clock; };
    phone.userName = "Lee, Ann";
    phone.log.clear();
    page.CNoteOnAdd();
    ASSERT_EQ(page.CNoteRows(), 3);
    EXPECT_EQ(view.selectedNote, 2);
    EXPECT_EQ(page.CNoteValue("originator", 2), "Lee, Ann");
    EXPECT_TRUE(phone.log.empty()) << "nothing is stored before the comment";
    page.CNoteOnTable("comment", 2, "Sent the quote");
    ASSERT_EQ(phone.log.size(), 2u);
    const std::string add = phone.log[0];
    const std::string name = std::string("add originator=Lee\\, Ann,") + kSmith + " ";
    EXPECT_EQ(add.rfind(name + "objectclass=Note datetime=", 0), 0u) << add;
    // The 10 is the length of " datetime=" with its leading space. The end is found by the next
    // attribute, because the date text has a space of its own.
    const size_t from = add.find(" datetime=") + 10;
    const size_t to = add.find(" comment=Sent the quote");
    ASSERT_NE(to, std::string::npos) << add;
    noteItem written;
    // The written date is checked by parsing it back and comparing times, so 15:45 stored as 3:45
    // would fail without the test fixing the exact text.
    ASSERT_TRUE(written.setDateTime(add.substr(from, to - from).c_str()));
    EXPECT_EQ(written.datetime, clock) << "an afternoon note reads back as the afternoon";
    EXPECT_EQ(phone.log[1], std::string("read 1 ") + kSmith + " (ObjectClass=Note)") << "read again after an add";
    EXPECT_EQ(view.selectedNote, -1);
    EXPECT_EQ(page.CNoteRows(), 2) << "this directory did not keep it";

    // Delete takes the selected note from the directory and the list.
    phone.log.clear();
    view.selectedNote = 1;
    page.CNoteOnDelete();
    EXPECT_EQ(phone.log, Lines{"delete GUID=n-2"});
    EXPECT_EQ(Comments(), Lines{"Call back"}) << "the list as read again after the add";
    view.selectedNote = -1;
    page.CNoteOnDelete();
    EXPECT_EQ(page.CNoteRows(), 1) << "no selection: nothing";

    // Done gives the contact's form back.
    page.CNoteOnDone();
    EXPECT_FALSE(view.notesShown);
    EXPECT_EQ(view.contactShownAgain, 1);
    EXPECT_TRUE(view.saveEnabled && view.deleteEnabled);
}

// What the directory refuses stays as the directory holds it: a comment
// it kept goes back in the table, a note it kept stays in the list; a note
// never stored leaves without a write.
TEST_F(ContactNotesTest, WhatTheDirectoryRefusesStaysAsItHoldsIt) {
    OpenNotes();
    struct Case {
        int result;
        bool session;
    };
    // The first case is a write the directory refuses, the second a session that does not open
    // although the result would be success. Both must leave the comment and the list as they were.
    for (const Case c : {Case{50, true}, Case{0, false}}) {
        phone.writeResult = c.result;
        phone.sessionOpens = c.session;
        page.CNoteOnTable("comment", 0, "Changed");
        EXPECT_EQ(page.CNoteValue("comment", 0), "Call back") << c.result;
        EXPECT_FALSE(page.Notes()[0].modified);
        view.selectedNote = 0;
        page.CNoteOnDelete();
        EXPECT_EQ(Comments(), (Lines{"Call back", "Old"})) << c.result;
    }
    // The second case left the session closed and the write result at 0, so opening the session is
    // enough to make writes succeed again.
    phone.sessionOpens = true;
    page.CNoteOnAdd();
    phone.log.clear();
    view.selectedNote = 2;
    page.CNoteOnDelete();
    EXPECT_TRUE(phone.log.empty());
    EXPECT_EQ(page.CNoteRows(), 2);
    // A list that cannot be read is empty, and the table says so.
    phone.sessionOpens = false;
    // The counter is compared with its earlier value, since the steps before have reloaded the
    // table too.
    const int reloads = view.noteReloads;
    page.DirGetContactNotes();
    EXPECT_EQ(page.CNoteRows(), 0);
    EXPECT_GT(view.noteReloads, reloads);
}

// "contactMode" 1 still changes notes; 2 or more reads them only. A
// contact not stored yet has no notes to read and none to add.
TEST_F(ContactNotesTest, RightsAndANewContact) {
    // Set before the notes are opened, so that the panel comes up read-only.
    phone.contactMode = 2;
    OpenNotes();
    EXPECT_FALSE(view.notesEditable);
    phone.log.clear();
    page.CNoteOnAdd();
    page.CNoteOnTable("comment", 0, "Changed");
    view.selectedNote = 0;
    page.CNoteOnDelete();
    EXPECT_TRUE(phone.log.empty());
    EXPECT_EQ(Comments(), (Lines{"Call back", "Old"}));
    page.CNoteOnDone();
    EXPECT_FALSE(view.saveEnabled || view.deleteEnabled);

    phone.contactMode = 1;
    page.DirOnContactDetailsDone(DirectoryPage::kContactNotes);
    EXPECT_TRUE(view.notesEditable);
    phone.log.clear();
    // The delete that was ignored under mode 2 now goes out to the first note: a right of 1 covers
    // deleting notes though not deleting the contact.
    page.CNoteOnDelete();
    EXPECT_EQ(phone.log, Lines{std::string("delete originator=Bob,") + kSmith});
    page.CNoteOnDone();
    EXPECT_TRUE(view.saveEnabled);
    EXPECT_FALSE(view.deleteEnabled);

    phone.contactMode = 0;
    page.DirAddContact("4711");
    phone.log.clear();
    page.DirOnContactDetailsDone(DirectoryPage::kContactNotes);
    EXPECT_TRUE(phone.log.empty()) << "nothing below an empty name is read";
    EXPECT_TRUE(view.notesShown);
    // Mode 0 would allow changes, but the contact has no stored name for a note to be filed below,
    // so the panel is read-only and Add makes no row.
    EXPECT_FALSE(view.notesEditable);
    EXPECT_EQ(page.CNoteRows(), 0);
    page.CNoteOnAdd();
    EXPECT_EQ(page.CNoteRows(), 0);
}

// The toolbar's Notes item shows the selected contact's notes in place of
// its form, and Done then leaves the form closed; on a user it leaves the
// user's form, with no other contact's notes.
TEST_F(ContactNotesTest, TheNotesItemShowsTheSelectedContactsNotesOnly) {
    phone.Add("Smith, J", "4711", "Contact").guid = "g-1";
    view.selected = 0;
    page.OnNotes();
    EXPECT_FALSE(view.contactShown);
    EXPECT_TRUE(view.notesShown);
    EXPECT_EQ(page.CNoteRows(), 2);
    page.CNoteOnDone();
    EXPECT_FALSE(view.contactShown) << "the panel was not opened from the form";

    const std::string lee = "cn=Lee,cn=Users,GUID=co-1";
    phone.entries[lee] = {{"dn", lee}, {"GUID", "u-7"}, {"cn", "Lee"}};
    // This is the second result, hence row 1 below. Its guid is "g-Lee", yet the expected read
    // goes by the user's name, which is the base the entry was filed under.
    phone.Add("Lee", "207");
    view.selected = 1;
    phone.log.clear();
    page.OnNotes();
    EXPECT_TRUE(view.userShown);
    EXPECT_FALSE(view.notesShown);
    EXPECT_EQ(phone.log, Lines{"read " + lee + " (ObjectClass=*)"});
}

TEST_F(ContactNotesTest, TheDateColumnSortsOldestFirstThenNewestFirst) {
    // This note has the same time as Bob's and stands after it in the list, so it shows what the
    // sort does with equal times.
    phone.children[kSmith].push_back(
        {{"dn", "originator=Dee,x"}, {"dateTime", "09:30 01/02/2026"}, {"comment", "Same time as Bob"}});
    // Compared as text, "23:59" would come last; as a date it is the oldest of the four, so the
    // sort must go by the parsed time.
    phone.children[kSmith].push_back({{"dn", "originator=Al,x"}, {"dateTime", "23:59 31/12/2025"}, {"comment", "First"}});
    OpenNotes();
    page.CNoteSortByDateTime();
    EXPECT_EQ(Comments(), (Lines{"First", "Old", "Call back", "Same time as Bob"}));
    page.CNoteSortByDateTime();
    // The second order is not the first one reversed: that would put "Same time as Bob" ahead of
    // "Call back". The comparison is turned round and the sort stays stable.
    EXPECT_EQ(Comments(), (Lines{"Call back", "Same time as Bob", "Old", "First"}))
        << "equal times keep their order";
}

}  // namespace
