#pragma once
// MessagesPage: the messages page and the last-number-redial page of the
// main window. Both show a list of the phone application (the messages, and
// the call list with the messages), offer the same actions on the selected
// row (open, call back, leave a voicemail, listen, clear, choose a number,
// add a contact, mark the caller as a nuisance), and the window's status
// text shows a summary of the message counters.
//
// The summary is HTML for a text view, with every mailbox name escaped. A
// call record is deleted from the directory only on a server the PBX itself
// named for a mailbox. The nuisance and choose searches escape the caller's
// number for their filters.
//
// Threads: made by the window and used only on the interface thread.
// Ownership: owns nothing; the view and the phone outlive it.

#include "app/desktop/ChoosePanel.h"

#include <ctime>
#include <map>
#include <string>
#include <vector>

// The two lists the pages show.
enum class MessageList { kMessages, kCallList };

// A directory entry as a search gives it: attribute name to its last value.
using DirValues = std::map<std::string, std::string>;

// One mailbox's counters as the summary shows them.
struct MailboxSummary {
    std::string name;
    int newMessages = 0;
    int total = 0;
    int newMissed = 0;
};

class MessagesPagePhone {
public:
    virtual ~MessagesPagePhone() = default;

    // ---- the lists
    virtual int Rows(MessageList list) = 0;
    // The row's field; "" for none or a row out of the list.
    virtual std::string Value(MessageList list, int row, const char* field) = 0;
    virtual void Remove(MessageList list, int row) = 0;
    // VmAction with the row and the action.
    virtual void Open(MessageList list, int row, const char* action) = 0;

    // ---- the user and the PBX
    virtual std::string UserName() = 0;
    virtual std::string UserNumber() = 0;
    virtual bool SmsEnabled() = 0;
    virtual std::string NuisanceRoute() = 0;
    // The servers the PBX named for the user's directory and mailboxes.
    virtual std::vector<std::string> MailboxServers() = 0;
    // ",GUID=" and the user's company, or "".
    virtual std::string CompanySuffix() = 0;
    // The user's mailbox, then each valid department mailbox.
    virtual std::vector<MailboxSummary> Mailboxes() = 0;
    virtual void SetMissedOnly(bool missedOnly) = 0;

    // ---- the phone's operations
    virtual void Dial(const std::string& name, const std::string& number, const std::string& service) = 0;
    virtual void PageNext(int page) = 0;
    virtual void MsgsInit() = 0;

    // ---- the directory, through a session with the default account
    enum class Found { kNoServer, kFailed, kFound };
    // One search: found holds the entries (at most limit, 0 for no limit).
    virtual Found Search(const std::string& base, int scope, const std::string& filter,
                         const std::vector<std::string>& attributes, int limit, std::vector<DirValues>& found) = 0;
    // Deletes the entry dn on that server; false when it could not.
    virtual bool Delete(const std::string& server, const std::string& dn) = 0;
};

class MessagesPageView {
public:
    virtual ~MessagesPageView() = default;

    virtual void Reload(MessageList list) = 0;
    // -1 for none.
    virtual int SelectedRow(MessageList list) = 0;
    // Selects the row alone; a row out of the table selects nothing.
    virtual void SelectRow(MessageList list, int row) = 0;
    virtual void SetSummary(const std::string& html) = 0;
    // The tab the shared actions work on.
    virtual std::string SelectedTab() = 0;

    // ---- the directory page's details form (it owns the form)
    virtual void DetailsForm(const std::string& name, const std::string& guid, const std::string& objectClass,
                             const std::string& number, const std::string& route) = 0;
    // The details form's next save adds a new entry.
    virtual void ClearDetailsEntry() = 0;
    // An empty new contact.
    virtual void AddContact() = 0;
};

class MessagesPage {
public:
    static constexpr const char* kMessagesTab = "MessagesPage";
    static constexpr const char* kRedialTab = "LastNumberRedialPage";
    static constexpr int kScopeBase = 0;
    static constexpr int kScopeOneLevel = 1;
    static constexpr int kScopeSubtree = 2;

    MessagesPage(MessagesPageView& view, MessagesPagePhone& phone, ChoosePanel& choose);

    // ---- what the controller asks
    void MsgsRedisplay();
    void RedialRedisplay();

    // ---- a table's cells
    // "name", "number", "mailbox" and "image" as text; "" for another
    // column or a row out of the list.
    std::string CellText(MessageList list, const std::string& column, int row);
    // The "datetime" column: the row's "datetimeUTC" read as UTC; false
    // when it has none or it cannot be read.
    bool CellTime(MessageList list, int row, std::time_t& when);
    // "YYYYMMDDhhmmss" in UTC as seconds since 1970; false when unreadable.
    static bool ReadUtc(const std::string& text, std::time_t& when);

    // ---- row actions
    void MessageDoubleClick(MessageList list, int row);
    void MessageDial(MessageList list, int row);
    void MessageLeaveVoicemail(MessageList list, int row);
    void MessageListen(MessageList list, int row);
    void MessageClear(MessageList list, int row);
    void MessageChoose(MessageList list, int row);
    void MessageAddContact(MessageList list, int row);
    void MessageNuisance(MessageList list, int row);
    void MessageRemove(MessageList list, int row);

    // ---- buttons and toolbar items, on the selected row
    void OnSelected(MessageList list, void (MessagesPage::*action)(MessageList, int));
    // The toolbar's "Blacklist": the nuisance action on the tab shown.
    void OnNuisance();
    void MsgsOnRecord();
    void MsgsOnGreeting();
    void MsgsOnGreetingPermanent();
    // The segmented control: segment 1 shows missed calls only.
    void RedialOnMissed(int segment);

    // ---- pure rules
    // The row selected after a removal: the one above when the selection
    // fell off the end, otherwise the same index.
    static int SelectionAfterRemoval(int selected, int rows);
    // The status text for the user's mailbox and the department mailboxes
    // after it: a total first when there is a department mailbox.
    static std::string Summary(const std::vector<MailboxSummary>& mailboxes);
    static std::string ChooseFilter(const std::string& number);
    static std::string NuisanceFilter(const std::string& number);

private:
    void RecordTo(const char* service);
    void RemoveFrom(MessageList list, const std::string& guid);
    bool ListedServer(const std::string& server);

    MessagesPageView& view_;
    MessagesPagePhone& phone_;
    ChoosePanel& choose_;
};
