// The window's settings panels against a directory of the test's own
// (slapd), read back with ldapsearch: the quick-settings strip, the login
// panel's departments and login, and the user preferences sheet with a
// fixture of edits written on OK and none on Cancel.

#include "app/desktop/LoginPanel.h"
#include "app/desktop/QuickSettings.h"
#include "app/desktop/UserPreferences.h"
#include "app/phone/CPhoneApp.h"
#include "ldap/LDAPSettings.h"
#include "tests/app/desktop/MapDefaults.h"
#include "tests/ldap/SlapdServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The same GUID is given to the application in the set-up. If the two differed, no user record
// would be found and the panels would write nothing.
constexpr const char* kUser = "b2b2b2b2-2222-4222-8222-222222222222";
constexpr const char* kPhone = "a1a1a1a1-1111-4111-8111-111111111111";
constexpr const char* kSales = "f6f6f6f6-6666-4666-8666-666666666601";
// A department whose entry the directory does not have: its writes fail.
constexpr const char* kGone = "f6f6f6f6-6666-4666-8666-666666666603";

// Builds both the attribute types and the classes from lists of names. Each new attribute is also
// added to the one list of permitted attributes that every class shares, so the schema never
// refuses an attribute for being in the wrong class; a refused write has some other cause.
std::string SchemaText() {
    std::string schema;
    int n = 1;
    std::string may = "GUID $ cn $ description $ telephoneNumber";
    for (const char* name :
         {"mobileTelephoneNumber", "homeTelephoneNumber", "spare1TelephoneNumber", "spare2TelephoneNumber",
          "voicemailAssistantTelephoneNumber", "followMeTo", "followMe", "doNotDisturb", "outOfOffice",
          "outOfOfficeMsg", "callWaiting", "forwardOnBusy", "forwardOnBusyTo", "forwardOnNoAnswer",
          "forwardOnNoAnswerTo", "remotePSTN", "offHookWorking", "capability", "capabilityPercent", "shortCode",
          "type", "tune"}) {
        // The counter gives each name its own number: mobileTelephoneNumber ends in 1 and tune,
        // the last of them, in 22. The numbers must stay distinct, since a server does not accept
        // two definitions with the same one.
        schema += "attributetype ( 1.3.6.1.4.1.32473.65.1." + std::to_string(n++) + " NAME '" + name +
                  "'\n  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n";
        may += std::string(" $ ") + name;
    }
    // The count can start again because the classes are numbered under a different branch, ending
    // in 65.2 instead of 65.1.
    n = 1;
    for (const char* name : {"User", "Capability", "DNDException", "SpeedDial", "RingTune", "pbxLine"})
        schema += "objectclass ( 1.3.6.1.4.1.32473.65.2." + std::to_string(n++) + " NAME '" + name +
                  "' SUP top STRUCTURAL\n  MAY ( " + may + " ) )\n";
    return schema;
}

// Writes one LDIF entry: the name, the class, the lines as given and a blank line to close it.
// Nothing is encoded, so a line must already be valid LDIF and may not contain a line break.
std::string Entry(const std::string& dn, const char* objectClass, const std::vector<std::string>& lines) {
    std::string entry = "dn: " + dn + "\nobjectClass: " + objectClass + "\n";
    for (const std::string& line : lines)
        entry += line + "\n";
    return entry + "\n";
}

// Turns a bare GUID into the name of its entry, which is the form used for search bases and for
// the parents of the entries below.
const std::string G(const char* guid) { return std::string("GUID=") + guid; }

