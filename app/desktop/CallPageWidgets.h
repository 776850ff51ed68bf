#pragma once
// CallPageWidgets: the Qt widgets of the call page and of what the call
// page drives around it (CallPageView over Qt Widgets): the tab view with
// the window's pages, the call page itself (the call table, its search
// field, the call's web page, the notes and history views), the alert
// drawer with its redial button, the note sheet, and the spoken alerts. It
// owns the toolkit-free CallPage and the phone application's side of it,
// and feeds the user's clicks and tab changes to it; the call table is
// redrawn every second so that the call times advance.
//
// Threads: the Qt main thread (the interface thread) only. Ownership: the
// widgets belong to the window (their Qt parents); the page, its phone side
// and the speech engine belong to this object, which the window owns.

#include "app/desktop/CallPageView.h"

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CallPage;
class DirectoryWidgets;
class CPhoneApp;
class PhoneAppCallPage;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTextEdit;
class QTextToSpeech;
class QTimer;
class QWidget;
class UserDefaults;
class mac60Controller;

class CallPageWidgets : public QObject, public CallPageView {
    Q_OBJECT
public:
    // The call table's columns, in the order shown.
    static const char* const kColumns[5];
    // The call table is redrawn this often.
    static constexpr int kReloadMs = 1000;

    // pages: the window's pages by tab identifier, shown in that order; the
    // call page is added by this object.
    CallPageWidgets(mac60Controller& window, CPhoneApp& app, UserDefaults& prefs,
                    const std::vector<std::pair<std::string, QWidget*>>& pages, QWidget* infoWebView);
    ~CallPageWidgets() override;

    CallPage& Page() { return *page_; }
    // A page whose tab is shown only while the call page wants it.
    void AddPage(const std::string& id, QWidget* page);

    // ---- CallPageView
    std::vector<std::string> Tabs() override;
    std::string SelectedTab() override;
    void SelectTab(const std::string& id) override;
    void RemoveTab(const std::string& id) override;
    void AddTab(const std::string& id) override;
    bool HasPage(const std::string& id) override { return pages_.count(id) != 0; }
    void SetItemEnabled(const std::string& id, bool enabled) override;
    void SetItemImage(const std::string& id, const std::string& image) override;
    void ShowToolbar(const std::string& id) override;
    void ShowAlertText(const std::string& text) override;
    void ShowRedialButton(bool shown, const std::string& title) override;
    void OpenDrawer() override;
    void CloseDrawer() override;
    void Speak(const std::string& text) override;
    void ShowFloating(const std::string& text) override;
    void HideFloating() override;
    void SetNotesText(const std::string& text) override;
    void SetHistoryText(const std::string& text) override;
    void ReloadCallTable() override;
    void SelectCallRow(int row) override;
    void DeselectCallRows() override;
    int SelectedCallRow() override;
    void FocusField(Field field) override;
    int SelectedDirRow(DirTable table) override;
    void DeselectDirRow(DirTable table) override;
    void ShowForwardSheet(bool shown) override;
    void OpenNoteSheet(bool addToContact) override;
    void CloseNoteSheet() override;
    std::string NoteText() override;
    void ShowNoteFailure(const std::string& text) override;

    // The directory page, whose field and table the call page uses.
    DirectoryWidgets* directory = nullptr;
    // The window elements, by the names the page gives them.
    QTabWidget* tabView = nullptr;
    QWidget* callPage = nullptr;
    QTableWidget* callTable = nullptr;
    QLineEdit* callTypeAhead = nullptr;
    QTextEdit* callTextNotes = nullptr;
    QTextEdit* callTextHistory = nullptr;
    // The alert drawer, shown in its room below the pages while open.
    QWidget* drawer = nullptr;
    QLabel* alertMessage = nullptr;
    QPushButton* drawer_redial = nullptr;
    QDialog* note = nullptr;
    QTextEdit* noteText = nullptr;
    QPushButton* noteAddToCall = nullptr;
    QPushButton* noteAddToContact = nullptr;

private:
    void BuildCallPage(QWidget* infoWebView);
    void BuildDrawer();
    void BuildNoteSheet();
    int TabIndex(const std::string& id);

    mac60Controller& window_;
    std::unique_ptr<PhoneAppCallPage> phone_;
    std::unique_ptr<CallPage> page_;
    // Every page the tab view may show, also while its tab is removed.
    std::map<std::string, QWidget*> pages_;
    std::map<std::string, QString> titles_;
    QTimer* reload_ = nullptr;
    QTextToSpeech* speech_ = nullptr;
    bool speechChecked_ = false;
};
