/*
 * Adapts the directory page's requests to the phone application and to the directory server. A
 * search stores its filter flags and text in the application, then starts the fill, and rows are
 * later fetched from there by index. Reads and writes of entries run as small lambdas inside
 * WithSession, which opens a fresh session for each request and turns a thrown session error into
 * false. The lambdas hand their outcome back through captured variables, so the session's own
 * success and the operation's result stay separate. Questions about the current call take PALock
 * and check that the record is live before touching it.
 */
#include "app/desktop/PhoneAppDirectoryPage.h"

#include "app/call/PALock.h"
#include "app/phone/CPhoneApp.h"
#include "app/phone/DirEntry.h"
#include "app/phone/InfoThread.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPMod.h"
#include "ldap/LDAPSession.h"
#include "ldap/LDAPSettings.h"

#include <memory>

namespace {

// The conversion operator is not const, hence the cast. A null pointer becomes "", because
// building a std::string from null is undefined.
std::string Text(const UString& text) {
    const char* chars = const_cast<UString&>(text);
    return chars != nullptr ? chars : "";
}

// The search's size limit for one entry, and the results that still bring
// the one entry (success, size limit exceeded).
constexpr int kOneEntry = 1;
// Lets a capped search count as a success: with three matching entries and a limit of one, the
// result is 4 and the first entry is still there to read.
constexpr int kSizeLimitExceeded = 4;

// The modification records of the attributes, ended by an empty one.
// Replacing with an empty value removes the attribute; an add leaves it out.
std::unique_ptr<LDAPMod[]> Mods(const DirAttributes& attributes, int operation) {
    // One slot more than the attributes, so that an untouched record is left at the end even when
    // none is skipped. Example: three attributes, one of them empty, under Add give four slots, of
    // which two are filled and the third ends the list.
    auto mods = std::make_unique<LDAPMod[]>(attributes.size() + 1);
    // Static because the returned records go on pointing at it after this function has ended.
    static char* none[] = {nullptr};
    size_t n = 0;
    for (const auto& [name, value] : attributes) {
        // n does not advance here, so the filled records stay contiguous; a gap would look like
        // the end of the list.
        if (value.empty() && operation == LDAPMod::Add)
            continue;
        mods[n].Set(name.c_str(), value.c_str());
        mods[n].operation = operation;
        // Set was given an empty string; the value list is swapped for one with no values, which
        // is what makes a replace remove the attribute.
        if (value.empty())
            mods[n].values = none;
        ++n;
    }
    return mods;
}

}  // namespace

PhoneAppDirectoryPage::PhoneAppDirectoryPage(CPhoneApp& app) : app_(app) {}

// Opens a session, runs work on it and closes it on return, since the session is a local object.
// True means that work ran to its end, not that the directory accepted the operation; callers must
// capture the result code themselves. An LDAPSessionError thrown by work is caught here as well,
// so false can also follow work that had already begun.
template <typename Work>
bool PhoneAppDirectoryPage::WithSession(const char* what, Work work) {
    if (LDAPSettings::DefaultServer().empty()) {
        os_print("NO LDAP SESSION!!!");
        return false;
    }
    try {
        // The logged-in account, under the name its bind sends.
        const std::string user = Text(app_.ldap_user);
        // The settings are copied into local strings, which keep the pointers passed to the
        // constructor valid while it runs.
        const std::string server = Text(app_.ldap_server);
        const std::string name = app_.BindName(user.c_str());
        const std::string password = Text(app_.ldap_password);
        // An empty server is passed as null. Name and password both depend on user being
        // non-empty, so a password is not sent without a name.
        LDAPSession session(nullptr, server.empty() ? nullptr : server.c_str(), user.empty() ? nullptr : name.c_str(),
                            user.empty() ? nullptr : password.c_str());
        // The constructor can also report failure without throwing, so both the client and the
        // last result are tested before work sees the session.
        if (session.client == nullptr || session.lastResult != 0) {
            os_print("%s - no directory session (result %d)", what, session.lastResult);
            return false;
        }
        work(session);
        return true;
    } catch (const LDAPSessionError& error) {
        os_print("%s - %s", what, error.Text());
        return false;
    }
}

