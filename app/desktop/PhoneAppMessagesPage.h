#pragma once
// PhoneAppMessagesPage: the messages and redial pages' and the choose
// panel's view of the program's phone application (MessagesPagePhone and
// ChoosePanelPhone over CPhoneApp): its two lists, the user's settings and
// mailboxes, its dial and page operations, and directory sessions of its
// own with the default account (a delete on the server a record came from).
//
// Threads: the interface thread only. Ownership: owns nothing; the phone
// application outlives it.

#include "app/desktop/ChoosePanel.h"
#include "app/desktop/MessagesPage.h"

class CPhoneApp;
class LDAPTable;

class PhoneAppMessagesPage : public MessagesPagePhone, public ChoosePanelPhone {
public:
    explicit PhoneAppMessagesPage(CPhoneApp& app);

    int Rows(MessageList list) override;
    std::string Value(MessageList list, int row, const char* field) override;
    void Remove(MessageList list, int row) override;
    void Open(MessageList list, int row, const char* action) override;
    std::string UserName() override;
    std::string UserNumber() override;
    bool SmsEnabled() override;
    std::string NuisanceRoute() override;
    std::vector<std::string> MailboxServers() override;
    std::string CompanySuffix() override;
    std::vector<MailboxSummary> Mailboxes() override;
    void SetMissedOnly(bool missedOnly) override;
    void Dial(const std::string& name, const std::string& number, const std::string& service) override;
    void PageNext(int page) override;
    void MsgsInit() override;
    Found Search(const std::string& base, int scope, const std::string& filter,
                 const std::vector<std::string>& attributes, int limit, std::vector<DirValues>& found) override;
    bool Delete(const std::string& server, const std::string& dn) override;

    std::string HomeServer() override;
    std::string UserGuid() override;

private:
    LDAPTable& Table(MessageList list);

    CPhoneApp& app_;
};
