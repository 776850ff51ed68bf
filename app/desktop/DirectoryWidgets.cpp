/*
 * Builds the directory page and its dialogs from Qt widgets and puts them at the service of
 * DirectoryPage, which decides what they show. Control runs in a circle: a signal of a field,
 * table or button calls a method of page_, and the page answers through the view methods here,
 * which fill, show or hide the widgets. The results table holds only a drawn copy; ReloadTable
 * pulls the row count and each cell from the page. Form fields and choose buttons are kept in maps
 * by tag, so a tag must mean the same here as in DirectoryPage.
 */
#include "app/desktop/DirectoryWidgets.h"

#include "app/call/TranslateString.h"
#include "app/desktop/DirectoryPage.h"
#include "app/desktop/FavouritesWidgets.h"
#include "app/desktop/PhoneAppDirectoryPage.h"
#include "app/desktop/mac60Controller.h"

#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSizePolicy>
#include <QTableWidget>
#include <QVBoxLayout>

#include <set>

namespace {

// Reads the bytes as UTF-8, the counterpart of the toStdString() calls that carry text back to the
// page.
QString Q(const std::string& text) { return QString::fromStdString(text); }

// The results table: its selected rows drag as their indexes.
class DirTable : public QTableWidget {
public:
    using QTableWidget::QTableWidget;

protected:
    // Replaces the table's standard item format, so a drag offers just the type that mimeData
    // fills.
    QStringList mimeTypes() const override { return {FavouritesWidgets::kDragType}; }
    // Qt passes one item per selected cell, so a selected row comes as up to six items. The set
    // folds them into one index and sorts the rows; dragging row 2 gives the text "2\n". The
    // indexes hold only as long as the results list stays as drawn.
    QMimeData* mimeData(const QList<QTableWidgetItem*>& items) const override {
        std::set<int> rows;
        for (const QTableWidgetItem* item : items)
            rows.insert(item->row());
        QByteArray text;
        for (int row : rows)
            text += QByteArray::number(row) + "\n";
        // Ownership passes to the caller, as Qt expects of mimeData().
        auto* data = new QMimeData();
        data->setData(FavouritesWidgets::kDragType, text);
        return data;
    }
};

// Runs parallel to kColumns: the same index must name the same column in both. The first title is
// blank because that column shows a lamp, not text.
const char* const kHeaders[6] = {"", "Name", "Description", "Number", "Mobile", "Company"};

// The contact form's web pop-ups: the item tags they offer.
const char* const kWebChoices[] = {"None", "Action 1", "Action 2", "Action 3"};

}  // namespace

// These are the names handed to DirectoryPage::TableValue. Index 0 must stay "busy", as
// ReloadTable draws column 0 as an icon and the others as text.
const char* const DirectoryWidgets::kColumns[6] = {"busy", "name", "description", "telephoneNumber",
                                                   "mobileTelephoneNumber", "o"};

// phone_ comes first because the page is given a reference to it. The page also receives this
// object as its view before any widget exists, so its constructor must not call a view method. The
// widgets are built last; their handlers look up page_ only when a signal fires.
DirectoryWidgets::DirectoryWidgets(mac60Controller& window, CPhoneApp& app, UserDefaults& prefs)
    : QObject(&window), window_(window) {
    phone_ = std::make_unique<PhoneAppDirectoryPage>(app);
    page_ = std::make_unique<DirectoryPage>(*this, *phone_, prefs);
    BuildPage();
    BuildUserForm();
    BuildContactForm();
    BuildChoosePanel();
    BuildNotesPanel();
}

// Defined here, where DirectoryPage and PhoneAppDirectoryPage are complete types, which a
// unique_ptr needs to delete them.
DirectoryWidgets::~DirectoryWidgets() = default;

