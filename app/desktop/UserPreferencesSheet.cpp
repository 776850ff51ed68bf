/*
 * Builds the dialog's widgets once and carries values between them and the UserPreferences object
 * it owns. Open copies a Fields record into the plain widgets and lays out the requested tabs;
 * Collect copies those widgets back into a record. The three tables take another path: Reload
 * pulls each cell from the logic by column identifier, and an edit goes straight back through
 * SetObjectValue, so Collect does not touch them. OK and Cancel both end in OnUserPreferencesDone,
 * with true or false.
 */
#include "app/desktop/UserPreferencesSheet.h"

#include "app/call/TranslateString.h"

#include <QCheckBox>
#include <cstdlib>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// One choice of a pop-up. The tag is the number exchanged with Fields; the title is only shown,
// and is translated when the pop-up is built.
struct Tagged {
    const char* title;
    int tag;
};

// A tag, not a position, ties a choice to its stored value: callWaiting 2 selects "Tone only".
// Entries can be reordered or retitled freely, but changing a tag changes the meaning of values
// already stored.
const Tagged kCallWaiting[] = {{"Off", 0}, {"On", 1}, {"Tone only", 2}};
const Tagged kFollowMe[] = {{"No forwarding", 0}, {"Personal", 1}, {"Dual personal", 2}, {"All", 3}, {"Dual all", 4}};
const Tagged kOutOfOffice[] = {{"In the office", 0}, {"In a meeting", 1}, {"At lunch", 2}, {"On holiday", 3},
                               {"Off site", 4}};

// N is deduced from the array, so a choice added to a list above appears without a count to
// update. The tag is stored as the item's user data, where SelectTag and TakeTag look for it.
template <size_t N>
QComboBox* Popup(QWidget* parent, const char* name, const Tagged (&items)[N]) {
    auto* box = new QComboBox(parent);
    box->setObjectName(name);
    for (const Tagged& item : items)
        box->addItem(TranslateString(item.title), item.tag);
    return box;
}

// Selects the item with the tag; none when no item has it.
void SelectTag(QComboBox* box, int tag) { box->setCurrentIndex(box->findData(tag)); }

// The tag of the selected item into value; a box showing none of its items
// leaves the value as it was read.
void TakeTag(QComboBox* box, int& value) {
    // For example, a followMe of 7 matches no item, so findData gives -1 and the box shows
    // nothing. Here the index is still -1 and the 7 stays in value, instead of becoming the 0 that
    // an empty QVariant converts to.
    if (box->currentIndex() >= 0)
        value = box->currentData().toInt();
}

// Both conversions use UTF-8, so accented names survive the trip to the widgets and back.
QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

}  // namespace

// The sheet is only the first parent; adding the line to a page's form layout reparents it to that
// page.
QLineEdit* UserPreferencesSheet::Line(const char* name) {
    auto* line = new QLineEdit(this);
    line->setObjectName(name);
    return line;
}

