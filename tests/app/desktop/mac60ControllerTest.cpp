// The main window on Qt's offscreen platform: its set-up starts the phone
// application, the toolbars and menus hold every item, a notice posted from
// another thread reaches the window through the bridge, the floating text
// and the web views follow the controller, the preferences keep the secrets
// out of the settings file, and closing the window shuts the phone
// application down.

#include "app/call/PALock.h"
#include "app/call/PCConsole.h"
#include "app/desktop/CallPage.h"
#include "app/desktop/CallPageWidgets.h"
#include "app/desktop/DirectoryWidgets.h"
#include "app/desktop/MessagesPageWidgets.h"
#include "app/desktop/VoicemailPageWidgets.h"
#include "app/desktop/DialPad.h"
#include "app/desktop/LoginKeypadWidgets.h"
#include "app/desktop/LoginPanelWidgets.h"
#include "app/desktop/PreferencesPanel.h"
#include "app/desktop/QuickSettingsWidgets.h"
#include "app/desktop/UserPreferencesSheet.h"
#include "app/desktop/SafeWebView.h"
#include "app/desktop/SettingsDefaults.h"
#include "app/desktop/ToolbarTable.h"
#include "app/desktop/mController.h"
#include "app/desktop/mac60Controller.h"
#include "app/phone/CPhoneApp.h"
#include "ldap/LDAPRow.h"
#include "tests/app/call/RecordingSignalling.h"
#include "tests/support/FakeAudioBackend.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QComboBox>
#include <QDockWidget>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QTextEdit>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <QSettings>
#include <QWebEnginePage>
#include <QWebEngineSettings>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kMinuteMs = 60000;

QApplication& Qt() {
    static int argc = 1;
    static char name[] = "mac60ControllerTest";
    static char* argv[] = {name, nullptr};
    static QApplication* application = [] {
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        return new QApplication(argc, argv);
    }();
    return *application;
}

// The user's configuration folder of the whole test program: Qt reads
// where it is once per process.
TempDir& Config() {
    static TempDir* config = [] {
        auto* dir = new TempDir();
        setenv("XDG_CONFIG_HOME", dir->Path().c_str(), 1);
        return dir;
    }();
    return *config;
}

class mac60ControllerTest : public testing::Test {
protected:
    void SetUp() override {
        Config();
        Qt();
        QSettings(QSettings::IniFormat, QSettings::UserScope, "tyxora", "tyxora").clear();
        platform::SetAudio(&audio);
        TestConsole().Clear();
        app = std::make_unique<CPhoneApp>();
        app->use_console = &TestConsole();
        app->socket_layer_owned = false;
        app->make_signalling = [] { return std::make_unique<RecordingSignalling>(); };
        theApp = app.get();
        Controller::loginPending = false;
        curpri = 0;
    }
    void TearDown() override {
        window.reset();
        app.reset();
        theApp = nullptr;
        Console = &TestConsole();
        IndirectPartner = false;
        logging = false;
        Controller::loginPending = false;
        platform::SetAudio(nullptr);
    }
    // The window as the program makes it, with the program's name alone as
    // its command line.
    void Start(std::vector<std::string> args = {"tyxora"}) {
        args_ = std::move(args);
        argv_.clear();
        for (std::string& arg : args_)
            argv_.push_back(arg.data());
        argv_.push_back(nullptr);
        window = std::make_unique<mac60Controller>(*app, static_cast<int>(args_.size()), argv_.data());
        window->AwakeFromNib();
        window->show();
    }
    bool Logged(const std::string& text) { return TestConsole().Contains(text); }

    FakeAudioBackend audio;
    std::unique_ptr<CPhoneApp> app;
    std::unique_ptr<mac60Controller> window;
    std::vector<std::string> args_;
    std::vector<char*> argv_;
};

// The window's fixed tabs, in order; the call tab comes after them.
const std::vector<std::string> kFixedTabs = {"IdlePage", "DirectoryPage", "PickupPage", "MessagesPage",
                                             "LastNumberRedialPage"};

std::vector<std::string> WithCallTab() {
    std::vector<std::string> tabs = kFixedTabs;
    tabs.push_back("OnCallPage");
    return tabs;
}

std::vector<std::string> Shown(QToolBar* toolbar) {
    std::vector<std::string> out;
    for (QAction* action : toolbar->actions())
        out.push_back(action->isSeparator() ? "|" : action->objectName().toStdString());
    return out;
}

}  // namespace

