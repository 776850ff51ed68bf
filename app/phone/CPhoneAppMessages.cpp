// The message and call lists: the one-shot fetch thread that reads the
// user's mailbox and the department mailboxes from the directory (marking
// call records seen when asked), the merge of what it read on the interface
// thread, the local outgoing-call rows kept when the PBX keeps no call
// history, and the nuisance contact's route.
//
// The fetch thread works from a copy of the mailboxes and the directory
// account taken on the interface thread when it starts; it writes only
// msgs_fetched (under msgs_lock), the counts (atomic) and msgs_polltimer,
// and always posts its completion, also when the directory fails.

#include "app/call/Controller.h"
#include "app/call/PALock.h"
#include "app/phone/CPhoneApp.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPMod.h"
#include "ldap/LDAPSession.h"
#include "ldap/LDAPTable.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <strings.h>
#include <utility>

namespace {

// A mailbox slot holding this GUID counts as unset, the same as one whose GUID is empty.
constexpr char kNoGuid[] = "00000000-0000-0000-0000-000000000000";
constexpr int kBase = 0;
constexpr int kOneLevel = 1;
// Sort key shared by the fetch thread, the merge and OnSetLNR, so directory rows and local rows
// end up in one order. It works on datetimeUTC, which every local row must therefore carry too.
constexpr char kNewest[] = "-$datetimeUTC";

// The list ends with nullptr because Search is given no count. An attribute that the code below
// reads must be named here, or its value is not asked for and the tests on it take the empty
// branch.
const char* const kMessageAttributes[] = {"name",     "telephoneNumber", "messageId",   "messageState",
                                          "url",      "answered",        "GUID",        "messageType",
                                          "datetime", "datetime2",       "datetimeUTC", "@telephoneNumber",
                                          nullptr};

const char* Text(const UString& s) { return static_cast<const char*>(s); }
const char* Value(const LDAPRow& row, const char* name) { return Text(row[name].value); }
bool Is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
// Absent and empty attributes are treated alike: the test looks at the first character, so Value
// must yield an empty string, not null, for a missing field.
bool Has(const LDAPRow& row, const char* name) { return Value(row, name)[0] != '\0'; }

// Only department slots pass through this check. The user's own GUID is taken as it is and is
// tested by IsGuid in DbFetchMessages.
bool ValidMailbox(const UString& guid) { return !guid.IsEmpty() && !(guid == kNoGuid); }

// The icon of a row and whether it is a new message.
const char* Image(const LDAPRow& row, bool& newMessage) {
    const bool sms = Is(Value(row, "messageType"), "sms");
    const bool outgoing = Is(Value(row, "messageType"), "voiceOut");
    newMessage = false;
    // A non-empty messageId is what separates a message from a call record. Only messages can set
    // newMessage, and any state other than exactly "Old", including an empty one, counts as new.
    if (Has(row, "messageId")) {
        if (Is(Value(row, "messageState"), "Old"))
            return sms ? "sms_old" : "messageold";
        newMessage = true;
        return sms ? "sms_new" : "messagenew";
    }
    // Anything but "1" gets the missed icon, so a record with an empty answered value looks missed
    // here, although DbFetchMessages counts a missed call only when the value is "0".
    if (Is(Value(row, "answered"), "1"))
        return outgoing ? "outansweredcall" : "answeredcall";
    return outgoing ? "outmissedcall" : "missedcall";
}

}  // namespace

// ---- the fetch request ---------------------------------------------------------------------

void CPhoneApp::OnUpdateMessages() {
    // With either list on screen a full read is started that also marks call records as seen. On
    // other pages only a redraw is asked for, so nothing is marked.
    if (page_displayed == PgRedial || page_displayed == PgMessages) {
        OnUpdateAllMessages(true);
        return;
    }
    if (Controller* c = GetController())
        c->MsgsRedisplay();
}

