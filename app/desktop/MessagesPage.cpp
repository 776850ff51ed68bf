/*
 * Turns an action on a list row into calls on the phone, the view or the choose panel. Rows are
 * not kept here: a method checks the index against the phone's current row count and reads the
 * fields it needs by name, so an index holds only until the next removal. Buttons come in through
 * OnSelected with the view's selected row, which may be -1, and the row methods deal with that.
 * Clearing a row ends in MessageRemove, which takes the record out of both lists, redisplays them
 * and repairs the selection. The remaining code formats counters as HTML and reads time stamps.
 */
#include "app/desktop/MessagesPage.h"

#include "common/UString.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPRow.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

constexpr int kPgVoicemailCall = 18;

// What MessageChoose asks the directory for. A number it offers must be named here as well, or it
// would come back empty.
const char* const kChooseAttributes[] = {"objectclass", "cn", "GUID", "telephoneNumber", "mobileTelephoneNumber",
                                         "homeTelephoneNumber", "spare1TelephoneNumber", "spare2TelephoneNumber"};

// In an LDAP filter an asterisk or a parenthesis is syntax, so a value goes through SlashHex
// before it is joined into one. The returned string is a copy, made before the local buffer it is
// read from goes away.
std::string FilterValue(const std::string& value) {
    UString escaped;
    escaped.SlashHex(value.c_str());
    return static_cast<const char*>(escaped);
}

// Works through the input one character at a time, so the ampersands it writes are not escaped a
// second time.
std::string Html(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string Bold(const std::string& html, bool bold) { return bold ? "<b>" + html + "</b>" : html; }

// "Name (New n, Old n, Missed n)", the name and the counts in bold as they
// call for attention.
std::string Part(const std::string& name, int newMessages, int total, int newMissed) {
    // The total includes the new messages, so old ones are the difference: 2 new of 5 with none
    // missed reads "New 2, Old 3, Missed 0", with the name and the 2 in bold.
    const bool attention = newMessages != 0 || newMissed != 0;
    return Bold(Html(name), attention) + " (New " + Bold(std::to_string(newMessages), newMessages != 0) +
           ", Old " + std::to_string(total - newMessages) + ", Missed " +
           Bold(std::to_string(newMissed), newMissed != 0) + ")";
}

}  // namespace

MessagesPage::MessagesPage(MessagesPageView& view, MessagesPagePhone& phone, ChoosePanel& choose)
    : view_(view), phone_(phone), choose_(choose) {}

// ---- redisplay ----------------------------------------------------------------------

void MessagesPage::MsgsRedisplay() {
    view_.Reload(MessageList::kMessages);
    // The summary is computed afresh from the mailboxes at this point, so the counters and the
    // reloaded table show the same moment.
    view_.SetSummary(Summary(phone_.Mailboxes()));
}

void MessagesPage::RedialRedisplay() { view_.Reload(MessageList::kCallList); }

std::string MessagesPage::Summary(const std::vector<MailboxSummary>& mailboxes) {
    if (mailboxes.empty())
        return "";
    std::string html;
    // A single mailbox would only repeat its own figures in a total. With two, holding 1 new of 4
    // and 2 new of 3, the text starts with a total of New 3, Old 4, followed by the two mailboxes.
    if (mailboxes.size() > 1) {
        MailboxSummary sum;
        for (const MailboxSummary& box : mailboxes) {
            sum.newMessages += box.newMessages;
            sum.total += box.total;
            sum.newMissed += box.newMissed;
        }
        html = Part("Total Messages", sum.newMessages, sum.total, sum.newMissed) + ", ";
    }
    for (size_t i = 0; i < mailboxes.size(); ++i) {
        const MailboxSummary& box = mailboxes[i];
        if (i > 0)
            html += ", ";
        html += Part(box.name, box.newMessages, box.total, box.newMissed);
    }
    return html;
}

// ---- cells --------------------------------------------------------------------------

