/*
 * Builds the Qt widgets for the tabs, the call page, the alert drawer and the note sheet, and
 * carries out on them what CallPage asks for. It creates CallPage and the phone adapter itself:
 * widget signals go into CallPage, and its answers come back through the view methods here. Each
 * page carries its tab identifier as a property and is kept in pages_, so it can be found while
 * its tab is removed. Requests for the directory and voicemail pages are handed to those pages'
 * own widgets, or dropped while these are absent.
 */
#include "app/desktop/CallPageWidgets.h"

#include "app/call/Controller.h"
#include "app/call/TranslateString.h"
#include "app/desktop/CallPage.h"
#include "app/desktop/MySearchFieldSubclass.h"
#include "app/desktop/DirectoryWidgets.h"
#include "app/desktop/PhoneAppCallPage.h"
#include "app/desktop/VoicemailPageWidgets.h"
#include "app/desktop/mac60Controller.h"
#include "kernel/OSConsole.h"

#include <QDialog>
#include <QDockWidget>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QTextToSpeech>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Tab indexes shift as optional tabs come and go, so the identifier travels with the page widget
// instead.
constexpr const char* kTabId = "tabId";

struct TabTitle {
    const char* id;
    const char* title;
};

const TabTitle kTitles[] = {
    {"IdlePage", "Home"},
    {"OnCallPage", "Calls"},
    {"TonesPage", "Tones"},
    {"VoicemailPage", "Voicemail"},
    {"DirectoryPage", "Directory"},
    {"MessagesPage", "Messages"},
    {"LastNumberRedialPage", "Redial"},
    {"FavouritesPage", "Favourites"},
    {"DialPage", "Dial"},
    {"PickupPage", "Pickup"},
    {"LoginPage", "Login"},
};

// A page without an entry in kTitles shows its identifier, untranslated.
QString Title(const std::string& id) {
    for (const TabTitle& entry : kTitles)
        if (id == entry.id)
            return TranslateString(entry.title);
    return Q(id);
}

}  // namespace

const char* const CallPageWidgets::kColumns[5] = {"image", "name", "number", "for", "time"};

CallPageWidgets::CallPageWidgets(mac60Controller& window, CPhoneApp& app, UserDefaults& prefs,
                                 const std::vector<std::pair<std::string, QWidget*>>& pages, QWidget* infoWebView)
    : QObject(&window), window_(window) {
    // The adapter comes first because CallPage keeps a reference to it. CallPage also gets this
    // object as its view before the widgets exist, which works because its constructor only stores
    // references.
    phone_ = std::make_unique<PhoneAppCallPage>(app);
    page_ = std::make_unique<CallPage>(*this, *phone_, prefs);

    tabView = new QTabWidget(&window);
    tabView->setObjectName("tabView");
    BuildCallPage(infoWebView);
    for (const auto& [id, widget] : pages) {
        // Set before the tab is added, since Tabs, SelectedTab and the selection handler identify
        // a page by this property alone.
        widget->setProperty(kTabId, Q(id));
        pages_[id] = widget;
        tabView->addTab(widget, Title(id));
    }
    // The optional pages live on while their tabs are removed; the call
    // page's tab comes when a call does.
    AddPage(CallPage::kCallTab, callPage);
    // Connected after the fixed pages are in: Qt selects the first tab added to an empty tab view,
    // and that selection is not reported to CallPage. The index is -1 when no tab is left.
    connect(tabView, &QTabWidget::currentChanged, this, [this](int index) {
        if (index >= 0)
            page_->TabSelected(tabView->widget(index)->property(kTabId).toString().toStdString());
    });

    BuildDrawer();
    BuildNoteSheet();
    // The regular reload keeps the time column running between calls of UpdateDisplay.
    reload_ = new QTimer(this);
    connect(reload_, &QTimer::timeout, this, [this] { ReloadCallTable(); });
    reload_->start(kReloadMs);
}

// Defined here, where CallPage and PhoneAppCallPage are complete types, as unique_ptr needs in
// order to delete them.
CallPageWidgets::~CallPageWidgets() = default;

