// The window controller's settings panels and the small actions that are
// not tied to one page: the login panel and the login page's keypad, the
// user preferences sheet, the account-code panel, the quick-settings menu
// item, the preferences' sound and display changes, and the toolbar items
// whose meaning depends on the page shown.

#include "app/desktop/mac60Controller.h"

#include "app/call/CallMsg.h"
#include "app/call/CallRecord.h"
#include "app/call/TranslateString.h"
#include "app/desktop/AccountCodePanel.h"
#include "app/desktop/AudioPreferences.h"
#include "app/desktop/CallPage.h"
#include "app/desktop/CallPageWidgets.h"
#include "app/desktop/DialPad.h"
#include "app/desktop/LoginKeypadWidgets.h"
#include "app/desktop/LoginPanelWidgets.h"
#include "app/desktop/PreferencesPanel.h"
#include "app/desktop/QuickSettingsWidgets.h"
#include "app/desktop/SafeWebView.h"
#include "app/desktop/SettingsDefaults.h"
#include "app/desktop/UserPreferencesSheet.h"
#include "app/desktop/mController.h"
#include "app/phone/CPhoneApp.h"

#include <QAction>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <QColor>
#include <QLabel>
#include <QMenu>
#include <QTabWidget>
#include <QTimer>

namespace {

// The login page is registered once under this name in BuildSettingsPanels; ShowLoginPage then
// uses the same name to add and remove its tab.
constexpr const char* kLoginTab = "LoginPage";
// OnQuickSettingsMenu shows or hides the strip this long after the change.
constexpr int kQuickSettingsDelayMs = 100;

// Turns a null character pointer into "", because building a std::string from a null pointer is
// undefined. OnServerPage relies on this when it joins the address.
const char* Text(const UString& text) {
    const char* chars = text;
    return chars != nullptr ? chars : "";
}

}  // namespace

// Builds the panels and wires their signals. callPage and preferences are used at once, so both
// must exist before this runs; floatingText, blfPanel and prefs are read only when a signal
// arrives. The menu and toolbar operations below use the panels made here, so none of them may run
// earlier.
void mac60Controller::BuildSettingsPanels() {
    login = new LoginPanelWidgets(app_, this);
    userPreferences = new UserPreferencesSheet(app_, this);
    accountcode = new AccountCodePanel(app_, this);
    loginPage = new LoginKeypadWidgets(
        [this] {
            // The controller may not exist yet when a key is pressed, so it is tested at each call
            // and the timer reset is simply left out.
            if (cpp_controller)
                cpp_controller->ResetLoginTimer();
        },
        [this](const std::string& user, const std::string& password) {
            UString u(user.c_str());
            UString p(password.c_str());
            app_.PhoneLogin(u, p, true);
        },
        nullptr);
    // The login page has its tab while the phone shows it.
    callPage->AddPage(kLoginTab, loginPage);
    // The tone keypad's tab comes with a connected call.
    dialPad = new DialPad({[this](const std::string& key) { app_.DialDigit(key.c_str()); },
                           [this] { app_.OnSpeaker(); }, [this] { app_.PagePrevious(); }},
                          nullptr);
    callPage->AddPage(CallPage::kTonesTab, dialPad);

    connect(preferences, &PreferencesPanel::SpeechDevicesChanged, this,
            [this] { AudioPreferences::OnPreferencesPopupChange(app_, *prefs); });
    // The colour is written as #rrggbb, so pure red gives "color: #ff0000;" and any transparency
    // is lost. The call replaces the label's whole style sheet, so a style added elsewhere on this
    // label would disappear with the next change.
    connect(preferences, &PreferencesPanel::FloatingColourChanged, this, [this](const QColor& colour) {
        floatingText->setStyleSheet(QString("color: %1;").arg(colour.name()));
    });
    // One signal covers two settings. Both are read again each time, so it does not matter which
    // one changed, and a repeated signal leaves the same state.
    connect(preferences, &PreferencesPanel::SpeedDialChanged, this, [this] {
        if (prefs->Flag("SpeedDialExtra")) {
            blfPanel->show();
            blfPanel->raise();
        } else {
            blfPanel->hide();
        }
        app_.showSpeedDialMessages = prefs->Flag("SpeedDialMessages");
    });
}