// Parents are written before their children, as loading them in order requires. The user stands in
// the directory twice with the same attributes: his capabilities hang below the "cn=" entry, and
// his exceptions, speed dials and ring tunes below the "GUID=" entry.
std::string Ldif() {
    const std::vector<std::string> user = {std::string("GUID: ") + kUser,
                                           "cn: Alice Example",
                                           "telephoneNumber: 201",
                                           "mobileTelephoneNumber: 0777201",
                                           "homeTelephoneNumber: 0201",
                                           "spare1TelephoneNumber: 2011",
                                           "voicemailAssistantTelephoneNumber: 209",
                                           "followMeTo: 0201",
                                           "followMe: 1",
                                           "doNotDisturb: 0",
                                           "outOfOffice: 0",
                                           "outOfOfficeMsg: Back at two",
                                           "callWaiting: 7",
                                           "forwardOnBusy: 1",
                                           "forwardOnBusyTo: 250"};
    std::string ldif = Entry(G(kUser), "User", user);
    // The PBX answers for the user as "cn=" and the GUID too.
    ldif += Entry(std::string("cn=") + kUser, "User", user);
    ldif += Entry(std::string("capability=_Sales,cn=") + kUser, "Capability",
                  {"capability: _Sales", "capabilityPercent: 50", std::string("GUID: ") + kSales});
    // The name has no leading underscore, which sets it apart from the departments: the login
    // panel must leave it out although its share is not zero.
    ldif += Entry(std::string("capability=Admin,cn=") + kUser, "Capability",
                  {"capability: Admin", "capabilityPercent: 10", "GUID: f6f6f6f6-6666-4666-8666-666666666602"});
    // A share of 0 lists the department without a tick. Its GUID leads to no entry.
    ldif += Entry(std::string("capability=_Support,cn=") + kUser, "Capability",
                  {"capability: _Support", "capabilityPercent: 0", std::string("GUID: ") + kGone});
    // The department's own entry, apart from the copy below the user. This is the one a tick in
    // the login panel changes.
    ldif += Entry(G(kSales), "Capability",
                  {"capability: _Sales", "capabilityPercent: 50", std::string("GUID: ") + kSales});
    ldif += Entry("telephoneNumber=0800," + G(kUser), "DNDException",
                  {"telephoneNumber: 0800", "GUID: 11111111-0000-4000-8000-000000000001"});
    // The three speed dials are neither in alphabetical order nor written in one case, so a sheet
    // that lists them as alice, Bob, Carol must have sorted them and ignored the case. In plain
    // byte order alice would come last.
    ldif += Entry("description=Bob," + G(kUser), "SpeedDial",
                  {"description: Bob", "telephoneNumber: 300", "shortCode: 11",
                   "GUID: 22222222-0000-4000-8000-000000000001"});
    ldif += Entry("description=alice," + G(kUser), "SpeedDial",
                  {"description: alice", "telephoneNumber: 301", "GUID: 22222222-0000-4000-8000-000000000002"});
    ldif += Entry("description=Carol," + G(kUser), "SpeedDial",
                  {"description: Carol", "telephoneNumber: 302", "GUID: 22222222-0000-4000-8000-000000000003"});
    ldif += Entry("type=2," + G(kUser), "RingTune",
                  {"type: 2", "tune: 4", "telephoneNumber: 0700", "GUID: 33333333-0000-4000-8000-000000000001"});
    ldif += Entry(G(kPhone), "pbxLine", {std::string("GUID: ") + kPhone});
    // The number belongs to the first line of the phone and not to the phone's own entry. It is
    // the same number the set-up gives the application.
    ldif += Entry("cn=1," + G(kPhone), "pbxLine", {"cn: 1", "remotePSTN: 0800123456"});
    return ldif;
}

// The phone application with its logins recorded instead of posted.
class TestApp : public CPhoneApp {
public:
    void PostPhoneLogin(UString& user, UString& password, bool allowAuto) override {
        // The conversion can give a null pointer, and building a string from one is undefined, so
        // null is recorded as an empty text. A login as 201 with the code pw201 is kept as
        // "201|pw201|auto", one as nobody as "||auto".
        const char* u = user;
        const char* p = password;
        logins.push_back(std::string(u != nullptr ? u : "") + "|" + (p != nullptr ? p : "") + "|" +
                         (allowAuto ? "auto" : "manual"));
    }
    std::vector<std::string> logins;
};

// Every test starts a directory of its own with the same entries, so what one test writes is never
// seen by the next. The application object carries the server, the account and the user; the
// panels of the derived fixtures work through it, and the tests change its fields to bring about
// each situation.
class SettingsPanelsTest : public testing::Test {
protected:
    void SetUp() override {
        directory = std::make_unique<SlapdServer>(Ldif(), SchemaText(), true);
        ASSERT_TRUE(directory->Running()) << directory->Failure();
        saved_ = theApp;
        // The port is a static setting and not a field of the application, so it is put back in
        // the tear-down, while the account below goes with the object.
        LDAPSettings::SetPort(directory->Port());
        app.ldap_server = "127.0.0.1";
        app.ldap_user = SlapdServer::kRootDN;
        app.ldap_password = SlapdServer::kRootPassword;
        app.user_guid = kUser;
        app.phone_dn = G(kPhone).c_str();
        app.remote_pstn = "0800123456";
        // Says that the phone has the attribute at all, which is separate from its value: without
        // it the strip hides the choice.
        app.remote_pstn_set = true;
    }
    void TearDown() override {
        LDAPSettings::SetPort(LDAPSettings::kDefaultPort);
        theApp = saved_;
    }
    std::vector<std::string> Values(const std::string& dn, const std::string& attribute) {
        return directory->Values(dn, attribute);
    }
    // The entry's attribute names in the order ldapsearch gives them.
    std::vector<std::string> AttributeOrder(const std::string& dn) {
        // The base scope returns the entry alone, without those beneath it, so the names all
        // belong to one entry.
        const ProgramResult found = directory->Search(dn, "(objectClass=*)", {}, "base");
        std::vector<std::string> names;
        size_t start = 0;
        while (start < found.out.size()) {
            // A last line without a newline ends with the output; the start then passes the end
            // and the loop stops.
            size_t end = found.out.find('\n', start);
            if (end == std::string::npos)
                end = found.out.size();
            const std::string line = found.out.substr(start, end - start);
            const size_t colon = line.find(':');
            // LDIF folds a long value onto lines that begin with a space. Such a line may hold a
            // colon and must not be taken for an attribute. An attribute with several values is
            // named once for each.
            if (colon != std::string::npos && !line.empty() && line[0] != ' ')
                names.push_back(line.substr(0, colon));
            start = end + 1;
        }
        return names;
    }
    // An account that may read the directory but not change it.
    void Anonymous() {
        app.ldap_user = "";
        app.ldap_password = "";
    }
    // The whole answer as text, taken before and after some steps to show that none of them wrote
    // anything.
    std::string Dump() { return directory->Search("", "(objectClass=*)").out; }

