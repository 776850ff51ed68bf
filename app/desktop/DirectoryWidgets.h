#pragma once
// DirectoryWidgets: the Qt widgets of the directory page (DirectoryPageView
// over Qt Widgets): the search field with its hint, the results table
// (whose rows can be dragged onto the favourites), the presence text of the
// selection, the page's buttons, the user and contact forms, the contact's
// notes panel, and the choose-number panel. It owns the toolkit-free DirectoryPage and the phone
// application's side of it, and feeds the user's typing, Return, clicks and
// buttons to it.
//
// Threads: the Qt main thread (the interface thread) only. Ownership: the
// widgets belong to the window (their Qt parents); the page and its phone
// side belong to this object, which the window owns.

#include "app/desktop/DirectoryPageView.h"

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <string>

class CPhoneApp;
class DirectoryPage;
class PhoneAppDirectoryPage;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QWidget;
class UserDefaults;
class mac60Controller;

class DirectoryWidgets : public QObject, public DirectoryPageView {
    Q_OBJECT
public:
    // The results table's columns, in the order shown.
    static const char* const kColumns[6];

    DirectoryWidgets(mac60Controller& window, CPhoneApp& app, UserDefaults& prefs);
    ~DirectoryWidgets() override;

    DirectoryPage& Page() { return *page_; }
    // The directory fields of the other pages search too.
    void AddSearchField(QLineEdit* field, int which);

    // ---- DirectoryPageView
    std::string TypeAheadText() override;
    void SetTypeAheadText(const std::string& text) override;
    void ShowHelpText(bool shown) override;
    bool ForwardTableShown() override { return false; }
    int SelectedRow() override;
    void SelectRow(int row) override;
    void ReloadTable() override;
    double TableHeight() override;
    double RowHeight() override;
    int ForwardRows() override { return 0; }
    void SetInfoText(const std::string& text) override;
    void SetItemEnabled(const std::string& id, bool enabled) override;
    void ShowUserForm(const std::map<int, std::string>& cells, bool editable) override;
    std::string UserCell(int tag) override;
    void HideUserForm() override;
    void ShowContactForm(const std::map<int, std::string>& cells, const std::map<Popup, int>& popups,
                         bool saveEnabled, bool deleteEnabled) override;
    std::string ContactCell(int tag) override;
    int PopupTag(Popup popup) override;
    void HideContactForm() override;
    void ShowContactFormAgain(bool saveEnabled, bool deleteEnabled) override;
    void ShowNotesPanel(bool editable) override;
    void HideNotesPanel() override;
    void ReloadNotes() override;
    int SelectedNote() override;
    void SelectNote(int row) override;
    void ShowChoosePanel(const std::map<int, std::string>& numbers, bool voicemail, bool email, bool sms) override;
    std::string ChooseNumber(int tag) override;
    void HideChoosePanel() override;
    void ShowMessagePage(const std::string& info, const std::string& url) override;

    // Empties the search field and gives it the keyboard focus.
    void Focus();
    void Deselect();

    // The window's SMS and e-mail panel.
    std::function<void(const std::string& info, const std::string& url)> showMessagePage;

    QWidget* directoryPage = nullptr;
    QLineEdit* dirTypeAhead = nullptr;
    QLabel* dirHelpText = nullptr;
    QTableWidget* dirTable = nullptr;
    QLabel* dirinfo = nullptr;
    QDialog* diruserdetails = nullptr;
    QDialog* dircontactdetails = nullptr;
    QPushButton* dircontactsave = nullptr;
    QPushButton* dircontactdelete = nullptr;
    QDialog* dirchoose = nullptr;
    QPushButton* dircontactnotes = nullptr;
    QDialog* contactnotes = nullptr;
    QTableWidget* cnoteTable = nullptr;
    QPushButton* cnoteAdd = nullptr;
    QPushButton* cnoteDelete = nullptr;

private:
    void BuildPage();
    void BuildUserForm();
    void BuildContactForm();
    void BuildChoosePanel();
    void BuildNotesPanel();
    void AddNote();

    mac60Controller& window_;
    std::unique_ptr<PhoneAppDirectoryPage> phone_;
    std::unique_ptr<DirectoryPage> page_;
    std::map<int, QLineEdit*> userCells_;
    std::map<int, QLineEdit*> contactCells_;
    std::map<Popup, QComboBox*> popups_;
    std::map<int, QLineEdit*> chooseFields_;
    std::map<int, QPushButton*> chooseButtons_;
    // The notes table is being filled: its changes are not the user's.
    bool fillingNotes_ = false;
    // The page is handling an edited comment.
    bool changingNote_ = false;
};
