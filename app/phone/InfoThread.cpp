/*
 * Polls the directory for the presence of the people behind the speed dials and of the selected
 * person. InfoFetch runs when the timer fires: it opens a session, looks the speed dials up again
 * if they changed, reads the people's settings, then visits the modules these name for
 * registrations, calls and messages. The findings gather in a Found without a lock, and Publish
 * moves them under lock_ into the pending members; TakeResults later moves those into the shown
 * ones. A poll does not arm the next one: whoever takes the results has to call Arm.
 */
#include "app/phone/InfoThread.h"

#include "app/call/PAMsgLock.h"
#include "app/call/SpeedDialEntry.h"
#include "app/phone/CPhoneApp.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "ldap/LDAPSession.h"
#include "ldap/LDAPSettings.h"

#include <algorithm>
#include <exception>
#include <memory>

namespace {

constexpr char kNoGuid[] = "00000000-0000-0000-0000-000000000000";
constexpr int kBase = 0;
constexpr int kOneLevel = 1;
constexpr int kSubtree = 2;

const char* Text(const UString& s) { return static_cast<const char*>(const_cast<UString&>(s)); }
const char* Value(const LDAPRow& row, const char* name) { return row.Get(name)->value; }

// Each list has to end with nullptr, as no length is passed with it. A name read later must be
// asked for here: ReadPeople needs "location" and "currentHome", and Swap matches registrations by
// "object".
const char* const kPersonAttributes[] = {"GUID", "objectclass", "cn", nullptr};
const char* const kDetailAttributes[] = {
    "GUID", "objectclass", "cn", "doNotDisturb", "outOfHoursMode", "followMe", "followMeTo", "outOfOffice",
    "outOfOfficeMsg", "location", "currentHome", "mail", "mobileTelephoneNumber", "telephoneNumber", nullptr};
const char* const kAddressAttributes[] = {"ipAddress", nullptr};
const char* const kRegistrationAttributes[] = {"object", nullptr};
const char* const kCallAttributes[] = {"sourceNumber", "sourceName", "connectedToNumber", "connectedToName",
                                       nullptr};
const char* const kMessageAttributes[] = {"answered", "messageType", "messageId", "messageState", nullptr};

// What Search gives for a search that succeeded without finding anything.
constexpr int kNoEntry = -2;

// 0 when an entry is current.
int Search(LDAPSession& session, const std::string& base, int scope, const char* filter, const char* const* wanted,
           int sizeLimit) {
    // An empty answer is told apart from a failure: for registrations, VisitModule takes kNoEntry
    // as a proper answer that lists nobody. Callers that only compare with 0 treat both as nothing
    // to read.
    const int result = session.Search(base.c_str(), scope, filter, const_cast<char**>(wanted), 0, sizeLimit, 0, 0);
    return result == 0 && *session.CurrentObject() == 0 ? kNoEntry : result;
}

// A value escaped for a filter, "*" included: a number is matched as it
// stands, never as a pattern.
std::string Escaped(const char* value) {
    UString escaped;
    escaped.SlashHex(value);
    return Text(escaped);
}

// Unsigned subtraction keeps the duration right when the 32-bit clock wraps: from 0xFFFFFFF0 to
// 0x10 gives 32.
uint32_t Since(uint32_t start) { return os_clock() - start; }

// Keeps a module that several people share from being visited more than once in a poll: locations
// A and A with home B give A, B.
void AddOnce(std::vector<std::string>& modules, const char* guid) {
    if (std::find(modules.begin(), modules.end(), guid) == modules.end())
        modules.emplace_back(guid);
}

// An entry with a messageId counts as a message, and as a new one too unless its state is "Old".
// One without an id counts as a missed call only if answered is "0", it is not "Old" and its type
// is not "voiceOut". Two messages, one of them "Old", and one such call give total 2, new 1,
// missed 1. The counters are added to, not reset.
void CountMessages(InfoResult& result) {
    for (int i = 0; i < result.messages.GetRowCount(); ++i) {
        const LDAPRow& message = result.messages[i];
        const bool old = message["messageState"].value == "Old";
        if (*Value(message, "messageId") != 0) {
            ++result.totalMessages;
            if (!old)
                ++result.newMessages;
        } else if (message["answered"].value == "0" && !old && !(message["messageType"].value == "voiceOut")) {
            ++result.missedCalls;
        }
    }
}

}  // namespace

// What one poll found, built without a lock and swapped in at its end.
struct InfoThread::Found {
    OSIndirectList results{1};
    std::vector<std::string> modules;
    // Gathers the rows of all visited modules, because Swap looks a person up only after the last
    // visit.
    LDAPTable registrations;
    // Held by pointer so that Swap can pass the whole table on with release() instead of copying
    // it.
    std::unique_ptr<LDAPTable> calls = std::make_unique<LDAPTable>();
};