void CallPageWidgets::AddPage(const std::string& id, QWidget* page) {
    page->setProperty(kTabId, Q(id));
    // The tab view becomes the parent, so the page is deleted with it even if it never gets a tab.
    // It is hidden because a child outside the tabs would otherwise be drawn over them.
    page->setParent(tabView);
    page->hide();
    pages_[id] = page;
}

void CallPageWidgets::BuildCallPage(QWidget* infoWebView) {
    // Made without a parent; AddPage gives it one once the page is built.
    callPage = new QWidget();
    callPage->setObjectName("callPage");
    auto* layout = new QVBoxLayout(callPage);

    callTypeAhead = new MySearchFieldSubclass(callPage);
    callTypeAhead->setObjectName("callTypeAhead");
    callTypeAhead->setPlaceholderText(TranslateString("Search"));
    callTypeAhead->setClearButtonEnabled(true);
    layout->addWidget(callTypeAhead);

    callTable = new QTableWidget(0, 5, callPage);
    callTable->setObjectName("callTable");
    callTable->setHorizontalHeaderLabels({"", TranslateString("Name"), TranslateString("Number"),
                                          TranslateString("For"), TranslateString("Time")});
    callTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    callTable->setSelectionMode(QAbstractItemView::SingleSelection);
    callTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    callTable->setDragEnabled(false);
    callTable->verticalHeader()->hide();
    callTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Must follow the line above, which sets the mode of all columns; this one then lets the image
    // column shrink to its icon.
    callTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    callTable->setMinimumHeight(120);
    // cellClicked comes only from the mouse. A selection signal would also fire when
    // ReloadCallTable selects a row again, and CallOnClick can answer a call.
    connect(callTable, &QTableWidget::cellClicked, this, [this] { page_->CallOnClick(); });
    layout->addWidget(callTable);

    auto* split = new QSplitter(Qt::Horizontal, callPage);
    // The web view is made by the caller; from here on the splitter is its parent.
    infoWebView->setParent(split);
    split->addWidget(infoWebView);
    auto* texts = new QWidget(split);
    auto* textLayout = new QVBoxLayout(texts);
    textLayout->setContentsMargins(0, 0, 0, 0);
    callTextNotes = new QTextEdit(texts);
    callTextNotes->setObjectName("callTextNotes");
    callTextNotes->setReadOnly(true);
    callTextHistory = new QTextEdit(texts);
    callTextHistory->setObjectName("callTextHistory");
    callTextHistory->setReadOnly(true);
    textLayout->addWidget(new QLabel(TranslateString("Notes"), texts));
    textLayout->addWidget(callTextNotes);
    textLayout->addWidget(new QLabel(TranslateString("History"), texts));
    textLayout->addWidget(callTextHistory);
    split->addWidget(texts);
    split->setStretchFactor(0, 2);
    split->setStretchFactor(1, 1);
    // The web view asks for no size of its own: it gets two thirds.
    split->setSizes({600, 300});
    layout->addWidget(split, 1);

    // The call buttons that have no toolbar item.
    struct Button {
        const char* name;
        const char* title;
        void (CallPage::*action)();
    };
    const Button buttons[] = {
        {"callNewCall", "New Call", &CallPage::CallOnNewCall},
        {"callBlindTransfer", "Blind Transfer", &CallPage::CallOnBlindTransfer},
        {"callDisconnect", "Disconnect", &CallPage::CallOnDisconnect},
        {"callInfo", "Call Information", &CallPage::CallOnInfo},
        {"callWrapUp", "Wrap-up Done", &CallPage::CallOnWrapUp},
    };
    auto* row = new QHBoxLayout();
    for (const Button& button : buttons) {
        auto* push = new QPushButton(TranslateString(button.title), callPage);
        push->setObjectName(button.name);
        // Copied out of the array, because both the array and the loop's reference are gone by the
        // time the button is clicked.
        const auto action = button.action;
        connect(push, &QPushButton::clicked, this, [this, action] { (page_.get()->*action)(); });
        row->addWidget(push);
    }
    row->addStretch(1);
    layout->addLayout(row);
}