void DirectoryWidgets::BuildPage() {
    // Made without a parent, unlike the dialogs, which belong to the window.
    directoryPage = new QWidget();
    directoryPage->setObjectName("directoryPage");
    auto* layout = new QVBoxLayout(directoryPage);
    dirTypeAhead = new QLineEdit(directoryPage);
    dirTypeAhead->setObjectName("dirTypeAhead");
    dirTypeAhead->setClearButtonEnabled(true);
    layout->addWidget(dirTypeAhead);
    dirHelpText = new QLabel(TranslateString("Type a name or a number"), directoryPage);
    dirHelpText->setObjectName("dirHelpText");
    layout->addWidget(dirHelpText);
    AddSearchField(dirTypeAhead, DirectoryPage::kDirField);

    dirTable = new DirTable(0, 6, directoryPage);
    dirTable->setObjectName("dirTable");
    QStringList headers;
    for (const char* header : kHeaders)
        headers << TranslateString(header);
    dirTable->setHorizontalHeaderLabels(headers);
    dirTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    dirTable->setSelectionMode(QAbstractItemView::SingleSelection);
    // Cells only display what the page returns; an edit typed into one would have nowhere to go.
    dirTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    dirTable->setDragEnabled(true);
    dirTable->setDragDropMode(QAbstractItemView::DragOnly);
    dirTable->setDefaultDropAction(Qt::CopyAction);
    dirTable->verticalHeader()->hide();
    // This call sets the mode of every column, so the exception for the lamp column has to follow
    // it; in the other order it would be overwritten.
    dirTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    dirTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    // cellClicked comes from the mouse only. Rows selected by SelectRow or ReloadTable do not run
    // DirOnClick.
    connect(dirTable, &QTableWidget::cellClicked, this, [this] { page_->DirOnClick(); });
    connect(dirTable, &QTableWidget::cellDoubleClicked, this, [this] { page_->DirOnDoubleClick(); });
    layout->addWidget(dirTable, 1);

    dirinfo = new QLabel(directoryPage);
    dirinfo->setObjectName("dirinfo");
    // A label otherwise guesses whether its text is rich text, and directory text that looks like
    // markup would be rendered instead of shown as it is.
    dirinfo->setTextFormat(Qt::PlainText);
    dirinfo->setWordWrap(true);
    layout->addWidget(dirinfo);

    struct Button {
        const char* name;
        const char* title;
        void (DirectoryPage::*action)();
    };
    const Button buttons[] = {
        {"dirDial", "Dial", &DirectoryPage::DirOnDial},
        {"dirDetails", "De&tails", &DirectoryPage::DirOnDetails},
        // Alt+A is the menu bar's Actions.
        {"dirAddContact", "Add &Contact", &DirectoryPage::DirOnAddContact},
        {"dirChooseButton", "Choose Number", &DirectoryPage::DirOnChoose},
        {"dirVoicemail", "Leave Voicemail", &DirectoryPage::DirOnChooseVoicemail},
    };
    // Two rows of buttons: the page asks for little width of the tab view.
    auto* grid = new QGridLayout();
    // Buttons are laid out three to a row: n = 2 lands in row 0, column 2, and n = 4 in row 1,
    // column 1.
    int n = 0;
    for (const Button& button : buttons) {
        auto* push = new QPushButton(TranslateString(button.title), directoryPage);
        push->setObjectName(button.name);
        // Ignoring the width hint lets long or translated titles be squeezed rather than widen the
        // page.
        push->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        // The member pointer is copied into the handler, since the buttons array is gone once this
        // method returns.
        const auto action = button.action;
        connect(push, &QPushButton::clicked, this, [this, action] { (page_.get()->*action)(); });
        grid->addWidget(push, n / 3, n % 3);
        ++n;
    }
    layout->addLayout(grid);
}

// Wires a field to the page's search; which is a DirectoryPage::Field passed as an int. textEdited
// is used rather than textChanged because it stays silent on setText(), so text the page itself
// puts in the field does not start another search.
void DirectoryWidgets::AddSearchField(QLineEdit* field, int which) {
    const auto kind = static_cast<DirectoryPage::Field>(which);
    connect(field, &QLineEdit::textEdited, this,
            [this, kind](const QString& text) { page_->DirOnSearch(kind, text.toStdString(), true); });
    // Return passes editing as false, which is how the page tells it from typing. The text is read
    // when the key is pressed.
    connect(field, &QLineEdit::returnPressed, this,
            [this, field, kind] { page_->DirOnSearch(kind, field->text().toStdString(), false); });
}