TEST_F(mac60ControllerTest, TheWindowShowsTheWebToolbarAndEveryItemIsReachable) {
    Start();
    EXPECT_TRUE(Logged("finished awakeFromNib Language = "));
    ASSERT_NE(window->ShownToolbar(), nullptr);
    EXPECT_EQ(window->ShownToolbar()->objectName(), "webToolbar");
    EXPECT_TRUE(window->ShownToolbar()->isVisible());
    const std::vector<std::string> expected = {"Answer", "HangUp", "Transfer", "Hold", "RingBack", "|", "Login",
                                               "Directory", "LastNumberRedial", "Messages", "|", "Home", "Back",
                                               "Forward", "Stop", "Refresh", ""};
    EXPECT_EQ(Shown(window->ShownToolbar()), expected);
    for (const std::string& toolbar : ToolbarTable::Toolbars()) {
        ASSERT_NE(window->Toolbar(toolbar), nullptr) << toolbar;
        EXPECT_EQ(window->Toolbar(toolbar)->isVisible(), toolbar == "webToolbar") << toolbar;
    }
    // Each item is in the Actions menu, with its label and tool tip.
    std::vector<std::string> inMenus;
    for (QAction* menu : window->menuBar()->actions())
        for (QAction* item : menu->menu()->actions())
            inMenus.push_back(item->objectName().toStdString());
    for (const ToolbarTable::Item& item : ToolbarTable::Items(false)) {
        EXPECT_NE(std::find(inMenus.begin(), inMenus.end(), item.identifier), inMenus.end()) << item.identifier;
        QAction* prototype = window->Prototype(item.identifier);
        ASSERT_NE(prototype, nullptr) << item.identifier;
        EXPECT_EQ(prototype->iconText().toStdString(), item.label);
        EXPECT_EQ(prototype->toolTip().toStdString(), item.toolTip);
        EXPECT_FALSE(prototype->icon().isNull()) << item.identifier;
    }
}

TEST_F(mac60ControllerTest, ThePartnerOfADeskPhoneHasNoMuteItem) {
    window.reset();
    QSettings(QSettings::IniFormat, QSettings::UserScope, "tyxora", "tyxora").setValue("Partner Port", "5001");
    Start();
    EXPECT_TRUE(IndirectPartner);
    EXPECT_EQ(window->Prototype("Mute"), nullptr);
    EXPECT_NE(window->Prototype("Hold"), nullptr);
}

TEST_F(mac60ControllerTest, WithThreeArgumentsThePartnerDefaultsAreNotApplied) {
    QSettings(QSettings::IniFormat, QSettings::UserScope, "tyxora", "tyxora").setValue("Partner Port", "5001");
    Start({"tyxora", "-nosound", "-console"});
    EXPECT_FALSE(IndirectPartner);
    EXPECT_NE(window->Prototype("Mute"), nullptr);
}

TEST_F(mac60ControllerTest, ANoticePostedFromAnotherThreadReachesTheWindowThroughTheBridge) {
    Start();
    std::thread poster([this] {
        UString text("Call server not reachable");
        app->PostDisplayMessage(100, text);
    });
    poster.join();
    EXPECT_TRUE(QTest::qWaitFor(
        [this] { return window->callPage->alertMessage->text() == "Call server not reachable"; }, kMinuteMs));
    EXPECT_TRUE(window->callPage->drawer->isVisible());
}

TEST_F(mac60ControllerTest, TheReleaseAlertsRedialButtonClosesItAndTogglesRedial) {
    Start();
    window->prefs->Set("UseVoice", "1");
    UString text("2001 is busy");
    window->cpp_controller->StartAlert(CallPage::kRedialAlert, text);
    CallPageWidgets& page = *window->callPage;
    EXPECT_TRUE(page.drawer->isVisible());
    EXPECT_TRUE(page.drawer_redial->isVisible());
    EXPECT_EQ(page.drawer_redial->text(), "Start Redial");
    QTest::mouseClick(page.drawer_redial, Qt::LeftButton);
    EXPECT_FALSE(page.drawer->isVisible());
    EXPECT_TRUE(app->redialArmed);
    EXPECT_EQ(curpri, 0);
}

