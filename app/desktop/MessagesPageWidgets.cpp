/*
 * Builds the Qt widgets of the messages and redial pages, and passes clicks and data between them
 * and the page logic. The constructor makes the logic objects first and the widgets after them, so
 * a click handler finds page_ and choose_ ready. A click on a table button goes to MessagesPage
 * together with the list it came from, while a button of the choose panel goes through ChooseDone
 * to ChoosePanel. In the other direction the logic calls the view methods, such as Reload or
 * ShowChoosePanel, which read the phone's data or the given fields and fill the widgets.
 */
#include "app/desktop/MessagesPageWidgets.h"

#include "app/call/TranslateString.h"
#include "app/desktop/AppleParseURL.h"
#include "app/desktop/CallPageWidgets.h"
#include "app/desktop/PhoneAppMessagesPage.h"
#include "app/desktop/SafeWebView.h"
#include "app/desktop/mac60Controller.h"
#include "app/phone/CPhoneApp.h"
#include "kernel/OSConsole.h"

#include <QButtonGroup>
#include <QDateTime>
#include <QDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

// Reads the bytes as UTF-8, which is also what toStdString produces on the way back in ChooseDone.
QString Q(const std::string& text) { return QString::fromStdString(text); }

using Action = void (MessagesPage::*)(MessageList, int);

// One button under a table. The name is only the second half of the object name: BuildPage puts
// the page's prefix before it, so OnDial becomes MsgsOnDial on one page and RedialOnDial on the
// other.
struct ButtonRow {
    const char* name;
    const char* title;
    Action action;
    bool messages;  // on the messages page
    bool redial;    // on the redial page
};

// The order here is the order on screen. Each page shows six of the seven: Leave Voicemail appears
// only under the redial table and Listen only under the messages table.
const ButtonRow kButtons[] = {
    {"OnDial", "Call", &MessagesPage::MessageDial, true, true},
    {"OnLeaveVoicemail", "Leave Voicemail", &MessagesPage::MessageLeaveVoicemail, false, true},
    {"OnListen", "Listen", &MessagesPage::MessageListen, true, false},
    {"OnClear", "Clear", &MessagesPage::MessageClear, true, true},
    {"OnChoose", "Choose", &MessagesPage::MessageChoose, true, true},
    {"OnAddContact", "Add Contact", &MessagesPage::MessageAddContact, true, true},
    {"OnNuisance", "Nuisance", &MessagesPage::MessageNuisance, true, true},
};

// Labels of the choose panel's five numbers, by the same index as dirChooseNumbers. The last two
// labels differ from the object names: index 3 is labelled Tel2, but its field is named
// dirChooseSpare1Number.
const char* const kNumberTitles[5] = {"Telephone", "Mobile", "Home", "Tel2", "Tel3"};

}  // namespace

// Reload passes these ids to CellText and picks the way a cell is filled by them. Their order has
// to match the header labels set in BuildPage, since both are tied to the column number alone.
const char* const MessagesPageWidgets::kColumns[5] = {"image", "name", "number", "datetime", "mailbox"};

MessagesPageWidgets::MessagesPageWidgets(mac60Controller& window, CPhoneApp& app)
    : QObject(&window), window_(window), app_(app) {
    // The order matters: the panel takes a reference to the phone side, and the page takes
    // references to both. The members are declared in the same order, so they are destroyed in
    // reverse and none outlives what it refers to.
    phone_ = std::make_unique<PhoneAppMessagesPage>(app);
    choose_ = std::make_unique<ChoosePanel>(*this, *phone_);
    page_ = std::make_unique<MessagesPage>(*this, *phone_, *choose_);

    // BuildPage also sets the table pointer given as its last argument. Table, and with it Reload
    // and the selection methods, works only after both of these calls.
    messagesPage = BuildPage(MessageList::kMessages, "messagesPage", msgsTable);
    redialPage = BuildPage(MessageList::kCallList, "redialPage", redialTable);

    // The all/missed control heads the redial page.
    auto* segments = new QHBoxLayout();
    segmentedAll = new QPushButton(TranslateString("All"), redialPage);
    segmentedAll->setObjectName("segmentedAll");
    segmentedMissed = new QPushButton(TranslateString("Missed"), redialPage);
    segmentedMissed->setObjectName("segmentedMissed");
    // The ids given to the buttons below are what RedialOnMissed receives: 0 for all, 1 for missed
    // only.
    auto* group = new QButtonGroup(this);
    for (QPushButton* segment : {segmentedAll, segmentedMissed}) {
        segment->setCheckable(true);
        segments->addWidget(segment);
    }
    group->addButton(segmentedAll, 0);
    group->addButton(segmentedMissed, 1);
    // Exclusive means that checking one segment unchecks the other, and that a click on the
    // checked one leaves it checked.
    group->setExclusive(true);
    (app_.msgs_missedonly ? segmentedMissed : segmentedAll)->setChecked(true);
    segments->addStretch(1);
    // Index 0 puts the segments above the table. The cast relies on BuildPage having given the
    // page a QVBoxLayout.
    static_cast<QVBoxLayout*>(redialPage->layout())->insertLayout(0, segments);
    // idClicked fires for clicks only, not for setChecked, so showing the stored choice above
    // doesn't call RedialOnMissed.
    connect(group, &QButtonGroup::idClicked, this, [this](int id) { page_->RedialOnMissed(id); });

    // A text edit made to look like a label: read-only, without a frame or scroll bar, and one
    // line of text high plus 10 pixels. The stretch of 1 lets it take the free width of the status
    // bar.
    statusText = new QTextEdit(&window_);
    statusText->setObjectName("statusText");
    statusText->setReadOnly(true);
    statusText->setFrameStyle(0);
    statusText->setAcceptRichText(true);
    statusText->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    statusText->setFixedHeight(statusText->fontMetrics().height() + 10);
    window_.statusBar()->addWidget(statusText, 1);

    BuildChoosePanel();
    BuildMessagePanel();
}