UserPreferencesSheet::UserPreferencesSheet(CPhoneApp& app, QWidget* parent) : QDialog(parent) {
    setObjectName("userprefs");
    setWindowTitle(TranslateString("User Preferences"));
    logic_ = std::make_unique<UserPreferences>(*this, app);
    auto* layout = new QVBoxLayout(this);
    // Stays without tabs until Open, which picks the pages to show for the user.
    userprefTabView = new QTabWidget(this);
    userprefTabView->setObjectName("userprefTabView");
    layout->addWidget(userprefTabView);

    auto* general = new QWidget(this);
    general->setObjectName("userprefGeneral");
    auto* generalForm = new QFormLayout(general);
    uprefCallWaiting = Popup(general, "uprefCallWaiting", kCallWaiting);
    uprefOutOfOffice = Popup(general, "uprefOutOfOffice", kOutOfOffice);
    uprefOutOfOfficeText = Line("uprefOutOfOfficeText");
    generalForm->addRow(TranslateString("Call waiting"), uprefCallWaiting);
    generalForm->addRow(TranslateString("Out of office"), uprefOutOfOffice);
    generalForm->addRow(TranslateString("Message"), uprefOutOfOfficeText);

    auto* numbers = new QWidget(this);
    numbers->setObjectName("userprefNumbers");
    auto* numbersForm = new QFormLayout(numbers);
    uprefTelephoneNumber = Line("uprefTelephoneNumber");
    uprefMobileNumber = Line("uprefMobileNumber");
    uprefHomeNumber = Line("uprefHomeNumber");
    uprefSpare1Number = Line("uprefSpare1Number");
    uprefSpare2Number = Line("uprefSpare2Number");
    uprefAssistantNumber = Line("uprefAssistantNumber");
    numbersForm->addRow(TranslateString("Extension"), uprefTelephoneNumber);
    numbersForm->addRow(TranslateString("Mobile"), uprefMobileNumber);
    numbersForm->addRow(TranslateString("Home"), uprefHomeNumber);
    numbersForm->addRow(TranslateString("Spare 1"), uprefSpare1Number);
    numbersForm->addRow(TranslateString("Spare 2"), uprefSpare2Number);
    numbersForm->addRow(TranslateString("Assistant"), uprefAssistantNumber);

    auto* dnd = new QWidget(this);
    dnd->setObjectName("userprefDND");
    auto* dndLayout = new QVBoxLayout(dnd);
    uprefDND = new QCheckBox(TranslateString("Do not disturb"), dnd);
    uprefDND->setObjectName("uprefDND");
    dndLayout->addWidget(uprefDND);
    dndLayout->addWidget(TablePage(kDNDExceptions, {"telephoneNumber"}, {"Ring through from"}));

    auto* forwarding = new QWidget(this);
    forwarding->setObjectName("userprefForwarding");
    auto* forwardingForm = new QFormLayout(forwarding);
    uprefFollowMe = Popup(forwarding, "uprefFollowMe", kFollowMe);
    uprefFollowMeNumber = new QComboBox(forwarding);
    uprefFollowMeNumber->setObjectName("uprefFollowMeNumber");
    // The list only offers suggestions; any number can be typed, which is why Collect reads the
    // text and not the selected item.
    uprefFollowMeNumber->setEditable(true);
    uprefForwardOnBusy = new QCheckBox(TranslateString("On busy"), forwarding);
    uprefForwardOnBusy->setObjectName("uprefForwardOnBusy");
    uprefForwardOnBusyNumber = Line("uprefForwardOnBusyNumber");
    uprefForwardOnNoAnswer = new QCheckBox(TranslateString("On no answer"), forwarding);
    uprefForwardOnNoAnswer->setObjectName("uprefForwardOnNoAnswer");
    uprefForwardOnNoAnswerNumber = Line("uprefForwardOnNoAnswerNumber");
    forwardingForm->addRow(TranslateString("Forward"), uprefFollowMe);
    forwardingForm->addRow(TranslateString("to"), uprefFollowMeNumber);
    forwardingForm->addRow(uprefForwardOnBusy, uprefForwardOnBusyNumber);
    forwardingForm->addRow(uprefForwardOnNoAnswer, uprefForwardOnNoAnswerNumber);

    // The first list holds the identifiers the logic knows the columns by, the second the headings
    // shown. They pair up by position and must have the same length.
    QWidget* speedDials = TablePage(kSpeedDialTable, {"name", "shortCode", "telephoneNumber"},
                                    {"Name", "Short code", "Number"});
    speedDials->setObjectName("userprefSpeedDials");
    QWidget* ringTunes =
        TablePage(kRingTuneTable, {"type", "tune", "telephoneNumber"}, {"Ring type", "Tune", "Number"});
    ringTunes->setObjectName("userprefRingTunes");

    // Open indexes this list with Tab values, so the order here must match the order of the Tab
    // enumerators.
    pages_ = {{general, TranslateString("General")},        {numbers, TranslateString("Numbers")},
              {dnd, TranslateString("Do Not Disturb")},     {forwarding, TranslateString("Forwarding")},
              {speedDials, TranslateString("Speed Dials")}, {ringTunes, TranslateString("Ring Tunes")}};

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    // Does not call accept(): the logic writes back first and then hides the sheet through Close.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { logic_->OnUserPreferencesDone(true); });
    // Goes through the overridden reject(), the same route QDialog takes for Escape and for
    // closing the window, so all three discard the edits.
    connect(buttons, &QDialogButtonBox::rejected, this, &UserPreferencesSheet::reject);
    resize(560, 420);
}

UserPreferencesSheet::~UserPreferencesSheet() = default;

