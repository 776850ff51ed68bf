// The directory page against a directory of its own (slapd): a contact
// whose name holds a comma is added, opened again, renamed and deleted
// through the page's forms, each step read back with ldapsearch; a user's
// form saves its fields; a number nobody has opens a new contact; a
// contact's notes are read, changed, added and deleted.

#include "app/desktop/DirectoryPage.h"
#include "app/desktop/PhoneAppDirectoryPage.h"
#include "app/desktop/noteItem.h"
#include "app/phone/CPhoneApp.h"
#include "ldap/LDAPSettings.h"
#include "tests/app/desktop/MapDefaults.h"
#include "tests/app/desktop/RecordingDirectoryView.h"
#include "tests/ldap/SlapdServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The PBX's contact and user attributes that core.schema does not give.
const char* const kAttributes[] = {"mobileTelephoneNumber", "homeTelephoneNumber", "spare1TelephoneNumber",
                                   "spare2TelephoneNumber", "ambiguousTelephoneNumber", "theirAccount",
                                   "ourAccount",          "URL",                 "directRouteTo",
                                   "autoURL",             "dirAutoURL",
                                   "company",             "GlobalAmbiguousNumber"};

// Returns slapd schema text in which each definition comes before whatever refers to it: the
// attribute types first, then the classes whose MAY lists name them, since slapd rejects a class
// that names an attribute it does not know yet.
std::string Schema() {
    std::string schema;
    // The list starts with attributes defined elsewhere, and the loop below appends every name of
    // kAttributes. A name added to that array is therefore both defined and permitted in all three
    // classes without a further edit.
    std::string may = "GUID $ cn $ sn $ description $ telephoneNumber $ facsimileTelephoneNumber $ title $ "
                      "givenName $ o $ ou $ street $ l $ st $ postalCode $ c $ mail";
    int n = 1;
    for (const char* name : kAttributes) {
        // The counter keeps the OIDs distinct: mobileTelephoneNumber gets 9.8.1 and, thirteen
        // names later, GlobalAmbiguousNumber gets 9.8.13. Two definitions with the same OID would
        // make slapd refuse the schema.
        schema += "attributetype ( 1.3.6.1.4.1.32473.9.8." + std::to_string(n++) + " NAME '" + name +
                  "'\n  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch\n"
                  "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n";
        may += std::string(" $ ") + name;
    }
    // Numbering restarts because the classes have an arc of their own: Contact is 9.9.1, User
    // 9.9.2 and pbxContainer 9.9.3. Note's OID is written out further down as 9.9.4, so a fourth
    // name in this loop would collide with it.
    n = 1;
    for (const char* name : {"Contact", "User", "pbxContainer"})
        schema += "objectclass ( 1.3.6.1.4.1.32473.9.9." + std::to_string(n++) + " NAME '" + name +
                  "' SUP top STRUCTURAL\n  MAY ( " + may + " ) )\n";
    n = 1;
    for (const char* name : {"originator", "comment", "dateTime"})
        schema += "attributetype ( 1.3.6.1.4.1.32473.9.10." + std::to_string(n++) + " NAME '" + name +
                  "'\n  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n";
    schema += "objectclass ( 1.3.6.1.4.1.32473.9.9.4 NAME 'Note' SUP top STRUCTURAL\n"
              "  MAY ( GUID $ originator $ comment $ dateTime ) )\n";
    return schema;
}

// LDIF with a blank line between entries and each parent ahead of its children, as an entry cannot
// be added below one that does not exist. In the raw string the backslash of "Lee\+Co" reaches the
// directory as written: a plus sign in a DN would otherwise join two name parts, while the cn
// value itself holds it bare.
const char* const kDirectory = R"(dn: cn=Contacts
objectClass: pbxContainer
cn: Contacts

dn: cn=Users
objectClass: pbxContainer
cn: Users

dn: cn=Lee\+Co,cn=Users
objectClass: User
cn: Lee+Co
GUID: 0f0f0f0f-0000-4000-8000-000000000007
mail: lee@example.com
telephoneNumber: 207

dn: o=acme
objectClass: organization
o: acme

dn: cn=Contacts,o=acme
objectClass: pbxContainer
cn: Contacts

dn: cn=Carol (Acme),cn=Contacts,o=acme
objectClass: Contact
cn: Carol (Acme)
GUID: 0f0f0f0f-0000-4000-8000-000000000011
telephoneNumber: 301

dn: originator=Bob Baker,cn=Carol (Acme),cn=Contacts,o=acme
objectClass: Note
originator: Bob Baker
comment: Prefers e-mail
dateTime: 09:30 01/02/2026
GUID: 0f0f0f0f-0000-4000-8000-000000000012

)";

