// The directory search against the PBX's directory in slapd: prefixes,
// wildcards and a parenthesis in the typed text, the company search with a
// "*" in a company's name, the caller's company during a call, every filter
// off, the busy states, and a burst of keystrokes giving one search with the
// last text. Time runs on the clock seam.

#include "app/call/CallRecord.h"
#include "app/call/PALock.h"
#include "app/phone/DirEntry.h"
#include "app/phone/DirThread.h"
#include "app/phone/InfoThread.h"
#include "kernel/OSClock.h"
#include "ldap/LDAPSettings.h"
#include "network/AsyncSocket.h"
#include "tests/app/call/EventLog.h"
#include "tests/app/call/RecordingSignalling.h"
#include "tests/app/phone/PbxDirectory.h"
#include "tests/app/phone/PhoneAppFixture.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace PbxData;

constexpr unsigned long kLoopback = 0x7F000001;
constexpr const char* kOtherCompany = "c1c1c1c1-0000-4000-8000-00000000000c";

const char* const kSchema = R"(attributetype ( 1.3.6.1.4.1.32473.1.8.1 NAME 'outOfHoursMode'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.8.2 NAME 'contactName'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.8.3 NAME 'GlobalContactByCompany'
  EQUALITY caseIgnoreMatch ORDERING caseIgnoreOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.32473.1.9.1 NAME 'searchable' SUP top AUXILIARY
  MAY ( givenName $ sn $ o $ mail $ outOfHoursMode $ contactName $ GlobalContactByCompany ) )
objectclass ( 1.3.6.1.4.1.32473.1.9.2 NAME 'Department' SUP pbxEntry STRUCTURAL )
objectclass ( 1.3.6.1.4.1.32473.1.9.3 NAME 'Contact' SUP pbxEntry STRUCTURAL )
objectclass ( 1.3.6.1.4.1.32473.1.9.4 NAME 'SpeedDial' SUP pbxEntry STRUCTURAL )
objectclass ( 1.3.6.1.4.1.32473.1.9.5 NAME 'Group' SUP pbxEntry STRUCTURAL )
)";

std::string Entry(const std::string& dn, const char* objectClass, const std::vector<std::string>& lines) {
    std::string entry = "dn: " + dn + "\nobjectClass: " + objectClass + "\nobjectClass: searchable\n";
    for (const std::string& line : lines)
        entry += line + "\n";
    return entry + "\n";
}

std::string Person(const std::string& container, const char* objectClass, const std::string& guid,
                   std::vector<std::string> lines) {
    lines.insert(lines.begin(), "GUID: " + guid);
    return Entry("GUID=" + guid + "," + container, objectClass, lines);
}

