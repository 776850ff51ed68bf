#pragma once
// DirectoryPage: the directory page of the main window. It searches the
// PBX directory while the user types in any of the four search fields, dials
// what Return or a double click asks for (or answers or transfers the
// current call on Return in an empty field), follows the selected entry
// (its presence poll and the ring-back number), gives the results table its
// values, and runs the page's forms: the details of a user (partly
// editable) or of a contact (added, changed, renamed and deleted), the
// contact's notes (read, added, changed and deleted), the choice of an
// entry's numbers to dial, and the PBX's SMS and e-mail pages.
// Names that go into a distinguished name are escaped (RFC 4514), values in
// a filter are escaped for it, and each value of an SMS or e-mail page
// address is percent-encoded.
//
// Threads: made by the window and used only on the interface thread.
// Ownership: owns nothing; the view, the phone and the defaults outlive it.

#include "app/desktop/DirectoryPagePhone.h"
#include "app/desktop/noteItem.h"

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

class DirectoryPageView;
class UserDefaults;

class DirectoryPage {
public:
    // The fields that search the directory.
    enum Field { kDirField, kCallField, kWebField, kForwardField };
    // The user form's and the contact form's buttons.
    static constexpr int kUserCancel = 0;
    static constexpr int kContactSave = 1;
    static constexpr int kContactDelete = 2;
    static constexpr int kContactNotes = 3;
    // The choose panel's typed number, dialled and as an SMS.
    static constexpr int kChooseTyped = 100;
    static constexpr int kChooseTypedSms = 106;

    // A cell of a form: its tag and its attribute.
    struct Cell {
        int tag;
        const char* attribute;
    };
    static const Cell kUserCells[10];
    static const Cell kContactCells[23];

    DirectoryPage(DirectoryPageView& view, DirectoryPagePhone& phone, UserDefaults& prefs);

    // ---- typing and dialling
    // A change of the field's text (editing) or Return in it (not editing).
    void DirOnSearch(Field field, const std::string& text, bool editing);
    void DirOnDial();
    void DirOnDoubleClick();
    void DirOnClick();
    void DirOnChooseVoicemail();

    // ---- what the controller asks of the page
    void DirRedisplay();
    void DirSetButtons();
    void DirListDone();
    void DirSetTypeAhead(const std::string& text);
    int DirNumberOfRows();

    // ---- the results table: the value of a column for the row ("" for
    // none); "busy" gives an image name
    std::string TableValue(const std::string& column, int row);
    // The rows of the results list.
    int Rows();

    // ---- forms
    void DirOnDetails();
    void DirDetailsForm(const std::string& name, const std::string& guid, const std::string& objectClass,
                        const std::string& number, const std::string& route);
    void DirOnAddContact();
    void DirAddContact(const std::string& number);
    void DirOnUserDetailsDone(int tag);
    void DirOnContactDetailsDone(int tag);
    const std::string& EditUserDn() const { return editUserDn_; }
    const std::string& EditContactDn() const { return editContactDn_; }

    // ---- the contact notes panel
    // The toolbar's Notes item on this page: the selected contact's notes
    // in place of its form.
    void OnNotes();
    void DirGetContactNotes();
    void CNoteOnAdd();
    void CNoteOnDelete();
    void CNoteOnDone();
    // The notes table: its rows, a cell's text by column ("datetime",
    // "originator", "comment"; "" past the end), and an edited cell.
    int CNoteRows() const { return static_cast<int>(cnoteArray_.size()); }
    std::string CNoteValue(const std::string& column, int row) const;
    void CNoteOnTable(const std::string& column, int row, const std::string& value);
    // A click on the "datetime" column's header: oldest first, and each
    // click after that the other way round.
    void CNoteSortByDateTime();
    const std::vector<noteItem>& Notes() const { return cnoteArray_; }

    // ---- the choose panel
    void DirOnChoose();
    void DirOnChooseDone(int tag);

    // The address of the PBX's SMS (sms) or e-mail page for a target,
    // before the window's URL rule: each value percent-encoded.
    static std::string MessagePageURL(bool sms, const std::string& server, const std::string& user,
                                      const std::string& target, const std::string& userGuid,
                                      const std::string& name);
    // A name as a value of a distinguished name (RFC 4514).
    static std::string DNValue(const std::string& name);
    // A value in a directory filter: "(", ")", "*" and "\" as "\" and two
    // hexadecimal digits.
    static std::string FilterValue(const std::string& value);

    // The page's reports: the presence text of the selection changed (the
    // favourites redraw it), and Return in an empty field answers or
    // transfers the current call.
    std::function<void()> onInfoChanged;
    std::function<void()> onAnswer;
    std::function<void()> onTransfer;
    // The time a new note is filed with.
    std::function<std::time_t()> wallClock = [] { return std::time(nullptr); };

private:
    void Dial(const std::string& number, const std::string& remoteExtension = "");
    void ReturnOnCall();
    void OpenUser(const std::string& name);
    void OpenContact(const std::string& name, const std::string& guid, const std::string& number,
                     const std::string& route);
    void ShowContact(const std::map<int, std::string>& cells, const std::map<int, int>& popups);
    void SendMessagePage(bool sms, const std::string& target);
    bool NotesEditable() const;
    void StoreNote(noteItem& note, const std::string& before);

    DirectoryPageView& view_;
    DirectoryPagePhone& phone_;
    UserDefaults& prefs_;
    std::string editUserDn_;
    std::string editUserName_;
    std::string editContactDn_;
    std::string editContactName_;
    std::string chosenName_;
    std::string chosenMail_;
    // The notes of the contact last opened, in the table's order.
    std::vector<noteItem> cnoteArray_;
    // The notes panel gives way to the contact form again when it closes.
    bool contactnotesback_ = false;
    // A contact form was shown since the flag was last cleared.
    bool contactFormShown_ = false;
    bool notesNewestFirst_ = false;
};