// ---- the search ---------------------------------------------------------------------

const DirEntry* PhoneAppDirectoryPage::Result(int row) { return row >= 0 ? app_.DirResult(row) : nullptr; }

// The order of kinds is fixed: users, departments, contacts, companies, speed dials. DirFillList
// takes no arguments, so the fields must be set before it is called; they stay set, and FillList
// then runs again with the same ones.
void PhoneAppDirectoryPage::Search(const std::string& text, bool groups, const bool kinds[5]) {
    app_.include_users = kinds[0];
    app_.include_departments = kinds[1];
    app_.include_contacts = kinds[2];
    app_.include_companies = kinds[3];
    app_.include_speed_dials = kinds[4];
    app_.include_groups = groups;
    app_.search_text = text.c_str();
    app_.DirFillList();
}

void PhoneAppDirectoryPage::FillList() { app_.DirFillList(); }

void PhoneAppDirectoryPage::SelectForPresence(const std::string& guid) {
    // Without an info thread the selection is dropped, not kept for later.
    if (app_.info_thread != nullptr)
        app_.info_thread->Select(guid.c_str());
}

void PhoneAppDirectoryPage::SetRingbackNumber(const std::string& number) { app_.ringback_number = number.c_str(); }

void PhoneAppDirectoryPage::ShowDirectoryPage() { app_.PageNext(CPhoneApp::PgDirectory); }

// ---- calls --------------------------------------------------------------------------

void PhoneAppDirectoryPage::Dial(const std::string& number, const std::string& remoteExtension) {
    UString name;
    UString dialled(number.c_str());
    UString extension(remoteExtension.c_str());
    app_.PhoneDial(name, dialled, extension);
}

int PhoneAppDirectoryPage::CurrentCallState() {
    // Held across both the liveness test and the read, so the record found live is the one whose
    // state is returned. -1 stands for no live call.
    PALock lock("PhoneAppDirectoryPage::CurrentCallState");
    CallRecord* call = app_.current_call;
    return call != nullptr && CallRecord::IsLive(call) ? static_cast<int>(call->state) : -1;
}

std::string PhoneAppDirectoryPage::CurrentCallNumber() {
    PALock lock("PhoneAppDirectoryPage::CurrentCallNumber");
    CallRecord* call = app_.current_call;
    // The number is copied into the returned string while the lock is held, so the caller keeps no
    // pointer into the record.
    return call != nullptr && CallRecord::IsLive(call) ? Text(call->telephoneNumber) : "";
}

int PhoneAppDirectoryPage::NumberOfCalls() { return app_.GlobalGetNumCalls(); }

// ---- the user -----------------------------------------------------------------------

int PhoneAppDirectoryPage::EditMode() { return app_.editMode; }
int PhoneAppDirectoryPage::ContactMode() { return app_.contactMode; }
int PhoneAppDirectoryPage::SmsEnabled() { return app_.smsEnabled; }
std::string PhoneAppDirectoryPage::UserName() { return Text(app_.user_name); }
std::string PhoneAppDirectoryPage::UserGuid() { return Text(app_.user_guid); }
std::string PhoneAppDirectoryPage::HomeServer() { return Text(app_.home_server); }
std::string PhoneAppDirectoryPage::CompanySuffix() { return Text(app_.company_suffix); }

void PhoneAppDirectoryPage::Notice(const std::string& text) {
    UString notice(text.c_str());
    app_.PostDisplayMessage(100, notice);
}

// ---- the directory ------------------------------------------------------------------