namespace {

// Labels the field with its attribute's name and names the object by prefix and tag: tag 3 of the
// user form becomes "dirUserForm1_3". The dialog owns the field; the caller files it under its
// tag.
QLineEdit* AddCell(QFormLayout* form, QWidget* parent, const char* prefix, const DirectoryPage::Cell& cell) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString("%1_%2").arg(prefix).arg(cell.tag));
    form->addRow(QString::fromUtf8(cell.attribute), edit);
    return edit;
}

}  // namespace

// The buttons only report a tag to the page; neither closes the dialog, which HideUserForm does.
void DirectoryWidgets::BuildUserForm() {
    diruserdetails = new QDialog(&window_);
    diruserdetails->setObjectName("diruserdetails");
    diruserdetails->setWindowTitle(TranslateString("User Details"));
    auto* form = new QFormLayout(diruserdetails);
    for (const DirectoryPage::Cell& cell : DirectoryPage::kUserCells)
        userCells_[cell.tag] = AddCell(form, diruserdetails, "dirUserForm1", cell);
    auto* cancel = new QPushButton(TranslateString("Cancel"), diruserdetails);
    auto* save = new QPushButton(TranslateString("Save"), diruserdetails);
    save->setObjectName("diruserdetailssave");
    form->addRow(cancel, save);
    connect(cancel, &QPushButton::clicked, this, [this] { page_->DirOnUserDetailsDone(DirectoryPage::kUserCancel); });
    connect(save, &QPushButton::clicked, this, [this] { page_->DirOnUserDetailsDone(1); });
}

void DirectoryWidgets::BuildContactForm() {
    dircontactdetails = new QDialog(&window_);
    dircontactdetails->setObjectName("dircontactdetails");
    dircontactdetails->setWindowTitle(TranslateString("Contact Details"));
    auto* columns = new QHBoxLayout();
    auto* first = new QFormLayout();
    auto* second = new QFormLayout();
    // Tags below 20 go to the left column and the rest to the right, and the object name follows
    // the same split: a cell with tag 20 is "dirContactsForm2_20".
    for (const DirectoryPage::Cell& cell : DirectoryPage::kContactCells)
        contactCells_[cell.tag] =
            AddCell(cell.tag < 20 ? first : second, dircontactdetails, cell.tag < 20 ? "dirContactsForm1" : "dirContactsForm2", cell);
    // Each choice carries its tag, 0 to 3, as item data. ShowContactForm and PopupTag go by that
    // data, not by position or the translated title. The loop's bound must match the length of
    // kWebChoices.
    for (Popup popup : {kWebAction, kWebDirection}) {
        auto* box = new QComboBox(dircontactdetails);
        box->setObjectName(popup == kWebAction ? "dirContactsWebAction" : "dirContactsWebDirection");
        for (int tag = 0; tag < 4; ++tag)
            box->addItem(TranslateString(kWebChoices[tag]), tag);
        (popup == kWebAction ? first : second)->addRow(popup == kWebAction ? "autoURL" : "dirAutoURL", box);
        popups_[popup] = box;
    }
    columns->addLayout(first);
    columns->addLayout(second);
    auto* layout = new QVBoxLayout(dircontactdetails);
    // The two form layouts were made without a parent; nesting them here hands them and their row
    // labels to the dialog.
    layout->addLayout(columns);
    auto* buttons = new QHBoxLayout();
    auto* cancel = new QPushButton(TranslateString("Cancel"), dircontactdetails);
    dircontactdelete = new QPushButton(TranslateString("&Delete"), dircontactdetails);
    dircontactdelete->setObjectName("dircontactdelete");
    dircontactsave = new QPushButton(TranslateString("&Save"), dircontactdetails);
    dircontactsave->setObjectName("dircontactsave");
    // Return in a field saves.
    dircontactsave->setDefault(true);
    buttons->addWidget(cancel);
    dircontactnotes = new QPushButton(TranslateString("&Notes"), dircontactdetails);
    dircontactnotes->setObjectName("dircontactnotes");
    buttons->addWidget(dircontactnotes);
    buttons->addStretch(1);
    buttons->addWidget(dircontactdelete);
    buttons->addWidget(dircontactsave);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, [this] { page_->DirOnContactDetailsDone(0); });
    // Escape or the close box rejects the dialog without going through HideContactForm, so the
    // window is activated here as well. hide() does not emit rejected.
    connect(dircontactdetails, &QDialog::rejected, &window_, &QWidget::activateWindow);
    connect(dircontactsave, &QPushButton::clicked, this,
            [this] { page_->DirOnContactDetailsDone(DirectoryPage::kContactSave); });
    connect(dircontactdelete, &QPushButton::clicked, this,
            [this] { page_->DirOnContactDetailsDone(DirectoryPage::kContactDelete); });
    connect(dircontactnotes, &QPushButton::clicked, this,
            [this] { page_->DirOnContactDetailsDone(DirectoryPage::kContactNotes); });
}