void CPhoneApp::OnUpdateAllMessages(bool init) {
    Trace("OnUpdateAllMessages: init=%d msgs_fetchthread=%lu", init ? 1 : 0,
          msgs_fetching ? static_cast<unsigned long>(msgs_fetchthread) : 0ul);
    // One fetch at a time: a request made while a thread is still to be joined is dropped, not
    // queued, and its init value is lost with it.
    if (msgs_fetching)
        return;
    // The flag and the job must be complete before pthread_create, because the thread reads the
    // job without a lock as soon as it runs.
    msgs_init = init;
    TakeMsgsJob();
    pthread_t thread;
    const int failed = pthread_create(&thread, nullptr, _MsgsThread, this);
    // pthread_create returns its error code rather than setting errno. On failure msgs_fetching
    // stays false, so the next request can try again.
    if (failed != 0) {
        os_print("CPhoneApp::OnUpdateAllMessages - no fetch thread: %s", std::strerror(failed));
        return;
    }
    msgs_fetchthread = thread;
    msgs_fetching = true;
}

// Builds a fresh copy of the account and mailboxes under the PA lock, so later changes to the live
// fields cannot reach a running fetch.
void CPhoneApp::TakeMsgsJob() {
    PALock lock("TakeMsgsJob");
    msgs_job_ = MsgsJob();
    msgs_job_.ldapServer = Text(ldap_server);
    msgs_job_.bindUser = BindName(Text(ldap_user));
    msgs_job_.password = Text(ldap_password);
    // Index -1 marks the user's own mailbox; StoreCounts uses the sign to choose which counters to
    // write.
    msgs_job_.user = {-1, Text(user_guid), Text(user_name), Text(home_server)};
    for (int i = 0; i < kMailboxes; ++i) {
        // Unset slots are skipped but i is kept in the entry, so counts return to the right slot.
        // With slots 0 and 2 set, the job holds two departments with indexes 0 and 2.
        if (ValidMailbox(mailboxes[i].guid))
            msgs_job_.departments.push_back(
                {i, Text(mailboxes[i].guid), Text(mailboxes[i].name), Text(department_server[i])});
    }
}

// Waits for the thread to finish; it does not cancel a read in progress. The caller must not hold
// msgs_lock, since the thread takes that lock before it ends and the join would never return.
void CPhoneApp::StopMsgsThread() {
    if (!msgs_fetching)
        return;
    pthread_join(msgs_fetchthread, nullptr);
    msgs_fetching = false;
}

// ---- the fetch thread ------------------------------------------------------------------------

void* CPhoneApp::_MsgsThread(void* app) {
    static_cast<CPhoneApp*>(app)->MsgsThread();
    return nullptr;
}

void CPhoneApp::MsgsThread() {
    os_print("CPhoneApp::MsgsThread - started");
    {
        std::lock_guard<std::mutex> lock(msgs_lock);
        msgs_fetched.Flush();
    }
    // Rows are gathered in a local table so that msgs_lock is not held during directory traffic.
    // It is declared outside the try block, so rows read before an exception are still published.
    LDAPTable fetched;
    try {
        DbFetchAllMessages(nullptr, fetched, msgs_init.load());
    } catch (const LDAPSessionError& e) {
        os_print("MsgsThread::ERROR=%s", e.Text());
    } catch (const char* text) {
        os_print("MsgsThread::ERROR=%s", text != nullptr ? text : "");
    } catch (const std::exception& e) {
        os_print("MsgsThread::ERROR=%s", e.what());
    }
    {
        // Publishing comes before the post below: the completion handler merges whatever
        // msgs_fetched holds at that moment.
        std::lock_guard<std::mutex> lock(msgs_lock);
        msgs_fetched = fetched;
    }
    msgs_init = false;
    PostUpdateAllMessagesDone();
    os_print("CPhoneApp::MsgsThread - Ended");
}

// Each count is stored atomically by itself, but the three are not stored as one unit.
void CPhoneApp::StoreCounts(int index, int newMessages, int total, int newMissed) {
    std::atomic<int>* to = index < 0 ? messages : mailboxes[index].messages;
    to[kNewMessages] = newMessages;
    to[kTotal] = total;
    to[kNewMissed] = newMissed;
}