bool PhoneAppDirectoryPage::ReadEntry(const std::string& base, int scope, const std::string& filter,
                                      const std::vector<std::string>& attributes, DirAttributes& entry,
                                      bool& found) {
    // Cleared before the session is tried, so a failed request does not leave an earlier entry
    // behind.
    entry.clear();
    found = false;
    return WithSession("DirDetailsForm", [&](LDAPSession& session) {
        std::vector<char*> names;
        for (const std::string& name : attributes)
            names.push_back(const_cast<char*>(name.c_str()));
        // The name list ends with a null pointer. Its elements point into attributes, which
        // outlives the search. An empty attributes passes null instead of a list.
        names.push_back(nullptr);
        const int result = session.Search(base.c_str(), scope, filter.c_str(), attributes.empty() ? nullptr : names.data(),
                                          0, kOneEntry, 0, 0);
        const char* dn = session.CurrentObject();
        // The result code alone does not prove a match: a search that finds nothing can also end
        // with 0, so a non-empty object name is needed as well.
        if ((result == 0 || result == kSizeLimitExceeded) && dn != nullptr && *dn != 0) {
            found = true;
            // The entry's name goes first, under "dn", followed by the attribute pairs in the
            // order the session delivers them.
            entry.emplace_back("dn", dn);
            char* name = nullptr;
            char* value = nullptr;
            for (int more = session.FirstAttribute(name, value); more != 0; more = session.NextAttribute(name, value))
                if (name != nullptr)
                    entry.emplace_back(name, value != nullptr ? value : "");
        }
        // Runs on the path without a match too, ending the search before the session closes.
        session.Flush();
    });
}

bool PhoneAppDirectoryPage::ReadEntries(const std::string& base, int scope, const std::string& filter,
                                        std::vector<DirAttributes>& entries) {
    // A true return with an empty list covers both no match and a search that was refused; false
    // comes from WithSession. If an error is thrown midway, the entries gathered so far remain.
    entries.clear();
    return WithSession("DirGetContactNotes", [&](LDAPSession& session) {
        int result = session.Search(base.c_str(), scope, filter.c_str(), nullptr, 0, 0, 0, 0);
        // The first entry is read without a GetNextEntry call, so the advance sits in the loop's
        // last clause. It goes on only while GetNextEntry returns 1.
        for (bool more = result == 0; more; more = session.GetNextEntry(result) == 1) {
            DirAttributes entry;
            entry.emplace_back("dn", session.CurrentObject());
            char* name = nullptr;
            char* value = nullptr;
            for (int pair = session.FirstAttribute(name, value); pair != 0; pair = session.NextAttribute(name, value))
                if (name != nullptr)
                    entry.emplace_back(name, value != nullptr ? value : "");
            entries.push_back(std::move(entry));
        }
        session.Flush();
    });
}

int PhoneAppDirectoryPage::ModifyEntry(const std::string& dn, const DirAttributes& replace) {
    // Stays kNoSession when the session could not be opened or an error was thrown before Modify
    // returned; otherwise it becomes the directory's own code, 0 for success. The add, rename and
    // delete below follow the same pattern.
    int result = kNoSession;
    WithSession("ModifyEntry", [&](LDAPSession& session) {
        auto mods = Mods(replace, LDAPMod::Replace);
        result = session.Modify(dn.c_str(), mods.get());
    });
    return result;
}

int PhoneAppDirectoryPage::AddEntry(const std::string& dn, const DirAttributes& attributes) {
    int result = kNoSession;
    WithSession("AddEntry", [&](LDAPSession& session) {
        // Empty values are left out here, whereas ModifyEntry uses them to remove attributes, so
        // the same DirAttributes means different things to the two methods.
        auto mods = Mods(attributes, LDAPMod::Add);
        result = session.Add(dn.c_str(), mods.get());
    });
    return result;
}

int PhoneAppDirectoryPage::RenameEntry(const std::string& dn, const std::string& newRdn) {
    int result = kNoSession;
    // newRdn replaces just the leading component of dn. After a success the old dn no longer names
    // the entry, so later requests need the new one.
    WithSession("RenameEntry", [&](LDAPSession& session) { result = session.ModRDN(dn.c_str(), newRdn.c_str()); });
    return result;
}

int PhoneAppDirectoryPage::DeleteEntry(const std::string& dn) {
    int result = kNoSession;
    WithSession("DeleteEntry", [&](LDAPSession& session) { result = session.Delete(dn.c_str()); });
    return result;
}