// Defined here and not in the header, because the header only forward-declares
// PhoneAppMessagesPage and a unique_ptr needs the complete type to delete it.
MessagesPageWidgets::~MessagesPageWidgets() = default;

// Makes one page: the table with its row of buttons below. The page has no parent yet, while the
// table and the buttons are its children. The list is captured by each handler, which is how the
// same code serves both pages.
QWidget* MessagesPageWidgets::BuildPage(MessageList list, const char* name, QTableWidget*& table) {
    auto* page = new QWidget();
    page->setObjectName(name);
    auto* layout = new QVBoxLayout(page);
    table = new QTableWidget(0, 5, page);
    table->setObjectName(list == MessageList::kMessages ? "msgsTable" : "redialTable");
    table->setHorizontalHeaderLabels({"", TranslateString("Name"), TranslateString("Number"),
                                      TranslateString("Date"), TranslateString("Mailbox")});
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    // Edits of the cells are ignored and a header click sorts nothing.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The row number of a cell is used directly as the index into the phone's list, both when
    // filling and when a row is double clicked. Sorting in the widget would break that match.
    table->setSortingEnabled(false);
    table->verticalHeader()->hide();
    // The first call applies to all columns, so the exception for the icon column has to follow
    // it; in the other order it would be overwritten.
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    // The signal also carries the column, which the handler leaves out, so a double click acts on
    // the whole row.
    connect(table, &QTableWidget::cellDoubleClicked, this,
            [this, list](int row) { page_->MessageDoubleClick(list, row); });
    layout->addWidget(table, 1);

    auto* buttons = new QHBoxLayout();
    const std::string prefix = list == MessageList::kMessages ? "Msgs" : "Redial";
    for (const ButtonRow& row : kButtons) {
        // Skips the buttons that the table above doesn't assign to this page.
        if (!(list == MessageList::kMessages ? row.messages : row.redial))
            continue;
        auto* button = new QPushButton(TranslateString(row.title), page);
        button->setObjectName(Q(prefix + row.name));
        const Action action = row.action;
        // The handler passes on the list and the method but no row, because the selection may have
        // changed since the page was built.
        connect(button, &QPushButton::clicked, this, [this, list, action] { page_->OnSelected(list, action); });
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);
    return page;
}

