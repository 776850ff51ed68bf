/*
 * Builds the program's main window and joins its pages, toolbars and menus to the phone
 * application. The constructor makes the widgets and the bridge that wakes the window from another
 * thread; AwakeFromNib then creates the controller, starts the phone application and builds the
 * toolbars and menus. User input runs through a table from action names to functions, while
 * requests from the phone application arrive through the controller and are mostly passed on to
 * the logic object of a page. Wakes from the bridge become posted events, which are polled on the
 * window's own thread. Closing and destruction share one shutdown that runs once.
 */
#include "app/desktop/mac60Controller.h"

#include "app/call/TranslateString.h"
#include "app/desktop/AccountCodePanel.h"
#include "app/desktop/AudioPreferences.h"
#include "app/desktop/CallPage.h"
#include "app/desktop/CallPageWidgets.h"
#include "app/desktop/MessagesPage.h"
#include "app/desktop/MessagesPageWidgets.h"
#include "app/desktop/VoicemailPage.h"
#include "app/desktop/VoicemailPageWidgets.h"
#include "app/desktop/LoginKeypadWidgets.h"
#include "app/desktop/LoginPanelWidgets.h"
#include "app/desktop/DirectoryPage.h"
#include "app/desktop/DirectoryWidgets.h"
#include "app/desktop/FavouritesMatrix.h"
#include "app/desktop/FavouritesWidgets.h"
#include "app/desktop/PartnerDefaults.h"
#include "app/desktop/PreferencesPanel.h"
#include "app/desktop/QuickSettingsWidgets.h"
#include "app/desktop/SafeWebView.h"
#include "app/desktop/ScriptHook.h"
#include "app/desktop/SecretStore.h"
#include "app/desktop/SettingsDefaults.h"
#include "app/desktop/StringTable.h"
#include "app/desktop/ToolbarTable.h"
#include "app/desktop/TransferServer.h"
#include "app/desktop/UserPreferencesSheet.h"
#include "app/desktop/mController.h"
#include "app/phone/CPhoneApp.h"
#include "app/phone/DirEntry.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QCoreApplication>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QSizePolicy>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyle>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace {

// OnInitTimer runs this long after the window is set up.
constexpr int kInitTimerMs = 2000;

// Group and key under which the divider's position is saved. The second is also the splitter's
// object name. Changing either string makes a position saved earlier unreachable, and the initial
// widths are used again.
constexpr const char* kSplitPositions = "NSSplitViewPositions";
constexpr const char* kSplitName = "SplitView";

// Freedesktop icon names for the toolbar images, and the style's own icon
// when the desktop's theme has none.
struct ImageName {
    // The name that toolbar items and SetToolbarImage callers use; it is compared exactly,
    // including case and spaces.
    const char* image;
    const char* theme;
    QStyle::StandardPixmap fallback;
};

// The table is searched from the top and the first match wins, so a second entry with the same
// name would have no effect. Different names may share one icon: "record" and "greetrecord" both
// use "media-record".
const ImageName kImages[] = {
    {"reject", "call-stop", QStyle::SP_DialogCancelButton},
    {"answer", "call-start", QStyle::SP_DialogYesButton},
    {"forward", "go-next", QStyle::SP_ArrowForward},
    {"hold", "media-playback-pause", QStyle::SP_MediaPause},
    {"add note", "document-new", QStyle::SP_FileDialogNewFolder},
    {"record", "media-record", QStyle::SP_DialogSaveButton},
    {"dial", "input-dialpad", QStyle::SP_ComputerIcon},
    {"information", "dialog-information", QStyle::SP_MessageBoxInformation},
    {"conference", "system-users", QStyle::SP_DirHomeIcon},
    {"switch", "view-refresh", QStyle::SP_BrowserReload},
    {"message", "mail-unread", QStyle::SP_FileDialogDetailedView},
    {"missed call", "call-missed", QStyle::SP_MessageBoxWarning},
    {"record2", "mail-mark-unread", QStyle::SP_MessageBoxCritical},
    {"refresh", "view-refresh", QStyle::SP_BrowserReload},
    {"contacts", "x-office-address-book", QStyle::SP_FileDialogContentsView},
    {"redial", "edit-redo", QStyle::SP_ArrowUp},
    {"home", "go-home", QStyle::SP_DirHomeIcon},
    {"back", "go-previous", QStyle::SP_ArrowBack},
    {"stop", "process-stop", QStyle::SP_BrowserStop},
    {"mute(off)", "audio-input-microphone", QStyle::SP_MediaVolume},
    {"mute(on)", "microphone-sensitivity-muted", QStyle::SP_MediaVolumeMuted},
    {"greetrecord", "media-record", QStyle::SP_DialogSaveButton},
    {"blacklist", "action-unavailable", QStyle::SP_DialogDiscardButton},
    {"clear2", "edit-delete", QStyle::SP_TrashIcon},
    {"new contact", "contact-new", QStyle::SP_FileDialogNewFolder},
    {"forward message", "mail-forward", QStyle::SP_ArrowRight},
    {"save message", "document-save", QStyle::SP_DialogSaveButton},
    {"play message", "media-playback-start", QStyle::SP_MediaPlay},
    {"select", "object-select", QStyle::SP_DialogApplyButton},
    {"login", "system-log-out", QStyle::SP_DialogOkButton},
    {"conference2", "network-workgroup", QStyle::SP_DialogApplyButton},
    {"answeredcall", "call-start", QStyle::SP_DialogYesButton},
    {"missed call3", "call-incoming", QStyle::SP_MessageBoxQuestion},
};

