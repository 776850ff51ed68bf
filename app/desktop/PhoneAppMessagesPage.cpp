/*
 * Gives the messages page its two lists, the mailbox summaries and its directory access. List
 * operations choose a table of the phone application and check the row against its current size,
 * since the lists can shrink between calls. Removing a row changes the local table alone; deleting
 * the entry in the directory is a separate call. Search and Delete each open a session with the
 * default account and turn a thrown session error into a logged failure.
 */
#include "app/desktop/PhoneAppMessagesPage.h"

#include "app/call/PALock.h"
#include "app/phone/CPhoneApp.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPRow.h"
#include "ldap/LDAPSession.h"
#include "ldap/LDAPSettings.h"
#include "ldap/LDAPTable.h"

#include <algorithm>

namespace {

// The all-zero GUID marks a mailbox slot with no mailbox, just as an empty string does.
constexpr char kNoGuid[] = "00000000-0000-0000-0000-000000000000";

std::string Text(const UString& text) {
    const char* chars = text;
    return chars != nullptr ? chars : "";
}

bool ValidMailbox(const std::string& guid) { return !guid.empty() && guid != kNoGuid; }

}  // namespace

PhoneAppMessagesPage::PhoneAppMessagesPage(CPhoneApp& app) : app_(app) {}

// Returns a reference to the application's own table, so Remove changes the list itself. Each
// value other than kMessages selects the call list.
LDAPTable& PhoneAppMessagesPage::Table(MessageList list) {
    return list == MessageList::kMessages ? app_.msgs_messages : app_.msgs_calllist;
}

int PhoneAppMessagesPage::Rows(MessageList list) { return Table(list).GetRowCount(); }

std::string PhoneAppMessagesPage::Value(MessageList list, int row, const char* field) {
    LDAPTable& table = Table(list);
    // Unlike the row access below, an out-of-range row yields "" here, so a page with an outdated
    // row number shows a blank.
    if (row < 0 || row >= table.GetRowCount())
        return "";
    return Text(table[row][field].value);
}

void PhoneAppMessagesPage::Remove(MessageList list, int row) {
    LDAPTable& table = Table(list);
    if (row < 0 || row >= table.GetRowCount())
        return;
    LDAPRow* gone = table.At(row);
    // Unlinked first, then deleted, so the list never holds a pointer to freed memory. Later rows
    // move up: after removing row 2 of five, the former row 3 is row 2, so removing several rows
    // should go from the highest down.
    table.rows.Remove(gone);
    delete gone;
}

void PhoneAppMessagesPage::Open(MessageList list, int row, const char* action) {
    LDAPTable& table = Table(list);
    if (row < 0 || row >= table.GetRowCount())
        return;
    // The action may change the lists: it works on a copy of the row.
    LDAPRow copy(table[row]);
    app_.VmAction(&copy, action);
}

std::string PhoneAppMessagesPage::UserName() {
    // Keeps the name from being changed by a holder of the same lock while it is copied.
    PALock lock("PhoneAppMessagesPage::UserName");
    return Text(app_.user_name);
}

std::string PhoneAppMessagesPage::UserNumber() {
    PALock lock("PhoneAppMessagesPage::UserNumber");
    return Text(app_.extension);
}

std::string PhoneAppMessagesPage::UserGuid() { return Text(app_.user_guid); }
std::string PhoneAppMessagesPage::HomeServer() { return Text(app_.home_server); }
bool PhoneAppMessagesPage::SmsEnabled() { return app_.smsEnabled != 0; }
std::string PhoneAppMessagesPage::NuisanceRoute() { return Text(app_.nuisanceRoute); }
std::string PhoneAppMessagesPage::CompanySuffix() { return Text(app_.company_suffix); }

std::vector<std::string> PhoneAppMessagesPage::MailboxServers() {
    // The login server and the home server come first, then one server for each valid mailbox.
    // Duplicates stay: if both are "a", the result holds "a" twice.
    std::vector<std::string> servers{Text(app_.ldap_server), Text(app_.home_server)};
    PALock lock("PhoneAppMessagesPage::MailboxServers");
    for (int i = 0; i < CPhoneApp::kMailboxes; ++i)
        if (ValidMailbox(Text(app_.mailboxes[i].guid)))
            servers.push_back(Text(app_.department_server[i]));
    // std::remove only shifts the kept names forward; erase then cuts off the tail. Example: "a",
    // "", "b" becomes "a", "b".
    servers.erase(std::remove(servers.begin(), servers.end(), std::string()), servers.end());
    return servers;
}