// Reads the user's mailbox first, then the departments in slot order, appending all rows to out.
// Sorting happens only when the loop runs to its end; an early return leaves the rows in reading
// order.
bool CPhoneApp::DbFetchAllMessages(LDAPSession* parent, LDAPTable& out, bool markOld) {
    msgs_polltimer = false;
    const MsgsJob& job = msgs_job_;
    bool polled = false;
    auto fetch = [&](const MsgsMailbox& box) {
        const char* server = box.server.c_str();
        try {
            LDAPSession session(parent, server, job.bindUser.c_str(), job.password.c_str());
            // A session that opens with a nonzero result ends the whole read, while a thrown
            // LDAPSessionError is logged and the next mailbox is still tried.
            if (session.lastResult != 0)
                return false;
            int total = 0, newMissed = 0, newMessages = 0;
            DbFetchMessages(&session, box.guid.c_str(), box.name.c_str(), total, newMissed, newMessages, out,
                            markOld);
            // The result of DbFetchMessages is not consulted: when it gives up early the counts
            // are zero, and those zeros are stored.
            StoreCounts(box.index, newMessages, total, newMissed);
        } catch (const LDAPSessionError& e) {
            if (box.index < 0)
                os_print("CPhoneApp::DbFetchAllMessages - error connecting to home ldap server - %s", e.Text());
            else
                os_print("CPhoneApp::DbFetchAllMessages - error connecting to ldap server %s - %s", server, e.Text());
        }
        return true;
    };
    if (!fetch(job.user))
        return false;
    // Polling is wanted once any mailbox lives on a server other than the configured one. With
    // ldapServer "a", the user on "a" and departments on "b" and "a", polled goes false, true,
    // true. The flag only reaches msgs_polltimer on the way out.
    polled = job.ldapServer != job.user.server;
    for (const MsgsMailbox& box : job.departments) {
        if (!fetch(box)) {
            msgs_polltimer = polled;
            return false;
        }
        polled = polled || job.ldapServer != box.server;
    }
    msgs_polltimer = polled;
    out.Sort(kNewest);
    return true;
}

bool CPhoneApp::DbFetchMessages(LDAPSession* session, const char* guid, const char* mailbox, int& total,
                                int& newMissed, int& newMessages, LDAPTable& out, bool markOld) {
    // Cleared before anything can fail, so each early return leaves the caller with zeros.
    total = newMissed = newMessages = 0;
    const uint32_t start = os_clock();
    LDAPSession child(session);
    if (child.lastResult != 0 || child.client == nullptr)
        return false;
    const std::string base = std::string("GUID=") + (guid != nullptr ? guid : "");
    Trace("DbFetchMessages for %s (%s)", base.c_str(), mailbox != nullptr ? mailbox : "");
    // The mailbox's GUID names an entry; any other text is no mailbox.
    if (!IsGuid(guid)) {
        os_print("CPhoneApp::DbFetchMessages - not a mailbox GUID, not read");
        return false;
    }
    LDAPTable rows;
    // One level below the mailbox entry: messages and call records are its direct children. The
    // const_cast only suits the parameter type of Search.
    const int found = child.Search(base.c_str(), kOneLevel, "(objectClass=Message)",
                                   const_cast<char**>(kMessageAttributes), 0, 0, 0, 0);
    const uint32_t searched = os_clock();
    // A failed search leaves rows empty, and the function still returns true with zero counts.
    if (found == 0)
        rows.Fetch(child, true, false);
    const std::string server = Text(child.server);
    for (int i = 0; i < rows.GetRowCount(); ++i) {
        // A reference, so the fields added below stay in the rows that are appended to out.
        LDAPRow& row = *rows.At(i);
        ++total;
        bool newMessage = false;
        const char* image = Image(row, newMessage);
        if (newMessage)
            ++newMessages;
        row.Field("image", "%s", image);
        row.Field("server", "%s", server.c_str());
        row.Field("mailbox", "%s", mailbox != nullptr ? mailbox : "");
        // Copied before the row is changed. When present, this value replaces the name stored with
        // the record.
        const std::string directoryName = Value(row, "@telephoneNumber");
        if (!directoryName.empty())
            row.Field("name", "%s", directoryName.c_str());
        const bool callRecord = !Has(row, "messageId");
        const bool seen = Is(Value(row, "messageState"), "Old");
        bool newMissedCall = callRecord && Is(Value(row, "answered"), "0") && !seen;
        // Only unseen call records with a proper GUID are marked; messages keep their state. If an
        // unseen record has answered "0" and Modify succeeds, it becomes "Old" and is left out of
        // newMissed; if Modify fails, it stays unseen and is counted.
        if (markOld && callRecord && !seen && IsGuid(Value(row, "GUID"))) {
            // Modify is given no count, so the second, unset element serves as the end of the
            // list.
            LDAPMod mods[2];
            mods[0].Set("messageState", "Old");
            const std::string dn = std::string("GUID=") + Value(row, "GUID");
            if (child.Modify(dn.c_str(), mods) == 0) {
                row.Field("messageState", "%s", "Old");
                newMissedCall = false;
            }
        }
        if (newMissedCall)
            ++newMissed;
    }
    out += rows;
    const uint32_t end = os_clock();
    Trace("DbFetchMessages for %s total_time=%d search_timer=%d", base.c_str(), static_cast<int>(end - start),
          static_cast<int>(searched - start));
    return true;
}