// Reads the bytes as UTF-8, which is what QString::fromStdString expects.
QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// The number is registered on the first call and kept for the life of the process. The bridge's
// thread and the window's thread both ask for it; initialisation of a local static runs once even
// when two threads arrive together, so both see the same type.
QEvent::Type mac60Controller::AppEventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// An unknown name gives an empty icon, not an error; an item given that icon shows its text alone.
QIcon mac60Controller::Image(const std::string& name) {
    for (const ImageName& entry : kImages)
        if (name == entry.image)
            return QIcon::fromTheme(entry.theme, QApplication::style()->standardIcon(entry.fallback));
    return QIcon();
}

// ---- init ---------------------------------------------------------------------------

mac60Controller::mac60Controller(CPhoneApp& app, int argc, char** argv) : app_(app), argc_(argc), argv_(argv) {
    // The defaults must exist before the pages and panels, which are handed a reference to them.
    // There is no controller yet at the end of construction, so callbacks set up here have to
    // allow for a null cpp_controller until AwakeFromNib has run.
    setObjectName("theWindow");
    title_ = QCoreApplication::applicationName();
    setWindowTitle(title_);
    prefs = new SettingsDefaults(this);
    connect(prefs, &SettingsDefaults::Changed, this, &mac60Controller::OnDefaultChanged);
    scripts_ = std::make_unique<ScriptHook>(ScriptHook::UserFolder());

    // The bridge's thread waits for the kernel event and posts one event
    // per wake; postEvent neither blocks nor waits for the main thread.
    transferServer_ = std::make_unique<TransferServer>([this] {
        // Allocated on the heap because postEvent takes ownership, and Qt deletes the event after
        // delivery.
        auto* request = new QEvent(AppEventType());
        // Qt's queue orders the hand-over with locks of its own, which the
        // thread checker does not see; this counter says it too.
        posted_.fetch_add(1, std::memory_order_release);
        QCoreApplication::postEvent(this, request);
    });
    transferServer_->Connect();

    BuildPages();
    BuildFloatingPanel();
    preferences = new PreferencesPanel(*prefs, this);
    BuildSettingsPanels();
}

// The order matters. Shutdown tests cpp_controller to decide whether the phone application needs
// UnInit, so it runs while the controller still exists. The bridge is stopped next, because
// StartMain gave it the controller's event and its callback posts to this window.
mac60Controller::~mac60Controller() {
    Shutdown();
    transferServer_->Stop();
    // The controller's triggers belong to this thread: they go before the
    // window's widgets do.
    cpp_controller.reset();
    // The call page's logic goes before the widgets it follows.
    delete callPage;
    callPage = nullptr;
}

