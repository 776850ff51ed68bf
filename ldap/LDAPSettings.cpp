/*
 * Holds one process-wide set of directory defaults behind a single lock. The setters and getters
 * go through small helpers that select a field by member pointer, so the locking is written once
 * for texts and once for bounds. Texts leave as copies, and the GetDefault functions keep such a
 * copy per thread for callers that want a plain pointer.
 */
#include "ldap/LDAPSettings.h"

#include <mutex>

namespace {

struct Values {
    std::mutex lock;
    std::string server;
    std::string user;
    std::string password;
    std::string bindPassword = LDAPSettings::kDefaultBindPassword;
    unsigned short port = LDAPSettings::kDefaultPort;
    int requestDeadline = LDAPSettings::kDefaultRequestDeadline;
    int searchSizeLimit = LDAPSettings::kDefaultSearchSizeLimit;
};

// Never destroyed: sessions on other threads may read it during exit.
Values& TheValues() {
    static Values* values = new Values();
    return *values;
}

// Null is stored as an empty text, since a std::string cannot be assigned from a null pointer.
void Store(std::string Values::*field, const char* text) {
    Values& v = TheValues();
    std::lock_guard<std::mutex> guard(v.lock);
    v.*field = text != nullptr ? text : "";
}

std::string Load(std::string Values::*field) {
    Values& v = TheValues();
    std::lock_guard<std::mutex> guard(v.lock);
    // The returned copy is made before the guard is released, so no other thread can change the
    // text midway.
    return v.*field;
}

// A copy owned by the calling thread, so that a setting changed by another
// thread never moves the text under its reader.
char* ThreadCopy(std::string& slot, std::string value) {
    slot = std::move(value);
    return slot.data();
}

void StoreBound(int Values::*field, int value, int fallback) {
    Values& v = TheValues();
    std::lock_guard<std::mutex> guard(v.lock);
    // Zero and negative values select the fallback: 0 stores 10000 for either bound, while 1 is
    // kept.
    v.*field = value > 0 ? value : fallback;
}

int LoadBound(int Values::*field) {
    Values& v = TheValues();
    std::lock_guard<std::mutex> guard(v.lock);
    return v.*field;
}

}  // namespace

void LDAPSettings::SetDefaultServer(const char* server) { Store(&Values::server, server); }
void LDAPSettings::SetDefaultUserName(const char* user) { Store(&Values::user, user); }
void LDAPSettings::SetDefaultPassword(const char* password) { Store(&Values::password, password); }
void LDAPSettings::SetBindPassword(const char* password) { Store(&Values::bindPassword, password); }

// Stored as given, without the fallback that the bounds have.
void LDAPSettings::SetPort(unsigned short port) {
    Values& v = TheValues();
    std::lock_guard<std::mutex> guard(v.lock);
    v.port = port;
}

unsigned short LDAPSettings::Port() {
    Values& v = TheValues();
    std::lock_guard<std::mutex> guard(v.lock);
    return v.port;
}

void LDAPSettings::SetRequestDeadline(int milliseconds) {
    StoreBound(&Values::requestDeadline, milliseconds, kDefaultRequestDeadline);
}

void LDAPSettings::SetSearchSizeLimit(int entries) {
    StoreBound(&Values::searchSizeLimit, entries, kDefaultSearchSizeLimit);
}

int LDAPSettings::RequestDeadline() { return LoadBound(&Values::requestDeadline); }
int LDAPSettings::SearchSizeLimit() { return LoadBound(&Values::searchSizeLimit); }

// Each getter takes the lock separately, so two calls in a row may straddle a change made by
// another thread.
std::string LDAPSettings::DefaultServer() { return Load(&Values::server); }
std::string LDAPSettings::DefaultUserName() { return Load(&Values::user); }
std::string LDAPSettings::DefaultPassword() { return Load(&Values::password); }
std::string LDAPSettings::BindPassword() { return Load(&Values::bindPassword); }

char* GetDefaultLDAPServer() {
    // Every GetDefault function has its own slot, so asking for the user name does not disturb a
    // server text still in use. A second call to the same function on this thread replaces the
    // text.
    thread_local std::string copy;
    return ThreadCopy(copy, LDAPSettings::DefaultServer());
}

char* GetDefaultLDAPUserName() {
    thread_local std::string copy;
    return ThreadCopy(copy, LDAPSettings::DefaultUserName());
}

char* GetDefaultLDAPPassword() {
    thread_local std::string copy;
    return ThreadCopy(copy, LDAPSettings::DefaultPassword());
}
