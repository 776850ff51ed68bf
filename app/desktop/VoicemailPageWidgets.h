#pragma once
// VoicemailPageWidgets: the Qt widgets of the voicemail page and its
// forward sheet (VoicemailPageView over Qt Widgets): the header and detail
// texts, the message's web view, the row of eight buttons, and the sheet
// with its search field, the directory search's results and the mailbox
// and e-mail buttons. It owns the toolkit-free VoicemailPage and the phone
// application's side of it, and feeds the user's clicks to them.
//
// Threads: the Qt main thread (the interface thread) only. Ownership: the
// widgets belong to the window (their Qt parents); the page's logic and its
// phone side belong to this object, which the window owns.

#include "app/desktop/VoicemailPage.h"

#include <QObject>

#include <memory>
#include <string>

class CPhoneApp;
class PhoneAppVoicemailPage;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTextEdit;
class QWidget;
class SafeWebView;
class mac60Controller;

class VoicemailPageWidgets : public QObject, public VoicemailPageView {
    Q_OBJECT
public:
    VoicemailPageWidgets(mac60Controller& window, CPhoneApp& app);
    ~VoicemailPageWidgets() override;

    VoicemailPage& Page() { return *page_; }

    // ---- VoicemailPageView
    void ShowButton(Button button, bool shown) override;
    void SetPageDown(const std::string& image, const std::string& toolTip) override;
    int SelectedForwardRow() override;
    void EnableForwardButtons(bool mailbox, bool email) override;

    // ---- what the window asks
    void VmForwardRedisplay();
    void VmForwardSetTypeAhead(const std::string& text);
    int VmForwardNumberOfRows();
    void ShowForwardSheet(bool shown);
    void FocusForwardField();
    void DeselectForwardRow();

    QWidget* voicemailPage = nullptr;
    QLabel* vmInfo = nullptr;
    QTextEdit* vmDetail = nullptr;
    SafeWebView* vmWebView = nullptr;
    QPushButton* buttons[VoicemailPageView::kButtons] = {};
    QDialog* vmForwardPanel = nullptr;
    QLineEdit* vmForwardTypeAhead = nullptr;
    QTableWidget* vmForwardTable = nullptr;
    QPushButton* vmForwardMailboxButton = nullptr;
    QPushButton* vmForwardEmailButton = nullptr;

private:
    void BuildPage();
    void BuildForwardSheet();

    mac60Controller& window_;
    std::unique_ptr<PhoneAppVoicemailPage> phone_;
    std::unique_ptr<VoicemailPage> page_;
    // Set while the sheet's field is filled by the page, not typed.
    bool settingText_ = false;
};