// The order follows the constructor arguments: the web views, the voicemail and messages pages,
// the lamp panel, the directory and the favourites are made before the call page, which takes
// several of them as tabs. Moving the call page up would hand it null or unset pointers.
void mac60Controller::BuildPages() {
    splitView = new QSplitter(Qt::Horizontal, this);
    splitView->setObjectName(kSplitName);
    splitView->setChildrenCollapsible(false);
    // The first pane holds the favourites.
    auto* favourites_pane = new QWidget(splitView);
    favourites_pane->setObjectName("favPane");
    // RestoreSplitPosition applies the same minimum when it works out the saved width, so the two
    // agree on the narrowest pane.
    favourites_pane->setMinimumWidth(static_cast<int>(kMinPane));
    idleWebView = new SafeWebView();
    idleWebView->setObjectName("idleWebView");
    infoWebView = new SafeWebView();
    infoWebView->setObjectName("infoWebView");

    voicemailPage = new VoicemailPageWidgets(*this, app_);
    // These three are second pointers to widgets that belong to the voicemail page; VmInfo,
    // VmDetail and VmSetURL write through them.
    vmInfo = voicemailPage->vmInfo;
    vmDetail = voicemailPage->vmDetail;
    vmWebView = voicemailPage->vmWebView;
    messagesPage = new MessagesPageWidgets(*this, app_);

    // The idle page is the one fixed tab; the call and voicemail pages have
    // tabs while they are needed.
    blfPanel = new QWidget(this, Qt::Tool);
    // A Qt::Tool child is a separate small window that stays with the main one. It is made before
    // the favourites because their constructor receives it.
    blfPanel->setObjectName("blfPanel");
    blfPanel->setWindowTitle(TranslateString("Busy Lamps"));
    blfPanel->resize(300, 200);
    directory = new DirectoryWidgets(*this, app_, *prefs);
    favourites = new FavouritesWidgets(*this, app_, *prefs, favourites_pane, blfPanel);
    callPage = new CallPageWidgets(*this, app_, *prefs,
                                   {{CallPage::kIdleTab, idleWebView},
                                    {"DirectoryPage", directory->directoryPage},
                                    {"PickupPage", favourites->pickupPage},
                                    {MessagesPage::kMessagesTab, messagesPage->messagesPage},
                                    {MessagesPage::kRedialTab, messagesPage->redialPage}},
                                   BuildInfoPane());
    // Set afterwards because the two need each other: the call page's constructor takes the
    // directory's widget as a tab, and only then is there a call page to point back.
    callPage->directory = directory;
    BuildFavouritesAndDirectory(favourites_pane);
    callPage->AddPage(CallPage::kVoicemailTab, voicemailPage->voicemailPage);
    // The callbacks look at cpp_controller when they are run, not when they are set. It is null
    // before AwakeFromNib and again once the destructor has reset it, and in both cases the press
    // is ignored.
    callPage->Page().onNewNote = [this] {
        if (cpp_controller)
            cpp_controller->OnNewNote();
    };
    callPage->Page().onDrawerRedial = [this] {
        if (cpp_controller)
            cpp_controller->StopAlert(true);
    };
    splitView->addWidget(favourites_pane);
    // The quick-settings strip sits below the pages.
    auto* pagesPane = new QWidget(splitView);
    auto* pagesLayout = new QVBoxLayout(pagesPane);
    pagesLayout->setContentsMargins(0, 0, 0, 0);
    pagesLayout->setSpacing(0);
    pagesLayout->addWidget(callPage->tabView, 1);
    quickSettings = new QuickSettingsWidgets(app_, *prefs, pagesPane);
    quickSettings->hide();
    pagesLayout->addWidget(quickSettings);
    splitView->addWidget(pagesPane);
    // Pane 1, the pages, takes the extra width when the window grows; the favourites pane keeps
    // its stretch of 0 and so roughly its width.
    splitView->setStretchFactor(1, 1);
    // Room for two columns of favourites until the user moves the divider.
    splitView->setSizes({2 * (2 * std::max(prefs->Integer("favWidth"), 20) + FavouritesWidgets::kSpacing) +
                             FavouritesWidgets::kPaneMargin,
                         800});
    setCentralWidget(splitView);
    // The signal comes from moving the handle and not from setSizes, so neither the initial widths
    // nor a restored position is written back as if the user had chosen it.
    connect(splitView, &QSplitter::splitterMoved, this, [this] { SaveSplitPosition(); });

    // The first call creates the status bar; without one the status tips given to the toolbar
    // actions would have nowhere to appear.
    statusBar();
}

// Runs after the call page exists, since its search field is handed to the directory at the end.
// The answer and transfer callbacks reach the call page through the member each time they run.
void mac60Controller::BuildFavouritesAndDirectory(QWidget*) {
    favourites->onUpdateDirInfo = [this] {
        // The directory page shows a selection whenever it has rows.
        if (directory->SelectedRow() < 0)
            directory->SelectRow(0);
        UpdateDirInfo();
    };
    DirectoryPage& page = directory->Page();
    page.onInfoChanged = [this] { UpdateDirInfo(); };
    page.onAnswer = [this] { callPage->Page().CallOnAnswer(); };
    page.onTransfer = [this] { callPage->Page().CallOnTransfer(); };
    directory->showMessagePage = favourites->Matrix().showMessagePage;
    directory->AddSearchField(callPage->callTypeAhead, DirectoryPage::kCallField);
}

// The selected row may have no entry, for instance when nothing is selected. The text is then set
// to empty, so details of an earlier selection do not stay on screen.
void mac60Controller::UpdateDirInfo() {
    const DirEntry* entry = app_.DirResult(directory->SelectedRow());
    directory->SetInfoText(
        entry != nullptr ? favourites->Matrix().InfoFor(static_cast<const char*>(const_cast<UString&>(entry->telephoneNumber)))
                         : "");
}

void mac60Controller::BuildFloatingPanel() {
    // The panel can appear while the user is typing in another program. These flags, together with
    // WA_ShowWithoutActivating below, keep the keyboard focus where it was, both when the panel is
    // shown and when it is clicked.
    floatingPanel = new QWidget(this, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                          Qt::WindowDoesNotAcceptFocus);
    floatingPanel->setObjectName("floatingPanel");
    // With no frame and a translucent background, just the text is visible over what lies beneath.
    floatingPanel->setAttribute(Qt::WA_TranslucentBackground);
    floatingPanel->setAttribute(Qt::WA_ShowWithoutActivating);
    floatingPanel->resize(kFloatingWidth, kFloatingHeight);
    floatingText = new QLabel(floatingPanel);
    floatingText->setObjectName("floatingText");
    floatingText->setWordWrap(true);
    // Callers' names and numbers are shown as they came, never as markup.
    floatingText->setTextFormat(Qt::PlainText);
    floatingText->setAlignment(Qt::AlignCenter);
    QFont font = floatingText->font();
    font.setPointSize(28);
    font.setBold(true);
    floatingText->setFont(font);
    // The stored text is parsed as a colour first, and the style sheet gets the parsed form. "red"
    // becomes "#ff0000"; an empty or unreadable value falls back to green, "#00ff00". The raw
    // default therefore cannot break the style sheet.
    QColor colour(Q(prefs->String("FloatingTextColor")));
    if (!colour.isValid())
        colour = Qt::green;
    floatingText->setStyleSheet(QString("color: %1;").arg(colour.name()));
    auto* layout = new QVBoxLayout(floatingPanel);
    layout->addWidget(floatingText);
    // There may be no primary screen, in which case the panel keeps its default place. Otherwise
    // half its size is taken from the centre of the free area, because move sets the top left
    // corner.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        floatingPanel->move(area.center() - QPoint(kFloatingWidth / 2, kFloatingHeight / 2));
    }
}