std::vector<MailboxSummary> PhoneAppMessagesPage::Mailboxes() {
    std::vector<MailboxSummary> boxes;
    PALock lock("PhoneAppMessagesPage::Mailboxes");
    // Shared by the user's own counters and each mailbox's, since both arrays use the same index
    // constants.
    auto take = [&boxes](const std::string& name, const std::atomic<int>* counts) {
        MailboxSummary box;
        box.name = name;
        box.newMessages = counts[PhoneAppServices::kNewMessages].load();
        box.total = counts[PhoneAppServices::kTotal].load();
        box.newMissed = counts[PhoneAppServices::kNewMissed].load();
        boxes.push_back(box);
    };
    // The user's own box is added without a check, so the result has at least one element. Invalid
    // slots are skipped, so positions do not match slots: with slots 0 and 2 valid, slot 2 is the
    // third element.
    take(Text(app_.user_name), app_.messages);
    for (int i = 0; i < CPhoneApp::kMailboxes; ++i)
        if (ValidMailbox(Text(app_.mailboxes[i].guid)))
            take(Text(app_.mailboxes[i].name), app_.mailboxes[i].messages);
    return boxes;
}

void PhoneAppMessagesPage::SetMissedOnly(bool missedOnly) { app_.msgs_missedonly = missedOnly; }

void PhoneAppMessagesPage::Dial(const std::string& name, const std::string& number, const std::string& service) {
    UString n(name.c_str()), d(number.c_str()), s(service.c_str());
    app_.PhoneDial(n, d, s);
}

void PhoneAppMessagesPage::PageNext(int page) { app_.PageNext(page); }
void PhoneAppMessagesPage::MsgsInit() { app_.MsgsInit(); }

// Appends one map of names to values for each row. found is not cleared, so results add to what
// the caller already holds. Failure to get a usable session without a throw gives kNoServer; a
// refused search or a thrown session error gives kFailed.
MessagesPagePhone::Found PhoneAppMessagesPage::Search(const std::string& base, int scope, const std::string& filter,
                                                      const std::vector<std::string>& attributes, int limit,
                                                      std::vector<DirValues>& found) {
    std::vector<char*> names;
    for (const std::string& attribute : attributes)
        names.push_back(const_cast<char*>(attribute.c_str()));
    // The null pointer ends the list. The other elements point into attributes, which must stay
    // unchanged during the search.
    names.push_back(nullptr);
    try {
        // The temporary strings last until the constructor has returned, so the pointers are valid
        // throughout it.
        LDAPSession session(nullptr, LDAPSettings::DefaultServer().c_str(),
                            app_.BindName(LDAPSettings::DefaultUserName().c_str()).c_str(),
                            LDAPSettings::DefaultPassword().c_str());
        if (session.client == nullptr || session.lastResult != 0)
            return Found::kNoServer;
        if (session.Search(base.c_str(), scope, filter.c_str(), names.data(), 0, limit, 0, 0) != 0)
            return Found::kFailed;
        LDAPTable rows;
        rows.Fetch(session, true, false);
        for (int i = 0; i < rows.GetRowCount(); ++i) {
            DirValues values;
            // The iterator wants a pointer to a non-const list; the loop itself only reads.
            OSListIterator it(const_cast<OSIndirectList*>(&rows[i].fields));
            for (OSListObj* o; (o = it.Next()) != nullptr;) {
                const auto* field = static_cast<LDAPField*>(o);
                // Should a name occur twice in a row, the later value replaces the earlier one.
                values[Text(field->name)] = Text(field->value);
            }
            found.push_back(values);
        }
        return Found::kFound;
    } catch (const LDAPSessionError& error) {
        os_print("PhoneAppMessagesPage::Search - %s", error.Text());
        return Found::kFailed;
    }
}

bool PhoneAppMessagesPage::Delete(const std::string& server, const std::string& dn) {
    try {
        // The server is the caller's choice while the account is the default one, so an entry can
        // be deleted on a server other than the default.
        LDAPSession session(nullptr, server.c_str(), app_.BindName(LDAPSettings::DefaultUserName().c_str()).c_str(),
                            LDAPSettings::DefaultPassword().c_str());
        if (session.client == nullptr || session.lastResult != 0)
            return false;
        // True only when the directory answers 0, so the caller can wait for it before removing
        // the row from the list.
        return session.Delete(dn.c_str()) == 0;
    } catch (const LDAPSessionError& error) {
        os_print("PhoneAppMessagesPage::Delete - %s", error.Text());
        return false;
    }
}