std::string MessagesPage::CellText(MessageList list, const std::string& column, int row) {
    // A table may ask for a row that has just been removed; it gets an empty cell.
    if (row < 0 || row >= phone_.Rows(list))
        return "";
    if (column == "name")
        return phone_.Value(list, row, "name");
    if (column == "number")
        return phone_.Value(list, row, "telephoneNumber");
    if (column == "mailbox")
        return phone_.Value(list, row, "mailbox");
    if (column == "image")
        return phone_.Value(list, row, "image");
    return "";
}

bool MessagesPage::CellTime(MessageList list, int row, std::time_t& when) {
    if (row < 0 || row >= phone_.Rows(list))
        return false;
    return ReadUtc(phone_.Value(list, row, "datetimeUTC"), when);
}

bool MessagesPage::ReadUtc(const std::string& text, std::time_t& when) {
    // Zeroed because strptime sets only the fields named in its format.
    std::tm t{};
    // Fourteen characters are the full stamp, such as 20240131120000; a shorter one is refused
    // rather than read in part. Characters after the fourteenth are not looked at.
    if (text.size() < 14 || strptime(text.c_str(), "%Y%m%d%H%M%S", &t) == nullptr)
        return false;
    // The time stamp is UTC: timegm, never the local mktime.
    when = timegm(&t);
    // timegm reports failure as -1, so the last second before 1970 counts as unreadable too.
    return when != static_cast<std::time_t>(-1);
}

// ---- row actions --------------------------------------------------------------------

void MessagesPage::MessageDoubleClick(MessageList list, int row) {
    if (row >= 0 && row < phone_.Rows(list))
        phone_.Open(list, row, "show");
}

void MessagesPage::MessageDial(MessageList list, int row) {
    if (row >= 0 && row < phone_.Rows(list))
        phone_.Dial("", phone_.Value(list, row, "telephoneNumber"), "");
}

void MessagesPage::MessageLeaveVoicemail(MessageList list, int row) {
    if (row >= 0 && row < phone_.Rows(list))
        phone_.Dial("", phone_.Value(list, row, "telephoneNumber"), "!LeaveVoicemail");
}

void MessagesPage::MessageListen(MessageList list, int row) {
    if (row < 0 || row >= phone_.Rows(list))
        return;
    // Only a row with a message id has something to play; for others nothing is dialled and the
    // page stays as it is.
    const std::string id = phone_.Value(list, row, "messageId");
    if (id.empty())
        return;
    // The mailbox goes in as the name, the number stays empty and the service carries the id:
    // message 17 gives "!CollectMsg-17".
    phone_.Dial(phone_.Value(list, row, "mailbox"), "", "!CollectMsg-" + id);
    phone_.PageNext(kPgVoicemailCall);
}

// Compares the whole text exactly, so another spelling of the same host does not match. An empty
// name is refused before the list is asked for.
bool MessagesPage::ListedServer(const std::string& server) {
    if (server.empty())
        return false;
    for (const std::string& listed : phone_.MailboxServers())
        if (listed == server)
            return true;
    return false;
}

void MessagesPage::MessageClear(MessageList list, int row) {
    if (row < 0 || row >= phone_.Rows(list))
        return;
    // The fields are read before anything is dialled or deleted. A message id takes precedence;
    // server and GUID count only for a row without one.
    const std::string id = phone_.Value(list, row, "messageId");
    const std::string guid = phone_.Value(list, row, "GUID");
    const std::string server = phone_.Value(list, row, "server");
    if (!id.empty()) {
        phone_.Dial(phone_.Value(list, row, "mailbox"), "", "!DeleteMsg-" + id);
    } else if (!server.empty() && !guid.empty()) {
        // A call record read from a mailbox: deleted where the PBX keeps
        // it, and only on a server the PBX named.
        if (!ListedServer(server))
            os_print("MessageClear - %s is not a server of the PBX; the record is not deleted", server.c_str());
        else if (!phone_.Delete(server, "GUID=" + std::string(static_cast<const char*>(
                                                      LDAPRow::EscapeDNValue(guid.c_str())))))
            os_print("MessageClear - the record %s was not deleted", guid.c_str());
    }
    // Reached from every branch above: the row leaves the lists even when the record was not
    // deleted in the directory, which is then only logged.
    MessageRemove(list, row);
}