void CallPageWidgets::BuildDrawer() {
    // The drawer's room below the pages has a fixed height and stays while
    // the drawer is closed: the pages' buttons do not move under the
    // pointer when an alert comes, goes or changes its number of lines.
    auto* room = new QDockWidget(&window_);
    room->setObjectName("drawerRoom");
    room->setFeatures(QDockWidget::NoDockWidgetFeatures);
    // An empty title bar widget and no dock features turn the dock into a plain strip that cannot
    // be moved, floated or closed.
    room->setTitleBarWidget(new QWidget(room));
    auto* roomContent = new QWidget(room);
    auto* roomLayout = new QVBoxLayout(roomContent);
    roomLayout->setContentsMargins(0, 0, 0, 0);
    drawer = new QWidget(roomContent);
    drawer->setObjectName("drawer");
    roomLayout->addWidget(drawer);
    auto* layout = new QHBoxLayout(drawer);
    alertMessage = new QLabel(drawer);
    alertMessage->setObjectName("alertMessage");
    // Alerts carry callers' names and numbers: shown as they came.
    alertMessage->setTextFormat(Qt::PlainText);
    alertMessage->setWordWrap(true);
    alertMessage->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Four lines: the PBX's welcome, the longest alert.
    const QMargins margins = layout->contentsMargins();
    // With a line spacing of 16 and margins of 9 above and below, the height is 4 * 16 + 9 + 9 =
    // 82 pixels.
    roomContent->setFixedHeight(4 * alertMessage->fontMetrics().lineSpacing() + margins.top() + margins.bottom());
    drawer_redial = new QPushButton(drawer);
    drawer_redial->setObjectName("drawer_redial");
    drawer_redial->hide();
    connect(drawer_redial, &QPushButton::clicked, this, [this] {
        // The handler is set from outside and may be empty; calling an empty std::function would
        // throw.
        if (page_->onDrawerRedial)
            page_->onDrawerRedial();
    });
    layout->addWidget(alertMessage, 1);
    layout->addWidget(drawer_redial);
    room->setWidget(roomContent);
    window_.addDockWidget(Qt::BottomDockWidgetArea, room);
    drawer->hide();
}

// The dialog is built once and used again for each note, so OpenNoteSheet has to reset its text
// and its contact button.
void CallPageWidgets::BuildNoteSheet() {
    note = new QDialog(&window_);
    note->setObjectName("note");
    note->setWindowTitle(TranslateString("Add Note"));
    note->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(note);
    noteText = new QTextEdit(note);
    noteText->setObjectName("noteText");
    // Pasted formatting is dropped, because NoteText hands over plain text only.
    noteText->setAcceptRichText(false);
    layout->addWidget(noteText);
    auto* buttons = new QHBoxLayout();
    auto* cancel = new QPushButton(TranslateString("Cancel"), note);
    noteAddToCall = new QPushButton(TranslateString("Add to Call"), note);
    noteAddToCall->setObjectName("noteAddToCall");
    noteAddToContact = new QPushButton(TranslateString("Add to Contact"), note);
    noteAddToContact->setObjectName("noteAddToContact");
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    buttons->addWidget(noteAddToContact);
    buttons->addWidget(noteAddToCall);
    layout->addLayout(buttons);
    // 0 is neither kNoteToCall nor kNoteToContact, so NoteOnDone closes the sheet and files
    // nothing.
    connect(cancel, &QPushButton::clicked, this, [this] { page_->NoteOnDone(0); });
    connect(noteAddToCall, &QPushButton::clicked, this, [this] { page_->NoteOnDone(CallPage::kNoteToCall); });
    connect(noteAddToContact, &QPushButton::clicked, this,
            [this] { page_->NoteOnDone(CallPage::kNoteToContact); });
}

// ---- tabs ---------------------------------------------------------------------------

int CallPageWidgets::TabIndex(const std::string& id) {
    auto found = pages_.find(id);
    // Gives -1 both for an unknown page and for a known page whose tab is removed, so callers need
    // only one check.
    return found == pages_.end() ? -1 : tabView->indexOf(found->second);
}