InfoThread::InfoThread(CPhoneApp& app) : PhoneTask("InfoThread"), app_(app) { Start(); }

InfoThread::~InfoThread() {
    os_print("InfoThread stopping...");
    // The task is stopped before the tables are deleted, since a running poll replaces
    // pendingCalls_.
    PhoneTask::Stop();
    delete calls;
    delete pendingCalls_;
    delete statsRow;
    delete pendingStatsRow_;
}

void InfoThread::Stop() {
    os_print("InfoThread::Stop");
    PhoneTask::Stop();
}

void InfoThread::ThreadStarted() {
    auto* timer = new OSTimerTrigger(0, 1);
    timer->SetCallback(_Trigger, reinterpret_cast<OSObj*>(this), nullptr, 0);
    timer_.store(timer);
    timer->SetTimer(armBeforeStart_.load());
}

void InfoThread::ThreadEnding() { delete timer_.exchange(nullptr); }

void InfoThread::Arm(unsigned long ms) {
    // Stored before timer_ is read, while ThreadStarted stores timer_ before reading this, so a
    // delay asked for during start-up is not lost.
    armBeforeStart_.store(ms);
    if (OSTimerTrigger* timer = timer_.load())
        timer->SetTimer(ms);
}

void InfoThread::SpeedDialsChanged(const char* companySuffix) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        companySuffix_ = companySuffix != nullptr ? companySuffix : "";
    }
    // Set after the suffix is in place, so that a poll which sees the flag also reads the suffix
    // belonging to it.
    speedDialsChanged_.store(true);
}

// A null or empty GUID clears the selection, and the next poll then reads the speed dials alone.
void InfoThread::Select(const char* guid) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        selectedGuid_ = guid != nullptr ? guid : "";
    }
    Arm(kSelectionMs);
}

void InfoThread::_Trigger(OSObj* object, void*, unsigned long) { reinterpret_cast<InfoThread*>(object)->InfoFetch(); }

void InfoThread::InfoFetch() {
    os_print("InfoFetch starting...");
    const uint32_t start = os_clock();
    std::string selected;
    {
        std::lock_guard<std::mutex> lock(lock_);
        selected = selectedGuid_;
    }
    std::unique_ptr<LDAPSession> session;
    try {
        session = std::make_unique<LDAPSession>(nullptr, LDAPSettings::DefaultServer().c_str(),
                                                app_.BindName(LDAPSettings::DefaultUserName().c_str()).c_str(),
                                                LDAPSettings::DefaultPassword().c_str());
    } catch (const std::exception& e) {
        os_print("InfoFetch - error connecting to home ldap server - %s", e.what());
        // Even a failed poll publishes, because OnInfoListDone arms the next one after taking the
        // results; without this the polling would end here.
        PublishNothing();
        os_print("InfoFetch - done - duration %lums", static_cast<unsigned long>(Since(start)));
        return;
    }
    if (session->client == nullptr || session->lastResult != 0) {
        PublishNothing();
        return;
    }
    // The flag is cleared before the rebuild, so a change arriving meanwhile sets it again for the
    // next poll. When it is not set, the rows of the last rebuild serve, which saves one search
    // per number.
    if (speedDialsChanged_.exchange(false))
        RebuildSpeedDialRows(*session);
    std::vector<LDAPRow> rows = speedDialRows_;
    if (!selected.empty()) {
        // The selection joins the copy, not speedDialRows_, so it does not linger into later
        // polls. Its row has no "number", which makes ReadPeople use the person's telephoneNumber
        // as the key.
        rows.emplace_back();
        rows.back().Field("GUID", "%s", selected.c_str());
    }
    Found found;
    ReadPeople(*session, rows, found);
    // Read once, so that all modules of one poll follow the same setting.
    const bool countMessages = app_.showSpeedDialMessages.load();
    for (const std::string& module : found.modules) {
        // Leaving here publishes nothing, so the pending and shown results stay as they were.
        if (Stopping())
            return;
        VisitModule(*session, module, found, countMessages);
    }
    Publish(found);
    os_print("InfoFetch - done - duration %lums", static_cast<unsigned long>(Since(start)));
}