void MessagesPage::MessageChoose(MessageList list, int row) {
    if (row < 0 || row >= phone_.Rows(list))
        return;
    const std::string number = phone_.Value(list, row, "telephoneNumber");
    std::vector<DirValues> found;
    // Asks for a single entry, so when several match the number the first one returned is used.
    const auto result = phone_.Search("", kScopeSubtree, ChooseFilter(number),
                                      std::vector<std::string>(std::begin(kChooseAttributes), std::end(kChooseAttributes)),
                                      1, found);
    // Only a missing server ends the action. A failed search or one without a match goes on with
    // an empty entry, so the panel still opens with the row's own number.
    if (result == MessagesPagePhone::Found::kNoServer) {
        os_print("NO LDAP SESSION!!!");
        return;
    }
    DirValues entry = found.empty() ? DirValues() : found.front();
    ChoosePanel::Fields fields;
    fields.defaultButton = ChoosePanel::kTyped;
    fields.typed = number;
    // The index does double duty: it is the position in this list and, in the loop further down,
    // the button constant from kMobile to kSpare2. The order must therefore follow ChoosePanel's
    // constants.
    const char* const names[5] = {"telephoneNumber", "mobileTelephoneNumber", "homeTelephoneNumber",
                                  "spare1TelephoneNumber", "spare2TelephoneNumber"};
    for (int i = 0; i < 5; ++i)
        fields.numbers[i] = entry[names[i]];
    // The caller's own number, when it is one of these, is the default; the
    // last match wins.
    for (int i = ChoosePanel::kMobile; i <= ChoosePanel::kSpare2; ++i)
        if (!number.empty() && number == fields.numbers[i])
            fields.defaultButton = i;
    // Taken from the list row, not from the entry found, so the voicemail choice does not depend
    // on the search.
    const std::string objectClass = phone_.Value(list, row, "objectclass");
    fields.voicemailShown = objectClass == "User" || objectClass == "Department";
    fields.smsShown = phone_.SmsEnabled();
    fields.emailShown = false;
    fields.name = phone_.Value(list, row, "name");
    choose_.Open(fields);
}

void MessagesPage::MessageAddContact(MessageList list, int row) {
    // No valid row, for example -1 when nothing is selected, still has a use here: it opens a
    // blank contact.
    if (row < 0 || row >= phone_.Rows(list)) {
        view_.AddContact();
        return;
    }
    view_.DetailsForm(phone_.Value(list, row, "name"), phone_.Value(list, row, "GUID"),
                      phone_.Value(list, row, "objectclass"), phone_.Value(list, row, "telephoneNumber"), "");
}

void MessagesPage::MessageNuisance(MessageList list, int row) {
    if (row < 0 || row >= phone_.Rows(list))
        return;
    const std::string number = phone_.Value(list, row, "telephoneNumber");
    std::vector<DirValues> found;
    // Looks one level below the company's contacts for an entry that already has this number, so
    // that a known caller is edited rather than added again.
    const auto result = phone_.Search("cn=Contacts" + phone_.CompanySuffix(), kScopeOneLevel,
                                      NuisanceFilter(number), {"cn", "GUID"}, 1, found);
    if (result == MessagesPagePhone::Found::kNoServer)
        return;
    // A search that failed looks the same as one that found nothing: the GUID is empty and the
    // caller is treated as new.
    const std::string guid = found.empty() ? std::string() : found.front()["GUID"];
    std::string name = phone_.Value(list, row, "name");
    if (guid.empty()) {
        // Makes the form's next save add an entry instead of writing to the one it showed before.
        view_.ClearDetailsEntry();
        // A new entry is named after its number, so 5551234 becomes "ZZZNUISANCE5551234"; a known
        // contact keeps the name from the row.
        name = "ZZZNUISANCE" + number;
    }
    view_.DetailsForm(name, guid, "Contact", number, phone_.NuisanceRoute());
}