// Lays out the dialog as a grid: row 0 holds the number to type, rows 1 to 5 the known numbers and
// row 6 the other choices. Each button only reports a tag to ChooseDone. The dial buttons use
// their index 0 to 4, the SMS buttons kSms plus that index, and the rest a constant of
// ChoosePanel.
void MessagesPageWidgets::BuildChoosePanel() {
    dirchoose = new QDialog(&window_);
    dirchoose->setObjectName("dirchoose");
    dirchoose->setWindowTitle(TranslateString("Choose"));
    auto* grid = new QGridLayout(dirchoose);
    dirChooseNumber = new QLineEdit(dirchoose);
    dirChooseNumber->setObjectName("dirChooseNumber");
    dirChooseNumberButton = new QPushButton(TranslateString("Dial"), dirchoose);
    dirChooseNumberButton->setObjectName("dirChooseNumberButton");
    dirChooseTypedSMSButton = new QPushButton(TranslateString("SMS"), dirchoose);
    dirChooseTypedSMSButton->setObjectName("dirChooseTypedSMSButton");
    grid->addWidget(new QLabel(TranslateString("Number"), dirchoose), 0, 0);
    grid->addWidget(dirChooseNumber, 0, 1);
    grid->addWidget(dirChooseNumberButton, 0, 2);
    grid->addWidget(dirChooseTypedSMSButton, 0, 3);
    connect(dirChooseNumberButton, &QPushButton::clicked, this, [this] { ChooseDone(ChoosePanel::kTyped); });
    connect(dirChooseTypedSMSButton, &QPushButton::clicked, this, [this] { ChooseDone(ChoosePanel::kTypedSms); });
    const char* const names[5] = {"Telephone", "Mobile", "Home", "Spare1", "Spare2"};
    for (int i = 0; i < 5; ++i) {
        // Read-only, so of the panel's number fields only the typed one can be changed by the
        // user.
        dirChooseNumbers[i] = new QLineEdit(dirchoose);
        dirChooseNumbers[i]->setObjectName(QString("dirChoose%1Number").arg(names[i]));
        dirChooseNumbers[i]->setReadOnly(true);
        dirChooseNumberButtons[i] = new QPushButton(TranslateString("Dial"), dirchoose);
        dirChooseNumberButtons[i]->setObjectName(QString("dirChoose%1NumberButton").arg(names[i]));
        dirChooseSMSButtons[i] = new QPushButton(TranslateString("SMS"), dirchoose);
        // Numbered from 1, unlike the index: the SMS button in the Telephone row, index 0, is
        // dirChooseSMSButton1.
        dirChooseSMSButtons[i]->setObjectName(QString("dirChooseSMSButton%1").arg(i + 1));
        grid->addWidget(new QLabel(TranslateString(kNumberTitles[i]), dirchoose), i + 1, 0);
        grid->addWidget(dirChooseNumbers[i], i + 1, 1);
        grid->addWidget(dirChooseNumberButtons[i], i + 1, 2);
        grid->addWidget(dirChooseSMSButtons[i], i + 1, 3);
        connect(dirChooseNumberButtons[i], &QPushButton::clicked, this, [this, i] { ChooseDone(i); });
        connect(dirChooseSMSButtons[i], &QPushButton::clicked, this,
                [this, i] { ChooseDone(ChoosePanel::kSms + i); });
    }
    dirChooseVoicemailButton = new QPushButton(TranslateString("Voicemail"), dirchoose);
    dirChooseVoicemailButton->setObjectName("dirChooseVoicemailButton");
    dirChooseEmailButton = new QPushButton(TranslateString("Email"), dirchoose);
    dirChooseEmailButton->setObjectName("dirChooseEmailButton");
    auto* cancel = new QPushButton(TranslateString("Cancel"), dirchoose);
    grid->addWidget(dirChooseVoicemailButton, 6, 1);
    grid->addWidget(dirChooseEmailButton, 6, 2);
    grid->addWidget(cancel, 6, 3);
    connect(dirChooseVoicemailButton, &QPushButton::clicked, this, [this] { ChooseDone(ChoosePanel::kVoicemail); });
    connect(dirChooseEmailButton, &QPushButton::clicked, this, [this] { ChooseDone(ChoosePanel::kEmail); });
    // Cancel also goes through Done, with -1, a tag that none of the number rows uses.
    connect(cancel, &QPushButton::clicked, this, [this] { ChooseDone(-1); });
}

// The panel is built once and reused: ShowMessageForm replaces the text and the address each time.
void MessagesPageWidgets::BuildMessagePanel() {
    msgPanel = new QDialog(&window_);
    msgPanel->setObjectName("msgPanel");
    msgPanel->resize(640, 480);
    auto* layout = new QVBoxLayout(msgPanel);
    msgInfo = new QLabel(msgPanel);
    msgInfo->setObjectName("msgInfo");
    // The party's name and number are shown as they came.
    msgInfo->setTextFormat(Qt::PlainText);
    msgWebView = new SafeWebView(msgPanel);
    msgWebView->setObjectName("msgWebView");
    layout->addWidget(msgInfo);
    layout->addWidget(msgWebView, 1);
}

// ---- tables -------------------------------------------------------------------------

QTableWidget* MessagesPageWidgets::Table(MessageList list) {
    return list == MessageList::kMessages ? msgsTable : redialTable;
}