void InfoThread::RebuildSpeedDialRows(LDAPSession& session) {
    os_print("InfoFetch - getting speeddials");
    const uint32_t start = os_clock();
    std::string suffix;
    {
        std::lock_guard<std::mutex> lock(lock_);
        suffix = companySuffix_;
    }
    // The numbers are copied under the lock and searched without it.
    std::vector<std::string> numbers;
    {
        // ReplaceSpeedDials swaps the list under this same lock and deletes the old entries
        // afterwards, so no pointer to an entry may be kept beyond this block.
        PAMsgLock lock("SpeedDial Thread");
        OSListIterator it(&app_.speed_dials);
        for (OSListObj* o; (o = it.Next()) != nullptr;)
            numbers.emplace_back(Text(static_cast<SpeedDialEntry*>(o)->number));
    }
    speedDialRows_.clear();
    const std::string base = "cn=Users" + suffix;
    for (const std::string& number : numbers) {
        if (Stopping()) {
            // The next poll, if any, looks them up again.
            speedDialsChanged_.store(true);
            break;
        }
        // The number 201 gives "(GlobalTelephoneNumber=201)", with one entry at most asked for. A
        // number without a match gets no row and is not tried again until the speed dials are next
        // marked as changed.
        const std::string filter = "(GlobalTelephoneNumber=" + Escaped(number.c_str()) + ")";
        if (Search(session, base, kSubtree, filter.c_str(), kPersonAttributes, 1) == 0) {
            LDAPRow row;
            row.Fetch(session);
            // Carries the speed dial's own number along to ReadPeople, which makes it the result's
            // key.
            row.Field("number", "%s", number.c_str());
            speedDialRows_.push_back(row);
            session.Flush();
        } else {
            os_print("InfoFetch Failed to get SpeedDial information for %s", number.c_str());
        }
    }
    os_print("InfoFetch - getting speeddials done %lums", static_cast<unsigned long>(Since(start)));
}

void InfoThread::ReadPeople(LDAPSession& session, const std::vector<LDAPRow>& rows, Found& found) {
    os_print("InfoFetch - getting speeddial info");
    const uint32_t start = os_clock();
    for (const LDAPRow& person : rows) {
        if (Stopping())
            break;
        const std::string base = std::string("GUID=") + Value(person, "GUID");
        // The GUID's shape is tested before the search, so text of another shape does not become a
        // search base. A person who fails either test is skipped, and the rest are still read.
        if (!CPhoneApp::IsGuid(Value(person, "GUID")) ||
            Search(session, base, kBase, "(objectclass=*)", kDetailAttributes, 0) != 0) {
            os_print("InfoFetch Failed to get user information for %s", base.c_str());
            session.Flush();
            continue;
        }
        auto result = std::make_unique<InfoResult>();
        result->row.Fetch(session);
        session.Flush();
        result->key = Value(person, "number");
        if (result->key.IsEmpty())
            result->key = Value(result->row, "telephoneNumber");
        const char* location = Value(result->row, "location");
        // A person located at kNoGuid gets no result at all, and the home module is not noted for
        // that person either. An empty location keeps the result but adds no module for it.
        if (std::string(location) == kNoGuid)
            continue;
        if (*location != 0)
            AddOnce(found.modules, location);
        const char* home = Value(result->row, "currentHome");
        if (*home != 0)
            AddOnce(found.modules, home);
        found.results.Append(result.release());
    }
    os_print("InfoFetch - getting speeddial info done %lums", static_cast<unsigned long>(Since(start)));
}