TEST_F(mac60ControllerTest, TheNoteSheetsButtonsFileTheNoteOrSayWhyNot) {
    Start();
    CallPageWidgets& page = *window->callPage;
    page.OpenNoteSheet(false);
    ASSERT_TRUE(page.note->isVisible());
    EXPECT_FALSE(page.noteAddToContact->isEnabled());
    EXPECT_TRUE(page.noteText->toPlainText().isEmpty());
    QTest::keyClicks(page.noteText, "Wants a callback");
    EXPECT_EQ(page.NoteText(), "Wants a callback");
    // No call has given the note an entry to be filed under.
    QTest::mouseClick(page.noteAddToCall, Qt::LeftButton);
    EXPECT_FALSE(page.note->isVisible());
    auto* failure = window->findChild<QMessageBox*>("noteFailure");
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->isVisible());
    EXPECT_TRUE(Logged("NoteOnDone - no entry to file the note under"));
    failure->close();
}

namespace {

// The call items that a call's state enables or leaves disabled.
std::vector<std::string> EnabledCallItems(mac60Controller& window) {
    std::vector<std::string> enabled;
    for (const char* item : {"RingBack", "HangUp", "Answer", "Transfer", "Hold", "SendToVoicemail", "Conference",
                             "Switch", "Record", "AddNote", "Keypad"})
        if (window.Prototype(item)->isEnabled())
            enabled.push_back(item);
    return enabled;
}

void Screenshot(mac60Controller& window, const char* name) {
    EXPECT_TRUE(window.grab().save(QString(TYXORA_ARTIFACTS) + "/" + name)) << name;
}

}  // namespace

// The calls are put in the phone application's list by hand, on the
// call-control thread, as the phone application's call handling will.
TEST_F(mac60ControllerTest, TheCallPageShowsARingingCallAnswersItOnAClickAndFollowsASecondCall) {
    Start();
    window->resize(1000, 700);
    CallRecord* first = app->CallRecordAlloc();
    CallRecord* second = app->CallRecordAlloc();
    ASSERT_TRUE(first != nullptr && second != nullptr);
    ASSERT_TRUE(RecordingSignalling::Run([&] {
        PALock lock("test");
        first->state = CallRecord::Presented;
        first->cn = "Alice Archer";
        first->telephoneNumber = "2001";
        first->local_cn = "Sales";
        app->call_list.Append(first);
        app->current_call = first;
    }));
    CallPageWidgets& page = *window->callPage;
    window->UpdateDisplay(nullptr);
    ASSERT_EQ(page.Tabs(), WithCallTab());
    page.SelectTab("OnCallPage");
    ASSERT_EQ(page.callTable->rowCount(), 1);
    EXPECT_EQ(page.callTable->item(0, 1)->text(), "Alice Archer");
    EXPECT_EQ(page.callTable->item(0, 3)->text(), "Sales");
    EXPECT_EQ(EnabledCallItems(*window), (std::vector<std::string>{"HangUp", "Answer"}));
    EXPECT_EQ(page.callTextNotes->toPlainText(), "No Notes");
    Screenshot(*window, "call-ringing.png");

    // A click on the ringing call's row answers it.
    QTest::mouseClick(page.callTable->viewport(), Qt::LeftButton, {},
                      page.callTable->visualItemRect(page.callTable->item(0, 1)).center());
    EXPECT_TRUE(QTest::qWaitFor([this] { return Logged("SendConnect"); }, kMinuteMs)) << TestConsole().Text();

    ASSERT_TRUE(RecordingSignalling::Run([&] {
        PALock lock("test");
        first->state = CallRecord::Connected;
        second->state = CallRecord::Connected;
        second->cn = "Bob Baker";
        second->telephoneNumber = "2002";
        app->call_list.Append(second);
    }));
    window->UpdateDisplay(nullptr);
    std::vector<std::string> withTones = WithCallTab();
    withTones.push_back("TonesPage");
    EXPECT_EQ(page.Tabs(), withTones) << "the tone keypad comes with a connected call";
    EXPECT_EQ(page.SelectedTab(), "OnCallPage");
    EXPECT_EQ(page.callTable->rowCount(), 2);
    EXPECT_EQ(EnabledCallItems(*window), (std::vector<std::string>{"HangUp", "Transfer", "Hold", "Conference",
                                                                   "Switch", "Record", "AddNote", "Keypad"}));
    Screenshot(*window, "call-two-calls.png");

    ASSERT_TRUE(RecordingSignalling::Run([&] {
        PALock lock("test");
        first->conference.Append(second);
        second->bonded = first;
    }));
    window->UpdateDisplay(nullptr);
    EXPECT_EQ(EnabledCallItems(*window),
              (std::vector<std::string>{"HangUp", "Transfer", "Hold", "Conference", "Record", "AddNote", "Keypad"}));
    Screenshot(*window, "call-conferenced.png");

    // The calls end: the call tab goes and the idle tab is back.
    ASSERT_TRUE(RecordingSignalling::Run([&] {
        PALock lock("test");
        first->conference.Remove(second);
        second->bonded = nullptr;
        app->call_list.Remove(first);
        app->call_list.Remove(second);
        app->current_call = nullptr;
        lock.Leave();
        first->Free();
        second->Free();
    }));
    window->UpdateDisplay(nullptr);
    EXPECT_EQ(page.Tabs(), kFixedTabs);
    EXPECT_EQ(page.SelectedTab(), "IdlePage");
}