// Every button here reports through DirOnChooseDone, told apart by tag alone: 0 to 4 dial the
// entry's numbers, 5 is voicemail, 6 to 10 are the SMS buttons of those numbers, 11 is e-mail, 100
// and 106 belong to the typed number, and -1 cancels. A new button needs a tag outside these.
void DirectoryWidgets::BuildChoosePanel() {
    dirchoose = new QDialog(&window_);
    dirchoose->setObjectName("dirchoose");
    dirchoose->setWindowTitle(TranslateString("Choose Number"));
    auto* grid = new QGridLayout(dirchoose);
    const struct {
        int tag;
        const char* name;
        const char* title;
    } fields[] = {{DirectoryPage::kChooseTyped, "dirChooseNumber", "Number"},
                  {0, "dirChooseTelephoneNumber", "Telephone"},
                  {1, "dirChooseMobileNumber", "Mobile"},
                  {2, "dirChooseHomeNumber", "Home"},
                  {3, "dirChooseSpare1Number", "Spare 1"},
                  {4, "dirChooseSpare2Number", "Spare 2"}};
    int row = 0;
    for (const auto& f : fields) {
        auto* edit = new QLineEdit(dirchoose);
        edit->setObjectName(f.name);
        // Only the typed number can be changed; the other five show what ShowChoosePanel was
        // given.
        edit->setReadOnly(f.tag != DirectoryPage::kChooseTyped);
        chooseFields_[f.tag] = edit;
        grid->addWidget(new QLabel(TranslateString(f.title), dirchoose), row, 0);
        grid->addWidget(edit, row, 1);
        auto* dial = new QPushButton(TranslateString("Dial"), dirchoose);
        const int dialTag = f.tag;
        connect(dial, &QPushButton::clicked, this, [this, dialTag] { page_->DirOnChooseDone(dialTag); });
        grid->addWidget(dial, row, 2);
        if (f.tag == DirectoryPage::kChooseTyped) {
            dial->setObjectName("dirChooseNumberButton");
            // Return in the panel dials the typed number.
            dial->setDefault(true);
        }
        auto* sms = new QPushButton(TranslateString("SMS"), dirchoose);
        // Mobile, with tag 1, dials as 1 and sends an SMS as 7. The typed number has its own
        // constant, 106.
        const int smsTag = f.tag == DirectoryPage::kChooseTyped ? DirectoryPage::kChooseTypedSms : f.tag + 6;
        // The names count from one while the tags count from zero: tag 0 gives
        // "dirChooseSMSButton1".
        sms->setObjectName(f.tag == DirectoryPage::kChooseTyped ? QString("dirChooseSMSTyped")
                                                                : QString("dirChooseSMSButton%1").arg(f.tag + 1));
        connect(sms, &QPushButton::clicked, this, [this, smsTag] { page_->DirOnChooseDone(smsTag); });
        grid->addWidget(sms, row, 3);
        // Only buttons that may be hidden are kept in this map; the Dial buttons are not, and stay
        // visible.
        chooseButtons_[smsTag] = sms;
        ++row;
    }
    auto* voicemail = new QPushButton(TranslateString("Leave Voicemail"), dirchoose);
    voicemail->setObjectName("dirChooseVoicemailButton");
    connect(voicemail, &QPushButton::clicked, this, [this] { page_->DirOnChooseDone(5); });
    chooseButtons_[5] = voicemail;
    auto* email = new QPushButton(TranslateString("Email"), dirchoose);
    email->setObjectName("dirChooseEmailButton");
    connect(email, &QPushButton::clicked, this, [this] { page_->DirOnChooseDone(11); });
    chooseButtons_[11] = email;
    auto* cancel = new QPushButton(TranslateString("Cancel"), dirchoose);
    connect(cancel, &QPushButton::clicked, this, [this] { page_->DirOnChooseDone(-1); });
    grid->addWidget(voicemail, row, 1);
    grid->addWidget(email, row, 2);
    grid->addWidget(cancel, row, 3);
}