// Wraps the existing infoWebView, which must have been made before, in a pane with its own row of
// buttons. The pane is returned without a parent, so the caller has to place it in a widget that
// will own it.
QWidget* mac60Controller::BuildInfoPane() {
    auto* pane = new QWidget();
    pane->setObjectName("infoPane");
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout();
    const struct {
        const char* name;
        const char* title;
        std::function<void()> action;
    } kButtons[] = {
        {"InfoOnBack", "Back", [this] { infoWebView->back(); }},
        {"InfoOnForward", "Forward", [this] { infoWebView->forward(); }},
        {"InfoOnStop", "Stop", [this] { infoWebView->stop(); }},
        {"InfoOnRefresh", "Refresh", [this] { infoWebView->reload(); }},
        // The user's home page becomes the information page.
        {"InfoOnHome", "Home", [this] {
             UString home(app_.homePage);
             app_.PostBrowserInfo(home);
         }},
    };
    // connect keeps its own copy of each action, so the local table may go when the function
    // returns. Only the title is translated; the object name stays the same in every language.
    for (const auto& button : kButtons) {
        auto* push = new QPushButton(TranslateString(button.title), pane);
        push->setObjectName(button.name);
        connect(push, &QPushButton::clicked, this, button.action);
        row->addWidget(push);
    }
    row->addStretch(1);
    layout->addLayout(row);
    // From here the pane owns the web view and deletes it with itself. The stretch of 1 gives the
    // view all the height that the button row leaves.
    infoWebView->setParent(pane);
    layout->addWidget(infoWebView, 1);
    return pane;
}

// Adds or removes only the tab; the page widget itself stays, and loginPage remains valid while it
// is hidden.
void mac60Controller::ShowLoginPage(bool shown) {
    if (!shown) {
        callPage->RemoveTab(kLoginTab);
        return;
    }
    callPage->AddTab(kLoginTab);
    // The title belongs to the tab, not to the page, so it is set again after each adding. indexOf
    // gives -1 when the page has no tab, and then there is nothing to name.
    const int index = callPage->tabView->indexOf(loginPage);
    if (index >= 0)
        callPage->tabView->setTabText(index, TranslateString("Login"));
}

void mac60Controller::UpdateTelephoneNumber(const std::string& number) { dialPad->UpdateTelephoneNumber(number); }

// Runs another entry of actions_ by name. The lookup happens at the click, so the page's own
// operations may be added after the ones that call them. find is used because operator[] would
// insert an empty function for an unknown name, and calling that throws; an unknown name is only
// traced.
void mac60Controller::RunPageAction(const char* name) {
    auto found = actions_.find(name);
    if (found != actions_.end())
        found->second();
    else
        app_.Trace("%s - not handled yet", name);
}

void mac60Controller::OnServerPage(const char* path) {
    idleWebView->LoadAddress(std::string("http://") + Text(app_.ldap_server) + path);
}

// Fills actions_ with operations that read the window's state when they run, not now. Assigning by
// name replaces an earlier entry of the same name, so the order of the functions filling the map
// matters if names overlap.
void mac60Controller::AddSettingsActions() {
    actions_["OnLogin"] = [this] { login->Logic().OnLogin(); };
    // Dials the last number again with an empty name; the marker in the extension argument is what
    // sets this call apart from an ordinary redial.
    actions_["OnRingBack"] = [this] {
        app_.Trace("RingBackWhenFree pressed");
        UString name;
        UString number(app_.lastNumber);
        UString extension("*RingBackWhenFree*");
        app_.PhoneDial(name, number, extension);
    };
    actions_["OnHome"] = [this] {
        UString home(app_.homePage);
        app_.PostURL(home, false);
    };
    actions_["OnMessages"] = [this] { app_.PageNext(CPhoneApp::PgRedial); };
    actions_["DialOnLastNumberRedial"] = [this] { app_.PageNext(CPhoneApp::PgRedial); };
    actions_["DialOnContacts"] = [this] { app_.PageNext(CPhoneApp::PgDirectory); };
    // The items whose meaning is the page's.
    actions_["OnInfo"] = [this] {
        // On the redial and messages pages the item adds a contact, just as OnAddContact does; on
        // the directory page it opens the details. Every other page gets the about box.
        const std::string tab = callPage->SelectedTab();
        if (tab == "LastNumberRedialPage")
            RunPageAction("RedialOnAddContact");
        else if (tab == "MessagesPage")
            RunPageAction("MsgsOnAddContact");
        else if (tab == "DirectoryPage")
            RunPageAction("DirOnDetails");
        else
            OnAbout();
    };
    // The contact's notes, from the directory page only.
    actions_["OnNotes"] = [this] {
        // On any other page the click does nothing and leaves no trace, unlike a name that
        // RunPageAction cannot find.
        if (callPage->SelectedTab() == "DirectoryPage")
            RunPageAction("DirOnNotes");
    };
    // The directory's operation is the fallback here, so it also runs from pages that are neither
    // redial, messages nor directory. OnChoose below follows the same pattern.
    actions_["OnAddContact"] = [this] {
        const std::string tab = callPage->SelectedTab();
        if (tab == "LastNumberRedialPage")
            RunPageAction("RedialOnAddContact");
        else if (tab == "MessagesPage")
            RunPageAction("MsgsOnAddContact");
        else
            RunPageAction("DirOnAddContact");
    };
    actions_["OnChoose"] = [this] {
        const std::string tab = callPage->SelectedTab();
        if (tab == "LastNumberRedialPage")
            RunPageAction("RedialOnChoose");
        else if (tab == "MessagesPage")
            RunPageAction("MsgsOnChoose");
        else
            RunPageAction("DirOnChoose");
    };
    // Has no fallback: on the directory page, or on the voicemail page without a current call,
    // nothing is cleared. The voicemail case sends a digit into the call, so it needs one.
    actions_["OnClear"] = [this] {
        const std::string tab = callPage->SelectedTab();
        if (tab == "LastNumberRedialPage") {
            RunPageAction("RedialOnClear");
        } else if (tab == "MessagesPage") {
            RunPageAction("MsgsOnClear");
        } else if (tab == CallPage::kVoicemailTab && app_.current_call != nullptr) {
            // The mailbox's key for deleting the message.
            UString digit("3");
            CallRecord::PostCallMessage(app_.current_call, CallMsg::DialDigits, &digit, nullptr, nullptr, nullptr,
                                        0);
        }
    };
}