TEST_F(mac60ControllerTest, TheCallTabComesAndGoesWithWrapUpAndTheIdleTabTellsItsPageOnce) {
    Start();
    CallPageWidgets& page = *window->callPage;
    EXPECT_EQ(page.Tabs(), kFixedTabs);
    EXPECT_FALSE(window->Prototype("Answer")->isEnabled()) << "no call";
    EXPECT_FALSE(window->Prototype("HangUp")->isEnabled());

    app->wrapUpTime = 30;
    page.Page().UpdateDisplay();
    EXPECT_EQ(page.Tabs(), WithCallTab());
    EXPECT_TRUE(window->Prototype("HangUp")->isEnabled()) << "ends the wrap-up";
    EXPECT_FALSE(window->Prototype("Answer")->isEnabled());
    QTest::mouseClick(page.tabView->tabBar(), Qt::LeftButton, {},
                      page.tabView->tabBar()->tabRect(page.tabView->count() - 1).center());
    EXPECT_EQ(page.SelectedTab(), "OnCallPage");
    EXPECT_EQ(window->ShownToolbar()->objectName(), "infoToolbar");

    TestConsole().Clear();
    app->wrapUpTime = 0;
    page.Page().UpdateDisplay();
    EXPECT_EQ(page.Tabs(), kFixedTabs);
    EXPECT_EQ(page.SelectedTab(), "IdlePage");
    EXPECT_EQ(window->ShownToolbar()->objectName(), "webToolbar");
    const std::string log = TestConsole().Text();
    const std::string toIdle = " new=1 ";  // PageSelect's trace of a change to the idle page
    size_t told = 0;
    for (size_t at = log.find(toIdle); at != std::string::npos; at = log.find(toIdle, at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << log;
}

TEST_F(mac60ControllerTest, TheFloatingTextAndTheBadgeFollowTheController) {
    Start();
    UString text("Incoming call from 200");
    window->cpp_controller->StartFloating(text);
    EXPECT_TRUE(window->floatingPanel->isVisible());
    EXPECT_EQ(window->floatingText->text(), "Incoming call from 200");
    EXPECT_EQ(window->floatingPanel->size(), QSize(541, 372));
    window->cpp_controller->StopFloatingNow();
    EXPECT_FALSE(window->floatingPanel->isVisible());
    EXPECT_EQ(window->floatingText->textFormat(), Qt::PlainText) << "a caller's name is no markup";

    app->messageTotals[0] = 3;
    window->cpp_controller->SetMessageButton();
    EXPECT_TRUE(window->windowTitle().endsWith("(3)")) << window->windowTitle().toStdString();
    app->messageTotals[0] = 0;
    window->cpp_controller->SetMessageButton();
    EXPECT_FALSE(window->windowTitle().contains("("));
}

TEST_F(mac60ControllerTest, WebViewsLoadOnlyWebAddresses) {
    Start();
    EXPECT_TRUE(SafeWebPage::Allowed(QUrl("https://pbx/home")));
    EXPECT_TRUE(SafeWebPage::Allowed(QUrl("about:blank")));
    EXPECT_FALSE(SafeWebPage::Allowed(QUrl("file:///etc/passwd")));
    EXPECT_FALSE(SafeWebPage::Allowed(QUrl("javascript:alert(1)")));
    UString file("file:///etc/passwd");
    window->cpp_controller->SetInfoURL(file);
    EXPECT_TRUE(window->infoWebView->url().isEmpty());
    UString blank("about:blank");
    window->cpp_controller->SetIdleURL(blank, false);
    EXPECT_TRUE(QTest::qWaitFor([this] { return window->idleWebView->url().toString() == "about:blank"; }, kMinuteMs));
    QWebEngineSettings* s = window->idleWebView->page()->settings();
    EXPECT_FALSE(s->testAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls));
    EXPECT_FALSE(s->testAttribute(QWebEngineSettings::PluginsEnabled));
}

TEST_F(mac60ControllerTest, SwitchingMobilityOnDisablesTheAlternateCallServer) {
    Start();
    window->preferences->open();
    EXPECT_TRUE(window->preferences->Field("Alt IPAddress")->isEnabled());
    window->prefs->Set("mobility", "1");
    EXPECT_FALSE(window->preferences->Field("Alt IPAddress")->isEnabled());
    window->prefs->Set("mobility", "0");
    EXPECT_TRUE(window->preferences->Field("Alt IPAddress")->isEnabled());
    window->preferences->reject();
}

TEST_F(mac60ControllerTest, TheSettingsKeepNoSecret) {
    SettingsDefaults prefs;
    prefs.Set("HotDeskCode", "2468");
    prefs.Set("HotDeskUser", "200");
    prefs.Sync();
    EXPECT_EQ(prefs.String("HotDeskCode"), "");
    EXPECT_EQ(prefs.String("HotDeskUser"), "200");
    EXPECT_EQ(prefs.String("AudioSpeechOutput"), "Default") << "the registered value";
    EXPECT_EQ(prefs.String("favWidth"), "54");
    EXPECT_FALSE(prefs.Settings().contains("HotDeskCode"));
    EXPECT_NE(prefs.Settings().fileName().toStdString().find(Config().Path()), std::string::npos);
}

TEST_F(mac60ControllerTest, ClosingTheWindowShutsThePhoneApplicationDown) {
    Start();
    window->close();
    EXPECT_TRUE(Logged("Closing - name theWindow"));
    EXPECT_TRUE(Logged("CPhoneApp::UnInit")) << TestConsole().Text();
}

// The messages page's table shows the phone's list; clearing a message asks
// the voicemail service to delete it and takes the row from both tables;
// the status text names the mailbox as text. The voicemail page's
// page-down button during a call says what it does.
TEST_F(mac60ControllerTest, ClearingAMessageDeletesItAtTheServiceAndRemovesItsRow) {
    Start();
    app->user_name = "<b>Alice</b>";
    app->messages[PhoneAppServices::kNewMessages] = 1;
    app->messages[PhoneAppServices::kTotal] = 2;
    for (const char* guid : {"g-1", "g-2"}) {
        LDAPRow row;
        row.Field("GUID", "%s", guid);
        row.Field("messageId", "%s", guid[2] == '1' ? "41" : "42");
        row.Field("mailbox", "%s", "Sales");
        row.Field("name", "%s", "Bob & Co");
        row.Field("telephoneNumber", "%s", "0123");
        row.Field("datetimeUTC", "%s", "20261228153000");
        row.Field("image", "%s", "messagenew");
        app->msgs_messages += row;
        app->msgs_calllist += row;
    }
    window->MsgsRedisplay();
    window->RedialRedisplay();
    MessagesPageWidgets& page = *window->messagesPage;
    ASSERT_EQ(page.msgsTable->rowCount(), 2);
    EXPECT_EQ(page.msgsTable->item(0, 1)->text(), "Bob & Co");
    EXPECT_FALSE(page.msgsTable->item(0, 3)->text().isEmpty());
    EXPECT_EQ(page.statusText->toPlainText(), "<b>Alice</b> (New 1, Old 1, Missed 0)");

    page.msgsTable->selectRow(1);
    QPushButton* clear = page.messagesPage->findChild<QPushButton*>("MsgsOnClear");
    ASSERT_NE(clear, nullptr);
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_TRUE(Logged("PhoneDial name=Sales number= remextension=!DeleteMsg-42")) << TestConsole().Text();
    ASSERT_EQ(page.msgsTable->rowCount(), 1);
    EXPECT_EQ(page.redialTable->rowCount(), 1);
    EXPECT_EQ(app->msgs_messages[0]["GUID"].value, "g-1");
    EXPECT_EQ(page.msgsTable->selectedRanges().value(0).topRow(), 0) << "the row above is selected";

    // Add Contact with no row selected opens the directory page's empty
    // contact form.
    window->callPage->SelectTab(MessagesPage::kMessagesTab);
    page.msgsTable->clearSelection();
    window->Prototype("NewContact")->trigger();
    auto* contactForm = window->findChild<QDialog*>("dircontactdetails");
    ASSERT_NE(contactForm, nullptr);
    EXPECT_TRUE(contactForm->isVisible());
    contactForm->reject();
    // On the directory tab the same item is the directory page's.
    window->callPage->SelectTab("DirectoryPage");
    window->Prototype("NewContact")->trigger();
    EXPECT_TRUE(contactForm->isVisible()) << TestConsole().Text();
    contactForm->reject();

    // The toolbar's Delete Message clears the selected row of the tab shown.
    window->callPage->SelectTab(MessagesPage::kRedialTab);
    page.redialTable->selectRow(0);
    window->Prototype("DeleteMessage")->trigger();
    EXPECT_EQ(page.redialTable->rowCount(), 0) << TestConsole().Text();

    ASSERT_TRUE(RecordingSignalling::Run([&] {}));
    window->VmSetButtons();
    EXPECT_EQ(window->voicemailPage->buttons[VoicemailPageView::kPageDown]->toolTip(), "Next Message");
}

// Alerts that come, grow to the PBX's four-line welcome and go move none of
// the pages' buttons (those at the foot of a page, such as the directory
// page's): the drawer keeps its room below the pages.
TEST_F(mac60ControllerTest, ThePagesKeepTheirPlaceWhileAlertsComeAndGo) {
    Start();
    window->resize(1000, 700);
    QTabWidget* pages = window->callPage->tabView;
    auto foot = [&] {
        // The layouts are redone on the event loop.
        QCoreApplication::processEvents();
        return pages->mapTo(window.get(), QPoint(0, pages->height())).y();
    };
    const int closed = foot();
    int code = 0;
    for (const char* text : {"2001 is busy", "Welcome to\nMain\nSupplied by Dealer\nUser: Alice Example Extension: 201"}) {
        window->StartAlert(++code, text);
        EXPECT_TRUE(window->callPage->drawer->isVisible());
        EXPECT_EQ(foot(), closed) << text;
    }
    window->callPage->Page().StopAlert();
    EXPECT_FALSE(window->callPage->drawer->isVisible());
    EXPECT_EQ(foot(), closed);
}

// The forward sheet opens with the forward page, with an empty search field
// and no selection, and closes when the page is left.
TEST_F(mac60ControllerTest, TheForwardSheetComesAndGoesWithItsPage) {
    Start();
    VoicemailPageWidgets& voicemail = *window->voicemailPage;
    voicemail.vmForwardTypeAhead->setText("old");
    // A message is shown: the voicemail tab is there.
    app->vmMode = CPhoneApp::VmWebPage;
    app->PageNext(CPhoneApp::PgVoicemailForward);
    EXPECT_TRUE(voicemail.vmForwardPanel->isVisible());
    EXPECT_TRUE(voicemail.vmForwardTypeAhead->text().isEmpty());
    EXPECT_FALSE(voicemail.vmForwardMailboxButton->isEnabled());
    EXPECT_FALSE(voicemail.vmForwardEmailButton->isEnabled());
    EXPECT_EQ(window->callPage->SelectedTab(), "VoicemailPage");
    // The search fills as many rows as the sheet's table shows.
    EXPECT_GT(window->DirNumberOfRows(), 0);
    EXPECT_EQ(window->DirNumberOfRows(), window->VmForwardNumberOfRows());
    QTest::mouseClick(voicemail.vmForwardPanel->findChild<QPushButton*>("vmForwardDone"), Qt::LeftButton);
    EXPECT_FALSE(voicemail.vmForwardPanel->isVisible());
    EXPECT_NE(app->page_displayed, CPhoneApp::PgVoicemailForward) << TestConsole().Text();
}

// The contact form's Notes button puts the notes panel in its place, and
// Done (or Escape) brings the form back when it was opened from the
// directory page; a new contact has no notes to add to. The toolbar's
// Notes item without a stored contact leaves the form it opened.
TEST_F(mac60ControllerTest, TheContactFormsNotesButtonOpensTheNotesPanelAndDoneGoesBack) {
    Start();
    DirectoryWidgets& directory = *window->directory;
    window->callPage->SelectTab("DirectoryPage");
    directory.Deselect();
    window->Prototype("Information")->trigger();
    ASSERT_TRUE(directory.dircontactdetails->isVisible()) << TestConsole().Text();
    QTest::mouseClick(directory.dircontactnotes, Qt::LeftButton);
    EXPECT_FALSE(directory.dircontactdetails->isVisible());
    ASSERT_TRUE(directory.contactnotes->isVisible());
    EXPECT_FALSE(directory.cnoteAdd->isEnabled()) << "a contact not stored yet";
    EXPECT_EQ(directory.cnoteTable->rowCount(), 0);
    QTest::mouseClick(directory.contactnotes->findChild<QPushButton*>("cnoteDone"), Qt::LeftButton);
    EXPECT_FALSE(directory.contactnotes->isVisible());
    EXPECT_TRUE(directory.dircontactdetails->isVisible());
    QTest::mouseClick(directory.dircontactnotes, Qt::LeftButton);
    directory.contactnotes->reject();
    EXPECT_TRUE(directory.dircontactdetails->isVisible()) << "Escape is Done";
    directory.dircontactdetails->reject();

    window->Prototype("Notes")->trigger();
    EXPECT_TRUE(directory.dircontactdetails->isVisible());
    EXPECT_FALSE(directory.contactnotes->isVisible());
    directory.dircontactdetails->reject();
}

// The login page's keypad: its tab comes with the login page, and the keys
// "123*456#" log in as 123 with the password 456, which no trace shows.
TEST_F(mac60ControllerTest, TheLoginPagesKeypadLogsInAsTheUserBeforeTheStar) {
    Start();
    CallPageWidgets& page = *window->callPage;
    window->ChangePage(CPhoneApp::PgLogin, CPhoneApp::PgIdle);
    EXPECT_EQ(page.SelectedTab(), "LoginPage");
    // The phone shows the login page again (page 0): its tab stays, selected.
    window->ChangePage(0, CPhoneApp::PgLogin);
    EXPECT_EQ(page.SelectedTab(), "LoginPage");
    for (const char* key : {"1", "2", "3", "*", "4", "5", "6"}) {
        auto* button = window->loginPage->findChild<QPushButton*>(QString("LoginOn") + key);
        ASSERT_NE(button, nullptr) << key;
        button->click();
    }
    EXPECT_EQ(window->loginPage->loginCode->text().size(), 7);
    EXPECT_EQ(window->loginPage->loginCode->echoMode(), QLineEdit::Password);
    TestConsole().Clear();
    window->loginPage->findChild<QPushButton*>("LoginOn#")->click();
    EXPECT_STREQ(static_cast<const char*>(app->login_user), "123");
    EXPECT_STREQ(static_cast<const char*>(app->login_password), "456");
    EXPECT_TRUE(Logged("PhoneLogin user=123 password=***")) << TestConsole().Text();
    EXPECT_FALSE(Logged("456"));
    EXPECT_TRUE(window->loginPage->loginCode->text().isEmpty());

    window->ChangePage(CPhoneApp::PgIdle, CPhoneApp::PgLogin);
    EXPECT_EQ(page.Tabs(), kFixedTabs)
        << "the login tab goes with its page";
}

// The login panel from the toolbar: extension and code typed, "Log In"
// hands them to the phone's login and the code leaves the panel.
TEST_F(mac60ControllerTest, TheLoginPanelLogsInWithWhatIsTypedAndForgetsTheCode) {
    Start();
    window->Prototype("Login")->trigger();
    LoginPanelWidgets& panel = *window->login;
    ASSERT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.loginCode->echoMode(), QLineEdit::Password);
    QTest::keyClicks(panel.loginExtension, "201");
    QTest::keyClicks(panel.loginCode, "pw201");
    TestConsole().Clear();
    QTest::mouseClick(panel.findChild<QPushButton*>("loginDone"), Qt::LeftButton);
    EXPECT_FALSE(panel.isVisible());
    EXPECT_TRUE(panel.loginCode->text().isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([this] { return Logged("PhoneLogin user=201 password=*****"); }, kMinuteMs))
        << TestConsole().Text();
    EXPECT_FALSE(Logged("pw201"));
    // The quick-settings strip waits, disabled, for a logged-in user.
    for (int popup = 0; popup < QuickSettingsView::kPopups; ++popup)
        EXPECT_FALSE(window->quickSettings->Box(static_cast<QuickSettingsView::Popup>(popup))->isEnabled());
}