    std::unique_ptr<SlapdServer> directory;
    PhoneAppServices* saved_ = nullptr;
    TestApp app;
    std::vector<std::string> notices;
};

using Items = std::vector<QuickSettingsView::Item>;

// The strip as it was last set.
class StripView : public QuickSettingsView {
public:
    void ShowStrip(bool shown) override { strip = shown; }
    void SetNumbers(Popup popup, const Items& list, int index) override {
        items[popup] = list;
        selected[popup] = index;
    }
    // Answers false for an index of -1 and for one past the end, as when the list has been
    // emptied, and leaves the number untouched then. The item "None" is a valid choice with an
    // empty number, so the two cases stay distinct.
    bool SelectedNumber(Popup popup, std::string& number) override {
        const int index = selected[popup];
        if (index < 0 || index >= static_cast<int>(items[popup].size()))
            return false;
        number = items[popup][index].number;
        return true;
    }
    // The menus have items with the tags 0 to 4. Any other tag leaves nothing selected, which is
    // kept as -1 and makes the question for the selected tag answer false.
    void SelectTag(Popup popup, int tag) override { tags[popup] = tag >= 0 && tag <= 4 ? tag : -1; }
    // A menu that was never set reads as tag 0, because the map creates a missing value as zero,
    // and so counts as selected.
    bool SelectedTag(Popup popup, int& tag) override {
        tag = tags[popup];
        return tag >= 0;
    }
    void SetEnabled(Popup popup, bool on) override { enabled[popup] = on; }
    void ShowRemotePSTN(bool shown) override { remote = shown; }
    // Chooses the item with that title.
    void Choose(Popup popup, const std::string& title) {
        for (size_t i = 0; i < items[popup].size(); ++i)
            if (items[popup][i].title == title)
                selected[popup] = static_cast<int>(i);
    }

    bool strip = false;
    bool remote = false;
    std::map<int, Items> items;
    std::map<int, int> selected;
    std::map<int, int> tags;
    std::map<int, bool> enabled;
};

class QuickSettingsTest : public SettingsPanelsTest {
protected:
    void SetUp() override {
        SettingsPanelsTest::SetUp();
        strip.notice = [this](const std::string& text) { notices.push_back(text); };
    }
    MapDefaults prefs;
    StripView view;
    // Built from references to the view and the preferences, so it has to be declared after them:
    // members are constructed in the order of their declaration.
    QuickSettings strip{view, app, prefs};
};

}  // namespace

TEST_F(QuickSettingsTest, TheStripShowsTheStoredValuesWithTheUsersNumbersAsItems) {
    strip.QuickSettingsUpdate();
    EXPECT_TRUE(view.strip);
    EXPECT_TRUE(view.remote);
    // Only numbers the record holds become items. The first spare number has no word of its own
    // and is shown as itself; the record has no second one, so no item stands for it.
    const Items numbers = {{"None", ""}, {"Mobile", "0777201"}, {"Home", "0201"}, {"2011", "2011"}, {"Assistant", "209"}};
    EXPECT_EQ(view.items[QuickSettingsView::kFollowMeTo], numbers);
    EXPECT_EQ(view.selected[QuickSettingsView::kFollowMeTo], 2) << "\"Home\" stands for the stored target";
    // The line's number is none of the user's: an item of its own, chosen.
    Items remote = numbers;
    remote.push_back({"0800123456", "0800123456"});
    EXPECT_EQ(view.items[QuickSettingsView::kRemotePSTN], remote);
    EXPECT_EQ(view.selected[QuickSettingsView::kRemotePSTN], 5);
    EXPECT_EQ(view.tags[QuickSettingsView::kFollowMe], 1);
    EXPECT_EQ(view.tags[QuickSettingsView::kDND], 0);
    for (int popup = 0; popup < QuickSettingsView::kPopups; ++popup)
        EXPECT_TRUE(view.enabled[popup]) << popup;

    // Logging out empties the list and greys out every menu, but the test makes no claim that the
    // strip itself is hidden.
    strip.LoggedOut();
    EXPECT_TRUE(view.items[QuickSettingsView::kFollowMeTo].empty());
    for (int popup = 0; popup < QuickSettingsView::kPopups; ++popup)
        EXPECT_FALSE(view.enabled[popup]) << popup;
}

