#pragma once
// DirectoryPage: the directory page of the main window. It searches the
// PBX directory while the user types in any of the four search fields, dials
// what Return or a double click asks for (or answers or transfers the
// current call on Return in an empty field), follows the selected entry
// (its presence poll and the ring-back number), gives the results table its
// values, and runs the page's forms: the details of a user (partly
// editable) or of a contact (added, changed, renamed and deleted), the
// choice of an entry's numbers to dial, and the PBX's SMS and e-mail pages.
// Names that go into a distinguished name are escaped (RFC 4514), values in
// a filter are escaped for it, and each value of an SMS or e-mail page
// address is percent-encoded.
//
// Threads: made by the window and used only on the interface thread.
// Ownership: owns nothing; the view, the phone and the defaults outlive it.

#include "app/desktop/DirectoryPagePhone.h"

#include <functional>
#include <map>
#include <string>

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

private:
    void Dial(const std::string& number, const std::string& remoteExtension = "");
    void ReturnOnCall();
    void OpenUser(const std::string& name);
    void OpenContact(const std::string& name, const std::string& guid, const std::string& number,
                     const std::string& route);
    void ShowContact(const std::map<int, std::string>& cells, const std::map<int, int>& popups);
    void SendMessagePage(bool sms, const std::string& target);

    DirectoryPageView& view_;
    DirectoryPagePhone& phone_;
    UserDefaults& prefs_;
    std::string editUserDn_;
    std::string editUserName_;
    std::string editContactDn_;
    std::string editContactName_;
    std::string chosenName_;
    std::string chosenMail_;
};
