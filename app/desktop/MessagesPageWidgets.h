#pragma once
// MessagesPageWidgets: the Qt widgets of the messages and redial pages
// (MessagesPageView and ChoosePanelView over Qt Widgets): the two tables
// with their buttons, the all/missed control, the window's status text with
// the message summary, the choose panel and the panel that shows the PBX's
// SMS and e-mail forms. It owns the toolkit-free MessagesPage and
// ChoosePanel and the phone application's side of them, and feeds the
// user's clicks to them.
//
// Threads: the Qt main thread (the interface thread) only. Ownership: the
// widgets belong to the window (their Qt parents); the pages' logic and its
// phone side belong to this object, which the window owns.

#include "app/desktop/ChoosePanel.h"
#include "app/desktop/MessagesPage.h"

#include <QObject>

#include <memory>
#include <string>

class CPhoneApp;
class PhoneAppMessagesPage;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTextEdit;
class QWidget;
class SafeWebView;
class mac60Controller;

class MessagesPageWidgets : public QObject, public MessagesPageView, public ChoosePanelView {
    Q_OBJECT
public:
    // The tables' columns, in the order shown.
    static const char* const kColumns[5];

    MessagesPageWidgets(mac60Controller& window, CPhoneApp& app);
    ~MessagesPageWidgets() override;

    MessagesPage& Page() { return *page_; }
    ChoosePanel& Choose() { return *choose_; }

    // ---- MessagesPageView
    void Reload(MessageList list) override;
    int SelectedRow(MessageList list) override;
    void SelectRow(MessageList list, int row) override;
    void SetSummary(const std::string& html) override;
    std::string SelectedTab() override;
    void DetailsForm(const std::string& name, const std::string& guid, const std::string& objectClass,
                     const std::string& number, const std::string& route) override;
    void ClearDetailsEntry() override;
    void AddContact() override;

    // ---- ChoosePanelView
    void ShowChoosePanel(const ChoosePanel::Fields& fields) override;
    void HideChoosePanel() override;
    void ShowMessageForm(const std::string& info, const std::string& url) override;

    // The window elements, by the names the pages give them.
    QWidget* messagesPage = nullptr;
    QWidget* redialPage = nullptr;
    QTableWidget* msgsTable = nullptr;
    QTableWidget* redialTable = nullptr;
    QPushButton* segmentedAll = nullptr;
    QPushButton* segmentedMissed = nullptr;
    QTextEdit* statusText = nullptr;
    QDialog* dirchoose = nullptr;
    QLineEdit* dirChooseNumber = nullptr;
    // Telephone, mobile, home, spare 1, spare 2.
    QLineEdit* dirChooseNumbers[5] = {};
    QPushButton* dirChooseNumberButton = nullptr;
    QPushButton* dirChooseNumberButtons[5] = {};
    QPushButton* dirChooseVoicemailButton = nullptr;
    QPushButton* dirChooseEmailButton = nullptr;
    QPushButton* dirChooseSMSButtons[5] = {};
    QPushButton* dirChooseTypedSMSButton = nullptr;
    QDialog* msgPanel = nullptr;
    QLabel* msgInfo = nullptr;
    SafeWebView* msgWebView = nullptr;

private:
    QWidget* BuildPage(MessageList list, const char* name, QTableWidget*& table);
    void BuildChoosePanel();
    void BuildMessagePanel();
    QTableWidget* Table(MessageList list);
    void ChooseDone(int tag);

    mac60Controller& window_;
    CPhoneApp& app_;
    std::unique_ptr<PhoneAppMessagesPage> phone_;
    std::unique_ptr<ChoosePanel> choose_;
    std::unique_ptr<MessagesPage> page_;
};