// The speech devices chosen in the preferences are kept under the keys the
// start routes speech by, and route it at once: the tone player and the
// speech output to the device chosen, the microphone to its choice.
TEST_F(mac60ControllerTest, ASpeechDeviceChosenIsStoredUnderItsStartKeyAndRoutesSpeechAtOnce) {
    Start();
    window->preferences->open();
    QComboBox* output = window->preferences->prefSpeechOutput;
    QComboBox* input = window->preferences->prefSpeechInput;
    ASSERT_EQ(output->count(), 3);
    EXPECT_EQ(output->itemText(0), "Default") << "always first";
    EXPECT_EQ(output->currentText(), "Default") << "the registered choice";
    EXPECT_EQ(input->itemText(2), "usb") << "a device with both sides is in both lists";
    TestConsole().Clear();
    output->setCurrentIndex(output->findText("usb"));
    emit output->activated(output->currentIndex());
    EXPECT_EQ(window->prefs->String("AudioSpeechOutput"), "usb");
    EXPECT_TRUE(Logged("OnPreferencesPopupChange output=2 input=0")) << TestConsole().Text();
    input->setCurrentIndex(input->findText("usb"));
    emit input->activated(input->currentIndex());
    EXPECT_EQ(window->prefs->String("AudioSpeechInput"), "usb");
    EXPECT_TRUE(Logged("SourceDevice::SetInput to 2"));
    int routed = 0;
    for (FakeAudioBackend::Output* made : audio.outputs)
        routed += made->device == 2;
    EXPECT_GE(routed, 2) << "the tone player and the speech output";
    window->preferences->reject();
}