void mac60Controller::OnQuickSettingsMenu() {
    // Giving the window as context cancels the pending call if the window is destroyed first.
    // Calls are not merged: two toggles within 100 ms run OnQuickSettings twice.
    QTimer::singleShot(kQuickSettingsDelayMs, this, [this] { quickSettings->Logic().OnQuickSettings(); });
}

// Needs prefs and the toolbar prototypes already made, since it reads both at once; the panels are
// reached only when an item is triggered.
void mac60Controller::AddSettingsMenus(QMenu* program, QMenu* view, QMenu* help) {
    // The shortcut is put on the toolbar's prototype action instead of a menu entry, and is left
    // out if there is no such prototype. Qt maps CTRL to the Command key on macOS.
    QAction* loginItem = Prototype("Login");
    if (loginItem != nullptr)
        loginItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    // value(1) is the second entry, or null when there is none, and a null position means
    // appending. A menu of A and B becomes A, separator, B.
    program->insertSeparator(program->actions().value(1));
    QAction* logout = new QAction(TranslateString("Log Out"), program);
    logout->setObjectName("OnLogout");
    connect(logout, &QAction::triggered, this, [this] { login->Logic().OnLogout(); });
    QAction* userPrefs = new QAction(TranslateString("User Preferences..."), program);
    userPrefs->setObjectName("OnUserPreferences");
    connect(userPrefs, &QAction::triggered, this, [this] { userPreferences->Logic().OnUserPreferences(); });
    QAction* code = new QAction(TranslateString("Account Code..."), program);
    code->setObjectName("OnAccountCode");
    connect(code, &QAction::triggered, this, [this] { accountcode->OnAccountCode(); });
    // Looked up again because the second entry is now the separator just inserted. The three items
    // go in front of it in list order: A, Log Out, User Preferences, Account Code, separator, B.
    QAction* before = program->actions().value(1);
    program->insertActions(before, {logout, userPrefs, code});

    QAction* strip = view->addAction(TranslateString("Quick Settings"));
    strip->setObjectName("OnQuickSettingsMenu");
    strip->setCheckable(true);
    // The stored state is set before toggled is connected; otherwise showing it would write the
    // setting back and run the quick-settings action during start-up.
    strip->setChecked(prefs->Flag("QuickSettingsEnable"));
    connect(strip, &QAction::toggled, this, [this](bool on) {
        prefs->Set("QuickSettingsEnable", on ? "1" : "0");
        OnQuickSettingsMenu();
    });

    QAction* helpPage = help->addAction(TranslateString("Help Pages"));
    connect(helpPage, &QAction::triggered, this, [this] { OnServerPage("/help/"); });
    QAction* manager = help->addAction(TranslateString("Manager Pages"));
    connect(manager, &QAction::triggered, this, [this] { OnServerPage("/manager/"); });
}