TEST_F(QuickSettingsTest, EachChangeIsOneModificationReadBackInItsOrder) {
    strip.QuickSettingsUpdate();
    struct Case {
        const char* target;
        int dnd, outOfOffice, followMe;
        std::vector<std::string> stored;  // followMeTo, doNotDisturb, outOfOffice, followMe
    };
    for (const Case& c : std::vector<Case>{
             {"Mobile", 1, 3, 2, {"0777201", "1", "3", "2"}},
             {"2011", 0, 4, 4, {"2011", "0", "4", "4"}},
             {"Assistant", 1, 0, 3, {"209", "1", "0", "3"}},
         }) {
        SCOPED_TRACE(c.target);
        // The title is chosen but the number is stored: "Assistant" must arrive in the directory
        // as 209.
        view.Choose(QuickSettingsView::kFollowMeTo, c.target);
        // The menus are set first and reported once, so a single call has to write all four
        // values.
        view.tags[QuickSettingsView::kDND] = c.dnd;
        view.tags[QuickSettingsView::kOutOfOffice] = c.outOfOffice;
        view.tags[QuickSettingsView::kFollowMe] = c.followMe;
        strip.OnQuickSettingsChanged();
        const std::string dn = G(kUser);
        std::vector<std::string> stored;
        // An attribute that is absent gives no values, and taking the first would then read past
        // the end; it is compared as an empty text instead.
        for (const char* name : {"followMeTo", "doNotDisturb", "outOfOffice", "followMe"})
            stored.push_back(Values(dn, name).empty() ? "" : Values(dn, name)[0]);
        EXPECT_EQ(stored, c.stored);
        // One modification replaced the four in this order: the directory
        // keeps replaced attributes last, in the order they came.
        const std::vector<std::string> order = AttributeOrder(dn);
        // Stops the test if there are fewer than four names, since stepping back four from the end
        // would then leave the list.
        ASSERT_GE(order.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(order.end() - 4, order.end()),
                  (std::vector<std::string>{"followMeTo", "doNotDisturb", "outOfOffice", "followMe"}));
    }
    // "None" removes the target and writes the other three as shown.
    view.Choose(QuickSettingsView::kFollowMeTo, "None");
    strip.OnQuickSettingsChanged();
    EXPECT_TRUE(Values(G(kUser), "followMeTo").empty());
    // The menus still stand as the last case left them, with follow-me at 3, and that value is
    // written again along with the removal.
    EXPECT_EQ(Values(G(kUser), "followMe"), std::vector<std::string>{"3"});
    EXPECT_TRUE(notices.empty());
}

TEST_F(QuickSettingsTest, NoEntryNoChoiceOrAnotherClassWritesNothingAndARefusalIsShown) {
    strip.QuickSettingsUpdate();
    // Taken after the strip has been filled, so the comparison below covers only the attempted
    // changes.
    const std::string before = Dump();
    view.Choose(QuickSettingsView::kFollowMeTo, "Mobile");

    // Nothing chosen: never an empty number.
    view.selected[QuickSettingsView::kFollowMeTo] = -1;
    strip.OnQuickSettingsChanged();
    // A user whose record is not found.
    view.Choose(QuickSettingsView::kFollowMeTo, "Mobile");
    // The choice is valid again and the GUID well formed, but no entry has it, so the missing
    // record is the one thing that can stop the write. Each step in turn puts back what it changed
    // for the same reason.
    app.user_guid = "b2b2b2b2-2222-4222-8222-000000000000";
    strip.OnQuickSettingsChanged();
    app.user_guid = kUser;
    // A user of class 1 neither sees the strip nor writes.
    app.userClass = 1;
    strip.OnQuickSettings();
    EXPECT_FALSE(view.strip);
    strip.OnQuickSettingsChanged();
    app.userClass = 0;
    // No directory server.
    app.ldap_server = "";
    strip.OnQuickSettingsChanged();
    app.ldap_server = "127.0.0.1";
    // One comparison covers all four attempts: nothing chosen, no record, a class without the
    // strip and no server. They also have to stay silent, unlike a change the directory refuses.
    EXPECT_EQ(Dump(), before);
    EXPECT_TRUE(notices.empty());

    // A refused change: the account may read but not write.
    Anonymous();
    // "Mobile" is still chosen and the server is back, so the attempt gets as far as the directory
    // and fails there for want of rights.
    strip.OnQuickSettingsChanged();
    EXPECT_EQ(notices, std::vector<std::string>{"Failed to make changes - Insufficient Access"});
}