// The sheet gives back what it was opened with; a pop-up that shows none
// of its items leaves the value read as it was.
TEST_F(mac60ControllerTest, TheUserPreferencesSheetGivesBackTheValuesItShowsAndKeepsOneItCannotShow) {
    Start();
    UserPreferencesSheet& sheet = *window->userPreferences;
    UserPreferencesView::Fields shown;
    shown.callWaiting = 7;
    shown.followMe = 3;
    shown.outOfOffice = 2;
    shown.followMeTo = "0201";
    shown.followMeNumbers = {"0777201", "0201"};
    shown.mobileTelephoneNumber = "0777201";
    shown.forwardOnNoAnswer = true;
    shown.forwardOnNoAnswerTo = "250";
    sheet.Open(shown, {UserPreferencesView::kSpeedDials, UserPreferencesView::kRingTunes}, false);
    EXPECT_EQ(sheet.userprefTabView->count(), 2);
    EXPECT_EQ(sheet.uprefCallWaiting->currentIndex(), -1);
    EXPECT_TRUE(sheet.uprefMobileNumber->isReadOnly());
    EXPECT_EQ(sheet.uprefFollowMeNumber->count(), 2);
    UserPreferencesView::Fields back;
    back.callWaiting = 7;
    sheet.Collect(back);
    EXPECT_EQ(back.callWaiting, 7);
    EXPECT_EQ(back.followMe, 3);
    EXPECT_EQ(back.outOfOffice, 2);
    EXPECT_EQ(back.followMeTo, "0201");
    EXPECT_EQ(back.mobileTelephoneNumber, "0777201");
    EXPECT_TRUE(back.forwardOnNoAnswer);
    EXPECT_EQ(back.forwardOnNoAnswerTo, "250");
    sheet.Close();
}

