/*
 * Builds the voicemail page and its forward sheet from Qt widgets and joins them to the
 * VoicemailPage logic in both directions. Clicks, typing and selection changes go to page_, which
 * answers through the VoicemailPageView methods implemented here. The results table is filled from
 * phone_ by VmForwardRedisplay, after which the logic decides again which forward buttons are
 * enabled. While code rather than the user changes the search field, settingText_ keeps that
 * change from starting a search.
 */
#include "app/desktop/VoicemailPageWidgets.h"

#include "app/call/TranslateString.h"
#include "app/desktop/PhoneAppVoicemailPage.h"
#include "app/desktop/SafeWebView.h"
#include "app/desktop/mac60Controller.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The object name is for finding the widget; the title is the English text given to
// TranslateString, and the image is a name for mac60Controller::Image.
struct ButtonRow {
    VoicemailPageView::Button button;
    const char* name;
    const char* title;
    const char* image;
};

// The order here is the order of the buttons from left to right, while the buttons array is
// indexed by the enum. Each value below kButtons needs a row: without one its pointer stays null,
// and the code below uses the pointers unchecked.
const ButtonRow kButtonRows[] = {
    {VoicemailPageView::kForward, "vmBtnForward", "Forward", "forward message"},
    {VoicemailPageView::kPageUp, "vmBtnPageUp", "Previous", "back"},
    {VoicemailPageView::kPageDown, "vmBtnPageDown", "Next", "forward"},
    {VoicemailPageView::kClear, "vmBtnClear", "Delete", "clear2"},
    {VoicemailPageView::kSave, "vmBtnSave", "Save", "save message"},
    {VoicemailPageView::kRewind, "vmBtnRewind", "Rewind", "back"},
    {VoicemailPageView::kFastForward, "vmBtnFastForward", "Fast Forward", "forward"},
    {VoicemailPageView::kPlayOld, "vmBtnPlayOld", "Play Old", "play message"},
};

}  // namespace

VoicemailPageWidgets::VoicemailPageWidgets(mac60Controller& window, CPhoneApp& app)
    : QObject(&window), window_(window) {
    // The phone side comes first because page_ is constructed with a reference to it, and both
    // come before the widgets because the build methods connect signals to *page_. Members are
    // destroyed in reverse order, so page_ also goes before phone_.
    phone_ = std::make_unique<PhoneAppVoicemailPage>(app);
    page_ = std::make_unique<VoicemailPage>(*this, *phone_);
    BuildPage();
    BuildForwardSheet();
}

// Defined here because the header only forward-declares PhoneAppVoicemailPage, and unique_ptr
// needs the complete type to delete it.
VoicemailPageWidgets::~VoicemailPageWidgets() = default;

void VoicemailPageWidgets::BuildPage() {
    // Created without a parent, so Qt deletes it only once it has been placed under another
    // widget.
    voicemailPage = new QWidget();
    voicemailPage->setObjectName("voicemailPage");
    auto* layout = new QVBoxLayout(voicemailPage);
    vmInfo = new QLabel(voicemailPage);
    vmInfo->setObjectName("vmInfo");
    // Without this QLabel would guess the format, and text that looks like markup would be
    // rendered instead of shown as it is.
    vmInfo->setTextFormat(Qt::PlainText);
    vmDetail = new QTextEdit(voicemailPage);
    vmDetail->setObjectName("vmDetail");
    vmDetail->setReadOnly(true);
    vmWebView = new SafeWebView(voicemailPage);
    vmWebView->setObjectName("vmWebView");
    layout->addWidget(vmInfo);
    layout->addWidget(vmDetail);
    layout->addWidget(vmWebView, 1);

    auto* row = new QHBoxLayout();
    for (const ButtonRow& entry : kButtonRows) {
        auto* button = new QPushButton(mac60Controller::Image(entry.image), TranslateString(entry.title), voicemailPage);
        button->setObjectName(entry.name);
        buttons[entry.button] = button;
        row->addWidget(button);
    }
    row->addStretch(1);
    layout->addLayout(row);
    // The lambdas refer to the page object itself, so page_ must not be replaced after this point.
    // Passing this as the context ends the connections when this object is destroyed.
    VoicemailPage& page = *page_;
    connect(buttons[kForward], &QPushButton::clicked, this, [&page] { page.VmOnForward(); });
    connect(buttons[kPageUp], &QPushButton::clicked, this, [&page] { page.Press(VoicemailPage::kPageUp); });
    // Page-down and clear go through the flags set by VmSetButtons, so the same button can act on
    // a message or on the greeting; the other keys are fixed.
    connect(buttons[kPageDown], &QPushButton::clicked, this, [&page] { page.OnPageDownButton(); });
    connect(buttons[kClear], &QPushButton::clicked, this, [&page] { page.OnClearButton(); });
    connect(buttons[kSave], &QPushButton::clicked, this, [&page] { page.Press(VoicemailPage::kSave); });
    connect(buttons[kRewind], &QPushButton::clicked, this, [&page] { page.Press(VoicemailPage::kRewind); });
    connect(buttons[kFastForward], &QPushButton::clicked, this, [&page] { page.Press(VoicemailPage::kFastForward); });
    connect(buttons[kPlayOld], &QPushButton::clicked, this, [&page] { page.Press(VoicemailPage::kPlayOld); });
}