TEST_F(QuickSettingsTest, TheRemotePSTNNumberAndItsWorkingFlagFollowTheChoice) {
    strip.QuickSettingsUpdate();
    const std::string line = "cn=1," + G(kPhone);
    view.Choose(QuickSettingsView::kRemotePSTN, "Mobile");
    strip.OnQuickSettingsChangedRemotePSTN();
    // The number and the flag move together: a number sets the flag to 1, and removing the number
    // sets it to 0 instead of removing it too.
    EXPECT_EQ(Values(line, "remotePSTN"), std::vector<std::string>{"0777201"});
    EXPECT_EQ(Values(line, "offHookWorking"), std::vector<std::string>{"1"});
    // The application's own copy follows the directory, since the strip takes the number it shows
    // from there.
    EXPECT_STREQ(static_cast<const char*>(app.remote_pstn), "0777201");
    view.Choose(QuickSettingsView::kRemotePSTN, "None");
    strip.OnQuickSettingsChangedRemotePSTN();
    EXPECT_TRUE(Values(line, "remotePSTN").empty());
    EXPECT_EQ(Values(line, "offHookWorking"), std::vector<std::string>{"0"});

    // A phone without the attribute: hidden, and its change does nothing.
    app.remote_pstn_set = false;
    strip.QuickSettingsUpdate();
    EXPECT_FALSE(view.remote);
    view.Choose(QuickSettingsView::kRemotePSTN, "Home");
    strip.OnQuickSettingsChangedRemotePSTN();
    // The number was removed by the step before and is still absent, so choosing "Home" did not
    // write 0201.
    EXPECT_TRUE(Values(line, "remotePSTN").empty());
}

// ---- the login panel -------------------------------------------------------------------

namespace {

// Holds what the user would have typed and what the panel put back in the same fields, so a test
// can fill in a code and then see that it was wiped.
class PanelView : public LoginPanelView {
public:
    void ShowPanel() override { shown = true; }
    void HidePanel() override { shown = false; }
    std::string Extension() override { return extension; }
    std::string Code() override { return code; }
    void SetExtension(const std::string& text) override { extension = text; }
    void SetCode(const std::string& text) override { code = text; }
    void ReloadDepartments() override { ++reloads; }

    bool shown = false;
    std::string extension;
    std::string code;
    int reloads = 0;
};

class LoginPanelTest : public SettingsPanelsTest {
protected:
    void SetUp() override {
        SettingsPanelsTest::SetUp();
        panel.notice = [this](const std::string& text) { notices.push_back(text); };
        // Departments are listed only for a user who is logged in, so the tests begin in that
        // state.
        app.login_state = PhoneAppServices::LgLoggedIn;
    }
    // Puts the name and the tick of a row into one text, such as "Sales 1", so that the order, the
    // names and the ticks are checked together.
    std::vector<std::string> Rows() {
        std::vector<std::string> rows;
        for (int row = 0; row < panel.NumberOfRows(); ++row)
            rows.push_back(panel.ObjectValue("Dept", row) + " " + panel.ObjectValue("checkbox", row));
        return rows;
    }
    PanelView view;
    LoginPanel panel{view, app};
};

}  // namespace

TEST_F(LoginPanelTest, OnlyDepartmentsAreListedAndATickIsWrittenAsTheShareNegated) {
    // A code left over from before must be gone once the panel opens.
    view.code = "1234";
    panel.OnLogin();
    EXPECT_TRUE(view.shown);
    EXPECT_EQ(view.code, "");
    // Of the three capabilities Admin is left out. The other two lose their underscore, and the
    // tick is 1 for the share of 50 and 0 for the share of 0.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"Sales 1", "Support 0"}));
    // No value is passed: each call turns the tick over. The share changes sign and keeps its
    // size, 50 to -50 and back to 50, so the percentage is still there when the department is
    // ticked again.
    panel.SetObjectValue("checkbox", 0);
    EXPECT_EQ(Values(G(kSales), "capabilityPercent"), std::vector<std::string>{"-50"});
    EXPECT_EQ(Rows()[0], "Sales 0");
    panel.SetObjectValue("checkbox", 0);
    EXPECT_EQ(Values(G(kSales), "capabilityPercent"), std::vector<std::string>{"50"});
    EXPECT_EQ(Rows()[0], "Sales 1");
    EXPECT_TRUE(notices.empty());

    // A restricted user, or one not logged in, sees no departments.
    app.restrictGroups = 1;
    panel.OnLogin();
    EXPECT_TRUE(Rows().empty());
    app.restrictGroups = 0;
    app.login_state = PhoneAppServices::LgLoggedOut;
    panel.OnLogin();
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(view.shown);
}

