// The directory search of the directory page and the voicemail-forward
// sheet: the interface thread asks for a search with a copy of what it
// reads, the directory-search task runs it 100 ms after the last request
// (so a burst of keystrokes gives one search), and the interface thread
// takes the finished list.
//
// The typed text is escaped before it goes into a filter: "(", ")" and the
// backslash always, so it cannot change the filter's shape; "*" stays a
// wildcard where the filter takes one, and is escaped in the companies'
// ordering filter, which takes none.

#include "app/call/Blf.h"
#include "app/call/CallRecord.h"
#include "app/call/Controller.h"
#include "app/phone/CPhoneApp.h"
#include "app/phone/DirEntry.h"
#include "app/phone/DirThread.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPSession.h"
#include "ldap/LDAPSettings.h"
#include "ldap/LDAPTable.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

constexpr char kNoGuid[] = "00000000-0000-0000-0000-000000000000";
constexpr int kOneLevel = 1;
constexpr int kSubtree = 2;

const char* Text(const UString& s) { return static_cast<const char*>(const_cast<UString&>(s)); }

const char* const kAttributes[] = {"GUID", "objectclass", "cn", "telephoneNumber", "homeTelephoneNumber",
                                   "mobileTelephoneNumber", "spare1TelephoneNumber", "spare2TelephoneNumber",
                                   "description", "doNotDisturb", "outOfHoursMode", "o", "mail",
                                   // What the display name of a contact shows beside cn.
                                   "contactName", nullptr};
const char* const kSpeedDialAttributes[] = {"GUID", "cn", "telephoneNumber", "description", "objectclass",
                                            nullptr};

// One kind of entry: its name in the log, where it is searched and its two
// filters, the first for a text without "*" (each term a prefix), the
// second for one with it (the user's own wildcards).
struct Kind {
    const char* name;
    bool DirThread::Request::*on;
    const char* container;  // "cn=Users" and the like; null for the others
    int scope;
    const char* prefixFilter;
    const char* wildcardFilter;
};

const Kind kKinds[] = {
    {"users", &DirThread::Request::users, "cn=Users", kOneLevel,
     "(&(objectclass=User)(|(cn=%s*)(telephoneNumber=%s*)(homeTelephoneNumber=%s*)(mobileTelephoneNumber=%s*)"
     "(spare1TelephoneNumber=%s*)(spare2TelephoneNumber=%s*)(givenname=%s*)(sn=%s*)))",
     "(&(objectclass=User)(|(cn=%s)(telephoneNumber=%s)(homeTelephoneNumber=%s)(mobileTelephoneNumber=%s)"
     "(spare1TelephoneNumber=%s)(spare2TelephoneNumber=%s)(givenname=%s*)(sn=%s*)))"},
    {"depts", &DirThread::Request::departments, "cn=Departments", kOneLevel,
     "(&(objectclass=Department)(|(cn=%s*)(telephoneNumber=%s*)(homeTelephoneNumber=%s*)"
     "(mobileTelephoneNumber=%s*)(spare1TelephoneNumber=%s*)(spare2TelephoneNumber=%s*)))",
     "(&(objectclass=Department)(|(cn=%s)(telephoneNumber=%s)(homeTelephoneNumber=%s)(mobileTelephoneNumber=%s)"
     "(spare1TelephoneNumber=%s)(spare2TelephoneNumber=%s)))"},
    {"speeddials", &DirThread::Request::speedDials, nullptr, kOneLevel,
     "(&(objectclass=SpeedDial)(|(description=%s*)(telephoneNumber=%s*)(homeTelephoneNumber=%s*)"
     "(mobileTelephoneNumber=%s*)(spare1TelephoneNumber=%s*)(spare2TelephoneNumber=%s*)))",
     "(&(objectclass=SpeedDial)(|(description=%s)(telephoneNumber=%s)(homeTelephoneNumber=%s)"
     "(mobileTelephoneNumber=%s)(spare1TelephoneNumber=%s)(spare2TelephoneNumber=%s)))"},
    {"contacts", &DirThread::Request::contacts, "cn=Contacts", kOneLevel,
     "(&(objectclass=Contact)(|(cn=%s*)(telephoneNumber=%s*)(homeTelephoneNumber=%s*)(mobileTelephoneNumber=%s*)"
     "(spare1TelephoneNumber=%s*)(spare2TelephoneNumber=%s*)(givenname=%s*)(sn=%s*)))",
     "(&(objectclass=Contact)(|(cn=%s)(telephoneNumber=%s)(homeTelephoneNumber=%s)(mobileTelephoneNumber=%s)"
     "(spare1TelephoneNumber=%s)(spare2TelephoneNumber=%s)(givenname=%s*)(sn=%s*)))"},
    {"groups", &DirThread::Request::groups, "cn=Groups", kOneLevel,
     "(&(objectclass=Group)(|(cn=%s*)(telephoneNumber=%s*)(homeTelephoneNumber=%s*)(mobileTelephoneNumber=%s*)"
     "(spare1TelephoneNumber=%s*)(spare2TelephoneNumber=%s*)))",
     "(&(objectclass=Group)(|(cn=%s)(telephoneNumber=%s)(homeTelephoneNumber=%s)(mobileTelephoneNumber=%s)"
     "(spare1TelephoneNumber=%s)(spare2TelephoneNumber=%s)))"},
    {"companies", &DirThread::Request::companies, nullptr, kSubtree, "(GlobalContactByCompany>=%s)",
     "(GlobalContactByCompany>=%s)"},
};