// The information browser's home button shows the user's home page there.
TEST_F(mac60ControllerTest, TheInformationBrowsersHomeButtonShowsTheUsersHomePage) {
    Start();
    app->homePage = "about:blank#home";
    auto* home = window->findChild<QPushButton*>("InfoOnHome");
    ASSERT_NE(home, nullptr);
    home->click();
    EXPECT_TRUE(QTest::qWaitFor([this] { return window->infoWebView->url().toString() == "about:blank#home"; }, kMinuteMs));
    for (const char* name : {"InfoOnBack", "InfoOnForward", "InfoOnStop", "InfoOnRefresh"})
        EXPECT_NE(window->findChild<QPushButton*>(name), nullptr) << name;
}

// The dial pad's keys hand their text to the phone application, which
// shows the number dialled so far.
TEST_F(mac60ControllerTest, TheDialPadsKeysDialTheirTextAndTheNumberShows) {
    Start();
    for (const char* key : {"DialOn1", "DialOnStar", "DialOn0", "DialOnHash"}) {
        auto* button = window->dialPad->findChild<QPushButton*>(key);
        ASSERT_NE(button, nullptr) << key;
        button->click();
    }
    EXPECT_STREQ(static_cast<const char*>(app->dialledNumber), "1*0#");
    EXPECT_EQ(window->dialPad->number->text(), "1*0#");
    // The exit key returns to the page before.
    app->PageNext(CPhoneApp::PgTones);
    window->dialPad->findChild<QPushButton*>("OnExit")->click();
    EXPECT_EQ(app->page_displayed, CPhoneApp::PgIdle);
    EXPECT_NE(window->dialPad->findChild<QPushButton*>("OnSpeaker"), nullptr);
}