void MessagesPage::MessageRemove(MessageList list, int row) {
    if (row < 0 || row >= phone_.Rows(list))
        return;
    // Read before the first removal, since afterwards the index may point at another record or
    // past the end. The GUID, unlike the index, identifies the record in both lists.
    const std::string guid = phone_.Value(list, row, "GUID");
    RemoveFrom(MessageList::kMessages, guid);
    RemoveFrom(MessageList::kCallList, guid);
}

void MessagesPage::RemoveFrom(MessageList list, const std::string& guid) {
    const int rows = phone_.Rows(list);
    for (int i = 0; i < rows; ++i) {
        if (phone_.Value(list, i, "GUID") != guid)
            continue;
        // Must be read before the removal and the redisplay, which may change what the view has
        // selected.
        const int selected = view_.SelectedRow(list);
        phone_.Remove(list, i);
        if (list == MessageList::kMessages)
            MsgsRedisplay();
        else
            RedialRedisplay();
        view_.SelectRow(list, SelectionAfterRemoval(selected, phone_.Rows(list)));
        // Only the first match goes. Stopping here also matters because the row count taken before
        // the loop is out of date once a row is removed.
        return;
    }
}

int MessagesPage::SelectionAfterRemoval(int selected, int rows) {
    // With row 4 of 5 selected, a removal leaves 4 rows, and 4 >= 4 moves the selection to 3. A
    // selection of -1 stays -1; when the list becomes empty the index is kept and, being out of
    // the table, selects nothing.
    if (selected >= rows && rows != 0)
        return selected - 1;
    return selected;
}

// ---- buttons and toolbar items ------------------------------------------------------

void MessagesPage::OnSelected(MessageList list, void (MessagesPage::*action)(MessageList, int)) {
    (this->*action)(list, view_.SelectedRow(list));
}

// The tab shown decides which list's selection is meant; on any other tab nothing happens.
void MessagesPage::OnNuisance() {
    const std::string tab = view_.SelectedTab();
    if (tab == kRedialTab)
        OnSelected(MessageList::kCallList, &MessagesPage::MessageNuisance);
    else if (tab == kMessagesTab)
        OnSelected(MessageList::kMessages, &MessagesPage::MessageNuisance);
}

// Recording is a call from the user to his own number, with the service text telling a memo from
// the two greetings; the voicemail call page is then shown.
void MessagesPage::RecordTo(const char* service) {
    phone_.Dial(phone_.UserName(), phone_.UserNumber(), service);
    phone_.PageNext(kPgVoicemailCall);
}

void MessagesPage::MsgsOnRecord() { RecordTo("!LeaveMemo"); }
void MessagesPage::MsgsOnGreeting() { RecordTo("!Greeting"); }
void MessagesPage::MsgsOnGreetingPermanent() { RecordTo("!GreetingPermanent"); }

void MessagesPage::RedialOnMissed(int segment) {
    // The filter is set before MsgsInit is called, so that it is already in force when the lists
    // are set up again.
    phone_.SetMissedOnly(segment != 0);
    phone_.MsgsInit();
}

// ---- filters ------------------------------------------------------------------------

std::string MessagesPage::ChooseFilter(const std::string& number) {
    return "(GlobalAmbiguousNumber=" + FilterValue(number) + ")";
}

std::string MessagesPage::NuisanceFilter(const std::string& number) {
    // The caller's number comes from outside: it is a value, never a part
    // of the filter.
    return "(&(telephoneNumber=" + FilterValue(number) + ")(objectclass=Contact))";
}