// Fills the whole table again from the phone's list. setItem hands the new item to the table,
// which deletes the one it replaces, so repeated calls don't pile up items.
void MessagesPageWidgets::Reload(MessageList list) {
    QTableWidget* table = Table(list);
    const int rows = phone_->Rows(list);
    table->setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < 5; ++column) {
            const std::string id = kColumns[column];
            auto* item = new QTableWidgetItem();
            if (id == "image") {
                item->setIcon(mac60Controller::Image(page_->CellText(list, id, row)));
                // An icon can't be asked for its name, so the name is kept beside it as the cell's
                // user data.
                item->setData(Qt::UserRole, Q(page_->CellText(list, id, row)));
            } else if (id == "datetime") {
                std::time_t when = 0;
                // When there is no time to show, the new item is left without text and the cell
                // appears empty.
                if (page_->CellTime(list, row, when))
                    item->setText(QLocale().toString(QDateTime::fromSecsSinceEpoch(when), QLocale::ShortFormat));
            } else {
                item->setText(Q(page_->CellText(list, id, row)));
            }
            table->setItem(row, column, item);
        }
    }
}

// Only a single row can be selected, so the first range is the whole selection. The result is -1
// when nothing is selected.
int MessagesPageWidgets::SelectedRow(MessageList list) {
    const QList<QTableWidgetSelectionRange> ranges = Table(list)->selectedRanges();
    return ranges.isEmpty() ? -1 : ranges.first().topRow();
}

void MessagesPageWidgets::SelectRow(MessageList list, int row) {
    QTableWidget* table = Table(list);
    // A row outside the table leaves the selection as it was: with 3 rows, both -1 and 3 are
    // ignored.
    if (row >= 0 && row < table->rowCount())
        table->selectRow(row);
}

// The summary is parsed as HTML, so plain text inside it has to arrive already escaped.
void MessagesPageWidgets::SetSummary(const std::string& html) { statusText->setHtml(Q(html)); }

std::string MessagesPageWidgets::SelectedTab() { return window_.callPage->SelectedTab(); }

// The contact form belongs to the directory page, which the window does not
// have yet.
void MessagesPageWidgets::DetailsForm(const std::string& name, const std::string&, const std::string& objectClass,
                                      const std::string& number, const std::string&) {
    os_print("DirDetailsForm %s (%s, %s) - not handled yet", name.c_str(), objectClass.c_str(), number.c_str());
}

void MessagesPageWidgets::ClearDetailsEntry() { os_print("ClearDetailsEntry - not handled yet"); }
void MessagesPageWidgets::AddContact() { os_print("DirOnAddContact - not handled yet"); }

// ---- the choose panel and the forms -------------------------------------------------

void MessagesPageWidgets::ShowChoosePanel(const ChoosePanel::Fields& fields) {
    // Every field, visibility and default mark is set on each call, so nothing remains from the
    // previous use of the panel.
    dirChooseNumber->setText(Q(fields.typed));
    for (int i = 0; i < 5; ++i) {
        dirChooseNumbers[i]->setText(Q(fields.numbers[i]));
        dirChooseSMSButtons[i]->setVisible(fields.smsShown);
        // Compares with each index, so the mark is also taken away from the other buttons. A
        // defaultButton of 2, for example, makes Enter dial the Home number.
        dirChooseNumberButtons[i]->setDefault(fields.defaultButton == i);
    }
    dirChooseNumberButton->setDefault(fields.defaultButton == ChoosePanel::kTyped);
    dirChooseTypedSMSButton->setVisible(fields.smsShown);
    dirChooseVoicemailButton->setVisible(fields.voicemailShown);
    dirChooseEmailButton->setVisible(fields.emailShown);
    // show alone doesn't bring a panel that is already open to the front, hence raise and
    // activateWindow.
    dirchoose->show();
    dirchoose->raise();
    dirchoose->activateWindow();
}

void MessagesPageWidgets::HideChoosePanel() { dirchoose->hide(); }

// Reads the fields back at the moment of the click, so a number typed after the panel opened is
// the one used. The visibility and default fields keep their initial values. The panel isn't
// hidden here; that is left to HideChoosePanel.
void MessagesPageWidgets::ChooseDone(int tag) {
    ChoosePanel::Fields now;
    now.typed = dirChooseNumber->text().toStdString();
    for (int i = 0; i < 5; ++i)
        now.numbers[i] = dirChooseNumbers[i]->text().toStdString();
    choose_->Done(tag, now);
}

void MessagesPageWidgets::ShowMessageForm(const std::string& info, const std::string& url) {
    msgInfo->setText(Q(info));
    UString address(url.c_str());
    msgWebView->LoadAddress(static_cast<const char*>(AppleParseURL(address)));
    msgPanel->show();
    msgPanel->raise();
    // Puts the keyboard focus in the form, so the user can type at once without clicking into it.
    msgWebView->setFocus();
}
