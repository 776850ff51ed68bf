// DirectoryWidgets: the contact notes panel, a table of the contact's notes
// (time, originator, comment; the comment is edited in place) with Add,
// Delete and Done. Clicking the time column's header sorts the notes.

#include "app/call/TranslateString.h"
#include "app/desktop/DirectoryPage.h"
#include "app/desktop/DirectoryWidgets.h"
#include "app/desktop/mac60Controller.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The table's columns, by the note's keys, in the order shown.
const char* const kNoteColumns[3] = {"datetime", "originator", "comment"};
const char* const kNoteHeaders[3] = {"Date", "Originator", "Comment"};
constexpr int kCommentColumn = 2;

}  // namespace

void DirectoryWidgets::BuildNotesPanel() {
    contactnotes = new QDialog(&window_);
    contactnotes->setObjectName("contactnotes");
    contactnotes->setWindowTitle(TranslateString("Contact Notes"));
    auto* layout = new QVBoxLayout(contactnotes);
    cnoteTable = new QTableWidget(0, 3, contactnotes);
    cnoteTable->setObjectName("cnoteTable");
    QStringList headers;
    for (const char* header : kNoteHeaders)
        headers << TranslateString(header);
    cnoteTable->setHorizontalHeaderLabels(headers);
    cnoteTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    cnoteTable->setSelectionMode(QAbstractItemView::SingleSelection);
    cnoteTable->verticalHeader()->hide();
    cnoteTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    cnoteTable->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    cnoteTable->horizontalHeader()->setStretchLastSection(true);
    cnoteTable->horizontalHeader()->setSectionsClickable(true);
    connect(cnoteTable->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        if (column == 0)
            page_->CNoteSortByDateTime();
    });
    connect(cnoteTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (fillingNotes_ || item->column() != kCommentColumn)
            return;
        changingNote_ = true;
        page_->CNoteOnTable("comment", item->row(), item->text().toStdString());
        changingNote_ = false;
    });
    layout->addWidget(cnoteTable, 1);

    auto* buttons = new QHBoxLayout();
    cnoteAdd = new QPushButton(TranslateString("&Add"), contactnotes);
    cnoteAdd->setObjectName("cnoteAdd");
    cnoteDelete = new QPushButton(TranslateString("De&lete"), contactnotes);
    cnoteDelete->setObjectName("cnoteDelete");
    auto* done = new QPushButton(TranslateString("Done"), contactnotes);
    done->setObjectName("cnoteDone");
    // Return in the comment's editor ends the edit, not the panel.
    done->setAutoDefault(false);
    cnoteAdd->setAutoDefault(false);
    cnoteDelete->setAutoDefault(false);
    buttons->addWidget(cnoteAdd);
    buttons->addWidget(cnoteDelete);
    buttons->addStretch(1);
    buttons->addWidget(done);
    layout->addLayout(buttons);
    connect(cnoteAdd, &QPushButton::clicked, this, [this] { AddNote(); });
    connect(cnoteDelete, &QPushButton::clicked, this, [this] { page_->CNoteOnDelete(); });
    connect(done, &QPushButton::clicked, this, [this] { page_->CNoteOnDone(); });
    // Closed by Escape or by its window's close button: as Done.
    connect(contactnotes, &QDialog::rejected, this, [this] { page_->CNoteOnDone(); });
    contactnotes->resize(560, 320);
}

void DirectoryWidgets::AddNote() {
    const int rows = page_->CNoteRows();
    page_->CNoteOnAdd();
    // The new note is written when its comment is: the comment's editor
    // opens on it.
    if (page_->CNoteRows() == rows + 1)
        if (QTableWidgetItem* comment = cnoteTable->item(rows, kCommentColumn))
            cnoteTable->editItem(comment);
}

void DirectoryWidgets::ShowContactFormAgain(bool saveEnabled, bool deleteEnabled) {
    dircontactsave->setEnabled(saveEnabled);
    dircontactdelete->setEnabled(deleteEnabled);
    dircontactdetails->open();
}

void DirectoryWidgets::ShowNotesPanel(bool editable) {
    cnoteAdd->setEnabled(editable);
    cnoteDelete->setEnabled(editable);
    cnoteTable->setEditTriggers(editable ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                               QAbstractItemView::SelectedClicked
                                         : QAbstractItemView::NoEditTriggers);
    contactnotes->open();
}

void DirectoryWidgets::HideNotesPanel() { contactnotes->hide(); }

void DirectoryWidgets::ReloadNotes() {
    fillingNotes_ = true;
    const int rows = page_->CNoteRows();
    // The notes read again after a stored comment: the table is still
    // finishing with the edited cell, which removing a row may delete.
    // The rows are refilled at once, so that each row is the note it shows,
    // and the rows left over go once the table is done.
    if (rows < cnoteTable->rowCount() && changingNote_)
        QTimer::singleShot(0, this, [this] { ReloadNotes(); });
    else
        cnoteTable->setRowCount(rows);
    for (int row = 0; row < cnoteTable->rowCount(); ++row) {
        for (int column = 0; column < 3; ++column) {
            QTableWidgetItem* item = cnoteTable->item(row, column);
            if (item == nullptr) {
                item = new QTableWidgetItem();
                cnoteTable->setItem(row, column, item);
            }
            item->setText(QString::fromStdString(page_->CNoteValue(kNoteColumns[column], row)));
            // Only the comment is the user's to change; a row left over is
            // nobody's.
            Qt::ItemFlags flags = row < rows ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
            if (column == kCommentColumn && row < rows)
                flags |= Qt::ItemIsEditable;
            item->setFlags(flags);
        }
    }
    fillingNotes_ = false;
}

int DirectoryWidgets::SelectedNote() {
    const QList<QTableWidgetSelectionRange> ranges = cnoteTable->selectedRanges();
    return ranges.isEmpty() ? -1 : ranges.first().topRow();
}

void DirectoryWidgets::SelectNote(int row) {
    if (row >= 0 && row < cnoteTable->rowCount())
        cnoteTable->selectRow(row);
    else
        cnoteTable->clearSelection();
}