// ---- the merge -------------------------------------------------------------------------------

void CPhoneApp::OnUpdateAllMessagesDone() {
    {
        // Held for the whole merge, and released before StopMsgsThread joins at the end.
        std::lock_guard<std::mutex> lock(msgs_lock);
        Trace("OnUpdateAllMessagesDone: num=%d", msgs_fetched.GetRowCount());
        msgs_messages.Flush();
        for (int i = 0; i < msgs_fetched.GetRowCount(); ++i) {
            if (Has(msgs_fetched[i], "messageId"))
                msgs_messages += msgs_fetched[i];
        }
        msgs_calllist.Flush();
        if (!msgs_missedonly) {
            msgs_calllist += msgs_fetched;
            // Without a call history on the PBX, the local outgoing rows are appended and the list
            // must be sorted again. Otherwise the order left by the fetch thread is kept.
            if (!systemLNR) {
                msgs_calllist += msgs_lnr;
                msgs_calllist.Sort(kNewest);
            }
        } else {
            for (int i = 0; i < msgs_fetched.GetRowCount(); ++i) {
                const LDAPRow& row = msgs_fetched[i];
                // The missed-only list keeps every message, plus calls that are not outgoing and
                // have answered exactly "0". The local rows are all outgoing calls, so they are
                // not merged in this mode.
                if (Has(row, "messageId") ||
                    (!Is(Value(row, "messageType"), "voiceOut") && Is(Value(row, "answered"), "0")))
                    msgs_calllist += row;
            }
        }
    }
    if (Controller* c = GetController()) {
        c->MsgsRedisplay();
        c->RedialRedisplay();
        // The thread has settled this flag before posting, so the timer follows the servers seen
        // in the read just finished.
        if (msgs_polltimer)
            c->StartFetchMessageTimer();
        else
            c->StopFetchMessageTimer();
    }
    // The thread has already posted its completion, so the join is short. It also clears
    // msgs_fetching, without which OnUpdateAllMessages would refuse every later request.
    StopMsgsThread();
}

// ---- local outgoing calls --------------------------------------------------------------------