// Makes a page holding one table with its add and remove buttons, and records the table and its
// column identifiers for the other methods. The Table value indexes kNames, tables_ and columns_,
// so a further table needs room in all three.
QWidget* UserPreferencesSheet::TablePage(Table table, const std::vector<std::string>& columns,
                                         const std::vector<const char*>& titles) {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    auto* widget = new QTableWidget(0, static_cast<int>(columns.size()), page);
    static const char* const kNames[] = {"uprefDNDExceptionTable", "uprefSpeedDialTable", "uprefRingTunesTable"};
    widget->setObjectName(kNames[table]);
    QStringList headers;
    for (const char* title : titles)
        headers << TranslateString(title);
    widget->setHorizontalHeaderLabels(headers);
    widget->horizontalHeader()->setStretchLastSection(true);
    widget->verticalHeader()->hide();
    widget->setSelectionBehavior(QAbstractItemView::SelectRows);
    widget->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(widget);
    tables_[table] = widget;
    columns_[table] = columns;
    // Turns a cell edit into a call on the logic: editing the second cell of the third speed dial
    // sends "shortCode", row 2 and the new text. The signal also fires when Reload places items,
    // and without the flag each fill would be written back as if the user had typed it.
    connect(widget, &QTableWidget::itemChanged, this, [this, table](QTableWidgetItem* item) {
        if (!reloading_)
            logic_->SetObjectValue(table, columns_[table][item->column()], item->row(), S(item->text()));
    });

    auto* row = new QHBoxLayout();
    auto* add = new QPushButton("+", page);
    auto* remove = new QPushButton("-", page);
    add->setObjectName(QString(kNames[table]) + "Add");
    remove->setObjectName(QString(kNames[table]) + "Remove");
    row->addWidget(add);
    row->addWidget(remove);
    row->addStretch(1);
    layout->addLayout(row);
    connect(add, &QPushButton::clicked, this, [this, table] {
        if (table == kDNDExceptions)
            logic_->UserPrefOnAddDND();
        else if (table == kSpeedDialTable)
            logic_->UserPrefOnAddSpeedDial();
        else
            logic_->UserPrefOnAddRingTune();
    });
    connect(remove, &QPushButton::clicked, this, [this, table] { logic_->UserPrefOnRemove(table); });
    return page;
}

// Every plain widget is set again on each opening, so nothing typed before a Cancel is left over.
// The tables are not filled here; that takes a Reload for each.
void UserPreferencesSheet::Open(const Fields& f, const std::vector<Tab>& tabs, bool numbersEditable) {
    SelectTag(uprefCallWaiting, f.callWaiting);
    SelectTag(uprefFollowMe, f.followMe);
    SelectTag(uprefOutOfOffice, f.outOfOffice);
    uprefFollowMeNumber->clear();
    for (const std::string& number : f.followMeNumbers)
        uprefFollowMeNumber->addItem(Q(number));
    // Must follow the filling of the list, since adding the first item to an empty box makes it
    // current and puts its text in the edit field. The number set here need not be in the list.
    uprefFollowMeNumber->setEditText(Q(f.followMeTo));
    uprefOutOfOfficeText->setText(Q(f.outOfOfficeMsg));
    uprefTelephoneNumber->setText(Q(f.telephoneNumber));
    uprefTelephoneNumber->setReadOnly(true);
    // The user's own numbers, which numbersEditable locks or unlocks together. The extension above
    // is read-only regardless, and the assistant's number below stays editable. The references
    // into f last only for this call.
    const struct {
        QLineEdit* line;
        const std::string& value;
    } kOwn[] = {{uprefMobileNumber, f.mobileTelephoneNumber},
                {uprefHomeNumber, f.homeTelephoneNumber},
                {uprefSpare1Number, f.spare1TelephoneNumber},
                {uprefSpare2Number, f.spare2TelephoneNumber}};
    for (const auto& own : kOwn) {
        own.line->setText(Q(own.value));
        own.line->setReadOnly(!numbersEditable);
    }
    uprefAssistantNumber->setText(Q(f.voicemailAssistantTelephoneNumber));
    uprefForwardOnBusy->setChecked(f.forwardOnBusy);
    uprefForwardOnBusyNumber->setText(Q(f.forwardOnBusyTo));
    uprefForwardOnNoAnswer->setChecked(f.forwardOnNoAnswer);
    uprefForwardOnNoAnswerNumber->setText(Q(f.forwardOnNoAnswerTo));
    uprefDND->setChecked(f.doNotDisturb);

    // removeTab does not delete the page, so the widgets in pages_ survive and can be added again,
    // in a different selection if need be.
    while (userprefTabView->count() > 0)
        userprefTabView->removeTab(0);
    for (Tab tab : tabs)
        userprefTabView->addTab(pages_[tab].first, pages_[tab].second);
    userprefTabView->setCurrentIndex(0);
    // Returns at once, without waiting for the user; raise() brings forward a sheet that was
    // already open behind other windows.
    show();
    raise();
}