TEST_F(LoginPanelTest, ATickTheDirectoryRefusesIsUndoneAndShown) {
    panel.OnLogin();
    // The entry goes after the panel has read it, so the row is still there but the write finds
    // nothing to change.
    directory->Modify("dn: " + G(kSales) + "\nchangetype: delete\n");
    panel.SetObjectValue("checkbox", 0);
    EXPECT_EQ(Rows()[0], "Sales 1") << "the row shows what the directory holds";
    // The text is the same as for an account without rights, although here the entry is missing;
    // it does not tell the two causes apart.
    EXPECT_EQ(notices, std::vector<std::string>{"Failed to make changes - Insufficient Access"});
    // Without a directory server the tick is undone too, silently.
    notices.clear();
    app.ldap_server = "";
    panel.SetObjectValue("checkbox", 0);
    EXPECT_EQ(Rows()[0], "Sales 1");
    EXPECT_TRUE(notices.empty());
}

TEST_F(LoginPanelTest, DoneLogsInWithExtensionAndCodeOrOutWithTheLogoutButtonAndForgetsTheCode) {
    struct Case {
        int tag;
        const char* extension;
        const char* code;
        std::vector<std::string> logins;
    };
    // A login needs both an extension and a code; with either missing nothing is posted. The
    // logout button posts an empty name and code and ignores what was typed.
    for (const Case& c : std::vector<Case>{
             {0, "201", "pw201", {"201|pw201|auto"}},
             {0, "201", "", {}},
             {0, "", "pw201", {}},
             {LoginPanel::kLogoutTag, "201", "pw201", {"||auto"}},
         }) {
        SCOPED_TRACE(c.tag);
        app.logins.clear();
        view.extension = c.extension;
        view.code = c.code;
        // Opened again for each case, since finishing closes the panel. It has to close and lose
        // the code even when no login was posted.
        view.shown = true;
        panel.OnLoginDone(c.tag);
        EXPECT_EQ(app.logins, c.logins);
        EXPECT_FALSE(view.shown);
        EXPECT_EQ(view.code, "");
    }
    app.logins.clear();
    // Logging out directly posts the same empty login but does not allow the automatic one, unlike
    // the button on the panel.
    panel.OnLogout();
    EXPECT_EQ(app.logins, std::vector<std::string>{"||manual"});
}

// ---- the user preferences sheet -------------------------------------------------------

namespace {

// Keeps what the sheet was opened with and plays the user's part. Changes to the fields wait in a
// function that runs when the sheet collects them, while changes to the tables are made on the
// sheet directly.
class SheetView : public UserPreferencesView {
public:
    void Open(const Fields& f, const std::vector<Tab>& t, bool editable) override {
        fields = f;
        tabs = t;
        numbersEditable = editable;
        open = true;
    }
    void Collect(Fields& f) override {
        // The function alters only the fields it names, so the others go back as the sheet handed
        // them in. With no function set nothing is altered.
        if (edit)
            edit(f);
    }
    // Nothing to redraw, because the tests read the rows from the sheet itself.
    void Reload(Table) override {}
    void SelectRow(Table table, int row) override { selected[table] = row; }
    // Looked up before it is read, because the map would create a missing entry as 0, which means
    // the first row and not that none is selected.
    int SelectedRow(Table table) override { return selected.count(table) != 0 ? selected[table] : -1; }
    void Close() override { open = false; }

    Fields fields;
    std::vector<Tab> tabs;
    bool numbersEditable = false;
    bool open = false;
    std::function<void(Fields&)> edit;
    std::map<int, int> selected;
};

class UserPreferencesTest : public SettingsPanelsTest {
protected:
    void SetUp() override {
        SettingsPanelsTest::SetUp();
        sheet.notice = [this](const std::string& text) { notices.push_back(text); };
    }
    std::vector<std::string> Column(UserPreferences::Table table, const std::string& column) {
        std::vector<std::string> values;
        for (int row = 0; row < sheet.NumberOfRows(table); ++row)
            values.push_back(sheet.ObjectValue(table, column, row));
        return values;
    }
    // Finds the first row with that value, or -1. Rows can move when entries are added, removed or
    // sorted, so an edit looks its row up by name instead of relying on a fixed number.
    int Row(UserPreferences::Table table, const std::string& column, const std::string& value) {
        for (int row = 0; row < sheet.NumberOfRows(table); ++row)
            if (sheet.ObjectValue(table, column, row) == value)
                return row;
        return -1;
    }
    std::vector<std::string> Dns(const std::string& filter) { return directory->Dns(G(kUser), filter); }
    // The fixture of edits of every kind.
    void Edit() {
        using V = UserPreferencesView;
        // The number is part of the entry's name in the directory, so this edit calls for a rename
        // and not just a new value.
        sheet.SetObjectValue(V::kDNDExceptions, "telephoneNumber", 0, "0801");
        sheet.UserPrefOnAddDND();
        // The directory holds one exception, so the one just added is row 1. Its number has a plus
        // and a comma, which are written as \2B and \2C in the entry's name, while the brackets
        // and the spaces stay as they are.
        sheet.SetObjectValue(V::kDNDExceptions, "telephoneNumber", 1, "+44 (20), 7");
        sheet.SetObjectValue(V::kSpeedDialTable, "name", Row(V::kSpeedDialTable, "name", "Bob"), "Robert");
        sheet.SetObjectValue(V::kSpeedDialTable, "telephoneNumber", Row(V::kSpeedDialTable, "name", "Carol"), "399");
        // Unchanged: not written.
        sheet.SetObjectValue(V::kSpeedDialTable, "shortCode", Row(V::kSpeedDialTable, "name", "Robert"), "11");
        // Removing works on the row selected in the view, so the selection has to be made first.
        view.selected[V::kSpeedDialTable] = Row(V::kSpeedDialTable, "name", "alice");
        sheet.UserPrefOnRemove(V::kSpeedDialTable);
        // The new speed dial is left as it comes, under the name "new" and without a number.
        sheet.UserPrefOnAddSpeedDial();
        sheet.SetObjectValue(V::kRingTuneTable, "type", 0, "3");  // menu index 3: tag 4
        sheet.SetObjectValue(V::kRingTuneTable, "tune", 0, "6");
        // Only stored here; it runs when the sheet collects the fields. The emptied message must
        // lead to the attribute being removed and not to an empty value.
        view.edit = [](V::Fields& f) {
            f.followMeTo = "0777201";
            f.doNotDisturb = true;
            f.mobileTelephoneNumber = "0777999";
            f.outOfOfficeMsg = "";
        };
    }