// Needs BuildToolbars to have run: the Actions menu adds the very QAction objects made there, so a
// later change of icon or enabled state shows in the menu too.
void mac60Controller::BuildMenus() {
    QMenu* program = menuBar()->addMenu(TranslateString("&Phone"));
    QAction* preferencesItem = program->addAction(TranslateString("Preferences..."));
    // On macOS the role moves the entry to the application menu, whatever its translated text;
    // elsewhere it stays here.
    preferencesItem->setMenuRole(QAction::PreferencesRole);
    connect(preferencesItem, &QAction::triggered, this, [this] { OnPreferences(); });
    program->addSeparator();
    QAction* quit = program->addAction(TranslateString("Quit"));
    quit->setShortcut(QKeySequence::Quit);
    // Quitting goes through close so that closeEvent can shut the phone application down before
    // the event loop ends.
    connect(quit, &QAction::triggered, this, [this] { close(); });

    // Every toolbar item, also those no toolbar shows by default.
    QMenu* actions = menuBar()->addMenu(TranslateString("&Actions"));
    // The list is asked for with the same IndirectPartner value as in BuildToolbars; a different
    // value could name an item that has no prototype, and addAction would get a null pointer.
    for (const ToolbarTable::Item& item : ToolbarTable::Items(IndirectPartner))
        actions->addAction(Prototype(item.identifier));

    QMenu* view = menuBar()->addMenu(TranslateString("&View"));
    for (const std::string& identifier : ToolbarTable::Toolbars()) {
        QAction* show = view->addAction(Q(identifier));
        // The identifier is captured by copy because the loop variable is gone by the time the
        // entry is chosen. The toolbar is looked up at that moment, and ShowToolbar ignores a null
        // result.
        connect(show, &QAction::triggered, this, [this, identifier] { ShowToolbar(Toolbar(identifier)); });
    }
    view->addSeparator();
    QAction* lamps = view->addAction(TranslateString("Busy Lamps"));
    connect(lamps, &QAction::triggered, this, [this] { blfPanel->show(); });

    QMenu* help = menuBar()->addMenu(TranslateString("&Help"));
    QAction* about = help->addAction(TranslateString("About"));
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, [this] { OnAbout(); });
    AddSettingsMenus(program, view, help);
}

// ---- toolbars -----------------------------------------------------------------------