// Overwrites only the fields the user can change here. The extension and the list of suggested
// forwarding numbers are left as the caller passed them.
void UserPreferencesSheet::Collect(Fields& f) {
    TakeTag(uprefCallWaiting, f.callWaiting);
    TakeTag(uprefFollowMe, f.followMe);
    TakeTag(uprefOutOfOffice, f.outOfOffice);
    f.followMeTo = S(uprefFollowMeNumber->currentText());
    f.outOfOfficeMsg = S(uprefOutOfOfficeText->text());
    f.mobileTelephoneNumber = S(uprefMobileNumber->text());
    f.homeTelephoneNumber = S(uprefHomeNumber->text());
    f.spare1TelephoneNumber = S(uprefSpare1Number->text());
    f.spare2TelephoneNumber = S(uprefSpare2Number->text());
    f.voicemailAssistantTelephoneNumber = S(uprefAssistantNumber->text());
    f.forwardOnBusy = uprefForwardOnBusy->isChecked();
    f.forwardOnBusyTo = S(uprefForwardOnBusyNumber->text());
    f.forwardOnNoAnswer = uprefForwardOnNoAnswer->isChecked();
    f.forwardOnNoAnswerTo = S(uprefForwardOnNoAnswerNumber->text());
    f.doNotDisturb = uprefDND->isChecked();
}

// Rebuilds the whole table from the logic's list. Needed whenever rows are added or removed,
// because cells and handlers refer to entries by row number.
void UserPreferencesSheet::Reload(Table table) {
    reloading_ = true;
    QTableWidget* widget = tables_[table];
    const int rows = logic_->NumberOfRows(table);
    widget->setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < static_cast<int>(columns_[table].size()); ++column) {
            const std::string& id = columns_[table][column];
            const std::string value = logic_->ObjectValue(table, id, row);
            if (table == kRingTuneTable && (id == "type" || id == "tune")) {
                auto* box = new QComboBox(widget);
                for (const UserPreferences::MenuItem& item :
                     id == "type" ? UserPreferences::RingTypes() : UserPreferences::RingTunes())
                    box->addItem(TranslateString(item.title), item.tag);
                // The value is taken as a position in the menu, and the handler below sends a
                // position back: "2" selects the third item, and choosing the third item sends
                // "2". Empty text counts as 0, the first item.
                box->setCurrentIndex(std::atoi(value.c_str()));
                // activated fires only on a choice by the user, so setting the index from code
                // does not reach the logic. The identifier and row are captured by copy because
                // the handler outlives this loop.
                connect(box, &QComboBox::activated, this, [this, id, row](int index) {
                    logic_->SetObjectValue(kRingTuneTable, id, row, std::to_string(index));
                });
                // The table takes ownership of the box and deletes the one it replaces. These
                // cells get no QTableWidgetItem, so their changes arrive through the box and not
                // through itemChanged.
                widget->setCellWidget(row, column, box);
                continue;
            }
            widget->setItem(row, column, new QTableWidgetItem(Q(value)));
        }
    }
    reloading_ = false;
}

void UserPreferencesSheet::SelectRow(Table table, int row) { tables_[table]->selectRow(row); }

// Cells holding a pop-up have no item, so a selected ring-tune row is recognised by its number
// cell. With nothing selected the current row is used, which is -1 when there is none.
int UserPreferencesSheet::SelectedRow(Table table) {
    const QList<QTableWidgetItem*> selected = tables_[table]->selectedItems();
    if (!selected.isEmpty())
        return selected.first()->row();
    return tables_[table]->currentRow();
}

// Only hides: the widgets and the logic are kept for the next Open.
void UserPreferencesSheet::Close() { hide(); }

// The logic is told first, so it can drop its edits; the base call then sets the dialog's result
// and emits rejected(). Hiding the sheet from Close does not lead back here.
void UserPreferencesSheet::reject() {
    logic_->OnUserPreferencesDone(false);
    QDialog::reject();
}