void VoicemailPageWidgets::BuildForwardSheet() {
    vmForwardPanel = new QDialog(&window_);
    vmForwardPanel->setObjectName("vmForwardPanel");
    vmForwardPanel->setWindowTitle(TranslateString("Forward Message"));
    vmForwardPanel->resize(560, 400);
    auto* layout = new QVBoxLayout(vmForwardPanel);
    vmForwardTypeAhead = new QLineEdit(vmForwardPanel);
    vmForwardTypeAhead->setObjectName("vmForwardTypeAhead");
    vmForwardTypeAhead->setPlaceholderText(TranslateString("Search"));
    vmForwardTypeAhead->setClearButtonEnabled(true);
    vmForwardTable = new QTableWidget(0, 3, vmForwardPanel);
    vmForwardTable->setObjectName("vmForwardTable");
    vmForwardTable->setHorizontalHeaderLabels(
        {TranslateString("Name"), TranslateString("Description"), TranslateString("Email")});
    vmForwardTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    vmForwardTable->setSelectionMode(QAbstractItemView::SingleSelection);
    vmForwardTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    vmForwardTable->verticalHeader()->hide();
    vmForwardTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    auto* row = new QHBoxLayout();
    vmForwardMailboxButton = new QPushButton(TranslateString("To Mailbox"), vmForwardPanel);
    vmForwardMailboxButton->setObjectName("vmForwardMailboxButton");
    vmForwardEmailButton = new QPushButton(TranslateString("To Email"), vmForwardPanel);
    vmForwardEmailButton->setObjectName("vmForwardEmailButton");
    auto* done = new QPushButton(TranslateString("Done"), vmForwardPanel);
    done->setObjectName("vmForwardDone");
    row->addWidget(vmForwardMailboxButton);
    row->addWidget(vmForwardEmailButton);
    row->addStretch(1);
    row->addWidget(done);
    layout->addWidget(vmForwardTypeAhead);
    layout->addWidget(vmForwardTable, 1);
    layout->addLayout(row);
    // Nothing is selected yet, so there is nobody to forward to. It must follow the creation of
    // both buttons.
    EnableForwardButtons(false, false);

    VoicemailPage& page = *page_;
    // textChanged fires for changes made by code as well as for typing, hence the test of
    // settingText_.
    connect(vmForwardTypeAhead, &QLineEdit::textChanged, this, [this, &page](const QString& text) {
        if (!settingText_)
            page.VmForwardOnSearch(text.toStdString());
    });
    connect(vmForwardTable, &QTableWidget::itemSelectionChanged, this, [&page] { page.VmForwardOnClick(); });
    // The cell's own position is ignored; the entry is the one in the selected row.
    connect(vmForwardTable, &QTableWidget::cellDoubleClicked, this, [&page] { page.VmForwardOnClickMailbox(); });
    connect(vmForwardMailboxButton, &QPushButton::clicked, this, [&page] { page.VmForwardOnClickMailbox(); });
    connect(vmForwardEmailButton, &QPushButton::clicked, this, [&page] { page.VmForwardOnClickEmail(); });
    connect(done, &QPushButton::clicked, this, [&page] { page.VmForwardOnDone(); });
    // Closing the sheet is leaving the forward page.
    connect(vmForwardPanel, &QDialog::rejected, this, [&page] { page.VmForwardOnDone(); });
}