std::string Ldif() {
    const std::string users = std::string("cn=Users,GUID=") + kCompany;
    const std::string departments = std::string("cn=Departments,GUID=") + kCompany;
    const std::string contacts = std::string("cn=Contacts,GUID=") + kCompany;
    const std::string groups = std::string("cn=Groups,GUID=") + kCompany;
    const std::string otherUsers = std::string("cn=Users,GUID=") + kOtherCompany;
    std::string ldif;
    for (const std::string& dn : {users, departments, contacts, groups})
        ldif += Entry(dn, "pbxContainer", {"cn: " + dn.substr(3, dn.find(',') - 3)});
    ldif += Entry(std::string("GUID=") + kOtherCompany, "pbxEntry",
                  {std::string("GUID: ") + kOtherCompany, "cn: Other Company"});
    ldif += Entry(otherUsers, "pbxContainer", {"cn: Users"});
    ldif += Person(users, "User", "11111111-0000-4000-8000-000000000001",
                   {"cn: Smith John", "givenName: John", "sn: Smith", "telephoneNumber: 2301", "mail: js@example.org"});
    ldif += Person(users, "User", "11111111-0000-4000-8000-000000000002",
                   {"cn: Ann Other", "givenName: Ann", "sn: Smithson", "telephoneNumber: 2302", "doNotDisturb: 1"});
    ldif += Person(users, "User", "11111111-0000-4000-8000-000000000003",
                   {"cn: Carl (Sales)", "sn: Carl", "telephoneNumber: 2303"});
    ldif += Person(users, "User", "11111111-0000-4000-8000-000000000004",
                   {"cn: Smyth", "sn: Smyth", "telephoneNumber: 2304", "mobileTelephoneNumber: 0777304"});
    ldif += Person(departments, "Department", "11111111-0000-4000-8000-000000000005",
                   {"cn: Smiles Dept", "telephoneNumber: 2400"});
    ldif += Person(contacts, "Contact", "11111111-0000-4000-8000-000000000006",
                   {"cn: Zed Star", "contactName: Zed", "o: A*Star Ltd", "GlobalContactByCompany: A*Star Ltd",
                    "telephoneNumber: 0123", "doNotDisturb: 1", "outOfHoursMode: 2"});
    ldif += Person(contacts, "Contact", "11111111-0000-4000-8000-000000000007",
                   {"cn: Acme Sales", "o: Acme", "GlobalContactByCompany: Acme", "telephoneNumber: 0456"});
    ldif += Person(otherUsers, "User", "11111111-0000-4000-8000-000000000008",
                   {"cn: Smith Elsewhere", "telephoneNumber: 9901"});
    ldif += Person(groups, "Group", "11111111-0000-4000-8000-00000000000a",
                   {"cn: Smiths Group", "telephoneNumber: 2500"});
    // The user's own speed dials, named by their description.
    ldif += Entry(std::string("cn=") + kUser, "pbxContainer", {std::string("cn: ") + kUser});
    ldif += Entry(std::string("GUID=11111111-0000-4000-8000-000000000009,cn=") + kUser, "SpeedDial",
                  {"GUID: 11111111-0000-4000-8000-000000000009", "description: Smithy Plumber",
                   "telephoneNumber: 0800"});
    return ldif;
}

struct Switches {
    bool users = true;
    bool departments = true;
    bool contacts = true;
    bool companies = true;
    bool speedDials = true;
};

class PhoneSearchTest : public PhoneAppFixture {
protected:
    void SetUp() override {
        PhoneAppFixture::SetUp();
        ASSERT_TRUE(directory.Running()) << directory.Failure();
        AsyncSocket::SetPrimaryAddress(kLoopback);
        LDAPSettings::SetPort(directory.Port());
        app->bind_dns = PbxDirectory::BindNames();
        InitApp();
        // The tasks' timers are made once their threads run.
        ASSERT_TRUE(WaitFor([this] { return app->dir_thread->Running() && app->info_thread->Running(); }));
        controller->directoryRows = 20;
        OnUiThread([this] {
            app->SetDirectoryDefaults("127.0.0.1", "201", kUserPassword);
            app->user_guid = kUser;
            app->company_suffix = (std::string(",GUID=") + kCompany).c_str();
            app->login_state = CPhoneApp::LgLoggedIn;
        });
    }
    void TearDown() override {
        if (HasFailure())
            for (const std::string& line : TestConsole().Writes())
                std::fprintf(stderr, "log: %s\n", line.c_str());
        PhoneAppFixture::TearDown();
        LDAPSettings::SetPort(389);
    }

    // Types the text with the switches, lets the search's 100 ms pass and
    // waits for its hand-over.
    // call, when given, is the current call as the search is asked for.
    void Type(const std::string& text, const Switches& on = Switches(), CallRecord* call = nullptr) {
        const int done = Events().Count("DirListDone");
        OnUiThread([&] {
            if (call != nullptr) {
                PALock lock("test");
                app->current_call = call;
            }
            app->search_text = text.c_str();
            app->include_users = on.users;
            app->include_departments = on.departments;
            app->include_contacts = on.contacts;
            app->include_companies = on.companies;
            app->include_speed_dials = on.speedDials;
            app->DirFillList();
        });
        OSClockSeam::Advance(100);
        ASSERT_TRUE(WaitForEvent("DirListDone", done + 1));
    }