void CPhoneApp::OnSetLNR(UString& number, UString& name, UString& main, UString& mobile, UString& home,
                         UString& spare1, UString& spare2, UString& classname, UString& guid, bool answered) {
    // When the PBX keeps the history, no local row is made and no redraw is asked for.
    if (systemLNR)
        return;
    Controller* c = GetController();
    // An empty number adds no row and leaves lastNumber alone, but the lists are still redrawn.
    if (!number.IsEmpty()) {
        lastNumber = number;
        // A clock set in wall_clock takes precedence over the system time.
        const time_t now = wall_clock ? wall_clock() : time(nullptr);
        struct tm local {};
        struct tm utc {};
        localtime_r(&now, &local);
        gmtime_r(&now, &utc);
        auto* row = new LDAPRow();
        row->Field("datetime", "%02d:%02d %d/%d/%4d", local.tm_hour, local.tm_min, local.tm_mday, local.tm_mon + 1,
                   local.tm_year + 1900);
        row->Field("datetime2", "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour, local.tm_min, local.tm_sec);
        // Fixed width, zero-padded and largest unit first, so text order equals time order: 5
        // March 2024, 09:07:02 UTC gives 20240305090702. UTC keeps the order right across
        // daylight-saving changes, which the local fields above cannot do.
        row->Field("datetimeUTC", "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                   utc.tm_hour, utc.tm_min, utc.tm_sec);
        const std::pair<const char*, UString*> texts[] = {
            {"classname", &classname},          {"GUID", &guid},
            {"cn", &name},                      {"telephoneNumber", &number},
            {"homeTelephoneNumber", &home},     {"mobileTelephoneNumber", &mobile},
            {"spare1TelephoneNumber", &spare1}, {"spare2TelephoneNumber", &spare2},
            {"mainTelephoneNumber", &main}};
        for (const auto& text : texts)
            row->Field(text.first, "%s", Text(*text.second));
        row->Field("mailbox", "%s", Text(user_name));
        row->Field("answered", "%s", answered ? "1" : "0");
        // The same image names that Image picks for outgoing calls, so local and directory rows
        // look alike.
        row->Field("image", "%s", answered ? "outansweredcall" : "outmissedcall");
        msgs_lnr.rows.Insert(row);
        // Trimming takes rows from the end of the list and relies on Insert having put the new one
        // at the front. A row is unlinked before it is deleted, so the list never holds a dead
        // pointer.
        while (msgs_lnr.GetRowCount() > kMostLocalCalls) {
            auto* oldest = static_cast<LDAPRow*>(msgs_lnr.rows.LastObject());
            msgs_lnr.rows.Remove(oldest);
            delete oldest;
        }
        // The call shows at once, without waiting for a fetch. The row is still alive here only if
        // trimming spared it, which needs kMostLocalCalls to be at least 1.
        msgs_calllist += *row;
        msgs_calllist.Sort(kNewest);
    }
    if (c != nullptr) {
        c->MsgsRedisplay();
        c->RedialRedisplay();
    }
}

// ---- the nuisance contact and the pages' start -----------------------------------------------

void CPhoneApp::CheckNuisanceContact() {
    // A route once found is kept and not read again; while it is empty, each page start tries the
    // directory anew.
    if (!nuisanceRoute.IsEmpty())
        return;
    try {
        LDAPSession session(nullptr, Text(ldap_server), BindName(Text(ldap_user)).c_str(), Text(ldap_password));
        if (session.lastResult != 0 || session.client == nullptr)
            return;
        const std::string base = std::string("cn=ZZZNUISANCE,cn=Contacts") + Text(company_suffix);
        static const char* const attributes[] = {"cn", "GUID", "directRouteTo", nullptr};
        // A base search reads just the named contact. Any nonzero result leaves the route empty.
        if (session.Search(base.c_str(), kBase, "(objectclass=Contact)", const_cast<char**>(attributes), 0, 1, 0,
                           0) != 0)
            return;
        LDAPTable found;
        found.Fetch(session, true, false);
        for (int i = 0; i < found.GetRowCount(); ++i) {
            OSListIterator it(&found.At(i)->fields);
            for (OSListObj* o; (o = it.Next()) != nullptr;) {
                auto* field = static_cast<LDAPField*>(o);
                // LDAP attribute names are case-insensitive, so the server may return this one in
                // another case than requested.
                if (strcasecmp(Text(field->name), "directRouteTo") == 0)
                    nuisanceRoute = field->value;
            }
        }
    } catch (const LDAPSessionError&) {
        // The session has logged its failure; the route is read next time.
    }
}

// The contact is looked up directly in this call, before the fetch is posted. The posted request
// passes true, so opening the page also marks call records as seen.
void CPhoneApp::MsgsInit() {
    CheckNuisanceContact();
    PostUpdateAllMessages(true);
}

void CPhoneApp::RedialInit() {
    CheckNuisanceContact();
    PostUpdateAllMessages(true);
}