void InfoThread::VisitModule(LDAPSession& session, const std::string& module, Found& found, bool countMessages) {
    std::string ip;
    if (CPhoneApp::IsGuid(module.c_str()) &&
        Search(session, "GUID=" + module, kBase, "(objectClass=Module)", kAddressAttributes, 0) == 0) {
        LDAPRow row;
        row.Fetch(session);
        ip = Value(row, "ipAddress");
    }
    session.Flush();
    if (ip.empty()) {
        os_print("InfoFetch No IP Address for %s", module.c_str());
        return;
    }
    // Copied into a string at once, because addr is used until the end of the method and a UString
    // returned by value would be gone after this statement.
    const std::string address = Text(app_.PublicIPAddress(ip.c_str()));
    const char* addr = address.c_str();
    const uint32_t start = os_clock();
    os_print("InfoFetch - %s: connecting", addr);
    try {
        // The first session's credentials, as it bound with them (a null
        // name would take the plain default name instead).
        LDAPSession remote(&session, addr, Text(session.user), Text(session.password));
        os_print("InfoFetch - %s: connected", addr);
        os_print("InfoFetch - %s: getting registrations", addr);
        uint32_t step = os_clock();
        // The table already holds the rows of earlier modules, so the count beforehand is needed
        // to tell what this one added: 12 before and 15 after are logged as 3.
        const int registrationsBefore = found.registrations.GetRowCount();
        const int listed =
            Search(remote, "cn=Registrations", kOneLevel, "(objectclass=*)", kRegistrationAttributes, 0);
        if (listed == 0 || listed == kNoEntry) {
            found.registrations.Fetch(remote, true, false);
            if (found.registrations.GetRowCount() == registrationsBefore)
                os_print("InfoFetch No Registrations from %s Server", addr);
        } else {
            os_print("InfoFetch Failed to get proper response from %s Server", addr);
        }
        remote.Flush();
        os_print("InfoFetch - %s: getting registrations done %d %lums", addr,
                 found.registrations.GetRowCount() - registrationsBefore, static_cast<unsigned long>(Since(step)));
        os_print("InfoFetch - %s: getting calls", addr);
        step = os_clock();
        const int callsBefore = found.calls->GetRowCount();
        if (Search(remote, "cn=Calls", kOneLevel, "(objectclass=*)", kCallAttributes, 0) == 0)
            found.calls->Fetch(remote, true, false);
        remote.Flush();
        os_print("InfoFetch - %s: getting calls done %d %lums", addr, found.calls->GetRowCount() - callsBefore,
                 static_cast<unsigned long>(Since(step)));
        OSListIterator it(&found.results);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* result = static_cast<InfoResult*>(o);
            // Location and home may be different modules: the first settles located, the second
            // supplies the messages. That is why the whole result list is gone through for each
            // module.
            if (module == Value(result->row, "location"))
                result->located = true;
            if (!countMessages || !(module == Value(result->row, "currentHome")))
                continue;
            const char* cn = Value(result->row, "cn");
            os_print("InfoFetch - %s: getting messages for '%s'", addr, cn);
            step = os_clock();
            const int before = result->messages.GetRowCount();
            const std::string base = std::string("GUID=") + Value(result->row, "GUID");
            if (CPhoneApp::IsGuid(Value(result->row, "GUID")) &&
                Search(remote, base, kOneLevel, "(objectclass=Message)", kMessageAttributes, 0) == 0) {
                result->messages.Fetch(remote, true, false);
                os_print("InfoFetch - %s: getting messages for '%s' counting...", addr, cn);
                CountMessages(*result);
            }
            remote.Flush();
            os_print("InfoFetch - %s: getting messages for '%s' done %d %lums", addr, cn,
                     result->messages.GetRowCount() - before, static_cast<unsigned long>(Since(step)));
        }
        os_print("InfoFetch - %s: done - duration %lums", addr, static_cast<unsigned long>(Since(start)));
    } catch (const std::exception& e) {
        // Caught for each module, so one that cannot be reached does not end the poll. People
        // located there stay unlocated, and Swap turns to their earlier results.
        os_print("InfoFetch - %s: error %s", addr, e.what());
    }
}

void InfoThread::Publish(Found& found) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        Swap(found);
    }
    // Posted after lock_ is released, since TakeResults needs the same lock.
    app_.PostInfoListDone();
}

// The final pass over the results, which reads the shown ones, and the swap.
void InfoThread::Swap(Found& found) {
    // The caller must hold lock_, because TakeResults refills the shown results read below under
    // that lock.
    OSListIterator it(&found.results);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* result = static_cast<InfoResult*>(o);
        if (!(result->row["objectclass"].value == "User")) {
            // Only a "User" is checked against the registrations; an entry of another class counts
            // as present.
            result->registered = true;
            result->located = true;
            continue;
        }
        const char* guid = Value(result->row, "GUID");
        // This answer stands for a located person, and also for an unlocated one who has no
        // earlier result under the same key. If the key 201 was shown as registered and its module
        // is now out of reach, it stays registered.
        result->registered = found.registrations.Find("object", guid) != nullptr;
        if (result->located)
            continue;
        // A person whose module was not reached keeps the last poll's word.
        OSListIterator shown(&results);
        for (OSListObj* s; (s = shown.Next()) != nullptr;) {
            auto* previous = static_cast<InfoResult*>(s);
            if (previous->key == Text(result->key)) {
                result->registered = previous->registered;
                break;
            }
        }
    }
    // Results that were not taken yet give way to those of the newer poll.
    pendingResults_.Flush();
    while (OSListObj* result = found.results[0]) {
        found.results.Remove(result);
        pendingResults_.Append(result);
    }
    delete pendingCalls_;
    // Ownership passes to the raw pointer, which is deleted by the next publication or the
    // destructor unless TakeResults moves it to calls first.
    pendingCalls_ = found.calls.release();
}

void InfoThread::PublishNothing() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Once this is taken, the shown list is empty, so the next Swap finds no earlier word on
        // anybody.
        pendingResults_.Flush();
        delete pendingCalls_;
        pendingCalls_ = nullptr;
    }
    app_.PostInfoListDone();
}

void InfoThread::TakeResults() {
    std::lock_guard<std::mutex> lock(lock_);
    results.Flush();
    while (OSListObj* result = pendingResults_[0]) {
        pendingResults_.Remove(result);
        results.Append(result);
    }
    delete calls;
    // May be null, after PublishNothing or when no poll has published since the last take, so
    // readers of calls must test it. Pointers into the former table are invalid from here on.
    calls = pendingCalls_;
    pendingCalls_ = nullptr;
    delete statsRow;
    statsRow = pendingStatsRow_;
    pendingStatsRow_ = nullptr;
}