    // The shown results as "displayName/objectClass/state".
    std::vector<std::string> Shown() {
        std::vector<std::string> shown;
        OnUiThread([&] {
            for (int i = 0; DirEntry* e = app->DirResult(i); ++i)
                shown.push_back(std::string(e->displayName) + "/" + std::string(e->objectClass) + "/" +
                                std::to_string(e->state));
        });
        return shown;
    }

    PbxDirectory directory{Ldif(), kSchema};
};

TEST_F(PhoneSearchTest, TypedTextsFindWhatTheyShouldInNameOrder) {
    const struct {
        const char* text;
        std::vector<std::string> found;
    } cases[] = {
        // A prefix of cn, a number, a given name or a surname, of every kind.
        {"smi",
         {"Ann Other/User/2", "Smiles Dept/Department/0", "Smith John/User/0", "Smithy Plumber/SpeedDial/0"}},
        {"230", {"Ann Other/User/2", "Carl (Sales)/User/0", "Smith John/User/0", "Smyth/User/0"}},
        {"0777", {"Smyth/User/0"}},
        // The user's own wildcards: cn and numbers match the pattern as
        // typed, given name and surname as a prefix of it.
        {"sm*th", {"Ann Other/User/2", "Smith John/User/0", "Smyth/User/0"}},
        // A parenthesis is a character of the name, not of the filter.
        {"Carl (", {"Carl (Sales)/User/0"}},
        {"Carl (S*)", {"Carl (Sales)/User/0"}},
        // The companies: a "*" in the company's own name is no wildcard;
        // do not disturb and out of hours together show as out of hours.
        {"A*St", {"Zed Star (Zed)/Contact/3"}},
        // The same text is a wildcard where the filter takes one.
        {"A*S", {"Acme Sales/Contact/0", "Zed Star (Zed)/Contact/3"}},
        {"nobody", {}},
    };
    for (const auto& c : cases) {
        Type(c.text);
        EXPECT_EQ(Shown(), c.found) << "typed: " << c.text;
    }
}

TEST_F(PhoneSearchTest, TheSwitchesChooseTheKindsAndAllOffSearchesNothing) {
    Switches usersOnly{true, false, false, false, false};
    Type("smi", usersOnly);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Ann Other/User/2", "Smith John/User/0"}));
    Switches speedDialsOnly{false, false, false, false, true};
    Type("smi", speedDialsOnly);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Smithy Plumber/SpeedDial/0"}));
    Switches none{false, false, false, false, false};
    const int searches = LogCount("DirFetch users count");
    Type("smi", none);
    EXPECT_TRUE(Shown().empty());
    EXPECT_EQ(LogCount("DirFetch users count"), searches);
    // An empty text searches nothing either, and empties the list.
    Type("smi");
    ASSERT_FALSE(Shown().empty());
    Type("");
    EXPECT_TRUE(Shown().empty());
    EXPECT_TRUE(WaitForLog("DirFetch for  search_timer="));
}

TEST_F(PhoneSearchTest, DuringACallTheCallersCompanyIsSearched) {
    // The call-control thread has made its side once it takes work.
    ASSERT_TRUE(WaitFor([] { return RecordingSignalling::Run([] {}); }));
    CallRecord* call = nullptr;
    OnUiThread([&] { call = app->CallRecordAlloc(); });
    ASSERT_NE(call, nullptr);
    OnUiThread([&] { call->remote_company = kOtherCompany; });
    Switches usersAndSpeedDials{true, false, false, false, true};
    Type("smi", usersAndSpeedDials, call);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Smith Elsewhere/User/0", "Smithy Plumber/SpeedDial/0"}));
    // A caller without a company leaves the user's own.
    OnUiThread([&] { call->remote_company = "00000000-0000-0000-0000-000000000000"; });
    Type("smi", usersAndSpeedDials, call);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Ann Other/User/2", "Smith John/User/0", "Smithy Plumber/SpeedDial/0"}));
    OnUiThread([&] {
        PALock lock("test");
        app->current_call = nullptr;
    });
}