bool IsCompanies(const Kind& kind) { return kind.scope == kSubtree; }
bool IsSpeedDials(const Kind& kind) { return kind.container == nullptr && !IsCompanies(kind); }

// The filter with every "%s" replaced by value (which may hold any text).
std::string Fill(const char* filter, const std::string& value) {
    std::string out;
    for (const char* p = filter; *p != 0; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out += value;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

std::string Escaped(const std::string& text, bool wildcards) {
    UString escaped;
    if (wildcards)
        escaped.SlashHex2(text.c_str());
    else
        escaped.SlashHex(text.c_str());
    return Text(escaped);
}

std::string Base(const Kind& kind, const DirThread::Request& request) {
    if (IsCompanies(kind))
        return "";
    if (IsSpeedDials(kind))
        return "cn=" + request.userGuid;
    return kind.container + request.companySuffix;
}

// The rows of one kind, searched and appended to results.
void SearchKind(LDAPSession& session, const Kind& kind, const DirThread::Request& request, LDAPTable& results) {
    const bool wildcard = request.text.find('*') != std::string::npos;
    // The ordering filter of the companies takes no wildcard: its "*" is a
    // character like any other.
    const std::string value = Escaped(request.text, !IsCompanies(kind));
    const std::string filter = Fill(wildcard ? kind.wildcardFilter : kind.prefixFilter, value);
    const int before = results.GetRowCount();
    const char* const* attributes = IsSpeedDials(kind) ? kSpeedDialAttributes : kAttributes;
    if (session.Search(Base(kind, request).c_str(), kind.scope, filter.c_str(), const_cast<char**>(attributes), 0,
                       request.size, 0, 0) == 0) {
        LDAPTable rows;
        rows.Fetch(session, true, false);
        if (IsSpeedDials(kind))
            rows.Rename("description", "cn");
        if (IsCompanies(kind)) {
            for (int i = rows.GetRowCount() - 1; i >= 0; --i) {
                LDAPRow* row = rows.At(i);
                if (strncasecmp(row->Get("o")->value, request.text.c_str(), request.text.size()) != 0) {
                    rows.rows.Remove(row);
                    delete row;
                }
            }
        }
        results += rows;
    }
    session.Flush();
    const int after = results.GetRowCount();
    os_print("DirFetch %s count before=%d after=%d amount=%d", kind.name, before, after, after - before);
}

const char* Value(const LDAPRow& row, const char* name) { return row.Get(name)->value; }

uint32_t BusyState(const LDAPRow& row) {
    uint32_t state = DirEntry::kIdle;
    if (row["doNotDisturb"].value == "1") {
        state = DirEntry::kDoNotDisturb;
    } else if (Blf* blf = Blf::Store()) {
        BlfLock lock(*blf);
        if (BlfItem* item = blf->FindItemByName("bz", Value(row, "cn")))
            state = static_cast<uint32_t>(item->state);
    }
    if (std::strtol(Value(row, "outOfHoursMode"), nullptr, 10) == 2)
        state = DirEntry::kOutOfHours;
    return state;
}

DirEntry* MakeEntry(const LDAPRow& row) {
    auto* entry = new DirEntry();
    entry->state = BusyState(row);
    entry->objectClass = Value(row, "objectclass");
    entry->cn = Value(row, "cn");
    entry->displayName = entry->cn;
    if (*Value(row, "contactName") != 0)
        entry->displayName.Format("%s (%s)", Value(row, "cn"), Value(row, "contactName"));
    entry->guid = Value(row, "GUID");
    entry->organisation = Value(row, "o");
    entry->description = Value(row, "description");
    entry->telephoneNumber = Value(row, "telephoneNumber");
    entry->mobileTelephoneNumber = Value(row, "mobileTelephoneNumber");
    entry->homeTelephoneNumber = Value(row, "homeTelephoneNumber");
    entry->spare1TelephoneNumber = Value(row, "spare1TelephoneNumber");
    entry->spare2TelephoneNumber = Value(row, "spare2TelephoneNumber");
    entry->mail = Value(row, "mail");
    return entry;
}

}  // namespace

void CPhoneApp::DirInit() {
    include_groups = false;
    search_text = "";
    if (Controller* c = GetController())
        c->DirSetTypeAhead("");
    if (dir_thread != nullptr) {
        std::lock_guard<std::mutex> lock(dir_thread->Lock());
        dir_results.Flush();
    }
    DirFillList();
    if (Controller* c = GetController())
        c->DirSetButtons();
}

void CPhoneApp::DirFillList() {
    if (login_state.load() != LgLoggedIn || dir_thread == nullptr)
        return;
    Controller* c = GetController();
    search_size = c != nullptr ? c->DirNumberOfRows() : 0;
    DirThread::Request request;
    request.text = Text(search_text);
    request.size = search_size;
    request.users = include_users;
    request.departments = include_departments;
    request.contacts = include_contacts;
    request.companies = include_companies;
    request.speedDials = include_speed_dials;
    request.groups = include_groups;
    request.userGuid = Text(user_guid);
    request.companySuffix = Text(company_suffix);
    // During a call the search covers the caller's company.
    if (current_call != nullptr && Held(current_call)) {
        const char* company = Text(current_call->remote_company);
        if (*company != 0 && std::strcmp(company, kNoGuid) != 0)
            request.companySuffix = std::string(",GUID=") + company;
    }
    dir_thread->Ask(request);
}

void CPhoneApp::DirFetch() {
    if (dir_thread == nullptr)
        return;
    const uint32_t start = os_clock();
    const DirThread::Request request = dir_thread->Current();
    {
        std::lock_guard<std::mutex> lock(dir_thread->Lock());
        dir_pending.Flush();
    }
    // A failed connect or bind throws its text to the task's loop, which
    // logs it; the page keeps its list.
    LDAPSession session(nullptr, LDAPSettings::DefaultServer().c_str(),
                        BindName(LDAPSettings::DefaultUserName().c_str()).c_str(),
                        LDAPSettings::DefaultPassword().c_str());
    if (session.client == nullptr || session.lastResult != 0)
        return;
    LDAPTable results;
    if (!request.text.empty()) {
        for (const Kind& kind : kKinds) {
            if (request.*kind.on)
                SearchKind(session, kind, request, results);
        }
    }
    results.Sort("+$cn");
    for (int i = 0; i < results.GetRowCount(); ++i) {
        DirEntry* entry = MakeEntry(results[i]);
        std::lock_guard<std::mutex> lock(dir_thread->Lock());
        dir_pending.Append(entry);
    }
    Trace("DirFetch for %s search_timer=%d", request.text.c_str(), static_cast<int>(os_clock() - start));
    PostDirListDone();
}

void CPhoneApp::OnDirListDone() {
    if (dir_thread != nullptr) {
        std::lock_guard<std::mutex> lock(dir_thread->Lock());
        dir_results.Flush();
        while (OSListObj* entry = dir_pending[0]) {
            dir_pending.Remove(entry);
            dir_results.Append(entry);
        }
    }
    Controller* c = GetController();
    if (c == nullptr)
        return;
    c->DirListDone();
    if (page_old == PgVoicemailForward)
        c->VmForwardRedisplay();
    else
        c->DirRedisplay();
}

DirEntry* CPhoneApp::DirResult(int index) {
    if (index < 0)
        return nullptr;
    return static_cast<DirEntry*>(dir_results[index]);
}