    SheetView view;
    UserPreferences sheet{view, app};
};

}  // namespace

TEST_F(UserPreferencesTest, OpeningReadsTheRecordAndItsEntriesWithTheSpeedDialsByName) {
    sheet.OnUserPreferences();
    ASSERT_TRUE(view.open);
    EXPECT_EQ(view.fields.followMeTo, "0201");
    EXPECT_EQ(view.fields.callWaiting, 7);
    EXPECT_TRUE(view.fields.forwardOnBusy);
    // The same four numbers the strip offers, in the same order but without the "None" item.
    EXPECT_EQ(view.fields.followMeNumbers, (std::vector<std::string>{"0777201", "0201", "2011", "209"}));
    EXPECT_EQ(view.tabs.size(), 6u);
    EXPECT_TRUE(view.numbersEditable);
    using V = UserPreferencesView;
    EXPECT_EQ(Column(V::kSpeedDialTable, "name"), (std::vector<std::string>{"alice", "Bob", "Carol"}));
    EXPECT_EQ(Column(V::kDNDExceptions, "telephoneNumber"), std::vector<std::string>{"0800"});
    // Type 2 is the menu's item at index 1; a type no item has shows index 1.
    EXPECT_EQ(Column(V::kRingTuneTable, "type"), std::vector<std::string>{"1"});
    EXPECT_EQ(Column(V::kRingTuneTable, "tune"), std::vector<std::string>{"4"});
    // Changes the row in memory only; the directory still has type 2. Index 1 is thus both the
    // right answer for type 2 and the fallback for a type without an item.
    sheet.uprefRingTunes[0]->type = 99;
    EXPECT_EQ(Column(V::kRingTuneTable, "type"), std::vector<std::string>{"1"});

    // Class 1: the speed-dial and ring-tune tabs only; above 1, no sheet.
    app.userClass = 1;
    sheet.OnUserPreferences();
    EXPECT_EQ(view.tabs, (std::vector<V::Tab>{V::kSpeedDials, V::kRingTunes}));
    // The view still counts as open from the step before. It is reset so that the check shows that
    // the sheet was not opened again.
    view.open = false;
    app.userClass = 2;
    sheet.OnUserPreferences();
    EXPECT_FALSE(view.open);
}

TEST_F(UserPreferencesTest, CancelWritesNothing) {
    // Taken before the sheet opens, so reading the record is covered as well as the edits.
    const std::string before = Dump();
    sheet.OnUserPreferences();
    Edit();
    sheet.OnUserPreferencesDone(false);
    EXPECT_FALSE(view.open);
    EXPECT_EQ(Dump(), before);
    // The edited rows go with the lists, so the next opening cannot pick up what was cancelled.
    EXPECT_EQ(sheet.NumberOfRows(UserPreferencesView::kSpeedDialTable), 0) << "the lists are freed";
}