TEST_F(PhoneSearchTest, TwentyKeystrokesInFiftyMillisecondsGiveOneSearchWithTheLastText) {
    const std::string typed = "Smith John";
    const int done = Events().Count("DirListDone");
    for (int i = 0; i < 20; ++i) {
        OnUiThread([&] {
            // Each keystroke adds a letter; the last ones retype the end.
            app->search_text = typed.substr(0, std::min<size_t>(typed.size(), static_cast<size_t>(i) + 1)).c_str();
            app->DirFillList();
        });
        OSClockSeam::Advance(i % 2 == 0 ? 2 : 3);
    }
    OSClockSeam::Advance(100);
    ASSERT_TRUE(WaitForEvent("DirListDone", done + 1));
    EXPECT_EQ(LogCount("DirFetch for "), 1);
    EXPECT_EQ(LogCount("DirFetch for Smith John search_timer="), 1);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Smith John/User/0"}));
    // A later request gives the second search; none of the burst was left.
    Type("smy");
    EXPECT_EQ(LogCount("DirFetch for "), 2);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Smyth/User/0"}));
}

TEST_F(PhoneSearchTest, ASearchNotLoggedInOrWithoutServerChangesNothing) {
    Type("smi");
    ASSERT_EQ(Shown().size(), 4u);
    // Not logged in: nothing is asked for.
    OnUiThread([&] {
        app->login_state = CPhoneApp::LgLoggedOut;
        app->search_text = "smy";
        app->DirFillList();
    });
    OSClockSeam::Advance(1000);
    // A server that cannot be reached: the error is logged, the list stays.
    OnUiThread([&] {
        app->login_state = CPhoneApp::LgLoggedIn;
        app->SetDirectoryDefaults("127.0.0.1", "201", "wrong password");
        app->DirFillList();
    });
    OSClockSeam::Advance(100);
    ASSERT_TRUE(WaitForLog("DirThread::ERROR=LDAPSession Failed to authenticate"));
    EXPECT_EQ(LogCount("DirFetch for "), 1);
    EXPECT_EQ(Shown().size(), 4u);
}

TEST_F(PhoneSearchTest, OpeningThePageEmptiesTheListAndSearchesTheEmptyText) {
    Type("smi");
    ASSERT_FALSE(Shown().empty());
    const int done = Events().Count("DirListDone");
    OnUiThread([&] {
        app->include_groups = true;
        app->DirInit();
        EXPECT_FALSE(app->include_groups);
        EXPECT_STREQ(app->search_text, "");
    });
    EXPECT_TRUE(Shown().empty());
    EXPECT_EQ(Events().Count("DirSetTypeAhead "), 1);
    OSClockSeam::Advance(100);
    ASSERT_TRUE(WaitForEvent("DirListDone", done + 1));
    EXPECT_TRUE(Shown().empty());
}

// The forward sheet: opening it empties its field and searches the empty
// text without groups; its typed searches list groups beside the others.
// The directory page's own search never lists groups.
TEST_F(PhoneSearchTest, TheForwardSheetSearchesGroupsAndTheDirectoryPageDoesNot) {
    Switches usersOnly{true, false, false, false, false};
    Type("smi", usersOnly);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Ann Other/User/2", "Smith John/User/0"}));

    int done = Events().Count("DirListDone");
    OnUiThread([&] {
        app->include_groups = true;
        app->VmForwardInit();
        EXPECT_FALSE(app->include_groups);
    });
    EXPECT_EQ(Events().Count("VmForwardSetTypeAhead "), 1);
    OSClockSeam::Advance(100);
    ASSERT_TRUE(WaitForEvent("DirListDone", done + 1));
    EXPECT_TRUE(Shown().empty());

    done = Events().Count("DirListDone");
    OnUiThread([&] {
        app->search_text = "smi";
        app->VmForwardFillList();
        EXPECT_TRUE(app->include_groups);
    });
    OSClockSeam::Advance(100);
    ASSERT_TRUE(WaitForEvent("DirListDone", done + 1));
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Ann Other/User/2", "Smith John/User/0", "Smiths Group/Group/0"}));
    EXPECT_TRUE(WaitForLog("DirFetch groups count before=2 after=3 amount=1"));
}

}  // namespace