// ---- the search field and the table -------------------------------------------------

std::string DirectoryWidgets::TypeAheadText() { return dirTypeAhead->text().toStdString(); }

void DirectoryWidgets::SetTypeAheadText(const std::string& text) {
    dirTypeAhead->setText(Q(text));
    // The position counts QString's characters, not the bytes of the UTF-8 text: "Zoë" takes four
    // bytes, but its end is position 3.
    dirTypeAhead->setCursorPosition(dirTypeAhead->text().size());
}

void DirectoryWidgets::ShowHelpText(bool shown) { dirHelpText->setVisible(shown); }

int DirectoryWidgets::SelectedRow() {
    // With single selection of whole rows there is at most one range, and its top row is the
    // selected one.
    const QList<QTableWidgetSelectionRange> ranges = dirTable->selectedRanges();
    return ranges.isEmpty() ? -1 : ranges.first().topRow();
}

void DirectoryWidgets::SelectRow(int row) {
    // The table follows the results list, which may have been swapped
    // since it was drawn.
    if (dirTable->rowCount() != page_->Rows())
        ReloadTable();
    // Checked after the possible reload, against the current row count. A row out of range changes
    // nothing, so an earlier selection stays.
    if (row >= 0 && row < dirTable->rowCount())
        dirTable->selectRow(row);
}

void DirectoryWidgets::Deselect() { dirTable->clearSelection(); }

// Clearing the field from code is not an edit and so starts no search; the hint is therefore shown
// here directly.
void DirectoryWidgets::Focus() {
    dirTypeAhead->clear();
    dirTypeAhead->setFocus();
    dirHelpText->show();
}

// Redraws every cell from the page. The selection is kept by index, not by entry: if row 3 was
// selected, row 3 is selected afterwards even when the list now holds someone else there. If the
// list shrank to three rows, nothing is selected again.
void DirectoryWidgets::ReloadTable() {
    const int selected = SelectedRow();
    const int rows = page_->Rows();
    dirTable->setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < 6; ++column) {
            const std::string value = page_->TableValue(kColumns[column], row);
            QTableWidgetItem* item = dirTable->item(row, column);
            // Rows just added have no items yet; cells drawn before keep theirs and only get new
            // values. setItem gives the item to the table.
            if (item == nullptr) {
                item = new QTableWidgetItem();
                dirTable->setItem(row, column, item);
            }
            if (column == 0) {
                // The value of this column is an image name. It is drawn as a lamp and also kept
                // as item data, since an icon cannot be turned back into its name.
                item->setIcon(FavouritesWidgets::Lamp(value));
                item->setData(Qt::UserRole, Q(value));
            } else {
                item->setText(Q(value));
            }
        }
    }
    if (selected >= 0 && selected < rows)
        dirTable->selectRow(selected);
}

// The viewport leaves out the header and scroll bars, so this is the height in which rows can be
// seen.
double DirectoryWidgets::TableHeight() { return dirTable->viewport()->height(); }

double DirectoryWidgets::RowHeight() { return dirTable->verticalHeader()->defaultSectionSize(); }

void DirectoryWidgets::SetInfoText(const std::string& text) { dirinfo->setText(Q(text)); }

void DirectoryWidgets::SetItemEnabled(const std::string& id, bool enabled) {
    // Disabling always goes through; enabling also requires that the window has the action.
    window_.SetToolbarItemEnabled(id, enabled && window_.HasAction(id));
}

// ---- the forms ----------------------------------------------------------------------