TEST_F(UserPreferencesTest, OkWritesTheRecordAddsRenamesModifiesAndDeletesTheEntries) {
    sheet.OnUserPreferences();
    Edit();
    sheet.OnUserPreferencesDone(true);
    EXPECT_FALSE(view.open);
    // A failed entry would be reported and would stop the later kinds, so this comes before the
    // single values are checked.
    EXPECT_TRUE(notices.empty());
    const std::string user = G(kUser);
    EXPECT_EQ(Values(user, "followMeTo"), std::vector<std::string>{"0777201"});
    EXPECT_EQ(Values(user, "doNotDisturb"), std::vector<std::string>{"1"});
    EXPECT_EQ(Values(user, "mobileTelephoneNumber"), std::vector<std::string>{"0777999"});
    EXPECT_TRUE(Values(user, "outOfOfficeMsg").empty());
    // No item showed 7: the value read is written back, not 0.
    EXPECT_EQ(Values(user, "callWaiting"), std::vector<std::string>{"7"});
    EXPECT_EQ(Values(user, "forwardOnBusy"), std::vector<std::string>{"1"});

    // The exception renamed under its new number, the new one under its
    // escaped number.
    EXPECT_EQ(Dns("(objectClass=DNDException)"),
              (std::vector<std::string>{"telephoneNumber=0801," + user,
                                        "telephoneNumber=\\2B44 (20)\\2C 7," + user}));
    // The name of an entry and the attribute it is named by have to agree, so the rename must
    // change the value too and leave no 0800 behind.
    EXPECT_EQ(Values("telephoneNumber=0801," + user, "telephoneNumber"), std::vector<std::string>{"0801"});
    // The GUID is still the old one, which shows that the entry was renamed and not deleted and
    // added anew.
    EXPECT_EQ(Values("telephoneNumber=0801," + user, "GUID"),
              std::vector<std::string>{"11111111-0000-4000-8000-000000000001"});
    // Bob renamed Robert (his number and code kept), Carol's number
    // changed, alice deleted, "new" added with nothing but its name.
    std::vector<std::string> dials = Dns("(objectClass=SpeedDial)");
    // Sorted because the order of the answer does not matter. Capitals come before small letters,
    // which puts "new" last.
    std::sort(dials.begin(), dials.end());
    EXPECT_EQ(dials, (std::vector<std::string>{"description=Carol," + user, "description=Robert," + user,
                                                "description=new," + user}));
    EXPECT_EQ(Values("description=Robert," + user, "description"), std::vector<std::string>{"Robert"});
    EXPECT_EQ(Values("description=Robert," + user, "telephoneNumber"), std::vector<std::string>{"300"});
    EXPECT_EQ(Values("description=Robert," + user, "shortCode"), std::vector<std::string>{"11"});
    EXPECT_EQ(Values("description=Carol," + user, "telephoneNumber"), std::vector<std::string>{"399"});
    EXPECT_TRUE(Values("description=new," + user, "telephoneNumber").empty());
    // The ring tune renamed to its new type with its new tune.
    EXPECT_EQ(Dns("(objectClass=RingTune)"), std::vector<std::string>{"type=4," + user});
    EXPECT_EQ(Values("type=4," + user, "tune"), std::vector<std::string>{"6"});
    // Neither edit touched this number, so it has to survive the rename.
    EXPECT_EQ(Values("type=4," + user, "telephoneNumber"), std::vector<std::string>{"0700"});
}

TEST_F(UserPreferencesTest, ANonEditableUserKeepsHisNumbersAndAFailedEntryStopsTheLaterKindsWithANotice) {
    // Set before the sheet opens, because the view is told at that point whether the numbers can
    // be edited.
    app.editMode = 1;
    sheet.OnUserPreferences();
    EXPECT_FALSE(view.numbersEditable);
    // An exception that is already there: its add fails, the last of its kind.
    sheet.UserPrefOnAddDND();
    // The directory already has an entry named by 0800 below this user, and no two entries may
    // share a name, so the add is refused.
    sheet.SetObjectValue(UserPreferencesView::kDNDExceptions, "telephoneNumber", 1, "0800");
    sheet.UserPrefOnAddSpeedDial();
    view.edit = [](UserPreferencesView::Fields& f) { f.mobileTelephoneNumber = "0777999"; };
    sheet.OnUserPreferencesDone(true);
    // The view handed in a new mobile number, so the sheet itself has to hold it back; locking the
    // fields on screen is not enough.
    EXPECT_EQ(Values(G(kUser), "mobileTelephoneNumber"), std::vector<std::string>{"0777201"});
    EXPECT_EQ(notices, std::vector<std::string>{"Failed to make changes - Insufficient Access"});
    // The exceptions are written before the speed dials, so their failure keeps the new dial out.
    EXPECT_EQ(Dns("(description=new)").size(), 0u) << "the speed dials were not written";

    // A refused record: nothing more is written.
    notices.clear();
    sheet.OnUserPreferences();
    // The lists were read afresh on opening, so the speed dial that was not written earlier has to
    // be added again.
    sheet.UserPrefOnAddSpeedDial();
    // The rights are taken away only once the sheet has been read, so the failure comes with the
    // first write.
    Anonymous();
    view.edit = [](UserPreferencesView::Fields& f) { f.followMeTo = std::string(); };
    sheet.OnUserPreferencesDone(true);
    // The record is written first. Its refusal ends the work with one notice, and the speed dial
    // is not even tried.
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(Dns("(description=new)").size(), 0u);
}