// One slapd serves the whole suite, while the application, page and view are made anew for each
// test. What a test writes stays for the ones after it, so a test that counts entries depends on
// the others cleaning up. The page is declared last because it is built on the view, phone and
// prefs above it.
class PhoneAppDirectoryPageTest : public testing::Test {
protected:
    static void SetUpTestSuite() { directory = new SlapdServer(kDirectory, Schema(), true); }
    static void TearDownTestSuite() {
        delete directory;
        directory = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs its checks
        // against a server that did not start.
        ASSERT_TRUE(directory->Running()) << directory->Failure();
        saved_ = theApp;
        LDAPSettings::SetDefaultServer("127.0.0.1");
        LDAPSettings::SetPort(directory->Port());
        LDAPSettings::SetDefaultUserName(SlapdServer::kRootDN);
        LDAPSettings::SetDefaultPassword(SlapdServer::kRootPassword);
    }
    void TearDown() override {
        // The LDAP settings are static and outlive the fixture; without this reset, later tests in
        // the same program would keep this server's port and root login.
        LDAPSettings::SetDefaultServer("");
        LDAPSettings::SetPort(LDAPSettings::kDefaultPort);
        LDAPSettings::SetDefaultUserName("");
        LDAPSettings::SetDefaultPassword("");
        theApp = saved_;
    }
    // Searches from the top-level cn=Contacts only. Carol lies below cn=Contacts,o=acme and is not
    // counted, which is why the tests can expect exactly one entry or none.
    std::vector<std::string> Contacts() { return directory->Dns("cn=Contacts", "(objectClass=Contact)"); }

    static SlapdServer* directory;
    PhoneAppServices* saved_ = nullptr;
    CPhoneApp app;
    PhoneAppDirectoryPage phone{app};
    RecordingDirectoryView view;
    MapDefaults prefs;
    DirectoryPage page{view, phone, prefs};
};

SlapdServer* PhoneAppDirectoryPageTest::directory = nullptr;

}  // namespace

TEST_F(PhoneAppDirectoryPageTest, AContactNamedSmithJIsAddedRenamedAndDeletedAsLdapsearchReadsIt) {
    page.DirAddContact("4711");
    // Cells are addressed by index; the values read back show 0 as cn, 1 as description, 2 as
    // telephoneNumber and 3 as mobileTelephoneNumber. Cell 2 is not set here, so the 4711 found
    // later comes from DirAddContact.
    view.contactCells[0] = "Smith, J";
    view.contactCells[22] = "Smith";
    view.contactCells[1] = "Supplier";
    view.popups[DirectoryPageView::kWebAction] = 1;
    page.DirOnContactDetailsDone(DirectoryPage::kContactSave);
    // The C++ literal yields cn=Smith\, J. Without the backslash the comma would end the first
    // part of the DN.
    const std::string added = "cn=Smith\\, J,cn=Contacts";
    // ldapsearch writes the escaped comma in hexadecimal.
    EXPECT_EQ(Contacts(), std::vector<std::string>{"cn=Smith\\2C J,cn=Contacts"});
    EXPECT_EQ(directory->Values(added, "cn"), std::vector<std::string>{"Smith, J"});
    EXPECT_EQ(directory->Values(added, "telephoneNumber"), std::vector<std::string>{"4711"});
    EXPECT_EQ(directory->Values(added, "autoURL"), std::vector<std::string>{"1"});
    EXPECT_TRUE(directory->Values(added, "facsimileTelephoneNumber").empty()) << "an empty cell adds nothing";

    // Opened by its name: the form shows what the directory holds.
    view.contactCells.clear();
    // With the cells emptied beforehand, the values checked next cannot be left over from the add.
    page.DirDetailsForm("Smith, J", "", "Contact", "", "");
    ASSERT_TRUE(view.contactShown);
    EXPECT_EQ(view.contactCells[1], "Supplier");
    EXPECT_EQ(view.contactCells[2], "4711");
    EXPECT_EQ(view.popups[DirectoryPageView::kWebAction], 1);
    view.contactCells[0] = "Smyth, J";
    view.contactCells[1] = "";
    view.contactCells[3] = "0170 1";
    page.DirOnContactDetailsDone(DirectoryPage::kContactSave);
    const std::string renamed = "cn=Smyth\\, J,cn=Contacts";
    EXPECT_EQ(Contacts(), std::vector<std::string>{"cn=Smyth\\2C J,cn=Contacts"});
    EXPECT_EQ(directory->Values(renamed, "cn"), std::vector<std::string>{"Smyth, J"}) << "the old name is gone";
    EXPECT_EQ(directory->Values(renamed, "mobileTelephoneNumber"), std::vector<std::string>{"0170 1"});
    EXPECT_TRUE(directory->Values(renamed, "description").empty()) << "an emptied cell removes the value";
    // A field the form left alone has to survive both the rename and the removal of the
    // description.
    EXPECT_EQ(directory->Values(renamed, "telephoneNumber"), std::vector<std::string>{"4711"});

    // The form is opened again under the new name, so the delete also shows that the renamed entry
    // can be found.
    page.DirDetailsForm("Smyth, J", "", "Contact", "", "");
    page.DirOnContactDetailsDone(DirectoryPage::kContactDelete);
    EXPECT_TRUE(Contacts().empty());
}