// ---- VoicemailPageView --------------------------------------------------------------

void VoicemailPageWidgets::ShowButton(Button button, bool shown) {
    if (button >= 0 && button < kButtons)
        buttons[button]->setVisible(shown);
}

void VoicemailPageWidgets::SetPageDown(const std::string& image, const std::string& toolTip) {
    buttons[kPageDown]->setIcon(mac60Controller::Image(image));
    buttons[kPageDown]->setToolTip(Q(toolTip));
}

int VoicemailPageWidgets::SelectedForwardRow() {
    // Single selection of whole rows gives at most one range, so its top row is the selected row.
    const QList<QTableWidgetSelectionRange> ranges = vmForwardTable->selectedRanges();
    return ranges.isEmpty() ? -1 : ranges.first().topRow();
}

void VoicemailPageWidgets::EnableForwardButtons(bool mailbox, bool email) {
    vmForwardMailboxButton->setEnabled(mailbox);
    vmForwardEmailButton->setEnabled(email);
}

// ---- the forward sheet --------------------------------------------------------------

void VoicemailPageWidgets::VmForwardRedisplay() {
    std::vector<ForwardEntry> entries;
    ForwardEntry entry;
    // Stops at the first row without an entry, so the results have to be numbered from 0 without
    // gaps.
    for (int row = 0; phone_->Entry(row, entry); ++row)
        entries.push_back(entry);
    // The rows must exist before setItem can place cells in them; with no results the table
    // becomes empty.
    vmForwardTable->setRowCount(static_cast<int>(entries.size()));
    for (int row = 0; row < static_cast<int>(entries.size()); ++row) {
        const ForwardEntry& e = entries[static_cast<size_t>(row)];
        const std::string values[3] = {e.displayName, e.description, e.mail};
        // The table takes ownership of each new item and deletes the one it replaces.
        for (int column = 0; column < 3; ++column)
            vmForwardTable->setItem(row, column, new QTableWidgetItem(Q(values[column])));
    }
    // The selected row may now show a different entry without any selection signal, so the buttons
    // are worked out again.
    page_->VmForwardOnClick();
}

void VoicemailPageWidgets::VmForwardSetTypeAhead(const std::string& text) {
    // setText emits textChanged before it returns, so the flag needs to be set only around this
    // call.
    settingText_ = true;
    vmForwardTypeAhead->setText(Q(text));
    settingText_ = false;
}

int VoicemailPageWidgets::VmForwardNumberOfRows() {
    // The vertical header is hidden, but its default section size still gives the height of a row.
    const int rowHeight = vmForwardTable->verticalHeader()->defaultSectionSize();
    return VoicemailPage::VmForwardNumberOfRows(vmForwardTable->height(), rowHeight);
}

void VoicemailPageWidgets::ShowForwardSheet(bool shown) {
    // hide() does not emit rejected, so hiding the sheet from here does not report the forward
    // page as left a second time.
    if (!shown) {
        vmForwardPanel->hide();
        return;
    }
    vmForwardPanel->show();
    vmForwardPanel->raise();
}

void VoicemailPageWidgets::FocusForwardField() {
    // Emptying the field must not start a search for an empty text; typing after the focus arrives
    // does search.
    settingText_ = true;
    vmForwardTypeAhead->clear();
    settingText_ = false;
    vmForwardTypeAhead->setFocus();
}

// If a row was selected, this fires itemSelectionChanged, and VmForwardOnClick then disables both
// forward buttons.
void VoicemailPageWidgets::DeselectForwardRow() { vmForwardTable->clearSelection(); }