void mac60Controller::BuildToolbars() {
    // The web toolbar's own items drive the idle page's browser.
    actions_["OnStop"] = [this] { idleWebView->stop(); };
    // The keys in this table must match the action names in ToolbarTable exactly. A key with a
    // typing error is not reported; its item simply ends up disabled at the end of this method.
    actions_["OnForward"] = [this] { idleWebView->forward(); };
    actions_["OnBack"] = [this] { idleWebView->back(); };
    actions_["OnRefresh"] = [this] { idleWebView->reload(); };
    // The call page's buttons.
    CallPage& calls = callPage->Page();
    // One button has two meanings, chosen by the tab selected when it is pressed: on the voicemail
    // tab it goes back a page, on other tabs it rejects the call.
    actions_["OnReject"] = [this, &calls] {
        if (callPage->SelectedTab() == CallPage::kVoicemailTab)
            app_.PagePrevious();
        else
            calls.CallOnReject();
    };
    // The lambdas hold a reference to the page's logic object, not to a local copy, so they may
    // run after this method returns but not after the destructor has deleted the call page.
    actions_["CallOnAnswer"] = [&calls] { calls.CallOnAnswer(); };
    actions_["CallOnTransfer"] = [&calls] { calls.CallOnTransfer(); };
    actions_["CallOnHold"] = [&calls] { calls.CallOnHold(); };
    actions_["CallOnAddNote"] = [&calls] { calls.CallOnAddNote(); };
    actions_["CallOnRecord"] = [&calls] { calls.CallOnRecord(); };
    actions_["CallOnToneDial"] = [&calls] { calls.CallOnToneDial(); };
    actions_["CallOnConference"] = [&calls] { calls.CallOnConference(); };
    actions_["CallOnSwitch"] = [&calls] { calls.CallOnSwitch(); };
    actions_["CallOnVoicemail"] = [&calls] { calls.CallOnVoicemail(); };
    actions_["OnMute"] = [&calls] { calls.OnMute(); };
    // The messages, redial and voicemail pages' items.
    MessagesPage& messages = messagesPage->Page();
    actions_["MsgsOnRecord"] = [&messages] { messages.MsgsOnRecord(); };
    actions_["MsgsOnGreeting"] = [&messages] { messages.MsgsOnGreeting(); };
    actions_["MsgsOnGreetingPermanent"] = [&messages] { messages.MsgsOnGreetingPermanent(); };
    actions_["OnNuisance"] = [&messages] { messages.OnNuisance(); };
    // The page-wide items (Clear, Choose, Add Contact) on the selected row
    // of the tab shown.
    const struct {
        // Each row pairs an action name with a list and the method to run on it. Clear, Choose and
        // Add Contact appear twice, once for the messages and once for the call list, so
        // "RedialOnClear" runs MessageClear on kCallList.
        const char* name;
        MessageList list;
        void (MessagesPage::*action)(MessageList, int);
    } kRowItems[] = {
        {"MsgsOnClear", MessageList::kMessages, &MessagesPage::MessageClear},
        {"RedialOnClear", MessageList::kCallList, &MessagesPage::MessageClear},
        {"MsgsOnChoose", MessageList::kMessages, &MessagesPage::MessageChoose},
        {"RedialOnChoose", MessageList::kCallList, &MessagesPage::MessageChoose},
        {"MsgsOnAddContact", MessageList::kMessages, &MessagesPage::MessageAddContact},
        {"RedialOnAddContact", MessageList::kCallList, &MessagesPage::MessageAddContact},
    };
    // The row is captured by copy, since the table is a local array that ends with this method.
    for (const auto& item : kRowItems)
        actions_[item.name] = [&messages, item] { messages.OnSelected(item.list, item.action); };
    // The directory page's items.
    DirectoryPage& directoryItems = directory->Page();
    actions_["DirOnDetails"] = [&directoryItems] { directoryItems.DirOnDetails(); };
    actions_["DirOnAddContact"] = [&directoryItems] { directoryItems.DirOnAddContact(); };
    actions_["DirOnChoose"] = [&directoryItems] { directoryItems.DirOnChoose(); };
    actions_["DirOnNotes"] = [&directoryItems] { directoryItems.OnNotes(); };
    VoicemailPage& voicemail = voicemailPage->Page();
    actions_["VmOnForward"] = [&voicemail] { voicemail.VmOnForward(); };
    actions_["VmOnSave"] = [&voicemail] { voicemail.Press(VoicemailPage::kSave); };
    actions_["VmOnReplay"] = [&voicemail] { voicemail.Press(VoicemailPage::kReplay); };
    // Has to come before the enabling loop below, which counts an item as usable when its action
    // name is in the table.
    AddSettingsActions();
    // Makes the one QAction that stands for each item. They must be stored in toolbarItems_ before
    // the toolbars are made, because MakeToolbar finds its entries there.
    for (const ToolbarTable::Item& item : ToolbarTable::Items(IndirectPartner)) {
        auto* action = new QAction(Image(item.image), item.label, this);
        action->setObjectName(item.identifier);
        action->setIconText(item.label);
        action->setToolTip(item.toolTip);
        action->setStatusTip(item.paletteLabel);
        const std::string name = item.action;
        connect(action, &QAction::triggered, this, [this, name] {
            // The function is looked up at each press, so an entry replaced later takes effect
            // without reconnecting; a name with no entry does nothing.
            auto found = actions_.find(name);
            if (found != actions_.end())
                found->second();
        });
        toolbarItems_[item.identifier] = action;
    }
    for (const std::string& identifier : ToolbarTable::Toolbars())
        toolbars_[identifier] = MakeToolbar(identifier);
    for (const ToolbarTable::Item& item : ToolbarTable::Items(IndirectPartner))
        SetToolbarItemEnabled(item.identifier, actions_.count(item.action) != 0);
    // Indexing would add a null entry if the table had no such toolbar, and ShowToolbar would then
    // leave the window without one.
    ShowToolbar(toolbars_["webToolbar"]);
}

// Builds a toolbar from its list of default entries. A plain space is drawn as a separator, a
// flexible space becomes an expanding widget that pushes the items after it to the far end, and an
// entry with no prototype is skipped.
QToolBar* mac60Controller::MakeToolbar(const std::string& identifier) {
    auto* toolbar = new QToolBar(Q(identifier), this);
    toolbar->setObjectName(Q(identifier));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar->setIconSize(QSize(32, 32));
    toolbar->setMovable(false);
    for (const std::string& entry : ToolbarTable::DefaultItems(identifier)) {
        if (entry == ToolbarTable::kSpace || entry == ToolbarTable::kSeparator) {
            toolbar->addSeparator();
        } else if (entry == ToolbarTable::kFlexibleSpace) {
            auto* spacer = new QWidget(toolbar);
            spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            toolbar->addWidget(spacer);
        } else if (QAction* prototype = Prototype(entry)) {
            toolbar->addAction(prototype);
        }
    }
    addToolBar(Qt::TopToolBarArea, toolbar);
    // Toolbars start hidden; ShowToolbar brings one up and keeps track of it in shownToolbar_.
    toolbar->hide();
    return toolbar;
}