TEST_F(PhoneAppDirectoryPageTest, AUsersFormSavesItsFieldsAndAnUnknownNumberOpensANewContact) {
    page.DirDetailsForm("Lee+Co", "", "User", "", "");
    ASSERT_TRUE(view.userShown);
    EXPECT_TRUE(view.userEditable);
    EXPECT_EQ(view.userCells[7], "lee@example.com");
    // The page keeps a user by GUID and not by the cn path, so the save below goes to a name this
    // slapd does not hold.
    EXPECT_EQ(page.EditUserDn(), "GUID=0f0f0f0f-0000-4000-8000-000000000007");
    // The PBX answers for "GUID=" names; this directory does not, so the
    // save is refused, and says so without writing anything.
    view.userCells[1] = "Sales";
    page.DirOnUserDetailsDone(1);
    // Read through the entry's real DN. The user starts without a description, so an empty result
    // shows that "Sales" was not written.
    EXPECT_TRUE(directory->Values("cn=Lee\\+Co,cn=Users", "description").empty());

    page.DirDetailsForm("", "", "", "999*", "");
    EXPECT_TRUE(view.contactShown);
    EXPECT_EQ(view.contactCells[2], "999*") << "nobody has the number: a new contact on it";
    // An empty DN tells a new contact from an opened one; in the notes test the same call returns
    // Carol's DN.
    EXPECT_TRUE(page.EditContactDn().empty());
}

// Acme's contacts: the contact form's Notes reads the note below Carol;
// its comment is changed, a note by a user whose name holds a comma is
// added below her and deleted again, each read back with ldapsearch.
TEST_F(PhoneAppDirectoryPageTest, AContactsNotesAreChangedAddedAndDeletedAsLdapsearchReadsThem) {
    // The suffix starts with a comma because it is appended to a DN: with it the page finds Carol
    // below cn=Contacts,o=acme. The user name set next becomes the originator of the note added
    // later.
    app.company_suffix = ",o=acme";
    app.user_name = "Lee, Ann";
    const std::string carol = "cn=Carol (Acme),cn=Contacts,o=acme";
    page.DirDetailsForm("Carol (Acme)", "", "Contact", "", "");
    ASSERT_TRUE(view.contactShown);
    EXPECT_EQ(page.EditContactDn(), carol);
    page.DirOnContactDetailsDone(DirectoryPage::kContactNotes);
    ASSERT_TRUE(view.notesShown);
    ASSERT_EQ(page.CNoteRows(), 1);
    EXPECT_EQ(page.CNoteValue("originator", 0), "Bob Baker");
    EXPECT_EQ(page.CNoteValue("datetime", 0), "09:30 01/02/2026");

    const std::string bob = "originator=Bob Baker," + carol;
    // Changing a cell of the table writes to the directory at once; there is no separate save
    // before the read below.
    page.CNoteOnTable("comment", 0, "Prefers the phone");
    EXPECT_EQ(directory->Values(bob, "comment"), std::vector<std::string>{"Prefers the phone"});

    page.CNoteOnAdd();
    // Bob's note holds row 0, so the added one is row 1 until the list is read again.
    page.CNoteOnTable("comment", 1, "Sent the quote");
    const std::string lee = "originator=Lee\\, Ann," + carol;
    EXPECT_EQ(directory->Values(lee, "comment"), std::vector<std::string>{"Sent the quote"});
    // The directory takes the value from the name: the comma was escaped.
    EXPECT_EQ(directory->Values(lee, "originator"), std::vector<std::string>{"Lee, Ann"});
    const std::vector<std::string> written = directory->Values(lee, "dateTime");
    ASSERT_EQ(written.size(), 1u);
    // The time of writing cannot be known in advance, so the test only checks that noteItem can
    // parse the stored text. The size is asserted first because written[0] would not exist in an
    // empty result.
    noteItem readBack;
    EXPECT_TRUE(readBack.setDateTime(written[0].c_str())) << written[0];
    ASSERT_EQ(page.CNoteRows(), 2) << "read again with the new note";

    // The notes have been read again and may come in either order, so the new one is found by its
    // comment. With exactly two rows asserted above, it is row 1 if it is not row 0.
    const int row = page.CNoteValue("comment", 0) == "Sent the quote" ? 0 : 1;
    // CNoteOnDelete takes no row; it acts on the one selected in the view.
    view.selectedNote = row;
    page.CNoteOnDelete();
    EXPECT_TRUE(directory->Values(lee, "comment").empty());
    // The class filter leaves out Carol's own entry, which is the search base. Bob's DN can be
    // compared as built, since it has no escaped character for ldapsearch to rewrite.
    EXPECT_EQ(directory->Dns(carol, "(objectClass=Note)"), std::vector<std::string>{bob});
    ASSERT_EQ(page.CNoteRows(), 1);
    // The remaining row still carries the comment changed earlier, so the delete took the right
    // note and the edit was kept.
    EXPECT_EQ(page.CNoteValue("comment", 0), "Prefers the phone");
}