void DirectoryWidgets::ShowUserForm(const std::map<int, std::string>& cells, bool editable) {
    // A tag missing from cells empties its field, so nothing of the entry shown before is left
    // behind.
    for (auto& [tag, edit] : userCells_) {
        auto at = cells.find(tag);
        edit->setText(at != cells.end() ? Q(at->second) : QString());
        // Tags 1, 3 to 7 and 9 can be edited, and only when editable is set; tag 2, for one, is
        // read-only in either case.
        const bool changeable = tag == 1 || (tag >= 3 && tag <= 7) || tag == 9;
        edit->setReadOnly(!(changeable && editable));
    }
    // open() returns at once, with the dialog modal to its window; the user's answer arrives later
    // through the button handlers.
    diruserdetails->open();
}

// An unknown tag reads as empty, the same as an empty field.
std::string DirectoryWidgets::UserCell(int tag) {
    auto at = userCells_.find(tag);
    return at != userCells_.end() ? at->second->text().toStdString() : "";
}

void DirectoryWidgets::HideUserForm() { diruserdetails->hide(); }

void DirectoryWidgets::ShowContactForm(const std::map<int, std::string>& cells, const std::map<Popup, int>& popups,
                                       bool saveEnabled, bool deleteEnabled) {
    // Every field is overwritten or emptied, as in the user form. The fields themselves are not
    // locked here; saveEnabled affects just the button.
    for (auto& [tag, edit] : contactCells_) {
        auto at = cells.find(tag);
        edit->setText(at != cells.end() ? Q(at->second) : QString());
    }
    for (auto& [popup, box] : popups_) {
        auto at = popups.find(popup);
        // A pop-up not given falls back to tag 0, "None". A tag the box does not offer, such as 7,
        // makes findData return -1 and also ends on the first item.
        const int index = box->findData(at != popups.end() ? at->second : 0);
        box->setCurrentIndex(index >= 0 ? index : 0);
    }
    dircontactsave->setEnabled(saveEnabled);
    dircontactdelete->setEnabled(deleteEnabled);
    // The focus line below relies on a cell with tag 0: without one in kContactCells, operator[]
    // would insert a null pointer and the call would go through it.
    dircontactdetails->open();
    // The form opens in its name field, not in the one last used.
    contactCells_[0]->setFocus(Qt::OtherFocusReason);
}

std::string DirectoryWidgets::ContactCell(int tag) {
    auto at = contactCells_.find(tag);
    return at != contactCells_.end() ? at->second->text().toStdString() : "";
}

// Returns the item's tag as stored by BuildContactForm, the same number ShowContactForm takes in
// popups.
int DirectoryWidgets::PopupTag(Popup popup) {
    auto at = popups_.find(popup);
    return at != popups_.end() ? at->second->currentData().toInt() : 0;
}

void DirectoryWidgets::HideContactForm() {
    dircontactdetails->hide();
    // The window takes the keyboard back (where no window manager gives it).
    window_.activateWindow();
}

void DirectoryWidgets::ShowChoosePanel(const std::map<int, std::string>& numbers, bool voicemail, bool email,
                                       bool sms) {
    for (auto& [tag, edit] : chooseFields_) {
        auto at = numbers.find(tag);
        edit->setText(at != numbers.end() ? Q(at->second) : QString());
    }
    // The visibility of each kept button is set on every opening, so none carries over from the
    // previous entry. After voicemail and e-mail, what remains in the map are the SMS buttons, 6
    // to 10 and 106, which appear or vanish together.
    chooseButtons_[5]->setVisible(voicemail);
    chooseButtons_[11]->setVisible(email);
    for (auto& [tag, button] : chooseButtons_)
        if (tag != 5 && tag != 11)
            button->setVisible(sms);
    dirchoose->open();
}

std::string DirectoryWidgets::ChooseNumber(int tag) {
    auto at = chooseFields_.find(tag);
    return at != chooseFields_.end() ? at->second->text().toStdString() : "";
}

void DirectoryWidgets::HideChoosePanel() { dirchoose->hide(); }

void DirectoryWidgets::ShowMessagePage(const std::string& info, const std::string& url) {
    // The handler is optional; with none set, the request is dropped.
    if (showMessagePage)
        showMessagePage(info, url);
}