// Keeps the rule that one of these toolbars at most is visible. Null leaves the present toolbar in
// place, and asking for the one already shown returns early, which avoids hiding and showing it
// again.
void mac60Controller::ShowToolbar(QToolBar* toolbar) {
    if (toolbar == nullptr || toolbar == shownToolbar_)
        return;
    if (shownToolbar_ != nullptr)
        shownToolbar_->hide();
    shownToolbar_ = toolbar;
    toolbar->show();
}

// Uses find so that asking for an unknown identifier returns null without adding an entry to the
// map. Prototype does the same for the items.
QToolBar* mac60Controller::Toolbar(const std::string& identifier) {
    auto found = toolbars_.find(identifier);
    return found == toolbars_.end() ? nullptr : found->second;
}

QAction* mac60Controller::Prototype(const std::string& identifier) {
    auto found = toolbarItems_.find(identifier);
    return found == toolbarItems_.end() ? nullptr : found->second;
}

// An identifier without a prototype is ignored and the change is not run. That covers items left
// out of the list as well as calls made before BuildToolbars.
void mac60Controller::SetToolbarItem(const std::string& identifier, const std::function<void(QAction*)>& change) {
    // One action stands for the item in every toolbar and menu: changing
    // the prototype changes them all.
    if (QAction* prototype = Prototype(identifier))
        change(prototype);
}

void mac60Controller::SetToolbarItemEnabled(const std::string& identifier, bool enabled) {
    SetToolbarItem(identifier, [enabled](QAction* action) { action->setEnabled(enabled); });
}

// Asks the static table and actions_, not the QActions, so it works before those are made,
// provided actions_ has been filled. It is the same test that decides whether an item starts
// enabled.
bool mac60Controller::HasAction(const std::string& identifier) {
    const ToolbarTable::Item* item = ToolbarTable::Find(identifier);
    return item != nullptr && actions_.count(item->action) != 0;
}

void mac60Controller::SetToolbarImage(const std::string& identifier, const std::string& image) {
    // The icon is built once, outside the lambda. Capturing it by reference is enough because
    // SetToolbarItem runs the change before it returns.
    const QIcon icon = Image(image);
    SetToolbarItem(identifier, [&icon](QAction* action) { action->setIcon(icon); });
}

// ---- start-up -----------------------------------------------------------------------

void mac60Controller::AwakeFromNib() {
    RestoreSplitPosition();
    // The first language name, such as "en-GB", goes into the file name as it is. "en" is used
    // when the system gives no languages, not when the file for the first one cannot be found.
    const QString language = QLocale::system().uiLanguages().value(0, "en");
    StringTable::Program().Load(
        QStandardPaths::locate(QStandardPaths::GenericDataLocation, "tyxora/strings/" + language + ".strings")
            .toStdString());

    // Runs before InitUI because that starts the phone application with the window's settings,
    // which the partner's values may change.
    if (PartnerDefaults::Apply(argc_))
        PartnerDefaults::ApplyTo(app_, *prefs, [](const char* key) {
            // The reason tells two empty results apart: rfind with position 0 tests whether it
            // begins with "credential store:", and just those cases are logged. The log line
            // carries the key and the reason but not the secret.
            std::string why;
            std::string secret = SecretStore::Read(key, &why);
            // A code never stored is no news; a store that cannot be asked is.
            if (secret.empty() && why.rfind("credential store:", 0) == 0)
                std::printf("AwakeFromNib - %s not read: %s\n", key, why.c_str());
            return secret;
        });

    // The controller is stored in the member before InitUI starts the phone application, so window
    // code that runs during the start already finds it. Init comes first, and login is started
    // after the favourites.
    cpp_controller = std::make_unique<mController>(this, *prefs, app_, *scripts_);
    cpp_controller->Init();
    cpp_controller->InitUI(argc_, argv_);
    favourites->Start();
    cpp_controller->StartLogin(true);

    // The toolbars come before the menus, which share their actions. A change to an item asked for
    // earlier, for example during login, found no prototype and was dropped; the CallSetButtons
    // call below brings the call items up to date.
    BuildToolbars();
    BuildMenus();
    // The call items as the phone is now.
    callPage->Page().CallSetButtons();
    // Passing this as the context cancels the call if the window is destroyed before the time is
    // up.
    QTimer::singleShot(kInitTimerMs, this, [this] { OnInitTimer(); });

    std::printf("Language %s hello=%s\n", language.toUtf8().constData(), TranslateString("hello"));
    os_print("starting transfer server");
    // Left until here because it needs the controller's event, which exists only after the
    // controller has been made.
    transferServer_->StartMain(cpp_controller->event);
    os_print("finished awakeFromNib Language = %s", language.toUtf8().constData());
}

void mac60Controller::OnInitTimer() {
    os_print("OnInitTimer");
    quickSettings->Logic().OnQuickSettings();
}

