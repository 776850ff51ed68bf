// DirectoryPage: the contact notes panel. A note is an entry of class
// "Note" one level below its contact, named by its originator; it is
// added when its comment is first written and changed or deleted by the
// name it was read under.

#include "app/desktop/CallPage.h"
#include "app/desktop/DirectoryPage.h"
#include "app/desktop/DirectoryPageView.h"
#include "kernel/OSConsole.h"

#include <algorithm>
#include <strings.h>

namespace {

constexpr int kOneLevel = 1;

bool Is(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

std::string LocalTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return CallPage::NoteTime(local);
}

}  // namespace

bool DirectoryPage::NotesEditable() const { return phone_.ContactMode() < 2 && !editContactDn_.empty(); }

void DirectoryPage::OnNotes() {
    contactFormShown_ = false;
    DirOnDetails();
    // Only a stored contact has notes: a user's form, a notice or a new
    // contact's form stays as it came, rather than notes of the contact
    // opened before.
    if (!contactFormShown_ || editContactDn_.empty())
        return;
    view_.HideContactForm();
    contactnotesback_ = false;
    DirGetContactNotes();
    view_.ShowNotesPanel(NotesEditable());
}

void DirectoryPage::DirGetContactNotes() {
    cnoteArray_.clear();
    // A contact not stored yet has no notes; a search below the empty
    // name would read the top of the directory.
    std::vector<DirAttributes> entries;
    if (!editContactDn_.empty() && phone_.ReadEntries(editContactDn_, kOneLevel, "(ObjectClass=Note)", entries)) {
        for (const DirAttributes& entry : entries) {
            noteItem note;
            std::string dn;
            std::string guid;
            for (const auto& [attribute, value] : entry) {
                if (Is(attribute, "dn"))
                    dn = value;
                else if (Is(attribute, "dateTime"))
                    note.setDateTime(value.c_str());
                else if (Is(attribute, "originator"))
                    note.setOriginator(value);
                else if (Is(attribute, "comment"))
                    note.setComment(value);
                else if (Is(attribute, "GUID"))
                    guid = value;
            }
            // The note as the directory named it, as the contact form
            // keeps its contact; its GUID is the PBX's other name of it.
            note.setGUID(!dn.empty() ? dn : guid.empty() ? std::string() : "GUID=" + DNValue(guid));
            cnoteArray_.push_back(note);
        }
    }
    // The table always follows the list, emptied or read.
    view_.ReloadNotes();
}

std::string DirectoryPage::CNoteValue(const std::string& column, int row) const {
    if (row < 0 || row >= CNoteRows())
        return "";
    const noteItem& note = cnoteArray_[static_cast<size_t>(row)];
    if (column == "datetime")
        return LocalTime(note.datetime);
    if (column == "originator")
        return note.originator;
    if (column == "comment")
        return note.comment;
    return "";
}

void DirectoryPage::CNoteOnAdd() {
    // A contact not stored yet has nowhere to file a note.
    if (!NotesEditable())
        return;
    noteItem note;
    note.datetime = wallClock();
    note.setOriginator(phone_.UserName());
    cnoteArray_.push_back(note);
    view_.ReloadNotes();
    view_.SelectNote(CNoteRows() - 1);
}

void DirectoryPage::CNoteOnTable(const std::string& column, int row, const std::string& value) {
    if (phone_.ContactMode() >= 2 || row < 0 || row >= CNoteRows())
        return;
    // Only the comment is written back: the originator and the time are
    // the directory's own, and an edit of them would show what it does
    // not hold.
    if (column != "comment")
        return;
    noteItem& note = cnoteArray_[static_cast<size_t>(row)];
    if (note.comment == value)
        return;
    const std::string before = note.comment;
    note.setComment(value);
    note.modified = true;
    StoreNote(note, before);
}

void DirectoryPage::StoreNote(noteItem& note, const std::string& before) {
    if (!note.guid.empty()) {
        const int result = phone_.ModifyEntry(note.guid, {{"comment", note.comment}});
        note.modified = false;
        if (result == 0)
            return;
        // The table shows what the directory holds.
        os_print("CNoteOnTable - the note %s keeps its comment (result %d)", note.guid.c_str(), result);
        note.setComment(before);
        view_.ReloadNotes();
        return;
    }
    // The originator is the entry's name, as for a note from the call page.
    const int result = phone_.AddEntry("originator=" + DNValue(phone_.UserName()) + "," + editContactDn_,
                                       {{"objectclass", "Note"},
                                        {"datetime", LocalTime(wallClock())},
                                        {"comment", note.comment}});
    if (result != 0)
        os_print("CNoteOnTable - the note was not added below %s (result %d)", editContactDn_.c_str(), result);
    // Read again: a stored note gets its name, one that was refused goes.
    view_.SelectNote(-1);
    DirGetContactNotes();
}

void DirectoryPage::CNoteOnDelete() {
    if (phone_.ContactMode() >= 2)
        return;
    const int row = view_.SelectedNote();
    if (row < 0 || row >= CNoteRows())
        return;
    const noteItem& note = cnoteArray_[static_cast<size_t>(row)];
    if (!note.guid.empty()) {
        const int result = phone_.DeleteEntry(note.guid);
        // A note the directory keeps stays in the list.
        if (result != 0) {
            os_print("CNoteOnDelete - the note %s was not deleted (result %d)", note.guid.c_str(), result);
            return;
        }
    }
    cnoteArray_.erase(cnoteArray_.begin() + row);
    view_.ReloadNotes();
}

void DirectoryPage::CNoteOnDone() {
    view_.HideNotesPanel();
    if (!contactnotesback_)
        return;
    const int mode = phone_.ContactMode();
    view_.ShowContactFormAgain(mode < 2, mode == 0);
}

void DirectoryPage::CNoteSortByDateTime() {
    const bool newestFirst = notesNewestFirst_;
    std::stable_sort(cnoteArray_.begin(), cnoteArray_.end(), [newestFirst](const noteItem& a, const noteItem& b) {
        return a.compareDateTime(b) * (newestFirst ? -1 : 1) < 0;
    });
    notesNewestFirst_ = !notesNewestFirst_;
    view_.ReloadNotes();
}