std::vector<std::string> CallPageWidgets::Tabs() {
    std::vector<std::string> tabs;
    for (int i = 0; i < tabView->count(); ++i)
        tabs.push_back(tabView->widget(i)->property(kTabId).toString().toStdString());
    return tabs;
}

std::string CallPageWidgets::SelectedTab() {
    QWidget* current = tabView->currentWidget();
    return current != nullptr ? current->property(kTabId).toString().toStdString() : std::string();
}

void CallPageWidgets::SelectTab(const std::string& id) {
    const int index = TabIndex(id);
    // Qt emits currentChanged only if the index really changes. Selecting the tab already shown
    // therefore never reaches TabSelected, which is why CallPage::UpdateTabs calls it directly in
    // that case.
    if (index >= 0)
        tabView->setCurrentIndex(index);
}

void CallPageWidgets::RemoveTab(const std::string& id) {
    const int index = TabIndex(id);
    // removeTab takes the page out of the tab view without deleting it, so AddTab can put the same
    // widget back. Removing the selected tab makes Qt select another and emit currentChanged,
    // which CallPage ignores while it rearranges the tabs.
    if (index >= 0)
        tabView->removeTab(index);
}

void CallPageWidgets::AddTab(const std::string& id) {
    auto found = pages_.find(id);
    // A page this window does not have yet is never shown.
    if (found == pages_.end() || tabView->indexOf(found->second) >= 0)
        return;
    // The new tab goes to the end; CallPage relies on this for the order of the optional tabs.
    tabView->addTab(found->second, Title(id));
}

// ---- toolbars, alerts, floating text ------------------------------------------------

void CallPageWidgets::SetItemEnabled(const std::string& id, bool enabled) {
    // An item whose operation the window does not have stays disabled.
    window_.SetToolbarItemEnabled(id, enabled && window_.HasAction(id));
}

void CallPageWidgets::SetItemImage(const std::string& id, const std::string& image) {
    window_.SetToolbarImage(id, image);
}

void CallPageWidgets::ShowToolbar(const std::string& id) { window_.ShowToolbar(window_.Toolbar(id)); }

void CallPageWidgets::ShowAlertText(const std::string& text) { alertMessage->setText(Q(text)); }

void CallPageWidgets::ShowRedialButton(bool shown, const std::string& title) {
    drawer_redial->setText(Q(title));
    drawer_redial->setVisible(shown);
}

void CallPageWidgets::OpenDrawer() { drawer->show(); }
void CallPageWidgets::CloseDrawer() { drawer->hide(); }

void CallPageWidgets::Speak(const std::string& text) {
    // The search for a speech engine waits for the first alert to be read aloud and runs once, so
    // a desktop without one logs a single line.
    if (!speechChecked_) {
        speechChecked_ = true;
        // Without a speech engine on the desktop alerts are not read aloud.
        if (!QTextToSpeech::availableEngines().isEmpty())
            speech_ = new QTextToSpeech(this);
        else
            os_print("Speak - no speech engine");
    }
    // An engine that has gone into its error state is left alone, and the alert is then only
    // shown.
    if (speech_ != nullptr && speech_->state() != QTextToSpeech::Error)
        speech_->say(Q(text));
}

void CallPageWidgets::ShowFloating(const std::string& text) {
    window_.floatingText->setText(Q(text));
    window_.floatingPanel->show();
}

void CallPageWidgets::HideFloating() { window_.floatingPanel->hide(); }

// ---- the call page ------------------------------------------------------------------

void CallPageWidgets::SetNotesText(const std::string& text) { callTextNotes->setPlainText(Q(text)); }
// Set as plain text, so that characters such as "<" appear as typed and are not taken for markup.
void CallPageWidgets::SetHistoryText(const std::string& text) { callTextHistory->setPlainText(Q(text)); }