bool mac60Controller::event(QEvent* event) {
    // Pairs with the release increment in the bridge's callback: once that count is seen, what the
    // bridge's thread wrote before posting is visible here too. The value itself is not used.
    posted_.load(std::memory_order_acquire);
    if (event->type() == AppEventType()) {
        HandleAppEvent();
        return true;
    }
    // Other events must reach the base class, or painting, layout and closing of the window would
    // stop working.
    return QMainWindow::event(event);
}

// A wake handled without a controller, before AwakeFromNib or during destruction, is dropped.
void mac60Controller::HandleAppEvent() {
    if (!cpp_controller)
        return;
    cpp_controller->ValidateThread();
    // A text thrown by a trigger's action must not unwind through the
    // window's event loop.
    try {
        // One posted event leads to one poll. An exception caught below ends that poll and is
        // logged, and the event still counts as handled.
        OSTrigger::TLSPoll();
    } catch (const char* text) {
        os_print("HandleAppEvent::ERROR=%s", text);
    } catch (const std::exception& e) {
        os_print("HandleAppEvent::ERROR=%s", e.what());
    }
}

// ---- closing ------------------------------------------------------------------------

void mac60Controller::closeEvent(QCloseEvent* event) {
    os_print("Closing - name %s", objectName().toUtf8().constData());
    // The phone application is shut down before the close is accepted, while the window can still
    // take its calls. The explicit quit ends the program even if another window, such as the lamp
    // panel, is open.
    Shutdown();
    event->accept();
    QCoreApplication::quit();
}

// Called from closeEvent and again from the destructor. The flag is set before the work starts, so
// a call that comes back in during UnInit returns at once.
void mac60Controller::Shutdown() {
    if (shutDown_)
        return;
    shutDown_ = true;
    // Without a controller AwakeFromNib has not started the phone application, so there is nothing
    // to undo. Waiting for the scripts comes last so that it also covers a script started during
    // UnInit.
    if (cpp_controller)
        app_.UnInit();
    scripts_->Wait();
}

// ---- user defaults and the split view -----------------------------------------------

void mac60Controller::OnDefaultChanged(const QString& key, const QString& value) {
    std::printf("observeValueForKeyPath:%s\n", key.toUtf8().constData());
    // "mobility" is the one default acted on here. "1" disables the setting; "0" enables it, and
    // so does an empty or non-numeric text, because toInt returns 0 for those.
    if (key == "mobility")
        preferences->SetAltGkEnabled(value.toInt() == 0);
}

void mac60Controller::RestoreSplitPosition() {
    QSettings& settings = prefs->Settings();
    // The settings object is shared with the defaults, so each beginGroup needs its endGroup
    // before any return. A group left open would put its name in front of the keys read and
    // written later.
    settings.beginGroup(kSplitPositions);
    const QVariant saved = settings.value(kSplitName);
    settings.endGroup();
    // Nothing saved yet: the widths set in BuildPages stay.
    if (!saved.isValid())
        return;
    const double ratio = saved.toDouble();
    // The splitter may not have been laid out yet and report a small width, so 800 is the least
    // assumed. For a ratio of 0.25 and a total of 1000, the first pane gets 0.25 * 1000 / 1.25 =
    // 200, or kMinPane if that is larger, and the second gets the rest.
    const int total = std::max(splitView->width(), 800);
    // first = ratio * second and first + second = total.
    const double first = std::max(kMinPane, ratio * total / (1.0 + ratio));
    // The second pane gets at least 1, since a size of 0 asks the splitter to collapse it.
    splitView->setSizes({static_cast<int>(first), std::max(1, total - static_cast<int>(first))});
}

// Stores a ratio rather than pixels, so the position carries over to a window of another width:
// 200 and 800 are saved as 0.25. A second pane of width 0 is skipped because it would be the
// divisor.
void mac60Controller::SaveSplitPosition() {
    const QList<int> sizes = splitView->sizes();
    if (sizes.size() != 2 || sizes[1] <= 0)
        return;
    QSettings& settings = prefs->Settings();
    settings.beginGroup(kSplitPositions);
    settings.setValue(kSplitName, static_cast<double>(sizes[0]) / sizes[1]);
    settings.endGroup();
    // Written out at once, so the position is kept even if the program later ends without a normal
    // close.
    settings.sync();
}

// ---- what the controller asks of the window -----------------------------------------

void mac60Controller::LoggedIn() {
    // Setting the plain title also removes a count that SetBadge had added; LoggedOut does the
    // same.
    setWindowTitle(title_);
    QuickSettingsUpdate();
}

void mac60Controller::LoggedOut() {
    setWindowTitle(title_);
    quickSettings->Logic().LoggedOut();
}

void mac60Controller::QuickSettingsUpdate() { quickSettings->Logic().QuickSettingsUpdate(); }
void mac60Controller::OnAccountCodeRequired(bool required) { accountcode->OnAccountCodeRequired(required); }