// Updates the table in place instead of clearing it, since it runs on every tick of the timer as
// well as from UpdateDisplay.
void CallPageWidgets::ReloadCallTable() {
    const int rows = page_->CallRows();
    // Read before the row count changes, because removing rows can drop the selection.
    const int selected = SelectedCallRow();
    callTable->setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < 5; ++column) {
            const std::string value = page_->CallValue(kColumns[column], row);
            QTableWidgetItem* item = callTable->item(row, column);
            // Cells are created on first use and then belong to the table, which deletes them when
            // their row goes.
            if (item == nullptr) {
                item = new QTableWidgetItem();
                callTable->setItem(row, column, item);
            }
            // The first column holds an icon, the others text. Text is set only where it differs,
            // so on most ticks just the running times need a repaint.
            if (column == 0)
                item->setIcon(mac60Controller::Image(value));
            else if (item->text() != Q(value))
                item->setText(Q(value));
        }
    }
    // Restores the row number, not a particular call; UpdateDisplay selects the current call's row
    // after its own reload.
    if (selected >= 0 && selected < rows)
        callTable->selectRow(selected);
}

void CallPageWidgets::SelectCallRow(int row) {
    // The row comes from the phone's list, which may be longer than the table was at its last
    // reload.
    if (row >= 0 && row < callTable->rowCount())
        callTable->selectRow(row);
}

void CallPageWidgets::DeselectCallRows() { callTable->clearSelection(); }

int CallPageWidgets::SelectedCallRow() {
    const QList<QTableWidgetSelectionRange> ranges = callTable->selectedRanges();
    // The table allows one selected row, so the first range is that row. With nothing selected the
    // result is -1, which CallOnClick takes as no choice.
    return ranges.isEmpty() ? -1 : ranges.first().topRow();
}

void CallPageWidgets::FocusField(Field field) {
    // The forward and directory fields belong to other widgets, which handle the request
    // themselves; only the call field is handled at the end.
    if (field == kForwardField && window_.voicemailPage != nullptr)
        window_.voicemailPage->FocusForwardField();
    if (field == kDirField && directory != nullptr)
        directory->Focus();
    // The other pages' search fields come with their pages.
    if (field != kCallField)
        return;
    callTypeAhead->clear();
    callTypeAhead->setFocus();
}

// The directory page's table comes with its page; the forward sheet's is
// the voicemail page's.
int CallPageWidgets::SelectedDirRow(DirTable table) {
    if (table == kForwardTable && window_.voicemailPage != nullptr)
        return window_.voicemailPage->SelectedForwardRow();
    // A missing page and an empty selection both give -1; CallOnAddNote passes that to
    // DirResultGuid, which has no GUID for it.
    return table == kDirTable && directory != nullptr ? directory->SelectedRow() : -1;
}

void CallPageWidgets::DeselectDirRow(DirTable table) {
    if (table == kForwardTable && window_.voicemailPage != nullptr)
        window_.voicemailPage->DeselectForwardRow();
    if (table == kDirTable && directory != nullptr)
        directory->Deselect();
}

void CallPageWidgets::ShowForwardSheet(bool shown) {
    if (window_.voicemailPage != nullptr)
        window_.voicemailPage->ShowForwardSheet(shown);
}

// ---- the note sheet -----------------------------------------------------------------

void CallPageWidgets::OpenNoteSheet(bool addToContact) {
    // The text is cleared on opening, not on closing, because NoteOnDone hides the sheet before it
    // reads the note.
    noteText->clear();
    noteAddToContact->setEnabled(addToContact);
    // open() returns at once. The outcome arrives through the buttons' signals, and call updates
    // go on while the sheet is up.
    note->open();
    noteText->setFocus();
}

// Only hidden: the dialog and its text stay for NoteText and the next note.
void CallPageWidgets::CloseNoteSheet() { note->hide(); }

std::string CallPageWidgets::NoteText() { return noteText->toPlainText().toStdString(); }

void CallPageWidgets::ShowNoteFailure(const std::string& text) {
    auto* box = new QMessageBox(QMessageBox::Warning, TranslateString("Add Note"), Q(text), QMessageBox::Ok,
                                &window_);
    box->setObjectName("noteFailure");
    // The box is not kept in a member, so it deletes itself when the user closes it. open() does
    // not wait, so AddNoteTo returns while the message is still showing.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