void mac60Controller::StartAlert(int code, const std::string& text) { callPage->Page().StartAlert(code, text); }
void mac60Controller::StopAlert() { callPage->Page().StopAlert(); }
void mac60Controller::StartFloating(int, const std::string& text) { callPage->Page().StartFloating(text); }
void mac60Controller::StopFloating() { callPage->Page().StopFloating(); }
// The login tab is brought up before the call page changes and taken away after it, so the change
// to the login page happens with its tab in place. With page 0 the old page decides: page 0 and
// oldPage PgLogin still count as login.
void mac60Controller::ChangePage(int page, int oldPage) {
    // Page 0 is the page shown again: the login tab stays with its page.
    const bool login = (page == 0 ? oldPage : page) == CPhoneApp::PgLogin;
    if (login)
        ShowLoginPage(true);
    callPage->Page().ChangePage(page, oldPage);
    if (!login)
        ShowLoginPage(false);
}
void mac60Controller::UpdateDisplay(void*) { callPage->Page().UpdateDisplay(); }

// The lamp panel follows the flag both ways: false closes it even if the user opened it from the
// View menu.
void mac60Controller::IdleCleanup(bool showBlfPanel) {
    accountcode->hide();
    blfPanel->setVisible(showBlfPanel);
}

void mac60Controller::SetMuteButton(bool on) { callPage->Page().SetMuteButton(on); }

void mac60Controller::UpdateSpeedDials(bool) { favourites->UpdateSpeedDials(); }
void mac60Controller::UpdatePickups() { favourites->UpdatePickups(); }
void mac60Controller::DirRedisplay() { directory->Page().DirRedisplay(); }
void mac60Controller::DirSetButtons() { directory->Page().DirSetButtons(); }
void mac60Controller::DirListDone() { directory->Page().DirListDone(); }
void mac60Controller::DirSetTypeAhead(const std::string& text) { directory->Page().DirSetTypeAhead(text); }

// The badge is shown in the window title: "3" on a title of "Phone" gives "Phone (3)", and an
// empty text restores "Phone". title_ itself is left unchanged, so successive badges replace each
// other. Both values go into one arg call, so a "%1" inside the title is not filled in a second
// time.
void mac60Controller::SetBadge(const std::string& text) {
    setWindowTitle(text.empty() ? title_ : QString("%1 (%2)").arg(title_, Q(text)));
}

void mac60Controller::SetIdleURL(const std::string& url) { idleWebView->LoadAddress(url); }
void mac60Controller::SetInfoURL(const std::string& url) { infoWebView->LoadAddress(url); }

// While the forward sheet is open the search fills its table, otherwise
// the directory page's.
int mac60Controller::DirNumberOfRows() {
    return app_.page_old == CPhoneApp::PgVoicemailForward ? VmForwardNumberOfRows()
                                                          : directory->Page().DirNumberOfRows();
}

void mac60Controller::MsgsRedisplay() { messagesPage->Page().MsgsRedisplay(); }
void mac60Controller::RedialRedisplay() { messagesPage->Page().RedialRedisplay(); }
void mac60Controller::VmOnSignal(const std::string& text) { voicemailPage->Page().VmOnSignal(text); }
void mac60Controller::VmSetButtons() { voicemailPage->Page().VmSetButtons(); }
void mac60Controller::VmForwardRedisplay() { voicemailPage->VmForwardRedisplay(); }
void mac60Controller::VmForwardSetTypeAhead(const std::string& text) { voicemailPage->VmForwardSetTypeAhead(text); }
int mac60Controller::VmForwardNumberOfRows() { return voicemailPage->VmForwardNumberOfRows(); }

void mac60Controller::VmInfo(const std::string& text) { vmInfo->setText(Q(text)); }

// The text is replaced even when the field is hidden, so an earlier message's details do not
// reappear later. It is set as plain text, so characters that look like markup are shown as they
// are.
void mac60Controller::VmDetail(bool hidden, const std::string& text) {
    vmDetail->setHidden(hidden);
    vmDetail->setPlainText(Q(text));
}

// The address is loaded whether or not the view is hidden, so the view does not keep the previous
// page.
void mac60Controller::VmSetURL(bool hidden, const std::string& url) {
    vmWebView->setHidden(hidden);
    vmWebView->LoadAddress(url);
}

void mac60Controller::Raise() {
    if (isMinimized())
        showNormal();
    if (isHidden())
        show();
    // In front of the others, without taking the focus from the user.
    raise();
}

bool mac60Controller::IsMinimised() { return isMinimized(); }
void mac60Controller::Minimise() { showMinimized(); }

// ---- panels -------------------------------------------------------------------------

void mac60Controller::OnPreferences() { preferences->open(); }

void mac60Controller::OnAbout() {
    auto* about = new QMessageBox(QMessageBox::NoIcon, TranslateString("About"),
                                  QString("%1 %2").arg(QCoreApplication::applicationName(),
                                                       QCoreApplication::applicationVersion()),
                                  QMessageBox::Ok, this);
    // The box outlives this method because open does not wait; this attribute frees it when the
    // user closes it, where otherwise each use would leave one more child on the window.
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->open();
}
